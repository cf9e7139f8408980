/*
 * Builds real TLS material and join tokens, then judges them through OpenSSL calls, the openssl
 * command line and the raw bytes on disk. The helpers at the top turn a parsed certificate into
 * plain vectors, so that whole profiles can be compared against tables. The bootstrap tests go
 * from an empty directory to one that already holds some of the files, and to writes that fail
 * halfway. The token tests cover the token's text, the storing of joined material and the hash
 * file, which two processes append to at once. A test that touches files works in a TempDir of its
 * own, and the openssl program must be installed.
 */
#include "raft/transport/certgen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "contracts/agent_name.h"
#include "raft/transport/enrollment_ledger.h"
#include "lib/crypto/hex.h"
#include "lib/crypto/sha256.h"
#include "lib/transport_primitives/openssl_util.h"
#include "raft/transport/certgen_testutil.h"
#include "transport/peer_identity.h"

namespace torvi::raft::transport {
namespace {

namespace fs = std::filesystem;
using namespace testutil;

// Writes each DNS, URI and IP name as a prefixed text in certificate order, so comparing the
// result checks the order as well. Other kinds of name are passed over. A certificate without the
// extension gives an empty list, which is what the CA's table row expects.
std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  // The call decodes a fresh structure that the caller owns, hence GENERAL_NAMES_free below. It
  // returns null when the extension is absent.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    // The length is taken from the ASN.1 string and not from a terminator, so a zero byte inside a
    // name would show up in the comparison.
    auto text = [](const ASN1_STRING* s) {
      return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    };
    if (gn->type == GEN_DNS) out.push_back("DNS:" + text(gn->d.dNSName));
    if (gn->type == GEN_URI) out.push_back("URI:" + text(gn->d.uniformResourceIdentifier));
    if (gn->type == GEN_IPADD) {
      char buf[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(gn->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(gn->d.iPAddress), buf,
                sizeof buf);
      out.push_back(std::string("IP:") + buf);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Comparing this list pins both the order of the extensions and their number. An extension OpenSSL
// does not know comes out as NID_undef, so it still makes the comparison fail.
std::vector<int> extension_order(X509* cert) {
  std::vector<int> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  }
  return out;
}

// Gives texts such as "O=Torvi" in subject order. The string type is part of the check: a value
// encoded as PrintableString would read "O=Torvi(not UTF8String)" and match no expected entry.
std::vector<std::string> subject_entries(X509* cert) {
  std::vector<std::string> out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    out.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)))) + "=" +
                  std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                              static_cast<size_t>(ASN1_STRING_length(v))) +
                  (ASN1_STRING_type(v) == V_ASN1_UTF8STRING ? "" : "(not UTF8String)"));
  }
  return out;
}

