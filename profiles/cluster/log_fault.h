// A test-only switch of the daemon: with TORVI_TEST_LOG_FAULT_DIR set, the consensus log of zone Z
// refuses every write while the file "<that dir>/Z" exists, and its state database (where
// committed entries are applied) while "<that dir>/Z.sm" exists, as a database whose disk failed
// would. It lets tests on real daemons stop a zone through a storage failure and see what follows
// its reopening; without the variable the daemon opens its databases as always.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "raft/storage/vesk_store.h"

namespace torvi::profile::cluster {

inline constexpr const char* kLogFaultDirEnv = "TORVI_TEST_LOG_FAULT_DIR";

using StoreOpener = std::function<raft::StorageResult<raft::VeskStore>(const std::filesystem::path& file)>;

// The registry's store opener for the switch; none when `fault_dir` is none or empty.
std::optional<StoreOpener> log_fault_opener(const std::optional<std::string>& fault_dir);

}  // namespace torvi::profile::cluster
