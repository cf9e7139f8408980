// ZoneMetaStore: the kernel's MetaStore for one replicated zone. Paths of the caller's namespace
// map to zone keys below `prefix`; reads ask this node's replica (no read index, so a follower may
// lag), writes are proposals that wait for the outcome.
//
// The row cache is keyed by zone key, so every spelling of a path (/z, /z/, ...) shares one entry
// and one invalidation. Invalidations come from an apply observer on the zone (every applied
// SetMetadata, PutMetadataIfVersion or DeleteMetadata on this node, whoever proposed it) and from a
// snapshot installed into the replica (the whole cache goes). A refill never leaves an older row:
// the observer moves the cache's generation before it removes, and a fill inserts only while the
// generation is the one seen before its read. A zone handle without an observer list (a witness)
// gets no cache. The observer holds its cache weakly and leaves the zone's list with the store.
// A row the replica applied lately and no read has cached yet is taken from the replica's table of
// recent rows (see RecentRows) instead of its storage.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/abc/meta_store.h"
#include "lib/rt/runtime.h"
#include "lib/util/sharded_map.h"
#include "lib/util/striped_shared_mutex.h"
#include "proto/raft.pb.h"
#include "raft/raft/node.h"

namespace torvi::raft {

// Zone key of a caller's path and back (the only place the prefix is applied).
std::string zone_key(std::string_view prefix, std::string_view path);
std::string store_path(std::string_view prefix, std::string_view key);

// The zone message of a kernel row: path = `key`, times as fixed-width RFC 3339 UTC (bytewise order
// is time order), owner kept, absent texts empty. One encoder for every writer of zone rows.
torvi::raft::FileMetadata to_zone_message(const kernel::FileMetadata& row, std::string_view key);
std::string encode_zone_row(const kernel::FileMetadata& row, std::string_view key);
// The kernel row of a stored zone row: empty texts read as absent, times that do not parse as
// absent. Fails with IOError "FileMetadata proto decode: {}".
kernel::MetaResult<kernel::FileMetadata> decode_zone_row(std::span<const std::uint8_t> bytes);

// A change named before its rows are written (MetaStore::announce_change) travels as the delete of
// a key under this prefix that never holds a row: nothing is stored, and every node's apply
// observers see it in log order, before the rows of the change it names. Keys are zone keys. The
// prefix starts with an empty component, which no canonical path has: a caller's file can never
// stand at a note's key, so the delete that carries a note never removes a row.
inline constexpr std::string_view kChangeNotePrefix = "//change/";
struct ChangeNote {
  kernel::MetaStore::ChangeKind kind = kernel::MetaStore::ChangeKind::Copy;
  std::string from;  // empty for a copy
  std::string to;
  bool operator==(const ChangeNote&) const = default;
};
std::string change_note_key(const ChangeNote& note);
// None for a key that is not a well-formed note.
std::optional<ChangeNote> parse_change_note(std::string_view key);

// What a caller makes of a proposal lost to a change of leader (dropped, or refused as not
// leader), while the offers have not given up (`give_up`): none offers the command again, a reply
// is answered in place of the loss. The lost offer may still apply, before or after a later one.
using LostProposal = std::function<std::optional<std::expected<CommandResult, RaftError>>(
    const RaftError& lost, std::chrono::steady_clock::time_point give_up)>;

// Proposes `command` through `zone` and waits for its outcome (forwarded when this node does not
// lead). A lost proposal goes to `on_lost`, for a bounded 3 s; without it the loss is answered.
std::expected<CommandResult, RaftError> propose_and_wait(ZoneConsensus& zone, const rt::Handle& runtime,
                                                         const Command& command, const LostProposal& on_lost);
// `repeatable`: applying the command twice gives the same state and the same answer as once, so
// a lost proposal is simply offered again.
std::expected<CommandResult, RaftError> propose_and_wait(ZoneConsensus& zone, const rt::Handle& runtime,
                                                         const Command& command, bool repeatable);

// Waits until this node's replica of `zone` has applied, and its observers have seen, every entry
// the zone's leader had committed when asked (a read index; asked again while the zone elects or
// after a read lost to a change of leader), until `until`. False when that did not happen in time.
bool caught_up(const std::shared_ptr<ZoneConsensus>& zone, const rt::Handle& runtime,
               std::chrono::steady_clock::time_point until);

struct ZoneRowCache {
  // Read by every request thread on every read of a zone file.
  util::ShardedMap<std::string, kernel::FileMetadata, std::hash<std::string>, std::equal_to<std::string>,
                   util::StripedSharedMutex>
      rows{64};
  std::atomic<std::uint64_t> generation{0};
  // Writers waiting to read their own write back on this node wake on each apply, not on a timer.
  std::mutex wake_mu;
  std::condition_variable wake;

