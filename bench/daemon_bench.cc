// The daemon as a user's program meets it: a real `serve-local` process on a loopback port, driven
// by C++ gRPC clients (one channel each), each figure beside an anchor measured in the same run.
//
//   small files   N clients each Write a new 4 KiB file and Read it back, beside N threads that
//                 write the same files into a plain directory (open, write, fsync, close) and read
//                 them back. Both sides take 4 turns each, alternating and swapping which goes
//                 first, so machine and disk load hit them alike; each client count writes into a
//                 fresh directory on each side (made before the turns), so both sides add entries
//                 to directories of the same size.
//                 What each side syncs per file (one device flush each): the plain side one fsync
//                 of the new file (its data and inode; ext4 without a journal also writes the new
//                 entry's directory in that fsync); the daemon its metadata row (a metastore
//                 commit, shared by concurrent commits). The daemon's host directory at "/" is a
//                 backend without fsync: the file's bytes and name go to the page cache only.
//                 On ext4 without a journal, creating files within ~5-35 s of deleting many makes
//                 every create scan the freed inodes (`recently_deleted`): in a series of runs use
//                 --keep and delete the kept directories at the end.
//                 Beside them, the transport alone: the same Write and Read calls from the same
//                 number of clients to a server with the same service that keeps
//                 nothing and answers the read from memory, run by this program in a process of its
//                 own (inside the bench it would share the CPU with the clients). No daemon can
//                 pass that rate on this machine; it shows how much of the plain side's rate the
//                 transport leaves. Its CPU per pair is printed beside the daemon's.
//                 And the required steps alone: the same Write and Read calls to a server of this
//                 program (a process of its own, like the transport alone) that does for each new
//                 file only what the daemon must to keep it: one durable metadata commit in a
//                 database of the same engine, opened and shared by concurrent writers as the
//                 daemon's metastore is, and the content in a plain file under a host directory,
//                 synced as the daemon's own host directory is (not at all, unless
//                 --content-fsync); a Read looks the row up and reads that file. What the daemon
//                 spends above it is the daemon's own. The same floor runs a second time with
//                 an empty async generic service beside its methods, its queue drained by a
//                 thread of the server, as the daemon serves its calls that wait; and a third time
//                 with an empty callback service instead, as the daemon served them before
//                 (gRPC's threads behind it poll the network too and hand what they read over to
//                 the request threads).
//                 And a floor of every step: the same server with the async generic service (its
//                 queue set up as the daemon's is beside request threads), its Write and Read
//                 served as raw bodies read to their end and decoded and encoded by the wire
//                 rules, each call's caller resolved as the daemon resolves it, and every step the
//                 kernel must take for a new small file (path check, path trie, permission, hooks,
//                 route, current row, path lock, directory made where missing, content hashed,
//                 written file kept open as the path's handle, previous row read again, row
//                 committed, event handed to observers when one wants it; a Read through that
//                 open handle), each through the daemon's own code for it, and no step that they
//                 do not take. The daemon's CPU per pair over it is what its own way of doing that
//                 work costs.
//                 And a single etcd member (when `etcd` is on PATH; started by this program on
//                 free loopback ports with its default durability, a sync per commit, stopped by
//                 pid), the same clients putting a new 4 KiB value and reading it back with a
//                 serializable range: what a user would otherwise run to keep small values.
//                 The servers beside the daemon keep idle request threads as the daemon does. All
//                 sides take a turn in each of the 4 rounds (order reversed every other round),
//                 after one round whose figures are dropped, the servers on channels used once
//                 before. Printed per side: pairs/s, CPU per pair (the servers' processes; the
//                 plain side's worker threads) and the servers' context switches per pair
//                 (voluntary and forced, over all their threads: every wake-up of a sleeping
//                 thread is one); then each ratio as min and median over the rounds, and the
//                 machine's load.
//   large         one 64 MiB Write and one 64 MiB Read (4 KiB less, so that the request fits the
//                 daemon's 64 MiB message limit), beside a one-way gRPC transfer of the same
//                 bytes (an in-process server with the same service and messages that drops what it
//                 receives / answers from memory).
//   memory        the daemon's resident memory after writing --files small files, its peak
//                 while 8 clients each Write --body-mib at once, what it holds right after and what
//                 it still holds after --settle seconds without calls (the daemon gives freed
//                 memory back once no large body has been held for a while).
//
// Options: --clients=N[,N...] (default 1,8,32), --seconds=S per measured turn (default 1),
// --files=N (default 20000; the full memory check wants 1000000), --reps=N large-transfer
// repetitions (default 5), --dir=PATH (where the temporary directory goes; default /var/tmp),
// --settle=S (default 12; 0 skips that wait), --body-mib=N (the memory phase's Writes; default 64,
// 4 KiB less; a body below the daemon's 32 MiB mapping threshold comes from its heap),
// --phases=small,large,memory (which parts run, in that order; default all), --daemon=PATH (the
// daemon binary, for A/B runs of two builds; default the one built beside this bench),
// --baseline=PATH (a second daemon of another build in the small-file turns, its turn next to the
// daemon's in every round: CPU per pair and rate of the two builds as ratios per round), --keep
// (leave the data directory in place: on a file system without a journal, ext4 skips inodes freed
// in the last minutes when it allocates, so a run right after a large delete pays for it in every
// create; delete kept directories after the last run of a series), --with-callback-service (the
// servers beside the daemon register an empty callback service too: what that costs the request
// threads shows in their CPU and switches per pair), --content-fsync (the required-steps server
// also syncs each file's content before its row is committed: the floor of a daemon whose answered
// Write keeps its bytes through a power loss), --per-turn (each small-file row also lists the CPU
// per pair of every turn: a first turn that costs more than the rest shows), --no-warm-round (no
// unmeasured round before the measured ones; see below: the first side then pays for the run's
// start). Other arguments are
// ignored. Ratios are daemon over anchor (rates) or daemon over anchor (times).
#include "lib/transport_primitives/loopback_testutil.h"
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/method_handler.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contracts/operation_context.h"
#include "kernel/abc/object_store.h"
#include "kernel/core/dispatch.h"
#include "kernel/core/file_watch.h"
#include "kernel/core/local_meta_store.h"
#include "kernel/core/lock.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/hash/content_hash.h"
#include "lib/platform/platform.h"
#include "lib/wire/codec.h"
#include "lib/wire/vfs_codec.h"
#include "proto/vfs.grpc.pb.h"
#include "transport/auth.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/error_payload.h"
#include "transport/grpc/large_field.h"
#include "transport/grpc/lock_checks.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"
#include "transport/peer_identity.h"

#include "bench/etcd_peer.h"

namespace {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSmall = 4096;
// 64 MiB less room for the rest of the message: the daemon's request limit is 64 MiB per message.
constexpr std::size_t kLarge = (64ull << 20) - 4096;
constexpr int kMaxMessage = 256 << 20;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using torvi::testutil::free_port;

std::shared_ptr<::grpc::Channel> channel(int port) {
  ::grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessage);
  args.SetMaxSendMessageSize(kMaxMessage);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection per client, as separate programs
  args.SetInt("grpc.enable_http_proxy", 0);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), ::grpc::InsecureChannelCredentials(), args);
}

// A client's stub on a channel of its own, connected before its first call (bounded): no measured
// call pays the connection's setup, and a connection attempt that fails at once (it has been seen
// to, with the server up) is made again by the channel instead of failing the client's first call.
// Should it never connect, that first call reports why.
std::unique_ptr<vfs::TorviVFSService::Stub> connected_stub(int port) {
  auto ch = channel(port);
  (void)ch->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
  return vfs::TorviVFSService::NewStub(ch);
}

