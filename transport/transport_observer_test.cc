/*
 * Exercises the status parser, the command runner, the polling resolver and the fetch observer.
 * Tests that need a tool put a shell script of the tool's name first on the search path:
 * run_command starts it as a real child, parse_status turns its output into a table, and resolve
 * answers from that table. The observer tests read back what reached a ring-buffer log sink, using
 * either a resolver with fixed answers or one whose tool cannot be found. Upper time bounds are
 * far above the configured limits, which leaves room for a slow machine.
 */
#include "transport/transport_observer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>

// POSIX leaves the declaration of environ to the program; the posix_spawnp call below passes it
// on.
extern char** environ;

namespace torvi::transport::transport_observer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A fake overlay tool first on the search path: it counts its runs, prints `out` and exits with
// `code`, both read from files the test rewrites between runs.
class FakeTool {
 public:
  // The directory is made first because the default script embeds its paths. A custom body
  // replaces that script whole, so such a tool ignores the files set() writes, and calls() stays 0
  // unless the body appends to the calls file itself.
  explicit FakeTool(std::string body = {}) {
    char tmpl[] = "/tmp/fake-tool-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    if (body.empty()) {
      body = "echo run >> '" + (dir_ / "calls").string() + "'\ncat '" + (dir_ / "out").string() +
             "'\nexit $(cat '" + (dir_ / "code").string() + "')\n";
    }
    // The name must equal the default of CommandOptions::program, since options() does not set
    // one.
    write("tailscale", "#!/bin/sh\n" + body);
    fs::permissions(dir_ / "tailscale", fs::perms::owner_all);
    set("", 0);
  }
  ~FakeTool() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Takes effect at the tool's next run. The two files are written one after the other, so a run
  // that overlaps this call can see a mix of old and new.
  void set(const std::string& out, int code) {
    write("out", out);
    write("code", std::to_string(code));
  }
  // One line is appended per run, so the line count is the run count; a file that does not exist
  // yet reads as 0.
  std::size_t calls() const {
    std::ifstream in(dir_ / "calls");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The fake directory goes first, so it wins over an installed tool of the same name.
  std::string search_path() const {
    const char* path = std::getenv("PATH");
    return dir_.string() + ":" + (path ? path : "/usr/bin:/bin");
  }
  // The one-hour default keeps periodic refreshes out of a test, leaving the table as spawn's own
  // refresh built it.
  ResolverOptions options(std::chrono::milliseconds interval = 1h) const {
    ResolverOptions o;
    o.interval = interval;
    o.command.search_path = search_path();
    o.command.limit = 5s;
    return o;
  }

 private:
  // The temporary stream closes at the end of the statement, so the text is on file before a run
  // reads it. For the script this also matters because Linux refuses to execute a file that is
  // still open for writing.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::trunc) << text;
  }
  fs::path dir_;
};

// Yields five addresses: .1, .2, .3, .4 and fd7a::2. Self is not a peer, the 7 and null in a list
// are skipped, and e (an array) and f (a single text where a list belongs) contribute nothing.
// Member b stands before a so that document order and name order give different answers for
// 100.64.0.2.
const char* kStatus = R"({
  "Self": {"TailscaleIPs": ["100.64.0.9"], "CurAddr": "1.2.3.4:41641"},
  "Peer": {
    "nodekey:b": {"TailscaleIPs": ["100.64.0.2", "fd7a::2"], "CurAddr": "", "Relay": "fra"},
    "nodekey:a": {"TailscaleIPs": ["100.64.0.1", 7, null, "100.64.0.2"], "CurAddr": "5.6.7.8:41641", "Relay": "ams"},
    "nodekey:c": {"TailscaleIPs": ["100.64.0.3"], "CurAddr": "", "Relay": ""},
    "nodekey:d": {"TailscaleIPs": ["100.64.0.4"], "CurAddr": 5, "Relay": "nyc"},
    "nodekey:e": ["100.64.0.5"],
    "nodekey:f": {"TailscaleIPs": "100.64.0.6", "CurAddr": "x"}
  }
})";

TEST(ParseStatus, PathsFromThePeerMembers) {
  struct Case {
    std::string name;
    std::string json;
    PathTable want;
  };
  const std::vector<Case> cases = {
      {"full status",
       kStatus,
       {{"100.64.0.1", TransportPath::direct()},
        // Listed by a and b: b's member name sorts last.
        {"100.64.0.2", TransportPath::relay("fra")},
        {"fd7a::2", TransportPath::relay("fra")},
        {"100.64.0.3", TransportPath::unknown()},
        // A CurAddr that is no text does not count.
        {"100.64.0.4", TransportPath::relay("nyc")}}},
      {"empty object", "{}", {}},
      {"not JSON", "tailscale is stopped", {}},
      {"JSON then garbage", R"({"Peer": {}} x)", {}},
      {"white space after", "{\"Peer\": {\"k\": {\"TailscaleIPs\": [\"1.1.1.1\"]}}}\n\t ",
       {{"1.1.1.1", TransportPath::unknown()}}},
      {"array", "[]", {}},
      {"Peer not an object", R"({"Peer": []})", {}},
      {"Peer null", R"({"Peer": null})", {}},
  };
  // Whole tables are compared, so an address that should have been skipped fails a case just as a
  // missing one does.
  for (const auto& c : cases) EXPECT_EQ(parse_status(c.json), c.want) << c.name;
}

