// The joining node's side of the enrollment call. The node has no certificate yet, so it cannot
// prove who it is; it makes sure of who the founder is instead: the connection is TLS, and the
// founder is accepted only when the chain it presents holds the CA that the join token pins (by
// fingerprint) and that CA signed its certificate for "torvi-node". Only then does the password
// leave this node, and the node key and API-key secret come back encrypted.
//
// Includes gRPC headers through the message set: network code only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/transport_primitives/transport_error.h"
#include "proto/raft.pb.h"
#include "raft/raft/error.h"

namespace torvi::raft::transport {

struct JoinClusterCall {
  std::string endpoint;        // "https://host:port" of the founder's enrollment listener
  std::string node_address;    // may be empty
  std::string zone_id;         // "root"
  std::string password;        // the join token's password
  std::uint64_t node_id = 0;   // this node's id as its identity file holds it
  std::uint32_t timeout_seconds = 30;  // bounds the connection and the call alike
  std::string ca_fingerprint;  // the join token's "SHA256:..." pin
};

// Errors: InvalidAddress (the endpoint is no https URI; nothing is dialled), Connection
// "JoinCluster connect failed: {}" (unreachable, or the founder's chain does not satisfy the
// pin: no password was sent), Rpc "JoinCluster RPC failed: {}" (a gRPC status, the time-out
// included) and Rpc "JoinCluster rejected: {}" (the founder's reason, empty when it gave none).
// Blocks the calling thread for at most twice the time-out.
std::expected<::torvi::raft::JoinClusterResponse, transport_primitives::TransportError> request_join_cluster(
    const JoinClusterCall& call);

// Enrolls this node with a founder and writes what it hands out into `tls_dir`: the token is
// checked first (Config "Invalid join token: ..."; nothing is sent), the founder is reached at
// "https://" + `peer_address` (an http:// or https:// scheme given is replaced, the listener
// speaks TLS only) and pinned by the token's fingerprint; a failed exchange is Raft "JoinCluster
// RPC failed: {}", and nothing is written before the returned CA matched the token. `node_id` is
// the id this node keeps in its data directory. Blocks the calling thread.
std::expected<void, RaftError> join_cluster_and_provision_tls(std::string_view peer_address, std::string_view token,
                                                              std::uint64_t node_id,
                                                              const std::filesystem::path& tls_dir);

}  // namespace torvi::raft::transport
