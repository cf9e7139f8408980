// The limits a node sets so that no client takes it from the others, against a real daemon: a
// wait the node cannot hold is refused at once with a sentence that says so, never answered as a
// wait that found nothing.
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "tests/cluster_testutil.h"

namespace {

using namespace torvi::e2e;
using namespace std::chrono_literals;
using Stub = vfs::TorviVFSService::Stub;

// Watches of one pattern held open through several connections (one connection may have only
// 64 calls in flight), each answered into a count; cancelled at the end.
class HeldWatches {
 public:
  HeldWatches(std::vector<std::unique_ptr<Stub>>& stubs, int count, const std::string& pattern) {
    calls_.resize(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      auto& c = calls_[static_cast<std::size_t>(i)];
      c.req.set_path(pattern);
      c.req.set_timeout_ms(60'000);
      c.ctx.set_deadline(std::chrono::system_clock::now() + 90s);
      stubs[static_cast<std::size_t>(i) % stubs.size()]->async()->Watch(&c.ctx, &c.req, &c.resp,
                                                                         [this, &c](::grpc::Status st) {
        std::lock_guard lock(mu_);
        c.status = st;
        c.done = true;
        ++answered_;
        if (st.error_code() == ::grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused_;
        cv_.notify_all();
      });
    }
  }
  ~HeldWatches() {
    for (auto& c : calls_) c.ctx.TryCancel();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 60s, [this] { return answered_ == calls_.size(); });
  }
  // Waits until `n` calls were answered, at most `limit`.
  bool answered(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return answered_ >= n; });
  }
  std::size_t refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }
  // An answer other than the refusal, shown.
  std::string other_answer() {
    std::lock_guard lock(mu_);
    for (const auto& c : calls_) {
      if (c.done && c.status.error_code() != ::grpc::StatusCode::RESOURCE_EXHAUSTED) {
        return "status " + std::to_string(c.status.error_code()) + " " + c.status.error_message() +
               " hit=" + std::to_string(c.resp.hit());
      }
    }
    return "";
  }

 private:
  struct Call {
    ::grpc::ClientContext ctx;
    vfs::WatchRequest req;
    vfs::WatchResponse resp;
    ::grpc::Status status;
    bool done = false;
  };
  std::deque<Call> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t answered_ = 0;
  std::size_t refused_ = 0;
};

