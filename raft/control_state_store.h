// ControlStateStore: one namespace ("auth", "foreign-ca") of the control zone's key-value state.
// Reads ask this node's replica; writes are proposals, and a put waits (bounded) until this node
// reads its own bytes back. The only-if-absent test is made by the state machine at apply, so of
// concurrent put_if_absent calls for one key exactly one answers true. The store serves whatever
// zone handle its owner passes (the control zone, or `root` when the node runs without TLS).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/hal/auth_key_store.h"
#include "lib/rt/runtime.h"
#include "raft/raft/node.h"
#include "raft/zone_meta_store.h"

namespace torvi::raft {

class ControlStateStore final : public kernel::AuthKeyStore {
 public:
  // The zone's current consensus handle, asked at every call; null while the zone is not open.
  using ZoneSource = std::function<std::shared_ptr<ZoneConsensus>()>;

  ControlStateStore(rt::Handle runtime, std::shared_ptr<ZoneConsensus> zone, std::string ns, VisibilityWaits waits = {})
      : runtime_(std::move(runtime)), zone_(std::move(zone)), ns_(std::move(ns)), waits_(waits) {}
  // Follows the zone through its registry: a zone stopped and opened again gets a new handle,
  // and a store bound to the old one would answer UNAVAILABLE for the rest of the process.
  ControlStateStore(rt::Handle runtime, ZoneSource source, std::string ns, VisibilityWaits waits = {})
      : runtime_(std::move(runtime)), source_(std::move(source)), ns_(std::move(ns)), waits_(waits) {}

  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override;
  kernel::AuthResult<void> put(std::string_view key, std::string value) override;
  kernel::AuthResult<bool> put_if_absent(std::string_view key, std::string value) override;
  // The interface's delete answers nothing; delete_key keeps the flag.
  kernel::AuthResult<void> remove(std::string_view key) override;
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override;

  // The one write: answers whether it was written (false only for only-if-absent on a present key).
  kernel::AuthResult<bool> put_inner(std::string_view key, std::string value, bool only_if_absent);
  // True when the key held a value just before the delete was proposed.
  kernel::AuthResult<bool> delete_key(std::string_view key);

  const std::string& ns() const { return ns_; }

 private:
  std::expected<std::optional<ByteString>, RaftError> read(const std::string& key);
  std::expected<CommandResult, RaftError> propose(Command command);
  std::expected<std::shared_ptr<ZoneConsensus>, RaftError> zone() const;

  rt::Handle runtime_;
  std::shared_ptr<ZoneConsensus> zone_;
  ZoneSource source_;
  std::string ns_;
  VisibilityWaits waits_;
};

}  // namespace torvi::raft
