// What search a zone's data supports, advertised by an optional search_caps.json in the zone's
// directory that something outside this system puts there; read on request, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/strict_reader.h"

namespace torvi::raft {

struct SearchCapabilitiesInfo {
  std::string device_tier = "server";
  std::vector<std::string> search_modes = {"keyword"};
  std::string embedding_model;
  std::int32_t embedding_dimensions = 0;
  bool has_graph = false;

  bool operator==(const SearchCapabilitiesInfo&) const = default;
};

inline constexpr std::string_view kSearchCapsFile = "search_caps.json";

// An object with all five keys (others skipped, none twice) or an array of the five values in
// field order; nothing but blanks around it.
std::expected<SearchCapabilitiesInfo, json::JsonError> parse_search_caps(std::string_view text);

// <base_dir>/<zone_id>/search_caps.json: nothing when the zone id fails the zone-id rules or the
// file cannot be read; an invalid file is logged ("Failed to parse search_caps.json — using
// defaults") and yields nothing. Callers answer the defaults then.
std::optional<SearchCapabilitiesInfo> read_search_caps(const std::filesystem::path& base_dir,
                                                       std::string_view zone_id);

}  // namespace torvi::raft