// CPU time (user + system) and context switches (voluntary + forced, summed over its threads)
// so far of the process `pid`: what a turn cost a server, beside what it did.
struct Usage {
  double cpu_seconds = 0;
  std::uint64_t switches = 0;
};
Usage usage_of(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  u.cpu_seconds = torvi::bench::process_cpu_seconds(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        u.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return u;
}

// The daemon process; stopped with SIGTERM, then SIGKILL after 10 s, and killed with the bench.
class Daemon {
 public:
  // Its identity file goes in `cwd` too: another daemon on this host (another bench) keeps its own.
  Daemon(const fs::path& cwd, int port, const std::string& bin)
      : Daemon(cwd, {bin, "serve-local", "--port", std::to_string(port), "--identity-dir", (cwd / "identity").string()},
               "daemon.log") {}
  // Any program, `argv[0]` its path, its output in `log` under `cwd`.
  Daemon(const fs::path& cwd, std::vector<std::string> argv, const std::string& log)
      : pid_(torvi::bench::spawn_bound(
            argv, cwd, cwd / log, false,
            torvi::bench::environment_with({{"NO_COLOR", "1"}, {"TORVI_LOG", "warn"}}))) {}
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto start = Clock::now();
    while (since(start) < 10) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  Usage usage() const { return usage_of(pid_); }
  // VmRSS / VmHWM in bytes.
  std::uint64_t status_bytes(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.starts_with(field)) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) * 1024;
    return 0;
  }

 private:
  pid_t pid_ = -1;
};

