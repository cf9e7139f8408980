/*
 * Exercises FederationClient through its public operations against three kinds of peer: a VFS
 * service backed by a kernel, a scripted gRPC server that records requests and returns what the
 * test chooses, and a TCP listener that never speaks. The fixture owns the peer runtime and builds
 * clients with adjustable time-outs. Tests make their own servers and clients, so channel counts
 * start from zero, while the TLS cases share one set of certificates. The operations block, so a
 * test may change what a scripted server answers between two calls.
 */
#include "transport/federation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "contracts/operation_context.h"
#include "kernel/kernel/kernel.h"
#include "lib/rt/block_on.h"
#include "lib/rt/runtime.h"
#include "lib/wire/codec.h"
#include "proto/vfs.pb.h"
#include "transport/cert_testutil.h"
#include "transport/grpc/vfs_testutil.h"
#include "transport/peer_testutil.h"

namespace torvi::transport {
namespace {

using namespace std::chrono_literals;
namespace tp = transport_primitives;
namespace tu = testutil;
namespace vfs = torvi::grpc::vfs;

// Put before a short name to form the expected method path, and cut off a received path to get the
// short name back.
constexpr std::string_view kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

// The member order matters: node is signed by ca, and members are initialised in the order they
// are declared.
struct Pki {
  tu::TestCert ca = tu::make_ca("cluster");
  tu::TestCert node = tu::issue(ca, tu::leaf("node-a", {"torvi://zone/root/node/7"}));
  // The node's certificate and key identify the client; the CA certificate is what it checks the
  // server against.
  tp::TlsConfig client() const { return {node.cert_pem, node.key_pem, ca.cert_pem}; }
};

// Generated on first use and then shared by the whole process. It is deliberately reachable until
// exit and never destroyed, so no static destructor can pull it from under a late user.
const Pki& pki() {
  static const Pki* p = new Pki();
  return *p;
}

// Clients are locals of the test bodies and so are destroyed before the fixture's runtime_, which
// FederationClient requires to outlive it.
class Federation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rt::Runtime::create({.name = "torvi-kernel-peer", .worker_threads = 2});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use runtime_
    // without checking it.
    ASSERT_TRUE(r);
    runtime_ = std::move(*r);
  }

  std::unique_ptr<FederationClient> client(std::optional<tp::TlsConfig> tls = std::nullopt,
                                           std::chrono::milliseconds rpc = 10s,
                                           std::chrono::milliseconds connect = 5s) {
    // Only the connect limit is changed in the options. The TLS material and the call time-out go
    // in as separate arguments, because the constructor overwrites those two option fields.
    tp::ChannelOptions o = tp::peer_channel_options();
    o.connect_timeout = connect;
    return std::make_unique<FederationClient>(std::move(tls), runtime_->handle(), rpc, o);
  }

  std::unique_ptr<rt::Runtime> runtime_;
};

// ---- the eight operations against the real VFS service ----

