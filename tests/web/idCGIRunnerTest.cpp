/*
 * Runs TidCGIRunner inside a live TQuorvelHTTPServer on a free loopback port. Each request passes
 * through the server to Dispatch, which turns the URL into a script under the fixture folder plus
 * an interpreter command and hands both to the runner's Execute. Tests send raw bytes through
 * TClient, mostly via Exchange, and decode the reply with ParseWireAnswer; fixtures that dump
 * their environment are read with ParseDump. The runner passes the scratch folder and a pid file
 * path to the fixtures through its custom environment, and tests use that file and /proc to check
 * that programs started, ended and left no descriptors open.
 */
#include "web/idCGIRunner.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "WebTestSupport.h"
#include "platform/ProcessEnvironment.h"
#include "platform/Strings.h"
#include "web/uQuorvelHTTPServer.h"
#include "web/uRemoteHostName.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

using webtest::PatternBytes;
using webtest::ScratchFolder;

// Fixed interpreter paths; only php-cgi is checked for and skipped when absent, so perl and sh
// must exist at these places.
constexpr const char* kPerl = "/usr/bin/perl";
constexpr const char* kShell = "/bin/sh";
constexpr const char* kPhpCgi = "/usr/bin/php-cgi";

std::string CGIFixtures() { return std::string(QUORVEL_SOURCE_DIR) + "/tests/web/cgi_fixtures"; }

// A blocking loopback client. Every CGI program that ends sends SIGCHLD to this process, which
// interrupts a receive that has a time-out (EINTR) on whatever thread is waiting: such a receive
// is simply repeated.
class TClient {
 public:
  // receiveBuffer: a small one makes a client that stops reading hold the server up at once.
  explicit TClient(int port, int receiveBuffer = 0) {
    const auto address = platform::SocketAddress::Parse("127.0.0.1", port);
    socket_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A value of zero keeps the system's default receive buffer.
    if (receiveBuffer > 0) ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!address || ::connect(socket_.Get(), address->Get(), address->Length()) != 0)
      throw std::runtime_error("connect failed");
    // Receives give up after kPatience, so a server that stops sending ends ReadToClose.
    timeval wait{static_cast<time_t>(webtest::kPatience.count() / 1000), 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // Ends both directions (a blocked send returns).
  void ShutdownBoth() { ::shutdown(socket_.Get(), SHUT_RDWR); }
  // Ends our sending side only: the server sees the end of the request.
  void ShutdownSend() { ::shutdown(socket_.Get(), SHUT_WR); }
  void Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t sent = ::send(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      // A send interrupted by SIGCHLD before it moved any byte is simply repeated.
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(sent));
    }
  }
  std::string ReadToClose() {
    while (Receive()) {
    }
    // Hands over everything read and leaves the buffer empty for the next use.
    return std::exchange(buffer_, {});
  }
  // One answer framed by its Content-Length.
  std::string ReadLengthFramedAnswer() {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) throw std::runtime_error("connection ended before a whole header");
    // Searches only the header block, so the same text in a body is never found; offset 15 skips
    // the name, and stoul skips the space. A missing field means an empty body.
    const size_t field = FindNoCase(buffer_.substr(0, end), "Content-Length:");
    const size_t length = field == std::string::npos ? 0 : std::stoul(buffer_.substr(field + 15));
    // Waits for header, blank line and body together; e.g. with "Content-Length: 5" that is
    // end+4+5 bytes, and anything after stays buffered.
    while (buffer_.size() < end + 4 + length)
      if (!Receive()) throw std::runtime_error("connection ended inside a body");
    std::string answer = buffer_.substr(0, end + 4 + length);
    buffer_.erase(0, answer.size());
    return answer;
  }

 private:
  bool Receive() {
    char chunk[65536];
    for (;;) {
      const ssize_t got = ::recv(socket_.Get(), chunk, sizeof chunk, 0);
      // Without the retry, a SIGCHLD from any CGI program that ends would look like the end of the
      // connection and cut a read short.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
      return true;
    }
  }

  platform::UniqueFd socket_;
  std::string buffer_;
};

// One answer as it came over the wire, with every field kept (Set-Cookie repeats) and a chunked
// body decoded.
struct TWireAnswer {
  int Status = 0;
  // Kept in arrival order, so repeated fields such as Set-Cookie each keep their own entry.
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;
  bool Chunked = false;
  bool ChunkedComplete = false;
  bool LengthComplete = false;

  // The answer's framing says it arrived whole.
  bool Complete() const { return Chunked ? ChunkedComplete : LengthComplete; }

  std::string Field(std::string_view name) const {
    for (const auto& [fieldName, value] : Fields)
      if (SameText(fieldName, name)) return value;
    // The "<absent>" marker lets a test tell a missing field from an empty one; the first field of
    // that name wins.
    return "<absent>";
  }
  size_t Count(std::string_view name) const {
    size_t count = 0;
    for (const auto& field : Fields) count += SameText(field.first, name) ? 1 : 0;
    return count;
  }
};

