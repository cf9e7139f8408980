// Loading, listing and unloading signed plugin libraries, and making driver instances.
#include "kernel/kernel/plugins/loader.h"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "kernel/core/dylib_object_store.h"
#include "kernel/core/service_registry.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/plugins/native_service.h"
#include "lib/wire/utf8.h"

namespace torvi::kernel::plugins {

namespace {

// Public halves of the release-signing keys; their private halves never touch this tree.
constexpr std::string_view kTeamKey =
    "# torvi-team-signing-v1\n"
    "# Signs plugins released by the torvi team.\n"
    "G/9QKuocUA5Na1P6ZKBwKhodag8ktV8bEjCN/NBDQKk=\n";
constexpr std::string_view kReleaseKey = "vdRh/njrCI18axQOCjQnLblylnKq9AuBC3x1uEI5T9g=\n";
// build_trust_roots keeps this order, so the built-in keys come first in the list and development
// keys follow them.
constexpr std::string_view kBuiltinKeys[] = {kTeamKey, kReleaseKey};

// Reads the whole file in binary mode, so signature and library bytes arrive unchanged. An empty
// file gives an empty string, not an error; callers check the length themselves where it matters.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return std::move(out).str();
}

}  // namespace

std::span<const std::string_view> builtin_trusted_key_texts() { return kBuiltinKeys; }

// The result is a view into the argument and lives no longer than it does. "a.so" gives "so",
// "a.so.sig" gives "sig", and both ".so" and "name" give an empty view.
std::string_view file_extension(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file_name.substr(dot + 1);
}

// Parses the built-in texts first, then each ".pub" file of the development directory if one is
// given. It is all or nothing: one key that does not parse turns the whole result into an error,
// so a caller never works with a partial list.
std::expected<std::vector<TrustedKey>, std::string> build_trust_roots(
    std::span<const std::string_view> builtin_texts, const std::optional<std::string>& dev_dir) {
  std::vector<TrustedKey> keys;
  for (std::string_view text : builtin_texts) {
    auto key = parse_trusted_pubkey(text);
    if (!key) {
      return std::unexpected("trusted_keys/*.pub must parse (embedded at compile time): " +
                             key.error());
    }
    keys.push_back(*key);
  }
  if (!dev_dir) return keys;
  const std::string env(kLocalTrustedKeysEnv);
  // Gives each development directory failure the same start, naming the variable and its value, so
  // that the operator sees which setting to correct.
  auto unusable = [&](std::string cause) {
    return std::unexpected(env + "=" + *dev_dir + " unusable: " + cause);
  };
  std::error_code ec;
  std::filesystem::directory_iterator it(*dev_dir, ec);
  if (ec) return unusable("read_dir " + *dev_dir + ": " + ec.message());
  std::vector<std::filesystem::path> files;
  // On a read error increment(ec) turns the iterator into the end iterator, so the loop stops by
  // itself and the check of ec after it reports the failure.
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (file_extension(it->path().filename().native()) == "pub") files.push_back(it->path());
  }
  if (ec) return unusable("read_dir entry: " + ec.message());
  // A directory is listed in no fixed order. Sorting by path makes the key order repeatable, and
  // also which file is named when several do not parse.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.native() < b.native(); });
  std::size_t added = 0;
  for (const auto& file : files) {
    auto text = read_file(file);
    if (!text) return unusable("read " + file.string() + ": " + text.error());
    auto key = parse_trusted_pubkey(*text);
    if (!key) return unusable("parse " + file.string() + ": " + key.error());
    keys.push_back(*key);
    ++added;
  }
  if (added > 0) {
    spdlog::warn("[kernel::trust] DEV-ONLY: loaded {} additional trust root(s) from {} count={} dir={}",
                 added, env, added, *dev_dir);
  } else {
    spdlog::warn("[kernel::trust] DEV-ONLY: {} set but no *.pub files found in directory dir={}",
                 env, *dev_dir);
  }
  return keys;
}

const std::expected<std::vector<TrustedKey>, std::string>& trust_roots() {
  // The language runs this initialiser once even when several threads arrive together. The result
  // is kept for the life of the process, errors included, so changing the variable or the key
  // files later has no effect until a restart.
  static const std::expected<std::vector<TrustedKey>, std::string> roots = [] {
    std::optional<std::string> dir;
    if (const char* v = std::getenv(std::string(kLocalTrustedKeysEnv).c_str())) dir = v;
    return build_trust_roots(builtin_trusted_key_texts(), dir);
  }();
  return roots;
}

