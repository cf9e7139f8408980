#include "transport/grpc/vfs_service.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "kernel/core/dispatch.h"
#include "kernel/core/file_watch.h"
#include "kernel/core/lock.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/wire/codec.h"
#include "proto/vfs.pb.h"
#include "transport/cert_testutil.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::transport {
namespace {

namespace vfs = ::torvi::grpc::vfs;
using testutil::call_raw;
using testutil::RawResult;
using testutil::ServerOptions;
using testutil::VfsTestServer;

const std::string kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::yield();
  }
  return cond();
}

template <typename Resp>
Resp call(const VfsTestServer& server, const std::string& method,
          const google::protobuf::Message& request, RawResult* raw_out = nullptr) {
  auto raw = call_raw(server.channel(), kPrefix + method, {request.SerializeAsString()});
  Resp resp;
  if (raw.response) {
    EXPECT_TRUE(resp.ParseFromString(*raw.response));
  }
  EXPECT_EQ(raw.code, 0) << method << ": " << raw.message;
  if (raw_out) *raw_out = raw;
  return resp;
}

// ---------------------------------------------------------------- routes and bodies

TEST(VfsRoutes, PathsThatNameNoMethod) {
  VfsTestServer server;
  for (const std::string& path : {kPrefix + "ping", kPrefix + "Stat/extra", kPrefix + "Nope",
                                  kPrefix, std::string("/other.Service/Ping")}) {
    auto r = call_raw(server.channel(), path, {vfs::PingRequest().SerializeAsString()});
    EXPECT_EQ(r.code, 12) << path;
    EXPECT_EQ(r.message, "") << path;
    EXPECT_FALSE(r.response) << path;
  }
}

// Stat is served on the thread that polled it, Readdir too, and both on gRPC's request threads
// under the synchronous model: a body reads the same on every road.
template <typename Req>
void expect_body_faults(VfsTestServer& server, const std::string& method) {
  SCOPED_TRACE(method);
  Req req;
  req.set_path("/");
  const std::string good = req.SerializeAsString();
  const std::string garbage("\x0a\x05\x61", 3);  // a length past the end
  std::string expected_fault;
  {
    Req scratch;
    auto r = wire::decode(garbage, scratch);
    ASSERT_FALSE(r.has_value());
    expected_fault = r.error().to_string();
  }
  ASSERT_TRUE(expected_fault.starts_with(
      "failed to decode Protobuf message: " + Req::descriptor()->name() + ".path: "));
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no message", {}, 13, "Missing request message."},
      {"garbage", {garbage}, 13, expected_fault},
      {"second message malformed", {good, garbage}, 13, expected_fault},
      {"two good messages", {good, good}, 0, ""},
      {"one empty message", {""}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = call_raw(server.channel(), kPrefix + method, c.messages);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.response.has_value(), c.code == 0);
  }
}

TEST(VfsRoutes, BodyFaults) {
  VfsTestServer server;
  expect_body_faults<vfs::StatRequest>(server, "Stat");
  expect_body_faults<vfs::ReaddirRequest>(server, "Readdir");
}

TEST(VfsRoutes, MessageLimits) {
  ServerOptions opts;
  opts.service.max_message_bytes = 1000;
  VfsTestServer server(opts);
  auto at = [](std::size_t size) {
    // A Ping whose token makes the message exactly `size` bytes (tag + 2-byte length).
    vfs::PingRequest p;
    p.set_auth_token(std::string(size - 3, 't'));
    return p.SerializeAsString();
  };
  ASSERT_EQ(at(1000).size(), 1000u);
  auto exact = call_raw(server.channel(), kPrefix + "Ping", {at(1000)});
  EXPECT_EQ(exact.code, 0) << exact.message;
  auto over = call_raw(server.channel(), kPrefix + "Ping", {at(1001)});
  EXPECT_EQ(over.code, 11);
  EXPECT_EQ(over.message,
            "Error, decoded message length too large: found 1001 bytes, the limit is: 1000 bytes");
  // Far past our limit gRPC itself refuses the message before our code sees it.
  auto huge = call_raw(server.channel(), kPrefix + "Ping", {at(1000 + 2u * 1024 * 1024)});
  EXPECT_EQ(huge.code, 8) << huge.message;
}

TEST(VfsRoutes, CompressedRequestsAreRefused) {
  VfsTestServer server;
  auto r = call_raw(server.channel(), kPrefix + "Ping", {vfs::PingRequest().SerializeAsString()},
                    std::chrono::seconds(10), [](::grpc::ClientContext& ctx) {
                      ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
                    });
  EXPECT_EQ(r.code, 12) << r.message;
  EXPECT_FALSE(r.response);
}

// ---------------------------------------------------------------- frame

