/*
 * Keeps a node's peers and zones in one JSON file and turns that file into an Identity and back.
 * Reading goes through a strict decoder, and load adds the checks on the schema version. The
 * persist functions and forget_zone take the current Identity, change a copy, write it through a
 * temporary file and return the copy, or return the input as it was when there is nothing to
 * write. They take no lock themselves: update holds a process-wide one while it loads the file and
 * runs the caller's change, so a read and the write based on it belong inside one update call.
 */
#include "raft/identity.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "lib/platform/platform.h"
#include "lib/util/atomic_file.h"

namespace torvi::raft::identity {
namespace {

using json::JsonError;
using json::StrictReader;
using json::StructField;

// An unsigned integer of at most `max`; `what` is "u32" or "u64".
std::expected<std::uint64_t, JsonError> read_unsigned(StrictReader& r, std::uint64_t max,
                                                      const char* what) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  const std::size_t start = r.pos();
  // A minus sign passes this test so that a negative number is reported below as a bad value
  // rather than as a wrong type.
  if (r.peek() != '-' && (r.peek() < '0' || r.peek() > '9')) {
    return r.invalid_type(std::string("expected ") + what);
  }
  auto num = r.read_number();
  if (!num) return std::unexpected(std::move(num.error()));
  if (!num->integer) {
    return r.fail_at("invalid type: floating point `" + num->text + "`, expected " + what, start);
  }
  std::uint64_t value = 0;
  const char* b = num->text.data();
  const char* e = b + num->text.size();
  auto [end, ec] = std::from_chars(b, e, value);
  // Three kinds of integer end here: a negative one, "-0" included; one beyond 64 bits, such as
  // 18446744073709551616, where from_chars sets ec; and one that fits 64 bits but exceeds max,
  // such as 4294967296 for a u32.
  if (num->text.front() == '-' || ec != std::errc() || end != e || value > max) {
    return r.fail_at("invalid value: integer `" + num->text + "`, expected " + what, start);
  }
  return value;
}

std::expected<std::optional<std::uint64_t>, JsonError> read_optional_u64(StrictReader& r) {
  r.skip_ws();
  // No number starts with 'n', so one character is enough to choose between null and a number.
  // Null gives an empty optional, which is how encode writes a missing time.
  if (!r.at_end() && r.peek() == 'n') {
    const std::size_t start = r.pos();
    auto word = r.describe_scalar();
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word == "null") return std::optional<std::uint64_t>{};
    return r.fail_at("expected value", start);
  }
  auto v = read_unsigned(r, ~std::uint64_t{0}, "u64");
  if (!v) return std::unexpected(std::move(v.error()));
  return std::optional<std::uint64_t>{*v};
}

std::expected<Role, JsonError> role_of_name(StrictReader& r, const std::string& name,
                                            std::size_t at) {
  // The match is exact, so "Voter" is refused. The caller passes the position where the name
  // began, so that the error points there and not behind the name.
  if (name == "voter") return Role::Voter;
  if (name == "learner") return Role::Learner;
  return r.fail_at("unknown variant `" + name + "`, expected `voter` or `learner`", at);
}

// A role: the bare word, or the one-key object form {"voter": null}.
std::expected<Role, JsonError> read_role(StrictReader& r) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  const std::size_t start = r.pos();
  if (r.peek() == '"') {
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return role_of_name(r, *name, start);
  }
  if (r.peek() != '{') return r.invalid_type("expected enum Role");
  r.advance();
  auto key = r.next_key(true);
  if (!key) return std::unexpected(std::move(key.error()));
  // Two layers are checked here: the outer one holds a parse error, the inner one is empty when
  // the object closed without a key.
  if (!*key) return r.fail_at("invalid value: map with 0 entries, expected enum Role", start);
  auto role = role_of_name(r, (*key)->first, (*key)->second);
  if (!role) return role;
  r.skip_ws();
  const std::size_t value_at = r.pos();
  auto value = r.describe_scalar();
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value != "null") return r.fail_at("invalid type: " + *value + ", expected unit", value_at);
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing an object");
  // The object form takes exactly one key, so {"voter": null, "learner": null} stops here at the
  // comma.
  if (r.peek() != '}') return r.fail("expected `}`");
  r.advance();
  return role;
}

std::expected<void, JsonError> read_strings(StrictReader& r, std::vector<std::string>& out) {
  // Strings are appended as they are read, so a failure leaves the earlier ones in out. That does
  // no harm, since decode then discards the whole Identity.
  return json::read_sequence(r, [&](StrictReader& e) -> std::expected<void, JsonError> {
    auto s = e.string_value();
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
    return {};
  });
}

