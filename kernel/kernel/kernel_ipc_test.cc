/*
 * These tests drive pipes, streams and agents through a real Kernel and check both the answer of a
 * call and what it leaves in the metastore. Most build a fresh kernel, so the same paths can recur
 * without state leaking between tests. Failures are compared by their rendered text or their kind,
 * which makes the wording of several errors part of the contract. The ownership test replaces the
 * coordinator with a stub, so that membership and reachability of other nodes are decided by the
 * test alone.
 */
#include <future>

#include <gtest/gtest.h>

#include "contracts/operation_context.h"
#include "kernel/core/agents.h"
#include "kernel/core/pipe.h"
#include "kernel/core/stream.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/syscall_testutil.h"

namespace torvi::kernel {
namespace {

using namespace std::chrono_literals;

// The stream tests write with this one identity, so when two writes get different answers the
// cause is the kernel's state or its permission provider, not the caller.
contracts::OperationContext caller() {
  return contracts::OperationContext::make("u", "root", false, std::nullopt, false);
}

// Decides by the kind of access alone: path and context are ignored, and anything is_write does
// not cover is allowed.
class RefuseWrites : public PermissionProvider {
 public:
  std::expected<void, KernelError> check(std::string_view, Access access,
                                         const contracts::OperationContext&) override {
    if (is_write(access)) return std::unexpected(KernelError::permission_denied("no"));
    return {};
  }
};

TEST(KernelPipes, CreateWritesTheRowAndRefusesASecondPipe) {
  auto k = Kernel::create();
  ASSERT_TRUE(k->create_pipe("/p", 10));
  auto row = k->metastore_get("/p").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->entry_type, 3);
  EXPECT_EQ(row->size, 10u);
  EXPECT_EQ(row->zone_id, "root");

  // A second create leaves both the pipe and its row alone.
  ASSERT_TRUE(k->pipes().get("/p")->push("kept"));
  // The different capacity matters: had the second create rewritten the row, its size would now be
  // 99 and not 10.
  auto again = k->create_pipe("/p", 99);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), R"(PipeExists("/p"))");
  EXPECT_EQ(k->metastore_get("/p").value()->size, 10u);
  EXPECT_EQ(k->pipe_read_nowait("/p").value(), std::optional<std::string>("kept"));
  // An open pipe with nothing in it is a success holding no message, not an error.
  EXPECT_EQ(k->pipe_read_nowait("/p").value(), std::nullopt);
}

TEST(KernelPipes, DestroyRemovesPipeAndRowButNothingForUnknownPaths) {
  auto k = Kernel::create();
  // A row with no pipe behind it: destroy_pipe must fail on the missing pipe before it touches the
  // row.
  FileMetadata other = k->new_file_metadata("/q", "root", 0, 1, std::nullopt, 0, 1, std::nullopt,
                                            std::nullopt, std::nullopt);
  ASSERT_TRUE(k->metastore_put("/q", other));
  auto missing = k->destroy_pipe("/q");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), R"(PipeNotFound("/q"))");
  EXPECT_TRUE(k->metastore_get("/q").value());

  ASSERT_TRUE(k->create_pipe("/p", 8));
  // This reference keeps the pipe object alive past its removal, so the test can see that
  // destroying also closes it for those who still hold it.
  auto held = k->pipes().get("/p");
  ASSERT_TRUE(k->destroy_pipe("/p"));
  EXPECT_FALSE(k->metastore_get("/p").value());
  EXPECT_TRUE(held->is_closed());
  EXPECT_EQ(k->pipe_read_nowait("/p").error().to_string(), R"(PipeNotFound("/p"))");
}

