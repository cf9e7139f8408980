/*
 * Tests the command line from raw words to typed records. Most cases go through run(), which
 * installs a fake environment and calls parse_command_line; must_parse() then insists on an
 * ordinary run and yields Args, and must_cmd<T>() takes the expected record out of the subcommand
 * variant. The environment is one shared map, replaced whole by each run() call, so variables do
 * not carry over from one call to the next. Some tests go below that path: one builds the root
 * command and parses in separate steps, another feeds hand-built matches to the extractors. The
 * last test throws random lines at the parser and looks for a secret in its output.
 */
#include "profiles/cluster/args.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

namespace torvi::profile::cluster {
namespace {

using cli::ErrorKind;

// The environment the root command sees while it is built.
std::map<std::string, std::string> g_env;
// Keeps unset and set-but-empty apart: a name missing from the map gives nullopt, while a name
// mapped to "" gives an engaged empty string. The empty-value cases below depend on that
// difference.
std::optional<std::string> fake_env(const char* name) {
  auto it = g_env.find(name);
  if (it == g_env.end()) return std::nullopt;
  return it->second;
}

// Callers pass the words after the program name. The path put in front supplies the name that
// usage lines show, cut down to its last component, so expected texts say "torvid-cluster" without
// the directory.
std::expected<ParsedCommandLine, cli::ParseError> run(std::vector<std::string> argv,
                                                      std::map<std::string, std::string> env = {}) {
  // Must come before the parse, because variables are read while the root command is being built.
  // The default empty map also clears whatever the previous call set.
  g_env = std::move(env);
  argv.insert(argv.begin(), "/usr/local/bin/torvid-cluster");
  return parse_command_line(argv, fake_env);
}

// For lines that are expected to parse. A failure is recorded with the rendered error and a
// default Args comes back, so the calling test goes on; expectations after the first failure may
// then fail merely because they see defaults.
Args must_parse(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
  auto r = run(argv, std::move(env));
  if (!r) {
    ADD_FAILURE() << "parse failed: " << r.error().render();
    return {};
  }
  // Help and version requests are successful results too, so having a value does not prove that
  // the line asked for a run.
  EXPECT_EQ(r->what, ParsedCommandLine::What::Run);
  return std::move(r->args);
}

// Copies the record of type T out of the variant. On a missing or different subcommand it records
// a failure and returns T{}, so the caller's later checks still run instead of std::get throwing.
// T must therefore be default-constructible. Some callers drop the result and use the call purely
// as a check of the subcommand's type.
template <typename T>
T must_cmd(const Args& a) {
  EXPECT_TRUE(a.cmd.has_value());
  if (!a.cmd || !std::holds_alternative<T>(*a.cmd)) {
    ADD_FAILURE() << "wrong subcommand";
    return T{};
  }
  return std::get<T>(*a.cmd);
}

TEST(CommonArgs, DefaultsWithNothingGiven) {
  const Args a = must_parse({});
  EXPECT_EQ(a.common.data_dir, "./torvi-cluster-data");
  EXPECT_EQ(a.common.peers, "");
  EXPECT_FALSE(a.common.accept_enrollments);
  EXPECT_FALSE(a.common.no_tls);
  EXPECT_FALSE(a.common.insecure_no_auth);
  EXPECT_TRUE(a.common.cluster_init.empty());
  EXPECT_TRUE(a.common.cluster_init_mount.empty());
  EXPECT_TRUE(a.common.mount_drivers.empty());
  // Each operand tests whether the optional is engaged, not what it holds, so an option that
  // defaulted to an empty string instead of staying absent would fail here.
  EXPECT_FALSE(a.common.hostname || a.common.advertise_addr || a.common.bind_addr ||
               a.common.identity_dir || a.common.metastore_path || a.common.token ||
               a.common.root_path || a.common.plugin_dir);
  EXPECT_FALSE(a.cmd.has_value());
}

// Each common option, its variable, and the field it lands in (as text).
struct OptionCase {
  std::string option;
  std::string variable;
  std::string value;
  // Renders the field as "=" plus its text, so that an absent value cannot be mistaken for an
  // empty one.
  std::function<std::string(const CommonArgs&)> field;
};

// The table behind the per-option test. An absent optional renders as "<absent>", and a list whose
// size is not one renders as "<list>"; neither can equal the "=value" text the test compares with.
// Only options that take a value and have a variable belong here: flags have their own table, and
// --mount-driver has no variable.
std::vector<OptionCase> option_cases() {
  auto text = [](const std::optional<std::string>& v) {
    return v ? "=" + *v : std::string("<absent>");
  };
  auto path = [](const std::optional<std::filesystem::path>& v) {
    return v ? "=" + v->string() : std::string("<absent>");
  };
  // The accessors capture the two helpers by copy because they outlive this function; a reference
  // capture would dangle once the vector is returned.
  return {
      {"--hostname", "TORVI_HOSTNAME", "h1", [=](const CommonArgs& c) { return text(c.hostname); }},
      {"--advertise-addr", "TORVI_ADVERTISE_ADDR", "10.0.0.1:7",
       [=](const CommonArgs& c) { return text(c.advertise_addr); }},
      {"--bind-addr", "TORVI_BIND_ADDR", "0.0.0.0:9",
       [=](const CommonArgs& c) { return text(c.bind_addr); }},
      {"--data-dir", "TORVI_DATA_DIR", "/d",
       [](const CommonArgs& c) { return "=" + c.data_dir.string(); }},
      {"--identity-dir", "TORVI_IDENTITY_DIR", "/i",
       [=](const CommonArgs& c) { return path(c.identity_dir); }},
      {"--metastore-path", "TORVI_KERNEL_METASTORE_PATH", "m.vesk",
       [=](const CommonArgs& c) { return path(c.metastore_path); }},
      {"--peers", "TORVI_PEERS", "a:1,b:2", [](const CommonArgs& c) { return "=" + c.peers; }},
      {"--token", "TORVI_JOIN_TOKEN", "T01secret",
       [=](const CommonArgs& c) { return text(c.token); }},
      {"--cluster-init", "TORVI_CLUSTER_INIT", "z",
       [](const CommonArgs& c) {
         return c.cluster_init.size() == 1 ? "=" + c.cluster_init[0] : "<list>";
       }},
      {"--cluster-init-mount", "TORVI_CLUSTER_INIT_MOUNTS", "/s=z",
       [](const CommonArgs& c) {
         return c.cluster_init_mount.size() == 1 ? "=" + c.cluster_init_mount[0] : "<list>";
       }},
      {"--root-path", "TORVI_ROOT_FS", "/r",
       [=](const CommonArgs& c) { return path(c.root_path); }},
      {"--plugin-dir", "TORVI_PLUGIN_DIR", "/p",
       [=](const CommonArgs& c) { return path(c.plugin_dir); }},
  };
}

TEST(CommonArgs, EachValueOptionFromCommandLineAndFromItsVariable) {
  for (const auto& c : option_cases()) {
    SCOPED_TRACE(c.option);
    // Both spellings must reach the same field: "--hostname h1" as two words and "--hostname=h1"
    // as one. The third check gets the same value from the variable with an empty command line.
    EXPECT_EQ(c.field(must_parse({c.option, c.value}).common), "=" + c.value);
    EXPECT_EQ(c.field(must_parse({c.option + "=" + c.value}).common), "=" + c.value);
    EXPECT_EQ(c.field(must_parse({}, {{c.variable, c.value}}).common), "=" + c.value);
    // The command line wins over the variable.
    EXPECT_EQ(c.field(must_parse({c.option, c.value}, {{c.variable, "other"}}).common),
              "=" + c.value);
    // Single-valued options refuse a second occurrence at one level.
    if (c.option != "--cluster-init" && c.option != "--cluster-init-mount") {
      // The value is the same both times and the line is still refused, so it is the repetition
      // that counts, not a disagreement between values. The two list options are left out because
      // there a repeat appends.
      auto r = run({c.option, c.value, c.option, c.value});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::ArgumentUsedMultiple);
    }
  }
}

struct FlagCase {
  std::string option;
  std::string variable;
  // A pointer to member lets one loop read a different bool of CommonArgs for each row.
  bool CommonArgs::*field;
};

TEST(CommonArgs, FlagsAndTheirVariables) {
  const std::vector<FlagCase> flags = {
      {"--accept-enrollments", "TORVI_ACCEPT_ENROLLMENTS", &CommonArgs::accept_enrollments},
      {"--no-tls", "TORVI_NO_TLS", &CommonArgs::no_tls},
      {"--insecure-no-auth", "TORVI_INSECURE_NO_AUTH", &CommonArgs::insecure_no_auth},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.option);
    EXPECT_TRUE(must_parse({f.option}).common.*f.field);
    EXPECT_TRUE(must_parse({}, {{f.variable, "true"}}).common.*f.field);
    EXPECT_FALSE(must_parse({}, {{f.variable, "false"}}).common.*f.field);
    // A flag on the command line beats a variable that says "false", just as a value option beats
    // its variable.
    EXPECT_TRUE(must_parse({f.option}, {{f.variable, "false"}}).common.*f.field);
    // The variable's word has to match exactly, in lower case. An empty string is refused as well,
    // so setting a flag's variable to nothing is an error and not a way to switch the flag off.
    for (const std::string bad : {"1", "TRUE", "yes", "", "True"}) {
      auto r = run({}, {{f.variable, bad}});
      ASSERT_FALSE(r) << "value '" << bad << "'";
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue);
      // The bad word came from the environment, yet the message must name the option it belongs
      // to.
      EXPECT_NE(r.error().message.find(f.option), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find("[possible values: true, false]"), std::string::npos);
    }
    auto twice = run({f.option, f.option});
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, ErrorKind::ArgumentUsedMultiple);
    EXPECT_EQ(twice.error().message,
              "the argument '" + f.option + "' cannot be used multiple times");
    // Words are accepted from the variable only; on the command line a flag takes no value, not
    // even "true".
    auto valued = run({f.option + "=true"});
    ASSERT_FALSE(valued);
    EXPECT_EQ(valued.error().kind, ErrorKind::NoValueExpected);
  }
}

