/*
 * Keeps streams and pipes in a replicated metastore and moves old stream entries into blobs. A
 * push appends an entry under the stream's key and may start a seal pass, which packs the oldest
 * hot entries into one segment blob, records it in the store and trims segments beyond the
 * retention. Reads try the hot entry first, then the cached segment, then the segment index and
 * its blob, fetched from the origin node if the local backend lacks it. A pipe is such a stream
 * without a cold tier, plus a second stream that counts the messages taken. The kernel part
 * supplies the blob storage and rebuilds streams from their metadata rows.
 */
#include "kernel/kernel/wal_stream.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <chrono>
#include <thread>

#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/abc/meta_store.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "lib/transport_primitives/peer_blob_client.h"
#include "lib/util/time.h"

namespace torvi::kernel {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Saturates at the maximum instead of wrapping, so huge window or batch settings give a threshold
// out of reach rather than a small one.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Writes the low `width` bytes, highest first: 0x1234 with width 4 becomes 00 00 12 34. Higher
// bits are dropped, so the value must fit the width.
void put_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Inverse of put_be. It does not check bounds: the caller must have made sure that `at + width`
// lies within the input.
std::uint64_t get_be(std::string_view in, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<std::uint8_t>(in[at + i]);
  return v;
}

// The key must already end in "/", as wal_stream_key leaves it: entry 7 of stream "/a" is
// "/__wal_stream__//a/7". Numbers are not padded, so key order is not sequence order ("10" sorts
// before "9").
std::string entry_key(const std::string& key, std::uint64_t seq) {
  return key + std::to_string(seq);
}

contracts::OperationContext system_ctx(std::string_view zone) {
  return contracts::OperationContext::make("system", zone, true, std::nullopt, true);
}

// The content backend for a stream's blobs: its mount's backend, else the federation cache.
std::shared_ptr<ObjectStore> blob_backend(Kernel& k, std::string_view path) {
  // The route is looked up as zone "root", whatever zone the stream belongs to. The result can be
  // null, and callers check for that.
  if (auto route = k.router()->route(path, "root"); route && route->backend) return route->backend;
  return k.federation_cache();
}

}  // namespace

std::string wal_stream_key(std::string_view path) {
  return "/__wal_stream__/" + std::string(path) + "/";
}

// Layout, big-endian: 4 bytes magic, 8 bytes base, 4 bytes count, one 4-byte length per entry,
// then the payloads back to back. Base 100 with "ab" and "cde" takes 16 + 8 + 5 = 29 bytes.
// decode_segment_entry depends on exactly these offsets.
std::string encode_segment(std::uint64_t base, const std::vector<std::string>& entries) {
  std::string out = "TVS1";
  put_be(out, base, 8);
  put_be(out, entries.size(), 4);
  for (const auto& e : entries) put_be(out, e.size(), 4);
  for (const auto& e : entries) out += e;
  return out;
}

// Extracts one entry without unpacking the rest, by summing the lengths before it. With base 100
// and entries "ab" and "cde", seq 101 has index 1: the table ends at 24, the payload starts at 24
// + 2 = 26 and runs for 3 bytes.
std::expected<std::string, std::string> decode_segment_entry(std::string_view blob,
                                                             std::uint64_t expected_base,
                                                             std::uint64_t seq) {
  // The fixed header is 16 bytes; this check has to come before the get_be calls, which read
  // without bounds checks.
  if (blob.size() < 16 || blob.substr(0, 4) != "TVS1") {
    return std::unexpected(std::string("segment blob: bad magic / too short"));
  }
  const std::uint64_t base = get_be(blob, 4, 8);
  const std::uint64_t count = get_be(blob, 12, 4);
  // The base stored in the blob must agree with the index record, so a blob filed under the wrong
  // key is refused instead of yielding another entry's text.
  if (base != expected_base) {
    return std::unexpected("segment blob base " + std::to_string(base) + " != index base " +
                           std::to_string(expected_base) + " (wrong blob)");
  }
  if (seq < base || seq >= sat_add(base, count)) {
    return std::unexpected("seq " + std::to_string(seq) + " out of segment range [" +
                           std::to_string(base) + ", " + std::to_string(sat_add(base, count)) +
                           ")");
  }
  // Cannot overflow, since count comes from a 4-byte field. The whole table must be present before
  // a length is read from it.
  const std::uint64_t table_end = 16 + 4 * count;
  if (blob.size() < table_end) {
    return std::unexpected(std::string("segment blob: truncated length table"));
  }
  const std::uint64_t index = seq - base;
  std::uint64_t start = table_end;
  for (std::uint64_t i = 0; i < index; ++i) {
    auto len = get_be(blob, 16 + 4 * i, 4);
    if (start > kMax - len) return std::unexpected(std::string("segment blob: length overflow"));
    start += len;
  }
  const std::uint64_t len = get_be(blob, 16 + 4 * index, 4);
  if (start > kMax - len) return std::unexpected(std::string("segment blob: length overflow"));
  const std::uint64_t end = start + len;
  if (blob.size() < end) return std::unexpected(std::string("segment blob: truncated payload"));
  return std::string(blob.substr(start, len));
}

