// A cluster that runs for a long time: a 3-node cluster of real daemons (one founder with the
// zone "shared" mounted at /shared, two nodes joined with tokens) under a mixed load through
// every node in turn: write new and overwrite (1-64 KiB), read, delete, recursive delete of a
// small directory, rename, copy, lock and unlock. Each client thread owns a share of the file
// names, so the bench knows the live working set exactly (the sum of the sizes of its files).
// Every --sample seconds (default 20) it prints, per node, RSS, open descriptors, threads and the
// data directory's bytes (with the file content, raft/ directories and *.vesk files apart),
// beside the live set and the operations done.
// Goals: each data directory at most 4x the live set + 64 MiB at the end; RSS growth from the
// first sample at or after minute 1 to the end at most 25% + 16 MiB; descriptors and threads
// within +-16 of that sample. Exit status 1 when a goal is missed. Failed calls are printed by
// kind beside the goals.
// Options: --minutes=M (default 5) --threads=N (default 6) --files=F (default 150)
// --sample=S seconds (default 20) --daemon=PATH --faults=S (default 0: none).
//
// Fault mode (--faults=S): every S seconds one routine event of an operator happens, in turn: the
// founder killed (SIGKILL) and started again, all three stopped and started again, a node killed
// and restarted, a node frozen (SIGSTOP) for 5 s, a node stopped and started at another port, two
// nodes stopped together and both started at other ports (neither knows where the other went), the
// leader cut off (both followers frozen for 12 s, past the proposal wait, while clients go on
// writing through the leader alone, whose writes then have no known outcome), a follower stopped
// and then the leader killed (the zone without quorum for 9 s; the leader back first, then the
// follower); the founder kill
// and the full restart come first, so every run has both. Clients pass over a node
// while it is away. Goals: the space goal above; failed calls under 1% of all calls; at the end
// every file whose last change was acknowledged reads back right (size and bytes) through every
// node, none lost. Memory, descriptor and thread goals are left out (restarts reset them). Each
// fault's line says how long the node was away and how soon the next write was acknowledged.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>
#include <set>

#include "bench/cluster_procs.h"
#include "proto/raft.grpc.pb.h"

namespace {

using namespace torvi::bench;

struct Figures {
  double rss_mib = 0;
  long fds = 0;
  long threads = 0;
  double data_mib = 0;
  double content_mib = 0;
  double raft_mib = 0;
  double vesk_mib = 0;
};

long status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":"))
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

Figures sample(pid_t pid, const fs::path& data) {
  Figures f;
  f.rss_mib = static_cast<double>(status_field(pid, "VmRSS")) / 1024.0;
  f.threads = status_field(pid, "Threads");
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++f.fds;
  constexpr double kMiB = 1024.0 * 1024.0;
  for (fs::recursive_directory_iterator it(data, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || fe) continue;
    const double mib = static_cast<double>(it->file_size(fe)) / kMiB;
    if (fe) continue;
    const std::string path = it->path().string();
    f.data_mib += mib;
    if (path.find("/.torvi-content/") != std::string::npos) f.content_mib += mib;
    if (path.find("/raft/") != std::string::npos) f.raft_mib += mib;
    if (it->path().extension() == ".vesk") f.vesk_mib += mib;
  }
  return f;
}

struct Node {
  fs::path home;
  int port = 0;
  std::unique_ptr<Proc> proc;  // replaced only by the fault thread, while `up` is false
  fs::path data() const { return home / "data"; }

  // Clients and the sampler read these while the fault thread restarts or moves the node.
  std::shared_ptr<::grpc::Channel> channel() const {
    std::lock_guard lock(mu);
    return ch;
  }
  void set_channel(std::shared_ptr<::grpc::Channel> c) {
    std::lock_guard lock(mu);
    ch = std::move(c);
  }
  std::atomic<bool> up{true};
  std::atomic<pid_t> pid{-1};

 private:
  mutable std::mutex mu;
  std::shared_ptr<::grpc::Channel> ch;
};

struct Counters {
  std::atomic<std::uint64_t> writes{0}, reads{0}, deletes{0}, tree_deletes{0}, renames{0},
      copies{0}, locks{0}, errors{0}, calls{0};
  // The first write acknowledged after `watch_from` (steady clock, nanoseconds since its epoch;
  // 0: none yet). A fault sets both when it begins.
  std::atomic<std::int64_t> watch_from{0};
  std::atomic<std::int64_t> first_ack{0};
  void acknowledged() {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    const std::int64_t from = watch_from.load();
    std::int64_t none = 0;
    if (from != 0 && now > from) first_ack.compare_exchange_strong(none, now);
  }
  // Failures by kind: write, read, delete, recursive delete, rename, copy, lock.
  std::array<std::atomic<std::uint64_t>, 7> failed{};
};

