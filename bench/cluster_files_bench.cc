// Files in a replicated zone beside etcd, as a user's client meets both, in the same run:
// a 3-node cluster of real daemons over mutual TLS (one founder with the zone "shared" mounted
// at /shared, two nodes joined with tokens) and a 3-member etcd on loopback (plaintext, its
// default fsync), started by this bench and stopped by pid.
//   write  N clients (one connection each) Write new files of 256 B and 4 KiB into /shared
//          through the node that leads the zone when the turn starts (asked with GetClusterInfo;
//          under load the lead can move, and a write through a follower is forwarded), beside N
//          clients putting keys of the same size to etcd's leader. Goals: at 8 and 32 clients at
//          least 1.0x etcd's rate; at 1 client a p50 at most 1.5x etcd's. The floor, in the same
//          round and with the same client count: etcd's path plus the one sync a zone adds over it,
//          the durable apply commit. Each client puts to etcd's leader, then hands a zone-sized row
//          to three appliers (one vesk file each, beside the nodes' files: the three replicas'
//          state files), each of which commits everything queued as one durable transaction, as a
//          node's apply does; the call ends once the first (the writer's) has committed the row,
//          the other two load the disk as followers' applies do. Where the floor's rate is below
//          etcd's, or its 1-client p50 above 1.5x etcd's, that goal is out of reach on this machine
//          whatever the rest of the path costs. CPU per write: the writing node's and all three
//          nodes' CPU time per written file (idle ticks and heartbeats included), beside etcd's
//          leader and all three members per put, read from /proc when each turn's clock starts and
//          stops.
//   read   N clients Read those files through a joined node that did not write them (its own
//          replica; c when b leads the zone), beside N clients
//          reading the keys with a serializable range from an etcd follower. Goal: at least 1.0x
//          etcd's rate at 1, 8, 32 and 64 clients, and a rate at 32 clients no lower than at 8.
//   again  the same clients read the same files once more: a first read fetched each file from its
//          writer, so now all are on the read node, as every key is on etcd's follower.
//   ping   (the floor under read) N clients Ping the same joined node over the same mutual TLS:
//          the call path without the file system, against the same etcd reads. A read can be
//          no faster than this. Beside it the same clients Ping a `serve-local` daemon
//          (plaintext, nobody named): node / serve-local is what TLS and naming the caller cost
//          a call (goal at 8 clients: at least 0.8).
//   skeleton (the transport's floor under every read) the same clients Read the same paths from a
//          skeleton server (the node's own server start over the same mutual TLS, one Read route
//          answered from memory): where its rate is below etcd's, the read goal is out of reach on
//          this transport and machine whatever the node does.
//   fetch  (the floor under a first read) the same clients Read files of the same size through a
//          relay that stands for the read node and fetches each with one ReadBlob call from a blob
//          server that stands for the writer (see the skeletons below; at most 8 fetches on the
//          wire at once and the rest waiting their turn, as a node fetches from one peer), at the
//          same client counts against the same etcd reads. Beside it: "mixed", the read row as it would be had its
//          first reads (at the share measured) cost only the floor's fetch, and our first reads'
//          own rate over the floor's, derived from the read and again turns; and "read (floor)",
//          the whole read row's floor: its first reads at the fetch floor's rate, the rest at the
//          skeleton's. A follower holds no bytes before their first read, so where this is below
//          etcd's rate the read goal is out of reach at the measured share of first reads.
// Rounds alternate which system goes first. Options: --clients=1,8,32,64 --sizes=256,4096 (file
// sizes, bytes) --seconds=S per turn
// (default 2) --rounds=N (default 3) --daemon=PATH; --reads-only writes the files to read in turns
// of at most 1 s without the floor and reports the read and ping rows only; --write-seconds=S sets the
// write turn's length (more files to read, so longer first-read turns); --baseline=PATH (reads
// only) runs a second cluster of another build beside the first, each round's turns of both
// against the same etcd turns, rows of the baseline marked "base"; --first-turn reads, before the
// read turn, every file it would read first once ("first" rows: first reads timed alone, over the
// fetch floor's rate; the read turn then has none, and "mixed (ours)" is the read row as it would
// have been, from the first and again turns at the share it would have had; each round then also
// prints the writer's CPU and switches per ReadBlob over the first turn beside the floor's blob
// server's per fetch); --marks prints each
// read and ping turn's start and end on CLOCK_MONOTONIC (perf record -k CLOCK_MONOTONIC on the read
// node, then perf report --time, splits a profile by turn). The read node's CPU per read and per
// Ping is reported beside the rates, beside the etcd follower's CPU per read of the same round,
// with its context switches per call (over the threads it
// has at the end of the turn), and the cores the whole machine left idle over our turn and over
// etcd's (median): a turn that leaves cores idle is held by how long its calls wait, not by CPU.
// Without etcd on PATH it says so and exits 0.
#include <grpcpp/generic/generic_stub.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>

// Before the generated VFS headers: these name ::grpc from inside namespace torvi, where the
// generated torvi::grpc would otherwise be found first.
#include "lib/platform/platform.h"
#include "lib/transport_primitives/tls.h"
#include "lib/wire/vfs_codec.h"
#include "raft/transport/node_server.h"
#include "transport/grpc/lock_checks.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_service.h"

#include "bench/cluster_procs.h"
#include "bench/etcd_peer.h"
#include "bench/skeleton_server.h"
#include "proto/raft.grpc.pb.h"
#include "raft/storage/vesk_store.h"

namespace {

namespace fs = std::filesystem;
namespace vfs = torvi::grpc::vfs;
using namespace torvi::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double cpu_seconds(pid_t pid) { return process_cpu_seconds(pid); }
double cpu_seconds(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) sum += cpu_seconds(p);
  return sum;
}

