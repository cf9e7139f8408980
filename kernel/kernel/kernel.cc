/*
 * Builds and tears down the Kernel, swaps in the parts that arrive after boot, normalises paths,
 * and reads and writes metadata rows. A new kernel starts with a metastore in a private temporary
 * directory and no-op peer client, coordinator and key store, which the setters replace later.
 * Those four parts each sit behind their own mutex, and their getters return a shared_ptr copy, so
 * a caller keeps its object across a swap. Row calls route a path to a mount, use that mount's
 * store if it has one, and otherwise fall back to the kernel's metastore.
 */
#include "kernel/kernel/kernel.h"
#include "kernel/kernel/kernel_parts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "contracts/operation_context.h"
#include "kernel/core/content_cache.h"
#include "kernel/core/lock.h"
#include "kernel/core/local_meta_store.h"
#include "kernel/core/memory_meta_store.h"
#include "kernel/core/recovering_meta_store.h"
#include "kernel/core/service_registry.h"
#include "kernel/hal/auth_key_store.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/peer_runtime.h"
#include "kernel/kernel/views.h"
#include "lib/platform/platform.h"
#include "lib/util/time.h"
#include "lib/transport_primitives/peer_blob_client.h"

namespace torvi::kernel {

namespace {

// The flush has to come before abort(), which runs no destructors or exit handlers: a buffered
// sink would lose the one line that tells why the process died.
[[noreturn]] void fatal(std::string_view what, std::string_view why) {
  spdlog::critical("{}: {}", what, why);
  spdlog::default_logger()->flush();
  std::abort();
}

// ".tmp" and six random letters or digits, created private inside the system's temporary
// directory.
std::expected<std::filesystem::path, std::string> make_boot_tempdir() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::error_code ec;
  // The error_code overload turns a missing temporary directory into a returned error instead of
  // an exception.
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  for (int attempt = 0; attempt < 32; ++attempt) {
    std::string name = ".tmp";
    // Length 10 is ".tmp" plus six characters. If too many bytes of a batch are rejected, the loop
    // draws another batch.
    while (name.size() < 10) {
      std::uint8_t bytes[16];
      if (auto r = platform::fill_random(bytes); !r) return std::unexpected(r.error().message());
      // Byte 61 picks '9', 62 wraps to 'A', and 247, the last one accepted, picks '9' again. The
      // length test ignores what is left of the batch once the name is full.
      for (std::uint8_t b : bytes) {
        // 248 is the largest multiple of 62 below 256: rejecting the rest keeps letters even.
        if (b < 248 && name.size() < 10) name.push_back(kAlphabet[b % kAlphabet.size()]);
      }
    }
    auto dir = base / name;
    // mkdir tests and claims the name in one step, so two processes cannot end up with the same
    // directory. Mode 0700 keeps other users out. Only EEXIST is cured by another name; any other
    // errno ends the search.
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  }
  return std::unexpected("no free name for the boot directory");
}

}  // namespace

