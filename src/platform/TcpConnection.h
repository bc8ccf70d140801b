#pragma once
// One accepted TCP connection with blocking-style reads and writes for protocol handlers.
// Reads go through an input buffer (so pipelined requests stay available for the next call);
// every wait is bounded by the read or write time-out. A connection is used by one thread at a time;
// only Interrupt() may be called from another thread.
//
// Errors are NetError: SocketError (errno; ECONNRESET = reset by peer), ClosedGracefully (the peer
// ended the connection while we needed data), Timeout, Other (line too long, read cap exceeded,
// operation after Disconnect, file shorter than announced).
//
// Deferred output (the server turns it on): a write the peer cannot take at once is kept instead
// of waited for, bytes up to kMaxDeferredBytes and file ranges by a descriptor of their own, and
// later writes queue behind it. The server sends it from its event loop (SendDeferred) when the
// socket is writable, so a client that reads slowly holds no thread. Beyond kMaxDeferredBytes a
// write waits as without deferral (a program streaming its output is held back by the client),
// and so does any read that must wait: what was deferred goes out first.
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

// What a protocol keeps on a connection between two looks at its input (a request that has only
// partly arrived).
class ConnectionContext {
 public:
  virtual ~ConnectionContext() = default;
};

class TcpConnection;
// The peer's address for log lines: kNoClientAddress without a connection or an address.
std::string ClientAddressOf(const TcpConnection* connection);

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
  // Bytes deferred output may hold in memory; file ranges hold only a descriptor.
  static constexpr size_t kMaxDeferredBytes = 256 * 1024;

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
  // Without waiting, reads what has arrived until the transport has no more or maxBuffered bytes
  // are held. Done: bytes were added (or maxBuffered are held); WantRead/WantWrite: nothing came;
  // PeerClosed: the peer ended the connection and nothing came. PeerHasClosed tells whether the
  // peer ended it after the bytes that came.
  IoStatus FillInput(size_t maxBuffered);
  bool PeerHasClosed() const { return peerClosed_; }
  // The received bytes not yet read, without reading more.
  std::string_view BufferedInput() const { return BufferedView(); }
  // Shrinks the input buffer to the bytes it holds: a connection parked with part of a request
  // should cost little more than those bytes.
  void CompactInput();

  // The protocol's own state between looks at the input; owned by the connection.
  ConnectionContext* Context() const { return context_.get(); }
  void SetContext(std::unique_ptr<ConnectionContext> context) { context_ = std::move(context); }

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

  void SetDeferredWrites(bool on) { deferWrites_ = on; }
  bool HasDeferredOutput() const { return !deferred_.empty(); }
  // Sends what was deferred without waiting. Done once everything is out; WantWrite/WantRead: the
  // rest waits for the socket (bytes tells what went out this time). Throws NetError.
  IoResult SendDeferred();
  // Forgets what was deferred (the connection is closing on an error or a time-out).
  void DropDeferredOutput();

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
  // Keeps what cannot be sent now, behind what is already deferred.
  void DeferBytes(const char* data, size_t size);
  void DeferFileRange(int fileFd, off_t offset, uint64_t count);
  // Waits (write time-out per wait) until everything deferred is out.
  void SendDeferredWaiting();
  // Tries to send what was deferred; true when nothing is left.
  bool DeferredSentNow();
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
  // Output waiting for the socket: bytes, or a range of a file (its own descriptor).
  struct DeferredPart {
    std::string bytes;
    size_t sent = 0;
    UniqueFd file;
    off_t offset = 0;
    uint64_t left = 0;
  };
  bool deferWrites_ = false;
  std::vector<DeferredPart> deferred_;
  size_t deferredBytes_ = 0;
  std::unique_ptr<ConnectionContext> context_;
  std::string peerIP_;
  int peerPort_ = 0;
  void LearnLocalAddress() const;
  // Filled by LearnLocalAddress; the connection has one user at a time.
  mutable bool localKnown_ = false;
  mutable std::string localIP_;
  mutable int localPort_ = 0;
};

}  // namespace quorvel::platform
