#include "raft/zone_meta_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "lib/rt/block_on.h"
#include "lib/rt/wait_here.h"
#include "lib/util/time.h"
#include "lib/wire/utf8.h"
#include "raft/proto/messages.h"
#include "raft/storage/vesk_store.h"

namespace torvi::raft {

using kernel::MetaResult;
using kernel::MetaStoreError;
using KRow = kernel::FileMetadata;

// ---- namespace mapping ----------------------------------------------------------------------

namespace {

// `zone_key` written into `out`, whose heap block is reused.
void assign_zone_key(std::string_view prefix, std::string_view path, std::string& out) {
  if (prefix.empty() || prefix == "/") {
    out.assign(path);
  } else if (path == prefix) {
    out.assign("/");
  } else if (path.size() > prefix.size() && path.starts_with(prefix) &&
             path[prefix.size()] == '/') {
    out.assign(path.substr(prefix.size()));
  } else {
    out.assign(path);
  }
}

// The cache key of `path`, named in this thread's own buffer: a heap block taken and given back
// on every read is a wait on the heap lock all request threads share. Valid until the thread's
// next call.
const std::string& cache_key(std::string_view prefix, std::string_view path) {
  thread_local std::string t_key;
  assign_zone_key(prefix, path, t_key);
  return t_key;
}

}  // namespace

std::string zone_key(std::string_view prefix, std::string_view path) {
  std::string key;
  assign_zone_key(prefix, path, key);
  return key;
}

std::string store_path(std::string_view prefix, std::string_view key) {
  if (prefix.empty() || prefix == "/") return std::string(key);
  if (key == "/") return std::string(prefix);
  std::string out;
  out.reserve(prefix.size() + key.size());
  out.append(prefix);
  out.append(key);
  return out;
}

std::string change_note_key(const ChangeNote& note) {
  std::string key(kChangeNotePrefix);
  if (note.kind == kernel::MetaStore::ChangeKind::Copy) {
    key += "copy";
    key += note.to;
  } else {
    // The source's length first: a key may hold any character, so no separator could be safe.
    key += note.kind == kernel::MetaStore::ChangeKind::RenameDone ? "renamed/" : "rename/";
    key += std::to_string(note.from.size()) + "/";
    key += note.from;
    key += note.to;
  }
  return key;
}

std::optional<ChangeNote> parse_change_note(std::string_view key) {
  if (!key.starts_with(kChangeNotePrefix)) return std::nullopt;
  std::string_view rest = key.substr(kChangeNotePrefix.size());
  ChangeNote note;
  if (rest.starts_with("copy/")) {
    note.to = std::string(rest.substr(4));
    return note;
  }
  if (rest.starts_with("rename/")) {
    note.kind = kernel::MetaStore::ChangeKind::Rename;
    rest.remove_prefix(7);
  } else if (rest.starts_with("renamed/")) {
    note.kind = kernel::MetaStore::ChangeKind::RenameDone;
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : rest.substr(0, slash)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  rest.remove_prefix(slash + 1);
  if (n == 0 || n >= rest.size() || rest[0] != '/' || rest[n] != '/') return std::nullopt;
  note.from = std::string(rest.substr(0, n));
  note.to = std::string(rest.substr(n));
  return note;
}

// ---- codec ------------------------------------------------------------------------------------

namespace {

// The zone API's text for a version conflict it answers to a forwarded put_if_version.
constexpr std::string_view kForwardedCasConflict = "CAS conflict";

std::string ms_to_text(std::int64_t ms) {
  return util::format_rfc3339_micros(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

std::optional<std::int64_t> text_to_ms(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto t = util::parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->seconds * 1000 + static_cast<std::int64_t>(t->nanos / 1'000'000);
}

std::optional<std::string> non_empty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// A varint as the strict validator reads it: at most ten bytes, the tenth at most 1.
bool row_varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10 && p < end; ++i) {
    const std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      if (i == 9 && b > 1) return false;
      out = v;
      return true;
    }
  }
  return false;
}

// The kernel row of stored bytes made only of the message's own fields, each with its own wire
// type and every text UTF-8 (the form every writer stores), read straight into the row: the texts
// are copied once, the times read where they lie. Absent for any other form (undefined fields, a
// wrong wire type, a malformed record); those take the strict decoder's road, which accepts or
// names the fault. The last record of a field wins, as in any decoder.
std::optional<KRow> read_plain_row(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  std::string_view path, content_id, mime_type, created_at, modified_at, zone_id, owner_id;
  std::string_view target_zone_id, last_writer_address, link_target;
  std::uint64_t size = 0, version = 0, entry_type = 0, gen = 0;
  while (p < end) {
    std::uint64_t key = 0;
    if (!row_varint(p, end, key)) return std::nullopt;
    using M = torvi::raft::FileMetadata;
    constexpr int kVarint = 0, kFixed64 = 1, kLength = 2;
    const std::uint64_t field = key >> 3;
    const int wire = static_cast<int>(key & 7);
    std::uint64_t* number = nullptr;
    std::string_view* text = nullptr;
    switch (field) {
      case M::kSizeFieldNumber:
        number = &size;
        break;
      case M::kVersionFieldNumber:
        number = &version;
        break;
      case M::kEntryTypeFieldNumber:
        number = &entry_type;
        break;
      case M::kGenFieldNumber:
        number = &gen;
        break;
      case M::kPathFieldNumber:
        text = &path;
        break;
      case M::kContentIdFieldNumber:
        text = &content_id;
        break;
      case M::kMimeTypeFieldNumber:
        text = &mime_type;
        break;
      case M::kCreatedAtFieldNumber:
        text = &created_at;
        break;
      case M::kModifiedAtFieldNumber:
        text = &modified_at;
        break;
      case M::kZoneIdFieldNumber:
        text = &zone_id;
        break;
      case M::kOwnerIdFieldNumber:
        text = &owner_id;
        break;
      case M::kTargetZoneIdFieldNumber:
        text = &target_zone_id;
        break;
      case M::kLastWriterAddressFieldNumber:
        text = &last_writer_address;
        break;
      case M::kLinkTargetFieldNumber:
        text = &link_target;
        break;
      case M::kTtlSecondsFieldNumber:
        // Kept by no kernel row: stepped over.
        if (wire != kFixed64 || end - p < 8) return std::nullopt;
        p += 8;
        continue;
      default:
        return std::nullopt;
    }
    if (number != nullptr) {
      if (wire != kVarint || !row_varint(p, end, *number)) return std::nullopt;
      continue;
    }
    std::uint64_t len = 0;
    if (wire != kLength || !row_varint(p, end, len) || len > static_cast<std::uint64_t>(end - p)) {
      return std::nullopt;
    }
    *text = std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
    if (!wire::is_valid_utf8(*text)) return std::nullopt;
    p += len;
  }
  KRow row;
  row.path = std::string(path);
  row.size = size;
  row.content_id = non_empty(content_id);
  row.mime_type = non_empty(mime_type);
  row.zone_id = non_empty(zone_id);
  row.target_zone_id = non_empty(target_zone_id);
  row.last_writer_address = non_empty(last_writer_address);
  row.link_target = non_empty(link_target);
  // int32 on the wire: its low 32 bits, as the message's own parser keeps them.
  row.version =
      proto::version_from_wire(static_cast<std::int32_t>(static_cast<std::uint32_t>(version)));
  row.gen = gen;
  row.entry_type = static_cast<std::uint8_t>(entry_type & 0xff);
  row.created_at_ms = text_to_ms(created_at);
  row.modified_at_ms = text_to_ms(modified_at);
  row.owner_id = non_empty(owner_id);
  return row;
}

}  // namespace

torvi::raft::FileMetadata to_zone_message(const KRow& row, std::string_view key) {
  torvi::raft::FileMetadata m;
  m.set_path(std::string(key));
  m.set_size(row.size);
  if (row.content_id) m.set_content_id(*row.content_id);
  if (row.mime_type) m.set_mime_type(*row.mime_type);
  if (row.created_at_ms) m.set_created_at(ms_to_text(*row.created_at_ms));
  if (row.modified_at_ms) m.set_modified_at(ms_to_text(*row.modified_at_ms));
  m.set_version(proto::version_to_wire(row.version));
  if (row.zone_id) m.set_zone_id(*row.zone_id);
  if (row.owner_id) m.set_owner_id(*row.owner_id);
  m.set_entry_type(row.entry_type);
  if (row.target_zone_id) m.set_target_zone_id(*row.target_zone_id);
  if (row.last_writer_address) m.set_last_writer_address(*row.last_writer_address);
  if (row.link_target) m.set_link_target(*row.link_target);
  m.set_gen(row.gen);
  return m;
}

std::string encode_zone_row(const KRow& row, std::string_view key) {
  return proto::encode_file_metadata(to_zone_message(row, key));
}

MetaResult<KRow> decode_zone_row(std::span<const std::uint8_t> bytes) {
  if (auto plain = read_plain_row(bytes)) return std::move(*plain);
  auto m = proto::decode_message<torvi::raft::FileMetadata>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!m) return std::unexpected(MetaStoreError::io("FileMetadata proto decode: " + m.error().to_string()));
  KRow row;
  row.path = m->path();
  row.size = m->size();
  row.content_id = non_empty(m->content_id());
  row.mime_type = non_empty(m->mime_type());
  row.zone_id = non_empty(m->zone_id());
  row.target_zone_id = non_empty(m->target_zone_id());
  row.last_writer_address = non_empty(m->last_writer_address());
  row.link_target = non_empty(m->link_target());
  row.version = proto::version_from_wire(m->version());
  row.gen = m->gen();
  row.entry_type = static_cast<std::uint8_t>(m->entry_type() & 0xff);
  row.created_at_ms = text_to_ms(m->created_at());
  row.modified_at_ms = text_to_ms(m->modified_at());
  row.owner_id = non_empty(m->owner_id());
  return row;
}

