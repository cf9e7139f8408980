/*
 * Reads and writes PEM text, leaving the Base64 itself to base64_decode and base64_encode. The
 * parser walks the text line by line in one of two states: outside a block it skips everything but
 * a BEGIN line, inside one it gathers body lines until the matching END line, then decodes them
 * together. The first error ends the parse and discards blocks already read, while text without
 * any block gives an empty list.
 */
#include "lib/crypto/pem.h"

#include "lib/crypto/base64.h"

namespace torvi::crypto {
namespace {

constexpr std::string_view kDashes = "-----";
constexpr std::string_view kBegin = "-----BEGIN";
constexpr std::string_view kEnd = "-----END";

// Removing '\r' lets CRLF files through. Leading white space stays, so an indented BEGIN line is
// not recognised as a boundary.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  return line;
}

// RFC 7468 label: printable ASCII other than "-", with single spaces or hyphens between them.
bool valid_label(std::string_view label) {
  // An empty label is allowed, so "-----BEGIN-----" is well formed.
  if (label.empty()) return true;
  auto labelchar = [](char c) { return c >= 0x21 && c <= 0x7E && c != '-'; };
  if (!labelchar(label.front()) || !labelchar(label.back())) return false;
  for (std::size_t i = 1; i + 1 < label.size(); ++i) {
    const char c = label[i];
    if (labelchar(c)) continue;
    // A separator must follow a label character, so "A B" passes but "A  B", with two spaces, does
    // not.
    if ((c == ' ' || c == '-') && labelchar(label[i - 1])) continue;
    return false;
  }
  return true;
}

// The label of a "-----BEGIN x-----" / "-----END x-----" line, or nothing when malformed.
std::expected<std::string_view, std::string> boundary_label(std::string_view line,
                                                           std::string_view keyword) {
  // The caller has already matched keyword at the start of the line, so the substr stays in range.
  std::string_view rest = line.substr(keyword.size());
  if (!rest.empty() && rest.front() != ' ' && !rest.starts_with(kDashes)) {
    return std::unexpected("malformed boundary line '" + std::string(line) + "'");
  }
  // Takes one space only; a second would start the label and be refused by valid_label.
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.ends_with(kDashes) || rest.size() < kDashes.size()) {
    return std::unexpected("malformed boundary line '" + std::string(line) + "'");
  }
  rest.remove_suffix(kDashes.size());
  if (!valid_label(rest)) {
    return std::unexpected("malformed boundary line '" + std::string(line) + "'");
  }
  // This is a view into the caller's line, so the parser copies the BEGIN label before moving on.
  return rest;
}

}  // namespace

std::expected<std::vector<PemBlock>, std::string> parse_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  bool in_block = false;
  std::string label;
  std::string body;
  std::size_t begin_line = 0;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = trim_line_end(text.substr(pos, end - pos));
    // Steps over the newline, or past the end of the text on a last line without one, which ends
    // the loop.
    pos = end + 1;
    ++line_no;
    if (!in_block) {
      if (!line.starts_with(kBegin)) continue;  // text around blocks is not ours to judge
      auto l = boundary_label(line, kBegin);
      if (!l) return std::unexpected(l.error() + " at line " + std::to_string(line_no));
      label = std::string(*l);
      body.clear();
      in_block = true;
      begin_line = line_no;
      continue;
    }
    if (line.starts_with(kEnd)) {
      auto l = boundary_label(line, kEnd);
      if (!l) return std::unexpected(l.error() + " at line " + std::to_string(line_no));
      if (*l != label) {
        return std::unexpected("END label '" + std::string(*l) + "' does not match BEGIN label '" +
                               label + "' at line " + std::to_string(line_no));
      }
      // The body is decoded as a whole, so an offset in the decoder's message counts body
      // characters without line ends. The line given is that of BEGIN.
      auto der = base64_decode(body);
      if (!der) {
        return std::unexpected("invalid base64 in '" + label + "' block at line " +
                               std::to_string(begin_line) + ": " + der.error().to_string());
      }
      blocks.push_back(PemBlock{std::move(label), std::move(*der)});
      // A moved-from string has an unspecified value; clearing gives it a known one.
      label.clear();
      in_block = false;
      continue;
    }
    if (line.starts_with(kBegin)) {
      return std::unexpected("BEGIN line inside '" + label + "' block begun at line " +
                             std::to_string(begin_line) + " (missing END line)");
    }
    // Blank lines add nothing. Spaces inside a line are kept, and the decoder then refuses them.
    body.append(line);
  }
  // The text ended inside a block, so its gathered body is not decoded.
  if (in_block) {
    return std::unexpected("missing END line for '" + label + "' block begun at line " +
                           std::to_string(begin_line));
  }
  return blocks;
}

std::string encode_pem_block(std::string_view label, std::span<const std::uint8_t> contents) {
  const std::string b64 = base64_encode(contents);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // Wraps at 64 characters, which is 48 bytes: 50 bytes encode to 68 characters, so lines of 64
  // and 4. Empty contents put END directly after BEGIN.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(label) + "-----\n";
  return out;
}

}  // namespace torvi::crypto
