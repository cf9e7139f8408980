/*
 * Turns one native call into a call of the plugin's C dispatch function, then turns its return
 * code and reply buffer into a string or a typed error.
 */
#include "kernel/kernel/plugins/native_service.h"

#include <cstring>

namespace torvi::kernel::plugins {

std::expected<std::string, contracts::NativeCallError> DylibNativeService::dispatch(
    std::string_view method, std::string_view payload) {
  using contracts::NativeCallError;
  if (method.find('\0') != std::string_view::npos) {
    return std::unexpected(NativeCallError::invalid_argument("method contains null byte"));
  }
  // The strong reference lasts until the function returns, so a concurrent unload cannot destroy
  // the instance in mid-call.
  auto instance = instance_.lock();
  if (!instance) {
    return std::unexpected(NativeCallError::internal("plugin '" + name_ + "' is unloaded"));
  }
  std::string method_c(method);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  std::int32_t code =
      dispatch_(instance->handle(), method_c.c_str(),
                reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), &out,
                &out_len);
  if (code == kInvalidArgument) {
    return std::unexpected(NativeCallError::invalid_argument("plugin rejected argument"));
  }
  if (code == kNotFound) return std::unexpected(NativeCallError::method_not_found());
  if (code != kOk) {
    return std::unexpected(NativeCallError::internal("plugin error code " + std::to_string(code)));
  }
  if (out == nullptr || out_len == 0) return std::string();
  // The reply is copied before the buffer goes back to the plugin, whose own free function must
  // release what it allocated.
  std::string reply(reinterpret_cast<const char*>(out), out_len);
  free_(out, out_len);
  return reply;
}

}  // namespace torvi::kernel::plugins
