/*
 * Drives the provider through its public calls, with an in-memory credential store and clocks that
 * move only when a test moves them. A test mints keys into the store, presents a token, a
 * certificate identity or both, and compares the reply, the whole resulting context, the last log
 * line or the number of store reads. Keys are minted and rewritten directly in the store, so the
 * provider learns of a change only through a cache miss or an explicit invalidation. Log capture
 * works through spdlog's process-wide registry, where the provider looks its logger up by name.
 */
#include "auth/provider.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

#include "auth/memory_store_testutil.h"
#include "auth/mint.h"
#include "lib/rt/wait_here.h"

namespace torvi::auth {
namespace {

using contracts::OperationContext;
using testutil::MemoryStore;
using transport::PeerIdentity;
using transport::StatusCode;
using namespace std::chrono_literals;

// Minting, hashing in the tests and the provider must all use this one secret: under another, the
// same key has another hash and the store look-up finds nothing.
constexpr std::string_view kSecret = "cluster-secret";
// The wall clock starts here, so an expiry is written relative to it: kNowMs is the last valid
// millisecond, kNowMs - 1 is already past.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;

// The functions handed out by get() hold a pointer to this object, so it must outlive the provider
// using them and stay at its address. The values are atomic because a provider may read its clocks
// from several threads.
struct Clocks {
  std::atomic<std::int64_t> mono_ns{1'000'000'000};
  std::atomic<std::int64_t> wall_ms{static_cast<std::int64_t>(kNowMs)};
  ProviderClocks get() {
    return ProviderClocks{
        [this] {
          return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_ns.load()));
        },
        [this] {
          return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms.load()));
        }};
  }
  // Moves the monotonic clock alone. Cache entries age by it, while record expiry is judged by the
  // wall clock, so a cache can be aged without expiring its record.
  void advance(std::chrono::nanoseconds d) { mono_ns += d.count(); }
};

