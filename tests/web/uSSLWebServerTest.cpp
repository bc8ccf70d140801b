// The HTTPS listener of the real program, spoken to by curl and openssl over loopback.
#include "web/uSSLWebServerService.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "../app/ProjectFolderFixture.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/TcpServer.h"
#include "../platform/LoopbackClient.h"
#include "../platform/ToolRun.h"

namespace quorvel::testing {
namespace {

using platform::testing::RunTool;
using platform::testing::TestCredentials;

// [WebServer] lines naming the TLS credentials made by TestCredentials in the project's "certs".
std::string CredentialLines(const std::string& cert, const std::string& key, const std::string& extra = "") {
  // Uses the same ##QUORVEL_PATH## prefix, backslash separators and CRLF line ends as the path
  // settings in StartServer's ini.
  return "SSL.CertFile=##QUORVEL_PATH##\\certs\\" + cert + "\r\nSSL.KeyFile=##QUORVEL_PATH##\\certs\\" + key +
         "\r\n" + extra;
}

// Each test has its own home and project folder. The server is started by StartServer rather than
// SetUp, so every test can choose its own credential lines. TearDown then requires the program to
// end with code 0, so a crash in any test fails it.
class SSLWebServerTest : public ::testing::Test {
 protected:
  // sslLines: the [WebServer] SSL.* lines beyond Start and Port.
  void StartServer(const std::string& sslLines) {
    fs::create_directories(project.Folder() / "certs");
    // The credentials are written into the certs folder, which must exist first; the optional is
    // filled only here.
    credentials.emplace((project.Folder() / "certs").string());
    // The pid goes into ProjectID so two test processes running at once differ. FindFreePort=1
    // lets the fixed ports 18080 and 18443 be replaced when they are busy, which is why the real
    // ports are read back from the pid file below.
    project.WriteIni("[Main]\r\nProjectID=ssl-" + std::to_string(::getpid()) +
                     "\r\nPIDFile=##QUORVEL_PATH##\\app.pid\r\n[WebServer]\r\nStart=1\r\nPort=18080\r\nFindFreePort=1\r\n"
                     "Disconnect=0\r\nSSL.Start=1\r\nSSL.Port=18443\r\n" + sslLines +
                     "LogLevel=2\r\nLogPath=##QUORVEL_PATH##\\web.log\r\n");
    WriteFile(project.Folder() / "www/docs/readme.txt", "hello");
    // 3 << 20 is 3145728 bytes of 'x', followed by "end", so a transfer cut short anywhere fails
    // the comparison.
    WriteFile(project.Folder() / "www/docs/large.bin", std::string(3 << 20, 'x') + "end");
    run.emplace(project.Start());
    // Start-up counts as done once the pid file shows the HTTPS port entry beginning with the
    // digit 1, as 18443 does.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(project.Folder() / "app.pid").find("SSLWEBSERVER_PORT=1") != std::string::npos; }));
    std::string pidFile = ReadFile(project.Folder() / "app.pid");
    httpPort = PublishedPort(pidFile, "QUORVEL_WEBSERVER_PORT");
    httpsPort = PublishedPort(pidFile, "QUORVEL_SSLWEBSERVER_PORT");
  }
  void TearDown() override { EXPECT_EQ(EndCleanly(run), 0); }
  platform::testing::ToolResult Curl(std::vector<std::string> args, const std::string& caFile = "cert.pem") {
    args.insert(args.begin(), {"curl", "-s", "--max-time", "10", "--cacert", credentials->Path(caFile), "--resolve",
                               "localhost:" + std::to_string(httpsPort) + ":127.0.0.1"});
    return RunTool(args, (project.Folder() / "curl.out").string());
  }
  // gnutls-cli sends a request for target and prints what comes back.
  platform::testing::ToolResult GnutlsGet(const std::string& priority, const std::string& target) {
    const fs::path request = project.Folder() / "request.txt";
    // Connection: close makes the server end the connection after the answer, so gnutls-cli
    // returns.
    WriteFile(request, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    // The request file is fed to gnutls-cli as its input; priority restricts which TLS versions it
    // offers.
    return RunTool({"gnutls-cli", "--x509cafile", credentials->Path("cert.pem"), "--port", std::to_string(httpsPort),
                    "--priority", priority, "localhost"},
                   (project.Folder() / "gnutls.out").string(), request.string());
  }
  std::string Url(const std::string& target) const { return "https://localhost:" + std::to_string(httpsPort) + target; }
  std::string Log() const { return ReadFile(project.Folder() / "web.log"); }

  TestHome home;
  ProjectFolder project{home, "site"};
  std::optional<TestCredentials> credentials;
  // Filled by StartServer; TearDown ends whatever run it holds.
  std::optional<ProgramRun> run;
  int httpPort = 0;
  int httpsPort = 0;
};

TEST_F(SSLWebServerTest, ServesTheSiteOverTlsWithKeepAliveAndOnlyModernVersions) {
  // The key file is encrypted, so the server can only load it with SSL.KeyPassword.
  StartServer(CredentialLines("cert.pem", "rsa8enc.key",
                              "SSL.KeyPassword=" + std::string(TestCredentials::kPassword) + "\r\n"));
  ASSERT_GT(httpsPort, 0);
  EXPECT_NE(httpsPort, httpPort);

  // Two requests on one connection: the second one reports no new connect.
  auto twice = Curl({"-w", " %{http_code} %{num_connects}\n", Url("/docs/readme.txt"), Url("/docs/readme.txt")});
  // Curl's -w format prints the status and the count of new connections after each body. Both URLs
  // go in one call, so a kept-alive connection shows "1" and then "0".
  EXPECT_EQ(twice.exitCode, 0) << twice.output;
  EXPECT_EQ(twice.output, "hello 200 1\nhello 200 0\n");

  // A body far larger than one TLS record or socket buffer arrives whole.
  auto large = Curl({"-o", (project.Folder() / "large.out").string(), "-w", "%{http_code}", Url("/docs/large.bin")});
  EXPECT_EQ(large.output, "200");
  EXPECT_EQ(ReadFile(project.Folder() / "large.out"), ReadFile(project.Folder() / "www/docs/large.bin"));

  // Another TLS implementation fetches a page with either version.
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    // Each priority string removes every version and adds back exactly one, so the two passes test
    // TLS 1.3 and TLS 1.2 separately.
    auto page = GnutlsGet(priority, "/docs/readme.txt");
    EXPECT_EQ(page.exitCode, 0) << priority << page.output;
    EXPECT_NE(page.output.find("HTTP/1.1 200 OK"), std::string::npos) << priority << page.output;
    EXPECT_NE(page.output.find("\r\n\r\nhello"), std::string::npos) << priority << page.output;
  }
  // TLS 1.1 must be refused during the handshake, before any HTTP answer appears.
  auto old = GnutlsGet("NORMAL:-VERS-ALL:+VERS-TLS1.1", "/docs/readme.txt");
  EXPECT_NE(old.output.find("Received alert [70]"), std::string::npos) << "protocol_version from the server: " << old.output;
  EXPECT_EQ(old.output.find("HTTP/1.1"), std::string::npos) << old.output;