bool verify_signature(const TrustedKey& key, std::string_view message,
                      std::string_view signature) {
  // An Ed25519 signature is exactly 64 bytes, so any other length is refused before OpenSSL is
  // asked.
  if (signature.size() != 64) return false;
  EVP_PKEY* pkey =
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 takes the message whole and does its own hashing, hence the null digest and the single
  // EVP_DigestVerify call. Only a return of 1 means a match; 0 and negative values both count as a
  // refusal.
  bool ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  // Both free functions accept null, so this path also serves the case where the context could not
  // be allocated.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace torvi::kernel::plugins

namespace torvi::kernel {

using namespace plugins;

PluginLoader::~PluginLoader() {
  std::map<std::string, LoadedPlugin> records;
  {
    std::lock_guard lock(mu_);
    // The records move out under the lock and are destroyed after it is released, so the plugins'
    // destroy functions run while the mutex is free.
    records.swap(table_);
  }
  for (auto& [name, record] : records) {
    // Dropping the table's reference destroys the instance once no call is running in it;
    // the library closes when its last holder goes.
    record.instance.reset();
    spdlog::debug("[kernel::kernel::plugins::loader] plugin unloaded (shutdown) name={}", name);
  }
}

std::shared_ptr<PluginLoader> Kernel::new_plugin_loader() {
  return std::make_shared<PluginLoader>();
}

// Runs in a fixed order: trust roots, signature, library bytes, opening, version, kind, name, then
// the steps for that kind. The table entry is made only after these checks pass. Until then the
// local record and library handle own everything, so an early return destroys the instance and
// closes the library.
std::expected<std::string, std::string> Kernel::load_plugin(const std::string& path) {
  const auto& roots = trust_roots();
  if (!roots) return std::unexpected(roots.error());

  // Signature first: no code of the library runs before it verified.
  const std::string sig_path = path + ".sig";
  auto sig = read_file(sig_path);
  if (!sig) {
    return std::unexpected("plugin signature missing or unreadable (" + sig_path +
                           "): " + sig.error());
  }
  // The length is checked before the library is read, so a cut or padded signature file gets its
  // own message instead of a general verification failure.
  if (sig->size() != 64) {
    return std::unexpected("signature length " + std::to_string(sig->size()) +
                           " != expected 64 (" + sig_path + ")");
  }
  // The bytes read here are the bytes verified and the bytes loaded.
  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected("read plugin for verify (" + path + "): " + bytes.error());
  }
  // One matching key is enough, and the search stops there. With an empty key list nothing
  // verifies.
  bool verified = std::any_of(roots->begin(), roots->end(), [&](const TrustedKey& key) {
    return verify_signature(key, *bytes, *sig);
  });
  if (!verified) {
    return std::unexpected("signature did not verify against any of " +
                           std::to_string(roots->size()) + " trusted key(s) \xE2\x80\x94 " + path);
  }
  spdlog::debug("[kernel::kernel::plugins::loader] plugin signature verified plugin={}", path);

  // The library gets only a weak reference to the kernel. A strong one would form a cycle, because
  // the kernel's plugin table holds the library.
  auto opened = PluginLibrary::open_bytes(*bytes, path, weak_from_this());
  // The loader now works from its own memory file, so this copy of the library is released early
  // instead of staying in memory until the function returns.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::shared_ptr<PluginLibrary> lib = std::move(*opened);

  auto version_fn = lib->entry<ApiVersionFn>("torvi_plugin_api_version");
  if (!version_fn) return std::unexpected(version_fn.error());
  // The version is compared before any other entry point is called, since a plugin built for
  // another version may give those functions different signatures or meanings.
  std::uint32_t version = (*version_fn)();
  if (version != kPluginApiVersion) {
    return std::unexpected("plugin API version mismatch: plugin=" + std::to_string(version) +
                           ", kernel=" + std::to_string(kPluginApiVersion));
  }
  auto kind_fn = lib->entry<KindFn>("torvi_plugin_kind");
  if (!kind_fn) return std::unexpected(kind_fn.error());
  std::uint32_t kind_value = (*kind_fn)();
  auto kind = plugin_kind_from_u32(kind_value);
  if (!kind) return std::unexpected("unknown plugin kind: " + std::to_string(kind_value));
  auto name_fn = lib->entry<NameFn>("torvi_plugin_name");
  if (!name_fn) return std::unexpected(name_fn.error());
  const char* raw_name = (*name_fn)();
  // A null name is read as an empty string, because building a std::string from a null pointer is
  // undefined.
  std::string name = raw_name != nullptr ? std::string(raw_name) : std::string();
  if (!wire::is_valid_utf8(name)) {
    return std::unexpected("plugin name not valid UTF-8: " + wire::to_lossy_utf8(name));
  }

  LoadedPlugin record;
  record.name = name;
  record.path = path;
  record.kind = *kind;
  record.library = lib;

  if (*kind == PluginKind::Service) {
    auto create = lib->entry<ServiceCreateFn>("torvi_service_create");
    if (!create) return std::unexpected(create.error());
    // Destroy is looked up before create runs, so an instance is never made without a way to
    // destroy it.
    auto destroy = lib->entry<DestroyFn>("torvi_service_destroy");
    if (!destroy) return std::unexpected(destroy.error());
    // This table is a local variable, so its address holds only during the create call. The
    // context it points to belongs to the library object and lives on with it.
    HostCallbacks host = lib->host_callbacks();
    void* handle = (*create)(&host);
    if (handle == nullptr) {
      return std::unexpected("torvi_service_create returned null for '" + name + "'");
    }
    // From here the instance is destroyed whenever this record is dropped.
    record.instance = std::make_shared<PluginInstance>(lib, handle, *destroy);
    // This export is optional: without the symbol, or with a null text, the plugin has no gRPC
    // services. The strings are copied into the record and the kernel does not free the text.
    if (auto services_fn = lib->symbol("torvi_plugin_grpc_services")) {
      const char* text = reinterpret_cast<GrpcServicesFn>(*services_fn)();
      if (text != nullptr) {
        std::string_view json(text);
        if (!wire::is_valid_utf8(json)) {
          return std::unexpected(name + ": grpc_services JSON not UTF-8: invalid byte sequence");
        }
        // With exceptions turned off, a syntax error gives a discarded value, which the next test
        // looks for first. ["pkg.A","pkg.B"] passes, an empty array passes and adds nothing, while
        // {"a":1} and ["pkg.A",5] are refused.
        auto parsed = nlohmann::json::parse(json, nullptr, false);
        bool ok = !parsed.is_discarded() && parsed.is_array() &&
                  std::all_of(parsed.begin(), parsed.end(),
                              [](const nlohmann::json& e) { return e.is_string(); });
        if (!ok) {
          return std::unexpected(name +
                                 ": grpc_services JSON parse failed (expected array of strings): " +
                                 (parsed.is_discarded() ? std::string("not valid JSON")
                                                        : "got " + std::string(parsed.type_name())));
        }
        for (const auto& e : parsed) record.grpc_services.push_back(e.get<std::string>());
      }
    }
    if (!record.grpc_services.empty()) {
      spdlog::info(
          "[kernel::kernel::plugins::loader] plugin opted into external gRPC routing plugin={} "
          "services={}",
          name, nlohmann::json(record.grpc_services).dump());
    }
  } else {
    // Only the presence of these symbols is checked here, so that a driver without them is refused
    // at load. No driver instance is made yet; make_driver resolves the entry points again and
    // creates one for each store.
    for (const char* sym : {"torvi_driver_create", "torvi_driver_read", "torvi_driver_write",
                            "torvi_driver_destroy"}) {
      if (auto s = lib->symbol(sym); !s) return std::unexpected(s.error());
    }
  }

  std::weak_ptr<PluginInstance> weak_instance = record.instance;
  {
    std::unique_lock lock(plugins_->mutex());
    auto& table = plugins_->table();
    // The key is the name the plugin reports, not its path, so two different files that report the
    // same name collide here.
    if (table.contains(name)) {
      lock.unlock();
      // Dropping the record destroys the fresh instance; the first plugin stays untouched.
      return std::unexpected("plugin '" + name + "' already loaded");
    }
    // The record is moved from after this line. The code below uses the separate name and kind
    // variables, or looks the record up again.
    table.emplace(name, std::move(record));
  }

  if (*kind == PluginKind::Driver) {
    spdlog::info("[kernel::kernel::plugins] driver plugin loaded name={} path={}", name, path);
    return name;
  }

  std::shared_ptr<DylibNativeService> service;
  {
    // The lock was released after the insert, so another thread may have unloaded the plugin
    // since. The record is therefore found again and its kind and instance checked before use.
    std::lock_guard lock(plugins_->mutex());
    auto it = plugins_->table().find(name);
    if (it != plugins_->table().end() && it->second.kind == PluginKind::Service &&
        it->second.instance) {
      auto dispatch = it->second.library->entry<ServiceDispatchFn>("torvi_service_dispatch");
      auto free_fn = it->second.library->entry<FreeFn>("torvi_free");
      if (dispatch && free_fn) {
        // The service object keeps the library strongly but the instance only weakly, which leaves
        // the table as the owner that decides when the instance ends.
        service = std::make_shared<DylibNativeService>(name, it->second.library,
                                                       it->second.instance, *dispatch, *free_fn);
      }
    }
  }
  // No service means that the record is gone or that torvi_service_dispatch or torvi_free could
  // not be resolved.
  if (!service) return std::unexpected("failed to create DylibNativeService for '" + name + "'");
  if (auto reg = services_->register_service(name, service, {}); !reg) {
    return std::unexpected(std::move(reg.error()));
  }
  spdlog::info("[kernel::kernel::plugins] service plugin loaded + registered name={} path={}", name,
               path);
  return name;
}

// Looks at the directory itself, not at its subdirectories, and loads in the order the system
// lists the entries. The first plugin that fails ends the scan with its error; plugins loaded
// before it stay loaded.
std::expected<std::vector<std::string>, std::string> Kernel::load_plugin_dir(
    const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("read_dir(" + dir + "): " + ec.message());
  std::vector<std::string> loaded;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string file = it->path().filename().native();
    std::string_view ext = file_extension(file);
    // The comparison is case-sensitive, so "x.SO" is passed over. Signature files are passed over
    // as well, since "x.so.sig" has the extension "sig".
    if (ext != "so" && ext != "dylib" && ext != "dll") continue;
    std::string path = (std::filesystem::path(dir) / file).native();
    auto name = load_plugin(path);
    if (!name) return std::unexpected("plugin '" + path + "' failed to load: " + name.error());
    loaded.push_back(std::move(*name));
  }
  return loaded;
}

