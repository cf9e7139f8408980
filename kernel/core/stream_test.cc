/*
 * Checks what callers of StreamManager see: offsets, error texts, closing, and the waking of
 * blocked readers. The offsets asserted fit one layout, in which a stored message takes four bytes
 * more than its payload. A write returns the offset where its message starts, and a read returns
 * the payload with the offset of the next one, so a reader advances by passing next_offset back
 * in. The later tests put blocking readers on other threads and end their waits with a write, a
 * close or a destroy.
 */
#include "kernel/core/stream.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;

std::string kernel_text(const StreamManagerError& e) { return from_stream_error(e).to_string(); }

// The memory stream of capacity 16 holding abc at 0 and defg at 7 (tail 15).
struct AbcDefg : ::testing::Test {
  // The writes fill 0 to 7 (4 + 3 bytes) and 7 to 15 (4 + 4). A failed ASSERT here makes the test
  // body be skipped.
  void SetUp() override {
    ASSERT_TRUE(streams.create("/s", 16));
    ASSERT_EQ(streams.write_nowait("/s", "abc"), 0u);
    ASSERT_EQ(streams.write_nowait("/s", "defg"), 7u);
  }
  StreamManager streams;
};

TEST_F(AbcDefg, ReadsAtOffsetsAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(streams.tail("/s"), 15u);
  // One byte of payload needs five bytes, and 15 + 5 exceeds 16. The error reports the bytes in
  // use, not the size refused.
  auto full = streams.write_nowait("/s", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(kernel_text(full.error()), R"(StreamFull("15/16 bytes used"))");
  EXPECT_EQ(full.error().to_string(), "Backend(Full(15, 16))");
  // A message larger than the whole capacity gets its own error even while the stream is nearly
  // full, since no amount of free space would let it in.
  EXPECT_EQ(kernel_text(streams.write_nowait("/s", std::string(17, 'y')).error()),
            R"(StreamFull("msg 17 > capacity 16"))");

  struct Case {
    std::uint64_t offset;
    std::optional<StreamRead> want;
  };
  // Each next_offset is the following case's offset. Reading at the tail of an open stream
  // succeeds with no value, which sets "nothing yet" apart from an error.
  for (const Case& c :
       {Case{0, StreamRead{"abc", 7}}, Case{7, StreamRead{"defg", 15}}, Case{15, std::nullopt}}) {
    auto r = streams.read_at("/s", c.offset);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(*r, c.want) << c.offset;
  }
  // Offset 13 lies inside the second message, two bytes short of the tail. The error carries the
  // offset asked for and the tail.
  auto bad = streams.read_at("/s", 13);
  ASSERT_FALSE(bad);
  EXPECT_EQ(kernel_text(bad.error()), R"x(IOError("stream: InvalidOffset(13, 15)"))x");
  EXPECT_EQ(streams.collect_all_payloads("/s"), "abcdefg");
}

TEST_F(AbcDefg, EmptyMessagesStoreNothing) {
  auto backend = streams.get("/s");
  // The returned offset is the unchanged tail. Storing even an empty message would take four
  // bytes, and 15 + 4 would not fit in 16.
  EXPECT_EQ(streams.write_nowait("/s", ""), 15u);
  EXPECT_EQ(backend->msg_count(), 2u);
}

TEST_F(AbcDefg, ClosedStreamKeepsItsMessages) {
  ASSERT_TRUE(streams.close("/s"));
  // At the tail, closing turns the empty result into an error, so a follower first drains what was
  // stored and then learns that no more will come.
  EXPECT_EQ(streams.read_at("/s", 15).error(), StreamManagerError::closed("/s"));
  EXPECT_EQ(kernel_text(streams.read_at("/s", 15).error()), R"(StreamClosed("/s"))");
  EXPECT_EQ(streams.read_at("/s", 0).value(), (StreamRead{"abc", 7}));
  auto w = streams.write_nowait("/s", "z");
  ASSERT_FALSE(w);
  EXPECT_EQ(kernel_text(w.error()), R"(StreamClosed("write to closed stream"))");
  EXPECT_EQ(w.error().to_string(), R"(Backend(Closed("write to closed stream")))");
}

TEST_F(AbcDefg, BatchesStopAtTheTail) {
  auto b = streams.get("/s")->read_batch(0, 10);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->messages, (std::vector<std::string>{"abc", "defg"}));
  EXPECT_EQ(b->next_offset, 15u);
  // The count limit ends this batch after one message, so next_offset is the start of the second
  // and not the tail.
  auto one = streams.get("/s")->read_batch(0, 1);
  EXPECT_EQ(one->next_offset, 7u);
  EXPECT_EQ(streams.get("/s")->read_batch(13, 5).error(), StreamError::invalid_offset(13, 15));
}

TEST(Streams, UnknownPathsAndTimes) {
  StreamManager streams;
  EXPECT_EQ(streams.tail("/none"), std::nullopt);
  EXPECT_EQ(streams.last_append_ms("/none"), std::nullopt);
  EXPECT_EQ(kernel_text(streams.read_at("/none", 0).error()), R"(StreamNotFound("/none"))");
  EXPECT_EQ(streams.destroy("/none").error(), StreamManagerError::not_found("/none"));
  ASSERT_TRUE(streams.create("/s", 64));
  EXPECT_EQ(kernel_text(streams.create("/s", 64).error()), R"(StreamExists("/s"))");
  // A stream that exists but was never written to has no append time, just like an unknown path.
  EXPECT_EQ(streams.last_append_ms("/s"), std::nullopt);
  ASSERT_TRUE(streams.write_nowait("/s", "m"));
  EXPECT_GT(streams.last_append_ms("/s").value_or(0), 0u);
  EXPECT_FALSE(streams.wake_waiters("/none"));
  EXPECT_TRUE(streams.wake_waiters("/s"));
}

