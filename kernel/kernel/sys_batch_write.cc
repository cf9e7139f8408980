// Batched writes: every lock taken in path order before any content is written, rows of mounts
// without a store of their own recorded with one batch put.
#include <algorithm>
#include <limits>
#include <numeric>

#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

namespace {
using Outcome = std::expected<SysWriteResult, KernelError>;

// A write whose content the backend already holds but whose row is still to be recorded. The index
// finds both the item and its slot in the results; the mount point finds the store that takes the
// row.
struct Pending {
  std::size_t index;
  std::string mount_point;
  FileMetadata row;
};
}  // namespace

// Answers item i in slot i. Hooks and entry type checks settle refusals first, then all locks are
// taken, content is written, rows are recorded, locks are released, and only then are observers
// and post hooks told. Most failures stay with their item; a malformed path fails the whole batch.
std::vector<Outcome> Kernel::sys_write(const std::vector<WriteItem>& items,
                                       const contracts::OperationContext& ctx) {
  std::vector<Outcome> out;
  if (items.empty()) return out;
  if (items.size() == 1) {
    out.push_back(sys_write_one(items[0].path, ctx, items[0].content, items[0].offset, true));
    return out;
  }

  bool canonical = true;
  // One malformed path refuses every item before any hook, lock or write: for "/x", "/y" and "y",
  // all three answer InvalidPath, each naming its own path.
  for (const auto& item : items) {
    auto path = canonical_path(item.path);
    if (!path) {
      for (const auto& each : items) {
        out.push_back(std::unexpected(KernelError::invalid_path(each.path)));
      }
      return out;
    }
    canonical = canonical && *path == item.path;
  }
  // Items spelled differently from their canonical path are written under that path.
  if (!canonical) {
    // Locks, sorting and row look-ups below compare paths as plain strings, so the call starts
    // again with canonical ones. This relies on a canonical path canonicalizing to itself, or the
    // recursion would not end.
    auto copy = items;
    for (auto& item : copy) item.path = canonical_or_same(item.path);
    return sys_write(copy, ctx);
  }

  const std::size_t n = items.size();
  std::vector<std::optional<KernelError>> errors(n);
  std::vector<std::optional<std::string>> replacement(n);
  // An empty replacement means the hooks left the content alone, and the caller's bytes are
  // written.
  for (std::size_t i = 0; i < n; ++i) {
    auto r = apply_mutating_write_hooks(items[i].path, ctx, items[i].content);
    if (!r) {
      errors[i] = std::move(r.error());
    } else {
      replacement[i] = std::move(*r);
    }
  }
  std::vector<std::optional<RouteResult>> routes(n);
  for (std::size_t i = 0; i < n; ++i) routes[i] = router_->route(items[i].path, ctx.zone_id);

  // Links, pipes and streams have their own write rules; a batch refuses them rather than
  // turning them into regular files.
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i] || !routes[i]) continue;
    if (auto row = route_metastore_get(*routes[i], items[i].path)) {
      if (row->entry_type == DT_LINK || row->entry_type == DT_PIPE ||
          row->entry_type == DT_STREAM) {
        errors[i] = KernelError::io("batch write does not support entry type " +
                                    std::to_string(row->entry_type) + " at " + items[i].path +
                                    "; write it on its own");
      }
    }
  }

  // Indexes sorted by path: items "/b", "/a" give the order 1, 0. Batches that share paths thus
  // lock them in the same sequence and cannot each hold what the other waits for. The stable sort
  // lets the earlier of two equal paths lock first.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].path < items[b].path; });
  // Zero marks an item that holds no lock, whether it was never tried or timed out.
  std::vector<std::uint64_t> locks(n, 0);
  for (auto i : order) {
    if (routes[i] && !errors[i]) {
      // A repeated path waits here for the lock its earlier twin holds until the end of this call,
      // so it times out and stores nothing.
      locks[i] = lock_manager_->blocking_acquire(items[i].path, true, lock_wait_ms_);
    }
  }

  std::vector<Pending> pending;
  // Each pass must push exactly one result before it continues, since later steps index the
  // results by item.
  for (std::size_t i = 0; i < n; ++i) {
    if (errors[i]) {
      out.push_back(std::unexpected(std::move(*errors[i])));
      continue;
    }
    const auto& route = routes[i];
    // These items answer with a result that has written false, not an error; only a lock timeout
    // also gives its reason.
    if (!route || locks[i] == 0 || !route->backend) {
      SysWriteResult skipped;
      if (route && locks[i] == 0) skipped.not_applied = WriteNotApplied::LockTimeout;
      out.push_back(skipped);
      continue;
    }
    const auto& item = items[i];
    std::string_view content = replacement[i] ? std::string_view(*replacement[i])
                                              : std::string_view(item.content);
    // A non-zero offset writes into the stored content, as a single write does.
    std::string key = route->path;
    // An offset needs an existing row, whose content id becomes the key: "LP" at 1 turns "alpha"
    // into "aLPha".
    if (item.offset != 0) {
      auto current = route_metastore_get(*route, item.path);
      if (!current) {
        out.push_back(std::unexpected(KernelError::not_found(item.path)));
        continue;
      }
      key = current->content_id.value_or(std::string());
    }
    auto stored = route->backend->write_content(content, key, ctx, item.offset);
    if (!stored) {
      out.push_back(SysWriteResult{});
      continue;
    }
    // The version continues from the row found here, so 1 becomes 2 and a new file starts at 1.
    // The generation stays at its maximum instead of wrapping to 0.
    auto previous = route_metastore_get(*route, item.path);
    const std::uint32_t version = previous ? previous->version + 1u : 1u;
    const std::uint64_t gen =
        previous ? (previous->gen == std::numeric_limits<std::uint64_t>::max() ? previous->gen
                                                                                : previous->gen + 1)
                 : 1;
    auto row = new_file_metadata(item.path, route->zone_id, DT_REG, stored->size,
                                 stored->content_id, gen, version, std::nullopt, std::nullopt,
                                 std::nullopt);
    pending.push_back(Pending{i, route->mount_point, std::move(row)});
    SysWriteResult w;
    // Provisional: cleared below if the row cannot be recorded.
    w.written = true;
    w.created = !previous;
    w.post_hook_needed = write_post_hooks_ != 0;
    w.content_id = stored->content_id;
    w.size = stored->size;
    w.version = version;
    w.gen = gen;
    if (previous) {
      w.old_size = previous->size;
      w.old_modified_at_ms = previous->modified_at_ms;
      w.old_content_id = previous->content_id;
      w.old_version = previous->version;
    }
    out.push_back(std::move(w));
  }

  std::vector<std::pair<std::string, FileMetadata>> batch;
  std::vector<std::size_t> batch_items;
  for (auto& p : pending) {
    auto entry = router_->entry(p.mount_point);
    // Mounts with their own store get a separate put per row; the others are gathered for the
    // shared store.
    if (!entry || !entry->metastore) {
      batch.emplace_back(items[p.index].path, p.row);
      batch_items.push_back(p.index);
      continue;
    }
    if (!entry->metastore->put(items[p.index].path, p.row)) out[p.index]->written = false;
  }
  if (!batch.empty()) {
    auto store = metastore();
    // The batch put has one answer for all its rows, so a refusal or an absent store clears
    // written on each of them.
    if (!store || !store->put_batch(batch)) {
      for (auto i : batch_items) out[i]->written = false;
    }
  }

  // Released only after the rows are recorded, so the next writer of a path counts on from the new
  // version. Observers and hooks then run without these locks.
  for (std::size_t i = 0; i < n; ++i) {
    if (locks[i] != 0) lock_manager_->do_release(locks[i]);
  }

  for (std::size_t i = 0; i < n; ++i) {
    // Only recorded writes are announced, in request order: two stored files give two events, a
    // refused batch put gives none for its items.
    if (!out[i] || !out[i]->written) continue;
    const auto& w = *out[i];
    auto event = FileEvent::make(FileEventKind::FileWrite, items[i].path);
    event.stamp_caller(ctx);
    event.size = w.size;
    event.content_id = w.content_id;
    event.version = w.version;
    event.gen = w.gen;
    event.old_content_id = w.old_content_id;
    event.created = w.created;
    dispatch_observers(event);
    HookContext hc;
    hc.kind = HookKind::WriteAfter;
    hc.path = items[i].path;
    hc.identity = HookIdentity::from(ctx);
    hc.written_size = w.size;
    hc.content_id = w.content_id;
    hc.version = w.version;
    dispatch_native_post(hc);
  }
  return out;
}

}  // namespace torvi::kernel
