/*
 * Drives ReadRequest over an in-memory TStringHTTPInput and checks what it derives from a request:
 * target, query, host, length and body, form parameters, cookies and Basic credentials, and the
 * decoded chunked body. Refusals are checked as an EHTTPRequestError with its error code, status,
 * error-line flag and reason text, and early end of input as a platform::NetError. Further cases
 * cover methods handled elsewhere, the timing of the "100 Continue" callback, pipelined requests,
 * the close decision, and large bodies exposed through a TRequestBodySource. Each test builds its
 * own input and request, so no state passes between cases.
 */
#include "web/uHTTPRequestParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/NetTransport.h"

namespace quorvel {
namespace {

// Parses exactly one request with the given limits and no continue callback, expecting the Request
// result; on a mismatch the failure is recorded with the raw text and the partly filled request is
// still returned.
TQuorvelHTTPRequestInfo Read(const std::string& raw, const THTTPLimits& limits = {}) {
  TStringHTTPInput input(raw);
  TQuorvelHTTPRequestInfo request;
  TRequestReadOptions options{limits, {}};
  EXPECT_EQ(ReadRequest(input, options, request), TRequestReadResult::Request) << raw;
  return request;
}

TEST(HTTPRequestParserTest, DerivesTheRequestFields) {
  struct Case {
    std::string raw;
    std::string command, document, query, version, host;
    int64_t contentLength;
    std::string body;
    // Defaults to empty, so only the folding case has to name a User-Agent.
    std::string userAgent = "";
  };
  // "GET " and " HTTP/1.1" add 13 bytes around the target, so 1 + 16370 + 13 gives a line of
  // exactly 16384 bytes, which must still be accepted with default limits.
  const std::string longTarget = "/" + std::string(16384 - 1 - 13, 'a');  // line of exactly 16384 bytes
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: here\r\n\r\n", "GET", "/", "", "HTTP/1.1", "here", -1, ""},
      {"get /a%20b/c+d?x=1&y=%41 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a b/c+d", "x=1&y=%41", "HTTP/1.1", "h", -1, ""},
      // A bad escape goes with its two characters; an escape of byte 0 is dropped.
      {"GET /a%zzb/%00c%4 HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/ab/c", "", "HTTP/1.1", "h", -1, ""},
      {"GET /%2e%2e/..%2fx HTTP/1.0\r\n\r\n", "GET", "/../../x", "", "HTTP/1.0", "", -1, ""},
      // RFC 9112 3.2.2: an absolute-form target's authority replaces the Host field.
      {"GET http://example.org:8080/p/q?z HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/p/q", "z", "HTTP/1.1",
       "example.org:8080", -1, ""},
      {"GET http://example.org HTTP/1.1\r\nHost: given\r\n\r\n", "GET", "/", "", "HTTP/1.1", "example.org", -1, ""},
      {"GET HTTPS://[::1]:8443?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/", "q", "HTTP/1.1", "[::1]:8443", -1, ""},
      {"GET http://abs.example/x HTTP/1.0\r\n\r\n", "GET", "/x", "", "HTTP/1.0", "abs.example", -1, ""},
      // Not absolute-form: no scheme before the "://".
      {"GET /x://y HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/x://y", "", "HTTP/1.1", "h", -1, ""},
      // Host values: a name (IPv4 is one), an IPv6 literal, a port; HTTP/1.0 may name none.
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "GET", "/", "", "HTTP/1.1", "[::1]:8080", -1, ""},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::7]\r\n\r\n", "GET", "/", "", "HTTP/1.1", "[2001:db8::7]", -1, ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:65535\r\n\r\n", "GET", "/", "", "HTTP/1.1", "127.0.0.1:65535", -1, ""},
      {"GET / HTTP/1.1\r\nhost: Example.COM.\r\n\r\n", "GET", "/", "", "HTTP/1.1", "Example.COM.", -1, ""},
      {"GET / HTTP/1.1\r\nHost: my_app-2.local~x:1\r\n\r\n", "GET", "/", "", "HTTP/1.1", "my_app-2.local~x:1", -1, ""},
      {"GET / HTTP/1.0\r\nHost:\r\n\r\n", "GET", "/", "", "HTTP/1.0", "", -1, ""},
      {"GET / HTTP/1.0\r\nHost: old.example\r\n\r\n", "GET", "/", "", "HTTP/1.0", "old.example", -1, ""},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "*", "", "HTTP/1.1", "h", -1, ""},
      {"GET /frag#part HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/frag", "", "HTTP/1.1", "h", -1, ""},
      {"POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST", "/f", "", "HTTP/1.1", "h", 5, "hello"},
      {"POST /f HTTP/1.1\r\nHost: h\r\n\r\nuntil the client closes", "POST", "/f", "", "HTTP/1.1", "h", -1,
       "until the client closes"},
      {"HEAD /h HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", "HEAD", "/h", "", "HTTP/1.1", "h", 0, ""},
      // RFC 9112 2.2: empty lines before the request line are skipped.
      {"\r\n\r\nGET /after HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/after", "", "HTTP/1.1", "h", -1, ""},
      {"GET " + longTarget + " HTTP/1.1\r\nHost: h\r\n\r\n", "GET", longTarget, "", "HTTP/1.1", "h", -1, ""},
      // Obsolete line folding joins the value with one blank.
      {"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\n  b\r\n\r\n", "GET", "/", "", "HTTP/1.1", "h", -1, "", "a b"},
  };
  for (const Case& c : cases) {
    const TQuorvelHTTPRequestInfo request = Read(c.raw);
    EXPECT_EQ(request.Command, c.command) << c.raw;
    EXPECT_EQ(request.Document, c.document) << c.raw;
    EXPECT_EQ(request.QueryParams, c.query) << c.raw;
    EXPECT_EQ(request.Version, c.version) << c.raw;
    EXPECT_EQ(request.Host, c.host) << c.raw;
    // Programs and rewrite rules read the field: it says the same.
    EXPECT_EQ(request.RawHeaders.Value("Host"), c.host) << c.raw;
    EXPECT_EQ(request.UserAgent, c.userAgent) << c.raw;
    // -1 stands for no Content-Length; a body that runs until the client closes keeps -1 while
    // FormParams still holds its bytes.
    EXPECT_EQ(request.ContentLength, c.contentLength) << c.raw;
    EXPECT_EQ(request.FormParams, c.body) << c.raw;
  }
}

