/*
 * Runs the offline commands in process against temporary directories and checks the returned
 * result together with the text on the streams and the files left on disk. The directories are
 * built by small helpers, by hand-written files or by the real TLS, storage and lock code, so one
 * test can turn the same directory from founder to joiner or from running to stopped. Several
 * tests are such sequences, where a step relies on what the step before left behind. The `auth`
 * tests share a fixture that replaces the credential zone's store with an in-memory map and
 * records which zones were opened.
 */
#include "profiles/cluster/offline.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/provider.h"
#include "kernel/hal/auth_key_store.h"
#include "profiles/cluster/boot_testutil.h"
#include "profiles/cluster/data_dir_lock.h"
#include "raft/node_id.h"
#include "raft/raft/storage.h"
#include "raft/transport/certgen.h"
#include "raft/transport/enrollment_ledger.h"
#include "raft/transport/crl.h"
#include "raft/transport/server.h"

namespace torvi::profile::cluster {
namespace {

using testing::TargetCapture;
using testing::TempDir;
namespace fs = std::filesystem;
namespace rt = raft::transport;

using testing::slurp;

// Gives just the permission bits of a path, so that they compare directly with an octal literal. A
// path that cannot be read gives 0, which makes a missing file fail a comparison with 0600 instead
// of passing it.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(OfflineReset, DryRunYesAndTwice) {
  // One combination of what exists before the reset, with the exact text expected from the dry run
  // and from the real run.
  struct Case {
    bool data, identity;
    std::string dry, yes;
  };
  TempDir t;
  const auto data = t.path / "data";
  const auto ident_dir = t.path / "ident";
  const std::string d = data.string(), i = (ident_dir / "identity.json").string();
  // The note belongs to each dry run that has something to remove, also in the row that has no
  // identity file. The `marks` sentence, in contrast, is expected just where a data directory
  // exists.
  const std::string note =
      "\nidentity.json survives a data-dir wipe by design, so clearing it too is what a\nre-found "
      "actually needs — otherwise this node auto-rejoins its old cluster stale.\n";
  const std::string nothing = "Nothing to reset — neither " + d + " nor " + i + " exists.\n";
  const std::string head = "`reset` would REMOVE (re-run with --yes to proceed):\n";
  const std::string done = "reset complete — this node is now fresh.\n";
  const std::string marks = "\nThe data-dir is a node's: it holds .node_id.\n";
  // The rows share one temporary directory. That works because each round ends with both the data
  // directory and the identity file gone, so the next row starts from nothing and creates what it
  // needs.
  for (const auto& c : std::vector<Case>{
           {true, true, head + "  data-dir : " + d + "\n  identity : " + i + "\n" + note + marks,
            "removed data-dir : " + d + "\nremoved identity : " + i + "\n" + done},
           {false, true, head + "  identity : " + i + "\n" + note,
            "removed identity : " + i + "\n" + done},
           {true, false, head + "  data-dir : " + d + "\n" + note + marks,
            "removed data-dir : " + d + "\n" + done},
           {false, false, nothing, nothing},
       }) {
    fs::create_directories(ident_dir);
    if (c.data) {
      // An empty `root/raft` folder is not a mark: the expected text names .node_id alone.
      fs::create_directories(data / "root" / "raft");
      std::ofstream(data / ".node_id") << "12345678";
    }
    if (c.identity) std::ofstream(ident_dir / "identity.json") << "{}";
    std::ostringstream dry;
    // The dry run goes first on the same tree that the real run then removes. The two existence
    // checks after it show that it changed nothing, which comparing the text alone would not
    // prove.
    ASSERT_TRUE(run_reset(data, ident_dir, false, dry));
    EXPECT_EQ(dry.str(), c.dry);
    EXPECT_EQ(fs::exists(data), c.data);
    EXPECT_EQ(fs::exists(ident_dir / "identity.json"), c.identity);
    std::ostringstream yes;
    ASSERT_TRUE(run_reset(data, ident_dir, true, yes));
    EXPECT_EQ(yes.str(), c.yes);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(ident_dir / "identity.json"));
    std::ostringstream again;
    // A third run finds neither path. It must succeed with the "nothing" line: a data directory
    // that does not exist is not treated as a directory without marks, so scripts can repeat the
    // command.
    ASSERT_TRUE(run_reset(data, ident_dir, true, again));
    EXPECT_EQ(again.str(), nothing);
  }
  // A symbolic link in the data directory's place goes; its target stays.
  fs::create_directories(t.path / "real");
  std::ofstream(t.path / "real" / "keep") << "x";
  std::ofstream(t.path / "real" / ".node_id") << "12345678";
  // The last round removed `data`, so its name is free for the link. The marks are found through
  // the link, since .node_id lies in the target; without it the command would refuse and the link
  // would stay.
  fs::create_directory_symlink(t.path / "real", data);
  std::ostringstream out;
  ASSERT_TRUE(run_reset(data, ident_dir, true, out));
  // `symlink_status` looks at the link itself. A plain `exists(data)` follows the link, so it
  // would also be false for a link left dangling after its target was deleted, which is the
  // outcome this part must exclude.
  EXPECT_FALSE(fs::exists(fs::symlink_status(data)));
  EXPECT_TRUE(fs::exists(t.path / "real" / "keep"));
}

