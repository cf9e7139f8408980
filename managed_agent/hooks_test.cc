/*
 * Pins down who may change files under a session's workspace, and how a bounded stream behaves
 * once it is full. The first test feeds a table of paths and callers to one hook and compares the
 * verdict and the exact refusal text. The second fills two streams of equal size, one per mode;
 * its offsets carry over from step to step, so its statements cannot be reordered.
 */
#include <gtest/gtest.h>

#include "managed_agent/tunnel_stream.h"
#include "managed_agent/workspace_boundary_hook.h"

namespace torvi::managed_agent {
namespace {

using kernel::StreamError;

TEST(WorkspaceBoundary, OnlyTheOwnerChangesItsWorkspace) {
  const std::string a = "pid-aaaaaaaaaaaa";
  const std::string b = "pid-bbbbbbbbbbbb";
  // The refusal names the normalized path, which is why the "//" spelling below expects this same
  // text.
  const std::string refusal_b =
      "EPERM at /proc/" + a + "/workspace/f.txt: This workspace is owned by pid '" + a +
      "'. You are '" + b + "'. To send a message about this workspace, write to: /proc/" + a +
      "/workspace/chat-with-me (or address the owner directly at /proc/" + a + "/chat-with-me).";
  struct Case {
    std::string name;
    kernel::HookKind kind;
    std::string path;
    std::string agent;
    std::string refusal;  // empty: allowed
  };
  const std::string ws = "/proc/" + a + "/workspace/";
  const std::vector<Case> cases = {
      {"another agent writes a file", kernel::HookKind::WriteBefore, ws + "f.txt", b, refusal_b},
      {"the owner writes it", kernel::HookKind::WriteBefore, ws + "f.txt", a, ""},
      {"a caller that is no agent", kernel::HookKind::WriteBefore, ws + "f.txt", "", ""},
      {"the workspace mailbox link", kernel::HookKind::WriteBefore, ws + "chat-with-me", b, ""},
      {"the workspace without its slash", kernel::HookKind::WriteBefore, "/proc/" + a + "/workspace",
       b, ""},
      {"the owner's own mailbox", kernel::HookKind::WriteBefore, "/proc/" + a + "/chat-with-me", b,
       ""},
      {"another agent deletes", kernel::HookKind::Delete, ws + "f.txt", b, refusal_b},
      {"another agent reads", kernel::HookKind::ReadBefore, ws + "f.txt", b, ""},
      {"rename out of the workspace", kernel::HookKind::Rename, ws + "f.txt", b, refusal_b},
      {"rename from elsewhere", kernel::HookKind::Rename, "/tmp/x", b, ""},
      {"system paths", kernel::HookKind::WriteBefore, "/__sys__/proc/" + a + "/workspace/x", b, ""},
      {"// spelling", kernel::HookKind::WriteBefore, "/proc//" + a + "//workspace/./f.txt", b,
       refusal_b},
      {"/./ spelling of the mailbox", kernel::HookKind::WriteBefore,
       "/proc/" + a + "/./workspace//chat-with-me", b, ""},
      {"empty owner", kernel::HookKind::WriteBefore, "/proc//workspace/x", b, ""},
  };
  WorkspaceBoundaryHook hook;
  for (const auto& c : cases) {
    kernel::HookContext ctx;
    ctx.kind = c.kind;
    ctx.path = c.path;
    // Lies in the owner's workspace, so "rename from elsewhere" shows that a rename into it
    // passes: the source path decides.
    ctx.dest_path = "/proc/" + a + "/workspace/g";
    ctx.identity.agent_id = c.agent;
    auto v = hook.on_pre(ctx);
    if (c.refusal.empty()) {
      EXPECT_TRUE(std::holds_alternative<kernel::HookPass>(v)) << c.name;
    } else {
      // ASSERT stops the test here on a pass, since std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<kernel::HookRefuse>(v)) << c.name;
      EXPECT_EQ(std::get<kernel::HookRefuse>(v).message, c.refusal) << c.name;
    }
  }
}

TEST(TunnelStream, OutputEvictsOldestInputFreesOnlyWhatWasConsumed) {
  // Room for three 10-byte entries (14 bytes each with their length).
  TunnelStreamBackend out(45, TunnelStreamBackend::Mode::EvictOldest);
  TunnelStreamBackend in(45, TunnelStreamBackend::Mode::FreeConsumed);
  const std::string e(10, 'e');
  for (auto* s : {&out, &in}) {
    // Offsets count the 4-byte length too: the entries start at 0, 14 and 28, and the next one
    // would start at 42.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(s->push(e), std::uint64_t(14 * i));
  }
  // Output: the fourth entry pushes out the first; a reader behind learns where to go on.
  ASSERT_EQ(out.push(e), 42u);
  EXPECT_EQ(out.read_at(0).error(), StreamError::truncated(14, 0));
  EXPECT_EQ(out.earliest_offset(), 14u);
  EXPECT_EQ(out.read_at(14)->next_offset, 28u);
  // Three entries remain, from 14 up to 56. The end itself reads as empty, one past it is invalid,
  // and so is 20, which falls inside the entry at 14.
  EXPECT_EQ(out.read_at(56).error(), StreamError::empty());
  EXPECT_EQ(out.read_at(57).error(), StreamError::invalid_offset(57, 56));
  EXPECT_EQ(out.read_at(20).error(), StreamError::invalid_offset(20, 56));
  // 42 bytes and their length take 46, more than the whole capacity of 45, so no eviction could
  // make room.
  EXPECT_EQ(out.push(std::string(42, 'x')).error(), StreamError::oversized(42, 45));
  // Input: a writer ahead of the consumer is refused, nothing is dropped.
  EXPECT_EQ(in.push(e).error().kind, StreamError::Kind::Full);
  EXPECT_EQ(in.read_at(0)->payload, e);
  // Releasing the first entry brings the use from 42 down to 28 bytes, so 14 more fit. The new
  // entry still gets offset 42: offsets are not reused.
  in.release_before(14);
  EXPECT_EQ(in.push(e), 42u);
  EXPECT_EQ(in.read_at(14)->payload, e);
  in.close();
  EXPECT_EQ(in.push(e).error().kind, StreamError::Kind::Closed);
  EXPECT_EQ(in.read_at(56).error(), StreamError::closed_empty());
  // Counts accepted pushes, three and then one after the release; the released entry still counts,
  // the two refused ones do not.
  EXPECT_EQ(in.msg_count(), 4u);
}

}  // namespace
}  // namespace torvi::managed_agent