bool wait_ready(int port, double limit) {
  const auto start = Clock::now();
  while (since(start) < limit) {
    auto stub = vfs::TorviVFSService::NewStub(channel(port));
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
    vfs::PingRequest req;
    vfs::PingResponse resp;
    if (stub->Ping(&ctx, req, &resp).ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The anchor of the large transfers: the same service and messages, nothing behind them.
class TransferOnly final : public vfs::TorviVFSService::Service {
 public:
  explicit TransferOnly(std::size_t read_size = kLarge) { read_.set_content(std::string(read_size, 'r')); }
  ::grpc::Status Write(::grpc::ServerContext*, const vfs::WriteRequest* req, vfs::WriteResponse* resp) override {
    resp->set_size(req->content().size());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Read(::grpc::ServerContext*, const vfs::ReadRequest*, vfs::ReadResponse* resp) override {
    *resp = read_;
    return ::grpc::Status::OK;
  }
  ::grpc::Status Ping(::grpc::ServerContext*, const vfs::PingRequest*, vfs::PingResponse*) override {
    return ::grpc::Status::OK;
  }

 private:
  vfs::ReadResponse read_;
};

// The servers beside the daemon in the small-file rows, each run by this program in a process of
// its own (inside the bench they would share the CPU with the clients). They keep request threads
// as the daemon does: without, nearly every call of 8 or more clients starts a thread.
// With `Generic::Callback`, an empty callback service is registered beside it, as the daemon has
// one for its other methods: gRPC then polls with threads of its own for the callbacks too, and
// what those threads pick up from the network they hand over to the request threads. With
// `Generic::Async`, an empty generic service on a completion queue that one thread of this
// program drains instead: what a server pays for calls that wait when it drives them itself.
enum class Generic { None, Callback, Async };

class NoCallbacks final : public ::grpc::CallbackGenericService {
  class Unimplemented final : public ::grpc::ServerGenericBidiReactor {
   public:
    Unimplemented() { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
    void OnDone() override { delete this; }
  };
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext*) override {
    return new Unimplemented();
  }
};

// Answers every call of the async generic service UNIMPLEMENTED, from one thread of its own.
class NoAsyncCalls {
 public:
  NoAsyncCalls(::grpc::AsyncGenericService& service, std::unique_ptr<::grpc::ServerCompletionQueue> cq)
      : service_(service), cq_(std::move(cq)) {}
  ~NoAsyncCalls() {
    cq_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  // After the server has started.
  void start() {
    request();
    thread_ = std::thread([this] {
      void* tag = nullptr;
      bool ok = false;
      while (cq_->Next(&tag, &ok)) {
        std::unique_ptr<Call> call(static_cast<Call*>(tag));
        if (call->answered || !ok) continue;
        request();
        call->answered = true;
        call->stream.Finish({::grpc::StatusCode::UNIMPLEMENTED, ""}, call.get());
        (void)call.release();
      }
    });
  }

 private:
  struct Call {
    ::grpc::GenericServerContext ctx;
    ::grpc::GenericServerAsyncReaderWriter stream{&ctx};
    bool answered = false;
  };
  void request() {
    auto* call = new Call;
    service_.RequestCall(&call->ctx, &call->stream, cq_.get(), cq_.get(), call);
  }
  ::grpc::AsyncGenericService& service_;
  std::unique_ptr<::grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
};

// `calls`: methods served on the request threads as the daemon serves its file calls, beside
// `service`; with them, the async generic service's queue is set up as the daemon's route table
// sets up its own.
int serve_alone(int port, ::grpc::Service& service, Generic generic,
                ::grpc::Service* calls = nullptr) {
  ::grpc::ServerBuilder builder;
  NoCallbacks callbacks;
  ::grpc::AsyncGenericService async_generic;
  std::optional<NoAsyncCalls> async_calls;
  if (generic == Generic::Callback) builder.RegisterCallbackGenericService(&callbacks);
  if (generic == Generic::Async) {
    builder.RegisterAsyncGenericService(&async_generic);
    async_calls.emplace(async_generic,
                        builder.AddCompletionQueue(/*is_frequently_polled=*/calls == nullptr));
  }
  if (calls) {
    torvi::transport::configure_vfs_server(builder);
    builder.RegisterService(calls);
  }
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), ::grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                              torvi::transport::kIdleRequestThreads);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  if (async_calls) async_calls->start();
  server->Wait();  // until SIGTERM
  return 0;
}

// `--serve-transport-alone=PORT`: keeps nothing, answers the read from memory.
int serve_transport_alone(int port, Generic generic) {
  TransferOnly service(kSmall);
  return serve_alone(port, service, generic);
}

// The floor of the daemon's small files: for each Write of a new file only what the daemon must do
// to keep it, and for each Read only what it must do to find it. The metadata row goes into a
// database of the same engine, opened and committed as the daemon's metastore does (concurrent
// writers share a commit; each call returns once its commit is durable); the content goes into a
// plain file under a host directory, synced as little as the daemon's own host directory syncs
// it. A Read looks the row up and reads the file it names. Paths are the bench's own: one level
// of directories under "/", no "..".
//
// With `every_step`, Write and Read are served by EveryStepCalls below, and each does every step
// that a Write or a Read of a new small file must take in serve-local, in its order, each through
// the daemon's own code for it, and nothing more. A Write: the path checked and made canonical,
// the path-trie check, the write permission check for the caller, the write pre-hooks (none
// installed: the filter test and an empty dispatch), the route through the mount table (one mount
// at "/", as serve-local has), the current row looked up, the path locked exclusively, the file's
// directory made where missing, the file created in place (no temporary file), the content hashed
// for its etag, the written file kept open as the path's handle, the previous row read again under
// the lock, the new row built and committed, the write's event made and handed to the observers
// and watches where one wants it (none here, so it is not made), the post-write hooks (none), the
// lock released. A Read: path check, trie,
// read permission, read pre-hooks, route, the row, then the file read through the path's open
// handle when there is one, else under a shared path lock by its content id.
// Left out: the content goes to a plain file of this program rather than through the daemon's host
// backend, whose write is the same open, write and hash; the route's mount has no backend object
// for that reason; a Read runs on the request thread rather than being handed to a pool (no step
// of a Read or Write needs another thread).
class RequiredStepsOnly final : public vfs::TorviVFSService::Service {
 public:
  using OperationContext = torvi::contracts::OperationContext;

  // `kernel`, for every step: its checks, hooks, mount table and observers serve the calls.
  RequiredStepsOnly(std::shared_ptr<torvi::kernel::LocalMetaStore> store, int root,
                    std::string root_path, bool content_fsync,
                    std::shared_ptr<torvi::kernel::Kernel> kernel)
      : store_(std::move(store)),
        root_(root),
        root_path_(std::move(root_path)),
        content_fsync_(content_fsync),
        kernel_(std::move(kernel)) {
    if (!kernel_) return;
    // Write and Read go to EveryStepCalls instead.
    MarkMethodGeneric(method_index("Write"));
    MarkMethodGeneric(method_index("Read"));
    torvi::kernel::MountEntry mount;
    mount.metastore = store_;
    kernel_->router()->add("/", "root", std::move(mount));
  }

  ::grpc::Status Mkdir(::grpc::ServerContext*, const vfs::MkdirRequest* req, vfs::MkdirResponse*) override {
    auto rel = relative(req->path());
    if (!rel) return bad_path();
    if (::mkdirat(root_, rel->c_str(), 0755) != 0 && errno != EEXIST) return io_failed("mkdir");
    return ::grpc::Status::OK;
  }
  ::grpc::Status Write(::grpc::ServerContext*, const vfs::WriteRequest* req, vfs::WriteResponse* resp) override {
    auto rel = relative(req->path());
    if (!rel) return bad_path();
    const int fd = ::openat(root_, rel->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return io_failed("open");
    const std::string& content = req->content();
    const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         (!content_fsync_ || ::fsync(fd) == 0);
    ::close(fd);
    if (!written) return io_failed("write");
    torvi::kernel::FileMetadata row;
    row.path = req->path();
    row.zone_id = "root";
    row.size = content.size();
    row.content_id = *rel;
    row.version = 1;
    row.gen = 1;
    const auto now = now_ms();
    row.created_at_ms = now;
    row.modified_at_ms = now;
    if (!store_->put(req->path(), std::move(row))) return io_failed("metadata commit");
    resp->set_size(content.size());
    return ::grpc::Status::OK;
  }
  ::grpc::Status Read(::grpc::ServerContext*, const vfs::ReadRequest* req,
                      vfs::ReadResponse* resp) override {
    auto row = store_->get(req->path());
    if (!row || !*row || !(*row)->content_id) return {::grpc::StatusCode::NOT_FOUND, req->path()};
    return read_by_row(**row, *resp);
  }
  ::grpc::Status Ping(::grpc::ServerContext*, const vfs::PingRequest*, vfs::PingResponse*) override {
    return ::grpc::Status::OK;
  }

  // Write of every step, from the caller's context on.
  void write_call(const vfs::WriteRequest& req, const OperationContext& ctx,
                  vfs::WriteResponse& resp) {
    namespace k = torvi::kernel;
    auto canonical = k::canonical_path(req.path());
    if (!canonical) return kernel_error(resp, canonical.error());
    const std::string& path = *canonical;
    if (kernel_->path_trie_hit(path)) return;
    if (auto allowed = kernel_->check_permission(path, k::Access::Write, ctx); !allowed) {
      return kernel_error(resp, allowed.error());
    }
    k::HookContext before;
    before.kind = k::HookKind::WriteBefore;
    before.path = path;
    before.identity = k::HookIdentity::from(ctx);
    if (!req.content().empty() && kernel_->hooks().wants_content(path))
      before.content = req.content();
    auto replacement = kernel_->dispatch_native_pre_with_replacement(before);
    if (!replacement) return kernel_error(resp, replacement.error());
    const std::string& content = *replacement ? **replacement : req.content();
    auto route = kernel_->router()->route(path, ctx.zone_id);
    if (!route || !route->metastore) return;
    (void)route->metastore->get(
        path);  // the entry-type dispatch: the bench writes regular files only
    const std::uint64_t lock = locks_.blocking_acquire(path, true, kLockWaitMs);
    if (lock == 0) return;
    if (auto failed = write_under_lock(path, *route, content, ctx, resp))
      kernel_error(resp, *failed);
    locks_.do_release(lock);
  }

  // Read of every step, from the caller's context on.
  void read_call(const vfs::ReadRequest& req, const OperationContext& ctx,
                 vfs::ReadResponse& resp) {
    namespace k = torvi::kernel;
    auto canonical = k::canonical_path(req.path());
    if (!canonical) return kernel_error(resp, canonical.error());
    const std::string& path = *canonical;
    if (kernel_->path_trie_hit(path)) return kernel_error(resp, k::KernelError::not_found(path));
    if (auto allowed = kernel_->check_permission(path, k::Access::Read, ctx); !allowed) {
      return kernel_error(resp, allowed.error());
    }
    k::HookContext before;
    before.kind = k::HookKind::ReadBefore;
    before.path = path;
    before.identity = k::HookIdentity::from(ctx);
    if (auto allowed = kernel_->dispatch_native_pre(before); !allowed)
      return kernel_error(resp, allowed.error());
    auto route = kernel_->router()->route(path, ctx.zone_id);
    if (!route || !route->metastore) return kernel_error(resp, k::KernelError::not_found(path));
    auto row = route->metastore->get(path);
    if (!row || !*row || !(*row)->content_id)
      return kernel_error(resp, k::KernelError::not_found(path));
    if (!read_through_handle(path, resp)) {
      const std::uint64_t lock = locks_.blocking_acquire(path, false, kLockWaitMs);
      if (lock == 0) return kernel_error(resp, k::KernelError::io("read lock timeout at " + path));
      auto status = read_by_row(**row, resp);
      locks_.do_release(lock);
      if (!status.ok()) return kernel_error(resp, k::KernelError::io(status.error_message()));
    }
    resp.set_content_id(*(*row)->content_id);
    resp.set_size(resp.content().size());
    resp.set_gen((*row)->gen);
    resp.set_entry_type((*row)->entry_type);
  }

 private:
  static constexpr std::uint64_t kLockWaitMs = 5000;

  static int method_index(const char* name) {
    return vfs::WriteRequest::descriptor()
        ->file()
        ->FindServiceByName("TorviVFSService")
        ->FindMethodByName(name)
        ->index();
  }

  template <typename Resp>
  static void kernel_error(Resp& resp, const torvi::kernel::KernelError& error) {
    resp.Clear();
    resp.set_is_error(true);
    resp.set_error_payload(torvi::transport::error_payload_from_kernel_error(error));
  }

  std::optional<torvi::kernel::KernelError> write_under_lock(
      const std::string& path, const torvi::kernel::RouteResult& route, const std::string& content,
      const OperationContext& ctx, vfs::WriteResponse& resp) {
    namespace k = torvi::kernel;
    const std::string& rel = route.path;
    if (auto slash = rel.rfind('/'); slash != std::string::npos &&
                                     ::mkdirat(root_, rel.substr(0, slash).c_str(), 0777) != 0 && errno != EEXIST) {
      return k::KernelError::io(errno_text("mkdir"));
    }
    const int fd = ::openat(root_, rel.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return k::KernelError::io(errno_text("open"));
    k::WrittenFile file(fd, root_path_ + "/" + rel);
    if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        (content_fsync_ && ::fsync(fd) != 0)) {
      return k::KernelError::io(errno_text("write"));
    }
    const std::string etag = torvi::hash::hash_content(content);
    if (etag.size() != torvi::hash::kContentHashLen) return k::KernelError::io("hash");
    if (auto handle = k::FileHandle::adopt(file)) handles_.put(path, std::move(handle));

    auto previous = route.metastore->get(path);
    const std::optional<k::FileMetadata> prev =
        previous && *previous ? std::optional(**previous) : std::nullopt;
    const auto now = now_ms();
    const std::uint32_t version = prev ? prev->version + 1u : 1u;
    const std::uint64_t gen =
        prev ? (prev->gen == std::numeric_limits<std::uint64_t>::max() ? prev->gen : prev->gen + 1)
             : 1;
    auto row = kernel_->new_file_metadata(
        path, route.zone_id, k::DT_REG, content.size(), rel, gen, version, std::nullopt,
        prev && prev->created_at_ms ? prev->created_at_ms : std::optional(now), now);
    if (!route.metastore->put(path, row)) return k::KernelError::io("metadata commit of " + path);

    if (kernel_->event_wanted(k::FileEventKind::FileWrite)) {
      auto event = k::FileEvent::make(k::FileEventKind::FileWrite, path);
      event.stamp_caller(ctx);
      event.size = row.size;
      event.content_id = row.content_id;
      event.version = row.version;
      event.gen = row.gen;
      event.old_content_id = prev ? prev->content_id : std::nullopt;
      event.created = !prev || prev->version == 0;
      kernel_->dispatch_observers(event);
    }

    k::HookContext after;
    after.kind = k::HookKind::WriteAfter;
    after.path = path;
    after.identity = k::HookIdentity::from(ctx);
    after.written_size = row.size;
    after.content_id = row.content_id;
    after.version = row.version;
    kernel_->dispatch_native_post(after);

    resp.set_content_id(rel);
    resp.set_gen(gen);
    resp.set_size(content.size());
    return std::nullopt;
  }

  bool read_through_handle(const std::string& path, vfs::ReadResponse& resp) {
    auto handle = handles_.get(path);
    struct stat st {};
    if (!handle || ::fstat(handle->fd(), &st) != 0) return false;
    std::string* content = resp.mutable_content();
    content->resize(static_cast<std::size_t>(st.st_size));
    const ssize_t n = ::pread(handle->fd(), content->data(), content->size(), 0);
    if (n < 0) return false;
    content->resize(static_cast<std::size_t>(n));
    return true;
  }

  ::grpc::Status read_by_row(const torvi::kernel::FileMetadata& row, vfs::ReadResponse& resp) {
    const int fd = ::openat(root_, row.content_id->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return io_failed("open");
    std::string* content = resp.mutable_content();
    content->resize(row.size);
    const bool read = ::read(fd, content->data(), content->size()) == static_cast<ssize_t>(content->size());
    ::close(fd);
    if (!read) return io_failed("read");
    return ::grpc::Status::OK;
  }

  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  static std::optional<std::string> relative(const std::string& path) {
    if (path.size() < 2 || path[0] != '/' || path.find("..") != std::string::npos ||
        path.find('\0') != std::string::npos)
      return std::nullopt;
    return path.substr(1);
  }
  static ::grpc::Status bad_path() { return {::grpc::StatusCode::INVALID_ARGUMENT, "bad path"}; }
  static std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
  }
  static ::grpc::Status io_failed(const char* what) {
    return {::grpc::StatusCode::INTERNAL, errno_text(what)};
  }

  std::shared_ptr<torvi::kernel::LocalMetaStore> store_;
  int root_;
  std::string root_path_;
  bool content_fsync_;
  std::shared_ptr<torvi::kernel::Kernel> kernel_;
  torvi::kernel::LockManager locks_;
  torvi::kernel::FileHandleCache handles_;
};

// The call adapter of the floor of every step: Write and Read served on gRPC's request threads as
// the daemon serves them (one bidirectional method of raw bodies each), the body read to its end,
// its first message decoded and later ones checked and dropped by the wire rules, the reply encoded
// by them, both within the 64 MiB limits and with their texts; before the file call, the caller's
// context made as every call's is: the readiness flag, the identity of the connection, the
// provider serve-local installs. Not done: the daemon's budget of request bytes (the adapters add
// no limit or queue) and its hand-over of a handler's answer to the thread that sends it.
class EveryStepCalls final : public ::grpc::Service {
 public:
  using Stream = ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

  explicit EveryStepCalls(RequiredStepsOnly& files) : files_(files) {
    gate_->mark_ready();
    add<vfs::WriteRequest, vfs::WriteResponse>("Write", &RequiredStepsOnly::write_call);
    add<vfs::ReadRequest, vfs::ReadResponse>("Read", &RequiredStepsOnly::read_call);
  }

 private:
  static constexpr std::size_t kMaxMessageBytes = 64u << 20;
  template <typename Req, typename Resp>
  using Handler = void (RequiredStepsOnly::*)(const Req&, const torvi::contracts::OperationContext&,
                                              Resp&);

  template <typename Req, typename Resp>
  void add(const char* name, Handler<Req, Resp> handler) {
    const std::string& path =
        paths_.emplace_back(std::string(torvi::wire::kVfsServicePrefix) + name);
    AddMethod(new ::grpc::internal::RpcServiceMethod(
        path.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
        new ::grpc::internal::BidiStreamingHandler<EveryStepCalls, ::grpc::ByteBuffer,
                                                   ::grpc::ByteBuffer>(
            [handler](EveryStepCalls* self, ::grpc::ServerContext* ctx, Stream* stream) {
              return self->serve<Req, Resp>(ctx, stream, handler);
            },
            this)));
  }

  template <typename Req, typename Resp>
  ::grpc::Status serve(::grpc::ServerContext* ctx, Stream* stream, Handler<Req, Resp> handler) {
    Req req;
    bool decoded = false;
    ::grpc::ByteBuffer buffer;
    while (stream->Read(&buffer)) {
      const std::size_t length = buffer.Length();
      if (length > kMaxMessageBytes) {
        return status({torvi::transport::StatusCode::OutOfRange,
                       torvi::transport::decoded_too_large_text(length, kMaxMessageBytes)});
      }
      std::vector<::grpc::Slice> slices;
      std::vector<std::string_view> chunks;
      if (buffer.Dump(&slices).ok()) {
        for (const auto& slice : slices)
          chunks.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      buffer.Clear();
      if (!decoded) {
        if (auto ok = torvi::transport::decode_chunks(chunks, req); !ok) {
          return status({torvi::transport::StatusCode::Internal, ok.error().to_string()});
        }
        decoded = true;
        continue;
      }
      std::string bytes;
      for (auto chunk : chunks) bytes.append(chunk);
      if (auto ok = torvi::wire::validate(*Req::descriptor(), bytes); !ok) {
        return status({torvi::transport::StatusCode::Internal, ok.error().to_string()});
      }
    }
    if (!decoded)
      return status(
          {torvi::transport::StatusCode::Internal, torvi::transport::kMissingRequestMessage});
    Resp resp;
    if (auto frame = frame_of(ctx, req.auth_token())) {
      (files_.*handler)(req, *frame, resp);
    } else {
      resp.set_is_error(true);
      resp.set_error_payload(torvi::transport::error_payload_from_status(frame.error()));
    }
    const std::size_t size = torvi::wire::encoded_size(resp);
    if (size > kMaxMessageBytes) {
      return status({torvi::transport::StatusCode::OutOfRange,
                     torvi::transport::encoded_too_large_text(size, kMaxMessageBytes)});
    }
    auto* bytes = new std::string;
    bytes->reserve(size);
    torvi::wire::encode_append(resp, *bytes);
    ::grpc::Slice slice(
        bytes->data(), bytes->size(), [](void* p) { delete static_cast<std::string*>(p); }, bytes);
    stream->WriteLast(::grpc::ByteBuffer(&slice, 1), ::grpc::WriteOptions());
    return ::grpc::Status::OK;
  }

  std::expected<torvi::contracts::OperationContext, torvi::transport::RpcStatus> frame_of(
      ::grpc::ServerContext* ctx, const std::string& token) const {
    if (!gate_->is_ready()) {
      return std::unexpected(torvi::transport::RpcStatus{torvi::transport::StatusCode::Unavailable,
                                                         torvi::transport::kNotReadyMessage});
    }
    const auto auth = ctx->auth_context();
    const auto identity = torvi::transport::from_extensions(auth.get());
    return auth_.resolve(token, identity ? &*identity : nullptr);
  }

  static ::grpc::Status status(const torvi::transport::RpcStatus& s) {
    return {static_cast<::grpc::StatusCode>(s.code), s.message};
  }

  RequiredStepsOnly& files_;
  std::shared_ptr<torvi::transport::DataPlaneReady> gate_ =
      torvi::transport::DataPlaneReady::pending();
  torvi::transport::NoAuth auth_;
  std::deque<std::string> paths_;  // gRPC keeps the characters of a method's path
};

// `--serve-required-steps=PORT`: the floor above, its files under "required-steps-PORT/" in the
// working directory.
int serve_required_steps(int port, Generic generic, bool content_fsync, bool every_step) {
  const fs::path dir = "required-steps-" + std::to_string(port);
  std::error_code ec;
  fs::create_directories(dir / "fs", ec);
  auto store = torvi::kernel::LocalMetaStore::open(dir / "metastore.vesk");
  const int root = ::open((dir / "fs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ec || !store || root < 0) return 1;
  if (!every_step) {
    RequiredStepsOnly service(std::move(*store), root, fs::absolute(dir / "fs", ec).string(),
                              content_fsync, nullptr);
    return serve_alone(port, service, generic);
  }
  // The kernel's own store beside the floor's files, as the daemon keeps it: no boot directory
  // left behind in the system's temporary directory when the server is stopped.
  auto kernel = torvi::kernel::Kernel::create();
  if (!kernel->set_metastore_path(fs::absolute(dir / "kernel.vesk", ec))) return 1;
  RequiredStepsOnly service(std::move(*store), root, fs::absolute(dir / "fs", ec).string(),
                            content_fsync, std::move(kernel));
  EveryStepCalls calls(service);
  return serve_alone(port, service, generic, &calls);
}

bool write_file(vfs::TorviVFSService::Stub& stub, const std::string& path, const std::string& content) {
  ::grpc::ClientContext ctx;
  vfs::WriteRequest req;
  req.set_path(path);
  req.set_content(content);
  vfs::WriteResponse resp;
  auto s = stub.Write(&ctx, req, &resp);
  if (!s.ok()) std::fprintf(stderr, "Write %s: status %d %s\n", path.c_str(), s.error_code(), s.error_message().c_str());
  else if (resp.is_error()) std::fprintf(stderr, "Write %s: error reply\n", path.c_str());
  return s.ok() && !resp.is_error() && resp.size() == content.size();
}

bool read_file(vfs::TorviVFSService::Stub& stub, const std::string& path, std::size_t size) {
  ::grpc::ClientContext ctx;
  vfs::ReadRequest req;
  req.set_path(path);
  vfs::ReadResponse resp;
  auto s = stub.Read(&ctx, req, &resp);
  return s.ok() && !resp.is_error() && resp.content().size() == size;
}

bool make_dir(vfs::TorviVFSService::Stub& stub, const std::string& path) {
  ::grpc::ClientContext ctx;
  vfs::MkdirRequest req;
  req.set_path(path);
  req.set_exist_ok(true);
  vfs::MkdirResponse resp;
  auto s = stub.Mkdir(&ctx, req, &resp);
  if (!s.ok() || resp.is_error()) std::fprintf(stderr, "Mkdir %s failed\n", path.c_str());
  return s.ok() && !resp.is_error();
}

bool plain_pair(const fs::path& file, const std::string& content) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return false;
  fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string back(content.size(), '\0');
  ok = ::read(fd, back.data(), back.size()) == static_cast<ssize_t>(back.size());
  ::close(fd);
  return ok;
}

struct Turn {
  std::uint64_t pairs = 0;
  double seconds = 0;
  bool ok = true;
  double worker_cpu = 0;  // CPU seconds of the worker threads
};

double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// `threads` workers calling work(thread, i) until `seconds` pass.
Turn run_threads(std::size_t threads, double seconds, const std::function<bool(std::size_t, std::uint64_t)>& work) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<std::uint64_t> pairs{0};
  std::vector<std::thread> ts;
  std::vector<double> cpu(threads, 0.0);
  const auto start = Clock::now();
  for (std::size_t t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      const double cpu_start = thread_cpu_seconds();
      for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (!work(t, i)) {
          failed = true;
          stop = true;
          break;
        }
        pairs.fetch_add(1, std::memory_order_relaxed);
      }
      cpu[t] = thread_cpu_seconds() - cpu_start;
    });
  }
  while (since(start) < seconds && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (auto& th : ts) th.join();
  double worker_cpu = 0;
  for (double v : cpu) worker_cpu += v;
  return {pairs.load(), since(start), !failed.load(), worker_cpu};
}

std::vector<std::size_t> parse_list(std::string_view text) {
  std::vector<std::size_t> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string part(text.substr(0, comma));
    char* end = nullptr;
    unsigned long long v = std::strtoull(part.c_str(), &end, 10);
    if (part.empty() || *end || v == 0 || v > 1024) return {};
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::string slurp_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line + "\n";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The servers beside the daemon start as it does (its allocator policy, abseil's lock-order
  // checker off), and the clients' own gRPC runs without that checker too: it serialises every
  // lock under one global one, which would slow all sides alike.
  torvi::transport::disable_lock_order_checks();
  if (argc >= 2 && std::string_view(argv[1]).starts_with("--serve-")) {
    (void)torvi::platform::apply_allocator_policy(torvi::platform::kLargeTransferAllocatorPolicy);
    Generic generic = Generic::None;
    bool content_fsync = false;
    bool every_step = false;
    for (int i = 2; i < argc; ++i) {
      every_step = every_step || std::string_view(argv[i]) == "--every-step";
      if (std::string_view(argv[i]) == "--with-callback-service") generic = Generic::Callback;
      if (std::string_view(argv[i]) == "--with-async-generic-service") generic = Generic::Async;
      content_fsync = content_fsync || std::string_view(argv[i]) == "--content-fsync";
    }
    if (std::string_view(argv[1]).starts_with("--serve-transport-alone=")) {
      return serve_transport_alone(std::atoi(argv[1] + std::strlen("--serve-transport-alone=")), generic);
    }
    if (std::string_view(argv[1]).starts_with("--serve-required-steps=")) {
      return serve_required_steps(std::atoi(argv[1] + std::strlen("--serve-required-steps=")),
                                  generic, content_fsync, every_step);
    }
  }
  std::vector<std::size_t> clients = {1, 8, 32};
  double seconds = 1;
  std::uint64_t files = 20000;
  int reps = 5;
  fs::path base = "/var/tmp";
  std::string phases = "small,large,memory";
  std::string bin = TORVID_CLUSTER_BIN;
  std::string baseline_bin;
  bool keep = false;
  bool with_callbacks_beside = false;
  bool content_fsync = false;
  bool per_turn = false;
  bool warm_round = true;
  double settle = 12;
  std::size_t body = kLarge;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--clients=")) clients = parse_list(a.substr(10));
    else if (a.starts_with("--seconds=")) seconds = std::atof(argv[i] + 10);
    else if (a.starts_with("--files=")) files = std::strtoull(argv[i] + 8, nullptr, 10);
    else if (a.starts_with("--reps=")) reps = std::atoi(argv[i] + 7);
    else if (a.starts_with("--dir=")) base = std::string(a.substr(6));
    else if (a.starts_with("--phases=")) phases = std::string(a.substr(9));
    else if (a.starts_with("--daemon=")) bin = std::string(a.substr(9));
    else if (a.starts_with("--baseline="))
      baseline_bin = std::string(a.substr(11));
    else if (a.starts_with("--settle=")) settle = std::atof(argv[i] + 9);
    else if (a.starts_with("--body-mib="))
      body = std::min<std::size_t>(std::strtoull(argv[i] + 11, nullptr, 10) << 20, kLarge);
    else if (a == "--keep") keep = true;
    else if (a == "--with-callback-service") with_callbacks_beside = true;
    else if (a == "--content-fsync") content_fsync = true;
    else if (a == "--per-turn") per_turn = true;
    else if (a == "--no-warm-round") warm_round = false;
  }
  if (clients.empty() || seconds <= 0 || seconds > 600 || reps < 1 || reps > 100 || !(settle >= 0 && settle <= 600) ||
      body == 0) {
    std::fprintf(stderr, "daemon_bench: bad options\n");
    return 2;
  }
  std::string tmpl = (base / "daemon-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "daemon_bench: cannot create a directory under %s\n", base.c_str());
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  int rc = 0;
  {
    const int port = free_port();
    auto wanted = [&](std::string_view phase) {
      std::string_view rest = phases;
      while (!rest.empty()) {
        auto comma = rest.find(',');
        if (rest.substr(0, comma) == phase) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return false;
    };
    Daemon daemon(dir, port, bin);
    if (!wait_ready(port, 30)) {
      std::fprintf(stderr, "daemon_bench: the daemon did not answer (see %s/daemon.log)\n", dir.c_str());
      return 1;
    }
    std::printf("daemon_bench: serve-local pid %d on 127.0.0.1:%d, data in %s\n", daemon.pid(), port, dir.c_str());
    // A second daemon of another build, in a directory of its own: its turns sit next to the
    // daemon's in every round, so that two builds meet the same load.
    std::unique_ptr<Daemon> baseline;
    int baseline_port = 0;
    if (!baseline_bin.empty()) {
      fs::create_directories(dir / "baseline");
      baseline_port = free_port();
      baseline = std::make_unique<Daemon>(dir / "baseline", baseline_port, baseline_bin);
      if (!wait_ready(baseline_port, 30)) {
        std::fprintf(
            stderr,
            "daemon_bench: the baseline daemon did not answer (see %s/baseline/daemon.log)\n",
            dir.c_str());
        return 1;
      }
    }
    const std::string small(kSmall, 's');

    const std::string large(kLarge, 'L');

    if (wanted("small")) {
      // Small files. Per pair, what each server spent in its turns: CPU and context switches
      // (threads that ended during a turn take their switches with them, so that figure is a
      // floor); for the plain directory, the CPU of the threads that did the work.
      auto start_beside = [&](const char* flag, const char* log, int& port_out,
                              const char* generic = nullptr, bool every_step = false) -> std::unique_ptr<Daemon> {
        port_out = free_port();
        std::vector<std::string> args{fs::read_symlink("/proc/self/exe").string(), std::string(flag) + std::to_string(port_out)};
        if (generic) args.emplace_back(generic);
        else if (with_callbacks_beside) args.emplace_back("--with-callback-service");
        if (content_fsync) args.emplace_back("--content-fsync");
        if (every_step) args.emplace_back("--every-step");
        auto server = std::make_unique<Daemon>(dir, std::move(args), log);
        if (!wait_ready(port_out, 30)) {
          std::fprintf(stderr, "daemon_bench: the server %s did not start (see %s/%s)\n", flag, dir.c_str(), log);
          return nullptr;
        }
        return server;
      };
      int floor_port = 0, required_port = 0, required_cb_port = 0, required_ag_port = 0;
      auto floor_server = start_beside("--serve-transport-alone=", "transport-alone.log", floor_port);
      auto required_server =
          start_beside("--serve-required-steps=", "required-steps.log", required_port);
      // The same floor with an empty callback service registered beside its methods: gRPC's
      // threads that serve it poll the network too and hand what they read to the request threads.
      auto required_cb_server =
          start_beside("--serve-required-steps=", "required-steps-callbacks.log", required_cb_port,
                       "--with-callback-service");
      // And with an async generic service instead, whose queue a thread of the server drains, as
      // the daemon's route table does (the table's queue is not polled beside request threads,
      // this one is: a floor no lower).
      auto required_ag_server = start_beside("--serve-required-steps=", "required-steps-async.log",
                                             required_ag_port, "--with-async-generic-service");
      // And every step of the daemon's file calls for a new file, with the async generic service
      // beside it as the daemon has: what the daemon could cost at the least, taking every step it
      // must take.
      int every_port = 0;
      auto every_server = start_beside("--serve-required-steps=", "required-steps-every-step.log",
                                       every_port, "--with-async-generic-service", true);
      if (!floor_server || !required_server || !required_cb_server || !required_ag_server ||
          !every_server)
        return 1;
      // A single etcd member, what a user would otherwise run to keep small values on one node.
      std::optional<torvi::bench::Etcd> etcd;
      if (torvi::bench::etcd_on_path()) {
        etcd.emplace();
        if (!etcd->start(dir / "etcd", 1, "daemon-bench") || !etcd->leader()) {
          std::fprintf(stderr, "daemon_bench: the etcd member did not start\n");
          return 1;
        }
      } else {
        std::printf("daemon_bench: no etcd on PATH (scripts/setup installs etcd-server): its rows are left out\n");
      }
      constexpr int kTurns = 4;
      std::uint64_t round = 0;
      struct Side {
        const char* name;
        Turn total;
        double cpu = 0;
        std::uint64_t switches = 0;
        bool counts_switches = false;
        std::vector<double> rates, cpus;  // per turn: pairs/s, CPU per pair
        double rate() const { return total.seconds > 0 ? total.pairs / total.seconds : 0; }
        double per_pair(double v) const { return total.pairs ? v / static_cast<double>(total.pairs) : 0; }
      };
      for (std::size_t c : clients) {
        auto stubs_for = [&](int p) {
          std::vector<std::unique_ptr<vfs::TorviVFSService::Stub>> out;
          for (std::size_t t = 0; t < c; ++t) out.push_back(connected_stub(p));
          return out;
        };
        auto stubs = stubs_for(port);
        auto baseline_stubs = baseline ? stubs_for(baseline_port) : decltype(stubs){};
        auto required_stubs = stubs_for(required_port);
        auto required_cb_stubs = stubs_for(required_cb_port);
        auto required_ag_stubs = stubs_for(required_ag_port);
        auto every_stubs = stubs_for(every_port);
        auto floor_stubs = stubs_for(floor_port);
        std::vector<std::unique_ptr<torvi::bench::RawCaller>> etcd_clients;
        const std::string sub = "small-c" + std::to_string(c);
        for (std::size_t t = 0; etcd && t < c; ++t) {
          etcd_clients.push_back(
              std::make_unique<torvi::bench::RawCaller>(torvi::bench::plain_channel(etcd->client_ports[0])));
          if (!etcd_clients.back()->call("/etcdserverpb.KV/Put",
                                         torvi::bench::etcd_put_request("/" + sub + "/warm-" + std::to_string(t), small),
                                         nullptr)) {
            std::fprintf(stderr, "daemon_bench: a first put to etcd failed\n");
            return 1;
          }
        }
        std::error_code ec;
        fs::create_directories(plain / sub, ec);
        if (ec || !make_dir(*stubs[0], "/" + sub) ||
            (baseline && !make_dir(*baseline_stubs[0], "/" + sub)) ||
            !make_dir(*required_stubs[0], "/" + sub) ||
            !make_dir(*required_cb_stubs[0], "/" + sub) ||
            !make_dir(*required_ag_stubs[0], "/" + sub) || !make_dir(*every_stubs[0], "/" + sub)) {
          std::fprintf(stderr, "daemon_bench: cannot make the directories %s\n", sub.c_str());
          return 1;
        }
        // Every server gets its channels connected and used once before the turns, so that no
        // turn pays a connection's setup.
        for (std::size_t t = 0; t < c; ++t) {
          const std::string warm = "/" + sub + "/warm-" + std::to_string(t);
          if (!write_file(*stubs[t], warm, small) || !read_file(*stubs[t], warm, kSmall) ||
              (baseline && (!write_file(*baseline_stubs[t], warm, small) ||
                            !read_file(*baseline_stubs[t], warm, kSmall))) ||
              !write_file(*floor_stubs[t], "/x", small) ||
              !read_file(*floor_stubs[t], "/x", kSmall) ||
              !write_file(*required_stubs[t], warm, small) ||
              !read_file(*required_stubs[t], warm, kSmall) ||
              !write_file(*required_cb_stubs[t], warm, small) ||
              !read_file(*required_cb_stubs[t], warm, kSmall) ||
              !write_file(*required_ag_stubs[t], warm, small) ||
              !read_file(*required_ag_stubs[t], warm, kSmall) ||
              !write_file(*every_stubs[t], warm, small) ||
              !read_file(*every_stubs[t], warm, kSmall)) {
            std::fprintf(stderr, "daemon_bench: a first call to a server failed\n");
            return 1;
          }
        }
        Side d_side{"daemon", {}, 0, 0, true, {}, {}},
            b_side{"baseline daemon", {}, 0, 0, true, {}, {}},
            m_side{"required steps alone", {}, 0, 0, true, {}, {}},
            f_side{"transport alone", {}, 0, 0, true, {}, {}},
            p_side{"plain directory, fsync per file", {}, 0, 0, false, {}, {}},
            e_side{"etcd member, put + serializable get", {}, 0, 0, true, {}, {}},
            mc_side{"required steps + callback service", {}, 0, 0, true, {}, {}},
            ma_side{"required steps + async generic service", {}, 0, 0, true, {}, {}},
            ev_side{"every required step + async generic", {}, 0, 0, true, {}, {}};
        auto file_name = [&](std::size_t t, std::uint64_t i) {
          return "f-" + std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
        };
        // A turn of `side` against the server process `server` (none: the plain directory).
        auto turn_of = [&](Side& side, pid_t server, const std::function<bool(std::size_t, std::uint64_t)>& work) {
          const auto before = server > 0 ? usage_of(server) : Usage{};
          auto r = run_threads(c, seconds / kTurns, work);
          double cpu = r.worker_cpu;
          if (server > 0) {
            const auto after = usage_of(server);
            cpu = after.cpu_seconds - before.cpu_seconds;
            side.switches += after.switches > before.switches ? after.switches - before.switches : 0;
          }
          side.cpu += cpu;
          side.total.pairs += r.pairs;
          side.total.seconds += r.seconds;
          side.rates.push_back(r.seconds > 0 ? static_cast<double>(r.pairs) / r.seconds : 0);
          side.cpus.push_back(r.pairs ? cpu / static_cast<double>(r.pairs) : 0);
          return r.ok;
        };
        auto baseline_turn = [&] {
          if (!baseline) return true;
          return turn_of(b_side, baseline->pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*baseline_stubs[t], path, small) &&
                   read_file(*baseline_stubs[t], path, kSmall);
          });
        };
        auto daemon_turn = [&] {
          return turn_of(d_side, daemon.pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*stubs[t], path, small) && read_file(*stubs[t], path, kSmall);
          });
        };
        auto required_turn = [&] {
          return turn_of(m_side, required_server->pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*required_stubs[t], path, small) &&
                   read_file(*required_stubs[t], path, kSmall);
          });
        };
        auto required_cb_turn = [&] {
          return turn_of(mc_side, required_cb_server->pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*required_cb_stubs[t], path, small) &&
                   read_file(*required_cb_stubs[t], path, kSmall);
          });
        };
        auto required_ag_turn = [&] {
          return turn_of(ma_side, required_ag_server->pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*required_ag_stubs[t], path, small) &&
                   read_file(*required_ag_stubs[t], path, kSmall);
          });
        };
        auto every_turn = [&] {
          return turn_of(ev_side, every_server->pid(), [&](std::size_t t, std::uint64_t i) {
            const std::string path = "/" + sub + "/" + file_name(t, i);
            return write_file(*every_stubs[t], path, small) && read_file(*every_stubs[t], path, kSmall);
          });
        };
        auto floor_turn = [&] {
          return turn_of(f_side, floor_server->pid(), [&](std::size_t t, std::uint64_t) {
            return write_file(*floor_stubs[t], "/x", small) && read_file(*floor_stubs[t], "/x", kSmall);
          });
        };
        auto plain_turn = [&] {
          return turn_of(p_side, 0, [&](std::size_t t, std::uint64_t i) {
            return plain_pair(plain / sub / file_name(t, i), small);
          });
        };
        auto etcd_turn = [&] {
          if (!etcd) return true;
          return turn_of(e_side, etcd->pids[0], [&](std::size_t t, std::uint64_t i) {
            const std::string key = "/" + sub + "/" + file_name(t, i);
            std::string reply;
            return etcd_clients[t]->call("/etcdserverpb.KV/Put", torvi::bench::etcd_put_request(key, small), nullptr) &&
                   etcd_clients[t]->call("/etcdserverpb.KV/Range", torvi::bench::etcd_serializable_range_request(key),
                                         &reply) &&
                   reply.size() > kSmall;
          });
        };
        const std::string load_before = slurp_line("/proc/loadavg");
        // A round before the measured ones, its figures dropped: otherwise the side that goes
        // first pays alone for what a run's first turn meets (the servers' request threads not
        // yet started for this many callers; on ext4 without a journal, the inodes freed by
        // earlier runs, which every create scans until they are taken again).
        for (int turn = warm_round ? -1 : 0; turn < kTurns; ++turn, ++round) {
          // Every side takes a turn in each round, the order reversed every other round, so that
          // the same load hits them all.
          bool ok = true;
          if (turn % 2 == 0) {
            ok = daemon_turn() && baseline_turn() && required_turn() && required_cb_turn() &&
                 required_ag_turn() && every_turn() && floor_turn() && plain_turn() && etcd_turn();
          } else {
            ok = etcd_turn() && plain_turn() && floor_turn() && every_turn() &&
                 required_ag_turn() && required_cb_turn() && required_turn() && baseline_turn() &&
                 daemon_turn();
          }
          if (!ok) {
            std::fprintf(stderr, "daemon_bench: a small-file call failed\n");
            return 1;
          }
          if (turn < 0) {
            for (Side* side : {&d_side, &b_side, &m_side, &mc_side, &ma_side, &ev_side, &f_side,
                               &p_side, &e_side})
              *side = Side{side->name, {}, 0, 0, side->counts_switches, {}, {}};
          }
        }
        std::printf("\n%-40s %10s %10s %12s\n", ("small files, " + std::to_string(c) + " clients").c_str(), "pairs/s",
                    "us/pair", "switch/pair");
        for (const Side* side :
             {&d_side, &b_side, &m_side, &mc_side, &ma_side, &ev_side, &f_side, &p_side, &e_side}) {
          if (side == &b_side && !baseline) continue;
          if (side == &e_side && !etcd) continue;
          std::printf("  %-38s %10.0f %10.0f", side->name, side->rate(), side->per_pair(side->cpu) * 1e6);
          if (side->counts_switches) std::printf(" %12.1f", side->per_pair(static_cast<double>(side->switches)));
          if (per_turn) {
            std::printf("   turns us/pair:");
            for (double v : side->cpus) std::printf(" %.0f", v * 1e6);
          }
          std::printf("\n");
        }
        // Each ratio over the rounds (a round: one turn of every side, close together in time).
        auto ratios = [](const std::vector<double>& a, const std::vector<double>& b) {
          std::vector<double> out;
          for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(b[i] > 0 ? a[i] / b[i] : 0.0);
          return out;
        };
        auto line = [&](const char* what, const std::vector<double>& r, const char* goal) {
          if (r.empty()) return;
          std::printf("  %-40s min %.3f median %.3f%s\n", what, *std::min_element(r.begin(), r.end()), median(r), goal);
        };
        if (baseline) {
          line("pairs/s daemon/baseline", ratios(d_side.rates, b_side.rates), "");
          line("CPU per pair daemon/baseline", ratios(d_side.cpus, b_side.cpus), "");
          line("CPU per pair baseline/every step", ratios(b_side.cpus, ev_side.cpus), "");
        }
        line("pairs/s daemon/plain", ratios(d_side.rates, p_side.rates), "  (goal >= 0.5)");
        line("pairs/s daemon/transport alone", ratios(d_side.rates, f_side.rates), "  (goal >= 0.6)");
        if (etcd) line("pairs/s daemon/etcd", ratios(d_side.rates, e_side.rates), "  (goal >= 1.0)");
        line("pairs/s daemon/required steps", ratios(d_side.rates, m_side.rates), "");
        line("pairs/s required steps/plain", ratios(m_side.rates, p_side.rates), "");
        line("pairs/s required steps/transport alone", ratios(m_side.rates, f_side.rates), "");
        if (etcd) line("pairs/s required steps/etcd", ratios(m_side.rates, e_side.rates), "");
        line("pairs/s daemon/required steps+callbacks", ratios(d_side.rates, mc_side.rates), "");
        line("pairs/s required steps+callbacks/plain", ratios(mc_side.rates, p_side.rates), "");
        line("pairs/s required steps+callbacks/transport", ratios(mc_side.rates, f_side.rates), "");
        if (etcd)
          line("pairs/s required steps+callbacks/etcd", ratios(mc_side.rates, e_side.rates), "");
        line("CPU per pair daemon/required steps", ratios(d_side.cpus, m_side.cpus),
             "  (goal <= 1.3)");
        line("CPU per pair daemon/required steps+callbacks", ratios(d_side.cpus, mc_side.cpus), "");
        line("CPU per pair daemon/required steps+async generic", ratios(d_side.cpus, ma_side.cpus),
             "  (goal <= 1.3)");
        line("CPU per pair daemon/every step", ratios(d_side.cpus, ev_side.cpus), "  (goal <= 1.3)");
        line("pairs/s daemon/every step", ratios(d_side.rates, ev_side.rates), "");
        // The rate goals held against the floor of every step: where it falls short, so must the
        // daemon, whatever it leaves out.
        line("pairs/s every step/plain", ratios(ev_side.rates, p_side.rates), "");
        line("pairs/s every step/transport alone", ratios(ev_side.rates, f_side.rates), "");
        if (etcd) line("pairs/s every step/etcd", ratios(ev_side.rates, e_side.rates), "");
        line("pairs/s every step/required steps", ratios(ev_side.rates, m_side.rates),
             "  (the daemon's goal against the required steps is >= 0.9)");
        line("CPU per pair every step/required steps+async", ratios(ev_side.cpus, ma_side.cpus),
             "");
        line("CPU per pair required steps+callbacks/required steps",
             ratios(mc_side.cpus, m_side.cpus), "");
        line("CPU per pair required steps+async generic/required steps",
             ratios(ma_side.cpus, m_side.cpus), "");
        // The machine may be shared: its load beside the figures.
        std::printf("  load average before the turns: %s  load average after them:  %s", load_before.c_str(),
                    slurp_line("/proc/loadavg").c_str());
        std::fflush(stdout);
      }
    }

    if (wanted("large")) {
      // Large transfers beside the same transfer with nothing behind it.
      ::grpc::ServerBuilder builder;
      int anchor_port = 0;
      TransferOnly anchor_service;
      builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &anchor_port);
      builder.SetMaxReceiveMessageSize(kMaxMessage);
      builder.SetMaxSendMessageSize(kMaxMessage);
      builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
      builder.RegisterService(&anchor_service);
      auto anchor = builder.BuildAndStart();
      if (!anchor) {
        std::fprintf(stderr, "daemon_bench: the anchor server did not start\n");
        return 1;
      }
      auto dstub = connected_stub(port);
      auto astub = connected_stub(anchor_port);
      std::vector<double> dw, aw, dr, ar;
      for (int r = 0; r < reps; ++r) {
        auto t = Clock::now();
        if (!write_file(*dstub, "/large-" + std::to_string(r), large)) rc = 1;
        dw.push_back(since(t));
        t = Clock::now();
        if (!write_file(*astub, "/x", large)) rc = 1;
        aw.push_back(since(t));
        t = Clock::now();
        if (!read_file(*dstub, "/large-" + std::to_string(r), kLarge)) rc = 1;
        dr.push_back(since(t));
        t = Clock::now();
        if (!read_file(*astub, "/x", kLarge)) rc = 1;
        ar.push_back(since(t));
      }
      if (rc) std::fprintf(stderr, "daemon_bench: a large transfer failed\n");
      auto line = [](const char* what, const std::vector<double>& d, const std::vector<double>& a) {
        const double dmin = *std::min_element(d.begin(), d.end()), amin = *std::min_element(a.begin(), a.end());
        std::printf("%-14s daemon min %.3f s median %.3f s; transfer min %.3f s median %.3f s; ratio min %.2f median %.2f\n",
                    what, dmin, median(d), amin, median(a), dmin / amin, median(d) / median(a));
      };
      std::printf("\n");
      line("64 MiB Write", dw, aw);
      line("64 MiB Read", dr, ar);
      anchor->Shutdown();
    }

    if (wanted("memory")) {
      // Memory.
      const std::uint64_t rss_before = daemon.status_bytes("VmRSS:");
      {
        std::atomic<std::uint64_t> next{0};
        std::vector<std::unique_ptr<vfs::TorviVFSService::Stub>> stubs;
        for (int t = 0; t < 8; ++t) stubs.push_back(connected_stub(port));
        std::atomic<bool> failed{false};
        std::vector<std::thread> ts;
        const std::string tiny(64, 't');
        const auto start = Clock::now();
        for (int t = 0; t < 8; ++t) {
          ts.emplace_back([&, t] {
            for (std::uint64_t i; (i = next.fetch_add(1)) < files && !failed.load();) {
              if (!write_file(*stubs[t], "/many-" + std::to_string(i), tiny)) failed = true;
              // How memory grows on the way shows what holds it better than the end figure alone.
              if (i > 0 && i % 100000 == 0) {
                std::printf("  %llu files: %.1f s, daemon RSS %.1f MiB\n", static_cast<unsigned long long>(i),
                            since(start), daemon.status_bytes("VmRSS:") / 1048576.0);
                std::fflush(stdout);
              }
            }
          });
        }
        for (auto& th : ts) th.join();
        if (failed) {
          std::fprintf(stderr, "daemon_bench: a small write failed\n");
          rc = 1;
        }
        std::printf("\n%llu small files written in %.1f s; daemon RSS %.1f MiB before, %.1f MiB after (goal at 1,000,000 "
                    "files: at most 256 MiB)\n",
                    static_cast<unsigned long long>(files), since(start), rss_before / 1048576.0,
                    daemon.status_bytes("VmRSS:") / 1048576.0);
      }
      {
        std::vector<std::thread> ts;
        std::atomic<bool> failed{false};
        const std::string body_content(body, 'B');
        const double body_mib = std::ceil(static_cast<double>(body) / 1048576.0);
        for (int t = 0; t < 8; ++t) {
          ts.emplace_back([&, t] {
            auto stub = connected_stub(port);
            if (!write_file(*stub, "/parallel-" + std::to_string(t), body_content)) failed = true;
          });
        }
        for (auto& th : ts) th.join();
        if (failed) rc = 1;
        std::printf("8 concurrent %.0f MiB Writes: daemon peak RSS %.1f MiB (goal: below %.0f MiB)\n",
                    body_mib, daemon.status_bytes("VmHWM:") / 1048576.0, 8 * 2 * body_mib);
        std::printf("  daemon RSS right after them %.1f MiB\n", daemon.status_bytes("VmRSS:") / 1048576.0);
        std::fflush(stdout);
        if (settle > 0) {
          std::this_thread::sleep_for(std::chrono::duration<double>(settle));
          std::printf("  daemon RSS after %.0f s without calls %.1f MiB\n", settle,
                      daemon.status_bytes("VmRSS:") / 1048576.0);
        }
      }
    }
  }
  if (keep) {
    std::printf("data kept in %s\n", dir.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return rc;
}
