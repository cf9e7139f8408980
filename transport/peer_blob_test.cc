#include "transport/peer_blob.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <asio/post.hpp>
#include <grpcpp/alarm.h>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/polled_queue.h"
#include "proto/raft.pb.h"
#include "proto/vfs.pb.h"
#include "transport/cert_testutil.h"
#include "transport/federation.h"
#include "transport/grpc/vfs_testutil.h"
#include "transport/peer_testutil.h"
#include "transport/transport_observer.h"

namespace torvi::transport::peer_blob {
namespace {

using namespace std::chrono_literals;
namespace tp = transport_primitives;
namespace tu = testutil;

constexpr const char* kReadBlob = "/torvi.raft.ZoneApiService/ReadBlob";

std::string blob_reply(std::string content, std::string error = {}) {
  raft::ReadBlobResponse r;
  r.set_content(std::move(content));
  r.set_error(std::move(error));
  return r.SerializeAsString();
}

std::string requested_id(const tu::SeenCall& call) {
  raft::ReadBlobRequest r;
  EXPECT_TRUE(r.ParseFromString(call.request));
  return r.content_id();
}

// Bytes that differ at every offset a piece boundary may fall on.
std::string patterned(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return out;
}

struct Pki {
  tu::TestCert ca = tu::make_ca("cluster");
  tu::TestCert node = tu::issue(ca, tu::leaf("node-a", {"torvi://zone/root/node/7"}));
};
const Pki& pki() {
  static const Pki* p = new Pki();
  return *p;
}

// Captures what is logged through the default logger while it lives.
struct CapturedLog {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> saved = spdlog::default_logger();
  CapturedLog() {
    auto lg = std::make_shared<spdlog::logger>("captured", sink);
    lg->set_pattern("%l %v");
    spdlog::set_default_logger(lg);
  }
  ~CapturedLog() { spdlog::set_default_logger(saved); }
  std::string all() {
    std::string out;
    for (auto& l : sink->last_formatted()) out += l;
    return out;
  }
};

// A completion queue drained by its own thread, as a server's queue is; `run` runs a function on
// that thread, which fetch_then then finds draining the queue.
class DrainedQueue {
 public:
  DrainedQueue() {
    thread_ = std::thread([this] {
      tp::PolledQueue::Draining draining(*polled_);
      id_ = std::this_thread::get_id();
      void* tag = nullptr;
      bool ok = false;
      while (cq_.Next(&tag, &ok)) static_cast<tp::QueueEvent*>(tag)->fire(ok);
    });
  }
  ~DrainedQueue() {
    polled_->stop();
    cq_.Shutdown();
    thread_.join();
  }
  void run(std::function<void()> fn) {
    struct Run final : tp::QueueEvent {
      std::function<void()> fn;
      ::grpc::Alarm alarm;
      void fire(bool) override {
        fn();
        delete this;
      }
    };
    auto* r = new Run;
    r->fn = std::move(fn);
    r->alarm.Set(&cq_, std::chrono::system_clock::now(), r);
  }
  std::thread::id id() const { return id_.load(); }

