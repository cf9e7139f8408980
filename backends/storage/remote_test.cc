/*
 * Checks the remote backend from three sides: the path mapping alone, single operations against a
 * FakeHub that returns canned replies and records requests, and a whole mount whose backend and
 * metastore come from the provider. In the single-operation tests a reply is set first, the
 * operation runs, and then both its result and the recorded request are compared. For the mount,
 * MemoryHub answers from real maps, so later steps depend on what earlier ones stored.
 */
#include "backends/storage/remote.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backends/provider.h"
#include "contracts/operation_context.h"
#include "kernel/core/fake_hub_testutil.h"
#include "kernel/core/remote_meta_store.h"
#include "kernel/core/rpc_transport.h"
#include "lib/crypto/base64.h"

namespace torvi::backends {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using kernel::ObjectStoreError;
using kernel::testing::FakeHub;
using kernel::testing::HubCall;

// One context serves every call, since the backend's write and read ignore it.
const contracts::OperationContext kCtx =
    contracts::OperationContext::make("u", "root", false, std::nullopt, false);

// Covers joining, paths already under the zone, the root spellings, and a sibling name that merely
// starts with the same letters.
TEST(RemoteServerPath, MapsUnderTheZonePathOnce) {
  const struct {
    const char* zone;
    const char* path;
    const char* server;
  } cases[] = {
      {"/zone/sub", "a/b", "/zone/sub/a/b"},  {"/zone/sub", "/a/b", "/zone/sub/a/b"},
      {"/zone/sub", "/zone/sub/x", "/zone/sub/x"}, {"/zone/sub", "/zone/sub", "/zone/sub"},
      {"/zone/sub", "", "/zone/sub"},          {"/zone/sub", "/", "/zone/sub"},
      {"/zone/sub", "/zone/subway", "/zone/sub/zone/subway"},
      {"", "", "/"},                           {"", "a", "/a"},
      {"/", "/a/b", "/a/b"},                   {"//zone//", "x", "/zone/x"},
  };
  // The inputs are printed on a mismatch because the line number is the same for each row.
  for (const auto& c : cases) {
    EXPECT_EQ(remote_server_path(c.zone, c.path), c.server) << c.zone << " + " << c.path;
  }
}

// Gives each test its own hub and a backend mounted at "/zone/sub", so expected hub paths start
// with that.
class RemoteBackendTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use backend_ without
  // checking it.
  void SetUp() override {
    ASSERT_TRUE(hub_.running());
    runtime_ = kernel::testing::hub_test_runtime();
    ASSERT_NE(runtime_, nullptr);
    auto t = kernel::RpcTransport::create(runtime_, hub_.address(), "tok", std::nullopt, 5s);
    ASSERT_TRUE(t) << t.error();
    backend_ = std::make_shared<RemoteBackend>("/zone/sub", *t);
  }
  // Parsed form of the latest call, or JSON null when none was recorded. Typed reads and deletes
  // are not looked at.
  json last_payload() const {
    auto calls = hub_.calls();
    return calls.empty() ? json() : json::parse(calls.back().payload);
  }

  // Members are destroyed in reverse order, so the backend drops its transport before the runtime
  // handle and the hub go.
  FakeHub hub_;
  std::shared_ptr<rt::Runtime> runtime_;
  std::shared_ptr<RemoteBackend> backend_;
};

// Follows one write from arguments to wire text and back, then the refused offset and the empty
// write.
TEST_F(RemoteBackendTest, WriteSendsWholeContentAndReadsTheResult) {
  hub_.answer(R"({"result":{"content_id":"cid","size":3}})");
  auto w = backend_->write_content("abc", "f.txt", kCtx, 0);
  ASSERT_TRUE(w) << w.error().to_string();
  EXPECT_EQ(*w, (kernel::WriteResult{"cid", "cid", 3}));
  ASSERT_EQ(hub_.calls().size(), 1u);
  EXPECT_EQ(hub_.calls()[0].method, "sys_write");
  // Comparing raw text works because nlohmann::json keeps object keys sorted, which puts "buf"
  // before "path" whatever order the code lists them in.
  EXPECT_EQ(hub_.calls()[0].payload,
            R"({"buf":{"__type__":"bytes","data":"YWJj"},"path":"/zone/sub/f.txt"})");

  // Empties the record, so that finding no calls afterwards shows the refusal came before anything
  // was sent.
  hub_.clear();
  auto partial = backend_->write_content("abc", "f.txt", kCtx, 5);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(),
            "RemoteBackend does not support partial writes (offset != 0); use sys_write at "
            "offset=0 or read-modify-write at the caller");
  EXPECT_TRUE(hub_.calls().empty());

  // Zero bytes is a valid write as long as the hub reports size 0, and an empty id addresses the
  // zone path itself.
  hub_.answer(R"({"result":{"size":0}})");
  ASSERT_TRUE(backend_->write_content("", "", kCtx, 0));
  EXPECT_EQ(last_payload()["buf"]["data"], "");
  EXPECT_EQ(last_payload()["path"], "/zone/sub");
}