// Returns a usable kernel or does not return at all: a failure of the runtime, the directory or
// the store goes to fatal(). The directory has to exist before the store is opened inside it.
std::shared_ptr<Kernel> Kernel::create(KernelOptions options) {
  auto runtime = PeerRuntime::create();
  if (!runtime) fatal("kernel runtime could not be built", runtime.error());

  // Owned by a shared_ptr from the start, because content_id_lookup_fn relies on
  // shared_from_this().
  std::shared_ptr<Kernel> k(new Kernel());
  k->peer_runtime_ = std::move(*runtime);
  k->peer_client_ = std::make_shared<transport_primitives::NoopPeerBlobClient>();

  auto dir = make_boot_tempdir();
  if (!dir) fatal("failed to create kernel boot tempdir", dir.error());
  k->boot_tempdir_ = *dir;

  // The opener is kept as a member because set_metastore_path uses it again for the permanent
  // file.
  k->open_metastore_ = options.open_metastore ? std::move(options.open_metastore)
                                              : MetaStoreOpener(open_recovering_local_meta_store);
  auto store = k->open_metastore_(*dir / "meta.vesk");
  if (!store) fatal("failed to open kernel boot LocalMetaStore", store.error());
  k->metastore_ = std::move(*store);

  k->router_ = std::make_shared<VFSRouter>();
  k->lock_manager_ = std::make_shared<LockManager>();
  k->file_watches_ = std::make_shared<FileWatchRegistry>();
  k->services_ = std::make_shared<ServiceRegistry>();
  k->lock_wait_ms_ = options.lock_wait_ms;
  k->metadata_sync_interval_ = options.metadata_sync_interval;
  k->read_fanout_ = options.read_fanout;
  k->read_byte_cap_ = options.read_byte_cap;
  k->content_cache_ =
      std::make_shared<ContentCache>(options.content_cache_bytes, options.content_cache_entry_bytes);
  // No-op objects rather than null pointers, so coordinator() and auth_key_store() have something
  // to return before the real ones are wired.
  k->coordinator_ = std::make_shared<NoopDistributedCoordinator>();
  k->auth_key_store_ = std::make_shared<NoopAuthKeyStore>();

  k->synthetic_views_.register_view(std::make_shared<LocksView>());
  k->synthetic_views_.register_view(std::make_shared<ZonesView>());
  k->synthetic_views_.register_view(std::make_shared<AuthKeysView>());
  return k;
}

Kernel::~Kernel() {
  // The runtime goes first, on a thread of its own: this destructor may run on one of the
  // runtime's workers, which must not wait for itself.
  release_peer_runtime(std::move(peer_runtime_));
  // Then the parts that hold stores, files and threads, in declaration order; the boot
  // directory goes after the store that lives in it. The rest follow as members.
  {
    std::lock_guard lock(metadata_sync_mu_);
    metadata_sync_.clear();
  }
  router_.reset();
  path_trie_.reset();
  lock_manager_.reset();
  {
    // This drops only the kernel's own reference; a caller still holding a copy from metastore()
    // keeps the store open.
    std::unique_lock lock(metastore_mu_);
    metastore_.reset();
  }
  std::optional<std::filesystem::path> dir;
  {
    std::unique_lock lock(boot_tempdir_mu_);
    dir = std::exchange(boot_tempdir_, std::nullopt);
  }
  if (dir) {
    // The error_code overload reports file-system errors without throwing. An exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
}

// ---- late wiring ----------------------------------------------------------------------------

void Kernel::set_federation_cache(std::shared_ptr<ObjectStore> backend) {
  // The exchange succeeds only while the cell is still null, so of several concurrent callers
  // exactly one is kept, and the others' backends are ignored.
  std::shared_ptr<ObjectStore> expected;
  if (!federation_cache_.compare_exchange_strong(expected, backend)) {
    spdlog::debug("federation cache already wired; keeping the first backend");
  }
}

std::shared_ptr<ObjectStore> Kernel::federation_cache() const { return federation_cache_.load(); }

void Kernel::set_distributed_coordinator(std::shared_ptr<DistributedCoordinator> coordinator) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the mutex is
  // released first and the old coordinator is dropped after. If this was the last reference, its
  // destructor can call coordinator() without deadlock.
  std::shared_ptr<DistributedCoordinator> old;
  std::unique_lock lock(coordinator_mu_);
  old = std::exchange(coordinator_, std::move(coordinator));
}

std::shared_ptr<DistributedCoordinator> Kernel::coordinator() const {
  std::shared_lock lock(coordinator_mu_);
  return coordinator_;
}

void Kernel::set_auth_key_store(std::shared_ptr<AuthKeyStore> store) {
  // Outlives the lock, as in set_distributed_coordinator, so the old store is released with the
  // mutex free.
  std::shared_ptr<AuthKeyStore> old;
  std::unique_lock lock(auth_key_store_mu_);
  old = std::exchange(auth_key_store_, std::move(store));
}

