// Entry of the node daemon and operator tool. Until the command line lands it only reports
// its version, so that the build and the run script can be exercised end to end.
#include <cstdio>

namespace {
constexpr const char* kVersion = "v0.1.5";
constexpr int kPluginAbi = 6;
}  // namespace

int main() {
  std::printf("%s (torvi-cluster 0.1.1, plugin-abi %d)\n", kVersion, kPluginAbi);
  return 0;
}
