// `foreign-ca` against an in-process daemon: what is sent, what each answer prints, and the
// refusals that must happen before any file or network access.
#include "profiles/cluster/foreign_ca_admin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "profiles/cluster/admin_server_testutil.h"

namespace torvi::profile::cluster {
namespace {

using testing::Behaviour;

// A node directory, the PEM file of another CA and, on request, an in-process server. `ca` is
// declared first because the server and the directory are built from it; members are destroyed in
// reverse order, so it outlives both.
struct Fixture {
  testing::TestCa ca;
  std::unique_ptr<testing::ApiServer> api;
  std::unique_ptr<testing::NodeDir> node;
  std::string endpoint;
  std::filesystem::path pem;

  explicit Fixture(bool serve) {
    if (serve) api = std::make_unique<testing::ApiServer>(ca, 1);
    // Without a server the node points at port 1, where the tests count on nothing listening, so
    // that the connection fails.
    const int port = api ? api->port : 1;
    node = std::make_unique<testing::NodeDir>(ca, port);
    endpoint = "https://127.0.0.1:" + std::to_string(port);
    pem = node->dir.path / "other-ca.pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test reads it. Its text is no valid certificate, which is enough because the client forwards
    // it unparsed.
    std::ofstream(pem, std::ios::binary) << "-----BEGIN CERTIFICATE-----\nnot checked here\n";
  }
};

// The default fingerprint is no digest, so it reaches the server exactly as written here.
ForeignCaCmd reg(const std::filesystem::path& pem, std::string fp = "SHA256:AB CD") {
  return foreign_ca_cmd::Register{"other.example", pem, std::move(fp)};
}

// Runs one command per row and compares both streams, or the error's message and causes, with the
// texts in the table.
TEST(ForeignCaAdmin, EachAnswerPrintsItsLineOrItsError) {
  struct Row {
    const char* what;
    bool serve;
    Behaviour behaviour;
    int cmd;  // 0 register, 1 unregister, 2 list
    bool removed;
    std::vector<raft::ForeignCaRegistrar::Anchor> anchors;
    std::string out, err;  // err: stderr on success, else the error message ({ep} = endpoint)
    std::string cause;     // prefix of the first cause
  };
  using A = raft::ForeignCaRegistrar::Anchor;
  const std::vector<Row> rows = {
      {"register", true, Behaviour::Succeed, 0, true, {}, "sha256:ab\n",
       "registered foreign CA domain=other.example fingerprint=sha256:ab via {ep}\n", ""},
      {"register refused", true, Behaviour::Refuse, 0, true, {}, "", "{ep} refused RegisterForeignCa: fingerprint mismatch", ""},
      {"refused without a text", true, Behaviour::RefuseSilently, 0, true, {}, "", "{ep} refused RegisterForeignCa: ", ""},
      {"register status", true, Behaviour::Throw, 0, true, {}, "",
       "RegisterForeignCa: could not reach the local daemon at {ep} \u2014 is it running?",
       "rpc error: RegisterForeignCa RPC failed: "},
      {"register, daemon down", false, Behaviour::Succeed, 0, true, {}, "",
       "RegisterForeignCa: could not reach the local daemon at {ep} \u2014 is it running?", "connection error: "},
      {"unregister", true, Behaviour::Succeed, 1, true, {}, "unregistered\n", "", ""},
      {"unregister of nothing fails", true, Behaviour::Succeed, 1, false, {}, "",
       "no such anchor (already gone?): no foreign CA is registered with fingerprint sha256:ab, so nothing was "
       "unregistered; `foreign-ca list` shows the registered ones",
       ""},
      {"unregister refused", true, Behaviour::RefuseSilently, 1, true, {}, "", "{ep} refused UnregisterForeignCa: ", ""},
      {"unregister, daemon down", false, Behaviour::Succeed, 1, true, {}, "",
       "UnregisterForeignCa: could not reach the local daemon at {ep}", "connection error: "},
      {"list empty", true, Behaviour::Succeed, 2, true, {}, "no foreign CAs registered\n", "", ""},
      {"list in reply order", true, Behaviour::Succeed, 2, true, {A{"b.example", "sha256:02"}, A{"a.example", "sha256:01"}},
       "b.example  sha256:02\na.example  sha256:01\n", "", ""},
      {"list status", true, Behaviour::Throw, 2, true, {}, "", "ListForeignCas: could not reach the local daemon at {ep}",
       "rpc error: ListForeignCas RPC failed: "},
      {"list refused", true, Behaviour::Refuse, 2, true, {}, "", "{ep} refused ListForeignCas: no", ""},
  };
  for (const Row& row : rows) {
    // A new fixture for each row keeps the behaviour, the removed flag and the anchors of one row
    // from leaking into the next.
    Fixture f(row.serve);
    // Rows with the daemon down have no server to set up, so their behaviour value has no effect.
    if (f.api) {
      f.api->cas->behaviour = row.behaviour;
      f.api->cas->removed = row.removed;
      f.api->cas->anchors = row.anchors;
    }
    const ForeignCaCmd cmd = row.cmd == 0   ? reg(f.pem)
                             : row.cmd == 1 ? ForeignCaCmd{foreign_ca_cmd::Unregister{"sha256:ab"}}
                                            : ForeignCaCmd{foreign_ca_cmd::List{}};
    std::ostringstream out, err;
    auto r = run_foreign_ca_admin(f.node->args, cmd, out, err);
    // The port is known only once the fixture exists, so the table holds "{ep}" instead. Only the
    // first one is replaced, which is enough as no text in the table has two.
    auto expand = [&](std::string t) {
      if (auto at = t.find("{ep}"); at != std::string::npos) t.replace(at, 4, f.endpoint);
      return t;
    };
    // Compared for failures too: their expected text is empty, so this also shows that a failed
    // command printed no result.
    EXPECT_EQ(out.str(), row.out) << row.what;
    // A non-empty `out` marks a row that must succeed. This works because each command prints
    // something on success, even a list without anchors.
    if (!row.out.empty()) {
      ASSERT_TRUE(r) << row.what << ": " << r.error().message;
      EXPECT_EQ(err.str(), expand(row.err)) << row.what;
    } else {
      ASSERT_FALSE(r) << row.what;
      EXPECT_EQ(r.error().message, expand(row.err)) << row.what;
      // A refusal must carry no cause and a transport failure exactly one. Only the start of the
      // cause is compared, since the rest is the transport's own wording.
      if (row.cause.empty()) {
        EXPECT_TRUE(r.error().causes.empty()) << row.what;
      } else {
        ASSERT_EQ(r.error().causes.size(), 1u) << row.what;
        EXPECT_TRUE(r.error().causes[0].starts_with(row.cause)) << row.what << ": " << r.error().causes[0];
      }
    }
  }
}

// After the prefix, "AB CD" has 5 characters, neither 64 nor 95, so the fingerprint must arrive
// with its capitals, its space and its prefix intact. The PEM is compared with the file's whole
// contents.
TEST(ForeignCaAdmin, RegisterSendsWhatTheOperatorTyped) {
  Fixture f(true);
  std::ostringstream out, err;
  ASSERT_TRUE(run_foreign_ca_admin(f.node->args, reg(f.pem, "SHA256:AB CD"), out, err));
  EXPECT_EQ(f.api->cas->last_domain, "other.example");
  EXPECT_EQ(f.api->cas->last_fingerprint, "SHA256:AB CD");
  EXPECT_EQ(f.api->cas->last_pem, testing::slurp(f.pem));
}

// The fingerprint as OpenSSL prints it (colon-separated, upper case) names the same bytes as the
// stored form, and is sent in that form; text that is no digest goes as typed.
TEST(ForeignCaAdmin, AFingerprintIsSentInTheStoredForm) {
  const std::string hex = "ffebe6000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c";  // 32 bytes
  ASSERT_EQ(hex.size(), 64u);
  std::string colons;
  // Takes two digits per step and puts a colon before each pair but the first: 64 digits and 31
  // colons make the 95 characters that the client looks for.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) colons += ':';
    colons += static_cast<char>(std::toupper(hex[i]));
    colons += static_cast<char>(std::toupper(hex[i + 1]));
  }
  const std::string stored = "sha256:" + hex;
  struct Row {
    std::string typed, sent;
  };
  // The last four rows are near misses that must go out unchanged: 62 digits are too few, the
  // colon form without its first character has 94, and the row ending in "g" has the right length
  // but fails the digit test. The command still succeeds for them, because judging the text is
  // left to the daemon.
  const Row rows[] = {
      {stored, stored},
      {"sha256:" + colons, stored},
      {"SHA256:" + colons, stored},
      {"SHA256 Fingerprint=" + colons, stored},
      {colons, stored},
      {"sha256:" + hex.substr(0, 62), "sha256:" + hex.substr(0, 62)},  // 31 bytes
      {"sha256:" + colons.substr(1), "sha256:" + colons.substr(1)},
      {"sha256:" + hex.substr(0, 63) + "g", "sha256:" + hex.substr(0, 63) + "g"},
      {"SHA256:AB CD", "SHA256:AB CD"},
  };
  Fixture f(true);
  for (const Row& row : rows) {
    std::ostringstream out, err;
    ASSERT_TRUE(run_foreign_ca_admin(f.node->args, reg(f.pem, row.typed), out, err)) << row.typed;
    EXPECT_EQ(f.api->cas->last_fingerprint, row.sent) << row.typed;
    // Cleared so that the unregister check below cannot pass on the value which the register left
    // behind.
    f.api->cas->last_fingerprint.clear();
    ASSERT_TRUE(run_foreign_ca_admin(
        f.node->args, ForeignCaCmd{foreign_ca_cmd::Unregister{row.typed}}, out, err));
    EXPECT_EQ(f.api->cas->last_fingerprint, row.sent) << "unregister " << row.typed;
  }
}

// Without a node's data directory (--data-dir left out) the command says which flag to give.
TEST(ForeignCaAdmin, WithoutANodesDataDirectoryItNamesTheFlag) {
  // The server runs although no call is expected: a register that got through would leave its
  // domain in last_domain.
  Fixture f(true);
  CommonArgs args = f.node->args;
  args.data_dir = f.node->dir.path / "not-a-node";
  // A list needs no PEM file, so getting the same error for both commands shows that the
  // certificate check does not depend on the command.
  for (const ForeignCaCmd& cmd : {reg(f.pem), ForeignCaCmd{foreign_ca_cmd::List{}}}) {
    std::ostringstream out, err;
    auto r = run_foreign_ca_admin(args, cmd, out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "foreign-ca: no node certificate at " +
                  (args.data_dir / "tls" / "node.pem").string() +
                  "; pass --data-dir with the data directory of the node whose daemon runs (the "
                  "one it was started with)");
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(f.api->cas->last_domain, "");  // never called
}

// Goes through the local checks in the order in which the command makes them, each time with an
// input that would fail a later check or with a server that would record a register.
TEST(ForeignCaAdmin, RefusalsThatTouchNothing) {
  Fixture f(true);
  std::ostringstream out, err;
  CommonArgs no_tls = f.node->args;
  no_tls.no_tls = true;
  // The directory does not exist, so seeing the mTLS message and not the one about the node
  // certificate proves that the --no-tls test comes first. The PEM path of the register is missing
  // for the same reason.
  no_tls.data_dir = "/nonexistent-dir";
  for (const ForeignCaCmd& cmd : {reg("/nonexistent-dir/x.pem"), ForeignCaCmd{foreign_ca_cmd::List{}},
                                  ForeignCaCmd{foreign_ca_cmd::Unregister{"f"}}}) {
    auto r = run_foreign_ca_admin(no_tls, cmd, out, err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "cross-org trust needs mTLS; a --no-tls cluster has no foreign-CA plane");
  }
  // Here the node directory is good and only the CA file is missing. The message names the path,
  // and the reason for the failed read is the single cause.
  auto r = run_foreign_ca_admin(f.node->args, reg(f.node->dir.path / "missing.pem"), out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read CA PEM " + (f.node->dir.path / "missing.pem").string());
  ASSERT_EQ(r.error().causes.size(), 1u);
  EXPECT_EQ(f.api->cas->last_domain, "");  // never called

  // Only the CA file goes; node.pem stays, so the certificate check passes and the error comes
  // from setting up the daemon target. This case must be last because it damages the directory
  // that the others share.
  std::filesystem::remove(f.node->dir.path / "tls" / "ca.pem");
  r = run_foreign_ca_admin(f.node->args, ForeignCaCmd{foreign_ca_cmd::List{}}, out, err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "read " + (f.node->dir.path / "tls" / "ca.pem").string());
  // One stream served every case above, so this single check covers them all.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace torvi::profile::cluster
