// An in-memory network behind the peer-client seam, for tests of the zone transport: every
// sending node gets its own pool; each directed link delivers to a handler, or answers a status,
// answers `success` false, fails the dial, or hangs (a call or a dial) until it is cancelled or
// its deadline passes. It counts dials, removals and calls in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raft/transport/peer_client.h"

namespace torvi::raft::testing {

enum class LinkMode {
  Deliver,       // the handler answers
  Status,        // the call ends with a gRPC status
  Unsuccessful,  // the reply has success false (and `error` when set)
  DialFail,      // the dial fails
  Hang,          // the call waits for its cancel or deadline
  HangDial,      // the dial waits for its cancel
};

struct LinkBehaviour {
  LinkMode mode = LinkMode::Deliver;
  int status_code = 14;
  std::string text = "unavailable";
  std::optional<std::string> error;  // Unsuccessful only

  static LinkBehaviour of(LinkMode m) {
    LinkBehaviour b;
    b.mode = m;
    return b;
  }
  static LinkBehaviour status(int code, std::string text) {
    LinkBehaviour b = of(LinkMode::Status);
    b.status_code = code;
    b.text = std::move(text);
    return b;
  }
  static LinkBehaviour unsuccessful(std::optional<std::string> error) {
    LinkBehaviour b = of(LinkMode::Unsuccessful);
    b.error = std::move(error);
    return b;
  }
  static LinkBehaviour dial_fail(std::string text) {
    LinkBehaviour b = of(LinkMode::DialFail);
    b.text = std::move(text);
    return b;
  }
};

// One StepMessage as the receiver saw it.
struct SeenStep {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  StepMessageRequest request;
  std::chrono::nanoseconds deadline{0};
};

class FakePeerNetwork : public std::enable_shared_from_this<FakePeerNetwork> {
 public:
  using StepHandler = std::function<StepMessageResponse(std::uint64_t from, std::uint64_t to, const StepMessageRequest&)>;
  using ReplicateHandler =
      std::function<ReplicateEntriesResponse(std::uint64_t from, std::uint64_t to, const ReplicateEntriesRequest&)>;
  using SnapshotHandler =
      std::function<SnapshotEcStateResponse(std::uint64_t from, std::uint64_t to, const SnapshotEcStateRequest&)>;

  static std::shared_ptr<FakePeerNetwork> create() { return std::shared_ptr<FakePeerNetwork>(new FakePeerNetwork()); }

  // The pool of the node `from`.
  std::shared_ptr<PeerClientPool> pool_for(std::uint64_t from);

  void set_link(std::uint64_t from, std::uint64_t to, LinkBehaviour behaviour);
  LinkBehaviour link(std::uint64_t from, std::uint64_t to) const;

  void on_step(StepHandler h);
  void on_replicate(ReplicateHandler h);
  void on_snapshot(SnapshotHandler h);

  int dials(std::uint64_t from, std::uint64_t to) const;
  int removals(std::uint64_t from, std::uint64_t to) const;
  bool cached(std::uint64_t from, std::uint64_t to) const;
  // Calls and dials that started and have not completed.
  int in_progress() const { return in_progress_.load(); }
  int cancelled() const { return cancelled_.load(); }
  std::vector<SeenStep> steps() const;
  std::vector<std::pair<std::uint64_t, ReplicateEntriesRequest>> replications() const;
  std::vector<std::pair<std::uint64_t, SnapshotEcStateRequest>> snapshots() const;

 private:
  friend class FakeClient;
  friend class FakePool;
  FakePeerNetwork() = default;

  mutable std::mutex mu_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, LinkBehaviour> links_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> dials_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> removals_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, bool> cached_;
  std::vector<SeenStep> steps_;
  std::vector<std::pair<std::uint64_t, ReplicateEntriesRequest>> replications_;
  std::vector<std::pair<std::uint64_t, SnapshotEcStateRequest>> snapshots_;
  StepHandler step_handler_;
  ReplicateHandler replicate_handler_;
  SnapshotHandler snapshot_handler_;
  std::atomic<int> in_progress_{0};
  std::atomic<int> cancelled_{0};
};

}  // namespace torvi::raft::testing