// ---- construction and binding ---------------------------------------------------------------

ZoneMetaStore::Bound::~Bound() {
  const auto& list = zone ? zone->observers() : nullptr;
  if (!list) return;
  std::unique_lock lock(list->mutex);
  if (observer) {
    std::erase_if(list->items, [&](const ApplyObservers::Item& i) { return i.callback == observer; });
  }
  if (on_restore) std::erase(list->on_restore, on_restore);
}

std::unique_ptr<ZoneMetaStore::Bound> ZoneMetaStore::bind(std::shared_ptr<ZoneConsensus> zone) {
  auto b = std::make_unique<Bound>();
  b->zone = std::move(zone);
  const auto& list = b->zone->observers();
  if (!list) return b;  // a witness keeps no rows worth caching
  b->cache = std::make_shared<ZoneRowCache>();
  b->recent = b->zone->recent_rows();
  std::weak_ptr<ZoneRowCache> weak = b->cache;
  b->observer = std::make_shared<const ApplyObserver>([weak](const AppliedEntry& e) {
    const std::string* key = nullptr;
    if (auto* s = e.command.get_if<Command::SetMetadata>()) key = &s->key;
    if (auto* d = e.command.get_if<Command::DeleteMetadata>()) key = &d->key;
    if (auto* p = e.command.get_if<Command::PutMetadataIfVersion>()) key = &p->key;
    if (e.command.get_if<Command::AppendStreamEntry>() != nullptr) {
      if (auto cache = weak.lock()) cache->appended();
      return;
    }
    if (key == nullptr) return;
    if (auto cache = weak.lock()) cache->invalidate(*key);
  });
  b->on_restore = std::make_shared<const std::function<void()>>([weak] {
    if (auto cache = weak.lock()) cache->clear();
  });
  std::unique_lock lock(list->mutex);
  list->items.push_back(ApplyObservers::Item{std::nullopt, b->observer});
  list->on_restore.push_back(b->on_restore);
  return b;
}