std::shared_ptr<AuthKeyStore> Kernel::auth_key_store() const {
  std::shared_lock lock(auth_key_store_mu_);
  return auth_key_store_;
}

void Kernel::set_peer_client(std::shared_ptr<transport_primitives::PeerBlobClient> client) {
  // Outlives the lock for the same reason as in the two setters above.
  std::shared_ptr<transport_primitives::PeerBlobClient> old;
  std::unique_lock lock(peer_client_mu_);
  old = std::exchange(peer_client_, std::move(client));
}

std::shared_ptr<transport_primitives::PeerBlobClient> Kernel::peer_client_arc() const {
  std::shared_lock lock(peer_client_mu_);
  return peer_client_;
}

void Kernel::set_self_address(std::string address) {
  self_address_.set(std::make_shared<const std::string>(std::move(address)));
}

std::optional<std::string> Kernel::self_address_string() const {
  if (const std::string* self = self_address_.get()) return *self;
  return std::nullopt;
}

// False until an address has been set. The comparison is byte for byte, so another spelling of the
// same host does not match.
bool Kernel::is_self_address(std::string_view address) const {
  const std::string* self = self_address_.get();
  return self && *self == address;
}

void Kernel::set_permission_provider(std::shared_ptr<PermissionProvider> provider) {
  permission_provider_.store(std::move(provider));
}

// A second stash replaces a value that nobody has taken yet.
void Kernel::stash_blob_fetcher_slot(std::any value) {
  std::lock_guard lock(blob_fetcher_mu_);
  blob_fetcher_slot_ = std::move(value);
}

// Hands the value over once: the slot is left empty, and a second call gets an std::any without a
// value.
std::any Kernel::take_blob_fetcher_slot() {
  std::lock_guard lock(blob_fetcher_mu_);
  return std::exchange(blob_fetcher_slot_, std::any{});
}

rt::Handle Kernel::runtime_handle() const { return peer_runtime().handle(); }

// A missing runtime is treated as a broken invariant, not as an error to return, so callers can
// use the reference without a check.
PeerRuntime& Kernel::peer_runtime() const {
  if (!peer_runtime_) fatal("kernel runtime present for the Kernel's lifetime", "taken");
  return *peer_runtime_;
}

// The returned function holds a strong reference, so the kernel lives at least as long as the
// callback. Storing it in something the kernel itself owns would form a cycle and keep both alive.
// The zone is moved into the closure, so the caller's string need not survive.
std::function<std::optional<std::string>(std::string_view)> Kernel::content_id_lookup_fn(
    std::string zone_id) {
  return [self = shared_from_this(), zone = std::move(zone_id)](std::string_view path) {
    return self->lookup_content_id(path, zone);
  };
}

// No route, no row, a failed read and an empty content id all give nullopt; a caller cannot tell
// them apart here.
std::optional<std::string> Kernel::lookup_content_id(std::string_view path,
                                                     std::string_view zone_id) {
  auto route = router_->route(path, zone_id);
  if (!route) return std::nullopt;
  auto row = route_metastore_get(*route, path);
  if (!row || !row->content_id || row->content_id->empty()) return std::nullopt;
  return row->content_id;
}

// The new store is opened before anything is changed, so on failure the kernel goes on with the
// old one and the boot directory stays.
std::expected<void, KernelError> Kernel::set_metastore_path(const std::filesystem::path& file) {
  auto store = open_metastore_(file);
  if (!store) return std::unexpected(KernelError::io("LocalMetaStore: " + store.error()));
  std::shared_ptr<MetaStore> old;
  {
    std::unique_lock lock(metastore_mu_);
    old = std::exchange(metastore_, std::move(*store));
  }
  // The old store is let go outside the lock, so readers do not wait for it to close, and before
  // the directory is removed, since the boot store's file lies in there.
  old.reset();
  std::optional<std::filesystem::path> dir;
  {
    std::unique_lock lock(boot_tempdir_mu_);
    // Taking the path out leaves nullopt behind, so a later call swaps the store but has no
    // directory to remove.
    dir = std::exchange(boot_tempdir_, std::nullopt);
  }
  if (dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
  }
  return {};
}

