// The decision a daemon takes at every start, before any federation zone comes up: resume from
// its data directory, found the declared topology, join through known peers, or refuse inputs
// that would split the cluster into two groups that can never merge. Pure: no I/O, no logging.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/transport_primitives/peer_address.h"
#include "raft/identity.h"

namespace torvi::raft::bootstrap {

using transport_primitives::PeerAddress;

struct BootInputs {
  std::vector<std::string> identity_peers;               // peers of identity.json
  std::vector<PeerAddress> peers;                        // --peers
  std::vector<std::string> declared_zones;               // --cluster-init, parsed
  std::vector<identity::IdentityZone> identity_zones;    // zones of identity.json, file order
  std::map<std::string, std::string> declared_mounts;    // --cluster-init-mount, parsed
  bool data_dir_has_root = false;                        // "<data dir>/root/raft" exists
};

struct BootAction {
  struct Static {
    std::vector<std::string> zones;
    std::map<std::string, std::string> mounts;
    std::vector<PeerAddress> seeds;  // always empty: a founder has nobody to contact
    bool operator==(const Static&) const = default;
  };
  struct Join {
    std::vector<PeerAddress> peers;
    std::vector<std::string> zones;
    std::vector<identity::Role> roles;  // one per zone, same position
    std::map<std::string, std::string> mounts;
    bool operator==(const Join&) const = default;
  };
  struct Resume {
    bool operator==(const Resume&) const = default;
  };
  struct Refuse {
    std::string reason;
    std::string detail;
    bool operator==(const Refuse&) const = default;
  };
  std::variant<Static, Join, Resume, Refuse> value;
  bool operator==(const BootAction&) const = default;
};

inline constexpr const char* kSplitBrainReason = "split_brain_identity_and_zones";
inline constexpr const char* kAmbiguousFounderReason = "ambiguous_fresh_founder_with_peers";

BootAction plan_boot_action(const BootInputs& inputs);

}  // namespace torvi::raft::bootstrap
