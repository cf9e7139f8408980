#include "transport/grpc/unary_call.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/vfs.pb.h"
#include "transport/grpc/vfs_testutil.h"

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
  // The line that emptied as c ran out holds nobody back.
  EXPECT_TRUE(budget.try_take(10));
  EXPECT_EQ(budget.in_use(), 100u);
}

// Calls give bytes back while a body joins the line: whichever comes first, the body is answered
// once the bytes are free, never left waiting for a wait that does not run out. Each pair of
// bodies cannot be held together, so every second one waits.
TEST(RequestBudgetLine, BytesFreedWhileABodyJoinsTheLineLetItIn) {
  struct Case {
    const char* name;
    std::size_t limit, other, mine;
    int takers;
  } cases[] = {
      {"one other body", 100, 60, 60, 1},
      {"three others that fit together", 100, 30, 80, 3},
      {"a body over the limit", 100, 40, 150, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget budget(c.limit, std::chrono::hours(1));
    std::atomic<bool> stop{false};
    std::atomic<bool> over_limit{false};
    std::vector<std::thread> takers;
    struct Join {
      std::atomic<bool>& stop;
      std::vector<std::thread>& takers;
      ~Join() {
        stop = true;
        for (auto& t : takers) t.join();
      }
    } join{stop, takers};
    for (int t = 0; t < c.takers; ++t) {
      takers.emplace_back([&] {
        while (!stop.load()) {
          if (!budget.try_take(c.other)) continue;
          if (budget.in_use() > std::max(c.limit, c.mine)) over_limit = true;
          // Held for a moment, as a call holds its body.
          for (std::atomic<int> spin = 0; spin.load() < 50; spin.fetch_add(1)) {
          }
          budget.give_back(c.other);
        }
      });
    }
    int queued = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 2000; ++i) {
      // Asked while another body is held (as far as a bounded look finds one), so that it
      // mostly has to wait.
      while (budget.in_use() == 0 && std::chrono::steady_clock::now() < give_up) {
      }
      Answers answers;
      const auto a = budget.admit(c.mine, answers.record("a"));
      if (a.kind == RequestBudget::Admission::Queued) {
        ++queued;
        ASSERT_TRUE(answers.wait_for(1)) << "stranded after " << i << " bodies";
        ASSERT_EQ(answers.snapshot().front(), "a+");
      } else {
        ASSERT_EQ(a.kind, RequestBudget::Admission::Taken);
      }
      budget.give_back(c.mine);
    }
    stop = true;
    for (auto& t : takers) t.join();
    takers.clear();
    EXPECT_FALSE(over_limit.load());
    EXPECT_GT(queued, 0);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
  }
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


// What a decode lets go of goes back to the system only while large bodies overlap: a large
// body alone keeps its memory for the next one.
TEST(RequestBudgetLine, LetsGoOfMemoryWhileLargeBodiesOverlap) {
  constexpr std::size_t kStep = RequestBudget::kLetGoStep;
  struct Case {
    const char* name;
    std::vector<std::size_t> held;
    std::size_t let_go;  // in pieces of a MiB or less
    int releases;
  } cases[] = {
      {"one large body", {5000}, 3 * kStep, 0},
      {"two large bodies", {5000, 5000}, 3 * kStep, 3},
      {"two large bodies, less than a step", {5000, 5000}, kStep - 1, 0},
      {"a large body beside small ones", {5000, 10, 10}, 3 * kStep, 0},
      {"three large bodies, a step and a half", {5000, 2000, 1000}, kStep + kStep / 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> releases{0};
    MemoryRelease memory{.large_bytes = 1000, .quiet = std::chrono::hours(1), .release = [&] {
                           releases.fetch_add(1);
                         }};
    RequestBudget budget(1 << 30, 0ms, memory);
    for (std::size_t bytes : c.held) ASSERT_TRUE(budget.try_take(bytes));
    for (std::size_t left = c.let_go; left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, 1 << 20);
      budget.let_go(piece);
      left -= piece;
    }
    EXPECT_EQ(releases.load(), c.releases);
  }
}

// The threads of the process now.
std::set<pid_t> live_threads() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    out.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return out;
}

// A channel to 127.0.0.1:`port` on a connection of its own.
std::shared_ptr<::grpc::Channel> loopback_channel(int port) {
  ::grpc::ChannelArguments args;
  args.SetInt("grpc.enable_http_proxy", 0);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return ::grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                     ::grpc::InsecureChannelCredentials(), args);
}

