/*
 * Checks the path from command-line words to handler call, plus the entry helpers and the error
 * report layout. Most dispatch tests parse real arguments with parse, hand cli_dispatch the table
 * of a Recorder, and compare what the Recorder noted with what was typed. Two tests start from
 * default_handlers instead, one to check the real commands' error messages and one to replace a
 * single entry. The tests share one runtime and one fake environment, which parse replaces on each
 * call.
 */
#include "profiles/cluster/dispatch.h"

#include <gtest/gtest.h>

#include <map>

namespace torvi::profile::cluster {
namespace {

// One small runtime shared by the tests of this file.
const rt::Handle& test_rt() {
  // Function-local statics start the runtime on first use. The handle is declared after the
  // runtime, so at exit it is destroyed before it.
  static auto runtime = [] {
    auto r = rt::Runtime::create(main_runtime_options(2));
    // There is no result to hand back without a runtime, and a gtest assertion that returns early
    // cannot be used in a function returning a value.
    if (!r) std::abort();
    return std::move(*r);
  }();
  static const rt::Handle h = runtime->handle();
  return h;
}

// Global because fake_env receives nothing but the variable's name and so has no other way to
// reach the test's map.
std::map<std::string, std::string> g_env;
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env.find(name);
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

Args parse(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  // Replaced even when env is left out, so variables set by one test do not leak into the next.
  g_env = std::move(env);
  // The parser expects the program name first, as in a real argv; the tests leave it out.
  argv.insert(argv.begin(), "torvid-cluster");
  auto r = parse_command_line(argv, fake_env);
  // A failed parse is reported with its rendered error but does not stop the test, which goes on
  // with default Args.
  EXPECT_TRUE(r) << (r ? "" : r.error().render());
  return r ? std::move(r->args) : Args{};
}

// Records which handler ran and with what.
struct Recorder {
  // Holds the name last stored by a handler; empty means that none ran.
  std::string called;
  CommonArgs common;
  std::vector<std::string> builtin;
  std::vector<std::string> seen;
  // The handlers capture this, so the Recorder must outlive the table and must not be moved while
  // the table is in use.
  Handlers handlers() {
    Handlers h;
    h.run_daemon = [this](CommonArgs c, BuiltinServices b) -> CliResult {
      called = "daemon";
      common = std::move(c);
      builtin = b.installer_names;
      return {};
    };
    h.run_doctor = [this](std::filesystem::path d, std::optional<std::string> z) -> CliResult {
      called = "doctor";
      seen = {d.string(), z.value_or("<none>")};
      return {};
    };
    h.run_reset = [this](std::filesystem::path d, std::optional<std::filesystem::path> i,
                         bool yes) -> CliResult {
      called = "reset";
      seen = {d.string(), i ? i->string() : "<none>", yes ? "yes" : "no"};
      return {};
    };
    h.run_enroll_token = [this](CommonArgs c, std::string lifetime) -> CliResult {
      called = "enroll-token";
      seen = {lifetime};
      common = std::move(c);
      return {};
    };
    h.run_enroll = [this](CommonArgs c, std::string peer, std::string token) -> CliResult {
      called = "enroll";
      common = std::move(c);
      seen = {peer, token};
      return {};
    };
    h.run_auth = [this](AuthCmd a, CommonArgs c) -> CliResult {
      // The parsed command is wrapped in a Cmd again so that command_name can give the full
      // two-word name, such as "auth mint", and the test sees which auth action arrived.
      called = command_name(Cmd{cmd::Auth{std::move(a)}});
      common = std::move(c);
      // The one recording handler that fails, which lets a test follow an error back through the
      // dispatcher.
      return std::unexpected(CliError{"refused", {"because"}});
    };
    h.run_foreign_ca_admin = [this](CommonArgs, ForeignCaCmd f) -> CliResult {
      called = command_name(Cmd{cmd::ForeignCa{std::move(f)}});
      return {};
    };
    h.run_remove_voter = [this](CommonArgs, std::string p, std::string z, std::uint64_t t) -> CliResult {
      called = "remove-voter";
      seen = {p, z, std::to_string(t)};
      return {};
    };
    h.run_join = [this](cmd::Join j, CommonArgs) -> CliResult {
      called = "join";
      // Includes fields that the command line may leave out, so the parser's defaults are checked
      // together with the routing.
      seen = {j.peer_addr, j.remote_zone_id, j.local_path, j.parent_zone,
              std::string(join_role_word(j.as_role))};
      return {};
    };
    h.run_share = [this](cmd::Share s, CommonArgs) -> CliResult {
      called = "share";
      seen = {s.path, s.zone_id, s.parent_zone, s.mount_at.value_or("<none>")};
      return {};
    };
    return h;
  }
};

TEST(Dispatch, DaemonRows) {
  Recorder r;
  ASSERT_TRUE(
      cli_dispatch(parse({"--hostname", "n1"}), make_builtin_services(), r.handlers(), test_rt()));
  EXPECT_EQ(r.called, "daemon");
  EXPECT_EQ(r.common.hostname, std::optional<std::string>("n1"));
  // Shows that the builtin services travel through the dispatcher to the daemon handler, in
  // install order.
  EXPECT_EQ(r.builtin, (std::vector<std::string>{"a2a", "managed_agent"}));

  // serve-local forces loopback and plaintext whatever the options and variables said.
  Recorder s;
  // Both settings are contradicted on purpose: an outside address as an option and TLS asked for
  // through the variable. The hostname has no such override and must survive.
  ASSERT_TRUE(cli_dispatch(
      parse({"--bind-addr", "10.0.0.1:9", "--hostname", "n2", "serve-local", "--port", "7000"},
            {{"TORVI_NO_TLS", "false"}}),
      make_builtin_services(), s.handlers(), test_rt()));
  EXPECT_EQ(s.called, "daemon");
  EXPECT_EQ(s.common.bind_addr, std::optional<std::string>("127.0.0.1:7000"));
  EXPECT_TRUE(s.common.no_tls);
  EXPECT_EQ(s.common.hostname, std::optional<std::string>("n2"));
  Recorder d;
  ASSERT_TRUE(
      cli_dispatch(parse({"serve-local"}), make_builtin_services(), d.handlers(), test_rt()));
  // Without --port the subcommand's own default applies, here 2126.
  EXPECT_EQ(d.common.bind_addr, std::optional<std::string>("127.0.0.1:2126"));
}

TEST(Dispatch, EachSubcommandReachesItsHandler) {
  struct Case {
    std::vector<std::string> argv;
    std::string called;
    std::vector<std::string> seen;
  };
  // Several rows also pin defaults: a plain enroll-token must arrive with "24h", and join and
  // share without a parent zone must arrive with "root". The first row gives --data-dir twice and
  // expects the one after the subcommand.
  const std::vector<Case> cases = {
      {{"--data-dir", "/y", "doctor", "--data-dir", "/x"}, "doctor", {"/x", "<none>"}},
      {{"doctor", "--data-dir", "/x", "--zone", "z"}, "doctor", {"/x", "z"}},
      {{"reset", "--data-dir", "/x", "--identity-dir", "/i", "--yes"},
       "reset",
       {"/x", "/i", "yes"}},
      {{"enroll", "h:1", "T01tok"}, "enroll", {"h:1", "T01tok"}},
      {{"enroll-token"}, "enroll-token", {"24h"}},
      {{"enroll-token", "--token-lifetime", "90m"}, "enroll-token", {"90m"}},
      {{"foreign-ca", "list"}, "foreign-ca list", {}},
      {{"remove-voter", "h:1", "z", "--target", "42"}, "remove-voter", {"h:1", "z", "42"}},
      {{"join", "A", "Z", "/m", "--as", "learner"}, "join", {"A", "Z", "/m", "root", "learner"}},
      {{"share", "/p", "--zone-id", "z", "--mount-at", "/m"}, "share", {"/p", "z", "root", "/m"}},
  };
  for (const auto& c : cases) {
    // A fresh Recorder for each row keeps an earlier row's values out of the comparison; the
    // foreign-ca row expects seen to be empty, and its handler never writes it.
    Recorder r;
    EXPECT_TRUE(cli_dispatch(parse(c.argv), make_builtin_services(), r.handlers(), test_rt()))
        << c.called;
    EXPECT_EQ(r.called, c.called);
    EXPECT_EQ(r.seen, c.seen) << c.called;
  }
}

TEST(Dispatch, HandlerErrorIsReturnedUnchanged) {
  Recorder r;
  auto res = cli_dispatch(parse({"auth", "mint", "--subject-id", "a"}), make_builtin_services(),
                          r.handlers(), test_rt());
  // Auth goes through the blocking pool, so this also proves that a returned error, unlike an
  // exception, is not wrapped in the pool's "task panicked" message.
  EXPECT_EQ(r.called, "auth mint");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message, "refused");
  EXPECT_EQ(res.error().causes, std::vector<std::string>{"because"});
}

TEST(Dispatch, HandlersOfThisBuildNameTheirCommand) {
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  // The rows fail on a missing path or a malformed argument: "zz" has two characters where at
  // least three are needed, hence "got 2", and "../x" is refused for the dot at position 0. The
  // doctor row has to be an error rather than an alarm, since the real handler ends the whole
  // process on an alarm.
  for (const auto& c : std::vector<Case>{
           {{"doctor", "--data-dir", "/nonexistent-x"},
            "doctor: --data-dir /nonexistent-x does not exist"},
           {{"enroll", "a", "T"}, "address 'a' is not host:port"},
           // A data directory that is not there is named before any secret is asked for.
           {{"auth", "revoke", "--data-dir", "/nonexistent-x"},
            "auth: no data directory at /nonexistent-x (a node's holds the cluster's API-key "
            "secret in "
            "tls/api-key-secret); pass --data-dir with the node's data directory, the one its "
            "daemon runs on"},
           // Without a node's data directory it says which flag to give.
           {{"foreign-ca", "unregister", "--fingerprint", "f", "--data-dir", "/nonexistent-x"},
            "foreign-ca: no node certificate at /nonexistent-x/tls/node.pem; pass --data-dir with "
            "the data directory of the node whose daemon runs (the one it was started with)"},
           {{"remove-voter", "a:1", "z", "--target", "1", "--data-dir", "/nonexistent-x"},
            "remove-voter: no node certificate at /nonexistent-x/tls/node.pem; pass --data-dir with "
            "the data directory of a node of this cluster (the one its daemon was started with), or "
            "--no-tls when the cluster's nodes run without TLS"},
           {{"join", "a:1", "zz", "/m"},
            "remote zone id zz is not a valid zone id: zone id must be 3\u201363 characters, got "
            "2"},
           {{"join", "a:1", "zone-b", "/m", "--parent-zone", "../x"},
            "--parent-zone ../x is not a valid zone id: zone id contains '.' at position 0; "
            "permitted "
            "characters are abcdefghijklmnopqrstuvwxyz0123456789-"},
           {{"share", "/p", "--zone-id", "root"},
            "--new-zone root is not a valid zone id: zone id is reserved by the kernel; reserved "
            "ids are "
            "[\"root\", \"__control__\"].              The id becomes the first path segment of "
            "everything under it and              cannot be changed afterwards."},
       }) {
    auto res = cli_dispatch(parse(c.argv), make_builtin_services(), default_handlers(), test_rt());
    // Ends the test at the first row that succeeds, because reading error() of a successful result
    // is undefined.
    ASSERT_FALSE(res);
    // Compares the message alone; the causes are not checked.
    EXPECT_EQ(res.error().message, c.message);
  }
}

TEST(Dispatch, EnrollRunsOnTheBlockingPoolAndItsDeathIsReported) {
  // Starts from the real table and replaces just the entry under test.
  Handlers h = default_handlers();
  std::string thread;
  h.run_enroll = [&](CommonArgs, std::string, std::string) -> CliResult {
    // Written on a pool thread and read by the test after cli_dispatch returns, which happens only
    // once the task is done.
    thread = rt::current_thread_name();
    return {};
  };
  ASSERT_TRUE(cli_dispatch(parse({"enroll", "h:1", "T"}), make_builtin_services(), h, test_rt()));
  // The runtime gives this name to its threads, so it shows that the handler ran on one of them.
  EXPECT_EQ(thread, "torvid-cluster");

  h.run_enroll = [](CommonArgs, std::string, std::string) -> CliResult {
    // An exception stands for a handler's death; its what() text must come back as the cause under
    // the enroll branch's own message.
    throw std::runtime_error("died");
  };
  auto res = cli_dispatch(parse({"enroll", "h:1", "T"}), make_builtin_services(), h, test_rt());
  ASSERT_FALSE(res);
  EXPECT_EQ(render_error_report(res.error()),
            "Error: enroll task panicked\n\nCaused by:\n    died\n");
}

TEST(Entry, WorkerCountAndLogDestination) {
  // Values below 1 mean that the processor count could not be read; they get the same floor of two
  // workers as a small machine.
  for (long n : {-1L, 0L, 1L, 2L}) EXPECT_EQ(main_worker_count(n), 2U) << n;
  EXPECT_EQ(main_worker_count(3), 3U);
  EXPECT_EQ(main_worker_count(8), 8U);
  // No subcommand and serve-local both start the daemon, so neither logs to standard error.
  EXPECT_FALSE(logs_to_stderr(parse({})));
  EXPECT_FALSE(logs_to_stderr(parse({"serve-local", "--port", "7000"})));
  EXPECT_TRUE(logs_to_stderr(parse({"doctor", "--data-dir", "/x"})));
  EXPECT_TRUE(logs_to_stderr(parse({"auth", "list"})));
}

TEST(ErrorReport, Layout) {
  // Without causes the "Caused by" block is left out altogether.
  EXPECT_EQ(render_error_report(CliError{"boom", {}}), "Error: boom\n");
  // A single cause is printed without a number; the next case shows that two causes are numbered
  // from 0, outermost first.
  EXPECT_EQ(render_error_report(CliError{"enroll task panicked", {"task aborted"}}),
            "Error: enroll task panicked\n\nCaused by:\n    task aborted\n");
  EXPECT_EQ(render_error_report(CliError{"outer", {"middle", "inner"}}),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n");
}

}  // namespace
}  // namespace torvi::profile::cluster
