// The VFS service over loopback: Ping round trips, Write and Read of 4 KiB and of about 64 MiB,
// beside a bare gRPC echo of the same sizes on the same machine. The difference is what the
// service adds to the transport: decoding, the request frame, the blocking-pool hop and the
// kernel.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <future>
#include <map>
#include <mutex>

#include "contracts/operation_context.h"
#include "kernel/abc/object_store.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "proto/vfs.pb.h"
#include "transport/auth.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"

namespace {

namespace vfs = ::torvi::grpc::vfs;
using namespace torvi;

// Runs one VFS server and one echo server inside the benchmark process and times blocking unary
// calls to each over its own loopback channel. Servers is built once, on first use, and shared by
// the benchmarks, while unary() makes each call and throws if it fails. VFS calls pass through the
// routes and the kernel to this mutex-guarded map, so no disk time enters the figures; echo calls
// stop at a reactor that sends the received buffer back.
class MemoryStore : public kernel::ObjectStore {
 public:
  std::string_view name() const override { return "memory"; }
  kernel::ObjectResult<kernel::WriteResult> write_content(std::string_view content,
                                                          std::string_view key,
                                                          const contracts::OperationContext&,
                                                          std::uint64_t) override {
    // Each write replaces the whole object under its key, so repeated benchmark writes to one path
    // do not make the map grow.
    std::lock_guard lock(mu_);
    objects_[std::string(key)] = std::string(content);
    return kernel::WriteResult{std::string(key), "", content.size()};
  }
  kernel::ObjectResult<std::string> read_content(std::string_view key,
                                                 const contracts::OperationContext&) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::string(key));
    if (it == objects_.end()) {
      return std::unexpected(kernel::ObjectStoreError::not_found(std::string(key)));
    }
    // The copy into the result is made before the lock is released, so a concurrent write cannot
    // change the bytes being returned.
    return it->second;
  }
  kernel::ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  kernel::ObjectResult<void> delete_file(std::string_view) override { return {}; }
  kernel::ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view path) override {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::string(path));
    // An absent key is not an error here, unlike in read_content: it yields size 0 with the flag
    // true, while a stored object, even an empty one, yields false.
    if (it == objects_.end()) return kernel::ObjectStat{0, true};
    return kernel::ObjectStat{it->second.size(), false};
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> objects_;
};

// Answers every call with the bytes it received.
class Echo final : public ::grpc::CallbackGenericService {
  // One reactor serves one call and owns the buffer for both directions, so the message is echoed
  // without being parsed or copied into a string.
  class Reactor final : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor() { StartRead(&buffer_); }
    void OnReadDone(bool ok) override {
      if (ok) {
        StartWriteAndFinish(&buffer_, ::grpc::WriteOptions(), ::grpc::Status::OK);
      } else {
        Finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no message"));
      }
    }
    // OnDone is the last callback gRPC makes on a reactor, so the object created in CreateReactor
    // can free itself here and nowhere earlier.
    void OnDone() override { delete this; }

   private:
    ::grpc::ByteBuffer buffer_;
  };
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new Reactor();
  }
};

// Members are destroyed in reverse order: channels first, then the servers, then the echo service,
// routes, kernel and runtime they were built on. Keep the servers declared after what they use.
struct Servers {
  Servers() {
    runtime = std::move(*rt::Runtime::create({.name = "vfs-bench"}));
    kernel::KernelOptions kopts;
    // The path is ignored and each call gets a fresh in-memory metastore, so nothing persists
    // between runs.
    kopts.open_metastore = [](const std::filesystem::path&)
        -> std::expected<std::shared_ptr<kernel::MetaStore>, std::string> {
      return std::make_shared<kernel::MemoryMetaStore>();
    };
    kern = kernel::Kernel::create(kopts);
    kernel::MountEntry root;
    root.backend = std::make_shared<MemoryStore>();
    kern->router()->add("/", "root", root);
    auto gate = transport::DataPlaneReady::pending();
    // Marked ready before the server starts, so no benchmark call can arrive while the gate is
    // still pending.
    gate->mark_ready();
    transport::build_vfs_routes(routes, kern, std::make_shared<transport::NoAuth>(),
                                std::make_shared<transport::VerifierSlot>(), gate, "bench",
                                runtime->handle());
    {
      ::grpc::ServerBuilder builder;
      transport::configure_vfs_server(builder);
      // Port 0 lets the system pick a free port, which is stored in vfs_port when the server
      // starts. The channel addresses below must therefore be built after both servers are up.
      builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &vfs_port);
      vfs_server = routes.build_and_start(builder);
    }
    echo_server = start(&echo, echo_port);
    ::grpc::ChannelArguments args;
    args.SetInt("grpc.enable_http_proxy", 0);
    // The limit of -1 means unlimited. gRPC clients otherwise refuse responses above 4 MiB, which
    // would fail the large Read and Echo cases.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    vfs_channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(vfs_port),
                                              ::grpc::InsecureChannelCredentials(), args);
    echo_channel = ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(echo_port),
                                               ::grpc::InsecureChannelCredentials(), args);
  }
  static std::unique_ptr<::grpc::Server> start(::grpc::CallbackGenericService* service, int& port) {
    ::grpc::ServerBuilder builder;
    // The echo server gets the same builder settings as the VFS server, so differing server
    // options do not skew the comparison.
    transport::configure_vfs_server(builder);
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    builder.RegisterCallbackGenericService(service);
    return builder.BuildAndStart();
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<kernel::Kernel> kern;
  transport::RouteTable routes;
  Echo echo;
  int vfs_port = 0, echo_port = 0;
  transport::RoutedServer vfs_server;
  std::unique_ptr<::grpc::Server> echo_server;
  std::shared_ptr<::grpc::Channel> vfs_channel, echo_channel;
};

