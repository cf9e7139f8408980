#include "raft/blob_fetcher/blob_fetcher.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <map>
#include <mutex>

#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"
#include "kernel/core/memory_meta_store.h"
#include "lib/rt/runtime.h"
#include "lib/rt/wait_here.h"

namespace torvi::raft {
namespace {

using namespace std::chrono_literals;

// Content under keys in memory; reads counted per key.
class MemoryBackend final : public kernel::ObjectStore {
 public:
  explicit MemoryBackend(std::map<std::string, std::string> content) : content_(std::move(content)) {}
  std::string_view name() const override { return "memory"; }
  kernel::ObjectResult<kernel::WriteResult> write_content(std::string_view, std::string_view,
                                                          const contracts::OperationContext&, std::uint64_t) override {
    return std::unexpected(kernel::ObjectStoreError::not_supported("write_content"));
  }
  kernel::ObjectResult<std::string> read_content(std::string_view key, const contracts::OperationContext&) override {
    std::lock_guard lock(mu_);
    asked.emplace_back(key);
    auto it = content_.find(std::string(key));
    if (it == content_.end()) return std::unexpected(kernel::ObjectStoreError::not_found(std::string(key)));
    return it->second;
  }
  kernel::ObjectResult<void> rmdir(std::string_view, bool) override { return {}; }
  kernel::ObjectResult<void> delete_file(std::string_view) override { return {}; }
  kernel::ObjectResult<std::vector<std::string>> list_dir(std::string_view) override {
    return std::vector<std::string>{};
  }
  kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view key) override {
    return std::unexpected(kernel::ObjectStoreError::not_found(std::string(key)));
  }
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> content_;
};

std::expected<std::string, std::string> read(BlobFetcher& fetcher, std::string id) {
  auto runtime = *rt::Runtime::create({.name = "blob-test", .worker_threads = 1});
  auto f = runtime->handle().spawn([&fetcher, id]() { return fetcher.read(id); });
  if (f.wait_for(30s) != std::future_status::ready) std::abort();
  auto out = f.get();
  runtime->shutdown();
  return out;
}

const std::string kHash(64, 'a');

TEST(KernelBlobFetcher, RoutedPathFirstThenOnlyContentHashesScanEveryBackend) {
  auto k = kernel::Kernel::create();
  auto docs = std::make_shared<MemoryBackend>(std::map<std::string, std::string>{{"report.txt", "routed bytes"}});
  auto other = std::make_shared<MemoryBackend>(
      std::map<std::string, std::string>{{kHash, "hashed bytes"}, {"/docs/secret.txt", "not for this path"}});
  kernel::MountEntry docs_mount;
  docs_mount.backend = docs;
  k->router()->add("/docs", "root", docs_mount);
  kernel::MountEntry other_mount;
  other_mount.backend = other;
  k->router()->add("/other", "root", other_mount);
  KernelBlobFetcher fetcher(k);
  struct Row {
    std::string id;
    std::expected<std::string, std::string> want;
  } rows[] = {
      {"/docs/report.txt", std::string("routed bytes")},
      {kHash, std::string("hashed bytes")},
      // A path is never tried as a key on backends it was not routed to.
      {"/docs/secret.txt", std::unexpected(std::string("read_content(/docs/secret.txt): not found"))},
      {std::string(64, 'A'), std::unexpected("read_content(" + std::string(64, 'A') + "): not found")},
      {"", std::unexpected(std::string("empty content_id"))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(read(fetcher, row.id), row.want);
  }
  EXPECT_EQ(std::count(other->asked.begin(), other->asked.end(), "/docs/secret.txt"), 0);
  // A content hash that no backend holds: the last backend's error.
  const std::string missing(64, 'b');
  auto r = read(fetcher, missing);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(missing), std::string::npos) << r.error();
}

// A path whose row records a content id is read under that id on its routed backend, never
// under the path's own key (which may hold older bytes).
TEST(KernelBlobFetcher, RecordedContentIdIsTheRoutedKey) {
  auto k = kernel::Kernel::create();
  auto docs = std::make_shared<MemoryBackend>(std::map<std::string, std::string>{
      {"blobs/7f", "recorded bytes"}, {"stored.txt", "stale bytes"}, {"plain.txt", "path bytes"}});
  kernel::MountEntry docs_mount;
  docs_mount.backend = docs;
  k->router()->add("/docs", "root", docs_mount);
  kernel::FileMetadata row;
  row.content_id = "blobs/7f";
  ASSERT_TRUE(k->metastore_put("/docs/stored.txt", row).has_value());
  kernel::FileMetadata no_id;  // a row without a content id: the path is the key
  ASSERT_TRUE(k->metastore_put("/docs/plain.txt", no_id).has_value());
  KernelBlobFetcher fetcher(k);
  struct Row {
    std::string id;
    std::string want;
    std::string asked;
  } rows[] = {
      {"/docs/stored.txt", "recorded bytes", "blobs/7f"},
      {"/docs/plain.txt", "path bytes", "plain.txt"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    docs->asked.clear();
    EXPECT_EQ(read(fetcher, r.id), r.want);
    EXPECT_EQ(docs->asked, std::vector<std::string>{r.asked});
  }
}

// The row that names a path's content key is read from a store that may wait (a replica behind
// its apply): a thread that must not wait reads no bytes, not even the path's own (which may be
// older), and leaves the read to one that may; there the recorded key is read.
TEST(KernelBlobFetcher, AContentKeyLookUpThatWouldWaitReadsNothingWhereNoWaitIsAllowed) {
  class BehindItsApply final : public kernel::MemoryMetaStore {
   public:
    kernel::MetaResult<std::optional<kernel::FileMetadata>> get(std::string_view path) override {
      if (!rt::may_wait_here()) return std::unexpected(kernel::MetaStoreError::io("would wait"));
      return MemoryMetaStore::get(path);
    }
  };
  auto k = kernel::Kernel::create();
  auto docs = std::make_shared<MemoryBackend>(
      std::map<std::string, std::string>{{"blobs/7f", "recorded bytes"}, {"stored.txt", "older bytes"}});
  auto rows = std::make_shared<BehindItsApply>();
  kernel::FileMetadata row;
  row.content_id = "blobs/7f";
  ASSERT_TRUE(rows->put("/docs/stored.txt", row).has_value());
  kernel::MountEntry docs_mount;
  docs_mount.backend = docs;
  docs_mount.metastore = rows;
  k->router()->add("/docs", "root", docs_mount);
  KernelBlobFetcher fetcher(k);
  {
    rt::NoWaitScope no_wait;
    auto here = fetcher.read_here("/docs/stored.txt");
    EXPECT_TRUE(rt::wait_refused());
    EXPECT_TRUE(!here || !*here) << **here;
  }
  EXPECT_TRUE(docs->asked.empty()) << docs->asked.front();
  EXPECT_EQ(read(fetcher, "/docs/stored.txt"), "recorded bytes");
}

// A content key is served from the federation cache wherever (or whether) this node mounts the
// zone it was written to; no other text reaches the cache without a zone mount routing it there.
TEST(KernelBlobFetcher, AContentKeyIsServedFromTheFederationCacheWithoutAMount) {
  auto k = kernel::Kernel::create();
  const std::string key = "/docs/.torvi-content/0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b";
  auto cache = std::make_shared<MemoryBackend>(
      std::map<std::string, std::string>{{key, "kept bytes"}, {"/docs/plain.txt", "by path"}});
  k->set_federation_cache(cache);
  KernelBlobFetcher fetcher(k);
  EXPECT_EQ(read(fetcher, key), std::string("kept bytes"));
  EXPECT_EQ(read(fetcher, "/docs/plain.txt"),
            std::unexpected(std::string("read_content(/docs/plain.txt): no local backends")));
  EXPECT_EQ(cache->asked, std::vector<std::string>{key});
}

// Every kind of key a peer may ask by, on one node: which store answers, in which order the
// stores are asked until one holds it, and the text of a miss.
TEST(KernelBlobFetcher, EachKindOfKeyIsAnsweredByTheStoreThatHoldsIt) {
  auto k = kernel::Kernel::create();
  const std::string uuid_a = "0b5d7a3e-6f1c-4d2a-9e8b-1c2d3e4f5a6b",
                    uuid_b = "1c6e8b4f-7a2d-4e3b-8f9c-2d3e4f5a6b7c",
                    uuid_c = "2d7f9c5a-8b3e-4f4c-9a0d-3e4f5a6b7c8d",
                    uuid_d = "3e8a0d6b-9c4f-4a5d-8b1e-4f5a6b7c8d9e";
  const std::string zone_key = "/shared/.torvi-content/" + uuid_b;       // under a zone mount here
  const std::string away_key = "/elsewhere/.torvi-content/" + uuid_c;    // under no mount here
  const std::string docs_key = "/docs/.torvi-content/" + uuid_a;         // on a mounted backend too
  const std::string cached_docs_key = "/docs/.torvi-content/" + uuid_d;  // in the cache alone
  auto docs = std::make_shared<MemoryBackend>(
      std::map<std::string, std::string>{{"report.txt", "routed bytes"},
                                         {"blobs/7f", "recorded bytes"},
                                         {"stored.txt", "stale bytes"},
                                         {".torvi-content/" + uuid_a, "mounted content bytes"}});
  auto other = std::make_shared<MemoryBackend>(std::map<std::string, std::string>{
      {kHash, "hashed bytes"}, {"/docs/secret.txt", "not for this path"}});
  auto cache = std::make_shared<MemoryBackend>(
      std::map<std::string, std::string>{{zone_key, "zone bytes"},
                                         {away_key, "kept bytes"},
                                         {docs_key, "cached copy"},
                                         {cached_docs_key, "cached only"},
                                         {"/shared/plain.txt", "by path"}});
  kernel::MountEntry docs_mount;
  docs_mount.backend = docs;
  k->router()->add("/docs", "root", docs_mount);
  kernel::MountEntry other_mount;
  other_mount.backend = other;
  k->router()->add("/other", "root", other_mount);
  k->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
  k->set_federation_cache(cache);
  kernel::FileMetadata row;
  row.content_id = "blobs/7f";
  ASSERT_TRUE(k->metastore_put("/docs/stored.txt", row).has_value());
  KernelBlobFetcher fetcher(k);
  using Asked = std::vector<std::string>;
  const std::string missing_hash(64, 'b');
  const std::string missing_key =
      "/shared/.torvi-content/" + std::string("4f9b1e7c-0d5a-4b6e-9c2f-5a6b7c8d9e0f");
  struct Row {
    std::string id;
    std::expected<std::string, std::string> want;
    Asked docs, other, cache;  // asked of each store, in order
  } rows[] = {
      {zone_key, std::string("zone bytes"), {}, {}, {zone_key}},
      {away_key, std::string("kept bytes"), {}, {}, {away_key}},
      // The backend the key routes to comes before the cache.
      {docs_key, std::string("mounted content bytes"), {".torvi-content/" + uuid_a}, {}, {}},
      {cached_docs_key,
       std::string("cached only"),
       {".torvi-content/" + uuid_d},
       {},
       {cached_docs_key}},
      {"/docs/report.txt", std::string("routed bytes"), {"report.txt"}, {}, {}},
      {"/docs/stored.txt", std::string("recorded bytes"), {"blobs/7f"}, {}, {}},
      // A path under a zone mount is asked of the cache as it is.
      {"/shared/plain.txt", std::string("by path"), {}, {}, {"/shared/plain.txt"}},
      // Only a content key reaches the cache outside a zone mount; a path never reaches a backend
      // it was not routed to.
      {"/docs/secret.txt",
       std::unexpected(std::string("read_content(/docs/secret.txt): not found")),
       {"secret.txt"},
       {},
       {}},
      {"/nowhere/file",
       std::unexpected(std::string("read_content(/nowhere/file): not found")),
       {},
       {},
       {}},
      {missing_key, std::unexpected("read_content(" + missing_key + "): not found"), {}, {}, {}},
      {std::string(64, 'A'),
       std::unexpected("read_content(" + std::string(64, 'A') + "): not found"),
       {},
       {},
       {}},
      {missing_hash,
       std::unexpected(kernel::ObjectStoreError::not_found(missing_hash).to_string()),
       {},
       {},
       {}},
      {"", std::unexpected(std::string("empty content_id")), {}, {}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    docs->asked.clear();
    other->asked.clear();
    cache->asked.clear();
    EXPECT_EQ(read(fetcher, r.id), r.want);
    // A miss asks every store that might hold the key, and no other; what a hit asks is fixed.
    if (!r.want) {
      EXPECT_EQ(std::count(cache->asked.begin(), cache->asked.end(), r.id) > 0,
                kernel::is_federated_content_key(r.id));
      EXPECT_EQ(std::count(other->asked.begin(), other->asked.end(), r.id) > 0,
                is_content_hash_id(r.id));
      continue;
    }
    EXPECT_EQ(docs->asked, r.docs);
    EXPECT_EQ(other->asked, r.other);
    EXPECT_EQ(cache->asked, r.cache);
  }
  // A content hash is asked of every backend until one holds it, and never of the cache.
  docs->asked.clear();
  cache->asked.clear();
  EXPECT_EQ(read(fetcher, kHash), std::string("hashed bytes"));
  EXPECT_LE(docs->asked.size(), 1u);
  EXPECT_TRUE(cache->asked.empty());
}

// The federation cache resolves a key as a path beside every zone's bytes: a relative key or one
// with ".." or empty components is never asked of it, so no peer's text reaches past the mount
// its key names.
TEST(KernelBlobFetcher, OnlyCanonicalAbsoluteKeysReachTheFederationCache) {
  auto k = kernel::Kernel::create();
  const std::string id = "1c6e8b4f-7a2d-4e3b-8f9c-2d3e4f5a6b7c";
  const std::vector<std::string> odd = {
      "secret/.torvi-content/" + id,
      "/shared/../secret/.torvi-content/" + id,
      "/shared/./../secret/.torvi-content/" + id,
      "//secret/.torvi-content/" + id,
      "/shared/../secret/plain.txt",
  };
  std::map<std::string, std::string> held{{"/secret/.torvi-content/" + id, "zone secret's bytes"}};
  for (const auto& key : odd) held[key] = "zone secret's bytes";
  auto cache = std::make_shared<MemoryBackend>(held);
  k->router()->add_federation_mount("/shared", "root", nullptr, "shared", false);
  k->set_federation_cache(cache);
  KernelBlobFetcher fetcher(k);
  for (const auto& key : odd) {
    SCOPED_TRACE(key);
    cache->asked.clear();
    EXPECT_FALSE(read(fetcher, key).has_value());
    EXPECT_TRUE(cache->asked.empty());
  }
  // The canonical key itself is served as before.
  EXPECT_EQ(read(fetcher, "/secret/.torvi-content/" + id), std::string("zone secret's bytes"));
}

TEST(KernelBlobFetcher, NoMountsNoBackends) {
  auto k = kernel::Kernel::create();
  KernelBlobFetcher fetcher(k);
  EXPECT_EQ(read(fetcher, kHash), std::unexpected("read_content(" + kHash + "): no local backends"));
}

TEST(BlobFetcherInstall, FillsTheParkedSlotOnlyAndReplacesAnEarlierFetcher) {
  auto k = kernel::Kernel::create();
  blob_fetcher_handler::install(k);  // nothing parked: nothing happens
  k->stash_blob_fetcher_slot(std::any(42));
  blob_fetcher_handler::install(k);  // another kind: dropped
  blob_fetcher_handler::install(k);  // and gone
  auto slot = std::make_shared<BlobFetcherSlot>();
  k->stash_blob_fetcher_slot(slot);
  blob_fetcher_handler::install(k);
  auto first = slot->get();
  ASSERT_NE(first, nullptr);
  k->stash_blob_fetcher_slot(slot);
  blob_fetcher_handler::install(k);
  EXPECT_NE(slot->get(), first);
  EXPECT_NE(slot->get(), nullptr);
}

}  // namespace
}  // namespace torvi::raft
