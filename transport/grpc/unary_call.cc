#include "transport/grpc/unary_call.h"

#include <array>
#include <atomic>
#include <list>
#include <optional>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/status.h>
#include <grpcpp/support/sync_stream.h>

#include "lib/platform/platform.h"
#include "lib/rt/wait_here.h"
#include "lib/transport_primitives/polled_queue.h"
#include "lib/wire/codec.h"
#include "transport/grpc/large_field.h"

namespace torvi::transport {

namespace pb = google::protobuf;

std::string decoded_too_large_text(std::size_t found, std::size_t limit) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

std::string encoded_too_large_text(std::size_t found, std::size_t limit) {
  return "Error, encoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

std::string request_budget_text(std::size_t found, std::size_t in_use, std::size_t limit) {
  return "server busy: a request of " + std::to_string(found) + " bytes does not fit beside the " +
         std::to_string(in_use) + " bytes of requests in progress (limit " +
         std::to_string(limit) + " bytes); retry later";
}

void IdleRelease::taken(std::size_t bytes) {
  if (bytes >= large_bytes_) ++large_held_;
}

void IdleRelease::given_back(std::size_t bytes, TimePoint now) {
  if (bytes < large_bytes_) return;
  if (large_held_ > 0) --large_held_;
  pending_ = true;
  last_end_ = now;
}

std::optional<IdleRelease::TimePoint> IdleRelease::due() const {
  if (!pending_ || large_held_ > 0) return std::nullopt;
  return last_end_ + quiet_;
}

RequestBudget::RequestBudget(std::size_t limit, std::chrono::milliseconds max_wait,
                             MemoryRelease memory)
    : limit_(limit),
      max_wait_(std::max(max_wait, std::chrono::milliseconds(0))),
      release_(std::move(memory.release)),
      large_bytes_(memory.large_bytes),
      idle_(memory.large_bytes, memory.quiet) {}

void RequestBudget::start_timer_locked() {
  if (!timer_.joinable()) {
    timer_ = std::thread([this] { timer_loop(); });
  } else {
    timer_cv_.notify_all();
  }
}

RequestBudget::~RequestBudget() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  timer_cv_.notify_all();
  if (timer_.joinable()) {
    // The last owner can be a call ended from the timer thread itself.
    if (timer_.get_id() == std::this_thread::get_id()) {
      timer_.detach();
    } else {
      timer_.join();
    }
  }
}

bool RequestBudget::fits(std::uint64_t state, std::size_t bytes) const {
  const std::uint64_t used = state & kUsedMask;
  return (state & kHolderMask) == 0 || (bytes <= limit_ && used <= limit_ - bytes);
}

std::uint64_t RequestBudget::taken(std::uint64_t state, std::size_t bytes) {
  return state + bytes + kOneHolder;
}

std::uint64_t RequestBudget::given_back(std::uint64_t state, std::size_t bytes) {
  const std::uint64_t used = state & kUsedMask;
  const std::uint64_t holders = state & kHolderMask;
  return (state & kInLine) | (holders == 0 ? 0 : holders - kOneHolder) |
         (used - std::min<std::uint64_t>(bytes, used));
}

bool RequestBudget::take_locked(std::size_t bytes) {
  std::uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if ((s & kInLine) != 0 || !fits(s, bytes)) return false;
  } while (!state_.compare_exchange_weak(s, taken(s, bytes), std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  if (watched(bytes)) {
    idle_.taken(bytes);
    large_held_.store(idle_.large_held(), std::memory_order_release);
  }
  return true;
}

void RequestBudget::grant_locked(std::vector<WaitOver>& granted) {
  // Nothing but a holder of `mu_` changes the word while the line is not empty.
  while (!queue_.empty() && fits(state_.load(std::memory_order_acquire), queue_.front().bytes)) {
    const std::size_t bytes = queue_.front().bytes;
    state_.fetch_add(bytes + kOneHolder, std::memory_order_acq_rel);
    if (watched(bytes)) {
      idle_.taken(bytes);
      large_held_.store(idle_.large_held(), std::memory_order_release);
    }
    granted.push_back(std::move(queue_.front().over));
    queue_.pop_front();
  }
  if (queue_.empty()) state_.fetch_and(~kInLine, std::memory_order_acq_rel);
}

bool RequestBudget::try_take(std::size_t bytes) {
  if (watched(bytes)) {
    std::lock_guard lock(mu_);
    return take_locked(bytes);
  }
  std::uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if ((s & kInLine) != 0 || !fits(s, bytes)) return false;
  } while (!state_.compare_exchange_weak(s, taken(s, bytes), std::memory_order_acq_rel,
                                         std::memory_order_acquire));
  return true;
}

RequestBudget::Admission RequestBudget::admit(std::size_t bytes, WaitOver over) {
  std::lock_guard lock(mu_);
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s & kInLine) == 0 && fits(s, bytes)) {
      if (take_locked(bytes)) return {Admission::Taken};
      s = state_.load(std::memory_order_acquire);
      continue;
    }
    if (max_wait_.count() == 0 || stop_) return {Admission::Refused};
    // The mark goes on against the very count that did not fit: bytes given back meanwhile
    // are looked at again.
    if ((s & kInLine) != 0 ||
        state_.compare_exchange_strong(s, s | kInLine, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      break;
    }
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(
      Waiter{ticket, bytes, std::chrono::steady_clock::now() + max_wait_, std::move(over)});
  if (!timer_.joinable() || queue_.size() == 1) start_timer_locked();
  return {Admission::Queued, ticket};
}

bool RequestBudget::withdraw(std::uint64_t ticket) {
  std::vector<WaitOver> granted;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->ticket == ticket) {
        queue_.erase(it);
        found = true;
        break;
      }
    }
    // A withdrawn head may have kept smaller bodies behind it waiting.
    if (found) grant_locked(granted);
  }
  for (auto& g : granted) g(true);
  return found;
}