std::shared_ptr<MetaStore> Kernel::metastore() const {
  std::shared_lock lock(metastore_mu_);
  return metastore_;
}

std::optional<std::filesystem::path> Kernel::boot_tempdir() const {
  std::shared_lock lock(boot_tempdir_mu_);
  return boot_tempdir_;
}

// ---- routing --------------------------------------------------------------------------------

std::string Kernel::zone_for_path(std::string_view path) const {
  // The lookup starts in the root zone and answers with the zone of the route it finds; a path
  // without a route counts as "root".
  auto r = router_->route(path, "root");
  return r ? r->zone_id : std::string("root");
}

// An empty string means no route. store_for_mount_point accepts it and, when no mount entry with a
// store matches, uses the kernel's metastore.
std::string Kernel::route_mount_point(std::string_view path, std::string_view zone) const {
  auto r = router_->route(path, zone);
  return r ? r->mount_point : std::string();
}

// ---- path check and metadata rows -----------------------------------------------------------

std::expected<void, KernelError> check_path(std::string_view path) {
  if (path.empty()) return std::unexpected(KernelError::invalid_path("Path cannot be empty"));
  if (path.front() != '/') {
    return std::unexpected(KernelError::invalid_path("Path must start with /"));
  }
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(KernelError::invalid_path("Path contains null byte"));
  }
  // Compares whole components, so "/a/.." is refused while "/a..b" passes. For "/a/" the last
  // round starts at 3, the path's length, and sees an empty component; the bound is <= because
  // substr allows that position.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") {
      return std::unexpected(
          KernelError::invalid_path("Path contains parent directory reference (..)"));
    }
    start = end + 1;
  }
  return {};
}

// Drops empty and "." components, so "/a//./b/" becomes "/a/b". A ".." is refused by check_path
// and not resolved. Both length limits count bytes and apply to the result, so redundant slashes
// in the input do not use up the allowance.
std::expected<std::string, KernelError> canonical_path(std::string_view path) {
  if (auto ok = check_path(path); !ok) return std::unexpected(std::move(ok.error()));
  std::string out;
  // The cap keeps an oversized input from reserving memory for a result that would be refused
  // anyway.
  out.reserve(std::min(path.size(), kMaxPathBytes + 1));
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(i, end - i);
    i = end;
    if (component == ".") continue;
    if (component.size() > kMaxPathComponentBytes) {
      return std::unexpected(KernelError::invalid_path(
          "Path component longer than " + std::to_string(kMaxPathComponentBytes) + " bytes"));
    }
    // The 1 is the slash that goes in front of the component. Testing before appending means the
    // output cannot grow past the limit.
    if (out.size() + 1 + component.size() > kMaxPathBytes) {
      return std::unexpected(KernelError::invalid_path("Path longer than " +
                                                       std::to_string(kMaxPathBytes) + " bytes"));
    }
    out.push_back('/');
    out.append(component);
  }
  // Nothing is left of inputs such as "//" or "/.", which both mean the root.
  if (out.empty()) out.push_back('/');
  return out;
}

namespace {

// Whether canonical_path, when it accepts `path`, gives it back unchanged: one "/" before every
// component, none empty or ".", no "/" at the end ("/" itself aside). `longest` gets the length
// of the longest component.
bool canonical_form(std::string_view path, std::size_t& longest) {
  longest = 0;
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t i = 0;
  while (i < path.size()) {
    // i stands on a slash, so the search starts one further on. In "/a/b" the first round has i =
    // 0 and end = 2 and yields "a"; the next has i = 2 and end = 4 and yields "b". A ".." counts
    // as well-formed here, and refusing it is left to check_path.
    std::size_t end = path.find('/', i + 1);
    if (end == std::string_view::npos) end = path.size();
    const auto component = path.substr(i + 1, end - i - 1);
    if (component.empty() || component == ".") return false;
    longest = std::max(longest, component.size());
    i = end;
  }
  return true;
}

}  // namespace

