// A storage-driver plugin instance serving a mount as its ObjectStore. Build one with
// Kernel::make_driver(driver name, JSON configuration); the store keeps the plugin library
// loaded for its whole life, even after the plugin is unloaded from the table.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/abc/object_store.h"
#include "kernel/kernel/plugins/abi.h"

namespace torvi::kernel::plugins {
class PluginLibrary;
}

namespace torvi::kernel {

class DylibObjectStore final : public ObjectStore {
 public:
  struct EntryPoints {
    plugins::DriverReadFn read = nullptr;
    plugins::DriverWriteFn write = nullptr;
    plugins::DriverReadFn readdir = nullptr;
    plugins::DestroyFn destroy = nullptr;
    plugins::FreeFn free = nullptr;
    // Optional: absent ones make their operation NotSupported.
    plugins::DriverPathFn delete_file = nullptr;
    plugins::DriverRmdirFn rmdir = nullptr;
    plugins::DriverReadFn stat = nullptr;
  };

  DylibObjectStore(std::string name, std::shared_ptr<plugins::PluginLibrary> library,
                   void* handle, EntryPoints entry_points);
  ~DylibObjectStore() override;
  DylibObjectStore(const DylibObjectStore&) = delete;
  DylibObjectStore& operator=(const DylibObjectStore&) = delete;

  std::string_view name() const override { return name_; }
  ObjectResult<WriteResult> write_content(std::string_view content, std::string_view key,
                                          const contracts::OperationContext& ctx,
                                          std::uint64_t offset) override;
  ObjectResult<std::string> read_content(std::string_view key,
                                         const contracts::OperationContext& ctx) override;
  ObjectResult<void> rmdir(std::string_view path, bool recursive) override;
  ObjectResult<void> delete_file(std::string_view path) override;
  ObjectResult<std::vector<std::string>> list_dir(std::string_view path) override;
  ObjectResult<ObjectStat> stat(std::string_view path) override;

 private:
  // Calls an entry point that answers a buffer; the reply is copied, then released.
  std::int32_t call_reply(plugins::DriverReadFn fn, const std::string& arg, std::string& reply);

  std::string name_;
  std::shared_ptr<plugins::PluginLibrary> library_;  // released after the destroy call
  void* handle_;
  EntryPoints fns_;
};

// Decoders of driver replies; on failure the JSON reader's message.
std::expected<ObjectStat, std::string> decode_stat_wire(std::string_view json);
std::expected<std::vector<std::string>, std::string> decode_name_list(std::string_view json);

}  // namespace torvi::kernel