// ASN1_TIME_diff splits the span into whole days and leftover seconds. Callers check both, since
// 90 days and one second would otherwise pass as 90.
int validity_days(X509* cert, int* rest_seconds) {
  int days = 0;
  ASN1_TIME_diff(&days, rest_seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days;
}

// Works out the serial number from the public key alone: SHA-256 over the encoded point, cut to 20
// bytes and brought into the shape of a DER integer. The same key therefore gives the same serial
// again.
std::vector<std::uint8_t> expected_serial(X509* cert) {
  unsigned char point[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                  point, sizeof point, &len);
  auto digest = crypto::sha256(std::span<const std::uint8_t>(point, len));
  // DER integers are signed, so the top bit is cleared to keep the serial positive within 20
  // bytes. A first byte of 0x9c becomes 0x1c.
  digest[0] &= 0x7f;
  // DER also wants the shortest form, so the loop drops leading zeros that carry no sign. 00 3a
  // becomes 3a, while 00 00 85 stops at 00 85 because the last zero keeps the number positive.
  std::vector<std::uint8_t> v(digest.begin(), digest.begin() + 20);
  while (v.size() > 1 && v[0] == 0 && (v[1] & 0x80) == 0) v.erase(v.begin());
  return v;
}

// Hashes the whole DER public key structure, algorithm identifier included, while expected_serial
// hashes only the point. The two digests differ for the same key and cannot stand in for each
// other.
std::vector<std::uint8_t> spki_key_id(X509* cert) {
  // A null pointer tells i2d_PUBKEY to allocate the buffer itself, which is why it is released
  // with OPENSSL_free.
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  auto digest = crypto::sha256(std::span<const std::uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return {digest.begin(), digest.begin() + 20};
}

// Keeps only the nine permission bits. When stat fails the structure stays zeroed and the result
// is 0, which matches none of the expected modes.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The umask belongs to the whole process. Restoring it in the destructor keeps the change from
// reaching later tests, even when an ASSERT returns early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(Bootstrap, FreshDirectoryGetsAVerifiableCaNodeCertificateAndToken) {
  TempDir dir;
  // Fixes the umask so that the mode checks do not depend on the shell that started the tests.
  UmaskGuard umask(022);
  auto boot = bootstrap_tls(dir.path, "root", "alpha", 42, "https://node-a.example:2126");
  ASSERT_TRUE(boot) << boot.error();
  const fs::path tls = dir.path / "tls";
  EXPECT_EQ(boot->ca_cert_path, tls / "ca.pem");
  EXPECT_EQ(boot->node_key_path, tls / "node-key.pem");

  // The command line tool judges the chain from the files alone, with ca.pem as the given trust
  // anchor.
  auto verify = run("openssl verify -CAfile " + (tls / "ca.pem").string() + " " +
                    (tls / "node.pem").string());
  EXPECT_EQ(verify.status, 0) << verify.output;

  // The node key belongs to the node certificate.
  auto cert = parse_pem_cert(read(tls / "node.pem"));
  ASSERT_TRUE(cert);
  std::string error;
  auto key_der = der_of_pem(read(tls / "node-key.pem"));
  auto key = transport_primitives::detail::parse_private_key(key_der, true, error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Token and hash files agree.
  const std::string token = read(tls / "join-token");
  EXPECT_EQ(token.size(), kJoinTokenLength);
  auto parts = parse_join_token(token);
  ASSERT_TRUE(parts) << parts.error();
  // The hash file names the token's hash and its expiry, a day after the bootstrap.
  const auto entries = read_join_token_entries(tls / "join-token-hash");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].hash, join_token_hash_of(parts->password));
  ASSERT_TRUE(entries[0].expires_at);
  // The token was minted a little earlier, so slightly less than 86400 seconds remain. The 120
  // seconds of slack keep a slow machine from failing the test.
  EXPECT_NEAR(static_cast<double>(*entries[0].expires_at - unix_now()), 86400.0, 120.0);
  EXPECT_FALSE(entries[0].spent_by);
  EXPECT_EQ(boot->join_token_hash, join_token_hash_of(parts->password));
  EXPECT_EQ(parts->fingerprint, *ca_fingerprint(read(tls / "ca.pem")));

  // Modes under umask 022: secrets 0600, certificates 0644, the directory 0700; nothing else.
  EXPECT_EQ(mode_of(tls), 0700u);
  for (const char* f : {"ca-key.pem", "node-key.pem", "join-token", "join-token-hash"}) {
    EXPECT_EQ(mode_of(tls / f), 0600u) << f;
  }
  for (const char* f : {"ca.pem", "node.pem"}) EXPECT_EQ(mode_of(tls / f), 0644u) << f;
  // The count catches what the loops above cannot: four secrets and two certificates make six, and
  // a temporary or lock file left behind would make it seven.
  std::size_t files = 0;
  for (auto& e : fs::directory_iterator(tls)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 6u);
}

