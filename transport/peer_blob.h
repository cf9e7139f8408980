// Fetches content last written on another node from that node (one ReadBlob call to its zone
// API), for the kernel's remote reads. One channel and one permit pool per peer address text,
// at most 16 fetches at once in all and 8 to one address; plaintext until TLS material is
// installed, mutual TLS from then on.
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

namespace torvi::kernel {
class Kernel;
}

namespace torvi::transport::peer_blob {

struct PeerBlobOptions {
  // The deadline each request carries to the peer; the channel's own (10 s) ends it sooner here.
  std::chrono::milliseconds request_timeout{30'000};
  std::size_t global_permits = 16;
  std::size_t per_peer_permits = 8;
  // How channels are opened (the peer option set unless a test shortens it); TLS comes from the
  // installed material.
  transport_primitives::ChannelOptions channel = transport_primitives::peer_channel_options();
  // Called when a fetch has copied the TLS material for a channel it is about to open (tests
  // use it to install material in between).
  std::function<void()> after_tls_copied;
};

class PeerBlobClient final : public transport_primitives::PeerBlobClient {
 public:
  // All fetches run on `runtime`, the kernel's peer runtime.
  explicit PeerBlobClient(rt::Handle runtime, PeerBlobOptions options = {});

  // Blocks until the fetch ends: the content, or "peer channel {}: {}", "ReadBlob {}: {}" or
  // "ReadBlob {} error: {}" with the peer address as given. Not from the thread of a
  // single-threaded runtime other than through its scratch thread.
  std::expected<std::string, std::string> fetch(std::string_view peer_address,
                                                std::string_view content_id) override;

  // With both the certificate and the key: switches to mutual TLS (see install_tls_config).
  // Otherwise changes nothing and warns: the CA alone is never used.
  void install_tls(std::string ca_pem, std::optional<std::string> cert_pem,
                   std::optional<std::string> key_pem) override;

  // Replaces the material and drops every cached channel, so the next fetch to any peer opens a
  // new one with it.
  void install_tls_config(transport_primitives::TlsConfig tls);

  // The peer's permit pool, made on first use.
  std::shared_ptr<AsyncSemaphore> per_peer_semaphore(const std::string& peer);

  // For tests and diagnostics.
  std::size_t channel_count() const { return channels_.size(); }
  const std::shared_ptr<AsyncSemaphore>& global_semaphore() const { return global_; }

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

  const rt::Handle runtime_;
  const PeerBlobOptions options_;
  util::ShardedMap<std::string, Cached> channels_;
  util::ShardedMap<std::string, std::shared_ptr<AsyncSemaphore>> peer_semaphores_;
  std::shared_ptr<AsyncSemaphore> global_;
  mutable std::shared_mutex tls_mu_;
  std::optional<transport_primitives::TlsConfig> tls_;
  std::uint64_t generation_ = 0;  // under tls_mu_; counts installations
};

// Installs a client on the kernel's peer runtime in place of whatever client it held; answers it
// so the boot can install TLS material.
std::shared_ptr<PeerBlobClient> install(kernel::Kernel& kernel, PeerBlobOptions options = {});

}  // namespace torvi::transport::peer_blob
