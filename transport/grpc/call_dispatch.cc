/*
 * Answers generic calls that arrive as a method name plus a JSON payload, and packs each outcome
 * into a reply holding either a result or an encoded error. A call first passes the check on
 * foreign callers, then the name is tried against the agent methods, the mount listing, the fixed
 * service names and finally the `service.method` form. Agent methods parse the payload into one
 * document, read it through a key reader that borrows that document, and act on the kernel's
 * registry or its session host. No state is kept here between calls; everything lasting lives in
 * the kernel passed in.
 */
#include "transport/grpc/call_dispatch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "contracts/native_service.h"
#include "kernel/core/agent_session_host.h"
#include "kernel/core/agents.h"
#include "kernel/core/vfs_router.h"
#include "kernel/kernel/kernel.h"
#include "transport/grpc/error_payload.h"

namespace torvi::transport::call_dispatch {
namespace {

namespace vfs = torvi::grpc::vfs;
using kernel::AgentDescriptor;
using kernel::AgentError;
using nlohmann::json;

// Shared by "already exists" and "invalid transition" in agent_error_payload, so a client tells
// those two apart by the message only.
constexpr std::int16_t kCodeConflict = -32006;
// Depth 127 is accepted and 128 is refused. The error text in parse_arguments spells out the same
// number, so change both together.
constexpr std::size_t kMaxNesting = 127;

// Names that dispatch answers with a null result for a privileged caller, without touching the
// kernel.
constexpr std::array<std::string_view, 4> kNoOpMethods = {
    "service_start_all", "service_stop_all", "service_close_all", "service_mark_bootstrapped"};
// Names that get a fixed error from dispatch, whoever asks. Listing them gives the caller a more
// precise message than the one for an unknown method.
constexpr std::array<std::string_view, 5> kRefusedMethods = {
    "trie_lookup", "trie_register", "trie_unregister", "service_lookup", "service_swap"};

// Exact, case-sensitive match by linear scan, which is enough for lists this short.
bool one_of(std::string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

vfs::CallResponse error_reply(std::int16_t code, std::string_view message) {
  vfs::CallResponse r;
  r.set_is_error(true);
  r.set_payload(encode_error_payload(code, message));
  return r;
}

// Leaves is_error unset, which is how a client tells this reply from the two error replies. The
// value ends up under a "result" key.
vfs::CallResponse result_reply(const json& value) {
  vfs::CallResponse r;
  r.set_payload(result_payload(value));
  return r;
}

// For errors the registry itself returned: the code is derived from the error's kind, where
// error_reply takes a code chosen by the handler.
vfs::CallResponse registry_error_reply(const AgentError& error) {
  vfs::CallResponse r;
  r.set_is_error(true);
  r.set_payload(agent_error_payload(error));
  return r;
}

// Deepest nesting of arrays and objects outside strings. The parser itself has no depth limit,
// so the bound is checked before any value is built.
std::size_t nesting_depth(std::string_view text) {
  // For [{"a":"]"}] depth goes 1, 2, then the bracket inside the string is skipped, and the
  // closers bring it back to 0; the answer is 2.
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Step over the escaped character, so that the quote in "a\"b" does not end the string and
        // expose its remaining text to bracket counting.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The increment must come before the comparison, so that the level just opened is counted.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closer, as in "]]", from wrapping the unsigned counter to
      // a huge value. Bracket kinds are not matched here; malformed text is left for the parser to
      // reject.
      --depth;
    }
  }
  return deepest;
}

// The call's arguments. A payload of no bytes means no arguments; any other payload must be one
// JSON document, since quietly reading a mistyped request as "no arguments" would, for example,
// list every process instead of the filtered few the caller asked for.
std::expected<json, std::string> parse_arguments(std::string_view payload) {
  if (payload.empty()) return json::object();
  if (nesting_depth(payload) > kMaxNesting) {
    return std::unexpected("arrays and objects are nested more than 127 levels deep");
  }
  // With exceptions off, a syntax error or trailing text after the document gives a discarded
  // value, tested next. Any valid JSON passes, so a payload of null or [1] is accepted and then
  // simply has no keys for Args.
  json doc = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected("not a JSON document");
  return doc;
}

// Key readers. A document that is not an object has no keys.
class Args {
 public:
  explicit Args(const json& doc) : doc_(doc) {}