TEST_F(Federation, EightOperationsAgainstAVfsServer) {
  // The whole sequence runs twice, each time with a new server and client, so the second pass does
  // not see the files of the first.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plaintext");
    tu::ServerOptions opts;
    std::optional<tp::TlsConfig> client_tls;
    if (tls) {
      const auto server_cert = tu::issue(pki().ca, tu::leaf("server", {"torvi://zone/root/node/1"}));
      opts.cert_pem = server_cert.cert_pem;
      opts.key_pem = server_cert.key_pem;
      opts.ca_pem = pki().ca.cert_pem;
      client_tls = pki().client();
    }
    tu::VfsTestServer server(opts);
    auto admin = contracts::OperationContext::make("tester", "root", true, std::nullopt, true);
    // Written straight into the server's kernel, so the first stat and read are checked against
    // content that did not come through the client. The 11 expected below is the length of "hello
    // world".
    ASSERT_TRUE(server.kernel->write("/f.txt", admin, "hello world", 0));
    auto fed = client(client_tls);
    const std::string peer = server.address;

    auto st = fed->stat(peer, "/f.txt");
    ASSERT_TRUE(st) << st.error();
    ASSERT_TRUE(st->has_value());
    EXPECT_EQ(**st, (kernel::ObjectStat{11, false}));
    // A missing path is a successful call with an empty optional, not an error.
    auto missing = fed->stat(peer, "/nope");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_FALSE(missing->has_value());

    auto rd = fed->read(peer, "/f.txt", 0);
    ASSERT_TRUE(rd) << rd.error();
    ASSERT_TRUE(rd->has_value());
    EXPECT_EQ(**rd, "hello world");

    // The first call creates /d along with /d/e. The second finds the directory and passes because
    // of exist_ok; the third, without it, must fail.
    ASSERT_TRUE(fed->mkdir(peer, "/d/e", true, false));
    ASSERT_TRUE(fed->mkdir(peer, "/d/e", false, true));
    EXPECT_FALSE(fed->mkdir(peer, "/d/e", false, false));
    ASSERT_TRUE(fed->rename(peer, "/f.txt", "/d/g.txt"));
    auto ls = fed->list_dir(peer, "/d");
    ASSERT_TRUE(ls) << ls.error();
    ASSERT_TRUE(ls->has_value());
    // Names come back as full paths. They are sorted because the test does not rely on the order
    // the server lists them in.
    std::vector<std::string> names;
    for (const auto& e : **ls) names.push_back(e.first);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/d/e", "/d/g.txt"}));

    kernel::PeerSetattr attrs;
    attrs.mime_type = "text/plain";
    ASSERT_TRUE(fed->setattr(peer, "/d/g.txt", attrs)) << "setattr";
    ASSERT_TRUE(fed->delete_file(peer, "/d/g.txt"));
    st = fed->stat(peer, "/d/g.txt");
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
    // /d still holds /d/e at this point, so the removal has to be recursive.
    ASSERT_TRUE(fed->rmdir(peer, "/d", true));
    st = fed->stat(peer, "/d");
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->has_value());
    // The calls above used one address text, so they share a single cache entry.
    EXPECT_EQ(fed->channel_count(), 1u);
  }
}

// The server's auth provider records the token of each call. The client must leave it empty and
// rely on the certificate it presents in the TLS handshake.
TEST_F(Federation, PeerKnowsTheCallerFromItsCertificateOnly) {
  auto auth = std::make_shared<tu::RecordingAuth>();
  tu::ServerOptions opts;
  opts.auth = auth;
  const auto server_cert = tu::issue(pki().ca, tu::leaf("server", {"torvi://zone/root/node/1"}));
  opts.cert_pem = server_cert.cert_pem;
  opts.key_pem = server_cert.key_pem;
  opts.ca_pem = pki().ca.cert_pem;
  tu::VfsTestServer server(opts);
  auto fed = client(pki().client());
  ASSERT_TRUE(fed->mkdir(server.address, "/x", true, true));
  ASSERT_TRUE(fed->stat(server.address, "/x"));
  std::lock_guard lk(auth->mu);
  // Two calls, mkdir and stat, so exactly two empty tokens.
  EXPECT_EQ(auth->tokens, (std::vector<std::string>{"", ""}));
}

// ---- what each request carries ----

