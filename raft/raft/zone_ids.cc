/*
 * Accepts an id on the reserved list first and leaves any other to the shared validator.
 */
#include "raft/raft/zone_ids.h"

#include "contracts/zone_id.h"

namespace torvi::raft {

bool zone_id_acceptable(std::string_view zone_id) {
  for (auto reserved : contracts::kReservedZoneIds) {
    if (zone_id == reserved) return true;
  }
  return contracts::validate_zone_id(zone_id).has_value();
}

}  // namespace torvi::raft
