// Where a small commit's pages land in the file: every extent a commit writes beyond the first
// costs a sync dearly on a real disk, so the steady state of one-key commits beside a loaded
// table must stay at few extents per commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <random>
#include <string>
#include <vector>

#include "vesk/db.h"

namespace torvi::vesk {
namespace {

// An in-memory file that records, per sync, the extents written (offset and length in bytes).
class ExtentRecorder final : public StorageBackend {
 public:
  struct Extent {
    std::uint64_t offset;
    std::uint64_t len;
  };
  std::vector<std::vector<Extent>> synced;  // the extents of each sync, in order
  std::vector<Extent> pending;
  std::vector<std::uint8_t> bytes;

  std::string debug_string() const override { return "ExtentRecorder"; }
  std::expected<std::uint64_t, StorageError> len() override { return bytes.size(); }
  std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) override {
    if (offset + out.size() > bytes.size()) return std::unexpected(StorageError::io(std::make_error_code(std::errc::io_error), "failed to fill whole buffer"));
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return {};
  }
  std::expected<void, StorageError> set_len(std::uint64_t len) override {
    bytes.resize(len);
    return {};
  }
  std::expected<void, StorageError> sync_data() override {
    synced.push_back(std::move(pending));
    pending.clear();
    return {};
  }
  std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) override {
    if (offset + data.size() > bytes.size()) bytes.resize(offset + data.size());
    std::memcpy(bytes.data() + offset, data.data(), data.size());
    pending.push_back({offset, data.size()});
    return {};
  }
  std::expected<void, StorageError> write_parts(std::uint64_t offset, std::span<const Bytes> parts) override {
    std::uint64_t at = offset;
    for (Bytes p : parts) {
      if (at + p.size() > bytes.size()) bytes.resize(at + p.size());
      std::memcpy(bytes.data() + at, p.data(), p.size());
      at += p.size();
    }
    pending.push_back({offset, at - offset});
    return {};
  }
  std::expected<void, StorageError> close() override { return {}; }
};

std::string hex_key(std::uint64_t k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(k));
  return buf;
}

struct Placement {
  double extents_per_commit = 0;
  double pages_per_commit = 0;
  double header_merged = 0;  // share of commits whose header write carried data pages too
  double grown_pages = 0;    // how far the file grew during the small commits, in pages
};

// Loads `keys` random keys in 1,000-key transactions, then makes `commits` commits of `per_commit`
// new keys each (named apart from the loaded ones), and measures the last half of them.
Placement measure(std::size_t keys, std::size_t per_commit, std::size_t commits) {
  auto owned = std::make_unique<ExtentRecorder>();
  ExtentRecorder* rec = owned.get();
  DatabaseOptions o;
  o.max_cache_bytes = 256 << 20;
  auto db = Database::create(std::move(owned), o);
  EXPECT_TRUE(db);
  if (!db) return {};
  const TableDefinition def = TableDefinition::bytes("records");
  std::mt19937_64 rng(7);
  std::string value(100, 'v');
  auto put = [&](auto&& each_key, std::size_t n) {
    auto tx = (*db)->begin_write();
    ASSERT_TRUE(tx);
    {
      auto t = (*tx)->open_table(def);
      ASSERT_TRUE(t);
      for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(t->insert(as_bytes(each_key()), as_bytes(value)));
    }
    ASSERT_TRUE((*tx)->commit());
  };
  for (std::size_t done = 0; done < keys; done += 1000) put([&] { return hex_key(rng()); }, std::min<std::size_t>(1000, keys - done));
  // Each of `per_commit` writers adds its own numbered keys, as concurrent writers whose
  // operations share one commit would.
  std::size_t first_measured = 0;
  const std::size_t loaded_len = rec->bytes.size();
  const std::string prefix = "durable-" + std::to_string(per_commit) + "-";
  for (std::size_t c = 0; c < commits; ++c) {
    if (c == commits / 2) first_measured = rec->synced.size();
    std::size_t writer = 0;
    put([&] { return prefix + std::to_string(writer++) + "-" + std::to_string(c); }, per_commit);
  }
  Placement out;
  const std::size_t n = rec->synced.size() - first_measured;
  const bool verbose = std::getenv("VESK_PLACEMENT_VERBOSE") != nullptr;
  for (std::size_t i = first_measured; i < rec->synced.size(); ++i) {
    const auto& s = rec->synced[i];
    out.extents_per_commit += static_cast<double>(s.size());
    for (const auto& e : s) {
      out.pages_per_commit += static_cast<double>(e.len / 4096);
      if (e.offset == 0 && e.len > 4096) out.header_merged += 1;
    }
    if (verbose && i < first_measured + 12) {
      std::string line;
      for (const auto& e : s) line += " " + std::to_string(e.offset / 4096) + "+" + std::to_string(e.len / 4096);
      std::printf("commit %zu:%s\n", i, line.c_str());
    }
  }
  out.grown_pages = (static_cast<double>(rec->bytes.size()) - static_cast<double>(loaded_len)) / 4096;
  out.extents_per_commit /= static_cast<double>(n);
  out.pages_per_commit /= static_cast<double>(n);
  out.header_merged /= static_cast<double>(n);
  return out;
}

TEST(Placement, SmallCommitsWriteFewExtents) {
  struct Case {
    std::size_t keys;
    std::size_t per_commit;
    std::size_t commits;
    double max_extents;
    double max_grown_pages;  // growth of the file during the commits
  };
  // Measured: 1.9 / 3.2 / 2.1 / 4.0 / 4.7 / 3.9 extents (the header included); placing every page
  // by the lowest free stretch alone gave 6.0 / 12.8 / 3.2 / 8.0 / 17.4. The last two cases run
  // long enough for leaves that were rewritten for a while and then left alone to clog the
  // short-lived area; with fresh runs of eight pages in the area only, the commits in flight then
  // interleaved in its single holes (5.3 and 33.5 extents). In the last one no stretch of eight
  // free pages is left anywhere: the area's moves into grown room cost 2,560 pages there.
  const Case cases[] = {{10000, 1, 400, 2.5, 0},
                        {10000, 16, 400, 5, 0},
                        {100000, 1, 400, 2.5, 0},
                        {100000, 16, 400, 5, 0},
                        {10000, 16, 1000, 5, 1024},
                        {100000, 16, 3000, 6, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.keys) + " keys, " + std::to_string(c.per_commit) + " per commit, " +
                 std::to_string(c.commits) + " commits");
    Placement p = measure(c.keys, c.per_commit, c.commits);
    std::printf("%zu keys, %zu per commit, %zu commits: %.2f extents, %.2f pages per commit, header merged %.2f, "
                "file grew %.0f pages\n",
                c.keys, c.per_commit, c.commits, p.extents_per_commit, p.pages_per_commit, p.header_merged,
                p.grown_pages);
    EXPECT_LE(p.extents_per_commit, c.max_extents);
    EXPECT_LE(p.grown_pages, c.max_grown_pages);
  }
}

}  // namespace
}  // namespace torvi::vesk