 private:
  ::grpc::CompletionQueue cq_;
  std::shared_ptr<tp::PolledQueue> polled_ = std::make_shared<tp::PolledQueue>(cq_);
  std::atomic<std::thread::id> id_;
  std::thread thread_;
};

// How a test fetches: waiting for the answer, or starting the fetch from the test's thread or from
// a thread that drains a server's queue and taking the answer where it comes.
enum class Way { Fetch, Then, ThenDrained };
const char* way_name(Way w) {
  return w == Way::Fetch ? "fetch" : w == Way::Then ? "fetch_then" : "fetch_then on a drained queue";
}
struct Answer {
  std::expected<std::string, std::string> got;
  std::thread::id on;
};
std::future<Answer> fetch_by(Way way, PeerBlobClient& c, DrainedQueue& q, const std::string& peer,
                             const std::string& id) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  if (way == Way::Fetch) {
    promise->set_value({c.fetch(peer, id), std::this_thread::get_id()});
    return future;
  }
  auto start = [&c, peer, id, promise] {
    tp::PeerBlobClient::Fetched done = [promise](std::expected<std::string, std::string> got) {
      promise->set_value({std::move(got), std::this_thread::get_id()});
    };
    if (!c.fetch_then(peer, id, done)) promise->set_value({std::unexpected(std::string("not started")), {}});
  };
  if (way == Way::Then) {
    start();
  } else {
    q.run(start);
  }
  return future;
}

class PeerBlob : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rt::Runtime::create({.name = "torvi-kernel-peer", .worker_threads = 2});
    ASSERT_TRUE(r);
    runtime_ = std::move(*r);
  }
  std::shared_ptr<PeerBlobClient> client(PeerBlobOptions o = {}) {
    o.channel.connect_timeout = 2s;
    return std::make_shared<PeerBlobClient>(runtime_->handle(), std::move(o));
  }
  static tu::ScriptedServer::Handler serve(std::map<std::string, std::string> blobs) {
    return [blobs = std::move(blobs)](const tu::SeenCall& call) {
      tu::ScriptedReply r;
      auto it = blobs.find(requested_id(call));
      r.bytes = it == blobs.end() ? blob_reply("", "read_content(" + requested_id(call) + "): not found")
                                  : blob_reply(it->second);
      return r;
    };
  }
  static void install_node_tls(PeerBlobClient& c) {
    c.install_tls(pki().ca.cert_pem, pki().node.cert_pem, pki().node.key_pem);
  }
  // Holds both workers of the runtime until the holder returned goes (or `release()` is called
  // on it); returns once both are held.
  class RuntimeHeld {
   public:
    explicit RuntimeHeld(rt::Runtime& runtime) : released_(go_.get_future().share()) {
      auto busy = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < 2; ++i) {
        asio::post(runtime.handle().executor(), [released = released_, busy] {
          ++*busy;
          released.wait();
        });
      }
      while (busy->load() < 2) std::this_thread::yield();
    }
    ~RuntimeHeld() { release(); }
    void release() {
      if (!set_) go_.set_value();
      set_ = true;
    }

   private:
    std::promise<void> go_;
    std::shared_future<void> released_;
    bool set_ = false;
  };
  std::unique_ptr<RuntimeHeld> hold_runtime() { return std::make_unique<RuntimeHeld>(*runtime_); }
  std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(PeerBlob, RepliesAndFailures) {
  struct Case {
    std::string name;
    tu::ScriptedReply reply;
    std::string want;  // the content, or the error text after "ReadBlob <peer>"
    bool ok;
  };
  // Large replies reach the client in many pieces; the content is read across them.
  const std::string big = patterned(5u << 20);
  const std::string big_reply = blob_reply(big);
  const std::vector<Case> cases = {
      {"content", {::grpc::Status::OK, blob_reply("blob bytes"), false}, "blob bytes", true},
      // Just past the string's inline capacity: the answer is as long as the content, no longer.
      {"content of 16 bytes", {::grpc::Status::OK, blob_reply(std::string(16, 'p')), false},
       std::string(16, 'p'), true},
      {"content of 27 bytes", {::grpc::Status::OK, blob_reply(std::string(27, 'q')), false},
       std::string(27, 'q'), true},
      {"large content in many pieces", {::grpc::Status::OK, big_reply, false}, big, true},
      {"large content, then an undefined field",
       {::grpc::Status::OK, big_reply + std::string("\x38\x05", 2), false}, big, true},
      {"large content, then an error", {::grpc::Status::OK, big_reply + blob_reply("", "gone"), false},
       " error: gone", false},
      {"large content, truncated",
       {::grpc::Status::OK, big_reply.substr(0, big_reply.size() - 1), false}, ": INTERNAL (13): ",
       false},
      // field 1 under a two-byte key: unusual but well formed.
      {"key in two bytes", {::grpc::Status::OK, std::string("\x8a\x00\x01" "a", 4), false}, "a", true},
      {"empty content", {::grpc::Status::OK, blob_reply(""), false}, "", true},
      {"error with content", {::grpc::Status::OK, blob_reply("x", "not here"), false},
       " error: not here", false},
      {"error status", {::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "no"), "", false},
       ": PERMISSION_DENIED (7): no", false},
      {"undecodable reply", {::grpc::Status::OK, std::string("\x0a\x05zz", 3), false},
       ": INTERNAL (13): ", false},
      // content "a", an undefined varint field 7, a group 9 holding a field 1, content "bb".
      {"last field wins, undefined fields skipped",
       {::grpc::Status::OK, std::string("\x0a\x01" "a" "\x38\x05" "\x4b\x0a\x01z\x4c" "\x0a\x02" "bb", 14),
        false},
       "bb", true},
      {"error as text must be UTF-8", {::grpc::Status::OK, std::string("\x12\x01\xff", 3), false},
       ": INTERNAL (13): ", false},
  };
  std::atomic<std::size_t> next = 0;
  tu::ScriptedServer server([&](const tu::SeenCall&) {
    return next < cases.size() ? cases[next].reply : tu::ScriptedReply{::grpc::Status::OK, blob_reply("z"), false};
  });
  // Every way of fetching answers the same, with the same texts, and tells the peer the same
  // deadline; an answer started from a drained queue's thread comes back on it.
  DrainedQueue drained;
  for (Way way : {Way::Fetch, Way::Then, Way::ThenDrained}) {
  SCOPED_TRACE(way_name(way));
  auto c = client();
  for (next = 0; next < cases.size(); ++next) {
    const auto& k = cases[next];
    const auto before = std::chrono::system_clock::now();
    auto answer = fetch_by(way, *c, drained, server.address, "cid-" + std::to_string(next));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << k.name;
    auto [got, on] = answer.get();
    // The first fetch dials, on the runtime.
    if (way == Way::ThenDrained && next > 0) {
      EXPECT_EQ(on, drained.id()) << k.name;
    }
    ASSERT_EQ(got.has_value(), k.ok) << k.name << (got ? "" : got.error());
    if (k.ok) {
      EXPECT_TRUE(*got == k.want) << k.name << ": " << got->size() << " bytes";
    } else {
      EXPECT_TRUE(got.error().starts_with("ReadBlob " + server.address + k.want)) << got.error();
    }
    const auto seen = server.seen().back();
    EXPECT_EQ(seen.method, kReadBlob);
    EXPECT_EQ(requested_id(seen), "cid-" + std::to_string(next));
    // The request's own deadline is what the peer is told.
    EXPECT_GT(seen.deadline - before, 25s);
  }
  // No failure evicted the channel, and every place went back.
  EXPECT_EQ(c->channel_count(), 1u);
  EXPECT_EQ(c->gate()->in_flight(server.address), 0u);
  EXPECT_EQ(c->global_semaphore()->available(), PeerBlobOptions().global_permits);
  if (way != Way::Fetch) continue;
  // Two texts for one address: two channels, and two peers to the gate (a failure through one
  // text passes over that text alone).
  ASSERT_TRUE(c->fetch("http://" + server.address, "cid-0"));
  EXPECT_EQ(c->channel_count(), 2u);
  EXPECT_EQ(c->gate()->in_flight(server.address), 0u);
  EXPECT_FALSE(c->gate()->passed_over(server.address));
  EXPECT_FALSE(c->gate()->passed_over("http://" + server.address));
  }
}

