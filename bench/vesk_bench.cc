// vesk throughput beside std::map: random inserts in 1,000-key transactions, durable single-key
// commits, warm random point lookups and a full scan, and a table opened, written once and closed
// inside one write transaction, on a file in the working directory.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vesk/db.h"

using namespace torvi::vesk;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string key_of(std::uint64_t k) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(k));
  return buf;
}

void line(const char* what, double vesk_ops, double map_ops) {
  if (map_ops > 0)
    std::printf("%-34s %12.0f ops/s   std::map %12.0f ops/s   ratio %.3f\n", what, vesk_ops, map_ops, vesk_ops / map_ops);
  else
    std::printf("%-34s %12.0f ops/s\n", what, vesk_ops);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "vesk_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::current_path() / ("vesk-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "bench.vesk";
  const TableDefinition def = TableDefinition::bytes("bench");
  constexpr int kKeys = 100000, kBatch = 1000, kLookups = 200000, kDurable = 200;
  std::mt19937_64 rng(42);
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(key_of(rng()));
  const std::string value(100, 'v');

  DatabaseOptions options;
  options.max_cache_bytes = cache_bytes_from_env();
  auto db = Database::open(path, options);
  if (!db) return fail(db.error().to_string());

  // Random inserts, 1,000 per committed transaction.
  auto t0 = Clock::now();
  for (int b = 0; b < kKeys / kBatch; ++b) {
    auto tx = (*db)->begin_write();
    if (!tx) return fail(tx.error().to_string());
    {
      auto t = (*tx)->open_table(def);
      if (!t) return fail(t.error().to_string());
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i)
        if (auto r = t->insert(as_bytes(keys[i]), as_bytes(value)); !r) return fail(r.error().to_string());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error().to_string());
  }
  double vesk_insert = kKeys / seconds_since(t0);
  std::map<std::string, std::string> map;
  t0 = Clock::now();
  for (const auto& k : keys) map[k] = value;
  double map_insert = kKeys / seconds_since(t0);
  line("random inserts (1,000 per commit)", vesk_insert, map_insert);

  // Warm random point lookups in one read transaction.
  {
    auto rx = (*db)->begin_read();
    if (!rx) return fail(rx.error().to_string());
    auto t = (*rx)->open_table(def);
    if (!t) return fail(t.error().to_string());
    for (const auto& k : keys) (void)t->get(as_bytes(k));  // warm the cache
    std::uniform_int_distribution<int> pick(0, kKeys - 1);
    std::size_t found = 0;
    t0 = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      auto g = t->get(as_bytes(keys[pick(rng)]));
      if (g && *g) ++found;
    }
    double vesk_get = kLookups / seconds_since(t0);
    t0 = Clock::now();
    for (int i = 0; i < kLookups; ++i) found += map.count(keys[pick(rng)]);
    double map_get = kLookups / seconds_since(t0);
    line("warm random point lookups", vesk_get, map_get);

    auto it = t->iter();
    if (!it) return fail(it.error().to_string());
    std::size_t n = 0;
    t0 = Clock::now();
    while (true) {
      auto e = it->next();
      if (!e || !*e) break;
      ++n;
    }
    double vesk_scan = static_cast<double>(n) / seconds_since(t0);
    t0 = Clock::now();
    std::size_t m = 0;
    for (const auto& kv : map) m += kv.second.size() > 0;
    double map_scan = static_cast<double>(m) / seconds_since(t0);
    line("full forward scan (entries)", vesk_scan, map_scan);
    if (found == 0) return fail("lookups found nothing");
  }

  // A table opened, written once and closed in one write transaction, as the leader of a group
  // commit does for each writer of its group before the one sync: the work of each writer that the
  // group's other writers wait through. The transaction is aborted, so nothing is synced.
  {
    constexpr int kOpens = 100000;
    auto tx = (*db)->begin_write();
    if (!tx) return fail(tx.error().to_string());
    t0 = Clock::now();
    for (int i = 0; i < kOpens; ++i) {
      auto t = (*tx)->open_table(def);
      if (!t) return fail(t.error().to_string());
      if (auto r = t->insert(as_bytes(keys[i % kKeys]), as_bytes(value)); !r)
        return fail(r.error().to_string());
    }
    line("table opened, one insert, closed", kOpens / seconds_since(t0), 0);
    (*tx)->abort();
  }

  // Durable single-key commits (each one synced to the device).
  t0 = Clock::now();
  for (int i = 0; i < kDurable; ++i) {
    auto tx = (*db)->begin_write();
    if (!tx) return fail(tx.error().to_string());
    {
      auto t = (*tx)->open_table(def);
      if (!t) return fail(t.error().to_string());
      if (auto r = t->insert(as_bytes("durable" + std::to_string(i)), as_bytes(value)); !r)
        return fail(r.error().to_string());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error().to_string());
  }
  line("durable single-key commits", kDurable / seconds_since(t0), 0);

  db->reset();
  std::printf("file size after %d keys: %llu bytes\n", kKeys + kDurable,
              static_cast<unsigned long long>(std::filesystem::file_size(path)));

  // Delete every second key, then close: the commits give freed space back at the file's end.
  db = Database::open(path, options);
  if (!db) return fail(db.error().to_string());
  for (int b = 0; b < kKeys / kBatch; ++b) {
    auto tx = (*db)->begin_write();
    if (!tx) return fail(tx.error().to_string());
    {
      auto t = (*tx)->open_table(def);
      if (!t) return fail(t.error().to_string());
      for (int i = b * kBatch; i < (b + 1) * kBatch; i += 2)
        if (auto r = t->remove(as_bytes(keys[i])); !r) return fail(r.error().to_string());
    }
    if (auto r = (*tx)->commit(); !r) return fail(r.error().to_string());
  }
  db->reset();
  std::printf("file size after deleting half the keys: %llu bytes\n",
              static_cast<unsigned long long>(std::filesystem::file_size(path)));
  std::filesystem::remove_all(dir);
  return 0;
}
