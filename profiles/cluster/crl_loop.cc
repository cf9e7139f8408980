/*
 * Polls for the cluster's signed revocation list and hands the newest verified one to the API-key
 * provider. crl_refresh_loop runs crl_refresh_pass, which on a node without the CA key collects
 * answers through fetch_crl and leaves the choice, the install and the files on disk to
 * settle_pass; on the CA holder it revokes departed nodes and reloads the local serials instead.
 * CrlRefreshState, guarded by its mutex, carries the highest number, the installed number and the
 * list text between passes, and served_crl hands that text to members. install_stored_crl
 * overwrites the highest number in that state, so it belongs before the first pass.
 */
#include "profiles/cluster/crl_loop.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "auth/provider.h"
#include "lib/util/atomic_file.h"
#include "lib/transport_primitives/peer_address.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"
#include "proto/raft.pb.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_ledger.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

constexpr const char* kGetCrlMethod = "/torvi.raft.NodeEnrollmentService/GetCrl";
// Members pass on the list they hold on their node server, to members only.
constexpr const char* kMemberGetCrlMethod = "/torvi.raft.ZoneApiService/GetCrl";

// The CA-signed list's text as `endpoint` answered `method`, or why it could not be had.
asio::awaitable<std::expected<std::string, std::string>> fetch_crl(const CrlSource& source, std::string endpoint,
                                                                   std::string method) {
  // Over mutual TLS: the channel checks that the other end holds a certificate of this cluster
  // ("torvi-node"), and a member's node server learns which member asks.
  auto tls = load_node_tls(source.data_dir);
  if (!tls) co_return std::unexpected(tls.error().message);
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  auto dial =
      daemon_channel(tls->config(), endpoint, std::string("GetCrl"), source.timeout_seconds);
  auto channel = co_await std::move(dial);
  if (!channel) co_return std::unexpected(channel.error().to_string());
  auto call = channel->unary(std::move(method), std::string());
  auto reply = co_await std::move(call);
  if (!reply.status.ok()) {
    co_return std::unexpected(
        tp::TransportError::rpc("GetCrl RPC failed: " + tp::status_display(reply.status))
            .to_string());
  }
  ::torvi::raft::GetCrlResponse response;
  const auto bytes = reply.bytes();
  // Decoding checks the message's shape and nothing more. The list text goes back unverified, and
  // settle_pass checks it against tls/ca.pem before using it.
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    co_return std::unexpected(
        tp::TransportError::rpc("GetCrl RPC failed: reply does not decode").to_string());
  }
  co_return response.crl_pem();
}

std::filesystem::path seen_number_path(const std::filesystem::path& data_dir) {
  return data_dir / "tls" / kSeenCrlNumberFile;
}

// The highest number kept beside the list; none when absent or not one decimal number.
std::optional<std::uint64_t> read_seen_number(const std::filesystem::path& data_dir) {
  auto text = read_file(seen_number_path(data_dir));
  if (!text) return std::nullopt;
  // A view into `text`, which outlives it. The trimming drops the newline settle_pass writes after
  // the number.
  std::string_view t = *text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  // UINT64_MAX has 20 digits, so a longer text cannot fit. Empty text must be refused here, or the
  // loop would be skipped and yield 0 as if it had been read.
  if (t.empty() || t.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently. With v =
    // 1844674407370955161 the digit 5 still fits, giving exactly UINT64_MAX, while the digit 6
    // lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// How long ago (this host's clock) the CA signed a list, never negative.
std::chrono::steady_clock::duration age_of(std::int64_t signed_at) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A list signed at 1000 and read at 1040 is 40 s old. One signed at 1050 by a clock running
  // ahead counts as 0, not -10, which would put the refresh time in the future.
  return std::chrono::seconds(std::max<std::int64_t>(0, now - signed_at));
}

}  // namespace

