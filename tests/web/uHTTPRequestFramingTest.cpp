#include "web/uHTTPRequestFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Clock = THTTPRequestFraming::Clock;

// Requests that the server waits for whole: every strict prefix needs more, the whole is complete,
// and scanning as the bytes trickle in (one scanner fed growing prefixes) agrees with a fresh scan.
TEST(HTTPRequestFramingTest, WholeRequestsEndExactlyWhereTheirLastByteIs) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\n\n",
      "\r\n\r\nGET /after-empty-lines HTTP/1.1\r\n\r\n",
      "HEAD /x HTTP/1.0\r\nUser-Agent: t\r\n\r\n",
      "POST /form HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world",
      "POST /form HTTP/1.1\r\ncontent-length:  3 \r\n\r\nabc",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n!\r\n0\r\n\r\n",
      "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\na\nabcdefghij\n0\nX-Trailer: 1\n\n",
      "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
  };
  THTTPLimits limits;
  const Clock::time_point now = Clock::now();
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    THTTPRequestFraming trickled(limits);
    for (size_t length = 1; length <= request.size(); ++length) {
      const std::string_view prefix = std::string_view(request).substr(0, length);
      const bool whole = length == request.size();
      THTTPRequestFraming fresh(limits);
      ASSERT_EQ(fresh.Scan(prefix, now), whole) << "fresh scan of " << length << " bytes";
      ASSERT_EQ(trickled.Scan(prefix, now), whole) << "trickled scan of " << length << " bytes";
    }
  }
}

// What the scan is not sure of goes to the parser at once, which answers it as it always has:
// limits crossed, framing it refuses, methods it does not serve, bodies it streams.
TEST(HTTPRequestFramingTest, WhatTheParserMustJudgeIsHandedOverAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  THTTPLimits limits;
  limits.MaxHeaderBytes = 256;
  limits.MaxHeaderCount = 4;
  limits.MaxBodyBytes = 2048;
  limits.MaxInMemoryBodyBytes = 1024;
  const Case cases[] = {
      {"another method, its line alone", "PUT /x HTTP/1.1\r\n"},
      {"request line without a blank", "GARBAGE\r\n"},
      {"request line too long", "GET /" + std::string(limits.MaxRequestLineBytes + 10, 'a')},
      {"header block too large", "GET / HTTP/1.1\r\nCookie: " + std::string(300, 'c')},
      {"too many header lines", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\ne: 5\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n"},
      {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n"},
      {"folded length", "POST / HTTP/1.1\r\nContent-Length: 3\r\n 4\r\n\r\n"},
      {"body beyond the body limit", "POST / HTTP/1.1\r\nContent-Length: 4096\r\n\r\n"},
      {"body streamed to its program", "POST / HTTP/1.1\r\nContent-Length: 2000\r\n\r\nab"},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"chunk without its line end", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX"},
      {"chunks beyond the memory limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + std::string(1024, 'x') + "\r\n1\r\n"},
      {"body to close beyond the memory limit", "POST / HTTP/1.1\r\n\r\n" + std::string(1025, 'x')},
  };
  for (const Case& c : cases) {
    THTTPRequestFraming framing(limits);
    EXPECT_TRUE(framing.Scan(c.bytes, Clock::now())) << c.name;
  }
}

// A body ended by closing is waited for (the connection layer hands it over when the client
// closes); a request that expects "100 Continue" asks for it once its head is there.
TEST(HTTPRequestFramingTest, BodiesToCloseWaitAndContinueIsAskedForAfterTheHead) {
  THTTPLimits limits;
  THTTPRequestFraming toClose(limits);
  EXPECT_FALSE(toClose.Scan("POST / HTTP/1.1\r\n\r\nsome body", Clock::now()));

  THTTPRequestFraming expecting(limits);
  const std::string head = "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n";
  EXPECT_FALSE(expecting.Scan(head, Clock::now()));
  EXPECT_FALSE(expecting.WantsContinue());
  EXPECT_FALSE(expecting.Scan(head + "\r\n", Clock::now()));
  EXPECT_TRUE(expecting.WantsContinue());

  THTTPRequestFraming oldClient(limits);
  EXPECT_FALSE(oldClient.Scan("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", Clock::now()));
  EXPECT_FALSE(oldClient.WantsContinue()) << "HTTP/1.0 clients get no interim answer";
}

// The head must arrive within RequestHeadTimeout of its first byte, however it trickles; then
// the body has its grace period, after which its average rate must hold.
TEST(HTTPRequestFramingTest, DeadlinesFollowTheHeadTimeoutAndTheBodyRate) {
  THTTPLimits limits;
  limits.RequestHeadTimeout = 10s;
  limits.BodyGracePeriod = 20s;
  limits.MinBodyBytesPerSecond = 100;
  THTTPRequestFraming framing(limits);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(framing.Scan("POST / HT", start));
  EXPECT_EQ(framing.Deadline(), start + 10s);
  EXPECT_FALSE(framing.Scan("POST / HTTP/1.1\r\nContent-Len", start + 9s));
  EXPECT_EQ(framing.Deadline(), start + 10s) << "a trickling head does not push its deadline";
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  EXPECT_FALSE(framing.Scan(head, start + 9s));
  EXPECT_EQ(framing.Deadline(), start + 9s + 20s);
  EXPECT_FALSE(framing.Scan(head + std::string(5000, 'x'), start + 30s));
  EXPECT_EQ(framing.Deadline(), start + 9s + 50s) << "5000 bytes at 100 bytes per second";
}

}  // namespace
}  // namespace quorvel
