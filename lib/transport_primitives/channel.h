// Client channels to other nodes. Every client names the server "torvi-node" (whatever host it
// dials), trusts only the cluster CA of its TLS material and presents the node's certificate.
// Includes gRPC headers: include it only from network code.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <functional>
#include <mutex>

#include "lib/rt/return_path.h"
#include "lib/transport_primitives/polled_queue.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"

namespace torvi::transport_primitives {

inline constexpr const char* kTlsServerName = "torvi-node";

// A gRPC client endpoint: where to connect, with which credentials and channel arguments.
struct ClientEndpoint {
  std::string target;  // "host:port"
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  ::grpc::ChannelArguments arguments;

  std::shared_ptr<::grpc::Channel> connect() const;
};

// A plaintext endpoint for `target`. Proxy variables of the environment are ignored: peers are
// dialled directly.
ClientEndpoint client_endpoint(std::string target);

// The endpoint secured with `tls`. Material the TLS layer cannot use (no CA certificate, no
// client certificate, an unreadable key or one that does not match the certificate) fails with
// TransportError::GrpcTransport and leaves nothing changed.
std::expected<ClientEndpoint, TransportError> apply_tls(ClientEndpoint endpoint,
                                                        const TlsConfig& tls);

// How one outbound channel is opened and what it imposes on its calls.
struct ChannelOptions {
  std::optional<TlsConfig> tls;  // absent: plaintext HTTP/2
  // Bounds the eager dial (TCP and, with TLS, the handshake) and every later reconnect attempt.
  std::chrono::milliseconds connect_timeout{0};
  // Bounds every call made on the channel (see Channel::unary).
  std::chrono::milliseconds request_timeout{0};
  // Kept for callers that state it; gRPC 1.51 offers no public way to set the socket's TCP
  // keep-alive, so the socket keeps its default. The HTTP/2 pings below detect dead peers.
  std::optional<std::chrono::milliseconds> tcp_keepalive;
  // HTTP/2 PING interval, also while the connection is idle; absent sends none.
  std::optional<std::chrono::milliseconds> keepalive_interval;
  // How long an unanswered PING may stay open before the connection is dropped.
  std::optional<std::chrono::milliseconds> keepalive_timeout;
  // gRPC C++ keeps message limits on the channel rather than on a client: the largest reply
  // accepted and the largest request sent. Absent keeps gRPC's defaults.
  std::optional<int> max_receive_message_bytes;
  std::optional<int> max_send_message_bytes;
};

// The values every peer client (federation calls, blob fetches) opens its channels with.
inline constexpr std::chrono::milliseconds kPeerConnectTimeout{5'000};
inline constexpr std::chrono::milliseconds kPeerRequestTimeout{10'000};
inline constexpr std::chrono::milliseconds kPeerTcpKeepalive{30'000};
inline constexpr std::chrono::milliseconds kPeerKeepaliveInterval{20'000};
inline constexpr std::chrono::milliseconds kPeerKeepaliveTimeout{10'000};
inline constexpr int kPeerMaxMessageBytes = 64 * 1024 * 1024;

// The peer option set without TLS material; the clients add a copy of theirs at each open.
ChannelOptions peer_channel_options();

// The target a peer client dials for a peer address: the address unchanged when it already
// starts with "http://" or "https://", else the address behind "https://" with TLS material and
// behind "http://" without.
std::string peer_target(std::string_view address, bool tls);

// "<CODE NAME> (<number>)", then ": <message>" when the status carries one.
std::string status_display(const ::grpc::Status& status);

// The reply of one unary call: the status and, when it is OK, the reply's bytes as gRPC
// received them (one piece is read in place, several are joined once, on first use).
struct UnaryReply {
  ::grpc::Status status;
  std::vector<::grpc::Slice> slices;
  std::string joined;

  std::string_view bytes();
};

// Holds finished calls started with Channel::start_unary until a thread of the owner's choosing
// lets them go: a call holds its gRPC channel and whatever its handler holds, and it finishes on
// the process's client queue, not on a thread of the owner's.
class CallKeeper {
 public:
  // `release_on`: where calls that finish after close() are let go. Made on a thread of the
  // runtime that runs `release_on`, the keeper keeps that runtime's io_context alive.
  explicit CallKeeper(asio::any_io_executor release_on) : release_on_(std::move(release_on)), back_(release_on_) {}
  CallKeeper(const CallKeeper&) = delete;
  CallKeeper& operator=(const CallKeeper&) = delete;

  // Where calls that finish after close() are let go, and where start_unary_telling's timers run.
  const asio::any_io_executor& executor() const { return release_on_; }

  // From any thread.
  void keep(std::shared_ptr<void> finished);
  // Lets the kept calls go on the calling thread.
  void release();
  // As release(); calls that finish later are let go on `release_on`.
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<void>> kept_;
  asio::any_io_executor release_on_;
  rt::ReturnPath back_;
};

// Starts one unary call of `method` on a context, request and reply the caller keeps until `done`
// has run. `done` runs once with the call's status, on a thread of the process's client queue
// (PolledQueue::client), never on one of gRPC's own: it must not block.
void start_unary_queued(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext* context,
                        const std::string& method, const ::grpc::ByteBuffer* request,
                        ::grpc::ByteBuffer* reply, std::function<void(::grpc::Status)> done);

// A connected channel and the request time-out it imposes on each of its calls. Copies share
// one connection; after a drop the next call connects again with the same options.
class Channel {
  void start(const std::string& method, std::string request, std::chrono::milliseconds call_timeout,
             std::function<void(UnaryReply)> done, const std::shared_ptr<CallKeeper>& keeper,
             bool tell) const;

 public:
  Channel(std::shared_ptr<::grpc::Channel> channel, std::chrono::milliseconds request_timeout)
      : channel_(std::move(channel)), request_timeout_(request_timeout) {}

  const std::shared_ptr<::grpc::Channel>& grpc_channel() const { return channel_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

  // Succeeds at once while the channel is connected; else asks it to connect again (after a drop
  // it sits idle) and waits at most `limit`. A refused or failed attempt fails at once, as the
  // dial does (`name` is the target its text names). A call made only once this succeeded was
  // not sent when this failed: the peer never saw it.
  asio::awaitable<std::expected<void, TransportError>> ensure_connected(std::string_view name,
                                                                        std::chrono::milliseconds limit) const;

  // One unary call of `method` ("/pkg.Service/Method") with raw request bytes, on the calling
  // coroutine's executor. The server is told `call_timeout` when given, else the channel's
  // request time-out; on this side the shorter of the two ends the call with
  // DEADLINE_EXCEEDED. No metadata is added and nothing is retried. Emitting on `cancel` ends the
  // call soon with CANCELLED; the slot's handler is cleared before the call completes.
  asio::awaitable<UnaryReply> unary(std::string method, std::string request,
                                    std::optional<std::chrono::milliseconds> call_timeout = std::nullopt,
                                    asio::cancellation_slot cancel = {}) const;

  // One unary call started from the calling thread without a hand-off to another: `done` runs
  // once, on a thread of the process's client queue, with the reply (it must not block). The call
  // ends with DEADLINE_EXCEEDED after the shorter of `call_timeout` and
  // the channel's request time-out, which is also what the server is told. The finished call goes
  // to `keeper`.
  void start_unary(const std::string& method, std::string request, std::chrono::milliseconds call_timeout,
                   std::function<void(UnaryReply)> done, const std::shared_ptr<CallKeeper>& keeper) const;

  // As start_unary, except that the server is told `call_timeout`, as unary() tells it: when the
  // channel's request time-out is shorter, a timer on the keeper's executor ends the call then
  // with DEADLINE_EXCEEDED.
  void start_unary_telling(const std::string& method, std::string request,
                           std::chrono::milliseconds call_timeout,
                           std::function<void(UnaryReply)> done,
                           const std::shared_ptr<CallKeeper>& keeper) const;

  // One unary call made and waited for on the calling thread, which drives the call's completion
  // itself: no other thread takes the answer and wakes it, and no timer elsewhere ends the
  // call. The server is told `call_timeout`; the call ends with DEADLINE_EXCEEDED after the
  // shorter of it and the channel's request time-out. Blocks the thread: from a runtime's worker
  // only once lent (rt::block_in_place). The request's bytes are copied into what gRPC sends
  // (one block): a request made here is small.
  UnaryReply call_here(const std::string& method, std::string_view request,
                       std::chrono::milliseconds call_timeout) const;

  // One unary call whose completion comes back through `queue`, the queue the calling thread
  // drains: `done` runs once, on the thread that takes the completion from the queue, with the
  // reply. The server is told `call_timeout`; the call ends with DEADLINE_EXCEEDED after the
  // shorter of it and the channel's request time-out. False, with nothing started and `done`
  // left with the caller, once the queue has stopped.
  bool start_polled(const std::string& method, std::string_view request,
                    std::chrono::milliseconds call_timeout, PolledQueue& queue,
                    std::function<void(UnaryReply)>& done) const;

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::chrono::milliseconds request_timeout_;
};

// Opens one channel to `target` ("http://host:port" or "https://host:port"; a bare host takes
// port 80 or 443) and connects it before returning, on the calling coroutine's executor:
//  - a target that is not such a URI fails with InvalidAddress before any socket is opened;
//  - TLS material the TLS layer refuses fails with apply_tls's error, also before any socket;
//  - with TLS material the channel always speaks TLS (whatever the scheme), presents the client
//    certificate and requires a server certificate valid for "torvi-node" signed by the CA;
//  - a connection that is refused or whose handshake fails ends the dial at once, one that is
//    not up within `connect_timeout` ends it then; both are GrpcTransport errors.
// Each open dials its own connection: channels never share one, even for the same target.
asio::awaitable<std::expected<Channel, TransportError>> connect_channel(std::string target,
                                                                       ChannelOptions options);

}  // namespace torvi::transport_primitives