// The strings are taken by value so that they live in the coroutine frame across the await;
// `endpoint` is read again for the error text after the connect.
asio::awaitable<std::expected<tp::Channel, tp::TransportError>> daemon_channel(
    std::optional<tp::TlsConfig> tls, std::string endpoint, std::string operation,
    std::uint32_t timeout_seconds) {
  tp::ChannelOptions options;
  options.tls = std::move(tls);
  options.connect_timeout = std::chrono::seconds(timeout_seconds);
  // The limit applies to the connect and to the request separately, so with 10 seconds a fetch may
  // take about 20.
  options.request_timeout = std::chrono::seconds(timeout_seconds);
  auto dial = tp::connect_channel(endpoint, std::move(options));
  auto channel = co_await std::move(dial);
  if (!channel) {
    co_return std::unexpected(tp::TransportError::connection(
        operation + " connect to " + endpoint + " failed: " + channel.error().to_string()));
  }
  co_return std::move(*channel);
}

// Derives the address from the first parsed peer and does not try the later ones. A list that does
// not parse and a peer without an enrollment port give the same empty result, with no log line to
// tell them apart.
std::optional<std::string> crl_endpoint_for(const std::string& peers, bool no_tls, bool ca_holder) {
  if (ca_holder) return std::nullopt;
  auto parsed = tp::PeerAddress::parse_peer_list_operator(peers, !no_tls);
  if (!parsed || parsed->empty()) return std::nullopt;
  auto addr = enroll_port_addr(parsed->front().grpc_target());
  if (!addr) return std::nullopt;
  return *addr;
}

// Compares the union of ids over the known zones before and after the merge, so leaving one zone
// is not enough. With a={1,2} and b={2}, a change to a={1} leaves 2 present through b; a later
// b={} puts 2 into pending_.
void DepartedNodes::observe(const ZoneMemberships& now) {
  std::lock_guard lock(mu_);
  std::set<std::uint64_t> before;
  for (const auto& [_, ids] : known_) before.insert(ids.begin(), ids.end());
  for (const auto& [zone, ids] : now) known_[zone] = ids;
  std::set<std::uint64_t> after;
  for (const auto& [_, ids] : known_) after.insert(ids.begin(), ids.end());
  // set_difference needs sorted input, which std::set gives. The result is appended, so departures
  // from several changes add up until the next take.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(pending_));
}

void DepartedNodes::seed(const ZoneMemberships& now) {
  std::lock_guard lock(mu_);
  // try_emplace leaves a known zone untouched. If observe has heard a={1} and the look still says
  // {1,2}, assigning would bring 2 back, and the next observe would report it as departed again.
  for (const auto& [zone, ids] : now) known_.try_emplace(zone, ids);
}

std::vector<std::uint64_t> DepartedNodes::take() {
  std::lock_guard lock(mu_);
  // Returning and emptying happen under one lock, so an id that observe adds meanwhile waits for
  // the next take instead of being lost.
  return std::exchange(pending_, {});
}

void revoke_departed_nodes(const std::filesystem::path& data_dir, const std::vector<std::uint64_t>& departed) {
  if (departed.empty()) return;
  const auto issued = raft::transport::read_issued_node_certs(data_dir / "tls" / raft::transport::kIssuedNodeCertsFile);
  const auto revoked_path = raft::transport::revoked_serials_path(data_dir);
  for (const std::uint64_t id : departed) {
    bool found = false;
    // The walk does not stop at the first match: a node id may have several certificates recorded,
    // and each serial has to be listed.
    for (const auto& cert : issued) {
      if (cert.node_id != id) continue;
      // Set before the write, so a serial that could not be written is not also reported as a
      // missing record.
      found = true;
      if (auto ok = raft::transport::add_revoked_serial(revoked_path, cert.serial); !ok) {
        log()->error("could not revoke the certificate of a node that left every zone node_id={} error={}", id,
                     ok.error());
      } else {
        log()->warn("node left every zone; its certificate is revoked node_id={}", id);
      }
    }
    if (!found) {
      log()->warn(
          "node left every zone but no certificate issued to it is recorded here (enrolled before the record "
          "was kept); it keeps its certificate node_id={}",
          id);
    }
  }
}

