// In-process zone API servers for the operator commands' tests: mutual TLS with one test CA, the
// three administrative slots answered by scripts, and a data directory holding the node material
// a command would use to reach them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "profiles/cluster/args.h"
#include "profiles/cluster/boot_testutil.h"
#include "raft/transport/certgen.h"
#include "raft/transport/node_server.h"
#include "raft/transport/service_slots.h"

namespace torvi::profile::cluster::testing {

enum class Behaviour { Succeed, Refuse, RefuseSilently, Throw };

struct ScriptedKeys final : raft::KeyMinter {
  std::atomic<Behaviour> behaviour{Behaviour::Succeed};
  std::mutex mu;
  raft::MintKeyRequest last;
  asio::awaitable<std::expected<std::string, std::string>> mint_key(raft::CallerCert, raft::MintKeyRequest r) override;
  asio::awaitable<std::expected<bool, std::string>> revoke_key(raft::CallerCert, std::optional<std::string> key,
                                                              std::optional<std::string>) override;
  asio::awaitable<std::expected<std::vector<StoredKey>, std::string>> list_keys(raft::CallerCert) override;
};

struct ScriptedAgents final : raft::AgentMinter {
  std::atomic<Behaviour> behaviour{Behaviour::Succeed};
  std::string refusal = "this node does not hold the cluster CA; mint agents against the founder";
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string last_subject, last_display;
  bool last_allow_existing = false;
  asio::awaitable<std::expected<Minted, std::string>> mint(raft::CallerCert, std::string subject_id,
                                                          std::string display_name, bool allow_existing) override;
  std::atomic<int> revokes{0};
  std::string last_revoked_pem;
  bool already = false;
  asio::awaitable<std::expected<Revoked, std::string>> revoke(raft::CallerCert,
                                                              std::string subject_id,
                                                              std::string agent_cert_pem) override;
};

struct ScriptedForeignCas final : raft::ForeignCaRegistrar {
  std::atomic<Behaviour> behaviour{Behaviour::Succeed};
  std::mutex mu;
  std::string last_domain, last_pem, last_fingerprint;
  std::vector<Anchor> anchors;
  bool removed = true;
  asio::awaitable<std::expected<std::string, std::string>> register_ca(raft::CallerCert, std::string trust_domain_id,
                                                                      std::string ca_cert_pem,
                                                                      std::string expected_fingerprint) override;
  asio::awaitable<std::expected<bool, std::string>> unregister(raft::CallerCert, std::string fingerprint) override;
  asio::awaitable<std::expected<std::vector<Anchor>, std::string>> list(raft::CallerCert) override;
};

// One CA shared by every server and data directory of a test.
struct TestCa {
  raft::transport::CertAndKey ca = *raft::transport::generate_zone_ca("root");
  raft::transport::CertAndKey node(std::uint64_t id) const;
};

// A zone API server on 127.0.0.1 with scripted slots.
struct ApiServer {
  ApiServer(const TestCa& ca, std::uint64_t node_id);
  ~ApiServer();
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  std::string endpoint() const { return "https://127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<ScriptedKeys> keys = std::make_shared<ScriptedKeys>();
  std::shared_ptr<ScriptedAgents> agents = std::make_shared<ScriptedAgents>();
  std::shared_ptr<ScriptedForeignCas> cas = std::make_shared<ScriptedForeignCas>();
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<raft::transport::RunningNodeServer> server;
  int port = 0;
};

// A node's data directory (tls/ca.pem, node.pem, node-key.pem; an empty identity directory) and
// the common options that point at it, with `--bind-addr 0.0.0.0:<port>`.
struct NodeDir {
  NodeDir(const TestCa& ca, int port);
  TempDir dir;
  CommonArgs args;
};

}  // namespace torvi::profile::cluster::testing
