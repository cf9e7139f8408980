/*
 * Keeps the list of revoked certificate serials on disk, turns it into a CRL signed by the cluster
 * CA, and reads such a CRL back after checking its signature. Serials are stored as one base64
 * line each and handled as the content bytes of a DER INTEGER throughout. current_crl joins the
 * steps: it reads the serials, gets a number for exactly that list from a file beside it, and
 * signs. The functions that change a file do so under a lock on its directory, and failures come
 * back as text naming the step that failed.
 */
#include "raft/transport/crl.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>

#include "lib/crypto/base64.h"
#include "lib/crypto/hex.h"
#include "lib/crypto/pem.h"
#include "lib/crypto/sha256.h"
#include "lib/transport_primitives/openssl_util.h"
#include "lib/util/atomic_file.h"
#include "lib/wire/utf8.h"
#include "raft/transport/certgen.h"

namespace torvi::raft::transport {

namespace tp = ::torvi::transport_primitives::detail;
namespace fs = std::filesystem;

namespace {

// The free function is a template argument, so the deleter has no state and the smart pointers
// below need no stored function pointer.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, Free<X509_CRL, X509_CRL_free>>;
using RevokedPtr = std::unique_ptr<X509_REVOKED, Free<X509_REVOKED, X509_REVOKED_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Free<ASN1_TIME, ASN1_TIME_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Free<ASN1_INTEGER, ASN1_INTEGER_free>>;

std::string reason(std::string_view fallback) {
  return tp::take_openssl_error(std::string(fallback));
}

// The whole text is parsed, but only the first block is returned; blocks after it are ignored.
std::expected<crypto::PemBlock, std::string> first_block(std::string_view text) {
  auto blocks = crypto::parse_pem_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  if (blocks->empty()) return std::unexpected(std::string("no PEM block found"));
  return std::move(blocks->front());
}

// Returns a view into the input, so the caller's text must outlive it. For " ab\n" the first kept
// index is 1 and the last is 2, giving a length of 2; a blank input returns early, so the last
// search always finds something.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::expected<std::string, std::string> generate_crl(const std::vector<Serial>& serials,
                                                     std::uint64_t crl_number,
                                                     std::string_view ca_cert_pem,
                                                     std::string_view ca_key_pem) {
  auto issuer = load_ca_issuer(ca_cert_pem, ca_key_pem);
  if (!issuer) return std::unexpected(issuer.error());
  // OpenSSL keeps errors in a per-thread queue. Clearing it first keeps an older, unrelated
  // failure out of the messages built below.
  ERR_clear_error();
  auto fail = [](std::string_view why) {
    return std::unexpected("Failed to sign CRL: " + reason(why));
  };
  const std::time_t now = std::time(nullptr);
  const std::time_t next = now + kCrlValiditySeconds;
  if (next <= now) return fail("next update is not after this update");
  // Signing only needs the key and does not look at the certificate's key usage, so this has to be
  // checked by hand before a list is built that verifiers may reject.
  if (!issuer->may_sign_crl()) {
    return std::unexpected(std::string("Failed to sign CRL: the CA certificate's key usage lacks cRLSign"));
  }
  TimePtr this_update(ASN1_TIME_set(nullptr, now));
  TimePtr next_update(ASN1_TIME_set(nullptr, next));
  CrlPtr crl(X509_CRL_new());
  // Version value 1 means v2, the version that allows the extensions added below. The set1 calls
  // copy the times, so this_update stays usable for the entries.
  if (!this_update || !next_update || !crl || X509_CRL_set_version(crl.get(), 1) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer->cert.get())) != 1 ||
      X509_CRL_set1_lastUpdate(crl.get(), this_update.get()) != 1 ||
      X509_CRL_set1_nextUpdate(crl.get(), next_update.get()) != 1) {
    return fail("cannot build the list");
  }
  // Entries go in as given: nothing here may sort them (the verifier hands them back in order).
  for (std::size_t i = 0; i < serials.size(); ++i) {
    auto value = tp::integer_from_content(serials[i]);
    if (!value) {
      return std::unexpected("Failed to sign CRL: serial #" + std::to_string(i) +
                             " is not an INTEGER's content");
    }
    RevokedPtr entry(X509_REVOKED_new());
    // Each entry carries the time of this signing as its revocation date, as the serial file
    // records no dates. The list takes ownership of the entry only when the add succeeds, so on
    // failure the smart pointer still frees it.
    if (!entry || X509_REVOKED_set_serialNumber(entry.get(), value.get()) != 1 ||
        X509_REVOKED_set_revocationDate(entry.get(), this_update.get()) != 1 ||
        X509_CRL_add0_revoked(crl.get(), entry.get()) != 1) {
      return fail("cannot add an entry");
    }
    entry.release();  // owned by the list now
  }
  // The authority key identifier lets a verifier match the list to the CA key that signed it, so a
  // CA without one is refused.
  const auto key_id = issuer->key_identifier();
  AkidPtr akid(AUTHORITY_KEYID_new());
  if (!akid || key_id.empty()) return fail("authority key identifier");
  // The string belongs to akid from here on and is freed with it on each return path; adding the
  // extension encodes a copy.
  akid->keyid = ASN1_OCTET_STRING_new();
  if (akid->keyid == nullptr ||
      ASN1_OCTET_STRING_set(akid->keyid, key_id.data(), static_cast<int>(key_id.size())) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, akid.get(), 0,
                            X509V3_ADD_APPEND) != 1) {
    return fail("authority key identifier");
  }
  IntegerPtr number(ASN1_INTEGER_new());
  if (!number || ASN1_INTEGER_set_uint64(number.get(), crl_number) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, X509V3_ADD_APPEND) != 1) {
    return fail("CRL number");
  }
  // Signing comes last because the signature covers the entries and extensions. The call returns
  // the signature's size, not 1, hence the test for zero or less.
  if (X509_CRL_sign(crl.get(), issuer->key.get(), EVP_sha256()) <= 0) return fail("signature failed");
  // With a null output pointer the encoder allocates the buffer itself, which is why it is
  // released with OPENSSL_free once the PEM text holds a copy.
  unsigned char* der = nullptr;
  const int len = i2d_X509_CRL(crl.get(), &der);
  if (len <= 0 || der == nullptr) {
    return std::unexpected("CRL PEM: " + reason("cannot encode the list"));
  }
  std::string pem = crypto::encode_pem_block(
      "X509 CRL", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
  OPENSSL_free(der);
  return pem;
}