// A fetch made from the calling thread writes its request itself: the key reaches the peer whole
// at every length (a one- and a two-byte length, either side of what is written on the stack, and
// a long key), byte for byte as the message's own encoding has it.
TEST_F(PeerBlob, RequestsCarryTheirKeyWholeAtEveryLength) {
  tu::ScriptedServer server([](const tu::SeenCall& call) {
    return tu::ScriptedReply{::grpc::Status::OK, blob_reply("for " + requested_id(call)), false};
  });
  auto c = client();
  ASSERT_TRUE(c->fetch(server.address, "dial"));  // the channel is open from here on
  for (std::size_t len : {0, 1, 127, 128, 245, 246, 300, 20000}) {
    SCOPED_TRACE(len);
    std::string id(len, '\0');
    for (std::size_t i = 0; i < len; ++i) id[i] = static_cast<char>('a' + i % 26);
    auto got = c->fetch(server.address, id);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == "for " + id);
    raft::ReadBlobRequest want;
    want.set_content_id(id);
    EXPECT_TRUE(server.seen().back().request == want.SerializeAsString());
  }
}

// A cached channel whose reconnection the peer's handshake refuses (here: a server at the same
// address whose certificate the cluster CA did not sign) fails UNAVAILABLE like a node that is
// down; the reader is told the same sentence and, after it, what gRPC saw, so the refusal shows.
TEST_F(PeerBlob, ARefusedHandshakeOnACachedChannelKeepsGrpcsDetail) {
  tu::ScriptedServerOptions o;
  o.ca = &pki().ca;
  auto server = std::make_unique<tu::ScriptedServer>(serve({{"cid", "bytes"}}), o);
  const std::string address = server->address;
  auto c = client();
  install_node_tls(*c);
  ASSERT_EQ(c->fetch(address, "cid"), std::string("bytes"));
  ASSERT_EQ(c->channel_count(), 1u);
  server.reset();

  static const tu::TestCert* stranger = new tu::TestCert(tu::make_ca("stranger"));
  o.ca = stranger;
  o.port = std::stoi(address.substr(address.rfind(':') + 1));
  std::unique_ptr<tu::ScriptedServer> impostor;
  for (int i = 0; i < 50 && !impostor; ++i) {
    try {
      impostor = std::make_unique<tu::ScriptedServer>(serve({{"cid", "bytes"}}), o);
    } catch (const std::exception&) {
      std::this_thread::sleep_for(100ms);  // the port is let go a moment after the stop
    }
  }
  ASSERT_TRUE(impostor) << "port " << *o.port << " not free again";
  auto got = c->fetch(address, "cid");
  ASSERT_FALSE(got);
  const std::string sentence =
      "ReadBlob " + address +
      ": the node that wrote these bytes does not answer: UNAVAILABLE (14); read "
      "again once it is back (gRPC: ";
  EXPECT_TRUE(got.error().starts_with(sentence)) << got.error();
  EXPECT_TRUE(got.error().ends_with(")")) << got.error();
  std::string lower = got.error();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_NE(lower.find("handshake"), std::string::npos) << got.error();
  EXPECT_EQ(c->channel_count(), 1u);  // the channel stays, as after any failure
}

