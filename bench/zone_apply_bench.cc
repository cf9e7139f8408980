// A zone's state machine on disk beside the bare table operations it is built from, each pair
// measured in the same round on files in the working directory:
//
//   apply      non-lock entries applied per second, 64 per call (one transaction and one durable
//              commit per Ready), beside VeskTree::set commits per second (one durable commit
//              each). Goal: at least 20x.
//   snapshot   the image of 100,000 metadata rows, beside a bare scan copying the same rows out
//              of one read transaction (best of three each, interleaved). Goal: at most 2x.
//   restore    that image restored, beside a bare write transaction inserting the same rows into
//              an empty table. Goal: at most 2x.
//
// Every pair runs several rounds; the ratios are printed per round, then their min and median.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "raft/proto/messages.h"
#include "raft/raft/state_machine.h"
#include "raft/storage/vesk_store.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

using namespace torvi::raft;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr int kBatch = 64;
constexpr int kBatchesPerRound = 16;
constexpr int kSetsPerBatch = 4;
constexpr int kRows = 100000;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int fail(const std::string& what) {
  std::fprintf(stderr, "zone_apply_bench: %s\n", what.c_str());
  return 1;
}

std::string key_of(int i) { return "/bench/dir" + std::to_string(i % 100) + "/file" + std::to_string(i); }
// Files created one after another in one directory, as a burst of writes makes them.
std::string burst_key(const char* dir, int i) {
  char name[64];
  std::snprintf(name, sizeof name, "/bench/%s/file%08d", dir, i);
  return name;
}

ByteString row_of(int i) {
  FileMetadata m;
  m.set_path(key_of(i));
  m.set_size(4096);
  m.set_content_id("cid-" + std::to_string(i));
  m.set_mime_type("application/octet-stream");
  m.set_created_at("2024-01-01T00:00:00.000000+00:00");
  m.set_modified_at("2024-01-01T00:00:00.000000+00:00");
  m.set_version(1);
  m.set_zone_id("root");
  const std::string bytes = proto::encode_file_metadata(m);
  return ByteString(bytes.begin(), bytes.end());
}

struct Ratios {
  const char* name;
  const char* goal;
  std::vector<double> values;
  void report() const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%-10s ratio min %.2f median %.2f (goal %s)\n", name, sorted.front(), sorted[sorted.size() / 2], goal);
  }
};

}  // namespace