// Each row is one hub reply to the same three-byte write, so only a reported size of 3 can
// succeed.
TEST_F(RemoteBackendTest, WriteReplyTable) {
  const struct {
    std::string reply;
    bool is_error;
    // When set, the write must succeed with this value; when nullopt, it must fail with the text
    // in `error`.
    std::optional<kernel::WriteResult> result;
    std::string error;
  } cases[] = {
      {R"({"result":{"etag":"e1","bytes_written":3}})", false, kernel::WriteResult{"e1", "e1", 3}, ""},
      {R"({"result":{"content_id":"","etag":"e1","size":3}})", false,
       kernel::WriteResult{"/zone/sub/f", "/zone/sub/f", 3}, ""},
      {R"({"result":{"content_id":7,"size":3}})", false,
       kernel::WriteResult{"/zone/sub/f", "/zone/sub/f", 3}, ""},
      {R"({"content_id":"x","size":3})", false, std::nullopt,
       "sys_write(/zone/sub/f): no result key in response"},
      {R"({})", false, std::nullopt, "sys_write(/zone/sub/f): no result key in response"},
      {R"({"result":{"size":-1,"bytes_written":3}})", false, std::nullopt,
       "sys_write(/zone/sub/f): response missing size"},
      {R"({"result":{"size":2.5}})", false, std::nullopt,
       "sys_write(/zone/sub/f): response missing size"},
      // The hub stored a different number of bytes than were sent: not a successful write.
      {R"({"result":{"size":2}})", false, std::nullopt,
       "sys_write(/zone/sub/f): hub reported size 2 for 3 bytes sent"},
      {"boom \xff!", true, std::nullopt, "sys_write(/zone/sub/f): boom \xef\xbf\xbd!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    hub_.answer(c.reply, c.is_error);
    auto w = backend_->write_content("xyz", "f", kCtx, 0);
    if (c.result) {
      ASSERT_TRUE(w) << w.error().to_string();
      EXPECT_EQ(*w, *c.result);
    } else {
      ASSERT_FALSE(w);
      // Malformed replies, size mismatches and errors flagged by the hub all surface as the same
      // kind; only the message differs.
      EXPECT_EQ(w.error().kind(), ObjectStoreError::Kind::IOError);
      EXPECT_EQ(w.error().message(), c.error);
    }
  }
}

// Covers the operations with little reply handling of their own, and those that never reach the
// hub.
TEST_F(RemoteBackendTest, SizeStatAndErrorMapping) {
  // The hub may send the size bare or wrapped in "result"; both must give the same number.
  for (const char* reply : {R"({"size":12})", R"({"result":{"size":12}})"}) {
    hub_.answer(reply);
    auto n = backend_->get_content_size("a");
    ASSERT_TRUE(n) << reply;
    EXPECT_EQ(*n, 12u);
  }
  EXPECT_EQ(last_payload(), json({{"path", "/zone/sub/a"}}));
  // A flagged error, a negative size and a reply that is not an object all have to end as
  // not_found.
  for (const auto& [reply, is_error] : std::vector<std::pair<std::string, bool>>{
           {"{}", true}, {R"({"size":-4})", false}, {"[3]", false}}) {
    hub_.answer(reply, is_error);
    auto n = backend_->get_content_size("a");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), ObjectStoreError::not_found("a")) << reply;  // the id as passed
  }

  // The one canned error answers all three calls below. Their messages name the mapped hub paths,
  // unlike not_found, which keeps the caller's name.
  hub_.answer("{}", true);
  EXPECT_EQ(backend_->mkdir("d", false).error().message(), "mkdir failed: /zone/sub/d");
  EXPECT_EQ(backend_->rmdir("d", true).error().message(), "rmdir failed: /zone/sub/d");
  EXPECT_EQ(backend_->rename("a", "/b").error().message(),
            "rename failed: /zone/sub/a -> /zone/sub/b");
  hub_.clear();
  // An empty body is not valid JSON, so success here shows that mkdir and rmdir do not parse the
  // reply.
  hub_.answer("");
  ASSERT_TRUE(backend_->mkdir("d", true));
  EXPECT_EQ(last_payload(), json({{"path", "/zone/sub/d"}, {"parents", true}, {"exist_ok", true}}));
  ASSERT_TRUE(backend_->rmdir("d", false));
  EXPECT_EQ(last_payload(), json({{"path", "/zone/sub/d"}, {"recursive", false}}));

  EXPECT_EQ(backend_->list_dir("").error(), ObjectStoreError::not_supported("list_dir"));
  EXPECT_EQ(backend_->stat("a").error(), ObjectStoreError::not_supported("stat"));
  EXPECT_EQ(backend_->copy_file("a", "b").error(), ObjectStoreError::not_supported("copy_file"));
  EXPECT_TRUE(backend_->delete_content("anything"));
  EXPECT_EQ(backend_->resolve_physical_path("a"), std::nullopt);
  // Just the mkdir and rmdir since the clear; the calls after them were answered locally.
  EXPECT_EQ(hub_.calls().size(), 2u);

  // No handler: the hub answers UNIMPLEMENTED; the transport's text is the message.
  FakeHub silent;
  auto t = kernel::RpcTransport::create(runtime_, silent.address(), "", std::nullopt, 5s);
  ASSERT_TRUE(t);
  // With an empty zone path "a" maps to "/a", which is the path expected in the message.
  RemoteBackend cut("", *t);
  auto r = cut.read_content("a", kCtx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ObjectStoreError::Kind::IOError);
  // Only the beginning is compared; the remaining text is left open.
  EXPECT_TRUE(r.error().message().starts_with("Read(/a): ")) << r.error().message();
}