std::function<void(std::uint64_t, const std::vector<std::uint8_t>&, const std::string&)> unrecorded_node_cert_recorder(
    std::filesystem::path tls_dir, std::uint64_t self_id) {
  struct Looked {
    std::mutex mu;
    std::set<std::uint64_t> ids;
  };
  // std::function needs a copyable callable and a mutex cannot be copied. Behind the shared
  // pointer, copies of the recorder use one mutex and one set of ids.
  auto looked = std::make_shared<Looked>();
  return [looked, tls_dir = std::move(tls_dir), self_id](std::uint64_t node_id, const std::vector<std::uint8_t>& serial,
                                                         const std::string& zone) {
    // Returns before the id is marked as looked up, so a call without a serial does not use up the
    // node's one lookup.
    if (node_id == self_id || serial.empty()) return;
    // Held through the file work below, so first calls from different nodes read and write the
    // record one after the other.
    std::lock_guard guard(looked->mu);
    if (!looked->ids.insert(node_id).second) return;
    // The lock enrollment takes: a record and a join for one id cannot cross.
    auto lock = util::DirLock::acquire(tls_dir);
    if (!lock) {
      log()->warn("could not look up the certificate record of a calling node node_id={} error={}", node_id,
                  lock.error().message());
      return;
    }
    const auto path = tls_dir / raft::transport::kIssuedNodeCertsFile;
    // Read under the directory lock, so an entry that an enrollment wrote just before is seen and
    // not added a second time.
    for (const auto& cert : raft::transport::read_issued_node_certs(path)) {
      if (cert.node_id == node_id) return;
    }
    if (auto ok = raft::transport::record_issued_node_cert(path, {node_id, serial, zone}); !ok) {
      log()->warn("could not record the certificate of a node enrolled before certificates were recorded "
                  "node_id={} error={}",
                  node_id, ok.error());
      return;
    }
    log()->info("recorded the certificate of a node enrolled before certificates were recorded node_id={}", node_id);
  };
}

