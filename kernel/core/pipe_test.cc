/*
 * Exercises pipes from the bytes up: the frame ring over plain memory, the memory pipe built on
 * it, the path table with its blocking readers, and the pipe over a child's standard streams. The
 * ring tests reach into the raw words and bytes to place wraps exactly and to plant damage. The
 * table tests put the reader on another thread, bound its wait, and accept whichever thread gets
 * there first.
 */
#include "kernel/core/pipe.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<MemoryPipeBackend> memory_pipe(std::uint64_t capacity) {
  auto p = MemoryPipeBackend::create(capacity);
  EXPECT_TRUE(p.has_value());
  return *p;
}

std::string kernel_text(const PipeError& e) {
  return from_pipe_error(PipeManagerError::from_backend(e)).to_string();
}

// A frame ring over plain memory, so tests can look at and damage its bytes.
struct TestRing {
  // The ring points into this object, so a TestRing must not be copied, nor its data resized, once
  // built. The 0xEE fill is nonzero, so a zero length found later was written by the ring.
  explicit TestRing(std::uint64_t capacity) : data(capacity * 2, 0xEE) {
    ring.write_pos = &w[0];
    ring.msg_count = &w[1];
    ring.bytes_used = &w[2];
    ring.pushed_total = &w[3];
    ring.read_pos = &w[4];
    ring.popped_total = &w[5];
    ring.data = data.data();
    ring.ring_size = capacity * 2;
    ring.capacity = capacity;
  }
  std::uint64_t w[6] = {};
  std::vector<std::uint8_t> data;
  FrameRing ring;
};

// The capacity limits payload alone: a 10-byte message fills a pipe of 10, although its frame
// takes 14 bytes of the ring of 20. An empty push is accepted even when the pipe is full and
// stores nothing, as a frame length of 0 would mean a wrap marker.
TEST(MemoryPipe, BudgetAndOversizeRefusals) {
  auto p = memory_pipe(10);
  EXPECT_EQ(p->push(std::string(10, 'a')), 10u);
  auto full = p->push("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(kernel_text(full.error()), R"(PipeFull("10/10 bytes used"))");
  auto big = p->push(std::string(11, 'c'));
  ASSERT_FALSE(big);
  EXPECT_EQ(kernel_text(big.error()), R"(PipeFull("msg 11 > capacity 10"))");
  EXPECT_EQ(p->push(""), 0u);
  EXPECT_EQ(p->msg_count(), 1u);
  EXPECT_EQ(p->size(), 10u);
}

TEST(MemoryPipe, FifoSurvivesCloseThenReportsClosedEmpty) {
  auto p = memory_pipe(64);
  for (std::string m : {"one", "two", "three"}) ASSERT_TRUE(p->push(m));
  EXPECT_EQ(*p->pop(), "one");
  p->close();
  EXPECT_EQ(p->push("x").error(), PipeError::closed("write to closed pipe"));
  EXPECT_EQ(*p->pop(), "two");
  EXPECT_EQ(*p->pop(), "three");
  EXPECT_EQ(p->pop().error(), PipeError::closed_empty());
  EXPECT_EQ(p->pushed_total(), 3u);
  EXPECT_EQ(p->popped_total(), 3u);
}

TEST(FrameRing, WrapMarkerMovesTheFrameToTheStart) {
  TestRing t(10);  // ring of 20
  ASSERT_TRUE(t.ring.push_frame(std::string(9, 'x')));
  ASSERT_EQ(**t.ring.pop_frame(), std::string(9, 'x'));
  ASSERT_TRUE(t.ring.push_frame("abcd"));  // 8 bytes do not fit in the 7 before the end
  // The marker starts at 1 so that only a zero read from the ring can satisfy the check. The first
  // frame took 4 + 9 bytes, which puts the marker at offset 13.
  std::uint32_t marker = 1, len = 0;
  std::memcpy(&marker, t.data.data() + 13, 4);
  std::memcpy(&len, t.data.data(), 4);
  EXPECT_EQ(marker, 0u);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(**t.ring.pop_frame(), "abcd");
  EXPECT_EQ(t.w[0], t.w[4]);
}

TEST(FrameRing, ShortTailIsSkippedInsteadOfStallingTheRing) {
  TestRing t(8);  // ring of 16; three 5-byte frames leave a 1-byte tail
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.ring.push_frame("a"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.ring.pop_frame().value().has_value());
  ASSERT_EQ(t.w[0] % 16, 15u);
  // Frames of 5, 6 and 7 bytes in a ring of 16 make the wraps fall at changing offsets. The first
  // push starts at offset 15, where the one byte left has no room for a marker.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(t.ring.push_frame(std::string(1 + i % 3, 'q'))) << i;
    auto got = t.ring.pop_frame();
    ASSERT_TRUE(got && *got) << i;
    EXPECT_EQ(**got, std::string(1 + i % 3, 'q'));
  }
}

