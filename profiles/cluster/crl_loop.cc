#include "profiles/cluster/crl_loop.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "auth/provider.h"
#include "lib/util/atomic_file.h"
#include "lib/transport_primitives/peer_address.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/logging.h"
#include "proto/raft.pb.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_ledger.h"

namespace torvi::profile::cluster {

namespace tp = transport_primitives;

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("torvi_cluster"); }

constexpr const char* kGetCrlMethod = "/torvi.raft.NodeEnrollmentService/GetCrl";

// The CA-signed list's text, or why it could not be had.
asio::awaitable<std::expected<std::string, std::string>> fetch_crl(const CrlSource& source) {
  // The listener speaks TLS only; this node's own material proves nothing to it but lets the
  // channel check that the listener's certificate is the cluster's, for "torvi-node".
  auto tls = load_node_tls(source.data_dir);
  if (!tls) co_return std::unexpected(tls.error().message);
  std::string endpoint = *source.endpoint;
  if (endpoint.find("://") == std::string::npos) endpoint = "https://" + endpoint;
  auto dial =
      daemon_channel(tls->config(), endpoint, std::string("GetCrl"), source.timeout_seconds);
  auto channel = co_await std::move(dial);
  if (!channel) co_return std::unexpected(channel.error().to_string());
  auto call = channel->unary(std::string(kGetCrlMethod), std::string());
  auto reply = co_await std::move(call);
  if (!reply.status.ok()) {
    co_return std::unexpected(
        tp::TransportError::rpc("GetCrl RPC failed: " + tp::status_display(reply.status))
            .to_string());
  }
  ::torvi::raft::GetCrlResponse response;
  const auto bytes = reply.bytes();
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    co_return std::unexpected(
        tp::TransportError::rpc("GetCrl RPC failed: reply does not decode").to_string());
  }
  co_return response.crl_pem();
}

}  // namespace

asio::awaitable<std::expected<tp::Channel, tp::TransportError>> daemon_channel(
    std::optional<tp::TlsConfig> tls, std::string endpoint, std::string operation,
    std::uint32_t timeout_seconds) {
  tp::ChannelOptions options;
  options.tls = std::move(tls);
  options.connect_timeout = std::chrono::seconds(timeout_seconds);
  options.request_timeout = std::chrono::seconds(timeout_seconds);
  auto dial = tp::connect_channel(endpoint, std::move(options));
  auto channel = co_await std::move(dial);
  if (!channel) {
    co_return std::unexpected(tp::TransportError::connection(
        operation + " connect to " + endpoint + " failed: " + channel.error().to_string()));
  }
  co_return std::move(*channel);
}

std::optional<std::string> crl_endpoint_for(const std::string& peers, bool no_tls, bool ca_holder) {
  if (ca_holder) return std::nullopt;
  auto parsed = tp::PeerAddress::parse_peer_list_operator(peers, !no_tls);
  if (!parsed || parsed->empty()) return std::nullopt;
  auto addr = enroll_port_addr(parsed->front().grpc_target());
  if (!addr) return std::nullopt;
  return *addr;
}

void DepartedNodes::observe(const ZoneMemberships& now) {
  std::lock_guard lock(mu_);
  std::set<std::uint64_t> before;
  for (const auto& [_, ids] : known_) before.insert(ids.begin(), ids.end());
  for (const auto& [zone, ids] : now) known_[zone] = ids;
  std::set<std::uint64_t> after;
  for (const auto& [_, ids] : known_) after.insert(ids.begin(), ids.end());
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(pending_));
}

void DepartedNodes::seed(const ZoneMemberships& now) {
  std::lock_guard lock(mu_);
  for (const auto& [zone, ids] : now) known_.try_emplace(zone, ids);
}

std::vector<std::uint64_t> DepartedNodes::take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, {});
}

