// Loopback ports for tests and benchmarks that start real servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace torvi::testutil {

// A port the kernel just handed out on 127.0.0.1 (free now; a test binds it soon after), or -1.
inline int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Connects (`bind_it` false) or binds (true) a socket to 127.0.0.1:port; whether that worked.
inline bool loopback_port_try(int port, bool bind_it) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const auto* addr = reinterpret_cast<sockaddr*>(&a);
  const bool ok = bind_it ? ::bind(fd, addr, sizeof a) == 0 : ::connect(fd, addr, sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether something accepts TCP connections on 127.0.0.1:port right now.
inline bool accepts_connections(int port) { return loopback_port_try(port, false); }

// Whether 127.0.0.1:port can be bound right now.
inline bool port_bindable(int port) { return loopback_port_try(port, true); }

// A free port P whose neighbour P + 1 is free as well (a node and its enrollment listener), or -1.
inline int free_port_pair() {
  for (int i = 0; i < 50; ++i) {
    const int p = free_port();
    if (p > 0 && p < 65535 && port_bindable(p + 1)) return p;
  }
  return -1;
}

}  // namespace torvi::testutil
