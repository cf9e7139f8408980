#include "kernel/core/rpc_transport.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/rt/block_on.h"
#include "lib/rt/wait_here.h"
#include "lib/wire/codec.h"
#include "proto/vfs.pb.h"

namespace torvi::kernel {
namespace {

namespace vfs = torvi::grpc::vfs;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// A scripted VFS peer on 127.0.0.1: each method answers from its own queue of replies (the last
// one repeats) and records the request bytes it received.

struct Reply {
  ::grpc::Status status = ::grpc::Status::OK;
  std::string bytes;
  bool hang = false;  // hold the call until the client gives up
};

Reply ok(const google::protobuf::Message& m) { return Reply{::grpc::Status::OK, wire::encode(m)}; }
Reply hang() {
  Reply r;
  r.hang = true;
  return r;
}
Reply status(::grpc::StatusCode code, std::string text) {
  return Reply{::grpc::Status(code, std::move(text)), {}};
}

class FakePeer {
 public:
  explicit FakePeer(std::shared_ptr<::grpc::ServerCredentials> creds =
                        ::grpc::InsecureServerCredentials(),
                    int port = 0) {
    ::grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~FakePeer() { server_->Shutdown(std::chrono::system_clock::now() + 5s); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void script(const std::string& method, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    scripts_[method] = std::deque<Reply>(replies.begin(), replies.end());
  }
  std::vector<std::string> requests(const std::string& method) {
    std::lock_guard lock(mutex_);
    return requests_[method];
  }

 private:
  class Reactor : public ::grpc::ServerGenericBidiReactor {
   public:
    Reactor(FakePeer* peer, ::grpc::GenericCallbackServerContext* ctx)
        : peer_(peer), method_(ctx->method()) {
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) {
        finish(::grpc::Status(::grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      std::vector<::grpc::Slice> slices;
      (void)request_.Dump(&slices);
      std::string bytes;
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      Reply r = peer_->next(method_, std::move(bytes));
      if (r.hang) {
        std::lock_guard lock(mutex_);
        hanging_ = true;
        if (cancelled_) finish_locked(::grpc::Status::CANCELLED);
        return;
      }
      if (!r.status.ok()) {
        finish(r.status);
        return;
      }
      ::grpc::Slice slice(r.bytes);
      reply_ = ::grpc::ByteBuffer(&slice, 1);
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      StartWriteAndFinish(&reply_, ::grpc::WriteOptions(), ::grpc::Status::OK);
    }
    void OnCancel() override {
      std::lock_guard lock(mutex_);
      cancelled_ = true;
      if (hanging_) finish_locked(::grpc::Status::CANCELLED);
    }
    void OnDone() override { delete this; }

   private:
    void finish(const ::grpc::Status& s) {
      std::lock_guard lock(mutex_);
      finish_locked(s);
    }
    void finish_locked(const ::grpc::Status& s) {
      if (finished_) return;
      finished_ = true;
      Finish(s);
    }
    FakePeer* peer_;
    std::string method_;
    ::grpc::ByteBuffer request_, reply_;
    std::mutex mutex_;
    bool hanging_ = false, cancelled_ = false, finished_ = false;
  };

  class Service : public ::grpc::CallbackGenericService {
   public:
    explicit Service(FakePeer* peer) : peer_(peer) {}
    ::grpc::ServerGenericBidiReactor* CreateReactor(
        ::grpc::GenericCallbackServerContext* ctx) override {
      return new Reactor(peer_, ctx);
    }

   private:
    FakePeer* peer_;
  };

  Reply next(const std::string& method, std::string request) {
    std::lock_guard lock(mutex_);
    requests_[method].push_back(std::move(request));
    auto& q = scripts_[method];
    if (q.empty()) return status(::grpc::StatusCode::UNIMPLEMENTED, "");
    Reply r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }

  Service service_{this};
  int port_ = 0;
  std::unique_ptr<::grpc::Server> server_;
  std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::map<std::string, std::vector<std::string>> requests_;
};

const std::string kCall = "/torvi.grpc.vfs.TorviVFSService/Call";
const std::string kRead = "/torvi.grpc.vfs.TorviVFSService/Read";
const std::string kDelete = "/torvi.grpc.vfs.TorviVFSService/Delete";

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::shared_ptr<rt::Runtime> make_runtime(rt::RuntimeKind kind = rt::RuntimeKind::MultiThread,
                                          const char* name = "torvi-kernel-peer") {
  rt::RuntimeOptions o;
  o.name = name;
  o.kind = kind;
  o.worker_threads = 2;
  auto r = rt::Runtime::create(o);
  EXPECT_TRUE(r.has_value());
  return std::shared_ptr<rt::Runtime>(std::move(*r));
}

class RpcTransportTest : public ::testing::Test {
 protected:
  std::shared_ptr<RpcTransport> connect(std::chrono::milliseconds timeout = 5s,
                                        RpcTransportOptions options = {}) {
    options.on_retry_pause = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(d);
    };
    auto t = RpcTransport::create(runtime_, peer_.address(), "tok-1", std::nullopt, timeout,
                                  options);
    EXPECT_TRUE(t.has_value()) << t.error();
    return *t;
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

  std::shared_ptr<rt::Runtime> runtime_ = make_runtime();
  FakePeer peer_;
  std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(RpcTransportTest, CallSendsTokenAndReturnsPayloadWithFlag) {
  vfs::CallResponse err;
  err.set_payload(R"({"code":-32603,"message":"boom"})");
  err.set_is_error(true);
  peer_.script(kCall, {ok(err)});
  auto t = connect();
  auto r = t->call("agent_list", "{}");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->first, R"({"code":-32603,"message":"boom"})");
  EXPECT_TRUE(r->second);

  auto sent = peer_.requests(kCall);
  ASSERT_EQ(sent.size(), 1u);
  vfs::CallRequest req;
  ASSERT_TRUE(wire::decode(sent[0], req).has_value());
  EXPECT_EQ(req.method(), "agent_list");
  EXPECT_EQ(req.payload(), "{}");
  EXPECT_EQ(req.auth_token(), "tok-1");
}

TEST_F(RpcTransportTest, ReadRetriesUnavailableWithPausesThenSucceeds) {
  vfs::ReadResponse third;
  third.set_content("hello");
  third.set_size(5);
  third.set_gen(7);
  third.set_entry_type(-1);
  third.set_content_id("cid");
  third.set_post_hook_needed(true);
  peer_.script(kRead, {status(::grpc::StatusCode::UNAVAILABLE, "busy"),
                       status(::grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), ok(third)});
  auto t = connect();
  auto r = t->read("/f", "", 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->content, "hello");
  EXPECT_EQ(r->content_id, "cid");
  EXPECT_EQ(r->size, 5u);
  EXPECT_EQ(r->gen, 7u);
  EXPECT_EQ(r->entry_type, -1);
  EXPECT_TRUE(r->post_hook_needed);
  EXPECT_FALSE(r->stream_next_offset.has_value());
  EXPECT_EQ(peer_.requests(kRead).size(), 3u);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
}

TEST_F(RpcTransportTest, ReadGivesUpAfterThreeAttempts) {
  peer_.script(kRead, {status(::grpc::StatusCode::UNAVAILABLE, "busy")});
  RpcTransportOptions fast;
  fast.retry_base = 1ms;
  auto t = connect(5s, fast);
  auto r = t->read("/f", "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Read(/f): UNAVAILABLE (14): busy");
  EXPECT_EQ(peer_.requests(kRead).size(), 3u);
}

// Answers that must not be repeated: a peer's refusal, a call or delete the peer may have acted
// on, and our own time limit.
TEST_F(RpcTransportTest, NoRetryWhereRepeatingIsUnsafeOrPointless) {
  struct Case {
    const char* name;
    std::string method;
    Reply reply;
    std::function<std::string(RpcTransport&)> run;
    std::string error_prefix;
  };
  auto read = [](RpcTransport& t) {
    auto r = t.read("/f", "", 0, 0);
    return r ? std::string("ok") : r.error();
  };
  auto call = [](RpcTransport& t) {
    auto r = t.call("m", "{}");
    return r ? std::string("ok") : r.error();
  };
  auto del = [](RpcTransport& t) {
    auto r = t.delete_path("/f", false);
    return r ? std::string("ok") : r.error();
  };
  std::vector<Case> cases = {
      {"read_permission_denied", kRead, status(::grpc::StatusCode::PERMISSION_DENIED, "no"), read,
       "Read(/f): PERMISSION_DENIED (7): no"},
      {"call_unavailable_after_delivery", kCall,
       status(::grpc::StatusCode::UNAVAILABLE, "booting"), call, "Call(m): UNAVAILABLE (14): booting"},
      {"call_peer_deadline", kCall, status(::grpc::StatusCode::DEADLINE_EXCEEDED, "slow"), call,
       "Call(m): DEADLINE_EXCEEDED (4): slow"},
      {"delete_unavailable", kDelete, status(::grpc::StatusCode::UNAVAILABLE, "busy"), del,
       "Delete(/f): UNAVAILABLE (14): busy"},
      {"read_local_timeout", kRead, hang(), read, "Read(/f): DEADLINE_EXCEEDED (4)"},
      {"call_local_timeout", kCall, hang(), call, "Call(m): DEADLINE_EXCEEDED (4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer;
    peer.script(c.method, {c.reply});
    auto t = RpcTransport::create(runtime_, peer.address(), "tok", std::nullopt, 300ms);
    ASSERT_TRUE(t.has_value());
    std::string err = c.run(**t);
    EXPECT_EQ(err.rfind(c.error_prefix, 0), 0u) << err;
    EXPECT_EQ(peer.requests(c.method).size(), 1u);
  }
}

TEST_F(RpcTransportTest, PeerThatIsDown) {
  std::string address = "127.0.0.1:" + std::to_string(closed_port());
  std::vector<std::chrono::milliseconds> seen;
  std::mutex m;
  RpcTransportOptions o;
  o.on_retry_pause = [&](std::chrono::milliseconds d) {
    std::lock_guard lock(m);
    seen.push_back(d);
  };
  // Construction never touches the network.
  auto t = RpcTransport::create(runtime_, address, "tok", std::nullopt, 5s, o);
  ASSERT_TRUE(t.has_value());

  auto start = std::chrono::steady_clock::now();
  auto r = (*t)->call("m", "{}");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Call(m): UNAVAILABLE (14)", 0), 0u) << r.error();
  // The request never left, so even a call is retried, after 200 ms and 400 ms.
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{200ms, 400ms}));
  EXPECT_GE(elapsed, 600ms);

  seen.clear();
  auto d = (*t)->delete_path("/f", false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().rfind("Delete(/f): UNAVAILABLE (14)", 0), 0u) << d.error();
  EXPECT_TRUE(seen.empty());
}

// A peer that comes back is reached again by the retries of the same transport.
TEST_F(RpcTransportTest, PeerThatComesBack) {
  int port = closed_port();
  auto t = RpcTransport::create(runtime_, "127.0.0.1:" + std::to_string(port), "tok",
                                std::nullopt, 5s);
  ASSERT_TRUE(t.has_value());
  ASSERT_FALSE((*t)->read("/f", "", 0, 0).has_value());

  FakePeer back(::grpc::InsecureServerCredentials(), port);
  vfs::ReadResponse hello;
  hello.set_content("hi");
  back.script(kRead, {ok(hello)});
  auto r = (*t)->read("/f", "", 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->content, "hi");

  // The generated client shares the channel.
  vfs::PingResponse pong;
  pong.set_version("v0.1.5");
  back.script("/torvi.grpc.vfs.TorviVFSService/Ping", {ok(pong)});
  ::grpc::ClientContext ctx;
  vfs::PingRequest ping;
  vfs::PingResponse got;
  ASSERT_TRUE((*t)->client()->Ping(&ctx, ping, &got).ok());
  EXPECT_EQ(got.version(), "v0.1.5");
}

TEST_F(RpcTransportTest, ReadReplyFields) {
  vfs::ReadResponse with_zero;
  with_zero.set_stream_next_offset(0);
  vfs::ReadResponse bad_payload;
  bad_payload.set_is_error(true);
  bad_payload.set_error_payload(std::string("a\xff" "b", 3));
  peer_.script(kRead, {ok(with_zero), ok(bad_payload),
                       Reply{::grpc::Status::OK, std::string("\x08\x01", 2)}});
  auto t = connect();

  auto r = t->read("/s", "", 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->stream_next_offset.has_value());
  EXPECT_EQ(*r->stream_next_offset, 0u);

  r = t->read("/p", "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Read(/p): server error: a\xef\xbf\xbd" "b");

  // A malformed reply fails the call at once with the decode fault.
  r = t->read("/q", "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Read(/q): INTERNAL (13): failed to decode Protobuf message: ReadResponse.content: "
            "invalid wire type: Varint (expected LengthDelimited)");
  EXPECT_EQ(peer_.requests(kRead).size(), 3u);

  vfs::ReadRequest sent;
  ASSERT_TRUE(wire::decode(peer_.requests(kRead)[0], sent).has_value());
  EXPECT_EQ(sent.path(), "/s");
  EXPECT_EQ(sent.auth_token(), "tok-1");
}

TEST_F(RpcTransportTest, DeleteOutcomes) {
  vfs::DeleteResponse absent;
  vfs::DeleteResponse yes;
  yes.set_success(true);
  vfs::DeleteResponse failed;
  failed.set_success(false);
  failed.set_is_error(true);
  failed.set_error_payload(R"({"code":-32007,"message":"nope"})");
  peer_.script(kDelete, {ok(absent), ok(yes), ok(failed)});
  auto t = connect();
  auto a = t->delete_path("/a", false);
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(*a);
  auto b = t->delete_path("/b", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(*b);
  auto c = t->delete_path("/c", false);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error(), R"(Delete(/c): server error: {"code":-32007,"message":"nope"})");

  vfs::DeleteRequest sent;
  ASSERT_TRUE(wire::decode(peer_.requests(kDelete)[1], sent).has_value());
  EXPECT_EQ(sent.path(), "/b");
  EXPECT_TRUE(sent.recursive());
  EXPECT_EQ(sent.auth_token(), "tok-1");
}

// A thread that polls the network must never wait on the hub: each blocking form refuses there
// before anything is sent, notes the refusal for the server to serve the call elsewhere, and
// calls as usual on any other thread.
TEST_F(RpcTransportTest, AThreadThatMustNotWaitIsRefusedBeforeAnythingIsSent) {
  vfs::CallResponse called;
  called.set_payload("{}");
  vfs::ReadResponse read;
  read.set_content("bytes");
  vfs::DeleteResponse deleted;
  deleted.set_success(true);
  peer_.script(kCall, {ok(called)});
  peer_.script(kRead, {ok(read)});
  peer_.script(kDelete, {ok(deleted)});
  auto t = connect();
  struct Op {
    std::string method;
    std::function<std::optional<std::string>()> run;  // the error, if any
  };
  const std::vector<Op> ops = {
      {kCall,
       [&]() -> std::optional<std::string> {
         auto r = t->call("sys_stat", "{}");
         return r ? std::nullopt : std::optional(r.error());
       }},
      {kRead,
       [&]() -> std::optional<std::string> {
         auto r = t->read("/f", "", 0, 0);
         return r ? std::nullopt : std::optional(r.error());
       }},
      {kDelete,
       [&]() -> std::optional<std::string> {
         auto r = t->delete_path("/f", false);
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.method);
    {
      rt::NoWaitScope no_wait;
      const auto error = op.run();
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->find("not made on a thread that must not wait"), std::string::npos)
          << *error;
      EXPECT_TRUE(rt::wait_refused());
    }
    EXPECT_TRUE(peer_.requests(op.method).empty()) << "the refused call reached the hub";
    const auto error = op.run();
    EXPECT_FALSE(error.has_value()) << *error;
    EXPECT_EQ(peer_.requests(op.method).size(), 1u);
  }
}

TEST_F(RpcTransportTest, LargeReplies) {
  vfs::ReadResponse big;
  big.set_content(std::string(5 * 1024 * 1024 + 3, 'x'));
  big.set_size(big.content().size());
  peer_.script(kRead, {ok(big)});

  // Above gRPC's 4 MiB default: accepted, as the service may send up to 64 MiB.
  auto t = connect();
  auto r = t->read("/big", "", 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->content.size(), 5u * 1024 * 1024 + 3);

  // Above the client's limit: refused once, not retried.
  RpcTransportOptions small;
  small.max_reply_bytes = 1024 * 1024;
  auto limited = connect(5s, small);
  r = limited->read("/big", "", 0, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Read(/big): RESOURCE_EXHAUSTED (8)", 0), 0u) << r.error();
  EXPECT_EQ(peer_.requests(kRead).size(), 2u);
}

// Blocking calls made from runtime threads complete: from a worker of a multi-threaded runtime
// and from the thread of a single-threaded one.
TEST_F(RpcTransportTest, BlockingCallsFromRuntimeThreads) {
  vfs::DeleteResponse yes;
  yes.set_success(true);
  peer_.script(kDelete, {ok(yes)});
  auto t = connect();
  auto single = make_runtime(rt::RuntimeKind::CurrentThread, "test-single");
  for (auto* rt : {runtime_.get(), single.get()}) {
    std::promise<bool> done;
    auto f = done.get_future();
    rt->handle().post([&] {
      auto r = t->delete_path("/x", false);
      done.set_value(r.has_value() && *r);
    });
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
}

// ---------------------------------------------------------------------------------------------
// Endpoints and TLS material.

struct TestPem {
  std::string cert, key;
};

// A certificate for `cn` signed by `issuer` (self-signed when `issuer` is null), with an IP
// address 127.0.0.1 in its subject alternative names.
TestPem make_cert(const char* cn, const TestPem* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(cn) & 0xffff) + 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* issuer_cert = nullptr;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    BIO* b = BIO_new_mem_buf(issuer->cert.data(), static_cast<int>(issuer->cert.size()));
    issuer_cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(issuer->key.data(), static_cast<int>(issuer->key.size()));
    issuer_key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    X509_set_issuer_name(x, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(x, name);
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert ? issuer_cert : x, x, nullptr, nullptr, 0);
  const char* exts[][2] = {
      {"basicConstraints", issuer ? "critical,CA:FALSE" : "critical,CA:TRUE"},
      {"subjectAltName", "IP:127.0.0.1"},
  };
  for (auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &ctx, e[0], e[1]);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, issuer_key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(b);
    return out;
  };
  TestPem p;
  p.cert = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  p.key = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  if (issuer_cert) X509_free(issuer_cert);
  if (issuer_key != key) EVP_PKEY_free(issuer_key);
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

TestPem self_signed(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  auto to_pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  TestPem p;
  p.cert = to_pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  p.key = to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return p;
}

TEST(RpcTransportEndpoint, Table) {
  TestPem ca = self_signed("ca");
  TestPem client = self_signed("client");
  TestPem other = self_signed("other");
  RpcTlsMaterial tls{ca.cert, std::nullopt, std::nullopt};
  RpcTlsMaterial cert_only{ca.cert, client.cert, std::nullopt};
  RpcTlsMaterial key_only{ca.cert, std::nullopt, client.key};
  RpcTlsMaterial identity{ca.cert, client.cert, client.key};
  RpcTlsMaterial mismatched{ca.cert, client.cert, other.key};
  RpcTlsMaterial garbage{"not a pem", std::nullopt, std::nullopt};
  RpcTlsMaterial bad_key{ca.cert, client.cert, std::string("-----BEGIN PRIVATE KEY-----\n")};

  struct Case {
    std::string address;
    std::optional<RpcTlsMaterial> tls;
    std::string endpoint;  // expected endpoint, or
    std::string error;     // expected error text (prefix)
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:7000", std::nullopt, "http://127.0.0.1:7000", ""},
      {"127.0.0.1:7000", tls, "https://127.0.0.1:7000", ""},
      {"https://peer.example:7000", std::nullopt, "https://peer.example:7000", ""},
      {"http://peer.example:7000", std::nullopt, "http://peer.example:7000", ""},
      {"[::1]:7000", std::nullopt, "http://[::1]:7000", ""},
      {"peer.example", std::nullopt, "http://peer.example", ""},
      {"127.0.0.1:7000", cert_only, "https://127.0.0.1:7000", ""},
      {"127.0.0.1:7000", key_only, "https://127.0.0.1:7000", ""},
      {"127.0.0.1:7000", identity, "https://127.0.0.1:7000", ""},
      {"http://peer.example:7000", tls, "",
       "invalid endpoint 'http://peer.example:7000': a plaintext http:// endpoint is refused"},
      {"bad host:1", std::nullopt, "", "invalid endpoint 'bad host:1': invalid character in host"},
      {"peer:99999", std::nullopt, "", "invalid endpoint 'peer:99999': invalid port"},
      {"peer:", std::nullopt, "", "invalid endpoint 'peer:': invalid port"},
      {"", std::nullopt, "", "invalid endpoint '': empty host"},
      {"ftp://peer:1", std::nullopt, "", "invalid endpoint 'ftp://peer:1': unsupported scheme 'ftp'"},
      {"http://peer:1/x", std::nullopt, "", "invalid endpoint 'http://peer:1/x': the endpoint"},
      {"[::1:7000", std::nullopt, "", "invalid endpoint '[::1:7000': unterminated IPv6"},
      {"127.0.0.1:7000", garbage, "", "TLS config for '127.0.0.1:7000': no CA certificate"},
      {"127.0.0.1:7000", mismatched, "", "TLS config for '127.0.0.1:7000': the client key"},
      {"127.0.0.1:7000", bad_key, "", "TLS config for '127.0.0.1:7000': unusable client key"},
  };
  auto runtime = make_runtime();
  auto none = RpcTransport::create(nullptr, "127.0.0.1:1", "tok", std::nullopt, 1s);
  ASSERT_FALSE(none.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto mine = runtime;
    auto t = RpcTransport::create(std::move(mine), c.address, "tok", c.tls, 1s);
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error();
      EXPECT_EQ((*t)->endpoint(), c.endpoint);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().rfind(c.error, 0), 0u) << t.error();
      // The runtime reference handed in is released on failure.
      EXPECT_EQ(runtime.use_count(), 1);
    }
  }
}

// Over TLS the peer is trusted only through the configured CA, and a client identity is
// presented only when both certificate and key are given.
TEST(RpcTransportTls, TrustAndClientIdentity) {
  TestPem ca = make_cert("test-ca", nullptr);
  TestPem other_ca = make_cert("other-ca", nullptr);
  TestPem server = make_cert("server", &ca);
  TestPem client = make_cert("client", &ca);

  ::grpc::SslServerCredentialsOptions opts(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  opts.pem_root_certs = ca.cert;
  opts.pem_key_cert_pairs.push_back({server.key, server.cert});
  FakePeer peer(::grpc::SslServerCredentials(opts));
  vfs::DeleteResponse yes;
  yes.set_success(true);
  peer.script(kDelete, {ok(yes)});

  auto runtime = make_runtime();
  RpcTransportOptions fast;
  fast.retry_base = 1ms;
  struct Case {
    const char* name;
    std::string address;
    std::optional<RpcTlsMaterial> tls;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"identity", peer.address(), RpcTlsMaterial{ca.cert, client.cert, client.key}, true},
      {"explicit_https", "https://" + peer.address(),
       RpcTlsMaterial{ca.cert, client.cert, client.key}, true},
      {"no_identity", peer.address(), RpcTlsMaterial{ca.cert, client.cert, std::nullopt}, false},
      {"wrong_ca", peer.address(), RpcTlsMaterial{other_ca.cert, client.cert, client.key}, false},
      {"plaintext", peer.address(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = RpcTransport::create(runtime, c.address, "tok", c.tls, 5s, fast);
    ASSERT_TRUE(t.has_value()) << t.error();
    auto r = (*t)->delete_path("/x", false);
    EXPECT_EQ(r.has_value(), c.succeeds) << (r ? "" : r.error());
  }
  EXPECT_EQ(peer.requests(kDelete).size(), 2u);
}

}  // namespace
}  // namespace torvi::kernel
