/*
 * Checks the reader of a zone's search capabilities in two steps: the parser alone, on a table of
 * texts that must either give an exact struct or fail, and then the file lookup, on a temporary
 * directory with one good zone, one broken one and files that only a malformed zone id could
 * reach.
 */
#include "raft/raft/search_caps.h"

#include <gtest/gtest.h>

#include <fstream>

#include "raft/transport/certgen_testutil.h"

namespace torvi::raft {
namespace {

TEST(SearchCaps, ParseTable) {
  SearchCapabilitiesInfo edge{"edge", {"keyword", "vector"}, "m", 384, true};
  // Starts from the defaults, so the row using it proves that a negative dimension is kept as it
  // stands.
  SearchCapabilitiesInfo minus_one;
  minus_one.embedding_dimensions = -1;
  const std::string full =
      R"({"device_tier":"edge","search_modes":["keyword","vector"],"embedding_model":"m","embedding_dimensions":384,)"
      R"("has_graph":true,"extra":{"nested":[1,{"x":null}]}})";
  struct Row {
    std::string name;
    std::string text;
    std::optional<SearchCapabilitiesInfo> expected;  // none: invalid
  };
  // 4294967296 is 2^32: cut to 32 bits it would become 0 and pass for the defaults, so the parser
  // must refuse it.
  const std::vector<Row> rows = {
      {"object with an unknown key", full, edge},
      {"blanks around", "  \n" + full + "\t ", edge},
      {"missing has_graph",
       R"({"device_tier":"edge","search_modes":[],"embedding_model":"m","embedding_dimensions":384})", std::nullopt},
      {"key twice",
       R"({"device_tier":"a","device_tier":"b","search_modes":[],"embedding_model":"","embedding_dimensions":0,"has_graph":false})",
       std::nullopt},
      {"fraction", R"(["server",["keyword"],"",3.5,false])", std::nullopt},
      {"beyond i32", R"(["server",["keyword"],"",4294967296,false])", std::nullopt},
      {"minus one", R"(["server",["keyword"],"",-1,false])", minus_one},
      {"array equal to the defaults", R"(["server",["keyword"],"",0,false])", SearchCapabilitiesInfo{}},
      {"short array", R"(["server",["keyword"],"",0])", std::nullopt},
      {"boolean as text", R"(["server",["keyword"],"",0,"false"])", std::nullopt},
      {"mode not a string", R"(["server",[1],"",0,false])", std::nullopt},
      {"trailing characters", R"(["server",["keyword"],"",0,false] x)", std::nullopt},
      {"not a struct", "42", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_search_caps(row.text);
    if (row.expected) {
      // Ends the test at the first failure, because the next line dereferences the result.
      ASSERT_TRUE(parsed) << parsed.error().to_string();
      EXPECT_EQ(*parsed, *row.expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

TEST(SearchCaps, ReadsOnlyFilesOfAcceptableZones) {
  transport::testutil::TempDir dir;
  std::filesystem::create_directories(dir.path / "alpha");
  transport::testutil::write(dir.path / "alpha" / "search_caps.json", R"(["edge",[],"",1,true])");
  std::filesystem::create_directories(dir.path / "bad");
  transport::testutil::write(dir.path / "bad" / "search_caps.json", "{");
  // A file a crafted id could reach outside the zone directories.
  transport::testutil::write(dir.path / "search_caps.json", R"(["edge",[],"",1,true])");

  auto alpha = read_search_caps(dir.path, "alpha");
  ASSERT_TRUE(alpha);
  EXPECT_EQ(alpha->device_tier, "edge");
  EXPECT_FALSE(read_search_caps(dir.path, "bad"));
  EXPECT_FALSE(read_search_caps(dir.path, "gamma"));  // no file
  // The base is the alpha directory here, so an unchecked "" or "." would find alpha's own file
  // and ".." the one above it; a result for these would show that the id was not tested first.
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a/b", "A1b", std::string(64, 'a')}) {
    EXPECT_FALSE(read_search_caps(dir.path / "alpha", id)) << id;
  }
  EXPECT_FALSE(read_search_caps(dir.path, "root"));  // admitted, but has no file
}

}  // namespace
}  // namespace torvi::raft
