// zone_harness: one ZoneManager in a process of its own, for multi-process tests until the daemon
// wires the zone manager. Flags build the manager; standard input carries one command per line
// and every answer is one JSON line on standard output ({"ok":true,...} or {"ok":false,"error":...}).
// Logs go to standard error.
//
//   zone_harness --data DIR --identity DIR --bind IP:PORT [--advertise HOST:PORT] [--peers a,b]
//                [--tls-cert F --tls-key F --tls-ca F] [--startup-zones a,b] [--election-tick N]
//
// Commands:
//   create ZONE [PEER...]            found (or find) a zone with these peers
//   join ZONE TARGET [learner]       open a replica, then one JoinZone call to TARGET
//   remove ZONE [force]              remove the zone from its peers, then here
//   status ZONE | peers ZONE | links ZONE
//   wait-leader ZONE MILLIS          true when this node leads within the time
//   campaign ZONE                    this node starts an election for the zone
//   mount PARENT POINT TARGET [inc]  mount TARGET at POINT of PARENT
//   bootstrap ZONES|- MOUNTS|-       declared zones "a,b" and mounts "/p=zone,/q=zone"
//   apply [ROOT]                     one topology pass
//   share PARENT PREFIX NEWZONE      the subtree as a new zone, registered under PREFIX
//   lookup NAME                      the share registry
//   write ZONE KEY [TYPE [TARGET]]   one entry row
//   read ZONE KEY                    the row on this replica
//   bringup ZONE PEERS|- found|join ATTEMPTS|- [learner]
//                                    resume, found or join the zone as the boot does
//   put ZONE PATH [OWNER]            one row through the zone's metadata store (kept across
//   get ZONE PATH                    commands, prefix "/ZONE"), read back, removed
//   del ZONE PATH
//   incr ZONE PATH THREADS ROUNDS    version increments with put_if_version; answers how many
//                                    were written
//   lock ZONE PATH HOLDER TTL        the zone's lock table (key PATH), lock id = HOLDER
//   unlock ZONE PATH HOLDER
//   cput ZONE NS KEY VALUE           control state put_if_absent; cget ZONE NS KEY
//   append ZONE STREAM THREADS N     stream appends through the store; answers the offsets
//   seal ZONE STREAM BASE END BLOB   one segment record
//   entry ZONE KEY                   whether the stream entry is on this replica
//   heldget ZONE PATH FILE VERSION   a get through the zone's "held" store whose cache fill waits:
//                                    it creates FILE.entered, waits for FILE, then until this
//                                    replica holds VERSION of the row (bounded)
//   heldcached ZONE PATH             a plain get through that same held store
//   shutdown | quit
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/rt/block_on.h"
#include "proto/raft.pb.h"
#include "raft/node_id.h"
#include "raft/proto/messages.h"
#include "raft/raft/zone_registry.h"
#include "raft/transport/zone_api_client.h"
#include "raft/control_state_store.h"
#include "raft/federation/distributed_locks.h"
#include "raft/zone_bringup.h"
#include "raft/zone_manager.h"
#include "raft/zone_meta_store.h"

