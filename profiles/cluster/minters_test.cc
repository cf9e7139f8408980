// The key minter, agent minter and foreign-CA registrar behind a real node server with mutual
// TLS, over a one-node credential-store zone, called through the zone API client as a node (or
// an agent) of the cluster would.
#include "profiles/cluster/minters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "auth/provider.h"
#include "auth/slot_store.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/foreign_ca.h"
#include "lib/transport_primitives/loopback_testutil.h"
#include "profiles/cluster/boot_testutil.h"
#include "raft/transport/certgen.h"
#include "raft/transport/crl.h"
#include "raft/transport/zone_api_client.h"
#include "raft/zone_manager.h"

namespace torvi::profile::cluster {
namespace {

using torvi::testutil::free_port;

using namespace std::chrono_literals;
namespace tp = transport_primitives;
using raft::transport::CertAndKey;
using raft::transport::ZoneApiClient;


// Binary mode keeps the bytes as given, and the temporary stream closes at the end of the
// statement, so the file is complete before the next step reads it.
void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The secret handed to the installed key minter. Tests hash returned keys with it themselves, so
// it must stay the same value on both sides for the hashes to match.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";

// A node of its own cluster, leading "__control__" alone, with the three minters in its slots.
struct MinterNode {
  // Declared first, so it is destroyed after the other members: the files under it outlive
  // whatever still uses them.
  testing::TempDir dir;
  // Must stay ahead of node and agent, whose initialisers read this certificate and key to be
  // signed by the same CA.
  CertAndKey ca = *raft::transport::generate_zone_ca("root");
  // The id 1 is also the node id given to the zone manager below, and it shows up as "node/1" when
  // this certificate is taken for an agent's.
  CertAndKey node = *raft::transport::generate_node_cert(1, "root", ca.cert_pem, ca.key_pem, {}, std::nullopt);
  // Signed by the cluster's own CA, so it passes the TLS handshake; a refusal of this caller
  // therefore comes from the calls' own node check.
  CertAndKey agent = *raft::transport::generate_agent_cert("bob", ca.cert_pem, ca.key_pem);
  // Separate from the manager's runtime, so client calls keep moving while a minter blocks a
  // server worker.
  std::unique_ptr<rt::Runtime> client_rt = *rt::Runtime::create({.name = "minter-client", .worker_threads = 2});
  // Stays null when the manager could not be created, which is why each test asserts it before its
  // first call.
  std::shared_ptr<raft::ZoneManager> mgr;
  // Two namespaces over one zone node. The tests read and write them directly, past the API, to
  // see what the minters really stored.
  std::shared_ptr<raft::ControlStateStore> auth_store, ca_store;
  std::shared_ptr<kernel::Kernel> kernel = kernel::Kernel::create();
  int port = 0;
  // Atomic because the callback raises it from the server's side while the test thread reads it.
  std::atomic<int> revoked_calls{0};

