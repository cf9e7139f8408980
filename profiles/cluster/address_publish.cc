/*
 * Finds the zones whose recorded members lack this node's address and asks members to commit the
 * new one. zones_moved_from makes the selection, and publish_moved_address works through a pending
 * list in rounds, dropping a zone once it is committed or says the node is no member. Within a
 * round, a queue of targets grows by the leaders that members name. Addresses are compared without
 * their scheme throughout and get one back only for dialing.
 */
#include "profiles/cluster/address_publish.h"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "profiles/cluster/logging.h"
#include "raft/transport/zone_api_client.h"

namespace torvi::profile::cluster {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

// Nobody asks a member more than this many addresses in one round (redirects included).
constexpr std::size_t kMaxAskedPerRound = 16;

std::string endpoint_of(std::string_view address, bool tls) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  return (tls ? "https://" : "http://") + std::string(address);
}

}  // namespace

std::string_view without_scheme(std::string_view address) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.starts_with(scheme)) return address.substr(scheme.size());
  }
  return address;
}

std::vector<raft::identity::IdentityZone> zones_moved_from(const std::vector<raft::identity::IdentityZone>& recorded,
                                                           std::string_view self_address) {
  const std::string_view self = without_scheme(self_address);
  std::vector<raft::identity::IdentityZone> moved;
  for (const auto& zone : recorded) {
    if (zone.members.size() < 2) continue;
    // The comparison is textual, so a host name and the IP address behind it count as different
    // addresses.
    const bool named = std::any_of(zone.members.begin(), zone.members.end(),
                                   [&](const std::string& m) { return without_scheme(m) == self; });
    if (!named) moved.push_back(zone);
  }
  return moved;
}

// Both parameters are taken by value, so they live in the coroutine frame across each suspension.
asio::awaitable<void> publish_moved_address(AddressPublication p, std::shared_ptr<TaskStop> stop) {
  struct Pending {
    raft::identity::IdentityZone zone;
    std::string why = "no member answered";
    bool warned = false;
  };
  std::vector<Pending> pending;
  for (auto& z : p.zones) pending.push_back(Pending{std::move(z)});
  // One start time serves all zones, so the warning delay counts from the start of the
  // publication.
  const auto started = std::chrono::steady_clock::now();
  const bool tls = p.tls.has_value();
  while (!pending.empty() && !stop->stopped()) {
    for (auto it = pending.begin(); it != pending.end();) {
      // A reference into the pending entry; it must not be used after the erase below.
      const std::string& zone = it->zone.zone_id;
      const bool learner = it->zone.as_role == raft::identity::Role::Learner;
      std::deque<std::string> queue;
      for (auto& t : p.targets(zone)) queue.push_back(std::move(t));
      // Holds addresses without scheme, so a member listed in two spellings is asked once, and two
      // members that name each other as leader cannot keep the loop going.
      std::set<std::string> asked;
      bool done = false;
      while (!queue.empty() && !done && asked.size() < kMaxAskedPerRound && !stop->stopped()) {
        const std::string target(without_scheme(queue.front()));
        queue.pop_front();
        // This node itself is asked too when a member names it as the leader.
        if (target.empty() || !asked.insert(target).second) continue;
        auto ask = raft::transport::request_join_zone(p.tls, endpoint_of(target, tls), zone, p.self_address,
                                                      p.node_id, p.timeout_seconds, learner, true);
        auto reply = co_await std::move(ask);
        // A failed call costs only this target: its error is kept for the warning and the next
        // address is tried.
        if (!reply) {
          it->why = reply.error();
          continue;
        }
        if (reply->success()) {
          done = true;
          log()->info("this node's new address is committed in the zone zone={} self_address={} via={}", zone,
                      p.self_address, target);
          break;
        }
        it->why = target + " answered: " + reply->error();
        // This answer is recognized by its wording, so the text here must match what the answering
        // member sends; otherwise the zone would stay pending and be asked each round.
        if (reply->error().find(" is not a member of zone ") != std::string::npos) {
          // Removed while it was away: there is nothing to move, and asking again changes nothing.
          log()->warn("zone does not count this node as a member; its address is not published there zone={} "
                      "answer={}",
                      zone, it->why);
          done = true;
          break;
        }
        // Asked next: the zone's leader as this member knows it.
        if (reply->has_leader_address() && !reply->leader_address().empty()) {
          // Put at the front, ahead of the remaining targets: if B out of [B, C] names A, the
          // order becomes A, C. A leader already asked this round is skipped by the set.
          queue.push_front(reply->leader_address());
        }
      }
      if (done) {
        it = pending.erase(it);
        continue;
      }
      if (!it->warned && std::chrono::steady_clock::now() - started >= p.warn_after) {
        it->warned = true;
        log()->warn(
            "this node came back at another address, which zone '{}' has not committed yet; members that do not "
            "hear from it keep dialing its old address. Still asking. self_address={} last={}",
            zone, p.self_address, it->why);
      }
      ++it;
    }
    if (pending.empty()) break;
    auto pause = stop->pause(p.pause);
    // A true result from the pause ends the publication; otherwise the next round begins with
    // fresh targets.
    if (co_await std::move(pause)) co_return;
  }
}

}  // namespace torvi::profile::cluster