// A fetch that must open its channel runs on the runtime; one whose channel is open runs on the
// caller's thread. Both end at the channel's time limit with the same text, tell the peer the
// request's own deadline, and leave the peer passed over.
TEST_F(PeerBlob, ChannelTimeLimitEndsASlowFetch) {
  struct Case {
    std::string name;
    bool channel_open;
  };
  for (const Case& k : std::vector<Case>{{"dialling", false}, {"channel open", true}}) {
    tu::ScriptedServer server([](const tu::SeenCall& call) {
      tu::ScriptedReply r;
      r.bytes = blob_reply("warm");
      r.hold = requested_id(call) == "slow";
      return r;
    });
    PeerBlobOptions o;
    o.channel.request_timeout = 300ms;
    auto c = client(o);
    if (k.channel_open) {
      ASSERT_TRUE(c->fetch(server.address, "warm")) << k.name;
    }
    const auto before = std::chrono::steady_clock::now();
    auto got = c->fetch(server.address, "slow");
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_FALSE(got) << k.name;
    EXPECT_EQ(got.error(),
              "ReadBlob " + server.address + ": DEADLINE_EXCEEDED (4): Deadline Exceeded")
        << k.name;
    EXPECT_LT(took, 5s) << k.name;
    EXPECT_GT(server.seen().back().deadline - std::chrono::system_clock::now(), 20s) << k.name;
    EXPECT_TRUE(c->gate()->passed_over(server.address)) << k.name;
    EXPECT_EQ(c->gate()->in_flight(server.address), 0u) << k.name;
    EXPECT_EQ(c->global_semaphore()->available(), o.global_permits) << k.name;
    server.release(tu::ScriptedReply{});
  }
}

// With its channel open, a place and a permit free, a fetch needs no thread of the runtime: it
// completes while every worker is busy.
TEST_F(PeerBlob, AFetchWithItsChannelOpenNeedsNoRuntimeThread) {
  tu::ScriptedServer server(serve({{"c", "bytes"}}));
  auto c = client();
  ASSERT_TRUE(c->fetch(server.address, "c"));
  auto held = hold_runtime();
  auto fetched = std::async(std::launch::async, [&] { return c->fetch(server.address, "c"); });
  const bool done = fetched.wait_for(5s) == std::future_status::ready;
  held->release();
  ASSERT_TRUE(done);
  auto got = fetched.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "bytes");
  EXPECT_EQ(c->channel_count(), 1u);
  EXPECT_EQ(c->gate()->in_flight(server.address), 0u);
}

// Many callers at once, more than one peer's places: each fetches from its own thread, those past
// the places after waiting their turn there; every caller gets its own answer, none is lost.
TEST_F(PeerBlob, ConcurrentFetchersEachGetTheirOwnAnswer) {
  std::map<std::string, std::string> blobs;
  for (int i = 0; i < 24; ++i)
    blobs["c" + std::to_string(i)] = patterned(100 + 37 * i) + std::to_string(i);
  tu::ScriptedServer server(serve(blobs));
  auto c = client();
  ASSERT_TRUE(c->fetch(server.address, "c0"));  // the channel is open before the crowd comes
  std::vector<std::future<std::string>> callers;
  for (int t = 0; t < 24; ++t) {
    callers.push_back(std::async(std::launch::async, [&, t] {
      std::string wrong;
      for (int i = 0; i < 40 && wrong.empty(); ++i) {
        const std::string id = "c" + std::to_string((t + i) % 24);
        auto got = c->fetch(server.address, id);
        if (!got)
          wrong = id + ": " + got.error();
        else if (*got != blobs.at(id))
          wrong = id + ": other bytes";
      }
      return wrong;
    }));
  }
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(60s), std::future_status::ready) << "a caller was never woken";
    EXPECT_EQ(caller.get(), "");
  }
  EXPECT_EQ(c->gate()->in_flight(server.address), 0u);
  EXPECT_EQ(c->channel_count(), 1u);
}

// With their channels open, fetches past their peer's places or past the global permits wait on
// their own threads, in the same lines as any other: each goes out when a place or a permit comes
// back, and one still waiting at the gate's limit is refused with the gate's text, all while every
// worker of the runtime is busy.
TEST_F(PeerBlob, FetchesPastThePermitsWaitTheirTurnWithoutTheRuntime) {
  auto script = [](const tu::SeenCall& call) {
    tu::ScriptedReply r;
    r.bytes = blob_reply(requested_id(call));
    r.hold = requested_id(call) == "held";
    return r;
  };
  tu::ScriptedServer a(script), b(script);
  PeerBlobOptions o;
  o.per_peer_permits = 2;
  o.global_permits = 3;
  o.gate.max_wait = 400ms;
  o.gate.stall_after = 60s;
  auto c = client(o);
  ASSERT_TRUE(c->fetch(a.address, "warm"));
  ASSERT_TRUE(c->fetch(b.address, "warm"));

  // Declared before the runtime is freed, which happens first on the way out of the test: a fetch
  // that went to the runtime ends then.
  using Fetch = std::future<std::expected<std::string, std::string>>;
  Fetch late, behind_a, behind_all;
  std::vector<Fetch> held;
  auto runtime_held = hold_runtime();

  auto start = [&](const std::string& peer, const std::string& id) {
    return std::async(std::launch::async, [c, peer, id] { return c->fetch(peer, id); });
  };
  auto eventually = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return pred();
  };
  auto ends_with = [](Fetch& f, const std::string& want) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << want;
    auto got = f.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, want);
  };

  for (int i = 0; i < 2; ++i) held.push_back(start(a.address, "held"));
  ASSERT_TRUE(a.wait_held(2, 10s));
  // Past a's places: refused at the gate's limit with its text, reaching no peer.
  const auto before = std::chrono::steady_clock::now();
  late = start(a.address, "late");
  ASSERT_EQ(late.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 350ms);
  auto refused = late.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "ReadBlob " + a.address + ": peer busy: no call of 2 in flight ended within 400 ms");
  EXPECT_EQ(c->gate()->waiting(a.address), 0u);
  // Past a's places again: goes out when they come back.
  behind_a = start(a.address, "after-a");
  ASSERT_TRUE(eventually([&] { return c->gate()->waiting(a.address) == 1; }));
  // One more to b takes the last permit; the next one to b waits for a permit, not a place.
  held.push_back(start(b.address, "held"));
  ASSERT_TRUE(b.wait_held(1, 10s));
  behind_all = start(b.address, "after-all");
  ASSERT_TRUE(eventually([&] { return c->global_semaphore()->waiting() == 1; }));
  EXPECT_EQ(c->global_semaphore()->available(), 0u);

  a.release({::grpc::Status::OK, blob_reply("held"), false});
  ends_with(behind_a, "after-a");
  ends_with(behind_all, "after-all");
  b.release({::grpc::Status::OK, blob_reply("held"), false});
  for (auto& f : held) ends_with(f, "held");
  EXPECT_EQ(c->global_semaphore()->available(), 3u);
  EXPECT_EQ(c->gate()->in_flight(a.address), 0u);
  EXPECT_EQ(b.seen().size(), 3u);
}