// A directory without a node's marks is not removed, whatever else it holds, and neither is the
// identity file beside it: the whole command is refused, naming the directory.
TEST(OfflineReset, RefusesADirectoryThatHoldsNoNode) {
  // `make` receives a path that does not exist yet, so a case is free to put a directory or a
  // plain file there.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases{
      {"photos",
       [](const fs::path& d) {
         fs::create_directories(d / "photos");
         std::ofstream(d / "photos" / "img1.jpg") << "precious";
       }},
      {"empty directory", [](const fs::path& d) { fs::create_directories(d); }},
      {"a file", [](const fs::path& d) { std::ofstream(d) << "precious"; }},
      {"a zone-like name without its store",
       [](const fs::path& d) {
         fs::create_directories(d / "root");
         std::ofstream(d / "root" / "notes") << "precious";
       }},
      // A checkout of this very project: folders named like a node's, none of a node's files.
      {"a source tree",
       [](const fs::path& d) {
         // `raft/raft` has the same shape as a zone's log folder. It does not count, because the
         // mark is the file raft.vesk inside such a folder and not the folder names.
         fs::create_directories(d / "raft" / "raft");
         fs::create_directories(d / "build" / "raft");
         std::ofstream(d / "raft" / "raft" / "storage.cc") << "precious";
       }},
      {"a folder holding certs/tls/readme.txt",
       [](const fs::path& d) {
         fs::create_directories(d / "certs" / "tls");
         std::ofstream(d / "certs" / "tls" / "readme.txt") << "precious";
       }},
      {"a tls/ folder without a node certificate",
       [](const fs::path& d) {
         fs::create_directories(d / "tls");
         std::ofstream(d / "tls" / "notes.txt") << "precious";
       }},
      {"a zone's raft/ folder without its log store",
       [](const fs::path& d) { fs::create_directories(d / "proj" / "raft"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const auto data = t.path / "x";
    const auto ident_dir = t.path / "noid";
    c.make(data);
    fs::create_directories(ident_dir);
    std::ofstream(ident_dir / "identity.json") << "{}";
    // Both modes run on the same tree, the dry run first. A refusal in the dry run matters as
    // well: otherwise it would promise a removal that `--yes` then declines.
    for (bool yes : {false, true}) {
      std::ostringstream out;
      auto r = run_reset(data, ident_dir, yes, out);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message,
                "reset: " + data.string() +
                    " is not a node's data directory (it holds none of .node_id, daemon.lock, "
                    "metastore.vesk, tls/node.pem, or a zone's <zone>/raft/raft.vesk); nothing was "
                    "removed. Check --data-dir");
      // The refusal travels in the error alone; nothing about removal may reach `out` before it.
      EXPECT_EQ(out.str(), "");
      EXPECT_TRUE(fs::exists(data));
      EXPECT_TRUE(fs::exists(ident_dir / "identity.json"));
    }
    // Holds for the first case alone. In the others the folder is absent, and where `data` is
    // itself a file the lookup below it simply counts as not found.
    if (fs::is_directory(data / "photos")) {
      EXPECT_EQ(slurp(data / "photos" / "img1.jpg"), "precious");
    }
  }
  // Each mark alone makes a node's directory.
  for (const char* mark :
       {".node_id", "daemon.lock", "metastore.vesk", "tls/node.pem", "proj/raft/raft.vesk"}) {
    SCOPED_TRACE(mark);
    TempDir t;
    const auto data = t.path / "d";
    const std::string m = mark;
    // Creates whatever folders the mark needs: `data` itself for .node_id, `data/tls` for
    // tls/node.pem, `data/proj/raft` for the zone store. `proj` is an arbitrary name, so a zone is
    // recognised by the path shape and not by a list of known zones.
    fs::create_directories((data / m).parent_path());
    std::ofstream(data / m) << "x";
    // The mark comes back relative to the data directory, and exactly once. The same spelling is
    // then expected in the dry run's text.
    EXPECT_EQ(node_marks(data), std::vector<std::string>{m});
    // The dry run names what made it a node's.
    std::ostringstream dry;
    ASSERT_TRUE(run_reset(data, t.path / "noid", false, dry));
    EXPECT_THAT(dry.str(), ::testing::HasSubstr("\nThe data-dir is a node's: it holds " + m + ".\n"));
    std::ostringstream out;
    // The identity directory does not exist here, and the reset succeeds all the same.
    ASSERT_TRUE(run_reset(data, t.path / "noid", true, out));
    EXPECT_FALSE(fs::exists(data));
  }
}

// Beside a running daemon the dry run still lists what would go, and says that --yes refuses now.
TEST(OfflineReset, DryRunBesideARunningDaemonSaysYesRefuses) {
  TempDir t;
  const auto data = t.path / "data";
  fs::create_directories(data);
  std::ofstream(data / ".node_id") << "12345678";
  // The lock has to live until after the reset call, so it is kept in a variable of the test. The
  // address passed here is the one the dry run later prints as "serving on".
  auto held = DataDirLock::acquire(data, "127.0.0.1:4321");
  ASSERT_TRUE(held) << held.error().message;
  std::ostringstream dry;
  // A held data directory does not make the dry run fail; it succeeds and adds the warning to its
  // text. The refusal itself is left to `--yes`.
  ASSERT_TRUE(run_reset(data, t.path / "noid", false, dry));
  EXPECT_THAT(dry.str(), ::testing::HasSubstr("\nNot now: reset: a running daemon holds the data directory " +
                                              data.string() +
                                              " (serving on 127.0.0.1:4321); stop the daemon first; `--yes` "
                                              "refuses while it runs.\n"));
  EXPECT_TRUE(fs::exists(data / ".node_id"));
}

// On the founder the dry run says that the cluster CA key goes too and what that means; --yes
// takes the identity lock a daemon left with the identity file, and a second run finds nothing.
TEST(OfflineReset, FounderDryRunNamesTheCaKeyAndYesLeavesNoLock) {
  TempDir t;
  const auto data = t.path / "data";
  const auto ident_dir = t.path / "ident";
  fs::create_directories(data / "tls");
  fs::create_directories(data / "root" / "raft");
  std::ofstream(data / ".node_id") << "12345678";
  // The content is not a real key. The dry run warns because the file exists, without parsing it.
  std::ofstream(data / "tls" / "ca-key.pem") << "key";
  fs::create_directories(ident_dir);
  std::ofstream(ident_dir / "identity.json") << "{}";
  // Written by hand, so no process holds it. A leftover of this kind must not block the later
  // `--yes` run, which has to remove it along with the identity file.
  std::ofstream(ident_dir / "identity.json.lock") << data.string() << "\n1\n";
  const std::string ca_key = (data / "tls" / "ca-key.pem").string();
  std::ostringstream dry;
  ASSERT_TRUE(run_reset(data, ident_dir, false, dry));
  EXPECT_NE(dry.str().find("  data-dir : " + data.string() + "\n"), std::string::npos) << dry.str();
  EXPECT_NE(dry.str().find(
                "\nThe data-dir holds the cluster CA key (" + ca_key +
                "): this node founded its\ncluster. Without that key no node can enroll into the "
                "cluster again, and no agent\ncertificate can be issued or revoked; copy the key "
                "elsewhere first unless the whole\ncluster is being retired.\n"),
            std::string::npos)
      << dry.str();
  EXPECT_TRUE(fs::exists(data / "tls" / "ca-key.pem"));
  {
    // A daemon of another data directory holding this identity file: nothing goes.
    auto held = DataDirLock::acquire_identity(ident_dir, t.path / "other");
    // The lock is confined to this block and is released at its end; otherwise the `--yes` run
    // further down would be refused too.
    ASSERT_TRUE(held) << held.error().message;
    std::ostringstream refused_out;
    // The data directory itself is free here and only the identity file is in use. Both must still
    // be there afterwards, so the identity lock has to be tested before the first removal and not
    // between the two.
    auto refused = run_reset(data, ident_dir, true, refused_out);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("is in use by a running daemon (data directory " +
                                           (t.path / "other").string() + ")"),
              std::string::npos)
        << refused.error().message;
    EXPECT_TRUE(fs::exists(data / ".node_id"));
    EXPECT_TRUE(fs::exists(ident_dir / "identity.json"));
  }
  std::ostringstream yes;
  ASSERT_TRUE(run_reset(data, ident_dir, true, yes));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(ident_dir / "identity.json"));
  EXPECT_FALSE(fs::exists(ident_dir / "identity.json.lock"));
  // Only the files inside the identity directory go. The directory may hold other things, so it
  // stays, even when it is left empty.
  EXPECT_TRUE(fs::exists(ident_dir));
  std::ostringstream again;
  ASSERT_TRUE(run_reset(data, ident_dir, true, again));
  EXPECT_EQ(again.str(), "Nothing to reset — neither " + data.string() + " nor " +
                             (ident_dir / "identity.json").string() + " exists.\n");
  // A node directory without the CA key says nothing of it.
  fs::create_directories(data);
  std::ofstream(data / ".node_id") << "12345678";
  // The same paths are used again after the reset emptied them, now with .node_id alone. This
  // shows that the CA warning depends on the key file and not on the directory being a node's.
  std::ostringstream joiner;
  ASSERT_TRUE(run_reset(data, ident_dir, false, joiner));
  EXPECT_EQ(joiner.str().find("CA key"), std::string::npos) << joiner.str();
}