TEST(Bootstrap, CertificateProfilesFollowTheClusterLayout) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca) << ca.error();
  // One address and one host name, so that the table sees both kinds of extra name. They must
  // follow the fixed names, in the order given here.
  auto node = generate_node_cert(42, "root", ca->cert_pem, ca->key_pem, {"10.0.0.5", "db.example"},
                                 "alpha");
  ASSERT_TRUE(node) << node.error();
  auto agent = generate_agent_cert("builder-1", ca->cert_pem, ca->key_pem);
  ASSERT_TRUE(agent) << agent.error();
  auto c = parse_pem_cert(ca->cert_pem);
  auto n = parse_pem_cert(node->cert_pem);
  auto a = parse_pem_cert(agent->cert_pem);
  ASSERT_TRUE(c && n && a);

  // The expected profile of one certificate. Vectors are compared whole, so a missing, extra or
  // reordered entry fails.
  struct Case {
    const char* what;
    X509* cert;
    std::vector<std::string> subject;
    std::vector<std::string> sans;
    std::vector<int> extensions;
    std::uint32_t key_usage;
    // UINT32_MAX stands for an absent extension, as X509_get_extended_key_usage returns it in that
    // case. The CA's row relies on this.
    std::uint32_t ext_key_usage;
    int days;
  };
  const std::vector<Case> cases = {
      {"ca", c.get(), {"O=Torvi", "CN=torvi-zone-root-ca"}, {},
       {NID_key_usage, NID_subject_key_identifier, NID_basic_constraints},
       KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN, UINT32_MAX, 3650},
      {"node", n.get(), {"O=Torvi", "CN=torvi-zone-root-node-alpha"},
       {"DNS:torvi-node", "DNS:localhost", "IP:127.0.0.1", "IP:::1", "URI:torvi://zone/root/node/42",
        "IP:10.0.0.5", "DNS:db.example"},
       {NID_subject_alt_name, NID_key_usage, NID_ext_key_usage},
       KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, XKU_SSL_SERVER | XKU_SSL_CLIENT, 90},
      {"agent", a.get(), {"O=Torvi", "CN=torvi-agent-builder-1"}, {"URI:torvi://agent/builder-1"},
       {NID_subject_alt_name, NID_key_usage, NID_ext_key_usage}, KU_DIGITAL_SIGNATURE,
       XKU_SSL_CLIENT, 90},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // The version field counts from zero, so 2 means X.509 version 3, the version that allows
    // extensions.
    EXPECT_EQ(X509_get_version(tc.cert), 2);
    EXPECT_EQ(subject_entries(tc.cert), tc.subject);
    EXPECT_EQ(alt_names(tc.cert), tc.sans);
    EXPECT_EQ(extension_order(tc.cert), tc.extensions);
    EXPECT_EQ(X509_get_key_usage(tc.cert), tc.key_usage);
    EXPECT_EQ(X509_get_extended_key_usage(tc.cert), tc.ext_key_usage);
    int rest = -1;
    EXPECT_EQ(validity_days(tc.cert, &rest), tc.days);
    EXPECT_EQ(rest, 0);
    EXPECT_EQ(transport_primitives::detail::integer_content(X509_get0_serialNumber(tc.cert)),
              expected_serial(tc.cert));
    EXPECT_EQ(X509_get_signature_nid(tc.cert), NID_ecdsa_with_SHA256);
    // The -1 starts the search at the first extension. Key usage must be critical on all three
    // certificates, so that a verifier may not ignore it.
    const int ku = X509_get_ext_by_NID(tc.cert, NID_key_usage, -1);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(tc.cert, ku)), 1);
    // Matching issuer and subject names alone would not tie a certificate to this CA, so the
    // signature is also checked against the CA's public key.
    if (tc.cert != c.get()) {
      EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(tc.cert), X509_get_subject_name(c.get())), 0);
      EXPECT_EQ(X509_verify(tc.cert, X509_get0_pubkey(c.get())), 1);
    }
  }
  // The CA: critical basic constraints with path length 0, SKI from SHA-256 of the key.
  const int bc = X509_get_ext_by_NID(c.get(), NID_basic_constraints, -1);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(c.get(), bc)), 1);
  EXPECT_TRUE(X509_get_extension_flags(c.get()) & EXFLAG_CA);
  // Zero means the CA may sign end certificates but no further CA below it. An absent limit would
  // come back as -1.
  EXPECT_EQ(X509_get_pathlen(c.get()), 0);
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(c.get());
  ASSERT_NE(ski, nullptr);
  EXPECT_EQ(std::vector<std::uint8_t>(ASN1_STRING_get0_data(ski),
                                      ASN1_STRING_get0_data(ski) + ASN1_STRING_length(ski)),
            spki_key_id(c.get()));

  // The identity the caller-identity code reads out of a node certificate.
  auto id = ::torvi::transport::from_der(der_of_pem(node->cert_pem));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->node_id, 42u);
  EXPECT_EQ(id->zone_id, "root");
}

