// The error of the transport primitives and of the network code built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace torvi::transport_primitives {

class TransportError {
 public:
  enum class Kind { Connection, Rpc, InvalidAddress, Timeout, ServerNotRunning, GrpcTransport, Status };

  static TransportError connection(std::string text) { return {Kind::Connection, std::move(text)}; }
  static TransportError rpc(std::string text) { return {Kind::Rpc, std::move(text)}; }
  static TransportError invalid_address(std::string text) {
    return {Kind::InvalidAddress, std::move(text)};
  }
  static TransportError timeout(std::chrono::nanoseconds after) {
    TransportError e{Kind::Timeout, {}};
    e.timeout_ = after;
    return e;
  }
  static TransportError server_not_running() { return {Kind::ServerNotRunning, {}}; }
  // A failure of the gRPC transport layer itself (for example TLS material it refuses).
  static TransportError grpc_transport(std::string text) {
    return {Kind::GrpcTransport, std::move(text)};
  }
  // A gRPC status answered by a peer: its numeric code (grpc::StatusCode) and message.
  static TransportError status(int code, std::string message) {
    TransportError e{Kind::Status, std::move(message)};
    e.status_code_ = code;
    return e;
  }

  Kind kind() const { return kind_; }
  // The text payload; for Status the status message.
  const std::string& text() const { return text_; }
  std::chrono::nanoseconds timeout_duration() const { return timeout_; }
  int status_code() const { return status_code_; }

  // "connection error: {}", "rpc error: {}", "invalid address: {}", "timeout after {}",
  // "server not running", "grpc transport error: {}", "status: {}".
  std::string to_string() const;

  bool operator==(const TransportError&) const = default;

 private:
  TransportError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::chrono::nanoseconds timeout_{0};
  int status_code_ = 0;
};

// A duration as a number and the largest unit (s, ms, µs, ns) in which it is at least 1, with
// as many decimals as needed: 10s, 1.5s, 250ms, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

// The upper-case name of a gRPC status code ("UNAVAILABLE"), or "CODE(n)" for unknown numbers.
std::string status_code_name(int code);

}  // namespace torvi::transport_primitives
