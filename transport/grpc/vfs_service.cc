#include "transport/grpc/vfs_service.h"

#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <concepts>
#include <string_view>

#include "contracts/native_service.h"
#include "kernel/abc/meta_store.h"
#include "kernel/core/dispatch.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/core/vfs_router.h"
#include "kernel/hal/object_store_provider.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/peer_runtime.h"
#include "kernel/kernel/syscall_types.h"
#include "lib/platform/platform.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/peer_blob_client.h"
#include "lib/wire/vfs_codec.h"
#include "proto/vfs.pb.h"
#include "transport/auth.h"
#include "transport/caller_cert_cache.h"
#include "transport/grpc/call_dispatch.h"
#include "transport/grpc/data_plane_ready.h"
#include "transport/grpc/error_payload.h"
#include "transport/grpc/large_field.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/watch_hub.h"
#include "transport/peer_identity.h"

namespace torvi::transport {

namespace vfs = ::torvi::grpc::vfs;
using contracts::OperationContext;
using kernel::KernelError;

bool VerifierSlot::set(
    std::shared_ptr<transport_primitives::FederatedClientCertVerifier> verifier) {
  const transport_primitives::FederatedClientCertVerifier* raw = verifier.get();
  std::shared_ptr<transport_primitives::FederatedClientCertVerifier> empty;
  if (!verifier_.compare_exchange_strong(empty, std::move(verifier), std::memory_order_acq_rel)) {
    return false;
  }
  raw_.store(raw, std::memory_order_release);
  return true;
}

namespace {

bool is_path_field(std::string_view name) {
  return name == "path" || name == "new_path" || name == "src" || name == "dst" || name == "paths";
}

// Brings every path a request names to the kernel's one spelling before any handler looks at it,
// so that the service's own uses (permission checks, pipe and stream tables, watch patterns)
// meet the same keys as the kernel. Paths the kernel refuses stay as sent, to be refused there.
void canonicalize_paths(google::protobuf::Message& msg) {
  using google::protobuf::FieldDescriptor;
  const auto* d = msg.GetDescriptor();
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_map()) continue;
      if (f->is_repeated()) {
        for (int j = 0; j < r->FieldSize(msg, f); ++j) {
          canonicalize_paths(*r->MutableRepeatedMessage(&msg, f, j));
        }
      } else if (r->HasField(msg, f)) {
        canonicalize_paths(*r->MutableMessage(&msg, f));
      }
      continue;
    }
    if (f->type() != FieldDescriptor::TYPE_STRING || !is_path_field(f->name())) continue;
    // A path already in its one spelling (nearly every one) is left as it is: no copy of it.
    std::string scratch;
    std::string canonical;
    if (f->is_repeated()) {
      for (int j = 0; j < r->FieldSize(msg, f); ++j) {
        const std::string& now = r->GetRepeatedStringReference(msg, f, j, &scratch);
        if (kernel::canonical_or_same_view(now, canonical).data() != now.data()) {
          r->SetRepeatedString(&msg, f, j, std::move(canonical));
        }
      }
    } else {
      const std::string& now = r->GetStringReference(msg, f, &scratch);
      if (kernel::canonical_or_same_view(now, canonical).data() != now.data()) {
        r->SetString(&msg, f, std::move(canonical));
      }
    }
  }
}

// The same for a request whose one path field is `path`, without walking its descriptor.
template <typename Req>
void canonicalize_path_field(Req& req) {
  std::string canonical;
  if (kernel::canonical_or_same_view(req.path(), canonical).data() != req.path().data()) {
    req.set_path(std::move(canonical));
  }
}

// True when the only path a message of type `d` can hold is its field `path`: no other path
// field and no nested message.
bool names_only_path(const google::protobuf::Descriptor& d) {
  using google::protobuf::FieldDescriptor;
  for (int i = 0; i < d.field_count(); ++i) {
    const auto* f = d.field(i);
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) return false;
    if (f->type() == FieldDescriptor::TYPE_STRING && is_path_field(f->name()) &&
        (f->name() != "path" || f->is_repeated())) {
      return false;
    }
  }
  return true;
}

// canonicalize_paths, read straight from the field for a request whose one path is `path`.
template <typename Req>
void canonicalize_request(Req& req) {
  if constexpr (requires(Req & r) {
                  { r.path() } -> std::same_as<const std::string&>;
                  r.set_path(std::string());
                }) {
    static const bool only_path = names_only_path(*Req::descriptor());
    if (only_path) {
      canonicalize_path_field(req);
      return;
    }
  }
  canonicalize_paths(req);
}

// The method's response with only is_error and error_payload set.
template <typename Resp>
void reply_error(const std::shared_ptr<CallContext>& call, std::string payload) {
  Resp r;
  r.set_is_error(true);
  r.set_error_payload(std::move(payload));
  call->reply(r);
}

template <typename Resp>
void reply_kernel_error(const std::shared_ptr<CallContext>& call, const KernelError& error) {
  reply_error<Resp>(call, error_payload_from_kernel_error(error));
}

// The frame, with a failure answered in reply form.
template <typename Resp>
void frame_reply_form(VfsServiceImpl& service, const std::shared_ptr<CallContext>& call,
                      std::function<void(OperationContext)> next) {
  service.authorize(call, [call, next = std::move(next)](VfsServiceImpl::FrameResult r) mutable {
    if (!r) {
      reply_error<Resp>(call, error_payload_from_status(r.error()));
      return;
    }
    next(std::move(*r));
  });
}

// What a reply-form handler ends with: its reply, or the error payload of a failed reply.
template <typename Resp>
using Outcome = std::expected<Resp, std::string>;

std::unexpected<std::string> kernel_failure(const KernelError& error) {
  // A call refused a wait is served again where it may wait (or with the bytes it went to
  // fetch): this answer is never sent, so its payload is not built.
  if (rt::wait_refused()) return std::unexpected(std::string());
  return std::unexpected(error_payload_from_kernel_error(error));
}

std::unexpected<std::string> failure(std::int16_t code, std::string_view message) {
  return std::unexpected(encode_error_payload(code, message));
}

// The error payload of a write the kernel answered without applying it, naming why.
std::string write_not_applied(const std::string& path, kernel::WriteNotApplied why) {
  std::string cause;
  switch (why) {
    case kernel::WriteNotApplied::LockTimeout:
      cause = "path lock not obtained in time";
      break;
    case kernel::WriteNotApplied::PipeNotOpen:
      cause =
          "no pipe is open at this path on this node; a pipe is served by the node that created it";
      break;
    case kernel::WriteNotApplied::PipeRefused:
      cause = "pipe refused the message";
      break;
    case kernel::WriteNotApplied::StreamFull:
      cause = "stream full";
      break;
    case kernel::WriteNotApplied::Unknown:
      break;
  }
  return encode_error_payload(kCodeInternal, "write at " + path + " was not applied" +
                                                 (cause.empty() ? "" : " (" + cause + ")"));
}

// Stat and BatchStat items carry the same fields under the same names.
template <typename Msg>
void fill_stat(Msg& out, kernel::SysStatResult&& record) {
  out.set_found(true);
  out.set_path(std::move(record.path));
  out.set_size(record.size);
  out.set_content_id(record.content_id.value_or(""));
  out.set_mime_type(std::move(record.mime_type));
  out.set_is_directory(record.is_directory);
  out.set_entry_type(record.entry_type);
  out.set_mode(record.mode);
  out.set_version(record.version);
  out.set_gen(record.gen);
  out.set_zone_id(std::move(record.zone_id));
  if (record.created_at_ms) {
    out.set_created_at_ms(static_cast<std::uint64_t>(*record.created_at_ms));
  }
  if (record.modified_at_ms) {
    out.set_modified_at_ms(static_cast<std::uint64_t>(*record.modified_at_ms));
  }
  out.set_last_writer_address(record.last_writer_address.value_or(""));
  out.set_link_target(record.link_target.value_or(""));
  out.set_owner_id(record.owner_id.value_or(""));
}

std::string holder_of(const OperationContext& ctx) {
  std::string holder = ctx.user_id;
  if (ctx.agent_id) holder += "/agent/" + *ctx.agent_id;
  return holder;
}

// The request's "auth_token" field: looked up by name once per request type of the service,
// not on every call.
const google::protobuf::FieldDescriptor* auth_token_field(
    const google::protobuf::Descriptor* type) {
  static const auto known = [] {
    std::vector<
        std::pair<const google::protobuf::Descriptor*, const google::protobuf::FieldDescriptor*>>
        fields;
    for (const wire::VfsMethod& method : wire::vfs_methods()) {
      fields.emplace_back(method.request, method.request->FindFieldByName("auth_token"));
    }
    return fields;
  }();
  for (const auto& [t, field] : known) {
    if (t == type) return field;
  }
  return type->FindFieldByName("auth_token");
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

}  // namespace

