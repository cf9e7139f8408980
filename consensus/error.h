// Failures of the consensus library. Storage failures come from the application's log storage;
// every other failure is refused input or a refused request, never a crash.
#pragma once

#include <string>

namespace torvi::consensus {

struct StorageError {
  enum class Kind { Compacted, Unavailable, SnapshotTemporarilyUnavailable, Other };
  Kind kind = Kind::Other;
  std::string text;  // cause of Other

  static StorageError compacted() { return {Kind::Compacted, {}}; }
  static StorageError unavailable() { return {Kind::Unavailable, {}}; }
  static StorageError snapshot_temporarily_unavailable() { return {Kind::SnapshotTemporarilyUnavailable, {}}; }
  static StorageError other(std::string cause) { return {Kind::Other, std::move(cause)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::Compacted: return "log compacted";
      case Kind::Unavailable: return "log unavailable";
      case Kind::SnapshotTemporarilyUnavailable: return "snapshot is temporarily unavailable";
      case Kind::Other: return "unknown error: " + text;
    }
    return "unknown error";
  }
  bool operator==(const StorageError&) const = default;
};

struct Error {
  enum class Kind {
    ConfigInvalid,     // validate() refused the configuration
    Storage,           // the log storage failed
    StepLocalMessage,  // a local-only message type was stepped from outside
    StepPeerNotFound,  // a response came from a node this one does not track
    InvalidMessage,    // a peer message was malformed, misaddressed or out of range
    ProposalDropped,   // not leader, or the proposal cannot be taken now
    ConfChange,        // a membership change was refused
    InvalidState,      // the stored state cannot be restored
  };
  Kind kind = Kind::InvalidState;
  std::string text;
  StorageError storage;  // set when kind == Storage

  static Error make(Kind k, std::string t) { return Error{k, std::move(t), {}}; }
  static Error from_storage(StorageError e) { return Error{Kind::Storage, {}, std::move(e)}; }

  std::string to_string() const {
    switch (kind) {
      case Kind::ConfigInvalid: return text;
      case Kind::Storage: return "store error: " + storage.to_string();
      case Kind::StepLocalMessage: return "raft: cannot step raft local message";
      case Kind::StepPeerNotFound: return "raft: cannot step as peer not found";
      case Kind::InvalidMessage: return "raft: invalid message: " + text;
      case Kind::ProposalDropped: return "raft: proposal dropped";
      case Kind::ConfChange: return "conf change refused: " + text;
      case Kind::InvalidState: return "invalid state: " + text;
    }
    return text;
  }
};

}  // namespace torvi::consensus
