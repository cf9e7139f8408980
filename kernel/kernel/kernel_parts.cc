/*
 * Implements the cache of open files, the stop signal, the path trie and the two-path lock. A
 * handle is opened or adopted once, shared through the cache, and compared with the host file by
 * current_size before its content can be relied on. The cache and the trie each pair a mutex with
 * an atomic that lets lookups skip the lock while nothing is stored; changes to either happen
 * under the mutex.
 */
#include "kernel/kernel/kernel_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "kernel/abc/object_store.h"

namespace torvi::kernel {

namespace {
// Seconds are widened before multiplying so the product is computed in 64 bits: 5 s and 7 ns give
// 5000000007.
std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}
}  // namespace

std::shared_ptr<FileHandle> FileHandle::open(const std::string& host_path) {
  // c_str() would end at the embedded NUL and open a different, shorter path.
  if (host_path.find('\0') != std::string::npos) return nullptr;
  int fd = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<FileHandle> h(new FileHandle(fd, host_path));
  h->dev_ = st.st_dev;
  h->ino_ = st.st_ino;
  h->mtime_ns_ = mtime_ns(st);
  return h;
}

std::shared_ptr<FileHandle> FileHandle::adopt(WrittenFile& file) {
  if (file.fd() < 0 || file.host_path().find('\0') != std::string::npos) return nullptr;
  struct stat st {};
  // Every refusal comes before take(), so a rejected file keeps its descriptor.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::shared_ptr<FileHandle> h(new FileHandle(file.take(), file.host_path()));
  // Root and relative name are set together or not at all; without them current_size falls back to
  // the host path.
  if (file.root() && !file.rel().empty() && file.rel().find('\0') == std::string::npos) {
    h->root_ = file.root();
    h->rel_ = file.rel();
  }
  h->dev_ = st.st_dev;
  h->ino_ = st.st_ino;
  h->mtime_ns_ = mtime_ns(st);
  return h;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> FileHandle::current_size() const {
  struct stat now {};
  // Beneath the backend's own root where the handle knows it: the name is looked up where the
  // backend itself would read it, without walking the host path down to the root again.
  const int found =
      root_ ? ::fstatat(root_->fd(), rel_.c_str(), &now, 0) : ::stat(host_path_.c_str(), &now);
  if (found != 0) return std::nullopt;
  // A file renamed over the path shows another inode, and a write in place normally shows another
  // modification time; either makes the handle stale.
  if (now.st_dev != dev_ || now.st_ino != ino_ || mtime_ns(now) != mtime_ns_) return std::nullopt;
  return static_cast<std::uint64_t>(now.st_size);
}

std::shared_ptr<FileHandle> FileHandleCache::get(std::string_view path) {
  // A put that this read does not see yet ends after it: the read goes the way it would have
  // gone a moment earlier.
  if (count_.load(std::memory_order_acquire) == 0) return nullptr;
  std::lock_guard lock(mu_);
  auto it = slots_.find(std::string(path));
  if (it == slots_.end()) return nullptr;
  // Splicing moves the list node without invalidating iterators, so the slot's pos stays right.
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.handle;
}

void FileHandleCache::put(const std::string& path, std::shared_ptr<FileHandle> handle) {
  // Evicted handles are released after the lock: closing a descriptor may take a while.
  std::vector<std::shared_ptr<FileHandle>> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(path);
    if (it != slots_.end()) {
      dropped.push_back(std::exchange(it->second.handle, std::move(handle)));
      order_.splice(order_.begin(), order_, it->second.pos);
      // A replacement leaves the number of slots as it was, so there is nothing to evict and no
      // count to publish.
      return;
    }
    order_.push_front(path);
    slots_.emplace(path, Slot{std::move(handle), order_.begin()});
    // The new path sits at the front and capacity is at least 1, so it is never its own victim.
    // With capacity 2 and order b, a, putting c gives c, b, a and drops a.
    while (slots_.size() > capacity_) {
      auto victim = slots_.find(order_.back());
      dropped.push_back(std::move(victim->second.handle));
      slots_.erase(victim);
      order_.pop_back();
    }
    count_.store(slots_.size(), std::memory_order_release);
  }
}

