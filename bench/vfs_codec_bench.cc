// Encoding and decoding costs of the VFS message set at its extremes: a 64 MiB WriteRequest
// (where the cost should be one copy of the content each way) and a 10,000-item
// BatchStatResponse (where per-field work dominates). Each is set against what a user would
// otherwise pick: a bare memcpy of the payload, and protobuf's own parser without our validator.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "lib/wire/codec.h"
#include "proto/vfs.pb.h"

namespace {

namespace vfs = torvi::grpc::vfs;
constexpr size_t kBig = 64u * 1024 * 1024 - 64;  // leaves room for path, token and keys

std::string big_write_request() {
  vfs::WriteRequest req;
  req.set_path("/data/big.bin");
  req.set_auth_token("tok");
  req.set_content(std::string(kBig, '\x5a'));
  return torvi::wire::encode(req);
}

vfs::BatchStatResponse batch_stat(int items) {
  vfs::BatchStatResponse resp;
  for (int i = 0; i < items; ++i) {
    auto* it = resp.add_items();
    it->set_found(true);
    it->set_path("/zone/dir/file-" + std::to_string(i));
    it->set_size(4096 + static_cast<uint64_t>(i));
    it->set_content_id("b3f1c2d4e5a6978812345678901234567890abcdefabcdefabcdefabcdef0123");
    it->set_mime_type("application/octet-stream");
    it->set_entry_type(0);
    it->set_mode(420);
    it->set_version(3);
    it->set_gen(9);
    it->set_zone_id("root");
    it->set_created_at_ms(1700000000000);
    it->set_modified_at_ms(1700000001000);
    it->set_last_writer_address("10.0.0.7:2126");
    it->set_owner_id("u1");
  }
  return resp;
}

// Baseline: one copy of the payload.
void BM_Memcpy64MiB(benchmark::State& state) {
  std::string src(kBig, '\x5a'), dst(kBig, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBig);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
// The first pass over a fresh 64 MiB buffer is dominated by page faults; a minimum run time
// makes the steady state show.
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The content is moved into the message, so encoding copies it once, into the output.
void BM_EncodeWriteRequest64MiB(benchmark::State& state) {
  vfs::WriteRequest req;
  req.set_path("/data/big.bin");
  req.set_auth_token("tok");
  req.set_content(std::string(kBig, '\x5a'));
  std::string out;
  out.reserve(kBig + 64);
  for (auto _ : state) {
    out.clear();
    torvi::wire::encode_append(req, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  state.counters["payload_copies"] = 1;
}
BENCHMARK(BM_EncodeWriteRequest64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Validation walks keys and lengths only (bytes are not scanned); parsing copies the content
// once into the message.
void BM_DecodeWriteRequest64MiB(benchmark::State& state) {
  std::string bytes = big_write_request();
  vfs::WriteRequest req;
  for (auto _ : state) {
    auto r = torvi::wire::decode(bytes, req);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  state.counters["payload_copies"] = 1;
}
BENCHMARK(BM_DecodeWriteRequest64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ProtobufParseWriteRequest64MiB(benchmark::State& state) {
  std::string bytes = big_write_request();
  vfs::WriteRequest req;
  for (auto _ : state) {
    bool ok = req.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_ProtobufParseWriteRequest64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_EncodeBatchStat10k(benchmark::State& state) {
  auto resp = batch_stat(10'000);
  std::string out;
  for (auto _ : state) {
    out.clear();
    torvi::wire::encode_append(resp, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodeBatchStat10k)->Unit(benchmark::kMicrosecond);

void BM_DecodeBatchStat10k(benchmark::State& state) {
  std::string bytes = torvi::wire::encode(batch_stat(10'000));
  vfs::BatchStatResponse resp;
  for (auto _ : state) {
    auto r = torvi::wire::decode(bytes, resp);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeBatchStat10k)->Unit(benchmark::kMicrosecond);

void BM_ValidateOnlyBatchStat10k(benchmark::State& state) {
  std::string bytes = torvi::wire::encode(batch_stat(10'000));
  for (auto _ : state) {
    auto r = torvi::wire::validate(*vfs::BatchStatResponse::descriptor(), bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ValidateOnlyBatchStat10k)->Unit(benchmark::kMicrosecond);

void BM_ProtobufParseBatchStat10k(benchmark::State& state) {
  std::string bytes = torvi::wire::encode(batch_stat(10'000));
  vfs::BatchStatResponse resp;
  for (auto _ : state) {
    bool ok = resp.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ProtobufParseBatchStat10k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
