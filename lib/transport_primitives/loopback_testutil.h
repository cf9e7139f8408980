// Loopback ports for tests and benchmarks that start real servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace torvi::testutil {

// Whether 127.0.0.1:port can be bound right now (defined below).
inline bool port_bindable(int port);

// A port on 127.0.0.1 that stays this process's own until it exits, or -1.
//
// A port the kernel hands out for bind(0) lies in the ephemeral range, where every outgoing
// connection of every process on the machine also takes its local port: between the moment a test
// picks such a port and the moment its daemon binds it, a parallel test's client socket can take it
// ("Address already in use"). Ports are therefore taken below the ephemeral range (or above it when
// there is no room below), and parallel test processes keep apart through one lock file per port,
// held (flock) until the process exits; the kernel drops the lock of a process that dies.
inline int free_port() {
  static std::mutex mu;
  static int next = -1;
  std::lock_guard lock(mu);
  int lo = 10000, hi = 32767;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    int eph_lo = 0, eph_hi = 0;
    if (std::fscanf(f, "%d %d", &eph_lo, &eph_hi) == 2) {
      if (eph_lo - 1 - lo >= 2000) {
        hi = eph_lo - 1;
      } else if (eph_hi < 63000) {
        lo = eph_hi + 1;
        hi = 65000;
      }
    }
    std::fclose(f);
  }
  const int span = hi - lo;
  if (span <= 0) return -1;
  if (next < 0) next = static_cast<int>((static_cast<unsigned>(::getpid()) * 7919u) % static_cast<unsigned>(span));
  const char* dir = "/tmp/torvid-test-ports";
  ::mkdir(dir, 0777);
  for (int tries = 0; tries < span; ++tries) {
    const int port = lo + next;
    next = (next + 1) % span;
    const std::string file = std::string(dir) + "/" + std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!port_bindable(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the descriptor stays open on purpose: it holds the lock
  }
  return -1;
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

inline bool port_bindable(int port) { return loopback_port_try(port, true); }

// A free port P whose neighbour P + 1 is free as well (a node and its enrollment listener), or -1.
// Consecutive ports usually come in a row from `free_port`; a pair broken by another process's
// lock is dropped (both stay reserved) and the search goes on.
inline int free_port_pair() {
  int prev = free_port();
  for (int i = 0; i < 200 && prev > 0; ++i) {
    const int p = free_port();
    if (p <= 0) return -1;
    if (p == prev + 1) return prev;
    prev = p;
  }
  return -1;
}

}  // namespace torvi::testutil