std::shared_ptr<FileHandle> FileHandleCache::take(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  if (it == slots_.end()) return nullptr;
  auto h = std::move(it->second.handle);
  order_.erase(it->second.pos);
  slots_.erase(it);
  count_.store(slots_.size(), std::memory_order_release);
  return h;
}

void FileHandleCache::erase_if_same(const std::string& path,
                                    const std::shared_ptr<FileHandle>& handle) {
  // Declared before the lock so that it is destroyed after it: a last reference closes its
  // descriptor outside the mutex.
  std::shared_ptr<FileHandle> dropped;
  std::lock_guard lock(mu_);
  auto it = slots_.find(path);
  // Another thread may have put a newer handle since the caller got its own; that one must
  // survive.
  if (it == slots_.end() || it->second.handle != handle) return;
  dropped = std::move(it->second.handle);
  order_.erase(it->second.pos);
  slots_.erase(it);
  count_.store(slots_.size(), std::memory_order_release);
}

std::size_t FileHandleCache::size() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

void StopSignal::set() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ++version_;
  }
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate makes a signal set before the wait return at once and keeps a spurious wakeup
  // from ending it early.
  return cv_.wait_for(lock, d, [&] { return stopped_; });
}

MetadataSyncHandle::~MetadataSyncHandle() {
  // Only signals: the thread is not joined here and may still be finishing when this returns.
  if (stop_) stop_->set();
}

namespace {
// The next non-empty component of `rest`, which is advanced past it.
std::string_view next_component(std::string_view& rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // Without a further slash the rest is the component. "/a//b/" yields "a", "b" and then an empty
  // view, which callers take as the end.
  auto slash = rest.find('/');
  auto comp = rest.substr(0, slash);
  rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
  return comp;
}
}  // namespace

void PathTrie::insert(std::string_view path) {
  std::unique_lock lock(mu_);
  // Set while the exclusive lock is held: a lookup that sees it waits at the mutex until the path
  // is complete.
  filled_.store(true, std::memory_order_release);
  Node* node = &root_;
  for (;;) {
    auto comp = next_component(path);
    if (comp.empty()) break;
    std::unique_ptr<Node>* slot;
    if (comp == "*") {
      slot = &node->wildcard;
    } else {
      auto it = node->children.find(comp);
      if (it == node->children.end()) it = node->children.emplace(std::string(comp), nullptr).first;
      slot = &it->second;
    }
    if (!*slot) *slot = std::make_unique<Node>();
    node = slot->get();
  }
  node->has_value = true;
}

bool PathTrie::match(const Node& node, std::string_view rest) {
  auto comp = next_component(rest);
  // A node passed through on the way to a longer path has no value, so a mere prefix does not
  // match.
  if (comp.empty()) return node.has_value;
  if (auto it = node.children.find(comp); it != node.children.end() && match(*it->second, rest)) {
    return true;
  }
  return node.wildcard && match(*node.wildcard, rest);
}

bool PathTrie::contains(std::string_view path) const {
  if (!filled_.load(std::memory_order_acquire)) return false;
  std::shared_lock lock(mu_);
  return match(root_, path);
}

}  // namespace torvi::kernel

#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

PathPairLock::PathPairLock(LockManager& locks, std::string_view a, std::string_view b,
                           std::uint64_t wait_ms)
    : locks_(locks) {
  // A fixed order keeps two callers from each holding the path the other wants: (a, b) and (b, a)
  // both start with the smaller.
  auto lo = std::min(a, b);
  auto hi = std::max(a, b);
  first_ = locks_.blocking_acquire(lo, true, wait_ms);
  if (lo != hi) second_ = locks_.blocking_acquire(hi, true, wait_ms);
  granted_ = first_ != 0 && (lo == hi || second_ != 0);
  // All or nothing: a lock won alone is given back at once.
  if (!granted_) release();
}

void PathPairLock::release() {
  // Zeroing the handle makes a repeated release harmless, as when the destructor follows an
  // explicit call.
  if (first_) locks_.do_release(std::exchange(first_, 0));
  if (second_) locks_.do_release(std::exchange(second_, 0));
}

std::shared_ptr<FileHandleCache> Kernel::new_file_handle_cache() {
  return std::make_shared<FileHandleCache>();
}
std::shared_ptr<PathTrie> Kernel::new_path_trie() { return std::make_shared<PathTrie>(); }

}  // namespace torvi::kernel
