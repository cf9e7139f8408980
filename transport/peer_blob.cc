#include "transport/peer_blob.h"

#include <spdlog/spdlog.h>

#include <algorithm>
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

// A varint at `p`; the bytes were validated, so it is well formed and inside `end`.
std::uint64_t varint(const char*& p, const char* end) {
  std::uint64_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const auto b = static_cast<std::uint8_t>(*p++);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

struct BlobReply {
  std::string_view content;
  std::string_view error;
};

// The content and error of a reply the strict validator has accepted, found in place: a blob
// is copied once, into the answer, instead of through a parsed message first. The last
// occurrence of a field wins, as in any decoder; fields the message does not define are skipped.
BlobReply scan_blob_reply(std::string_view bytes) {
  BlobReply out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  int groups = 0;
  while (p < end) {
    const std::uint64_t key = varint(p, end);
    const auto field = key >> 3;
    switch (key & 7) {
      case 0: varint(p, end); break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 3: ++groups; break;
      case 4: --groups; break;
      case 2: {
        const auto len = static_cast<std::size_t>(varint(p, end));
        const std::string_view value(p, std::min<std::size_t>(len, static_cast<std::size_t>(end - p)));
        if (groups == 0 && field == 1) out.content = value;
        if (groups == 0 && field == 2) out.error = value;
        p += value.size();
        break;
      }
      default: return out;
    }
  }
  return out;
}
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
  const std::string_view bytes = reply.bytes();
  if (auto v = wire::validate(*raft::ReadBlobResponse::descriptor(), bytes); !v) {
    co_return std::unexpected(
        "ReadBlob " + peer + ": " +
        tp::status_display(::grpc::Status(::grpc::StatusCode::INTERNAL, v.error().to_string())));
  }
  const BlobReply blob = scan_blob_reply(bytes);
  if (!blob.error.empty()) {
    co_return std::unexpected("ReadBlob " + peer + " error: " + std::string(blob.error));
  }
  co_return std::vector<std::uint8_t>(blob.content.begin(), blob.content.end());
}

std::shared_ptr<PeerBlobClient> install(kernel::Kernel& kernel, PeerBlobOptions options) {
  auto client =
      std::make_shared<PeerBlobClient>(kernel.peer_runtime().handle(), std::move(options));
  kernel.set_peer_client(client);
  return client;
}

}  // namespace torvi::transport::peer_blob
