#include "lib/transport_primitives/channel.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "lib/crypto/pem.h"
#include "lib/rt/block_on.h"
#include "lib/rt/return_path.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/server_limits.h"
#include "lib/transport_primitives/tls_testutil.h"

namespace torvi::transport_primitives {
namespace {

namespace tu = testutil;

TEST(ApplyTls, RefusedMaterialIsGrpcTransportAndLeavesEndpoint) {
  const auto ca = tu::make_ca("c");
  const auto node = tu::issue(ca, "n");
  const auto other = tu::issue(ca, "o");
  struct Case {
    std::string name;
    TlsConfig tls;
  };
  const std::vector<Case> cases = {
      {"no CA", {node.cert_pem, node.key_pem, ""}},
      {"CA garbage", {node.cert_pem, node.key_pem,
                      crypto::encode_pem_block("CERTIFICATE", std::vector<std::uint8_t>{1})}},
      {"no client cert", {"", node.key_pem, ca.cert_pem}},
      {"no key", {node.cert_pem, "", ca.cert_pem}},
      {"mismatched key", {node.cert_pem, other.key_pem, ca.cert_pem}},
      {"broken key PEM", {node.cert_pem, "-----BEGIN PRIVATE KEY-----\n", ca.cert_pem}},
  };
  for (const auto& c : cases) {
    ClientEndpoint e = client_endpoint("127.0.0.1:1");
    const auto before = e.credentials;
    auto got = apply_tls(e, c.tls);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), TransportError::Kind::GrpcTransport) << c.name;
    EXPECT_TRUE(got.error().to_string().starts_with("grpc transport error: ")) << c.name;
    EXPECT_EQ(e.credentials, before);
  }
  // Client keys in the traditional form are fine on the client side.
  auto ok = apply_tls(client_endpoint("127.0.0.1:1"),
                      {node.cert_pem, tu::traditional_key_pem(node), ca.cert_pem});
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->target, "127.0.0.1:1");
}

// ---- connect_channel and Channel::unary against servers on 127.0.0.1 ----

using namespace std::chrono_literals;

// Echoes every call's request, or holds calls whose request is "hold" until the client goes.
// Records the connection (client port) and the deadline of each call it sees.
class EchoHold final : public grpc::CallbackGenericService {
 public:
  struct Seen {
    std::string peer;
    std::chrono::system_clock::time_point deadline;
  };

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({ctx->peer(), ctx->deadline()});
    }
    cv_.notify_all();
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&buf_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        std::vector<grpc::Slice> slices;
        (void)buf_.Dump(&slices);
        std::string req;
        for (auto& s : slices) req.append(reinterpret_cast<const char*>(s.begin()), s.size());
        if (req == "hold") return;  // finished by OnCancel
        StartWriteAndFinish(&buf_, {}, grpc::Status::OK);
      }
      void OnCancel() override { Finish(grpc::Status::CANCELLED); }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer buf_;
    };
    return new Reactor();
  }

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

struct TestServer {
  EchoHold service;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  explicit TestServer(std::shared_ptr<grpc::ServerCredentials> creds,
                      std::optional<int> min_ping_interval_ms = std::nullopt) {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    apply_server_limits(builder);
    if (min_ping_interval_ms) {
      builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                                 *min_ping_interval_ms);
      builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
    }
    builder.AddListeningPort("127.0.0.1:0", std::move(creds), &port);
    builder.RegisterCallbackGenericService(&service);
    server = builder.BuildAndStart();
  }
  ~TestServer() {
    if (server) server->Shutdown(std::chrono::system_clock::now() + 5s);
  }
  std::string url(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
  }
};

// A TCP listener that accepts into its backlog and never speaks.
struct SilentListener {
  int fd = -1;
  int port = 0;
  SilentListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "listener";
    }
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
  // Whether a connection is waiting to be accepted within `wait`.
  bool has_connection(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
};

class ConnectChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = rt::Runtime::create({.name = "chan-test", .worker_threads = 2});
    ASSERT_TRUE(r);
    runtime_ = r->release();
    ca_ = new tu::TestCert(tu::make_ca("cluster CA"));
    node_ = new tu::TestCert(tu::issue(*ca_, "node-a"));
  }
  static void TearDownTestSuite() {
    delete runtime_;
    delete ca_;
    delete node_;
  }

  static std::expected<Channel, TransportError> connect(std::string target, ChannelOptions o) {
    return rt::block_on_via(runtime_->handle(), [&]() -> asio::awaitable<std::expected<Channel, TransportError>> {
      co_return co_await connect_channel(target, o);
    });
  }
  static UnaryReply call(const Channel& c, std::string request,
                         std::optional<std::chrono::milliseconds> own = std::nullopt) {
    return rt::block_on_via(runtime_->handle(), [&]() -> asio::awaitable<UnaryReply> {
      co_return co_await c.unary("/torvi.test.Echo/Echo", request, own);
    });
  }
  static ChannelOptions plain(std::chrono::milliseconds connect = 5s) {
    ChannelOptions o;
    o.connect_timeout = connect;
    o.request_timeout = 10s;
    return o;
  }
  static ChannelOptions with_tls() {
    ChannelOptions o = peer_channel_options();
    o.tls = TlsConfig{node_->cert_pem, node_->key_pem, ca_->cert_pem};
    return o;
  }
  static std::shared_ptr<grpc::ServerCredentials> tls_server(const tu::TestCert& cert) {
    auto v = FederatedClientCertVerifier::create(ca_->cert_pem);
    EXPECT_TRUE(v);
    auto c = server_config(*v, cert.cert_pem, cert.key_pem);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  static rt::Runtime* runtime_;
  static tu::TestCert* ca_;
  static tu::TestCert* node_;
};
rt::Runtime* ConnectChannel::runtime_ = nullptr;
tu::TestCert* ConnectChannel::ca_ = nullptr;
tu::TestCert* ConnectChannel::node_ = nullptr;

TEST_F(ConnectChannel, TargetsThatAreNoServerUriFailBeforeAnySocket) {
  SilentListener l;
  const std::string hp = "127.0.0.1:" + std::to_string(l.port);
  const std::vector<std::string> targets = {
      hp,                                  // no scheme
      "http://127.0.0.1 :" + std::to_string(l.port),
      "http://127.0.0.1:" + std::to_string(l.port) + " ",
      "ftp://" + hp,
      "unix://" + hp,
      "http://",
      "http://:" + std::to_string(l.port),
      "http://" + hp + "/some/path",
      "http://" + hp + "?q",
      "http://user@" + hp,
      "http://127.0.0.1:99999",
      "http://127.0.0.1:0",
      "http://127.0.0.1:",
      "http://[::1",
      "http://[zz]:1",
      "",
  };
  for (const auto& t : targets) {
    auto got = connect(t, plain());
    ASSERT_FALSE(got) << t;
    EXPECT_EQ(got.error().kind(), TransportError::Kind::InvalidAddress) << t;
    EXPECT_TRUE(got.error().to_string().starts_with("invalid address: ")) << got.error().to_string();
  }
  EXPECT_FALSE(l.has_connection(100ms));
}

TEST_F(ConnectChannel, UnusableTlsMaterialFailsBeforeAnySocket) {
  SilentListener l;
  ChannelOptions o = with_tls();
  o.tls->key_pem = "";
  auto got = connect("https://127.0.0.1:" + std::to_string(l.port), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TransportError::Kind::GrpcTransport);
  EXPECT_FALSE(l.has_connection(100ms));
}

TEST_F(ConnectChannel, PlaintextConnectsEagerlyAndCarriesCalls) {
  TestServer s(grpc::InsecureServerCredentials());
  ChannelOptions bare = plain();  // every optional field absent
  for (const auto& target : {s.url(), s.url("HTTP") + "/"}) {
    auto ch = connect(target, bare);
    ASSERT_TRUE(ch) << ch.error().to_string();
    EXPECT_EQ(ch->grpc_channel()->GetState(false), GRPC_CHANNEL_READY) << target;
    auto r = call(*ch, "ping");
    ASSERT_TRUE(r.status.ok()) << status_display(r.status);
    EXPECT_EQ(r.bytes(), "ping");
  }
}

