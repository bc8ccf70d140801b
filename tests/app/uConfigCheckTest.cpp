// The configuration check against small broken projects: each finding names the line, the
// section and key, and what is wrong, as a packager reads it.
#include "app/uConfigCheck.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/UniqueFd.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// "@" stands for the test's project folder, "%P" for the program's own folder.
void ReplaceFolders(std::string& text, const std::string& folder) {
  // Each pass replaces the first '@' still in the text, and the loop ends when find reports npos,
  // so every placeholder is expanded.
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder);
  // "%P" is two characters, hence the length 2. Expected findings hold "%P" too, so the default
  // certificate path compares equal wherever the test binary runs from.
  for (size_t at; (at = text.find("%P")) != std::string::npos;) text.replace(at, 2, platform::ProgramFolder());
}

// Each test gets a fresh temporary project folder. Inside it is an empty www folder, so a
// DocumentRoot of @/www passes the folder check and each case produces only the finding it is
// about.
class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable array,
    // not a string literal.
    char pattern[] = "/tmp/quorvel-check-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    // Only www is created. Cases that name @/site, @/ssl or @/www/k rely on those paths being
    // absent.
    fs::create_directories(folder_ / "www");
  }
  // remove_all also deletes the http.ini that Check wrote into the folder.
  void TearDown() override { fs::remove_all(folder_); }

  // The findings for an http.ini of these lines.
  std::vector<std::string> Check(std::string text) {
    // Placeholders are expanded before writing, so the checker reads real absolute paths and
    // reports them that way.
    ReplaceFolders(text, folder_.string());
    const fs::path ini = folder_ / "http.ini";
    // The temporary ofstream is destroyed at the end of this statement, which flushes and closes
    // the file before CheckConfiguration opens it.
    std::ofstream(ini) << text;
    std::vector<std::string> lines;
    // Findings are formatted with the bare name "http.ini" instead of the full path, so
    // expectations do not depend on the temporary folder. Their order is the checker's order.
    for (const TConfigFinding& finding : CheckConfiguration(ini.string())) lines.push_back(FormatFinding("http.ini", finding));
    return lines;
  }

  // Set in SetUp and read by Check, by the parameterized test to expand expectations, and by
  // TearDown.
  fs::path folder_;
};

// A project that names its folders and listens on a free port: nothing to say.
constexpr const char* kCleanHead =
    "[Main]\nDocumentRoot=@/www\n"
    "[WebServer]\nStart=1\nFindFreePort=1\n";

// The explicit Port=8080 raises no finding even if 8080 is busy, because FindFreePort=1 lets the
// server look for another port. OpenUrl=0 keeps the browser out of the check.
TEST_F(ConfigCheckTest, ACleanProjectHasNoFindings) {
  EXPECT_EQ(Check(std::string(kCleanHead) + "Port=8080\n[Browser]\nOpenUrl=0\n"), std::vector<std::string>{});
}

// name becomes the generated test's suffix. ini is the file text and expected the exact formatted
// findings, both written with the '@' and '%P' placeholders.
struct BrokenCase {
  const char* name;
  const char* ini;
  std::vector<std::string> expected;
};

// Inherits the fixture, so every table row gets its own folder and its own Check.
class BrokenConfigurations : public ConfigCheckTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenConfigurations, AreReportedLineByLine) {
  // Copied because GetParam returns a const reference and the expected lines need their
  // placeholders expanded.
  std::vector<std::string> expected = GetParam().expected;
  for (std::string& line : expected) ReplaceFolders(line, folder_.string());
  // Comparing whole vectors checks that each expected finding appears, that no other finding
  // appears, and that the order matches.
  EXPECT_EQ(Check(GetParam().ini), expected);
}