TWireAnswer ParseWireAnswer(std::string raw) {
  TWireAnswer answer;
  // Interim "100 Continue" answers come before the real one.
  while (raw.starts_with("HTTP/1.1 100 ")) raw.erase(0, raw.find("\r\n\r\n") + 4);
  const size_t headerEnd = raw.find("\r\n\r\n");
  if (headerEnd == std::string::npos) throw std::runtime_error("no header in: " + raw.substr(0, 200));
  std::istringstream head(raw.substr(0, headerEnd));
  std::string line;
  std::getline(head, line);
  // The status is the three characters after "HTTP/1.1 ".
  answer.Status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at LF, so the CR left at the end of each line is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    answer.Fields.emplace_back(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  std::string rest = raw.substr(headerEnd + 4);
  answer.Chunked = SameText(answer.Field("Transfer-Encoding"), "chunked");
  if (answer.Chunked) {
    size_t position = 0;
    for (;;) {
      const size_t sizeEnd = rest.find("\r\n", position);
      if (sizeEnd == std::string::npos) break;
      // Sizes are hex; position steps from one size line to the next, over the data and its CRLF.
      const size_t size = std::stoul(rest.substr(position, sizeEnd - position), nullptr, 16);
      if (size == 0) {
        // Complete only when the zero size line is followed directly by the empty line, i.e. no
        // trailer; an answer cut short never gets here, so ChunkedComplete stays false.
        answer.ChunkedComplete = rest.compare(sizeEnd, 4, "\r\n\r\n") == 0;
        break;
      }
      // A chunk cut off by the close adds only the bytes that arrived.
      answer.Body += rest.substr(sizeEnd + 2, size);
      position = sizeEnd + 2 + size + 2;
    }
  } else if (answer.Field("Content-Length") != "<absent>") {
    const size_t length = std::stoul(answer.Field("Content-Length"));
    answer.Body = rest.substr(0, length);
    // Extra bytes beyond Content-Length are dropped; the answer is complete once at least that
    // many bytes arrived.
    answer.LengthComplete = rest.size() >= length;
  } else {
    // With neither framing, the body is all that arrived before the close.
    answer.Body = rest;
  }
  return answer;
}

// "NAME=value" entries of the environment dump in their order, then the markers.
struct TDump {
  std::vector<std::pair<std::string, std::string>> Environment;
  std::string Cwd;
  std::vector<std::string> Arguments;

  std::string Value(const std::string& name) const {
    for (const auto& [entryName, value] : Environment)
      if (entryName == name) return value;
    return "<absent>";
  }
};

TDump ParseDump(const std::string& body) {
  TDump dump;
  size_t start = 0;
  while (start < body.size()) {
    // Entries end with a NUL; the last one may lack it.
    size_t end = body.find('\0', start);
    if (end == std::string::npos) end = body.size();
    const std::string entry = body.substr(start, end - start);
    start = end + 1;
    // "#CWD=" carries the working folder and "#ARG=" one argument each; other entries that start
    // with '#' are ignored.
    if (entry.starts_with("#CWD=")) {
      dump.Cwd = entry.substr(5);
    } else if (entry.starts_with("#ARG=")) {
      dump.Arguments.push_back(entry.substr(5));
    } else if (!entry.starts_with("#")) {
      const size_t equals = entry.find('=');
      dump.Environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
  }
  return dump;
}

bool ProcessGone(pid_t pid) {
  // A process counts as gone when its /proc entry is missing or its state is Z: a zombie has ended
  // and is only waiting to be reaped.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the last ')' and a space, because the command name inside the
  // parentheses may itself hold ')' or spaces.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

std::string Sha256(std::string_view data) {
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(data.data()), data.size()),
      &g_free);
  // The hex digest is copied into the returned string before the unique_ptr frees glib's buffer
  // with g_free.
  return digest.get();
}

// A POST whose body goes in chunks of chunkSize bytes.
std::string ChunkedPost(const std::string& target, std::string_view body, size_t chunkSize = 100000) {
  std::string raw = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view chunk = body.substr(at, chunkSize);
    char size[32];
    // Example: 250000 bytes with the default chunkSize go out as sizes 186a0, 186a0 and c350
    // (100000, 100000, 50000); an empty body sends only the last chunk.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    raw.append(size).append(chunk).append("\r\n");
  }
  // The last chunk, with no trailer fields.
  return raw + "0\r\n\r\n";
}

