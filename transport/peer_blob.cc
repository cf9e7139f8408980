#include "transport/peer_blob.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "kernel/kernel/kernel.h"
#include "kernel/kernel/peer_runtime.h"
#include "lib/platform/platform.h"
#include "lib/rt/block_on.h"
#include "lib/wire/codec.h"
#include "lib/wire/utf8.h"
#include "proto/raft.pb.h"

namespace torvi::transport::peer_blob {

namespace tp = transport_primitives;

namespace {
constexpr const char* kReadBlob = "/torvi.raft.ZoneApiService/ReadBlob";

// A varint at `p`; the bytes were validated, so it is well formed and inside `end`.
std::uint64_t varint(const char*& p, const char* end) {
  std::uint64_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const auto b = static_cast<std::uint8_t>(*p++);
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

struct BlobReply {
  std::string_view content;
  std::string_view error;
};

// The content and error of a reply the strict validator has accepted, found in place. The last
// occurrence of a field wins, as in any decoder; fields the message does not define are skipped.
BlobReply scan_blob_reply(std::string_view bytes) {
  BlobReply out;
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  int groups = 0;
  while (p < end) {
    const std::uint64_t key = varint(p, end);
    const auto field = key >> 3;
    switch (key & 7) {
      case 0: varint(p, end); break;
      case 1: p += 8; break;
      case 5: p += 4; break;
      case 3: ++groups; break;
      case 4: --groups; break;
      case 2: {
        const auto len = static_cast<std::size_t>(varint(p, end));
        const std::string_view value(p, std::min<std::size_t>(len, static_cast<std::size_t>(end - p)));
        if (groups == 0 && field == 1) out.content = value;
        if (groups == 0 && field == 2) out.error = value;
        p += value.size();
        break;
      }
      default: return out;
    }
  }
  return out;
}

// A read position over the pieces of a reply as gRPC received them: a 64 MiB blob arrives in
// many, and joining them first would cost a second 64 MiB buffer.
class Pieces {
 public:
  explicit Pieces(const std::vector<::grpc::Slice>& slices) : slices_(slices) {
    for (const auto& s : slices_) remaining_ += s.size();
    settle();
  }
  struct Mark {
    std::size_t slice = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  bool at_end() const { return remaining_ == 0; }
  std::size_t remaining() const { return remaining_; }
  std::uint8_t next() {
    const std::uint8_t b = slices_[slice_].begin()[offset_];
    ++offset_;
    --remaining_;
    settle();
    return b;
  }
  // A varint as the strict validator reads it: at most ten bytes, the tenth at most 1.
  bool varint(std::uint64_t& out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10 && !at_end(); ++i) {
      const std::uint8_t b = next();
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if (b < 0x80) {
        if (i == 9 && b > 1) return false;
        out = v;
        return true;
      }
    }
    return false;
  }
  // Marks the next `n` bytes (n <= remaining()) and steps over them.
  Mark take(std::size_t n) {
    const Mark m{slice_, offset_, n};
    remaining_ -= n;
    while (n > 0) {
      const std::size_t here = std::min(n, slices_[slice_].size() - offset_);
      offset_ += here;
      n -= here;
      settle();
    }
    return m;
  }
  // Calls `sink(data, size)` for each stretch of a marked range, in order.
  template <typename Sink>
  void copy(const Mark& m, Sink&& sink) const {
    std::size_t slice = m.slice, offset = m.offset, left = m.size;
    while (left > 0) {
      const auto& s = slices_[slice];
      const std::size_t here = std::min(left, s.size() - offset);
      sink(reinterpret_cast<const char*>(s.begin()) + offset, here);
      left -= here;
      ++slice;
      offset = 0;
    }
  }

 private:
  // Moves past exhausted (and empty) pieces.
  void settle() {
    while (slice_ < slices_.size() && offset_ == slices_[slice_].size()) {
      ++slice_;
      offset_ = 0;
    }
  }
  const std::vector<::grpc::Slice>& slices_;
  std::size_t slice_ = 0;
  std::size_t offset_ = 0;
  std::size_t remaining_ = 0;
};

std::string gather(const Pieces& pieces, const Pieces::Mark& m) {
  std::string out;
  // The callback's second argument is not trusted as the size: libstdc++ 12 passes the grown
  // capacity there (16 bytes become 30), so the answer's length is the mark's own.
  out.resize_and_overwrite(m.size, [&](char* dst, std::size_t) {
    // A large answer is a fresh buffer written once: map it in huge pages where the host can.
    if (m.size >= (std::size_t{2} << 20)) platform::advise_huge_pages(dst, m.size);
    pieces.copy(m, [&](const char* src, std::size_t k) {
      std::memcpy(dst, src, k);
      dst += k;
    });
    return m.size;
  });
  return out;
}

// A reply made of nothing but `content` and `error` records, the form every server sends, read
// straight from the pieces: the content is copied once, into the answer. Absent for any other
// form (undefined fields, another wire type, a malformed or truncated record, an error that is
// not UTF-8); such replies take the strict validator's road, which accepts or names the fault.
std::optional<std::expected<std::string, std::string>> read_plain_reply(
    const std::vector<::grpc::Slice>& slices, const std::string& peer) {
  Pieces pieces(slices);
  std::optional<Pieces::Mark> content;
  std::string error;
  while (!pieces.at_end()) {
    const std::uint8_t key = pieces.next();
    if (key != 0x0a && key != 0x12) return std::nullopt;  // field 1 or 2, length-delimited
    std::uint64_t len = 0;
    if (!pieces.varint(len) || len > pieces.remaining()) return std::nullopt;
    const Pieces::Mark m = pieces.take(static_cast<std::size_t>(len));
    if (key == 0x0a) {
      content = m;
    } else {
      error = gather(pieces, m);
      if (!wire::is_valid_utf8(error)) return std::nullopt;
    }
  }
  if (!error.empty()) return std::unexpected("ReadBlob " + peer + " error: " + error);
  if (!content) return std::string();
  return gather(pieces, *content);
}

// Calls `use` with the encoded ReadBlobRequest for `content_id` (its one field, left out when
// empty, as the message's own encoding does), written on the stack when it is short, as a content
// key is.
template <typename Use>
void with_request(std::string_view content_id, Use&& use) {
  if (content_id.empty()) {
    use(std::string_view());
    return;
  }
  constexpr int kField = raft::ReadBlobRequest::kContentIdFieldNumber;
  static_assert(kField > 0 && kField < 16, "the field's key is one byte");
  constexpr std::size_t kOnStack = 256;
  auto write = [&](char* out) {
    char* p = out;
    *p++ = static_cast<char>((kField << 3) | 2);  // the field, length-delimited
    for (std::uint64_t n = content_id.size();; n >>= 7) {
      if (n < 0x80) {
        *p++ = static_cast<char>(n);
        break;
      }
      *p++ = static_cast<char>((n & 0x7f) | 0x80);
    }
    std::memcpy(p, content_id.data(), content_id.size());
    return static_cast<std::size_t>(p - out) + content_id.size();
  };
  // Key, at most ten bytes of length, the id.
  const std::size_t most = 11 + content_id.size();
  if (most <= kOnStack) {
    char buf[kOnStack];
    use(std::string_view(buf, write(buf)));
    return;
  }
  std::string buf(most, '\0');
  buf.resize(write(buf.data()));
  use(std::string_view(buf));
}

// A peer that took no call, told to the reader as what happened and what to do: the node that
// wrote the bytes is the one this node fetches them from.
std::string not_answering(std::string_view how) {
  return "the node that wrote these bytes does not answer: " + std::string(how) +
         "; read again once it is back";
}

// The content or the error text of a finished ReadBlob call to `peer`.
std::expected<std::string, std::string> read_reply(tp::UnaryReply reply, const std::string& peer) {
  if (!reply.status.ok()) {
    // No connection to the peer; a peer that connected and took too long keeps the status as
    // it is. gRPC's own words follow the sentence: a cached channel whose reconnection was
    // refused (a handshake the peer turned down, a certificate it no longer takes) reads like a
    // node that is down without them.
    if (reply.status.error_code() == ::grpc::StatusCode::UNAVAILABLE) {
      std::string told =
          "ReadBlob " + peer + ": " +
          not_answering(tp::status_display(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "")));
      if (!reply.status.error_message().empty())
        told += " (gRPC: " + reply.status.error_message() + ")";
      return std::unexpected(std::move(told));
    }
    return std::unexpected("ReadBlob " + peer + ": " + tp::status_display(reply.status));
  }
  if (auto plain = read_plain_reply(reply.slices, peer)) return std::move(*plain);
  const std::string_view bytes = reply.bytes();
  if (auto v = wire::validate(*raft::ReadBlobResponse::descriptor(), bytes); !v) {
    return std::unexpected(
        "ReadBlob " + peer + ": " +
        tp::status_display(::grpc::Status(::grpc::StatusCode::INTERNAL, v.error().to_string())));
  }
  const BlobReply blob = scan_blob_reply(bytes);
  if (!blob.error.empty()) {
    return std::unexpected("ReadBlob " + peer + " error: " + std::string(blob.error));
  }
  return std::string(blob.content);
}
}  // namespace

PeerBlobClient::PeerBlobClient(rt::Handle runtime, PeerBlobOptions options)
    : runtime_(std::move(runtime)),
      options_(std::move(options)),
      gate_(PeerGate::make([this] {
        PeerGateOptions g = options_.gate;
        g.max_in_flight = options_.per_peer_permits;
        return g;
      }())),
      global_(AsyncSemaphore::make(options_.global_permits)),
      keeper_(std::make_shared<tp::CallKeeper>(runtime_.executor())) {}

PeerBlobClient::~PeerBlobClient() { keeper_->close(); }

std::expected<std::string, std::string> PeerBlobClient::fetch(
    std::string_view peer_address, std::string_view content_id) {
  std::string peer(peer_address);
  if (auto here = fetch_here(peer, content_id)) return std::move(*here);
  return rt::block_on_via(runtime_, [&]() { return fetch_async(peer, std::string(content_id)); });
}

std::optional<tp::Channel> PeerBlobClient::cached_channel(const std::string& peer) const {
  std::uint64_t generation;
  {
    std::shared_lock lk(tls_mu_);
    generation = generation_;
  }
  if (auto cached = channels_.get(peer); cached && cached->generation == generation) {
    return std::move(cached->channel);
  }
  return std::nullopt;
}

std::optional<std::expected<std::string, std::string>> PeerBlobClient::fetch_here(
    const std::string& peer, std::string_view content_id) {
  auto channel = cached_channel(peer);
  if (!channel) return std::nullopt;
  tp::UnaryReply reply;
  {
    // The same place and permit as on the runtime, in the same lines, waited for here: the
    // calling thread blocks anyway, and going through the runtime would only add hand-offs.
    // Released in the reverse order.
    std::optional<std::expected<PeerGate::Pass, std::string>> pass;
    std::optional<AsyncSemaphore::Permit> global;
    pass = gate_->try_enter(peer);
    if (pass && *pass) global = global_->try_acquire();
    if (!pass || (*pass && !global)) {
      rt::block_in_place([&] {
        if (!pass) pass = gate_->wait_enter(peer);
        if (*pass) global = global_->wait_acquire();
      });
    }
    if (!*pass) return std::unexpected("ReadBlob " + peer + ": " + pass->error());
    // This thread waits for the answer anyway: it takes the answer from gRPC itself rather than
    // being woken by the thread that would.
    rt::block_in_place([&] {
      with_request(content_id, [&](std::string_view request) {
        reply = channel->call_here(kReadBlob, request, options_.request_timeout);
      });
    });
    if (reply.status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
      (**pass).unanswered();
    } else if (reply.status.error_code() != ::grpc::StatusCode::UNAVAILABLE) {
      (**pass).answered();
    }
  }
  return read_reply(std::move(reply), peer);
}

namespace {

// A fetch started by fetch_then on an open channel, from the place it waits for to its answer.
struct Started : std::enable_shared_from_this<Started> {
  explicit Started(tp::Channel c) : channel(std::move(c)) {}
  tp::Channel channel;
  std::string peer;
  std::string key;
  std::chrono::milliseconds timeout;
  std::shared_ptr<tp::CallKeeper> keeper;
  // The queue of the thread that asked for the fetch, when it drains one.
  std::shared_ptr<tp::PolledQueue> home;
  tp::PeerBlobClient::Fetched done;
  PeerGate::Pass pass;
  AsyncSemaphore::Permit global;

