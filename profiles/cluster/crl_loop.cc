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
asio::awaitable<std::expected<std::string, std::string>> fetch_crl(const CrlSource& source, std::string endpoint) {
  // The listener speaks TLS only; this node's own material proves nothing to it but lets the
  // channel check that the listener's certificate is the cluster's, for "torvi-node".
  auto tls = load_node_tls(source.data_dir);
  if (!tls) co_return std::unexpected(tls.error().message);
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
  // The CA holder may have moved or be one of several members: the one that answered last, then
  // the configured one, then every member where this node now knows it.
  std::vector<std::string> endpoints;
  auto add = [&endpoints](std::string e) {
    if (!e.empty() && std::find(endpoints.begin(), endpoints.end(), e) == endpoints.end())
      endpoints.push_back(std::move(e));
  };
  auto& state = *source.state;
  {
    std::lock_guard lock(state.mu);
    if (state.last_good) add(*state.last_good);
  }
  if (source.endpoint) add(*source.endpoint);
  if (source.candidates) {
    for (auto& e : source.candidates()) add(std::move(e));
  }
  if (endpoints.empty()) co_return;
  std::string last_error;
  for (const auto& endpoint : endpoints) {
    auto fetch = fetch_crl(source, endpoint);
    auto crl = co_await std::move(fetch);
    if (!crl) {
      last_error = crl.error();
      continue;
    }
    auto ca = read_file(source.data_dir / "tls" / "ca.pem");
    if (!ca) {
      log()->debug("CRL refresh: CA cert unreadable error={}", ca.error());
      co_return;
    }
    auto listed = raft::transport::crl_revoked_serials(*crl, *ca);
    if (!listed) {
      // Not the cluster's list: another listener at that address. The next candidate may be it.
      log()->warn("CRL failed CA verification; keeping current set error={}", listed.error());
      last_error = listed.error();
      continue;
    }
    const std::uint64_t number = listed->crl_number;
    bool keep = false;
    {
      std::lock_guard lock(state.mu);
      state.last_good = endpoint;
      state.last_refresh = std::chrono::steady_clock::now();
      state.last_warning.reset();
      keep = state.kept_number != number;
    }
    if (auto ok = provider->set_revoked_serials(std::move(listed->serials), number); !ok) {
      // A replayed or stale list must not undo a revocation already installed.
      log()->warn("CRL number went backwards; keeping current set error={}", ok.error());
      co_return;
    }
    // Kept for the next boot, which may come while no CA holder answers. Each answer is signed
    // anew; only a list with another number is written.
    if (keep) {
      const auto stored = source.data_dir / "tls" / kStoredCrlFile;
      if (auto ok = util::write_file_atomic(stored, *crl, util::kPublicFileMode); !ok) {
        log()->warn("could not keep the revocation list for the next boot path={} error={}", stored.string(),
                    ok.error().message());
      } else {
        std::lock_guard lock(state.mu);
        state.kept_number = number;
      }
    }
    co_return;
  }
  log()->debug("CRL fetch failed; keeping current set error={}", last_error);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state.mu);
  const auto since = now - state.last_refresh;
  if (since <= source.stale_after) co_return;
  if (state.last_warning && now - *state.last_warning < source.stale_after) co_return;
  state.last_warning = now;
  std::string tried;
  for (const auto& e : endpoints) tried += (tried.empty() ? "" : ", ") + e;
  log()->warn(
      "revocation list not refreshed for {} s (bound {} s): certificates revoked since are still accepted here "
      "until the CA holder answers; tried the CA holder's enrollment listener at {} last_error={}",
      std::chrono::duration_cast<std::chrono::seconds>(since).count(),
      std::chrono::duration_cast<std::chrono::seconds>(source.stale_after).count(), tried, last_error);
}

bool install_stored_crl(const std::filesystem::path& data_dir, auth::ApiKeyAuthProvider& provider) {
  const auto stored = data_dir / "tls" / kStoredCrlFile;
  if (!std::filesystem::exists(stored)) return false;
  auto crl = read_file(stored);
  auto ca = read_file(data_dir / "tls" / "ca.pem");
  if (!crl || !ca) {
    log()->warn("the revocation list kept at {} could not be read; revocations reach this node at its first refresh "
                "error={}",
                stored.string(), !crl ? crl.error() : ca.error());
    return false;
  }
  auto listed = raft::transport::crl_revoked_serials(*crl, *ca);
  if (!listed) {
    log()->warn("the revocation list kept at {} does not verify against tls/ca.pem; ignored error={}",
                stored.string(), listed.error());
    return false;
  }
  const auto count = listed->serials.size();
  if (auto ok = provider.set_revoked_serials(std::move(listed->serials), listed->crl_number); !ok) return false;
  log()->info("revocation list kept from the last refresh installed revoked={} path={}", count, stored.string());
  return true;
}

std::vector<std::string> enrollment_candidates(const std::vector<std::string>& member_addresses,
                                               const std::string& self_address) {
  auto bare = [](std::string_view a) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (a.starts_with(scheme)) return a.substr(scheme.size());
    }
    return a;
  };
  std::vector<std::string> out;
  for (const auto& m : member_addresses) {
    const std::string_view addr = bare(m);
    if (addr.empty() || addr == bare(self_address)) continue;
    auto enroll = enroll_port_addr(addr);
    if (!enroll) continue;
    if (std::find(out.begin(), out.end(), *enroll) == out.end()) out.push_back(std::move(*enroll));
  }
  return out;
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