namespace {

// Weighs one pass's answers: the highest number verified wins, and is installed, kept and served
// when it is not below the highest ever seen here; then the staleness bound is checked.
void settle_pass(const CrlSource& source, auth::ApiKeyAuthProvider& provider, const std::vector<std::string>& endpoints,
                 const std::vector<std::string>& members,
                 std::vector<std::pair<std::string, std::expected<std::string, std::string>>> answers) {
  auto& state = *source.state;
  // Read anew on each pass, so a replaced ca.pem counts from the next pass on. Without it no
  // answer can be verified, and the installed set stays.
  auto ca = read_file(source.data_dir / "tls" / "ca.pem");
  if (!ca) {
    log()->debug("CRL refresh: CA cert unreadable error={}", ca.error());
    return;
  }
  struct Answer {
    std::string where;
    std::string pem;
    raft::transport::RevokedSerials listed;
  };
  // Plain members, not an optional: g++ 12 cannot see through one here.
  bool have_best = false;
  Answer best;
  std::string last_error;
  auto consider = [&](const std::string& where, std::expected<std::string, std::string> crl) {
    if (!crl) {
      last_error = crl.error();
      return;
    }
    // Verified before any comparison: an answer not signed by the CA could otherwise win just by
    // claiming a high number.
    auto listed = raft::transport::crl_revoked_serials(*crl, *ca);
    if (!listed) {
      // Not the cluster's list: another listener at that address. The next may be it.
      log()->warn("CRL failed CA verification; keeping current set error={}", listed.error());
      last_error = listed.error();
      return;
    }
    // The number decides and the signing time breaks ties. Of list 5 signed at 100, list 5 signed
    // at 160 and list 4 signed at 200, the second wins.
    const bool better = !have_best || listed->crl_number > best.listed.crl_number ||
                        (listed->crl_number == best.listed.crl_number &&
                         listed->this_update > best.listed.this_update);
    if (better) {
      best = Answer{where, std::move(*crl), std::move(*listed)};
      have_best = true;
    }
  };
  for (auto& [where, crl] : answers) consider(where, std::move(crl));

  std::optional<std::uint64_t> highest;
  {
    // Copied out under a short lock, so the provider call and the file writes below do not hold up
    // served_crl, which needs the same mutex.
    std::lock_guard lock(state.mu);
    highest = state.highest;
  }
  // With 7 as the highest seen, list 6 is dropped here. An equal number passes, because a list
  // signed again under the same number still moves the refresh time on.
  if (have_best && highest && best.listed.crl_number < *highest) {
    // Every answer was older than a list this node verified before: a replay, or members that
    // have not caught up. Not a refresh.
    log()->warn(
        "revocation lists offered are older than the newest seen here; keeping it newest_offered={} highest_seen={} "
        "offered_by={}",
        best.listed.crl_number, *highest, best.where);
    last_error = "list number " + std::to_string(best.listed.crl_number) + " is below " + std::to_string(*highest);
    have_best = false;
  }
  if (have_best) {
    const std::uint64_t number = best.listed.crl_number;
    const bool newer = !highest || number > *highest;
    bool install = false;
    {
      std::lock_guard lock(state.mu);
      // Differs from `newer` when a boot learned the highest number from disk but could not
      // install the list: an answer numbered 7 against a highest of 7 is not newer, yet the
      // provider still lacks it.
      install = !state.installed || *state.installed < number;
    }
    if (install) {
      // Comes before the files and the state are touched. If the provider refuses, `installed` and
      // `highest` stay as they were, and the next pass tries again.
      if (auto ok = provider.set_revoked_serials(std::move(best.listed.serials), number); !ok) {
        log()->error("could not install the revocation list error={}", ok.error());
        return;
      }
    }
    // Kept for the next boot, which may come while no CA holder answers: the list first, then
    // the number, so that the number on disk never names a list that is not there.
    if (newer) {
      const auto stored = source.data_dir / "tls" / kStoredCrlFile;
      // A stop between the two writes leaves list 8 beside number 7, which install_stored_crl
      // accepts since 8 is not below 7. The reverse order could leave number 8 beside list 7,
      // which it rejects as older.
      if (auto ok = util::write_file_atomic(stored, best.pem, util::kPublicFileMode); !ok) {
        log()->error("could not keep the revocation list for the next boot path={} error={}", stored.string(),
                     ok.error().message());
      } else if (auto seen = util::write_file_atomic(seen_number_path(source.data_dir), std::to_string(number) + "\n",
                                                     util::kPublicFileMode);
                 !seen) {
        log()->error("could not keep the revocation list number for the next boot path={} error={}",
                     seen_number_path(source.data_dir).string(), seen.error().message());
      }
    }
    // This guard ends with the block. It must not reach the staleness check below, which locks the
    // same non-recursive mutex again.
    std::lock_guard lock(state.mu);
    if (install) state.installed = number;
    state.highest = std::max(number, state.highest.value_or(0));
    const bool fresher = newer || best.listed.this_update > state.signed_at;
    if (fresher) {
      state.pem = std::move(best.pem);
      state.signed_at = best.listed.this_update;
      // A member's address is not remembered here: the next pass puts last_good among the
      // endpoints, which are asked with the enrollment method, not the member one.
      if (std::find(endpoints.begin(), endpoints.end(), best.where) != endpoints.end()) state.last_good = best.where;
      // Current as of its signing, not as of this pass: a list passed on by a member is as old
      // as the member's copy.
      const auto as_of = std::chrono::steady_clock::now() - age_of(best.listed.this_update);
      // The time moves forward only. last_refresh starts when the state is created, so a list
      // signed 5 s before that does not pull it back. Clearing last_warning lets the next lapse be
      // reported without waiting.
      if (as_of > state.last_refresh) {
        state.last_refresh = as_of;
        state.last_warning.reset();
      }
    }
  } else {
    log()->debug("CRL fetch failed; keeping current set error={}", last_error);
  }
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state.mu);
  const auto since = now - state.last_refresh;
  // A pass that got a list can still warn: on a node that has been up for longer, a newest list
  // signed 40 s ago gives about 40 s here, over the default bound of 30 s.
  if (since <= source.stale_after) return;
  // Limits a lasting lapse to one warning per stale_after. With the default 10 s period and 30 s
  // bound, most passes in between stay quiet.
  if (state.last_warning && now - *state.last_warning < source.stale_after) return;
  state.last_warning = now;
  std::string tried;
  for (const auto& e : endpoints) tried += (tried.empty() ? "" : ", ") + e;
  std::string asked;
  for (const auto& m : members) asked += (asked.empty() ? "" : ", ") + m;
  log()->warn(
      "revocation list not refreshed for {} s (bound {} s): certificates revoked since are still accepted here "
      "until the CA holder answers; tried the CA holder's enrollment listener at {} and the members at {} "
      "last_error={}",
      std::chrono::duration_cast<std::chrono::seconds>(since).count(),
      std::chrono::duration_cast<std::chrono::seconds>(source.stale_after).count(), tried.empty() ? "-" : tried,
      asked.empty() ? "-" : asked, last_error);
}

}  // namespace