// Runs the same delete with the hub saying true, then false; the answer alone decides between
// success and not_found.
TEST_F(RemoteBackendTest, DeleteFailsWhenTheHubRemovedNothing) {
  for (bool success : {true, false}) {
    // `success` is captured by value, so the handler keeps its own copy after the loop variable
    // changes or ends.
    hub_.on_delete([success](const auto&) {
      kernel::testing::hubvfs::DeleteResponse r;
      r.set_success(success);
      return r;
    });
    auto d = backend_->delete_file("gone.txt");
    EXPECT_EQ(d.has_value(), success);
    if (!success) {
      EXPECT_EQ(d.error(), ObjectStoreError::not_found("gone.txt"));
    }
  }
  // Both requests went out, so the miss was the hub's answer and not a local decision.
  ASSERT_EQ(hub_.deletes().size(), 2u);
  EXPECT_EQ(hub_.deletes()[0].path(), "/zone/sub/gone.txt");
  EXPECT_FALSE(hub_.deletes()[0].recursive());
  EXPECT_EQ(hub_.deletes()[0].auth_token(), "tok");
}

// ---- a full mount against an in-memory hub -------------------------------------------------

// Keeps rows and contents by hub path and answers the methods the remote pair uses.
class MemoryHub {
 public:
  // The handlers capture `this`, so the object must stay alive and in place while the hub may
  // still serve requests.
  explicit MemoryHub(FakeHub& hub) {
    hub.on_call([this](const HubCall& c) { return call(c); });
    hub.on_read([this](const kernel::testing::hubvfs::ReadRequest& req) {
      // The maps are shared by the three handlers and content(), so each of them holds mu_ while
      // touching them.
      std::lock_guard lock(mu_);
      kernel::testing::hubvfs::ReadResponse r;
      auto it = content_.find(req.path());
      if (it == content_.end()) {
        // A miss is a normal response with the error flag set, not a failed RPC.
        r.set_is_error(true);
        r.set_error_payload(R"({"code":-32007,"message":"not found"})");
      } else {
        r.set_content(it->second);
        r.set_size(it->second.size());
      }
      return r;
    });
    hub.on_delete([this](const kernel::testing::hubvfs::DeleteRequest& req) {
      std::lock_guard lock(mu_);
      kernel::testing::hubvfs::DeleteResponse r;
      // erase returns how many keys went, so a second delete of the same path reports false.
      r.set_success(content_.erase(req.path()) == 1);
      return r;
    });
  }

