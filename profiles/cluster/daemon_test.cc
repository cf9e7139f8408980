#include "profiles/cluster/daemon.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "kernel/kernel/kernel.h"

namespace torvi::profile::cluster {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/torvid-daemon-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(Daemon, BindAddressDerivation) {
  struct Case {
    std::optional<std::string> bind, advertise;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}, "0.0.0.0:2126"},
           {{}, "100.64.0.27:7000", "0.0.0.0:7000"},
           {{}, "[fd00::1]:7000", "0.0.0.0:7000"},
           {{}, "host", "0.0.0.0:2126"},
           {{}, "host:65536", "0.0.0.0:2126"},
           {{}, "host:+80", "0.0.0.0:80"},
           {" odd ", "host:9", " odd "},
       }) {
    CommonArgs a;
    a.bind_addr = c.bind;
    a.advertise_addr = c.advertise;
    EXPECT_EQ(effective_bind_addr(a), c.want) << c.want;
  }
}

TEST(Daemon, LoopbackBinds) {
  struct Case {
    std::string bind;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:2126", true},
                                         {"127.9.9.9:1", true},
                                         {"[::1]:2126", true},
                                         {"localhost:2126", true},
                                         {"localhost.:2126", true},
                                         {"::1", true},
                                         {"LOCALHOST:2126", false},
                                         {"0.0.0.0:2126", false},
                                         {"10.0.0.1:2126", false},
                                         {"[fd00::1]:2126", false}}) {
    EXPECT_EQ(is_loopback_bind(c.bind), c.loopback) << c.bind;
  }
}

TEST(Daemon, ApiKeySecretFileWinsOverVariable) {
  TempDir d;
  EXPECT_EQ(effective_api_key_secret(d.path, nullptr), std::nullopt);
  EXPECT_EQ(effective_api_key_secret(d.path, ""), std::nullopt);
  EXPECT_EQ(effective_api_key_secret(d.path, " env "), " env ");
  std::ofstream(d.path / "api-key-secret") << "  \n";
  EXPECT_EQ(effective_api_key_secret(d.path, "env"), "env");
  std::ofstream(d.path / "api-key-secret") << "file-secret\n";
  EXPECT_EQ(effective_api_key_secret(d.path, "env"), "file-secret");
}

TEST(Daemon, AuthPostures) {
  TempDir d;
  struct Case {
    std::string bind;
    bool no_tls, insecure;
    const char* env;
    std::optional<AuthPosture> want;  // none: refused
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:2126", true, false, nullptr, AuthPosture::NoAuth},
           {"[::1]:2126", false, false, nullptr, AuthPosture::NoAuth},
           {"LOCALHOST:2126", false, false, nullptr, AuthPosture::CertIdentityOnly},
           {"LOCALHOST:2126", true, false, nullptr, std::nullopt},
           {"0.0.0.0:2126", true, false, nullptr, std::nullopt},
           {"0.0.0.0:2126", true, true, nullptr, AuthPosture::NoAuth},
           {"0.0.0.0:2126", true, true, "s", AuthPosture::ApiKeys},
           {"127.0.0.1:2126", true, false, "s", AuthPosture::ApiKeys},
       }) {
    CommonArgs a;
    a.data_dir = d.path;
    a.bind_addr = c.bind;
    a.no_tls = c.no_tls;
    a.insecure_no_auth = c.insecure;
    auto r = auth_posture(a, c.env);
    if (c.want) {
      ASSERT_TRUE(r) << c.bind;
      EXPECT_EQ(*r, *c.want) << c.bind;
    } else {
      ASSERT_FALSE(r) << c.bind;
      EXPECT_TRUE(r.error().message.starts_with(
          "refusing to start: this daemon would serve an UNAUTHENTICATED gRPC socket on " +
          c.bind + ", which is not loopback."));
    }
  }
}

// The served tree must never reach the daemon's own state files.
TEST(Daemon, RootPathKeepsStateOutOfReach) {
  CommonArgs a;
  a.data_dir = "/srv/data";
  EXPECT_EQ(root_fs_path(a), fs::path("/srv/data/fs"));
  struct Case {
    std::string root;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"/srv/data/fs", true},
                                         {"/srv/data/fs/sub", true},
                                         {"/srv/files", true},
                                         {"/srv/data", false},
                                         {"/srv/data/", false},
                                         {"/srv", false},
                                         {"/", false},
                                         {"/srv/data/root", false},
                                         {"/srv/data/tls", false},
                                         {"/srv/data/fs/../tls", false}}) {
    EXPECT_EQ(check_root_fs_path(c.root, a.data_dir).has_value(), c.ok) << c.root;
  }
}

TEST(Daemon, DurableMetastoreTargets) {
  TempDir d;
  auto kernel = kernel::Kernel::create();
  struct Case {
    std::optional<fs::path> option;
    std::optional<fs::path> want;  // opened file; none: stays temporary
    const char* error;             // the start of the refusal, when it fails
  };
  const fs::path absolute = d.path / "elsewhere/abs.vesk";
  for (const auto& c : std::vector<Case>{
           {{}, d.path / "metastore.vesk", nullptr},
           {fs::path("meta/ns.vesk"), d.path / "meta/ns.vesk", nullptr},
           {fs::path(" ephemeral "), {}, nullptr},
           {fs::path("Ephemeral"), d.path / "Ephemeral", nullptr},  // letter case counts
           {fs::path(" spaced.vesk\t"), d.path / "spaced.vesk", nullptr},
           {absolute, absolute, nullptr},
           {fs::path("   "), {}, "metastore path (--metastore-path"},
           {fs::path("bad\xff.vesk"), {}, "metastore path must be UTF-8"},
           {fs::path(" sub\xfe/x.vesk "), {}, "metastore path must be UTF-8"},
       }) {
    auto r = wire_durable_metastore(*kernel, c.option, d.path);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
    if (c.want) {
      EXPECT_TRUE(fs::exists(*c.want));
    }
  }
  // Not UTF-8: the bytes are kept untrimmed (the directory is made under that very name), and no
  // store file is created.
  EXPECT_TRUE(fs::is_directory(d.path / " sub\xfe"));
  EXPECT_FALSE(fs::exists(d.path / "bad\xff.vesk"));
}

}  // namespace
}  // namespace torvi::profile::cluster
