#include "transport/auth.h"

namespace torvi::transport {

std::expected<contracts::OperationContext, RpcStatus> NoAuth::resolve(
    std::string_view, const PeerIdentity*) const {
  return contracts::OperationContext::make("cluster-internal", "root", true, std::nullopt, true);
}

}  // namespace torvi::transport
