#include "lib/transport_primitives/polled_queue.h"

#include <grpcpp/client_context.h>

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

PolledQueue::Draining::Draining(PolledQueue& queue) : saved_(t_draining) { t_draining = &queue; }

PolledQueue::Draining::~Draining() { t_draining = saved_; }

}  // namespace torvi::transport_primitives
