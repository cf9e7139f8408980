// The data handlers against a kernel with in-memory stores.
#include <gtest/gtest.h>

#include "contracts/operation_context.h"
#include "kernel/abc/meta_store.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/pipe.h"
#include "kernel/core/vfs_router.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/syscall_types.h"
#include "proto/vfs.pb.h"
#include "transport/grpc/large_field.h"
#include "transport/grpc/unary_call.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::transport {
namespace {

namespace vfs = ::torvi::grpc::vfs;
using testutil::call_raw;
using testutil::RawResult;
using testutil::ServerOptions;
using testutil::VfsTestServer;

// The method name is appended directly, so the trailing slash is needed: "Write" gives the full
// call path /torvi.grpc.vfs.TorviVFSService/Write.
const std::string kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

// GoogleTest builds a new fixture object for each test, so each one starts with its own server and
// kernel, and paths such as /p or /s can recur across tests without clashing. The helpers only
// build a request and hand back the reply; whether an error in that reply is expected is left to
// the test.
class VfsData : public ::testing::Test {
 protected:
  // Sends the serialized request as raw bytes and requires transport status 0, because a
  // file-level failure is expected inside the reply, in is_error and error_payload. The checks are
  // EXPECT, since GoogleTest's ASSERT macros need a function returning void. When no response
  // arrives, the caller gets a default message, whose is_error is false, so the status check here
  // is what reports that failure.
  template <typename Resp>
  Resp call(const std::string& method, const google::protobuf::Message& request) {
    auto raw = call_raw(server.channel(), kPrefix + method, {request.SerializeAsString()});
    Resp resp;
    EXPECT_EQ(raw.code, 0) << method << ": " << raw.message;
    if (raw.response) {
      EXPECT_TRUE(resp.ParseFromString(*raw.response));
    }
    return resp;
  }
  vfs::WriteResponse write(const std::string& path, const std::string& content) {
    vfs::WriteRequest req;
    req.set_path(path);
    req.set_content(content);
    return call<vfs::WriteResponse>("Write", req);
  }
  // The zero defaults mean a read that does not wait and that starts at the beginning. The offset
  // matters for streams, where it takes a value returned by an earlier append.
  vfs::ReadResponse read(const std::string& path, std::uint64_t timeout_ms = 0,
                         std::uint64_t offset = 0) {
    vfs::ReadRequest req;
    req.set_path(path);
    req.set_timeout_ms(timeout_ms);
    req.set_offset(offset);
    // Sent with each read made through this helper. The tests still expect the content stored at
    // the path, and the content id from its own write, so a handler that began to select content
    // by this field would fail them.
    req.set_content_id("ignored");
    return call<vfs::ReadResponse>("Read", req);
  }
  vfs::StatResponse stat(const std::string& path, const std::string& zone = "") {
    vfs::StatRequest req;
    req.set_path(path);
    req.set_zone_id(zone);
    return call<vfs::StatResponse>("Stat", req);
  }
  // A limit of 0 means no limit: ten files come back as ten entries. With from_peer set, the limit
  // is not applied and a missing path gives an empty listing instead of an error; MkdirAndReaddir
  // pins both.
  vfs::ReaddirResponse readdir(const std::string& path, std::uint32_t limit = 0,
                               bool from_peer = false) {
    vfs::ReaddirRequest req;
    req.set_path(path);
    req.set_limit(limit);
    req.set_from_peer(from_peer);
    return call<vfs::ReaddirResponse>("Readdir", req);
  }
  vfs::MkdirResponse mkdir(const std::string& path, bool parents, bool exist_ok) {
    vfs::MkdirRequest req;
    req.set_path(path);
    req.set_parents(parents);
    req.set_exist_ok(exist_ok);
    return call<vfs::MkdirResponse>("Mkdir", req);
  }
  vfs::StreamWriteResponse append(const std::string& path, const std::string& data) {
    vfs::StreamWriteRequest req;
    req.set_path(path);
    req.set_data(data);
    return call<vfs::StreamWriteResponse>("StreamWriteNowait", req);
  }
  // Finds the number by text search, not by parsing the JSON. The key with its quotes and colon is
  // 7 characters, and stoi stops at the comma, so {"code":-32007,"message":"/nope"} gives -32007.
  // An empty payload gives 0, which equals none of the codes tested here.
  static int code_of(const std::string& payload) {
    auto at = payload.find("\"code\":");
    return at == std::string::npos ? 0 : std::stoi(payload.substr(at + 7));
  }

