// The read calls: from a path to bytes, through the open-file cache, the mount's backend, the
// federation cache, a pipe or stream, or the node that last wrote the file.
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "contracts/operation_context.h"
#include "kernel/core/content_cache.h"
#include "kernel/core/lock.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace torvi::kernel {

namespace {

thread_local std::optional<Kernel::PeerFetch> t_refused_fetch;
thread_local Kernel::HandedFetch* t_handed = nullptr;

// The key a row's bytes are fetched under: its content key, or the path for a row without one.
std::string_view fetch_key(std::string_view path, const FileMetadata& row) {
  return row.content_id && !row.content_id->empty() ? std::string_view(*row.content_id) : path;
}

// The whole of an open file of `size` bytes (fewer when it ends sooner), or nothing when it
// cannot be read.
std::optional<std::string> read_whole(int fd, std::uint64_t size) {
  if (size == 0) return std::string();
  if (size > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
  std::string buf(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  buf.resize(done);
  return buf;
}

}  // namespace

bool Kernel::path_trie_hit(std::string_view path) const {
  return path_trie_ && path_trie_->contains(path);
}

std::expected<SysReadResult, KernelError> Kernel::sys_read_one(
    std::string_view path, const contracts::OperationContext& ctx, bool follow_links,
    std::uint64_t timeout_ms, std::uint64_t offset) {
  std::string storage;
  auto canonical = canonical_path_view(path, storage);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (path_trie_hit(path)) return std::unexpected(KernelError::not_found(std::string(path)));
  // One route serves the zone check and the read: made a moment apart, two routes could differ
  // only as the mount table changes, which either may meet first anyway.
  std::optional<std::optional<RouteResult>> routed;
  if (!ctx.zone_id.empty()) routed = router_->route(path, ctx.zone_id);
  if (auto ok = routed ? check_permission_routed(path, Access::Read, ctx, *routed)
                       : check_permission(path, Access::Read, ctx);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The hooks a daemon registers act on writes only: a read copies its path and caller into a
  // hook context only when some hook looks at reads.
  if (hooks_.any_sees_reads()) {
    HookContext hc;
    hc.kind = HookKind::ReadBefore;
    hc.path = std::string(path);
    hc.identity = HookIdentity::from(ctx);
    if (auto ok = dispatch_native_pre(hc); !ok) return std::unexpected(std::move(ok.error()));
  }
  return read_body(path, ctx, follow_links, timeout_ms, offset, std::move(routed));
}

std::expected<SysReadResult, KernelError> Kernel::read_unhooked(
    std::string_view path, const contracts::OperationContext& ctx) {
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  path = *canonical;
  if (path_trie_hit(path)) return std::unexpected(KernelError::not_found(std::string(path)));
  return read_body(path, ctx, true, 5000, 0);
}

std::expected<SysReadResult, KernelError> Kernel::read_body(
    std::string_view path, const contracts::OperationContext& ctx, bool follow_links,
    std::uint64_t timeout_ms, std::uint64_t offset,
    std::optional<std::optional<RouteResult>> routed) {
  const bool post = read_post_hooks_ != 0;
  auto route = routed ? std::move(*routed) : router_->route(path, ctx.zone_id);
  if (!route) return std::unexpected(KernelError::not_found(std::string(path)));
  // A read served again with the bytes its fetch brought found none held a moment ago; the
  // bytes it carries are the answer.
  if (t_handed == nullptr) {
    if (auto held = held_read(*route, path, post)) return std::move(*held);
  }
  auto row = route_metastore_get(*route, path);

  if (!row) {
    if (!route->backend) {
      if (auto other = session_served_elsewhere(path)) return std::unexpected(std::move(*other));
      return std::unexpected(KernelError::not_found(std::string(path)));
    }
    auto content = route->backend->read_content(route->path, ctx);
    if (!content) return std::unexpected(KernelError::not_found(std::string(path)));
    observe_backend_content(path, content->size(), route->path, route->zone_id, ctx);
    SysReadResult r;
    r.content = std::move(*content);
    r.post_hook_needed = post;
    return r;
  }

  switch (row->entry_type) {
    case DT_LINK: {
      auto target = dt_link_target(path, *row);
      if (!target) return std::unexpected(std::move(target.error()));
      if (!follow_links) {
        return std::unexpected(KernelError::permission_denied(
            "DT_LINK chain rejected (ELOOP) at " + std::string(path)));
      }
      return sys_read_one(**target, ctx, false, timeout_ms, offset);
    }
    case DT_STREAM: {
      if (!streams_->get(path)) {
        if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
      }
      follow_stream_close(path, *row);
      SysReadResult r;
      r.entry_type = DT_STREAM;
      r.post_hook_needed = post;
      auto got = streams_->read_at(path, offset);
      if (!got) return std::unexpected(from_stream_error(got.error()));
      if (*got) {
        r.content = std::move((*got)->payload);
        r.stream_next_offset = (*got)->next_offset;
        return r;
      }
      if (timeout_ms == 0) return r;
      auto waited = stream_read_at_blocking(path, offset, timeout_ms);
      if (!waited) {
        if (waited.error().kind() == KernelError::Kind::WouldBlock) return r;
        return std::unexpected(std::move(waited.error()));
      }
      r.content = std::move(waited->payload);
      r.stream_next_offset = waited->next_offset;
      return r;
    }
    case DT_PIPE: {
      if (!pipes_->get(path) && !restore_wal_pipe(path, *row)) {
        if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
      }
      SysReadResult r;
      r.entry_type = DT_PIPE;
      r.post_hook_needed = post;
      auto got = pipe_read_nowait(path);
      if (!got) return std::unexpected(std::move(got.error()));
      if (*got) {
        r.content = std::move(**got);
        return r;
      }
      if (timeout_ms == 0) return r;
      auto waited = pipe_read_blocking(path, timeout_ms);
      if (!waited) {
        if (waited.error().kind() == KernelError::Kind::WouldBlock) return r;
        return std::unexpected(std::move(waited.error()));
      }
      r.content = std::move(*waited);
      return r;
    }
    case DT_REG: {
      if (auto handle = file_handles_->get(path)) {
        // A host file replaced or changed behind the kernel's back is not served from the
        // stale descriptor: the handle goes and the read takes the locked road.
        // The size comes with the check that the file is still the one opened.
        if (auto size = handle->current_size()) {
          if (auto bytes = read_whole(handle->fd(), *size)) {
            SysReadResult r;
            r.content = std::move(*bytes);
            r.content_id = row->content_id;
            r.gen = row->gen;
            r.post_hook_needed = post;
            return r;
          }
        } else {
          file_handles_->erase_if_same(std::string(path), handle);
        }
      }
      break;
    }
    default:
      break;
  }

  // Every answer ends the read, so the row's content id is handed over rather than copied.
  const auto answer = [&](std::optional<std::string> content) {
    SysReadResult r;
    r.content = std::move(content);
    r.content_id = std::move(row->content_id);
    r.gen = row->gen;
    r.post_hook_needed = post;
    return r;
  };
  for (int attempt = 0;; ++attempt) {
    std::optional<std::string> content;
    if (keyed_elsewhere(*route, *row)) {
      // The row names a content key another node wrote, whose bytes never change: a copy kept
      // from an earlier fetch, or one on this node's own disk, is the content whatever happens to
      // the path meanwhile (a write gives it a new key, never new bytes under this one), so there
      // is nothing for the path lock to hold still.
      content = content_cache_->get(*row->last_writer_address, *row->content_id);
      // Bytes handed over for this key are the ones an own copy would hold, and the read that
      // went to fetch them looked for such a copy first.
      if (!content && !HandedFetch::stands_for(*row->last_writer_address, *row->content_id)) {
        content = own_copy(*route, *row->content_id, ctx);
      }
    } else {
      // A write holds its path until its commit, and a directory change all below it: a thread
      // that must not wait only tries the lock, and leaves the read to one that may.
      const bool may_wait = rt::waits_allowed_here();
      auto lock = lock_manager_->blocking_acquire(path, false, may_wait ? lock_wait_ms_ : 0);
      if (lock == 0 && !rt::may_wait_here()) {
        return std::unexpected(KernelError::io("read of " + std::string(path) + " waits for its lock"));
      }
      if (lock == 0) {
        return std::unexpected(KernelError::io("vfs read lock timeout: " + std::string(path)));
      }
      content = local_content(*route, path, *row, ctx);
      lock_manager_->do_release(lock);
    }

    if (content) return answer(std::move(content));
    // The bytes are a peer's: a thread that must not wait leaves the read to one that may, and
    // notes what it would have fetched, for a caller that can fetch without waiting.
    const bool handed = row->last_writer_address &&
                        HandedFetch::stands_for(*row->last_writer_address, fetch_key(path, *row));
    if (!handed && !rt::may_wait_here()) {
      if (row->last_writer_address && !row->last_writer_address->empty() &&
          !is_self_address(*row->last_writer_address)) {
        t_refused_fetch = PeerFetch{*row->last_writer_address, std::string(fetch_key(path, *row))};
      }
      return std::unexpected(KernelError::io("read of " + std::string(path) + " needs a peer"));
    }
    auto fetched = remote_fetch(path, *row, immutable_content(*route, *row), holders_zone(*route));
    if (fetched) {
      fetched->post_hook_needed = post;
      return fetched;
    }
    // A write that replaced the row meanwhile takes the bytes it replaced away: the read is
    // answered once more with the row that holds now. Behind a zone mount this node's replica may
    // learn of that write a moment after its writer dropped the old bytes, so it is given that
    // moment.
    if (attempt > 0) return fetched;
    const bool zone_mount = !route->backend && route->target_zone_id;
    const auto give_up = std::chrono::steady_clock::now() +
                         (zone_mount ? std::chrono::milliseconds(500) : std::chrono::milliseconds(0));
    std::optional<FileMetadata> current;
    for (;;) {
      current = route_metastore_get(*route, path);
      const bool same = current && current->entry_type == DT_REG &&
                        current->content_id == row->content_id && current->gen == row->gen &&
                        current->last_writer_address == row->last_writer_address;
      if (!same || std::chrono::steady_clock::now() >= give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The row is gone: so are its bytes, given back by their holder.
    if (!current) return std::unexpected(KernelError::not_found(std::string(path)));
    if (current->entry_type != DT_REG ||
        (current->content_id == row->content_id && current->gen == row->gen &&
         current->last_writer_address == row->last_writer_address)) {
      return fetched;
    }
    row = std::move(current);
  }
}

std::optional<SysReadResult> Kernel::held_read(const RouteResult& route, std::string_view path,
                                               bool post) {
  if (!route.metastore || route.backend || !route.target_zone_id) return std::nullopt;
  // What the answer needs of the row is taken while the store lends it: the writer's address
  // into this thread's own buffer, the content key into the answer.
  thread_local std::string t_origin;
  SysReadResult r;
  bool named = false;
  const bool read = route.metastore->with_row(path, [&](const FileMetadata* row) {
    if (row == nullptr || !keyed_elsewhere(route, *row)) return;
    t_origin.assign(*row->last_writer_address);
    r.content_id = *row->content_id;
    r.gen = row->gen;
    named = true;
  });
  if (!read || !named) return std::nullopt;
  // A regular file with an open handle is read through it (the whole road does that first).
  if (file_handles_->get(path)) return std::nullopt;
  r.content = content_cache_->get(t_origin, *r.content_id);
  if (!r.content) return std::nullopt;
  r.post_hook_needed = post;
  return r;
}

bool Kernel::keyed_elsewhere(const RouteResult& route, const FileMetadata& row) const {
  return immutable_content(route, row) && !is_self_address(*row.last_writer_address);
}

std::optional<std::string> Kernel::kept_content(const RouteResult& route, const FileMetadata& row) {
  if (!keyed_elsewhere(route, row)) return std::nullopt;
  return content_cache_->get(*row.last_writer_address, *row.content_id);
}

std::optional<std::string> Kernel::own_copy(const RouteResult& route, std::string_view key,
                                            const contracts::OperationContext& ctx) {
  if (!key_in_row_mount(route, key, ctx.zone_id)) return std::nullopt;
  auto cache = federation_cache();
  if (!cache) return std::nullopt;
  if (auto got = cache->read_content(key, ctx)) return std::move(*got);
  return std::nullopt;
}

std::optional<std::string> Kernel::fetched_copy(std::string_view content_key) const {
  if (!is_federated_content_key(content_key)) return std::nullopt;
  return content_cache_->get(std::string_view(), content_key);
}

void Kernel::forget_fetched_content(std::string_view origin, std::string_view content_id) {
  content_cache_->erase(origin, content_id);
}

std::optional<std::string> Kernel::local_content(const RouteResult& route, std::string_view path,
                                                 const FileMetadata& row,
                                                 const contracts::OperationContext& ctx) {
  if (!route.backend && route.target_zone_id) {
    if (!row.last_writer_address) return std::nullopt;
    if (!is_self_address(*row.last_writer_address)) {
      // A copy fetched earlier from the writer: the row names exactly these bytes.
      if (auto kept = kept_content(route, row)) return kept;
      if (!immutable_content(route, row)) return std::nullopt;
      return own_copy(route, *row.content_id, ctx);
    }
    auto cache = federation_cache();
    if (!cache) return std::nullopt;
    // The bytes stay under the key they were written with, whatever name the row has now.
    const std::string key =
        row.content_id && !row.content_id->empty() ? *row.content_id : std::string(path);
    if (!key_in_row_mount(route, key, ctx.zone_id)) return std::nullopt;
    if (auto got = cache->read_content(key, ctx)) return std::move(*got);
    return std::nullopt;
  }
  if (row.content_id && !row.content_id->empty() && route.backend) {
    if (auto got = route.backend->read_content(*row.content_id, ctx)) return std::move(*got);
  }
  return std::nullopt;
}

bool Kernel::key_in_row_mount(const RouteResult& route, std::string_view key,
                              std::string_view zone, bool exact) const {
  if (route.backend || !route.target_zone_id) return true;
  if (!key.starts_with('/')) return false;
  if (auto canonical = canonical_path(key); !canonical || *canonical != key) return false;
  auto at = router_->route(key, zone.empty() ? std::string_view("root") : zone);
  if (at && !at->backend && at->target_zone_id) return at->target_zone_id == route.target_zone_id;
  return !exact;
}

std::expected<std::string, KernelError> Kernel::row_content(const RouteResult& route,
                                                            std::string_view path,
                                                            const FileMetadata& row,
                                                            const contracts::OperationContext& ctx) {
  if (auto local = local_content(route, path, row, ctx)) return std::move(*local);
  auto fetched = remote_fetch(path, row, immutable_content(route, row), holders_zone(route));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return std::move(fetched->content).value_or(std::string());
}

void Kernel::drop_own_cached_content(const RouteResult& route,
                                     const std::optional<FileMetadata>& row,
                                     const std::optional<std::string>& still_named) {
  if (route.backend || !route.target_zone_id || !row || row->entry_type != DT_REG) return;
  if (!row->content_id || row->content_id->empty() || row->content_id == still_named) return;
  if (route.metastore && reclaims_on_apply_.load()) return;
  auto self = self_address_string();
  if (!self || row->last_writer_address != self) return;
  if (auto cache = federation_cache()) (void)cache->delete_file(*row->content_id);
}

bool Kernel::immutable_content(const RouteResult& route, const FileMetadata& row) {
  if (route.backend || !route.target_zone_id || row.entry_type != DT_REG) return false;
  if (!row.last_writer_address || row.last_writer_address->empty() || !row.content_id) return false;
  return is_federated_content_key(*row.content_id);
}

std::optional<std::string> Kernel::holders_zone(const RouteResult& route) {
  if (route.backend) return std::nullopt;
  return route.target_zone_id;
}

std::optional<std::pair<std::string, std::string>> Kernel::fetch_from_members(
    std::string_view zone, std::string_view origin, std::string_view key,
    std::vector<std::string>& asked) {
  // Only bytes under a content key are the same on every holder. Under any other key (an older
  // row's path) another member holds whatever it last wrote there, which a matching length does
  // not make the row's bytes: only the recorded writer is asked for it.
  if (!is_federated_content_key(key)) return std::nullopt;
  // Each member is asked and waited for in turn.
  if (!rt::may_wait_here()) return std::nullopt;
  auto coordinator = this->coordinator();
  if (!coordinator) return std::nullopt;
  auto client = peer_client_arc();
  for (std::string member : coordinator->zone_peers(zone)) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (member.starts_with(scheme)) member.erase(0, scheme.size());
    }
    if (member.empty() || member == origin || is_self_address(member)) continue;
    if (std::find(asked.begin(), asked.end(), member) != asked.end()) continue;
    asked.push_back(member);
    auto got = client->fetch(member, key);
    if (!got) {
      spdlog::debug("content not given by a member of the zone: {} zone={} member={} fetch_key={}",
                    got.error(), zone, member, key);
      continue;
    }
    return std::pair{std::move(member), std::move(*got)};
  }
  return std::nullopt;
}

KernelError Kernel::missing_content(std::string_view path, std::string_view key,
                                    const std::optional<std::string>& writer,
                                    std::string_view zone, const std::vector<std::string>& asked) {
  std::string list;
  for (const auto& a : asked) list += (list.empty() ? "" : ", ") + a;
  const std::string who = writer ? "its writer " + *writer + " does not hold them"
                                 : "this node wrote them and does not hold them";
  return KernelError::io(std::string(path) + ": the bytes its row names (content key " +
                         std::string(key) + ") are missing: " + who +
                         " and no other member of zone '" + std::string(zone) + "' gave them" +
                         (list.empty() ? std::string() : " (asked " + list + ")"));
}

std::optional<Kernel::PeerFetch> Kernel::take_refused_fetch() {
  return std::exchange(t_refused_fetch, std::nullopt);
}

Kernel::HandedFetch::HandedFetch(PeerFetch fetch, std::expected<std::string, std::string> got)
    : fetch_(std::move(fetch)), got_(std::move(got)), saved_(t_handed) {
  t_handed = this;
}

Kernel::HandedFetch::~HandedFetch() { t_handed = saved_; }

bool Kernel::HandedFetch::stands_for(std::string_view origin, std::string_view key) {
  return t_handed && t_handed->got_ && t_handed->fetch_.origin == origin &&
         t_handed->fetch_.key == key;
}

std::optional<std::expected<std::string, std::string>> Kernel::HandedFetch::take(
    std::string_view origin, std::string_view key) {
  if (!stands_for(origin, key)) return std::nullopt;
  return std::exchange(t_handed->got_, std::nullopt);
}

std::expected<SysReadResult, KernelError> Kernel::remote_fetch(
    std::string_view path, const FileMetadata& row, bool keep,
    const std::optional<std::string>& zone) {
  if (!row.last_writer_address || row.last_writer_address->empty()) {
    return std::unexpected(KernelError::not_found(std::string(path)));
  }
  const std::string& origin = *row.last_writer_address;
  const std::string_view key = fetch_key(path, row);
  if (is_self_address(origin)) {
    // This node wrote the bytes and lacks them now; a member that holds the key serves the same.
    if (!zone || !is_federated_content_key(key)) {
      return std::unexpected(KernelError::not_found(std::string(path)));
    }
    std::vector<std::string> asked;
    auto found = fetch_from_members(*zone, origin, key, asked);
    if (!found) return std::unexpected(missing_content(path, key, std::nullopt, *zone, asked));
    if (keep) content_cache_->put(origin, key, found->second);
    SysReadResult r;
    r.content = std::move(found->second);
    r.content_id = row.content_id;
    r.gen = row.gen;
    r.post_hook_needed = read_post_hooks_ != 0;
    return r;
  }
  auto handed = HandedFetch::take(origin, key);
  auto got = handed ? std::move(*handed) : peer_client_arc()->fetch(origin, key);
  // The writer answered that it does not hold the key (as against not answering at all).
  const bool writer_lacks =
      !got && got.error().ends_with("read_content(" + std::string(key) + "): not found");
  // The node that gave the bytes: the recorded writer unless another member did.
  std::string member;
  if (!got && zone) {
    // The recorded address is where the writer was, not where it is: the writer may have moved,
    // and any member holding the key serves the same bytes. Each member is asked at the address
    // the zone knows it by now.
    std::vector<std::string> asked;
    if (auto found = fetch_from_members(*zone, origin, key, asked)) {
      spdlog::info(
          "content given by another member of the zone path={} origin={} holder={} fetch_key={}",
          path, origin, found->first, key);
      member = std::move(found->first);
      got = std::move(found->second);
    } else if (writer_lacks && is_federated_content_key(key)) {
      return std::unexpected(missing_content(path, key, origin, *zone, asked));
    } else if (!asked.empty()) {
      std::string list;
      for (const auto& a : asked) list += (list.empty() ? "" : ", ") + a;
      got = std::unexpected(got.error() + "; no other member of zone '" + *zone +
                            "' gave it either (asked " + list + ")");
    }
  }
  if (!got) {
    spdlog::warn("cross-node fetch failed: {} path={} origin={} fetch_key={}", got.error(), path,
                 origin, key);
    return std::unexpected(KernelError::io(got.error()));
  }
  const std::string& from = member.empty() ? origin : member;
  // Kept under the recorded writer, where later reads of the row look for it.
  if (keep) content_cache_->put(origin, key, *got);
  if (spdlog::should_log(spdlog::level::debug)) {
    std::size_t observer_count;
    {
      std::lock_guard lock(observers_mu_);
      observer_count = observers_->size();
    }
    spdlog::debug(
        "remote-fetch delivered — dispatching RemoteFetch to observers path={} origin={} bytes={} "
        "observers={}",
        path, from, got->size(), observer_count);
  }
  // Made only when an observer or a watch would receive it (its id costs the entropy source).
  if (event_wanted(FileEventKind::RemoteFetch)) {
    auto event = FileEvent::make(FileEventKind::RemoteFetch, path);
    event.origin = from;
    event.size = got->size();
    event.content_id = row.content_id;
    dispatch_observers(event);
  }
  SysReadResult r;
  r.content = std::move(*got);
  r.content_id = row.content_id;
  r.gen = row.gen;
  r.post_hook_needed = read_post_hooks_ != 0;
  return r;
}

std::expected<std::pair<std::string, std::uint64_t>, KernelError> Kernel::sys_stream_read_at(
    std::string_view path, std::uint64_t offset, std::uint64_t timeout_ms,
    const contracts::OperationContext& ctx) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  if (auto ok = check_permission(path, Access::Read, ctx); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto other = ipc_served_elsewhere(path)) return std::unexpected(std::move(*other));
  if (timeout_ms != 0) {
    auto r = streams_->read_at_blocking(path, offset, timeout_ms);
    if (!r) return std::unexpected(from_stream_error(r.error()));
    return std::pair{std::move(r->payload), r->next_offset};
  }
  auto r = streams_->read_at(path, offset);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  // The manager answers nothing when no entry is there yet; the caller sees that as would-block.
  if (!*r) return std::unexpected(from_stream_error(StreamManagerError::would_block(std::string(path))));
  return std::pair{std::move((*r)->payload), (*r)->next_offset};
}

}  // namespace torvi::kernel
