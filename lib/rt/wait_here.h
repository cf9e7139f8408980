// Whether the calling thread may wait on something outside this process. A server thread that
// polls the network serves the calls that cannot wait itself; where such a call turns out to need
// a wait after all (bytes held only by a peer), the code about to wait asks first, gives up when
// refused, and the server serves the call again on a thread that may wait.
#pragma once

namespace torvi::rt {

// While one stands, may_wait_here() refuses on this thread. Scopes nest; each starts with no
// refusal noted and gives back what stood before it.
class NoWaitScope {
 public:
  NoWaitScope();
  ~NoWaitScope();
  NoWaitScope(const NoWaitScope&) = delete;
  NoWaitScope& operator=(const NoWaitScope&) = delete;

 private:
  bool saved_no_wait_;
  bool saved_refused_;
};

// True unless a NoWaitScope stands on this thread; a refusal is noted for wait_refused().
bool may_wait_here();
// The same question without noting a refusal: for code that tries without waiting first and
// asks may_wait_here() only once it would have to wait.
bool waits_allowed_here();
// Whether may_wait_here() refused since the innermost NoWaitScope began.
bool wait_refused();

}  // namespace torvi::rt
