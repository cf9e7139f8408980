// The node's own 64-bit id, minted once per data directory and kept in "<data dir>/.node_id" as 8
// big-endian bytes. It names the node in every zone's membership, in its certificate and in
// enrollment, so it must survive restarts and must never be minted twice for one directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace torvi::raft {

inline constexpr const char* kNodeIdFile = ".node_id";
inline constexpr const char* kNodeIdTmpFile = ".node_id.tmp";

// Reads the id, or mints and durably stores a fresh one when the file is absent. A malformed file
// is an error and is never repaired.
std::expected<std::uint64_t, std::string> read_or_mint_node_id(const std::filesystem::path& data_dir);

}  // namespace torvi::raft
