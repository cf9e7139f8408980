#include "kernel/kernel/wal_stream.h"

#include "kernel/core/stream.h"
#include "kernel/kernel/kernel.h"

namespace torvi::kernel {

// Replicated streams need the zone store's stream operations; until those are wired this node
// has no replicated backends and the callers fall back or refuse.
std::shared_ptr<PipeBackend> make_wal_pipe(std::shared_ptr<MetaStore>, std::string_view) {
  return nullptr;
}

std::shared_ptr<StreamBackend> Kernel::make_wal_stream(std::string_view, std::uint64_t) {
  return nullptr;
}

}  // namespace torvi::kernel
