// The TLS layer: credential forms, and a TcpServer speaking TLS to real clients over loopback.
#include "platform/TlsTransport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>

#include "LoopbackClient.h"
#include "ToolRun.h"
#include "platform/TcpServer.h"

namespace quorvel::platform {
namespace {

using testing::LoopbackClient;
using testing::RunTool;
using testing::TestCredentials;

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quorvel-tls-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    credentials_ = new TestCredentials(folder_);
  }
  static void TearDownTestSuite() {
    delete credentials_;
    std::filesystem::remove_all(folder_);
  }
  static std::string Path(const std::string& name) { return credentials_->Path(name); }

  // A line-echo server over TLS on an ephemeral loopback port.
  void StartServer(std::chrono::milliseconds readTimeout = TcpServerSettings::kDefaultReadTimeout) {
    auto context = std::make_shared<TlsServerContext>();
    context->LoadCertificate(Path("cert.pem"), Path("rsa8.key"), "");
    server_.MakeTransport = MakeTlsTransportFactory(context);
    server_.Settings.ReadTimeout = readTimeout;
    server_.Settings.EventLoops = 1;
    server_.OnExecute = [](TcpConnection& connection) {
      const std::string line = connection.ReadLn();
      // "big" asks for more than any socket buffer holds, so writes end part way.
      connection.WriteLn(line == "big" ? std::string(kBigAnswer, 'x') : "echo " + line);
      return HandlerResult::KeepOpen;
    };
    server_.OnException = [this](TcpConnection*, const std::string& message) {
      reported_.Update([&](std::string& text) { text += message + "\n"; });
    };
    server_.SetBinding("127.0.0.1", 0);
    server_.SetActive(true);
  }
  void TearDown() override {
    if (server_.Active()) server_.SetActive(false);
  }
  testing::ToolResult Client(std::vector<std::string> extra) {
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_.ListeningPort()),
                                  "-CAfile", Path("cert.pem"), "-verify_return_error"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, Path("client.out"));
  }

  static constexpr size_t kBigAnswer = 8 << 20;
  static inline std::string folder_;
  testing::Watched<std::string> reported_;
  static inline TestCredentials* credentials_ = nullptr;
  TcpServer server_;
};

TEST_F(TlsTransportTest, CertificateAndKeyForms) {
  struct Case {
    const char* cert;
    const char* key;
    const char* password;
    bool loads;
  };
  const Case cases[] = {
      {"cert.pem", "rsa1.key", "", true},                               // PKCS#1 PEM
      {"cert.pem", "rsa8.key", "", true},                               // PKCS#8 PEM
      {"cert.pem", "rsa8enc.key", TestCredentials::kPassword, true},   // encrypted PKCS#8
      {"cert.pem", "rsa8enc.key", "wrong", false},
      {"cert.der", "rsa.der", "", true},                                // DER certificate and key
      {"ec.pem", "ec.key", "", true},                                   // EC
      {"cert.pem", "ec.key", "", false},                                // mismatched pair
      {"missing.pem", "rsa8.key", "", false},
      {"cert.pem", "missing.key", "", false},
      {"rsa8.key", "rsa8.key", "", false},                              // a key is no certificate
  };
  for (const auto& test : cases) {
    TlsServerContext context;
    bool loaded = true;
    std::string reason;
    try {
      context.LoadCertificate(Path(test.cert), Path(test.key), test.password);
    } catch (const TlsLoadError& error) {
      loaded = false;
      reason = error.what();
    }
    EXPECT_EQ(loaded, test.loads) << test.cert << " " << test.key << ": " << reason;
    EXPECT_EQ(context.HasCertificate(), test.loads);
    EXPECT_EQ(reason.find(TestCredentials::kPassword), std::string::npos) << "the password is never shown";
  }
}

TEST_F(TlsTransportTest, ModernVersionsServeAndOldOnesAreRefused) {
  StartServer();
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    auto result = Client({version});
    EXPECT_EQ(result.exitCode, 0) << version << result.output;
    EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Cipher is (NONE)"), std::string::npos) << result.output;
  }
  auto old = Client({"-tls1_1"});
  EXPECT_NE(old.exitCode, 0) << old.output;
  EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << "no session was agreed: " << old.output;
}

TEST_F(TlsTransportTest, SessionsAreResumed) {
  StartServer();
  ASSERT_EQ(Client({"-tls1_2", "-sess_out", Path("session")}).exitCode, 0);
  auto again = Client({"-tls1_2", "-sess_in", Path("session")});
  EXPECT_NE(again.output.find("Reused, TLSv1.2"), std::string::npos) << again.output;
}

TEST_F(TlsTransportTest, PlainTextAndStalledHandshakesEndWithoutHoldingTheServer) {
  StartServer(std::chrono::milliseconds(300));
  LoopbackClient plain(server_.ListeningPort());
  plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed()) << "plain HTTP fails the handshake and is closed";

  LoopbackClient silent(server_.ListeningPort());
  LoopbackClient halfHello(server_.ListeningPort());
  halfHello.Send(std::string("\x16\x03\x01\x02\x00", 5));  // a record header announcing a hello that never comes
  EXPECT_TRUE(silent.WaitClosed()) << "an idle connection ends at the first-request deadline";
  EXPECT_TRUE(halfHello.WaitClosed()) << "a stalled handshake ends at the same deadline";

  auto result = Client({"-tls1_3"});
  EXPECT_EQ(result.exitCode, 0) << "the server still serves: " << result.output;
}

// A TLS client in this process: SIGPIPE keeps its default action here, so a write to a gone peer
// that raised it would end the test run.
class InProcessClient {
 public:
  explicit InProcessClient(int port) : socket_(port), context_(SSL_CTX_new(TLS_client_method())) {
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, socket_.Fd());
  }
  ~InProcessClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  bool Handshake() { return SSL_connect(ssl_) == 1; }
  void Send(const std::string& text) { SSL_write(ssl_, text.data(), static_cast<int>(text.size())); }
  std::string Receive(size_t count) {
    std::string data(count, '\0');
    size_t have = 0;
    while (have < count) {
      const int got = SSL_read(ssl_, data.data() + have, static_cast<int>(count - have));
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    data.resize(have);
    return data;
  }
  // Gone without close_notify.
  void Drop() { socket_.Close(); }

 private:
  LoopbackClient socket_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
};

TEST_F(TlsTransportTest, LargeAnswersAndPeersThatVanishMidWayOrWithoutCloseNotify) {
  StartServer();
  {
    InProcessClient client(server_.ListeningPort());
    ASSERT_TRUE(client.Handshake());
    client.Send("big\n");
    EXPECT_EQ(client.Receive(kBigAnswer + 2), std::string(kBigAnswer, 'x') + "\r\n");
    client.Send("after\n");
    EXPECT_EQ(client.Receive(12), "echo after\r\n");
    client.Drop();
  }
  {
    InProcessClient client(server_.ListeningPort());
    ASSERT_TRUE(client.Handshake());
    client.Send("big\n");
    EXPECT_EQ(client.Receive(1000).size(), 1000u);
    client.Drop();  // while the server is still writing
  }
  auto result = Client({"-tls1_3"});
  EXPECT_EQ(result.exitCode, 0) << "the server still serves: " << result.output;
  EXPECT_EQ(reported_.Get(), "") << "a vanished peer is a quiet close";
}

}  // namespace
}  // namespace quorvel::platform
