// The consensus records exchanged between members and stored by the application. Their byte layout is
// fixed (stored logs and peers depend on it), so they carry a hand-written codec: fields are written in
// declaration order, defaults are omitted, repeated integers are written unpacked (packed accepted on
// read) and fields this code does not know are kept and written again after the known ones.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace torvi::consensus {

enum class EntryType : int32_t { EntryNormal = 0, EntryConfChange = 1, EntryConfChangeV2 = 2 };

enum class ConfChangeType : int32_t { AddNode = 0, RemoveNode = 1, AddLearnerNode = 2 };

enum class ConfChangeTransition : int32_t { Auto = 0, Implicit = 1, Explicit = 2 };

enum class MessageType : int32_t {
  MsgHup = 0,
  MsgBeat = 1,
  MsgPropose = 2,
  MsgAppend = 3,
  MsgAppendResponse = 4,
  MsgRequestVote = 5,
  MsgRequestVoteResponse = 6,
  MsgSnapshot = 7,
  MsgHeartbeat = 8,
  MsgHeartbeatResponse = 9,
  MsgUnreachable = 10,
  MsgSnapStatus = 11,
  MsgCheckQuorum = 12,
  MsgTransferLeader = 13,
  MsgTimeoutNow = 14,
  MsgReadIndex = 15,
  MsgReadIndexResp = 16,
  MsgRequestPreVote = 17,
  MsgRequestPreVoteResponse = 18,
};

std::string_view to_string(MessageType t);
std::string_view to_string(ConfChangeType t);

struct DecodeError {
  std::string message;
  std::string to_string() const { return message; }
};

// Raw bytes of fields not known here, in the order they were read.
using UnknownFields = std::string;

struct Entry {
  EntryType entry_type = EntryType::EntryNormal;
  uint64_t term = 0;
  uint64_t index = 0;
  std::string data;
  std::string context;
  bool sync_log = false;
  UnknownFields unknown;

  std::string encode() const;
  void encode_to(std::string& out) const;
  size_t encoded_size() const;
  static std::expected<Entry, DecodeError> decode(std::string_view bytes);
  bool operator==(const Entry&) const = default;
};

struct HardState {
  uint64_t term = 0;
  uint64_t vote = 0;
  uint64_t commit = 0;
  UnknownFields unknown;

  std::string encode() const;
  static std::expected<HardState, DecodeError> decode(std::string_view bytes);
  bool operator==(const HardState&) const = default;
};

struct ConfState {
  std::vector<uint64_t> voters;
  std::vector<uint64_t> learners;
  std::vector<uint64_t> voters_outgoing;
  std::vector<uint64_t> learners_next;
  bool auto_leave = false;
  UnknownFields unknown;

  std::string encode() const;
  static std::expected<ConfState, DecodeError> decode(std::string_view bytes);
  bool operator==(const ConfState&) const = default;
};

struct SnapshotMetadata {
  ConfState conf_state;
  // Whether conf_state is written even when it holds only defaults (it was read, or set on purpose).
  bool has_conf_state = false;
  uint64_t index = 0;
  uint64_t term = 0;
  UnknownFields unknown;

  std::string encode() const;
  static std::expected<SnapshotMetadata, DecodeError> decode(std::string_view bytes);
  bool operator==(const SnapshotMetadata&) const = default;
};

struct Snapshot {
  std::string data;
  SnapshotMetadata metadata;
  bool has_metadata = false;
  UnknownFields unknown;

  // A snapshot is empty when it covers no index.
  bool is_empty() const { return metadata.index == 0; }
  std::string encode() const;
  static std::expected<Snapshot, DecodeError> decode(std::string_view bytes);
  bool operator==(const Snapshot&) const = default;
};

struct Message {
  MessageType msg_type = MessageType::MsgHup;
  uint64_t to = 0;
  uint64_t from = 0;
  uint64_t term = 0;
  uint64_t log_term = 0;
  uint64_t index = 0;
  std::vector<Entry> entries;
  uint64_t commit = 0;
  uint64_t commit_term = 0;
  Snapshot snapshot;
  bool has_snapshot = false;
  uint64_t request_snapshot = 0;
  bool reject = false;
  uint64_t reject_hint = 0;
  std::string context;
  uint64_t deprecated_priority = 0;
  int64_t priority = 0;
  UnknownFields unknown;

  std::string encode() const;
  static std::expected<Message, DecodeError> decode(std::string_view bytes);
  bool operator==(const Message&) const = default;
};

struct ConfChangeSingle {
  ConfChangeType change_type = ConfChangeType::AddNode;
  uint64_t node_id = 0;
  UnknownFields unknown;

  std::string encode() const;
  static std::expected<ConfChangeSingle, DecodeError> decode(std::string_view bytes);
  bool operator==(const ConfChangeSingle&) const = default;
};

struct ConfChangeV2 {
  ConfChangeTransition transition = ConfChangeTransition::Auto;
  std::vector<ConfChangeSingle> changes;
  std::string context;
  UnknownFields unknown;

  // An empty change (no single changes) asks to leave a joint configuration.
  bool leaves_joint() const { return changes.empty(); }
  std::string encode() const;
  static std::expected<ConfChangeV2, DecodeError> decode(std::string_view bytes);
  bool operator==(const ConfChangeV2&) const = default;
};

struct ConfChange {
  ConfChangeType change_type = ConfChangeType::AddNode;
  uint64_t node_id = 0;
  std::string context;
  uint64_t id = 0;
  UnknownFields unknown;

  // The same change as a ConfChangeV2 with one single change, the same context, transition Auto.
  ConfChangeV2 into_v2() const;
  std::string encode() const;
  static std::expected<ConfChange, DecodeError> decode(std::string_view bytes);
  bool operator==(const ConfChange&) const = default;
};

}  // namespace torvi::consensus
