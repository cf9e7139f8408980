#include "transport/peer_gate.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "lib/rt/runtime.h"

namespace torvi::transport {
namespace {

using namespace std::chrono_literals;
using Entered = std::expected<PeerGate::Pass, std::string>;

class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = rt::Runtime::create({.name = "gate-test", .worker_threads = 2});
    ASSERT_TRUE(r);
    runtime_ = std::move(*r);
  }
  void TearDown() override { runtime_->shutdown(); }

  // Limits that never end a wait by themselves unless a test lowers them.
  static PeerGateOptions patient() {
    PeerGateOptions o;
    o.max_in_flight = 2;
    o.max_wait = 60s;
    o.stall_after = 60s;
    o.pass_over_for = 60s;
    return o;
  }

  std::future<Entered> enter(const std::shared_ptr<PeerGate>& g, const std::string& peer) {
    return runtime_->handle().spawn([g, peer]() -> asio::awaitable<Entered> { co_return co_await g->enter(peer); });
  }
  Entered now(const std::shared_ptr<PeerGate>& g, const std::string& peer) {
    auto f = enter(g, peer);
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "enter did not end";
      std::abort();
    }
    return f.get();
  }

  std::unique_ptr<rt::Runtime> runtime_;
};

// Calls `pred` until it holds (never again after that), for at most 10 s.
template <typename P>
bool eventually(P pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
}

bool ready(std::future<Entered>& f) { return f.wait_for(0s) == std::future_status::ready; }

// At most max_in_flight calls go out to one peer; the next waits and takes the place of the first
// call that ends, whatever its outcome taught. Another address is another peer.
TEST_F(Gate, PlacesAreBoundedPerPeerAndPassOnInOrder) {
  auto g = PeerGate::make(patient());
  auto a1 = now(g, "a");
  auto a2 = now(g, "a");
  ASSERT_TRUE(a1 && a2);
  // One after the other: two enters spawned together may join the line in either order.
  auto a3 = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 1; }));
  auto a4 = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 2; }));
  EXPECT_FALSE(ready(a3) || ready(a4));
  ASSERT_TRUE(now(g, "b"));  // its own places
  EXPECT_EQ(g->in_flight("a"), 2u);

  a1->answered();
  ASSERT_EQ(a3.wait_for(10s), std::future_status::ready);
  auto p3 = a3.get();
  ASSERT_TRUE(p3) << p3.error();
  EXPECT_FALSE(ready(a4));
  { auto dropped = std::move(*a2); }  // a call given up without an outcome still gives its place back
  ASSERT_EQ(a4.wait_for(10s), std::future_status::ready);
  auto p4 = a4.get();
  ASSERT_TRUE(p4) << p4.error();
  EXPECT_EQ(g->in_flight("a"), 2u);
  EXPECT_EQ(g->waiting("a"), 0u);
  EXPECT_FALSE(g->passed_over("a"));
}

// Each way a call is refused without reaching the peer, and the text it gets.
TEST_F(Gate, CallsAreRefusedAtOnceOrAfterABoundedWait) {
  struct Case {
    const char* what;
    PeerGateOptions options;
    std::string starts;
  };
  PeerGateOptions short_wait = patient();
  short_wait.max_wait = 50ms;
  PeerGateOptions stall = patient();
  stall.stall_after = 50ms;
  PeerGateOptions full_line = patient();
  full_line.max_waiting = 0;
  const std::vector<Case> cases = {
      {"no place freed within the wait", short_wait, "peer busy: no call of 2 in flight ended within 50 ms"},
      {"every call out unanswered for the stall time", stall, "peer not answering: 2 calls unanswered for "},
      {"the line is full", full_line, "peer busy: 2 calls in flight and 0 waiting"},
  };
  for (const auto& c : cases) {
    auto g = PeerGate::make(c.options);
    auto a1 = now(g, "a");
    auto a2 = now(g, "a");
    ASSERT_TRUE(a1 && a2) << c.what;
    if (c.options.stall_after < 1s) std::this_thread::sleep_for(c.options.stall_after + 20ms);
    auto refused = now(g, "a");
    ASSERT_FALSE(refused) << c.what;
    EXPECT_TRUE(refused.error().starts_with(c.starts)) << c.what << ": " << refused.error();
    EXPECT_EQ(g->waiting("a"), 0u) << c.what;
    EXPECT_EQ(g->in_flight("a"), 2u) << c.what;
  }
}

