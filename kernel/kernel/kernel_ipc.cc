// The kernel's pipe and stream calls. The objects live in memory; their DT_PIPE and DT_STREAM
// rows are durable, so these calls keep the two in step.
#include <charconv>

#include "contracts/operation_context.h"
#include "kernel/core/agent_session_host.h"
#include "kernel/core/agents.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/wal_stream.h"
#include "kernel/hal/distributed_coordinator.h"

namespace torvi::kernel {

namespace {
// Pipe and stream calls act on in-memory objects held by two managers, and a metadata row tells
// which node serves each path. An owner of the form "node:7" ties an object to that node, while a
// stream row without such an owner is kept in the zone and is closed for all nodes through its
// mime type. Calls make the path canonical first; close_stream and stream_write_nowait then ask
// ipc_served_elsewhere, which may close or restore the local object on the way. The destroy calls
// drop the object before its row.
constexpr std::uint8_t kDtPipe = 3;
constexpr std::string_view kNodeOwner = "node:";
}  // namespace

// A bare "node:" does not count as owned, but "node:x" does, although owner_node finds no id in
// it. Such a row is therefore neither treated as kept in the zone nor reported as served by
// another node.
bool is_node_owned(const FileMetadata& row) {
  return (row.entry_type == DT_PIPE || row.entry_type == DT_STREAM) && row.owner_id &&
         row.owner_id->starts_with(kNodeOwner) && row.owner_id->size() > kNodeOwner.size();
}

// Node id 0 counts as no identity: the result is then empty, and create_pipe stores a row without
// an owner.
std::optional<std::string> Kernel::node_owner_mark(std::string_view path) const {
  auto info = coordinator()->cluster_info(zone_for_path(path));
  if (!info || info->node_id == 0) return std::nullopt;
  return std::string(kNodeOwner) + std::to_string(info->node_id);
}

namespace {
// The id of the node `row` names as owner; none when the mark does not parse.
std::optional<std::uint64_t> owner_node(const FileMetadata& row) {
  if (!is_node_owned(row)) return std::nullopt;
  const std::string_view digits = std::string_view(*row.owner_id).substr(kNodeOwner.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit, so "12x" parses as 12 with input left over; the end
  // check refuses it. An id too large for 64 bits is refused through ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}
}  // namespace

// An empty result means that no other node is known to serve the path, not that the object exists
// here. The error's text depends on how much this node can learn about the owner: its last known
// address, its removal from the zone, its silence, or its current address.
std::optional<KernelError> Kernel::served_elsewhere(std::string_view path,
                                                    const FileMetadata& row) const {
  const auto owner = owner_node(row);
  if (!owner) return std::nullopt;
  // The owner is a node, not an address: a node that came back elsewhere still serves its own.
  const std::string zone = zone_for_path(path);
  auto info = coordinator()->cluster_info(zone);
  // Without an id of its own this node cannot tell itself from the owner, so it does not send the
  // caller away.
  if (!info || info->node_id == 0 || info->node_id == *owner) return std::nullopt;
  const std::string head = std::string(path) + " is served by node " + std::to_string(*owner);
  // The answer has two levels: an empty outer value means the zone's membership cannot be read
  // here, an empty inner one that it was read and the owner is not in it.
  auto member = coordinator()->zone_member(zone, *owner);
  if (!member) {
    // No replica of the zone here to tell where the owner is now: the address it made the
    // object at is all this node knows.
    const std::string address = row.last_writer_address.value_or(std::string());
    if (address.empty()) return KernelError::served_elsewhere(head + "; call it there");
    return KernelError::served_elsewhere(head + " (" + address + "); call it there");
  }
  if (!*member) {
    return KernelError::served_elsewhere(head + ", which is no longer a member of zone '" + zone +
                                         "': nothing serves it, and a Delete removes its row");
  }
  const std::string where = (*member)->address.empty() ? std::string() : " (" + (*member)->address + ")";
  if (!coordinator()->member_answers(**member, path)) {
    return KernelError::served_elsewhere(head + where + ", which does not answer");
  }
  return KernelError::served_elsewhere(head + where + "; call it there");
}

// Rebuilds a pipe from its row after the in-memory object is gone, but only on the node the row
// names as owner. Where served_elsewhere lets an unknown identity pass, missing cluster info here
// means no restore, so that two nodes do not both serve one pipe.
bool Kernel::restore_wal_pipe(std::string_view path, const FileMetadata& row) {
  if (row.entry_type != DT_PIPE || !row.mime_type) return false;
  const auto start = parse_wal_pipe_mime(*row.mime_type);
  const auto owner = owner_node(row);
  if (!start || !owner) return false;
  auto info = coordinator()->cluster_info(zone_for_path(path));
  if (!info || info->node_id != *owner) return false;
  // The log's zone comes from the mime type, not from the path.
  auto store = coordinator()->metastore_for_zone(shared_from_this(), start->zone);
  if (!store || !*store) return false;
  // Two calls that race here register one pipe; the other finds it in place.
  (void)pipes_->register_pipe(path, make_wal_pipe(*store, path, *start));
  return pipes_->contains(path);
}

// True only if the membership was readable and lacks the owner; an unreadable one yields false, so
// not knowing is never taken for removal.
bool Kernel::owner_gone(std::string_view path, const FileMetadata& row) const {
  const auto owner = owner_node(row);
  if (!owner) return false;
  auto member = coordinator()->zone_member(zone_for_path(path), *owner);
  return member && !*member;
}

std::optional<KernelError> Kernel::session_served_elsewhere(std::string_view path) const {
  auto host = agent_session_host();
  if (!host) return std::nullopt;
  return host->served_elsewhere(path);
}

std::optional<FileMetadata> Kernel::ipc_row(std::string_view path) {
  // Once a route is found its metastore has the last word: a miss there does not fall through to
  // the lookup below.
  if (auto route = router_->route(path, "root")) return route_metastore_get(*route, path);
  if (auto r = metastore_get(path); r && *r) return std::move(**r);
  return std::nullopt;
}

// An empty result tells the caller to go on with the local managers. This is more than a query: it
// can close a local stream whose row says closed, and it can register a restored pipe.
std::optional<KernelError> Kernel::ipc_served_elsewhere(std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  auto stream = streams_->get(canonical);
  const bool here = stream || pipes_->contains(canonical);
  // What this node holds answers for itself without its row being read, except an open
  // replicated stream, which another node may have closed.
  if (here && !(stream && !stream->is_closed() && dynamic_cast<WalStreamCore*>(stream.get()))) {
    return std::nullopt;
  }
  auto row = ipc_row(canonical);
  // With neither an object nor a row, the path may still belong to an agent session, so the
  // session host is asked.
  if (!row) return here ? std::nullopt : session_served_elsewhere(canonical);
  // Runs before the early return for local objects, so that a close made through another node
  // reaches an open copy here.
  follow_stream_close(canonical, *row);
  if (here || restore_wal_pipe(canonical, *row)) return std::nullopt;
  return served_elsewhere(canonical, *row);
}

void Kernel::follow_stream_close(std::string_view path, const FileMetadata& row) {
  if (row.entry_type != DT_STREAM || is_node_owned(row) || row.mime_type != kClosedStreamMime) {
    return;
  }
  if (auto stream = streams_->find_or_materialize(path); stream && !stream->is_closed()) {
    // Closed before the waiters are woken, so that they find the stream closed when they look
    // again.
    stream->close();
    (void)streams_->wake_waiters(path);
  }
}

std::expected<void, KernelError> Kernel::close_stream(std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  if (auto other = ipc_served_elsewhere(path)) return std::unexpected(std::move(*other));
  auto row = ipc_row(path);
  // A node-owned stream has no copies to tell, and a row already marked closed needs no second
  // write; both go straight to the local close.
  if (row && row->entry_type == DT_STREAM && !is_node_owned(*row) &&
      row->mime_type != kClosedStreamMime) {
    // A stream kept in the zone is appended to through every node: its row carries the close to
    // all of them, and is written before this node's copy closes so that a failed write leaves
    // the stream as it was here.
    if (auto stream = streams_->find_or_materialize(path);
        stream && dynamic_cast<WalStreamCore*>(stream.get())) {
      FileMetadata closed = *row;
      closed.mime_type = std::string(kClosedStreamMime);
      auto route = router_->route(path, "root");
      auto store = route && route->metastore ? route->metastore : metastore();
      if (!store) return std::unexpected(KernelError::io("no metastore wired"));
      if (auto put = store->put(path, std::move(closed)); !put) {
        // The write may still commit: nothing is undone, and this node follows the row then.
        return std::unexpected(KernelError::io("close of stream " + std::string(path) +
                                               " not confirmed for every node: " +
                                               put.error().to_string()));
      }
    }
  }
  auto r = streams_->close(path);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  return {};
}

std::shared_ptr<PipeManager> Kernel::new_pipe_manager() { return std::make_shared<PipeManager>(); }
std::shared_ptr<StreamManager> Kernel::new_stream_manager() {
  return std::make_shared<StreamManager>();
}
std::shared_ptr<AgentRegistry> Kernel::new_agent_registry() {
  return std::make_shared<AgentRegistry>();
}

std::expected<void, KernelError> Kernel::create_pipe(std::string_view path,
                                                     std::uint64_t capacity) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  if (pipes_->contains(path)) {
    return std::unexpected(from_pipe_error(PipeManagerError::exists(path)));
  }
  // Built before anything is registered, so a refused capacity leaves neither object nor row
  // behind.
  auto backend = MemoryPipeBackend::create(capacity);
  if (!backend) return std::unexpected(KernelError::io(backend.error()));
  pipes_->insert(path, std::move(*backend));
  auto row = new_file_metadata(path, zone_for_path(path), kDtPipe, capacity, std::nullopt, 0, 1, std::nullopt,
                               std::nullopt, std::nullopt);
  row.owner_id = node_owner_mark(path);
  return metastore_put(path, std::move(row));
}

// Leaves the row in place; destroy_pipe is the call that removes both.
std::expected<void, KernelError> Kernel::close_pipe(std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto r = pipes_->close(path);
  if (!r) return std::unexpected(from_pipe_error(r.error()));
  return {};
}

std::expected<void, KernelError> Kernel::destroy_pipe(std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  // If no pipe can be removed here, the call ends before the row is touched.
  auto r = pipes_->remove(path);
  if (!r) return std::unexpected(from_pipe_error(r.error()));
  auto deleted = metastore_delete(path);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

void Kernel::close_all_pipes() { pipes_->close_all(); }

std::expected<std::optional<std::string>, KernelError> Kernel::pipe_read_nowait(
    std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto r = pipes_->read_nowait(path);
  if (!r) return std::unexpected(from_pipe_error(r.error()));
  return std::move(*r);
}

std::expected<std::string, KernelError> Kernel::pipe_read_blocking(std::string_view path,
                                                                   std::uint64_t timeout_ms) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto r = pipes_->read_blocking(path, timeout_ms);
  if (!r) return std::unexpected(from_pipe_error(r.error()));
  return std::move(*r);
}

std::expected<std::uint64_t, KernelError> Kernel::stream_write_nowait(
    std::string_view path, std::string_view message, const contracts::OperationContext& ctx) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  // Permission and hooks come first, so a refused caller is not told which node serves the path.
  auto replacement = apply_mutating_write_hooks(path, ctx, message);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  // The payload may view the hook's replacement, which must therefore stay alive until the write
  // is done.
  const std::string_view payload = *replacement ? std::string_view(**replacement) : message;
  // Must precede the lookups below, because it can restore the pipe that they are to find.
  if (auto other = ipc_served_elsewhere(path)) return std::unexpected(std::move(*other));
  if (!streams_->get(path)) {
    // A pipe at the path takes the frame as one message, without waiting for room.
    if (auto pipe = pipes_->get(path)) {
      auto pushed = pipe->push(payload);
      if (!pushed) {
        if (pushed.error().kind == PipeError::Kind::Closed) {
          return std::unexpected(KernelError(KernelError::Kind::PipeClosed, pushed.error().text));
        }
        // Refused for want of room (or any other reason): the frame did not land.
        return std::unexpected(KernelError(KernelError::Kind::StreamFull, pushed.error().text));
      }
      // The push went to the pipe itself, past the manager, so the manager has to be told for its
      // waiting readers to wake.
      pipes_->notify_pushed(path);
      return *pushed;
    }
  }
  auto r = streams_->write_nowait(path, payload);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  return *r;
}

std::expected<StreamRead, KernelError> Kernel::stream_read_at_blocking(std::string_view path,
                                                                       std::uint64_t offset,
                                                                       std::uint64_t timeout_ms) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto r = streams_->read_at_blocking(path, offset, timeout_ms);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  return std::move(*r);
}

std::expected<void, KernelError> Kernel::destroy_stream(std::string_view path) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  // As with pipes, a failure here keeps the row, so a stream that was not destroyed does not lose
  // its record.
  auto r = streams_->destroy(path);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  auto deleted = metastore_delete(path);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace torvi::kernel