TEST(VfsFrame, PingAnswersVersionZoneAndUptime) {
  VfsTestServer server;
  auto resp = call<vfs::PingResponse>(server, "Ping", vfs::PingRequest());
  EXPECT_EQ(resp.version(), "v-test");
  EXPECT_EQ(resp.zone_id(), "root");
  EXPECT_EQ(resp.uptime_secs(), 0u);
}

TEST(VfsFrame, GateStaysClosed) {
  ServerOptions opts;
  opts.ready = false;
  opts.service.ready_timeout = std::chrono::milliseconds(50);
  VfsTestServer server(opts);
  auto ping = call_raw(server.channel(), kPrefix + "Ping", {""});
  EXPECT_EQ(ping.code, 14);
  EXPECT_EQ(ping.message, kNotReadyMessage);
  EXPECT_EQ(std::string(kNotReadyMessage).size(), 99u);
  // The other methods answer in their reply.
  vfs::StatRequest stat;
  stat.set_path("/");
  auto resp = call<vfs::StatResponse>(server, "Stat", stat);
  EXPECT_TRUE(resp.is_error());
  EXPECT_FALSE(resp.found());
  EXPECT_EQ(resp.error_payload(),
            std::string(R"({"code":-32603,"message":")") + kNotReadyMessage + "\"}");
  EXPECT_EQ(server.gate->waiter_count(), 0u);
}

TEST(VfsFrame, CallsWaitingForTheGateProceedWhenItOpens) {
  ServerOptions opts;
  opts.ready = false;
  opts.service.ready_timeout = std::chrono::seconds(30);
  VfsTestServer server(opts);
  auto pending = std::async(std::launch::async,
                            [&] { return call_raw(server.channel(), kPrefix + "Ping", {""}); });
  ASSERT_TRUE(eventually([&] { return server.gate->waiter_count() == 1; }));
  server.gate->mark_ready();
  server.gate->mark_ready();  // a second opening changes nothing
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = pending.get();
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_TRUE(server.gate->is_ready());
}

TEST(VfsFrame, ClientGoingAwayReleasesTheGateWait) {
  ServerOptions opts;
  opts.ready = false;
  opts.service.ready_timeout = std::chrono::seconds(60);
  VfsTestServer server(opts);
  auto r = call_raw(server.channel(), kPrefix + "Ping", {""}, std::chrono::milliseconds(200));
  EXPECT_EQ(r.code, 4);  // the client's deadline
  EXPECT_TRUE(eventually([&] { return server.gate->waiter_count() == 0; }));
}

TEST(VfsFrame, ProviderRefusal) {
  auto auth = std::make_shared<testutil::RecordingAuth>();
  auth->refusal = RpcStatus{StatusCode::Unauthenticated, "invalid credentials"};
  ServerOptions opts;
  opts.auth = auth;
  VfsTestServer server(opts);
  vfs::PingRequest ping;
  ping.set_auth_token("  tok\n");
  auto r = call_raw(server.channel(), kPrefix + "Ping", {ping.SerializeAsString()},
                    std::chrono::seconds(10), [](::grpc::ClientContext& ctx) {
                      ctx.AddMetadata("auth_token", "from-header");
                      ctx.AddMetadata("authorization", "Bearer from-header");
                    });
  EXPECT_EQ(r.code, 16);
  EXPECT_EQ(r.message, "invalid credentials");
  vfs::ReadRequest read;
  read.set_path("/a");
  auto resp = call<vfs::ReadResponse>(server, "Read", read);
  EXPECT_TRUE(resp.is_error());
  EXPECT_EQ(resp.error_payload(), R"({"code":-32018,"message":"invalid credentials"})");
  std::lock_guard lock(auth->mu);
  // The token goes to the provider exactly as sent; headers are never read.
  EXPECT_EQ(auth->tokens, (std::vector<std::string>{"  tok\n", ""}));
}

// ---------------------------------------------------------------- identity over TLS

struct Pki {
  testutil::TestCert cluster = testutil::make_ca("cluster");
  testutil::TestCert east = testutil::make_ca("east");
  testutil::TestCert server_cert =
      testutil::issue(cluster, testutil::leaf("server", {"torvi://zone/root/node/1"}));
  // A server of the cluster "cluster" over mutual TLS, its caller's names recorded.
  ServerOptions server_options() const {
    ServerOptions opts;
    opts.auth = std::make_shared<testutil::RecordingAuth>();
    opts.cert_pem = server_cert.cert_pem;
    opts.key_pem = server_cert.key_pem;
    opts.ca_pem = cluster.cert_pem;
    return opts;
  }
};

