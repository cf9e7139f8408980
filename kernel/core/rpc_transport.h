// The kernel's client of another daemon's VFS service. A remote mount's backend and metastore
// share one transport; kernel calls are synchronous, so every operation has a blocking form that
// runs the call on the kernel's own runtime through block_on_via, and an awaitable form.
//
// The channel connects lazily: construction never touches the network. Requests carry the
// configured token in their `auth_token` field; nothing here logs a request or its token.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "lib/rt/runtime.h"

#include "proto/vfs.grpc.pb.h"

namespace torvi::kernel {

struct RpcTlsMaterial {
  std::string ca_pem;  // the peer's server certificate must chain to these
  std::optional<std::string> cert_pem;  // the client identity is presented only when both
  std::optional<std::string> key_pem;   // certificate and key are given
};

struct ReadResult {
  std::string content;
  std::string content_id;
  uint64_t size = 0;
  uint64_t gen = 0;
  int32_t entry_type = 0;
  std::optional<uint64_t> stream_next_offset;
  bool post_hook_needed = false;
};

// Fixed settings; tests shorten the pauses and limits.
struct RpcTransportOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Pause before retry n (1-based) is retry_base * 2^n: 200 ms, then 400 ms.
  std::chrono::milliseconds retry_base{100};
  int max_retries = 2;
  // Replies up to the size the VFS service itself may send.
  int max_reply_bytes = 64 * 1024 * 1024;
  // Told of every pause before a retry (diagnostics and tests).
  std::function<void(std::chrono::milliseconds)> on_retry_pause;
};

class RpcTransport : public std::enable_shared_from_this<RpcTransport> {
 public:
  using Error = std::string;
  using CallReply = std::pair<std::string, bool>;  // (payload, is_error) as the peer sent them

  // `server_address` is "host:port", "http://host:port" or "https://host:port". Without a
  // scheme, "https" is used when `tls` is given and "http" otherwise. With `tls` given, an
  // explicit "http://" address is refused: the token would travel in clear.
  static std::expected<std::shared_ptr<RpcTransport>, Error> create(
      std::shared_ptr<rt::Runtime> runtime, const std::string& server_address,
      std::string auth_token, std::optional<RpcTlsMaterial> tls,
      std::chrono::milliseconds timeout, RpcTransportOptions options = {});

  RpcTransport(const RpcTransport&) = delete;
  RpcTransport& operator=(const RpcTransport&) = delete;
  ~RpcTransport();

  // Call: retried on UNAVAILABLE only when the request never left (no connection); any reply,
  // including an error status, is final because the peer may have acted on it.
  std::expected<CallReply, Error> call(const std::string& method, std::string payload) const;
  // Whether the failure `e` of a call, read or delete is known to have sent nothing: no
  // connection could be had, or the call was not made here. Any other failure (a connection
  // broken under the call, a deadline, a lost answer) may follow a request the peer acted on.
  static bool never_sent(const Error& e);
  // Read: a read may be repeated, so UNAVAILABLE and a peer's DEADLINE_EXCEEDED are retried.
  std::expected<ReadResult, Error> read(const std::string& path, const std::string& content_id,
                                        uint64_t timeout_ms, uint64_t offset) const;
  // Delete: one attempt. True exactly when the reply's `success` is present and true.
  std::expected<bool, Error> delete_path(const std::string& path, bool recursive) const;

  asio::awaitable<std::expected<CallReply, Error>> call_async(std::string method,
                                                              std::string payload) const;
  asio::awaitable<std::expected<ReadResult, Error>> read_async(std::string path,
                                                               std::string content_id,
                                                               uint64_t timeout_ms,
                                                               uint64_t offset) const;
  asio::awaitable<std::expected<bool, Error>> delete_async(std::string path, bool recursive) const;

  // A generated client over the same channel.
  std::unique_ptr<torvi::grpc::vfs::TorviVFSService::Stub> client() const;

  const std::string& endpoint() const { return endpoint_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct Attempt;
  RpcTransport() = default;

  std::shared_ptr<::grpc::Channel> channel_;
  std::string endpoint_;
  std::string auth_token_;
  std::chrono::milliseconds timeout_{};
  RpcTransportOptions options_;
  std::shared_ptr<rt::Runtime> runtime_;
};

// Forms the endpoint text from an address (exposed for tests): scheme handling as in create().
std::expected<std::string, std::string> rpc_endpoint_for(const std::string& server_address,
                                                         bool tls);

}  // namespace torvi::kernel
