/*
 * Runs a session's program as a child process and carries its stdin, stdout, stderr and exit
 * status through kernel streams under "/proc/<pid>". spawn() registers the owner and the four
 * streams, starts the child, stores its kill handle and launches four coroutines on one strand:
 * two output pumps, an input pump and an exit watcher. They share a Tunnel, which also keeps the
 * kernel alive until they are done. The exit watcher stops the input, publishes the exit record
 * and removes the paths after a delay. TunnelOwners::check() guards those paths while an owner is
 * registered.
 */
#include "managed_agent/raw_spawn.h"

#include <asio/bind_executor.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include <spdlog/spdlog.h>

#include "a2a/path_form.h"
#include "contracts/operation_context.h"
#include "kernel/core/agents.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "lib/util/uuid.h"
#include "managed_agent/process_group.h"
#include "managed_agent/tunnel_stream.h"
#include "subprocess/hosted_subprocess.h"

namespace torvi::managed_agent {
namespace {

contracts::OperationContext tunnel_ctx() {
  return contracts::OperationContext::make("system", "root", true, std::nullopt, true);
}

// Kill-on-release: the handle's only job is to stop the child, once.
class RawStreamHandle final : public SpawnHandle {
 public:
  explicit RawStreamHandle(std::shared_ptr<subprocess::ChildHandle> child)
      : child_(std::move(child)) {}
  ~RawStreamHandle() override { abort(); }
  void abort() override {
    // The child is moved out under the lock and killed outside it, so a second or concurrent
    // abort() finds nothing and the mutex is not held during the kill.
    std::shared_ptr<subprocess::ChildHandle> child;
    {
      std::lock_guard lock(mu_);
      child = std::move(child_);
    }
    if (child) child->kill();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<subprocess::ChildHandle> child_;
};

// What the four tasks of one session share. The stop fields are touched only on the session's
// strand.
struct Tunnel {
  std::shared_ptr<kernel::Kernel> kernel;
  std::shared_ptr<TunnelOwners> tunnels;
  std::string pid;
  std::string paths[4];  // fd/0, fd/1, fd/2, exit
  // The backend registered for fd/0, kept here so that the input pump can free what the child has
  // taken.
  std::shared_ptr<TunnelStreamBackend> input;
  TunnelTimings timings;
  // Tells the input pump to end. The exit watcher sets it, then cancels the timer below so that a
  // waiting pump notices at once.
  bool input_stopped = false;
  // Set once the streams are being removed: an output pump still draining then drops what it
  // reads rather than append to a stream that is gone.
  bool torn_down = false;
  // Points into the input pump's own frame and is null except while that pump waits, so the exit
  // watcher cannot cancel a timer that no longer exists.
  asio::steady_timer* input_waiting = nullptr;
};

std::string proc_dir(const std::string& pid) { return "/proc/" + pid; }
std::string fd_dir(const std::string& pid) { return "/proc/" + pid + "/fd"; }

void remove_stream(kernel::Kernel& k, const std::string& path) {
  // The metadata row is deleted only after the stream was destroyed, and a failure of either is
  // ignored.
  if (k.streams().destroy(path)) (void)k.metastore_delete(path);
}

// Copies one output pipe into its stream until end of file. A grandchild that inherited the pipe
// can keep this running after the child has exited, even past the teardown.
asio::awaitable<void> output_pump(std::shared_ptr<Tunnel> t, asio::posix::stream_descriptor pipe,
                                  std::string path) {
  std::vector<char> buf(kTunnelReadSize);
  const auto ctx = tunnel_ctx();
  bool appending = true;
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await pipe.async_read_some(asio::buffer(buf), asio::use_awaitable);
    } catch (const std::system_error&) {
      break;  // end of file, or the pipe failed
    }
    // Once the stream is gone (torn down) the output is read and dropped: the child must never
    // stall on a full pipe or die of a closed one because nobody reads it any more.
    if (appending &&
        (t->torn_down || !t->kernel->stream_write_nowait(path, std::string_view(buf.data(), n), ctx))) {
      // One failed append ends appending for good, so later output is not added after a gap.
      appending = false;
    }
  }
  (void)t->kernel->streams().close(path);
}

// Feeds stream entries to the child's stdin in order. An entry is released only once it has been
// written whole, and that release is what makes room for writers when the input stream is full.
asio::awaitable<void> input_pump(std::shared_ptr<Tunnel> t, asio::posix::stream_descriptor pipe) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t offset = 0;
  while (!t->input_stopped) {
    auto r = t->kernel->streams().read_at(t->paths[0], offset);
    if (!r) break;  // closed and consumed, or gone
    // An empty result means no entry yet: wait one poll interval, then read the same offset again.
    // A cancelled wait throws, is swallowed, and the loop condition then sees input_stopped.
    if (!*r) {
      timer.expires_after(t->timings.input_poll);
      t->input_waiting = &timer;
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const std::system_error&) {
      }
      t->input_waiting = nullptr;
      continue;
    }
    try {
      const std::size_t n =
          co_await asio::async_write(pipe, asio::buffer((*r)->payload), asio::use_awaitable);
      // Only an empty entry writes zero bytes, so such an entry ends the input.
      if (n == 0) break;
    } catch (const std::system_error&) {
      break;
    }
    offset = (*r)->next_offset;
    t->input->release_before(offset);
  }
  // Leaving closes our end: the child reads end of file.
}