// Avoids an allocation when the path is already canonical. The result points either into path or
// into storage, so both must stay alive and unchanged while it is used.
std::expected<std::string_view, KernelError> canonical_path_view(std::string_view path,
                                                                 std::string& storage) {
  std::size_t longest = 0;
  // A path that misses any of these tests goes through canonical_path, which either repairs it or
  // supplies the exact error.
  if (canonical_form(path, longest) && longest <= kMaxPathComponentBytes &&
      path.size() <= kMaxPathBytes && check_path(path)) {
    return path;
  }
  auto canonical = canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  storage = std::move(*canonical);
  return std::string_view(storage);
}

std::string_view canonical_or_same_view(std::string_view path, std::string& storage) {
  // A path in that form comes back as it is, whether canonical_path accepts it or not.
  std::size_t longest = 0;
  if (canonical_form(path, longest)) return path;
  storage = canonical_or_same(path);
  return storage;
}

// The first path's error wins; the second is not examined until the first has passed.
std::expected<std::pair<std::string, std::string>, KernelError> canonical_path_pair(
    std::string_view first, std::string_view second) {
  auto a = canonical_path(first);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = canonical_path(second);
  if (!b) return std::unexpected(std::move(b.error()));
  return std::pair{std::move(*a), std::move(*b)};
}

// For callers that cannot report an error: a path canonical_path refuses comes back unchanged, so
// the result is not proof of a valid path.
std::string canonical_or_same(std::string_view path) {
  auto canonical = canonical_path(path);
  return canonical ? std::move(*canonical) : std::string(path);
}

// Three outcomes: an empty optional for a row that is not a link, the target for a usable link,
// and PermissionDenied for a link with no target or one naming itself. The self-loop test compares
// strings exactly, so path should be in the same form as the stored target.
std::expected<std::optional<std::string>, KernelError> dt_link_target(std::string_view path,
                                                                      const FileMetadata& row) {
  if (row.entry_type != DT_LINK) return std::optional<std::string>{};
  if (!row.link_target) {
    return std::unexpected(
        KernelError::permission_denied("DT_LINK at " + std::string(path) + " has no link_target"));
  }
  if (*row.link_target == path) {
    return std::unexpected(
        KernelError::permission_denied("DT_LINK self-loop at " + std::string(path)));
  }
  return row.link_target;
}

FileMetadata Kernel::new_file_metadata(std::string_view path, std::string_view zone_id,
                                       std::uint8_t entry_type, std::uint64_t size,
                                       std::optional<std::string> content_id, std::uint64_t gen,
                                       std::uint32_t version, std::optional<std::string> mime_type,
                                       std::optional<std::int64_t> created_at_ms,
                                       std::optional<std::int64_t> modified_at_ms) const {
  FileMetadata m;
  m.path = std::string(path);
  m.zone_id = std::string(zone_id);
  m.entry_type = entry_type;
  m.size = size;
  m.content_id = std::move(content_id);
  m.gen = gen;
  m.version = version;
  m.mime_type = std::move(mime_type);
  m.created_at_ms = created_at_ms;
  m.modified_at_ms = modified_at_ms;
  // Stamps the row with this node's address; the field stays empty until set_self_address has been
  // called.
  m.last_writer_address = self_address_string();
  return m;
}

// The one place where the fallback for a mount point is decided. The result can still be null,
// which callers have to check.
std::shared_ptr<MetaStore> Kernel::store_for_mount_point(std::string_view mount_point) const {
  if (auto entry = router_->entry(mount_point); entry && entry->metastore) return entry->metastore;
  return metastore();
}