  // The pointer refers into the borrowed document and is valid only while that document lives
  // unchanged. A key present with a JSON null yields a non-null pointer, so the readers below
  // still check the type.
  const json* find(const char* key) const {
    if (!doc_.is_object()) return nullptr;
    auto it = doc_.find(key);
    return it == doc_.end() ? nullptr : &*it;
  }
  // Absent and wrongly typed values both become the empty string, so a required field such as
  // "name" reaches the registry empty and is not rejected here.
  std::string text(const char* key) const {
    const json* v = find(key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }
  // Treats absent, non-string and empty alike as "not given". Callers rely on this to pick
  // defaults and branches, for example "connection_id": "" does not select external registration.
  std::optional<std::string> optional_text(const char* key) const {
    const json* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    auto s = v->get<std::string>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  std::string text_or(const char* key, std::string fallback) const {
    return optional_text(key).value_or(std::move(fallback));
  }
  // A value that is not a string is kept as its JSON text: {"n": 5, "on": true} becomes n="5",
  // on="true". An absent key or a non-object gives no map at all, which differs from an empty one.
  std::optional<std::map<std::string, std::string>> text_map(const char* key) const {
    const json* v = find(key);
    if (!v || !v->is_object()) return std::nullopt;
    std::map<std::string, std::string> out;
    for (auto it = v->begin(); it != v->end(); ++it) {
      out.emplace(it.key(), it->is_string() ? it->get<std::string>() : it->dump());
    }
    return out;
  }
  // Only whole numbers count: 42 and -7 are returned, while 1.5, 1.0 and "42" give nothing.
  std::optional<std::int64_t> signed_integer(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // as well, so this case must come first for the range check to apply.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      // 9223372036854775807 still fits; one more would turn negative in the cast, so it counts as
      // not given.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
  }
  // Negative numbers, fractions and strings give nothing, so a bad value reads the same as a
  // missing one.
  std::optional<std::uint64_t> unsigned_integer(const char* key) const {
    const json* v = find(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() == 0) return 0;  // written "-0"
    return std::nullopt;
  }

 private:
  // Not owned. agent_method keeps the parsed document in a local that outlives its Args.
  const json& doc_;
};

// Either flag is enough. This one test governs naming another owner, skipping the ownership check
// and the service lifecycle names.
bool privileged(const contracts::OperationContext& caller) {
  return caller.is_admin || caller.is_system;
}

// Whether `caller` may change process `pid`. A process that is not there is left to the registry,
// which answers "not found" as it would for anyone.
std::optional<vfs::CallResponse> refuse_unless_owner(kernel::Kernel& kernel,
                                                     const contracts::OperationContext& caller,
                                                     std::string_view method,
                                                     const std::string& pid) {
  // Returns a refusal to send back, or nothing when the call may go on. The two cheap tests on the
  // caller come first, so the registry is read only when they do not settle it.
  if (privileged(caller)) return std::nullopt;
  // An agent may act on its own process even if the record's owner is a different user.
  if (caller.agent_id && *caller.agent_id == pid) return std::nullopt;
  auto d = kernel.agents().get(pid);
  if (!d || d->owner_id == caller.user_id) return std::nullopt;
  return error_reply(kCodePermissionDenied, "permission denied: " + std::string(method) +
                                                " of process " + pid +
                                                " is open only to its owner or an admin");
}

// Reads the record again after a change, so the reply shows the registry's current state. The
// process may have gone in between, and then the caller gets "not found".
vfs::CallResponse descriptor_or_gone(kernel::Kernel& kernel, const std::string& pid) {
  auto d = kernel.agents().get(pid);
  if (!d) return error_reply(kCodeNotFound, "process not found: " + pid);
  return result_reply(descriptor_to_json(*d));
}

vfs::CallResponse agent_register(kernel::Kernel& kernel, const contracts::OperationContext& caller,
                                 const Args& args) {
  // The owner is who asks; only an admin or system caller may file a process for someone else.
  std::string owner = caller.user_id;
  // For other callers a given "owner_id" is ignored without an error, and the process is filed
  // under their own user id.
  if (privileged(caller)) {
    if (auto named = args.optional_text("owner_id")) owner = std::move(*named);
  }
  std::map<std::string, std::string> labels =
      args.text_map("labels").value_or(std::map<std::string, std::string>{});
  std::expected<AgentDescriptor, AgentError> made;
  // A non-empty "connection_id" decides between the two ways of registering; the method name plays
  // no part, as both names lead here.
  if (auto connection = args.optional_text("connection_id")) {
    kernel::ExternalRegistration r;
    r.name = args.text("name");
    r.owner_id = std::move(owner);
    r.zone_id = args.text("zone_id");
    r.connection_id = std::move(*connection);
    r.host_pid = args.signed_integer("host_pid");
    r.local_id = args.unsigned_integer("local_id");
    r.remote_addr = args.optional_text("remote_addr");
    r.protocol = args.text_or("protocol", "grpc");
    r.parent_pid = args.optional_text("parent_pid");
    r.labels = std::move(labels);
    made = kernel.agents().register_external(std::move(r));
  } else {
    kernel::SpawnRequest s;
    s.name = args.text("name");
    s.owner_id = std::move(owner);
    s.zone_id = args.text("zone_id");
    s.kind = kernel::AgentKind::MANAGED;
    if (auto kind = args.optional_text("kind")) {
      // A kind name that does not parse falls back to MANAGED, the same as leaving it out.
      s.kind = kernel::parse_agent_kind(*kind).value_or(kernel::AgentKind::MANAGED);
    }
    s.parent_pid = args.optional_text("parent_pid");
    s.pid = args.optional_text("pid");
    s.cwd = args.text_or("cwd", "/");
    // A process started through spawn can still carry connection details, under a different key
    // from the one that selects the branch above. "host_pid" and "local_id" are not read on this
    // path.
    if (auto external = args.optional_text("external_connection_id")) {
      kernel::ExternalInfo info;
      info.connection_id = std::move(*external);
      info.remote_addr = args.optional_text("remote_addr");
      info.protocol = args.text_or("protocol", "grpc");
      s.external_info = std::move(info);
    }
    s.labels = std::move(labels);
    made = kernel.agents().spawn(std::move(s));
  }
  // Both branches leave their outcome in the same variable, so errors and the descriptor are
  // turned into a reply in one place.
  if (!made) return registry_error_reply(made.error());
  return result_reply(descriptor_to_json(*made));
}

// The filters that are given are passed on together; with no matches the result is an empty array,
// not an error.
vfs::CallResponse agent_list(kernel::Kernel& kernel, const Args& args) {
  kernel::AgentFilter filter;
  filter.zone_id = args.optional_text("zone_id");
  filter.owner_id = args.optional_text("owner_id");
  if (auto kind = args.optional_text("kind")) filter.kind = kernel::parse_agent_kind(*kind);
  if (auto state = args.optional_text("state")) filter.state = kernel::parse_agent_state(*state);
  json out = json::array();
  for (const auto& d : kernel.agents().list(filter)) out.push_back(descriptor_to_json(d));
  return result_reply(out);
}

vfs::CallResponse agent_signal(kernel::Kernel& kernel, const std::string& pid, const Args& args) {
  auto name = args.optional_text("sig");
  // "signal" is consulted only when "sig" is absent, empty or not a string. A non-empty "sig" that
  // does not parse is an error even if "signal" holds a good name.
  if (!name) name = args.optional_text("signal");
  std::optional<kernel::AgentSignal> sig;
  if (name) sig = kernel::parse_agent_signal(*name);
  if (!sig) return error_reply(kCodeInvalidOrMissing, "invalid or missing agent signal");
  auto d = kernel.agents().signal(pid, *sig, args.text_map("payload"));
  if (!d) return registry_error_reply(d.error());
  return result_reply(descriptor_to_json(*d));
}

// As with signals, the first key wins: "new_state" is read only if "state" gives no text. The
// state is parsed before anything changes, so a bad name leaves the process as it was.
vfs::CallResponse agent_update_state(kernel::Kernel& kernel, const std::string& pid,
                                     const Args& args) {
  auto name = args.optional_text("state");
  if (!name) name = args.optional_text("new_state");
  std::optional<kernel::AgentState> state;
  if (name) state = kernel::parse_agent_state(*name);
  if (!state) return error_reply(kCodeInvalidOrMissing, "invalid or missing agent state");
  // A hosted session reports through its host, so that its followers see the change too.
  auto host = kernel.agent_session_host();
  // Both paths return the same type, so the checks below serve either. The null test on the host
  // must stay first, since there may be no host.
  auto changed = host && host->owns(pid)
                     ? host->report_state(pid, *state, std::nullopt)
                     : kernel.agents().update_state_with_reason(pid, *state, std::nullopt);
  if (!changed) return registry_error_reply(changed.error());
  // Two levels of outcome: an error from the registry or host was handled above, while a plain
  // false here is reported as a missing process.
  if (!*changed) return error_reply(kCodeNotFound, "process not found: " + pid);
  return descriptor_or_gone(kernel, pid);
}

// The text tells callers which calls belong here and which are typed RPCs, so keep it in step with
// the names dispatch accepts.
std::string unknown_method_message(std::string_view method) {
  return "unknown Call method: " + std::string(method) +
         " \xE2\x80\x94 the generic Call surface carries          registry ops (agent_*, "
         "get_mount_points, service_*) and          `<service>.<method>` plugin dispatch only. "
         "File operations are typed          RPCs on TorviVfsService "
         "(Read/Write/Stat/Readdir/Mkdir/Delete/Rename/         Setattr/Ping); call those "
         "instead.";
}

// Returns nothing only when the name is not an agent method, which lets dispatch try the next
// group. Every other outcome, bad payloads included, is a finished reply.
std::optional<vfs::CallResponse> agent_method(kernel::Kernel& kernel,
                                              const contracts::OperationContext& caller,
                                              std::string_view method, std::string_view payload) {
  static constexpr std::array<std::string_view, 9> kAgentMethods = {
      "agent_get",         "agent_list",
      "agent_register",    "agent_register_external",
      "agent_unregister",  "agent_unregister_external",
      "agent_heartbeat",   "agent_signal",
      "agent_update_state"};
  // This test must precede parsing: other methods, such as plugin calls, may carry payloads that
  // are not JSON. It also makes the final return safe to read as agent_update_state, so a name
  // added to the list needs its own branch.
  if (!one_of(method, kAgentMethods)) return std::nullopt;

  auto doc = parse_arguments(payload);
  if (!doc) {
    return error_reply(kCodeInvalidOrMissing,
                       "invalid " + std::string(method) + " payload: " + doc.error());
  }
  const Args args(*doc);

  if (method == "agent_get") {
    auto d = kernel.agents().get(args.text("pid"));
    // An unknown pid is a successful reply with a null result here, unlike the changing methods,
    // which report an error.
    return result_reply(d ? descriptor_to_json(*d) : json(nullptr));
  }
  if (method == "agent_list") return agent_list(kernel, args);
  if (method == "agent_register" || method == "agent_register_external") {
    return agent_register(kernel, caller, args);
  }

  // The rest change one existing process.
  const std::string pid = args.text("pid");
  // Has to run before every branch below, since none of them checks the owner again. Its inner
  // value is the refusal itself, returned as is.
  if (auto refused = refuse_unless_owner(kernel, caller, method, pid)) return refused;
  if (method == "agent_unregister") {
    // A hosted session still has work running (a child process); terminating it runs the
    // release that stops that work, and the registry then drops the record itself.
    if (auto host = kernel.agent_session_host(); host && host->owns(pid)) {
      if (auto d = kernel.agents().get(pid); d && d->state != kernel::AgentState::TERMINATED) {
        // Returning here avoids a second removal of the record. A hosted process already in
        // TERMINATED falls through to the plain unregister.
        return result_reply(kernel.agents().kill(pid, 0).has_value());
      }
    }
    // Failure is reported as a result of false, not as an error reply, so clients must look at the
    // value.
    return result_reply(kernel.agents().unregister(pid).has_value());
  }
  if (method == "agent_unregister_external") {
    auto r = kernel.agents().unregister_external(pid);
    if (!r) return registry_error_reply(r.error());
    return result_reply(true);
  }
  if (method == "agent_heartbeat") {
    auto r = kernel.agents().heartbeat(pid);
    if (!r) return registry_error_reply(r.error());
    if (!*r) return error_reply(kCodeNotFound, "process not found: " + pid);
    return descriptor_or_gone(kernel, pid);
  }
  if (method == "agent_signal") return agent_signal(kernel, pid, args);
  return agent_update_state(kernel, pid, args);
}

}  // namespace

// Every key is written for every process, with null for values that are not set, so clients need
// not test for missing keys. The default json object sorts its keys, so the order of the
// assignments does not affect the output.
json descriptor_to_json(const AgentDescriptor& d) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
  };
  auto optional_ms = [](const std::optional<std::uint64_t>& v) {
    return v ? json(*v) : json(nullptr);
  };
  // Created as an array, and labels as an object, so that a process with none shows [] and {}
  // instead of null.
  json repos = json::array();
  for (const auto& r : d.repos)
    repos.push_back(json{{"alias", r.alias}, {"mount_path", r.mount_path}});
  json labels = json::object();
  for (const auto& [k, v] : d.labels) labels[k] = v;
  // Stays null unless connection details exist, so a client can test this one key before reading
  // the nested ones.
  json external = nullptr;
  if (d.external_info) {
    external = json{{"connection_id", d.external_info->connection_id},
                    {"last_heartbeat_ms", optional_ms(d.external_info->last_heartbeat_ms)},
                    {"protocol", d.external_info->protocol},
                    {"remote_addr", optional_text(d.external_info->remote_addr)}};
  }
  json out = json::object();
  out["children"] = d.children;
  out["connection_id"] = optional_text(d.connection_id);
  out["created_at_ms"] = d.created_at_ms;
  out["cwd"] = d.cwd;
  out["exit_code"] = d.exit_code ? json(*d.exit_code) : json(nullptr);
  out["external_info"] = std::move(external);
  out["generation"] = d.generation;
  out["kind"] = std::string(kernel::agent_kind_name(d.kind));
  out["labels"] = std::move(labels);
  out["last_heartbeat_ms"] = optional_ms(d.last_heartbeat_ms);
  out["name"] = d.name;
  out["owner_id"] = d.owner_id;
  out["parent_pid"] = optional_text(d.parent_pid);
  out["pid"] = d.pid;
  out["reason"] = optional_text(d.reason);
  out["repos"] = std::move(repos);
  out["root"] = d.root;
  out["state"] = std::string(kernel::agent_state_name(d.state));
  out["updated_at_ms"] = d.updated_at_ms;
  out["zone_id"] = d.zone_id;
  return out;
}