  MinterNode() {
    // The directory has to be filled before the manager starts, since the manager is given these
    // paths and the agent minter reads its CA files from the same place.
    const auto tls = dir.path / "tls";
    std::filesystem::create_directories(tls);
    write_file(tls / "ca.pem", ca.cert_pem);
    // Holding the CA key beside ca.pem is what makes this node a CA holder, the condition for
    // filling the agent minter slot.
    write_file(tls / "ca-key.pem", ca.key_pem);
    write_file(tls / "node.pem", node.cert_pem);
    write_file(tls / "node-key.pem", node.key_pem);
    // Chosen before the manager is created because it becomes part of the listen address; call()
    // later builds its endpoint from the same number.
    port = free_port();
    raft::ZoneManagerTuning tuning;
    tuning.identity_dir = dir.path / "identity";
    auto m = raft::ZoneManager::with_node_id_opts(
        "h1", 1, dir.path / "data", {}, "127.0.0.1:" + std::to_string(port),
        raft::TlsFilePaths{tls / "node.pem", tls / "node-key.pem", tls / "ca.pem"}, std::nullopt, std::nullopt,
        std::nullopt, tuning);
    // A constructor has no result to hand back, so a failure is recorded with the test and mgr is
    // left null for the test's own assertion to stop on.
    if (!m) {
      ADD_FAILURE() << m.error().to_string();
      return;
    }
    mgr = *m;
    auto zone = mgr->create_zone("__control__", {});
    if (!zone) {
      ADD_FAILURE() << zone.error().to_string();
      return;
    }
    // Writes are proposals to the zone and need a leader, so nothing may be minted before this
    // returns.
    EXPECT_TRUE((*zone)->wait_for_leader(10s));
    auth_store = std::make_shared<raft::ControlStateStore>(mgr->runtime_handle(), (*zone)->node(), "auth");
    ca_store = std::make_shared<raft::ControlStateStore>(mgr->runtime_handle(), (*zone)->node(), "foreign-ca");
    // The agent store below is built over this kernel, so agent records end up in auth_store,
    // where a test finds them under names such as "agent:carl".
    kernel->set_auth_key_store(auth_store);
    // key_admin_store is left out, so the key calls fall back to auth_store. The callback captures
    // this fixture, which must therefore outlive the manager that holds the minters.
    MinterInstall in{.tls_dir = tls,
                     .tls_on = true,
                     .foreign_ca_verifier = true,
                     .api_key_secret = std::string(kSecret),
                     .zone_runtime = mgr->runtime_handle(),
                     .credential_zone = (*zone)->node(),
                     .auth_store = auth_store,
                     .agent_store = auth::KernelSlotStore::new_arc(kernel),
                     .agent_revoked = [this] { ++revoked_calls; }};
    // Has to exist before install_minters runs, because it counts the messages logged while the
    // slots are being filled.
    testing::TargetCapture capture({"torvi_cluster"});
    // The slots belong to the manager, so they can be filled only once it exists. A test may later
    // put another minter into the same slot.
    auto installed = install_minters(in, *mgr->agent_minter_slot(), *mgr->key_minter_slot(),
                                     *mgr->foreign_ca_registrar_slot());
    EXPECT_TRUE(installed) << installed.error();
    EXPECT_EQ(capture.count("CA holder armed MintAgent RPC (remote agent-cert mint)"), 1);
  }
  // Shuts the client side down first, then drops the manager by hand. Left to member order,
  // revoked_calls and the kernel would be destroyed before the manager, whose agent callback still
  // points into this fixture.
  ~MinterNode() {
    client_rt->shutdown();
    mgr.reset();
  }

  // One call on a fresh connection presenting `who`; a failed connection or a gRPC status fails
  // the test and answers an empty reply.
  template <typename Call>
  auto call(const CertAndKey& who, Call c) {
    using Reply = typename decltype(c(std::declval<ZoneApiClient&>()))::value_type::value_type;
    // The caller's identity is just the certificate presented here, so one fixture can speak as
    // the node or as the agent; the server is checked against the cluster CA either way.
    tp::TlsConfig tls{who.cert_pem, who.key_pem, ca.cert_pem};
    std::string endpoint = "https://127.0.0.1:" + std::to_string(port);
    // Everything is captured by value and passed on by value, so the task does not depend on this
    // function's locals. The references inside c stay valid because call() waits for the result.
    auto future = client_rt->handle().spawn([tls, endpoint, c]() { return call_task<Reply>(tls, endpoint, c); });
    // Returning after a timeout would unwind objects the running task still uses, so a hung call
    // ends the whole process instead.
    if (future.wait_for(60s) != std::future_status::ready) std::abort();
    auto got = future.get();
    // A refusal by a minter arrives inside a normal reply, in its error field, and does not come
    // through here. Only a failed connection or a gRPC status does.
    if (!got) ADD_FAILURE() << got.error();
    return got ? *got : Reply{};
  }

