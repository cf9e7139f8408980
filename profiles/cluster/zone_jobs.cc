/*
 * Runs the zone manager's blocking operations on the runtime's blocking pool and drives the boot's
 * topology work and the shut-down around them. The four wrappers pack their arguments into a job
 * for zone_job, which turns a failed job into an error and passes the operation's own result
 * through. The readiness task and the pre-drain both loop over apply_topology_async for the zone
 * "root" and count a pass as settled when a true answer comes with an empty pending map. The first
 * loops until it is stopped, the second gives up after a set number of passes. The drain runs the
 * shut-down as a pool job and waits for it up to a limit.
 */
#include "profiles/cluster/zone_jobs.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "lib/rt/doorbell.h"
#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// With "mount_async" and "boom" the text is "mount_async task panicked: boom", and the
// invalid-state kind tells it apart from an error the operation itself returned.
raft::RaftError job_failure(std::string_view what, const std::string& failure) {
  return raft::RaftError::invalid_state(std::string(what) + " task panicked: " + failure);
}

// An empty map gives "{}". Entries come in the map's key order, so the same pending set reads the
// same in each message.
std::string map_notation(const MountMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, zone] : m) {
    if (!first) out += ", ";
    first = false;
    out += quoted(path) + ": " + quoted(zone);
  }
  return out + "}";
}

std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  // The separator goes before each item but the first, so an empty list gives "[]".
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
  return out + "]";
}

