/*
 * Checks the response writer's free functions against a response info object. FormatResponseHeader
 * renders the whole header block, BuildResponseHeaders returns a field collection that can be
 * queried by name, ReasonPhrase maps a status number to its text, and FormatHttpDate renders a
 * time_t. The response setters have side effects the tests depend on: for 404, SetResponseNo also
 * fills ResponseText and overrides an earlier keep-alive choice. The last test passes CR, LF and
 * NUL bytes through each kind of value and shows that they are removed, not escaped.
 */
#include "web/uHTTPResponseWriter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

// Custom headers keep the order in which they were added and sit between Last-Modified and Server.
// Each cookie gets its own Set-Cookie line instead of being joined.
TEST(HTTPResponseWriterTest, WritesTheFieldsInTheirFixedOrder) {
  TQuorvelHTTPResponseInfo response;
  response.SetResponseNo(302);
  response.SetCloseConnection(false);
  response.ContentType = "text/html";
  response.ContentText = "moved";
  response.LastModified = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  response.CustomHeaders.Add("X-First", "1");
  response.CustomHeaders.Add("X-Second", "2");
  response.Server = "Quorvel";
  response.Location = "/docs/";
  response.Cookies = {"a=1", "b=2"};
  // Content-Length 5 is the length of "moved". Keep-alive comes from SetCloseConnection(false),
  // which holds for a 302.
  EXPECT_EQ(FormatResponseHeader(response),
            "HTTP/1.1 302 Moved Temporarily\r\n"
            "Connection: keep-alive\r\n"
            "Content-Type: text/html\r\n"
            "Content-Length: 5\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "X-First: 1\r\n"
            "X-Second: 2\r\n"
            "Server: Quorvel\r\n"
            "Location: /docs/\r\n"
            "Set-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\n"
            "\r\n");
}

TEST(HTTPResponseWriterTest, PhrasesAndTheirSideEffects) {
  struct Case {
    int responseNo;
    std::string phrase;
  };
  const Case cases[] = {{200, "OK"},
                        {203, "Non-authoritative Information"},
                        {302, "Moved Temporarily"},
                        {405, "Method not allowed"},
                        {413, "Request Entity To Long"},
                        {414, "Request-URI Too Long. 256 Chars max"},
                        {416, "Requested Range Not Satisfiable"},
                        {431, "Request Header Fields Too Large"},
                        {504, "Gateway timeout"},
                        {299, "Unknown Response Code"}};
  // 299 has no phrase of its own, so it falls back to the generic text. The streamed code names
  // the case that failed.
  for (const Case& c : cases) EXPECT_EQ(ReasonPhrase(c.responseNo), c.phrase) << c.responseNo;

  TQuorvelHTTPResponseInfo response;
  response.SetCloseConnection(false);
  // SetResponseNo(404) overrides the keep-alive set just before it and fills ResponseText as well.
  response.SetResponseNo(404);
  EXPECT_EQ(response.ResponseText, "Not Found");
  EXPECT_TRUE(response.CloseConnection());

  TQuorvelHTTPResponseInfo required;
  required.SetCloseConnection(false);
  // RequireClose is sticky: a later SetCloseConnection(false) does not turn the Connection value
  // back to keep-alive.
  required.RequireClose();
  required.SetCloseConnection(false);
  EXPECT_EQ(required.ConnectionHeaderValue(), "close");
}

TEST(HTTPResponseWriterTest, ContentLengthComesFromTheBody) {
  TQuorvelHTTPResponseInfo text;
  text.ContentText = "12345";
  EXPECT_EQ(BuildResponseHeaders(text).Value("Content-Length"), "5");

  TQuorvelHTTPResponseInfo stream;
  stream.ContentStream = std::make_unique<std::istringstream>("abcdefgh");
  // The length counts from the stream's current position to its end, so 8 bytes minus the 2
  // skipped gives 6.
  stream.ContentStream->seekg(2);
  EXPECT_EQ(BuildResponseHeaders(stream).Value("Content-Length"), "6");

  TQuorvelHTTPResponseInfo empty;
  EXPECT_EQ(BuildResponseHeaders(empty).Value("Content-Length"), "0");

  // RFC 9110 8.6: no Content-Length on 204.
  TQuorvelHTTPResponseInfo noContent;
  noContent.SetResponseNo(204);
  EXPECT_FALSE(BuildResponseHeaders(noContent).Has("Content-Length"));
}

TEST(HTTPResponseWriterTest, DatesInTheFixedRfc9110Form) {
  const std::pair<std::time_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  // The cases cover time zero, a leap day and a value above the largest 32-bit signed number,
  // which is 2147483647.
  for (const auto& [moment, expected] : cases) EXPECT_EQ(FormatHttpDate(moment), expected) << moment;
}

TEST(HTTPResponseWriterTest, NoValueCanStartAFieldOfItsOwn) {
  TQuorvelHTTPResponseInfo response;
  // Removing CR and LF joins the attempted second line onto the Location value, which is why the
  // later find expects the joined text on a single line.
  response.Location = "/x\r\nSet-Cookie: stolen=1";
  response.ContentType = "text/html\n\rX-Injected: 1";
  response.CustomHeaders.Add("Bad\r\nName", std::string("v\0w", 3));
  // A custom Content-Length or Connection entry neither replaces nor duplicates the value the
  // writer derives itself: 999 never appears, and Connection is counted once.
  response.CustomHeaders.Add("Content-Length", "999");
  response.CustomHeaders.Add("Connection", "keep-alive");
  const std::string header = FormatResponseHeader(response);
  EXPECT_EQ(header.find("\r\nSet-Cookie"), std::string::npos) << header;
  EXPECT_EQ(header.find("\r\nX-Injected"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nLocation: /xSet-Cookie: stolen=1\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nBadName: vw\r\n"), std::string::npos) << header;
  EXPECT_EQ(header.find("999"), std::string::npos) << header;
  EXPECT_EQ(BuildResponseHeaders(response).Count("Connection"), 1u);
}

}  // namespace
}  // namespace quorvel
