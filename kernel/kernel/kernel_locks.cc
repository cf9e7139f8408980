// Advisory path locks as clients reach them.
#include "contracts/operation_context.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"
#include "lib/util/uuid.h"

namespace torvi::kernel {

std::expected<std::optional<std::string>, KernelError> Kernel::sys_lock(
    std::string_view path, std::string_view lock_id, std::uint32_t max_holders, std::uint64_t ttl,
    std::string_view holder_info) {
  // The lock table is keyed by this form, and sys_unlock derives its key the same way, so both
  // calls meet on one entry. The string must outlive `path`, which becomes a view into it.
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  auto wrap = [&](const std::string& err) {
    return KernelError::io("sys_lock(" + std::string(path) + "): " + err);
  };
  // A given id means renewal: only the ttl is applied, while max_holders and holder_info are
  // ignored.
  if (!lock_id.empty()) {
    auto extended = lock_manager_->extend_lock(path, lock_id, ttl);
    if (!extended) return std::unexpected(wrap(extended.error()));
    // No value means the lock was not extended; errors are kept for a failing lock manager.
    return *extended ? std::optional<std::string>(std::string(lock_id)) : std::nullopt;
  }
  // Each new acquisition gets its own id, which the caller must keep to renew or release it.
  std::string id = util::uuid_v4();
  auto acquired = lock_manager_->acquire_lock(path, id, max_holders, ttl, holder_info);
  if (!acquired) return std::unexpected(wrap(acquired.error()));
  return *acquired ? std::optional<std::string>(std::move(id)) : std::nullopt;
}

std::expected<bool, KernelError> Kernel::sys_unlock(std::string_view path,
                                                    std::string_view lock_id, bool force,
                                                    const contracts::OperationContext& ctx) {
  const std::string canonical = canonical_or_same(path);
  path = canonical;
  if (auto allowed = check_permission(path, Access::Write, ctx); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Write permission alone is not enough to force, since that path ignores lock_id and so can
  // release a lock the caller does not hold.
  if (force && !ctx.is_admin && !ctx.is_system) {
    return std::unexpected(KernelError::permission_denied(
        "sys_unlock(" + std::string(path) + "): forcing an unlock needs an admin caller"));
  }
  auto released = force ? lock_manager_->force_release_lock(path)
                        : lock_manager_->release_lock(path, lock_id);
  if (!released) {
    return std::unexpected(
        KernelError::io("sys_unlock(" + std::string(path) + "): " + released.error()));
  }
  return *released;
}

}  // namespace torvi::kernel
