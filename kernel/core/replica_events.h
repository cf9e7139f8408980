// The origin of a file event raised on a node for a change applied to a zone replica (made
// through any node): watches of a replicated mount see these, and not the writer's own event too.
#pragma once

#include <string_view>

namespace torvi::kernel {

inline constexpr std::string_view kReplicaEventOrigin = "zone-replica";

}  // namespace torvi::kernel