TEST(KernelPipes, BlockingReadEndsOnCloseAndClosedPipesRefuseWrites) {
  auto k = Kernel::create();
  ASSERT_TRUE(k->create_pipe("/p", 16));
  // The close may land before the reader starts or while it waits; both must end in PipeClosed.
  // The reader's own limit of 20000 ms also bounds the future's destructor, which waits for the
  // thread if an assertion leaves the test early.
  auto reader = std::async(std::launch::async, [&] { return k->pipe_read_blocking("/p", 20000); });
  ASSERT_TRUE(k->close_pipe("/p"));
  ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reader.get().error().to_string(), R"(PipeClosed("/p"))");
  auto push = k->pipes().get("/p")->push("x");
  // The pipe's own error carries a message and no path, so after both conversions the text differs
  // from that of a failed read, which names "/p".
  EXPECT_EQ(from_pipe_error(PipeManagerError::from_backend(push.error())).to_string(),
            R"(PipeClosed("write to closed pipe"))");
  EXPECT_EQ(k->close_pipe("/none").error().to_string(), R"(PipeNotFound("/none"))");

  ASSERT_TRUE(k->create_pipe("/r", 16));
  k->close_all_pipes();
  // Closing all pipes leaves them registered: the lookup still finds "/r", and a read reports it
  // closed, not missing.
  EXPECT_TRUE(k->pipes().get("/r")->is_closed());
  EXPECT_EQ(k->pipe_read_blocking("/r", 10).error().to_string(), R"(PipeClosed("/r"))");
}

TEST(KernelStreams, WritesPassThePermissionCheckAndDestroyRemovesTheRow) {
  auto k = Kernel::create();
  ASSERT_TRUE(k->streams().create("/s", 64));
  EXPECT_EQ(k->stream_write_nowait("/s", "abc", caller()), 0u);
  // The second number is the offset to read next. The three bytes of "abc" move it from 0 to 7, so
  // a frame takes four bytes more than its payload.
  EXPECT_EQ(k->stream_read_at_blocking("/s", 0, 10).value(), (StreamRead{"abc", 7}));
  // Offset 7 is the tail, where no frame exists yet, so the read waits its 10 ms and gives up.
  EXPECT_EQ(k->stream_read_at_blocking("/s", 7, 10).error().to_string(),
            R"(WouldBlock("stream read timeout"))");
  EXPECT_EQ(k->stream_write_nowait("/none", "x", caller()).error().to_string(),
            R"(StreamNotFound("/none"))");

  k->set_permission_provider(std::make_shared<RefuseWrites>());
  auto refused = k->stream_write_nowait("/s", "def", caller());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), KernelError::Kind::PermissionDenied);
  // The tail has not moved from 7, which shows the refused frame was never appended.
  EXPECT_EQ(k->streams().tail("/s"), 7u);

  FileMetadata row = k->new_file_metadata("/s", "root", 4, 64, std::nullopt, 0, 1, std::nullopt,
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(k->metastore_put("/s", row));
  ASSERT_TRUE(k->destroy_stream("/s"));
  EXPECT_FALSE(k->metastore_get("/s").value());
  // The stream is gone by now, so this row stands alone when the second destroy runs.
  ASSERT_TRUE(k->metastore_put("/s", row));
  EXPECT_EQ(k->destroy_stream("/s").error().to_string(), R"(StreamNotFound("/s"))");
  EXPECT_TRUE(k->metastore_get("/s").value());  // no stream: the row is left alone
}

// The non-waiting stream write puts a frame into a pipe as one message.
TEST(KernelStreams, AFrameWrittenToAPipeIsOneMessage) {
  auto k = Kernel::create();
  ASSERT_TRUE(k->create_pipe("/p", 64));
  auto first = k->stream_write_nowait("/p", "abc", caller());
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(k->pipe_read_nowait("/p").value(), std::optional<std::string>("abc"));
  // Starts as a success so that the loop condition lets the first write through.
  std::expected<std::uint64_t, KernelError> full = 0;
  // A hundred frames of ten bytes are 1000 bytes against a capacity of 64, so a refusal must come
  // well before the limit, which only keeps a failing test from looping forever.
  for (int i = 0; i < 100 && full; ++i) full = k->stream_write_nowait("/p", "0123456789", caller());
  ASSERT_FALSE(full.has_value());  // no room: the frame did not land
  // A full target is reported as StreamFull even when it is a pipe, whereas a closed one below
  // keeps the pipe's own kind.
  EXPECT_EQ(full.error().kind(), KernelError::Kind::StreamFull);
  ASSERT_TRUE(k->close_pipe("/p"));
  auto closed = k->stream_write_nowait("/p", "y", caller());
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().kind(), KernelError::Kind::PipeClosed);
}

