// Unary calls over gRPC's async generic API, driven by threads of the route table. One reactor per
// call reads the raw request body,
// decodes it with the strict wire validator (so decode faults read exactly as our clients expect),
// hands the message to a handler, and sends the handler's reply or status: exactly one Finish per
// call, also when the client goes away first.
//
// Includes gRPC headers: network code only.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/service_type.h>
#include <grpcpp/support/byte_buffer.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "transport/grpc/status.h"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace torvi::transport {

class UnaryCall;
class BlockingCall;
class ServedCall;

// One call of a route table, driven by the table's threads: what gRPC's callback reactor does,
// over its async generic API, so that a server needs no callback threads of gRPC's (those poll
// the network too and hand what they read over to the request threads: a thread switch or more
// per call of every method). The callbacks run on the table's threads and must not block.
// StartRead and the finishing calls may come from any thread: at most one read in flight, and one
// finishing call per call (a later one is ignored). OnDone comes last, once the call is over, its
// finishing call has completed and no read is in flight; the reactor may delete itself there.
class CallReactor {
 public:
  virtual ~CallReactor() = default;
  // The call has arrived: read its body or answer.
  virtual void OnStart() = 0;
  virtual void OnReadDone(bool ok) { (void)ok; }
  // The client went away (or the server is stopping) before the answer left. At most once, after
  // OnStart; the call ends only once the reactor has finished it.
  virtual void OnCancel() {}
  virtual void OnDone() = 0;

 protected:
  void StartRead(::grpc::ByteBuffer* buffer);
  void Finish(const ::grpc::Status& status);
  void StartWriteAndFinish(const ::grpc::ByteBuffer* buffer, ::grpc::WriteOptions options,
                           const ::grpc::Status& status);

 private:
  friend class ServedCall;
  ServedCall* call_ = nullptr;
};

// What finishes a call: the reactor of a call served by a route table, or the thread of a call
// served on gRPC's request threads. Called at most once per call.
class CallSink {
 public:
  virtual void send_status(const RpcStatus& status) = 0;
  // The encoded reply message, in the buffers it leaves from.
  virtual void send_reply(::grpc::ByteBuffer reply) = 0;

 protected:
  ~CallSink() = default;
};

// One call as its handler sees it. Shared by the reactor and the handler's continuations; the
// first reply() or fail() ends the call, later ones are ignored.
class CallContext {
 public:
  CallContext(std::unique_ptr<google::protobuf::Message> request,
              std::shared_ptr<const ::grpc::AuthContext> auth, std::size_t max_response_bytes);
  ~CallContext();

  google::protobuf::Message& request() { return *request_; }
  template <typename T>
  T& request_as() {
    return static_cast<T&>(*request_);
  }
  // The connection's TLS information; never null (plaintext calls have an empty one).
  const ::grpc::AuthContext* auth() const { return auth_.get(); }
  // The client's connection as gRPC names it ("ipv4:127.0.0.1:40000"); empty when unknown.
  std::string_view peer() const {
    return peer_ ? std::string_view(peer_.get()) : std::string_view();
  }
  // Takes the name gRPC gives the client of `call`, as gRPC hands it out (no copy of it).
  void set_peer_of(grpc_call* call);

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Runs `hook` when the client goes away (at once if it already has).
  void on_cancel(std::function<void()> hook);

  void reply(const google::protobuf::Message& response);
  // Sends `rest` with its field `field_number` set to `payload`, the payload going out from its
  // own buffer instead of being copied into the encoding. `rest` leaves that field empty.
  void reply_around(const google::protobuf::Message& rest, int field_number, std::string payload);
  void fail(RpcStatus status);
  bool finished() const;

 private:
  friend class UnaryCall;
  friend class BlockingCall;
  void attach(CallSink* sink);
  void detach();
  void cancel();
  // What finishes the call, or null when the call already ended.
  CallSink* claim();

  struct FreePeer {
    void operator()(char* peer) const;
  };
  std::unique_ptr<google::protobuf::Message> request_;
  std::shared_ptr<const ::grpc::AuthContext> auth_;
  std::unique_ptr<char, FreePeer> peer_;
  std::size_t max_response_bytes_;
  mutable std::mutex mu_;
  CallSink* reactor_ = nullptr;
  bool finished_ = false;
  std::vector<std::function<void()>> cancel_hooks_;
  std::atomic<bool> cancelled_{false};
};

