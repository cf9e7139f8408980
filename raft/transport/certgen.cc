/*
 * Issues the certificates of a zone and handles the tokens by which nodes join it. The generate
 * functions fill a Profile, and build_certificate turns it into a signed X.509 certificate on a
 * fresh P-256 key; node and agent certificates first load their CA through load_ca_issuer.
 * bootstrap_tls sets up a node's tls directory from these pieces, and store_joined_material fills
 * the same directory with what an enrolling node was given. Both write files in a fixed order,
 * because a later start judges how far the set-up got by which files exist. Errors come back as
 * text with the failing step in front.
 */
#include "raft/transport/certgen.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>

#include "contracts/agent_name.h"
#include "raft/transport/enrollment_ledger.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/hex.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/sha256.h"
#include "lib/platform/platform.h"
#include "lib/util/atomic_file.h"
#include "lib/wire/utf8.h"

namespace torvi::raft::transport {

namespace tp = ::torvi::transport_primitives::detail;
namespace fs = std::filesystem;

namespace {

// Becomes the organization field of CA, node and agent subjects alike, since all three are built
// by subject_name.
constexpr std::string_view kOrganization = "Torvi";

// Turns a C free function into a stateless deleter type, so the unique_ptrs below stay the size of
// a raw pointer and every early return releases what was built so far. The stack types use the
// frees that also release their elements.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using X509NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using OctetStringPtr =
    std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Free<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free>>;
using BasicConstraintsPtr =
    std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Error text for a failed OpenSSL step; callers pass a short name of the step as the fallback.
std::string ossl_reason(std::string_view fallback) {
  return tp::take_openssl_error(std::string(fallback));
}

// True for the empty string as well. Used ahead of names stored as IA5String, which holds 7-bit
// characters only.
bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The result is a view into the argument, so the argument's storage must outlive it. Text made
// only of whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Key pair ----------------------------------------------------------------------------------

tp::PkeyPtr new_p256_key() {
  // Clears entries left by earlier OpenSSL calls on this thread, so that a reason read after a
  // failed key generation belongs to it. Callers must check for a null key.
  ERR_clear_error();
  return tp::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The DER form of the SubjectPublicKeyInfo, that is the algorithm together with the key. Given a
// null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied out and released with
// OPENSSL_free.
std::expected<std::vector<std::uint8_t>, std::string> der_of_public_key(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0 || der == nullptr) return std::unexpected(ossl_reason("cannot encode public key"));
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Subject key identifier: the first 20 of the 32 bytes of SHA-256 over the whole
// SubjectPublicKeyInfo. serial_for hashes only the bare point, so the two values differ for the
// same key. An encoding failure gives an empty vector, which build_certificate treats as an error.
std::vector<std::uint8_t> key_id_of(EVP_PKEY* key) {
  auto spki = der_of_public_key(key);
  if (!spki) return {};
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(*spki));
  return {digest.begin(), digest.begin() + 20};
}

// The serial of a certificate for `key`: the first 20 bytes of SHA-256 over the uncompressed
// point, top bit cleared so the INTEGER is positive.
std::expected<BignumPtr, std::string> serial_for(EVP_PKEY* key) {
  // An uncompressed P-256 point is 65 bytes: the marker 0x04, then 32 bytes each for x and y.
  // Another length or marker is refused below, as the serial would then be taken over a different
  // encoding of the key.
  std::array<unsigned char, 65> point{};
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &len) != 1 ||
      len != point.size() || point[0] != 0x04) {
    return std::unexpected(ossl_reason("public key is not an uncompressed P-256 point"));
  }
  auto digest = crypto::sha256(std::span<const std::uint8_t>(point.data(), point.size()));
  // A first byte of 0x9c becomes 0x1c. With the top bit set, DER would need an extra zero byte in
  // front to keep the number positive, making 21 bytes out of 20. Since the serial depends on the
  // key alone, two certificates for one key would share it; each generate function here makes a
  // new key.
  digest[0] &= 0x7f;
  BignumPtr bn(BN_bin2bn(digest.data(), 20, nullptr));  // leading zero bytes drop out here
  if (!bn) return std::unexpected(ossl_reason("serial"));
  return bn;
}

