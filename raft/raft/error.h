// RaftError: the one error type of the zone consensus core. to_string() is the display text that
// callers log and send; debug_string() is the structural form used in diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace torvi::raft {

class StorageError;
class PositionalError;

class RaftError {
 public:
  // Declared order; the numbers are stable.
  enum class Kind : std::uint8_t {
    Storage,
    Raft,
    NotLeader,
    ProposalDropped,
    Timeout,
    Config,
    Serialization,
    NotInitialized,
    InvalidState,
    ChannelClosed,
    ChannelFull,
    Transport,
    ZoneAlreadyExistsWithDifferentMembership,
  };

  static RaftError storage(std::string text) { return RaftError(Kind::Storage, std::move(text)); }
  static RaftError raft(std::string text) { return RaftError(Kind::Raft, std::move(text)); }
  static RaftError not_leader(std::optional<std::string> leader_hint);
  static RaftError proposal_dropped() { return RaftError(Kind::ProposalDropped); }
  static RaftError timeout(std::uint64_t seconds);
  static RaftError config(std::string text) { return RaftError(Kind::Config, std::move(text)); }
  static RaftError serialization(std::string text) { return RaftError(Kind::Serialization, std::move(text)); }
  static RaftError not_initialized() { return RaftError(Kind::NotInitialized); }
  static RaftError invalid_state(std::string text) { return RaftError(Kind::InvalidState, std::move(text)); }
  static RaftError channel_closed() { return RaftError(Kind::ChannelClosed); }
  static RaftError channel_full(std::uint64_t capacity);
  static RaftError transport(std::string text) { return RaftError(Kind::Transport, std::move(text)); }
  static RaftError zone_already_exists_with_different_membership(std::vector<std::string> actual,
                                                                 std::vector<std::string> requested);

  // Storage carrying the table layer's display text.
  static RaftError from(const StorageError& e);
  // Serialization carrying the positional decoder's display text.
  static RaftError from(const PositionalError& e);

  Kind kind() const { return kind_; }
  // The text payload (Storage, Raft, Config, Serialization, InvalidState, Transport).
  const std::string& text() const { return text_; }
  const std::optional<std::string>& leader_hint() const { return hint_; }
  // Timeout's seconds or ChannelFull's capacity.
  std::uint64_t number() const { return number_; }
  const std::vector<std::string>& actual() const { return actual_; }
  const std::vector<std::string>& requested() const { return requested_; }

  // Set on a refusal that came after the command was handed to a leader (a forward given up or
  // broken once sent): the leader may have entered it in its log, where it can still commit. Not
  // part of the display text.
  bool sent() const { return sent_; }
  RaftError& mark_sent() {
    sent_ = true;
    return *this;
  }

  std::string to_string() const;
  // `Storage("x")`, `NotLeader { leader_hint: None }`; `alternate` gives the multi-line form.
  std::string debug_string(bool alternate = false) const;

  bool operator==(const RaftError&) const = default;

 private:
  explicit RaftError(Kind k, std::string text = {}) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::string> hint_;
  std::uint64_t number_ = 0;
  std::vector<std::string> actual_;
  std::vector<std::string> requested_;
  bool sent_ = false;
};

// Whether a proposal that failed with `e` may still commit: the command entered a log (dropped at
// a change of leader, or timed out waiting) or was handed to a leader whose answer never came.
// False only for refusals made before anything entered a log.
bool outcome_unknown(const RaftError& e);

}  // namespace torvi::raft
