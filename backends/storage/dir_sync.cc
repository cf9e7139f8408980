#include "backends/storage/dir_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvi::backends {

SharedDirSync::SharedDirSync()
    : SharedDirSync([](int fd) { return ::fsync(fd) == 0 ? 0 : errno; }) {}

SharedDirSync::SharedDirSync(SyncFn sync_fd) : sync_fd_(std::move(sync_fd)) {}

int SharedDirSync::sync(int dir_fd) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return errno;
  const auto key = std::make_pair(st.st_dev, st.st_ino);

  std::unique_lock lock(mu_);
  Dir& dir = dirs_[key];  // map nodes stay put while others come and go
  ++dir.callers;
  // Rounds begin one at a time, so the first round to begin after this point is `mine`: it is
  // either begun later by another caller (and then waited for) or by this one.
  const std::shared_ptr<Round> mine = dir.next;
  while (!mine->done) {
    if (dir.running) {
      dir.cv.wait(lock);
      continue;
    }
    dir.running = true;
    std::shared_ptr<Round> round = std::exchange(dir.next, std::make_shared<Round>());
    lock.unlock();
    const int error = sync_fd_(dir_fd);
    lock.lock();
    round->error = error;
    round->done = true;
    dir.running = false;
    dir.cv.notify_all();
  }
  const int error = mine->error;
  if (--dir.callers == 0) dirs_.erase(key);
  return error;
}

std::size_t SharedDirSync::callers() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, dir] : dirs_) n += dir.callers;
  return n;
}

std::size_t SharedDirSync::directories_in_use() const {
  std::lock_guard lock(mu_);
  return dirs_.size();
}

}  // namespace torvi::backends