// A caller that waits on its own thread stands in the same line as the coroutines: places pass
// on in the order the calls lined up, whichever way each waits, and a pass-over refuses it with
// the same text as them.
TEST_F(Gate, ThreadsAndCoroutinesWaitInOneLine) {
  auto g = PeerGate::make(patient());
  auto a1 = now(g, "a");
  auto a2 = now(g, "a");
  ASSERT_TRUE(a1 && a2);
  auto first = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 1; }));
  auto second = std::async(std::launch::async, [g] { return g->wait_enter("a"); });
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 2; }));
  auto third = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 3; }));

  a1->answered();
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  auto p1 = first.get();
  ASSERT_TRUE(p1) << p1.error();
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  a2->answered();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
  auto p2 = second.get();
  ASSERT_TRUE(p2) << p2.error();
  EXPECT_FALSE(ready(third));

  { auto dropped = std::move(*p1); }
  ASSERT_EQ(third.wait_for(10s), std::future_status::ready);
  auto p3 = third.get();
  ASSERT_TRUE(p3) << p3.error();
  auto fourth = std::async(std::launch::async, [g] { return g->wait_enter("a"); });
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 1; }));
  // The third went out after the peer's last answer: left unanswered, it passes the peer over.
  p3->unanswered();
  ASSERT_TRUE(g->passed_over("a"));
  auto passed_over = [](Entered w) {
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("peer not answering: passed over for another ")) << w.error();
  };
  ASSERT_EQ(fourth.wait_for(10s), std::future_status::ready);
  passed_over(fourth.get());
  passed_over(g->wait_enter("a"));
  EXPECT_EQ(g->waiting("a"), 0u);
}

// A caller that waits without a thread or a coroutine stands in the same line: it is called on its
// own thread when decided at once, on the thread that gives a place back when it is handed one,
// and on the timer's runtime when its wait runs out, each time once, with the same texts.
TEST_F(Gate, ACallerWaitingForACallStandsInTheSameLineAndIsCalledWhereItsTurnComes) {
  struct Told {
    std::promise<std::pair<Entered, std::thread::id>> promise;
    std::future<std::pair<Entered, std::thread::id>> future = promise.get_future();
    std::atomic<int> calls = 0;
  };
  auto enter_then = [&](const std::shared_ptr<PeerGate>& g, Told& told) {
    g->enter_then("a", runtime_->handle().executor(), [&told](Entered e) {
      if (++told.calls == 1) told.promise.set_value({std::move(e), std::this_thread::get_id()});
    });
  };
  const auto here = std::this_thread::get_id();
  PeerGateOptions short_wait = patient();
  short_wait.max_wait = 50ms;
  PeerGateOptions full_line = patient();
  full_line.max_waiting = 0;

  auto g = PeerGate::make(patient());
  Told free_place;
  enter_then(g, free_place);
  ASSERT_EQ(free_place.future.wait_for(0s), std::future_status::ready);
  auto [a1, on1] = free_place.future.get();
  ASSERT_TRUE(a1) << a1.error();
  EXPECT_EQ(on1, here);
  auto a2 = now(g, "a");
  ASSERT_TRUE(a2);
  Told waits;
  enter_then(g, waits);
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 1; }));
  auto behind = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 2; }));
  EXPECT_EQ(waits.future.wait_for(0s), std::future_status::timeout);
  std::thread([&] { a2->answered(); }).join();
  ASSERT_EQ(waits.future.wait_for(0s), std::future_status::ready);
  auto [handed, on2] = waits.future.get();
  ASSERT_TRUE(handed) << handed.error();
  EXPECT_NE(on2, here);  // the thread that gave the place back
  EXPECT_FALSE(ready(behind));
  a1->answered();
  ASSERT_EQ(behind.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(behind.get());

  for (const auto& [options, text] : std::vector<std::pair<PeerGateOptions, std::string>>{
           {short_wait, "peer busy: no call of 2 in flight ended within 50 ms"},
           {full_line, "peer busy: 2 calls in flight and 0 waiting"}}) {
    auto full = PeerGate::make(options);
    auto b1 = now(full, "a");
    auto b2 = now(full, "a");
    ASSERT_TRUE(b1 && b2);
    Told refused;
    enter_then(full, refused);
    ASSERT_EQ(refused.future.wait_for(10s), std::future_status::ready) << text;
    auto [e, on] = refused.future.get();
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error(), text);
    EXPECT_EQ(on == here, options.max_waiting == 0) << text;
    EXPECT_EQ(full->waiting("a"), 0u);
    b1->answered();
    EXPECT_EQ(refused.calls.load(), 1) << text;
  }
}