std::string zone_seen(const VfsTestServer& server, const std::string& ca,
                      const testutil::TestCert& client) {
  auto ch = server.tls_channel(ca, client.cert_pem, client.key_pem);
  auto r = call_raw(ch, kPrefix + "Ping", {""});
  EXPECT_EQ(r.code, 0) << r.message;
  vfs::PingResponse resp;
  if (r.response) {
    EXPECT_TRUE(resp.ParseFromString(*r.response));
  }
  return resp.zone_id();
}

TEST(VfsIdentity, CallerFromClientCertificate) {
  Pki pki;
  ServerOptions opts = pki.server_options();
  VfsTestServer server(opts);
  ASSERT_TRUE(server.verifier->set_foreign_cas({{"east", pki.east.cert_der}}).has_value());
  struct Case {
    const char* name;
    testutil::TestCert cert;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"own node", testutil::issue(pki.cluster, testutil::leaf("x", {"torvi://zone/root/node/7"})),
       "node/7"},
      {"own agent", testutil::issue(pki.cluster, testutil::leaf("x", {"torvi://agent/builder"})),
       "agent/builder"},
      {"foreign agent", testutil::issue(pki.east, testutil::leaf("x", {"torvi://agent/x"})),
       "east/agent/x"},
      {"foreign node", testutil::issue(pki.east, testutil::leaf("x", {"torvi://zone/root/node/7"})),
       "none"},
      {"common name only", testutil::issue(pki.cluster, testutil::leaf("just-a-name")), "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zone_seen(server, pki.cluster.cert_pem, c.cert), c.seen);
  }
  // Plaintext callers have no identity.
  ServerOptions plain_opts;
  plain_opts.auth = opts.auth;
  VfsTestServer plain_server(plain_opts);
  auto plain = call<vfs::PingResponse>(plain_server, "Ping", vfs::PingRequest());
  EXPECT_EQ(plain.zone_id(), "none");
}

// The identity follows the foreign CAs in force at each call, also on a connection that stays
// open while they change: a foreign agent is named while its CA is registered, and nobody once
// it is removed.
TEST(VfsIdentity, ForeignCallerFollowsTheAnchorsOfEachCall) {
  Pki pki;
  ServerOptions opts = pki.server_options();
  VfsTestServer server(opts);
  ASSERT_TRUE(server.verifier->set_foreign_cas({{"east", pki.east.cert_der}}).has_value());
  auto agent = testutil::issue(pki.east, testutil::leaf("x", {"torvi://agent/x"}));
  auto ch = server.tls_channel(pki.cluster.cert_pem, agent.cert_pem, agent.key_pem);
  auto seen = [&] {
    auto r = call_raw(ch, kPrefix + "Ping", {""});
    EXPECT_EQ(r.code, 0) << r.message;
    vfs::PingResponse resp;
    if (r.response) {
      EXPECT_TRUE(resp.ParseFromString(*r.response));
    }
    return resp.zone_id();
  };
  struct Step {
    const char* name;
    std::vector<transport_primitives::ForeignCaAnchor> anchors;
    std::string seen;
  };
  const std::vector<Step> steps = {
      {"registered", {{"east", pki.east.cert_der}}, "east/agent/x"},
      {"removed", {}, "none"},
      {"registered under another name", {{"west", pki.east.cert_der}}, "west/agent/x"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(server.verifier->set_foreign_cas(step.anchors).has_value());
    // Several calls, so that request threads that named the caller before answer too.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(seen(), step.seen);
  }
}

TEST(VfsIdentity, NoVerifierMeansNoIdentity) {
  Pki pki;
  ServerOptions opts = pki.server_options();
  opts.fill_verifier_slot = false;
  VfsTestServer server(opts);
  auto node = testutil::issue(pki.cluster, testutil::leaf("x", {"torvi://zone/root/node/7"}));
  EXPECT_EQ(zone_seen(server, pki.cluster.cert_pem, node), "none");
  EXPECT_TRUE(server.slot->set(server.verifier));
  EXPECT_FALSE(server.slot->set(server.verifier));
  EXPECT_EQ(zone_seen(server, pki.cluster.cert_pem, node), "node/7");
  // A later verifier of another cluster changes nothing, also once it is gone.
  {
    auto other = transport_primitives::FederatedClientCertVerifier::create(pki.east.cert_pem);
    ASSERT_TRUE(other.has_value());
    EXPECT_FALSE(server.slot->set(std::move(*other)));
  }
  EXPECT_EQ(server.slot->peek(), server.verifier.get());
  EXPECT_EQ(zone_seen(server, pki.cluster.cert_pem, node), "node/7");
}

// ---------------------------------------------------------------- waiting calls

TEST(VfsWatch, WaitIsCappedAndReportsEvents) {
  ServerOptions opts;
  opts.service.max_wait_ms = 1'000;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);
  vfs::WatchRequest req;
  req.set_path("/w/*");
  req.set_timeout_ms(10'000'000);
  auto resp = call<vfs::WatchResponse>(server, "Watch", req);
  EXPECT_FALSE(resp.hit());
  EXPECT_FALSE(resp.is_error());
  EXPECT_EQ(resp.path(), "");
  // The first call's subscription may outlive its reply by a moment.
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 0; }));

  auto pending = std::async(std::launch::async,
                            [&] { return call<vfs::WatchResponse>(server, "Watch", req); });
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; }));
  auto event = kernel::FileEvent::make(kernel::FileEventKind::DirCreate, "/w/d");
  server.kernel->dispatch_observers(event);
  auto got = pending.get();
  // Subscribed for the whole wait: an event landing between two slices is still reported.
  EXPECT_TRUE(got.hit());
  EXPECT_EQ(got.path(), "/w/d");
  EXPECT_EQ(got.event_type(), "DirCreate");
}

