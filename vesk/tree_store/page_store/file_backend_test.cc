#include "vesk/tree_store/page_store/file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace torvi::vesk {
namespace {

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
  auto second = FileBackend::open(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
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
  auto past = (*b)->read(10050, out);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_FALSE((*b)->set_len(std::uint64_t{1} << 63));
  EXPECT_EQ(*(*b)->len(), 10100u);
  ASSERT_TRUE((*b)->sync_data());
}

}  // namespace
}  // namespace torvi::vesk