TEST(CommonArgs, ListsSplitAtCommasAndKeepEmptyPieces) {
  // Occurrences are split at commas and then joined in order: "a,b" followed by "c" gives a, b, c.
  // Empty pieces survive, so "a,,b" below gives three entries with an empty one in the middle.
  EXPECT_EQ(must_parse({"--cluster-init", "a,b", "--cluster-init", "c"}).common.cluster_init,
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(must_parse({"--cluster-init", "a,,b"}).common.cluster_init,
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(must_parse({}, {{"TORVI_CLUSTER_INIT", "a,b"}}).common.cluster_init,
            (std::vector<std::string>{"a", "b"}));
  // The command line replaces the variable's list instead of extending it: "c" against a variable
  // of "a,b" leaves just c.
  EXPECT_EQ(
      must_parse({"--cluster-init", "c"}, {{"TORVI_CLUSTER_INIT", "a,b"}}).common.cluster_init,
      (std::vector<std::string>{"c"}));
  EXPECT_EQ(must_parse({}, {{"TORVI_CLUSTER_INIT_MOUNTS", "/a=x,/b=y"}}).common.cluster_init_mount,
            (std::vector<std::string>{"/a=x", "/b=y"}));
  // The JSON part holds both a comma and colons. Mount drivers must therefore not be split at
  // commas like the lists above: each occurrence stays one entry, byte for byte.
  const std::string spec = R"(drv:root:/tasks:{"a":1,"b":"c:d"})";
  EXPECT_EQ(
      must_parse({"--mount-driver", spec, "--mount-driver", "x:y:/z:{}"}).common.mount_drivers,
      (std::vector<std::string>{spec, "x:y:/z:{}"}));
  // Peers is a single string, so its comma stays in the text and splitting is left to whoever
  // reads it.
  EXPECT_EQ(must_parse({"--peers", "a:1,b:2"}).common.peers, "a:1,b:2");
}

TEST(CommonArgs, EmptyValues) {
  // A set-but-empty variable counts as set: empty text is a value, an empty path is refused.
  EXPECT_EQ(must_parse({}, {{"TORVI_HOSTNAME", ""}}).common.hostname,
            std::optional<std::string>(""));
  EXPECT_EQ(must_parse({"--hostname", ""}).common.hostname, std::optional<std::string>(""));
  // The rows cover path options given empty in each way: from a variable, as a separate word and
  // after "=". --data-dir has a default, but an empty value does not fall back to it.
  for (const auto& [argv, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{}, {{"TORVI_KERNEL_METASTORE_PATH", ""}}},
           {{"--data-dir", ""}, {}},
           {{"--data-dir="}, {}},
           {{}, {{"TORVI_DATA_DIR", ""}}},
       }) {
    auto r = run(argv, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::EmptyValue);
  }
  // The metastore variable has KERNEL in its name; the shorter spelling must have no effect.
  EXPECT_FALSE(must_parse({}, {{"TORVI_METASTORE_PATH", "/x"}}).common.metastore_path.has_value());
  // --mount-driver has no variable.
  EXPECT_TRUE(
      must_parse({}, {{"TORVI_MOUNT_DRIVER", "a:b:/c:{}"}, {"TORVI_MOUNT_DRIVERS", "a:b:/c:{}"}})
          .common.mount_drivers.empty());
}

TEST(CommonArgs, GlobalOptionsAtSeveralLevels) {
  // The deepest command-line level wins whole, for lists too.
  EXPECT_EQ(
      must_parse({"--cluster-init", "a", "serve-local", "--cluster-init", "b"}).common.cluster_init,
      (std::vector<std::string>{"b"}));
  EXPECT_EQ(must_parse({"--hostname", "one", "enroll-token", "--hostname", "two"}).common.hostname,
            std::optional<std::string>("two"));
  // The option stands two levels down, after "auth mint", and still lands in the common record and
  // beats the variable.
  EXPECT_EQ(must_parse({"auth", "mint", "--subject-id", "x", "--hostname", "h"},
                       {{"TORVI_HOSTNAME", "e"}})
                .common.hostname,
            std::optional<std::string>("h"));
  EXPECT_TRUE(must_parse({"doctor", "--data-dir", "/x", "--no-tls"}).common.no_tls);
  // The same flag at two different levels is accepted, whereas twice at one level is refused as a
  // repeat. The check for repeats works per level.
  EXPECT_TRUE(must_parse({"--no-tls", "doctor", "--data-dir", "/x", "--no-tls"}).common.no_tls);
  const Args j = must_parse({"join", "A", "Z", "/mnt/z", "--hostname", "hh"});
  EXPECT_EQ(j.common.hostname, std::optional<std::string>("hh"));
  // A bad value given after a subcommand is still checked.
  auto r = run({"serve-local", "--data-dir", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::EmptyValue);
}

// Takes the steps of parse_command_line apart so that the environment can change between building
// and parsing. The value seen while building must win, which means a root command has to be
// rebuilt to pick up new variables.
TEST(CommonArgs, VariableChangedAfterBuildIsNotSeen) {
  g_env = {{"TORVI_HOSTNAME", "before"}};
  cli::CommandDef root = build_root_command(fake_env);
  g_env = {{"TORVI_HOSTNAME", "after"}};
  // The program name is a separate argument here, so the word list is empty, not a list holding
  // the name.
  auto r = cli::parse(root, "torvid-cluster", {});
  ASSERT_TRUE(r);
  auto a = extract_args(r->matches);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->common.hostname, std::optional<std::string>("before"));
}

TEST(CommonArgs, InvalidUtf8TextIsRefused) {
  // The byte 0xff cannot occur in valid UTF-8. Text options refuse it, while a path on Linux may
  // contain it and has to come through unchanged.
  auto r = run({"--hostname", "ab\xff"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidUtf8);
  // Paths take any bytes.
  EXPECT_EQ(must_parse({"--data-dir", "/x\xff"}).common.data_dir.string(), "/x\xff");
}

TEST(CommonArgs, UnknownOptionsAndShortForms) {
  // The first element spells out its type because the loop deduces the element type from it; the
  // braced ones after it are converted to match. The last row shows that option names are
  // case-sensitive.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"--bogus"}, {"-x"}, {"--Hostname", "a"}}) {
    auto r = run(argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::UnknownArgument);
    EXPECT_NE(r.error().render().find("Usage: torvid-cluster"), std::string::npos);
  }
  // A bare word where a subcommand belongs is reported as an invalid subcommand, not as an unknown
  // argument.
  auto r = run({"frobnicate"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidSubcommand);
}

TEST(Subcommands, NamesAreRecognisedExactly) {
  for (const char* n : {"share", "auth", "foreign-ca", "doctor", "reset", "join", "remove-voter",
                        "serve-local", "enroll-token", "enroll"})
    EXPECT_TRUE(is_subcommand_name(n)) << n;
  // The parser itself understands "help", but it is not one of the program's subcommands, so the
  // lookup must say no.
  for (const char* n : {"Share", "help", "agent", ""}) EXPECT_FALSE(is_subcommand_name(n)) << n;
}

TEST(Subcommands, Join) {
  auto j = must_cmd<cmd::Join>(must_parse({"join", "A", "Z", "/mnt/z"}));
  EXPECT_EQ(j.peer_addr, "A");
  EXPECT_EQ(j.remote_zone_id, "Z");
  EXPECT_EQ(j.local_path, "/mnt/z");
  EXPECT_EQ(j.parent_zone, "root");
  EXPECT_EQ(j.as_role, JoinRole::Voter);
  EXPECT_EQ(must_cmd<cmd::Join>(
                must_parse({"join", "A", "Z", "/m", "--as", "learner", "--parent-zone", "p"}))
                .as_role,
            JoinRole::Learner);
  // Role words are matched case-sensitively, and the message lists the accepted ones.
  for (const std::string bad : {"Learner", "observer"}) {
    auto r = run({"join", "A", "Z", "/m", "--as", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue);
    EXPECT_NE(r.error().message.find("[possible values: learner, voter]"), std::string::npos);
  }
  // With two of the three positionals given, the error names the one still missing. A fourth word,
  // tried next, has no place to go and counts as an unknown argument.
  auto few = run({"join", "A", "Z"});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().kind, ErrorKind::MissingRequired);
  EXPECT_NE(few.error().message.find("<LOCAL_PATH>"), std::string::npos);
  auto extra = run({"join", "A", "Z", "/m", "more"});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().kind, ErrorKind::UnknownArgument);
}

TEST(Subcommands, ServeLocalPortBounds) {
  EXPECT_EQ(must_cmd<cmd::ServeLocal>(must_parse({"serve-local"})).port, 2126);
  struct Case {
    std::string value;
    // Empty means that the value must be refused.
    std::optional<std::uint16_t> port;
  };
  // Zero and 65535 are the ends of the 16-bit range, and a leading plus is allowed. 65536 must be
  // refused, not wrapped to 0, and the long row of nines, too big even for 64 bits, must fail the
  // same way instead of being cut down.
  for (const auto& c : std::vector<Case>{{"0", 0},
                                         {"65535", 65535},
                                         {"+7000", 7000},
                                         {"65536", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"99999999999999999999999", std::nullopt},
                                         {"7e3", std::nullopt},
                                         {"", std::nullopt}}) {
    SCOPED_TRACE(c.value);
    // Attaching the value with "=" ensures that "-1" and the empty string reach the number check
    // as values. As a separate word "-1" could be taken for an option; the last line of this test
    // requires just that it fails, whatever the kind.
    auto r = run({"serve-local", "--port=" + c.value});
    if (c.port) {
      ASSERT_TRUE(r) << r.error().render();
      EXPECT_EQ(must_cmd<cmd::ServeLocal>(r->args).port, *c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidValue);
    }
  }
  auto big = run({"serve-local", "--port", "65536"});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message,
            "invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535");
  EXPECT_FALSE(run({"serve-local", "--port", "-1"}));
}

