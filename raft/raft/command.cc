/*
 * Turns commands into positional bytes and back, and renders command results as text. Encoding
 * computes the exact size, reserves it once, then writes a four-byte tag and the fields of the
 * held alternative. Decoding checks the tag and then reads the same fields, and the first failure
 * ends it. The size, write and read code for an alternative must agree on its fields and their
 * widths, and the writer and reader also on their order, so a change to one belongs in all three.
 */
#include "raft/raft/command.h"

#include <algorithm>

#include "kernel/kernel/errors.h"

namespace torvi::raft {

namespace {

// Merges several lambdas into one callable whose overloads std::visit picks from by type. The
// visitors here have no catch-all lambda, so an alternative added to a variant without its own
// lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Width of the u32 tag that opens an encoded command; a Noop consists of these 4 bytes alone.
constexpr std::size_t kTag = 4;
// Encoded cost of a text: an 8-byte length and then its bytes, so "/p" costs 10.
std::size_t L(std::string_view s) { return positional_len(s.size()); }
std::size_t L(const ByteString& b) { return positional_len(b.size()); }

// Indexed by the variant's index, so the order must follow Command::Variant. The static_assert on
// the variant's size does not cover this table: a new alternative needs its name added here by
// hand, at the same position.
constexpr std::string_view kNames[] = {
    "SetMetadata",    "DeleteMetadata",    "AcquireLock",        "ReleaseLock",        "ExtendLock",
    "PutMetadataIfVersion", "IncrementCounter", "ForceReleaseLock", "AppendStreamEntry", "Noop",
    "PutControlState", "DeleteControlState", "SealStreamSegment", "TrimStreamSegments"};

}  // namespace

std::string_view Command::name() const { return kNames[value.index()]; }

// The bare numbers are the widths of the fixed-size fields. For AcquireLock the first 8 is
// max_holders and ttl_secs together (4 + 4) and the last is now_secs: with "/p", "l1" and an
// 11-byte holder_info the sum is 4 + 10 + 10 + 8 + 19 + 8 = 59.
std::size_t encoded_command_size(const Command& c) {
  return kTag + std::visit(
                    Overload{
                        [](const Command::SetMetadata& v) { return L(v.key) + L(v.value); },
                        [](const Command::DeleteMetadata& v) { return L(v.key); },
                        [](const Command::AcquireLock& v) { return L(v.path) + L(v.lock_id) + 8 + L(v.holder_info) + 8; },
                        [](const Command::ReleaseLock& v) { return L(v.path) + L(v.lock_id); },
                        [](const Command::ExtendLock& v) { return L(v.path) + L(v.lock_id) + 4 + 8; },
                        [](const Command::PutMetadataIfVersion& v) { return L(v.key) + L(v.value) + 4; },
                        [](const Command::IncrementCounter& v) { return L(v.key) + 8; },
                        [](const Command::ForceReleaseLock& v) { return L(v.path); },
                        [](const Command::AppendStreamEntry& v) { return L(v.stream) + L(v.payload); },
                        [](const Command::Noop&) -> std::size_t { return 0; },
                        [](const Command::PutControlState& v) { return L(v.ns) + L(v.key) + L(v.value) + 1; },
                        [](const Command::DeleteControlState& v) { return L(v.ns) + L(v.key); },
                        [](const Command::SealStreamSegment& v) {
                          // 16 stands for base and end, the closing 8 for the byte count.
                          return L(v.stream) + 16 + L(v.blob) + L(v.origin) + 8;
                        },
                        [](const Command::TrimStreamSegments& v) {
                          // up_to and the pair count take 8 bytes each, then each pair adds two
                          // length-prefixed texts, at least 16 bytes even when both are empty.
                          std::size_t n = L(v.stream) + 8 + 8;
                          for (const auto& [a, b] : v.dropped_segments) n += L(a) + L(b);
                          return n;
                        },
                    },
                    c.value);
}

// Keeps what `out` already holds and appends after it, which lets a caller put a prefix before the
// command. The reservation therefore counts the present size as well; a size computed too small
// would still encode correctly but could reallocate during the writes.
void encode_command_into(const Command& c, ByteString& out) {
  out.reserve(out.size() + encoded_command_size(c));
  PositionalWriter w(out);
  // The tag goes first because the decoder chooses the field list by it. It is little-endian: tag
  // 9 becomes 09 00 00 00.
  w.u32(c.tag());
  std::visit(Overload{
                 [&](const Command::SetMetadata& v) {
                   w.text(v.key);
                   w.bytes(v.value);
                 },
                 [&](const Command::DeleteMetadata& v) { w.text(v.key); },
                 [&](const Command::AcquireLock& v) {
                   w.text(v.path);
                   w.text(v.lock_id);
                   w.u32(v.max_holders);
                   w.u32(v.ttl_secs);
                   w.text(v.holder_info);
                   w.u64(v.now_secs);
                 },
                 [&](const Command::ReleaseLock& v) {
                   w.text(v.path);
                   w.text(v.lock_id);
                 },
                 [&](const Command::ExtendLock& v) {
                   w.text(v.path);
                   w.text(v.lock_id);
                   w.u32(v.ttl_secs);
                   w.u64(v.now_secs);
                 },
                 [&](const Command::PutMetadataIfVersion& v) {
                   w.text(v.key);
                   w.bytes(v.value);
                   w.u32(v.expected_version);
                 },
                 [&](const Command::IncrementCounter& v) {
                   w.text(v.key);
                   // Signed, in two's complement: a delta of -1 is written as eight ff bytes.
                   w.i64(v.delta);
                 },
                 [&](const Command::ForceReleaseLock& v) { w.text(v.path); },
                 [&](const Command::AppendStreamEntry& v) {
                   w.text(v.stream);
                   w.bytes(v.payload);
                 },
                 [&](const Command::Noop&) {},
                 [&](const Command::PutControlState& v) {
                   w.text(v.ns);
                   w.text(v.key);
                   w.bytes(v.value);
                   w.boolean(v.only_if_absent);
                 },
                 [&](const Command::DeleteControlState& v) {
                   w.text(v.ns);
                   w.text(v.key);
                 },
                 [&](const Command::SealStreamSegment& v) {
                   w.text(v.stream);
                   w.u64(v.base);
                   w.u64(v.end);
                   w.text(v.blob);
                   w.text(v.origin);
                   w.u64(v.bytes);
                 },
                 [&](const Command::TrimStreamSegments& v) {
                   w.text(v.stream);
                   w.u64(v.up_to);
                   // The count precedes the pairs because nothing marks their end; the decoder
                   // reads exactly this many.
                   w.u64(v.dropped_segments.size());
                   for (const auto& [a, b] : v.dropped_segments) {
                     w.text(a);
                     w.text(b);
                   }
                 },
             },
             c.value);
}

ByteString encode_command(const Command& c) {
  ByteString out;
  encode_command_into(c, out);
  return out;
}

namespace {

// Reads each field into its place; the first failure ends the decode.
#define READ(dst, expr)                                  \
  do {                                                   \
    auto r_ = (expr);                                    \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    dst = std::move(*r_);                                \
  } while (0)

// Expects a tag already checked to be below kVariantCount, since the last alternative is handled
// by `default` and would also take an unknown tag. The case numbers are variant indexes. Each case
// fills a local alternative and returns it only when all its reads succeeded, so a partly read
// command never gets out.
PositionalResult<Command> read_variant(PositionalReader& r, std::uint32_t tag) {
  switch (tag) {
    case 0: {
      Command::SetMetadata v;
      READ(v.key, r.text());
      READ(v.value, r.bytes());
      return Command(std::move(v));
    }
    case 1: {
      Command::DeleteMetadata v;
      READ(v.key, r.text());
      return Command(std::move(v));
    }
    case 2: {
      Command::AcquireLock v;
      READ(v.path, r.text());
      READ(v.lock_id, r.text());
      READ(v.max_holders, r.u32());
      READ(v.ttl_secs, r.u32());
      READ(v.holder_info, r.text());
      READ(v.now_secs, r.u64());
      return Command(std::move(v));
    }
    case 3: {
      Command::ReleaseLock v;
      READ(v.path, r.text());
      READ(v.lock_id, r.text());
      return Command(std::move(v));
    }
    case 4: {
      Command::ExtendLock v;
      READ(v.path, r.text());
      READ(v.lock_id, r.text());
      READ(v.ttl_secs, r.u32());
      READ(v.now_secs, r.u64());
      return Command(std::move(v));
    }
    case 5: {
      Command::PutMetadataIfVersion v;
      READ(v.key, r.text());
      READ(v.value, r.bytes());
      READ(v.expected_version, r.u32());
      return Command(std::move(v));
    }
    case 6: {
      Command::IncrementCounter v;
      READ(v.key, r.text());
      READ(v.delta, r.i64());
      return Command(std::move(v));
    }
    case 7: {
      Command::ForceReleaseLock v;
      READ(v.path, r.text());
      return Command(std::move(v));
    }
    case 8: {
      Command::AppendStreamEntry v;
      READ(v.stream, r.text());
      READ(v.payload, r.bytes());
      return Command(std::move(v));
    }
    // Has no fields, so it reads nothing and cannot fail.
    case 9:
      return Command(Command::Noop{});
    case 10: {
      Command::PutControlState v;
      READ(v.ns, r.text());
      READ(v.key, r.text());
      READ(v.value, r.bytes());
      // Takes one byte that must be 0 or 1; another value fails the decode instead of counting as
      // true.
      READ(v.only_if_absent, r.boolean());
      return Command(std::move(v));
    }
    case 11: {
      Command::DeleteControlState v;
      READ(v.ns, r.text());
      READ(v.key, r.text());
      return Command(std::move(v));
    }
    case 12: {
      Command::SealStreamSegment v;
      READ(v.stream, r.text());
      READ(v.base, r.u64());
      READ(v.end, r.u64());
      READ(v.blob, r.text());
      READ(v.origin, r.text());
      READ(v.bytes, r.u64());
      return Command(std::move(v));
    }
    // Tag 13, the last alternative. A new alternative needs its own case above; otherwise its
    // bytes would be read as a trim.
    default: {
      Command::TrimStreamSegments v;
      READ(v.stream, r.text());
      // Checks up_to and the count together (8 + 8 bytes), so input that ends between them fails
      // before either is read.
      if (!r.has(16)) return std::unexpected(PositionalError::end_of_input());
      READ(v.up_to, r.u64());
      std::uint64_t count = 0;
      READ(count, r.u64());
      // Each pair takes at least 16 bytes, and the reservation is capped whatever the count says.
      constexpr std::uint64_t kMaxPairs = PositionalReader::kMaxReserve / sizeof(std::pair<std::string, std::string>);
      // The minimum is taken in 64 bits before the cast, so a huge count cannot wrap to a small or
      // odd size where size_t is narrower.
      v.dropped_segments.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxPairs)));
      // The input bounds this loop, whatever the count claims: a count of 2^64 - 1 with nothing
      // behind it fails at the first text.
      for (std::uint64_t i = 0; i < count; ++i) {
        std::pair<std::string, std::string> p;
        READ(p.first, r.text());
        READ(p.second, r.text());
        v.dropped_segments.push_back(std::move(p));
      }
      return Command(std::move(v));
    }
  }
}