TEST(Streams, ErrorDebugForms) {
  struct Case {
    StreamManagerError error;
    const char* debug;
    const char* kernel;
  };
  // The first text is the debug form, the second what the kernel error prints. Oversized becomes a
  // StreamFull, while Empty and ClosedEmpty become an IOError that quotes their debug names.
  const Case cases[] = {
      {StreamManagerError::exists("/a\"b"), R"(Exists("/a\"b"))", R"(StreamExists("/a\"b"))"},
      {StreamManagerError::would_block("stream read timeout"),
       R"(WouldBlock("stream read timeout"))", R"(WouldBlock("stream read timeout"))"},
      {StreamManagerError::from_backend(StreamError::truncated(10, 3)), "Backend(Truncated(10, 3))",
       "StreamTruncated(10, 3)"},
      {StreamManagerError::from_backend(StreamError::empty()), "Backend(Empty)",
       R"(IOError("stream: Empty"))"},
      {StreamManagerError::from_backend(StreamError::closed_empty()), "Backend(ClosedEmpty)",
       R"(IOError("stream: ClosedEmpty"))"},
      {StreamManagerError::from_backend(StreamError::oversized(9, 4)), "Backend(Oversized(9, 4))",
       R"(StreamFull("msg 9 > capacity 4"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.debug);
    EXPECT_EQ(kernel_text(c.error), c.kernel);
  }
}

TEST(Streams, MaterializerIsSetOnceAndRegistersWhatItMakes) {
  StreamManager streams;
  int calls = 0;
  streams.set_materializer(std::make_shared<const StreamMaterializer>(
      [&](std::string_view path) -> std::shared_ptr<StreamBackend> {
        ++calls;
        if (path != "/made") return nullptr;
        return *MemoryStreamBackend::create(32);
      }));
  // This one would make nothing for any path, so the write to "/made" succeeds only if the first
  // materializer stayed in place.
  streams.set_materializer(std::make_shared<const StreamMaterializer>(
      [](std::string_view) -> std::shared_ptr<StreamBackend> { return nullptr; }));
  EXPECT_EQ(streams.write_nowait("/made", "hi"), 0u);
  EXPECT_EQ(streams.read_at("/made", 0).value(), (StreamRead{"hi", 6}));
  EXPECT_EQ(calls, 1);  // registered on first use
  // Even a tail query consults the materializer for an unknown path; a null answer leaves the path
  // unknown.
  EXPECT_EQ(streams.tail("/other"), std::nullopt);
  EXPECT_EQ(calls, 2);
}

TEST(Streams, BlockingReadWaitsForAppendTimesOutAndEndsOnClose) {
  StreamManager streams;
  ASSERT_TRUE(streams.create("/s", 1024));

  auto timed_out = streams.read_at_blocking("/s", 0, 30);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(kernel_text(timed_out.error()), R"(WouldBlock("stream read timeout"))");

  // The write may land before or after the reader starts to wait, and both orders must give the
  // same result. The finite timeout also matters on failure: a future from std::async blocks in
  // its destructor until the read returns.
  auto reader =
      std::async(std::launch::async, [&] { return streams.read_at_blocking("/s", 0, 20000); });
  ASSERT_TRUE(streams.write_nowait("/s", "first"));
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get().value(), (StreamRead{"first", 9}));

  auto closer =
      std::async(std::launch::async, [&] { return streams.read_at_blocking("/s", 9, 20000); });
  ASSERT_TRUE(streams.close("/s"));
  ASSERT_EQ(closer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(closer.get().error(), StreamManagerError::closed("/s"));
}

// Followers reading concurrently with a writer see every message, in order, at consistent
// offsets.
TEST(Streams, ConcurrentFollowersSeeEveryMessage) {
  StreamManager streams;
  constexpr int kMessages = 5000;
  // Payloads have at most four digits, so a message takes at most 8 bytes and 16 for each leaves
  // room to spare: no write can fail as full.
  ASSERT_TRUE(streams.create("/s", kMessages * 16));
  // Each follower keeps its own offset, so neither takes messages from the other. It returns a
  // bool because gtest's ASSERT macros need a function returning void.
  auto follow = [&] {
    std::uint64_t offset = 0;
    for (int i = 0; i < kMessages; ++i) {
      auto r = streams.read_at_blocking("/s", offset, 20000);
      if (!r || r->payload != std::to_string(i)) return false;
      offset = r->next_offset;
    }
    return true;
  };
  auto a = std::async(std::launch::async, follow);
  auto b = std::async(std::launch::async, follow);
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(streams.write_nowait("/s", std::to_string(i)));
  ASSERT_EQ(a.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(Streams, DestroyRemovesAndWakes) {
  StreamManager streams;
  ASSERT_TRUE(streams.create("/s", 64));
  // This reference keeps the backend alive after the manager drops it, so its closed state can
  // still be checked.
  auto held = streams.get("/s");
  auto reader =
      std::async(std::launch::async, [&] { return streams.read_at_blocking("/s", 0, 20000); });
  ASSERT_TRUE(streams.destroy("/s"));
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r);
  // Which error comes depends on the race: closed if the reader had found the stream before the
  // destroy, not_found if it looked the path up afterwards.
  EXPECT_TRUE(r.error() == StreamManagerError::closed("/s") ||
              r.error() == StreamManagerError::not_found("/s"));
  EXPECT_TRUE(held->is_closed());
  EXPECT_EQ(streams.get("/s"), nullptr);
}

}  // namespace
}  // namespace torvi::kernel
