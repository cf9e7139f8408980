/*
 * Runs a VFS server inside the test process and calls it with raw message bytes. The server's
 * constructor starts a runtime, mounts an in-memory object store at the kernel's root, builds the
 * routes over that kernel and listens on a loopback port, whose address the channel functions then
 * dial. Objects and directory marks sit in two maps under one mutex, so each store operation is
 * atomic. The raw client drives one call through a completion queue, one operation at a time, and
 * returns the status with the reply bytes if a message came.
 */
#include "transport/grpc/vfs_testutil.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <stdexcept>

#include "contracts/operation_context.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "lib/hash/content_hash.h"
#include "lib/transport_primitives/federated_tls.h"
#include "lib/transport_primitives/server_limits.h"

namespace torvi::transport::testutil {

using kernel::ObjectResult;
using kernel::ObjectStoreError;

namespace {
// Cuts at the last slash: "a/b/c" gives "a/b", while "a" has no slash and gives the empty string,
// which list_dir and stat treat as the root.
std::string parent_of(std::string_view key) {
  auto slash = key.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}
}  // namespace

ObjectResult<kernel::WriteResult> MemoryObjectStore::write_content(
    std::string_view content, std::string_view key, const contracts::OperationContext&,
    std::uint64_t offset) {
  std::lock_guard lock(mu_);
  // Creates an empty object when the key is new, so a write at a nonzero offset needs no earlier
  // write.
  std::string& object = objects_[std::string(key)];
  // Offset 0 replaces the whole object, dropping any longer old tail; other offsets patch in place
  // and keep the bytes around the patch.
  if (offset == 0) {
    object.assign(content);
  } else {
    // Fills a gap with zero bytes: writing 2 bytes at offset 5 into a 3-byte object grows it to 7,
    // with bytes 3 and 4 zero. It also keeps the offset within the string, since replace throws
    // past the end.
    if (object.size() < offset + content.size()) object.resize(offset + content.size());
    object.replace(offset, content.size(), content);
  }
  // Hash and size cover the whole object after the write, not just the bytes passed in.
  return kernel::WriteResult{std::string(key), hash::hash_content(object), object.size()};
}

ObjectResult<std::string> MemoryObjectStore::read_content(std::string_view key,
                                                          const contracts::OperationContext&) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  return it->second;
}

ObjectResult<void> MemoryObjectStore::delete_content(std::string_view key) {
  // Takes no lock here: delete_file locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  return delete_file(key);
}

ObjectResult<std::uint64_t> MemoryObjectStore::get_content_size(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(key);
  if (it == objects_.end()) return std::unexpected(ObjectStoreError::not_found(std::string(key)));
  return it->second.size();
}

ObjectResult<void> MemoryObjectStore::mkdir(std::string_view path, bool) {
  std::lock_guard lock(mu_);
  dirs_[std::string(path)] = true;
  return {};
}

ObjectResult<void> MemoryObjectStore::rmdir(std::string_view path, bool) {
  std::lock_guard lock(mu_);
  // Only the directory's mark goes: objects under the path stay, and an absent directory still
  // counts as success.
  dirs_.erase(std::string(path));
  return {};
}

ObjectResult<void> MemoryObjectStore::delete_file(std::string_view path) {
  std::lock_guard lock(mu_);
  if (objects_.erase(std::string(path)) == 0) {
    return std::unexpected(ObjectStoreError::not_found(std::string(path)));
  }
  return {};
}

ObjectResult<void> MemoryObjectStore::rename(std::string_view from, std::string_view to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return std::unexpected(ObjectStoreError::not_found(std::string(from)));
  // The content is moved out before the erase frees its node. Inserting last also lets a rename
  // onto the same key keep its data, and an existing target is overwritten.
  std::string content = std::move(it->second);
  objects_.erase(it);
  objects_[std::string(to)] = std::move(content);
  return {};
}

