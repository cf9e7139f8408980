/*
 * Forwards object-store operations to a driver plugin through C function pointers and turns its
 * status codes and replies into typed results. An operation first refuses what the C interface
 * cannot carry, then copies its key or path into a terminated string, calls the entry point with
 * the plugin's handle and maps the returned code to an error. Entry points that answer with a
 * buffer go through call_reply, and list_dir and stat pass the copied text on to the JSON
 * decoders. The class takes no lock, so calls made at the same time reach the driver at the same
 * time.
 */
#include "kernel/core/dylib_object_store.h"

#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kernel/kernel/plugins/library.h"
#include "lib/hash/content_hash.h"

namespace torvi::kernel {

namespace {

using Json = nlohmann::json;

// Used for arguments refused here or by the driver, so callers can tell a bad request from a
// failing driver, which other() reports as io_error.
ObjectStoreError invalid_input(std::string text) {
  return ObjectStoreError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

ObjectStoreError other(std::string text) {
  return ObjectStoreError::io(std::make_error_code(std::errc::io_error), std::move(text));
}

// Keys and paths reach the plugin as C strings. With an embedded NUL the driver would see a
// shorter name: "a\0b" would act on "a".
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Parses one JSON value, refusing duplicate members of the top-level object.
std::expected<Json, std::string> parse_strict(std::string_view text) {
  // One set of seen keys per open object, pushed at its start and popped at its end, so back()
  // belongs to the object being read.
  std::vector<std::set<std::string>> seen;
  std::string duplicate;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // Depth 1 means a key directly inside a top-level object. Repeats in nested objects,
        // including objects inside a top-level array, are let through. For {"size":1,"size":2} the
        // second insert fails and "size" is recorded; later repeats do not replace that first
        // name.
        if (depth == 1 && !seen.empty() && parsed.is_string() &&
            !seen.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning true keeps the value. The callback only observes, and the duplicate is reported
    // once parsing has finished, so a syntax error takes precedence over it.
    return true;
  };
  try {
    Json j = Json::parse(text, cb);
    if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
    return j;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Accepts integers from 0 to the largest 64-bit unsigned value. Negative numbers and
// floating-point ones give nullopt, so 3 passes while -1 and 3.0 do not.
std::optional<std::uint64_t> as_u64(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(j.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Accepts a stat reply in two shapes: [12,false] and {"size":12,"is_dir":false} both give size 12
// and no directory. In the array form position decides the meaning, and the length must be exactly
// 2. In the object form both fields are required and additional ones are ignored.
std::expected<ObjectStat, std::string> decode_stat_wire(std::string_view json) {
  auto parsed = parse_strict(json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& j = *parsed;
  // Both shapes set these pointers so that the type checks below are shared. They point into
  // parsed, which must outlive them.
  const Json* size = nullptr;
  const Json* is_dir = nullptr;
  if (j.is_array()) {
    if (j.size() != 2) {
      return std::unexpected("invalid length " + std::to_string(j.size()) +
                             ", expected struct StatWire with 2 elements");
    }
    size = &j[0];
    is_dir = &j[1];
  } else if (j.is_object()) {
    auto s = j.find("size");
    if (s == j.end()) return std::unexpected(std::string("missing field `size`"));
    auto d = j.find("is_dir");
    if (d == j.end()) return std::unexpected(std::string("missing field `is_dir`"));
    size = &*s;
    is_dir = &*d;
  } else {
    return std::unexpected("invalid type: " + std::string(j.type_name()) +
                           ", expected struct StatWire");
  }
  auto n = as_u64(*size);
  if (!n) return std::unexpected("invalid type for `size`: " + std::string(size->type_name()));
  if (!is_dir->is_boolean()) {
    return std::unexpected("invalid type for `is_dir`: " + std::string(is_dir->type_name()));
  }
  return ObjectStat{*n, is_dir->get<bool>()};
}

// Accepts only an array whose elements are strings. The first element of another type fails the
// whole list, so a caller never gets a partial one; [] gives an empty list.
std::expected<std::vector<std::string>, std::string> decode_name_list(std::string_view json) {
  auto parsed = parse_strict(json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) {
    return std::unexpected("invalid type: " + std::string(parsed->type_name()) +
                           ", expected a sequence");
  }
  std::vector<std::string> names;
  names.reserve(parsed->size());
  for (const auto& e : *parsed) {
    if (!e.is_string()) {
      return std::unexpected("invalid type: " + std::string(e.type_name()) +
                             ", expected a string");
    }
    names.push_back(e.get<std::string>());
  }
  return names;
}

// Takes over the handle, which the destructor gives to destroy. The read, write, readdir and free
// pointers are called without a null check, so they must be set here; delete_file, rmdir and stat
// are tested before use.
DylibObjectStore::DylibObjectStore(std::string name,
                                   std::shared_ptr<plugins::PluginLibrary> library, void* handle,
                                   EntryPoints entry_points)
    : name_(std::move(name)), library_(std::move(library)), handle_(handle), fns_(entry_points) {}

// The body runs before the members are released, so library_ still keeps the plugin's code loaded
// while destroy executes.
DylibObjectStore::~DylibObjectStore() {
  if (handle_ != nullptr && fns_.destroy != nullptr) fns_.destroy(handle_);
}

// Runs a buffer-returning entry point and hands back its raw status, leaving the mapping to errors
// to the caller. The reply is filled only on kOk with a non-empty buffer; otherwise it keeps its
// earlier content, so callers pass an empty string.
std::int32_t DylibObjectStore::call_reply(plugins::DriverReadFn fn, const std::string& arg,
                                          std::string& reply) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  std::int32_t code = fn(handle_, arg.c_str(), &out, &out_len);
  if (code != plugins::kOk) return code;
  if (out != nullptr && out_len != 0) {
    reply.assign(reinterpret_cast<const char*>(out), out_len);
    // The buffer was allocated by the plugin and must go back to the plugin's own free function
    // with the length it reported, after the bytes have been copied.
    fns_.free(out, out_len);
  }
  return code;
}

ObjectResult<WriteResult> DylibObjectStore::write_content(std::string_view content,
                                                          std::string_view key,
                                                          const contracts::OperationContext&,
                                                          std::uint64_t offset) {
  // The write entry point has no offset parameter. Ignoring a non-zero offset would write the
  // content to the wrong place, so it is refused before the driver is called.
  if (offset > 0) {
    return std::unexpected(ObjectStoreError::not_supported(
        "DylibObjectStore: offset > 0 (pwrite) not supported in v1 ABI"));
  }
  if (has_nul(key)) return std::unexpected(invalid_input("content_id contains null byte"));
  // A string_view need not end in NUL, so the key is copied to get a terminated string. The
  // content is passed with its length and may contain NUL bytes.
  std::string id(key);
  std::int32_t code = fns_.write(handle_, id.c_str(),
                                 reinterpret_cast<const std::uint8_t*>(content.data()),
                                 content.size());
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(id));
  // Only writes give this code its own mapping; the other operations report it as an I/O error
  // with the number.
  if (code == plugins::kInvalidArgument) {
    return std::unexpected(
        invalid_input("driver '" + name_ + "' rejected write to '" + id + "'"));
  }
  if (code != plugins::kOk) {
    return std::unexpected(
        other("driver '" + name_ + "' write_content returned " + std::to_string(code)));
  }
  // The hash and size are computed from the bytes passed in, not from anything the driver answers.
  return WriteResult{id, hash::hash_content(content), content.size()};
}

ObjectResult<std::string> DylibObjectStore::read_content(std::string_view key,
                                                         const contracts::OperationContext&) {
  if (has_nul(key)) return std::unexpected(invalid_input("content_id contains null byte"));
  std::string id(key);
  std::string reply;
  // The reply is returned as raw bytes without decoding, and an empty object is a successful empty
  // string.
  std::int32_t code = call_reply(fns_.read, id, reply);
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(id));
  if (code != plugins::kOk) {
    return std::unexpected(
        other("driver '" + name_ + "' read_content returned " + std::to_string(code)));
  }
  return reply;
}

ObjectResult<void> DylibObjectStore::rmdir(std::string_view path, bool recursive) {
  // An absent entry point is reported before the path is looked at, so an unsupported operation
  // gives the same answer for any path.
  if (fns_.rmdir == nullptr) {
    return std::unexpected(
        ObjectStoreError::not_supported("driver plugin does not export torvi_driver_rmdir"));
  }
  if (has_nul(path)) return std::unexpected(invalid_input("path contains null byte"));
  std::string p(path);
  // The C interface takes the flag as an integer, 1 for recursive and 0 for not. What a non-empty
  // directory does with 0 is left to the driver, whose code is reported below.
  std::int32_t code = fns_.rmdir(handle_, p.c_str(), recursive ? 1 : 0);
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(p));
  if (code != plugins::kOk) {
    return std::unexpected(other("driver '" + name_ + "' rmdir(recursive=" +
                                 (recursive ? "true" : "false") + ") returned " +
                                 std::to_string(code)));
  }
  return {};
}

ObjectResult<void> DylibObjectStore::delete_file(std::string_view path) {
  if (fns_.delete_file == nullptr) {
    return std::unexpected(ObjectStoreError::not_supported(
        "driver plugin does not export torvi_driver_delete_file"));
  }
  if (has_nul(path)) return std::unexpected(invalid_input("path contains null byte"));
  std::string p(path);
  std::int32_t code = fns_.delete_file(handle_, p.c_str());
  // A missing file is an error, not a silent success; callers that want repeatable deletes must
  // accept not_found themselves.
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(p));
  if (code != plugins::kOk) {
    return std::unexpected(
        other("driver '" + name_ + "' delete_file returned " + std::to_string(code)));
  }
  return {};
}

ObjectResult<std::vector<std::string>> DylibObjectStore::list_dir(std::string_view path) {
  if (has_nul(path)) return std::unexpected(invalid_input("path contains null byte"));
  std::string p(path);
  std::string reply;
  std::int32_t code = call_reply(fns_.readdir, p, reply);
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(p));
  if (code != plugins::kOk) {
    return std::unexpected(
        other("driver '" + name_ + "' readdir returned " + std::to_string(code)));
  }
  // A driver may answer an empty directory with no buffer at all. Empty text is not valid JSON, so
  // it must be handled before decoding.
  if (reply.empty()) return std::vector<std::string>{};
  auto names = decode_name_list(reply);
  if (!names) {
    return std::unexpected(
        other("driver '" + name_ + "' readdir returned non-array JSON: " + names.error()));
  }
  return std::move(*names);
}

ObjectResult<ObjectStat> DylibObjectStore::stat(std::string_view path) {
  if (fns_.stat == nullptr) {
    return std::unexpected(
        ObjectStoreError::not_supported("driver plugin does not export torvi_driver_stat"));
  }
  if (has_nul(path)) return std::unexpected(invalid_input("path contains null byte"));
  std::string p(path);
  std::string reply;
  std::int32_t code = call_reply(fns_.stat, p, reply);
  if (code == plugins::kNotFound) return std::unexpected(ObjectStoreError::not_found(p));
  if (code != plugins::kOk) {
    return std::unexpected(other("driver '" + name_ + "' stat returned " + std::to_string(code)));
  }
  // Unlike in list_dir, an empty reply is no valid answer here: it fails to parse and becomes an
  // I/O error.
  auto st = decode_stat_wire(reply);
  if (!st) {
    return std::unexpected(
        other("driver '" + name_ + "' stat returned non-stat JSON: " + st.error()));
  }
  return *st;
}

}  // namespace torvi::kernel
