// A zone of three replicas in one process (real raft.vesk and sm files in the working directory, an
// in-memory network, each replica free-running on a runtime of its own, as on its own node), beside
// its anchor measured in the same round: three threads each committing VeskTree::set durably on its
// own file in the same directory, so the disk is shared alike.
//
//   latency     p50 of one proposer's commit latency (propose on the leader until the applied
//   result
//               returns), beside the p50 of one durable VeskTree::set. Goal: at most 3x.
//   throughput  proposals committed per second with 64 concurrent proposers, beside one anchor
//               thread's commits per second. Goal: at least 10x (one sync per Ready for the log and
//               one for the applied batch).
//
//   skeleton    the same 64 proposers beside a skeleton that does only the required work, in the
//               same files (raft/ and sm under each replica's directory) with the same engine: the
//               leader takes what is queued as one batch, hands it to two follower threads and
//               stores it in its log store (one durable commit) while they store it in theirs, then
//               goes on with the next batch at once (appends are pipelined, as the consensus
//               protocol allows); its apply thread applies, as one durable commit, every batch that
//               its own store and one follower's (a quorum) hold, and answers the proposers;
//               followers apply what they stored after storing it. Its proposers propose the
//               zone's proposers' keys (each its own range), so each apply writes the same leaves.
//               Shown, no goal: its proposers are not tasks, so it leaves out the wake-up of the
//               waiting caller that every proposal of the zone must pay.
//   loop floor  the same work in the zone's thread shape: each replica a loop thread that writes
//   its
//               log in line and learns the commit from the acknowledgements it takes between
//               writes, beside an apply thread. Shown, no goal.
//   task floor  the loop floor with its proposers as tasks on a runtime of 4 workers, each waiting
//               for a one-shot answer as the zone's callers must: all of the required work and
//               nothing else. Goal: the zone at least 0.9x this floor.
//
// p99 and the 1-proposer rate are printed too. Several rounds; ratios per round, then min and
// median. With --counters each round also prints what every replica did in the many-proposer phase
// (log writes and applies, entries and time per each, proposal groups, syncs and bytes written per
// committed proposal) and what the skeleton's leader did (log writes and applies, bytes written);
// `--counters N` runs N proposers instead of 64. `--per-proposer=N` makes each proposer propose N
// times (24 by default; more give a longer, steadier phase); `--workers-per-replica=N` runs each
// replica on a runtime of its own with N workers, as each node runs its replica on its own runtime
// (4 by default; 0 puts all three on one shared runtime of 4 workers).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raft/raft/local_cluster.h"
#include "raft/raft/state_machine.h"
#include "raft/raft/storage.h"
#include "raft/storage/vesk_store.h"

using namespace torvi::raft;
namespace consensus = torvi::consensus;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 3;
constexpr int kAnchorCommits = 150;
constexpr int kSingleProposals = 150;
int kProposers = 64;
int kPerProposer = 24;
// A real zone's replicas are three nodes, each driving its replica on its own runtime of at least
// 4 workers; three replicas on one shared runtime would let a follower's in-line syncs hold the
// workers the leader's loop and lane wait for.
std::size_t kWorkersPerReplica = 4;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Ratios {
  const char* name;
  const char* goal;
  std::vector<double> values;
  void report() const {
    auto s = values;
    std::sort(s.begin(), s.end());
    std::printf("%-11s ratio min %.2f median %.2f (goal %s)\n", name, s.front(), s[s.size() / 2], goal);
  }
};

struct Anchor {
  double p50 = 0;  // seconds per commit
  double rate = 0;  // commits per second of one thread
};

