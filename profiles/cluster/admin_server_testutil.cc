/*
 * Provides scripted answers for the administrative slots, a server that offers them over mutual
 * TLS, and a matching data directory. A test sets a script's `behaviour` and other fields, sends a
 * request through ApiServer, then reads what the script recorded. ApiServer shares ownership of
 * the scripts with its slots, so a test can change them while the server runs. A NodeDir built
 * from the same TestCa and the server's port holds the certificates for reaching it.
 */
#include "profiles/cluster/admin_server_testutil.h"

#include <gtest/gtest.h>

#include <fstream>

#include "raft/transport/zone_api_service.h"

namespace torvi::profile::cluster::testing {

using namespace std::chrono_literals;

asio::awaitable<std::expected<std::string, std::string>> ScriptedKeys::mint_key(raft::CallerCert,
                                                                               raft::MintKeyRequest r) {
  {
    // Recorded before the outcome is chosen, so a refused or throwing call also leaves its request
    // in `last`.
    std::lock_guard lock(mu);
    last = r;
  }
  switch (behaviour.load()) {
    case Behaviour::Succeed: co_return std::string("tv-0123");
    case Behaviour::Refuse: co_return std::unexpected(std::string("no grants"));
    // A refusal whose error text is empty, for checking how a caller reports a failure that gives
    // no reason.
    case Behaviour::RefuseSilently: co_return std::unexpected(std::string());
    case Behaviour::Throw: throw std::runtime_error("minter broke");
  }
  // Reached only with a value outside the four enumerators, each of which leaves the switch.
  co_return std::string();
}

asio::awaitable<std::expected<bool, std::string>> ScriptedKeys::revoke_key(raft::CallerCert,
                                                                          std::optional<std::string> key,
                                                                          std::optional<std::string>) {
  // Only Throw matters here. Both refusing behaviours still succeed, and the result just tells
  // whether a key was passed in.
  if (behaviour.load() == Behaviour::Throw) throw std::runtime_error("minter broke");
  co_return key.has_value();
}

asio::awaitable<std::expected<std::vector<raft::KeyMinter::StoredKey>, std::string>> ScriptedKeys::list_keys(
    raft::CallerCert) {
  // As in revoke_key, only Throw changes the outcome; otherwise the list is empty.
  if (behaviour.load() == Behaviour::Throw) throw std::runtime_error("minter broke");
  co_return std::vector<StoredKey>{};
}

asio::awaitable<std::expected<raft::AgentMinter::Minted, std::string>> ScriptedAgents::mint(
    raft::CallerCert, std::string subject_id, std::string display_name, bool allow_existing) {
  // Counted before the outcome is known, so refused and throwing calls are included.
  ++calls;
  {
    std::lock_guard lock(mu);
    last_subject = subject_id;
    last_display = display_name;
    last_allow_existing = allow_existing;
  }
  switch (behaviour.load()) {
    // The subject is woven into the answer so a test can tell whose material it got: "alice"
    // yields "CERT alice" and "KEY alice".
    case Behaviour::Succeed: co_return Minted{"CERT " + subject_id, "KEY " + subject_id, "CA"};
    case Behaviour::Refuse: co_return std::unexpected(refusal);
    case Behaviour::RefuseSilently: co_return std::unexpected(std::string());
    case Behaviour::Throw: throw std::runtime_error("minter broke");
  }
  co_return Minted{};
}

asio::awaitable<std::expected<raft::AgentMinter::Revoked, std::string>> ScriptedAgents::revoke(
    raft::CallerCert, std::string subject_id, std::string agent_cert_pem) {
  // Counted apart from `calls`, but last_subject is shared with mint, so it shows whichever of the
  // two ran last.
  ++revokes;
  {
    std::lock_guard lock(mu);
    last_subject = subject_id;
    last_revoked_pem = agent_cert_pem;
  }
  switch (behaviour.load()) {
    case Behaviour::Succeed:
      // The bytes are fixed, while `already` is whatever the test has set.
      co_return Revoked{{0x01, 0xab}, already};
    case Behaviour::Refuse:
      co_return std::unexpected(refusal);
    case Behaviour::RefuseSilently:
      co_return std::unexpected(std::string());
    case Behaviour::Throw:
      throw std::runtime_error("revoker broke");
  }
  co_return Revoked{};
}

asio::awaitable<std::expected<std::string, std::string>> ScriptedForeignCas::register_ca(
    raft::CallerCert, std::string trust_domain_id, std::string ca_cert_pem, std::string expected_fingerprint) {
  {
    // All three arguments are kept as they arrived, whatever the outcome; the success answer is
    // fixed and does not depend on them.
    std::lock_guard lock(mu);
    last_domain = trust_domain_id;
    last_pem = ca_cert_pem;
    last_fingerprint = expected_fingerprint;
  }
  switch (behaviour.load()) {
    case Behaviour::Succeed: co_return std::string("sha256:ab");
    case Behaviour::Refuse: co_return std::unexpected(std::string("fingerprint mismatch"));
    case Behaviour::RefuseSilently: co_return std::unexpected(std::string());
    case Behaviour::Throw: throw std::runtime_error("registrar broke");
  }
  co_return std::string();
}

asio::awaitable<std::expected<bool, std::string>> ScriptedForeignCas::unregister(raft::CallerCert,
                                                                                std::string fingerprint) {
  {
    std::lock_guard lock(mu);
    // The same field register_ca writes, so a later unregister replaces the fingerprint recorded
    // there.
    last_fingerprint = fingerprint;
  }
  switch (behaviour.load()) {
    case Behaviour::Succeed: co_return removed;
    case Behaviour::Refuse: co_return std::unexpected(std::string("no"));
    case Behaviour::RefuseSilently: co_return std::unexpected(std::string());
    case Behaviour::Throw: throw std::runtime_error("registrar broke");
  }
  co_return false;
}

asio::awaitable<std::expected<std::vector<raft::ForeignCaRegistrar::Anchor>, std::string>> ScriptedForeignCas::list(
    raft::CallerCert) {
  switch (behaviour.load()) {
    case Behaviour::Succeed: {
      // The list is copied under mu, so a test that changes `anchors` while the server runs must
      // hold mu as well.
      std::lock_guard lock(mu);
      co_return anchors;
    }
    case Behaviour::Refuse: co_return std::unexpected(std::string("no"));
    case Behaviour::RefuseSilently: co_return std::unexpected(std::string());
    case Behaviour::Throw: throw std::runtime_error("registrar broke");
  }
  co_return std::vector<Anchor>{};
}

raft::transport::CertAndKey TestCa::node(std::uint64_t id) const {
  // Signed with this object's CA, which is why servers and data directories of one test must share
  // a TestCa to accept each other.
  return *raft::transport::generate_node_cert(id, "root", ca.cert_pem, ca.key_pem, {}, std::nullopt);
}

ApiServer::ApiServer(const TestCa& ca, std::uint64_t node_id) {
  runtime = *rt::Runtime::create({.name = "api-server", .worker_threads = 2});
  auto cert = ca.node(node_id);
  raft::transport::ZoneApiSlots slots{nullptr, raft::new_service_slot<raft::AgentMinter>(),
                                      raft::new_service_slot<raft::KeyMinter>(),
                                      raft::new_service_slot<raft::ForeignCaRegistrar>(), raft::new_service_slot<raft::CrlServer>()};
  // The slots are filled before the server starts, so the first request already finds the scripts.
  // The CRL slot is created but left unset.
  slots.key_minter->set(keys);
  slots.agent_minter->set(agents);
  slots.foreign_ca_registrar->set(cas);
  auto api = std::make_shared<raft::transport::ZoneApiServiceImpl>(nullptr, runtime->handle(), slots);
  // Port 0 lets the system choose a free port, so several servers can run side by side; the chosen
  // one is read back below.
  auto started =
      raft::transport::RaftGrpcServer(transport_primitives::TlsConfig{cert.cert_pem, cert.key_pem, ca.ca.cert_pem},
                                      "127.0.0.1:0", {nullptr, api, [] { return std::size_t{0}; }})
          .start();
  // An EXPECT, since gtest's ASSERT macros return from the function and cannot be used in a
  // constructor. After a failed start `server` stays null and `port` stays 0.
  EXPECT_TRUE(started) << started.error().to_string();
  if (started) {
    server = std::move(*started);
    port = server->port();
  }
}

ApiServer::~ApiServer() {
  // The server goes first because its service works on the runtime's handle. It is null when the
  // start failed.
  if (server) server->shutdown(1s);
  runtime->shutdown();
}

NodeDir::NodeDir(const TestCa& ca, int port) {
  auto node = ca.node(1);
  std::filesystem::create_directories(dir.path / "tls");
  std::filesystem::create_directories(dir.path / "identity");
  // Each stream is a temporary that closes at the end of its statement, so the files are fully
  // written before the constructor returns.
  std::ofstream(dir.path / "tls" / "ca.pem", std::ios::binary) << ca.ca.cert_pem;
  std::ofstream(dir.path / "tls" / "node.pem", std::ios::binary) << node.cert_pem;
  std::ofstream(dir.path / "tls" / "node-key.pem", std::ios::binary) << node.key_pem;
  args.data_dir = dir.path;
  args.identity_dir = dir.path / "identity";
  args.bind_addr = "0.0.0.0:" + std::to_string(port);
}

}  // namespace torvi::profile::cluster::testing