void revoke_departed_nodes(const std::filesystem::path& data_dir, const std::vector<std::uint64_t>& departed) {
  if (departed.empty()) return;
  const auto issued = raft::transport::read_issued_node_certs(data_dir / "tls" / raft::transport::kIssuedNodeCertsFile);
  const auto revoked_path = raft::transport::revoked_serials_path(data_dir);
  for (const std::uint64_t id : departed) {
    bool found = false;
    for (const auto& cert : issued) {
      if (cert.node_id != id) continue;
      found = true;
      if (auto ok = raft::transport::add_revoked_serial(revoked_path, cert.serial); !ok) {
        log()->error("could not revoke the certificate of a node that left every zone node_id={} error={}", id,
                     ok.error());
      } else {
        log()->warn("node left every zone; its certificate is revoked node_id={}", id);
      }
    }
    if (!found) {
      log()->warn(
          "node left every zone but no certificate issued to it is recorded here (enrolled before the record "
          "was kept); it keeps its certificate node_id={}",
          id);
    }
  }
}

std::function<void(std::uint64_t, const std::vector<std::uint8_t>&, const std::string&)> unrecorded_node_cert_recorder(
    std::filesystem::path tls_dir, std::uint64_t self_id) {
  struct Looked {
    std::mutex mu;
    std::set<std::uint64_t> ids;
  };
  auto looked = std::make_shared<Looked>();
  return [looked, tls_dir = std::move(tls_dir), self_id](std::uint64_t node_id, const std::vector<std::uint8_t>& serial,
                                                         const std::string& zone) {
    if (node_id == self_id || serial.empty()) return;
    std::lock_guard guard(looked->mu);
    if (!looked->ids.insert(node_id).second) return;
    // The lock enrollment takes: a record and a join for one id cannot cross.
    auto lock = util::DirLock::acquire(tls_dir);
    if (!lock) {
      log()->warn("could not look up the certificate record of a calling node node_id={} error={}", node_id,
                  lock.error().message());
      return;
    }
    const auto path = tls_dir / raft::transport::kIssuedNodeCertsFile;
    for (const auto& cert : raft::transport::read_issued_node_certs(path)) {
      if (cert.node_id == node_id) return;
    }
    if (auto ok = raft::transport::record_issued_node_cert(path, {node_id, serial, zone}); !ok) {
      log()->warn("could not record the certificate of a node enrolled before certificates were recorded "
                  "node_id={} error={}",
                  node_id, ok.error());
      return;
    }
    log()->info("recorded the certificate of a node enrolled before certificates were recorded node_id={}", node_id);
  };
}

asio::awaitable<void> crl_refresh_pass(const CrlSource& source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider) {
  if (source.ca_holder) {
    if (source.departed) {
      if (source.memberships) source.departed->seed(source.memberships());
      revoke_departed_nodes(source.data_dir, source.departed->take());
    }
    // The holder's own file has no list number; the number 0 always installs, so a deleted
    // file empties the set.
    auto serials = raft::transport::read_revoked_serials(
        raft::transport::revoked_serials_path(source.data_dir));
    (void)provider->set_revoked_serials(std::move(serials), 0);
    co_return;
  }
  if (!source.endpoint) co_return;
  auto fetch = fetch_crl(source);
  auto crl = co_await std::move(fetch);
  if (!crl) {
    log()->debug("CRL fetch failed; keeping current set error={}", crl.error());
    co_return;
  }
  auto ca = read_file(source.data_dir / "tls" / "ca.pem");
  if (!ca) {
    log()->debug("CRL refresh: CA cert unreadable error={}", ca.error());
    co_return;
  }
  auto listed = raft::transport::crl_revoked_serials(*crl, *ca);
  if (!listed) {
    log()->warn("CRL failed CA verification; keeping current set error={}", listed.error());
    co_return;
  }
  if (auto ok = provider->set_revoked_serials(std::move(listed->serials), listed->crl_number); !ok) {
    // A replayed or stale list must not undo a revocation already installed.
    log()->warn("CRL number went backwards; keeping current set error={}", ok.error());
  }
}

asio::awaitable<void> crl_refresh_loop(CrlSource source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider,
                                       std::shared_ptr<TaskStop> stop) {
  while (!stop->stopped()) {
    auto pass = crl_refresh_pass(source, provider);
    co_await std::move(pass);
    auto pause = stop->pause(source.period);
    if (co_await std::move(pause)) co_return;
  }
}

}  // namespace torvi::profile::cluster
