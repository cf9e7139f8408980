// The daemon's hold on its data directory: the file "daemon.lock" in it, locked for the daemon's
// whole life and holding the address it serves on. Commands find the running daemon of a data
// directory through it, and the commands that would change the directory under a daemon refuse.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "profiles/cluster/error_report.h"

namespace torvi::profile::cluster {

inline constexpr const char* kDaemonLockFile = "daemon.lock";
// Beside identity.json: held by the daemon using that identity file, naming its data directory.
inline constexpr const char* kIdentityLockFile = "identity.json.lock";

class DataDirLock {
 public:
  // Creates the data directory when missing. Fails when another process holds the lock.
  // `advertised`: the address the operator told the daemon its peers dial (--advertise-addr),
  // kept for the commands that record this node's address while it is stopped.
  static std::expected<DataDirLock, CliError> acquire(
      const std::filesystem::path& data_dir, const std::string& bind_addr,
      const std::optional<std::string>& advertised = std::nullopt);
  // The identity file is one node's: a second daemon given the same identity directory fails,
  // naming the file and the data directory of the daemon that holds it.
  static std::expected<DataDirLock, CliError> acquire_identity(const std::filesystem::path& identity_dir,
                                                               const std::filesystem::path& data_dir);
  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&& other) noexcept;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// What holds a data directory at this moment.
struct DataDirHolder {
  bool daemon = false;            // a daemon holds "daemon.lock"
  std::optional<std::string> bind_addr;  // the address that daemon recorded
  std::optional<std::string> locked_file;  // else: a store file some other process has open
};

// None when nothing holds the directory (also when it does not exist).
std::optional<DataDirHolder> data_dir_holder(const std::filesystem::path& data_dir);

// The refusal of a command that must not run beside a daemon: names the directory and says to
// stop the daemon first.
CliError data_dir_in_use_error(const std::string& command, const std::filesystem::path& data_dir,
                               const DataDirHolder& holder);

// Fails with data_dir_in_use_error when something holds the directory.
std::expected<void, CliError> require_data_dir_free(const std::string& command,
                                                    const std::filesystem::path& data_dir);

// The data directory recorded by the daemon that holds the identity lock of `identity_dir`
// now; none when no process holds it.
std::optional<std::string> identity_holder(const std::filesystem::path& identity_dir);

// The address the last daemon of the data directory recorded, running or not; none when no
// daemon has run there.
std::optional<std::string> last_daemon_bind_addr(const std::filesystem::path& data_dir);

// The --advertise-addr the last daemon of the data directory was given; none when it was given
// none (or no daemon has run there).
std::optional<std::string> last_daemon_advertise_addr(const std::filesystem::path& data_dir);

}  // namespace torvi::profile::cluster