std::string exit_record(const subprocess::ExitStatus& s) {
  // A missing value becomes JSON null: no code and signal 9 give {"code":null,"signal":9}.
  auto number = [](const std::optional<int>& v) { return v ? std::to_string(*v) : "null"; };
  return "{\"code\":" + number(s.code) + ",\"signal\":" + number(s.signal) + "}";
}

asio::awaitable<void> exit_watcher(std::shared_ptr<Tunnel> t,
                                   std::shared_ptr<subprocess::ChildHandle> child) {
  auto waited = co_await child->wait();
  child.reset();
  t->input_stopped = true;
  if (t->input_waiting) t->input_waiting->cancel();
  // A failed wait leaves both fields unset, which yields a record of two nulls and the code -1
  // below.
  const subprocess::ExitStatus status = waited ? *waited : subprocess::ExitStatus{};
  const auto ctx = tunnel_ctx();
  kernel::Kernel& k = *t->kernel;
  (void)k.stream_write_nowait(t->paths[3], exit_record(status), ctx);
  (void)k.streams().close(t->paths[3]);
  // The form a shell uses: signal 15 without a code becomes 128 + 15 = 143.
  const int code = status.code ? *status.code : status.signal ? 128 + *status.signal : -1;
  (void)k.agents().kill(t->pid, code);

  // The exit record is already written and its stream closed, so readers have this long to fetch
  // it and the remaining output before the paths go.
  asio::steady_timer timer(co_await asio::this_coro::executor, t->timings.teardown);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const std::system_error&) {
  }
  // Set before the removal with no suspension in between, so an output pump on the same strand
  // cannot run between the two.
  t->torn_down = true;
  for (const auto& p : t->paths) remove_stream(k, p);
  (void)k.sys_unlink(fd_dir(t->pid), ctx, false);
  (void)k.sys_unlink(proc_dir(t->pid), ctx, false);
  // Comes after the removals, so that the access rule covers the paths until then.
  t->tunnels->remove(t->pid);
  spdlog::info("[managed_agent] raw ACP stream tunnel closed pid={} code={} signal={}", t->pid,
               status.code ? std::to_string(*status.code) : "None",
               status.signal ? std::to_string(*status.signal) : "None");
}

}  // namespace

std::string alloc_pid() {
  std::string hex;
  // Dashes are dropped before the cut: a UUID starting with 12345678-9abc becomes
  // "pid-123456789abc", 16 characters in all.
  for (char c : util::uuid_v4()) {
    if (c != '-') hex += c;
  }
  return "pid-" + hex.substr(0, 12);
}

std::string tunnel_fd_path(const std::string& pid, int fd) {
  return "/proc/" + pid + "/fd/" + std::to_string(fd);
}

std::string tunnel_exit_path(const std::string& pid) { return "/proc/" + pid + "/exit"; }

// ---- TunnelOwners ----

void TunnelOwners::add(const std::string& pid, std::string owner) {
  owners_.upsert(pid, std::move(owner));
}
void TunnelOwners::remove(const std::string& pid) { owners_.erase(pid); }
bool TunnelOwners::contains(const std::string& pid) const { return owners_.contains(pid); }