TEST_F(Federation, RequestsCarryExactlyTheirFields) {
  // An empty reply decodes as a message with default fields, is_error false included. The
  // operations therefore succeed, and only their requests are under test.
  tu::ScriptedServer server([](const tu::SeenCall&) { return tu::ScriptedReply{}; });
  auto fed = client();
  const std::string peer = server.address;
  // Every optional attribute is present but zero or empty, to tell "given as zero" from "not
  // given". created_at_ms is -1 instead, to check that a signed time survives the unsigned wire
  // field.
  kernel::PeerSetattr zeros;
  zeros.mime_type = "";
  zeros.content_id = "";
  zeros.modified_at_ms = 0;
  zeros.created_at_ms = -1;
  zeros.size = 0;
  zeros.version = 0;

  // One operation and what the server must have received for it: the short method name and a check
  // of the raw request bytes. An ASSERT inside check ends only that lambda, not the test.
  struct Case {
    std::string name;
    std::function<bool()> invoke;
    std::string method;
    std::function<void(const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"read", [&] { return fed->read(peer, "/a b", 77).has_value(); }, "Read",
       [](const std::string& bytes) {
         vfs::ReadRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/a b");
         EXPECT_EQ(r.offset(), 77u);
         EXPECT_EQ(r.timeout_ms(), 0u);
         EXPECT_EQ(r.content_id(), "");
         EXPECT_EQ(r.auth_token(), "");
       }},
      {"stat", [&] { return fed->stat(peer, "/s").has_value(); }, "Stat",
       [](const std::string& bytes) {
         vfs::StatRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/s");
         EXPECT_EQ(r.zone_id(), "");
         EXPECT_EQ(r.auth_token(), "");
       }},
      {"list_dir", [&] { return fed->list_dir(peer, "/l").has_value(); }, "Readdir",
       [](const std::string& bytes) {
         vfs::ReaddirRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/l");
         EXPECT_TRUE(r.from_peer());
         EXPECT_FALSE(r.recursive());
         EXPECT_EQ(r.limit(), 0u);
         EXPECT_EQ(r.auth_token(), "");
       }},
      {"delete_file", [&] { return fed->delete_file(peer, "/x").has_value(); }, "Delete",
       [](const std::string& bytes) {
         vfs::DeleteRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/x");
         EXPECT_FALSE(r.recursive());
       }},
      {"rmdir, not recursive", [&] { return fed->rmdir(peer, "/x", false).has_value(); }, "Delete",
       [](const std::string& bytes) {
         // Comparing whole serialized messages also catches a field that should not have been set.
         // A false recursive is the default and takes no bytes, which is why this equals a request
         // holding the path alone.
         vfs::DeleteRequest r;
         r.set_path("/x");
         EXPECT_EQ(bytes, r.SerializeAsString());  // the same bytes as delete_file
       }},
      {"rmdir, recursive", [&] { return fed->rmdir(peer, "/x", true).has_value(); }, "Delete",
       [](const std::string& bytes) {
         vfs::DeleteRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_TRUE(r.recursive());
       }},
      {"mkdir", [&] { return fed->mkdir(peer, "/m", true, false).has_value(); }, "Mkdir",
       [](const std::string& bytes) {
         vfs::MkdirRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/m");
         EXPECT_TRUE(r.parents());
         EXPECT_FALSE(r.exist_ok());
       }},
      {"rename", [&] { return fed->rename(peer, "/from", "/to").has_value(); }, "Rename",
       [](const std::string& bytes) {
         vfs::RenameRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_EQ(r.path(), "/from");
         EXPECT_EQ(r.new_path(), "/to");
         EXPECT_EQ(r.auth_token(), "");
       }},
      {"setattr, nothing given", [&] { return fed->setattr(peer, "/p", {}).has_value(); },
       "Setattr",
       [](const std::string& bytes) {
         // Attributes that are not given must be absent, so the bytes equal those of a message
         // with nothing but the path.
         vfs::SetattrRequest r;
         r.set_path("/p");
         EXPECT_EQ(bytes, r.SerializeAsString());  // the path alone
       }},
      {"setattr, zero and empty values", [&] { return fed->setattr(peer, "/p", zeros).has_value(); },
       "Setattr",
       [](const std::string& bytes) {
         vfs::SetattrRequest r;
         ASSERT_TRUE(r.ParseFromString(bytes));
         EXPECT_TRUE(r.has_mime_type() && r.mime_type().empty());
         EXPECT_TRUE(r.has_content_id() && r.content_id().empty());
         EXPECT_TRUE(r.has_modified_at_ms() && r.modified_at_ms() == 0);
         EXPECT_TRUE(r.has_created_at_ms());
         EXPECT_EQ(static_cast<std::int64_t>(r.created_at_ms()), -1);
         EXPECT_TRUE(r.has_size() && r.size() == 0);
         EXPECT_TRUE(r.has_version() && r.version() == 0);
         // The client has no way to give these two fields, so they must keep their defaults.
         EXPECT_EQ(r.entry_type(), 0);
         EXPECT_EQ(r.backend_params_size(), 0);
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // Taken before the call so the deadline the server saw can be measured from it. With the
    // default time-out of 10 s the difference should be close to 10 s; the bounds of 5 s and 11 s
    // leave room for a slow machine.
    const auto before = std::chrono::system_clock::now();
    EXPECT_TRUE(c.invoke());
    auto seen = server.seen();
    // Each operation must add exactly one request: a hidden retry would make the count too high
    // and fail here.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().method, std::string(kPrefix) + c.method);
    c.check(seen.back().request);
    // The deadline travels with the call.
    EXPECT_LT(seen.back().deadline - before, 11s);
    EXPECT_GT(seen.back().deadline - before, 5s);
  }
  EXPECT_EQ(fed->channel_count(), 1u);
}

// ---- replies ----

template <typename M>
std::string error_reply(std::string payload) {
  // Works for each of the response types because they share the two fields that reply_of reads.
  M m;
  m.set_is_error(true);
  m.set_error_payload(std::move(payload));
  return m.SerializeAsString();
}

TEST_F(Federation, FailuresReadAsOneTextPerOperation) {
  std::string payload;  // what the next error reply carries
  ::grpc::Status status = ::grpc::Status::OK;
  // The handler reads payload and status through references, so the loop at the end can switch the
  // failure without making another server.
  tu::ScriptedServer server([&](const tu::SeenCall& call) {
    tu::ScriptedReply r;
    // A non-OK status fails the call itself and is reported by call. Otherwise the call succeeds
    // and the reply carries the failure, which reply_of reports.
    if (!status.ok()) {
      r.status = status;
      return r;
    }
    const std::string m = call.method.substr(kPrefix.size());
    if (m == "Read") r.bytes = error_reply<vfs::ReadResponse>(payload);
    if (m == "Stat") r.bytes = error_reply<vfs::StatResponse>(payload);
    if (m == "Readdir") r.bytes = error_reply<vfs::ReaddirResponse>(payload);
    if (m == "Delete") r.bytes = error_reply<vfs::DeleteResponse>(payload);
    if (m == "Mkdir") r.bytes = error_reply<vfs::MkdirResponse>(payload);
    if (m == "Rename") r.bytes = error_reply<vfs::RenameResponse>(payload);
    if (m == "Setattr") r.bytes = error_reply<vfs::SetattrResponse>(payload);
    return r;
  });
  auto fed = client();
  const std::string peer = server.address;
  // Reduces results of different types to one text. An operation that wrongly succeeds gives
  // "<ok>", which matches no expected text.
  auto error_of = [](auto result) { return result ? std::string("<ok>") : result.error(); };
  struct Op {
    std::function<std::string()> run;
    std::string prefix;
  };
  // rmdir expects the "delete" prefix because it shares the request with delete_file, and rename
  // expects both of its paths.
  const std::vector<Op> ops = {
      {[&] { return error_of(fed->read(peer, "/p", 0)); }, "federation read " + peer + " /p: "},
      {[&] { return error_of(fed->stat(peer, "/p")); }, "federation stat " + peer + " /p: "},
      {[&] { return error_of(fed->list_dir(peer, "/p")); }, "federation readdir " + peer + " /p: "},
      {[&] { return error_of(fed->delete_file(peer, "/p")); }, "federation delete " + peer + " /p: "},
      {[&] { return error_of(fed->rmdir(peer, "/p", true)); }, "federation delete " + peer + " /p: "},
      {[&] { return error_of(fed->mkdir(peer, "/p", false, false)); },
       "federation mkdir " + peer + " /p: "},
      {[&] { return error_of(fed->rename(peer, "/p", "/q")); },
       "federation rename " + peer + " /p -> /q: "},
      {[&] { return error_of(fed->setattr(peer, "/p", {})); }, "federation setattr " + peer + " /p: "},
  };
  struct Reason {
    std::string name;
    std::string payload;
    ::grpc::Status status;
    std::string want;
  };
  // The first three reasons arrive in an error payload, the last two as a gRPC status. Each of the
  // two invalid bytes turns into its own replacement character, EF BF BD. An empty payload leaves
  // the prefix with nothing after it, whereas a status without a message still shows its name and
  // number.
  const std::vector<Reason> reasons = {
      {"peer's JSON error", R"({"code":-32001,"message":"no such file"})", ::grpc::Status::OK,
       R"({"code":-32001,"message":"no such file"})"},
      {"empty payload", "", ::grpc::Status::OK, ""},
      {"invalid UTF-8", std::string("bad \xff\xfe end"), ::grpc::Status::OK,
       "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"status", "", ::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "not ready"),
       "UNAVAILABLE (14): not ready"},
      {"status without message", "", ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, ""),
       "PERMISSION_DENIED (7)"},
  };
  // Five reasons times eight operations make 40 comparisons over one cached channel. None of these
  // failures marks the peer as unanswered at the gate, so the later operations still reach the
  // server.
  for (const auto& reason : reasons) {
    payload = reason.payload;
    status = reason.status;
    for (const auto& op : ops) {
      EXPECT_EQ(op.run(), op.prefix + reason.want) << reason.name;
    }
  }
}

TEST_F(Federation, RepliesAreReadAsInput) {
  // Reassigned before each group of calls; the server calls whatever it holds at that moment,
  // passing the short method name.
  std::function<std::string(const std::string&)> answer;
  tu::ScriptedServer server([&](const tu::SeenCall& call) {
    tu::ScriptedReply r;
    r.bytes = answer(call.method.substr(kPrefix.size()));
    return r;
  });
  auto fed = client();
  const std::string peer = server.address;

  // stat: a negative size is no size; not found is none.
  struct StatCase {
    bool found;
    std::int64_t size;
    bool dir;
    std::optional<kernel::ObjectStat> want;
  };
  // Negative sizes, down to the smallest 64-bit value, read as 0 while the directory flag is kept.
  // In the last row found is false, so the size of 9 must be ignored.
  for (const auto& c : std::vector<StatCase>{{true, 42, false, kernel::ObjectStat{42, false}},
                                             {true, -5, false, kernel::ObjectStat{0, false}},
                                             {true, INT64_MIN, true, kernel::ObjectStat{0, true}},
                                             {true, 0, true, kernel::ObjectStat{0, true}},
                                             {false, 9, false, std::nullopt}}) {
    answer = [&](const std::string&) {
      vfs::StatResponse s;
      s.set_found(c.found);
      s.set_size(static_cast<std::uint64_t>(c.size));
      s.set_is_directory(c.dir);
      return s.SerializeAsString();
    };
    auto got = fed->stat(peer, "/s");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.size;
  }

  // list_dir: entry types above 254 read as 255, order kept.
  answer = [](const std::string&) {
    vfs::ReaddirResponse r;
    // The values sit on both sides of the clamp: 254 and 255 stay as they are, while 300 and the
    // largest 32-bit value both become 255. The unsorted names show that the order is untouched.
    for (auto [name, type] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"z", 7}, {"a", 300}, {"m", 255}, {"b", 254}, {"c", 0}, {"d", 4294967295u}}) {
      auto* e = r.add_entries();
      e->set_name(name);
      e->set_entry_type(type);
    }
    return r.SerializeAsString();
  };
  auto ls = fed->list_dir(peer, "/");
  ASSERT_TRUE(ls && ls->has_value());
  EXPECT_EQ(**ls, (std::vector<kernel::PeerDirEntry>{
                      {"z", 7}, {"a", 255}, {"m", 255}, {"b", 254}, {"c", 0}, {"d", 255}}));

  // Mutations succeed whatever the reply says besides is_error.
  answer = [](const std::string& m) -> std::string {
    // The flags say that nothing was done, yet the calls below must succeed, because done_of looks
    // at is_error alone.
    if (m == "Delete") {
      vfs::DeleteResponse r;
      r.set_success(false);
      return r.SerializeAsString();
    }
    if (m == "Rename") {
      vfs::RenameResponse r;
      r.set_hit(false);
      r.set_success(false);
      return r.SerializeAsString();
    }
    return "";  // mkdir hit false, setattr created false
  };
  EXPECT_TRUE(fed->delete_file(peer, "/x"));
  EXPECT_TRUE(fed->rename(peer, "/x", "/y"));
  EXPECT_TRUE(fed->mkdir(peer, "/x", false, false));
  EXPECT_TRUE(fed->setattr(peer, "/x", {}));

  // A read reply over 64 MiB fails the call; one just under passes. Building, sending and
  // reading 64 MiB takes a busy two-core machine longer than the daemon's 10 s call deadline,
  // which these cases are not about: their client waits as long as the test does.
  auto patient = client(std::nullopt, 120s);
  // The limit is 67108864 bytes for the whole message. Content of 67108800 bytes leaves 64 for the
  // field's tag and length and so fits; 67108865 is over the limit before any of that is added.
  for (std::size_t size : {std::size_t(64) * 1024 * 1024 - 64, std::size_t(64) * 1024 * 1024 + 1}) {
    answer = [size](const std::string&) {
      vfs::ReadResponse r;
      r.set_content(std::string(size, 'x'));
      return r.SerializeAsString();
    };
    auto rd = patient->read(peer, "/big", 0);
    if (size < 64u * 1024 * 1024) {
      ASSERT_TRUE(rd) << rd.error();
      EXPECT_EQ((*rd)->size(), size);
    } else {
      ASSERT_FALSE(rd);
      EXPECT_TRUE(rd.error().starts_with("federation read " + peer + " /big: RESOURCE_EXHAUSTED"))
          << rd.error();
    }
  }

  // A reply that is not the operation's message.
  answer = [](const std::string&) { return std::string("\x0a\xff", 2); };
  // The bytes open field 1 as length-delimited, then begin a length whose continuation bit is set
  // and stop. Decoding therefore fails on the client, which reports it as INTERNAL although the
  // server sent an OK status.
  auto bad = fed->read(peer, "/p", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("federation read " + peer + " /p: INTERNAL (13): ")) << bad.error();
}

