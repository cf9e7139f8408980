/*
 * Turns an X.509 certificate, given as DER or taken from a gRPC auth context, into a PeerIdentity
 * built from its subject, serial and URI alternative names. from_der reads the identity without
 * asking who signed it, while classify_peer_cert first finds the CA whose key verifies the
 * certificate and then decides how much of the identity to keep. ParsedCas holds those keys ready
 * for repeated use: slot 0 is the cluster CA, and anchor i sits in slot i + 1. Failed OpenSSL
 * calls leave entries in a per-thread error queue, so the helpers clear it before they return.
 */
#include "transport/peer_identity.h"

#include <grpcpp/security/auth_context.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>

#include "lib/transport_primitives/openssl_util.h"
#include "lib/wire/utf8.h"

namespace torvi::transport {

namespace {

using transport_primitives::detail::parse_certificate;
using transport_primitives::detail::X509Ptr;

constexpr std::string_view kNodePrefix = "torvi://zone/";
constexpr std::string_view kNodeInfix = "/node/";
constexpr std::string_view kAgentPrefix = "torvi://agent/";

X509Ptr parse(std::span<const std::uint8_t> der) {
  std::string error;
  auto cert = parse_certificate(der, error);
  ERR_clear_error();
  return cert;
}

std::string common_name_of(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return {};
  // Entries are in RDN order, attributes in order within each; the first CN counts.
  const int n = X509_NAME_entry_count(subject);
  for (int i = 0; i < n; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_NUMERICSTRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING: {
        // The length is passed explicitly, so a NUL byte inside the value stays in the text
        // instead of cutting the name short.
        std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                         static_cast<size_t>(ASN1_STRING_length(value)));
        return wire::is_valid_utf8(text) ? text : std::string();
      }
      // A first CN in another encoding, such as BMPString, gives an empty name; a later CN is not
      // tried.
      default:
        return {};
    }
  }
  return {};
}

PeerIdentity identity_from_certificate(X509* cert) {
  PeerIdentity id;
  id.common_name = common_name_of(cert);
  id.serial = transport_primitives::detail::integer_content(X509_get0_serialNumber(cert));

  int san_count = 0;
  int index = -1;
  int found = -1;
  // Each search starts after the previous hit, and the last one sets index to -1, which is why the
  // position is kept in found.
  while ((index = X509_get_ext_by_NID(cert, NID_subject_alt_name, index)) >= 0) {
    ++san_count;
    found = index;
  }
  // With no alternative name extension, or with several, the identity keeps only its common name
  // and serial.
  if (san_count != 1) return id;
  X509_EXTENSION* ext = X509_get_ext(cert, found);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  if (names == nullptr) {
    ERR_clear_error();
    return id;
  }
  const int n = sk_GENERAL_NAME_num(names);
  for (int i = 0; i < n; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_URI) continue;
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                          static_cast<size_t>(ASN1_STRING_length(uri)));
    // When several URIs match, the last node URI wins but the first agent URI is kept. One
    // certificate may set both a node and an agent.
    if (auto node = parse_node_identity_uri(text)) {
      id.zone_id = std::move(node->first);
      id.node_id = node->second;
    }
    // The size test rejects a URI that is the bare prefix, which would give an empty agent name.
    if (!id.agent_name && text.size() > kAgentPrefix.size() && text.starts_with(kAgentPrefix)) {
      id.agent_name = std::string(text.substr(kAgentPrefix.size()));
    }
  }
  GENERAL_NAMES_free(names);
  return id;
}