  // Returns a copy made under the lock, so a test can compare it while the hub keeps running.
  std::map<std::string, std::string> content() {
    std::lock_guard lock(mu_);
    return content_;
  }

 private:
  // Returns the reply text and its error flag. Contents and metadata rows live in separate maps:
  // sys_write and sys_rename touch only contents, sys_setattr and sys_unlink only rows.
  std::pair<std::string, bool> call(const HubCall& c) {
    std::lock_guard lock(mu_);
    const json p = json::parse(c.payload);
    const std::string not_found = R"({"code":-32007,"message":"not found"})";
    if (c.method == "sys_write") {
      const std::string path = p["path"].get<std::string>();
      auto bytes = crypto::base64_decode(p["buf"]["data"].get<std::string>());
      if (!bytes) return {R"({"code":-32004,"message":"bad base64"})", true};
      content_[path] = std::string(bytes->begin(), bytes->end());
      // Reports the decoded size, which must match what the backend sent or the write is refused.
      // The path doubles as the content id.
      return {json{{"result", {{"content_id", path}, {"size", bytes->size()}}}}.dump(), false};
    }
    if (c.method == "sys_rename") {
      auto it = content_.find(p["old_path"].get<std::string>());
      if (it == content_.end()) return {not_found, true};
      // Inserting into a std::map leaves iterators valid, so `it` can still be erased afterwards.
      content_[p["new_path"].get<std::string>()] = it->second;
      content_.erase(it);
      return {"{}", false};
    }
    if (c.method == "sys_setattr") {
      // The whole request is kept as the row, so a later stat or listing returns the fields
      // exactly as they were sent.
      rows_[p["path"].get<std::string>()] = p;
      return {"{}", false};
    }
    // A row wins over content. It is returned inside "result", while a path with content only gets
    // a bare {"size":n}, so both reply shapes occur.
    if (c.method == "sys_stat") {
      auto it = rows_.find(p["path"].get<std::string>());
      if (it == rows_.end()) {
        auto ct = content_.find(p["path"].get<std::string>());
        if (ct == content_.end()) return {not_found, true};
        return {json{{"size", ct->second.size()}}.dump(), false};
      }
      return {json{{"result", it->second}}.dump(), false};
    }
    if (c.method == "sys_unlink") {
      return {json{{"hit", rows_.erase(p["path"].get<std::string>()) == 1}}.dump(), false};
    }
    if (c.method == "sys_readdir") {
      const std::string prefix = p["path"].get<std::string>();
      json files = json::array();
      for (const auto& [path, row] : rows_) {
        // A plain text prefix match, so entries at any depth below the path are listed; a trailing
        // slash in the request keeps out siblings.
        if (path.starts_with(prefix)) files.push_back(row);
      }
      return {json{{"files", files}}.dump(), false};
    }
    // The reply is a bare JSON true or false and looks at rows only.
    if (c.method == "access") return {json(rows_.contains(p["path"].get<std::string>())).dump(), false};
    // An unexpected method gets an error reply, so a test that relies on it fails visibly.
    return {R"({"code":-32603,"message":"unknown method"})", true};
  }

  std::mutex mu_;
  std::map<std::string, json> rows_;
  std::map<std::string, std::string> content_;
};

