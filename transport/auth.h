// Authentication of VFS calls: an AuthProvider turns a request's token and the caller's
// certificate identity into the OperationContext under which its kernel calls run.
#pragma once

#include <expected>
#include <string_view>

#include "contracts/operation_context.h"
#include "transport/grpc/status.h"

namespace torvi::transport {

struct PeerIdentity;

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // Called concurrently from many calls, on the threads that poll the network among others: a
  // resolution that has to wait (a store read) asks rt::may_wait_here() first and, refused,
  // answers an error at once; the call is then resolved again on a thread that may wait.
  virtual std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view token, const PeerIdentity* identity) const = 0;
  // The same context written over `out`, whatever it held before; on failure `out` is left
  // undefined. A provider that can fill it in place spares the strings a context of its own
  // would allocate on every call.
  virtual std::expected<void, RpcStatus> resolve_into(std::string_view token,
                                                      const PeerIdentity* identity,
                                                      contracts::OperationContext& out) const;
};

// A daemon serving without authentication: every caller is the cluster itself.
class NoAuth final : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view token, const PeerIdentity* identity) const override;
};

}  // namespace torvi::transport
