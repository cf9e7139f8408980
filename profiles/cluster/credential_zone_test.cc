// The offline `auth` on a real data directory: the credential zone is created on first use,
// keys minted there are listed and revoked by later runs, and a held directory is refused.
#include "profiles/cluster/credential_zone.h"

#include "raft/transport/certgen.h"

#include <gtest/gtest.h>

#include <sstream>

#include "profiles/cluster/boot_testutil.h"

namespace torvi::profile::cluster {
namespace {

struct Run {
  CommandResult result;
  std::string out, err;
};

Run run(const AuthCmd& cmd, const CommonArgs& args) {
  std::ostringstream out, err;
  auto r = run_auth_offline(cmd, args, std::string("offline-secret"), credential_zone_opener(), out, err);
  return Run{std::move(r), out.str(), err.str()};
}

CommonArgs node_args(const std::filesystem::path& dir, bool no_tls) {
  CommonArgs args;
  args.data_dir = dir / "data";
  args.identity_dir = dir / "identity";
  args.hostname = "node-a";
  args.no_tls = no_tls;
  args.bind_addr = "0.0.0.0:1";  // never bound: the command serves on an ephemeral loopback port
  return args;
}

TEST(CredentialZone, MintListRevokeAcrossRunsOnARealDataDirectory) {
  for (const bool no_tls : {true, false}) {
    testing::TempDir dir;
    const CommonArgs args = node_args(dir.path, no_tls);
    if (!no_tls) {
      // Not a CA holder's directory: refused, and no CA is made there.
      auto refused = run(auth_cmd::List{}, args);
      ASSERT_FALSE(refused.result);
      ASSERT_FALSE(refused.result.error().causes.empty());
      EXPECT_NE(refused.result.error().causes[0].find("no cluster certificate in " + (args.data_dir / "tls").string()),
                std::string::npos)
          << refused.result.error().causes[0];
      EXPECT_FALSE(std::filesystem::exists(args.data_dir / "tls" / "ca.pem"));
      // The founder's directory, as its first boot leaves it.
      ASSERT_TRUE(raft::transport::bootstrap_tls(args.data_dir, "root", "node-a", 1, std::nullopt));
    }

    auto minted = run(auth_cmd::Mint{"user", "alice", {"root:rw"}, false, std::nullopt, "laptop", false}, args);
    ASSERT_TRUE(minted.result) << no_tls << ": " << minted.result.error().message
                               << (minted.result.error().causes.empty() ? "" : minted.result.error().causes[0]);
    ASSERT_TRUE(minted.out.starts_with("tv-")) << minted.out;
    const std::string key = minted.out.substr(0, minted.out.size() - 1);
    // The credential zone lives where the daemon will look for it.
    EXPECT_TRUE(std::filesystem::exists(args.data_dir / (no_tls ? "root" : "__control__"))) << no_tls;

    auto listed = run(auth_cmd::List{}, args);
    ASSERT_TRUE(listed.result) << listed.result.error().message;
    EXPECT_NE(listed.out.find("user:alice"), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(key), std::string::npos);  // never the key itself

    auto again = run(auth_cmd::Mint{"user", "alice", {}, false, std::nullopt, "", false}, args);
    EXPECT_FALSE(again.result);  // one active key per subject

    EXPECT_EQ(run(auth_cmd::Revoke{key, std::nullopt, std::nullopt}, args).out, "revoked\n");
    auto again_revoked = run(auth_cmd::Revoke{key, std::nullopt, std::nullopt}, args);
    ASSERT_FALSE(again_revoked.result);
    EXPECT_TRUE(again_revoked.result.error().message.starts_with("no such key (already revoked?)"));
  }
}

TEST(CredentialZone, AHeldDataDirectoryIsRefusedWithTheStopTheDaemonText) {
  testing::TempDir dir;
  const CommonArgs args = node_args(dir.path, true);
  auto held = credential_zone_opener()(args, "root");
  ASSERT_TRUE(held) << held.error().message;
  auto second = run(auth_cmd::List{}, args);
  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error().message,
            "offline `auth` could not open the data dir; if the daemon is running, stop it first (it holds an "
            "exclusive lock)");
  EXPECT_EQ(second.result.error().causes.size(), 1u);
  held->close();
  held = std::unexpected(CliError{});  // drops the store and the zone manager with it
  auto after = run(auth_cmd::List{}, args);
  EXPECT_TRUE(after.result) << after.result.error().message;
}

}  // namespace
}  // namespace torvi::profile::cluster
