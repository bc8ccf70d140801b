/*
 * Shared helpers for the web tests. ScratchFolder and PatternBytes prepare input files and data.
 * TConnectionPair hands a server-side TcpConnection to code under test and lets the test see the
 * raw bytes from the other end. TakeAnswer cuts one answer out of a byte string, and
 * LoopbackHttpClient reads from a real socket into its own buffer until one header block is
 * complete, passes that block to TakeAnswer, and then reads the body itself. Bytes after an answer
 * stay buffered, so answers on one connection are read in turn. kPatience is both the pair's read
 * and write timeout and the client's receive timeout.
 */
#pragma once
// Shared pieces of the web tests: the fixture tree, scratch folders, a connection over a socket
// pair, and a small blocking HTTP client for loopback tests. Every wait is bounded.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/NetTransport.h"
#include "platform/SocketAddress.h"
#include "platform/Strings.h"
#include "platform/TcpConnection.h"
#include "platform/UniqueFd.h"

namespace quorvel::webtest {

// Five seconds; the CGI tests also use it as the limit of their polling waits.
inline constexpr std::chrono::milliseconds kPatience{5000};

// QUORVEL_SOURCE_DIR must be defined as a string literal when this header is compiled.
inline std::string FixturesFolder() { return std::string(QUORVEL_SOURCE_DIR) + "/tests/web/fixtures"; }
inline std::string FixturePath(const std::string& relative) { return FixturesFolder() + "/" + relative; }

class ScratchFolder {
 public:
  ScratchFolder() {
    // mkdtemp replaces the six X's in place, which is why the pattern is a mutable string; on
    // failure it throws before any folder exists.
    std::string pattern = (std::filesystem::temp_directory_path() / "web-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    // Removal errors are ignored so that the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is deleted because every copy would remove the same folder.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string Path(const std::string& relative) const { return path_ + "/" + relative; }
  // Creates any missing parent folders, writes the bytes unchanged in binary mode, and returns the
  // full path.
  std::string Write(const std::string& relative, const std::string& content) const {
    const std::string path = Path(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  std::string path_;
};

// Bytes 0..size-1 of a recognisable pattern, so a wrong offset shows.
inline std::string PatternBytes(size_t size) {
  std::string data(size, '\0');
  // The letter shifts by 7 per byte and by one more every 26 bytes: byte 0 is 'A', byte 1 'H',
  // byte 26 'B'. The whole pattern repeats only every 676 bytes, so an offset error of 26 still
  // shows.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return data;
}

// A server-side TcpConnection over one end of a socket pair; the test reads the other end.
struct TConnectionPair {
  TConnectionPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair failed");
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    Peer.Reset(ends[1]);
    Connection = std::make_unique<platform::TcpConnection>(platform::MakePlainTransport(platform::UniqueFd(ends[0])));
    // kPatience bounds every server-side read and write.
    Connection->SetReadTimeout(kPatience);
    Connection->SetWriteTimeout(kPatience);
  }
  // Ends the server side and returns everything it sent.
  std::string Finish() {
    // Disconnect comes first so that the loop below, which stops only when read returns 0 or
    // fails, can reach the end of the stream.
    Connection->Disconnect();
    std::string data;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(Peer.Get(), buffer, sizeof(buffer));
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
    }
    return data;
  }
  void Send(std::string_view data) const {
    // A single write call; a short write throws instead of being retried.
    if (::write(Peer.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      throw std::runtime_error("write failed");
  }

  std::unique_ptr<platform::TcpConnection> Connection;
  platform::UniqueFd Peer;
};

struct THttpAnswer {
  std::string StatusLine;
  // Keyed through NoCaseLess; a repeated field keeps only its last value.
  std::map<std::string, std::string, NoCaseLess> Headers;
  std::string Body;
  bool Has(const std::string& name) const { return Headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    const auto found = Headers.find(name);
    // An absent field reads as empty, the same as a field whose value is empty; Has tells the two
    // apart.
    return found == Headers.end() ? std::string() : found->second;
  }
};

// Splits one response from raw bytes (status line, fields, body by Content-Length); the rest
// stays in raw.
inline THttpAnswer TakeAnswer(std::string& raw, bool headOnly = false) {
  THttpAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  // Throws rather than waiting: raw must already hold a complete header block.
  if (end == std::string::npos) throw std::runtime_error("no complete header in: " + raw.substr(0, 200));
  const std::string head = raw.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  answer.StatusLine = head.substr(0, lineEnd);
  // Walks the lines after the status line; a line without a colon is skipped, and each value is
  // trimmed.
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) answer.Headers[line.substr(0, colon)] = Trim(line.substr(colon + 1));
  }
  // The header block and its blank line are consumed even when headOnly leaves the body in raw.
  raw.erase(0, end + 4);
  // Without Content-Length nothing is taken as body, so a chunked body stays in raw undecoded.
  if (!headOnly && answer.Has("Content-Length")) {
    const size_t length = std::stoul(answer.Header("Content-Length"));
    if (raw.size() < length) throw std::runtime_error("body shorter than Content-Length");
    answer.Body = raw.substr(0, length);
    raw.erase(0, length);
  }
  return answer;
}

class LoopbackHttpClient {
 public:
  explicit LoopbackHttpClient(int port) {
    const auto address = platform::SocketAddress::Parse("127.0.0.1", port);
    socket_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed address parse and a failed connect throw the same error.
    if (!address || ::connect(socket_.Get(), address->Get(), address->Length()) != 0)
      throw std::runtime_error("connect failed");
    // SO_RCVTIMEO ends a recv with an error after five seconds of silence, which Receive reports
    // as false.
    timeval wait{static_cast<time_t>(kPatience.count() / 1000), 0};
    ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // Loops because send may take only part of the data; MSG_NOSIGNAL keeps a closed peer from
      // raising SIGPIPE.
      const ssize_t sent = ::send(socket_.Get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<size_t>(sent));
    }
  }
  // Half-closes the socket: the server sees the end of the request while answers can still be
  // read.
  void CloseSending() { ::shutdown(socket_.Get(), SHUT_WR); }

  // Reads one whole answer: the header block and, unless headOnly, a body of Content-Length.
  THttpAnswer ReadAnswer(bool headOnly = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) throw std::runtime_error("connection ended before a whole header: " + buffer_.substr(0, 200));
    std::string head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    // Only the copied header block is parsed here; the body is then taken from buffer_, receiving
    // more as needed.
    THttpAnswer answer = TakeAnswer(head, true);
    if (!headOnly && answer.Has("Content-Length")) {
      const size_t length = std::stoul(answer.Header("Content-Length"));
      while (buffer_.size() < length)
        if (!Receive()) throw std::runtime_error("connection ended inside a body");
      answer.Body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    }
    return answer;
  }
  // Everything until the server closes (or the patience runs out).
  std::string ReadToClose() {
    while (Receive()) {
    }
    std::string all;
    all.swap(buffer_);
    return all;
  }
  // True when the server closed the connection with nothing more sent.
  bool ServerClosed() {
    if (!buffer_.empty()) return false;
    // True only when the server's end of stream has been seen, now or by an earlier read, and no
    // byte is left waiting; a receive timeout alone does not count as closed.
    return !Receive() && buffer_.empty() && closed_;
  }
  std::string ReadExactly(size_t count) {
    while (buffer_.size() < count && Receive()) {
    }
    // Returns fewer than count bytes if the connection ends or the timeout passes first.
    std::string data = buffer_.substr(0, count);
    buffer_.erase(0, data.size());
    return data;
  }

 private:
  bool Receive() {
    char chunk[65536];
    const ssize_t got = ::recv(socket_.Get(), chunk, sizeof(chunk), 0);
    // A zero-length receive is the server's orderly close; an error or timeout returns false
    // without setting closed_.
    if (got == 0) closed_ = true;
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  platform::UniqueFd socket_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace quorvel::webtest