TEST(HTTPRequestParserTest, ParamsCookiesAndBasicAuthorization) {
  // The body is 15 bytes, matching its Content-Length, and is form-encoded, so its pairs join the
  // query's.
  const TQuorvelHTTPRequestInfo form = Read(
      "POST /f?q=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 15\r\n"
      "Cookie: a=1; b=2\r\nCookie: c=3\r\nAuthorization: basic dXNlcjpwYTpzcw==\r\nUser-Agent: t\r\n\r\n"
      "name=J+D%26x&e=");
  // The body's pairs come first and the query's follow, joined with "&".
  EXPECT_EQ(form.UnparsedParams, "name=J+D%26x&e=&q=1");
  // Names match without regard to case, and values are decoded: "+" becomes a blank and "%26"
  // becomes "&".
  EXPECT_EQ(form.Param("NAME"), "J D&x");
  // A name with an empty value still counts as present.
  EXPECT_TRUE(form.HasParam("e"));
  EXPECT_EQ(form.Param("q"), "1");
  // Cookies from every Cookie field are split at "; " and kept in the order they arrived.
  EXPECT_EQ(form.Cookies, (std::vector<std::string>{"a=1", "b=2", "c=3"}));
  EXPECT_TRUE(form.AuthExists);
  EXPECT_EQ(form.AuthUsername, "user");
  // The password keeps its colon, so the credentials split only at the first colon; the scheme is
  // matched regardless of case.
  EXPECT_EQ(form.AuthPassword, "pa:ss");
  EXPECT_EQ(form.UserAgent, "t");

  // Another body type: Params come from the query string only.
  const TQuorvelHTTPRequestInfo json =
      Read("POST /f?good=%2Fok.htm HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(json.Param("good"), "/ok.htm");
  EXPECT_FALSE(json.HasParam("{}"));
  // A body of another type is not parsed into parameters but still leads UnparsedParams.
  EXPECT_EQ(json.UnparsedParams, "{}&good=%2Fok.htm");
}

TEST(HTTPRequestParserTest, DecodesAChunkedBodyAndDescribesItByLength) {
  const TQuorvelHTTPRequestInfo request = Read(
      "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nWiki\r\n5;name=x\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n"
      "0\r\nTrailer-Field: dropped\r\n\r\n");
  // Sizes are hexadecimal (4, 5, E = 14), the ";name=x" extension is ignored, and CR LF inside
  // chunk data is kept, giving 4 + 5 + 14 = 23 bytes.
  EXPECT_EQ(request.FormParams, "Wikipedia in\r\n\r\nchunks.");
  EXPECT_EQ(request.ContentLength, 23);
  // After decoding, the headers describe a plain body of known length: Content-Length is set,
  // Transfer-Encoding is removed and trailer fields are dropped.
  EXPECT_EQ(request.RawHeaders.Value("Content-Length"), "23");
  EXPECT_FALSE(request.RawHeaders.Has("Transfer-Encoding"));
  EXPECT_FALSE(request.RawHeaders.Has("Trailer-Field"));
}

TEST(HTTPRequestParserTest, RefusesBadInputWithStatusAndReason) {
  struct Case {
    std::string name, raw;
    THTTPRequestError error;
    int status;
    // Only the request-line and authorization refusals expect this flag to be true.
    bool errorLine;
    std::string reason;
  };
  // With these limits a 70-byte field crosses 64 header bytes, a fourth field crosses the count of
  // 3, and bodies of 11, 16 (two chunks of 8) or 13 bytes cross the 10-byte body limit.
  THTTPLimits small;
  small.MaxHeaderBytes = 64;
  small.MaxHeaderCount = 3;
  small.MaxBodyBytes = 10;
  // This line is 16398 bytes, just past the 16384 the long target above reaches.
  const std::string tooLong = "GET /" + std::string(16384, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n";
  std::vector<Case> cases = {
      {"one word", "GARBAGE\r\n\r\n", THTTPRequestError::MalformedRequestLine, 400, true, "Error in parsing command."},
      {"line too long", tooLong, THTTPRequestError::RequestLineTooLong, 400, true, "Max line length exceeded."},
      {"negotiate", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Negotiate abc\r\n\r\n", THTTPRequestError::UnsupportedAuthorization,
       400, true, "Unsupported authorization scheme."},
      {"duplicate length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       THTTPRequestError::DuplicateContentLength, 400, false, "duplicate Content-Length"},
      {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\nx", THTTPRequestError::InvalidContentLength,
       400, false, "invalid Content-Length"},
      {"negative length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", THTTPRequestError::InvalidContentLength, 400,
       false, "invalid Content-Length"},
      {"length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1, 1\r\n\r\nx", THTTPRequestError::InvalidContentLength, 400,
       false, "invalid Content-Length"},
      {"length and chunked", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       THTTPRequestError::ContentLengthWithTransferEncoding, 400, false, "Content-Length with Transfer-Encoding"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       THTTPRequestError::UnsupportedTransferEncoding, 501, false, "unsupported Transfer-Encoding"},
      {"no colon", "GET / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n", THTTPRequestError::MalformedHeaderLine, 400, false,
       "header line without a field name"},
      {"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", THTTPRequestError::MalformedHeaderLine, 400, false,
       "invalid character in a header field name"},
      {"fold first", "GET / HTTP/1.1\r\n folded\r\n\r\n", THTTPRequestError::MalformedHeaderLine, 400, false,
       "header block starts with a continuation line"},
      {"bare CR", "GET / HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", THTTPRequestError::MalformedHeaderLine, 400, false,
       "control character in a header field"},
      {"header bytes", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70, 'v') + "\r\n\r\n", THTTPRequestError::HeaderFieldsTooLarge,
       431, false, "header fields too large"},
      {"header count", "GET / HTTP/1.1\r\nHost: h\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", THTTPRequestError::TooManyHeaderFields, 431,
       false, "too many header fields"},
      {"announced body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\n", THTTPRequestError::BodyTooLarge, 413, false,
       "request body too large"},
      {"chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
       THTTPRequestError::BodyTooLarge, 413, false, "request body too large"},
      {"body to close", "POST / HTTP/1.1\r\nHost: h\r\n\r\n0123456789ABC", THTTPRequestError::BodyTooLarge, 413, false,
       "request body too large"},
      {"chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", THTTPRequestError::InvalidChunkedBody,
       400, false, "invalid chunk size"},
      {"huge chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFF\r\n",
       THTTPRequestError::InvalidChunkedBody, 400, false, "invalid chunk size"},
      {"chunk end", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       THTTPRequestError::InvalidChunkedBody, 400, false, "chunk data not followed by CR LF"},
      // RFC 9112 3.2: exactly one valid Host in HTTP/1.1; never two or an invalid one.
      {"no Host", "GET / HTTP/1.1\r\n\r\n", THTTPRequestError::InvalidHost, 400, false, "missing Host header"},
      {"no Host, refused before the body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n",
       THTTPRequestError::InvalidHost, 400, false, "missing Host header"},
      {"no Host, absolute target", "GET http://a.example/ HTTP/1.1\r\n\r\n", THTTPRequestError::InvalidHost, 400,
       false, "missing Host header"},
      // RFC 9110 4.2.1: an empty host names no site.
      {"empty Host", "GET / HTTP/1.1\r\nHost:  \r\n\r\n", THTTPRequestError::InvalidHost, 400, false,
       "empty Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", THTTPRequestError::InvalidHost, 400, false,
       "duplicate Host header"},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", THTTPRequestError::InvalidHost, 400,
       false, "duplicate Host header"},
      {"folded Host", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n", THTTPRequestError::InvalidHost, 400, false,
       "invalid Host header"},
      {"invalid Host in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n", THTTPRequestError::InvalidHost, 400, false,
       "invalid Host header"},
      {"invalid Host beside an absolute target", "GET http://a.example/ HTTP/1.1\r\nHost: a b\r\n\r\n",
       THTTPRequestError::InvalidHost, 400, false, "invalid Host header"},
      // RFC 9110 4.2.1 and 4.2.4: an http URI has a host and no user information.
      {"user information in the target", "GET http://u@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n",
       THTTPRequestError::InvalidHost, 400, false, "invalid host in the request target"},
      {"empty host in the target", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", THTTPRequestError::InvalidHost, 400,
       false, "invalid host in the request target"},
      {"port only in the target", "GET http://:80/x HTTP/1.1\r\nHost: a\r\n\r\n", THTTPRequestError::InvalidHost,
       400, false, "invalid host in the request target"},
  };
  // Each value here is added as a case of its own that must fail as an invalid Host. They cover
  // characters a host name may not hold, ports that are empty, zero, above 65535, padded with
  // zeros or not numeric, and bracketed literals that are unclosed, followed by junk or not a
  // plain IPv6 address.
  for (const std::string value :
       {"a/b", "u@a.example", "a?b", "a#b", "a\\b", "\"a\"", "a<b>", "a\tb", "\xC3\xA9.example", "a%41", "a!b", "a'b",
        "a;b", "a,b", "a=b", "a(b)", "::1", ":80", "a:", "a:x", "a:-1", "a:0", "a:65536", "a:000080", "[::1", "[::1]x",
        "[::1]:", "[::1]:0", "[fe80::1%25eth0]", "[v1.x]", "[127.0.0.1]", "[]"}) {
    cases.push_back({"Host " + value, "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n", THTTPRequestError::InvalidHost,
                     400, false, "invalid Host header"});
  }
  for (const Case& c : cases) {
    TStringHTTPInput input(c.raw);
    TQuorvelHTTPRequestInfo request;
    // The prefix test picks out the line-length case; together with the one-word and Negotiate
    // cases it runs under default limits, while every other case runs under the small limits.
    TRequestReadOptions options{c.name.rfind("line too long", 0) == 0 || c.name == "one word" || c.name == "negotiate"
                                    ? THTTPLimits{}
                                    : small,
                                {}};
    try {
      ReadRequest(input, options, request);
      // Reached only when ReadRequest returned instead of throwing.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EHTTPRequestError& error) {
      EXPECT_EQ(error.Error(), c.error) << c.name;
      EXPECT_EQ(error.Status(), c.status) << c.name;
      EXPECT_EQ(error.AnswersWithErrorLine(), c.errorLine) << c.name;
      // The reason text travels in what() and must match word for word.
      EXPECT_EQ(std::string(error.what()), c.reason) << c.name;
    }
  }
}

// Input that ends inside the head, inside a length-delimited body or inside a chunk raises a
// platform::NetError, the connection's own failure, rather than a request error with a status.
TEST(HTTPRequestParserTest, RequestEndingEarlyIsAnInputError) {
  for (const std::string raw : {"GET / HTTP/1.1\r\nHost: x\r\n", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nshort",
                                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    TStringHTTPInput input(raw);
    TQuorvelHTTPRequestInfo request;
    EXPECT_THROW(ReadRequest(input, TRequestReadOptions{}, request), platform::NetError) << raw;
  }
}

TEST(HTTPRequestParserTest, OtherMethodsStopAfterTheRequestLine) {
  TStringHTTPInput input("PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  TQuorvelHTTPRequestInfo request;
  // A method the parser does not serve is returned after its request line alone. Command and
  // Target are filled, while the header fields and body stay unread on the input for whoever
  // handles it.
  EXPECT_EQ(ReadRequest(input, TRequestReadOptions{}, request), TRequestReadResult::OtherCommand);
  EXPECT_EQ(request.Command, "PUT");
  EXPECT_EQ(request.Target, "/x");
  EXPECT_EQ(input.Rest(), "Content-Length: 3\r\n\r\nabc");
}

TEST(HTTPRequestParserTest, ContinueIsSentOnlyBeforeABodyThatIsWanted) {
  struct Case {
    std::string raw;
    bool continueSent;
    bool accepted;
  };
  THTTPLimits limits;
  limits.MaxBodyBytes = 100;
  // The interim answer goes out for HTTP/1.1 bodies given by length or by chunks, with the
  // expectation matched regardless of case. It does not go out for HTTP/1.0, for a GET without a
  // body, or for a body announced above MaxBodyBytes, which is refused instead.
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", true, true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, true},
      {"POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", false, true},
      {"GET / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n", false, true},
      {"POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 101\r\n\r\n", false, false},
  };
  for (const Case& c : cases) {
    TStringHTTPInput input(c.raw);
    TQuorvelHTTPRequestInfo request;
    bool sent = false;
    std::string unreadWhenSent;
    TRequestReadOptions options{limits, [&] {
                                  sent = true;
                                  // Captures what is still unread at the moment the callback runs.
                                  unreadWhenSent = std::string(input.Rest());
                                }};
    bool accepted = true;
    try {
      ReadRequest(input, options, request);
    } catch (const EHTTPRequestError&) {
      accepted = false;
    }
    EXPECT_EQ(sent, c.continueSent) << c.raw;
    EXPECT_EQ(accepted, c.accepted) << c.raw;
    // The interim answer goes out before a byte of the body is read.
    if (sent) {
      // Finding "abc" still unread shows the callback ran before any body byte was consumed.
      EXPECT_NE(unreadWhenSent.find("abc"), std::string::npos) << c.raw;
    }
  }
}

TEST(HTTPRequestParserTest, PipelinedRequestsAreReadOneAfterTheOther) {
  TStringHTTPInput input("GET /one HTTP/1.1\r\nHost: h\r\n\r\nPOST /two HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyzHEAD /three HTTP/1.1\r\nHost: h\r\n\r\n");
  std::vector<std::string> documents;
  // Each call must consume exactly one request: the 3-byte body "xyz" ends right where "HEAD"
  // begins, so the loop stops once the last request is read.
  while (!input.AtEnd()) {
    TQuorvelHTTPRequestInfo request;
    ReadRequest(input, TRequestReadOptions{}, request);
    // Requests without a body leave FormParams empty, hence the trailing blank in the expected
    // strings.
    documents.push_back(request.Command + " " + request.Document + " " + request.FormParams);
  }
  EXPECT_EQ(documents, (std::vector<std::string>{"GET /one ", "POST /two xyz", "HEAD /three "}));
}

TEST(HTTPRequestParserTest, ClientCloseRequests) {
  struct Case {
    std::string raw;
    bool close;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false},
  };
  // "close" is found in a list regardless of case, and HTTP/1.0 closes unless the client asks for
  // Keep-Alive.
  for (const Case& c : cases) EXPECT_EQ(Read(c.raw).ClientWantsClose(), c.close) << c.raw;
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Drains the source until a read reports anything other than Data; a 40-byte body takes six reads,
// five full blocks and then 5 bytes.
std::string ReadAll(TRequestBodySource& body) {
  std::string data;
  char block[7];  // odd size: reads cross every boundary
  for (;;) {
    const TBodyRead read = body.ReadAvailable(block, sizeof block);
    // The status is checked before Count is used, so the read that ends the body adds nothing.
    if (read.Status != TBodyReadStatus::Data) break;
    data.append(block, read.Count);
  }
  return data;
}

// Past the in-memory size a Content-Length body stays on the input for the program, and a chunked
// one (length unknown until its end) goes to a spool file; both read back whole.
TEST(HTTPRequestParserTest, LargeBodiesAreStreamedOrSpooled) {
  struct Case {
    std::string name, raw, body;
    bool onConnection;
    std::string contentLength;
  };
  const std::string body(40, 'b');
  const Case cases[] = {
      {"length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\n" + body + "GET /next HTTP/1.1", body, true, "40"},
      {"chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + body.substr(0, 20) + "\r\n14\r\n" +
                      body.substr(20) + "\r\n0\r\n\r\nGET /next HTTP/1.1",
       body, false, "40"},
  };
  for (const Case& c : cases) {
    TStringHTTPInput input(c.raw);
    TRequestReadOptions options;
    // A 16-byte in-memory limit is below both 40-byte bodies; with StreamLargeBodies set,
    // ReadRequest hands them over through BodySource instead of refusing them.
    options.Limits.MaxInMemoryBodyBytes = 16;
    options.StreamLargeBodies = true;
    TQuorvelHTTPRequestInfo request;
    ReadRequest(input, options, request);
    ASSERT_NE(request.BodySource, nullptr) << c.name;
    // A body handed over through the source never appears in FormParams.
    EXPECT_TRUE(request.FormParams.empty()) << c.name;
    EXPECT_EQ(request.BodySource->ReadsFromConnection(), c.onConnection) << c.name;
    EXPECT_EQ(request.RawHeaders.Value("Content-Length"), c.contentLength) << c.name;
    EXPECT_EQ(ReadAll(*request.BodySource), c.body) << c.name;
    EXPECT_TRUE(request.BodySource->Finished()) << c.name;
    // After draining, both bodies leave the input right at the next request, so no byte beyond the
    // body was consumed.
    EXPECT_EQ(input.Rest(), "GET /next HTTP/1.1") << c.name << ": the next request is left alone";
  }
  // A body that ends before its length: the client went away.
  TStringHTTPInput shortInput("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\n\r\nonly this");
  TRequestReadOptions options;
  options.Limits.MaxInMemoryBodyBytes = 16;
  options.StreamLargeBodies = true;
  TQuorvelHTTPRequestInfo request;
  // ReadRequest succeeds because the streamed body is not read yet; the shortfall only surfaces as
  // a NetError while draining it.
  ReadRequest(shortInput, options, request);
  EXPECT_THROW(ReadAll(*request.BodySource), platform::NetError);
}

}  // namespace
}  // namespace quorvel