// A Watch call is answered by what reaches the kernel's watches, whichever way it came: a change
// through the observers, or an event raised for watches only (an append to a replicated stream
// applied on this node, whoever made it).
TEST(VfsWatch, AnsweredByEveryEventAWatchSees) {
  ServerOptions opts;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);
  struct Case {
    std::string name;
    std::function<void(kernel::Kernel&, const kernel::FileEvent&)> deliver;
  };
  const std::vector<Case> cases = {
      {"through the observers",
       [](kernel::Kernel& k, const kernel::FileEvent& e) { k.dispatch_observers(e); }},
      {"to watches only",
       [](kernel::Kernel& k, const kernel::FileEvent& e) { k.file_watches()->notify(e); }},
      // The kernel makes a write's event only while someone waits for one: a waiting Watch
      // call is someone.
      {"a Write through the service",
       [&server](kernel::Kernel&, const kernel::FileEvent& e) {
         vfs::WriteRequest w;
         w.set_path(e.path);
         w.set_content("x");
         EXPECT_FALSE(call<vfs::WriteResponse>(server, "Write", w).is_error());
       }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 0; })) << c.name;
    vfs::WatchRequest req;
    req.set_path("/s/*");
    req.set_timeout_ms(20'000);
    auto pending = std::async(std::launch::async,
                              [&] { return call<vfs::WatchResponse>(server, "Watch", req); });
    ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; })) << c.name;
    auto event = kernel::FileEvent::make(kernel::FileEventKind::FileWrite, "/s/log");
    event.origin = "zone-replica";
    c.deliver(*server.kernel, event);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    auto got = pending.get();
    EXPECT_TRUE(got.hit()) << c.name;
    EXPECT_EQ(got.path(), "/s/log") << c.name;
    EXPECT_EQ(got.event_type(), "FileWrite") << c.name;
  }
}

TEST(VfsWatch, ClientGoingAwayStopsTheWait) {
  ServerOptions opts;
  opts.service.max_wait_ms = 60'000;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);
  vfs::WatchRequest req;
  req.set_path("/never");
  req.set_timeout_ms(60'000);
  auto r = call_raw(server.channel(), kPrefix + "Watch", {req.SerializeAsString()},
                    std::chrono::milliseconds(200));
  EXPECT_EQ(r.code, 4);
  // The pool thread is given back within a slice or so, long before the minute is up.
  EXPECT_TRUE(
      eventually([&] { return server.service->active_watches() == 0; }, std::chrono::seconds(5)));
}

TEST(VfsWatch, WaitingCallsAreBounded) {
  ServerOptions opts;
  opts.service.max_waiting_calls = 1;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);
  vfs::WatchRequest req;
  req.set_path("/busy");
  req.set_timeout_ms(60'000);
  auto first = std::async(std::launch::async, [&] {
    return call_raw(server.channel(), kPrefix + "Watch", {req.SerializeAsString()},
                    std::chrono::seconds(3));
  });
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; }));
  // The one waiting slot is taken: a call that would wait is refused at once, saying so, never
  // answered as a wait that found nothing; a call that needs no wait is served.
  const std::string refusal =
      "too many calls are waiting on this node (at most 1 Watch, pipe Read and blocking StreamReadAt calls wait "
      "at once); retry later";
  vfs::SetattrRequest pipe;
  pipe.set_path("/busy-pipe");
  pipe.set_entry_type(3);
  pipe.set_capacity(4096);
  pipe.set_io_profile("memory");
  ASSERT_FALSE(call<vfs::SetattrResponse>(server, "Setattr", pipe).is_error());
  vfs::WriteRequest file;
  file.set_path("/busy-file");
  file.set_content("here");
  ASSERT_FALSE(call<vfs::WriteResponse>(server, "Write", file).is_error());
  vfs::ReadRequest pipe_read;
  pipe_read.set_path("/busy-pipe");
  pipe_read.set_timeout_ms(60'000);
  vfs::ReadRequest file_read;
  file_read.set_path("/busy-file");
  file_read.set_timeout_ms(60'000);
  const std::vector<std::pair<std::string, std::string>> waits{{"Watch", req.SerializeAsString()},
                                                               {"Read", pipe_read.SerializeAsString()}};
  for (const auto& [method, body] : waits) {
    auto r = call_raw(server.channel(), kPrefix + method, {body}, std::chrono::seconds(3));
    EXPECT_EQ(r.code, 8) << method;
    EXPECT_EQ(r.message, refusal) << method;
  }
  RawResult raw;
  auto read = call<vfs::ReadResponse>(server, "Read", file_read, &raw);
  EXPECT_EQ(read.content(), "here");
  EXPECT_EQ(first.get().code, 4);
}

// ---------------------------------------------------------------- locks

class DenyWrites : public kernel::PermissionProvider {
 public:
  std::expected<void, kernel::KernelError> check(std::string_view path, kernel::Access access,
                                                 const contracts::OperationContext&) override {
    if (kernel::is_write(access)) {
      return std::unexpected(
          kernel::KernelError::permission_denied("read-only for you: " + std::string(path)));
    }
    return {};
  }
};

class UserAuth : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view, const PeerIdentity*) const override {
    return contracts::OperationContext::make("alice", "root", false, std::nullopt, false);
  }
};

