/*
 * The default resolve_into runs the virtual resolve and moves its result out; NoAuth builds its
 * context from constants, reading neither token nor identity.
 */
#include "transport/auth.h"

namespace torvi::transport {

std::expected<void, RpcStatus> AuthProvider::resolve_into(std::string_view token,
                                                          const PeerIdentity* identity,
                                                          contracts::OperationContext& out) const {
  auto resolved = resolve(token, identity);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Reached only on success, so a failure here leaves `out` untouched, which callers cannot expect
  // of an override.
  out = std::move(*resolved);
  return {};
}

std::expected<contracts::OperationContext, RpcStatus> NoAuth::resolve(std::string_view,
                                                                      const PeerIdentity*) const {
  return contracts::OperationContext::make("cluster-internal", "root", true, std::nullopt, true);
}

}  // namespace torvi::transport
