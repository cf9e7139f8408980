/*
 * Derives addresses by splitting host:port text at its last colon: effective_bind_addr settles one
 * bind address from the options, and the enrollment, dial and port helpers compute theirs from
 * such an address. reach_of combines it with what the data directory holds into a DaemonReach,
 * which local_daemon_target and ca_holder_candidates take as input. Candidate lists put this
 * host's own daemon first. The remaining helpers turn paths into shell-ready option text. Nothing
 * is kept between calls, so two calls can differ when the files, or the working directory behind a
 * relative path, change in between.
 */
#include "profiles/cluster/endpoints.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/transport_primitives/peer_address.h"
#include "profiles/cluster/text.h"
#include "raft/identity.h"

namespace torvi::profile::cluster {

namespace {

constexpr std::uint16_t kDefaultPort = 2126;


// Why a port text does not parse, in the words of an integer parser.
std::optional<std::string> port_parse_error(std::string_view p) {
  // One sign is dropped, so "+80" reads as 80, "+" alone ends as the empty-string case, and "++80"
  // fails on its second sign.
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return "cannot parse integer from empty string";
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit: v is at most 65535 before the next step, so it peaks at 655359 and
    // cannot wrap 32 bits however long the text is. The first problem met decides the message, so
    // "99999x" is too large rather than an invalid digit.
    if (v > 65535) return "number too large to fit in target type";
  }
  return std::nullopt;
}

// Any error reading the file's metadata counts as absent.
bool file_present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open need not set errno; ENOENT then stands in, so the reason is not the text for
  // success.
  if (!in) return std::unexpected(std::string(std::strerror(errno ? errno : ENOENT)));
  std::ostringstream ss;
  // Inserting an empty buffer sets failbit on ss, not on in, so an empty file comes back as an
  // empty string and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read error"));
  return ss.str();
}

std::optional<std::uint16_t> port_of(std::string_view addr) {
  // The last colon is the one before the port, so "[fd00::1]:2126" gives 2126. Without a colon p
  // stays empty, which ends as no port.
  const auto colon = addr.rfind(':');
  std::string_view p =
      colon == std::string_view::npos ? std::string_view{} : addr.substr(colon + 1);
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::string effective_bind_addr(const CommonArgs& args) {
  if (args.bind_addr) return *args.bind_addr;
  std::uint16_t port = kDefaultPort;
  if (args.advertise_addr) {
    if (auto p = port_of(*args.advertise_addr)) port = *p;
  }
  return "0.0.0.0:" + std::to_string(port);
}

std::string dial_address_for_bind(const std::string& bind_addr) {
  const auto colon = bind_addr.rfind(':');
  if (colon == std::string::npos) return bind_addr;
  // Brackets stay in the host, so "[::]:7004" is compared as "[::]", while ":2126" has an empty
  // host and is dialled on IPv4 loopback.
  const std::string_view host(bind_addr.data(), colon);
  const std::string port = bind_addr.substr(colon + 1);
  if (host == "0.0.0.0" || host.empty()) return "127.0.0.1:" + port;
  if (host == "[::]" || host == "::") return "[::1]:" + port;
  return bind_addr;
}

std::expected<std::string, CliError> enroll_port_addr(std::string_view addr) {
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(CliError{"address '" + std::string(addr) + "' is not host:port", {}});
  }
  const auto port_text = addr.substr(colon + 1);
  if (auto why = port_parse_error(port_text)) {
    return std::unexpected(CliError{
        "address '" + std::string(addr) + "' has a non-numeric port: " + *why, {}});
  }
  // The dereference relies on port_of accepting exactly the texts port_parse_error passes; a
  // change to one parser has to be made in the other.
  const std::uint16_t port = *port_of(addr);
  if (port == 65535) {
    return std::unexpected(CliError{
        "data-plane port 65535 leaves no room for the +1 enrollment port", {}});
  }
  // The port is written anew from its number, so "host:+80" becomes "host:81"; the host part is
  // copied as it is, brackets included.
  return std::string(addr.substr(0, colon)) + ":" + std::to_string(port + 1);
}

std::uint16_t bind_port(const CommonArgs& args) {
  return port_of(effective_bind_addr(args)).value_or(kDefaultPort);
}

std::expected<std::string, CliError> effective_enroll_addr(const CommonArgs& args) {
  return enroll_port_addr(effective_bind_addr(args));
}

DaemonReach reach_of(const CommonArgs& args) {
  DaemonReach r;
  const auto tls = args.data_dir / "tls";
  // --no-tls hides the node certificate but not the CA key below, which is reported from the file
  // alone.
  r.node_cert = !args.no_tls && file_present(tls / "node.pem");
  r.ca_key = file_present(tls / "ca-key.pem");
  r.holder = data_dir_holder(args.data_dir);
  // A stopped node is still named by its own address: a message about it must not send the
  // operator to the default port.
  std::string bind;
  // An advertise address without a usable port still takes this branch and gives the default port;
  // the addresses recorded in the data directory are not consulted then.
  if (args.bind_addr || args.advertise_addr) {
    bind = effective_bind_addr(args);
  } else if (r.holder && r.holder->bind_addr) {
    bind = *r.holder->bind_addr;
  } else if (auto last = last_daemon_bind_addr(args.data_dir)) {
    bind = *last;
  } else {
    bind = effective_bind_addr(args);
  }
  if (port_of(bind)) r.local_endpoint = "https://" + dial_address_for_bind(bind);
  return r;
}

std::optional<std::string> self_daemon_endpoint(const CommonArgs& args) {
  return reach_of(args).local_endpoint;
}