// Works from the outside in: hooks and observers go first, then the registered service, then the
// table record with its instance. A plugin with no registered service, such as a driver, goes
// straight to the table.
std::expected<void, std::string> Kernel::unload_plugin(const std::string& name) {
  if (services_->get(name)) {
    std::vector<std::string> hook_names;
    {
      std::lock_guard lock(service_hook_names_mu_);
      // Taking the node out under the lock means that only one of two concurrent unloads gets the
      // names. The lock is released before the hooks are touched, so the two locks are not nested.
      if (auto node = service_hook_names_.extract(name)) hook_names = std::move(node.mapped());
    }
    if (!hook_names.empty()) hooks_.remove_named(hook_names);
    std::vector<std::string> observer_names;
    {
      std::lock_guard lock(service_observer_names_mu_);
      if (auto node = service_observer_names_.extract(name)) {
        observer_names = std::move(node.mapped());
      }
    }
    if (!observer_names.empty()) {
      std::lock_guard lock(observers_mu_);
      // The list is copied, edited and then swapped in rather than changed in place, so a reader
      // that already holds the old pointer can finish walking its own list.
      auto next = std::make_shared<std::vector<ObserverEntry>>(*observers_);
      // Each recorded name removes one entry, the first that matches. A name that is no longer in
      // the list is skipped.
      for (const auto& n : observer_names) {
        auto it = std::find_if(next->begin(), next->end(),
                               [&](const ObserverEntry& e) { return e.name == n; });
        if (it != next->end()) next->erase(it);
      }
      observers_ = std::move(next);
    }
    services_->remove(name);
  }
  // Declared outside the locked block, so that the instance and the library are released after the
  // table's mutex is.
  LoadedPlugin record;
  {
    std::lock_guard lock(plugins_->mutex());
    auto node = plugins_->table().extract(name);
    if (!node) return std::unexpected("plugin '" + name + "' not loaded");
    record = std::move(node.mapped());
  }
  // The table's reference goes; calls already inside the instance finish first, and objects
  // still holding the library (driver stores, endpoints) keep it mapped.
  record.instance.reset();
  spdlog::info("[kernel::kernel::plugins::loader] plugin unloaded name={} path={}", record.name,
               record.path);
  return {};
}

