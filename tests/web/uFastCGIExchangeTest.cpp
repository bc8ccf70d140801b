// One request between the server and a scripted FastCGI worker at the other end of a socket pair:
// well-behaved, slow, talkative, broken and hostile workers.
#include "web/uFastCGIExchange.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "WebTestSupport.h"
#include "web/uCGIInputFeed.h"
#include "web/uCGIResponseStream.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

using fastcgi::TRecordType;
using TOutcome = TFastCGIExchange::TOutcome;

// ---- the worker's side, written against the protocol by hand ------------------------------

struct TRecord {
  int type = 0;
  int requestId = 0;
  // Only the content; ReadRecord reads the padding separately and drops it.
  std::string content;
};

// Appends recv results until exactly count bytes are held, never asking for more than is still
// missing, so the bytes of the next record stay in the socket. A call cut short by a signal is
// retried. End of stream or an error returns false, leaving whatever arrived so far in into.
bool ReadExactly(int fd, std::string& into, size_t count) {
  into.clear();
  while (into.size() < count) {
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count - into.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

// Reads one record: the fixed 8-byte header, then its content and padding. Header byte 0 (the
// version) and byte 7 are ignored here. Returns false if the stream ends anywhere inside the
// record.
bool ReadRecord(int fd, TRecord& record) {
  std::string header;
  if (!ReadExactly(fd, header, 8)) return false;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(header[i]); };
  record.type = byte(1);
  // Bytes 2 and 3 hold the request id high byte first, so 0x00 0x01 gives 1. Bytes 4 and 5 give
  // the content length the same way, so 0x01 0x00 is 256.
  record.requestId = (byte(2) << 8) | byte(3);
  const size_t length = (static_cast<size_t>(byte(4)) << 8) | byte(5);
  std::string padding;
  // The padding is read and discarded so that the next read starts on the following header.
  return ReadExactly(fd, record.content, length) && ReadExactly(fd, padding, byte(6));
}

// What the worker was asked.
struct TRequestSeen {
  // Set only when every expected record arrived in order; any early return leaves it false.
  bool complete = false;
  bool keepConnection = false;
  std::vector<std::pair<std::string, std::string>> params;
  std::string body;
};

// Reads a begin-request record (type 1, 8 bytes of content), then the Params stream (type 4) and,
// if readBody is true, the body stream (type 5). Each stream is ended by a record with no content.
// With readBody false the body is left unread in the socket, as a worker that answers first would
// leave it.
TRequestSeen ReadRequest(int fd, bool readBody = true) {
  TRequestSeen seen;
  TRecord record;
  if (!ReadRecord(fd, record) || record.type != 1 || record.content.size() != 8) return seen;
  seen.keepConnection = (record.content[2] & 1) != 0;
  std::string params;
  do {
    // A do-while, because the empty record that ends the stream must also be read before the
    // name-value pairs are parsed from the joined content.
    if (!ReadRecord(fd, record) || record.type != 4) return seen;
    params += record.content;
  } while (!record.content.empty());
  if (!ParseFastCGINameValues(params, seen.params)) return seen;
  while (readBody) {
    if (!ReadRecord(fd, record) || record.type != 5) return seen;
    // An empty body record ends the stream; with an empty request body it is the only body record.
    if (record.content.empty()) break;
    seen.body += record.content;
  }
  seen.complete = true;
  return seen;
}

// Writes all of data, resuming after partial sends. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would end the test process.
void Send(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the server went away: nothing more to say
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

// Stdout stream records for request 1, without the empty record that ends the stream, so pieces
// can be concatenated. Callers append that end themselves or leave it out.
std::string Stdout(std::string_view data) {
  std::string wire;
  AppendFastCGIStream(wire, TRecordType::Stdout, 1, data);
  return wire;
}

// End-request content is 8 bytes: a four-byte application status (here zero), the protocol status
// at byte 4, and three reserved bytes. A protocolStatus of 2 lets a case report an overloaded
// worker.
std::string End(int protocolStatus = 0) {
  std::string wire;
  const char body[8] = {0, 0, 0, 0, static_cast<char>(protocolStatus), 0, 0, 0};
  AppendFastCGIRecord(wire, TRecordType::EndRequest, 1, std::string_view(body, 8));
  return wire;
}

// Waits until the server closes its end, reading whatever it still sends.
void DrainUntilClosed(int fd) {
  // Keeps reading until recv returns 0 or fails. Consuming what the server still writes, such as
  // the rest of a large body, keeps the server's sends from stalling on a full socket buffer while
  // the worker waits for the close.
  char buffer[65536];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// ---- the server's side ---------------------------------------------------------------------

struct TRun {
  // Filled from the exchange's accessors once Run returns. seen is written by the worker thread
  // and read only after the join.
  TOutcome outcome = TOutcome::Ended;
  bool reusable = false;
  bool answerStarted = false;
  bool requestWriteFailed = false;
  std::string errorOutput;
  bool errorTruncated = false;
  TRequestSeen seen;
  std::string clientBytes;  // what the HTTP client received
};

using TWorkerScript = std::function<void(int fd, TRequestSeen& seen)>;

// workerGoneFirst: the worker's end is closed before the exchange begins.
TRun RunExchange(const std::string& body, const TWorkerScript& worker,
                 std::chrono::milliseconds timeOut = std::chrono::milliseconds(5000), bool workerGoneFirst = false) {
  // client holds the connection the response stream writes to; its Finish at the end returns the
  // bytes an HTTP client got.
  webtest::TConnectionPair client;
  TQuorvelHTTPRequestInfo request;
  request.Command = "POST";
  request.Version = "HTTP/1.1";
  request.FormParams = body;
  request.QueryParams = "q=1";  // never part of what a FastCGI worker reads
  TQuorvelHTTPResponseInfo response(client.Connection.get());

  int ends[2];
  // ends[0] becomes the server's transport and ends[1] the worker's socket; each is owned by a
  // UniqueFd from here on.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
  auto transport = platform::MakePlainTransport(platform::UniqueFd(ends[0]));
  platform::UniqueFd workerEnd(ends[1]);
  TRun run;
  // Closing the worker end before the thread starts makes the thread do nothing, so a null worker
  // script is allowed in that mode.
  if (workerGoneFirst) workerEnd.Reset();
  // The thread captures run and workerEnd by reference; both outlive it because it is joined
  // before the function returns.
  std::thread workerThread([&] {
    if (workerEnd.Valid()) worker(workerEnd.Get(), run.seen);
  });

  {
    // The inner scope destroys the exchange, feed and stream before the transport is reset, so
    // nothing that uses the transport is left when the worker sees the close.
    TCGIResponseStream stream(*client.Connection, response, request);
    // The feed is told to give only the body, so the query string set above must not reach the
    // worker; the first test checks this by comparing sizes.
    TCGIInputFeed input(request, TCGIInputFeed::TContent::BodyOnly);
    const std::vector<std::string> variables = {"REQUEST_METHOD=POST",
                                                "CONTENT_LENGTH=" + std::to_string(body.size())};
    // The request head asks the worker to keep the connection (true). The deadline is fixed here
    // as now plus timeOut, e.g. 300 ms for the worker that never answers.
    TFastCGIExchange exchange(*transport, FastCGIRequestHead(variables, true), input, stream,
                              std::chrono::steady_clock::now() + timeOut);
    run.outcome = exchange.Run();
    // Only an ended exchange completes the client's answer; other outcomes leave it as far as it
    // got.
    if (run.outcome == TOutcome::Ended) stream.Finish();
    run.reusable = exchange.ConnectionReusable();
    run.answerStarted = exchange.AnswerStarted();
    run.requestWriteFailed = exchange.RequestWriteFailed();
    run.errorOutput = exchange.ErrorOutput();
    run.errorTruncated = exchange.ErrorOutputTruncated();
  }
  transport.reset();  // the worker sees the end of the connection
  // Without the reset, a worker still in DrainUntilClosed would never return and this join would
  // block.
  workerThread.join();
  run.clientBytes = client.Finish();
  return run;
}

// Gives the length, a colon and a 64-bit hash folding in every byte in order, with unsigned
// overflow wrapping. Equal results on both sides show that the body arrived complete and in order.
std::string Checksum(const std::string& data) {
  uint64_t sum = 1469598103934665603ull;
  for (unsigned char c : data) sum = (sum ^ c) * 1099511628211ull;
  return std::to_string(data.size()) + ":" + std::to_string(sum);
}

// Answers with the length and checksum of the body it read.
void EchoingWorker(int fd, TRequestSeen& seen) {
  // Reads the whole request, then answers with headers and the checksum as stdout. It ends the
  // stdout stream with an empty record, sends the end-request record, and waits for the close.
  seen = ReadRequest(fd);
  const std::string text = Checksum(seen.body);
  Send(fd, Stdout("Content-Type: text/plain\r\n\r\n") + Stdout(text));
  std::string end;
  AppendFastCGIStreamEnd(end, TRecordType::Stdout, 1);
  Send(fd, end + End());
  DrainUntilClosed(fd);
}

TEST(FastCGIExchangeTest, BodyGoesOutWholeAndTheAnswerComesBack) {
  // Size 0 sends an empty body stream, 10 fits one record, 65535 is the most content one record
  // holds, and 300 KiB needs at least five records of 65535 bytes.
  for (size_t size : {size_t{0}, size_t{10}, size_t{65535}, size_t{300 * 1024}}) {
    const std::string body = webtest::PatternBytes(size);
    const TRun run = RunExchange(body, EchoingWorker);
    EXPECT_EQ(run.outcome, TOutcome::Ended) << size;
    EXPECT_TRUE(run.seen.complete) << size;
    EXPECT_TRUE(run.seen.keepConnection);
    EXPECT_EQ(run.seen.body.size(), size) << "exactly CONTENT_LENGTH bytes, no query tail";
    EXPECT_TRUE(run.reusable) << size;
    EXPECT_NE(run.clientBytes.find("HTTP/1.1 200"), std::string::npos) << run.clientBytes.substr(0, 200);
    // The checksum must directly follow the blank line that ends the headers, that is, open the
    // body.
    EXPECT_NE(run.clientBytes.find("\r\n\r\n" + Checksum(body)), std::string::npos) << size;
  }
}

TEST(FastCGIExchangeTest, WorkersThatMisbehave) {
  // 2 MiB goes to the worker that answers without reading the body. Every case below expects the
  // connection not to be reused.
  const std::string bigBody = webtest::PatternBytes(2 * 1024 * 1024);
  struct Case {
    std::string name;
    std::string body;
    TWorkerScript worker;
    TOutcome outcome;
    bool reusable;
    bool answerStarted;
    // Only the worker that never answers shortens this, to 300 ms.
    std::chrono::milliseconds timeOut{5000};
  };
  const Case cases[] = {
      {"answers before it reads the body", bigBody,
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd, false);
         // No empty stdout record precedes End, and the body is drained only afterwards, yet the
         // outcome must be Ended.
         Send(fd, Stdout("Status: 413\r\n\r\ntoo big") + End());
         DrainUntilClosed(fd);
       },
       TOutcome::Ended, false, true},
      {"closes in the middle of its answer", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Headers and part of a body go out, then the socket is shut both ways with no end
         // record.
         Send(fd, Stdout("Content-Type: text/plain\r\n\r\npart of"));
         ::shutdown(fd, SHUT_RDWR);
       },
       TOutcome::WorkerLost, false, true},
      {"closes before it answers", "x",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         ::shutdown(fd, SHUT_RDWR);
       },
       TOutcome::WorkerLost, false, false},
      {"cuts a record in two", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Only the 8 header bytes and 4 bytes of content are sent, so the record is incomplete
         // when the socket is shut.
         Send(fd, Stdout("Content-Type: text/plain\r\n\r\nbody").substr(0, 12));
         ::shutdown(fd, SHUT_RDWR);
       },
       TOutcome::WorkerLost, false, true},
      {"speaks another version", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         std::string wire = Stdout("Content-Type: text/plain\r\n\r\n");
         // Byte 0 of the header is the protocol version.
         wire[0] = 2;
         Send(fd, wire);
         DrainUntilClosed(fd);
       },
       TOutcome::ProtocolError, false, true},
      {"answers for another request", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         std::string wire;
         // Request id 7, while the exchange's request is 1.
         AppendFastCGIRecord(wire, TRecordType::Stdout, 7, "Status: 200\r\n\r\n");
         Send(fd, wire);
         DrainUntilClosed(fd);
       },
       TOutcome::ProtocolError, false, true},
      {"sends a header without end", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Each line is 1012 bytes. The loop stops at 1037 lines, 1049444 bytes, with no blank
         // line ever ending the header.
         const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
         std::string header;
         while (header.size() < 1024 * 1024) header += line;
         Send(fd, Stdout(header));
         DrainUntilClosed(fd);
       },
       TOutcome::HeaderTooLarge, false, true},
      {"never answers", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Reads the request and stays silent. The 300 ms deadline ends the exchange, and the
         // transport reset afterwards lets the drain return.
         DrainUntilClosed(fd);
       },
       TOutcome::TimedOut, false, false, std::chrono::milliseconds(300)},
      {"sends bytes after the end", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Stray stdout after the end record: the exchange still counts as ended, but the
         // connection is not kept.
         Send(fd, Stdout("Content-Type: text/plain\r\n\r\nok") + End() + Stdout("stray"));
         DrainUntilClosed(fd);
       },
       TOutcome::Ended, false, true},
      {"ends the request as overloaded", "",
       [](int fd, TRequestSeen& seen) {
         seen = ReadRequest(fd);
         // Protocol status 2 with no stdout at all.
         Send(fd, End(2));
         DrainUntilClosed(fd);
       },
       TOutcome::Ended, false, true},
  };
  for (const Case& c : cases) {
    const TRun run = RunExchange(c.body, c.worker, c.timeOut);
    EXPECT_EQ(run.outcome, c.outcome) << c.name;
    EXPECT_EQ(run.reusable, c.reusable) << c.name;
    EXPECT_EQ(run.answerStarted, c.answerStarted) << c.name;
  }
}