  // Static with by-value parameters, so the coroutine frame owns what it needs across each
  // suspension and holds no pointer to the fixture.
  template <typename Reply, typename Call>
  static asio::awaitable<std::expected<Reply, std::string>> call_task(tp::TlsConfig tls, std::string endpoint,
                                                                     Call c) {
    std::string label = "test";
    auto client = co_await raft::transport::connect_zone_api(std::move(tls), std::move(endpoint), std::move(label), 10);
    // A connection error is already text, while a failed call carries a status whose message is
    // taken out below; both leave as the same string error.
    if (!client) co_return std::unexpected(client.error());
    // The call borrows the client, which lives in this coroutine's frame and so lasts until the
    // reply has been awaited.
    auto pending = c(*client);
    auto reply = co_await std::move(pending);
    if (!reply) co_return std::unexpected(reply.error().error_message());
    co_return std::move(*reply);
  }
};

// Type and id together form the subject that may hold one active key unless allow_existing is set:
// "user" and "alice" become "user:alice" in the refusal.
raft::MintKeyRequest user_key(const std::string& id, bool allow_existing = false) {
  raft::MintKeyRequest r;
  r.set_subject_type("user");
  r.set_subject_id(id);
  r.add_zones("root:rw");
  r.set_allow_existing(allow_existing);
  return r;
}

// An absent argument leaves its field unset rather than empty, so the minter can tell "both given"
// and "neither given" from a proper request.
raft::RevokeKeyRequest revoke(std::optional<std::string> key, std::optional<std::string> hash) {
  raft::RevokeKeyRequest r;
  if (key) r.set_key(*key);
  if (hash) r.set_key_hash(*hash);
  return r;
}

raft::MintAgentRequest agent_request(const std::string& id, bool allow_existing) {
  raft::MintAgentRequest r;
  r.set_subject_id(id);
  r.set_display_name("display " + id);
  r.set_allow_existing(allow_existing);
  return r;
}

// Several requests here are empty and would be refused for their content too. Getting the
// node-only text for them shows that the caller is judged before the request is looked at.
TEST(Minters, EveryCallRefusesAnAgentCertificateWithTheNodeOnlyText) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  const CertAndKey& bob = n.agent;
  // Builds the whole expected refusal, for example "MintKey is a node-only operation; caller
  // agent/bob is not a cluster node".
  auto text = [](const char* method) {
    return std::string(method) + " is a node-only operation; caller agent/bob is not a cluster node";
  };
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.mint_key(user_key("alice")); }).error(), text("MintKey"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.revoke_key(revoke("k", std::nullopt)); }).error(),
            text("RevokeKey"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.list_keys({}); }).error(), text("ListKeys"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.mint_agent(agent_request("eve", false)); }).error(),
            text("MintAgent"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.revoke_agent({}); }).error(),
            text("RevokeAgent"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.register_foreign_ca({}); }).error(), text("RegisterForeignCa"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.unregister_foreign_ca({}); }).error(),
            text("UnregisterForeignCa"));
  EXPECT_EQ(n.call(bob, [](ZoneApiClient& c) { return c.list_foreign_cas({}); }).error(), text("ListForeignCas"));
  // Nothing was written on the refused calls.
  EXPECT_TRUE(n.auth_store->list()->empty());
}

TEST(Minters, KeysAreMintedOncePerSubjectAndRevokedByKeyOrHash) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  const CertAndKey& me = n.node;
  auto first = n.call(me, [](ZoneApiClient& c) { return c.mint_key(user_key("alice")); });
  ASSERT_TRUE(first.success()) << first.error();
  const std::string key = first.key();
  EXPECT_TRUE(key.starts_with("tv-"));
  // Computed here from the returned key, independently of the server, so the comparison with the
  // listing proves that the entry is stored under the key's hash.
  const std::string hash = auth::hash_key(kSecret, key);

  auto listed = n.call(me, [](ZoneApiClient& c) { return c.list_keys({}); });
  ASSERT_EQ(listed.keys_size(), 1);
  EXPECT_EQ(listed.keys(0).key_hash(), hash);
  EXPECT_EQ(listed.keys(0).record().find(key), std::string::npos);  // the store holds no clear key

  auto again = n.call(me, [](ZoneApiClient& c) { return c.mint_key(user_key("alice")); });
  EXPECT_FALSE(again.success());
  EXPECT_TRUE(again.error().starts_with("subject user:alice already has an active key"))
      << again.error();
  // Allowing an existing key adds a second one and leaves the first in force: the rows below
  // remove each of them separately.
  auto rotated = n.call(me, [](ZoneApiClient& c) { return c.mint_key(user_key("alice", true)); });
  ASSERT_TRUE(rotated.success()) << rotated.error();

  struct Row {
    const char* what;
    std::optional<std::string> key, hash;
    std::string error;  // empty: success with `removed`
    bool removed = false;
  };
  // The order matters. The first key is removed by its clear text, and the next row names the same
  // entry by hash, which must now be gone. Revoking a missing entry is a success with removed
  // false, not an error.
  const Row rows[] = {
      {"both", key, hash, "revoke: pass exactly one of --key or --key-hash"},
      {"neither", std::nullopt, std::nullopt, "revoke: pass exactly one of --key or --key-hash"},
      {"by key", key, std::nullopt, "", true},
      {"then by its hash: the same entry, gone", std::nullopt, hash, "", false},
      {"unknown hash", std::nullopt, std::string(64, 'a'), "", false},
      {"the rotated key by its hash", std::nullopt, auth::hash_key(kSecret, rotated.key()), "", true},
  };
  for (const Row& row : rows) {
    auto r = n.call(me, [&row](ZoneApiClient& c) { return c.revoke_key(revoke(row.key, row.hash)); });
    EXPECT_EQ(r.error(), row.error) << row.what;
    // Success is expected exactly when the row names no error, so a refusal that also claimed
    // success would fail here.
    EXPECT_EQ(r.success(), row.error.empty()) << row.what;
    EXPECT_EQ(r.removed(), row.removed) << row.what;
  }
  // Two keys were minted and two rows removed one each, so an entry left over would mean that a
  // revocation missed its target.
  EXPECT_TRUE(n.auth_store->list()->empty());
}

