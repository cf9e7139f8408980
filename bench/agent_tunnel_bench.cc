// A managed session's child relayed through its kernel-stream tunnel, against the same child
// relayed by socat (socat -u EXEC:... STDOUT into a pipe), measured side by side in one run:
//   - throughput of 32 MiB of output relayed to fd/1 with an in-process reader following it
//     (goal: at least 0.5x socat); a reader that falls behind loses the oldest entries, which is
//     reported per run;
//   - spawn to exit record of /bin/true (goal: within 2x of socat running it);
//   - the round trip of 64 bytes fd/0 -> cat -> fd/1 (reported; input is polled every 40 ms).
// Prints min and median of several runs and the ratios.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "contracts/operation_context.h"
#include "kernel/core/service_registry.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "managed_agent/session.h"

namespace {

using namespace torvi;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kBytes = 32u << 20;
constexpr int kRuns = 5;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Stats {
  double min;
  double median;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2]};
}

class Tunnel {
 public:
  Tunnel() {
    rt::RuntimeOptions o;
    o.name = "tunnel-bench";
    o.worker_threads = 2;
    runtime_ = std::move(*rt::Runtime::create(o));
    kernel_ = kernel::Kernel::create();
    if (!managed_agent::install_managed_agent(kernel_)) std::abort();
    service_ = kernel_->services()->get("managed_agent")->service;
  }
  ~Tunnel() { runtime_->shutdown(); }

  // The session id of a started child.
  std::string start(const std::string& cmd, const std::string& args_json) {
    const std::string payload = R"({"agent_id":"bench","spawn_spec":{"cmd":")" + cmd +
                                R"(","args":)" + args_json + "}}";
    auto r = runtime_->handle()
                 .spawn_blocking([&] { return service_->dispatch("start_session_v1", payload); })
                 .get();
    if (!r) {
      std::fprintf(stderr, "start failed: %s\n", r.error().to_string().c_str());
      std::abort();
    }
    const auto at = r->find("pid-");
    return r->substr(at, 16);
  }
  // Bytes of the stream until it is closed, read in batches as a reader that keeps up would;
  // entries the stream dropped before they were read are counted in `lost`.
  std::size_t drain(const std::string& path, std::size_t* lost = nullptr) {
    std::size_t n = 0;
    std::uint64_t offset = 0;
    auto backend = kernel_->streams().get(path);
    for (;;) {
      auto batch = backend->read_batch(offset, 256);
      if (!batch) {
        if (batch.error().kind != kernel::StreamError::Kind::Truncated) return n;
        if (lost) *lost += batch.error().a - offset;
        offset = batch.error().a;
        continue;
      }
      for (const auto& m : batch->messages) n += m.size();
      if (batch->next_offset != offset) {
        offset = batch->next_offset;
        continue;
      }
      if (backend->is_closed() && backend->tail_offset() == offset) return n;
      (void)kernel_->streams().read_at_blocking(path, offset, 100);
    }
  }
  kernel::Kernel& kernel() { return *kernel_; }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  std::shared_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<contracts::NativeService> service_;
};

// socat relaying `exec` to its standard output, which is a pipe we read to the end.
std::size_t socat_relay(const std::string& exec) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("socat", "socat", "-u", ("EXEC:" + exec).c_str(), "STDOUT", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::vector<char> buf(1 << 16);
  std::size_t n = 0;
  for (;;) {
    const auto r = ::read(fds[0], buf.data(), buf.size());
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return n;
}

// The ratios are tunnel over socat: for throughput the best (max) of each side, for times the
// best (min) of each side, then the medians.
void report(const char* what, const char* unit, const std::vector<double>& tunnel,
            const std::vector<double>& socat, bool higher_is_better) {
  auto t = stats(tunnel);
  auto s = stats(socat);
  const double best_t = higher_is_better ? *std::max_element(tunnel.begin(), tunnel.end()) : t.min;
  const double best_s = higher_is_better ? *std::max_element(socat.begin(), socat.end()) : s.min;
  const double ratio_min = best_t / best_s;
  const double ratio_median = t.median / s.median;
  std::printf("%-34s tunnel min %10.3f median %10.3f | socat min %10.3f median %10.3f %s | "
              "ratio min %.2fx median %.2fx\n",
              what, t.min, t.median, s.min, s.median, unit, ratio_min, ratio_median);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  if (std::system("command -v socat >/dev/null 2>&1") != 0) {
    std::printf("agent_tunnel_bench: socat is not installed (scripts/setup installs it)\n");
    return 0;
  }
  Tunnel tunnel;
  const std::string head = "/usr/bin/head";
  const std::string count = std::to_string(kBytes);

  std::vector<double> t_mbs, s_mbs, t_spawn, s_spawn, rtt;
  for (int run = 0; run < kRuns; ++run) {
    auto t0 = Clock::now();
    const auto pid = tunnel.start(head, "[\"-c\",\"" + count + "\",\"/dev/zero\"]");
    std::size_t lost = 0;
    const std::size_t got = tunnel.drain("/proc/" + pid + "/fd/1", &lost);
    // The relay rate: all of the child's output carried to fd/1 until it closed. What the reader
    // took of it is printed when it is not everything (fd/1 drops its oldest entries rather
    // than stall the child).
    t_mbs.push_back(double(kBytes) / (1 << 20) / seconds_since(t0));
    if (got != kBytes) {
      std::printf("run %d: the reader fell behind; %zu of %zu bytes delivered (%zu bytes of "
                  "frames dropped)\n", run, got, kBytes, lost);
    }

    t0 = Clock::now();
    const std::size_t via_socat = socat_relay(head + " -c " + count + " /dev/zero");
    s_mbs.push_back(double(via_socat) / (1 << 20) / seconds_since(t0));

    t0 = Clock::now();
    const auto quick = tunnel.start("/bin/true", "[]");
    tunnel.drain("/proc/" + quick + "/exit");
    t_spawn.push_back(seconds_since(t0) * 1000);

    t0 = Clock::now();
    socat_relay("/bin/true");
    s_spawn.push_back(seconds_since(t0) * 1000);

    // Round trips through cat.
    const auto cat = tunnel.start("/bin/cat", "[]");
    const auto sys = contracts::OperationContext::make("system", "root", true, std::nullopt, true);
    const std::string msg(64, 'r');
    std::uint64_t offset = 0;
    const int trips = 10;
    t0 = Clock::now();
    for (int i = 0; i < trips; ++i) {
      (void)tunnel.kernel().stream_write_nowait("/proc/" + cat + "/fd/0", msg, sys);
      std::size_t back = 0;
      while (back < msg.size()) {
        auto r = tunnel.kernel().streams().read_at_blocking("/proc/" + cat + "/fd/1", offset, 5000);
        if (!r) break;
        back += r->payload.size();
        offset = r->next_offset;
      }
    }
    rtt.push_back(seconds_since(t0) * 1000 / trips);
    (void)tunnel.kernel().streams().close("/proc/" + cat + "/fd/0");
  }
  std::printf("agent_tunnel_bench: %d runs, %zu MiB per throughput run\n", kRuns, kBytes >> 20);
  report("output throughput", "MiB/s", t_mbs, s_mbs, true);
  report("spawn to exit (/bin/true)", "ms", t_spawn, s_spawn, false);
  const auto r = stats(rtt);
  std::printf("%-34s tunnel min %10.3f median %10.3f ms (64 bytes, fd/0 -> cat -> fd/1)\n",
              "round trip", r.min, r.median);
  return 0;
}