#undef READ

}  // namespace

// The tag is range-checked here, before read_variant relies on it: 14 is refused, 13 is the
// highest accepted. The command owns copies of its texts and bytes, so `bytes` need only live
// during the call.
PositionalResult<Command> decode_command(std::span<const std::uint8_t> bytes) {
  PositionalReader r(bytes);
  auto tag = r.variant(Command::kVariantCount);
  if (!tag) return std::unexpected(tag.error());
  return read_variant(r, *tag);
}

namespace {

// Prints bytes as decimal numbers, not characters: "ab" gives [97, 98], and empty input gives [].
std::string bytes_debug(const ByteString& b) {
  std::string out = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(b[i]);
  }
  return out + "]";
}

std::string holder_debug(const contracts::HolderInfo& h) {
  return "HolderInfo { lock_id: " + kernel::quote_debug(h.lock_id) + ", holder_info: " +
         kernel::quote_debug(h.holder_info) + ", acquired_at: " + std::to_string(h.acquired_at) +
         ", expires_at: " + std::to_string(h.expires_at) + " }";
}

}  // namespace

std::string CommandResult::debug_string() const {
  return std::visit(
      Overload{
          [](const Success&) -> std::string { return "Success"; },
          [](const Value& v) { return "Value(" + bytes_debug(v.bytes) + ")"; },
          [](const LockResult& v) {
            std::string holders = "[";
            for (std::size_t i = 0; i < v.result.holders.size(); ++i) {
              if (i) holders += ", ";
              holders += holder_debug(v.result.holders[i]);
            }
            holders += "]";
            // The std::string around the choice is needed: two plain literals cannot be joined
            // with +.
            return "LockResult(LockAcquireResult { acquired: " + std::string(v.result.acquired ? "true" : "false") +
                   ", current_holders: " + std::to_string(v.result.current_holders) +
                   ", max_holders: " + std::to_string(v.result.max_holders) + ", holders: " + holders + " })";
          },
          [](const CasResult& v) {
            return "CasResult { success: " + std::string(v.success ? "true" : "false") +
                   ", current_version: " + std::to_string(v.current_version) + " }";
          },
          [](const Error& v) { return "Error(" + kernel::quote_debug(v.text) + ")"; },
      },
      value);
}

// The empty check must come first, as front() and back() are undefined on an empty view. "/" alone
// passes, its one character serving as both ends. The closing slash separates name and sequence
// number: without it, entry 12 of "s" and entry 2 of "s1" would share the key "s12".
bool is_stream_key(std::string_view stream) {
  return !stream.empty() && stream.front() == '/' && stream.back() == '/';
}

}  // namespace torvi::raft
