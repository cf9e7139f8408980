// The kernel's table of loaded plugins, and the trust roots their signatures are checked
// against.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/kernel/plugin_keys.h"
#include "kernel/kernel/plugins/abi.h"
#include "kernel/kernel/plugins/library.h"

namespace torvi::kernel::plugins {

class PluginInstance;

struct LoadedPlugin {
  std::string name;
  std::string path;  // as the loader received it
  std::vector<std::string> grpc_services;
  PluginKind kind = PluginKind::Service;
  std::shared_ptr<PluginLibrary> library;
  // The service instance; none for a driver. The table holds the only strong reference.
  std::shared_ptr<PluginInstance> instance;
};

// The built-in trust roots, each the full text of a ".pub" key file.
std::span<const std::string_view> builtin_trusted_key_texts();

// Built once per process on first use: the built-in keys, then those of the directory that
// TORVI_LOCAL_TRUSTED_KEYS_DIR names (when set). A broken directory is remembered as an error
// and refuses every load.
const std::expected<std::vector<TrustedKey>, std::string>& trust_roots();

// The same list built from explicit inputs (what trust_roots uses).
std::expected<std::vector<TrustedKey>, std::string> build_trust_roots(
    std::span<const std::string_view> builtin_texts, const std::optional<std::string>& dev_dir);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` under `key`.
bool verify_signature(const TrustedKey& key, std::string_view message, std::string_view signature);

// The extension of a file name: the text after its last ".", unless that dot starts the name.
std::string_view file_extension(std::string_view file_name);

}  // namespace torvi::kernel::plugins

namespace torvi::kernel {

using plugins::LoadedPlugin;

class PluginLoader {
 public:
  PluginLoader() = default;
  // Destroys every instance and closes every library no other object still holds.
  ~PluginLoader();
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  std::mutex& mutex() const { return mu_; }
  // Callers hold mutex().
  std::map<std::string, LoadedPlugin>& table() { return table_; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, LoadedPlugin> table_;
};

}  // namespace torvi::kernel
