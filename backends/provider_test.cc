/*
 * Builds mounts through DefaultObjectStoreProvider from hand-made specs and checks either the
 * exact refusal text or the settings that reached the built backend and metastore. The fixture
 * gives each test its own temporary directory, a runtime and a cleared TORVI_GRPC_ALLOW_INSECURE,
 * and its helpers turn a few arguments into a BackendSpec. Tests are mostly tables: each row goes
 * through build() once. The remote cases look only at what build() answers and send no request
 * through it. As the switch is an environment variable, and so shared by the whole process, it is
 * cleared both before and after each test.
 */
#include "backends/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "backends/storage/path_local.h"
#include "backends/storage/remote.h"
#include "kernel/core/fake_hub_testutil.h"
#include "kernel/core/remote_meta_store.h"
#include "kernel/core/rpc_transport.h"

namespace torvi::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProviderTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
  // not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/torvi-prov-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // A spec without a runtime fails as a transport error, so a missing one is caught here, not in
    // every remote test.
    ASSERT_NE(runtime_, nullptr);
    // A value exported in the shell that runs the tests would otherwise turn the expected
    // plaintext refusals into successes.
    allow_insecure(nullptr);
  }
  // The error_code overload keeps a failed cleanup from throwing out of the fixture.
  void TearDown() override {
    allow_insecure(nullptr);
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  kernel::BackendSpec request(std::string type, std::map<std::string, std::string> params) {
    kernel::BackendSpec spec;
    spec.backend_type = std::move(type);
    spec.backend_params = std::move(params);
    spec.kernel_runtime = runtime_;
    return spec;
  }
  // The address is put into the params even when empty, so remote("") covers a key that is present
  // but empty, while request("remote", {}) covers an absent one. An absent mount_path likewise
  // stays distinct from "".
  kernel::BackendSpec remote(std::string address, std::map<std::string, std::string> params = {},
                             std::optional<std::string> mount_path = std::nullopt) {
    params["server_address"] = std::move(address);
    auto spec = request("remote", std::move(params));
    spec.mount_path = std::move(mount_path);
    return spec;
  }
  // Sets or clears TORVI_GRPC_ALLOW_INSECURE for one test.
  void allow_insecure(const char* value) {
    // Null removes the variable and "" sets it to an empty value: two different states. The last
    // argument of setenv makes it replace an earlier value, which the loop over switch values
    // needs.
    if (value == nullptr) {
      ::unsetenv("TORVI_GRPC_ALLOW_INSECURE");
    } else {
      ::setenv("TORVI_GRPC_ALLOW_INSECURE", value, 1);
    }
  }

  std::shared_ptr<rt::Runtime> runtime_ = kernel::testing::hub_test_runtime();

  fs::path base_;
  DefaultObjectStoreProvider provider_;
};

// The type is matched exactly, with no folding of case or of '-' and '_'. A usable local_root is
// passed along, so that only the type can be the cause of the refusal.
TEST_F(ProviderTest, UnknownKinds) {
  for (const char* type : {"Remote", "path-local", "s3", "", "PATH_LOCAL"}) {
    auto r = provider_.build(request(type, {{"local_root", base_.string()}}));
    // Must be an ASSERT: calling error() on an expected that holds a value is undefined.
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error(), "unknown backend_type: '" + std::string(type) + "'");
  }
}

