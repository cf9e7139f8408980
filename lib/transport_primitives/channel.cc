#include "lib/transport_primitives/channel.h"

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/slice.h>
#include <openssl/x509.h>

#include <algorithm>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "lib/crypto/pem.h"
#include "lib/rt/return_path.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "lib/transport_primitives/openssl_util.h"

namespace torvi::transport_primitives {
namespace {

std::unexpected<TransportError> refused(std::string text) {
  return std::unexpected(TransportError::grpc_transport(std::move(text)));
}

struct ParsedTarget {
  bool https = false;
  std::string host;  // IPv6 with its brackets
  std::uint16_t port = 0;
};

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

// An http or https URI with a host, an optional port and at most an empty path. Everything else,
// including a bare "host:port", is refused: what a peer address may name is exactly a server.
std::expected<ParsedTarget, std::string> parse_target(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected("'" + std::string(text) + "': " + std::string(why));
  };
  ParsedTarget t;
  std::string_view rest;
  if (starts_with_ci(text, "https://")) {
    t.https = true;
    rest = text.substr(8);
  } else if (starts_with_ci(text, "http://")) {
    rest = text.substr(7);
  } else {
    return fail("expected an http:// or https:// URI");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") {
    return fail("a path, query or fragment is not allowed");
  }
  if (authority.empty()) return fail("empty host");
  if (authority.find('@') != std::string_view::npos) return fail("user information is not allowed");
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    const std::string_view inner = authority.substr(1, close - 1);
    if (inner.empty() || inner.find(':') == std::string_view::npos ||
        !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
        })) {
      return fail("invalid IPv6 address");
    }
    t.host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid authority");
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return fail("empty host");
    if (!std::all_of(host.begin(), host.end(), is_host_char)) {
      return fail("invalid character in host");
    }
    t.host = std::string(host);
  }
  if (has_port) {
    if (port_text.empty() || port_text.size() > 5 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail("invalid port");
    }
    const unsigned long port = std::stoul(std::string(port_text));
    if (port == 0 || port > 65535) return fail("invalid port");
    t.port = static_cast<std::uint16_t>(port);
  } else {
    t.port = t.https ? 443 : 80;
  }
  return t;
}

int clamp_ms(std::chrono::milliseconds d) {
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, INT32_MAX));
}

std::chrono::system_clock::time_point deadline_in(std::chrono::milliseconds d) {
  return std::chrono::system_clock::now() + d;
}

// Everything one call needs until gRPC reports it done, kept alive by the completion callback
// too, so a caller that goes away early never leaves gRPC with a dangling context.
struct CallState {
  explicit CallState(std::shared_ptr<grpc::Channel> c) : channel(std::move(c)) {}
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  std::atomic<bool> timed_out{false};
};

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  grpc::Slice slice(owned->data(), owned->size(),
                    [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return grpc::ByteBuffer(&slice, 1);
}

// One call's finish, as it comes back through the process's client queue.
struct QueuedUnary final : QueueEvent {
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call;
  grpc::Status status;
  std::function<void(grpc::Status)> done;

  void fire(bool) override {
    auto told = std::move(done);
    auto status_now = std::move(status);
    delete this;
    told(std::move(status_now));
  }
};

asio::awaitable<grpc::Status> start_call(std::shared_ptr<CallState> state, const std::string& method) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        CallState* raw = state.get();
        // The caller resumes on its own executor, and the call's state is let go there before it
        // does. The caller's runtime may have ended meanwhile: the return path keeps its
        // io_context alive.
        rt::ReturnPath back(asio::get_associated_executor(*h));
        auto then = [h, state, back](grpc::Status status) mutable {
          auto ex = asio::get_associated_executor(*h);
          back.post(ex, [h = std::move(h), state = std::move(state), status = std::move(status)]() mutable {
            state.reset();
            std::move (*h)(std::move(status));
          });
        };
        start_unary_queued(raw->channel, &raw->context, method, &raw->request, &raw->reply,
                           std::move(then));
      },
      asio::use_awaitable);
}

