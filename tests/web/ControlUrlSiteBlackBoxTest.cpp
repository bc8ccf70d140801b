// The control URLs of the real program, with both listeners running, asked by curl with the
// headers a browser sends for a page of another site and for the project's own pages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "../app/ProjectFolderFixture.h"
#include "../platform/ToolRun.h"

namespace quorvel::testing {
namespace {

using platform::testing::RunTool;
using platform::testing::TestCredentials;

// The program's shutdown timer (2 s) with room for a loaded machine.
constexpr auto kShutdownWouldHaveHappened = std::chrono::milliseconds(3000);

class ControlUrlSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The credentials are created in this folder, where SSL.CertFile and SSL.KeyFile point.
    fs::create_directories(project.Folder() / "certs");
    credentials.emplace((project.Folder() / "certs").string());
    // Opened by /quorvel/start: it runs, so every start that got through leaves its tag.
    WriteFile(Mark(), "#!/bin/sh\necho \"$1\" >> '" + Ran().string() + "'\n");
    // owner_all includes the execute bit that /quorvel/start needs.
    fs::permissions(Mark(), fs::perms::owner_all);
    // FindFreePort lets either listener move off 18080 or 18443, which is why the real ports are
    // read from the pid file below.
    project.WriteIni("[Main]\r\nProjectID=site-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18080\r\nFindFreePort=1\r\n"
                     "SSL.Start=1\r\nSSL.Port=18443\r\nSSL.CertFile=##QUORVEL_PATH##\\certs\\cert.pem\r\n"
                     "SSL.KeyFile=##QUORVEL_PATH##\\certs\\rsa8.key\r\n"
                     "LogLevel=1\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n");
    run.emplace(project.Start());
    // Both ports are read only after the pid file names the SSL listener's port.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(project.Folder() / "app.pid").find("SSLWEBSERVER_PORT=1") != std::string::npos; }));
    const std::string pidFile = ReadFile(project.Folder() / "app.pid");
    httpPort = PublishedPort(pidFile, "QUORVEL_WEBSERVER_PORT");
    httpsPort = PublishedPort(pidFile, "QUORVEL_SSLWEBSERVER_PORT");
  }
  // Also runs after the shutdown test, where the program has already ended with 0.
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  fs::path Mark() const { return project.Folder() / "mark.sh"; }
  fs::path Ran() const { return project.Folder() / "ran.txt"; }
  std::string Log() const { return ReadFile(project.Folder() / "web.log"); }
  std::string Http() const { return "http://127.0.0.1:" + std::to_string(httpPort); }
  // The host is localhost to match the certificate, and --resolve maps that name to 127.0.0.1.
  std::string Https() const { return "https://localhost:" + std::to_string(httpsPort); }

  // The status curl got for target on one listener, with the header lines given.
  int Status(bool secure, const std::string& target, const std::vector<std::string>& headers) {
    // With the body sent to /dev/null and -w %{http_code}, the output is only the three status
    // digits.
    std::vector<std::string> args{"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}"};
    if (secure) {
      args.insert(args.end(), {"--cacert", credentials->Path("cert.pem"), "--resolve",
                               "localhost:" + std::to_string(httpsPort) + ":127.0.0.1"});
    }
    for (const std::string& header : headers) args.insert(args.end(), {"-H", header});
    args.push_back((secure ? Https() : Http()) + target);
    const auto result = RunTool(args, (project.Folder() / "curl.out").string());
    // A failed curl gives a negative number, which can never equal 204 or 403.
    return result.exitCode == 0 ? std::stoi(result.output) : -result.exitCode;
  }
  std::set<std::string> TagsThatRan() const {
    std::istringstream lines(ReadFile(Ran()));
    std::set<std::string> tags;
    // A set, so a tag written twice still counts once.
    for (std::string line; std::getline(lines, line);) tags.insert(line);
    return tags;
  }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<TestCredentials> credentials;
  std::optional<ProgramRun> run;
  int httpPort = 0;
  int httpsPort = 0;
};