std::shared_ptr<ZoneMetaStore> ZoneMetaStore::create(std::shared_ptr<ZoneConsensus> zone, rt::Handle runtime,
                                                     std::string prefix, ZoneMetaStoreOptions options) {
  std::shared_ptr<ZoneMetaStore> s(new ZoneMetaStore(std::move(runtime), std::move(prefix), std::move(options)));
  s->owned_ = bind(std::move(zone));
  s->bound_.store(s->owned_.get());
  return s;
}

std::shared_ptr<ZoneMetaStore> ZoneMetaStore::deferred(Resolver resolver, std::string zone_id, rt::Handle runtime,
                                                       std::string prefix, ZoneMetaStoreOptions options) {
  std::shared_ptr<ZoneMetaStore> s(new ZoneMetaStore(std::move(runtime), std::move(prefix), std::move(options)));
  s->resolver_ = std::move(resolver);
  s->zone_id_ = std::move(zone_id);
  return s;
}

ZoneMetaStore::~ZoneMetaStore() = default;

// A replica this node was removed from is frozen at the removal: reads of it would answer from a
// state the zone has left behind, writes could not commit. Every call on it fails, saying why.
MetaResult<const ZoneMetaStore::Bound*> ZoneMetaStore::serving(const Bound* b) {
  if (b->zone->removed()) return std::unexpected(MetaStoreError::io(b->zone->removed_error().text()));
  return b;
}

MetaResult<const ZoneMetaStore::Bound*> ZoneMetaStore::resolve() {
  if (const Bound* b = bound_.load(std::memory_order_acquire); b != nullptr && (!b->zone->stopped() || !resolver_)) {
    return serving(b);
  }
  // Looking the zone up again takes the resolvers' lock and may open the zone from its files: a
  // thread that must not wait leaves the call to one that may.
  if (!rt::may_wait_here()) {
    return std::unexpected(MetaStoreError::io(fmt::format("zone '{}' is being looked up again on this node",
                                                          zone_id_.empty() ? prefix_ : zone_id_)));
  }
  // One resolver at a time: a loser would otherwise register (and drop) an observer of its own.
  std::lock_guard lock(resolve_mutex_);
  const Bound* current = bound_.load(std::memory_order_acquire);
  if (current != nullptr && (!current->zone->stopped() || !resolver_)) return serving(current);
  // Unbound, or bound to a zone that stopped on its own (a storage failure) and closed its files:
  // the zone is looked up again, which opens it from disk once the cause is gone.
  std::shared_ptr<ZoneConsensus> zone = resolver_ ? resolver_(zone_id_) : nullptr;
  if (!zone || (current != nullptr && zone == current->zone)) {
    if (current != nullptr) {
      return std::unexpected(MetaStoreError::io(fmt::format(
          "zone '{}' stopped on this node after a storage failure and could not be opened again yet (see the "
          "node's log); it is opened again on its next use once the cause is gone, or when the daemon restarts",
          zone_id_.empty() ? prefix_ : zone_id_)));
    }
    return std::unexpected(
        MetaStoreError::io(fmt::format("ZoneMetaStore: zone '{}' is not available on this node", zone_id_)));
  }
  if (owned_) {
    // A call that loaded the old binding may still use it: it is let go only once it has been
    // retired for longer than any call lasts (every wait of a call is bounded well below that).
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(retired_, [&](const auto& r) { return now - r.first > kRetiredBindingKept; });
    retired_.emplace_back(now, std::move(owned_));
  }
  owned_ = bind(std::move(zone));
  bound_.store(owned_.get(), std::memory_order_release);
  return serving(owned_.get());
}

