// Batched reads: checks on the calling thread, an optional byte budget over declared sizes, one
// content read per shared content id, and the reads themselves in parallel chunks.
#include <limits>
#include <map>

#include <tbb/parallel_for.h>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

namespace {

using Outcome = std::expected<SysReadResult, KernelError>;

// Narrows a successful result in place to the requested window; errors and results without content
// pass through unchanged. Both ends are clamped to the content size n: with 10 bytes, offset 5 and
// length 3 leave bytes 5 to 7, and offset 12 gives start 10 and so an empty string, not an
// exception from substr.
void cut(Outcome& o, std::uint64_t offset, std::optional<std::uint64_t> length) {
  if (!o || !o->content) return;
  auto& c = *o->content;
  const std::uint64_t n = c.size();
  const std::uint64_t start = std::min(offset, n);
  std::uint64_t end = n;
  if (length) {
    // A huge length would wrap start + *length to a small number, so the sum saturates and the min
    // below brings it back to n.
    const std::uint64_t want =
        *length > std::numeric_limits<std::uint64_t>::max() - start ? std::numeric_limits<std::uint64_t>::max()
                                                                     : start + *length;
    end = std::min(n, want);
  }
  c = c.substr(start, end - start);
}

// An item that passed the checks and still needs a read. index is its position in both items and
// slots; route and row are what the checking pass saw, and may be out of date by the time the read
// runs.
struct Kept {
  std::size_t index;
  RouteResult route;
  std::optional<FileMetadata> row;
};

}  // namespace

