// Signed plugin libraries end to end: signature refusals, loading, listing, native dispatch,
// unloading, driver stores and the host callbacks. The test plugins are built from
// tests/plugins/test_plugin.c and signed here with a key made for this process.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contracts/native_service.h"
#include "contracts/operation_context.h"
#include "kernel/core/dylib_object_store.h"
#include "kernel/core/service_registry.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugins/loader.h"
#include "kernel/kernel/plugins/native_service.h"
#include "kernel/kernel/syscall_testutil.h"
#include "lib/crypto/base64.h"
#include "lib/hash/content_hash.h"

namespace torvi::kernel::plugins {
namespace {

namespace fs = std::filesystem;
using contracts::NativeCallError;
using contracts::OperationContext;

// A file that cannot be opened gives an empty string rather than an error, so a wrong plugin name
// shows up later, as a failed load.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any earlier content. The stream is closed when the function returns, so the next step
// of a test reads the full file.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An Ed25519 key pair made with OpenSSL.
struct SigningKey {
  SigningKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    // keygen allocates the key because the pointer is null at this point: member initialisers run
    // before the constructor's body.
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~SigningKey() { EVP_PKEY_free(key); }
  // The raw key is 32 bytes, which makes 44 base64 characters, the form that the ".pub" key files
  // hold.
  std::string public_base64() const {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    return crypto::base64_encode(std::span<const std::uint8_t>(raw, len));
  }
  // Signs the whole message in one call with no digest, matching the way verify_signature checks
  // it. The size goes in as the buffer's capacity and comes back as the length written, 64 for
  // Ed25519.
  std::string sign(std::string_view message) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(md);
    return sig;
  }
  EVP_PKEY* key = nullptr;
};

OperationContext admin() { return OperationContext::make("", "root", true, std::nullopt, false); }
OperationContext user() { return OperationContext::make("alice", "root", false, std::nullopt, false); }

// The directory root and the signing key are shared by the whole suite, because the process builds
// its trust roots only once. Each test gets its own subdirectory and its own kernel, so files and
// loaded plugins do not leak from one test to the next.
class PluginTest : public ::testing::Test {
 public:
  // The order matters: the key file must exist and the variable must be set before trust_roots is
  // first called, since that call fixes the list for the rest of the process.
  static void SetUpTestSuite() {
    root_ = new testing::TempDir();
    fs::create_directories(root_->path() / "keys");
    key_ = new SigningKey();
    // The comment line in front of the key also makes the parser prove that it skips comments.
    write_all(root_->path() / "keys" / "test.pub", "# made by the test\n" + key_->public_base64());
    // The trust roots are built once per process, on the first load.
    ::setenv(std::string(kLocalTrustedKeysEnv).c_str(), (root_->path() / "keys").c_str(), 1);
    // Building the list here makes a bad key setup stop the suite at once, instead of failing each
    // test with a load error.
    ASSERT_TRUE(trust_roots().has_value()) << trust_roots().error();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete root_;
  }

  void SetUp() override {
    // The test's name is unique within the fixture, so two tests can both write "svc.so" without
    // meeting.
    dir_ = root_->path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    kernel_ = Kernel::create();
  }

  // The stem picks a library that the build made: "svc" reads "tp_svc.so" from the plugin
  // directory.
  static std::string plugin_bytes(std::string_view stem) {
    return read_all(fs::path(TORVI_TEST_PLUGIN_DIR) / ("tp_" + std::string(stem) + ".so"));
  }
  // Copies a test plugin into the test's directory under `file` and signs it.
  std::string signed_copy(std::string_view stem, std::string file = {}) {
    // Without a file name the stem is used, so "drv" becomes "drv.so". Tests that scan a directory
    // pass a name to choose the extension.
    if (file.empty()) file = std::string(stem) + ".so";
    auto bytes = plugin_bytes(stem);
    auto path = (dir_ / file).string();
    write_all(path, bytes);
    // load_plugin looks for the signature at the library's path plus ".sig", so the two files must
    // stay side by side.
    write_all(path + ".sig", key_->sign(bytes));
    return path;
  }
  // Counts the table's records, not the registered services. The two can differ, as a driver has a
  // record but no service.
  std::size_t loaded_count() {
    std::lock_guard lock(kernel_->plugin_loader().mutex());
    return kernel_->plugin_loader().table().size();
  }
  // Calls a test function that the plugin exports with no arguments and an integer result. The
  // plugin must be loaded, since at() throws for an unknown name, and the symbol must exist,
  // because the lookup result is used unchecked.
  std::int64_t counter(const std::string& plugin, const char* fn) {
    std::lock_guard lock(kernel_->plugin_loader().mutex());
    auto& rec = kernel_->plugin_loader().table().at(plugin);
    return reinterpret_cast<std::int64_t (*)()>(*rec.library->symbol(fn))();
  }
  // dispatch_native_call gives a result inside a result: the outer one says whether the service
  // exists, the inner one is its answer. This joins the two, turning an unknown service into an
  // internal error with its own text that no plugin reply would match.
  std::expected<std::string, NativeCallError> call(std::string_view service,
                                                   std::string_view method,
                                                   std::string_view payload,
                                                   const OperationContext& who = admin()) {
    auto r = kernel_->dispatch_native_call(service, method, payload, who);
    if (!r) return std::unexpected(NativeCallError::internal("<no such service>"));
    return *r;
  }

