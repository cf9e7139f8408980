// Replicated streams and pipes: messages kept as entries of the zone's metadata store.
#pragma once

#include <memory>
#include <string_view>

namespace torvi::kernel {

class MetaStore;
class PipeBackend;

// The replicated pipe of `path` over the zone store; none when it cannot be built here.
std::shared_ptr<PipeBackend> make_wal_pipe(std::shared_ptr<MetaStore> store, std::string_view path);

}  // namespace torvi::kernel
