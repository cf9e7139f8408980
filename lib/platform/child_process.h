// Starting a child program with its three standard streams on pipes, and watching and killing it
// through a process file descriptor (which names that one process, never a later one that reuses
// its id). Linux only; the rest of the system sees the plain values below.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace torvi::platform {

struct PipedChild {
  int pid = -1;
  int pidfd = -1;      // readable once the child has exited
  int stdin_fd = -1;   // our ends, non-blocking and close-on-exec
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Finds `program` the way a shell would, but only through absolute entries of `path_list`
// (colon-separated): the first regular file we may execute. A name with a slash is taken as it
// is. Empty and relative entries are skipped, since they would resolve against the child's
// working directory. Fails with the platform's text for "no such file".
std::expected<std::string, std::string> find_program(const std::string& program,
                                                     const std::string& path_list);

// Starts argv[0] (resolved through the `PATH` of `env`, else the daemon's own) with exactly the
// variables of `env`, in `cwd`, with new pipes on 0-2, no other descriptor, an empty signal mask,
// every signal at its default action, and in a process group of its own. The error is the
// platform's text (e.g. "No such file or directory").
std::expected<PipedChild, std::string> spawn_piped(const std::vector<std::string>& argv,
                                                   const std::map<std::string, std::string>& env,
                                                   const std::string& cwd);

// SIGKILL (or `signo`) to the process through its descriptor, and to its process group; errors
// (the process is gone) are ignored. Call only before the child has been reaped.
void kill_child(int pid, int pidfd, int signo);

// Reaps the exited child (blocks until it exits); its raw wait status, or the error text.
std::expected<int, std::string> reap_child(int pid);
// Reaps the child if it has exited, without blocking: its raw wait status, none while it runs,
// or the error text.
std::expected<std::optional<int>, std::string> try_reap_child(int pid);

// Forks a child that the OS kills (SIGKILL) when this process ends, however it ends, and runs
// `in_child` in it, which must end in an exec or _exit and call only what is safe after a fork.
// The fork runs on a thread of this process that lives as long as the process, since the OS ties
// the signal to the thread that forked (die_with_parent) and the thread that asks may end long
// before the child should (a thread that restarts a stopped child). The child's pid, or fork's
// error. Elsewhere than Linux the child is not bound: it is forked all the same.
std::expected<int, std::error_code> fork_bound_child(const std::function<void()>& in_child);

void close_fd(int fd);

}  // namespace torvi::platform