// The bench's start: the clients' histories and the fault lines give times from it.
const Clock::time_point g_start = Clock::now();

// The last call's failure on this thread, for the clients' histories.
thread_local std::string t_failure;

template <typename Req, typename Resp, typename Call>
bool call(const std::shared_ptr<::grpc::Channel>& ch, Call method, const Req& q, Resp& r) {
  auto stub = vfs::TorviVFSService::NewStub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  const ::grpc::Status s = ((*stub).*method)(&ctx, q, &r);
  if (!s.ok()) t_failure = "status " + std::to_string(s.error_code()) + " " + s.error_message();
  return s.ok();
}

// One client thread: names "/shared/t<thread>-<i>" and the directory "/shared/d<thread>" are its
// own.
class Client {
 public:
  Client(int id, int files, std::vector<Node>& nodes, Counters& counters)
      : id_(id),
        files_(files),
        nodes_(nodes),
        counters_(counters),
        rng_(static_cast<unsigned>(id) * 7919u + 1) {}

  void run(const std::atomic<bool>& stop) {
    std::uint64_t turn = 0;
    while (!stop.load()) {
      via_ = turn % nodes_.size();
      const Node& node = nodes_[turn++ % nodes_.size()];
      if (!node.up.load()) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const auto ch = node.channel();
      counters_.calls.fetch_add(1);
      const int pick = static_cast<int>(rng_() % 100);
      bool ok = true;
      std::size_t kind = 0;
      if (pick < 40) {
        ok = write(ch, name(rng_() % files_));
      } else if (pick < 65) {
        kind = 1, ok = read(ch);
      } else if (pick < 75) {
        kind = 2, ok = remove(ch);
      } else if (pick < 82) {
        kind = 4, ok = rename(ch);
      } else if (pick < 89) {
        kind = 5, ok = copy(ch);
      } else if (pick < 94) {
        kind = 3, ok = tree(ch);
      } else {
        kind = 6, ok = lock(ch);
      }
      if (!ok) {
        counters_.errors.fetch_add(1);
        counters_.failed[kind].fetch_add(1);
      }
    }
  }

  std::uint64_t live_bytes() const {
    std::lock_guard lock(mu_);
    std::uint64_t sum = 0;
    for (const auto& [_, f] : live_) sum += f.size;
    return sum;
  }

  struct LiveFile {
    std::size_t size = 0;
    char fill = 0;
  };
  // The files whose last change was acknowledged: a failed call may or may not have taken
  // effect, so what it touched is left out until a later call settles it.
  // What this client did to `path` lately, oldest first: printed beside a file read wrong.
  std::string history(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::string out;
    if (auto it = history_.find(path); it != history_.end()) {
      for (const auto& line : it->second) out += "    " + line + "\n";
    }
    return out;
  }

  std::map<std::string, LiveFile> settled_files() const {
    std::lock_guard lock(mu_);
    std::map<std::string, LiveFile> out;
    for (const auto& [path, f] : live_) {
      if (!unsure_.contains(path)) out.emplace(path, f);
    }
    return out;
  }

 private:
  std::string name(std::uint64_t i) const {
    return "/shared/t" + std::to_string(id_) + "-" + std::to_string(i);
  }
  std::optional<std::string> any_live() {
    std::lock_guard lock(mu_);
    if (live_.empty()) return std::nullopt;
    auto it = live_.begin();
    std::advance(it, static_cast<long>(rng_() % live_.size()));
    return it->first;
  }

  void unsure(std::initializer_list<std::string> paths) {
    std::lock_guard lock(mu_);
    for (const auto& p : paths) unsure_.insert(p);
  }

  static std::string shape(const LiveFile& f) {
    return std::to_string(f.size) + " x '" + std::string(1, f.fill) + "'";
  }
  // Called with mu_ held.
  void note(const std::string& path, const std::string& what, bool ok) {
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << since(g_start) << " s " << what << " via "
         << static_cast<char>('a' + via_) << ": " << (ok ? "ok" : t_failure);
    auto& h = history_[path];
    h.push_back(line.str());
    if (h.size() > 12) h.pop_front();
  }
  void note_locked(const std::string& path, const std::string& what, bool ok) {
    std::lock_guard lock(mu_);
    note(path, what, ok);
  }

