/*
 * Pins the codes and exact texts that clients receive for kernel errors and statuses. The tables
 * feed errors through `kernel_error_reply` and statuses through `status_error_code`, while the
 * JSON tests compare whole payloads byte for byte.
 */
#include "transport/grpc/error_payload.h"

#include <gtest/gtest.h>

#include "kernel/kernel/errors.h"

namespace torvi::transport {
namespace {

using kernel::KernelError;
using Kind = KernelError::Kind;

TEST(ErrorPayload, EveryKernelErrorKind) {
  struct Case {
    KernelError error;
    std::int16_t code;
    std::string message;
  };
  // Rows expecting a form like `PipeFull("p")` cover kinds that show their name, with quotes
  // inside the text escaped. The others expect the bare message. `stream_truncated` takes the
  // earliest held offset first and the requested one second, so (100, 40) reads "offset 40
  // trimmed; earliest 100". The three denial texts differ in letter case to show that the match
  // ignores it.
  const std::vector<Case> cases = {
      {{Kind::InvalidPath, "bad"}, -32004, "bad"},
      {{Kind::FileNotFound, "/x"}, -32007, "/x"},
      {{Kind::FileExists, "/a"}, -32603, R"(FileExists("/a"))"},
      {{Kind::IOError, "disk"}, -32603, R"(IOError("disk"))"},
      {{Kind::TrieError, "t"}, -32603, R"(TrieError("t"))"},
      {{Kind::PipeFull, "p"}, -32603, R"(PipeFull("p"))"},
      {{Kind::PipeEmpty, "p"}, -32603, R"(PipeEmpty("p"))"},
      {{Kind::PipeClosed, "closed"}, -32603, "closed"},
      {{Kind::PipeExists, "p"}, -32603, R"(PipeExists("p"))"},
      {{Kind::PipeNotFound, "p"}, -32603, R"(PipeNotFound("p"))"},
      {{Kind::StreamFull, "s"}, -32603, R"(StreamFull("s"))"},
      {{Kind::StreamEmpty, "s"}, -32603, R"(StreamEmpty("s"))"},
      {{Kind::StreamClosed, "gone"}, -32603, "gone"},
      {{Kind::StreamExists, "s"}, -32603, R"(StreamExists("s"))"},
      {{Kind::StreamNotFound, "s"}, -32603, R"(StreamNotFound("s"))"},
      {KernelError::stream_truncated(100, 40), -32019, "offset 40 trimmed; earliest 100"},
      {{Kind::WouldBlock, "w"}, -32603, R"(WouldBlock("w"))"},
      {{Kind::PermissionDenied, "no"}, -32003, "no"},
      {{Kind::BackendError, "mount is Read-Only"}, -32003, "mount is Read-Only"},
      {{Kind::BackendError, "Access DENIED"}, -32003, "Access DENIED"},
      {{Kind::BackendError, "no Permission"}, -32003, "no Permission"},
      {{Kind::BackendError, "timeout"}, -32603, "timeout"},
      {{Kind::Federation, "peer \"x\""}, -32603, R"(Federation("peer \"x\""))"},
      {{Kind::NotSupported, "not on a replica: /z"}, -32603, "not on a replica: /z"},
      {{Kind::ServedElsewhere, "/p is served by node 7 (h:1); call it there"}, -32603,
       "/p is served by node 7 (h:1); call it there"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its error, since all rows share the same two checks.
    SCOPED_TRACE(c.error.to_string());
    auto [code, message] = kernel_error_reply(c.error);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
  }
  // `FileExists("/a")` is 10 letters, two brackets and 4 characters of quoted path, 16 in all.
  EXPECT_EQ(kernel_error_reply(KernelError(Kind::FileExists, "/a")).second.size(), 16u);
}

TEST(ErrorPayload, JsonForm) {
  EXPECT_EQ(encode_error_payload(-32007, "/x"), R"({"code":-32007,"message":"/x"})");
  // The quote and the line break must be escaped to keep the document valid JSON.
  EXPECT_EQ(encode_error_payload(-32603, "a\"b\nc"), R"({"code":-32603,"message":"a\"b\nc"})");
  EXPECT_EQ(encode_error_payload(-32603, "caf\xC3\xA9"),
            "{\"code\":-32603,\"message\":\"caf\xC3\xA9\"}");
  // The byte FF cannot occur in UTF-8, so even the code is lost and only "{}" remains.
  EXPECT_EQ(encode_error_payload(-32603, "\xFF"), "{}");
}

TEST(ErrorPayload, StatusCodes) {
  struct Case {
    StatusCode status;
    std::int16_t code;
  };
  // The last three statuses have no code of their own and share -32603.
  for (auto c : std::vector<Case>{{StatusCode::InvalidArgument, -32004},
                                  {StatusCode::NotFound, -32007},
                                  {StatusCode::PermissionDenied, -32003},
                                  {StatusCode::Unauthenticated, -32018},
                                  {StatusCode::Unavailable, -32603},
                                  {StatusCode::Internal, -32603},
                                  {StatusCode::Cancelled, -32603}}) {
    EXPECT_EQ(status_error_code(c.status), c.code) << static_cast<int>(c.status);
  }
  EXPECT_EQ(error_payload_from_status({StatusCode::Unauthenticated, "invalid credentials"}),
            R"({"code":-32018,"message":"invalid credentials"})");
}

}  // namespace
}  // namespace torvi::transport
