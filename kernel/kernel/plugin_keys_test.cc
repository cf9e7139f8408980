/*
 * Tests key parsing, the plugin kind numbers and the assembly of the trusted list. Valid keys are
 * generated with OpenSSL on each run, so expectations are computed from them, not stored. The
 * directory tests share a fixture that supplies a temporary directory and captures the log in
 * memory, which lets them check both the returned keys and the warnings.
 */
#include "kernel/kernel/plugin_keys.h"

#include <openssl/evp.h>

#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "lib/crypto/base64.h"

namespace torvi::kernel {
namespace {

// Returns the raw public half of a new Ed25519 pair. Arbitrary bytes would not do, because the
// parser rejects values that are not curve points.
std::array<std::uint8_t, 32> fresh_public_key() {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EXPECT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_keygen(ctx, &key), 1);
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, out.data(), &len), 1);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The first small y with no point on the curve.
std::array<std::uint8_t, 32> not_a_point() {
  // Ed25519 stores y little-endian, so e[0] alone holds a small y and the sign bit in the last
  // byte stays 0. About half of all y values have no matching x, so the search ends quickly.
  for (std::uint8_t y = 2;; ++y) {
    std::array<std::uint8_t, 32> e{};
    e[0] = y;
    if (!crypto::decode_ed25519_point(e)) return e;
  }
}

std::string b64(std::span<const std::uint8_t> bytes) { return crypto::base64_encode(bytes); }

TEST(TrustedPubkey, ErrorTexts) {
  const std::string good = b64(fresh_public_key());
  std::string url_safe = good;
  url_safe[5] = '-';
  // Both are valid base64 once encoded, so they get as far as the length check; the fill value
  // does not matter, as that check precedes point decoding.
  const std::vector<std::uint8_t> b31(31, 7), b64bytes(64, 7);
  struct Case {
    std::string name, text, error;
  };
  // The numbers follow from the input. 32 bytes encode to 44 characters ending in one "=", so
  // keeping 43 drops the padding. Symbol 45 is the "-" placed at offset 5, 239 is 0xEF, the first
  // byte of the byte-order mark, and 33 is the "!" after the seven letters of "garbage". The
  // byte-order mark also stops its line from counting as a comment.
  const std::vector<Case> cases = {
      {"empty", "", "no base64 pubkey line found"},
      {"comments only", "# a\n\n   \n\t# b\r\n", "no base64 pubkey line found"},
      {"missing padding", good.substr(0, 43), "base64 decode: Invalid padding"},
      {"url-safe alphabet", url_safe, "base64 decode: Invalid symbol 45, offset 5."},
      {"byte-order mark", "\xEF\xBB\xBF# comment\n" + good,
       "base64 decode: Invalid symbol 239, offset 0."},
      {"first candidate wins", "garbage!\n" + good, "base64 decode: Invalid symbol 33, offset 7."},
      {"31 bytes", b64(b31), "pubkey length 31 != expected 32"},
      {"64 bytes", b64(b64bytes), "pubkey length 64 != expected 32"},
      {"not a point", b64(not_a_point()),
       "ed25519 pubkey: signature error: Cannot decompress Edwards point"},
  };
  for (const auto& c : cases) {
    auto r = parse_trusted_pubkey(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(TrustedPubkey, AcceptedForms) {
  const auto raw = fresh_public_key();
  const std::string good = b64(raw);
  // The last form has text after the key that is not base64, which shows that parsing stops at the
  // first candidate.
  for (const std::string& text :
       {good, "# torvi-team-signing-v1\n# more\n" + good + "\n", "  \t" + good + "  \r\n",
        "\t# indented comment\n\n" + good + "\r\nnot base64 at all\n"}) {
    auto r = parse_trusted_pubkey(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, raw);
    EXPECT_EQ(r->point, *crypto::decode_ed25519_point(raw));
  }
}

TEST(PluginKinds, Names) {
  EXPECT_EQ(plugin_kind_name(*plugin_kind_from_u32(1)), "Service");
  EXPECT_EQ(plugin_kind_name(*plugin_kind_from_u32(2)), "Driver");
  EXPECT_EQ(plugin_kind_from_u32(3), std::nullopt);
}

// Gives each test its own directory and replaces spdlog's default logger. That logger is global to
// the process, so TearDown must put the saved one back or later tests would log into this sink.
struct LocalKeys : ::testing::Test {
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array.
    char tmpl[] = "/tmp/keysXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    saved = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("keys", sink));
  }
  void TearDown() override {
    spdlog::set_default_logger(saved);
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::filesystem::path dir;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::shared_ptr<spdlog::logger> saved;
};

TEST_F(LocalKeys, DirectoryKeysFollowTheBuiltInOnesAndAreEachLogged) {
  const auto builtin = fresh_public_key(), a = fresh_public_key(), b = fresh_public_key();
  const std::string builtin_text = "# torvi-team-signing-v1\n" + b64(builtin) + "\n";
  // Written in reverse name order, so that the expected a-then-b result depends on sorting and not
  // on creation order.
  write("b.pub", b64(b));
  write("a.pub", b64(a));
  // Would fail the whole call if files without the .pub extension were parsed.
  write("notes.txt", "not a key");
  std::string_view texts[] = {builtin_text};
  auto keys = build_trusted_keys(texts, dir.string());
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].bytes, builtin);
  EXPECT_EQ((*keys)[1].bytes, a);
  EXPECT_EQ((*keys)[2].bytes, b);
  auto lines = sink->last_formatted();
  // Two lines for three keys: the built-in one is not logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("TORVI_LOCAL_TRUSTED_KEYS_DIR"), std::string::npos);
  EXPECT_NE(lines[0].find((dir / "a.pub").string()), std::string::npos);
  EXPECT_NE(lines[0].find(b64(a)), std::string::npos);
  EXPECT_NE(lines[0].find("warn"), std::string::npos);

  // No directory, or a name that is not one: only the built-in keys.
  EXPECT_EQ(build_trusted_keys(texts, std::nullopt)->size(), 1u);
  EXPECT_EQ(build_trusted_keys(texts, (dir / "a.pub").string())->size(), 1u);
}

TEST_F(LocalKeys, FailuresNameTheFileOrTheBuiltInKey) {
  write("bad.pub", "# nothing\n");
  std::string_view none[] = {""};
  auto builtin = build_trusted_keys(none, std::nullopt);
  ASSERT_FALSE(builtin);
  EXPECT_EQ(
      builtin.error(),
      "trusted_keys/*.pub must parse (embedded at compile time): no base64 pubkey line found");
  // With no built-in texts, the error can come only from the directory, and it arrives without the
  // built-in prefix.
  auto local = build_trusted_keys({}, dir.string());
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "parse " + (dir / "bad.pub").string() + ": no base64 pubkey line found");
}

}  // namespace
}  // namespace torvi::kernel
