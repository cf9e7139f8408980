/*
 * Turns transport errors, durations and gRPC status codes into the text shown to people. The
 * error's kind picks the prefix, and timeouts and statuses are rendered through the two helpers
 * above it. The tests compare these strings exactly.
 */
#include "lib/transport_primitives/transport_error.h"

#include <array>

namespace torvi::transport_primitives {

std::string format_duration(std::chrono::nanoseconds d) {
  // A negative duration cannot be waited for; show it as zero rather than wrap around.
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t ns;
    // Decimal places of a full remainder, the power of ten in `ns`; it must change together with
    // `ns`.
    int digits;
    const char* name;
  };
  // Ordered from largest to smallest, since the first unit that fits wins.
  static constexpr std::array<Unit, 3> kUnits = {
      Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"}, Unit{1'000, 3, "\u00b5s"}};
  for (const auto& u : kUnits) {
    if (ns < u.ns) continue;
    std::string out = std::to_string(ns / u.ns);
    if (const std::uint64_t frac = ns % u.ns; frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros lost by to_string: 1000000001ns leaves remainder 1, which
      // becomes "000000001" and so "1.000000001s". The trimming below stops in time because a
      // non-zero remainder has a non-zero digit.
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + u.name;
  }
  return std::to_string(ns) + "ns";
}

std::string status_code_name(int code) {
  // Indexed by the numeric code, so the order is fixed: 0 is OK, 14 is UNAVAILABLE.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
      "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return "CODE(" + std::to_string(code) + ")";
}

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::Connection:
      return "connection error: " + text_;
    case Kind::Rpc:
      return "rpc error: " + text_;
    case Kind::InvalidAddress:
      return "invalid address: " + text_;
    case Kind::Timeout:
      return "timeout after " + format_duration(timeout_);
    case Kind::ServerNotRunning:
      return "server not running";
    case Kind::GrpcTransport:
      return "grpc transport error: " + text_;
    case Kind::Status: {
      std::string out = "status: " + status_code_name(status_code_) + " (" +
                        std::to_string(status_code_) + ")";
      // A status without a message ends after the number, as in "status: NOT_FOUND (5)".
      if (!text_.empty()) out += ": " + text_;
      return out;
    }
  }
  // Reached only if `kind_` holds a value outside the enumeration.
  return "server not running";
}

}  // namespace torvi::transport_primitives
