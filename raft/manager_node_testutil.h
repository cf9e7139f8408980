// A zone manager on a loopback port of its own, with its "root" zone founded or joined: the node
// of the coordinator tests, alone or several in one process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "raft/raft/temp_dir_testutil.h"
#include "raft/zone_manager.h"

namespace torvi::raft::testing {

struct ManagerNode {
  // `join_root`: this node's "root" is a replica of the peers' root that nobody added yet.
  // `port` 0 takes a free loopback port.
  explicit ManagerNode(std::uint64_t id, std::vector<std::string> peers = {}, bool join_root = false, int port = 0);
  ~ManagerNode();
  ManagerNode(const ManagerNode&) = delete;
  ManagerNode& operator=(const ManagerNode&) = delete;

  bool accepts() const;
  // "id@127.0.0.1:port", as peers name this node.
  std::string member_text() const { return std::to_string(id) + "@" + address; }

  TempDir dir{"coord"};
  std::uint64_t id = 0;
  int port = 0;
  std::string address;
  std::shared_ptr<ZoneManager> zm;
};

}  // namespace torvi::raft::testing
