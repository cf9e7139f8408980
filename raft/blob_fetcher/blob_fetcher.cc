#include "raft/blob_fetcher/blob_fetcher.h"

#include <any>

#include "contracts/operation_context.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/hash/content_hash.h"
#include "lib/rt/wait_here.h"
#include "raft/raft/log_target.h"

namespace torvi::raft {

namespace {

contracts::OperationContext system_caller() {
  auto ctx = contracts::OperationContext::make("system", "root", true, std::nullopt, true);
  ctx.subject_id = "system";
  ctx.observes_backend_content = true;
  return ctx;
}

}  // namespace

bool is_content_hash_id(std::string_view text) {
  if (text.size() != hash::kContentHashLen) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

KernelBlobFetcher::KernelBlobFetcher(std::shared_ptr<kernel::Kernel> kernel)
    : kernel_(std::move(kernel)),
      router_(kernel_->router()),
      content_id_of_(kernel_->content_id_lookup_fn("root")),
      system_(system_caller()) {}

asio::awaitable<std::expected<std::string, std::string>> KernelBlobFetcher::read(std::string content_id) {
  co_return read_now(content_id);
}

std::optional<std::expected<std::string, std::string>> KernelBlobFetcher::read_here(
    const std::string& content_id) {
  return read_now(content_id);
}

std::expected<std::string, std::string> KernelBlobFetcher::read_now(const std::string& content_id) {
  if (content_id.empty()) return std::unexpected(std::string("empty content_id"));
  const contracts::OperationContext& ctx = system_;
  // A reader its writer cannot serve asks every other member, and most of them miss: a miss pays
  // for each store it asks, so none is asked twice and no error text is made that is not returned.
  bool cache_asked = false;
  // The federation cache keeps every zone's bytes side by side and resolves a key as a path: only
  // a canonical absolute key is the place it names (".." or a relative form would reach past the
  // mount the key routes to).
  const bool cache_key = content_id.starts_with('/') && [&] {
    auto canonical = kernel::canonical_path(content_id);
    return canonical && *canonical == content_id;
  }();
  if (auto route = router_->route(content_id, "root")) {
    // Errors of the routed attempt never reach the caller: the scan below decides.
    if (route->backend) {
      const std::string key = content_id_of_ ? content_id_of_(content_id).value_or(route->path) : route->path;
      // The row naming the path's content key could not be read without a wait this thread may
      // not take: the path's own key may hold older bytes, so the read is left to a thread that
      // may wait.
      if (rt::wait_refused()) return std::unexpected("the content key of " + content_id + " waits for its row");
      if (auto content = route->backend->read_content(key, ctx)) {
        kernel_->observe_backend_content(content_id, content->size(), std::nullopt, route->zone_id, ctx);
        return std::move(*content);
      }
    } else if (route->target_zone_id && cache_key) {
      // Bytes in the federation cache are always named by a row already (under whatever path it
      // has now); their key is no path to record a row under.
      if (auto cache = kernel_->federation_cache()) {
        cache_asked = true;
        if (auto content = cache->read_content(content_id, ctx)) return std::move(*content);
      }
    }
  }
  // A content key names the same bytes on every node that holds it, wherever each node mounts
  // the zone: a reader that cannot reach the writer asks the other members by the key alone.
  if (!cache_asked && cache_key && kernel::is_federated_content_key(content_id)) {
    if (auto cache = kernel_->federation_cache()) {
      if (auto content = cache->read_content(content_id, ctx)) return std::move(*content);
    }
  }
  // Bytes this node fetched for its own readers serve the other members too: once their writer
  // is gone (removed from the zone), the members that read them may be all that hold them.
  if (cache_key) {
    if (auto kept = kernel_->fetched_copy(content_id)) return std::move(*kept);
  }
  if (!is_content_hash_id(content_id)) {
    return std::unexpected("read_content(" + content_id +
                           (router_->any_backend([](const auto&) { return true; })
                                ? "): not found"
                                : "): no local backends"));
  }
  std::optional<kernel::ObjectStoreError> last_error;
  std::optional<std::string> found;
  router_->any_backend([&](const std::shared_ptr<kernel::ObjectStore>& backend) {
    auto content = backend->read_content(content_id, ctx);
    if (!content) {
      last_error = std::move(content.error());
      return false;
    }
    found = std::move(*content);
    return true;
  });
  if (found) return std::move(*found);
  if (!last_error) return std::unexpected("read_content(" + content_id + "): no local backends");
  return std::unexpected(last_error->to_string());
}

std::optional<std::string> KernelBlobFetcher::zone_of(const std::string& content_id) const {
  auto route = router_->route(content_id, "root");
  if (!route) return std::nullopt;
  if (route->target_zone_id) return *route->target_zone_id;
  return route->zone_id;
}

namespace blob_fetcher_handler {

void install(const std::shared_ptr<kernel::Kernel>& kernel) {
  std::any parked = kernel->take_blob_fetcher_slot();
  if (!parked.has_value()) return;
  auto* slot = std::any_cast<std::shared_ptr<BlobFetcherSlot>>(&parked);
  if (slot == nullptr || !*slot) {
    transport_log()->error("{}", kSlotMismatchLine);
    return;
  }
  (*slot)->set(std::make_shared<KernelBlobFetcher>(kernel));
}

}  // namespace blob_fetcher_handler

}  // namespace torvi::raft
