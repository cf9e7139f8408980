/*
 * Turns metastore operations into JSON calls on a hub and reads the answers back into rows, flags
 * and pages. A reading operation sends its payload through hub_call, sorts an error reply into
 * not-found or failure, then decodes the body and unwraps an optional result member. Get, put and
 * remove share one row cache, while listings and the yes/no queries neither read nor fill it. Put
 * and remove mark themselves as changes, so that a lost answer is reported as unknown and not as a
 * plain failure.
 */
#include "kernel/core/remote_meta_store.h"

#include <nlohmann/json.hpp>

#include "kernel/core/rpc_transport.h"
#include "lib/wire/utf8.h"

namespace torvi::kernel {

namespace {

using json = nlohmann::json;

// An answer that did arrive. is_error means the hub answered with an error; a call that got no
// answer comes out of hub_call as an unexpected result instead.
struct Reply {
  std::string payload;
  bool is_error = false;
};

// One Call on the hub. The payload object's members go out in ascending name order (plain json
// keeps its keys sorted) as compact text. Paths travel as JSON text, so a path that is not UTF-8
// is refused here rather than sent altered. A call that `changes` rows and failed after it may
// have reached the hub is not known not to have happened: its caller keeps what the change needs.
MetaResult<Reply> hub_call(const RpcTransport& transport, const std::string& method,
                           const json& payload, bool changes = false) {
  std::string body;
  try {
    body = payload.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::unexpected(MetaStoreError::io(method + ": path is not valid UTF-8"));
  }
  auto r = transport.call(method, std::move(body));
  // Unknown needs all three: no reply, a change, and a transport that cannot rule out that the
  // request left. A read, or a change that was never sent, falls through to the plain io error
  // below.
  if (!r && changes && !RpcTransport::never_sent(r.error())) {
    return std::unexpected(MetaStoreError::unknown(
        r.error() + " \u2014 the change is not confirmed and may still land; read it back before retrying"));
  }
  if (!r) return std::unexpected(MetaStoreError::io(r.error()));
  return Reply{std::move(r->first), r->second};
}

// Returns nothing and fills *error when the text is not JSON, which includes an empty payload; on
// success *error is left untouched.
std::optional<json> parse(std::string_view payload, std::string* error) {
  try {
    return json::parse(payload);
  } catch (const json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// A reply may carry its value bare or wrapped as {"result": value}.
json reply_value(json parsed) {
  // Only one layer comes off: {"result":{"hit":false}} becomes {"hit":false}, and an object
  // without that member passes through whole.
  if (parsed.is_object()) {
    auto it = parsed.find("result");
    if (it != parsed.end()) return std::move(*it);
  }
  return parsed;
}

// Only malformed JSON is an error here. A null or a value of an unexpected type is returned as a
// success, and the caller decides what it means.
MetaResult<json> decode(std::string_view payload, std::string_view what) {
  std::string error;
  auto parsed = parse(payload, &error);
  if (!parsed) return std::unexpected(MetaStoreError::io(std::string(what) + ": " + error));
  return reply_value(std::move(*parsed));
}

// Rows of an array, in order; elements that are no row are skipped, anything but an array is no
// rows at all.
std::vector<FileMetadata> rows_of(const json& entries) {
  std::vector<FileMetadata> out;
  if (!entries.is_array()) return out;
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    // The converter takes text, so the element is dumped again; the replace handler keeps a bad
    // UTF-8 byte from throwing. An object the converter rejects is dropped like any other element
    // that is no row.
    auto row = file_metadata_from_json(e.dump(-1, ' ', false, json::error_handler_t::replace));
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// The signed branch covers json values that hold a non-negative number as a signed integer. A
// negative number such as -3, a fraction or a string gives nothing, and the caller keeps its own
// default.
std::optional<std::uint64_t> non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

// An error reply that is not the hub's not-found answer is a failure of the operation; the
// hub's own error text is not shown.
MetaStoreError hub_failure(std::string_view method, std::string_view path) {
  return MetaStoreError::io(std::string(method) + " failed for " + std::string(path));
}

}  // namespace

// Looks for the code at the top level of the payload, without unwrapping. Text that is not JSON,
// or a code that is not an integer, gives false, so callers treat the reply as a failure.
bool hub_reply_is_not_found(std::string_view payload) {
  std::string error;
  auto parsed = parse(payload, &error);
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("code");
  return it != parsed->end() && it->is_number_integer() &&
         it->get<std::int64_t>() == kHubNotFoundCode;
}

RemoteMetaStore::RemoteMetaStore(std::shared_ptr<RpcTransport> transport)
    : transport_(std::move(transport)) {}

MetaResult<std::optional<FileMetadata>> RemoteMetaStore::get(std::string_view path) {
  const std::string key(path);
  if (auto cached = cache_.get(key)) return std::optional<FileMetadata>(std::move(*cached));
  auto reply = hub_call(*transport_, "sys_stat", json{{"path", key}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) {
    if (hub_reply_is_not_found(reply->payload)) return std::optional<FileMetadata>{};
    return std::unexpected(hub_failure("sys_stat", path));
  }
  auto value = decode(reply->payload, "decode sys_stat response");
  if (!value) return std::unexpected(value.error());
  // Absence returns before the upsert below, so it is not cached and the next get asks the hub
  // again.
  if (value->is_null()) return std::optional<FileMetadata>{};
  auto row = file_metadata_from_json(value->dump(-1, ' ', false, json::error_handler_t::replace));
  if (!row) return std::unexpected(row.error());
  // Filed under the requested path, whatever path the row itself carries.
  cache_.upsert(key, *row);
  return std::optional<FileMetadata>(std::move(*row));
}

MetaResult<void> RemoteMetaStore::put(std::string_view path, FileMetadata row) {
  const std::string key(path);
  // Only the copy that is sent takes the put path; the caller's row keeps its own path and is
  // cached as it was given.
  FileMetadata sent = row;
  sent.path = key;
  json payload = json::parse(file_metadata_to_json(sent), nullptr, false);
  // With exceptions turned off, a failed parse yields a discarded value, which has to be caught
  // before a member is set on it.
  if (payload.is_discarded()) return std::unexpected(MetaStoreError::io("encode sys_setattr"));
  payload["path"] = key;  // re-set so an invalid path is refused, not sent altered
  auto reply = hub_call(*transport_, "sys_setattr", payload, true);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(MetaStoreError::io("sys_setattr failed for " + key));
  // Reached only when the hub has accepted the row, so a refused put does not place its row in the
  // cache.
  cache_.upsert(key, std::move(row));
  return {};
}

MetaResult<bool> RemoteMetaStore::remove(std::string_view path) {
  const std::string key(path);
  // Dropped before the call: if the call fails or its outcome is unknown, the next get asks the
  // hub instead of serving a row that may be gone.
  cache_.erase(key);
  auto reply = hub_call(*transport_, "sys_unlink", json{{"path", key}}, true);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(MetaStoreError::io("sys_unlink failed for " + key));
  std::string error;
  auto parsed = parse(reply->payload, &error);
  // The hub has accepted the unlink by now, so an unreadable body still counts as a hit. Only a
  // boolean "hit" member can say otherwise: {"hit":false} gives false, {"hit":"no"} gives true.
  if (!parsed) return true;
  json value = reply_value(std::move(*parsed));
  if (value.is_object()) {
    auto it = value.find("hit");
    if (it != value.end() && it->is_boolean()) return it->get<bool>();
  }
  return true;
}

MetaResult<std::vector<FileMetadata>> RemoteMetaStore::list(std::string_view prefix) {
  auto reply = hub_call(*transport_, "sys_readdir",
                        json{{"path", std::string(prefix)}, {"recursive", true}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) {
    if (hub_reply_is_not_found(reply->payload)) return std::vector<FileMetadata>{};
    return std::unexpected(hub_failure("sys_readdir", prefix));
  }
  auto value = decode(reply->payload, "decode sys_readdir");
  if (!value) return std::unexpected(value.error());
  // Accepts {"files": [...]} or a bare array. An object without "files" reaches rows_of as it is
  // and gives an empty listing.
  if (value->is_object()) {
    auto it = value->find("files");
    if (it != value->end()) return rows_of(*it);
  }
  return rows_of(*value);
}

MetaResult<PaginatedList> RemoteMetaStore::list_paginated(std::string_view prefix, bool recursive,
                                                          std::uint64_t limit,
                                                          std::optional<std::string_view> cursor) {
  json payload{{"path", std::string(prefix)}, {"recursive", recursive}, {"limit", limit}};
  // Without a cursor the member is left out, not sent as null.
  if (cursor) payload["cursor"] = std::string(*cursor);
  auto reply = hub_call(*transport_, "sys_readdir", payload);
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) {
    if (hub_reply_is_not_found(reply->payload)) return PaginatedList{};
    return std::unexpected(hub_failure("sys_readdir", prefix));
  }
  auto value = decode(reply->payload, "decode paginated readdir");
  if (!value) return std::unexpected(value.error());
  PaginatedList page;
  // Points into value, which must stay alive and unmoved until the rows are read. "items" wins
  // over "files"; with neither, the object itself is no array and gives no rows.
  const json* items = &*value;
  if (value->is_object()) {
    auto it = value->find("items");
    if (it == value->end()) it = value->find("files");
    if (it != value->end()) items = &*it;
  }
  page.items = rows_of(*items);
  // A fallback that counts this page only. A usable total from the hub replaces it; with one row
  // and a total of -3 it stays 1.
  page.total_count = page.items.size();
  if (value->is_object()) {
    auto next = value->find("next_cursor");
    if (next != value->end() && next->is_string()) page.next_cursor = next->get<std::string>();
    auto more = value->find("has_more");
    if (more != value->end() && more->is_boolean()) page.has_more = more->get<bool>();
    auto total = value->find("total_count");
    if (total != value->end()) {
      if (auto n = non_negative(*total)) page.total_count = *n;
    }
  }
  return page;
}

MetaResult<bool> RemoteMetaStore::exists(std::string_view path) {
  auto reply = hub_call(*transport_, "access", json{{"path", std::string(path)}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) {
    if (hub_reply_is_not_found(reply->payload)) return false;
    return std::unexpected(hub_failure("access", path));
  }
  auto value = decode(reply->payload, "decode access response");
  if (!value) return std::unexpected(value.error());
  // No truthiness: a bare boolean or a boolean "exists" member counts, while 1 or "yes" falls
  // through to false.
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_object()) {
    auto it = value->find("exists");
    if (it != value->end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

MetaResult<bool> RemoteMetaStore::is_implicit_directory(std::string_view path) {
  auto reply = hub_call(*transport_, "is_directory", json{{"path", std::string(path)}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) {
    if (hub_reply_is_not_found(reply->payload)) return false;
    return std::unexpected(hub_failure("is_directory", path));
  }
  auto value = decode(reply->payload, "decode is_directory response");
  if (!value) return std::unexpected(value.error());
  // The type test must come first, because get<bool> throws on a value that is not a boolean.
  return value->is_boolean() && value->get<bool>();
}

}  // namespace torvi::kernel
