#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lib/rt/block_on.h"
#include "lib/rt/return_path.h"
#include "lib/rt/runtime.h"

#include <asio/strand.hpp>

namespace torvi::rt {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded) until `pred` holds; exiting threads may linger a moment in /proc.
template <typename P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::unique_ptr<Runtime> make_rt(std::string name, std::size_t workers,
                                 RuntimeKind kind = RuntimeKind::MultiThread,
                                 std::size_t max_blocking = 8) {
  auto rt = Runtime::create(RuntimeOptions{.name = std::move(name),
                                           .kind = kind,
                                           .worker_threads = workers,
                                           .max_blocking_threads = max_blocking,
                                           .blocking_keep_alive = 10s});
  EXPECT_TRUE(rt.has_value());
  return std::move(*rt);
}

// Runs `fn` on a plain thread and fails (rather than hangs) if it does not finish in time.
template <typename F>
void bounded(F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock: the call did not finish";
    std::fflush(nullptr);
    std::abort();
  }
  done.get();
}

// A coroutine that waits until `flag` is set, polling the runtime's timer; gives up after a bound.
asio::awaitable<bool> wait_for_flag(const std::atomic<bool>& flag) {
  for (int i = 0; i < 10'000; ++i) {
    if (flag.load()) co_return true;
    co_await sleep_for(1ms);
  }
  co_return false;
}

TEST(Runtime, WorkersAreNamedAndMarked) {
  auto rt = make_rt("torvi-kernel-peer", 2);
  auto h = rt->handle();
  auto info = h.spawn_blocking([] { return 0; });  // warm nothing; just a pool thread
  info.get();
  auto got = h.spawn([]() -> asio::awaitable<std::pair<std::string, std::string>> {
                char os[32] = {};
                pthread_getname_np(pthread_self(), os, sizeof os);
                auto cur = current();
                if (!cur || cur->kind != RuntimeKind::MultiThread || cur->role != ThreadRole::Worker)
                  throw std::logic_error("worker not marked");
                co_return std::pair<std::string, std::string>(os, current_thread_name());
              })
                 .get();
  EXPECT_EQ(got.first, "torvi-kernel-pe");
  EXPECT_EQ(got.second, "torvi-kernel-peer");
  EXPECT_FALSE(current().has_value());
  EXPECT_EQ(rt->name(), "torvi-kernel-peer");
}