  static inline testing::TempDir* root_ = nullptr;
  static inline SigningKey* key_ = nullptr;
  fs::path dir_;
  std::shared_ptr<Kernel> kernel_;
};

// Each case breaks one condition and expects the message of the check that should catch it, then
// confirms that neither the plugin table nor the service registry kept anything. The same kernel
// serves all cases, so a leftover from one would show in the next.
TEST_F(PluginTest, RefusesBadLibrariesAndLeavesNothingLoaded) {
  struct Case {
    std::string label;
    // The files are prepared just before each load, not when the list is built, because several
    // cases write the same "svc.so" and would otherwise overwrite one another.
    std::function<std::string(PluginTest&)> prepare;  // the path to load
    std::string expected_prefix;
  };
  std::vector<Case> cases = {
      {"api 5", [](PluginTest& t) { return t.signed_copy("svc_api5"); },
       "plugin API version mismatch: plugin=5, kernel=6"},
      {"api 7", [](PluginTest& t) { return t.signed_copy("svc_api7"); },
       "plugin API version mismatch: plugin=7, kernel=6"},
      {"unknown kind", [](PluginTest& t) { return t.signed_copy("kind3"); },
       "unknown plugin kind: 3"},
      {"null create", [](PluginTest& t) { return t.signed_copy("svc_null"); },
       "torvi_service_create returned null for 'null_svc'"},
      {"grpc object", [](PluginTest& t) { return t.signed_copy("svc_badgrpc"); },
       "badgrpc_svc: grpc_services JSON parse failed (expected array of strings): "},
      {"no sig",
       [](PluginTest& t) {
         auto p = t.signed_copy("svc");
         fs::remove(p + ".sig");
         return p;
       },
       "plugin signature missing or unreadable ("},
      {"sig 63 bytes",
       [](PluginTest& t) {
         auto p = t.signed_copy("svc");
         // One byte short of 64, so the length check must answer before any key is tried.
         write_all(p + ".sig", read_all(p + ".sig").substr(0, 63));
         return p;
       },
       "signature length 63 != expected 64 ("},
      {"sig 65 bytes",
       [](PluginTest& t) {
         auto p = t.signed_copy("svc");
         // One byte too many. The first 64 bytes are still a good signature, which shows that
         // extra bytes are not ignored.
         write_all(p + ".sig", read_all(p + ".sig") + "x");
         return p;
       },
       "signature length 65 != expected 64 ("},
      {"byte appended after signing",
       [](PluginTest& t) {
         auto p = t.signed_copy("svc");
         // The signature keeps its right length but covers the bytes without the added "x", so the
         // case passes the length check and fails at verification. The three keys are the two
         // built-in ones and the suite's own.
         write_all(p, read_all(p) + "x");
         return p;
       },
       "signature did not verify against any of 3 trusted key(s) \xE2\x80\x94 "},
      {"signed by an unknown key",
       [](PluginTest& t) {
         auto p = t.signed_copy("svc");
         // A well-formed signature from a key outside the trust roots. It matches the library's
         // bytes, so only the missing trust can refuse it.
         SigningKey other;
         write_all(p + ".sig", other.sign(read_all(p)));
         return p;
       },
       "signature did not verify against any of 3 trusted key(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = kernel_->load_plugin(c.prepare(*this));
    ASSERT_FALSE(result.has_value());
    // Only the beginning is compared, because the rest of some messages holds a path or text from
    // another library.
    EXPECT_EQ(result.error().substr(0, c.expected_prefix.size()), c.expected_prefix)
        << result.error();
    EXPECT_EQ(loaded_count(), 0u);
    EXPECT_TRUE(kernel_->services()->names_in_order().empty());
  }
}

// Opens a library directly, without a kernel load, to check the loader object alone: where the
// code comes from, how a known symbol resolves, and how an unknown symbol and unusable bytes are
// reported.
TEST_F(PluginTest, LoadsExactlyTheBytesGivenNotTheFileOnDisk) {
  // The path exists nowhere: the library must come from the bytes.
  auto lib = PluginLibrary::open_bytes(plugin_bytes("svc2"), "/nonexistent/x.so", kernel_);
  ASSERT_TRUE(lib.has_value()) << lib.error();
  auto name = (*lib)->entry<NameFn>("torvi_plugin_name");
  ASSERT_TRUE(name.has_value());
  EXPECT_STREQ((*name)(), "second_svc");
  auto missing = (*lib)->symbol("no_such_symbol");
  ASSERT_FALSE(missing.has_value());
  // What follows the prefix comes from the dynamic loader and differs between systems, so it is
  // not compared.
  EXPECT_EQ(missing.error().rfind("symbol no_such_symbol: ", 0), 0u);
  // The bytes are written to the memory file without trouble and the loader refuses them. The
  // message names the path given here, not the descriptor path that was really opened.
  auto garbage = PluginLibrary::open_bytes("not an elf file", "/x/junk.so", kernel_);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().rfind("dlopen(/x/junk.so): ", 0), 0u);
}

// Follows replies and return codes through the service object, and counts the plugin's frees to
// see that each non-empty reply is handed back once and nothing else is.
TEST_F(PluginTest, ServiceDispatchMapsPluginCodes) {
  ASSERT_EQ(kernel_->load_plugin(signed_copy("svc")), "echo_svc");
  auto frees = counter("echo_svc", "torvi_test_free_count");
  // The payload is three bytes with a null in the middle. The reply is five bytes of "echo " plus
  // those three, eight in all, so neither direction may stop at the null.
  EXPECT_EQ(call("echo_svc", "echo", std::string("a\0b", 3)), std::string("echo a\0b", 8));
  EXPECT_EQ(counter("echo_svc", "torvi_test_free_count"), frees + 1);

  struct Case {
    std::string method, payload;
    std::expected<std::string, NativeCallError> expected;
  };
  // The "code:" cases show that an unmapped code, positive or negative, reaches the caller by
  // number. The last case is refused in the kernel, because the method name would be cut at its
  // null byte.
  std::vector<Case> cases = {
      {"empty", "", std::string()},
      {"empty_nonnull", "", std::string()},
      {"code:", "7", std::unexpected(NativeCallError::internal("plugin error code 7"))},
      {"code:", "-3", std::unexpected(NativeCallError::internal("plugin error code -3"))},
      {"reject", "", std::unexpected(NativeCallError::invalid_argument("plugin rejected argument"))},
      {"nope", "", std::unexpected(NativeCallError::method_not_found())},
      {std::string("ec\0ho", 5), "",
       std::unexpected(NativeCallError::invalid_argument("method contains null byte"))},
  };
  // Counted again because the echo above already raised it. The comparison after the loop needs
  // the value from just before these cases.
  frees = counter("echo_svc", "torvi_test_free_count");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(call("echo_svc", c.method, c.payload), c.expected);
  }
  // Empty replies and failures hand nothing back to the plugin.
  EXPECT_EQ(counter("echo_svc", "torvi_test_free_count"), frees);
  // An unknown service has no answer at all, which is different from a service that answers with
  // an error.
  EXPECT_FALSE(kernel_->dispatch_native_call("unknown", "x", "", admin()).has_value());
}