// Writes the key as unencrypted PKCS#8 under the label "PRIVATE KEY", the label load_ca_issuer
// looks for when it reads a CA key back.
std::expected<std::string, std::string> key_pem(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return std::unexpected(ossl_reason("cannot encode key as PKCS#8"));
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (len <= 0 || der == nullptr) return std::unexpected(ossl_reason("cannot encode key"));
  std::string pem = crypto::encode_pem_block(
      "PRIVATE KEY", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  // The buffer holds the private key in the clear, so it is wiped before it goes back to the
  // allocator. The returned PEM text still carries the key, and its care passes to the caller.
  OPENSSL_cleanse(der, static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return pem;
}

std::expected<std::string, std::string> cert_pem(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || der == nullptr) return std::unexpected(ossl_reason("cannot encode certificate"));
  std::string pem = crypto::encode_pem_block(
      "CERTIFICATE", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return pem;
}

// Names --------------------------------------------------------------------------------------

X509NamePtr subject_name(std::string_view cn) {
  // Built as organization, then common name, and both certificates in a chain depend on that: a
  // verifier links them by comparing the issuer name with the CA's subject.
  X509NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  // The -1 appends the entry at the end and the 0 starts a new name component for it, so the two
  // fields keep the order of the calls.
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name.get(), nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationName, kOrganization) || !add(NID_commonName, cn)) return nullptr;
  return name;
}

// Appends a name of `type` whose value is the string `value` (taken over, also on failure).
bool push_name(GENERAL_NAMES* names, int type, ASN1_STRING* value,
               std::span<const unsigned char> bytes) {
  // A null value is what a failed ASN1 allocation in the callers looks like, so they can pass the
  // result on unchecked.
  if (value == nullptr) return false;
  GENERAL_NAME* gn = nullptr;
  if (ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1 ||
      (gn = GENERAL_NAME_new()) == nullptr) {
    // No GENERAL_NAME owns the value yet on this path, whichever of the two steps failed, so it is
    // freed on its own.
    ASN1_STRING_free(value);
    return false;
  }
  // From here gn owns the value, and after a successful push the list owns gn. That is why the
  // failure below frees gn alone: freeing the value too would release it twice.
  GENERAL_NAME_set0_value(gn, type, value);
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

// Serves both DNS names and URIs, which share the IA5String type; the caller must make sure the
// text fits it.
bool push_string_name(GENERAL_NAMES* names, int type, std::string_view text) {
  return push_name(names, type, ASN1_IA5STRING_new(),
                   {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The address goes in as raw network-order bytes, 4 for IPv4 or 16 for IPv6, not as text.
bool push_ip(GENERAL_NAMES* names, std::span<const unsigned char> address) {
  return push_name(names, GEN_IPADD, ASN1_OCTET_STRING_new(), address);
}

// An IPv4 or IPv6 literal as its address bytes.
std::optional<std::vector<unsigned char>> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    return std::vector<unsigned char>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

// Certificates -------------------------------------------------------------------------------

struct Profile {
  std::string common_name;
  GeneralNamesPtr alt_names;  // null: no extension
  // ASN.1 bit numbers, not OpenSSL's KU_* masks: 5 means keyCertSign. The extension is written
  // even when the list is empty.
  std::vector<int> key_usage_bits;
  // OpenSSL NIDs of the allowed purposes; an empty list leaves the extension out, as for the CA.
  std::vector<int> extended_key_usage;
  bool ca = false;
  // Counted from the moment of issue. The default of 0 gives a certificate that ends as it begins,
  // so each caller has to set it.
  std::int64_t validity_seconds = 0;
};

// Builds, in profile order (SAN, KU, EKU, SKI, BC), and signs a certificate for `subject_key`.
std::expected<tp::X509Ptr, std::string> build_certificate(Profile& profile, EVP_PKEY* subject_key,
                                                          const X509_NAME* issuer_name,
                                                          EVP_PKEY* signer, std::string_view what) {
  // Drops stale entries from the thread's OpenSSL error queue, so that a failure below is not
  // reported with the reason of an older one.
  ERR_clear_error();
  // Puts the caller's prefix before the reason, so a failed signature on a node certificate starts
  // with "Failed to sign node cert: ".
  auto fail = [&](std::string_view fallback) {
    return std::unexpected(std::string(what) + ossl_reason(fallback));
  };
  tp::X509Ptr cert(X509_new());
  // X.509 numbers its versions from zero, so 2 stands for version 3, the one that allows
  // extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return fail("cannot create certificate");
  auto serial = serial_for(subject_key);
  if (!serial) return std::unexpected(std::string(what) + serial.error());
  if (BN_to_ASN1_INTEGER(serial->get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return fail("serial");
  }
  auto subject = subject_name(profile.common_name);
  if (!subject || X509_set_subject_name(cert.get(), subject.get()) != 1) return fail("subject");
  // No issuer name means self-signed: the subject is its own issuer, and the caller passes the
  // subject key as signer too. The pointer is only borrowed, and X509_set_issuer_name copies the
  // name.
  const X509_NAME* issuer = issuer_name != nullptr ? issuer_name : subject.get();
  if (X509_set_issuer_name(cert.get(), issuer) != 1) return fail("issuer");
  // One clock reading feeds both ends, so the span is exactly validity_seconds.
  const std::time_t now = std::time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + profile.validity_seconds) == nullptr) {
    return fail("validity");
  }
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return fail("public key");

  if (profile.alt_names &&
      X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, profile.alt_names.get(), 0,
                        X509V3_ADD_APPEND) != 1) {
    return fail("subject alternative names");
  }
  BitStringPtr ku(ASN1_BIT_STRING_new());
  if (!ku) return fail("key usage");
  for (int bit : profile.key_usage_bits) {
    // OpenSSL counts bit 0 as the top bit of the first byte, so bits 0, 5 and 6 give the byte 0x86
    // (0x80 + 0x04 + 0x02).
    if (ASN1_BIT_STRING_set_bit(ku.get(), bit, 1) != 1) return fail("key usage");
  }
  // The 1 marks the extension critical: a verifier that cannot process it must reject the
  // certificate. Basic constraints are critical as well, while the other extensions are written
  // with 0.
  if (X509_add1_ext_i2d(cert.get(), NID_key_usage, ku.get(), 1, X509V3_ADD_APPEND) != 1) {
    return fail("key usage");
  }
  if (!profile.extended_key_usage.empty()) {
    EkuPtr eku(sk_ASN1_OBJECT_new_null());
    if (!eku) return fail("extended key usage");
    for (int nid : profile.extended_key_usage) {
      if (sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid)) == 0) return fail("extended key usage");
    }
    // The objects are static table entries; freeing them is a no-op.
    if (X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_APPEND) != 1) {
      return fail("extended key usage");
    }
  }
  if (profile.ca) {
    // Only a CA certificate carries this identifier. It is computed exactly as
    // CaIssuer::key_identifier does, so a value obtained there matches the one in a CA certificate
    // built here.
    const auto id = key_id_of(subject_key);
    OctetStringPtr ski(ASN1_OCTET_STRING_new());
    if (id.empty() || !ski ||
        ASN1_OCTET_STRING_set(ski.get(), id.data(), static_cast<int>(id.size())) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, ski.get(), 0,
                          X509V3_ADD_APPEND) != 1) {
      return fail("subject key identifier");
    }
    BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    if (!bc) return fail("basic constraints");
    // DER encodes the boolean TRUE as 0xff.
    bc->ca = 0xff;
    // A path length of 0 means that no further CA may stand below this one, so it can issue end
    // certificates but no intermediate. bc owns the integer and frees it.
    bc->pathlen = ASN1_INTEGER_new();
    if (bc->pathlen == nullptr || ASN1_INTEGER_set(bc->pathlen, 0) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_APPEND) != 1) {
      return fail("basic constraints");
    }
  }
  // Signing comes last because the signature covers all the fields and extensions set above; a
  // change after it would make the certificate invalid. X509_sign returns the signature's size, so
  // zero or less is a failure.
  if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0) return fail("signature failed");
  return cert;
}

