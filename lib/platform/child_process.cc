#include "lib/platform/child_process.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "lib/platform/platform.h"

extern "C" {
#include <sys/pidfd.h>
}

namespace torvi::platform {
namespace {

// The thread that forks bound children, one per process. A forked child that itself forks bound
// children gets a new one (it has no thread of its parent's).
struct BoundForker {
  pid_t owner = 0;
  std::mutex mu;
  std::condition_variable cv;
  struct Job {
    const std::function<void()>* in_child = nullptr;
    std::expected<int, std::error_code> result = std::unexpected(std::error_code());
    bool done = false;
  };
  std::deque<Job*> jobs;

  void serve() {
    set_current_thread_name("bound-forker");
    for (;;) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !jobs.empty(); });
      Job* job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      const pid_t parent = ::getpid();
      const pid_t pid = ::fork();
      if (pid == 0) {
#if defined(__linux__)
        // A parent that ended before the request was in place: end as the request would have.
        if (auto bound = die_with_parent(SIGKILL, parent); !bound) {
          if (bound.error() == std::errc::no_such_process) ::raise(SIGKILL);
          ::_exit(127);
        }
#endif
        (*job->in_child)();
        ::_exit(127);
      }
      const int fork_error = errno;
      lock.lock();
      if (pid < 0) {
        job->result = std::unexpected(std::error_code(fork_error, std::generic_category()));
      } else {
        job->result = pid;
      }
      job->done = true;
      cv.notify_all();
    }
  }
};

BoundForker& bound_forker() {
  static std::mutex guard;
  // Never freed: its thread waits on it until the process ends.
  static BoundForker* forker = nullptr;
  std::lock_guard lock(guard);
  if (!forker || forker->owner != ::getpid()) {
    forker = new BoundForker;
    forker->owner = ::getpid();
    std::thread([f = forker] { f->serve(); }).detach();
  }
  return *forker;
}

std::string os_text(int err) { return std::strerror(err); }

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Pipes {
  int fds[6] = {-1, -1, -1, -1, -1, -1};  // in r/w, out r/w, err r/w
  ~Pipes() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int take(int i) {
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

}  // namespace

std::expected<std::string, std::string> find_program(const std::string& program,
                                                     const std::string& path_list) {
  if (program.find('/') != std::string::npos) return program;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    const auto colon = path_list.find(':', start);
    const std::string dir =
        path_list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir;
      if (candidate.back() != '/') candidate += '/';
      candidate += program;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(os_text(ENOENT));
}

std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& cwd) {
  if (argv.empty()) return std::unexpected(std::string("empty argv"));
  std::string search;
  if (auto it = env.find("PATH"); it != env.end()) {
    search = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    search = own;
  }
  auto program = find_program(argv[0], search);
  if (!program) return std::unexpected(program.error());

  Pipes p;
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(&p.fds[2 * i], O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  }
  // Our ends: stdin's write end, stdout's and stderr's read ends. Only ours are non-blocking;
  // the child gets ordinary blocking descriptors.
  for (int idx : {1, 2, 4}) {
    const int fl = ::fcntl(p.fds[idx], F_GETFL);
    if (fl < 0 || ::fcntl(p.fds[idx], F_SETFL, fl | O_NONBLOCK) != 0) {
      return std::unexpected(os_text(errno));
    }
  }

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child reports a failure before its program runs (working directory, exec) through this
  // pipe; an exec that succeeds closes it unwritten.
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
  struct CloseReport {
    int* fds;
    ~CloseReport() {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) ::close(fds[i]);
      }
    }
  } close_report{report};
  struct rlimit files {};
  const int highest_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                             ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                             : 1 << 16;
  const int in_r = p.fds[0];
  const int out_w = p.fds[3];
  const int err_w = p.fds[5];
  const int report_w = report[1];
  const char* path = program->c_str();
  const char* dir = cwd.c_str();
  // Runs in the forked child: only calls that are safe after a fork in a threaded process.
  const std::function<void()> in_child = [&] {
    const auto fail = [&](int err) {
      ssize_t n;
      do {
        n = ::write(report_w, &err, sizeof err);
      } while (n < 0 && errno == EINTR);
      ::_exit(127);
    };
    sigset_t empty;
    ::sigemptyset(&empty);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::dup2(in_r, 0) < 0 || ::dup2(out_w, 1) < 0 || ::dup2(err_w, 2) < 0) fail(errno);
    // Every other descriptor closes at the exec (the report pipe must live until then).
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < highest_fd; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (::chdir(dir) != 0) fail(errno);
    ::execve(path, args.data(), envp.data());
    fail(errno);
  };
  // Bound to this process: the program ends when the daemon does, however the daemon ends.
  auto forked = fork_bound_child(in_child);
  if (!forked) return std::unexpected(os_text(forked.error().value()));
  const pid_t pid = *forked;
  ::close(report[1]);
  report[1] = -1;
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_text(got == static_cast<ssize_t>(sizeof child_err) ? child_err : EIO));
  }

  PipedChild child;
  child.pid = pid;
  child.pidfd = static_cast<int>(::pidfd_open(pid, 0));
  if (child.pidfd < 0) {
    const int err = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_text(err));
  }
  ::fcntl(child.pidfd, F_SETFD, FD_CLOEXEC);
  child.stdin_fd = p.take(1);
  child.stdout_fd = p.take(2);
  child.stderr_fd = p.take(4);
  return child;
}

void kill_child(int pid, int pidfd, int signo) {
  if (pidfd >= 0) ::pidfd_send_signal(pidfd, signo, nullptr, 0);
  // The group id is the child's own pid, which cannot be reused while the child is unreaped.
  if (pid > 0) ::kill(-pid, signo);
}

std::expected<int, std::string> reap_child(int pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(os_text(errno));
  }
}

std::expected<std::optional<int>, std::string> try_reap_child(int pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(os_text(errno));
  }
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::expected<int, std::error_code> fork_bound_child(const std::function<void()>& in_child) {
  BoundForker& forker = bound_forker();
  BoundForker::Job job;
  job.in_child = &in_child;
  std::unique_lock lock(forker.mu);
  forker.jobs.push_back(&job);
  forker.cv.notify_all();
  forker.cv.wait(lock, [&] { return job.done; });
  return job.result;
}

}  // namespace torvi::platform