// Connectivity watches of every dial, completed on the process's client queue. Its threads
// also drive gRPC's sockets: without a queue being polled, gRPC notices a refused or finished
// connect only at its backup poll, seconds later.
struct StateChanged final : QueueEvent {
  std::function<void(bool)> then;
  void fire(bool ok) override {
    auto told = std::move(then);
    delete this;
    told(ok);
  }
};

// Completes with true when the channel left `last`, false when `deadline` came first.
asio::awaitable<bool> state_changed(const std::shared_ptr<::grpc::Channel>& channel, grpc_connectivity_state last,
                                    std::chrono::system_clock::time_point deadline) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The waiting coroutine (and the channel it holds) is never released on the queue's
        // thread: the handler moves to the caller's executor.
        rt::ReturnPath back(asio::get_associated_executor(*h));
        auto* event = new StateChanged;
        event->then = [h, back](bool ok) mutable {
          auto ex = asio::get_associated_executor(*h);
          back.post(ex, [h = std::move(h), ok]() mutable { std::move (*h)(ok); });
        };
        channel->NotifyOnStateChange(last, deadline, &PolledQueue::client().cq(), event);
      },
      asio::use_awaitable);
}

// Waits until `channel` is connected, at most `limit`: an idle channel (a new one, or one after
// a drop) is asked to connect; a refused or failed attempt ends the wait at once.
asio::awaitable<std::expected<void, TransportError>> connected_within(const std::shared_ptr<::grpc::Channel>& channel,
                                                                      const std::string& target,
                                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::system_clock::now() + limit;
  for (grpc_connectivity_state state = channel->GetState(true);;) {
    if (state == GRPC_CHANNEL_READY) co_return std::expected<void, TransportError>{};
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      co_return std::unexpected(TransportError::grpc_transport(
          "connect " + target + ": connection failed (refused, unreachable or TLS handshake "
          "refused)"));
    }
    if (!co_await state_changed(channel, state, deadline)) {
      co_return std::unexpected(TransportError::grpc_transport("connect " + target + ": not connected within " +
                                                               format_duration(limit)));
    }
    state = channel->GetState(true);
  }
}

}  // namespace

void CallKeeper::keep(std::shared_ptr<void> finished) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      kept_.push_back(std::move(finished));
      return;
    }
  }
  back_.post(release_on_, [finished = std::move(finished)]() mutable { finished.reset(); });
}

void CallKeeper::release() {
  std::vector<std::shared_ptr<void>> going;
  {
    std::lock_guard lock(mu_);
    going.swap(kept_);
  }
}

void CallKeeper::close() {
  std::vector<std::shared_ptr<void>> going;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    going.swap(kept_);
  }
}

void start_unary_queued(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* context,
                        const std::string& method, const grpc::ByteBuffer* request, grpc::ByteBuffer* reply,
                        std::function<void(grpc::Status)> done) {
  auto* call = new QueuedUnary;
  call->done = std::move(done);
  PolledQueue& queue = PolledQueue::client();
  grpc::GenericStub stub(channel);
  call->call = stub.PrepareUnaryCall(context, method, *request, &queue.cq());
  call->call->StartCall();
  call->call->Finish(reply, &call->status, call);
}

void Channel::start_unary(const std::string& method, std::string request, std::chrono::milliseconds call_timeout,
                          std::function<void(UnaryReply)> done, const std::shared_ptr<CallKeeper>& keeper) const {
  start(method, std::move(request), call_timeout, std::move(done), keeper, false);
}

void Channel::start_unary_telling(const std::string& method, std::string request,
                                  std::chrono::milliseconds call_timeout,
                                  std::function<void(UnaryReply)> done,
                                  const std::shared_ptr<CallKeeper>& keeper) const {
  start(method, std::move(request), call_timeout, std::move(done), keeper, true);
}

