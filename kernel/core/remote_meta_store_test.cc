/*
 * Checks the remote metastore against a scripted hub owned by the fixture. A test sets the reply
 * with answer or on_call, runs store operations, and then often looks at the recorded calls to see
 * which methods and payload texts went out. The store's cache lives on between the steps of a
 * test, so steps that must reach the hub use a path that is not cached, a removal or a fresh
 * store. The last test adds transports that time out or find no hub, to tell an unknown outcome
 * from a plain failure.
 */
#include "kernel/core/remote_meta_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernel/core/fake_hub_testutil.h"
#include "kernel/core/rpc_transport.h"

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;
using kernel::testing::FakeHub;
using kernel::testing::HubCall;
using json = nlohmann::json;

// The delimiter j is needed because the text itself contains a parenthesis followed by a quote,
// which would end a plain raw string early. The two documents have the same shape and differ in
// code and message; the code is what the store goes by.
const std::string kNotFound = R"j({"code":-32007,"message":"FileNotFound(\"/p\")"})j";
const std::string kHubFault = R"j({"code":-32603,"message":"IOError(\"disk gone\")"})j";

// The fixed values give an equality check on a row that went through JSON more to compare than its
// path and version.
FileMetadata row_at(std::string path, std::uint32_t version) {
  FileMetadata m;
  m.path = std::move(path);
  m.size = 5;
  m.content_id = "c1";
  m.version = version;
  m.mime_type = "text/plain";
  m.created_at_ms = 1000;
  return m;
}

class RemoteMetaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.running());
    runtime_ = kernel::testing::hub_test_runtime();
    ASSERT_NE(runtime_, nullptr);
    auto t = RpcTransport::create(runtime_, hub_.address(), "secret-token", std::nullopt, 5s);
    ASSERT_TRUE(t) << t.error();
    store_ = std::make_shared<RemoteMetaStore>(*t);
  }

  // Method names in the order of the recorded calls, so a comparison checks both which calls were
  // made and their sequence.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : hub_.calls()) out.push_back(c.method);
    return out;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the store first, then the
  // runtime, and the hub last.
  FakeHub hub_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RemoteMetaStore> store_;
};

TEST_F(RemoteMetaStoreTest, GetFetchesOnceAndPutRowsAreServedFromTheCache) {
  const FileMetadata on_hub = row_at("/a", 3);
  hub_.answer(R"({"result":)" + file_metadata_to_json(on_hub) + "}");
  // The second pass has to be served from the cache; the call count of 1 after the loop proves it.
  for (int i = 0; i < 2; ++i) {
    auto r = store_->get("/a");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, on_hub);
  }
  ASSERT_EQ(hub_.calls().size(), 1u);
  EXPECT_EQ(hub_.calls()[0].payload, R"({"path":"/a"})");
  EXPECT_EQ(hub_.calls()[0].auth_token, "secret-token");

  // A put row comes back exactly as put, whatever the hub would answer.
  hub_.clear();
  hub_.answer("{}");
  // The row's own path differs from the put path on purpose: it is found under "/b" yet still says
  // "/ignored-own-path", so the cached row is the caller's and not the one sent.
  FileMetadata mine = row_at("/ignored-own-path", 9);
  ASSERT_TRUE(store_->put("/b", mine));
  auto got = store_->get("/b");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, mine);
  EXPECT_EQ(methods(), std::vector<std::string>{"sys_setattr"});
}

TEST_F(RemoteMetaStoreTest, PutSendsTheJsonFormUnderThePutPath) {
  // An empty body is enough, since put looks only at the error flag of a reply and never parses
  // it.
  hub_.answer("");
  FileMetadata m;
  m.path = "/elsewhere";
  m.size = 7;
  m.modified_at_ms = -5;
  m.gen = 2;
  ASSERT_TRUE(store_->put("/x/y", m));
  ASSERT_EQ(hub_.calls().size(), 1u);
  // Compared as exact text: keys in ascending order, unset fields sent as null or 0, the negative
  // time kept as it is, and the put path in place of "/elsewhere".
  EXPECT_EQ(hub_.calls()[0].payload,
            R"({"content_id":null,"created_at_ms":null,"entry_type":0,"gen":2,)"
            R"("last_writer_address":null,"link_target":null,"mime_type":null,)"
            R"("modified_at_ms":-5,"owner_id":null,"path":"/x/y","size":7,)"
            R"("target_zone_id":null,"version":0,"zone_id":null})");
}