TEST(FrameRing, FramesThatWouldOvertakeUnreadOnesAreRefused) {
  TestRing t(8);  // within the byte budget, but eight 5-byte frames need 40 ring bytes
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.ring.push_frame("z"));
  // The three frames end at offset 15, so a fourth would have to go to the start, where the first
  // is still unread. The error reports the payload budget, 3 of 8, even though ring space is what
  // ran out.
  auto r = t.ring.push_frame("z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PipeError::full(3, 8));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(**t.ring.pop_frame(), "z");
}

// Randomised against a queue: every accepted message comes back once, in order, whatever the
// mix of sizes and wraps.
TEST(FrameRing, RandomPushPopKeepsOrder) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (std::uint64_t capacity : {5u, 8u, 13u, 64u}) {
    TestRing t(capacity);
    std::deque<std::string> model;
    for (int step = 0; step < 4000; ++step) {
      if (rng() % 2) {
        // The letter changes with each step, so messages pushed within 26 steps of each other
        // differ even at equal length.
        std::string m(1 + rng() % capacity, static_cast<char>('a' + step % 26));
        if (t.ring.push_frame(m)) model.push_back(m);
      } else {
        auto got = t.ring.pop_frame();
        ASSERT_TRUE(got) << got.error().to_string() << " capacity " << capacity << " step " << step;
        if (model.empty()) {
          ASSERT_FALSE(got->has_value());
        } else {
          ASSERT_TRUE(got->has_value());
          ASSERT_EQ(**got, model.front());
          model.pop_front();
        }
      }
      ASSERT_EQ(t.w[1], model.size());
    }
    while (!model.empty()) {
      ASSERT_EQ(**t.ring.pop_frame(), model.front());
      model.pop_front();
    }
    EXPECT_EQ(t.w[0], t.w[4]);
    EXPECT_EQ(t.w[2], 0u);
  }
}

