// Setattr: named entries of every type (pipes, streams, links, directory rows, mounts) and the
// stored attributes of existing rows.
#include <limits>

#include "kernel/core/pipe.h"
#include "kernel/core/shm_ring.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/kernel/wal_stream.h"
#include "lib/hash/content_hash.h"
#include "lib/util/time.h"

namespace torvi::kernel {

namespace {

// Clamping before the cast keeps a huge unsigned time from turning negative: 18446744073709551615
// becomes 9223372036854775807, while smaller values pass unchanged.
std::int64_t as_ms(std::uint64_t v) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
}

// The existing type is printed as its number and the wanted one by name, so a pipe row asked to
// become a directory reads "cannot change 3 → DT_DIR". It gives back a bare error, which the
// caller wraps in std::unexpected.
KernelError immutable(std::uint8_t existing, std::string_view to) {
  return KernelError::permission_denied("entry_type immutable (cannot change " +
                                        std::to_string(existing) + " → " + std::string(to) + ")");
}

// A content id that names a backend key must stay inside the mount: no NUL byte, no ".."
// component, no leading "/".
std::expected<void, KernelError> check_content_id(std::string_view id) {
  auto bad = [&] {
    return std::unexpected(KernelError::invalid_path("sys_setattr: invalid content_id: " +
                                                     quote_debug(id)));
  };
  // These two tests look at the id as a whole; the loop below only compares components. An empty
  // id passes both.
  if (id.find('\0') != std::string_view::npos || id.starts_with('/')) return bad();
  std::size_t start = 0;
  // Each pass cuts out one component between slashes and compares it whole, so "a/../../b" is
  // refused at its second component, while "dir/..file" passes. The last component sets end to the
  // size, which moves start one past it and ends the loop; "<=" also admits the empty component
  // after a trailing slash.
  while (start <= id.size()) {
    auto end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    if (id.substr(start, end - start) == "..") return bad();
    start = end + 1;
  }
  return {};
}

}  // namespace

// Gives an error when a file lies above the path, and nothing when the path may be created. A path
// without a route has no mount to look in and is let through. The pipe and stream cases call it
// only once they know that no row exists, so an existing entry is not held to it.
std::optional<KernelError> Kernel::refuse_below_file(std::string_view path, std::string_view zone_id) {
  auto route = router_->route(path, zone_id);
  if (!route) return std::nullopt;
  if (auto file = file_above(*route, path)) return KernelError::io("Not a directory: " + *file);
  return std::nullopt;
}