asio::awaitable<void> crl_refresh_pass(const CrlSource& source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider) {
  if (source.ca_holder) {
    if (source.departed) {
      if (source.memberships) source.departed->seed(source.memberships());
      // Runs before the serials are read below, so a node revoked here is already in the set this
      // same pass installs.
      revoke_departed_nodes(source.data_dir, source.departed->take());
    }
    // The holder's own file has no list number; the number 0 always installs, so a deleted
    // file empties the set.
    auto serials = raft::transport::read_revoked_serials(
        raft::transport::revoked_serials_path(source.data_dir));
    (void)provider->set_revoked_serials(std::move(serials), 0);
    co_return;
  }
  // The CA holder may have moved, and any member may hold a newer list than the one this node
  // has: every enrollment listener where the holder may be and every member are asked, and the
  // highest number wins. A replayed older list, wherever it comes from, never stops the search.
  std::vector<std::string> endpoints;
  // Skips empty addresses and keeps the first occurrence, so the order of asking is last_good,
  // `endpoint`, then the candidates, and an address known from several of them is asked once.
  auto add = [](std::vector<std::string>& to, std::string e) {
    if (!e.empty() && std::find(to.begin(), to.end(), e) == to.end()) to.push_back(std::move(e));
  };
  auto& state = *source.state;
  {
    // The scope closes before the first co_await below, so the mutex is not held while the
    // coroutine is suspended.
    std::lock_guard lock(state.mu);
    if (state.last_good) add(endpoints, *state.last_good);
  }
  if (source.endpoint) add(endpoints, *source.endpoint);
  if (source.candidates) {
    for (auto& e : source.candidates()) add(endpoints, std::move(e));
  }
  std::vector<std::string> members;
  if (source.members) {
    for (auto& m : source.members()) add(members, std::move(m));
  }
  if (endpoints.empty() && members.empty()) co_return;
  // Fetched first, weighed after: the weighing is plain code, off the coroutine.
  std::vector<std::pair<std::string, std::expected<std::string, std::string>>> answers;
  // Sources are asked one after another, so the timeouts of unreachable ones add up before
  // settle_pass weighs anything.
  for (const auto& endpoint : endpoints) {
    auto fetch = fetch_crl(source, endpoint, kGetCrlMethod);
    auto got = co_await std::move(fetch);
    answers.emplace_back(endpoint, std::move(got));
  }
  for (const auto& member : members) {
    auto fetch = fetch_crl(source, member, kMemberGetCrlMethod);
    auto got = co_await std::move(fetch);
    answers.emplace_back(member, std::move(got));
  }
  settle_pass(source, *provider, endpoints, members, std::move(answers));
}