void Channel::start(const std::string& method, std::string request,
                    std::chrono::milliseconds call_timeout, std::function<void(UnaryReply)> done,
                    const std::shared_ptr<CallKeeper>& keeper, bool tell) const {
  struct Started {
    explicit Started(const std::shared_ptr<grpc::Channel>& channel) : call(channel) {}
    CallState call;
    std::function<void(UnaryReply)> done;
    std::optional<asio::steady_timer> limit;
  };
  auto started = std::make_shared<Started>(channel_);
  started->done = std::move(done);
  started->call.context.set_deadline(
      deadline_in(tell ? call_timeout : std::min(call_timeout, request_timeout_)));
  started->call.request = to_byte_buffer(std::move(request));
  if (tell && request_timeout_ < call_timeout) {
    // The handler runs on the keeper's executor and holds the call weakly: it is never what
    // keeps the call's channel alive.
    started->limit.emplace(keeper->executor(), request_timeout_);
    started->limit->async_wait([weak = std::weak_ptr<Started>(started)](std::error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) {
        s->call.timed_out.store(true);
        s->call.context.TryCancel();
      }
    });
  }
  CallState* raw = &started->call;
  auto then = [started, keeper](grpc::Status status) mutable {
    if (started->limit) started->limit->cancel();
    UnaryReply out;
    out.status = std::move(status);
    if (started->call.timed_out.load() && out.status.error_code() == grpc::StatusCode::CANCELLED) {
      out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    if (out.status.ok() && !started->call.reply.Dump(&out.slices).ok()) {
      out.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "unreadable reply");
    }
    started->done(std::move(out));
    // What `done` holds goes with the call, on a thread of the owner's choosing.
    keeper->keep(std::move(started));
  };
  start_unary_queued(raw->channel, &raw->context, method, &raw->request, &raw->reply, std::move(then));
}

namespace {

// The completion queue a thread waits on for the calls it makes itself (Channel::call_here). One
// per thread, made on its first such call; a thread has at most one call on it at a time. Shut
// down and drained when the thread ends.
class ThreadQueue {
 public:
  ThreadQueue() = default;
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;
  ~ThreadQueue() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  grpc::CompletionQueue& queue() { return queue_; }

 private:
  grpc::CompletionQueue queue_;
};

grpc::CompletionQueue& thread_queue() {
  thread_local ThreadQueue mine;
  return mine.queue();
}

}  // namespace

UnaryReply Channel::call_here(const std::string& method, std::string_view request,
                              std::chrono::milliseconds call_timeout) const {
  grpc::CompletionQueue& queue = thread_queue();
  grpc::GenericStub stub(channel_);
  grpc::ClientContext context;
  context.set_deadline(deadline_in(call_timeout));
  grpc::Slice bytes(request.data(), request.size());
  const grpc::ByteBuffer sent(&bytes, 1);
  grpc::ByteBuffer received;
  grpc::Status status;
  auto call = stub.PrepareUnaryCall(&context, method, sent, &queue);
  call->StartCall();
  int finished_tag = 0;
  call->Finish(&received, &status, &finished_tag);
  // The channel's own limit ends the call here when it is shorter than what the server was told.
  const auto limit = deadline_in(std::min(call_timeout, request_timeout_));
  bool cut = false;
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const auto next = cut ? (queue.Next(&tag, &ok) ? grpc::CompletionQueue::GOT_EVENT
                                                   : grpc::CompletionQueue::SHUTDOWN)
                          : queue.AsyncNext(&tag, &ok, limit);
    if (next == grpc::CompletionQueue::TIMEOUT) {
      cut = true;
      context.TryCancel();
      continue;
    }
    // The queue is shut down only as its thread ends, and this call is the only one on it.
    if (next == grpc::CompletionQueue::SHUTDOWN || tag == &finished_tag) break;
  }
  UnaryReply out;
  out.status = std::move(status);
  if (cut && out.status.error_code() == grpc::StatusCode::CANCELLED) {
    out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  if (out.status.ok() && !received.Dump(&out.slices).ok()) {
    out.status = grpc::Status(grpc::StatusCode::INTERNAL, "unreadable reply");
  }
  return out;
}