  // Tests also reach through server.kernel to set up what they do not create over the wire, such
  // as pipes, streams and federation mounts.
  VfsTestServer server;
};

TEST_F(VfsData, WriteReadStat) {
  auto w = write("/a.txt", "hello");
  EXPECT_FALSE(w.is_error()) << w.error_payload();
  EXPECT_EQ(w.size(), 5u);
  // The generation starts at 1 for a new path and rises by one per write; the overwrite below
  // expects 2.
  EXPECT_EQ(w.gen(), 1u);
  EXPECT_FALSE(w.content_id().empty());

  auto r = read("/a.txt");
  EXPECT_FALSE(r.is_error()) << r.error_payload();
  EXPECT_EQ(r.content(), "hello");
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.content_id(), w.content_id());
  // The field tracks presence, so a regular file must leave it unset, which a client can tell
  // apart from an offset of 0.
  EXPECT_FALSE(r.has_stream_next_offset());

  // Writing zero bytes is a real write: the file stays, its generation advances, and a later read
  // succeeds with size 0 instead of reporting a missing path.
  auto w2 = write("/a.txt", "");
  EXPECT_FALSE(w2.is_error());
  EXPECT_EQ(w2.gen(), 2u);
  auto empty = read("/a.txt");
  EXPECT_FALSE(empty.is_error());
  EXPECT_EQ(empty.content(), "");
  EXPECT_EQ(empty.size(), 0u);

  auto s = stat("/a.txt");
  EXPECT_TRUE(s.found());
  EXPECT_FALSE(s.is_error());
  EXPECT_EQ(s.path(), "/a.txt");
  EXPECT_FALSE(s.is_directory());

  // Stat and Read treat a missing path differently. Stat answers found = false with no error and
  // its other fields unset, while Read below answers an error with code -32007 and the path as its
  // message.
  auto missing = stat("/nope");
  EXPECT_FALSE(missing.found());
  EXPECT_FALSE(missing.is_error());
  EXPECT_EQ(missing.path(), "");
  EXPECT_EQ(missing.error_payload(), "");
  EXPECT_FALSE(missing.has_created_at_ms());

  auto gone = read("/nope");
  EXPECT_TRUE(gone.is_error());
  EXPECT_EQ(gone.error_payload(), R"({"code":-32007,"message":"/nope"})");
  EXPECT_EQ(gone.content(), "");
}

TEST_F(VfsData, BadPathsAreRefusedInTheReply) {
  // The third path is built with an explicit length of 4 because the plain literal would stop at
  // the NUL and become "/a", which is a valid path. The others are a relative path, one with a
  // parent step, and the empty string.
  for (const std::string& path :
       {std::string("relative"), std::string("/a/../b"), std::string("/a\0b", 4), std::string()}) {
    auto w = write(path, "x");
    EXPECT_TRUE(w.is_error()) << path;
    EXPECT_EQ(code_of(w.error_payload()), -32004) << w.error_payload();
  }
  EXPECT_EQ(write("relative", "x").error_payload(),
            R"({"code":-32004,"message":"Path must start with /"})");
}

TEST_F(VfsData, MkdirAndReaddir) {
  auto made = mkdir("/d", false, false);
  EXPECT_TRUE(made.hit());
  EXPECT_FALSE(made.is_error()) << made.error_payload();
  // Without exist_ok a second Mkdir is an error and hit is false. With it, the same call on the
  // existing directory reports a hit, so callers that only want the directory to be there can
  // repeat it.
  auto again = mkdir("/d", false, false);
  EXPECT_FALSE(again.hit());
  EXPECT_TRUE(again.is_error());
  // The raw string needs the j delimiter because the payload itself contains a closing parenthesis
  // followed by a quote, which would end a plain R"(...)" literal early. The backslashes are part
  // of the expected JSON.
  EXPECT_EQ(again.error_payload(),
            R"j({"code":-32603,"message":"IOError(\"Directory already exists: /d\")"})j");
  EXPECT_TRUE(mkdir("/d", false, true).hit());

  auto dir = stat("/d");
  EXPECT_TRUE(dir.found());
  EXPECT_TRUE(dir.is_directory());
  EXPECT_EQ(dir.mime_type(), "inode/directory");

  auto empty = readdir("/d");
  EXPECT_FALSE(empty.is_error()) << empty.error_payload();
  EXPECT_EQ(empty.entries_size(), 0);

  // ASSERT stops the test at the first failed write, so the counts below are only checked against
  // exactly ten files.
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(write("/d/f" + std::to_string(i), "x").is_error());
  }
  EXPECT_EQ(readdir("/d").entries_size(), 10);
  EXPECT_EQ(readdir("/d", 3).entries_size(), 3);
  // A listing asked for by a peer is complete: the limit of 3 is passed but all ten names come
  // back.
  EXPECT_EQ(readdir("/d", 3, true).entries_size(), 10);

  // Listing a file and listing a missing path are separate errors, -32004 and -32007, so a client
  // can tell "exists but is not a directory" from "not there".
  auto file = readdir("/d/f1");
  EXPECT_TRUE(file.is_error());
  EXPECT_EQ(file.error_payload(), R"({"code":-32004,"message":"not a directory: /d/f1"})");
  auto missing = readdir("/missing");
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(missing.error_payload(), R"({"code":-32007,"message":"/missing"})");
  // The same missing path asked for with from_peer is an empty success, in contrast to the -32007
  // just above.
  auto peer = readdir("/missing", 0, true);
  EXPECT_FALSE(peer.is_error());
  EXPECT_EQ(peer.entries_size(), 0);
}