// Calls the kernel's own "plugin" service: listing, unloading and the refusal of load and reload,
// with the caller's rights checked along the way.
TEST_F(PluginTest, PluginNamespaceListsUnloadsAndNeedsAnAdmin) {
  EXPECT_EQ(call("plugin", "list", ""), "[]");
  auto path = signed_copy("drv");
  ASSERT_EQ(kernel_->load_plugin(path), "mem_driver");
  // The object's keys come out in alphabetical order. The path goes through the JSON writer so
  // that any character needing an escape matches.
  EXPECT_EQ(call("plugin", "list", ""),
            "[{\"kind\":\"Driver\",\"name\":\"mem_driver\",\"path\":" + nlohmann::json(path).dump() +
                "}]");

  auto denied = call("plugin", "list", "", user());
  ASSERT_FALSE(denied.has_value());
  EXPECT_NE(denied.error().message.find("admin or system"), std::string::npos);
  // Neither an administrator nor an ordinary user: only the last flag is set. The cases below run
  // with it, which shows that system rights are enough by themselves.
  auto system = OperationContext::make("", "root", false, std::nullopt, true);
  // The name belongs to no loaded plugin, yet the answer is about rights, so the caller is checked
  // before the name is looked up.
  EXPECT_TRUE(call("plugin", "unload", "{\"name\":\"x\"}", user()).error().message.find(
                  "admin or system") != std::string::npos);

  struct Case {
    std::string method, payload;
    std::expected<std::string, NativeCallError> expected;
  };
  // The order of the last two cases matters: the first removes the driver and the second finds it
  // gone. A name of the wrong type is answered just like a missing one.
  std::vector<Case> cases = {
      {"unload", "{}", std::unexpected(NativeCallError::invalid_argument("missing 'name'"))},
      {"unload", "{\"name\":5}",
       std::unexpected(NativeCallError::invalid_argument("missing 'name'"))},
      {"load", "{\"path\":\"/x\"}",
       std::unexpected(NativeCallError::invalid_argument(
           "plugin.load/reload is not a Call: the daemon loads the signed plugins of --plugin-dir "
           "when it starts; place the library and its .sig there and restart the daemon"))},
      {"reload", "",
       std::unexpected(NativeCallError::invalid_argument(
           "plugin.load/reload is not a Call: the daemon loads the signed plugins of --plugin-dir "
           "when it starts; place the library and its .sig there and restart the daemon"))},
      {"other", "", std::unexpected(NativeCallError::method_not_found())},
      {"unload", "{\"name\":\"mem_driver\"}", std::string("{}")},
      {"unload", "{\"name\":\"mem_driver\"}",
       std::unexpected(NativeCallError::internal("plugin 'mem_driver' not loaded"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.payload);
    EXPECT_EQ(call("plugin", c.method, c.payload, system), c.expected);
  }
  // Only the kind of error is compared, since the wording after a failed parse is not fixed by
  // this test.
  auto not_json = call("plugin", "unload", "not json");
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind, NativeCallError::Kind::InvalidArgument);
  EXPECT_EQ(call("plugin", "list", ""), "[]");
}

// Loading the same file twice must fail without harming the first instance, and an unload must
// clear the name fully enough for a third load to succeed.
TEST_F(PluginTest, DuplicateLoadKeepsTheFirstAndUnloadAllowsReload) {
  auto path = signed_copy("svc");
  ASSERT_EQ(kernel_->load_plugin(path), "echo_svc");
  auto again = kernel_->load_plugin(path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "plugin 'echo_svc' already loaded");
  // The refused load had already created a second instance, which was destroyed with its record.
  // This call shows that the first one still answers.
  EXPECT_EQ(call("echo_svc", "echo", "x"), "echo x");
  EXPECT_EQ(kernel_->service_handle("echo_svc").value_or(nullptr) ?
                *kernel_->service_handle("echo_svc").value() : "", "echo_svc");

  ASSERT_TRUE(kernel_->unload_plugin("echo_svc").has_value());
  // After the unload the name is gone from three places: native dispatch, the service handles and
  // the plugin table. A second unload reports this as an error.
  EXPECT_FALSE(kernel_->dispatch_native_call("echo_svc", "echo", "x", admin()).has_value());
  EXPECT_FALSE(kernel_->service_handle("echo_svc").has_value());
  EXPECT_EQ(kernel_->unload_plugin("echo_svc").error(), "plugin 'echo_svc' not loaded");
  ASSERT_EQ(kernel_->load_plugin(path), "echo_svc");
  EXPECT_EQ(call("echo_svc", "echo", "y"), "echo y");
}

// Checks how gRPC services declared by a plugin become endpoints, and what an endpoint that
// outlives its plugin answers.
TEST_F(PluginTest, EndpointsShareOneServiceAndStopAtUnload) {
  ASSERT_EQ(kernel_->load_plugin(signed_copy("svc")), "echo_svc");
  ASSERT_EQ(kernel_->load_plugin(signed_copy("svc2")), "second_svc");
  auto nofree = kernel_->load_plugin(signed_copy("svc_nofree"));
  ASSERT_FALSE(nofree.has_value());
  // This plugin passes every check up to the table insert and fails only when the service object
  // is built from its entry points.
  EXPECT_EQ(nofree.error(), "failed to create DylibNativeService for 'nofree_svc'");
  // All three have a record, the third one included, because its load failed after the insert. It
  // is unloaded by name at the end of the test.
  EXPECT_EQ(loaded_count(), 3u);

  auto endpoints = kernel_->plugin_grpc_endpoints();
  // Both endpoints come from echo_svc, which declares two services. The other two plugins add
  // none.
  ASSERT_EQ(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0].service_name, "pkg.Echo");
  EXPECT_EQ(endpoints[1].service_name, "pkg.Other");
  EXPECT_EQ(endpoints[0].plugin_name, "echo_svc");
  // Compares the pointers: the endpoints of one plugin share a single service object instead of
  // each having its own.
  EXPECT_EQ(endpoints[0].native_service, endpoints[1].native_service);
  EXPECT_EQ(endpoints[0].native_service->dispatch("/pkg.Echo/Say", "abc"), "/pkg.Echo/Say abc");

  // After the unload the endpoint still exists but never reaches the plugin again.
  ASSERT_TRUE(kernel_->unload_plugin("echo_svc").has_value());
  // The endpoint still holds the service object and the library, but the weak reference to the
  // instance has expired, so the call is answered without entering the plugin.
  auto after = endpoints[0].native_service->dispatch("/pkg.Echo/Say", "abc");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), NativeCallError::internal("plugin 'echo_svc' is unloaded"));
  EXPECT_TRUE(kernel_->unload_plugin("nofree_svc").has_value());
}