TEST(Bootstrap, NodeNamesAndExtraHosts) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca);
  // Without a node name the common name falls back to the node number.
  auto unnamed = generate_node_cert(42, "root", ca->cert_pem, ca->key_pem, {}, std::nullopt);
  ASSERT_TRUE(unnamed);
  // Index 1 is the common name, after the organization at 0. The parsed certificate is a temporary
  // that lives until the end of this statement, and subject_entries copies the text out of it.
  EXPECT_EQ(subject_entries(parse_pem_cert(unnamed->cert_pem).get())[1],
            "CN=torvi-zone-root-node-42");

  // The host is well-formed UTF-8 but not ASCII, which a DNS name in a certificate has to be. The
  // error repeats the host, so an operator with several can tell which one was refused.
  auto bad_host = generate_node_cert(1, "root", ca->cert_pem, ca->key_pem, {"h\xc3\xa9st"}, "a");
  ASSERT_FALSE(bad_host);
  EXPECT_TRUE(bad_host.error().starts_with("SAN error for 'h\xc3\xa9st': ")) << bad_host.error();

  auto bad_ca = generate_node_cert(1, "root", "not pem", ca->key_pem, {}, "a");
  ASSERT_FALSE(bad_ca);
  EXPECT_TRUE(bad_ca.error().starts_with("Failed to parse CA cert: ")) << bad_ca.error();
  // The byte 0xff never occurs in UTF-8, so this key is refused as text and the error speaks of
  // the encoding, not of PEM.
  auto bad_key = generate_node_cert(1, "root", ca->cert_pem, "\xff", {}, "a");
  ASSERT_FALSE(bad_key);
  EXPECT_TRUE(bad_key.error().starts_with("CA key is not valid UTF-8: ")) << bad_key.error();
}

TEST(Bootstrap, SanHostsForAddress) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"https://node-a.example:2126", {"node-a.example"}},
      {"http://http://h:1", {"h"}},
      {"10.0.0.5:2126", {"10.0.0.5"}},
      {"127.0.0.1:2126", {}},
      {"localhost:2126", {}},
      {"0.0.0.0:2126", {}},
      {"node-b", {"node-b"}},
      {":2126", {}},
      {"[::1]:2126", {"[::1]"}},
  };
  for (const auto& [address, hosts] : cases) {
    EXPECT_EQ(san_hosts_for_address(address), hosts) << address;
  }
}

TEST(Bootstrap, AgentNamesAreCheckedBeforeSigning) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca);
  // 64 characters is the last accepted length and 65 the first refused, so the pair pins the limit
  // from both sides.
  const std::string longest(64, 'x');
  const std::string too_long(65, 'x');
  for (const std::string& good : std::vector<std::string>{"a", "Agent_1.b-c", longest}) {
    EXPECT_TRUE(contracts::validate_agent_name(good)) << good;
  }
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "/abs",
                                                          "sp ace", "n\xc3\xa9", too_long}) {
    EXPECT_FALSE(contracts::validate_agent_name(bad)) << bad;
    // The generator must refuse these names by itself, without relying on its caller to validate.
    // The name goes into the common name and the URI, where "../x" or "a/b" would change the path.
    EXPECT_FALSE(generate_agent_cert(bad, ca->cert_pem, ca->key_pem)) << bad;
  }
}