  // Plain HTTP on the TLS port is closed, and the listener goes on serving.
  platform::testing::LoopbackClient plain(httpsPort);
  // A raw TCP client sends plain text where a TLS hello is expected.
  plain.Send("GET /docs/readme.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed());
  // A normal TLS fetch after the rejected one shows that the listener survived.
  EXPECT_EQ(Curl({Url("/docs/readme.txt")}).output, "hello");

  // Searched in the whole log written so far, including the key loading at start-up.
  EXPECT_EQ(Log().find(TestCredentials::kPassword), std::string::npos) << "the key password is never logged";
}

TEST_F(SSLWebServerTest, SendsIntermediatesAndDropsClientsThatStallTheHandshake) {
  // The chain file carries the intermediate certificate. A short handshake timeout lets the two
  // stalled clients below be dropped within the test's wait.
  StartServer(CredentialLines("chain.pem", "leaf.key", "SSL.HandshakeTimeout=300\r\n"));
  // The client knows only the root: the intermediate must come from the server.
  auto page = Curl({"-w", " %{http_code}", Url("/docs/readme.txt")}, "root.pem");
  EXPECT_EQ(page.exitCode, 0) << page.output;
  EXPECT_EQ(page.output, "hello 200");

  // Both clients connect before either wait starts, so the two stalls run at the same time.
  platform::testing::LoopbackClient silent(httpsPort);
  platform::testing::LoopbackClient halfHello(httpsPort);
  halfHello.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a hello cut short
  EXPECT_TRUE(silent.WaitClosed()) << "a client that sends nothing is dropped";
  EXPECT_TRUE(halfHello.WaitClosed()) << "a client that stops mid-handshake is dropped";
  // Served again after the dropped clients, trusting only the root.
  EXPECT_EQ(Curl({Url("/docs/readme.txt")}, "root.pem").output, "hello");
}

TEST_F(SSLWebServerTest, KeyThatCannotBeLoadedIsLoggedWithItsReason) {
  // ec.key does not belong to cert.pem. The server still starts and publishes its port, but it has
  // no certificate to offer.
  StartServer(CredentialLines("cert.pem", "ec.key"));
  EXPECT_TRUE(WaitFor([&] { return Log().find("unable to load its certificate") != std::string::npos; })) << Log();
  EXPECT_NE(Log().find("does not belong to the certificate"), std::string::npos) << Log();
  // Any TLS request now fails, so curl exits with a non-zero code.
  EXPECT_NE(Curl({Url("/docs/readme.txt")}).exitCode, 0) << "no certificate, no handshake";
}

// Checks that IsEnabled needs both Start and SSL.Start. Then checks that ConfigureBinding moves
// past a busy port and publishes only the HTTPS variables.
TEST(SSLWebServerServiceTest, EnabledOnlyWithBothSwitchesAndPublishesItsOwnPort) {
  TestHome home;
  const std::string file = (home.Temp() / "http.ini").string();
  struct Case {
    const char* lines;
    bool enabled;
  };
  const Case cases[] = {
      {"Start=1\nSSL.Start=1\n", true},
      {"Start=0\nSSL.Start=1\n", false},
      {"Start=1\nSSL.Start=0\n", false},
      {"Start=1\n", false},
  };
  for (const auto& test : cases) {
    WriteFile(file, std::string("[WebServer]\n") + test.lines);
    THTTPIni ini;
    ini.Load(file);
    TQuorvelServiceList list;
    TSSLWebServerService service(list);
    // Before Ini is set there is nothing to read, so the service reports disabled.
    EXPECT_FALSE(service.IsEnabled()) << "false without configuration";
    service.Ini = &ini;
    EXPECT_EQ(service.IsEnabled(), test.enabled) << test.lines;
  }

  // The first port is busy: the search takes a later one and publishes it under the HTTPS names only.
  auto busy = platform::TcpServer::OpenListener(*platform::SocketAddress::Parse("127.0.0.1", 0), 1);
  // Port 0 let the system choose a free port; getsockname reads the chosen port back. The listener
  // stays open to the end of the test, so that port stays busy.
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  ::getsockname(busy.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const int busyPort = ntohs(bound.sin_port);
  // SSL.CertFile names a file that does not exist. The port search must still finish, with the
  // missing file only logged.
  WriteFile(file, "[WebServer]\nStart=1\nSSL.Start=1\nSSL.IP=127.0.0.1\nSSL.Port=" + std::to_string(busyPort) +
                      "\nSSL.CertFile=" + (home.Temp() / "none.pem").string() + "\n");
  THTTPIni ini;
  ini.Load(file);
  TQuorvelServiceList list;
  TSSLWebServerService service(list);
  service.Ini = &ini;
  std::string logged;
  service.OnLog = [&](const void*, uint8_t, const std::string& text) { logged += text + "\n"; };
  service.ConfigureBinding();
  EXPECT_GT(service.Settings().ListenPort, busyPort);
  // The chosen port must lie within busyPort + 1 to busyPort + 1000.
  EXPECT_LE(service.Settings().ListenPort, busyPort + 1000);
  EXPECT_EQ(list.Variables.Value("QUORVEL_SSLWEBSERVER_PORT"), std::to_string(service.Settings().ListenPort));
  EXPECT_EQ(list.Variables.Value("PRODUCT_SSLWEBSERVER_PORT"), std::to_string(service.Settings().ListenPort));
  // Only the HTTPS names are set; the plain HTTP port variable stays absent.
  EXPECT_FALSE(list.Variables.Get("QUORVEL_WEBSERVER_PORT").has_value());
  EXPECT_NE(logged.find("none.pem cannot be opened"), std::string::npos) << logged;
}

}  // namespace
}  // namespace quorvel::testing