// The lambda names each generated test after its case's name field. Names must therefore be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenConfigurations,
    ::testing::Values(
        BrokenCase{"KeyTypo", "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\nPrt=80\n",
                   {"http.ini:6: [WebServer] Prt: unknown key, did you mean Port?"}},
        BrokenCase{"SectionTypo", "[Main]\nDocumentRoot=@/www\n[WebSever]\nStart=1\n",
                   {"http.ini:3: [WebSever]: unknown section, did you mean WebServer?"}},
        BrokenCase{"NothingClose", "[Main]\nDocumentRoot=@/www\nColourOfTheBikeshed=blue\n",
                   {"http.ini:3: [Main] ColourOfTheBikeshed: unknown key"}},
        BrokenCase{"NotANumber", "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\nTimeout=10s\n",
                   {"http.ini:6: [WebServer] Timeout: \"10s\" is not a whole number; the default 10000 is used"}},
        BrokenCase{"NotAFlag", "[Main]\nDocumentRoot=@/www\n[Browser]\nOpenUrl=yes\n",
                   {"http.ini:4: [Browser] OpenUrl: \"yes\" is not 0 or 1; the default 0 is used"}},
        BrokenCase{"NotAColour", "[Main]\nDocumentRoot=@/www\nMaskColor=pink\n",
                   {"http.ini:3: [Main] MaskColor: \"pink\" is not a colour written RRGGBB or RGB; black is used"}},
        BrokenCase{"NumberingGap",
                   "[Main]\nDocumentRoot=@/www\n[CGI0]\nPath=/bin/true\nExtensions=.x\n[CGI2]\nPath=/bin/true\n",
                   {"http.ini:6: [CGI2]: never read: the numbered [CGI<n>] sections are read from [CGI0] up to the "
                    "first number missing"}},
        BrokenCase{"RepeatedKey", "[Main]\nDocumentRoot=@/www\nDocumentRoot=/elsewhere\n",
                   {"http.ini:3: [Main] DocumentRoot: repeated: the value on line 2 is used"}},
        BrokenCase{"RepeatedSection", "[Main]\nDocumentRoot=@/www\n[Browser]\nOpenUrl=0\n[Main]\nProjectID=x\n",
                   {"http.ini:5: [Main]: repeated: only the lines under the first [Main] (line 1) are read"}},
        BrokenCase{"MissingDocumentRoot", "[Main]\nDocumentRoot=@/site\n[WebServer]\nStart=1\nFindFreePort=1\n",
                   {"http.ini:2: [Main] DocumentRoot: folder @/site does not exist"}},
        BrokenCase{"MissingInterpreter",
                   "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\n[CGI0]\nPath=/usr/bin/no-such-php\n"
                   "Extensions=.php\n",
                   {"http.ini:7: [CGI0] Path: /usr/bin/no-such-php is not installed"}},
        BrokenCase{"InterpreterNotInPath",
                   "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\n[CGI0]\nPath=no-such-php\n",
                   {"http.ini:7: [CGI0] Path: program no-such-php is not in PATH"}},
        BrokenCase{"MissingCertificate",
                   "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\nSSL.Start=1\n"
                   "SSL.CertFile=@/ssl/cert.pem\nSSL.KeyFile=@/www\n",
                   {"http.ini:7: [WebServer] SSL.CertFile: @/ssl/cert.pem does not exist",
                    "http.ini:8: [WebServer] SSL.KeyFile: @/www is a folder, not a file"}},
        // The default certificate path is at fault, not a line of the file: the section's line.
        BrokenCase{"DefaultCertificateMissing",
                   "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nFindFreePort=1\nSSL.Start=1\nSSL.KeyFile=@/www/k\n",
                   {"http.ini:3: [WebServer] SSL.CertFile: %P/certificates/localhost.cer does not exist",
                    "http.ini:7: [WebServer] SSL.KeyFile: @/www/k does not exist"}},
        BrokenCase{"EngineNotInstalled",
                   "[Main]\nDocumentRoot=@/www\n[MySQL]\nStart=1\nDemonPath=/opt/none/mariadbd\nFindFreePort=1\n",
                   {"http.ini:5: [MySQL] DemonPath: /opt/none/mariadbd is not installed (Debian package "
                    "mariadb-server-core)"}},
        BrokenCase{"ServiceNotBuilt", "[Main]\nDocumentRoot=@/www\n[Zope]\nStart=1\nInstanceHome=@/zope\n",
                   {"http.ini:4: [Zope] Start: Zope is not part of this build: the section asks for it, but it will "
                    "not be started"}},
        BrokenCase{"ServiceNotBuiltNotAsked", "[Main]\nDocumentRoot=@/www\n[Zope]\nStart=0\nInstanceHome=@/zope\n", {}},
        BrokenCase{"BrowserNeverWatched", "[Main]\nDocumentRoot=@/www\n[Shutdown]\nShutDownOnBrowser=1\n",
                   {"http.ini:4: [Shutdown] ShutDownOnBrowser: never happens: [Browser] OpenUrl is off, so no browser is "
                    "watched"}},
        BrokenCase{"HttpsWithoutHttp", "[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=0\nSSL.Start=1\n",
                   {"http.ini:5: [WebServer] SSL.Start: the HTTPS server runs only beside the HTTP server, and "
                    "[WebServer] Start is off"}},
        BrokenCase{"LowMailPort", "[Main]\nDocumentRoot=@/www\n[SMTP]\nStart=1\nPort=25\nFindFreePort=0\n",
                   {"http.ini:5: [SMTP] Port: port 25 needs privileges on Linux and FindFreePort is off: the server "
                    "cannot listen"}}),
    [](const ::testing::TestParamInfo<BrokenCase>& param) { return std::string(param.param.name); });

// A real listening socket holds the port, so the test does not depend on guessing a port that
// happens to be busy.
TEST_F(ConfigCheckTest, FixedPortsThatAreTakenOrSharedAreReported) {
  // Something of ours listens: the port is taken.
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zero-initialised address has port 0, so bind lets the kernel choose a free port;
  // getsockname reads it back afterwards.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.Get(), 1), 0);
  // getsockname needs the buffer size in length on entry, and it writes the actual size back.
  socklen_t length = sizeof address;
  ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &length);
  // sin_port is in network byte order; ntohs converts it before it is written as decimal into the
  // ini text.
  const std::string taken = std::to_string(ntohs(address.sin_port));

  // The engines come before the web server in the start order, so the engine meets the taken port.
  std::vector<std::string> expected = {
      "http.ini:5: [WebServer] Port: port " + taken + " is also fixed for [MySQL] Port; one of them cannot listen",
      "http.ini:10: [MySQL] Port: port " + taken + " is taken on 127.0.0.1 and no free-port search is configured"};
  // Both sections fix the same busy port with FindFreePort=0. The expected findings are the
  // shared-port note on WebServer's Port line (5) and the busy-port note on MySQL's Port line
  // (10).
  EXPECT_EQ(Check("[Main]\nDocumentRoot=@/www\n[WebServer]\nStart=1\nPort=" + taken +
                  "\nFindFreePort=0\n[MySQL]\nStart=1\nDemonPath=/bin/true\nPort=" + taken + "\nFindFreePort=0\n"),
            expected);
}

// A missing file must throw runtime_error. An empty list of findings would read like a clean
// project.
TEST_F(ConfigCheckTest, AMissingFileIsAnErrorNotACleanResult) {
  EXPECT_THROW(CheckConfiguration((folder_ / "none.ini").string()), std::runtime_error);
}

}  // namespace
}  // namespace quorvel
