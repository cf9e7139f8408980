// Unlock, extended attributes, and the pipe and stream handlers against a kernel with in-memory
// stores.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "contracts/operation_context.h"
#include "kernel/core/dispatch.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/stream.h"
#include "kernel/core/vfs_router.h"
#include "kernel/hal/object_store_provider.h"
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/syscall_types.h"
#include "proto/vfs.pb.h"
#include "transport/grpc/error_payload.h"
#include "transport/grpc/vfs_testutil.h"

namespace torvi::transport {
namespace {

namespace vfs = ::torvi::grpc::vfs;
using testutil::call_raw;
using testutil::ServerOptions;
using testutil::VfsTestServer;

// The RPC name is appended to this, so "Stat" becomes "/torvi.grpc.vfs.TorviVFSService/Stat".
// Method names are plain strings here, and a misspelt one shows up as a non-zero call status at
// run time, not as a compile error.
const std::string kPrefix = "/torvi.grpc.vfs.TorviVFSService/";

// An admin, a plain user, or a refusal, switched by the test.
class SwitchAuth : public AuthProvider {
 public:
  // Admin and System are separate powers: Admin sets the admin flag alone and System the system
  // flag alone, so neither passes for the other. User and Foreign have neither flag.
  enum class Mode { Admin, User, System, Refuse, Foreign };
  // Token and peer identity are both ignored; the answer depends on mode alone. A test can
  // therefore change caller between two calls on the same channel without new credentials.
  std::expected<contracts::OperationContext, RpcStatus> resolve(
      std::string_view, const PeerIdentity*) const override {
    calls.fetch_add(1);
    switch (mode.load()) {
      case Mode::Admin:
        return contracts::OperationContext::make("root", "zone", true, std::nullopt, false);
      case Mode::User:
        return contracts::OperationContext::make("bob", "zone", false, std::nullopt, false);
      case Mode::System:
        return contracts::OperationContext::make("daemon", "zone", false, std::nullopt, true);
      case Mode::Foreign: {
        // Agent "fbot" of the trust domain "east", as its verified certificate makes it.
        auto c = contracts::OperationContext::make("east/agent/fbot", "root", false,
                                                   "east/agent/fbot", false);
        // The flags are those of a plain user, so it is this field, set after make(), that marks
        // the caller as belonging to another cluster.
        c.foreign_trust_domain = "east";
        return c;
      }
      // Leaves the switch for the shared refusal at the end, which also catches a value outside
      // the enumerators.
      case Mode::Refuse:
        break;
    }
    return std::unexpected(RpcStatus{StatusCode::Unauthenticated, "bad token"});
  }
  // Atomic because the test thread stores it while the server may be reading it in resolve() for a
  // call. A change holds for calls resolved after the store.
  std::atomic<Mode> mode{Mode::Admin};
  mutable std::atomic<int> calls{0};
};

// Only admins may touch anything under /secret.
class SecretPaths : public kernel::PermissionProvider {
 public:
  // The kind of access is not looked at, so reads and writes are refused alike. The match is on
  // the bare prefix without a closing slash, so a name such as "/secretary" would be covered too.
  // BatchWriteAndStat compares the refusal text whole, so changing the wording here breaks that
  // test.
  std::expected<void, kernel::KernelError> check(
      std::string_view path, kernel::Access, const contracts::OperationContext& caller) override {
    if (path.starts_with("/secret") && !caller.is_admin) {
      return std::unexpected(kernel::KernelError::permission_denied("no access to " +
                                                                    std::string(path)));
    }
    return {};
  }
};

// Reads the number after the first "code": in an error payload. The key with its quotes and colon
// is 7 characters, so {"code":-32603,"message":...} parses from the minus sign and stops at the
// comma, giving -32603. Zero means that no code was found, which is why the tables can use 0 for
// success. A key followed by something other than a number makes stoi throw.
int code_of(const std::string& payload) {
  auto at = payload.find("\"code\":");
  return at == std::string::npos ? 0 : std::stoi(payload.substr(at + 7));
}

// Zero for either limit means "leave the service's default in place", so a fixture can change one
// limit without knowing the other.
ServerOptions options_with(std::shared_ptr<SwitchAuth> auth, std::size_t max_message = 0,
                           std::uint64_t read_cap = 0) {
  ServerOptions o;
  o.auth = std::move(auth);
  // Shorter than the 30 ms and 60 ms timeouts that the waiting tests use.
  o.service.wait_slice_ms = 20;
  if (max_message != 0) o.service.max_message_bytes = max_message;
  if (read_cap != 0) o.service.batch_read_cap_bytes = read_cap;
  return o;
}

class VfsIpc : public ::testing::Test {
 protected:
  // The same auth object goes to the server and stays with the fixture, which is what lets a test
  // switch callers on a running server. The permission provider is installed in the body because
  // server.kernel exists only once the server member has been built. The parameters have defaults
  // because TEST_F needs a default-constructible fixture; other limits come from derived fixtures.
  explicit VfsIpc(std::size_t max_message = 0, std::uint64_t read_cap = 0)
      : auth(std::make_shared<SwitchAuth>()), server(options_with(auth, max_message, read_cap)) {
    server.kernel->set_permission_provider(std::make_shared<SecretPaths>());
  }

  // Sends one request and expects the RPC itself to succeed, with status 0; a failure reported
  // inside the reply through is_error() is left to the caller to check. If the status is not 0,
  // the test is marked failed and a default reply comes back, whose is_error() is false. Tests
  // that expect a non-zero status use call_raw directly. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value.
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
  // Goes straight to the kernel and names no caller, so auth->mode plays no part and streams under
  // /secret can be made too. It returns void because ASSERT_TRUE needs that; a failed ASSERT
  // leaves this helper but not the test that called it.
  void make_stream(const std::string& path, std::uint64_t capacity = 1024) {
    kernel::SetattrRequest s;
    s.path = path;
    s.entry_type = kernel::DT_STREAM;
    s.capacity = capacity;
    ASSERT_TRUE(server.kernel->sys_setattr(s).has_value());
  }
  // Writes past the RPC layer and returns the offset of the new entry, in the form read_at()
  // takes. After a failed write the test is already marked failed, and the 0 only lets it run on.
  std::uint64_t append(const std::string& path, const std::string& data) {
    auto offset = server.kernel->streams().write_nowait(path, data);
    EXPECT_TRUE(offset.has_value());
    return offset.value_or(0);
  }
  vfs::IpcPathRequest path_req(const std::string& path) {
    vfs::IpcPathRequest r;
    r.set_path(path);
    return r;
  }
  vfs::StatRequest path_req_stat(const std::string& path) {
    vfs::StatRequest r;
    r.set_path(path);
    return r;
  }
  vfs::StreamReadAtResponse read_at(const std::string& path, std::uint64_t offset, bool blocking,
                                    std::uint64_t timeout_ms) {
    vfs::StreamReadAtRequest r;
    r.set_path(path);
    r.set_offset(offset);
    r.set_blocking(blocking);
    r.set_timeout_ms(timeout_ms);
    return call<vfs::StreamReadAtResponse>("StreamReadAt", r);
  }