TEST_F(ConnectChannel, EachOpenDialsItsOwnConnection) {
  TestServer s(grpc::InsecureServerCredentials());
  auto a = connect(s.url(), plain());
  auto b = connect(s.url(), plain());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(call(*a, "x").status.ok());
  ASSERT_TRUE(call(*b, "x").status.ok());
  ASSERT_TRUE(call(*a, "x").status.ok());
  auto seen = s.service.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].peer, seen[1].peer);
  EXPECT_EQ(seen[0].peer, seen[2].peer);
}

TEST_F(ConnectChannel, RefusedConnectionFailsAtOnce) {
  int port;
  {
    SilentListener l;  // a port that was free a moment ago and is closed now
    port = l.port;
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = connect("http://127.0.0.1:" + std::to_string(port), plain(60s));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TransportError::Kind::GrpcTransport);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ConnectChannel, SilentPeerFailsAfterTheConnectTimeout) {
  SilentListener l;
  const auto start = std::chrono::steady_clock::now();
  auto got = connect("http://127.0.0.1:" + std::to_string(l.port), plain(300ms));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), TransportError::Kind::GrpcTransport);
  EXPECT_NE(got.error().to_string().find("within 300ms"), std::string::npos)
      << got.error().to_string();
  EXPECT_GE(took, 300ms);
}

TEST_F(ConnectChannel, MutualTlsRequiresTheNodeName) {
  struct Case {
    std::string name;
    tu::LeafOptions leaf;
    std::string host;
    bool ok;
  };
  tu::LeafOptions other_name;
  other_name.dns_names = {"localhost"};
  const std::vector<Case> cases = {
      {"node name, IP target", {}, "127.0.0.1", true},
      {"node name, host name target", {}, "localhost", true},
      {"not for torvi-node, IP target", other_name, "127.0.0.1", false},
      {"not for torvi-node, matching host name", other_name, "localhost", false},
  };
  for (const auto& c : cases) {
    TestServer s(tls_server(tu::issue(*ca_, "server", c.leaf)));
    auto ch = connect("https://" + c.host + ":" + std::to_string(s.port), with_tls());
    EXPECT_EQ(ch.has_value(), c.ok) << c.name;
    if (ch) {
      EXPECT_TRUE(call(*ch, "x").status.ok()) << c.name;
    } else {
      EXPECT_EQ(ch.error().kind(), TransportError::Kind::GrpcTransport) << c.name;
    }
  }
}

TEST_F(ConnectChannel, TlsMaterialIsNeverDowngradedByAPlainScheme) {
  TestServer plain_server(grpc::InsecureServerCredentials());
  auto ch = connect(plain_server.url("http"), with_tls());
  EXPECT_FALSE(ch);
  TestServer tls(tls_server(tu::issue(*ca_, "server")));
  auto ok = connect(tls.url("http"), with_tls());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(call(*ok, "x").status.ok());
}

