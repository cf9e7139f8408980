// Costs of the zone's own encodings beside what they stand next to, as ratios measured in one
// run (min and median over rounds; each round times subject and anchor back to back):
//   - Command encode+decode of a SetMetadata carrying a 300-byte FileMetadata, beside protobuf's
//     serialize+parse of that FileMetadata (goal: at most 1x);
//   - the strict wire::decode of the FileMetadata beside protobuf's ParseFromString (at most 2x);
//   - VeskTree::set beside the same insert in a bare vesk write transaction (at most 1.1x);
//   - decode_zone_row of a cluster file's row as its writer stores it (the read node's first read
//     of the file decodes it) beside protobuf's ParseFromString of the same bytes, which leaves
//     out the strict checks, the times and the kernel row (at most 1x).
// Optional argument: rounds (default 15).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "lib/wire/codec.h"
#include "proto/raft.pb.h"
#include "raft/proto/messages.h"
#include "raft/raft/command.h"
#include "raft/storage/vesk_store.h"
#include "raft/zone_meta_store.h"
#include "vesk/db.h"
#include "vesk/transactions.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile std::size_t g_sink;

double ns_per_op(int iterations, const std::function<void(int)>& op) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) op(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

struct Ratio {
  double min = 0, median = 0, subject_ns = 0, anchor_ns = 0;
};

Ratio compare(int rounds, int iterations, const std::function<void(int)>& subject,
              const std::function<void(int)>& anchor) {
  ns_per_op(iterations / 4 + 1, subject);  // warm caches and allocators
  ns_per_op(iterations / 4 + 1, anchor);
  std::vector<double> ratios, subj, anch;
  for (int r = 0; r < rounds; ++r) {
    const double s = ns_per_op(iterations, subject);
    const double a = ns_per_op(iterations, anchor);
    ratios.push_back(s / a);
    subj.push_back(s);
    anch.push_back(a);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {*std::min_element(ratios.begin(), ratios.end()), median(ratios), median(subj), median(anch)};
}

void print(const char* name, const Ratio& r, double goal) {
  std::printf("%-44s %10.1f ns %10.1f ns   min %5.2fx  median %5.2fx  (goal <= %.1fx)\n", name, r.subject_ns,
              r.anchor_ns, r.min, r.median, goal);
}

torvi::raft::FileMetadata row_of_300_bytes() {
  torvi::raft::FileMetadata m;
  m.set_path("/projects/alpha/reports/2026/q4/summary-of-the-quarter-final.pdf");
  m.set_size(48'213'117);
  m.set_content_id("b3f1c2d4e5a6978812345678901234567890abcdefabcdefabcdefabcdef0123");
  m.set_mime_type("application/pdf");
  m.set_created_at("2026-12-14T10:00:00.123456Z");
  m.set_modified_at("2026-12-14T10:05:00.654321Z");
  m.set_version(42);
  m.set_zone_id("eng-zone");
  m.set_owner_id("user:alice");
  m.set_entry_type(0);
  m.set_ttl_seconds(3600.5);
  m.set_last_writer_address("https://10.0.0.7:2126");
  m.set_gen(9);
  std::string pad(300 - m.ByteSizeLong() - 2, 'x');  // key and a one-byte length
  m.set_target_zone_id(pad);
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  namespace raft = torvi::raft;
  const raft::FileMetadata row = row_of_300_bytes();
  const std::string row_bytes = raft::proto::encode_file_metadata(row);
  std::printf("FileMetadata: %zu bytes\n", row_bytes.size());
  std::printf("%-44s %13s %13s\n", "", "subject", "anchor");

  const raft::Command cmd = raft::Command::SetMetadata{row.path(), raft::ByteString(row_bytes.begin(), row_bytes.end())};
  auto codec = compare(
      rounds, 200'000,
      [&](int) {
        auto bytes = raft::encode_command(cmd);
        auto back = raft::decode_command(bytes);
        g_sink = back->tag() + bytes.size();
      },
      [&](int) {
        std::string bytes = row.SerializeAsString();
        raft::FileMetadata back;
        back.ParseFromString(bytes);
        g_sink = back.size() + bytes.size();
      });
  print("Command encode+decode / protobuf ser+parse", codec, 1.0);

  auto decode = compare(
      rounds, 200'000,
      [&](int) {
        raft::FileMetadata m;
        g_sink = torvi::wire::decode(row_bytes, m).has_value() + m.size();
      },
      [&](int) {
        raft::FileMetadata m;
        g_sink = m.ParseFromString(row_bytes) + m.size();
      });
  print("wire::decode / ParseFromString", decode, 2.0);

  torvi::kernel::FileMetadata file;
  file.size = 4096;
  file.version = 1;
  file.content_id = "fk:3f2a9c0d1e4b5a6978812345678901234567890abcdefabcdefabcdef0123";
  file.created_at_ms = 1'781'000'000'123;
  file.modified_at_ms = 1'781'000'000'123;
  file.zone_id = "shared";
  file.owner_id = "user:alice";
  file.last_writer_address = "127.0.0.1:41234";
  file.gen = 1;
  const std::string file_bytes = raft::encode_zone_row(file, "/bench/c7/f-000123");
  const std::span<const std::uint8_t> file_span(
      reinterpret_cast<const std::uint8_t*>(file_bytes.data()), file_bytes.size());
  auto row_decode = compare(
      rounds, 200'000,
      [&](int) {
        auto back = raft::decode_zone_row(file_span);
        g_sink = back->size + back->path.size();
      },
      [&](int) {
        raft::FileMetadata m;
        g_sink = m.ParseFromString(file_bytes) + m.size();
      });
  print("decode_zone_row / ParseFromString", row_decode, 1.0);

  const auto dir = std::filesystem::temp_directory_path() / ("torvi-zone-codec-bench-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  {
    auto store = raft::VeskStore::open(dir / "tree.vesk");
    auto tree = store->tree("sm_metadata");
    auto bare_db = torvi::vesk::Database::open(dir / "bare.vesk");
    if (!store || !tree || !bare_db) {
      std::fprintf(stderr, "could not open the bench databases\n");
      return 1;
    }
    const auto def = torvi::vesk::TableDefinition::bytes("sm_metadata");
    const std::span<const std::uint8_t> value(reinterpret_cast<const std::uint8_t*>(row_bytes.data()), row_bytes.size());
    auto key = [](int i) { return "/projects/alpha/file-" + std::to_string(i % 512); };
    auto set = compare(
        rounds, 50,
        [&](int i) {
          const std::string k = key(i);
          g_sink = tree->set(raft::key_bytes(k), value).has_value();
        },
        [&](int i) {
          const std::string k = key(i);
          auto tx = (*bare_db)->begin_write();
          {
            auto t = (*tx)->open_table(def);
            g_sink = t->insert(raft::key_bytes(k), value).has_value();
          }
          g_sink = (*tx)->commit().has_value();
        });
    print("VeskTree::set / bare write transaction", set, 1.1);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
