#include "subprocess/hosted_subprocess.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include "lib/platform/child_process.h"

namespace torvi::subprocess {

namespace {
// How often a wait without a process descriptor looks for the exit: soon at first, then seldom.
constexpr std::chrono::milliseconds kReapPollFirst{2};
constexpr std::chrono::milliseconds kReapPollLast{100};
}  // namespace

std::string SubprocessError::to_string() const {
  return (kind == Kind::Spawn ? "spawn: " : "io: ") + message;
}

ExitStatus ExitStatus::from_wait_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

ChildHandle::ChildHandle(asio::io_context::executor_type executor, int pid, int pidfd)
    : executor_(std::move(executor)), pid_(pid), pidfd_(pidfd) {}

ChildHandle::~ChildHandle() {
  std::lock_guard lock(mu_);
  if (reaped_) {
    platform::close_fd(pidfd_);
    return;
  }
  platform::kill_child(pid_, pidfd_, SIGKILL);
  platform::close_fd(pidfd_);
  // A killed child exits at once; its reap must not hold up whoever released the handle.
  std::thread([pid = pid_] { (void)platform::reap_child(pid); }).detach();
}

void ChildHandle::kill() { send_signal(SIGKILL); }

void ChildHandle::send_signal(int signo) {
  std::lock_guard lock(mu_);
  if (!reaped_) platform::kill_child(pid_, pidfd_, signo);
}

asio::awaitable<std::expected<ExitStatus, std::string>> ChildHandle::wait() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (reaped_) co_return std::unexpected(std::string("child already reaped"));
    fd = ::dup(pidfd_);
  }
  bool exited = false;
  if (fd >= 0) {
    asio::posix::stream_descriptor watch(executor_, fd);
    try {
      co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
      exited = true;
    } catch (const std::system_error&) {
    }
  }
  if (exited) {
    // Readable: the child has exited, so waitpid returns at once.
    std::lock_guard lock(mu_);
    if (reaped_) co_return std::unexpected(std::string("child already reaped"));
    auto status = platform::reap_child(pid_);
    reaped_ = true;
    if (!status) co_return std::unexpected(status.error());
    co_return ExitStatus::from_wait_status(*status);
  }
  // No descriptor to watch (none left to copy it into) or the watch failed: look for the exit now
  // and then. Neither a thread nor the lock is held while the child runs, so a kill still gets
  // through (a time limit fires) and the exit is seen soon after.
  asio::steady_timer timer(executor_);
  auto pause = kReapPollFirst;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) co_return std::unexpected(std::string("child already reaped"));
      auto status = platform::try_reap_child(pid_);
      if (!status) {
        reaped_ = true;
        co_return std::unexpected(status.error());
      }
      if (*status) {
        reaped_ = true;
        co_return ExitStatus::from_wait_status(**status);
      }
    }
    timer.expires_after(pause);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::system_error&) {
    }
    pause = std::min(pause * 2, kReapPollLast);
  }
}

HostedSubprocess::HostedSubprocess(std::shared_ptr<ChildHandle> child,
                                   asio::posix::stream_descriptor in,
                                   asio::posix::stream_descriptor out,
                                   asio::posix::stream_descriptor err)
    : child_(std::move(child)),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

std::expected<PipeEnds, SubprocessError> HostedSubprocess::take_stdio_for_connection() {
  auto taken = [](std::optional<asio::posix::stream_descriptor>& slot)
      -> std::optional<asio::posix::stream_descriptor> {
    std::optional<asio::posix::stream_descriptor> out;
    out.swap(slot);
    return out;
  };
  auto in = taken(stdin_);
  if (!in) return std::unexpected(SubprocessError{SubprocessError::Kind::Io, "stdin already taken"});
  auto out = taken(stdout_);
  if (!out) {
    return std::unexpected(SubprocessError{SubprocessError::Kind::Io, "stdout already taken"});
  }
  auto err = taken(stderr_);
  if (!err) {
    return std::unexpected(SubprocessError{SubprocessError::Kind::Io, "stderr already taken"});
  }
  return PipeEnds{std::move(*in), std::move(*out), std::move(*err)};
}

std::expected<HostedSubprocess, SubprocessError> spawn_child_piped(
    const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
    const std::string& cwd, asio::io_context::executor_type executor) {
  if (argv.empty()) return std::unexpected(SubprocessError{SubprocessError::Kind::Spawn, "empty argv"});
  auto made = platform::spawn_piped(argv, env, cwd);
  if (!made) return std::unexpected(SubprocessError{SubprocessError::Kind::Spawn, made.error()});
  auto child = std::make_shared<ChildHandle>(executor, made->pid, made->pidfd);
  return HostedSubprocess(child, asio::posix::stream_descriptor(executor, made->stdin_fd),
                          asio::posix::stream_descriptor(executor, made->stdout_fd),
                          asio::posix::stream_descriptor(executor, made->stderr_fd));
}

}  // namespace torvi::subprocess
