// One zone API call to a daemon from a command: a fresh connection on a private runtime, one
// limit for the connect and the call, and the outcome split into "never connected", "answered
// with a status" and the reply, because the commands treat the three differently.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/tls.h"
#include "lib/transport_primitives/transport_error.h"
#include "raft/transport/zone_api_client.h"

namespace torvi::profile::cluster {

inline constexpr std::uint64_t kDaemonCallTimeoutSecs = 15;

template <typename Response>
struct DaemonReply {
  // The connection's failure as the transport error's display text; no call was made.
  std::optional<std::string> connect_error;
  std::optional<::grpc::Status> status;  // the call reached the daemon and failed
  Response reply;
};

namespace detail {

// A function coroutine with its arguments in the frame: no lambda captures or temporaries
// inside co_await expressions.
template <typename Response, typename Call>
asio::awaitable<DaemonReply<Response>> daemon_call_task(std::optional<transport_primitives::TlsConfig> tls,
                                                        std::string endpoint, std::string label, Call call) {
  DaemonReply<Response> r;
  auto client =
      co_await raft::transport::connect_zone_api(std::move(tls), std::move(endpoint), std::move(label),
                                                 kDaemonCallTimeoutSecs);
  if (!client) {
    r.connect_error = transport_primitives::TransportError::connection(client.error()).to_string();
    co_return r;
  }
  auto pending = call(*client);
  auto reply = co_await std::move(pending);
  if (!reply) {
    r.status = reply.error();
  } else {
    r.reply = std::move(*reply);
  }
  co_return r;
}

}  // namespace detail

// `call` gets the connected client and returns the client method's awaitable.
template <typename Response, typename Call>
DaemonReply<Response> call_daemon(std::optional<transport_primitives::TlsConfig> tls, std::string endpoint,
                                  std::string label, Call call) {
  DaemonReply<Response> out;
  auto runtime = rt::Runtime::create({.name = "daemon-call", .worker_threads = 1});
  if (!runtime) {
    out.connect_error =
        transport_primitives::TransportError::connection(label + " runtime: " + runtime.error()).to_string();
    return out;
  }
  auto future = (*runtime)->handle().spawn([tls = std::move(tls), endpoint = std::move(endpoint),
                                            label = std::move(label), call = std::move(call)]() {
    return detail::daemon_call_task<Response>(tls, endpoint, label, call);
  });
  // The client bounds the dial and the call; this wait only guards against a lost task.
  if (future.wait_for(std::chrono::seconds(3 * kDaemonCallTimeoutSecs)) != std::future_status::ready) {
    (*runtime)->shutdown();
    out.status = ::grpc::Status(::grpc::StatusCode::DEADLINE_EXCEEDED, "no answer in time");
    return out;
  }
  out = future.get();
  (*runtime)->shutdown();
  return out;
}

}  // namespace torvi::profile::cluster
