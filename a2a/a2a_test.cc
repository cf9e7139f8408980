/*
 * Checks path canonicalisation, mailbox stamping and foreign-agent containment at two levels. The
 * plain tests call the functions and hooks directly with contexts built by hand, so each rule is
 * judged alone. The A2aKernel tests install the same hook and permission provider into a real
 * kernel and look at what ends up in a stream, or which error comes back. Table cases carry a name
 * or path that is printed on failure, because many of them share one assertion.
 */
#include <gtest/gtest.h>

#include "a2a/foreign_containment.h"
#include "a2a/mailbox_stamping_hook.h"
#include "a2a/path_form.h"
#include "auth/provider.h"
#include "contracts/operation_context.h"
#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"

namespace torvi::a2a {
namespace {

using kernel::HookContext;
using kernel::HookKind;
using kernel::HookPass;
using kernel::HookRefuse;
using kernel::HookReplace;

// An empty `agent` stands for a caller without an agent identity, since the hook takes the writer
// from agent_id alone. The user is fixed to "u1", which is why an anonymous session write is
// expected to be stamped "user:u1".
HookContext write_ctx(std::string path, std::string agent, std::string payload,
                      std::optional<std::string> domain = std::nullopt) {
  HookContext c;
  c.kind = HookKind::WriteBefore;
  c.path = std::move(path);
  c.identity.user_id = "u1";
  c.identity.zone_id = "root";
  c.identity.agent_id = std::move(agent);
  c.identity.foreign_trust_domain = std::move(domain);
  c.content = std::move(payload);
  return c;
}

// Depth counts the objects, the innermost "{}" included: the loops add depth - 1 wrappers, so 1
// gives {} and 3 gives {"a":{"a":{}}}.
std::string nested_object(std::size_t depth) {
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += "{\"a\":";
  s += "{}";
  for (std::size_t i = 1; i < depth; ++i) s += "}";
  return s;
}

// A final "." goes but the slash before it stays, so "/proc/A/workspace/." still names the inside
// of the directory. Names that merely contain dots, such as ".b", "..c" and "x.", are no dot
// segments and must survive.
TEST(CanonicalPath, CollapsesSeparatorsAndDotSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/proc//A/./workspace/f", "/proc/A/workspace/f"},
      {"//proc/A/workspace/", "/proc/A/workspace/"},
      {"/proc/A/workspace/.", "/proc/A/workspace/"},
      {"/a/.b/..c/x.", "/a/.b/..c/x."},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonical_path(in), want) << in;
}

TEST(MailboxStamping, StampsWhatAgentsWriteIntoMailboxes) {
  // An empty `want` can safely mean "pass", because a stamped replacement holds at least a `from`
  // member and is never empty.
  struct Case {
    std::string name;
    bool strict;
    HookContext ctx;
    std::string want;  // "" pass, "!" + message refuse, else the replacement
  };
  // The message quotes the canonical path, not the caller's spelling, so the case written with
  // "//agents/B/./chat-with-me" expects this same text.
  const std::string refusal =
      "!fail-closed: A2A mailbox write to /agents/B/chat-with-me requires an authenticated agent "
      "identity (no agent_id on the caller)";
  // Replacements are written compactly with sorted keys, so the expected text differs from the
  // input in spacing and order as well as in `from`. With repeated keys the last value decides:
  // "from":"A","from":"C" counts as "C" and is stamped again, and "a":2,"a":3 becomes 3. For the
  // depth limit, a payload of 128 nested objects keeps its inner 127 and gains `from` on the
  // outermost one, while 129 passes with its bytes unchanged.
  const std::vector<Case> cases = {
      {"object without from", false,
       write_ctx("/agents/B/chat-with-me", "A", R"({"text":"hi","b":[1, 2]})"),
       R"({"b":[1,2],"from":"A","text":"hi"})"},
      {"from names another agent", false,
       write_ctx("/agents/B/chat-with-me", "A", R"({"from":"C","x":1})"), R"({"from":"A","x":1})"},
      {"from already the writer: bytes kept", false,
       write_ctx("/agents/B/chat-with-me", "A", "{ \"z\":1, \"from\" : \"A\" }"), ""},
      {"from as a number", false, write_ctx("/agents/B/chat-with-me", "A", R"({"from":7})"),
       R"({"from":"A"})"},
      {"repeated keys: the last one counts", false,
       write_ctx("/agents/B/chat-with-me", "A", R"({"b":1,"a":2,"a":3,"from":"A","from":"C"})"),
       R"({"a":3,"b":1,"from":"A"})"},
      {"numbers in their pinned forms", false,
       write_ctx("/agents/B/chat-with-me", "A", R"({"x":1e100,"y":0.1,"z":-12,"w":1.50})"),
       R"({"from":"A","w":1.5,"x":1e+100,"y":0.1,"z":-12})"},
      {"an array stays", false, write_ctx("/agents/B/chat-with-me", "A", "[1]"), ""},
      {"a bare string stays", false, write_ctx("/agents/B/chat-with-me", "A", "\"x\""), ""},
      {"not JSON stays", false, write_ctx("/agents/B/chat-with-me", "A", "hello"), ""},
      {"trailing text stays", false, write_ctx("/agents/B/chat-with-me", "A", "{} x"), ""},
      {"not a mailbox", false, write_ctx("/agents/B/notes", "A", R"({"x":1})"), ""},
      {"depth 128 is stamped", false, write_ctx("/agents/B/chat-with-me", "A", nested_object(128)),
       "{\"a\":" + nested_object(127) + ",\"from\":\"A\"}"},
      {"depth 129 stays", false, write_ctx("/agents/B/chat-with-me", "A", nested_object(129)), ""},
      {"foreign agent: its id is its full text, taken once", false,
       write_ctx("/agents/B/chat-with-me", "other.example/agent/x", R"({"t":1})", "other.example"),
       R"({"from":"other.example/agent/x","t":1})"},
      {"strict, anonymous, agent inbox", true,
       write_ctx("/agents/B/chat-with-me", "", R"({"t":1})"), refusal},
      {"strict, anonymous, inbox spelled with // and /./", true,
       write_ctx("//agents/B/./chat-with-me", "", R"({"t":1})"), refusal},
      {"strict, anonymous, session mailbox: stamped with the user", true,
       write_ctx("/proc/pid-1/chat-with-me", "", R"({"t":1})"), R"({"from":"user:u1","t":1})"},
      {"strict, anonymous, not JSON into a session mailbox", true,
       write_ctx("/proc/pid-1/chat-with-me", "", "plain"), ""},
      {"lenient, anonymous", false, write_ctx("/agents/B/chat-with-me", "", R"({"t":1})"), ""},
      {"strict, empty write", true, write_ctx("/agents/B/chat-with-me", "", ""), ""},
      {"system paths", true, write_ctx("/__sys__/x/chat-with-me", "", R"({"t":1})"), ""},
  };
  for (const auto& c : cases) {
    // Strictness is fixed when the hook is constructed, so each case needs its own hook.
    MailboxStampingHook hook(c.strict);
    auto v = hook.on_pre(c.ctx);
    if (c.want.empty()) {
      EXPECT_TRUE(std::holds_alternative<HookPass>(v)) << c.name;
    } else if (c.want.front() == '!') {
      // ASSERT rather than EXPECT: std::get on the wrong alternative would throw and hide which
      // case failed.
      ASSERT_TRUE(std::holds_alternative<HookRefuse>(v)) << c.name;
      EXPECT_EQ(std::get<HookRefuse>(v).message, c.want.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<HookReplace>(v)) << c.name;
      EXPECT_EQ(std::get<HookReplace>(v).content, c.want) << c.name;
    }
  }
  // Reads are never looked at.
  auto read = write_ctx("/agents/B/chat-with-me", "", R"({"t":1})");
  // As a write, this context would be refused in strict mode (anonymous caller, agent inbox), so a
  // pass here can only come from the check of the kind.
  read.kind = HookKind::ReadBefore;
  EXPECT_TRUE(std::holds_alternative<HookPass>(MailboxStampingHook(true).on_pre(read)));
}

// Gives each test a fresh kernel with two in-memory streams, an agent's inbox and a session
// mailbox. They are created before a test installs any hook or containment, so the setup is not
// subject to the rules under test. A failed assertion in SetUp keeps the test body from running.
class A2aKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = kernel::Kernel::create();
    for (const char* p : {"/agents/B/chat-with-me", "/proc/P/chat-with-me"}) {
      kernel::SetattrRequest req;
      req.path = p;
      req.entry_type = kernel::DT_STREAM;
      req.io_profile = "memory";
      req.zone_id = "root";
      req.capacity = 4096;
      ASSERT_TRUE(k_->sys_setattr(std::move(req)));
    }
  }
  static contracts::OperationContext agent(std::string id) {
    return contracts::OperationContext::make("u1", "root", false, id, false);
  }
  // Agent "x" of the trust domain "other.example", as a verified certificate makes it.
  static contracts::OperationContext foreign() {
    // The context comes from the provider rather than being filled in by hand, so these tests also
    // depend on it setting the trust domain and building the agent id as "other.example/agent/x".
    transport::PeerIdentity peer;
    peer.agent_name = "x";
    peer.trust_domain = "other.example";
    auto c = auth::ApiKeyAuthProvider::cert_identity_only()->resolve("", &peer);
    // EXPECT, because ASSERT only works in functions returning void; value_or then gives the
    // caller a context even after a failure.
    EXPECT_TRUE(c.has_value());
    return c.value_or(contracts::OperationContext{});
  }
  std::shared_ptr<kernel::Kernel> k_;
};

