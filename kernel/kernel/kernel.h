// The file-system kernel: one per daemon, shared behind a std::shared_ptr. It owns the mount
// router, the lock manager, the watch registry, the hooks and observers, the synthetic views
// and the slots through which other subsystems plug their implementations in after
// construction. Every call takes the kernel by shared reference and may run on any thread;
// nothing needs exclusive access after construction.
//
// Late-wired slots are a reader-writer lock over a shared handle: readers clone the handle
// under the read lock and call out after releasing it. Until the real component arrives a slot
// holds a placeholder that answers empty results or an error and never blocks.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/abc/meta_store.h"
#include "kernel/abc/object_store.h"
#include "kernel/core/dispatch.h"
#include "kernel/core/file_watch.h"
#include "kernel/core/retained_slot.h"
#include "kernel/core/synthetic_views.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/errors.h"
#include "kernel/kernel/syscall_types.h"
#include "lib/util/read_mostly.h"
#include "lib/util/sharded_map.h"

namespace torvi::contracts {
struct OperationContext;
struct NativeCallError;
}
namespace torvi::kernel::plugins {
struct PluginGrpcEndpoint;
}
namespace torvi::transport_primitives {
class PeerBlobClient;
}
namespace torvi::rt {
class Handle;
}

namespace torvi::kernel {

class AgentSessionHost;
class AuthKeyStore;
class DistributedCoordinator;
class LockManager;
class ObjectStore;
class ServiceRegistry;
class PeerRuntime;
// Held by the kernel and defined beside it (kernel_parts.h, kernel/core/, wal_stream.h,
// plugins/loader.h), which is where the kernel builds them.
class MetadataSyncHandle;
class PathTrie;
class AgentRegistry;
class PipeBackend;
class PipeManager;
struct StreamRead;
class StreamManager;
class StreamBackend;
class FileHandle;
class FileHandleCache;
class ColdSegmentStore;
class ContentCache;
class PluginLoader;

// Opens a metadata store on a database file.
using MetaStoreOpener =
    std::function<std::expected<std::shared_ptr<MetaStore>, std::string>(
        const std::filesystem::path& file)>;

struct KernelOptions {
  // Opens the boot store ("meta.vesk" in the boot directory) and the durable store of
  // set_metastore_path. Defaults to a LocalMetaStore on that file.
  MetaStoreOpener open_metastore;
  std::uint64_t lock_wait_ms = 5000;
  // How often a metadata-sync thread walks its mount's backend.
  std::chrono::milliseconds metadata_sync_interval{5000};
  // Most parallel chunks of a batched read, and its byte budget (all ones: none).
  std::uint64_t read_fanout = 16;
  std::uint64_t read_byte_cap = ~0ull;
  // Bytes of zone-mount files fetched from the node that wrote them, kept for later reads: the
  // whole budget (0: none kept) and the largest file kept.
  std::uint64_t content_cache_bytes = 64ull << 20;
  std::uint64_t content_cache_entry_bytes = 1ull << 20;
};

struct ObserverEntry {
  std::string name;
  std::shared_ptr<MutationObserver> observer;
  std::uint32_t event_mask = 0;
};

// Refuses empty paths, relative paths, NUL bytes and ".." components, in that order.
std::expected<void, KernelError> check_path(std::string_view path);

// The longest path and path component accepted from outside: the host's own limits, so every
// path the kernel keeps can also be a host path.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathComponentBytes = 255;

// check_path, then the one spelling under which rows, locks, watches, hooks, permissions and
// backend keys meet: repeated "/" collapsed, "." components dropped, a trailing "/" dropped
// ("/" itself stays). A canonical path past the size limits is InvalidPath.
std::expected<std::string, KernelError> canonical_path(std::string_view path);
// The canonical form of a path canonical_path accepts; any other text unchanged, so that the
// call it is handed to refuses it exactly as before.
std::string canonical_or_same(std::string_view path);
// The same two, without a copy for a path already in canonical form (the usual case on the
// request path): the answer views `path` itself, or else `storage`, which holds the new form.
std::expected<std::string_view, KernelError> canonical_path_view(std::string_view path,
                                                                 std::string& storage);
std::string_view canonical_or_same_view(std::string_view path, std::string& storage);
// Both paths of a two-path call, in argument order: the first refusal is the answer.
std::expected<std::pair<std::string, std::string>, KernelError> canonical_path_pair(
    std::string_view first, std::string_view second);

// DT_LINK rows: their target, or PermissionDenied when it is missing or the row itself.
std::expected<std::optional<std::string>, KernelError> dt_link_target(std::string_view path,
                                                                      const FileMetadata& row);

// The batch and extended-metadata calls of the VFS service.
class KernelConvenience {
 public:
  virtual ~KernelConvenience() = default;
  virtual std::vector<std::optional<SysStatResult>> stat_batch(
      const std::vector<std::string>& paths, std::string_view zone_id) = 0;
  virtual std::expected<std::vector<std::pair<std::string, std::optional<std::string>>>,
                        KernelError>
  get_xattr_bulk(const std::vector<std::string>& paths, std::string_view key) = 0;
  virtual std::expected<SysWriteResult, KernelError> write(std::string_view path,
                                                           const contracts::OperationContext& ctx,
                                                           std::string_view content,
                                                           std::uint64_t offset) = 0;
  virtual std::expected<std::optional<std::string>, KernelError> get_xattr(
      std::string_view path, std::string_view key) = 0;
  virtual std::expected<void, KernelError> set_xattr(std::string_view path, std::string_view key,
                                                     std::string_view value) = 0;
};

class Kernel : public std::enable_shared_from_this<Kernel>, public KernelConvenience {
 public:
  // Builds a kernel alone on this node. Failures to build its runtime, boot directory or boot
  // store stop the process: there is no partial kernel.
  static std::shared_ptr<Kernel> create(KernelOptions options = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // ---- late wiring ----
  void set_federation_cache(std::shared_ptr<ObjectStore> backend);  // first call wins
  std::shared_ptr<ObjectStore> federation_cache() const;
  // The bytes of a zone mount's content key this node fetched and still keeps (whoever gave them),
  // or none.
  std::optional<std::string> fetched_copy(std::string_view content_key) const;
  // Set once the bytes of rows of the zones replicated here are given back as their rows' removal
  // applies: a call through such a zone then leaves them to that, which first checks that no
  // other row (a rename's new one) names them.
  void set_reclaims_on_apply(bool on) { reclaims_on_apply_.store(on); }
  // Told the zone of a call whose row may still commit and whose bytes were kept for it: should
  // the row never commit, the content reclaim gives those bytes back once its grace has passed.
  using UnsettledContentSink = std::function<void(const std::string& zone_id)>;
  void set_unsettled_content_sink(UnsettledContentSink sink) {
    unsettled_sink_.store(std::make_shared<const UnsettledContentSink>(std::move(sink)));
  }
  void unsettled_content(const RouteResult& route) const;
  void set_distributed_coordinator(std::shared_ptr<DistributedCoordinator> coordinator);
  std::shared_ptr<DistributedCoordinator> coordinator() const;
  void set_auth_key_store(std::shared_ptr<AuthKeyStore> store);
  std::shared_ptr<AuthKeyStore> auth_key_store() const;
  void set_peer_client(std::shared_ptr<transport_primitives::PeerBlobClient> client);
  std::shared_ptr<transport_primitives::PeerBlobClient> peer_client_arc() const;
  // A read refused on a thread that may not wait, because the bytes are the writer's, notes the
  // fetch it would have made: the writer's address and the key. The caller may make that fetch
  // without blocking (PeerBlobClient::fetch_then) and hand the answer to the read served again.
  struct PeerFetch {
    std::string origin;
    std::string key;
  };
  // The fetch the last refused read on this thread noted, cleared by taking it.
  static std::optional<PeerFetch> take_refused_fetch();
  // While one stands on a thread, a read there that would fetch `fetch` takes `got` as the
  // writer's answer, once, as if it had asked: it need not wait, and what follows (the copy kept,
  // the fetch told to observers, other members asked when the writer did not give the bytes) is
  // as after any fetch.
  class HandedFetch {
   public:
    HandedFetch(PeerFetch fetch, std::expected<std::string, std::string> got);
    ~HandedFetch();
    HandedFetch(const HandedFetch&) = delete;
    HandedFetch& operator=(const HandedFetch&) = delete;

    // The answer, when one stands for `origin` and `key` and has not been taken yet.
    static bool stands_for(std::string_view origin, std::string_view key);
    static std::optional<std::expected<std::string, std::string>> take(std::string_view origin,
                                                                      std::string_view key);

   private:
    PeerFetch fetch_;
    std::optional<std::expected<std::string, std::string>> got_;
    HandedFetch* saved_;
  };
  void set_self_address(std::string address);
  std::optional<std::string> self_address_string() const;
  // Whether `address` is this node's own address (false while none is set).
  bool is_self_address(std::string_view address) const;
  void set_permission_provider(std::shared_ptr<PermissionProvider> provider);
  // A further check that runs after the slot's provider, for every caller the provider is asked
  // about; stages are never replaced or removed.
  void add_permission_stage(std::shared_ptr<PermissionProvider> stage);
  // The daemon's say on a node caller whose path routes into a zone's mount: the refusal text
  // (the node is not one of the zone's members), or none when it may go on. Only node callers
  // are put to it; a credential with zone grants is held to its grants by the kernel itself.
  using ZoneCallerCheck =
      std::function<std::optional<std::string>(std::string_view zone, const contracts::OperationContext& ctx)>;
  void set_zone_caller_check(ZoneCallerCheck check);
  // The daemon's say on whether this node still serves the zone a path routes into: the refusal
  // text (the node was removed from the zone) or none. Put to every caller; `any` answers cheaply
  // whether some zone may refuse at all, and while it says no no path is routed for the check.
  struct ZoneServedCheck {
    std::function<bool()> any;
    std::function<std::optional<std::string>(std::string_view zone)> refusal;
  };
  void set_zone_served_check(ZoneServedCheck check);
  // The subsystem that runs managed sessions, if one is installed (see agent_session_host.h).
  void set_agent_session_host(std::shared_ptr<AgentSessionHost> host);
  std::shared_ptr<AgentSessionHost> agent_session_host() const;
  void stash_blob_fetcher_slot(std::any value);
  // Takes the parked value out (leaving nothing parked); empty when nothing was parked.
  std::any take_blob_fetcher_slot();
  // The kernel's own two-worker runtime for peer work, and its scheduling handle (callers
  // include lib/rt/runtime.h to use it).
  PeerRuntime& peer_runtime() const;
  rt::Handle runtime_handle() const;
  // A callable that answers the content id recorded for a path in `zone_id`. It holds the
  // kernel alive for as long as it exists.
  std::function<std::optional<std::string>(std::string_view)> content_id_lookup_fn(
      std::string zone_id);
  std::optional<std::string> lookup_content_id(std::string_view path, std::string_view zone_id);
  // Moves the kernel's own metastore to a durable file and drops the boot directory.
  std::expected<void, KernelError> set_metastore_path(const std::filesystem::path& file);

  // ---- parts ----
  const std::shared_ptr<VFSRouter>& router() const { return router_; }
  const std::shared_ptr<LockManager>& lock_manager() const { return lock_manager_; }
  const std::shared_ptr<FileWatchRegistry>& file_watches() const { return file_watches_; }
  const std::shared_ptr<ServiceRegistry>& services() const { return services_; }
  SyntheticViewRegistry& synthetic_views() { return synthetic_views_; }
  std::shared_ptr<MetaStore> metastore() const;
  std::uint64_t lock_wait_ms() const { return lock_wait_ms_; }
  std::uint64_t read_fanout() const { return read_fanout_; }
  std::uint64_t read_byte_cap() const { return read_byte_cap_; }
  // The boot directory while it is still held.
  std::optional<std::filesystem::path> boot_tempdir() const;

  // ---- routing ----
  // The zone serving `path` in zone root; "root" when no mount serves it.
  std::string zone_for_path(std::string_view path) const;
  // The canonical key of the mount serving `path` in `zone`; "" when none.
  std::string route_mount_point(std::string_view path, std::string_view zone) const;

  // ---- metadata rows ----
  FileMetadata new_file_metadata(std::string_view path, std::string_view zone_id,
                                 std::uint8_t entry_type, std::uint64_t size,
                                 std::optional<std::string> content_id, std::uint64_t gen,
                                 std::uint32_t version, std::optional<std::string> mime_type,
                                 std::optional<std::int64_t> created_at_ms,
                                 std::optional<std::int64_t> modified_at_ms) const;
  std::expected<std::optional<FileMetadata>, KernelError> metastore_get(std::string_view path);
  std::expected<void, KernelError> metastore_put(std::string_view path, FileMetadata row);
  std::expected<bool, KernelError> metastore_delete(std::string_view path);
  // Never an error: a store failure or no store reads as absent.
  std::optional<FileMetadata> route_metastore_get(const RouteResult& route, std::string_view path);
  // Before a change built from the rows it reads: the route's store shows every write
  // acknowledged before, also one made through another node.
  std::expected<void, KernelError> route_catch_up(const RouteResult& route);
  // The store serving a mount point (canonical key): its own, else the kernel's; may be null.
  std::shared_ptr<MetaStore> store_for_mount_point(std::string_view mount_point) const;
  // Whether the store of the mount point holds a row for `path`; failures read as false.
  bool mount_point_has_row(std::string_view mount_point, std::string_view path);
  // Whether the route's store lists anything below `path`; failures read as false.
  bool route_has_children(const RouteResult& route, std::string_view path);
  // Why no call on `path` can be served on this node now: its zone stopped here after a storage
  // failure, or this node was removed from it. Its replica would answer reads from a state the
  // zone has left (or as an empty tree), so every call on the path is refused with this.
  std::optional<KernelError> path_unavailable(std::string_view path, std::string_view zone_id);

  // ---- hooks and permissions ----
  void register_service_hook(const std::shared_ptr<const std::string>& service,
                             std::shared_ptr<NativeInterceptHook> hook);
  std::expected<std::shared_ptr<const std::string>, std::string> enlist_hook_only_service(
      const std::string& name);
  std::vector<std::string> service_hook_names(const std::string& service) const;
  std::expected<void, KernelError> check_permission(std::string_view path, Access access,
                                                    const contracts::OperationContext& ctx) const;
  // The same for a canonical `path` whose route for the caller's (non-empty) zone the caller has
  // just made: `routed` is that route, or none when no mount routes the path.
  std::expected<void, KernelError> check_permission_routed(
      std::string_view path, Access access, const contracts::OperationContext& ctx,
      const std::optional<RouteResult>& routed) const;
  // The refusal of a path that routes into a zone mount the caller may not reach: a zone its
  // credential's grants leave out, or (node callers) a zone the node is not a member of.
  // `routed`: the path's route made by the caller, when it has one.
  // A key's grants bind every path: `access` needs the grant's letter ('r' to read, 'w' to
  // change) in the zone the path belongs to.
  std::optional<std::string> zone_refusal(std::string_view canonical,
                                          const contracts::OperationContext& ctx, Access access,
                                          bool held_to_grants, const ZoneCallerCheck* node_check,
                                          const std::optional<RouteResult>* routed = nullptr) const;
  std::expected<void, KernelError> dispatch_native_pre(const HookContext& ctx) const;
  std::expected<std::optional<std::string>, KernelError> dispatch_native_pre_with_replacement(
      const HookContext& ctx) const;
  void dispatch_native_post(const HookContext& ctx) const;
  // The write permission check, then the write pre-hooks: the replacement content to store,
  // if a hook gave one.
  std::expected<std::optional<std::string>, KernelError> apply_mutating_write_hooks(
      std::string_view path, const contracts::OperationContext& ctx, std::string_view content);
  const HookRegistry& hooks() const { return hooks_; }

  // ---- events and watches ----
  void register_observer(std::shared_ptr<MutationObserver> observer, std::string name,
                         std::uint32_t event_mask);
  // Observers first (outside any kernel lock; one that throws is skipped), then the watches.
  void dispatch_observers(const FileEvent& event);
  // Whether an event of `kind` made now would reach anyone: an observer of that kind, a watch or
  // a watcher's waiting caller. A call that may skip making its event asks this once its change
  // is stored, where it would otherwise have handed the event out.
  bool event_wanted(FileEventKind kind) const {
    return (observer_kinds_.load(std::memory_order_seq_cst) & static_cast<std::uint32_t>(kind)) !=
               0 ||
           file_watches_->listening();
  }
  // Waits up to `timeout_ms` for the next event whose path matches `pattern`; the caller
  // needs read access to the pattern's path.
  std::expected<std::optional<FileEvent>, KernelError> sys_watch(
      std::string_view pattern, std::uint64_t timeout_ms, const contracts::OperationContext& ctx);
  void emit_rename(std::string_view from, std::string_view to,
                   const contracts::OperationContext& ctx);
  void emit_unlink(std::string_view path, const FileMetadata& removed,
                   const contracts::OperationContext& ctx);
  void emit_copy(std::string_view dest, const FileMetadata& row,
                 const contracts::OperationContext& ctx);
  void emit_mkdir(std::string_view path, const contracts::OperationContext& ctx);
  void emit_rmdir(std::string_view path, const contracts::OperationContext& ctx);

  // ---- advisory locks ----
  // An empty lock id acquires under a new id; a given one renews that lease. Nothing when not
  // granted.
  std::expected<std::optional<std::string>, KernelError> sys_lock(std::string_view path,
                                                                  std::string_view lock_id,
                                                                  std::uint32_t max_holders,
                                                                  std::uint64_t ttl,
                                                                  std::string_view holder_info);
  // Releasing needs write access to the path; forcing (every holder, whatever the id) needs an
  // admin or system caller.
  std::expected<bool, KernelError> sys_unlock(std::string_view path, std::string_view lock_id,
                                              bool force, const contracts::OperationContext& ctx);

  // ---- plugins and services (kernel/kernel/plugins/) ----
  // Verifies, loads and records a signed plugin library; its name.
  std::expected<std::string, std::string> load_plugin(const std::string& path);
  // Every .so, .dylib and .dll of the directory, in listing order; the names loaded.
  std::expected<std::vector<std::string>, std::string> load_plugin_dir(const std::string& dir);
  std::expected<void, std::string> unload_plugin(const std::string& name);
  // A storage-driver instance made from a loaded driver plugin and its configuration (JSON).
  std::expected<std::shared_ptr<ObjectStore>, std::string> make_driver(const std::string& name,
                                                                       std::string_view config);
  // Nothing when no native service of that name exists. The built-in "plugin" namespace needs
  // an admin or system caller.
  std::optional<std::expected<std::string, contracts::NativeCallError>> dispatch_native_call(
      std::string_view service, std::string_view method, std::string_view payload,
      const contracts::OperationContext& caller);
  std::vector<plugins::PluginGrpcEndpoint> plugin_grpc_endpoints();
  std::optional<std::shared_ptr<const std::string>> service_handle(const std::string& name) const;
  using ServiceInstaller =
      std::function<std::expected<void, std::string>(const std::shared_ptr<Kernel>&)>;
  std::expected<void, std::string> bring_up_services(
      std::vector<std::pair<std::string, ServiceInstaller>> installers);
  PluginLoader& plugin_loader() const { return *plugins_; }
  static std::shared_ptr<PluginLoader> new_plugin_loader();

  // ---- synthetic views ----
  // The listing of a path served by a synthetic view, or nothing when no view serves it.
  std::optional<std::vector<ViewEntry>> synthetic_readdir(std::string_view path);

  // ---- pipes, streams and agents (kernel_ipc.cc) ----
  PipeManager& pipes() const { return *pipes_; }
  StreamManager& streams() const { return *streams_; }
  AgentRegistry& agents() const { return *agents_; }
  // A memory pipe and its DT_PIPE row; PipeExists when the path has a pipe.
  std::expected<void, KernelError> create_pipe(std::string_view path, std::uint64_t capacity);
  std::expected<void, KernelError> close_pipe(std::string_view path);
  // Removes the pipe, then its row.
  std::expected<void, KernelError> destroy_pipe(std::string_view path);
  void close_all_pipes();
  std::expected<std::optional<std::string>, KernelError> pipe_read_nowait(std::string_view path);
  std::expected<std::string, KernelError> pipe_read_blocking(std::string_view path,
                                                             std::uint64_t timeout_ms);
  // Runs the mutating-write hooks, then appends; the message's offset.
  std::expected<std::uint64_t, KernelError> stream_write_nowait(
      std::string_view path, std::string_view message, const contracts::OperationContext& ctx);
  std::expected<StreamRead, KernelError> stream_read_at_blocking(std::string_view path,
                                                                 std::uint64_t offset,
                                                                 std::uint64_t timeout_ms);
  // Removes the stream, then its row.
  std::expected<void, KernelError> destroy_stream(std::string_view path);
  // Closes the stream here; a replicated stream's row is marked closed first, so that appends
  // through every node are refused from then on.
  std::expected<void, KernelError> close_stream(std::string_view path);
  // The owner mark of the row of a pipe, or of a stream only this node holds: "node:<id>" while
  // this node is a cluster member, none on a lone node.
  std::optional<std::string> node_owner_mark(std::string_view path) const;
  // The refusal of a call on a pipe or node-held stream of `row` that another node serves; none
  // when the row names no owner node or names this one (whatever address this node has now). The
  // owner is named by its id and the address its zone last committed for it, and said not to
  // answer when it does not.
  std::optional<KernelError> served_elsewhere(std::string_view path, const FileMetadata& row) const;
  // Brings back, on the node that owns it, a replicated pipe that a restart took out of memory:
  // true when the pipe is here now.
  bool restore_wal_pipe(std::string_view path, const FileMetadata& row);
  // Whether the owner node `row` names has left the zone for good: no node serves the object
  // again, and its row may go through any node.
  bool owner_gone(std::string_view path, const FileMetadata& row) const;
  // The same for `path` when this node holds neither a pipe nor a stream there. A replicated
  // stream that its row marks closed is closed here on the way (follow_stream_close).
  std::optional<KernelError> ipc_served_elsewhere(std::string_view path);
  // The refusal of a call on `path`, where this node holds nothing, when the path belongs to a
  // session another node of the cluster runs (asked of the session host); none otherwise.
  std::optional<KernelError> session_served_elsewhere(std::string_view path) const;
  // The row of a pipe or stream path: through its route, else from the kernel's own store.
  std::optional<FileMetadata> ipc_row(std::string_view path);
  // A replicated stream whose row another node marked closed is closed here too.
  void follow_stream_close(std::string_view path, const FileMetadata& row);
  static std::shared_ptr<PipeManager> new_pipe_manager();
  static std::shared_ptr<StreamManager> new_stream_manager();
  static std::shared_ptr<AgentRegistry> new_agent_registry();

  // ---- file-system calls ----
  std::expected<SysReadResult, KernelError> sys_read_one(std::string_view path,
                                                        const contracts::OperationContext& ctx,
                                                        bool follow_links, std::uint64_t timeout_ms,
                                                        std::uint64_t offset);
  std::expected<std::pair<std::string, std::uint64_t>, KernelError> sys_stream_read_at(
      std::string_view path, std::uint64_t offset, std::uint64_t timeout_ms,
      const contracts::OperationContext& ctx);
  // Everything of a read after its checks and pre-hooks. `routed`: the path's route for the
  // caller's zone, when the caller made it already.
  std::expected<SysReadResult, KernelError> read_body(
      std::string_view path, const contracts::OperationContext& ctx, bool follow_links,
      std::uint64_t timeout_ms, std::uint64_t offset,
      std::optional<std::optional<RouteResult>> routed = std::nullopt);
  // A read without the permission check and pre-hooks.
  std::expected<SysReadResult, KernelError> read_unhooked(std::string_view path,
                                                         const contracts::OperationContext& ctx);
  // The content of a row from the node that last wrote it. `keep`: the row names bytes that never
  // change under their key, and the fetched copy is kept for later reads.
  // `zone`: the zone whose members may hold the bytes too, asked in turn when the recorded
  // writer does not give them (it moved, or its address was never one peers can dial).
  std::expected<SysReadResult, KernelError> remote_fetch(
      std::string_view path, const FileMetadata& row, bool keep = false,
      const std::optional<std::string>& zone = std::nullopt);
  // What a read is told when the bytes a row names are on no node that was asked: the path and
  // the content key, not a bare not-found for a path whose row exists. `writer`: the node the row
  // names, none when that is this node.
  static KernelError missing_content(std::string_view path, std::string_view key,
                                     const std::optional<std::string>& writer,
                                     std::string_view zone, const std::vector<std::string>& asked);
  // The zone whose members hold a route's file content: a zone mount's (no backend of its own).
  static std::optional<std::string> holders_zone(const RouteResult& route);
  // The bytes of `key` from a member of `zone` other than `origin` and this node, with the
  // member that gave them; every member tried is added to `asked`.
  std::optional<std::pair<std::string, std::string>> fetch_from_members(
      std::string_view zone, std::string_view origin, std::string_view key,
      std::vector<std::string>& asked);
  // Whether a row of `route` names bytes that never change under their key: a zone mount's
  // content key, made new for every write.
  static bool immutable_content(const RouteResult& route, const FileMetadata& row);
  // The bytes of a zone file written by another node, kept from an earlier fetch under the
  // content key the row names; none when the row names no such key or the copy is gone.
  std::optional<std::string> kept_content(const RouteResult& route, const FileMetadata& row);
  // Whether a row of `route` names bytes under a content key that another node wrote.
  bool keyed_elsewhere(const RouteResult& route, const FileMetadata& row) const;
  // The answer to a read of a zone file written by another node whose bytes this node keeps,
  // made with the row only lent by its store; none when the read needs the whole road.
  std::optional<SysReadResult> held_read(const RouteResult& route, std::string_view path,
                                         bool post);
  // Bytes under a content key never change, so a copy on this node's own disk is the content
  // whoever wrote it: this node itself under an address it no longer has (it moved, or first ran
  // without --advertise-addr), or any holder of the key. Looked for in the federation cache.
  // Only a key of the row's own zone is looked for (key_in_row_mount).
  std::optional<std::string> own_copy(const RouteResult& route, std::string_view key,
                                      const contracts::OperationContext& ctx);
  // Whether `key`, a row's content id, may name bytes of the row's own mount `route` (routed in
  // `zone`). On a zone mount without a backend it must be a canonical absolute path that routes
  // to a mount of the same zone, or (unless `exact`) into no zone mount here at all: bytes this
  // node wrote before the zone was mounted where it is now. The federation cache holds every
  // zone's bytes side by side, so a key that routes into another zone's mount names that zone's
  // bytes, whatever the row says. Backend mounts resolve their keys beneath their own root.
  bool key_in_row_mount(const RouteResult& route, std::string_view key, std::string_view zone,
                        bool exact = false) const;
  // A regular file's bytes kept on this node: in the federation cache when this node wrote them
  // to a zone mount without a backend, else in the mount's backend. The caller holds the lock.
  std::optional<std::string> local_content(const RouteResult& route, std::string_view path,
                                           const FileMetadata& row,
                                           const contracts::OperationContext& ctx);
  // A regular file's bytes from wherever they are: this node, else the node that wrote them.
  std::expected<std::string, KernelError> row_content(const RouteResult& route,
                                                      std::string_view path,
                                                      const FileMetadata& row,
                                                      const contracts::OperationContext& ctx);
  // Drops a copy fetched from `origin` of content that no row names any more: the fetched-bytes
  // cache then holds what rows name, not what they named.
  void forget_fetched_content(std::string_view origin, std::string_view content_id);
  // Takes away the federation-cache bytes of a row this node wrote that no row names any more.
  void drop_own_cached_content(const RouteResult& route, const std::optional<FileMetadata>& row,
                               const std::optional<std::string>& still_named = std::nullopt);

  std::expected<SysWriteResult, KernelError> sys_write_one(std::string_view path,
                                                          const contracts::OperationContext& ctx,
                                                          std::string_view content,
                                                          std::uint64_t offset, bool follow_links);
  // On a mount without a host tree of its own (a zone mount): the refusal a host directory would
  // give a file written at `path` (onto a directory or the mount itself: "Is a directory"; below
  // a file: "Not a directory"), or none. The caller holds the path's exclusive lock.
  std::optional<KernelError> refuse_file_over_tree(std::string_view path, const RouteResult& route);
  // The nearest ancestor of `path` inside the route's mount that has a row, when that row is a
  // regular file: nothing can be made below it.
  std::optional<std::string> file_above(const RouteResult& route, std::string_view path);
  // A pipe or stream made below a file is refused as a directory made there is ("Not a
  // directory: <the file>"), or none.
  std::optional<KernelError> refuse_below_file(std::string_view path, std::string_view zone_id);
  // The locked part of a write; the caller holds the path's exclusive lock.
  std::expected<SysWriteResult, KernelError> write_under_lock(
      std::string_view path, const contracts::OperationContext& ctx, std::string_view content,
      const RouteResult& route, std::uint64_t offset);

  // Never fails: a path that cannot be described is absent.
  std::optional<SysStatResult> sys_stat(std::string_view path, std::string_view zone_id);
  // As sys_stat, but a store or backend that fails to answer is an error, not an absent path.
  std::expected<std::optional<SysStatResult>, KernelError> stat_checked(std::string_view path,
                                                                        std::string_view zone_id);
  // The peers' stat of a federated path without a local backend; an I/O error when no peer could
  // answer.
  std::expected<std::optional<ObjectStat>, KernelError> sys_stat_remote(const RouteResult& route,
                                                                        std::string_view path);

  std::expected<void, KernelError> sys_mkdir(std::string_view path,
                                             const contracts::OperationContext& ctx, bool parents,
                                             bool exist_ok);
  std::expected<void, KernelError> ensure_parent_dirs(std::string_view path,
                                                      std::string_view zone_id,
                                                      const std::shared_ptr<MetaStore>& route_store,
                                                      const contracts::CancelFlag& cancel);
  // The rows of the ancestors of `path` that have none, the one nearest the root first; an
  // ancestor that is a file is an error. A raised `cancel` stops the walk up with cancelled().
  std::expected<std::vector<std::pair<std::string, FileMetadata>>, KernelError>
  missing_parent_rows(std::string_view path, std::string_view zone_id,
                      const std::shared_ptr<MetaStore>& route_store,
                      const contracts::CancelFlag& cancel);
  // The parent of a path a mkdir without `parents` makes must be a directory already.
  std::expected<void, KernelError> check_parent_directory(const RouteResult& route,
                                                          std::string_view path,
                                                          const std::shared_ptr<MetaStore>& store);
  std::expected<DirRemoval, KernelError> remove_directory(std::string_view path,
                                                          const contracts::OperationContext& ctx,
                                                          bool recursive);

  // Creates a named entry of the request's type, or sets the attributes of a row. No permission
  // check or hooks: callers apply them first. The path is brought to its canonical form (and
  // refused as the path check refuses it).
  std::expected<SysSetattrResult, KernelError> sys_setattr(SetattrRequest request);
  // The DT_MOUNT branch of sys_setattr: the durable row first, then the route.
  std::expected<SysSetattrResult, KernelError> create_mount_entry(SetattrRequest request);
  // Removes a mount's durable row, then its route; true when either existed.
  std::expected<bool, KernelError> remove_mount_entry(std::string_view path,
                                                      std::string_view zone_id);

  struct StreamCreated {
    std::optional<std::string> shm_path;
    std::optional<std::uint32_t> data_ready_fd;
    bool replicated = false;  // kept in the zone, not in this node's memory
  };
  // A stream backend from the first usable name of a comma-separated profile list.
  std::expected<StreamCreated, KernelError> create_stream_backend(std::string_view path,
                                                                  std::string_view io_profile,
                                                                  std::uint64_t capacity);
  // The replicated stream of `path`; none on a node without federation.
  std::shared_ptr<StreamBackend> make_wal_stream(std::string_view path, std::uint64_t capacity);
  // Installs the cold-tier store and the materializer of replicated streams; the first stays.
  void arm_stream_materializer();
  std::shared_ptr<ColdSegmentStore> cold_segment_store() const;
  // Deletes the blobs of trimmed segments that this node wrote.
  void gc_trimmed_cold_segments(std::string_view path,
                                const std::vector<std::pair<std::string, std::string>>& dropped);

  // Moves an entry inside one mount: content first (unless content-addressed), then rows.
  std::expected<SysRenameResult, KernelError> sys_rename(std::string_view from,
                                                        std::string_view to,
                                                        const contracts::OperationContext& ctx);
  // Sorted by path; never fails, problems only shorten the answer.
  std::vector<ReaddirEntry> sys_readdir(std::string_view path, std::string_view zone_id,
                                        bool is_admin, const ReaddirOptions& options);
  // As sys_readdir, but a federated directory whose peers could not be reached at all is an I/O
  // error, not an empty directory.
  std::expected<std::vector<ReaddirEntry>, KernelError> sys_readdir_checked(
      std::string_view path, std::string_view zone_id, bool is_admin,
      const ReaddirOptions& options);
  // `failure`, when given, receives the error of a federated listing that nobody answered.
  void readdir_collect(const RouteResult& route, std::string_view dir, bool recursive,
                       ReaddirMap& entries, const contracts::CancelFlag& cancel = {},
                       std::optional<KernelError>* failure = nullptr);
  std::expected<SysUnlinkResult, KernelError> sys_unlink(std::string_view path,
                                                        const contracts::OperationContext& ctx,
                                                        bool recursive);
  // The peers' answer for a federated route without a backend; nothing otherwise.
  std::optional<bool> forward_peer_delete(const RouteResult& route, std::string_view path);
  std::expected<SysCopyResult, KernelError> sys_copy(std::string_view from, std::string_view to,
                                                    const contracts::OperationContext& ctx,
                                                    bool follow_links);
  // Reads the source by its content id and writes it under the destination's key; through a zone
  // mount without a backend, reads it the way a read does and keeps the copy the way a write does.
  std::expected<std::pair<std::string, std::uint64_t>, KernelError> copy_bytes(
      const RouteResult& from, const RouteResult& to, const FileMetadata& source_row,
      std::string_view to_path, const contracts::OperationContext& ctx);
  // One outcome per item, in item order.
  std::vector<std::expected<SysReadResult, KernelError>> sys_read(
      const std::vector<BatchReadItem>& items, const contracts::OperationContext& ctx);
  std::vector<std::expected<SysWriteResult, KernelError>> sys_write(
      const std::vector<WriteItem>& items, const contracts::OperationContext& ctx);

  // ---- convenience calls ----
  std::vector<std::optional<SysStatResult>> stat_batch(const std::vector<std::string>& paths,
                                                       std::string_view zone_id) override;
  // One answer per path, in order; a path whose stores fail to answer gets that error.
  std::vector<std::expected<std::optional<SysStatResult>, KernelError>> stat_batch_checked(
      const std::vector<std::string>& paths, std::string_view zone_id);
  std::expected<std::vector<std::pair<std::string, std::optional<std::string>>>, KernelError>
  get_xattr_bulk(const std::vector<std::string>& paths, std::string_view key) override;
  // A whole-file write that stored nothing records the file's row first and writes again.
  std::expected<SysWriteResult, KernelError> write(std::string_view path,
                                                   const contracts::OperationContext& ctx,
                                                   std::string_view content,
                                                   std::uint64_t offset) override;
  std::expected<std::optional<std::string>, KernelError> get_xattr(std::string_view path,
                                                                  std::string_view key) override;
  std::expected<void, KernelError> set_xattr(std::string_view path, std::string_view key,
                                             std::string_view value) override;

  // ---- metadata sync ----
  void arm_metadata_sync(std::string_view mount_path, std::string_view zone_id);
  bool metadata_sync_armed(std::string_view mount_point);
  // Brings the rows of a mount's own files back in step with the content its backend holds:
  // a write interrupted between content and row, or unsynced content lost with the power,
  // leaves a row that no longer describes the file. Such a row takes the file's size (a new
  // version), or goes when this node's file is gone. Run when the mount is opened; the number
  // of rows repaired.
  std::size_t reconcile_mount_rows(std::string_view mount_path, std::string_view zone_id);
  void observe_backend_content(std::string_view path, std::uint64_t size,
                               std::optional<std::string> content_id, std::string_view zone_id,
                               const contracts::OperationContext& ctx);
  // Records a row for content found on a backend, unless the path has one; true when written.
  bool observe_backend_entry(std::string_view path, bool is_dir, std::string_view zone_id,
                             std::uint64_t size, std::optional<std::string> content_id);

  FileHandleCache& file_handles() const { return *file_handles_; }
  PathTrie& path_trie() const { return *path_trie_; }
  bool path_trie_hit(std::string_view path) const;
  static std::shared_ptr<FileHandleCache> new_file_handle_cache();
  static std::shared_ptr<PathTrie> new_path_trie();

 private:
  // check_permission, with the caller's route of the path when it has one.
  std::expected<void, KernelError> permission_check(std::string_view path, Access access,
                                                    const contracts::OperationContext& ctx,
                                                    const std::optional<RouteResult>* routed) const;
  // The store that keeps the attributes of `path`, or NotSupported where none is kept.
  std::expected<std::shared_ptr<MetaStore>, KernelError> xattr_store(std::string_view path);
  std::expected<std::optional<SysStatResult>, KernelError> stat_lookup(std::string_view path,
                                                                       std::string_view zone_id,
                                                                       bool strict);
  std::vector<std::expected<std::optional<SysStatResult>, KernelError>> stat_batch_lookup(
      const std::vector<std::string>& paths, std::string_view zone_id, bool strict);
  Kernel() = default;

  // Declaration order is the order of release (see ~Kernel).
  std::mutex metadata_sync_mu_;
  std::unordered_map<std::string, std::shared_ptr<MetadataSyncHandle>> metadata_sync_;
  std::shared_ptr<VFSRouter> router_;
  std::shared_ptr<PathTrie> path_trie_ = new_path_trie();
  std::shared_ptr<LockManager> lock_manager_;
  mutable std::shared_mutex metastore_mu_;
  std::shared_ptr<MetaStore> metastore_;
  mutable std::shared_mutex boot_tempdir_mu_;
  std::optional<std::filesystem::path> boot_tempdir_;
  std::uint64_t lock_wait_ms_ = 5000;
  std::uint64_t read_fanout_ = 16;
  std::uint64_t read_byte_cap_ = ~0ull;
  std::uint64_t read_post_hooks_ = 0, write_post_hooks_ = 0, delete_post_hooks_ = 0,
                rename_post_hooks_ = 0;
  mutable std::mutex observers_mu_;
  std::shared_ptr<const std::vector<ObserverEntry>> observers_ =
      std::make_shared<const std::vector<ObserverEntry>>();
  std::atomic<std::uint32_t> observer_kinds_{0};  // the union of the observers' masks
  std::shared_ptr<FileWatchRegistry> file_watches_;
  std::shared_ptr<AgentRegistry> agents_ = new_agent_registry();
  std::shared_ptr<ServiceRegistry> services_;
  std::shared_ptr<PipeManager> pipes_ = new_pipe_manager();  // backends and their wake-ups
  std::shared_ptr<StreamManager> streams_ = new_stream_manager();
  std::shared_ptr<FileHandleCache> file_handles_ = new_file_handle_cache();
  std::chrono::milliseconds metadata_sync_interval_{5000};
  HookRegistry hooks_;
  // Asked on every read of a file another node wrote, set once when the node joins its cluster:
  // a reader takes a pointer without writing a lock every request thread shares.
  RetainedSlot<std::string> self_address_;
  std::unique_ptr<PeerRuntime> peer_runtime_;
  mutable std::shared_mutex peer_client_mu_;
  std::shared_ptr<transport_primitives::PeerBlobClient> peer_client_;
  mutable std::shared_mutex coordinator_mu_;
  std::shared_ptr<DistributedCoordinator> coordinator_;
  mutable std::shared_mutex auth_key_store_mu_;
  std::shared_ptr<AuthKeyStore> auth_key_store_;
  SyntheticViewRegistry synthetic_views_;
  std::atomic<std::shared_ptr<ObjectStore>> federation_cache_;
  std::atomic<bool> reclaims_on_apply_{false};
  std::atomic<std::shared_ptr<const UnsettledContentSink>> unsettled_sink_;
  std::shared_ptr<ContentCache> content_cache_;
  std::atomic<std::shared_ptr<ColdSegmentStore>> cold_segment_store_;
  std::mutex blob_fetcher_mu_;
  std::any blob_fetcher_slot_;
  // Read by the permission check of every call, set at start-up: slots whose loads share no
  // cache line across request threads.
  util::ReadMostly<PermissionProvider> permission_provider_;
  std::mutex permission_stages_mu_;
  util::ReadMostly<const std::vector<std::shared_ptr<PermissionProvider>>> permission_stages_;
  // Read on every call that checks a path, set once at boot.
  RetainedSlot<ZoneCallerCheck> zone_caller_check_;
  RetainedSlot<ZoneServedCheck> zone_served_check_;
  std::atomic<std::shared_ptr<AgentSessionHost>> agent_session_host_;
  std::shared_ptr<PluginLoader> plugins_ = new_plugin_loader();
  mutable std::mutex service_hook_names_mu_;
  std::unordered_map<std::string, std::vector<std::string>> service_hook_names_;
  mutable std::mutex service_observer_names_mu_;
  std::unordered_map<std::string, std::vector<std::string>> service_observer_names_;

  MetaStoreOpener open_metastore_;
};

// The row of a pipe or stream that one node holds in memory names that node ("node:<id>").
bool is_node_owned(const FileMetadata& row);
// The MIME type a replicated stream's row takes when the stream is closed.
inline constexpr std::string_view kClosedStreamMime = "inode/x-closed-stream";

}  // namespace torvi::kernel
