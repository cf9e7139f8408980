// The completion queue a server thread drains, offered to the calls that thread starts itself: a
// client call whose completion comes back through the same queue is answered by the thread that
// polls the answer off the wire, and what follows runs there, with no other thread woken.
#pragma once

#include <grpcpp/completion_queue.h>

#include <memory>
#include <mutex>
#include <unordered_set>

namespace grpc {
class ClientContext;
}

namespace torvi::transport_primitives {

// One event of a queue a PolledQueue drains: every tag put on such a queue is one of these.
class QueueEvent {
 public:
  virtual void fire(bool ok) = 0;

 protected:
  ~QueueEvent() = default;
};

class PolledQueue : public std::enable_shared_from_this<PolledQueue> {
 public:
  explicit PolledQueue(::grpc::CompletionQueue& cq) : cq_(cq) {}
  PolledQueue(const PolledQueue&) = delete;
  PolledQueue& operator=(const PolledQueue&) = delete;

  ::grpc::CompletionQueue& cq() { return cq_; }

  // A client call started on the queue counts from enter() until its last event has fired; false
  // once the queue stops (the call is then not started).
  bool enter(::grpc::ClientContext* call);
  void leave(::grpc::ClientContext* call);
  // Cancels every call entered and refuses new ones, so that draining the queue ends soon. The
  // queue's owner stops it before the completion queue goes; a holder of the PolledQueue that
  // outlives that can only be refused.
  void stop();

  // The queue the calling thread drains, or null.
  static PolledQueue* current();

  // The process's own queue, for client calls started on threads that drain none: its threads
  // live as long as the process, and it is never stopped.
  static PolledQueue& client();

  // Marks the calling thread as the one draining `queue` while it stands.
  class Draining {
   public:
    explicit Draining(PolledQueue& queue);
    ~Draining();
    Draining(const Draining&) = delete;
    Draining& operator=(const Draining&) = delete;

   private:
    PolledQueue* saved_;
  };

 private:
  ::grpc::CompletionQueue& cq_;
  std::mutex mu_;
  bool stopped_ = false;
  std::unordered_set<::grpc::ClientContext*> calls_;
};

}  // namespace torvi::transport_primitives