// Waiters that came in at different times are each refused once their own wait has run out, not
// with the first: whether they wait as a coroutine, with a handler, or timed on another runtime.
TEST_F(Gate, EachWaiterInLineIsRefusedOnlyOnceItsOwnWaitHasRunOut) {
  using SteadyClock = std::chrono::steady_clock;
  enum class Way { Handler, Coroutine, HandlerElsewhere };
  PeerGateOptions o = patient();
  o.max_in_flight = 1;
  o.max_wait = 300ms;
  auto g = PeerGate::make(o);
  auto held = now(g, "a");
  ASSERT_TRUE(held);
  auto made = rt::Runtime::create({.name = "gate-other", .worker_threads = 1});
  ASSERT_TRUE(made);
  std::unique_ptr<rt::Runtime> other = std::move(*made);
  struct Waiter {
    Way way;
    SteadyClock::time_point entered{};
    std::shared_ptr<std::promise<std::pair<Entered, SteadyClock::time_point>>> told =
        std::make_shared<std::promise<std::pair<Entered, SteadyClock::time_point>>>();
  };
  std::vector<Waiter> line{{Way::Handler}, {Way::Coroutine}, {Way::HandlerElsewhere}, {Way::Handler}};
  std::vector<std::future<std::pair<Entered, SteadyClock::time_point>>> answers;
  for (Waiter& w : line) {
    answers.push_back(w.told->get_future());
    w.entered = SteadyClock::now();
    auto told = w.told;
    auto tell = [told](Entered e) { told->set_value({std::move(e), SteadyClock::now()}); };
    if (w.way == Way::Coroutine) {
      (void)runtime_->handle().spawn([g, tell]() -> asio::awaitable<void> { tell(co_await g->enter("a")); });
    } else {
      g->enter_then("a", (w.way == Way::Handler ? runtime_ : other)->handle().executor(), tell);
    }
    std::this_thread::sleep_for(100ms);
  }
  for (std::size_t i = 0; i < line.size(); ++i) {
    ASSERT_EQ(answers[i].wait_for(10s), std::future_status::ready) << "waiter " << i;
    auto [e, at] = answers[i].get();
    ASSERT_FALSE(e) << "waiter " << i;
    EXPECT_EQ(e.error(), "peer busy: no call of 1 in flight ended within 300 ms") << i;
    EXPECT_GE(at - line[i].entered, 300ms) << "waiter " << i << " was refused before its wait ran out";
  }
  EXPECT_EQ(g->waiting("a"), 0u);
  other->shutdown();
}

// A call the peer left unanswered passes it over: the calls in line and every new one are
// refused at once; after the pass-over one call at a time tries it, and its answer opens it again.
TEST_F(Gate, APeerThatLeftACallUnansweredIsPassedOverThenTriedByOneCall) {
  PeerGateOptions o = patient();
  o.pass_over_for = 200ms;
  auto g = PeerGate::make(o);
  auto a1 = now(g, "a");
  auto a2 = now(g, "a");
  ASSERT_TRUE(a1 && a2);
  auto waiting = enter(g, "a");
  ASSERT_TRUE(eventually([&] { return g->waiting("a") == 1; }));

  a1->unanswered();
  EXPECT_TRUE(g->passed_over("a"));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("peer not answering: passed over for another ")) << w.error();
  auto refused = now(g, "a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("peer not answering: passed over for another ")) << refused.error();
  ASSERT_TRUE(now(g, "b"));  // others are not concerned

  // The second call ends unanswered too: the peer stays passed over.
  a2->unanswered();
  ASSERT_TRUE(eventually([&] {
    auto probe = now(g, "a");
    if (!probe) return false;
    // One call tries the peer; the others are still refused meanwhile.
    auto other = now(g, "a");
    EXPECT_FALSE(other);
    if (!other) {
      EXPECT_EQ(other.error(), "peer not answering: passed over while one call tries it again");
    }
    probe->answered();
    return true;
  }));
  EXPECT_FALSE(g->passed_over("a"));
  auto again = now(g, "a");
  ASSERT_TRUE(again) << again.error();
  auto another = now(g, "a");
  ASSERT_TRUE(another) << another.error();
}

// A call that went out before the peer's latest answer says nothing new when it ends unanswered:
// the peer answered since, so it is not passed over. A probe that fails passes it over again.
TEST_F(Gate, OnlyFailuresNewerThanTheLatestAnswerPassAPeerOver) {
  PeerGateOptions o = patient();
  o.pass_over_for = 50ms;
  auto g = PeerGate::make(o);
  auto old_call = now(g, "a");
  ASSERT_TRUE(old_call);
  std::this_thread::sleep_for(2ms);
  auto answered = now(g, "a");
  ASSERT_TRUE(answered);
  answered->answered();
  old_call->unanswered();
  EXPECT_FALSE(g->passed_over("a"));

  auto failing = now(g, "a");
  ASSERT_TRUE(failing);
  failing->unanswered();
  EXPECT_TRUE(g->passed_over("a"));
  std::optional<Entered> probe;
  ASSERT_TRUE(eventually([&] {
    auto p = now(g, "a");
    if (p) probe = std::move(p);
    return probe.has_value();
  }));
  (*probe)->unanswered();
  EXPECT_TRUE(g->passed_over("a"));
  auto refused = now(g, "a");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("peer not answering: passed over for another ")) << refused.error();
}

}  // namespace
}  // namespace torvi::transport