// Unloads while four threads are calling. The unload itself only drops the table's reference; if a
// call is still running, the instance is destroyed by the thread whose call gives up the last one.
TEST_F(PluginTest, UnloadWaitsForCallsInsideTheInstance) {
  ASSERT_EQ(kernel_->load_plugin(signed_copy("svc")), "echo_svc");
  auto endpoints = kernel_->plugin_grpc_endpoints();
  ASSERT_FALSE(endpoints.empty());
  auto service = endpoints[0].native_service;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      // At most 2000 calls for each thread, 8000 together, so the test ends even if the stop flag
      // is seen late.
      for (int n = 0; n < 2000 && !stop; ++n) {
        auto r = service->dispatch("echo", "z");
        // A refusal is expected once the plugin is unloaded and is not counted. Only a call that
        // claims success with the wrong text is a failure.
        if (r && *r != "echo z") ++failures;
      }
    });
  }
  ASSERT_TRUE(kernel_->unload_plugin("echo_svc").has_value());
  stop = true;
  // The threads use the locals above by reference, so they must be joined before the test returns.
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // The kernel goes while the endpoints and the service object are still held. The library closes
  // only when these locals are destroyed at the end of the test.
  kernel_.reset();
}

// Checks which files a directory scan picks up and how its errors are worded, from a directory
// that cannot be opened to a library that does not load.
TEST_F(PluginTest, LoadsEveryLibraryExtensionOfADirectory) {
  signed_copy("svc", "a.so");
  signed_copy("svc2", "b.dylib");
  signed_copy("drv", "c.dll");
  // Unsigned: loading any of these would fail the whole scan.
  write_all(dir_ / "d.txt", plugin_bytes("svc_api5"));
  // The extension is compared with its case, so "SO" does not count as "so". The next file is a
  // hidden one whose name has no extension at all.
  write_all(dir_ / "e.SO", plugin_bytes("svc_api5"));
  write_all(dir_ / ".so", plugin_bytes("svc_api5"));
  auto names = kernel_->load_plugin_dir(dir_.string());
  ASSERT_TRUE(names.has_value()) << names.error();
  // The scan follows the directory's own order, which is not fixed, so the names are sorted before
  // the comparison.
  std::sort(names->begin(), names->end());
  // These are the names the plugins report, which have nothing to do with the file names a, b and
  // c.
  EXPECT_EQ(*names, (std::vector<std::string>{"echo_svc", "mem_driver", "second_svc"}));

  auto missing = kernel_->load_plugin_dir((dir_ / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("read_dir(" + (dir_ / "nope").string() + "): ", 0), 0u);

  fs::create_directories(dir_ / "bad");
  // No signature is written for this file, so its load stops at the first file check. The expected
  // text shows the scan putting the library's path in front of load_plugin's own message.
  write_all(dir_ / "bad" / "x.so", "x");
  auto bad = kernel_->load_plugin_dir((dir_ / "bad").string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().rfind("plugin '" + (dir_ / "bad" / "x.so").string() +
                                  "' failed to load: plugin signature missing",
                              0),
            0u);
}

// Goes through make_driver's refusals: an unknown name, a plugin of the wrong kind, a
// configuration with a null byte, and a driver that returns null.
TEST_F(PluginTest, MakeDriverRefusals) {
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("svc")).has_value());
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("drv_null")).has_value());
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("drv")).has_value());
  EXPECT_EQ(kernel_->make_driver("nope", "{}").error(), "driver plugin 'nope' not loaded");
  EXPECT_EQ(kernel_->make_driver("echo_svc", "{}").error(),
            "plugin 'echo_svc' is not a driver (kind=Service)");
  // The length is given explicitly because a plain literal would end at the null byte and the
  // configuration would arrive as "{".
  EXPECT_EQ(kernel_->make_driver("mem_driver", std::string("{\0}", 3)).error(),
            "config_json contains null byte");
  // A refused configuration is named by its keys only: it often carries credentials.
  auto refused = kernel_->make_driver("null_driver", "{\"secret\":\"hunter2\",\"region\":\"eu\"}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().rfind("torvi_driver_create returned null for 'null_driver'", 0), 0u);
  EXPECT_NE(refused.error().find("\"secret\""), std::string::npos);
  EXPECT_EQ(refused.error().find("hunter2"), std::string::npos);
  // Looks for the bare value anywhere in the message, so the fixed wording of this error must not
  // contain these two letters in a row.
  EXPECT_EQ(refused.error().find("eu"), std::string::npos);
  // Text that is not JSON has no keys to list, so the message says only that and repeats none of
  // the input.
  auto not_object = kernel_->make_driver("null_driver", "password=hunter2");
  ASSERT_FALSE(not_object.has_value());
  EXPECT_EQ(not_object.error().find("hunter2"), std::string::npos);
}