Servers& servers() {
  static Servers s;
  return s;
}

std::string unary(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                  const std::string& request) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ::grpc::Slice slice(request);
  ::grpc::ByteBuffer req(&slice, 1), resp;
  // The callback runs on a gRPC thread and refers to locals of this function; waiting on the
  // future keeps them alive until the call has finished.
  std::promise<::grpc::Status> done;
  stub.UnaryCall(&ctx, method, ::grpc::StubOptions(), &req, &resp,
                 [&done](::grpc::Status s) { done.set_value(std::move(s)); });
  auto status = done.get_future().get();
  if (!status.ok()) throw std::runtime_error(status.error_message());
  std::vector<::grpc::Slice> slices;
  (void)resp.Dump(&slices);
  std::string out;
  // The response may arrive in several slices. Joining them costs a copy, which VFS and echo calls
  // both pay.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

const std::string kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

// Any argument but 4096 selects the large size: 64 << 20 is 67,108,864, but the content is
// 67,108,800 bytes.
std::size_t content_size(std::int64_t arg) {
  // The larger size is a whole message of just under 64 MiB, leaving room for the path.
  return arg == 4096 ? 4096 : 64u * 1024 * 1024 - 64;
}

void BM_Ping(benchmark::State& state) {
  auto& s = servers();
  const std::string req = vfs::PingRequest().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(unary(s.vfs_channel, kPrefix + "Ping", req));
}
// Wall time is used because the calling thread mostly sleeps in unary() while other threads do the
// work, so its CPU time would understate the cost.
BENCHMARK(BM_Ping)->UseRealTime();

void BM_EchoEmpty(benchmark::State& state) {
  auto& s = servers();
  for (auto _ : state) benchmark::DoNotOptimize(unary(s.echo_channel, "/echo/Echo", ""));
}
BENCHMARK(BM_EchoEmpty)->UseRealTime();

void BM_Write(benchmark::State& state) {
  auto& s = servers();
  vfs::WriteRequest w;
  w.set_path("/bench-" + std::to_string(state.range(0)));
  w.set_content(std::string(content_size(state.range(0)), 'w'));
  const std::string req = w.SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(unary(s.vfs_channel, kPrefix + "Write", req));
  // Counts the serialized request, so the path and protobuf framing are included but the response
  // is not.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * req.size()));
}
BENCHMARK(BM_Write)->Arg(4096)->Arg(64 << 20)->UseRealTime();

void BM_Read(benchmark::State& state) {
  auto& s = servers();
  vfs::WriteRequest w;
  w.set_path("/read-" + std::to_string(state.range(0)));
  w.set_content(std::string(content_size(state.range(0)), 'r'));
  // Stores the object before the timed loop, so the reads find it and the setup write is not
  // measured.
  unary(s.vfs_channel, kPrefix + "Write", w.SerializeAsString());
  vfs::ReadRequest r;
  r.set_path(w.path());
  const std::string req = r.SerializeAsString();
  std::size_t got = 0;
  for (auto _ : state) got += unary(s.vfs_channel, kPrefix + "Read", req).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(got));
}
BENCHMARK(BM_Read)->Arg(4096)->Arg(64 << 20)->UseRealTime();

void BM_Echo(benchmark::State& state) {
  auto& s = servers();
  const std::string req(content_size(state.range(0)) + 16, 'e');
  for (auto _ : state) benchmark::DoNotOptimize(unary(s.echo_channel, "/echo/Echo", req));
  // Counts both directions: the small case sends 4,112 bytes and reports 8,224 per iteration.
  // Write and Read count one direction, so halve this rate before comparing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * req.size() * 2));
}
BENCHMARK(BM_Echo)->Arg(4096)->Arg(64 << 20)->UseRealTime();

}  // namespace

// The generated main runs the benchmarks registered above; the servers start only when the first
// selected one calls servers().
BENCHMARK_MAIN();
