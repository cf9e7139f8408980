// Trusted plugin-signing keys. A plugin is loaded only when its Ed25519 signature verifies
// against one of these keys; each comes from a key file holding one base64 public key line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/crypto/ed25519.h"

namespace torvi::kernel {

struct TrustedKey {
  std::array<std::uint8_t, 32> bytes{};
  crypto::EdwardsPoint point{};
  bool operator==(const TrustedKey&) const = default;
};

// The first line that is neither blank nor a "#" comment (after trimming Unicode white space)
// must be the strict standard base64 of 32 bytes that encode a point of the Ed25519 curve.
// Later lines are never read. Reads nothing but its argument and logs nothing.
std::expected<TrustedKey, std::string> parse_trusted_pubkey(std::string_view text);

// What a plugin provides.
enum class PluginKind : std::uint32_t { Service = 1, Driver = 2 };
std::optional<PluginKind> plugin_kind_from_u32(std::uint32_t value);
// "Service" or "Driver".
std::string_view plugin_kind_name(PluginKind kind);

// The environment variable naming a directory of extra trusted keys.
inline constexpr std::string_view kLocalTrustedKeysEnv = "TORVI_LOCAL_TRUSTED_KEYS_DIR";

// The keys of every "*.pub" file in `dir`, in file-name order. Each key added is logged as a
// warning naming the file and the key, since such keys widen what the daemon will execute.
// A file that does not parse fails the whole call with "parse {path}: {error}".
std::expected<std::vector<TrustedKey>, std::string> read_local_trusted_keys(
    const std::filesystem::path& dir);

// The built-in key texts (each must parse: a failure answers "trusted_keys/*.pub must parse
// (embedded at compile time)" with the reason), followed by the keys of the directory that
// `local_dir` names, when it names one. `local_dir` is normally the value of
// TORVI_LOCAL_TRUSTED_KEYS_DIR.
std::expected<std::vector<TrustedKey>, std::string> build_trusted_keys(
    std::span<const std::string_view> builtin_texts, std::optional<std::string> local_dir);

// build_trusted_keys with the variable read from the environment.
std::expected<std::vector<TrustedKey>, std::string> trusted_keys_from_environment(
    std::span<const std::string_view> builtin_texts);

}  // namespace torvi::kernel
