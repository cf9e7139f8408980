/*
 * Exercises the apply hooks, the serial refresher, the anchor loader and the zone merge. The hooks
 * are called by hand with made-up applied entries, and their effect is read from counters: store
 * reads for the key cache, calls for the refresh. The refresher runs on a real runtime with its
 * first pass held on a promise, so that further requests surely arrive during it. The loader cases
 * share one verifier and check the captured log as well as the returned result.
 */
#include "profiles/cluster/boot_hooks.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "auth/mint.h"
#include "auth/provider.h"
#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/key_records.h"
#include "raft/transport/certgen.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using namespace std::chrono_literals;

// The value stays empty, because the hooks look at namespace and key only.
raft::Command put(std::string ns, std::string key) {
  return raft::Command::PutControlState{std::move(ns), std::move(key), {}, false};
}
raft::Command del(std::string ns, std::string key) {
  return raft::Command::DeleteControlState{std::move(ns), std::move(key)};
}

TEST(BootHooks, ExactNamespaceMatch) {
  struct Case {
    raft::Command command;
    // The key expected when asking for either namespace; an empty optional means the command must
    // not match.
    std::optional<std::string> auth_key, foreign_key;
  };
  // The near misses are a longer name, a shorter one, another letter case and an empty namespace.
  // SetMetadata carries "auth" as its first field and still must not match, since it is no
  // control-state change.
  const std::vector<Case> cases = {
      {put("auth", "h1"), "h1", {}},
      {del("auth", "h2"), "h2", {}},
      {put("foreign-ca", "sha256:x"), {}, "sha256:x"},
      {del("foreign-ca", "sha256:y"), {}, "sha256:y"},
      {put("authz", "h"), {}, {}},
      {put("aut", "h"), {}, {}},
      {put("AUTH", "h"), {}, {}},
      {put("foreign-ca2", "k"), {}, {}},
      {del("foreign-c", "k"), {}, {}},
      {put("", "k"), {}, {}},
      {raft::Command::SetMetadata{"auth", {}}, {}, {}},
      {raft::Command{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control_state_key(c.command, kAuthNamespace), c.auth_key) << c.command.name();
    EXPECT_EQ(control_state_key(c.command, kForeignCaNamespace), c.foreign_key)
        << c.command.name();
  }
  int refreshes = 0;
  auto hook = foreign_ca_change_hook([&] { ++refreshes; });
  // Every row goes through the hook, but just the put and the delete in "foreign-ca" may start a
  // refresh, hence 2.
  for (const auto& c : cases) hook(raft::AppliedEntry{1, c.command, std::nullopt});
  EXPECT_EQ(refreshes, 2);
}

TEST(BootHooks, AuthChangesDropTheCachedKey) {
  auto store = std::make_shared<testing::MapStore>();
  auto record = build_key_record("user", "alice", {"root:rw"}, false, std::nullopt, "k");
  ASSERT_TRUE(record) << record.error();
  auto minted = auth::mint_key(*store, "secret", *record, false);
  ASSERT_TRUE(minted);
  auto provider = auth::ApiKeyAuthProvider::create(store, "secret");
  auto hook = auth_invalidation_hook(provider);
  ASSERT_TRUE(provider->resolve(minted->key, nullptr));
  ASSERT_TRUE(provider->resolve(minted->key, nullptr));
  // Taken after both resolves, so the reads that filled the cache are not counted against the
  // checks below.
  const int cached = store->gets;
  hook(raft::AppliedEntry{1, put("authz", minted->key_hash), std::nullopt});
  ASSERT_TRUE(provider->resolve(minted->key, nullptr));
  EXPECT_EQ(store->gets, cached) << "another namespace must not drop the entry";
  hook(raft::AppliedEntry{2, del("auth", minted->key_hash), std::nullopt});
  // The delete was only shown to the hook and the store still has the record, so the key resolves
  // again at the price of exactly one more store read.
  ASSERT_TRUE(provider->resolve(minted->key, nullptr));
  EXPECT_EQ(store->gets, cached + 1);
}

TEST(BootHooks, RefreshesAreSerialised) {
  auto runtime = testing::make_test_runtime("refresh-test");
  // Atomics, because the refresh counts on a pool thread while the test thread reads.
  std::atomic<int> running{0}, overlap{0}, runs{0};
  std::promise<void> first_started;
  std::shared_future<void> release_first;
  std::promise<void> release;
  release_first = release.get_future().share();
  auto refresher = SerialRefresher::create(runtime->handle(), [&] {
    // A run that started inside another would see 2 here and be counted as an overlap.
    if (++running > 1) ++overlap;
    const int n = ++runs;
    // Only the first run signals and blocks; a second set_value on the same promise would throw.
    if (n == 1) {
      first_started.set_value();
      release_first.wait();
    }
    --running;
  });
  refresher->request();
  // Makes sure the refresh is executing, and not merely queued, when the next requests come in.
  first_started.get_future().wait();
  // Three changes while the first refresh runs: exactly one more refresh after it.
  refresher->request();
  refresher->request();
  refresher->request();
  release.set_value();
  // Gives up after 5000 sleeps of 1 ms, so a refresher that lost the request fails the check below
  // instead of hanging the test.
  for (int i = 0; i < 5000 && runs.load() < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // room for a wrong third run to show
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(overlap.load(), 0);
  // The refresher must be usable again after it went idle: had running_ stayed set, this request
  // would raise a flag that nobody reads and the third run would not come.
  refresher->request();
  for (int i = 0; i < 5000 && runs.load() < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(runs.load(), 3);
  // The runtime was declared before the counters and promises and would be destroyed after them.
  // The explicit shutdown comes while the locals that the refresh captures by reference still
  // exist.
  runtime->shutdown();
}

TEST(BootHooks, UndecodableAnchorIsSkippedAndTheOthersLoad) {
  auto cluster = raft::transport::generate_zone_ca("root");
  auto other = raft::transport::generate_zone_ca("root");
  ASSERT_TRUE(cluster && other);
  auto verifier = transport_primitives::FederatedClientCertVerifier::create(cluster->cert_pem);
  ASSERT_TRUE(verifier) << verifier.error();
  auto ders = transport_primitives::certificate_ders(other->cert_pem, "foreign CA");
  ASSERT_TRUE(ders && ders->size() == 1);
  transport_primitives::ForeignCaAnchor anchor{"other.example", ders->front()};
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The bad entry stands first, so a loader that stopped at the first failure would load nothing
  // and fail the count of 1.
  const Entries entries = {{"sha256:bad", "{not json"}, {anchor.fingerprint_hex(), anchor.encode()}};
  {
    TargetCapture cap({"torvi_cluster"});
    auto out = load_foreign_ca_trust([&]() -> std::expected<Entries, std::string> { return entries; },
                                     **verifier);
    EXPECT_EQ(out.kind, ForeignCaLoad::Kind::Loaded);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(cap.count("foreign-ca anchor did not decode: sha256:bad: "), 1);
    log_foreign_ca_load(out, true);
    EXPECT_EQ(cap.count("loaded registered foreign-CA anchors into the client-cert verifier count=1"), 1);
  }
  {
    TargetCapture cap({"torvi_cluster"});
    auto out = load_foreign_ca_trust(
        []() -> std::expected<Entries, std::string> {
          return std::unexpected(std::string("list(foreign-ca): no leader"));
        },
        **verifier);
    EXPECT_EQ(out.kind, ForeignCaLoad::Kind::ListFailed);
    // The loader's prefix is put before the store's own text, which is kept whole.
    EXPECT_EQ(out.error, "foreign-ca store backend: list(foreign-ca): no leader");
    log_foreign_ca_load(out, false);
    EXPECT_EQ(cap.count("foreign-CA refresh: list failed error=foreign-ca store backend"), 1);
  }
  {
    // A listed certificate that is no root leaves the set as it was.
    transport_primitives::ForeignCaAnchor junk{"junk", {0x30, 0x00}};
    const Entries bad = {{junk.fingerprint_hex(), junk.encode()}};
    auto out = load_foreign_ca_trust([&]() -> std::expected<Entries, std::string> { return bad; },
                                     **verifier);
    // This entry does decode, and it is the verifier that refuses it. That is why the result is
    // NotUpdated with a count of 1, and not Loaded with the entry skipped.
    EXPECT_EQ(out.kind, ForeignCaLoad::Kind::NotUpdated);
    EXPECT_EQ(out.count, 1u);
    EXPECT_TRUE(out.error.starts_with("foreign CA #0 is not a valid root")) << out.error;
  }
}

TEST(BootHooks, DiscoveryMerge) {
  // One path reported with two zones: the later report is mounted, and only it is joined.
  auto m = merge_discovered_zones({{{"alpha", "/shared"}}, {{"beta", "/shared"}}});
  EXPECT_EQ(m.zones, (std::vector<std::string>{"beta"}));
  EXPECT_EQ(m.mounts, (std::map<std::string, std::string>{{"/shared", "beta"}}));
  // Two paths of one zone: both mounts, the zone joined once per path.
  auto two = merge_discovered_zones({{{"z", "/b"}, {"z", "/a"}}, {}});
  // The second peer's empty reply adds nothing to the merge.
  EXPECT_EQ(two.zones, (std::vector<std::string>{"z", "z"}));
  EXPECT_EQ(two.mounts.size(), 2u);
  // No replies at all is valid input and gives nothing to join.
  EXPECT_TRUE(merge_discovered_zones({}).zones.empty());
}

}  // namespace
}  // namespace torvi::profile::cluster
