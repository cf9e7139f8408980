/*
 * Builds a storage backend from a BackendSpec, choosing by backend_type between a local directory
 * and a remote server. Both paths read their settings through option and report failure as text.
 * The remote path settles TLS first, then strips the scheme from the address, applies the
 * plaintext rule, opens the transport and checks the mount path. Its backend and metadata store
 * are both built on that one transport, while the local path returns no metadata store.
 */
#include "backends/provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "backends/storage/path_local.h"
#include "backends/storage/remote.h"
#include "kernel/core/remote_meta_store.h"
#include "kernel/core/rpc_transport.h"
#include "lib/wire/utf8.h"

namespace torvi::backends {

namespace {

// An option whose text is empty counts as absent.
std::optional<std::string> option(const kernel::BackendSpec& spec, const std::string& name) {
  // Because of the empty-text rule, a server_address of "" gives the same "requires" error as a
  // missing one.
  auto it = spec.backend_params.find(name);
  if (it == spec.backend_params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string requires_text(std::string_view kind, std::string_view option_name) {
  return std::string(kind) + " requires " + std::string(option_name);
}

// Host part of a host:port address (text before the last ':', brackets removed) naming this
// machine: "localhost", 127.x.y.z, or ::1 in any spelling.
bool is_loopback_host(std::string_view address) {
  std::string_view host = address;
  // Cuts at the last colon because IPv6 text has colons of its own: "[::1]:50051" becomes "[::1]"
  // and then, without brackets, "::1".
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host == "localhost") return true;
  // inet_pton needs NUL-terminated text, which a view cannot promise.
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    // Compares the parsed bytes, so "0:0:0:0:0:0:0:1" matches as well as "::1".
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

// TORVI_GRPC_ALLOW_INSECURE, read at each call: "true", "yes" or "1" in any letter case.
bool insecure_allowed() {
  const char* raw = std::getenv("TORVI_GRPC_ALLOW_INSECURE");
  if (raw == nullptr) return false;
  std::string v(raw);
  if (!wire::is_valid_utf8(v)) return false;
  // Folds ASCII letters only, independent of the locale. Spaces are not trimmed, so "1 " does not
  // count.
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "true" || v == "yes" || v == "1";
}

// The per-call limit from `remote_timeout` (seconds, decimal), rounded to the nearest
// nanosecond; 30 s when absent, unparsable, negative, not a number, 2^64 s or more, or zero.
// The transport counts whole milliseconds: a positive limit below one is raised to one, and a
// limit past a century is held there so deadlines stay representable.
std::chrono::milliseconds remote_timeout(const std::optional<std::string>& text) {
  constexpr std::chrono::milliseconds fallback{30'000};
  if (!text) return fallback;
  double seconds = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, ec] = std::from_chars(first, last, seconds, std::chars_format::general);
  // The whole text must be a number: "30s" stops at the "s" and falls back to 30 s.
  if (ec != std::errc() || end != last) return fallback;
  // NaN needs its own test because both comparisons are false for it; "inf" is caught by the upper
  // bound.
  if (std::isnan(seconds) || seconds < 0 || seconds >= 18446744073709551616.0) return fallback;
  // A value that rounds to zero nanoseconds counts as zero, so "0.0000000001" gives the fallback
  // and not one millisecond.
  const long double nanos = std::round(static_cast<long double>(seconds) * 1e9L);
  if (nanos <= 0) return fallback;
  constexpr long double century_ms = 100.0L * 365 * 24 * 3600 * 1000;
  // Rounds up, so "0.0001" (100000 ns) becomes 1 ms and "1.5" becomes 1500 ms. The cap,
  // 3153600000000 ms, is applied before the cast and keeps the value within int64_t.
  const long double ms = std::ceil(nanos / 1e6L);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, century_ms)));
}

// The hub directory of a mount from its path: empty for none or "/", else "/" and the path's
// segments; a path with an empty, "." or ".." segment, a NUL or a trailing "/" is refused.
std::expected<std::string, std::string> remote_zone_path(const std::optional<std::string>& mount) {
  if (!mount) return std::string();
  std::string_view rest = *mount;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return std::string();
  bool canonical = mount->find('\0') == std::string::npos;
  // Collects the good segments for the error text: "/a//b/" is refused with the suggestion "/a/b".
  // Leading slashes are already gone by now, so "a/b" and "//a/b" are both accepted as "/a/b".
  std::string suggestion;
  std::size_t start = 0;
  for (;;) {
    // After a trailing slash, start equals the length of rest; the last segment is then empty and
    // marks the path as not canonical.
    std::size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg.empty() || seg == "." || seg == "..") {
      canonical = false;
    } else {
      if (!suggestion.empty()) suggestion.push_back('/');
      suggestion.append(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (canonical) return "/" + std::string(rest);
  return std::unexpected("remote mount_path '" + *mount +
                         "' is not canonical (segments must be non-empty and not '.'/'..', no "
                         "NUL or trailing slash); use '/" + suggestion + "'");
}

}  // namespace

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build(
    const kernel::BackendSpec& spec) {
  if (spec.backend_type == "path_local") return build_path_local(spec);
  if (spec.backend_type == "remote") return build_remote(spec);
  return std::unexpected("unknown backend_type: '" + spec.backend_type + "'");
}

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build_path_local(
    const kernel::BackendSpec& spec) {
  auto root = option(spec, "local_root");
  if (!root) return std::unexpected(requires_text("path_local", "local_root"));
  const auto flag = option(spec, "fsync");
  // Unlike the environment switch above, this match is case-sensitive: "TRUE" leaves fsync off.
  const bool fsync = flag && (*flag == "1" || *flag == "yes" || *flag == "true");
  auto backend = PathLocalBackend::create(*root, fsync);
  if (!backend) {
    return std::unexpected("path_local init at '" + *root + "': " + backend.error().message());
  }
  return kernel::BuiltBackend{std::move(*backend), nullptr};
}

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build_remote(
    const kernel::BackendSpec& spec) {
  auto given = option(spec, "server_address");
  if (!given) return std::unexpected(requires_text("remote", "server_address"));
  const std::string token = option(spec, "remote_auth_token").value_or("");

  std::optional<kernel::RpcTlsMaterial> tls;
  // The CA decides whether TLS is used; a certificate or key without it leaves tls empty.
  if (auto ca = option(spec, "remote_ca_pem")) {
    tls = kernel::RpcTlsMaterial{*ca, option(spec, "remote_cert_pem"), option(spec, "remote_key_pem")};
  }

  std::string address = *given;
  if (address.starts_with("grpcs://")) {
    if (!tls) {
      return std::unexpected("remote: grpcs:// scheme requires TLS (got '" + *given +
                             "' with no remote_ca_pem); pass TLS material or use grpc:// for "
                             "plaintext");
    }
    address.erase(0, 8);
  } else if (address.starts_with("grpc://")) {
    address.erase(0, 7);
  }

  // Must come after the scheme is removed, since the host test expects plain host:port, and before
  // tls is moved into the transport below.
  if (!tls && !is_loopback_host(address) && !insecure_allowed()) {
    return std::unexpected(
        "remote: insecure (plaintext) gRPC refused for non-loopback address '" + address +
        "'; configure TLS for remote connections, or set TORVI_GRPC_ALLOW_INSECURE=true for "
        "trusted private networks (docker-compose, k8s pod-local)");
  }

  auto transport = kernel::RpcTransport::create(spec.kernel_runtime, address, token, std::move(tls),
                                                remote_timeout(option(spec, "remote_timeout")));
  if (!transport) {
    return std::unexpected("remote transport to '" + address + "': " + transport.error());
  }
  auto metastore = std::make_shared<kernel::RemoteMetaStore>(*transport);
  // An absent or "/" mount gives an empty string, which is a valid result; only a malformed path
  // ends the build here.
  auto zone = remote_zone_path(spec.mount_path);
  if (!zone) return std::unexpected(std::move(zone.error()));
  return kernel::BuiltBackend{std::make_shared<RemoteBackend>(std::move(*zone), *transport),
                              std::move(metastore)};
}

}  // namespace torvi::backends