// A federated mount without a local backend: what the peers answer, and an I/O error (not a
// missing path or an empty directory) when none of them could.
TEST_F(VfsData, FederatedStatAndReaddirReportUnreachablePeers) {
  // Stands in for the peers with three kinds of answer: an unexpected value when none could be
  // reached, an empty optional when a peer answered that nothing is there, and a filled one for
  // /fed/f. The handlers must keep the first two apart, and this test checks that they do.
  class Peers : public kernel::NoopDistributedCoordinator {
   public:
    kernel::CoordResult<std::optional<kernel::ObjectStat>> peer_stat(
        const kernel::KernelRef&, std::string_view, std::string_view path) override {
      // The prefix match covers both /fed/down.txt, used for Stat, and /fed/down, used for
      // Readdir.
      if (path.starts_with("/fed/down") || path == "/fed")
        return std::unexpected(std::string("every peer failed"));
      if (path == "/fed/f") return std::optional(kernel::ObjectStat{3, false});
      return std::optional<kernel::ObjectStat>{};
    }
    kernel::CoordResult<std::optional<std::vector<kernel::PeerDirEntry>>> peer_list_dir(
        const kernel::KernelRef&, std::string_view, std::string_view path) override {
      if (path.starts_with("/fed/down") || path == "/fed")
        return std::unexpected(std::string("every peer failed"));
      // An empty optional, not an empty vector: it means no such directory, which is why Readdir
      // on /fed/nothing is expected to give -32007 instead of a listing with no entries.
      return std::optional<std::vector<kernel::PeerDirEntry>>{};
    }
  };
  // The coordinator has to be in place before the first call under /fed, because the answers
  // checked below come from it.
  server.kernel->set_distributed_coordinator(std::make_shared<Peers>());
  server.kernel->router()->add_federation_mount("/fed", "root", nullptr, "fz", false);

  auto found = stat("/fed/f");
  EXPECT_TRUE(found.found());
  EXPECT_EQ(found.size(), 3u);
  EXPECT_FALSE(stat("/fed/nothing").found());  // a reachable peer's "nothing there"
  auto missing = readdir("/fed/nothing");
  EXPECT_EQ(missing.error_payload(), R"({"code":-32007,"message":"/fed/nothing"})");

  struct Case {
    std::string method;
    std::string path;
    std::string payload;
  };
  // The payload shows how the text is built up: the peer's own "every peer failed" is prefixed
  // with the operation and path, then wrapped as an IOError under code -32603.
  const std::vector<Case> cases = {
      {"Stat", "/fed/down.txt",
       R"j({"code":-32603,"message":"IOError(\"peer stat(/fed/down.txt): every peer failed\")"})j"},
      {"Readdir", "/fed/down",
       R"j({"code":-32603,"message":"IOError(\"peer list_dir(/fed/down): every peer failed\")"})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    if (c.method == "Stat") {
      auto r = stat(c.path);
      EXPECT_FALSE(r.found());
      EXPECT_TRUE(r.is_error());
      EXPECT_EQ(r.error_payload(), c.payload);
    } else {
      auto r = readdir(c.path);
      EXPECT_TRUE(r.is_error());
      EXPECT_EQ(r.entries_size(), 0);
      EXPECT_EQ(r.error_payload(), c.payload);
    }
  }
}