// Judges the caller against the owner of the session the path belongs to. The access kind is
// ignored, so reads and writes follow the same rule. Paths other than the exit and fd entries of a
// registered session pass here without a look at the caller.
std::expected<void, kernel::KernelError> TunnelOwners::check(
    std::string_view path, kernel::Access, const contracts::OperationContext& caller) {
  const std::string p = a2a::canonical_path(path);
  if (!p.starts_with("/proc/")) return {};
  // 6 is the length of "/proc/": in "/proc/pid-1/fd/0" the slash is found at 11, the pid is
  // "pid-1" and the rest is "/fd/0".
  const auto slash = p.find('/', 6);
  if (slash == std::string::npos) return {};
  const std::string pid = p.substr(6, slash - 6);
  const std::string_view rest = std::string_view(p).substr(slash);
  if (rest != "/exit" && rest != "/fd" && rest != "/fd/" && !rest.starts_with("/fd/")) return {};
  auto owner = owners_.get(pid);
  if (!owner) return {};
  if (caller.is_admin || caller.is_system) return {};
  if (caller.agent_id && *caller.agent_id == pid) return {};
  // The same user name from a foreign trust domain does not count as the owner.
  if (!caller.foreign_trust_domain && caller.user_id == *owner) return {};
  return std::unexpected(kernel::KernelError::permission_denied(
      "permission denied: " + std::string(path) + " is open only to the owner of session " + pid +
      ", the session itself or an admin"));
}

// ---- KernelRawSpawn ----

KernelRawSpawn::KernelRawSpawn(std::shared_ptr<kernel::Kernel> kernel,
                               std::shared_ptr<SessionHandles> handles,
                               std::shared_ptr<TunnelOwners> tunnels, TunnelTimings timings)
    : kernel_(std::move(kernel)),
      handles_(std::move(handles)),
      tunnels_(std::move(tunnels)),
      timings_(timings) {}

// Undoes a partly done spawn(). It goes through all four paths whichever step failed, so the
// caller need not know how many streams were registered.
void KernelRawSpawn::cleanup(kernel::Kernel& k, const std::string& pid) {
  const auto ctx = tunnel_ctx();
  remove_stream(k, tunnel_fd_path(pid, 0));
  remove_stream(k, tunnel_fd_path(pid, 1));
  remove_stream(k, tunnel_fd_path(pid, 2));
  remove_stream(k, tunnel_exit_path(pid));
  (void)k.sys_unlink(fd_dir(pid), ctx, false);
  // No tunnel is left, so the release that the kill runs removes "/proc/<pid>" as well.
  tunnels_->remove(pid);
  (void)k.agents().kill(pid, 127);
}