TEST(Subcommands, RemoveVoterTargetBounds) {
  // The target is 2^64 - 1, the largest value the field can hold. The first bad value below is one
  // more, which would wrap to 0 if overflow went unnoticed.
  auto rv = must_cmd<cmd::RemoveVoter>(
      must_parse({"remove-voter", "h:1", "z", "--target", "18446744073709551615"}));
  EXPECT_EQ(rv.target, 18446744073709551615ULL);
  EXPECT_EQ(rv.peer_addr, "h:1");
  EXPECT_EQ(rv.zone_id, "z");
  EXPECT_EQ(
      must_cmd<cmd::RemoveVoter>(must_parse({"remove-voter", "h:1", "z", "--target", "0"})).target,
      0U);
  for (const std::string bad : {"18446744073709551616", "-1", "x", "--target"}) {
    EXPECT_FALSE(run({"remove-voter", "h:1", "z", "--target=" + bad})) << bad;
  }
  // The record's field starts at 0, but that is no default for the user: leaving --target out is
  // an error, while an explicit 0 is accepted.
  auto missing = run({"remove-voter", "h:1", "z"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::MissingRequired);
  EXPECT_NE(missing.error().message.find("--target <TARGET>"), std::string::npos);
}

TEST(Subcommands, DoctorAndResetTakeTheirOwnDataDir) {
  // The option is given at both levels, and the subcommand's own "/x" wins over the "/y" in front
  // of it, both in the doctor record and in the common one.
  auto d = must_parse({"--data-dir", "/y", "doctor", "--data-dir", "/x"});
  EXPECT_EQ(must_cmd<cmd::Doctor>(d).data_dir, "/x");
  EXPECT_FALSE(must_cmd<cmd::Doctor>(d).zone.has_value());
  EXPECT_EQ(d.common.data_dir, "/x");  // shared by id with the common option
  EXPECT_EQ(must_cmd<cmd::Doctor>(must_parse({"doctor", "--data-dir", "/x", "--zone", "z"})).zone,
            std::optional<std::string>("z"));
  // Doctor and reset need --data-dir after their own name. Neither the common option placed before
  // the subcommand nor the variable satisfies that, so a directory inherited from the environment
  // cannot become the target of a reset.
  for (const auto& [argv, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--data-dir", "/y", "doctor"}, {}},
           {{"doctor"}, {{"TORVI_DATA_DIR", "/y"}}},
           {{"reset"}, {{"TORVI_DATA_DIR", "/y"}}},
       }) {
    auto r = run(argv, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::MissingRequired);
    EXPECT_NE(r.error().message.find("--data-dir <DATA_DIR>"), std::string::npos);
  }
  // An option that is present but empty is reported as empty, not as missing.
  auto empty = run({"doctor", "--data-dir", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ErrorKind::EmptyValue);

  auto r = must_cmd<cmd::Reset>(must_parse({"reset", "--data-dir", "/x"}));
  EXPECT_FALSE(r.yes);
  EXPECT_FALSE(r.identity_dir.has_value());
  // Unlike the data directory, reset's identity directory may be inherited. The order tested here
  // and below is the subcommand's own option, then the common option before it, then the variable.
  EXPECT_EQ(must_cmd<cmd::Reset>(
                must_parse({"reset", "--data-dir", "/x"}, {{"TORVI_IDENTITY_DIR", "/id"}}))
                .identity_dir,
            std::optional<std::filesystem::path>("/id"));
  EXPECT_EQ(must_cmd<cmd::Reset>(must_parse({"--identity-dir", "/c", "reset", "--data-dir", "/x"}))
                .identity_dir,
            std::optional<std::filesystem::path>("/c"));
  EXPECT_EQ(must_cmd<cmd::Reset>(must_parse({"--identity-dir", "/c", "reset", "--data-dir", "/x",
                                             "--identity-dir", "/own"}))
                .identity_dir,
            std::optional<std::filesystem::path>("/own"));
  EXPECT_TRUE(must_cmd<cmd::Reset>(must_parse({"reset", "--data-dir", "/x", "--yes"})).yes);
}

TEST(Subcommands, ShareEnrollAndEnrollToken) {
  auto s = must_cmd<cmd::Share>(must_parse({"share", "/data", "--zone-id", "z"}));
  EXPECT_EQ(s.path, "/data");
  EXPECT_EQ(s.zone_id, "z");
  EXPECT_EQ(s.parent_zone, "root");
  EXPECT_FALSE(s.mount_at.has_value());
  EXPECT_EQ(must_cmd<cmd::Share>(must_parse({"share", "/d", "--zone-id", "z", "--mount-at", "/m"}))
                .mount_at,
            std::optional<std::string>("/m"));
  // The mount point is kept as text, so an empty one is a value, distinct from the absent one
  // above. An option of path type would refuse it.
  EXPECT_EQ(must_cmd<cmd::Share>(must_parse({"share", "/d", "--zone-id", "z", "--mount-at", ""}))
                .mount_at,
            std::optional<std::string>(""));
  // In turn: the required --zone-id is missing, the path is missing, and --zone-id is repeated.
  EXPECT_FALSE(run({"share", "/d"}));
  EXPECT_FALSE(run({"share", "--zone-id", "z"}));
  EXPECT_FALSE(run({"share", "/d", "--zone-id", "a", "--zone-id", "b"}));

  // Enroll takes its token as a positional. The join token variable feeds the common --token
  // option and must not replace what was typed here.
  auto e = must_cmd<cmd::Enroll>(
      must_parse({"enroll", "h:2126", "T01tok"}, {{"TORVI_JOIN_TOKEN", "other"}}));
  EXPECT_EQ(e.peer_addr, "h:2126");
  EXPECT_EQ(e.token, "T01tok");
  // The common --token option is not accepted after enroll. The positional token is missing as
  // well, but the unknown option is what gets reported.
  auto with_option = run({"enroll", "h:2126", "--token", "T01tok"});
  ASSERT_FALSE(with_option);
  EXPECT_EQ(with_option.error().kind, ErrorKind::UnknownArgument);
  // The refusal names the option, never the token.
  EXPECT_EQ(with_option.error().render().find("T01tok"), std::string::npos);

  must_cmd<cmd::EnrollToken>(must_parse({"enroll-token"}));
  EXPECT_FALSE(run({"enroll-token", "x"}));
}

TEST(AuthCmd, Mint) {
  auto a = must_cmd<cmd::Auth>(must_parse({"auth", "mint", "--subject-id", "bob"}));
  auto m = std::get<auth_cmd::Mint>(a.cmd);
  EXPECT_EQ(m.subject_type, "agent");
  EXPECT_EQ(m.subject_id, "bob");
  EXPECT_EQ(m.name, "");
  EXPECT_TRUE(m.zones.empty());
  EXPECT_FALSE(m.admin);
  EXPECT_FALSE(m.allow_existing);
  EXPECT_FALSE(m.expires_in_days.has_value());

  // Each --zone value is stored as typed. "a:rw,b:r" stays a single entry, unlike a --cluster-init
  // value, because the split into zone and permissions is made later by parse_zone_grant. The
  // number parser accepts "+7" as 7.
  m = std::get<auth_cmd::Mint>(
      must_cmd<cmd::Auth>(
          must_parse({"auth", "mint", "--subject-id", "u", "--subject-type", "user", "--zone",
                      "sharedzone:rw", "--zone", "a:rw,b:r", "--admin", "--expires-in-days", "+7",
                      "--name", "ci", "--allow-existing"}))
          .cmd);
  EXPECT_EQ(m.subject_type, "user");
  EXPECT_EQ(m.zones, (std::vector<std::string>{"sharedzone:rw", "a:rw,b:r"}));
  EXPECT_TRUE(m.admin);
  EXPECT_EQ(m.expires_in_days, std::optional<std::uint64_t>(7));
  EXPECT_EQ(m.name, "ci");
  EXPECT_TRUE(m.allow_existing);

  // Zero days is kept as an explicit value and not folded into "no expiry given".
  EXPECT_EQ(
      std::get<auth_cmd::Mint>(must_cmd<cmd::Auth>(must_parse({"auth", "mint", "--subject-id", "u",
                                                               "--expires-in-days", "0"}))
                                   .cmd)
          .expires_in_days,
      std::optional<std::uint64_t>(0));
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"auth", "mint"},
           {"auth", "mint", "--subject-id", "u", "--expires-in-days=-1"},
           {"auth", "mint", "--subject-id", "u", "--expires-in-days", "week"},
           {"auth", "mint", "--subject-id", "u", "--admin", "--admin"},
           {"auth", "mint", "--subject-id", "u", "--name", "a", "--name", "b"},
       }) {
    EXPECT_FALSE(run(argv)) << argv.back();
  }
}