TEST(FrameRing, DamagedHeadersAndLengthsAreRefused) {
  struct Case {
    const char* name;
    void (*damage)(TestRing&);
  };
  // The frame for "ab" takes bytes 0 to 5 of a ring of 32. A write position 100 ahead exceeds the
  // ring, a length of 5 would end at 9, past the write position of 6, and a marker there sends the
  // reader on to a lap that was never written.
  const Case cases[] = {
      {"write far past read", [](TestRing& t) { t.w[0] = t.w[4] + 100; }},
      {"read past write", [](TestRing& t) { t.w[4] = t.w[0] + 1; }},
      {"length past capacity",
       [](TestRing& t) {
         std::uint32_t huge = 0x7fffffff;
         std::memcpy(t.data.data(), &huge, 4);
       }},
      {"length past write position",
       [](TestRing& t) {
         std::uint32_t five = 5;
         std::memcpy(t.data.data(), &five, 4);
       }},
      {"marker without frame",
       [](TestRing& t) {
         std::uint32_t zero = 0;
         std::memcpy(t.data.data(), &zero, 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRing t(16);
    ASSERT_TRUE(t.ring.push_frame("ab"));
    c.damage(t);
    auto r = t.ring.pop_frame();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, PipeError::Kind::Closed);
    EXPECT_TRUE(r.error().text.starts_with(kCorruptRing)) << r.error().text;
  }
  TestRing t(16);
  t.w[4] = t.w[0] + 3;  // the reader claims to be ahead
  auto r = t.ring.push_frame("x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PipeError::Kind::Closed);
}

TEST(FrameRing, TinyCapacityNeverOverrunsTheRing) {
  TestRing t(1);  // ring of 2 cannot hold any frame
  EXPECT_EQ(t.ring.push_frame("a").error(), PipeError::full(0, 1));
}

TEST(MemoryPipe, RefusesCapacitiesThatCannotBeAllocated) {
  // Twice the first value overflows 64 bits. Twice the second is 2^63, which fits the type but no
  // allocation, so each line tests a different limit.
  EXPECT_FALSE(MemoryPipeBackend::create(~0ull));
  EXPECT_FALSE(MemoryPipeBackend::create(1ull << 62));
}

// ---- the table and blocking reads -----------------------------------------------------------

struct PipeTable : ::testing::Test {
  void SetUp() override { pipes.insert("/p", memory_pipe(256)); }
  PipeManager pipes;
};

TEST_F(PipeTable, NowaitReadsAndUnknownPaths) {
  EXPECT_EQ(pipes.read_nowait("/p").value(), std::optional<std::string>());
  EXPECT_EQ(pipes.read_nowait("/nope").error(), PipeManagerError::not_found("/nope"));
  EXPECT_EQ(from_pipe_error(pipes.read_nowait("/nope").error()).to_string(),
            R"(PipeNotFound("/nope"))");
  EXPECT_EQ(pipes.register_pipe("/p", memory_pipe(4)).error(), PipeManagerError::exists("/p"));
  ASSERT_TRUE(pipes.get("/p")->push("m"));
  EXPECT_EQ(pipes.read_nowait("/p").value(), std::optional<std::string>("m"));
  ASSERT_TRUE(pipes.close("/p"));
  EXPECT_EQ(from_pipe_error(pipes.read_nowait("/p").error()).to_string(), R"(PipeClosed("/p"))");
}

TEST_F(PipeTable, BlockingReadTimesOut) {
  auto r = pipes.read_blocking("/p", 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(from_pipe_error(r.error()).to_string(), R"(WouldBlock("pipe read timeout"))");
  // A timeout of 0 gives the same timeout error; it does not mean waiting without limit.
  EXPECT_EQ(pipes.read_blocking("/p", 0).error(),
            PipeManagerError::would_block("pipe read timeout"));
}

TEST_F(PipeTable, WriterWakesBlockedReader) {
  auto reader = std::async(std::launch::async, [&] { return pipes.read_blocking("/p", 20000); });
  ASSERT_TRUE(pipes.get("/p")->push("hello"));
  // The backend has no link to the table's wake-up record, so a writer has to signal after its
  // push. A reader that starts late finds the message already there.
  pipes.notify_pushed("/p");
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "hello");
}

TEST_F(PipeTable, CloseAndDestroyWakeBlockedReaders) {
  for (bool destroy : {false, true}) {
    // insert replaces the closed pipe that the first round leaves at this path; register_pipe
    // would answer Exists.
    pipes.insert("/w", memory_pipe(16));
    auto reader = std::async(std::launch::async, [&] { return pipes.read_blocking("/w", 20000); });
    if (destroy) {
      ASSERT_TRUE(pipes.remove("/w"));
    } else {
      ASSERT_TRUE(pipes.close("/w"));
    }
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    // A reader that arrives after destruction finds no pipe; one already waiting sees it closed.
    EXPECT_TRUE(r.error() == PipeManagerError::closed("/w") ||
                (destroy && r.error() == PipeManagerError::not_found("/w")))
        << r.error().to_string();
  }
  EXPECT_EQ(pipes.remove("/w").error(), PipeManagerError::not_found("/w"));
}

TEST_F(PipeTable, CloseAllClosesEveryPipe) {
  pipes.insert("/q", memory_pipe(16));
  auto reader = std::async(std::launch::async, [&] { return pipes.read_blocking("/q", 20000); });
  pipes.close_all();
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get().error(), PipeManagerError::closed("/q"));
  // close_all leaves the entries in the table, closed, so a lookup still finds them.
  EXPECT_TRUE(pipes.get("/p")->is_closed());
}

TEST_F(PipeTable, ThreadedProducerAndBlockingConsumerKeepOrder) {
  constexpr int kMessages = 20000;
  std::thread producer([&] {
    auto p = pipes.get("/p");
    for (int i = 0; i < kMessages;) {
      // The 20000 numbers come to 88890 bytes against a capacity of 256, so pushes can be refused
      // while the reader lags. The index moves on only after an accepted push, so a refused number
      // is tried again and none is skipped.
      if (p->push(std::to_string(i))) {
        pipes.notify_pushed("/p");
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto m = pipes.read_blocking("/p", 20000);
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_EQ(*m, std::to_string(i));
  }
  producer.join();
  EXPECT_TRUE(pipes.get("/p")->is_empty());
}

// ---- stdio pipes ----------------------------------------------------------------------------

TEST(StdioPipe, LinesFromAChildThenClosed) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, which skips the exit handlers and buffered output copied from
  // the test process.
  if (child == 0) {
    ::close(out[0]);
    const char text[] = "a\nb";
    (void)!::write(out[1], text, 3);
    ::_exit(0);
  }
  ::close(out[1]);
  // The parent has closed its own copy of the write end; with it open, the read after "b" would
  // never see end of file.
  StdioPipeBackend p(out[0], -1);
  EXPECT_EQ(*p.pop(), "a\n");
  EXPECT_EQ(*p.pop(), "b");
  EXPECT_EQ(p.pop().error(), PipeError::closed_empty());
  // End of file alone marks the pipe closed; nobody called close().
  EXPECT_TRUE(p.is_closed());
  EXPECT_EQ(p.push("x").error(), PipeError::closed("write to closed stdio pipe"));
  // Both lines have been taken by now, so this counts lines read, not lines waiting.
  EXPECT_EQ(p.msg_count(), 2u);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(StdioPipe, PushesAreLinesAndMissingEndsAreRefused) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  StdioPipeBackend p(-1, in[1]);
  // The count returned includes the newline that push adds. A message already ending in one gets
  // no second, and an empty message becomes a bare newline: 2 + 2 + 1 = 5 bytes.
  EXPECT_EQ(p.push("x"), 2u);
  EXPECT_EQ(p.push("y\n"), 2u);
  EXPECT_EQ(p.push(""), 1u);
  char buf[16] = {};
  EXPECT_EQ(::read(in[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "x\ny\n\n");
  EXPECT_EQ(p.pop().error(), PipeError::closed("no reader (write-only pipe)"));
  p.close();  // the reader sees end of file
  EXPECT_EQ(::read(in[0], buf, sizeof buf), 0);
  ::close(in[0]);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  StdioPipeBackend r(out[0], -1);
  EXPECT_EQ(r.push("z").error(), PipeError::closed("no writer (read-only pipe)"));
  ::close(out[1]);
}

TEST(StdioPipe, WriteToAGoneChildFailsWithoutKillingUs) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ::close(in[0]);
  StdioPipeBackend p(-1, in[1]);
  // With no reader left the write raises SIGPIPE, whose default action ends the process, so
  // getting past this line is part of the check. The signal must not stay pending either.
  EXPECT_EQ(p.push("x").error(), PipeError::closed("write failed"));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace torvi::kernel
