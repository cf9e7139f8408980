// The VFS service of a node, torvi.grpc.vfs.TorviVFSService: its route, the request frame every
// handler runs (readiness gate, caller identity, token resolution), and the handlers.
//
// Every kernel call runs as one job on the runtime's blocking pool; handlers never block a gRPC
// or runtime thread. Calls that may wait (Read of pipes and streams, Watch) wait at most
// `max_wait` and stop soon after the client goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "contracts/operation_context.h"
#include "kernel/kernel/errors.h"
#include "lib/rt/runtime.h"
#include "transport/grpc/pool_shares.h"
#include "transport/grpc/status.h"

namespace torvi::kernel {
class Kernel;
}
namespace torvi::transport_primitives {
class FederatedClientCertVerifier;
}
namespace google::protobuf {
class Message;
}
namespace grpc {
class AuthContext;
class ServerBuilder;
}  // namespace grpc

namespace torvi::transport {

class AuthProvider;
class CallContext;
class CallerCertCache;
class RequestBudget;
class DataPlaneReady;
class RouteTable;
class WatchHub;
struct PeerIdentity;

// The node server's client-certificate verifier, filled once TLS is set up; the first value
// stays.
class VerifierSlot {
 public:
  // False (and nothing changes) when the slot was already filled.
  bool set(std::shared_ptr<transport_primitives::FederatedClientCertVerifier> verifier);
  std::shared_ptr<transport_primitives::FederatedClientCertVerifier> get() const {
    return verifier_.load(std::memory_order_acquire);
  }
  // The same without taking a share: a verifier once set stays in the slot for the slot's
  // life, so this stays valid while the slot does. Every call asks, from every request thread:
  // a shared count would be one more contended write per call.
  const transport_primitives::FederatedClientCertVerifier* peek() const {
    return raw_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<std::shared_ptr<transport_primitives::FederatedClientCertVerifier>> verifier_;
  std::atomic<const transport_primitives::FederatedClientCertVerifier*> raw_{nullptr};
};

struct VfsServiceOptions {
  // How long a call waits for the readiness gate.
  std::chrono::nanoseconds ready_timeout = std::chrono::seconds(60);
  // Largest request and response message.
  std::size_t max_message_bytes = 64u * 1024 * 1024;
  // Longest wait of one Read (pipes, streams) or Watch, whatever the client asks.
  std::uint64_t max_wait_ms = 60'000;
  // Waits are taken in slices of this length, so a call whose client went away stops soon.
  std::uint64_t wait_slice_ms = 1'000;
  // Calls that may wait at once; past this a Read or Watch answers without waiting, so waiting
  // callers can never take the whole blocking pool from other calls.
  std::size_t max_waiting_calls = 256;
  // Most content one BatchRead may return; past it the call fails rather than build the reply.
  std::uint64_t batch_read_cap_bytes = 64u * 1024 * 1024;
  // Longest lease a Lock call may take or renew, in seconds.
  std::uint64_t max_lock_lease_secs = 3'600;
  // Calls one client connection may have queued or running on the blocking pool at once; past
  // this its calls are refused (RESOURCE_EXHAUSTED) so that no client can hold the pool from
  // the others.
  std::size_t max_calls_per_caller = 64;
  // Request bytes all calls may hold at once (from the body's arrival to the call's end); a
  // request that does not fit beside those in progress waits its turn for at most
  // `max_request_wait_ms` and is then refused (RESOURCE_EXHAUSTED; at once when that is 0), one
  // alone always fits. Keeps the copies a large request makes on its way to the kernel bounded.
  // Sixteen largest messages: eight concurrent 64 MiB writes, with their copies, still fit.
  std::size_t max_request_bytes_in_flight = 1024u * 1024 * 1024;
  std::uint64_t max_request_wait_ms = 30'000;
};

inline constexpr const char* kNotReadyMessage =
    "torvid is still booting: the VFS data plane is not wired yet (no distributed coordinator) "
    "\xE2\x80\x94 retry";
inline constexpr const char* kJoinErrorPrefix = "kernel blocking task join error: ";

class VfsServiceImpl : public std::enable_shared_from_this<VfsServiceImpl> {
 public:
  VfsServiceImpl(std::shared_ptr<kernel::Kernel> kernel, std::shared_ptr<AuthProvider> auth,
                 std::shared_ptr<VerifierSlot> verifier_slot, std::shared_ptr<DataPlaneReady> gate,
                 std::string version, rt::Handle runtime, VfsServiceOptions options);

