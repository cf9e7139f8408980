/*
 * Checks that the placeholder client answers fetches with one fixed error, whatever the address or
 * content id, empty ones included.
 */
#include "lib/transport_primitives/peer_blob_client.h"

#include <gtest/gtest.h>

#include <memory>

namespace torvi::transport_primitives {
namespace {

TEST(NoopPeerBlobClient, AlwaysFailsAndIgnoresTls) {
  std::shared_ptr<PeerBlobClient> client = std::make_shared<NoopPeerBlobClient>();
  for (const auto& [addr, id] : std::vector<std::pair<std::string, std::string>>{
           {"10.0.0.5:2126", "abc"}, {"", ""}, {"node-b:1", "x/__seg__/1"}}) {
    auto got = client->fetch(addr, id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "PeerBlobClient not installed");
  }
  // TLS material must not change the answer, so the same error is expected afterwards.
  client->install_tls("ca", "cert", "key");
  EXPECT_EQ(client->fetch("a:1", "b").error(), "PeerBlobClient not installed");
}

}  // namespace
}  // namespace torvi::transport_primitives