TEST_F(VfsData, RenameDeleteCopy) {
  ASSERT_FALSE(write("/src", "abc").is_error());
  ASSERT_FALSE(write("/taken", "zzz").is_error());

  // Rename does not replace an existing destination. The source must survive the refusal, which
  // the next rename proves by moving /src successfully.
  vfs::RenameRequest onto;
  onto.set_path("/src");
  onto.set_new_path("/taken");
  auto clash = call<vfs::RenameResponse>("Rename", onto);
  EXPECT_TRUE(clash.is_error());
  EXPECT_EQ(
      clash.error_payload(),
      R"j({"code":-32603,"message":"FileExists(\"Destination path already exists: /taken\")"})j");
  // A refused rename leaves the old size unset instead of sending 0, which would read as the size
  // of an empty file.
  EXPECT_FALSE(clash.has_old_size());

  vfs::RenameRequest move;
  move.set_path("/src");
  move.set_new_path("/moved");
  auto moved = call<vfs::RenameResponse>("Rename", move);
  EXPECT_FALSE(moved.is_error()) << moved.error_payload();
  EXPECT_TRUE(moved.hit());
  EXPECT_TRUE(moved.success());
  EXPECT_EQ(read("/moved").content(), "abc");

  vfs::CopyRequest cp;
  cp.set_src("/moved");
  cp.set_dst("/copy");
  auto copied = call<vfs::CopyResponse>("Copy", cp);
  EXPECT_FALSE(copied.is_error()) << copied.error_payload();
  EXPECT_TRUE(copied.success());
  EXPECT_EQ(copied.path(), "/copy");
  EXPECT_EQ(copied.size(), 3u);
  EXPECT_EQ(read("/copy").content(), "abc");

  // The request is reused with only its source changed, so the destination is still /copy, which
  // exists by now. The error must be the missing source's -32007, and the later delete still finds
  // 3 bytes at /copy.
  cp.set_src("/no-such");
  auto missing = call<vfs::CopyResponse>("Copy", cp);
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(code_of(missing.error_payload()), -32007);
  EXPECT_FALSE(missing.success());
  EXPECT_FALSE(missing.has_content_id());

  vfs::DeleteRequest del;
  del.set_path("/copy");
  auto deleted = call<vfs::DeleteResponse>("Delete", del);
  EXPECT_FALSE(deleted.is_error()) << deleted.error_payload();
  EXPECT_TRUE(deleted.success());
  EXPECT_EQ(deleted.path(), "/copy");
  // The reply gives the size of the file that was removed, 3 for "abc".
  EXPECT_EQ(deleted.size(), 3u);
  EXPECT_FALSE(stat("/copy").found());
  // Sends the identical request again. Deleting a path that is already gone does not count as
  // success.
  auto again = call<vfs::DeleteResponse>("Delete", del);
  EXPECT_FALSE(again.success());

  // A directory with entries goes only with `recursive`; without it the operating-system kind.
  ASSERT_FALSE(mkdir("/n", false, false).is_error());
  ASSERT_FALSE(write("/n/f", "x").is_error());
  del.set_path("/n");
  auto full = call<vfs::DeleteResponse>("Delete", del);
  EXPECT_TRUE(full.is_error());
  EXPECT_EQ(full.error_payload(),
            R"j({"code":-32603,"message":"IOError(\"Directory not empty: /n\")"})j");
  // The refusal must come before anything is removed: the entry inside the directory is still
  // readable.
  EXPECT_EQ(read("/n/f").content(), "x");
}

// Reads of every kind in turn, several times over: each reply holds its own read's fields and
// nothing of the reply sent before it (a stream's next offset, content, a content id).
TEST_F(VfsData, EachReadReplyHoldsOnlyItsOwnRead) {
  // The write replies are kept because the expected reads are built from their content ids and
  // generations, which the test does not hard-code.
  const auto a = write("/a", "hello");
  const std::string big(70 * 1024, 'b');  // leaves around the encoding
  const auto b = write("/big", big);
  const auto e = write("/e", "");
  ASSERT_TRUE(server.kernel->create_pipe("/p", 1024).has_value());
  // A stream is created by setting the entry type on its path through sys_setattr, with its
  // capacity in bytes; the pipe above has a call of its own.
  kernel::SetattrRequest s;
  s.path = "/s";
  s.entry_type = kernel::DT_STREAM;
  s.capacity = 64;
  ASSERT_TRUE(server.kernel->sys_setattr(s).has_value());
  const auto one = append("/s", "one");
  const auto two = append("/s", "two");
  ASSERT_FALSE(a.is_error() || b.is_error() || e.is_error() || one.is_error() || two.is_error());

  // Builds the full reply expected for a regular file. It leaves the stream offset unset, so one
  // left over from an earlier stream read would show up as a difference.
  auto file = [](const vfs::WriteResponse& w, const std::string& content) {
    vfs::ReadResponse r;
    r.set_content(content);
    r.set_content_id(w.content_id());
    r.set_size(content.size());
    r.set_gen(w.gen());
    r.set_entry_type(kernel::DT_REG);
    return r;
  };
  // A stream read returns a single entry, so reading at the first offset gives "one" and not
  // "onetwo". The next offset is where the second append landed. No content id or generation is
  // expected.
  vfs::ReadResponse stream_entry;
  stream_entry.set_content("one");
  stream_entry.set_size(3);
  stream_entry.set_entry_type(kernel::DT_STREAM);
  stream_entry.set_stream_next_offset(two.offset());
  // Only the entry type is set: an empty pipe must not carry over the content, size or content id
  // of the file read just before it.
  vfs::ReadResponse empty_pipe;
  empty_pipe.set_entry_type(kernel::DT_PIPE);
  struct Case {
    std::string path;
    std::uint64_t offset;
    vfs::ReadResponse want;
  };
  // The order is the point of the list. A stream read comes before a file, a file with content
  // before an empty pipe, and the 70 KiB file before an empty one, so a field that was not reset
  // would show in the next reply.
  const std::vector<Case> cases = {
      {"/s", one.offset(), stream_entry}, {"/a", 0, file(a, "hello")}, {"/p", 0, empty_pipe},
      {"/big", 0, file(b, big)},          {"/e", 0, file(e, "")},      {"/a", 0, file(a, "hello")},
  };
  // The rounds can repeat because the reads change nothing: reading a stream at a given offset
  // does not consume the entry, and the pipe stays empty. From the second round on, the stream
  // read also follows an error reply.
  for (int round = 0; round < 4; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " in round " + std::to_string(round));
      const auto got = read(c.path, 0, c.offset);
      // The text form is cut to 300 characters so that a mismatch on /big does not print 70 KiB;
      // the next line compares the content in full.
      EXPECT_EQ(got.ShortDebugString().substr(0, 300), c.want.ShortDebugString().substr(0, 300));
      EXPECT_EQ(got.content(), c.want.content());
    }
    auto missing = read("/none");
    EXPECT_TRUE(missing.is_error());
    EXPECT_TRUE(missing.content().empty() && missing.content_id().empty());
    EXPECT_FALSE(missing.has_stream_next_offset());
  }
}

