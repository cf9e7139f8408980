// The three views the kernel registers at construction.
#pragma once

#include "kernel/core/synthetic_views.h"

namespace torvi::kernel {

// "/__sys__/locks": every held advisory lock by its full path (at most 10000).
class LocksView : public SyntheticViewProvider {
 public:
  std::string prefix() const override { return "/__sys__/locks"; }
  bool view_flag() const override { return true; }
  std::vector<ViewEntry> readdir(Kernel& kernel, std::string_view rest) override;
};

// "/__sys__/zones": the zones the coordinator knows, as directories.
class ZonesView : public SyntheticViewProvider {
 public:
  std::string prefix() const override { return "/__sys__/zones"; }
  bool view_flag() const override { return false; }
  std::vector<ViewEntry> readdir(Kernel& kernel, std::string_view rest) override;
};

// "/__sys__/auth/keys": the keys of the API-key store (values are never shown).
class AuthKeysView : public SyntheticViewProvider {
 public:
  std::string prefix() const override { return "/__sys__/auth/keys"; }
  bool view_flag() const override { return true; }
  std::vector<ViewEntry> readdir(Kernel& kernel, std::string_view rest) override;
};

}  // namespace torvi::kernel