// 300 Watches on one node: 256 wait, the others are refused at once with RESOURCE_EXHAUSTED and
// the sentence. Then each kind of call that would wait (a Watch, a pipe Read, a blocking stream
// read) is refused the same way, at once, while a call with something to answer (a file's Read,
// a stream entry already there) is answered as always.
TEST_F(DaemonE2E, AWaitTheNodeCannotHoldIsRefusedSayingSo) {
  auto d = std::make_unique<Daemon>(
      dir_, std::vector<std::string>{"serve-local", "--port", std::to_string(port_)},
      std::vector<std::pair<std::string, std::string>>{{"TORVI_LOG", "torvid_cluster=info,vfs_watch=debug"}},
      dir_ / "daemon.log");
  auto s = stub();
  ASSERT_TRUE(wait_ready(*d, 30s)) << d->log();
  const std::string refusal =
      "too many calls are waiting on this node (at most 256 Watch, pipe Read and blocking StreamReadAt calls wait "
      "at once); retry later";

  // What the waits are tried on: a pipe with nothing in it, a stream with one entry, a file.
  for (const auto& [path, type] : std::vector<std::pair<std::string, int>>{{"/empty-pipe", 3}, {"/log", 4}}) {
    vfs::SetattrRequest q;
    q.set_path(path);
    q.set_entry_type(static_cast<std::uint32_t>(type));
    q.set_capacity(4096);
    q.set_io_profile("memory");
    vfs::SetattrResponse r;
    ASSERT_TRUE(CALL(*s, Setattr, q, &r).ok());
    ASSERT_FALSE(r.is_error()) << r.error_payload();
  }
  {
    vfs::StreamWriteRequest q;
    q.set_path("/log");
    q.set_data("first");
    vfs::StreamWriteResponse r;
    ASSERT_TRUE(CALL(*s, StreamWriteNowait, q, &r).ok());
    ASSERT_FALSE(r.is_error()) << r.error_payload();
  }
  std::string why;
  ASSERT_TRUE(write_file(*s, "/file", "here", &why)) << why;

  std::vector<std::unique_ptr<Stub>> stubs;
  for (int i = 0; i < 6; ++i) stubs.push_back(stub());
  HeldWatches held(stubs, 300, "/nothing-changes-here");
  ASSERT_TRUE(held.answered(300 - 256, 60s)) << "refused so far: " << held.refused();
  EXPECT_EQ(held.refused(), 300u - 256u) << held.other_answer();
  // The 256 wait: each subscribed (the daemon logs each subscription).
  auto subscribed = [&d] {
    const std::string log = d->log();
    std::size_t n = 0;
    for (auto at = log.find("watch subscribed"); at != std::string::npos; at = log.find("watch subscribed", at + 1)) ++n;
    return n;
  };
  for (const auto end = Clock::now() + 30s; subscribed() < 256 && Clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(subscribed(), 256u);

  struct Row {
    std::string what;
    std::function<::grpc::Status(Stub&, std::string* answer)> call;
    bool refused;  // else answered
  };
  const std::vector<Row> rows{
      {"a Watch",
       [](Stub& st, std::string* answer) {
         vfs::WatchRequest q;
         q.set_path("/w");
         q.set_timeout_ms(20'000);
         vfs::WatchResponse r;
         auto status = CALL(st, Watch, q, &r);
         *answer = "hit=" + std::to_string(r.hit());
         return status;
       },
       true},
      {"a Read of an empty pipe",
       [](Stub& st, std::string* answer) {
         vfs::ReadRequest q;
         q.set_path("/empty-pipe");
         q.set_timeout_ms(20'000);
         vfs::ReadResponse r;
         auto status = CALL(st, Read, q, &r);
         *answer = r.is_error() ? r.error_payload() : "'" + r.content() + "'";
         return status;
       },
       true},
      {"a blocking StreamReadAt past the end",
       [](Stub& st, std::string* answer) {
         vfs::StreamReadAtRequest q;
         q.set_path("/log");
         q.set_offset(1'000);
         q.set_blocking(true);
         q.set_timeout_ms(20'000);
         vfs::StreamReadAtResponse r;
         auto status = CALL(st, StreamReadAt, q, &r);
         *answer = r.is_error() ? r.error_payload() : "empty=" + std::to_string(r.empty());
         return status;
       },
       true},
      {"a Read of a file with a timeout",
       [](Stub& st, std::string* answer) {
         vfs::ReadRequest q;
         q.set_path("/file");
         q.set_timeout_ms(20'000);
         vfs::ReadResponse r;
         auto status = CALL(st, Read, q, &r);
         *answer = r.is_error() ? r.error_payload() : "'" + r.content() + "'";
         return status;
       },
       false},
      {"a blocking StreamReadAt of an entry there",
       [](Stub& st, std::string* answer) {
         vfs::StreamReadAtRequest q;
         q.set_path("/log");
         q.set_offset(0);
         q.set_blocking(true);
         q.set_timeout_ms(20'000);
         vfs::StreamReadAtResponse r;
         auto status = CALL(st, StreamReadAt, q, &r);
         *answer = r.is_error() ? r.error_payload() : "'" + r.payload() + "'";
         return status;
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = stub();
    std::string answer;
    const ::grpc::Status st = row.call(*fresh, &answer);
    if (row.refused) {
      EXPECT_EQ(st.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED) << "answered " << answer;
      EXPECT_EQ(st.error_message(), refusal);
    } else {
      EXPECT_TRUE(st.ok()) << st.error_message();
      EXPECT_THAT(answer, ::testing::AnyOf("'here'", "'first'"));
    }
  }
}

}  // namespace
