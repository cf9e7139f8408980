#include "auth/slot_store.h"

#include <gtest/gtest.h>

#include "auth/memory_store_testutil.h"

namespace torvi::auth {
namespace {

TEST(KernelSlotStore, FollowsTheKernelsSlot) {
  auto kernel = kernel::Kernel::create();
  auto store = KernelSlotStore::new_arc(kernel);

  // The placeholder: reads are empty, writes refused with its text.
  EXPECT_EQ(*store->get("k"), std::optional<std::string>{});
  EXPECT_TRUE(store->list()->empty());
  const std::string none = ": no auth key store installed (host binary did not wire one at boot)";
  EXPECT_EQ(store->put("k", "v").error().to_string(), "auth key store unavailable: put" + none);
  EXPECT_EQ(store->put_if_absent("k", "v").error().to_string(), "auth key store unavailable: put" + none);
  EXPECT_EQ(store->remove("k").error().to_string(), "auth key store unavailable: delete" + none);

  auto first = std::make_shared<testutil::MemoryStore>();
  kernel->set_auth_key_store(first);
  ASSERT_TRUE(store->put("k", "v1"));
  EXPECT_EQ(*store->get("k"), std::optional<std::string>("v1"));
  EXPECT_EQ(*store->put_if_absent("k", "v2"), false);
  EXPECT_EQ(first->entries().at("k"), "v1");
  EXPECT_EQ(first->own_put_if_absent.load(), 1);  // the installed store's own, not get + put
  EXPECT_EQ(*store->put_if_absent("j", "w"), true);
  EXPECT_EQ(store->list()->size(), 2u);

  // The last store installed wins, for calls through the existing slot store.
  auto second = std::make_shared<testutil::MemoryStore>();
  kernel->set_auth_key_store(second);
  EXPECT_EQ(*store->get("k"), std::optional<std::string>{});
  ASSERT_TRUE(store->put("x", "y"));
  EXPECT_EQ(second->entries().size(), 1u);
  EXPECT_EQ(first->entries().size(), 2u);
  ASSERT_TRUE(store->remove("x"));
  EXPECT_TRUE(second->entries().empty());
}

}  // namespace
}  // namespace torvi::auth
