// Fetches content last written on another node from that node (one ReadBlob call to its zone
// API), for the kernel's remote reads. One channel per peer address text, dialled once for the
// fetches that find none at the same time; the peer gate bounds
// the fetches to one address (8 on the wire, a short wait for a place, a peer that let a fetch go
// unanswered passed over for a while) and at most 16 fetches are on the wire in all. A fetch
// takes its peer's place before a global permit, so fetches waiting for a hung peer hold none
// and never keep fetches to other peers waiting. Plaintext until TLS material is installed,
// mutual TLS from then on. A fetch that finds a channel makes its call from the calling thread,
// which waits there for its peer's place and a permit, and takes the answer from gRPC on that
// thread; only one that has to dial goes through the runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "lib/rt/runtime.h"
#include "lib/transport_primitives/channel.h"
#include "lib/transport_primitives/peer_blob_client.h"
#include "lib/transport_primitives/tls.h"
#include "lib/util/sharded_map.h"
#include "transport/async_semaphore.h"
#include "transport/peer_gate.h"
#include "transport/shared_dial.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::transport::peer_blob {

struct PeerBlobOptions {
  // The deadline each request carries to the peer; the channel's own (10 s) ends it sooner here.
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t global_permits = 16;
  // Fetches on the wire to one peer at once (the gate's max_in_flight) and the rest of the
  // gate's rules.
  std::size_t per_peer_permits = 8;
  PeerGateOptions gate;
  // How channels are opened (the peer option set unless a test shortens it); TLS comes from the
  // installed material.
  transport_primitives::ChannelOptions channel = transport_primitives::peer_channel_options();
  // Called when a fetch has copied the TLS material for a channel it is about to open (tests
  // use it to install material in between).
  std::function<void()> after_tls_copied;
};

class PeerBlobClient final : public transport_primitives::PeerBlobClient,
                             public std::enable_shared_from_this<PeerBlobClient> {
 public:
  // All fetches run on `runtime`, the kernel's peer runtime.
  explicit PeerBlobClient(rt::Handle runtime, PeerBlobOptions options = {});
  ~PeerBlobClient() override;

  // Blocks until the fetch ends: the content, or "peer channel {}: {}", "ReadBlob {}: {}" or
  // "ReadBlob {} error: {}" with the peer address as given (a fetch the gate refuses is
  // "ReadBlob {}: peer ..." and reaches no peer). Not from the thread of a
  // single-threaded runtime other than through its scratch thread.
  std::expected<std::string, std::string> fetch(std::string_view peer_address,
                                                std::string_view content_id) override;

  // As fetch(), without blocking the caller, with the same gate, permits, deadline and texts.
  // With a channel open, the fetch waits for its places in the same lines as every other fetch,
  // holding no thread, and starts on the thread that gets it the last one; its answer comes back
  // through the queue of a server thread (that thread's own, else the caller's; see
  // transport_primitives::PolledQueue) and `done` runs on the thread that drains it, or on the
  // process's client queue where neither drains one. A fetch that must dial runs on the runtime, and
  // `done` runs there. False when the client is not owned by a shared pointer or its runtime has
  // stopped.
  bool fetch_then(std::string_view peer_address, std::string_view content_id,
                  Fetched& done) override;

  // With both the certificate and the key: switches to mutual TLS (see install_tls_config).
  // Otherwise changes nothing and warns: the CA alone is never used.
  void install_tls(std::string ca_pem, std::optional<std::string> cert_pem,
                   std::optional<std::string> key_pem) override;

  // Replaces the material and drops every cached channel, so the next fetch to any peer opens a
  // new one with it.
  void install_tls_config(transport_primitives::TlsConfig tls);

  // For tests and diagnostics.
  std::size_t channel_count() const { return channels_.size(); }
  std::size_t dials_running() const { return dials_.running(); }
  const std::shared_ptr<AsyncSemaphore>& global_semaphore() const { return global_; }
  const std::shared_ptr<PeerGate>& gate() const { return gate_; }

  asio::awaitable<std::expected<std::string, std::string>> fetch_async(
      std::string peer, std::string content_id);

 private:
  // A cached channel and the TLS generation it was opened with: a channel of an older
  // generation is never used again, nor stored.
  struct Cached {
    transport_primitives::Channel channel;
    std::uint64_t generation;
  };
  asio::awaitable<std::expected<transport_primitives::Channel, std::string>> channel_for(
      const std::string& peer);
  // The cached channel to `peer` opened with the installed material.
  std::optional<transport_primitives::Channel> cached_channel(const std::string& peer) const;
  // The fetch on the calling thread, or nothing (and nothing taken) when it would have to dial.
  std::optional<std::expected<std::string, std::string>> fetch_here(const std::string& peer,
                                                                    std::string_view content_id);

  const rt::Handle runtime_;
  const PeerBlobOptions options_;
  util::ShardedMap<std::string, Cached> channels_;
  SharedDials dials_;
  std::shared_ptr<PeerGate> gate_;
  std::shared_ptr<AsyncSemaphore> global_;
  mutable std::shared_mutex tls_mu_;
  std::optional<transport_primitives::TlsConfig> tls_;
  std::uint64_t generation_ = 0;  // under tls_mu_; counts installations
  // Calls started by fetch_then that finish on the process's client queue wait here until the
  // next fetch_then's caller lets them go.
  std::shared_ptr<transport_primitives::CallKeeper> keeper_;
};

// Installs a client on the kernel's peer runtime in place of whatever client it held; answers it
// so the boot can install TLS material.
std::shared_ptr<PeerBlobClient> install(kernel::Kernel& kernel, PeerBlobOptions options = {});

}  // namespace torvi::transport::peer_blob