ObjectStoreError io_error(std::errc kind, std::string text) {
  return ObjectStoreError::io(std::make_error_code(kind), std::move(text));
}

// Runs one driver store through its operations and compares each error in full. The ids and paths,
// such as "reject" or "minus2", make the test driver give the answer being checked.
TEST_F(PluginTest, DriverStoreForwardsAndMapsCodes) {
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("drv")).has_value());
  auto made = kernel_->make_driver("mem_driver", "{}");
  ASSERT_TRUE(made.has_value()) << made.error();
  auto store = *made;
  auto ctx = admin();
  EXPECT_EQ(store->name(), "mem_driver");

  // The result carries the content id, the hash of the bytes and their count, 3 for "abc".
  auto written = store->write_content("abc", "k1", ctx, 0);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (WriteResult{"k1", hash::hash_content(std::string_view("abc")), 3}));
  EXPECT_EQ(store->read_content("k1", ctx), "abc");
  // The refusal depends on the offset alone. The id already exists, and offset 0 was accepted
  // above.
  EXPECT_EQ(store->write_content("abc", "k1", ctx, 5).error(),
            ObjectStoreError::not_supported(
                "DylibObjectStore: offset > 0 (pwrite) not supported in v1 ABI"));

  // The two reads that follow have an empty reply, once with a null pointer and once with zero
  // length. Neither may reach the plugin's free function, so the count must stay the same.
  auto frees = counter("mem_driver", "torvi_test_free_count");
  EXPECT_EQ(store->read_content("null_reply", ctx), "");
  EXPECT_EQ(store->read_content("zero_len_reply", ctx), "");
  EXPECT_EQ(counter("mem_driver", "torvi_test_free_count"), frees);

  using E = ObjectStoreError;
  const std::string d = "driver 'mem_driver' ";
  EXPECT_EQ(store->read_content("missing", ctx).error(), E::not_found("missing"));
  EXPECT_EQ(store->write_content("x", "reject", ctx, 0).error(),
            io_error(std::errc::invalid_argument, d + "rejected write to 'reject'"));
  EXPECT_EQ(store->write_content("x", "fail", ctx, 0).error(),
            io_error(std::errc::io_error, d + "write_content returned 9"));
  EXPECT_EQ(store->delete_file("minus2").error(),
            io_error(std::errc::io_error, d + "delete_file returned -2"));
  EXPECT_EQ(store->delete_file("nothing").error(), E::not_found("nothing"));
  // The message records the recursive flag as well as the code, so the flag used for the failed
  // call can be read from the log.
  EXPECT_EQ(store->rmdir("x", true).error(),
            io_error(std::errc::io_error, d + "rmdir(recursive=true) returned 7"));
  EXPECT_EQ(store->rmdir("missing", false).error(), E::not_found("missing"));
  // Null bytes are caught by the store before the driver is called, since the driver would see
  // only the part in front of them.
  EXPECT_EQ(store->read_content(std::string("a\0b", 3), ctx).error(),
            io_error(std::errc::invalid_argument, "content_id contains null byte"));
  EXPECT_EQ(store->stat(std::string("a\0b", 3)).error(),
            io_error(std::errc::invalid_argument, "path contains null byte"));

  // Stat replies.
  EXPECT_EQ(store->stat("obj_extra"), (ObjectStat{12, false}));
  // A different reply layout gives the same result as the case above, so the parser accepts both.
  EXPECT_EQ(store->stat("pair"), (ObjectStat{12, false}));
  EXPECT_EQ(store->stat("dir"), (ObjectStat{0, true}));
  // The size is that of the "abc" written at the start of the test, so this answer comes from
  // stored content.
  EXPECT_EQ(store->stat("k1"), (ObjectStat{3, false}));
  EXPECT_EQ(store->stat("only_size").error(),
            io_error(std::errc::io_error, d + "stat returned non-stat JSON: missing field `is_dir`"));
  // Each of these replies must be refused. Only the start of the message is compared, as the
  // parser's reason differs from case to case.
  for (const char* bad : {"empty", "dup", "trailing", "negative"}) {
    SCOPED_TRACE(bad);
    auto r = store->stat(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(d + "stat returned non-stat JSON: ", 0), 0u);
  }

  // Listings.
  EXPECT_EQ(store->list_dir("empty_array"), std::vector<std::string>{});
  // A null listing means an empty directory, not an error, just as a null read means empty
  // content.
  EXPECT_EQ(store->list_dir("null_reply"), std::vector<std::string>{});
  ASSERT_TRUE(store->write_content("2", "k2", ctx, 0).has_value());
  // The store passes on the driver's own order. Sorted names would put k1 first.
  EXPECT_EQ(store->list_dir("/"), (std::vector<std::string>{"k2", "k1"}));
  EXPECT_EQ(store->list_dir("missing").error(), E::not_found("missing"));
  EXPECT_EQ(store->list_dir("fail").error(), io_error(std::errc::io_error, d + "readdir returned 5"));
  for (const char* bad : {"obj", "num"}) {
    SCOPED_TRACE(bad);
    auto r = store->list_dir(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind(d + "readdir returned non-array JSON: ", 0), 0u);
  }
  // Defaults of the interface stay.
  EXPECT_EQ(store->mkdir("x", false).error(), E::not_supported("mkdir"));
  EXPECT_EQ(store->rename("a", "b").error(), E::not_supported("rename"));
}