namespace {

// A call started on a polled queue: its finish and its time limit come back through the queue as
// events, and it goes once the last has fired. A queue handed over to a new thread while its old
// one is still busy is drained by both for a moment, so the two may fire on different threads.
class PolledCall {
 public:
  PolledCall(std::shared_ptr<grpc::Channel> channel, PolledQueue& queue,
             std::function<void(UnaryReply)>& done)
      : channel_(std::move(channel)), queue_(queue), done_(std::move(done)) {}

  // False, with `done` given back, once the queue has stopped.
  bool start(const std::string& method, std::string_view request,
             std::chrono::system_clock::time_point told, std::chrono::system_clock::time_point limit,
             std::function<void(UnaryReply)>& done) {
    context_.set_deadline(told);
    if (!queue_.enter(&context_)) {
      done = std::move(done_);
      return false;
    }
    const bool limited = limit < told;
    pending_.store(limited ? 2 : 1);
    grpc::GenericStub stub(channel_);
    grpc::Slice bytes(request.data(), request.size());
    const grpc::ByteBuffer sent(&bytes, 1);
    call_ = stub.PrepareUnaryCall(&context_, method, sent, &queue_.cq());
    call_->StartCall();
    // The channel's own limit ends the call here when it is shorter than what the server was
    // told. Set before the finish is asked for, so that the finish always finds it set.
    if (limited) limit_.Set(&queue_.cq(), limit, &limited_);
    call_->Finish(&received_, &status_, &finished_);
    return true;
  }

 private:
  struct Event final : QueueEvent {
    Event(PolledCall& c, bool f) : call(c), finish(f) {}
    void fire(bool ok) override { finish ? call.finished() : call.limited(ok); }
    PolledCall& call;
    const bool finish;
  };

  void limited(bool ok) {
    if (ok && !over_.load()) {
      cut_.store(true);
      context_.TryCancel();
    }
    let_go();
  }

  void finished() {
    over_.store(true);
    UnaryReply out;
    out.status = std::move(status_);
    if (cut_.load() && out.status.error_code() == grpc::StatusCode::CANCELLED) {
      out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
    }
    if (out.status.ok() && !received_.Dump(&out.slices).ok()) {
      out.status = grpc::Status(grpc::StatusCode::INTERNAL, "unreadable reply");
    }
    // A limit still set comes back at once, cancelled.
    limit_.Cancel();
    auto done = std::move(done_);
    let_go();
    done(std::move(out));
  }

  void let_go() {
    if (pending_.fetch_sub(1) != 1) return;
    queue_.leave(&context_);
    delete this;
  }

  std::shared_ptr<grpc::Channel> channel_;
  PolledQueue& queue_;
  std::function<void(UnaryReply)> done_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call_;
  grpc::ByteBuffer received_;
  grpc::Status status_;
  grpc::Alarm limit_;
  Event finished_{*this, true};
  Event limited_{*this, false};
  std::atomic<int> pending_{0};
  std::atomic<bool> over_{false};
  std::atomic<bool> cut_{false};
};

}  // namespace

bool Channel::start_polled(const std::string& method, std::string_view request,
                           std::chrono::milliseconds call_timeout, PolledQueue& queue,
                           std::function<void(UnaryReply)>& done) const {
  auto* call = new PolledCall(channel_, queue, done);
  if (!call->start(method, request, deadline_in(call_timeout),
                   deadline_in(std::min(call_timeout, request_timeout_)), done)) {
    delete call;
    return false;
  }
  return true;
}

std::string status_display(const grpc::Status& status) {
  std::string out = status_code_name(static_cast<int>(status.error_code())) + " (" +
                    std::to_string(static_cast<int>(status.error_code())) + ")";
  if (!status.error_message().empty()) out += ": " + status.error_message();
  return out;
}

