// Keeps the API-key provider's set of revoked certificate serials current for the daemon's life.
// The CA holder reads its own tls/revoked-serials; every other node fetches the CA-signed
// revocation list from a peer's enrollment listener over TLS, checks it against its own
// tls/ca.pem and installs it, refusing a list older than the one installed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/tls.h"
#include "profiles/cluster/zone_jobs.h"

namespace torvi::auth {
class ApiKeyAuthProvider;
}

namespace torvi::profile::cluster {

// A connected channel to `endpoint` with the cluster TLS applied (when given), `timeout_seconds`
// bounding the connection and every call. Failure: Connection "{op} connect to {endpoint}
// failed: {cause}".
asio::awaitable<std::expected<transport_primitives::Channel, transport_primitives::TransportError>>
daemon_channel(std::optional<transport_primitives::TlsConfig> tls, std::string endpoint,
               std::string operation, std::uint32_t timeout_seconds);

struct CrlSource {
  std::filesystem::path data_dir;
  // host:port of a peer's enrollment listener (a scheme given is kept); none: nothing to fetch.
  std::optional<std::string> endpoint;
  bool ca_holder = false;
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  std::uint32_t timeout_seconds = 10;
};

// The revocation source of this boot: none on the CA holder, else the enrollment address of the
// first --peers entry (none when the list is empty or does not parse).
std::optional<std::string> crl_endpoint_for(const std::string& peers, bool no_tls, bool ca_holder);

// One pass: reads or fetches, verifies and installs. Every failure keeps the installed set.
asio::awaitable<void> crl_refresh_pass(const CrlSource& source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider);

// Passes until `stop`, `source.period` apart.
asio::awaitable<void> crl_refresh_loop(CrlSource source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider,
                                       std::shared_ptr<TaskStop> stop);

}  // namespace torvi::profile::cluster
