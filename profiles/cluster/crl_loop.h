// Keeps the API-key provider's set of revoked certificate serials current for the daemon's life.
// The CA holder reads its own tls/revoked-serials; every other node asks the CA holder (on the
// members' enrollment ports) and every member (on its node server, where each member passes on
// the list it holds) for the CA-signed revocation list, checks each answer against its own
// tls/ca.pem and installs the one with the highest number. A number lower than the highest this
// node ever saw is never installed, whoever serves it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The voters and learners of each zone whose configuration this node knows now, by zone id.
using ZoneMemberships = std::map<std::string, std::set<std::uint64_t>>;

// On the CA holder: the node ids that were members of some zone and are members of none now,
// as passes see them. A zone that is missing from a pass (closed for a while, or not yet open)
// keeps the members it had when last seen, so only a removal counts, never a closing.
// Fed from each membership change a zone applies here; each pass of the loop adds the zones it
// has not heard of yet (opened before anyone listened).
class DepartedNodes {
 public:
  // Takes in an applied membership change; the ids that left every zone wait until taken.
  void observe(const ZoneMemberships& now);
  // Takes in the zones not heard of before, as a look at them finds them. A look may lag behind
  // the changes already heard, so it never makes a node depart.
  void seed(const ZoneMemberships& now);
  std::vector<std::uint64_t> take();
  // Both at once.
  std::vector<std::uint64_t> update(const ZoneMemberships& now) {
    observe(now);
    return take();
  }

 private:
  std::mutex mu_;
  ZoneMemberships known_;
  std::vector<std::uint64_t> pending_;
};

// Adds the serials of the certificates issued to `departed` (tls/issued-node-certs) to
// tls/revoked-serials. Ids without a recorded certificate are logged and left.
void revoke_departed_nodes(const std::filesystem::path& data_dir, const std::vector<std::uint64_t>& departed);

// The CA holder's recorder for nodes enrolled before it kept tls/issued-node-certs: the first call
// of a node (other than `self_id`) that has no record there records the certificate the call came
// with, so the node can be revoked once it leaves every zone. Each node id is looked up once per
// process.
std::function<void(std::uint64_t, const std::vector<std::uint8_t>&, const std::string&)> unrecorded_node_cert_recorder(
    std::filesystem::path tls_dir, std::uint64_t self_id);

// Where a node that holds no CA key keeps the newest revocation list it verified (tls/crl.pem):
// loaded at boot before the node serves, so a node restarted while the CA holder is away still
// refuses what was revoked.
inline constexpr const char* kStoredCrlFile = "crl.pem";
// Beside it, the highest list number this node ever verified (decimal, one line): a damaged or
// replaced tls/crl.pem cannot make the node take an older list for the newest.
inline constexpr const char* kSeenCrlNumberFile = "crl-number-seen";

// What the passes of one loop remember between them, and what the node serves to members.
struct CrlRefreshState {
  std::mutex mu;
  // The enrollment address that answered last: named first when none answers.
  std::optional<std::string> last_good;
  // Until when the list held is known to be current (its signing time, as this clock reads it).
  std::chrono::steady_clock::time_point last_refresh = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  // The highest list number ever verified here (kept in kSeenCrlNumberFile).
  std::optional<std::uint64_t> highest;
  // The number of the list installed in the provider by this process.
  std::optional<std::uint64_t> installed;
  // The list held (PEM), the one with the highest number and the latest signing time seen: what
  // members are served. Its signing time in Unix seconds.
  std::string pem;
  std::int64_t signed_at = 0;
};

struct CrlSource {
  std::filesystem::path data_dir;
  // host:port of a peer's enrollment listener (a scheme given is kept), asked first; none and no
  // `candidates`: nothing to fetch.
  std::optional<std::string> endpoint;
  bool ca_holder = false;
  std::chrono::steady_clock::duration period = std::chrono::seconds(10);
  std::uint32_t timeout_seconds = 10;
  // On the CA holder: the memberships of the zones hosted here, so that a node removed from
  // every zone has its certificate revoked. None: no node is revoked this way.
  std::function<ZoneMemberships()> memberships = {};
  std::shared_ptr<DepartedNodes> departed = {};
  // The enrollment addresses of the members as this node knows them now (their current
  // addresses, learned and committed as the zones learn them): whichever holds the CA key answers.
  std::function<std::vector<std::string>()> candidates = {};
  // The node-server addresses of the other members now: each passes on the list it holds.
  std::function<std::vector<std::string>()> members = {};
  // The list's refresh bound: a node that has not refreshed for longer warns, naming where it
  // looked for the CA holder.
  std::chrono::steady_clock::duration stale_after = std::chrono::seconds(30);
  std::shared_ptr<CrlRefreshState> state = std::make_shared<CrlRefreshState>();
};

// What a boot found of the list it kept.
enum class KeptCrl {
  None,       // nothing kept: a node that never fetched a list
  Installed,  // the newest list seen, verified and installed
  Unusable,   // damaged, not signed by this cluster's CA, or older than a list seen before
};
// Installs the list this node kept (tls/crl.pem) when it verifies against tls/ca.pem and is the
// newest this node saw; `state` learns the highest number and the list to serve. An unusable
// list is logged as an error: the node must ask the members before it serves.
KeptCrl install_stored_crl(const std::filesystem::path& data_dir, auth::ApiKeyAuthProvider& provider,
                           CrlRefreshState& state);

// The enrollment addresses of `member_addresses` (data-plane addresses as ca_holder_addresses
// gives them), in order, each once; what has no enrollment port is left out.
std::vector<std::string> enrollment_candidates(const std::vector<std::string>& member_addresses);

// What a member serves on GetCrl: the CA holder its list as it stands now, any other node the
// list it holds; none before it holds one.
std::expected<std::string, std::string> served_crl(const std::filesystem::path& data_dir, bool ca_holder,
                                                   CrlRefreshState& state);

// The revocation source of this boot: none on the CA holder, else the enrollment address of the
// first entry of `peers` (founder_peers; none when the list is empty or does not parse).
std::optional<std::string> crl_endpoint_for(const std::string& peers, bool no_tls, bool ca_holder);

// One pass: reads, or asks every source, verifies and installs the newest list. Every failure
// keeps the installed set; a pass that found no list newer than the one held, or one signed
// again since, is no refresh. On the CA holder, nodes that left every zone since the last pass
// are revoked first.
asio::awaitable<void> crl_refresh_pass(const CrlSource& source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider);

// Passes until `stop`, `source.period` apart.
asio::awaitable<void> crl_refresh_loop(CrlSource source,
                                       std::shared_ptr<auth::ApiKeyAuthProvider> provider,
                                       std::shared_ptr<TaskStop> stop);

}  // namespace torvi::profile::cluster
