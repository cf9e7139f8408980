/*
 * Keeps the in-memory table of agent records and the rules by which their states change. Records
 * enter through spawn or register_descriptor, which also store a waiter under the same pid, and
 * leave through unregister, which removes both. A state change checks and edits the record inside
 * one compute call; after that it wakes the waiter and, on a first arrival at TERMINATED, runs the
 * callbacks. kill, signal and unregister_external are built from these steps and terminate before
 * they reap, so a callback can still look the pid up. Callers get copies of records, so editing a
 * returned descriptor changes nothing here.
 */
#include "kernel/core/agents.h"

#include <algorithm>

#include "contracts/agent_pid.h"
#include "lib/util/time.h"
#include "lib/util/uuid.h"

namespace torvi::kernel {

// parse_agent_kind compares against these same strings, so changing one changes the accepted input
// as well as the output.
std::string_view agent_kind_name(AgentKind kind) {
  switch (kind) {
    case AgentKind::WORKER:
      return "WORKER";
    case AgentKind::DAEMON:
      return "DAEMON";
    case AgentKind::UNMANAGED:
      return "UNMANAGED";
    case AgentKind::MANAGED:
      return "MANAGED";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a bad integer.
  return "MANAGED";
}

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::REGISTERED:
      return "REGISTERED";
    case AgentState::WARMING_UP:
      return "WARMING_UP";
    case AgentState::READY:
      return "READY";
    case AgentState::BUSY:
      return "BUSY";
    case AgentState::AWAITING_INPUT:
      return "AWAITING_INPUT";
    case AgentState::TERMINATED:
      return "TERMINATED";
  }
  return "REGISTERED";
}

namespace {

// Touches ASCII letters only, so the result does not depend on the locale; underscores and other
// bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The upper-case name or its whole lower-case form.
template <typename E, typename NameOf>
std::optional<E> parse_named(std::string_view text, std::initializer_list<E> all, NameOf name_of) {
  for (E e : all) {
    std::string_view upper = name_of(e);
    // With READY, both "READY" and "ready" match, while "Ready" equals neither form and falls
    // through to nullopt.
    if (text == upper || text == lower(upper)) return e;
  }
  return std::nullopt;
}

AgentError not_found(std::string text) { return {AgentError::Kind::NotFound, std::move(text)}; }

}  // namespace

std::optional<AgentKind> parse_agent_kind(std::string_view text) {
  using K = AgentKind;
  // The list is written out by hand: an enumerator left out of it would have a name that cannot be
  // parsed back.
  return parse_named(text, {K::WORKER, K::DAEMON, K::UNMANAGED, K::MANAGED}, agent_kind_name);
}

std::optional<AgentState> parse_agent_state(std::string_view text) {
  using S = AgentState;
  return parse_named(
      text, {S::REGISTERED, S::WARMING_UP, S::READY, S::BUSY, S::AWAITING_INPUT, S::TERMINATED},
      agent_state_name);
}

// Unlike the kind and state parsers this one takes the exact upper-case text only, so "sigterm"
// gives nullopt.
std::optional<AgentSignal> parse_agent_signal(std::string_view text) {
  if (text == "SIGTERM") return AgentSignal::Term;
  if (text == "SIGKILL") return AgentSignal::Kill;
  if (text == "SIGUSR1") return AgentSignal::Usr1;
  return std::nullopt;
}

// Moves go one step at a time: REGISTERED reaches BUSY only by way of WARMING_UP and READY.
// TERMINATED can be entered from every state and left for none. Setting a state to itself passes,
// so callers that must act once on termination have to compare the old state themselves.
bool agent_transition_allowed(AgentState from, AgentState to) {
  using S = AgentState;
  if (from == to) return true;
  if (to == S::TERMINATED) return from != S::TERMINATED;
  switch (from) {
    case S::REGISTERED:
      return to == S::WARMING_UP;
    case S::WARMING_UP:
      return to == S::READY;
    case S::READY:
      return to == S::BUSY;
    case S::BUSY:
      return to == S::READY || to == S::AWAITING_INPUT;
    case S::AWAITING_INPUT:
      return to == S::READY || to == S::BUSY;
    case S::TERMINATED:
      return false;
  }
  return false;
}

// The prefix is added here, so `text` should carry only the detail. A spawn under the missing
// parent p1 reads "process not found: parent not found: p1".
std::string AgentError::to_string() const {
  switch (kind) {
    case Kind::NotFound:
      return "process not found: " + text;
    case Kind::AlreadyExists:
      return "process already exists: " + text;
    case Kind::InvalidTransition:
      return "cannot transition " + text + " from " + std::string(agent_state_name(from)) + " to " +
             std::string(agent_state_name(to));
    case Kind::InvalidKind:
      return "invalid kind: " + text;
    case Kind::PidExhausted:
      return "failed to allocate a unique process id";
    case Kind::Protocol:
      return "protocol error: " + text;
  }
  return {};
}