// ---- channels ----

// A TCP listener that never speaks.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  SilentListener() {
    // The port stays zero, so bind picks a free one and getsockname reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    // There is no accept call: the system completes the TCP handshake from the backlog by itself.
    // A client therefore connects at TCP level but never gets an HTTP/2 answer, which forces it to
    // run into its connect limit.
    EXPECT_EQ(::listen(fd, 16), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd); }
};

// A bare address follows the client's own TLS setting, while one with a scheme is used as given.
// The cache key is the text the caller passed, not the server it leads to.
TEST_F(Federation, TargetRuleAndOneCacheEntryPerAddressText) {
  tu::ScriptedServer plain([](const tu::SeenCall&) { return tu::ScriptedReply{}; });
  tu::ScriptedServerOptions tls_opts;
  tls_opts.ca = &pki().ca;
  tu::ScriptedServer secure([](const tu::SeenCall&) { return tu::ScriptedReply{}; }, tls_opts);

  struct Case {
    std::string name;
    bool client_tls;
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"bare, plaintext client to plaintext peer", false, plain.address, true},
      {"bare, TLS client to TLS peer", true, secure.address, true},
      {"bare, plaintext client to TLS peer", false, secure.address, false},
      {"bare, TLS client to plaintext peer", true, plain.address, false},
      {"http prefix used as given", false, "http://" + plain.address, true},
      {"https prefix used as given", true, "https://" + secure.address, true},
  };
  for (const auto& c : cases) {
    // A connect limit of 2 s keeps the mismatched pairs from holding the test up for the default 5
    // s.
    auto fed = client(c.client_tls ? std::optional(pki().client()) : std::nullopt, 10s, 2s);
    auto got = fed->stat(c.address, "/p");
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error());
    // A failed pair must leave no channel behind, so membership has to agree with the outcome.
    EXPECT_EQ(fed->has_channel(c.address), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().starts_with("federation channel " + c.address + ": ") ||
                  got.error().starts_with("federation stat " + c.address + " /p: "))
          << got.error();
    }
  }
  // Two texts for one server: two entries.
  auto fed = client(pki().client());
  ASSERT_TRUE(fed->stat(secure.address, "/p"));
  ASSERT_TRUE(fed->stat("https://" + secure.address, "/p"));
  // The third call repeats the first text and reuses its channel, so three calls leave two
  // entries.
  ASSERT_TRUE(fed->stat(secure.address, "/p"));
  EXPECT_EQ(fed->channel_count(), 2u);
  // Collects the distinct client endpoints the server saw. Two entries mean two separate
  // connections; the check allows for more.
  std::set<std::string> connections;
  for (const auto& s : secure.seen()) connections.insert(s.peer);
  EXPECT_GE(connections.size(), 2u);
}

