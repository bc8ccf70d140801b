// The TLS layer: credential forms, and a TcpServer speaking TLS to real clients over loopback.
#include "platform/TlsTransport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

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
  void StartServer(std::chrono::milliseconds handshakeTimeout = TcpServerSettings::kDefaultHandshakeTimeout,
                   const std::string& cert = "cert.pem", const std::string& key = "rsa8.key") {
    auto context = std::make_shared<TlsServerContext>();
    context->LoadCertificate(Path(cert), Path(key), "");
    server_.MakeTransport = MakeTlsTransportFactory(context);
    server_.Settings.HandshakeTimeout = handshakeTimeout;
    server_.Settings.EventLoops = 1;
    server_.OnExecute = [](TcpConnection& connection) {
      const std::string line = connection.ReadLn();
      if (line == "quit") return HandlerResult::Close;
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
  testing::ToolResult Client(std::vector<std::string> extra, const std::string& caFile = "cert.pem") {
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_.ListeningPort()),
                                  "-CAfile", Path(caFile), "-verify_return_error"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, Path("client.out"));
  }
  // A client that asks the server to close and reads until it does, so whatever the server sends
  // after the handshake (TLS 1.3 session tickets) has arrived before it ends.
  testing::ToolResult ClientUntilClosed(std::vector<std::string> extra) {
    std::ofstream(Path("quit.txt")) << "quit\n";
    std::vector<std::string> args{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server_.ListeningPort()),
                                  "-CAfile", Path("cert.pem"), "-verify_return_error", "-ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, Path("client.out"), Path("quit.txt"));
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
      {"cert.pem", "rsa8enc.key", "", false},                           // encrypted, no password set
      {"cert.pem", "rsa1enc.key", TestCredentials::kPassword, true},   // encrypted PKCS#1 PEM
      {"cert.pem", "rsa1enc.key", "wrong", false},
      {"cert.der", "rsa.der", "", true},                                // DER certificate, PKCS#1 DER key
      {"cert.der", "rsa8.der", "", true},                               // PKCS#8 DER key
      {"ec.pem", "ec.key", "", true},                                   // EC
      {"ec.pem", "ec.der", "", true},                                   // EC, DER key
      {"chain.pem", "leaf.key", "", true},                              // certificate and intermediate
      {"chain.pem", "intermediate.key", "", false},                     // the key must fit the first one
      {"cert.pem", "ec.key", "", false},                                // mismatched pair
      {"missing.pem", "rsa8.key", "", false},
      {"cert.pem", "missing.key", "", false},
      {"rsa8.key", "rsa8.key", "", false},                              // a key is no certificate
      {"cert.pem", "cert.pem", "", false},                              // a certificate is no key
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
  // Old versions: the client's security level is lowered so that it really offers them, and the
  // protocol_version alert (70) shows that the refusal came from the server.
  for (const char* version : {"-tls1", "-tls1_1"}) {
    auto old = Client({version, "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_NE(old.exitCode, 0) << version << old.output;
    EXPECT_NE(old.output.find("alert protocol version"), std::string::npos) << version << old.output;
    EXPECT_NE(old.output.find("Cipher is (NONE)"), std::string::npos) << "no session was agreed: " << old.output;
  }
}

TEST_F(TlsTransportTest, SessionsAreResumed) {
  StartServer();
  const std::pair<const char*, const char*> versions[] = {{"-tls1_2", "Reused, TLSv1.2"}, {"-tls1_3", "Reused, TLSv1.3"}};
  for (const auto& [option, reused] : versions) {
    ASSERT_EQ(ClientUntilClosed({option, "-sess_out", Path("session")}).exitCode, 0) << option;
    auto again = ClientUntilClosed({option, "-sess_in", Path("session")});
    EXPECT_NE(again.output.find(reused), std::string::npos) << again.output;
  }
}

TEST_F(TlsTransportTest, IntermediateCertificatesAreSentWithTheServerCertificate) {
  StartServer(TcpServerSettings::kDefaultHandshakeTimeout, "chain.pem", "leaf.key");
  auto result = Client({"-tls1_3", "-showcerts"}, "root.pem");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Verify return code: 0 (ok)"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find("1 s:CN = Quorvel Test Intermediate"), std::string::npos) << result.output;

  server_.SetActive(false);
  StartServer(TcpServerSettings::kDefaultHandshakeTimeout, "leaf.pem", "leaf.key");
  auto alone = Client({"-tls1_3"}, "root.pem");
  EXPECT_NE(alone.exitCode, 0) << "without the intermediate the root alone cannot verify: " << alone.output;
}

TEST_F(TlsTransportTest, PlainTextAndStalledHandshakesEndAtTheHandshakeTimeout) {
  // The read time-out stays at its long default: only the handshake time-out can end these.
  StartServer(std::chrono::milliseconds(300));
  LoopbackClient plain(server_.ListeningPort());
  plain.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(plain.WaitClosed()) << "plain HTTP fails the handshake and is closed";

  LoopbackClient silent(server_.ListeningPort());
  LoopbackClient halfHello(server_.ListeningPort());
  halfHello.Send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));  // a hello cut short
  EXPECT_TRUE(silent.WaitClosed()) << "a client that sends nothing is dropped";
  EXPECT_TRUE(halfHello.WaitClosed()) << "a client that stops mid-handshake is dropped";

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
  // Holds back sending while on, so several TLS records leave in one segment when it goes off.
  void Cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(socket_.Fd(), IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
  }

 private:
  LoopbackClient socket_;
  SSL_CTX* context_;
  SSL* ssl_ = nullptr;
};

TEST_F(TlsTransportTest, RecordsThatArriveTogetherAreAllServed) {
  StartServer();
  InProcessClient client(server_.ListeningPort());
  ASSERT_TRUE(client.Handshake());
  // Two requests in one record, then two records in one segment: the second of each is already
  // inside the TLS layer when the first is answered, and the socket will not signal it again.
  client.Send("one\ntwo\n");
  EXPECT_EQ(client.Receive(20), "echo one\r\necho two\r\n");
  client.Cork(true);
  client.Send("three\n");
  client.Send("four\n");
  client.Cork(false);
  EXPECT_EQ(client.Receive(23), "echo three\r\necho four\r\n");
}

TEST_F(TlsTransportTest, AnEstablishedConnectionOutlivesTheHandshakeTimeout) {
  constexpr std::chrono::milliseconds kHandshakeTimeout{200};
  StartServer(kHandshakeTimeout);
  InProcessClient client(server_.ListeningPort());
  ASSERT_TRUE(client.Handshake());
  // Quiet for longer than the handshake may take: the wait for a request has its own time-out.
  std::this_thread::sleep_for(kHandshakeTimeout * 3);
  client.Send("late\n");
  EXPECT_EQ(client.Receive(11), "echo late\r\n");
}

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
