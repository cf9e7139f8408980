/*
 * Exercises the shared-memory pipe and stream rings from three sides: through the kernel backends,
 * through the raw bytes of the ring file, and through peers that map the file by path. The fixture
 * gives each test its own directory, and wake-ups are checked by draining the notification pipes,
 * so each count starts where the previous drain ended. Expected sizes and offsets follow from the
 * header sizes and the 4-byte length in front of each message. The last test runs a peer in a
 * forked process and lets it find the ring empty before traffic starts.
 */
#include "kernel/core/shm_ring.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

struct RingDir : ::testing::Test {
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/ringtestXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::uint8_t> file_bytes(const std::string& path) {
    // This is a snapshot: pushes made after the call do not show in the returned bytes.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    std::uint64_t v;
    // Copies the bytes because the offset need not be aligned within the vector; the caller makes
    // sure that 8 bytes exist there.
    std::memcpy(&v, b.data() + off, 8);
    return v;
  }
  static std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t off) {
    std::uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
  }
  // Bytes waiting on a non-blocking notification read end.
  static int drain(const UniqueFd& fd) {
    int n = 0;
    char buf[64];
    // The loop ends when a read fails on the empty pipe, so a descriptor in blocking mode would
    // hang here. Reading consumes the bytes, so a second drain counts only later wake-ups.
    for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) > 0;) n += static_cast<int>(r);
    return n;
  }

  std::filesystem::path dir;
};

TEST_F(RingDir, PipeRingFileLayoutModeAndRemoval) {
  auto made = SharedMemoryPipeBackend::create(4096, dir);
  ASSERT_TRUE(made) << made.error().message();
  const std::string path = made->shm_path;
  EXPECT_EQ(std::filesystem::path(path).parent_path(), dir);
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with(".tmp"));
  // Four characters of ".tmp" and six more that make the name unique.
  EXPECT_EQ(std::filesystem::path(path).filename().string().size(), 10u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto bytes = file_bytes(path);
  // 512 header bytes plus 2 x 4096 data bytes.
  ASSERT_EQ(bytes.size(), 8704u);
  // The magic 0x54565049 is stored low byte first, which gives 49 50 56 54, followed by version 1
  // as a 32-bit word.
  const std::uint8_t head[8] = {0x49, 0x50, 0x56, 0x54, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 8), 0);
  EXPECT_EQ(u32_at(bytes, 8), 8192u);
  EXPECT_EQ(u32_at(bytes, 12), 4096u);
  EXPECT_GE(fcntl(made->data_ready.get(), F_GETFL) & O_NONBLOCK, 1);
  made->backend.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(RingDir, StreamRingLayoutAndFrames) {
  auto made = SharedMemoryStreamBackend::create(1000, dir);
  ASSERT_TRUE(made);
  auto bytes = file_bytes(made->shm_path);
  ASSERT_EQ(bytes.size(), 1384u);
  // "TVST", version 1, as a client process reads them (not through our own constant).
  const std::uint8_t head[8] = {0x54, 0x53, 0x56, 0x54, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 8), 0);
  EXPECT_EQ(u64_at(bytes, 8), 1000u);
  EXPECT_EQ(u64_at(bytes, 128), 0u);

  auto& s = *made->backend;
  EXPECT_EQ(s.push("abc"), 0u);
  // A frame is the 4-byte length plus the payload: "abc" takes 7 bytes, and "d" then takes 5 and
  // moves the tail to 12.
  EXPECT_EQ(s.tail_offset(), 7u);
  EXPECT_EQ(s.push("d"), 7u);
  EXPECT_EQ(s.read_at(0).value(), (StreamRead{"abc", 7}));
  EXPECT_EQ(s.read_at(12).error(), StreamError::empty());
  // Offset 2 is inside the first frame. The four bytes there are the upper half of the length,
  // then 'a' and 'b', which read as a length of 0x62610000 and reach far past the tail at 12.
  EXPECT_EQ(s.read_at(2).error(), StreamError::invalid_offset(2, 12));
  // One byte for each of the two pushes; the close further down adds one of its own.
  EXPECT_EQ(drain(made->data_ready), 2);

  auto peer = StreamRingPeer::open(made->shm_path);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer->read_at(7).value(), (StreamRead{"d", 12}));

  s.close();
  EXPECT_EQ(s.read_at(12).error(), StreamError::closed_empty());
  EXPECT_EQ(s.push("e").error(), StreamError::closed("write to closed stream"));
  EXPECT_EQ(drain(made->data_ready), 1);
}

