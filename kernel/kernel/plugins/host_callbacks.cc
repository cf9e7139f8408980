// The host callbacks a plugin receives: its way into the daemon's own file system. Each runs
// one kernel call as the system caller and reports only a code; kernel error texts never reach
// the plugin.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/operation_context.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugins/library.h"
#include "lib/wire/utf8.h"

namespace torvi::kernel::plugins {

namespace {

using Json = nlohmann::json;

// Built on first use, with thread-safe initialisation, and then shared by reference between
// callbacks.
const contracts::OperationContext& system_caller() {
  static const contracts::OperationContext ctx =
      contracts::OperationContext::make("", "root", true, std::nullopt, true);
  return ctx;
}

// Turns the opaque pointer back into a kernel. The context does not keep the kernel alive, so this
// returns null once the kernel is gone, and callbacks then answer kKernelCallFailed. The returned
// shared_ptr keeps the kernel in existence until the callback ends.
std::shared_ptr<Kernel> kernel_of(void* ctx) {
  if (ctx == nullptr) return nullptr;
  return static_cast<HostContext*>(ctx)->kernel.lock();
}

// The null test must come first, because building a string_view from a null pointer is undefined.
bool valid_path(const char* path) {
  return path != nullptr && wire::is_valid_utf8(std::string_view(path));
}

// Hands `bytes` to the plugin as a host-owned buffer of exactly their size.
std::int32_t give(const std::string& bytes, std::uint8_t** out, std::size_t* out_len) {
  // On this and the allocation failure below, neither output is written, so a plugin may read them
  // only after kOk.
  if (out == nullptr || out_len == nullptr) return kInvalidArgument;
  // An empty output is a null pointer: host_free ignores it, so nothing may be allocated.
  std::uint8_t* buf = nullptr;
  if (!bytes.empty()) {
    buf = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
    if (buf == nullptr) return kKernelCallFailed;
    std::memcpy(buf, bytes.data(), bytes.size());
  }
  *out = buf;
  *out_len = bytes.size();
  return kOk;
}

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every callback body runs inside this: no exception ever crosses into plugin code.
template <typename F>
std::int32_t guarded(F&& body) {
  // The callers are C function pointers, and unwinding through foreign frames is not dependable.
  // Even a failed allocation in a callback therefore becomes kKernelCallFailed.
  try {
    return body();
  } catch (...) {
    return kKernelCallFailed;
  }
}

extern "C" std::int32_t host_read(void* ctx, const char* path, std::uint8_t** out,
                                  std::size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    auto result = kernel->sys_read_one(path, system_caller(), true, 5000, 0);
    if (!result) return kKernelCallFailed;
    // For a stream, the content of the single read is dropped and all of the stream's payloads are
    // collected instead.
    if (result->entry_type == DT_STREAM) {
      auto all = kernel->streams().collect_all_payloads(path);
      if (!all) return kKernelCallFailed;
      return give(*all, out, out_len);
    }
    // Absent content counts as a successful empty read: kOk with a null pointer and length 0.
    return give(result->content.value_or(std::string()), out, out_len);
  });
}

extern "C" std::int32_t host_write(void* ctx, const char* path, const std::uint8_t* data,
                                   std::size_t len) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    std::vector<WriteItem> items;
    // Null data writes empty content whatever len says; a std::string must not be built from a
    // null pointer with a nonzero length.
    items.push_back(WriteItem{
        path, data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), len),
        0});
    auto results = kernel->sys_write(items, system_caller());
    // One item was sent, so the first result decides; the empty check guards front(), which is
    // undefined on an empty list.
    if (results.empty() || !results.front()) return kKernelCallFailed;
    return kOk;
  });
}

extern "C" std::int32_t host_stat(void* ctx, const char* path, std::uint8_t** out,
                                  std::size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    auto st = kernel->sys_stat(path, "root");
    // Any failed stat becomes kNotFound, whereas host_read reports its kernel failures as
    // kKernelCallFailed.
    if (!st) return kNotFound;
    // Member order is fixed; an ordered object keeps it.
    nlohmann::ordered_json o;
    o["path"] = st->path;
    o["entry_type"] = st->entry_type;
    o["size"] = st->size;
    o["zone_id"] = st->zone_id.empty() ? std::string("root") : st->zone_id;
    // The member is present either way, with null standing for an unknown time.
    if (st->modified_at_ms) {
      o["modified_at_ms"] = *st->modified_at_ms;
    } else {
      o["modified_at_ms"] = nullptr;
    }
    return give(o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), out,
                out_len);
  });
}

