// A real gRPC client on 127.0.0.1 calling methods that a signed test plugin declared, through
// the node's route table, readiness gate and caller identity.
#include "transport/grpc_plugin_proxy.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel/core/memory_meta_store.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugin_keys.h"
#include "lib/crypto/base64.h"
#include "lib/rt/runtime.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::transport {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Opening truncates whatever the path held. The length comes from the view, so zero bytes inside a
// library or signature are written like any others.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A directory holding the test plugin signed with a key made for this process, and that key
// as the process's development trust root.
struct SignedPlugin {
  SignedPlugin() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // pointer to a literal.
    char tmpl[] = "/tmp/torvi-proxy-XXXXXX";
    dir = ::mkdtemp(tmpl);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    std::uint8_t raw[32];
    // In and out: the buffer's capacity going in, the number of key bytes written coming out. An
    // Ed25519 public key is 32 bytes.
    std::size_t raw_len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &raw_len);
    fs::create_directories(dir / "keys");
    write_all(dir / "keys" / "test.pub", crypto::base64_encode(std::span(raw, raw_len)));
    ::setenv(std::string(kernel::kLocalTrustedKeysEnv).c_str(), (dir / "keys").c_str(), 1);

    auto bytes = read_all(fs::path(TORVI_TEST_PLUGIN_DIR) / "tp_svc.so");
    // The library is copied into the temporary directory so that its signature can lie beside it,
    // as svc.so and svc.so.sig.
    path = (dir / "svc.so").string();
    write_all(path, bytes);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null type, and OpenSSL signs with it only in one
    // shot: EVP_DigestSign over the whole buffer, not update and final calls.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t sig_len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                   reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    // The raw 64 signature bytes, unlike the public key, which is stored as base64 text. They
    // cover exactly the bytes written to `path`, so changing that file afterwards would invalidate
    // them.
    write_all(path + ".sig", sig);
  }
  ~SignedPlugin() { fs::remove_all(dir); }
  fs::path dir;
  std::string path;
};

// Built on first use and shared by every ProxyServer in the process. Being static, it keeps the
// directory and the trusted key in place until exit, after each test's server is gone.
SignedPlugin& signed_plugin() {
  static SignedPlugin p;
  return p;
}

// The node's VFS routes plus the plugin routes, served on 127.0.0.1.
struct ProxyServer {
  // With `ready` false the gate stays pending until the test opens it through `gate`; a null
  // `auth` means NoAuth. Failures throw because gtest's fatal assertions cannot be used in a
  // constructor.
  explicit ProxyServer(bool ready, std::shared_ptr<AuthProvider> auth = nullptr) {
    auto rt = rt::Runtime::create({.name = "proxy-test", .worker_threads = 2,
                                   .max_blocking_threads = 16});
    if (!rt) throw std::runtime_error(rt.error());
    runtime = std::move(*rt);
    kernel::KernelOptions kopts;
    kopts.open_metastore = [](const fs::path&)
        -> std::expected<std::shared_ptr<kernel::MetaStore>, std::string> {
      return std::make_shared<kernel::MemoryMetaStore>();
    };
    kernel = kernel::Kernel::create(kopts);
    auto loaded = kernel->load_plugin(signed_plugin().path);
    if (!loaded) throw std::runtime_error(loaded.error());

    gate = DataPlaneReady::pending();
    if (ready) gate->mark_ready();
    VfsServiceOptions options;
    // Kept short because one test calls while the gate is still pending and has to sit out the
    // wait.
    options.ready_timeout = std::chrono::milliseconds(200);
    auto frame = build_vfs_routes(routes, kernel, auth ? auth : std::make_shared<NoAuth>(),
                                  std::make_shared<VerifierSlot>(), gate, "v-test",
                                  runtime->handle(), options);
    // Read after load_plugin, since the endpoints come from the loaded plugin; at(0) below throws
    // if it declared none.
    auto endpoints = kernel->plugin_grpc_endpoints();
    // Names the table cannot route are skipped, not routed twice or over the VFS service.
    auto bad = endpoints.at(0);
    // In order: a name the plugin already serves, the VFS service's own name, an empty name, and
    // one whose slash would break the "/{service_name}/" prefix.
    for (const char* name : {"pkg.Echo", "torvi.grpc.vfs.TorviVFSService", "", "a/b"}) {
      bad.service_name = name;
      endpoints.push_back(bad);
    }
    grpc_plugin_proxy::extend_routes_with_plugin_endpoints(routes, std::move(endpoints), frame);
    ::grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free one. gRPC fills the variable in when the server starts,
    // so it is read only after build_and_start; it is still 0 if binding failed.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
    server = routes.build_and_start(builder);
    if (!server || port == 0) throw std::runtime_error("server did not start");
    channel = ::grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    ::grpc::InsecureChannelCredentials());
  }
  // The server stops before the runtime goes, because plugin calls run on the runtime's blocking
  // pool.
  ~ProxyServer() {
    server->Shutdown();
    server.reset();
    runtime.reset();
  }

  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<kernel::Kernel> kernel;
  std::shared_ptr<DataPlaneReady> gate;
  RouteTable routes;
  RoutedServer server;
  std::shared_ptr<::grpc::Channel> channel;
};