// The apply commits of the floor: three appliers, one file each, each committing what is queued
// as one durable transaction. A row counts as applied once the first applier committed it.
class ApplyFloor {
 public:
  static std::unique_ptr<ApplyFloor> open(const fs::path& dir) {
    auto floor = std::unique_ptr<ApplyFloor>(new ApplyFloor());
    for (int i = 0; i < 3; ++i) {
      auto store = torvi::raft::VeskStore::open(dir / ("state-" + std::to_string(i) + ".vesk"));
      if (!store) return nullptr;
      auto tree = store->tree("metadata");
      if (!tree) return nullptr;
      floor->replicas_.push_back(std::make_unique<Replica>(Replica{std::move(*store), std::move(*tree), {}, 0, {}}));
    }
    for (auto& r : floor->replicas_) r->thread = std::thread([f = floor.get(), rp = r.get()] { f->run(*rp); });
    return floor;
  }
  ~ApplyFloor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (auto& r : replicas_) r->thread.join();
  }
  bool apply(const std::string& key, const torvi::raft::ByteString& row) {
    std::unique_lock lock(mu_);
    for (auto& r : replicas_) r->queue.emplace_back(key, row);
    const std::uint64_t ticket = ++submitted_;
    queued_.notify_all();
    applied_.wait(lock, [&] { return failed_ || replicas_.front()->done >= ticket; });
    return !failed_;
  }

 private:
  struct Replica {
    torvi::raft::VeskStore store;
    torvi::raft::VeskTree tree;
    std::deque<std::pair<std::string, torvi::raft::ByteString>> queue;
    std::uint64_t done = 0;
    std::thread thread;
  };
  ApplyFloor() = default;
  void run(Replica& r) {
    for (;;) {
      std::deque<std::pair<std::string, torvi::raft::ByteString>> taken;
      {
        std::unique_lock lock(mu_);
        queued_.wait(lock, [&] { return stopping_ || !r.queue.empty(); });
        if (r.queue.empty()) return;
        taken.swap(r.queue);
      }
      auto batch = r.tree.batch();
      for (const auto& [key, row] : taken) batch.insert(torvi::raft::key_bytes(key), row);
      const bool ok = std::move(batch).apply().has_value();
      {
        std::lock_guard lock(mu_);
        r.done += taken.size();
        if (!ok) failed_ = true;
      }
      applied_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable queued_, applied_;
  std::vector<std::unique_ptr<Replica>> replicas_;
  std::uint64_t submitted_ = 0;
  bool stopping_ = false, failed_ = false;
};

// ---- the first read's floor: two skeleton processes started from this program ----
// What a first read cannot leave out: the client's call to the read node over mutual TLS, and one
// unary content call from that node to the file's writer over mutual TLS, answered with the
// bytes of a file on disk. Both skeletons start the node's own server (its TLS set-up, limits and
// request threads) with one route and nothing else: no caller naming, no file system, no thread
// hand-off beyond gRPC's own.
//   --serve-blobs=PORT --tls-dir=DIR --blob-dir=DIR   the writer: ReadBlob answered on the request
//       thread that took the call with the bytes of DIR/<content id>, read from disk per call;
//   --serve-relay=PORT --tls-dir=DIR --blob-port=PORT the read node: Read answered with the content
//       one ReadBlob call to the blob server brought (the read's path is the content id), over one
//       channel with the node's certificate; the answer leaves from gRPC's callback thread.

constexpr const char* kReadBlobPath = "/torvi.raft.ZoneApiService/ReadBlob";

// The floor under every read (`--serve-read-skeleton=PORT --tls-dir=DIR`): the node's own server
// start with one Read route, served on the threads that poll as the node serves a Read, that
// answers from memory with content of the
// read's size (4 KiB when the path names that size, else 256 B) and does nothing else. No read
// through a node, on the same transport and machine, can pass its rate.
int serve_read_skeleton(int port, const std::string& tls_dir) {
  auto answer = [](std::shared_ptr<torvi::transport::CallContext> call) {
    const auto& req = call->request_as<vfs::ReadRequest>();
    vfs::ReadResponse reply;
    reply.set_content(std::string(req.path().find("s4096") != std::string::npos ? 4096 : 256, 'x'));
    call->reply(reply);
  };
  const std::string path = std::string(torvi::wire::kVfsServicePrefix) + "Read";
  const torvi::wire::VfsMethod* method = torvi::wire::find_vfs_method(path);
  if (method == nullptr) return 1;
  return serve_one_route(port, tls_dir, path, method->request, answer, false);
}

int serve_blobs(int port, const std::string& tls_dir, const std::string& blob_dir) {
  auto answer = [blob_dir](std::shared_ptr<torvi::transport::CallContext> call) {
    const std::string& id = call->request_as<torvi::raft::ReadBlobRequest>().content_id();
    torvi::raft::ReadBlobResponse rest;
    if (id.empty() || id.front() == '.' || id.find('/') != std::string::npos) {
      rest.set_error("no such content");
      return call->reply(rest);
    }
    const int fd = ::open((blob_dir + "/" + id).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      rest.set_error("no such content");
      return call->reply(rest);
    }
    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n =
          ::pread(fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    content.resize(got);
    call->reply_around(rest, torvi::raft::ReadBlobResponse::kContentFieldNumber,
                       std::move(content));
  };
  return serve_one_route(port, tls_dir, kReadBlobPath, torvi::raft::ReadBlobRequest::descriptor(),
                         answer, true);
}

// A node keeps at most this many fetches on the wire to one peer.
constexpr std::size_t kRelayPlacesPerPeer = 8;

int serve_relay(int port, const std::string& tls_dir, int blob_port) {
  // One channel to the writer for all calls, held for the life of the process: a call's state
  // released on gRPC's callback thread never holds its last reference.
  auto upstream = std::make_shared<::grpc::GenericStub>(tls_channel(tls_dir, blob_port));
  // At most as many fetches on the wire to the writer as a node lets one peer have; the rest wait
  // in arrival order, so that the floor pays the same queueing as the node's first reads do.
  struct Places {
    std::mutex mu;
    std::size_t on_wire = 0;
    std::deque<std::function<void()>> waiting;
    void enter(std::function<void()> fetch) {
      {
        std::lock_guard lock(mu);
        if (on_wire >= kRelayPlacesPerPeer) {
          waiting.push_back(std::move(fetch));
          return;
        }
        ++on_wire;
      }
      fetch();
    }
    void leave() {
      std::function<void()> next;
      {
        std::lock_guard lock(mu);
        if (waiting.empty()) {
          --on_wire;
          return;
        }
        next = std::move(waiting.front());
        waiting.pop_front();
      }
      next();
    }
  };
  auto places = std::make_shared<Places>();
  auto answer = [upstream, places](std::shared_ptr<torvi::transport::CallContext> call) {
    struct Fetch {
      ::grpc::ClientContext ctx;
      ::grpc::ByteBuffer in, out;
    };
    auto f = std::make_shared<Fetch>();
    torvi::raft::ReadBlobRequest req;
    req.set_content_id(call->request_as<vfs::ReadRequest>().path());
    ::grpc::Slice slice(req.SerializeAsString());
    f->in = ::grpc::ByteBuffer(&slice, 1);
    places->enter([upstream, places, f, call] {
      // The deadline runs from the start of the fetch, as the node's does once it has its place.
      f->ctx.set_deadline(std::chrono::system_clock::now() + 10s);
      upstream->UnaryCall(
          &f->ctx, kReadBlobPath, ::grpc::StubOptions(), &f->in, &f->out,
          [f, call, places](const ::grpc::Status& status) {
            // The next waiting fetch starts once this one's reply is on its way.
            struct Leave {
              Places& places;
              ~Leave() { places.leave(); }
            } leave{*places};
            vfs::ReadResponse rest;
            std::vector<::grpc::Slice> slices;
            torvi::raft::ReadBlobResponse blob;
            std::string bytes;
            if (status.ok() && f->out.Dump(&slices).ok()) {
              for (const auto& s : slices)
                bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
            }
            if (!status.ok() || !blob.ParseFromString(bytes) || !blob.error().empty()) {
              rest.set_is_error(true);
              return call->reply(rest);
            }
            rest.set_size(blob.content().size());
            call->reply_around(rest, vfs::ReadResponse::kContentFieldNumber,
                               std::move(*blob.mutable_content()));
          });
    });
  };
  const std::string path = std::string(torvi::wire::kVfsServicePrefix) + "Read";
  // Taken by the threads that poll, as the node takes a Read.
  return serve_one_route(port, tls_dir, path, vfs::ReadRequest::descriptor(), answer, false);
}

// ---- one measured turn ----

struct Turn {
  double rate = 0;
  double p50_us = 0;
  std::uint64_t failed = 0;
  std::uint64_t done = 0;
  double cpu_us = 0, cpu_all_us = 0;  // per completed call: the serving process's, all members'
  // Per completed call: the serving process's context switches (voluntary and forced, over its
  // threads; those of threads that ended during the turn are not counted).
  double switches = 0;
  // Cores the whole machine left idle over the turn, on average: where a turn leaves cores idle,
  // its rate is set by how long each call waits, not by CPU.
  double idle_cores = 0;
};

// Seconds all cores of the machine have spent idle (waiting for I/O included) since boot.
double machine_idle_seconds() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait) || cpu != "cpu") return 0;
  static const long ticks = ::sysconf(_SC_CLK_TCK);
  return static_cast<double>(idle + iowait) / static_cast<double>(ticks > 0 ? ticks : 100);
}

