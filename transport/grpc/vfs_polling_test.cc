// Calls that wait never hold the threads that poll the server: with every thread of the pool
// busy waiting, calls that cannot wait are still answered.
#include <gtest/gtest.h>

#include <future>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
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

TEST(VfsPolling, LookUpsAnswerWhileEveryPoolThreadWaits) {
  VfsTestServer server(small_pool());
  auto admin = contracts::OperationContext::make("root", "root", true, std::nullopt, true);
  ASSERT_TRUE(server.kernel->create_pipe("/p", 64).has_value());
  ASSERT_TRUE(server.kernel->write("/f", admin, "file bytes", 0).has_value());
  // A lock someone else holds.
  auto other = server.kernel->sys_lock("/l", "", 1, 600, "someone else");
  ASSERT_TRUE(other.has_value() && other->has_value());

  auto start = [&](const std::string& method, const google::protobuf::Message& request) {
    return std::async(std::launch::async, [&, method, bytes = request.SerializeAsString()] {
      return call_raw(server.channel(), kPrefix + method, {bytes}, 60s);
    });
  };
  // The two pool threads: a pipe read and a watch, each waiting up to 30 s.
  vfs::ReadRequest pipe_read;
  pipe_read.set_path("/p");
  pipe_read.set_timeout_ms(30'000);
  auto reading = start("Read", pipe_read);
  vfs::WatchRequest watch;
  watch.set_path("/w/*");
  watch.set_timeout_ms(30'000);
  auto watching = start("Watch", watch);
  auto pool_full = [&] {
    const auto pool = server.runtime();
    return server.service->active_watches() == 1 && pool.blocking_threads() == 2 &&
           pool.idle_blocking_threads() == 0;
  };
  for (int i = 0; i < 1000 && !pool_full(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(pool_full()) << "the read and the watch never took the whole pool";
  // Queued behind them: a Lock on the held path.
  vfs::LockRequest lock;
  lock.set_path("/l");
  lock.set_timeout_ms(1'000);
  auto locking = start("Lock", lock);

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
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(watching.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(locking.wait_for(0s), std::future_status::timeout);

  // Let the waits go: the pool then serves the Lock, which finds the path held.
  ASSERT_TRUE(server.kernel->sys_write_one("/p", admin, "piped", 0, true).has_value());
  ASSERT_TRUE(server.kernel->write("/w/x", admin, "seen", 0).has_value());
  ASSERT_EQ(reading.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(watching.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(locking.wait_for(20s), std::future_status::ready);
  vfs::ReadResponse read_reply;
  const RawResult read = reading.get();
  ASSERT_TRUE(read.response && read_reply.ParseFromString(*read.response)) << read.message;
  EXPECT_EQ(read_reply.content(), "piped");
  vfs::WatchResponse watch_reply;
  const RawResult watched = watching.get();
  ASSERT_TRUE(watched.response && watch_reply.ParseFromString(*watched.response));
  EXPECT_TRUE(watch_reply.hit());
  vfs::LockResponse lock_reply;
  const RawResult locked = locking.get();
  ASSERT_TRUE(locked.response && lock_reply.ParseFromString(*locked.response)) << locked.message;
  EXPECT_FALSE(lock_reply.is_error()) << lock_reply.error_payload();
  EXPECT_FALSE(lock_reply.acquired());
}

}  // namespace
}  // namespace torvi::transport