ObjectResult<kernel::WriteResult> MemoryObjectStore::copy_file(std::string_view from,
                                                               std::string_view to) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(from);
  if (it == objects_.end()) return std::unexpected(ObjectStoreError::not_found(std::string(from)));
  // Copied before the target is looked up, so a missing source creates no target and copying a key
  // onto itself leaves it intact.
  std::string content = it->second;
  auto& dst = objects_[std::string(to)];
  dst = std::move(content);
  return kernel::WriteResult{std::string(to), hash::hash_content(dst), dst.size()};
}

ObjectResult<std::vector<std::string>> MemoryObjectStore::list_dir(std::string_view path) {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto collect = [&](const std::string& key) {
    // Takes direct children only, and strips the path and its slash: for "a/b", the key "a/b/c"
    // yields "c" and "a/b/c/d" is passed over. The root has no prefix to strip.
    if (parent_of(key) == path) out.push_back(key.substr(path.empty() ? 0 : path.size() + 1));
  };
  for (const auto& [k, v] : objects_) collect(k);
  for (const auto& [k, v] : dirs_) collect(k);
  return out;
}

ObjectResult<kernel::ObjectStat> MemoryObjectStore::stat(std::string_view path) {
  std::lock_guard lock(mu_);
  // Objects are checked first, so a key present in both maps is reported as a file.
  if (auto it = objects_.find(path); it != objects_.end()) {
    return kernel::ObjectStat{it->second.size(), false};
  }
  if (path.empty() || dirs_.contains(path)) return kernel::ObjectStat{0, true};
  return std::unexpected(ObjectStoreError::not_found(std::string(path)));
}

std::expected<contracts::OperationContext, RpcStatus> RecordingAuth::resolve(
    std::string_view token, const PeerIdentity* identity) const {
  {
    std::lock_guard lock(mu);
    // Recorded before the refusal check, so tokens of refused calls can be inspected too. The
    // mutex is there because calls may resolve on several threads.
    tokens.emplace_back(token);
  }
  if (refusal) return std::unexpected(*refusal);
  auto ctx = contracts::OperationContext::make(
      "tester", identity ? identity->display_id() : std::string("none"), true, std::nullopt, true);
  return ctx;
}

VfsTestServer::VfsTestServer(ServerOptions options) {
  auto runtime = rt::Runtime::create(
      {.name = "vfs-test", .worker_threads = 2, .max_blocking_threads = options.blocking_threads});
  if (!runtime) throw std::runtime_error(runtime.error());
  runtime_ = std::move(*runtime);

  kernel::KernelOptions kopts;
  kopts.open_metastore = [](const std::filesystem::path&)
      -> std::expected<std::shared_ptr<kernel::MetaStore>, std::string> {
    return std::make_shared<kernel::MemoryMetaStore>();
  };
  kopts.lock_wait_ms = 500;
  kernel = kernel::Kernel::create(kopts);
  kernel::MountEntry root;
  root.backend = std::make_shared<MemoryObjectStore>();
  kernel->router()->add("/", "root", root);

  gate = DataPlaneReady::pending();
  // With ready unset the gate stays pending, and a test can open it later through the public gate
  // member.
  if (options.ready) gate->mark_ready();
  auto auth = options.auth ? options.auth : std::make_shared<NoAuth>();
  service = build_vfs_routes(routes_, kernel, auth, slot, gate, "v-test", runtime_->handle(),
                             options.service);

  ::grpc::ServerBuilder builder;
  transport_primitives::apply_server_limits(builder);
  configure_vfs_server(builder, options.service.max_message_bytes);
  // Without port reuse, no second server can share the port and take some of this one's
  // connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials();
  // A server certificate switches the listener to TLS; the verifier is made from the client CA and
  // stays reachable through the public member.
  if (!options.cert_pem.empty()) {
    auto v = transport_primitives::FederatedClientCertVerifier::create(options.ca_pem);
    if (!v) throw std::runtime_error(v.error());
    verifier = *v;
    auto c = transport_primitives::server_config(verifier, options.cert_pem, options.key_pem);
    if (!c) throw std::runtime_error(c.error());
    creds = *c;
    // Leaving the slot empty lets a test run TLS with a verifier the service cannot find there.
    if (options.fill_verifier_slot) slot->set(verifier);
  }
  int port = 0;
  // Port 0 asks the system for a free port. gRPC stores the chosen number in port only once the
  // server is started, so it must be read after that; it stays 0 if binding failed.
  builder.AddListeningPort("127.0.0.1:0", creds, &port);
  server_ = routes_.build_and_start(builder);
  if (!server_ || port == 0) throw std::runtime_error("test server did not start");
  address = "127.0.0.1:" + std::to_string(port);
}

