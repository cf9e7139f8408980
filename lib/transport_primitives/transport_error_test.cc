/*
 * Pins the exact display strings of transport errors and durations with tables of input and
 * expected text, so a change of wording or rounding shows up here.
 */
#include "lib/transport_primitives/transport_error.h"

#include <gtest/gtest.h>

namespace torvi::transport_primitives {
namespace {

using namespace std::chrono_literals;

// Runs each kind of error through its factory. Status appears twice, with and without a message,
// because an empty one must drop the trailing colon.
TEST(TransportError, DisplayTexts) {
  struct Case {
    TransportError e;
    std::string want;
  };
  const std::vector<Case> cases = {
      {TransportError::connection("refused"), "connection error: refused"},
      {TransportError::rpc("boom"), "rpc error: boom"},
      {TransportError::invalid_address("x"), "invalid address: x"},
      {TransportError::timeout(10s), "timeout after 10s"},
      {TransportError::timeout(250ms), "timeout after 250ms"},
      {TransportError::server_not_running(), "server not running"},
      {TransportError::grpc_transport("bad pem"), "grpc transport error: bad pem"},
      {TransportError::status(14, "connection refused"),
       "status: UNAVAILABLE (14): connection refused"},
      {TransportError::status(5, ""), "status: NOT_FOUND (5)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.want);
}

// Covers both sides of a unit boundary (999ns and 1us), trailing zeros cut from 1500ms, inner
// zeros kept in 1000000001ns, seconds not turned into minutes, and negative input shown as zero.
TEST(FormatDuration, LargestUnitWithNeededDecimals) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {10s, "10s"},         {1500ms, "1.5s"},        {250ms, "250ms"},
      {1us, "1\u00b5s"},    {1500ns, "1.5\u00b5s"},  {999ns, "999ns"},
      {0ns, "0ns"},         {1000000001ns, "1.000000001s"}, {120s, "120s"},
      {std::chrono::nanoseconds(-5), "0ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(format_duration(d), want) << want;
}

}  // namespace
}  // namespace torvi::transport_primitives
