// What naming a caller from its certificate costs per call, once the certificate's verdict is
// known: ApiKeyAuthProvider::resolve for a node of this cluster (the revocation check, then the
// context), on 1 to 8 threads at once as the request threads call it. Rows with no certificate
// revoked (the usual state) and with a revocation list installed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "auth/provider.h"
#include "transport/peer_identity.h"

namespace {

using torvi::auth::ApiKeyAuthProvider;

std::shared_ptr<ApiKeyAuthProvider> provider_with(std::size_t revoked) {
  auto provider = ApiKeyAuthProvider::cert_identity_only();
  if (revoked > 0) {
    std::vector<std::vector<std::uint8_t>> serials;
    for (std::size_t i = 0; i < revoked; ++i) {
      serials.push_back({0x7f, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)});
    }
    (void)provider->set_revoked_serials(std::move(serials), 1);
  }
  return provider;
}

torvi::transport::PeerIdentity node_caller() {
  torvi::transport::PeerIdentity peer;
  peer.node_id = 12'345'678'901'234'567'890ull;
  peer.zone_id = "root";
  peer.serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  return peer;
}

void resolve_node(benchmark::State& state, const std::shared_ptr<ApiKeyAuthProvider>& provider) {
  const auto peer = node_caller();
  for (auto _ : state) {
    auto ctx = provider->resolve("", &peer);
    benchmark::DoNotOptimize(ctx);
  }
}

void BM_ResolveNode(benchmark::State& state) {
  static const auto provider = provider_with(0);
  resolve_node(state, provider);
}
BENCHMARK(BM_ResolveNode)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_ResolveNodeBesideRevoked(benchmark::State& state) {
  static const auto provider = provider_with(16);
  resolve_node(state, provider);
}
BENCHMARK(BM_ResolveNodeBesideRevoked)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