// A driver without the three optional exports must still load and serve reads, writes and
// listings. Each absent operation is refused with the name of the export it needs.
TEST_F(PluginTest, MinimalDriverLacksOnlyItsOptionalOperations) {
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("drv_min")).has_value());
  auto store = kernel_->make_driver("min_driver", "{}");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto ctx = admin();
  using E = ObjectStoreError;
  EXPECT_EQ((*store)->stat("x").error(),
            E::not_supported("driver plugin does not export torvi_driver_stat"));
  EXPECT_EQ((*store)->rmdir("x", false).error(),
            E::not_supported("driver plugin does not export torvi_driver_rmdir"));
  EXPECT_EQ((*store)->delete_file("x").error(),
            E::not_supported("driver plugin does not export torvi_driver_delete_file"));
  ASSERT_TRUE((*store)->write_content("hello", "f", ctx, 0).has_value());
  EXPECT_EQ((*store)->read_content("f", ctx), "hello");
  EXPECT_EQ((*store)->list_dir("/"), std::vector<std::string>{"f"});
}

// Mounts a driver store in a kernel, writes and reads through the mount, then unloads the plugin
// and reads again.
TEST_F(PluginTest, DriverStoreOutlivesUnloadAndServesAMount) {
  testing::MountedKernel mk;
  // The fixture's kernel is replaced, so that its helpers act on the one that has a root mounted.
  kernel_ = mk.kernel;
  ASSERT_TRUE(kernel_->load_plugin(signed_copy("drv")).has_value());
  auto store = kernel_->make_driver("mem_driver", "{\"bucket\":\"b\"}");
  ASSERT_TRUE(store.has_value()) << store.error();

  SetattrRequest req;
  req.path = "/drv";
  req.entry_type = DT_MOUNT;
  req.zone_id = "root";
  req.backend_name = "mem_driver";
  // The mount takes a copy of the shared pointer, so from here the kernel and this test both keep
  // the store alive.
  req.backend = *store;
  ASSERT_TRUE(kernel_->sys_setattr(std::move(req)).has_value());
  auto ctx = admin();
  ASSERT_TRUE(kernel_->write("/drv/notes.txt", ctx, "hello driver", 0).has_value());
  auto read = kernel_->sys_read_one("/drv/notes.txt", ctx, true, 0, 0);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->content, "hello driver");

  // The mount keeps the library: unloading the plugin leaves the store working.
  ASSERT_TRUE(kernel_->unload_plugin("mem_driver").has_value());
  // The table record is gone, but the store holds the library itself, so the read still runs the
  // driver's code.
  read = kernel_->sys_read_one("/drv/notes.txt", ctx, true, 0, 0);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(read->content, "hello driver");
}