VfsServiceImpl::VfsServiceImpl(std::shared_ptr<kernel::Kernel> kernel,
                               std::shared_ptr<AuthProvider> auth,
                               std::shared_ptr<VerifierSlot> verifier_slot,
                               std::shared_ptr<DataPlaneReady> gate, std::string version,
                               rt::Handle runtime, VfsServiceOptions options)
    : kernel_(std::move(kernel)),
      auth_(std::move(auth)),
      verifier_slot_(std::move(verifier_slot)),
      cert_cache_(std::make_shared<CallerCertCache>()),
      gate_(std::move(gate)),
      version_(std::move(version)),
      runtime_(std::move(runtime)),
      options_(options),
      request_budget_(
          std::make_shared<RequestBudget>(options.max_request_bytes_in_flight,
                                          std::chrono::milliseconds(std::min<std::uint64_t>(
                                              options.max_request_wait_ms, 24ull * 3600 * 1000)),
                                          MemoryRelease{.release = platform::release_free_memory})),
      started_(std::chrono::steady_clock::now()),
      pool_shares_(options.max_calls_per_caller),
      watch_hub_(std::make_shared<WatchHub>()) {
  if (kernel_) {
    std::weak_ptr<kernel::Kernel> weak = kernel_;
    watch_hub_->set_replicated([weak](std::string_view path) {
      auto k = weak.lock();
      if (!k) return false;
      auto r = k->router()->route(path, "root");
      return r && !r->backend && r->target_zone_id && r->metastore;
    });
    // A watcher, not a mutation observer: it must also see what is raised for watches only, such
    // as an append to a replicated stream applied on this node.
    watch_hub_->count_subscriptions_in(kernel_->file_watches()->listeners());
    kernel_->file_watches()->add_counted_tap(watch_hub_);
  }
}

std::size_t VfsServiceImpl::active_watches() const { return watch_hub_->subscriber_count(); }

// ---------------------------------------------------------------- frame

const PeerIdentity* VfsServiceImpl::caller_identity(const ::grpc::AuthContext* auth) const {
  const std::string_view leaf = leaf_certificate_pem(auth);
  if (leaf.empty()) return nullptr;
  const auto* verifier = verifier_slot_ ? verifier_slot_->peek() : nullptr;
  // Without the verifier the signer of the certificate cannot be checked, so it names nobody:
  // a foreign cluster's node certificate must never pass for one of ours.
  if (!verifier) return nullptr;
  const auto& identity = cert_cache_->classify_pem_recent(leaf, *verifier);
  // Rights follow only from a node or agent URI, never from a bare common name.
  if (!identity || !identity->names_caller()) return nullptr;
  return &*identity;
}

VfsServiceImpl::FrameResult VfsServiceImpl::frame_of(const std::shared_ptr<CallContext>& call,
                                                     bool ready, bool cancellable) const {
  if (!ready) return std::unexpected(RpcStatus{StatusCode::Unavailable, kNotReadyMessage});
  const auto* field = auth_token_field(call->request().GetDescriptor());
  std::string scratch;
  const std::string& token =
      field ? call->request().GetReflection()->GetStringReference(call->request(), field, &scratch)
            : scratch;
  return frame_for(call, token, cancellable);
}