// Accepts decimal digits with surrounding whitespace and one leading "+": " +42 " gives 42. An
// unset variable, an empty value, a sign of "-", a suffix as in "12k" or a number beyond 64 bits
// gives the fallback.
std::uint64_t env_usize(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (!raw) return fallback;
  std::string_view v(raw);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return fallback;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying: out * 10 + d fits exactly when out is at most (kMax - d) / 10.
    if (out > (kMax - d) / 10) return fallback;
    out = out * 10 + d;
  }
  return out;
}

// ---- WalStreamCore ---------------------------------------------------------------------------

WalStreamCore::WalStreamCore(std::shared_ptr<MetaStore> metastore, std::string path)
    : WalStreamCore(std::move(metastore), std::move(path), nullptr, 1024, 512, 0) {}

// A null `cold` or a `seal_batch` of 0 turns sealing off, and with it trimming; a `retention` of 0
// keeps sealed segments without limit. The state sits in Shared so that a detached seal thread can
// hold it beyond the life of this object.
WalStreamCore::WalStreamCore(std::shared_ptr<MetaStore> metastore, std::string path,
                             std::shared_ptr<ColdSegmentStore> cold, std::uint64_t hot_window,
                             std::uint64_t seal_batch, std::uint64_t retention)
    : shared_(std::make_shared<Shared>()) {
  // The key is derived first because the next line moves `path` away.
  shared_->key = wal_stream_key(path);
  shared_->path = std::move(path);
  shared_->metastore = std::move(metastore);
  shared_->cold = std::move(cold);
  shared_->hot_window = hot_window;
  shared_->seal_batch = seal_batch;
  shared_->retention = retention;
}