std::expected<RevokedSerials, std::string> crl_revoked_serials(std::string_view crl_pem,
                                                               std::string_view ca_cert_pem) {
  auto ca_block = first_block(ca_cert_pem);
  if (!ca_block) return std::unexpected("CA PEM: " + ca_block.error());
  std::string error;
  tp::X509Ptr ca = tp::parse_certificate(ca_block->contents, error);
  if (!ca) return std::unexpected("CA DER: " + error);
  auto crl_block = first_block(crl_pem);
  if (!crl_block) return std::unexpected("CRL PEM: " + crl_block.error());
  ERR_clear_error();
  const unsigned char* p = crl_block->contents.data();
  const auto* end = p + crl_block->contents.size();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(crl_block->contents.size())));
  if (!crl) return std::unexpected("CRL DER: " + reason("not a DER CRL"));
  // The parser moves p past what it consumed, so p must now be at the end. Bytes left over would
  // lie outside the signed list.
  if (p != end) return std::unexpected(std::string("CRL DER: trailing data after the list"));
  EVP_PKEY* key = X509_get0_pubkey(ca.get());
  if (key == nullptr) return std::unexpected("CA DER: " + reason("no usable public key"));
  // Nothing is copied out of the list until its signature has been verified with the CA's key.
  if (X509_CRL_verify(crl.get(), key) != 1) {
    return std::unexpected("CRL not signed by cluster CA: " + reason("signature does not verify"));
  }
  RevokedSerials out;
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(crl.get());
  // OpenSSL gives a null stack for a list without entries, which is valid and yields no serials.
  const int n = entries == nullptr ? 0 : sk_X509_REVOKED_num(entries);
  out.serials.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const X509_REVOKED* entry = sk_X509_REVOKED_value(entries, i);
    out.serials.push_back(tp::integer_content(X509_REVOKED_get0_serialNumber(entry)));
  }
  int crit = 0;
  if (auto* number = static_cast<ASN1_INTEGER*>(
          X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, &crit, nullptr))) {
    std::uint64_t value = 0;
    // The result is kept in a flag so that the number can be freed before either path is taken. A
    // negative value or one wider than 64 bits is an error, while a list without the extension
    // leaves crl_number untouched.
    const bool ok = ASN1_INTEGER_get_uint64(&value, number) == 1;
    ASN1_INTEGER_free(number);
    if (!ok) return std::unexpected("CRL DER: " + reason("CRL number out of range"));
    out.crl_number = value;
  }
  if (const ASN1_TIME* issued = X509_CRL_get0_lastUpdate(crl.get())) {
    std::tm tm{};
    if (ASN1_TIME_to_tm(issued, &tm) != 1) return std::unexpected("CRL DER: " + reason("thisUpdate does not parse"));
    // The parsed time is in UTC, so timegm is needed; mktime would shift it by the local time
    // zone.
    out.this_update = static_cast<std::int64_t>(::timegm(&tm));
  }
  ERR_clear_error();
  return out;
}

std::vector<Serial> read_revoked_serials(const fs::path& path) {
  std::vector<Serial> out;
  auto text = util::read_file(path);
  if (!text || !wire::is_valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    // On a last line without a newline the search gives npos, so substr takes all that remains and
    // rest becomes empty, ending the loop. Trimming also removes the carriage return of a CRLF
    // line.
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (auto bytes = crypto::base64_decode(line)) out.push_back(std::move(*bytes));
  }
  return out;
}