// Reads a text file as lines without their newlines. A final newline adds no empty line, so two
// newline-terminated records count as 2, and a missing file gives an empty list.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Takes one data directory through three states in order: not there at all, a founder with its CA,
// and a joiner that has the certificate without the key. Each state is made by changing the one
// before, so the steps cannot be reordered.
TEST(OfflineEnrollToken, TwiceAddsTwoHashesAndJoinersAreRefused) {
  TempDir t;
  CommonArgs a;
  // Two levels that do not exist yet. Checking for `new` afterwards catches even a parent
  // directory created on the way to a refusal.
  a.data_dir = t.path / "new" / "data";
  const auto tls = a.data_dir / "tls";
  // A wrong or missing --data-dir: no CA is made there and no token printed for a cluster that
  // does not exist.
  {
    std::ostringstream out, err;
    auto refused = run_enroll_token(a, out, err);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("no cluster CA found in " + tls.string()), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(out.str(), "");
    EXPECT_FALSE(fs::exists(t.path / "new"));
  }
  // The founder's CA, as its first boot writes it.
  auto founded = rt::generate_zone_ca("root");
  ASSERT_TRUE(founded);
  fs::create_directories(tls);
  ASSERT_TRUE(rt::write_tls_file(tls / "ca-key.pem", founded->key_pem, true));
  ASSERT_TRUE(rt::write_tls_file(tls / "ca.pem", founded->cert_pem, false));
  std::ostringstream out1, err1, out2, err2;
  ASSERT_TRUE(run_enroll_token(a, out1, err1));
  // Read between the two mints. If the second mint made a new CA, the first token would be pinned
  // to a certificate the cluster no longer uses, so the file must be the same byte for byte.
  const std::string ca = slurp(tls / "ca.pem");
  ASSERT_TRUE(run_enroll_token(a, out2, err2));
  EXPECT_EQ(slurp(tls / "ca.pem"), ca);
  EXPECT_EQ(mode_of(tls / "ca-key.pem"), 0600u);  // untouched by the command
  const auto t1 = out1.str(), t2 = out2.str();
  // `out` carries the token and one newline, nothing else, so that a script can capture it. The
  // explanation and the hint go to `err`.
  ASSERT_EQ(t1.size(), rt::kJoinTokenLength + 1);
  EXPECT_NE(t1, t2);
  // Each line is a hash and the token's expiry, a day away by default.
  ASSERT_EQ(lines_of(tls / "join-token-hash").size(), 2u);
  auto hashes = rt::read_join_token_hashes(tls / "join-token-hash");
  ASSERT_EQ(hashes.size(), 2u);
  for (const auto& e : rt::read_join_token_entries(tls / "join-token-hash")) {
    // The expiry is optional in an entry, so it has to be proved present before the next line
    // dereferences it.
    ASSERT_TRUE(e.expires_at);
    // 24 hours times 3600 seconds is 86400. The 120 seconds of tolerance cover the time that
    // passes between the mint and this reading of the clock.
    EXPECT_NEAR(static_cast<double>(*e.expires_at - rt::unix_now()), 86400.0, 120.0);
  }
  EXPECT_NE(err1.str().find("It enrolls one node and expires in 24h (at "), std::string::npos) << err1.str();
  std::ostringstream bad_out, bad_err;
  // A lifetime of zero and a number without a unit are both refused. Without the first check a
  // token could be printed that has already expired; without the second, "12" would have to be
  // guessed as hours or minutes.
  EXPECT_FALSE(run_enroll_token(a, bad_out, bad_err, "0h"));
  EXPECT_FALSE(run_enroll_token(a, bad_out, bad_err, "12"));
  // The last character is the newline from `out`; it is cut off because it is not part of the
  // token.
  auto p1 = rt::parse_join_token(t1.substr(0, t1.size() - 1));
  auto p2 = rt::parse_join_token(t2.substr(0, t2.size() - 1));
  ASSERT_TRUE(p1 && p2);
  // Both passwords are checked against the same set, read after the second mint: a newer token
  // does not invalidate an older one.
  EXPECT_TRUE(rt::join_password_accepted(p1->password, hashes));
  EXPECT_TRUE(rt::join_password_accepted(p2->password, hashes));
  // The token carries the fingerprint of the CA certificate, which lets a new node recognise the
  // right cluster before it trusts what it receives.
  EXPECT_EQ(p1->fingerprint, *rt::ca_fingerprint(ca));
  EXPECT_TRUE(err1.str().starts_with("join token minted (pinned to this cluster's CA;"));
  // The hint is a command to paste: the new node's own directories, and this very token.
  EXPECT_NE(err1.str().find("torvid-cluster --data-dir <NEW_NODE_DATA_DIR> --identity-dir <NEW_NODE_IDENTITY_DIR> "),
            std::string::npos)
      << err1.str();
  // `t1` still ends in its newline, so this match also requires that the token is the last thing
  // on the hint's line, with nothing after it to spoil a paste.
  EXPECT_NE(err1.str().find(" --token " + t1), std::string::npos) << err1.str();

  // An enrolled joiner holds ca.pem without its key: refused, nothing written.
  fs::remove(tls / "ca-key.pem");
  // The whole tree is compared before and after, which also covers join-token-hash: a refused mint
  // must not leave a hash behind for a token nobody was shown.
  const auto before = testing::snapshot_tree(a.data_dir);
  std::ostringstream out3, err3;
  auto refused = run_enroll_token(a, out3, err3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "enroll-token: this node does not hold the cluster CA key (tls/ca-key.pem); run it on "
            "the founder");
  EXPECT_EQ(out3.str(), "");
  EXPECT_EQ(testing::snapshot_tree(a.data_dir), before);
}