// Gives a running seal pass up to ten seconds to end. A pass that takes longer goes on with its
// own reference to Shared, so it never touches the destroyed object.
WalStreamCore::~WalStreamCore() {
  constexpr auto kLimit = std::chrono::seconds(10);
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (shared_->sealing.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Appends one entry and returns the sequence number the store assigned. It neither seals nor
// records the append time; push adds both, while WalPipeCore calls this directly.
std::expected<std::uint64_t, std::string> WalStreamCore::write_sync(std::string_view message) {
  if (closed_) return std::unexpected("WAL stream " + shared_->path + " is closed");
  auto r = shared_->metastore->append_stream_entry(shared_->key, bytes_of(message));
  if (!r) {
    return std::unexpected("append_stream_entry(" + shared_->key + "): " + r.error().to_string());
  }
  return *r;
}

std::expected<std::uint64_t, StreamError> WalStreamCore::push(std::string_view message) {
  // An empty message is not stored; the answer is the offset the next entry would get.
  if (message.empty()) return tail_offset();
  // A closed stream answers as every closed stream does: the writer must not go looking for a
  // leader that is there.
  if (closed_) return std::unexpected(StreamError::closed("write to closed stream"));
  auto seq = write_sync(message);
  if (!seq) {
    spdlog::warn("wal DT_STREAM push failed to replicate — write rejected (fail-loud) "
                 "stream_id={} error={}",
                 shared_->path, seq.error());
    return std::unexpected(
        StreamError::closed("wal DT_STREAM push failed to replicate (no reachable leader?)"));
  }
  // Runs only after the append succeeded, and its outcome does not affect the answer: the entry is
  // already stored.
  maybe_trigger_seal(*seq);
  const std::uint64_t now = util::unix_millis_now();
  std::uint64_t prev = last_append_.load();
  // Moves the time forward only. A failed exchange reloads `prev`, so the loop ends once this
  // thread has stored its time or another has stored one at least as late.
  while (now > prev && !last_append_.compare_exchange_weak(prev, now)) {
  }
  return *seq;
}

// Decides from the local floor hint, which spares each push a store query. A hint that lags behind
// merely starts a pass early; the pass reads the real floor and refreshes it.
void WalStreamCore::maybe_trigger_seal(std::uint64_t seq) {
  const auto& s = shared_;
  if (!s->cold || s->seal_batch == 0) return;
  // With floor 0, window 1024 and batch 512 the threshold is 1536, first reached by seq 1535,
  // whose append makes the tail 1536.
  const std::uint64_t threshold = sat_add(sat_add(s->floor_hint.load(), s->hot_window), s->seal_batch);
  if (sat_add(seq, 1) < threshold) return;
  bool expected = false;
  // Whoever flips `sealing` from false to true owns the pass, so one stream object runs at most
  // one at a time; an append that loses just returns.
  if (!s->sealing.compare_exchange_strong(expected, true)) return;
  try {
    // The thread captures the shared state by value rather than `this`, because the stream may be
    // destroyed while the pass runs.
    std::thread([s] { seal_pass(s); }).detach();
  } catch (const std::system_error& e) {
    // Without a thread the entries simply stay hot until a later append tries again.
    spdlog::warn("wal DT_STREAM seal thread not started stream_id={} error={}", s->path, e.what());
    s->sealing = false;
  }
}

// Runs a pass on the calling thread. It returns without sealing if another pass is under way, and
// does not wait for that one.
void WalStreamCore::seal_pass_now() {
  bool expected = false;
  if (!shared_->sealing.compare_exchange_strong(expected, true)) return;
  seal_pass(shared_);
}

// Seals batch after batch until too few entries remain, then returns. The caller must have set
// `sealing`; errors end the pass and leave the work to a later one.
void WalStreamCore::seal_pass(const std::shared_ptr<Shared>& s) {
  // Clears the flag on every return path. Left set, it would block all later passes and make the
  // destructor wait out its limit.
  struct Done {
    Shared& s;
    ~Done() { s.sealing = false; }
  } done{*s};
  if (!s->cold || s->seal_batch == 0) return;
  auto& store = *s->metastore;
  auto floor = store.stream_floor(s->key);
  if (!floor) return;
  for (;;) {
    s->floor_hint = *floor;
    auto tail = store.stream_tail(s->key);
    if (!tail) return;
    // A full batch is sealed only if the hot window remains behind it. With window 1024, batch 512
    // and tail 1600, [0, 512) is sealed; the next round needs a tail of 2048 and stops.
    if (*tail < sat_add(sat_add(*floor, s->hot_window), s->seal_batch)) return;
    const std::uint64_t base = *floor;
    const std::uint64_t end = base + s->seal_batch;
    std::vector<std::string> entries;
    for (std::uint64_t q = base; q < end; ++q) {
      auto e = store.get_stream_entry(entry_key(s->key, q));
      // A segment covers its range without gaps, so one missing or unreadable entry ends the pass
      // before anything is written.
      if (!e || !*e) return;
      entries.emplace_back((*e)->begin(), (*e)->end());
    }
    const std::string blob = encode_segment(base, entries);
    // The blob has to exist before the index names it; in the reverse order a reader could find a
    // segment record with nothing behind it.
    auto blob_key = s->cold->write_segment(s->path, base, blob);
    if (!blob_key) {
      spdlog::warn("wal DT_STREAM cold segment write failed; retrying on next append "
                   "stream_id={} error={}",
                   s->path, blob_key.error());
      return;
    }
    // The origin recorded with the segment tells other nodes whom to ask for the blob when their
    // own backend does not have it.
    const std::string origin = s->cold->self_origin().value_or(std::string());
    // Until the store accepts this record, reads do not look for the new blob. The range is
    // half-open: `end` is the first entry still hot.
    if (auto sealed = store.seal_stream_segment(s->key, base, end, *blob_key, origin, blob.size());
        !sealed) {
      spdlog::debug("wal DT_STREAM seal not applied; ending this pass stream_id={} error={}",
                    s->path, sealed.error().to_string());
      return;
    }
    spdlog::info("wal DT_STREAM sealed cold segment stream_id={} base={} end={} bytes={}",
                 s->path, base, end, blob.size());
    s->floor_hint = end;

    // Checked after each sealed segment, the only moment at which this pass adds cold bytes.
    // Failing to list or trim is no reason to stop sealing.
    if (s->retention != 0) {
      if (auto segs = store.list_stream_segments(s->key)) {
        std::uint64_t total = 0;
        for (const auto& seg : *segs) total = sat_add(total, seg.bytes);
        if (total > s->retention) {
          std::vector<std::pair<std::string, std::string>> dropped;
          std::uint64_t up_to = 0;
          // Drops segments from the front until the rest fits: three of 40 bytes with a retention
          // of 100 total 120, so the first goes and 80 remain. This relies on the list running
          // from oldest to newest, since `up_to` becomes the end of the last one dropped.
          for (const auto& seg : *segs) {
            total -= std::min(total, seg.bytes);
            dropped.emplace_back(seg.origin, seg.blob_key);
            up_to = seg.end;
            if (total <= s->retention) break;
          }
          if (up_to != 0) {
            // Taken now because the call below moves `dropped` away.
            const auto count = dropped.size();
            if (auto trimmed = store.trim_stream_segments(s->key, up_to, std::move(dropped));
                !trimmed) {
              spdlog::debug("wal DT_STREAM trim not applied (racing trim / no leader) "
                            "stream_id={} error={}",
                            s->path, trimmed.error().to_string());
            } else {
              spdlog::info("wal DT_STREAM trimmed cold segments stream_id={} up_to={} dropped={} "
                           "kept_bytes={}",
                           s->path, up_to, count, total);
            }
          }
        }
      }
    }
    // The floor is read again rather than assumed to be `end`, so the next round starts from what
    // the store holds.
    floor = store.stream_floor(s->key);
    if (!floor) return;
  }
}

// Three outcomes: the text, no value if there is nothing at this number (not yet written, or no
// segment covers it), or an error. A closed stream turns a missing entry at or above the floor
// into an error, which read_at reports as the end.
std::expected<std::optional<std::string>, std::string> WalStreamCore::read_entry(
    std::uint64_t seq) {
  const auto& s = shared_;
  auto key = entry_key(s->key, seq);
  auto e = s->metastore->get_stream_entry(key);
  if (!e) return std::unexpected("get_stream_entry(" + key + "): " + e.error().to_string());
  if (*e) return std::optional<std::string>(std::string((*e)->begin(), (*e)->end()));
  if (s->cold) {
    // Asked only after the hot lookup missed. An entry sealed between the two calls is then below
    // the floor just read and is looked for in the segments.
    auto floor = s->metastore->stream_floor(s->key);
    if (!floor) return std::unexpected("stream_floor(" + s->key + "): " + floor.error().to_string());
    if (seq < *floor) {
      {
        // One decoded-from segment is kept, so a sequential reader fetches each blob once rather
        // than once per entry. The lock is released before the index and blob calls, so a slow
        // fetch does not hold up other readers.
        std::lock_guard lock(cache_mu_);
        if (cache_) {
          auto& [base, end, bytes] = *cache_;
          if (base <= seq && seq < end) {
            auto d = decode_segment_entry(bytes, base, seq);
            if (!d) return std::unexpected(d.error());
            return std::optional<std::string>(std::move(*d));
          }
        }
      }
      auto rec = s->metastore->find_stream_segment(s->key, seq);
      if (!rec) {
        return std::unexpected("find_stream_segment(" + s->key + ", " + std::to_string(seq) +
                               "): " + rec.error().to_string());
      }
      if (!*rec) return std::optional<std::string>();
      auto bytes = s->cold->read_segment(s->path, (*rec)->blob_key, (*rec)->origin);
      if (!bytes) return std::unexpected(bytes.error());
      // Decoding comes before caching, so a blob that fails its checks is not kept. The entry is a
      // copy and stays valid when the bytes are moved into the cache.
      auto d = decode_segment_entry(*bytes, (*rec)->base, seq);
      if (!d) return std::unexpected(d.error());
      std::lock_guard lock(cache_mu_);
      cache_.emplace((*rec)->base, (*rec)->end, std::move(*bytes));
      return std::optional<std::string>(std::move(*d));
    }
  }
  if (closed_) {
    return std::unexpected("WAL stream " + s->path + " closed at seq " + std::to_string(seq));
  }
  return std::optional<std::string>();
}

// Turns the outcome of read_entry into the stream errors callers act on: closed and drained,
// unreadable, trimmed away, or simply nothing there yet.
std::expected<StreamRead, StreamError> WalStreamCore::read_at(std::uint64_t offset) {
  auto r = read_entry(offset);
  if (!r) {
    if (closed_) return std::unexpected(StreamError::closed_empty());
    // A store that cannot be read is an I/O failure, not a closed stream: the caller must not
    // conclude that the stream ended.
    spdlog::warn("wal DT_STREAM read failed stream_id={} seq={} error={}", shared_->path, offset,
                 r.error());
    return std::unexpected(StreamError::invalid_offset(offset, tail_offset()));
  }
  if (*r) return StreamRead{std::move(**r), offset + 1};
  if (!shared_->cold) return std::unexpected(StreamError::empty());
  // Separates the two meanings of a missing entry: below the earliest kept offset it was trimmed,
  // and the error tells the reader where to resume; otherwise it is not there yet. If the store
  // cannot say, 0 is assumed and the answer is empty.
  auto earliest = shared_->metastore->stream_earliest(shared_->key);
  const std::uint64_t e = earliest ? *earliest : 0;
  if (offset < e) return std::unexpected(StreamError::truncated(e, offset));
  return std::unexpected(StreamError::empty());
}

// Reads up to `most` entries. Reaching the tail is a success, possibly with no messages and the
// offset unchanged.
std::expected<StreamBatch, StreamError> WalStreamCore::read_batch(std::uint64_t offset,
                                                                  std::uint64_t most) {
  StreamBatch b;
  b.next_offset = offset;
  for (std::uint64_t i = 0; i < most; ++i) {
    auto r = read_at(b.next_offset);
    if (!r) {
      if (r.error().kind == StreamError::Kind::Empty) break;
      // An error after some messages is held back so that those are delivered; the next call
      // starts at the failing offset and meets it again.
      if (b.messages.empty()) return std::unexpected(r.error());
      break;
    }
    b.messages.push_back(std::move(r->payload));
    b.next_offset = r->next_offset;
  }
  return b;
}

// One past the last entry. A store failure also yields 0, so 0 does not prove that the stream is
// empty.
std::uint64_t WalStreamCore::tail_offset() const {
  auto t = shared_->metastore->stream_tail(shared_->key);
  return t ? *t : 0;
}

std::uint64_t WalStreamCore::earliest_offset() const {
  // Trimming happens only in seal_pass, which does nothing without a cold tier, so such a stream
  // starts at 0.
  if (!shared_->cold) return 0;
  auto e = shared_->metastore->stream_earliest(shared_->key);
  return e ? *e : 0;
}

// Time of the last push through this object; appends made elsewhere do not count. 0 stands for
// none so far.
std::optional<std::uint64_t> WalStreamCore::last_append_ms() const {
  auto v = last_append_.load();
  if (v == 0) return std::nullopt;
  return v;
}

// ---- WalPipeCore -----------------------------------------------------------------------------

namespace {
constexpr std::string_view kWalPipeMime = "inode/x-wal-pipe";

// This is a stream path, which WalStreamCore turns into a key itself, whereas wal_pipe_taken
// returns a finished key for direct store calls. Mixing them up would address a different stream.
std::string wal_pipe_entries(std::string_view path) { return "__wal_pipe__/" + std::string(path); }
std::string wal_pipe_taken(std::string_view path) {
  return wal_stream_key("__wal_pipe_taken__/" + std::string(path));
}

// The whole text must be digits: a trailing character, an empty text or an overflow gives no
// value.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
}  // namespace

// Stores the pipe's starting point in its MIME type, for example "inode/x-wal-pipe; zone=root;
// base=10; taken=4". parse_wal_pipe_mime expects exactly "; " between parameters.
std::string wal_pipe_mime(const WalPipeStart& start) {
  return std::string(kWalPipeMime) + "; zone=" + start.zone + "; base=" + std::to_string(start.base) +
         "; taken=" + std::to_string(start.taken);
}

// All three parameters are required, in whatever order; unknown names are skipped as long as they
// have the form name=value.
std::optional<WalPipeStart> parse_wal_pipe_mime(std::string_view mime) {
  if (!mime.starts_with(kWalPipeMime)) return std::nullopt;
  mime.remove_prefix(kWalPipeMime.size());
  WalPipeStart out;
  bool zone = false, base = false, taken = false;
  while (!mime.empty()) {
    if (!mime.starts_with("; ")) return std::nullopt;
    mime.remove_prefix(2);
    const auto end = mime.find(';');
    const std::string_view param = mime.substr(0, end);
    // The rest keeps its ";" because the next round checks for the separator.
    mime = end == std::string_view::npos ? std::string_view() : mime.substr(end);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = param.substr(0, eq), value = param.substr(eq + 1);
    if (name == "zone" && !value.empty()) {
      out.zone = std::string(value);
      zone = true;
    } else if (name == "base" || name == "taken") {
      auto v = parse_u64(value);
      if (!v) return std::nullopt;
      (name == "base" ? out.base : out.taken) = *v;
      (name == "base" ? base : taken) = true;
    }
  }
  if (!zone || !base || !taken) return std::nullopt;
  return out;
}

WalPipeCore::WalPipeCore(std::shared_ptr<MetaStore> metastore, std::string_view path,
                         const WalPipeStart& start)
    : core_(metastore, wal_pipe_entries(path)),
      metastore_(std::move(metastore)),
      taken_key_(wal_pipe_taken(path)) {
  // Restores the read position from the number of takes since the start. With base 10, taken 4 and
  // a taken-stream tail of 7, three messages are gone and the cursor is 13. An unreadable tail
  // counts as no takes.
  const auto taken = metastore_->stream_tail(taken_key_);
  const std::uint64_t since = taken && *taken > start.taken ? *taken - start.taken : 0;
  cursor_ = sat_add(start.base, since);
}

// Records where both streams stand now, so a new pipe at a path used before skips old messages and
// old takes. A read failure is returned rather than replaced by 0, which would bring the old
// messages back.
std::expected<WalPipeStart, std::string> WalPipeCore::fresh_start(MetaStore& metastore,
                                                                  std::string_view path,
                                                                  std::string zone) {
  WalPipeStart out;
  out.zone = std::move(zone);
  auto base = metastore.stream_tail(wal_stream_key(wal_pipe_entries(path)));
  if (!base) return std::unexpected("stream_tail: " + base.error().to_string());
  auto taken = metastore.stream_tail(wal_pipe_taken(path));
  if (!taken) return std::unexpected("stream_tail: " + taken.error().to_string());
  out.base = *base;
  out.taken = *taken;
  return out;
}

std::expected<std::uint64_t, PipeError> WalPipeCore::push(std::string_view message) {
  // Nothing is appended for an empty message. Otherwise the answer is the number of bytes, not a
  // sequence number.
  if (message.empty()) return 0;
  if (!core_.write_sync(message)) return std::unexpected(PipeError::closed("wal pipe closed"));
  return message.size();
}

// Reads at the cursor, claims the message by advancing it, then counts the take. Errors other than
// a closed, drained stream are answered as empty and leave the cursor in place, so the message can
// still be popped later.
std::expected<std::string, PipeError> WalPipeCore::pop() {
  auto c = cursor_.load();
  auto r = core_.read_at(c);
  if (!r) {
    if (r.error().kind == StreamError::Kind::ClosedEmpty) {
      return std::unexpected(PipeError::closed_empty());
    }
    return std::unexpected(PipeError::empty());
  }
  // Two callers may have read the same message; only the one that advances the cursor gets it, and
  // the other is told empty.
  if (!cursor_.compare_exchange_strong(c, c + 1)) return std::unexpected(PipeError::empty());
  // The take is counted in the zone, so that the pipe rebuilt after a restart starts after it.
  static constexpr std::uint8_t kTaken = 1;
  // Only the number of entries in this stream matters, as the constructor reads its tail; the byte
  // is filler. A failed count does not withhold the message.
  if (auto counted = metastore_->append_stream_entry(taken_key_, std::span(&kTaken, 1)); !counted) {
    spdlog::warn("wal pipe: a message taken is not counted in the zone; after a restart of its node the "
                 "pipe hands it out again path={} error={}",
                 taken_key_, counted.error().to_string());
  }
  return std::move(r->payload);
}

bool WalPipeCore::is_empty() const { return cursor_.load() >= core_.tail_offset(); }

std::uint64_t WalPipeCore::size() const {
  auto tail = core_.tail_offset();
  auto c = cursor_.load();
  // The guard keeps the unsigned difference from wrapping when the tail is unreadable and reported
  // as 0.
  return tail > c ? tail - c : 0;
}

std::shared_ptr<PipeBackend> make_wal_pipe(std::shared_ptr<MetaStore> store, std::string_view path,
                                           const WalPipeStart& start) {
  return std::make_shared<WalPipeCore>(std::move(store), path, start);
}

// ---- the kernel's cold tier ------------------------------------------------------------------

std::optional<std::string> KernelColdSegmentStore::self_origin() {
  // The kernel is held weakly here and in the methods below, so a seal thread that outlasts it
  // gets an error instead of a dangling pointer.
  auto k = kernel_.lock();
  if (!k) return std::nullopt;
  return k->self_address_string();
}

std::expected<std::string, std::string> KernelColdSegmentStore::write_segment(
    std::string_view path, std::uint64_t base, std::string_view blob) {
  auto k = kernel_.lock();
  if (!k) return std::unexpected(std::string("kernel dropped"));
  auto backend = blob_backend(*k, path);
  if (!backend) return std::unexpected("no content backend for stream " + std::string(path));
  auto ctx = system_ctx(k->zone_for_path(path));
  // Keys are relative to the backend's mount: backends refuse a leading "/" (it would name a
  // place outside the mount).
  std::string rel;
  if (auto route = k->router()->route(path, "root"); route && route->backend) {
    rel = route->path;
  } else {
    rel = std::string(path);
    rel.erase(0, rel.find_first_not_of('/'));
  }
  // The name depends only on path and base, so a repeated attempt at the same segment uses the
  // same name.
  const std::string id = rel + "/__seg__/" + std::to_string(base);
  auto w = backend->write_content(blob, id, ctx, 0);
  if (!w) {
    return std::unexpected("write cold segment (" + std::string(path) + " base " +
                           std::to_string(base) + "): " + w.error().to_string());
  }
  // The backend's content id, not the name above, becomes the blob key that the index stores and
  // read_segment later passes in.
  return w->content_id;
}

std::expected<std::string, std::string> KernelColdSegmentStore::read_segment(
    std::string_view path, std::string_view blob_key, std::string_view origin) {
  auto k = kernel_.lock();
  if (!k) return std::unexpected(std::string("kernel dropped"));
  // The local backend is tried first; any failure there falls through to the origin node.
  if (auto backend = blob_backend(*k, path)) {
    auto ctx = system_ctx(k->zone_for_path(path));
    if (auto r = backend->read_content(blob_key, ctx)) return std::move(*r);
  }
  auto self = k->self_address_string();
  // With no origin recorded, or with this node as the origin, no peer is left to ask.
  if (origin.empty() || (self && *self == origin)) {
    return std::unexpected("cold segment " + std::string(blob_key) +
                           " unavailable (local miss; origin " + quote_debug(origin) + ")");
  }
  auto fetched = k->peer_client_arc()->fetch(origin, blob_key);
  if (!fetched) {
    return std::unexpected("peer fetch cold segment " + std::string(blob_key) + " from " +
                           std::string(origin) + ": " + fetched.error());
  }
  return std::move(*fetched);
}

// ---- kernel wiring ---------------------------------------------------------------------------

std::shared_ptr<StreamBackend> Kernel::make_wal_stream(std::string_view path,
                                                       std::uint64_t capacity) {
  auto zone = zone_for_path(path);
  auto store = coordinator()->metastore_for_zone(shared_from_this(), zone);
  // Without a metastore for the zone there is no stream; callers must expect null.
  if (!store || !*store) return nullptr;
  auto cold = cold_segment_store_.load();
  // With no segment store armed, the stream keeps every entry in the metastore.
  if (!cold) return std::make_shared<WalStreamCore>(*store, std::string(path));
  // The stream's capacity serves as the retention in bytes for sealed segments, so 0 means no
  // trimming.
  return std::make_shared<WalStreamCore>(*store, std::string(path), std::move(cold),
                                         env_usize("TORVI_STREAM_HOT_WINDOW", 1024),
                                         env_usize("TORVI_STREAM_SEAL_BATCH", 512), capacity);
}

// Installs the cold store and the callback that rebuilds a stream from its metadata row. It needs
// a kernel already owned by a shared_ptr, as weak_from_this would otherwise be empty.
void Kernel::arm_stream_materializer() {
  auto store = std::make_shared<KernelColdSegmentStore>(weak_from_this());
  std::shared_ptr<ColdSegmentStore> expected;
  // The exchange succeeds only while no store is set, so a second call keeps the one that existing
  // streams already use.
  if (!cold_segment_store_.compare_exchange_strong(expected, store)) {
    spdlog::debug("cold-tier segment store already armed; keeping the first");
  }
  // Held weakly because the kernel owns the stream table that keeps this callback; a strong
  // reference would form a cycle and the kernel would never be freed.
  std::weak_ptr<Kernel> weak = weak_from_this();
  streams_->set_materializer(std::make_shared<const StreamMaterializer>(
      [weak](std::string_view path) -> std::shared_ptr<StreamBackend> {
        auto k = weak.lock();
        if (!k) return nullptr;
        auto route = k->router()->route(path, "root");
        if (!route) return nullptr;
        auto row = k->route_metastore_get(*route, path);
        // A stream one node holds in memory is that node's alone: another node's copy would be
        // a second stream under the same name.
        if (!row || row->entry_type != DT_STREAM || is_node_owned(*row)) return nullptr;
        auto made = k->make_wal_stream(path, row->size);
        // Closed state is kept in the row's MIME type and must be applied again, or a rebuilt
        // stream would accept writes.
        if (made && row->mime_type == kClosedStreamMime) made->close();
        return made;
      }));
}

std::shared_ptr<ColdSegmentStore> Kernel::cold_segment_store() const {
  return cold_segment_store_.load();
}

// Deletes blobs of trimmed segments that this node wrote. Those with another origin are skipped
// and left to the node that has them.
void Kernel::gc_trimmed_cold_segments(std::string_view path,
                                      const std::vector<std::pair<std::string, std::string>>& dropped) {
  const std::string self = self_address_string().value_or(std::string());
  std::size_t owned = 0, reclaimed = 0;
  for (const auto& [origin, blob_key] : dropped) {
    if (origin != self) continue;
    ++owned;
    auto backend = blob_backend(*this, path);
    if (!backend) continue;
    // Two separate statements, so that both deletions are tried; joined by || the second would be
    // skipped after a success. Either one succeeding counts as reclaimed.
    bool a = backend->delete_content(blob_key).has_value();
    bool b = backend->delete_file(blob_key).has_value();
    if (a || b) ++reclaimed;
  }
  if (owned == 0) return;
  if (reclaimed == owned) {
    spdlog::info("wal DT_STREAM trim-GC reclaimed cold segment blobs stream_id={} reclaimed={}",
                 path, reclaimed);
  } else {
    spdlog::warn("wal DT_STREAM trim-GC: some own-origin cold blobs not reclaimed (already gone / "
                 "delete refused) stream_id={} reclaimed={} owned={}",
                 path, reclaimed, owned);
  }
}

}  // namespace torvi::kernel