std::expected<void, JsonError> read_zone(StrictReader& r, IdentityZone& z) {
  const StructField fields[] = {
      {"zone_id", true,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         auto s = e.string_value();
         if (!s) return std::unexpected(std::move(s.error()));
         z.zone_id = std::move(*s);
         return {};
       }},
      {"members", true, [&](StrictReader& e) { return read_strings(e, z.members); }},
      {"as_role", false,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         auto role = read_role(e);
         if (!role) return std::unexpected(std::move(role.error()));
         z.as_role = *role;
         return {};
       }},
      {"last_confirmed_unix_secs", false,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         auto v = read_optional_u64(e);
         if (!v) return std::unexpected(std::move(v.error()));
         z.last_confirmed_unix_secs = *v;
         return {};
       }},
  };
  return json::read_struct(r, "struct IdentityZone", fields);
}

// A function-local static is built on first use, and the language makes that safe between threads.
// The one mutex serves every identity directory in the process.
std::mutex& identity_mutex() {
  static std::mutex m;
  return m;
}

void log_info(std::string_view text) { spdlog::info("torvi_raft::identity: {}", text); }

std::string show(const std::filesystem::path& p) { return p.string(); }

}  // namespace

// encode writes these words into the file and role_of_name reads them back, so the two must change
// together. The capitalised form below is for log text.
std::string_view role_word(Role role) { return role == Role::Voter ? "voter" : "learner"; }
std::string_view role_display(Role role) { return role == Role::Voter ? "Voter" : "Learner"; }

std::expected<Identity, JsonError> decode(std::string_view text) {
  Identity id;
  const StructField fields[] = {
      {"schema_version", true,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         // The u32 limit is what makes the narrowing cast below lossless.
         auto v = read_unsigned(e, 0xFFFFFFFFu, "u32");
         if (!v) return std::unexpected(std::move(v.error()));
         id.schema_version = static_cast<std::uint32_t>(*v);
         return {};
       }},
      {"peers", false, [&](StrictReader& e) { return read_strings(e, id.peers); }},
      {"zones", false,
       [&](StrictReader& e) {
         return json::read_sequence(e, [&](StrictReader& z) -> std::expected<void, JsonError> {
           IdentityZone zone;
           // A zone joins the list once it has been read in full, so no half-filled entry gets in.
           if (auto r = read_zone(z, zone); !r) return r;
           id.zones.push_back(std::move(zone));
           return {};
         });
       }},
  };
  if (auto r = json::read_struct_text(text, "struct Identity", fields); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return id;
}