// How an error reply reads, operation by operation: only the hub's not-found answer is an empty
// result; any other error is a failure that names the operation and not the hub's text.
TEST_F(RemoteMetaStoreTest, ErrorRepliesAreFailuresUnlessTheHubSaysNotFound) {
  // One runner serves both passes: it checks for an empty result only when the call succeeds, and
  // hands back the error text otherwise. The failure text is the bare message; MetaStoreError::io
  // adds its wrapping at the comparison.
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(RemoteMetaStore&)> run;  // error text, or none
    const char* failure;
  };
  auto err = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().to_string();
  };
  const std::vector<Case> cases = {
      {"get",
       [&](RemoteMetaStore& s) {
         auto r = s.get("/p");
         if (r) { EXPECT_FALSE(r->has_value()); }
         return err(r);
       },
       "sys_stat failed for /p"},
      {"list",
       [&](RemoteMetaStore& s) {
         auto r = s.list("/p");
         if (r) { EXPECT_TRUE(r->empty()); }
         return err(r);
       },
       "sys_readdir failed for /p"},
      {"list_paginated",
       [&](RemoteMetaStore& s) {
         auto r = s.list_paginated("/p", true, 10, std::nullopt);
         if (r) {
           EXPECT_TRUE(r->items.empty());
           EXPECT_FALSE(r->has_more);
           EXPECT_EQ(r->total_count, 0u);
         }
         return err(r);
       },
       "sys_readdir failed for /p"},
      {"exists",
       [&](RemoteMetaStore& s) {
         auto r = s.exists("/p");
         if (r) { EXPECT_FALSE(*r); }
         return err(r);
       },
       "access failed for /p"},
      {"is_implicit_directory",
       [&](RemoteMetaStore& s) {
         auto r = s.is_implicit_directory("/p");
         if (r) { EXPECT_FALSE(*r); }
         return err(r);
       },
       "is_directory failed for /p"},
      {"put", [&](RemoteMetaStore& s) { return err(s.put("/p", row_at("/p", 1))); },
       "sys_setattr failed for /p"},
      {"remove", [&](RemoteMetaStore& s) { return err(s.remove("/p")); },
       "sys_unlink failed for /p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.answer(kNotFound, true);
    // All cases can share one store: none of them leaves a row for "/p" in the cache, because rows
    // are stored only after a success, so get still reaches the hub.
    auto on_not_found = c.run(*store_);
    // The two changes do not read not-found as an empty result. Removing a missing path, for one,
    // gives "sys_unlink failed for /p".
    if (std::string(c.name) == "put" || std::string(c.name) == "remove") {
      EXPECT_EQ(on_not_found, MetaStoreError::io(c.failure).to_string());
    } else {
      EXPECT_EQ(on_not_found, std::nullopt);
    }
    // A valid document with another code, text that is not JSON, and an empty body: none of them
    // may pass for not-found.
    for (const std::string& payload : {kHubFault, std::string("not json"), std::string()}) {
      hub_.answer(payload, true);
      auto failed = c.run(*store_);
      EXPECT_EQ(failed, MetaStoreError::io(c.failure).to_string()) << payload;
    }
  }
}

TEST_F(RemoteMetaStoreTest, HubFaultDoesNotLetPutIfVersionOverwrite) {
  std::vector<std::string> seen;
  // Only the read fails here; a write would succeed. Had the fault been taken for a missing row, a
  // sys_setattr would appear in the list of methods.
  hub_.on_call([&](const HubCall& c) {
    if (c.method == "sys_stat") return std::pair{kHubFault, true};
    return std::pair{std::string("{}"), false};
  });
  auto r = store_->put_if_version(row_at("/p", 1), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MetaStoreError::io("sys_stat failed for /p"));
  EXPECT_EQ(methods(), std::vector<std::string>{"sys_stat"});

  // The hub's own not-found answer lets the first version in.
  hub_.clear();
  hub_.on_call([&](const HubCall& c) {
    if (c.method == "sys_stat") return std::pair{kNotFound, true};
    return std::pair{std::string("{}"), false};
  });
  auto applied = store_->put_if_version(row_at("/p", 1), 0);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(*applied, (std::pair<std::uint32_t, bool>{1, true}));
  // The absent row satisfies the expected version 0, so the write follows the read.
  EXPECT_EQ(methods(), (std::vector<std::string>{"sys_stat", "sys_setattr"}));
}

