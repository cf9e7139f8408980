// Runs the built executable as a separate process and checks what an operator sees: output
// streams, texts and exit statuses.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Each test passes an argument vector to run(), which spawns the binary with its output sent to
// files in a fresh temporary directory, polls until it ends and returns status and text in an
// Outcome. The tests share nothing but the constant program name, and one that needs a data
// directory makes its own and removes it at the end. The expected statuses are 0 for success, 1
// for a command that failed, and 2 for a usage error or a doctor alarm.
extern char** environ;

namespace {

struct Outcome {
  // A child ended by a signal keeps the -1 too, so a crash fails every status check here.
  int status = -1;  // exit status; -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// A file that cannot be opened gives an empty string; run() relies on this when stdout is closed
// and no out file was ever created.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts the binary with `args` (argv[0] first) and exactly the variables in `env`, waits at most
// 20 s for it, and collects its two output streams. `close_stdout` starts it with fd 1 closed.
Outcome run(std::vector<std::string> args, std::vector<std::string> env = {},
            bool close_stdout = false) {
  // mkdtemp writes the unique name over the X's, so this has to be a writable array.
  char dir_tmpl[] = "/tmp/torvid-cli-test-XXXXXX";
  const std::string dir = ::mkdtemp(dir_tmpl);
  const std::string out_path = dir + "/out", err_path = dir + "/err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (close_stdout) {
    // The child then starts without descriptor 1, which is the case prepare_process() in main.cc
    // fills with /dev/null.
    posix_spawn_file_actions_addclose(&fa, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This goes in on top of the caller's variables, and must come before the loop below: growing
  // the vector may move the strings and leave the pointers in envp dangling.
  env.push_back("NO_COLOR=1");
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The path run is the macro's, whatever argv[0] says, so a test can give the program another
  // name. posix_spawn returns the error number instead of setting errno.
  const int rc = posix_spawn(&pid, TORVID_CLUSTER_BIN, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed: " << rc;
    return o;
  }
  int wstatus = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    // With WNOHANG the call returns 0 while the child still runs, so the loop sleeps 5 ms and asks
    // again.
    const pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    // After SIGKILL the second, blocking waitpid reaps the child so that no zombie stays behind;
    // the Outcome goes back with status -1 and empty texts.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "the program did not end in time";
      return o;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  // Both files have to go first, because rmdir removes only an empty directory.
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  ::rmdir(dir.c_str());
  return o;
}

const std::string kBin = "torvid-cluster";

TEST(Process, VersionOnStdoutExitZero) {
  for (const char* flag : {"--version", "-V"}) {
    const Outcome o = run({kBin, flag});
    EXPECT_EQ(o.status, 0);
    // The whole line is compared, so a change of any of the three version numbers has to be made
    // here as well.
    EXPECT_EQ(o.out, "torvid-cluster v0.1.5 (torvi-cluster 0.1.1, plugin-abi 6)\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Process, HelpOnStdoutExitZero) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {kBin, "--help"}, {kBin, "-h"}, {kBin, "join", "--help"}, {kBin, "help", "auth"}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 0) << args.back();
    EXPECT_NE(o.out.find("Usage: torvid-cluster"), std::string::npos);
    EXPECT_EQ(o.err, "");
  }
}

TEST(Process, UsageErrorsExitTwoWithNothingOnStdout) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err_start;
  };
  // The cases cover an unknown flag, environment values reported under the name of their flag, an
  // empty value counted as missing, a port one above the 16-bit maximum of 65535, and a command
  // group without a subcommand, whose help goes to stderr. In the last one the usage line takes
  // its name from the final part of argv[0], so /opt/x/tvc becomes tvc.
  const std::vector<Case> cases = {
      {{kBin, "--bogus"},
       {},
       "error: unexpected argument '--bogus' found\n\nUsage: torvid-cluster [OPTIONS] [COMMAND]"},
      {{kBin}, {"TORVI_NO_TLS=1"}, "error: invalid value '1' for '--no-tls'"},
      {{kBin},
       {"TORVI_KERNEL_METASTORE_PATH="},
       "error: a value is required for '--metastore-path <METASTORE_PATH>'"},
      {{kBin, "serve-local", "--port", "65536"},
       {},
       "error: invalid value '65536' for '--port <PORT>'"},
      {{kBin, "auth"}, {}, "Mint, revoke and list"},
      {{"/opt/x/tvc", "--bogus"},
       {},
       "error: unexpected argument '--bogus' found\n\nUsage: tvc [OPTIONS]"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args, c.env);
    EXPECT_EQ(o.status, 2) << c.err_start;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.err_start)) << o.err;
  }
}