TEST_F(ConnectChannel, ChannelLimitEndsALongerCallWhileTheServerSeesTheCallsOwnDeadline) {
  TestServer s(grpc::InsecureServerCredentials());
  ChannelOptions o = plain();
  o.request_timeout = 200ms;
  auto ch = connect(s.url(), o);
  ASSERT_TRUE(ch);
  const auto sent_at = std::chrono::system_clock::now();
  auto r = call(*ch, "hold", 30s);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status_display(r.status);
  auto seen = s.service.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_GT(seen[0].deadline - sent_at, 20s);
  // Without a deadline of its own the call is told the channel's.
  auto r2 = call(*ch, "hold");
  EXPECT_EQ(r2.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  seen = s.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_LT(seen[1].deadline - sent_at, 5s);
}

// The four ways to make a call, each on a channel whose limit is shorter than the call's own
// deadline: each ends at the limit with DEADLINE_EXCEEDED, and the server is told the call's own
// deadline, except by start_unary, which tells the shorter of the two.
// A completion queue drained by its own thread, as a server's queue is.
struct DrainedQueue {
  DrainedQueue() {
    thread = std::thread([this] {
      PolledQueue::Draining draining(polled);
      id = std::this_thread::get_id();
      void* tag = nullptr;
      bool ok = false;
      while (cq.Next(&tag, &ok)) static_cast<QueueEvent*>(tag)->fire(ok);
    });
  }
  ~DrainedQueue() { shut(); }
  void shut() {
    if (!thread.joinable()) return;
    polled.stop();
    cq.Shutdown();
    thread.join();
  }
  grpc::CompletionQueue cq;
  PolledQueue polled{cq};
  std::atomic<std::thread::id> id;
  std::thread thread;
};

TEST_F(ConnectChannel, EachWayOfCallingEndsAtTheChannelLimitAndTellsItsDeadline) {
  enum class Way { Coroutine, Telling, Started, Here, Polled };
  struct Case {
    const char* name;
    Way way;
    bool told_own;
  };
  TestServer s(grpc::InsecureServerCredentials());
  ChannelOptions o = plain();
  o.request_timeout = 200ms;
  auto ch = connect(s.url(), o);
  ASSERT_TRUE(ch);
  auto keeper = std::make_shared<CallKeeper>(runtime_->handle().executor());
  for (const Case& k : std::vector<Case>{{"unary", Way::Coroutine, true},
                                         {"start_unary_telling", Way::Telling, true},
                                         {"start_unary", Way::Started, false},
                                         {"call_here", Way::Here, true},
                                         {"start_polled", Way::Polled, true}}) {
    const auto sent_at = std::chrono::system_clock::now();
    UnaryReply r;
    if (k.way == Way::Coroutine) {
      r = call(*ch, "hold", 30s);
    } else if (k.way == Way::Here) {
      r = ch->call_here("/torvi.test.Echo/Echo", "hold", 30s);
    } else {
      std::promise<UnaryReply> got;
      auto done = [&got](UnaryReply reply) { got.set_value(std::move(reply)); };
      DrainedQueue drained;
      if (k.way == Way::Polled) {
        std::function<void(UnaryReply)> then = done;
        ASSERT_TRUE(ch->start_polled("/torvi.test.Echo/Echo", "hold", 30s, drained.polled, then));
      } else if (k.way == Way::Telling) {
        ch->start_unary_telling("/torvi.test.Echo/Echo", "hold", 30s, done, keeper);
      } else {
        ch->start_unary("/torvi.test.Echo/Echo", "hold", 30s, done, keeper);
      }
      auto future = got.get_future();
      ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << k.name;
      r = future.get();
      keeper->release();
    }
    EXPECT_LT(std::chrono::system_clock::now() - sent_at, 5s) << k.name;
    EXPECT_EQ(status_display(r.status), "DEADLINE_EXCEEDED (4): Deadline Exceeded") << k.name;
    const auto seen = s.service.seen();
    ASSERT_FALSE(seen.empty()) << k.name;
    if (k.told_own) {
      EXPECT_GT(seen.back().deadline - sent_at, 20s) << k.name;
    } else {
      EXPECT_LT(seen.back().deadline - sent_at, 5s) << k.name;
    }
  }
  keeper->close();
}

// A call started on a queue a thread drains is answered on that thread, whichever thread started
// it; stopping the queue ends the calls still out at once, and starts no more.
TEST_F(ConnectChannel, ACallOnADrainedQueueAnswersOnItsThreadAndEndsWhenTheQueueStops) {
  TestServer s(grpc::InsecureServerCredentials());
  auto ch = connect(s.url(), plain());
  ASSERT_TRUE(ch);
  DrainedQueue drained;
  struct Got {
    std::promise<std::pair<UnaryReply, std::thread::id>> promise;
    std::future<std::pair<UnaryReply, std::thread::id>> future = promise.get_future();
  };
  auto start = [&](const std::string& request, Got& got) {
    std::function<void(UnaryReply)> then = [&got](UnaryReply r) {
      got.promise.set_value({std::move(r), std::this_thread::get_id()});
    };
    return ch->start_polled("/torvi.test.Echo/Echo", request, 30s, drained.polled, then);
  };
  for (const std::string& request : {std::string("x"), std::string(), std::string(3 << 20, 'b')}) {
    Got got;
    ASSERT_TRUE(start(request, got));
    ASSERT_EQ(got.future.wait_for(10s), std::future_status::ready);
    auto [r, on] = got.future.get();
    EXPECT_TRUE(r.status.ok()) << status_display(r.status);
    EXPECT_EQ(std::string(r.bytes()), request);
    EXPECT_EQ(on, drained.id.load());
  }
  Got held;
  ASSERT_TRUE(start("hold", held));
  for (int i = 0; i < 500 && s.service.seen().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  const auto before = std::chrono::steady_clock::now();
  drained.shut();
  ASSERT_EQ(held.future.wait_for(0s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_EQ(held.future.get().first.status.error_code(), grpc::StatusCode::CANCELLED);
  // A stopped queue starts nothing and leaves the answer's handler with the caller.
  bool called = false;
  std::function<void(UnaryReply)> then = [&called](UnaryReply) { called = true; };
  EXPECT_FALSE(ch->start_polled("/torvi.test.Echo/Echo", "x", 30s, drained.polled, then));
  ASSERT_TRUE(then);
  then(UnaryReply{});
  EXPECT_TRUE(called);
}

// A call started on a thread that drains no queue is answered on one of the process's own client
// queues, never on a thread of gRPC's; what its handler holds may be let go there, down to the
// last handle of the call's channel.
TEST_F(ConnectChannel, ACallFromAThreadThatDrainsNoQueueAnswersOnAClientQueue) {
  enum class Way { Started, Telling, Queued };
  struct Case {
    const char* name;
    Way way;
    std::string request;
    grpc::StatusCode code;
  };
  TestServer s(grpc::InsecureServerCredentials());
  auto keeper = std::make_shared<CallKeeper>(runtime_->handle().executor());
  for (const Case& k : std::vector<Case>{{"start_unary", Way::Started, "x", grpc::StatusCode::OK},
                                         {"start_unary_telling", Way::Telling, "x", grpc::StatusCode::OK},
                                         {"start_unary_queued", Way::Queued, "x", grpc::StatusCode::OK},
                                         {"past its deadline", Way::Started, "hold",
                                          grpc::StatusCode::DEADLINE_EXCEEDED}}) {
    std::optional<Channel> ch;
    {
      auto made = connect(s.url(), plain());
      ASSERT_TRUE(made) << k.name;
      ch.emplace(std::move(*made));
    }
    std::weak_ptr<grpc::Channel> weak = ch->grpc_channel();
    struct Seen {
      grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
      std::string answer;
      bool on_client_queue = false;
    };
    std::promise<Seen> got;
    auto future = got.get_future();
    if (k.way == Way::Queued) {
      struct Raw {
        std::shared_ptr<grpc::Channel> channel;
        grpc::ClientContext context;
        grpc::ByteBuffer request;
        grpc::ByteBuffer reply;
      };
      auto* raw = new Raw;
      raw->channel = ch->grpc_channel();
      ch.reset();
      raw->context.set_deadline(std::chrono::system_clock::now() + 10s);
      grpc::Slice bytes(k.request);
      raw->request = grpc::ByteBuffer(&bytes, 1);
      start_unary_queued(raw->channel, &raw->context, "/torvi.test.Echo/Echo", &raw->request, &raw->reply,
                         [raw, &got](grpc::Status status) {
                           Seen seen{status.error_code(), {}, PolledQueue::current() != nullptr};
                           std::vector<grpc::Slice> slices;
                           if (status.ok() && raw->reply.Dump(&slices).ok()) {
                             for (const auto& sl : slices) seen.answer.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
                           }
                           delete raw;  // the last handle of the channel, here
                           got.set_value(std::move(seen));
                         });
    } else {
      auto done = [&got](UnaryReply r) {
        got.set_value(Seen{r.status.error_code(), r.status.ok() ? std::string(r.bytes()) : std::string(),
                           PolledQueue::current() != nullptr});
      };
      const auto timeout = k.code == grpc::StatusCode::OK ? 10s : 200ms;
      if (k.way == Way::Telling) {
        ch->start_unary_telling("/torvi.test.Echo/Echo", k.request, timeout, done, keeper);
      } else {
        ch->start_unary("/torvi.test.Echo/Echo", k.request, timeout, done, keeper);
      }
      ch.reset();
    }
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << k.name;
    const Seen seen = future.get();
    EXPECT_EQ(seen.code, k.code) << k.name;
    if (k.code == grpc::StatusCode::OK) {
      EXPECT_EQ(seen.answer, k.request) << k.name;
    }
    EXPECT_TRUE(seen.on_client_queue) << k.name;
    // The call reaches the keeper just after its handler has run.
    for (int i = 0; i < 500 && !weak.expired(); ++i) {
      keeper->release();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(weak.expired()) << k.name;
  }
  keeper->close();
}

// A call made and waited for on its own thread gives that thread the answer, or the failure as
// gRPC tells it; the thread may drop the channel at once and end, with the queue it waited on.
TEST_F(ConnectChannel, ACallOnItsOwnThreadAnswersThereAndTheThreadEndsCleanly) {
  struct Case {
    const char* name;
    std::string request;
    std::size_t limit;  // the largest reply the channel takes
    grpc::StatusCode code;
    std::string answer;
  };
  TestServer s(grpc::InsecureServerCredentials());
  for (const Case& k : std::vector<Case>{
           {"answered", "x", 1024, grpc::StatusCode::OK, "x"},
           {"empty answer", "", 1024, grpc::StatusCode::OK, ""},
           {"large answer", std::string(3 << 20, 'b'), 4 << 20, grpc::StatusCode::OK,
            std::string(3 << 20, 'b')},
           {"answer over the limit", std::string(2000, 'a'), 1024,
            grpc::StatusCode::RESOURCE_EXHAUSTED, ""},
       }) {
    ChannelOptions o = plain();
    o.max_receive_message_bytes = static_cast<int>(k.limit);
    auto ch = connect(s.url(), o);
    ASSERT_TRUE(ch) << k.name;
    std::weak_ptr<grpc::Channel> weak = ch->grpc_channel();
    UnaryReply r;
    // Several threads in turn, each ending right after its call.
    for (int t = 0; t < 3; ++t) {
      std::thread([&] { r = ch->call_here("/torvi.test.Echo/Echo", k.request, 5s); }).join();
      EXPECT_EQ(r.status.error_code(), k.code) << k.name << ": " << status_display(r.status);
      if (k.code == grpc::StatusCode::OK) {
        EXPECT_EQ(std::string(r.bytes()), k.answer) << k.name;
      }
    }
    std::thread([&, c = std::move(*ch)]() mutable {
      r = c.call_here("/torvi.test.Echo/Echo", k.request, 5s);
      Channel dropped = std::move(c);
    }).join();
    EXPECT_EQ(r.status.error_code(), k.code) << k.name;
    EXPECT_TRUE(weak.expired()) << k.name;
  }
  // A server that is gone: the call fails on the thread, it does not wait for its deadline.
  auto ch = connect(s.url(), plain());
  ASSERT_TRUE(ch);
  s.server->Shutdown();
  const auto before = std::chrono::steady_clock::now();
  UnaryReply r = ch->call_here("/torvi.test.Echo/Echo", "x", 30s);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE) << status_display(r.status);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
}

TEST_F(ConnectChannel, OversizeReplyFailsTheCall) {
  TestServer s(grpc::InsecureServerCredentials());
  ChannelOptions o = plain();
  o.max_receive_message_bytes = 1024;
  auto ch = connect(s.url(), o);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(call(*ch, std::string(1000, 'a')).status.ok());
  EXPECT_EQ(call(*ch, std::string(2000, 'a')).status.error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
}

TEST_F(ConnectChannel, IdleChannelKeepsItsConnectionAcrossPings) {
  // Pings every 50 ms against a server that admits them: after many idle intervals the next call
  // runs on the same connection.
  TestServer s(grpc::InsecureServerCredentials(), 10);
  ChannelOptions o = plain();
  o.keepalive_interval = 50ms;
  o.keepalive_timeout = 1s;
  auto ch = connect(s.url(), o);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(call(*ch, "x").status.ok());
  // Idle for ten ping intervals, checking the connection stays up all along.
  const auto until = std::chrono::system_clock::now() + 500ms;
  while (std::chrono::system_clock::now() < until) {
    ASSERT_EQ(ch->grpc_channel()->GetState(false), GRPC_CHANNEL_READY);
    ch->grpc_channel()->WaitForStateChange(GRPC_CHANNEL_READY, until);
  }
  ASSERT_TRUE(call(*ch, "x").status.ok());
  auto seen = s.service.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].peer, seen[1].peer);
}

// The caller resumes the moment gRPC reports a call done and drops its channel at once: the
// channel must be gone then. A reference left on gRPC's callback thread makes that thread drop
// the last grpc::Channel, which releases the callback queue from its own thread and aborts the
// process. The caller polls its own io_context without pause, so it resumes before gRPC's thread
// is back from the completion callback whenever the race is open.
asio::awaitable<void> call_then_drop(std::optional<Channel> channel, std::weak_ptr<grpc::Channel> weak,
                                     grpc::StatusCode& code, bool& gone, bool& done) {
  auto reply = co_await channel->unary("/torvi.test.Echo/Echo", "x");
  channel.reset();
  gone = weak.expired();
  code = reply.status.error_code();
  done = true;
}

TEST(ChannelRelease, CallerHoldsTheLastReferenceWhenACallCompletes) {
  int port;
  {
    SilentListener l;  // free a moment ago, closed now: every call fails at once
    port = l.port;
  }
  for (int i = 0; i < 300; ++i) {
    asio::io_context io;
    std::weak_ptr<grpc::Channel> weak;
    grpc::StatusCode code = grpc::StatusCode::OK;
    bool gone = false;
    bool done = false;
    {
      auto raw = client_endpoint("127.0.0.1:" + std::to_string(port)).connect();
      weak = raw;
      asio::co_spawn(io, call_then_drop(Channel(std::move(raw), 10s), weak, code, gone, done),
                     asio::detached);
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until) io.poll();
    ASSERT_TRUE(done) << "call " << i << " did not complete";
    EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE) << i;
    ASSERT_TRUE(gone) << "call " << i << " left its channel referenced after completing";
  }
}

// A call still waiting for its answer when the runtime that made it ends (its owner gone too):
// the answer comes afterwards on gRPC's thread and must not be handed to the ended runtime's
// freed queue; the call's coroutine is parked, never resumed.
TEST(ChannelRelease, CallOutlivingItsRuntimeIsParkedWhenItsAnswerComes) {
  TestServer s(grpc::InsecureServerCredentials());
  auto made = rt::Runtime::create({.name = "ended-caller", .worker_threads = 1});
  ASSERT_TRUE(made);
  std::unique_ptr<rt::Runtime> runtime = std::move(*made);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> frame_alive = held;
  std::atomic<bool> resumed{false};
  auto connected = std::make_shared<std::promise<std::weak_ptr<grpc::Channel>>>();
  auto channel_future = connected->get_future();
  (void)runtime->handle().spawn([&s, &resumed, connected, held = std::move(held)]() -> asio::awaitable<void> {
    ChannelOptions o;
    o.connect_timeout = 10s;
    o.request_timeout = 10s;
    auto ch = co_await connect_channel(s.url(), o);
    if (!ch) {
      connected->set_value({});
      co_return;
    }
    connected->set_value(ch->grpc_channel());
    // Held by the server until gRPC's own deadline ends it, on gRPC's thread.
    (void)co_await ch->unary("/torvi.test.Echo/Echo", "hold", 2s);
    resumed = true;
  });
  ASSERT_EQ(channel_future.wait_for(30s), std::future_status::ready);
  std::weak_ptr<grpc::Channel> channel_alive = channel_future.get();
  ASSERT_FALSE(channel_alive.expired());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (s.service.seen().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.service.seen().size(), 1u);
  const auto parked_before = rt::parked_after_end();
  runtime.reset();
  while (rt::parked_after_end() == parked_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rt::parked_after_end(), parked_before + 1) << "the answer never came back";
  EXPECT_FALSE(frame_alive.expired());
  EXPECT_FALSE(resumed.load()) << "the call resumed on a runtime that had ended";
}

TEST(PeerTarget, SchemeFollowsTlsUnlessTheAddressCarriesOne) {
  struct Case {
    std::string address;
    bool tls;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1:2126", true, "https://10.0.0.1:2126"},
      {"10.0.0.1:2126", false, "http://10.0.0.1:2126"},
      {"http://10.0.0.1:2126", true, "http://10.0.0.1:2126"},
      {"https://10.0.0.1:2126", false, "https://10.0.0.1:2126"},
      {"HTTPS://10.0.0.1:2126", false, "http://HTTPS://10.0.0.1:2126"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_target(c.address, c.tls), c.want) << c.address;
}

}  // namespace
}  // namespace torvi::transport_primitives