// A token "tok-<user>" names the user; any other is refused.
class TokenUsers : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view token, const PeerIdentity*) const override {
    if (!token.starts_with("tok-")) {
      return std::unexpected(RpcStatus{StatusCode::Unauthenticated, "invalid credentials"});
    }
    auto ctx =
        contracts::OperationContext::make(token.substr(4), "root", false, std::nullopt, false);
    ctx.subject_id = std::string(token.substr(4));
    return ctx;
  }
};

// Lets only alice write, and keeps who each check saw.
class OnlyAliceWrites : public kernel::PermissionProvider {
 public:
  std::expected<void, kernel::KernelError> check(
      std::string_view path, kernel::Access access,
      const contracts::OperationContext& caller) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(caller.user_id + "|" + caller.subject_id);
    }
    if (kernel::is_write(access) && caller.user_id != "alice") {
      return std::unexpected(kernel::KernelError::permission_denied(
          "not yours: " + std::string(path) + " for " + caller.user_id));
    }
    return {};
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// Callers take turns on the same server (and on the same request threads): each call is checked
// as its own caller, never as the one served before it, refused calls between them included.
TEST(VfsCaller, EachCallIsCheckedAsItsOwnCaller) {
  ServerOptions opts;
  opts.auth = std::make_shared<TokenUsers>();
  VfsTestServer server(opts);
  auto perms = std::make_shared<OnlyAliceWrites>();
  server.kernel->set_permission_provider(perms);
  const std::string bob = "bob-with-a-name-longer-than-fifteen";
  for (int i = 0; i < 6; ++i) {
    const std::string who = i % 3 == 0 ? "alice" : i % 3 == 1 ? bob : "";
    SCOPED_TRACE(who.empty() ? "no token" : who);
    vfs::WriteRequest w;
    w.set_path("/f" + std::to_string(i));
    w.set_content("x");
    if (!who.empty()) w.set_auth_token("tok-" + who);
    const auto wrote = call<vfs::WriteResponse>(server, "Write", w);
    if (who == "alice") {
      EXPECT_FALSE(wrote.is_error()) << wrote.error_payload();
    } else if (who == bob) {
      EXPECT_EQ(wrote.error_payload(), R"({"code":-32003,"message":"not yours: /f)" +
                                           std::to_string(i) + " for " + bob + "\"}");
    } else {
      EXPECT_TRUE(wrote.is_error());
      EXPECT_NE(wrote.error_payload().find("invalid credentials"), std::string::npos)
          << wrote.error_payload();
    }
    vfs::ReadRequest r;
    r.set_path("/f0");
    if (!who.empty()) r.set_auth_token("tok-" + who);
    const auto read = call<vfs::ReadResponse>(server, "Read", r);
    EXPECT_EQ(read.is_error(), who.empty()) << read.error_payload();
  }
  std::lock_guard lock(perms->mu);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) {
    if (i % 3 == 2) continue;
    const std::string who = i % 3 == 0 ? "alice" : bob;
    want.push_back(who + "|" + who);  // the write
    want.push_back(who + "|" + who);  // the read
  }
  EXPECT_EQ(perms->seen, want);
}

