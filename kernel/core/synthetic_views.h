// Read-only directories whose listings the kernel computes instead of reading a metastore
// ("/__sys__/locks", "/__sys__/zones", "/__sys__/auth/keys"). Views hold no state: each call
// reads what it lists from the kernel.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvi::kernel {

class Kernel;

struct ViewEntry {
  std::string name;
  bool is_dir = false;
  bool operator==(const ViewEntry&) const = default;
};

class SyntheticViewProvider {
 public:
  virtual ~SyntheticViewProvider() = default;
  // The directory served, without a trailing "/".
  virtual std::string prefix() const = 0;
  // True for views whose entries are records (keys, locks) rather than directories.
  virtual bool view_flag() const = 0;
  // `rest`: the listed path below the prefix, without its leading "/" ("" for the prefix).
  virtual std::vector<ViewEntry> readdir(Kernel& kernel, std::string_view rest) = 0;
};

class SyntheticViewRegistry {
 public:
  // A view for a prefix already served replaces the earlier one and moves to the end.
  void register_view(std::shared_ptr<SyntheticViewProvider> view);
  std::vector<std::shared_ptr<SyntheticViewProvider>> views() const;
  // The view whose prefix is the longest one equal to `path` or a whole-component ancestor of
  // it, with the rest of the path below that prefix.
  std::optional<std::pair<std::shared_ptr<SyntheticViewProvider>, std::string>> find(
      std::string_view path) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<SyntheticViewProvider>> views_;
};

}  // namespace torvi::kernel