// Collects the URI entries of a certificate's subject alternative names, in order. Text that does
// not parse as a certificate gives an empty list, so a comparison with an expected URI fails
// instead of crashing.
std::vector<std::string> uris_of(const std::string& pem) {
  std::vector<std::string> out;
  // The memory BIO reads straight from `pem` without copying it, so the string must live until the
  // BIO is freed. The parsed certificate has its own memory, which is why the BIO can go before
  // the certificate is used.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) return out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // `names` is null when the certificate has no such extension. The loop condition guards against
  // that, and freeing a null pointer afterwards is allowed.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_URI) {
      // The length is passed explicitly, so the text is taken as counted bytes and does not depend
      // on a terminating zero.
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.uniformResourceIdentifier)),
                       ASN1_STRING_length(n->d.uniformResourceIdentifier));
    }
  }
  GENERAL_NAMES_free(names);
  X509_free(cert);
  return out;
}

// Enrolls over a real listener on the loopback address, in this order: a founder with a CA and a
// token, a malformed address, a good join, then a spoiled token from a second new node. The
// listener has to stay up for both nodes.
TEST(OfflineEnroll, JoinsWithItsOwnNodeId) {
  TempDir t;
  CommonArgs founder;
  founder.data_dir = t.path / "founder";
  // Gives the founder the CA and node certificate files that are read into the listener's settings
  // below. It has to come before the token, because minting needs the CA key.
  auto boot = rt::bootstrap_tls(founder.data_dir, "root", "founder", 7, std::nullopt);
  ASSERT_TRUE(boot) << boot.error();
  std::ostringstream token_out, err;
  ASSERT_TRUE(run_enroll_token(founder, token_out, err));
  std::string token = token_out.str();
  token.pop_back();
  const auto tls = founder.data_dir / "tls";
  rt::EnrollmentSettings settings;
  settings.ca_cert_pem = slurp(tls / "ca.pem");
  settings.ca_key_pem = slurp(tls / "ca-key.pem");
  // The listener gets the path of the hash file, not its content, in contrast to the certificates
  // above.
  settings.join_token_hash_path = tls / "join-token-hash";
  settings.api_key_secret = "s3cret";
  settings.revoked_serials_path = rt::revoked_serials_path(founder.data_dir);
  auto listener = rt::EnrollmentListener::start(
      "127.0.0.1:0", settings,
      rt::ListenerIdentity{slurp(tls / "node.pem"), slurp(tls / "node-key.pem"), slurp(tls / "ca.pem")});
  ASSERT_TRUE(listener) << listener.error();
  // The listener asked for port 0, so the system chose one. `run_enroll` expects the data-plane
  // address and adds one itself: with the listener on 40001, `peer` ends in 40000 and the call
  // reaches 40001.
  const std::string peer = "127.0.0.1:" + std::to_string((*listener)->port() - 1);

  CommonArgs joiner;
  joiner.data_dir = t.path / "joiner";
  // An address without a port fails before any traffic and mints nothing.
  std::ostringstream e0;
  // The address is checked before the node id is minted. In the other order a typing error would
  // leave a data directory with a fresh .node_id behind.
  auto bad = run_enroll(joiner, "127.0.0.1", token, e0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "address '127.0.0.1' is not host:port");
  EXPECT_FALSE(fs::exists(joiner.data_dir));

  std::ostringstream e1;
  auto ok = run_enroll(joiner, peer, token, e1);
  ASSERT_TRUE(ok) << ok.error().message;
  const auto jtls = joiner.data_dir / "tls";
  EXPECT_TRUE(e1.str().starts_with("enrolled: cluster cert written to " + jtls.string()));
  EXPECT_EQ(slurp(jtls / "api-key-secret"), "s3cret");
  EXPECT_EQ(slurp(jtls / "ca.pem"), slurp(tls / "ca.pem"));
  // Reads the id that the enrollment stored. Had it not been stored, this call would mint a
  // different one and the comparison with the certificate's URI would fail, so the check covers
  // the persistence as well.
  auto id = raft::read_or_mint_node_id(joiner.data_dir);
  ASSERT_TRUE(id);
  EXPECT_EQ(uris_of(slurp(jtls / "node.pem")),
            (std::vector<std::string>{"torvi://zone/root/node/" + std::to_string(*id)}));

  // A wrong token is refused by the founder and quoted nowhere.
  CommonArgs other;
  other.data_dir = t.path / "other";
  std::string wrong = token;
  // Changes one character to another letter whatever it was, so the token keeps its length and
  // alphabet but differs from the real one.
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  std::ostringstream e2;
  auto refused = run_enroll(other, peer, wrong, e2);
  ASSERT_FALSE(refused);
  // The message names the port actually dialled, the listener's own, and not the data-plane port
  // the caller passed.
  EXPECT_TRUE(refused.error().message.starts_with(
      "enroll against 127.0.0.1:" + std::to_string((*listener)->port()) + ": "))
      << refused.error().message;
  // The searched stretch, 64 characters from position 3, includes the altered character at
  // position 5. Error text often ends up in logs, so a token must not be echoed there.
  EXPECT_EQ(refused.error().message.find(wrong.substr(3, 64)), std::string::npos);
  EXPECT_FALSE(fs::exists(other.data_dir / "tls" / "node.pem"));
  (*listener)->shutdown(std::chrono::milliseconds(100));
}

// Creates a zone's log store and closes it again on return, which lets a test or the doctor open
// it afterwards. Without an entry the store exists but has an empty log. A failed assertion leaves
// only this helper, not the calling test, though the test is still marked as failed.
void make_zone(const fs::path& data_dir, const std::string& name, bool with_entry) {
  auto s = raft::RaftStorage::open(data_dir / name / "raft");
  ASSERT_TRUE(s) << s.error().to_string();
  if (!with_entry) return;
  consensus::ConfState cs;
  // The doctor tests depend on these ids: 11 and 12 vote, 13 is a learner, and any other id counts
  // as not a member.
  cs.voters = {11, 12};
  cs.learners = {13};
  ASSERT_TRUE((*s)->set_conf_state(cs));
  consensus::HardState hs;
  hs.term = 3;
  // The commit index equals the index of the second entry appended below, and the term matches
  // both entries, so the finished store describes a consistent log that runs from 1 to 2.
  hs.commit = 2;
  ASSERT_TRUE((*s)->set_hard_state(hs));
  consensus::Entry e1, e2;
  e1.term = 3;
  e1.index = 1;
  e2.term = 3;
  e2.index = 2;
  ASSERT_TRUE((*s)->append({e1, e2}));
}