using UnaryHandler = std::function<void(std::shared_ptr<CallContext>)>;

// True while a handler runs on the thread that serves its call from the body to the answer and
// that may do the call's blocking work itself: a short call then needs no hand-over to a pool
// thread and back.
bool may_run_call_inline();

// When memory freed after large request bodies goes back to the operating system. The allocator
// keeps what a large body freed for the next one (faulting tens of MiB in again costs more than
// receiving them), so giving it back after every body would undo that; keeping it for good leaves
// a daemon that has gone quiet at its peak. So: once no large body has been held for `quiet`.
struct MemoryRelease {
  std::size_t large_bytes = std::size_t{4} << 20;  // a body this big counts as large
  std::chrono::milliseconds quiet{10000};
  std::function<void()> release;  // none: never
};

// The bookkeeping of MemoryRelease, apart from any clock or thread.
class IdleRelease {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit IdleRelease(std::size_t large_bytes, std::chrono::milliseconds quiet)
      : large_bytes_(large_bytes), quiet_(quiet) {}
  void taken(std::size_t bytes);
  void given_back(std::size_t bytes, TimePoint now);
  // When the release is due: a large body was given back since the last release and none is held.
  std::optional<TimePoint> due() const;
  void released() { pending_ = false; }
  std::size_t large_held() const { return large_held_; }

 private:
  std::size_t large_bytes_;
  std::chrono::milliseconds quiet_;
  std::size_t large_held_ = 0;
  bool pending_ = false;
  TimePoint last_end_{};
};

// Bytes of request bodies that calls hold at once: a call takes its body's size when the body
// has arrived and gives it back when the call ends. A body that does not fit beside those held
// waits its turn, first come first served, for at most `max_wait`, and is refused when that runs
// out (at once with no wait). A body alone always fits, so the largest message stays servable
// with any budget.
class RequestBudget {
 public:
  // Runs once for a queued body, on the thread that freed the bytes or on the budget's timer
  // thread, never under the budget's lock: true when its bytes were taken for it, false when its
  // wait ran out.
  using WaitOver = std::function<void(bool taken)>;
  struct Admission {
    enum Kind { Taken, Queued, Refused } kind;
    std::uint64_t ticket = 0;  // of a queued body
  };

  explicit RequestBudget(std::size_t limit,
                         std::chrono::milliseconds max_wait = std::chrono::milliseconds(0),
                         MemoryRelease memory = {});
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Takes the bytes when they fit and nobody waits before them.
  bool try_take(std::size_t bytes);
  // try_take, or else queue the body: `over` then runs exactly once, unless withdraw(ticket)
  // returns true first. Refused when the budget does not wait.
  Admission admit(std::size_t bytes, WaitOver over);
  // Takes a queued body out of the line; false when its answer is already on its way.
  bool withdraw(std::uint64_t ticket);
  void give_back(std::size_t bytes);
  // A held body's decode let go of `bytes` of what was received. While more than one large body
  // is held, the memory goes back to the system every `kLetGoStep` bytes: bodies that arrived
  // together are then never held twice at once (received and decoded). A large body alone keeps
  // the memory for the next one, as MemoryRelease explains; what is let go of meanwhile does not
  // count towards a step.
  void let_go(std::size_t bytes);
  static constexpr std::size_t kLetGoStep = std::size_t{8} << 20;
  std::size_t in_use() const;
  std::size_t waiting() const;
  std::size_t limit() const { return limit_; }
  std::chrono::milliseconds max_wait() const { return max_wait_; }

 private:
  struct Waiter {
    std::uint64_t ticket;
    std::size_t bytes;
    std::chrono::steady_clock::time_point deadline;
    WaitOver over;
  };
  // Every request thread takes and gives back bytes on every call, so the count they share is
  // one word changed by compare-and-swap, not a lock: bytes held (low bits), holders, and
  // whether bodies wait in line (top bit). While the line is not empty, and for the large bodies
  // MemoryRelease watches, every change is made under `mu_`, which also guards the line.
  static constexpr unsigned kHolderShift = 44;
  static constexpr std::uint64_t kUsedMask = (std::uint64_t{1} << kHolderShift) - 1;
  static constexpr std::uint64_t kOneHolder = std::uint64_t{1} << kHolderShift;
  static constexpr std::uint64_t kInLine = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kHolderMask = ~kUsedMask & ~kInLine;