namespace {

using torvi::raft::RaftError;
using torvi::raft::ZoneManager;
using Json = nlohmann::ordered_json;

// An empty text or "-" gives an empty list, so commands can write "-" for "none". Empty pieces are
// kept: "a,,b" gives "a", "" and "b", and a trailing separator adds one last empty string.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty() || text == "-") return out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    // The last piece has no separator after it, so it takes the rest of the text. For "a,b" the
    // first round cuts one character at 0 and sets start to 2; the second finds no comma and takes
    // "b".
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// An empty string means the flag was not given. `startup` is optional because an absent flag and
// an empty list differ: `--startup-zones -` sets it to a list with no zones, while leaving the
// flag out keeps it unset.
struct Flags {
  std::string data, identity, bind, advertise, cert, key, ca;
  std::vector<std::string> peers;
  std::optional<std::vector<std::string>> startup;
  std::optional<std::uint64_t> election_tick;
};

// Reads the arguments in pairs of name and value. An unknown name or a name without a value
// refuses the whole command line, and a flag given twice keeps its last value.
std::optional<Flags> parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    // Tested before the name is looked at, so the read of `argv[++i]` below stays inside the
    // array.
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (name == "--data") f.data = value;
    else if (name == "--identity") f.identity = value;
    else if (name == "--bind") f.bind = value;
    else if (name == "--advertise") f.advertise = value;
    else if (name == "--peers") f.peers = split(value, ',');
    else if (name == "--tls-cert") f.cert = value;
    else if (name == "--tls-key") f.key = value;
    else if (name == "--tls-ca") f.ca = value;
    else if (name == "--startup-zones") f.startup = split(value, ',');
    else if (name == "--election-tick") {
      try {
        // stoull throws on text that does not start with a number and on one too large for the
        // type. Both become a usage error here, since main calls this function outside any try
        // block.
        f.election_tick = std::stoull(value);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    else return std::nullopt;
  }
  // Only the data directory and the bind address are required here. main lets --advertise fall
  // back to --bind and handles the other empty fields.
  if (f.data.empty() || f.bind.empty()) return std::nullopt;
  return f;
}

Json fail(const std::string& text) { return Json{{"ok", false}, {"error", text}}; }
Json fail(const RaftError& e) { return fail(e.to_string()); }
Json ok() { return Json{{"ok", true}}; }

// Keeps what must live from one command to the next: the manager, the stores and lock tables per
// zone, and the state of the held get. The members have no mutex because main runs one command at
// a time; the worker threads of `increments` and `appends` touch just the store handed to them and
// locals.
class Session {
 public:
  explicit Session(std::shared_ptr<ZoneManager> m, std::string advertise) : m_(std::move(m)), advertise_(std::move(advertise)) {}