TEST(PluginProxyTest, PluginCodesBecomeGrpcStatuses) {
  ProxyServer server(true);
  struct Case {
    std::string method;
    // An empty list sends no message at all, which the proxy refuses with code 3; a list holding
    // "" sends one empty message, which the plugin answers.
    std::vector<std::string> messages;
    int code;
    std::string message;
    // Left empty where the call fails; the reply is then not compared.
    std::optional<std::string> response;
  };
  // Codes are gRPC's: 0 OK, 3 INVALID_ARGUMENT, 12 UNIMPLEMENTED, 13 INTERNAL. The binary case
  // gives explicit lengths because a zero byte would end the literal: "/pkg.Echo/Say " is 14
  // characters, plus 3 bytes makes 17. Among the 12s, the "plugin-proxy:" text tells a proxy
  // answer from the table's empty one.
  std::vector<Case> cases = {
      {"/pkg.Echo/Say", {"abc"}, 0, "", "/pkg.Echo/Say abc"},
      {"/pkg.Echo/Say", {""}, 0, "", "/pkg.Echo/Say "},
      {"/pkg.Echo/Say", {std::string("\x00\x01\x02", 3)}, 0, "",
       std::string("/pkg.Echo/Say \x00\x01\x02", 17)},
      {"/pkg.Echo/Say", {}, 3, "plugin-proxy: request body shorter than gRPC frame header", {}},
      {"/pkg.Echo/Nope", {"x"}, 12, "plugin-proxy: /pkg.Echo/Nope: not implemented", {}},
      {"/pkg.Other/Say", {"x"}, 12, "plugin-proxy: /pkg.Other/Say: not implemented", {}},
      {"/pkg.Echo/Code", {"-2"}, 3, "plugin rejected argument", {}},
      {"/pkg.Echo/Code", {"9"}, 13, "plugin error code 9", {}},
      // Not a plugin route: the table answers it.
      {"/pkg.Missing/Say", {"x"}, 12, "", {}},
      // The VFS service keeps its own route.
      {"/torvi.grpc.vfs.TorviVFSService/Nope", {""}, 12, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto r = testutil::call_raw(server.channel, c.method, c.messages);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
    if (c.response) {
      EXPECT_EQ(r.response, c.response);
    }
  }
}

TEST(PluginProxyTest, WaitsForTheGateAndAuthenticates) {
  {
    ProxyServer server(false);
    auto r = testutil::call_raw(server.channel, "/pkg.Echo/Say", {"abc"});
    // UNAVAILABLE, while the gate is pending.
    EXPECT_EQ(r.code, 14);
    EXPECT_EQ(r.message, kNotReadyMessage);
    // Same server and channel as before: opening the gate is enough for the next call to succeed.
    server.gate->mark_ready();
    r = testutil::call_raw(server.channel, "/pkg.Echo/Say", {"abc"});
    EXPECT_EQ(r.code, 0);
  }
  auto auth = std::make_shared<testutil::RecordingAuth>();
  auth->refusal = RpcStatus{StatusCode::Unauthenticated, "no credential"};
  // The gate is open here, so the refusal can only come from the caller check; 16 is
  // UNAUTHENTICATED.
  ProxyServer server(true, auth);
  auto r = testutil::call_raw(server.channel, "/pkg.Echo/Say", {"abc"});
  EXPECT_EQ(r.code, 16);
  EXPECT_EQ(r.message, "no credential");
}

TEST(PluginProxyTest, CallsAfterUnloadNeverReachThePlugin) {
  ProxyServer server(true);
  ASSERT_TRUE(server.kernel->unload_plugin("echo_svc").has_value());
  auto r = testutil::call_raw(server.channel, "/pkg.Echo/Say", {"abc"});
  // The route outlives the plugin: the call still reaches the proxy and ends as INTERNAL naming
  // the plugin, not as the table's 12.
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.message, "plugin 'echo_svc' is unloaded");
}

TEST(PluginProxyTest, ConcurrentCallsAllAnswered) {
  ProxyServer server(true);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it; the rest may be references, as the threads are
    // joined before those locals go.
    clients.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string msg = std::to_string(t) + ":" + std::to_string(i);
        auto r = testutil::call_raw(server.channel, "/pkg.Echo/Say", {msg});
        // Each message is unique, such as "3:24", so a reply delivered to the wrong call would not
        // be counted.
        if (r.code == 0 && r.response == "/pkg.Echo/Say " + msg) ++ok;
      }
    });
  }
  for (auto& c : clients) c.join();
  // 4 threads times 25 calls.
  EXPECT_EQ(ok.load(), 100);
}

}  // namespace
}  // namespace torvi::transport
