// The network library's and the message library's own log lines, routed into the process's
// logging: each has a target of its own, so TORVI_LOG chooses what of them is written, and nothing
// they say reaches standard error or standard output by another road.
#pragma once

#include <string_view>

#include "profiles/cluster/logging.h"

namespace torvi::profile::cluster::logging {

// gRPC's lines, OpenSSL's handshake errors included (gRPC reports them).
inline constexpr std::string_view kGrpcTarget = "grpc";
// Protobuf's lines (for instance a string field that is not UTF-8).
inline constexpr std::string_view kProtobufTarget = "protobuf";

// gRPC's three severities.
enum class GrpcSeverity { Debug, Info, Error };

// The level a gRPC line is written at. A failed TLS handshake is the outside caller's doing, not
// the node's (a plaintext client on a TLS port, a refused certificate, a connection dropped
// half-way, a listener stopping while a handshake ran): it is a debug line, so that whoever can
// reach a port cannot write to the node's log at will. Other lines keep their severity.
Level grpc_line_level(std::string_view file, GrpcSeverity severity);

// Installs gRPC's log function and protobuf's log handler, writing through the targets above, and
// sets gRPC's verbosity to what `filter` lets through for its target. Once, by install_tracing.
void connect_library_logs(const Filter& filter);

}  // namespace torvi::profile::cluster::logging
