#include "lib/transport_primitives/polled_queue.h"

#include <grpcpp/client_context.h>

#include <thread>

#include "lib/platform/platform.h"

namespace torvi::transport_primitives {

namespace {
thread_local PolledQueue* t_draining = nullptr;
}  // namespace

bool PolledQueue::enter(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  calls_.insert(call);
  return true;
}

void PolledQueue::leave(::grpc::ClientContext* call) {
  std::lock_guard lock(mu_);
  calls_.erase(call);
}

void PolledQueue::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  // Each call leaves only from its own last event, on the queue, after this returns: the lock
  // keeps every context listed here alive while it is cancelled.
  for (auto* call : calls_) call->TryCancel();
}

PolledQueue* PolledQueue::current() { return t_draining; }

namespace {

// One completion queue for the whole process, drained by two threads: either takes any call's
// answer, so a slow handler on one never holds up the answers behind it.
struct ClientQueue {
  static constexpr int kThreads = 2;
  ClientQueue() {
    for (int t = 0; t < kThreads; ++t) {
      std::thread([this] {
        platform::set_current_thread_name("torvi-client-q");
        PolledQueue::Draining draining(polled);
        void* tag = nullptr;
        bool ok = false;
        while (cq.Next(&tag, &ok)) static_cast<QueueEvent*>(tag)->fire(ok);
      }).detach();
    }
  }
  ::grpc::CompletionQueue cq;
  PolledQueue polled{cq};
};

}  // namespace

PolledQueue& PolledQueue::client() {
  static ClientQueue* queue = new ClientQueue();  // lives for the process; its threads never end
  return queue->polled;
}

PolledQueue::Draining::Draining(PolledQueue& queue) : saved_(t_draining) { t_draining = &queue; }

PolledQueue::Draining::~Draining() { t_draining = saved_; }

}  // namespace torvi::transport_primitives