// The plugin's methods that start with "h" each call one host callback, so these calls go from the
// kernel into the plugin and back. A callback that fails shows up as a plugin error code in the
// reply.
TEST_F(PluginTest, HostCallbacksReachTheKernel) {
  testing::MountedKernel mk;
  kernel_ = mk.kernel;
  ASSERT_EQ(kernel_->load_plugin(signed_copy("svc")), "echo_svc");
  // Methods with two arguments take them in one payload, split at the "|": "/a.txt|abc" writes
  // "abc" to "/a.txt".
  auto host = [&](std::string method, std::string payload) {
    return call("echo_svc", method, payload);
  };
  auto code = [](int c) {
    return std::unexpected(NativeCallError::internal("plugin error code " + std::to_string(c)));
  };
  ASSERT_EQ(host("hwrite", "/a.txt|abc"), "");
  EXPECT_EQ(host("hread", "/a.txt"), "abc");
  auto st = host("hstat", "/a.txt");
  ASSERT_TRUE(st.has_value()) << st.error().to_string();
  // Only the leading fields are compared. Their order is part of the expectation, and the size 3
  // comes from the "abc" written above.
  EXPECT_EQ(st->rfind("{\"path\":\"/a.txt\",\"entry_type\":0,\"size\":3,\"zone_id\":\"root\",", 0), 0u)
      << *st;
  // The answer has one element for each path, in the order asked. The first is a pair with size 3
  // and type 0, and the missing file is a null instead of failing the whole batch.
  EXPECT_EQ(host("hbatch", "[\"/a.txt\",\"/missing\"]"), "[[3,0],null]");
  EXPECT_EQ(host("hbatch", "{not json"), code(102));
  EXPECT_EQ(host("hstat", "/missing"), code(101));
  EXPECT_EQ(host("hreaddir", "/missing"), code(101));
  // A file that exists but is not a directory gives a different code from a path that is missing,
  // as in the line above.
  EXPECT_EQ(host("hreaddir", "/a.txt"), code(102));
  ASSERT_EQ(host("hmkdir", "/d"), "");
  // The same call succeeded just before, so the refusal comes from the directory already being
  // there.
  EXPECT_EQ(host("hmkdir", "/d"), code(103));
  EXPECT_EQ(host("hreaddir", "/d"), "[]");
  auto listing = host("hreaddir", "/");
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->find("{\"name\":\"a.txt\",\"entry_type\":0}"), std::string::npos) << *listing;
  EXPECT_EQ(host("hdelete", "/missing"), code(103));
  // A write with a null data pointer counts as an empty write: the file stays and its content
  // becomes empty, as the next read shows.
  ASSERT_EQ(host("hwritenull", "/a.txt"), "");
  EXPECT_EQ(host("hread", "/a.txt"), "");
  EXPECT_EQ(host("hrename_badutf8", "/a.txt"), code(102));
  ASSERT_EQ(host("hrename", "/a.txt|/b.txt"), "");
  // After the rename the old path must be missing. The delete that follows shows that the file is
  // now at the new one.
  EXPECT_EQ(host("hstat", "/a.txt"), code(101));
  ASSERT_EQ(host("hdelete", "/b.txt"), "");

  // A name holding a quote and a control character still gives valid JSON.
  ASSERT_EQ(host("hwrite", "/q\"\x01.txt|1"), "");
  auto quoted = host("hstat", "/q\"\x01.txt");
  ASSERT_TRUE(quoted.has_value());
  // Reading the reply back with a real parser proves that the quote and the control character were
  // escaped, without fixing how the escapes are written.
  auto parsed = nlohmann::json::parse(*quoted, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << *quoted;
  EXPECT_EQ(parsed["path"], "/q\"\x01.txt");
}

// Calls the callback table directly, with no plugin, after the only strong reference to the kernel
// has gone.
TEST_F(PluginTest, HostCallbacksAfterTheKernelIsGone) {
  std::weak_ptr<Kernel> gone;
  {
    auto k = Kernel::create();
    gone = k;
  }
  // The table keeps the address of this context, so the context must outlive every call made
  // through it.
  HostContext ctx{gone};
  HostCallbacks host = make_host_callbacks(&ctx);
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(host.read(host.ctx, "/a", &out, &len), kKernelCallFailed);
  EXPECT_EQ(host.write(host.ctx, "/a", nullptr, 0), kKernelCallFailed);
  EXPECT_EQ(host.mkdir(host.ctx, "/a"), kKernelCallFailed);
  // The path is not valid UTF-8, and this is reported even with no kernel behind the table, so
  // arguments are checked before the kernel is looked for.
  EXPECT_EQ(host.read(host.ctx, "/\xff", &out, &len), kInvalidArgument);
  EXPECT_EQ(out, nullptr);
  // Freeing a null buffer of length zero must do nothing, as a plugin may pass on an empty reply
  // unchanged.
  host.host_free(nullptr, 0);
}