  // Seeds a file through the kernel with its own admin and system context. That passes SecretPaths
  // whatever auth->mode says, so tests can plant files under /secret while the caller over the
  // wire stays a plain user.
  void put(const std::string& path, const std::string& content) {
    auto ctx = contracts::OperationContext::make("root", "root", true, std::nullopt, true);
    auto w = server.kernel->write(path, ctx, content, 0);
    ASSERT_TRUE(w.has_value()) << path;
  }

  // Must stay declared before server: members are built in declaration order, and the server's
  // options are made from this pointer.
  std::shared_ptr<SwitchAuth> auth;
  VfsTestServer server;
};

TEST_F(VfsIpc, Xattrs) {
  vfs::WriteRequest w;
  w.set_path("/f");
  w.set_content("x");
  ASSERT_FALSE(call<vfs::WriteResponse>("Write", w).is_error());
  w.set_path("/secret/f");
  ASSERT_FALSE(call<vfs::WriteResponse>("Write", w).is_error());

  vfs::GetXattrRequest get;
  get.set_path("/f");
  get.set_key("color");
  // The file exists and only the attribute is missing, which counts as a normal answer: no error,
  // found() false and an empty value.
  auto absent = call<vfs::GetXattrResponse>("GetXattr", get);
  EXPECT_FALSE(absent.is_error()) << absent.error_payload();
  EXPECT_FALSE(absent.found());
  EXPECT_EQ(absent.value(), "");

  struct Case {
    std::string value;
  };
  // The empty value is the case that needs found(): once it is stored, value() reads the same as
  // for a missing attribute, and found() alone tells them apart. Each round also overwrites the
  // value of the round before under the same key.
  for (const Case& c : std::vector<Case>{{"blue"}, {""}, {std::string(1000, 'z')}}) {
    vfs::SetXattrRequest set;
    set.set_path("/f");
    set.set_key("color");
    set.set_value(c.value);
    auto s = call<vfs::SetXattrResponse>("SetXattr", set);
    ASSERT_FALSE(s.is_error()) << s.error_payload();
    auto got = call<vfs::GetXattrResponse>("GetXattr", get);
    EXPECT_FALSE(got.is_error()) << got.error_payload();
    EXPECT_TRUE(got.found());
    EXPECT_EQ(got.value(), c.value);
  }

  // A plain user can neither read nor write the attributes of a path it may not access.
  vfs::SetXattrRequest secret_set;
  secret_set.set_path("/secret/f");
  secret_set.set_key("k");
  secret_set.set_value("v");
  // Stored as admin first, so that there is a value to withhold when the plain user asks for it
  // below.
  ASSERT_FALSE(call<vfs::SetXattrResponse>("SetXattr", secret_set).is_error());
  auth->mode = SwitchAuth::Mode::User;
  auto denied_set = call<vfs::SetXattrResponse>("SetXattr", secret_set);
  EXPECT_TRUE(denied_set.is_error());
  EXPECT_EQ(code_of(denied_set.error_payload()), kCodePermissionDenied);
  vfs::GetXattrRequest secret_get;
  secret_get.set_path("/secret/f");
  secret_get.set_key("k");
  auto denied_get = call<vfs::GetXattrResponse>("GetXattr", secret_get);
  EXPECT_TRUE(denied_get.is_error());
  EXPECT_FALSE(denied_get.found());
  EXPECT_EQ(denied_get.value(), "");
  EXPECT_EQ(code_of(denied_get.error_payload()), kCodePermissionDenied);
  auth->mode = SwitchAuth::Mode::Admin;
  // The same request that was refused a moment ago succeeds for an admin, so the refusal came from
  // the caller and not from a missing attribute.
  EXPECT_EQ(call<vfs::GetXattrResponse>("GetXattr", secret_get).value(), "v");
}

// A mount whose store keeps rows but no per-file attributes (a replicated zone's) answers the
// attribute calls with the sentence that says so, as the README's error table shows it: no kind
// name wrapped around it, since clients read the code, not the text.
TEST_F(VfsIpc, XattrsOnAReplicatedMountAnswerTheSentence) {
  // An ordinary in-memory store in all but this one answer, which is what makes the kernel refuse
  // the attribute calls on the mount.
  class RowsOnly : public kernel::MemoryMetaStore {
   public:
    bool holds_file_metadata() const override { return false; }
  };
  auto& k = *server.kernel;
  // The mount is added first and its store then installed under the canonical form of the same
  // path and zone. The two must agree, or the store would not belong to the mount at /z.
  k.router()->add_federation_mount("/z", "root", nullptr, "zone", false);
  auto rows = std::make_shared<RowsOnly>();
  k.router()->install_metastore(kernel::canonicalize_mount_path("/z", "root"), rows);
  // Gives the store a row for the file, so the refusals below cannot be put down to a missing
  // path.
  ASSERT_TRUE(rows->put("/z/f", k.new_file_metadata("/z/f", "zone", kernel::DT_REG, 1, std::nullopt,
                                                    1, 1, std::nullopt, std::nullopt, std::nullopt))
                  .has_value());
  // Compared whole and for both calls, so setting and getting must answer with the same code,
  // sentence and path.
  const std::string refused =
      R"({"code":-32603,"message":"extended attributes are not supported on a replicated mount: /z/f"})";
  vfs::SetXattrRequest set;
  set.set_path("/z/f");
  set.set_key("color");
  set.set_value("blue");
  auto s = call<vfs::SetXattrResponse>("SetXattr", set);
  EXPECT_TRUE(s.is_error());
  EXPECT_EQ(s.error_payload(), refused);
  vfs::GetXattrRequest get;
  get.set_path("/z/f");
  get.set_key("color");
  auto g = call<vfs::GetXattrResponse>("GetXattr", get);
  EXPECT_TRUE(g.is_error());
  EXPECT_FALSE(g.found());
  EXPECT_EQ(g.error_payload(), refused);
}

TEST_F(VfsIpc, Unlock) {
  // One request serves all three Lock calls of this test, so they ask for the same path with the
  // same 10-second timeout.
  vfs::LockRequest lock;
  lock.set_path("/l");
  lock.set_timeout_ms(10'000);
  auto held = call<vfs::LockResponse>("Lock", lock);
  // ASSERT, because the last row of the table needs the lock id from this reply.
  ASSERT_TRUE(held.acquired()) << held.error_payload();

  struct Case {
    const char* name;
    SwitchAuth::Mode mode;
    std::string lock_id;
    bool force;
    bool is_error;
    int code;
    bool hit;
  };
  // The rows act on one held lock, so their order matters: the first two must leave it in place
  // for the last to report a hit. A wrong id is not an error, just an unlock that released
  // nothing, while a forced unlock by a plain user is refused with a code.
  const std::vector<Case> cases = {
      {"wrong id releases nothing", SwitchAuth::Mode::Admin, "not-the-id", false, false, 0, false},
      {"a user may not force", SwitchAuth::Mode::User, "", true, true, kCodePermissionDenied,
       false},
      {"the holder's id releases", SwitchAuth::Mode::Admin, held.lock_id(), false, false, 0, true},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    vfs::UnlockRequest req;
    req.set_path("/l");
    req.set_lock_id(c.lock_id);
    req.set_force(c.force);
    auto r = call<vfs::UnlockResponse>("Unlock", req);
    EXPECT_EQ(r.is_error(), c.is_error) << c.name << ": " << r.error_payload();
    if (c.is_error) {
      EXPECT_EQ(code_of(r.error_payload()), c.code) << c.name;
    }
    EXPECT_EQ(r.hit(), c.hit) << c.name;
  }

  // An admin breaks a lock whatever its id.
  auth->mode = SwitchAuth::Mode::Admin;
  // Can be taken afresh because the table's last row released it. The forced unlock that follows
  // sends no lock id at all.
  ASSERT_TRUE(call<vfs::LockResponse>("Lock", lock).acquired());
  vfs::UnlockRequest force;
  force.set_path("/l");
  force.set_force(true);
  auto forced = call<vfs::UnlockResponse>("Unlock", force);
  EXPECT_FALSE(forced.is_error()) << forced.error_payload();
  EXPECT_TRUE(forced.hit());
  // A new lock on the path is granted, which shows that the forced unlock freed it and did not
  // merely report a hit.
  EXPECT_TRUE(call<vfs::LockResponse>("Lock", lock).acquired());
}

TEST_F(VfsIpc, RefusedTokenIsAnsweredInTheReply) {
  auth->mode = SwitchAuth::Mode::Refuse;
  // Made directly in the kernel, which does not ask the auth provider, so the Refuse mode set
  // above does not get in the way.
  ASSERT_TRUE(server.kernel->create_pipe("/p", 64).has_value());
  // call() expects status 0, so this also checks that the RPC succeeds and the refusal travels
  // inside the reply. BatchWrite and Call behave differently: there a refused token ends the RPC
  // with status 16.
  auto closed = call<vfs::IpcCloseResponse>("ClosePipe", path_req("/p"));
  EXPECT_TRUE(closed.is_error());
  EXPECT_EQ(code_of(closed.error_payload()), kCodeUnauthenticated);
  vfs::UnlockRequest unlock;
  unlock.set_path("/p");
  unlock.set_force(true);
  auto u = call<vfs::UnlockResponse>("Unlock", unlock);
  EXPECT_TRUE(u.is_error());
  EXPECT_FALSE(u.hit());
  // /p is a pipe and not a stream, yet the code is the one for a refused token: the caller is
  // turned away before the path's kind comes into play.
  auto at = read_at("/p", 0, false, 0);
  EXPECT_TRUE(at.is_error());
  EXPECT_EQ(code_of(at.error_payload()), kCodeUnauthenticated);
  // The pipe was not closed: a write still lands.
  auth->mode = SwitchAuth::Mode::Admin;
  vfs::WriteRequest w;
  w.set_path("/p");
  w.set_content("still open");
  EXPECT_FALSE(call<vfs::WriteResponse>("Write", w).is_error());
}

TEST_F(VfsIpc, CloseCalls) {
  ASSERT_TRUE(server.kernel->create_pipe("/p", 64).has_value());
  ASSERT_TRUE(server.kernel->create_pipe("/secret/p", 64).has_value());
  make_stream("/s");
  make_stream("/secret/s");

  struct Case {
    const char* name;
    SwitchAuth::Mode mode;
    std::string method;
    std::string path;
    int code;  // 0: success
  };
  // The rows run in order against the same pipes and streams. The admin's CloseAllPipes comes last
  // because it would also close the pipes that earlier rows name.
  const std::vector<Case> cases = {
      {"unknown pipe", SwitchAuth::Mode::Admin, "ClosePipe", "/nope", kCodeInternal},
      {"user, forbidden pipe", SwitchAuth::Mode::User, "ClosePipe", "/secret/p",
       kCodePermissionDenied},
      {"user closes own pipe", SwitchAuth::Mode::User, "ClosePipe", "/p", 0},
      {"user, forbidden stream", SwitchAuth::Mode::User, "CloseStream", "/secret/s",
       kCodePermissionDenied},
      {"unknown stream", SwitchAuth::Mode::Admin, "CloseStream", "/nope", kCodeInternal},
      {"user closes own stream", SwitchAuth::Mode::User, "CloseStream", "/s", 0},
      {"user may not close all", SwitchAuth::Mode::User, "CloseAllPipes", "", kCodePermissionDenied},
      {"admin closes all", SwitchAuth::Mode::Admin, "CloseAllPipes", "", 0},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    vfs::IpcCloseResponse r;
    // This method takes an empty message and no path, so it cannot share the request built for the
    // others.
    if (c.method == "CloseAllPipes") {
      r = call<vfs::IpcCloseResponse>(c.method, vfs::IpcEmpty{});
    } else {
      r = call<vfs::IpcCloseResponse>(c.method, path_req(c.path));
    }
    EXPECT_EQ(r.is_error(), c.code != 0) << c.name << ": " << r.error_payload();
    if (c.code != 0) {
      // Only a permission refusal is held to its exact code. For an unknown pipe or stream some
      // non-zero code is enough, whatever the row lists.
      EXPECT_NE(code_of(r.error_payload()), 0) << c.name;
      if (c.code == kCodePermissionDenied) {
        EXPECT_EQ(code_of(r.error_payload()), c.code) << c.name;
      }
    } else {
      EXPECT_TRUE(r.error_payload().empty()) << c.name;
    }
  }
  // The closed stream takes no more entries; the forbidden one still does.
  EXPECT_FALSE(server.kernel->streams().write_nowait("/s", "late").has_value());
  // /secret/s has seen a refused close and a CloseAllPipes by now, so this write also shows that
  // closing all pipes leaves streams alone.
  EXPECT_TRUE(server.kernel->streams().write_nowait("/secret/s", "fine").has_value());
}

TEST_F(VfsIpc, HasStream) {
  make_stream("/s");
  make_stream("/secret/s");
  struct Case {
    SwitchAuth::Mode mode;
    std::string path;
    bool hit;
    bool is_error;
  };
  // Three outcomes are told apart. A stream that exists gives a hit, a path with no stream gives a
  // plain no without an error, and a forbidden path gives an error with hit false, though the
  // stream is there and the admin row finds it.
  const std::vector<Case> cases = {
      {SwitchAuth::Mode::User, "/s", true, false},
      {SwitchAuth::Mode::User, "/s/", true, false},  // the same path, spelled otherwise
      {SwitchAuth::Mode::User, "/./s", true, false},
      {SwitchAuth::Mode::User, "/other", false, false},
      {SwitchAuth::Mode::User, "/secret/s", false, true},
      {SwitchAuth::Mode::Admin, "/secret/s", true, false},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    auto r = call<vfs::IpcHasResponse>("HasStream", path_req(c.path));
    EXPECT_EQ(r.hit(), c.hit) << c.path;
    EXPECT_EQ(r.is_error(), c.is_error) << c.path << ": " << r.error_payload();
  }
}

TEST_F(VfsIpc, StreamReadAt) {
  make_stream("/s");
  // Offsets are taken from the writes and not assumed. The read at first must hand back second as
  // next_offset, which is how a reader steps from one entry to the next.
  const std::uint64_t first = append("/s", "one");
  const std::uint64_t second = append("/s", "two");

  auto a = read_at("/s", first, false, 0);
  EXPECT_FALSE(a.is_error()) << a.error_payload();
  EXPECT_EQ(a.payload(), "one");
  EXPECT_EQ(a.next_offset(), second);
  EXPECT_FALSE(a.empty());

  // Nothing at the tail yet: a read that does not wait says so and keeps the offset.
  const std::uint64_t tail = *server.kernel->streams().tail("/s");
  // empty() says that there was nothing to return, and timed_out() that a wait ran out. A read
  // that does not wait sets only the first, the blocking one below sets both, and in either case
  // the unchanged offset can be used to try again.
  auto none = read_at("/s", tail, false, 0);
  EXPECT_FALSE(none.is_error()) << none.error_payload();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.timed_out());
  EXPECT_EQ(none.next_offset(), tail);

  // A blocking read whose wait runs out.
  auto timed = read_at("/s", tail, true, 60);
  EXPECT_FALSE(timed.is_error()) << timed.error_payload();
  EXPECT_TRUE(timed.empty());
  EXPECT_TRUE(timed.timed_out());
  EXPECT_EQ(timed.next_offset(), tail);

  // A blocking read answered by an append that lands while it waits (or just before).
  auto pending = std::async(std::launch::async, [&] { return read_at("/s", tail, true, 15'000); });
  append("/s", "three");
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = pending.get();
  EXPECT_FALSE(got.is_error()) << got.error_payload();
  EXPECT_EQ(got.payload(), "three");
  EXPECT_FALSE(got.timed_out());

  // Errors: no such stream, and a path the caller may not read.
  for (bool blocking : {false, true}) {
    auto missing = read_at("/nope", 0, blocking, 10);
    EXPECT_TRUE(missing.is_error()) << blocking;
    // As the README's error table shows it: the kind's name is part of the message.
    EXPECT_EQ(missing.error_payload(), R"j({"code":-32603,"message":"StreamNotFound(\"/nope\")"})j")
        << blocking;
    // An error leaves next_offset at 0 and empty() false, so a client cannot mistake it for a read
    // that merely reached the tail.
    EXPECT_EQ(missing.next_offset(), 0u);
    EXPECT_FALSE(missing.empty());
  }
  make_stream("/secret/s");
  // Puts something in the stream, so that the empty payload checked below means the data was
  // withheld.
  append("/secret/s", "hidden");
  auth->mode = SwitchAuth::Mode::User;
  for (bool blocking : {false, true}) {
    auto denied = read_at("/secret/s", 0, blocking, 10);
    EXPECT_TRUE(denied.is_error()) << blocking;
    EXPECT_EQ(code_of(denied.error_payload()), kCodePermissionDenied);
    EXPECT_EQ(denied.payload(), "");
  }
}

TEST_F(VfsIpc, StreamCollectAll) {
  make_stream("/s");
  // A stream without entries is a success with an empty payload. The unknown path at the end has
  // the same empty payload, and is_error() tells the two apart.
  auto empty = call<vfs::StreamCollectAllResponse>("StreamCollectAll", path_req("/s"));
  EXPECT_FALSE(empty.is_error()) << empty.error_payload();
  EXPECT_EQ(empty.payload(), "");
  // Entries are joined with nothing between them: "ab", "", "cde" and "f" give "abcdef". The empty
  // entry adds no bytes and must not end the collection early.
  for (const char* part : {"ab", "", "cde", "f"}) append("/s", part);
  auto all = call<vfs::StreamCollectAllResponse>("StreamCollectAll", path_req("/s"));
  EXPECT_FALSE(all.is_error()) << all.error_payload();
  EXPECT_EQ(all.payload(), "abcdef");
  auto missing = call<vfs::StreamCollectAllResponse>("StreamCollectAll", path_req("/nope"));
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(missing.payload(), "");
}

// Builds "s3" mounts in memory, or fails when asked to.
class MemoryProvider : public kernel::ObjectStoreProvider {
 public:
  // Fails if the "fail" parameter is present, whatever its value. The returned string becomes the
  // tail of the message the client sees, which SetattrMounts checks. Each success gets a new,
  // empty store.
  std::expected<kernel::BuiltBackend, std::string> build(const kernel::BackendSpec& spec) override {
    if (spec.backend_params.contains("fail")) return std::unexpected("bucket unreachable");
    // Backends that talk to peers (remote mounts) drive their calls on the kernel's runtime.
    if (!spec.kernel_runtime) return std::unexpected("no kernel runtime");
    kernel::BuiltBackend built;
    built.backend = std::make_shared<testutil::MemoryObjectStore>();
    return built;
  }
};

TEST_F(VfsIpc, Setattr) {
  struct Case {
    const char* name;
    SwitchAuth::Mode mode;
    std::string path;
    int entry_type;
    std::uint64_t capacity;
    int code;  // 0: success
    // An empty string passes for any message, since find("") gives position 0.
    std::string message;  // a part of the error's message
  };
  // The successful rows each use a path of their own, because created() is expected to be true and
  // all rows run against one kernel. Under /__sys__/ the system flag is what counts: an admin
  // without it is refused just like a plain user.
  const std::vector<Case> cases = {
      {"pipe", SwitchAuth::Mode::User, "/p", kernel::DT_PIPE, 64, 0, ""},
      {"stream", SwitchAuth::Mode::User, "/s", kernel::DT_STREAM, 64, 0, ""},
      {"file", SwitchAuth::Mode::User, "/f", kernel::DT_REG, 0, 0, ""},
      // The request has no link-target field, so a link cannot be made over the wire.
      {"link", SwitchAuth::Mode::User, "/l", kernel::DT_LINK, 0, kCodePermissionDenied,
       "sys_setattr(DT_LINK): link_target is required"},
      {"user, forbidden path", SwitchAuth::Mode::User, "/secret/p", kernel::DT_PIPE, 64,
       kCodePermissionDenied, ""},
      {"user under /__sys__/", SwitchAuth::Mode::User, "/__sys__/p", kernel::DT_PIPE, 64,
       kCodePermissionDenied, "system context"},
      {"admin under /__sys__/", SwitchAuth::Mode::Admin, "/__sys__/p", kernel::DT_PIPE, 64,
       kCodePermissionDenied, "system context"},
      {"system under /__sys__/", SwitchAuth::Mode::System, "/__sys__/p", kernel::DT_PIPE, 64, 0,
       ""},
      {"admin, forbidden-to-users path", SwitchAuth::Mode::Admin, "/secret/p", kernel::DT_PIPE, 64,
       0, ""},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    vfs::SetattrRequest req;
    req.set_path(c.path);
    req.set_entry_type(c.entry_type);
    req.set_capacity(c.capacity);
    if (c.entry_type == kernel::DT_REG) req.set_mime_type("text/plain");
    auto r = call<vfs::SetattrResponse>("Setattr", req);
    EXPECT_EQ(r.is_error(), c.code != 0) << c.name << ": " << r.error_payload();
    if (c.code != 0) {
      EXPECT_EQ(code_of(r.error_payload()), c.code) << c.name;
      EXPECT_NE(r.error_payload().find(c.message), std::string::npos) << c.name;
      // On an error the reply's path and entry type stay at their defaults and do not echo the
      // request.
      EXPECT_EQ(r.path(), "") << c.name;
      EXPECT_EQ(r.entry_type(), 0) << c.name;
    } else {
      EXPECT_TRUE(r.created()) << c.name;
      EXPECT_EQ(r.path(), c.path) << c.name;
      EXPECT_EQ(r.entry_type(), c.entry_type) << c.name;
    }
  }
  auth->mode = SwitchAuth::Mode::Admin;
  EXPECT_TRUE(call<vfs::IpcHasResponse>("HasPipe", path_req("/p")).hit());
  EXPECT_TRUE(call<vfs::IpcHasResponse>("HasStream", path_req("/s")).hit());
  // The table made /secret/p, of which this name is only a longer version, so the lookup must
  // compare whole names and not prefixes. The caller is an admin here, so the plain no is not a
  // refusal.
  EXPECT_FALSE(call<vfs::IpcHasResponse>("HasPipe", path_req("/secret/pp")).hit());
}

TEST_F(VfsIpc, SetattrMounts) {
  struct Case {
    const char* name;
    SwitchAuth::Mode mode;
    std::string type;
    std::map<std::string, std::string> params;
    int code;
    std::string message;
  };
  // Every row must fail and leave /mnt unmounted. An empty type gets a different message depending
  // on whether parameters came with it, and type names are case-sensitive: "S3" is unsupported
  // while "s3" reaches the provider. The vector is not const because one more row may be added
  // below.
  std::vector<Case> cases = {
      {"user", SwitchAuth::Mode::User, "s3", {}, kCodePermissionDenied,
       "DT_MOUNT requires an admin or system context"},
      {"phantom", SwitchAuth::Mode::Admin, "", {{"bucket", "b"}}, kCodeInvalidArgument,
       "refusing to install a phantom mount"},
      {"no type", SwitchAuth::Mode::Admin, "", {}, kCodeInvalidArgument, "no mount was installed"},
      {"local type", SwitchAuth::Mode::Admin, "path_local", {{"root", "/tmp"}}, kCodeInternal,
       "installs no mount"},
      {"letter case", SwitchAuth::Mode::Admin, "S3", {}, kCodeInternal,
       "DT_MOUNT backend_type S3 is not supported by this server; no mount was installed"},
  };
  // The provider is shared by the whole process, so this row holds only if none has been
  // registered by the time the test runs.
  if (!kernel::object_store_provider()) {
    cases.push_back({"no provider", SwitchAuth::Mode::Admin, "s3", {}, kCodeInternal,
                     "no ObjectStoreProvider registered; cannot build DT_MOUNT backend"});
  }
  // Only the mode, type and parameters of a case are used here. The expected code and message are
  // for the caller to check, which is why the later calls can pass 0 and "".
  auto run = [&](const Case& c, const std::string& path) {
    auth->mode = c.mode;
    vfs::SetattrRequest req;
    req.set_path(path);
    req.set_entry_type(kernel::DT_MOUNT);
    req.set_backend_type(c.type);
    req.set_backend_name("b");
    for (const auto& [k, v] : c.params) (*req.mutable_backend_params())[k] = v;
    return call<vfs::SetattrResponse>("Setattr", req);
  };
  for (const auto& c : cases) {
    auto r = run(c, "/mnt");
    EXPECT_TRUE(r.is_error()) << c.name;
    EXPECT_EQ(code_of(r.error_payload()), c.code) << c.name << ": " << r.error_payload();
    EXPECT_NE(r.error_payload().find(c.message), std::string::npos)
        << c.name << ": " << r.error_payload();
    EXPECT_FALSE(r.created()) << c.name;
  }
  auth->mode = SwitchAuth::Mode::Admin;
  // Either answer will do, an error or a reply with found() false; what matters is that none of
  // the failed attempts left anything at /mnt.
  EXPECT_TRUE(call<vfs::StatResponse>("Stat", path_req_stat("/mnt")).is_error() ||
              !call<vfs::StatResponse>("Stat", path_req_stat("/mnt")).found());

  kernel::set_object_store_provider(std::make_shared<MemoryProvider>());
  // Reads the provider back to make sure it is this one. If another is in place, the mounts below
  // would go through it, so the rest is skipped; the checks above have already run.
  if (!std::dynamic_pointer_cast<MemoryProvider>(kernel::object_store_provider())) {
    GTEST_SKIP() << "another object-store provider is installed in this process";
  }
  // The failed build must leave the path free, since the next call mounts at the same /mnt and
  // expects created() to be true.
  auto failed = run({"fail", SwitchAuth::Mode::Admin, "s3", {{"fail", "1"}}, 0, ""}, "/mnt");
  EXPECT_TRUE(failed.is_error());
  EXPECT_NE(failed.error_payload().find(
                "ObjectStoreProvider failed to build 's3' backend for /mnt: bucket unreachable"),
            std::string::npos)
      << failed.error_payload();
  auto mounted = run({"s3", SwitchAuth::Mode::Admin, "s3", {{"bucket", "b"}}, 0, ""}, "/mnt");
  EXPECT_FALSE(mounted.is_error()) << mounted.error_payload();
  EXPECT_EQ(mounted.path(), "/mnt");
  EXPECT_EQ(mounted.entry_type(), kernel::DT_MOUNT);
  EXPECT_TRUE(mounted.created());
  // The new mount takes a file.
  vfs::WriteRequest w;
  w.set_path("/mnt/f");
  w.set_content("in the bucket");
  auto wrote = call<vfs::WriteResponse>("Write", w);
  EXPECT_FALSE(wrote.is_error()) << wrote.error_payload();
}

class VfsIpcSmallLimit : public VfsIpc {
 protected:
  // A 256-byte message limit, with the batch read cap left at its default.
  VfsIpcSmallLimit() : VfsIpc(256) {}
};

TEST_F(VfsIpcSmallLimit, StreamCollectAllStopsPastTheLimit) {
  // The capacity is well above the 400 bytes appended in all, so the limit met below is the
  // message limit and not a full stream.
  make_stream("/s", 4096);
  append("/s", std::string(200, 'a'));
  auto fits = call<vfs::StreamCollectAllResponse>("StreamCollectAll", path_req("/s"));
  EXPECT_FALSE(fits.is_error()) << fits.error_payload();
  EXPECT_EQ(fits.payload().size(), 200u);
  // Brings the total from 200 to 400 bytes, past the 256 allowed. The answer is an error inside
  // the reply with an empty payload, not the part that would have fitted.
  append("/s", std::string(200, 'b'));
  auto over = call<vfs::StreamCollectAllResponse>("StreamCollectAll", path_req("/s"));
  EXPECT_TRUE(over.is_error());
  EXPECT_EQ(over.payload(), "");
  EXPECT_EQ(code_of(over.error_payload()), kCodeInternal);
  EXPECT_NE(over.error_payload().find("holds more than 256 bytes"), std::string::npos)
      << over.error_payload();
}

class VfsBatchCap : public VfsIpc {
 protected:
  // The 0 keeps the default message limit; the batch read cap becomes 10 MiB, or 10485760 bytes.
  VfsBatchCap() : VfsIpc(0, 10u * 1024 * 1024) {}
};

TEST_F(VfsBatchCap, BatchReadStaysUnderTheCap) {
  const std::uint64_t mib = 1024 * 1024;
  put("/five1", std::string(5 * mib, 'a'));
  put("/five2", std::string(5 * mib, 'b'));
  put("/six1", std::string(6 * mib, 'c'));
  put("/six2", std::string(6 * mib, 'd'));
  struct Case {
    std::vector<std::string> paths;
    int code;
    std::string message;
  };
  // 5 + 5 MiB is exactly the cap and passes; 6 + 6 MiB is 12582912 bytes and fails. The last row
  // asks for 17 MiB but must report the same 12582912, so the count stops at the item that crosses
  // the cap. Status 8 is RESOURCE_EXHAUSTED.
  const std::vector<Case> cases = {
      {{}, 0, ""},
      {{"/five1", "/five2"}, 0, ""},  // equal to the cap passes
      {{"/five1", "not/absolute", "/five2"}, 0, ""},
      {{"/six1", "/six2"}, 8, "batch read response 12582912 bytes exceeds 10 MB"},
      {{"/six1", "/six2", "/five1"}, 8, "batch read response 12582912 bytes exceeds 10 MB"},
  };
  for (const auto& c : cases) {
    vfs::BatchReadRequest req;
    for (const auto& p : c.paths) req.add_items()->set_path(p);
    // Sent raw because going over the cap fails the whole RPC with a status, which call() would
    // count as a test failure.
    auto raw = call_raw(server.channel(), kPrefix + "BatchRead", {req.SerializeAsString()});
    ASSERT_EQ(raw.code, c.code) << raw.message;
    if (c.code != 0) {
      EXPECT_EQ(raw.message, c.message);
      continue;
    }
    vfs::BatchReadResponse resp;
    ASSERT_TRUE(raw.response && resp.ParseFromString(*raw.response));
    // The reply has one item for each requested path in the same order, so items can be matched to
    // paths by index, a failed one included.
    ASSERT_EQ(resp.items_size(), static_cast<int>(c.paths.size()));
    for (int i = 0; i < resp.items_size(); ++i) {
      const auto& item = resp.items(i);
      // A malformed path spoils only its own item; the two files around it are still returned in
      // full.
      if (c.paths[i] == "not/absolute") {
        EXPECT_TRUE(item.is_error());
        // Any negative code will do. A 0 from code_of() would mean that the payload had no code at
        // all.
        EXPECT_LT(code_of(item.error_payload()), 0) << item.error_payload();
        EXPECT_EQ(item.content(), "");
        EXPECT_EQ(item.gen(), 0u);
      } else {
        EXPECT_FALSE(item.is_error()) << item.error_payload();
        EXPECT_EQ(item.content().size(), 5 * mib);
      }
    }
  }
}

TEST_F(VfsIpc, BatchWriteAndStat) {
  auth->mode = SwitchAuth::Mode::User;
  vfs::BatchWriteRequest write;
  // /a appears twice to show that items are applied in order: "second" must win, as the size of 6
  // and the Read further down confirm. The forbidden item sits between them to show that one
  // refusal does not stop the items after it.
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"/a", "first"}, {"/secret/x", "no"}, {"/a", "second"}, {"/b", "bee"}}) {
    auto* item = write.add_items();
    item->set_path(path);
    item->set_content(content);
  }
  auto w = call<vfs::BatchWriteResponse>("BatchWrite", write);
  ASSERT_EQ(w.items_size(), 4);
  EXPECT_FALSE(w.items(0).is_error()) << w.items(0).error_payload();
  EXPECT_TRUE(w.items(1).is_error());
  EXPECT_EQ(code_of(w.items(1).error_payload()), kCodePermissionDenied);
  EXPECT_EQ(w.items(1).size(), 0u);
  EXPECT_FALSE(w.items(2).is_error());
  EXPECT_EQ(w.items(2).size(), 6u);
  EXPECT_FALSE(w.items(3).is_error());
  // An empty batch is a success with no items, not an error.
  EXPECT_EQ(call<vfs::BatchWriteResponse>("BatchWrite", vfs::BatchWriteRequest{}).items_size(), 0);

  // Works although the caller is a plain user, because put() brings its own context. The file has
  // to exist for the found() check on it to mean anything.
  put("/secret/y", "hidden");
  vfs::BatchStatRequest stat;
  // Replies follow this order. To a plain user the forbidden path looks just like the missing one,
  // found() false and size 0, so the reply does not give away that the file exists.
  for (const char* p : {"/a", "/missing", "/secret/y", "/b"}) stat.add_paths(p);
  auto st = call<vfs::BatchStatResponse>("BatchStat", stat);
  ASSERT_EQ(st.items_size(), 4);
  EXPECT_TRUE(st.items(0).found());
  EXPECT_EQ(st.items(0).path(), "/a");
  EXPECT_EQ(st.items(0).size(), 6u);
  EXPECT_FALSE(st.items(1).found());
  EXPECT_FALSE(st.items(2).found());  // not readable by this caller
  EXPECT_EQ(st.items(2).size(), 0u);
  EXPECT_TRUE(st.items(3).found());
  EXPECT_EQ(st.items(3).size(), 3u);
  // A caller of another cluster is refused as every other call refuses it (-32003 to a client),
  // not answered with entries that pass for missing files.
  auth->mode = SwitchAuth::Mode::Foreign;
  // Status 7 is PERMISSION_DENIED for the whole call, and the text is the one SecretPaths builds
  // for the forbidden path in the list.
  auto foreign = call_raw(server.channel(), kPrefix + "BatchStat", {stat.SerializeAsString()});
  EXPECT_EQ(foreign.code, 7);
  EXPECT_EQ(foreign.message, "no access to /secret/y");
  auth->mode = SwitchAuth::Mode::Admin;
  // An admin does find /secret/y, which proves that the earlier found() false was a matter of
  // access.
  EXPECT_TRUE(call<vfs::BatchStatResponse>("BatchStat", stat).items(2).found());

  // A backend that fails to answer is a failed call, not a path reported as missing.
  class BrokenStat : public testutil::MemoryObjectStore {
   public:
    // Answers each stat with an I/O error, as distinct from saying that the object does not exist.
    kernel::ObjectResult<kernel::ObjectStat> stat(std::string_view) override {
      return std::unexpected(
          kernel::ObjectStoreError::io(std::make_error_code(std::errc::io_error)));
    }
  };
  kernel::MountEntry broken;
  broken.backend = std::make_shared<BrokenStat>();
  server.kernel->router()->add("/broken", "root", broken);
  vfs::BatchStatRequest failing;
  // The first path is fine, yet the whole call fails with status 13, INTERNAL, and the message
  // names the path whose backend failed.
  for (const char* p : {"/a", "/broken/x"}) failing.add_paths(p);
  auto raw = call_raw(server.channel(), kPrefix + "BatchStat", {failing.SerializeAsString()});
  EXPECT_EQ(raw.code, 13);
  EXPECT_NE(raw.message.find("stat /broken/x: "), std::string::npos) << raw.message;
  vfs::BatchStatRequest bad_path;
  bad_path.add_paths("relative");
  // A relative path fails the whole call with status 3, INVALID_ARGUMENT. BatchRead differs here:
  // it reports a bad path in that path's own item.
  EXPECT_EQ(call_raw(server.channel(), kPrefix + "BatchStat", {bad_path.SerializeAsString()}).code,
            3);

  vfs::ReadRequest read;
  read.set_path("/a");
  EXPECT_EQ(call<vfs::ReadResponse>("Read", read).content(), "second");

  auth->mode = SwitchAuth::Mode::Refuse;
  auto refused = call_raw(server.channel(), kPrefix + "BatchWrite", {write.SerializeAsString()});
  // 16 is UNAUTHENTICATED. The refusal is the status of the RPC, so there are no items to carry
  // it.
  EXPECT_EQ(refused.code, 16);
}

TEST_F(VfsIpc, GetXattrBulk) {
  put("/a", "x");
  put("/b", "y");
  put("/secret/c", "z");
  // Only /a gets the attribute; the other files exist without it and must come back with found()
  // false and no error.
  ASSERT_TRUE(server.kernel->set_xattr("/a", "tag", "red").has_value());
  struct Case {
    SwitchAuth::Mode mode;
    std::vector<std::string> paths;
    int code;  // 0: success
  };
  // One forbidden path fails the whole request and no items are returned, not even for /a, whereas
  // BatchStat reports such a path as not found. A refused token is also answered inside the reply
  // here.
  const std::vector<Case> cases = {
      {SwitchAuth::Mode::User, {"/a", "/b"}, 0},
      {SwitchAuth::Mode::User, {}, 0},
      {SwitchAuth::Mode::User, {"/a", "/secret/c"}, kCodePermissionDenied},
      {SwitchAuth::Mode::Admin, {"/a", "/secret/c"}, 0},
      {SwitchAuth::Mode::Refuse, {"/a"}, kCodeUnauthenticated},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    vfs::GetXattrBulkRequest req;
    req.set_key("tag");
    for (const auto& p : c.paths) req.add_paths(p);
    auto r = call<vfs::GetXattrBulkResponse>("GetXattrBulk", req);
    EXPECT_EQ(r.is_error(), c.code != 0) << r.error_payload();
    if (c.code != 0) {
      EXPECT_EQ(code_of(r.error_payload()), c.code);
      EXPECT_EQ(r.items_size(), 0);
      continue;
    }
    ASSERT_EQ(r.items_size(), static_cast<int>(c.paths.size()));
    for (int i = 0; i < r.items_size(); ++i) {
      EXPECT_EQ(r.items(i).path(), c.paths[i]);
      EXPECT_EQ(r.items(i).found(), c.paths[i] == "/a");
      EXPECT_EQ(r.items(i).value(), c.paths[i] == "/a" ? "red" : "");
    }
  }
}

TEST_F(VfsIpc, WatchShowsOnlyReadablePaths) {
  auth->mode = SwitchAuth::Mode::User;
  vfs::WatchRequest req;
  req.set_path("/*");
  // Nothing is written during these 30 ms, so the watch runs out. That is a normal answer with
  // hit() false, not an error.
  req.set_timeout_ms(30);
  auto quiet = call<vfs::WatchResponse>("Watch", req);
  EXPECT_FALSE(quiet.is_error()) << quiet.error_payload();
  EXPECT_FALSE(quiet.hit());

  req.set_timeout_ms(15'000);
  // The lambda holds req by reference, so req must not be changed until the result has been
  // collected; the new path is set only after get().
  auto pending = std::async(std::launch::async, [&] { return call<vfs::WatchResponse>("Watch", req); });
  // Writes keep landing until the watch answers: the hidden path first each round.
  for (int i = 0; i < 300; ++i) {
    put("/secret/x", "hidden");
    put("/a", "shown");
    if (pending.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = pending.get();
  EXPECT_FALSE(got.is_error()) << got.error_payload();
  EXPECT_TRUE(got.hit());
  EXPECT_EQ(got.path(), "/a");
  EXPECT_EQ(got.event_type(), "FileWrite");

  // Watching a pattern under a forbidden directory is refused with a code, rather than accepted
  // and left to run out without a hit.
  req.set_path("/secret/*");
  auto denied = call<vfs::WatchResponse>("Watch", req);
  EXPECT_TRUE(denied.is_error());
  EXPECT_EQ(code_of(denied.error_payload()), kCodePermissionDenied);
}

TEST_F(VfsIpc, CallTable) {
  using M = SwitchAuth::Mode;
  struct Case {
    SwitchAuth::Mode mode;
    std::string method;
    std::string payload;
    int code;            // 0: a result
    // A success text that begins with a brace is compared whole; any other is searched for in the
    // payload, as error texts are.
    std::string expect;  // the whole payload, or for errors a part of it
  };
  // Rows share one agent registry, so p1 and p2 must be registered before the rows that use them.
  // Bob names eve as owner and still gets "bob", while an admin's choice is kept. Unknown names
  // are echoed untrimmed: the empty name and " agent_get" both leave two spaces after "method:",
  // and the escaped bytes are a UTF-8 dash. With a dot, the part before it is looked up as a
  // service, so ".x" looks for an empty name.
  const std::vector<Case> cases = {
      {M::Admin, "service_start_all", "", 0, R"({"result":null})"},
      {M::System, "service_mark_bootstrapped", "not json", 0, R"({"result":null})"},
      {M::User, "service_stop_all", "{}", kCodePermissionDenied, "needs an admin or system caller"},
      {M::User, "trie_lookup", "{}", kCodeInternal,
       R"("message":"trie_lookup is not available in subprocess mode")"},
      {M::User, "service_swap", "{}", kCodeInternal, "not available in subprocess mode"},
      // The registry through the server: bob files a process, may not name another owner, and
      // only he or an admin may change it.
      {M::User, "agent_register", R"({"name":"w","pid":"p1","owner_id":"eve"})", 0,
       R"("owner_id":"bob")"},
      {M::User, "agent_list", R"({"owner_id":"bob"})", 0, R"("pid":"p1")"},
      {M::User, "agent_list", "{not json", kCodeInvalidOrMissing, "invalid agent_list payload"},
      {M::Admin, "agent_register", R"({"name":"x","pid":"p2","owner_id":"eve"})", 0,
       R"("owner_id":"eve")"},
      {M::User, "agent_signal", R"({"pid":"p2","sig":"SIGKILL"})", kCodePermissionDenied,
       "open only to its owner or an admin"},
      {M::User, "agent_update_state", R"({"pid":"p1","state":"WARMING_UP"})", 0,
       R"("state":"WARMING_UP")"},
      {M::Admin, "agent_unregister", R"({"pid":"p2"})", 0, R"({"result":true})"},
      {M::User, "nosuch.method", "{}", kCodeInternal, "service not found: nosuch"},
      {M::User, ".x", "{}", kCodeInternal, "service not found: "},
      {M::Admin, "plugin.load", "{}", kCodeInternal, "plugin.load: "},
      {M::User, "plugin.list", "{}", kCodeInternal, "plugin.list: "},
      {M::User, "", "{}", kCodeInternal, "unknown Call method:  \xE2\x80\x94 the generic"},
      {M::User, " agent_get", "{}", kCodeInternal, "unknown Call method:  agent_get"},
      {M::User, "Service_start_all", "{}", kCodeInternal, "unknown Call method"},
      // A caller of another cluster lists nothing and calls nothing here.
      {M::Foreign, "agent_list", "{}", kCodePermissionDenied,
       "foreign agent (trust domain 'east') is confined to its '*/chat-with-me' mailbox; Call "
       "'agent_list' is out of "
       "scope"},
      {M::Foreign, "get_mount_points", "{}", kCodePermissionDenied,
       "Call 'get_mount_points' is out of scope"},
      {M::Foreign, "agent_get", R"({"pid":"p1"})", kCodePermissionDenied,
       "Call 'agent_get' is out of scope"},
      {M::Foreign, "plugin.list", "{}", kCodePermissionDenied,
       "Call 'plugin.list' is out of scope"},
  };
  for (const auto& c : cases) {
    auth->mode = c.mode;
    vfs::CallRequest req;
    req.set_method(c.method);
    req.set_payload(c.payload);
    auto r = call<vfs::CallResponse>("Call", req);
    EXPECT_EQ(r.is_error(), c.code != 0) << c.method << ": " << r.payload();
    if (c.code != 0) {
      EXPECT_EQ(code_of(r.payload()), c.code) << c.method;
      EXPECT_NE(r.payload().find(c.expect), std::string::npos) << c.method << ": " << r.payload();
    } else if (c.expect.starts_with("{")) {
      EXPECT_EQ(r.payload(), c.expect) << c.method;
    } else {
      EXPECT_NE(r.payload().find(c.expect), std::string::npos) << c.method << ": " << r.payload();
    }
  }
  auth->mode = SwitchAuth::Mode::User;
  vfs::CallRequest mounts;
  // No payload is set, so the method must accept an empty one. Only the start of the result is
  // checked, which leaves the list of mounts free to vary.
  mounts.set_method("get_mount_points");
  auto m = call<vfs::CallResponse>("Call", mounts);
  EXPECT_FALSE(m.is_error()) << m.payload();
  EXPECT_TRUE(m.payload().starts_with(R"({"result":[)")) << m.payload();

  auth->mode = SwitchAuth::Mode::Refuse;
  // Status 16, UNAUTHENTICATED, for the RPC itself, while the errors in the table arrive in the
  // reply's payload with status 0.
  auto refused = call_raw(server.channel(), kPrefix + "Call", {mounts.SerializeAsString()});
  EXPECT_EQ(refused.code, 16);
}

}  // namespace
}  // namespace torvi::transport
