// What the zone services' caller policy costs per call for a node of this cluster once its
// certificate's verdict is known: the judgement every ReadBlob and consensus message meets before
// its handler runs (the verdict, the revocation check, telling the node-certificate recorder), on
// 1 to 8 threads at once as the request threads call it. The daemon's slots are filled as on the
// CA holder: a revocation check with nothing revoked and a recorder that looks each node up once.
#include <benchmark/benchmark.h>
#include <grpc/grpc_security.h>
#include <grpcpp/security/auth_context.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/crypto/pem.h"
#include "raft/transport/certgen.h"
#include "raft/transport/node_server.h"

namespace {

using torvi::raft::transport::cluster_caller_policy;

// An auth context holding only the leaf certificate, as gRPC's holds it for a TLS connection.
class LeafOnly final : public ::grpc::AuthContext {
 public:
  explicit LeafOnly(std::string pem) : pem_(std::move(pem)) {
    property_.name = const_cast<char*>("x509_pem_cert");
    property_.value = pem_.data();
    property_.value_length = pem_.size();
  }
  bool IsPeerAuthenticated() const override { return true; }
  std::vector<::grpc::string_ref> GetPeerIdentity() const override { return {}; }
  std::string GetPeerIdentityPropertyName() const override { return {}; }
  std::vector<::grpc::string_ref> FindPropertyValues(const std::string&) const override {
    return {};
  }
  ::grpc::AuthPropertyIterator begin() const override { return Iterator(&property_); }
  ::grpc::AuthPropertyIterator end() const override { return Iterator(nullptr); }
  void AddProperty(const std::string&, const ::grpc::string_ref&) override {}
  bool SetPeerIdentityPropertyName(const std::string&) override { return false; }

 private:
  // With no C context behind it, the iterator ends after the one property.
  struct Iterator : ::grpc::AuthPropertyIterator {
    explicit Iterator(const grpc_auth_property* p) : AuthPropertyIterator(p, &kNoContext) {}
    static constexpr grpc_auth_property_iterator kNoContext{nullptr, 0, nullptr};
  };
  std::string pem_;
  grpc_auth_property property_{};
};

struct Cluster {
  std::vector<std::uint8_t> ca_der;
  std::string node_pem;
};

const Cluster& cluster() {
  static const Cluster c = [] {
    auto ca = torvi::raft::transport::generate_zone_ca("root");
    if (!ca) std::abort();
    auto node = torvi::raft::transport::generate_node_cert(7, "root", ca->cert_pem, ca->key_pem,
                                                           {"127.0.0.1"}, std::nullopt);
    if (!node) std::abort();
    auto blocks = torvi::crypto::parse_pem_blocks(ca->cert_pem);
    if (!blocks || blocks->empty()) std::abort();
    return Cluster{blocks->front().contents, node->cert_pem};
  }();
  return c;
}

torvi::raft::proto::CallerPolicy daemon_policy() {
  auto revocation = torvi::raft::new_service_slot<torvi::raft::RevocationCheck>();
  revocation->set(std::make_shared<torvi::raft::RevocationCheck>(
      [](const std::vector<std::uint8_t>&) { return false; }));
  auto seen = torvi::raft::new_service_slot<torvi::raft::NodeCertSeen>();
  struct Looked {
    std::mutex mu;
    std::set<std::uint64_t> ids;
  };
  auto looked = std::make_shared<Looked>();
  seen->set(std::make_shared<torvi::raft::NodeCertSeen>(
      [looked](std::uint64_t id, const std::vector<std::uint8_t>&, const std::string&) {
        std::lock_guard lock(looked->mu);
        looked->ids.insert(id);
      }));
  return cluster_caller_policy(cluster().ca_der, revocation, seen);
}

void BM_NodeCall(benchmark::State& state) {
  static const auto policy = daemon_policy();
  // Each request thread sees the connection's own context; the bytes are the same certificate.
  const LeafOnly auth(cluster().node_pem);
  for (auto _ : state) {
    auto verdict = policy("ReadBlob", auth);
    if (verdict.refusal || !verdict.node_id) state.SkipWithError("the node was refused");
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_NodeCall)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
