/*
 * Runs tables of input text through both parsers and compares whole results, so an unexpected
 * mount or dropped item fails a case just as a missing one does.
 */
#include "raft/federation/topology.h"

#include <gtest/gtest.h>

namespace torvi::raft::topology {
namespace {

TEST(Topology, Zones) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The last case keeps "b" before "a": the result follows first appearance, not sort order, and
  // the second "b" is skipped without moving the first.
  const std::vector<Case> cases = {
      {" root, team-a ,,root ,\tteam-b", {"root", "team-a", "team-b"}},
      {"", {}},
      {"   ", {}},
      {",,,", {}},
      {"\xc2\xa0z\xe3\x80\x80", {"z"}},  // no-break and ideographic spaces trimmed
      {"b,a,b", {"b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_zones_str(c.text), c.want);
  }
}

TEST(Topology, Mounts) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> mounts;
    std::vector<DroppedMount> dropped;
    bool saw_entries;
  };
  // Where an item has several faults the first check decides: "=" lacks both path and zone but is
  // reported for its path. In " , ," the items trim to nothing, so saw_entries stays false and
  // nothing is dropped.
  const std::vector<Case> cases = {
      {" /a = za , /b=  zb ", {{"/a", "za"}, {"/b", "zb"}}, {}, true},
      {"/a=one,/a=two", {{"/a", "two"}}, {}, true},
      {"/z=1,/a=2,/m=3", {{"/a", "2"}, {"/m", "3"}, {"/z", "1"}}, {}, true},
      {"/a=b=c", {{"/a", "b=c"}}, {}, true},
      {"a=z", {}, {{"a=z", std::string(kNotAbsolute)}}, true},
      {"=z", {}, {{"=z", std::string(kEmptyPath)}}, true},
      {" /a= ", {}, {{"/a=", std::string(kEmptyZone)}}, true},
      {"/a=", {}, {{"/a=", std::string(kEmptyZone)}}, true},
      {" /a ", {}, {{"/a", std::string(kMissingSeparator)}}, true},
      {"=", {}, {{"=", std::string(kEmptyPath)}}, true},
      {" , ,", {}, {}, false},
      {"", {}, {}, false},
      {"x,/ok=z", {{"/ok", "z"}}, {{"x", std::string(kMissingSeparator)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_mounts_str(c.text), (ParsedMounts{c.dropped, c.mounts, c.saw_entries}));
  }
  // The reasons, verbatim.
  EXPECT_EQ(kMissingSeparator, "missing '=' separator between path and zone id");
  // Spelled out because the table above compares with the constants themselves and would pass with
  // any wording.
  EXPECT_EQ(kEmptyPath, "empty path before '='");
  EXPECT_EQ(kEmptyZone, "empty zone id after '='");
  EXPECT_EQ(kNotAbsolute,
            "path does not start with '/' — on Windows MSYS / Git Bash the shell rewrites "
            "absolute Unix paths into Windows paths before exec; set MSYS_NO_PATHCONV=1 or "
            "single-quote the env value");
}

}  // namespace
}  // namespace torvi::raft::topology