// ---- registry -------------------------------------------------------------------------------

AgentRegistry::AgentRegistry(Clock clock) : clock_(std::move(clock)) {}

// An empty std::function throws when called, hence the test before using the injected clock.
std::uint64_t AgentRegistry::now() const { return clock_ ? clock_() : util::unix_millis_now(); }

// Notifying under the waiter's mutex means that a thread which checks its condition and goes to
// sleep under that same mutex cannot miss the notice in between.
void AgentRegistry::wake(const std::string& pid) const {
  if (auto w = waiters_.get(pid); w && *w) {
    std::lock_guard lock((*w)->mutex);
    (*w)->cv.notify_all();
  }
}

// The pointers are copied under the shared lock and called after it is released, so a callback may
// itself call register_on_terminate without deadlock. The shared ownership keeps a callback alive
// through this run even if it is replaced meanwhile.
void AgentRegistry::run_terminate_callbacks(const std::string& pid) const {
  std::vector<std::shared_ptr<TerminateCallback>> copy;
  {
    std::shared_lock lock(callbacks_mu_);
    for (const auto& [name, cb] : callbacks_) copy.push_back(cb);
  }
  for (const auto& cb : copy) {
    if (cb && *cb) (*cb)(pid);
  }
}

void AgentRegistry::register_on_terminate(std::string name, TerminateCallback callback) {
  auto cb = std::make_shared<TerminateCallback>(std::move(callback));
  std::unique_lock lock(callbacks_mu_);
  for (auto& entry : callbacks_) {
    if (entry.first == name) {
      // Assigning in place keeps the calling order: after A and B, registering A again still runs
      // A first.
      entry.second = std::move(cb);
      return;
    }
  }
  callbacks_.emplace_back(std::move(name), std::move(cb));
}

std::expected<AgentDescriptor, AgentError> AgentRegistry::spawn(SpawnRequest req) {
  // An early refusal only. The parent may be removed before the child is linked to it, so the step
  // that appends to `children` tests for it again.
  if (req.parent_pid && !processes_.contains(*req.parent_pid)) {
    return std::unexpected(not_found("parent not found: " + *req.parent_pid));
  }
  AgentDescriptor d;
  d.name = std::move(req.name);
  d.owner_id = std::move(req.owner_id);
  d.zone_id = std::move(req.zone_id);
  d.kind = req.kind;
  d.parent_pid = req.parent_pid;
  d.cwd = std::move(req.cwd);
  // Must come before the next statement, which moves external_info out of the request.
  if (req.external_info) d.connection_id = req.external_info->connection_id;
  d.external_info = std::move(req.external_info);
  d.labels = std::move(req.labels);
  d.state = AgentState::REGISTERED;
  d.generation = 1;
  d.created_at_ms = d.updated_at_ms = now();

  if (req.pid) {
    d.pid = *req.pid;
    // The insert itself decides whether the pid is free; a separate lookup beforehand would let
    // two spawns both see it as unused.
    if (!processes_.insert(d.pid, d)) {
      return std::unexpected(AgentError{AgentError::Kind::AlreadyExists, *req.pid});
    }
  } else {
    bool placed = false;
    // A pid is the first 12 hex digits of a random UUID, so 123e4567-e89b-42d3-... gives
    // 123e4567e89b. A taken pid makes the insert fail and another is drawn; after 100 failures the
    // caller gets PidExhausted.
    for (int draw = 0; draw < 100 && !placed; ++draw) {
      std::string id = util::uuid_v4();
      std::erase(id, '-');
      d.pid = id.substr(0, 12);
      placed = processes_.insert(d.pid, d);
    }
    if (!placed) return std::unexpected(AgentError{AgentError::Kind::PidExhausted, {}});
  }
  waiters_.insert(d.pid, std::make_shared<Waiter>());

  if (d.parent_pid) {
    const std::uint64_t t = now();
    // Runs once the child is stored, so a pid listed in `children` had a record when it was added.
    // If the parent has gone, the child still stands and keeps its parent_pid.
    processes_.compute(*d.parent_pid, [&](std::optional<AgentDescriptor>& parent) {
      if (!parent) return;
      parent->children.push_back(d.pid);
      parent->updated_at_ms = t;
    });
  }
  return d;
}

// Stores the record as given: unlike spawn it checks no parent, adds nothing to a parent's
// `children` and sets no times. The pid is copied first because the descriptor is moved into the
// map.
bool AgentRegistry::register_descriptor(AgentDescriptor descriptor) {
  std::string pid = descriptor.pid;
  if (!processes_.insert(pid, std::move(descriptor))) return false;
  waiters_.insert(pid, std::make_shared<Waiter>());
  return true;
}

