/*
 * Sends Call, Read and Delete requests to one endpoint over one gRPC channel and returns failures
 * as texts that name the operation. The address and TLS texts are checked before a transport
 * exists. Each async form encodes its request once and passes the bytes to the attempt loop, which
 * waits for a connection, sends, and decides on a retry from the status and from whether the
 * request may have left. The blocking forms drive the async ones on the runtime. Whether a failure
 * sent nothing is read back from its text, so those phrases are part of the contract.
 */
#include "kernel/core/rpc_transport.h"

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/status.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <fmt/format.h>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/return_path.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/channel.h"
#include "lib/wire/codec.h"
#include "lib/wire/utf8.h"

namespace torvi::kernel {

namespace vfs = torvi::grpc::vfs;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kCallPath = "/torvi.grpc.vfs.TorviVFSService/Call";
constexpr std::string_view kReadPath = "/torvi.grpc.vfs.TorviVFSService/Read";
constexpr std::string_view kDeletePath = "/torvi.grpc.vfs.TorviVFSService/Delete";

// A code outside the list is named UNKNOWN too; status_text prints the number beside it, so it can
// still be told from the real UNKNOWN, which is 2.
const char* code_name(::grpc::StatusCode code) {
  switch (code) {
    case ::grpc::StatusCode::OK: return "OK";
    case ::grpc::StatusCode::CANCELLED: return "CANCELLED";
    case ::grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case ::grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case ::grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case ::grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case ::grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case ::grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case ::grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case ::grpc::StatusCode::ABORTED: return "ABORTED";
    case ::grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case ::grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case ::grpc::StatusCode::INTERNAL: return "INTERNAL";
    case ::grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case ::grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    case ::grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    default: return "UNKNOWN";
  }
}

// "<CODE> (<number>)", then ": <message>" when the status has one.
std::string status_text(const ::grpc::Status& s) {
  std::string t = fmt::format("{} ({})", code_name(s.error_code()), static_cast<int>(s.error_code()));
  if (!s.error_message().empty()) t += ": " + s.error_message();
  return t;
}

// ---- endpoints ----

struct Endpoint {
  // Also decides the default port (443 or 80) and, in create, whether the channel gets TLS
  // credentials.
  bool https = false;
  std::string target;  // host:port for the channel
};

// ASCII letters, digits and four marks only: percent escapes, colons and non-ASCII bytes in a host
// are refused.
bool is_reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Splits the text into scheme, host and port and rebuilds the target with an explicit port: host
// hub gives hub:443 under https and hub:80 under http. The scheme must be in lower case. Nothing
// is resolved here, so a well-formed name that does not exist passes and fails later, on
// connecting.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view text) {
  Endpoint ep;
  std::string_view rest;
  if (text.starts_with("https://")) {
    ep.https = true;
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return std::unexpected("unsupported scheme (expected http or https)");
  }
  // With no delimiter this is npos and the whole rest is the authority. A single trailing slash is
  // accepted; anything longer is refused, because the channel target has no place for it.
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") {
    return std::unexpected("the endpoint must not have a path, query or fragment");
  }
  if (authority.empty()) return std::unexpected("empty host");
  // Looked for before host and port are split; otherwise user:pw@host would be cut at its colon
  // and reported as an invalid port.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected("user information is not allowed");
  }
  std::string_view host, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("unterminated IPv6 address");
    // The brackets stay on the host, so the colon before the port in the final target cannot be
    // confused with those of the address.
    host = authority.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return std::unexpected("invalid IPv6 address");
    }
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected("invalid authority");
      port = after.substr(1);
      // A colon with nothing after it is an error, not a request for the default port.
      if (port.empty()) return std::unexpected("invalid port");
    }
  } else {
    // The last colon is the split point, so an unbracketed IPv6 address leaves colons in the host
    // and is refused by the character check below.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::unexpected("invalid port");
    }
    if (host.empty()) return std::unexpected("empty host");
    if (!std::all_of(host.begin(), host.end(), is_reg_name_char)) {
      return std::unexpected("invalid character in host");
    }
  }
  unsigned long port_number = ep.https ? 443 : 80;
  if (!port.empty()) {
    // At most five digits, so the conversion below can neither throw nor overflow; 99999 gets
    // through here and is stopped by the range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return std::unexpected("invalid port");
    }
    port_number = std::stoul(std::string(port));
    if (port_number > 65535) return std::unexpected("invalid port");
  }
  // The port is printed from its number, so 0443 becomes 443.
  ep.target = fmt::format("{}:{}", host, port_number);
  return ep;
}