// A cluster in which this node is node 1: node 2 is a member at the address its zone last
// committed, which answers or not; node 3 left the zone.
class Members final : public NoopDistributedCoordinator {
 public:
  // Shared by all members; the test flips it between rows while the kernel holds the same object.
  bool answers = true;
  CoordResult<ClusterInfo> cluster_info(std::string_view zone) override {
    ClusterInfo info;
    info.zone_id = std::string(zone);
    info.node_id = 1;
    return info;
  }
  CoordResult<std::optional<ClusterMember>> zone_member(std::string_view, std::uint64_t id) override {
    if (id == 1 || id == 2) return std::optional<ClusterMember>(ClusterMember{id, "127.0.0.1:" + std::to_string(id) + "000"});
    return std::optional<ClusterMember>();
  }
  bool member_answers(const ClusterMember&, std::string_view) override { return answers; }
};

TEST(KernelOwners, TheOwnerIsANodeNamedByItsIdAndCommittedAddress) {
  testing::MountedKernel m;
  auto& k = m.kernel;
  auto members = std::make_shared<Members>();
  k->set_distributed_coordinator(members);
  auto row = [&](const std::string& path, const std::string& owner) {
    FileMetadata r = k->new_file_metadata(path, "root", DT_PIPE, 8, std::nullopt, 0, 1, std::nullopt,
                                          std::nullopt, std::nullopt);
    r.owner_id = owner;
    // Differs on purpose from the committed address, so a sentence naming port 9 instead of 2000
    // would show that the stale address was used.
    r.last_writer_address = "127.0.0.1:9";  // where the owner was when it made the object
    return r;
  };
  struct Row {
    std::string name;
    std::string owner;
    bool answers;
    std::optional<std::string> sentence;  // none: this node serves it
    // What owner_gone must answer. It is true only for the node that left: a member that fails to
    // answer may come back, so its row must be kept.
    bool gone;
  };
  const std::vector<Row> rows{
      {"this node, made at another address", "node:1", true, std::nullopt, false},
      {"a member that answers", "node:2", true, "/p is served by node 2 (127.0.0.1:2000); call it there", false},
      {"a member that does not answer", "node:2", false,
       "/p is served by node 2 (127.0.0.1:2000), which does not answer", false},
      {"a node that left the zone", "node:3", true,
       "/p is served by node 3, which is no longer a member of zone 'root': nothing serves it, and a "
       "Delete removes its row",
       true},
      {"an owner mark that is no id", "node:x", true, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    members->answers = r.answers;
    auto said = k->served_elsewhere("/p", row("/p", r.owner));
    // Checked first because the sentence is dereferenced below; the streamed text shows an
    // unexpected refusal.
    ASSERT_EQ(said.has_value(), r.sentence.has_value()) << (said ? said->to_string() : "");
    if (said) {
      EXPECT_EQ(said->kind(), KernelError::Kind::ServedElsewhere);
      EXPECT_EQ(said->message(), *r.sentence);
    }
    EXPECT_EQ(k->owner_gone("/p", row("/p", r.owner)), r.gone);
  }

  // The stale row of an owner gone for good goes through this node; a live owner's does not.
  for (const auto& [owner, removed] : std::vector<std::pair<std::string, bool>>{{"node:2", false}, {"node:3", true}}) {
    SCOPED_TRACE(owner);
    ASSERT_TRUE(k->metastore_put("/q", row("/q", owner)));
    auto del = k->sys_unlink("/q", m.ctx, false);
    // A failed call and a call that reports no success both count as not removed.
    EXPECT_EQ(del.has_value() && del->success, removed) << (del ? "" : del.error().to_string());
    EXPECT_EQ(k->metastore_get("/q").value().has_value(), !removed);
    (void)k->metastore_delete("/q");
  }
}

TEST(KernelAgents, RegistryIsPartOfTheKernel) {
  auto k = Kernel::create();
  auto d = k->agents().spawn(SpawnRequest{});
  ASSERT_TRUE(d);
  EXPECT_TRUE(k->agents().get(d->pid));
}

}  // namespace
}  // namespace torvi::kernel
