/*
 * Builds API key records from command-line values, checks the text of a key hash and prints stored
 * records. On the way in, the subject type is settled first, then the grants are parsed and
 * checked one by one, and the record is filled only when nothing can be refused any more. On the
 * way out, stored bytes are decoded and printed one line per key. Failures come back as text for
 * the operator, and storing or revoking a key is left to the caller.
 */
#include "profiles/cluster/key_records.h"

#include "contracts/zone_id.h"
#include "kernel/kernel/errors.h"
#include "lib/util/uuid.h"
#include "profiles/cluster/args.h"

namespace torvi::profile::cluster {

namespace {

// A grant binds by the exact zone id and by the letters "r" and "w" alone: anything else would be
// stored as typed and mean something else ("r,zone1:rw" holds a "w") or nothing at all.
std::expected<void, std::string> check_zone_grant(const std::string& item, const ZoneGrant& grant) {
  const auto& [zone, letters] = grant;
  // "root" is accepted by name; any other zone must pass the zone id check.
  if (zone != "root") {
    if (auto ok = contracts::validate_zone_id(zone); !ok) {
      return std::unexpected("--zone " + item + ": '" + zone +
                             "' is not a zone id: " + ok.error().to_string());
    }
  }
  // The letters test below would refuse these characters too, but this one comes first so that two
  // grants in one --zone get advice that fits: "r,zone1:rw" is told to use a flag for each zone.
  if (letters.find(',') != std::string::npos || letters.find(':') != std::string::npos) {
    return std::unexpected("--zone " + item +
                           ": one grant per --zone; give each zone its own, e.g. --zone root:r "
                           "--zone sharedzone:rw");
  }
  // Order does not matter, so "rw" and "wr" both pass, while "rx" is refused because of the x.
  if (letters.find_first_not_of("rw") != std::string::npos) {
    return std::unexpected("--zone " + item + ": permissions '" + letters +
                           "' are not letters from \"rw\" (r: read, w: write), e.g. " + zone +
                           ":r or " + zone + ":rw");
  }
  return {};
}

}  // namespace


std::expected<auth::AuthKeyRecord, std::string> build_key_record(
    std::string_view subject_type, std::string_view subject_id,
    const std::vector<std::string>& zone_items, bool is_admin,
    std::optional<std::uint64_t> expires_at_ms, std::string_view name) {
  auth::SubjectType type;
  if (subject_type == "user") {
    type = auth::SubjectType::User;
  } else if (subject_type == "service") {
    type = auth::SubjectType::Service;
  } else if (subject_type == "agent") {
    // An agent is a known subject type but gets no record here, so its error points to the
    // certificate route instead of listing the expected types.
    return std::unexpected("an agent's credential is a CA-signed cert, not an " +
                           std::string(kApiKeyPrefix) +
                           " key — mint it with `--subject-type agent` (handled on the cert "
                           "plane), not here");
  } else {
    return std::unexpected("--subject-type " + std::string(subject_type) +
                           ": expected user, agent or service");
  }
  auto grants = parse_zone_grant(zone_items);
  if (!grants) return std::unexpected(grants.error());
  // Pairs each grant with the text it came from, so that the error can quote what was typed. This
  // relies on parse_zone_grant giving one grant per item, in the same order.
  for (std::size_t i = 0; i < grants->size(); ++i) {
    if (auto ok = check_zone_grant(zone_items[i], (*grants)[i]); !ok) return std::unexpected(ok.error());
  }
  // Comes after the grant checks, so a malformed --zone is reported as such. An admin passes with
  // no grants, anyone else needs at least one.
  if (grants->empty() && !is_admin) {
    return std::unexpected(std::string(
        "a key with no zone grants reaches nothing and is refused at authentication time. Pass "
        "--zone ZONE:PERMS, or --admin for a global admin (the only principal allowed a zoneless "
        "key)."));
  }
  auth::AuthKeyRecord record;
  record.name = std::string(name);
  record.subject_type = type;
  record.subject_id = std::string(subject_id);
  record.is_admin = is_admin;
  record.expires_at_ms = expires_at_ms;
  // The grants are moved out here, so code that still needs them must come before this line.
  record.zone_perms = std::move(*grants);
  // The id is drawn anew on each call, so two records built from the same arguments still differ.
  record.key_id = random_uuid();
  return record;
}

// Checks the form only, not whether such a key exists. Upper-case digits are refused, not folded,
// so the text must match what the listing shows.
std::expected<void, std::string> check_key_hash_text(std::string_view key_hash) {
  const bool form = key_hash.size() == 64 && key_hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  if (form) return {};
  return std::unexpected("revoke: --key-hash " + std::string(key_hash) +
                         " is not a key hash (64 lower-case hex digits, as `auth list` shows them); "
                         "nothing was revoked");
}

// Without a hash the text names only the --key flag, which keeps the key itself out of the
// message.
std::string no_such_key_text(const std::optional<std::string>& key_hash) {
  const std::string what =
      key_hash ? "no key is stored under hash " + *key_hash : std::string("the key given with --key is not stored");
  return "no such key (already revoked?): " + what + ", so nothing was revoked; `auth list` shows the hash of every stored key";
}

std::string random_uuid() { return util::uuid_v4(); }

// Two grants give the shape [(zone, perms), (zone, perms)], with each part passed through
// quote_debug; no grants give "[]".
std::string format_zone_grants(const std::vector<std::pair<std::string, std::string>>& grants) {
  std::string zones = "[";
  for (std::size_t i = 0; i < grants.size(); ++i) {
    if (i > 0) zones += ", ";
    zones += "(" + kernel::quote_debug(grants[i].first) + ", " +
             kernel::quote_debug(grants[i].second) + ")";
  }
  return zones + "]";
}

void print_key_records(const std::vector<std::pair<std::string, std::string>>& entries,
                       std::ostream& out) {
  if (entries.empty()) {
    out << "no keys\n";
    return;
  }
  for (const auto& [hash, bytes] : entries) {
    auto record = auth::AuthKeyRecord::decode(bytes);
    // A record that does not decode still gets a line with its hash, the value `--key-hash` takes,
    // and the loop goes on to the next key.
    if (!record) {
      out << hash << "  <undecodable record: " << record.error() << ">\n";
      continue;
    }
    const std::string zones = format_zone_grants(record->zone_perms);
    // Keeps a missing expiry apart from a zero one: the first prints as None, the second as
    // Some(0).
    const std::string expires = record->expires_at_ms
                                    ? "Some(" + std::to_string(*record->expires_at_ms) + ")"
                                    : std::string("None");
    out << hash << "  " << auth::subject_type_name(record->subject_type) << ":"
        << record->subject_id << "  admin=" << (record->is_admin ? "true" : "false")
        << "  zones=" << zones << "  expires_at_ms=" << expires << "  name=" << record->name
        << "\n";
  }
}

}  // namespace torvi::profile::cluster