bool signed_by(X509* cert, std::span<const std::uint8_t> ca_der) {
  auto ca = parse(ca_der);
  if (!ca) return false;
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  // X509_verify may return a negative value on error, so only 1 counts as a valid signature. The
  // key is borrowed from ca, which must live until this call is done.
  const bool ok = key != nullptr && X509_verify(cert, key) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::string PeerIdentity::display_id() const {
  std::string text;
  display_id_into(text);
  return text;
}

// An agent name takes precedence over a node id, and the common name is the last resort. Agent bot
// of trust domain d2 gives d2/agent/bot; without a trust domain it gives agent/bot.
void PeerIdentity::display_id_into(std::string& out) const {
  if (agent_name && trust_domain) {
    out.assign(*trust_domain).append("/agent/").append(*agent_name);
  } else if (agent_name) {
    out.assign("agent/").append(*agent_name);
  } else if (node_id) {
    // Built in place: the text is made for every call a node makes.
    char digits[20];
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits, so the conversion
    // always fits.
    const auto end = std::to_chars(digits, digits + sizeof digits, *node_id).ptr;
    out.reserve(5 + static_cast<std::size_t>(end - digits));
    out.assign("node/").append(digits, end);
  } else {
    out.assign(common_name);
  }
}

std::optional<std::pair<std::string, std::uint64_t>> parse_node_identity_uri(std::string_view uri) {
  if (!uri.starts_with(kNodePrefix)) return std::nullopt;
  std::string_view rest = uri.substr(kNodePrefix.size());
  const size_t infix = rest.find(kNodeInfix);
  if (infix == std::string_view::npos || infix == 0) return std::nullopt;
  std::string_view zone = rest.substr(0, infix);
  std::string_view digits = rest.substr(infix + kNodeInfix.size());
  if (zone.find('/') != std::string_view::npos || digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Only digits get this far, so what fails here is a number too large for 64 bits, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::pair{std::string(zone), id};
}

std::optional<PeerIdentity> from_der(std::span<const std::uint8_t> cert_der) {
  auto cert = parse(cert_der);
  if (!cert) return std::nullopt;
  return identity_from_certificate(cert.get());
}

bool is_signed_by(std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> ca_der) {
  auto cert = parse(cert_der);
  return cert && signed_by(cert.get(), ca_der);
}

struct ParsedCas::Ca {
  // Kept beside the key so that same_as can compare the CAs byte for byte.
  std::vector<std::uint8_t> der;
  std::optional<std::string> trust_domain;    // none for the cluster CA
  transport_primitives::detail::PkeyPtr key;  // null when the DER does not parse
};

namespace {

// The CA's public key, taken out once: threads then share only this key, read-only.
transport_primitives::detail::PkeyPtr key_of(std::span<const std::uint8_t> ca_der) {
  auto ca = parse(ca_der);
  if (!ca) return nullptr;
  // Unlike X509_get0_pubkey, this call returns a reference of its own, so the key outlives the
  // certificate freed on return.
  transport_primitives::detail::PkeyPtr key(X509_get_pubkey(ca.get()));
  ERR_clear_error();
  return key;
}

}  // namespace

ParsedCas::ParsedCas(std::span<const std::uint8_t> cluster_ca_der,
                     std::span<const transport_primitives::ForeignCaAnchor> anchors) {
  cas_.reserve(anchors.size() + 1);
  // The cluster CA must go in first, since classify_peer_cert treats slot 0 as the local cluster.
  // A CA that does not parse still takes its slot, with a null key, which keeps the later
  // positions aligned with the anchors.
  cas_.push_back(
      Ca{{cluster_ca_der.begin(), cluster_ca_der.end()}, std::nullopt, key_of(cluster_ca_der)});
  for (const auto& anchor : anchors) {
    cas_.push_back(Ca{anchor.ca_cert_der, anchor.trust_domain_id, key_of(anchor.ca_cert_der)});
  }
}

ParsedCas::~ParsedCas() = default;

// Order matters: the same anchors listed in another order count as different. The size check keeps
// i + 1 within range.
bool ParsedCas::same_as(std::span<const std::uint8_t> cluster_ca_der,
                        std::span<const transport_primitives::ForeignCaAnchor> anchors) const {
  if (cas_.size() != anchors.size() + 1) return false;
  if (!std::ranges::equal(cas_[0].der, cluster_ca_der)) return false;
  for (std::size_t i = 0; i < anchors.size(); ++i) {
    const Ca& ca = cas_[i + 1];
    if (ca.trust_domain != anchors[i].trust_domain_id || ca.der != anchors[i].ca_cert_der)
      return false;
  }
  return true;
}

namespace {

bool signed_by_ca(X509* cert, const ParsedCas::Ca& ca) {
  // A CA without a key matches no certificate.
  const bool ok = ca.key != nullptr && X509_verify(cert, ca.key.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

std::optional<PeerIdentity> classify_peer_cert(std::span<const std::uint8_t> cert_der,
                                               const ParsedCas& cas) {
  auto cert = parse(cert_der);
  if (!cert) return std::nullopt;
  // The cluster CA is tried first, and its certificates keep the whole identity with trust_domain
  // unset.
  if (signed_by_ca(cert.get(), cas.cas_[0])) return identity_from_certificate(cert.get());
  for (std::size_t i = 1; i < cas.cas_.size(); ++i) {
    if (!signed_by_ca(cert.get(), cas.cas_[i])) continue;
    // The first foreign CA that verifies the certificate settles the result; without an agent name
    // the peer is refused and later anchors are not tried.
    auto id = identity_from_certificate(cert.get());
    // A foreign cluster is trusted for its agents, never for its nodes.
    if (!id.agent_name) return std::nullopt;
    id.node_id.reset();
    id.zone_id.reset();
    id.trust_domain = cas.cas_[i].trust_domain;
    return id;
  }
  return std::nullopt;
}

std::optional<PeerIdentity> classify_peer_cert(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors) {
  // Every CA is parsed again on each call; a caller with many certificates to classify can keep a
  // ParsedCas and use the other overload.
  return classify_peer_cert(cert_der, ParsedCas(cluster_ca_der, anchors));
}

std::optional<std::vector<std::uint8_t>> leaf_certificate(const ::grpc::AuthContext* auth) {
  if (auth == nullptr) return std::nullopt;
  auto values = auth->FindPropertyValues("x509_pem_cert");
  if (values.empty()) return std::nullopt;
  const ::grpc::string_ref& pem = values.front();
  // The BIO reads the PEM text in place without copying it, so it is freed while the auth context
  // still holds that text.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::nullopt;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which then has to be released with
  // OPENSSL_free once its bytes are copied.
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0 || der == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<PeerIdentity> from_extensions(const ::grpc::AuthContext* auth) {
  auto leaf = leaf_certificate(auth);
  if (!leaf) return std::nullopt;
  return from_der(*leaf);
}

// An empty result does not tell a connection without a certificate from a certificate that none of
// the CAs signed.
std::optional<PeerIdentity> classify_from_extensions(
    const ::grpc::AuthContext* auth, std::span<const std::uint8_t> cluster_ca_der,
    std::span<const transport_primitives::ForeignCaAnchor> anchors) {
  auto leaf = leaf_certificate(auth);
  if (!leaf) return std::nullopt;
  return classify_peer_cert(*leaf, cluster_ca_der, anchors);
}

}  // namespace torvi::transport