  const VfsServiceOptions& options() const { return options_; }
  // Why no call on `path` can be served on this node now (Kernel::path_unavailable), or none.
  std::optional<kernel::KernelError> path_unavailable(const std::string& path,
                                                      const contracts::OperationContext& ctx) const;
  // Watch calls subscribed to events right now.
  std::size_t active_watches() const;
  // Request bytes held by the calls of this service, shared by its routes.
  const std::shared_ptr<RequestBudget>& request_budget() const { return request_budget_; }

  using FrameResult = std::expected<contracts::OperationContext, RpcStatus>;
  // The request frame: readiness wait, caller identity, token resolution. `next` runs once.
  void authorize(const std::shared_ptr<CallContext>& call, std::function<void(FrameResult)> next);

  // The caller named by the call's client certificate, or none (null). The identity belongs to
  // the calling thread and stays valid until that thread asks again.
  const PeerIdentity* caller_identity(const ::grpc::AuthContext* auth) const;

  // Runs `job` on the blocking pool. A job that throws, or that the pool drops, ends the call
  // with INTERNAL and the join-error text. `may_stay`: a call that may run inline runs `job` on
  // this thread instead.
  void run_blocking(const std::shared_ptr<CallContext>& call, std::function<void()> job,
                    bool may_stay = true);
  // The same for a call that runs inline (see may_run_call_inline): `job` runs on this thread
  // now, with the client's pool share held; `job` brings the request's paths to their canonical
  // form itself, knowing the request's type.
  template <typename Job>
  void run_here(const std::shared_ptr<CallContext>& call, const Job& job);
  // The usual handler: the frame (its failures answered in reply form), then `job` on the
  // blocking pool with the service, the request, the caller (and the call, when it asks for
  // it). The job returns the reply or the payload of an error reply.
  // `cancellable`: the kernel call may walk long and stops on the context's cancel flag.
  template <typename Req, typename Resp, typename Job>
  void serve(const std::shared_ptr<CallContext>& call, Job job, bool cancellable = true);
  // A call served inline whose read was refused for the bytes only their writer (`origin`) holds
  // under `key`: fetches them
  // without holding a thread and serves the call again with them where the answer lands (on the
  // pool when that meets a wait, or the writer did not give them). False when the client cannot
  // fetch that way.
  template <typename Req, typename Resp, typename Job>
  bool serve_after_fetch(const std::shared_ptr<CallContext>& call, const Job& job,
                         const contracts::OperationContext& ctx, std::string origin, std::string key);

  // The handler of the method at `path` (exact bytes), or null.
  using Handler = void (VfsServiceImpl::*)(std::shared_ptr<CallContext>);
  static Handler handler_for(std::string_view method_name);

  // ---- handlers ----
  void ping(std::shared_ptr<CallContext> call);
  void has_pipe(std::shared_ptr<CallContext> call);
  void stat(std::shared_ptr<CallContext> call);
  void readdir(std::shared_ptr<CallContext> call);
  void mkdir(std::shared_ptr<CallContext> call);
  void remove(std::shared_ptr<CallContext> call);  // Delete
  void rename(std::shared_ptr<CallContext> call);
  void read(std::shared_ptr<CallContext> call);
  void write(std::shared_ptr<CallContext> call);
  void watch(std::shared_ptr<CallContext> call);
  void copy(std::shared_ptr<CallContext> call);
  void lock(std::shared_ptr<CallContext> call);
  void stream_write_nowait(std::shared_ptr<CallContext> call);
  void unlock(std::shared_ptr<CallContext> call);
  void setattr(std::shared_ptr<CallContext> call);
  void generic_call(std::shared_ptr<CallContext> call);  // Call
  void batch_read(std::shared_ptr<CallContext> call);
  void batch_stat(std::shared_ptr<CallContext> call);
  void batch_write(std::shared_ptr<CallContext> call);
  void get_xattr_bulk(std::shared_ptr<CallContext> call);
  void get_xattr(std::shared_ptr<CallContext> call);
  void set_xattr(std::shared_ptr<CallContext> call);
  void close_pipe(std::shared_ptr<CallContext> call);
  void close_all_pipes(std::shared_ptr<CallContext> call);
  void close_stream(std::shared_ptr<CallContext> call);
  void has_stream(std::shared_ptr<CallContext> call);
  void stream_read_at(std::shared_ptr<CallContext> call);
  void stream_collect_all(std::shared_ptr<CallContext> call);
  // Methods this node does not serve yet.
  void unimplemented(std::shared_ptr<CallContext> call);

