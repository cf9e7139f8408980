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
// --sample=S seconds (default 20) --daemon=PATH.
#include <array>
#include <atomic>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <random>

#include "bench/cluster_procs.h"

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
  std::unique_ptr<Proc> proc;
  std::shared_ptr<::grpc::Channel> channel;
  fs::path data() const { return home / "data"; }
};

struct Counters {
  std::atomic<std::uint64_t> writes{0}, reads{0}, deletes{0}, tree_deletes{0}, renames{0},
      copies{0}, locks{0}, errors{0};
  // Failures by kind: write, read, delete, recursive delete, rename, copy, lock.
  std::array<std::atomic<std::uint64_t>, 7> failed{};
};

template <typename Req, typename Resp, typename Call>
bool call(const std::shared_ptr<::grpc::Channel>& ch, Call method, const Req& q, Resp& r) {
  auto stub = vfs::TorviVFSService::NewStub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  return ((*stub).*method)(&ctx, q, &r).ok();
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
      const auto& ch = nodes_[turn++ % nodes_.size()].channel;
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
    for (const auto& [_, size] : live_) sum += size;
    return sum;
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

  bool write(const std::shared_ptr<::grpc::Channel>& ch, const std::string& path) {
    const std::size_t size = 1024 + rng_() % (63 * 1024);
    vfs::WriteRequest q;
    q.set_path(path);
    q.set_content(std::string(size, static_cast<char>('a' + rng_() % 26)));
    vfs::WriteResponse r;
    counters_.writes.fetch_add(1);
    if (!call(ch, &vfs::TorviVFSService::Stub::Write, q, r) || r.is_error()) return false;
    std::lock_guard lock(mu_);
    live_[path] = size;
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
    return r.content().size() == live_[*path];
  }
  bool remove(const std::shared_ptr<::grpc::Channel>& ch) {
    auto path = any_live();
    if (!path) return true;
    vfs::DeleteRequest q;
    q.set_path(*path);
    vfs::DeleteResponse r;
    counters_.deletes.fetch_add(1);
    if (!call(ch, &vfs::TorviVFSService::Stub::Delete, q, r) || r.is_error()) return false;
    std::lock_guard lock(mu_);
    live_.erase(*path);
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
    if (!call(ch, &vfs::TorviVFSService::Stub::Rename, q, r) || !r.success()) return false;
    std::lock_guard lock(mu_);
    live_[to] = live_[*from];
    live_.erase(*from);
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
    if (!call(ch, &vfs::TorviVFSService::Stub::Copy, q, r) || !r.success()) return false;
    std::lock_guard lock(mu_);
    live_[to] = live_[*from];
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
    if (!call(ch, &vfs::TorviVFSService::Stub::Delete, q, r) || r.is_error()) return false;
    std::lock_guard lock(mu_);
    live_.erase(dir + "/x");
    live_.erase(dir + "/sub/y");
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
  std::map<std::string, std::size_t> live_;
};

}  // namespace

int main(int argc, char** argv) {
  const double minutes = std::stod(option(argc, argv, "minutes", "5"));
  const int threads = std::stoi(option(argc, argv, "threads", "6"));
  const int files = std::stoi(option(argc, argv, "files", "150")) / std::max(threads, 1);
  const double every = std::stod(option(argc, argv, "sample", "20"));
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);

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
  for (auto& n : nodes) n.channel = tls_channel(n.data() / "tls", n.port);

  std::cout << "soak: 3 nodes, " << threads << " clients, " << files * threads << " file names, "
            << minutes << " min, sample every " << every << " s, load " << loadavg() << "\n";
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
      last[i] = sample(nodes[i].proc->pid(), nodes[i].data());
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
  stop = true;
  for (auto& t : running) t.join();
  if (!based) base = last;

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
    const bool fds_ok = std::abs(f.fds - b.fds) <= 16;
    const bool threads_ok = std::abs(f.threads - b.threads) <= 16;
    pass = pass && data_ok && rss_ok && fds_ok && threads_ok;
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
  std::cout << (pass ? "PASS" : "FAIL") << "\n";
  for (auto& n : nodes) n.proc->stop();
  if (pass) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::cout << "node directories kept at " << root << "\n";
  }
  return pass ? 0 : 1;
}