  void fail(std::string why) {
    auto told = std::move(done);
    told(std::unexpected(std::move(why)));
  }

  // Both places are held. The answer comes back through a queue a server's thread drains, and
  // what follows runs on the thread that takes it off: this thread's own queue when it drains one
  // (no thread is woken in between), else the queue of the thread that asked. Without either (or
  // once they have stopped) it comes to the process's client queue, where what the call holds is
  // let go only through the keeper.
  void start() {
    auto self = shared_from_this();
    std::function<void(tp::UnaryReply)> then = [self](tp::UnaryReply reply) { self->answered(std::move(reply)); };
    for (tp::PolledQueue* queue : {tp::PolledQueue::current(), home.get()}) {
      if (queue == nullptr) continue;
      bool started = false;
      with_request(key, [&](std::string_view request) {
        started = channel.start_polled(kReadBlob, request, timeout, *queue, then);
      });
      if (started) return;
    }
    with_request(key, [&](std::string_view request) {
      channel.start_unary_telling(kReadBlob, std::string(request), timeout, std::move(then), keeper);
    });
  }

  // The places go back as fetch_here gives them.
  void answered(tp::UnaryReply reply) {
    if (reply.status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
      pass.unanswered();
    } else if (reply.status.error_code() != ::grpc::StatusCode::UNAVAILABLE) {
      pass.answered();
    }
    global.reset();
    auto got = read_reply(std::move(reply), peer);
    auto told = std::move(done);
    told(std::move(got));
  }
};

}  // namespace

bool PeerBlobClient::fetch_then(std::string_view peer_address, std::string_view content_id,
                                Fetched& done) {
  if (!runtime_.is_running()) return false;
  auto self = weak_from_this().lock();
  if (!self) return false;
  // The calls finished since the last fetch go here, off the client queue's threads.
  keeper_->release();
  std::string peer(peer_address);
  if (auto channel = cached_channel(peer)) {
    auto fetch = std::make_shared<Started>(std::move(*channel));
    fetch->peer = peer;
    fetch->key = std::string(content_id);
    fetch->timeout = options_.request_timeout;
    fetch->keeper = keeper_;
    if (auto* queue = tp::PolledQueue::current()) fetch->home = queue->weak_from_this().lock();
    fetch->done = std::move(done);
    // The peer's place first, then a global permit, as fetch() takes them; each waited for
    // without a thread, and handed over by the fetch that gives it back.
    gate_->enter_then(peer, runtime_.executor(),
                      [fetch, global = global_](std::expected<PeerGate::Pass, std::string> pass) {
                        if (!pass) return fetch->fail("ReadBlob " + fetch->peer + ": " + pass.error());
                        fetch->pass = std::move(*pass);
                        global->acquire_then([fetch](AsyncSemaphore::Permit permit) {
                          fetch->global = std::move(permit);
                          fetch->start();
                        });
                      });
    return true;
  }
  // A channel to open: the fetch runs on the runtime, which dials. It holds its client until it
  // ends; a last reference let go there is let go on the runtime, never on the client queue.
  bool queued = false;
  rt::detail::admit_to(runtime_, [&] {
    queued = true;
    asio::co_spawn(
        runtime_.executor(),
        [self, peer = std::move(peer), key = std::string(content_id)]() mutable
            -> asio::awaitable<std::expected<std::string, std::string>> {
          co_return co_await self->fetch_async(std::move(peer), std::move(key));
        },
        [done = std::move(done)](std::exception_ptr failed,
                                 std::expected<std::string, std::string> got) mutable {
          if (failed) got = std::unexpected(std::string("ReadBlob: the fetch ended without an answer"));
          auto told = std::move(done);
          told(std::move(got));
        });
  });
  return queued;
}

void PeerBlobClient::install_tls(std::string ca_pem, std::optional<std::string> cert_pem,
                                 std::optional<std::string> key_pem) {
  if (!cert_pem || !key_pem) {
    spdlog::warn(
        "install_tls called without cert_pem+key_pem; staying plaintext (CA-only mTLS not yet "
        "supported)");
    return;
  }
  install_tls_config(tp::TlsConfig{std::move(*cert_pem), std::move(*key_pem), std::move(ca_pem)});
}

void PeerBlobClient::install_tls_config(tp::TlsConfig tls) {
  {
    std::unique_lock lk(tls_mu_);
    tls_ = std::move(tls);
    ++generation_;
  }
  channels_.erase_if([](const std::string&, const Cached&) { return true; });
}

asio::awaitable<std::expected<tp::Channel, std::string>> PeerBlobClient::channel_for(
    const std::string& peer) {
  if (auto cached = cached_channel(peer)) co_return std::move(*cached);
  // The material is copied only for a dial, with the generation it belongs to.
  std::optional<tp::TlsConfig> tls;
  std::uint64_t generation;
  {
    std::shared_lock lk(tls_mu_);
    tls = tls_;
    generation = generation_;
  }
  if (auto cached = channels_.get(peer); cached && cached->generation == generation) {
    co_return std::move(cached->channel);
  }
  // Fetches that miss together share one dial (per material generation: a fetch that copied
  // newer material never takes a channel opened with older).
  auto dial = [this, &peer, &tls, generation]() -> asio::awaitable<SharedDials::Result> {
    if (options_.after_tls_copied) options_.after_tls_copied();
    tp::ChannelOptions o = options_.channel;
    o.tls = std::move(tls);
    const std::string target = tp::peer_target(peer, o.tls.has_value());
    auto opened = co_await tp::connect_channel(target, o);
    if (!opened) {
      // A dial that found no one ("connect {target}: ..."); an unusable address or TLS material
      // keeps its own text.
      const std::string dialled = "connect " + target + ": ";
      const tp::TransportError& e = opened.error();
      if (e.kind() == tp::TransportError::Kind::GrpcTransport && e.text().starts_with(dialled)) {
        co_return std::unexpected("peer channel " + peer + ": " +
                                  not_answering(e.text().substr(dialled.size())));
      }
      co_return std::unexpected("peer channel " + peer + ": " + e.to_string());
    }
    // Stored only while its material is still the installed one: a fetch that copied the old
    // material before an installation must not leave its channel behind for later fetches.
    channels_.compute(peer, [&](std::optional<Cached>& slot) {
      std::shared_lock lk(tls_mu_);
      if (generation == generation_) slot = Cached{*opened, generation};
    });
    co_return std::move(*opened);
  };
  auto shared = dials_.run(peer + " (material " + std::to_string(generation) + ")", std::move(dial));
  co_return co_await std::move(shared);
}

asio::awaitable<std::expected<std::string, std::string>> PeerBlobClient::fetch_async(
    std::string peer, std::string content_id) {
  tp::UnaryReply reply;
  {
    // The peer's place first, then a global permit: a fetch waiting for a slow or hung peer
    // holds nothing that fetches to other peers need. Released in the reverse order.
    auto pass = co_await gate_->enter(peer);
    if (!pass) co_return std::unexpected("ReadBlob " + peer + ": " + pass.error());
    auto global = co_await global_->acquire();
    const auto dialled = std::chrono::steady_clock::now();
    auto channel = co_await channel_for(peer);
    if (!channel) {
      // A connection that did not come up within its limit: the peer does not answer. A refused
      // one or a refused handshake ends at once and says nothing about that.
      if (std::chrono::steady_clock::now() - dialled >= options_.channel.connect_timeout) pass->unanswered();
      co_return std::unexpected(std::move(channel.error()));
    }
    raft::ReadBlobRequest request;
    request.set_content_id(std::move(content_id));
    reply = co_await channel->unary(kReadBlob, wire::encode(request), options_.request_timeout);
    if (reply.status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
      pass->unanswered();
    } else if (reply.status.error_code() != ::grpc::StatusCode::UNAVAILABLE) {
      pass->answered();
    }
  }
  co_return read_reply(std::move(reply), peer);
}

std::shared_ptr<PeerBlobClient> install(kernel::Kernel& kernel, PeerBlobOptions options) {
  auto client =
      std::make_shared<PeerBlobClient>(kernel.peer_runtime().handle(), std::move(options));
  kernel.set_peer_client(client);
  return client;
}

}  // namespace torvi::transport::peer_blob