TEST(AuthCmd, RevokeConflictsAndList) {
  // Revoke without a selector still parses, with all three fields absent. The parser enforces that
  // two selectors exclude each other, not that one is present.
  auto r = std::get<auth_cmd::Revoke>(must_cmd<cmd::Auth>(must_parse({"auth", "revoke"})).cmd);
  EXPECT_FALSE(r.key || r.key_hash || r.agent);
  r = std::get<auth_cmd::Revoke>(
      must_cmd<cmd::Auth>(must_parse({"auth", "revoke", "--key-hash", "abc"})).cmd);
  EXPECT_EQ(r.key_hash, std::optional<std::string>("abc"));
  // The rows cover each pair of the three selectors. The first two carry a secret key, which the
  // conflict report must not repeat.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"auth", "revoke", "--key", "tv-secret", "--agent", "a"},
           {"auth", "revoke", "--key", "tv-secret", "--key-hash", "h"},
           {"auth", "revoke", "--key-hash", "h", "--agent", "a"},
       }) {
    auto e = run(argv);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, ErrorKind::ArgumentConflict);
    EXPECT_EQ(e.error().render().find("tv-secret"), std::string::npos);
  }
  must_cmd<cmd::Auth>(must_parse({"auth", "list", "--no-tls"}));
  EXPECT_FALSE(run({"auth", "list", "extra"}));
}