// A server of `routes` on a free loopback port and a channel to it; both null when it did not start.
std::pair<RoutedServer, std::shared_ptr<::grpc::Channel>> serve_on_loopback(
    RouteTable& routes, int* port_out = nullptr) {
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", ::grpc::InsecureServerCredentials(), &port);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  auto server = routes.build_and_start(builder);
  if (!server || port == 0) return {};
  if (port_out != nullptr) *port_out = port;
  return {std::move(server), loopback_channel(port)};
}

// More calls at once than gRPC's default keeps threads for: once they are answered, their
// threads wait for the next calls instead of ending, so a second wave starts no thread.
TEST(BlockingRoutesThreads, AWaveOfCallsIsServedByThreadsAlreadyThere) {
  constexpr int kFirst = 40;
  constexpr int kSecond = 30;  // fewer: a thread starts whenever the last idle one takes a call
  static_assert(kFirst > 16 && kFirst < kIdleRequestThreads);

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int hold_until = kFirst;
  std::vector<pid_t> served_by;
  RouteTable routes;
  routes.set_model(ServerModel::synchronous());  // blocking routes need request threads
  routes.blocking().add(
      "/torvi.test.Hold/Hold", grpc::vfs::PingRequest::descriptor(),
      [&](std::shared_ptr<CallContext> call) {
        {
          std::unique_lock lock(mu);
          served_by.push_back(::gettid());
          ++arrived;
          cv.notify_all();
          // Every call of a wave waits for the whole wave, so that they all overlap.
          cv.wait_for(lock, 20s, [&] { return arrived >= hold_until; });
        }
        call->reply(grpc::vfs::PingResponse());
      },
      UnaryLimits{}, nullptr);
  auto [server, channel] = serve_on_loopback(routes);
  ASSERT_TRUE(server && channel);

  auto wave = [&](int calls) {
    std::vector<std::thread> clients;
    std::vector<int> codes(static_cast<std::size_t>(calls), -1);
    for (int i = 0; i < calls; ++i) {
      clients.emplace_back([&, i] {
        codes[static_cast<std::size_t>(i)] =
            testutil::call_raw(channel, "/torvi.test.Hold/Hold", {""}).code;
      });
    }
    for (auto& c : clients) c.join();
    for (int i = 0; i < calls; ++i) EXPECT_EQ(codes[static_cast<std::size_t>(i)], 0) << i;
  };
  wave(kFirst);
  const std::set<pid_t> before = live_threads();
  {
    std::lock_guard lock(mu);
    served_by.clear();
    hold_until = kFirst + kSecond;
  }
  wave(kSecond);
  std::lock_guard lock(mu);
  ASSERT_EQ(served_by.size(), static_cast<std::size_t>(kSecond));
  int started = 0;
  for (pid_t tid : served_by) started += before.count(tid) == 0 ? 1 : 0;
  EXPECT_EQ(started, 0) << "calls of the second wave served by threads started for them";
  routes.shutdown(std::chrono::system_clock::now() + 5s);
}

// Request threads take call after call: each call decodes its own body, whatever the bodies its
// thread took before held (large ones in many pieces, empty ones, one that does not decode), and
// its reply leaves whole.
TEST(BlockingRoutesBodies, CallAfterCallOnAThreadEachDecodesItsOwnBody) {
  RouteTable routes;
  routes.set_model(ServerModel::synchronous());  // blocking routes need request threads
  std::mutex mu;
  std::set<pid_t> threads;
  routes.blocking().add(
      "/torvi.test.Body/Size", grpc::vfs::WriteRequest::descriptor(),
      [&](std::shared_ptr<CallContext> call) {
        {
          std::lock_guard lock(mu);
          threads.insert(::gettid());
        }
        const auto& request = call->request_as<grpc::vfs::WriteRequest>();
        grpc::vfs::WriteResponse reply;
        reply.set_size(request.content().size());
        reply.set_content_id(request.path() + ":" + request.content().substr(0, 1) +
                             (request.content().empty() ? "" : request.content().substr(
                                                                   request.content().size() - 1)));
        call->reply(reply);
      },
      UnaryLimits{}, nullptr);
  auto [server, channel] = serve_on_loopback(routes);
  ASSERT_TRUE(server && channel);
  struct Case {
    const char* path;
    std::size_t bytes;
    char fill;
    bool decodes = true;
  } cases[] = {
      {"/large", std::size_t{3} << 20, 'a'}, {"/small", 10, 'b'},   {"/empty", 0, 'x'},
      {"/bad", 0, 'x', false},               {"/page", 5000, 'c'},  {"/large-again", 2 << 20, 'e'},
      {"/one", 1, 'd'},
  };
  // Rounds enough for the threads gRPC keeps to take calls again.
  constexpr std::size_t kRounds = 6;
  for (std::size_t i = 0; i < kRounds * std::size(cases); ++i) {
    const Case& c = cases[i % std::size(cases)];
    SCOPED_TRACE(std::string(c.path) + " in round " + std::to_string(i / std::size(cases)));
    std::string body;
    if (c.decodes) {
      grpc::vfs::WriteRequest request;
      request.set_path(c.path);
      request.set_content(std::string(c.bytes, c.fill));
      body = request.SerializeAsString();
    } else {
      body = "\x0a\x05/ba";  // the path's length runs past the end of the body
    }
    const auto got = testutil::call_raw(channel, "/torvi.test.Body/Size", {body}, 10s);
    if (!c.decodes) {
      EXPECT_EQ(got.code, static_cast<int>(::grpc::StatusCode::INTERNAL));
      EXPECT_TRUE(got.message.starts_with("failed to decode Protobuf message: ")) << got.message;
      continue;
    }
    ASSERT_EQ(got.code, 0) << got.message;
    grpc::vfs::WriteResponse reply;
    ASSERT_TRUE(got.response && reply.ParseFromString(*got.response));
    EXPECT_EQ(reply.size(), c.bytes);
    const std::string ends = c.bytes == 0 ? "" : std::string(2, c.fill);
    EXPECT_EQ(reply.content_id(), std::string(c.path) + ":" + ends);
  }
  routes.shutdown(std::chrono::system_clock::now() + 5s);
  std::lock_guard lock(mu);
  // Fewer threads than calls: threads took calls again.
  EXPECT_LT(threads.size(), kRounds * std::size(cases));
}