TEST(Minters, AgentMintIsAtomicWithoutAllowExisting) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  auto first = n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("carl", false)); });
  ASSERT_TRUE(first.success()) << first.error();
  EXPECT_EQ(first.ca_pem(), n.ca.cert_pem);
  EXPECT_NE(first.agent_cert_pem().find("BEGIN CERTIFICATE"), std::string::npos);
  auto again = n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("carl", false)); });
  EXPECT_EQ(again.error(),
            "record agent: agent carl already has an active credential; revoke it, or "
            "pass --allow-existing to rotate");
  // The same name is accepted once rotation is allowed, and the certificate must be a new one, not
  // the first handed out again.
  auto rotated = n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("carl", true)); });
  ASSERT_TRUE(rotated.success()) << rotated.error();
  EXPECT_NE(rotated.agent_cert_pem(), first.agent_cert_pem());
  // The name is turned down while the certificate is being generated, as the prefix of the error
  // shows.
  auto bad = n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("Not/Valid", false)); });
  EXPECT_TRUE(bad.error().starts_with("generate agent cert: ")) << bad.error();

  // Two mints of one new agent at once: the state machine lets exactly one write in.
  for (int round = 0; round < 3; ++round) {
    // A fresh name each round (twin0, twin1, twin2), because a name that already has a credential
    // would refuse both mints.
    const std::string id = "twin" + std::to_string(round);
    // The async launch policy forces a second thread; a deferred launch would run this mint only
    // at get(), after the other had finished.
    auto one = std::async(std::launch::async, [&] {
      return n.call(n.node, [id](ZoneApiClient& c) { return c.mint_agent(agent_request(id, false)); });
    });
    auto two = n.call(n.node, [id](ZoneApiClient& c) { return c.mint_agent(agent_request(id, false)); });
    auto other = one.get();
    // The sum is 1 whichever call wins and even if they happen not to overlap: 2 would mean both
    // writes got in, 0 that each blocked the other.
    EXPECT_EQ(int(two.success()) + int(other.success()), 1) << two.error() << " / " << other.error();
  }

  // The CA files are read at every mint, so the removal takes effect on the next call. It comes
  // last because later mints on this node would fail too.
  std::filesystem::remove(n.dir.path / "tls" / "ca.pem");
  auto missing = n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("dora", false)); });
  EXPECT_TRUE(missing.error().starts_with("read " + (n.dir.path / "tls").string() + "/ca.pem: ")) << missing.error();
}

// Name and certificate travel separately, which lets the rows below pair a name with a certificate
// that belongs to someone else.
raft::RevokeAgentRequest revoke_agent(const std::string& id, const std::string& pem) {
  raft::RevokeAgentRequest r;
  r.set_subject_id(id);
  r.set_agent_cert_pem(pem);
  return r;
}