TEST(AuthCmd, GroupWithoutSubcommand) {
  // A bare group answers with its help text, but as an error: unlike --help, it does not come back
  // as a successful result. Adding an option, as in the next case, changes the kind to a missing
  // subcommand.
  auto bare = run({"auth"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, ErrorKind::DisplayHelpOnMissing);
  EXPECT_NE(bare.error().render().find("mint"), std::string::npos);
  auto with_opt = run({"auth", "--no-tls"});
  ASSERT_FALSE(with_opt);
  EXPECT_EQ(with_opt.error().kind, ErrorKind::MissingSubcommand);
  auto fca = run({"foreign-ca"});
  ASSERT_FALSE(fca);
  EXPECT_EQ(fca.error().kind, ErrorKind::DisplayHelpOnMissing);
}

TEST(ForeignCaCmd, Subcommands) {
  // A fingerprint in no proper form and a file that need not exist both parse. The parser passes
  // them on unchecked, so the code that runs the command has to validate them. The options may
  // also come in any order.
  auto reg = std::get<foreign_ca_cmd::Register>(
      must_cmd<cmd::ForeignCa>(must_parse({"foreign-ca", "register", "--fingerprint", "not-a-fp",
                                           "--ca-pem", "/missing.pem", "--domain", "org"}))
          .cmd);
  EXPECT_EQ(reg.domain, "org");
  EXPECT_EQ(reg.ca_pem, "/missing.pem");
  EXPECT_EQ(reg.fingerprint, "not-a-fp");
  auto un = std::get<foreign_ca_cmd::Unregister>(
      must_cmd<cmd::ForeignCa>(
          must_parse({"foreign-ca", "unregister", "--fingerprint", "sha256:ab"}))
          .cmd);
  EXPECT_EQ(un.fingerprint, "sha256:ab");
  // The value is dropped; std::get throws when the variant holds another alternative, and that
  // fails the test.
  std::get<foreign_ca_cmd::List>(must_cmd<cmd::ForeignCa>(must_parse({"foreign-ca", "list"})).cmd);
  // In turn: no --ca-pem, an empty path for it, no fingerprint, an extra word after list, and a
  // repeated --domain.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"foreign-ca", "register", "--domain", "o", "--fingerprint", "f"},
           {"foreign-ca", "register", "--domain", "o", "--ca-pem", "", "--fingerprint", "f"},
           {"foreign-ca", "unregister"},
           {"foreign-ca", "list", "x"},
           {"foreign-ca", "register", "--domain", "o", "--domain", "p", "--ca-pem", "c",
            "--fingerprint", "f"},
       }) {
    EXPECT_FALSE(run(argv)) << argv[1];
  }
}

