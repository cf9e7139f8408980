// Gives back the federation-cache bytes of zone files this node wrote once no row of their zone
// names them any more, whichever node replaced or removed the row.
//
// On apply: every node applies every entry, so an applied entry that replaced or deleted a row
// naming a content key tells the node holding those bytes. The key is queued and the apply goes
// on; a worker thread gathers a burst of keys, makes one pass over the zone's rows for all of
// them and removes the bytes of those no row names. A rename puts its new row, naming the same
// key, before the old row goes, so its bytes are found named and stay.
//
// Across a stop: the queued keys are also written to a file beside the node's data, as they
// come, so keys a stop or a crash caught queued are taken up again at the next start, once
// their zone opens, instead of waiting out the grace period.
//
// After a gap: at boot and after a snapshot replaced a zone's state, a sweep lists the content
// this node keeps for the zone's mounts, waits until the replica has applied what the leader had
// committed, and removes what no row names and is older than the grace period. A write stores
// its bytes before its row commits; the grace period covers that window. Younger content that no
// row names is swept again once it is past the grace: bytes kept for a write whose outcome was
// unknown go once its entry did not commit, also when their writer restarted within the grace.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "raft/raft/node.h"

namespace torvi::raft {

inline constexpr std::string_view kContentReclaimObserver = "content_reclaim";

// The mount paths through which `zone_id` is served on this node, from the kernel's router.
std::vector<std::string> zone_mount_paths(const kernel::Kernel& kernel, std::string_view zone_id);

class ContentReclaim : public std::enable_shared_from_this<ContentReclaim> {
 public:
  using ZoneHandle = std::shared_ptr<ZoneConsensus>;
  struct Options {
    // Content younger than this is never swept: its row may not have committed yet.
    std::chrono::milliseconds grace = std::chrono::minutes(15);
    // How long queued keys gather before one pass over the rows; a pass that took long widens
    // the next gap (four times its length), so passes take at most a fifth of one thread.
    std::chrono::milliseconds pace = std::chrono::milliseconds(500);
    // Where the queued keys are kept across a stop; none keeps them in memory only.
    std::optional<std::filesystem::path> queue_file;
  };
  // What was given back so far (for logs and tests).
  struct Counts {
    std::uint64_t removed = 0;
    std::uint64_t kept_named = 0;
    std::uint64_t sweeps = 0;
  };

  static std::shared_ptr<ContentReclaim> start(std::weak_ptr<kernel::Kernel> kernel,
                                               rt::Handle runtime, Options options);
  // As `start`, but what it is told waits until `release`: zones are watched from their opening
  // on, before the node has wired what giving back needs (its address, its mounts, a runtime).
  static std::shared_ptr<ContentReclaim> start_held(std::weak_ptr<kernel::Kernel> kernel,
                                                    Options options);
  // Lets the worker go on what was told so far and from now on, using `runtime`.
  void release(rt::Handle runtime);
  ~ContentReclaim();
  ContentReclaim(const ContentReclaim&) = delete;
  ContentReclaim& operator=(const ContentReclaim&) = delete;

  // Registers the apply observer and the snapshot-restore hook on `zone` and asks for a sweep.
  void watch(const std::string& zone_id, const ZoneHandle& zone);
  // Queues content a row of `zone_id` named before an applied entry replaced or removed it.
  void displaced(const std::string& zone_id, DisplacedContent content);
  // Asks for a sweep of `zone_id`'s content.
  void request_sweep(const std::string& zone_id);
  // Asks for a sweep of `zone_id` once the grace has passed from now: a call kept bytes for a
  // row that may or may not commit, and only a sweep finds them if it never does.
  void sweep_after_grace(const std::string& zone_id);
  // Ends the worker; queued keys stay where they are (the next boot's sweep finds them).
  void stop();
  Counts counts() const;

 private:
  ContentReclaim(std::weak_ptr<kernel::Kernel> kernel, rt::Handle runtime, Options options);
  void run();
  // The keys among `wanted` that a row of the zone names; none when the rows cannot be read.
  std::optional<std::unordered_set<std::string>> named(
      const ZoneHandle& zone, const std::unordered_set<std::string>& wanted);
  // False when the keys could not be looked at (the zone not watched or its rows unreadable).
  bool give_back(const std::string& zone_id, const std::map<std::string, std::string>& keys);
  // False when the zone could not be read up to date: asked again later.
  bool sweep(const std::string& zone_id);
  bool caught_up(const ZoneHandle& zone);
  ZoneHandle zone_of(const std::string& zone_id) const;
  // The queue file: read at start, a line added per key queued, written anew once keys are done.
  void load_queue();
  void append_queued(const std::string& zone_id, const std::string& key, const std::string& writer);
  void rewrite_queue();

  std::weak_ptr<kernel::Kernel> kernel_;
  rt::Handle runtime_;
  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool held_ = false;
  std::map<std::string, std::weak_ptr<ZoneConsensus>> zones_;
  // Per zone: content key -> the writer the displaced row named.
  std::map<std::string, std::map<std::string, std::string>> pending_;
  // Keys of zones not watched (yet), or whose rows could not be read: taken up again later.
  std::map<std::string, std::map<std::string, std::string>> parked_;
  std::ofstream queue_;
  std::set<std::string> sweeps_;
  // Per zone: when a sweep asked for by sweep_after_grace is due (the latest asked).
  std::map<std::string, std::chrono::steady_clock::time_point> later_;
  Counts counts_;
  std::thread worker_;
};

}  // namespace torvi::raft