// Only an agent certificate this CA signed, for the agent named, reaches the revocation list; a
// revocation is told to the node at once.
TEST(Minters, AgentRevocationTakesOnlyThisCasCertificateOfThatAgent) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  // The revocation list sits in the directory given to the agent minter, so the test can read the
  // outcome straight from disk.
  const auto list = n.dir.path / "tls" / "revoked-serials";
  // Same CA name and same agent name as the cluster's own, so only the signature can tell this
  // certificate from the accepted one.
  const CertAndKey foreign_ca = *raft::transport::generate_zone_ca("root");
  const CertAndKey foreign =
      *raft::transport::generate_agent_cert("bob", foreign_ca.cert_pem, foreign_ca.key_pem);
  struct Row {
    const char* what;
    std::string subject, pem, error;  // the whole refusal
  };
  const std::vector<Row> refused = {
      {"another agent's certificate", "eve", n.agent.cert_pem,
       "revoke agent eve: the certificate names agent/bob, not agent/eve"},
      {"a node certificate", "bob", n.node.cert_pem,
       "revoke agent bob: the certificate names node/1, not agent/bob"},
      {"another CA's agent", "bob", foreign.cert_pem,
       "revoke agent bob: the certificate was not signed by this cluster's CA"},
      {"not a certificate", "bob", "garbage",
       "revoke agent bob: agent certificate PEM has no CERTIFICATE block"},
  };
  for (const Row& row : refused) {
    auto r = n.call(n.node, [&row](ZoneApiClient& c) {
      return c.revoke_agent(revoke_agent(row.subject, row.pem));
    });
    EXPECT_FALSE(r.success()) << row.what;
    EXPECT_EQ(r.error(), row.error) << row.what;
  }
  // Checked after all refusals together: neither a serial nor a callback may result from a request
  // that was turned down.
  EXPECT_TRUE(raft::transport::read_revoked_serials(list).empty());
  EXPECT_EQ(n.revoked_calls, 0);

  // Taken from the certificate by the test itself, to compare with both the reply and the list on
  // disk.
  const auto serial = *raft::transport::serial_from_cert_pem(n.agent.cert_pem);
  // The same revocation twice: the first adds the serial, the second finds it there and still
  // succeeds with the same serial. This certificate was made by the fixture and not minted through
  // the API, so no stored record is needed to revoke it.
  for (const bool already : {false, true}) {
    auto r = n.call(n.node, [&n](ZoneApiClient& c) {
      return c.revoke_agent(revoke_agent("bob", n.agent.cert_pem));
    });
    ASSERT_TRUE(r.success()) << r.error();
    EXPECT_EQ(r.already_revoked(), already);
    EXPECT_EQ(std::vector<std::uint8_t>(r.serial().begin(), r.serial().end()), serial);
  }
  // One entry after two revocations: the repeated one did not append the serial again.
  EXPECT_EQ(raft::transport::read_revoked_serials(list),
            std::vector<raft::transport::Serial>{serial});
  // The callback runs for the repeated revocation as well, hence 2 while the list holds one
  // serial.
  EXPECT_EQ(n.revoked_calls, 2);
}

// A revoked agent leaves no active credential behind: its record goes with the certificate, so
// the listing no longer shows it and the same name is minted again without --allow-existing.
TEST(Minters, AgentRevocationFreesTheName) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  auto first =
      n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("carl", false)); });
  ASSERT_TRUE(first.success()) << first.error();
  // A failed read is turned into "absent", so this assertion stops the test both when the record
  // is missing and when the store could not be read.
  ASSERT_TRUE(n.auth_store->get("agent:carl").value_or(std::nullopt));
  auto revoked = n.call(n.node, [&first](ZoneApiClient& c) {
    return c.revoke_agent(revoke_agent("carl", first.agent_cert_pem()));
  });
  ASSERT_TRUE(revoked.success()) << revoked.error();
  // The fallback is the other way round here: a failed read becomes a present value, so an error
  // cannot pass for a deleted record.
  EXPECT_FALSE(n.auth_store->get("agent:carl").value_or(std::string("error")));
  auto listed = n.call(n.node, [](ZoneApiClient& c) { return c.list_keys({}); });
  ASSERT_TRUE(listed.success()) << listed.error();
  // Agent records share the namespace with keys, and the listing puts their entry name into the
  // key_hash field.
  for (const auto& k : listed.keys()) EXPECT_NE(k.key_hash(), "agent:carl");
  auto again =
      n.call(n.node, [](ZoneApiClient& c) { return c.mint_agent(agent_request("carl", false)); });
  ASSERT_TRUE(again.success()) << again.error();
  EXPECT_NE(again.agent_cert_pem(), first.agent_cert_pem());
  // The second certificate is not on the list: only the revoked one is.
  EXPECT_EQ(raft::transport::read_revoked_serials(n.dir.path / "tls" / "revoked-serials"),
            std::vector<raft::transport::Serial>{
                *raft::transport::serial_from_cert_pem(first.agent_cert_pem())});
}