// The extractors check for themselves and do not rely on cli::parse having caught missing
// arguments. Their messages use the argument's id, such as data_dir, where the parser's own errors
// show the option as typed, such as "--data-dir <DATA_DIR>".
TEST(Extraction, ErrorsOfMatchesBuiltOtherwise) {
  cli::Matches empty;
  auto a = extract_args(empty);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "the following required argument was not provided: data_dir");

  cli::Matches no_sub;
  auto c = extract_cmd(no_sub);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::MissingSubcommand);
  EXPECT_EQ(c.error().message, "a subcommand is required but one was not provided");

  cli::Matches odd;
  // Both the name and the nested matches are set, so extraction gets past the missing-subcommand
  // check and fails on the name itself.
  odd.sub_name = "frob";
  odd.sub = std::make_unique<cli::Matches>();
  auto o = extract_cmd(odd);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message, "the subcommand 'frob' wasn't recognized");

  cli::Matches join;
  join.sub_name = "join";
  join.sub = std::make_unique<cli::Matches>();
  auto j = extract_cmd(join);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "the following required argument was not provided: peer_addr");

  // With subject_type supplied, the first argument found missing is subject_id. The register case
  // below works alike: ca_pem and fingerprint are both absent, and the error names just ca_pem.
  cli::Matches mint;
  mint.sub_name = "mint";
  mint.sub = std::make_unique<cli::Matches>();
  mint.sub->args["subject_type"].values = {"agent"};
  auto m = extract_auth_cmd(mint);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "the following required argument was not provided: subject_id");

  cli::Matches reg;
  reg.sub_name = "register";
  reg.sub = std::make_unique<cli::Matches>();
  reg.sub->args["domain"].values = {"d"};
  auto r = extract_foreign_ca_cmd(reg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: ca_pem");
}

