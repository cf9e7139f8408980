// gRPC reports a failed bind only as a server that did not start. Binding the address once
// ourselves first gives the operating system's reason (address in use, no permission, not an
// address of this host) for the error text.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

namespace torvi::transport_primitives {

// Binds and releases "host:port" ("[v6]:port" for IPv6; "localhost" as 127.0.0.1). A host name
// that is not an address is left to gRPC and passes; a text without a port fails with EINVAL.
std::expected<void, std::error_code> probe_tcp_bind(std::string_view bind);

}  // namespace torvi::transport_primitives