 private:
  // The zone a Stat or Readdir asks for: the request's when given (and granted), else the
  // caller's.
  std::expected<std::string, std::string> chosen_zone(const std::string& requested,
                                                      const contracts::OperationContext& ctx) const;
  // The wait a Read or Watch may take: the client's ask, capped (0 when it asks for none); none
  // when too many calls wait already. A non-zero answer holds a waiting slot until release_wait.
  std::optional<std::uint64_t> claim_wait(std::uint64_t asked_ms);
  // The refusal of a wait this node cannot hold (RESOURCE_EXHAUSTED).
  RpcStatus wait_refusal() const;
  void release_wait(std::uint64_t claimed_ms);
  // A place on the blocking pool for one more call of `caller`; empty past its share.
  PoolShares::Claim claim_pool_share(std::string_view caller);
  void release_pool_share(PoolShares::Claim& claim);
  // The refusal of a call past its client's share.
  RpcStatus share_refusal() const;
  // The frame once the readiness wait is over (`ready`: the gate opened): caller identity and
  // token resolution. With `cancellable`, the context's cancel flag follows the call's client.
  FrameResult frame_of(const std::shared_ptr<CallContext>& call, bool ready,
                       bool cancellable) const;
  // The same on an open gate, for a request whose token the handler has read itself.
  FrameResult frame_for(const std::shared_ptr<CallContext>& call, std::string_view token,
                        bool cancellable) const;
  // The same written over `out` (see AuthProvider::resolve_into).
  std::expected<void, RpcStatus> frame_into(const std::shared_ptr<CallContext>& call,
                                            std::string_view token, bool cancellable,
                                            contracts::OperationContext& out) const;
  void answer_ping(CallContext& call, const std::expected<void, RpcStatus>& frame,
                   const contracts::OperationContext& ctx) const;
  // The error that replaces a not-done answer whose path lock was not granted in time.
  kernel::KernelError lock_timeout(const std::string& what) const;

  std::shared_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<AuthProvider> auth_;
  std::shared_ptr<VerifierSlot> verifier_slot_;
  std::shared_ptr<CallerCertCache> cert_cache_;
  std::shared_ptr<DataPlaneReady> gate_;
  std::string version_;
  rt::Handle runtime_;
  VfsServiceOptions options_;
  std::shared_ptr<RequestBudget> request_budget_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<std::size_t> waiting_{0};
  PoolShares pool_shares_;
  std::shared_ptr<WatchHub> watch_hub_;
};

// Which calls of the VFS method `method_name` cannot wait and are served on the thread that
// polled them (start_unary_call); null when none are.
std::function<bool(const google::protobuf::Message&)> never_waits(std::string_view method_name);

// Builds the node's VFS service and adds its route ("/torvi.grpc.vfs.TorviVFSService/") to
// `routes`. `runtime` runs the handlers' timers and its blocking pool runs the kernel calls.
std::shared_ptr<VfsServiceImpl> build_vfs_routes(
    RouteTable& routes, std::shared_ptr<kernel::Kernel> kernel, std::shared_ptr<AuthProvider> auth,
    std::shared_ptr<VerifierSlot> verifier_slot, std::shared_ptr<DataPlaneReady> gate,
    std::string version, rt::Handle runtime, VfsServiceOptions options = {});

// Server settings the VFS route relies on: messages up to the limit reach our own checks (gRPC's
// own limit sits `slack` bytes above ours), replies are never limited by gRPC, and compressed
// requests are refused.
void configure_vfs_server(::grpc::ServerBuilder& builder,
                          std::size_t max_message_bytes = 64u * 1024 * 1024,
                          std::size_t slack = 1u * 1024 * 1024);

}  // namespace torvi::transport
