/*
 * Turns an AuthKeyRecord into compact JSON text and back. encode checks the record's strings for
 * UTF-8 and then appends the keys by hand, while decode gives a strict reader a table of fields,
 * each with a callback that parses one value and stores it in the record. The read_ helpers return
 * either a value or a JsonError carrying a position, which decode turns into display text. A key
 * added to encode also needs a row in decode's table, because unknown keys are skipped without an
 * error and its value would be lost on reading.
 */
#include "auth/record.h"

#include <array>
#include <charconv>

#include "lib/json/strict_reader.h"
#include "lib/wire/utf8.h"

namespace torvi::auth {

namespace {

using json::JsonError;
using json::StrictReader;

// Indexed by the numeric value of SubjectType, so the order here must match the enumerators: index
// 1 is "agent" and SubjectType::Agent is 1. A new enumerator needs its name here and in the error
// text of read_subject_type.
constexpr std::array<std::string_view, 3> kSubjectNames = {"user", "agent", "service"};

// Accepts only the bare words true and false; 1, null or a quoted "true" are type errors. The
// first character picks the path, and the scalar's description then tells a real boolean from
// another word with the same first letter.
std::expected<bool, JsonError> read_bool(StrictReader& r) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  if (r.peek() == 't' || r.peek() == 'f') {
    // Saved before the word is read, so that the error points at its first character.
    const std::size_t start = r.pos();
    auto word = r.describe_scalar();
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "boolean `true`") return true;
    if (*word == "boolean `false`") return false;
    return r.fail_at("expected value", start);
  }
  return r.invalid_type("expected a boolean");
}

// The two layers of the result differ: an error means bad input, while a successful empty optional
// means the JSON held null.
std::expected<std::optional<std::uint64_t>, JsonError> read_optional_u64(StrictReader& r) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  const std::size_t start = r.pos();
  if (r.peek() == 'n') {
    auto word = r.describe_scalar();
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "null") return std::optional<std::uint64_t>{};
    return r.fail_at("expected value", start);
  }
  if (r.peek() == '-' || (r.peek() >= '0' && r.peek() <= '9')) {
    auto num = r.read_number();
    if (!num) return std::unexpected(std::move(num.error()));
    // The spelling decides, not the value: 1e3 is refused as floating point although it equals
    // 1000.
    if (!num->integer) {
      return r.fail_at("invalid type: floating point `" + num->text + "`, expected u64", start);
    }
    // Any minus sign is refused here with its own message, before from_chars, which for an
    // unsigned type would only report that nothing matched.
    if (num->text.front() == '-') {
      return r.fail_at("invalid value: integer `" + num->text + "`, expected u64", start);
    }
    std::uint64_t value = 0;
    const char* b = num->text.data();
    const char* e = b + num->text.size();
    auto [end, ec] = std::from_chars(b, e, value);
    // 18446744073709551615 still fits; 18446744073709551616 sets ec to result_out_of_range. The
    // end check makes sure the whole text was used.
    if (ec != std::errc() || end != e) {
      return r.fail_at("number out of range: `" + num->text + "`, expected u64", start);
    }
    return std::optional<std::uint64_t>{value};
  }
  return r.invalid_type("expected u64");
}

std::expected<SubjectType, JsonError> read_subject_type(StrictReader& r) {
  r.skip_ws();
  const std::size_t start = r.pos();
  auto text = r.string_value();
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto type = parse_subject_type(*text)) return *type;
  return r.fail_at("unknown variant `" + *text + "`, expected one of `user`, `agent`, `service`",
                   start);
}