TEST(VfsLock, Table) {
  VfsTestServer server;
  auto lock = [&](const std::string& path, const std::string& id, std::uint64_t timeout_ms) {
    vfs::LockRequest req;
    req.set_path(path);
    req.set_lock_id(id);
    req.set_timeout_ms(timeout_ms);
    return call<vfs::LockResponse>(server, "Lock", req);
  };
  // A lease of several seconds: a lease of 1 s (time-out 0) could end before the renewal below
  // on a loaded machine, since leases count whole seconds.
  auto first = lock("/l", "", 5000);
  EXPECT_TRUE(first.acquired());
  EXPECT_EQ(first.lock_id().size(), 36u);
  EXPECT_FALSE(first.is_error());
  auto second = lock("/l", "", 0);
  EXPECT_FALSE(second.acquired());
  EXPECT_EQ(second.lock_id(), "");
  EXPECT_FALSE(second.is_error());
  auto renewed = lock("/l", first.lock_id(), 60'000);
  EXPECT_TRUE(renewed.acquired());
  EXPECT_EQ(renewed.lock_id(), first.lock_id());
  auto unknown = lock("/l", "00000000-0000-4000-8000-000000000000", 1000);
  EXPECT_FALSE(unknown.acquired());
  EXPECT_FALSE(unknown.is_error());
  // A lease far past the cap is granted, capped.
  auto huge = lock("/m", "", ~0ull);
  EXPECT_TRUE(huge.acquired());
}

TEST(VfsLock, NeedsWritePermission) {
  ServerOptions opts;
  opts.auth = std::make_shared<UserAuth>();
  VfsTestServer server(opts);
  server.kernel->set_permission_provider(std::make_shared<DenyWrites>());
  vfs::LockRequest req;
  req.set_path("/l");
  auto resp = call<vfs::LockResponse>(server, "Lock", req);
  EXPECT_TRUE(resp.is_error());
  EXPECT_FALSE(resp.acquired());
  EXPECT_EQ(resp.error_payload(), R"({"code":-32003,"message":"read-only for you: /l"})");
}

}  // namespace
}  // namespace torvi::transport

namespace torvi::transport {
namespace {

// ---------------------------------------------------------------- lock time-outs

// A Rename or a directory removal that could not take its path lock in time says so, instead of
// answering an empty reply.
TEST(VfsLockTimeout, RenameAndRemovalNameTheLockWait) {
  VfsTestServer server;  // its kernel waits 500 ms for a path lock
  vfs::WriteRequest w;
  w.set_path("/busy/f");
  w.set_content("x");
  ASSERT_FALSE(call<vfs::WriteResponse>(server, "Write", w).is_error());
  vfs::MkdirRequest mk;
  mk.set_path("/busy/d");
  ASSERT_FALSE(call<vfs::MkdirResponse>(server, "Mkdir", mk).is_error());
  const auto held = std::async(std::launch::async, [&] {
                      return server.kernel->lock_manager()->blocking_acquire("/busy", true, 0);
                    }).get();
  ASSERT_NE(held, 0u);

  vfs::RenameRequest rn;
  rn.set_path("/busy/f");
  rn.set_new_path("/busy/g");
  auto renamed = call<vfs::RenameResponse>(server, "Rename", rn);
  EXPECT_TRUE(renamed.is_error());
  EXPECT_FALSE(renamed.success());
  EXPECT_NE(renamed.error_payload().find("lock wait timed out"), std::string::npos)
      << renamed.error_payload();

  vfs::DeleteRequest del;
  del.set_path("/busy/d");
  auto removed = call<vfs::DeleteResponse>(server, "Delete", del);
  EXPECT_TRUE(removed.is_error());
  EXPECT_NE(removed.error_payload().find("lock wait timed out"), std::string::npos)
      << removed.error_payload();

  server.kernel->lock_manager()->do_release(held);
  EXPECT_TRUE(call<vfs::RenameResponse>(server, "Rename", rn).success());
}

// ---------------------------------------------------------------- request bytes in flight

std::string padded_stat(std::size_t padding) {
  vfs::StatRequest stat;
  stat.set_path("/nothing");
  stat.set_auth_token(std::string(padding, 't'));
  return stat.SerializeAsString();
}

// A Watch whose request holds 3000 bytes of the budget until end_watch.
std::future<RawResult> hold_with_watch(VfsTestServer& server) {
  vfs::WatchRequest watch;
  watch.set_path("/w/*");
  watch.set_timeout_ms(60'000);
  watch.set_auth_token(std::string(3000, 'w'));
  return std::async(std::launch::async, [&server, body = watch.SerializeAsString()] {
    return call_raw(server.channel(), kPrefix + "Watch", {body});
  });
}

// A budget of 4000 bytes; requests wait up to `wait_ms` for it.
ServerOptions budget_options(std::uint64_t wait_ms) {
  ServerOptions opts;
  opts.service.max_request_bytes_in_flight = 4000;
  opts.service.max_request_wait_ms = wait_ms;
  opts.service.wait_slice_ms = 20;
  return opts;
}

// The bytes hold_with_watch's request holds while its call lives.
std::uint64_t watch_bytes() {
  vfs::WatchRequest watch;
  watch.set_path("/w/*");
  watch.set_timeout_ms(60'000);
  watch.set_auth_token(std::string(3000, 'w'));
  return watch.ByteSizeLong();
}

void end_watch(VfsTestServer& server) {
  auto event = kernel::FileEvent::make(kernel::FileEventKind::DirCreate, "/w/d");
  server.kernel->dispatch_observers(event);
}

// A call holds its request's bytes until it ends: while a large Watch waits, a request that does
// not fit beside it is refused at once, a small one runs, and once the Watch is over the large
// one fits again. A request larger than the whole budget still runs when it is alone.
TEST(VfsRequestBudget, RequestsPastTheBudgetAreRefused) {
  VfsTestServer server(budget_options(0));
  auto stat_of = padded_stat;
  auto stat_code = [&](std::size_t padding) {
    return call_raw(server.channel(), kPrefix + "Stat", {stat_of(padding)}).code;
  };
  const auto& budget = *server.service->request_budget();
  EXPECT_EQ(stat_code(9000), 0);  // alone: fits whatever its size

  // A call gives its bytes back just after its answer has left, so the client may be quicker:
  // what the Watch holds is read once the Stat's bytes are back, never with them.
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));
  auto pending = hold_with_watch(server);
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; }));
  const auto held = budget.in_use();
  EXPECT_EQ(held, watch_bytes());

  struct Case {
    std::size_t padding;
    int code;
  } cases[] = {{500, 0}, {900, 0}, {1200, 8}, {9000, 8}};
  for (const auto& c : cases) {
    // A call gives its bytes back just after its answer has left: the client may be quicker.
    ASSERT_TRUE(eventually([&] { return budget.in_use() == held; }));
    auto r = call_raw(server.channel(), kPrefix + "Stat", {stat_of(c.padding)});
    EXPECT_EQ(r.code, c.code) << c.padding << ": " << r.message;
    if (c.code == 8) {
      EXPECT_TRUE(r.message.starts_with("server busy: a request of ")) << r.message;
      EXPECT_FALSE(r.response);
    }
  }

  end_watch(server);
  EXPECT_EQ(pending.get().code, 0);
  // The Watch's bytes are back once its call is done.
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));
  EXPECT_EQ(stat_code(1200), 0);
  // Alone again (the 1200 bytes back too), a request larger than the budget runs.
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));
  EXPECT_EQ(stat_code(9000), 0);
}

