/*
 * Carries out the command-line operations that work directly on a node's data directory: wiping a
 * node, minting a join token, enrolling, auditing zones and managing credentials. The commands are
 * separate entry points whose shared state is the files on disk. The same marker files tell reset
 * and doctor whether a directory belongs to a node, and the tls folder shows token minting and
 * credential work which role the node has. Where a command takes both streams, its result goes to
 * `out` and its guidance to `err`, so a script can capture the result alone. Failures are returned
 * as CliError values.
 */
#include "profiles/cluster/offline.h"

#include <ctime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <vector>

#include "auth/mint.h"
#include "auth/provider.h"
#include "contracts/agent_name.h"
#include "kernel/hal/auth_key_store.h"
#include "lib/util/atomic_file.h"
#include "lib/wire/utf8.h"
#include "profiles/cluster/agent_bundle.h"
#include "profiles/cluster/agent_mint.h"
#include "profiles/cluster/credentials.h"
#include "profiles/cluster/daemon.h"
#include "profiles/cluster/data_dir_lock.h"
#include "profiles/cluster/endpoints.h"
#include "profiles/cluster/key_records.h"
#include "profiles/cluster/logging.h"
#include "raft/raft/zone_persistence.h"
#include "raft/identity.h"
#include "raft/node_id.h"
#include "raft/raft/storage.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "raft/transport/enrollment_client.h"
#include "raft/transport/enrollment_ledger.h"
#include "raft/zone_bringup.h"

namespace torvi::profile::cluster {

namespace fs = std::filesystem;

namespace {


// Looks at the entry itself and does not follow a symbolic link, so a link whose target is gone
// still exists here. A lookup that fails counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Keeps the underlying reason in the list of causes, apart from the message that says what was
// being done.
CliError with_cause(std::string message, std::string cause) {
  return CliError{std::move(message), {std::move(cause)}};
}

// {1, 2} gives "[1, 2]" and an empty list gives "[]".
std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

// Two digits a byte, high half first, so 0x0a becomes "0a" and leading zeros are kept.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace

// ---- reset ----

std::vector<std::string> node_marks(const fs::path& data_dir) {
  // Files, never folder names: a source tree or a backup holds folders called "tls" or "raft"
  // of its own, and none of these files.
  std::vector<std::string> found;
  // Passed to the filesystem calls so that a missing file or folder reads as "not there" instead
  // of throwing.
  std::error_code ec;
  for (const char* file : {".node_id", kDaemonLockFile, "metastore.vesk", "tls/node.pem"}) {
    if (fs::is_regular_file(data_dir / file, ec)) found.emplace_back(file);
  }
  // A zone is a directory holding its log store.
  std::vector<std::string> zones;
  // An unreadable data directory ends the loop with no zones found. The entries use an error code
  // of their own, because a failure on one of them in `ec` would stop the walk and hide the zones
  // after it.
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e) && fs::is_regular_file(it->path() / "raft" / "raft.vesk", e)) {
      zones.push_back(it->path().filename().string() + "/raft/raft.vesk");
    }
  }
  // Directory order is unspecified; sorting keeps the printed list the same from run to run. The
  // fixed files stay in front of the zones.
  std::sort(zones.begin(), zones.end());
  found.insert(found.end(), zones.begin(), zones.end());
  return found;
}