TEST_F(ProviderTest, PathLocalOptions) {
  for (const auto& params : std::vector<std::map<std::string, std::string>>{{}, {{"local_root", ""}}}) {
    auto r = provider_.build(request("path_local", params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path_local requires local_root");
  }
  // The fsync option is compared case-sensitively: "true" turns it on and "TRUE" does not, unlike
  // TORVI_GRPC_ALLOW_INSECURE, where "TRUE" counts.
  const struct {
    std::optional<std::string> flag;
    bool on;
  } cases[] = {{"1", true},       {"yes", true}, {"true", true},       {"TRUE", false},
               {"on", false},     {"0", false},  {std::nullopt, false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    // Neither level exists yet, for example m0 and m0/nested in the first round, so the directory
    // check at the end of the loop shows that build() made the missing parents too.
    const fs::path root = base_ / ("m" + std::to_string(n++)) / "nested";
    std::map<std::string, std::string> params{{"local_root", root.string()}};
    if (c.flag) params["fsync"] = *c.flag;
    auto r = provider_.build(request("path_local", params));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->metastore, nullptr);
    auto* backend = dynamic_cast<PathLocalBackend*>(r->backend.get());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->name(), "path_local");
    EXPECT_EQ(backend->fsync_enabled(), c.on) << c.flag.value_or("(absent)");
    EXPECT_EQ(backend->root(), root);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST_F(ProviderTest, PathLocalRootThatCannotBeCreated) {
  // A regular file as the parent makes directory creation fail even for root, which a
  // permission-based setup would not. The stream is a temporary, so the file is closed before
  // build() runs.
  std::ofstream(base_ / "plain") << "x";
  const std::string root = (base_ / "plain" / "below").string();
  auto r = provider_.build(request("path_local", {{"local_root", root}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("path_local init at '" + root + "': ")) << r.error();
  // Something must follow the prefix, but its wording comes from the system and is not pinned.
  EXPECT_GT(r.error().size(), ("path_local init at '" + root + "': ").size());
}

// The refusals of a remote mount, in the order the checks run.
TEST_F(ProviderTest, RemoteRefusals) {
  const std::string insecure =
      "remote: insecure (plaintext) gRPC refused for non-loopback address '{}'; configure TLS for "
      "remote connections, or set TORVI_GRPC_ALLOW_INSECURE=true for trusted private networks "
      "(docker-compose, k8s pod-local)";
  auto refused = [&](const std::string& addr) {
    std::string t = insecure;
    return t.replace(t.find("{}"), 2, addr);
  };
  const struct {
    kernel::BackendSpec spec;
    std::string error;
  } cases[] = {
      {request("remote", {}), "remote requires server_address"},
      {remote(""), "remote requires server_address"},
      {remote("grpcs://10.0.0.5:2126"),
       "remote: grpcs:// scheme requires TLS (got 'grpcs://10.0.0.5:2126' with no remote_ca_pem); "
       "pass TLS material or use grpc:// for plaintext"},
      {remote("10.0.0.5:2126"), refused("10.0.0.5:2126")},
      {remote("grpc://hub.example:2126"), refused("hub.example:2126")},
      {remote("128.0.0.1:1"), refused("128.0.0.1:1")},
      {remote("[::2]:1"), refused("[::2]:1")},
      // Client identity without a CA does not switch TLS on.
      {remote("10.0.0.5:2126", {{"remote_cert_pem", "C"}, {"remote_key_pem", "K"}}),
       refused("10.0.0.5:2126")},
      {remote("127.0.0.1:2126", {}, "/a/b/"),
       "remote mount_path '/a/b/' is not canonical (segments must be non-empty and not '.'/'..', "
       "no NUL or trailing slash); use '/a/b'"},
      {remote("127.0.0.1:2126", {}, "/a//b"),
       "remote mount_path '/a//b' is not canonical (segments must be non-empty and not '.'/'..', "
       "no NUL or trailing slash); use '/a/b'"},
      {remote("127.0.0.1:2126", {}, "/a/../b"),
       "remote mount_path '/a/../b' is not canonical (segments must be non-empty and not "
       "'.'/'..', no NUL or trailing slash); use '/a/b'"},
      {remote("127.0.0.1:2126", {}, std::string("/a/b\0c", 6)),
       "remote mount_path '" + std::string("/a/b\0c", 6) +
           "' is not canonical (segments must be non-empty and not '.'/'..', no NUL or trailing "
           "slash); use '" + std::string("/a/b\0c", 6) + "'"},
  };
  for (const auto& c : cases) {
    auto r = provider_.build(c.spec);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(ProviderTest, PlaintextGuardAndItsSwitch) {
  for (const char* addr : {"127.0.0.1:2126", "localhost:2126", "[::1]:2126", "grpc://127.0.0.1:2126",
                           "127.255.0.9:1", "[0:0:0:0:0:0:0:1]:7"}) {
    auto r = provider_.build(remote(addr));
    ASSERT_TRUE(r) << addr << ": " << r.error();
  }
  // Case is ignored here but blanks are not trimmed, so "Yes" allows plaintext and " true" does
  // not. "\xff" is not valid UTF-8 and simply counts as not allowed.
  const struct {
    const char* value;
    bool allowed;
  } switches[] = {{"true", true}, {"TRUE", true}, {"Yes", true}, {"1", true},     {"", false},
                  {"0", false},   {"on", false},  {"false", false}, {"\xff", false}, {" true", false}};
  for (const auto& s : switches) {
    allow_insecure(s.value);
    auto r = provider_.build(remote("10.0.0.5:2126"));
    EXPECT_EQ(r.has_value(), s.allowed) << s.value;
  }
}

TEST_F(ProviderTest, RemoteTimeoutAndZonePath) {
  // The text is in seconds: "2.5" gives 2500 ms. Zero, negative, unparsable and too large values
  // fall back to 30 s. "0.0000001" is 100 ns and comes out as 1 ms, not as zero; "0.0000000001" is
  // a tenth of a nanosecond and gets the default, as "0" does.
  const struct {
    const char* text;
    std::chrono::milliseconds limit;
  } timeouts[] = {{"2.5", 2500ms}, {"0", 30s},   {"-1", 30s},      {"abc", 30s},       {"NaN", 30s},
                  {"", 30s},       {"1e30", 30s}, {"0.0000001", 1ms}, {"0.0000000001", 30s}};
  for (const auto& t : timeouts) {
    auto r = provider_.build(remote("127.0.0.1:2126", {{"remote_timeout", t.text}}));
    ASSERT_TRUE(r) << r.error();
    auto* backend = dynamic_cast<RemoteBackend*>(r->backend.get());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->transport()->timeout(), t.limit) << t.text;
    // The metastore shares the backend's transport.
    auto* meta = dynamic_cast<kernel::RemoteMetaStore*>(r->metastore.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->transport(), backend->transport());
  }
  // A path of slashes only means the same as no mount path. Extra leading slashes are dropped,
  // whereas a doubled slash further in, as in "/a//b", is refused.
  const struct {
    std::optional<std::string> mount;
    std::string zone;
  } zones[] = {{std::nullopt, ""}, {"/", ""}, {"", ""}, {"///", ""}, {"/a/b", "/a/b"}, {"//a/b", "/a/b"}};
  for (const auto& z : zones) {
    auto r = provider_.build(remote("127.0.0.1:2126", {}, z.mount));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(dynamic_cast<RemoteBackend&>(*r->backend).zone_path(), z.zone);
    EXPECT_EQ(r->backend->name(), "remote");
  }
}

// Secrets of a mount never show in what the provider answers, and a failed transport is reported
// before a bad mount path.
TEST_F(ProviderTest, TransportFailuresKeepSecretsOut) {
  auto r = provider_.build(remote("grpcs://10.0.0.5:2126",
                                  {{"remote_ca_pem", "not a certificate"},
                                   {"remote_auth_token", "TOKEN-SECRET-1"},
                                   {"remote_cert_pem", "CERT"},
                                   {"remote_key_pem", "KEY-SECRET-2"}},
                                  "/a/../b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remote transport to '10.0.0.5:2126': ")) << r.error();
  EXPECT_EQ(r.error().find("TOKEN-SECRET-1"), std::string::npos);
  EXPECT_EQ(r.error().find("KEY-SECRET-2"), std::string::npos);

  // The loopback address gets past the plaintext guard, which leaves the missing runtime as the
  // cause of the failure.
  auto spec = remote("127.0.0.1:1");
  spec.kernel_runtime = nullptr;
  auto no_runtime = provider_.build(spec);
  ASSERT_FALSE(no_runtime);
  EXPECT_TRUE(no_runtime.error().starts_with("remote transport to '127.0.0.1:1': "));

  // Keys stay visible and only the values of secret ones are replaced; an ordinary entry such as
  // "a" passes unchanged.
  const auto shown = kernel::redacted_backend_params(
      {{"remote_auth_token", "TOKEN-SECRET-1"}, {"remote_key_pem", "KEY-SECRET-2"}, {"a", "b"}});
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"a", "b"},
                                                       {"remote_auth_token", "<redacted>"},
                                                       {"remote_key_pem", "<redacted>"}}));
}

}  // namespace
}  // namespace torvi::backends
