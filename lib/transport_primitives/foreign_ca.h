// Foreign CA anchors (the CA of another cluster whose client certificates this cluster trusts),
// their JSON form as stored in the control state, certificate fingerprints, and the PEM readers
// that pick certificates out of PEM text for the TLS code.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict_reader.h"

namespace torvi::transport_primitives {

using JsonError = json::JsonError;

struct ForeignCaAnchor {
  std::string trust_domain_id;
  std::vector<std::uint8_t> ca_cert_der;

  // {"trust_domain_id":"...","ca_cert_der":[48,130,...]}, compact, members in this order.
  std::string encode() const;
  // Reads exactly one JSON object (members in any order, unknown members skipped) or the
  // two-element array form [id, bytes]; no partial anchor on failure.
  static std::expected<ForeignCaAnchor, JsonError> decode(std::span<const std::uint8_t> json);
  static std::expected<ForeignCaAnchor, JsonError> decode(std::string_view json);
  // "sha256:" and the 64 lower-case hex digits of the certificate's SHA-256: 71 characters.
  std::string fingerprint_hex() const;

  bool operator==(const ForeignCaAnchor&) const = default;
};

namespace tofu {
// The SHA-256 digest of the certificate bytes as they are; no parsing.
std::array<std::uint8_t, 32> cert_fingerprint(std::span<const std::uint8_t> der);
}  // namespace tofu

// The DER of every CERTIFICATE block of `pem`, in order (possibly none). Errors read
// "{label} PEM: {reader's text}".
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> certificate_ders(
    std::string_view pem, std::string_view label);

// The first CERTIFICATE block; "{label} PEM has no CERTIFICATE block" when there is none.
std::expected<std::vector<std::uint8_t>, std::string> first_certificate_der(
    std::string_view pem, std::string_view label);

}  // namespace torvi::transport_primitives
