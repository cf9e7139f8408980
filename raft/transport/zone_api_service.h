// The server side of torvi.raft.ZoneApiService: proposals and queries on hosted zones, zone
// membership (JoinZone, RemoveVoter), replica removal (DeleteZone), discovery and status
// (DiscoverZones, GetClusterInfo, GetSearchCapabilities), blob reads, and the key, agent and
// foreign-CA methods answered by whatever the owner put into the service slots.
//
// Handlers run on the runtime given at construction and hold what they use, so a call still
// running outlives the service object. A zone id from a request must pass the zone-id rules
// before anything is looked up, opened or removed for it: one that fails is answered as a zone
// this node does not host. Who may call which method is the node server's caller policy; the
// key, agent and foreign-CA implementations get the caller's certificate and judge it again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "lib/rt/runtime.h"
#include "raft/blob_fetcher/blob_fetcher.h"
#include "raft/proto/zone_services.h"
#include "raft/raft/apply_lane.h"
#include "raft/transport/service_slots.h"
#include "raft/transport/zone_registry.h"

namespace torvi::raft::transport {

// The slots the service reads at each call; an absent slot handle answers as an empty slot.
struct ZoneApiSlots {
  std::shared_ptr<BlobFetcherSlot> blob_fetcher;
  std::shared_ptr<AgentMinterSlot> agent_minter;
  std::shared_ptr<KeyMinterSlot> key_minter;
  std::shared_ptr<ForeignCaRegistrarSlot> foreign_ca_registrar;
  std::shared_ptr<CrlServerSlot> crl_server;
};

// How long a forwarded proposal waits for its applied result on the leader.
inline constexpr std::chrono::seconds kForwardedProposalWait{10};

// Refusals when a slot holds nothing.
std::string mint_key_unavailable_text();
std::string key_plane_unavailable_text();
inline constexpr const char* kAgentMinterUnavailable =
    "this node does not hold the cluster CA; mint agents against the founder";
inline constexpr const char* kAgentRevokerUnavailable =
    "this node does not hold the cluster CA; revoke agents on the founder";
inline constexpr const char* kForeignCaUnavailable = "this node has no cross-org trust plane (auth-off)";
inline constexpr const char* kBlobFetcherUnavailable = "blob fetcher not installed";

// The reply to a Propose whose outcome here was `outcome`. A refusal made after the command was
// handed on to a leader (the forward broke or was given up) is not told as "Not the leader", which
// its caller would read as never made.
ProposeResponse propose_reply(const ProposalReply& outcome);

// Leading and trailing white space (Unicode) removed.
std::string_view trim_unicode_space(std::string_view text);

class ZoneApiServiceImpl final : public proto::ZoneApiService {
 public:
  ZoneApiServiceImpl(std::shared_ptr<ZoneServiceRegistry> registry, rt::Handle runtime, ZoneApiSlots slots = {});

  void propose(const ProposeRequest& request, proto::Reply<ProposeResponse> reply) override;
  void query(const QueryRequest& request, proto::Reply<QueryResponse> reply) override;
  void get_cluster_info(const GetClusterInfoRequest& request, proto::Reply<GetClusterInfoResponse> reply) override;
  void join_zone(const JoinZoneRequest& request, proto::Reply<JoinZoneResponse> reply) override;
  void discover_zones(const DiscoverZonesRequest& request, proto::Reply<DiscoverZonesResponse> reply) override;
  void remove_voter(const RemoveVoterRequest& request, proto::Reply<RemoveVoterResponse> reply) override;
  void delete_zone(const DeleteZoneRequest& request, proto::Reply<DeleteZoneResponse> reply) override;
  void get_search_capabilities(const GetSearchCapabilitiesRequest& request,
                               proto::Reply<GetSearchCapabilitiesResponse> reply) override;
  void read_blob(const ReadBlobRequest& request, proto::Reply<ReadBlobResponse> reply) override;
  void mint_agent(const MintAgentRequest& request, proto::Reply<MintAgentResponse> reply) override;
  void revoke_agent(const RevokeAgentRequest& request,
                    proto::Reply<RevokeAgentResponse> reply) override;
  void mint_key(const MintKeyRequest& request, proto::Reply<MintKeyResponse> reply) override;
  void revoke_key(const RevokeKeyRequest& request, proto::Reply<RevokeKeyResponse> reply) override;
  void list_keys(const ListKeysRequest& request, proto::Reply<ListKeysResponse> reply) override;
  void register_foreign_ca(const RegisterForeignCaRequest& request,
                           proto::Reply<RegisterForeignCaResponse> reply) override;
  void unregister_foreign_ca(const UnregisterForeignCaRequest& request,
                             proto::Reply<UnregisterForeignCaResponse> reply) override;
  void list_foreign_cas(const ListForeignCasRequest& request, proto::Reply<ListForeignCasResponse> reply) override;
  void get_crl(const GetCrlRequest& request, proto::Reply<GetCrlResponse> reply) override;

  // Tests shorten the forwarded proposal's wait.
  void set_forwarded_wait(std::chrono::steady_clock::duration wait) { forwarded_wait_ = wait; }

 private:
  std::shared_ptr<ZoneServiceRegistry> registry_;
  rt::Handle runtime_;
  ZoneApiSlots slots_;
  std::chrono::steady_clock::duration forwarded_wait_ = kForwardedProposalWait;
};

}  // namespace torvi::raft::transport
