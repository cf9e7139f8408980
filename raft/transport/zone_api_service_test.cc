/*
 * Exercises the zone service over real gRPC: each test starts a plaintext node server on a
 * loopback port, connects a client to it and judges the replies that come back. The node fixture
 * owns the runtime, a test registry, the service slots, the server and the client, and tears them
 * down in a fixed order. A test first leads the zones it needs, then sends requests through the
 * client, and checks both the reply and what the registry, the disk or a fake implementation saw.
 * Requests run as coroutines on the runtime while the test thread blocks, so fakes are called on
 * other threads than the one that checks them.
 */
#include "raft/transport/zone_api_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/rt/wait_here.h"
#include "raft/proto/messages.h"
#include "raft/raft/temp_dir_testutil.h"
#include "raft/transport/node_server.h"
#include "raft/transport/zone_api_client.h"
#include "raft/transport/zone_registry_testutil.h"
#include "raft/transport/zone_transport_service.h"

namespace torvi::raft::transport {
namespace {

using namespace std::chrono_literals;
using testing::TestZoneRegistry;

// Runs a coroutine on the runtime and waits for it (bounded).
template <typename F>
auto run(const rt::Handle& runtime, F f) {
  // Blocks the calling thread, so it must be called from the test thread and not from a worker of
  // the same runtime. A coroutine that hangs past 60 seconds aborts the whole test program, since
  // there is no value of its type to return.
  auto future = runtime.spawn(std::move(f));
  if (future.wait_for(60s) != std::future_status::ready) std::abort();
  return future.get();
}

// One node: a plaintext node server over the real services and a test registry.
struct ApiNode {
  ::torvi::raft::testing::TempDir dir;
  // Members are destroyed in reverse order, so the temporary directory declared before this
  // outlives the runtime, the registry and the server that use it.
  std::unique_ptr<rt::Runtime> runtime = *rt::Runtime::create({.name = "zone-api-test", .worker_threads = 3});
  std::shared_ptr<TestZoneRegistry> registry;
  // The service gets a copy of this struct, but the copy shares the same slot objects. A test that
  // fills node.slots later therefore changes what the running service finds at its next call.
  ZoneApiSlots slots{new_service_slot<BlobFetcher>(), new_service_slot<AgentMinter>(), new_service_slot<KeyMinter>(),
                     new_service_slot<ForeignCaRegistrar>(), new_service_slot<CrlServer>()};
  std::unique_ptr<RunningNodeServer> server;
  std::optional<ZoneApiClient> client;

  ApiNode() {
    registry = std::make_shared<TestZoneRegistry>(
        TestZoneRegistry::Options{.dir = dir.path, .node_id = 1, .runtime = runtime->handle(), .tls = std::nullopt});
    auto api = std::make_shared<ZoneApiServiceImpl>(registry, runtime->handle(), slots);
    auto transport = std::make_shared<ZoneTransportServiceImpl>(registry, runtime->handle());
    // Port 0 lets the system pick a free port, so tests can run side by side. The count callback
    // holds its own reference to the registry.
    auto started = RaftGrpcServer(std::nullopt, "127.0.0.1:0",
                                  NodeServices{transport, api, [r = registry] { return r->zone_count(); }})
                       .start();
    EXPECT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    // The address can be set only now, because the port is not known until the server has started.
    registry->set_self_address("127.0.0.1:" + std::to_string(server->port()));
    auto connected = run(runtime->handle(), [port = server->port()] {
      return connect_zone_api(std::nullopt, "http://127.0.0.1:" + std::to_string(port), "test", 10);
    });
    EXPECT_TRUE(connected) << connected.error();
    client.emplace(std::move(*connected));
  }
  ~ApiNode() {
    // Teardown goes from the outside in: first the client, then the server that takes calls, then
    // the zones behind it. The runtime goes last because the services and the registry were given
    // its handle and run their work on it.
    client.reset();
    server->shutdown(1s);
    registry->stop_all();
    runtime->shutdown();
  }

