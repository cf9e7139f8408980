#include "transport/grpc/unary_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace torvi::transport {
namespace {

using namespace std::chrono_literals;

// What the budget answered each queued body, in the order the answers came.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;

  RequestBudget::WaitOver record(std::string name) {
    return [this, name](bool taken) {
      std::lock_guard lock(mu);
      seen.push_back(name + (taken ? "+" : "-"));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return seen.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Bodies wait in arrival order; freed bytes, a withdrawn head and a run-out wait each let the
// line move on, and only bodies that fit are let through.
TEST(RequestBudgetLine, AnswersFollowTheLine) {
  struct Case {
    const char* name;
    std::size_t limit;
    // Held at the start (one holder each), then queued bodies a, b, c.
    std::vector<std::size_t> held;
    std::vector<std::size_t> queued;
    // What happens next: "free0" gives back the first held, "withdraw-a" takes a out of line.
    std::string step;
    std::vector<std::string> answers;
    std::size_t in_use_after;
  } cases[] = {
      // A small body behind a large one waits too: nobody jumps the line.
      {"freed bytes serve the line in order", 100, {60}, {50, 10}, "free0", {"a+", "b+"}, 60},
      {"only what fits goes through", 100, {60, 30}, {50, 40}, "free0", {"a+"}, 80},
      {"a withdrawn head lets the next one in", 100, {60}, {50, 10}, "withdraw-a", {"b+"}, 70},
      {"a body larger than the limit runs when it is alone", 100, {60}, {500, 10}, "free0",
       {"a+"}, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget budget(c.limit, 60s);
    for (std::size_t h : c.held) {
      ASSERT_TRUE(budget.try_take(h));
    }
    Answers answers;
    std::vector<std::uint64_t> tickets;
    for (std::size_t i = 0; i < c.queued.size(); ++i) {
      auto a = budget.admit(c.queued[i], answers.record(std::string(1, static_cast<char>('a' + i))));
      ASSERT_EQ(a.kind, RequestBudget::Admission::Queued);
      tickets.push_back(a.ticket);
    }
    EXPECT_FALSE(budget.try_take(1)) << "a body that fits must not pass those in line";
    if (c.step == "free0") budget.give_back(c.held[0]);
    if (c.step == "withdraw-a") {
      EXPECT_TRUE(budget.withdraw(tickets[0]));
    }
    // Answers run on the thread that moved the line, before it returns.
    EXPECT_EQ(answers.snapshot(), c.answers);
    EXPECT_EQ(budget.in_use(), c.in_use_after);
    EXPECT_EQ(budget.waiting(), c.queued.size() - c.answers.size() -
                                    (c.step == "withdraw-a" ? 1 : 0));
    // A body already answered can no longer be withdrawn.
    if (c.answers.front() == "a+") {
      EXPECT_FALSE(budget.withdraw(tickets[0]));
    }
    for (std::uint64_t t : tickets) budget.withdraw(t);
  }
}

TEST(RequestBudgetLine, WaitsAreBounded) {
  {
    RequestBudget refusing(100);  // no wait: refused at once
    ASSERT_TRUE(refusing.try_take(80));
    EXPECT_EQ(refusing.admit(30, [](bool) { ADD_FAILURE() << "no answer expected"; }).kind,
              RequestBudget::Admission::Refused);
    EXPECT_EQ(refusing.waiting(), 0u);
  }
  RequestBudget budget(100, 30ms);
  ASSERT_TRUE(budget.try_take(80));
  Answers answers;
  ASSERT_EQ(budget.admit(30, answers.record("a")).kind, RequestBudget::Admission::Queued);
  ASSERT_EQ(budget.admit(10, answers.record("b")).kind, RequestBudget::Admission::Queued);
  // a runs out of time; b, which fits beside the 80 held, is let in once a leaves the line.
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.snapshot(), (std::vector<std::string>{"a-", "b+"}));
  EXPECT_EQ(budget.in_use(), 90u);
  EXPECT_EQ(budget.waiting(), 0u);
  // The timer keeps serving later waits.
  ASSERT_EQ(budget.admit(30, answers.record("c")).kind, RequestBudget::Admission::Queued);
  ASSERT_TRUE(answers.wait_for(3));
  EXPECT_EQ(answers.snapshot().back(), "c-");
  EXPECT_EQ(budget.in_use(), 90u);
}

}  // namespace
}  // namespace torvi::transport