TEST_F(A2aKernel, InstalledHookStampsStreamAppends) {
  ASSERT_TRUE(install_a2a_stamp_hook(k_, true));
  ASSERT_TRUE(install_a2a_stamp_hook(k_, true));  // the hook-only service may be enlisted again
  ASSERT_TRUE(k_->stream_write_nowait("/agents/B/chat-with-me", R"({"text":"hi"})", agent("A")));
  auto got = k_->streams().read_at("/agents/B/chat-with-me", 0);
  // Two levels are checked before the payload is touched: the read itself must succeed, and there
  // must be an entry at that offset.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, R"({"from":"A","text":"hi"})");
  // No agent id and a strict hook: the hook's refusal must reach the writer as a PermissionDenied
  // error.
  auto anonymous = contracts::OperationContext::make("u1", "root", false, std::nullopt, false);
  auto refused = k_->stream_write_nowait("/agents/B/chat-with-me", R"({"t":1})", anonymous);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), kernel::KernelError::Kind::PermissionDenied);
}

TEST_F(A2aKernel, AForeignAgentsMailSaysWhoSentItOnce) {
  ASSERT_TRUE(install_a2a_stamp_hook(k_, true));
  install_foreign_agent_containment(k_);
  // Both mechanisms act on this one write: the containment must let the append through, and the
  // hook must overwrite the claimed "B". The domain may appear only once, not as
  // "other.example/agent/other.example/agent/x".
  ASSERT_TRUE(
      k_->stream_write_nowait("/agents/B/chat-with-me", R"({"from":"B","t":1})", foreign()));
  auto got = k_->streams().read_at("/agents/B/chat-with-me", 0);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->payload, R"({"from":"other.example/agent/x","t":1})");
}

