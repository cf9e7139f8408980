/*
 * Pins the exact text of the error values and two ordinals of KernelError::Kind, so a changed
 * escape, layout or enum order shows up as a failure here.
 */
#include "kernel/kernel/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace torvi::kernel {
namespace {

TEST(KernelError, TextForms) {
  using K = KernelError::Kind;
  // The Federation case passes an explicit length of 4, because a plain literal would end at its
  // embedded zero byte.
  struct Case {
    KernelError err;
    std::string text;
  } cases[] = {
      {KernelError::permission_denied("outside workspace"),
       R"(PermissionDenied("outside workspace"))"},
      {KernelError::stream_truncated(10, 3), "StreamTruncated(10, 3)"},
      {KernelError(K::PipeFull, "say \"hi\"\\\n\t\r"), R"(PipeFull("say \"hi\"\\\n\t\r"))"},
      {KernelError(K::Federation, std::string("a\0b\x1b", 4)), R"(Federation("a\0b\u{1b}"))"},
      {KernelError::invalid_path(""), R"(InvalidPath(""))"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.to_string(), c.text);
  // Inserting a kind ahead of these two would shift their numbers; new kinds belong at the end of
  // the enum.
  EXPECT_EQ(static_cast<int>(K::Federation), 19);
  EXPECT_EQ(static_cast<int>(K::StreamTruncated), 15);
}

// ENOENT is the tempting case: it stays IOError and does not become FileNotFound.
TEST(KernelError, IoConversionNeverPicksAnotherKind) {
  auto e = KernelError::from_io(std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(e.kind(), KernelError::Kind::IOError);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

TEST(ServiceErrors, TextForms) {
  EXPECT_EQ(AuthKeyStoreError{"x"}.to_string(), "auth key store unavailable: x");
  EXPECT_EQ(ObjectStoreError::not_supported("rename").to_string(), R"(NotSupported("rename"))");
  EXPECT_EQ(ObjectStoreError::not_found("a/b").to_string(), R"(NotFound("a/b"))");
  EXPECT_EQ(ObjectStoreError::io(std::error_code(EACCES, std::generic_category())).to_string(),
            R"(IOError(Os { code: 13, message: "Permission denied" }))");
}

}  // namespace
}  // namespace torvi::kernel
