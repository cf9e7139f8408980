// Replicated streams and pipes: messages kept as entries of the zone's metadata store, so the
// zone's consensus carries them to every node. Old entries are sealed into segment blobs in the
// content backend (the cold tier) and dropped once the stream's retention is exceeded.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"

namespace torvi::kernel {

class Kernel;
class MetaStore;

// Where sealed segments of replicated streams live.
class ColdSegmentStore {
 public:
  virtual ~ColdSegmentStore() = default;
  // This node's address, the origin recorded for the blobs it writes.
  virtual std::optional<std::string> self_origin() = 0;
  // The blob key the backend answered.
  virtual std::expected<std::string, std::string> write_segment(std::string_view path,
                                                                std::uint64_t base,
                                                                std::string_view blob) = 0;
  virtual std::expected<std::string, std::string> read_segment(std::string_view path,
                                                               std::string_view blob_key,
                                                               std::string_view origin) = 0;
};

// The kernel's cold tier: blobs in the backend of the stream's mount, fetched from the node that
// wrote them when missing here. Holds the kernel weakly.
class KernelColdSegmentStore : public ColdSegmentStore {
 public:
  explicit KernelColdSegmentStore(std::weak_ptr<Kernel> kernel) : kernel_(std::move(kernel)) {}
  std::optional<std::string> self_origin() override;
  std::expected<std::string, std::string> write_segment(std::string_view path, std::uint64_t base,
                                                        std::string_view blob) override;
  std::expected<std::string, std::string> read_segment(std::string_view path,
                                                       std::string_view blob_key,
                                                       std::string_view origin) override;

 private:
  std::weak_ptr<Kernel> kernel_;
};

// "/__wal_stream__/" + path + "/".
std::string wal_stream_key(std::string_view path);
// Segment blob: "TVS1", base (8 bytes), count (4), lengths (4 each), payloads; big-endian.
std::string encode_segment(std::uint64_t base, const std::vector<std::string>& entries);
std::expected<std::string, std::string> decode_segment_entry(std::string_view blob,
                                                             std::uint64_t expected_base,
                                                             std::uint64_t seq);
// A non-negative decimal from the environment (blanks and one leading "+" allowed), else
// `fallback`.
std::uint64_t env_usize(const char* name, std::uint64_t fallback);

class WalStreamCore : public StreamBackend {
 public:
  // No cold tier: entries stay hot and nothing is sealed.
  WalStreamCore(std::shared_ptr<MetaStore> metastore, std::string path);
  WalStreamCore(std::shared_ptr<MetaStore> metastore, std::string path,
                std::shared_ptr<ColdSegmentStore> cold, std::uint64_t hot_window,
                std::uint64_t seal_batch, std::uint64_t retention);
  // Waits (bounded) for a background seal pass to finish, so that no seal thread outlives the
  // stream's owner and runs into a process that is tearing down.
  ~WalStreamCore() override;

  std::expected<std::uint64_t, std::string> write_sync(std::string_view message);
  // An entry, nothing when none is there (yet), or the failure's text.
  std::expected<std::optional<std::string>, std::string> read_entry(std::uint64_t seq);
  void maybe_trigger_seal(std::uint64_t seq);

  std::expected<std::uint64_t, StreamError> push(std::string_view message) override;
  std::expected<StreamRead, StreamError> read_at(std::uint64_t offset) override;
  std::expected<StreamBatch, StreamError> read_batch(std::uint64_t offset,
                                                     std::uint64_t most) override;
  void close() override { closed_ = true; }
  bool is_closed() const override { return closed_; }
  std::uint64_t tail_offset() const override;
  std::uint64_t msg_count() const override { return tail_offset(); }
  std::uint64_t earliest_offset() const override;
  std::optional<std::uint64_t> last_append_ms() const override;

  // Runs one seal pass on the calling thread (the background pass does the same).
  void seal_pass_now();
  const std::string& key() const { return shared_->key; }

 private:
  struct Shared {
    std::string path;
    std::string key;
    std::shared_ptr<MetaStore> metastore;
    std::shared_ptr<ColdSegmentStore> cold;
    std::uint64_t hot_window = 1024;
    std::uint64_t seal_batch = 512;
    std::uint64_t retention = 0;
    std::atomic<std::uint64_t> floor_hint{0};
    std::atomic<bool> sealing{false};
  };
  static void seal_pass(const std::shared_ptr<Shared>& s);

  std::shared_ptr<Shared> shared_;
  std::mutex cache_mu_;
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::string>> cache_;
  std::atomic<std::uint64_t> last_append_{0};
  std::atomic<bool> closed_{false};
};

// Where a replicated pipe's reading starts, kept in its row so that the pipe comes back after
// its node's restart without handing out again what was taken: entries before `base` belong to
// an earlier pipe at the same path, and each message taken adds one entry to the pipe's taken
// log, which held `taken` entries when the pipe was made.
struct WalPipeStart {
  std::string zone;
  std::uint64_t base = 0;
  std::uint64_t taken = 0;
  bool operator==(const WalPipeStart&) const = default;
};

// The mime type of a replicated pipe's row, which carries its start:
// "inode/x-wal-pipe; zone=Z; base=N; taken=T".
std::string wal_pipe_mime(const WalPipeStart& start);
// The start a row's mime type carries; none for any other row.
std::optional<WalPipeStart> parse_wal_pipe_mime(std::string_view mime);

class WalPipeCore : public PipeBackend {
 public:
  // Reads from `start.base` on, less what the taken log counted since the pipe was made.
  WalPipeCore(std::shared_ptr<MetaStore> metastore, std::string_view path, const WalPipeStart& start);
  // A new pipe at `path`: its start is where the store's logs end now.
  static std::expected<WalPipeStart, std::string> fresh_start(MetaStore& metastore,
                                                              std::string_view path,
                                                              std::string zone);
  std::expected<std::uint64_t, PipeError> push(std::string_view message) override;
  std::expected<std::string, PipeError> pop() override;
  void close() override { core_.close(); }
  bool is_closed() const override { return core_.is_closed(); }
  bool is_empty() const override;
  std::uint64_t size() const override;
  std::uint64_t msg_count() const override { return size(); }

 private:
  WalStreamCore core_;
  std::shared_ptr<MetaStore> metastore_;
  std::string taken_key_;
  std::atomic<std::uint64_t> cursor_{0};
};

// The replicated pipe of `path` over the zone store, reading from `start`.
std::shared_ptr<PipeBackend> make_wal_pipe(std::shared_ptr<MetaStore> store, std::string_view path,
                                           const WalPipeStart& start);

}  // namespace torvi::kernel
