#include "contracts/operation_context.h"

namespace torvi::contracts {

OperationContext OperationContext::make(std::string_view user_id, std::string_view zone_id,
                                        bool is_admin, std::optional<std::string_view> agent_id,
                                        bool is_system) {
  OperationContext ctx;
  ctx.user_id = std::string(user_id);
  ctx.zone_id = std::string(zone_id);
  ctx.is_admin = is_admin;
  if (agent_id) ctx.agent_id = std::string(*agent_id);
  ctx.is_system = is_system;
  return ctx;
}

}  // namespace torvi::contracts