  void invalidate(const std::string& key) {
    generation.fetch_add(1, std::memory_order_seq_cst);
    rows.erase(key);
    wake_waiters();
  }
  void clear() {
    generation.fetch_add(1, std::memory_order_seq_cst);
    rows.clear();
    wake_waiters();
  }
  void wake_waiters() {
    { std::lock_guard lock(wake_mu); }
    wake.notify_all();
  }
  // Waits until the generation is no longer `seen` or `limit` passes.
  void wait_change(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_mu);
    wake.wait_for(lock, limit, [&] { return generation.load(std::memory_order_seq_cst) != seen; });
  }
  // Stream appends applied on this node; they touch no row, so they leave `generation` alone.
  std::atomic<std::uint64_t> appends{0};
  void appended() {
    appends.fetch_add(1, std::memory_order_seq_cst);
    wake_waiters();
  }
  // Waits until `appends` is no longer `seen` or `limit` passes.
  void wait_append(std::uint64_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_mu);
    wake.wait_for(lock, limit, [&] { return appends.load(std::memory_order_seq_cst) != seen; });
  }
  // Sets the entry when the generation is still `seen`, else removes it; answers whether it was set.
  bool settle(const std::string& key, kernel::FileMetadata row, std::uint64_t seen) {
    return rows.compute(key, [&](std::optional<kernel::FileMetadata>& slot) {
      if (generation.load(std::memory_order_seq_cst) != seen) {
        slot.reset();
        return false;
      }
      slot = std::move(row);
      return true;
    });
  }
  // Like settle, but leaves an entry someone else put there alone when the generation moved.
  bool fill(const std::string& key, kernel::FileMetadata row, std::uint64_t seen) {
    return rows.compute(key, [&](std::optional<kernel::FileMetadata>& slot) {
      if (generation.load(std::memory_order_seq_cst) != seen) return false;
      slot = std::move(row);
      return true;
    });
  }
};

// How long a write waits to read itself back on this node (reaching the limit is not an error).
struct VisibilityWaits {
  std::chrono::milliseconds limit{500};
  std::chrono::milliseconds poll{5};
};

struct ZoneMetaStoreOptions {
  // The read-back after a put or a stream append and the wait for a delete to show locally.
  std::chrono::milliseconds visibility_limit{500};
  std::chrono::milliseconds visibility_poll{5};
  // How long `catch_up` waits for the zone's leader to answer before the change it guards fails.
  std::chrono::milliseconds catch_up_limit{10'000};
  // Tests: runs in `get` between the zone read and the cache fill.
  std::function<void()> before_fill;
};

class ZoneMetaStore final : public kernel::MetaStore {
 public:
  // The zone on this node, or null when it is not (yet) here.
  using Resolver = std::function<std::shared_ptr<ZoneConsensus>(std::string_view zone_id)>;

  static std::shared_ptr<ZoneMetaStore> create(std::shared_ptr<ZoneConsensus> zone, rt::Handle runtime,
                                               std::string prefix, ZoneMetaStoreOptions options = {});
  // A store whose zone is looked up on first use (and again after each failed look-up).
  static std::shared_ptr<ZoneMetaStore> deferred(Resolver resolver, std::string zone_id, rt::Handle runtime,
                                                 std::string prefix, ZoneMetaStoreOptions options = {});
  ~ZoneMetaStore() override;
  // Gives a store made by `create` the way to find its zone again once the zone stopped on its
  // own (deferred stores have it already). Called before the store is shared.
  void reopen_with(Resolver resolver, std::string zone_id);

  kernel::MetaResult<std::optional<kernel::FileMetadata>> get(std::string_view path) override;
  bool visit_row(std::string_view path, void (*use)(void*, const kernel::FileMetadata*),
                 void* arg) override;
  kernel::MetaResult<void> put(std::string_view path, kernel::FileMetadata row) override;
  kernel::MetaResult<bool> remove(std::string_view path) override;
  kernel::MetaResult<std::vector<kernel::FileMetadata>> list(std::string_view prefix) override;
  kernel::MetaResult<bool> exists(std::string_view path) override;
  kernel::MetaResult<std::pair<std::uint32_t, bool>> put_if_version(kernel::FileMetadata row,
                                                                    std::uint32_t expected) override;
  std::optional<std::string> coherence_key() override;
  std::optional<kernel::MetaStoreError> unavailable() override;
  kernel::MetaResult<void> catch_up() override;
  void announce_change(ChangeKind kind, std::string_view from, std::string_view to) override;

