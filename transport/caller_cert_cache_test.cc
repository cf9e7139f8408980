#include "transport/caller_cert_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "transport/cert_testutil.h"

namespace torvi::transport {
namespace {

using testutil::issue;
using testutil::leaf;
using testutil::make_ca;
using Anchors = std::vector<transport_primitives::ForeignCaAnchor>;

std::optional<std::string> shown(const std::optional<PeerIdentity>& id) {
  if (!id) return std::nullopt;
  return id->display_id();
}

// A kept verdict is the verdict: the first and the second lookup of each certificate give what
// classify_peer_cert gives, and only the first one parses.
TEST(CallerCertCache, KeptVerdictsMatchClassification) {
  auto cluster = make_ca("cluster");
  auto east = make_ca("east");
  const Anchors anchors = {{"east", east.cert_der}};
  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"own node", issue(cluster, leaf("n", {"torvi://zone/root/node/7"})).cert_pem, "node/7"},
      {"own agent", issue(cluster, leaf("a", {"torvi://agent/me"})).cert_pem, "agent/me"},
      {"foreign agent", issue(east, leaf("f", {"torvi://agent/x"})).cert_pem, "east/agent/x"},
      {"foreign node", issue(east, leaf("f", {"torvi://zone/root/node/7"})).cert_pem, std::nullopt},
      {"stranger", issue(make_ca("stranger"), leaf("s", {"torvi://agent/x"})).cert_pem, std::nullopt},
      {"not PEM", "garbage", std::nullopt},
      {"PEM of no certificate", "-----BEGIN CERTIFICATE-----\nMAMBAQA=\n-----END CERTIFICATE-----\n",
       std::nullopt},
  };
  CallerCertCache cache;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (round == 0 ? " (first)" : " (kept)"));
      auto id = cache.classify_pem(c.pem, cluster.cert_der, anchors);
      EXPECT_EQ(shown(id), c.expect);
    }
    EXPECT_EQ(cache.misses(), cases.size());
  }
  // Every field comes back, not only the display text.
  auto own = issue(cluster, leaf("cn-x", {"torvi://zone/root/node/9"}));
  auto direct = classify_peer_cert(own.cert_der, cluster.cert_der, anchors);
  cache.classify_pem(own.cert_pem, cluster.cert_der, anchors);
  EXPECT_EQ(cache.classify_pem(own.cert_pem, cluster.cert_der, anchors), direct);
  EXPECT_EQ(cache.classify(nullptr, cluster.cert_der, anchors), std::nullopt);
}

// A verdict holds only for the CA set it was judged against: a new cluster CA or a new anchor
// list is parsed once and judges every certificate anew.
TEST(CallerCertCache, NewCaSetJudgesAnew) {
  auto cluster = make_ca("cluster");
  auto other = make_ca("other");
  auto east = make_ca("east");
  auto agent = issue(east, leaf("f", {"torvi://agent/x"})).cert_pem;
  auto node = issue(cluster, leaf("n", {"torvi://zone/root/node/7"})).cert_pem;
  CallerCertCache cache;
  EXPECT_EQ(shown(cache.classify_pem(agent, cluster.cert_der, {})), std::nullopt);
  EXPECT_EQ(shown(cache.classify_pem(node, cluster.cert_der, {})), "node/7");

  const Anchors with_east = {{"east", east.cert_der}};
  EXPECT_EQ(shown(cache.classify_pem(agent, cluster.cert_der, with_east)), "east/agent/x");
  EXPECT_EQ(shown(cache.classify_pem(node, cluster.cert_der, with_east)), "node/7");
  // Same CA bytes under another trust domain is another set.
  const Anchors renamed = {{"west", east.cert_der}};
  EXPECT_EQ(shown(cache.classify_pem(agent, cluster.cert_der, renamed)), "west/agent/x");
  // Another cluster CA: our old node is nobody.
  EXPECT_EQ(shown(cache.classify_pem(node, other.cert_der, {})), std::nullopt);
  // An anchor removed again: the foreign agent is refused again.
  EXPECT_EQ(shown(cache.classify_pem(agent, cluster.cert_der, {})), std::nullopt);
  EXPECT_EQ(cache.misses(), 7u);
}

// Judged against a verifier, a verdict holds while the verifier's foreign set stands: a set
// replaced (also by an equal one), or another verifier, is judged by what is then in force.
TEST(CallerCertCache, VerdictsFollowTheVerifiersSetInForce) {
  auto cluster = make_ca("cluster");
  auto east = make_ca("east");
  auto agent = issue(east, leaf("f", {"torvi://agent/x"})).cert_pem;
  auto node = issue(cluster, leaf("n", {"torvi://zone/root/node/7"})).cert_pem;
  auto made = transport_primitives::FederatedClientCertVerifier::create(cluster.cert_pem);
  ASSERT_TRUE(made.has_value());
  auto& verifier = **made;
  CallerCertCache cache;
  struct Step {
    const char* name;
    std::optional<Anchors> set;  // replaces the verifier's foreign set first, when given
    std::optional<std::string> agent, node;
  };
  const std::vector<Step> steps = {
      {"no foreign CA", std::nullopt, std::nullopt, "node/7"},
      {"again, kept", std::nullopt, std::nullopt, "node/7"},
      {"east trusted", Anchors{{"east", east.cert_der}}, "east/agent/x", "node/7"},
      {"east renamed", Anchors{{"west", east.cert_der}}, "west/agent/x", "node/7"},
      {"east dropped", Anchors{}, std::nullopt, "node/7"},
      {"east trusted again", Anchors{{"east", east.cert_der}}, "east/agent/x", "node/7"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.set) {
      ASSERT_TRUE(verifier.set_foreign_cas(*step.set).has_value());
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(shown(cache.classify_pem(agent, verifier)), step.agent);
      EXPECT_EQ(shown(cache.classify_pem(node, verifier)), step.node);
    }
  }
  // Each set was judged once per certificate; the second look of each step parsed nothing.
  EXPECT_EQ(cache.misses(), 2u * 5);
  // Another cluster's verifier: our node is nobody there, whatever the cache kept.
  auto other_ca = make_ca("other");
  auto other = transport_primitives::FederatedClientCertVerifier::create(other_ca.cert_pem);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(shown(cache.classify_pem(node, **other)), std::nullopt);
  EXPECT_EQ(shown(cache.classify_pem(node, verifier)), "node/7");
}

