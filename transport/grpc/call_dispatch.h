// The JSON surface of the VFS service's generic Call method: the agent registry, the mount list,
// the service lifecycle names and `<service>.<method>` routes to in-process native services.
//
// Every outcome is a CallResponse; nothing here becomes a gRPC status. Errors carry the error
// document of error_payload.h with `is_error` set.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "contracts/operation_context.h"
#include "proto/vfs.pb.h"

namespace torvi::kernel {
class Kernel;
struct AgentDescriptor;
struct AgentError;
}  // namespace torvi::kernel

namespace torvi::transport::call_dispatch {

// Runs one Call for `caller`. Blocks on registry and native-service work: call it from the
// blocking pool. Changes to a process (unregister, heartbeat, signal, state) are open to its
// owner, the process itself and admin or system callers; registration records the caller as
// owner; the service lifecycle names need an admin or system caller.
torvi::grpc::vfs::CallResponse dispatch(kernel::Kernel& kernel,
                                        const contracts::OperationContext& caller,
                                        std::string_view method, std::string_view payload);

// The 20-member JSON object of a process record.
nlohmann::json descriptor_to_json(const kernel::AgentDescriptor& descriptor);
// {"result":<value>} written compactly; "{}" when the value cannot be written.
std::string result_payload(const nlohmann::json& value);
// The error document of a registry error, its code chosen by the error's kind.
std::string agent_error_payload(const kernel::AgentError& error);

}  // namespace torvi::transport::call_dispatch
