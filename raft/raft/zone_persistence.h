// The on-disk form of a hosted zone under the registry's base path B:
//   B/<zone>/            the zone directory, named by the zone id (0700)
//   B/<zone>/raft/       its Raft log (its presence marks a persisted zone)
//   B/<zone>/sm          its state-machine database
//   B/<zone>/.removed    the tombstone of a removal that has begun
//   B/<zone>/.member-removed  this node's record that the zone's membership dropped it
//   B/<zone>/.stopped    why the zone last stopped on its own while the daemon ran
// A directory created by an open that then fails is removed again (the record is "armed" until
// the zone is registered); a tombstoned directory is deleted before the zone can be opened or
// indexed again.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/transport_primitives/transport_error.h"

namespace torvi::raft {

inline constexpr const char* kTombstoneFile = ".removed";
inline constexpr const char* kRaftDir = "raft";
inline constexpr const char* kStateMachineFile = "sm";
inline constexpr const char* kRemovalRecordFile = ".member-removed";
inline constexpr const char* kStoppedRecordFile = ".stopped";
// Space kept for that record while the zone runs: a stop that comes from a full disk gives it
// back and writes the record in it.
inline constexpr const char* kStoppedRecordReserveFile = ".stopped.reserve";

// An I/O failure: its system error and the text to show.
struct ZoneDirError {
  std::error_code code;
  std::string message;
  const std::string& to_string() const { return message; }
};

// The zone-id rule every entry point applies before a path is formed ("root" and "__control__"
// are the system's own zones); its refusal is a connection error with the rule's text.
std::expected<void, transport_primitives::TransportError> check_zone_id(std::string_view zone_id);

class ZonePersistence {
 public:
  // A new zone directory (and missing parents); fails with already-exists when anything is there.
  static std::expected<ZonePersistence, ZoneDirError> create(const std::filesystem::path& base,
                                                             std::string_view zone_id);
  // An existing zone directory; fails with not-found when nothing is there.
  static std::expected<ZonePersistence, ZoneDirError> open(const std::filesystem::path& base,
                                                           std::string_view zone_id);
  // Deletes the zone directory (a symbolic link there is unlinked, never followed).
  static std::expected<void, ZoneDirError> destroy(ZonePersistence record);

  static bool has_tombstone(const std::filesystem::path& base, std::string_view zone_id);
  static std::expected<void, ZoneDirError> cleanup_tombstoned(const std::filesystem::path& base,
                                                              std::string_view zone_id);

  ZonePersistence(ZonePersistence&& other) noexcept;
  ZonePersistence& operator=(ZonePersistence&& other) noexcept;
  ZonePersistence(const ZonePersistence&) = delete;
  ZonePersistence& operator=(const ZonePersistence&) = delete;
  // An armed record rolls its directory back (and warns once).
  ~ZonePersistence();

  // The zone is registered: the directory stays from now on.
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const std::filesystem::path& zone_path() const { return zone_path_; }
  const std::filesystem::path& tombstone_path() const { return tombstone_path_; }

  // Writes the empty tombstone durably (file synced, directory synced).
  std::expected<void, ZoneDirError> write_tombstone() const;

 private:
  ZonePersistence(std::filesystem::path zone_path, bool armed);
  void release();

  std::filesystem::path zone_path_;
  std::filesystem::path tombstone_path_;
  bool armed_ = false;
};

// The record that the zone removed this node from its membership, by the entry at `index` (0 when
// unknown). Unlike the tombstone it keeps the replica: the node goes on refusing the zone, saying
// why, across restarts, until it joins the zone again. Written durably; clearing a missing record
// succeeds.
std::expected<void, ZoneDirError> write_removal_record(const std::filesystem::path& base, std::string_view zone_id,
                                                       std::uint64_t index);
// None without a record; a record that does not read as one still counts (index 0).
std::optional<std::uint64_t> read_removal_record(const std::filesystem::path& base, std::string_view zone_id);
std::expected<void, ZoneDirError> clear_removal_record(const std::filesystem::path& base, std::string_view zone_id);

// The record that the zone stopped on its own (a storage failure while the daemon ran), with the
// reason, for `doctor`; cleared once the zone opens again. A disk too full for it gives back the
// space kept for it (keep_stopped_record_space) and the record is written in that.
std::expected<void, ZoneDirError> write_stopped_record(const std::filesystem::path& base, std::string_view zone_id,
                                                       std::string_view reason);
std::optional<std::string> read_stopped_record(const std::filesystem::path& zone_dir);
// Clears the record and keeps space for the next one (best effort: a disk already full keeps
// none, and the zone runs on).
std::expected<void, ZoneDirError> clear_stopped_record(const std::filesystem::path& base, std::string_view zone_id);

// The persisted-zone test of one name under `base`: a tombstoned directory is deleted (and is no
// zone); otherwise a zone is persisted when its `raft` entry exists.
bool is_persisted_zone(const std::filesystem::path& base, std::string_view zone_id);

// The directories directly under `base` whose names pass the zone-id rule (others are skipped
// with a warning), in directory order, from one listing: the entry types the listing reports are
// taken as they are (a link is not followed), and only an entry of unknown type is looked at. No
// persisted-zone test runs here: a caller that indexes these names runs it before it relies on
// one. A missing base is no zone. Errors: "Failed to read base_path {}: {}", "Failed to read dir
// entry: {}"; the names found before an entry error come with it in `found_before_error`.
struct ZoneScan {
  std::vector<std::string> zones;
};
struct ZoneScanError {
  std::string message;
  std::vector<std::string> found_before_error;
};
std::expected<ZoneScan, ZoneScanError> list_zone_dirs(const std::filesystem::path& base);

}  // namespace torvi::raft
