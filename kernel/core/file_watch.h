// File events and the watches that wait for them. Every stored mutation is announced as a
// FileEvent, first to the mutation observers and then to the watches: callers blocked in
// Kernel::sys_watch until a change under a path pattern arrives. Delivery is synchronous on the
// mutating thread; nothing is queued across calls or persisted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/core/glob.h"

namespace torvi::contracts {
struct OperationContext;
}

namespace torvi::kernel {

// Bit values, so that observers subscribe to a set of kinds with a mask.
enum class FileEventKind : std::uint32_t {
  FileWrite = 1,
  FileDelete = 2,
  FileRename = 4,
  MetadataChange = 8,
  DirCreate = 16,
  DirDelete = 32,
  ConflictDetected = 64,
  FileCopy = 128,
  Mount = 256,
  Unmount = 512,
  RemoteFetch = 1024,
};

// The name the Watch reply carries, e.g. "FileWrite".
std::string_view event_kind_name(FileEventKind kind);

struct FileEvent {
  FileEventKind kind = FileEventKind::FileWrite;
  std::string path;        // a rename's source, a copy's destination
  std::string timestamp;   // now_iso8601() at creation
  std::string event_id;    // version-4 UUID text
  std::optional<std::string> zone_id;
  std::optional<std::string> user_id;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> gen;
  std::optional<std::uint32_t> version;
  std::optional<std::string> content_id;
  std::optional<std::string> old_content_id;
  std::optional<std::string> new_path;
  std::optional<std::string> origin;
  bool created = false;

  // A fresh event with a time stamp and id, every optional field absent.
  static FileEvent make(FileEventKind kind, std::string_view path);
  // The caller stamp: zone always, user when not empty, agent when there is one.
  void stamp_caller(const contracts::OperationContext& ctx);
};

// Current UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00.
std::string now_iso8601();

class MutationObserver {
 public:
  virtual ~MutationObserver() = default;
  virtual void on_mutation(const FileEvent& event) = 0;
};

// How many wait for events right now. A mutation that nobody waits for and no observer wants
// need not make its event at all (a time stamp, a random id and copies of its texts).
class EventListeners {
 public:
  void add() { n_.fetch_add(1, std::memory_order_seq_cst); }
  void remove() { n_.fetch_sub(1, std::memory_order_seq_cst); }
  bool any() const { return n_.load(std::memory_order_seq_cst) > 0; }

 private:
  std::atomic<std::int64_t> n_{0};
};

// One waiting watch's queue.
struct WatchNotify {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<FileEvent> queue;
};

class FileWatchRegistry {
 public:
  // Queues a copy of the event for every watch whose pattern matches its `path` (never
  // `new_path`) and wakes them. Matching runs under the list's read lock, waking after it.
  void notify(const FileEvent& event);

  // Registers a watch on `pattern` (a glob; an invalid one watches exactly that path), waits
  // up to `timeout` for the first matching event and answers it, or nothing on timeout. The
  // watch is withdrawn on every way out; events still queued are dropped with it.
  std::optional<FileEvent> wait(std::string_view pattern, std::chrono::milliseconds timeout);

  // How many watches are registered right now (tests use it to know a waiter is in place).
  std::size_t watch_count() const;

  // A long-lived watcher that keeps its own waiting callers (the VFS service's Watch calls):
  // it is handed every event a watch is, including those raised for watches only (an applied
  // append to a replicated stream), and never the observer-only ones. Held weakly: a watcher
  // that is gone is skipped and forgotten.
  void add_tap(std::weak_ptr<MutationObserver> tap);
  // The same for a watcher that counts its own waiting callers in `listeners()` (one `add`
  // before a caller can be handed an event, one `remove` once it waits no more): while it has
  // none, it is not what makes events wanted.
  void add_counted_tap(std::weak_ptr<MutationObserver> tap);

  // Whether anything may be waiting for an event right now: a watch, a watcher's caller or a
  // tap that does not count its callers. A watcher that starts waiting after this answered false
  // is in the same place as one that started just after the event was handed out.
  bool listening() const { return listeners_->any(); }
  const std::shared_ptr<EventListeners>& listeners() const { return listeners_; }

 private:
  struct WatchEntry {
    std::string pattern;
    Glob glob;
    std::uint64_t id;
    std::shared_ptr<WatchNotify> notify;
  };
  mutable std::shared_mutex mu_;
  std::vector<WatchEntry> watches_;
  std::vector<std::weak_ptr<MutationObserver>> taps_;
  std::atomic<std::uint64_t> next_id_{0};
  const std::shared_ptr<EventListeners> listeners_ = std::make_shared<EventListeners>();
};

}  // namespace torvi::kernel