// Fetches started without waiting stand in the places' line too: past the peer's places one
// waits, holding no thread (the runtime's are all held), and is handed the place of the fetch that
// ends first. Its answer comes back to the queue of the thread that handed it the place when that
// thread drains one, else to the queue of the thread that asked for it.
TEST_F(PeerBlob, FetchesStartedWithoutWaitingTakeTheirTurnAndAnswerOnTheirOwnQueue) {
  tu::ScriptedServer a([](const tu::SeenCall& call) {
    tu::ScriptedReply r;
    r.bytes = blob_reply(requested_id(call));
    r.hold = requested_id(call).starts_with("held");
    return r;
  });
  PeerBlobOptions o;
  o.per_peer_permits = 2;
  o.gate.stall_after = 60s;
  auto c = client(o);
  ASSERT_TRUE(c->fetch(a.address, "warm"));
  DrainedQueue asked, other;
  auto runtime_held = hold_runtime();

  struct Case {
    const char* name;
    Way held_by;
    DrainedQueue* held_on;
    DrainedQueue* answered_on;
  };
  for (const Case& k :
       {Case{"handed on by fetches on the same queue", Way::ThenDrained, &asked, &asked},
        Case{"handed on by fetches on another queue", Way::ThenDrained, &other, &other},
        Case{"handed on by fetches that wait on their threads", Way::Fetch, nullptr, &asked}}) {
    SCOPED_TRACE(k.name);
    std::vector<std::future<Answer>> held;
    for (int i = 0; i < 2; ++i) {
      const std::string id = "held-" + std::to_string(i);
      if (k.held_on) {
        held.push_back(fetch_by(k.held_by, *c, *k.held_on, a.address, id));
      } else {
        held.push_back(std::async(std::launch::async, [&, id] {
          return Answer{c->fetch(a.address, id), std::this_thread::get_id()};
        }));
      }
    }
    ASSERT_TRUE(a.wait_held(2, 10s));
    auto next = fetch_by(Way::ThenDrained, *c, asked, a.address, "next");
    for (int i = 0; i < 1000 && c->gate()->waiting(a.address) < 1; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(c->gate()->waiting(a.address), 1u);
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);

    a.release({::grpc::Status::OK, blob_reply("held"), false});
    for (auto& f : held) {
      ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
      auto [got, on] = f.get();
      ASSERT_TRUE(got) << got.error();
      if (k.held_on) {
        EXPECT_EQ(on, k.held_on->id());
      }
    }
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
    auto [got, on] = next.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "next");
    EXPECT_EQ(on, k.answered_on->id());
    EXPECT_EQ(c->gate()->in_flight(a.address), 0u);
    EXPECT_EQ(c->global_semaphore()->available(), o.global_permits);
  }
}

TEST_F(PeerBlob, KernelHoldsThePlaceholderUntilInstall) {
  tu::VfsTestServer node;
  auto before = node.kernel->peer_client_arc()->fetch("127.0.0.1:1", "cid");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), "PeerBlobClient not installed");
  auto installed = install(*node.kernel);
  EXPECT_EQ(node.kernel->peer_client_arc(), installed);
  auto again = install(*node.kernel);  // replaces, never refuses
  EXPECT_EQ(node.kernel->peer_client_arc(), again);
}