TEST(FastCGIExchangeTest, AFloodOnStandardErrorIsKeptBounded) {
  const TRun run = RunExchange("", [](int fd, TRequestSeen& seen) {
    seen = ReadRequest(fd);
    std::string noise;
    // 4 MiB of stderr precede the answer. The kept error text must stop at kMaxErrorOutputBytes
    // with the truncation flag set, while the answer still reaches the client and the connection
    // stays reusable.
    AppendFastCGIStream(noise, TRecordType::Stderr, 1, std::string(4 * 1024 * 1024, 'e'));
    Send(fd, noise + Stdout("Content-Type: text/plain\r\n\r\nstill answered") + End());
    DrainUntilClosed(fd);
  });
  EXPECT_EQ(run.outcome, TOutcome::Ended);
  EXPECT_EQ(run.errorOutput.size(), TCGIAnswerSink::kMaxErrorOutputBytes);
  EXPECT_TRUE(run.errorTruncated);
  EXPECT_TRUE(run.reusable);
  EXPECT_NE(run.clientBytes.find("still answered"), std::string::npos);
}

TEST(FastCGIExchangeTest, AWorkerGoneBeforeTheRequestCannotHaveRunIt) {
  // No script, and the worker end closed first. Writing the request fails, which must show as
  // WorkerLost with requestWriteFailed set.
  const TRun run = RunExchange("body", nullptr, std::chrono::milliseconds(5000), true);
  EXPECT_EQ(run.outcome, TOutcome::WorkerLost);
  EXPECT_TRUE(run.requestWriteFailed);
  EXPECT_FALSE(run.answerStarted);
  EXPECT_FALSE(run.reusable);
}

}  // namespace
}  // namespace quorvel