// Captures the provider's log lines for the duration of a test.
struct LogCapture {
  // The logger is registered under the name the provider asks spdlog for, and lines reach the sink
  // from then on. Any logger of that name is dropped first, since registering a name twice throws.
  LogCapture() {
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Level and message only, with no timestamp, so that a whole line can be compared, as in
    // "debug rejected: malformed API key".
    sink->set_pattern("%l %v");
    spdlog::drop("auth::provider");
    auto logger = std::make_shared<spdlog::logger>("auth::provider", sink);
    // Most refusals are logged at debug level, which a logger's default level of info would filter
    // out.
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
  }
  // Takes the name out of the registry again; after that the provider finds no logger and drops
  // its events.
  ~LogCapture() { spdlog::drop("auth::provider"); }
  std::string last() {
    // The newest line, or an empty string when nothing was logged. The formatter ends each line
    // with a line break, which is cut off below.
    auto lines = sink->last_formatted(1);
    if (lines.empty()) return {};
    std::string line = lines.back();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::vector<std::string> all() { return sink->last_formatted(64); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// Member order matters: the provider is built from the store and from functions pointing into
// clocks, so both are declared before it, and clocks is destroyed after it.
struct Fixture {
  Clocks clocks;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ApiKeyAuthProvider> provider =
      ApiKeyAuthProvider::create(store, kSecret, clocks.get());

  // Stores `record` under a fresh key and answers the key.
  std::string key_for(const AuthKeyRecord& record) {
    auto minted = mint_key(*store, kSecret, record, true);
    EXPECT_TRUE(minted);
    return minted->key;
  }
  // Overwrites the record under the same hash the provider computes for the key. The provider is
  // not told, so a context it has cached stays in use until it ages out or is invalidated.
  void replace(const std::string& key, const AuthKeyRecord& record) {
    store->set(hash_key(kSecret, key), *record.encode());
  }
};

// The fixed key_id appears in the expected log lines. With neither grants nor admin set, the
// result is a record the provider refuses.
AuthKeyRecord key_record(std::vector<std::pair<std::string, std::string>> grants,
                         bool admin = false) {
  AuthKeyRecord r;
  r.key_id = "kid-1";
  r.name = "ops";
  r.subject_type = SubjectType::Service;
  r.subject_id = "backup";
  r.is_admin = admin;
  r.zone_perms = std::move(grants);
  return r;
}

// The default serial {1} is in none of the lists installed by the tests that rely on it. An absent
// zone comes out as "root" in the context.
PeerIdentity node_peer(std::uint64_t id, std::optional<std::string> zone,
                       std::vector<std::uint8_t> serial = {1}) {
  PeerIdentity p;
  p.node_id = id;
  p.zone_id = std::move(zone);
  p.serial = std::move(serial);
  return p;
}

// Without a domain the agent belongs to this cluster and its subject is the bare name; with one,
// the subject becomes "other.example/agent/builder".
PeerIdentity agent_peer(std::string name, std::optional<std::string> domain,
                        std::vector<std::uint8_t> serial) {
  PeerIdentity p;
  p.agent_name = std::move(name);
  p.trust_domain = std::move(domain);
  p.serial = std::move(serial);
  return p;
}

// Flattens a result into one comparable string: "accepted", or the numeric status code and the
// message. Code 16 is UNAUTHENTICATED and 14 is UNAVAILABLE.
std::string refused(const std::expected<OperationContext, transport::RpcStatus>& r) {
  if (r) return "accepted";
  return std::to_string(static_cast<int>(r.error().code)) + " " + r.error().message;
}

const std::string kInvalid = "16 invalid credentials";

TEST(ApiKeyAuthProvider, CertificatesDecideBeforeTokens) {
  Fixture f;
  LogCapture logs;
  // Serials are compared byte for byte, so the leading zero byte is part of the identity.
  const std::vector<std::uint8_t> revoked_serial = {0x00, 0x9a, 0x01};
  ASSERT_TRUE(f.provider->set_revoked_serials({revoked_serial}, 1));

  // A node: accepted whatever the token, unless its serial is revoked (a node removed from
  // every zone is revoked by the CA holder).
  auto revoked_node = node_peer(7, "zone-a", revoked_serial);
  // The token is malformed too, but the certificate is judged first: the log line names the
  // revocation, not the key's shape.
  EXPECT_EQ(refused(f.provider->resolve("garbage", &revoked_node)), kInvalid);
  EXPECT_EQ(logs.last(), "warning rejected: node cert is revoked (in CRL) node=node/7");
  EXPECT_TRUE(f.provider->is_revoked(revoked_serial));
  EXPECT_FALSE(f.provider->is_revoked({0x05}));
  for (auto peer : {node_peer(7, "zone-a", {0x07}), node_peer(8, std::nullopt)}) {
    auto ctx = f.provider->resolve("garbage", &peer);
    ASSERT_TRUE(ctx);
    // The whole context is compared, not selected fields, so a field left set by mistake fails the
    // test as well.
    OperationContext want =
        OperationContext::make("node/" + std::to_string(*peer.node_id),
                               peer.zone_id.value_or("root"), true, std::nullopt, true);
    want.subject_type = "node";
    want.subject_id = want.user_id;
    EXPECT_EQ(*ctx, want);
  }

  // Agents of this cluster and of a foreign one.
  auto own = agent_peer("builder", std::nullopt, {0x05});
  // As a bare token "tv-bad" would be refused as too short; with an agent certificate it is not
  // looked at.
  auto ctx = f.provider->resolve("tv-bad", &own);
  ASSERT_TRUE(ctx);
  OperationContext want = OperationContext::make("builder", "root", false, "builder", false);
  want.subject_type = "agent";
  want.subject_id = "builder";
  EXPECT_EQ(*ctx, want);

  auto foreign = agent_peer("builder", "other.example", {0x06});
  ctx = f.provider->resolve("", &foreign);
  ASSERT_TRUE(ctx);
  want = OperationContext::make("other.example/agent/builder", "root", false,
                                "other.example/agent/builder", false);
  want.subject_type = "agent";
  want.subject_id = "other.example/agent/builder";
  want.foreign_trust_domain = "other.example";
  EXPECT_EQ(*ctx, want);

  // A certificate naming both an agent and a node is an agent's.
  auto both = agent_peer("builder", std::nullopt, {0x07});
  // The agent name is tested before the node id. Were the order reversed, this caller would come
  // out as an admin and system context.
  both.node_id = 9;
  both.zone_id = "root";
  ctx = f.provider->resolve("", &both);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->subject_type, "agent");
  EXPECT_FALSE(ctx->is_system);

  // A revoked agent, then the revocation lifted.
  auto revoked = agent_peer("builder", std::nullopt, revoked_serial);
  EXPECT_EQ(refused(f.provider->resolve("", &revoked)), kInvalid);
  EXPECT_EQ(logs.last(), "warning rejected: agent cert is revoked (in CRL) agent=builder");
  // An older list does not replace the set.
  EXPECT_FALSE(f.provider->set_revoked_serials({}, 0));
  EXPECT_EQ(refused(f.provider->resolve("", &revoked)), kInvalid);
  // An equal number is accepted, since only a lower one counts as older: 0 was refused against 1
  // above, while 1 replaces 1 and empties the set.
  ASSERT_TRUE(f.provider->set_revoked_serials({}, 1));
  EXPECT_TRUE(f.provider->resolve("", &revoked));

  // A certificate naming no one is no node: the token decides.
  PeerIdentity nobody;
  // A common name alone gives neither an agent nor a node identity, so the call goes on as if no
  // certificate had been presented.
  nobody.common_name = "someone";
  EXPECT_EQ(refused(f.provider->resolve("", &nobody)), kInvalid);
  EXPECT_EQ(logs.last(), "debug rejected: no credentials (no token, no peer cert)");
  const std::string key = f.key_for(key_record({{"z1", "rw"}}));
  ctx = f.provider->resolve(key, &nobody);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->subject_type, "service");
}

// A request thread resolves caller after caller into one context: each must come out exactly as
// resolve makes it, nothing of the caller before it left behind (nor the last call's cancel).
TEST(ApiKeyAuthProvider, ResolveIntoReusedContextMatchesResolve) {
  Fixture f;
  const std::vector<std::uint8_t> revoked_serial = {0x00, 0x9a, 0x02};
  ASSERT_TRUE(f.provider->set_revoked_serials({revoked_serial}, 1));
  const std::string ops = f.key_for(key_record({{"z1", "rw"}, {"z2", "r"}}));
  AuthKeyRecord admin_record = key_record({}, true);
  admin_record.subject_type = SubjectType::User;
  admin_record.subject_id = "an-administrator-with-a-long-name";
  const std::string admin = f.key_for(admin_record);
  struct Caller {
    const char* what;
    std::string token;
    std::optional<PeerIdentity> peer;
  };
  // The callers cover in-place node contexts, contexts made by resolve, and refusals. The 20-digit
  // node id lies above the signed 64-bit maximum, so it would come out wrong if it passed through
  // a signed integer.
  const std::vector<Caller> callers = {
      {"node in a zone", "", node_peer(12'345'678'901'234'567'890ull, "zone-a", {0x07})},
      {"node of no zone", "garbage", node_peer(8, std::nullopt)},
      {"revoked node", "", node_peer(9, "zone-a", revoked_serial)},
      {"agent", "", agent_peer("builder", std::nullopt, {0x05})},
      {"foreign agent", "", agent_peer("builder", "other.example", {0x06})},
      {"key with grants", ops, std::nullopt},
      {"admin key", admin, std::nullopt},
      {"no credentials", "", std::nullopt},
  };
  // Runs each ordered pair, a caller after itself included: 8 callers give 64 pairs, each starting
  // from a new context.
  for (const Caller& before : callers) {
    for (const Caller& now : callers) {
      SCOPED_TRACE(std::string(now.what) + " after " + before.what);
      const PeerIdentity* before_peer = before.peer ? &*before.peer : nullptr;
      const PeerIdentity* now_peer = now.peer ? &*now.peer : nullptr;
      OperationContext ctx;
      (void)f.provider->resolve_into(before.token, before_peer, ctx);
      // Stands for a previous call that was cancelled. The next resolution must leave a context
      // whose flag is not raised, or the new call would start out cancelled.
      ctx.cancel = contracts::CancelFlag::make();
      ctx.cancel.raise();
      auto into = f.provider->resolve_into(now.token, now_peer, ctx);
      auto want = f.provider->resolve(now.token, now_peer);
      ASSERT_EQ(into.has_value(), want.has_value());
      // A refusal must match in code and message. What it leaves in the context is not compared.
      if (!want) {
        EXPECT_EQ(into.error().code, want.error().code);
        EXPECT_EQ(into.error().message, want.error().message);
        continue;
      }
      EXPECT_EQ(ctx, *want);
      EXPECT_FALSE(ctx.cancel.raised());
    }
  }
}

TEST(ApiKeyAuthProvider, TokenRules) {
  struct Case {
    const char* what;
    std::function<std::string(Fixture&)> setup;  // answers the token to present
    std::string reply;                           // "accepted" or the status
    std::string log;                             // last log line, "" for none checked
  };
  // Three prefix characters and 29 more make exactly kMinTokenLength, the shortest token that gets
  // past the shape check; the 28-letter case makes 31 and stops there.
  const std::string well_formed = "tv-" + std::string(29, 'a');  // 32 characters
  const std::vector<Case> cases = {
      {"no token", [](Fixture&) { return std::string(); }, kInvalid,
       "debug rejected: no credentials (no token, no peer cert)"},
      {"31 characters", [](Fixture&) { return "tv-" + std::string(28, 'a'); }, kInvalid,
       "debug rejected: malformed API key"},
      {"wrong prefix", [](Fixture&) { return "xx-" + std::string(32, 'a'); }, kInvalid,
       "debug rejected: malformed API key"},
      {"32 characters reach the store", [&](Fixture&) { return well_formed; }, kInvalid,
       "debug rejected: no such credential"},
      {"store down",
       [](Fixture& f) {
         // An unreadable store is answered with UNAVAILABLE, so a client can tell an outage from a
         // bad key.
         f.store->failing = true;
         return "tv-" + std::string(32, 'b');
       },
       "14 auth key store unavailable",
       "warning auth key store unavailable; rejecting error=auth key store unavailable: store "
       "down"},
      {"undecodable record",
       [](Fixture& f) {
         const std::string key = "tv-" + std::string(32, 'c');
         // The JSON is stored under the right hash, so the look-up succeeds and decoding is what
         // fails. The client sees the same refusal as for an unknown key.
         f.store->set(hash_key(kSecret, key), "{\"key_id\":1}");
         return key;
       },
       kInvalid, ""},
      {"revoked",
       [](Fixture& f) {
         auto r = key_record({{"z1", "rw"}});
         r.revoked = true;
         return f.key_for(r);
       },
       kInvalid, "debug rejected: revoked credential key_id=kid-1"},
      {"expires now",
       [](Fixture& f) {
         auto r = key_record({{"z1", "rw"}});
         // The provider refuses only when now is greater than the expiry, so a key is still good
         // in the very millisecond it expires.
         r.expires_at_ms = kNowMs;
         return f.key_for(r);
       },
       "accepted", ""},
      {"expired 1 ms ago",
       [](Fixture& f) {
         auto r = key_record({{"z1", "rw"}});
         r.expires_at_ms = kNowMs - 1;
         return f.key_for(r);
       },
       kInvalid, "debug rejected: expired credential key_id=kid-1"},
      {"clock before the epoch skips expiry",
       [](Fixture& f) {
         // A negative time would turn into a huge number when cast to unsigned: -5 ms becomes 2^64
         // - 5, far past the expiry of 0. The provider skips the expiry check instead, and the key
         // is accepted.
         f.clocks.wall_ms = -5;
         auto r = key_record({{"z1", "rw"}});
         r.expires_at_ms = 0;
         return f.key_for(r);
       },
       "accepted", ""},
      {"no grants, not admin", [](Fixture& f) { return f.key_for(key_record({})); }, kInvalid,
       "warning rejected: non-admin credential has no zone grants key_id=kid-1"},
      {"admin without grants", [](Fixture& f) { return f.key_for(key_record({}, true)); },
       "accepted", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new fixture per case, because setups leave the store failing or the wall clock moved.
    Fixture f;
    LogCapture logs;
    const std::string token = tc.setup(f);
    EXPECT_EQ(refused(f.provider->resolve(token, nullptr)), tc.reply);
    if (!tc.log.empty()) {
      EXPECT_EQ(logs.last(), tc.log);
    }
    // Only the start of this line is compared, since its end is the decoder's own error text.
    if (std::string_view(tc.what) == "undecodable record") {
      EXPECT_TRUE(
          logs.last().starts_with("error auth key record failed to decode; rejecting error="))
          << logs.last();
    }
  }
}

// A record with exactly one grant puts the context in that zone. With two grants, or none for an
// admin, the zone is "root", while zone_grants still carries the full list.
TEST(ApiKeyAuthProvider, ContextsFromRecords) {
  Fixture f;
  struct Case {
    AuthKeyRecord record;
    std::string zone;
  };
  // An agent that comes with an API key instead of a certificate: its zone comes from its single
  // grant, and agent_id is set as for a certificate agent.
  AuthKeyRecord agent = key_record({{"z9", "r"}});
  agent.subject_type = SubjectType::Agent;
  const std::vector<Case> cases = {
      {key_record({{"z1", "rw"}}), "z1"},
      {key_record({{"z1", "rw"}, {"z2", "r"}}), "root"},
      {key_record({}, true), "root"},
      {agent, "z9"},
  };
  for (const auto& tc : cases) {
    auto ctx = f.provider->resolve(f.key_for(tc.record), nullptr);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->zone_id, tc.zone);
    EXPECT_EQ(ctx->user_id, tc.record.subject_id);
    EXPECT_EQ(ctx->subject_id, tc.record.subject_id);
    EXPECT_EQ(ctx->is_admin, tc.record.is_admin);
    EXPECT_FALSE(ctx->is_system);
    EXPECT_EQ(ctx->zone_grants, tc.record.zone_perms);
    EXPECT_EQ(ctx->subject_type, subject_type_name(tc.record.subject_type));
    EXPECT_EQ(ctx->agent_id.has_value(), tc.record.subject_type == SubjectType::Agent);
  }
}

TEST(ApiKeyAuthProvider, CertificateOnlyMode) {
  Clocks clocks;
  auto provider = ApiKeyAuthProvider::cert_identity_only(clocks.get());
  LogCapture logs;
  // The shape of a token is checked before the mode, so a short one is logged as malformed here
  // too; only the well-formed token below reaches the certificate-only refusal.
  EXPECT_EQ(refused(provider->resolve("tv-short", nullptr)), kInvalid);
  EXPECT_EQ(logs.last(), "debug rejected: malformed API key");
  EXPECT_EQ(refused(provider->resolve("tv-" + std::string(32, 'a'), nullptr)), kInvalid);
  EXPECT_EQ(logs.last(), "debug rejected: a token was presented to a certificate-only daemon");
  auto node = node_peer(3, "root");
  EXPECT_TRUE(provider->resolve("", &node));
  provider->invalidate("anything");  // no cache: nothing happens
}

// The store's count of reads shows whether an answer came from the cache: a hit leaves it
// unchanged, a miss adds one.
TEST(ApiKeyAuthProvider, CacheLifetimeInvalidationAndNoCachedRefusals) {
  Fixture f;
  const AuthKeyRecord good = key_record({{"z1", "rw"}});
  AuthKeyRecord revoked = good;
  revoked.revoked = true;
  const std::string key = f.key_for(good);
  ASSERT_TRUE(f.provider->resolve(key, nullptr));
  EXPECT_EQ(f.store->gets.load(), 1);

  // Revoked in the store without an invalidation: the cache answers for 30 s.
  f.replace(key, revoked);
  // An entry is valid while the clock is strictly below its end. Cached at time T, it still
  // answers at T + 29.999999999 s and is dropped at exactly T + 30 s.
  f.clocks.advance(30s - 1ns);
  EXPECT_TRUE(f.provider->resolve(key, nullptr));
  EXPECT_EQ(f.store->gets.load(), 1);
  f.clocks.advance(1ns);
  EXPECT_EQ(refused(f.provider->resolve(key, nullptr)), kInvalid);
  EXPECT_EQ(f.store->gets.load(), 2);

  // Refusals are not cached: each attempt reads the store, and a repaired record works at once.
  EXPECT_EQ(refused(f.provider->resolve(key, nullptr)), kInvalid);
  EXPECT_EQ(f.store->gets.load(), 3);
  f.replace(key, good);
  EXPECT_TRUE(f.provider->resolve(key, nullptr));
  EXPECT_EQ(f.store->gets.load(), 4);

  // invalidate drops the entry at once.
  f.replace(key, revoked);
  // Still accepted, although the store already holds the revoked record: the context cached by the
  // resolve just above answers.
  EXPECT_TRUE(f.provider->resolve(key, nullptr));
  // Takes the key's hash, which is what the cache is keyed by, not the key itself.
  f.provider->invalidate(hash_key(kSecret, key));
  EXPECT_EQ(refused(f.provider->resolve(key, nullptr)), kInvalid);

  // A store failure is not cached either.
  f.replace(key, good);
  // The refusal above left nothing cached, so the next resolve has to ask the failing store.
  f.store->failing = true;
  EXPECT_EQ(refused(f.provider->resolve(key, nullptr)), "14 auth key store unavailable");
  f.store->failing = false;
  EXPECT_TRUE(f.provider->resolve(key, nullptr));
}

// A key not in the cache is read from the store, which may wait: on a thread that must not wait
// the store is not asked, the refusal is noted (the call is then served again where it may wait)
// and nothing is cached; a cached key still answers there, and anywhere else the store is asked.
TEST(ApiKeyAuthProvider, AKeyNotInTheCacheIsReadOnlyWhereWaitsAreAllowed) {
  Fixture f;
  const std::string key = f.key_for(key_record({{"z1", "rw"}}));
  const std::string unknown = std::string(kApiKeyPrefix) + std::string(40, 'u');
  // A known and an unknown key must get the same answer here, since without reading the store the
  // provider cannot tell them apart.
  for (const std::string& token : {key, unknown}) {
    SCOPED_TRACE(token);
    const int before = f.store->gets.load();
    {
      rt::NoWaitScope no_wait;
      EXPECT_EQ(refused(f.provider->resolve(token, nullptr)),
                "14 the credential look-up waits for its store");
      // Checked inside the scope: the provider's question whether it may wait is what leaves this
      // mark.
      EXPECT_TRUE(rt::wait_refused());
    }
    EXPECT_EQ(f.store->gets.load(), before) << "the store was read where no wait is allowed";
  }
  // Outside the scope the store is read, and the context is now cached for the last part of the
  // test.
  ASSERT_TRUE(f.provider->resolve(key, nullptr));
  EXPECT_EQ(refused(f.provider->resolve(unknown, nullptr)), kInvalid);
  const int read = f.store->gets.load();
  rt::NoWaitScope no_wait;
  EXPECT_TRUE(f.provider->resolve(key, nullptr));
  // A cache hit returns before the provider asks whether it may wait, so no refusal is noted.
  EXPECT_FALSE(rt::wait_refused());
  EXPECT_EQ(f.store->gets.load(), read);
}

// Run under the thread sanitizer as well: resolutions, invalidations and revocation updates
// meet on the same keys and serials.
// Each installed list is the whole revoked set, whatever the lists before it held; a list older
// than the installed one changes nothing, also when it is empty.
TEST(ApiKeyAuthProvider, RevocationFollowsEachInstalledList) {
  // The steps share one provider, so each starts from the list in force after the one before;
  // their order and numbers matter.
  Fixture f;
  using Serial = std::vector<std::uint8_t>;
  using List = std::vector<Serial>;
  const Serial s = {0x11, 0x01}, t = {0x22, 0x02};
  struct Step {
    std::optional<List> list;  // none: nothing installed
    std::uint64_t number;
    // Whether the list is expected to be accepted. In step 5, number 3 is below the installed 4,
    // so {s, t} stays in force; in step 6, number 4 equals it and replaces the set.
    bool installed;
    bool s_revoked, t_revoked;
  };
  // clang-format off
  const std::vector<Step> steps{
      {std::nullopt, 0, true, false, false},
      {List{s},      1, true, true, false},
      {List{},       2, true, false, false},
      {List{t},      3, true, false, true},
      {List{s, t},   4, true, true, true},
      {List{},       3, false, true, true},   // older than the installed list: refused
      {List{t},      4, true, false, true},
      {List{},       5, true, false, false},
  };
  // clang-format on
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.list) {
      EXPECT_EQ(f.provider->set_revoked_serials(*step.list, step.number).has_value(),
                step.installed);
    }
    EXPECT_EQ(f.provider->is_revoked(s), step.s_revoked);
    EXPECT_EQ(f.provider->is_revoked(t), step.t_revoked);
    // Every kind of certificate caller meets the same set.
    auto node = node_peer(3, "root", s);
    // The agent carries t while the node and the foreign agent carry s, so a step revoking just
    // one serial must refuse some callers and accept the others.
    auto agent = agent_peer("builder", std::nullopt, t);
    auto foreign = agent_peer("builder", "other.example", s);
    EXPECT_EQ(refused(f.provider->resolve("", &node)), step.s_revoked ? kInvalid : "accepted");
    EXPECT_EQ(refused(f.provider->resolve("", &agent)), step.t_revoked ? kInvalid : "accepted");
    EXPECT_EQ(refused(f.provider->resolve("", &foreign)), step.s_revoked ? kInvalid : "accepted");
  }
}