TEST(TailscaleResolver, AddressesAreCutToTheirHostBeforeLookup) {
  FakeTool tool;
  tool.set(kStatus, 0);
  auto resolver = TailscaleResolver::spawn(tool.options());
  struct Case {
    std::string addr;
    TransportPath want;
  };
  const std::vector<Case> cases = {
      {"100.64.0.2:2126", TransportPath::relay("fra")},
      {"https://100.64.0.2:2126", TransportPath::relay("fra")},
      {"http://http://100.64.0.2:2126", TransportPath::relay("fra")},
      {"100.64.0.1", TransportPath::direct()},
      {"100.64.0.1:2126", TransportPath::direct()},
      // Cut at the scheme's colon when there is no port.
      {"https://100.64.0.1", TransportPath::unknown()},
      // Brackets stay: the listed fd7a::2 is not found.
      {"[fd7a::2]:2126", TransportPath::unknown()},
      {"10.0.0.1:2126", TransportPath::unknown()},
      {"", TransportPath::unknown()},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver->resolve(c.addr), c.want) << c.addr;
}

TEST(TailscaleResolver, FailedRunsKeepTheTableAndOtherOutputReplacesIt) {
  FakeTool tool;
  tool.set(kStatus, 0);
  // No resolver is spawned here, so no other thread touches this table and it can be read without
  // its lock.
  TailscaleResolver::Paths paths;
  ResolverOptions o = tool.options();
  auto run = [&] { return run_command(o.command); };
  TailscaleResolver::refresh_paths(paths, run);
  ASSERT_EQ(paths.table.size(), 5u);
  struct Step {
    std::string name;
    std::string out;
    int code;
    std::size_t entries_after;
  };
  // Steps build on each other, each starting from the table the previous one left. The non-UTF-8
  // output keeps the five entries although the tool exits with 0, whereas "oops", which is valid
  // text but not JSON, empties the table.
  const std::vector<Step> steps = {
      {"failing exit", "{}", 3, 5},
      {"non-UTF-8 output", std::string("{\"Peer\": {}}\xff"), 0, 5},
      {"good again, one peer", R"({"Peer": {"k": {"TailscaleIPs": ["1.1.1.1"], "Relay": "r"}}})",
       0, 1},
      {"empty object", "{}", 0, 0},
      {"good again", kStatus, 0, 5},
      {"not JSON", "oops", 0, 0},
  };
  for (const auto& s : steps) {
    tool.set(s.out, s.code);
    TailscaleResolver::refresh_paths(paths, run);
    EXPECT_EQ(paths.table.size(), s.entries_after) << s.name;
  }
  // Six steps plus the first refresh make seven runs: a refresh starts the tool exactly once, with
  // no retry after a failure.
  EXPECT_EQ(tool.calls(), steps.size() + 1);
}

TEST(RunCommand, MissingProgramHangingProgramAndOutputCap) {
  CommandOptions none;
  none.search_path = "/nonexistent-dir";
  EXPECT_FALSE(run_command(none));

  // With exec the shell becomes the sleep, so killing the child ends the sleep itself instead of
  // leaving it behind as an orphan.
  FakeTool hang("exec sleep 20\n");
  CommandOptions o;
  o.search_path = hang.search_path();
  o.limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_command(o));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the run was given its full limit; the upper one, below the 20
  // seconds of sleep, shows that it was cut short.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 15s);

  FakeTool chatty;
  chatty.set(std::string(5000, 'x'), 0);
  CommandOptions capped;
  capped.search_path = chatty.search_path();
  // The cap is inclusive, and going over it fails the run instead of truncating: 5000 bytes
  // against 4096 give nothing, against 5000 they come back complete.
  capped.max_output_bytes = 4096;
  EXPECT_FALSE(run_command(capped));
  capped.max_output_bytes = 5000;
  auto out = run_command(capped);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 5000u);
}

