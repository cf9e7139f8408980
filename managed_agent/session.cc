/*
 * Serves three JSON methods that start, cancel and describe agent sessions, and lays out each
 * session's directory under /proc. dispatch_as decodes a call, checks the caller's rights where
 * the method needs it and hands over to start_session, cancel or get_session. The kernel's agent
 * table holds a session's state, while the service keeps the ids it started and the handles of
 * their work. Ending runs through that table: a kill fires the terminate callback, which calls
 * release_session to abort the work and unlink the entries. The kernel is held weakly and locked
 * per call, so calls during shutdown are refused.
 */
#include "managed_agent/session.h"

#include <spdlog/spdlog.h>

#include <cassert>
#include <cctype>
#include <chrono>
#include <map>

#include "a2a/mailbox_stamping_hook.h"
#include "contracts/operation_context.h"
#include "kernel/core/service_registry.h"
#include "kernel/core/vfs_router.h"
#include "kernel/hal/distributed_coordinator.h"
#include "kernel/kernel/kernel.h"
#include "managed_agent/process_group.h"
#include "managed_agent/workspace_boundary_hook.h"

namespace torvi::managed_agent {
namespace {

using contracts::NativeCallError;
using json::JsonError;
using json::StrictReader;
using json::StructField;

// ---- decoding ----

std::expected<void, JsonError> read_into(StrictReader& r, std::string& out) {
  // `out` is assigned only after a good read, so on an error it keeps the value it had, such as a
  // field's default.
  auto v = r.string_value();
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

// `null` at the cursor: consumed, true.
bool take_null(StrictReader& r) {
  r.skip_ws();
  if (!r.at_end() && r.peek() == 'n') {
    const std::size_t at = r.pos();
    // The copy does the reading. If the text starts with 'n' but is not null, the real cursor has
    // not moved past it, and the caller's next read reports the error at the right place.
    StrictReader probe = r;
    if (auto d = probe.describe_scalar(); d && *d == "null") {
      r.advance(probe.pos() - at);
      return true;
    }
  }
  return false;
}

// Both fields are required in the JSON, yet either may be an empty string; start_session later
// leaves out a repo with an empty half.
std::expected<void, JsonError> read_repo(StrictReader& r, WorkspaceRepo& repo) {
  const StructField fields[] = {
      {"host_path", true, [&](StrictReader& e) { return read_into(e, repo.host_path); }},
      {"alias", true, [&](StrictReader& e) { return read_into(e, repo.alias); }},
  };
  return json::read_struct(r, "struct WorkspaceRepo", fields);
}

// Only "cmd" must be present. An empty "cmd" passes the decoder and is refused by the spawner, so
// the two failures reach the client as different errors.
std::expected<void, JsonError> read_spawn_spec(StrictReader& r, SpawnSpec& spec) {
  const StructField fields[] = {
      {"cmd", true, [&](StrictReader& e) { return read_into(e, spec.cmd); }},
      {"args", false,
       [&](StrictReader& e) {
         return json::read_sequence(e, [&](StrictReader& el) -> std::expected<void, JsonError> {
           std::string a;
           if (auto ok = read_into(el, a); !ok) return ok;
           spec.args.push_back(std::move(a));
           return {};
         });
       }},
      {"env", false,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         auto m = json::read_string_map(e);
         if (!m) return std::unexpected(std::move(m.error()));
         spec.env = std::map<std::string, std::string>(m->begin(), m->end());
         return {};
       }},
      {"cwd", false,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         // An explicit null and an absent "cwd" both end as an empty optional.
         if (take_null(e)) {
           spec.cwd.reset();
           return {};
         }
         std::string cwd;
         if (auto ok = read_into(e, cwd); !ok) return ok;
         spec.cwd = std::move(cwd);
         return {};
       }},
  };
  return json::read_struct(r, "struct SpawnSpec", fields);
}

// Accepts a mode in two spellings: the plain string "turn", or an object with the mode as its
// single key and null as the value. {"session":null} gives Session, {"session":1} fails at the
// value, and {"session":null,"turn":null} fails at the comma, where only a closing brace may
// stand.
std::expected<CancelMode, JsonError> read_mode(StrictReader& r) {
  r.skip_ws();
  if (r.at_end()) return r.fail("EOF while parsing a value");
  // Takes the position as an argument because the name has been consumed by then, and the error
  // should point to the place just after it.
  auto variant = [&](const std::string& name, std::size_t at) -> std::expected<CancelMode, JsonError> {
    if (name == "turn") return CancelMode::Turn;
    if (name == "session") return CancelMode::Session;
    return r.fail_at("unknown variant `" + name + "`, expected `turn` or `session`", at);
  };
  if (r.peek() == '"') {
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    return variant(*s, r.pos());
  }
  if (r.peek() == '{') {
    r.advance();
    auto key = r.next_key(true);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return r.fail("expected value");
    auto mode = variant((*key)->first, r.pos());
    if (!mode) return mode;
    // take_null leaves the cursor at a value that is not null, so invalid_type can describe what
    // was found there.
    if (!take_null(r)) return std::unexpected(r.invalid_type("expected unit").error());
    r.skip_ws();
    if (r.at_end()) return r.fail("EOF while parsing an object");
    if (r.peek() != '}') return r.fail("expected `}`");
    r.advance();
    return mode;
  }
  return std::unexpected(r.invalid_type("expected enum CancelMode").error());
}

// ---- encoding ----

std::string optional_text(const std::optional<std::string>& v) {
  // An absent value becomes a bare null, while an empty string becomes a quoted empty string, so
  // readers can tell the two apart.
  return v ? json::quote(*v) : "null";
}

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, which a plain char can hold for bytes above
  // 127; the cast to unsigned char avoids that.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned result.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ---- entries ----

std::string debug_form(const kernel::KernelError& e) { return e.to_string(); }

contracts::OperationContext service_ctx() {
  return contracts::OperationContext::make("managed_agent", "root", true, std::nullopt, true);
}

// The error names the path, because start_session makes five directories in a row and logs a
// single message for the first that fails.
std::expected<void, std::string> make_dir(kernel::Kernel& k, const std::string& path) {
  kernel::SetattrRequest req;
  req.path = path;
  req.entry_type = kernel::DT_DIR;
  req.io_profile = "memory";
  req.zone_id = "root";
  if (auto r = k.sys_setattr(std::move(req)); !r) {
    return std::unexpected("sys_setattr(DT_DIR at " + path + "): " + debug_form(r.error()));
  }
  return {};
}

// One path segment: a name the kernel cannot read as a different place.
bool is_segment(std::string_view s) {
  // "agent-1" passes; "a/b" would reach one level deeper, ".." would climb out of the directory,
  // and a zero byte could cut the name short in code that uses C strings.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// dispatch_as compares errors with the one built here to recognise an unknown session, so
// get_session and that comparison must both go on using this function.
NativeCallError unknown_session(const std::string& id) {
  return NativeCallError::invalid_argument("unknown session_id " + kernel::quote_debug(id));
}

// "pid-" and 12 lower-case hex digits: only such a name can be a session of another node.
bool is_session_id(std::string_view s) {
  // The length is 4 for the prefix plus 12 digits. Upper-case digits are refused, since alloc_pid
  // makes lower-case ones only.
  if (s.size() != 16 || !s.starts_with("pid-")) return false;
  for (char c : s.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The other node of the cluster that holds `marker`, an entry of a session's "/proc" directory;
// the members that did not answer the question go to `silent`.
std::optional<kernel::ClusterMember> session_holder(const std::shared_ptr<kernel::Kernel>& k,
                                                    const std::string& marker,
                                                    std::vector<kernel::ClusterMember>* silent) {
  auto coordinator = k->coordinator();
  // Without a coordinator there are no other nodes to ask; `silent` stays untouched, so callers
  // fall through to their plain answer.
  if (!coordinator) return std::nullopt;
  return coordinator->member_holding(k, marker, silent);
}

std::string served_by(const kernel::ClusterMember& m) {
  return " is served by node " + std::to_string(m.node_id) + " (" + m.address + "); call it there";
}

// A session this node does not run, while members that could run it did not answer: they are
// named, for the session may be theirs.
std::string maybe_served_by(const std::vector<kernel::ClusterMember>& silent) {
  // Needs at least one member, which both callers check. With three, the second is joined by a
  // comma and the last by "or": "node 1 (a), node 2 (b) or node 3 (c)".
  std::string out = " is not served by this node nor by any node that answers; ";
  for (std::size_t i = 0; i < silent.size(); ++i) {
    if (i > 0) out += i + 1 == silent.size() ? " or " : ", ";
    out += "node " + std::to_string(silent[i].node_id) + " (" + silent[i].address + ")";
  }
  out += silent.size() == 1 ? ", which does not answer, may serve it"
                            : ", which do not answer, may serve it";
  return out;
}

NativeCallError refused(std::string_view method) {
  return NativeCallError::invalid_argument("permission denied: managed_agent." +
                                           std::string(method) +
                                           " needs an admin or system caller");
}

bool privileged(const contracts::OperationContext& c) { return c.is_admin || c.is_system; }

NativeCallError decode_error(const JsonError& e) {
  return NativeCallError::invalid_argument(e.to_string());
}

}  // namespace

// ---- decoders and encoders ----

std::expected<StartSessionRequest, JsonError> decode_start_session(std::string_view text) {
  // The readers write straight into `req` through references, so a field missing from the text
  // keeps the default of the struct. On an error the half-filled request is dropped.
  StartSessionRequest req;
  const StructField fields[] = {
      {"agent_id", true, [&](StrictReader& e) { return read_into(e, req.agent_id); }},
      {"repos", false,
       [&](StrictReader& e) {
         return json::read_sequence(e, [&](StrictReader& el) -> std::expected<void, JsonError> {
           WorkspaceRepo repo;
           if (auto ok = read_repo(el, repo); !ok) return ok;
           req.repos.push_back(std::move(repo));
           return {};
         });
       }},
      {"model", false, [&](StrictReader& e) { return read_into(e, req.model); }},
      {"owner_id", false, [&](StrictReader& e) { return read_into(e, req.owner_id); }},
      {"zone_id", false, [&](StrictReader& e) { return read_into(e, req.zone_id); }},
      {"spawn_spec", false,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         // Null means the same as leaving the field out: a session without a program of its own,
         // which also keeps it open to callers without admin rights.
         if (take_null(e)) {
           req.spawn_spec.reset();
           return {};
         }
         SpawnSpec spec;
         if (auto ok = read_spawn_spec(e, spec); !ok) return ok;
         req.spawn_spec = std::move(spec);
         return {};
       }},
  };
  if (auto ok = json::read_struct_text(text, "struct StartSessionRequest", fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return req;
}

std::expected<CancelRequest, JsonError> decode_cancel(std::string_view text) {
  CancelRequest req;
  const StructField fields[] = {
      {"session_id", true, [&](StrictReader& e) { return read_into(e, req.session_id); }},
      {"mode", true,
       [&](StrictReader& e) -> std::expected<void, JsonError> {
         auto m = read_mode(e);
         if (!m) return std::unexpected(std::move(m.error()));
         req.mode = *m;
         return {};
       }},
  };
  if (auto ok = json::read_struct_text(text, "struct CancelRequest", fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return req;
}

std::expected<GetSessionRequest, JsonError> decode_get_session(std::string_view text) {
  GetSessionRequest req;
  const StructField fields[] = {
      {"session_id", true, [&](StrictReader& e) { return read_into(e, req.session_id); }},
  };
  if (auto ok = json::read_struct_text(text, "struct GetSessionRequest", fields); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return req;
}

// "os_pid" is always in the reply, as null when no process was started, so clients need not test
// for a missing key.
std::string encode(const StartReply& r) {
  return "{\"session_id\":" + json::quote(r.session_id) +
         ",\"workspace_path\":" + json::quote(r.workspace_path) +
         ",\"os_pid\":" + (r.os_pid ? std::to_string(*r.os_pid) : "null") + "}";
}

std::string encode_cancelled(bool cancelled) {
  return cancelled ? "{\"cancelled\":true}" : "{\"cancelled\":false}";
}

std::string encode(const SessionInfo& s) {
  // A session started without a model shows an empty string, since get_session finds no label,
  // whereas a missing reason shows as null.
  return "{\"session_id\":" + json::quote(s.session_id) +
         ",\"agent_id\":" + json::quote(s.agent_id) +
         ",\"workspace_path\":" + json::quote(s.workspace_path) +
         ",\"model\":" + json::quote(s.model) + ",\"state\":" + json::quote(s.state) +
         ",\"reason\":" + optional_text(s.reason) + "}";
}

// Serves the session's own chat stream as well as the agent's inbox and state stream. The last two
// paths depend on the agent id alone, so two sessions of one agent ask for the same streams.
std::expected<void, std::string> ensure_mailbox_stream(kernel::Kernel& k, const std::string& path) {
  kernel::SetattrRequest req;
  req.path = path;
  req.entry_type = kernel::DT_STREAM;
  req.io_profile = "wal,memory";
  req.zone_id = "root";
  req.capacity = 65536;
  if (auto r = k.sys_setattr(std::move(req)); !r) {
    return std::unexpected("ensure_mailbox_stream(" + path + ") io_profile=wal,memory: " +
                           debug_form(r.error()));
  }
  return {};
}

// The target is passed on as given, without a check here that it exists; the link itself is what
// the error reports on.
std::expected<void, std::string> create_link(kernel::Kernel& k, const std::string& path,
                                             const std::string& target) {
  kernel::SetattrRequest req;
  req.path = path;
  req.entry_type = kernel::DT_LINK;
  req.link_target = target;
  req.io_profile = "memory";
  req.zone_id = "root";
  if (auto r = k.sys_setattr(std::move(req)); !r) {
    // The escapes are the UTF-8 bytes of a right arrow. The space after them matters: a hex digit
    // in its place would be read as part of the last escape.
    return std::unexpected("sys_setattr(DT_LINK at " + path + " \xE2\x86\x92 " + target +
                           "): " + debug_form(r.error()));
  }
  return {};
}

// ---- the service ----

ManagedAgentService::ManagedAgentService(const std::shared_ptr<kernel::Kernel>& kernel,
                                         std::shared_ptr<SessionHandles> handles,
                                         std::shared_ptr<TunnelOwners> tunnels,
                                         std::shared_ptr<SpawnTask> runner,
                                         std::shared_ptr<RawSpawn> raw_spawner)
    : kernel_(kernel),
      handles_(std::move(handles)),
      tunnels_(std::move(tunnels)),
      runner_(std::move(runner)),
      raw_spawner_(std::move(raw_spawner)) {}

// Runs under the service's own admin and system identity, so the ownership checks in dispatch_as
// do not restrict it. A call on behalf of a user has to go to dispatch_as with that user's
// context.
std::expected<std::string, NativeCallError> ManagedAgentService::dispatch(
    std::string_view method, std::string_view payload) {
  return dispatch_as(method, payload,
                     contracts::OperationContext::make("managed_agent", "root", true, std::nullopt,
                                                       true));
}

std::expected<std::string, NativeCallError> ManagedAgentService::dispatch_as(
    std::string_view method, std::string_view payload, const contracts::OperationContext& caller) {
  // An unknown method is answered before anything about the caller or the payload is looked at.
  const bool start = method == "start_session_v1";
  const bool cancel_call = method == "cancel_v1";
  const bool get = method == "get_session_v1";
  if (!start && !cancel_call && !get) return std::unexpected(NativeCallError::method_not_found());
  // A caller of another cluster may deliver mail and nothing else.
  if (caller.foreign_trust_domain) return std::unexpected(refused(method));

  if (start) {
    // Decoding comes before the rights check because the check depends on the request's owner and
    // on whether it carries a program.
    auto req = decode_start_session(payload);
    if (!req) return std::unexpected(decode_error(req.error()));
    if (!privileged(caller)) {
      // A program started with the daemon's rights is the admins' to start; anyone else runs
      // sessions for themselves only.
      if (req->spawn_spec) return std::unexpected(refused(method));
      // Filled in before the comparison, as start_session would give an empty owner to "system".
      // For caller "u1", an empty owner becomes "u1" and passes, while "u2" is refused.
      if (req->owner_id.empty()) req->owner_id = caller.user_id;
      if (req->owner_id != caller.user_id) return std::unexpected(refused(method));
    }
    auto reply = start_session(std::move(*req));
    if (!reply) return std::unexpected(std::move(reply.error()));
    return encode(*reply);
  }
  if (cancel_call) {
    auto req = decode_cancel(payload);
    if (!req) return std::unexpected(decode_error(req.error()));
    auto k = kernel_.lock();
    if (!k) return std::unexpected(NativeCallError::internal("the kernel is shutting down"));
    // The owner is known only from the table's record, so the lookup precedes the rights check,
    // and an unknown id is reported as unknown rather than as refused.
    auto d = k->agents().get(req->session_id);
    if (!d) return std::unexpected(not_here(req->session_id));
    // Besides admins and system callers, the session's owner may cancel it, and so may the
    // session's own agent, whose agent id is the session id.
    if (!privileged(caller) && d->owner_id != caller.user_id &&
        !(caller.agent_id && *caller.agent_id == req->session_id)) {
      return std::unexpected(refused(method));
    }
    auto done = cancel(req->session_id, req->mode);
    if (!done) return std::unexpected(std::move(done.error()));
    return encode_cancelled(*done);
  }
  auto req = decode_get_session(payload);
  if (!req) return std::unexpected(decode_error(req.error()));
  auto info = get_session(req->session_id);
  if (!info) {
    // Only an unknown session is worth asking the cluster about; a kernel that is shutting down
    // keeps its own error.
    if (info.error() == unknown_session(req->session_id)) {
      return std::unexpected(not_here(req->session_id));
    }
    return std::unexpected(std::move(info.error()));
  }
  return encode(*info);
}

// Turns a local miss into the most useful answer: the node that holds the session, else the nodes
// that stayed silent and might hold it, else plainly unknown. Text that is not shaped like a
// session id never causes a query to other nodes.
NativeCallError ManagedAgentService::not_here(const std::string& session_id) {
  // A session lives on the node that started it, in that node's own tree: its "sessions"
  // directory there lasts exactly as long as the session is registered.
  if (auto k = kernel_.lock(); k && is_session_id(session_id)) {
    std::vector<kernel::ClusterMember> silent;
    if (auto member = session_holder(k, "/proc/" + session_id + "/sessions", &silent)) {
      return NativeCallError::invalid_argument("session " + session_id + served_by(*member));
    }
    if (!silent.empty()) {
      return NativeCallError::invalid_argument("session " + session_id + maybe_served_by(silent));
    }
  }
  return unknown_session(session_id);
}

std::optional<kernel::KernelError> ManagedAgentService::served_elsewhere(std::string_view path) {
  constexpr std::string_view kProc = "/proc/";
  // An empty result means the path should be handled on this node, so every early return here
  // leaves the caller's normal course unchanged.
  if (!path.starts_with(kProc)) return std::nullopt;
  const std::string_view rest = path.substr(kProc.size());
  // For "/proc/pid-0123456789ab/fd/1" this takes "pid-0123456789ab". Without a further slash, find
  // gives npos and substr takes the whole rest.
  const std::string pid(rest.substr(0, rest.find('/')));
  if (!is_session_id(pid)) return std::nullopt;
  auto k = kernel_.lock();
  // What this node runs, or still tears down, it answers for itself.
  if (!k || sessions_.contains(pid) || tunnels_->contains(pid) || k->agents().get(pid)) {
    return std::nullopt;
  }
  std::vector<kernel::ClusterMember> silent;
  // Asks for the directory itself, where not_here asks for its "sessions" entry: release_session
  // can leave the directory standing while the tunnel lasts, and its last output should still be
  // found on that node.
  auto member = session_holder(k, "/proc/" + pid, &silent);
  if (member) return kernel::KernelError::served_elsewhere(std::string(path) + served_by(*member));
  if (!silent.empty()) {
    return kernel::KernelError::served_elsewhere(std::string(path) + maybe_served_by(silent));
  }
  return std::nullopt;
}

std::expected<StartReply, NativeCallError> ManagedAgentService::start_session(
    StartSessionRequest req) {
  // All checks of the request come before the descriptor is registered, so a refused request
  // leaves neither a table record nor entries to undo.
  if (req.agent_id.empty()) {
    return std::unexpected(NativeCallError::invalid_argument("'agent_id' is required"));
  }
  // The id and aliases become path segments; anything else would place entries elsewhere.
  if (!is_segment(req.agent_id)) {
    return std::unexpected(NativeCallError::invalid_argument(
        "'agent_id' must be one path segment (no '/', not '.' or '..'), got " +
        kernel::quote_debug(req.agent_id)));
  }
  for (const auto& repo : req.repos) {
    // An empty alias is let through because that repo gets no link at all further down.
    if (!repo.alias.empty() && !is_segment(repo.alias)) {
      return std::unexpected(NativeCallError::invalid_argument(
          "repos alias must be one path segment (no '/', not '.' or '..'), got " +
          kernel::quote_debug(repo.alias)));
    }
  }
  auto k = kernel_.lock();
  if (!k) return std::unexpected(NativeCallError::internal("the kernel is shutting down"));
  const std::string owner = req.owner_id.empty() ? "system" : req.owner_id;
  const std::string zone = req.zone_id.empty() ? "root" : req.zone_id;
  const std::string pid = alloc_pid();
  const std::string workspace = "/proc/" + pid + "/workspace/";

  kernel::AgentDescriptor d;
  d.pid = pid;
  d.name = req.agent_id;
  d.owner_id = owner;
  d.zone_id = zone;
  d.kind = kernel::AgentKind::MANAGED;
  d.state = kernel::AgentState::REGISTERED;
  if (!req.model.empty()) d.labels["model"] = req.model;
  for (const auto& repo : req.repos) {
    // A repo needs both a path and an alias to become a link; one that lacks either is left out
    // without an error.
    if (!repo.host_path.empty() && !repo.alias.empty()) {
      d.repos.push_back(kernel::RepoMount{repo.alias, repo.host_path});
    }
  }
  d.created_at_ms = d.updated_at_ms = now_ms();
  // Copied before the descriptor is moved into the table; the links below are made from this copy.
  const auto repos = d.repos;
  if (!k->agents().register_descriptor(std::move(d))) {
    return std::unexpected(NativeCallError::internal(
        "AgentRegistry.register collided on freshly-allocated pid " + pid));
  }
  // Recorded before any step that can end the session, so that release_session finds the id and
  // erases it. Set later, the id could stay after the session had gone.
  sessions_.upsert(pid, true);
  (void)k->agents().update_state_with_reason(pid, kernel::AgentState::WARMING_UP, std::nullopt);
  auto record = k->agents().get(pid);
  // No record means the session has already ended. Making entries now would leave them behind,
  // since release_session has had its turn.
  if (!record) return StartReply{pid, workspace, std::nullopt};

  const std::string dir = "/proc/" + pid;
  // Called on the spot, so the first failure skips the remaining steps and yields one error.
  // Parents come before children: the links into "workspace" need that directory first.
  auto entries = [&]() -> std::expected<void, std::string> {
    for (const auto& p : {std::string("/proc"), dir, dir + "/workspace", dir + "/sessions",
                          dir + "/tasks"}) {
      if (auto ok = make_dir(*k, p); !ok) return ok;
    }
    if (auto ok = ensure_mailbox_stream(*k, dir + "/chat-with-me"); !ok) return ok;
    if (auto ok = create_link(*k, dir + "/agent", "/agents/" + req.agent_id); !ok) return ok;
    if (auto ok = create_link(*k, dir + "/workspace/chat-with-me", dir + "/chat-with-me"); !ok) {
      return ok;
    }
    // A repo with alias "src" appears as "/proc/<pid>/workspace/src". Two repos with one alias
    // would use the same link path.
    for (const auto& repo : repos) {
      if (auto ok = create_link(*k, dir + "/workspace/" + repo.alias, repo.mount_path); !ok) {
        return ok;
      }
    }
    return {};
  }();
  // The session goes on without the missing entries; a failure here is logged and not returned to
  // the client.
  if (!entries) {
    spdlog::warn("[managed_agent] register_proc_entry failed pid={} error={}", pid, entries.error());
  }
  // This stream and the next belong to the agent id, not to the session, so release_session does
  // not remove them.
  if (auto ok = ensure_mailbox_stream(*k, a2a::agent_inbox_path(req.agent_id)); !ok) {
    spdlog::warn("[managed_agent] ensure_agent_inbox failed pid={} error={}", pid, ok.error());
  }
  if (auto ok = ensure_mailbox_stream(*k, a2a::agent_state_path(req.agent_id)); !ok) {
    spdlog::warn("[managed_agent] ensure_agent_state_stream failed pid={} error={}", pid,
                 ok.error());
  }

  std::optional<std::uint32_t> os_pid;
  if (req.spawn_spec) {
    // The agent is already registered at this point, so it is ended with 127, the code of a failed
    // start, and the terminate callback clears its entries before the error goes back.
    if (!raw_spawner_) {
      (void)k->agents().kill(pid, 127);
      return std::unexpected(NativeCallError::invalid_argument(
          "spawn_spec (raw subprocess host) requires a unix build with the subprocess-host "
          "feature"));
    }
    auto spawned = raw_spawner_->spawn(pid, std::move(*req.spawn_spec));
    // No kill is needed in this branch: the spawner itself ends the agent with 127 when a start
    // fails.
    if (!spawned) return std::unexpected(NativeCallError::internal(spawned.error()));
    os_pid = *spawned;
  } else if (runner_) {
    // The callback may be called long after this function returns, hence the copy of `pid`. It
    // also holds a bare `this`, so the runner must not use it once the service is gone.
    auto report = [this, pid](kernel::AgentState state, std::optional<std::string> reason) {
      (void)report_state(pid, state, std::move(reason));
    };
    // A runner may return no handle; storing a null one would make the session look as if it had
    // work to abort.
    if (auto handle = runner_->run(k, *record, report)) handles_->upsert(pid, std::move(handle));
  }
  return StartReply{pid, workspace, os_pid};
}

std::expected<bool, NativeCallError> ManagedAgentService::cancel(const std::string& session_id,
                                                                 CancelMode mode) {
  auto k = kernel_.lock();
  if (!k) return std::unexpected(NativeCallError::internal("the kernel is shutting down"));
  if (!k->agents().get(session_id)) return std::unexpected(unknown_session(session_id));
  if (mode == CancelMode::Turn) return true;
  // The kill only changes the agent table; aborting the work and removing the entries follow from
  // the terminate callback. A refused kill is reported as false, not as an error.
  return k->agents().kill(session_id, 0).has_value();
}

std::expected<SessionInfo, NativeCallError> ManagedAgentService::get_session(
    const std::string& session_id) {
  auto k = kernel_.lock();
  if (!k) return std::unexpected(NativeCallError::internal("the kernel is shutting down"));
  auto d = k->agents().get(session_id);
  if (!d) return std::unexpected(unknown_session(session_id));
  SessionInfo s;
  s.session_id = d->pid;
  s.agent_id = d->name;
  s.workspace_path = "/proc/" + d->pid + "/workspace/";
  if (auto it = d->labels.find("model"); it != d->labels.end()) s.model = it->second;
  // Replies carry the state in lower case, while the entries written by report_state keep the
  // spelling of agent_state_name, so a client reading both must allow for it.
  s.state = lower(kernel::agent_state_name(d->state));
  s.reason = d->reason;
  return s;
}

// True from the registration in start_session until release_session has run for the id.
bool ManagedAgentService::owns(const std::string& pid) const { return sessions_.contains(pid); }

std::expected<bool, kernel::AgentError> ManagedAgentService::report_state(
    const std::string& pid, kernel::AgentState state, std::optional<std::string> reason) {
  auto k = kernel_.lock();
  if (!k) return false;
  // Read before the update, which would overwrite the old state; the comparison further down needs
  // both.
  auto before = k->agents().get(pid);
  const bool awaited = before && before->state == kernel::AgentState::AWAITING_INPUT;
  const std::string agent_id = before ? before->name : std::string();
  auto changed = k->agents().update_state_with_reason(pid, state, reason);
  if (!changed) {
    spdlog::warn(
        "[managed_agent] AgentRegistry.update_state rejected runtime-side transition pid={} "
        "state={} error={}",
        pid, kernel::agent_state_name(state), changed.error().to_string());
  }
  const bool awaits = state == kernel::AgentState::AWAITING_INPUT;
  // Publishes only when the agent starts or stops waiting for input. WARMING_UP to READY writes
  // nothing; READY to AWAITING_INPUT writes an entry, and going back to READY writes another.
  // Without a record there is no agent id and so no stream to write to.
  if (awaits != awaited && !agent_id.empty()) {
    const std::string entry = "{\"reason\":" + optional_text(reason) + ",\"state\":" +
                              json::quote(kernel::agent_state_name(state)) + "}";
    // Appended as one entry; unlike a plain write, an append that finds no room says so.
    if (auto w = k->stream_write_nowait(a2a::agent_state_path(agent_id), entry, service_ctx());
        !w) {
      spdlog::warn(
          "[managed_agent] publish agent attention state failed (best-effort) agent={} error={}",
          agent_id, w.error().to_string());
    }
  }
  // The caller gets the table's verdict; a failed publication is only logged.
  return changed;
}

void ManagedAgentService::release_session(const std::string& pid) {
  // The handle leaves the map before it is aborted, so a second call for the same session finds
  // nothing to abort.
  if (auto handle = handles_->erase(pid); handle && *handle) (*handle)->abort();
  sessions_.erase(pid);
  auto k = kernel_.lock();
  if (!k) return;
  // The aliases of the workspace links are known only from the descriptor, so this has to run
  // while the table still has the record.
  auto d = k->agents().get(pid);
  if (!d) return;
  auto ctx = service_ctx();
  ctx.subject_type = "service";
  const std::string dir = "/proc/" + pid;
  // Listed from the inside out, because the unlinks below are not recursive: the links go before
  // "workspace", and the session's directory goes last.
  std::vector<std::string> paths = {dir + "/workspace/chat-with-me"};
  for (const auto& repo : d->repos) paths.push_back(dir + "/workspace/" + repo.alias);
  for (const char* p : {"/workspace", "/sessions", "/tasks", "/chat-with-me", "/agent"}) {
    paths.push_back(dir + p);
  }
  // While the tunnel lasts, its fd/ and exit entries live in the directory; the tunnel's
  // teardown removes it.
  if (!tunnels_->contains(pid)) paths.push_back(dir);
  // Results are ignored on purpose of completeness: an entry that start_session never got to make
  // must not stop the removal of the others.
  for (const auto& p : paths) (void)k->sys_unlink(p, ctx, false);
}

namespace {

// A session lives no longer than the daemon that started it (its program ends with the daemon),
// and the agent table starts empty: every session directory found at start-up belongs to an
// earlier run and names a session nobody runs. Only session directories go; the agents' inboxes
// and state streams under /agents stay, as they do when a session ends.
void remove_stale_session_entries(kernel::Kernel& k) {
  auto ctx = service_ctx();
  ctx.subject_type = "service";
  std::size_t removed = 0;
  for (const auto& [path, type] : k.sys_readdir("/proc", "root", true, {})) {
    // For "/proc/pid-0123456789ab" the name starts after the last slash. It is a view into `path`,
    // valid only within this turn of the loop.
    const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
    if (type != kernel::DT_DIR || !name.starts_with("pid-") || k.agents().get(std::string(name))) continue;
    // What the session's program left running (its children, when the daemon was killed) ends
    // first: once the entry is gone nothing would name it.
    if (auto store = k.metastore()) {
      // The mark sits on the directory entry itself, so it has to be read before the unlink. A
      // session without one is removed without ending any processes.
      if (auto mark = store->get_file_metadata("/proc/" + std::string(name), kProcessGroupAttribute);
          mark && *mark) {
        if (const int ended = end_process_group(**mark); ended > 0) {
          spdlog::info("[managed_agent] ended {} process(es) an ended session left running path=/proc/{}", ended,
                       name);
        }
      }
    }
    // Recursive, unlike the unlinks in release_session, as the aliases and other children of an
    // earlier run's session are not known here.
    auto r = k.sys_unlink("/proc/" + std::string(name), ctx, true);
    if (r && r->success) {
      ++removed;
    } else {
      // A directory that cannot be removed is logged and the loop moves on, so one bad entry does
      // not keep the daemon from starting.
      spdlog::warn("[managed_agent] could not remove the entries of an ended session path=/proc/{} error={}", name,
                   r ? std::string("not removed") : r.error().to_string());
    }
  }
  if (removed > 0) {
    spdlog::info("[managed_agent] removed the /proc entries of {} session(s) of an earlier run", removed);
  }
}

}  // namespace

std::expected<void, std::string> install_managed_agent(const std::shared_ptr<kernel::Kernel>& kernel,
                                                       TunnelTimings timings) {
  // The mount has to be in place before the clean-up on the next line can list /proc, and the
  // clean-up runs before the service is registered, so it meets no session of this run.
  kernel->router()->add("/proc", "root", kernel::MountEntry{});
  remove_stale_session_entries(*kernel);
  // One handle map and one owner table are shared by the spawner and the service: release_session
  // must find the handles the spawner stored and see whether its tunnel still stands.
  auto handles = std::make_shared<SessionHandles>();
  auto tunnels = std::make_shared<TunnelOwners>();
  auto raw = std::make_shared<KernelRawSpawn>(kernel, handles, tunnels, timings);
  // No runner is given, so a session started without a program gets its record and entries but no
  // work behind it.
  auto service = std::make_shared<ManagedAgentService>(kernel, handles, tunnels, nullptr, raw);
  // The callback stays registered with the agent table; a strong pointer in it would keep the
  // service alive for as long as the callback exists.
  std::weak_ptr<ManagedAgentService> weak = service;
  kernel->agents().register_on_terminate("managed_agent", [weak](const std::string& pid) {
    if (auto s = weak.lock()) s->release_session(pid);
  });
  // On failure the permission stage, the session host and the hook below are not installed.
  if (auto reg = kernel->services()->register_service("managed_agent", service, {}); !reg) {
    return std::unexpected(reg.error());
  }
  auto handle = kernel->service_handle("managed_agent");
  assert(handle && "just enlisted managed_agent above; handle must exist");
  // The same table the spawner fills, so an owner added at a spawn counts in permission checks
  // from then on.
  kernel->add_permission_stage(tunnels);
  kernel->set_agent_session_host(service);
  // The hook is tied to the service's handle, which exists only after the registration above.
  kernel->register_service_hook(*handle, std::make_shared<WorkspaceBoundaryHook>());
  return {};
}

}  // namespace torvi::managed_agent
