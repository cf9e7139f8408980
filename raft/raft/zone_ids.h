// Zone ids that arrive in requests name directories and records: they must pass the zone-id
// rules before anything is looked up, created or read for them.
#pragma once

#include <string_view>

namespace torvi::raft {

// The zone-id rules, plus the system's own "root" and "__control__".
bool zone_id_acceptable(std::string_view zone_id);

}  // namespace torvi::raft
