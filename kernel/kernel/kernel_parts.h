// Parts the kernel holds for its file-system calls: the cache of open host files, the stop
// signal of a metadata-sync thread and the path trie.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kernel/abc/meta_store.h"
#include "kernel/kernel/errors.h"

namespace torvi::kernel {

// IOError `text` for a store write that failed with `e`, carrying whether its outcome is unknown
// (the change may still commit) or it was refused.
inline KernelError store_write_error(std::string text, const MetaStoreError& e) {
  return KernelError::io(std::move(text)).mark_outcome_unknown(e.outcome_unknown());
}

class HeldDir;
class ObjectStore;
class WrittenFile;

// The backend directories missing on the way to the directory `rel`, deepest first: `rel`
// itself and, when `ancestors`, each missing parent up to the first that exists. A call that
// makes directories notes them first so that it can take back exactly those on failure.
std::vector<std::string> missing_backend_dirs(ObjectStore& backend, std::string_view rel,
                                              bool ancestors);
// Removes directories noted by missing_backend_dirs, deepest first; one holding anything stays.
void remove_backend_dirs(ObjectStore& backend, const std::vector<std::string>& dirs);

// The federation-cache key of one write of `path` (backend-relative part `rel`) through a zone
// mount without a backend: a fresh key under the mount for every write, never the file's path, so
// that a rename moves only rows and a later file of the same name never meets these bytes. The
// key routes to the same mount on the writing node, which serves it to the other nodes.
std::string federated_content_key(std::string_view path, std::string_view rel);
// Whether `key` has the form federated_content_key makes: ".../.torvi-content/<uuid>".
bool is_federated_content_key(std::string_view key);

// One open host file behind a VFS path, closed when its last holder lets go. It remembers which
// file it opened (device, inode, modification time) so a reader can tell when the host file was
// replaced or changed behind it.
class FileHandle {
 public:
  // Opens `host_path` for reading and writing, never creating it; nothing when that fails.
  static std::shared_ptr<FileHandle> open(const std::string& host_path);
  // Takes over the descriptor of a file a backend has just written (left with the backend when
  // the file is not a regular one); nothing when it holds none.
  static std::shared_ptr<FileHandle> adopt(WrittenFile& file);
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  const std::string& host_path() const { return host_path_; }
  // The host path still names the file that was opened, unchanged since. For a file adopted
  // from a backend that resolves beneath a directory it holds, the name is asked for beneath that
  // directory: what the backend would read under the path.
  bool still_current() const { return current_size().has_value(); }
  // The file's size when the host path still names the file that was opened, unchanged since.
  std::optional<std::uint64_t> current_size() const;

 private:
  FileHandle(int fd, std::string host_path) : fd_(fd), host_path_(std::move(host_path)) {}
  int fd_ = -1;
  std::string host_path_;
  std::shared_ptr<const HeldDir> root_;  // with rel_: where the name is asked for, when known
  std::string rel_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::int64_t mtime_ns_ = 0;
};

// The kernel's open files by VFS path, bounded: past `capacity` entries the least recently used
// is dropped (its descriptor closes when no reader still holds it).
class FileHandleCache {
 public:
  explicit FileHandleCache(std::size_t capacity = 256) : capacity_(capacity ? capacity : 1) {}

  // Readers of a cache that holds nothing (a node serving only zone mounts) take no lock.
  std::shared_ptr<FileHandle> get(std::string_view path);
  // Replaces any handle of the path.
  void put(const std::string& path, std::shared_ptr<FileHandle> handle);
  // Removes and answers the handle of the path.
  std::shared_ptr<FileHandle> take(const std::string& path);
  // Removes the handle only when it is still `handle`.
  void erase_if_same(const std::string& path, const std::shared_ptr<FileHandle>& handle);
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }

 private:
  using Order = std::list<std::string>;
  struct Slot {
    std::shared_ptr<FileHandle> handle;
    Order::iterator pos;
  };
  mutable std::mutex mu_;
  std::size_t capacity_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, Slot> slots_;
  std::atomic<std::size_t> count_{0};  // slots_.size(), written under mu_
};

// The stop signal shared by a metadata-sync handle and its thread.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to `d`; answers whether the signal is set.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::uint64_t version_ = 0;
};

// Held in the kernel's metadata-sync map; releasing it stops the mount's reconcile thread.
class MetadataSyncHandle {
 public:
  explicit MetadataSyncHandle(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  ~MetadataSyncHandle();
  MetadataSyncHandle(const MetadataSyncHandle&) = delete;
  MetadataSyncHandle& operator=(const MetadataSyncHandle&) = delete;

 private:
  std::shared_ptr<StopSignal> stop_;
};

// A tree of path components with wildcard children. Paths it holds are claimed away from the
// file-system calls, which treat them as absent.
class PathTrie {
 public:
  // "*" as a component stands for any single component.
  void insert(std::string_view path);
  bool contains(std::string_view path) const;

 private:
  struct Node {
    bool has_value = false;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::unique_ptr<Node> wildcard;
  };
  static bool match(const Node& node, std::string_view rest);
  mutable std::shared_mutex mu_;
  Node root_;
  // Set by the first insert: until then every lookup misses without taking the lock.
  std::atomic<bool> filled_{false};
};

class LockManager;

// Exclusive locks on two paths, the byte-wise smaller first (one lock when they are equal); both
// are requested even when the first is refused. Released on destruction.
class PathPairLock {
 public:
  PathPairLock(LockManager& locks, std::string_view a, std::string_view b,
               std::uint64_t wait_ms);
  ~PathPairLock() { release(); }
  PathPairLock(const PathPairLock&) = delete;
  PathPairLock& operator=(const PathPairLock&) = delete;
  bool granted() const { return granted_; }
  void release();

 private:
  LockManager& locks_;
  std::uint64_t first_ = 0, second_ = 0;
  bool granted_ = false;
};

}  // namespace torvi::kernel