// Wraps the value, so true becomes {"result":true} on one line with no extra spaces.
std::string result_payload(const json& value) {
  try {
    // Strict handling throws on text that is not valid UTF-8. The catch turns that into an empty
    // object, a reply with no "result" key, so the exception does not leave the call.
    return json{{"result", value}}.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return "{}";
  }
}

std::string agent_error_payload(const AgentError& error) {
  // Starting value for a kind that no case below covers.
  std::int16_t code = kCodeInternal;
  switch (error.kind) {
    case AgentError::Kind::NotFound:
      code = kCodeNotFound;
      break;
    case AgentError::Kind::AlreadyExists:
    case AgentError::Kind::InvalidTransition:
      code = kCodeConflict;
      break;
    case AgentError::Kind::InvalidKind:
    case AgentError::Kind::Protocol:
      code = kCodeInvalidOrMissing;
      break;
    case AgentError::Kind::PidExhausted:
      code = kCodeInternal;
      break;
  }
  return encode_error_payload(code, error.to_string());
}

// The order of the groups matters: the foreign-caller check stands before all of them, and the
// fixed names are compared before the split at a dot. Whatever matches nothing ends in the
// unknown-method error.
vfs::CallResponse dispatch(kernel::Kernel& kernel, const contracts::OperationContext& caller,
                           std::string_view method, std::string_view payload) {
  // A caller of another cluster may deliver to mailboxes and read its own, through the file
  // calls; no registry, listing or service call is meant for it (they would show every local
  // agent and mount, or act on them).
  if (caller.foreign_trust_domain) {
    return error_reply(kCodePermissionDenied,
                       "foreign agent (trust domain '" + *caller.foreign_trust_domain +
                           "') is confined to its '*/chat-with-me' mailbox; Call '" +
                           std::string(method) + "' is out of scope");
  }
  if (auto reply = agent_method(kernel, caller, method, payload)) return std::move(*reply);
  if (method == "get_mount_points") {
    auto keys = kernel.router()->canonical_keys();
    // Gives the same listing for the same mounts, whatever order the router returns its keys in.
    std::sort(keys.begin(), keys.end());
    return result_reply(keys);
  }
  if (one_of(method, kNoOpMethods)) {
    if (!privileged(caller)) {
      return error_reply(kCodePermissionDenied, "permission denied: " + std::string(method) +
                                                    " needs an admin or system caller");
    }
    return result_reply(nullptr);
  }
  if (one_of(method, kRefusedMethods)) {
    return error_reply(kCodeInternal, std::string(method) + " is not available in subprocess mode");
  }
  // Splits at the first dot only: "a.b.c" calls method "b.c" of service "a".
  if (const auto dot = method.find('.'); dot != std::string_view::npos) {
    const std::string service(method.substr(0, dot));
    const std::string name(method.substr(dot + 1));
    // The caller goes with the call, so a service can check who asks (the built-in plugin
    // service admits only admin and system callers).
    auto answer = kernel.dispatch_native_call(service, name, payload, caller);
    // The answer has two layers. An empty outer one means no such service; an error in the inner
    // one means the service was reached and the call failed, which is why the message below also
    // names the method.
    if (!answer) return error_reply(kCodeInternal, "service not found: " + service);
    if (!*answer) {
      return error_reply(kCodeInternal, service + "." + name + ": " + answer->error().to_string());
    }
    vfs::CallResponse reply;
    // The service's bytes go out unchanged, without the "result" wrapper used by the built-in
    // methods, so their format is a matter between the service and its client.
    reply.set_payload(std::move(**answer));
    return reply;
  }
  return error_reply(kCodeInternal, unknown_method_message(method));
}

}  // namespace torvi::transport::call_dispatch