  // A zone that this node leads alone.
  std::shared_ptr<ZoneConsensus> lead(const std::string& zone_id) {
    auto zone = registry->open_zone(zone_id, {}, true);
    EXPECT_TRUE(zone) << zone.error().to_string();
    // Leading is not enough: a new leader refuses membership changes until it applied its own
    // first entry (the one after the founding AddNode), which a busy machine does a little later.
    auto settled = [&] {
      // Needs both an entry past the founding one and everything in the log applied. With
      // last_index 2 and last_applied 1 the node may already lead but is not settled; it is once
      // last_applied reaches 2.
      const auto& z = *zone;
      return z->is_leader() && z->last_index() > 1 && z->last_applied() >= z->last_index();
    };
    // Polls for about 10 seconds at most (1000 rounds of 10 ms) and stops as soon as the zone has
    // settled.
    for (int i = 0; i < 1000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(settled());
    return *zone;
  }

  // Hands the connected client to the given coroutine and returns its raw outcome, so a test can
  // look at a gRPC error status. The captured `this` stays valid because run() does not return
  // before the coroutine ends.
  template <typename Call>
  auto call(Call c) {
    return run(runtime->handle(), [this, c]() { return c(*client); });
  }
  // Treats a failed RPC as a test failure and then returns an empty reply so that the test can go
  // on. A refusal by the service is an ordinary reply with success false and passes through. Tests
  // that expect an error status use call() instead.
  ProposeResponse propose(ProposeRequest r) {
    auto got = call([r](const ZoneApiClient& c) { return c.propose(r); });
    EXPECT_TRUE(got) << got.error().error_message();
    return got ? *got : ProposeResponse{};
  }
  // Splits failed RPCs from refusals in the same way as propose().
  QueryResponse query(QueryRequest r) {
    auto got = call([r](const ZoneApiClient& c) { return c.query(r); });
    EXPECT_TRUE(got) << got.error().error_message();
    return got ? *got : QueryResponse{};
  }
};

// Produces the encoded bytes that raw_command carries, which lets a test propose commands with
// contents the typed request fields would not let it build, such as metadata that does not decode.
std::string raw(const Command& c) {
  auto bytes = encode_command(c);
  return std::string(bytes.begin(), bytes.end());
}

// The size of 7 is a marker: a test that reads the path back can tell that this very metadata was
// stored.
ProposeRequest put_request(const std::string& zone, const std::string& path) {
  ProposeRequest r;
  r.set_zone_id(zone);
  FileMetadata m;
  m.set_path(path);
  m.set_size(7);
  *r.mutable_command()->mutable_put_metadata()->mutable_metadata() = m;
  return r;
}

// Whole seconds, rounded down, which the lock expiry bounds below rely on.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(ZoneApiService, ProposeBuildsTheCommandOrSaysWhyNot) {
  ApiNode node;
  node.lead("alpha");
  // Holds a valid put beside bytes that do not decode, so the outcome shows which of the two the
  // service goes by.
  ProposeRequest bad_raw = put_request("alpha", "/ignored");
  bad_raw.set_raw_command("\xff\xff\xff");
  ProposeRequest none;
  none.set_zone_id("alpha");
  ProposeRequest no_kind;
  no_kind.set_zone_id("alpha");
  // Calling the mutable accessor makes the field present without choosing a kind, which is a
  // different case from a request with no command at all.
  no_kind.mutable_command();
  ProposeRequest put_without_metadata;
  put_without_metadata.set_zone_id("alpha");
  put_without_metadata.mutable_command()->mutable_put_metadata();
  ProposeRequest cas;
  cas.set_zone_id("alpha");
  // Nothing is ever written at "/cas", so expecting version 99 cannot match and the command is
  // applied as a conflict.
  cas.set_raw_command(raw(Command::PutMetadataIfVersion{"/cas", {1, 2}, 99}));
  struct Row {
    const char* what;
    ProposeRequest request;
    bool success;
    std::string error_prefix;
  } rows[] = {
      {"raw command wins and must decode", bad_raw, false, "Failed to deserialize raw command: "},
      {"nothing to propose", none, false, "No command provided"},
      {"command without a kind", no_kind, false, "Unsupported command type"},
      {"put without metadata", put_without_metadata, false, "Unsupported command type"},
      {"put", put_request("alpha", "/a"), true, ""},
      {"compare-and-set conflict", cas, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = node.propose(row.request);
    EXPECT_EQ(r.success(), row.success);
    // Rows that succeed have an empty prefix, and their error text is not compared.
    if (!row.error_prefix.empty()) {
      EXPECT_TRUE(r.error().starts_with(row.error_prefix)) << r.error();
    }
    // Holds for the successful rows too: the reply leaves applied_index at 0.
    EXPECT_EQ(r.applied_index(), 0u);
  }
  // Sending it again conflicts again, because the first attempt wrote nothing. The two success
  // flags differ in meaning: the outer one says the proposal went through, the one in the result
  // says what the command did.
  auto cas_reply = node.propose(cas);
  ASSERT_TRUE(cas_reply.has_result());
  EXPECT_FALSE(cas_reply.result().success());
  EXPECT_EQ(cas_reply.result().error(), "CAS conflict");
  // The raw command decides even when a valid command is beside it: "/ignored" was not written.
  QueryRequest q;
  q.set_zone_id("alpha");
  q.mutable_query()->mutable_get_metadata()->set_path("/ignored");
  auto got = node.query(q);
  ASSERT_TRUE(got.result().has_metadata_result());
  EXPECT_FALSE(got.result().metadata_result().has_metadata());
  // The counterpart to "/ignored": the plain put did land, with the size of 7 that put_request()
  // gave it.
  q.mutable_query()->mutable_get_metadata()->set_path("/a");
  got = node.query(q);
  EXPECT_EQ(got.result().metadata_result().metadata().size(), 7u);
}

TEST(ZoneApiService, LockTtlRoundsUpToWholeSecondsWithOneHolder) {
  ApiNode node;
  node.lead("alpha");
  struct Row {
    std::uint64_t ttl_ms;
    std::uint64_t secs;
  } rows[] = {{1000, 1}, {1001, 2}, {1500, 2}, {30'000, 30}};
  // Each row takes a lock of its own, so a lock still held from an earlier row cannot affect the
  // next one.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ttl_ms);
    const std::string path = "/lock" + std::to_string(n++);
    ProposeRequest r;
    r.set_zone_id("alpha");
    auto* a = r.mutable_command()->mutable_acquire_lock();
    a->set_lock_id(path);
    a->set_holder_id("h1");
    a->set_ttl_ms(row.ttl_ms);
    // Must be read before the proposal, as it is the lower end of the time at which the lock can
    // have been granted.
    const auto before = unix_now();
    auto reply = node.propose(r);
    ASSERT_TRUE(reply.success()) << reply.error();
    const auto& lock = reply.result().lock_result();
    EXPECT_TRUE(lock.acquired());
    EXPECT_EQ(lock.current_holder(), "h1");
    // The clock may move on during the call, so the expiry is checked against a range. With a ttl
    // of 1001 ms and a start at second 100, it must be at least (100 + 2) * 1000 = 102000; the
    // upper bound uses the clock after the reply.
    EXPECT_GE(lock.expires_at_ms(), (before + row.secs) * 1000);
    EXPECT_LE(lock.expires_at_ms(), (unix_now() + row.secs) * 1000);
    QueryRequest q;
    q.set_zone_id("alpha");
    q.mutable_query()->mutable_get_lock_info()->set_lock_id(path);
    // Copies the lock info, since the reply it comes from is a temporary that is gone after this
    // statement.
    auto info = node.query(q).result().lock_info();
    EXPECT_TRUE(info.locked());
    EXPECT_EQ(info.max_holders(), 1);
    EXPECT_EQ(info.holder_count(), 1);
  }
  // Asking about a lock nobody took is a successful query that says "not locked", not an error.
  QueryRequest q;
  q.set_zone_id("alpha");
  q.mutable_query()->mutable_get_lock_info()->set_lock_id("/free");
  auto info = node.query(q);
  EXPECT_TRUE(info.success());
  EXPECT_FALSE(info.result().lock_info().locked());
  EXPECT_EQ(info.result().lock_info().holder_count(), 0);
}

TEST(ZoneApiService, QueryAnswersFromTheLocalCopy) {
  ApiNode node;
  node.lead("alpha");
  // The first row does not decode: listings skip it, the limit counts decoded rows.
  ProposeRequest garbage;
  garbage.set_zone_id("alpha");
  garbage.set_raw_command(raw(Command::SetMetadata{"/l/1", {0xff, 0xff, 0xff}}));
  ASSERT_TRUE(node.propose(garbage).success());
  for (const char* p : {"/l/2", "/l/3", "/l/4"}) ASSERT_TRUE(node.propose(put_request("alpha", p)).success());

  QueryRequest list;
  list.set_zone_id("alpha");
  list.mutable_query()->mutable_list_metadata()->set_prefix("/l/");
  // Four rows lie under the prefix. "/l/1" is skipped without using up the limit, so 2 yields
  // "/l/2" and "/l/3"; had it been counted, "/l/2" would come back alone.
  list.mutable_query()->mutable_list_metadata()->set_limit(2);
  auto listed = node.query(list);
  ASSERT_TRUE(listed.success());
  ASSERT_EQ(listed.result().list_result().entries_size(), 2);
  EXPECT_EQ(listed.result().list_result().entries(0).path(), "/l/2");
  EXPECT_EQ(listed.result().list_result().entries(1).path(), "/l/3");
  EXPECT_FALSE(listed.result().list_result().has_next_cursor());
  EXPECT_FALSE(listed.result().list_result().has_more());

  // The two malformed queries are answered differently. Without a query there is an error and no
  // result; with a query that has no kind, the same error text stands in the reply and in a result
  // marked unsuccessful.
  QueryRequest no_query;
  no_query.set_zone_id("alpha");
  auto r = node.query(no_query);
  EXPECT_EQ(r.error(), "No query provided");
  EXPECT_FALSE(r.has_result());
  QueryRequest no_kind = no_query;
  no_kind.mutable_query();
  r = node.query(no_kind);
  EXPECT_EQ(r.error(), "Unknown query type");
  EXPECT_EQ(r.result().error(), "Unknown query type");
  EXPECT_FALSE(r.result().success());
}

TEST(ZoneApiService, ZoneIdsTheRulesRefuseReachNoRegistry) {
  ApiNode node;
  node.lead("alpha");
  node.lead("root");
  // Among these, "../x" and "a/b" matter most: joined to the data directory they would name a
  // place outside it or a nested one.
  for (std::string id : {std::string("../x"), std::string("a/b"), std::string(""), std::string("A1b"),
                         std::string(64, 'a')}) {
    SCOPED_TRACE(id);
    // Taken anew for each id and compared at the end of the round, so a lookup made by any of the
    // four calls would show.
    const int lookups = node.registry->lookups.load();
    ProposeRequest p = put_request(id, "/x");
    // Goes through call() because the error status is the expected outcome here, and propose()
    // would count it as a failure.
    auto proposed = node.call([p](const ZoneApiClient& c) { return c.propose(p); });
    ASSERT_FALSE(proposed);
    EXPECT_EQ(proposed.error().error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(proposed.error().error_message(), zone_not_found_text(id));
    QueryRequest q;
    q.set_zone_id(id);
    auto queried = node.call([q](const ZoneApiClient& c) { return c.query(q); });
    ASSERT_FALSE(queried);
    EXPECT_EQ(queried.error().error_code(), ::grpc::StatusCode::NOT_FOUND);
    GetSearchCapabilitiesRequest s;
    s.set_zone_id(id);
    auto caps = node.call([s](const ZoneApiClient& c) { return c.get_search_capabilities(s); });
    ASSERT_FALSE(caps);
    // This method words its refusal differently from zone_not_found_text(), with a capital "Zone".
    EXPECT_EQ(caps.error().error_message(), "Zone '" + id + "' not found");
    DeleteZoneRequest d;
    d.set_zone_id(id);
    auto deleted = node.call([d](const ZoneApiClient& c) { return c.delete_zone(d); });
    ASSERT_TRUE(deleted);
    // Deleting a zone this node does not host counts as done, and a refused id is such a zone. The
    // empty id is left out because DeleteZone turns it down as missing.
    if (!id.empty()) {
      EXPECT_TRUE(deleted->success());
    }
    EXPECT_EQ(node.registry->lookups.load(), lookups);
    EXPECT_EQ(node.registry->removals.load(), 0);
    // The empty id would name the data directory itself, which does exist, and "../x" a path
    // beside it that this test does not control, so neither can be judged by existence.
    EXPECT_FALSE(std::filesystem::exists(node.dir.path / id) && !id.empty() && id != "../x");
  }
  EXPECT_EQ(zone_not_found_text(""), "zone '<empty>' not found on this node");
  // Shows that "root" passes the same rules and is still served.
  QueryRequest q;
  q.set_zone_id("root");
  q.mutable_query()->mutable_get_metadata()->set_path("/");
  EXPECT_TRUE(node.query(q).success());
}

// The removal counts in the rows are running totals, so the order of the rows matters: "  gone "
// raises the count to 1, and repeating "gone" succeeds but leaves it at 1 because no replica is
// left. Root is never opened here, so its refusal rests on the name alone. The escaped bytes are
// an em space and a no-break space in UTF-8, which a trim limited to ASCII would leave in place.
TEST(ZoneApiService, DeleteZoneTrimsAndRefusesRootAndBlank) {
  ApiNode node;
  node.lead("gone");
  const auto gone_dir = node.dir.path / "gone";
  ASSERT_TRUE(std::filesystem::exists(gone_dir));
  struct Row {
    std::string id;
    bool success;
    std::string error;
    int removals;
  } rows[] = {
      {" \t root \xe2\x80\x83", false, "root zone cannot be deleted by DeleteZone", 0},
      {" \xc2\xa0 ", false, "zone_id must not be empty", 0},
      {"never-hosted", true, "", 0},
      {"  gone ", true, "", 1},
      {"gone", true, "", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    DeleteZoneRequest d;
    d.set_zone_id(row.id);
    auto r = node.call([d](const ZoneApiClient& c) { return c.delete_zone(d); });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->success(), row.success);
    EXPECT_EQ(r->error(), row.error);
    EXPECT_EQ(node.registry->removals.load(), row.removals);
  }
  EXPECT_FALSE(std::filesystem::exists(gone_dir));
  // The registry still remembers the removal after the zone's directory is gone.
  EXPECT_TRUE(node.registry->removed_at("gone").has_value());
}

TEST(ZoneApiService, DiscoveryStatusAndSearchCapabilities) {
  ApiNode node;
  // Asked before the root zone is open: the answer is an empty list, not an error.
  auto discovered = node.call([](const ZoneApiClient& c) { return c.discover_zones(DiscoverZonesRequest{}); });
  ASSERT_TRUE(discovered);
  EXPECT_EQ(discovered->zones_size(), 0);

  node.lead("root");
  for (auto [path, target] : {std::pair{"/a", "alpha"}, std::pair{"/b", "beta"}}) {
    FileMetadata m;
    m.set_path(path);
    // Discovery lists the root rows that have this entry type and a target zone. Neither "alpha"
    // nor "beta" is opened by this test, so the list comes from the rows and not from the hosted
    // zones.
    m.set_entry_type(2);
    m.set_target_zone_id(target);
    ProposeRequest p;
    p.set_zone_id("root");
    *p.mutable_command()->mutable_put_metadata()->mutable_metadata() = m;
    ASSERT_TRUE(node.propose(p).success());
  }
  // An ordinary file row, which must not appear among the two zones discovered below.
  ASSERT_TRUE(node.propose(put_request("root", "/plain")).success());
  discovered = node.call([](const ZoneApiClient& c) { return c.discover_zones(DiscoverZonesRequest{}); });
  ASSERT_TRUE(discovered);
  ASSERT_EQ(discovered->zones_size(), 2);
  EXPECT_EQ(discovered->zones(0).zone_id(), "alpha");
  EXPECT_EQ(discovered->zones(0).mount_path(), "/a");
  EXPECT_EQ(discovered->zones(1).zone_id(), "beta");
  EXPECT_EQ(discovered->zones(1).mount_path(), "/b");

  GetClusterInfoRequest ci;
  ci.set_zone_id("root");
  auto info = node.call([ci](const ZoneApiClient& c) { return c.get_cluster_info(ci); });
  ASSERT_TRUE(info);
  EXPECT_EQ(info->node_id(), 1u);
  EXPECT_EQ(info->leader_id(), 1u);
  EXPECT_TRUE(info->is_leader());
  // The address given to the registry with set_self_address() does not show up here: the leader
  // has no address set and the voter's is empty.
  EXPECT_FALSE(info->has_leader_address());
  ASSERT_EQ(info->config().voters_size(), 1);
  EXPECT_EQ(info->config().voters(0).id(), 1u);
  EXPECT_EQ(info->config().voters(0).address(), "");
  ci.set_zone_id("nowhere");
  info = node.call([ci](const ZoneApiClient& c) { return c.get_cluster_info(ci); });
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().error_message(), "zone 'nowhere' not found on this node");

  GetSearchCapabilitiesRequest s;
  s.set_zone_id("root");
  // Asked before the test writes search_caps.json, so the reply carries the defaults: tier
  // "server" with keyword search.
  auto caps = node.call([s](const ZoneApiClient& c) { return c.get_search_capabilities(s); });
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->zone_id(), "root");
  EXPECT_EQ(caps->device_tier(), "server");
  ASSERT_EQ(caps->search_modes_size(), 1);
  EXPECT_EQ(caps->search_modes(0), "keyword");
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the next request. That request sees the new values without the zone being opened again.
  std::ofstream(node.dir.path / "root" / "search_caps.json")
      << R"({"device_tier":"edge","search_modes":["keyword","vector"],"embedding_model":"m",)"
         R"("embedding_dimensions":384,"has_graph":true})";
  caps = node.call([s](const ZoneApiClient& c) { return c.get_search_capabilities(s); });
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->device_tier(), "edge");
  EXPECT_EQ(caps->embedding_dimensions(), 384);
  EXPECT_TRUE(caps->has_graph());
}

// Stands in for the key plane. The members are atomic because the service calls it on its own
// threads while the test thread reads them.
struct FakeKeys final : KeyMinter {
  std::atomic<int> calls{0};
  std::atomic<bool> saw_certificate{false};
  asio::awaitable<std::expected<std::string, std::string>> mint_key(CallerCert caller, MintKeyRequest r) override {
    ++calls;
    saw_certificate = caller.has_value();
    if (r.subject_id().empty()) co_return std::unexpected(std::string("subject_id is required"));
    co_return "tv-new-" + r.subject_id();
  }
  asio::awaitable<std::expected<bool, std::string>> revoke_key(CallerCert, std::optional<std::string>,
                                                              std::optional<std::string> hash) override {
    ++calls;
    // Finding no key to revoke is a normal result of false, not an error, and the service must
    // keep the two apart.
    co_return hash.has_value() && *hash == "h1";
  }
  asio::awaitable<std::expected<std::vector<StoredKey>, std::string>> list_keys(CallerCert) override {
    ++calls;
    co_return std::vector<StoredKey>{};
  }
};

// Overrides just the coroutine read and leaves read_here() to the base class, so the content it
// builds reaches the caller by way of the runtime.
struct FakeBlobs final : BlobFetcher {
  asio::awaitable<std::expected<std::string, std::string>> read(std::string id) override {
    if (id.empty()) co_return std::unexpected(std::string("empty content_id"));
    co_return "content of " + id;
  }
};

// The same server and client connection serve both halves: first each empty slot refuses with its
// own text, then the key and blob slots are filled and the next calls reach the fakes.
TEST(ZoneApiService, SlotsRefuseUntilFilledAndAreReadAtEachCall) {
  ApiNode node;
  auto mint = [&](std::string subject) {
    MintKeyRequest m;
    m.set_subject_id(subject);
    auto r = node.call([m](const ZoneApiClient& c) { return c.mint_key(m); });
    EXPECT_TRUE(r);
    return r ? *r : MintKeyResponse{};
  };
  // Minting has a longer refusal that says where to go instead; revoking and listing share the
  // shorter text.
  EXPECT_EQ(mint("ann").error(), "this node has no tv- key plane (auth-off); mint against an auth-on cluster");
  auto revoked = node.call([](const ZoneApiClient& c) { return c.revoke_key(RevokeKeyRequest{}); });
  EXPECT_EQ(revoked->error(), "this node has no tv- key plane (auth-off)");
  auto listed = node.call([](const ZoneApiClient& c) { return c.list_keys(ListKeysRequest{}); });
  EXPECT_EQ(listed->error(), "this node has no tv- key plane (auth-off)");
  auto agent = node.call([](const ZoneApiClient& c) { return c.mint_agent(MintAgentRequest{}); });
  EXPECT_EQ(agent->error(), "this node does not hold the cluster CA; mint agents against the founder");
  auto cas = node.call([](const ZoneApiClient& c) { return c.list_foreign_cas(ListForeignCasRequest{}); });
  EXPECT_EQ(cas->error(), "this node has no cross-org trust plane (auth-off)");
  ReadBlobRequest blob;
  blob.set_content_id("abc");
  auto read = node.call([blob](const ZoneApiClient& c) { return c.read_blob(blob); });
  ASSERT_TRUE(read);
  EXPECT_EQ(read->error(), "blob fetcher not installed");

  auto keys = std::make_shared<FakeKeys>();
  node.slots.key_minter->set(keys);
  node.slots.blob_fetcher->set(std::make_shared<FakeBlobs>());
  auto minted = mint("ann");
  EXPECT_TRUE(minted.success());
  EXPECT_EQ(minted.key(), "tv-new-ann");
  EXPECT_FALSE(keys->saw_certificate.load());  // plaintext: no caller certificate
  minted = mint("");
  EXPECT_FALSE(minted.success());
  EXPECT_EQ(minted.error(), "subject_id is required");
  RevokeKeyRequest rk;
  rk.set_key_hash("nope");
  revoked = node.call([rk](const ZoneApiClient& c) { return c.revoke_key(rk); });
  // "nope" matches no key in the fake, so the call succeeds with removed false.
  EXPECT_TRUE(revoked->success());
  EXPECT_FALSE(revoked->removed());
  listed = node.call([](const ZoneApiClient& c) { return c.list_keys(ListKeysRequest{}); });
  EXPECT_TRUE(listed->success());
  EXPECT_EQ(listed->keys_size(), 0);
  read = node.call([blob](const ZoneApiClient& c) { return c.read_blob(blob); });
  EXPECT_EQ(read->content(), "content of abc");
  EXPECT_EQ(read->error(), "");
  // The service does not judge the empty id itself; the fetcher's own error text comes back in the
  // reply.
  blob.set_content_id("");
  read = node.call([blob](const ZoneApiClient& c) { return c.read_blob(blob); });
  EXPECT_EQ(read->error(), "empty content_id");
}

// Answers on the calling thread too, and tells which road each read took and whether a read
// made here ran on a thread that may block.
struct HereBlobs final : BlobFetcher {
  std::atomic<int> on_runtime{0}, here{0};
  std::atomic<bool> here_elsewhere{false};
  asio::awaitable<std::expected<std::string, std::string>> read(std::string id) override {
    ++on_runtime;
    co_return answer(id);
  }
  // Never returns an empty optional, so a read that still ends up in read() was sent there because
  // it met a wait, and not because this declined to answer.
  std::optional<std::expected<std::string, std::string>> read_here(const std::string& id) override {
    ++here;
    // Latches when the service tries a direct read on a thread where calls may not run inline.
    if (!::torvi::transport::may_run_call_inline()) here_elsewhere = true;
    // Bytes behind a wait (a backend on another node) are missed where no wait is allowed, as a
    // store scan misses them: the miss must not be the answer.
    if (id.starts_with("far") && !rt::may_wait_here()) {
      // Worded like the real miss for "missing", so the error text cannot tell the two apart. If
      // the service passed this on, the caller would be told that existing content is not there.
      return std::unexpected(std::string("read_content(" + id + "): not found"));
    }
    return answer(id);
  }
  static std::expected<std::string, std::string> answer(const std::string& id) {
    if (id == "missing") return std::unexpected(std::string("read_content(missing): not found"));
    // The content is one repeated letter, so a mixed-up reply is easy to spot: "big" gives 1 MiB
    // of 'b', "abc" gives 4096 times 'a'. The empty id needs its own case because front() on an
    // empty string is undefined.
    return std::string(id == "big" ? (1u << 20) : 4096u, id.empty() ? '-' : id.front());
  }
};

TEST(ZoneApiService, BlobReadsAreAnsweredOnTheThreadThatTookTheCallUnlessTheyMeetAWait) {
  ApiNode node;
  auto blobs = std::make_shared<HereBlobs>();
  node.slots.blob_fetcher->set(blobs);
  struct Row {
    std::string id;
    std::string content;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"abc", std::string(4096, 'a'), ""},
      {"big", std::string(1u << 20, 'b'), ""},
      {"missing", "", "read_content(missing): not found"},
      {"far", std::string(4096, 'f'), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ReadBlobRequest blob;
    blob.set_content_id(row.id);
    auto read = node.call([blob](const ZoneApiClient& c) { return c.read_blob(blob); });
    ASSERT_TRUE(read);
    EXPECT_EQ(read->content(), row.content);
    EXPECT_EQ(read->error(), row.error);
  }
  // Each of the four reads is tried on the calling thread first, including "far", whose answer
  // there is thrown away. "missing" is a true miss and is not tried a second time.
  EXPECT_EQ(blobs->here.load(), 4);
  // Only the read that met a wait was made again, where it could wait.
  EXPECT_EQ(blobs->on_runtime.load(), 1);
  EXPECT_FALSE(blobs->here_elsewhere.load());
}

TEST(ZoneApiClient, ConnectFailuresNameTheRequestAndJoinRepliesComeBackAsTheyAre) {
  // One worker is enough, since run() waits on the test thread and does not occupy it.
  auto runtime = *rt::Runtime::create({.name = "zone-api-client", .worker_threads = 1});
  auto refused = run(runtime->handle(), [] {
    return connect_zone_api(std::nullopt, "http://127.0.0.1:1", "DeleteZone", 60);
  });
  ASSERT_FALSE(refused);
  // Compares just the start of the text, because the reason that follows comes from the failed
  // connection itself.
  EXPECT_TRUE(refused.error().starts_with("DeleteZone connect to http://127.0.0.1:1 failed: ")) << refused.error();
  // The space makes the host invalid, and the failure is reported in the same form as a refused
  // connection.
  auto invalid = run(runtime->handle(), [] { return connect_zone_api(std::nullopt, "http://a b:1", "JoinZone", 5); });
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().starts_with("JoinZone connect to http://a b:1 failed: ")) << invalid.error();