// ---- TLS material ----

std::string openssl_error(const char* what) {
  // Takes the oldest entry of this thread's OpenSSL error queue, usually the root cause, and drops
  // the rest so that a later failure does not report them. With an empty queue the caller's words
  // stand alone.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

// Checks the PEM texts up front, so unusable material fails construction rather than every call.
std::expected<void, std::string> check_tls_material(const RpcTlsMaterial& tls, bool identity) {
  // Entries left on this thread by earlier OpenSSL use would otherwise be reported as the cause of
  // a failure here.
  ERR_clear_error();
  {
    BIO* bio = BIO_new_mem_buf(tls.ca_pem.data(), static_cast<int>(tls.ca_pem.size()));
    if (bio == nullptr) return std::unexpected(openssl_error("out of memory"));
    int certs = 0;
    // Reads certificates until no further one can be read. Reaching the end of the text also puts
    // an error in the queue, which is why it is cleared after the loop even on success.
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(x);
      ++certs;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (certs == 0) return std::unexpected("no CA certificate in the CA PEM text");
  }
  // The certificate and key optionals are dereferenced from here on, so identity may be true only
  // when both are set; create computes it that way.
  if (!identity) return {};
  BIO* cbio = BIO_new_mem_buf(tls.cert_pem->data(), static_cast<int>(tls.cert_pem->size()));
  X509* cert = cbio ? PEM_read_bio_X509(cbio, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so a failed allocation and an unreadable certificate share the error
  // path below.
  BIO_free(cbio);
  if (cert == nullptr) return std::unexpected(openssl_error("unusable client certificate"));
  // Passphrase callbacks stay off: an encrypted key is refused, never prompted for.
  static pem_password_cb* const no_password = [](char*, int, int, void*) { return 0; };
  BIO* kbio = BIO_new_mem_buf(tls.key_pem->data(), static_cast<int>(tls.key_pem->size()));
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio, nullptr, no_password, nullptr) : nullptr;
  BIO_free(kbio);
  if (key == nullptr) {
    X509_free(cert);
    return std::unexpected(openssl_error("unusable client key"));
  }
  // Compares the key with the public key in the certificate. The result is kept in a variable so
  // that both objects are freed before either return.
  bool match = X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  ERR_clear_error();
  if (!match) return std::unexpected("the client key does not match the client certificate");
  return {};
}

// ---- one unary call, resumed on the caller's executor ----

::grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  // The string moves to the heap and the slice points at its characters, which avoids a second
  // copy. The slice's deleter frees it once gRPC has dropped the last reference, so it may outlive
  // this function.
  auto* owned = new std::string(std::move(bytes));
  ::grpc::Slice slice(owned->data(), owned->size(),
                      [](void* p) { delete static_cast<std::string*>(p); }, owned);
  return ::grpc::ByteBuffer(&slice, 1);
}