std::expected<NodeTls, CliError> load_node_tls(const std::filesystem::path& data_dir) {
  const auto tls = data_dir / "tls";
  NodeTls out;
  // Each pair ties a file to the field it fills. The first unreadable file ends the loop, so the
  // order decides which one the error names.
  for (auto [name, into] : {std::pair{"node.pem", &out.node_cert_pem},
                            std::pair{"node-key.pem", &out.node_key_pem},
                            std::pair{"ca.pem", &out.ca_pem}}) {
    const auto path = tls / name;
    auto text = read_file(path);
    if (!text) return std::unexpected(CliError{"read " + path.string(), {text.error()}});
    *into = std::move(*text);
  }
  return out;
}

std::expected<LocalDaemonTarget, CliError> local_daemon_target(const CommonArgs& args,
                                                               const DaemonReach& reach) {
  // Checked before any file is read, so a bind address without a port is reported as such even
  // when the TLS files are missing too.
  if (!reach.local_endpoint) {
    return std::unexpected(
        CliError{"cannot derive the local daemon endpoint from bind addr", {}});
  }
  auto tls = load_node_tls(args.data_dir);
  if (!tls) return std::unexpected(tls.error());
  return LocalDaemonTarget{*reach.local_endpoint, std::move(*tls)};
}

std::expected<LocalDaemonTarget, CliError> local_daemon_target(const CommonArgs& args) {
  return local_daemon_target(args, reach_of(args));
}

std::string shell_word(const std::string& text) {
  // Empty text is not plain: unquoted it would vanish from the command line, so it becomes ''. The
  // lambda takes unsigned char because std::isalnum is undefined for negative values.
  const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("_./:@%+=,-").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (plain) return text;
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string node_command_options(const std::filesystem::path& data_dir, bool name_default) {
  std::string options;
  // Paths compare element by element without being resolved, so another spelling of the default
  // directory is still named.
  if (name_default || data_dir != std::filesystem::path(std::string(kDefaultDataDir)))
    options = " --data-dir " + shell_word(data_dir.string());
  if (!file_present(data_dir / "tls" / "node.pem")) options += " --no-tls";
  return options;
}

std::string logged_node_command_options(const std::filesystem::path& data_dir) {
  // Compared before the path is made absolute, because the absolute form of a relative default
  // would no longer match it.
  if (data_dir == std::filesystem::path(std::string(kDefaultDataDir)))
    return node_command_options(data_dir, false);
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(data_dir, ec);
  return node_command_options(ec ? data_dir : absolute.lexically_normal(), false);
}

std::filesystem::path identity_dir_of(const CommonArgs& args) {
  return args.identity_dir ? *args.identity_dir : raft::identity::default_identity_dir();
}

std::expected<std::vector<std::string>, CliError> founder_candidate_endpoints(
    const CommonArgs& args) {
  std::vector<std::string> list;
  std::string_view rest = args.peers;
  for (;;) {
    const auto comma = rest.find(',');
    const auto piece = trim_ws(rest.substr(0, comma));
    if (!piece.empty()) list.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A failed load is not an error here: the list then rests on --peers alone.
  if (auto id = raft::identity::load(identity_dir_of(args))) {
    for (const auto& p : id->peers) {
      if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    }
  }
  // Having no peers is a success with an empty list, settled before the parser would be given an
  // empty string.
  if (list.empty()) return std::vector<std::string>{};
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) joined += (i ? "," : "") + list[i];
  // The pieces are parsed as one list, so a single bad entry, from --peers or the identity file,
  // fails the whole call.
  auto parsed = transport_primitives::PeerAddress::parse_peer_list_operator(joined, true);
  if (!parsed) {
    return std::unexpected(
        CliError{"parse peers for remote agent mint: " + parsed.error().to_string(), {}});
  }
  std::vector<std::string> out;
  for (const auto& p : *parsed) out.push_back(p.endpoint);
  return out;
}

std::string founder_peers(const CommonArgs& args) {
  // Unlike founder_candidate_endpoints this does not merge: the identity file is read just when
  // --peers is blank, and nothing is parsed.
  if (!trim_ws(args.peers).empty()) return args.peers;
  std::string joined;
  if (auto id = raft::identity::load(identity_dir_of(args))) {
    for (const auto& p : id->peers) joined += (joined.empty() ? "" : ",") + p;
  }
  return joined;
}

std::vector<std::string> ca_holder_addresses(const std::vector<std::string>& committed,
                                             const std::vector<std::string>& recorded, std::string_view self) {
  auto bare = [](std::string_view a) {
    for (std::string_view scheme : {"https://", "http://"}) {
      if (a.starts_with(scheme)) return a.substr(scheme.size());
    }
    return a;
  };
  std::vector<std::string> out;
  for (const auto* list : {&committed, &recorded}) {
    for (const auto& m : *list) {
      const std::string_view addr = bare(trim_ws(m));
      if (addr.empty() || addr == bare(self) || !port_of(addr)) continue;
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.emplace_back(addr);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, CliError> ca_holder_candidates(const CommonArgs& args,
                                                                       const DaemonReach& reach,
                                                                       const std::vector<std::string>& committed) {
  auto founders = founder_candidate_endpoints(args);
  if (!founders) return std::unexpected(founders.error());
  std::vector<std::string> candidates;
  if (reach.local_endpoint) candidates.push_back(*reach.local_endpoint);
  // With no local endpoint self is empty and leaves nothing more out. The returned strings own
  // their text, so the temporary behind value_or may end before the loop body runs.
  for (auto& a : ca_holder_addresses(committed, *founders, reach.local_endpoint.value_or(""))) {
    std::string endpoint = "https://" + a;
    if (std::find(candidates.begin(), candidates.end(), endpoint) == candidates.end())
      candidates.push_back(std::move(endpoint));
  }
  return candidates;
}

}  // namespace torvi::profile::cluster