std::expected<std::shared_ptr<ObjectStore>, std::string> Kernel::make_driver(
    const std::string& name, std::string_view config) {
  // The lock is held to the end of the function, so the record behind the references below cannot
  // be unloaded while the driver is being created.
  std::lock_guard lock(plugins_->mutex());
  auto it = plugins_->table().find(name);
  if (it == plugins_->table().end()) {
    return std::unexpected("driver plugin '" + name + "' not loaded");
  }
  const LoadedPlugin& plugin = it->second;
  if (plugin.kind != PluginKind::Driver) {
    return std::unexpected("plugin '" + name + "' is not a driver (kind=" +
                           std::string(plugin_kind_name(plugin.kind)) + ")");
  }
  const auto& lib = plugin.library;
  DylibObjectStore::EntryPoints fns;
  auto create = lib->entry<DriverCreateFn>("torvi_driver_create");
  if (!create) return std::unexpected(create.error());
  auto read = lib->entry<DriverReadFn>("torvi_driver_read");
  if (!read) return std::unexpected(read.error());
  fns.read = *read;
  auto write = lib->entry<DriverWriteFn>("torvi_driver_write");
  if (!write) return std::unexpected(write.error());
  fns.write = *write;
  auto readdir = lib->entry<DriverReadFn>("torvi_driver_readdir");
  if (!readdir) return std::unexpected(readdir.error());
  fns.readdir = *readdir;
  // These three are optional. A failed lookup leaves the field as it was initialised, and the
  // store then answers that the operation is not supported.
  if (auto f = lib->entry<DriverPathFn>("torvi_driver_delete_file")) fns.delete_file = *f;
  if (auto f = lib->entry<DriverRmdirFn>("torvi_driver_rmdir")) fns.rmdir = *f;
  if (auto f = lib->entry<DriverReadFn>("torvi_driver_stat")) fns.stat = *f;
  auto destroy = lib->entry<DestroyFn>("torvi_driver_destroy");
  if (!destroy) return std::unexpected(destroy.error());
  fns.destroy = *destroy;
  auto free_fn = lib->entry<FreeFn>("torvi_free");
  if (!free_fn) return std::unexpected(free_fn.error());
  fns.free = *free_fn;
  // The plugin receives a C string, which ends at the first null byte. The three bytes "{", null,
  // "}" would reach it as just "{", so such input is refused.
  if (config.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("config_json contains null byte"));
  }
  // A string_view need not end in a null byte, so the text is copied to get one for c_str().
  std::string config_c(config);
  HostCallbacks host = lib->host_callbacks();
  void* handle = (*create)(&host, config_c.c_str());
  if (handle == nullptr) {
    // The configuration often carries credentials: name its keys, never its values.
    std::string keys;
    auto parsed = nlohmann::json::parse(config, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
      // Only the top-level keys are listed, each written as a quoted JSON string.
      // {"secret":"x","region":"eu"} gives: keys: ["region", "secret"], sorted because the JSON
      // object stores its keys in order.
      for (const auto& [key, value] : parsed.items()) {
        if (!keys.empty()) keys += ", ";
        keys += nlohmann::json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      keys = "keys: [" + keys + "]";
    } else {
      keys = "not a JSON object";
    }
    return std::unexpected("torvi_driver_create returned null for '" + name +
                           "' \xE2\x80\x94 driver rejected config (check JSON: " + keys + ")");
  }
  // The store takes its own share of the library, so it goes on working after unload_plugin has
  // removed the table record.
  return std::make_shared<DylibObjectStore>(name, lib, handle, fns);
}

}  // namespace torvi::kernel