TEST_F(VfsData, PipesAndStreams) {
  vfs::IpcPathRequest has;
  has.set_path("/p");
  EXPECT_FALSE(call<vfs::IpcHasResponse>("HasPipe", has).hit());
  ASSERT_TRUE(server.kernel->create_pipe("/p", 1024).has_value());
  EXPECT_TRUE(call<vfs::IpcHasResponse>("HasPipe", has).hit());
  has.set_path("//p/");  // another spelling of the same path
  EXPECT_TRUE(call<vfs::IpcHasResponse>("HasPipe", has).hit());
  // HasPipe matches the exact path, so a path below a pipe is not itself a pipe.
  has.set_path("/p/x");
  EXPECT_FALSE(call<vfs::IpcHasResponse>("HasPipe", has).hit());

  // With a timeout of 0 an empty pipe answers at once with empty content and no error. The entry
  // type tells the client that it was a pipe and not an empty file.
  auto nothing = read("/p", 0);
  EXPECT_FALSE(nothing.is_error()) << nothing.error_payload();
  EXPECT_EQ(nothing.content(), "");
  EXPECT_EQ(nothing.entry_type(), kernel::DT_PIPE);
  // An ordinary Write on a pipe's path queues the bytes as a message, and the next Read returns
  // it.
  ASSERT_FALSE(write("/p", "msg").is_error());
  EXPECT_EQ(read("/p", 0).content(), "msg");

  kernel::SetattrRequest s;
  s.path = "/s";
  s.entry_type = kernel::DT_STREAM;
  s.capacity = 64;
  ASSERT_TRUE(server.kernel->sys_setattr(s).has_value());
  auto first = append("/s", "one");
  EXPECT_FALSE(first.is_error()) << first.error_payload();
  auto second = append("/s", "two");
  EXPECT_FALSE(second.is_error()) << second.error_payload();
  // Only the order of offsets is checked. Their exact spacing is not, so a client should pass back
  // returned offsets and not compute them from data lengths.
  EXPECT_GT(second.offset(), first.offset());
  auto entry = read("/s", 0, first.offset());
  EXPECT_EQ(entry.content(), "one");
  EXPECT_EQ(entry.entry_type(), kernel::DT_STREAM);
  EXPECT_TRUE(entry.has_stream_next_offset());

  // 200 bytes can never fit a stream of capacity 64. The refusal answers offset 0, which is also a
  // number a stream could use, so callers must check is_error before using the offset.
  auto full = append("/s", std::string(200, 'x'));
  EXPECT_TRUE(full.is_error());
  EXPECT_EQ(full.offset(), 0u);
  EXPECT_EQ(code_of(full.error_payload()), -32603);

  // Where there is no stream or pipe, the frame is an ordinary write of the whole file (as
  // Write's), and the offset answered is the size stored.
  ASSERT_FALSE(write("/plain", "old content").is_error());
  // The five bytes of "frame" replace all eleven of "old content", so the offset is 5 and not 16.
  auto overwritten = append("/plain", "frame");
  EXPECT_FALSE(overwritten.is_error()) << overwritten.error_payload();
  EXPECT_EQ(overwritten.offset(), 5u);
  EXPECT_EQ(read("/plain").content(), "frame");
  auto made = append("/fresh", "new file");
  EXPECT_FALSE(made.is_error()) << made.error_payload();
  EXPECT_EQ(made.offset(), 8u);
  EXPECT_EQ(read("/fresh").content(), "new file");
}

