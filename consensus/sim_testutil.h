// A deterministic in-memory cluster for tests: nodes over MemStorage, a network of in-flight
// messages that tests (or the seeded scheduler) deliver, drop, duplicate, delay and partition, and
// crash/restart from persisted state. Safety invariants are checked as the cluster runs.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "consensus/raw_node.h"
#include "consensus/storage.h"

namespace torvi::consensus::sim {

// The replicated state machine of a test node: applied normal entries, durable across crashes.
struct StateMachine {
  uint64_t applied_index = 0;
  std::vector<std::pair<uint64_t, std::string>> applied;  // (index, data) of entries with data
  std::string encode() const;
  static StateMachine decode(const std::string& s, uint64_t index);
};

struct SimNode {
  uint64_t id = 0;
  std::unique_ptr<MemStorage> storage;
  std::optional<RawNode> raw;  // empty while crashed
  StateMachine sm;
  uint64_t last_commit_seen = 0;
  uint64_t verified_commit = 0;
  std::vector<ReadState> reads;
  std::vector<Error> conf_errors;
  bool alive() const { return raw.has_value(); }
};

struct InFlight {
  Message msg;
  uint64_t ready_at = 0;
};

class Cluster {
 public:
  // `members` get a stored membership of `voters` and `learners`; other ids in `extra` start empty
  // (they learn the membership from the leader).
  // With bootstrap_snapshot, members start from a stored snapshot at index 1 (term 1) holding the
  // membership, so that nodes added later learn it from the leader.
  Cluster(std::vector<uint64_t> voters, std::vector<uint64_t> learners = {}, std::vector<uint64_t> extra = {},
          Config base = default_config(), uint64_t seed = 1, bool bootstrap_snapshot = false);

  static Config default_config();

  SimNode& node(uint64_t id) { return nodes_.at(id); }
  RawNode& raw(uint64_t id) { return *nodes_.at(id).raw; }
  std::vector<uint64_t> ids() const;

  // Drives one node: ticks (or steps) it and then drains its Ready.
  void tick(uint64_t id);
  void tick_all();
  void process(uint64_t id);
  void process_all();

  // Network.
  std::deque<InFlight> net;
  void deliver(size_t k);  // delivers net[k] (removing it)
  // Delivers until the network is empty or `max_messages` were delivered.
  void deliver_all(size_t max_messages = 100000);
  void isolate(uint64_t id);
  void partition(const std::vector<std::vector<uint64_t>>& groups);
  void heal();
  bool can_talk(uint64_t a, uint64_t b) const;
  // Drop every message in flight of the given type (or all).
  void drop_type(std::optional<MessageType> t);
  // Message filter, applied when a message is sent: may edit it, or return false to drop it.
  std::function<bool(Message&)> filter;

  // Runs ticks on every node (delivering everything between ticks) until some node leads.
  std::optional<uint64_t> wait_for_leader(int max_ticks = 200);
  std::optional<uint64_t> leader() const;
  std::expected<void, Error> propose(uint64_t id, std::string data);

  // Asks a node for a read index; the answer must not be below any commit index known anywhere at
  // the time of the request (a stale leader answering would break linearizable reads).
  std::expected<void, Error> request_read(uint64_t id, std::string ctx);

  void crash(uint64_t id);
  void restart(uint64_t id);
  // Compacts a node's storage at its applied index (storing a snapshot of its state machine).
  void snapshot_and_compact(uint64_t id, uint64_t keep = 0);
  // Crashes this node right after it sends a Ready's immediate messages, before it persists.
  uint64_t crash_before_persist = 0;

  // Every safety violation seen so far (empty when all is well).
  const std::vector<std::string>& violations() const { return violations_; }
  void check_invariants(bool full = false);
  size_t step_errors() const { return step_errors_; }
  uint64_t now = 0;
  uint64_t max_delay = 0;
  std::mt19937_64 rng;

 private:
  void send(uint64_t from, std::vector<Message> msgs);
  void apply(SimNode& n, const std::vector<Entry>& ents);
  void violation(std::string text);
  void start(SimNode& n);

  Config base_;
  uint64_t seed_;
  std::map<uint64_t, SimNode> nodes_;
  std::map<uint64_t, int> group_;  // partition group of each node
  std::map<uint64_t, uint64_t> leader_of_term_;
  std::map<std::string, uint64_t> read_floor_;
  std::map<uint64_t, uint64_t> committed_term_;
  std::map<uint64_t, uint64_t> committed_seen_in_;  // term of the first node seen holding it committed
  std::map<uint64_t, std::string> committed_entry_;
  std::vector<std::string> violations_;
  size_t step_errors_ = 0;
};

struct SimOptions {
  size_t nodes = 3;
  int steps = 3000;
  bool conf_changes = false;
  bool pre_vote = false;
  bool check_quorum = false;
};

// Runs one seeded simulation: a chaos phase with safety checks after every step, then a healed
// phase that must elect a leader and commit a proposal within a bounded number of ticks. Returns
// the violations found (empty when the run is sound).
std::vector<std::string> run_simulation(uint64_t seed, const SimOptions& opts);

}  // namespace torvi::consensus::sim
