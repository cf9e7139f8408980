// Kernel IPC objects: pipe and stream messages per second, and the round trip through a pair
// of shared-memory rings between two processes against the same round trip over OS pipes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "kernel/core/pipe.h"
#include "kernel/core/shm_ring.h"
#include "kernel/core/stream.h"

namespace torvi::kernel {
namespace {

const std::string kMessage(64, 'm');

// One thread pushing and popping: the cost of the ring itself.
void BM_MemoryPipePushPop(benchmark::State& state) {
  auto pipe = *MemoryPipeBackend::create(1 << 16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pipe->push(kMessage));
    benchmark::DoNotOptimize(pipe->pop());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemoryPipePushPop);

// A producer thread and a consumer in blocking reads, through the kernel's pipe table.
void BM_PipeProducerConsumer(benchmark::State& state) {
  constexpr int kBatch = 10000;
  PipeManager pipes;
  pipes.insert("/p", *MemoryPipeBackend::create(1 << 16));
  for (auto _ : state) {
    std::thread producer([&] {
      auto p = pipes.get("/p");
      for (int i = 0; i < kBatch;) {
        if (p->push(kMessage)) {
          pipes.notify_pushed("/p");
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pipes.read_blocking("/p", 10000));
    producer.join();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PipeProducerConsumer)->UseRealTime();

void BM_StreamAppend(benchmark::State& state) {
  StreamManager streams;
  const std::uint64_t capacity = 64 << 20;
  int generation = 0;
  std::string path = "/s0";
  (void)streams.create(path, capacity);
  for (auto _ : state) {
    if (!streams.write_nowait(path, kMessage)) {
      state.PauseTiming();
      (void)streams.destroy(path);
      path = "/s" + std::to_string(++generation);
      (void)streams.create(path, capacity);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamAppend);

// A writer and a follower in blocking reads at successive offsets.
void BM_StreamWriterFollower(benchmark::State& state) {
  constexpr int kBatch = 10000;
  int generation = 0;
  StreamManager streams;
  for (auto _ : state) {
    const std::string path = "/f" + std::to_string(generation++);
    (void)streams.create(path, kBatch * (kMessage.size() + 4));
    std::thread follower([&] {
      std::uint64_t offset = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto r = streams.read_at_blocking(path, offset, 10000);
        if (!r) break;
        offset = r->next_offset;
      }
    });
    for (int i = 0; i < kBatch; ++i) (void)streams.write_nowait(path, kMessage);
    follower.join();
    (void)streams.destroy(path);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StreamWriterFollower)->UseRealTime();

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 100);
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// Parent -> child through ring A (the child waits on A's data-ready pipe), child -> parent
// through ring B (no wake-ups run from a peer to the kernel, so the parent polls B's header).
void BM_SharedMemoryRoundTrip(benchmark::State& state) {
  auto a = SharedMemoryPipeBackend::create(1 << 16);
  auto b = SharedMemoryPipeBackend::create(1 << 16);
  if (!a || !b) {
    state.SkipWithError("ring creation failed");
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    auto in = PipeRingPeer::open(a->shm_path);
    auto out = PipeRingPeer::open(b->shm_path);
    if (!in || !out) ::_exit(1);
    int idle = 0;
    for (;;) {
      auto m = in->pop();
      if (m) {
        while (!out->push(*m)) std::this_thread::yield();
        idle = 0;
        continue;
      }
      if (m.error().kind != PipeError::Kind::Empty) ::_exit(0);
      // A peer spins briefly before it sleeps on the wake-up pipe.
      if (++idle < 64) {
        __builtin_ia32_pause();
      } else {
        wait_readable(a->data_ready.get());
      }
    }
  }
  for (auto _ : state) {
    (void)a->backend->push(kMessage);
    for (;;) {
      auto r = b->backend->pop();
      if (r) break;
      if (r.error().kind != PipeError::Kind::Empty) {
        state.SkipWithError("reply ring failed");
        break;
      }
      __builtin_ia32_pause();
    }
  }
  a->backend->close();
  int status = 0;
  ::waitpid(child, &status, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedMemoryRoundTrip)->UseRealTime();

// The alternative: the same round trip over a pair of OS pipes.
void BM_OsPipeRoundTrip(benchmark::State& state) {
  int to_child[2], to_parent[2];
  if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(to_parent[0]);
    char buf[64];
    for (;;) {
      std::size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = ::read(to_child[0], buf + got, sizeof buf - got);
        if (n <= 0) ::_exit(0);
        got += static_cast<std::size_t>(n);
      }
      if (::write(to_parent[1], buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) ::_exit(1);
    }
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  char buf[64];
  for (auto _ : state) {
    (void)!::write(to_child[1], kMessage.data(), sizeof buf);
    std::size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = ::read(to_parent[0], buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(to_child[1]);
  ::close(to_parent[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OsPipeRoundTrip)->UseRealTime();

}  // namespace
}  // namespace torvi::kernel

BENCHMARK_MAIN();