// Turns the callback-style call into an awaitable yielding its status. The context, request and
// reply are passed on by address and must live until the call ends; in Attempt::run they are
// locals of the coroutine frame suspended here.
asio::awaitable<::grpc::Status> unary(const std::shared_ptr<::grpc::Channel>& channel, ::grpc::ClientContext& ctx,
                                      const std::string& path, const ::grpc::ByteBuffer& request,
                                      ::grpc::ByteBuffer* reply) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(::grpc::Status)>(
      [&](auto handler) {
        // The handler can only be moved, while the callback that captures it may need to be
        // copied, so it is held through a shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // The handler owns the caller's coroutine frames, and with them the context and the
        // buffers: it moves to the caller's executor and nothing stays behind on the thread that
        // took the answer. The caller's runtime may have ended meanwhile: the return path keeps
        // its io_context alive.
        rt::ReturnPath back(asio::get_associated_executor(*h));
        ::torvi::transport_primitives::start_unary_queued(
            channel, &ctx, path, &request, reply, [h, back](::grpc::Status status) mutable {
              // Taken before the next statement moves h into the posted function, after which h is
              // empty.
              auto ex = asio::get_associated_executor(*h);
              back.post(ex, [h = std::move(h), status = std::move(status)]() mutable {
                // Called as an rvalue because it runs once; this resumes the coroutine, with the
                // status as the result of the co_await.
                std::move (*h)(std::move(status));
              });
            });
      },
      asio::use_awaitable);
}

// Suspends the coroutine without holding its thread. The timer runs on the coroutine's own
// executor, and a cancelled wait leaves as an exception.
asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The texts of failures that sent nothing; never_sent knows a failure by them.
constexpr std::string_view kCannotConnect = "cannot connect to ";
constexpr std::string_view kConnectTimeout = "connect timeout to ";
// Used when the request timeout is no longer than the connect timeout; otherwise kConnectTimeout
// names the limit that was hit.
constexpr std::string_view kTimedOutConnecting = "request timed out while connecting";
constexpr std::string_view kNotMadeHere = "a call to the hub is not made on a thread that must not wait";

// What one attempt produced. The two flags drive the retry decision: a status alone does not tell
// whether the peer may have acted, nor whose deadline ran out.
struct Outcome {
  ::grpc::Status status;
  // The reply as gRPC received it; one slice is read in place, several are joined once.
  std::vector<::grpc::Slice> slices;
  std::string joined;
  bool delivered = false;       // the request may have reached the peer
  bool local_deadline = false;  // our own time limit ended the attempt

  // The view points into the slices or the joined string, so it ends with release_reply or with
  // this object. No slices give an empty view.
  std::string_view reply() {
    if (slices.size() == 1) {
      return {reinterpret_cast<const char*>(slices[0].begin()), slices[0].size()};
    }
    // Joins on the first call only; the size is summed first so that the string is allocated once.
    if (joined.empty()) {
      size_t total = 0;
      for (const auto& s : slices) total += s.size();
      joined.reserve(total);
      for (const auto& s : slices) joined.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return joined;
  }
  void release_reply() {
    slices.clear();
    // Swapping with a temporary gives the memory back, where clear() would keep the capacity.
    std::string().swap(joined);
  }
};

}  // namespace

// An address that already has a scheme is returned unchanged, and tls then has no say; without
// one, tls picks https or http. No path here returns an error, which is why create uses the result
// without a check.
std::expected<std::string, std::string> rpc_endpoint_for(const std::string& server_address,
                                                         bool tls) {
  if (server_address.starts_with("http://") || server_address.starts_with("https://")) {
    return server_address;
  }
  return fmt::format("{}://{}", tls ? "https" : "http", server_address);
}