TEST_F(A2aKernel, ForeignCallersOnlyDeliverMail) {
  install_foreign_agent_containment(k_);
  const auto f = foreign();
  const std::string refusal_prefix = "foreign agent (trust domain 'other.example') is confined to "
                                     "its '*/chat-with-me' mailbox; '";
  // Appending to an inbox is delivery.
  EXPECT_TRUE(k_->stream_write_nowait("/agents/B/chat-with-me", R"({"t":1})", f));
  // The general write call must count as delivery too when its target is an existing stream.
  EXPECT_TRUE(k_->sys_write_one("/agents/B/chat-with-me", f, R"({"t":2})", 0, true));
  struct Case {
    std::string name;
    std::function<std::expected<void, kernel::KernelError>()> op;
    std::string path;
  };
  // The kernel calls return different result types; this drops the value and keeps the error, so
  // that all of them fit the one signature of `op`.
  auto ignore = [](auto r) -> std::expected<void, kernel::KernelError> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // Only B's inbox and P's mailbox exist, so writing to "/agents/C/chat-with-me" would create
  // something and is refused although the path has a mailbox's form. The refused rename is
  // reported with its source path, not its target.
  const std::vector<Case> cases = {
      {"read an inbox", [&] { return ignore(k_->sys_stream_read_at("/agents/B/chat-with-me", 0, 0, f)); },
       "/agents/B/chat-with-me"},
      {"session mailbox", [&] { return ignore(k_->stream_write_nowait("/proc/P/chat-with-me", "x", f)); },
       "/proc/P/chat-with-me"},
      {"create a mailbox file",
       [&] { return ignore(k_->sys_write_one("/agents/C/chat-with-me", f, "x", 0, true)); },
       "/agents/C/chat-with-me"},
      {"delete an inbox",
       [&] { return ignore(k_->sys_unlink("/agents/B/chat-with-me", f, false)); },
       "/agents/B/chat-with-me"},
      {"make a directory", [&] { return ignore(k_->sys_mkdir("/agents/D", f, true, true)); },
       "/agents/D"},
      {"rename an inbox",
       [&] { return ignore(k_->sys_rename("/agents/B/chat-with-me", "/agents/E/chat-with-me", f)); },
       "/agents/B/chat-with-me"},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), kernel::KernelError::Kind::PermissionDenied) << c.name;
    // Comparing the whole message shows that the containment refused the call, and not some other
    // check that also answers PermissionDenied.
    EXPECT_EQ(r.error().message(), refusal_prefix + c.path + "' is out of scope") << c.name;
  }
  // Its own inbox, where replies to it go, it may read.
  kernel::SetattrRequest own;
  // The caller's agent id contains slashes, so agent_inbox_path spreads it over several segments:
  // "/agents/" + "other.example/agent/x" + "/chat-with-me".
  own.path = "/agents/other.example/agent/x/chat-with-me";
  own.entry_type = kernel::DT_STREAM;
  own.io_profile = "memory";
  own.zone_id = "root";
  own.capacity = 4096;
  ASSERT_TRUE(k_->sys_setattr(std::move(own)));
  // A local agent supplies the reply, so that the foreign caller has something to read at offset
  // 0.
  ASSERT_TRUE(
      k_->stream_write_nowait("/agents/other.example/agent/x/chat-with-me", "reply", agent("B")));
  auto mine = k_->sys_stream_read_at("/agents/other.example/agent/x/chat-with-me", 0, 0, f);
  ASSERT_TRUE(mine) << mine.error().to_string();
  // Local callers are not affected.
  EXPECT_TRUE(k_->sys_stream_read_at("/agents/B/chat-with-me", 0, 0, agent("A")));
  // Asks the kernel directly for write access to an ordinary path, to show that a local agent is
  // not held to mailboxes.
  EXPECT_TRUE(k_->check_permission("/agents/F", kernel::Access::Write, agent("A")));
}