std::expected<AgentDescriptor, AgentError> AgentRegistry::register_external(
    ExternalRegistration req) {
  ExternalInfo info;
  info.connection_id = req.connection_id;
  info.remote_addr = std::move(req.remote_addr);
  info.protocol = std::move(req.protocol);
  info.last_heartbeat_ms = now();
  SpawnRequest s;
  s.name = std::move(req.name);
  s.owner_id = std::move(req.owner_id);
  s.zone_id = std::move(req.zone_id);
  s.kind = AgentKind::UNMANAGED;
  s.parent_pid = std::move(req.parent_pid);
  // With a host pid the record's pid is encoded from it and local_id; otherwise the connection id
  // serves as the pid, so a second registration on that connection fails with AlreadyExists.
  s.pid =
      req.host_pid ? contracts::encode_agent_pid(*req.host_pid, req.local_id) : req.connection_id;
  s.cwd = "/";
  s.external_info = std::move(info);
  s.labels = std::move(req.labels);
  return spawn(std::move(s));
}

// Leaves the parent's `children` alone; reap is the variant that also unlinks. The waiter is
// notified through the pointer that erase returned, since wake could no longer find it.
std::optional<AgentDescriptor> AgentRegistry::unregister(const std::string& pid) {
  auto removed = processes_.erase(pid);
  if (!removed) return std::nullopt;
  if (auto w = waiters_.erase(pid); w && *w) {
    std::lock_guard lock((*w)->mutex);
    (*w)->cv.notify_all();
  }
  return removed;
}

// Returns false when the record was already gone, so of two racing calls only the one that removed
// it edits the parent.
bool AgentRegistry::reap(const std::string& pid) {
  auto removed = unregister(pid);
  if (!removed) return false;
  if (removed->parent_pid) {
    const std::uint64_t t = now();
    processes_.compute(*removed->parent_pid, [&](std::optional<AgentDescriptor>& parent) {
      if (!parent) return;
      std::erase(parent->children, pid);
      parent->updated_at_ms = t;
    });
  }
  return true;
}

std::expected<void, AgentError> AgentRegistry::unregister_external(const std::string& pid) {
  auto d = get(pid);
  if (!d) return std::unexpected(not_found(pid));
  if (d->kind != AgentKind::UNMANAGED) {
    return std::unexpected(AgentError{AgentError::Kind::InvalidKind,
                                      "unregister_external only for unmanaged processes: " + pid});
  }
  // Terminating first gives the callbacks their run before the record disappears. A record already
  // TERMINATED skips this, having no state left to change.
  if (d->state != AgentState::TERMINATED) {
    auto r = update_state_with_reason(pid, AgentState::TERMINATED, std::nullopt);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  reap(pid);
  return {};
}

namespace {
// What a compute call found: no record, a record already in the requested state, or one that was
// updated. Only Moved leads to a wake.
enum class Change { Missing, Same, Moved };
}

std::expected<bool, AgentError> AgentRegistry::update_state_with_reason(
    const std::string& pid, AgentState state, std::optional<std::string> reason) {
  // A reason belongs to AWAITING_INPUT alone, so any other target state clears the stored one.
  if (state != AgentState::AWAITING_INPUT) reason.reset();
  const std::uint64_t t = now();
  auto change = processes_.compute(
      pid, [&](std::optional<AgentDescriptor>& d) -> std::expected<Change, AgentError> {
        if (!d) return Change::Missing;
        // Repeating the current state may replace the reason but leaves updated_at_ms as it was
        // and wakes nobody.
        if (d->state == state) {
          d->reason = std::move(reason);
          return Change::Same;
        }
        if (!agent_transition_allowed(d->state, state)) {
          return std::unexpected(
              AgentError{AgentError::Kind::InvalidTransition, pid, d->state, state});
        }
        d->state = state;
        d->reason = std::move(reason);
        d->updated_at_ms = t;
        return Change::Moved;
      });
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change == Change::Missing) return false;
  if (*change == Change::Moved) {
    wake(pid);
    if (state == AgentState::TERMINATED) run_terminate_callbacks(pid);
  }
  return true;
}

std::expected<bool, AgentError> AgentRegistry::update_state_with_exit(const std::string& pid,
                                                                      AgentState state,
                                                                      std::int32_t exit_code) {
  const std::uint64_t t = now();
  bool newly_terminated = false;
  auto change = processes_.compute(
      pid, [&](std::optional<AgentDescriptor>& d) -> std::expected<Change, AgentError> {
        if (!d) return Change::Missing;
        if (!agent_transition_allowed(d->state, state)) {
          return std::unexpected(
              AgentError{AgentError::Kind::InvalidTransition, pid, d->state, state});
        }
        // Must be worked out before the state is overwritten. Setting TERMINATED on a TERMINATED
        // record updates the exit code and wakes the waiter, but does not run the callbacks again.
        newly_terminated = state == AgentState::TERMINATED && d->state != AgentState::TERMINATED;
        d->state = state;
        d->exit_code = exit_code;
        d->reason.reset();
        d->updated_at_ms = t;
        return Change::Moved;
      });
  if (!change) return std::unexpected(std::move(change.error()));
  if (*change == Change::Missing) return false;
  wake(pid);
  if (newly_terminated) run_terminate_callbacks(pid);
  return true;
}

