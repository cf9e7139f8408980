// Calls that wait never hold the threads that poll the server: with every thread of the pool
// busy waiting, calls that cannot wait are still answered.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "contracts/operation_context.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/peer_blob_client.h"
#include "proto/vfs.pb.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::transport {
namespace {

namespace vfs = ::torvi::grpc::vfs;
using namespace std::chrono_literals;
using testutil::call_raw;
using testutil::RawResult;
using testutil::ServerOptions;
using testutil::VfsTestServer;

const std::string kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

ServerOptions small_pool() {
  ServerOptions o;
  o.blocking_threads = 2;
  o.service.wait_slice_ms = 20;
  return o;
}

std::future<RawResult> start(VfsTestServer& server, const std::string& method,
                             const google::protobuf::Message& request) {
  return std::async(std::launch::async, [&server, method, bytes = request.SerializeAsString()] {
    return call_raw(server.channel(), kPrefix + method, {bytes}, 60s);
  });
}

// The two threads of small_pool() held by waits of up to 30 s, a pipe read of /p (which the
// kernel must have) and a watch of /w/*, until `let_go` ends both.
struct PoolHeld {
  explicit PoolHeld(VfsTestServer& s) : server(s) {
    vfs::ReadRequest pipe_read;
    pipe_read.set_path("/p");
    pipe_read.set_timeout_ms(30'000);
    reading = start(server, "Read", pipe_read);
    vfs::WatchRequest watch;
    watch.set_path("/w/*");
    watch.set_timeout_ms(30'000);
    watching = start(server, "Watch", watch);
    for (int i = 0; i < 1000 && !full(); ++i) std::this_thread::sleep_for(10ms);
  }
  bool full() const {
    const auto pool = server.runtime();
    return server.service->active_watches() == 1 && pool.blocking_threads() == 2 &&
           pool.idle_blocking_threads() == 0;
  }
  bool still_waiting() {
    return reading.wait_for(0s) == std::future_status::timeout &&
           watching.wait_for(0s) == std::future_status::timeout;
  }
  // Writes what both wait for.
  void let_go(const contracts::OperationContext& admin) {
    ASSERT_TRUE(server.kernel->sys_write_one("/p", admin, "piped", 0, true).has_value());
    ASSERT_TRUE(server.kernel->write("/w/x", admin, "seen", 0).has_value());
  }
  VfsTestServer& server;
  std::future<RawResult> reading, watching;
};

TEST(VfsPolling, LookUpsAnswerWhileEveryPoolThreadWaits) {
  VfsTestServer server(small_pool());
  auto admin = contracts::OperationContext::make("root", "root", true, std::nullopt, true);
  ASSERT_TRUE(server.kernel->create_pipe("/p", 64).has_value());
  ASSERT_TRUE(server.kernel->write("/f", admin, "file bytes", 0).has_value());
  // A lock someone else holds.
  auto other = server.kernel->sys_lock("/l", "", 1, 600, "someone else");
  ASSERT_TRUE(other.has_value() && other->has_value());

  PoolHeld pool(server);
  ASSERT_TRUE(pool.full()) << "the read and the watch never took the whole pool";
  // Queued behind them: a Lock on the held path.
  vfs::LockRequest lock;
  lock.set_path("/l");
  lock.set_timeout_ms(1'000);
  auto locking = start(server, "Lock", lock);

  struct LookUp {
    const char* method;
    std::string request;
  };
  vfs::StatRequest stat;
  stat.set_path("/f");
  vfs::ReadRequest file_read;  // no timeout_ms: a read that cannot wait
  file_read.set_path("/f");
  vfs::ReaddirRequest readdir;
  readdir.set_path("/");
  const std::vector<LookUp> look_ups = {
      {"Ping", vfs::PingRequest().SerializeAsString()},
      {"Stat", stat.SerializeAsString()},
      {"Read", file_read.SerializeAsString()},
      {"Readdir", readdir.SerializeAsString()},
  };
  for (int round = 0; round < 3; ++round) {
    for (const auto& l : look_ups) {
      const RawResult got = call_raw(server.channel(), kPrefix + l.method, {l.request}, 10s);
      ASSERT_EQ(got.code, 0) << l.method << " waited behind the pool: " << got.message;
      ASSERT_TRUE(got.response.has_value()) << l.method;
    }
  }
  vfs::StatResponse stat_reply;
  ASSERT_TRUE(stat_reply.ParseFromString(
      *call_raw(server.channel(), kPrefix + "Stat", {stat.SerializeAsString()}, 10s).response));
  EXPECT_FALSE(stat_reply.is_error()) << stat_reply.error_payload();
  EXPECT_EQ(stat_reply.size(), 10u);
  // The waits are still waiting: what answered did not go through the pool.
  EXPECT_TRUE(pool.still_waiting());
  EXPECT_EQ(locking.wait_for(0s), std::future_status::timeout);

  // Let the waits go: the pool then serves the Lock, which finds the path held.
  pool.let_go(admin);
  ASSERT_EQ(pool.reading.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(pool.watching.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(locking.wait_for(20s), std::future_status::ready);
  vfs::ReadResponse read_reply;
  const RawResult read = pool.reading.get();
  ASSERT_TRUE(read.response && read_reply.ParseFromString(*read.response)) << read.message;
  EXPECT_EQ(read_reply.content(), "piped");
  vfs::WatchResponse watch_reply;
  const RawResult watched = pool.watching.get();
  ASSERT_TRUE(watched.response && watch_reply.ParseFromString(*watched.response));
  EXPECT_TRUE(watch_reply.hit());
  vfs::LockResponse lock_reply;
  const RawResult locked = locking.get();
  ASSERT_TRUE(locked.response && lock_reply.ParseFromString(*locked.response)) << locked.message;
  EXPECT_FALSE(lock_reply.is_error()) << lock_reply.error_payload();
  EXPECT_FALSE(lock_reply.acquired());
}

// Resolves the token "known" at once, as a key in the cache; any other token is read from a store
// that waits (a control zone behind its apply, or without its leader): refused where no wait is
// allowed, as the key provider does, and held there until release() elsewhere.
class SlowStoreAuth final : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view token, const PeerIdentity*) const override {
    if (token != "known") {
      if (!rt::may_wait_here()) {
        ++refused;
        return std::unexpected(RpcStatus{StatusCode::Unavailable, "the look-up waits for its store"});
      }
      std::unique_lock lock(mu);
      ++reading;
      cv.wait(lock, [this] { return released; });
    }
    return contracts::OperationContext::make("tester", "root", true, std::nullopt, true);
  }
  int readers() const {
    std::lock_guard lock(mu);
    return reading;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  mutable std::atomic<int> refused{0};

 private:
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable int reading = 0;
  bool released = false;
};

// A token not in the cache is read from the store, a wait: the thread that polled the call asks
// and is refused, and the call (its frame first) is served on the pool, whether it is a look-up
// served where it was polled or a call that goes to the pool anyway. With both pool threads held
// by such reads, callers whose key is known are still answered, by the threads that poll.
TEST(VfsPolling, ATokenThatMustBeReadFromTheStoreIsResolvedOnThePool) {
  auto auth = std::make_shared<SlowStoreAuth>();
  ServerOptions options = small_pool();
  options.auth = auth;
  VfsTestServer server(options);
  auto admin = contracts::OperationContext::make("root", "root", true, std::nullopt, true);
  ASSERT_TRUE(server.kernel->write("/f", admin, "file bytes", 0).has_value());

  vfs::PingRequest unknown_ping;
  unknown_ping.set_auth_token("not-cached-1");
  vfs::StatRequest unknown_stat;
  unknown_stat.set_path("/f");
  unknown_stat.set_auth_token("not-cached-2");
  auto pinging = start(server, "Ping", unknown_ping);
  auto stating = start(server, "Stat", unknown_stat);
  for (int i = 0; i < 1000 && auth->readers() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(auth->readers(), 2) << "the unknown tokens were not read on the pool";
  // A call that goes to the pool anyway waits there for its turn, its token not read yet.
  vfs::MkdirRequest unknown_mkdir;
  unknown_mkdir.set_path("/d");
  unknown_mkdir.set_auth_token("not-cached-3");
  auto making = start(server, "Mkdir", unknown_mkdir);

  vfs::PingRequest ping;
  ping.set_auth_token("known");
  vfs::StatRequest stat;
  stat.set_path("/f");
  stat.set_auth_token("known");
  for (int round = 0; round < 3; ++round) {
    const RawResult pong = call_raw(server.channel(), kPrefix + "Ping", {ping.SerializeAsString()}, 10s);
    ASSERT_EQ(pong.code, 0) << pong.message;
    const RawResult got = call_raw(server.channel(), kPrefix + "Stat", {stat.SerializeAsString()}, 10s);
    vfs::StatResponse reply;
    ASSERT_TRUE(got.response && reply.ParseFromString(*got.response)) << got.message;
    EXPECT_FALSE(reply.is_error()) << reply.error_payload();
    EXPECT_EQ(reply.size(), 10u);
  }
  EXPECT_EQ(pinging.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(stating.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(making.wait_for(0s), std::future_status::timeout);

  auth->release();
  ASSERT_EQ(pinging.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(stating.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(making.wait_for(20s), std::future_status::ready);
  const RawResult pong = pinging.get();
  EXPECT_EQ(pong.code, 0) << pong.message;
  const RawResult stated = stating.get();
  vfs::StatResponse stat_reply;
  ASSERT_TRUE(stated.response && stat_reply.ParseFromString(*stated.response)) << stated.message;
  EXPECT_FALSE(stat_reply.is_error()) << stat_reply.error_payload();
  EXPECT_EQ(stat_reply.size(), 10u);
  const RawResult made = making.get();
  vfs::MkdirResponse mkdir_reply;
  ASSERT_TRUE(made.response && mkdir_reply.ParseFromString(*made.response)) << made.message;
  EXPECT_FALSE(mkdir_reply.is_error()) << mkdir_reply.error_payload();
  // Each was refused once where it was polled, then read where it could wait.
  EXPECT_EQ(auth->refused.load(), 3);
  EXPECT_EQ(auth->readers(), 3);
}

// A writer's node whose fetches started without waiting are answered when the test says so, from
// the test's thread; a fetch that blocks its caller answers at once and is counted.
class HeldPeer final : public transport_primitives::PeerBlobClient {
 public:
  struct Pending {
    std::string peer, key;
    Fetched done;
  };
  bool fetch_then(std::string_view peer, std::string_view key, Fetched& done) override {
    std::lock_guard lock(mu);
    pending.push_back(Pending{std::string(peer), std::string(key), std::move(done)});
    return true;
  }
  std::expected<std::string, std::string> fetch(std::string_view, std::string_view key) override {
    std::lock_guard lock(mu);
    blocking.emplace_back(key);
    return "fetched on the pool";
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
  std::size_t waiting() {
    std::lock_guard lock(mu);
    return pending.size();
  }
  // Answers the fetch of `key`.
  void answer(const std::string& key, std::expected<std::string, std::string> got) {
    Fetched done;
    {
      std::lock_guard lock(mu);
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (it->key != key) continue;
        done = std::move(it->done);
        pending.erase(it);
        break;
      }
    }
    ASSERT_TRUE(done) << "no fetch of " << key;
    done(std::move(got));
  }
  std::mutex mu;
  std::vector<Pending> pending;
  std::vector<std::string> blocking;
};

// A first read of bytes only their writer holds is taken by a thread that polls, which may not
// wait for the writer: the fetch goes out without holding any thread, and the read is answered
// where the writer's answer lands. With the whole pool held by waits, reads still answer, and the
// pool is used only where the answer cannot serve: the row moved on meanwhile (its new bytes are
// fetched there), or the writer gave no bytes (its answer is the read's, without asking again).
TEST(VfsPolling, AFirstReadFetchesWithoutHoldingAThread) {
  VfsTestServer server(small_pool());
  auto& k = *server.kernel;
  auto admin = contracts::OperationContext::make("root", "root", true, std::nullopt, true);
  k.set_self_address("self:1");
  auto peer = std::make_shared<HeldPeer>();
  k.set_peer_client(peer);
  auto zone = std::make_shared<kernel::MemoryMetaStore>();
  kernel::MountEntry mount;
  mount.zone_id = "shared";
  mount.metastore = zone;
  k.router()->add("/z", "root", mount);
  auto key_of = [](char c) { return "/z/.torvi-content/" + std::string(8, c) + "-6f1c-4d2a-9e8b-1c2d3e4f5a6b"; };
  auto put = [&](const std::string& path, const std::string& key) {
    auto row = k.new_file_metadata(path, "shared", kernel::DT_REG, 5, key, 1, 1, std::nullopt,
                                   std::nullopt, std::nullopt);
    row.last_writer_address = "other:2";
    ASSERT_TRUE(zone->put(path, row).has_value());
  };
  for (char c : {'a', 'b', 'c', 'd'}) put(std::string("/z/") + c, key_of(c));

  ASSERT_TRUE(k.create_pipe("/p", 64).has_value());
  PoolHeld pool(server);
  ASSERT_TRUE(pool.full()) << "the pipe read and the watch never took the whole pool";

  std::map<char, std::future<RawResult>> reads;
  for (char c : {'a', 'b', 'c', 'd'}) {
    vfs::ReadRequest read;
    read.set_path(std::string("/z/") + c);
    reads[c] = start(server, "Read", read);
  }
  for (int i = 0; i < 1000 && peer->waiting() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer->waiting(), 4u) << "the first reads did not all go out to the writer";
  // Four fetches out, no thread holds any of them.
  const RawResult ping =
      call_raw(server.channel(), kPrefix + "Ping", {vfs::PingRequest().SerializeAsString()}, 10s);
  ASSERT_EQ(ping.code, 0) << ping.message;

  auto content_of = [](std::future<RawResult>& f) -> std::string {
    if (f.wait_for(20s) != std::future_status::ready) return "(no answer)";
    const RawResult got = f.get();
    vfs::ReadResponse reply;
    if (!got.response || !reply.ParseFromString(*got.response)) return "(status " + got.message + ")";
    return reply.is_error() ? "(error " + reply.error_payload() + ")" : reply.content();
  };
  peer->answer(key_of('a'), std::string("bytes"));
  peer->answer(key_of('b'), std::string("other"));
  EXPECT_EQ(content_of(reads['a']), "bytes");
  EXPECT_EQ(content_of(reads['b']), "other");
  // A row that moved on while its fetch was out is not answered with the old bytes, and one the
  // writer did not give goes to the pool: both wait for it, which is still held.
  put("/z/c", key_of('e'));
  peer->answer(key_of('c'), std::string("stale"));
  peer->answer(key_of('d'), std::unexpected(std::string("ReadBlob other:2: does not answer")));
  EXPECT_EQ(reads['c'].wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(reads['d'].wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(pool.still_waiting());

  pool.let_go(admin);
  EXPECT_EQ(content_of(reads['c']), "fetched on the pool");
  const std::string failed = content_of(reads['d']);
  EXPECT_NE(failed.find("ReadBlob other:2: does not answer"), std::string::npos) << failed;
  // Only the row that moved on was fetched again, by a thread that waited for it.
  std::lock_guard lock(peer->mu);
  EXPECT_EQ(peer->blocking, std::vector<std::string>{key_of('e')});
  EXPECT_TRUE(peer->pending.empty());
}

}  // namespace
}  // namespace torvi::transport
