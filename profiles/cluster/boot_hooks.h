// Work the daemon keeps running beside the zones: the apply observers of the credential-store
// zone (API-key cache coherence, foreign-CA trust refresh), the loading of registered foreign-CA
// anchors into the client-certificate verifier, and the merge of the zones peers report.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "raft/raft/command.h"
#include "raft/raft/state_machine.h"

namespace torvi::auth {
class ApiKeyAuthProvider;
}

namespace torvi::profile::cluster {

inline constexpr std::string_view kAuthNamespace = "auth";
inline constexpr std::string_view kForeignCaNamespace = "foreign-ca";

// The key of a PutControlState or DeleteControlState whose namespace is exactly `ns`; none for
// every other command (a namespace that merely begins with `ns` included).
std::optional<std::string> control_state_key(const raft::Command& command, std::string_view ns);

// Drops the provider's cached entry of every key written or removed in "auth"; does not keep the
// provider alive (a provider already gone has no cache to drop).
raft::ApplyObserver auth_invalidation_hook(std::shared_ptr<auth::ApiKeyAuthProvider> provider);

// Calls `start_refresh` (which must return at once) for every change in "foreign-ca".
raft::ApplyObserver foreign_ca_change_hook(std::function<void()> start_refresh);

// Runs a refresh on a blocking pool, one at a time: a request that arrives while one runs makes
// exactly one more run after it, so the set applied last was read after the last change.
class SerialRefresher : public std::enable_shared_from_this<SerialRefresher> {
 public:
  static std::shared_ptr<SerialRefresher> create(rt::Handle pool, std::function<void()> refresh);
  void request();

 private:
  SerialRefresher(rt::Handle pool, std::function<void()> refresh)
      : pool_(std::move(pool)), refresh_(std::move(refresh)) {}
  void run();
  rt::Handle pool_;
  std::function<void()> refresh_;
  std::mutex mu_;
  bool running_ = false;
  bool again_ = false;
};

// The control-state entries of "foreign-ca" (key, value) in key order, or the store's error.
using ControlStateLister =
    std::function<std::expected<std::vector<std::pair<std::string, std::string>>, std::string>()>;

struct ForeignCaLoad {
  enum class Kind { Loaded, ListFailed, NotUpdated } kind = Kind::Loaded;
  std::size_t count = 0;   // anchors swapped in (Loaded) or listed (NotUpdated)
  std::string error;       // display text of the failure
};

// Lists and decodes the anchors and swaps them into the verifier as a whole. An entry that does
// not decode is skipped with a WARN naming its key; the others still load.
ForeignCaLoad load_foreign_ca_trust(const ControlStateLister& list,
                                    transport_primitives::FederatedClientCertVerifier& verifier);

// Logs a load's outcome the way boot (`at_boot`) or a later refresh reports it.
void log_foreign_ca_load(const ForeignCaLoad& outcome, bool at_boot);

// ---- zones reported by peers ----
struct DiscoveredZone {
  std::string zone_id;
  std::string mount_path;
};
struct DiscoveryMerge {
  std::vector<std::string> zones;  // one per mount path, the zone mounted there, path order
  std::map<std::string, std::string> mounts;
};
// Merges the replies of every peer, in peer order: a later report for a path replaces the zone
// mounted there. The zone list is built from the final mounts, so a zone that no path ends up
// naming is never joined.
DiscoveryMerge merge_discovered_zones(const std::vector<std::vector<DiscoveredZone>>& replies);

}  // namespace torvi::profile::cluster