// Returns one outcome per item, in item order. A failing item fills its own slot with an error and
// the rest carry on.
std::vector<Outcome> Kernel::sys_read(const std::vector<BatchReadItem>& items,
                                      const contracts::OperationContext& ctx) {
  std::vector<Outcome> out;
  if (items.empty()) return out;
  // A lone item goes straight to sys_read_one with its own timeout_ms, bypassing the byte cap and
  // grouping below; the parallel path passes a fixed 5000 instead.
  if (items.size() == 1) {
    const auto& it = items.front();
    out.push_back(sys_read_one(it.path, ctx, true, it.timeout_ms, it.offset));
    return out;
  }
  // Items spelled differently from their canonical path are read under that path.
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The first differing path causes the whole batch to be copied, rewritten and read again by
    // recursion. This ends only because canonicalising an already canonical path must leave it
    // unchanged.
    if (canonical_or_same(items[i].path) == items[i].path) continue;
    auto canonical = items;
    for (auto& item : canonical) item.path = canonical_or_same(item.path);
    return sys_read(canonical, ctx);
  }

  // An empty slot means not settled yet. Each check below either fills the slot and moves on, or
  // lets the item reach kept.
  std::vector<std::optional<Outcome>> slots(items.size());
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& path = items[i].path;
    if (ctx.cancel.raised()) {
      slots[i] = std::unexpected(KernelError::cancelled());
      continue;
    }
    if (auto ok = canonical_path(path); !ok) {
      slots[i] = std::unexpected(std::move(ok.error()));
      continue;
    }
    if (auto ok = check_permission(path, Access::Read, ctx); !ok) {
      slots[i] = std::unexpected(std::move(ok.error()));
      continue;
    }
    auto route = router_->route(path, ctx.zone_id);
    if (!route) {
      slots[i] = std::unexpected(KernelError::not_found(path));
      continue;
    }
    auto row = route_metastore_get(*route, path);
    if (row && (row->entry_type == DT_PIPE || row->entry_type == DT_STREAM)) {
      slots[i] = std::unexpected(
          KernelError::io("batch read does not support pipes/streams: " + path));
      continue;
    }
    HookContext hc;
    hc.kind = HookKind::ReadBefore;
    hc.path = path;
    hc.identity = HookIdentity::from(ctx);
    // The hook runs here, once per item on the calling thread, so the parallel reads can use
    // read_unhooked. It also precedes the byte cap, so an item may pass its hook and still be
    // rejected for size.
    if (auto ok = dispatch_native_pre(hc); !ok) {
      slots[i] = std::unexpected(std::move(ok.error()));
      continue;
    }
    // Zero bytes of a known entry are answered from the row with no content read. Links are left
    // out because the row describes the link itself.
    if (items[i].length && *items[i].length == 0 && row && row->entry_type != DT_LINK) {
      SysReadResult r;
      r.content = std::string();
      r.content_id = row->content_id;
      r.gen = row->gen;
      r.entry_type = row->entry_type;
      r.post_hook_needed = read_post_hooks_ != 0;
      slots[i] = std::move(r);
      continue;
    }
    kept.push_back(Kept{i, std::move(*route), std::move(row)});
  }

  // The maximum value means no cap. Charges use the full size in the row, not the requested
  // length, so 10 bytes of a 1000-byte file cost 1000.
  const std::uint64_t cap = read_byte_cap_;
  if (cap != std::numeric_limits<std::uint64_t>::max()) {
    std::uint64_t total = 0;
    std::map<std::pair<std::string, std::string>, std::uint64_t> charged;
    std::vector<Kept> within;
    bool over = false;
    for (auto& k : kept) {
      // Once the cap is crossed, every later item is refused, even one that would fit: cap 100
      // with unshared sizes 60, 50, 10 keeps only the first, and both errors report 110.
      if (over) {
        slots[k.index] = std::unexpected(KernelError::io(
            "sys_read declared aggregate " + std::to_string(total) + " bytes exceeds " +
            std::to_string(cap) + " bytes cap"));
        continue;
      }
      if (!k.row) {
        slots[k.index] = std::unexpected(KernelError::io(
            "sys_read cannot bound metadata-less path under cap (cap=" + std::to_string(cap) +
            " bytes)"));
        continue;
      }
      if (k.row->entry_type == DT_LINK) {
        slots[k.index] = std::unexpected(KernelError::io(
            "sys_read cannot pre-bound DT_LINK target size (cap=" + std::to_string(cap) +
            " bytes)"));
        continue;
      }
      std::uint64_t add = k.row->size;
      // Content shared on one mount is charged once, at its largest declared size: rows of 100,
      // 100 and 150 add 100, 0 and 50.
      if (k.row->content_id && !k.row->content_id->empty()) {
        auto [it, fresh] = charged.try_emplace({k.route.mount_point, *k.row->content_id}, 0);
        add = k.row->size > it->second ? k.row->size - it->second : 0;
        it->second = std::max(it->second, k.row->size);
        (void)fresh;
      }
      total = add > std::numeric_limits<std::uint64_t>::max() - total
                  ? std::numeric_limits<std::uint64_t>::max()
                  : total + add;
      if (total > cap) {
        over = true;
        slots[k.index] = std::unexpected(KernelError::io(
            "sys_read declared aggregate " + std::to_string(total) + " bytes exceeds " +
            std::to_string(cap) + " bytes cap"));
        continue;
      }
      within.push_back(std::move(k));
    }
    kept = std::move(within);
  }

  // Units: groups of items sharing content on one mount, then single items.
  std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> groups;
  // Units hold positions in kept, not in items; go through Kept::index to reach an item or slot.
  std::vector<std::vector<std::size_t>> units;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& row = kept[k].row;
    if (row && row->content_id && !row->content_id->empty()) {
      groups[{kept[k].route.mount_point, *row->content_id}].push_back(k);
    }
  }
  for (auto& [key, members] : groups) units.push_back(std::move(members));
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const auto& row = kept[k].row;
    if (!(row && row->content_id && !row->content_id->empty())) units.push_back({k});
  }

  // Routes again because mounts can change after the checks. The same mount allows the unhooked
  // read; a different or missing one sends the path through sys_read_one.
  auto read_single = [&](const Kept& k) -> Outcome {
    const auto& path = items[k.index].path;
    auto route = router_->route(path, ctx.zone_id);
    if (route && route->mount_point == k.route.mount_point) return read_unhooked(path, ctx);
    return sys_read_one(path, ctx, true, 5000, 0);
  };
  // Runs on worker threads, so it only reads the shared vectors and writes to done, which belongs
  // to one chunk. Cancellation is tested once per unit.
  auto run_unit = [&](const std::vector<std::size_t>& unit,
                      std::vector<std::pair<std::size_t, Outcome>>& done) {
    const auto& first = kept[unit.front()];
    if (ctx.cancel.raised()) {
      for (auto m : unit) done.emplace_back(kept[m].index, std::unexpected(KernelError::cancelled()));
      return;
    }
    if (unit.size() == 1 && !(first.row && first.row->content_id && !first.row->content_id->empty())) {
      auto o = read_single(first);
      cut(o, items[first.index].offset, items[first.index].length);
      done.emplace_back(first.index, std::move(o));
      return;
    }
    // Stays uncut, since each member takes its own window from a copy.
    auto group_read = read_single(first);
    for (auto m : unit) {
      const auto& k = kept[m];
      const auto& item = items[k.index];
      auto route = router_->route(item.path, ctx.zone_id);
      std::optional<FileMetadata> row;
      if (route && route->mount_point == k.route.mount_point) {
        row = route_metastore_get(*route, item.path);
      }
      Outcome o = std::unexpected(KernelError::io(""));
      // The shared bytes are reused only if the member's freshly fetched row still carries the
      // content id that was read. Otherwise, or if the shared read failed, the member is read by
      // itself.
      if (row && group_read && group_read->content_id && row->content_id == group_read->content_id) {
        o = *group_read;
        o->gen = row->gen;
        if (row->entry_type != DT_REG) o->entry_type = row->entry_type;
      } else if (auto ok = canonical_path(item.path); !ok) {
        o = std::unexpected(std::move(ok.error()));
      } else if (path_trie_hit(item.path)) {
        o = std::unexpected(KernelError::not_found(item.path));
      } else {
        o = read_body(item.path, ctx, true, 5000, 0);
      }
      cut(o, item.offset, item.length);
      done.emplace_back(k.index, std::move(o));
    }
  };

  if (!units.empty()) {
    const std::size_t fanout = std::max<std::uint64_t>(1, read_fanout_);
    // Rounding up keeps the chunk count within fanout: 10 units at fanout 4 give chunks of 3, 3, 3
    // and 1.
    const std::size_t chunk = std::max<std::size_t>(1, (units.size() + fanout - 1) / fanout);
    const std::size_t chunks = (units.size() + chunk - 1) / chunk;
    // Sized up front so each task appends to its own vector without a lock; slots are filled only
    // after parallel_for has returned.
    std::vector<std::vector<std::pair<std::size_t, Outcome>>> results(chunks);
    tbb::parallel_for(std::size_t{0}, chunks, [&](std::size_t c) {
      const std::size_t begin = c * chunk;
      const std::size_t end = std::min(units.size(), begin + chunk);
      for (std::size_t u = begin; u < end; ++u) run_unit(units[u], results[c]);
    });
    for (auto& r : results) {
      for (auto& [index, outcome] : r) slots[index] = std::move(outcome);
    }
  }

  out.reserve(items.size());
  for (auto& s : slots) {
    out.push_back(s ? std::move(*s) : std::unexpected(KernelError::io("batch read item lost")));
  }
  return out;
}

}  // namespace torvi::kernel
