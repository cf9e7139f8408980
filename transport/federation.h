// The client side of other daemons' VFS service for paths of federated zones: the coordinator
// carries a file-system call to one voter of a zone at a time through this client. Each
// operation is one unary call with an empty auth token (the peer knows this node from its
// certificate), bounded by `rpc_timeout`, and answers the outcome or one error text naming the
// operation, the peer and the path. Nothing is retried or logged here. The peer gate bounds the
// calls to one peer: a peer that lets a call go unanswered is passed over for a while, so the
// coordinator's next voter is tried at once instead of after another deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "kernel/federation/federation_grpc_ops.h"
#include "lib/rt/runtime.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/tls.h"
#include "lib/util/sharded_map.h"
#include "transport/peer_gate.h"
#include "transport/shared_dial.h"

namespace torvi::transport {

class FederationClient final : public kernel::FederationGrpcOps {
 public:
  // `tls` is fixed for the client's life (absent: plaintext). Calls run on `runtime`, the
  // kernel's peer runtime, which must outlive the client. Channels are opened with `channel`
  // (the peer option set unless a test shortens it), its TLS material and request time-out
  // replaced by `tls` and `rpc_timeout`. `gate` bounds the calls to each peer.
  FederationClient(std::optional<transport_primitives::TlsConfig> tls, rt::Handle runtime,
                   std::chrono::milliseconds rpc_timeout,
                   transport_primitives::ChannelOptions channel =
                       transport_primitives::peer_channel_options(),
                   PeerGateOptions gate = default_gate());

  // 16 calls on the wire to one peer; the gate's other defaults.
  static PeerGateOptions default_gate() {
    PeerGateOptions g;
    g.max_in_flight = 16;
    return g;
  }

  kernel::FedResult<std::optional<std::string>> read(std::string_view peer, std::string_view path,
                                                     std::uint64_t offset) override;
  kernel::FedResult<std::optional<kernel::ObjectStat>> stat(std::string_view peer,
                                                            std::string_view path) override;
  kernel::FedResult<std::optional<std::vector<kernel::PeerDirEntry>>> list_dir(
      std::string_view peer, std::string_view path) override;
  kernel::FedResult<void> delete_file(std::string_view peer, std::string_view path) override;
  kernel::FedResult<void> rmdir(std::string_view peer, std::string_view path,
                                bool recursive) override;
  kernel::FedResult<void> mkdir(std::string_view peer, std::string_view path, bool parents,
                                bool exist_ok) override;
  kernel::FedResult<void> rename(std::string_view peer, std::string_view from,
                                 std::string_view to) override;
  kernel::FedResult<void> setattr(std::string_view peer, std::string_view path,
                                  const kernel::PeerSetattr& attrs) override;

  // The cached channel count and membership, keyed by the address text as callers pass it.
  std::size_t channel_count() const { return channels_.size(); }
  bool has_channel(std::string_view peer) const { return channels_.contains(std::string(peer)); }
  const std::shared_ptr<PeerGate>& gate() const { return gate_; }

 private:
  // The channel to `peer`, opened and cached on first use; "federation channel {}: {}" when it
  // cannot be opened (and nothing is cached).
  asio::awaitable<std::expected<transport_primitives::Channel, std::string>> vfs_client(
      const std::string& peer);
  // One call of `method` to `peer`: the reply, or the failure as an error text, the channel
  // error unchanged or `what` followed by ": " and the status.
  asio::awaitable<std::expected<transport_primitives::UnaryReply, std::string>> call(const std::string& peer,
                                                                const char* method,
                                                                std::string request,
                                                                const std::string& what);
  template <typename F>
  auto run_blocking(F work);

  const std::optional<transport_primitives::TlsConfig> tls_;
  const rt::Handle runtime_;
  const std::chrono::milliseconds rpc_timeout_;
  transport_primitives::ChannelOptions channel_options_;
  util::ShardedMap<std::string, transport_primitives::Channel> channels_;
  SharedDials dials_;
  std::shared_ptr<PeerGate> gate_;
};

}  // namespace torvi::transport