  bool fits(std::uint64_t state, std::size_t bytes) const;
  static std::uint64_t taken(std::uint64_t state, std::size_t bytes);
  static std::uint64_t given_back(std::uint64_t state, std::size_t bytes);
  // Whether a body of `bytes` is one MemoryRelease keeps count of.
  bool watched(std::size_t bytes) const { return release_ && bytes >= large_bytes_; }
  // try_take under `mu_`.
  bool take_locked(std::size_t bytes);
  // Moves the head of the line into `granted` while it fits; marks the line empty once it is.
  void grant_locked(std::vector<WaitOver>& granted);
  void timer_loop();
  void start_timer_locked();

  const std::size_t limit_;
  const std::chrono::milliseconds max_wait_;
  const std::function<void()> release_;
  const std::size_t large_bytes_;
  std::atomic<std::uint64_t> state_{0};
  // IdleRelease's count of large bodies held, readable without `mu_`.
  std::atomic<std::size_t> large_held_{0};
  IdleRelease idle_;
  mutable std::mutex mu_;
  std::condition_variable timer_cv_;
  std::deque<Waiter> queue_;
  std::uint64_t next_ticket_ = 1;
  std::size_t let_go_ = 0;  // bytes let go of since the memory last went back
  bool stop_ = false;
  std::thread timer_;
};

std::string request_budget_text(std::size_t found, std::size_t in_use, std::size_t limit);

struct UnaryLimits {
  std::size_t max_request_bytes = 64u * 1024 * 1024;
  std::size_t max_response_bytes = 64u * 1024 * 1024;
  // Shared by the calls of a service; none: no bound.
  std::shared_ptr<RequestBudget> budget;
};

// Whether a call, by its decoded request, cannot wait (see may_run_call_inline).
using InlinePredicate = std::function<bool(const google::protobuf::Message& request)>;

// The reactor of one call whose method is known. Deletes itself when the call is done.
// `runs_inline`: the calls it says cannot wait run their handler's work on the thread that
// polled them (may_run_call_inline() is true while the handler runs); none, or false: the
// handler hands its blocking work to a pool.
CallReactor* start_unary_call(::grpc::GenericServerContext* ctx,
                              const google::protobuf::Descriptor* request_type, UnaryHandler handler,
                              UnaryLimits limits, InlinePredicate runs_inline = nullptr);

// Answers UNIMPLEMENTED with no message and reads nothing.
CallReactor* unimplemented_method_reply();

// Texts of the transport-level faults.
std::string decoded_too_large_text(std::size_t found, std::size_t limit);
std::string encoded_too_large_text(std::size_t found, std::size_t limit);
inline constexpr const char* kMissingRequestMessage = "Missing request message.";

// Request threads that a server with blocking routes keeps waiting for calls. A call that finds
// no idle thread starts one, and a thread that finds more than this many idle ends: with fewer
// kept than clients call at once, nearly every call would start a thread and end one (at 32
// clients that cost some 40% more CPU per small Write). Idle threads cost only their stacks.
inline constexpr int kIdleRequestThreads = 64;

// Methods served on gRPC's request threads (its synchronous server): the thread that takes a
// call reads its body, runs the handler and, when `runs_inline` says so for the request, the
// call's blocking work, then sends the answer. Short calls thus cross no other thread. Same
// limits, budget, texts and cancellation as the reactor path; a handler that continues
// elsewhere (a wait, a pool job) is waited for, and a client that goes away cancels it.
// Calls a server's routes are running, so that its stop can wait for them.
class CallsInFlight {
 public:
  void enter();
  void leave();
  // True once none runs; false when `deadline` comes first.
  bool wait_none(std::chrono::system_clock::time_point deadline);
  void wait_none();

 private:
  std::atomic<std::size_t> running_ = 0;
  std::mutex mu_;  // only for waiting
  std::condition_variable cv_;
};

class BlockingRoutes final : public ::grpc::Service {
 public:
  using InlinePredicate = ::torvi::transport::InlinePredicate;
  // `path` is the full method path ("/pkg.Service/Method").
  void add(std::string path, const google::protobuf::Descriptor* request_type, UnaryHandler handler,
           UnaryLimits limits, InlinePredicate runs_inline);
  bool empty() const { return methods_.empty(); }

  struct Method {
    std::string path;
    const google::protobuf::Descriptor* request_type;
    UnaryHandler handler;
    UnaryLimits limits;
    InlinePredicate runs_inline;
  };