  // Picks the command by its name and word count, so a known command with too few words falls
  // through to the last answer. `w` must hold at least one word. Number parsing may throw; main
  // turns that into an error answer.
  Json run(const std::vector<std::string>& w) {
    const std::string& cmd = w[0];
    // A missing optional word reads as empty, so comparisons such as `arg(3) == "learner"` are
    // simply false and need no size check of their own.
    const auto arg = [&](std::size_t i) -> std::string { return i < w.size() ? w[i] : std::string(); };
    if (cmd == "create" && w.size() >= 2) {
      // All words after the zone are peers. `create beta` passes an empty range, which founds the
      // zone with no other peer named.
      auto h = m_->create_zone(w[1], {w.begin() + 2, w.end()});
      return h ? ok() : fail(h.error());
    }
    if (cmd == "join" && w.size() >= 3) return join(w[1], w[2], arg(3) == "learner");
    if (cmd == "remove" && w.size() >= 2) {
      auto r = m_->remove_zone(w[1], arg(2) == "force");
      return r ? ok() : fail(r.error());
    }
    if (cmd == "status" && w.size() >= 2) {
      // There is no check that the zone is hosted: the answer is ok either way and its `hosted`
      // field tells the difference. Tests use that to see a zone gone after a removal.
      const auto s = m_->cluster_status(w[1]);
      return Json{{"ok", true},           {"zone_id", s.zone_id},           {"node_id", s.node_id},
                  {"leader_id", s.leader_id}, {"term", s.term},             {"commit_index", s.commit_index},
                  {"applied_index", s.applied_index}, {"voter_count", s.voter_count},
                  {"witness_count", s.witness_count}, {"hosted", s.hosted}, {"is_leader", s.is_leader}};
    }
    if (cmd == "peers" && w.size() >= 2) {
      Json list = Json::array();
      for (const auto& p : m_->zone_peers(w[1])) {
        list.push_back(Json{{"hostname", p.hostname}, {"endpoint", p.endpoint}, {"node_id", p.node_id}, {"is_witness", p.is_witness}});
      }
      return Json{{"ok", true}, {"peers", list}};
    }
    if (cmd == "links" && w.size() >= 2) {
      auto n = m_->get_links_count(w[1]);
      if (!n) return fail(n.error());
      // Three outcomes stay apart: a failed call is an error, a count that is not there is null,
      // and a known count is a number.
      return Json{{"ok", true}, {"links", *n ? Json(**n) : Json(nullptr)}};
    }
    if (cmd == "wait-leader" && w.size() >= 3) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      // Running out of time is still an ok answer; `leader` carries the result, so callers must
      // look at both fields.
      return Json{{"ok", true}, {"leader", h->wait_for_leader(std::chrono::milliseconds(std::stoll(w[2])))}};
    }
    if (cmd == "campaign" && w.size() >= 2) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      auto node = h->node();
      // campaign runs on the manager's runtime while this thread blocks for its result. An ok
      // speaks for that call alone; whether this node then leads is asked with wait-leader.
      auto r = torvi::rt::block_on_via(m_->runtime_handle(), [&]() { return node->campaign(); });
      return r ? ok() : fail(r.error().to_string());
    }
    if (cmd == "mount" && w.size() >= 4) {
      auto r = m_->mount(w[1], w[2], w[3], arg(4) == "inc");
      return r ? ok() : fail(r.error());
    }
    if (cmd == "bootstrap" && w.size() >= 3) {
      std::map<std::string, std::string> mounts;
      for (const auto& pair : split(w[2], ',')) {
        // The cut is at the first '=', so "/p=zone" gives path "/p" and zone "zone", and a further
        // '=' would belong to the zone. A pair without one ends the command before anything is
        // bootstrapped.
        const auto eq = pair.find('=');
        if (eq == std::string::npos) return fail("mount '" + pair + "' is not PATH=ZONE");
        // emplace keeps the first entry when a path is listed twice.
        mounts.emplace(pair.substr(0, eq), pair.substr(eq + 1));
      }
      // The peers are those the manager reports as its boot peers; the command line has no place
      // for them.
      auto r = m_->bootstrap_static(split(w[1], ','), m_->boot_peers(), mounts);
      return r ? ok() : fail(r.error());
    }
    if (cmd == "apply") {
      auto r = m_->apply_topology(w.size() >= 2 ? w[1] : "root");
      if (!r) return fail(r.error());
      Json pending = Json::object();
      // Read after the pass, so the answer lists what that pass left pending.
      for (const auto& [path, zone] : m_->pending_mounts()) pending[path] = zone;
      return Json{{"ok", true}, {"done", *r}, {"pending", pending}};
    }
    if (cmd == "share" && w.size() >= 4) return share(w[1], w[2], w[3]);
    if (cmd == "lookup" && w.size() >= 2) {
      auto r = m_->lookup_share(w[1]);
      if (!r) return fail(r.error());
      return Json{{"ok", true}, {"zone", *r ? Json(**r) : Json(nullptr)}};
    }
    if (cmd == "write" && w.size() >= 3) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      const int type = w.size() >= 4 ? std::stoi(w[3]) : torvi::raft::kEntryRegular;
      // KEY is both the row's key and the path inside the row, and it is taken as written. The
      // stores behind put and get are made with the prefix "/ZONE" instead, so their paths look
      // like "/alpha/f" for zone alpha.
      auto r = torvi::raft::propose_entry_row(m_->runtime_handle(), *h->node(), w[2],
                                              torvi::raft::make_entry_row(w[2], type, w[1], arg(4)));
      return r ? ok() : fail(r.error());
    }
    if (cmd == "read" && w.size() >= 3) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      // Goes to the raw bytes on this replica and not through a ZoneMetaStore. The outer result is
      // the failure of the read; the inner one is empty when there is no such row, which is an ok
      // answer with found=false.
      auto bytes = torvi::raft::read_mount_entry(m_->runtime_handle(), *h->node(), w[2]);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) return Json{{"ok", true}, {"found", false}};
      auto row = torvi::raft::proto::decode_message<torvi::raft::FileMetadata>(**bytes);
      if (!row) return fail(row.error().to_string());
      return Json{{"ok", true}, {"found", true}, {"entry_type", row->entry_type()}, {"zone_id", row->zone_id()},
                  {"target_zone_id", row->target_zone_id()}};
    }
    if (cmd == "bringup" && w.size() >= 5) return bringup(w[1], w[2], w[3] == "found", w[4], arg(5) == "learner");
    if ((cmd == "put" || cmd == "get" || cmd == "del") && w.size() >= 3) {
      auto store = store_of(w[1]);
      if (!store) return fail("zone not hosted");
      if (cmd == "put") {
        // Each put sends a row of version 1, so a counter prepared with `put` starts at 1. Three
        // successful increments then take it to 4.
        torvi::kernel::FileMetadata row;
        row.path = w[2];
        row.size = 1;
        row.version = 1;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        row.created_at_ms = now;
        row.modified_at_ms = now;
        // Without OWNER the field stays unset, and `get` then answers null and not an empty
        // string.
        if (w.size() >= 4) row.owner_id = w[3];
        auto r = store->put(w[2], row);
        return r ? ok() : fail(r.error().to_string());
      }
      if (cmd == "del") {
        auto r = store->remove(w[2]);
        return r ? Json{{"ok", true}, {"removed", *r}} : fail(r.error().to_string());
      }
      auto r = store->get(w[2]);
      if (!r) return fail(r.error().to_string());
      if (!*r) return Json{{"ok", true}, {"found", false}};
      const auto& row = **r;
      return Json{{"ok", true},
                  {"found", true},
                  {"version", row.version},
                  {"created_at_ms", row.created_at_ms ? Json(*row.created_at_ms) : Json(nullptr)},
                  {"modified_at_ms", row.modified_at_ms ? Json(*row.modified_at_ms) : Json(nullptr)},
                  {"owner_id", row.owner_id ? Json(*row.owner_id) : Json(nullptr)}};
    }
    if (cmd == "incr" && w.size() >= 5) {
      auto store = store_of(w[1]);
      if (!store) return fail("zone not hosted");
      return increments(*store, w[2], std::stoi(w[3]), std::stoi(w[4]));
    }
    // unlock needs no TTL and so one word less. The larger count for lock is what makes reading
    // `w[4]` below valid.
    if ((cmd == "lock" && w.size() >= 5) || (cmd == "unlock" && w.size() >= 4)) {
      auto locks = locks_of(w[1]);
      if (!locks) return fail("zone not hosted");
      // HOLDER is passed as the lock id and again as the last argument. release gets the same text
      // as its id, so a later command can free the lock without remembering anything from the
      // acquire. A refused lock is an ok answer with granted=false.
      auto r = cmd == "lock" ? locks->acquire(w[2], w[3], 1, static_cast<std::uint32_t>(std::stoul(w[4])), w[3])
                             : locks->release(w[2], w[3]);
      return r ? Json{{"ok", true}, {"granted", *r}} : fail(r.error());
    }
    if ((cmd == "cput" && w.size() >= 5) || (cmd == "cget" && w.size() >= 4)) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      // Built anew for each command, unlike the metadata stores and lock tables, so no control
      // store is carried from one command to the next.
      torvi::raft::ControlStateStore control(m_->runtime_handle(), h->node(), w[2]);
      if (cmd == "cput") {
        auto r = control.put_if_absent(w[3], w[4]);
        return r ? Json{{"ok", true}, {"written", *r}} : fail(r.error().to_string());
      }
      auto r = control.get(w[3]);
      if (!r) return fail(r.error().to_string());
      return Json{{"ok", true}, {"value", *r ? Json(**r) : Json(nullptr)}};
    }
    if ((cmd == "append" && w.size() >= 5) || (cmd == "seal" && w.size() >= 6) || (cmd == "entry" && w.size() >= 3)) {
      auto store = store_of(w[1]);
      if (!store) return fail("zone not hosted");
      if (cmd == "entry") {
        auto r = store->get_stream_entry(w[2]);
        if (!r) return fail(r.error().to_string());
        return Json{{"ok", true}, {"found", r->has_value()}};
      }
      if (cmd == "seal") {
        auto r = store->seal_stream_segment(w[2], std::stoull(w[3]), std::stoull(w[4]), w[5], "harness", 1);
        return r ? ok() : fail(r.error().to_string());
      }
      return appends(*store, w[2], std::stoi(w[3]), std::stoi(w[4]));
    }
    if ((cmd == "heldget" && w.size() >= 5) || (cmd == "heldcached" && w.size() >= 3)) {
      auto h = m_->get_zone(w[1]);
      if (!h) return fail("zone not hosted");
      // Made on the first held command and then kept, so that heldcached meets the very cache a
      // former heldget went through. The hook captures `this`, which is fine while the store lives
      // as a member of this Session.
      if (!held_) {
        torvi::raft::ZoneMetaStoreOptions o;
        o.before_fill = [this] { hold_fill(); };
        held_ = torvi::raft::ZoneMetaStore::create(h->node(), m_->runtime_handle(), "/" + w[1], o);
      }
      if (cmd == "heldget") {
        // Must be set before the get below, because hold_fill reads it from inside that call.
        hold_ = Hold{true, w[1], w[2], w[3], static_cast<std::uint32_t>(std::stoul(w[4]))};
      }
      auto r = held_->get(w[2]);
      // hold_fill disarms itself when it runs, but a get that reaches no fill never calls it.
      // Without this line the hold would stay armed and block a later heldcached.
      hold_.armed = false;
      if (!r) return fail(r.error().to_string());
      if (!*r) return Json{{"ok", true}, {"found", false}};
      // For heldget this is the row as read before the wait. If version 1 was read and version 2
      // arrived during the hold, the answer is 1, and heldcached afterwards shows what the cache
      // kept.
      return Json{{"ok", true}, {"found", true}, {"version", (*r)->version}};
    }
    if (cmd == "shutdown") {
      // Stops the manager but not the process: main's loop goes on reading commands until quit or
      // the end of input.
      m_->shutdown();
      return ok();
    }
    return fail("unknown or incomplete command '" + cmd + "'");
  }

 private:
  // Can be repeated until the zone accepts the node: the replica is opened on the first call only,
  // and later calls just send the request again. Tests rely on this, as the first request is
  // answered without success and a later one succeeds.
  Json join(const std::string& zone, const std::string& target, bool learner) {
    if (!m_->get_zone(zone)) {
      auto h = m_->join_zone(zone, {target}, learner);
      if (!h) return fail(h.error());
    }
    auto peer = torvi::transport_primitives::PeerAddress::parse(target, m_->tls_enabled(), true);
    if (!peer) return fail(peer.error().to_string());
    // The lambda holds references to the locals of this method, which is sound because the call
    // blocks here until the reply or the error is in.
    auto reply = torvi::rt::block_on_via(m_->runtime_handle(), [&]() {
      return torvi::raft::transport::request_join_zone(m_->registry()->tls_config(), peer->endpoint, zone, advertise_,
                                                       m_->node_id(), 10, learner);
    });
    if (!reply) return fail(reply.error());
    // `ok` says that TARGET replied; `success` and `error` are TARGET's own verdict. A refused
    // join is thus ok=true with success=false.
    return Json{{"ok", true}, {"success", reply->success()}, {"error", reply->error()}};
  }

  // Creates, copies and registers in that order. Registration comes last so that a failed copy
  // leaves no name pointing at a zone without its rows. After a failure the new zone remains, and
  // a repeated command finds it and goes straight to the copy.
  Json share(const std::string& parent, const std::string& prefix, const std::string& zone) {
    if (!m_->get_zone(zone)) {
      auto h = m_->create_zone(zone, m_->current_peer_strings());
      if (!h) return fail(h.error());
    }
    auto copied = m_->share_subtree_core(parent, prefix, zone);
    if (!copied) return fail(copied.error());
    if (auto r = m_->register_share(prefix, zone); !r) return fail(r.error());
    return Json{{"ok", true}, {"copied", *copied}};
  }

  Json bringup(const std::string& zone, const std::string& peer_list, bool found, const std::string& attempts,
               bool learner) {
    // All addresses are parsed before the zone is touched, so one bad peer ends the command with
    // nothing started.
    std::vector<torvi::transport_primitives::PeerAddress> peers;
    for (const auto& text : split(peer_list, ',')) {
      auto p = torvi::transport_primitives::PeerAddress::parse(text, m_->tls_enabled(), true);
      if (!p) return fail(p.error().to_string());
      peers.push_back(*p);
    }
    // "-" leaves the bound empty; any other text must be a number, or stoul throws and main
    // answers with an error.
    std::optional<std::uint32_t> bound;
    if (attempts != "-") bound = static_cast<std::uint32_t>(std::stoul(attempts));
    torvi::raft::BringUpOptions options;
    options.join_retry_pause = std::chrono::milliseconds(200);
    // The peer list may name this node too: peers_excluding_self gets the advertised address to
    // drop it by. That address is the same string the manager was built with.
    auto r = torvi::raft::bootstrap_or_join_zone(m_, zone, m_->node_id(), advertise_,
                                                 torvi::raft::peers_excluding_self(peers, advertise_), found, bound,
                                                 learner, options);
    return r ? ok() : fail(r.error());
  }

  // Returns the zone's kept store, or null when the zone is not hosted. Keeping it lets its cache
  // outlive a command, so a test can check that a row cached by one `get` disappears after another
  // node deletes it.
  std::shared_ptr<torvi::raft::ZoneMetaStore> store_of(const std::string& zone) {
    auto h = m_->get_zone(zone);
    if (!h) return nullptr;
    auto& slot = stores_[zone];
    // The first use finds the null slot that operator[] has just made. The second test catches a
    // zone that was removed and opened again: its node is a different one, and the old store would
    // still speak to the former.
    if (!slot || slot->zone() != h->node()) {
      slot = torvi::raft::ZoneMetaStore::create(h->node(), m_->runtime_handle(), "/" + zone);
    }
    return slot;
  }

  // Same scheme as store_of, but a rebuilt table also starts from a new GuardedLockState, so
  // nothing held in the old one carries over to a new node of the same zone.
  std::shared_ptr<torvi::raft::federation::DistributedLocks> locks_of(const std::string& zone) {
    auto h = m_->get_zone(zone);
    if (!h) return nullptr;
    auto& slot = locks_[zone];
    if (!slot || slot->zone() != h->node()) {
      slot = torvi::raft::federation::DistributedLocks::create(h->node(), m_->runtime_handle(),
                                                               std::make_shared<torvi::contracts::GuardedLockState>());
    }
    return slot;
  }

  // Each thread reads the row and tries to write it back one version higher. A lost race is not
  // tried again, so 4 threads of 10 rounds make 40 attempts and `written` is at most 40. `written`
  // counts the confirmed increments, which the caller compares with the row's final version.
  static Json increments(torvi::raft::ZoneMetaStore& store, const std::string& path, int threads, int rounds) {
    std::atomic<int> written{0};
    std::atomic<int> errors{0};
    std::mutex first_error_mu;
    std::string first_error;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < rounds; ++i) {
          auto cur = store.get(path);
          // A failed read and a missing row both use up the round and count as errors;
          // put_if_version needs a row to start from.
          if (!cur || !*cur) {
            ++errors;
            continue;
          }
          auto next = **cur;
          next.path = path;
          // The new version and the expected one come from the same read. If two threads both read
          // 7, both offer 8 on condition that the row is still at 7; the first one lands and the
          // other is told false.
          next.version = (*cur)->version + 1;
          auto r = store.put_if_version(next, (*cur)->version);
          if (!r) {
            // The old value of the counter decides, so at most one thread sees 0 and stores its
            // text, however many fail at once.
            if (errors++ == 0) {
              std::lock_guard lock(first_error_mu);
              first_error = r.error().to_string();
            }
          } else if (r->second) {
            // Reached only when the write was applied. A false here means the version had moved
            // on, which is neither a success nor an error.
            ++written;
          }
        }
      });
    }
    // The threads hold references to the counters and the text above, so they must end before
    // these are read and before the function returns.
    for (auto& t : workers) t.join();
    return Json{{"ok", true}, {"written", written.load()}, {"errors", errors.load()}, {"first_error", first_error}};
  }

  // Answers each offset the store handed out, in the order the threads recorded them and not
  // sorted. A caller that checks for gaps or repeats has to sort first.
  static Json appends(torvi::raft::ZoneMetaStore& store, const std::string& stream, int threads, int each) {
    std::mutex mu;
    Json offsets = Json::array();
    std::string first_error;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      // `t` is copied because the loop goes on changing it while the thread runs. It makes
      // payloads distinct: thread 2, round 0 sends "h2-0".
      workers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          const std::string payload = "h" + std::to_string(t) + "-" + std::to_string(i);
          auto r = store.append_stream_entry(
              stream, std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
          // Taken after the append, so the appends themselves overlap and only the bookkeeping is
          // serial. It guards both `offsets` and `first_error`.
          std::lock_guard lock(mu);
          if (r) {
            offsets.push_back(*r);
          } else if (first_error.empty()) {
            first_error = r.error().to_string();
          }
        }
      });
    }
    for (auto& t : workers) t.join();
    // One failed append makes the whole answer not ok, yet the offsets of those that succeeded are
    // still listed.
    return Json{{"ok", first_error.empty()}, {"offsets", offsets}, {"error", first_error}};
  }

  // Runs inside the held store's get, between its read and its cache fill.
  void hold_fill() {
    // heldcached uses the same store and hook without arming it, so its fill passes straight
    // through.
    if (!hold_.armed) return;
    // Cleared before the wait, so one heldget holds one fill.
    hold_.armed = false;
    // The temporary stream is closed at the end of this statement, so the file is there for the
    // test before the wait begins. It tells the test that the old row has been read and may now be
    // changed.
    std::ofstream(hold_.file + ".entered").put('1');
    // One deadline for both loops: if the signal file takes 20 s to appear, 10 s are left for the
    // new version. When time runs out the fill simply goes ahead.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(hold_.file) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto h = m_->get_zone(hold_.zone);
    while (h && std::chrono::steady_clock::now() < end) {
      // A new store each round, with no hook and nothing cached by earlier rounds, so it shows
      // what the replica holds now. Going through `held_` here would re-enter the get that is
      // waiting.
      auto probe = torvi::raft::ZoneMetaStore::create(h->node(), m_->runtime_handle(), "/" + hold_.zone);
      auto r = probe->get(hold_.path);
      // Waits for exactly this version. The fill therefore resumes after the change has reached
      // this replica, which is the moment a stale row could be put in the cache.
      if (r && *r && (*r)->version == hold_.version) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The arguments of one heldget, passed to hold_fill through the Session because the hook takes
  // no parameters. `file` is the signal waited for, and its name plus ".entered" is the one
  // written.
  struct Hold {
    bool armed = false;
    std::string zone, path, file;
    std::uint32_t version = 0;
  };

  std::shared_ptr<ZoneManager> m_;
  std::string advertise_;
  Hold hold_;
  // Kept apart from `stores_` so that ordinary gets have no hook and a cache of their own.
  std::shared_ptr<torvi::raft::ZoneMetaStore> held_;
  std::map<std::string, std::shared_ptr<torvi::raft::ZoneMetaStore>> stores_;
  std::map<std::string, std::shared_ptr<torvi::raft::federation::DistributedLocks>> locks_;
};

}  // namespace