ChannelOptions peer_channel_options() {
  ChannelOptions o;
  o.connect_timeout = kPeerConnectTimeout;
  o.request_timeout = kPeerRequestTimeout;
  o.tcp_keepalive = kPeerTcpKeepalive;
  o.keepalive_interval = kPeerKeepaliveInterval;
  o.keepalive_timeout = kPeerKeepaliveTimeout;
  o.max_receive_message_bytes = kPeerMaxMessageBytes;
  o.max_send_message_bytes = kPeerMaxMessageBytes;
  return o;
}

std::string peer_target(std::string_view address, bool tls) {
  if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
  return std::string(tls ? "https://" : "http://") + std::string(address);
}

asio::awaitable<UnaryReply> Channel::unary(std::string method, std::string request,
                                           std::optional<std::chrono::milliseconds> call_timeout,
                                           asio::cancellation_slot cancel) const {
  auto state = std::make_shared<CallState>(channel_);
  const auto sent = call_timeout.value_or(request_timeout_);
  state->context.set_deadline(deadline_in(sent));
  state->request = to_byte_buffer(std::move(request));
  // The server learns the call's own deadline; a shorter channel limit is enforced here.
  std::optional<asio::steady_timer> limit;
  if (request_timeout_ < sent) {
    limit.emplace(co_await asio::this_coro::executor, request_timeout_);
    limit->async_wait([state](std::error_code ec) {
      if (ec) return;
      state->timed_out.store(true);
      state->context.TryCancel();
    });
  }
  // The handler holds the call weakly: it may outlive the call in the slot until cleared, and
  // must never be what keeps the call's channel alive.
  if (cancel.is_connected()) {
    cancel.assign([weak = std::weak_ptr<CallState>(state)](asio::cancellation_type) {
      if (auto s = weak.lock()) s->context.TryCancel();
    });
  }
  UnaryReply out;
  out.status = co_await start_call(state, method);
  if (cancel.is_connected()) cancel.clear();
  if (limit) limit->cancel();
  if (state->timed_out.load() && out.status.error_code() == grpc::StatusCode::CANCELLED) {
    out.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  if (!out.status.ok()) co_return std::move(out);
  if (!state->reply.Dump(&out.slices).ok()) {
    out.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "unreadable reply");
  }
  co_return std::move(out);
}

std::string_view UnaryReply::bytes() {
  if (slices.size() == 1) {
    return {reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()};
  }
  if (joined.empty() && !slices.empty()) {
    std::size_t total = 0;
    for (const auto& sl : slices) total += sl.size();
    joined.reserve(total);
    for (const auto& sl : slices) joined.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
    slices.clear();
  }
  return joined;
}

asio::awaitable<std::expected<Channel, TransportError>> connect_channel(std::string target,
                                                                       ChannelOptions options) {
  auto parsed = parse_target(target);
  if (!parsed) co_return std::unexpected(TransportError::invalid_address(parsed.error()));
  ClientEndpoint endpoint =
      client_endpoint("dns:///" + parsed->host + ":" + std::to_string(parsed->port));
  auto& args = endpoint.arguments;
  // A fresh dial of its own: gRPC would otherwise hand a new channel the process-wide
  // connection (or the failed, backing-off one) of an earlier channel to the same target.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC's own bound on one connection attempt, a little past ours so that a silent peer reads
  // as our time-out rather than as a failed attempt; reconnects after a drop start soon.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              clamp_ms(options.connect_timeout + std::chrono::seconds(1)));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2'000);
  if (options.keepalive_interval) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, clamp_ms(*options.keepalive_interval));
    // Idle connections too, and without gRPC's default cap of two pings between data frames.
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  }
  if (options.keepalive_timeout) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, clamp_ms(*options.keepalive_timeout));
  }
  if (options.max_receive_message_bytes) args.SetMaxReceiveMessageSize(*options.max_receive_message_bytes);
  if (options.max_send_message_bytes) args.SetMaxSendMessageSize(*options.max_send_message_bytes);
  if (options.tls) {
    auto secured = apply_tls(std::move(endpoint), *options.tls);
    if (!secured) co_return std::unexpected(std::move(secured.error()));
    endpoint = std::move(*secured);
  }
  auto channel = endpoint.connect();
  if (!channel) co_return std::unexpected(TransportError::grpc_transport("channel refused by gRPC"));
  if (auto up = co_await connected_within(channel, target, options.connect_timeout); !up) {
    co_return std::unexpected(std::move(up.error()));
  }
  co_return Channel(std::move(channel), options.request_timeout);
}

