#include "profiles/cluster/key_records.h"

#include "kernel/kernel/errors.h"
#include "lib/util/uuid.h"
#include "profiles/cluster/args.h"

namespace torvi::profile::cluster {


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
  record.zone_perms = std::move(*grants);
  record.key_id = random_uuid();
  return record;
}

std::string random_uuid() { return util::uuid_v4(); }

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
    if (!record) {
      out << hash << "  <undecodable record: " << record.error() << ">\n";
      continue;
    }
    const std::string zones = format_zone_grants(record->zone_perms);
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
