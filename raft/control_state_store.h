// ControlStateStore: one namespace ("auth", "foreign-ca") of the control zone's key-value state.
// Reads ask this node's replica; writes are proposals, and a put waits (bounded) until this node
// reads its own bytes back. The only-if-absent test is made by the state machine at apply, so of
// concurrent put_if_absent calls for one key exactly one answers true. The store serves whatever
// zone handle its owner passes (the control zone, or `root` when the node runs without TLS).
//
// Reads never leave the node. A store made for the operator's calls (the key and anchor lists)
// answers them only once this replica knows the zone's leader, waiting for one as long as a
// proposal would: a replica that has heard from none since it started (a learner whose only voter
// is down) may hold a copy far behind the leader's, and listing it would pass an old or empty
// answer off as the cluster's.
#pragma once

#include <chrono>
#include <cstdint>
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
  // Which replica's copy `get` and `list` may answer from.
  enum class Reads : std::uint8_t { AnyReplica, OnceLeaderKnown };

  ControlStateStore(rt::Handle runtime, std::shared_ptr<ZoneConsensus> zone, std::string ns, VisibilityWaits waits = {},
                    Reads reads = Reads::AnyReplica)
      : runtime_(std::move(runtime)), zone_(std::move(zone)), ns_(std::move(ns)), waits_(waits), reads_(reads) {}
  // Follows the zone through its registry: a zone stopped and opened again gets a new handle,
  // and a store bound to the old one would answer UNAVAILABLE for the rest of the process.
  ControlStateStore(rt::Handle runtime, ZoneSource source, std::string ns, VisibilityWaits waits = {},
                    Reads reads = Reads::AnyReplica)
      : runtime_(std::move(runtime)), source_(std::move(source)), ns_(std::move(ns)), waits_(waits), reads_(reads) {}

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
  // The zone's handle for a read: none, with the reason, when it is not open or (for a store that
  // needs one) its replica learns of no leader within the zone's leader wait.
  std::expected<std::shared_ptr<ZoneConsensus>, std::string> zone_for_read() const;

  rt::Handle runtime_;
  std::shared_ptr<ZoneConsensus> zone_;
  ZoneSource source_;
  std::string ns_;
  VisibilityWaits waits_;
  Reads reads_ = Reads::AnyReplica;
};

// The reason a store that needs a known leader gives while its replica knows none.
inline constexpr std::string_view kNoLeaderYet =
    "no leader yet: this node's copy of the credential zone has not heard from the zone's leader since it "
    "started and may be out of date, so it answers no reads; try again once the leader is reachable";

}  // namespace torvi::raft
