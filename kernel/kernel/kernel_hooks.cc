// Intercept hooks and the permission check of the kernel.
#include <algorithm>

#include "contracts/operation_context.h"
#include "kernel/core/service_registry.h"
#include "kernel/core/agent_session_host.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

void Kernel::register_service_hook(const std::shared_ptr<const std::string>& service,
                                   std::shared_ptr<NativeInterceptHook> hook) {
  std::string name = hook->name();
  hooks_.add(std::move(hook));
  std::lock_guard lock(service_hook_names_mu_);
  service_hook_names_[*service].push_back(std::move(name));
}

std::expected<std::shared_ptr<const std::string>, std::string> Kernel::enlist_hook_only_service(
    const std::string& name) {
  return services_->enlist_hook_only(name);
}

std::vector<std::string> Kernel::service_hook_names(const std::string& service) const {
  std::lock_guard lock(service_hook_names_mu_);
  auto it = service_hook_names_.find(service);
  return it == service_hook_names_.end() ? std::vector<std::string>{} : it->second;
}

std::expected<void, KernelError> Kernel::check_permission(
    std::string_view path, Access access, const contracts::OperationContext& ctx) const {
  return permission_check(path, access, ctx, nullptr);
}

std::expected<void, KernelError> Kernel::check_permission_routed(
    std::string_view path, Access access, const contracts::OperationContext& ctx,
    const std::optional<RouteResult>& routed) const {
  return permission_check(path, access, ctx, &routed);
}

std::expected<void, KernelError> Kernel::permission_check(
    std::string_view path, Access access, const contracts::OperationContext& ctx,
    const std::optional<RouteResult>* routed) const {
  if (path.starts_with("/__sys__/")) return {};
  // Zone boundaries bind callers the permission rules pass over too: a node is system, yet a
  // node removed from a zone must not reach it through another node's VFS.
  const bool held_to_grants = !ctx.is_admin && !ctx.is_system && !ctx.zone_grants.empty();
  const ZoneCallerCheck* node_check =
      ctx.subject_type == "node" ? zone_caller_check_.get() : nullptr;
  // Rules are written against canonical paths: "//secret" must meet the rule of "/secret".
  std::string storage;
  const std::string_view canonical = canonical_or_same_view(path, storage);
  if (held_to_grants || node_check) {
    if (!canonical.starts_with("/__sys__/")) {
      // A route made by the caller is the one asked for here only for its own zone.
      const bool same_route = routed && !ctx.zone_id.empty();
      if (auto refused = zone_refusal(canonical, ctx, access, held_to_grants, node_check,
                                      same_route ? routed : nullptr)) {
        return std::unexpected(KernelError::permission_denied(std::move(*refused)));
      }
    }
  }
  // A zone this node was removed from is served to no caller: its replica stopped at the removal.
  if (const ZoneServedCheck* served = zone_served_check_.get();
      served && served->any && served->any()) {
    if (!canonical.starts_with("/__sys__/")) {
      const bool same_route = routed && !ctx.zone_id.empty();
      std::optional<RouteResult> own;
      if (!same_route) own = router_->route(canonical, ctx.zone_id.empty() ? std::string_view("root") : ctx.zone_id);
      const std::optional<RouteResult>& route = same_route ? *routed : own;
      if (route && route->target_zone_id && served->refusal) {
        // The refusal is a sentence for the caller, shown as it is rather than as an I/O fault.
        if (auto refused = served->refusal(*route->target_zone_id)) {
          return std::unexpected(KernelError::backend(std::move(*refused)));
        }
      }
    }
  }
  if (ctx.is_system) return {};
  auto provider = permission_provider_.load();
  auto stages = permission_stages_.load();
  if (!provider && !stages) return {};
  if (canonical.starts_with("/__sys__/")) return {};
  if (provider) {
    if (auto allowed = provider->check(canonical, access, ctx); !allowed) return allowed;
  }
  if (stages) {
    for (const auto& stage : *stages) {
      if (auto allowed = stage->check(canonical, access, ctx); !allowed) return allowed;
    }
  }
  return {};
}