TEST(ZoneGrant, Parsing) {
  using G = std::vector<ZoneGrant>;
  struct Case {
    std::vector<std::string> in;
    std::expected<G, std::string> out;
  };
  // A value is split at its first colon, so "a:b:c" gives zone a with permissions "b:c", and
  // without a colon the permissions are "rw". Commas and spaces are ordinary characters. A colon
  // needs text on both sides; in the message for "eng:" the second colon is punctuation. In the
  // last row the good first grant is dropped and the first bad value decides the error.
  const std::vector<Case> cases = {
      {{"sharedzone:rw", "eng:r"}, G{{"sharedzone", "rw"}, {"eng", "r"}}},
      {{"shared"}, G{{"shared", "rw"}}},
      {{"a:b:c"}, G{{"a", "b:c"}}},
      {{"a:rw,b:r"}, G{{"a", "rw,b:r"}}},
      {{" a:rw"}, G{{" a", "rw"}}},
      {{}, G{}},
      {{":rw"},
       std::unexpected(std::string("--zone :rw: expected ZONE:PERMS (e.g. sharedzone:rw)"))},
      {{"eng:"},
       std::unexpected(std::string("--zone eng:: expected ZONE:PERMS (e.g. sharedzone:rw)"))},
      {{":"}, std::unexpected(std::string("--zone :: expected ZONE:PERMS (e.g. sharedzone:rw)"))},
      {{""}, std::unexpected(std::string("--zone: empty grant"))},
      {{"a:rw", ":x", ""},
       std::unexpected(std::string("--zone :x: expected ZONE:PERMS (e.g. sharedzone:rw)"))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_zone_grant(c.in), c.out);
}

TEST(HelpAndVersion, Outputs) {
  auto v = run({"--version"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->what, ParsedCommandLine::What::Version);
  EXPECT_EQ(v->text, "torvid-cluster v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)\n");
  EXPECT_EQ(version_text(), "v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)");

  auto h = run({"--help"});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->what, ParsedCommandLine::What::Help);
  // Subcommands in declaration order.
  size_t at = 0;
  // Each search starts where the last one matched, so a name out of order is not found. The line
  // break and indent before the name and the space after it keep "enroll" from matching
  // "enroll-token" or a mention in running text.
  for (const char* n :
       {"\n  share ", "\n  auth ", "\n  foreign-ca ", "\n  doctor ", "\n  reset ", "\n  join ",
        "\n  remove-voter ", "\n  serve-local ", "\n  enroll-token ", "\n  enroll "}) {
    const size_t p = h->text.find(n, at);
    ASSERT_NE(p, std::string::npos) << n;
    at = p;
  }
  EXPECT_TRUE(h->text.starts_with("Torvi cluster-profile daemon ("));
  EXPECT_NE(h->text.find("[env: TORVI_KERNEL_METASTORE_PATH]"), std::string::npos);
  // Variables' contents never show in help: the token is a secret.
  auto hv = run({"--help"}, {{"TORVI_JOIN_TOKEN", "T01secret"}});
  ASSERT_TRUE(hv);
  EXPECT_EQ(hv->text.find("T01secret"), std::string::npos);

  // --help prints the long form with a description of each role, while -h, tried next, lists the
  // bare role words and leaves the longer explanation out.
  auto jl = run({"join", "--help"});
  ASSERT_TRUE(jl);
  EXPECT_NE(jl->text.find("- learner: Joiner does not count toward quorum.  Wipe-rejoin-safe"),
            std::string::npos);
  EXPECT_NE(jl->text.find("Pass `--as learner` to opt in."), std::string::npos);
  EXPECT_NE(jl->text.find("[default: voter]"), std::string::npos);
  auto js = run({"join", "-h"});
  ASSERT_TRUE(js);
  EXPECT_NE(js->text.find("[possible values: learner, voter]"), std::string::npos);
  EXPECT_EQ(js->text.find("Wipe-rejoin-safe\n"), std::string::npos);
  EXPECT_EQ(js->text.find("Pass `--as learner`"), std::string::npos);

  // "help" followed by a subcommand path shows the help of the innermost command, with the whole
  // path in its usage line. An unknown name in that path is an error.
  auto help_sub = run({"help", "auth", "mint"});
  ASSERT_TRUE(help_sub);
  EXPECT_NE(help_sub->text.find("Usage: torvid-cluster auth mint"), std::string::npos);
  EXPECT_NE(help_sub->text.find("Nothing else can author that agent's mail."), std::string::npos);
  EXPECT_FALSE(run({"help", "nope"}));
}

}  // namespace
}  // namespace torvi::profile::cluster