// Three threads, one file each, durable sets; the p50 over all commits and the mean thread rate.
Anchor run_anchor(const fs::path& dir) {
  std::vector<std::vector<double>> lat(3);
  std::vector<double> rates(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      auto store = VeskStore::open(dir / ("anchor-" + std::to_string(t)));
      if (!store) std::abort();
      auto tree = store->tree("bench");
      if (!tree) std::abort();
      const ByteString value(64, 7);
      const auto start = Clock::now();
      for (int i = 0; i < kAnchorCommits; ++i) {
        const auto t0 = Clock::now();
        if (!tree->set(key_bytes("/k" + std::to_string(i)), value)) std::abort();
        lat[t].push_back(secs(Clock::now() - t0));
      }
      rates[t] = kAnchorCommits / secs(Clock::now() - start);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  return Anchor{pct(all, 0.5), (rates[0] + rates[1] + rates[2]) / 3};
}

struct CounterSnap {
  std::uint64_t log_writes, log_entries, log_ns, apply_batches, apply_entries, apply_ns, groups, proposals, readies;
};

CounterSnap snap(const ZoneConsensusDriver& d) {
  const auto& c = d.counters();
  return {c.log_writes.load(), c.log_entries.load(), c.log_ns.load(), c.apply_batches.load(), c.apply_entries.load(),
          c.apply_ns.load(), c.proposal_groups.load(), c.proposals.load(), c.readies.load()};
}

// What each replica did between two snapshots: entries per log write and per apply, their mean
// times, the leader's proposal groups, and the syncs per committed proposal over all replicas.
void print_counters(LocalZoneCluster& cluster, const std::map<std::uint64_t, CounterSnap>& before, int committed) {
  std::uint64_t syncs = 0;
  for (const auto& [id, b] : before) {
    const CounterSnap a = snap(*cluster.replica(id).driver);
    const double lw = static_cast<double>(a.log_writes - b.log_writes);
    const double ab = static_cast<double>(a.apply_batches - b.apply_batches);
    const double pg = static_cast<double>(a.groups - b.groups);
    syncs += (a.log_writes - b.log_writes) + (a.apply_batches - b.apply_batches);
    std::printf(
        "  replica %llu: readies %llu | log writes %.0f, %.1f entries each, %.3f ms each | applies %.0f, %.1f entries "
        "each, %.3f ms each | proposal groups %.0f, %.1f each\n",
        static_cast<unsigned long long>(id), static_cast<unsigned long long>(a.readies - b.readies), lw,
        lw > 0 ? static_cast<double>(a.log_entries - b.log_entries) / lw : 0.0,
        lw > 0 ? static_cast<double>(a.log_ns - b.log_ns) / lw / 1e6 : 0.0, ab,
        ab > 0 ? static_cast<double>(a.apply_entries - b.apply_entries) / ab : 0.0,
        ab > 0 ? static_cast<double>(a.apply_ns - b.apply_ns) / ab / 1e6 : 0.0, pg,
        pg > 0 ? static_cast<double>(a.proposals - b.proposals) / pg : 0.0);
  }
  std::printf("  syncs per committed proposal (all replicas): %.3f\n", static_cast<double>(syncs) / committed);
}

// Bytes this process handed to write calls so far (/proc/self/io "wchar").
std::uint64_t written_bytes() {
  std::FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return 0;
  char line[128];
  unsigned long long v = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "wchar: %llu", &v) == 1) break;
  }
  std::fclose(f);
  return v;
}

Command set_cmd(int i) {
  return Command::SetMetadata{"/bench/" + std::to_string(i), ByteString(64, 1)};
}

// Proposer `p`'s `i`-th proposal, in the zone and in the skeleton alike: each proposer writes keys
// of its own range, so a batch of one proposal from each of many proposers touches as many leaves
// of the state table. (Consecutive keys, one after another, would fill one or two leaves per
// batch and write less than half the bytes per apply: cheaper work than the zone's.)
Command proposer_cmd(int p, int i) { return set_cmd(100000 + p * kPerProposer + i); }

// ---- the skeleton ----