void RequestBudget::give_back(std::size_t bytes) {
  if (!watched(bytes)) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while ((s & kInLine) == 0) {
      if (state_.compare_exchange_weak(s, given_back(s, bytes), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
    }
  }
  std::vector<WaitOver> granted;
  {
    std::lock_guard lock(mu_);
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (!state_.compare_exchange_weak(s, given_back(s, bytes), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
    if (watched(bytes)) {
      const bool was_due = idle_.due().has_value();
      idle_.given_back(bytes, std::chrono::steady_clock::now());
      large_held_.store(idle_.large_held(), std::memory_order_release);
      if (!was_due && idle_.due() && !stop_) start_timer_locked();
    }
    if (!queue_.empty()) grant_locked(granted);
  }
  for (auto& g : granted) g(true);
}

void RequestBudget::let_go(std::size_t bytes) {
  if (!release_ || large_held_.load(std::memory_order_acquire) < 2) return;
  {
    std::lock_guard lock(mu_);
    if (idle_.large_held() < 2) return;
    let_go_ += bytes;
    if (let_go_ < kLetGoStep) return;
    let_go_ = 0;
  }
  release_();
}

std::size_t RequestBudget::in_use() const {
  return static_cast<std::size_t>(state_.load(std::memory_order_acquire) & kUsedMask);
}

std::size_t RequestBudget::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RequestBudget::timer_loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const auto release_at = release_ ? idle_.due() : std::nullopt;
    if (queue_.empty() && !release_at) {
      timer_cv_.wait(lock);
      continue;
    }
    // Every body waits the same time, so the head of the line runs out first.
    auto deadline = queue_.empty() ? *release_at : queue_.front().deadline;
    if (release_at) deadline = std::min(deadline, *release_at);
    if (timer_cv_.wait_until(lock, deadline) != std::cv_status::timeout &&
        std::chrono::steady_clock::now() < deadline) {
      continue;
    }
    if (const auto at = release_ ? idle_.due() : std::nullopt;
        at && *at <= std::chrono::steady_clock::now()) {
      idle_.released();
      lock.unlock();
      release_();
      lock.lock();
      continue;
    }
    if (queue_.empty()) continue;
    // A body that fits now is let in even if its time is up too; one that does not is refused.
    std::vector<WaitOver> expired, granted;
    const auto now = std::chrono::steady_clock::now();
    while (!queue_.empty()) {
      grant_locked(granted);
      if (queue_.empty() || queue_.front().deadline > now) break;
      expired.push_back(std::move(queue_.front().over));
      queue_.pop_front();
    }
    // The line may have emptied with the last body that ran out.
    grant_locked(granted);
    lock.unlock();
    for (auto& e : expired) e(false);
    for (auto& g : granted) g(true);
    lock.lock();
  }
}

namespace {

::grpc::Status to_grpc(const RpcStatus& s) {
  return ::grpc::Status(static_cast<::grpc::StatusCode>(s.code), s.message);
}

std::string flatten(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

::grpc::Slice owned_slice(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  return ::grpc::Slice(owned->data(), owned->size(),
                       [](void* p) { delete static_cast<std::string*>(p); }, owned);
}

// A reply in three parts, each leaving from its own buffer; empty parts are left out.
::grpc::ByteBuffer to_byte_buffer(std::string head, std::string payload, std::string tail) {
  ::grpc::Slice slices[3];
  std::size_t n = 0;
  for (std::string* part : {&head, &payload, &tail}) {
    if (!part->empty()) slices[n++] = owned_slice(std::move(*part));
  }
  return ::grpc::ByteBuffer(slices, n);
}

// Pieces of a body whose lists a thread keeps between calls.
constexpr std::size_t kKeptPieces = 16;

// The default instance of the generated message `type`. The generated factory finds it under a
// mutex of its own that every request thread would take on every call; a thread keeps the few
// types it serves instead (default instances live as long as the process).
const pb::Message* prototype_of(const pb::Descriptor& type) {
  struct Known {
    const pb::Descriptor* type = nullptr;
    const pb::Message* prototype = nullptr;
  };
  thread_local std::array<Known, 4> known{};
  thread_local std::size_t next = 0;
  for (const Known& k : known) {
    if (k.type == &type) return k.prototype;
  }
  const pb::Message* prototype = pb::MessageFactory::generated_factory()->GetPrototype(&type);
  if (prototype != nullptr) {
    known[next] = Known{&type, prototype};
    next = (next + 1) % known.size();
  }
  return prototype;
}

// Takes one message of a call's body out of `buffer`: the first is decoded into `first` (from
// gRPC's own chunks, so a large content field is copied once, into the message); later ones are
// checked, then dropped. The fault's status when the message does not decode.
std::optional<RpcStatus> take_message(::grpc::ByteBuffer& buffer, const pb::Descriptor& type,
                                      std::unique_ptr<pb::Message>& first, RequestBudget* budget) {
  if (!first) {
    first.reset(prototype_of(type)->New());
    // The lists of a body's pieces are kept by the thread from one call to the next: a small
    // body comes in a piece or two, and two allocations per call are not needed for that. A list
    // that a large body grew goes with it.
    thread_local std::vector<::grpc::Slice> slices;
    thread_local std::vector<std::string_view> chunks;
    struct Empty {
      ~Empty() {
        slices.clear();
        chunks.clear();
        if (slices.capacity() > kKeptPieces) std::vector<::grpc::Slice>().swap(slices);
        if (chunks.capacity() > kKeptPieces) std::vector<std::string_view>().swap(chunks);
      }
    } empty_after;
    if (buffer.Dump(&slices).ok()) {
      chunks.reserve(slices.size());
      for (const auto& slice : slices) {
        chunks.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
    }
    // The slices now hold the body alone, and each goes once the decode has copied it: a large
    // body is not held twice, received and decoded, while it is decoded.
    buffer.Clear();
    auto decoded = decode_chunks(chunks, *first, kLargeFieldBytes, [&](std::size_t i) {
      const std::size_t size = slices[i].size();
      slices[i] = ::grpc::Slice();
      if (budget) budget->let_go(size);
    });
    if (!decoded) return RpcStatus{StatusCode::Internal, decoded.error().to_string()};
    return std::nullopt;
  }
  std::string bytes = flatten(buffer);
  buffer.Clear();
  if (auto checked = wire::validate(type, bytes); !checked) {
    return RpcStatus{StatusCode::Internal, checked.error().to_string()};
  }
  return std::nullopt;
}

class Unimplemented final : public CallReactor {
 public:
  void OnStart() override { Finish(::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

}  // namespace

// The state of one call of a route table between gRPC's queue and the call's reactor. Each of its
// four operations comes back through the queue with its own tag.
class ServedCall {
 public:
  enum class Op { Arrived, Read, Finished, Done };
  struct Tag final : transport_primitives::QueueEvent {
    Tag(ServedCall* c, Op o) : call(c), op(o) {}
    void fire(bool ok) override { call->on(op, ok); }
    ServedCall* call;
    Op op;
  };

  ServedCall(RouteTable::Queue& queue, std::size_t cq) : queue_(queue), cq_(cq) {
    ctx_.AsyncNotifyWhenDone(&done_);
  }

  // A tag of this call came back from the queue.
  void on(Op op, bool ok);

  ::grpc::GenericServerContext ctx_;
  ::grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
  Tag arrived_{this, Op::Arrived};

  void start_read(::grpc::ByteBuffer* buffer) {
    {
      std::lock_guard lock(mu_);
      ++busy_;
    }
    stream_.Read(buffer, &read_);
  }
  // The first finishing call only; false for a later one.
  bool start_finish() {
    std::lock_guard lock(mu_);
    if (finish_started_) return false;
    finish_started_ = true;
    ++busy_;
    return true;
  }
  Tag* finished_tag() { return &finished_; }

 private:
  void arrived();
  // One operation or callback of the call is over; the last one ends the call.
  void release();

  RouteTable::Queue& queue_;
  const std::size_t cq_;  // the completion queue the call's operations come back through
  Tag read_{this, Op::Read};
  Tag finished_{this, Op::Finished};
  Tag done_{this, Op::Done};
  CallReactor* reactor_ = nullptr;
  std::mutex mu_;
  // Operations in flight and callbacks running; the first is the start, until OnStart returns.
  int busy_ = 1;
  bool started_ = false;
  bool finish_started_ = false;
  bool finish_over_ = false;
  bool done_seen_ = false;
  bool cancel_deferred_ = false;  // the call was over before its reactor had started
};

// The table's side of gRPC's async generic service: its queues, the threads that drain them and
// the calls under way, so that stopping waits for them.
struct RouteTable::Queue {
  Queue(const RouteTable& t, CallsInFlight& c) : table(t), calls(c) {}
  const RouteTable& table;
  // A call of the table counts from the moment it is asked for until it has ended (or gRPC has
  // given up the request): until then the queue owes it an event.
  CallsInFlight& calls;
  ::grpc::AsyncGenericService service;
  std::vector<std::unique_ptr<::grpc::ServerCompletionQueue>> cqs;
  // Each queue as offered to the client calls its pollers start (one per queue in cqs).
  std::vector<std::shared_ptr<transport_primitives::PolledQueue>> polled;
  std::mutex mu;
  bool stopping = false;
  bool drained = false;

  // One thread draining a queue, as the watcher sees it.
  struct Poller {
    explicit Poller(std::size_t i) : cq(i) {}
    const std::size_t cq;
    // Events taken; odd while one is served. Written by its thread only.
    std::atomic<std::uint64_t> events{0};
    // Another thread polls in its place: it ends once its event is over.
    std::atomic<bool> handed_off{false};
    std::atomic<bool> exited{false};
    std::atomic<std::int64_t> tid{0};  // the OS's id of its thread
    std::uint64_t seen = 0;  // the watcher's last look
    std::thread thread;
  };
  std::mutex watch_mu;  // guards the pollers, their looks and the watcher's state
  std::condition_variable watch_cv;
  std::list<std::unique_ptr<Poller>> pollers;
  std::size_t handed_off = 0;  // pollers handed over from that have not been joined yet
  bool watch_stop = false;
  std::thread watcher;

  // Asks gRPC for the next call on queue `i`; none once stopping (the queues may then be shut
  // down).
  void request(std::size_t i) {
    std::lock_guard lock(mu);
    if (stopping) return;
    calls.enter();
    auto* call = new ServedCall(*this, i);
    service.RequestCall(&call->ctx_, &call->stream_, cqs[i].get(), cqs[i].get(), &call->arrived_);
  }
  void drain(Poller& me) {
    void* tag = nullptr;
    bool ok = false;
    std::uint64_t events = 0;
    me.tid.store(platform::current_thread_id(), std::memory_order_release);
    transport_primitives::PolledQueue::Draining draining(*polled[me.cq]);
    while (cqs[me.cq]->Next(&tag, &ok)) {
      me.events.store(++events, std::memory_order_release);
      static_cast<transport_primitives::QueueEvent*>(tag)->fire(ok);
      me.events.store(++events, std::memory_order_release);
      if (me.handed_off.load(std::memory_order_acquire)) break;
    }
    me.exited.store(true, std::memory_order_release);
  }
  void start_poller_locked(std::size_t i) {
    Poller& p = *pollers.emplace_back(std::make_unique<Poller>(i));
    p.thread = std::thread([this, &p] { drain(p); });
  }

  // Looks at the pollers every kPollerHandOff while one is seen serving, and hands a queue
  // whose poller has been asleep in the same event since the last look over to a new thread. While none
  // is seen serving, the looks grow apart up to kQuietLook: a quiet server is not woken 500
  // times a second, and a poller held up there is handed over within kQuietLook or so.
  void watch() {
    constexpr auto kQuietLook = std::chrono::milliseconds(50);
    std::chrono::milliseconds period = kPollerHandOff;
    std::unique_lock lock(watch_mu);
    while (!watch_stop) {
      watch_cv.wait_for(lock, period, [&] { return watch_stop; });
      if (watch_stop) break;
      bool busy = false;
      std::vector<std::size_t> hand_over;
      for (auto it = pollers.begin(); it != pollers.end();) {
        Poller& p = **it;
        if (p.exited.load(std::memory_order_acquire)) {
          p.thread.join();
          if (p.handed_off.load(std::memory_order_relaxed) && handed_off > 0) --handed_off;
          it = pollers.erase(it);
          continue;
        }
        const std::uint64_t v = p.events.load(std::memory_order_acquire);
        if ((v & 1) != 0 && !p.handed_off.load(std::memory_order_relaxed)) {
          busy = true;
          // A poller that still runs (a large body's decode, or one the scheduler put off on a
          // busy machine) is not waiting: a new thread would only compete with it.
          if (v == p.seen && handed_off < kMaxHandedOff &&
              !platform::thread_known_runnable(p.tid.load(std::memory_order_acquire))) {
            p.handed_off.store(true, std::memory_order_release);
            ++handed_off;
            hand_over.push_back(p.cq);
          }
        }
        p.seen = v;
        ++it;
      }
      for (std::size_t i : hand_over) start_poller_locked(i);
      period = busy ? kPollerHandOff : std::min(period * 2, kQuietLook);
    }
  }
};

void ServedCall::on(Op op, bool ok) {
  switch (op) {
    case Op::Arrived:
      if (!ok) {
        // The server is shutting down: a call asked for and never given has no other tag.
        CallsInFlight& calls = queue_.calls;
        delete this;
        calls.leave();
        return;
      }
      arrived();
      return;
    case Op::Read:
      reactor_->OnReadDone(ok);
      release();
      return;
    case Op::Finished: {
      std::lock_guard lock(mu_);
      finish_over_ = true;
    }
      release();
      return;
    case Op::Done: {
      bool look = false;
      {
        std::lock_guard lock(mu_);
        done_seen_ = true;
        look = started_;
        if (look) {
          ++busy_;
        } else {
          cancel_deferred_ = true;
        }
      }
      if (look) {
        if (ctx_.IsCancelled()) reactor_->OnCancel();
        release();
      }
      return;
    }
  }
}

void ServedCall::arrived() {
  queue_.request(cq_);
  CallReactor* reactor = queue_.table.route(&ctx_);
  reactor->call_ = this;
  reactor_ = reactor;
  reactor->OnStart();
  bool look = false;
  {
    std::lock_guard lock(mu_);
    started_ = true;
    look = cancel_deferred_;
  }
  if (look && ctx_.IsCancelled()) reactor->OnCancel();
  release();
}

void ServedCall::release() {
  {
    std::lock_guard lock(mu_);
    if (--busy_ > 0 || !done_seen_ || !finish_over_) return;
  }
  reactor_->OnDone();
  RouteTable::Queue& queue = queue_;
  delete this;
  queue.calls.leave();
}

void CallReactor::StartRead(::grpc::ByteBuffer* buffer) { call_->start_read(buffer); }

void CallReactor::Finish(const ::grpc::Status& status) {
  if (call_->start_finish()) call_->stream_.Finish(status, call_->finished_tag());
}

void CallReactor::StartWriteAndFinish(const ::grpc::ByteBuffer* buffer, ::grpc::WriteOptions options,
                                      const ::grpc::Status& status) {
  if (call_->start_finish()) {
    call_->stream_.WriteAndFinish(*buffer, options, status, call_->finished_tag());
  }
}

namespace {

thread_local bool t_call_inline = false;

// Marks the handler's run as one whose blocking work may stay on this thread.
class InlineScope {
 public:
  explicit InlineScope(bool allowed) : saved_(t_call_inline) { t_call_inline = allowed; }
  ~InlineScope() { t_call_inline = saved_; }
  InlineScope(const InlineScope&) = delete;
  InlineScope& operator=(const InlineScope&) = delete;

 private:
  bool saved_;
};

// How often a thread that waits for a handler or for the budget looks whether its client has
// gone (the synchronous server tells only when asked).
constexpr auto kCancelLook = std::chrono::milliseconds(20);

constexpr int kMaxRequestThreads = 1024;

const ::grpc::Status kCancelledByClient(::grpc::StatusCode::CANCELLED, "call cancelled by the client");

}  // namespace

class UnaryCall final : public CallReactor, public CallSink {
 public:
  UnaryCall(::grpc::GenericServerContext* ctx, const pb::Descriptor* request_type,
            UnaryHandler handler, UnaryLimits limits, InlinePredicate runs_inline)
      : server_ctx_(ctx),
        request_type_(request_type),
        handler_(std::move(handler)),
        limits_(limits),
        runs_inline_(std::move(runs_inline)) {}

  void OnStart() override { StartRead(&read_buffer_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      if (std::lock_guard lock(mu_); ended_) return;
      const std::size_t length = read_buffer_.Length();
      if (length > limits_.max_request_bytes) {
        end(RpcStatus{StatusCode::OutOfRange,
                      decoded_too_large_text(length, limits_.max_request_bytes)});
        return;
      }
      // The first message is what the call keeps until it ends; later ones are dropped.
      if (limits_.budget && !first_ && !admit(length)) return;
      accept_body();
      return;
    }
    // The body ended (or the call went away).
    if (server_ctx_->IsCancelled()) return;  // OnCancel finishes the call
    if (!first_) {
      end(RpcStatus{StatusCode::Internal, kMissingRequestMessage});
      return;
    }
    auto call = std::make_shared<CallContext>(std::move(first_), server_ctx_->auth_context(),
                                              limits_.max_response_bytes);
    call->set_peer_of(server_ctx_->c_call());
    call->attach(this);
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      call_ = call;
    }
    if (server_ctx_->IsCancelled()) call->cancel();
    // A call that cannot wait is served here, on the thread that polled it, where nothing may
    // wait: one that turns out to need a wait is handed on by its handler.
    const bool here = runs_inline_ && runs_inline_(call->request());
    InlineScope scope(here);
    std::optional<rt::NoWaitScope> no_wait;
    if (here) no_wait.emplace();
    handler_(std::move(call));
  }

  void OnCancel() override {
    std::shared_ptr<BudgetWait> wait;
    {
      std::lock_guard lock(mu_);
      wait = wait_;
    }
    if (wait) {
      std::lock_guard wait_lock(wait->mu);
      if (!wait->over) {
        wait->cancelled = true;
        if (limits_.budget->withdraw(wait->ticket)) {
          wait->over = true;
          end(RpcStatus{StatusCode::Cancelled, "call cancelled by the client"});
        }
        // Otherwise the budget's answer is on its way and ends the call.
        return;
      }
    }
    std::shared_ptr<CallContext> call;
    {
      std::lock_guard lock(mu_);
      call = call_;
    }
    if (call) {
      call->cancel();
      call->fail(RpcStatus{StatusCode::Cancelled, "call cancelled by the client"});
    } else {
      end(RpcStatus{StatusCode::Cancelled, "call cancelled by the client"});
    }
  }

  void OnDone() override {
    std::shared_ptr<CallContext> call;
    std::shared_ptr<BudgetWait> wait;
    {
      std::lock_guard lock(mu_);
      call = std::move(call_);
      wait = std::move(wait_);
    }
    if (call) call->detach();
    if (wait) {
      // A body still in line leaves it; an answer on its way finds no call and gives back.
      std::lock_guard wait_lock(wait->mu);
      if (!wait->over) limits_.budget->withdraw(wait->ticket);
      wait->call = nullptr;
    }
    give_back_budget();
    delete this;
  }

  // Finishing, called once (through CallContext::claim or end()).
  // The request's bytes go back before the answer leaves: a client that sends its next request
  // on receiving this answer must find them free.
  void send_status(const RpcStatus& status) override {
    give_back_budget();
    Finish(to_grpc(status));
  }
  void send_reply(::grpc::ByteBuffer reply) override {
    give_back_budget();
    write_buffer_.Swap(&reply);
    StartWriteAndFinish(&write_buffer_, ::grpc::WriteOptions(), ::grpc::Status::OK);
  }

  // Ends a call that has not reached its handler.
  void end(RpcStatus status) {
    {
      std::lock_guard lock(mu_);
      if (ended_ || call_) return;
      ended_ = true;
    }
    send_status(status);
  }

 private:
  // Shared by a call whose body waits for the budget and the budget's answer.
  struct BudgetWait {
    std::mutex mu;
    UnaryCall* call = nullptr;  // null once the call is done
    std::uint64_t ticket = 0;
    bool over = false;  // the budget answered (or the body left the line)
    bool cancelled = false;
  };

  // Takes the body's bytes from the budget. False when the call goes on later (its body waits in
  // line) or has ended (refused).
  bool admit(std::size_t length) {
    if (limits_.budget->try_take(length)) {
      held_ = length;
      taken_.store(true, std::memory_order_release);
      return true;
    }
    auto wait = std::make_shared<BudgetWait>();
    std::unique_lock wait_lock(wait->mu);
    wait->call = this;
    RequestBudget* budget = limits_.budget.get();
    const auto admission = budget->admit(
        length, [wait, budget, length](bool taken) { wait_over(*wait, *budget, length, taken); });
    switch (admission.kind) {
      case RequestBudget::Admission::Taken:
        held_ = length;
        taken_.store(true, std::memory_order_release);
        return true;
      case RequestBudget::Admission::Refused:
        wait_lock.unlock();
        read_buffer_.Clear();
        end(RpcStatus{StatusCode::ResourceExhausted,
                      request_budget_text(length, budget->in_use(), budget->limit())});
        return false;
      case RequestBudget::Admission::Queued:
        break;
    }
    wait->ticket = admission.ticket;
    std::lock_guard lock(mu_);
    wait_ = std::move(wait);
    return false;
  }

  static void wait_over(BudgetWait& wait, RequestBudget& budget, std::size_t length, bool taken) {
    std::lock_guard wait_lock(wait.mu);
    wait.over = true;
    UnaryCall* self = wait.call;
    if (self == nullptr) {
      if (taken) budget.give_back(length);
      return;
    }
    if (taken) {
      self->held_ = length;
      self->taken_.store(true, std::memory_order_release);
    }
    if (wait.cancelled) {
      self->end(RpcStatus{StatusCode::Cancelled, "call cancelled by the client"});
    } else if (!taken) {
      self->read_buffer_.Clear();
      self->end(RpcStatus{StatusCode::ResourceExhausted,
                          request_budget_text(length, budget.in_use(), budget.limit())});
    } else {
      self->accept_body();
    }
  }

  // Decodes the body that arrived (or checks a later message of it) and reads on.
  void accept_body() {
    if (std::lock_guard lock(mu_); ended_) {
      give_back_budget();
      return;
    }
    if (auto fault = take_message(read_buffer_, *request_type_, first_, limits_.budget.get())) {
      end(std::move(*fault));
      return;
    }
    StartRead(&read_buffer_);
  }

  void give_back_budget() {
    if (taken_.exchange(false, std::memory_order_acq_rel)) limits_.budget->give_back(held_);
  }

  ::grpc::GenericServerContext* server_ctx_;
  const pb::Descriptor* request_type_;
  UnaryHandler handler_;
  UnaryLimits limits_;
  InlinePredicate runs_inline_;
  ::grpc::ByteBuffer read_buffer_;
  ::grpc::ByteBuffer write_buffer_;
  std::unique_ptr<pb::Message> first_;
  std::mutex mu_;
  bool ended_ = false;
  std::shared_ptr<CallContext> call_;
  std::shared_ptr<BudgetWait> wait_;  // set while (and after) the body waited for the budget
  std::atomic<bool> taken_ = false;  // the budget holds this call's request
  std::size_t held_ = 0;  // and this many bytes of it
};

CallContext::CallContext(std::unique_ptr<pb::Message> request,
                         std::shared_ptr<const ::grpc::AuthContext> auth,
                         std::size_t max_response_bytes)
    : request_(std::move(request)), auth_(std::move(auth)),
      max_response_bytes_(max_response_bytes) {}

CallContext::~CallContext() = default;

void CallContext::FreePeer::operator()(char* peer) const { gpr_free(peer); }

void CallContext::set_peer_of(grpc_call* call) {
  peer_.reset(call == nullptr ? nullptr : grpc_call_get_peer(call));
}

void CallContext::attach(CallSink* sink) {
  std::lock_guard lock(mu_);
  reactor_ = sink;
}

void CallContext::detach() {
  std::lock_guard lock(mu_);
  reactor_ = nullptr;
  finished_ = true;
  cancel_hooks_.clear();
}

CallSink* CallContext::claim() {
  std::lock_guard lock(mu_);
  if (finished_ || reactor_ == nullptr) return nullptr;
  finished_ = true;
  return reactor_;
}

bool CallContext::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void CallContext::on_cancel(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      cancel_hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void CallContext::cancel() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    cancelled_.store(true, std::memory_order_release);
    hooks.swap(cancel_hooks_);
  }
  for (auto& h : hooks) h();
}

void CallContext::reply(const pb::Message& response) {
  const std::size_t size = wire::encoded_size(response);
  if (size > max_response_bytes_) {
    fail(RpcStatus{StatusCode::OutOfRange, encoded_too_large_text(size, max_response_bytes_)});
    return;
  }
  CallSink* reactor = claim();
  if (reactor == nullptr) return;
  // Encoded straight into the buffer gRPC sends from: one allocation, no copy.
  grpc_slice bytes = grpc_slice_malloc(size);
  wire::encode_to(response, size, reinterpret_cast<char*>(GRPC_SLICE_START_PTR(bytes)));
  ::grpc::Slice slice(bytes, ::grpc::Slice::STEAL_REF);
  reactor->send_reply(::grpc::ByteBuffer(&slice, 1));
}

void CallContext::reply_around(const pb::Message& rest, int field_number, std::string payload) {
  auto around = encode_around(rest, field_number, payload.size());
  const std::size_t size = around.head.size() + payload.size() + around.tail.size();
  if (size > max_response_bytes_) {
    fail(RpcStatus{StatusCode::OutOfRange, encoded_too_large_text(size, max_response_bytes_)});
    return;
  }
  CallSink* reactor = claim();
  if (reactor == nullptr) return;
  reactor->send_reply(
      to_byte_buffer(std::move(around.head), std::move(payload), std::move(around.tail)));
}

void CallContext::fail(RpcStatus status) {
  CallSink* reactor = claim();
  if (reactor != nullptr) reactor->send_status(status);
}


bool may_run_call_inline() { return t_call_inline; }

// One call on a request thread of gRPC's synchronous server, from its body to its answer.
class BlockingCall final : public CallSink {
 public:
  using Stream = ::grpc::ServerReaderWriter<::grpc::ByteBuffer, ::grpc::ByteBuffer>;

  BlockingCall(const BlockingRoutes::Method& method, ::grpc::ServerContext* ctx)
      : method_(method), ctx_(ctx) {}
  ~BlockingCall() { give_back_budget(); }
  BlockingCall(const BlockingCall&) = delete;
  BlockingCall& operator=(const BlockingCall&) = delete;

  ::grpc::Status run(Stream* stream) {
    const UnaryLimits& limits = method_.limits;
    std::unique_ptr<pb::Message> first;
    ::grpc::ByteBuffer buffer;
    while (stream->Read(&buffer)) {
      const std::size_t length = buffer.Length();
      if (length > limits.max_request_bytes) {
        return to_grpc(RpcStatus{StatusCode::OutOfRange,
                                 decoded_too_large_text(length, limits.max_request_bytes)});
      }
      // The first message is what the call keeps until it ends; later ones are dropped.
      if (!first && limits.budget) {
        if (auto refused = admit(length)) return *refused;
      }
      if (auto fault = take_message(buffer, *method_.request_type, first, limits.budget.get())) {
        return to_grpc(*fault);
      }
    }
    if (ctx_->IsCancelled()) return kCancelledByClient;
    if (!first) return to_grpc(RpcStatus{StatusCode::Internal, kMissingRequestMessage});

    auto call = std::make_shared<CallContext>(std::move(first), ctx_->auth_context(),
                                              limits.max_response_bytes);
    call->set_peer_of(ctx_->c_call());
    call->attach(this);
    {
      InlineScope scope(!method_.runs_inline || method_.runs_inline(call->request()));
      method_.handler(call);
    }
    // The answer may come from another thread (a pool job, a wait); whoever claimed the call
    // sends it at once, so this wait ends once the answer is in, also after a cancellation.
    bool cancelled = false;
    std::unique_lock lock(mu_);
    while (!done_) {
      if (cv_.wait_for(lock, kCancelLook, [this] { return done_; })) break;
      if (cancelled) continue;
      lock.unlock();
      if (ctx_->IsCancelled()) {
        cancelled = true;
        call->cancel();
        call->fail(RpcStatus{StatusCode::Cancelled, "call cancelled by the client"});
      }
      lock.lock();
    }
    lock.unlock();
    call->detach();
    if (!replied_) return to_grpc(status_);
    stream->WriteLast(reply_, ::grpc::WriteOptions());
    return ::grpc::Status::OK;
  }

  // The request's bytes go back before the answer leaves, as on the reactor path.
  void send_status(const RpcStatus& status) override {
    give_back_budget();
    std::lock_guard lock(mu_);
    status_ = status;
    done_ = true;
    cv_.notify_all();
  }
  void send_reply(::grpc::ByteBuffer reply) override {
    give_back_budget();
    std::lock_guard lock(mu_);
    reply_.Swap(&reply);
    replied_ = true;
    done_ = true;
    cv_.notify_all();
  }

 private:
  // Takes the body's bytes from the budget, waiting in line when they do not fit; the status to
  // answer when the body is refused or its client went away while it waited.
  std::optional<::grpc::Status> admit(std::size_t length) {
    RequestBudget& budget = *method_.limits.budget;
    if (budget.try_take(length)) {
      hold(length);
      return std::nullopt;
    }
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool over = false;
      bool taken = false;
    };
    auto wait = std::make_shared<Wait>();
    const auto admission = budget.admit(length, [wait](bool taken) {
      std::lock_guard lock(wait->mu);
      wait->over = true;
      wait->taken = taken;
      wait->cv.notify_all();
    });
    const auto refused = [&] {
      return to_grpc(RpcStatus{StatusCode::ResourceExhausted,
                               request_budget_text(length, budget.in_use(), budget.limit())});
    };
    switch (admission.kind) {
      case RequestBudget::Admission::Taken:
        hold(length);
        return std::nullopt;
      case RequestBudget::Admission::Refused:
        return refused();
      case RequestBudget::Admission::Queued:
        break;
    }
    bool cancelled = false;
    std::unique_lock lock(wait->mu);
    while (!wait->over) {
      if (wait->cv.wait_for(lock, kCancelLook, [&] { return wait->over; })) break;
      if (cancelled) continue;
      lock.unlock();
      if (ctx_->IsCancelled()) {
        cancelled = true;
        if (budget.withdraw(admission.ticket)) return kCancelledByClient;
        // Otherwise the budget's answer is on its way.
      }
      lock.lock();
    }
    if (wait->taken) hold(length);
    if (cancelled) return kCancelledByClient;
    if (!wait->taken) return refused();
    return std::nullopt;
  }

  void hold(std::size_t length) {
    held_ = length;
    taken_.store(true, std::memory_order_release);
  }
  void give_back_budget() {
    if (taken_.exchange(false, std::memory_order_acq_rel)) method_.limits.budget->give_back(held_);
  }

  const BlockingRoutes::Method& method_;
  ::grpc::ServerContext* ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool replied_ = false;
  RpcStatus status_;
  ::grpc::ByteBuffer reply_;
  std::atomic<bool> taken_ = false;
  std::size_t held_ = 0;
};

namespace {

// A blocking call counts until gRPC has sent its status, which it does once the handler has
// returned: a stop that cancelled the calls left at the handler's return could lose an answer
// whose work was done.
class CountedHandler final : public ::grpc::internal::MethodHandler {
 public:
  CountedHandler(::grpc::internal::MethodHandler* inner, CallsInFlight* in_flight)
      : inner_(inner), in_flight_(in_flight) {}
  void RunHandler(const HandlerParameter& param) override {
    in_flight_->enter();
    inner_->RunHandler(param);
    in_flight_->leave();
  }

 private:
  std::unique_ptr<::grpc::internal::MethodHandler> inner_;
  CallsInFlight* in_flight_;
};

}  // namespace

void BlockingRoutes::add(std::string path, const pb::Descriptor* request_type, UnaryHandler handler,
                         UnaryLimits limits, InlinePredicate runs_inline) {
  const Method& method = methods_.emplace_back(Method{std::move(path), request_type,
                                                      std::move(handler), std::move(limits),
                                                      std::move(runs_inline)});
  AddMethod(new ::grpc::internal::RpcServiceMethod(
      method.path.c_str(), ::grpc::internal::RpcMethod::BIDI_STREAMING,
      new CountedHandler(
          new ::grpc::internal::BidiStreamingHandler<BlockingRoutes, ::grpc::ByteBuffer,
                                                     ::grpc::ByteBuffer>(
              [&method](BlockingRoutes*, ::grpc::ServerContext* ctx, BlockingCall::Stream* stream) {
                BlockingCall call(method, ctx);
                return call.run(stream);
              },
              this),
          &in_flight_)));
}

void CallsInFlight::enter() { running_.fetch_add(1, std::memory_order_relaxed); }

void CallsInFlight::leave() {
  if (running_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Taken, so that a waiter between its look and its sleep cannot miss the notice.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

bool CallsInFlight::wait_none(std::chrono::system_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline,
                        [&] { return running_.load(std::memory_order_acquire) == 0; });
}

void CallsInFlight::wait_none() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_.load(std::memory_order_acquire) == 0; });
}

RouteTable::RouteTable() = default;

RouteTable::~RouteTable() { stop(); }

RoutedServer RouteTable::build_and_start(::grpc::ServerBuilder& builder) {
  const bool request_threads = model_.request_threads && !blocking_.empty();
  if (request_threads) {
    // A request thread beyond the idle ones kept ends with its call and the next call starts
    // another: with a few kept, many concurrent clients would start a thread per call.
    builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::NUM_CQS,
                                std::max(1, model_.sync_queues));
    builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MIN_POLLERS,
                                std::max(1, model_.min_pollers));
    builder.SetSyncServerOption(::grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
                                std::max(1, model_.max_pollers));
    // Each call holds its thread to the end: past this many at once, gRPC refuses the next call
    // (RESOURCE_EXHAUSTED) instead of starting threads without end.
    ::grpc::ResourceQuota quota("torvi-request-threads");
    quota.SetMaxThreads(kMaxRequestThreads);
    builder.SetResourceQuota(quota);
    builder.RegisterService(&blocking_);
  }
  queue_ = std::make_unique<Queue>(*this, in_flight_);
  builder.RegisterAsyncGenericService(&queue_->service);
  // Where request threads wait on the network, the table's threads need not: a thread that reads a
  // request thread's call off the network would hand it over (a switch each way). They then only
  // take what the request threads read for the table's calls.
  const std::size_t queues = static_cast<std::size_t>(std::max(1, model_.queues));
  for (std::size_t i = 0; i < queues; ++i) {
    queue_->cqs.push_back(builder.AddCompletionQueue(/*is_frequently_polled=*/!request_threads));
    queue_->polled.push_back(std::make_shared<transport_primitives::PolledQueue>(*queue_->cqs.back()));
  }
  RoutedServer server(builder.BuildAndStart().release(), StopRoutedServer{this});
  if (!server) return server;
  server_ = server.get();
  // A call asked for per thread: calls that arrive together are handed out without waiting for
  // the next request.
  const int per_queue = std::max(1, model_.threads_per_queue);
  for (std::size_t i = 0; i < queues; ++i) {
    for (int t = 0; t < per_queue; ++t) queue_->request(i);
  }
  {
    std::lock_guard lock(queue_->watch_mu);
    for (std::size_t i = 0; i < queues; ++i) {
      for (int t = 0; t < per_queue; ++t) queue_->start_poller_locked(i);
    }
  }
  if (model_.hand_off) queue_->watcher = std::thread([q = queue_.get()] { q->watch(); });
  return server;
}