TEST_F(Federation, ChannelFailuresCacheNothing) {
  SilentListener silent;
  const std::string addr = "127.0.0.1:" + std::to_string(silent.port);
  // The limit of 200 ms is far below the call time-out of 10 s, so the failure has to come from
  // connecting. The text starts with "federation channel" and not "federation read", as call
  // passes channel errors on unchanged.
  auto fed = client(std::nullopt, 10s, 200ms);
  auto got = fed->read(addr, "/p", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "federation channel " + addr + ": grpc transport error: connect http://" +
                             addr + ": not connected within 200ms");
  EXPECT_FALSE(fed->has_channel(addr));
  EXPECT_EQ(fed->channel_count(), 0u);

  // The space makes the address invalid, which is reported as a channel error too.
  auto invalid = fed->stat("10.0.0.1 :1", "/p");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("federation channel 10.0.0.1 :1: invalid address: "))
      << invalid.error();

  // A server certificate signed by the CA but not for "torvi-node".
  tu::ScriptedServerOptions wrong_name;
  wrong_name.ca = &pki().ca;
  // Without these names the server's certificate still chains to the right CA but matches no host
  // name the client could expect, so only the name check can reject it.
  wrong_name.server_leaf.tls_names = false;
  tu::ScriptedServer wrong([](const tu::SeenCall&) { return tu::ScriptedReply{}; }, wrong_name);
  auto tls_fed = client(pki().client(), 10s, 2s);
  auto refused = tls_fed->stat(wrong.address, "/p");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("federation channel " + wrong.address + ": "))
      << refused.error();
  EXPECT_EQ(tls_fed->channel_count(), 0u);
  // The handshake fails before any request is sent, so the handler must not have run.
  EXPECT_TRUE(wrong.seen().empty());
}

