/*
 * Tests the server-side include processing at three levels: the TSSIProcessor on page text through
 * SSIPages::Render, the TQuorvelSSIHandler on response objects and served files, and the whole
 * HTTP server with a small dispatcher in front of it. Each fixture extends the one before it:
 * SSIPages lays out a scratch site and its settings, SSIHandlerResponses configures a handler over
 * the same site and key, and SSIOverHttp starts a loopback server that passes its answers through
 * that handler. A fixed-clock context keeps date output the same on every run. Several tests use a
 * touch command as a marker, so that any directive taken from request text that ran would leave a
 * file behind. The last test renders the demo project's pages.
 */
#include "web/uQuorvelSSIHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "HandlerRequest.h"
#include "WebTestSupport.h"
#include "config/uIniWebServerSection.h"
#include "config/uVariableList.h"
#include "platform/Paths.h"
#include "web/uDirectoryListing.h"
#include "web/uMimeTypes.h"
#include "web/uQuorvelAliasHandler.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uQuorvelHTTPServer.h"
#include "web/uRequestPath.h"
#include "web/uSSIFileContext.h"
#include "web/uServeEncrypted.h"
#include "web/uServeFile.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

using webtest::LoopbackHttpClient;
using webtest::ScratchFolder;

// Now returns this value, so the DATE_LOCAL and DATE_GMT cases in PagesAndTheirOutput expect text
// built from exactly this moment.
constexpr std::time_t kNow = 1709647389;          // Tue, 05 Mar 2024 14:03:09 UTC
// Stamped on docs/sibling.htm in SetUp, so the flastmod case has a known answer.
constexpr std::time_t kModified = 1623758400;     // Tue, 15 Jun 2021 12:00:00 UTC

// The real file context with a fixed clock in UTC and English names, so pages print the same
// everywhere.
class TFixedClockContext : public TSSIFileContext {
 public:
  using TSSIFileContext::TSSIFileContext;
  std::time_t Now() const override { return kNow; }
  // gmtime_r makes "local" time equal UTC whatever the machine's time zone is, which is why
  // DATE_LOCAL and DATE_GMT show the same clock time in the cases.
  std::tm LocalTime(std::time_t moment) const override {
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    return utc;
  }
  const TSSILocale& Locale() const override {
    // A function-local static, built on the first call and shared afterwards; the "C" locale gives
    // the English day and month names that the cases expect.
    static const TSSILocale english = TSSILocale::FromName("C");
    return english;
  }
};

// Reads from the stream's current position to its end through its buffer.
std::string ReadStream(std::istream& stream) {
  std::ostringstream all;
  all << stream.rdbuf();
  return all.str();
}