// With a wait allowed, a request that does not fit waits in line instead of being refused: it
// runs once the holder ends, a waiter whose client gives up leaves the line (the next one is not
// held behind it), and a wait that runs out is refused. Many large writes against a small budget
// all complete: the line never deadlocks.
TEST(VfsRequestBudget, RequestsPastTheBudgetWaitTheirTurn) {
  VfsTestServer server(budget_options(20'000));
  const auto& budget = *server.service->request_budget();
  auto stat_of = padded_stat;
  auto holder = hold_with_watch(server);
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; }));

  // A client that gives up while in line: its place is given back.
  auto gave_up =
      call_raw(server.channel(), kPrefix + "Stat", {stat_of(1200)}, std::chrono::milliseconds(300));
  EXPECT_EQ(gave_up.code, 4) << gave_up.message;
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 0; }));
  auto small =
      call_raw(server.channel(), kPrefix + "Stat", {stat_of(500)}, std::chrono::seconds(10));
  EXPECT_EQ(small.code, 0) << small.message;

  // One that waits runs when the holder ends.
  auto waiter = std::async(std::launch::async, [&] {
    return call_raw(server.channel(), kPrefix + "Stat", {stat_of(1200)});
  });
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  end_watch(server);
  EXPECT_EQ(holder.get().code, 0);
  auto waited = waiter.get();
  EXPECT_EQ(waited.code, 0) << waited.message;
  EXPECT_TRUE(waited.response);
  ASSERT_TRUE(eventually([&] { return budget.in_use() == 0; }));

  // Eight writes of 3000 bytes each through a budget that holds one at a time.
  std::vector<std::future<RawResult>> writes;
  for (int i = 0; i < 8; ++i) {
    writes.push_back(std::async(std::launch::async, [&, i] {
      vfs::WriteRequest w;
      w.set_path("/line/f" + std::to_string(i));
      w.set_content(std::string(3000, static_cast<char>('a' + i)));
      return call_raw(server.channel(), kPrefix + "Write", {w.SerializeAsString()});
    }));
  }
  for (auto& w : writes) {
    auto r = w.get();
    EXPECT_EQ(r.code, 0) << r.message;
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

// A wait that runs out is refused with the budget's text; the bytes held are untouched.
TEST(VfsRequestBudget, AWaitThatRunsOutIsRefused) {
  VfsTestServer server(budget_options(200));
  auto holder = hold_with_watch(server);
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 1; }));
  vfs::StatRequest stat;
  stat.set_path("/nothing");
  stat.set_auth_token(std::string(1200, 't'));
  auto r = call_raw(server.channel(), kPrefix + "Stat", {stat.SerializeAsString()});
  EXPECT_EQ(r.code, 8) << r.message;
  EXPECT_TRUE(r.message.starts_with("server busy: a request of ")) << r.message;
  EXPECT_FALSE(r.response);
  EXPECT_EQ(server.service->request_budget()->waiting(), 0u);
  end_watch(server);
  EXPECT_EQ(holder.get().code, 0);
  ASSERT_TRUE(eventually([&] { return server.service->request_budget()->in_use() == 0; }));
}