 private:
  std::deque<Method> methods_;  // stable addresses: gRPC keeps the path's characters
  CallsInFlight in_flight_;
  friend class RouteTable;
};

class RouteTable;

// How a route table's server takes its calls. The daemon runs the default: the blocking routes
// (a Write that waits for its commit, on the thread that read its body) are served on gRPC's
// request threads; every other call is taken by the threads that poll the table's queues, a call
// that cannot wait is served there from body to answer, and the others hand their waits to a pool
// (see start_unary_call). A poller held up all the same (a lock, a large body) is replaced
// (kPollerHandOff), so the queue goes on being polled. Benches set other models to compare them on
// the same routes.
struct ServerModel {
  // Blocking routes on gRPC's request threads; without, every call goes through the table's
  // queues.
  bool request_threads = true;
  // The table's completion queues, each drained by its own threads. Several queues with one
  // thread each: a call is served on the thread that polled it, with no hand-over between
  // threads of one queue.
  int queues = 4;
  int threads_per_queue = 1;
  // The synchronous server's completion queues and the bounds of its idle request threads.
  int sync_queues = 1;
  int min_pollers = 1;
  int max_pollers = kIdleRequestThreads;
  // Replace a poller held up in one call for longer than kPollerHandOff.
  bool hand_off = true;

  // Blocking routes on gRPC's request threads, the rest taken by two threads of one queue and
  // handed to a pool, none replaced: every call that is not a blocking route crosses a thread.
  static ServerModel synchronous() {
    ServerModel m;
    m.request_threads = true;
    m.queues = 1;
    m.threads_per_queue = 2;
    m.hand_off = false;
    return m;
  }
};

// How long one event may hold a thread that polls a route table's queue before another thread
// takes over the polling (the held one ends once its event is over), while calls come: far above
// what a call that cannot wait takes, far below what a wait costs the calls queued behind it. A
// server that has been quiet looks less often, and hands over within some 50 ms.
inline constexpr std::chrono::milliseconds kPollerHandOff{2};
// Threads handed over from at once, at most; past it a held poller stays in place.
inline constexpr std::size_t kMaxHandedOff = 256;

// A server started by a route table. Going, it is shut down (at once, when its owner has not
// already) and the table's threads stop before the server itself goes: the calls that gRPC still
// hands the table's queue at shutdown refer to the server.
struct StopRoutedServer {
  RouteTable* routes = nullptr;
  void operator()(::grpc::Server* server) const;
};
using RoutedServer = std::unique_ptr<::grpc::Server, StopRoutedServer>;

// One generic service per server routes every call by its method path. Routes are prefixes,
// tried in the order added; a path no route claims is answered UNIMPLEMENTED. The table's own
// threads take the calls from gRPC's queue and run their reactors.
class RouteTable final {
 public:
  using Factory = std::function<CallReactor*(::grpc::GenericServerContext*)>;

  RouteTable();
  // A table outlives the server it started.
  ~RouteTable();
  RouteTable(const RouteTable&) = delete;
  RouteTable& operator=(const RouteTable&) = delete;

  void add_prefix(std::string prefix, Factory factory);
  // Before build_and_start.
  void set_model(const ServerModel& model) { model_ = model; }

  // Methods served on the request threads of the server the table starts; their paths stay
  // routed by prefix as well.
  BlockingRoutes& blocking() { return blocking_; }
  // Registers this table, and its blocking methods when there are any, on `builder`, builds and
  // starts the server, then the threads that drive the table's calls. Null when the server did
  // not start. Once per table.
  RoutedServer build_and_start(::grpc::ServerBuilder& builder);
  // Stops the started server taking calls; the calls it runs get until `deadline` to end, and
  // are then cancelled. Returns once the server has shut down; a second stop does nothing.
  void shutdown(std::chrono::system_clock::time_point deadline);

 private:
  friend class ServedCall;
  friend struct StopRoutedServer;
  // Once the server has shut down: waits for the calls still ending, then stops the threads.
  void stop();
  struct Queue;
  CallReactor* route(::grpc::GenericServerContext* ctx) const;

  std::vector<std::pair<std::string, Factory>> routes_;
  CallsInFlight in_flight_;
  BlockingRoutes blocking_;
  std::unique_ptr<Queue> queue_;
  ServerModel model_;
  ::grpc::Server* server_ = nullptr;
  std::once_flag shut_down_;
};

}  // namespace torvi::transport