TEST_F(RemoteMetaStoreTest, GetReplyShapes) {
  const std::string row = file_metadata_to_json(row_at("/a", 2));
  // With no error_prefix the call must succeed. The prefix stops where the JSON library's own
  // wording begins. "{oops" fails in parsing, while "[1,2]" parses and is refused only when it is
  // turned into a row.
  struct Case {
    std::string payload;
    bool found;
    std::optional<std::string> error_prefix;
  } cases[] = {
      {row, true, std::nullopt},
      {R"({"result":)" + row + "}", true, std::nullopt},
      {"null", false, std::nullopt},
      {R"({"result":null})", false, std::nullopt},
      {"{oops", false, "IOError(\"decode sys_stat response: "},
      {"[1,2]", false, "IOError(\"expected JSON object\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // A new store on the same transport starts with an empty cache, so a row found in an earlier
    // case cannot answer for "/a".
    auto store = std::make_shared<RemoteMetaStore>(store_->transport());
    hub_.clear();
    hub_.answer(c.payload);
    auto r = store->get("/a");
    if (c.error_prefix) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(*c.error_prefix)) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->has_value(), c.found);
    // Absent rows are not cached: a second get asks again.
    (void)store->get("/a");
    // A found row was cached by the first get, which leaves 1 call; an absent one costs a call
    // each time, which makes 2.
    EXPECT_EQ(hub_.calls().size(), c.found ? 1u : 2u);
  }
}

TEST_F(RemoteMetaStoreTest, RemoveDropsTheCacheEntryAndReadsTheHitFlag) {
  hub_.answer("{}");
  ASSERT_TRUE(store_->put("/a", row_at("/a", 1)));
  hub_.answer(kHubFault, true);
  EXPECT_FALSE(store_->remove("/a"));
  hub_.clear();
  hub_.answer(kNotFound, true);
  auto after = store_->get("/a");  // the failed remove already dropped the cached row
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  // The sys_stat call is the proof: with the row still cached, get would have answered without
  // asking the hub.
  EXPECT_EQ(methods(), std::vector<std::string>{"sys_stat"});

  // A successful reply counts as a hit unless a boolean "hit" member says false. "[false]" is
  // therefore true, as an array has no members to look at.
  const struct {
    const char* payload;
    bool hit;
  } cases[] = {{"", true},           {"garbage", true},         {R"({"x":1})", true},
               {R"({"hit":false})", false}, {R"({"result":{"hit":false}})", false},
               {R"({"hit":"no"})", true},   {R"([false])", true}};
  for (const auto& c : cases) {
    hub_.answer(c.payload);
    auto r = store_->remove("/a");
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(*r, c.hit) << c.payload;
  }
}

TEST_F(RemoteMetaStoreTest, ListingsReadLeniently) {
  const std::string a = file_metadata_to_json(row_at("/d/a", 1));
  const std::string b = file_metadata_to_json(row_at("/d/b", 1));
  // The three shapes are an object with "files", a bare array and a wrapped array. The stray 7 in
  // the first is skipped, so each gives the same two rows in the same order.
  for (const std::string& payload : {R"({"files":[)" + a + ",7," + b + "]}", "[" + a + "," + b + "]",
                                     R"({"result":[)" + a + "," + b + "]}"}) {
    hub_.answer(payload);
    auto r = store_->list("/d/");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 2u) << payload;
    EXPECT_EQ((*r)[0].path, "/d/a");
    EXPECT_EQ((*r)[1].path, "/d/b");
  }
  hub_.clear();
  hub_.answer(R"({"items":[)" + a + R"(],"next_cursor":"","total_count":-3,"has_more":true})");
  auto page = store_->list_paginated("/d", false, 0, std::nullopt);
  ASSERT_TRUE(page);
  // The negative total is ignored and the count falls back to the 1 row on the page, while the
  // empty next_cursor stays a present, empty string and does not turn into nullopt.
  EXPECT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->next_cursor, std::optional<std::string>(""));
  EXPECT_EQ(page->total_count, 1u);
  EXPECT_TRUE(page->has_more);
  (void)store_->list_paginated("/d", true, 5, "c2");
  ASSERT_EQ(hub_.calls().size(), 2u);
  // A limit of 0 is sent as it is, and the missing cursor leaves no member behind.
  EXPECT_EQ(hub_.calls()[0].payload, R"({"limit":0,"path":"/d","recursive":false})");
  EXPECT_EQ(hub_.calls()[1].payload, R"({"cursor":"c2","limit":5,"path":"/d","recursive":true})");

  // The leniency covers the shape of valid JSON only; a body that does not parse fails the listing
  // and does not read as empty.
  hub_.answer("{bad");
  auto bad = store_->list("/d/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode sys_readdir: ")) << bad.error().message();
}

