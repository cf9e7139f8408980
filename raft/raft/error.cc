/*
 * Builds Raft errors and turns them into text, as a message or as a debug form on one or several
 * lines. The factories fill only the fields their kind uses, and the printers choose by kind which
 * fields to read. The message texts also carry meaning: a forwarded proposal's failure comes back
 * as text, and outcome_unknown searches it for phrases that to_string writes.
 */
#include "raft/raft/error.h"

#include "kernel/kernel/errors.h"
#include "raft/raft/positional.h"
#include "raft/storage/vesk_store.h"

namespace torvi::raft {

namespace {

using kernel::quote_debug;

// One-line form with a comma between items but none after the last; an empty list gives [].
std::string list_debug(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += quote_debug(v[i]);
  }
  out += ']';
  return out;
}

std::string hint_debug(const std::optional<std::string>& h) {
  return h ? "Some(" + quote_debug(*h) + ")" : "None";
}

// Adds `pad` after each newline but not before the first line, since that line follows a field
// name. With four blanks, a list's items move from four to eight blanks and its closing bracket
// from none to four.
std::string indent(const std::string& s, const std::string& pad) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\n') out += pad;
  }
  return out;
}

// Multi-line forms: one field per line, four blanks deeper per level, a comma after each.
std::string pretty_list(const std::vector<std::string>& v) {
  // An empty list stays on one line even in the multi-line form.
  if (v.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& s : v) out += "    " + quote_debug(s) + ",\n";
  out += ']';
  return out;
}

std::string pretty_hint(const std::optional<std::string>& h) {
  return h ? "Some(\n    " + quote_debug(*h) + ",\n)" : "None";
}

// There is no default label, so a compiler that checks enum switches can report a kind missing
// here. The "?" is reached only by a value that no case names.
const char* name_of(RaftError::Kind k) {
  switch (k) {
    case RaftError::Kind::Storage: return "Storage";
    case RaftError::Kind::Raft: return "Raft";
    case RaftError::Kind::NotLeader: return "NotLeader";
    case RaftError::Kind::ProposalDropped: return "ProposalDropped";
    case RaftError::Kind::Timeout: return "Timeout";
    case RaftError::Kind::Config: return "Config";
    case RaftError::Kind::Serialization: return "Serialization";
    case RaftError::Kind::NotInitialized: return "NotInitialized";
    case RaftError::Kind::InvalidState: return "InvalidState";
    case RaftError::Kind::ChannelClosed: return "ChannelClosed";
    case RaftError::Kind::ChannelFull: return "ChannelFull";
    case RaftError::Kind::Transport: return "Transport";
    case RaftError::Kind::ZoneAlreadyExistsWithDifferentMembership: return "ZoneAlreadyExistsWithDifferentMembership";
  }
  return "?";
}

}  // namespace

RaftError RaftError::not_leader(std::optional<std::string> leader_hint) {
  RaftError e(Kind::NotLeader);
  e.hint_ = std::move(leader_hint);
  return e;
}

RaftError RaftError::timeout(std::uint64_t seconds) {
  RaftError e(Kind::Timeout);
  // number_ is shared: seconds for Timeout, the capacity for ChannelFull. The kind tells which one
  // it holds.
  e.number_ = seconds;
  return e;
}

RaftError RaftError::channel_full(std::uint64_t capacity) {
  RaftError e(Kind::ChannelFull);
  e.number_ = capacity;
  return e;
}

RaftError RaftError::zone_already_exists_with_different_membership(std::vector<std::string> actual,
                                                                   std::vector<std::string> requested) {
  RaftError e(Kind::ZoneAlreadyExistsWithDifferentMembership);
  e.actual_ = std::move(actual);
  e.requested_ = std::move(requested);
  return e;
}

// Tells whether a failed proposal may still have taken effect, so that its failure is no proof
// that nothing changed. ProposalDropped and Timeout qualify by kind alone.
bool outcome_unknown(const RaftError& e) {
  switch (e.kind()) {
    case RaftError::Kind::ProposalDropped:
    case RaftError::Kind::Timeout:
      return true;
    // The phrases must stay in step with to_string: "proposal timed out after 10 seconds" matches
    // by its beginning. A substring search also finds them behind a prefix such as "raft error: ".
    case RaftError::Kind::Raft:
      // A forwarded proposal the leader lost comes back as the leader's text.
      return e.text().find("proposal dropped") != std::string::npos ||
             e.text().find("proposal timed out") != std::string::npos;
    // For the remaining kinds the flag carried by the error decides.
    default:
      return e.sent();
  }
}

// Only the text is kept; the storage error's own kind can no longer be asked for afterwards.
RaftError RaftError::from(const StorageError& e) { return storage(e.to_string()); }
RaftError RaftError::from(const PositionalError& e) { return serialization(e.to_string()); }

std::string RaftError::to_string() const {
  switch (kind_) {
    case Kind::Storage: return "storage error: " + text_;
    case Kind::Raft: return "raft error: " + text_;
    // The hint is printed in its debug form: Some("n1") with the name quoted, or None.
    case Kind::NotLeader: return "not leader, leader hint: " + hint_debug(hint_);
    case Kind::ProposalDropped: return "proposal dropped";
    case Kind::Timeout: return "proposal timed out after " + std::to_string(number_) + " seconds";
    case Kind::Config: return "config error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::NotInitialized: return "node not initialized";
    case Kind::InvalidState: return "invalid state: " + text_;
    case Kind::ChannelClosed: return "raft actor channel closed";
    case Kind::ChannelFull:
      return "raft actor channel full (capacity " + std::to_string(number_) + "), driver overloaded";
    case Kind::Transport: return "transport error: " + text_;
    case Kind::ZoneAlreadyExistsWithDifferentMembership:
      return "zone already exists with different membership: actual=" + list_debug(actual_) +
             " requested=" + list_debug(requested_);
  }
  return {};
}

// With `alternate` the payload is spread over indented lines, otherwise it stays on one. Kinds
// without a payload print just their name in both forms.
std::string RaftError::debug_string(bool alternate) const {
  const std::string name = name_of(kind_);
  switch (kind_) {
    case Kind::ProposalDropped:
    case Kind::NotInitialized:
    case Kind::ChannelClosed:
      return name;
    case Kind::Timeout:
    case Kind::ChannelFull: {
      const std::string n = std::to_string(number_);
      return alternate ? name + "(\n    " + n + ",\n)" : name + "(" + n + ")";
    }
    case Kind::NotLeader:
      // pretty_hint starts at the left margin, so indent shifts its later lines one level in, to
      // sit under leader_hint.
      if (alternate) return name + " {\n    leader_hint: " + indent(pretty_hint(hint_), "    ") + ",\n}";
      return name + " { leader_hint: " + hint_debug(hint_) + " }";
    case Kind::ZoneAlreadyExistsWithDifferentMembership:
      if (alternate) {
        return name + " {\n    actual: " + indent(pretty_list(actual_), "    ") + ",\n    requested: " +
               indent(pretty_list(requested_), "    ") + ",\n}";
      }
      return name + " { actual: " + list_debug(actual_) + ", requested: " + list_debug(requested_) + " }";
    // Covers the kinds that carry a text. A new kind with other fields needs its own case, or it
    // would print text_ instead of them.
    default: {
      const std::string q = quote_debug(text_);
      return alternate ? name + "(\n    " + q + ",\n)" : name + "(" + q + ")";
    }
  }
}

}  // namespace torvi::raft
