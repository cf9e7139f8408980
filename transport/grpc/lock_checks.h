// gRPC's own locks are abseil mutexes. The abseil that Debian ships is built with its lock-order
// checker on: every lock and unlock inside gRPC updates a process-wide graph of lock
// acquisitions under a global lock, a few percent of a busy server's CPU. The checker is a
// debugging aid (release builds of abseil leave it off), so the daemon turns it off at start.
#pragma once

namespace torvi::transport {

// Stops abseil's lock-order checking for the whole process. Safe to call at any time.
void disable_lock_order_checks();

}  // namespace torvi::transport
