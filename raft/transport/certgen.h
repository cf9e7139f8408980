// The cluster's certificate authority and what it signs: node certificates (server and client
// identity between nodes, URI torvi://zone/<zone>/node/<id>) and agent certificates (client
// only, URI torvi://agent/<name>); the first-start set-up of a node's tls/ directory; and join
// tokens, the credential a new node enrolls with, pinned to the CA by its fingerprint.
//
// Nothing here logs, and no error text carries a token, password or key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/transport_primitives/openssl_util.h"

namespace torvi::raft::transport {

// tls/ file names.
inline constexpr std::string_view kCaCertFile = "ca.pem";
inline constexpr std::string_view kCaKeyFile = "ca-key.pem";
inline constexpr std::string_view kNodeCertFile = "node.pem";
inline constexpr std::string_view kNodeKeyFile = "node-key.pem";
inline constexpr std::string_view kJoinTokenFile = "join-token";
inline constexpr std::string_view kJoinTokenHashFile = "join-token-hash";

inline constexpr std::int64_t kCaValiditySeconds = 3650LL * 86400;
inline constexpr std::int64_t kLeafValiditySeconds = 90LL * 86400;

struct TlsBootstrap {
  std::filesystem::path ca_cert_path;
  std::filesystem::path ca_key_path;  // need not exist (a joined node holds no CA key)
  std::filesystem::path node_cert_path;
  std::filesystem::path node_key_path;
  // The hash file's text, trimmed, or the hash of the token just minted, or empty.
  std::string join_token_hash;
};

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
};

// What signs leaves and revocation lists: the CA's key, its certificate (whose subject becomes
// the issuer name) and the key usages it lists.
struct CaIssuer {
  transport_primitives::detail::PkeyPtr key;
  transport_primitives::detail::X509Ptr cert;
  std::optional<std::uint32_t> key_usage;  // OpenSSL KU_* bits; none when the extension is absent

  bool may_sign_crl() const;
  // The first 20 bytes of SHA-256 over the key's DER SubjectPublicKeyInfo.
  std::vector<std::uint8_t> key_identifier() const;
};

// Writes one tls/ file (or agent bundle file) whole. Private files (keys, secrets, tokens) never
// exist with a mode wider than 0600; others get 0644.
using TlsFileWriter = std::function<std::expected<void, std::string>(
    const std::filesystem::path& path, std::string_view contents, bool private_file)>;

std::expected<void, std::string> write_tls_file(const std::filesystem::path& path,
                                                std::string_view contents, bool private_file);

// The file's text with surrounding white space removed; empty when it cannot be read.
std::string read_trimmed_or_empty(const std::filesystem::path& path);

// Creates or reuses the CA, this node's certificate and key, and the first join token in
// <data_dir>/tls. Files holding keys are written before the certificates that go with them, so
// a node.pem on disk means complete material. A node that holds a CA certificate but no CA key
// has enrolled: with its node files missing it is refused rather than given a new CA.
std::expected<TlsBootstrap, std::string> bootstrap_tls(
    const std::filesystem::path& data_dir, std::string_view zone_id,
    std::optional<std::string_view> node_name, std::uint64_t node_id,
    std::optional<std::string_view> advertised_address);
// The same with the file writer given, so that a failure between two files can be shown.
std::expected<TlsBootstrap, std::string> bootstrap_tls(
    const std::filesystem::path& data_dir, std::string_view zone_id,
    std::optional<std::string_view> node_name, std::uint64_t node_id,
    std::optional<std::string_view> advertised_address, const TlsFileWriter& write);

std::expected<CertAndKey, std::string> generate_zone_ca(std::string_view zone_id);

// A new key pair and its certificate signed by the CA. The node name goes into the CN (the
// decimal node id when absent); extra hosts become IP or DNS subject alternative names.
std::expected<CertAndKey, std::string> generate_node_cert(
    std::uint64_t node_id, std::string_view zone_id, std::string_view ca_cert_pem,
    std::string_view ca_key_pem, const std::vector<std::string>& extra_hosts,
    std::optional<std::string_view> node_name);

// The agent name must pass contracts::validate_agent_name.
std::expected<CertAndKey, std::string> generate_agent_cert(std::string_view agent_name,
                                                           std::string_view ca_cert_pem,
                                                           std::string_view ca_key_pem);

std::expected<CaIssuer, std::string> load_ca_issuer(std::string_view ca_cert_pem,
                                                     std::string_view ca_key_pem);

// The host of a node's address as an extra certificate name (none for loopback and wildcard).
std::vector<std::string> san_hosts_for_address(std::string_view address);

// ---- Join tokens: "T01" + 64 hex password + "::server:" + "SHA256:" + 43 base64 characters.

inline constexpr std::string_view kJoinTokenPrefix = "T01";
inline constexpr std::string_view kJoinTokenSeparator = "::server:";
inline constexpr std::string_view kFingerprintPrefix = "SHA256:";
inline constexpr std::size_t kJoinTokenLength = 126;

struct JoinToken {
  std::string token;
  std::string hash;  // SHA-256 of the password text, lower-case hex
};

std::expected<JoinToken, std::string> generate_join_token(std::string_view ca_cert_pem);

// "SHA256:" and the unpadded standard base64 of SHA-256 over the first PEM block's content.
std::expected<std::string, std::string> ca_fingerprint(std::string_view cert_pem);

// The stored form of a password: SHA-256 of its text, 64 lower-case hex digits.
std::string join_token_hash_of(std::string_view password);

// Whether the password's hash is one of `hashes`; compared in constant time per entry.
bool join_password_accepted(std::string_view password, const std::vector<std::string>& hashes);

// Adds the hash, to expire at `expires_at` (unix seconds), unless listed, and rewrites the file
// in normal form (one entry per line, each ending in LF), under a lock on its directory, through
// a temporary sibling.
std::expected<void, std::string> append_join_token_hash(const std::filesystem::path& path,
                                                        std::string_view hash, std::int64_t expires_at);

// The listed hashes in file order (each line's first field); empty when the file cannot be read.
std::vector<std::string> read_join_token_hashes(const std::filesystem::path& path);

struct JoinTokenParts {
  std::string password;
  std::string fingerprint;  // "SHA256:..."
};

// Takes a token apart the way the joining side does. Errors never quote the token.
std::expected<JoinTokenParts, std::string> parse_join_token(std::string_view token);

// What a founder hands a joining node, and where the joiner keeps it.
struct JoinedMaterial {
  std::string ca_pem;
  std::string node_cert_pem;
  std::string node_key_pem;
  std::optional<std::string> api_key_secret;
};

inline constexpr std::string_view kApiKeySecretFile = "api-key-secret";

// The joiner's side after a granted JoinCluster: the returned CA must have the token's
// fingerprint ("CA fingerprint mismatch: expected '{}', got '{}'"); then the key, the secret and
// ca.pem are written, and node.pem last, so a node.pem on disk means complete material.
std::expected<void, std::string> store_joined_material(const std::filesystem::path& tls_dir,
                                                       std::string_view token_fingerprint,
                                                       const JoinedMaterial& material);

}  // namespace torvi::raft::transport
