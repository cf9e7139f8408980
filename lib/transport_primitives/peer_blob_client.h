// How the kernel fetches content that lives on another node. The daemon installs the real client
// once the node is wired; until then the kernel holds NoopPeerBlobClient.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace torvi::transport_primitives {

class PeerBlobClient {
 public:
  virtual ~PeerBlobClient() = default;

  // One blob read from the node at `peer_address`: the content of `content_id` (bytes, in the
  // string type the kernel serves content in, so it moves into the read's answer), or an error
  // text. Blocks the caller; may run concurrently with other fetches and with install_tls.
  virtual std::expected<std::string, std::string> fetch(
      std::string_view peer_address, std::string_view content_id) = 0;

  // The same fetch started without blocking the caller: `done` runs once, with what fetch()
  // would have answered, on a thread of the client's choosing that must not block (one that
  // drains a server's queue, the process's client queue, a runtime worker, or the caller's own when
  // the answer is known at once). False, with `done` left with the caller, when this client cannot
  // fetch that way; the caller then fetches with fetch().
  using Fetched = std::function<void(std::expected<std::string, std::string>)>;
  virtual bool fetch_then(std::string_view, std::string_view, Fetched&) { return false; }

  // The TLS material later fetches use.
  virtual void install_tls(std::string ca_pem, std::optional<std::string> cert_pem,
                           std::optional<std::string> key_pem) = 0;
};

class NoopPeerBlobClient final : public PeerBlobClient {
 public:
  std::expected<std::string, std::string> fetch(std::string_view, std::string_view) override {
    return std::unexpected(std::string("PeerBlobClient not installed"));
  }
  void install_tls(std::string, std::optional<std::string>, std::optional<std::string>) override {}
};

}  // namespace torvi::transport_primitives