  bool write(const std::shared_ptr<::grpc::Channel>& ch, const std::string& path) {
    const std::size_t size = 1024 + rng_() % (63 * 1024);
    const char fill = static_cast<char>('a' + rng_() % 26);
    vfs::WriteRequest q;
    q.set_path(path);
    q.set_content(std::string(size, fill));
    vfs::WriteResponse r;
    counters_.writes.fetch_add(1);
    t_failure = "error reply";
    if (!call(ch, &vfs::TorviVFSService::Stub::Write, q, r) || r.is_error()) {
      unsure({path});
      note_locked(path, "write " + shape(LiveFile{size, fill}), false);
      return false;
    }
    counters_.acknowledged();
    std::lock_guard lock(mu_);
    note(path, "write " + shape(LiveFile{size, fill}), true);
    live_[path] = LiveFile{size, fill};
    unsure_.erase(path);
    return true;
  }
  bool read(const std::shared_ptr<::grpc::Channel>& ch) {
    auto path = any_live();
    if (!path) return true;
    vfs::ReadRequest q;
    q.set_path(*path);
    vfs::ReadResponse r;
    counters_.reads.fetch_add(1);
    if (!call(ch, &vfs::TorviVFSService::Stub::Read, q, r) || r.is_error()) return false;
    std::lock_guard lock(mu_);
    return r.content().size() == live_[*path].size;
  }
  bool remove(const std::shared_ptr<::grpc::Channel>& ch) {
    auto path = any_live();
    if (!path) return true;
    vfs::DeleteRequest q;
    q.set_path(*path);
    vfs::DeleteResponse r;
    counters_.deletes.fetch_add(1);
    t_failure = "error reply";
    if (!call(ch, &vfs::TorviVFSService::Stub::Delete, q, r) || r.is_error()) {
      unsure({*path});
      note_locked(*path, "delete", false);
      return false;
    }
    std::lock_guard lock(mu_);
    note(*path, "delete", true);
    live_.erase(*path);
    unsure_.erase(*path);
    return true;
  }
  bool rename(const std::shared_ptr<::grpc::Channel>& ch) {
    auto from = any_live();
    const std::string to = name(rng_() % files_);
    {
      // A rename moves a file to a free name.
      std::lock_guard lock(mu_);
      if (!from || live_.contains(to)) return true;
    }
    vfs::RenameRequest q;
    q.set_path(*from);
    q.set_new_path(to);
    vfs::RenameResponse r;
    counters_.renames.fetch_add(1);
    t_failure = "not done";
    if (!call(ch, &vfs::TorviVFSService::Stub::Rename, q, r) || !r.success()) {
      unsure({*from, to});
      std::lock_guard lock(mu_);
      note(*from, "rename to " + to, false);
      note(to, "rename from " + *from, false);
      return false;
    }
    std::lock_guard lock(mu_);
    note(*from, "rename to " + to, true);
    note(to, "rename from " + *from + " (" + shape(live_[*from]) + ")", true);
    live_[to] = live_[*from];
    live_.erase(*from);
    if (unsure_.erase(*from) > 0) unsure_.insert(to);
    return true;
  }
  bool copy(const std::shared_ptr<::grpc::Channel>& ch) {
    auto from = any_live();
    const std::string to = name(rng_() % files_);
    if (!from || *from == to) return true;
    vfs::CopyRequest q;
    q.set_src(*from);
    q.set_dst(to);
    vfs::CopyResponse r;
    counters_.copies.fetch_add(1);
    t_failure = "not done";
    if (!call(ch, &vfs::TorviVFSService::Stub::Copy, q, r) || !r.success()) {
      unsure({to});
      note_locked(to, "copy from " + *from, false);
      return false;
    }
    std::lock_guard lock(mu_);
    note(to, "copy from " + *from + " (" + shape(live_[*from]) + ")", true);
    live_[to] = live_[*from];
    if (unsure_.contains(*from)) {
      unsure_.insert(to);
    } else {
      unsure_.erase(to);
    }
    return true;
  }
  // A small directory written and removed as a whole.
  bool tree(const std::shared_ptr<::grpc::Channel>& ch) {
    const std::string dir = "/shared/d" + std::to_string(id_);
    vfs::MkdirRequest m;
    m.set_path(dir + "/sub");
    m.set_parents(true);
    m.set_exist_ok(true);
    vfs::MkdirResponse mr;
    if (!call(ch, &vfs::TorviVFSService::Stub::Mkdir, m, mr) || mr.is_error()) return false;
    for (const std::string& leaf : {dir + "/x", dir + "/sub/y"}) {
      if (!write(ch, leaf)) return false;
    }
    vfs::DeleteRequest q;
    q.set_path(dir);
    q.set_recursive(true);
    vfs::DeleteResponse r;
    counters_.tree_deletes.fetch_add(1);
    t_failure = "error reply";
    if (!call(ch, &vfs::TorviVFSService::Stub::Delete, q, r) || r.is_error()) {
      unsure({dir + "/x", dir + "/sub/y"});
      note_locked(dir + "/x", "recursive delete", false);
      note_locked(dir + "/sub/y", "recursive delete", false);
      return false;
    }
    std::lock_guard lock(mu_);
    note(dir + "/x", "recursive delete", true);
    note(dir + "/sub/y", "recursive delete", true);
    live_.erase(dir + "/x");
    live_.erase(dir + "/sub/y");
    unsure_.erase(dir + "/x");
    unsure_.erase(dir + "/sub/y");
    return true;
  }
  bool lock(const std::shared_ptr<::grpc::Channel>& ch) {
    const std::string path = name(rng_() % files_);
    vfs::LockRequest q;
    q.set_path(path);
    q.set_timeout_ms(2000);
    vfs::LockResponse r;
    counters_.locks.fetch_add(1);
    if (!call(ch, &vfs::TorviVFSService::Stub::Lock, q, r) || r.is_error() || !r.acquired())
      return false;
    vfs::UnlockRequest u;
    u.set_path(path);
    u.set_lock_id(r.lock_id());
    vfs::UnlockResponse ur;
    return call(ch, &vfs::TorviVFSService::Stub::Unlock, u, ur);
  }

