#include "transport/grpc/watch_hub.h"

#include <gtest/gtest.h>

namespace torvi::transport {
namespace {

using namespace std::chrono_literals;

TEST(WatchHub, EventsBetweenWaitsAreKept) {
  WatchHub hub;
  auto sub = hub.subscribe("/dir/*");
  // Nobody waits yet: the events are queued, in order, and only the matching ones.
  hub.on_mutation(kernel::FileEvent::make(kernel::FileEventKind::FileWrite, "/dir/a"));
  hub.on_mutation(kernel::FileEvent::make(kernel::FileEventKind::FileWrite, "/other"));
  hub.on_mutation(kernel::FileEvent::make(kernel::FileEventKind::FileDelete, "/dir/b"));
  auto first = sub->next(0ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path, "/dir/a");
  auto second = sub->next(0ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path, "/dir/b");
  EXPECT_FALSE(sub->next(1ms).has_value());
}

TEST(WatchHub, DroppedSubscriptionsAreForgotten) {
  WatchHub hub;
  auto kept = hub.subscribe("/a");
  { auto gone = hub.subscribe("/a"); }
  EXPECT_EQ(hub.subscriber_count(), 1u);
  hub.on_mutation(kernel::FileEvent::make(kernel::FileEventKind::FileWrite, "/a"));
  EXPECT_TRUE(kept->next(0ms).has_value());
}

// A subscription counts itself among those waiting for events while it lives: with none, a
// mutation need not make its event.
TEST(WatchHub, SubscriptionsCountThemselvesWhileTheyLive) {
  WatchHub hub;
  auto listeners = std::make_shared<kernel::EventListeners>();
  auto before = hub.subscribe("/early");  // subscribed before counting began: never counted
  hub.count_subscriptions_in(listeners);
  EXPECT_FALSE(listeners->any());
  auto a = hub.subscribe("/a");
  auto b = hub.subscribe("/b/*");
  EXPECT_TRUE(listeners->any());
  a.reset();
  EXPECT_TRUE(listeners->any());
  b.reset();
  EXPECT_FALSE(listeners->any());
  before.reset();
  EXPECT_FALSE(listeners->any());
  auto again = hub.subscribe("/a");
  EXPECT_TRUE(listeners->any());
}

}  // namespace
}  // namespace torvi::transport
