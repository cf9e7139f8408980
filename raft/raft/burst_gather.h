// How a zone's loop hands the driver channel's queued requests to the node before it builds a
// Ready: the daemon's loop and the in-process zone share it, so a zone run in one process (tests,
// benchmarks) batches its proposals as a node does. Light to include: the daemon's settings take
// their defaults from here.
#pragma once

#include <cstddef>

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace torvi::rt {
class Doorbell;
}

namespace torvi::raft {

class ZoneConsensusDriver;

// Once a drain found the driver channel full (senders were refused and come again), the loop waits
// for further sends, each time at most `quiet`, and drains again, until a gap passes without a
// send, `limit` passes or it has taken `max_messages`. A drain that did not find the channel full
// takes only what keeps arriving while the loop yields once, without any wait, so a lone request
// is not held back. Each Ready costs a log commit (an fsync): a burst of several channel-fulls is
// stored by one instead of one per channel-full.
struct BurstGather {
  std::chrono::nanoseconds quiet = std::chrono::milliseconds(1);
  std::chrono::nanoseconds limit = std::chrono::milliseconds(5);
  std::size_t max_messages = 4096;
};

// Hands `driver`'s queued requests to its node, gathering a burst as above. `bell` is the one the
// driver rings (set_doorbell); `stopping` ends the gathering early. True when it waited on the
// bell: it may then have taken rings meant for other sources, so the caller looks at once at its
// next turn instead of waiting. Each gathering that waited counts once in `gathers`.
asio::awaitable<bool> gather_queued(ZoneConsensusDriver& driver, rt::Doorbell& bell,
                                    const BurstGather& limits,
                                    const std::function<bool()>& stopping,
                                    std::atomic<std::uint64_t>* gathers = nullptr);

}  // namespace torvi::raft
