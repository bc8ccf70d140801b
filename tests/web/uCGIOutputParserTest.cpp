#include "web/uCGIOutputParser.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

using TFields = std::vector<std::pair<std::string, std::string>>;

TEST(CGIOutputParserTest, FindsTheFirstEmptyLine) {
  struct Case {
    std::string output;
    bool found;
    size_t headerLength, bodyStart;
  };
  const Case cases[] = {
      {"Content-Type: text/plain\r\n\r\nhi", true, 26, 28},
      {"Content-Type: text/plain\n\nhi", true, 25, 26},
      // LF LF before CR LF CR LF wins, and the other way round.
      {"A: 1\n\nB: 2\r\n\r\nbody", true, 5, 6},
      {"A: 1\r\n\r\nbody\n\nmore", true, 6, 8},
      {"A: 1\r\n\nbody", true, 6, 7},
      {"\r\nbody without header lines", true, 0, 2},
      {"\nbody", true, 0, 1},
      {"A: 1\r\nB: 2\r\n", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto end = FindCGIHeaderEnd(c.output);
    ASSERT_EQ(end.has_value(), c.found) << c.output;
    if (!end) continue;
    EXPECT_EQ(end->HeaderLength, c.headerLength) << c.output;
    EXPECT_EQ(end->BodyStart, c.bodyStart) << c.output;
  }
}

TEST(CGIOutputParserTest, SearchResumesWherePiecesJoin) {
  // The output arrives in pieces; the empty line may straddle them.
  const std::string output = "Content-Type: text/plain\r\n\r\nbody";
  for (size_t split = 0; split < 28; ++split) {
    ASSERT_FALSE(FindCGIHeaderEnd(output.substr(0, split)).has_value()) << split;
    const auto end = FindCGIHeaderEnd(output, split);
    ASSERT_TRUE(end.has_value()) << split;
    EXPECT_EQ(end->BodyStart, 28u) << split;
  }
}

TEST(CGIOutputParserTest, ParsesStatusTypeAndFields) {
  struct Case {
    std::string block;
    int responseNo;
    std::string contentType;  // "-" for none
    TFields fields;
    TCGIHeaderError error = TCGIHeaderError::None;
  };
  const Case cases[] = {
      {"Content-Type: text/plain", 200, "text/plain", {}},
      {"content-type:text/html; charset=UTF-8", 200, "text/html; charset=UTF-8", {}},
      {"CONTENT-TYPE: image/png\r\nContent-Type: text/html", 200, "image/png", {}},
      {"Status: 404 Not Found\r\nContent-Type: text/html", 404, "text/html", {{"Status", "404 Not Found"}}},
      {"Location: /x", 302, "-", {{"Location", "/x"}}},
      // The program's own redirect status stays (PHP writes "Status: 303 See Other").
      {"Status: 303 See Other\r\nLocation: /done", 303, "-", {{"Status", "303 See Other"}, {"Location", "/done"}}},
      {"Location: /y\r\nStatus: 301", 301, "-", {{"Location", "/y"}, {"Status", "301"}}},
      {"Status: abc\r\nLocation: /z", 302, "-", {{"Status", "abc"}, {"Location", "/z"}}},
      {"Status: 99", 200, "-", {{"Status", "99"}}},
      {"Status: 600 Beyond", 200, "-", {{"Status", "600 Beyond"}}},
      {"Status: 201Created", 201, "-", {{"Status", "201Created"}}},
      {"Set-Cookie: a=1; path=/\nSet-Cookie: b=2\nX-Other:  spaced  ", 200, "-",
       {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}, {"X-Other", "spaced"}}},
      // The server frames the body itself.
      {"Content-Length: 99\r\nTransfer-Encoding: chunked\r\nConnection: close\r\nX-Kept: 1", 200, "-", {{"X-Kept", "1"}}},
      {"no colon here\r\n: empty name\r\nX-A: 1", 200, "-", {{"X-A", "1"}}},
      {"", 200, "-", {}},
      // RFC 9112 5.2: a line that begins with a blank or tab continues the line before it, joined
      // with one blank; it never becomes a field of its own.
      {"X-A: 1\r\n 2\r\n\t three  ", 200, "-", {{"X-A", "1 2 three"}}},
      {"X-A: 1\r\n X-Injected: evil\r\nX-B: 2", 200, "-", {{"X-A", "1 X-Injected: evil"}, {"X-B", "2"}}},
      {"X-A: 1\n\tSet-Cookie: admin=1", 200, "-", {{"X-A", "1 Set-Cookie: admin=1"}}},
      {" X-Leading: continues nothing\r\nX-A: 1", 200, "-", {{"X-A", "1"}}},
      {"Location: /a\r\n b", 302, "-", {{"Location", "/a b"}}},
      {"Status: 404\r\n Not Found", 404, "-", {{"Status", "404 Not Found"}}},
      {"Content-Type: text/plain;\r\n charset=utf-8", 200, "text/plain; charset=utf-8", {}},
      {"Content-Length: 5\r\n X-Hidden: 1\r\nX-A: 1", 200, "-", {{"X-A", "1"}}},
      {"no colon\r\n X-Hidden: 2\r\nX-A: 1", 200, "-", {{"X-A", "1"}}},
      // RFC 9110 15.2: a 1xx status is interim; the client would wait for a final one forever.
      {"Status: 100 Continue", 100, "-", {{"Status", "100 Continue"}}, TCGIHeaderError::InterimStatus},
      {"Status: 101 Switching Protocols\r\nUpgrade: websocket", 101, "-",
       {{"Status", "101 Switching Protocols"}, {"Upgrade", "websocket"}}, TCGIHeaderError::InterimStatus},
      {"Status: 103\r\nLocation: /x", 103, "-", {{"Status", "103"}, {"Location", "/x"}}, TCGIHeaderError::InterimStatus},
      {"Status: 199", 199, "-", {{"Status", "199"}}, TCGIHeaderError::InterimStatus},
      {"Status: 200", 200, "-", {{"Status", "200"}}},
  };
  for (const Case& c : cases) {
    const TCGIHeader header = ParseCGIHeader(c.block);
    EXPECT_EQ(header.ResponseNo, c.responseNo) << c.block;
    EXPECT_EQ(header.ContentType.value_or("-"), c.contentType) << c.block;
    EXPECT_EQ(header.Fields, c.fields) << c.block;
    EXPECT_EQ(header.Error, c.error) << c.block;
  }
}

TEST(CGIOutputParserTest, AppliesTheHeaderToTheResponse) {
  TQuorvelHTTPResponseInfo response;
  ApplyCGIHeader(ParseCGIHeader("Status: 404 Not Found\r\nContent-Type: text/html\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2"),
                 response);
  EXPECT_EQ(response.ResponseNo(), 404);
  EXPECT_EQ(response.ResponseText, "Not Found");
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_EQ(response.CustomHeaders.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(response.CustomHeaders.Value("Status"), "404 Not Found");

  // A content type the dispatcher chose already stays.
  TQuorvelHTTPResponseInfo typed;
  typed.ContentType = "text/x-chosen";
  ApplyCGIHeader(ParseCGIHeader("Content-Type: text/plain"), typed);
  EXPECT_EQ(typed.ContentType, "text/x-chosen");
}

}  // namespace
}  // namespace quorvel