// CPU of the serving process and of all members, read when a turn's clock starts and stops.
struct CpuWatch {
  pid_t serving = 0;
  std::vector<pid_t> all;
  double serving_at = 0, all_at = 0;
  std::uint64_t switches_at = 0;
  double idle_at = 0;
  Clock::time_point started{};
  void start() {
    serving_at = cpu_seconds(serving), all_at = cpu_seconds(all);
    switches_at = thread_switches(serving);
    idle_at = machine_idle_seconds();
    started = Clock::now();
  }
  void stop(Turn& t) const {
    if (t.done == 0) return;
    t.cpu_us = (cpu_seconds(serving) - serving_at) * 1e6 / static_cast<double>(t.done);
    t.cpu_all_us = (cpu_seconds(all) - all_at) * 1e6 / static_cast<double>(t.done);
    const std::uint64_t now = thread_switches(serving);
    t.switches = static_cast<double>(now > switches_at ? now - switches_at : 0) /
                 static_cast<double>(t.done);
    if (const double wall = since(started); wall > 0) {
      t.idle_cores = (machine_idle_seconds() - idle_at) / wall;
    }
  }
};

// `clients` threads, each with its own channel from `make` and its own sequence of calls
// `op(caller_state, client, i)`, for `seconds`.
template <typename State>
Turn run_turn(int clients, double seconds, const std::function<std::unique_ptr<State>(int)>& make,
              const std::function<bool(State&, int, std::uint64_t)>& op, CpuWatch* cpu = nullptr) {
  std::vector<std::unique_ptr<State>> states;
  for (int c = 0; c < clients; ++c) states.push_back(make(c));
  std::atomic<bool> go{false}, stop{false};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mu;
  std::vector<double> lat;
  std::uint64_t done = 0;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      mine.reserve(1 << 14);
      while (!go.load()) std::this_thread::yield();
      std::uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        if (op(*states[static_cast<std::size_t>(c)], c, i++)) {
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mu);
      done += mine.size();
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  if (cpu) cpu->start();
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  Turn t;
  t.done = done;
  if (cpu) cpu->stop(t);
  t.rate = static_cast<double>(done) / since(start);
  t.p50_us = lat.empty() ? 0 : median_of(lat);
  t.failed = failed.load();
  return t;
}

// `clients` threads as run_turn's, each making `count(client)` calls once, from i = 0; the rate
// is over the time until the last has made its last call.
template <typename State>
Turn run_each(int clients, const std::function<std::unique_ptr<State>(int)>& make,
              const std::function<std::uint64_t(int)>& count,
              const std::function<bool(State&, int, std::uint64_t)>& op, CpuWatch* cpu = nullptr,
              CpuWatch* also = nullptr, Turn* also_turn = nullptr) {
  std::vector<std::unique_ptr<State>> states;
  for (int c = 0; c < clients; ++c) states.push_back(make(c));
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> failed{0};
  std::mutex mu;
  std::vector<double> lat;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      while (!go.load()) std::this_thread::yield();
      const std::uint64_t n = count(c);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        if (op(*states[static_cast<std::size_t>(c)], c, i)) {
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        } else {
          ++failed;
        }
      }
      std::lock_guard lock(mu);
      lat.insert(lat.end(), mine.begin(), mine.end());
    });
  }
  if (cpu) cpu->start();
  if (also) also->start();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Turn t;
  t.done = lat.size();
  if (cpu) cpu->stop(t);
  if (also && also_turn) {
    *also_turn = Turn{};
    also_turn->done = t.done;
    also->stop(*also_turn);
  }
  t.rate = static_cast<double>(t.done) / since(start);
  t.p50_us = lat.empty() ? 0 : median_of(lat);
  t.failed = failed.load();
  return t;
}

std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  }
  return out;
}

struct VfsClient {
  std::unique_ptr<vfs::TorviVFSService::Stub> stub;
};
struct EtcdClient {
  std::unique_ptr<RawCaller> raw;
};

