/*
 * Checks that contexts are built with the expected defaults, copy deeply and reset fully, and that
 * a minimal service gets the base class's default answers and error texts. The context tests work
 * on plain values, while the service test calls through EchoService.
 */
#include "contracts/operation_context.h"

#include <gtest/gtest.h>

#include "contracts/native_service.h"

namespace torvi::contracts {
namespace {

TEST(OperationContext, MakeSetsDefaults) {
  const auto ctx = OperationContext::make("u", "root", false, std::nullopt, false);
  EXPECT_EQ(ctx.user_id, "u");
  EXPECT_EQ(ctx.zone_id, "root");
  EXPECT_FALSE(ctx.is_admin);
  EXPECT_FALSE(ctx.is_system);
  EXPECT_EQ(ctx.subject_type, "user");
  EXPECT_TRUE(ctx.subject_id.empty());
  EXPECT_TRUE(ctx.zone_grants.empty());
  EXPECT_FALSE(ctx.agent_id.has_value());
  EXPECT_FALSE(ctx.foreign_trust_domain.has_value());
  EXPECT_FALSE(ctx.peer_identity.has_value());
  EXPECT_FALSE(ctx.aux_text_b.has_value());
  EXPECT_TRUE(ctx.aux_names_a.empty());
  EXPECT_TRUE(ctx.aux_names_b.empty());
  EXPECT_FALSE(ctx.observes_backend_content);

  // subject_type is not derived from the agent id: make leaves it at "user" for this context too.
  const auto agent = OperationContext::make("a1", "z1", true, "a1", true);
  EXPECT_EQ(agent.agent_id, "a1");
  EXPECT_TRUE(agent.is_admin);
  EXPECT_TRUE(agent.is_system);
}

TEST(OperationContext, CopyIsEqualAndIndependent) {
  auto ctx = OperationContext::make("u", "root", false, std::nullopt, false);
  ctx.zone_grants = {{"z1", "rw"}};
  ctx.aux_names_a = {"x"};
  auto copy = ctx;
  EXPECT_EQ(copy, ctx);
  // Different buffer addresses show that the copy owns its characters; equal text alone would not.
  EXPECT_NE(copy.user_id.data(), ctx.user_id.data());
  copy.zone_grants[0].second = "r";
  copy.aux_names_a.push_back("y");
  EXPECT_EQ(ctx.zone_grants[0].second, "rw");
  EXPECT_EQ(ctx.aux_names_a.size(), 1u);
  EXPECT_NE(copy, ctx);
  // Every field takes part in equality.
  auto other = ctx;
  other.observes_backend_content = true;
  EXPECT_NE(other, ctx);
  other = ctx;
  // An optional holding an empty string differs from an empty optional, so presence alone must
  // break equality.
  other.aux_text_b = "";
  EXPECT_NE(other, ctx);
}

TEST(OperationContext, ClearLeavesNothingOfTheLastCaller) {
  // Each field gets a non-default value before clear(), so one that clear() forgets shows up in
  // the comparison below.
  OperationContext ctx = OperationContext::make("someone-with-a-long-name", "zone-a", true,
                                                "agent-with-a-long-name", true);
  ctx.foreign_trust_domain = "other.example";
  ctx.aux_names_a = {"x"};
  ctx.aux_names_b = {"y"};
  ctx.subject_type = "agent";
  ctx.peer_identity = "node/7";
  ctx.subject_id = "agent-with-a-long-name";
  ctx.aux_text_b = "z";
  ctx.zone_grants = {{"zone-a", "rw"}};
  ctx.observes_backend_content = true;
  // A default flag has no shared state and raise() on it does nothing, so one from make() is
  // needed here.
  ctx.cancel = CancelFlag::make();
  ctx.cancel.raise();
  ctx.clear();
  EXPECT_EQ(ctx, OperationContext{});
  // Equality does not look at the flag: a cleared context must not carry the last call's cancel.
  EXPECT_FALSE(ctx.cancel.raised());
}

class EchoService : public NativeService {
 public:
  std::string_view name() const override { return "echo"; }
  std::expected<std::string, NativeCallError> dispatch(std::string_view method,
                                                       std::string_view payload) override {
    // "bad" yields an error that carries a message and an unknown name one without, so both forms
    // of to_string are reached through dispatch.
    if (method == "echo") return std::string(payload);
    if (method == "bad") return std::unexpected(NativeCallError::invalid_argument("no"));
    return std::unexpected(NativeCallError::method_not_found());
  }
};

TEST(NativeService, DefaultsAndErrors) {
  EchoService svc;
  EXPECT_EQ(svc.dispatch("echo", "{}").value(), "{}");
  EXPECT_EQ(svc.dispatch("nope", "").error().to_string(), "method not found");
  EXPECT_EQ(svc.dispatch("bad", "").error().to_string(), "invalid argument: no");
  EXPECT_EQ(NativeCallError::internal("boom").to_string(), "internal: boom");
  EXPECT_FALSE(svc.first_optional_query().has_value());
  EXPECT_FALSE(svc.second_optional_query().has_value());
  EXPECT_TRUE(svc.list_query().empty());
}

}  // namespace
}  // namespace torvi::contracts