  int id_;
  int files_;
  std::vector<Node>& nodes_;
  Counters& counters_;
  std::mt19937_64 rng_;
  mutable std::mutex mu_;
  std::map<std::string, LiveFile> live_;
  std::set<std::string> unsure_;
  std::map<std::string, std::deque<std::string>> history_;
  std::size_t via_ = 0;
};

// ---- fault mode ----

std::unique_ptr<Proc> start_again(const std::string& bin, Node& n) {
  auto p = std::make_unique<Proc>(node_args(bin, n.home, n.port), n.home, n.home / "daemon.log");
  const fs::path tls = n.data() / "tls";
  if (!until(*p, 120, [&] { return ping(tls_channel(tls, n.port)); })) return nullptr;
  return p;
}

// Brings `n` back at its (maybe new) port; false when it did not answer within two minutes.
bool bring_back(const std::string& bin, Node& n) {
  n.proc = start_again(bin, n);
  if (!n.proc) return false;
  n.pid.store(n.proc->pid());
  n.set_channel(tls_channel(n.data() / "tls", n.port));
  n.up.store(true);
  return true;
}

void kill_now(Node& n) {
  n.up.store(false);
  ::kill(n.proc->pid(), SIGKILL);
  n.proc.reset();  // reaps it
}

// Whether `n` names itself leader of zone "shared".
bool leads(const Node& n) {
  auto stub = torvi::raft::ZoneApiService::NewStub(tls_channel(n.data() / "tls", n.port));
  torvi::raft::GetClusterInfoRequest req;
  req.set_zone_id("shared");
  torvi::raft::GetClusterInfoResponse resp;
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  return stub->GetClusterInfo(&ctx, req, &resp).ok() && resp.is_leader();
}

struct FaultRecord {
  std::string what;
  double away_s = 0;     // until the node (or the last node) answered again
  double resume_s = -1;  // until the next acknowledged write after the fault began; -1: none
};

class Faults {
 public:
  Faults(std::string bin, std::vector<Node>& nodes, Counters& counters, double every)
      : bin_(std::move(bin)), nodes_(nodes), counters_(counters), every_(every) {}

