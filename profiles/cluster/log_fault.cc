/*
 * Opens a zone's databases over a storage wrapper whose changes can be made to fail while the
 * database is in use. The opener returned by log_fault_opener derives a flag path from the
 * database's path and hands it to a FaultingBackend, which looks for that file before each change.
 * Creating or removing the file thus switches the fault on or off without reopening anything.
 */
#include "profiles/cluster/log_fault.h"

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "raft/raft/zone_persistence.h"
#include "vesk/tree_store/page_store/file_backend.h"

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

// The file's own backend, with writes, growth and syncs refused while the flag file exists.
class FaultingBackend final : public vesk::StorageBackend {
 public:
  FaultingBackend(std::unique_ptr<vesk::FileBackend> inner, fs::path flag)
      : inner_(std::move(inner)), flag_(std::move(flag)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  // Length, reads and close go straight to the file even during a fault, so stored data stays
  // readable and the database can still be closed.
  std::expected<std::uint64_t, vesk::StorageError> len() override { return inner_->len(); }
  std::expected<void, vesk::StorageError> read(std::uint64_t offset, vesk::MutBytes out) override {
    return inner_->read(offset, out);
  }
  std::expected<void, vesk::StorageError> set_len(std::uint64_t len) override {
    if (auto f = fault()) return std::unexpected(*f);
    return inner_->set_len(len);
  }
  std::expected<void, vesk::StorageError> sync_data() override {
    if (auto f = fault()) return std::unexpected(*f);
    return inner_->sync_data();
  }
  std::expected<void, vesk::StorageError> write(std::uint64_t offset, vesk::Bytes data) override {
    if (auto f = fault()) return std::unexpected(*f);
    return inner_->write(offset, data);
  }
  // Needs its own check: it forwards to the inner backend directly and does not pass through
  // write() above.
  std::expected<void, vesk::StorageError> write_parts(std::uint64_t offset,
                                                      std::span<const vesk::Bytes> parts) override {
    if (auto f = fault()) return std::unexpected(*f);
    return inner_->write_parts(offset, parts);
  }
  std::expected<void, vesk::StorageError> close() override { return inner_->close(); }

 private:
  // Asked afresh on each call, with nothing cached. A failed lookup counts as no fault, because
  // exists() returns false when it sets the error code. Callers ask before touching the inner
  // backend, so a refused change leaves no partial write.
  std::optional<vesk::StorageError> fault() const {
    std::error_code ec;
    if (!fs::exists(flag_, ec)) return std::nullopt;
    return vesk::StorageError::io(std::make_error_code(std::errc::io_error), "injected storage fault");
  }
  std::unique_ptr<vesk::FileBackend> inner_;
  fs::path flag_;
};

}  // namespace

std::optional<StoreOpener> log_fault_opener(const std::optional<std::string>& fault_dir) {
  if (!fault_dir || fault_dir->empty()) return std::nullopt;
  spdlog::warn("{} is set: zone logs fail while a file named by their zone exists in {}", kLogFaultDirEnv, *fault_dir);
  // The function keeps its own copy of the directory, so it may outlive the argument.
  return [dir = fs::path(*fault_dir)](const fs::path& file) -> raft::StorageResult<raft::VeskStore> {
    // <zone dir>/raft/raft.vesk (flag "<zone>") and <zone dir>/sm (flag "<zone>.sm", which no zone
    // id can be); every other database opens as always.
    fs::path flag;
    // For /data/zone1/raft/raft.vesk the grandparent directory names the zone, which gives the
    // flag <dir>/zone1.
    if (file.filename() == "raft.vesk" && file.parent_path().filename() == raft::kRaftDir) {
      flag = dir / file.parent_path().parent_path().filename();
    } else if (file.filename() == raft::kStateMachineFile) {
      flag = dir / (file.parent_path().filename().string() + ".sm");
    } else {
      return raft::VeskStore::open(file);
    }
    // The probe is gone at the end of this statement, before the file is opened again below. It
    // runs without the wrapper, so the flag does not affect it, and its error is returned
    // unchanged.
    if (auto probe = raft::VeskStore::open(file); !probe) return probe;  // creates it as the plain open does
    auto backend = vesk::FileBackend::open(file);
    if (!backend) return std::unexpected(raft::StorageError::database(std::move(backend.error())));
    return raft::VeskStore::create(std::make_unique<FaultingBackend>(std::move(*backend), std::move(flag)));
  };
}

}  // namespace torvi::profile::cluster