size_t OpenDescriptorCount() {
  // Counts this process's open descriptors as listed in /proc/self/fd.
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

bool WaitForFile(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + webtest::kPatience;
  // Polls every 10 ms and gives up after kPatience.
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool WaitUntilGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + webtest::kPatience;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<pid_t> ReadPids(const std::string& path) {
  std::ifstream file(path);
  std::vector<pid_t> pids;
  pid_t pid = 0;
  while (file >> pid) pids.push_back(pid);
  return pids;
}

// A real HTTP server on a loopback port whose dispatcher runs the fixture named by the URL
// ("/env.pl/extra/info" runs env.pl with PATH_INFO /extra/info) through the runner.
class CGIRunnerTest : public ::testing::Test {
 protected:
  // The runner is configured and the server callbacks are set before binding and activation, so no
  // request can reach Dispatch half-configured.
  void SetUp() override {
    runner_.Server = &server_;
    runner_.DocumentRoot = root_;
    // TimeOut is in milliseconds, as the "300 ms" log line in the time-out test shows.
    runner_.TimeOut = 20000;
    runner_.TimeOutMsg = "<p>time-out page</p>";
    runner_.ErrorMsg = "<p>error page</p>";
    // The log is filled from server threads and read by the tests, hence the mutex.
    runner_.OnLog = [this](uint8_t, const std::string& text) {
      std::lock_guard lock(mutex_);
      log_.push_back(text);
    };
    // QUORVEL_TEST appears twice; the environment table test expects only the first value to reach
    // the program.
    runner_.SetCustomEnvList({{"CGI_TEST_FOLDER", scratch_.Path()},
                              {"CGI_TEST_PIDFILE", scratch_.Path("pids")},
                              {"QUORVEL_TEST", "custom"},
                              {"QUORVEL_TEST", "repeated names are ignored"}});
    server_.OnCommandGet = [this](TWebRequest& web) { Dispatch(web); };
    server_.OnException = [this](platform::TcpConnection*, const std::string& message) {
      std::lock_guard lock(mutex_);
      log_.push_back("server: " + message);
    };
    // Port 0 lets the system choose; ListeningPort reports the port it chose.
    server_.SetBinding("127.0.0.1", 0);
    server_.SetActive(true);
  }
  void TearDown() override { server_.SetActive(false); }

  void Dispatch(TWebRequest& web) {
    TQuorvelHTTPRequestInfo& request = web.Request;
    // Without keep-alive each answer closes the connection, which is what ends Exchange's
    // ReadToClose.
    web.Response.SetCloseConnection(!keepAlive_);
    // rewrite_ runs before the path is split, so it sees and changes the URL as received.
    if (rewrite_) rewrite_(request, web);
    if (request.Document.ends_with("/")) request.Document += "index.php";
    const std::string document = request.Document;
    const size_t dot = document.find('.');
    // The script ends at the first '/' after the first dot: "/env.pl/extra/info" has its dot at 4
    // and the next '/' at 7, so Document becomes "/env.pl" and PathInfo "/extra/info".
    const size_t scriptEnd = document.find('/', dot == std::string::npos ? 0 : dot);
    web.Resolved.PathInfo = scriptEnd == std::string::npos ? "" : document.substr(scriptEnd);
    request.Document = document.substr(0, scriptEnd);
    const std::string script = root_ + request.Document;
    TCGICommand command;
    // The extension picks the interpreter: perl with a bare %s, sh with the path quoted, php-cgi
    // with no parameters and an ini folder; any other document goes to commandFor_.
    if (request.Document.ends_with(".pl")) {
      command = InterpreterCommand(kPerl, "%s", script);
    } else if (request.Document.ends_with(".sh")) {
      command = InterpreterCommand(kShell, "\"%s\"", script);
    } else if (request.Document.ends_with(".php")) {
      command = InterpreterCommand(kPhpCgi, "", script);
      command.PHPIniPath = "/usr/bin";
    } else if (commandFor_) {
      command = commandFor_(request, web);
    }
    runner_.Execute(command, web);
  }

  // Sends raw request bytes and reads everything until the server closes. Sending and reading
  // run at once, as a browser does, since a program may answer while its input still arrives.
  TWireAnswer Exchange(const std::string& raw) {
    TClient client(server_.ListeningPort());
    // Send errors are swallowed; on a read error ShutdownBoth frees a sender stuck in send so that
    // join cannot hang, and the error is then rethrown.
    std::thread sender([&client, &raw] {
      try {
        client.Send(raw);
      } catch (const std::exception&) {
        // The server answered early and closed; the answer tells.
      }
    });
    std::string answer;
    try {
      answer = client.ReadToClose();
    } catch (...) {
      client.ShutdownBoth();
      sender.join();
      throw;
    }
    sender.join();
    return ParseWireAnswer(answer);
  }
  TWireAnswer Get(const std::string& target, const std::string& headers = "") {
    // No Connection field; whether the connection stays open after the answer depends only on
    // keepAlive_.
    return Exchange("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n");
  }
  TWireAnswer Post(const std::string& target, const std::string& body, const std::string& headers = "") {
    // Content-Length is always sent from the body's size, even for an empty body.
    return Exchange("POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
  }

  // True when any logged line contains the text.
  bool Logged(const std::string& part) {
    std::lock_guard lock(mutex_);
    for (const std::string& line : log_)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  ScratchFolder scratch_;
  TQuorvelHTTPServer server_;
  TidCGIRunner runner_;
  // Read by Dispatch on server threads; tests change it only before they send requests.
  bool keepAlive_ = false;
  std::string root_ = CGIFixtures();
  // Optional hooks: rewrite_ changes the request before the script is located, and commandFor_
  // supplies the command for a document with no known extension.
  std::function<void(TQuorvelHTTPRequestInfo&, TWebRequest&)> rewrite_;
  std::function<TCGICommand(const TQuorvelHTTPRequestInfo&, TWebRequest&)> commandFor_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST_F(CGIRunnerTest, EnvironmentMatchesTheTable) {
  const std::string body = "x=1";
  const TWireAnswer answer =
      Post("/env.pl/extra/info?a=1&b=2", body,
           "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: cgi-test\r\nCookie: k=v\r\n"
           "Accept: */*\r\nAccept-Language: de\r\nReferer: http://localhost/from\r\n");
  ASSERT_EQ(answer.Status, 200) << answer.Body;
  const TDump dump = ParseDump(answer.Body);
  const std::string port = std::to_string(server_.ListeningPort());
  const std::string script = CGIFixtures() + "/env.pl";
  const std::string path = platform::ProcessEnvironment::Instance().Get("PATH").value_or("");
  // The runner's variables come first and in exactly this order, then the custom list; HTTP_
  // variables for fields the request did not send are present but empty.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"SERVER_SOFTWARE", "Quorvel"},
      {"HTTP_CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
      {"HTTP_X_REWRITE_URL", "/env.pl?a=1&b=2"},
      {"URL", "/env.pl"},
      {"PHPRC", ""},
      {"REDIRECT_STATUS", "200"},
      {"HTTP_REDIRECT_STATUS", "200"},
      {"CONTENT_LENGTH", "3"},
      {"HTTP_CONTENT_LENGTH", "3"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_PORT", port},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REQUEST_METHOD", "POST"},
      {"SCRIPT_NAME", "/env.pl"},
      {"PHP_SELF", "/env.pl"},
      {"QUERY_STRING", "a=1&b=2"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_HOST", ReverseLookup("127.0.0.1")},
      {"PATH", path},
      {"PATH_INFO", "/extra/info"},
      {"REQUEST_URI", "/env.pl?a=1&b=2"},
      {"PATH_TRANSLATED", script},
      {"SCRIPT_FILENAME", script},
      {"HTTP_DATE", ""},
      {"HTTP_CACHE_CONTROL", ""},
      {"HTTP_ACCEPT", "*/*"},
      {"HTTP_FROM", ""},
      {"HTTP_HOST", "localhost"},
      {"HTTP_IF_MODIFIED_SINCE", ""},
      {"HTTP_REFERER", "http://localhost/from"},
      {"HTTP_CONTENT_ENCODING", ""},
      {"HTTP_CONTENT_VERSION", ""},
      {"HTTP_DERIVED_FROM", ""},
      {"HTTP_EXPIRES", ""},
      {"HTTP_TITLE", ""},
      {"HTTP_CONNECTION", ""},
      {"HTTP_AUTHORIZATION", ""},
      {"HTTP_ACCEPT_LANGUAGE", "de"},
      {"HTTP_ACCEPT_ENCODING", ""},
      {"HTTP_USER_AGENT", "cgi-test"},
      {"HTTP_COOKIE", "k=v"},
      {"SERVER_ADDR", "127.0.0.1"},
      {"DOCUMENT_ROOT", CGIFixtures()},
      {"SERVER_ADMIN", "webmaster@localhost"},
      {"CGI_TEST_FOLDER", scratch_.Path()},
      {"CGI_TEST_PIDFILE", scratch_.Path("pids")},
      {"QUORVEL_TEST", "custom"},
  };
  // Only the leading entries are compared by position; the rest is the program's own environment.
  ASSERT_GE(dump.Environment.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(dump.Environment[i], expected[i]) << "entry " << i;
  // The program's own environment follows, each name once.
  if (auto home = platform::ProcessEnvironment::Instance().Get("HOME")) {
    EXPECT_EQ(dump.Value("HOME"), *home);
  }
  std::set<std::string> names;
  // A name that appears twice fails the test, so the custom list and the inherited environment
  // never repeat a name.
  for (const auto& entry : dump.Environment) EXPECT_TRUE(names.insert(entry.first).second) << entry.first;
  // Working folder: the script's; no arguments; standard error goes to the log.
  EXPECT_EQ(dump.Cwd, CGIFixtures());
  EXPECT_TRUE(dump.Arguments.empty());
  // Lines the program writes to standard error reach the log with the client's address in front.
  EXPECT_TRUE(Logged("127.0.0.1 CGI error output: environment dumped"));
}

TEST_F(CGIRunnerTest, OutputHeaderBecomesTheResponse) {
  // The binary part holds bytes that look like a header end (CRLF CRLF, LF LF), so a second split
  // of the output would show; 70000 pattern bytes follow.
  const std::string binary = std::string("\0\x01\xff\r\n\r\n\n\nend", 13) + PatternBytes(70000);
  struct Case {
    std::string output;
    int status;
    std::string contentType;
    std::vector<std::pair<std::string, size_t>> fieldCounts;
    std::string body;
  };
  // An LF-only header ends at its first empty line, so a later CRLF CRLF stays in the body;
  // Location alone gives 302 unless Status says otherwise; the program's own Content-Length and
  // Connection are each sent once.
  const Case cases[] = {
      {"Content-Type: text/plain\r\n\r\nhi", 200, "text/plain", {}, "hi"},
      {"Content-Type: text/plain\n\nlf only\r\n\r\nstays", 200, "text/plain", {}, "lf only\r\n\r\nstays"},
      {"Status: 404 Not Found\r\nContent-Type: text/html\r\n\r\n<p>gone</p>", 404, "text/html", {{"Status", 1}},
       "<p>gone</p>"},
      {"Location: /x\r\n\r\n", 302, "<absent>", {{"Location", 1}}, ""},
      {"Status: 301 Moved Permanently\r\nLocation: /y\r\n\r\n", 301, "<absent>", {{"Location", 1}}, ""},
      {"CONTENT-TYPE: application/octet-stream\r\n\r\n" + binary, 200, "application/octet-stream", {}, binary},
      {"Set-Cookie: a=1\r\nSet-Cookie: b=2\r\ncontent-type: text/plain\r\n\r\nc", 200, "text/plain",
       {{"Set-Cookie", 2}}, "c"},
      {"Content-Type: text/plain\r\nContent-Length: 999\r\nConnection: keep-alive\r\n\r\nreal", 200, "text/plain",
       {{"Content-Length", 1}, {"Connection", 1}}, "real"},
  };
  for (const Case& c : cases) {
    // raw.pl writes the posted body back as its output, so each case's output goes out as the
    // request body.
    const TWireAnswer answer = Post("/raw.pl", c.output);
    EXPECT_TRUE(answer.Complete()) << c.output.substr(0, 60);
    EXPECT_EQ(answer.Status, c.status) << c.output.substr(0, 60);
    EXPECT_EQ(answer.Field("Content-Type"), c.contentType) << c.output.substr(0, 60);
    for (const auto& [name, count] : c.fieldCounts) EXPECT_EQ(answer.Count(name), count) << name;
    EXPECT_EQ(answer.Body.size(), c.body.size()) << c.output.substr(0, 60);
    EXPECT_TRUE(answer.Body == c.body) << c.output.substr(0, 60);
  }
  // The Content-Length of 999 from the program is replaced by the real length of "real".
  EXPECT_EQ(Post("/raw.pl", "Content-Type: text/plain\r\nContent-Length: 999\r\n\r\nreal").Field("Content-Length"), "4");
}

TEST_F(CGIRunnerTest, RequestBodiesReachTheProgramWhole) {
  for (const size_t size : {size_t(0), size_t(5 * 1024), size_t(20 * 1024 * 1024)}) {
    const std::string body = PatternBytes(size);
    const TWireAnswer answer = Post("/stdin_to_eof.pl", body);
    EXPECT_EQ(answer.Status, 200) << size;
    EXPECT_TRUE(answer.Complete()) << size;
    EXPECT_EQ(answer.Body.size(), size);
    EXPECT_TRUE(answer.Body == body) << size;
  }
  // Output and input both far beyond a pipe's capacity at once, as the program echoes.
  const std::string payload = PatternBytes(20 * 1024 * 1024);
  // Input and output both beyond a pipe's capacity: the runner must feed input and drain output at
  // the same time, or both pipes fill and the exchange stalls.
  const TWireAnswer echoed = Post("/raw.pl", "Content-Type: application/octet-stream\r\n\r\n" + payload);
  EXPECT_EQ(echoed.Status, 200);
  EXPECT_TRUE(echoed.Body == payload);
}

TEST_F(CGIRunnerTest, QueryOfAPostFollowsTheBodyOnInput) {
  const TWireAnswer input = Post("/stdin_to_eof.pl?a=1", "0123456789");
  // The query follows the body on standard input after an "&", while CONTENT_LENGTH counts only
  // the 10 body bytes.
  EXPECT_EQ(input.Body, "0123456789&a=1");
  const TDump dump = ParseDump(Post("/env.pl?a=1", "0123456789").Body);
  EXPECT_EQ(dump.Value("CONTENT_LENGTH"), "10");
  EXPECT_EQ(dump.Value("QUERY_STRING"), "a=1");
  EXPECT_EQ(dump.Value("REQUEST_METHOD"), "POST");
}

TEST_F(CGIRunnerTest, ChunkedRequestBodyGetsItsLength) {
  // 0x1c is 28 bytes, "Content-Type: text/plain" (24) plus CRLF CRLF; the separate "\r\n" ends
  // that chunk, and "hello" is the second chunk.
  const TWireAnswer answer = Exchange(
      "POST /raw.pl HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1c\r\nContent-Type: text/plain\r\n\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.Body, "hello");
}

TEST_F(CGIRunnerTest, ProgramThatNeverReadsItsInput) {
  // Held in memory, then streamed from the client: the rest of a streamed body is read and
  // dropped after the answer, so closing cannot reset the answer away.
  for (const size_t size : {size_t(1024 * 1024), size_t(8 * 1024 * 1024)}) {
    // The query asks ignore_input.pl for 100000 'x' bytes of output.
    const TWireAnswer answer = Post("/ignore_input.pl?100000", PatternBytes(size));
    EXPECT_EQ(answer.Status, 200) << size;
    EXPECT_TRUE(answer.Complete()) << size;
    EXPECT_EQ(answer.Body, std::string(100000, 'x')) << size;
  }
}

// Bodies far beyond what the server keeps in memory reach the program whole: a Content-Length body
// streams from the connection (after the interim answer the client asked for), a chunked one is
// spooled so the program still learns its length.
TEST_F(CGIRunnerTest, UploadsReachTheProgramByTheirLength) {
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
  };
  const Case cases[] = {
      {"empty", 0, false},           {"5 KB", 5 * 1024, false},          {"20 MB", 20u << 20, false},
      {"50 MB", 50u << 20, false},   {"chunked 5 KB", 5 * 1024, true},   {"chunked 3 MB", 3u << 20, true},
  };
  for (const Case& c : cases) {
    const std::string body = PatternBytes(c.size);
    // Length-framed uploads ask for an interim 100 answer, which ParseWireAnswer skips; chunked
    // ones are built by ChunkedPost. checksum.pl answers with the size and the SHA-256 hex digest.
    const TWireAnswer answer = c.chunked ? Exchange(ChunkedPost("/checksum.pl", body))
                                         : Post("/checksum.pl", body, "Expect: 100-continue\r\n");
    EXPECT_EQ(answer.Status, 200) << c.name;
    EXPECT_EQ(answer.Body, std::to_string(c.size) + " " + Sha256(body)) << c.name;
  }
}

TEST_F(CGIRunnerTest, BodiesOverTheLimitAreRefused) {
  // 2 MiB is 2097152 bytes; the announced 3145728 is 3 MiB, above it.
  server_.Limits.MaxBodyBytes = 2u << 20;
  const TWireAnswer announced = Exchange(
      "POST /checksum.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3145728\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(announced.Status, 413);
  // The fixture writes the pid file when it runs, so no file means it never started.
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("pids"))) << "the program must not run";
  EXPECT_EQ(Exchange(ChunkedPost("/checksum.pl", PatternBytes(3u << 20))).Status, 413);
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("pids")));
  const std::string atLimit = PatternBytes(2u << 20);
  // A body of exactly the limit is accepted: the limit is inclusive.
  EXPECT_EQ(Post("/checksum.pl", atLimit).Body, std::to_string(atLimit.size()) + " " + Sha256(atLimit));
}

TEST_F(CGIRunnerTest, ClientThatStopsSendingEarlyStopsTheProgram) {
  // Counted before the client exists, so the final count must return to this value.
  const size_t descriptorsBefore = OpenDescriptorCount();
  {
    TClient client(server_.ListeningPort());
    // 10 MiB is announced but only 2 MiB is sent.
    client.Send("POST /checksum.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10485760\r\n\r\n" +
                PatternBytes(2u << 20));
    // The pid file shows the program is running before the client gives up.
    ASSERT_TRUE(WaitForFile(scratch_.Path("pids")));
    client.ShutdownSend();
    EXPECT_EQ(client.ReadToClose(), "") << "no answer to a request that never arrived whole";
  }
  const std::vector<pid_t> pids = ReadPids(scratch_.Path("pids"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(WaitUntilGone(pids.front()));
  const auto until = std::chrono::steady_clock::now() + webtest::kPatience;
  // Descriptors may close a little after the answer ends, so the count is polled for up to
  // kPatience.
  while (OpenDescriptorCount() > descriptorsBefore && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore) << "pipes, spool files or the socket left open";
}

TEST_F(CGIRunnerTest, LongOutputIsStreamedShortOutputHasALength) {
  const std::string expected = PatternBytes(3 * 1024 * 1024);
  auto isPattern = [](const std::string& body) {
    for (size_t i = 0; i < body.size(); ++i)
      if (body[i] != static_cast<char>('A' + (i % 65536 * 7) % 26)) return false;
    return true;
  };
  const TWireAnswer chunked = Get("/big_output.pl?3145728");
  EXPECT_EQ(chunked.Status, 200);
  // 3 MiB of output goes out chunked, without a length.
  EXPECT_TRUE(chunked.Chunked);
  EXPECT_TRUE(chunked.ChunkedComplete);
  EXPECT_EQ(chunked.Field("Content-Length"), "<absent>");
  EXPECT_EQ(chunked.Body.size(), expected.size());
  EXPECT_TRUE(isPattern(chunked.Body));

  // HTTP/1.0 knows no chunks: the end of the body is the end of the connection.
  const TWireAnswer closing = Exchange("GET /big_output.pl?3145728 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(closing.Field("Transfer-Encoding"), "<absent>");
  EXPECT_EQ(closing.Field("Content-Length"), "<absent>");
  EXPECT_EQ(closing.Field("Connection"), "close");
  EXPECT_EQ(closing.Body.size(), expected.size());
  EXPECT_TRUE(isPattern(closing.Body));

  // A short answer goes out whole with its length, and the connection can carry the next request.
  keepAlive_ = true;
  TClient client(server_.ListeningPort());
  for (int i = 0; i < 2; ++i) {
    client.Send("GET /ignore_input.pl?5 HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const TWireAnswer answer = ParseWireAnswer(client.ReadLengthFramedAnswer());
    EXPECT_EQ(answer.Field("Content-Length"), "5");
    EXPECT_EQ(answer.Field("Connection"), "keep-alive");
    EXPECT_EQ(answer.Body, "xxxxx");
  }
}

TEST_F(CGIRunnerTest, SlowClientDoesNotCountAgainstTheTimeOut) {
  // The program's output fills every buffer on the way while the client does not read; the
  // program then waits for us, and we for the client, twice as long as the program may run. The
  // time-out leaves room for the program's own work on a loaded machine (20 MiB of output).
  runner_.TimeOut = 1000;
  // The 16 KiB receive buffer makes the server block on writing almost at once.
  TClient client(server_.ListeningPort(), 16 * 1024);
  client.Send("GET /big_output.pl?20971520 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the slow client, not a synchronisation
  const TWireAnswer answer = ParseWireAnswer(client.ReadToClose());
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(answer.Complete());
  // 20971520 bytes is 20 MiB, every byte the program wrote.
  EXPECT_EQ(answer.Body.size(), 20971520u);
}

TEST_F(CGIRunnerTest, ProgramPastTheTimeOutIsStoppedWithItsGroup) {
  runner_.TimeOut = 300;
  const TWireAnswer answer = Get("/sleeper.sh");
  EXPECT_EQ(answer.Status, 500);
  EXPECT_EQ(answer.Body, "<p>time-out page</p>");
  const std::vector<pid_t> pids = ReadPids(scratch_.Path("pids"));
  // sleeper.sh records two process ids; both must end, which shows the whole group was stopped.
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_TRUE(WaitUntilGone(pid)) << pid;
  EXPECT_TRUE(Logged("CGI program stopped after the time-out of 300 ms"));

  // Once its answer has begun, the answer stays visibly incomplete: no last chunk, then a close.
  std::filesystem::remove(scratch_.Path("pids"));
  // With "talk" the script writes "started" before it stalls, so the answer has already begun when
  // the time-out hits.
  const TWireAnswer begun = Get("/sleeper.sh?talk");
  EXPECT_EQ(begun.Status, 200);
  EXPECT_TRUE(begun.Chunked);
  EXPECT_FALSE(begun.ChunkedComplete);
  EXPECT_EQ(begun.Body, "started");
  for (const pid_t pid : ReadPids(scratch_.Path("pids"))) EXPECT_TRUE(WaitUntilGone(pid)) << pid;
}

TEST_F(CGIRunnerTest, BackgroundProcessDoesNotHoldTheResponse) {
  runner_.TimeOut = 60000;  // waiting for the background process would show as a client time-out
  const TWireAnswer answer = Get("/background.sh");
  EXPECT_EQ(answer.Status, 200);
  EXPECT_TRUE(answer.Complete());
  EXPECT_EQ(answer.Body, "answered");
  const std::vector<pid_t> pids = ReadPids(scratch_.Path("pids"));
  ASSERT_EQ(pids.size(), 1u);
  const pid_t background = pids[0];
  // Kills the background process at the end of the scope, even when an assertion leaves the test
  // early.
  struct TKillAtEnd {
    pid_t pid;
    ~TKillAtEnd() { ::kill(pid, SIGKILL); }
  } killAtEnd{background};
  EXPECT_FALSE(ProcessGone(background));
  // Once it runs sleep (the shell's copy still holds the script open before that), it holds its
  // three standard descriptors and nothing of the server's (no socket).
  const std::string proc = "/proc/" + std::to_string(background);
  const auto until = std::chrono::steady_clock::now() + webtest::kPatience;
  auto command = [&] {
    std::ifstream comm(proc + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  // Polls every 5 ms until the process runs sleep or kPatience passes.
  while (command() != "sleep" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(command(), "sleep");
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    descriptors.push_back(entry.path().filename().string());
    std::error_code error;
    // No descriptor of the background process may refer to a socket.
    EXPECT_EQ(std::filesystem::read_symlink(entry.path(), error).string().find("socket:"), std::string::npos);
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(CGIRunnerTest, TwoRequestsRunAtTheSameTime) {
  TWireAnswer first, second;
  // Each request names itself and the one it waits for; the bodies "met ..." show the two ran at
  // the same time.
  std::thread other([&] { second = Get("/rendezvous.pl?second&first"); });
  first = Get("/rendezvous.pl?first&second");
  other.join();
  EXPECT_TRUE(first.Complete());
  EXPECT_TRUE(second.Complete());
  EXPECT_EQ(first.Body, "met second");
  EXPECT_EQ(second.Body, "met first");
}

TEST_F(CGIRunnerTest, ProgramsThatGiveNoResponse) {
  // Output that never holds an empty line, beyond what a header may be.
  const TWireAnswer endless = Get("/big_output.pl?noheader=200000");
  EXPECT_EQ(endless.Status, 500);
  EXPECT_EQ(endless.Body, "<p>error page</p>");
  // Output that ends without one.
  const TWireAnswer headless = Post("/raw.pl", "just text, no header");
  EXPECT_EQ(headless.Status, 500);
  EXPECT_EQ(headless.Body, "<p>error page</p>");
  EXPECT_TRUE(Logged("CGI program ended without a response header"));
  // An interpreter that does not exist.
  commandFor_ = [](const TQuorvelHTTPRequestInfo&, TWebRequest&) { return InterpreterCommand("/nonexistent/php-cgi", "%s", "x"); };
  const TWireAnswer missing = Get("/missing.none");
  EXPECT_EQ(missing.Status, 500);
  // A program that cannot be started is answered with the time-out page, not the error page.
  EXPECT_EQ(missing.Body, "<p>time-out page</p>");
  EXPECT_TRUE(Logged("CGI program cannot be started: /nonexistent/php-cgi"));
}

TEST_F(CGIRunnerTest, ScriptPathIsOneArgumentWhateverItHolds) {
  // The name holds spaces, double quotes, $(touch x) and single quotes; if a shell ever read it, x
  // would appear in the scratch folder.
  const std::string odd = scratch_.Path("odd name \"quoted\" $(touch x); 'single'.pl");
  std::filesystem::copy_file(CGIFixtures() + "/env.pl", odd);
  commandFor_ = [&](const TQuorvelHTTPRequestInfo&, TWebRequest& web) {
    web.Resolved.Path = odd;
    return InterpreterCommand(kPerl, "-w \"%s\"", odd);
  };
  const TDump dump = ParseDump(Get("/odd.none").Body);
  // The working folder is the script's own folder, here the scratch folder.
  EXPECT_EQ(dump.Cwd, scratch_.Path());
  EXPECT_EQ(dump.Value("SCRIPT_FILENAME"), odd);
  EXPECT_FALSE(std::filesystem::exists(scratch_.Path("x")));
  // A stand-alone program gets no arguments at all, whatever the query holds (CVE-2012-1823).
  const std::string program = scratch_.Path("env.cgi");
  std::filesystem::copy_file(CGIFixtures() + "/env.pl", program);
  ::chmod(program.c_str(), 0755);
  commandFor_ = [&](const TQuorvelHTTPRequestInfo&, TWebRequest&) { return ProgramCommand(program); };
  // Queries that begin with '-' in plain, encoded and spaced forms reach the program only as
  // QUERY_STRING.
  for (const char* query : {"-s", "-d+allow_url_include%3d1", "-n%20-c%20/tmp/evil"}) {
    const TDump standAlone = ParseDump(Get(std::string("/env.cgi?") + query).Body);
    EXPECT_TRUE(standAlone.Arguments.empty()) << query;
    EXPECT_EQ(standAlone.Value("QUERY_STRING"), query);
  }
  // The command-line form splits with the C runtime rules.
  EXPECT_EQ(CommandFromLine("\"/usr/bin/my perl\" -w \"/a b/c.pl\"").Arguments,
            (std::vector<std::string>{"-w", "/a b/c.pl"}));
  // Quotes around the interpreter path are stripped.
  EXPECT_EQ(InterpreterCommand("\"/opt/php/php-cgi\"", "", "/x.php").Program, "/opt/php/php-cgi");
}

TEST_F(CGIRunnerTest, ClientHeadersCannotSetServerVariables) {
  // Field names that would map onto protected variables, plus Accept_Language with an underscore,
  // which must not take the place of Accept-Language.
  const TWireAnswer answer = Get(
      "/env.pl", "Proxy: http://evil.example\r\nPath: /evil\r\nLD_PRELOAD: /evil.so\r\nLd-Preload: /evil.so\r\n"
                 "PHPRC: /evil\r\nRedirect-Status: 500\r\nHTTP_X_REWRITE_URL: /evil\r\nX-Rewrite-URL: /evil\r\n"
                 "X-Original-URL: /evil\r\nAccept_Language: evil\r\nAccept-Language: good\r\n");
  const TDump dump = ParseDump(answer.Body);
  ASSERT_FALSE(dump.Environment.empty());
  for (const auto& [name, value] : dump.Environment) EXPECT_EQ(value.find("evil"), std::string::npos) << name;
  EXPECT_EQ(dump.Value("HTTP_PROXY"), "<absent>");
  EXPECT_EQ(dump.Value("LD_PRELOAD"), "<absent>");
  EXPECT_EQ(dump.Value("PATH"), platform::ProcessEnvironment::Instance().Get("PATH").value_or(""));
  EXPECT_EQ(dump.Value("REDIRECT_STATUS"), "200");
  // HTTP_X_REWRITE_URL reflects the request as received, never a field of that name.
  EXPECT_EQ(dump.Value("HTTP_X_REWRITE_URL"), "/env.pl");
  EXPECT_EQ(dump.Value("HTTP_ACCEPT_LANGUAGE"), "good");
}

TEST_F(CGIRunnerTest, RewrittenRequestShowsTheNewQueryAndTheOriginalURL) {
  rewrite_ = [](TQuorvelHTTPRequestInfo& request, TWebRequest& web) {
    // OriginalURL keeps the URL from before the rewrite.
    web.OriginalURL = "/" + request.Document.substr(1) + "?" + request.QueryParams;
    request.Document = "/env.pl";
    request.QueryParams = "route=notes/12";
  };
  // The forged X-Original-URL is ignored; REQUEST_URI, HTTP_X_REWRITE_URL and REDIRECT_URL come
  // from OriginalURL.
  const TDump dump = ParseDump(Get("/pretty.pl?x=1", "X-Original-URL: /forged\r\n").Body);
  EXPECT_EQ(dump.Value("QUERY_STRING"), "route=notes/12");
  EXPECT_EQ(dump.Value("REQUEST_URI"), "/pretty.pl?x=1");
  EXPECT_EQ(dump.Value("HTTP_X_REWRITE_URL"), "/pretty.pl?x=1");
  EXPECT_EQ(dump.Value("REDIRECT_URL"), "/pretty.pl?x=1");
  EXPECT_EQ(dump.Value("SCRIPT_NAME"), "/env.pl");
}

class PhpCgiTest : public CGIRunnerTest {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so no server is started.
    if (::access(kPhpCgi, X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    CGIRunnerTest::SetUp();
  }
};

TEST_F(PhpCgiTest, QueryStringCannotBecomePhpOptions) {
  // CVE-2012-1823: "-s" would show the source, "-d" would change a setting.
  for (const char* query : {"-s", "-d+allow_url_include%3d1", "-d%20allow_url_include=1", "+-s"}) {
    const TWireAnswer answer = Get(std::string("/php/source.php?") + query);
    EXPECT_EQ(answer.Status, 200) << query;
    EXPECT_EQ(answer.Body.find("SOURCE-MARKER"), std::string::npos) << query;
    EXPECT_NE(answer.Body.find("allow_url_include=0\n"), std::string::npos) << answer.Body;
    EXPECT_NE(answer.Body.find(std::string("query=") + query + "\n"), std::string::npos) << answer.Body;
  }
}

TEST_F(PhpCgiTest, FormCookiesRedirectAndPathInfo) {
  const TWireAnswer posted = Post("/php/cookies.php/more/path", "name=Ann&tag=%C3%A9",
                                  "Content-Type: application/x-www-form-urlencoded\r\nCookie: seen=yes\r\n");
  EXPECT_EQ(posted.Status, 200) << posted.Body;
  EXPECT_EQ(posted.Count("Set-Cookie"), 2u);
  EXPECT_NE(posted.Body.find("method=POST\n"), std::string::npos) << posted.Body;
  EXPECT_NE(posted.Body.find("post={\"name\":\"Ann\",\"tag\":\"\\u00e9\"}\n"), std::string::npos) << posted.Body;
  EXPECT_NE(posted.Body.find("cookie={\"seen\":\"yes\"}\n"), std::string::npos) << posted.Body;
  EXPECT_NE(posted.Body.find("path_info=/more/path\n"), std::string::npos) << posted.Body;
  EXPECT_NE(posted.Body.find("script=/php/cookies.php\n"), std::string::npos) << posted.Body;

  const TWireAnswer redirect = Get("/php/cookies.php?go=1");
  EXPECT_EQ(redirect.Status, 303);
  EXPECT_EQ(redirect.Field("Location"), "/cookies.php?landed=1");
  EXPECT_EQ(redirect.Count("Set-Cookie"), 2u);
}

// The demo project's notes application, driven as a browser would: form, session cookie,
// redirect after POST, upload and download, SQLite, and the pretty URLs of its rewrite rules.
class DemoApplicationTest : public PhpCgiTest {
 protected:
  void SetUp() override {
    PhpCgiTest::SetUp();
    // Stops here when the base class skipped the test.
    if (IsSkipped()) return;
    // root_ is replaced after the base SetUp, so the runner's DocumentRoot is set again; Dispatch
    // builds script paths from root_.
    root_ = std::string(QUORVEL_SOURCE_DIR) + "/examples/demo/www";
    runner_.DocumentRoot = root_;
    // The demo keeps its data in the scratch folder, named to it through DEMO_DATA.
    runner_.SetCustomEnvList({{"DEMO_DATA", scratch_.Path("data")}});
    // What the site's rewrite.ini does: /app/<route> that names no file runs the front controller.
    rewrite_ = [this](TQuorvelHTTPRequestInfo& request, TWebRequest& web) {
      // Example: "/app/notes/12?x=1" names no file, so Document becomes "/app/index.php",
      // QueryParams "x=1&route=notes/12", and OriginalURL keeps "/app/notes/12?x=1"; substr(5)
      // cuts off "/app/".
      if (!request.Document.starts_with("/app/") || std::filesystem::exists(root_ + request.Document)) return;
      web.OriginalURL = request.Document + (request.QueryParams.empty() ? "" : "?" + request.QueryParams);
      const std::string route = "route=" + request.Document.substr(5);
      request.QueryParams = request.QueryParams.empty() ? route : request.QueryParams + "&" + route;
      request.Document = "/app/index.php";
    };
  }

  TWireAnswer Browse(const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& contentType = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie_.empty()) raw += "Cookie: " + cookie_ + "\r\n";
    if (!contentType.empty()) raw += "Content-Type: " + contentType + "\r\n";
    // Only a POST carries a Content-Length.
    if (method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    TWireAnswer answer = Exchange(raw);
    for (const auto& [name, value] : answer.Fields)
      if (SameText(name, "Set-Cookie") && value.starts_with("QUORVELDEMO=")) cookie_ = value.substr(0, value.find(';'));
    return answer;
  }

  static std::string TokenOf(const std::string& page) {
    const std::string marker = "name=\"token\" value=\"";
    const size_t start = page.find(marker);
    if (start == std::string::npos) return "";
    // The token is the 32 characters after the marker; a page without the field gives an empty
    // string.
    return page.substr(start + marker.size(), 32);
  }

  std::string cookie_;
};

TEST_F(DemoApplicationTest, NoteWithAttachmentRoundTrip) {
  const TWireAnswer info = Browse("GET", "/info.php");
  EXPECT_EQ(info.Status, 200);
  EXPECT_NE(info.Body.find("PHP works"), std::string::npos);
  EXPECT_NE(info.Body.find("SQLite 3"), std::string::npos) << info.Body;

  const TWireAnswer list = Browse("GET", "/app/");
  ASSERT_EQ(list.Status, 200) << list.Body;
  ASSERT_FALSE(cookie_.empty());
  const std::string token = TokenOf(list.Body);
  ASSERT_EQ(token.size(), 32u);

  const std::string file = std::string("\0binary\r\n\r\n\xff", 14) + PatternBytes(3000);
  const std::string boundary = "----quorvel-test-boundary";
  std::string form;
  // Appends one multipart text field: boundary line, disposition naming the field, blank line,
  // value, CRLF.
  auto field = [&](const std::string& name, const std::string& value) {
    form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  field("token", token);
  field("title", "Shopping <list>");
  field("body", "milk\nbread");
  form += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"list.bin\"\r\n"
          "Content-Type: application/octet-stream\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
  // A saved note answers 303 with a Location that names the new note.
  const TWireAnswer saved = Browse("POST", "/app/index.php?route=notes", form, "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(saved.Status, 303) << saved.Body;
  const std::string location = saved.Field("Location");
  ASSERT_TRUE(location.starts_with("/app/index.php?route=notes/")) << location;

  const TWireAnswer shown = Browse("GET", location);
  EXPECT_EQ(shown.Status, 200);
  EXPECT_NE(shown.Body.find("Note saved."), std::string::npos);
  EXPECT_NE(shown.Body.find("Shopping &lt;list&gt;"), std::string::npos);
  EXPECT_NE(shown.Body.find("Pages seen in this session: 3"), std::string::npos) << shown.Body;

  // The note's id is the part after the last '/' of the Location.
  const std::string id = location.substr(location.rfind('/') + 1);
  const TWireAnswer download = Browse("GET", "/app/notes/" + id + "/file");
  EXPECT_EQ(download.Status, 200);
  EXPECT_EQ(download.Field("Content-Disposition").find("attachment;"), 0u);
  EXPECT_TRUE(download.Body == file);

  // Through the rewrite rules the links are pretty ones.
  const TWireAnswer pretty = Browse("GET", "/app/notes/" + id);
  EXPECT_EQ(pretty.Status, 200);
  EXPECT_NE(pretty.Body.find("action=\"/app/notes/" + id + "/delete\""), std::string::npos) << pretty.Body;

  // A form without the session's token is refused; with it the note goes.
  EXPECT_EQ(Browse("POST", "/app/notes/" + id + "/delete", "token=wrong", "application/x-www-form-urlencoded").Status, 403);
  const TWireAnswer deleted =
      Browse("POST", "/app/notes/" + id + "/delete", "token=" + token, "application/x-www-form-urlencoded");
  EXPECT_EQ(deleted.Status, 303);
  EXPECT_EQ(deleted.Field("Location"), "/app/notes");
  // Once deleted, the note's page answers 404.
  EXPECT_EQ(Browse("GET", "/app/notes/" + id).Status, 404);
}

}  // namespace
}  // namespace quorvel
