// Blob reads for other nodes: a node whose file content lives here asks for it by content id (or
// by a path of the zone "root") through ZoneApiService/ReadBlob. The node server is built before
// the kernel is wired to the zones, so it gets an empty slot that is filled later.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <memory>
#include <string>

#include "contracts/operation_context.h"
#include "raft/transport/service_slots.h"

namespace torvi::raft {

class BlobFetcher {
 public:
  virtual ~BlobFetcher() = default;
  // The content, or an error text.
  virtual asio::awaitable<std::expected<std::string, std::string>> read(std::string content_id) = 0;
  // The same answer on the calling thread, which may block on the disk; nothing when this fetcher
  // can answer only on a runtime (then `read` is the way).
  virtual std::optional<std::expected<std::string, std::string>> read_here(
      const std::string& content_id) {
    (void)content_id;
    return std::nullopt;
  }
  // The zone whose bytes `content_id` names (the zone its text routes to as a path of "root"), or
  // none when this fetcher cannot tell: only that zone's members may be given them.
  virtual std::optional<std::string> zone_of(const std::string& content_id) const {
    (void)content_id;
    return std::nullopt;
  }
};

using BlobFetcherSlot = ServiceSlot<BlobFetcher>;

}  // namespace torvi::raft

namespace torvi::kernel {
class Kernel;
class VFSRouter;
}  // namespace torvi::kernel

namespace torvi::raft {

// Reads through the local kernel as the system: first the text as a path of the zone "root"
// (its recorded content id, else its backend-relative path, from the routed mount's backend or,
// for a federated mount, the federation cache), then, for a content-hash id only (64 lower-case
// hex), every mounted backend in turn. Any other text is never tried as a key on backends it was
// not routed to: a path must not reach a backend that does not hold it.
class KernelBlobFetcher final : public BlobFetcher {
 public:
  explicit KernelBlobFetcher(std::shared_ptr<kernel::Kernel> kernel);
  asio::awaitable<std::expected<std::string, std::string>> read(std::string content_id) override;
  std::optional<std::expected<std::string, std::string>> read_here(
      const std::string& content_id) override;
  std::optional<std::string> zone_of(const std::string& content_id) const override;

 private:
  std::expected<std::string, std::string> read_now(const std::string& content_id);
  std::shared_ptr<kernel::Kernel> kernel_;
  std::shared_ptr<kernel::VFSRouter> router_;
  std::function<std::optional<std::string>(std::string_view)> content_id_of_;
  // Every read is the system's own, the same caller each time.
  const contracts::OperationContext system_;
};

// True for 64 lower-case hexadecimal characters.
bool is_content_hash_id(std::string_view text);

namespace blob_fetcher_handler {

inline constexpr const char* kSlotMismatchLine =
    "blob_fetcher_handler::install: pending slot type mismatch (expected "
    "torvi_raft::blob_fetcher::BlobFetcherSlot)";

// Fills the slot the node server parked in the kernel with a KernelBlobFetcher (replacing an
// earlier one). Nothing parked: nothing happens; something else parked: logged and dropped.
// The parked value is a std::shared_ptr<BlobFetcherSlot>.
void install(const std::shared_ptr<kernel::Kernel>& kernel);

}  // namespace blob_fetcher_handler

}  // namespace torvi::raft
