// The replicated state machine of one zone: three tables in the zone's `sm` database (metadata
// rows and counters, stream entries with their counters and cold-segment records, control state),
// the in-memory path-lock table, the applied index and the apply observers.
//
// Committed commands change the tables together with "__last_applied__" in one write transaction;
// a storage failure there is fatal for the zone (ApplyFatal), because a replica that skips a
// committed entry diverges. Metadata written by peers outside the log is applied by
// last-writer-wins. The whole state can be written out as one image and restored from it.
//
// Not thread-safe on its own: the zone's consensus node holds it behind a reader-writer lock
// (reads shared, apply and last-writer-wins exclusive). The lock table, the applied-index cell and
// the observer list are shared handles with their own guards.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "contracts/lock_state.h"
#include "raft/raft/command.h"
#include "raft/raft/error.h"
#include "raft/raft/positional.h"
#include "raft/raft/recent_rows.h"
#include "raft/storage/vesk_store.h"

namespace torvi::vesk {
class WriteTransaction;
}

namespace torvi::raft {

// What recovers a zone whose apply stopped: nothing committed was lost (the entry stays in the
// log and is applied again when the zone's files are opened again).
inline constexpr const char* kApplyFatalAdvice =
    "The zone stops on this node; it is opened from its files again on its next use once the cause is gone "
    "(free space on the disk, write access to the data directory), or when the daemon restarts.";

// The zone's apply cannot go on: a committed entry could not be made durable. what() begins
// "Fatal: ", names the entry's index and ends with kApplyFatalAdvice.
// The zone's loop catches it, stops that zone and keeps the daemon running; nothing of the failed
// transaction reached the database or the in-memory state.
class ApplyFatal : public std::runtime_error {
 public:
  ApplyFatal(std::string text, std::uint64_t index) : std::runtime_error(std::move(text)), index_(index) {}
  std::uint64_t index() const { return index_; }

 private:
  std::uint64_t index_;
};

// One sealed cold segment of a stream, covering [base, end); the base is in its key.
struct SegmentRecord {
  std::string origin;
  std::string blob;
  std::uint64_t end = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SegmentRecord&) const = default;
};
// Stored as end, bytes (8 bytes each, big-endian), origin's length (4 bytes, big-endian), origin,
// then blob to the end of the value.
ByteString encode_segment_record(const SegmentRecord& record);
// None unless the value holds a whole record with UTF-8 texts.
std::optional<SegmentRecord> decode_segment_record(std::span<const std::uint8_t> value);

// The content a replaced or deleted row named, when the row that took its place (if any) names
// other content: `writer` is the row's last writer, the node that holds those bytes.
struct DisplacedContent {
  std::string content_id;
  std::string writer;
  bool operator==(const DisplacedContent&) const = default;
};

// What apply observers are told after each applied entry: its Raft index (0 for a write applied by
// last-writer-wins), the command, the key of a mount row the entry replaced or deleted, and the
// content a row it replaced or deleted named.
struct AppliedEntry {
  std::uint64_t index = 0;
  const Command& command;
  std::optional<std::string> displaced_mount_key;
  std::optional<DisplacedContent> displaced_content = std::nullopt;
};

using ApplyObserver = std::function<void(const AppliedEntry&)>;

// The observers, called in list order. Shared with the consensus node, which registers them.
struct ApplyObservers {
  struct Item {
    std::optional<std::string_view> name;  // static text
    std::shared_ptr<const ApplyObserver> callback;
  };
  std::shared_mutex mutex;
  std::vector<Item> items;
  // Told after a snapshot replaced the whole state, under the state machine's write lock: rows
  // cached from the old state are stale as a whole.
  std::vector<std::shared_ptr<const std::function<void()>>> on_restore;
};

// One committed entry for apply_batch.
struct IndexedCommand {
  std::uint64_t index = 0;
  Command command;
};

// The content of a snapshot image.
struct StateSnapshot {
  std::map<std::string, ByteString> metadata;
  std::map<std::string, ByteString> stream_entries;
  std::map<std::string, ByteString> control_state;
  std::vector<contracts::LockInfo> locks;  // ascending path, one entry per path
  std::uint64_t last_applied = 0;
  bool operator==(const StateSnapshot&) const = default;
};
// The positional encoding: three maps (count, then key and value per entry), the lock table
// (count, then path, max_holders, holder count and holders), then last_applied.
ByteString encode_snapshot_image(const StateSnapshot& snapshot);
// A key or path given twice keeps its last value; bytes after the last field are ignored.
PositionalResult<StateSnapshot> decode_snapshot_image(std::span<const std::uint8_t> image);