void StopRoutedServer::operator()(::grpc::Server* server) const {
  // Unless its owner has stopped it already, the calls still running are cancelled.
  routes->shutdown(std::chrono::system_clock::now());
  routes->stop();
  delete server;
}

void RouteTable::shutdown(std::chrono::system_clock::time_point deadline) {
  if (!server_) return;
  std::call_once(shut_down_, [&] {
    // The stop begins here rather than in gRPC's own Shutdown, which would wait out the whole
    // grace for a call that arrives while the stop begins: gRPC can park such a call for a request
    // that never comes, so no route ever sees it and its client waits. Once the calls the routes
    // run have ended, whatever is left is such a call, and it is cancelled at once.
    // gRPC's own queue type takes every tag for one of its own operations: this one is plain.
    grpc_completion_queue* notified = grpc_completion_queue_create_for_pluck(nullptr);
    int tag = 0;
    grpc_server_shutdown_and_notify(server_->c_server(), notified, &tag);
    (void)in_flight_.wait_none(deadline);
    (void)blocking_.in_flight_.wait_none(deadline);
    grpc_server_cancel_all_calls(server_->c_server());
    server_->Shutdown(std::chrono::system_clock::now());
    (void)grpc_completion_queue_pluck(notified, &tag, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    grpc_completion_queue_shutdown(notified);
    grpc_completion_queue_destroy(notified);
  });
}

void RouteTable::stop() {
  if (!queue_ || queue_->drained) return;
  {
    // The server has shut down: every call has been ended or cancelled, and a cancelled call ends
    // once its reactor has finished it.
    std::lock_guard lock(queue_->mu);
    queue_->stopping = true;
  }
  in_flight_.wait_none();
  // No poller is handed over from once the queues go down: every thread left drains to the end.
  if (queue_->watcher.joinable()) {
    {
      std::lock_guard lock(queue_->watch_mu);
      queue_->watch_stop = true;
    }
    queue_->watch_cv.notify_all();
    queue_->watcher.join();
  }
  // Client calls started on the queues are cancelled, so that draining ends soon.
  for (auto& q : queue_->polled) q->stop();
  for (auto& cq : queue_->cqs) cq->Shutdown();
  if (queue_->pollers.empty()) {
    for (std::size_t i = 0; i < queue_->cqs.size(); ++i) {
      Queue::Poller here(i);
      queue_->drain(here);
    }
  }
  for (auto& p : queue_->pollers) {
    if (p->thread.joinable()) p->thread.join();
  }
  queue_->pollers.clear();
  queue_->drained = true;
}

CallReactor* start_unary_call(::grpc::GenericServerContext* ctx, const pb::Descriptor* request_type,
                              UnaryHandler handler, UnaryLimits limits,
                              InlinePredicate runs_inline) {
  return new UnaryCall(ctx, request_type, std::move(handler), limits, std::move(runs_inline));
}

CallReactor* unimplemented_method_reply() { return new Unimplemented(); }

void RouteTable::add_prefix(std::string prefix, Factory factory) {
  routes_.emplace_back(std::move(prefix), std::move(factory));
}

CallReactor* RouteTable::route(::grpc::GenericServerContext* ctx) const {
  const std::string& method = ctx->method();
  for (const auto& [prefix, factory] : routes_) {
    if (method.starts_with(prefix)) return factory(ctx);
  }
  return unimplemented_method_reply();
}

}  // namespace torvi::transport