// Each case of the switch returns by itself, and nothing follows the switch. On success, created
// tells a new row from one that was already there, so repeating a request that was fulfilled is
// not an error for directories, pipes, streams or links with the same target.
std::expected<SysSetattrResult, KernelError> Kernel::sys_setattr(SetattrRequest req) {
  auto canonical = canonical_path(req.path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  req.path = std::move(*canonical);
  SysSetattrResult out;
  out.path = req.path;
  // This is a reference into the request, so it must not be read after the mount case moves the
  // request away. Taking it after the assignment above makes every case work on the canonical
  // path.
  const std::string& path = req.path;

  switch (req.entry_type) {
    case DT_REG: {
      auto route = router_->route(path, req.zone_id);
      // The id is checked before a peer is told or a row is touched, so a refused id changes
      // nothing. Paths outside a zone mount, unrouted ones included, get the textual check instead
      // of the mount check.
      if (req.content_id) {
        // A zone mount's bytes sit in the federation cache beside every other zone's, and a peer
        // serves whatever key it is asked for: a caller gives a row only a key under a mount of
        // the row's own zone.
        if (route && !route->backend && route->target_zone_id) {
          if (!key_in_row_mount(*route, *req.content_id, req.zone_id, true)) {
            return std::unexpected(KernelError::invalid_path(
                "sys_setattr: content_id " + quote_debug(*req.content_id) +
                " does not lie under the mount of " + path + " (zone " + *route->target_zone_id + ")"));
          }
        } else if (auto ok = check_content_id(*req.content_id); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
      }
      // A zone replicated here changes its own row; only a mount without local rows asks peers.
      if (route && !route->backend && !route->metastore && route->target_zone_id) {
        // Only attributes present in the request are filled in, with times clamped as for the
        // local row. The peer's answer is discarded, and the case goes on to write the row here as
        // well.
        PeerSetattr attrs;
        attrs.mime_type = req.mime_type;
        attrs.content_id = req.content_id;
        if (req.modified_at_ms) attrs.modified_at_ms = as_ms(*req.modified_at_ms);
        if (req.created_at_ms) attrs.created_at_ms = as_ms(*req.created_at_ms);
        attrs.size = req.size;
        attrs.version = req.version;
        (void)coordinator()->peer_setattr(shared_from_this(), *route->target_zone_id, path, attrs);
      }
      // With no attribute given, the request only asks whether a row exists, creating it if not.
      // An existing row is then neither refreshed nor written.
      const bool any = req.mime_type || req.modified_at_ms || req.content_id || req.size ||
                       req.version || req.created_at_ms;
      std::optional<FileMetadata> row;
      std::shared_ptr<MetaStore> store;
      if (route) {
        // The mount's own store comes first and the kernel's store is the fallback. Both can be
        // missing, which is reported just before the write.
        store = route->metastore ? route->metastore : metastore();
        if (store) {
          // The row is put back whole with the new attributes: an older one read through a
          // lagging replica would undo the last write.
          if (any) {
            if (auto ok = store->catch_up(); !ok) {
              return std::unexpected(
                  KernelError::io("setattr_update(" + path + "): " + ok.error().to_string()));
            }
          }
          if (auto r = store->get(path); r) row = std::move(*r);
        }
      } else {
        auto r = metastore_get(path);
        if (!r) return std::unexpected(std::move(r.error()));
        row = std::move(*r);
      }
      FileMetadata next;
      if (row) {
        if (!any) {
          // The stored type is reported, which need not be DT_REG, since this case accepts a row
          // of another type.
          out.entry_type = row->entry_type;
          return out;
        }
        // The put replaces the whole row, so the change starts from a full copy: the entry type
        // and each field the request leaves out keep their stored values.
        next = *row;
        if (req.mime_type) {
          next.mime_type = req.mime_type;
          // Names are appended in the order of these blocks, not in the order the caller set the
          // fields. Setting size and then mime_type still reports "mime_type", "size", and callers
          // can compare the list exactly.
          out.updated_fields.emplace_back("mime_type");
        }
        if (req.modified_at_ms) {
          next.modified_at_ms = as_ms(*req.modified_at_ms);
          out.updated_fields.emplace_back("modified_at_ms");
        }
        if (req.content_id) {
          next.content_id = req.content_id;
          out.updated_fields.emplace_back("content_id");
        }
        if (req.size) {
          next.size = *req.size;
          out.updated_fields.emplace_back("size");
        }
        if (req.version) {
          next.version = *req.version;
          out.updated_fields.emplace_back("version");
        }
        if (req.created_at_ms) {
          next.created_at_ms = as_ms(*req.created_at_ms);
          out.updated_fields.emplace_back("created_at_ms");
        }
      } else {
        // One clock reading serves both times, so a new row without given times has equal creation
        // and modification times.
        const auto now = static_cast<std::int64_t>(util::unix_millis_now());
        // A routed path takes the zone its route resolved to, and only an unrouted one the zone of
        // the request. Left out of the request, size is 0 and version is 1.
        next = new_file_metadata(path, route ? route->zone_id : req.zone_id, DT_REG,
                                 req.size.value_or(0), req.content_id, 0, req.version.value_or(1),
                                 req.mime_type,
                                 req.created_at_ms ? as_ms(*req.created_at_ms) : now,
                                 req.modified_at_ms ? as_ms(*req.modified_at_ms) : now);
        out.created = true;
      }
      // After an update this also holds for a pipe or another type: the result says DT_REG while
      // the stored row keeps its type.
      out.entry_type = DT_REG;
      if (!route) {
        if (auto put = metastore_put(path, std::move(next)); !put) {
          return std::unexpected(std::move(put.error()));
        }
        return out;
      }
      if (!store) return std::unexpected(KernelError::io("no metastore wired"));
      // The routed write goes to the same store the row was read from, so the merged copy returns
      // to its source.
      if (auto put = store->put(path, std::move(next)); !put) {
        return std::unexpected(store_write_error(
            "setattr_update put(" + path + "): " + put.error().to_string(), put.error()));
      }
      return out;
    }

    case DT_DIR: {
      auto store = store_for_mount_point(route_mount_point(path, req.zone_id));
      std::optional<FileMetadata> row;
      if (store) {
        if (auto r = store->get(path); r) row = std::move(*r);
      }
      if (row) {
        // An existing directory or mount point already serves as a directory, so the request
        // succeeds without a write and reports which of the two it is. Any other type is refused,
        // because a row does not change its type here.
        if (row->entry_type == DT_DIR || row->entry_type == DT_MOUNT) {
          out.entry_type = row->entry_type;
          return out;
        }
        return std::unexpected(immutable(row->entry_type, "DT_DIR"));
      }
      const auto now = static_cast<std::int64_t>(util::unix_millis_now());
      // The directory carries the hash of empty content as its id. Only this row is written; no
      // backend is asked to make a directory.
      auto dir = new_file_metadata(path, req.zone_id, DT_DIR, 0, hash::hash_content(std::string_view()),
                                   0, 1, std::string("inode/directory"), now, now);
      if (auto put = metastore_put(path, std::move(dir)); !put) {
        return std::unexpected(std::move(put.error()));
      }
      out.created = true;
      out.entry_type = DT_DIR;
      return out;
    }

    case DT_MOUNT:
      return create_mount_entry(std::move(req));

    case DT_PIPE: {
      out.entry_type = DT_PIPE;
      // The result echoes the capacity of the request, also when the row already existed with
      // another size.
      out.capacity = req.capacity;
      std::optional<FileMetadata> row;
      if (auto r = metastore_get(path); r) row = std::move(*r);
      if (row) {
        if (row->entry_type != DT_PIPE) return std::unexpected(immutable(row->entry_type, "DT_PIPE"));
        // A row outlives the pipe itself, for instance across a restart. The order matters: a live
        // pipe is kept, then a log-backed one is restored from its row, then a pipe that another
        // node serves is refused. Only when none of these applies is a new one created, so no
        // second pipe arises beside one served elsewhere.
        if (!pipes_->contains(path) && !restore_wal_pipe(path, *row)) {
          if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
          if (auto ok = create_pipe(path, req.capacity); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
        }
        return out;
      }
      if (auto refused = refuse_below_file(path, req.zone_id)) return std::unexpected(std::move(*refused));
      std::shared_ptr<PipeBackend> backend;
      std::optional<std::string> mime;
      // The profile is compared as a whole here, unlike the comma-separated list that streams
      // accept.
      if (req.io_profile == "wal") {
        std::string zone = req.zone_id.empty() ? std::string("root") : req.zone_id;
        auto store = coordinator()->metastore_for_zone(shared_from_this(), zone);
        if (!store) {
          return std::unexpected(KernelError::io(
              "io_profile=wal requires federation (set TORVI_PEERS): " + store.error()));
        }
        // The coordinator can succeed and still hand over a null store, so this is tested apart
        // from the error above and before the store is dereferenced.
        if (!*store) {
          return std::unexpected(KernelError::io(
              "io_profile=wal requires federation (set TORVI_PEERS): zone store has no streams"));
        }
        // The row carries where reading starts, so that the pipe comes back at its node's restart.
        auto start = WalPipeCore::fresh_start(**store, path, zone);
        if (!start) {
          return std::unexpected(KernelError::io(
              "io_profile=wal requires federation (set TORVI_PEERS): " + start.error()));
        }
        backend = make_wal_pipe(*store, path, *start);
        // The start position travels in the row's mime type, and it is the same one the backend
        // was just built with. restore_wal_pipe is later handed this row.
        mime = wal_pipe_mime(*start);
      } else if (req.io_profile == "stdio") {
        // A descriptor that was not given becomes -1, which is never a valid one.
        int rfd = req.stdio_read_fd ? static_cast<int>(*req.stdio_read_fd) : -1;
        int wfd = req.stdio_write_fd ? static_cast<int>(*req.stdio_write_fd) : -1;
        backend = std::make_shared<StdioPipeBackend>(rfd, wfd);
      } else if (req.io_profile == "shared_memory") {
        if (req.capacity == 0) return std::unexpected(KernelError::io("capacity must be > 0"));
        auto made = SharedMemoryPipeBackend::create(req.capacity);
        if (!made) return std::unexpected(KernelError::io(io_error_text(made.error())));
        backend = made->backend;
        out.shm_path = made->shm_path;
        // release() gives up ownership, so both descriptors now belong to the caller, who has to
        // close them.
        out.data_ready_fd = static_cast<std::uint32_t>(made->data_ready.release());
        out.space_ready_fd = static_cast<std::uint32_t>(made->space_ready.release());
      } else {
        // Any other profile, the empty one included, means a pipe in memory. create_pipe stores
        // the row as well, so this branch returns before the shared registration and row write
        // below.
        if (auto ok = create_pipe(path, req.capacity); !ok) {
          return std::unexpected(std::move(ok.error()));
        }
        out.created = true;
        return out;
      }
      // Registration comes before the row, so a refused name leaves no row behind.
      if (auto reg = pipes_->register_pipe(path, backend); !reg) {
        return std::unexpected(from_pipe_error(reg.error()));
      }
      // The size field of a pipe row holds the requested capacity, not a count of bytes waiting in
      // it.
      auto prow = new_file_metadata(path, zone_for_path(path), DT_PIPE, req.capacity, std::nullopt, 0, 1,
                                    std::nullopt, std::nullopt, std::nullopt);
      prow.owner_id = node_owner_mark(path);
      prow.mime_type = std::move(mime);
      if (auto put = metastore_put(path, std::move(prow)); !put) {
        return std::unexpected(std::move(put.error()));
      }
      out.created = true;
      return out;
    }

    case DT_STREAM: {
      out.entry_type = DT_STREAM;
      out.capacity = req.capacity;
      std::optional<FileMetadata> row;
      if (auto r = metastore_get(path); r) row = std::move(*r);
      if (row) {
        if (row->entry_type != DT_STREAM) {
          return std::unexpected(immutable(row->entry_type, "DT_STREAM"));
        }
        if (!streams_->get(path)) {
          if (auto other = served_elsewhere(path, *row)) return std::unexpected(std::move(*other));
          // The missing backend is built from the profile and capacity of this request, not from
          // values in the row.
          if (auto made = create_stream_backend(path, req.io_profile, req.capacity); !made) {
            return std::unexpected(std::move(made.error()));
          }
        }
        return out;
      }
      if (auto refused = refuse_below_file(path, req.zone_id)) return std::unexpected(std::move(*refused));
      // This call both builds and registers the backend, so only the row remains to be written
      // here. A failure returns before that, leaving no row.
      auto made = create_stream_backend(path, req.io_profile, req.capacity);
      if (!made) return std::unexpected(std::move(made.error()));
      if (made->shm_path) {
        out.shm_path = std::move(made->shm_path);
        out.data_ready_fd = made->data_ready_fd;
      }
      auto srow = new_file_metadata(path, zone_for_path(path), DT_STREAM, req.capacity,
                                    std::nullopt, 0, 1, std::nullopt, std::nullopt, std::nullopt);
      // A replicated stream is not tied to one node, so its row names no owner; the in-memory and
      // shared-memory kinds are marked with this node.
      if (!made->replicated) srow.owner_id = node_owner_mark(path);
      if (auto put = metastore_put(path, std::move(srow)); !put) {
        return std::unexpected(std::move(put.error()));
      }
      out.created = true;
      return out;
    }

    case DT_LINK: {
      // The three checks on the target come before any look-up, so a malformed request gets the
      // same answer whatever lies at the path.
      if (!req.link_target) {
        return std::unexpected(
            KernelError::permission_denied("sys_setattr(DT_LINK): link_target is required"));
      }
      const std::string& target = *req.link_target;
      if (target == path) {
        return std::unexpected(KernelError::permission_denied(
            "sys_setattr(DT_LINK): self-loop rejected (" + path + ")"));
      }
      if (target.empty() || target.front() != '/') {
        return std::unexpected(KernelError::permission_denied(
            "sys_setattr(DT_LINK): link_target must be absolute, got " + target));
      }
      std::optional<FileMetadata> row;
      if (auto r = metastore_get(path); r) row = std::move(*r);
      out.entry_type = DT_LINK;
      if (row && row->entry_type == DT_LINK) {
        // Repeating a link with the same target succeeds without a write, but a different target
        // is refused. A row of another type is not stopped here: the put below replaces it with
        // the link.
        if (row->link_target && *row->link_target == target) return out;
        return std::unexpected(KernelError::permission_denied(
            "sys_setattr(DT_LINK): " + path + " already a DT_LINK with different target"));
      }
      auto link = new_file_metadata(path, req.zone_id, DT_LINK, 0, std::nullopt, 0, 1,
                                    std::nullopt, std::nullopt, std::nullopt);
      link.link_target = target;
      if (auto put = metastore_put(path, std::move(link)); !put) {
        return std::unexpected(std::move(put.error()));
      }
      out.created = true;
      return out;
    }

    default:
      return std::unexpected(KernelError::permission_denied(
          "sys_setattr: unsupported entry_type=" + std::to_string(req.entry_type)));
  }
}

// Tries the names of a comma-separated profile from left to right and registers the first backend
// it can have. Only an unavailable "wal" moves on to the next name; a bad capacity or a failed
// registration ends the call. With "wal,memory", capacity 256 and no federation, the first name
// yields nothing, start moves to 4 and "memory" is created.
std::expected<Kernel::StreamCreated, KernelError> Kernel::create_stream_backend(
    std::string_view path, std::string_view io_profile, std::uint64_t capacity) {
  const std::string profile(io_profile);
  std::size_t start = 0;
  for (;;) {
    auto comma = io_profile.find(',', start);
    auto name = io_profile.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                         : comma - start);
    if (name == "wal") {
      // A null backend means that no log is available, which is no error while other names remain.
      if (auto backend = make_wal_stream(path, capacity)) {
        if (auto reg = streams_->register_stream(path, std::move(backend)); !reg) {
          return std::unexpected(from_stream_error(reg.error()));
        }
        StreamCreated c;
        c.replicated = true;
        return c;
      }
    } else if (name == "shared_memory") {
      if (capacity == 0) return std::unexpected(KernelError::io("capacity must be > 0"));
      auto made = SharedMemoryStreamBackend::create(capacity);
      if (!made) return std::unexpected(KernelError::io(io_error_text(made.error())));
      if (auto reg = streams_->register_stream(path, made->backend); !reg) {
        return std::unexpected(from_stream_error(reg.error()));
      }
      StreamCreated c;
      c.shm_path = made->shm_path;
      c.data_ready_fd = static_cast<std::uint32_t>(made->data_ready.release());
      return c;
    } else {
      // Every name other than the two above lands here, the empty profile included. The error
      // quotes the full profile, so that a list which fell through from "wal" can be recognised.
      if (capacity == 0) {
        return std::unexpected(KernelError::io(
            "io_profile " + profile +
            " fell through to the \"memory\" backend, but capacity 0 cannot hold a frame — give a "
            "byte capacity, or use a bare \"wal\" profile (where 0 means keep-forever "
            "retention)"));
      }
      if (auto made = streams_->create(path, capacity); !made) {
        return std::unexpected(from_stream_error(made.error()));
      }
      return StreamCreated{};
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Reached only when the list ends in a "wal" that was unavailable, since each other name returns
  // inside the loop.
  return std::unexpected(KernelError::io(
      "io_profile " + profile +
      " selected no available stream backend (\"wal\" requires federation — set TORVI_PEERS)"));
}

}  // namespace torvi::kernel