TEST_F(PeerBlob, TlsMaterialSwitchesEveryLaterChannel) {
  tu::ScriptedServer plain(serve({{"c", "plain bytes"}}));
  tu::ScriptedServerOptions tls_opts;
  tls_opts.ca = &pki().ca;
  tu::ScriptedServer secure(serve({{"c", "secure bytes"}}), tls_opts);
  auto c = client();

  {
    CapturedLog log;
    c->install_tls(pki().ca.cert_pem, std::nullopt, pki().node.key_pem);
    c->install_tls(pki().ca.cert_pem, pki().node.cert_pem, std::nullopt);
    EXPECT_NE(log.all().find("install_tls called without cert_pem+key_pem; staying plaintext "
                             "(CA-only mTLS not yet supported)"),
              std::string::npos);
  }
  auto got = c->fetch(plain.address, "c");  // still plaintext
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "plain bytes");
  EXPECT_EQ(c->channel_count(), 1u);

  install_node_tls(*c);
  EXPECT_EQ(c->channel_count(), 0u);
  auto refused = c->fetch(plain.address, "c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("peer channel " + plain.address + ": ")) << refused.error();
  auto secured = c->fetch(secure.address, "c");
  ASSERT_TRUE(secured) << secured.error();
  EXPECT_EQ(*secured, "secure bytes");
}

TEST_F(PeerBlob, ChannelOpenedWithOldMaterialIsNotKept) {
  tu::ScriptedServer plain(serve({{"c", "plain bytes"}}));
  PeerBlobOptions o;
  std::shared_ptr<PeerBlobClient> c;
  bool installed = false;
  // TLS arrives after this fetch copied "no TLS" and before it stores its channel.
  o.after_tls_copied = [&] {
    if (!std::exchange(installed, true)) install_node_tls(*c);
  };
  c = client(o);
  auto first = c->fetch(plain.address, "c");
  ASSERT_TRUE(first) << first.error();  // this fetch may use the channel it opened
  EXPECT_EQ(c->channel_count(), 0u);    // but leaves it to nobody
  auto second = c->fetch(plain.address, "c");
  ASSERT_FALSE(second);  // the next one opens with the installed material
  EXPECT_TRUE(second.error().starts_with("peer channel " + plain.address + ": ")) << second.error();
}

// A fetch takes its peer's place first and a global permit only then: fetches waiting for a
// saturated (or hung) peer hold no global permit, so they never keep fetches to other peers
// waiting; once the global permits are all on the wire, the next fetch waits for one.
TEST_F(PeerBlob, PerPeerPlaceThenGlobalPermit) {
  auto hold = [](const tu::SeenCall&) {
    tu::ScriptedReply r;
    r.hold = true;
    return r;
  };
  tu::ScriptedServer a(hold), b(hold), d(hold), e(hold);
  PeerBlobOptions o;
  o.gate.max_wait = 60s;  // the held calls here must not end any wait
  o.gate.stall_after = 60s;
  auto c = client(o);
  std::vector<std::future<std::expected<std::string, std::string>>> fetches;
  auto start = [&](const std::string& peer) {
    fetches.push_back(std::async(std::launch::async, [c, peer] { return c->fetch(peer, "x"); }));
  };
  auto eventually = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return pred();
  };

  // A ninth fetch to one address waits for that address's place, holding no global permit.
  for (int i = 0; i < 9; ++i) start(a.address);
  ASSERT_TRUE(a.wait_held(8, 10s));
  ASSERT_TRUE(eventually([&] { return c->gate()->waiting(a.address) == 1; }));
  EXPECT_EQ(c->global_semaphore()->available(), 16u - 8u);
  // Others get through, up to the global bound.
  for (int i = 0; i < 7; ++i) start(b.address);
  start(e.address);
  ASSERT_TRUE(b.wait_held(7, 10s));
  ASSERT_TRUE(e.wait_held(1, 10s));
  EXPECT_EQ(c->global_semaphore()->available(), 0u);
  // The seventeenth on the wire (to d) waits for a global permit and reaches no peer.
  start(d.address);
  ASSERT_TRUE(eventually([&] { return c->global_semaphore()->waiting() == 1; }));
  EXPECT_EQ(d.seen().size(), 0u);
  EXPECT_EQ(a.held(), 8u);

  // The call on e ends: its permit goes to d.
  e.release({::grpc::Status::OK, blob_reply("e"), false});
  ASSERT_TRUE(d.wait_held(1, 10s));
  // The calls on a end: the one waiting for a's place goes out.
  a.release({::grpc::Status::OK, blob_reply("a"), false});
  ASSERT_TRUE(a.wait_held(1, 10s));
  a.release({::grpc::Status::OK, blob_reply("a"), false});
  b.release({::grpc::Status::OK, blob_reply("b"), false});
  d.release({::grpc::Status::OK, blob_reply("d"), false});
  for (auto& f : fetches) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto got = f.get();
    EXPECT_TRUE(got) << got.error();
  }
  EXPECT_EQ(c->global_semaphore()->available(), 16u);
  EXPECT_EQ(c->gate()->in_flight(a.address), 0u);
}

