#include "raft/raft/zone_persistence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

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

ZonePersistence::ZonePersistence(fs::path zone_path, bool armed)
    : zone_path_(std::move(zone_path)), tombstone_path_(zone_path_ / kTombstoneFile), armed_(armed) {}

ZonePersistence::ZonePersistence(ZonePersistence&& other) noexcept
    : zone_path_(std::move(other.zone_path_)),
      tombstone_path_(std::move(other.tombstone_path_)),
      armed_(std::exchange(other.armed_, false)) {}

ZonePersistence& ZonePersistence::operator=(ZonePersistence&& other) noexcept {
  if (this != &other) {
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
  fs::remove_all(zone_path_, ec);
  spdlog::warn("ZonePersistence dropped while armed — rolled back partial zone dir zone_path={}",
               zone_path_.string());
}

std::expected<ZonePersistence, ZoneDirError> ZonePersistence::create(const fs::path& base,
                                                                     std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (fs::symlink_status(*dir, ec).type() != fs::file_type::not_found) {
    return std::unexpected(
        ZoneDirError{std::make_error_code(std::errc::file_exists),
                     fmt::format("Zone dir '{}' already exists — caller must use open()",
                                 dir->string())});
  }
  if (auto r = util::create_dirs(*dir, util::kPrivateDirMode); !r) {
    return std::unexpected(os_error(r.error()));
  }
  return ZonePersistence(std::move(*dir), true);
}

std::expected<ZonePersistence, ZoneDirError> ZonePersistence::open(const fs::path& base,
                                                                   std::string_view zone_id) {
  auto dir = zone_dir(base, zone_id);
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  if (!fs::exists(fs::status(*dir, ec))) {
    return std::unexpected(ZoneDirError{std::make_error_code(std::errc::no_such_file_or_directory),
                                        fmt::format("Zone dir '{}' does not exist", dir->string())});
  }
  return ZonePersistence(std::move(*dir), false);
}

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
  return fs::exists(fs::status(*dir / kTombstoneFile, ec));
}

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
  const int fd = ::open(tombstone_path_.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, util::kPrivateFileMode);
  if (fd < 0) return std::unexpected(os_error({errno, std::generic_category()}));
  auto synced = platform::full_sync_all(fd);
  ::close(fd);
  if (!synced) return std::unexpected(os_error(synced.error()));
  if (auto r = platform::sync_dir(zone_path_); !r) return std::unexpected(os_error(r.error()));
  return {};
}

bool is_persisted_zone(const fs::path& base, std::string_view zone_id) {
  if (ZonePersistence::has_tombstone(base, zone_id)) {
    if (auto r = ZonePersistence::cleanup_tombstoned(base, zone_id); r) {
      spdlog::info("Cleaned up tombstoned zone dir at startup zone={}", zone_id);
    } else {
      spdlog::warn("Failed to clean up tombstoned zone dir at startup zone={} error={}", zone_id,
                   r.error().message);
    }
    return false;
  }
  auto dir = zone_dir(base, zone_id);
  if (!dir) return false;
  std::error_code ec;
  return fs::symlink_status(*dir / kRaftDir, ec).type() !=
         fs::file_type::not_found;
}

std::expected<ZoneScan, ZoneScanError> scan_persisted_zones(const fs::path& base) {
  ZoneScan out;
  std::error_code ec;
  if (!fs::exists(fs::status(base, ec))) return out;
  fs::directory_iterator it(base, ec);
  if (ec) {
    return std::unexpected(
        ZoneScanError{fmt::format("Failed to read base_path {}: {}", base.string(), ec.message()), {}});
  }
  // Start-up lists every zone directory: the two lookups per zone go relative to the base's
  // descriptor, with one reused name buffer, instead of through a full path each.
  const int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string probe;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto type = it->symlink_status(type_ec).type();
    if (type_ec || type != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!zone_id_acceptable(name)) {
      spdlog::warn("Skipping a directory whose name is not a zone id zone_dir={}",
                   it->path().string());
      continue;
    }
    if (base_fd < 0) {
      if (is_persisted_zone(base, name)) out.zones.push_back(std::move(name));
      continue;
    }
    struct stat st{};
    probe.assign(name).append("/").append(kTombstoneFile);
    if (::fstatat(base_fd, probe.c_str(), &st, 0) == 0) {
      // Tombstoned: the persisted-zone test deletes it (and logs) and answers no.
      (void)is_persisted_zone(base, name);
      continue;
    }
    probe.assign(name).append("/").append(kRaftDir);
    if (::fstatat(base_fd, probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.zones.push_back(std::move(name));
  }
  if (base_fd >= 0) ::close(base_fd);
  if (ec) {
    return std::unexpected(ZoneScanError{fmt::format("Failed to read dir entry: {}", ec.message()),
                                         std::move(out.zones)});
  }
  return out;
}

}  // namespace torvi::raft
