// The HTTP client against a real HTTP(S) server on loopback (tests/platform/helpers).
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "HttpFixture.h"
#include "ToolRun.h"

namespace quorvel::platform {
namespace {

using quorvel::testing::HttpFixtureServer;

// Three-second limits keep a failing fetch from stalling the tests.
HttpRequestOptions ShortOptions() {
  HttpRequestOptions options;
  options.connectTimeout = std::chrono::milliseconds(3000);
  options.totalTimeout = std::chrono::milliseconds(3000);
  return options;
}

TEST(HttpUrlTest, OnlyWellFormedHttpAndHttpsAddressesCount) {
  struct Case {
    const char* url;
    bool http;
  };
  // Only http and https with a host count; a scheme is never guessed, and leading characters,
  // spaces or line breaks make a URL invalid.
  const Case cases[] = {
      {"http://example.org/", true},
      {"HTTPS://example.org/a?b=c", true},
      {"http://127.0.0.1:8080", true},
      {"file:///etc/passwd", false},
      {"ftp://example.org/file", false},
      {"javascript:alert(1)", false},
      {"mailto:a@example.org", false},
      {"example.org/page", false},  // no scheme: never guessed
      {"-http://example.org/", false},
      {"http://", false},
      {"http://exa mple.org/", false},
      {"http://example.org/\nsecond line", false},
      {"", false},
  };
  for (const Case& test : cases) EXPECT_EQ(IsHttpUrl(test.url), test.http) << test.url;
}

TEST(HttpClientTest, AnswersErrorsAndRefusals) {
  HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  server.WriteFile("page.txt", "the page");
  struct Case {
    std::string url;
    HttpFetchError error;
    long status;
    std::string body;
  };
  // Asks the fixture to redirect to a local file URL.
  const std::string file = "/redirect?to=file:///etc/passwd";
  const Case cases[] = {
      {server.Url("/page.txt"), HttpFetchError::None, 200, "the page"},
      {server.Url("/redirect?to=/page.txt"), HttpFetchError::None, 200, "the page"},
      {server.Url("/status/404"), HttpFetchError::HttpStatus, 404, "status body"},
      {server.Url("/status/500"), HttpFetchError::HttpStatus, 500, "status body"},
      // A redirect to another scheme is never followed: nothing of the file comes back.
      {server.Url(file), HttpFetchError::Transport, 302, ""},
      {server.Url("/redirect?to=ftp://127.0.0.1/x"), HttpFetchError::Transport, 302, ""},
      {"file:///etc/passwd", HttpFetchError::NotHttpUrl, 0, ""},
      {"http://127.0.0.1:1/", HttpFetchError::Transport, 0, ""},
  };
  for (const Case& test : cases) {
    HttpResponse response = HttpGet(test.url, ShortOptions());
    EXPECT_EQ(response.error, test.error) << test.url << ": " << response.errorText;
    EXPECT_EQ(response.status, test.status) << test.url;
    // For the failures that are not HTTP statuses, only the absence of /etc/passwd contents is
    // checked.
    if (test.error == HttpFetchError::None || test.error == HttpFetchError::HttpStatus)
      EXPECT_EQ(response.body, test.body) << test.url;
    else
      EXPECT_EQ(response.body.find("root:"), std::string::npos) << test.url;
    if (test.error != HttpFetchError::None) {
      EXPECT_FALSE(response.errorText.empty()) << test.url;
    }
  }
  // The error text for an HTTP status is expected to contain the status number.
  EXPECT_NE(HttpGet(server.Url("/status/404"), ShortOptions()).errorText.find("404"), std::string::npos);
}

TEST(HttpClientTest, TimeOutsAndTheSizeLimitEndAFetch) {
  HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  struct Case {
    std::string path;
    size_t maxBody;
    HttpFetchError error;
  };
  // /trickle shows that the total time-out stops a fetch that keeps receiving bytes; the /big
  // cases put the size limit just above and just at the body length.
  const Case cases[] = {
      {"/trickle", 0, HttpFetchError::TimedOut},  // bytes keep coming, slower than the total time-out
      {"/silent", 0, HttpFetchError::TimedOut},   // connected, never answered
      {"/big/200000", 100000, HttpFetchError::TooLarge},
      {"/big/100000", 100000, HttpFetchError::None},
  };
  for (const Case& test : cases) {
    HttpRequestOptions options = ShortOptions();
    options.totalTimeout = std::chrono::milliseconds(1500);
    options.maxBodyBytes = test.maxBody;
    HttpResponse response = HttpGet(server.Url(test.path), options);
    EXPECT_EQ(response.error, test.error) << test.path << ": " << response.errorText;
    if (test.error == HttpFetchError::TooLarge) {
      // A body over the limit is dropped entirely rather than returned truncated.
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST(HttpClientTest, ACancelledFetchEndsWhileTheServerIsSilent) {
  HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  std::atomic<bool> cancel{false};
  HttpRequestOptions options;
  // The time-out is far longer than the test, so only the cancel flag can end this fetch.
  options.totalTimeout = std::chrono::minutes(10);
  options.cancel = &cancel;
  // Sets the flag while the fetch is waiting on the silent server.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  HttpResponse response = HttpGet(server.Url("/silent"), options);
  canceller.join();
  EXPECT_EQ(response.error, HttpFetchError::Cancelled) << response.errorText;
}

TEST(HttpClientTest, SendsWhatTheRequestAsksFor) {
  HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  HttpRequestOptions options = ShortOptions();
  options.userAgent = "Test Agent/1.0";
  options.headers = {"Accept: text/html, */*"};
  options.http10 = true;
  options.cookies = true;
  EXPECT_EQ(HttpGet(server.Url("/set-cookie"), options).status, 200);
  // Requests returns what the server received, with the parts of each request joined by " | ".
  const std::string requests = server.Requests();
  EXPECT_NE(requests.find("GET /set-cookie HTTP/1.0 | "), std::string::npos) << requests;
  EXPECT_NE(requests.find("User-Agent: Test Agent/1.0"), std::string::npos) << requests;
  EXPECT_NE(requests.find("Accept: text/html, */*"), std::string::npos) << requests;

  // Without the cookie engine the cookie set before the redirect is not sent after it.
  options.cookies = false;
  // The test expects 403 when the cookie set by the first answer is not sent back after the
  // redirect.
  HttpResponse without = HttpGet(server.Url("/set-cookie"), options);
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(without.error, HttpFetchError::HttpStatus);
}

TEST(HttpClientTest, HttpsChecksTheCertificateAndTheName) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/quorvel-https-client-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  // Provides root.pem, chain.pem and leaf.key in the folder for the trusted server.
  testing::TestCredentials credentials(folder);
  // A certificate for another name, trusted as its own authority.
  testing::RunTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", folder + "/other.key", "-subj", "/CN=other.example", "-days", "2", "-addext",
                    "subjectAltName=DNS:other.example", "-out", folder + "/other.pem"},
                   folder + "/openssl-other.out");

  // good serves the chain signed by the test root; otherName serves the self-signed certificate
  // issued for other.example.
  HttpFixtureServer good(credentials.Path("chain.pem"), credentials.Path("leaf.key"));
  HttpFixtureServer otherName(folder + "/other.pem", folder + "/other.key");
  ASSERT_GT(good.Port(), 0);
  ASSERT_GT(otherName.Port(), 0);
  good.WriteFile("v.xml", "<update/>");
  otherName.WriteFile("v.xml", "<update/>");
  struct Case {
    std::string url;
    std::string caFile;
    bool ok;
  };
  // The good server passes by IP address and by localhost only with its own root; no CA file, a
  // foreign authority, or a name mismatch must fail.
  const Case cases[] = {
      {good.Url("/v.xml", "https"), credentials.Path("root.pem"), true},
      {"https://localhost:" + std::to_string(good.Port()) + "/v.xml", credentials.Path("root.pem"), true},
      {good.Url("/v.xml", "https"), "", false},                          // the system's authorities do not know it
      {good.Url("/v.xml", "https"), folder + "/other.pem", false},       // another authority
      {otherName.Url("/v.xml", "https"), folder + "/other.pem", false},  // trusted, but not for 127.0.0.1
  };
  for (const Case& test : cases) {
    HttpRequestOptions options = ShortOptions();
    options.caFile = test.caFile;
    HttpResponse response = HttpGet(test.url, options);
    EXPECT_EQ(response.Ok(), test.ok) << test.url << " with " << test.caFile << ": " << response.errorText;
    // A rejected certificate must yield no body at all.
    EXPECT_EQ(response.body, test.ok ? "<update/>" : "") << test.url;
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

}  // namespace
}  // namespace quorvel::platform