// The zones of a running daemon are held by it: each says so, none is an alarm, and the summary
// says that they were not read rather than that they are healthy.
TEST(OfflineDoctor, ARunningDaemonsZonesAreHeldNotAlarmed) {
  TempDir t;
  const auto d = t.path;
  make_zone(d, "alpha", true);
  make_zone(d, "beta", true);
  // The daemon is imitated in two parts: the directory lock here, and the open stores below. The
  // lock is what turns a store that cannot be opened into HELD; a store held without it is
  // reported as STORAGE_LOCKED, as another test here shows.
  auto daemon = DataDirLock::acquire(d, "127.0.0.1:4321");
  ASSERT_TRUE(daemon) << daemon.error().message;
  auto a = raft::RaftStorage::open(d / "alpha" / "raft");
  auto b = raft::RaftStorage::open(d / "beta" / "raft");
  ASSERT_TRUE(a && b);
  std::ostringstream out;
  auto r = run_doctor(d, std::nullopt, out);
  ASSERT_TRUE(r) << r.error().message;
  // Held zones are part of the total but not of the alarms. The closing sentence of the summary
  // has to carry the difference, because 0 alarmed of 2 would otherwise read as a healthy audit.
  EXPECT_EQ(r->alarmed, 0);
  EXPECT_EQ(r->total, 2);
  const std::string text = out.str();
  EXPECT_NE(text.find("## zone 'alpha'\n  HELD: the daemon running on this data directory (serving on "
                      "127.0.0.1:4321) holds raft storage at " +
                      (d / "alpha" / "raft" / "raft.vesk").string() +
                      "; its log figures are read only while the daemon is stopped\n\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("ALARM"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Summary: 0 alarmed / 2 total zone(s).  The running daemon holds 2 zone(s) whose "
                             "logs were not read: stop it, then run doctor again to audit them.\n"))
      << text;
}

TEST(OfflineDoctor, HealthyStaleAndLocked) {
  TempDir t;
  const auto d = t.path;
  make_zone(d, "alpha", true);
  // The capital letter fixes the order of the report: zones are listed by byte value, where 'Z'
  // (0x5A) sorts before 'a' (0x61), so this zone comes first although it is created second.
  make_zone(d, "Zstale", false);
  // Neither this folder nor `tls` has a raft.vesk, so neither is counted: the total stays 2.
  fs::create_directories(d / "not-a-zone" / "raft");
  fs::create_directories(d / "tls");
  std::ostringstream out;
  auto r = run_doctor(d, std::nullopt, out);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->alarmed, 1);
  EXPECT_EQ(r->total, 2);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("# Doctor — 2 zone(s) under " + d.string() + "\n\n## zone 'Zstale'\n"))
      << text;
  EXPECT_NE(text.find("## zone 'alpha'\n  voters     = [11, 12]\n  learners   = [13]\n  term       = 3\n"
                      "  commit     = 2\n  log_first  = 1\n  log_last   = 2\n  OK\n\n"),
            std::string::npos)
      << text;
  // An empty store has a last index of 0. That alone raises the alarm, since a zone that has taken
  // part in its cluster would have at least one persisted entry.
  EXPECT_NE(text.find("  log_last   = 0\n  ALARM  STALE_LOG: log_last_index = 0 (no persisted entries);"),
            std::string::npos);
  EXPECT_NE(text.find("  (b) `rm -rf " + (d / "Zstale").string() + "` (this zone only)"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Summary: 1 alarmed / 2 total zone(s).  See per-zone RECOVERY hints above.\n"));

  // One zone asked for; a zone held open elsewhere.
  {
    // The store is open but nobody holds the directory lock, so the doctor cannot attribute it to
    // a known daemon. It raises an alarm, where the same state under a locked directory would be
    // HELD.
    auto held = raft::RaftStorage::open(d / "alpha" / "raft");
    ASSERT_TRUE(held);
    std::ostringstream locked;
    auto l = run_doctor(d, std::string("alpha"), locked);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->alarmed, 1);
    EXPECT_EQ(l->total, 1);
    EXPECT_TRUE(locked.str().find("## zone 'alpha'\n  ALARM  STORAGE_LOCKED: could not open raft storage at " +
                                  (d / "alpha" / "raft" / "raft.vesk").string() +
                                  " — is the daemon still running?  ") != std::string::npos)
        << locked.str();
    // No figures may be printed for a store that was not read; zeros or stale numbers here would
    // look like an audit result.
    EXPECT_EQ(locked.str().find("voters"), std::string::npos);
  }
  std::ostringstream healthy;
  // The same zone is healthy once the block above has released its store, so the alarm came from
  // the lock alone. The stale zone does not appear in this total, because one zone was asked for.
  auto h = run_doctor(d, std::string("alpha"), healthy);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->alarmed, 0);
  EXPECT_TRUE(healthy.str().ends_with("Summary: 0 alarmed / 1 total zone(s).  All zones look healthy.\n"));

  std::ostringstream missing;
  // An unknown zone name in a real node's directory is answered with a line and success, unlike a
  // directory that is no node's at all.
  ASSERT_TRUE(run_doctor(d, std::string("nope"), missing));
  EXPECT_EQ(missing.str(), "doctor: no zone 'nope' found under " + d.string() + "\n");
  // A node's directory without zones yet: the line alone, and success.
  fs::create_directories(d / "fresh");
  std::ofstream(d / "fresh" / ".node_id") << "12345678";
  std::ostringstream empty;
  ASSERT_TRUE(run_doctor(d / "fresh", std::nullopt, empty));
  EXPECT_EQ(empty.str(), "doctor: no zones found under " + (d / "fresh").string() +
                             " (looking for <zone>/raft/raft.vesk)\n");
  // A directory no node wrote to (a mistyped --data-dir) is no healthy node: the line, then a
  // failure that says so.
  for (const fs::path& not_node : {d / "tls", d / "not-a-zone"}) {
    SCOPED_TRACE(not_node.string());
    std::ostringstream said;
    auto r = run_doctor(not_node, std::nullopt, said);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "doctor: " + not_node.string() +
                                     " is not a node's data directory (it holds none of .node_id, daemon.lock, "
                                     "metastore.vesk, tls/node.pem, or a zone's <zone>/raft/raft.vesk); nothing "
                                     "was audited. Check --data-dir");
    // The line about missing zones is written before the failure is decided, so both appear: the
    // line on `out` and the reason in the error.
    EXPECT_EQ(said.str(), "doctor: no zones found under " + not_node.string() +
                              " (looking for <zone>/raft/raft.vesk)\n");
  }
  std::ostringstream none;
  // A path that does not exist has its own message, apart from the one for an existing directory
  // without marks, and nothing about zones is expected to have been found there.
  auto gone = run_doctor(d / "absent", std::nullopt, none);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "doctor: --data-dir " + (d / "absent").string() + " does not exist");
}

