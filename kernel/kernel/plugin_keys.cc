/*
 * Turns key-file text into TrustedKey values and assembles the list of keys for checking plugins.
 * trusted_keys_from_environment fetches the directory name for build_trusted_keys, which parses
 * the built-in texts and then appends what read_local_trusted_keys finds. Both sources go through
 * parse_trusted_pubkey. Errors travel upward as text, and a single bad key fails the whole call
 * instead of yielding a shorter list.
 */
#include "kernel/kernel/plugin_keys.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>

#include "lib/crypto/base64.h"
#include "lib/transport_primitives/unicode_trim.h"

namespace torvi::kernel {

std::expected<TrustedKey, std::string> parse_trusted_pubkey(std::string_view text) {
  std::optional<std::string_view> key_line;
  std::size_t pos = 0;
  // For "# a\nKEY" the first pass finds the newline at 3 and sets pos to 4; the second finds none,
  // takes the rest and sets pos to the text's size, which ends the loop.
  while (pos < text.size() && !key_line) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    line = transport_primitives::trim_unicode_whitespace(line);
    if (line.empty() || line.front() == '#') continue;
    key_line = line;
  }
  if (!key_line) return std::unexpected("no base64 pubkey line found");

  auto decoded = crypto::base64_decode(*key_line);
  if (!decoded) return std::unexpected("base64 decode: " + decoded.error().to_string());
  if (decoded->size() != 32) {
    return std::unexpected("pubkey length " + std::to_string(decoded->size()) + " != expected 32");
  }
  TrustedKey key;
  std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  // Not every 32-byte value encodes a curve point, so decoding here ensures that a returned key
  // has a point matching its bytes.
  auto point = crypto::decode_ed25519_point(std::span<const std::uint8_t, 32>(key.bytes));
  if (!point) return std::unexpected("ed25519 pubkey: " + point.error());
  key.point = *point;
  return key;
}

std::optional<PluginKind> plugin_kind_from_u32(std::uint32_t value) {
  if (value == 1) return PluginKind::Service;
  if (value == 2) return PluginKind::Driver;
  return std::nullopt;
}

std::string_view plugin_kind_name(PluginKind kind) {
  return kind == PluginKind::Driver ? "Driver" : "Service";
}

std::expected<std::vector<TrustedKey>, std::string> read_local_trusted_keys(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pub") files.push_back(it->path());
  }
  // Checked after the loop because increment(ec) also reports here: a listing that breaks off
  // midway fails rather than returning part of the keys.
  if (ec) return std::unexpected("read " + dir.string() + ": " + ec.message());
  // Directory iteration has no specified order; sorting makes the key order and the log
  // repeatable.
  std::sort(files.begin(), files.end());

  std::vector<TrustedKey> keys;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("parse " + file.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    auto key = parse_trusted_pubkey(text.str());
    if (!key) return std::unexpected("parse " + file.string() + ": " + key.error());
    spdlog::warn("{} adds a trusted plugin signing key from {}: {}", kLocalTrustedKeysEnv,
                 file.string(), crypto::base64_encode(key->bytes));
    keys.push_back(*key);
  }
  return keys;
}

std::expected<std::vector<TrustedKey>, std::string> build_trusted_keys(
    std::span<const std::string_view> builtin_texts, std::optional<std::string> local_dir) {
  std::vector<TrustedKey> keys;
  for (std::string_view text : builtin_texts) {
    auto key = parse_trusted_pubkey(text);
    if (!key) {
      return std::unexpected("trusted_keys/*.pub must parse (embedded at compile time): " +
                             key.error());
    }
    keys.push_back(*key);
  }
  std::error_code ec;
  // With ec, is_directory answers false instead of throwing, so a missing path leaves just the
  // built-in keys.
  if (local_dir && !local_dir->empty() && std::filesystem::is_directory(*local_dir, ec)) {
    auto local = read_local_trusted_keys(*local_dir);
    if (!local) return std::unexpected(std::move(local.error()));
    // Duplicates are kept: a key found in both sources appears twice.
    keys.insert(keys.end(), local->begin(), local->end());
  }
  return keys;
}

std::expected<std::vector<TrustedKey>, std::string> trusted_keys_from_environment(
    std::span<const std::string_view> builtin_texts) {
  std::optional<std::string> dir;
  if (const char* v = std::getenv(std::string(kLocalTrustedKeysEnv).c_str())) dir = v;
  return build_trusted_keys(builtin_texts, std::move(dir));
}

}  // namespace torvi::kernel