void ZoneMetaStore::reopen_with(Resolver resolver, std::string zone_id) {
  resolver_ = std::move(resolver);
  zone_id_ = std::move(zone_id);
}

bool ZoneMetaStore::caches() const {
  const Bound* b = bound_.load(std::memory_order_acquire);
  return b != nullptr && b->cache != nullptr;
}

std::size_t ZoneMetaStore::cached_rows() const {
  const Bound* b = bound_.load(std::memory_order_acquire);
  return b != nullptr && b->cache ? b->cache->rows.size() : 0;
}

std::optional<kernel::MetaStoreError> ZoneMetaStore::unavailable() {
  // Asked before every call on the zone's paths: a zone that serves costs two loads.
  // A store never bound yet is bound by the call's own first read, as always.
  const Bound* b = bound_.load(std::memory_order_acquire);
  if (b == nullptr || (!b->zone->stopped() && !b->zone->removed())) return std::nullopt;
  // Looking the zone up again may open it from disk: not on a thread that must not wait (the
  // call is then served again where it may).
  if (!b->zone->removed() && !rt::may_wait_here()) return kernel::MetaStoreError::io("wait refused");
  if (auto r = resolve(); !r) return std::move(r.error());
  return std::nullopt;
}

std::optional<std::string> ZoneMetaStore::coherence_key() {
  const Bound* b = bound_.load(std::memory_order_acquire);
  if (b == nullptr) return std::nullopt;
  // The replica's lock table is one per state machine: the same object for every store of it.
  return fmt::format("zone-sm:{}", static_cast<const void*>(b->zone->advisory().get()));
}

// ---- reads ------------------------------------------------------------------------------------

std::expected<std::optional<ByteString>, RaftError> ZoneMetaStore::read_row(ZoneConsensus& zone,
                                                                          const std::string& key) {
  auto fn = [&key](const FullStateMachine& sm) -> std::expected<std::optional<ByteString>, RaftError> {
    auto v = sm.metadata().get(key_bytes(key));
    if (!v) return std::unexpected(RaftError::from(v.error()));
    return std::move(*v);
  };
  return read_local(zone, fn);
}

template <typename F>
std::invoke_result_t<F&, const FullStateMachine&> ZoneMetaStore::read_local(ZoneConsensus& zone, F& fn) {
  // The replica's state is read in place when no apply holds or waits for the lock: the same
  // state the runtime would read, without a trip there and back. Behind a writer the read queues
  // on the runtime as before, so it never blocks this thread on the lock.
  if (auto here = zone.try_with_state_machine(fn)) return std::move(*here);
  // Waiting for the apply is a wait: a thread that must not wait leaves the read to one that may.
  if (!rt::may_wait_here()) {
    return std::unexpected(RaftError::raft("the zone's state is being applied; the read waits for it elsewhere"));
  }
  ZoneConsensus* z = &zone;
  return rt::block_on_via(runtime_, [z, &fn] { return z->with_state_machine(fn); });
}

template <typename T, typename F>
MetaResult<T> ZoneMetaStore::read_run(std::string_view op, std::string_view arg, F fn) {
  auto b = resolve();
  if (!b) return std::unexpected(b.error());
  ZoneConsensus* z = (*b)->zone.get();
  std::expected<T, RaftError> r = read_local(*z, fn);
  if (!r) return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.{}({}): {}", op, arg, r.error().to_string())));
  return std::move(*r);
}

MetaResult<std::optional<KRow>> ZoneMetaStore::get(std::string_view path) {
  auto b = resolve();
  if (!b) return std::unexpected(b.error());
  const Bound& bound = **b;
  if (bound.cache) {
    if (auto hit = bound.cache->rows.get(cache_key(prefix_, path))) {
      return std::optional<KRow>(std::move(*hit));
    }
  }
  return read_and_fill(bound, path);
}

bool ZoneMetaStore::visit_row(std::string_view path, void (*use)(void*, const KRow*), void* arg) {
  auto b = resolve();
  if (!b) return false;
  const Bound& bound = **b;
  // A cached row is lent under its shard's shared lock: none of its texts is copied.
  if (bound.cache && bound.cache->rows.read(cache_key(prefix_, path), [&](const KRow& row) {
        use(arg, &row);
        return true;
      })) {
    return true;
  }
  auto row = read_and_fill(bound, path);
  if (!row) return false;
  use(arg, *row ? &**row : nullptr);
  return true;
}

