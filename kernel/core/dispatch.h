// Intercept hooks and the permission provider: the two ways other subsystems police and
// rewrite file-system calls. Hooks run in registration order before (and some after) a call;
// the first refusal ends the walk and becomes PermissionDenied with the hook's own text.
//
// The hook list is held as an immutable snapshot that registration replaces, so a dispatch
// runs hooks without holding any lock and a hook may itself call into the kernel (or register
// hooks) without deadlocking.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kernel/kernel/errors.h"
#include "lib/util/read_mostly.h"

namespace torvi::contracts {
struct OperationContext;
}

namespace torvi::kernel {

// The caller as hooks see it.
struct HookIdentity {
  std::string user_id;
  std::string zone_id;
  std::string agent_id;  // empty when the caller is not an agent
  bool is_admin = false;
  // Set only for a caller of another cluster's trust domain.
  std::optional<std::string> foreign_trust_domain;
  static HookIdentity from(const contracts::OperationContext& ctx);
  bool operator==(const HookIdentity&) const = default;
};

// Call kinds; the numbers are fixed.
enum class HookKind : std::uint8_t {
  WriteBefore = 0,
  WriteAfter = 1,
  ReadBefore = 2,
  Unused = 3,
  Delete = 4,  // before and after
  Rename = 5,  // before and after
};

struct HookContext {
  HookKind kind = HookKind::WriteBefore;
  std::string path;  // a rename's source
  HookIdentity identity;
  // Write before: the content, delivered only to paths a hook's filter asked for.
  std::string content;
  // Write after: the written size and what the write stored.
  std::uint64_t written_size = 0;
  std::optional<std::string> content_id;
  std::optional<std::uint32_t> version;
  // Rename.
  std::string dest_path;
  bool is_directory = false;
};

struct HookPass {};
struct HookRefuse {
  std::string message;
};
struct HookReplace {
  std::string content;
};
using HookVerdict = std::variant<HookPass, HookRefuse, HookReplace>;

class NativeInterceptHook {
 public:
  virtual ~NativeInterceptHook() = default;
  virtual std::string name() const = 0;
  virtual HookVerdict on_pre(const HookContext& ctx) = 0;
  virtual void on_post(const HookContext&) {}
  // Paths that end with this text get the write content in their pre-hook context.
  virtual std::optional<std::string> path_filter() const { return std::nullopt; }
  // Whether the hook ever acts on a read (its answer is fixed for its life). One that says no is
  // not asked about reads, and a read that no hook acts on builds no hook context at all.
  virtual bool sees_reads() const { return true; }
};

// Append adds an entry to a stream and changes nothing already there; a provider that does not
// tell it apart treats it as a write (is_write).
enum class Access : std::uint8_t { Read = 0, Write = 1, Append = 2 };
inline bool is_write(Access access) { return access != Access::Read; }

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  // Allowed, or the error the call returns unchanged.
  virtual std::expected<void, KernelError> check(std::string_view path, Access access,
                                                 const contracts::OperationContext& caller) = 0;
};

// The registered hooks and their path filters, in registration order.
class HookRegistry {
 public:
  struct Snapshot {
    std::vector<std::shared_ptr<NativeInterceptHook>> hooks;
    std::vector<std::string> filters;
  };

  // Registering the same hook twice makes it run twice.
  void add(std::shared_ptr<NativeInterceptHook> hook);
  // Removes every hook with one of these names (plugin unloading).
  void remove_named(const std::vector<std::string>& names);
  std::shared_ptr<const Snapshot> snapshot() const;

  std::expected<void, KernelError> dispatch_pre(const HookContext& ctx) const;
  // The replacement of the last hook that gave one; every hook sees the caller's context.
  std::expected<std::optional<std::string>, KernelError> dispatch_pre_with_replacement(
      const HookContext& ctx) const;
  // As dispatch_pre_with_replacement, for a write of `content`: the content is put into `ctx` only
  // when a filter asks for it (as wants_content says), judged on the same list the hooks then run
  // from, which is taken once.
  std::expected<std::optional<std::string>, KernelError> dispatch_write_pre(
      HookContext& ctx, std::string_view content) const;
  // A hook that throws here is skipped: post-hooks cannot fail the call.
  void dispatch_post(const HookContext& ctx) const;
  // Whether any filter is a suffix of `path`.
  bool wants_content(std::string_view path) const;
  // Whether some registered hook acts on reads; a plain load, no snapshot taken. A registration
  // that returned is seen by every later call.
  bool any_sees_reads() const { return any_sees_reads_.load(std::memory_order_acquire); }

 private:
  static bool wants_content(const Snapshot& snap, std::string_view path);
  static std::expected<std::optional<std::string>, KernelError> run_pre(const Snapshot& snap,
                                                                        const HookContext& ctx);

  mutable std::mutex mu_;  // one change at a time; readers never take it
  // Every read and write of a file takes the snapshot: a shared lock, or a single atomic slot,
  // would have every request thread write the same cache lines on each call.
  util::ReadMostly<const Snapshot> current_{std::make_shared<const Snapshot>()};
  // Follows `current_`, set after it under `mu_`.
  std::atomic<bool> any_sees_reads_{false};
  void publish(std::shared_ptr<const Snapshot> next);
};

}  // namespace torvi::kernel