VfsServiceImpl::FrameResult VfsServiceImpl::frame_for(const std::shared_ptr<CallContext>& call,
                                                      std::string_view token,
                                                      bool cancellable) const {
  OperationContext ctx;
  if (auto ok = frame_into(call, token, cancellable, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return ctx;
}

std::expected<void, RpcStatus> VfsServiceImpl::frame_into(const std::shared_ptr<CallContext>& call,
                                                          std::string_view token, bool cancellable,
                                                          OperationContext& out) const {
  if (call->cancelled()) {
    return std::unexpected(RpcStatus{StatusCode::Unavailable, kNotReadyMessage});
  }
  auto frame = auth_->resolve_into(token, caller_identity(call->auth()), out);
  if (frame && cancellable) {
    // Long walks of this call stop once its client has gone.
    out.cancel = contracts::CancelFlag::make();
    call->on_cancel([flag = out.cancel] { flag.raise(); });
  }
  return frame;
}

namespace {

// The caller of a call served inline, written over the one this thread served last: its strings
// keep their buffers from call to call. A call served inside another on the same thread (none is
// today) gets a context of its own.
class InlineCaller {
 public:
  InlineCaller() : ctx_(t_busy ? own_ : t_ctx), held_(!t_busy) { t_busy = true; }
  ~InlineCaller() {
    if (held_) t_busy = false;
  }
  InlineCaller(const InlineCaller&) = delete;
  InlineCaller& operator=(const InlineCaller&) = delete;
  OperationContext& get() { return ctx_; }

 private:
  static thread_local OperationContext t_ctx;
  static thread_local bool t_busy;
  OperationContext own_;
  OperationContext& ctx_;
  bool held_;
};

thread_local OperationContext InlineCaller::t_ctx;
thread_local bool InlineCaller::t_busy = false;

}  // namespace

void VfsServiceImpl::authorize(const std::shared_ptr<CallContext>& call,
                               std::function<void(FrameResult)> next) {
  if (gate_->is_ready()) {
    // The frame is made on the thread that polled the call, which must not wait: a caller whose
    // token needs a wait to resolve (one not in the cache) has its frame made on the pool.
    FrameResult frame;
    bool refused = false;
    {
      rt::NoWaitScope no_wait;
      frame = frame_of(call, true, true);
      refused = rt::wait_refused();
    }
    if (!refused) {
      next(std::move(frame));
      return;
    }
    auto self = shared_from_this();
    run_blocking(
        call, [self, call, next = std::move(next)] { next(self->frame_of(call, true, true)); },
        false);
    return;
  }
  auto self = shared_from_this();
  auto resolve = [self, call, next = std::move(next)](bool ready) mutable {
    next(self->frame_of(call, ready, true));
  };
  auto runtime = runtime_;
  auto wait = gate_->wait(
      runtime_, options_.ready_timeout,
      [runtime, resolve = std::move(resolve)](bool ready) mutable {
        // Continue on the runtime, not on the thread that opened the gate.
        runtime.post([resolve = std::move(resolve), ready]() mutable { resolve(ready); });
      });
  call->on_cancel([wait] { wait->cancel(); });
}

void VfsServiceImpl::run_blocking(const std::shared_ptr<CallContext>& call,
                                  std::function<void()> job, bool may_stay) {
  // One client may hold only a share of the pool; past it, its calls are refused at once.
  auto share = claim_pool_share(call->peer());
  if (!share) {
    call->fail(share_refusal());
    return;
  }
  // Ends the call when the pool drops the job without running it, and gives the share back.
  struct Guard {
    std::shared_ptr<VfsServiceImpl> service;
    std::shared_ptr<CallContext> call;
    PoolShares::Claim share;
    bool ran = false;
    ~Guard() {
      if (!ran) {
        call->fail(
            RpcStatus{StatusCode::Internal, std::string(kJoinErrorPrefix) + "task was cancelled"});
      }
      service->release_pool_share(share);
    }
  };
  auto guard = std::make_shared<Guard>();
  guard->service = shared_from_this();
  guard->call = call;
  guard->share = std::move(share);
  auto body = [guard, job = std::move(job)]() mutable {
    guard->ran = true;
    // A client that has gone away gets no work done for it.
    if (guard->call->cancelled()) {
      guard->call->fail(RpcStatus{StatusCode::Cancelled, "the client cancelled the call"});
      return;
    }
    try {
      canonicalize_paths(guard->call->request());
      job();
    } catch (const std::exception& e) {
      guard->call->fail(RpcStatus{StatusCode::Internal,
                                  std::string(kJoinErrorPrefix) + "task panicked: " + e.what()});
    } catch (...) {
      guard->call->fail(
          RpcStatus{StatusCode::Internal, std::string(kJoinErrorPrefix) + "task panicked"});
    }
  };
  // A short call on the thread that serves it from body to answer does its work there: a hop
  // to the pool and back would cost more than the work.
  if (may_stay && may_run_call_inline()) {
    body();
    return;
  }
  runtime_.spawn_blocking(std::move(body));
}

std::expected<std::string, std::string> VfsServiceImpl::chosen_zone(
    const std::string& requested, const OperationContext& ctx) const {
  if (requested.empty() || requested == ctx.zone_id) return ctx.zone_id;
  if (ctx.is_admin || ctx.is_system) return requested;
  for (const auto& [zone, permission] : ctx.zone_grants) {
    if (zone == requested) return requested;
  }
  return std::unexpected("zone " + requested + " is not granted to this caller");
}

KernelError VfsServiceImpl::lock_timeout(const std::string& what) const {
  return KernelError::io("path lock not granted within " + std::to_string(kernel_->lock_wait_ms()) +
                         " ms (lock wait timed out): " + what);
}

PoolShares::Claim VfsServiceImpl::claim_pool_share(std::string_view caller) {
  return pool_shares_.claim(caller);
}

void VfsServiceImpl::release_pool_share(PoolShares::Claim& claim) { pool_shares_.release(claim); }

RpcStatus VfsServiceImpl::share_refusal() const {
  return RpcStatus{StatusCode::ResourceExhausted,
                   "too many calls in flight from this client (at most " +
                       std::to_string(options_.max_calls_per_caller) + "); retry later"};
}

std::optional<std::uint64_t> VfsServiceImpl::claim_wait(std::uint64_t asked_ms) {
  const std::uint64_t wait = std::min(asked_ms, options_.max_wait_ms);
  if (wait == 0) return 0;
  if (waiting_.fetch_add(1, std::memory_order_acq_rel) >= options_.max_waiting_calls) {
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return std::nullopt;
  }
  return wait;
}

std::optional<KernelError> VfsServiceImpl::path_unavailable(const std::string& path,
                                                           const OperationContext& ctx) const {
  return kernel_->path_unavailable(path, ctx.zone_id);
}

RpcStatus VfsServiceImpl::wait_refusal() const {
  return RpcStatus{StatusCode::ResourceExhausted,
                   "too many calls are waiting on this node (at most " +
                       std::to_string(options_.max_waiting_calls) +
                       " Watch, pipe Read and blocking StreamReadAt calls wait at once); retry later"};
}

void VfsServiceImpl::release_wait(std::uint64_t claimed_ms) {
  if (claimed_ms != 0) waiting_.fetch_sub(1, std::memory_order_acq_rel);
}

namespace {

template <typename Resp>
concept HasContent = requires(Resp& r) {
  { r.mutable_content() } -> std::same_as<std::string*>;
  Resp::kContentFieldNumber;
};

// Sends a handler's reply.
template <typename Resp>
void send_reply(const std::shared_ptr<CallContext>& call, Resp& reply) {
  if constexpr (HasContent<Resp>) {
    // Large content leaves from its own buffer, not copied into the encoding.
    if (reply.content().size() >= kLargeFieldBytes) {
      std::string content = std::move(*reply.mutable_content());
      reply.clear_content();
      call->reply_around(reply, Resp::kContentFieldNumber, std::move(content));
      return;
    }
  }
  call->reply(reply);
}

// The reply of a call, built in the one this thread built last: the message keeps its string
// fields from call to call, where a new message would allocate each one it sets anew. A reply
// built inside another on the same thread gets a message of its own.
template <typename Resp>
class ReusedReply {
 public:
  ReusedReply() : reply_(t_busy ? own_ : t_reply), held_(!t_busy) {
    t_busy = true;
    reply_.Clear();
  }
  ~ReusedReply() {
    reply_.Clear();
    // The content's bytes are not kept for the next call, only the string that held them.
    if constexpr (HasContent<Resp>) {
      if (reply_.content().capacity() > std::string().capacity()) {
        std::string().swap(*reply_.mutable_content());
      }
    }
    if (held_) t_busy = false;
  }
  ReusedReply(const ReusedReply&) = delete;
  ReusedReply& operator=(const ReusedReply&) = delete;
  Resp& get() { return reply_; }

 private:
  static thread_local Resp t_reply;
  static thread_local bool t_busy;
  Resp own_;
  Resp& reply_;
  bool held_;
};

template <typename Resp>
thread_local Resp ReusedReply<Resp>::t_reply;
template <typename Resp>
thread_local bool ReusedReply<Resp>::t_busy = false;

// Runs a handler's job for the caller `ctx` and sends its reply. A job may build its reply in one
// it is given (and answer only whether it failed) rather than return a reply of its own.
// False, with nothing sent, when the job met a wait this thread may not take
// (rt::may_wait_here): the call is then to be served again where it may.
// Why no call on the request's paths can be served here (their zone stopped on this node, or
// this node was removed from it), or none.
template <typename Req>
std::optional<KernelError> paths_unavailable(VfsServiceImpl& self, const Req& req, const OperationContext& ctx) {
  std::optional<KernelError> why;
  auto ask = [&](const std::string& path) {
    if (!why && !path.empty()) why = self.path_unavailable(path, ctx);
  };
  if constexpr (requires { { req.path() } -> std::convertible_to<const std::string&>; }) ask(req.path());
  if constexpr (requires { { req.new_path() } -> std::convertible_to<const std::string&>; }) ask(req.new_path());
  if constexpr (requires { { req.src() } -> std::convertible_to<const std::string&>; }) {
    ask(req.src());
    ask(req.dst());
  }
  if constexpr (requires { req.items(0).path(); }) {
    for (const auto& item : req.items()) ask(item.path());
  }
  if constexpr (requires { { req.paths(0) } -> std::convertible_to<const std::string&>; }) {
    for (const auto& path : req.paths()) ask(path);
  }
  return why;
}

template <typename Req, typename Resp, typename Job>
bool answer_job(VfsServiceImpl& self, const std::shared_ptr<CallContext>& call, const Job& job,
                const OperationContext& ctx) {
  const auto& req = call->request_as<Req>();
  {
    // A zone stopped here answers nothing from its replica, reads included.
    auto unavailable = paths_unavailable(self, req, ctx);
    if (rt::wait_refused()) return false;
    if (unavailable) {
      reply_kernel_error<Resp>(call, *unavailable);
      return true;
    }
  }
  if constexpr (std::is_invocable_v<const Job&, VfsServiceImpl&, const Req&,
                                    const OperationContext&, CallContext&, Resp&>) {
    ReusedReply<Resp> reply;
    std::expected<void, std::string> built = job(self, req, ctx, *call, reply.get());
    if (rt::wait_refused()) return false;
    if (call->finished()) return true;  // the job ended the call with a status of its own
    if (built) {
      send_reply(call, reply.get());
    } else {
      reply_error<Resp>(call, std::move(built.error()));
    }
    return true;
  } else {
    Outcome<Resp> outcome;
    if constexpr (std::is_invocable_v<const Job&, VfsServiceImpl&, const Req&,
                                      const OperationContext&, CallContext&>) {
      outcome = job(self, req, ctx, *call);
    } else {
      outcome = job(self, req, ctx);
    }
    if (rt::wait_refused()) return false;
    if (call->finished()) return true;  // the job ended the call with a status of its own
    if (outcome) {
      send_reply(call, *outcome);
    } else {
      reply_error<Resp>(call, std::move(outcome.error()));
    }
    return true;
  }
}

}  // namespace

template <typename Job>
void VfsServiceImpl::run_here(const std::shared_ptr<CallContext>& call, const Job& job) {
  struct Share {
    VfsServiceImpl& service;
    PoolShares::Claim claim;
    ~Share() { service.release_pool_share(claim); }
  } share{*this, claim_pool_share(call->peer())};
  if (!share.claim) {
    call->fail(share_refusal());
    return;
  }
  if (call->cancelled()) {
    call->fail(RpcStatus{StatusCode::Cancelled, "the client cancelled the call"});
    return;
  }
  try {
    job();
  } catch (const std::exception& e) {
    call->fail(RpcStatus{StatusCode::Internal,
                         std::string(kJoinErrorPrefix) + "task panicked: " + e.what()});
  } catch (...) {
    call->fail(RpcStatus{StatusCode::Internal, std::string(kJoinErrorPrefix) + "task panicked"});
  }
}

template <typename Req, typename Resp, typename Job>
bool VfsServiceImpl::serve_after_fetch(const std::shared_ptr<CallContext>& call, const Job& job,
                                       const OperationContext& ctx, std::string origin,
                                       std::string key) {
  kernel::Kernel::PeerFetch fetch{std::move(origin), std::move(key)};
  auto client = kernel_->peer_client_arc();
  if (!client) return false;
  // Answers the call when the fetch's answer never comes (its runtime stopped first).
  struct Pending {
    std::shared_ptr<CallContext> call;
    bool told = false;
    ~Pending() {
      if (!told) {
        call->fail(RpcStatus{StatusCode::Internal,
                             std::string(kJoinErrorPrefix) + "task was cancelled"});
      }
    }
  };
  auto pending = std::make_shared<Pending>();
  pending->call = call;
  transport_primitives::PeerBlobClient::Fetched then =
      [self = shared_from_this(), pending, job, ctx,
       fetch](std::expected<std::string, std::string> got) mutable {
        pending->told = true;
        const auto& call = pending->call;
        if (got) {
          // Served again here, where nothing may wait: the read takes the bytes as its fetch's
          // answer. One that meets another wait (the row moved on meanwhile) goes to the pool.
          bool answered = true;
          {
            rt::NoWaitScope no_wait;
            kernel::Kernel::HandedFetch handed(fetch, std::move(got));
            self->run_here(call, [&] { answered = answer_job<Req, Resp>(*self, call, job, ctx); });
          }
          if (answered) return;
          self->run_blocking(
              call, [self, call, job, ctx] { answer_job<Req, Resp>(*self, call, job, ctx); },
              false);
          return;
        }
        // What the writer answered is the read's, told (and other members asked) on the pool.
        self->run_blocking(
            call,
            [self, call, job, ctx, fetch = std::move(fetch),
             got = std::make_shared<std::expected<std::string, std::string>>(std::move(got))] {
              kernel::Kernel::HandedFetch handed(fetch, std::move(*got));
              answer_job<Req, Resp>(*self, call, job, ctx);
            },
            false);
      };
  if (client->fetch_then(fetch.origin, fetch.key, then)) return true;
  pending->told = true;
  return false;
}

template <typename Req, typename Resp, typename Job>
void VfsServiceImpl::serve(const std::shared_ptr<CallContext>& call, Job job, bool cancellable) {
  // A short call on an open gate runs from frame to answer on the thread that serves it, with
  // the same steps as the road below but without handing closures between them.
  if (may_run_call_inline() && gate_->is_ready()) {
    InlineCaller caller;
    auto frame = frame_into(call, call->request_as<Req>().auth_token(), cancellable, caller.get());
    if (!frame) {
      // A token that needs a wait to resolve: the whole call, frame first, is served on the pool.
      if (rt::wait_refused()) {
        auto self = shared_from_this();
        run_blocking(
            call,
            [self, call, job, cancellable] {
              auto again = self->frame_for(call, call->request_as<Req>().auth_token(), cancellable);
              if (!again) {
                reply_error<Resp>(call, error_payload_from_status(again.error()));
                return;
              }
              answer_job<Req, Resp>(*self, call, job, *again);
            },
            false);
        return;
      }
      reply_error<Resp>(call, error_payload_from_status(frame.error()));
      return;
    }
    bool answered = true;
    (void)kernel::Kernel::take_refused_fetch();
    run_here(call, [&] {
      canonicalize_request(call->request_as<Req>());
      answered = answer_job<Req, Resp>(*this, call, job, caller.get());
    });
    if (answered) return;
    // It turned out to need a wait. Bytes only their writer holds are fetched without holding
    // a thread, and the call is served again where the answer lands, with it; any other wait
    // (or one that meets another) serves the call again, whole, on the pool.
    if constexpr (std::is_same_v<Req, vfs::ReadRequest>) {
      if (auto fetch = kernel::Kernel::take_refused_fetch()) {
        if (serve_after_fetch<Req, Resp>(call, job, caller.get(), std::move(fetch->origin),
                                         std::move(fetch->key))) {
          return;
        }
      }
    }
    auto self = shared_from_this();
    run_blocking(
        call,
        [self, call, job, ctx = caller.get()] { answer_job<Req, Resp>(*self, call, job, ctx); },
        false);
    return;
  }
  auto self = shared_from_this();
  frame_reply_form<Resp>(*this, call, [self, call, job](OperationContext ctx) {
    self->run_blocking(call, [self, call, job, ctx = std::move(ctx)] {
      answer_job<Req, Resp>(*self, call, job, ctx);
    });
  });
}

// ---------------------------------------------------------------- handlers

void VfsServiceImpl::unimplemented(std::shared_ptr<CallContext> call) {
  call->fail(RpcStatus{StatusCode::Unimplemented, "this method is not served by this node yet"});
}

void VfsServiceImpl::ping(std::shared_ptr<CallContext> call) {
  // A Ping walks nothing: its frame needs no cancel flag.
  if (gate_->is_ready()) {
    InlineCaller caller;
    auto frame =
        frame_into(call, call->request_as<vfs::PingRequest>().auth_token(), false, caller.get());
    // A token that needs a wait to resolve is resolved on the pool.
    if (!frame && rt::wait_refused()) {
      run_blocking(
          call,
          [self = shared_from_this(), call] {
            contracts::OperationContext ctx;
            auto again =
                self->frame_into(call, call->request_as<vfs::PingRequest>().auth_token(), false, ctx);
            self->answer_ping(*call, again, ctx);
          },
          false);
      return;
    }
    answer_ping(*call, frame, caller.get());
    return;
  }
  authorize(call, [self = shared_from_this(), call](FrameResult r) {
    if (!r) {
      self->answer_ping(*call, std::unexpected(std::move(r.error())), OperationContext{});
      return;
    }
    self->answer_ping(*call, {}, *r);
  });
}

void VfsServiceImpl::answer_ping(CallContext& call, const std::expected<void, RpcStatus>& frame,
                                 const OperationContext& ctx) const {
  if (!frame) {
    call.fail(frame.error());
    return;
  }
  vfs::PingResponse reply;
  reply.set_version(version_);
  reply.set_zone_id(ctx.zone_id);
  const auto up = std::chrono::steady_clock::now() - started_;
  reply.set_uptime_secs(static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count())));
  call.reply(reply);
}