// The arguments are taken by value and moved into the job, which runs on another thread and must
// not refer to the caller's strings. The job holds its own reference to the manager, so the
// manager lives as long as the job does.
asio::awaitable<std::expected<void, raft::RaftError>> mount_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone,
    std::string path, std::string target_zone, bool increment_links) {
  auto job = [zm, parent_zone = std::move(parent_zone), path = std::move(path),
              target_zone = std::move(target_zone), increment_links] {
    // A zone between leaders (its leader stepped down while a member was away, and the member
    // that just started has not been elected with it yet) refuses before anything enters its log,
    // so the mount, which looks at what is already there first, is tried again for a few election
    // timeouts rather than failing the boot or the share.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The deadline is checked after an attempt, so the mount is tried at least once and the last
    // refusal is what the caller gets. A refusal that hints at a leader ends the loop, as does any
    // other error. The sleep holds a pool thread, not the caller's executor.
    for (;;) {
      auto mounted = zm->mount(parent_zone, path, target_zone, increment_links);
      const bool between_leaders = !mounted &&
                                   mounted.error().kind() == raft::RaftError::Kind::NotLeader &&
                                   !mounted.error().leader_hint();
      if (!between_leaders || std::chrono::steady_clock::now() >= give_up) return mounted;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  // The awaitable is made in a statement of its own: g++ 12 may destroy temporaries of a
  // co_await's full-expression twice.
  auto pending = zone_job(std::move(pool), std::string("mount_async"), std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<bool, raft::RaftError>> apply_topology_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone) {
  auto job = [zm, parent_zone = std::move(parent_zone)] { return zm->apply_topology(parent_zone); };
  auto pending = zone_job(std::move(pool), std::string("apply_topology_async"), std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<void, raft::RaftError>> bootstrap_static_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::vector<std::string> zones,
    std::vector<std::string> seeds, MountMap mounts) {
  // The lambda is mutable because it moves its captured lists into the call. That leaves them
  // spent, so this job can run once, unlike the mount job, which keeps its arguments for another
  // try.
  auto job = [zm, zones = std::move(zones), seeds = std::move(seeds),
              mounts = std::move(mounts)]() mutable {
    return zm->bootstrap_static(std::move(zones), std::move(seeds), std::move(mounts));
  };
  auto pending = zone_job(std::move(pool), std::string("bootstrap_static_async"), std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<std::expected<std::uint64_t, raft::RaftError>> share_subtree_core_async(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, std::string parent_zone,
    std::string prefix, std::string target_zone) {
  auto job = [zm, parent_zone = std::move(parent_zone), prefix = std::move(prefix),
              target_zone = std::move(target_zone)] {
    return zm->share_subtree_core(parent_zone, prefix, target_zone);
  };
  auto pending =
      zone_job(std::move(pool), std::string("share_subtree_core_async"), std::move(job));
  co_return co_await std::move(pending);
}

asio::awaitable<bool> TaskStop::pause(std::chrono::steady_clock::duration d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The deadline is fixed before the loop, so an early wake waits out the rest of the time instead
  // of starting over. stop() sets the flag before it rings, so a pause woken by it finds the flag
  // set and returns true.
  while (!stopped() && std::chrono::steady_clock::now() < deadline) {
    auto wait = bell_.wait(deadline);
    co_await std::move(wait);
  }
  co_return stopped();
}

asio::awaitable<void> topology_readiness_task(rt::Handle pool,
                                              std::shared_ptr<BootZoneManager> zm,
                                              std::shared_ptr<TaskStop> stop,
                                              std::function<bool()> is_ready,
                                              std::function<void()> mark_ready,
                                              ReadinessPeriods periods) {
  using Clock = std::chrono::steady_clock;
  // Set at the first pass that finds a mount pending and cleared when the topology settles. A
  // failed apply in between leaves it alone, so the wait is still measured across errors.
  std::optional<Clock::time_point> pending_since;
  Clock::time_point last_warning{};
  while (!stop->stopped()) {
    auto job = apply_topology_async(pool, zm, std::string("root"));
    auto applied = co_await std::move(job);
    // A stop that came while the job ran must end the task here, before the gate could be opened
    // during a shut-down.
    if (stop->stopped()) co_return;
    bool settled = false;
    if (!applied) {
      log()->warn("apply_topology error; will retry err={}", applied.error().to_string());
    } else if (*applied) {
      // A true answer is not enough: the pending map is read as well, and the gate stays closed
      // while it has an entry.
      settled = zm->pending_mounts().empty();
    }
    if (settled) {
      pending_since.reset();
      // The gate's own state keeps this to one call: later settled passes see it open and go
      // straight to the pause.
      if (!is_ready()) {
        mark_ready();
        // One of the few lines an operator sees at the default level.
        logging::logger("torvid_cluster")
            ->info("VFS data plane ready — kernel wired and declared topology applied, serving client requests");
      }
      auto pause = stop->pause(periods.reapply);
      if (co_await std::move(pause)) co_return;
      continue;
    }
    if (applied && !is_ready()) {
      // The gate stays closed while a declared mount is pending; say so now and then, so an
      // operator sees why requests wait.
      const auto now = Clock::now();
      // The first pending pass just starts the clock, so a short wait is not reported. With the
      // default periods (retry 10 s, warning 60 s) and quick applies, passes fall at 0, 10, 20 s
      // and so on, and the first warning comes on the seventh, at about 60 s.
      if (!pending_since) {
        pending_since = now;
        last_warning = now;
      } else if (now - last_warning >= periods.pending_warning) {
        last_warning = now;
        log()->warn("declared topology still pending: {}", map_notation(zm->pending_mounts()));
      }
    }
    auto pause = stop->pause(periods.retry);
    if (co_await std::move(pause)) co_return;
  }
}

asio::awaitable<std::expected<void, std::string>> pre_drain_topology(
    rt::Handle pool, std::shared_ptr<BootZoneManager> zm, PreDrainLimits limits) {
  // With nothing declared as pending, the boot goes on without a job or a pause.
  if (zm->pending_mounts().empty()) co_return std::expected<void, std::string>{};
  // An error uses up a pass just like an unsettled answer. With the default limits, 30 passes with
  // 10 s pauses take about 300 s, plus the time of the applies, before the refusal.
  for (int pass = 0; pass < limits.passes; ++pass) {
    auto job = apply_topology_async(pool, zm, std::string("root"));
    auto applied = co_await std::move(job);
    if (!applied) {
      log()->warn("apply_topology error during driver-mount drain; retrying err={}",
                  applied.error().to_string());
    } else if (*applied && zm->pending_mounts().empty()) {
      co_return std::expected<void, std::string>{};
    }
    auto pause = rt::sleep_for(limits.pause);
    co_await std::move(pause);
  }
  // The map is read again here, so the refusal names what is pending at the end, not what was
  // pending at the start.
  co_return std::unexpected(
      "--mount-driver pre-drain: federation topology did not converge within 30 ticks; refusing "
      "to install driver mounts whose parent routing would silently land in the wrong zone.  "
      "Pending: " +
      map_notation(zm->pending_mounts()));
}

asio::awaitable<DrainOutcome> drain_zone_manager(rt::Handle pool,
                                                 std::shared_ptr<BootZoneManager> zm,
                                                 std::chrono::steady_clock::duration limit) {
  // Shared by the coroutine and the job, because after an overrun the coroutine returns while the
  // job still runs and writes here. An outcome of -1 means not finished; the DrainOutcome values
  // stored later are zero or above.
  struct State {
    explicit State(asio::any_io_executor ex) : bell(ex) {}
    rt::Doorbell bell;
    std::atomic<int> outcome{-1};
    std::mutex mu;
    std::string failure;
  };
  auto state = std::make_shared<State>(co_await asio::this_coro::executor);
  pool.spawn_blocking([state, zm = std::move(zm)]() mutable {
    int outcome = static_cast<int>(DrainOutcome::Complete);
    // Exceptions are caught inside the job so that an outcome is stored and the bell rung in these
    // cases too; otherwise the waiter would sit until its deadline and report an overrun.
    try {
      zm->shutdown();
    } catch (const std::exception& e) {
      std::lock_guard lk(state->mu);
      state->failure = e.what();
      outcome = static_cast<int>(DrainOutcome::Panicked);
    } catch (...) {
      std::lock_guard lk(state->mu);
      state->failure = "unknown exception";
      outcome = static_cast<int>(DrainOutcome::Panicked);
    }
    // The reference goes before the outcome is stored, so a waiter that sees the outcome knows
    // this job no longer holds the manager. If it was the last one, the manager is destroyed on
    // this pool thread.
    zm.reset();
    // The store comes before the ring, so a waiter woken by the bell finds the outcome. The
    // failure text is already written by then.
    state->outcome.store(outcome);
    state->bell.ring();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (state->outcome.load() < 0 && std::chrono::steady_clock::now() < deadline) {
    auto wait = state->bell.wait(deadline);
    co_await std::move(wait);
  }
  // Read once more after the loop, so a drain that finishes right at the deadline still counts as
  // finished.
  const int outcome = state->outcome.load();
  if (outcome < 0) {
    log()->warn("ZoneManager drain exceeded 10s — forcing exit");
    co_return DrainOutcome::Overran;
  }
  if (outcome == static_cast<int>(DrainOutcome::Panicked)) {
    std::lock_guard lk(state->mu);
    log()->warn("ZoneManager drain task panicked join_err={}", state->failure);
    co_return DrainOutcome::Panicked;
  }
  log()->info("ZoneManager drain complete");
  co_return DrainOutcome::Complete;
}

}  // namespace torvi::profile::cluster