extern "C" std::int32_t host_readdir(void* ctx, const char* path, std::uint8_t** out,
                                     std::size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    auto entries = kernel->sys_readdir(path, "root", true, ReaddirOptions{});
    // An empty listing alone is ambiguous, so a stat settles it: no entry gives kNotFound, a
    // non-directory kInvalidArgument, and an empty directory "[]".
    if (entries.empty()) {
      auto st = kernel->sys_stat(path, "root");
      if (!st) return kNotFound;
      if (st->entry_type != DT_DIR && !st->is_directory) return kInvalidArgument;
      return give("[]", out, out_len);
    }
    // Members in this order ("name", then "entry_type"); the name fully escaped.
    std::string text = "[";
    bool first = true;
    for (const auto& [full, type] : entries) {
      // Keeps the last path component: in "/a/b.txt" the last slash is at 2, so the name is
      // "b.txt". A path ending in a slash yields an empty name and is skipped before `first`
      // changes, which avoids a stray comma.
      auto slash = full.rfind('/');
      std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
      if (name.empty()) continue;
      if (!first) text += ',';
      first = false;
      // Assembled by hand because Json sorts members by key and would put "entry_type" first; only
      // the name needs the escaping that dump provides.
      text += "{\"name\":" + dump(Json(name)) + ",\"entry_type\":" + std::to_string(type) + "}";
    }
    text += "]";
    return give(text, out, out_len);
  });
}

extern "C" std::int32_t host_delete(void* ctx, const char* path) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    auto r = kernel->sys_unlink(path, system_caller(), false);
    // Two levels are checked: the call itself can fail, or it can return a result whose success
    // flag is false.
    return r && r->success ? kOk : kKernelCallFailed;
  });
}

extern "C" std::int32_t host_mkdir(void* ctx, const char* path) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(path)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    return kernel->sys_mkdir(path, system_caller(), false, false) ? kOk : kKernelCallFailed;
  });
}

extern "C" std::int32_t host_rename(void* ctx, const char* from, const char* to) {
  return guarded([&]() -> std::int32_t {
    // Both paths are checked before the kernel is reached, so a bad target leaves the source
    // untouched.
    if (!valid_path(from) || !valid_path(to)) return kInvalidArgument;
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    return kernel->sys_rename(from, to, system_caller()) ? kOk : kKernelCallFailed;
  });
}

extern "C" std::int32_t host_stat_batch(void* ctx, const char* request, std::uint8_t** out,
                                        std::size_t* out_len) {
  return guarded([&]() -> std::int32_t {
    if (!valid_path(request)) return kInvalidArgument;
    // A real JSON array of path strings; anything else is a rejected argument.
    Json parsed = Json::parse(std::string_view(request), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return kInvalidArgument;
    std::vector<std::string> paths;
    for (const auto& p : parsed) {
      // One element that is not a string rejects the whole batch, before any stat is made.
      if (!p.is_string()) return kInvalidArgument;
      paths.push_back(p.get<std::string>());
    }
    auto kernel = kernel_of(ctx);
    if (!kernel) return kKernelCallFailed;
    auto stats = kernel->stat_batch(paths, "root");
    Json reply = Json::array();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // The reply keeps one slot per requested path, in request order, so the plugin can match
      // them by index. Two paths of which the second fails give [[size, type], null]. The bounds
      // test also yields null if fewer results than paths come back.
      if (i < stats.size() && stats[i]) {
        reply.push_back(Json::array({stats[i]->size, stats[i]->entry_type}));
      } else {
        reply.push_back(nullptr);
      }
    }
    return give(dump(reply), out, out_len);
  });
}

extern "C" void host_free(std::uint8_t* ptr, std::size_t len) {
  // Releases buffers made by give, which uses malloc, so they must come back here and not go to
  // the plugin's own allocator. The length serves only for this check.
  if (ptr == nullptr || len == 0) return;
  std::free(ptr);
}

}  // namespace

// The initialisers are positional and must follow the member order of HostCallbacks. Four members
// share the HostReadFn type, so swapping two of them would still compile. host_delete fills both
// the delete_file and rmdir slots. The table stores ctx as a bare pointer that kernel_of
// dereferences, so the context must outlive every use of the callbacks.
HostCallbacks make_host_callbacks(HostContext* ctx) {
  return HostCallbacks{&host_read,   &host_write,  &host_stat,       &host_readdir,
                       &host_delete, &host_mkdir,  &host_delete,     &host_rename,
                       &host_stat_batch, &host_free, ctx};
}

}  // namespace torvi::kernel::plugins