// What a directory holds, file by file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directory iteration has no fixed order. The map sorts by file name, so two snapshots are equal
  // exactly when names and contents are.
  std::map<std::string, std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read(e.path());
  return out;
}

TEST(Bootstrap, ReuseTable) {
  // One founder's material to copy into each case.
  TempDir founder;
  // The founder is node 1 named "f", while the cases below run as node 7 named "n".
  ASSERT_TRUE(bootstrap_tls(founder.path, "root", "f", 1, std::nullopt));
  const auto material = snapshot(founder.path / "tls");

  // The files a directory starts with and what bootstrap_tls must make of them. A ca.pem without
  // its key marks an enrolled node, which cannot sign a new certificate for itself and must fail
  // if its own files are incomplete. A CA key alone leads to a new CA certificate. An existing
  // hash file keeps a new token from being minted.
  struct Case {
    const char* what;
    std::vector<std::string> present;
    bool ok;
    bool ca_kept;
    bool new_node_cert;
    bool token_minted;
  };
  const std::vector<Case> cases = {
      {"joined node", {"ca.pem", "node.pem", "node-key.pem"}, true, true, false, false},
      {"joined node with hash", {"ca.pem", "node.pem", "node-key.pem", "join-token-hash"}, true,
       true, false, false},
      {"CA holder without node files", {"ca.pem", "ca-key.pem"}, true, true, true, true},
      {"CA holder with hash", {"ca.pem", "ca-key.pem", "join-token-hash"}, true, true, true, false},
      {"enrolled node missing node files", {"ca.pem"}, false, true, false, false},
      {"enrolled node missing its key", {"ca.pem", "node.pem"}, false, true, false, false},
      {"key without certificate", {"ca-key.pem"}, true, false, true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    const fs::path tls = dir.path / "tls";
    fs::create_directories(tls);
    for (const auto& f : tc.present) write(tls / f, material.at(f));
    // Taken before the call, so that a refusal or a plain reuse can be shown to leave each file
    // byte for byte as it was.
    const auto before = snapshot(tls);
    auto boot = bootstrap_tls(dir.path, "root", "n", 7, std::nullopt);
    ASSERT_EQ(boot.has_value(), tc.ok);
    if (!tc.ok) {
      EXPECT_EQ(boot.error(),
                "node certificate missing on an enrolled node; re-enroll with `torvid-cluster "
                "enroll` or `--token`");
      EXPECT_EQ(snapshot(tls), before);
      continue;
    }
    const auto after = snapshot(tls);
    // Both sides are booleans: the file must match the founder's exactly when the row says so. A
    // missing file makes at() throw, which also fails the test.
    EXPECT_EQ(after.at("ca.pem") == material.at("ca.pem"), tc.ca_kept);
    EXPECT_EQ(after.at("node.pem") != material.at("node.pem"), tc.new_node_cert);
    EXPECT_EQ(after.contains("join-token"), tc.token_minted);
    // The hash file's line also carries the token's expiry; the result names the hash.
    const std::string hash_line = after.contains("join-token-hash") ? after.at("join-token-hash") : std::string();
    // Without a new token the result equals the whole content of the hash file, expiry included,
    // or an empty text when there is no such file.
    EXPECT_EQ(boot->join_token_hash, tc.token_minted ? hash_line.substr(0, hash_line.find(' ')) : hash_line);
    if (tc.new_node_cert) {
      auto v = run("openssl verify -CAfile " + (tls / "ca.pem").string() + " " +
                   (tls / "node.pem").string());
      EXPECT_EQ(v.status, 0) << v.output;
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(Bootstrap, SecondCallChangesNothing) {
  TempDir dir;
  ASSERT_TRUE(bootstrap_tls(dir.path, "root", "n", 7, std::nullopt));
  const auto first = snapshot(dir.path / "tls");
  struct stat before {};
  ::stat((dir.path / "tls" / "node.pem").c_str(), &before);
  // The address differs from the first call, which had none. A complete set of files is kept and
  // not reissued for the new host.
  auto again = bootstrap_tls(dir.path, "root", "n", 7, "10.1.1.1:2126");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(snapshot(dir.path / "tls"), first);
  struct stat after {};
  ::stat((dir.path / "tls" / "node.pem").c_str(), &after);
  // Equal bytes would not show a file that was written again and renamed into place. The inode
  // number would change then, so it is compared too.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(again->join_token_hash, first.at("join-token-hash"));
}

TEST(Bootstrap, FailureBetweenKeyAndCertificateLeavesNoHalfPair) {
  TempDir dir;
  const fs::path tls = dir.path / "tls";
  // The loop breaks each pair in turn, first the CA's and then the node's.
  for (const char* failing : {"ca.pem", "node.pem"}) {
    SCOPED_TRACE(failing);
    // The retry at the end of the previous round left a complete directory, so the second round
    // has to start from nothing.
    fs::remove_all(tls);
    // Passes each write through to write_tls_file except the one named by `failing`, which leaves
    // the directory as an interruption at that point would.
    TlsFileWriter flaky = [&](const fs::path& p, std::string_view c, bool priv) {
      if (p.filename() == failing) {
        return std::expected<void, std::string>(std::unexpect, "Failed to write " + p.string() + ": injected");
      }
      return write_tls_file(p, c, priv);
    };
    auto boot = bootstrap_tls(dir.path, "root", "n", 7, std::nullopt, flaky);
    ASSERT_FALSE(boot);
    EXPECT_TRUE(boot.error().ends_with("injected"));
    EXPECT_FALSE(fs::exists(tls / failing));
    // When ca.pem is the failing file this checks a second thing: no node certificate may exist
    // without the CA certificate it is verified against.
    EXPECT_FALSE(fs::exists(tls / "node.pem"));
    // The next start completes from what is there, and the pair matches.
    auto retry = bootstrap_tls(dir.path, "root", "n", 7, std::nullopt);
    ASSERT_TRUE(retry) << retry.error();
    auto cert = parse_pem_cert(read(tls / "node.pem"));
    std::string error;
    auto key = transport_primitives::detail::parse_private_key(der_of_pem(read(tls / "node-key.pem")),
                                                               true, error);
    ASSERT_TRUE(cert && key);
    // Whether the retry keeps the key left behind or makes a new one, the certificate it writes
    // must belong to the key on disk.
    EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    auto v = run("openssl verify -CAfile " + (tls / "ca.pem").string() + " " + (tls / "node.pem").string());
    EXPECT_EQ(v.status, 0) << v.output;
  }
}

// ---- Join tokens

TEST(JoinToken, FormAndHash) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca);
  auto a = generate_join_token(ca->cert_pem);
  auto b = generate_join_token(ca->cert_pem);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->token, b->token);
  // The password is 64 hex digits. The 43 base64 characters are a 32-byte SHA-256 digest without
  // padding: 256 bits at 6 bits a character.
  const std::regex form("T01[0-9a-f]{64}::server:SHA256:[A-Za-z0-9+/]{43}");
  EXPECT_TRUE(std::regex_match(a->token, form)) << a->token;
  // 3 for "T01", 64 for the password, 9 for "::server:", 7 for "SHA256:" and 43 for the digest
  // make 126.
  EXPECT_EQ(a->token.size(), 126u);
  const std::string password = a->token.substr(3, 64);
  // The hash is of the password's text, not of the bytes it writes.
  EXPECT_EQ(a->hash, crypto::to_hex(crypto::sha256(password)));
  // One match anywhere in the list is enough, so several tokens can be valid side by side. An
  // empty list accepts nothing.
  EXPECT_TRUE(join_password_accepted(password, {b->hash, a->hash}));
  EXPECT_FALSE(join_password_accepted(password, {b->hash}));
  EXPECT_FALSE(join_password_accepted(password, {}));
  EXPECT_FALSE(join_password_accepted(password.substr(1), {a->hash}));
}

TEST(JoinToken, FingerprintIgnoresLineEnds) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca);
  std::string crlf;
  // Turns each "\n" into "\r\n", as a PEM file may look after passing through another system. A
  // joining node must still get the fingerprint its token names.
  for (char c : ca->cert_pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto lf = ca_fingerprint(ca->cert_pem);
  auto cr = ca_fingerprint(crlf);
  ASSERT_TRUE(lf && cr) << (lf ? cr.error() : lf.error());
  EXPECT_EQ(*lf, *cr);
  EXPECT_EQ(lf->size(), 7u + 43u);
  EXPECT_TRUE(ca_fingerprint("\xff\xfe").error().starts_with("CA PEM is not valid UTF-8: "));
  EXPECT_TRUE(ca_fingerprint("no pem").error().starts_with("Failed to parse PEM: "));
}

