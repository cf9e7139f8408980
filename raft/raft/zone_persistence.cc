/*
 * Maps a zone id to one directory under a base path and manages that directory's life and its
 * small marker files. Functions that take a base and an id go through zone_dir first, so a refused
 * id fails before the file system is touched. A record from create is armed and its destructor
 * deletes the directory unless disarm or destroy comes first; one from open starts disarmed.
 * is_persisted_zone acts on a tombstone by deleting the directory, while list_zone_dirs only reads
 * names. The removal and stopped records share write_record and clear_record.
 */
#include "raft/raft/zone_persistence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <charconv>

#include "contracts/zone_id.h"
#include "lib/platform/platform.h"
#include "lib/util/atomic_file.h"
#include "raft/raft/zone_ids.h"

namespace torvi::raft {
namespace {

namespace fs = std::filesystem;

ZoneDirError os_error(std::error_code ec) { return {ec, ec.message()}; }

// The zone-id rule admits only [a-z0-9-] (and the system's own two names), so a zone directory is
// always exactly one entry directly under the base path: never the base, a parent or deeper.
std::expected<fs::path, ZoneDirError> zone_dir(const fs::path& base, std::string_view zone_id) {
  // A false result means validate_zone_id itself failed, so error() below holds a value; the
  // reserved names never get that far.
  if (!zone_id_acceptable(zone_id)) {
    return std::unexpected(ZoneDirError{std::make_error_code(std::errc::invalid_argument),
                                        contracts::validate_zone_id(zone_id).error().to_string()});
  }
  return base / std::string(zone_id);
}

}  // namespace

std::expected<void, transport_primitives::TransportError> check_zone_id(std::string_view zone_id) {
  if (zone_id_acceptable(zone_id)) return {};
  return std::unexpected(transport_primitives::TransportError::connection(
      contracts::validate_zone_id(zone_id).error().to_string()));
}

// tombstone_path_ is built from the member, since the parameter has been moved from by then. This
// relies on zone_path_ being declared before it in the class.
ZonePersistence::ZonePersistence(fs::path zone_path, bool armed)
    : zone_path_(std::move(zone_path)), tombstone_path_(zone_path_ / kTombstoneFile), armed_(armed) {}

// The source is left disarmed, so exactly one of the two records can roll the directory back.
ZonePersistence::ZonePersistence(ZonePersistence&& other) noexcept
    : zone_path_(std::move(other.zone_path_)),
      tombstone_path_(std::move(other.tombstone_path_)),
      armed_(std::exchange(other.armed_, false)) {}

ZonePersistence& ZonePersistence::operator=(ZonePersistence&& other) noexcept {
  // Without this test, assigning an armed record to itself would delete its own directory.
  if (this != &other) {
    // The old directory is rolled back while its path is still here; after the next line it would
    // be lost.
    release();
    zone_path_ = std::move(other.zone_path_);
    tombstone_path_ = std::move(other.tombstone_path_);
    armed_ = std::exchange(other.armed_, false);
  }
  return *this;
}

ZonePersistence::~ZonePersistence() { release(); }

void ZonePersistence::release() {
  if (!armed_) return;
  armed_ = false;
  std::error_code ec;
  // Runs from the destructor, so a failed removal is swallowed instead of thrown.
  fs::remove_all(zone_path_, ec);
  spdlog::warn("ZonePersistence dropped while armed — rolled back partial zone dir zone_path={}",
               zone_path_.string());
}

std::expected<ZonePersistence, ZoneDirError> ZonePersistence::create(const fs::path& base,
                                                                     std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // Looks at the entry itself, so even a dangling link counts as present and create refuses it.
  if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found) {
    return std::unexpected(
        ZoneDirError{std::make_error_code(std::errc::file_exists),
                     fmt::format("Zone dir '{}' already exists — caller must use open()",
                                 dir->string())});
  }
  if (auto r = util::create_dirs(*dir, util::kPrivateDirMode); !r) {
    return std::unexpected(os_error(r.error()));
  }
  // Armed from the start: if the caller returns early on a later failure, the destructor removes
  // what was made.
  return ZonePersistence(std::move(*dir), true);
}

std::expected<ZonePersistence, ZoneDirError> ZonePersistence::open(const fs::path& base,
                                                                   std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // Follows links, unlike create: a link to an existing directory opens, a dangling one is
  // reported as missing.
  if (!fs::exists(fs::status(*dir, ec))) {
    return std::unexpected(ZoneDirError{std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("Zone dir '{}' does not exist", dir->string())});
  }
  return ZonePersistence(std::move(*dir), false);
}

