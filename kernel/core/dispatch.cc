/*
 * Keeps the hook list as a copy-on-write snapshot and walks it around file-system calls. A change
 * copies the current list under the mutex, edits the copy and publishes it; a dispatch takes one
 * snapshot and finishes on it, so a change made meanwhile shows only in later dispatches. The
 * calls made before an operation all end in run_pre, which can refuse or replace, while the walk
 * afterwards can do neither.
 */
#include "kernel/core/dispatch.h"

#include <algorithm>

#include "contracts/operation_context.h"

namespace torvi::kernel {

HookIdentity HookIdentity::from(const contracts::OperationContext& ctx) {
  return HookIdentity{ctx.user_id, ctx.zone_id, ctx.agent_id.value_or(""), ctx.is_admin,
                      ctx.foreign_trust_domain};
}

void HookRegistry::add(std::shared_ptr<NativeInterceptHook> hook) {
  // The filter is read before the hook is moved into the list, and before the lock, so that this
  // hook code does not run under it.
  auto filter = hook->path_filter();
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>(*current_.load());
  if (filter) next->filters.push_back(std::move(*filter));
  next->hooks.push_back(std::move(hook));
  publish(std::move(next));
}

// Callers hold mu_, which keeps the list and the flag from two changes from mixing.
void HookRegistry::publish(std::shared_ptr<const Snapshot> next) {
  const bool reads = std::any_of(next->hooks.begin(), next->hooks.end(),
                                 [](const auto& h) { return h->sees_reads(); });
  current_.store(std::move(next));
  any_sees_reads_.store(reads, std::memory_order_release);
}

void HookRegistry::remove_named(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<Snapshot>();
  const auto current = current_.load();
  for (const auto& h : current->hooks) {
    if (std::find(names.begin(), names.end(), h->name()) != names.end()) continue;
    // Filters carry no link to their hook, since a hook without one adds no entry, so the list is
    // rebuilt from the hooks that stay.
    if (auto f = h->path_filter()) next->filters.push_back(std::move(*f));
    next->hooks.push_back(h);
  }
  publish(std::move(next));
}

std::shared_ptr<const HookRegistry::Snapshot> HookRegistry::snapshot() const {
  return current_.load();
}

std::expected<void, KernelError> HookRegistry::dispatch_pre(const HookContext& ctx) const {
  auto r = dispatch_pre_with_replacement(ctx);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::optional<std::string>, KernelError>
HookRegistry::dispatch_pre_with_replacement(const HookContext& ctx) const {
  return run_pre(*snapshot(), ctx);
}

std::expected<std::optional<std::string>, KernelError> HookRegistry::dispatch_write_pre(
    HookContext& ctx, std::string_view content) const {
  // Every write of a file takes the list here, and a load of it is a short lock that all
  // request threads share: once is enough.
  const auto snap = snapshot();
  if (!content.empty() && wants_content(*snap, ctx.path)) ctx.content = std::string(content);
  return run_pre(*snap, ctx);
}

std::expected<std::optional<std::string>, KernelError> HookRegistry::run_pre(
    const Snapshot& snap, const HookContext& ctx) {
  std::optional<std::string> replacement;
  for (const auto& hook : snap.hooks) {
    if (ctx.kind == HookKind::ReadBefore && !hook->sees_reads()) continue;
    auto verdict = hook->on_pre(ctx);
    if (auto* refuse = std::get_if<HookRefuse>(&verdict)) {
      // A refusal discards any replacement an earlier hook gave, and later hooks are not asked.
      return std::unexpected(KernelError::permission_denied(std::move(refuse->message)));
    }
    if (auto* replace = std::get_if<HookReplace>(&verdict)) {
      replacement = std::move(replace->content);
    }
  }
  return replacement;
}

void HookRegistry::dispatch_post(const HookContext& ctx) const {
  // Holding the snapshot keeps its hooks alive even if one is removed during the walk.
  auto snap = snapshot();
  for (const auto& hook : snap->hooks) {
    try {
      hook->on_post(ctx);
    } catch (...) {
      // The call has already succeeded; a failing post-hook must not change that.
    }
  }
}

bool HookRegistry::wants_content(std::string_view path) const {
  return wants_content(*snapshot(), path);
}

bool HookRegistry::wants_content(const Snapshot& snap, std::string_view path) {
  // A filter ".md" matches "/a/b.md", and an empty filter matches every path.
  return std::any_of(snap.filters.begin(), snap.filters.end(),
                     [&](const std::string& f) { return path.ends_with(f); });
}

}  // namespace torvi::kernel