TEST(JoinToken, ParseTable) {
  const std::string fp = "SHA256:" + std::string(43, 'A');
  struct Case {
    std::string token;
    std::string error;  // empty: parses
  };
  // Each failing row breaks one part of the token, in order from the front. The first row shows
  // that the parser checks structure and not password length: "abc" is accepted. The "SHA256:"
  // prefix is case-sensitive.
  const std::vector<Case> cases = {
      {"T01abc::server:" + fp, ""},
      {"X01abc::server:" + fp, "Invalid join token: must start with 'T01'"},
      {"T01abc" + fp, "Invalid join token: missing '::server:' separator"},
      {"T01::server:" + fp, "Invalid join token: empty password"},
      {"T01abc::server:sha256:x", "Invalid join token: fingerprint must start with 'SHA256:'"},
  };
  for (const auto& tc : cases) {
    auto parts = parse_join_token(tc.token);
    if (tc.error.empty()) {
      ASSERT_TRUE(parts) << parts.error();
      EXPECT_EQ(parts->password, "abc");
      EXPECT_EQ(parts->fingerprint, fp);
    } else {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error(), tc.error);
    }
  }
}

// Each step of keeping the material fails with its own text, naming the file and not the
// directory; nothing past the failing step is written.
TEST(JoinToken, StoringTheMaterialNamesTheFailingStep) {
  auto ca = generate_zone_ca("root");
  ASSERT_TRUE(ca);
  const std::string fp = *ca_fingerprint(ca->cert_pem);
  struct Case {
    const char* what;
    std::string ca_pem;
    std::string in_the_way;  // a directory of this name in the TLS dir; "-" a file where the dir goes
    std::string error;       // prefix
  };
  const std::vector<Case> cases = {
      {"unreadable CA", "no pem", "", "Failed to compute CA fingerprint: Failed to parse PEM: "},
      {"TLS dir under a file", ca->cert_pem, "-", "Failed to create TLS dir: "},
      {"key", ca->cert_pem, "node-key.pem", "Failed to write node-key.pem: Is a directory"},
      {"secret", ca->cert_pem, "api-key-secret", "Failed to write api-key-secret: Is a directory"},
      {"CA", ca->cert_pem, "ca.pem", "Failed to write ca.pem: Is a directory"},
      {"certificate", ca->cert_pem, "node.pem", "Failed to write node.pem: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path tls = dir.path / "tls";
    if (c.in_the_way == "-") {
      // A regular file as the parent makes it impossible to create the directory below it.
      write(dir.path / "file", "x");
      tls = dir.path / "file" / "tls";
    } else if (!c.in_the_way.empty()) {
      // A directory under the file's own name blocks the write even when the tests run as root,
      // which permission bits would not do.
      fs::create_directories(tls / c.in_the_way);
    }
    // Certificate, key and secret are plain words, as storing only writes them. The CA text must
    // be real in the rows that go beyond the fingerprint.
    JoinedMaterial material{c.ca_pem, "cert", "key", "secret"};
    auto stored = store_joined_material(tls, fp, material);
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().starts_with(c.error)) << stored.error();
    EXPECT_EQ(stored.error().find(dir.path.string()), std::string::npos) << stored.error();
    // Failures of the key, the secret and the CA must all leave no node.pem, so the certificate
    // has to be written after them. Its presence then means the rest is there.
    EXPECT_FALSE(fs::is_regular_file(tls / "node.pem"));
  }
}

