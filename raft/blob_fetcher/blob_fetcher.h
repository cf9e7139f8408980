// Blob reads for other nodes: a node whose file content lives here asks for it by content id (or
// by a path of the zone "root") through ZoneApiService/ReadBlob. The node server is built before
// the kernel is wired to the zones, so it gets an empty slot that is filled later.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "raft/transport/service_slots.h"

namespace torvi::raft {

class BlobFetcher {
 public:
  virtual ~BlobFetcher() = default;
  // The content, or an error text.
  virtual asio::awaitable<std::expected<std::string, std::string>> read(std::string content_id) = 0;
};

using BlobFetcherSlot = ServiceSlot<BlobFetcher>;

}  // namespace torvi::raft