TEST_F(Federation, SilentPeerFailsAfterTheCallDeadline) {
  tu::ScriptedServer server([](const tu::SeenCall&) {
    tu::ScriptedReply r;
    // The server accepts the request but keeps back its reply. Connecting works, so the client's
    // 300 ms call time-out ends the operation and not its connect limit.
    r.hold = true;
    return r;
  });
  auto fed = client(std::nullopt, 300ms);
  auto got = fed->mkdir(server.address, "/m", false, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "federation mkdir " + server.address + " /m: DEADLINE_EXCEEDED (4): " +
                             "Deadline Exceeded");
  EXPECT_TRUE(fed->has_channel(server.address));  // a failed call keeps the channel
}

// Checks the lending of the worker's queue in run_blocking: a runtime with a single worker must go
// on running tasks while that worker is blocked inside an operation.
TEST_F(Federation, CallFromARuntimeWorkerLetsItsOtherTasksRun) {
  tu::ScriptedServer server([](const tu::SeenCall&) {
    tu::ScriptedReply r;
    r.hold = true;
    return r;
  });
  auto fed = client();
  // Separate from the fixture's runtime, which carries the network call itself. With one worker,
  // no second thread of its own could pick up the later task and hide a failure.
  auto main_rt = rt::Runtime::create({.name = "main-rt", .worker_threads = 1});
  ASSERT_TRUE(main_rt);
  auto handle = (*main_rt)->handle();
  std::promise<kernel::FedResult<std::optional<kernel::ObjectStat>>> result;
  handle.post([&] { result.set_value(fed->stat(server.address, "/p")); });
  // Once the server holds the request, the worker is known to be inside stat. Posting the second
  // task earlier could let it run before the call and prove nothing.
  ASSERT_TRUE(server.wait_held(1, 10s));
  // The runtime's only worker is inside the call; another task still runs.
  std::promise<void> ran;
  handle.post([&] { ran.set_value(); });
  // The reply is still held here, so this task can be ready only if it ran while stat was waiting.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  vfs::StatResponse s;
  s.set_found(true);
  s.set_size(3);
  // Lets the held call finish with this reply; the size of 3 then shows up in the result, which
  // proves that the blocked call resumed properly.
  server.release({::grpc::Status::OK, s.SerializeAsString(), false});
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto got = fut.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(**got, (kernel::ObjectStat{3, false}));
}

}  // namespace
}  // namespace torvi::transport