TEST(ApiKeyAuthProvider, ConcurrentResolveInvalidateAndRevocation) {
  Fixture f;
  std::vector<std::string> keys;
  // All keys are minted before the threads start; after that the test writes no more records, so
  // each key stays valid throughout.
  for (int i = 0; i < 8; ++i) keys.push_back(f.key_for(key_record({{"z1", "rw"}})));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Serials 0 to 3, one per thread, match the values the revocation thread cycles through.
      // Whether this agent is accepted depends on timing, so its result is ignored.
      auto agent = agent_peer("a", std::nullopt, {static_cast<std::uint8_t>(t)});
      for (int i = 0; i < 3000; ++i) {
        // The offset t starts each thread on a different key. An invalidation may force another
        // store read but must not turn a valid key into a refusal.
        if (!f.provider->resolve(keys[(i + t) % keys.size()], nullptr)) ++failures;
        (void)f.provider->resolve("", &agent);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; !stop && i < 100000; ++i)
      f.provider->invalidate(hash_key(kSecret, keys[i % keys.size()]));
  });
  threads.emplace_back([&] {
    // This is the only thread installing lists and its numbers only rise, so none is refused as
    // older.
    for (std::uint64_t n = 0; !stop && n < 100000; ++n) {
      (void)f.provider->set_revoked_serials({{static_cast<std::uint8_t>(n % 4)}}, n);
    }
  });
  // The four resolving threads end by themselves and are joined first. The other two run until
  // stop is set or their loop limit is reached, so stop must come before their join.
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace torvi::auth
