/*
 * Parses the text into a numeric address and port, binds a throwaway TCP socket there and closes
 * it without listening. Only a malformed port or a failed bind gives an error; a host that is not
 * numeric, or a socket that cannot be created, passes. Success describes that moment only, since
 * the port is free again on return.
 */
#include "lib/transport_primitives/bind_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace torvi::transport_primitives {

std::expected<void, std::error_code> probe_tcp_bind(std::string_view bind) {
  // The last colon, because an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const auto colon = bind.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  const std::string_view port_text = bind.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check is what rejects "80x".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return std::unexpected(std::error_code(EINVAL, std::generic_category()));
  }
  std::string host(bind.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return {};
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Without this, connections of an earlier server lingering in TIME_WAIT could fail the bind.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
  // Saved first, because close() may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

}  // namespace torvi::transport_primitives