asio::awaitable<std::expected<void, TransportError>> Channel::ensure_connected(std::string_view name,
                                                                             std::chrono::milliseconds limit) const {
  if (channel_->GetState(false) == GRPC_CHANNEL_READY) co_return std::expected<void, TransportError>{};
  co_return co_await connected_within(channel_, std::string(name), limit);
}

std::shared_ptr<grpc::Channel> ClientEndpoint::connect() const {
  return grpc::CreateCustomChannel(target, credentials, arguments);
}

ClientEndpoint client_endpoint(std::string target) {
  ClientEndpoint e{std::move(target), grpc::InsecureChannelCredentials(), {}};
  e.arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return e;
}

std::expected<ClientEndpoint, TransportError> apply_tls(ClientEndpoint endpoint,
                                                        const TlsConfig& tls) {
  ensure_crypto_provider();
  // gRPC accepts any text here and fails only at connect time; check the material now so the
  // caller learns at once what is wrong.
  auto ca = certificate_ders(tls.ca_pem, "CA");
  if (!ca) return refused(ca.error());
  if (ca->empty()) return refused("CA PEM has no CERTIFICATE block");
  std::string error;
  for (const auto& der : *ca) {
    if (!detail::parse_certificate(der, error)) return refused("CA certificate: " + error);
  }
  auto chain = certificate_ders(tls.cert_pem, "client cert");
  if (!chain) return refused(chain.error());
  if (chain->empty()) return refused("client cert PEM has no CERTIFICATE block");
  std::vector<detail::X509Ptr> certs;
  for (const auto& der : *chain) {
    auto c = detail::parse_certificate(der, error);
    if (!c) return refused("client certificate: " + error);
    certs.push_back(std::move(c));
  }
  auto key_blocks = crypto::parse_pem_blocks(tls.key_pem);
  if (!key_blocks) return refused("client key PEM: " + key_blocks.error());
  const crypto::PemBlock* key_block = nullptr;
  for (const auto& b : *key_blocks) {
    if (b.label == "PRIVATE KEY" || b.label == "RSA PRIVATE KEY" || b.label == "EC PRIVATE KEY") {
      key_block = &b;
      break;
    }
  }
  if (key_block == nullptr) return refused("client key PEM has no private key block");
  auto key = detail::parse_private_key(key_block->contents, key_block->label == "PRIVATE KEY", error);
  if (!key) return refused("client key: " + error);
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    return refused("client key: " +
                   detail::take_openssl_error("the key does not match the certificate"));
  }

  grpc::SslCredentialsOptions options;
  for (const auto& der : *ca) options.pem_root_certs += crypto::encode_pem_block("CERTIFICATE", der);
  for (const auto& der : *chain) options.pem_cert_chain += crypto::encode_pem_block("CERTIFICATE", der);
  options.pem_private_key = crypto::encode_pem_block(key_block->label, key_block->contents);
  auto creds = grpc::SslCredentials(options);
  if (!creds) return refused("TLS credentials refused by gRPC");
  endpoint.credentials = std::move(creds);
  endpoint.arguments.SetSslTargetNameOverride(kTlsServerName);
  return endpoint;
}

}  // namespace torvi::transport_primitives