KeptCrl install_stored_crl(const std::filesystem::path& data_dir, auth::ApiKeyAuthProvider& provider,
                           CrlRefreshState& state) {
  const auto stored = data_dir / "tls" / kStoredCrlFile;
  const std::optional<std::uint64_t> seen = read_seen_number(data_dir);
  std::error_code ec;
  // With an error code this does not throw, and a failed check counts as absent. If a number is on
  // disk, that ends as Unusable, not as None.
  const bool present = std::filesystem::exists(stored, ec);
  if (!present && !seen) return KeptCrl::None;
  {
    std::lock_guard lock(state.mu);
    // Set before the checks, so an unusable list still leaves its bound behind: with 7 seen, the
    // first pass refuses a list numbered 6.
    state.highest = seen;
  }
  // Why the kept list cannot stand for the newest this node saw.
  std::string why;
  // Each check rests on the one before, and `crl` and `listed` stay in scope down to the last
  // branch, which uses them. `*seen` is valid here because the return above covers the case where
  // both list and number are absent.
  if (!present) {
    why = "it is missing while " + seen_number_path(data_dir).string() + " names list " + std::to_string(*seen);
  } else if (auto crl = read_file(stored); !crl) {
    why = "it cannot be read: " + crl.error();
  } else if (auto ca = read_file(data_dir / "tls" / "ca.pem"); !ca) {
    why = "tls/ca.pem cannot be read: " + ca.error();
  } else if (auto listed = raft::transport::crl_revoked_serials(*crl, *ca); !listed) {
    why = "it does not verify against tls/ca.pem: " + listed.error();
  } else if (seen && listed->crl_number < *seen) {
    why = "it is list " + std::to_string(listed->crl_number) + ", older than list " + std::to_string(*seen) +
          " seen before";
  } else {
    // Copied out before the serials are moved into the provider, since the log line below still
    // needs the count.
    const auto count = listed->serials.size();
    const std::uint64_t number = listed->crl_number;
    const std::int64_t signed_at = listed->this_update;
    if (auto ok = provider.set_revoked_serials(std::move(listed->serials), number); !ok) {
      why = ok.error();
    } else {
      // Updated after the provider has accepted the set, so `installed` does not name a list that
      // is not in force. last_refresh is left alone: the staleness bound keeps running until a
      // pass brings a fresher list.
      std::lock_guard lock(state.mu);
      state.highest = std::max(number, seen.value_or(0));
      state.installed = number;
      state.pem = std::move(*crl);
      state.signed_at = signed_at;
      log()->info("revocation list kept from the last refresh installed revoked={} number={} path={}", count, number,
                  stored.string());
      return KeptCrl::Installed;
    }
  }
  log()->error(
      "the revocation list kept at {} cannot be used ({}); asking the members for the newest before serving "
      "clients",
      stored.string(), why);
  return KeptCrl::Unusable;
}

std::expected<std::string, std::string> served_crl(const std::filesystem::path& data_dir, bool ca_holder,
                                                   CrlRefreshState& state) {
  // The holder answers from its files on each call and does not use `state`, which its refresh
  // passes do not fill either.
  if (ca_holder) {
    auto ca = read_file(data_dir / "tls" / "ca.pem");
    if (!ca) return std::unexpected("read tls/ca.pem: " + ca.error());
    auto key = read_file(data_dir / "tls" / "ca-key.pem");
    if (!key) return std::unexpected("read tls/ca-key.pem: " + key.error());
    return raft::transport::current_crl(raft::transport::revoked_serials_path(data_dir), *ca, *key);
  }
  // The text is copied out under the lock, so a pass that replaces it meanwhile cannot change a
  // reply being sent.
  std::lock_guard lock(state.mu);
  if (state.pem.empty()) return std::unexpected(std::string("no verified revocation list held here yet"));
  return state.pem;
}

std::vector<std::string> enrollment_candidates(const std::vector<std::string>& member_addresses) {
  std::vector<std::string> out;
  for (const auto& m : member_addresses) {
    auto enroll = enroll_port_addr(m);
    if (!enroll) continue;
    // Compared after the conversion, since two member addresses may lead to the same enrollment
    // address. The search through the vector keeps the order, which a sorted set would lose.
    if (std::find(out.begin(), out.end(), *enroll) == out.end()) out.push_back(std::move(*enroll));
  }
  return out;
}

// `source` is taken by value because each pass holds a reference to it across its awaits; the copy
// lives in this coroutine's frame as long as the loop does.
asio::awaitable<void> crl_refresh_loop(CrlSource source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider,
                                       std::shared_ptr<TaskStop> stop) {
  while (!stop->stopped()) {
    auto pass = crl_refresh_pass(source, provider);
    co_await std::move(pass);
    // The first pass runs without waiting, and the period counts from the end of one pass to the
    // start of the next, so a slow pass delays the following one instead of overlapping it.
    auto pause = stop->pause(source.period);
    if (co_await std::move(pause)) co_return;
  }
}

}  // namespace torvi::profile::cluster
