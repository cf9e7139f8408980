// An in-process service the kernel calls by method name with an opaque payload (by convention a
// JSON document). Implementations are shared between threads and must be callable concurrently.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::contracts {

struct OperationContext;

struct NativeCallError {
  enum class Kind { MethodNotFound, InvalidArgument, Internal };
  Kind kind = Kind::Internal;
  std::string message;  // empty for MethodNotFound

  static NativeCallError method_not_found() { return {Kind::MethodNotFound, {}}; }
  static NativeCallError invalid_argument(std::string m) {
    return {Kind::InvalidArgument, std::move(m)};
  }
  static NativeCallError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::MethodNotFound:
        return "method not found";
      case Kind::InvalidArgument:
        return "invalid argument: " + message;
      case Kind::Internal:
        break;
    }
    return "internal: " + message;
  }

  bool operator==(const NativeCallError&) const = default;
};

class NativeService {
 public:
  virtual ~NativeService() = default;

  // The service's name, e.g. "managed_agent".
  virtual std::string_view name() const = 0;
  // Unused by every current caller; present so a service can publish extra facts later.
  virtual std::optional<std::string> first_optional_query() const { return std::nullopt; }
  virtual std::optional<std::string> second_optional_query() const { return std::nullopt; }
  // Runs `method` with `payload` and answers the reply bytes.
  virtual std::expected<std::string, NativeCallError> dispatch(std::string_view method,
                                                               std::string_view payload) = 0;
  // The same call with who asks, for services that decide by the caller; the kernel calls this
  // one. By default the caller is not looked at.
  virtual std::expected<std::string, NativeCallError> dispatch_as(
      std::string_view method, std::string_view payload, const OperationContext& caller) {
    (void)caller;
    return dispatch(method, payload);
  }
  virtual std::vector<std::string> list_query() const { return {}; }
};

}  // namespace torvi::contracts
