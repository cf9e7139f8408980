/*
 * Turns content-store operations into requests to a hub and its replies into values or
 * ObjectStoreError. A path is first mapped under the zone path; JSON operations then go through
 * hub_call, which keeps two failures apart: no reply at all is an error from the call itself,
 * while a reply the hub flagged comes back with is_error set for the method to judge. Only
 * write_content and get_content_size read the body of a successful JSON reply, so only they parse
 * it. No method changes the backend's members, and none retries.
 */
#include "backends/storage/remote.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "kernel/core/rpc_transport.h"
#include "lib/crypto/base64.h"
#include "lib/rt/wait_here.h"
#include "lib/wire/utf8.h"

namespace torvi::backends {

namespace {

using json = nlohmann::json;
using kernel::ObjectResult;
using kernel::ObjectStoreError;

// First argument of the log calls here, so each line starts with this name.
constexpr std::string_view kTarget = "backends::storage::remote";

// Gives every failure the same io_error code; what went wrong is told apart only by the message.
ObjectStoreError io_error(std::string message) {
  return ObjectStoreError::io(std::make_error_code(std::errc::io_error), std::move(message));
}

// JSON payloads carry paths as text: a path that is not UTF-8 is refused, never sent altered.
ObjectResult<std::string> encode(const json& payload) {
  try {
    // Strict handling throws on invalid UTF-8 instead of substituting characters. Content is
    // already base64 when it gets here, so only a path can cause the throw.
    return payload.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::unexpected(ObjectStoreError::io(std::make_error_code(std::errc::invalid_argument),
                                                "path is not valid UTF-8"));
  }
}

// A reply that did arrive. When is_error is set, the payload describes the hub's error instead of
// a result.
struct Reply {
  std::string payload;
  bool is_error = false;
};

// Success here means only that the hub answered; callers must still check is_error before using
// the payload.
ObjectResult<Reply> hub_call(const kernel::RpcTransport& transport, const std::string& method,
                             const json& payload) {
  auto body = encode(payload);
  // A payload that cannot be encoded stops here, before anything is sent.
  if (!body) return std::unexpected(body.error());
  auto r = transport.call(method, std::move(*body));
  if (!r) return std::unexpected(io_error(r.error()));
  return Reply{std::move(r->first), r->second};
}

// Turns the library's exception into nullopt. `error` is written only on failure, so it means
// nothing when a value is returned.
std::optional<json> parse(std::string_view text, std::string* error) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// Accepts whole numbers from zero up: 12 passes, while -4, 2.5 and "12" give nullopt.
std::optional<std::uint64_t> non_negative(const json& v) {
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the int64 maximum would not survive being read as signed.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Normalises `path` to either nothing or text with a leading slash, so that the final join needs
// no separator of its own.
std::string remote_server_path(std::string_view zone_path, std::string_view path) {
  std::string p;
  if (path.empty() || path == "/") {
    // Root and empty both become nothing; otherwise "/" under "/zone/sub" would end as
    // "/zone/sub/".
    p.clear();
  } else if (path.front() == '/') {
    p = std::string(path);
  } else {
    p = "/" + std::string(path);
  }
  if (zone_path.empty() || zone_path == "/") return p.empty() ? std::string("/") : p;
  // Slashes are trimmed at both ends for the comparison and the join: "//zone//" with "x" gives
  // "/zone/x".
  std::string_view r = zone_path;
  while (!r.empty() && r.front() == '/') r.remove_prefix(1);
  while (!r.empty() && r.back() == '/') r.remove_suffix(1);
  std::string_view t = p;
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  // The prefix must end at a component boundary. With r = "zone/sub", "zone/sub/x" has '/' at
  // index 8 and is kept, but "zone/subway" has 'w' there and becomes "/zone/sub/zone/subway". The
  // size test comes first to keep the index in range.
  if (t == r || (t.size() > r.size() && t.starts_with(r) && t[r.size()] == '/')) {
    return "/" + std::string(t);
  }
  return "/" + std::string(r) + p;
}

// Sends nothing. The transport must not be null, since the operations dereference it without a
// check.
RemoteBackend::RemoteBackend(std::string zone_path, std::shared_ptr<kernel::RpcTransport> transport)
    : zone_path_(std::move(zone_path)), transport_(std::move(transport)) {}

// Here content_id is taken as the path to write. Success needs a reply, no error flag, a "result"
// key and a size equal to the bytes sent.
ObjectResult<kernel::WriteResult> RemoteBackend::write_content(std::string_view content,
                                                               std::string_view content_id,
                                                               const contracts::OperationContext&,
                                                               std::uint64_t offset) {
  if (offset != 0) {
    spdlog::warn(
        "{}: RemoteBackend::write_content rejecting partial write (offset != 0 not supported — "
        "content_id is the old etag, not the path) zone_path={} content_id={} offset={}",
        kTarget, zone_path_, content_id, offset);
    return std::unexpected(io_error(
        "RemoteBackend does not support partial writes (offset != 0); use sys_write at offset=0 "
        "or read-modify-write at the caller"));
  }
  const std::string path = server_path(content_id);
  spdlog::debug(
      "{}: RemoteBackend::write_content → Call RPC sys_write zone_path={} content_id={} "
      "server_path={} bytes={}",
      kTarget, zone_path_, content_id, path, content.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  // JSON text cannot hold arbitrary bytes, so the content goes as base64 inside a tagged object:
  // "abc" is sent as "YWJj".
  json payload{{"path", path},
               {"buf", {{"__type__", "bytes"},
                        {"data", crypto::base64_encode(std::span(bytes, content.size()))}}}};
  auto reply = hub_call(*transport_, "sys_write", payload);
  if (!reply) {
    spdlog::warn("{}: RemoteBackend::write_content transport error path={} err={}", kTarget, path,
                 reply.error().message());
    return std::unexpected(reply.error());
  }
  if (reply->is_error) {
    // The hub's error text may hold any bytes; invalid ones are replaced so that the log line and
    // the message are valid UTF-8.
    std::string text = wire::to_lossy_utf8(reply->payload);
    spdlog::warn("{}: RemoteBackend::write_content hub returned error path={} error={}", kTarget,
                 path, text);
    return std::unexpected(io_error("sys_write(" + path + "): " + text));
  }
  std::string error;
  auto parsed = parse(reply->payload, &error);
  if (!parsed) return std::unexpected(io_error(error));
  if (!parsed->is_object() || !parsed->contains("result")) {
    return std::unexpected(io_error("sys_write(" + path + "): no result key in response"));
  }
  const json& result = (*parsed)["result"];
  // The path stands in as the id when the hub gives no usable one.
  std::string id = path;
  if (result.is_object()) {
    auto it = result.find("content_id");
    // "etag" is consulted only when "content_id" is absent. A "content_id" that is present but
    // empty or not a string leads to the path, even if an "etag" is there.
    if (it == result.end()) it = result.find("etag");
    if (it != result.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      id = it->get<std::string>();
    }
  }
  std::optional<std::uint64_t> size;
  if (result.is_object()) {
    auto it = result.find("size");
    // The same rule as for the id: {"size":-1,"bytes_written":3} counts as having no size, because
    // "size" is present.
    if (it == result.end()) it = result.find("bytes_written");
    if (it != result.end()) size = non_negative(*it);
  }
  if (!size) return std::unexpected(io_error("sys_write(" + path + "): response missing size"));
  // A hub that stored fewer (or more) bytes than were sent has not stored this content.
  if (*size != content.size()) {
    spdlog::warn("{}: RemoteBackend::write_content size mismatch path={} sent={} stored={}",
                 kTarget, path, content.size(), *size);
    return std::unexpected(io_error("sys_write(" + path + "): hub reported size " +
                                    std::to_string(*size) + " for " +
                                    std::to_string(content.size()) + " bytes sent"));
  }
  spdlog::debug("{}: RemoteBackend::write_content ok path={} content_id={} size={}", kTarget, path,
                id, *size);
  return kernel::WriteResult{id, id, *size};
}

// An id that is already a full hub path, such as one write_content fell back to, maps to itself,
// so it can be passed straight back.
ObjectResult<std::string> RemoteBackend::read_content(std::string_view content_id,
                                                      const contracts::OperationContext&) {
  const std::string path = server_path(content_id);
  spdlog::debug(
      "{}: RemoteBackend::read_content → typed Read RPC zone_path={} server_path={} content_id={}",
      kTarget, zone_path_, path, content_id);
  auto r = transport_->read(path, "", 0, 0);
  if (!r) {
    // A read refused on a thread that must not wait is served again elsewhere: nothing failed.
    if (!rt::wait_refused()) {
      spdlog::warn("{}: RemoteBackend::read_content transport error path={} err={}", kTarget,
                   path, r.error());
    }
    return std::unexpected(io_error(r.error()));
  }
  spdlog::debug("{}: RemoteBackend::read_content ok path={} bytes={}", kTarget, path,
                r->content.size());
  // The string is a member of r, not a local of its own, so without the move it would be copied.
  return std::move(r->content);
}

// Failing to reach the hub or to parse its reply is an I/O error; a flagged reply or one without a
// usable size is not_found.
ObjectResult<std::uint64_t> RemoteBackend::get_content_size(std::string_view content_id) {
  const std::string path = server_path(content_id);
  auto reply = hub_call(*transport_, "sys_stat", json{{"path", path}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(ObjectStoreError::not_found(std::string(content_id)));
  std::string error;
  auto parsed = parse(reply->payload, &error);
  if (!parsed) return std::unexpected(io_error(error));
  // Points at the whole reply, or at its "result" when there is one, so both {"size":12} and
  // {"result":{"size":12}} give 12. It points into `parsed`, which must stay alive.
  const json* value = &*parsed;
  if (parsed->is_object()) {
    auto it = parsed->find("result");
    if (it != parsed->end()) value = &*it;
  }
  if (value->is_object()) {
    auto it = value->find("size");
    if (it != value->end()) {
      if (auto n = non_negative(*it)) return *n;
    }
  }
  // Reached by replies such as [3] or {"size":-4}. The error carries the id as the caller passed
  // it, not the hub path.
  return std::unexpected(ObjectStoreError::not_found(std::string(content_id)));
}

ObjectResult<void> RemoteBackend::mkdir(std::string_view path, bool parents) {
  const std::string p = server_path(path);
  // One flag fills both fields, so creating missing parents and tolerating an existing directory
  // go together.
  auto reply = hub_call(*transport_, "mkdir",
                        json{{"path", p}, {"parents", parents}, {"exist_ok", parents}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(io_error("mkdir failed: " + p));
  // The body of a successful reply is not looked at, so an empty one is fine.
  return {};
}

ObjectResult<void> RemoteBackend::rmdir(std::string_view path, bool recursive) {
  const std::string p = server_path(path);
  auto reply = hub_call(*transport_, "sys_rmdir", json{{"path", p}, {"recursive", recursive}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(io_error("rmdir failed: " + p));
  return {};
}

// A failed request is an I/O error, while a hub that answers false gives not_found with the
// caller's own path.
ObjectResult<void> RemoteBackend::delete_file(std::string_view path) {
  const std::string p = server_path(path);
  auto r = transport_->delete_path(p, false);
  if (!r) {
    spdlog::warn("{}: RemoteBackend::delete_file failed path={} err={}", kTarget, p, r.error());
    return std::unexpected(io_error(r.error()));
  }
  // The hub removed nothing: report the miss rather than a deletion that did not happen.
  if (!*r) return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  return {};
}

// Both names are mapped separately, so either may be relative or already a full hub path.
ObjectResult<void> RemoteBackend::rename(std::string_view old_path, std::string_view new_path) {
  const std::string from = server_path(old_path);
  const std::string to = server_path(new_path);
  auto reply = hub_call(*transport_, "sys_rename", json{{"old_path", from}, {"new_path", to}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->is_error) return std::unexpected(io_error("rename failed: " + from + " -> " + to));
  return {};
}

// Answers without contacting the hub, as does stat.
ObjectResult<std::vector<std::string>> RemoteBackend::list_dir(std::string_view) {
  return std::unexpected(ObjectStoreError::not_supported("list_dir"));
}

ObjectResult<kernel::ObjectStat> RemoteBackend::stat(std::string_view) {
  return std::unexpected(ObjectStoreError::not_supported("stat"));
}

}  // namespace torvi::backends
