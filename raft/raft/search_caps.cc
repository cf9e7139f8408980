/*
 * Loads a zone's search capabilities from a JSON file in the zone's directory. read_search_caps
 * locates and reads the file, then hands its text to parse_search_caps, which decodes it through a
 * table of field readers built on the small helpers. A refused zone id, an absent file and a
 * failed read all give nullopt without a warning here; text that does not parse gives nullopt and
 * a warning.
 */
#include "raft/raft/search_caps.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "raft/raft/zone_ids.h"

namespace torvi::raft {

namespace {

using json::JsonError;
using json::StrictReader;

std::expected<void, JsonError> read_text(StrictReader& r, std::string& out) {
  auto v = r.string_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

std::expected<void, JsonError> read_bool(StrictReader& r, bool& out) {
  r.skip_ws();
  if (r.at_end() || r.peek() == '{' || r.peek() == '[') return r.invalid_type("expected a boolean");
  // Kept because the value has been consumed by the time its type is known, and the error should
  // point at its start.
  const std::size_t start = r.pos();
  // The description serves twice: to recognise true and false, and to word the error for any other
  // scalar.
  auto described = r.describe_scalar();
  if (!described) return std::unexpected(std::move(described.error()));
  if (*described == "boolean `true`" || *described == "boolean `false`") {
    out = *described == "boolean `true`";
    return {};
  }
  return r.fail_at("invalid type: " + *described + ", expected a boolean", start);
}

std::expected<void, JsonError> read_i32(StrictReader& r, std::int32_t& out) {
  r.skip_ws();
  if (r.at_end() || !(r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9'))) return r.invalid_type("expected i32");
  const std::size_t start = r.pos();
  auto number = r.read_number();
  if (!number) return std::unexpected(std::move(number.error()));
  const std::string& t = number->text;
  std::int32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports 2147483648 as out of range, but reads 3.5 as 3 and stops at the point.
  // Checking that it reached the end of the text, and that the number is an integer, refuses such
  // input.
  if (!number->integer || ec != std::errc() || end != t.data() + t.size()) {
    return r.fail_at("invalid value: " + std::string(number->integer ? "integer" : "floating point") + " `" + t +
                         "`, expected i32",
                     start);
  }
  out = v;
  return {};
}

}  // namespace

std::expected<SearchCapabilitiesInfo, JsonError> parse_search_caps(std::string_view text) {
  SearchCapabilitiesInfo info;
  // The reader below appends, so modes the struct may start with would otherwise stay in front of
  // the parsed ones.
  info.search_modes.clear();
  // These readers write straight into info, so a failure can leave it partly filled; it is
  // returned only when the whole text was read.
  const json::StructField fields[] = {
      {"device_tier", true, [&](StrictReader& r) { return read_text(r, info.device_tier); }},
      {"search_modes", true,
       [&](StrictReader& r) {
         return json::read_sequence(r, [&](StrictReader& e) -> std::expected<void, JsonError> {
           std::string mode;
           if (auto ok = read_text(e, mode); !ok) return ok;
           info.search_modes.push_back(std::move(mode));
           return {};
         });
       }},
      {"embedding_model", true, [&](StrictReader& r) { return read_text(r, info.embedding_model); }},
      {"embedding_dimensions", true, [&](StrictReader& r) { return read_i32(r, info.embedding_dimensions); }},
      {"has_graph", true, [&](StrictReader& r) { return read_bool(r, info.has_graph); }},
  };
  if (auto ok = json::read_struct_text(text, "struct SearchCapabilitiesInfo", fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return info;
}

std::optional<SearchCapabilitiesInfo> read_search_caps(const std::filesystem::path& base_dir,
                                                       std::string_view zone_id) {
  // The id names a directory: one the zone-id rules refuse never reaches the file system.
  if (!zone_id_acceptable(zone_id)) return std::nullopt;
  const auto path = base_dir / std::string(zone_id) / std::string(kSearchCapsFile);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file leaves the text empty, and the parser then decides about it as about any other
  // text.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto parsed = parse_search_caps(text.str());
  if (!parsed) {
    auto logger = spdlog::get("torvi_raft");
    // spdlog::get gives null when no logger is registered under that name.
    if (!logger) logger = spdlog::default_logger();
    logger->warn("Failed to parse search_caps.json \u2014 using defaults zone={} path={} error={}", zone_id,
                 path.string(), parsed.error().to_string());
    return std::nullopt;
  }
  return *parsed;
}

}  // namespace torvi::raft