// Returns both halves or neither, so a caller never gets a certificate without its key.
std::expected<CertAndKey, std::string> encode_pair(X509* cert, EVP_PKEY* key) {
  auto c = cert_pem(cert);
  if (!c) return std::unexpected(c.error());
  auto k = key_pem(key);
  if (!k) return std::unexpected(k.error());
  return CertAndKey{std::move(*c), std::move(*k)};
}

// Only the first block counts; any that follow, such as the rest of a chain, are ignored. Text
// with no block at all is an error, so callers can use the result without checking for an empty
// one.
std::expected<crypto::PemBlock, std::string> first_pem_block(std::string_view text) {
  auto blocks = crypto::parse_pem_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  if (blocks->empty()) return std::unexpected(std::string("no PEM block found"));
  return std::move(blocks->front());
}

std::string sys_error(const std::error_code& ec) { return ec.message(); }

}  // namespace

// CaIssuer -----------------------------------------------------------------------------------

bool CaIssuer::may_sign_crl() const { return !key_usage || (*key_usage & KU_CRL_SIGN) != 0; }

// Computed from the key each time and not read from the certificate. Empty when the public key
// cannot be encoded.
std::vector<std::uint8_t> CaIssuer::key_identifier() const { return key_id_of(key.get()); }

// Files --------------------------------------------------------------------------------------