class FullStateMachine {
 public:
  static constexpr std::string_view kMetadataTable = "sm_metadata";
  static constexpr std::string_view kStreamTable = "sm_stream_entries";
  static constexpr std::string_view kControlTable = "sm_control_state";
  static constexpr std::string_view kLastApplied = "__last_applied__";

  // A state machine over the zone's state store with a new, empty lock table.
  static std::expected<FullStateMachine, RaftError> create(const VeskStore& store);
  // The same, using the given lock table (shared with the zone's distributed locks).
  static std::expected<FullStateMachine, RaftError> with_advisory(const VeskStore& store,
                                                                  std::shared_ptr<contracts::GuardedLockState> advisory);

  // ---- reads ----
  // Stream counters: 0 when absent or not 8 bytes long.
  std::expected<std::uint64_t, RaftError> stream_tail(std::string_view stream) const;
  std::expected<std::uint64_t, RaftError> stream_floor(std::string_view stream) const;
  std::expected<std::uint64_t, RaftError> stream_earliest(std::string_view stream) const;
  // The cold segment holding `seq`, from the closest segment of this stream at or below it.
  std::expected<std::optional<std::pair<std::uint64_t, SegmentRecord>>, RaftError> find_segment(
      std::string_view stream, std::uint64_t seq) const;
  // The stream's segments in ascending base order; rows that do not decode are skipped.
  std::expected<std::vector<std::pair<std::uint64_t, SegmentRecord>>, RaftError> list_segments(
      std::string_view stream) const;
  // Metadata rows under `prefix`, ascending; bookkeeping ("__...") and non-UTF-8 keys left out.
  std::expected<std::vector<std::pair<std::string, ByteString>>, RaftError> list_metadata(
      std::span<const std::uint8_t> prefix) const;
  std::expected<std::vector<std::pair<std::string, ByteString>>, RaftError> list_metadata(std::string_view prefix) const {
    return list_metadata(key_bytes(prefix));
  }
  // The content ids among `wanted` that some metadata row names (one pass over the rows).
  std::expected<std::vector<std::string>, RaftError> named_content(const std::unordered_set<std::string>& wanted) const;
  std::expected<std::optional<ByteString>, RaftError> get_control_state(std::string_view ns, std::string_view key) const;
  // The namespace's entries (key within the namespace, value), ascending; the empty key is not listed.
  std::expected<std::vector<std::pair<std::string, ByteString>>, RaftError> list_control_state(std::string_view ns) const;
  // (path, target zone id) of every mount row, ascending.
  std::expected<std::vector<std::pair<std::string, std::string>>, RaftError> iter_dt_mount_entries() const;
  // The version recorded in a stored metadata value (protobuf field 9, else a JSON "version"
  // number); 0 when none is found.
  static std::uint32_t stored_version(std::span<const std::uint8_t> value);
  // Whether the stored row is a FileMetadata of the mount type; a read failure answers false.
  bool is_mount_row(std::string_view key) const;
  // Calls every observer in order outside the list's lock; one that throws is logged and skipped.
  void notify_apply_observers(const AppliedEntry& entry) const;

  // ---- apply ----
  // Applies one committed entry. Lock commands change only the lock table (applied again when
  // delivered again); every other command runs in one write transaction with "__last_applied__"
  // and is skipped when `index` is not above the applied index. Throws ApplyFatal on a storage
  // failure; never returns an error.
  std::expected<CommandResult, RaftError> apply(std::uint64_t index, const Command& command);
  // Applies the committed entries of one Ready, in order, with one write transaction and one
  // commit for all their non-lock commands and "__last_applied__" (the same rows and bytes as one
  // apply per entry). Lock commands take effect after the commit; on ApplyFatal nothing of the
  // batch took effect. The results are in entry order.
  std::vector<CommandResult> apply_batch(std::span<const IndexedCommand> entries);
  // Runs one non-lock command in the open transaction (InvalidState for a lock command).
  std::expected<CommandResult, RaftError> execute_metadata_in_txn(vesk::WriteTransaction& tx, const Command& command) const;

