/*
 * Checks the file backend against real files in the temporary directory: its lock, its handling of
 * short reads, and gathered writes. Each test gets a path cleared by temp_file, opens a backend on
 * it and looks at the results through len and read. Backends unlock and close their descriptor on
 * destruction, so a path can be opened again once the earlier backend is gone.
 */
#include "vesk/tree_store/page_store/file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace torvi::vesk {
namespace {

// The process id in the directory name keeps parallel test processes apart, and removing a
// leftover file makes every caller start from length 0.
std::filesystem::path temp_file(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-fb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto p = dir / name;
  std::filesystem::remove(p);
  return p;
}

TEST(FileBackend, ExclusiveLockAndMode) {
  auto path = temp_file("lock.vesk");
  auto first = FileBackend::open(path);
  ASSERT_TRUE(first);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An flock lock belongs to the open file description, so a second open conflicts even inside the
  // same process.
  auto second = FileBackend::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
  // Unlocking leaves the descriptor open; the reset after it runs the destructor, which closes it.
  ASSERT_TRUE((*first)->close());
  first->reset();
  EXPECT_TRUE(FileBackend::open(path));
}

TEST(FileBackend, ReadWriteAndShortRead) {
  auto path = temp_file("rw.vesk");
  auto b = FileBackend::open(path);
  ASSERT_TRUE(b);
  std::vector<std::uint8_t> data(10000, 0xAB);
  ASSERT_TRUE((*b)->write(100, data));
  EXPECT_EQ(*(*b)->len(), 10100u);
  std::vector<std::uint8_t> out(10000);
  ASSERT_TRUE((*b)->read(100, out));
  EXPECT_EQ(out, data);
  // Only 50 of the 10000 requested bytes exist past 10050, so the read loop gets a partial result,
  // then end of file, and reports an error.
  auto past = (*b)->read(10050, out);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "I/O error: failed to fill whole buffer");
  // 2^63 is one more than INT64_MAX, so the call is refused before it touches the file and the
  // length stays 10100.
  EXPECT_FALSE((*b)->set_len(std::uint64_t{1} << 63));
  EXPECT_EQ(*(*b)->len(), 10100u);
  ASSERT_TRUE((*b)->sync_data());
}

// Gathered writes land exactly where one write of the parts' concatenation would, whatever the
// mix of part sizes, empty parts and part counts past one system call's limit.
TEST(FileBackend, WritePartsEqualsOneWriteOfTheConcatenation) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::vector<std::size_t> sizes;
  };
  // At 512 parts a call, 1300 parts need at least three calls, and the empty and 17-byte parts
  // fall inside the second batch.
  std::vector<std::size_t> many(1300, 4096);
  many[700] = 0;
  many[701] = 17;
  const Case cases[] = {{"no parts", 4096, {}},
                        {"one part", 4096, {4096}},
                        {"adjacent pages", 8192, {4096, 4096, 4096}},
                        {"empty parts at both ends and between", 100, {0, 5, 0, 0, 3000, 0}},
                        {"only empty parts", 50, {0, 0}},
                        {"more parts than one call takes", 4096, many}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = temp_file("parts.vesk");
    auto b = FileBackend::open(path);
    ASSERT_TRUE(b);
    std::vector<std::vector<std::uint8_t>> bufs;
    std::vector<std::uint8_t> want;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      bufs.emplace_back(c.sizes[i]);
      // Neighbouring parts begin with different bytes (1, 32, 63), so swapped or shifted parts
      // show up in the comparison.
      for (std::size_t j = 0; j < c.sizes[i]; ++j) bufs.back()[j] = static_cast<std::uint8_t>(i * 31 + j * 7 + 1);
      want.insert(want.end(), bufs.back().begin(), bufs.back().end());
    }
    std::vector<Bytes> parts(bufs.begin(), bufs.end());
    ASSERT_TRUE((*b)->write_parts(c.offset, parts));
    // With no bytes to write, no system call is made, so the offset alone does not extend the
    // file.
    const std::uint64_t expect_len = want.empty() ? 0 : c.offset + want.size();
    ASSERT_EQ(*(*b)->len(), expect_len);
    if (!want.empty()) {
      std::vector<std::uint8_t> got(want.size());
      ASSERT_TRUE((*b)->read(c.offset, got));
      EXPECT_EQ(got, want);
      // The 0xFF fill proves that the zeros come from the read and not from the buffer's initial
      // state.
      std::vector<std::uint8_t> before(c.offset, 0xFF);
      ASSERT_TRUE((*b)->read(0, before));
      EXPECT_EQ(before, std::vector<std::uint8_t>(c.offset, 0));  // nothing written below the offset
    }
    ASSERT_TRUE((*b)->close());
  }
}

}  // namespace
}  // namespace torvi::vesk