std::expected<void, std::string> write_tls_file(const fs::path& path, std::string_view contents,
                                                bool private_file) {
  // The mode goes along with the atomic write, so a private file needs no separate change of
  // rights afterwards.
  auto r = util::write_file_atomic(path, contents,
                                   private_file ? util::kPrivateFileMode : util::kPublicFileMode);
  if (!r) return std::unexpected("Failed to write " + path.string() + ": " + sys_error(r.error()));
  return {};
}

// A missing or unreadable file and an empty one give the same result, so use it only where that
// difference does not matter.
std::string read_trimmed_or_empty(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return {};
  return std::string(trim(*text));
}

// Issuing ------------------------------------------------------------------------------------

std::expected<CaIssuer, std::string> load_ca_issuer(std::string_view ca_cert_pem,
                                                    std::string_view ca_key_pem) {
  if (!wire::is_valid_utf8(ca_key_pem)) {
    return std::unexpected(std::string("CA key is not valid UTF-8: invalid byte sequence"));
  }
  auto key_block = first_pem_block(ca_key_pem);
  if (!key_block) return std::unexpected("Failed to parse CA key: " + key_block.error());
  std::string error;
  // A block labelled "PRIVATE KEY" holds PKCS#8. Other labels, such as "EC PRIVATE KEY", name a
  // different structure, and the flag tells the parser which of the two to expect.
  tp::PkeyPtr key = tp::parse_private_key(key_block->contents, key_block->label == "PRIVATE KEY", error);
  if (!key) return std::unexpected("Failed to parse CA key: " + error);
  if (!wire::is_valid_utf8(ca_cert_pem)) {
    return std::unexpected(std::string("CA cert is not valid UTF-8: invalid byte sequence"));
  }
  auto cert_block = first_pem_block(ca_cert_pem);
  if (!cert_block) return std::unexpected("Failed to parse CA cert: " + cert_block.error());
  tp::X509Ptr cert = tp::parse_certificate(cert_block->contents, error);
  if (!cert) return std::unexpected("Failed to parse CA cert: " + error);
  int count = 0;
  // Each call searches on from the previous index, starting at -1 to include the first extension,
  // until a negative result ends the loop. Counting first matters because X509_get_ext_d2i returns
  // null for an absent, a repeated and an unreadable extension alike.
  for (int i = -1; (i = X509_get_ext_by_NID(cert.get(), NID_key_usage, i)) >= 0;) ++count;
  if (count > 1) {
    return std::unexpected(std::string("Failed to parse CA cert: more than one key-usage extension"));
  }
  CaIssuer issuer;
  // With no such extension key_usage stays unset, which may_sign_crl reads as unrestricted. A
  // present extension must name CRL signing explicitly.
  if (count == 1) {
    auto* bits = static_cast<ASN1_BIT_STRING*>(
        X509_get_ext_d2i(cert.get(), NID_key_usage, nullptr, nullptr));
    if (bits == nullptr) {
      return std::unexpected("Failed to parse CA cert: " + ossl_reason("unreadable key usage"));
    }
    std::uint32_t ku = 0;
    // X.509 defines nine usage bits, 0 to 8. Bits 0, 5 and 6 become 0x80, 0x04 and 0x02, together
    // 0x86, the value for a CA made by generate_zone_ca. Bit 8 falls into a second byte, which
    // OpenSSL places at 0x8000.
    for (int bit = 0; bit < 9; ++bit) {
      if (ASN1_BIT_STRING_get_bit(bits, bit)) {
        // OpenSSL's KU_* flags number the first byte's bits from the top.
        ku |= bit < 8 ? (0x80u >> bit) : 0x8000u;
      }
    }
    ASN1_BIT_STRING_free(bits);
    issuer.key_usage = ku;
  }
  // Leaves the thread's error queue empty after a successful load, so that nothing the parsing
  // queued shows up as the reason for a later failure.
  ERR_clear_error();
  issuer.key = std::move(key);
  issuer.cert = std::move(cert);
  return issuer;
}

std::expected<CertAndKey, std::string> generate_zone_ca(std::string_view zone_id) {
  tp::PkeyPtr key = new_p256_key();
  if (!key) return std::unexpected("Failed to generate CA key: " + ossl_reason("keygen failed"));
  Profile profile;
  profile.common_name = "torvi-zone-" + std::string(zone_id) + "-ca";
  profile.key_usage_bits = {0, 5, 6};  // digitalSignature, keyCertSign, cRLSign
  profile.ca = true;
  profile.validity_seconds = kCaValiditySeconds;
  // A null issuer name and the CA's own key as signer make the certificate self-signed.
  auto cert = build_certificate(profile, key.get(), nullptr, key.get(), "Failed to self-sign CA: ");
  if (!cert) return std::unexpected(cert.error());
  return encode_pair(cert->get(), key.get());
}

