// Cost of reaching a service plugin: a native call through the kernel's dispatch, the service
// object alone, and a unary gRPC call through the plugin proxy on 127.0.0.1. The test plugin is
// taken from the build tree and signed with a key made at start.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "contracts/native_service.h"
#include "contracts/operation_context.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugin_keys.h"
#include "kernel/kernel/plugins/native_service.h"
#include "lib/crypto/base64.h"
#include "lib/rt/runtime.h"
#include "transport/auth.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"
#include "transport/grpc_plugin_proxy.h"

namespace {

namespace fs = std::filesystem;
using namespace torvi;

// Copies the whole stream buffer in one go, in binary so no byte changes. A file that cannot be
// opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The echo test plugin, copied beside a fresh trust root and signed with it.
std::string signed_test_plugin() {
  // The static initializer runs once per process. The library calls a benchmark function several
  // times while it settles on an iteration count, and each call makes a new kernel; all of them
  // share this one key, plugin copy and environment setting.
  static const std::string path = [] {
    fs::path exe = fs::read_symlink("/proc/self/exe");
    // The binary has to sit one directory below the build root: from <build>/bench/plugin_bench,
    // two parent steps give <build>, then tests/plugins/lib/tp_svc.so.
    fs::path lib = exe.parent_path().parent_path() / "tests" / "plugins" / "lib" / "tp_svc.so";
    char tmpl[] = "/tmp/torvi-plugin-bench-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    std::uint8_t raw[32];
    std::size_t raw_len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_len);
    fs::create_directories(dir / "keys");
    // The public key is stored as base64 text, while the signature further down is stored as raw
    // bytes.
    write_all(dir / "keys" / "bench.pub", crypto::base64_encode(std::span(raw, raw_len)));
    ::setenv(std::string(kernel::kLocalTrustedKeysEnv).c_str(), (dir / "keys").c_str(), 1);
    auto bytes = read_all(lib);
    std::string out = (dir / "svc.so").string();
    write_all(out, bytes);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument is null and the message is signed
    // in a single EVP_DigestSign call, without updates. The signature covers the same buffer that
    // was written to svc.so.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    write_all(out + ".sig", sig);
    return out;
  }();
  return path;
}

// Each caller gets its own kernel over an in-memory metadata store; the path handed to the opener
// is ignored. A plugin that does not load aborts the run, so no benchmark goes on to time a failed
// setup.
std::shared_ptr<kernel::Kernel> kernel_with_plugin() {
  kernel::KernelOptions kopts;
  kopts.open_metastore = [](const fs::path&)
      -> std::expected<std::shared_ptr<kernel::MetaStore>, std::string> {
    return std::make_shared<kernel::MemoryMetaStore>();
  };
  auto k = kernel::Kernel::create(kopts);
  if (auto loaded = k->load_plugin(signed_test_plugin()); !loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    std::abort();
  }
  return k;
}

void BM_NativeCallDispatch(benchmark::State& state) {
  auto k = kernel_with_plugin();
  std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  auto caller = contracts::OperationContext::make("", "root", true, std::nullopt, false);
  for (auto _ : state) {
    auto r = k->dispatch_native_call("echo_svc", "echo", payload, caller);
    benchmark::DoNotOptimize(r);
  }
  // Counts the payload in one direction only, though the call also returns a result.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The two sizes help tell the fixed cost of a call from the cost that grows with the payload.
BENCHMARK(BM_NativeCallDispatch)->Arg(16)->Arg(4096);

void BM_ServiceObjectDispatch(benchmark::State& state) {
  auto k = kernel_with_plugin();
  auto endpoints = k->plugin_grpc_endpoints();
  auto service = endpoints.at(0).native_service;
  // The same 16 bytes as the smaller case of BM_NativeCallDispatch, so the gap between the two
  // shows what the kernel's dispatch adds.
  std::string payload(16, 'p');
  for (auto _ : state) {
    auto r = service->dispatch("echo", payload);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ServiceObjectDispatch);

void BM_ProxiedGrpcCall(benchmark::State& state) {
  auto runtime = rt::Runtime::create({.name = "plugin-bench", .worker_threads = 2});
  if (!runtime) std::abort();
  auto k = kernel_with_plugin();
  auto gate = transport::DataPlaneReady::pending();
  // Opened before the server starts, so no timed call can meet a pending gate.
  gate->mark_ready();
  transport::RouteTable routes;
  auto frame = transport::build_vfs_routes(routes, k, std::make_shared<transport::NoAuth>(),
                                           std::make_shared<transport::VerifierSlot>(), gate,
                                           "bench", (*runtime)->handle());
  // Needs the frame that build_vfs_routes returned, and has to add its routes before
  // build_and_start below.
  transport::grpc_plugin_proxy::extend_routes_with_plugin_endpoints(
      routes, k->plugin_grpc_endpoints(), frame);
  ::grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. gRPC fills in the variable when the server starts,
  // so it may be read only after build_and_start.
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  auto server = routes.build_and_start(builder);
  auto channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       ::grpc::InsecureChannelCredentials());
  ::grpc::GenericStub stub(channel);
  ::grpc::Slice slice(std::string(16, 'p'));
  ::grpc::ByteBuffer request(&slice, 1);
  std::int64_t failures = 0;
  for (auto _ : state) {
    ::grpc::ClientContext ctx;
    ::grpc::ByteBuffer response;
    std::promise<::grpc::Status> done;
    // The callback fulfils the promise from a gRPC thread. Waiting on the future keeps one call in
    // flight and keeps ctx, response and done alive until the call has ended.
    stub.UnaryCall(&ctx, "/pkg.Echo/Say", ::grpc::StubOptions(), &request, &response,
                   [&done](::grpc::Status s) { done.set_value(std::move(s)); });
    if (!done.get_future().get().ok()) ++failures;
  }
  state.counters["calls_per_sec"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failures"] = static_cast<double>(failures);
  server->Shutdown();
}
// The benchmark thread sleeps while it waits for the reply, so its CPU time would understate a
// call; wall time sets both the iteration count and the rate.
BENCHMARK(BM_ProxiedGrpcCall)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