VfsTestServer::~VfsTestServer() {
  routes_.shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  // server_ is set here: the constructor throws when the start fails, and then no destructor runs.
  // The runtime is stopped last because the service was built on its handle.
  server_->Wait();
  runtime_->shutdown();
}

namespace {
::grpc::ChannelArguments client_args() {
  ::grpc::ChannelArguments args;
  // Keeps a proxy named in the environment from catching loopback calls.
  args.SetInt("grpc.enable_http_proxy", 0);
  // -1 lifts the client's own size limits, so that an oversized message meets the server's limit
  // instead.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  return args;
}
}  // namespace

std::shared_ptr<::grpc::Channel> VfsTestServer::channel() const {
  return ::grpc::CreateCustomChannel(address, ::grpc::InsecureChannelCredentials(), client_args());
}

std::shared_ptr<::grpc::Channel> VfsTestServer::tls_channel(const std::string& ca_pem,
                                                            const std::string& cert_pem,
                                                            const std::string& key_pem) const {
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = ca_pem;
  ssl.pem_cert_chain = cert_pem;
  ssl.pem_private_key = key_pem;
  auto args = client_args();
  // The certificate is checked against this name rather than the dialled IP address, so the
  // server's certificate has to carry it.
  args.SetSslTargetNameOverride("torvi-node");
  return ::grpc::CreateCustomChannel(address, ::grpc::SslCredentials(ssl), args);
}

RawResult call_raw(const std::shared_ptr<::grpc::Channel>& channel, const std::string& method,
                   const std::vector<std::string>& messages, std::chrono::milliseconds deadline,
                   const std::function<void(::grpc::ClientContext&)>& setup) {
  ::grpc::GenericStub stub(channel);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + deadline);
  // Runs before the call starts, while metadata can still be added, and after the deadline is set,
  // so it may replace that as well.
  if (setup) setup(ctx);
  ::grpc::CompletionQueue cq;
  // Waits for the one operation in flight, so the tag needs no check; false means the operation
  // failed. Next has no timeout of its own: the call's deadline is what ends a wait on a silent
  // server.
  auto step = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) return false;
    return ok;
  };
  auto call = stub.PrepareCall(&ctx, method, &cq);
  call->StartCall(reinterpret_cast<void*>(1));
  step();
  for (const auto& m : messages) {
    ::grpc::Slice slice(m);
    ::grpc::ByteBuffer buffer(&slice, 1);
    call->Write(buffer, reinterpret_cast<void*>(2));
    // A failed write means the call has already ended, so the rest is not sent; Finish below still
    // fetches the reason.
    if (!step()) break;
  }
  call->WritesDone(reinterpret_cast<void*>(3));
  step();
  RawResult out;
  ::grpc::ByteBuffer reply;
  call->Read(&reply, reinterpret_cast<void*>(4));
  // Without a message the response stays unset, which keeps "no reply" distinct from a reply of
  // zero bytes.
  if (step()) {
    std::vector<::grpc::Slice> slices;
    (void)reply.Dump(&slices);
    std::string bytes;
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    out.response = std::move(bytes);
  }
  ::grpc::Status status;
  call->Finish(&status, reinterpret_cast<void*>(5));
  step();
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  out.code = static_cast<int>(status.error_code());
  out.message = status.error_message();
  return out;
}

}  // namespace torvi::transport::testutil