std::optional<AgentDescriptor> AgentRegistry::get(const std::string& pid) const {
  return processes_.get(pid);
}

// Filter fields that are set must all match; unset ones are ignored, so an empty filter returns
// every record in the snapshot.
std::vector<AgentDescriptor> AgentRegistry::list(const AgentFilter& f) const {
  std::vector<AgentDescriptor> out;
  for (auto& [pid, d] : processes_.snapshot()) {
    if (f.zone_id && d.zone_id != *f.zone_id) continue;
    if (f.owner_id && d.owner_id != *f.owner_id) continue;
    if (f.kind && d.kind != *f.kind) continue;
    if (f.state && d.state != *f.state) continue;
    out.push_back(std::move(d));
  }
  return out;
}

std::expected<AgentDescriptor, AgentError> AgentRegistry::kill(const std::string& pid,
                                                               std::int32_t exit_code) {
  auto first = get(pid);
  if (!first) return std::unexpected(not_found(pid));
  // A repeated kill keeps the first exit code: kill(pid, 0) and then kill(pid, 3) on a child still
  // held for its parent returns 0.
  if (first->state == AgentState::TERMINATED) return *first;
  auto r = update_state_with_exit(pid, AgentState::TERMINATED, exit_code);
  if (!r) return std::unexpected(std::move(r.error()));
  // Another thread may have reaped the record since the update; the copy read at the start then
  // stands in.
  AgentDescriptor now_rec = get(pid).value_or(*first);
  // A process with a parent stays in the table as TERMINATED, exit code readable, until it is
  // reaped; one without a parent is removed at once.
  if (!now_rec.parent_pid) reap(pid);
  return now_rec;
}

std::expected<AgentDescriptor, AgentError> AgentRegistry::signal(
    const std::string& pid, AgentSignal sig,
    const std::optional<std::map<std::string, std::string>>& payload) {
  switch (sig) {
    case AgentSignal::Term:
      return kill(pid, 0);
    // Differs from Term in that the record is reaped even when it has a parent. An already
    // TERMINATED record keeps its exit code and is just removed.
    case AgentSignal::Kill: {
      auto first = get(pid);
      if (!first) return std::unexpected(not_found(pid));
      if (first->state != AgentState::TERMINATED) {
        auto r = update_state_with_exit(pid, AgentState::TERMINATED, -9);
        if (!r) return std::unexpected(std::move(r.error()));
      }
      AgentDescriptor rec = get(pid).value_or(*first);
      reap(pid);
      return rec;
    }
    case AgentSignal::Usr1: {
      const std::uint64_t t = now();
      auto copy = processes_.compute(
          pid, [&](std::optional<AgentDescriptor>& d) -> std::optional<AgentDescriptor> {
            if (!d) return std::nullopt;
            if (payload) {
              // Merges into the labels: {a:1, b:2} with payload {b:3} becomes {a:1, b:3}. Without
              // a payload the record and its time stay unchanged, yet the waiter is still woken.
              for (const auto& [k, v] : *payload) d->labels[k] = v;
              d->updated_at_ms = t;
            }
            return *d;
          });
      if (!copy) return std::unexpected(not_found(pid));
      wake(pid);
      return *copy;
    }
  }
  return std::unexpected(not_found(pid));
}

// Success is always true; a missing pid is an error here, not false as in the state updates. The
// same time goes into the record and its external_info so that the two agree.
std::expected<bool, AgentError> AgentRegistry::heartbeat(const std::string& pid) {
  const std::uint64_t t = now();
  return processes_.compute(
      pid, [&](std::optional<AgentDescriptor>& d) -> std::expected<bool, AgentError> {
        if (!d) return std::unexpected(not_found(pid));
        if (d->kind != AgentKind::UNMANAGED) {
          return std::unexpected(AgentError{AgentError::Kind::InvalidKind,
                                            "heartbeat only for unmanaged processes: " + pid});
        }
        if (!d->external_info) {
          return std::unexpected(
              AgentError{AgentError::Kind::Protocol, "missing external_info: " + pid});
        }
        d->last_heartbeat_ms = t;
        d->external_info->last_heartbeat_ms = t;
        d->updated_at_ms = t;
        return true;
      });
}

}  // namespace torvi::kernel