void VfsServiceImpl::has_pipe(std::shared_ptr<CallContext> call) {
  serve<vfs::IpcPathRequest, vfs::IpcHasResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::IpcPathRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::IpcHasResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        vfs::IpcHasResponse reply;
        reply.set_hit(self.kernel_->pipes().contains(req.path()));
        // Another node's pipe is answered for as every other call on it is: by naming its owner.
        if (!reply.hit()) {
          // (The look also brings back a replicated pipe of this node that a restart dropped.)
          if (auto other = self.kernel_->ipc_served_elsewhere(req.path())) return kernel_failure(*other);
          reply.set_hit(self.kernel_->pipes().contains(req.path()));
        }
        return reply;
      });
}

void VfsServiceImpl::stat(std::shared_ptr<CallContext> call) {
  serve<vfs::StatRequest, vfs::StatResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::StatRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::StatResponse> {
        auto zone = self.chosen_zone(req.zone_id(), ctx);
        if (!zone) return kernel_failure(KernelError::permission_denied(zone.error()));
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        vfs::StatResponse reply;
        // A store or peer that could not answer is an error, never a missing path.
        auto record = self.kernel_->stat_checked(req.path(), *zone);
        if (!record) return kernel_failure(record.error());
        if (*record) {
          fill_stat(reply, std::move(**record));
        }
        return reply;
      },
      // A look-up of one row walks nothing a cancel flag would stop.
      false);
}

void VfsServiceImpl::readdir(std::shared_ptr<CallContext> call) {
  serve<vfs::ReaddirRequest, vfs::ReaddirResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::ReaddirRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::ReaddirResponse> {
        auto zone = self.chosen_zone(req.zone_id(), ctx);
        if (!zone) return kernel_failure(KernelError::permission_denied(zone.error()));
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        kernel::ReaddirOptions options;
        options.cancel = ctx.cancel;
        if (!req.from_peer()) {
          if (req.limit() != 0) options.limit = req.limit();
          options.recursive = req.recursive();
        }
        // The letters of the top path bind below it only as far as its own zone: a mount of a
        // zone the caller may not read is named, as Stat of its parent shows it, but not entered.
        if (options.recursive && !ctx.is_admin && !ctx.is_system) {
          options.may_enter = [&self, &ctx](std::string_view inner) {
            return self.kernel_->check_permission(inner, kernel::Access::Read, ctx).has_value();
          };
        }
        // A federated directory whose peers could not be reached is an error, not an empty one.
        auto listed = self.kernel_->sys_readdir_checked(req.path(), *zone, ctx.is_admin, options);
        if (!listed) return kernel_failure(listed.error());
        auto entries = std::move(*listed);
        if (entries.empty() && !req.from_peer()) {
          // Tell a missing path and a file apart from an empty directory.
          auto checked = self.kernel_->stat_checked(req.path(), *zone);
          if (!checked) return kernel_failure(checked.error());
          const auto& record = *checked;
          if (!record) return kernel_failure(KernelError::not_found(req.path()));
          if (!record->is_directory) {
            return kernel_failure(KernelError::invalid_path("not a directory: " + req.path()));
          }
        }
        vfs::ReaddirResponse reply;
        reply.mutable_entries()->Reserve(static_cast<int>(entries.size()));
        for (auto& [name, type] : entries) {
          auto* entry = reply.add_entries();
          entry->set_name(std::move(name));
          entry->set_entry_type(type);
        }
        return reply;
      });
}

