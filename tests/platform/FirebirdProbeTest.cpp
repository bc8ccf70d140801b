// Whether a Firebird server answers: the opening request the probe sends, the decision on the
// first word of the answer, and the probe against listeners on the loopback address that answer
// as Firebird does, answer otherwise, or say nothing.
#include "platform/FirebirdProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using namespace std::string_literals;

uint32_t WordAt(const std::string& bytes, size_t index) {
  uint32_t word = 0;
  for (size_t i = 0; i < 4; ++i) word = (word << 8) | static_cast<uint8_t>(bytes[index * 4 + i]);
  return word;
}

TEST(FirebirdRequestTest, AnAttachOpeningOfferingTheServersOwnVersionInWholeWords) {
  const std::string request = FirebirdConnectRequest();
  ASSERT_EQ(request.size() % 4, 0u);
  EXPECT_EQ(WordAt(request, 0), 1u) << "op_connect";
  EXPECT_EQ(WordAt(request, 1), 19u) << "op_attach";
  // The last offer (five words) is protocol 13, the version of Firebird 3, weighted highest.
  const size_t words = request.size() / 4;
  EXPECT_EQ(WordAt(request, words - 5), 0x8000u | 13u);
  EXPECT_EQ(WordAt(request, words - 1), 4u);
}

struct AnswerCase {
  const char* name;
  std::string bytes;
  FirebirdAnswer expected;
};
void PrintTo(const AnswerCase& value, std::ostream* out) { *out << value.name; }

class FirebirdAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(FirebirdAnswerTest, OnlyAnOpeningsAnswerIsFirebird) {
  EXPECT_EQ(ClassifyFirebirdAnswer(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FirebirdAnswerTest,
    ::testing::Values(AnswerCase{"Accept", "\0\0\0\x03"s, FirebirdAnswer::Ready},
                      AnswerCase{"Reject", "\0\0\0\x04"s, FirebirdAnswer::Ready},
                      AnswerCase{"ContinueAuthentication", "\0\0\0\x5c\0\0\0\0"s, FirebirdAnswer::Ready},
                      AnswerCase{"AcceptWithData", "\0\0\0\x5e"s, FirebirdAnswer::Ready},
                      AnswerCase{"ConditionalAccept", "\0\0\0\x62"s, FirebirdAnswer::Ready},
                      // A web server, a mail server's greeting: something else holds the port.
                      AnswerCase{"HttpAnswer", "HTTP/1.1 400 Bad Request\r\n"s, FirebirdAnswer::NotFirebird},
                      AnswerCase{"SmtpGreeting", "220 "s, FirebirdAnswer::NotFirebird},
                      AnswerCase{"OtherOperation", "\0\0\0\x13"s, FirebirdAnswer::NotFirebird},
                      AnswerCase{"CutShort", "\0\0\0"s, FirebirdAnswer::NoAnswer}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

// A listener on a free loopback port that reads the request and sends answer (nothing: it stays
// silent until the probe gives up).
class Listener {
 public:
  explicit Listener(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[512];
      received_ = static_cast<size_t>(std::max<ssize_t>(::recv(client, buffer, sizeof buffer, 0), 0));
      if (!answer.empty()) ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::recv(client, buffer, sizeof buffer, 0);  // until the probe closes
      ::close(client);
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  size_t Received() const { return received_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  size_t received_ = 0;
  std::thread thread_;
};

TEST(FirebirdProbeTest, TellsAFirebirdAnswerFromAnotherProgramAndFromSilence) {
  constexpr auto kTimeout = std::chrono::milliseconds(500);
  {
    Listener firebird("\0\0\0\x5c\0\0\0\0"s);
    EXPECT_EQ(ProbeFirebird("127.0.0.1", firebird.Port(), kTimeout), FirebirdAnswer::Ready);
  }
  {
    Listener web("HTTP/1.1 400 Bad Request\r\n\r\n");
    EXPECT_EQ(ProbeFirebird("127.0.0.1", web.Port(), kTimeout), FirebirdAnswer::NotFirebird);
  }
  {
    Listener silent("");
    EXPECT_EQ(ProbeFirebird("127.0.0.1", silent.Port(), kTimeout), FirebirdAnswer::NoAnswer);
  }
  int closedPort = 0;
  {
    Listener gone("");
    closedPort = gone.Port();
  }
  EXPECT_EQ(ProbeFirebird("127.0.0.1", closedPort, kTimeout), FirebirdAnswer::NoAnswer);
}

}  // namespace
}  // namespace quorvel::platform
