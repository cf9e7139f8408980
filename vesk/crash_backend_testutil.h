// Test backends: an in-memory byte store that records every call, tracks which writes are not yet
// durable, can fail the Nth call of a kind, and builds the file images a crash could leave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vesk/tree_store/page_store/file_backend.h"

namespace torvi::vesk::testing {

struct CrashState {
  struct Op {
    bool is_write;  // else set_len
    std::uint64_t offset;
    std::vector<std::uint8_t> data;
  };
  std::mutex mutex;
  std::vector<std::uint8_t> durable;   // what survives a crash for certain
  std::vector<std::uint8_t> current;   // what reads see
  std::vector<Op> pending;             // since the last sync, in order
  std::vector<std::string> log;        // "write <off> <len>", "set_len <n>", "sync"
  bool record_log = false;
  // Fault injection: the call with this number (counted over writes, syncs and set_lens alike)
  // fails with `fail_code`, and so does every later call when `fail_sticky`.
  std::optional<std::uint64_t> fail_at;
  std::uint64_t calls = 0;
  int fail_code = 5;  // EIO
  bool fail_sticky = false;
  bool fail_set_len = false;  // every set_len fails (a file that cannot grow)
  // A full disk: growth past this length is refused as a file system refuses it, the file keeping
  // its length (shrinking is always allowed).
  std::optional<std::uint64_t> space_limit;
  bool failed = false;
  std::uint64_t syncs = 0;
  // Called at every sync, before it takes effect (the state is not locked then).
  std::function<void(CrashState&)> on_sync;

  // Images a crash right now could leave: every prefix of the pending writes, random subsets,
  // and torn writes (random 512-byte sectors of one write).
  std::vector<std::vector<std::uint8_t>> crash_images(std::mt19937_64& rng, int random_subsets, int torn_writes);
};

class CrashBackend final : public StorageBackend {
 public:
  explicit CrashBackend(std::shared_ptr<CrashState> s) : s_(std::move(s)) {}
  static std::unique_ptr<CrashBackend> from_image(std::shared_ptr<CrashState> s, std::vector<std::uint8_t> image);
  std::string debug_string() const override { return "CrashBackend"; }
  std::expected<std::uint64_t, StorageError> len() override;
  std::expected<void, StorageError> read(std::uint64_t offset, MutBytes out) override;
  std::expected<void, StorageError> set_len(std::uint64_t len) override;
  std::expected<void, StorageError> sync_data() override;
  std::expected<void, StorageError> write(std::uint64_t offset, Bytes data) override;
  std::expected<void, StorageError> close() override { return {}; }

 private:
  std::optional<StorageError> fault(std::unique_lock<std::mutex>& l);
  std::shared_ptr<CrashState> s_;
};

}  // namespace torvi::vesk::testing