void VfsServiceImpl::mkdir(std::shared_ptr<CallContext> call) {
  serve<vfs::MkdirRequest, vfs::MkdirResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::MkdirRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::MkdirResponse> {
        auto made = self.kernel_->sys_mkdir(req.path(), ctx, req.parents(), req.exist_ok());
        if (!made) return kernel_failure(made.error());
        vfs::MkdirResponse reply;
        reply.set_hit(true);
        return reply;
      });
}

void VfsServiceImpl::remove(std::shared_ptr<CallContext> call) {
  serve<vfs::DeleteRequest, vfs::DeleteResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::DeleteRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::DeleteResponse> {
        auto removed = self.kernel_->sys_unlink(req.path(), ctx, req.recursive());
        if (!removed) return kernel_failure(removed.error());
        if (removed->lock_timed_out) return kernel_failure(self.lock_timeout(req.path()));
        vfs::DeleteResponse reply;
        reply.set_success(removed->success);
        reply.set_path(std::move(removed->path));
        reply.set_content_id(removed->old_content_id.value_or(""));
        reply.set_size(removed->old_size);
        reply.set_entry_type(removed->entry_type);
        return reply;
      });
}

void VfsServiceImpl::rename(std::shared_ptr<CallContext> call) {
  serve<vfs::RenameRequest, vfs::RenameResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::RenameRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::RenameResponse> {
        auto moved = self.kernel_->sys_rename(req.path(), req.new_path(), ctx);
        if (!moved) return kernel_failure(moved.error());
        if (moved->lock_timed_out) {
          return kernel_failure(self.lock_timeout(req.path() + " -> " + req.new_path()));
        }
        vfs::RenameResponse reply;
        reply.set_hit(moved->hit);
        reply.set_success(moved->success);
        reply.set_is_directory(moved->is_directory);
        if (moved->old_content_id) reply.set_old_content_id(std::move(*moved->old_content_id));
        if (moved->old_size) reply.set_old_size(*moved->old_size);
        if (moved->old_version) reply.set_old_version(*moved->old_version);
        if (moved->old_modified_at_ms) {
          reply.set_old_modified_at_ms(static_cast<std::uint64_t>(*moved->old_modified_at_ms));
        }
        return reply;
      });
}

void VfsServiceImpl::copy(std::shared_ptr<CallContext> call) {
  serve<vfs::CopyRequest, vfs::CopyResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::CopyRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::CopyResponse> {
        auto copied = self.kernel_->sys_copy(req.src(), req.dst(), ctx, true);
        if (!copied) return kernel_failure(copied.error());
        if (copied->lock_timed_out) {
          return kernel_failure(self.lock_timeout(req.src() + " -> " + req.dst()));
        }
        vfs::CopyResponse reply;
        reply.set_success(copied->success);
        reply.set_path(std::move(copied->path));
        if (copied->content_id) reply.set_content_id(std::move(*copied->content_id));
        reply.set_size(copied->size);
        reply.set_version(copied->version);
        reply.set_gen(copied->gen);
        return reply;
      });
}

void VfsServiceImpl::read(std::shared_ptr<CallContext> call) {
  serve<vfs::ReadRequest, vfs::ReadResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::ReadRequest& req, const OperationContext& ctx,
         CallContext& call, vfs::ReadResponse& reply) -> std::expected<void, std::string> {
        const auto start = std::chrono::steady_clock::now();
        const auto claimed = self.claim_wait(req.timeout_ms());
        const std::uint64_t wait = claimed.value_or(0);
        struct Release {
          VfsServiceImpl* service;
          std::uint64_t wait;
          ~Release() { service->release_wait(wait); }
        } release{&self, wait};
        // A wait on a pipe or stream is taken in slices so that a client that went away frees
        // its pool thread soon; a file read returns on the first pass.
        for (;;) {
          const std::uint64_t spent = elapsed_ms(start);
          const std::uint64_t left = spent >= wait ? 0 : wait - spent;
          const std::uint64_t slice = std::min(left, self.options_.wait_slice_ms);
          auto result = self.kernel_->sys_read_one(req.path(), ctx, true, slice, req.offset());
          if (!result) return kernel_failure(result.error());
          const bool waits =
              result->entry_type == kernel::DT_PIPE || result->entry_type == kernel::DT_STREAM;
          if (!result->content && waits && left > slice && !call.cancelled()) continue;
          // A wait this node cannot hold is said, never answered as a wait that found nothing.
          if (!result->content && waits && !claimed && !rt::wait_refused()) {
            call.fail(self.wait_refusal());
            return {};
          }
          if (result->content) {
            reply.set_size(result->content->size());
            reply.set_content(std::move(*result->content));
          }
          if (result->content_id) reply.set_content_id(std::move(*result->content_id));
          reply.set_gen(result->gen);
          reply.set_entry_type(result->entry_type);
          if (result->stream_next_offset) reply.set_stream_next_offset(*result->stream_next_offset);
          reply.set_post_hook_needed(result->post_hook_needed);
          return {};
        }
      },
      // The read stops on the call's own cancellation between its slices; the kernel's read
      // walks nothing that a cancel flag would stop.
      false);
}

void VfsServiceImpl::write(std::shared_ptr<CallContext> call) {
  serve<vfs::WriteRequest, vfs::WriteResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::WriteRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::WriteResponse> {
        auto result = self.kernel_->sys_write_one(req.path(), ctx, req.content(), 0, true);
        if (!result) return kernel_failure(result.error());
        // A write the kernel did not apply is a failure, never a success of size 0.
        if (!result->written)
          return std::unexpected(write_not_applied(req.path(), result->not_applied));
        vfs::WriteResponse reply;
        if (result->content_id) reply.set_content_id(std::move(*result->content_id));
        reply.set_gen(result->gen);
        reply.set_size(result->size);
        return reply;
      },
      // A write runs to its end once started, whoever goes away: nothing in it looks at a
      // cancel flag, so the call makes none.
      false);
}

void VfsServiceImpl::watch(std::shared_ptr<CallContext> call) {
  serve<vfs::WatchRequest, vfs::WatchResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::WatchRequest& req, const OperationContext& ctx,
         CallContext& call) -> Outcome<vfs::WatchResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        const auto start = std::chrono::steady_clock::now();
        const auto claimed = self.claim_wait(req.timeout_ms());
        if (!claimed) {
          call.fail(self.wait_refusal());
          return vfs::WatchResponse{};
        }
        const std::uint64_t wait = *claimed;
        struct Release {
          VfsServiceImpl* service;
          std::uint64_t wait;
          ~Release() { service->release_wait(wait); }
        } release{&self, wait};
        // Subscribed before the first slice and kept across slices, so nothing is missed between
        // them; the slices only let a call whose client went away stop soon.
        auto events = self.watch_hub_->subscribe(req.path());
        for (;;) {
          const std::uint64_t spent = elapsed_ms(start);
          const std::uint64_t left = spent >= wait ? 0 : wait - spent;
          const std::uint64_t slice = std::min(left, self.options_.wait_slice_ms);
          auto event = events->next(std::chrono::milliseconds(slice));
          // A pattern may cover paths the caller may not read: those events are not shown.
          if (event && !self.kernel_->check_permission(event->path, kernel::Access::Read, ctx)) {
            event.reset();
          }
          if (!event && elapsed_ms(start) < wait && !call.cancelled()) continue;
          vfs::WatchResponse reply;
          if (event) {
            reply.set_hit(true);
            reply.set_path(std::move(event->path));
            reply.set_event_type(std::string(kernel::event_kind_name(event->kind)));
          }
          return reply;
        }
      });
}

void VfsServiceImpl::lock(std::shared_ptr<CallContext> call) {
  serve<vfs::LockRequest, vfs::LockResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::LockRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::LockResponse> {
        // Taking or renewing a lock on a path changes what others may do there.
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Write, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        const std::uint64_t lease =
            std::min(req.timeout_ms() / 1000 + 1, self.options_.max_lock_lease_secs);
        auto id = self.kernel_->sys_lock(req.path(), req.lock_id(), 1, lease, holder_of(ctx));
        if (!id) return kernel_failure(id.error());
        vfs::LockResponse reply;
        if (*id) {
          reply.set_acquired(true);
          reply.set_lock_id(std::move(**id));
        }
        return reply;
      });
}