// A queue of batches between two threads; close() ends the consumer's wait.
template <typename T>
class Handoff {
 public:
  void push(T item) {
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
  }
  // Everything queued (waiting for at least one item), or nothing once closed.
  std::vector<T> take_all() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    std::vector<T> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
    items_.clear();
    return out;
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

struct SkeletonReplica {
  std::unique_ptr<RaftStorage> log;
  std::optional<FullStateMachine> sm;
};

std::optional<SkeletonReplica> open_replica(const fs::path& dir) {
  fs::create_directories(dir);
  auto log = RaftStorage::open(dir / "raft");
  if (!log) return std::nullopt;
  auto store = VeskStore::open(dir / "sm");
  if (!store) return std::nullopt;
  auto sm = FullStateMachine::create(*store);
  if (!sm) return std::nullopt;
  SkeletonReplica r;
  r.log = std::move(*log);
  r.sm.emplace(std::move(*sm));
  return r;
}

struct Batch {
  std::vector<consensus::Entry> entries;
  std::vector<IndexedCommand> commands;
  std::vector<int> proposers;  // whose proposal each command is
  // The answers of proposers that are tasks, by index (the loop floor's, with a runtime).
  mutable std::map<std::uint64_t, OneShotSender<bool>> answers;
};

// A proposer's next proposal on the skeleton's queue; a proposer that is a task waits for `answer`.
struct Proposal {
  int proposer;
  Command command;
  std::optional<OneShotSender<bool>> answer;
};

// The leader's next batch: each proposal as the next log entry (from `index` on, which it
// advances) and as the command to apply, with whose it is and, for a task, its answer.
std::shared_ptr<const Batch> make_batch(std::vector<Proposal>& taken, std::uint64_t& index) {
  auto batch = std::make_shared<Batch>();
  for (auto& [p, c, answer] : taken) {
    if (answer) batch->answers.emplace(index + 1, std::move(*answer));
    batch->proposers.push_back(p);
    consensus::Entry e;
    e.term = 1;
    e.index = ++index;
    const ByteString data = encode_command(c);
    e.data.assign(data.begin(), data.end());
    batch->entries.push_back(std::move(e));
    batch->commands.push_back(IndexedCommand{index, std::move(c)});
  }
  return batch;
}

// What the skeleton's leader spent in its log writes and applies (printed with --counters).
struct SkeletonTimes {
  std::atomic<std::uint64_t> log_writes{0}, log_entries{0}, log_ns{0}, applies{0}, apply_entries{0},
      apply_ns{0};
};
SkeletonTimes skeleton_times;
std::uint64_t ns_since(Clock::time_point t0) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
}

// Proposals per second with `in_flight` proposals outstanding at all times, `total` in all. The
// proposers are not threads: each answered proposal puts the next one in the queue at once, so
// the skeleton pays for no proposer's wake-up.
double run_skeleton(const fs::path& dir, int in_flight, int total) {
  std::vector<SkeletonReplica> replicas;
  for (int i = 1; i <= 3; ++i) {
    auto r = open_replica(dir / std::to_string(i));
    if (!r) std::abort();
    replicas.push_back(std::move(*r));
  }
  Handoff<Proposal> queue;
  std::vector<std::unique_ptr<Handoff<std::shared_ptr<const Batch>>>> to_follower;
  for (int i = 0; i < 2; ++i) to_follower.push_back(std::make_unique<Handoff<std::shared_ptr<const Batch>>>());
  Handoff<std::shared_ptr<const Batch>> to_apply;
  std::mutex stored_mu;
  std::condition_variable stored_cv;
  std::uint64_t follower_stored[2] = {0, 0};
  std::atomic<int> failed{0};
  std::promise<void> all_done;

  std::vector<std::thread> threads;
  for (int f = 0; f < 2; ++f) {
    threads.emplace_back([&, f] {
      SkeletonReplica& me = replicas[static_cast<std::size_t>(f + 1)];
      for (;;) {
        auto batches = to_follower[static_cast<std::size_t>(f)]->take_all();
        if (batches.empty()) return;
        std::vector<consensus::Entry> entries;
        std::vector<IndexedCommand> commands;
        for (const auto& b : batches) {
          entries.insert(entries.end(), b->entries.begin(), b->entries.end());
          commands.insert(commands.end(), b->commands.begin(), b->commands.end());
        }
        const std::uint64_t last = entries.back().index;
        if (!me.log->persist_ready(entries, consensus::HardState{1, 1, last, {}})) std::abort();
        {
          std::lock_guard lock(stored_mu);
          follower_stored[f] = last;
        }
        stored_cv.notify_all();
        if (me.sm->apply_batch(commands).size() != commands.size()) ++failed;
      }
    });
  }
  threads.emplace_back([&] {  // the leader's apply lane, which also answers
    int answered = 0;
    std::vector<int> next(static_cast<std::size_t>(in_flight), 1);  // each proposer's next proposal
    std::deque<std::shared_ptr<const Batch>> stored;  // in the leader's log, maybe not committed yet
    for (;;) {
      if (stored.empty()) {
        auto batches = to_apply.take_all();
        if (batches.empty()) return;
        stored.insert(stored.end(), batches.begin(), batches.end());
      }
      std::uint64_t committed = 0;
      {
        std::unique_lock lock(stored_mu);
        const std::uint64_t first = stored.front()->commands.back().index;
        stored_cv.wait(lock, [&] { return follower_stored[0] >= first || follower_stored[1] >= first; });
        committed = std::max(follower_stored[0], follower_stored[1]);
      }
      std::vector<IndexedCommand> commands;
      std::vector<int> proposers;
      while (!stored.empty() && stored.front()->commands.back().index <= committed) {
        commands.insert(commands.end(), stored.front()->commands.begin(), stored.front()->commands.end());
        proposers.insert(proposers.end(), stored.front()->proposers.begin(),
                         stored.front()->proposers.end());
        stored.pop_front();
      }
      const auto t0 = Clock::now();
      auto results = replicas[0].sm->apply_batch(commands);
      if (results.size() != commands.size()) ++failed;
      skeleton_times.applies += 1;
      skeleton_times.apply_entries += commands.size();
      skeleton_times.apply_ns += ns_since(t0);
      answered += static_cast<int>(commands.size());
      for (int p : proposers) {
        auto& n = next[static_cast<std::size_t>(p)];
        if (n < kPerProposer) queue.push(Proposal{p, proposer_cmd(p, n++), std::nullopt});
      }
      if (answered >= total) all_done.set_value();
    }
  });
  std::thread leader([&] {
    std::uint64_t index = 0;
    for (;;) {
      auto commands = queue.take_all();
      if (commands.empty()) break;
      std::shared_ptr<const Batch> shared = make_batch(commands, index);
      const Batch* batch = shared.get();
      for (auto& q : to_follower) q->push(shared);
      const auto t0 = Clock::now();
      if (!replicas[0].log->persist_ready(batch->entries, consensus::HardState{1, 1, index, {}})) std::abort();
      skeleton_times.log_writes += 1;
      skeleton_times.log_entries += batch->entries.size();
      skeleton_times.log_ns += ns_since(t0);
      to_apply.push(shared);
    }
  });

  auto done = all_done.get_future();
  const auto start = Clock::now();
  for (int p = 0; p < in_flight; ++p) queue.push(Proposal{p, proposer_cmd(p, 0), std::nullopt});
  done.get();
  const double rate = total / secs(Clock::now() - start);
  queue.close();
  leader.join();
  for (auto& q : to_follower) q->close();
  to_apply.close();
  for (auto& t : threads) t.join();
  if (failed.load() != 0) std::fprintf(stderr, "zone_consensus_bench: %d skeleton batches failed\n", failed.load());
  return rate;
}