// A peer that holds every call (a hung process): the fetches on the wire end at their deadline,
// those behind them are refused without reaching it, the peer is then passed over (a fetch
// fails at once), and fetches to another peer go on all along.
TEST_F(PeerBlob, AHungPeerCostsItsFetchesAShortWaitAndNobodyElse) {
  tu::ScriptedServer hung([](const tu::SeenCall&) {
    tu::ScriptedReply r;
    r.hold = true;
    return r;
  });
  tu::ScriptedServer fine(serve({{"x", "content"}}));
  PeerBlobOptions o;
  // Long enough that all eight calls reach the peer and still wait there when the ninth comes,
  // however slowly a loaded machine dials and schedules them.
  o.channel.request_timeout = 5s;
  o.gate.max_wait = 60s;
  o.gate.stall_after = 300ms;
  o.gate.pass_over_for = 60s;
  auto c = client(o);
  std::vector<std::future<std::expected<std::string, std::string>>> stuck;
  for (int i = 0; i < 8; ++i) {
    stuck.push_back(std::async(std::launch::async, [c, &hung] { return c->fetch(hung.address, "x"); }));
  }
  if (!hung.wait_held(8, 10s)) {
    std::string ended;
    for (auto& f : stuck) {
      if (f.wait_for(0s) != std::future_status::ready) continue;
      auto got = f.get();
      ended += "\n  " + (got ? *got : got.error());
    }
    FAIL() << hung.held() << " of 8 calls reached the peer; ended early:" << ended;
  }
  // Behind eight unanswered calls, one more is refused once they have waited the stall time.
  std::this_thread::sleep_for(400ms);
  auto behind = c->fetch(hung.address, "x");
  ASSERT_FALSE(behind);
  EXPECT_TRUE(behind.error().starts_with("ReadBlob " + hung.address + ": peer not answering: 8 calls unanswered for "))
      << behind.error();
  EXPECT_EQ(hung.seen().size(), 8u);
  auto other = c->fetch(fine.address, "x");
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(*other, "content");
  for (auto& f : stuck) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "ReadBlob " + hung.address + ": DEADLINE_EXCEEDED (4): Deadline Exceeded");
  }
  EXPECT_TRUE(c->gate()->passed_over(hung.address));
  auto passed = c->fetch(hung.address, "x");
  ASSERT_FALSE(passed);
  EXPECT_TRUE(passed.error().starts_with("ReadBlob " + hung.address + ": peer not answering: passed over for another "))
      << passed.error();
  EXPECT_EQ(hung.seen().size(), 8u);
  EXPECT_TRUE(c->fetch(fine.address, "x"));
}

// A peer that takes connections and never says a word (a process stopped mid-handshake): it
// counts the connections made to it.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    if (ok_) accepting_ = std::thread([this] { accept_loop(); });
  }
  ~SilentPeer() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    for (int c : taken_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  int connections() const { return count_.load(); }
  std::string address;

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      taken_.push_back(c);
      ++count_;
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::vector<int> taken_;
  std::thread accepting_;
};

// Calls that find no channel to a peer at the same time share one dial: against a peer that
// never completes its handshake they all end at the one connect limit, over one connection,
// instead of each opening (and waiting out) one of its own.
TEST_F(PeerBlob, FirstCallsToOnePeerShareOneDial) {
  const tp::TlsConfig tls{pki().node.cert_pem, pki().node.key_pem, pki().ca.cert_pem};
  tp::ChannelOptions channel = tp::peer_channel_options();
  // Long enough that every call arrives while the first dial still waits.
  channel.connect_timeout = 3s;
  PeerBlobOptions o;
  o.channel = channel;
  o.gate.max_wait = 60s;
  auto blobs = std::make_shared<PeerBlobClient>(runtime_->handle(), o);
  blobs->install_tls_config(tls);
  FederationClient fed(tls, runtime_->handle(), 10s, channel);
  struct Row {
    const char* what;
    std::function<std::expected<std::string, std::string>(const std::string&)> call;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"blob fetch", [&](const std::string& peer) { return blobs->fetch(peer, "x"); }, "peer channel "},
      {"federation read",
       [&](const std::string& peer) -> std::expected<std::string, std::string> {
         auto r = fed.read(peer, "/f", 0);
         if (!r) return std::unexpected(r.error());
         return r->value_or("");
       },
       "federation channel "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    SilentPeer peer;
    ASSERT_TRUE(peer.ok());
    std::vector<std::future<std::expected<std::string, std::string>>> calls;
    for (int i = 0; i < 8; ++i) {
      calls.push_back(std::async(std::launch::async, [&] { return row.call(peer.address); }));
    }
    for (auto& f : calls) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      auto got = f.get();
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with(row.error_start + peer.address + ": ")) << got.error();
    }
    EXPECT_EQ(peer.connections(), 1);
  }
  EXPECT_EQ(blobs->dials_running(), 0u);
}

// ---- two nodes in one process ----

class RemoteFetchRecorder final : public kernel::MutationObserver {
 public:
  void on_mutation(const kernel::FileEvent& e) override {
    std::lock_guard lk(mu);
    events.push_back(e);
  }
  std::mutex mu;
  std::vector<kernel::FileEvent> events;
};

