#include "a2a/mailbox_stamping_hook.h"

#include "a2a/path_form.h"
#include "kernel/kernel/kernel.h"
#include "lib/json/strict_reader.h"

namespace torvi::a2a {

std::string agent_inbox_path(std::string_view agent_id) {
  return "/agents/" + std::string(agent_id) + "/chat-with-me";
}

std::string agent_state_path(std::string_view agent_id) {
  return "/agents/" + std::string(agent_id) + "/state";
}

std::string writer_identity(const kernel::HookIdentity& identity) {
  // A foreign agent's id already is its full text ("<domain>/agent/<name>"): the identity is
  // built that way when its certificate is verified, so it is taken as it stands.
  return identity.agent_id;
}

std::optional<std::string> maybe_stamp_chat_envelope(std::string_view path,
                                                     std::optional<std::string_view> writer,
                                                     std::string_view payload) {
  if (!is_mailbox_path(path) || !writer || writer->empty()) return std::nullopt;
  auto doc = json::parse_value(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto& members = std::get<json::Object>(doc->v);
  // The last occurrence of a repeated key is the one a reader sees.
  const json::Value* from = nullptr;
  for (const auto& [k, v] : members) {
    if (k == "from") from = &v;
  }
  if (from) {
    if (const auto* s = std::get_if<std::string>(&from->v); s && *s == *writer) return std::nullopt;
  }
  members.emplace_back("from", json::Value{std::string(*writer)});
  return json::write_compact(*doc, /*sort_keys=*/true);
}

kernel::HookVerdict MailboxStampingHook::on_pre(const kernel::HookContext& ctx) {
  // Only a write with content is stamped: every other call passes before its path is looked at.
  if (ctx.kind != kernel::HookKind::WriteBefore) return kernel::HookPass{};
  if (ctx.content.empty()) return kernel::HookPass{};
  const std::string path = canonical_path(ctx.path);
  if (path.starts_with("/__sys__/")) return kernel::HookPass{};
  std::string writer = writer_identity(ctx.identity);
  if (writer.empty() && strict_ && is_mailbox_path(path)) {
    if (!path.starts_with("/proc/")) {
      return kernel::HookRefuse{"fail-closed: A2A mailbox write to " + path +
                                " requires an authenticated agent identity (no agent_id on the "
                                "caller)"};
    }
    // A session mailbox is open to users, but what they write still says who wrote it.
    writer = "user:" + ctx.identity.user_id;
  }
  auto stamped = maybe_stamp_chat_envelope(
      path, writer.empty() ? std::nullopt : std::optional<std::string_view>(writer), ctx.content);
  if (!stamped) return kernel::HookPass{};
  return kernel::HookReplace{std::move(*stamped)};
}

std::expected<void, std::string> install_a2a_stamp_hook(const std::shared_ptr<kernel::Kernel>& kernel,
                                                        bool strict) {
  auto service = kernel->enlist_hook_only_service("a2a");
  if (!service) return std::unexpected(service.error());
  kernel->register_service_hook(*service, std::make_shared<MailboxStampingHook>(strict));
  return {};
}

}  // namespace torvi::a2a