TEST_F(VfsData, WriteNotAppliedIsAnError) {
  // A message larger than the pipe can take is refused without waiting: nothing was written.
  ASSERT_TRUE(server.kernel->create_pipe("/small", 4).has_value());
  // 100 bytes against a capacity of 4, so draining the pipe would not help. The size in the reply
  // must be 0 so that it does not suggest a partial write.
  auto w = write("/small", std::string(100, 'x'));
  EXPECT_TRUE(w.is_error());
  EXPECT_EQ(code_of(w.error_payload()), -32603);
  EXPECT_NE(w.error_payload().find("write at /small was not applied"), std::string::npos)
      << w.error_payload();
  EXPECT_EQ(w.size(), 0u);

  // BatchWrite runs the same write per item: the refused item fails, the one beside it lands.
  vfs::BatchWriteRequest batch;
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"/small", std::string(100, 'x')}, {"/beside", "ok"}}) {
    auto* item = batch.add_items();
    item->set_path(path);
    item->set_content(content);
  }
  // Result items line up with request items by index. The refused write is put first to show that
  // a failure does not stop the items after it.
  auto items = call<vfs::BatchWriteResponse>("BatchWrite", batch);
  ASSERT_EQ(items.items_size(), 2);
  EXPECT_TRUE(items.items(0).is_error());
  EXPECT_NE(items.items(0).error_payload().find("write at /small was not applied"),
            std::string::npos)
      << items.items(0).error_payload();
  EXPECT_EQ(items.items(0).size(), 0u);
  EXPECT_FALSE(items.items(1).is_error()) << items.items(1).error_payload();
  EXPECT_EQ(read("/beside").content(), "ok");
}

// The refusal names the one cause that applied, not every cause there could be.
TEST_F(VfsData, WriteNotAppliedNamesItsCause) {
  ASSERT_TRUE(server.kernel->create_pipe("/small", 4).has_value());
  // A pipe whose row is known here but which is open on another node (its creator).
  ASSERT_TRUE(server.kernel->create_pipe("/elsewhere", 64).has_value());
  // Closes the pipe on this node but leaves the path known as a pipe, so a write finds the row and
  // no open pipe behind it.
  ASSERT_TRUE(server.kernel->pipes().remove("/elsewhere").has_value());
  kernel::SetattrRequest s;
  s.path = "/full";
  s.entry_type = kernel::DT_STREAM;
  s.capacity = 128;
  ASSERT_TRUE(server.kernel->sys_setattr(s).has_value());
  // Leaves the stream too full for the 100-byte write below: 60 + 100 is over 128, while 100 alone
  // is under it. The refusal therefore comes from what is already stored and not from the message
  // being larger than the stream.
  ASSERT_FALSE(write("/full", std::string(60, 'y')).is_error());
  // Another spelling of a path names the path in its one spelling.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/small", "write at /small was not applied (pipe refused the message)"},
      {"//small/", "write at /small was not applied (pipe refused the message)"},
      {"/elsewhere",
       "write at /elsewhere was not applied (no pipe is open at this path on this node; a pipe is "
       "served by the "
       "node that created it)"},
      {"/./elsewhere",
       "write at /elsewhere was not applied (no pipe is open at this path on this node; a pipe is "
       "served by the "
       "node that created it)"},
      {"/full", "write at /full was not applied (stream full)"},
  };
  // None of these writes is applied, so the pipes and the stream stay as they were and the cases
  // do not depend on their order.
  for (const auto& [path, message] : cases) {
    auto w = write(path, std::string(100, 'x'));
    EXPECT_TRUE(w.is_error()) << path;
    // The expected JSON is joined from plain pieces, which works because none of the messages
    // contains a quote or backslash that would need escaping.
    EXPECT_EQ(w.error_payload(), R"({"code":-32603,"message":")" + message + R"("})") << path;
  }
}

// Resolves any caller to the same user, ignoring the credentials passed in: bob of zone-a, with
// one extra grant on zone-b. The zone gate can then be tested by changing only the zone in the
// request.
class ZoneUser : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view, const PeerIdentity*) const override {
    auto ctx = contracts::OperationContext::make("bob", "zone-a", false, std::nullopt, false);
    ctx.zone_grants = {{"zone-b", "read"}};
    return ctx;
  }
};

// Each case ends in an error for Stat, so the message is what tells the two checks apart. The root
// zone shows it best: asked for by name it is stopped at the gate, while with zone-a the same zone
// is refused later, in a message ending in "for reading".
TEST(VfsZones, RequestedZoneMustBeGranted) {
  ServerOptions opts;
  opts.auth = std::make_shared<ZoneUser>();
  VfsTestServer server(opts);
  struct Case {
    std::string zone;
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {"", false}, {"zone-a", false}, {"zone-b", false}, {"zone-c", true}, {"root", true}}) {
    SCOPED_TRACE(c.zone);
    vfs::StatRequest st;
    st.set_path("/x");
    st.set_zone_id(c.zone);
    auto raw = call_raw(server.channel(), kPrefix + "Stat", {st.SerializeAsString()});
    ASSERT_EQ(raw.code, 0);
    vfs::StatResponse resp;
    ASSERT_TRUE(resp.ParseFromString(*raw.response));
    const std::string gate =
        R"({"code":-32003,"message":"zone )" + c.zone + R"( is not granted to this caller"})";
    // Past the gate, the path itself is held to the grants: no zone of this server mounts
    // anything, so "/x" is the root zone's, which this caller holds no grant for.
    const std::string path_refusal =
        R"({"code":-32003,"message":"zone root is not granted to this caller for reading"})";
    EXPECT_TRUE(resp.is_error());
    EXPECT_EQ(resp.error_payload(), c.refused ? gate : path_refusal);
    vfs::ReaddirRequest rd;
    rd.set_path("/");
    rd.set_zone_id(c.zone);
    raw = call_raw(server.channel(), kPrefix + "Readdir", {rd.SerializeAsString()});
    vfs::ReaddirResponse listing;
    ASSERT_TRUE(listing.ParseFromString(*raw.response));
    // Only the gate's own message counts as refused here. For a granted zone the listing may
    // succeed or fail for another reason; it just must not be turned away by the gate.
    EXPECT_EQ(listing.is_error() && listing.error_payload() == gate, c.refused)
        << listing.error_payload();
  }
}