// The sending half of the transport, nested so that it can read the transport's private fields.
struct RpcTransport::Attempt {
  // Waits for a connection (bounded by the connect timeout and by the request timeout), then
  // sends one request with the request timeout as its deadline.
  static asio::awaitable<Outcome> run(const RpcTransport& t, const std::string& path,
                                      const std::string& request) {
    Outcome out;
    const auto start = Clock::now();
    const auto request_deadline = start + t.timeout_;
    // Picks the limit that ends the connection wait. With a 3 s timeout and a 5 s connect timeout
    // the request deadline ends it at 3 s; with 30 s and 5 s the connect timeout ends it at 5 s. A
    // tie counts as the request deadline.
    const bool timeout_first = t.timeout_ <= t.options_.connect_timeout;
    const auto connect_deadline = timeout_first ? request_deadline
                                                : start + t.options_.connect_timeout;
    auto poll = std::chrono::milliseconds(1);
    for (;;) {
      // Passing true makes an idle channel start connecting; without it the loop could wait on a
      // channel that never tries.
      grpc_connectivity_state state = t.channel_->GetState(true);
      if (state == GRPC_CHANNEL_READY) break;
      // Ends the attempt at once instead of waiting out gRPC's own reconnect backoff. The status
      // is UNAVAILABLE and nothing was delivered, so with_retries may try again even for
      // operations that are not idempotent.
      if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
        out.status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                                    std::string(kCannotConnect) + t.endpoint_);
        co_return out;
      }
      auto now = Clock::now();
      if (now >= connect_deadline) {
        // The two expiries differ in effect: running out of the request's time is final, while a
        // connect timeout is UNAVAILABLE and may be retried.
        if (timeout_first) {
          out.status = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED,
                                      std::string(kTimedOutConnecting));
          out.local_deadline = true;
        } else {
          out.status = ::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                                      std::string(kConnectTimeout) + t.endpoint_);
        }
        co_return out;
      }
      // Pauses of 1, 2, 4, 8, 16 and then 20 ms, the last one cut short so that it does not run
      // past the deadline.
      co_await pause(std::min<Clock::duration>(poll, connect_deadline - now));
      poll = std::min(poll * 2, std::chrono::milliseconds(20));
    }

    ::grpc::ClientContext ctx;
    // Time spent connecting comes off the call's own: of a 5 s timeout, 2 s of connecting leave 3
    // s. The remainder is measured on the steady clock and only then added to the system clock,
    // which the deadline is expressed in here.
    ctx.set_deadline(std::chrono::system_clock::now() + (request_deadline - Clock::now()));
    ::grpc::ByteBuffer request_buffer = to_byte_buffer(request);
    ::grpc::ByteBuffer reply_buffer;
    // Set before the send, because from here on a failure cannot prove that the peer did not get
    // the request.
    out.delivered = true;
    out.status = co_await unary(t.channel_, ctx, std::string(path), request_buffer, &reply_buffer);
    if (!out.status.ok()) {
      // The same code can come from the peer. It counts as our own limit only if our deadline has
      // passed; an earlier one is the peer's and may be retried.
      out.local_deadline = out.status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED &&
                           Clock::now() >= request_deadline;
      co_return out;
    }
    // INTERNAL is not a transient code, so an unreadable reply is returned without a retry, for
    // Read as well.
    if (!reply_buffer.Dump(&out.slices).ok()) {
      out.status = ::grpc::Status(::grpc::StatusCode::INTERNAL, "unreadable reply");
    }
    co_return out;
  }

  // The attempt loop: `idempotent` operations are retried on UNAVAILABLE and on the peer's
  // DEADLINE_EXCEEDED; others only when the request never left. Our own deadline is final.
  static asio::awaitable<Outcome> with_retries(const RpcTransport& t, const std::string& path,
                                               const std::string& request, bool idempotent,
                                               int max_retries) {
    for (int retries = 0;; ++retries) {
      // Each attempt starts its own clock, so the timeout bounds one attempt and not the loop:
      // with retries and pauses an operation can take several times as long.
      Outcome out = co_await run(t, path, request);
      if (out.status.ok()) co_return out;
      auto code = out.status.error_code();
      bool transient = code == ::grpc::StatusCode::UNAVAILABLE ||
                       code == ::grpc::StatusCode::DEADLINE_EXCEEDED;
      // Repeating is harmless if the operation is idempotent or if this attempt sent nothing.
      bool safe = idempotent || !out.delivered;
      // max_retries counts repeats and not attempts: 3 allows four attempts, and 0 returns the
      // first failure.
      if (!transient || !safe || out.local_deadline || retries >= max_retries) co_return out;
      // Doubles per retry, starting at twice the base: a base of 100 ms gives 200, 400 and 800 ms.
      auto wait = t.options_.retry_base * (1 << (retries + 1));
      if (t.options_.on_retry_pause) t.options_.on_retry_pause(wait);
      co_await pause(wait);
    }
  }
};