// An error means the store is absent or failed, while success with an empty optional is the
// store's answer that it has no row.
std::expected<std::optional<FileMetadata>, KernelError> Kernel::metastore_get(
    std::string_view path) {
  auto store = store_for_mount_point(route_mount_point(path, "root"));
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  auto r = store->get(path);
  if (!r) {
    return std::unexpected(KernelError::io("metastore_get(" + std::string(path) +
                                           "): " + r.error().to_string()));
  }
  return std::move(*r);
}

std::expected<void, KernelError> Kernel::metastore_put(std::string_view path, FileMetadata row) {
  // Read before the row is moved into the store. The row's own zone steers the routing, whereas
  // metastore_get and metastore_delete route from "root".
  const std::string zone = row.zone_id.value_or("root");
  // The key and the path inside the row must agree, so whatever path the caller left in it is
  // overwritten.
  row.path = std::string(path);
  auto store = store_for_mount_point(route_mount_point(path, zone));
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  auto r = store->put(path, std::move(row));
  if (!r) {
    // store_write_error receives the store's error as well as the text, unlike the read path,
    // which reduces a failure to an IOError message.
    return std::unexpected(store_write_error(
        "metastore_put(" + std::string(path) + "): " + r.error().to_string(), r.error()));
  }
  return {};
}

std::expected<bool, KernelError> Kernel::metastore_delete(std::string_view path) {
  auto store = store_for_mount_point(route_mount_point(path, "root"));
  if (!store) return std::unexpected(KernelError::io("no metastore wired"));
  auto r = store->remove(path);
  if (!r) {
    return std::unexpected(store_write_error(
        "metastore_delete(" + std::string(path) + "): " + r.error().to_string(), r.error()));
  }
  return *r;
}

// A failed read looks the same as a missing row. Callers that must tell the two apart need
// metastore_get, which reports the failure.
std::optional<FileMetadata> Kernel::route_metastore_get(const RouteResult& route,
                                                        std::string_view path) {
  // The route's own store is used through the route's handle: a copy of it would be a write to
  // the one reference count that every reader of the mount shares.
  std::shared_ptr<MetaStore> kernel_store;
  // Taken only when the mount has no store of its own. The local copy keeps the kernel's store
  // alive during the call, even if set_metastore_path swaps it meanwhile.
  if (!route.metastore) kernel_store = metastore();
  MetaStore* store = route.metastore ? route.metastore.get() : kernel_store.get();
  if (!store) return std::nullopt;
  auto r = store->get(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Picks the store as route_metastore_get does. Having no store at all counts as success, but here
// a store's failure is passed on, as IOError.
std::expected<void, KernelError> Kernel::route_catch_up(const RouteResult& route) {
  std::shared_ptr<MetaStore> kernel_store;
  if (!route.metastore) kernel_store = metastore();
  MetaStore* store = route.metastore ? route.metastore.get() : kernel_store.get();
  if (!store) return {};
  if (auto r = store->catch_up(); !r)
    return std::unexpected(KernelError::io(r.error().to_string()));
  return {};
}

// False covers a missing store and a failed lookup as well as an absent row.
bool Kernel::mount_point_has_row(std::string_view mount_point, std::string_view path) {
  auto store = store_for_mount_point(mount_point);
  if (!store) return false;
  auto r = store->exists(path);
  return r && *r;
}

// Only a mount's own store is asked. A path without a route, or one served by the kernel's
// metastore, gives nullopt, so that answer does not show that the path exists.
std::optional<KernelError> Kernel::path_unavailable(std::string_view path, std::string_view zone_id) {
  auto route = router_->route(path, zone_id);
  if (!route || !route->metastore) return std::nullopt;
  if (auto why = route->metastore->unavailable()) return KernelError::backend(why->message());
  return std::nullopt;
}

bool Kernel::route_has_children(const RouteResult& route, std::string_view path) {
  auto store = route.metastore ? route.metastore : metastore();
  if (!store) return false;
  // The added slash separates children from siblings: for "/a" the store is asked about "/a/",
  // which "/ab" does not start with.
  auto r = store->list(std::string(path) + "/");
  return r && !r->empty();
}

}  // namespace torvi::kernel
