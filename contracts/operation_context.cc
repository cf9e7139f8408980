/*
 * Builds a caller context from its main facts and resets one for reuse; make starts from the
 * struct's defaults, which clear has to restore by hand.
 */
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

void OperationContext::clear() {
  // Each field is named below; one added to the struct must be added here too.
  static_assert(sizeof(OperationContext) == 400, "clear() resets every field of the context");
  user_id.clear();
  zone_id.clear();
  is_admin = false;
  agent_id.reset();
  foreign_trust_domain.reset();
  is_system = false;
  aux_names_a.clear();
  aux_names_b.clear();
  // An empty string here would make a cleared context differ from a new one.
  subject_type.assign("user");
  peer_identity.reset();
  subject_id.clear();
  aux_text_b.reset();
  zone_grants.clear();
  observes_backend_content = false;
  // A fresh flag drops this context's share of the old one; copies that still hold the old flag
  // keep its state.
  cancel = CancelFlag();
}

}  // namespace torvi::contracts
