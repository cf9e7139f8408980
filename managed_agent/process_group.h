// A session program's process group, recorded so that a later run of the daemon can end what an
// earlier run left: the program's direct child ends with the daemon, but its own children (a
// shell's background jobs) stay in the group and outlive a daemon that was killed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace torvi::managed_agent {

// The attribute of a session's "/proc/<pid>" entry that holds its program's group mark.
inline constexpr std::string_view kProcessGroupAttribute = "os_process_group";

// "<pgid> <start time of the group's leader, in clock ticks since boot> <boot id>": what tells
// this group apart from a later group that reuses its number. None when the leader is gone.
std::optional<std::string> process_group_mark(int pgid);

// Ends (SIGKILL) every process of the group `mark` names that is still the same group: same
// boot, started no earlier than its leader, owned by this user, and, while the leader runs, the
// leader's own start time. The number of processes signalled.
int end_process_group(std::string_view mark);

}  // namespace torvi::managed_agent