void SetModified(const std::string& path, std::time_t moment) {
  // The first entry sets the access time and the second the modification time; both get the same
  // moment with zero nanoseconds.
  const timespec times[2] = {{moment, 0}, {moment, 0}};
  // A failing ASSERT returns from this void helper, and the test then stops at the failure.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A site on disk: www (the document root), a folder beside it reached by the alias /tools, and
// files beside both that no page may reach.
class SSIPages : public ::testing::Test {
 protected:
  // Lays out the site and fills the shared settings that Render passes to PlaceSSIDocument and the
  // context.
  void SetUp() override {
    root_ = scratch_.Path("www");
    scratch_.Write("www/inc/head.htm", "<h1><!--#echo var='DOCUMENT_URI' --></h1>");
    scratch_.Write("www/inc/plain.txt", "plain");
    // Used by "config lasts one pass": the missing include sits inside an included file, one pass
    // deeper than the page's own config.
    scratch_.Write("www/inc/nested-missing.htm", "<!--#include virtual=\"/no-such.htm\" -->");
    scratch_.Write("www/docs/sibling.htm", "sibling");
    SetModified(root_ + "/docs/sibling.htm", kModified);
    scratch_.Write("www/docs/sub/x.htm", "x");
    // Includes itself, for the recursion-limit test.
    scratch_.Write("www/docs/self.htm", "A<!--#include file=\"self.htm\" -->B");
    // Pages include it as "secret.htm"; the "encrypted include" case expects the decrypted text,
    // with DOCUMENT_NAME giving the including page's name.
    scratch_.Write("www/docs/secret.enc.htm", EncryptDocument("hidden <!--#echo var='DOCUMENT_NAME' -->", key_));
    // Plain text under an encrypted name, which the "variant without signature" case expects to
    // render as the error message.
    scratch_.Write("www/docs/fake.enc.htm", "not encrypted at all");
    scratch_.Write("www/docs/broken.enc.htm", "QUORVELENC\x05" + std::string(3, '\0') + "fifteen bytes!!");
    // Write returns the file's path; resizing gives 3145728 bytes, which is 3 × 1048576, so the
    // abbreviated size case prints 3.00Mb.
    std::filesystem::resize_file(scratch_.Write("www/docs/big.zip", ""), 3145728);
    scratch_.Write("outside.txt", "outside");
    scratch_.Write("tools/a.htm", "tool a");
    scratch_.Write("tools/sub/page.htm", "tool page");
    // Shares the leading name "tools" with the alias folder; the containment cases expect it to
    // stay out of reach.
    scratch_.Write("tools-private/secret.txt", "private");

    aliases_.SetPathMapper(&mapper_);
    // /tools maps to the scratch tools folder, which sits beside www and outside it.
    aliases_.LoadAliases({"/tools=" + scratch_.Path("tools")});
    variables_.Set("QUORVEL_PORT", "8080");
    // A name holding "-->" checks that the end of a directive is found after its quoted value.
    variables_.Set("A-->B", "odd name");
    settings_.DocumentRoot = root_;
    settings_.Aliases = &aliases_;
    settings_.Mapper = &mapper_;
    settings_.EnvVars = &variables_;
    settings_.Key = key_;
    // Bounds how long an exec directive may run.
    settings_.CommandLimits.TimeLimit = std::chrono::seconds(30);
  }

  // The page text is passed in directly, so the document path only sets the variables and the
  // folder that relative includes start from; /docs/page.htm need not exist on disk.
  std::string Render(const std::string& page, const std::string& document = "/docs/page.htm",
                     const std::string& query = "") const {
    // For a document under an alias, the place's root is the alias folder and not www, as the
    // containment cases show.
    const TSSIDocumentPlace place = PlaceSSIDocument(settings_, document);
    // Built from the file name, the URI, the raw query and the folder the document lies in.
    const TSSIVariables variables{platform::FileNameOf(document), document, query, place.CurrentFolder};
    const TFixedClockContext context(settings_, place.Root);
    return processor_.Process(page, variables, context);
  }

  // Wraps the command in double quotes, so the command line itself must not hold any.
  std::string Exec(const std::string& commandLine) const { return "<!--#exec cmd=\"" + commandLine + "\" -->"; }
  // A directive that creates the marker file if it ever runs; MarkerExists then reports it.
  std::string TouchMarker() const { return Exec("/usr/bin/touch " + scratch_.Path("marker")); }
  bool MarkerExists() const { return platform::FileExists(scratch_.Path("marker")); }

  ScratchFolder scratch_;
  std::string root_;
  // Derived from the same pass phrase that SSIHandlerResponses gives the handler, so files
  // encrypted in SetUp decrypt both in Render and in the handler.
  const TDocumentKey key_ = DocumentKeyFromPassPhrase("a test pass phrase");
  TPathMapper mapper_;
  TQuorvelAliasHandler aliases_;
  TVariableList variables_;
  TSSIFileSettings settings_;
  // Shared by every Render call; tests change its MaxRecursions and MaxPageBytes limits before
  // rendering.
  TSSIProcessor processor_;
};

TEST_F(SSIPages, PagesAndTheirOutput) {
  struct TCase {
    const char* name;
    std::string page;
    std::string expected;
    std::string query = "";
  };
  const std::string path = root_ + "/docs/page.htm";
  // The cases also pin down parsing rules: directive and parameter names ignore case, an unquoted
  // value leaves the whole directive as text, a config applies only to directives after it in the
  // same pass, and an unknown directive or parameter prints nothing unless an errmsg is set.
  const TCase cases[] = {
      {"no directive", "a <!-- plain comment --> b", "a <!-- plain comment --> b"},
      {"echo, double quotes", "[<!--#echo var=\"DOCUMENT_URI\" -->]", "[/docs/page.htm]"},
      {"echo, single quotes", "<!--#echo var='DOCUMENT_NAME' -->", "page.htm"},
      {"over several lines", "<!--#echo\n\tvar=\"DOCUMENT_NAME\"\r\n-->", "page.htm"},
      {"capitals", "<!--#ECHO VAR=\"document_name\" -->", "page.htm"},
      {"query as received", "<!--#echo var=\"QUERY_STRING_UNESCAPED\" -->", "a=%41+b", "a=%41+b"},
      {"path translated", "<!--#echo var=\"PATH_TRANSLATED\" -->", path},
      {"program variable", "<!--#echo var=\"quorvel_port\" -->", "8080"},
      {"absent variable", "[<!--#echo var=\"NOT_SET\" -->]", "[]"},
      {"a value holding -->", "<!--#echo var=\"A-->B\" -->", "odd name"},
      {"last modified", "[<!--#echo var=\"LAST_MODIFIED\" -->]", "[]"},
      {"date, default format", "<!--#echo var=\"DATE_LOCAL\" -->", "05/03/24 14:03:09"},
      {"date, named parts", "<!--#config timefmt='%A %d %B %Y' --><!--#echo var='DATE_LOCAL' -->", "Tuesday 05 March 2024"},
      {"date, no blanks between", "<!--#config timefmt='%d.%m.%Y' --><!--#echo var='DATE_LOCAL' -->", "2024"},
      {"date gmt", "<!--#echo var=\"DATE_GMT\" -->", "Tue, 05 Mar 2024 14:03:09 GMT"},
      {"include virtual", "<!--#include virtual=\"/inc/plain.txt\" -->", "plain"},
      {"include in capitals", "<!--#INCLUDE VIRTUAL=\"/inc/plain.txt\" -->", "plain"},
      {"nested, second pass", "<!--#include virtual='/inc/head.htm' -->", "<h1>/docs/page.htm</h1>"},
      {"include file beside", "<!--#include file=\"sibling.htm\" -->", "sibling"},
      {"include virtual relative", "<!--#include virtual=\"sub/x.htm\" -->", "x"},
      {"climbing inside the root", "<!--#include file=\"../inc/plain.txt\" -->", "plain"},
      {"letter case of the site", "<!--#include virtual=\"/INC/Plain.TXT\" -->", "plain"},
      {"missing include", "[<!--#include virtual=\"/missing.htm\" -->]", "[]"},
      {"missing after errmsg", "<!--#config errmsg=\"[err]\" --><!--#include virtual=\"/missing.htm\" -->", "[err]"},
      {"config lasts one pass", "<!--#config errmsg=\"[err]\" --><!--#include virtual=\"/inc/nested-missing.htm\" -->", ""},
      {"config after the directive", "<!--#include virtual=\"/missing\" --><!--#config errmsg=\"[err]\" -->", ""},
      {"encrypted include", "<!--#include file=\"secret.htm\" -->", "hidden page.htm"},
      {"variant without signature", "<!--#config errmsg=\"[err]\" --><!--#include file=\"fake.htm\" -->", "[err]"},
      {"broken variant", "<!--#config errmsg=\"[err]\" -->[<!--#include file=\"broken.htm\" -->]", "[]"},
      {"fsize bytes", "<!--#fsize file=\"big.zip\" -->", "3145728"},
      {"fsize abbreviated", "<!--#config sizefmt='abbrev' --><!--#fsize file='big.zip' -->", "3.00Mb"},
      {"fsize other format", "<!--#config sizefmt='bytes' -->[<!--#fsize file='big.zip' -->]", "[]"},
      {"fsize missing", "<!--#config errmsg=\"[err]\" --><!--#fsize virtual=\"/none.zip\" -->", "[err]"},
      {"flastmod", "<!--#config timefmt='%A %d %B %Y' --><!--#flastmod file=\"sibling.htm\" -->", "Tuesday 15 June 2021"},
      {"flastmod missing", "<!--#config errmsg=\"[err]\" --><!--#flastmod file=\"none\" -->", "[err]"},
      {"unknown directive", "[<!--#foo bar=\"x\" -->]", "[]"},
      {"unknown echo parameter", "[<!--#echo name=\"DOCUMENT_URI\" -->]", "[]"},
      {"unknown include parameter", "<!--#config errmsg=\"[err]\" --><!--#include path=\"/inc/plain.txt\" -->", "[err]"},
      {"unquoted is text", "<!--#echo var=DOCUMENT_NAME -->", "<!--#echo var=DOCUMENT_NAME -->"},
      {"exec cmd", Exec("/bin/echo hello"), "hello\n"},
      {"exec cgi", "<!--#exec cgi='/bin/echo \"a  b\"' -->", "a  b\n"},
      {"exec output is scanned next pass", "<!--#exec cmd='/usr/bin/printf \"<!--#echo var=\\\"DOCUMENT_NAME\\\" -->\"' -->", "page.htm"},
  };
  // The case name goes into the failure message, so a failing row can be identified.
  for (const TCase& c : cases) EXPECT_EQ(Render(c.page, "/docs/page.htm", c.query), c.expected) << c.name;
}

// Each pass replaces the include with "A<include>B", adding one A and one B. Twelve of each
// therefore means eleven replacements before the directive is left as text. With MaxRecursions at
// 0 one replacement still happens, which gives two of each.
TEST_F(SSIPages, APageIncludingItselfStopsAfterElevenPasses) {
  const std::string page = "A<!--#include file=\"self.htm\" -->B";
  EXPECT_EQ(Render(page, "/docs/self.htm"), std::string(12, 'A') + "<!--#include file=\"self.htm\" -->" + std::string(12, 'B'));
  processor_.MaxRecursions = 0;
  EXPECT_EQ(Render(page, "/docs/self.htm"), "AA<!--#include file=\"self.htm\" -->BB");
}

TEST_F(SSIPages, TextFromTheRequestIsNeverScannedForDirectives) {
  // The page's own directive does run: the marker would show any that runs.
  Render(TouchMarker());
  // Proves that the marker works, so the final EXPECT_FALSE means that no request text ran.
  ASSERT_TRUE(MarkerExists());
  // Removed so that the final check sees only runs caused by the cases below.
  std::filesystem::remove(scratch_.Path("marker"));

  // Each request text holds a directive that would change the page if it were scanned.
  const std::string touch = TouchMarker();
  // It would print 8080 if it were scanned.
  const std::string port = "<!--#echo var=\"QUORVEL_PORT\" -->";
  // Only the start of an exec directive; the page supplies the rest in the fifth case, and the
  // split is reversed in the sixth.
  const std::string opening = "<!--#exec cmd=\"/usr/bin/touch ";
  struct TCase {
    std::string page, document, query, expected;
  };
  // Each expected value is the request text copied verbatim, directive and all.
  const TCase cases[] = {
      {"<!--#echo var=\"QUERY_STRING_UNESCAPED\" -->", "/docs/page.htm", touch, touch},
      {"<!--#echo var=\"DOCUMENT_URI\" -->", "/docs/" + touch, "", "/docs/" + touch},
      {"<!--#echo var=\"DOCUMENT_NAME\" -->", "/docs/" + port, "", port},
      {"<!--#echo var=\"PATH_TRANSLATED\" -->", "/docs/" + port, "", root_ + "/docs/" + port},
      // Nor is it joined to the page's own text around it.
      {"<!--#echo var=\"QUERY_STRING_UNESCAPED\" -->" + scratch_.Path("marker") + "\" -->", "/docs/page.htm", opening,
       opening + scratch_.Path("marker") + "\" -->"},
      {"<!--#echo var=\"QUERY_STRING_UNESCAPED\" -->cmd=\"/usr/bin/touch " + scratch_.Path("marker") + "\" -->",
       "/docs/page.htm", "<!--#exec ", "<!--#exec cmd=\"/usr/bin/touch " + scratch_.Path("marker") + "\" -->"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Render(c.page, c.document, c.query), c.expected) << c.page;
  EXPECT_FALSE(MarkerExists());
}

TEST_F(SSIPages, IncludePathsStayInsideTheirRootOrAliasFolder) {
  struct TCase {
    const char* document;
    const char* page;
    const char* expected;
  };
  const TCase cases[] = {
      {"/docs/page.htm", "<!--#include file=\"../../outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#include virtual=\"/../outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#include virtual=\"../../outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#include file=\"..\\..\\outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#fsize file=\"../../outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#flastmod virtual=\"/../outside.txt\" -->", "[err]"},
      {"/docs/page.htm", "<!--#include virtual=\"/tools/a.htm\" -->", "tool a"},
      {"/docs/page.htm", "<!--#include virtual=\"/tools/../tools-private/secret.txt\" -->", "[err]"},
      {"/tools/sub/page.htm", "<!--#include file=\"../a.htm\" -->", "tool a"},
      {"/tools/sub/page.htm", "<!--#include file=\"../../tools-private/secret.txt\" -->", "[err]"},
      {"/tools/sub/page.htm", "<!--#include virtual=\"../../www/inc/plain.txt\" -->", "[err]"},
      {"/tools/sub/page.htm", "<!--#include virtual=\"/inc/plain.txt\" -->", "plain"},
  };
  // The errmsg prefix makes a refused path print [err] rather than nothing, so a refusal can be
  // told apart from an empty file.
  for (const TCase& c : cases)
    EXPECT_EQ(Render(std::string("<!--#config errmsg=\"[err]\" -->") + c.page, c.document), c.expected)
        << c.document << " " << c.page;
}

TEST_F(SSIPages, ThePageNeverGrowsBeyondItsLimit) {
  // double.htm includes itself twice, so each pass doubles the text, and 1000 bytes doubled eleven
  // times would far exceed 64 KiB.
  processor_.MaxPageBytes = 64 * 1024;
  const std::string text(1000, '.');
  const std::string page = text + "<!--#include file=\"double.htm\" --><!--#include file=\"double.htm\" -->";
  scratch_.Write("www/docs/double.htm", page);
  const std::string output = Render(page, "/docs/double.htm");  // 2^11 copies without the limit
  EXPECT_LE(output.size(), processor_.MaxPageBytes);
  // The lower bound rules out an empty or early-stopped result: the output must use more than half
  // the limit.
  EXPECT_GT(output.size(), processor_.MaxPageBytes / 2);

  // A 200-byte include cannot fit within 100 bytes, so it is replaced by nothing and the brackets
  // remain.
  processor_.MaxPageBytes = 100;
  scratch_.Write("www/docs/long.txt", std::string(200, 'L'));
  EXPECT_EQ(Render("[<!--#include file=\"long.txt\" -->]"), "[]");
  // The command writes 5000 bytes, yet the result stays within the limit and keeps the page's own
  // text before the directive.
  const std::string exec = Render("[" + Exec("/usr/bin/head -c 5000 /dev/zero") + "]");
  EXPECT_LE(exec.size(), 100u);
  EXPECT_EQ(exec.substr(0, 1), "[");
}

// The handler on responses, as the request loop and ServeFile use it.
class SSIHandlerResponses : public SSIPages {
 protected:
  void SetUp() override {
    SSIPages::SetUp();
    // Matched against the whole type string without regard to case, as the next test shows.
    handler_.HandledMimeTypes.insert("text/html");
    // The trailing slash is dropped, as DocumentRoot() returns root_ without it.
    handler_.SetDocumentRoot(root_ + "/");
    handler_.AliasHanlder = &aliases_;
    handler_.EnvVars = &variables_;
    handler_.SetPassPhrase("a test pass phrase");
  }
  // A minimal GET with only the command, the document and the query set.
  TQuorvelHTTPRequestInfo Request(const std::string& document, const std::string& query = "") const {
    TQuorvelHTTPRequestInfo request;
    request.Command = "GET";
    request.Document = document;
    request.QueryParams = query;
    return request;
  }
  TQuorvelSSIHandler handler_;
};

TEST_F(SSIHandlerResponses, HandlesItsTypesWholeAndWithoutRegardToCase) {
  EXPECT_EQ(handler_.DocumentRoot(), root_);
  EXPECT_TRUE(handler_.IsHandled("text/html"));
  EXPECT_TRUE(handler_.IsHandled("TEXT/Html"));
  // Parameters after the type make it a different string, so it is not handled.
  EXPECT_FALSE(handler_.IsHandled("text/html; charset=utf-8"));
  EXPECT_FALSE(handler_.IsHandled("text/plain"));

  // Before it has a document root, a page reaches no file at all (not the system's root).
  const TQuorvelSSIHandler bare;
  EXPECT_EQ(bare.Process("<!--#config errmsg=\"[err]\" --><!--#include virtual=\"/etc/hostname\" -->", "/a.htm", ""), "[err]");
  EXPECT_EQ(bare.Process("<!--#config errmsg=\"[err]\" --><!--#fsize file=\"etc/hostname\" -->", "/a.htm", ""), "[err]");
}

TEST_F(SSIHandlerResponses, ProcessesTextOrStreamOnceUnlessTheHeaderIsWritten) {
  TQuorvelHTTPResponseInfo fromText;
  fromText.ContentText = "<!--#include file=\"sibling.htm\" -->";
  // The processed text moves into ContentStream, ContentText is emptied, ContentLength becomes 7
  // (the length of "sibling"), and the response is marked exempt.
  handler_.ProcessResponse(Request("/docs/page.htm"), fromText);
  EXPECT_TRUE(fromText.ContentText.empty());
  EXPECT_EQ(fromText.ContentLength, 7);
  EXPECT_TRUE(IsExemptFromSSI(fromText));
  // Because the first call marked the response exempt, this call leaves the stream untouched.
  handler_.ProcessResponse(Request("/docs/page.htm"), fromText);
  EXPECT_EQ(ReadStream(*fromText.ContentStream), "sibling");

  TQuorvelHTTPResponseInfo fromStream;
  fromStream.ContentStream = std::make_unique<std::istringstream>("[<!--#echo var=\"DOCUMENT_NAME\" -->]");
  // Consumes the "[", yet the expected output still starts with it.
  fromStream.ContentStream->get();  // a stream is read from its start
  // The request's own letter case is echoed by DOCUMENT_NAME, even though the file on disk is
  // spelled differently.
  handler_.ProcessResponse(Request("/Docs/Page.htm"), fromStream);
  EXPECT_EQ(ReadStream(*fromStream.ContentStream), "[Page.htm]");

  TQuorvelHTTPResponseInfo written;
  written.ContentText = "<!--#echo var=\"DOCUMENT_NAME\" -->";
  // Once the header has been written, the handler must leave the body alone.
  written.HeaderHasBeenWritten = true;
  handler_.ProcessResponse(Request("/docs/page.htm"), written);
  EXPECT_EQ(written.ContentText, "<!--#echo var=\"DOCUMENT_NAME\" -->");
}

TEST_F(SSIHandlerResponses, ServesFilesThroughTheProcessorAndLargePagesAsTheyAre) {
  // Write returns the file's path; the request below uses a different letter case than the file on
  // disk.
  const std::string page = scratch_.Write("www/Docs2/Page.htm", "<!--#include file=\"b.htm\" -->!");
  scratch_.Write("www/Docs2/b.htm", "b");
  webtest::THandlerRequest served(Request("/docs2/page.htm"), page);
  handler_.ServeFileThroughSSI(served.Web);
  EXPECT_EQ(ReadStream(*served.Response.ContentStream), "b!");
  // ServeFileThroughSSI only fills the response; writing the header is left to the caller.
  EXPECT_FALSE(served.Response.HeaderHasBeenWritten);

  webtest::THandlerRequest missing(Request("/none.htm"), root_ + "/none.htm");
  // Both a missing file and a folder are reported by throwing std::system_error.
  EXPECT_THROW(handler_.ServeFileThroughSSI(missing.Web), std::system_error);
  webtest::THandlerRequest folder(Request("/docs"), root_ + "/docs");
  EXPECT_THROW(handler_.ServeFileThroughSSI(folder.Web), std::system_error);

  // The file is longer than 10 bytes, so it is served raw with its full size as the content
  // length.
  handler_.MaxPageBytes = 10;
  webtest::THandlerRequest large(Request("/docs2/page.htm"), page);
  handler_.ServeFileThroughSSI(large.Web);
  EXPECT_EQ(large.Response.ContentLength, static_cast<int64_t>(std::filesystem::file_size(page)));
  EXPECT_EQ(ReadStream(*large.Response.ContentStream), "<!--#include file=\"b.htm\" -->!");
}

TEST_F(SSIHandlerResponses, ExemptContentAndDirectoryListingsAreLeftAsTheyStand) {
  TQuorvelHTTPResponseInfo exempt;
  exempt.ContentText = TouchMarker();
  // Marked exempt before the handler sees it, so the text comes back as a stream, unscanned.
  ExemptFromSSI(exempt);
  handler_.ProcessResponse(Request("/docs/page.htm"), exempt);
  EXPECT_EQ(ReadStream(*exempt.ContentStream), TouchMarker());

  // The path and the Host both carry the directive, in case the listing shows them.
  TQuorvelHTTPRequestInfo request = Request("/docs/" + TouchMarker() + "/");
  request.Host = TouchMarker();
  webtest::THandlerRequest listed(request, root_ + "/docs");
  TQuorvelHTTPResponseInfo& listing = listed.Response;
  DirectoryListing(listed.Web);
  ExemptFromSSI(listing);
  // The listing must still show the folder's files while no directive in it runs.
  handler_.ProcessResponse(request, listing);
  EXPECT_NE(ReadStream(*listing.ContentStream).find("sibling.htm"), std::string::npos);
  EXPECT_FALSE(MarkerExists());
}

// Through the real HTTP server and its request loop, which passes every HTML answer through the
// processor after the dispatcher (here a small one over ResolveRequestPath).
class SSIOverHttp : public SSIHandlerResponses {
 protected:
  void SetUp() override {
    SSIHandlerResponses::SetUp();
    // Echoes the URI and the raw query, so request text lands in the page.
    scratch_.Write("www/docs/echo.htm",
                   "<p><!--#echo var=\"DOCUMENT_URI\" --></p><p><!--#echo var=\"QUERY_STRING_UNESCAPED\" --></p>");
    scratch_.Write("www/secret/index.enc.htm", EncryptDocument("<b><!--#echo var=\"DOCUMENT_NAME\" --></b>", key_));
    scratch_.Write("www/data.enc.txt", EncryptDocument("0123456789abcdefghij", key_));
    // The dispatcher's resolver uses the same root and aliases, with index.htm and index.html as
    // default documents.
    context_.DocumentRoot = root_;
    context_.Aliases = &aliases_;
    context_.DefaultDocuments = &defaultDocuments_;
    context_.Mapper = &server_.PathMapper;
    handler_.SetPathMapper(&server_.PathMapper);
    // The server runs every HTML answer through this handler.
    server_.SSIHandler = &handler_;
    server_.OnCommandGet = [this](TWebRequest& web) { Dispatch(web); };
    // Port 0 lets the system pick a free port; Get reads it back through ListeningPort.
    server_.SetBinding("127.0.0.1", 0);
    server_.SetActive(true);
  }
  void TearDown() override { server_.SetActive(false); }

  // Tries a plain file first, then an encrypted variant, then a folder listing, and answers 404
  // otherwise.
  void Dispatch(TWebRequest& web) {
    TQuorvelHTTPRequestInfo& request = web.Request;
    TQuorvelHTTPResponseInfo& response = web.Response;
    KeepDocumentIfUtf8(request.Document);
    web.Resolved = ResolveRequestPath(request.Document, context_);
    const TRequestPath& path = web.Resolved;
    // Rewrites the request to the default document, so DOCUMENT_NAME in /secret/ prints index.htm.
    if (!path.DefaultDoc.empty()) request.Document = path.Document + path.DefaultDoc;
    if (path.Kind == TRequestPathKind::File) {
      server_.ServeFile(web);
    } else if (!path.EncryptedPath.empty()) {
      // Passing the handler runs the decrypted HTML through SSI.
      ServeEncrypted(web, TFileServing{server_.MimeTable, &handler_}, key_);
    } else if (path.Kind == TRequestPathKind::Folder) {
      DirectoryListing(web);
      // The listing may echo the URL, so it is exempted from scanning.
      ExemptFromSSI(response);
    } else {
      response.SetResponseNo(404);
    }
  }

  // The extra headers must each end in CRLF, and the request asks the server to close the
  // connection after answering.
  webtest::THttpAnswer Get(const std::string& target, const std::string& extra = "") {
    LoopbackHttpClient client(server_.ListeningPort());
    client.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "Connection: close\r\n\r\n");
    return client.ReadAnswer();
  }

  TQuorvelHTTPServer server_;
  TRequestPathContext context_;
  const std::vector<std::string> defaultDocuments_{"index.htm", "index.html"};
};

TEST_F(SSIOverHttp, PagesEncryptedDocumentsAndRanges) {
  // The query is echoed as received, still escaped.
  EXPECT_EQ(Get("/docs/echo.htm?a=%41").Body, "<p>/docs/echo.htm</p><p>a=%41</p>");

  const webtest::THttpAnswer secret = Get("/secret/");
  EXPECT_EQ(secret.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(secret.Header("Content-Type"), "text/html");
  EXPECT_EQ(secret.Body, "<b>index.htm</b>");

  // The range applies to the 20 decrypted bytes: bytes 10 to 14 inclusive are five characters,
  // "abcde".
  const webtest::THttpAnswer range = Get("/data.txt", "Range: bytes=10-14\r\n");
  EXPECT_EQ(range.StatusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(range.Header("Content-Range"), "bytes 10-14/20");
  EXPECT_EQ(range.Body, "abcde");
  EXPECT_EQ(Get("/data.txt").Body, "0123456789abcdefghij");
}

TEST_F(SSIOverHttp, ADirectiveInTheUrlNeverRuns) {
  // The URL names echo.htm after "..", so DOCUMENT_URI carries the directive.
  const std::string directive = TouchMarker();
  std::string encoded;
  for (const char c : directive) {
    // Escapes the characters that would split the request line or be read as an escape or
    // fragment; for example a blank becomes %20.
    if (c == ' ' || c == '"' || c == '<' || c == '>' || c == '#' || c == '%') {
      char escape[4];
      std::snprintf(escape, sizeof(escape), "%%%02X", static_cast<unsigned char>(c));
      encoded += escape;
    } else {
      encoded += c;
    }
  }
  std::string climb;
  // The path begins with "/" plus the encoded directive, which makes one segment more than the
  // directive has slashes. One "/.." for each of those segments cancels them, so the request
  // resolves to /docs/echo.htm.
  for (size_t i = 0; i <= static_cast<size_t>(std::count(directive.begin(), directive.end(), '/')); ++i) climb += "/..";
  const webtest::THttpAnswer answer = Get("/" + encoded + climb + "/docs/echo.htm");
  EXPECT_EQ(answer.StatusLine, "HTTP/1.1 200 OK");
  // The directive appears literally in the body, echoed rather than run.
  EXPECT_NE(answer.Body.find(directive), std::string::npos) << answer.Body;

  // The request line is split at its first and last blank, so the query may hold blanks.
  const webtest::THttpAnswer query = Get("/docs/echo.htm?" + directive);
  EXPECT_EQ(query.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_NE(query.Body.find("<p>" + directive + "</p>"), std::string::npos) << query.Body;
  // Neither the path nor the query ran the directive.
  EXPECT_FALSE(MarkerExists());
}

// The demo project's pages: the include showcase, with the site's shared header and footer, and
// the encrypted page made with quorvel-encrypt from examples/demo/source, under the product's
// built-in pass phrase.
TEST(SSIDemoProject, IncludePageAndEncryptedPageRenderWithEveryDirectiveReplaced) {
  // QUORVEL_SOURCE_DIR is a macro that points at the source tree holding the demo.
  const std::string demo = std::string(QUORVEL_SOURCE_DIR) + "/examples/demo";
  TQuorvelSSIHandler handler;
  handler.HandledMimeTypes.insert("text/html");
  handler.SetDocumentRoot(demo + "/www");
  TVariableList variables;
  // The demo page prints both ports, which the checks below look for.
  variables.Set("QUORVEL_WEBSERVER_PORT", "8080");
  variables.Set("QUORVEL_SSLWEBSERVER_PORT", "8085");
  handler.EnvVars = &variables;

  TQuorvelHTTPRequestInfo request;
  request.Document = "/ssi.htm";
  webtest::THandlerRequest status(request, demo + "/www/ssi.htm");
  handler.ServeFileThroughSSI(status.Web);
  const std::string page = ReadStream(*status.Response.ContentStream);
  // No directive may be left unprocessed, and the text "(not found)" must not appear either.
  EXPECT_EQ(page.find("<!--#"), std::string::npos) << page;
  EXPECT_EQ(page.find("(not found)"), std::string::npos) << page;
  EXPECT_NE(page.find("HTTP port 8080,\n    HTTPS port 8085"), std::string::npos) << page;
  EXPECT_NE(page.find("<code>ssi.htm</code>"), std::string::npos) << page;
  EXPECT_NE(page.find("<nav class=\"site\""), std::string::npos) << "the shared header: " << page;
  EXPECT_NE(page.find("Back to the home page"), std::string::npos) << "the shared footer: " << page;

  request.Document = "/secret/index.htm";
  // There is no plain file, so the encrypted path is set directly and the resolver is skipped.
  webtest::THandlerRequest secret(request);
  secret.Web.Resolved.EncryptedPath = demo + "/www/secret/index.enc.htm";
  const TMimeTable mimeTable;
  ServeEncrypted(secret.Web, TFileServing{mimeTable, &handler},
                 DocumentKeyFromPassPhrase(TWebServerSection().EncryptionPassPhrase));
  const std::string decrypted = ReadStream(*secret.Response.ContentStream);
  EXPECT_NE(decrypted.find("<h1>An encrypted page</h1>"), std::string::npos) << decrypted;
  // The page echoes the URI that was requested, not the path of the encrypted file.
  EXPECT_NE(decrypted.find("<code>/secret/index.htm</code>"), std::string::npos) << decrypted;
  EXPECT_NE(decrypted.find("<nav class=\"site\""), std::string::npos) << decrypted;
  EXPECT_EQ(decrypted.find("<!--#"), std::string::npos) << decrypted;
}

}  // namespace
}  // namespace quorvel