// A thread's recent verdicts answer like the cache: a set replaced (also by an equal one) or
// another verifier is judged by what is then in force, and more callers than a thread keeps
// still get each their own verdict.
TEST(CallerCertCache, RecentVerdictsFollowTheSetInForce) {
  auto cluster = make_ca("cluster");
  auto east = make_ca("east");
  auto agent = issue(east, leaf("f", {"torvi://agent/x"})).cert_pem;
  std::vector<std::string> nodes;
  for (int i = 0; i < 6; ++i) {
    nodes.push_back(issue(cluster, leaf("n", {"torvi://zone/root/node/" + std::to_string(i)})).cert_pem);
  }
  auto made = transport_primitives::FederatedClientCertVerifier::create(cluster.cert_pem);
  ASSERT_TRUE(made.has_value());
  auto& verifier = **made;
  CallerCertCache cache;
  struct Step {
    const char* name;
    std::optional<Anchors> set;
    std::optional<std::string> agent;
  };
  const std::vector<Step> steps = {
      {"no foreign CA", std::nullopt, std::nullopt},
      {"east trusted", Anchors{{"east", east.cert_der}}, "east/agent/x"},
      {"east renamed", Anchors{{"west", east.cert_der}}, "west/agent/x"},
      {"east dropped", Anchors{}, std::nullopt},
      {"east trusted again", Anchors{{"east", east.cert_der}}, "east/agent/x"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.set) {
      ASSERT_TRUE(verifier.set_foreign_cas(*step.set).has_value());
    }
    // The agent first, as this thread judged it last under the set before; then more callers
    // than a thread keeps; then the agent again.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(shown(cache.classify_pem_recent(agent, verifier)), step.agent);
      EXPECT_EQ(shown(cache.classify_pem_recent(agent, verifier)), step.agent);
      for (std::size_t n = 0; n < nodes.size(); ++n) {
        EXPECT_EQ(shown(cache.classify_pem_recent(nodes[n], verifier)),
                  "node/" + std::to_string(n));
      }
      EXPECT_EQ(shown(cache.classify_pem_recent(agent, verifier)), step.agent);
    }
  }
  // A verdict kept on this thread answers without the shared cache.
  const auto misses = cache.misses();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(shown(cache.classify_pem_recent(agent, verifier)), "east/agent/x");
  EXPECT_EQ(cache.misses(), misses);
  // Another cluster's verifier: our node is nobody there, whatever this thread judged before.
  auto other_ca = make_ca("other");
  auto other = transport_primitives::FederatedClientCertVerifier::create(other_ca.cert_pem);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(shown(cache.classify_pem_recent(nodes[0], **other)), std::nullopt);
  EXPECT_EQ(shown(cache.classify_pem_recent(nodes[0], verifier)), "node/0");
  // Other threads judge for themselves and agree.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (shown(cache.classify_pem_recent(agent, verifier)) != "east/agent/x") ++wrong;
        if (shown(cache.classify_pem_recent(nodes[i % nodes.size()], verifier)) !=
            "node/" + std::to_string(i % nodes.size())) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(CallerCertCache, StaysWithinItsBound) {
  auto cluster = make_ca("cluster");
  CallerCertCache cache(2);
  for (int i = 0; i < 5; ++i) {
    auto pem = issue(cluster, leaf("n", {"torvi://zone/root/node/" + std::to_string(i)})).cert_pem;
    EXPECT_EQ(shown(cache.classify_pem(pem, cluster.cert_der, {})), "node/" + std::to_string(i));
    EXPECT_LE(cache.size(), 2u);
  }
}

// Many calls at once, also across a change of the anchor list, get the verdict of the set they
// passed.
TEST(CallerCertCache, ConcurrentCallsAgree) {
  auto cluster = make_ca("cluster");
  auto east = make_ca("east");
  const Anchors with_east = {{"east", east.cert_der}};
  auto agent = issue(east, leaf("f", {"torvi://agent/x"})).cert_pem;
  auto node = issue(cluster, leaf("n", {"torvi://zone/root/node/7"})).cert_pem;
  CallerCertCache cache;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const bool anchored = (t + i) % 3 == 0;
        auto a = cache.classify_pem(agent, cluster.cert_der, anchored ? with_east : Anchors{});
        auto n = cache.classify_pem(node, cluster.cert_der, anchored ? with_east : Anchors{});
        if (shown(a) != (anchored ? std::optional<std::string>("east/agent/x") : std::nullopt)) ++wrong;
        if (shown(n) != "node/7") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace torvi::transport