void VfsServiceImpl::stream_write_nowait(std::shared_ptr<CallContext> call) {
  serve<vfs::StreamWriteRequest, vfs::StreamWriteResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::StreamWriteRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::StreamWriteResponse> {
        const std::string not_landed = "stream append at " + req.path() +
                                       " did not land (no DT_STREAM backend accepted the frame)";
        auto offset = self.kernel_->stream_write_nowait(req.path(), req.data(), ctx);
        vfs::StreamWriteResponse reply;
        if (offset) {
          reply.set_offset(*offset);
          return reply;
        }
        if (offset.error().kind() == KernelError::Kind::StreamFull)
          return failure(kCodeInternal, not_landed);
        if (offset.error().kind() != KernelError::Kind::StreamNotFound)
          return kernel_failure(offset.error());
        // No stream or pipe there: the same write as Write's, which stores the data as the
        // whole file, and the offset is the size stored.
        auto written = self.kernel_->sys_write_one(req.path(), ctx, req.data(), 0, true);
        if (!written) return kernel_failure(written.error());
        if (!written->written) return failure(kCodeInternal, not_landed);
        reply.set_offset(written->size);
        return reply;
      });
}

void VfsServiceImpl::unlock(std::shared_ptr<CallContext> call) {
  serve<vfs::UnlockRequest, vfs::UnlockResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::UnlockRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::UnlockResponse> {
        // The kernel checks write access, and admits `force` only for an admin or system caller.
        auto released = self.kernel_->sys_unlock(req.path(), req.lock_id(), req.force(), ctx);
        if (!released) return kernel_failure(released.error());
        vfs::UnlockResponse reply;
        reply.set_hit(*released);
        return reply;
      });
}

void VfsServiceImpl::setattr(std::shared_ptr<CallContext> call) {
  serve<vfs::SetattrRequest, vfs::SetattrResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::SetattrRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::SetattrResponse> {
        kernel::SetattrRequest in;
        in.path = req.path();
        in.entry_type = req.entry_type();
        in.backend_name = req.backend_name();
        in.io_profile = req.io_profile();
        in.zone_id = req.zone_id().empty() ? std::string("root") : req.zone_id();
        in.is_external = req.is_external();
        in.capacity = req.capacity();
        if (req.has_mime_type()) in.mime_type = req.mime_type();
        if (req.has_modified_at_ms()) in.modified_at_ms = req.modified_at_ms();
        if (req.has_content_id()) in.content_id = req.content_id();
        if (req.has_size()) in.size = req.size();
        if (req.has_version()) in.version = req.version();
        if (req.has_created_at_ms()) in.created_at_ms = req.created_at_ms();

        if (req.entry_type() != kernel::DT_MOUNT) {
          // The system tree is the daemon's own: only a system caller may shape entries there.
          if (req.path().starts_with("/__sys__/") && !ctx.is_system) {
            return kernel_failure(
                KernelError::permission_denied("setattr under /__sys__/ needs a system context"));
          }
          if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Write, ctx);
              !allowed) {
            return kernel_failure(allowed.error());
          }
        } else {
          if (!ctx.is_admin && !ctx.is_system) {
            return failure(kCodePermissionDenied, "DT_MOUNT requires an admin or system context");
          }
          const std::string& type = req.backend_type();
          if (type.empty() && !req.backend_params().empty()) {
            return failure(
                kCodeInvalidArgument,
                "DT_MOUNT carries backend-construction params but no backend_type; refusing to "
                "install a phantom mount");
          }
          // A mount this server would not install is refused rather than answered as a success
          // that left nothing behind.
          if (type.empty()) {
            return failure(kCodeInvalidArgument,
                           "DT_MOUNT needs a backend_type; no mount was installed");
          }
          if (type == "cas-local" || type == "path_local" || type == "local_connector") {
            return failure(kCodeInternal,
                           "DT_MOUNT backend_type " + type +
                               " installs no mount through this server; no mount was "
                               "installed");
          }
          if (type != "s3" && type != "gcs" && type != "remote") {
            return failure(kCodeInternal,
                           "DT_MOUNT backend_type " + type +
                               " is not supported by this server; no mount was installed");
          }
          auto provider = kernel::object_store_provider();
          if (!provider) {
            return failure(kCodeInternal,
                           "no ObjectStoreProvider registered; cannot build DT_MOUNT backend");
          }
          kernel::BackendSpec spec;
          spec.backend_type = type;
          spec.backend_name = req.backend_name();
          spec.backend_params.insert(req.backend_params().begin(), req.backend_params().end());
          spec.peer_client = self.kernel_->peer_client_arc();
          spec.kernel_runtime = self.kernel_->peer_runtime().shared();
          spec.mount_path = req.path();
          spec.self_address = self.kernel_->self_address_string();
          auto built = provider->build(spec);
          if (!built) {
            return failure(kCodeInternal, "ObjectStoreProvider failed to build '" + type +
                                              "' backend for " + req.path() + ": " + built.error());
          }
          in.backend = std::move(built->backend);
          in.backend_metastore = std::move(built->metastore);
        }
        auto done = self.kernel_->sys_setattr(std::move(in));
        if (!done) return kernel_failure(done.error());
        vfs::SetattrResponse reply;
        reply.set_path(std::move(done->path));
        reply.set_created(done->created);
        reply.set_entry_type(static_cast<std::int32_t>(done->entry_type));
        return reply;
      });
}

void VfsServiceImpl::batch_read(std::shared_ptr<CallContext> call) {
  auto self = shared_from_this();
  authorize(call, [self, call](FrameResult r) {
    if (!r) {
      call->fail(std::move(r.error()));
      return;
    }
    self->run_blocking(call, [self, call, ctx = std::move(*r)] {
      auto& req = call->request_as<vfs::BatchReadRequest>();
      std::vector<kernel::BatchReadItem> items;
      items.reserve(static_cast<std::size_t>(req.items_size()));
      for (auto& item : *req.mutable_items()) {
        kernel::BatchReadItem in;
        in.path = std::move(*item.mutable_path());
        in.offset = item.offset();
        if (item.has_length()) in.length = item.length();
        in.timeout_ms = 5'000;
        items.push_back(std::move(in));
      }
      auto results = self->kernel_->sys_read(items, ctx);
      const std::uint64_t cap = self->options_.batch_read_cap_bytes;
      std::uint64_t total = 0;
      for (const auto& result : results) {
        if (!result) continue;
        if (result->content) {
          const std::uint64_t n = result->content->size();
          total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
        }
        if (total > cap) {
          call->fail(RpcStatus{StatusCode::ResourceExhausted,
                               "batch read response " + std::to_string(total) + " bytes exceeds " +
                                   std::to_string(cap / 1'048'576) + " MB"});
          return;
        }
      }
      vfs::BatchReadResponse reply;
      reply.mutable_items()->Reserve(static_cast<int>(results.size()));
      for (auto& result : results) {
        auto* entry = reply.add_items();
        if (!result) {
          entry->set_is_error(true);
          entry->set_error_payload(error_payload_from_kernel_error(result.error()));
          continue;
        }
        if (result->content) entry->set_content(std::move(*result->content));
        if (result->content_id) entry->set_content_id(std::move(*result->content_id));
        entry->set_gen(result->gen);
      }
      call->reply(reply);
    });
  });
}

void VfsServiceImpl::batch_stat(std::shared_ptr<CallContext> call) {
  auto self = shared_from_this();
  authorize(call, [self, call](FrameResult r) {
    if (!r) {
      call->fail(std::move(r.error()));
      return;
    }
    self->run_blocking(call, [self, call, ctx = std::move(*r)] {
      const auto& req = call->request_as<vfs::BatchStatRequest>();
      auto zone = self->chosen_zone(req.zone_id(), ctx);
      if (!zone) {
        call->fail(RpcStatus{StatusCode::PermissionDenied, zone.error()});
        return;
      }
      // A path the caller may not read is answered as not found: its entry tells nothing.
      std::vector<std::string> paths;
      std::vector<bool> readable;
      paths.reserve(static_cast<std::size_t>(req.paths_size()));
      for (const auto& path : req.paths()) {
        if (ctx.cancel.raised()) {
          call->fail(RpcStatus{StatusCode::Cancelled, "the client cancelled the call"});
          return;
        }
        auto allowed = self->kernel_->check_permission(path, kernel::Access::Read, ctx);
        // A caller of another cluster is refused as every other call refuses it, not answered
        // with entries that look like missing files.
        if (!allowed && ctx.foreign_trust_domain) {
          call->fail(RpcStatus{StatusCode::PermissionDenied, allowed.error().message()});
          return;
        }
        const bool ok = allowed.has_value();
        readable.push_back(ok);
        if (ok) paths.push_back(path);
      }
      auto results = self->kernel_->stat_batch_checked(paths, *zone);
      // An item has no error field, and answering "not found" for a path whose store failed
      // would tell the client something false: a failure to answer fails the call.
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i]) continue;
        const auto& e = results[i].error();
        spdlog::warn("BatchStat {}: {}", paths[i], e.to_string());
        call->fail(RpcStatus{e.kind() == kernel::KernelError::Kind::InvalidPath
                                 ? StatusCode::InvalidArgument
                                 : StatusCode::Internal,
                             "stat " + paths[i] + ": " + e.to_string()});
        return;
      }
      vfs::BatchStatResponse reply;
      std::size_t next = 0;
      for (bool ok : readable) {
        auto* entry = reply.add_items();
        if (!ok || next >= results.size()) continue;
        auto& record = *results[next++];
        if (!record) continue;
        fill_stat(*entry, std::move(*record));
      }
      call->reply(reply);
    });
  });
}