// A server with request threads and table routes: while request threads hold calls, the table
// still takes a large body in many pieces and answers it, and a client that gives up on a table
// call is seen going (whichever threads read the network for the table's calls).
TEST(RouteTableServer, TableCallsBesideBusyRequestThreadsAreReadAndCancelled) {
  constexpr int kHeld = 6;
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  bool release = false;
  std::promise<void> cancel_seen;
  RouteTable routes;
  routes.set_model(ServerModel::synchronous());  // blocking routes need request threads
  routes.blocking().add(
      "/torvi.test.Hold/Hold", grpc::vfs::PingRequest::descriptor(),
      [&](std::shared_ptr<CallContext> call) {
        std::unique_lock lock(mu);
        ++holding;
        cv.notify_all();
        cv.wait_for(lock, 20s, [&] { return release; });
        call->reply(grpc::vfs::PingResponse());
      },
      UnaryLimits{}, nullptr);
  routes.add_prefix("/torvi.test.Table/", [&](::grpc::GenericServerContext* ctx) {
    const bool size = ctx->method() == "/torvi.test.Table/Size";
    return start_unary_call(
        ctx, grpc::vfs::WriteRequest::descriptor(),
        [&, size](std::shared_ptr<CallContext> call) {
          if (size) {
            grpc::vfs::WriteResponse reply;
            reply.set_size(call->request_as<grpc::vfs::WriteRequest>().content().size());
            call->reply(reply);
            return;
          }
          // Never answered: only the client's going ends it.
          call->on_cancel([&cancel_seen] { cancel_seen.set_value(); });
        },
        UnaryLimits{});
  });
  auto [server, channel] = serve_on_loopback(routes);
  ASSERT_TRUE(server && channel);
  std::vector<std::future<testutil::RawResult>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::async(std::launch::async, [ch = channel] {
      return testutil::call_raw(ch, "/torvi.test.Hold/Hold", {""}, 20s);
    }));
  }
  auto let_go = [&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  };
  // Also when an assertion below ends the test early.
  std::shared_ptr<void> let_go_at_end(nullptr, [&](void*) { let_go(); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == kHeld; })) << holding;
  }
  struct Case {
    const char* name;
    std::size_t bytes;
  } cases[] = {{"empty", 0}, {"small", 100}, {"in many frames", std::size_t{3} << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::vfs::WriteRequest request;
    request.set_content(std::string(c.bytes, 'x'));
    const auto got =
        testutil::call_raw(channel, "/torvi.test.Table/Size", {request.SerializeAsString()}, 10s);
    ASSERT_EQ(got.code, 0) << got.message;
    grpc::vfs::WriteResponse reply;
    ASSERT_TRUE(got.response && reply.ParseFromString(*got.response));
    EXPECT_EQ(reply.size(), c.bytes);
  }
  const auto gave_up = testutil::call_raw(channel, "/torvi.test.Table/Forever", {""}, 300ms);
  EXPECT_EQ(gave_up.code, static_cast<int>(::grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_EQ(cancel_seen.get_future().wait_for(10s), std::future_status::ready);
  let_go();
  for (auto& h : held) {
    ASSERT_EQ(h.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(h.get().code, 0);
  }
  routes.shutdown(std::chrono::system_clock::now() + 5s);
}

// A server whose owner lets it go with a call under way and calls asked for but never given:
// the call is cancelled and answered, the table's threads stop, and the server goes without
// hanging or touching what has gone.
TEST(RouteTableServer, GoingWithACallUnderWayCancelsItAndStops) {
  // Everything the server may touch while it goes, shared with the thread that lets it go: a
  // stop that overruns the wait below fails the test, and the thread still finds all of it.
  struct Held {
    std::promise<void> arrived;
    std::atomic<bool> cancel_seen{false};
    std::shared_ptr<CallContext> call;
    RouteTable routes;
    RoutedServer server;
    std::promise<void> gone;
  };
  auto held = std::make_shared<Held>();
  held->routes.add_prefix("/torvi.test.Hold/", [h = held.get()](::grpc::GenericServerContext* ctx) {
    return start_unary_call(
        ctx, grpc::vfs::PingRequest::descriptor(),
        [h](std::shared_ptr<CallContext> call) {
          call->on_cancel([h] { h->cancel_seen = true; });
          h->call = std::move(call);  // never answered by the handler
          h->arrived.set_value();
        },
        UnaryLimits{});
  });
  auto [server, channel] = serve_on_loopback(held->routes);
  ASSERT_TRUE(server && channel);
  held->server = std::move(server);
  auto pending = std::async(std::launch::async, [channel = channel] {
    return testutil::call_raw(channel, "/torvi.test.Hold/Hold", {""}, 20s);
  });
  ASSERT_EQ(held->arrived.get_future().wait_for(10s), std::future_status::ready);
  // Let go on a thread of its own, so that a stop that hangs fails the test instead.
  auto gone = held->gone.get_future();
  std::thread([held] {
    held->server.reset();
    held->gone.set_value();
  }).detach();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(held->cancel_seen);
  EXPECT_TRUE(held->call->finished());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_NE(pending.get().code, 0);
}

// A stop gives the calls under way until its deadline, on either kind of route: a call answered
// in time reaches its client, one that overruns is cancelled, and the stop returns either way.
TEST(RouteTableServer, AStopGivesCallsUnderWayUntilItsDeadline) {
  struct Case {
    const char* name;
    bool blocking;  // served on a request thread rather than by the table's reactor
    bool answered_in_time;
  };
  for (const auto& c : std::vector<Case>{{"table route, answered", false, true},
                                         {"table route, overruns", false, false},
                                         {"blocking route, answered", true, true},
                                         {"blocking route, overruns", true, false}}) {
    SCOPED_TRACE(c.name);
    std::promise<std::shared_ptr<CallContext>> arrived;
    UnaryHandler hold = [&](std::shared_ptr<CallContext> call) {
      arrived.set_value(std::move(call));
    };
    RouteTable routes;
    routes.set_model(ServerModel::synchronous());  // blocking routes need request threads
    if (c.blocking) {
      routes.blocking().add("/torvi.test.Hold/Hold", grpc::vfs::PingRequest::descriptor(), hold,
                            UnaryLimits{}, nullptr);
    } else {
      routes.add_prefix("/torvi.test.Hold/", [&](::grpc::GenericServerContext* ctx) {
        return start_unary_call(ctx, grpc::vfs::PingRequest::descriptor(), hold, UnaryLimits{});
      });
    }
    auto [server, channel] = serve_on_loopback(routes);
    ASSERT_TRUE(server && channel);
    auto pending = std::async(std::launch::async, [&, channel = channel] {
      return testutil::call_raw(channel, "/torvi.test.Hold/Hold", {""}, 20s);
    });
    auto held_call = arrived.get_future();
    ASSERT_EQ(held_call.wait_for(10s), std::future_status::ready);
    auto held = held_call.get();
    const auto grace =
        c.answered_in_time ? std::chrono::milliseconds(20s) : std::chrono::milliseconds(300);
    auto stopped = std::async(std::launch::async,
                              [&] { routes.shutdown(std::chrono::system_clock::now() + grace); });
    if (c.answered_in_time) {
      EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout)
          << "the stop did not wait for the call";
      held->reply(grpc::vfs::PingResponse());
    }
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop hangs";
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto got = pending.get();
    EXPECT_EQ(got.code == 0, c.answered_in_time) << got.code << " " << got.message;
  }
}

// A table that takes its calls on several completion queues, each with a thread of its own:
// calls from several connections at once all reach their handler and are answered, whichever
// queue gRPC hands them to, and a stop with a call still held cancels it and returns.
TEST(RouteTableServer, SeveralQueuesServeEveryCallAndStop) {
  constexpr int kConnections = 4;
  constexpr int kCallsEach = 6;
  constexpr int kCalls = kConnections * kCallsEach;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<CallContext>> held;
  RouteTable routes;
  ServerModel model;
  model.queues = 3;
  model.threads_per_queue = 1;
  routes.set_model(model);
  routes.add_prefix("/torvi.test.Hold/", [&](::grpc::GenericServerContext* ctx) {
    return start_unary_call(
        ctx, grpc::vfs::PingRequest::descriptor(),
        [&](std::shared_ptr<CallContext> call) {
          std::lock_guard lock(mu);
          held.push_back(std::move(call));  // answered once all have arrived
          cv.notify_all();
        },
        UnaryLimits{});
  });
  int port = 0;
  auto [server, channel] = serve_on_loopback(routes, &port);
  ASSERT_TRUE(server && channel);
  std::vector<std::future<testutil::RawResult>> pending;
  for (int c = 0; c < kConnections; ++c) {
    auto ch = loopback_channel(port);
    for (int i = 0; i < kCallsEach; ++i) {
      pending.push_back(std::async(std::launch::async, [ch] {
        return testutil::call_raw(ch, "/torvi.test.Hold/Hold", {""}, 20s);
      }));
    }
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        cv.wait_for(lock, 10s, [&] { return held.size() == static_cast<std::size_t>(kCalls); }))
        << held.size() << " of " << kCalls << " calls reached their handler";
    for (auto& call : held) call->reply(grpc::vfs::PingResponse());
    held.clear();
  }
  for (auto& p : pending) {
    ASSERT_EQ(p.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(p.get().code, 0);
  }
  // One more call, never answered: the stop cancels it.
  auto last = std::async(std::launch::async, [&, ch = channel] {
    return testutil::call_raw(ch, "/torvi.test.Hold/Hold", {""}, 20s);
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held.size() == 1; }));
  }
  auto stopped = std::async(std::launch::async, [&, s = &server] {
    routes.shutdown(std::chrono::system_clock::now() + 200ms);
    s->reset();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop hangs";
  ASSERT_EQ(last.wait_for(10s), std::future_status::ready);
  EXPECT_NE(last.get().code, 0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(held.front()->finished());
}

// A call that holds the only thread polling a table's queue (a lock, a peer, a large body) does
// not hold the calls behind it: another thread takes over the polling, the held one ends once
// its call lets go, and the table still stops cleanly.
TEST(RouteTableServer, AHeldPollerIsHandedOver) {
  RouteTable routes;
  ServerModel model;
  model.queues = 1;
  model.threads_per_queue = 1;
  routes.set_model(model);
  std::promise<void> arrived;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  routes.add_prefix("/torvi.test.Hold/", [&](::grpc::GenericServerContext* ctx) {
    return start_unary_call(
        ctx, grpc::vfs::PingRequest::descriptor(),
        [&, released](std::shared_ptr<CallContext> call) {
          arrived.set_value();
          released.wait();  // on the polling thread
          call->reply(grpc::vfs::PingResponse());
        },
        UnaryLimits{});
  });
  routes.add_prefix("/torvi.test.Quick/", [&](::grpc::GenericServerContext* ctx) {
    return start_unary_call(
        ctx, grpc::vfs::PingRequest::descriptor(),
        [](std::shared_ptr<CallContext> call) { call->reply(grpc::vfs::PingResponse()); },
        UnaryLimits{});
  });
  auto [server, channel] = serve_on_loopback(routes);
  ASSERT_TRUE(server && channel);
  auto held = std::async(std::launch::async, [ch = channel] {
    return testutil::call_raw(ch, "/torvi.test.Hold/Hold", {""}, 60s);
  });
  ASSERT_EQ(arrived.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 5; ++i) {
    const auto quick = testutil::call_raw(channel, "/torvi.test.Quick/Quick", {""}, 10s);
    EXPECT_EQ(quick.code, 0) << "call " << i << " waited behind the held poller: " << quick.message;
  }
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.get().code, 0);
  // Served on by the thread that took over, and by those after it.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testutil::call_raw(channel, "/torvi.test.Quick/Quick", {""}, 10s).code, 0);
  }
  auto stopped = std::async(std::launch::async, [&, s = &server] {
    routes.shutdown(std::chrono::system_clock::now() + 1s);
    s->reset();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop hangs";
}

}  // namespace
}  // namespace torvi::transport
