// A child program whose standard streams are pipes held by the daemon. The three pipe ends are
// handed out together to the one component that carries them; the child handle stays behind to
// wait for the exit. A child never outlives its handle: releasing the handle of a child that has
// not been seen to exit kills it (and its process group) and reaps it in the background.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace torvi::subprocess {

struct SubprocessError {
  enum class Kind { Spawn, Io };
  Kind kind = Kind::Spawn;
  std::string message;
  // "spawn: {}" or "io: {}".
  std::string to_string() const;
  bool operator==(const SubprocessError&) const = default;
};

// How a child ended, from its wait status.
struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // ended by this signal
  static ExitStatus from_wait_status(int status);
};

class ChildHandle {
 public:
  ChildHandle(asio::io_context::executor_type executor, int pid, int pidfd);
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  // Kill-on-release: SIGKILL and a background reap unless the exit was observed.
  ~ChildHandle();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }
  // Waits for the exit without blocking a thread and reaps the child; the exit status, or the
  // wait's error text. Call at most once at a time.
  asio::awaitable<std::expected<ExitStatus, std::string>> wait();
  // SIGKILL to the child and its process group, unless it has been reaped. Any thread.
  void kill();
  // As kill, with another signal (tests).
  void send_signal(int signo);

 private:
  asio::io_context::executor_type executor_;
  const int pid_;
  std::mutex mu_;
  int pidfd_;
  bool reaped_ = false;
};

struct PipeEnds {
  asio::posix::stream_descriptor stdin_end;
  asio::posix::stream_descriptor stdout_end;
  asio::posix::stream_descriptor stderr_end;
};

class HostedSubprocess {
 public:
  HostedSubprocess(std::shared_ptr<ChildHandle> child, asio::posix::stream_descriptor in,
                   asio::posix::stream_descriptor out, asio::posix::stream_descriptor err);
  HostedSubprocess(HostedSubprocess&&) = default;
  HostedSubprocess& operator=(HostedSubprocess&&) = default;

  // The three ends together; afterwards only the child handle is left. Fails with "io: stdin
  // already taken" (and so on); ends taken before such a failure are closed.
  std::expected<PipeEnds, SubprocessError> take_stdio_for_connection();
  const std::shared_ptr<ChildHandle>& child() const { return child_; }

 private:
  std::shared_ptr<ChildHandle> child_;
  std::optional<asio::posix::stream_descriptor> stdin_;
  std::optional<asio::posix::stream_descriptor> stdout_;
  std::optional<asio::posix::stream_descriptor> stderr_;
};

// Starts argv[0] with its arguments, exactly the variables of `env` (a slash-less program is
// found through env's PATH, else the daemon's, absolute entries only), in `cwd`. The pipe ends
// are registered with `executor`'s I/O driver.
std::expected<HostedSubprocess, SubprocessError> spawn_child_piped(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const std::string& cwd, asio::io_context::executor_type executor);

}  // namespace torvi::subprocess