TEST(Runtime, BlockingPoolGrowsToCapAndQueues) {
  auto rt = make_rt("pool", 1, RuntimeKind::MultiThread, 3);
  auto h = rt->handle();
  std::latch release(1);
  std::atomic<int> started{0};
  std::vector<std::future<ThreadRole>> jobs;
  for (int i = 0; i < 5; ++i) {
    jobs.push_back(h.spawn_blocking([&] {
      ++started;
      release.wait();
      return current()->role;
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  EXPECT_EQ(h.blocking_threads(), 3u);
  release.count_down();
  for (auto& j : jobs) EXPECT_EQ(j.get(), ThreadRole::Blocking);
  EXPECT_EQ(started.load(), 5);
  EXPECT_EQ(h.blocking_threads(), 3u);
}

TEST(Runtime, IdleBlockingThreadsExit) {
  auto created = Runtime::create(RuntimeOptions{.name = "idle", .worker_threads = 1,
                                                .max_blocking_threads = 4,
                                                .blocking_keep_alive = 5ms});
  ASSERT_TRUE(created);
  auto h = (*created)->handle();
  h.spawn_blocking([] {}).get();
  EXPECT_TRUE(eventually([&] { return h.blocking_threads() == 0; }));
  EXPECT_EQ(h.spawn_blocking([] { return 7; }).get(), 7);  // a new thread starts on demand
}

TEST(Runtime, ThrowingTaskDoesNotKillWorker) {
  auto rt = make_rt("throw", 1);
  auto h = rt->handle();
  h.post([] { throw std::runtime_error("task failure"); });
  EXPECT_EQ(h.spawn([]() -> asio::awaitable<int> { co_return 3; }).get(), 3);
  auto f = h.spawn([]() -> asio::awaitable<int> {
    throw std::logic_error("inner");
    co_return 0;
  });
  EXPECT_THROW(f.get(), std::logic_error);
}

TEST(Runtime, TimerFires) {
  auto rt = make_rt("timer", 1);
  auto h = rt->handle();
  auto f = h.spawn([h]() -> asio::awaitable<bool> {
    auto t = h.make_timer();
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await sleep_for(1ms);
    co_return true;
  });
  EXPECT_TRUE(f.get());
}

TEST(Runtime, EnterGuardMarksAndRestores) {
  auto rt = make_rt("enter", 1);
  {
    auto guard = rt->handle().enter();
    auto cur = current();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->role, ThreadRole::Entered);
    EXPECT_EQ(cur->handle, rt->handle());
  }
  EXPECT_FALSE(current());
}

TEST(Runtime, SingleThreadedKind) {
  auto rt = make_rt("single", 0, RuntimeKind::CurrentThread);
  auto cur = rt->handle().spawn([]() -> asio::awaitable<std::optional<CurrentRuntime>> {
                           co_return current();
                         })
                 .get();
  ASSERT_TRUE(cur);
  EXPECT_EQ(cur->kind, RuntimeKind::CurrentThread);
  EXPECT_EQ(cur->role, ThreadRole::RuntimeThread);
}

TEST(Runtime, ShutdownIsCleanAndIdempotent) {
  const auto before = thread_count();
  auto rt = make_rt("stop", 3);
  auto h = rt->handle();
  h.spawn_blocking([] {}).get();
  std::latch ran(1);
  h.post([&] { ran.count_down(); });
  ran.wait();
  // A pending task holding a handle must be released, not leaked, at shutdown.
  auto pending = h.spawn([h]() -> asio::awaitable<void> { co_await sleep_for(1h); });
  rt->shutdown();
  rt->shutdown();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(pending.get(), std::future_error);
  EXPECT_FALSE(h.is_running());
  EXPECT_THROW(h.spawn_blocking([] { return 1; }).get(), std::future_error);
  h.post([] {});  // ignored
  rt.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

// A spawn after shutdown never runs and its waiter learns it at once, also while a handle keeps
// the runtime's core alive (the dropped queue would otherwise hold the task until the last handle).
TEST(Runtime, SpawnAfterShutdownIsRefusedAtOnce) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "shutdown_background" : "shutdown");
    auto rt = make_rt("late", 2);
    auto h = rt->handle();
    h.spawn([]() -> asio::awaitable<void> { co_return; }).get();
    if (background) {
      rt->shutdown_background();
    } else {
      rt->shutdown();
    }
    std::atomic<bool> ran{false};
    auto late = h.spawn([&ran]() -> asio::awaitable<int> {
      ran = true;
      co_return 1;
    });
    ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(late.get(), std::future_error);
    rt.reset();
    EXPECT_FALSE(ran.load());
  }
}

// An on-demand runtime starts no worker for blocking-pool work, and every road onto its executor
// starts them before its work could be stranded in the queue.
TEST(Runtime, OnDemandWorkersStartAtFirstUseOfTheExecutor) {
  struct Case {
    const char* name;
    std::function<bool(const Handle&)> use;  // true when the work ran on the runtime
  };
  const Case cases[] = {
      {"spawn", [](const Handle& h) { return h.spawn([]() -> asio::awaitable<int> { co_return 1; }).get() == 1; }},
      {"post",
       [](const Handle& h) {
         std::promise<bool> ran;
         auto f = ran.get_future();
         h.post([&] { ran.set_value(current().has_value()); });
         return f.wait_for(30s) == std::future_status::ready && f.get();
       }},
      {"timer",
       [](const Handle& h) {
         auto t = h.make_timer();
         std::promise<bool> fired;
         auto f = fired.get_future();
         t.expires_after(1ms);
         t.async_wait([&](const std::error_code& ec) { fired.set_value(!ec); });
         return f.wait_for(30s) == std::future_status::ready && f.get();
       }},
      {"block_on_via from a blocking thread",
       [](const Handle& h) {
         return h.spawn_blocking([h] { return block_on_via(h, []() -> asio::awaitable<int> { co_return 5; }); })
                    .get() == 5;
       }},
      {"block_on_via from an entered thread",
       [](const Handle& h) {
         auto guard = h.enter();
         return block_on_via(h, []() -> asio::awaitable<int> { co_return 6; }) == 6;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = Runtime::create(RuntimeOptions{.name = "lazy", .worker_threads = 3,
                                                  .max_blocking_threads = 4,
                                                  .start_workers_on_demand = true});
    ASSERT_TRUE(created);
    auto h = (*created)->handle();
    EXPECT_EQ(h.worker_threads(), 0u);
    EXPECT_EQ(h.spawn_blocking([] { return current()->role; }).get(), ThreadRole::Blocking);
    EXPECT_EQ(h.worker_threads(), 0u);
    bounded([&] { EXPECT_TRUE(c.use(h)); });
    EXPECT_EQ(h.worker_threads(), 3u);
    (*created)->shutdown();
  }
  // A runtime that never used its executor shuts down without ever starting a worker, and one
  // that is shut down starts none afterwards.
  auto created = Runtime::create(RuntimeOptions{.name = "lazy-idle", .worker_threads = 2,
                                                .start_workers_on_demand = true});
  ASSERT_TRUE(created);
  auto h = (*created)->handle();
  (*created)->shutdown();
  h.post([] {});
  (void)h.executor();
  EXPECT_EQ(h.worker_threads(), 0u);
  // The default still starts every worker at creation.
  auto eager = make_rt("eager", 2);
  EXPECT_EQ(eager->handle().worker_threads(), 2u);
}

TEST(Runtime, DroppedFromItsOwnWorker) {
  const auto before = thread_count();
  std::shared_ptr<Runtime> rt = make_rt("self-drop", 2);
  auto h = rt->handle();
  std::promise<void> dropped;
  h.post([&, rt = std::move(rt)]() mutable {
    rt.reset();  // the last owner goes on a thread of the runtime itself
    dropped.set_value();
  });
  rt.reset();
  ASSERT_EQ(dropped.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(eventually([&] { return !h.is_running() && thread_count() == before; }));
}

TEST(Runtime, DroppedFromItsOwnBlockingThread) {
  const auto before = thread_count();
  std::shared_ptr<Runtime> rt = make_rt("self-drop-pool", 1);
  auto h = rt->handle();
  auto shared = std::make_shared<std::shared_ptr<Runtime>>(std::move(rt));
  auto f = h.spawn_blocking([shared] { shared->reset(); });
  shared.reset();
  f.get();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

// A caller that must not wait: one of the runtime's workers is stuck until the caller goes on, so
// a joining stop would never return.
TEST(Runtime, BackgroundShutdownNeverJoinsOnTheCaller) {
  const auto before = thread_count();
  auto rt = make_rt("bg-stop", 2);
  auto h = rt->handle();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  h.post([&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  rt->shutdown_background();
  EXPECT_FALSE(h.is_running());
  release.set_value();
  rt->shutdown_background();  // idempotent
  rt.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

// ---- completions handed back from foreign threads -------------------------------------------

// Where a task ran and where it was destroyed. The probe travels with the task; only the last
// owner's probe records.
struct TaskTrace {
  std::mutex mu;
  std::optional<std::thread::id> ran_on;
  bool ran_on_runtime = false;
  std::optional<std::thread::id> destroyed_on;
};
struct TraceProbe {
  std::shared_ptr<TaskTrace> trace;
  ~TraceProbe() {
    std::lock_guard lock(trace->mu);
    trace->destroyed_on = std::this_thread::get_id();
  }
};
struct TracedTask {
  std::unique_ptr<TraceProbe> probe;
  void operator()() {
    std::lock_guard lock(probe->trace->mu);
    probe->trace->ran_on = std::this_thread::get_id();
    probe->trace->ran_on_runtime = current().has_value();
  }
};

// A library completes an operation on a thread of its own and hands the continuation back to
// the runtime the operation started on. While that runtime runs, the continuation runs there.
// Once the runtime has ended (its owner gone as well), the continuation neither runs nor is
// destroyed (not on the library's thread, not after its io_context was shut down): it is parked.
TEST(ReturnPath, ForeignCompletionRunsOnTheRuntimeOrIsParkedOnceItEnded) {
  struct Case {
    const char* name;
    bool runtime_ended;
  };
  for (const auto& c : {Case{"running", false}, Case{"ended", true}}) {
    SCOPED_TRACE(c.name);
    auto rt = make_rt("return-path", 1);
    struct Start {
      ReturnPath back;
      asio::any_io_executor strand;
    };
    // Taken on the runtime's thread, where the operation starts; the continuation goes to a
    // strand, as a network task's does.
    auto start = rt->handle()
                     .spawn([]() -> asio::awaitable<std::optional<Start>> {
                       auto ex = co_await asio::this_coro::executor;
                       co_return Start{ReturnPath(ex), asio::make_strand(ex)};
                     })
                     .get();
    ASSERT_TRUE(start);
    if (c.runtime_ended) rt.reset();
    auto trace = std::make_shared<TaskTrace>();
    std::thread::id foreign;
    std::thread library([&, start = std::move(start)]() mutable {
      foreign = std::this_thread::get_id();
      auto probe = std::make_unique<TraceProbe>();
      probe->trace = trace;
      start->back.post(start->strand, TracedTask{std::move(probe)});
      start.reset();  // the library lets go of everything it held
    });
    const auto parked_before = parked_after_end();
    library.join();
    if (c.runtime_ended) {
      EXPECT_EQ(parked_after_end(), parked_before + 1);
      std::lock_guard lock(trace->mu);
      EXPECT_FALSE(trace->ran_on);
      EXPECT_FALSE(trace->destroyed_on);
      continue;
    }
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(trace->mu);
      return trace->destroyed_on.has_value();
    }));
    std::lock_guard lock(trace->mu);
    EXPECT_TRUE(trace->ran_on);
    EXPECT_TRUE(trace->ran_on_runtime);
    EXPECT_NE(trace->destroyed_on, std::optional<std::thread::id>(foreign));
  }
}

// ---- block_on_via ---------------------------------------------------------------------------

struct WorkSeen {
  std::optional<CurrentRuntime> current;
  bool spawned_on_handle = false;
};

// Inspects where it runs and where what it spawns runs.
asio::awaitable<WorkSeen> inspect_work() {
  WorkSeen seen;
  seen.current = current();
  auto ex = co_await asio::this_coro::executor;
  auto spawned = Handle(seen.current->handle).spawn([]() -> asio::awaitable<std::optional<CurrentRuntime>> {
    co_return current();
  });
  (void)ex;
  for (int i = 0; i < 10'000 && spawned.wait_for(0s) != std::future_status::ready; ++i) {
    co_await sleep_for(1ms);
  }
  auto where = spawned.get();
  seen.spawned_on_handle = where && where->handle == seen.current->handle;
  co_return seen;
}

TEST(BlockOnVia, FromPlainThread) {
  auto rt = make_rt("bridge", 2);
  auto h = rt->handle();
  const auto before = thread_count();
  int borrowed = 41;
  std::size_t inside = 0;
  const int got = block_on_via(h, [&]() -> asio::awaitable<int> {
    inside = thread_count();
    co_await sleep_for(1ms);
    co_return borrowed + 1;
  });
  EXPECT_EQ(got, 42);
  EXPECT_EQ(inside, before);  // no thread was created
  EXPECT_EQ(thread_count(), before);

  const auto seen = block_on_via(*rt, inspect_work);
  ASSERT_TRUE(seen.current);
  EXPECT_EQ(seen.current->handle, h);
  EXPECT_TRUE(seen.spawned_on_handle);

  // Move-only results and void work.
  auto p = block_on_via(h, []() -> asio::awaitable<std::unique_ptr<int>> {
    co_return std::make_unique<int>(5);
  });
  EXPECT_EQ(*p, 5);
  bool ran = false;
  block_on_via(h, [&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  EXPECT_TRUE(ran);
}

TEST(BlockOnVia, PlainThreadGetsTheWorksOwnException) {
  auto rt = make_rt("bridge-throw", 1);
  try {
    block_on_via(rt->handle(), []() -> asio::awaitable<int> {
      throw std::logic_error("work failed");
      co_return 0;
    });
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "work failed");
  }
}

TEST(BlockOnVia, WorkerKeepsItsQueuedTasksRunning) {
  // One worker: without a stand-in the queued task and the work could never run.
  auto rt = make_rt("one-worker", 1);
  auto h = rt->handle();
  bounded([&] {
    auto result = h.spawn([h]() -> asio::awaitable<bool> {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      // Queued on this worker before the call.
      h.post([flag] { flag->store(true); });
      co_return block_on_via(h, [flag]() -> asio::awaitable<bool> { co_return co_await wait_for_flag(*flag); });
    });
    EXPECT_TRUE(result.get());
  });
}

TEST(BlockOnVia, BothWorkersOfATwoWorkerRuntimeAtOnce) {
  auto rt = make_rt("two-workers", 2);
  auto h = rt->handle();
  bounded([&] {
    std::atomic<int> entered{0};
    std::atomic<bool> both{false};
    auto call = [&]() -> asio::awaitable<bool> {
      // Each worker blocks in the bridge; each work waits until the other work is running too.
      co_return block_on_via(h, [&]() -> asio::awaitable<bool> {
        if (++entered == 2) both = true;
        co_return co_await wait_for_flag(both);
      });
    };
    auto a = h.spawn(call);
    auto b = h.spawn(call);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
  });
}

TEST(BlockOnVia, WorkerGetsTheWorksOwnExceptionAndStaysUsable) {
  auto rt = make_rt("worker-throw", 1);
  auto h = rt->handle();
  bounded([&] {
    auto f = h.spawn([h]() -> asio::awaitable<std::string> {
      try {
        block_on_via(h, []() -> asio::awaitable<int> {
          throw std::out_of_range("inner");
          co_return 0;
        });
      } catch (const std::out_of_range& e) {
        co_return std::string(e.what());
      }
      co_return std::string("none");
    });
    EXPECT_EQ(f.get(), "inner");
    // The lent thread was given back and the runtime still runs.
    EXPECT_EQ(h.spawn([]() -> asio::awaitable<int> { co_return 1; }).get(), 1);
  });
}

TEST(BlockOnVia, WorkOnAnotherRuntimeFromAWorker) {
  auto caller = make_rt("caller", 1);
  auto target = make_rt("target", 1);
  auto th = target->handle();
  bounded([&] {
    auto f = caller->handle().spawn([th]() -> asio::awaitable<WorkSeen> {
      co_return block_on_via(th, inspect_work);
    });
    auto seen = f.get();
    ASSERT_TRUE(seen.current);
    EXPECT_EQ(seen.current->handle, th);
    EXPECT_TRUE(seen.spawned_on_handle);
  });
}

TEST(BlockOnVia, FromBlockingPoolThread) {
  auto rt = make_rt("pool-bridge", 1);
  auto h = rt->handle();
  bounded([&] {
    auto f = h.spawn_blocking([h] {
      return block_on_via(h, []() -> asio::awaitable<int> { co_return 9; });
    });
    EXPECT_EQ(f.get(), 9);
  });
}

TEST(BlockOnVia, FromSingleThreadedRuntimeUsesOneScratchThread) {
  auto target = make_rt("target-mt", 2);
  auto single = make_rt("single-rt", 0, RuntimeKind::CurrentThread);
  auto th = target->handle();
  // Settle thread counts: no blocking threads are involved below.
  const auto before = thread_count();
  bounded([&] {
    auto f = single->handle().spawn([th]() -> asio::awaitable<std::pair<std::size_t, WorkSeen>> {
      std::size_t inside = 0;
      auto seen = block_on_via(th, [&]() -> asio::awaitable<WorkSeen> {
        inside = thread_count();
        co_return co_await inspect_work();
      });
      co_return std::pair<std::size_t, WorkSeen>(inside, seen);
    });
    auto [inside, seen] = f.get();
    EXPECT_EQ(inside, before + 2);  // the scratch thread, plus bounded()'s own thread
    ASSERT_TRUE(seen.current);
    EXPECT_EQ(seen.current->handle, th);
    EXPECT_TRUE(seen.spawned_on_handle);
  });
  EXPECT_TRUE(eventually([&] { return thread_count() == before; }));
}

TEST(BlockOnVia, ScratchThreadPanicBecomesANewError) {
  auto target = make_rt("target-mt2", 1);
  auto single = make_rt("single-rt2", 0, RuntimeKind::CurrentThread);
  auto th = target->handle();
  auto failing = []() -> asio::awaitable<int> {
    throw std::logic_error("work failed");
    co_return 0;
  };
  bounded([&] {
    auto f = single->handle().spawn([th, failing]() -> asio::awaitable<std::string> {
      try {
        block_on_via(th, failing);
      } catch (const std::logic_error&) {
        co_return std::string("own exception");
      } catch (const std::runtime_error& e) {
        co_return std::string(e.what());
      }
      co_return std::string("none");
    });
    EXPECT_EQ(f.get(), "rt::dispatch scratch thread panicked");
  });
  EXPECT_THROW(block_on_via(th, failing), std::logic_error);
}

TEST(BlockOnVia, ShutdownWhileWaitingReleasesTheCaller) {
  auto rt = make_rt("dies", 1);
  auto h = rt->handle();
  std::atomic<bool> started{false};
  auto caller = std::async(std::launch::async, [&] {
    return block_on_via(h, [&]() -> asio::awaitable<int> {
      started = true;
      co_await sleep_for(1h);
      co_return 1;
    });
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  rt->shutdown();
  ASSERT_EQ(caller.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(caller.get(), std::runtime_error);
  EXPECT_THROW(block_on_via(h, []() -> asio::awaitable<int> { co_return 1; }), std::runtime_error);
  EXPECT_THROW(block_on_via(Handle(), []() -> asio::awaitable<int> { co_return 1; }),
               std::invalid_argument);
}

}  // namespace
}  // namespace torvi::rt