// Clients are connected (handshake done, first call answered) before a turn's clock starts.
std::unique_ptr<VfsClient> vfs_client(std::shared_ptr<::grpc::Channel> ch) {
  ping(ch);
  return std::make_unique<VfsClient>(VfsClient{vfs::TorviVFSService::NewStub(ch)});
}
std::unique_ptr<EtcdClient> etcd_client(int port) {
  auto c = std::make_unique<EtcdClient>(EtcdClient{std::make_unique<RawCaller>(plain_channel(port))});
  c->raw->call("/etcdserverpb.Maintenance/Status", "", nullptr);
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string port = option(argc, argv, "serve-blobs", ""); !port.empty()) {
    return serve_blobs(std::atoi(port.c_str()), option(argc, argv, "tls-dir", ""),
                       option(argc, argv, "blob-dir", ""));
  }
  if (const std::string port = option(argc, argv, "serve-read-skeleton", ""); !port.empty()) {
    return serve_read_skeleton(std::atoi(port.c_str()), option(argc, argv, "tls-dir", ""));
  }
  if (const std::string port = option(argc, argv, "serve-relay", ""); !port.empty()) {
    return serve_relay(std::atoi(port.c_str()), option(argc, argv, "tls-dir", ""),
                       std::atoi(option(argc, argv, "blob-port", "0").c_str()));
  }
  if (!etcd_on_path()) {
    std::printf("cluster_files_bench: skipped (no etcd on PATH; scripts/setup installs etcd-server)\n");
    return 0;
  }
  const std::string bin = option(argc, argv, "daemon", TORVID_CLUSTER_BIN);
  const auto clients = parse_list(option(argc, argv, "clients", "1,8,32,64"));
  std::vector<std::size_t> sizes;
  for (int s : parse_list(option(argc, argv, "sizes", "256,4096")))
    if (s > 0) sizes.push_back(static_cast<std::size_t>(s));
  const double seconds = std::max(0.2, std::atof(option(argc, argv, "seconds", "2").c_str()));
  const int rounds = std::max(1, std::atoi(option(argc, argv, "rounds", "3").c_str()));
  auto flag = [&](std::string_view name) {
    for (int i = 1; i < argc; ++i)
      if (argv[i] == "--" + std::string(name)) return true;
    return false;
  };
  const std::string baseline = option(argc, argv, "baseline", "");
  const bool reads_only = flag("reads-only") || !baseline.empty();
  const bool marks = flag("marks");
  const bool first_turn = flag("first-turn");
  double write_seconds = reads_only ? std::min(seconds, 1.0) : seconds;
  if (const std::string w = option(argc, argv, "write-seconds", ""); !w.empty())
    write_seconds = std::max(0.2, std::atof(w.c_str()));
  char tmpl[] = "/var/tmp/torvi-files-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path base = tmpl;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "cluster_files_bench: %s; logs under %s\n", why.c_str(), base.c_str());
    return 1;
  };
  const int pa = torvi::testutil::free_port_pair(), pb = torvi::testutil::free_port_pair(),
            pc = torvi::testutil::free_port_pair();
  auto a = start_founder(bin, base / "a", pa);
  if (!a) return fail("the founding node did not start");
  auto b = start_joiner(bin, base / "a", pa, base / "b", pb);
  if (!b) return fail("node b did not join");
  auto c = start_joiner(bin, base / "a", pa, base / "c", pc);
  if (!c) return fail("node c did not join");
  // The same cluster of the baseline build, beside the one under test.
  int qa = 0, qb = 0, qc = 0;
  std::unique_ptr<Proc> base_a, base_b, base_c;
  if (!baseline.empty()) {
    qa = torvi::testutil::free_port_pair(), qb = torvi::testutil::free_port_pair(), qc = torvi::testutil::free_port_pair();
    const fs::path home = base / "base";
    fs::create_directories(home);
    base_a = start_founder(baseline, home / "a", qa);
    if (!base_a) return fail("the baseline's founding node did not start");
    base_b = start_joiner(baseline, home / "a", qa, home / "b", qb);
    if (!base_b) return fail("the baseline's node b did not join");
    base_c = start_joiner(baseline, home / "a", qa, home / "c", qc);
    if (!base_c) return fail("the baseline's node c did not join");
  }
  Etcd etcd;
  if (!etcd.start(base / "etcd")) return fail("etcd did not start");
  const auto lead = etcd.leader();
  if (!lead) return fail("etcd elected no leader");
  const std::size_t follower = (*lead + 1) % 3;
  CpuWatch etcd_cpu{etcd.pids[*lead], etcd.pids};
  CpuWatch etcd_read_cpu{etcd.pids[follower], {etcd.pids[follower]}};
  // Ping on serve-local (plaintext, no caller named) beside Ping through the TLS read node: what
  // TLS and naming the caller cost a call.
  const int local_port = torvi::testutil::free_port_pair();
  fs::create_directories(base / "local");
  Proc local({bin, "serve-local", "--port", std::to_string(local_port)}, base / "local",
             base / "local" / "daemon.log");
  if (!until(local, 60, [&] { return ping(plain_channel(local_port)); })) {
    return fail("serve-local did not answer");
  }
  CpuWatch local_cpu{local.pid(), {local.pid()}};
  // The floor's apply commits go to files of their own on the nodes' disk.
  auto apply_floor = ApplyFloor::open(base / "floor");
  if (!apply_floor) return fail("the floor's state files did not open");
  // The first read's floor: the writer's side with node a's certificate and files of both sizes on
  // the nodes' disk, the read node's side with node b's certificate.
  constexpr int kFloorFiles = 64;
  const fs::path blob_dir = base / "floor-blobs";
  fs::create_directories(blob_dir);
  auto floor_id = [](std::size_t size, std::uint64_t k) {
    return "s" + std::to_string(size) + "-" + std::to_string(k % kFloorFiles);
  };
  for (std::size_t size : {std::size_t{256}, std::size_t{4096}}) {
    for (int k = 0; k < kFloorFiles; ++k)
      std::ofstream(blob_dir / floor_id(size, k)) << std::string(size, 'x');
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path reader_tls = base / "b" / "data" / "tls";
  const int blob_port = torvi::testutil::free_port_pair(),
            relay_port = torvi::testutil::free_port_pair();
  Proc blob_server(
      {self, "--serve-blobs=" + std::to_string(blob_port),
       "--tls-dir=" + (base / "a" / "data" / "tls").string(), "--blob-dir=" + blob_dir.string()},
      base, base / "floor-blobs.log");
  Proc relay({self, "--serve-relay=" + std::to_string(relay_port),
              "--tls-dir=" + reader_tls.string(), "--blob-port=" + std::to_string(blob_port)},
             base, base / "floor-relay.log");
  auto relay_read = [&](vfs::TorviVFSService::Stub& stub, std::size_t size, std::uint64_t k) {
    vfs::ReadRequest req;
    req.set_path(floor_id(size, k));
    vfs::ReadResponse resp;
    ::grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub.Read(&ctx, req, &resp).ok() && resp.content().size() == size;
  };
  if (!until(relay, 30, [&] {
        return blob_server.alive() &&
               relay_read(*vfs::TorviVFSService::NewStub(tls_channel(reader_tls, relay_port)), 256,
                          0);
      })) {
    return fail("the first read's floor did not answer");
  }
  CpuWatch floor_cpu{relay.pid(), {relay.pid(), blob_server.pid()}};
  const int skeleton_port = torvi::testutil::free_port_pair();
  Proc read_skeleton({self, "--serve-read-skeleton=" + std::to_string(skeleton_port),
                      "--tls-dir=" + reader_tls.string()},
                     base, base / "read-skeleton.log");
  if (!until(read_skeleton, 30, [&] {
        return relay_read(*vfs::TorviVFSService::NewStub(tls_channel(reader_tls, skeleton_port)),
                          256, 0);
      })) {
    return fail("the read skeleton did not answer");
  }
  CpuWatch skeleton_cpu{read_skeleton.pid(), {read_skeleton.pid()}};
  std::printf(
      "cluster_files_bench: nodes a %d b %d c %d, etcd leader m%zu, floor relay %d blobs %d; %.1f "
      "s per turn, "
      "%d rounds\n",
      a->pid(), b->pid(), c->pid(), *lead, relay.pid(), blob_server.pid(), seconds, rounds);

  struct Node {
    const char* name;
    fs::path tls;
    int port;
    pid_t pid;
  };
  // One cluster's nodes and what a turn did through them: the cluster under test, and with
  // --baseline the same cluster of another build beside it.
  struct Side {
    std::string label;  // "" for the cluster under test
    std::vector<Node> nodes;
    CpuWatch write_cpu, read_cpu;
    std::vector<std::vector<std::uint64_t>> written;
    std::uint64_t span = 1;
    Turn ow, orr, again, op, first;
    Turn first_writer;  // the first turn as the writer served it: CPU and switches per read
    const Node* writer = nullptr;
    const Node* lead_after = nullptr;
    // The joined node the round reads through: b, or c when b took the lead and wrote the files
    // (reads through the writer would fetch nothing).
    const Node* reader = nullptr;
  };
  auto side_of = [&](std::string label, const fs::path& home, int p0, int p1, int p2, const Proc& x, const Proc& y,
                     const Proc& z) {
    Side s;
    s.label = std::move(label);
    s.nodes = {{"a", home / "a" / "data" / "tls", p0, x.pid()},
               {"b", home / "b" / "data" / "tls", p1, y.pid()},
               {"c", home / "c" / "data" / "tls", p2, z.pid()}};
    s.write_cpu = CpuWatch{x.pid(), {x.pid(), y.pid(), z.pid()}};
    s.read_cpu = CpuWatch{y.pid(), {y.pid()}};
    return s;
  };
  std::vector<Side> sides;
  sides.push_back(side_of("", base, pa, pb, pc, *a, *b, *c));
  if (base_a) sides.push_back(side_of("base ", base / "base", qa, qb, qc, *base_a, *base_b, *base_c));
  // The node that leads zone "shared" now (the founder when none says so).
  auto zone_leader = [&](const Side& side) -> const Node& {
    for (const auto& node : side.nodes) {
      auto stub = torvi::raft::ZoneApiService::NewStub(tls_channel(node.tls, node.port));
      torvi::raft::GetClusterInfoRequest req;
      req.set_zone_id("shared");
      torvi::raft::GetClusterInfoResponse resp;
      ::grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      if (stub->GetClusterInfo(&ctx, req, &resp).ok() && resp.is_leader()) return node;
    }
    return side.nodes.front();
  };
  // Every turn writes names of its own: the round, the size, the client count and the client.
  auto path_of = [](const std::string& tag, int client, std::uint64_t i) {
    return "/shared/" + tag + "-" + std::to_string(client) + "-" + std::to_string(i);
  };
  struct Row {
    std::string name;
    std::vector<double> ratios, p50_ratios, floor_ratios, floor_etcd_ratios, floor_p50_ratios, floor_etcd_p50_ratios;
    double ours_rate = 0, etcd_rate = 0, ours_p50 = 0, etcd_p50 = 0, floor_rate = 0, floor_p50 = 0;
    double ours_cpu = 0, ours_cpu_all = 0, etcd_cpu = 0, etcd_cpu_all = 0;
    std::vector<double> read_cpu;  // the read node's CPU per read or Ping, us
    std::vector<double> read_switches;  // and its context switches per read or Ping
    std::vector<double> read_idle;      // and the cores the machine left idle meanwhile
    std::vector<double> etcd_idle;      // the same over etcd's turn
    std::vector<double> etcd_read_cpu;  // the etcd follower's CPU per read beside it, us
    std::vector<double> node_local;     // Ping: through the TLS read node / on serve-local
    std::vector<double>
        floor_share;  // first reads: our derived first-read rate / the fetch floor's
    std::vector<double> round_rates;  // calls/s in each round, ours (or the floor's) and etcd's
    std::vector<double> round_etcd_rates;
  };
  std::vector<Row> rows;
  auto row = [&](const std::string& name) -> Row& {
    for (auto& r : rows)
      if (r.name == name) return r;
    rows.push_back(
        Row{name, {}, {}, {}, {}, {}, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    return rows.back();
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t size : sizes) {
      const std::string content(size, 'x');
      for (int n : clients) {
        const std::string tag = "r" + std::to_string(r) + "s" + std::to_string(size) + "n" + std::to_string(n);
        Turn ew, er, fw;
        auto ours_write = [&](Side& side) {
          side.writer = &zone_leader(side);
          side.write_cpu.serving = side.writer->pid;
          side.reader = side.writer == &side.nodes[1] ? &side.nodes[2] : &side.nodes[1];
          side.read_cpu = CpuWatch{side.reader->pid, {side.reader->pid}};
          // The files each client wrote: a read goes only to those (a failed write leaves a gap).
          side.written.assign(static_cast<std::size_t>(n), {});
          side.ow = run_turn<VfsClient>(
              n, write_seconds,
              [&](int) { return vfs_client(tls_channel(side.writer->tls, side.writer->port)); },
              [&](VfsClient& s, int cl, std::uint64_t i) {
                vfs::WriteRequest req;
                req.set_path(path_of(tag, cl, i));
                req.set_content(content);
                vfs::WriteResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                const bool ok = s.stub->Write(&ctx, req, &resp).ok() && !resp.is_error();
                if (ok) side.written[static_cast<std::size_t>(cl)].push_back(i);
                return ok;
              },
              &side.write_cpu);
          std::uint64_t least = ~std::uint64_t{0};
          for (const auto& w : side.written) least = std::min<std::uint64_t>(least, w.size());
          side.span = std::max<std::uint64_t>(1, least);
          side.lead_after = &zone_leader(side);
        };
        auto etcd_write = [&] {
          ew = run_turn<EtcdClient>(
              n, write_seconds,
              [&](int) { return etcd_client(etcd.client_ports[*lead]); },
              [&](EtcdClient& s, int cl, std::uint64_t i) {
                return s.raw->call("/etcdserverpb.KV/Put", etcd_put_request(path_of(tag, cl, i), content), nullptr);
              },
              &etcd_cpu);
        };
        // etcd's put, then the durable apply commits of a row the size of a zone file row.
        const torvi::raft::ByteString floor_row(160, 'r');
        auto floor_write = [&] {
          fw = run_turn<EtcdClient>(
              n, seconds, [&](int) { return etcd_client(etcd.client_ports[*lead]); },
              [&](EtcdClient& s, int cl, std::uint64_t i) {
                const std::string name = path_of("floor-" + tag, cl, i);
                if (!s.raw->call("/etcdserverpb.KV/Put", etcd_put_request(name, content), nullptr)) return false;
                return apply_floor->apply(name, floor_row);
              });
        };
        // Rounds alternate which system goes first; with a baseline, which build too.
        std::vector<Side*> order;
        for (auto& s : sides) order.push_back(&s);
        if (r % 2 == 1) std::reverse(order.begin(), order.end());
        if (r % 2 == 0) {
          for (Side* s : order) ours_write(*s);
          etcd_write();
          if (!reads_only) floor_write();
        } else {
          if (!reads_only) floor_write();
          etcd_write();
          for (Side* s : order) ours_write(*s);
        }
        // A mark on CLOCK_MONOTONIC, the clock perf can stamp its samples with.
        auto mark = [&](const Side& side, const char* what, const std::function<void()>& turn) {
          timespec t0{}, t1{};
          ::clock_gettime(CLOCK_MONOTONIC, &t0);
          turn();
          ::clock_gettime(CLOCK_MONOTONIC, &t1);
          if (marks) {
            std::printf("  mark %s %s%s %ld.%06ld,%ld.%06ld\n", tag.c_str(), side.label.c_str(), what, (long)t0.tv_sec,
                        t0.tv_nsec / 1000, (long)t1.tv_sec, t1.tv_nsec / 1000);
          }
        };
        // Reads go over the files each client wrote, from the first on, round and round.
        const std::uint64_t etcd_span = sides.front().span;
        auto ours_read = [&](Side& side, Turn& out) {
          const Node& reader = *side.reader;
          out = run_turn<VfsClient>(
              n, seconds,
              [&](int) { return vfs_client(tls_channel(reader.tls, reader.port)); },
              [&](VfsClient& s, int cl, std::uint64_t i) {
                vfs::ReadRequest req;
                const auto& mine = side.written[static_cast<std::size_t>(cl)];
                req.set_path(path_of(tag, cl, mine.empty() ? 0 : mine[i % std::min<std::uint64_t>(side.span, mine.size())]));
                vfs::ReadResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                return s.stub->Read(&ctx, req, &resp).ok() && resp.content().size() == content.size();
              },
              &side.read_cpu);
        };
        auto etcd_read = [&] {
          er = run_turn<EtcdClient>(
              n, seconds, [&](int) { return etcd_client(etcd.client_ports[follower]); },
              [&](EtcdClient& s, int cl, std::uint64_t i) {
                std::string reply;
                return s.raw->call("/etcdserverpb.KV/Range", etcd_serializable_range_request(path_of(tag, cl, i % etcd_span)),
                                   &reply) &&
                       reply.size() > content.size();
              },
              &etcd_read_cpu);
        };
        auto ours_ping = [&](Side& side) {
          const Node& reader = *side.reader;
          side.op = run_turn<VfsClient>(
              n, seconds,
              [&](int) { return vfs_client(tls_channel(reader.tls, reader.port)); },
              [&](VfsClient& s, int, std::uint64_t) {
                vfs::PingRequest req;
                vfs::PingResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                return s.stub->Ping(&ctx, req, &resp).ok();
              },
              &side.read_cpu);
        };
        // The transport's floor: the same reads answered from memory by the read skeleton.
        Turn sk;
        auto skeleton_read = [&] {
          sk = run_turn<VfsClient>(
              n, seconds, [&](int) { return vfs_client(tls_channel(reader_tls, skeleton_port)); },
              [&](VfsClient& s, int cl, std::uint64_t i) {
                vfs::ReadRequest req;
                req.set_path(path_of(tag, cl, i));
                vfs::ReadResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                return s.stub->Read(&ctx, req, &resp).ok() &&
                       resp.content().size() == content.size();
              },
              &skeleton_cpu);
        };
        Turn lp;
        auto local_ping = [&] {
          lp = run_turn<VfsClient>(
              n, seconds, [&](int) { return vfs_client(plain_channel(local_port)); },
              [&](VfsClient& s, int, std::uint64_t) {
                vfs::PingRequest req;
                vfs::PingResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                return s.stub->Ping(&ctx, req, &resp).ok();
              },
              &local_cpu);
        };
        // The first read's floor, the same clients reading files of the same size through the
        // relay.
        Turn ff, ff_blobs;
        auto fetch_floor = [&] {
          CpuWatch blobs_cpu{blob_server.pid(), {blob_server.pid()}};
          blobs_cpu.start();
          ff = run_turn<VfsClient>(
              n, seconds, [&](int) { return vfs_client(tls_channel(reader_tls, relay_port)); },
              [&](VfsClient& s, int cl, std::uint64_t i) {
                return relay_read(*s.stub, size, static_cast<std::uint64_t>(cl) * 13 + i);
              },
              &floor_cpu);
          ff_blobs.done = ff.done;
          blobs_cpu.stop(ff_blobs);
        };
        // A first read of each file fetches it from its writer; the same files read once more
        // are all on the read node, as every key is on etcd's follower.
        // With --first-turn, every file the read turn would read first is read once before it, so
        // that the first reads are timed alone (the read turn then has none).
        auto ours_first = [&](Side& side) {
          const Node& reader = *side.reader;
          // Every first read costs its writer one ReadBlob: the writer's own share, beside the
          // floor's blob server.
          CpuWatch writer_cpu{side.writer->pid, {side.writer->pid}};
          side.first = run_each<VfsClient>(
              n, [&](int) { return vfs_client(tls_channel(reader.tls, reader.port)); },
              [&](int cl) {
                return std::min<std::uint64_t>(side.span,
                                               side.written[static_cast<std::size_t>(cl)].size());
              },
              [&](VfsClient& s, int cl, std::uint64_t i) {
                vfs::ReadRequest req;
                req.set_path(path_of(tag, cl, side.written[static_cast<std::size_t>(cl)][i]));
                vfs::ReadResponse resp;
                ::grpc::ClientContext ctx;
                ctx.set_deadline(std::chrono::system_clock::now() + 10s);
                return s.stub->Read(&ctx, req, &resp).ok() &&
                       resp.content().size() == content.size();
              },
              &side.read_cpu, &writer_cpu, &side.first_writer);
        };
        auto ours_reads = [&](Side& side) {
          if (first_turn) mark(side, "first", [&] { ours_first(side); });
          mark(side, "read", [&] { ours_read(side, side.orr); });
          mark(side, "again", [&] { ours_read(side, side.again); });
        };
        // The floor is measured once per client count and round, beside the 256 B reads.
        const bool floor = size == 256;
        if (r % 2 == 0) {
          for (Side* s : order) ours_reads(*s);
          etcd_read();
          skeleton_read();
          if (floor) {
            for (Side* s : order) mark(*s, "ping", [&] { ours_ping(*s); });
            local_ping();
          }
          fetch_floor();
        } else {
          fetch_floor();
          if (floor) {
            local_ping();
            for (Side* s : order) mark(*s, "ping", [&] { ours_ping(*s); });
          }
          skeleton_read();
          etcd_read();
          for (Side* s : order) ours_reads(*s);
        }
        const std::string sz = size == 256 ? "256B" : size == 4096 ? "4KiB" : std::to_string(size) + "B";
        const Side& main_side = sides.front();
        const Turn& ow = main_side.ow;
        if (ow.failed || ew.failed || main_side.orr.failed || er.failed) {
          std::fprintf(stderr, "  %s: failed calls: write %llu/%llu read %llu/%llu (ours/etcd)\n", tag.c_str(),
                       (unsigned long long)ow.failed, (unsigned long long)ew.failed,
                       (unsigned long long)main_side.orr.failed, (unsigned long long)er.failed);
        }
        Row& w = row("write " + sz + " x" + std::to_string(n));
        w.ratios.push_back(ow.rate / ew.rate);
        w.p50_ratios.push_back(ow.p50_us / ew.p50_us);
        w.ours_rate += ow.rate / rounds, w.etcd_rate += ew.rate / rounds;
        w.ours_p50 += ow.p50_us / rounds, w.etcd_p50 += ew.p50_us / rounds;
        w.ours_cpu += ow.cpu_us / rounds, w.ours_cpu_all += ow.cpu_all_us / rounds;
        w.etcd_cpu += ew.cpu_us / rounds, w.etcd_cpu_all += ew.cpu_all_us / rounds;
        w.floor_rate += fw.rate / rounds, w.floor_p50 += fw.p50_us / rounds;
        w.floor_ratios.push_back(ow.rate / fw.rate);
        w.floor_etcd_ratios.push_back(fw.rate / ew.rate);
        w.floor_p50_ratios.push_back(ow.p50_us / fw.p50_us);
        w.floor_etcd_p50_ratios.push_back(fw.p50_us / ew.p50_us);
        auto add = [&](const std::string& name, const Turn& t) {
          Row& x = row(name);
          x.ratios.push_back(t.rate / er.rate);
          x.p50_ratios.push_back(t.p50_us / er.p50_us);
          x.ours_rate += t.rate / rounds, x.etcd_rate += er.rate / rounds;
          x.ours_p50 += t.p50_us / rounds, x.etcd_p50 += er.p50_us / rounds;
          x.read_cpu.push_back(t.cpu_us);
          x.read_switches.push_back(t.switches);
          x.read_idle.push_back(t.idle_cores);
          x.etcd_idle.push_back(er.idle_cores);
          x.etcd_read_cpu.push_back(er.cpu_us);
          x.round_rates.push_back(t.rate), x.round_etcd_rates.push_back(er.rate);
        };
        // The share of a side's first read turn that were the first read of their file on the read
        // node.
        auto first_share = [&](const Side& side) {
          return side.orr.done
                     ? std::min(1.0,
                                static_cast<double>(side.span * static_cast<std::uint64_t>(n)) /
                                    static_cast<double>(side.orr.done))
                     : 0.0;
        };
        for (const Side& side : sides) {
          add(side.label + "read  " + sz + " x" + std::to_string(n), side.orr);
          add(side.label + "again " + sz + " x" + std::to_string(n), side.again);
          if (floor) {
            add(side.label + "ping  (floor) x" + std::to_string(n), side.op);
            if (lp.rate > 0)
              row(side.label + "ping node/local x" + std::to_string(n))
                  .node_local.push_back(side.op.rate / lp.rate);
          }
          if (first_turn) {
            add(side.label + "first " + sz + " x" + std::to_string(n), side.first);
            if (ff.rate > 0)
              row(side.label + "first/floor " + sz + " x" + std::to_string(n))
                  .floor_share.push_back(side.first.rate / ff.rate);
          }
        }
        add("fetch (floor) " + sz + " x" + std::to_string(n), ff);
        add("skeleton read " + sz + " x" + std::to_string(n), sk);
        if (floor) add("ping  serve-local x" + std::to_string(n), lp);
        // A closed loop's rate is its clients over the mean call time, and the mean of a mix is the
        // mix of the means: 1 / rate = f / first-read rate + (1 - f) / again-read rate.
        for (const Side& side : sides) {
          const double f = first_share(side);
          if (first_turn) {
            // The read row as it would have been: its first reads at the share it would have had.
            if (side.first.rate > 0 && side.again.rate > 0 && er.rate > 0) {
              Row& m = row(side.label + "mixed (ours) " + sz + " x" + std::to_string(n));
              const double mixed = 1 / (f / side.first.rate + (1 - f) / side.again.rate);
              m.ratios.push_back(mixed / er.rate), m.p50_ratios.push_back(0);
              m.ours_rate += mixed / rounds, m.etcd_rate += er.rate / rounds;
            }
          }
          if (ff.rate <= 0 || side.again.rate <= 0 || side.orr.rate <= 0 || er.rate <= 0) continue;
          // The read row had its first reads cost no more than the floor's fetch.
          Row& m = row(side.label + "mixed (floor) " + sz + " x" + std::to_string(n));
          const double mixed = 1 / (f / ff.rate + (1 - f) / side.again.rate);
          m.ratios.push_back(mixed / er.rate), m.p50_ratios.push_back(0);
          m.ours_rate += mixed / rounds, m.etcd_rate += er.rate / rounds;
          // The floor under the whole read row: its first reads at the fetch floor, the rest at the
          // skeleton's rate. Where this is below etcd's rate, the read goal is out of reach at this
          // share of first reads whatever the node does.
          if (sk.rate > 0) {
            Row& fl = row(side.label + "read  (floor) " + sz + " x" + std::to_string(n));
            const double floor_rate = 1 / (f / ff.rate + (1 - f) / sk.rate);
            fl.ratios.push_back(floor_rate / er.rate), fl.p50_ratios.push_back(0);
            fl.ours_rate += floor_rate / rounds, fl.etcd_rate += er.rate / rounds;
            fl.round_rates.push_back(floor_rate), fl.round_etcd_rates.push_back(er.rate);
          }
          // Our own first reads' rate, from the read and again turns of the same round.
          const double left = 1 / side.orr.rate - (1 - f) / side.again.rate;
          if (first_turn) continue;
          if (f > 0 && left > 0)
            row(side.label + "fetch ours/floor " + sz + " x" + std::to_string(n))
                .floor_share.push_back(f / left / ff.rate);
          // The read node's CPU per first read the same way: the read turn's is the mix of both.
          if (f > 0)
            row(side.label + "first (derived) " + sz + " x" + std::to_string(n))
                .read_cpu.push_back((side.orr.cpu_us - (1 - f) * side.again.cpu_us) / f);
        }
        for (const Side& side : sides) {
          std::string ping_text =
              floor ? " ping ours " + std::to_string(static_cast<long>(side.op.rate)) + "/s" : "";
          if (first_turn)
            ping_text += " first " + std::to_string(static_cast<long>(side.first.rate)) + "/s";
          const double first = first_share(side);
          std::printf(
              "  round %d %s%-16s %s ours %8.0f/s p50 %7.0f us | etcd %8.0f/s p50 %7.0f us | read "
              "via %s ours %8.0f/s "
              "(first reads %.0f%%, again %8.0f/s) etcd %8.0f/s%s fetch floor %8.0f/s  load %s\n",
              r + 1, side.label.c_str(), (sz + " x" + std::to_string(n)).c_str(), side.writer->name,
              side.ow.rate, side.ow.p50_us, ew.rate, ew.p50_us, side.reader->name, side.orr.rate,
              first * 100, side.again.rate, er.rate, ping_text.c_str(), ff.rate, loadavg().c_str());
        }
        if (first_turn) {
          std::printf("          per ReadBlob:");
          for (const Side& side : sides)
            std::printf(" %swriter %s %6.1f us %5.2f switches |", side.label.c_str(),
                        side.writer->name, side.first_writer.cpu_us, side.first_writer.switches);
          std::printf(" floor's blob server %6.1f us %5.2f switches\n", ff_blobs.cpu_us,
                      ff_blobs.switches);
        }
        std::printf("          cpu per write: ours leader %6.0f us all %6.0f us | etcd leader %6.0f us all %6.0f us",
                    ow.cpu_us, ow.cpu_all_us, ew.cpu_us, ew.cpu_all_us);
        std::printf(" | floor %8.0f/s p50 %7.0f us", fw.rate, fw.p50_us);
        // Writes through a node that lost the lead meanwhile were forwarded to the new leader.
        if (main_side.lead_after != main_side.writer) {
          std::printf(" | the lead moved to %s during the turn", main_side.lead_after->name);
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::printf("%-20s %10s %10s %10s %10s %9s %9s %9s %9s\n", "row", "ours /s", "etcd /s", "ours p50", "etcd p50",
              "rate min", "rate med", "p50 min", "p50 med");
  for (const auto& r : rows) {
    if (reads_only && r.name.starts_with("write")) continue;
    if (r.ratios.empty()) continue;
    std::printf("%-20s %10.0f %10.0f %10.0f %10.0f %9.2f %9.2f %9.2f %9.2f\n", r.name.c_str(), r.ours_rate,
                r.etcd_rate, r.ours_p50, r.etcd_p50, min_of(r.ratios), median_of(r.ratios), min_of(r.p50_ratios),
                median_of(r.p50_ratios));
  }
  std::printf("%-26s %10s %10s\n", "first reads ours/floor", "min", "median");
  for (const auto& r : rows) {
    if (r.floor_share.empty()) continue;
    std::printf("%-26s %10.2f %10.2f\n", r.name.c_str(), min_of(r.floor_share),
                median_of(r.floor_share));
  }
  std::printf("%-26s %10s %10s %12s %12s %14s %12s %10s\n", "read node cpu/op us", "min", "median",
              "switch/op min", "median", "etcd cpu/op med", "idle cores", "etcd idle");
  for (const auto& r : rows) {
    if (r.read_cpu.empty()) continue;
    std::printf("%-26s %10.1f %10.1f", r.name.c_str(), min_of(r.read_cpu), median_of(r.read_cpu));
    if (r.read_switches.size() == r.read_cpu.size()) {
      std::printf(" %12.2f %12.2f", min_of(r.read_switches), median_of(r.read_switches));
    }
    if (!r.etcd_read_cpu.empty()) std::printf(" %14.1f", median_of(r.etcd_read_cpu));
    if (r.read_idle.size() == r.read_cpu.size()) std::printf(" %12.1f", median_of(r.read_idle));
    if (r.etcd_idle.size() == r.read_cpu.size()) std::printf(" %10.1f", median_of(r.etcd_idle));
    std::printf("\n");
  }
  // Whether a row's rate holds up as callers grow, round by round, beside the same ratio for
  // etcd and for the floors in the same rounds: where a floor falls too, this machine cannot
  // show the goal.
  std::printf("%-26s %10s %10s %10s %10s   (goal >= 1.0 for the read row)\n",
              "rate at 32 / rate at 8", "min", "median", "etcd min", "etcd med");
  for (const auto& r : rows) {
    if (!r.name.ends_with(" x8") || r.round_rates.empty()) continue;
    const std::string base = r.name.substr(0, r.name.size() - 3);
    for (const auto& w : rows) {
      if (w.name != base + " x32" || w.round_rates.size() != r.round_rates.size()) continue;
      std::vector<double> ours, theirs;
      for (std::size_t i = 0; i < r.round_rates.size(); ++i) {
        if (r.round_rates[i] > 0) ours.push_back(w.round_rates[i] / r.round_rates[i]);
        if (r.round_etcd_rates[i] > 0)
          theirs.push_back(w.round_etcd_rates[i] / r.round_etcd_rates[i]);
      }
      if (ours.empty() || theirs.empty()) continue;
      std::printf("%-26s %10.2f %10.2f %10.2f %10.2f\n", base.c_str(), min_of(ours),
                  median_of(ours), min_of(theirs), median_of(theirs));
    }
  }
  std::printf("%-26s %10s %10s   (goal >= 0.8 at 8 clients)\n", "ping TLS node/serve-local", "min",
              "median");
  for (const auto& r : rows) {
    if (r.node_local.empty()) continue;
    std::printf("%-26s %10.2f %10.2f\n", r.name.c_str(), min_of(r.node_local),
                median_of(r.node_local));
  }
  std::printf(
      "(fetch rows: the first read's floor, a relay standing for the read node that answers each "
      "Read with one\n"
      " ReadBlob call to a blob server standing for the writer (at most 8 on the wire, as a node "
      "to one peer),\n both over mutual TLS with the nodes' certificates,"
      " the blob read from disk; its cpu row is the relay's. mixed rows: the read row had its "
      "first reads, at the\n"
      " measured share, cost the floor's fetch and the rest an again read; no p50. fetch "
      "ours/floor: our first\n"
      " reads' rate, derived from the read and again turns, over the floor's; first (derived): the "
      "read node's CPU\n"
      " per first read, derived the same way; read (floor): the read row's own floor, its first "
      "reads at the\n"
      " fetch floor's rate and the rest at the skeleton's, at the share measured)\n");
  if (reads_only) {
    std::printf("(ping rows: Ping through the read node against etcd's 256 B reads, the floor a read cannot pass)\n");
    a.reset();
    b.reset();
    c.reset();
    base_a.reset();
    base_b.reset();
    base_c.reset();
    std::error_code ec;
    if (std::getenv("CLUSTER_FILES_BENCH_KEEP") == nullptr) fs::remove_all(base, ec);
    return 0;
  }
  std::printf("%-16s %10s %10s %10s %10s\n", "write cpu/op us", "ours node", "ours all", "etcd lead", "etcd all");
  for (const auto& r : rows) {
    if (!r.name.starts_with("write")) continue;
    std::printf("%-16s %10.0f %10.0f %10.0f %10.0f\n", r.name.c_str(), r.ours_cpu, r.ours_cpu_all, r.etcd_cpu,
                r.etcd_cpu_all);
  }
  std::printf("%-16s %10s %10s   %-15s %-15s %-15s %-15s\n", "write floor", "floor /s", "floor p50", "rate ours/flr",
              "rate flr/etcd", "p50 ours/flr", "p50 flr/etcd");
  for (const auto& r : rows) {
    if (r.floor_ratios.empty()) continue;
    std::printf("%-16s %10.0f %10.0f   %6.2f %6.2f   %6.2f %6.2f   %6.2f %6.2f   %6.2f %6.2f\n", r.name.c_str(),
                r.floor_rate, r.floor_p50, min_of(r.floor_ratios), median_of(r.floor_ratios),
                min_of(r.floor_etcd_ratios), median_of(r.floor_etcd_ratios), min_of(r.floor_p50_ratios),
                median_of(r.floor_p50_ratios), min_of(r.floor_etcd_p50_ratios), median_of(r.floor_etcd_p50_ratios));
  }
  std::printf("floor: etcd's put followed by the durable apply commits of three replicas (min, median); a goal is out "
              "of reach where the floor's rate is below etcd's (8, 32 clients) or its p50 above 1.5x etcd's (1 client)\n");
  std::printf("goals: write rate >= 1.0x at 8 and 32 clients, write p50 <= 1.5x at 1 client; read rate >= 1.0x\n"
              "(ping rows: Ping through the read node against etcd's 256 B reads, the floor a read cannot pass)\n");
  a.reset();
  b.reset();
  c.reset();
  std::error_code ec;
  if (std::getenv("CLUSTER_FILES_BENCH_KEEP") == nullptr) fs::remove_all(base, ec);
  return 0;
}
