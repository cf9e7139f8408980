// Consensus hot paths: proposals committed through a 3-node in-memory cluster on one core (the
// library alone, no I/O), and the cost of one ready/advance cycle on a single-node leader.
#include <benchmark/benchmark.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "consensus/raw_node.h"
#include "consensus/storage.h"

namespace {

using namespace torvi::consensus;

struct Node {
  MemStorage storage;
  std::optional<RawNode> raw;
};

class ThreeNodes {
 public:
  ThreeNodes() {
    ConfState cs;
    cs.voters = {1, 2, 3};
    for (uint64_t id = 1; id <= 3; ++id) {
      auto& n = nodes_[id - 1];
      n = std::make_unique<Node>();
      n->storage.set_conf_state(cs);
      Config c;
      c.id = id;
      n->raw.emplace(*RawNode::create(c, n->storage, id));
    }
    (void)raw(1).campaign();
    drain();
  }
  RawNode& raw(uint64_t id) { return *nodes_[id - 1]->raw; }
  uint64_t applied = 0;

  // Runs every node's Ready and delivers messages until nothing is left to do.
  void drain() {
    bool busy = true;
    while (busy) {
      busy = false;
      for (uint64_t id = 1; id <= 3; ++id) busy |= process(id);
      while (!wire_.empty()) {
        Message m = std::move(wire_.front());
        wire_.pop_front();
        (void)raw(m.to).step(m);
        busy = true;
      }
    }
  }

 private:
  bool process(uint64_t id) {
    Node& n = *nodes_[id - 1];
    if (!n.raw->has_ready()) return false;
    Ready rd = n.raw->ready();
    for (auto& m : rd.messages) wire_.push_back(std::move(m));
    if (!rd.entries.empty()) (void)n.storage.append(rd.entries);
    if (rd.hs) n.storage.set_hard_state(*rd.hs);
    for (auto& m : rd.persisted_messages) wire_.push_back(std::move(m));
    if (id == 1) applied += rd.committed_entries.size();
    LightReady lr = n.raw->advance(rd);
    for (auto& m : lr.messages) wire_.push_back(std::move(m));
    if (id == 1) applied += lr.committed_entries.size();
    n.raw->advance_apply();
    return true;
  }

  std::array<std::unique_ptr<Node>, 3> nodes_;
  std::deque<Message> wire_;
};

// One proposal at a time, each driven until the leader applied it.
void BM_ProposalsThreeNodes(benchmark::State& state) {
  ThreeNodes c;
  const std::string payload(static_cast<size_t>(state.range(0)), 'x');
  const size_t batch = static_cast<size_t>(state.range(1));
  for (auto _ : state) {
    for (size_t i = 0; i < batch; ++i) (void)c.raw(1).propose("", payload);
    c.drain();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch));
  state.counters["applied"] = static_cast<double>(c.applied);
}
BENCHMARK(BM_ProposalsThreeNodes)->Args({64, 1})->Args({64, 64})->Args({1024, 64});

// One ready/advance cycle carrying one new entry on a single-node leader.
void BM_ReadyAdvanceCycle(benchmark::State& state) {
  MemStorage storage;
  ConfState cs;
  cs.voters = {1};
  storage.set_conf_state(cs);
  Config c;
  c.id = 1;
  RawNode node = *RawNode::create(c, storage, 1);
  (void)node.campaign();
  const std::string payload(64, 'x');
  size_t n = 0;
  for (auto _ : state) {
    (void)node.propose("", payload);
    Ready rd = node.ready();
    if (!rd.entries.empty()) (void)storage.append(rd.entries);
    if (rd.hs) storage.set_hard_state(*rd.hs);
    LightReady lr = node.advance(rd);
    n += rd.committed_entries.size() + lr.committed_entries.size();
    node.advance_apply();
    // Keep the in-memory log short so the loop measures the cycle, not a growing log.
    if (node.applied() > storage.first_index().value() + 4096) (void)storage.compact(node.applied() - 1024);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_ReadyAdvanceCycle);

}  // namespace

BENCHMARK_MAIN();