void VfsServiceImpl::batch_write(std::shared_ptr<CallContext> call) {
  auto self = shared_from_this();
  authorize(call, [self, call](FrameResult r) {
    if (!r) {
      call->fail(std::move(r.error()));
      return;
    }
    self->run_blocking(call, [self, call, ctx = std::move(*r)] {
      const auto& req = call->request_as<vfs::BatchWriteRequest>();
      vfs::BatchWriteResponse reply;
      reply.mutable_items()->Reserve(req.items_size());
      // One after another, in request order; a failed item does not stop the ones after it.
      for (const auto& item : req.items()) {
        auto* entry = reply.add_items();
        auto written = self->kernel_->write(item.path(), ctx, item.content(), 0);
        if (!written) {
          entry->set_is_error(true);
          entry->set_error_payload(error_payload_from_kernel_error(written.error()));
          continue;
        }
        // As in Write: an item the kernel did not apply (full stream or pipe, lock wait) failed.
        if (!written->written) {
          entry->set_is_error(true);
          entry->set_error_payload(write_not_applied(item.path(), written->not_applied));
          continue;
        }
        entry->set_content_id(written->content_id.value_or(""));
        entry->set_size(written->size);
        entry->set_gen(written->gen);
        entry->set_version(written->version);
      }
      call->reply(reply);
    });
  });
}

void VfsServiceImpl::get_xattr_bulk(std::shared_ptr<CallContext> call) {
  serve<vfs::GetXattrBulkRequest, vfs::GetXattrBulkResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::GetXattrBulkRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::GetXattrBulkResponse> {
        std::vector<std::string> paths(req.paths().begin(), req.paths().end());
        // The reply has no per-path error, so one path the caller may not read refuses the call.
        for (const auto& path : paths) {
          if (auto allowed = self.kernel_->check_permission(path, kernel::Access::Read, ctx);
              !allowed) {
            return kernel_failure(allowed.error());
          }
        }
        auto values = self.kernel_->get_xattr_bulk(paths, req.key());
        if (!values) return kernel_failure(values.error());
        vfs::GetXattrBulkResponse reply;
        for (auto& [path, value] : *values) {
          auto* entry = reply.add_items();
          entry->set_path(std::move(path));
          if (value) {
            entry->set_found(true);
            entry->set_value(std::move(*value));
          }
        }
        return reply;
      });
}

void VfsServiceImpl::generic_call(std::shared_ptr<CallContext> call) {
  auto self = shared_from_this();
  authorize(call, [self, call](FrameResult r) {
    if (!r) {
      call->fail(std::move(r.error()));
      return;
    }
    self->run_blocking(call, [self, call, ctx = std::move(*r)] {
      const auto& req = call->request_as<vfs::CallRequest>();
      call->reply(call_dispatch::dispatch(*self->kernel_, ctx, req.method(), req.payload()));
    });
  });
}

void VfsServiceImpl::get_xattr(std::shared_ptr<CallContext> call) {
  serve<vfs::GetXattrRequest, vfs::GetXattrResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::GetXattrRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::GetXattrResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        auto value = self.kernel_->get_xattr(req.path(), req.key());
        if (!value) return kernel_failure(value.error());
        vfs::GetXattrResponse reply;
        if (*value) {
          reply.set_found(true);
          reply.set_value(std::move(**value));
        }
        return reply;
      });
}

void VfsServiceImpl::set_xattr(std::shared_ptr<CallContext> call) {
  serve<vfs::SetXattrRequest, vfs::SetXattrResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::SetXattrRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::SetXattrResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Write, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        if (auto set = self.kernel_->set_xattr(req.path(), req.key(), req.value()); !set) {
          return kernel_failure(set.error());
        }
        return vfs::SetXattrResponse{};
      });
}

void VfsServiceImpl::close_pipe(std::shared_ptr<CallContext> call) {
  serve<vfs::IpcPathRequest, vfs::IpcCloseResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::IpcPathRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::IpcCloseResponse> {
        // Closing a pipe ends it for every writer and reader, so it needs write access.
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Write, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        if (auto other = self.kernel_->ipc_served_elsewhere(req.path())) {
          return kernel_failure(*other);
        }
        if (auto closed = self.kernel_->close_pipe(req.path()); !closed) {
          return kernel_failure(closed.error());
        }
        return vfs::IpcCloseResponse{};
      });
}

void VfsServiceImpl::close_all_pipes(std::shared_ptr<CallContext> call) {
  auto self = shared_from_this();
  frame_reply_form<vfs::IpcCloseResponse>(*this, call, [self, call](OperationContext ctx) {
    // Every pipe of the node is closed at once: an operator's action, never a user's.
    if (!ctx.is_admin && !ctx.is_system) {
      reply_kernel_error<vfs::IpcCloseResponse>(
          call,
          KernelError::permission_denied("closing every pipe needs an admin or system caller"));
      return;
    }
    self->run_blocking(call, [self, call] {
      self->kernel_->close_all_pipes();
      call->reply(vfs::IpcCloseResponse{});
    });
  });
}

void VfsServiceImpl::close_stream(std::shared_ptr<CallContext> call) {
  serve<vfs::IpcPathRequest, vfs::IpcCloseResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::IpcPathRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::IpcCloseResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Write, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        if (auto closed = self.kernel_->close_stream(req.path()); !closed) {
          return kernel_failure(closed.error());
        }
        return vfs::IpcCloseResponse{};
      });
}

void VfsServiceImpl::has_stream(std::shared_ptr<CallContext> call) {
  serve<vfs::IpcPathRequest, vfs::IpcHasResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::IpcPathRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::IpcHasResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        // Only the open streams of this daemon count; the lookup never opens one.
        vfs::IpcHasResponse reply;
        reply.set_hit(self.kernel_->streams().get(req.path()) != nullptr);
        if (!reply.hit()) {
          if (auto other = self.kernel_->ipc_served_elsewhere(req.path())) return kernel_failure(*other);
        }
        return reply;
      });
}

void VfsServiceImpl::stream_read_at(std::shared_ptr<CallContext> call) {
  serve<vfs::StreamReadAtRequest, vfs::StreamReadAtResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::StreamReadAtRequest& req, const OperationContext& ctx,
         CallContext& call) -> Outcome<vfs::StreamReadAtResponse> {
        const auto start = std::chrono::steady_clock::now();
        const auto claimed = req.blocking() ? self.claim_wait(req.timeout_ms()) : std::optional<std::uint64_t>(0);
        const std::uint64_t wait = claimed.value_or(0);
        struct Release {
          VfsServiceImpl* service;
          std::uint64_t wait;
          ~Release() { service->release_wait(wait); }
        } release{&self, wait};
        auto answer_empty = [&](bool timed_out) {
          vfs::StreamReadAtResponse reply;
          reply.set_next_offset(req.offset());
          reply.set_empty(true);
          reply.set_timed_out(timed_out);
          return reply;
        };
        auto answer_entry = [&](std::string payload, std::uint64_t next) {
          vfs::StreamReadAtResponse reply;
          reply.set_payload(std::move(payload));
          reply.set_next_offset(next);
          return reply;
        };
        if (wait == 0) {
          if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
              !allowed) {
            return kernel_failure(allowed.error());
          }
          if (auto other = self.kernel_->ipc_served_elsewhere(req.path())) {
            return kernel_failure(*other);
          }
          if (!claimed) {
            // A blocking read this node cannot let wait: an entry there is answered, and the
            // wait it would take is refused, never answered as one that found nothing.
            auto entry = self.kernel_->sys_stream_read_at(req.path(), req.offset(), 1, ctx);
            if (entry) return answer_entry(std::move(entry->first), entry->second);
            if (entry.error().kind() != KernelError::Kind::WouldBlock) return kernel_failure(entry.error());
            if (!rt::wait_refused()) call.fail(self.wait_refusal());
            return answer_empty(false);
          }
          auto entry = self.kernel_->streams().read_at(req.path(), req.offset());
          if (!entry) return kernel_failure(kernel::from_stream_error(entry.error()));
          if (!*entry) return answer_empty(false);
          return answer_entry(std::move((*entry)->payload), (*entry)->next_offset);
        }
        // The wait is taken in slices so that a client that went away frees its pool thread soon.
        for (;;) {
          const std::uint64_t spent = elapsed_ms(start);
          const std::uint64_t left = spent >= wait ? 0 : wait - spent;
          const std::uint64_t slice =
              std::max<std::uint64_t>(1, std::min(left, self.options_.wait_slice_ms));
          auto entry = self.kernel_->sys_stream_read_at(req.path(), req.offset(), slice, ctx);
          if (entry) return answer_entry(std::move(entry->first), entry->second);
          if (entry.error().kind() != KernelError::Kind::WouldBlock) {
            return kernel_failure(entry.error());
          }
          if (left > slice && !call.cancelled()) continue;
          return answer_empty(true);
        }
      });
}