std::expected<void, std::string> add_revoked_serial(const fs::path& path, const Serial& serial) {
  const fs::path dir = path.parent_path();
  if (auto r = util::create_dirs(dir, util::kPrivateDirMode); !r) {
    return std::unexpected("create " + dir.string() + ": " + r.error().message());
  }
  // The lock spans both the read and the write, so two concurrent additions cannot each start from
  // the same list and lose one serial. It is taken on the directory, which is why that is created
  // first.
  auto lock = util::DirLock::acquire(dir);
  if (!lock) return std::unexpected("lock " + dir.string() + ": " + lock.error().message());
  auto serials = read_revoked_serials(path);
  // Adding a serial twice succeeds without touching the file, so the list and its digest stay the
  // same.
  for (const auto& s : serials) {
    if (s == serial) return {};
  }
  serials.push_back(serial);
  std::string text;
  for (const auto& s : serials) text += crypto::base64_encode(s) + "\n";
  if (auto r = util::write_file_atomic(path, text, util::kPublicFileMode); !r) {
    return std::unexpected("write " + path.string() + ": " + r.error().message());
  }
  return {};
}

namespace {

std::string serials_digest(const std::vector<Serial>& serials) {
  // Length-prefixed, so two different lists never join into the same bytes.
  std::string joined;
  // The lists {"ab", "c"} and {"a", "bc"} become "2:ab1:c" and "1:a2:bc". Order counts too: the
  // same serials in another order give another digest.
  for (const auto& s : serials) {
    joined += std::to_string(s.size()) + ":";
    joined.append(s.begin(), s.end());
  }
  return crypto::to_hex(crypto::sha256(std::string_view(joined)));
}

// "<number> <digest>"; none when the file is absent or not in that form.
std::optional<std::pair<std::uint64_t, std::string>> read_crl_number(const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  std::string_view line = trim(*text);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view number = line.substr(0, space);
  std::uint64_t value = 0;
  // The largest 64-bit value has 20 digits, so anything longer cannot fit.
  if (number.empty() || number.size() > 20) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit of
    // 5 gives exactly UINT64_MAX and passes, while a 6 lowers the limit to 1844674407370955160 and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return std::make_pair(value, std::string(trim(line.substr(space + 1))));
}

}  // namespace

std::expected<std::uint64_t, std::string> crl_number_for(const fs::path& path,
                                                         const std::vector<Serial>& serials) {
  const fs::path dir = path.parent_path();
  // Held until the function returns, so two callers cannot read the same stored number and give it
  // to different lists.
  auto lock = util::DirLock::acquire(dir);
  if (!lock) return std::unexpected("lock " + dir.string() + ": " + lock.error().message());
  const std::string digest = serials_digest(serials);
  std::uint64_t number = serials.size();
  if (auto current = read_crl_number(path)) {
    // An unchanged list keeps its number, so signing it again does not use up a new one.
    if (current->second == digest) return current->first;
    if (current->first == UINT64_MAX) return std::unexpected(std::string("CRL number exhausted"));
    // With no number file, three serials start at 3. Taking one out changes the digest and gives
    // max(3 + 1, 2) = 4, so the number still rises. The check above keeps the addition from
    // wrapping to zero.
    number = std::max<std::uint64_t>(current->first + 1, number);
  } else if (util::read_file(path)) {
    // A number file that does not read is not restarted from a lower number.
    return std::unexpected("CRL number file " + path.string() + " is damaged");
  }
  const std::string text = std::to_string(number) + " " + digest + "\n";
  // The number is stored before the caller can sign with it. If signing then fails, the next
  // attempt with the same list finds the digest and gets the same number.
  if (auto r = util::write_file_atomic(path, text, util::kPublicFileMode); !r) {
    return std::unexpected("write " + path.string() + ": " + r.error().message());
  }
  return number;
}

std::expected<std::string, std::string> current_crl(const fs::path& revoked_serials, std::string_view ca_cert_pem,
                                                    std::string_view ca_key_pem) {
  // Read once, and the same vector is both numbered and signed, so the stored digest describes
  // exactly the list that goes into the CRL.
  const std::vector<Serial> serials = read_revoked_serials(revoked_serials);
  // Members refuse a list numbered below one they saw, so the number must only grow: a count of
  // serials would fall when an operator takes a line out of the file.
  auto number = crl_number_for(revoked_serials.parent_path() / kCrlNumberFile, serials);
  if (!number) return std::unexpected(number.error());
  return generate_crl(serials, *number, ca_cert_pem, ca_key_pem);
}

fs::path revoked_serials_path(const fs::path& data_dir) {
  return data_dir / "tls" / kRevokedSerialsFile;
}

// Gives the serial in the same content-byte form that the revocation file holds, so the result can
// be passed to add_revoked_serial and compared byte for byte with stored entries.
std::expected<Serial, std::string> serial_from_cert_pem(std::string_view cert_pem) {
  auto block = first_block(cert_pem);
  if (!block) return std::unexpected("cert PEM: " + block.error());
  std::string error;
  tp::X509Ptr cert = tp::parse_certificate(block->contents, error);
  if (!cert) return std::unexpected("cert DER: " + error);
  return tp::integer_content(X509_get0_serialNumber(cert.get()));
}

}  // namespace torvi::raft::transport