TEST(Process, OfflineCommandsReportOnce) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{kBin, "doctor", "--data-dir", "/nonexistent"},
       "Error: doctor: --data-dir /nonexistent does not exist\n"},
      {{kBin, "auth", "list", "--data-dir", "/nonexistent"},
       "Error: auth: no data directory at /nonexistent (a node's holds the cluster's API-key "
       "secret in tls/api-key-secret); pass --data-dir with the node's data directory, the one its "
       "daemon runs on\n"},
      {{kBin, "enroll", "h", "T01secret-token"}, "Error: address 'h' is not host:port\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // Comparing the full text, not a prefix, shows that the error is printed once and that no log
    // line joins it on stderr.
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(Process, DoctorAlarmEndsWithStatusTwo) {
  char tmpl[] = "/tmp/torvid-doctor-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // A zone whose log store is an empty file cannot be opened: an alarm, not an error.
  std::filesystem::create_directories(dir + "/zeta/raft");
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // doctor starts.
  std::ofstream(dir + "/zeta/raft/raft.vesk") << "not a store";
  const Outcome o = run({kBin, "doctor", "--data-dir", dir});
  EXPECT_EQ(o.status, 2) << o.err;
  // The match stops before the path, and the report is looked for on stdout although the status is
  // not 0.
  EXPECT_NE(o.out.find("## zone 'zeta'\n  ALARM  STORAGE_LOCKED: could not open raft storage at "),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("Summary: 1 alarmed / 1 total zone(s).  See per-zone RECOVERY hints above.\n"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Process, EnrollTokenTwiceThenRefusedOnAJoiner) {
  char tmpl[] = "/tmp/torvid-token-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Only a founding boot makes a cluster CA: a directory without one gets no token and no CA.
  const Outcome none = run({kBin, "enroll-token", "--data-dir", dir});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no cluster CA found in " + dir + "/tls"), std::string::npos) << none.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/tls/ca.pem"));
  // A founder's CA material, as its first boot leaves it.
  std::filesystem::create_directories(dir + "/tls");
  const std::string make_ca = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                              "-subj /CN=test-ca -keyout " + dir + "/tls/ca-key.pem -out " + dir +
                              "/tls/ca.pem >/dev/null 2>&1";
  // Everything below needs the CA files, so a failing openssl ends the test here.
  ASSERT_EQ(std::system(make_ca.c_str()), 0);
  const Outcome a = run({kBin, "enroll-token", "--data-dir", dir});
  const Outcome b = run({kBin, "enroll-token", "--data-dir", dir});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(a.out.size(), 127u);
  EXPECT_NE(a.out, b.out);
  std::ifstream hashes(dir + "/tls/join-token-hash");
  int lines = 0;
  for (std::string l; std::getline(hashes, l);) ++lines;
  // One line for each token: the second call adds its hash and keeps the first.
  EXPECT_EQ(lines, 2);
  // With ca.pem left and only the key gone, the directory looks like a joiner's, and the refusal
  // differs from the "no cluster CA found" one above.
  std::filesystem::remove(dir + "/tls/ca-key.pem");
  const Outcome c = run({kBin, "enroll-token", "--data-dir", dir});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err,
            "Error: enroll-token: this node does not hold the cluster CA key (tls/ca-key.pem); run "
            "it on the founder\n");
  std::filesystem::remove_all(dir);
}

TEST(Process, ClosedStdoutDoesNotKillTheProgram) {
  const Outcome o = run({kBin, "--version"}, {}, /*close_stdout=*/true);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