TEST(JoinToken, HashFileReadingAndNormalFormAppends) {
  TempDir dir;
  const fs::path file = dir.path / "join-token-hash";
  const std::string h1(64, 'a');
  const std::string h2(64, 'b');
  const std::string h3(64, 'c');
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: absent
    std::vector<std::string> read;
  };
  // A file that is not UTF-8 gives no hashes at all, even though a well-formed one follows the bad
  // byte. An absent file reads the same as an empty one.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {}},
      {"bootstrap form", h1, {h1}},
      {"CRLF", h1 + "\r\n" + h2 + "\r\n", {h1, h2}},
      {"untidy", "  " + h1 + " \n\n" + h2, {h1, h2}},
      {"duplicates kept", h1 + "\n" + h1 + "\n", {h1, h1}},
      {"not UTF-8", "\xff" + h1, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    fs::remove(file);
    if (tc.content) write(file, *tc.content);
    EXPECT_EQ(read_join_token_hashes(file), tc.read);
  }
  write(file, "  " + h1 + " \n\n" + h2);
  // h2 is already listed, so the call succeeds without a second entry or an expiry for it. The
  // file is still tidied: outer spaces and blank lines go, and each line ends in a newline.
  ASSERT_TRUE(append_join_token_hash(file, h2, 1000));
  EXPECT_EQ(read(file), h1 + "\n" + h2 + "\n");
  ASSERT_TRUE(append_join_token_hash(file, h3, 1000));
  EXPECT_EQ(read(file), h1 + "\n" + h2 + "\n" + h3 + " expires=1000\n");
  // An expiry of 1000 lies far in the past, yet h3 is still listed: this reader returns hashes
  // whether or not they have expired.
  EXPECT_EQ(read_join_token_hashes(file), (std::vector<std::string>{h1, h2, h3}));
  EXPECT_EQ(mode_of(file), 0600u);
  // A missing parent directory is reported as a failure and not created.
  EXPECT_FALSE(append_join_token_hash(dir.path / "missing" / "join-token-hash", h1, 1000));
}

