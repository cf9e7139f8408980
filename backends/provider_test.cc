#include "backends/provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backends/storage/path_local.h"

namespace torvi::backends {
namespace {

namespace fs = std::filesystem;

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvi-prov-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  kernel::BackendRequest request(std::string type, std::map<std::string, std::string> params) {
    return {std::move(type), std::move(params)};
  }

  fs::path base_;
  DefaultObjectStoreProvider provider_;
};

TEST_F(ProviderTest, UnknownKinds) {
  for (const char* type : {"Remote", "path-local", "s3", "", "PATH_LOCAL"}) {
    auto r = provider_.build(request(type, {{"local_root", base_.string()}}));
    ASSERT_FALSE(r) << type;
    EXPECT_EQ(r.error(), "unknown backend_type: '" + std::string(type) + "'");
  }
}

TEST_F(ProviderTest, PathLocalOptions) {
  for (const auto& params : std::vector<std::map<std::string, std::string>>{{}, {{"local_root", ""}}}) {
    auto r = provider_.build(request("path_local", params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "path_local requires local_root");
  }
  const struct {
    std::optional<std::string> flag;
    bool on;
  } cases[] = {{"1", true},       {"yes", true}, {"true", true},       {"TRUE", false},
               {"on", false},     {"0", false},  {std::nullopt, false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    const fs::path root = base_ / ("m" + std::to_string(n++)) / "nested";
    std::map<std::string, std::string> params{{"local_root", root.string()}};
    if (c.flag) params["fsync"] = *c.flag;
    auto r = provider_.build(request("path_local", params));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->metastore, nullptr);
    auto* backend = dynamic_cast<PathLocalBackend*>(r->backend.get());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->name(), "path_local");
    EXPECT_EQ(backend->fsync_enabled(), c.on) << c.flag.value_or("(absent)");
    EXPECT_EQ(backend->root(), root);
    EXPECT_TRUE(fs::is_directory(root));
  }
}

TEST_F(ProviderTest, PathLocalRootThatCannotBeCreated) {
  std::ofstream(base_ / "plain") << "x";
  const std::string root = (base_ / "plain" / "below").string();
  auto r = provider_.build(request("path_local", {{"local_root", root}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("path_local init at '" + root + "': ")) << r.error();
  EXPECT_GT(r.error().size(), ("path_local init at '" + root + "': ").size());
}

TEST_F(ProviderTest, RemoteNeedsAnAddressAndIsNotBuiltHereYet) {
  auto r = provider_.build(request("remote", {{"server_address", ""}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "remote requires server_address");
  auto later = provider_.build(request("remote", {{"server_address", "127.0.0.1:2126"}}));
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace torvi::backends
