#include "backends/provider.h"

#include <optional>
#include <string_view>

#include "backends/storage/path_local.h"

namespace torvi::backends {

namespace {

// An option whose text is empty counts as absent.
std::optional<std::string> option(const kernel::BackendRequest& request, const std::string& name) {
  auto it = request.backend_params.find(name);
  if (it == request.backend_params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string requires_text(std::string_view kind, std::string_view option_name) {
  return std::string(kind) + " requires " + std::string(option_name);
}

}  // namespace

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build(
    const kernel::BackendRequest& request) {
  if (request.backend_type == "path_local") return build_path_local(request);
  if (request.backend_type == "remote") return build_remote(request);
  return std::unexpected("unknown backend_type: '" + request.backend_type + "'");
}

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build_path_local(
    const kernel::BackendRequest& request) {
  auto root = option(request, "local_root");
  if (!root) return std::unexpected(requires_text("path_local", "local_root"));
  const auto flag = option(request, "fsync");
  const bool fsync = flag && (*flag == "1" || *flag == "yes" || *flag == "true");
  auto backend = PathLocalBackend::create(*root, fsync);
  if (!backend) {
    return std::unexpected("path_local init at '" + *root + "': " + backend.error().message());
  }
  return kernel::BuiltBackend{std::move(*backend), nullptr};
}

std::expected<kernel::BuiltBackend, std::string> DefaultObjectStoreProvider::build_remote(
    const kernel::BackendRequest& request) {
  if (!option(request, "server_address")) return std::unexpected(requires_text("remote", "server_address"));
  return std::unexpected(std::string("remote: backend not available in this build"));
}

}  // namespace torvi::backends