// Checks run from cheap to costly, and the transport object is made only after address, TLS
// material and credentials have passed. No connection is attempted here, so success says nothing
// about whether the peer can be reached.
std::expected<std::shared_ptr<RpcTransport>, RpcTransport::Error> RpcTransport::create(
    std::shared_ptr<rt::Runtime> runtime, const std::string& server_address,
    std::string auth_token, std::optional<RpcTlsMaterial> tls, std::chrono::milliseconds timeout,
    RpcTransportOptions options) {
  auto fail = [&](std::string text) -> std::expected<std::shared_ptr<RpcTransport>, Error> {
    // Lets go of this function's hold on the runtime before the error is returned; nothing after a
    // failure needs it.
    runtime.reset();
    return std::unexpected(std::move(text));
  };
  if (!runtime) return fail("RpcTransport needs a runtime to drive its calls");
  // Going on would send the auth token and payloads in the clear although the caller configured
  // TLS.
  if (tls && server_address.starts_with("http://")) {
    return fail(fmt::format(
        "invalid endpoint '{}': a plaintext http:// endpoint is refused when TLS material is "
        "configured",
        server_address));
  }
  // Caught here because rpc_endpoint_for would put http or https in front of the unknown scheme,
  // and the parser would then complain of a path instead of the scheme.
  if (size_t sep = server_address.find("://"); sep != std::string::npos &&
      !server_address.starts_with("http://") && !server_address.starts_with("https://")) {
    return fail(fmt::format("invalid endpoint '{}': unsupported scheme '{}' (expected http or https)",
                            server_address, server_address.substr(0, sep)));
  }
  auto text = rpc_endpoint_for(server_address, tls.has_value());
  auto endpoint = parse_endpoint(*text);
  if (!endpoint) return fail(fmt::format("invalid endpoint '{}': {}", server_address, endpoint.error()));

  std::shared_ptr<::grpc::ChannelCredentials> creds;
  if (endpoint->https) {
    ::grpc::SslCredentialsOptions ssl;
    // Without TLS material the options stay empty and gRPC verifies the server against its default
    // root certificates.
    if (tls) {
      bool identity = tls->cert_pem.has_value() && tls->key_pem.has_value();
      if (auto ok = check_tls_material(*tls, identity); !ok) {
        return fail(fmt::format("TLS config for '{}': {}", server_address, ok.error()));
      }
      ssl.pem_root_certs = tls->ca_pem;
      if (identity) {
        ssl.pem_cert_chain = *tls->cert_pem;
        ssl.pem_private_key = *tls->key_pem;
      }
    }
    creds = ::grpc::SslCredentials(ssl);
  } else {
    creds = ::grpc::InsecureChannelCredentials();
  }
  if (!creds) return fail(fmt::format("TLS config for '{}': credentials refused", server_address));

  ::grpc::ChannelArguments args;
  // Keeps gRPC from routing the connection through a proxy named in the environment.
  args.SetInt("grpc.enable_http_proxy", 0);
  // A larger reply fails the call with RESOURCE_EXHAUSTED, which is not retried. The -1 below
  // lifts the limit on requests.
  args.SetMaxReceiveMessageSize(options.max_reply_bytes);
  args.SetMaxSendMessageSize(-1);
  // Our own retry rules decide; a transport's connection is its own.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Without a local pool, channels with the same target and arguments would share one connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // gRPC gives a connection try at least this long, so it is not dropped before our own connect
  // timeout.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS,
              static_cast<int>(options.connect_timeout.count()));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10'000);

  // Owned by a shared_ptr from the start, as the async forms call shared_from_this.
  std::shared_ptr<RpcTransport> t(new RpcTransport());
  t->channel_ = ::grpc::CreateCustomChannel(endpoint->target, creds, args);
  if (!t->channel_) return fail(fmt::format("invalid endpoint '{}': channel refused", server_address));
  // The text with its scheme, as used in connection errors; the channel itself gets the host:port
  // target.
  t->endpoint_ = *text;
  t->auth_token_ = std::move(auth_token);
  t->timeout_ = timeout;
  t->options_ = options;
  t->runtime_ = std::move(runtime);
  return t;
}