  void run(const std::atomic<bool>& stop) {
    std::mt19937_64 rng(42);
    const auto start = Clock::now();
    for (int turn = 0;; ++turn) {
      const double at = every_ * (turn + 1);
      while (!stop.load() && since(start) < at) std::this_thread::sleep_for(50ms);
      if (stop.load()) return;
      // The founder kill and the full restart first: every run has both.
      static const char* const kinds[] = {"founder-kill", "full-restart", "kill",       "freeze",
                                          "move",         "move-two",     "cut-leader", "stop-one-kill-leader"};
      const std::string kind = kinds[turn < 2 ? turn : 2 + (turn - 2) % 6];
      const std::size_t victim = kind == "founder-kill" ? 0 : rng() % nodes_.size();
      if (!one(kind, victim)) {
        failed_ = true;
        return;
      }
    }
  }

  bool failed() const { return failed_; }
  std::vector<FaultRecord> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  // The node that names itself leader of "shared", asked for up to ten seconds.
  std::optional<std::size_t> find_leader() const {
    for (int tries = 0; tries < 100; ++tries) {
      for (std::size_t j = 0; j < nodes_.size(); ++j) {
        if (nodes_[j].up.load() && leads(nodes_[j])) return j;
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  bool one(const std::string& kind, std::size_t i) {
    const auto began = Clock::now();
    const std::int64_t began_ns = began.time_since_epoch().count();
    counters_.first_ack.store(0);
    counters_.watch_from.store(began_ns);
    Node& n = nodes_[i];
    std::string what = kind + " " + std::string(1, static_cast<char>('a' + i));
    bool ok = true;
    if (kind == "founder-kill" || kind == "kill") {
      kill_now(n);
      std::this_thread::sleep_for(2s);
      ok = bring_back(bin_, n);
    } else if (kind == "freeze") {
      n.up.store(false);
      ::kill(n.proc->pid(), SIGSTOP);
      std::this_thread::sleep_for(5s);
      ::kill(n.proc->pid(), SIGCONT);
      n.up.store(true);
    } else if (kind == "stop-one-kill-leader") {
      // A follower down for maintenance, then the leader dies: the zone has no quorum for longer
      // than a write waits, and the writes in flight at the kill may sit in the dead leader's log.
      // The leader comes back first (its log is the longest), then the stopped node.
      const auto lead = find_leader();
      if (!lead) {
        what += " (no leader found: skipped)";
      } else {
        Node& down = nodes_[(*lead + 1) % nodes_.size()];
        Node& leader = nodes_[*lead];
        what = kind + " " + std::string(1, static_cast<char>('a' + (*lead + 1) % nodes_.size())) + "," +
               std::string(1, static_cast<char>('a' + *lead));
        down.up.store(false);
        down.proc->stop();
        down.proc.reset();
        std::this_thread::sleep_for(1s);
        kill_now(leader);
        std::this_thread::sleep_for(9s);
        ok = bring_back(bin_, leader) && bring_back(bin_, down);
      }
    } else if (kind == "cut-leader") {
      // Clients keep writing through the leader alone: its entries enter its log and cannot
      // commit until the others are back, by when it has stepped down.
      const auto lead = find_leader();
      if (!lead) {
        what += " (no leader found: skipped)";
      } else {
        what = kind + " " + std::string(1, static_cast<char>('a' + *lead));
        for (std::size_t j = 0; j < nodes_.size(); ++j) {
          if (j == *lead) continue;
          nodes_[j].up.store(false);
          ::kill(nodes_[j].proc->pid(), SIGSTOP);
        }
        std::this_thread::sleep_for(12s);
        for (std::size_t j = 0; j < nodes_.size(); ++j) {
          if (j == *lead) continue;
          ::kill(nodes_[j].proc->pid(), SIGCONT);
          nodes_[j].up.store(true);
        }
      }
    } else if (kind == "move") {
      n.up.store(false);
      n.proc->stop();
      n.proc.reset();
      const int old = n.port;
      n.port = torvi::testutil::free_port_pair();
      what += " :" + std::to_string(old) + " -> :" + std::to_string(n.port);
      ok = bring_back(bin_, n);
    } else if (kind == "move-two") {
      // `n` and the node after it, both away at once; both started before either is waited for.
      Node& m = nodes_[(i + 1) % nodes_.size()];
      what = kind + " " + std::string(1, static_cast<char>('a' + i)) + "," +
             std::string(1, static_cast<char>('a' + (i + 1) % nodes_.size()));
      for (Node* x : {&n, &m}) x->up.store(false);
      for (Node* x : {&n, &m}) x->proc->stop();
      for (Node* x : {&n, &m}) {
        x->proc.reset();
        const int old = x->port;
        x->port = torvi::testutil::free_port_pair();
        what += " :" + std::to_string(old) + " -> :" + std::to_string(x->port);
      }
      for (Node* x : {&n, &m}) {
        x->proc = std::make_unique<Proc>(node_args(bin_, x->home, x->port), x->home, x->home / "daemon.log");
      }
      for (Node* x : {&n, &m}) {
        const fs::path tls = x->data() / "tls";
        if (!until(*x->proc, 120, [&] { return ping(tls_channel(tls, x->port)); })) ok = false;
        x->pid.store(x->proc->pid());
        x->set_channel(tls_channel(tls, x->port));
        x->up.store(true);
      }
    } else {  // full restart
      what = kind;
      for (auto& m : nodes_) m.up.store(false);
      for (auto& m : nodes_) m.proc->stop();
      for (auto& m : nodes_) m.proc.reset();
      // Started one after another, as an operator's script does; none waits for the others.
      for (auto& m : nodes_) {
        m.proc =
            std::make_unique<Proc>(node_args(bin_, m.home, m.port), m.home, m.home / "daemon.log");
      }
      for (auto& m : nodes_) {
        const fs::path tls = m.data() / "tls";
        if (!until(*m.proc, 120, [&] { return ping(tls_channel(tls, m.port)); })) ok = false;
        m.pid.store(m.proc->pid());
        m.set_channel(tls_channel(tls, m.port));
        m.up.store(true);
      }
    }
    FaultRecord r{what, since(began), -1};
    if (!ok) {
      std::cout << "fault " << what << ": the node did not come back; see its daemon.log"
                << std::endl;
      return false;
    }
    // Writes resumed when one is acknowledged after the fault began. The end of the run does not
    // cut this wait short (the clients write until the fault thread is done), else a fault near
    // the end would count as writes that never resumed.
    while (counters_.first_ack.load() == 0 && since(began) < every_ + 60) {
      std::this_thread::sleep_for(20ms);
    }
    if (const std::int64_t first = counters_.first_ack.load(); first != 0) {
      r.resume_s = std::chrono::duration<double>(Clock::duration(first - began_ns)).count();
    }
    std::cout << "  fault " << r.what << " at " << std::fixed << std::setprecision(1)
              << std::chrono::duration<double>(began - g_start).count() << " s: away " << std::fixed
              << std::setprecision(1) << r.away_s << " s, next acknowledged write after "
              << r.resume_s << " s" << std::endl;
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
    return true;
  }

  std::string bin_;
  std::vector<Node>& nodes_;
  Counters& counters_;
  double every_;
  mutable std::mutex mu_;
  std::vector<FaultRecord> records_;
  bool failed_ = false;
};

// Every settled file through every node: the number read wrong (after up to `limit` of retries
// for replicas still catching up), with the first few named.
std::size_t check_every_file(const std::vector<std::unique_ptr<Client>>& clients,
                             const std::vector<Node>& nodes, double limit, std::size_t* checked) {
  std::vector<std::pair<std::string, Client::LiveFile>> files;
  std::vector<const Client*> owner;
  for (const auto& c : clients) {
    for (auto& f : c->settled_files()) {
      files.emplace_back(f);
      owner.push_back(c.get());
    }
  }
  *checked = files.size();
  const auto right = [](const std::shared_ptr<::grpc::Channel>& ch, const std::string& path,
                        const Client::LiveFile& f, std::string* got) {
    vfs::ReadRequest q;
    q.set_path(path);
    vfs::ReadResponse r;
    if (!call(ch, &vfs::TorviVFSService::Stub::Read, q, r)) return *got = "no answer", false;
    if (r.is_error()) return *got = r.error_payload().substr(0, 160), false;
    if (r.content() != std::string(f.size, f.fill)) {
      *got = std::to_string(r.content().size()) + " bytes";
      if (!r.content().empty()) *got += " x '" + r.content().substr(0, 1) + "'";
      *got += ", expected " + std::to_string(f.size) + " x '" + std::string(1, f.fill) + "'";
      return false;
    }
    return true;
  };
  std::vector<std::pair<std::size_t, std::size_t>> wrong;  // (file, node)
  for (std::size_t k = 0; k < files.size(); ++k) {
    for (std::size_t i = 0; i < nodes.size(); ++i) wrong.emplace_back(k, i);
  }
  const auto start = Clock::now();
  std::map<std::pair<std::size_t, std::size_t>, std::string> why;
  while (!wrong.empty()) {
    std::vector<std::pair<std::size_t, std::size_t>> again;
    for (const auto& [k, i] : wrong) {
      std::string got;
      if (!right(nodes[i].channel(), files[k].first, files[k].second, &got)) {
        again.emplace_back(k, i);
        why[{k, i}] = got;
      }
    }
    wrong = std::move(again);
    if (wrong.empty() || since(start) >= limit) break;
    std::this_thread::sleep_for(1s);
  }
  for (std::size_t n = 0; n < wrong.size() && n < 10; ++n) {
    const auto& [k, i] = wrong[n];
    std::cout << "  wrong: " << files[k].first << " through node " << static_cast<char>('a' + i)
              << ": " << why[{k, i}] << "\n";
  }
  std::set<std::size_t> told;
  for (const auto& [k, i] : wrong) {
    if (told.size() >= 5 || !told.insert(k).second) continue;
    std::cout << "  what its client did to " << files[k].first << ":\n"
              << owner[k]->history(files[k].first);
  }
  return wrong.size();
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = std::stod(option(argc, argv, "minutes", "5"));
  const int threads = std::stoi(option(argc, argv, "threads", "6"));
  const int files = std::stoi(option(argc, argv, "files", "150")) / std::max(threads, 1);
  const double every = std::stod(option(argc, argv, "sample", "20"));
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  const double fault_every = std::stod(option(argc, argv, "faults", "0"));
  const bool faulty = fault_every > 0;

  char tmpl[] = "/tmp/torvi-soak-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const fs::path root = tmpl;
  std::vector<Node> nodes(3);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].home = root / std::string(1, static_cast<char>('a' + i));
    nodes[i].port = torvi::testutil::free_port_pair();
  }
  nodes[0].proc = start_founder(bin, nodes[0].home, nodes[0].port);
  if (!nodes[0].proc) {
    std::cerr << "founder did not start; see " << nodes[0].home / "daemon.log"
              << "\n";
    return 2;
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    nodes[i].proc = start_joiner(bin, nodes[0].home, nodes[0].port, nodes[i].home, nodes[i].port);
    if (!nodes[i].proc) {
      std::cerr << "node " << i << " did not join; see " << nodes[i].home / "daemon.log"
                << "\n";
      return 2;
    }
  }
  for (auto& n : nodes) {
    n.set_channel(tls_channel(n.data() / "tls", n.port));
    n.pid.store(n.proc->pid());
  }

  std::cout << "soak: 3 nodes, " << threads << " clients, " << files * threads << " file names, "
            << minutes << " min, sample every " << every << " s, load " << loadavg();
  if (faulty) std::cout << ", a fault every " << fault_every << " s";
  std::cout << "\n";
  std::cout
      << "  t(s)  live MiB  ops(w/r/d/rd/mv/cp/lk err)   per node: RSS MiB, fds, threads, data MiB "
         "(content, raft/, *.vesk)\n";

  Counters counters;
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < threads; ++t)
    clients.push_back(std::make_unique<Client>(t, std::max(files, 2), nodes, counters));
  std::atomic<bool> stop{false};
  std::vector<std::thread> running;
  for (auto& c : clients) running.emplace_back([&c, &stop] { c->run(stop); });
  std::atomic<bool> stop_faults{false};
  Faults faults(bin, nodes, counters, fault_every);
  std::thread fault_thread;
  if (faulty) fault_thread = std::thread([&] { faults.run(stop_faults); });

