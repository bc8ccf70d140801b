/*
 * Exercises TcpConnection over a real loopback pair. The fixture opens a listener on a
 * kernel-chosen port, connects a LoopbackClient, accepts the other end and wraps it in a plain
 * transport with test-length read and write timeouts. Tests send bytes from the client and check
 * line reading and its limit, header blocks, exact and to-close reads, and the error kinds for
 * timeout, reset and orderly close. They also check buffered, file and stream writes, and broken
 * pipes handled inside child processes. A transport that refuses sendfile checks the fallback
 * through plain writes, and deferred output is checked for order, its memory cap and flushing
 * before a read waits.
 */
#include "platform/TcpConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "LoopbackClient.h"
#include "platform/TcpServer.h"

namespace quorvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;

// A connected pair on loopback: a test client and the accepted side as a TcpConnection.
class TcpConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; LocalOf reads the chosen one back so the client can
    // connect to it.
    listener_ = TcpServer::OpenListener(*SocketAddress::Parse("127.0.0.1", 0), 4);
    client_.emplace(SocketAddress::LocalOf(listener_.Get()).Port());
    pollfd watch{listener_.Get(), POLLIN, 0};
    // Waits up to 5000 ms for the client's connection to be pending; any result but 1 means it
    // never arrived and accept4 would have nothing to take.
    ASSERT_EQ(::poll(&watch, 1, 5000), 1);
    // The accepted socket is made non-blocking and close-on-exec before TcpConnection takes
    // ownership of it.
    UniqueFd accepted(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    ASSERT_TRUE(accepted.Valid());
    connection_ = std::make_unique<TcpConnection>(MakePlainTransport(std::move(accepted)));
    // Both timeouts use the shared test patience so a broken test fails instead of hanging.
    connection_->SetReadTimeout(testing::kTestPatience);
    connection_->SetWriteTimeout(testing::kTestPatience);
  }

  LoopbackClient& Client() { return *client_; }
  TcpConnection& Connection() { return *connection_; }

  // Expects fn to throw a NetError and returns it.
  template <typename Fn>
  static NetError Failure(Fn&& fn) {
    try {
      fn();
    } catch (const NetError& error) {
      return error;
    }
    ADD_FAILURE() << "no NetError thrown";
    return NetError(NetErrorKind::Other, "none");
  }

  UniqueFd listener_;
  // Held in an optional because the client can only be built in SetUp, once the listener's port is
  // known.
  std::optional<LoopbackClient> client_;
  std::unique_ptr<TcpConnection> connection_;
};

