// Who is making a kernel call. A plain value: copied deeply, compared field by field, shared
// freely between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::contracts {

struct OperationContext {
  std::string user_id;
  // "root" when the caller is not tied to one zone.
  std::string zone_id;
  bool is_admin = false;
  // Present only when the caller is an agent.
  std::optional<std::string> agent_id;
  // Set by authentication for callers whose certificate comes from a foreign cluster's CA.
  std::optional<std::string> foreign_trust_domain;
  // The system's own work: the kernel's permission check is skipped for it.
  bool is_system = false;
  // Carried and copied only; nothing in the system fills them yet.
  std::vector<std::string> aux_names_a;
  std::vector<std::string> aux_names_b;
  // "user", "agent", "service" or "node".
  std::string subject_type = "user";
  // Display text of a cluster node's certificate identity.
  std::optional<std::string> peer_identity;
  std::string subject_id;
  // Carried and copied only.
  std::optional<std::string> aux_text_b;
  // (zone id, permission) pairs in the credential's order.
  std::vector<std::pair<std::string, std::string>> zone_grants;
  // Lets a read record content found on a backend as a metadata row.
  bool observes_backend_content = false;

  // Every field not named here takes its default. Cannot fail.
  static OperationContext make(std::string_view user_id, std::string_view zone_id, bool is_admin,
                               std::optional<std::string_view> agent_id, bool is_system);

  bool operator==(const OperationContext&) const = default;
};

}  // namespace torvi::contracts