// Reads an array of two-string arrays with one read_sequence inside another. Order and repeated
// zones are kept as they stand in the text; nothing is merged.
std::expected<std::vector<std::pair<std::string, std::string>>, JsonError> read_grants(
    StrictReader& r) {
  std::vector<std::pair<std::string, std::string>> out;
  auto done = json::read_sequence(r, [&](StrictReader& er) -> std::expected<void, JsonError> {
    // Fresh for each outer element, and filled by the inner callback through its capture.
    std::vector<std::string> pair;
    er.skip_ws();
    const std::size_t start = er.pos();
    if (er.at_end()) return er.fail("EOF while parsing a value");
    if (er.peek() != '[') return er.invalid_type("expected a tuple of size 2");
    auto inner = json::read_sequence(er, [&](StrictReader& sr) -> std::expected<void, JsonError> {
      // Refuses a third element before reading it, so ["z","r","x"] fails at "x" whatever type
      // that element has.
      if (pair.size() == 2) return sr.fail("trailing characters");
      auto s = sr.string_value();
      if (!s) return std::unexpected(std::move(s.error()));
      pair.push_back(std::move(*s));
      return {};
    });
    if (!inner) return inner;
    // Only too few can arrive here: [] reports length 0 and ["z"] length 1, both at the opening
    // bracket saved in start.
    if (pair.size() != 2) {
      return er.fail_at("invalid length " + std::to_string(pair.size()) +
                            ", expected a tuple of size 2",
                        start);
    }
    out.emplace_back(std::move(pair[0]), std::move(pair[1]));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace

// The value must be one of the declared enumerators, as the array index is not checked.
std::string_view subject_type_name(SubjectType type) {
  return kSubjectNames[static_cast<std::size_t>(type)];
}

// The match is exact and case-sensitive, so "User" gives nullopt.
std::optional<SubjectType> parse_subject_type(std::string_view name) {
  for (std::size_t i = 0; i < kSubjectNames.size(); ++i) {
    if (kSubjectNames[i] == name) return static_cast<SubjectType>(i);
  }
  return std::nullopt;
}

// All checks run before any output is built, so a failure names the offending field and no partial
// JSON is returned.
std::expected<std::string, std::string> AuthKeyRecord::encode() const {
  auto check = [](std::string_view field, std::string_view text) -> std::expected<void, std::string> {
    if (wire::is_valid_utf8(text)) return {};
    return std::unexpected("field `" + std::string(field) + "` is not valid UTF-8");
  };
  // The pairs hold views into this record, so no text is copied for the check.
  for (auto [field, text] : {std::pair<std::string_view, std::string_view>{"key_id", key_id},
                             {"name", name},
                             {"subject_id", subject_id}}) {
    if (auto ok = check(field, text); !ok) return std::unexpected(ok.error());
  }
  for (const auto& [zone, perms] : zone_perms) {
    if (auto ok = check("zone_perms", zone); !ok) return std::unexpected(ok.error());
    if (auto ok = check("zone_perms", perms); !ok) return std::unexpected(ok.error());
  }
  std::string out = "{\"key_id\":";
  json::append_string(out, key_id);
  out += ",\"name\":";
  json::append_string(out, name);
  // The quotes are written by hand without escaping because the names in kSubjectNames contain
  // nothing that JSON would escape.
  out += ",\"subject_type\":\"";
  out += subject_type_name(subject_type);
  out += "\",\"subject_id\":";
  json::append_string(out, subject_id);
  out += ",\"is_admin\":";
  out += is_admin ? "true" : "false";
  out += ",\"revoked\":";
  out += revoked ? "true" : "false";
  out += ",\"expires_at_ms\":";
  // A missing expiry is written as null, not left out, and read_optional_u64 turns it back into an
  // empty optional.
  out += expires_at_ms ? std::to_string(*expires_at_ms) : "null";
  out += ",\"zone_perms\":[";
  for (std::size_t i = 0; i < zone_perms.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::append_string(out, zone_perms[i].first);
    out += ',';
    json::append_string(out, zone_perms[i].second);
    out += ']';
  }
  out += "]}";
  return out;
}

std::expected<AuthKeyRecord, std::string> AuthKeyRecord::decode(std::string_view text) {
  // Declared before the field table because the callbacks keep references into it. An optional key
  // that is absent leaves the member's default in place.
  AuthKeyRecord rec;
  auto string_into = [](std::string& dst) {
    return [&dst](StrictReader& r) -> std::expected<void, JsonError> {
      auto v = r.string_value();
      if (!v) return std::unexpected(std::move(v.error()));
      dst = std::move(*v);
      return {};
    };
  };
  auto bool_into = [](bool& dst) {
    return [&dst](StrictReader& r) -> std::expected<void, JsonError> {
      auto v = read_bool(r);
      if (!v) return std::unexpected(std::move(v.error()));
      dst = *v;
      return {};
    };
  };
  // The flag after each name says whether the key is required: without key_id, subject_type or
  // subject_id the read fails.
  const std::array<json::StructField, 8> fields = {{
      {"key_id", true, string_into(rec.key_id)},
      {"name", false, string_into(rec.name)},
      {"subject_type", true,
       [&](StrictReader& r) -> std::expected<void, JsonError> {
         auto v = read_subject_type(r);
         if (!v) return std::unexpected(std::move(v.error()));
         rec.subject_type = *v;
         return {};
       }},
      {"subject_id", true, string_into(rec.subject_id)},
      {"is_admin", false, bool_into(rec.is_admin)},
      {"revoked", false, bool_into(rec.revoked)},
      {"expires_at_ms", false,
       [&](StrictReader& r) -> std::expected<void, JsonError> {
         auto v = read_optional_u64(r);
         if (!v) return std::unexpected(std::move(v.error()));
         rec.expires_at_ms = *v;
         return {};
       }},
      {"zone_perms", false,
       [&](StrictReader& r) -> std::expected<void, JsonError> {
         auto v = read_grants(r);
         if (!v) return std::unexpected(std::move(v.error()));
         rec.zone_perms = std::move(*v);
         return {};
       }},
  }};
  StrictReader reader(text);
  if (auto read = json::read_struct(reader, "struct AuthKeyRecord", fields); !read) {
    return std::unexpected(read.error().to_string());
  }
  // Runs after the object has been read: trailing whitespace passes, but a second value as in
  // "{...} {}" is refused.
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error().to_string());
  return rec;
}

}  // namespace torvi::auth