// A key held to grants (here root:r and granted:r) that lists a directory recursively sees what Stat lets it see:
// the names of its own zone, and the mount point of a zone it holds no grant for, but nothing
// below that mount.
class RootReader : public AuthProvider {
 public:
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view, const PeerIdentity*) const override {
    auto ctx = contracts::OperationContext::make("carol", "root", false, std::nullopt, false);
    ctx.zone_grants = {{"root", "r"}, {"granted", "r"}};
    return ctx;
  }
};

TEST(VfsZones, ARecursiveListingEntersOnlyZonesTheCallerMayRead) {
  ServerOptions opts;
  opts.auth = std::make_shared<RootReader>();
  opts.ready = true;
  VfsTestServer server(opts);
  auto& k = *server.kernel;
  // Only the path and zone vary; the other values are fixed filler, since the test looks at names
  // alone.
  const auto row = [&](const std::string& path, const std::string& zone) {
    return k.new_file_metadata(path, zone, kernel::DT_REG, 1, std::nullopt, 1, 1, std::nullopt, std::nullopt,
                               std::nullopt);
  };
  // Puts the row straight into the kernel's metadata, so the caller, who has only read grants,
  // never has to write.
  ASSERT_TRUE(k.metastore_put("/open.txt", row("/open.txt", "root")).has_value());
  // Each zone gets its own store, mounted in root under its own name. Rows are keyed by the full
  // path, /secret/inside.txt, and not by the path below the mount. The two zones are set up alike,
  // so the caller's grants are the only difference between them.
  for (const std::string zone : {"secret", "granted"}) {
    auto rows = std::make_shared<kernel::MemoryMetaStore>();
    ASSERT_TRUE(rows->put("/" + zone + "/inside.txt", row("/" + zone + "/inside.txt", zone)).has_value());
    kernel::MountEntry mount;
    mount.zone_id = zone;
    mount.metastore = rows;
    k.router()->add("/" + zone, "root", mount);
  }
  // Returns the names in the order sent. The comparison below is on whole vectors, so it also
  // requires that order, and the names are full paths, not last components.
  const auto listing = [&](bool recursive) {
    vfs::ReaddirRequest rd;
    rd.set_path("/");
    rd.set_recursive(recursive);
    auto raw = call_raw(server.channel(), kPrefix + "Readdir", {rd.SerializeAsString()});
    vfs::ReaddirResponse reply;
    EXPECT_TRUE(raw.response && reply.ParseFromString(*raw.response));
    EXPECT_FALSE(reply.is_error()) << reply.error_payload();
    std::vector<std::string> names;
    for (const auto& e : reply.entries()) names.push_back(e.name());
    return names;
  };
  struct Case {
    const char* what;
    bool recursive;
    std::vector<std::string> want;
  };
  // Both mount points are listed either way. Going recursive adds only /granted/inside.txt;
  // /secret still appears, but nothing below it does.
  for (const auto& c : std::vector<Case>{
           {"one level", false, {"/granted", "/open.txt", "/secret"}},
           {"recursive", true, {"/granted", "/granted/inside.txt", "/open.txt", "/secret"}},
       }) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(listing(c.recursive), c.want);
  }
  // Stat refuses what the listing left out.
  vfs::StatRequest st;
  st.set_path("/secret/inside.txt");
  auto raw = call_raw(server.channel(), kPrefix + "Stat", {st.SerializeAsString()});
  vfs::StatResponse stat;
  ASSERT_TRUE(raw.response && stat.ParseFromString(*raw.response));
  EXPECT_TRUE(stat.is_error());
}

// No limit is set in the options, so this pins the server's default of 67108864 bytes.
TEST(VfsDataLimits, SixtyFourMebibytesPlusOne) {
  VfsTestServer server;
  const std::size_t limit = 64u * 1024 * 1024;
  vfs::WriteRequest w;
  w.set_path("/huge");
  // path: 1 + 1 + 5 bytes; content: 1 tag byte, a 4-byte length, the bytes.
  w.set_content(std::string(limit - 7 - 5, 'h'));
  ASSERT_EQ(w.ByteSizeLong(), limit);
  // (The exact-limit case is shown with a small limit above; one byte more is refused here.)
  w.mutable_content()->push_back('h');
  auto over = call_raw(server.channel(), kPrefix + "Write", {w.SerializeAsString()});
  // Status 11 is gRPC's OUT_OF_RANGE. An oversized message fails the call itself, unlike a
  // file-level error, which arrives with status 0 inside the reply.
  EXPECT_EQ(over.code, 11);
  EXPECT_EQ(over.message,
            "Error, decoded message length too large: found 67108865 bytes, the limit is: "
            "67108864 bytes");
}

