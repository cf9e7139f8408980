// Revocation of agent certificates by serial: the CA holder's tls/revoked-serials file, the
// X.509 v2 revocation list signed by the cluster CA, and its verification on the other nodes.
//
// A serial is the content bytes of the certificate's serialNumber INTEGER exactly as DER
// encodes it (0x00 sign byte included); file, list and caller identities all use that form.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::raft::transport {

using Serial = std::vector<std::uint8_t>;

inline constexpr std::string_view kRevokedSerialsFile = "revoked-serials";
inline constexpr std::int64_t kCrlValiditySeconds = 30LL * 86400;

// PEM "X509 CRL": the serials as entries in the given order, the CRL number, issued now and
// valid for 30 days.
std::expected<std::string, std::string> generate_crl(const std::vector<Serial>& serials,
                                                     std::uint64_t crl_number,
                                                     std::string_view ca_cert_pem,
                                                     std::string_view ca_key_pem);

struct RevokedSerials {
  std::vector<Serial> serials;  // in list order
  std::uint64_t crl_number = 0;
  // When the CA signed the list (thisUpdate), Unix seconds: the CA holder signs each answer
  // anew, so a list is known to be current as of this time.
  std::int64_t this_update = 0;
};

// The entries of a list whose signature the CA's key verifies. Dates are not checked: an
// expired list still names revoked certificates.
std::expected<RevokedSerials, std::string> crl_revoked_serials(std::string_view crl_pem,
                                                               std::string_view ca_cert_pem);

// Adds a serial unless listed, under a lock on the file's directory, through a temporary
// sibling: concurrent additions lose nothing and readers never see half a file.
std::expected<void, std::string> add_revoked_serial(const std::filesystem::path& path,
                                                    const Serial& serial);

// The serials of the file in order; lines that are not canonical base64 are skipped, and an
// unreadable file reads as empty.
std::vector<Serial> read_revoked_serials(const std::filesystem::path& path);

std::filesystem::path revoked_serials_path(const std::filesystem::path& data_dir);

// The CA holder's durable CRL number: "<number> <digest>" in tls/crl-number, the digest naming
// the list of serials that number was given to.
inline constexpr std::string_view kCrlNumberFile = "crl-number";

// The number of the revocation list for `serials`, kept in `path` under a lock on its directory.
// The same list keeps its number; any other list (grown, shrunk or reordered) gets the next one,
// recorded before it is returned, so the number only grows whatever happens to the serials
// file. The first list ever numbered gets its serial count, the number lists had before.
std::expected<std::uint64_t, std::string> crl_number_for(const std::filesystem::path& path,
                                                         const std::vector<Serial>& serials);

// The CA holder's list as it stands: the serials of `revoked_serials` under their durable number
// (kept beside it in tls/crl-number), signed now.
std::expected<std::string, std::string> current_crl(const std::filesystem::path& revoked_serials,
                                                    std::string_view ca_cert_pem, std::string_view ca_key_pem);

std::expected<Serial, std::string> serial_from_cert_pem(std::string_view cert_pem);

}  // namespace torvi::raft::transport