namespace torvi::profile::cluster {
namespace {

// Random command lines built from the program's own words: parsing never throws or crashes, and a
// secret never shows in an error report, wherever it was put.
TEST(CommandLineFuzz, RandomLinesNeverEchoSecrets) {
  // TORVI_TEST_SEED replays a failing run.
  const char* fixed = std::getenv("TORVI_TEST_SEED");
  // A seed taken from the variable is read as decimal. Without one, random_device picks it, and
  // the trace below prints it with any failure so the run can be repeated.
  const std::uint64_t seed = fixed ? std::strtoull(fixed, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Mixes subcommands, options with and without values, bad numbers, an empty word and a byte that
  // is not UTF-8. --port, --target and --as stand in the list twice and so are drawn twice as
  // often.
  const std::vector<std::string> words = {"share",
                                          "auth",
                                          "mint",
                                          "revoke",
                                          "list",
                                          "foreign-ca",
                                          "register",
                                          "doctor",
                                          "reset",
                                          "join",
                                          "remove-voter",
                                          "serve-local",
                                          "enroll-token",
                                          "enroll",
                                          "help",
                                          "--",
                                          "-h",
                                          "-x",
                                          "--no-tls",
                                          "--no-tls=true",
                                          "--data-dir",
                                          "--data-dir=",
                                          "--zone",
                                          "--port",
                                          "--port=70000",
                                          "--target",
                                          "--as",
                                          "voter",
                                          "--cluster-init",
                                          "a,,b",
                                          "--hostname",
                                          "x",
                                          "",
                                          "\xff",
                                          "--subject-id",
                                          "--agent",
                                          "--key-hash",
                                          "--yes",
                                          "--mount-at",
                                          "--zone-id",
                                          "1",
                                          "-1",
                                          "+5",
                                          "--port",
                                          "--as",
                                          "--target",
                                          "h:1"};
  // As long as a real API key; join tokens are longer still.
  const std::string secret = "tv-0123456789abcdef0123456789abcdef";
  for (int i = 0; i < 3000; ++i) {
    std::vector<std::string> argv;
    const size_t n = rng() % 8;
    for (size_t k = 0; k < n; ++k) {
      // The list has 47 words, so draws run from 0 to 49. The three numbers past the end place the
      // secret: 47 after --token, 48 attached to --key=, 49 as a bare word with an invalid byte
      // behind it. A line has at most seven draws, and a --token draw adds two words.
      const auto r = rng() % (words.size() + 3);
      if (r == words.size()) {
        argv.push_back("--token");
        argv.push_back(secret);
      } else if (r == words.size() + 1) {
        argv.push_back("--key=" + secret);
      } else if (r == words.size() + 2) {
        argv.push_back(secret + "\xff");
      } else {
        argv.push_back(words[r]);
      }
    }
    // The secret is in the environment on every round, so even a line without it on the command
    // line could leak it.
    auto res = run(argv, {{"TORVI_JOIN_TOKEN", secret}});
    // Errors and help or version text are searched for the secret. A line that parses to a run is
    // not, since its Args rightly carry the token. The search leaves out the invalid byte, so a
    // report that replaced that byte would still be caught.
    if (!res) {
      const std::string report = res.error().render();
      EXPECT_FALSE(report.empty());
      EXPECT_EQ(report.find(secret), std::string::npos) << report;
    } else if (res->what != ParsedCommandLine::What::Run) {
      EXPECT_EQ(res->text.find(secret), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