raft::RegisterForeignCaRequest registration(const std::string& pem, const std::string& fingerprint) {
  raft::RegisterForeignCaRequest r;
  r.set_trust_domain_id("acme");
  r.set_ca_cert_pem(pem);
  r.set_expected_fingerprint(fingerprint);
  return r;
}

TEST(Minters, ForeignCasArePinnedByExactFingerprintOnce) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  // Carries the same name as the cluster's CA but has its own key, so the registrar has to tell
  // them apart by certificate.
  const CertAndKey other = *raft::transport::generate_zone_ca("root");
  tp::ForeignCaAnchor anchor{"acme", *tp::first_certificate_der(other.cert_pem, "x")};
  // The text starts with "sha256:", which is 7 characters, so substr(7) below leaves the bare
  // digest.
  const std::string fp = anchor.fingerprint_hex();
  std::string upper = fp;
  // The cast to unsigned char is needed because toupper is undefined for negative character
  // values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The three escaped bytes are a UTF-8 dash. The message gives the computed fingerprint first and
  // then the supplied one unaltered, so the row with spaces expects those spaces back.
  const std::string mismatch = "foreign CA fingerprint mismatch \xe2\x80\x94 computed " + fp + ", operator supplied ";

  struct Row {
    const char* what;
    std::string pem, expected, error;
  };
  // The rows run in order on one store. The mismatches come before "exact", which would report a
  // duplicate had any of them registered the CA, and "twice" relies on "exact" having worked. The
  // cluster's own CA is sent with its correct fingerprint, so its refusal is not a mismatch.
  const Row rows[] = {
      {"upper case", other.cert_pem, upper, mismatch + upper + "; refusing to register"},
      {"no prefix", other.cert_pem, fp.substr(7), mismatch + fp.substr(7) + "; refusing to register"},
      {"spaces", other.cert_pem, " " + fp + " ", mismatch + " " + fp + " ; refusing to register"},
      {"no certificate", "hello", fp, "foreign CA PEM has no CERTIFICATE block"},
      {"the cluster's own CA", n.ca.cert_pem,
       tp::ForeignCaAnchor{"acme", *tp::first_certificate_der(n.ca.cert_pem, "x")}.fingerprint_hex(),
       "this is the cluster's own CA (tls/ca.pem), whose agents are trusted already; a foreign CA is another "
       "organisation's cluster CA. Nothing was registered"},
      {"exact", other.cert_pem, fp, ""},
      {"twice", other.cert_pem, fp, "foreign CA " + fp + " is already registered (unregister it to re-pin)"},
  };
  for (const Row& row : rows) {
    auto r = n.call(n.node, [&row](ZoneApiClient& c) { return c.register_foreign_ca(registration(row.pem, row.expected)); });
    EXPECT_EQ(r.error(), row.error) << row.what;
    if (row.error.empty()) {
      EXPECT_EQ(r.fingerprint(), fp);
    }
  }
  auto listed = n.call(n.node, [](ZoneApiClient& c) { return c.list_foreign_cas({}); });
  ASSERT_EQ(listed.anchors_size(), 1);
  EXPECT_EQ(listed.anchors(0).trust_domain_id(), "acme");
  EXPECT_EQ(listed.anchors(0).fingerprint(), fp);

  raft::UnregisterForeignCaRequest u;
  u.set_fingerprint(fp);
  EXPECT_TRUE(n.call(n.node, [u](ZoneApiClient& c) { return c.unregister_foreign_ca(u); }).removed());
  // Unregistering an absent anchor is a success with removed false, the same rule as for keys.
  auto second = n.call(n.node, [u](ZoneApiClient& c) { return c.unregister_foreign_ca(u); });
  EXPECT_TRUE(second.success());
  EXPECT_FALSE(second.removed());
  // After removal the same CA can be pinned again, which is the way out that the "already
  // registered" text names.
  auto back = n.call(n.node, [&](ZoneApiClient& c) { return c.register_foreign_ca(registration(other.cert_pem, fp)); });
  EXPECT_TRUE(back.success()) << back.error();

  // One undecodable stored anchor fails the whole list, naming its entry.
  ASSERT_TRUE(n.ca_store->put("sha256:broken", "not json"));
  auto broken = n.call(n.node, [](ZoneApiClient& c) { return c.list_foreign_cas({}); });
  EXPECT_FALSE(broken.success());
  EXPECT_TRUE(broken.error().starts_with("foreign-ca anchor did not decode: sha256:broken: ")) << broken.error();
  // The valid anchor registered just above is in the store too, yet none is returned: the list is
  // complete or it is an error.
  EXPECT_EQ(broken.anchors_size(), 0);
}

