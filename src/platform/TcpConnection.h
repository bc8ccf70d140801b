#pragma once
// One accepted TCP connection with blocking-style reads and writes for protocol handlers.
// Reads go through an input buffer (so pipelined requests stay available for the next call);
// every wait is bounded by the read or write time-out. A connection is used by one thread at a time;
// only Interrupt() may be called from another thread.
//
// Errors are NetError: SocketError (errno; ECONNRESET = reset by peer), ClosedGracefully (the peer
// ended the connection while we needed data), Timeout, Other (line too long, read cap exceeded,
// operation after Disconnect, file shorter than announced).
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/NetTransport.h"
#include "platform/SocketAddress.h"

namespace quorvel::platform {

class TcpConnection {
 public:
  // A line may hold up to this many bytes, not counting its LF and a CR just before the LF:
  // a line of 16384 bytes is accepted, one of 16385 raises "Max line length exceeded.".
  static constexpr size_t kMaxLineLength = 16384;
  // A header block of more lines than this raises "Too many header lines.", so a peer cannot
  // make us keep lines without end.
  static constexpr size_t kMaxHeaderLines = 1024;
  static constexpr size_t kDefaultWriteBufferThreshold = 64 * 1024;
  // Waits without a time-out.
  static constexpr std::chrono::milliseconds kNoTimeout{-1};

  // peer: the address accept reported, which spares asking the socket for it again.
  explicit TcpConnection(std::unique_ptr<NetTransport> transport,
                         const std::optional<SocketAddress>& peer = std::nullopt);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Longest wait for incoming bytes (per wait, not per request); kNoTimeout waits for ever.
  void SetReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // Longest wait for the peer to accept more outgoing bytes.
  void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
  std::chrono::milliseconds ReadTimeout() const { return readTimeout_; }
  std::chrono::milliseconds WriteTimeout() const { return writeTimeout_; }

  // Bytes up to LF; a CR just before the LF is dropped.
  std::string ReadLn();
  // Lines up to the first empty line (which is consumed, not returned).
  std::vector<std::string> ReadHeaderLines(size_t maxLines = kMaxHeaderLines);
  // Exactly count bytes; the peer closing first raises ClosedGracefully.
  void ReadBytes(void* buffer, size_t count);
  std::string ReadBytes(size_t count);
  // Everything until the peer closes; more than limit bytes raises "Maximum read size exceeded.".
  std::string ReadToClose(size_t limit);
  // Waits for at least one byte and returns up to maxCount buffered bytes.
  size_t ReadSome(void* buffer, size_t maxCount);
  // The received bytes not yet read, without taking them; when there are none, waits for some
  // (up to the read time-out). Empty only when the peer has closed. SkipInput takes them.
  std::string_view PeekInput();
  // Takes count bytes of what PeekInput returned.
  void SkipInput(size_t count) { Consume(std::min(count, Buffered())); }
  // Received bytes not yet read: our buffer plus what the transport holds decoded.
  bool HasBufferedInput() const;
  // Frees the input and output buffers when they hold nothing (a kept connection waiting for its
  // next request), so a parked connection costs little memory; the next read allocates again.
  void ReleaseIdleBuffers();

  // Without waiting, moves what has arrived into the input buffer. Done: at least one byte is
  // buffered; WantRead/WantWrite: nothing yet (a TLS layer may need either); PeerClosed: the
  // peer ended the connection and nothing is buffered.
  IoStatus PollInput();

  void Write(std::string_view data);
  // The text followed by CR LF.
  void WriteLn(std::string_view line = {});
  // count bytes of an open file from offset; sendfile when the transport allows it.
  void WriteFile(int fileFd, off_t offset, uint64_t count);
  // A whole file; a file that cannot be opened throws std::system_error.
  void WriteFile(const std::string& path);
  // Everything the stream still holds.
  void WriteStream(std::istream& stream);

  // Until CloseWriteBuffer, writes are collected and leave as one block (a response header with
  // its body start). More than threshold bytes collected are sent at once, buffering goes on.
  void OpenWriteBuffer(size_t threshold = kDefaultWriteBufferThreshold);
  void FlushWriteBuffer();
  void CloseWriteBuffer();
  void CancelWriteBuffer();
  bool WriteBufferOpen() const { return writeBuffering_; }

  // Sends what is buffered (best effort) and ends our sending side. Reads and writes fail
  // afterwards; the descriptor closes with the object.
  void Disconnect();
  // Asks the socket whether the peer has gone (one system call).
  bool Connected() const;
  // Our side is still usable: no Disconnect and no failed transfer. Does not ask the socket.
  bool IsOpen() const { return !disconnected_ && !broken_; }
  // From another thread: wakes a blocked read or write, which then fails (used at shutdown).
  void Interrupt();

  const std::string& PeerIP() const { return peerIP_; }
  int PeerPort() const { return peerPort_; }
  // Asked of the socket on first use (few requests need it).
  const std::string& LocalIP() const;
  int LocalPort() const;
  int Handle() const { return transport_->Handle(); }
  NetTransport& Transport() { return *transport_; }

 private:
  size_t Buffered() const { return inputEnd_ - inputStart_; }
  std::string_view BufferedView() const { return {input_.get() + inputStart_, Buffered()}; }
  void Consume(size_t count);
  // Makes room behind the buffered bytes for one more read.
  void PrepareInputSpace();
  // Reads more from the transport into the buffer, waiting up to the read time-out.
  // Returns false when the peer has closed (nothing added).
  bool ReceiveMore();
  void WaitFor(IoStatus want, std::chrono::milliseconds timeout, std::string_view what);
  void SendAll(const char* data, size_t size, bool moreFollows);
  // Sends output_ and empties it.
  void SendCollected(bool moreFollows);
  void SendFileRange(int fileFd, off_t offset, uint64_t count);
  void CopyFileRange(int fileFd, off_t offset, uint64_t count);
  void ReadFileIntoOutput(int fileFd, off_t offset, uint64_t count);
  void EnsureUsable() const;
  void MarkBroken() { broken_ = true; }

  std::unique_ptr<NetTransport> transport_;
  std::chrono::milliseconds readTimeout_ = kNoTimeout;
  std::chrono::milliseconds writeTimeout_ = kNoTimeout;
  // Allocated on the first read, not cleared (a fresh one is taken after every idle pause).
  std::unique_ptr<char[]> input_;
  size_t inputCapacity_ = 0;
  size_t inputStart_ = 0;
  size_t inputEnd_ = 0;
  bool peerClosed_ = false;
  std::string output_;
  bool writeBuffering_ = false;
  size_t writeThreshold_ = kDefaultWriteBufferThreshold;
  bool disconnected_ = false;
  bool broken_ = false;
  std::string peerIP_;
  int peerPort_ = 0;
  void LearnLocalAddress() const;
  // Filled by LearnLocalAddress; the connection has one user at a time.
  mutable bool localKnown_ = false;
  mutable std::string localIP_;
  mutable int localPort_ = 0;
};

}  // namespace quorvel::platform
