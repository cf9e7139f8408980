// The apply observers that make replicated stream changes take effect on every node holding the
// zone: an applied append wakes the node's readers and watchers of the stream; an applied trim
// reclaims, off the applying task, the cold blobs this node wrote. Both hold the kernel weakly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "raft/raft/node.h"

namespace torvi::raft {

inline constexpr std::string_view kStreamWakeupObserver = "a2a_stream_wakeup";
inline constexpr std::string_view kRetentionGcObserver = "dt_stream_retention_gc";
inline constexpr std::string_view kRowEventObserver = "row_change_events";

// The stream path of a WAL stream key ("/__wal_stream__/" + path + "/"), or none.
std::optional<std::string> wal_stream_path(std::string_view stream_key);

ApplyObserver make_stream_wakeup_observer(std::weak_ptr<kernel::Kernel> kernel);
// `gc` receives the stream path and the (origin, segment key) pairs on a blocking task.
using TrimmedSegmentsSink = std::function<void(const std::string&, const std::vector<std::pair<std::string, std::string>>&)>;
ApplyObserver make_retention_gc_observer(rt::Handle runtime, TrimmedSegmentsSink gc);
ApplyObserver make_retention_gc_observer(rt::Handle runtime, std::weak_ptr<kernel::Kernel> kernel);

// Every applied row change of `zone_id`, whoever proposed it, as a file event on this node for
// each place the zone is mounted (DirCreate for a directory row, FileWrite for another row,
// FileDelete for a removed one; a copy or a rename announced ahead of its rows is FileCopy for the
// new row, or one FileRename of the old row naming the new one), with origin
// kernel::kReplicaEventOrigin: a watch through any node sees a change made through another as the
// node that made it names it.
ApplyObserver make_row_event_observer(std::weak_ptr<kernel::Kernel> kernel, std::string zone_id);

// Registers the three under their names on the zone (replacing earlier ones of those names).
void register_stream_observers(const ZoneConsensus& zone, rt::Handle runtime, std::weak_ptr<kernel::Kernel> kernel,
                               std::string zone_id = {});

}  // namespace torvi::raft