RpcTransport::~RpcTransport() = default;

std::unique_ptr<vfs::TorviVFSService::Stub> RpcTransport::client() const {
  // A new stub on the shared channel. Calls made through it bypass the attempt loop, so the
  // retries, the timeout and the auth token are up to the caller.
  return vfs::TorviVFSService::NewStub(channel_);
}

asio::awaitable<std::expected<RpcTransport::CallReply, RpcTransport::Error>>
RpcTransport::call_async(std::string method, std::string payload) const {
  auto self = shared_from_this();  // the operation keeps the transport (and runtime) alive
  vfs::CallRequest request;
  request.set_method(method);
  request.set_payload(std::move(payload));
  request.set_auth_token(auth_token_);
  // Encoded once; retries send these same bytes again.
  std::string bytes = wire::encode(request);
  request.Clear();
  // Not idempotent: a call that may have reached the peer is not repeated, since the peer may
  // already have carried it out.
  Outcome out = co_await Attempt::with_retries(*this, std::string(kCallPath), bytes, false,
                                               options_.max_retries);
  if (!out.status.ok()) co_return std::unexpected(fmt::format("Call({}): {}", method, status_text(out.status)));
  vfs::CallResponse reply;
  if (auto r = wire::decode(out.reply(), reply); !r) {
    co_return std::unexpected(fmt::format("Call({}): INTERNAL (13): {}", method, r.error().to_string()));
  }
  // An error reported by the method itself comes back as a value with its flag set, unlike in Read
  // and Delete; callers have to look at the flag.
  co_return CallReply{std::move(*reply.mutable_payload()), reply.is_error()};
}

asio::awaitable<std::expected<ReadResult, RpcTransport::Error>> RpcTransport::read_async(
    std::string path, std::string content_id, uint64_t timeout_ms, uint64_t offset) const {
  auto self = shared_from_this();
  vfs::ReadRequest request;
  request.set_path(path);
  request.set_auth_token(auth_token_);
  request.set_content_id(std::move(content_id));
  // Travels to the peer as a field only. The deadline on this side stays the transport's timeout,
  // so a longer wait asked for here is still cut off by it.
  request.set_timeout_ms(timeout_ms);
  request.set_offset(offset);
  std::string bytes = wire::encode(request);
  // A read may be repeated even after it reached the peer.
  Outcome out = co_await Attempt::with_retries(*this, std::string(kReadPath), bytes, true,
                                               options_.max_retries);
  if (!out.status.ok()) co_return std::unexpected(fmt::format("Read({}): {}", path, status_text(out.status)));
  vfs::ReadResponse reply;
  if (auto r = wire::decode(out.reply(), reply); !r) {
    co_return std::unexpected(fmt::format("Read({}): INTERNAL (13): {}", path, r.error().to_string()));
  }
  // Only the decoded message is used from here on; freeing the raw bytes now avoids holding a
  // large reply twice while the result is built.
  out.release_reply();
  if (reply.is_error()) {
    co_return std::unexpected(
        fmt::format("Read({}): server error: {}", path, wire::to_lossy_utf8(reply.error_payload())));
  }
  ReadResult result;
  result.content = std::move(*reply.mutable_content());
  result.content_id = std::move(*reply.mutable_content_id());
  result.size = reply.size();
  result.gen = reply.gen();
  result.entry_type = reply.entry_type();
  // Left unset when the peer sent no next offset, which keeps absence distinct from an offset of
  // 0.
  if (reply.has_stream_next_offset()) result.stream_next_offset = reply.stream_next_offset();
  result.post_hook_needed = reply.post_hook_needed();
  co_return result;
}