// A file with known content, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char name[] = "/tmp/quorvel-tcp-XXXXXX";
    // mkstemp fills in the XXXXXX and opens the file. The loop writes again after a short write
    // and stops on zero or an error, which would leave the file shorter than content.
    const int fd = ::mkstemp(name);
    path_ = name;
    size_t written = 0;
    while (written < content.size()) {
      const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Example: i=1 gives 'h' and i=4 gives (28 % 26) 'c'. The i/251 term shifts the 26-letter cycle
// every 251 bytes, so i=251 gives (1757+1) % 26 = 16, 'q' instead of 'p'. Misplaced or repeated
// blocks therefore show up as a mismatch.
std::string PatternText(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// One ReadLn case: how many content bytes precede the terminator, which terminator follows, and
// whether the line must be accepted.
struct LineCase {
  size_t length;
  const char* terminator;
  bool accepted;
};

class ReadLnLimitTest : public TcpConnectionTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLnLimitTest, LineLengthLimitCountsContentWithoutTerminator) {
  const LineCase& c = GetParam();
  const std::string content(c.length, 'x');
  // The trailing "next" line proves that an accepted line consumed exactly its terminator and
  // nothing more.
  Client().Send(content + c.terminator + "next\r\n");
  if (c.accepted) {
    EXPECT_EQ(Connection().ReadLn(), content);
    EXPECT_EQ(Connection().ReadLn(), "next");
  } else {
    const NetError error = Failure([&] { Connection().ReadLn(); });
    EXPECT_EQ(error.kind, NetErrorKind::Other);
    EXPECT_STREQ(error.what(), "Max line length exceeded.");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ReadLnLimitTest,
    ::testing::Values(LineCase{TcpConnection::kMaxLineLength - 1, "\n", true},
                      LineCase{TcpConnection::kMaxLineLength, "\n", true},
                      LineCase{TcpConnection::kMaxLineLength, "\r\n", true},
                      LineCase{TcpConnection::kMaxLineLength + 1, "\n", false},
                      LineCase{TcpConnection::kMaxLineLength + 1, "\r\n", false},
                      LineCase{TcpConnection::kMaxLineLength * 3, "\r\n", false}));

TEST_F(TcpConnectionTest, OverlongLineWithoutLineFeedFailsWithoutWaitingForTheEnd) {
  // No line feed ever arrives, so ReadLn must fail once more than the limit is buffered instead of
  // waiting for a terminator until the timeout.
  Client().Send(std::string(TcpConnection::kMaxLineLength + 2, 'x'));
  EXPECT_STREQ(Failure([&] { Connection().ReadLn(); }).what(), "Max line length exceeded.");
}

TEST_F(TcpConnectionTest, ReadLnKeepsInnerCarriageReturnsAndJoinsPieces) {
  Client().Send("GET /a\rb HT");
  // The rest arrives from another thread, so ReadLn must wait and join two segments. Only the
  // final CR before LF is dropped, and the lone "\n" that follows yields an empty line.
  std::thread late([this] { Client().Send("TP/1.1\r\n\n"); });
  EXPECT_EQ(Connection().ReadLn(), "GET /a\rb HTTP/1.1");
  EXPECT_EQ(Connection().ReadLn(), "");
  late.join();
}

TEST_F(TcpConnectionTest, HeaderLinesStopAtEmptyLineAndLeaveTheBody) {
  Client().Send("Host: x\r\nContent-Length: 5\r\n\r\nhello");
  // Reading stops at the blank line and consumes it, leaving the five body bytes buffered for
  // ReadBytes.
  const std::vector<std::string> lines = Connection().ReadHeaderLines();
  EXPECT_EQ(lines, (std::vector<std::string>{"Host: x", "Content-Length: 5"}));
  EXPECT_EQ(Connection().ReadBytes(5), "hello");
}

TEST_F(TcpConnectionTest, EndlessHeaderBlockIsRefused) {
  Client().Send("A: 1\r\nB: 2\r\nC: 3\r\n\r\n");
  // With a cap of two lines, the third header line is refused before the blank line is ever
  // reached.
  const NetError error = Failure([&] { Connection().ReadHeaderLines(2); });
  EXPECT_EQ(error.kind, NetErrorKind::Other);
}

// A kept connection frees its buffers between requests: unread bytes must survive that, and the
// next request (in pieces, or longer than one read) must read as if nothing had been freed.
TEST_F(TcpConnectionTest, ReleasingIdleBuffersKeepsUnreadBytesAndLaterReadsWork) {
  Client().Send("one\ntw");
  // After "one" is read, "tw" stays buffered, and the release must keep it.
  EXPECT_EQ(Connection().ReadLn(), "one");
  Connection().ReleaseIdleBuffers();
  EXPECT_TRUE(Connection().HasBufferedInput());
  Client().Send("o\nthree\n");
  EXPECT_EQ(Connection().ReadLn(), "two");
  EXPECT_EQ(Connection().ReadLn(), "three");
  Connection().ReleaseIdleBuffers();
  // Everything has been read, so this release leaves nothing behind.
  EXPECT_FALSE(Connection().HasBufferedInput());

  // A line of exactly the maximum length, split at byte 100 across two sends, makes the released
  // buffers grow again over several reads.
  const std::string longLine = PatternText(TcpConnection::kMaxLineLength);
  Client().Send(longLine.substr(0, 100));
  std::thread late([&] { Client().Send(longLine.substr(100) + "\nfour\n"); });
  EXPECT_EQ(Connection().ReadLn(), longLine);
  EXPECT_EQ(Connection().ReadLn(), "four");
  late.join();
  Connection().ReleaseIdleBuffers();
  Client().Send("five\n");
  EXPECT_EQ(Connection().ReadLn(), "five");
}

TEST_F(TcpConnectionTest, ReadBytesFillsFromSeveralSegmentsAndSeesEarlyClose) {
  const std::string body = PatternText(300000);
  std::thread sender([&] {
    Client().Send(body);
    // The close after "tail" means the later 10-byte read finds only 4 bytes, then the end of the
    // stream, which must be reported as ClosedGracefully.
    Client().Send("tail");
    Client().Close();
  });
  std::string got(body.size(), '\0');
  Connection().ReadBytes(got.data(), got.size());
  EXPECT_EQ(got, body);
  const NetError error = Failure([&] { Connection().ReadBytes(10); });
  EXPECT_EQ(error.kind, NetErrorKind::ClosedGracefully);
  sender.join();
}

TEST_F(TcpConnectionTest, ReadToCloseReturnsAllUpToItsCap) {
  Client().Send("line\r\nrest of the body");
  Client().Close();
  EXPECT_EQ(Connection().ReadLn(), "line");
  // "rest of the body" is exactly 16 bytes, so a cap equal to the remaining length is still
  // accepted.
  EXPECT_EQ(Connection().ReadToClose(16), "rest of the body");
}

TEST_F(TcpConnectionTest, ReadToCloseBeyondItsCapFails) {
  Client().Send("0123456789");
  Client().Close();
  // Ten bytes against a cap of nine: one byte over is enough to fail.
  const NetError error = Failure([&] { Connection().ReadToClose(9); });
  EXPECT_EQ(error.kind, NetErrorKind::Other);
}

TEST_F(TcpConnectionTest, SilentPeerHitsTheReadTimeout) {
  Connection().SetReadTimeout(100ms);
  // The line has no LF, so ReadLn can only wait, and 100 ms of silence must end as Timeout.
  Client().Send("partial line");
  const NetError error = Failure([&] { Connection().ReadLn(); });
  EXPECT_EQ(error.kind, NetErrorKind::Timeout);
}

TEST_F(TcpConnectionTest, ErrorsTellResetFromOrderlyClose) {
  // The test expects the abortive close to reach the server as ECONNRESET, reported as
  // SocketError, and the connection to count as no longer connected.
  Client().Abort();
  const NetError reset = Failure([&] { Connection().ReadLn(); });
  EXPECT_EQ(reset.kind, NetErrorKind::SocketError);
  EXPECT_EQ(reset.code, ECONNRESET);
  EXPECT_TRUE(reset.IsConnectionReset());
  EXPECT_FALSE(Connection().Connected());
}

TEST_F(TcpConnectionTest, OrderlyCloseMidLineIsClosedGracefully) {
  // A close in the middle of a line is an orderly end (ClosedGracefully), not a reset.
  Client().Send("no end");
  Client().Close();
  const NetError closed = Failure([&] { Connection().ReadLn(); });
  EXPECT_EQ(closed.kind, NetErrorKind::ClosedGracefully);
  EXPECT_FALSE(closed.IsConnectionReset());
}

TEST_F(TcpConnectionTest, WriteBufferHoldsEverythingUntilClosed) {
  Connection().OpenWriteBuffer();
  Connection().WriteLn("HTTP/1.1 200 OK");
  Connection().WriteLn("Content-Length: 2");
  Connection().WriteLn();
  Connection().Write("ok");
  // Nothing may reach the client while the buffer is open; the expected text shows that WriteLn
  // ends each line with CRLF.
  EXPECT_FALSE(Client().HasInput());
  Connection().CloseWriteBuffer();
  const std::string expected = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  EXPECT_EQ(Client().ReadExactly(expected.size()), expected);
}

TEST_F(TcpConnectionTest, WriteBufferSendsWhenItPassesItsThreshold) {
  Connection().OpenWriteBuffer(8);
  Connection().Write("0123");
  EXPECT_FALSE(Client().HasInput());
  // Four held bytes plus six make 10, past the threshold of 8, so all ten leave together and in
  // order.
  Connection().Write("456789");
  EXPECT_EQ(Client().ReadExactly(10), "0123456789");
  Connection().CloseWriteBuffer();
}

TEST_F(TcpConnectionTest, WriteFileSendsWholeFileAfterBufferedHeader) {
  const std::string content = PatternText(3 * 1024 * 1024 + 17);
  TempFile file(content);
  std::string received;
  // The reader runs at the same time, so a file far larger than the socket buffers can be fully
  // written while it drains.
  std::thread reader([&] { received = Client().ReadExactly(7 + content.size()); });
  Connection().OpenWriteBuffer();
  Connection().Write("HEADER\n");
  Connection().WriteFile(file.Path());
  Connection().CloseWriteBuffer();
  reader.join();
  EXPECT_EQ(received, "HEADER\n" + content);
}

TEST_F(TcpConnectionTest, WriteFileOfARangeSendsThatRange) {
  TempFile file("0123456789");
  UniqueFd fd(::open(file.Path().c_str(), O_RDONLY | O_CLOEXEC));
  // Offset 3 and length 4 of "0123456789" select "3456".
  Connection().WriteFile(fd.Get(), 3, 4);
  EXPECT_EQ(Client().ReadExactly(4), "3456");
}

TEST_F(TcpConnectionTest, WriteStreamSendsWhatRemainsInTheStream) {
  const std::string content = PatternText(150 * 1024);
  std::istringstream stream(content);
  // ignore moves the stream position past 10 bytes, and WriteStream must send only from there.
  stream.ignore(10);
  std::string received;
  std::thread reader([&] { received = Client().ReadExactly(content.size() - 10); });
  Connection().WriteStream(stream);
  reader.join();
  EXPECT_EQ(received, content.substr(10));
}

TEST_F(TcpConnectionTest, FileShorterThanAnnouncedBreaksTheConnection) {
  TempFile file("short");
  UniqueFd fd(::open(file.Path().c_str(), O_RDONLY | O_CLOEXEC));
  // The file holds 5 bytes but 1000 are announced; the shortfall is reported as Other and the
  // connection is dropped.
  const NetError error = Failure([&] { Connection().WriteFile(fd.Get(), 0, 1000); });
  EXPECT_EQ(error.kind, NetErrorKind::Other);
  EXPECT_FALSE(Connection().Connected());
}

TEST_F(TcpConnectionTest, AddressesOfBothEnds) {
  EXPECT_EQ(Connection().PeerIP(), "127.0.0.1");
  EXPECT_EQ(Connection().LocalIP(), "127.0.0.1");
  EXPECT_EQ(Connection().LocalPort(), SocketAddress::LocalOf(listener_.Get()).Port());
  // The server's peer port is the client socket's own local port.
  EXPECT_EQ(Connection().PeerPort(), SocketAddress::LocalOf(Client().Fd()).Port());
}

TEST_F(TcpConnectionTest, DisconnectSendsBufferedBytesEndsTheStreamAndRefusesMore) {
  Connection().OpenWriteBuffer();
  Connection().Write("bye");
  // Disconnect must send the buffered "bye" first, then end the stream; writing afterwards fails
  // with Other.
  Connection().Disconnect();
  EXPECT_FALSE(Connection().Connected());
  EXPECT_EQ(Client().ReadUntilClose(), "bye");
  const NetError error = Failure([&] { Connection().Write("more"); });
  EXPECT_EQ(error.kind, NetErrorKind::Other);
}

TEST_F(TcpConnectionTest, HalfClosedPeerStillCountsAsConnected) {
  ::shutdown(Client().Fd(), SHUT_WR);
  EXPECT_EQ(Connection().ReadToClose(10), "");
  EXPECT_TRUE(Connection().Connected());
  Connection().Write("answer");
  EXPECT_EQ(Client().ReadExactly(6), "answer");
}

// Runs in a child process: the peer closes, then we write until the kernel answers EPIPE, the
// case that raises SIGPIPE. Exit code 0 means the error arrived as a NetError and we survived.
template <typename WriteOnce>
void ExpectBrokenPipeWithoutSignal(TcpConnection& connection, LoopbackClient& client, WriteOnce writeOnce) {
  // Early writes may still succeed into socket buffers before the kernel reports the closed peer,
  // hence up to 1000 attempts. Exit 2 means the wrong error and 3 means no error at all, while an
  // undelivered-to-handler SIGPIPE would kill the child outright.
  client.Close();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    try {
      writeOnce(connection);
    } catch (const NetError& error) {
      _exit(error.kind == NetErrorKind::SocketError && error.code == EPIPE ? 0 : 2);
    }
  }
  _exit(3);
}

class TcpConnectionSigpipeTest : public TcpConnectionTest {
 protected:
  void SetUp() override {
    // The "threadsafe" style re-runs the test binary for the death test child, so the child
    // repeats SetUp and has its own connection pair; the flag must be set before that.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TcpConnectionTest::SetUp();
  }
  // Under the default action SIGPIPE ends the process, so the child reaches _exit(0) only if the
  // write keeps the signal from being delivered.
  static void RestoreDefaultSigpipe() { ::signal(SIGPIPE, SIG_DFL); }
};

TEST_F(TcpConnectionSigpipeTest, WriteToVanishedPeerRaisesErrorNotSignal) {
  EXPECT_EXIT(
      {
        RestoreDefaultSigpipe();
        ExpectBrokenPipeWithoutSignal(Connection(), Client(), [](TcpConnection& c) { c.Write("data"); });
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(TcpConnectionSigpipeTest, SendFileToVanishedPeerRaisesErrorNotSignal) {
  TempFile file(PatternText(64 * 1024));
  EXPECT_EXIT(
      {
        RestoreDefaultSigpipe();
        ExpectBrokenPipeWithoutSignal(Connection(), Client(), [&file](TcpConnection& c) { c.WriteFile(file.Path()); });
      },
      ::testing::ExitedWithCode(0), "");
}

// A server worker keeps SIGPIPE blocked for good: the broken pipe still arrives as an error, and
// the signal it raised is taken back rather than left pending on the thread.
TEST_F(TcpConnectionSigpipeTest, SendFileOnAThreadKeepingSigpipeBlockedLeavesNothingPending) {
  TempFile file(PatternText(64 * 1024));
  EXPECT_EXIT(
      {
        RestoreDefaultSigpipe();
        KeepSigpipeBlockedOnThisThread();
        Client().Close();
        for (int attempt = 0; attempt < 1000; ++attempt) {
          try {
            Connection().WriteFile(file.Path());
          } catch (const NetError& error) {
            // A blocked SIGPIPE would stay pending rather than kill; sigpending exposes it, and
            // exit 4 reports one left behind.
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) _exit(4);
            _exit(error.kind == NetErrorKind::SocketError && error.code == EPIPE ? 0 : 2);
          }
        }
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

// Stands in for a layer (TLS) that cannot put file bytes on the wire unchanged.
class NoSendFileTransport final : public NetTransport {
 public:
  explicit NoSendFileTransport(UniqueFd socket) : inner_(std::move(socket)) {}
  int Handle() const override { return inner_.Handle(); }
  IoResult Read(void* buffer, size_t size) override { return inner_.Read(buffer, size); }
  IoResult Write(const void* data, size_t size, bool more) override { return inner_.Write(data, size, more); }
  size_t Pending() const override { return 0; }
  void Shutdown() override { inner_.Shutdown(); }
  bool CanSendFile() const override { return false; }
  IoResult SendFile(int, off_t, size_t) override { throw std::logic_error("sendfile used on a transport that forbids it"); }

 private:
  PlainSocketTransport inner_;
};

TEST_F(TcpConnectionTest, TransportWithoutSendFileGetsTheFileThroughWrite) {
  const std::string content = PatternText(200 * 1024);
  TempFile file(content);
  // dup gives the new transport its own descriptor, so the socket stays open when reset destroys
  // the old connection and closes the old copy.
  UniqueFd second(::dup(connection_->Handle()));
  connection_.reset(new TcpConnection(std::make_unique<NoSendFileTransport>(std::move(second))));
  std::string received;
  std::thread reader([&] { received = Client().ReadExactly(content.size()); });
  Connection().WriteFile(file.Path());
  reader.join();
  EXPECT_EQ(received, content);
}

}  // namespace
}  // namespace quorvel::platform

namespace quorvel::platform {
namespace {

// Deferred output: nothing waits for a peer that does not read, the bytes leave in the order
// they were written (bytes, a file range, bytes), and the file range resumes where it stopped,
// through sendfile or, on a transport that changes the bytes, through plain writes.
class DeferredOutputTest : public TcpConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DeferredOutputTest, WritesToAPeerThatDoesNotReadAreKeptAndLeaveInOrder) {
  // true keeps the plain transport and its sendfile path; false swaps in NoSendFileTransport so
  // the file range goes through Write.
  const bool sendfileTransport = GetParam();
  if (!sendfileTransport) {
    UniqueFd second(::dup(connection_->Handle()));
    connection_.reset(new TcpConnection(std::make_unique<NoSendFileTransport>(std::move(second))));
  }
  const std::string head = PatternText(300 * 1024);
  const std::string file = PatternText(8 * 1024 * 1024 + 13);
  TempFile stored(file);
  Connection().SetDeferredWrites(true);
  Connection().Write(head.substr(0, 1000));
  Connection().Write(head.substr(1000));  // fills the socket: kept, nobody waits
  {
    UniqueFd opened(::open(stored.Path().c_str(), O_RDONLY | O_CLOEXEC));
    // The range starts at byte 5 and runs to the end of the file.
    Connection().WriteFile(opened.Get(), 5, file.size() - 5);
  }  // the caller's descriptor closes: the deferred range keeps its own
  Connection().Write("tail");
  EXPECT_TRUE(Connection().HasDeferredOutput());

  std::string received;
  // Expected total: 300 KiB of head, the file minus its first 5 bytes, and 4 bytes of "tail".
  std::thread reader([&] { received = Client().ReadExactly(head.size() + file.size() - 5 + 4); });
  for (;;) {
    // SendDeferred is called until it reports Done; in between, the loop waits up to 5 s for the
    // socket to become writable.
    const IoResult sent = Connection().SendDeferred();
    if (sent.status == IoStatus::Done) break;
    pollfd watch{Connection().Handle(), POLLOUT, 0};
    ASSERT_EQ(::poll(&watch, 1, 5000), 1);
  }
  reader.join();
  EXPECT_FALSE(Connection().HasDeferredOutput());
  ASSERT_EQ(received.size(), head.size() + file.size() - 5 + 4);
  EXPECT_TRUE(received.compare(0, head.size(), head) == 0);
  // The file part is compared against the stored content starting at its offset 5.
  EXPECT_TRUE(received.compare(head.size(), file.size() - 5, file, 5) == 0);
  EXPECT_EQ(received.substr(received.size() - 4), "tail");
}

INSTANTIATE_TEST_SUITE_P(Transports, DeferredOutputTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           // Names the two instances after the path under test instead of a bare
                           // index.
                           return param.param ? std::string("Sendfile") : std::string("PlainWrites");
                         });

// A handler that reads after writing (an interim answer, then the body it asked for) must not
// wait for input while its answer waits unsent.
TEST_F(TcpConnectionTest, AReadThatMustWaitSendsWhatWasDeferredFirst) {
  Connection().SetDeferredWrites(true);
  const std::string big = PatternText(4 * 1024 * 1024);
  // Half the deferred cap is kept without waiting. The peer answers only after receiving all of
  // it, so ReadLn must send the deferred bytes before it waits, or both sides would wait forever.
  Connection().Write(big.substr(0, TcpConnection::kMaxDeferredBytes / 2));
  std::thread peer([&] {
    const std::string got = Client().ReadExactly(TcpConnection::kMaxDeferredBytes / 2);
    if (got.size() == TcpConnection::kMaxDeferredBytes / 2) Client().Send("go\n");
  });
  EXPECT_EQ(Connection().ReadLn(), "go");
  peer.join();
}

// Beyond the memory cap a write waits for the peer as without deferral, so a program streaming
// its output is held back by the client instead of filling memory; nothing is lost or reordered,
// and a disconnect sends what is still deferred before it ends the stream.
TEST_F(TcpConnectionTest, DeferredBytesStopAtTheirCapAndFurtherWritesWait) {
  Connection().SetDeferredWrites(true);
  constexpr int kBlocks = 256;
  std::string expected;
  // 256 blocks of 64 KiB + i bytes total 16 MiB + 32640 (0+1+…+255). The differing lengths make
  // any misplaced block shift the whole stream.
  for (int i = 0; i < kBlocks; ++i) expected += PatternText(64 * 1024 + static_cast<size_t>(i));
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t at = 0, i = 0; i < kBlocks; ++i) {
      const size_t size = 64 * 1024 + i;
      Connection().Write(std::string_view(expected).substr(at, size));
      at += size;
      // Published only after each Write returns, so it shows how far the writer got while nobody
      // reads.
      written = at;
    }
    Connection().Disconnect();
  });
  std::this_thread::sleep_for(300ms);
  // After 300 ms with no reader, at least one write must still be waiting at the cap.
  EXPECT_LT(written.load(), expected.size()) << "every write returned although nobody read";
  // Reading to the close also checks that Disconnect sent everything still deferred before ending
  // the stream.
  const std::string received = Client().ReadUntilClose();
  writer.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

}  // namespace
}  // namespace quorvel::platform