// Runs its checks first and deletes last, so a refusal leaves everything in place. Without `yes`
// it prints what would go and returns success. The data directory and the identity file are
// handled independently: either may be missing, and the other is still removed.
CommandResult run_reset(const fs::path& data_dir, const std::optional<fs::path>& identity_dir,
                        bool yes, std::ostream& out) {
  const fs::path dir = identity_dir ? *identity_dir : raft::identity::default_identity_dir();
  const fs::path identity = dir / "identity.json";
  const fs::path identity_lock = dir / kIdentityLockFile;
  const bool data = path_exists(data_dir);
  const bool ident = path_exists(identity);
  // The lock a daemon left beside the identity file goes with it; a held one is a running node.
  auto drop_identity_lock = [&] {
    std::error_code ec;
    // Does nothing in a dry run or while a daemon holds the lock. The removal is best effort: its
    // error code is not looked at, so a lock that stays behind does not fail the reset.
    if (yes && path_exists(identity_lock) && !identity_holder(dir)) fs::remove(identity_lock, ec);
  };
  if (!data && !ident) {
    drop_identity_lock();
    out << "Nothing to reset — neither " << data_dir.string() << " nor " << identity.string()
        << " exists.\n";
    return {};
  }
  // A path that does not hold a node is most likely a mistyped --data-dir: everything under it
  // would go, and nothing of a node with it.
  const std::vector<std::string> marks = data ? node_marks(data_dir) : std::vector<std::string>{};
  // A data directory that does not exist skips this refusal, so a reset can still clear an
  // identity file left on its own.
  if (data && marks.empty()) {
    return std::unexpected(
        CliError{"reset: " + data_dir.string() +
                     " is not a node's data directory (it holds none of .node_id, daemon.lock, "
                     "metastore.vesk, tls/node.pem, "
                     "or a zone's <zone>/raft/raft.vesk); nothing was removed. Check --data-dir",
                 {}});
  }
  // Deleting the files of a running daemon loses its data and leaves it answering errors.
  const auto holder = data ? data_dir_holder(data_dir) : std::nullopt;
  // A dry run passes here even while the directory is in use; it reports the holder at the end of
  // its preview instead.
  if (holder && yes) return std::unexpected(data_dir_in_use_error("reset", data_dir, *holder));
  // Asked separately from the data directory's holder, since the identity file may be in use by a
  // daemon that runs on another data directory.
  if (auto other = ident && yes ? identity_holder(dir) : std::nullopt) {
    return std::unexpected(CliError{"reset: the identity file " + identity.string() +
                                        " is in use by a running daemon (data directory " + *other +
                                        "); stop that daemon first. Nothing was removed",
                                    {}});
  }
  const fs::path ca_key = data_dir / "tls" / raft::transport::kCaKeyFile;
  if (!yes) {
    out << "`reset` would REMOVE (re-run with --yes to proceed):\n";
    if (data) out << "  data-dir : " << data_dir.string() << "\n";
    if (ident) out << "  identity : " << identity.string() << "\n";
    out << "\nidentity.json survives a data-dir wipe by design, so clearing it too is what a\n"
           "re-found actually needs — otherwise this node auto-rejoins its old cluster stale.\n";
    if (data) {
      out << "\nThe data-dir is a node's: it holds ";
      for (std::size_t i = 0; i < marks.size(); ++i) out << (i ? ", " : "") << marks[i];
      out << ".\n";
    }
    // The founder's CA key is deleted with the directory, so the preview warns about it before the
    // user repeats the command with --yes.
    if (data && path_exists(ca_key)) {
      out << "\nThe data-dir holds the cluster CA key (" << ca_key.string()
          << "): this node founded its\n"
             "cluster. Without that key no node can enroll into the cluster again, and no agent\n"
             "certificate can be issued or revoked; copy the key elsewhere first unless the whole\n"
             "cluster is being retired.\n";
    }
    if (holder) {
      out << "\nNot now: " << data_dir_in_use_error("reset", data_dir, *holder).message
          << "; `--yes` refuses while it runs.\n";
    }
    return {};
  }
  if (data) {
    std::error_code ec;
    // A symbolic link in the data directory's place goes as a link; its target stays.
    fs::remove_all(data_dir, ec);
    // Returning here leaves the identity file untouched, because it is removed only after the data
    // directory is gone.
    if (ec) return std::unexpected(with_cause("removing data-dir " + data_dir.string(), ec.message()));
    out << "removed data-dir : " << data_dir.string() << "\n";
  }
  if (ident) {
    std::error_code ec;
    fs::remove(identity, ec);
    if (ec) return std::unexpected(with_cause("removing identity " + identity.string(), ec.message()));
    out << "removed identity : " << identity.string() << "\n";
  }
  // Comes after the identity file so that the lock goes last, and it also runs when there was a
  // data directory but no identity file.
  drop_identity_lock();
  out << "reset complete — this node is now fresh.\n";
  return {};
}

// ---- enroll-token ----