std::optional<std::string> Kernel::zone_refusal(std::string_view canonical,
                                                const contracts::OperationContext& ctx,
                                                Access access, bool held_to_grants,
                                                const ZoneCallerCheck* node_check,
                                                const std::optional<RouteResult>* routed) const {
  std::optional<RouteResult> own;
  if (!routed)
    own = router_->route(canonical, ctx.zone_id.empty() ? std::string_view("root") : ctx.zone_id);
  const std::optional<RouteResult>& route = routed ? *routed : own;
  if (held_to_grants) {
    // A grant's letters bind in the zone the path belongs to: the zone a zone mount leads to,
    // else the zone of the mount that serves it; a path no mount serves belongs to root.
    const std::string zone =
        !route ? std::string("root")
               : route->target_zone_id.value_or(route->zone_id.empty() ? "root" : route->zone_id);
    const char letter = is_write(access) ? 'w' : 'r';
    const char* doing = is_write(access) ? "writing" : "reading";
    const std::string* held = nullptr;
    bool allowed = false;
    for (const auto& [granted, letters] : ctx.zone_grants) {
      if (granted != zone) continue;
      if (!held) held = &letters;
      if (letters.find(letter) != std::string::npos) allowed = true;
    }
    if (!held) return "zone " + zone + " is not granted to this caller for " + doing;
    if (!allowed)
      return "zone " + zone + " is granted to this caller as '" + *held +
             "', which does not allow " + doing;
  }
  if (!route || !route->target_zone_id) return std::nullopt;
  if (node_check && *node_check) return (*node_check)(*route->target_zone_id, ctx);
  return std::nullopt;
}

void Kernel::set_zone_caller_check(ZoneCallerCheck check) {
  zone_caller_check_.set(check ? std::make_shared<const ZoneCallerCheck>(std::move(check))
                               : nullptr);
}

void Kernel::set_zone_served_check(ZoneServedCheck check) {
  zone_served_check_.set(std::make_shared<const ZoneServedCheck>(std::move(check)));
}

void Kernel::add_permission_stage(std::shared_ptr<PermissionProvider> stage) {
  std::lock_guard lock(permission_stages_mu_);
  auto next = std::make_shared<std::vector<std::shared_ptr<PermissionProvider>>>();
  if (auto current = permission_stages_.load()) *next = *current;
  next->push_back(std::move(stage));
  permission_stages_.store(std::move(next));
}

void Kernel::set_agent_session_host(std::shared_ptr<AgentSessionHost> host) {
  agent_session_host_.store(std::move(host));
}

std::shared_ptr<AgentSessionHost> Kernel::agent_session_host() const {
  return agent_session_host_.load();
}

std::expected<void, KernelError> Kernel::dispatch_native_pre(const HookContext& ctx) const {
  return hooks_.dispatch_pre(ctx);
}

std::expected<std::optional<std::string>, KernelError>
Kernel::dispatch_native_pre_with_replacement(const HookContext& ctx) const {
  return hooks_.dispatch_pre_with_replacement(ctx);
}

void Kernel::dispatch_native_post(const HookContext& ctx) const { hooks_.dispatch_post(ctx); }

std::expected<std::optional<std::string>, KernelError> Kernel::apply_mutating_write_hooks(
    std::string_view path, const contracts::OperationContext& ctx, std::string_view content) {
  // Whatever is written to a stream is appended as a new entry.
  const Access access = streams_->get(path) ? Access::Append : Access::Write;
  if (auto allowed = check_permission(path, access, ctx); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  HookContext hc;
  hc.kind = HookKind::WriteBefore;
  hc.path = std::string(path);
  hc.identity = HookIdentity::from(ctx);
  return hooks_.dispatch_write_pre(hc, content);
}

}  // namespace torvi::kernel