  ApiNode node;
  node.lead("alpha");
  const std::string target = "http://127.0.0.1:" + std::to_string(node.server->port());
  // Not hosted: the NOT_FOUND status becomes the call's text.
  auto missing = run(runtime->handle(), [target] {
    return request_join_zone(std::nullopt, target, "nowhere", "127.0.0.1:9", 2, 5, false);
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "JoinZone RPC failed: NOT_FOUND (5): zone 'nowhere' not found on this node");
  // A refusal by the leader is an ordinary reply.
  auto joined = run(runtime->handle(), [target] {
    return request_join_zone(std::nullopt, target, "alpha", "127.0.0.1:9", 2, 5, false);
  });
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_FALSE(joined->success());
  EXPECT_NE(joined->error().find("catching up"), std::string::npos) << joined->error();
  // The refusal does not undo the first step: node 2 has been added as a learner and stays in the
  // configuration.
  ASSERT_EQ(joined->config().learners_size(), 1);
  EXPECT_EQ(joined->config().learners(0).id(), 2u);
  EXPECT_EQ(joined->config().learners(0).role(), 1);
  // The zone's view lists the learner too, for the operator who would remove it.
  GetClusterInfoRequest ci;
  ci.set_zone_id("alpha");
  auto info = node.call([ci](const ZoneApiClient& c) { return c.get_cluster_info(ci); });
  ASSERT_TRUE(info);
  // Node 1 is still the sole voter, so the zone can go on committing although the learner does not
  // answer.
  ASSERT_EQ(info->config().voters_size(), 1);
  ASSERT_EQ(info->config().learners_size(), 1);
  EXPECT_EQ(info->config().learners(0).id(), 2u);
  EXPECT_EQ(info->config().learners(0).role(), 1);
  runtime->shutdown();
}

}  // namespace
}  // namespace torvi::raft::transport