namespace {

// "2026-12-16T08:00:00Z".
std::string utc_text(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // The text is 20 characters for a four-digit year, plus the terminator, so it fits.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Mints a token that lets one node enroll. The order is lifetime, CA files, token, stored hash,
// then output, so a refusal comes before the accepted set is changed. The token stands alone on
// `out`, and the explanation with a ready command goes to `err`.
CommandResult run_enroll_token(const CommonArgs& args, std::ostream& out, std::ostream& err,
                               std::string_view lifetime_text) {
  namespace rt = raft::transport;
  const auto lifetime = rt::parse_lifetime(lifetime_text);
  if (!lifetime) {
    return std::unexpected(CliError{"--token-lifetime " + std::string(lifetime_text) +
                                        ": expected a whole number followed by s, m, h or d (at most ten years)",
                                    {}});
  }
  const fs::path tls = args.data_dir / "tls";
  const fs::path ca_pem = tls / rt::kCaCertFile;
  const fs::path ca_key = tls / rt::kCaKeyFile;
  // Only a founding boot creates a cluster CA: a token pinned to a CA made here, in a directory
  // that is not the founder's, would be honoured by no cluster.
  if (!path_exists(ca_pem) || !path_exists(ca_key)) {
    if (!path_exists(ca_pem)) {
      return std::unexpected(CliError{
          "enroll-token: no cluster CA found in " + tls.string() +
              " (no ca.pem). Run it with --data-dir of the founder, the node that founded the cluster and "
              "holds its CA; nothing was written",
          {}});
    }
    // A joiner's copy of the CA certificate: a token minted here is honoured by no listener.
    return std::unexpected(CliError{
        "enroll-token: this node does not hold the cluster CA key (tls/ca-key.pem); run it on "
        "the founder",
        {}});
  }
  // The token is made from the certificate's text, which is what ties it to this CA.
  auto cert = read_file(ca_pem);
  if (!cert) return std::unexpected(with_cause("read " + ca_pem.string(), cert.error()));
  auto token = rt::generate_join_token(*cert);
  if (!token) return std::unexpected(CliError{"mint join token: " + token.error(), {}});
  // Stored as a point in time, not a duration: "2h" adds 7200 seconds to the current Unix time.
  // The same value is shown as UTC in the guidance below.
  const std::int64_t expires_at = rt::unix_now() + lifetime->count();
  // Only the hash and the expiry are stored. This comes before the token is printed, so a token
  // the user gets to see has already been recorded.
  if (auto ok = rt::append_join_token_hash(tls / rt::kJoinTokenHashFile, token->hash, expires_at); !ok) {
    return std::unexpected(with_cause("append join-token-hash", ok.error()));
  }
  out << token->token << "\n";
  out.flush();
  // The founder's address as this node's daemon recorded it, when it runs.
  std::string founder = "<FOUNDER_ADDR:PORT>";
  if (args.advertise_addr) {
    founder = *args.advertise_addr;
  } else if (auto holder = data_dir_holder(args.data_dir); holder && holder->bind_addr &&
                                                          !holder->bind_addr->starts_with("0.0.0.0:") &&
                                                          !holder->bind_addr->starts_with("[::]:")) {
    founder = *holder->bind_addr;
  }
  err << "join token minted (pinned to this cluster's CA; appended to the accepted set — a "
         "running founder honors it live, no restart). It enrolls one node and expires in "
      << lifetime_text << " (at " << utc_text(expires_at)
      << "; --token-lifetime). On the new node run one command, with a data\n"
         "directory and an identity directory of its own (two nodes never share either, even on one host):\n"
         "  torvid-cluster --data-dir <NEW_NODE_DATA_DIR> --identity-dir <NEW_NODE_IDENTITY_DIR> "
         "--bind-addr <NEW_NODE_IP:PORT> --advertise-addr <NEW_NODE_ADDR:PORT> --peers "
      << founder << " --token " << token->token << "\n";
  return {};
}

// ---- enroll ----

CommandResult run_enroll(const CommonArgs& args, const std::string& peer_addr,
                         const std::string& token, std::ostream& err) {
  (void)resolve_hostname(args.hostname);  // the certificate names the node by its id
  const fs::path tls = args.data_dir / "tls";
  if (!wire::is_valid_utf8(tls.string())) {
    return std::unexpected(CliError{"tls dir must be UTF-8", {}});
  }
  // Worked out before a node id is read or minted, so a malformed address fails without leaving an
  // id behind.
  auto target = enroll_port_addr(peer_addr);
  if (!target) return std::unexpected(target.error());
  // One node id per data directory: the certificate, the memberships and .node_id agree.
  MintedNodeId minted(args.data_dir);
  auto node_id = raft::read_or_mint_node_id(args.data_dir);
  if (!node_id) return std::unexpected(CliError{"read_or_mint_node_id: " + node_id.error(), {}});
  auto joined = raft::transport::join_cluster_and_provision_tls(*target, token, *node_id, tls);
  if (!joined) {
    // Only the founder (the CA holder, started with --accept-enrollments) enrolls: another member
    // has no listener there.
    const std::string why = joined.error().to_string();
    // Recognised by the wording of the transport's error. If that wording changes, the error is
    // still reported but loses the hint about which address to give.
    const bool unreached = why.find("JoinCluster connect failed") != std::string::npos;
    return std::unexpected(CliError{
        "enroll against " + *target + ": " + why +
            (unreached ? ". Enrollment is served only by the founder (the node holding the cluster "
                         "CA, started with --accept-enrollments) on its data-plane port plus one: "
                         "give the founder's address, not another member's"
                       : ""),
        {}});
  }
  // Reached only after a successful join; the returns above leave without it. Keep this call after
  // the join if steps are added.
  minted.keep();
  err << "enrolled: cluster cert written to " << tls.string()
      << ". This node can now boot into the mTLS federation — set `--peers <cluster-member>` "
         "and start it normally.\n";
  return {};
}

// ---- doctor ----

namespace {

// The node id kept in the data directory, read without minting one; none when it is not there.
std::optional<std::uint64_t> stored_node_id(const fs::path& data_dir) {
  auto raw = read_file(data_dir / raft::kNodeIdFile);
  // Accepts exactly eight bytes; a file that cannot be read or has another length counts as no id
  // at all.
  if (!raw || raw->size() != 8) return std::nullopt;
  std::uint64_t id = 0;
  // The first byte is the most significant: seven bytes that end in 0x01 followed by 0x02 give
  // 258. Reading them as unsigned keeps a byte of 0x80 or more from spreading its sign over the
  // higher bits.
  for (unsigned char byte : *raw) id = (id << 8) | byte;
  return id;
}

// Names each member of the zone left at this node's address under another id, with the line that
// removes it (run with `options`), or says why that could not be checked. True when one was named.
bool report_members_at_own_address(const std::string& zone, const ZoneMembersLookup& lookup,
                                   const std::string& options, std::ostream& out) {
  const std::string head = "  members at this node's address: ";
  auto seen = lookup(zone);
  // A check that could not be made is printed and answers false, so it does not turn the zone into
  // an alarmed one.
  if (!seen) {
    out << head << "not checked — " << seen.error() << "\n";
    return false;
  }
  if (seen->own_address.empty()) {
    out << head
        << "not checked — neither the daemon nor the zone's leader knows this node's address\n";
    return false;
  }
  const auto found = raft::members_at_own_address(seen->own_id, seen->own_address, seen->config);
  for (const auto& m : found) {
    out << "  ALARM  STALE_MEMBER: "
        << raft::member_at_own_address_text(zone, m, seen->own_address, seen->via, options) << "\n";
  }
  // Members without a known address cannot be compared with this node's, so they are listed as
  // unchecked. While there are any, the line that says nobody else is here is not printed, as it
  // would claim more than was checked.
  std::vector<std::uint64_t> unmapped;
  for (const auto* list : {&seen->config.voters(), &seen->config.learners()}) {
    for (const auto& n : *list) {
      if (n.id() != seen->own_id && n.address().empty()) unmapped.push_back(n.id());
    }
  }
  if (!unmapped.empty()) {
    out << head << "nodes " << id_list(unmapped)
        << " not checked — neither the daemon nor the zone's leader knows where they are\n";
  } else if (found.empty()) {
    out << head << "none but this node (" << seen->own_address << ")\n";
  }
  return !found.empty();
}

}  // namespace

// Audits the zones found on disk and counts those with an alarm. Alarms are part of the report and
// of the returned summary, not errors; an error means that the audit itself could not be done.
// With `zone` set, only that zone is looked at. `members` may be empty, and the address check is
// then left out.
std::expected<DoctorSummary, CliError> run_doctor(const fs::path& data_dir,
                                                  const std::optional<std::string>& zone,
                                                  std::ostream& out,
                                                  const ZoneMembersLookup& members) {
  std::error_code ec;
  (void)fs::status(data_dir, ec);
  if (ec) {
    return std::unexpected(
        CliError{"doctor: --data-dir " + data_dir.string() + " does not exist", {}});
  }
  fs::directory_iterator it(data_dir, ec);
  if (ec) {
    return std::unexpected(with_cause("doctor: read_dir(" + data_dir.string() + ")", ec.message()));
  }
  std::vector<std::string> names;
  // A folder counts as a zone when it holds raft/raft.vesk, the same sign node_marks uses. Names
  // that are not valid UTF-8 are passed over.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!wire::is_valid_utf8(name)) continue;
    if (!path_exists(data_dir / name / "raft" / "raft.vesk")) continue;
    if (zone && name != *zone) continue;
    names.push_back(name);
  }
  // A failed step turns the iterator into the end iterator, so the loop just stops. Without this
  // test a listing that broke off halfway would be audited as if it were complete.
  if (ec) return std::unexpected(CliError{ec.message(), {}});
  std::sort(names.begin(), names.end());
  // Finding no zone is a success with an all-zero summary, provided that the directory carries at
  // least one mark of a node.
  if (names.empty()) {
    if (zone) {
      out << "doctor: no zone '" << *zone << "' found under " << data_dir.string() << "\n";
    } else {
      out << "doctor: no zones found under " << data_dir.string()
          << " (looking for <zone>/raft/raft.vesk)\n";
    }
    // A directory no node ever wrote to is a mistyped --data-dir, not a node without zones: a
    // script must not read it as healthy.
    if (node_marks(data_dir).empty()) {
      return std::unexpected(CliError{
          "doctor: " + data_dir.string() +
              " is not a node's data directory (it holds none of .node_id, daemon.lock, "
              "metastore.vesk, tls/node.pem, or a zone's <zone>/raft/raft.vesk); nothing was "
              "audited. Check --data-dir",
          {}});
    }
    return DoctorSummary{};
  }
  out << "# Doctor — " << names.size() << " zone(s) under " << data_dir.string() << "\n\n";
  // Empty when the id file is missing or malformed. The test for a removed member is then skipped,
  // as there is no id to look for.
  const std::optional<std::uint64_t> own_id = stored_node_id(data_dir);
  // A running daemon holds every store it serves: that is no fault of the zone, only a zone the
  // audit cannot read.
  const auto holder = data_dir_holder(data_dir);
  // The directory may be held by something other than a daemon; a store that will not open then
  // counts as an alarm, not as normal operation.
  const bool daemon_runs = holder && holder->daemon;
  // Zones whose store a running daemon holds. They are counted apart from the alarmed ones so that
  // the summary does not call unread logs healthy.
  int held = 0;
  DoctorSummary summary;
  summary.total = static_cast<int>(names.size());
  // A zone that stopped on its own while the daemon ran (its files closed, so they open here).
  const auto report_stopped = [&](const std::string& name) {
    // No record means the zone did not stop on its own, and nothing is printed. The answer tells
    // the caller whether to count the zone as alarmed.
    auto reason = raft::read_stopped_record(data_dir / name);
    if (!reason) return false;
    out << "  ALARM  STOPPED: zone '" << name << "' stopped on this node while the daemon ran: " << *reason
        << "\n  RECOVERY: free space on the disk (or give back write access to " << (data_dir / name).string()
        << "); a running daemon opens the zone again on its next use, or restart the daemon.\n";
    return true;
  };
  for (const auto& name : names) {
    const fs::path raft_dir = data_dir / name / "raft";
    auto storage = raft::RaftStorage::open(raft_dir);
    if (!storage) {
      out << "## zone '" << name << "'\n";
      // The same failure to open has two meanings: with a daemon running it is expected and is
      // reported as HELD, without one it raises the STORAGE_LOCKED alarm.
      if (daemon_runs) {
        ++held;
        out << "  HELD: the daemon running on this data directory"
            << (holder->bind_addr ? " (serving on " + *holder->bind_addr + ")" : std::string())
            << " holds raft storage at " << (raft_dir / "raft.vesk").string()
            << "; its log figures are read only while the daemon is stopped\n";
      } else {
        out << "  ALARM  STORAGE_LOCKED: could not open raft storage at "
            << (raft_dir / "raft.vesk").string() << " — is the daemon still running?  "
            << storage.error().to_string() << "\n";
      }
      // Read from a record in the zone's folder, not from the store, so it works although the
      // store did not open.
      const bool stopped = report_stopped(name);
      // The daemon that holds the store knows the members it cannot show.
      bool alarmed = !daemon_runs || stopped;
      if (members &&
          report_members_at_own_address(name, members, node_command_options(data_dir), out)) {
        alarmed = true;
      }
      out << "\n";
      // Added once for the zone however many alarms were printed, so `alarmed` cannot exceed
      // `total`.
      if (alarmed) ++summary.alarmed;
      continue;
    }
    // From here on the store is open, and a failed read ends the whole audit with an error: the
    // remaining zones are not looked at and no summary is printed.
    auto state = (*storage)->initial_state_impl();
    if (!state) {
      return std::unexpected(
          CliError{"zone '" + name + "': initial_state: " + state.error().to_string(), {}});
    }
    auto last = (*storage)->last_index_impl();
    if (!last) {
      return std::unexpected(
          CliError{"zone '" + name + "': last_index: " + last.error().to_string(), {}});
    }
    auto first = (*storage)->first_index_impl();
    if (!first) {
      return std::unexpected(
          CliError{"zone '" + name + "': first_index: " + first.error().to_string(), {}});
    }
    out << "## zone '" << name << "'\n"
        << "  voters     = " << id_list(state->conf_state.voters) << "\n"
        << "  learners   = " << id_list(state->conf_state.learners) << "\n"
        << "  term       = " << state->hard_state.term << "\n"
        << "  commit     = " << state->hard_state.commit << "\n"
        << "  log_first  = " << *first << "\n"
        << "  log_last   = " << *last << "\n";
    bool alarmed = false;
    const auto& cs = state->conf_state;
    // Used to look for this node in the voters and learners and also in the outgoing voters and
    // next learners of a joint membership change, so a node in the middle of a change is not taken
    // for a removed one. A membership without voters and learners does not count as a removal; for
    // that, the removal record has to exist.
    const auto has = [](const std::vector<std::uint64_t>& ids, std::uint64_t id) {
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // A membership that no longer names this node: the zone removed it, and the daemon will not
    // serve it from this copy.
    // The daemon also records a removal it learnt from a peer before its copy applied it.
    const bool removed = own_id && ((!(cs.voters.empty() && cs.learners.empty()) &&
                                     !has(cs.voters, *own_id) && !has(cs.learners, *own_id) &&
                                     !has(cs.voters_outgoing, *own_id) && !has(cs.learners_next, *own_id)) ||
                                    raft::read_removal_record(data_dir, name).has_value());
    // Judged from the last log index alone.
    auto resumable = raft::check_zone_resumable_from_indices(*last);
    // One of the three outcomes is printed. A log that cannot be resumed is reported as STALE_LOG
    // even if the node was also removed, since REMOVED is tested only for a resumable log.
    if (resumable && removed) {
      alarmed = true;
      out << "  ALARM  REMOVED: this node (node " << *own_id << ") is not a member of zone '"
          << name
          << "': it was removed from the zone and does not serve it\n"
             "  RECOVERY: a removed node does not join again under its old identity (once it left every "
             "zone it shared, its certificate is revoked). To serve the zone from this machine, enroll a new "
             "node: mint a join token on the CA holder (`torvid-cluster enroll-token`), then start a daemon "
             "with a new data directory and `--peers <member_addr> --token <token>`; or leave it as it is.\n";
    } else if (resumable) {
      out << "  OK\n";
    } else {
      alarmed = true;
      out << "  ALARM  STALE_LOG: " << resumable.error()
          << "\n  RECOVERY: stop the daemon, then either\n  (a) run `torvid-cluster join "
             "<leader_node_id>@<leader_addr> "
          << name
          << " /<mount> --data-dir <data_dir> --no-tls` against the leader, then restart, or\n"
             "  (b) `rm -rf "
          << (data_dir / name).string() << "` (this zone only) and restart in static mode.\n";
    }
    // Asked in addition to the outcome above, so a zone shown as OK can still be alarmed because
    // it stopped while the daemon ran.
    if (report_stopped(name)) alarmed = true;
    const std::size_t member_count =
        state->conf_state.voters.size() + state->conf_state.learners.size();
    // With a single member there is nobody else who could be left at this address, so the lookup
    // is spared.
    if (members && member_count > 1 &&
        report_members_at_own_address(name, members, node_command_options(data_dir), out)) {
      alarmed = true;
    }
    if (alarmed) ++summary.alarmed;
    out << "\n";
  }
  // The closing sentence goes by severity: alarms first, then zones that were not read, and
  // "healthy" only when there are neither.
  out << "Summary: " << summary.alarmed << " alarmed / " << summary.total << " total zone(s).  ";
  if (summary.alarmed > 0) {
    out << "See per-zone RECOVERY hints above.";
  } else if (held > 0) {
    out << "The running daemon holds " << held
        << " zone(s) whose logs were not read: stop it, then run doctor again to audit them.";
  } else {
    out << "All zones look healthy.";
  }
  out << "\n";
  return summary;
}

// ---- auth (offline) ----

CommandResult run_auth_offline(const AuthCmd& cmd, const CommonArgs& args,
                               const std::optional<std::string>& env_secret,
                               const CredentialStoreOpener& open, std::ostream& out,
                               std::ostream& err) {
  namespace rt = raft::transport;
  // Agent revocation is settled first and returns on its own, as it needs no API-key secret. The
  // other commands go on to find the secret, choose the credential zone, open its store, run and
  // close it.
  const fs::path tls = args.data_dir / "tls";
  // Agent revocation needs no API-key secret, but only the CA holder's list reaches the other
  // nodes: anywhere else it would print "revoked" for a certificate that keeps working.
  if (const auto* revoke = std::get_if<auth_cmd::Revoke>(&cmd); revoke && revoke->agent) {
    const std::string& name = *revoke->agent;
    // The name becomes part of the record's key and selects the bundle to read, so it is validated
    // before either use.
    if (auto ok = contracts::validate_agent_name(name); !ok) {
      return std::unexpected(CliError{"revoke agent: " + ok.error(), {}});
    }
    if (!path_exists(tls / rt::kCaKeyFile)) {
      return std::unexpected(
          CliError{"revoke agent " + name +
                       ": this node does not hold the cluster CA, whose revocation list is the one "
                       "every node refreshes, "
                       "and it cannot call the CA holder (" +
                       (args.no_tls ? std::string("--no-tls") : std::string("no tls/node.pem")) +
                       "); " + revoke_agent_elsewhere_hint(name),
                   {}});
    }
    // The serial to revoke is read from the agent's bundle in this data directory; without a
    // readable bundle the command stops before it has changed anything.
    auto bundle = read_agent_bundle_cert(args.data_dir, name);
    if (!bundle) return std::unexpected(bundle.error());
    const fs::path revoked = rt::revoked_serials_path(args.data_dir);
    // The serial is recorded before the agent's record is removed. If the second step fails, the
    // certificate is already on the list and only the listing is out of date; the other way round,
    // a failure would leave a valid certificate without a visible agent.
    if (auto ok = rt::add_revoked_serial(revoked, bundle->serial); !ok) {
      return std::unexpected(CliError{"record revoked serial: " + ok.error(), {}});
    }
    // The agent's record goes with its certificate, as a key's record goes with the key: the
    // listing no longer shows the agent, and the name may be minted again.
    const std::string zone = args.no_tls ? "root" : "__control__";
    // Run on the spot, so that any failure in opening or removing ends up as one text for the
    // message below, which has to say that the certificate is revoked already.
    auto freed = [&]() -> std::expected<void, std::string> {
      if (!open) return std::unexpected(std::string("this build cannot open the credential zone"));
      auto opened = open(args, zone);
      if (!opened) {
        std::string why = opened.error().message;
        // Flattens the causes into one line, as in "message: first cause: second cause".
        for (const auto& cause : opened.error().causes) why += ": " + cause;
        return std::unexpected(why);
      }
      auto gone = opened->store->remove(std::string(auth::kAgentAuthzPrefix) + name);
      // Closed before the result is looked at, so a failed removal does not leave the zone open.
      // `close` may be empty.
      if (opened->close) opened->close();
      if (!gone) return std::unexpected(gone.error().to_string());
      return {};
    }();
    if (!freed) {
      return std::unexpected(
          CliError{"revoke agent " + name + ": its certificate is revoked (serial " +
                       hex_of(bundle->serial) + " in " + revoked.string() +
                       "), but its record agent:" + name + " in the " + zone +
                       " zone was not removed, so `auth list` still shows it and a new mint of the "
                       "name is refused: " +
                       freed.error() + ". Run the revoke again with the daemon stopped",
                   {}});
    }
    err << "revoked agent cert subject=agent:" << name << " serial=" << hex_of(bundle->serial)
        << " -> " << revoked.string()
        << "\nThe daemon of this data directory serves the list to every node, which refuses the "
           "certificate from "
           "its next revocation-list refresh (within 10 s).\n";
    out << "revoked\n";
    return {};
  }
  auto secret = effective_api_key_secret(tls, env_secret ? env_secret->c_str() : nullptr);
  // Without a data directory the secret is not what is missing: a forgotten or mistyped
  // --data-dir is.
  if (std::error_code ec; !secret && !fs::is_directory(args.data_dir, ec)) {
    return std::unexpected(CliError{"auth: no data directory at " + args.data_dir.string() +
                                        " (a node's holds the cluster's API-key secret in "
                                        "tls/api-key-secret); pass --data-dir with the "
                                        "node's data directory, the one its daemon runs on",
                                    {}});
  }
  // By now the data directory is known to exist, so the secret itself is what is missing.
  if (!secret) {
    return std::unexpected(CliError{
        "no cluster API-key secret found: set TORVI_API_KEY_SECRET, or run this on a node that "
        "has enrolled (enrollment writes tls/api-key-secret). A key is looked up by its HMAC "
        "under that secret, so a mismatch mints a key the daemon will never recognise",
        {}});
  }
  // The zone has to be the one the daemon reads its keys from. With --no-tls it stays "root".
  // Otherwise a directory with root/raft but no node certificate also uses "root", a joiner is
  // refused, and the rest use "__control__".
  std::string zone = "root";
  // A copy, because the choice below may switch it to plaintext while the caller's arguments are
  // const.
  CommonArgs open_args = args;
  if (!args.no_tls) {
    // A node certificate without the CA key marks a joiner. The test comes before the zone is
    // opened, so nothing is written to its copy.
    if (path_exists(tls / rt::kNodeCertFile) && !path_exists(tls / rt::kCaKeyFile)) {
      return std::unexpected(CliError{
          "this node is an enrolled joiner (holds a node cert but not the cluster CA key); "
          "offline `auth` cannot write cluster auth state here. Run the mint against the live "
          "daemon (start it — the write forwards to the founder over consensus), or run it on "
          "the founder.",
          {}});
    }
    if (!path_exists(tls / rt::kNodeCertFile) && path_exists(args.data_dir / "root" / "raft")) {
      // A node that has served without ever having TLS material (serve-local, --no-tls) reads
      // its keys from the root zone; a key put elsewhere would never be found.
      err << "this node has served without TLS (no tls/node.pem): its credentials live in the root zone\n";
      // It holds no cluster CA either: open it as it serves, in plaintext.
      open_args.no_tls = true;
    } else {
      // Reached by the founder, which holds both files, and by a directory without a node
      // certificate and without a root zone; the second case gets the note below.
      zone = "__control__";
      if (!path_exists(tls / rt::kNodeCertFile)) {
        err << "no TLS material here yet: writing to the control zone a TLS node reads; for a node that "
               "will serve without TLS (serve-local, --no-tls) pass --no-tls\n";
      }
    }
  }
  // Checks that need no store come first, so a refused command never opens the data directory.
  if (const auto* revoke = std::get_if<auth_cmd::Revoke>(&cmd)) {
    // Equal answers mean that both were given or neither was; either way the key to revoke is not
    // determined.
    if (revoke->key.has_value() == revoke->key_hash.has_value()) {
      return std::unexpected(
          CliError{"revoke: pass exactly one of --key, --key-hash, or --agent", {}});
    }
    if (revoke->key_hash) {
      if (auto ok = check_key_hash_text(*revoke->key_hash); !ok) return std::unexpected(CliError{ok.error(), {}});
    }
  }
  if (!open) {
    return std::unexpected(CliError{
        "offline `auth` needs the credential zone (" + zone +
            "), which this build cannot open yet; agent revocation (`auth revoke --agent`) works",
        {}});
  }
  // Opened with the adjusted arguments, not with `args`, so a node that served without TLS is
  // opened in plaintext.
  auto opened = open(open_args, zone);
  if (!opened) return std::unexpected(opened.error());
  // Refers into `opened`, so it must not be used once the zone has been closed below.
  kernel::AuthKeyStore& store = *opened->store;
  // The command runs inside a lambda so that its many early returns all lead to the close below. A
  // return placed directly in the outer function after the open would skip it.
  auto result = [&]() -> CommandResult {
    if (std::holds_alternative<auth_cmd::List>(cmd)) {
      auto entries = store.list();
      if (!entries) return std::unexpected(CliError{"list: " + entries.error().to_string(), {}});
      print_key_records(*entries, out);
      return {};
    }
    if (const auto* revoke = std::get_if<auth_cmd::Revoke>(&cmd)) {
      // A plain key is turned into its HMAC under the cluster secret, which is the name its record
      // is stored under; a given hash has had its form checked above and is used as it is.
      const std::string hash =
          revoke->key ? auth::hash_key(*secret, *revoke->key) : *revoke->key_hash;
      // Looked up before the removal, so an unknown key is answered with its own text and not with
      // "revoked".
      auto before = store.get(hash);
      if (!before) return std::unexpected(CliError{"revoke: " + before.error().to_string(), {}});
      if (!before->has_value()) return std::unexpected(CliError{no_such_key_text(revoke->key_hash), {}});
      if (auto gone = store.remove(hash); !gone) {
        return std::unexpected(CliError{"revoke: " + gone.error().to_string(), {}});
      }
      out << "revoked\n";
      return {};
    }
    // List and Revoke have returned by now, so the command must be a Mint; std::get would throw
    // for any other alternative.
    const auto& mint = std::get<auth_cmd::Mint>(cmd);
    if (mint.subject_type != "user" && mint.subject_type != "agent" &&
        mint.subject_type != "service") {
      return std::unexpected(
          CliError{"--subject-type " + mint.subject_type + ": expected user, agent or service", {}});
    }
    std::optional<std::uint64_t> expires;
    if (mint.expires_in_days) {
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      // An absolute time in milliseconds: 30 days add 30 * 86400000 = 2592000000 to the current
      // time. A clock set before 1970 counts as 0, which keeps the unsigned sum from wrapping.
      // Without --expires-in-days the record has no expiry.
      expires = *mint.expires_in_days * 86400000ULL + static_cast<std::uint64_t>(now > 0 ? now : 0);
    }
    if (mint.subject_type == "agent") {
      // Refused instead of ignored, so that nobody believes an agent was given zone grants.
      if (!mint.zones.empty() || mint.admin) {
        return std::unexpected(CliError{
            "an agent cert is a pure identity and carries no authorization; --zone / --admin do "
            "not apply. Mint a --subject-type user or service key for a principal that needs "
            "zone grants.",
            {}});
      }
      if (auto ok = contracts::validate_agent_name(mint.subject_id); !ok) {
        return std::unexpected(CliError{"mint agent: " + ok.error(), {}});
      }
      auth::AuthKeyRecord record;
      record.key_id = random_uuid();
      record.name = mint.name;
      record.subject_type = auth::SubjectType::Agent;
      record.subject_id = mint.subject_id;
      record.expires_at_ms = expires;
      // Both CA files are read and the certificate is generated before the record is stored. On a
      // node without the CA the mint therefore fails without leaving a record that blocks the
      // name.
      auto ca = read_file(tls / rt::kCaCertFile);
      if (!ca) {
        return std::unexpected(with_cause("agent certs are issued on the founder (it holds the "
                                          "CA): reading " + tls.string() + "/ca.pem",
                                          ca.error()));
      }
      auto ca_key = read_file(tls / rt::kCaKeyFile);
      if (!ca_key) {
        return std::unexpected(with_cause("agent certs need the CA private key, present only on "
                                          "the founder: reading " + tls.string() + "/ca-key.pem",
                                          ca_key.error()));
      }
      auto cert = rt::generate_agent_cert(mint.subject_id, *ca, *ca_key);
      if (!cert) return std::unexpected(CliError{"generate agent cert: " + cert.error(), {}});
      // Comes before the bundle is written, so a name that is refused as taken does not get its
      // existing bundle replaced.
      if (auto ok = auth::mint_agent_authz(store, record, mint.allow_existing); !ok) {
        return std::unexpected(CliError{"mint agent: " + auth::mint_error_text(ok.error()), {}});
      }
      auto dir = write_agent_bundle(args.data_dir, mint.subject_id, cert->cert_pem, cert->key_pem,
                                    *ca);
      if (!dir) return std::unexpected(CliError{dir.error(), {}});
      // Just the folder of the bundle goes to `out`; what its files are for is told on `err`.
      out << dir->string() << "\n";
      err << "minted agent cert subject=agent:" << mint.subject_id << " -> " << dir->string()
          << "\nThe agent presents agent.pem + agent-key.pem and trusts the server via ca.pem.\n";
      return {};
    }
    auto record = build_key_record(mint.subject_type, mint.subject_id, mint.zones, mint.admin,
                                   expires, mint.name);
    if (!record) return std::unexpected(CliError{record.error(), {}});
    // The key is hashed under the same secret that revoke uses, so a key minted here can later be
    // revoked by its text.
    auto minted = auth::mint_key(store, *secret, *record, mint.allow_existing);
    if (!minted) return std::unexpected(CliError{"mint: " + auth::mint_error_text(minted.error()), {}});
    // The key is in no other output and is not stored, so it is written and flushed before the
    // explanation.
    out << minted->key << "\n";
    out.flush();
    err << "minted key_id=" << minted->record.key_id << " hash=" << minted->key_hash
        << " subject=" << mint.subject_type << ":" << mint.subject_id
        << " zones=" << format_zone_grants(minted->record.zone_perms)
        << "\nThis key will not be shown again - it is stored only as an HMAC.\n";
    if (zone == "__control__") err << kTlsNodesTakeNoKeys;
    return {};
  }();
  // Runs after success and failure alike. `result` owns its message, so it stays valid after the
  // store is closed.
  if (opened->close) opened->close();
  return result;
}

}  // namespace torvi::profile::cluster