// A second registration under a used name must be refused and must leave the first service in
// place. The quote in the name shows that the error text escapes it.
TEST(ServiceRegistryTest, RegisterIsInsertIfAbsent) {
  struct Fake : contracts::NativeService {
    std::string_view name() const override { return "fake"; }
    std::expected<std::string, NativeCallError> dispatch(std::string_view,
                                                         std::string_view) override {
      return "first";
    }
  };
  ServiceRegistry registry;
  auto first = std::make_shared<Fake>();
  ASSERT_TRUE(registry.register_service("svc\"1", first, {}).has_value());
  auto second = registry.register_service("svc\"1", std::make_shared<Fake>(), {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "services: \"svc\\\"1\" already registered");
  // Compares pointers, because both services are of the same type and give the same answers.
  EXPECT_EQ(registry.get("svc\"1")->service, first);
  EXPECT_EQ(registry.names_in_order(), std::vector<std::string>{"svc\"1"});
  registry.remove("svc\"1");
  EXPECT_TRUE(registry.names_in_order().empty());
}

// Installers run in the given order and the first failure ends the run. The registry counts as
// brought up only after a run in which all of them succeeded.
TEST(ServiceBringUpTest, StopsAtTheFirstFailingInstaller) {
  auto kernel = Kernel::create();
  std::vector<std::string> ran;
  auto installer = [&](std::string name, bool ok) {
    // The list of names is captured by reference, so it must outlive the installers. The name and
    // the outcome are copied, because they are parameters that end with this call.
    return std::pair<std::string, Kernel::ServiceInstaller>(
        name, [&ran, name, ok](const std::shared_ptr<Kernel>&) -> std::expected<void, std::string> {
          ran.push_back(name);
          if (!ok) return std::unexpected(std::string("boom"));
          return {};
        });
  };
  auto r = kernel->bring_up_services({installer("a", true), installer("b", false),
                                      installer("c", true)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "service \"b\" install failed: boom");
  // The failing installer is recorded because it adds its name before it fails. The one after it
  // never ran.
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(kernel->services()->brought_up());
  // A failed attempt does not block a later one: this call succeeds on the same kernel.
  ASSERT_TRUE(kernel->bring_up_services({installer("d", true)}).has_value());
  EXPECT_TRUE(kernel->services()->brought_up());
}

// Calls build_trust_roots directly instead of trust_roots, whose result is fixed for the process,
// so each step can use a different directory.
TEST(TrustRootsTest, BuildsFromBuiltinAndDevelopmentKeys) {
  testing::TempDir dir;
  auto builtin = builtin_trusted_key_texts();
  EXPECT_EQ(build_trust_roots(builtin, std::nullopt)->size(), 2u);
  // The directory exists but is still empty, which is no error: the result is just the two
  // built-in keys.
  EXPECT_EQ(build_trust_roots(builtin, dir.path().string())->size(), 2u);
  auto missing = build_trust_roots(builtin, (dir.path() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().rfind("TORVI_LOCAL_TRUSTED_KEYS_DIR=" + (dir.path() / "nope").string() +
                                      " unusable: read_dir ",
                                  0),
            0u);
  SigningKey k1, k2;
  // Spaces around the key must be ignored. This file is written before a.pub, so the order checked
  // below cannot come from the order of creation.
  write_all(dir.path() / "b.pub", "  " + k2.public_base64() + "  \n");
  write_all(dir.path() / "a.pub", "# comment\n\n" + k1.public_base64());
  write_all(dir.path() / "c.txt", "ignored");
  write_all(dir.path() / ".pub", "ignored: a hidden file has no extension");
  auto roots = build_trust_roots(builtin, dir.path().string());
  ASSERT_TRUE(roots.has_value()) << roots.error();
  // Two built-in keys plus a.pub and b.pub. The other two files lack the extension, and reading
  // either as a key would have failed the whole build.
  ASSERT_EQ(roots->size(), 4u);
  // Sorted by path: a.pub before b.pub.
  std::string msg = "signed";
  // Indexes 0 and 1 are the built-in keys, so the development keys start at 2.
  EXPECT_TRUE(verify_signature((*roots)[2], msg, k1.sign(msg)));
  EXPECT_TRUE(verify_signature((*roots)[3], msg, k2.sign(msg)));
  // The same message signed with the other key must fail, which shows that the checks above depend
  // on the key.
  EXPECT_FALSE(verify_signature((*roots)[3], msg, k1.sign(msg)));
  // A ".pub" file with only comments holds no key. That fails the whole build, although the other
  // keys are still good, and the message names the file.
  write_all(dir.path() / "d.pub", "# only comments\n");
  auto broken = build_trust_roots(builtin, dir.path().string());
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find(" unusable: parse " + (dir.path() / "d.pub").string() + ": "),
            std::string::npos);
}

}  // namespace
}  // namespace torvi::kernel::plugins