int main() {
  const fs::path dir = fs::current_path() / ("zone-apply-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Ratios apply{"apply", ">= 20", {}}, snapshot{"snapshot", "<= 2", {}}, restore{"restore", "<= 2", {}};
  {
    auto store = VeskStore::open(dir / "sm");
    if (!store) return fail(store.error().to_string());
    auto sm = FullStateMachine::create(*store);
    if (!sm) return fail(sm.error().to_string());
    auto bare = store->tree("bare_set");
    if (!bare) return fail(bare.error().to_string());

    // ---- apply in batches beside single durable sets ----
    std::uint64_t index = 0;
    int n = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::vector<IndexedCommand>> batches(kBatchesPerRound);
      for (auto& batch : batches) {
        for (int i = 0; i < kBatch; ++i, ++n) {
          if (i % 4 == 3) {
            batch.push_back({++index, Command::IncrementCounter{"__count__", 1}});
          } else {
            batch.push_back({++index, Command::SetMetadata{burst_key("apply", n), row_of(n)}});
          }
        }
      }
      // Interleaved, so a disk shared with other work slows both sides alike.
      double apply_s = 0, set_s = 0;
      int sets = 0;
      for (const auto& batch : batches) {
        auto t0 = Clock::now();
        sm->apply_batch(batch);
        apply_s += seconds_since(t0);
        t0 = Clock::now();
        for (int i = 0; i < kSetsPerBatch; ++i, ++sets) {
          const int k = round * kBatchesPerRound * kSetsPerBatch + sets;
          if (auto r = bare->set(key_bytes(burst_key("set", k)), row_of(k)); !r) return fail(r.error().to_string());
        }
        set_s += seconds_since(t0);
      }
      const double applied_per_s = kBatchesPerRound * kBatch / apply_s;
      const double sets_per_s = sets / set_s;
      std::printf("apply    round %d: %10.0f entries/s  VeskTree::set %8.0f commits/s  ratio %.2f\n", round,
                  applied_per_s, sets_per_s, applied_per_s / sets_per_s);
      apply.values.push_back(applied_per_s / sets_per_s);
    }
  }

  // ---- snapshot and restore of 100,000 rows beside a bare scan and a bare insert ----
  {
    auto store = VeskStore::open(dir / "big");
    if (!store) return fail(store.error().to_string());
    auto sm = FullStateMachine::create(*store);
    if (!sm) return fail(sm.error().to_string());
    std::vector<std::pair<std::string, ByteString>> rows;
    rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) rows.emplace_back(key_of(i), row_of(i));
    {
      auto batch = sm->metadata().batch();
      for (const auto& [k, v] : rows) batch.insert(key_bytes(k), v);
      if (auto r = std::move(batch).apply(); !r) return fail(r.error().to_string());
    }
    const auto def = torvi::vesk::TableDefinition::bytes("sm_metadata");
    const auto bare_def = torvi::vesk::TableDefinition::bytes("bare_insert");
    // The bare scan: every row copied out of one read transaction.
    auto bare_scan = [&]() -> std::expected<std::size_t, std::string> {
      auto tx = store->database()->begin_read();
      if (!tx) return std::unexpected(tx.error().to_string());
      auto table = (*tx)->open_table(def);
      if (!table) return std::unexpected(table.error().to_string());
      auto range = table->iter();
      if (!range) return std::unexpected(range.error().to_string());
      std::vector<std::pair<ByteString, ByteString>> out;
      for (;;) {
        auto row = range->next();
        if (!row) return std::unexpected(row.error().to_string());
        if (!*row) break;
        out.emplace_back((*row)->key.to_vector(), (*row)->value.to_vector());
      }
      return out.size();
    };
    for (int round = 0; round < kRounds; ++round) {
      // Both reads start from a warm page cache and take the best of three, interleaved: the
      // first touch of fresh memory (the image, the copied rows) costs more than the reads
      // themselves on some virtual machines, and which of the two gets recycled memory varies.
      if (auto warm = bare_scan(); !warm) return fail(warm.error());
      double snap_s = 1e9, scan_s = 1e9;
      std::expected<ByteString, RaftError> image;
      for (int k = 0; k < 3; ++k) {
        auto t0 = Clock::now();
        image = sm->snapshot();
        if (!image) return fail(image.error().to_string());
        snap_s = std::min(snap_s, seconds_since(t0));
        t0 = Clock::now();
        auto copied = bare_scan();
        if (!copied) return fail(copied.error());
        scan_s = std::min(scan_s, seconds_since(t0));
        if (*copied < static_cast<std::size_t>(kRows)) return fail("scan saw " + std::to_string(*copied) + " rows");
      }

      auto t0 = Clock::now();
      if (auto r = sm->restore_snapshot(*image); !r) return fail(r.error().to_string());
      const double restore_s = seconds_since(t0);

      t0 = Clock::now();
      {
        auto tx = store->database()->begin_write();
        if (!tx) return fail(tx.error().to_string());
        if (auto d = (*tx)->delete_table(bare_def.name); !d) return fail(d.error().to_string());
        {
          auto table = (*tx)->open_table(bare_def);
          if (!table) return fail(table.error().to_string());
          for (const auto& [k, v] : rows) {
            if (auto w = table->insert(key_bytes(k), v); !w) return fail(w.error().to_string());
          }
        }
        if (auto c = (*tx)->commit(); !c) return fail(c.error().to_string());
      }
      const double insert_s = seconds_since(t0);
      std::printf("snapshot round %d: %7.1f ms  bare scan %7.1f ms  ratio %.2f   restore %7.1f ms  bare insert %7.1f ms  ratio %.2f\n",
                  round, snap_s * 1e3, scan_s * 1e3, snap_s / scan_s, restore_s * 1e3, insert_s * 1e3,
                  restore_s / insert_s);
      snapshot.values.push_back(snap_s / scan_s);
      restore.values.push_back(restore_s / insert_s);
    }
  }
  apply.report();
  snapshot.report();
  restore.report();
  fs::remove_all(dir);
  return 0;
}