// An append reads the file, adds a line and writes it back. Two writers that overlapped without a
// lock could overwrite each other's lines, which threads of one process might not reveal in the
// same way.
TEST(JoinToken, TwoProcessesAppendingLoseNoHash) {
  TempDir dir;
  const fs::path file = dir.path / "join-token-hash";
  constexpr int kPerProcess = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs no destructors. Otherwise its copy of TempDir
    // would delete the directory that the parent and the other child still use.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kPerProcess; ++i) {
        // Process and round number together make 80 different texts, so no append is skipped as a
        // duplicate.
        const std::string hash = join_token_hash_of(std::to_string(p) + ":" + std::to_string(i));
        if (!append_join_token_hash(file, hash, 1000)) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto hashes = read_join_token_hashes(file);
  std::set<std::string> unique(hashes.begin(), hashes.end());
  // Fewer than 80 lines would mean a lost append. The set size shows that none of the 80 is a
  // repeat.
  EXPECT_EQ(hashes.size(), 2u * kPerProcess);
  EXPECT_EQ(unique.size(), 2u * kPerProcess);
  std::size_t leftovers = 0;
  // Adds one for each entry other than the hash file, such as a lock or temporary file left
  // behind.
  for (auto& e : fs::directory_iterator(dir.path)) leftovers += e.path() != file;
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace torvi::raft::transport