// Takes one file through write, stat, list, rename and delete, keeping content and metadata in
// step by hand, as the two stores are called separately.
TEST(RemoteMount, RoundTripThroughTheProviderBuiltPair) {
  FakeHub hub;
  ASSERT_TRUE(hub.running());
  // Declared before any request is made, so the handlers are in place when the first one arrives.
  MemoryHub memory(hub);
  auto runtime = kernel::testing::hub_test_runtime();
  kernel::BackendSpec spec;
  spec.backend_type = "remote";
  spec.backend_params = {{"server_address", "grpc://" + hub.address()},
                         {"remote_auth_token", "mount-token"},
                         {"remote_timeout", "5"}};
  spec.kernel_runtime = runtime;
  spec.mount_path = "/mnt/hub";
  DefaultObjectStoreProvider provider;
  auto built = provider.build(spec);
  ASSERT_TRUE(built) << built.error();
  // References into `built`, which therefore has to outlive every use of them.
  auto& backend = *built->backend;
  auto& meta = *built->metastore;

  // write + metadata row
  auto w = backend.write_content("hello", "a.txt", kCtx, 0);
  ASSERT_TRUE(w) << w.error().to_string();
  // The id is the full hub path MemoryHub echoes, which shows that the mount path was used as the
  // zone path.
  EXPECT_EQ(w->content_id, "/mnt/hub/a.txt");
  EXPECT_EQ(w->size, 5u);
  kernel::FileMetadata row;
  row.path = "/mnt/hub/a.txt";
  row.size = 5;
  row.content_id = w->content_id;
  row.version = 1;
  // Content alone creates no row; this put is what makes the file visible to get, exists and list.
  ASSERT_TRUE(meta.put(row.path, row));

  // read and stat
  EXPECT_EQ(backend.read_content("a.txt", kCtx).value_or("?"), "hello");
  EXPECT_EQ(backend.get_content_size("a.txt").value_or(0), 5u);
  // A second metastore on the same transport has seen none of the earlier puts, so what it returns
  // must have come from the hub.
  auto fresh = std::make_shared<kernel::RemoteMetaStore>(
      std::dynamic_pointer_cast<RemoteBackend>(built->backend)->transport());
  auto st = fresh->get("/mnt/hub/a.txt");  // asks the hub, not a cache
  ASSERT_TRUE(st && st->has_value());
  EXPECT_EQ(**st, row);
  EXPECT_TRUE(fresh->exists("/mnt/hub/a.txt").value_or(false));

  // list
  auto listed = fresh->list("/mnt/hub/");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, "/mnt/hub/a.txt");

  // rename content and row
  ASSERT_TRUE(backend.rename("a.txt", "b.txt"));
  // The backend's rename moved only the content, so the row needs its own rename.
  ASSERT_TRUE(meta.rename_path("/mnt/hub/a.txt", "/mnt/hub/b.txt", false));
  // Comparing the whole map also shows that nothing is left under the old name.
  EXPECT_EQ(memory.content(), (std::map<std::string, std::string>{{"/mnt/hub/b.txt", "hello"}}));
  EXPECT_FALSE(meta.get("/mnt/hub/a.txt").value().has_value());
  EXPECT_EQ(meta.get("/mnt/hub/b.txt").value().value().path, "/mnt/hub/b.txt");
  EXPECT_EQ(backend.read_content("b.txt", kCtx).value_or("?"), "hello");
  EXPECT_FALSE(backend.read_content("a.txt", kCtx));

  // delete content and row; a second delete finds nothing
  ASSERT_TRUE(backend.delete_file("b.txt"));
  EXPECT_EQ(meta.remove("/mnt/hub/b.txt").value_or(false), true);
  EXPECT_TRUE(memory.content().empty());
  EXPECT_EQ(backend.delete_file("b.txt").error(), ObjectStoreError::not_found("b.txt"));
  // The fallback is the opposite of the expected value, so a failed call cannot pass for "nothing
  // removed".
  EXPECT_EQ(meta.remove("/mnt/hub/b.txt").value_or(true), false);
  EXPECT_TRUE(fresh->list("/mnt/hub/").value().empty());
  // Both the row and the content are gone by now; either one alone would still have given sys_stat
  // a size to report.
  EXPECT_EQ(backend.get_content_size("b.txt").error(), ObjectStoreError::not_found("b.txt"));

  // every request carried the mount's token
  for (const auto& c : hub.calls()) EXPECT_EQ(c.auth_token, "mount-token") << c.method;
  for (const auto& r : hub.reads()) EXPECT_EQ(r.auth_token(), "mount-token");
}

}  // namespace
}  // namespace torvi::backends
