// One directory sync shared by callers that each need the same directory made durable at about
// the same time: concurrent new files in one directory then cost one sync of it, not one each.
//
// A caller is covered by a sync that BEGINS after it asked (so after the entry it changed): such
// a sync writes the directory as it is then, its entry included. While one sync of a directory
// runs, callers that arrive wait for it to end and then share the next one, which one of them
// runs. Each caller is answered with the outcome of exactly the sync that covered it, so a failed
// sync fails the callers it covered and no other.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace torvi::backends {

class SharedDirSync {
 public:
  // `sync_fd` makes the directory behind a descriptor durable: 0, or an errno.
  using SyncFn = std::function<int(int fd)>;
  SharedDirSync();
  explicit SharedDirSync(SyncFn sync_fd);

  // Makes durable every change made in the directory `dir_fd` before this call. Answers 0 or the
  // errno of the sync that covered the caller. Directories are told apart by device and inode,
  // so different descriptors of one directory share.
  int sync(int dir_fd);

  // For tests: callers not yet answered, and directories kept for them (none once all are).
  std::size_t callers() const;
  std::size_t directories_in_use() const;

 private:
  struct Round {
    bool done = false;
    int error = 0;
  };
  struct Dir {
    std::shared_ptr<Round> next = std::make_shared<Round>();  // the round that begins next
    bool running = false;
    std::size_t callers = 0;
    std::condition_variable cv;
  };

  SyncFn sync_fd_;
  mutable std::mutex mu_;
  std::map<std::pair<dev_t, ino_t>, Dir> dirs_;
};

}  // namespace torvi::backends
