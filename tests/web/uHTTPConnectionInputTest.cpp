/*
 * Checks three duties of THTTPConnectionInput over a connected test pair whose one end sends
 * bytes: a time limit on the request head, a minimum rate for the body, and line reading that
 * consumes nothing past each line end. BeginHead or BeginBody picks which limit the later reads
 * are held to.
 */
#include "web/uHTTPConnectionInput.h"

#include <gtest/gtest.h>

#include <thread>

#include "WebTestSupport.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The pauses below play a slow client; they are the behaviour under test, not synchronisation.
TEST(HTTPConnectionInputTest, ARequestHeadHasADeadline) {
  webtest::TConnectionPair pair;
  THTTPLimits limits;
  limits.RequestHeadTimeout = 50ms;
  // Saved so the last check can prove the input puts back any read timeout it changed once it goes
  // out of scope.
  const auto configured = pair.Connection->ReadTimeout();
  {
    THTTPConnectionInput input(*pair.Connection, limits);
    input.BeginHead();
    pair.Send("GET / HTTP/1.1\r\nHo");
    // The line comes back without its CR LF, and the partial "Ho" waits for the next read.
    EXPECT_EQ(input.ReadLine(100, THTTPRequestError::RequestLineTooLong), "GET / HTTP/1.1");
    // Sleeping past the 50 ms head limit makes the rest of the header field arrive too late.
    std::this_thread::sleep_for(60ms);
    pair.Send("st: x\r\n");
    try {
      input.ReadLine(100, THTTPRequestError::HeaderFieldsTooLarge);
      ADD_FAILURE() << "no time-out";
    } catch (const EHTTPRequestError& error) {
      EXPECT_EQ(error.Status(), 408);
    }
  }
  EXPECT_EQ(pair.Connection->ReadTimeout(), configured);
}

TEST(HTTPConnectionInputTest, ABodyMustKeepItsRate) {
  webtest::TConnectionPair pair;
  THTTPLimits limits;
  limits.BodyGracePeriod = 50ms;
  // One byte in about 60 ms is far below a million bytes per second once the 50 ms grace has
  // passed, so the second read throws.
  limits.MinBodyBytesPerSecond = 1000000;
  THTTPConnectionInput input(*pair.Connection, limits);
  input.BeginBody();
  char byte = 0;
  pair.Send("a");
  EXPECT_EQ(input.ReadSome(&byte, 1), 1u);
  std::this_thread::sleep_for(60ms);
  pair.Send("b");
  EXPECT_THROW(input.ReadSome(&byte, 1), EHTTPRequestError);
}

TEST(HTTPConnectionInputTest, LinesLeaveTheRestForTheNextReader) {
  webtest::TConnectionPair pair;
  THTTPConnectionInput input(*pair.Connection, THTTPLimits{});
  pair.Send("first\r\nsecond\nBODY");
  // Both CR LF and a bare LF end a line.
  EXPECT_EQ(input.ReadLine(10, THTTPRequestError::RequestLineTooLong), "first");
  EXPECT_EQ(input.ReadLine(10, THTTPRequestError::RequestLineTooLong), "second");
  // The body bytes are still on the connection, so ReadLine buffered nothing beyond the second
  // line end.
  EXPECT_EQ(pair.Connection->ReadBytes(4), "BODY");
  pair.Send("12345678901\r\n");
  // Eleven characters before the line end exceed the limit of 10.
  EXPECT_THROW(input.ReadLine(10, THTTPRequestError::RequestLineTooLong), EHTTPRequestError);
}

}  // namespace
}  // namespace quorvel
