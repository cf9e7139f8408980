/*
 * Turns file-system operations into blocking unary gRPC calls to a peer's VFS service. An
 * operation fills its request, builds its error prefix with what and hands a coroutine to
 * run_blocking. That coroutine, call, enters the peer's gate first, then takes a channel from
 * vfs_client, sends the encoded request and tells the gate how the peer behaved. reply_of or
 * done_of then turns the raw reply into the operation's result. Concurrent operations share the
 * channel cache, the dials in progress and the gate.
 */
#include "transport/federation.h"

#include <cstdint>
#include <utility>

#include "lib/rt/block_on.h"
#include "lib/wire/codec.h"
#include "lib/wire/utf8.h"
#include "proto/vfs.pb.h"

namespace torvi::transport {

namespace tp = transport_primitives;
namespace vfs = torvi::grpc::vfs;

namespace {

// Full gRPC method paths; package, service and method must match the served proto exactly, or the
// peer reports the method as unimplemented.
constexpr const char* kRead = "/torvi.grpc.vfs.TorviVFSService/Read";
constexpr const char* kStat = "/torvi.grpc.vfs.TorviVFSService/Stat";
constexpr const char* kReaddir = "/torvi.grpc.vfs.TorviVFSService/Readdir";
constexpr const char* kDelete = "/torvi.grpc.vfs.TorviVFSService/Delete";
constexpr const char* kMkdir = "/torvi.grpc.vfs.TorviVFSService/Mkdir";
constexpr const char* kRename = "/torvi.grpc.vfs.TorviVFSService/Rename";
constexpr const char* kSetattr = "/torvi.grpc.vfs.TorviVFSService/Setattr";

// The prefix of an operation's error texts, without the colon: op "stat", peer "node-b" and path
// "/x" give "federation stat node-b /x".
std::string what(std::string_view op, std::string_view peer, std::string_view path) {
  std::string out = "federation ";
  out.append(op).append(" ").append(peer).append(" ").append(path);
  return out;
}

// The peer's reply, or the failure: a call error as it came, a reply that does not decode, or a
// reply flagged as an error with its payload read as (lossy) UTF-8.
template <typename Reply>
std::expected<Reply, std::string> reply_of(std::expected<tp::UnaryReply, std::string> got,
                                           const std::string& what) {
  // This text already has its prefix from call or vfs_client, so adding what here would name the
  // operation twice.
  if (!got) return std::unexpected(std::move(got.error()));
  Reply reply;
  // An undecodable reply is dressed as an INTERNAL status, so it reads like a failure reported by
  // gRPC itself.
  if (auto d = wire::decode(got->bytes(), reply); !d) {
    return std::unexpected(what + ": " +
                           tp::status_display(::grpc::Status(::grpc::StatusCode::INTERNAL,
                                                             d.error().to_string())));
  }
  // An empty payload still counts as a failure; the text then ends in ": ".
  if (reply.is_error()) return std::unexpected(what + ": " + wire::to_lossy_utf8(reply.error_payload()));
  return reply;
}

// For operations that return no data: only the failures reply_of recognises count. Other reply
// fields, such as a success flag set to false, are dropped and the operation succeeds.
template <typename Reply>
kernel::FedResult<void> done_of(std::expected<tp::UnaryReply, std::string> got,
                                const std::string& what) {
  auto reply = reply_of<Reply>(std::move(got), what);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace

FederationClient::FederationClient(std::optional<tp::TlsConfig> tls, rt::Handle runtime,
                                   std::chrono::milliseconds rpc_timeout,
                                   tp::ChannelOptions channel, PeerGateOptions gate)
    : tls_(std::move(tls)),
      runtime_(std::move(runtime)),
      rpc_timeout_(rpc_timeout),
      channel_options_(std::move(channel)),
      gate_(PeerGate::make(gate)) {
  // Read from the members, not the parameters, because tls has been moved from by now. Whatever
  // TLS material or request time-out the caller put into channel is overwritten.
  channel_options_.tls = tls_;
  channel_options_.request_timeout = rpc_timeout_;
}

// The return type is deduced, so this definition has to stand before the operations below that
// call it.
template <typename F>
auto FederationClient::run_blocking(F work) {
  // Lends the calling worker's queue to another thread while it waits; the call itself runs on
  // the peer runtime, whose timers and sockets serve it.
  return rt::block_on_via(runtime_, std::move(work));
}

asio::awaitable<std::expected<tp::Channel, std::string>> FederationClient::vfs_client(
    const std::string& peer) {
  if (auto cached = channels_.get(peer)) co_return std::move(*cached);
  // Calls that miss together share one dial.
  auto dial = [this, &peer]() -> asio::awaitable<SharedDials::Result> {
    auto opened = co_await tp::connect_channel(tp::peer_target(peer, tls_.has_value()),
                                               channel_options_);
    if (!opened) {
      co_return std::unexpected("federation channel " + peer + ": " + opened.error().to_string());
    }
    // Only an opened channel is cached, so a failed dial leaves no entry behind. Inserting inside
    // the dial means the channel is in the cache before the dial delivers its result.
    channels_.insert(peer, *opened);
    co_return std::move(*opened);
  };
  auto shared = dials_.run(peer, std::move(dial));
  co_return co_await std::move(shared);
}

asio::awaitable<std::expected<tp::UnaryReply, std::string>> FederationClient::call(
    const std::string& peer, const char* method, std::string request, const std::string& what) {
  // The gate comes before any dialling, so a peer it refuses costs no connection attempt. The pass
  // lives in this coroutine's frame until it returns and so spans both the dial and the call.
  auto pass = co_await gate_->enter(peer);
  if (!pass) co_return std::unexpected(what + ": " + pass.error());
  // Started after the gate, so time spent waiting to enter is not mistaken for a slow connect.
  const auto dialled = std::chrono::steady_clock::now();
  auto channel = co_await vfs_client(peer);
  // With a connect limit of 5 s, a connection refused after 3 ms reports nothing to the gate,
  // while a dial that gives up at 5 s marks the peer as unanswered.
  if (!channel) {
    // Not up within the connect limit: the peer does not answer (a refusal ends at once).
    if (std::chrono::steady_clock::now() - dialled >= channel_options_.connect_timeout) pass->unanswered();
    co_return std::unexpected(std::move(channel.error()));
  }
  auto reply = co_await channel->unary(method, std::move(request), rpc_timeout_);
  // Any status other than these two counts as an answer, even an error such as PERMISSION_DENIED,
  // since the peer did reply. UNAVAILABLE is reported neither way.
  if (reply.status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED) {
    pass->unanswered();
  } else if (reply.status.error_code() != ::grpc::StatusCode::UNAVAILABLE) {
    pass->answered();
  }
  // Only the gRPC status is judged here; a reply flagged with is_error passes through for reply_of
  // to read.
  if (!reply.status.ok()) co_return std::unexpected(what + ": " + tp::status_display(reply.status));
  co_return std::move(reply);
}

kernel::FedResult<std::optional<std::string>> FederationClient::read(std::string_view peer,
                                                                     std::string_view path,
                                                                     std::uint64_t offset) {
  // call takes p and w by reference and is suspended while it waits. Both live in this frame,
  // which blocks until the call is done; the other operations rely on the same arrangement.
  const std::string p(peer);
  const std::string w = what("read", peer, path);
  vfs::ReadRequest req;
  req.set_path(std::string(path));
  req.set_offset(offset);
  auto got = run_blocking([&]() { return call(p, kRead, wire::encode(req), w); });
  auto reply = reply_of<vfs::ReadResponse>(std::move(got), w);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Success always carries a string, so empty content is an empty string and not an absent one.
  return std::optional<std::string>(std::move(*reply->mutable_content()));
}

kernel::FedResult<std::optional<kernel::ObjectStat>> FederationClient::stat(std::string_view peer,
                                                                           std::string_view path) {
  const std::string p(peer);
  const std::string w = what("stat", peer, path);
  vfs::StatRequest req;
  req.set_path(std::string(path));
  auto got = run_blocking([&]() { return call(p, kStat, wire::encode(req), w); });
  auto reply = reply_of<vfs::StatResponse>(std::move(got), w);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Not found is a successful answer holding an empty optional, distinct from the error of a
  // failed call.
  if (!reply->found()) return std::optional<kernel::ObjectStat>();
  // The size travels as a signed 64-bit number: a negative one is no size at all.
  const auto size = static_cast<std::int64_t>(reply->size());
  // A size sent as -5 becomes 0; kept unsigned it would read as 18446744073709551611.
  return std::optional<kernel::ObjectStat>(
      kernel::ObjectStat{size > 0 ? static_cast<std::uint64_t>(size) : 0, reply->is_directory()});
}

kernel::FedResult<std::optional<std::vector<kernel::PeerDirEntry>>> FederationClient::list_dir(
    std::string_view peer, std::string_view path) {
  const std::string p(peer);
  const std::string w = what("readdir", peer, path);
  vfs::ReaddirRequest req;
  req.set_path(std::string(path));
  req.set_from_peer(true);
  auto got = run_blocking([&]() { return call(p, kReaddir, wire::encode(req), w); });
  auto reply = reply_of<vfs::ReaddirResponse>(std::move(got), w);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<kernel::PeerDirEntry> entries;
  entries.reserve(static_cast<std::size_t>(reply->entries_size()));
  // Types are clamped to fit one byte: 300 becomes 255, where a bare cast would wrap it to 44.
  // Entries keep the order of the reply.
  for (auto& e : *reply->mutable_entries()) {
    entries.emplace_back(std::move(*e.mutable_name()),
                         static_cast<std::uint8_t>(e.entry_type() < 255 ? e.entry_type() : 255));
  }
  return std::optional<std::vector<kernel::PeerDirEntry>>(std::move(entries));
}

kernel::FedResult<void> FederationClient::delete_file(std::string_view peer,
                                                      std::string_view path) {
  return rmdir(peer, path, false);
}

// Also serves delete_file, so the failures of both begin with "federation delete".
kernel::FedResult<void> FederationClient::rmdir(std::string_view peer, std::string_view path,
                                                bool recursive) {
  const std::string p(peer);
  const std::string w = what("delete", peer, path);
  vfs::DeleteRequest req;
  req.set_path(std::string(path));
  req.set_recursive(recursive);
  auto got = run_blocking([&]() { return call(p, kDelete, wire::encode(req), w); });
  return done_of<vfs::DeleteResponse>(std::move(got), w);
}

kernel::FedResult<void> FederationClient::mkdir(std::string_view peer, std::string_view path,
                                                bool parents, bool exist_ok) {
  const std::string p(peer);
  const std::string w = what("mkdir", peer, path);
  vfs::MkdirRequest req;
  req.set_path(std::string(path));
  req.set_parents(parents);
  req.set_exist_ok(exist_ok);
  auto got = run_blocking([&]() { return call(p, kMkdir, wire::encode(req), w); });
  return done_of<vfs::MkdirResponse>(std::move(got), w);
}

kernel::FedResult<void> FederationClient::rename(std::string_view peer, std::string_view from,
                                                 std::string_view to) {
  const std::string p(peer);
  // Not const like the other prefixes, because the target is appended: a failed rename names both
  // paths.
  std::string w = what("rename", peer, from);
  w.append(" -> ").append(to);
  vfs::RenameRequest req;
  req.set_path(std::string(from));
  req.set_new_path(std::string(to));
  auto got = run_blocking([&]() { return call(p, kRename, wire::encode(req), w); });
  return done_of<vfs::RenameResponse>(std::move(got), w);
}

kernel::FedResult<void> FederationClient::setattr(std::string_view peer, std::string_view path,
                                                  const kernel::PeerSetattr& attrs) {
  const std::string p(peer);
  const std::string w = what("setattr", peer, path);
  vfs::SetattrRequest req;
  req.set_path(std::string(path));
  // Present exactly when given, zero and empty values included. The times are signed here and
  // unsigned on the wire: both are the same 64 bits.
  if (attrs.mime_type) req.set_mime_type(*attrs.mime_type);
  if (attrs.content_id) req.set_content_id(*attrs.content_id);
  // A time of -1 travels as 18446744073709551615 and casts back to -1.
  if (attrs.modified_at_ms) req.set_modified_at_ms(static_cast<std::uint64_t>(*attrs.modified_at_ms));
  if (attrs.created_at_ms) req.set_created_at_ms(static_cast<std::uint64_t>(*attrs.created_at_ms));
  if (attrs.size) req.set_size(*attrs.size);
  if (attrs.version) req.set_version(*attrs.version);
  auto got = run_blocking([&]() { return call(p, kSetattr, wire::encode(req), w); });
  return done_of<vfs::SetattrResponse>(std::move(got), w);
}

}  // namespace torvi::transport
