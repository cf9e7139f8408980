#include "transport/grpc/unary_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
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

// Memory goes back only once no large body has been held for the quiet time: small bodies never
// ask for it, a large body still held holds it off, and a later large body moves it on.
TEST(IdleRelease, DueOnlyAfterTheLastLargeBodyWentQuiet) {
  using T = IdleRelease::TimePoint;
  const T t0{};
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Step {
    char op;  // 't' taken, 'g' given back, 'r' released
    std::size_t bytes;
    int ms;
    std::optional<int> due_ms;  // expected due() afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"small bodies only", {{'t', 99, 0, {}}, {'g', 99, 5, {}}}},
      {"one large body", {{'t', 100, 0, {}}, {'g', 100, 5, 105}, {'r', 0, 105, {}}}},
      {"a large body still held",
       {{'t', 100, 0, {}}, {'t', 500, 1, {}}, {'g', 100, 5, {}}, {'g', 500, 9, 109}}},
      {"a later large body moves it on",
       {{'t', 100, 0, {}}, {'g', 100, 5, 105}, {'t', 100, 50, {}}, {'g', 100, 60, 160}}},
      {"small traffic does not move it", {{'t', 100, 0, {}}, {'g', 100, 5, 105}, {'t', 1, 50, 105}, {'g', 1, 60, 105}}},
      {"released stays quiet", {{'t', 100, 0, {}}, {'g', 100, 5, 105}, {'r', 0, 105, {}}, {'g', 1, 110, {}}}},
  };
  for (const auto& c : cases) {
    IdleRelease idle(100, 100ms);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      if (s.op == 't') idle.taken(s.bytes);
      if (s.op == 'g') idle.given_back(s.bytes, at(s.ms));
      if (s.op == 'r') idle.released();
      const auto due = idle.due();
      ASSERT_EQ(due.has_value(), s.due_ms.has_value()) << c.name << " step " << i;
      if (due) {
        EXPECT_EQ(*due, at(*s.due_ms)) << c.name << " step " << i;
      }
    }
  }
}

// The budget's own timer runs the release once a large body has gone quiet, once per quiet spell.
TEST(RequestBudgetLine, ReleasesMemoryOnceLargeBodiesWentQuiet) {
  std::mutex mu;
  std::condition_variable cv;
  int releases = 0;
  MemoryRelease memory{.large_bytes = 1000, .quiet = 20ms, .release = [&] {
                         std::lock_guard lock(mu);
                         ++releases;
                         cv.notify_all();
                       }};
  RequestBudget budget(1 << 20, 0ms, memory);
  auto wait_releases = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return releases >= n; });
  };
  ASSERT_TRUE(budget.try_take(10));
  budget.give_back(10);
  ASSERT_TRUE(budget.try_take(5000));
  ASSERT_TRUE(budget.try_take(10));
  budget.give_back(5000);
  ASSERT_TRUE(wait_releases(1));
  budget.give_back(10);
  // A second large body: a second release.
  ASSERT_TRUE(budget.try_take(2000));
  budget.give_back(2000);
  ASSERT_TRUE(wait_releases(2));
  std::lock_guard lock(mu);
  EXPECT_EQ(releases, 2);
}

}  // namespace
}  // namespace torvi::transport