// ---------------------------------------------------------------- fair share of the pool

// A flood of slow calls from one connection takes at most its share of the blocking pool: a
// second connection's Stat still runs, and the flood's calls past the share are refused at once.
TEST(VfsPoolShare, OneClientCannotStallAnother) {
  ServerOptions opts;
  opts.service.max_calls_per_caller = 8;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);  // its blocking pool holds 64 threads
  vfs::WatchRequest slow;
  slow.set_path("/never");
  slow.set_timeout_ms(60'000);
  auto flood_channel = server.channel();
  std::vector<std::future<RawResult>> flood;
  for (int i = 0; i < 80; ++i) {
    flood.push_back(std::async(std::launch::async, [&] {
      return call_raw(flood_channel, kPrefix + "Watch", {slow.SerializeAsString()},
                      std::chrono::seconds(4));
    }));
  }
  ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 8; }));

  ::grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  auto other =
      ::grpc::CreateCustomChannel(server.address, ::grpc::InsecureChannelCredentials(), args);
  vfs::StatRequest stat;
  stat.set_path("/anything");
  auto r = call_raw(other, kPrefix + "Stat", {stat.SerializeAsString()}, std::chrono::seconds(3));
  EXPECT_EQ(r.code, 0) << r.message;

  int refused = 0;
  for (auto& f : flood) {
    auto got = f.get();
    if (got.code == 8) ++refused;
    EXPECT_TRUE(got.code == 8 || got.code == 4) << got.code << " " << got.message;
  }
  EXPECT_EQ(refused, 72);
}

// Each connection has a share of its own, and the places of calls whose clients went away come
// back: after a flood that gave up, the same connection gets its whole share again.
TEST(VfsPoolShare, SharesArePerConnectionAndComeBack) {
  ServerOptions opts;
  opts.service.max_calls_per_caller = 4;
  opts.service.wait_slice_ms = 20;
  VfsTestServer server(opts);
  vfs::WatchRequest slow;
  slow.set_path("/never");
  slow.set_timeout_ms(60'000);
  auto own_connection = [&] {
    ::grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return ::grpc::CreateCustomChannel(server.address, ::grpc::InsecureChannelCredentials(), args);
  };
  // Three connections flood at once, each past its share; each gets exactly its share.
  std::vector<std::shared_ptr<::grpc::Channel>> channels{own_connection(), own_connection(),
                                                         own_connection()};
  auto flood = [&](std::chrono::milliseconds deadline) {
    std::vector<std::future<RawResult>> calls;
    for (auto& ch : channels) {
      for (int i = 0; i < 7; ++i) {
        calls.push_back(std::async(std::launch::async, [&, ch, deadline] {
          return call_raw(ch, kPrefix + "Watch", {slow.SerializeAsString()}, deadline);
        }));
      }
    }
    return calls;
  };
  for (int turn = 0; turn < 2; ++turn) {
    SCOPED_TRACE(turn == 0 ? "first flood" : "after the first flood gave up");
    auto calls = flood(std::chrono::milliseconds(3000));
    EXPECT_TRUE(eventually([&] { return server.service->active_watches() == 12; }));
    int refused = 0, gave_up = 0;
    for (auto& f : calls) {
      auto got = f.get();
      if (got.code == 8) {
        ++refused;
        EXPECT_EQ(got.message,
                  "too many calls in flight from this client (at most 4); retry later");
      } else if (got.code == 4) {
        ++gave_up;
      } else {
        ADD_FAILURE() << got.code << " " << got.message;
      }
    }
    EXPECT_EQ(refused, 9);
    EXPECT_EQ(gave_up, 12);
    ASSERT_TRUE(eventually([&] { return server.service->active_watches() == 0; }));
  }
}

}  // namespace
}  // namespace torvi::transport
