/*
 * Encodes bytes as padded Base64 and decodes it strictly, so an accepted text is exactly what the
 * encoder gives for the decoded bytes. The decoder works in stages: a scan checks the characters
 * and finds where padding starts, the counts are checked next, and only then are symbols turned
 * into bytes. Both directions share one alphabet, from which the reverse table is built at compile
 * time. The conversion loops look symbols up unchecked, so they depend on the scan having run
 * first.
 */
#include "lib/crypto/base64.h"

#include <array>

namespace torvi::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Real symbol values stop at 63, so this marker cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

// Inverts kAlphabet: 'A' maps to 0 and '/' to 63. '=' stays invalid here, so the decoder tests for
// it before the lookup.
constexpr std::array<std::uint8_t, 256> make_reverse() {
  std::array<std::uint8_t, 256> r{};
  r.fill(kInvalid);
  for (std::uint8_t i = 0; i < 64; ++i) r[static_cast<unsigned char>(kAlphabet[i])] = i;
  return r;
}
constexpr auto kReverse = make_reverse();

Base64Error invalid_symbol(std::uint8_t b, std::size_t offset) {
  return Base64Error{.kind = Base64Error::Kind::InvalidSymbol, .byte = b, .offset = offset};
}

}  // namespace

std::string Base64Error::to_string() const {
  switch (kind) {
    case Kind::InvalidSymbol:
      return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
    case Kind::InvalidLength:
      return "Invalid input length: " + std::to_string(length);
    case Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) +
             ".";
    case Kind::InvalidPadding:
      return "Invalid padding";
  }
  return "Invalid padding";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "ABC" is 0x414243, giving 16, 20, 9,
    // 3, hence "QUJD".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // Eight bits need two symbols, and the low four bits of the second are zero: "A" gives "QQ==".
    const std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
  const std::size_t len = text.size();
  // Bytes that belong to neither the alphabet nor the padding are refused first, in order.
  std::size_t first_pad = len;
  for (std::size_t i = 0; i < len; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b == '=') {
      // Only the first '=' is recorded; first_pad == len means none has been seen.
      if (first_pad == len) first_pad = i;
    } else if (kReverse[b] == kInvalid) {
      return std::unexpected(invalid_symbol(b, i));
    } else if (first_pad != len) {
      // A symbol after padding: the padding stood where none may stand.
      return std::unexpected(invalid_symbol('=', first_pad));
    }
  }
  // After the scan, everything from first_pad to the end is '=', so two counts describe the whole
  // text.
  const std::size_t symbols = first_pad;
  const std::size_t pad = len - symbols;
  const std::size_t rem = symbols % 4;
  // A single leftover symbol holds 6 bits, less than a byte, so no amount of padding could
  // complete it.
  if (rem == 1) {
    return std::unexpected(
        Base64Error{.kind = Base64Error::Kind::InvalidLength, .length = symbols});
  }
  const std::size_t want_pad = rem == 0 ? 0 : 4 - rem;
  // The reported offset is that of the first surplus '=': "QQ===" has 2 symbols and wants 2 pads,
  // so offset 4.
  if (pad > want_pad) return std::unexpected(invalid_symbol('=', symbols + want_pad));
  if (pad < want_pad) return std::unexpected(Base64Error{.kind = Base64Error::Kind::InvalidPadding});

  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t v = (kReverse[static_cast<std::uint8_t>(text[i])] << 18) |
                            (kReverse[static_cast<std::uint8_t>(text[i + 1])] << 12) |
                            (kReverse[static_cast<std::uint8_t>(text[i + 2])] << 6) |
                            kReverse[static_cast<std::uint8_t>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  if (rem != 0) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < rem; ++k)
      v |= static_cast<std::uint32_t>(kReverse[static_cast<std::uint8_t>(text[i + k])])
           << (18 - 6 * k);
    // Canonical form: the bits of the last symbol that carry no byte are zero.
    const std::uint32_t unused_mask = rem == 2 ? 0xFFFF : 0xFF;
    // For "QR==", v is 0x411000; the one output byte is 0x41 and the leftover 0x1000 causes the
    // refusal. Without this check "QQ==" and "QR==" would decode alike.
    if ((v & unused_mask) != 0) {
      const auto last = static_cast<std::uint8_t>(text[symbols - 1]);
      return std::unexpected(Base64Error{.kind = Base64Error::Kind::InvalidLastSymbol,
                                         .byte = last,
                                         .offset = symbols - 1});
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rem == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace torvi::crypto
