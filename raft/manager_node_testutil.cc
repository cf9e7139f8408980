/*
 * Runs a zone manager inside the test process for as long as the object lives: the constructor
 * founds or joins "root" and the destructor shuts the manager down. Setup errors become gtest
 * failures and are not thrown, so a test can go on holding a node whose `zm` is null.
 */
#include "raft/manager_node_testutil.h"

#include <gtest/gtest.h>

#include "lib/transport_primitives/loopback_testutil.h"
#include "raft/running_zone_testutil.h"

namespace torvi::raft::testing {

ManagerNode::ManagerNode(std::uint64_t node_id, std::vector<std::string> peers, bool join_root, int fixed_port)
    : id(node_id) {
  port = fixed_port != 0 ? fixed_port : torvi::testutil::free_port();
  address = "127.0.0.1:" + std::to_string(port);
  ZoneManagerTuning t;
  t.online_processors = [] { return std::optional<long>(2); };
  t.identity_dir = dir.path / "identity";
  // `peers` is moved into the manager below, but founding or joining "root" still needs the list
  // afterwards.
  const std::vector<std::string> peers_copy = peers;
  auto m = ZoneManager::with_node_id_opts("127.0.0.1", id, dir.path / "data", std::move(peers), address, std::nullopt,
                                          address, std::nullopt, std::nullopt, t);
  if (!m) {
    ADD_FAILURE() << m.error().to_string();
    return;
  }
  zm = std::move(*m);
  // Bring-up of "root" is the boot's business; here the test founds it.
  if (join_root) {
    if (auto r = zm->join_zone("root", peers_copy, false); !r) ADD_FAILURE() << r.error().to_string();
  } else if (auto r = zm->create_zone("root", peers_copy); !r) {
    ADD_FAILURE() << r.error().to_string();
  }
}

ManagerNode::~ManagerNode() {
  // Null when the manager could not be built.
  if (!zm) return;
  zm->shutdown();
}

bool ManagerNode::accepts() const { return torvi::testutil::accepts_connections(port); }

}  // namespace torvi::raft::testing