// Calls check() without a kernel, so the access kind can be chosen freely instead of following
// from an operation.
TEST(ForeignContainment, JudgesTheCanonicalPathAndTheAccess) {
  ForeignAgentContainment c;
  auto f = contracts::OperationContext::make("d/agent/x", "root", true, "d/agent/x", false);
  // This field alone makes the caller foreign; the agent id "d/agent/x" then decides which inbox
  // is its own.
  f.foreign_trust_domain = "d";
  struct Case {
    std::string path;
    kernel::Access access;
    bool allowed;
  };
  // "/chat-with-me" is exactly 13 bytes, the shortest path that counts as a mailbox.
  // "//proc/P/chat-with-me" shows why the path is made canonical first: the raw text does not
  // start with "/proc/" and would slip past that exclusion.
  const std::vector<Case> cases = {
      {"/chat-with-me", kernel::Access::Append, true},
      {"/agents/B/chat-with-me", kernel::Access::Append, true},
      {"/agents//B/./chat-with-me", kernel::Access::Append, true},
      {"/agents/B/chat-with-me", kernel::Access::Write, false},
      {"/agents/B/chat-with-me", kernel::Access::Read, false},
      {"//proc/P/chat-with-me", kernel::Access::Append, false},
      {"/proc/P/workspace/chat-with-me", kernel::Access::Append, false},
      {"/agents/B/state", kernel::Access::Append, false},
      // Its own inbox and the shared mailbox it may also read; no other agent's.
      {"/agents/d/agent/x/chat-with-me", kernel::Access::Read, true},
      {"/agents//d/agent/x/./chat-with-me", kernel::Access::Read, true},
      {"/chat-with-me", kernel::Access::Read, true},
      {"/agents/d/agent/y/chat-with-me", kernel::Access::Read, false},
      {"/agents/d/agent/x/chat-with-me", kernel::Access::Write, false},
      {"/agents/d/agent/x/state", kernel::Access::Read, false},
      {"/proc/d/agent/x/chat-with-me", kernel::Access::Read, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.check(k.path, k.access, f).has_value(), k.allowed) << k.path;
  }
  // Without a foreign trust domain the check returns before looking at the path, so even a write
  // to a path that is no mailbox passes.
  auto local = contracts::OperationContext::make("u", "root", false, "a", false);
  EXPECT_TRUE(c.check("/anything", kernel::Access::Write, local));
}

}  // namespace
}  // namespace torvi::a2a