  kernel::MetaResult<std::uint64_t> append_stream_entry(std::string_view stream,
                                                        std::span<const std::uint8_t> payload) override;
  kernel::MetaResult<std::optional<std::vector<std::uint8_t>>> get_stream_entry(std::string_view entry_key) override;
  kernel::MetaResult<std::uint64_t> stream_tail(std::string_view stream) override;
  kernel::MetaResult<void> seal_stream_segment(std::string_view stream, std::uint64_t base, std::uint64_t end,
                                               std::string_view blob_key, std::string_view origin,
                                               std::uint64_t bytes) override;
  kernel::MetaResult<std::uint64_t> stream_floor(std::string_view stream) override;
  kernel::MetaResult<std::optional<kernel::StreamSegment>> find_stream_segment(std::string_view stream,
                                                                               std::uint64_t offset) override;
  kernel::MetaResult<std::uint64_t> stream_earliest(std::string_view stream) override;
  kernel::MetaResult<std::vector<kernel::StreamSegment>> list_stream_segments(std::string_view stream) override;
  kernel::MetaResult<void> trim_stream_segments(std::string_view stream, std::uint64_t up_to,
                                                std::vector<std::pair<std::string, std::string>> pairs) override;

  const std::string& prefix() const { return prefix_; }
  // The zone the store reads, once resolved.
  std::shared_ptr<ZoneConsensus> zone() const {
    const Bound* b = bound_.load(std::memory_order_acquire);
    return b != nullptr ? b->zone : nullptr;
  }
  // Whether rows are cached (false until resolved, and for a zone without observers).
  bool caches() const;
  std::size_t cached_rows() const;

 private:
  // What the store is bound to once its zone is known; leaves the zone's observer lists when
  // dropped.
  struct Bound {
    std::shared_ptr<ZoneConsensus> zone;
    std::shared_ptr<ZoneRowCache> cache;  // null: no cache
    std::shared_ptr<const RecentRows> recent;  // null with the cache
    std::shared_ptr<const ApplyObserver> observer;
    std::shared_ptr<const std::function<void()>> on_restore;
    ~Bound();
  };

  ZoneMetaStore(rt::Handle runtime, std::string prefix, ZoneMetaStoreOptions options)
      : runtime_(std::move(runtime)), prefix_(std::move(prefix)), options_(std::move(options)) {}

  static std::unique_ptr<Bound> bind(std::shared_ptr<ZoneConsensus> zone);
  kernel::MetaResult<const Bound*> resolve();
  static kernel::MetaResult<const Bound*> serving(const Bound* b);
  std::expected<std::optional<ByteString>, RaftError> read_row(ZoneConsensus& zone, const std::string& key);
  // A row not found in the cache: read from this node's replica, then put in the cache.
  kernel::MetaResult<std::optional<kernel::FileMetadata>> read_and_fill(const Bound& bound,
                                                                        std::string_view path);
  template <typename F>
  std::invoke_result_t<F&, const FullStateMachine&> read_local(ZoneConsensus& zone, F& fn);
  // `repeatable`: the command may apply more than once (same rows), so a proposal lost to a change
  // of leader is offered again for a bounded time.
  kernel::MetaResult<CommandResult> propose(Command command, std::string_view op, std::string_view arg,
                                            bool repeatable = false);
  // Polls the local row of `key` until `done(row)` holds or the limit passes; answers the cache
  // generation seen before the read that satisfied it (none at the limit).
  std::optional<std::uint64_t> wait_local(const Bound& b, const std::string& key,
                                          const std::function<bool(const std::optional<ByteString>&)>& done);
  // After an applied write: the local read-back, then the cache step.
  void settle_written(const std::string& key, const ByteString& bytes, kernel::FileMetadata row);
  // After an applied append at `seq`: waits (bounded by the visibility limit) until this node's
  // replica holds it, so a read through this node right after shows it.
  void settle_appended(const std::string& stream, std::uint64_t seq);
  template <typename T, typename F>
  kernel::MetaResult<T> read_run(std::string_view op, std::string_view arg, F fn);

  rt::Handle runtime_;
  std::string prefix_;
  ZoneMetaStoreOptions options_;
  Resolver resolver_;
  std::string zone_id_;
  std::mutex resolve_mutex_;
  std::unique_ptr<Bound> owned_;
  // Bindings replaced after their zone stopped, with when; freed on a later replacement.
  static constexpr std::chrono::minutes kRetiredBindingKept{2};
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<Bound>>> retired_;
  std::atomic<const Bound*> bound_{nullptr};
};

}  // namespace torvi::raft
