/*
 * Two flags per thread hold the answer, so a scope affects only the thread that opened it.
 */
#include "lib/rt/wait_here.h"

namespace torvi::rt {

namespace {
thread_local bool t_no_wait = false;
thread_local bool t_refused = false;
}  // namespace

NoWaitScope::NoWaitScope() : saved_no_wait_(t_no_wait), saved_refused_(t_refused) {
  t_no_wait = true;
  t_refused = false;
}

NoWaitScope::~NoWaitScope() {
  t_no_wait = saved_no_wait_;
  // Drops this scope's refusal, so wait_refused() must be read before the scope ends.
  t_refused = saved_refused_;
}

bool may_wait_here() {
  if (!t_no_wait) return true;
  t_refused = true;
  return false;
}

bool waits_allowed_here() { return !t_no_wait; }

bool wait_refused() { return t_refused; }

}  // namespace torvi::rt