// Takes the record by value, so the caller gives it up whether or not the deletion works.
// Disarming comes first; otherwise the parameter's destructor would try the removal again and log
// a rollback.
std::expected<void, ZoneDirError> ZonePersistence::destroy(ZonePersistence record) {
  record.armed_ = false;
  std::error_code ec;
  fs::remove_all(record.zone_path_, ec);  // unlinks a symbolic link itself
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

bool ZonePersistence::has_tombstone(const fs::path& base, std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return false;
  std::error_code ec;
  // Only existence matters, not type or contents. A status that can't be read counts as no
  // tombstone.
  return fs::exists(fs::status(*dir / kTombstoneFile, ec));
}

// Deletes without looking for a tombstone, so that check belongs to the caller, as in
// is_persisted_zone. A directory that is already gone is success, which lets an interrupted
// cleanup be repeated.
std::expected<void, ZoneDirError> ZonePersistence::cleanup_tombstoned(const fs::path& base,
                                                                      std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  fs::remove_all(*dir, ec);
  if (ec) return std::unexpected(os_error(ec));
  return {};
}

std::expected<void, ZoneDirError> ZonePersistence::write_tombstone() const {
  // O_NOFOLLOW makes the open fail if a link sits at the tombstone's name, so nothing outside the
  // zone directory is created or truncated.
  const int fd = ::open(tombstone_path_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, util::kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_error({errno, std::generic_category()}));
  // The result is kept and checked only after the close, so a failed sync doesn't leak the
  // descriptor.
  auto synced = platform::full_sync_all(fd);
  ::close(fd);
  if (!synced) return std::unexpected(os_error(synced.error()));
  // Syncing the file doesn't make its name durable; without the directory sync a crash could lose
  // the tombstone although success was reported.
  if (auto r = platform::sync_dir(zone_path_); !r) return std::unexpected(os_error(r.error()));
  return {};
}

namespace {

std::expected<void, ZoneDirError> write_record(const fs::path& base, std::string_view zone_id, const char* name,
                                               std::string_view contents) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  if (auto r = util::write_file_atomic(*dir / name, contents, util::kPrivateFileMode); !r) {
    return std::unexpected(os_error(r.error()));
  }
  return {};
}

std::expected<void, ZoneDirError> clear_record(const fs::path& base, std::string_view zone_id, const char* name) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  // remove returns false with no error when the file was not there. That is success, and with
  // nothing changed the directory needs no sync.
  if (!fs::remove(*dir / name, ec) || ec) {
    if (ec) return std::unexpected(os_error(ec));
    return {};
  }
  if (auto r = platform::sync_dir(*dir); !r) return std::unexpected(os_error(r.error()));
  return {};
}

}  // namespace

std::expected<void, ZoneDirError> write_removal_record(const fs::path& base, std::string_view zone_id,
                                                       std::uint64_t index) {
  return write_record(base, zone_id, kRemovalRecordFile, fmt::format("index {}\n", index));
}

std::optional<std::uint64_t> read_removal_record(const fs::path& base, std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::nullopt;
  std::error_code ec;
  // Only a definite "not found" means no record. A file that exists but can't be read goes on to
  // return index 0, so the zone still counts as removed.
  if (fs::symlink_status(*dir / kRemovalRecordFile, ec).type() == fs::file_type::not_found) return std::nullopt;
  auto text = util::read_file(*dir / kRemovalRecordFile);
  std::uint64_t index = 0;
  if (text && text->starts_with("index ")) {
    // Skips the six characters of "index ". For "index 42\n" parsing starts at the 4 and stops at
    // the newline, giving 42; "index x" or a number too large for 64 bits gives 0.
    const char* first = text->data() + 6;
    const char* last = text->data() + text->size();
    if (std::from_chars(first, last, index).ec != std::errc()) index = 0;
  }
  return index;
}

std::expected<void, ZoneDirError> clear_removal_record(const fs::path& base, std::string_view zone_id) {
  return clear_record(base, zone_id, kRemovalRecordFile);
}

std::expected<void, ZoneDirError> write_stopped_record(const fs::path& base, std::string_view zone_id,
                                                       std::string_view reason) {
  const std::string text = std::string(reason) + "\n";
  auto written = write_record(base, zone_id, kStoppedRecordFile, text);
  // Any failed write leads to the retry below, not just a full disk.
  if (written) return written;
  // A full disk is the usual cause of the stop itself: the space kept for the record is given
  // back, and the record fits in it.
  auto dir = zone_dir(base, zone_id);
  std::error_code ec;
  // With no reserve to give back a retry would gain nothing, so the first error is returned.
  if (!dir || !fs::remove(*dir / kStoppedRecordReserveFile, ec)) return written;
  return write_record(base, zone_id, kStoppedRecordFile, text);
}

