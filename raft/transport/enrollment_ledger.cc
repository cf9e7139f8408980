/*
 * Turns two line-based text files, join tokens and issued node certificates, into entries and
 * back. Readers load a whole file and split it into trimmed lines and space-separated fields;
 * writers build the full text and replace the file in one go. Checking a token takes three steps:
 * read the entries, find the one matching the password, then ask for its refusal reason. The last
 * two touch no file, so the caller supplies the time and writes back a spent entry itself. No
 * state is kept between calls.
 */
#include "raft/transport/enrollment_ledger.h"

#include <openssl/crypto.h>

#include <charconv>
#include <limits>

#include "lib/crypto/base64.h"
#include "lib/util/atomic_file.h"
#include "lib/wire/utf8.h"
#include "raft/transport/certgen.h"

namespace torvi::raft::transport {

namespace fs = std::filesystem;

namespace {

// Strips a carriage return too, so lines ending in CRLF parse like plain ones.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Accepts only text that is a number from end to end: "12x", an empty string, a leading space or
// plus sign, and a value too large for T give none.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file's non-empty lines, trimmed.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_ws(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Splits on spaces only, and a run of spaces counts as one separator because empty fields are
// dropped.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto sp = line.find(' ');
    std::string_view f = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

constexpr std::string_view kMintAnother = "; mint a new one with `torvid-cluster enroll-token` on the CA holder";

}  // namespace

// Uses the wall clock because expiries are stored as unix seconds and must still compare correctly
// after a restart.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join_token_line(const JoinTokenEntry& entry) {
  std::string line = entry.hash;
  if (entry.expires_at) line += " expires=" + std::to_string(*entry.expires_at);
  if (entry.spent_by) line += " spent-by=" + std::to_string(*entry.spent_by);
  return line;
}

std::optional<JoinTokenEntry> parse_join_token_line(std::string_view line) {
  const auto fields = fields_of(trim_ws(line));
  if (fields.empty()) return std::nullopt;
  JoinTokenEntry entry;
  entry.hash = std::string(fields[0]);
  // The options may come in either order, and a repeated one takes its last value. "abc
  // expires=100 spent-by=7" gives hash abc, expiry 100 and node 7; an unknown word rejects the
  // whole line.
  for (std::size_t i = 1; i < fields.size(); ++i) {
    const std::string_view f = fields[i];
    if (f.starts_with("expires=")) {
      auto v = parse_number<std::int64_t>(f.substr(8));
      if (!v) return std::nullopt;
      entry.expires_at = *v;
    } else if (f.starts_with("spent-by=")) {
      auto v = parse_number<std::uint64_t>(f.substr(9));
      if (!v) return std::nullopt;
      entry.spent_by = *v;
    } else {
      return std::nullopt;
    }
  }
  return entry;
}

std::vector<JoinTokenEntry> read_join_token_entries(const fs::path& path) {
  std::vector<JoinTokenEntry> out;
  auto text = util::read_file(path);
  // Text that is not valid UTF-8 is dropped whole, just like an unreadable file.
  if (!text || !wire::is_valid_utf8(*text)) return out;
  for (auto line : lines_of(*text)) {
    // A line that does not read still names a hash: kept, but never accepted without an expiry.
    auto entry = parse_join_token_line(line);
    if (!entry) {
      entry = JoinTokenEntry{};
      // front() is valid here because lines_of yields only lines with a non-blank character, so
      // there is at least one field.
      entry->hash = std::string(fields_of(line).front());
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<void, std::string> write_join_token_entries(const fs::path& path,
                                                          const std::vector<JoinTokenEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += join_token_line(e) + "\n";
  if (auto r = util::write_file_atomic(path, text, util::kPrivateFileMode); !r) {
    return std::unexpected("write " + path.string() + ": " + r.error().message());
  }
  return {};
}

std::optional<std::size_t> find_join_token(const std::vector<JoinTokenEntry>& entries,
                                           std::string_view password) {
  const std::string presented = join_token_hash_of(password);
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& stored = entries[i].hash;
    // The comparison comes before the test of found, so it still runs after a match and timing
    // does not reveal the position. With duplicate hashes the first index wins.
    if (stored.size() == presented.size() &&
        CRYPTO_memcmp(stored.data(), presented.data(), presented.size()) == 0 && !found) {
      found = i;
    }
  }
  return found;
}

std::optional<std::string> join_token_refusal(const JoinTokenEntry& entry, std::int64_t now_unix) {
  // Tested first, so a token both used and expired is reported as used.
  if (entry.spent_by) {
    return "join token already used (it enrolled node " + std::to_string(*entry.spent_by) + ")" +
           std::string(kMintAnother);
  }
  if (!entry.expires_at) {
    return "join token has no recorded expiry (minted before tokens expired)" + std::string(kMintAnother);
  }
  // The expiry second itself is already too late: with expires_at 1000, a token passes at 999 and
  // is refused at 1000.
  if (now_unix >= *entry.expires_at) return "join token expired" + std::string(kMintAnother);
  return std::nullopt;
}

std::vector<IssuedNodeCert> read_issued_node_certs(const fs::path& path) {
  std::vector<IssuedNodeCert> out;
  auto text = util::read_file(path);
  if (!text || !wire::is_valid_utf8(*text)) return out;
  for (auto line : lines_of(*text)) {
    const auto fields = fields_of(line);
    // Exactly three fields are required, so a zone name that is empty or contains a space would
    // make its record unreadable here.
    if (fields.size() != 3) continue;
    auto id = parse_number<std::uint64_t>(fields[0]);
    auto serial = crypto::base64_decode(fields[1]);
    if (!id || !serial) continue;
    out.push_back(IssuedNodeCert{*id, std::move(*serial), std::string(fields[2])});
  }
  return out;
}

std::expected<void, std::string> record_issued_node_cert(const fs::path& path, const IssuedNodeCert& cert) {
  std::string text;
  if (auto current = util::read_file(path)) {
    text = std::move(*current);
    // Without this newline, the new record would run into an unterminated last line and spoil
    // both.
    if (!text.empty() && text.back() != '\n') text += '\n';
  }
  text += std::to_string(cert.node_id) + " " + crypto::base64_encode(cert.serial) + " " + cert.zone + "\n";
  if (auto r = util::write_file_atomic(path, text, util::kPrivateFileMode); !r) {
    return std::unexpected("write " + path.string() + ": " + r.error().message());
  }
  return {};
}

std::optional<std::chrono::seconds> parse_lifetime(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's': unit = 1; break;
    case 'm': unit = 60; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 86400; break;
    default: return std::nullopt;
  }
  auto n = parse_number<std::int64_t>(text.substr(0, text.size() - 1));
  // At most ten years: a lifetime is meant to end.
  if (!n || *n <= 0 || *n > 10 * 366 * 86400 / unit) return std::nullopt;
  return std::chrono::seconds(*n * unit);
}

}  // namespace torvi::raft::transport
