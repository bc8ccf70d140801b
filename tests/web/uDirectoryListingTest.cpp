#include "web/uDirectoryListing.h"

#include <gtest/gtest.h>

#include "HandlerRequest.h"
#include "WebTestSupport.h"
#include "platform/Strings.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

std::time_t LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm moment{};
  moment.tm_year = year - 1900;
  moment.tm_mon = month - 1;
  moment.tm_mday = day;
  moment.tm_hour = hour;
  moment.tm_min = minute;
  moment.tm_isdst = -1;
  return std::mktime(&moment);
}

std::vector<std::string> Lines(const std::string& page) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = page.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(page.substr(start, end - start));
  return lines;
}

TEST(DirectoryListingTest, PageLayoutAndEntryLines) {
  const TListingTimeFormat format("C");
  const std::time_t when = LocalTime(2009, 1, 5, 15, 4);
  EXPECT_EQ(format.Date(when), "Monday, January 5, 2009");
  EXPECT_EQ(format.Time(when), "03:04 PM");

  const std::vector<TListingEntry> entries = {{"sub", true, 0, when}, {"file.txt", false, 1234, when}};
  const std::vector<std::string> lines = Lines(BuildDirectoryListing("localhost:8080", "/docs/", entries, format));
  const std::vector<std::string> expected = {
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
      "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">",
      "<html xmlns=\"http://www.w3.org/1999/xhtml\">",
      "<head>",
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />",
      "<title>localhost:8080 - /docs/</title>",
      "</head>",
      "<body>",
      "<h1>localhost:8080 - /docs/</h1>",
      "<hr />",
      "<pre><a href=\"/\">[To Parent Directory]</a>",
      "",
      "      Monday, January 5, 2009 03:04 PM        &lt;dir&gt; <a href=\"sub\">sub</a>",
      "      Monday, January 5, 2009 03:04 PM         1234 <a href=\"file.txt\">file.txt</a>",
      "</pre><hr />",
      "</body>",
      "</html>",
  };
  EXPECT_EQ(lines, expected);

  const std::string root = BuildDirectoryListing("h", "/", {}, format);
  EXPECT_EQ(root.find("[To Parent Directory]"), std::string::npos);
  EXPECT_NE(root.find("<pre>\r\n</pre>"), std::string::npos);
}

TEST(DirectoryListingTest, NamesHostAndUrlAreEscapedAndEncoded) {
  const TListingTimeFormat format("C");
  const std::vector<TListingEntry> entries = {
      {"a&b.txt", false, 1, 0}, {"<script>x</script>.htm", false, 1, 0}, {"say \"hi\".txt", false, 1, 0},
      {"c:d.txt", false, 1, 0}, {"dir with spaces", true, 0, 0}};
  const std::string page = BuildDirectoryListing("evil<b>\"host", "/d<i>r/sub/", entries, format);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_NE(page.find("<title>evil&lt;b&gt;&quot;host - /d&lt;i&gt;r/sub/</title>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/d%3Ci%3Er/\">[To Parent Directory]</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"a%26b.txt\">a&amp;b.txt</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"%3Cscript%3Ex%3C%2Fscript%3E.htm\">&lt;script&gt;x&lt;/script&gt;.htm</a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"say%20%22hi%22.txt\">say &quot;hi&quot;.txt</a>"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"c%3Ad.txt\">"), std::string::npos);
  EXPECT_NE(page.find("<a href=\"dir%20with%20spaces\">dir with spaces</a>"), std::string::npos);
}

// Security: a folder reached through "//", "\" or dot segments still links its parent as a
// path of this site; "//host/" would send the browser to another host.
TEST(DirectoryListingTest, ParentLinkStaysOnThisSite) {
  const TListingTimeFormat format("C");
  struct Case {
    std::string document;
    std::string parent;  // "" for no parent link
  };
  const Case cases[] = {
      {"/docs/sub/", "/docs/"},
      {"///evil.example/x/", "/evil.example/"},
      {"//evil.example/", "/"},
      {"/\\evil.example/x/", "/evil.example/"},
      {"\\\\evil.example\\x\\", "/evil.example/"},
      {"/a/..//evil.example/x/", "/evil.example/"},
      {"/docs/./sub/../", "/"},
      {"//", ""},
      {"/a/../", ""},
  };
  for (const Case& c : cases) {
    const std::string page = BuildDirectoryListing("h", c.document, {}, format);
    const size_t link = page.find("[To Parent Directory]");
    if (c.parent.empty()) {
      EXPECT_EQ(link, std::string::npos) << c.document;
      continue;
    }
    EXPECT_NE(page.find("<a href=\"" + c.parent + "\">[To Parent Directory]</a>"), std::string::npos)
        << c.document << "\n" << page;
  }
}

TEST(DirectoryListingTest, ReadsEveryEntrySortedWithoutRegardToCase) {
  const std::vector<TListingEntry> entries = ReadListingEntries(webtest::FixturePath("www"));
  std::vector<std::string> names;
  for (const TListingEntry& entry : entries) names.push_back(entry.Name);
  const std::vector<std::string> expected = {".leading.dot.txt", "a&b.txt", "app.dll", "cgi-bin", "dir with spaces",
                                             "docs", "empty-index", "encdir", "file.qqq", "index.htm", "Mixed",
                                             "Readme.TXT", "secret.enc.txt", "style.css", "\xC3\x9C" "bersicht.txt"};
  EXPECT_EQ(names, expected);
  for (const TListingEntry& entry : entries) {
    if (entry.Name == "docs") {
      EXPECT_TRUE(entry.IsFolder);
    } else if (entry.Name == "style.css") {
      EXPECT_EQ(entry.Size, 23u);
    }
  }

  EXPECT_TRUE(ReadListingEntries(webtest::FixturePath("no-such-folder")).empty());
}

TEST(DirectoryListingTest, FillsTheResponse) {
  TQuorvelHTTPRequestInfo request;
  request.Host = "here";
  request.Document = "/dir with spaces/";
  webtest::THandlerRequest listed(request, webtest::FixturePath("www/dir with spaces"));
  const TQuorvelHTTPResponseInfo& response = listed.Response;
  DirectoryListing(listed.Web);
  EXPECT_EQ(response.ContentType, "text/html");
  EXPECT_NE(response.ContentText.find("<a href=\"file%20name.txt\">file name.txt</a>"), std::string::npos);
  EXPECT_NE(response.ContentText.find("<a href=\"/\">[To Parent Directory]</a>"), std::string::npos);
}

}  // namespace
}  // namespace quorvel