void VfsServiceImpl::stream_collect_all(std::shared_ptr<CallContext> call) {
  serve<vfs::IpcPathRequest, vfs::StreamCollectAllResponse>(
      call,
      [](VfsServiceImpl& self, const vfs::IpcPathRequest& req,
         const OperationContext& ctx) -> Outcome<vfs::StreamCollectAllResponse> {
        if (auto allowed = self.kernel_->check_permission(req.path(), kernel::Access::Read, ctx);
            !allowed) {
          return kernel_failure(allowed.error());
        }
        if (auto other = self.kernel_->ipc_served_elsewhere(req.path())) {
          return kernel_failure(*other);
        }
        auto stream = self.kernel_->streams().find_or_materialize(req.path());
        if (!stream) {
          return kernel_failure(
              kernel::from_stream_error(kernel::StreamManagerError::not_found(req.path())));
        }
        // The reply is bounded by the message limit: reserve no more than may be returned and
        // stop with an error once the entries pass it, rather than build an unbounded buffer.
        const std::size_t limit = self.options_.max_message_bytes;
        std::string out;
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            stream->tail_offset() - std::min(stream->tail_offset(), stream->earliest_offset()),
            limit)));
        std::uint64_t offset = stream->earliest_offset();
        for (;;) {
          auto entry = stream->read_at(offset);
          if (!entry) {
            const auto kind = entry.error().kind;
            if (kind == kernel::StreamError::Kind::Empty ||
                kind == kernel::StreamError::Kind::ClosedEmpty) {
              break;
            }
            return kernel_failure(kernel::from_stream_error(
                kernel::StreamManagerError::from_backend(std::move(entry.error()))));
          }
          if (entry->payload.size() > limit - out.size()) {
            return std::unexpected(encode_error_payload(
                kCodeInternal, "stream " + req.path() + " holds more than " +
                                   std::to_string(limit) +
                                   " bytes; read it entry by entry with StreamReadAt"));
          }
          out += entry->payload;
          if (entry->next_offset <= offset) break;  // a backend that does not advance ends here
          offset = entry->next_offset;
        }
        vfs::StreamCollectAllResponse reply;
        reply.set_payload(std::move(out));
        return reply;
      });
}

// ---------------------------------------------------------------- routes

VfsServiceImpl::Handler VfsServiceImpl::handler_for(std::string_view name) {
  static const std::array<std::pair<std::string_view, Handler>, 28> table{{
      {"Ping", &VfsServiceImpl::ping},
      {"HasPipe", &VfsServiceImpl::has_pipe},
      {"Stat", &VfsServiceImpl::stat},
      {"Readdir", &VfsServiceImpl::readdir},
      {"Mkdir", &VfsServiceImpl::mkdir},
      {"Delete", &VfsServiceImpl::remove},
      {"Rename", &VfsServiceImpl::rename},
      {"Read", &VfsServiceImpl::read},
      {"Write", &VfsServiceImpl::write},
      {"Watch", &VfsServiceImpl::watch},
      {"Copy", &VfsServiceImpl::copy},
      {"Lock", &VfsServiceImpl::lock},
      {"StreamWriteNowait", &VfsServiceImpl::stream_write_nowait},
      {"Unlock", &VfsServiceImpl::unlock},
      {"Setattr", &VfsServiceImpl::setattr},
      {"Call", &VfsServiceImpl::generic_call},
      {"BatchRead", &VfsServiceImpl::batch_read},
      {"BatchStat", &VfsServiceImpl::batch_stat},
      {"BatchWrite", &VfsServiceImpl::batch_write},
      {"GetXattrBulk", &VfsServiceImpl::get_xattr_bulk},
      {"GetXattr", &VfsServiceImpl::get_xattr},
      {"SetXattr", &VfsServiceImpl::set_xattr},
      {"ClosePipe", &VfsServiceImpl::close_pipe},
      {"CloseAllPipes", &VfsServiceImpl::close_all_pipes},
      {"CloseStream", &VfsServiceImpl::close_stream},
      {"HasStream", &VfsServiceImpl::has_stream},
      {"StreamReadAt", &VfsServiceImpl::stream_read_at},
      {"StreamCollectAll", &VfsServiceImpl::stream_collect_all},
  }};
  for (const auto& [n, h] : table) {
    if (n == name) return h;
  }
  return &VfsServiceImpl::unimplemented;
}

InlinePredicate never_waits(std::string_view method_name) {
  // Look-ups of what this node holds: a row, a directory's rows, a pipe or stream by name, an
  // attribute. A Read asks for no wait only without timeout_ms; one with it may wait on a pipe
  // or a stream. Writes wait for their proposal's commit, Watch and Lock for others, Call and
  // the batches for whatever they carry: those go to the pool.
  static constexpr std::array<std::string_view, 6> kLookUps{"Ping",    "Stat",     "Readdir",
                                                            "HasPipe", "HasStream", "GetXattr"};
  for (std::string_view name : kLookUps) {
    if (name == method_name) {
      return [](const google::protobuf::Message&) { return true; };
    }
  }
  if (method_name == "Read") {
    return [](const google::protobuf::Message& request) {
      return static_cast<const vfs::ReadRequest&>(request).timeout_ms() == 0;
    };
  }
  return nullptr;
}

std::shared_ptr<VfsServiceImpl> build_vfs_routes(
    RouteTable& routes, std::shared_ptr<kernel::Kernel> kernel, std::shared_ptr<AuthProvider> auth,
    std::shared_ptr<VerifierSlot> verifier_slot, std::shared_ptr<DataPlaneReady> gate,
    std::string version, rt::Handle runtime, VfsServiceOptions options) {
  auto service = std::make_shared<VfsServiceImpl>(std::move(kernel), std::move(auth),
                                                  std::move(verifier_slot), std::move(gate),
                                                  std::move(version), std::move(runtime), options);
  const UnaryLimits limits{options.max_message_bytes, options.max_message_bytes,
                           service->request_budget()};
  routes.add_prefix(std::string(wire::kVfsServicePrefix),
                    [service, limits](::grpc::GenericServerContext* ctx) {
                      const wire::VfsMethod* method = wire::find_vfs_method(ctx->method());
                      if (method == nullptr) return unimplemented_method_reply();
                      VfsServiceImpl::Handler handler = VfsServiceImpl::handler_for(method->name);
                      return start_unary_call(
                          ctx, method->request,
                          [service, handler](std::shared_ptr<CallContext> call) {
                            ((*service).*handler)(std::move(call));
                          },
                          limits, never_waits(method->name));
                    });
  // A Write is served on gRPC's request threads, from the thread that reads its body to the
  // answer: it waits for its proposal's commit, which no polling thread may, and a hand-over to a
  // pool thread and back would cost a small write more than its own work. Look-ups (see
  // never_waits) are served by the pollers.
  for (const wire::VfsMethod& method : wire::vfs_methods()) {
    if (method.name != "Write") continue;
    BlockingRoutes::InlinePredicate runs_inline = [](const google::protobuf::Message&) {
      return true;
    };
    VfsServiceImpl::Handler handler = VfsServiceImpl::handler_for(method.name);
    routes.blocking().add(
        std::string(method.path), method.request,
        [service, handler](std::shared_ptr<CallContext> call) {
          ((*service).*handler)(std::move(call));
        },
        limits, std::move(runs_inline));
  }
  return service;
}

void configure_vfs_server(::grpc::ServerBuilder& builder, std::size_t max_message_bytes,
                          std::size_t slack) {
  const std::size_t receive = max_message_bytes + slack;
  builder.SetMaxReceiveMessageSize(
      static_cast<int>(std::min<std::size_t>(receive, std::numeric_limits<int>::max())));
  builder.SetMaxSendMessageSize(-1);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
}

}  // namespace torvi::transport
