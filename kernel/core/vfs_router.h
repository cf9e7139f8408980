// The kernel's mount table. Mounts are keyed by "/" zone "/" path so that one path can be
// mounted differently per zone; every file-system call turns (path, zone) into a RouteResult:
// the mount that serves it, the path below the mount, and the mount's backend and metastore.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace torvi::kernel {

class ObjectStore;
class MetaStore;

struct MountEntry {
  // Set for federation mounts: the zone the mount belongs to when it differs from the key's.
  std::optional<std::string> zone_id;
  std::shared_ptr<ObjectStore> backend;  // null: metastore-only or peer-served
  std::shared_ptr<MetaStore> metastore;  // null: the kernel's own metastore
  bool is_external = false;
  bool content_addressed = false;
};

struct RouteResult {
  std::string mount_point;  // canonical key of the matched mount
  std::string path;         // below the mount, no leading "/"; "" for the mount itself
  std::string zone_id;      // the entry's zone when set, else the zone asked for
  std::optional<std::string> target_zone_id;
  std::shared_ptr<MetaStore> metastore;
  std::shared_ptr<ObjectStore> backend;
  bool is_external = false;
  bool content_addressed = false;
};

// What a caller fills before mounting; carries the backend and metastore of the new mount.
struct MountOptions {
  std::shared_ptr<ObjectStore> backend;
  std::shared_ptr<MetaStore> metastore;
  MountOptions& with_backend(std::shared_ptr<ObjectStore> b) {
    backend = std::move(b);
    return *this;
  }
  MountOptions& with_metastore(std::shared_ptr<MetaStore> m) {
    metastore = std::move(m);
    return *this;
  }
};

// "/" + zone, or "/" + zone + "/" + path without its leading slashes.
std::string canonicalize_mount_path(std::string_view path, std::string_view zone);
// (zone, inner path): /root/a/b gives (root, /a/b); /root and /root/ give (root, /).
std::pair<std::string, std::string> extract_zone_from_canonical(std::string_view key);

class VFSRouter {
 public:
  VFSRouter();

  // Replacing an existing key keeps the metastore of the entry being replaced (also when that
  // was none): only install_metastore changes a mount's store.
  void add(std::string_view path, std::string_view zone, MountEntry entry);
  void add_federation_mount(std::string_view path, std::string_view zone,
                            std::shared_ptr<ObjectStore> backend, std::string_view mount_zone_id,
                            bool is_external);
  // `key` is used as given (not canonicalised again).
  void install_metastore(std::string_view key, std::shared_ptr<MetaStore> metastore);
  bool remove(std::string_view path, std::string_view zone);

  std::optional<RouteResult> route(std::string_view path, std::string_view zone) const;
  std::optional<MountEntry> entry(std::string_view key) const;
  // Inner paths of every mount below `dir` (all depths) in `zone` or zone "root".
  std::vector<std::string> child_mounts_under(std::string_view dir, std::string_view zone) const;
  std::vector<std::string> canonical_keys() const;
  std::vector<std::pair<std::string, std::shared_ptr<ObjectStore>>> backends() const;
  // Hands every mount's backend to `visit` until it answers true; true when one did. The table
  // seen is the one published when the call started.
  bool any_backend(const std::function<bool(const std::shared_ptr<ObjectStore>&)>& visit) const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using Map = std::unordered_map<std::string, MountEntry, KeyHash, std::equal_to<>>;

  // The table as every route sees it, never changed once published.
  struct Table {
    Map map;
    // A filter over the first segment of every key (the zone, "" for "/"): a route also asks the
    // zone of the mount it found, and most zones mount nothing of their own.
    std::uint64_t segment_bits = 0;
    std::size_t longest_key = 0;  // no key is longer: longer prefixes are not looked up
  };

  // Every route reads the table: one copy per stripe, each with its own reference counts (of the
  // table and of every mount's backend and store), so that the request threads, spread over the
  // stripes, do not all write the same few counters on every call. A change builds the new table
  // and replaces every stripe's copy before it returns: a route that starts after a change
  // returned sees it.
  static constexpr std::size_t kStripes = 16;
  struct alignas(64) Stripe {
    std::atomic<std::shared_ptr<const Table>> table;
  };

  std::shared_ptr<const Table> table() const;
  std::optional<RouteResult> lookup(const Table& t, std::string_view path,
                                    std::string_view zone) const;
  // Makes `master_` what every route sees. Called with `write_mu_` held.
  void publish();

  std::mutex write_mu_;  // one change at a time
  Map master_;           // the table as changes leave it, under `write_mu_`
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace torvi::kernel
