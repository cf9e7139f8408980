// A zone registry for tests: zones on real files under a directory of the test, each with its
// consensus node and transport loop running on the test's runtime, reaching peers through a
// RaftClientPool (real gRPC, mutual TLS when the registry has TLS material). It counts what the
// services asked of it, so tests can show that a refused request touched nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/rt/runtime.h"
#include "lib/rt/watch.h"
#include "raft/raft/node.h"
#include "raft/transport/zone_registry.h"

namespace torvi::raft::testing {

class TestZoneRegistry final : public ZoneServiceRegistry {
 public:
  struct Options {
    std::filesystem::path dir;
    std::uint64_t node_id = 1;
    rt::Handle runtime;
    std::optional<TlsConfig> tls;  // client material for the peer pools; none: plaintext
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  };

  explicit TestZoneRegistry(Options options);
  ~TestZoneRegistry() override;

  // This node's advertised "host:port" (known once its server listens).
  void set_self_address(std::string address);
  // Opens `zone_id` here. `found`: with `peers` (the others, by id) as fellow founders; else as a
  // node that waits to be configured by the zone's leader. Peers' addresses are "host:port".
  std::expected<std::shared_ptr<ZoneConsensus>, RaftError> open_zone(const std::string& zone_id,
                                                                     const std::map<std::uint64_t, std::string>& peers,
                                                                     bool found);
  std::shared_ptr<ZoneConsensus> zone(const std::string& zone_id);
  // Stops every zone's loop (bounded) and forgets them.
  void stop_all();

  std::atomic<int> lookups{0};
  std::atomic<int> joins{0};
  std::atomic<int> removals{0};
  std::atomic<int> learned{0};

  // ---- ZoneServiceRegistry ----
  std::shared_ptr<HostedZone> get_node(std::string_view zone_id) override;
  std::shared_ptr<HostedZone> resident_node(std::string_view zone_id) override;
  std::optional<PeerTable> get_peers(std::string_view zone_id) override;
  std::expected<std::shared_ptr<HostedZone>, transport_primitives::TransportError> join_zone_on_request(
      std::string_view zone_id, const PeerTable& initial_peers) override;
  void learn_peer_address(std::string_view zone_id, std::uint64_t node_id, std::string_view address) override;
  std::optional<std::chrono::steady_clock::time_point> removed_at(std::string_view zone_id) override;
  void forget_removal(std::string_view zone_id) override;
  std::size_t zone_count() override;
  std::uint64_t node_id() const override { return options_.node_id; }
  std::filesystem::path base_dir() const override { return options_.dir; }
  asio::awaitable<std::expected<void, transport_primitives::TransportError>> remove_zone(std::string zone_id) override;

  struct Entry;

 private:
  std::expected<std::shared_ptr<Entry>, RaftError> open_locked(const std::string& zone_id, PeerTable peers, bool found);

  Options options_;
  std::string self_address_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> zones_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> removed_;
};

}  // namespace torvi::raft::testing
