#include "raft/raft/positional.h"

#include "lib/wire/utf8.h"

namespace torvi::raft {

PositionalResult<std::string> PositionalReader::text() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  if (*n > remaining()) return std::unexpected(PositionalError::text_past_end());
  std::string s(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(*n));
  p_ += *n;
  if (auto fault = wire::check_utf8(s)) return std::unexpected(PositionalError::invalid_utf8(fault->to_string()));
  return s;
}

PositionalResult<ByteString> PositionalReader::bytes() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // The length is checked against what is there before anything is reserved, so a forged length
  // costs nothing; the bytes themselves are copied in one step.
  if (*n > remaining()) return std::unexpected(PositionalError::end_of_input());
  ByteString b(p_, p_ + *n);
  p_ += *n;
  return b;
}

}  // namespace torvi::raft