TEST_F(PeerBlob, TwoNodesReadEachOthersContentOverMutualTls) {
  // Node B: a kernel holding the content, its VFS server and a blob server over that kernel.
  tu::ServerOptions b_opts;
  const auto b_cert = tu::issue(pki().ca, tu::leaf("node-b", {"torvi://zone/root/node/2"}));
  b_opts.cert_pem = b_cert.cert_pem;
  b_opts.key_pem = b_cert.key_pem;
  b_opts.ca_pem = pki().ca.cert_pem;
  tu::VfsTestServer b(b_opts);
  const auto system = contracts::OperationContext::make("system", "root", true, std::nullopt, true);
  ASSERT_TRUE(b.kernel->write("/shared.txt", system, "written on B", 0));
  tu::ScriptedServerOptions blob_opts;
  blob_opts.ca = &pki().ca;
  auto b_blobs = std::make_unique<tu::ScriptedServer>(
      [&](const tu::SeenCall& call) {
        tu::ScriptedReply r;
        auto got = b.kernel->read_unhooked(requested_id(call), system);
        r.bytes = got && got->content ? blob_reply(*got->content)
                                      : blob_reply("", "read_content(" + requested_id(call) + "): not found");
        return r;
      },
      blob_opts);

  // Node A: a row whose last writer is B, no local content.
  tu::ServerOptions a_opts = b_opts;
  tu::VfsTestServer a(a_opts);
  auto row = a.kernel->new_file_metadata("/shared.txt", "root", 0, 12, std::nullopt, 1, 1,
                                         std::nullopt, std::nullopt, std::nullopt);
  row.last_writer_address = b_blobs->address;
  ASSERT_TRUE(a.kernel->metastore_put("/shared.txt", row));
  auto recorder = std::make_shared<RemoteFetchRecorder>();
  a.kernel->register_observer(recorder, "recorder",
                              static_cast<std::uint32_t>(kernel::FileEventKind::RemoteFetch));

  // The overlay tool lists 127.0.0.1 behind relay "fra".
  char tmpl[] = "/tmp/fake-overlay-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "tailscale")
      << "#!/bin/sh\ncat <<'EOF'\n"
         R"({"Peer": {"k": {"TailscaleIPs": ["127.0.0.1"], "CurAddr": "", "Relay": "fra"}}})"
         "\nEOF\n";
  std::filesystem::permissions(dir / "tailscale", std::filesystem::perms::owner_all);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  auto observer_log = std::make_shared<spdlog::logger>(transport_observer::kLogTarget, sink);
  spdlog::drop(transport_observer::kLogTarget);
  spdlog::register_logger(observer_log);
  transport_observer::ResolverOptions ro;
  ro.interval = 1h;
  ro.command.search_path = dir.string() + ":/usr/bin:/bin";
  transport_observer::install(*a.kernel, ro);

  auto client = install(*a.kernel);
  install_node_tls(*client);
  auto read = a.kernel->read_unhooked("/shared.txt", system);
  ASSERT_TRUE(read) << read.error().to_string();
  ASSERT_TRUE(read->content);
  EXPECT_EQ(*read->content, "written on B");
  {
    std::lock_guard lk(recorder->mu);
    ASSERT_EQ(recorder->events.size(), 1u);
    EXPECT_EQ(recorder->events[0].origin, b_blobs->address);
  }
  // The same read as a client of A sees it, through A's VFS service over mutual TLS.
  {
    ::torvi::grpc::vfs::ReadRequest request;
    request.set_path("/shared.txt");
    auto raw = tu::call_raw(a.tls_channel(pki().ca.cert_pem, pki().node.cert_pem, pki().node.key_pem),
                            "/torvi.grpc.vfs.TorviVFSService/Read", {request.SerializeAsString()});
    ASSERT_EQ(raw.code, 0) << raw.message;
    ASSERT_TRUE(raw.response);
    ::torvi::grpc::vfs::ReadResponse reply;
    ASSERT_TRUE(reply.ParseFromString(*raw.response));
    EXPECT_FALSE(reply.is_error()) << reply.error_payload();
    EXPECT_EQ(reply.content(), "written on B");
  }
  std::string logged;
  for (auto& l : sink->last_formatted()) logged += l;
  EXPECT_NE(logged.find("traversed relay"), std::string::npos) << logged;
  EXPECT_NE(logged.find("via=fra"), std::string::npos) << logged;
  EXPECT_NE(logged.find("remote_addr=" + b_blobs->address), std::string::npos) << logged;

  // A's federation client reaches B's VFS service on the same certificates.
  FederationClient fed(tp::TlsConfig{pki().node.cert_pem, pki().node.key_pem, pki().ca.cert_pem},
                       a.kernel->runtime_handle(), 10s);
  auto st = fed.stat(b.address, "/shared.txt");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(**st, (kernel::ObjectStat{12, false}));

  // B stopped: the read fails with the fetch's text, and no event.
  b_blobs->stop();
  auto failed = a.kernel->read_unhooked("/shared.txt", system);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("ReadBlob " + b_blobs->address + ": "), std::string::npos)
      << failed.error().to_string();
  {
    std::lock_guard lk(recorder->mu);
    EXPECT_EQ(recorder->events.size(), 2u);  // the two reads above, nothing for the failed one
  }
  spdlog::drop(transport_observer::kLogTarget);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace torvi::transport::peer_blob