// Exits with 2 for bad flags or an unusable node id, 1 when the manager cannot be built, and 0
// after quit or the end of input. A parent process first waits for the ready line, then sends one
// command and reads one answer at a time.
int main(int argc, char** argv) {
  // Done before anything can log: a log line on standard output would be read by the parent as an
  // answer.
  spdlog::set_default_logger(spdlog::stderr_color_mt("zone_harness"));
  auto flags = parse_flags(argc, argv);
  if (!flags) {
    std::cerr << "usage: zone_harness --data DIR --identity DIR --bind IP:PORT [--advertise HOST:PORT] [--peers a,b] "
                 "[--tls-cert F --tls-key F --tls-ca F] [--startup-zones a,b] [--election-tick N]\n";
    return 2;
  }
  // Taken from the data directory, so a restart on the same directory keeps its identity. Tests
  // place the id there beforehand to match the certificate they issue.
  auto node_id = torvi::raft::read_or_mint_node_id(flags->data);
  if (!node_id) {
    std::cerr << node_id.error() << "\n";
    return 2;
  }
  std::optional<torvi::raft::TlsFilePaths> tls;
  // --tls-cert alone decides whether TLS files are passed on; the key and CA paths go along as
  // given.
  if (!flags->cert.empty()) tls = torvi::raft::TlsFilePaths{flags->cert, flags->key, flags->ca};
  torvi::raft::ZoneManagerTuning tuning;
  if (!flags->identity.empty()) tuning.identity_dir = flags->identity;
  tuning.election_tick = flags->election_tick;
  const std::string advertise = flags->advertise.empty() ? flags->bind : flags->advertise;
  auto mgr = ZoneManager::with_node_id_opts("zone-harness", *node_id, flags->data, flags->peers, flags->bind, tls,
                                            advertise, std::nullopt, flags->startup, tuning);
  if (!mgr) {
    // Takes the place of the ready line, so a waiting parent gets an answer it can parse instead
    // of silence.
    std::cout << fail(mgr.error()).dump() << std::endl;
    return 1;
  }
  // std::endl matters here and below: standard output to a pipe is buffered, and without the flush
  // the parent would wait for a line still held in this process.
  std::cout << Json{{"ok", true}, {"ready", true}, {"node_id", *node_id}}.dump() << std::endl;
  Session session(*mgr, advertise);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // Words are split at white space with no quoting, so no argument can contain a blank.
    for (std::string w; in >> w;) words.push_back(w);
    // A blank line gets no answer at all; it must not reach run, which reads the first word
    // unchecked.
    if (words.empty()) continue;
    // Handled here because it ends the loop; it prints nothing, so a caller should wait for the
    // exit and not for a line.
    if (words[0] == "quit") break;
    Json answer;
    // Catches the number parsing in run, for example `wait-leader z abc`. The process lives on and
    // the command still gets its one line, which keeps commands and answers in step.
    try {
      answer = session.run(words);
    } catch (const std::exception& e) {
      answer = fail(std::string("bad command: ") + e.what());
    }
    std::cout << answer.dump() << std::endl;
  }
  return 0;
}