std::expected<CertAndKey, std::string> generate_node_cert(
    std::uint64_t node_id, std::string_view zone_id, std::string_view ca_cert_pem,
    std::string_view ca_key_pem, const std::vector<std::string>& extra_hosts,
    std::optional<std::string_view> node_name) {
  auto issuer = load_ca_issuer(ca_cert_pem, ca_key_pem);
  if (!issuer) return std::unexpected(issuer.error());
  tp::PkeyPtr key = new_p256_key();
  if (!key) return std::unexpected("Failed to generate node key: " + ossl_reason("keygen failed"));
  // The name, if given, only changes the common name. For zone "z1", id 7 and name "alpha" the
  // common name is "torvi-zone-z1-node-alpha", while the identity URI still ends in
  // "zone/z1/node/7".
  const std::string name = node_name ? std::string(*node_name) : std::to_string(node_id);

  Profile profile;
  profile.common_name = "torvi-zone-" + std::string(zone_id) + "-node-" + name;
  profile.alt_names.reset(sk_GENERAL_NAME_new_null());
  GENERAL_NAMES* names = profile.alt_names.get();
  static constexpr std::array<unsigned char, 4> kV4Loopback{127, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  // Put into each node certificate whatever the extra hosts are, so a client that dials the node
  // over loopback, or expects the fixed name "torvi-node", finds a matching entry. The null test
  // has to come first, as the pushes use the list.
  if (!names || !push_string_name(names, GEN_DNS, "torvi-node") ||
      !push_string_name(names, GEN_DNS, "localhost") || !push_ip(names, kV4Loopback) ||
      !push_ip(names, kV6Loopback)) {
    return std::unexpected("Failed to sign node cert: " + ossl_reason("names"));
  }
  const std::string uri = "torvi://zone/" + std::string(zone_id) + "/node/" + std::to_string(node_id);
  // Part of the URI is the caller's zone_id, so it is checked before it goes into an IA5String.
  if (!is_ascii(uri)) return std::unexpected(std::string("identity SAN error: URI is not ASCII"));
  if (!push_string_name(names, GEN_URI, uri)) {
    return std::unexpected("identity SAN error: " + ossl_reason("URI"));
  }
  for (const std::string& host : extra_hosts) {
    if (auto ip = parse_ip(host)) {
      if (!push_ip(names, *ip)) return std::unexpected("SAN error for '" + host + "': " + ossl_reason("IP"));
    } else if (is_ascii(host)) {
      if (!push_string_name(names, GEN_DNS, host)) {
        return std::unexpected("SAN error for '" + host + "': " + ossl_reason("DNS"));
      }
    } else {
      return std::unexpected("SAN error for '" + host + "': not an IP address or an ASCII name");
    }
  }
  profile.key_usage_bits = {0, 2};  // digitalSignature, keyEncipherment
  // A node both accepts and dials connections under mutual TLS, and each role is checked against
  // its own purpose. Agent certificates get the client purpose only.
  profile.extended_key_usage = {NID_server_auth, NID_client_auth};
  profile.validity_seconds = kLeafValiditySeconds;
  // The issuer name points into issuer's certificate, so issuer must stay alive until the build
  // returns.
  auto cert = build_certificate(profile, key.get(), X509_get_subject_name(issuer->cert.get()),
                                issuer->key.get(), "Failed to sign node cert: ");
  if (!cert) return std::unexpected(cert.error());
  return encode_pair(cert->get(), key.get());
}

std::expected<CertAndKey, std::string> generate_agent_cert(std::string_view agent_name,
                                                           std::string_view ca_cert_pem,
                                                           std::string_view ca_key_pem) {
  // Checked before the CA is even parsed, because the name goes unchanged into the common name and
  // the identity URI.
  if (auto valid = contracts::validate_agent_name(agent_name); !valid) return std::unexpected(valid.error());
  auto issuer = load_ca_issuer(ca_cert_pem, ca_key_pem);
  if (!issuer) return std::unexpected(issuer.error());
  tp::PkeyPtr key = new_p256_key();
  if (!key) return std::unexpected("Failed to generate agent key: " + ossl_reason("keygen failed"));
  Profile profile;
  profile.common_name = "torvi-agent-" + std::string(agent_name);
  profile.alt_names.reset(sk_GENERAL_NAME_new_null());
  if (!profile.alt_names ||
      !push_string_name(profile.alt_names.get(), GEN_URI, "torvi://agent/" + std::string(agent_name))) {
    return std::unexpected("agent identity SAN error: " + ossl_reason("URI"));
  }
  profile.key_usage_bits = {0};
  profile.extended_key_usage = {NID_client_auth};
  profile.validity_seconds = kLeafValiditySeconds;
  auto cert = build_certificate(profile, key.get(), X509_get_subject_name(issuer->cert.get()),
                                issuer->key.get(), "Failed to sign agent cert: ");
  if (!cert) return std::unexpected(cert.error());
  return encode_pair(cert->get(), key.get());
}

std::vector<std::string> san_hosts_for_address(std::string_view address) {
  while (address.starts_with("http://")) address.remove_prefix(7);
  while (address.starts_with("https://")) address.remove_prefix(8);
  // Cuts at the last colon, so "node7:7400" gives "node7". Without a colon the whole text is the
  // host.
  const auto colon = address.rfind(':');
  const std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0") return {};
  return {std::string(host)};
}

// Bootstrap ----------------------------------------------------------------------------------

std::expected<TlsBootstrap, std::string> bootstrap_tls(
    const fs::path& data_dir, std::string_view zone_id, std::optional<std::string_view> node_name,
    std::uint64_t node_id, std::optional<std::string_view> advertised_address) {
  // Runs the same steps with the standard writer. The overload below makes its file writes through
  // the function it is given.
  return bootstrap_tls(data_dir, zone_id, node_name, node_id, advertised_address, write_tls_file);
}

std::expected<TlsBootstrap, std::string> bootstrap_tls(
    const fs::path& data_dir, std::string_view zone_id, std::optional<std::string_view> node_name,
    std::uint64_t node_id, std::optional<std::string_view> advertised_address,
    const TlsFileWriter& write) {
  const fs::path tls = data_dir / "tls";
  TlsBootstrap out{tls / kCaCertFile, tls / kCaKeyFile, tls / kNodeCertFile, tls / kNodeKeyFile, {}};
  const fs::path hash_path = tls / kJoinTokenHashFile;
  std::error_code ec;
  // With an error_code the test does not throw; a path that cannot be examined counts as missing.
  auto exists = [&](const fs::path& p) { return fs::exists(p, ec); };

  // A finished set-up returns here without writing anything, so a restart keeps its certificates.
  // The CA key is not asked for, because an enrolled node does not have one.
  if (exists(out.ca_cert_path) && exists(out.node_cert_path) && exists(out.node_key_path)) {
    out.join_token_hash = read_trimmed_or_empty(hash_path);
    return out;
  }
  if (exists(out.ca_cert_path) && !exists(out.ca_key_path)) {
    // A node that enrolled holds the CA certificate but never its key: minting a CA here would
    // split it off into a cluster of its own.
    return std::unexpected(std::string(
        "node certificate missing on an enrolled node; re-enroll with `torvid-cluster enroll` or "
        "`--token`"));
  }
  // Made with private rights before the first key is written into it.
  if (auto r = util::create_dirs(tls, util::kPrivateDirMode); !r) {
    return std::unexpected("Failed to mkdir " + tls.string() + ": " + sys_error(r.error()));
  }

  std::string ca_cert;
  std::string ca_key;
  // Both CA files can be present without the node pair when an earlier run stopped part way. That
  // CA is used again, so certificates it has already signed stay valid. The check above has ruled
  // out a certificate without its key, so the else branch means that the certificate is missing.
  if (exists(out.ca_cert_path) && exists(out.ca_key_path)) {
    auto cert = util::read_file(out.ca_cert_path);
    if (!cert) return std::unexpected("Failed to read existing CA: " + sys_error(cert.error()));
    auto key = util::read_file(out.ca_key_path);
    if (!key) return std::unexpected("Failed to read existing CA key: " + sys_error(key.error()));
    ca_cert = std::move(*cert);
    ca_key = std::move(*key);
  } else {
    auto ca = generate_zone_ca(zone_id);
    if (!ca) return std::unexpected(ca.error());
    // The key goes first. If the run stops between the two writes, the next one finds no CA
    // certificate and makes a new CA. In the other order it would find a certificate without a key
    // and take this node for an enrolled one.
    if (auto r = write(out.ca_key_path, ca->key_pem, true); !r) return std::unexpected(r.error());
    if (auto r = write(out.ca_cert_path, ca->cert_pem, false); !r) return std::unexpected(r.error());
    ca_cert = std::move(ca->cert_pem);
    ca_key = std::move(ca->key_pem);
  }

  // The first join token comes before the node files, so that finding node.pem means the whole
  // set-up is done.
  if (exists(hash_path)) {
    // The stored hash is kept, so a join token that was already handed out is not replaced by a
    // new one.
    out.join_token_hash = read_trimmed_or_empty(hash_path);
  } else {
    auto token = generate_join_token(ca_cert);
    if (!token) return std::unexpected(token.error());
    // The token is written before its hash because the hash file is the sign that this step is
    // done. If the run stops in between, the next one makes a new token and overwrites this file;
    // the other way round, the hash would stand for a token nobody can read.
    if (auto r = write(tls / kJoinTokenFile, token->token, true); !r) {
      return std::unexpected(r.error());
    }
    // The first token expires the default lifetime after this moment.
    const JoinTokenEntry first{token->hash, unix_now() + kDefaultJoinTokenLifetime.count(), std::nullopt};
    if (auto r = write(hash_path, join_token_line(first), true); !r) return std::unexpected(r.error());
    out.join_token_hash = std::move(token->hash);
  }

  const std::vector<std::string> extra =
      advertised_address ? san_hosts_for_address(*advertised_address) : std::vector<std::string>{};
  auto node = generate_node_cert(node_id, zone_id, ca_cert, ca_key, extra, node_name);
  if (!node) return std::unexpected(node.error());
  // Key before certificate, as the certificate is the last sign of a finished set-up. A stop in
  // between leaves a key alone, and the next run replaces it with a new pair.
  if (auto r = write(out.node_key_path, node->key_pem, true); !r) return std::unexpected(r.error());
  if (auto r = write(out.node_cert_path, node->cert_pem, false); !r) return std::unexpected(r.error());
  return out;
}

// Join tokens --------------------------------------------------------------------------------

std::expected<std::string, std::string> ca_fingerprint(std::string_view cert_pem) {
  if (!wire::is_valid_utf8(cert_pem)) {
    return std::unexpected(std::string("CA PEM is not valid UTF-8: invalid byte sequence"));
  }
  auto block = first_pem_block(cert_pem);
  if (!block) return std::unexpected("Failed to parse PEM: " + block.error());
  // Hashes the decoded bytes of the block, not the PEM text around them.
  const auto digest = crypto::sha256(std::span<const std::uint8_t>(block->contents));
  // 32 bytes encode to 44 base64 characters with one "=" at the end, so 43 remain after the
  // padding is dropped. Both sides compare the text as it stands, so a change of form here breaks
  // tokens already issued.
  std::string b64 = crypto::base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return std::string(kFingerprintPrefix) + b64;
}

// Lowercase or uppercase matters here, as hashes are compared as text: stored entries must come
// from the same hex encoding.
std::string join_token_hash_of(std::string_view password) {
  return crypto::to_hex(crypto::sha256(password));
}

// Hashes the presented password and looks for it among the stored hashes; an empty list accepts
// nothing.
bool join_password_accepted(std::string_view password, const std::vector<std::string>& hashes) {
  const std::string presented = join_token_hash_of(password);
  bool accepted = false;
  for (const std::string& stored : hashes) {
    // The size test comes first because CRYPTO_memcmp reads presented.size() bytes from both
    // sides. That function takes the same time wherever the bytes differ.
    if (stored.size() == presented.size() &&
        CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0) {
      // The loop goes on after a match, so the time taken does not tell which entry matched.
      accepted = true;
    }
  }
  return accepted;
}

std::expected<JoinToken, std::string> generate_join_token(std::string_view ca_cert_pem) {
  std::array<std::uint8_t, 32> random{};
  if (auto r = platform::fill_random(random); !r) {
    return std::unexpected("random source failed: " + sys_error(r.error()));
  }
  // The 32 random bytes become 64 hex characters, and this text is the password. The hash below is
  // taken over the text, not the raw bytes, just as join_password_accepted does with what it is
  // given.
  std::string password = crypto::to_hex(random);
  OPENSSL_cleanse(random.data(), random.size());
  auto fingerprint = ca_fingerprint(ca_cert_pem);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  JoinToken out;
  out.hash = join_token_hash_of(password);
  // The token carries the CA's fingerprint next to the password, so a joining node can check the
  // CA it receives before it has any other reason to trust it. parse_join_token undoes this
  // layout, so the two must change together.
  out.token = std::string(kJoinTokenPrefix) + password + std::string(kJoinTokenSeparator) + *fingerprint;
  return out;
}

// Returns the hashes alone, in file order and whatever expiry their lines carry. A file that is
// missing, unreadable or not UTF-8 gives an empty list, with which no password is accepted.
std::vector<std::string> read_join_token_hashes(const fs::path& path) {
  std::vector<std::string> out;
  auto text = util::read_file(path);
  if (!text || !wire::is_valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a newline nl is npos and substr takes all that is left, so a last line with no line
    // end is read too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    // A line is the hash, then what the enrollment ledger keeps of it (expiry, spending).
    line = line.substr(0, line.find(' '));
    // Blank lines leave nothing after trimming and are skipped. A line "ab12 500" gives "ab12".
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::expected<void, std::string> append_join_token_hash(const fs::path& path,
                                                        std::string_view hash, std::int64_t expires_at) {
  fs::path dir = path.parent_path();
  // Held from the read to the rewrite, as the local lives until the function returns. Two callers
  // adding at once would otherwise both read the old list, and the later write would drop the
  // other's entry.
  auto lock = util::DirLock::acquire(dir);
  if (!lock) return std::unexpected("lock " + dir.string() + ": " + sys_error(lock.error()));
  auto entries = read_join_token_entries(path);
  const std::string_view wanted = trim(hash);
  bool listed = false;
  for (const auto& e : entries) listed = listed || e.hash == wanted;
  // A hash already listed keeps its entry and its old expiry, so adding it again does not extend
  // it. A blank hash adds nothing. In both cases the file is still written again.
  if (!listed && !wanted.empty()) entries.push_back(JoinTokenEntry{std::string(wanted), expires_at, std::nullopt});
  if (auto r = write_join_token_entries(path, entries); !r) return std::unexpected(r.error());
  return {};
}

// Splits a token into password and fingerprint by its form alone. Whether the password is accepted
// and whether the fingerprint fits the CA is decided elsewhere.
std::expected<JoinTokenParts, std::string> parse_join_token(std::string_view token) {
  if (!token.starts_with(kJoinTokenPrefix)) {
    return std::unexpected("Invalid join token: must start with '" + std::string(kJoinTokenPrefix) + "'");
  }
  const std::string_view rest = token.substr(kJoinTokenPrefix.size());
  // Searched only after the prefix, and the first match splits the token, so a password cannot
  // contain the separator.
  const auto sep = rest.find(kJoinTokenSeparator);
  if (sep == std::string_view::npos) {
    return std::unexpected("Invalid join token: missing '" + std::string(kJoinTokenSeparator) + "' separator");
  }
  const std::string_view password = rest.substr(0, sep);
  const std::string_view fingerprint = rest.substr(sep + kJoinTokenSeparator.size());
  if (password.empty()) return std::unexpected(std::string("Invalid join token: empty password"));
  if (!fingerprint.starts_with(kFingerprintPrefix)) {
    return std::unexpected(std::string("Invalid join token: fingerprint must start with 'SHA256:'"));
  }
  // The fingerprint keeps its prefix, since store_joined_material compares it whole with the
  // output of ca_fingerprint.
  return JoinTokenParts{std::string(password), std::string(fingerprint)};
}

std::expected<void, std::string> store_joined_material(const fs::path& tls_dir,
                                                       std::string_view token_fingerprint,
                                                       const JoinedMaterial& material) {
  auto fingerprint = ca_fingerprint(material.ca_pem);
  if (!fingerprint) return std::unexpected("Failed to compute CA fingerprint: " + fingerprint.error());
  // Compared before anything is written, so a CA other than the one the token names leaves the
  // disk as it was, without even a new directory.
  if (*fingerprint != token_fingerprint) {
    return std::unexpected("CA fingerprint mismatch: expected '" + std::string(token_fingerprint) +
                           "', got '" + *fingerprint + "'");
  }
  if (auto r = util::create_dirs(tls_dir, util::kPrivateDirMode); !r) {
    return std::unexpected("Failed to create TLS dir: " + sys_error(r.error()));
  }
  // Named by the file alone: the directory is the caller's and already known to it.
  auto write = [&](std::string_view name, std::string_view contents, bool private_file) -> std::expected<void, std::string> {
    auto r = util::write_file_atomic(tls_dir / name, contents,
                                     private_file ? util::kPrivateFileMode : util::kPublicFileMode);
    if (!r) return std::unexpected("Failed to write " + std::string(name) + ": " + sys_error(r.error()));
    return {};
  };
  // The private files go first and the node certificate last. If writing stops after the CA
  // certificate, bootstrap_tls finds it without a CA key and asks for a new enrollment; only the
  // final write makes the set look complete.
  if (auto r = write(kNodeKeyFile, material.node_key_pem, true); !r) return r;
  // Optional: without a secret no file is written, and one from an earlier enrollment stays as it
  // is.
  if (material.api_key_secret) {
    if (auto r = write(kApiKeySecretFile, *material.api_key_secret, true); !r) return r;
  }
  if (auto r = write(kCaCertFile, material.ca_pem, false); !r) return r;
  return write(kNodeCertFile, material.node_cert_pem, false);
}

}  // namespace torvi::raft::transport
