// Who is making a kernel call. A plain value: copied deeply, compared field by field, shared
// freely between threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::contracts {

// Raised when the caller has gone away (its call was cancelled): long walks check it between
// steps and stop. Who raises it keeps the other end. It says nothing about who the caller is, so
// two contexts compare equal whatever their flags hold.
class CancelFlag {
 public:
  CancelFlag() = default;
  // A flag that `raise` on this object or any copy of it sets.
  static CancelFlag make() {
    CancelFlag f;
    f.flag_ = std::make_shared<std::atomic<bool>>(false);
    return f;
  }
  void raise() const {
    if (flag_) flag_->store(true, std::memory_order_release);
  }
  bool raised() const { return flag_ && flag_->load(std::memory_order_acquire); }
  bool operator==(const CancelFlag&) const { return true; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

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
  // Set once the call that carries this context is cancelled.
  CancelFlag cancel;

  // Every field not named here takes its default. Cannot fail.
  static OperationContext make(std::string_view user_id, std::string_view zone_id, bool is_admin,
                               std::optional<std::string_view> agent_id, bool is_system);
  // Every field back to its default (the cancel flag too), the strings keeping their buffers:
  // a context filled once per call reuses them instead of allocating anew.
  void clear();

  bool operator==(const OperationContext&) const = default;
};

}  // namespace torvi::contracts