// The same work in the zone's own thread shape. A zone's replica is one loop that does its log
// writes in line and learns what is committed only by taking its followers' acknowledgements
// between them, beside an apply lane. So here each replica is a loop thread and an apply thread:
// the leader's loop takes the proposals and acknowledgements queued, hands what a quorum stored
// (its own write and one follower's) to its apply thread, and stores the next batch after sending
// it to the followers; a follower's loop stores, acknowledges and hands the batch to its apply
// thread. An acknowledgement that arrives while the leader's loop is writing waits for the write,
// as in the zone; where the other skeleton's apply thread sees it at once. With `callers`, the
// proposers are tasks on that runtime, each waiting for its answer as the zone's callers wait
// (a one-shot reply that wakes the task); without, each answer puts the next proposal in at once.
double run_loop_skeleton(const fs::path& dir, int in_flight, int total,
                         const torvi::rt::Handle* callers = nullptr) {
  std::vector<SkeletonReplica> replicas;
  for (int i = 1; i <= 3; ++i) {
    auto r = open_replica(dir / std::to_string(i));
    if (!r) std::abort();
    replicas.push_back(std::move(*r));
  }
  // The leader's inbox: proposals and each follower's stored index.
  std::mutex inbox_mu;
  std::condition_variable inbox_cv;
  std::vector<Proposal> proposals;
  std::uint64_t follower_stored[2] = {0, 0};
  bool acks_changed = false;
  bool closed = false;
  auto propose = [&](Proposal p) {
    {
      std::lock_guard lock(inbox_mu);
      proposals.push_back(std::move(p));
    }
    inbox_cv.notify_one();
  };

  std::vector<std::unique_ptr<Handoff<std::shared_ptr<const Batch>>>> to_follower,
      to_follower_apply;
  for (int i = 0; i < 2; ++i) {
    to_follower.push_back(std::make_unique<Handoff<std::shared_ptr<const Batch>>>());
    to_follower_apply.push_back(std::make_unique<Handoff<std::shared_ptr<const Batch>>>());
  }
  Handoff<std::shared_ptr<const Batch>> to_apply;
  std::atomic<int> failed{0};
  std::promise<void> all_done;

  std::vector<std::thread> threads;
  for (int f = 0; f < 2; ++f) {
    threads.emplace_back([&, f] {  // a follower's loop
      SkeletonReplica& me = replicas[static_cast<std::size_t>(f + 1)];
      for (;;) {
        auto batches = to_follower[static_cast<std::size_t>(f)]->take_all();
        if (batches.empty()) return;
        std::vector<consensus::Entry> entries;
        for (const auto& b : batches)
          entries.insert(entries.end(), b->entries.begin(), b->entries.end());
        const std::uint64_t last = entries.back().index;
        if (!me.log->persist_ready(entries, consensus::HardState{1, 1, last, {}})) std::abort();
        {
          std::lock_guard lock(inbox_mu);
          follower_stored[f] = last;
          acks_changed = true;
        }
        inbox_cv.notify_one();
        for (auto& b : batches) to_follower_apply[static_cast<std::size_t>(f)]->push(std::move(b));
      }
    });
    threads.emplace_back([&, f] {  // a follower's apply lane
      SkeletonReplica& me = replicas[static_cast<std::size_t>(f + 1)];
      for (;;) {
        auto batches = to_follower_apply[static_cast<std::size_t>(f)]->take_all();
        if (batches.empty()) return;
        std::vector<IndexedCommand> commands;
        for (const auto& b : batches)
          commands.insert(commands.end(), b->commands.begin(), b->commands.end());
        if (me.sm->apply_batch(commands).size() != commands.size()) ++failed;
      }
    });
  }
  threads.emplace_back([&] {  // the leader's apply lane, which also answers
    int answered = 0;
    std::vector<int> next(static_cast<std::size_t>(in_flight), 1);
    for (;;) {
      auto batches = to_apply.take_all();
      if (batches.empty()) return;
      std::vector<IndexedCommand> commands;
      std::vector<int> proposers;
      for (const auto& b : batches) {
        commands.insert(commands.end(), b->commands.begin(), b->commands.end());
        proposers.insert(proposers.end(), b->proposers.begin(), b->proposers.end());
      }
      if (replicas[0].sm->apply_batch(commands).size() != commands.size()) ++failed;
      answered += static_cast<int>(commands.size());
      if (callers) {
        for (const auto& b : batches) {
          for (auto& [i, answer] : b->answers) answer.send(true);
          b->answers.clear();
        }
        continue;
      }
      for (int p : proposers) {
        auto& n = next[static_cast<std::size_t>(p)];
        if (n < kPerProposer) propose(Proposal{p, proposer_cmd(p, n++), std::nullopt});
      }
      if (answered >= total) all_done.set_value();
    }
  });
  std::thread leader([&] {  // the leader's loop
    std::uint64_t index = 0, stored = 0;
    std::deque<std::shared_ptr<const Batch>> uncommitted;
    for (;;) {
      std::vector<Proposal> taken;
      std::uint64_t acked = 0;
      {
        std::unique_lock lock(inbox_mu);
        inbox_cv.wait(lock, [&] { return !proposals.empty() || acks_changed || closed; });
        if (closed) return;
        taken.swap(proposals);
        acks_changed = false;
        acked = std::max(follower_stored[0], follower_stored[1]);
      }
      // Committed: what this replica stored and one follower acknowledged.
      const std::uint64_t committed = std::min(stored, acked);
      while (!uncommitted.empty() && uncommitted.front()->commands.back().index <= committed) {
        to_apply.push(uncommitted.front());
        uncommitted.pop_front();
      }
      if (taken.empty()) continue;
      std::shared_ptr<const Batch> shared = make_batch(taken, index);
      const Batch* batch = shared.get();
      for (auto& q : to_follower) q->push(shared);
      if (!replicas[0].log->persist_ready(batch->entries, consensus::HardState{1, 1, index, {}}))
        std::abort();
      stored = index;
      uncommitted.push_back(shared);
      {
        // Acknowledgements that came during the write are looked at on the next turn.
        std::lock_guard lock(inbox_mu);
        acks_changed = true;
      }
    }
  });

  auto done = all_done.get_future();
  const auto start = Clock::now();
  if (callers) {
    std::vector<std::future<void>> tasks;
    for (int p = 0; p < in_flight; ++p) {
      tasks.push_back(callers->spawn([p, &propose]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerProposer; ++i) {
          auto [tx, rx] = make_oneshot<bool>();
          propose(Proposal{p, proposer_cmd(p, i), std::move(tx)});
          co_await rx.receive();
        }
      }));
    }
    for (auto& t : tasks) t.get();
  } else {
    for (int p = 0; p < in_flight; ++p) propose(Proposal{p, proposer_cmd(p, 0), std::nullopt});
    done.get();
  }
  const double rate = total / secs(Clock::now() - start);
  {
    std::lock_guard lock(inbox_mu);
    closed = true;
  }
  inbox_cv.notify_all();
  leader.join();
  for (auto& q : to_follower) q->close();
  to_apply.close();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Each follower's loop ends before its apply lane is closed, so no batch is pushed after.
    if (i == 0 || i == 2) {
      threads[i].join();
      to_follower_apply[i / 2]->close();
    }
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (i != 0 && i != 2) threads[i].join();
  }
  if (failed.load() != 0)
    std::fprintf(stderr, "zone_consensus_bench: %d loop skeleton batches failed\n", failed.load());
  return rate;
}
}  // namespace