// A store whose writes time out: the entry either commits behind the caller's back or never does.
class TimingOutStore final : public kernel::AuthKeyStore {
 public:
  explicit TimingOutStore(bool commits) : commits_(commits) {}
  // A missing entry is a successful read of an empty optional, not an error, so a lookup can tell
  // "not there" from "could not read".
  kernel::AuthResult<std::optional<std::string>> get(std::string_view key) override {
    std::lock_guard lk(mu_);
    auto it = map_.find(std::string(key));
    if (it == map_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  // Answers with the timeout error in either mode; commits_ only decides whether the entry is in
  // the map for a later get.
  kernel::AuthResult<void> put(std::string_view key, std::string value) override {
    std::lock_guard lk(mu_);
    if (commits_) map_[std::string(key)] = std::move(value);
    return std::unexpected(kernel::AuthKeyStoreError{
        "put(auth/" + std::string(key) + "): proposal timed out after 10 seconds", true});
  }
  kernel::AuthResult<void> remove(std::string_view) override { return {}; }
  // Stays empty even after a committed write, so no subject appears to have an active key and a
  // mint gets as far as writing. A committed entry can be found only through get.
  kernel::AuthResult<std::vector<std::pair<std::string, std::string>>> list() override {
    return std::vector<std::pair<std::string, std::string>>{};
  }

 private:
  bool commits_;
  // Guards map_, since the calls arrive on server threads and not on the test's own.
  std::mutex mu_;
  std::map<std::string, std::string> map_;
};

TEST(Minters, ATimedOutMintIsReadBack) {
  MinterNode n;
  ASSERT_TRUE(n.mgr);
  auto ca_der = *cluster_ca_der(n.dir.path / "tls");
  // Kept short because the lost write below makes the lookup run until its time is up.
  const raft::VisibilityWaits waits{50ms, 5ms};

  // Replaces the minter the fixture installed; the server takes the new one from the slot at the
  // next call.
  n.mgr->key_minter_slot()->set(
      std::make_shared<DaemonKeyMinter>(kSecret, std::make_shared<TimingOutStore>(true), ca_der, waits));
  auto committed = n.call(n.node, [](ZoneApiClient& c) { return c.mint_key(user_key("tim")); });
  ASSERT_TRUE(committed.success()) << committed.error();
  EXPECT_TRUE(committed.key().starts_with("tv-"));

  n.mgr->key_minter_slot()->set(
      std::make_shared<DaemonKeyMinter>(kSecret, std::make_shared<TimingOutStore>(false), ca_der, waits));
  // The same subject can be used again because this minter has its own empty store, so the failure
  // comes from the lost write and not from an existing key.
  auto lost = n.call(n.node, [](ZoneApiClient& c) { return c.mint_key(user_key("tim")); });
  EXPECT_FALSE(lost.success());
  EXPECT_EQ(lost.key(), "");
  EXPECT_TRUE(lost.error().starts_with("auth key store unavailable: put(auth/")) << lost.error();
  EXPECT_NE(lost.error().find("proposal timed out after 10 seconds; the write may still take effect, so the "
                              "outcome is unknown: check whether entry "),
            std::string::npos)
      << lost.error();
  EXPECT_EQ(lost.error().find("tv-"), std::string::npos);  // the key is never shown
}

}  // namespace
}  // namespace torvi::profile::cluster
