#include "lib/transport_primitives/foreign_ca.h"

#include <optional>

#include "lib/crypto/hex.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/sha256.h"
#include "lib/json/strict_reader.h"

namespace torvi::transport_primitives {
namespace {

constexpr std::string_view kStructName = "struct ForeignCaAnchor";

// The certificate bytes: a sequence of integers 0..255 ("-0" reads as 0).
std::expected<void, JsonError> read_bytes(json::StrictReader& r, std::vector<std::uint8_t>& out) {
  return json::read_sequence(r, [&](json::StrictReader& e) -> std::expected<void, JsonError> {
    const char c = e.peek();
    if (c != '-' && (c < '0' || c > '9')) return e.invalid_type("expected u8");
    const std::size_t start = e.pos();
    auto num = e.read_number();
    if (!num) return std::unexpected(std::move(num.error()));
    if (!num->integer) {
      return e.fail_at("invalid type: floating point `" + num->text + "`, expected u8", start);
    }
    if (num->text == "-0") {
      out.push_back(0);
      return {};
    }
    if (num->text.front() == '-' || num->text.size() > 3 || std::stoi(num->text) > 255) {
      return e.fail_at("invalid value: integer `" + num->text + "`, expected u8", start);
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(num->text)));
    return {};
  });
}

}  // namespace

std::string ForeignCaAnchor::encode() const {
  std::string out = "{\"trust_domain_id\":";
  json::append_string(out, trust_domain_id);
  out += ",\"ca_cert_der\":[";
  for (std::size_t i = 0; i < ca_cert_der.size(); ++i) {
    if (i != 0) out += ',';
    out += std::to_string(ca_cert_der[i]);
  }
  out += "]}";
  return out;
}

std::expected<ForeignCaAnchor, JsonError> ForeignCaAnchor::decode(std::string_view text) {
  ForeignCaAnchor anchor;
  const json::StructField fields[] = {
      {"trust_domain_id", true,
       [&](json::StrictReader& r) -> std::expected<void, JsonError> {
         auto v = r.string_value();
         if (!v) return std::unexpected(std::move(v.error()));
         anchor.trust_domain_id = std::move(*v);
         return {};
       }},
      {"ca_cert_der", true,
       [&](json::StrictReader& r) { return read_bytes(r, anchor.ca_cert_der); }},
  };
  if (auto ok = json::read_struct_text(text, kStructName, fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return anchor;
}

std::expected<ForeignCaAnchor, JsonError> ForeignCaAnchor::decode(
    std::span<const std::uint8_t> bytes) {
  return decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ForeignCaAnchor::fingerprint_hex() const {
  return "sha256:" + crypto::to_hex(tofu::cert_fingerprint(ca_cert_der));
}

namespace tofu {
std::array<std::uint8_t, 32> cert_fingerprint(std::span<const std::uint8_t> der) {
  return crypto::sha256(der);
}
}  // namespace tofu

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> certificate_ders(
    std::string_view pem, std::string_view label) {
  auto blocks = crypto::parse_pem_blocks(pem);
  if (!blocks) return std::unexpected(std::string(label) + " PEM: " + blocks.error());
  std::vector<std::vector<std::uint8_t>> out;
  for (auto& b : *blocks) {
    if (b.label == "CERTIFICATE") out.push_back(std::move(b.contents));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> first_certificate_der(
    std::string_view pem, std::string_view label) {
  auto ders = certificate_ders(pem, label);
  if (!ders) return std::unexpected(std::move(ders.error()));
  if (ders->empty()) return std::unexpected(std::string(label) + " PEM has no CERTIFICATE block");
  return std::move(ders->front());
}

}  // namespace torvi::transport_primitives
