/*
 * Splits comma-separated text into trimmed items and folds them into a list of zone ids or a table
 * of mounts. Both parsers run on one splitter that passes empty items on, so each decides for
 * itself what an empty item means.
 */
#include "raft/federation/topology.h"

#include <algorithm>

#include "lib/transport_primitives/unicode_trim.h"

namespace torvi::raft::topology {
namespace {

using transport_primitives::trim_unicode_whitespace;

template <typename F>
void for_each_item(std::string_view text, F&& f) {
  // The test for the last item comes after the call, so empty text still yields one empty item,
  // and "a,,b" yields "a", "" and "b".
  while (true) {
    const std::size_t comma = text.find(',');
    f(trim_unicode_whitespace(text.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::vector<std::string> parse_zones_str(std::string_view text) {
  std::vector<std::string> out;
  for_each_item(text, [&](std::string_view item) {
    if (item.empty() || std::find(out.begin(), out.end(), item) != out.end()) return;
    out.emplace_back(item);
  });
  return out;
}

ParsedMounts parse_mounts_str(std::string_view text) {
  ParsedMounts out;
  for_each_item(text, [&](std::string_view item) {
    if (item.empty()) return;
    out.saw_entries = true;
    auto drop = [&](std::string_view reason) {
      out.dropped.push_back(DroppedMount{std::string(item), std::string(reason)});
    };
    const std::size_t eq = item.find('=');
    // The first '=' splits the item, so "/a=b=c" mounts zone "b=c" at "/a".
    if (eq == std::string_view::npos) return drop(kMissingSeparator);
    const std::string_view path = trim_unicode_whitespace(item.substr(0, eq));
    const std::string_view zone = trim_unicode_whitespace(item.substr(eq + 1));
    if (path.empty()) return drop(kEmptyPath);
    if (zone.empty()) return drop(kEmptyZone);
    if (!path.starts_with('/')) return drop(kNotAbsolute);
    out.mounts[std::string(path)] = std::string(zone);
  });
  return out;
}

}  // namespace torvi::raft::topology
