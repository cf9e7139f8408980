// Mailbox stamping: every JSON object an agent writes into a mailbox (a stream whose path ends
// with "/chat-with-me") carries the writer's own identity in `from`, whatever the writer put
// there, so readers can trust it. In strict mode a caller without an agent identity may not write
// into an agent's inbox at all, and its writes into a session mailbox under "/proc/" are stamped
// with its user ("user:<user id>").
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/core/dispatch.h"

namespace torvi::kernel {
class Kernel;
}

namespace torvi::a2a {

std::string agent_inbox_path(std::string_view agent_id);
std::string agent_state_path(std::string_view agent_id);

// The stamped envelope of `payload` written to `path` by `writer`, or nothing when the write
// stays as it is (not a mailbox, no writer, not a JSON object, or `from` already the writer).
std::optional<std::string> maybe_stamp_chat_envelope(std::string_view path,
                                                     std::optional<std::string_view> writer,
                                                     std::string_view payload);

// The identity a mailbox reader sees for this caller: the agent id, or for an agent of a foreign
// trust domain "<domain>/agent/<agent id>"; empty when the caller is no agent.
std::string writer_identity(const kernel::HookIdentity& identity);

class MailboxStampingHook final : public kernel::NativeInterceptHook {
 public:
  explicit MailboxStampingHook(bool strict) : strict_(strict) {}
  std::string name() const override { return "mailbox_stamping"; }
  kernel::HookVerdict on_pre(const kernel::HookContext& ctx) override;
  std::optional<std::string> path_filter() const override { return "/chat-with-me"; }
  bool sees_reads() const override { return false; }

 private:
  const bool strict_;
};

// Enlists the hook-only service "a2a" and registers the hook on it; the enlistment's error when
// the name is taken by another kind of service (then no hook is registered).
std::expected<void, std::string> install_a2a_stamp_hook(const std::shared_ptr<kernel::Kernel>& kernel,
                                                        bool strict);

}  // namespace torvi::a2a
