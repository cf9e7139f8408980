// Certificates of one cluster (a server node, node 7, agent "bob"), a federated cluster's node 7
// and a stranger's, and an mTLS client channel to a node server on 127.0.0.1.
#pragma once

#include <grpcpp/channel.h>

#include <memory>

#include "raft/transport/certgen.h"

namespace torvi::raft::transport::testutil {

struct Pki {
  CertAndKey ca;
  CertAndKey server;        // node 1
  CertAndKey node7;         // zone part "alpha": limits nothing
  CertAndKey agent;         // agent "bob"
  CertAndKey foreign_ca;    // named like ours, as every cluster CA is
  CertAndKey foreign_node;  // node 7 of the foreign cluster
  CertAndKey stranger_ca;
  CertAndKey stranger;      // node 7 under a CA nobody registered
  Pki();
};

const Pki& pki();

// A fresh connection presenting `identity` (none when null), trusting our CA.
std::shared_ptr<::grpc::Channel> mtls_client(int port, const CertAndKey* identity);

}  // namespace torvi::raft::transport::testutil