TEST(VfsDataLimits, LargestMessagesPassAndLargerRepliesAreRefused) {
  ServerOptions opts;
  opts.service.max_message_bytes = 4096;
  VfsTestServer server(opts);
  vfs::WriteRequest w;
  w.set_path("/big");
  w.set_content(std::string(3000, 'b'));
  auto wr = call_raw(server.channel(), kPrefix + "Write", {w.SerializeAsString()});
  ASSERT_EQ(wr.code, 0) << wr.message;
  // A request of exactly the limit passes; its content then makes the Read reply too large.
  w.set_content(std::string(4096 - 6 - 3, 'b'));
  ASSERT_EQ(w.ByteSizeLong(), 4096u);
  ASSERT_EQ(call_raw(server.channel(), kPrefix + "Write", {w.SerializeAsString()}).code, 0);
  vfs::ReadRequest r;
  r.set_path("/big");
  auto rr = call_raw(server.channel(), kPrefix + "Read", {r.SerializeAsString()});
  EXPECT_EQ(rr.code, 11);
  // Only the two ends of the message are checked, since the byte count between them depends on the
  // reply's other fields, such as the content id.
  EXPECT_TRUE(rr.message.starts_with("Error, encoded message length too large: found "))
      << rr.message;
  EXPECT_TRUE(rr.message.ends_with(" bytes, the limit is: 4096 bytes")) << rr.message;
}

}  // namespace
}  // namespace torvi::transport

namespace torvi::transport {
namespace {

// Content large enough to travel apart from the rest of its message (a Write's body is decoded
// from the received chunks, a Read's reply sent from the content's own buffer) arrives whole and
// in order, and the reply limit still counts every byte of the reply.
TEST(VfsDataLimits, LargeContentTravelsWholeAndWithinTheLimit) {
  // In the second case the 6 is the /big path field and the 4 is the content's tag plus a
  // three-byte length. That length form covers 16384 to 2097151 bytes, so if kLargeFieldBytes
  // moves the content out of that range, the 4 has to change too. The odd 17 in the first case
  // keeps the content from being a whole multiple of the threshold.
  struct Case {
    std::size_t limit;
    std::size_t content;
    int read_code;
  } cases[] = {
      {64u * 1024 * 1024, 3 * kLargeFieldBytes + 17, 0},
      // A request of exactly the limit passes; its content then makes the reply too large.
      {2 * kLargeFieldBytes, 2 * kLargeFieldBytes - 6 - 4, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    ServerOptions opts;
    opts.service.max_message_bytes = c.limit;
    VfsTestServer server(opts);
    std::string content(c.content, '\0');
    // The first term alone repeats every 256 bytes, so chunks swapped at such a distance would
    // look the same. Adding i / 977 shifts the pattern slowly: byte 0 is 0 but byte 1024 is 1.
    // Lost, repeated or reordered chunks then change the result.
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 131 + i / 977);
    vfs::WriteRequest w;
    w.set_path("/big");
    w.set_content(content);
    w.set_auth_token("");
    auto wr = call_raw(server.channel(), kPrefix + "Write", {w.SerializeAsString()});
    ASSERT_EQ(wr.code, 0) << wr.message;
    vfs::WriteResponse written;
    ASSERT_TRUE(written.ParseFromString(*wr.response));
    EXPECT_EQ(written.size(), c.content);
    vfs::ReadRequest r;
    r.set_path("/big");
    auto rr = call_raw(server.channel(), kPrefix + "Read", {r.SerializeAsString()});
    ASSERT_EQ(rr.code, c.read_code) << rr.message;
    if (c.read_code != 0) {
      const std::string prefix = "Error, encoded message length too large: found ";
      ASSERT_TRUE(rr.message.starts_with(prefix)) << rr.message;
      EXPECT_TRUE(
          rr.message.ends_with(" bytes, the limit is: " + std::to_string(c.limit) + " bytes"))
          << rr.message;
      // Every byte counted: the content, its key and length, and the other fields.
      EXPECT_GT(std::stoull(rr.message.substr(prefix.size())), c.content + 4) << rr.message;
      // A refused reply has no message to parse, so the remaining checks apply only to the case
      // that succeeds.
      continue;
    }
    vfs::ReadResponse back;
    ASSERT_TRUE(back.ParseFromString(*rr.response));
    EXPECT_EQ(back.size(), c.content);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both large binary strings, as
    // EXPECT_EQ would.
    EXPECT_TRUE(back.content() == content);
  }
}

}  // namespace
}  // namespace torvi::transport
