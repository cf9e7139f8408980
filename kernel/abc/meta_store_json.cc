// JSON form of a FileMetadata row, as the hub exchanges it.
#include <limits>

#include <nlohmann/json.hpp>

#include "kernel/abc/meta_store.h"

namespace torvi::kernel {

namespace {

// The explicit null json gives both branches one type, and an absent value still writes its key.
nlohmann::json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
nlohmann::json opt(const std::optional<std::int64_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// A non-negative integer value, else nothing.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  // The parser stores integers without a minus sign as unsigned, so 5 returns here. -1 fails both
  // tests, and so does 1.5, which is a float.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::int64_t> signed64(const nlohmann::json& v) {
  // The unsigned test comes first because is_number_integer is also true for unsigned values, and
  // 18446744073709551615 read as int64 would turn into -1. Above the int64 maximum the answer is
  // nothing.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::string file_metadata_to_json(const FileMetadata& row) {
  // Plain json keeps object keys sorted, which is the order the hub expects.
  nlohmann::json j = nlohmann::json::object();
  j["path"] = row.path;
  j["size"] = row.size;
  j["content_id"] = opt(row.content_id);
  j["version"] = row.version;
  j["entry_type"] = row.entry_type;
  j["zone_id"] = opt(row.zone_id);
  j["mime_type"] = opt(row.mime_type);
  j["created_at_ms"] = opt(row.created_at_ms);
  j["modified_at_ms"] = opt(row.modified_at_ms);
  j["last_writer_address"] = opt(row.last_writer_address);
  j["target_zone_id"] = opt(row.target_zone_id);
  j["link_target"] = opt(row.link_target);
  j["gen"] = row.gen;
  j["owner_id"] = opt(row.owner_id);
  // With `replace`, bytes that are not valid UTF-8 come out as U+FFFD, where the default handler
  // would throw. Such a text does not read back equal.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MetaResult<FileMetadata> file_metadata_from_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // A discarded value is not an object either, so this test has to come first to give malformed
  // text its own error.
  if (j.is_discarded()) return std::unexpected(MetaStoreError::io("invalid JSON"));
  if (!j.is_object()) return std::unexpected(MetaStoreError::io("expected JSON object"));
  // The pointer leads into `j` and is null for a missing key. The readers below treat a missing
  // key and a value of the wrong type alike.
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto* v = field(key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
  };
  auto uint_of = [&](const char* key) -> std::uint64_t {
    auto* v = field(key);
    return v ? non_negative(*v).value_or(0) : 0;
  };
  auto int_of = [&](const char* key) -> std::optional<std::int64_t> {
    auto* v = field(key);
    return v ? signed64(*v) : std::nullopt;
  };
  FileMetadata m;
  // A missing path does not fail the read; the row comes back with an empty one.
  m.path = text_of("path").value_or("");
  m.size = uint_of("size");
  m.gen = uint_of("gen");
  // The narrowing casts keep the low bits: version 4294967298 reads as 2, and entry_type 257 as 1.
  m.version = static_cast<std::uint32_t>(uint_of("version"));
  m.entry_type = static_cast<std::uint8_t>(uint_of("entry_type"));
  m.created_at_ms = int_of("created_at_ms");
  m.modified_at_ms = int_of("modified_at_ms");
  m.content_id = text_of("content_id");
  m.zone_id = text_of("zone_id");
  m.mime_type = text_of("mime_type");
  m.last_writer_address = text_of("last_writer_address");
  m.target_zone_id = text_of("target_zone_id");
  m.link_target = text_of("link_target");
  m.owner_id = text_of("owner_id");
  return m;
}

}  // namespace torvi::kernel