  const auto start = Clock::now();
  std::vector<Figures> base(nodes.size());
  bool based = false;
  std::vector<Figures> last(nodes.size());
  double live_mib = 0;
  for (double next = every;; next += every) {
    while (since(start) < next && since(start) < minutes * 60) std::this_thread::sleep_for(100ms);
    std::uint64_t live = 0;
    for (auto& c : clients) live += c->live_bytes();
    live_mib = static_cast<double>(live) / (1024.0 * 1024.0);
    std::ostringstream row;
    row << std::fixed << std::setprecision(1) << std::setw(6) << since(start) << "  "
        << std::setw(8) << live_mib << "  " << counters.writes << "/" << counters.reads << "/"
        << counters.deletes << "/" << counters.tree_deletes << "/" << counters.renames << "/"
        << counters.copies << "/" << counters.locks << " " << counters.errors;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      last[i] = sample(nodes[i].pid.load(), nodes[i].data());
      const auto& f = last[i];
      row << " | " << f.rss_mib << ", " << f.fds << ", " << f.threads << ", " << f.data_mib << " ("
          << f.content_mib << ", " << f.raft_mib << ", " << f.vesk_mib << ")";
    }
    std::cout << row.str() << std::endl;
    if (!based && since(start) >= 60) {
      base = last;
      based = true;
    }
    if (since(start) >= minutes * 60) break;
  }
  stop_faults = true;
  if (fault_thread.joinable()) fault_thread.join();
  stop = true;
  for (auto& t : running) t.join();
  if (!based) base = last;
  // The end figures once every node is back and the load has stopped.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    last[i] = sample(nodes[i].pid.load(), nodes[i].data());

  // Failed calls are counted apart: a read or copy through a node whose replica has not yet
  // applied the file's last change fails as such a call does without any load (not found, or
  // the size before the change); they are no goal of this bench.
  bool pass = true;
  std::cout << "\nat the end (live set " << std::fixed << std::setprecision(1) << live_mib
            << " MiB):\n";
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto& b = base[i];
    const auto& f = last[i];
    const double data_limit = 4 * live_mib + 64;
    const double rss_limit = b.rss_mib * 1.25 + 16;
    const bool data_ok = f.data_mib <= data_limit;
    const bool rss_ok = f.rss_mib <= rss_limit;
    // Restarts reset memory, descriptors and threads: no goal of the fault mode.
    const bool rss_goal = rss_ok || faulty;
    const bool fds_ok = faulty || std::abs(f.fds - b.fds) <= 16;
    const bool threads_ok = faulty || std::abs(f.threads - b.threads) <= 16;
    pass = pass && data_ok && rss_goal && fds_ok && threads_ok;
    std::cout << "  node " << static_cast<char>('a' + i) << ": data " << f.data_mib
              << " MiB (goal <= " << data_limit << ") " << (data_ok ? "ok" : "FAIL") << "; RSS "
              << b.rss_mib << " -> " << f.rss_mib << " MiB (goal <= " << rss_limit << ") "
              << (rss_ok ? "ok" : "FAIL") << "; fds " << b.fds << " -> " << f.fds << " "
              << (fds_ok ? "ok" : "FAIL") << "; threads " << b.threads << " -> " << f.threads << " "
              << (threads_ok ? "ok" : "FAIL") << "\n";
  }
  std::cout << "operations: " << counters.writes << " writes, " << counters.reads << " reads, "
            << counters.deletes << " deletes, " << counters.tree_deletes << " recursive deletes, "
            << counters.renames << " renames, " << counters.copies << " copies, " << counters.locks
            << " locks, " << counters.errors << " errors (w/r/d/rd/mv/cp/lk:";
  for (const auto& f : counters.failed) std::cout << " " << f;
  std::cout << ")\n";
  if (faulty) {
    const auto records = faults.records();
    double worst = 0;
    bool resumed = true;
    for (const auto& r : records) {
      worst = std::max(worst, r.resume_s);
      resumed = resumed && r.resume_s >= 0;
    }
    const bool both = records.size() >= 2;
    const double calls = static_cast<double>(counters.calls.load());
    const double error_share = calls > 0 ? static_cast<double>(counters.errors.load()) / calls : 1;
    const bool errors_ok = error_share < 0.01;
    std::size_t checked = 0;
    const std::size_t wrong = check_every_file(clients, nodes, 60, &checked);
    std::cout << "faults: " << records.size() << " (founder kill and full restart "
              << (both ? "done" : "MISSING") << "), writes resumed after every fault "
              << (resumed ? "yes" : "NO") << ", slowest " << worst << " s; "
              << (faults.failed() ? "a node did not come back (FAIL); " : "") << "failed calls "
              << std::setprecision(3) << 100 * error_share << "% (goal < 1%) "
              << (errors_ok ? "ok" : "FAIL") << "; " << checked
              << " files read through every node, " << wrong << " readings wrong"
              << (wrong == 0 ? " ok" : " FAIL") << "\n";
    pass = pass && both && resumed && !faults.failed() && errors_ok && wrong == 0;
  }
  std::cout << (pass ? "PASS" : "FAIL") << "\n";
  for (auto& n : nodes) {
    if (n.proc) n.proc->stop();
  }
  if (pass) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::cout << "node directories kept at " << root << "\n";
  }
  return pass ? 0 : 1;
}