TEST_F(RemoteMetaStoreTest, ExistsAnswers) {
  // Only a real boolean counts, bare, wrapped or under "exists"; the string "yes" and the number 1
  // both read as false.
  const struct {
    const char* payload;
    bool exists;
  } cases[] = {{"true", true},           {R"({"exists":true})", true},
               {R"({"result":true})", true}, {"\"yes\"", false},
               {R"({"exists":1})", false},   {"false", false}};
  for (const auto& c : cases) {
    hub_.answer(c.payload);
    auto r = store_->exists("/p");
    ASSERT_TRUE(r) << c.payload;
    EXPECT_EQ(*r, c.exists) << c.payload;
  }
}

TEST_F(RemoteMetaStoreTest, TransportFailuresCarryTheTransportText) {
  // No handler: the hub answers UNIMPLEMENTED, which the transport reports as its own error.
  auto r = store_->get("/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MetaStoreError::Kind::IOError);
  EXPECT_TRUE(r.error().message().starts_with("Call(sys_stat): ")) << r.error().message();
  // RemoteMetaStore does not override this operation, so the refusal comes from the base class and
  // the call count below stays at 1.
  EXPECT_EQ(store_->set_file_metadata("/p", "k", "v").error().message(),
            "set_file_metadata not implemented for this metastore");
  EXPECT_EQ(hub_.calls().size(), 1u);
}

// A change that may have reached the hub (the call ran out of time there) is not known not to
// have happened: its caller must not undo what the change needs. One that never left (no hub at
// the address), and any read, is a plain failure.
TEST_F(RemoteMetaStoreTest, AChangeThatMayHaveReachedTheHubIsNotKnownNotMade) {
  // The handler sleeps 1 s against the 300 ms the slow transport allows, so the request reaches
  // the hub but its answer comes too late.
  hub_.on_call([](const HubCall&) {
    std::this_thread::sleep_for(1s);
    return std::pair{std::string("null"), false};
  });
  auto slow = RpcTransport::create(runtime_, hub_.address(), "secret-token", std::nullopt, 300ms);
  ASSERT_TRUE(slow) << slow.error();
  RpcTransportOptions quick;
  // A short connect timeout and retry base keep the wait for the absent hub brief.
  quick.connect_timeout = 2s;
  quick.retry_base = 1ms;
  // No connection comes up here, so the transport can tell that the request never left, and a
  // change is reported as a plain failure.
  auto nobody = RpcTransport::create(runtime_, "127.0.0.1:1", "secret-token", std::nullopt, 2s, quick);
  ASSERT_TRUE(nobody) << nobody.error();
  struct Row {
    const char* what;
    std::shared_ptr<RpcTransport> transport;
    std::function<std::optional<MetaStoreError>(RemoteMetaStore&)> op;
    bool unknown;
  };
  // Brings results of different value types down to one comparable form: the error, or nothing on
  // success.
  auto failure = [](const auto& r) { return r ? std::nullopt : std::optional<MetaStoreError>(r.error()); };
  auto put = [&](RemoteMetaStore& s) { return failure(s.put("/p", row_at("/p", 1))); };
  auto remove = [&](RemoteMetaStore& s) { return failure(s.remove("/p")); };
  auto get = [&](RemoteMetaStore& s) { return failure(s.get("/p")); };
  // The same timeout gives two answers: put and remove pass changes = true to hub_call and come
  // back unknown, while get changes nothing and comes back as a plain io error.
  const Row rows[] = {
      {"put past its time at the hub", *slow, put, true},
      {"remove past its time at the hub", *slow, remove, true},
      {"get past its time at the hub", *slow, get, false},
      {"put with no hub at the address", *nobody, put, false},
      {"remove with no hub at the address", *nobody, remove, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    RemoteMetaStore store(row.transport);
    auto e = row.op(store);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->outcome_unknown(), row.unknown) << e->message();
  }
}

}  // namespace
}  // namespace torvi::kernel