int main(int argc, char** argv) {
  // --counters [N]: what each replica did in the many-proposer phase, with N proposers (64 by
  // default). --per-proposer=N: proposals per proposer (24 by default; more make a longer, steadier
  // phase). --workers-per-replica=N: each replica on a runtime of its own with N workers (4; 0: all
  // three on one shared runtime of 4).
  bool counters = false;
  std::size_t workers_per_replica = kWorkersPerReplica;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--counters") {
      counters = true;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0]))) {
        kProposers = std::max(1, std::atoi(argv[++i]));
      }
    } else if (a.starts_with("--per-proposer=")) {
      kPerProposer = std::max(1, std::atoi(a.c_str() + 15));
    } else if (a.starts_with("--workers-per-replica=")) {
      workers_per_replica = static_cast<std::size_t>(std::max(0, std::atoi(a.c_str() + 22)));
    } else {
      std::fprintf(stderr,
                   "usage: zone_consensus_bench [--counters [N]] [--per-proposer=N] "
                   "[--workers-per-replica=N]\n");
      return 2;
    }
  }
  const fs::path base = fs::current_path() / ("zone-consensus-bench-" + std::to_string(::getpid()));
  Ratios latency{"latency", "<= 3x", {}};
  Ratios throughput{"throughput", ">= 10x", {}};
  Ratios skeleton{"skeleton", "shown", {}};
  Ratios loop_skeleton{"loop floor", "shown", {}};
  Ratios task_skeleton{"task floor", ">= 0.9x", {}};
  for (int round = 0; round < kRounds; ++round) {
    const fs::path dir = base / std::to_string(round);
    fs::create_directories(dir);
    const Anchor anchor = run_anchor(dir);

    LocalZoneCluster::Options o;
    o.dir = dir / "zone";
    o.workers = 4;
    o.workers_per_replica = workers_per_replica;
    o.seed = static_cast<std::uint64_t>(round + 1);
    auto made = LocalZoneCluster::create(o);
    if (!made) return 1;
    auto& cluster = **made;
    if (!cluster.found({1, 2, 3})) return 1;
    cluster.start();
    std::optional<std::uint64_t> leader;
    for (int i = 0; i < 500 && !leader; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      leader = cluster.leader();
    }
    if (!leader) {
      std::fprintf(stderr, "zone_consensus_bench: no leader\n");
      return 1;
    }
    auto h = cluster.replica(*leader).handle;

    // One proposer.
    auto single = cluster.runtime_of(*leader).spawn(
        [h]() -> asio::awaitable<std::pair<std::vector<double>, double>> {
          std::vector<double> lat;
          const auto start = Clock::now();
          for (int i = 0; i < kSingleProposals; ++i) {
            const auto t0 = Clock::now();
            auto r = co_await h->propose(set_cmd(i));
            if (!r) std::abort();
            lat.push_back(secs(Clock::now() - t0));
          }
          co_return std::pair{lat, kSingleProposals / secs(Clock::now() - start)};
        });
    auto [lat, single_rate] = single.get();

    // 64 proposers.
    std::atomic<int> failed{0};
    std::map<std::uint64_t, CounterSnap> before;
    for (std::uint64_t id : cluster.ids()) before[id] = snap(*cluster.replica(id).driver);
    const std::uint64_t wrote_before = written_bytes();
    const auto start = Clock::now();
    std::vector<std::future<void>> all;
    for (int p = 0; p < kProposers; ++p) {
      all.push_back(cluster.runtime_of(*leader).spawn([h, p, &failed]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerProposer; ++i) {
          auto r = co_await h->propose(proposer_cmd(p, i));
          if (!r) ++failed;
        }
      }));
    }
    for (auto& f : all) f.get();
    const double many_rate = kProposers * kPerProposer / secs(Clock::now() - start);
    if (counters) {
      print_counters(cluster, before, kProposers * kPerProposer);
      std::printf("  bytes written per committed proposal (all replicas): %.0f\n",
                  static_cast<double>(written_bytes() - wrote_before) / (kProposers * kPerProposer));
    }
    cluster.stop();
    skeleton_times.log_writes = skeleton_times.log_entries = skeleton_times.log_ns = 0;
    skeleton_times.applies = skeleton_times.apply_entries = skeleton_times.apply_ns = 0;
    const std::uint64_t skeleton_wrote_before = written_bytes();
    const double skeleton_rate = run_skeleton(dir / "skeleton", kProposers, kProposers * kPerProposer);
    if (counters) {
      std::printf("  skeleton bytes written per committed proposal (all replicas): %.0f\n",
                  static_cast<double>(written_bytes() - skeleton_wrote_before) /
                      (kProposers * kPerProposer));
      const auto& t = skeleton_times;
      const double lw = static_cast<double>(t.log_writes.load()),
                   ap = static_cast<double>(t.applies.load());
      std::printf(
          "  skeleton leader: log writes %.0f, %.1f entries each, %.3f ms each | applies %.0f, "
          "%.1f entries "
          "each, %.3f ms each\n",
          lw, lw > 0 ? static_cast<double>(t.log_entries.load()) / lw : 0.0,
          lw > 0 ? static_cast<double>(t.log_ns.load()) / lw / 1e6 : 0.0, ap,
          ap > 0 ? static_cast<double>(t.apply_entries.load()) / ap : 0.0,
          ap > 0 ? static_cast<double>(t.apply_ns.load()) / ap / 1e6 : 0.0);
    }
    skeleton.values.push_back(many_rate / skeleton_rate);
    std::printf("round %d: skeleton %d proposers %.0f/s | zone / skeleton %.2fx\n", round, kProposers, skeleton_rate,
                many_rate / skeleton_rate);
    const double loop_rate =
        run_loop_skeleton(dir / "loop-skeleton", kProposers, kProposers * kPerProposer);
    loop_skeleton.values.push_back(many_rate / loop_rate);
    std::printf("round %d: loop floor %d proposers %.0f/s | zone / loop floor %.2fx\n", round,
                kProposers, loop_rate, many_rate / loop_rate);
    double task_rate = 0;
    {
      auto callers = torvi::rt::Runtime::create(
          torvi::rt::RuntimeOptions{.name = "bench-callers", .worker_threads = 4});
      if (!callers) return 1;
      const torvi::rt::Handle h = (*callers)->handle();
      task_rate =
          run_loop_skeleton(dir / "task-skeleton", kProposers, kProposers * kPerProposer, &h);
    }
    task_skeleton.values.push_back(many_rate / task_rate);
    std::printf(
        "round %d: loop floor, proposers as tasks, %d proposers %.0f/s | zone / that floor %.2fx\n",
        round, kProposers, task_rate, many_rate / task_rate);
    if (failed.load() != 0) std::fprintf(stderr, "zone_consensus_bench: %d proposals failed\n", failed.load());

    const double p50 = pct(lat, 0.5), p99 = pct(lat, 0.99);
    std::printf(
        "round %d: anchor commit p50 %.2f ms, %.0f/s per thread | zone p50 %.2f ms p99 %.2f ms, 1 proposer %.0f/s, "
        "%d proposers %.0f/s | latency %.2fx throughput %.2fx\n",
        round, anchor.p50 * 1e3, anchor.rate, p50 * 1e3, p99 * 1e3, single_rate, kProposers, many_rate,
        p50 / anchor.p50, many_rate / anchor.rate);
    latency.values.push_back(p50 / anchor.p50);
    throughput.values.push_back(many_rate / anchor.rate);
  }
  std::error_code ec;
  fs::remove_all(base, ec);
  latency.report();
  throughput.report();
  skeleton.report();
  loop_skeleton.report();
  task_skeleton.report();
  return 0;
}