  // A metadata write or delete from a peer, kept only when it is not older than the stored row:
  // instants of RFC 3339 `modified_at` texts when both parse (equal instants: the greater value
  // bytes win), else the texts as bytes. A delete is skipped when the stored row is newer than
  // `timestamp` (seconds). Storage failures are returned, not fatal.
  std::expected<CommandResult, RaftError> apply_ec_with_lww(const Command& command, std::uint64_t timestamp);

  // ---- snapshots ----
  // The image of every table row (metadata except "__last_applied__"), the lock table and the
  // applied index.
  std::expected<ByteString, RaftError> snapshot() const;
  // Replaces the tables, "__last_applied__", the lock table and the applied index with the
  // image's, all or nothing.
  std::expected<void, RaftError> restore_snapshot(std::span<const std::uint8_t> image);
  // For opening a zone from its stored snapshot: when the image is not ahead of the stored
  // "__last_applied__", only the lock table is taken from it (the tables are already newer: rows
  // written by last-writer-wins and counters must not be rewound); otherwise a whole restore.
  // Answers the image's applied index: the lock table is the one as of that index.
  std::expected<std::uint64_t, RaftError> rehydrate_from_snapshot(std::span<const std::uint8_t> image);
  // Rebuilding the lock table on open: the lock table lives only in memory and the stored tables
  // are already past the entries that changed it, so the log's lock commands after the snapshot
  // are run against the lock table alone. Any other command is ignored.
  void replay_lock_command(const Command& command);
  // Stores the in-memory applied index as "__last_applied__" when the stored one is lower (entries
  // of lock commands alone advance only memory). Called before a snapshot is taken, so a stored
  // image is never ahead of the stored index: on open, an image ahead of it can then only be one
  // installed from the leader that the tables have not taken yet.
  std::expected<void, RaftError> store_applied_index();
  // Every listed metadata row as a SetMetadata, ascending; a read failure is an error (an empty
  // list would pass as a complete catch-up).
  std::expected<std::vector<Command>, RaftError> ec_state_snapshot() const;

  // ---- handles ----
  std::shared_ptr<contracts::GuardedLockState> advisory_handle() const { return advisory_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& applied_index_cell() const { return last_applied_; }
  std::uint64_t last_applied() const { return last_applied_->load(); }
  const std::shared_ptr<ApplyObservers>& observers() const { return observers_; }
  const std::shared_ptr<RecentRows>& recent_rows() const { return recent_rows_; }
  const VeskTree& metadata() const { return metadata_; }
  const VeskTree& stream_entries() const { return stream_entries_; }
  const VeskTree& control_state() const { return control_state_; }

 private:
  FullStateMachine(std::shared_ptr<vesk::Database> db, VeskTree metadata, VeskTree stream_entries,
                   VeskTree control_state, std::shared_ptr<contracts::GuardedLockState> advisory,
                   std::uint64_t last_applied)
      : db_(std::move(db)),
        metadata_(std::move(metadata)),
        stream_entries_(std::move(stream_entries)),
        control_state_(std::move(control_state)),
        advisory_(std::move(advisory)),
        last_applied_(std::make_shared<std::atomic<std::uint64_t>>(last_applied)),
        observers_(std::make_shared<ApplyObservers>()),
        recent_rows_(std::make_shared<RecentRows>()) {}

  struct Step {
    std::uint64_t index;
    const Command* command;
  };
  std::vector<CommandResult> apply_steps(std::span<const Step> steps);
  CommandResult apply_lock(const Command& command);
  struct Displaced {
    std::optional<std::string> mount_key;
    std::optional<DisplacedContent> content;
  };
  std::expected<CommandResult, RaftError> execute(vesk::WriteTransaction& tx, const Command& command,
                                                  Displaced* displaced) const;
  std::expected<void, RaftError> restore(StateSnapshot snapshot);

  std::shared_ptr<vesk::Database> db_;
  VeskTree metadata_;
  VeskTree stream_entries_;
  VeskTree control_state_;
  std::shared_ptr<contracts::GuardedLockState> advisory_;
  std::shared_ptr<std::atomic<std::uint64_t>> last_applied_;
  std::shared_ptr<ApplyObservers> observers_;
  // Every applied change of a metadata key reaches it before the observers hear of the entry.
  std::shared_ptr<RecentRows> recent_rows_;
  void keep_recent(const Command& command) const;
};

}  // namespace torvi::raft