std::optional<std::string> read_stopped_record(const fs::path& zone_dir) {
  auto text = util::read_file(zone_dir / kStoppedRecordFile);
  // An unreadable or missing file gives none, while a file holding only line ends gives an empty
  // reason.
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

std::expected<void, ZoneDirError> clear_stopped_record(const fs::path& base, std::string_view zone_id) {
  auto cleared = clear_record(base, zone_id, kStoppedRecordFile);
  // The reserve is handled only once the old record is gone. From here on each failure still
  // returns success, because the reserve is optional.
  if (!cleared) return cleared;
  auto dir = zone_dir(base, zone_id);
  if (!dir) return {};
  // Allocated, not sparse: giving it back frees blocks a record can then take.
  constexpr off_t kReserve = 64 * 1024;
  const fs::path reserve = *dir / kStoppedRecordReserveFile;
  std::error_code ec;
  // A reserve of exactly 65536 bytes is kept as it is, so repeated opens don't allocate again. On
  // a missing file file_size sets ec, and the code goes on to create one.
  if (fs::file_size(reserve, ec) == static_cast<std::uintmax_t>(kReserve) && !ec) return {};
  const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, util::kPrivateFileMode);
  if (fd < 0) return {};
  // posix_fallocate returns its error number instead of setting errno, hence the comparison with
  // 0.
  const bool kept = ::posix_fallocate(fd, 0, kReserve) == 0;
  ::close(fd);
  // A reserve that could not be fully allocated is removed, so it doesn't hold scarce space or
  // pass for a usable one.
  if (!kept) fs::remove(reserve, ec);
  return {};
}

bool is_persisted_zone(const fs::path& base, std::string_view zone_id) {
  // The tombstone is checked before the raft entry, because a zone whose removal has begun may
  // still have its log.
  if (ZonePersistence::has_tombstone(base, zone_id)) {
    if (auto r = ZonePersistence::cleanup_tombstoned(base, zone_id); r) {
      spdlog::info("Cleaned up tombstoned zone dir at startup zone={}", zone_id);
    } else {
      spdlog::warn("Failed to clean up tombstoned zone dir at startup zone={} error={}", zone_id,
                   r.error().message);
    }
    // Returned even when the cleanup failed: the zone stays unusable, and the tombstone, if still
    // there, triggers another attempt on the next call.
    return false;
  }
  auto dir = zone_dir(base, zone_id);
  if (!dir) return false;
  std::error_code ec;
  return fs::symlink_status(*dir / kRaftDir, ec).type() !=
         fs::file_type::not_found;
}

std::expected<ZoneScan, ZoneScanError> list_zone_dirs(const fs::path& base) {
  ZoneScan out;
  struct stat base_st{};
  if (::stat(base.c_str(), &base_st) != 0) return out;
  const auto listing_error = [&](int err) {
    return ZoneScanError{fmt::format("Failed to read base_path {}: {}", base.string(),
                                     std::error_code(err, std::generic_category()).message()),
                         {}};
  };
  const int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(listing_error(errno));
  // On success the stream owns fd and closedir closes it, though fd stays usable for fstatat
  // meanwhile. On failure fd is still ours, and errno is saved before close can change it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(listing_error(err));
  }
  // Start-up lists every zone directory: one pass over the listing, with no lookup per entry
  // unless the file system leaves its type unknown.
  int entry_error = 0;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // reset on each pass because other calls in the loop may set it.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      entry_error = errno;
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    bool is_dir = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {
      struct stat st{};
      // Resolved against the open directory, so the entry looked up is in the directory being
      // listed even if the base path is renamed.
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // type unreadable: skipped
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    if (!zone_id_acceptable(name)) {
      // The data directory also holds what is no zone (the host directory "fs", tls/, agents/):
      // only a directory that holds a zone's log is worth a word.
      struct stat raft_st {};
      const std::string raft_entry = std::string(name) + "/raft";
      if (::fstatat(fd, raft_entry.c_str(), &raft_st, AT_SYMLINK_NOFOLLOW) == 0) {
        spdlog::warn("Skipping a directory whose name is not a zone id zone_dir={}",
                     (base / d->d_name).string());
      }
      continue;
    }
    // Copies the name, since the next readdir may overwrite the buffer that the view points into.
    out.zones.emplace_back(name);
  }
  ::closedir(dir);
  // Checked after closedir so that both outcomes release the stream and its descriptor.
  if (entry_error != 0) {
    return std::unexpected(ZoneScanError{
        fmt::format("Failed to read dir entry: {}", std::error_code(entry_error, std::generic_category()).message()),
        std::move(out.zones)});
  }
  return out;
}

}  // namespace torvi::raft