// Returns the child's OS pid, or the reason it did not start. Each failure after the kernel check
// also ends the agent record with code 127, so a failed pid is not left for a second try.
std::expected<std::optional<std::uint32_t>, std::string> KernelRawSpawn::spawn(
    const std::string& pid, SpawnSpec spec) {
  // The member is a weak reference; this local of the same name holds the kernel for the whole
  // call.
  auto kernel_ = this->kernel_.lock();
  if (!kernel_) return std::unexpected(std::string("the kernel is shutting down"));
  if (spec.cmd.empty()) {
    (void)kernel_->agents().kill(pid, 127);
    return std::unexpected(std::string("spawn_spec.cmd is required"));
  }
  std::vector<std::string> argv{spec.cmd};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  const std::string cwd = spec.cwd && !spec.cwd->empty() ? *spec.cwd : ".";

  auto tunnel = std::make_shared<Tunnel>();
  tunnel->kernel = kernel_;
  tunnel->tunnels = tunnels_;
  tunnel->pid = pid;
  tunnel->paths[0] = tunnel_fd_path(pid, 0);
  tunnel->paths[1] = tunnel_fd_path(pid, 1);
  tunnel->paths[2] = tunnel_fd_path(pid, 2);
  tunnel->paths[3] = tunnel_exit_path(pid);
  tunnel->timings = timings_;

  // The owner is kept here: the registry drops the record when the session terminates, while
  // the tunnel (and its access rule) lasts a while longer.
  auto record = kernel_->agents().get(pid);
  tunnels_->add(pid, record ? record->owner_id : std::string("system"));
  {
    kernel::SetattrRequest dir;
    dir.path = fd_dir(pid);
    dir.entry_type = kernel::DT_DIR;
    dir.io_profile = "memory";
    dir.zone_id = "root";
    (void)kernel_->sys_setattr(std::move(dir));
  }
  for (int i = 0; i < 4; ++i) {
    const std::string& path = tunnel->paths[i];
    // Input keeps an entry until the child has taken it and refuses writers when full. The outputs
    // and the exit record drop their oldest entries instead, so a slow reader cannot hold up the
    // child.
    auto backend = std::make_shared<TunnelStreamBackend>(
        kTunnelCapacity, i == 0 ? TunnelStreamBackend::Mode::FreeConsumed
                                : TunnelStreamBackend::Mode::EvictOldest);
    if (i == 0) tunnel->input = backend;
    auto fail = [&](const std::string& why) -> std::unexpected<std::string> {
      cleanup(*kernel_, pid);
      return std::unexpected("register stream " + path + ": " + why);
    };
    if (auto reg = kernel_->streams().register_stream(path, backend); !reg) {
      return fail(kernel::from_stream_error(reg.error()).to_string());
    }
    auto row = kernel_->new_file_metadata(path, kernel_->zone_for_path(path), kernel::DT_STREAM,
                                          kTunnelCapacity, std::nullopt, 0, 1, std::nullopt,
                                          std::nullopt, std::nullopt);
    if (auto put = kernel_->metastore_put(path, std::move(row)); !put) {
      return fail(put.error().to_string());
    }
  }

  auto current = rt::current();
  // The pipes and coroutines need an executor, which is taken from the calling thread's runtime.
  if (!current) {
    cleanup(*kernel_, pid);
    return std::unexpected(std::string(
        "a session with a spawn_spec can only be started from a thread of an asynchronous "
        "runtime, and this thread has none"));
  }
  const auto executor = current->handle.executor();
  auto started = subprocess::spawn_child_piped(argv, spec.env, cwd, executor);
  if (!started) {
    cleanup(*kernel_, pid);
    return std::unexpected("spawn_spec subprocess launch failed: " + started.error().to_string());
  }
  auto ends = started->take_stdio_for_connection();
  if (!ends) {
    cleanup(*kernel_, pid);
    return std::unexpected("take subprocess stdio: " + ends.error().to_string());
  }
  auto child = started->child();
  const std::uint32_t os_pid = child->id();
  // The program leads a group of its own; its record lets the next start of the daemon end what
  // the group still runs when this daemon dies without ending it (SIGKILL).
  if (auto mark = process_group_mark(static_cast<int>(os_pid))) {
    // `why` is cleared only when the mark has been stored. If no mark could be made, as when the
    // child is already gone, nothing is logged.
    std::string why = "no metastore wired";
    if (auto store = kernel_->metastore()) {
      auto kept = store->set_file_metadata("/proc/" + pid, kProcessGroupAttribute, *mark);
      why = kept ? std::string() : kept.error().to_string();
    }
    if (!why.empty()) {
      spdlog::warn("[managed_agent] the process group of a session is not recorded; a daemon killed "
                   "before the session ends leaves it running pid={} os_pid={} error={}",
                   pid, os_pid, why);
    }
  }

  if (auto ready = kernel_->agents().update_state_with_reason(pid, kernel::AgentState::READY,
                                                              std::nullopt);
      !ready) {
    // Not fatal: the child already runs, so its tunnel is set up regardless.
    spdlog::warn("[managed_agent] raw spawn: READY transition rejected pid={} error={}", pid,
                 ready.error().to_string());
  }

  // The handle goes in before the exit watcher starts: a child that exits at once then finds
  // its handle in place for the release to take out.
  if (auto old = handles_->upsert(pid, std::make_shared<RawStreamHandle>(child)); old && *old) {
    (*old)->abort();
  }
  // One strand for all four coroutines means that only one of them runs at a time, even with
  // several worker threads, so the Tunnel's plain fields need no lock.
  auto strand = asio::make_strand(executor);
  asio::co_spawn(strand, output_pump(tunnel, std::move(ends->stdout_end), tunnel->paths[1]),
                 asio::detached);
  asio::co_spawn(strand, output_pump(tunnel, std::move(ends->stderr_end), tunnel->paths[2]),
                 asio::detached);
  asio::co_spawn(strand, input_pump(tunnel, std::move(ends->stdin_end)), asio::detached);
  asio::co_spawn(strand, exit_watcher(tunnel, std::move(child)), asio::detached);
  return std::optional<std::uint32_t>(os_pid);
}

}  // namespace torvi::managed_agent