// A zone whose membership no longer names this node (the id in its .node_id) was removed from
// it: the doctor alarms instead of calling it healthy.
TEST(OfflineDoctor, AZoneThatRemovedThisNodeIsNoHealthyZone) {
  struct Case {
    const char* what;
    // Without a value no .node_id is written. The doctor then cannot tell whether this node is a
    // member and must not raise the alarm.
    std::optional<std::uint64_t> own_id;
    bool removed;
  };
  const Case cases[] = {
      {"a voter", 12, false},
      {"a learner", 13, false},
      {"no id kept yet", std::nullopt, false},
      {"not named any more", 14, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    make_zone(t.path, "alpha", true);
    if (c.own_id) {
      std::string raw(8, '\0');
      // Writes the id as eight bytes, the most significant first. For 12 the shifts run 56, 48,
      // down to 0, so seven zero bytes are followed by the byte 12.
      for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>(*c.own_id >> (56 - 8 * i));
      std::ofstream(t.path / ".node_id", std::ios::binary) << raw;
    }
    std::ostringstream out;
    auto r = run_doctor(t.path, std::nullopt, out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->alarmed, c.removed ? 1 : 0) << out.str();
    const std::string alarm =
        "  log_last   = 2\n  ALARM  REMOVED: this node (node 14) is not a member of zone 'alpha': "
        "it was removed "
        "from the zone and does not serve it\n  RECOVERY: a removed node does not join again under its old identity";
    // Compared with the expected flag instead of merely searched for, so the three healthy rows
    // also prove that the alarm is absent. The next check does the same for OK: a zone shows one
    // or the other, not both.
    EXPECT_EQ(out.str().find(alarm) != std::string::npos, c.removed) << out.str();
    EXPECT_EQ(out.str().find("  OK\n") != std::string::npos, !c.removed) << out.str();
  }
}

// The `remove-voter` line of a member left at this node's address works as printed: it names the
// node's data directory (its certificate is there), and plaintext for a node without one.
TEST(OfflineDoctor, TheStaleMemberLineCarriesTheNodesOptions) {
  // What the node has on disk, and the options the printed command must then contain.
  struct Case {
    const char* what;
    std::string dir_name;
    bool tls;
    std::string options;  // {d}: the data directory
  };
  const Case cases[] = {
      {"mutual TLS", "data", true, " --data-dir {d}"},
      {"plaintext", "data", false, " --data-dir {d} --no-tls"},
      {"a path to quote", "my data", true, " --data-dir '{d}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const fs::path d = t.path / c.dir_name;
    make_zone(d, "shared", true);
    // The presence of tls/node.pem decides between the two forms. A node without it runs in
    // plaintext, and the printed command would fail to connect unless it carried --no-tls.
    if (c.tls) {
      fs::create_directories(d / "tls");
      std::ofstream(d / "tls" / "node.pem") << "x";
    }
    const ZoneMembersLookup lookup =
        [](const std::string&) -> std::expected<ZoneMembersSeen, std::string> {
      ZoneMembersSeen seen;
      seen.own_id = 12;
      seen.own_address = "127.0.0.1:7003";
      // The printed command is sent to this address, which is also that of node 11. A voter other
      // than the stale one has to be contacted, since nothing answers for node 15.
      seen.via = "127.0.0.1:7001";
      for (auto [id, address] : {std::pair<std::uint64_t, const char*>{11, "127.0.0.1:7001"},
                                 {12, "127.0.0.1:7003"},
                                 {15, "127.0.0.1:7003"}}) {
        auto* n = seen.config.mutable_voters()->Add();
        n->set_id(id);
        n->set_address(address);
      }
      return seen;
    };
    std::ostringstream out;
    auto r = run_doctor(d, std::nullopt, out, lookup);
    ASSERT_TRUE(r) << r.error().message;
    std::string options = c.options;
    // Replaces the three characters of the placeholder by the real path. The quotes of the third
    // case stand in the template, around the placeholder, because the space in `my data` would
    // otherwise split the argument in a shell.
    options.replace(options.find("{d}"), 3, d.string());
    EXPECT_NE(
        out.str().find(
            "  ALARM  STALE_MEMBER: zone 'shared' still counts node 15 at this node's address "
            "127.0.0.1:7003 as a voter: that node is gone (this address's node before a reset). "
            "Remove it with `torvid-cluster remove-voter" +
            options + " --target 15 127.0.0.1:7001 shared`"),
        std::string::npos)
        << out.str();
  }
}

// The outcome of one `auth` call together with what it wrote to each stream, kept so that a test
// can examine them after the streams are gone.
struct AuthRun {
  CommandResult result;
  std::string out, err;
};

// Runs `auth` commands against one in-memory store that lasts for the whole test, so a key minted
// by one call can be listed or revoked by the next. Each call gets new streams, while the opened
// zones and the count of closes add up until a test clears them.
class OfflineAuth : public ::testing::Test {
 protected:
  // The API-key secret is present by default. Tests of commands that must manage without it, or
  // must refuse without it, pass an empty optional.
  AuthRun run(const AuthCmd& cmd, std::optional<std::string> env = std::string("envsecret")) {
    std::ostringstream out, err;
    auto opener = [this](const CommonArgs&, const std::string& zone)
        -> std::expected<CredentialStore, CliError> {
      opened_zones.push_back(zone);
      // Hands out the shared map, so closing does not lose the records. The close function only
      // counts, which lets a test check that the command closes what it opened.
      return CredentialStore{store, [this] { ++closes; }};
    };
    auto r = run_auth_offline(cmd, args, env, opener, out, err);
    return AuthRun{std::move(r), out.str(), err.str()};
  }
  TempDir dir;
  // Initialised from `dir`, which must therefore stay declared above it: members are initialised
  // in the order of their declaration.
  CommonArgs args = [this] {
    CommonArgs a;
    a.data_dir = dir.path;
    return a;
  }();
  std::shared_ptr<testing::MapStore> store = std::make_shared<testing::MapStore>();
  std::vector<std::string> opened_zones;
  int closes = 0;
};

TEST_F(OfflineAuth, MintListRevokeUnderNoTls) {
  args.no_tls = true;
  // The 1 is the lifetime in days, which the check of the record's expiry below confirms as
  // 86400000 ms.
  auth_cmd::Mint mint{"user", "alice", {"root:rw"}, false, 1, "laptop", false};
  // Taken before the mint, so it is a sure lower bound: the expiry cannot be earlier than this
  // moment plus one day.
  const auto before = std::chrono::system_clock::now();
  auto minted = run(mint);
  ASSERT_TRUE(minted.result) << minted.result.error().message;
  EXPECT_EQ(opened_zones, (std::vector<std::string>{"root"}));
  EXPECT_EQ(closes, 1);
  // 35 characters of key and a newline. The next line cuts the newline off, because hashing it
  // along would give a different hash.
  ASSERT_EQ(minted.out.size(), 36u);
  const std::string key = minted.out.substr(0, 35);
  // The store is keyed by a hash made from the secret and the key, not by the key itself.
  // Calculating it here independently shows that a holder of the same secret can find the record
  // again.
  const std::string hash = auth::hash_key("envsecret", key);
  ASSERT_EQ(store->map.count(hash), 1u);
  EXPECT_NE(minted.err.find(" hash=" + hash + " subject=user:alice zones=[(\"root\", \"rw\")]\n"),
            std::string::npos)
      << minted.err;
  auto record = auth::AuthKeyRecord::decode(store->map[hash]);
  ASSERT_TRUE(record);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());
  ASSERT_TRUE(record->expires_at_ms);
  EXPECT_GE(*record->expires_at_ms, ms + 86400000ULL);
  // The upper bound allows one minute for the mint to run, far less than a day, so an expiry of
  // two days or one counted in the wrong unit would fail.
  EXPECT_LT(*record->expires_at_ms, ms + 86400000ULL + 60000);

  auto listed = run(auth_cmd::List{});
  ASSERT_TRUE(listed.result);
  EXPECT_TRUE(listed.out.starts_with(hash + "  user:alice  admin=false")) << listed.out;

  // The three fields are the key, its hash and the agent name, in that order; the cases below fill
  // them one at a time.
  auto first = run(auth_cmd::Revoke{key, {}, {}});
  ASSERT_TRUE(first.result);
  EXPECT_EQ(first.out, "revoked\n");
  // A revoke of nothing fails: a script that revokes a mistyped key must not read success.
  struct Nothing {
    const char* what;
    AuthCmd cmd;
    std::string error;
  };
  const std::string not_stored =
      "no such key (already revoked?): the key given with --key is not stored, so nothing was revoked; "
      "`auth list` shows the hash of every stored key";
  // The first two rows share a message: a word that was never a key is looked up like any other
  // and simply not found. A given hash is different, since its form can be checked, so a malformed
  // one gets an error of its own.
  const std::vector<Nothing> nothing = {
      {"the same key again", auth_cmd::Revoke{key, {}, {}}, not_stored},
      {"a word for a key", auth_cmd::Revoke{std::string("notakey"), {}, {}}, not_stored},
      {"the same hash again", auth_cmd::Revoke{{}, hash, {}},
       "no such key (already revoked?): no key is stored under hash " + hash +
           ", so nothing was revoked; `auth list` shows the hash of every stored key"},
      {"a hash of the wrong form", auth_cmd::Revoke{{}, std::string("zz"), {}},
       "revoke: --key-hash zz is not a key hash (64 lower-case hex digits, as `auth list` shows them); "
       "nothing was revoked"},
  };
  for (const auto& n : nothing) {
    SCOPED_TRACE(n.what);
    auto r = run(n.cmd);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, n.error);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(OfflineAuth, RefusalsBeforeAnyStoreIsOpened) {
  // `joiner` puts a node certificate without a CA key into the data directory. `want` is the start
  // of the expected message, so the advice after it may change freely.
  struct Case {
    AuthCmd cmd;
    std::optional<std::string> env;
    bool joiner;
    std::string want;
  };
  const std::string no_secret = "no cluster API-key secret found: set TORVI_API_KEY_SECRET";
  const std::string joiner = "this node is an enrolled joiner (holds a node cert but not the cluster CA key)";
  const std::vector<Case> cases = {
      {auth_cmd::List{}, std::nullopt, false, no_secret},
      {auth_cmd::List{}, std::string(""), false, no_secret},
      {auth_cmd::List{}, std::string("s"), true, joiner},
      {auth_cmd::Mint{"user", "a", {"root:r"}, false, {}, "", false}, std::string("s"), true, joiner},
      {auth_cmd::Revoke{"k", "h", {}}, std::string("s"), false,
       "revoke: pass exactly one of --key, --key-hash, or --agent"},
      {auth_cmd::Revoke{{}, {}, {}}, std::string("s"), false,
       "revoke: pass exactly one of --key, --key-hash, or --agent"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Each case has its own directory, so the certificate of a joiner case does not leak into the
    // next one. The fixture's directory has to be set again after the loop, because this one is
    // gone by then.
    args.data_dir = d.path;
    if (c.joiner) {
      fs::create_directories(d.path / "tls");
      std::ofstream(d.path / "tls" / "node.pem") << "n";
    }
    // Cleared for each case, so that the empty list checked below speaks for this call alone: the
    // refusal came before the opener was called.
    opened_zones.clear();
    auto r = run(c.cmd, c.env);
    ASSERT_FALSE(r.result);
    EXPECT_TRUE(r.result.error().message.starts_with(c.want)) << r.result.error().message;
    EXPECT_TRUE(opened_zones.empty());
  }
  // Store-side refusals: the subject type, and an agent asking for grants.
  args.data_dir = dir.path;
  auto bad_type = run(auth_cmd::Mint{"robot", "a", {}, false, {}, "", false});
  ASSERT_FALSE(bad_type.result);
  EXPECT_EQ(bad_type.result.error().message, "--subject-type robot: expected user, agent or service");
  auto agent_zone = run(auth_cmd::Mint{"agent", "a1", {"root:r"}, false, {}, "", false});
  ASSERT_FALSE(agent_zone.result);
  EXPECT_TRUE(agent_zone.result.error().message.starts_with("an agent cert is a pure identity"));
  // ca.pem without ca-key.pem and without node.pem: the CA-key message.
  fs::create_directories(dir.path / "tls");
  // With the certificate alone, and no node.pem, the directory is neither a founder's nor an
  // enrolled joiner's. The joiner refusal does not apply, so the message is about the missing key.
  std::ofstream(dir.path / "tls" / "ca.pem") << "c";
  auto no_key = run(auth_cmd::Mint{"agent", "a1", {}, false, {}, "", false});
  ASSERT_FALSE(no_key.result);
  EXPECT_EQ(no_key.result.error().message, "agent certs need the CA private key, present only on the founder: reading " +
                                               (dir.path / "tls").string() + "/ca-key.pem");
  // None of the refused mints may have left a record, including the agent one that fails only when
  // it needs the CA key.
  EXPECT_TRUE(store->map.empty());
}

TEST_F(OfflineAuth, AgentMintThenRevokeOnFiles) {
  // Agent certificates are signed with the cluster CA key, so the directory has to be a founder's
  // before the mint.
  ASSERT_TRUE(rt::bootstrap_tls(dir.path, "root", "founder", 7, std::nullopt));
  auto minted = run(auth_cmd::Mint{"agent", "bot-1", {}, false, {}, "bot", false});
  ASSERT_TRUE(minted.result) << minted.result.error().message;
  const auto bundle = dir.path / "agents" / "bot-1";
  EXPECT_EQ(minted.out, bundle.string() + "\n");
  // An agent is stored under its subject and not under a key hash, since its certificate takes the
  // place of a key. That is also why a name can be taken, and must be freed by the revocation.
  EXPECT_EQ(store->map.count("agent:bot-1"), 1u);
  EXPECT_EQ(uris_of(slurp(bundle / "agent.pem")), (std::vector<std::string>{"torvi://agent/bot-1"}));

  // Revocation needs no secret and wins over --key; the agent's record goes with its certificate,
  // so the listing no longer shows it and the name may be minted again.
  opened_zones.clear();
  // A key passed together with an agent is ignored and does not cause a refusal, whereas a key
  // together with a hash is refused. The missing secret would stop the other commands.
  auto revoked = run(auth_cmd::Revoke{"tv-ignored", {}, "bot-1"}, std::nullopt);
  ASSERT_TRUE(revoked.result) << revoked.result.error().message;
  EXPECT_EQ(revoked.out, "revoked\n");
  // Without --no-tls the credential zone is `__control__`, where the plaintext case earlier opened
  // `root`.
  EXPECT_EQ(opened_zones, (std::vector<std::string>{"__control__"}));
  EXPECT_EQ(store->map.count("agent:bot-1"), 0u);
  auto listed = run(auth_cmd::List{});
  ASSERT_TRUE(listed.result) << listed.result.error().message;
  EXPECT_EQ(listed.out.find("agent:bot-1"), std::string::npos) << listed.out;
  auto serials = rt::read_revoked_serials(rt::revoked_serials_path(dir.path));
  // The certificate file is still there after the revocation. Revoking adds its serial to the list
  // and leaves the bundle in place, which is what makes this comparison possible.
  auto serial = rt::serial_from_cert_pem(slurp(bundle / "agent.pem"));
  ASSERT_TRUE(serial);
  EXPECT_EQ(serials, (std::vector<rt::Serial>{*serial}));
  EXPECT_NE(revoked.err.find("revoked agent cert subject=agent:bot-1 serial="), std::string::npos);

  // A name that would leave agents/ is refused before any file is touched.
  for (const std::string name : {"../x", "a/b", ""}) {
    // The name becomes a folder under `agents/`. `../x` would climb out of it, `a/b` would reach a
    // deeper level, and an empty name would mean `agents/` itself.
    auto r = run(auth_cmd::Revoke{{}, {}, name}, std::nullopt);
    ASSERT_FALSE(r.result) << name;
    EXPECT_TRUE(r.result.error().message.starts_with("revoke agent: ")) << r.result.error().message;
    auto m = run(auth_cmd::Mint{"agent", name, {}, false, {}, "", false});
    ASSERT_FALSE(m.result) << name;
  }
  EXPECT_EQ(rt::read_revoked_serials(rt::revoked_serials_path(dir.path)).size(), 1u);

  // The same name minted again without --allow-existing: a new certificate, not on the list.
  auto again = run(auth_cmd::Mint{"agent", "bot-1", {}, false, {}, "bot", false});
  ASSERT_TRUE(again.result) << again.result.error().message;
  EXPECT_EQ(store->map.count("agent:bot-1"), 1u);
  auto fresh = rt::serial_from_cert_pem(slurp(bundle / "agent.pem"));
  ASSERT_TRUE(fresh);
  // Revocation goes by serial, so the new certificate must have another one; with the same serial
  // it would be refused from the start.
  EXPECT_NE(*fresh, *serial);

  // A store that cannot be opened: the certificate is revoked all the same, and the command fails
  // saying what is left.
  auto refused = [&] {
    std::ostringstream out, err;
    auto opener = [](const CommonArgs&,
                     const std::string&) -> std::expected<CredentialStore, CliError> {
      return std::unexpected(CliError{"offline `auth` could not open the data dir", {"locked"}});
    };
    return run_auth_offline(auth_cmd::Revoke{{}, {}, "bot-1"}, args, std::nullopt, opener, out,
                            err);
  }();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find(
                "but its record agent:bot-1 in the __control__ zone was not removed"),
            std::string::npos)
      << refused.error().message;
  EXPECT_NE(refused.error().message.find("offline `auth` could not open the data dir: locked"),
            std::string::npos);
  // The second serial is on the list although the store could not be opened: the list is written
  // first. In the other order a locked store would keep a revoked agent's certificate working. The
  // record is still there, which is the remainder the message names.
  EXPECT_EQ(rt::read_revoked_serials(rt::revoked_serials_path(dir.path)).size(), 2u);
  EXPECT_EQ(store->map.count("agent:bot-1"), 1u);
}

// Off the CA holder the offline road never records a revocation: only the holder's list reaches
// the other nodes, so a list edited here would say "revoked" for a certificate that keeps
// working. The refusal says why and where to run it, and no file is touched.
TEST_F(OfflineAuth, AgentRevokeWithoutTheCaKeyIsRefusedAndTouchesNothing) {
  ASSERT_TRUE(rt::bootstrap_tls(dir.path, "root", "founder", 7, std::nullopt));
  // The mint has to come before the CA key is removed, since it needs that key. What remains is a
  // node with an agent's bundle but without the means to revoke it.
  auto minted = run(auth_cmd::Mint{"agent", "bot-1", {}, false, {}, "bot", false});
  ASSERT_TRUE(minted.result) << minted.result.error().message;
  ASSERT_TRUE(fs::remove(dir.path / "tls" / rt::kCaKeyFile));
  const std::string hint =
      "run `torvid-cluster auth revoke --agent bot-1` on the CA holder (the founder, whose data "
      "directory holds tls/ca-key.pem) with this node's agents/bot-1/agent.pem copied to "
      "agents/bot-1/ in its data directory, or here again once its daemon answers";
  struct Row {
    const char* what;
    bool no_tls, node_cert;
    std::string why;  // what keeps this node from calling the holder
  };
  const std::vector<Row> rows = {
      {"under --no-tls", true, true, "--no-tls"},
      {"without a node certificate", false, false, "no tls/node.pem"},
  };
  // The order of the rows matters: the second deletes the node certificate for good, while the
  // first needs it to show that --no-tls alone is reason enough.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    args.no_tls = row.no_tls;
    if (!row.node_cert) fs::remove(dir.path / "tls" / rt::kNodeCertFile);
    opened_zones.clear();
    auto r = run(auth_cmd::Revoke{{}, {}, "bot-1"}, std::nullopt);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message,
              "revoke agent bot-1: this node does not hold the cluster CA, whose revocation list "
              "is the one every node refreshes, and it cannot call the CA holder (" +
                  row.why + "); " + hint);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // Neither the store nor the list may be touched. Removing only the record would hide the agent
    // from the listing while its certificate still worked.
    EXPECT_TRUE(opened_zones.empty());
    EXPECT_FALSE(fs::exists(rt::revoked_serials_path(dir.path)));
  }
}

}  // namespace
}  // namespace torvi::profile::cluster