TEST_F(RingDir, StreamRingFullAndCapacityRefusals) {
  auto made = SharedMemoryStreamBackend::create(10, dir);
  ASSERT_TRUE(made);
  // Six payload bytes and the length fill the 10 bytes exactly, so even a one-byte message no
  // longer fits.
  EXPECT_EQ(made->backend->push("123456"), 0u);
  EXPECT_EQ(made->backend->push("7").error(), StreamError::full(10, 10));
  EXPECT_EQ(SharedMemoryStreamBackend::create(0, dir).error(),
            std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(SharedMemoryPipeBackend::create(0, dir).error(),
            std::make_error_code(std::errc::invalid_argument));
  // The ring is twice the capacity, and 2 x 2^31 = 2^32 is one more than a 32-bit header field can
  // hold.
  EXPECT_EQ(SharedMemoryPipeBackend::create(1ull << 31, dir).error(),
            std::make_error_code(std::errc::invalid_argument));
}

TEST_F(RingDir, PipeRingSpaceWakeUpsAndShortTail) {
  auto made = SharedMemoryPipeBackend::create(8, dir);  // ring of 16
  ASSERT_TRUE(made);
  auto& p = *made->backend;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p.push("a"));
  // Three frames of 5 bytes use 15 of the 16 ring bytes. The fourth is refused for lack of ring
  // space although the payloads add up to only 3 bytes.
  auto full = p.push("a");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), PipeError::full(3, 8));
  EXPECT_EQ(drain(made->data_ready), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p.pop().value(), "a");
  EXPECT_EQ(drain(made->space_ready), 3);
  EXPECT_EQ(p.pop().error(), PipeError::empty());
  // The write position now sits one byte before the ring's end; pushes must go on working.
  for (int i = 0; i < 20; ++i) {
    // Each frame takes 6 bytes, so twenty rounds pass the end of the 16-byte ring several times.
    ASSERT_TRUE(p.push("bb")) << i;
    ASSERT_EQ(p.pop().value(), "bb");
  }
  // Clears the wake-ups left by the loop, so that the counts below belong to close() alone.
  drain(made->data_ready);
  drain(made->space_ready);
  p.close();
  EXPECT_EQ(drain(made->data_ready), 1);
  EXPECT_EQ(drain(made->space_ready), 1);
  EXPECT_EQ(p.push("c").error(), PipeError::closed("write to closed pipe"));
  EXPECT_EQ(p.pop().error(), PipeError::closed_empty());
}

TEST_F(RingDir, PeerDamageClosesTheRing) {
  auto made = SharedMemoryPipeBackend::create(64, dir);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->backend->push("hello"));
  {
    // The peer scribbles a frame length far beyond the capacity.
    int fd = ::open(made->shm_path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const std::uint32_t huge = 0xfffffff0u;
    // Data begins at byte 512 and the first frame sits at ring position 0, so this overwrites the
    // length of "hello".
    ASSERT_EQ(::pwrite(fd, &huge, 4, 512), 4);
    ::close(fd);
  }
  auto r = made->backend->pop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PipeError::Kind::Closed);
  EXPECT_TRUE(r.error().text.starts_with(kCorruptRing));
  EXPECT_TRUE(made->backend->is_closed());

  auto s = SharedMemoryStreamBackend::create(64, dir);
  ASSERT_TRUE(s);
  {
    int fd = ::open(s->shm_path.c_str(), O_RDWR);
    // Offset 128 holds the stream's tail. A tail of 1048576 in a ring of 64 bytes would let reads
    // run past the mapping if it were believed.
    const std::uint64_t tail = 1u << 20;
    ASSERT_EQ(::pwrite(fd, &tail, 8, 128), 8);
    ::close(fd);
  }
  EXPECT_EQ(s->backend->read_at(0).error().kind, StreamError::Kind::Closed);
  EXPECT_TRUE(s->backend->is_closed());
}

TEST_F(RingDir, PeerRefusesFilesThatAreNotRings) {
  auto bogus = dir / "bogus";
  // 600 bytes is longer than either header, so the refusal cannot come from a file too short to
  // hold one. The temporary stream is destroyed at the end of the statement, which flushes the
  // file before it is opened.
  std::ofstream(bogus) << std::string(600, 'x');
  EXPECT_FALSE(PipeRingPeer::open(bogus.string()));
  EXPECT_FALSE(StreamRingPeer::open(bogus.string()));
  EXPECT_FALSE(PipeRingPeer::open((dir / "missing").string()));
}

// A child process maps the ring by path, waits on the data-ready pipe while it is empty, and
// pops what the parent pushes.
TEST_F(RingDir, ForkedChildPopsWhatTheParentPushes) {
  auto made = SharedMemoryPipeBackend::create(256, dir);
  ASSERT_TRUE(made);
  // The frames add up to 1890 bytes against a ring of 512, so the parent cannot finish unless the
  // child pops meanwhile.
  constexpr int kMessages = 200;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto peer = PipeRingPeer::open(made->shm_path);
    // The child leaves through _exit, which runs no destructors; its inherited copy of the backend
    // would otherwise remove the ring file under the parent. Each exit code names one failure.
    if (!peer) ::_exit(10);
    const int data_ready = made->data_ready.get();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool told = false;
    for (int i = 0; i < kMessages;) {
      auto m = peer->pop();
      if (m) {
        if (*m != "msg" + std::to_string(i)) ::_exit(11);
        ++i;
        continue;
      }
      if (m.error().kind != PipeError::Kind::Empty) ::_exit(12);
      if (std::chrono::steady_clock::now() > deadline) ::_exit(13);
      if (!told) {
        (void)!::write(ready[1], "r", 1);  // found it empty: now waiting for a wake-up
        told = true;
      }
      // The wait is cut into slices of 100 ms so that the deadline above is checked even when no
      // wake-up arrives.
      pollfd pfd{data_ready, POLLIN, 0};
      ::poll(&pfd, 1, 100);
      char buf[64];
      // Empties the pipe before the next pop. A message pushed after this point leaves a new byte,
      // so the next poll returns at once.
      while (::read(data_ready, buf, sizeof buf) > 0) {
      }
    }
    ::_exit(peer->is_closed() ? 14 : 0);
  }
  ::close(ready[1]);
  pollfd pfd{ready[0], POLLIN, 0};
  // Holds back the first push until the child has seen an empty ring, so the wake-up path is
  // really used. With the parent's write end closed, an early exit of the child ends this wait
  // too.
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  ::close(ready[0]);
  for (int i = 0; i < kMessages;) {
    if (made->backend->push("msg" + std::to_string(i))) {
      ++i;
    } else {
      std::this_thread::yield();  // the child frees space as it pops
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(made->backend->is_empty());
}

}  // namespace
}  // namespace torvi::kernel