asio::awaitable<std::expected<bool, RpcTransport::Error>> RpcTransport::delete_async(
    std::string path, bool recursive) const {
  auto self = shared_from_this();
  vfs::DeleteRequest request;
  request.set_path(path);
  request.set_auth_token(auth_token_);
  request.set_recursive(recursive);
  std::string bytes = wire::encode(request);
  // Zero retries: a delete is tried once, even when the connection failed and nothing was sent.
  Outcome out = co_await Attempt::with_retries(*this, std::string(kDeletePath), bytes, false, 0);
  if (!out.status.ok()) co_return std::unexpected(fmt::format("Delete({}): {}", path, status_text(out.status)));
  vfs::DeleteResponse reply;
  if (auto r = wire::decode(out.reply(), reply); !r) {
    co_return std::unexpected(fmt::format("Delete({}): INTERNAL (13): {}", path, r.error().to_string()));
  }
  if (reply.is_error()) {
    co_return std::unexpected(fmt::format("Delete({}): server error: {}", path,
                                          wire::to_lossy_utf8(reply.error_payload())));
  }
  // A reply without the field counts as false, not as an error.
  co_return reply.has_success() && reply.success();
}

namespace {

// A call to the hub is a wait. A thread that must not wait (one that polls the network) is refused
// before anything is sent; the call it serves is then served again on a thread that may wait.
std::string wait_refused_text(const std::string& what) {
  return what + ": " + std::string(kNotMadeHere);
}

}  // namespace

// True when the failure text shows that nothing was sent, so the operation can be made again
// elsewhere. For Call and Delete this covers every attempt, since a delivered one is not followed
// by another; for Read it speaks of the last attempt only.
bool RpcTransport::never_sent(const Error& e) {
  // A failure of an attempt that reached the peer carries gRPC's own text, never these.
  for (std::string_view unsent : {kCannotConnect, kConnectTimeout, kTimedOutConnecting, kNotMadeHere}) {
    // Searched for anywhere in the text, because the operation and status come first, as in
    // "Call(m): UNAVAILABLE (14): cannot connect to ...". Rewording either prefix is harmless;
    // rewording the constants at one use only is not.
    if (e.find(unsent) != std::string::npos) return true;
  }
  return false;
}

// The blocking forms. A failure of the bridge itself (the runtime shutting down under the call)
// comes back as an error of the operation instead of escaping as an exception.
std::expected<RpcTransport::CallReply, RpcTransport::Error> RpcTransport::call(
    const std::string& method, std::string payload) const {
  if (!rt::may_wait_here()) return std::unexpected(wait_refused_text("Call(" + method + ")"));
  try {
    // The lambda may capture by reference because this frame stays until the operation has ended;
    // the coroutine takes its arguments by value.
    return rt::block_on_via(runtime_->handle(),
                            [&] { return call_async(method, std::move(payload)); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Call({}): {}", method, e.what()));
  }
}

std::expected<ReadResult, RpcTransport::Error> RpcTransport::read(const std::string& path,
                                                                  const std::string& content_id,
                                                                  uint64_t timeout_ms,
                                                                  uint64_t offset) const {
  // Checked before any coroutine is made, so a refused thread costs no request and never_sent
  // recognises the error.
  if (!rt::may_wait_here()) return std::unexpected(wait_refused_text("Read(" + path + ")"));
  try {
    return rt::block_on_via(runtime_->handle(),
                            [&] { return read_async(path, content_id, timeout_ms, offset); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Read({}): {}", path, e.what()));
  }
}

std::expected<bool, RpcTransport::Error> RpcTransport::delete_path(const std::string& path,
                                                                   bool recursive) const {
  if (!rt::may_wait_here()) return std::unexpected(wait_refused_text("Delete(" + path + ")"));
  try {
    // Errors of the operation come back in the expected value; the catch below is only for what is
    // thrown on the way, such as a cancelled pause.
    return rt::block_on_via(runtime_->handle(), [&] { return delete_async(path, recursive); });
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Delete({}): {}", path, e.what()));
  }
}

}  // namespace torvi::kernel
