// The kernel's pipe and stream calls. The objects live in memory; their DT_PIPE and DT_STREAM
// rows are durable, so these calls keep the two in step.
#include "contracts/operation_context.h"
#include "kernel/core/agents.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

namespace {
constexpr std::uint8_t kDtPipe = 3;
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
  auto backend = MemoryPipeBackend::create(capacity);
  if (!backend) return std::unexpected(KernelError::io(backend.error()));
  pipes_->insert(path, std::move(*backend));
  auto row = new_file_metadata(path, zone_for_path(path), kDtPipe, capacity, std::nullopt, 0, 1, std::nullopt,
                               std::nullopt, std::nullopt);
  return metastore_put(path, std::move(row));
}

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
  auto replacement = apply_mutating_write_hooks(path, ctx, message);
  if (!replacement) return std::unexpected(std::move(replacement.error()));
  const std::string_view payload = *replacement ? std::string_view(**replacement) : message;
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
  auto r = streams_->destroy(path);
  if (!r) return std::unexpected(from_stream_error(r.error()));
  auto deleted = metastore_delete(path);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return {};
}

}  // namespace torvi::kernel
