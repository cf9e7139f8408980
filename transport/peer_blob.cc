#include "transport/peer_blob.h"

#include <spdlog/spdlog.h>

#include <mutex>

#include "kernel/kernel/kernel.h"
#include "kernel/kernel/peer_runtime.h"
#include "lib/rt/block_on.h"
#include "lib/wire/codec.h"
#include "proto/raft.pb.h"

namespace torvi::transport::peer_blob {

namespace tp = transport_primitives;

namespace {
constexpr const char* kReadBlob = "/torvi.raft.ZoneApiService/ReadBlob";
}  // namespace

PeerBlobClient::PeerBlobClient(rt::Handle runtime, PeerBlobOptions options)
    : runtime_(std::move(runtime)),
      options_(std::move(options)),
      global_(AsyncSemaphore::make(options_.global_permits)) {}

std::expected<std::vector<std::uint8_t>, std::string> PeerBlobClient::fetch(
    std::string_view peer_address, std::string_view content_id) {
  std::string peer(peer_address);
  std::string id(content_id);
  return rt::block_on_via(runtime_, [&]() { return fetch_async(peer, id); });
}

void PeerBlobClient::install_tls(std::string ca_pem, std::optional<std::string> cert_pem,
                                 std::optional<std::string> key_pem) {
  if (!cert_pem || !key_pem) {
    spdlog::warn(
        "install_tls called without cert_pem+key_pem; staying plaintext (CA-only mTLS not yet "
        "supported)");
    return;
  }
  install_tls_config(tp::TlsConfig{std::move(*cert_pem), std::move(*key_pem), std::move(ca_pem)});
}

void PeerBlobClient::install_tls_config(tp::TlsConfig tls) {
  {
    std::unique_lock lk(tls_mu_);
    tls_ = std::move(tls);
    ++generation_;
  }
  channels_.erase_if([](const std::string&, const Cached&) { return true; });
}

std::shared_ptr<AsyncSemaphore> PeerBlobClient::per_peer_semaphore(const std::string& peer) {
  if (auto found = peer_semaphores_.get(peer)) return *found;
  return peer_semaphores_.compute(peer, [&](std::optional<std::shared_ptr<AsyncSemaphore>>& slot) {
    if (!slot) slot = AsyncSemaphore::make(options_.per_peer_permits);
    return *slot;
  });
}

asio::awaitable<std::expected<tp::Channel, std::string>> PeerBlobClient::channel_for(
    const std::string& peer) {
  std::optional<tp::TlsConfig> tls;
  std::uint64_t generation;
  {
    std::shared_lock lk(tls_mu_);
    tls = tls_;
    generation = generation_;
  }
  if (auto cached = channels_.get(peer); cached && cached->generation == generation) {
    co_return std::move(cached->channel);
  }
  if (options_.after_tls_copied) options_.after_tls_copied();
  tp::ChannelOptions o = options_.channel;
  o.tls = std::move(tls);
  auto opened = co_await tp::connect_channel(tp::peer_target(peer, o.tls.has_value()), o);
  if (!opened) co_return std::unexpected("peer channel " + peer + ": " + opened.error().to_string());
  // Stored only while its material is still the installed one: a fetch that copied the old
  // material before an installation must not leave its channel behind for later fetches.
  channels_.compute(peer, [&](std::optional<Cached>& slot) {
    std::shared_lock lk(tls_mu_);
    if (generation == generation_) slot = Cached{*opened, generation};
  });
  co_return std::move(*opened);
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> PeerBlobClient::fetch_async(
    std::string peer, std::string content_id) {
  tp::UnaryReply reply;
  {
    // Global first, then the peer's: released in the reverse order when the call has ended.
    auto global = co_await global_->acquire();
    auto own = co_await per_peer_semaphore(peer)->acquire();
    auto channel = co_await channel_for(peer);
    if (!channel) co_return std::unexpected(std::move(channel.error()));
    raft::ReadBlobRequest request;
    request.set_content_id(std::move(content_id));
    reply = co_await channel->unary(kReadBlob, wire::encode(request), options_.request_timeout);
  }
  if (!reply.status.ok()) {
    co_return std::unexpected("ReadBlob " + peer + ": " + tp::status_display(reply.status));
  }
  raft::ReadBlobResponse response;
  if (auto d = wire::decode(reply.bytes, response); !d) {
    co_return std::unexpected(
        "ReadBlob " + peer + ": " +
        tp::status_display(::grpc::Status(::grpc::StatusCode::INTERNAL, d.error().to_string())));
  }
  if (!response.error().empty()) {
    co_return std::unexpected("ReadBlob " + peer + " error: " + response.error());
  }
  const std::string& content = response.content();
  co_return std::vector<std::uint8_t>(content.begin(), content.end());
}

std::shared_ptr<PeerBlobClient> install(kernel::Kernel& kernel, PeerBlobOptions options) {
  auto client =
      std::make_shared<PeerBlobClient>(kernel.peer_runtime().handle(), std::move(options));
  kernel.set_peer_client(client);
  return client;
}

}  // namespace torvi::transport::peer_blob
