/*
 * Turns blocking key-value calls into work on a zone's consensus node, waiting on the runtime for
 * each coroutine to finish. Each operation asks for the zone handle anew and holds that shared
 * pointer while the coroutine uses the raw one. Reads go to the local state machine, after a
 * leader check in get and list; writes go through propose and can fail twice, as a RaftError or as
 * an Error result from the state machine.
 */
#include "raft/control_state_store.h"

#include <fmt/format.h>
#include <thread>

#include "lib/rt/block_on.h"

namespace torvi::raft {

using kernel::AuthKeyStoreError;
using kernel::AuthResult;

namespace {

std::unexpected<AuthKeyStoreError> fail(std::string text) { return std::unexpected(AuthKeyStoreError{std::move(text)}); }

// Copies byte for byte, so zero bytes inside a value survive.
std::string as_text(const ByteString& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// The source wins when one was given; zone_ serves only stores built on a fixed handle.
std::expected<std::shared_ptr<ZoneConsensus>, RaftError> ControlStateStore::zone() const {
  std::shared_ptr<ZoneConsensus> z = source_ ? source_() : zone_;
  if (!z) return std::unexpected(RaftError::raft("the credential zone is not open on this node"));
  return z;
}

std::expected<std::shared_ptr<ZoneConsensus>, std::string> ControlStateStore::zone_for_read() const {
  auto z = zone();
  if (!z) return std::unexpected(z.error().to_string());
  // A leader_id of 0 means none is known, the only case in which an OnceLeaderKnown store waits.
  if (reads_ == Reads::AnyReplica || (*z)->leader_id() != 0) return std::move(*z);
  // A replica that just opened (a founder restarting elects itself within moments) is given the
  // time a proposal would wait for a leader; one whose leader stays away answers the refusal.
  ZoneConsensus* node = z->get();
  const bool known = rt::block_on_via(runtime_, [node]() -> asio::awaitable<bool> {
    const auto end = std::chrono::steady_clock::now() + node->waits().leader_wait;
    // The leader is tested before the clock, so one that appears during the last sleep still
    // counts.
    while (node->leader_id() == 0) {
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await rt::sleep_for(node->waits().leader_poll);
    }
    co_return true;
  });
  if (!known) return std::unexpected(std::string(kNoLeaderYet));
  return std::move(*z);
}

std::expected<std::optional<ByteString>, RaftError> ControlStateStore::read(const std::string& key) {
  auto held = zone();
  if (!held) return std::unexpected(held.error());
  ZoneConsensus* z = held->get();
  const std::string& ns = ns_;
  return rt::block_on_via(runtime_, [z, &ns, &key] {
    return z->with_state_machine([&ns, &key](const FullStateMachine& sm) { return sm.get_control_state(ns, key); });
  });
}

std::expected<CommandResult, RaftError> ControlStateStore::propose(Command command) {
  auto held = zone();
  if (!held) return std::unexpected(held.error());
  ZoneConsensus* z = held->get();
  return rt::block_on_via(runtime_, [z, &command] { return z->propose(std::move(command)); });
}

AuthResult<std::optional<std::string>> ControlStateStore::get(std::string_view key) {
  if (auto held = zone_for_read(); !held) return fail(fmt::format("get({}/{}): {}", ns_, key, held.error()));
  auto r = read(std::string(key));
  if (!r) return fail(fmt::format("get({}/{}): {}", ns_, key, r.error().to_string()));
  // An absent key is a success holding an empty optional, which callers must tell apart from an
  // error.
  if (!*r) return std::optional<std::string>();
  return std::optional<std::string>(as_text(**r));
}

AuthResult<std::vector<std::pair<std::string, std::string>>> ControlStateStore::list() {
  auto held = zone_for_read();
  if (!held) return fail(fmt::format("list({}): {}", ns_, held.error()));
  ZoneConsensus* z = held->get();
  const std::string& ns = ns_;
  auto r = rt::block_on_via(runtime_, [z, &ns] {
    return z->with_state_machine([&ns](const FullStateMachine& sm) { return sm.list_control_state(ns); });
  });
  if (!r) return fail(fmt::format("list({}): {}", ns_, r.error().to_string()));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(r->size());
  for (auto& [k, v] : *r) out.emplace_back(std::move(k), as_text(v));
  return out;
}

AuthResult<bool> ControlStateStore::put_inner(std::string_view key, std::string value, bool only_if_absent) {
  std::string k(key);
  ByteString bytes(value.begin(), value.end());
  // The command gets a copy of the bytes because the loop below compares against them.
  auto out = propose(Command::PutControlState{ns_, k, bytes, only_if_absent});
  if (!out) {
    auto failed = fail(fmt::format("put({}/{}): {}", ns_, key, out.error().to_string()));
    failed.error().outcome_unknown = outcome_unknown(out.error());
    return failed;
  }
  // With only_if_absent a rejection is an answer, false, and not an error.
  if (auto* e = out->get_if<CommandResult::Error>()) {
    if (only_if_absent) return false;
    return fail(fmt::format("put({}/{}) rejected: {}", ns_, key, e->text));
  }
  // The entry was accepted by now, so running out of time still answers true. With a limit of 100
  // ms and a poll of 30 ms, reads fall near 0, 30, 60, 90 and 120 ms, and the last ends the wait.
  // If another writer replaces the value first, the bytes may never match and the full limit is
  // spent.
  const auto deadline = std::chrono::steady_clock::now() + waits_.limit;
  for (;;) {
    auto r = read(k);
    if (r && *r && **r == bytes) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(waits_.poll);
  }
  return true;
}

AuthResult<void> ControlStateStore::put(std::string_view key, std::string value) {
  auto r = put_inner(key, std::move(value), false);
  if (!r) return std::unexpected(r.error());
  return {};
}

AuthResult<bool> ControlStateStore::put_if_absent(std::string_view key, std::string value) {
  return put_inner(key, std::move(value), true);
}

// The flag comes from a get on this replica before the proposal, so it is not decided atomically
// with the delete. A failed get stops the delete, while an absent key is still proposed. Unlike
// put_inner, nothing here waits for the local copy to show the change.
AuthResult<bool> ControlStateStore::delete_key(std::string_view key) {
  auto before = get(key);
  if (!before) return std::unexpected(before.error());
  auto out = propose(Command::DeleteControlState{ns_, std::string(key)});
  if (!out) return fail(fmt::format("delete({}/{}): {}", ns_, key, out.error().to_string()));
  if (auto* e = out->get_if<CommandResult::Error>()) return fail(fmt::format("delete({}/{}) rejected: {}", ns_, key, e->text));
  return before->has_value();
}

AuthResult<void> ControlStateStore::remove(std::string_view key) {
  auto r = delete_key(key);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace torvi::raft