MetaResult<std::optional<KRow>> ZoneMetaStore::read_and_fill(const Bound& bound,
                                                             std::string_view path) {
  std::string key = zone_key(prefix_, path);
  const std::uint64_t seen = bound.cache ? bound.cache->generation.load(std::memory_order_seq_cst) : 0;
  // A row applied lately is still in the replica's table of recent rows, as stored.
  thread_local ByteString t_bytes;
  std::optional<ByteString> stored;
  std::span<const std::uint8_t> bytes;
  if (bound.recent && bound.recent->get(key, t_bytes)) {
    bytes = t_bytes;
  } else {
    auto row = read_row(*bound.zone, key);
    if (!row) {
      return std::unexpected(MetaStoreError::io(
          fmt::format("ZoneMetaStore.get({}): {}", path, row.error().to_string())));
    }
    if (!*row) return std::optional<KRow>();
    stored = std::move(**row);
    bytes = *stored;
  }
  auto decoded = decode_zone_row(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  decoded->path = store_path(prefix_, decoded->path);
  if (options_.before_fill) options_.before_fill();
  if (bound.cache) bound.cache->fill(key, *decoded, seen);
  return std::optional<KRow>(std::move(*decoded));
}

MetaResult<bool> ZoneMetaStore::exists(std::string_view path) {
  auto r = get(path);
  if (!r) return std::unexpected(r.error());
  return r->has_value();
}

MetaResult<std::vector<KRow>> ZoneMetaStore::list(std::string_view prefix) {
  std::string key_prefix = zone_key(prefix_, prefix);
  auto rows = read_run<std::vector<std::pair<std::string, ByteString>>>(
      "list", prefix, [&key_prefix](const FullStateMachine& sm) { return sm.list_metadata(std::string_view(key_prefix)); });
  if (!rows) return std::unexpected(rows.error());
  std::vector<KRow> out;
  out.reserve(rows->size());
  for (const auto& [k, v] : *rows) {
    auto d = decode_zone_row(v);
    if (!d) return std::unexpected(d.error());
    d->path = store_path(prefix_, d->path);
    out.push_back(std::move(*d));
  }
  return out;
}

// ---- writes -----------------------------------------------------------------------------------

std::expected<CommandResult, RaftError> propose_and_wait(ZoneConsensus& zone, const rt::Handle& runtime,
                                                         const Command& command, bool repeatable) {
  if (!repeatable) return propose_and_wait(zone, runtime, command, LostProposal{});
  const LostProposal again = [](const RaftError&, std::chrono::steady_clock::time_point)
      -> std::optional<std::expected<CommandResult, RaftError>> { return std::nullopt; };
  return propose_and_wait(zone, runtime, command, again);
}

std::expected<CommandResult, RaftError> propose_and_wait(ZoneConsensus& zone, const rt::Handle& runtime,
                                                         const Command& command, const LostProposal& on_lost) {
  ZoneConsensus* z = &zone;
  // A command lost while the zone changes leader (an election on a loaded machine) is offered
  // again when its caller can tell that doing so gives the outcome one offer would have, for a
  // bounded time: the caller sees the outcome under the new leader, not the lost proposal.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // A waiter dropped as its leader stepped down may leave the entry in that leader's log, where
  // it can still commit: a later refusal by a node that leads no more must not hide that.
  std::optional<RaftError> unsure;
  for (;;) {
    // On the leader the caller's own thread proposes and sleeps until the apply lane answers: one
    // wake-up, where the runtime road costs several hand-offs. A runtime worker is lent meanwhile.
    std::optional<ProposalReply> here;
    rt::block_in_place([&] { here = z->propose_here_blocking(command); });
    auto r = here ? std::move(*here)
                  : rt::block_on_via(runtime, [z, c = command]() mutable { return z->propose(std::move(c)); });
    // (A proposal forwarded to a leader that lost its place comes back as the leader's text.)
    const bool lost = !r && (r.error().kind() == RaftError::Kind::ProposalDropped ||
                             r.error().kind() == RaftError::Kind::NotLeader ||
                             (r.error().kind() == RaftError::Kind::Raft &&
                              r.error().to_string().ends_with("Proposal failed: proposal dropped")));
    if (!r && outcome_unknown(r.error())) unsure = r.error();
    if (lost && on_lost && std::chrono::steady_clock::now() < give_up) {
      if (auto answer = on_lost(r.error(), give_up)) return std::move(*answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // An offer that may still commit decides what the caller is told: a later refusal does not
    // make the write not made.
    if (!r && unsure && !outcome_unknown(r.error())) return std::unexpected(*unsure);
    return r;
  }
}

namespace {

// What a write refused because the zone cannot commit adds, after the consensus text, for its
// caller: what happened and what to do; none for any other failure.
std::optional<std::string> no_quorum_text(const ZoneConsensus& zone, std::string_view zone_id,
                                          const RaftError& e) {
  const std::size_t voters = zone.voter_ids().size();
  if (voters < 2) return std::nullopt;
  const std::size_t needed = voters / 2 + 1;
  const std::string name =
      zone_id.empty() ? std::string("the zone") : fmt::format("zone '{}'", zone_id);
  const bool leads = zone.leader_id() != 0 && zone.leader_id() == zone.config().node_id;
  if (e.kind() == RaftError::Kind::Timeout && leads && zone.voters_in_touch() < needed) {
    // The entry stays in the leader's log: it commits once enough voters are back.
    return fmt::format(
        "{} has no quorum ({} of its {} voters answer, {} needed): the write is not confirmed and "
        "may still land when the others are back; start them, then check and retry",
        name, zone.voters_in_touch(), voters, needed);
  }
  const bool unsure = outcome_unknown(e);
  if (unsure && zone.leader_id() == 0) {
    // Its leader stepped down with the entry in its log: it commits if that log wins again.
    return fmt::format(
        "{} has no leader ({} of its {} voters must answer to elect one): the write is not "
        "confirmed and may still land when the others are back; start them, then check and retry",
        name, needed, voters);
  }
  if (!unsure && e.kind() == RaftError::Kind::NotLeader && !e.leader_hint() && zone.leader_id() == 0) {
    return fmt::format(
        "{} has no leader ({} of its {} voters must answer to elect one): the write was not made; "
        "start the stopped nodes, then retry",
        name, needed, voters);
  }
  return std::nullopt;
}

}  // namespace

bool caught_up(const std::shared_ptr<ZoneConsensus>& zone, const rt::Handle& runtime,
               std::chrono::steady_clock::time_point until) {
  for (;;) {
    std::optional<ReadIndexReply> got;
    rt::block_in_place([&] {
      try {
        // The read is left to end by itself (10 s at most) when `until` comes first.
        auto answer = runtime.spawn([z = zone] { return z->read_index(); });
        if (answer.wait_until(until) == std::future_status::ready) got = answer.get();
      } catch (const std::exception&) {
        // The runtime is shutting down: no answer.
      }
    });
    if (got && *got) return true;
    if (!got || std::chrono::steady_clock::now() >= until) return false;
    // Refused (no leader known yet, or the read was lost to another change of leader): asked
    // again once the zone has had a moment to elect.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void ZoneMetaStore::announce_change(ChangeKind kind, std::string_view from, std::string_view to) {
  ChangeNote note{kind, kind == ChangeKind::Copy ? std::string() : zone_key(prefix_, from), zone_key(prefix_, to)};
  // Not offered again when lost: a note applied twice could name a later change wrongly, and a
  // note missed only leaves the change named by its rows.
  (void)propose(Command::DeleteMetadata{change_note_key(note)}, "announce_change", to, false);
}

MetaResult<void> ZoneMetaStore::catch_up() {
  auto b = resolve();
  if (!b) return std::unexpected(b.error());
  if (caught_up((*b)->zone, runtime_, std::chrono::steady_clock::now() + options_.catch_up_limit))
    return {};
  return std::unexpected(MetaStoreError::io(fmt::format(
      "ZoneMetaStore.catch_up({}): this node's replica did not learn the zone's latest writes "
      "within {} ms (no leader answered); the change was not made",
      zone_id_.empty() ? prefix_ : zone_id_, options_.catch_up_limit.count())));
}

MetaResult<CommandResult> ZoneMetaStore::propose(Command command, std::string_view op, std::string_view arg,
                                                 bool repeatable) {
  auto b = resolve();
  if (!b) return std::unexpected(b.error());
  auto r = propose_and_wait(*(*b)->zone, runtime_, command, repeatable);
  if (!r) {
    // The consensus text stays first: callers and scripts know the write's failure by it.
    // An entry that may still commit is told apart from a refusal, text and flag: its caller keeps
    // what the entry needs and reads before retrying.
    const bool unsure = outcome_unknown(r.error());
    auto told = no_quorum_text(*(*b)->zone, zone_id_, r.error());
    if (!told && unsure) {
      told = "the write is not confirmed and may still land; read it back before retrying";
    }
    std::string text = fmt::format("ZoneMetaStore.{}({}): {}{}", op, arg, r.error().to_string(),
                                   told ? " \u2014 " + *told : std::string());
    return std::unexpected(unsure ? MetaStoreError::unknown(std::move(text))
                                  : MetaStoreError::io(std::move(text)));
  }
  return std::move(*r);
}

std::optional<std::uint64_t> ZoneMetaStore::wait_local(const Bound& b, const std::string& key,
                                                       const std::function<bool(const std::optional<ByteString>&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + options_.visibility_limit;
  for (;;) {
    const std::uint64_t seen = b.cache ? b.cache->generation.load(std::memory_order_seq_cst) : 0;
    // The replica's table of recent rows shows an applied put without a read of its storage. Only
    // a row found there counts: a key it does not hold may still be in the storage.
    if (b.recent) {
      thread_local std::optional<ByteString> t_recent;
      if (!t_recent) t_recent.emplace();
      if (b.recent->get(key, *t_recent) && done(t_recent)) return seen;
    }
    auto row = read_row(*b.zone, key);
    if (row && done(*row)) return seen;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // The next apply on this node is what can make the row show: woken by it, else at the poll.
    if (b.cache) {
      b.cache->wait_change(seen, options_.visibility_poll);
    } else {
      std::this_thread::sleep_for(options_.visibility_poll);
    }
  }
}

MetaResult<void> ZoneMetaStore::put(std::string_view path, KRow row) {
  std::string key = zone_key(prefix_, path);
  std::string encoded = encode_zone_row(row, key);
  ByteString bytes(encoded.begin(), encoded.end());
  auto out = propose(Command::SetMetadata{key, bytes}, "put", path, true);
  if (!out) return std::unexpected(out.error());
  if (auto* e = out->get_if<CommandResult::Error>()) {
    return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.put({}) rejected: {}", path, e->text)));
  }
  settle_written(key, bytes, std::move(row));
  return {};
}

void ZoneMetaStore::settle_written(const std::string& key, const ByteString& bytes, KRow row) {
  const Bound& b = *bound_.load(std::memory_order_acquire);
  auto seen = wait_local(b, key, [&bytes](const std::optional<ByteString>& r) { return r && *r == bytes; });
  if (!b.cache) return;
  row.path = store_path(prefix_, key);
  // Cached only when the local read showed these very bytes and nothing was applied since.
  if (seen) {
    b.cache->settle(key, std::move(row), *seen);
  } else {
    b.cache->rows.erase(key);
  }
}

void ZoneMetaStore::settle_appended(const std::string& stream, std::uint64_t seq) {
  // A follower's append is answered by the leader once the leader applied it; this replica
  // applies it only when it hears of the commit, which may be later.
  const Bound& b = *bound_.load(std::memory_order_acquire);
  auto tail = [&stream](const FullStateMachine& sm) { return sm.stream_tail(stream); };
  const auto deadline = std::chrono::steady_clock::now() + options_.visibility_limit;
  for (;;) {
    const std::uint64_t seen = b.cache ? b.cache->appends.load(std::memory_order_seq_cst) : 0;
    // The tail only grows: past `seq` means this append is in the replica.
    auto t = read_local(*b.zone, tail);
    if (t && *t > seq) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    if (b.cache) {
      b.cache->wait_append(seen, options_.visibility_poll);
    } else {
      std::this_thread::sleep_for(options_.visibility_poll);
    }
  }
}

MetaResult<bool> ZoneMetaStore::remove(std::string_view path) {
  std::string key = zone_key(prefix_, path);
  if (const Bound* b = bound_.load(std::memory_order_acquire); b != nullptr && b->cache) b->cache->invalidate(key);
  auto out = propose(Command::DeleteMetadata{key}, "delete", path, true);
  if (!out) return std::unexpected(out.error());
  const bool applied = out->get_if<CommandResult::Success>() != nullptr;
  if (applied) {
    // A following get on this node must not find the row again in a lagging replica.
    const Bound& b = *bound_.load(std::memory_order_acquire);
    wait_local(b, key, [](const std::optional<ByteString>& r) { return !r.has_value(); });
  }
  return applied;
}

MetaResult<std::pair<std::uint32_t, bool>> ZoneMetaStore::put_if_version(KRow row, std::uint32_t expected) {
  const std::string path = row.path;
  std::string key = zone_key(prefix_, path);
  std::string encoded = encode_zone_row(row, key);
  ByteString bytes(encoded.begin(), encoded.end());
  auto out = propose(Command::PutMetadataIfVersion{key, bytes, expected}, "put_if_version", path);
  if (!out) return std::unexpected(out.error());
  // Forwarded from a follower, the leader's answer arrives without its CAS payload: a success
  // is a bare success, a version conflict the refusal text below (current version read here).
  if (auto* e = out->get_if<CommandResult::Error>()) {
    if (e->text == kForwardedCasConflict) {
      auto current = get(path);
      return std::pair{current && *current ? (*current)->version : 0u, false};
    }
    return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.put_if_version({}) rejected: {}", path, e->text)));
  }
  auto* cas = out->get_if<CommandResult::CasResult>();
  if (cas == nullptr && !out->get_if<CommandResult::Success>()) {
    return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.put_if_version({}): unexpected apply result", path)));
  }
  if (cas != nullptr && !cas->success) return std::pair{cas->current_version, false};
  const std::uint32_t version = row.version;
  settle_written(key, bytes, std::move(row));
  return std::pair{version, true};
}

// ---- streams ----------------------------------------------------------------------------------

namespace {

kernel::StreamSegment to_segment(std::uint64_t base, const SegmentRecord& r) {
  return kernel::StreamSegment{r.blob, r.origin, base, r.end, r.bytes};
}

std::optional<std::uint64_t> be_u64(const ByteString& b) {
  if (b.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

}  // namespace

MetaResult<std::uint64_t> ZoneMetaStore::append_stream_entry(std::string_view stream,
                                                             std::span<const std::uint8_t> payload) {
  auto out = propose(Command::AppendStreamEntry{std::string(stream), ByteString(payload.begin(), payload.end())},
                     "append_stream_entry", stream);
  if (!out) return std::unexpected(out.error());
  if (auto* v = out->get_if<CommandResult::Value>()) {
    if (auto n = be_u64(v->bytes)) {
      settle_appended(std::string(stream), *n);
      return *n;
    }
    return std::unexpected(MetaStoreError::io(fmt::format(
        "ZoneMetaStore.append_stream_entry({}): apply returned a non-u64 offset ({} bytes)", stream, v->bytes.size())));
  }
  if (auto* e = out->get_if<CommandResult::Error>()) {
    return std::unexpected(
        MetaStoreError::io(fmt::format("ZoneMetaStore.append_stream_entry({}) rejected: {}", stream, e->text)));
  }
  return std::unexpected(MetaStoreError::io(
      fmt::format("ZoneMetaStore.append_stream_entry({}): unexpected apply result (expected a Value offset)", stream)));
}

namespace {

MetaResult<void> success_or(const CommandResult& out, std::string_view op, std::string_view stream) {
  if (out.get_if<CommandResult::Success>()) return {};
  if (auto* e = out.get_if<CommandResult::Error>()) {
    return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.{}({}) rejected: {}", op, stream, e->text)));
  }
  return std::unexpected(MetaStoreError::io(fmt::format("ZoneMetaStore.{}({}): unexpected apply result", op, stream)));
}

}  // namespace

MetaResult<void> ZoneMetaStore::seal_stream_segment(std::string_view stream, std::uint64_t base, std::uint64_t end,
                                                    std::string_view blob_key, std::string_view origin,
                                                    std::uint64_t bytes) {
  auto out = propose(Command::SealStreamSegment{std::string(stream), base, end, std::string(blob_key),
                                                std::string(origin), bytes},
                     "seal_stream_segment", stream);
  if (!out) return std::unexpected(out.error());
  return success_or(*out, "seal_stream_segment", stream);
}

MetaResult<void> ZoneMetaStore::trim_stream_segments(std::string_view stream, std::uint64_t up_to,
                                                     std::vector<std::pair<std::string, std::string>> pairs) {
  auto out = propose(Command::TrimStreamSegments{std::string(stream), up_to, std::move(pairs)}, "trim_stream_segments",
                     stream);
  if (!out) return std::unexpected(out.error());
  return success_or(*out, "trim_stream_segments", stream);
}

MetaResult<std::uint64_t> ZoneMetaStore::stream_tail(std::string_view stream) {
  std::string k(stream);
  return read_run<std::uint64_t>("stream_tail", stream, [&k](const FullStateMachine& sm) { return sm.stream_tail(k); });
}

MetaResult<std::uint64_t> ZoneMetaStore::stream_floor(std::string_view stream) {
  std::string k(stream);
  return read_run<std::uint64_t>("stream_floor", stream, [&k](const FullStateMachine& sm) { return sm.stream_floor(k); });
}

MetaResult<std::uint64_t> ZoneMetaStore::stream_earliest(std::string_view stream) {
  std::string k(stream);
  return read_run<std::uint64_t>("stream_earliest", stream,
                                 [&k](const FullStateMachine& sm) { return sm.stream_earliest(k); });
}

MetaResult<std::optional<std::vector<std::uint8_t>>> ZoneMetaStore::get_stream_entry(std::string_view entry_key) {
  std::string k(entry_key);
  return read_run<std::optional<ByteString>>(
      "get_stream_entry", entry_key,
      [&k](const FullStateMachine& sm) -> std::expected<std::optional<ByteString>, RaftError> {
        auto v = sm.stream_entries().get(key_bytes(k));
        if (!v) return std::unexpected(RaftError::from(v.error()));
        return std::move(*v);
      });
}

MetaResult<std::optional<kernel::StreamSegment>> ZoneMetaStore::find_stream_segment(std::string_view stream,
                                                                                    std::uint64_t offset) {
  std::string k(stream);
  auto r = read_run<std::optional<std::pair<std::uint64_t, SegmentRecord>>>(
      "find_stream_segment", stream, [&k, offset](const FullStateMachine& sm) { return sm.find_segment(k, offset); });
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<kernel::StreamSegment>();
  return std::optional<kernel::StreamSegment>(to_segment((*r)->first, (*r)->second));
}

MetaResult<std::vector<kernel::StreamSegment>> ZoneMetaStore::list_stream_segments(std::string_view stream) {
  std::string k(stream);
  auto r = read_run<std::vector<std::pair<std::uint64_t, SegmentRecord>>>(
      "list_stream_segments", stream, [&k](const FullStateMachine& sm) { return sm.list_segments(k); });
  if (!r) return std::unexpected(r.error());
  std::vector<kernel::StreamSegment> out;
  out.reserve(r->size());
  for (const auto& [base, rec] : *r) out.push_back(to_segment(base, rec));
  return out;
}

}  // namespace torvi::raft