TEST_F(ControlUrlSiteTest, StartRunsOnlyForOwnPagesOfEitherListenerAndForClientsThatSayNothing) {
  ASSERT_GT(httpsPort, 0);
  struct Case {
    std::string tag;
    bool secure;
    std::vector<std::string> headers;
    bool runs;
  };
  const Case cases[] = {
      {"curl-http", false, {}, true},
      {"curl-https", true, {}, true},
      {"own-form-http", false, {"Sec-Fetch-Site: same-origin", "Origin: " + Http()}, true},
      {"own-link-https", true, {"Sec-Fetch-Site: same-origin", "Referer: " + Https() + "/index.html"}, true},
      // No Sec-Fetch-Site (an older browser): our HTTPS pages may post to the HTTP listener.
      {"other-listener", false, {"Origin: " + Https()}, true},
      {"evil-origin", false, {"Origin: http://evil.example"}, false},
      {"evil-fetch-site", true, {"Sec-Fetch-Site: cross-site"}, false},
      {"evil-referer", false, {"Referer: http://evil.example/attack.html"}, false},
      {"same-host-other-port", false, {"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:1"}, false},
      {"null-origin", true, {"Origin: null"}, false},
      // The HTTPS port, spoken to as plain http, is no page of ours.
      {"wrong-scheme", true, {"Origin: http://localhost:" + std::to_string(httpsPort)}, false},
  };
  std::set<std::string> expected;
  for (const Case& c : cases) {
    // The tag travels as params, reaches mark.sh as $1, and is appended as a line of ran.txt.
    const std::string target = "/quorvel/start?file=" + Mark().string() + "&params=" + c.tag;
    // 204 when the start is accepted, 403 when it is refused as coming from another site.
    EXPECT_EQ(Status(c.secure, target, c.headers), c.runs ? 204 : 403) << c.tag;
    if (c.runs) expected.insert(c.tag);
  }
  // Waits only for as many lines as accepted starts; a refused start that slipped through would
  // show up as an extra tag after the pause.
  EXPECT_TRUE(WaitFor([&] { return TagsThatRan().size() >= expected.size(); })) << ReadFile(Ran());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a refused start would be as quick
  EXPECT_EQ(TagsThatRan(), expected);
  // The log may be written after the answer, so the first refusal line is waited for.
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("Control URL refused: request from another site (Origin http://evil.example)") != std::string::npos;
  })) << Log();
  EXPECT_NE(Log().find("Control URL refused: request from another site (Sec-Fetch-Site cross-site)"), std::string::npos);
}

TEST_F(ControlUrlSiteTest, AnotherSiteCannotShutDownOrLockTheDriveButTheOwnPageCan) {
  // Each of the three endpoints is tried with a different cross-site header, on both listeners.
  for (bool secure : {false, true}) {
    EXPECT_EQ(Status(secure, "/quorvel/shutdown", {"Origin: http://evil.example"}), 403) << secure;
    EXPECT_EQ(Status(secure, "/quorvel/lockcd", {"Sec-Fetch-Site: cross-site"}), 403) << secure;
    EXPECT_EQ(Status(secure, "/quorvel/unlockcd", {"Referer: http://evil.example/"}), 403) << secure;
  }
  // Longer than the shutdown timer: had a shutdown been accepted, the program would have ended by
  // now.
  std::this_thread::sleep_for(kShutdownWouldHaveHappened);
  EXPECT_FALSE(run->Ended()) << "a refused shutdown leaves the program running";
  // No control action was executed for any of the six refused requests.
  EXPECT_EQ(Log().find("Executing"), std::string::npos) << Log();

  // Same-origin with its own Origin: accepted with 200, and the program then exits with 0 within
  // 10 s.
  EXPECT_EQ(Status(false, "/quorvel/shutdown", {"Sec-Fetch-Site: same-origin", "Origin: " + Http()}), 200);
  EXPECT_EQ(run->Wait(std::chrono::seconds(10)), 0) << "the own page's shutdown ends the program";
  EXPECT_NE(Log().find("Executing Shutdown API"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