TEST(RunCommand, StandardErrorIsDrainedAndLeftoverHoldersAreNotWaitedFor) {
  struct Case {
    std::string name;
    std::string body;  // the fake tool's script
    std::optional<std::string> want;
  };
  char tmpl[] = "/tmp/run-command-XXXXXX";
  // The pid file lives outside the fake tool's directory, which is deleted at the end of each loop
  // pass, before the pid is read.
  const fs::path dir = ::mkdtemp(tmpl);
  const std::string pidfile = (dir / "bg.pid").string();
  const std::vector<Case> cases = {
      // Far more than a pipe holds: a tool blocked on its standard error would hit the limit.
      {"a megabyte on standard error", "head -c 1048576 /dev/zero >&2\necho '{}'\n", "{}\n"},
      // A background process keeps the output pipe open after the tool has exited.
      {"output pipe held by a leftover process",
       "sleep 20 &\necho $! > '" + pidfile + "'\necho '{\"Peer\": {}}'\n", "{\"Peer\": {}}\n"},
      {"failing exit after output", "echo '{}'\nexit 3\n", std::nullopt},
  };
  for (const auto& k : cases) {
    FakeTool tool(k.body);
    CommandOptions o;
    o.search_path = tool.search_path();
    o.limit = 5s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_command(o), k.want) << k.name;
    // Four seconds is below both the 5-second limit and the 20-second sleep, so waiting for either
    // the limit or the leftover process would show.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << k.name;
  }
  // Ends the background sleep, which otherwise outlives the test; the file is absent if that
  // case's script never ran.
  if (std::ifstream in(pidfile); in) {
    pid_t bg = 0;
    if (in >> bg && bg > 0) ::kill(bg, SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(RunCommand, ReapsOnlyItsOwnChild) {
  pid_t other = -1;
  // The argument vector takes non-const char pointers, which string literals do not convert to,
  // hence the arrays.
  char sleep_prog[] = "sleep";
  char secs[] = "20";
  char* argv[] = {sleep_prog, secs, nullptr};
  ASSERT_EQ(::posix_spawnp(&other, "sleep", nullptr, nullptr, argv, environ), 0);
  FakeTool tool;
  tool.set("{}", 0);
  CommandOptions o;
  o.search_path = tool.search_path();
  ASSERT_TRUE(run_command(o));
  int status = 0;
  // With WNOHANG, 0 means the child exists and has not exited; had it been reaped elsewhere, the
  // answer would be -1.
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0);  // still ours to reap
  ::kill(other, SIGKILL);
  EXPECT_EQ(::waitpid(other, &status, 0), other);
}

TEST(TailscaleResolver, HangingToolBoundsTheFirstRefresh) {
  FakeTool hang("exec sleep 20\n");
  ResolverOptions o = hang.options();
  o.command.limit = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // The first refresh runs on this thread, so a hanging tool delays the caller by about its limit.
  // A resolver still comes back, with an empty table that answers Unknown.
  auto resolver = TailscaleResolver::spawn(o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_EQ(resolver->resolve("100.64.0.1:1"), TransportPath::unknown());
}

TEST(TailscaleResolver, PollerRefreshesAndStopsOnceTheResolverIsGone) {
  FakeTool tool;
  tool.set("{}", 0);
  ResolverOptions o = tool.options(20ms);
  // std::function needs a copyable callable and a promise can only be moved, so it is held through
  // a shared_ptr.
  auto exited = std::make_shared<std::promise<void>>();
  o.on_poller_exit = [exited] { exited->set_value(); };
  auto resolver = TailscaleResolver::spawn(o);
  EXPECT_EQ(resolver->resolve("100.64.0.1:1"), TransportPath::unknown());
  tool.set(kStatus, 0);
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The poller may run while set() is still writing; half a document parses to an empty table, and
  // a later poll repairs it. Hence the wait for Direct, with the deadline leaving a failure to the
  // check below.
  while (resolver->resolve("100.64.0.1:1") != TransportPath::direct() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(resolver->resolve("100.64.0.1:1"), TransportPath::direct());
  // This drops the test's reference. The poller must not keep the resolver alive, or its exit
  // callback would not fire and the wait below would time out.
  resolver.reset();
  ASSERT_EQ(exited->get_future().wait_for(10s), std::future_status::ready);
  const auto calls = tool.calls();
  // One run read "{}" during spawn, and at least one more was needed to pick up the new status.
  EXPECT_GE(calls, 2u);
}

// ---- the observer ----

struct Logged {
  // Declared before the logger because members are initialised in declaration order and the
  // logger's initialiser uses the sink. It keeps the last 64 messages.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto lg = std::make_shared<spdlog::logger>(kLogTarget, sink);
    // Level and text only, without a timestamp, so whole lines can be compared.
    lg->set_pattern("%l %v");
    return lg;
  }();
  // Formatted messages carry the platform's line ending, which is cut so the expected texts need
  // none.
  std::vector<std::string> lines() {
    auto out = sink->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }
};

// Matches addresses with their port, so the observer has to hand over the event's origin uncut to
// get Direct or Relay.
class FixedResolver final : public TransportPathResolver {
 public:
  TransportPath resolve(std::string_view addr) const override {
    if (addr == "10.0.0.1:2126") return TransportPath::direct();
    if (addr == "10.0.0.2:2126") return TransportPath::relay("fra");
    return TransportPath::unknown();
  }
};

kernel::FileEvent fetch_event(std::optional<std::string> origin, std::optional<std::uint64_t> size,
                              kernel::FileEventKind kind = kernel::FileEventKind::RemoteFetch) {
  auto e = kernel::FileEvent::make(kind, "/z/file.txt");
  e.origin = std::move(origin);
  e.size = size;
  return e;
}

TEST(TransportObserver, WarnsForEveryFetchThatIsNotDirect) {
  struct Case {
    std::string name;
    kernel::FileEvent event;
    std::vector<std::string> want;
  };
  // An absent size is logged as bytes=0. The last case uses a relayed address, so only its event
  // kind can account for the silence.
  const std::vector<Case> cases = {
      {"direct", fetch_event("10.0.0.1:2126", 5), {}},
      {"relay",
       fetch_event("10.0.0.2:2126", 5),
       {"warning distributed-VFS remote-fetch traversed relay \u2014 data-privacy caution "
        "remote_addr=10.0.0.2:2126 via=fra path=/z/file.txt bytes=5"}},
      {"unknown, no size",
       fetch_event("10.0.0.3:2126", std::nullopt),
       {"warning distributed-VFS remote-fetch path unclassified (substrate lookup returned "
        "Unknown) remote_addr=10.0.0.3:2126 path=/z/file.txt bytes=0"}},
      {"no remote address", fetch_event(std::nullopt, 5), {}},
      {"empty remote address", fetch_event("", 5), {}},
      {"other kind", fetch_event("10.0.0.2:2126", 5, kernel::FileEventKind::FileWrite), {}},
  };
  for (const auto& c : cases) {
    // A new log and observer for each case keep earlier lines and already noted addresses out of
    // the comparison.
    Logged log;
    TransportObserverService observer(std::make_shared<FixedResolver>(), log.logger);
    observer.on_mutation(c.event);
    EXPECT_EQ(log.lines(), c.want) << c.name;
  }
  // No deduplication: the same relayed fetch twice warns twice.
  Logged log;
  TransportObserverService observer(std::make_shared<FixedResolver>(), log.logger);
  observer.on_mutation(fetch_event("10.0.0.2:2126", 1));
  observer.on_mutation(fetch_event("10.0.0.2:2126", 1));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(TransportObserver, WithoutTheToolEveryFetchIsUnclassified) {
  ResolverOptions o;
  o.interval = 1h;
  o.command.search_path = "/nonexistent-dir";
  // A tool that cannot be started is not an error for spawn; the table just stays empty.
  auto resolver = TailscaleResolver::spawn(o);
  Logged log;
  TransportObserverService observer(resolver, log.logger);
  observer.on_mutation(fetch_event("100.64.0.1:2126", 3));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("path unclassified"), std::string::npos);
}

// A cluster on one host reads from its peers over loopback: nothing to warn about. An
// unclassified peer is reported once, not on every read from it.
TEST(TransportObserver, LoopbackIsDirectAndAnUnclassifiedPeerIsReportedOnce) {
  ResolverOptions o;
  o.interval = 1h;
  o.command.search_path = "/nonexistent-dir";
  auto resolver = TailscaleResolver::spawn(o);
  // The table is empty here, so Direct for these hosts cannot come from the tool's status.
  for (const std::string addr : {"127.0.0.1:2126", "https://127.0.0.1:2136", "localhost:1", "[::1]:2126"}) {
    EXPECT_EQ(resolver->resolve(addr), TransportPath::direct()) << addr;
  }
  Logged log;
  TransportObserverService observer(resolver, log.logger);
  for (int i = 0; i < 3; ++i) observer.on_mutation(fetch_event("https://127.0.0.1:2136", 3));
  EXPECT_TRUE(log.lines().empty());
  // Three fetches from .1 and one from .2 give two lines: repeats are dropped per address, and a
  // new address is still reported.
  for (int i = 0; i < 3; ++i) observer.on_mutation(fetch_event("100.64.0.1:2126", 3));
  observer.on_mutation(fetch_event("100.64.0.2:2126", 3));
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_NE(log.lines()[0].find("remote_addr=100.64.0.1:2126"), std::string::npos);
  EXPECT_NE(log.lines()[1].find("remote_addr=100.64.0.2:2126"), std::string::npos);
}

}  // namespace
}  // namespace torvi::transport::transport_observer
