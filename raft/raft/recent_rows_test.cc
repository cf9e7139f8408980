/*
 * Runs scripted cases, each against a fresh RecentRows: the steps are applied in order, then every
 * wanted key is looked up and its bytes compared, with nullopt for a key that must be missing. The
 * cases cover eviction, rewriting, erasing, clearing and the size limit.
 */
#include "raft/raft/recent_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvi::raft {
namespace {

// One bucket, so every key competes for the same two slots.
TEST(RecentRows, KeepsTheTwoKeysWrittenLastAndForgetsWhatIsErasedOrCleared) {
  using Step = std::pair<char, std::string>;  // 'p' put key=bytes, 'e' erase key, 'c' clear
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  // The size cases sit on both sides of the limit: a one-byte key with 1023 bytes totals 1024 and
  // is kept, while 1024 bytes make 1025 and the put just erases. In the "counts as written last"
  // case the puts take stamps 1 to 4, so c finds a at 3 and b at 2, and replaces b.
  const std::vector<Case> cases = {
      {"two keys are both kept", {{'p', "a=1"}, {'p', "b=2"}}, {{"a", "1"}, {"b", "2"}}},
      {"a third key takes the slot written longest ago",
       {{'p', "a=1"}, {'p', "b=2"}, {'p', "c=3"}},
       {{"a", std::nullopt}, {"b", "2"}, {"c", "3"}}},
      {"a key written again keeps its own slot, and the other key stays",
       {{'p', "y=1"}, {'p', "x=2"}, {'p', "x=3"}},
       {{"y", "1"}, {"x", "3"}}},
      {"a key written again counts as written last",
       {{'p', "a=1"}, {'p', "b=2"}, {'p', "a=4"}, {'p', "c=5"}},
       {{"a", "4"}, {"b", std::nullopt}, {"c", "5"}}},
      {"shorter bytes replace longer ones whole",
       {{'p', "a=long bytes"}, {'p', "a=s"}},
       {{"a", "s"}}},
      {"an erased key is gone and the other stays",
       {{'p', "a=1"}, {'p', "b=2"}, {'e', "a"}, {'e', "never"}},
       {{"a", std::nullopt}, {"b", "2"}}},
      {"a cleared table keeps nothing",
       {{'p', "a=1"}, {'p', "b=2"}, {'c', ""}},
       {{"a", std::nullopt}, {"b", std::nullopt}}},
      {"an erase before any put", {{'e', "a"}, {'c', ""}}, {{"a", std::nullopt}}},
      {"a row too large to keep takes the older bytes of its key away",
       {{'p', "a=1"}, {'p', "b=2"}, {'p', "a=" + std::string(RecentRows::kMaxKept, 'x')}},
       {{"a", std::nullopt}, {"b", "2"}}},
      {"a row just small enough is kept",
       {{'p', "a=" + std::string(RecentRows::kMaxKept - 1, 'x')}},
       {{"a", std::string(RecentRows::kMaxKept - 1, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecentRows t(1);
    for (const auto& [op, arg] : c.steps) {
      if (op == 'p') {
        // The first '=' ends the key. The bytes get a string of their own because the span handed
        // to put points into it.
        const auto eq = arg.find('=');
        const std::string bytes = arg.substr(eq + 1);
        t.put(arg.substr(0, eq),
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      } else if (op == 'e') {
        t.erase(arg);
      } else {
        t.clear();
      }
    }
    for (const auto& [key, bytes] : c.want) {
      // Starts with leftover content, so a get that appended instead of replacing would fail the
      // comparison.
      std::vector<std::uint8_t> out{9, 9, 9};
      const bool found = t.get(key, out);
      EXPECT_EQ(found, bytes.has_value()) << key;
      if (bytes) {
        EXPECT_EQ(std::string(out.begin(), out.end()), *bytes) << key;
      }
    }
  }
}

}  // namespace
}  // namespace torvi::raft