std::string encode(const Identity& identity) {
  using nlohmann::ordered_json;
  // ordered_json keeps keys in insertion order, so the order of the assignments below is the order
  // in the file; the plain json type would sort them.
  ordered_json zones = ordered_json::array();
  for (const auto& z : identity.zones) {
    ordered_json o = ordered_json::object();
    o["zone_id"] = z.zone_id;
    o["members"] = z.members;
    o["as_role"] = role_word(z.as_role);
    // A default-built ordered_json is null, so a zone without a confirmation time keeps its key,
    // with null as the value.
    o["last_confirmed_unix_secs"] =
        z.last_confirmed_unix_secs ? ordered_json(*z.last_confirmed_unix_secs) : ordered_json();
    zones.push_back(std::move(o));
  }
  ordered_json doc = ordered_json::object();
  doc["schema_version"] = identity.schema_version;
  doc["peers"] = identity.peers;
  doc["zones"] = std::move(zones);
  // Texts we hold are valid UTF-8 (read through the strict reader or given by the operator);
  // replacing a stray invalid byte keeps the writer total.
  return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::filesystem::path default_identity_dir() {
  std::filesystem::path base = platform::application_support_dir();
  // Without a support directory the path becomes "./Torvi", relative to the working directory of
  // the process.
  if (base.empty()) base = ".";
  return base / "Torvi";
}

std::expected<Identity, std::string> load(const std::filesystem::path& dir) {
  const auto path = dir / kIdentityFile;
  auto text = util::read_file(path);
  if (!text) {
    // A missing file is not an error: a node that has saved nothing yet starts from a default
    // Identity. Other read failures are reported, so that an unreadable file is not taken for an
    // empty one and then overwritten.
    if (text.error() == std::errc::no_such_file_or_directory) return Identity{};
    return std::unexpected(fmt::format("read identity '{}': {}", show(path), text.error().message()));
  }
  auto id = decode(*text);
  if (!id) {
    return std::unexpected(
        fmt::format("parse identity file '{}': {}", show(path), id.error().to_string()));
  }
  // The persist functions stamp kSchemaVersion on what they write, so accepting a newer file here
  // would let the next write mark it as an older one.
  if (id->schema_version > kSchemaVersion) {
    return std::unexpected(fmt::format(
        "identity file '{}' schema_version={} is newer than the supported version {} — refusing "
        "to silently downgrade (a forward-incompatible schema exists on disk; inspect + upgrade "
        "the daemon, or remove the file if you know what you're doing)",
        show(path), id->schema_version, kSchemaVersion));
  }
  // The old number stays in the returned Identity. persist_peers, persist_zone_intent and
  // persist_zone_members compare it with kSchemaVersion, and so write the file even when their own
  // data has not changed.
  if (id->schema_version != kSchemaVersion) {
    log_info(fmt::format(
        "identity schema is older than current — upgrade lands on next persist identity_path={} "
        "from_version={} to_version={}",
        show(path), id->schema_version, kSchemaVersion));
  }
  log_info(fmt::format(
      "identity loaded from disk identity_path={} on_disk_version={} persisted_peers={} "
      "persisted_zones={}",
      show(path), id->schema_version, id->peers.size(), id->zones.size()));
  // The parse result carries a JsonError where this function returns a string, so the Identity is
  // moved out and wrapped anew.
  return std::move(*id);
}

std::expected<void, std::string> write_identity(const std::filesystem::path& file,
                                                const Identity& identity) {
  const auto parent = file.parent_path();
  // A bare file name has no parent path; the file then goes into the working directory and there
  // is nothing to create.
  if (!parent.empty()) {
    if (auto r = util::create_dirs(parent, util::kPrivateDirMode); !r) {
      return std::unexpected(
          fmt::format("create identity dir '{}': {}", show(parent), r.error().message()));
    }
  }
  const std::string bytes = encode(identity);
  auto tmp = file;
  // The temporary name sits beside the target, for example "x.json.tmp" for "x.json", so the
  // rename does not have to cross file systems.
  tmp.replace_extension("json.tmp");
  auto w = util::write_file_via(file, tmp, bytes, util::kPublicFileMode);
  if (w) return {};
  const std::string cause = w.error().error.message();
  // Every step gets its own message because the path to look at differs: the temporary file, both
  // names for the rename, or the directory.
  switch (w.error().step) {
    case util::AtomicWriteStep::CreateTemp:
      return std::unexpected(fmt::format("create tmp identity '{}': {}", show(tmp), cause));
    case util::AtomicWriteStep::Write:
      return std::unexpected(fmt::format("write tmp identity '{}': {}", show(tmp), cause));
    case util::AtomicWriteStep::Sync:
      return std::unexpected(fmt::format("sync tmp identity '{}': {}", show(tmp), cause));
    case util::AtomicWriteStep::Rename:
      return std::unexpected(fmt::format("rename '{}' -> '{}': {}", show(tmp), show(file), cause));
    case util::AtomicWriteStep::SyncDir:
      return std::unexpected(fmt::format("sync identity dir '{}': {}",
                                         show(parent.empty() ? "." : parent), cause));
  }
  return {};
}

std::expected<Identity, std::string> persist_peers(const std::filesystem::path& dir,
                                                   const Identity& current,
                                                   std::span<const std::string> peers) {
  Identity next = current;
  bool appended = false;
  for (const auto& p : peers) {
    // The search runs over next, not current, so repeats within peers are caught too: with "a"
    // stored, the input "b", "a", "", "b" gives "a", "b". Stored peers are never removed here.
    if (p.empty() || std::find(next.peers.begin(), next.peers.end(), p) != next.peers.end()) {
      continue;
    }
    next.peers.push_back(p);
    appended = true;
  }
  const auto path = dir / kIdentityFile;
  std::error_code ec;
  // Skipping the write also requires that the file exists, so a first call leaves a file behind
  // even with no peers to add. The overload with ec does not throw; if the check itself fails, it
  // gives false and the write goes ahead.
  if (!appended && current.schema_version == kSchemaVersion && std::filesystem::exists(path, ec)) {
    return current;
  }
  next.schema_version = kSchemaVersion;
  if (auto r = write_identity(path, next); !r) return std::unexpected(r.error());
  log_info(fmt::format("identity peers persisted identity_path={} peers={} zones={}", show(path),
                       next.peers.size(), next.zones.size()));
  return next;
}

std::expected<Identity, std::string> persist_zone_intent(const std::filesystem::path& dir,
                                                         const Identity& current,
                                                         std::string_view zone_id, Role role) {
  Identity next = current;
  auto it = std::find_if(next.zones.begin(), next.zones.end(),
                         [&](const IdentityZone& z) { return z.zone_id == zone_id; });
  if (it != next.zones.end()) {
    // Only the role is compared and replaced. The members and confirmation time of a known zone
    // stay as persist_zone_members left them.
    if (it->as_role == role && current.schema_version == kSchemaVersion) return current;
    it->as_role = role;
  } else {
    // A zone may be recorded before its members are known: the entry starts with no members and no
    // confirmation time, and persist_zone_members fills both in later.
    next.zones.push_back(IdentityZone{std::string(zone_id), {}, role, std::nullopt});
  }
  next.schema_version = kSchemaVersion;
  const auto path = dir / kIdentityFile;
  if (auto r = write_identity(path, next); !r) return std::unexpected(r.error());
  log_info(fmt::format("identity zone role intent persisted identity_path={} zone={} desired_role={}",
                       show(path), zone_id, role_display(role)));
  return next;
}

std::expected<Identity, std::string> forget_zone(const std::filesystem::path& dir, const Identity& current,
                                                 std::string_view zone_id) {
  Identity next = current;
  // All entries with this id go, should the file hold more than one. When none matches, nothing is
  // written, even if the schema version is old.
  if (std::erase_if(next.zones, [&](const IdentityZone& z) { return z.zone_id == zone_id; }) == 0) return current;
  next.schema_version = kSchemaVersion;
  const auto path = dir / kIdentityFile;
  if (auto r = write_identity(path, next); !r) return std::unexpected(r.error());
  log_info(fmt::format("identity zone entry dropped identity_path={} zone={}", show(path), zone_id));
  return next;
}

std::expected<Identity, std::string> persist_zone_members(
    const std::filesystem::path& dir, const Identity& current, std::string_view zone_id,
    std::vector<std::string> members, std::optional<std::uint64_t> now_unix_secs) {
  Identity next = current;
  bool material = true;
  auto it = std::find_if(next.zones.begin(), next.zones.end(),
                         [&](const IdentityZone& z) { return z.zone_id == zone_id; });
  if (it != next.zones.end()) {
    // The comparison depends on order, so the same members in another order count as a change. An
    // equal list returns before the time is touched, which means last_confirmed_unix_secs dates
    // the last list written, not the last call.
    if (it->members == members && current.schema_version == kSchemaVersion) return current;
    // This must come before the move below, which empties members. It is false when the list is
    // equal and the write is due to an old schema version alone.
    material = it->members != members;
    it->members = std::move(members);
    it->last_confirmed_unix_secs = now_unix_secs;
  } else {
    // A zone first seen here is entered as a voter. For a known zone the branch above leaves
    // as_role alone, so a learner role set through persist_zone_intent survives a membership
    // update.
    next.zones.push_back(
        IdentityZone{std::string(zone_id), std::move(members), Role::Voter, now_unix_secs});
    // The push may have moved the vector's storage, which invalidates the old iterator; the log
    // line below reads the member count through the new one.
    it = next.zones.end() - 1;
  }
  next.schema_version = kSchemaVersion;
  const auto path = dir / kIdentityFile;
  if (auto r = write_identity(path, next); !r) return std::unexpected(r.error());
  log_info(fmt::format(
      "identity zone membership persisted identity_path={} zone={} member_count={} "
      "material_change={}",
      show(path), zone_id, it->members.size(), material));
  return next;
}

std::expected<Identity, std::string> persist_zone_members(const std::filesystem::path& dir,
                                                          const Identity& current,
                                                          std::string_view zone_id,
                                                          std::vector<std::string> members) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> now;
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // time; the zone is then stored without one.
  if (since.count() >= 0) {
    now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }
  return persist_zone_members(dir, current, zone_id, std::move(members), now);
}

std::expected<Identity, std::string> update(const std::filesystem::path& dir, const Change& change) {
  // Held until change returns, so two updates cannot both start from the same file and lose one
  // result. The mutex is not recursive, so change must not call update again. The result of change
  // is returned unsaved: saving is up to change, for example by calling one of the persist
  // functions.
  std::lock_guard lock(identity_mutex());
  auto loaded = load(dir);
  if (!loaded) return loaded;
  return change(*loaded);
}

std::vector<std::string> member_addresses(
    std::span<const std::uint64_t> ids, std::uint64_t self_id, std::string_view self_address,
    const std::function<std::optional<std::string>(std::uint64_t)>& target_of) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // The result follows the order of ids but may be shorter, so the two cannot be matched by index.
  // With ids 1, 2, 3, self_id 1 at "A", no target for 2 and "C" for 3, it is "A", "C". The node's
  // own id is not looked up through target_of, even when self_address is empty.
  for (std::uint64_t id : ids) {
    if (id == self_id) {
      if (!self_address.empty()) out.emplace_back(self_address);
      continue;
    }
    if (auto target = target_of(id)) out.push_back(std::move(*target));
  }
  return out;
}

}  // namespace torvi::raft::identity
