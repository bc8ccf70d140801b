/*
 * A connection over a NetTransport with buffered reading, optional collected writing, and deferred
 * output for peers that do not take bytes yet. Input lives in one heap buffer, input_, where
 * [inputStart_, inputEnd_) is unread. The read functions refill it through ReceiveMore, PollInput
 * or FillInput and take from it with Consume. Writes go Write → SendAll → transport, or collect in
 * output_ while a write buffer is open. When deferWrites_ is set and the transport would block,
 * bytes and file ranges queue in deferred_ and leave through SendDeferred, which later writes
 * drain first to keep the order. A transport error marks the connection broken, after which
 * EnsureUsable refuses further use.
 */
#include "platform/TcpConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <system_error>

#include "platform/SocketAddress.h"

namespace quorvel::platform {
namespace {

// One read from the transport asks for at least this much room.
constexpr size_t kReadChunkSize = 16 * 1024;
// Files are copied in chunks of this size when the transport cannot use sendfile.
constexpr size_t kFileCopyChunkSize = 64 * 1024;
// Output room a connection keeps between answers.
constexpr size_t kKeptOutputCapacity = 64 * 1024;

NetError LineTooLong() { return NetError(NetErrorKind::Other, "Max line length exceeded."); }

NetError NotConnected() { return NetError(NetErrorKind::Other, "Not connected."); }

NetError FileEndedEarly() {
  return NetError(NetErrorKind::Other, "The file ended before the announced length was sent.");
}

}  // namespace

// Falls back to kNoClientAddress for a null connection or one whose peer address is empty.
std::string ClientAddressOf(const TcpConnection* connection) {
  if (connection == nullptr || connection->PeerIP().empty()) return kNoClientAddress;
  return connection->PeerIP();
}

TcpConnection::TcpConnection(std::unique_ptr<NetTransport> transport, const std::optional<SocketAddress>& peer)
    : transport_(std::move(transport)) {
  // A peer address passed in is used as given; otherwise it is read from the transport's handle.
  const SocketAddress address = peer ? *peer : SocketAddress::PeerOf(transport_->Handle());
  peerIP_ = address.IP();
  peerPort_ = address.Port();
}

// The local address is looked up on first use only and cached in the const-callable fields.
void TcpConnection::LearnLocalAddress() const {
  if (localKnown_) return;
  const SocketAddress local = SocketAddress::LocalOf(transport_->Handle());
  localIP_ = local.IP();
  localPort_ = local.Port();
  localKnown_ = true;
}

const std::string& TcpConnection::LocalIP() const {
  LearnLocalAddress();
  return localIP_;
}

int TcpConnection::LocalPort() const {
  LearnLocalAddress();
  return localPort_;
}

TcpConnection::~TcpConnection() = default;

// Once everything buffered is consumed, both offsets go back to zero, so the next read starts at
// the front without a move.
void TcpConnection::Consume(size_t count) {
  inputStart_ += count;
  if (inputStart_ == inputEnd_) inputStart_ = inputEnd_ = 0;
}

// Unread data slides to the front only when the consumed prefix is at least half the buffer, which
// keeps moves rare: with capacity 16384, a start of 9000 moves and a start of 100 does not.
void TcpConnection::PrepareInputSpace() {
  if (inputStart_ > 0 && inputStart_ >= inputCapacity_ / 2) {
    std::memmove(input_.get(), input_.get() + inputStart_, Buffered());
    inputEnd_ -= inputStart_;
    inputStart_ = 0;
  }
  // Grows only when less than a quarter chunk (4096 bytes) is free at the end; capacity doubles
  // with 16384 as the minimum, so the first read allocates 16 KiB.
  if (inputCapacity_ - inputEnd_ >= kReadChunkSize / 4) return;
  const size_t capacity = std::max(inputCapacity_ * 2, kReadChunkSize);
  // The new bytes are left uninitialized; only the copied part and what later reads write are
  // used.
  std::unique_ptr<char[]> grown = std::make_unique_for_overwrite<char[]>(capacity);
  const size_t buffered = Buffered();
  if (buffered > 0) std::memcpy(grown.get(), input_.get() + inputStart_, buffered);
  input_ = std::move(grown);
  inputCapacity_ = capacity;
  inputStart_ = 0;
  inputEnd_ = buffered;
}

// The input buffer is freed only when nothing is unread, and the output room only when no write
// buffer is open and it is empty.
void TcpConnection::ReleaseIdleBuffers() {
  if (Buffered() == 0) {
    input_.reset();
    inputCapacity_ = 0;
    inputStart_ = inputEnd_ = 0;
  }
  if (!writeBuffering_ && output_.empty()) std::string().swap(output_);
}

// A negative timeout waits without limit. Otherwise the deadline is fixed once, so a retry after
// EINTR waits only for what is left, rounded up to whole milliseconds.
void TcpConnection::WaitFor(IoStatus want, std::chrono::milliseconds timeout, std::string_view what) {
  using Clock = std::chrono::steady_clock;
  const bool unlimited = timeout < std::chrono::milliseconds::zero();
  const Clock::time_point deadline = Clock::now() + (unlimited ? std::chrono::milliseconds::zero() : timeout);
  pollfd watch{transport_->Handle(), static_cast<short>(want == IoStatus::WantWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    int waitMs = -1;
    if (!unlimited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      waitMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int ready = ::poll(&watch, 1, waitMs);
    if (ready > 0) return;
    if (ready == 0) throw NetError::TimedOut(what);
    if (errno != EINTR) throw NetError::FromErrno(errno, "poll");
  }
}

// Returns false only when the peer has closed, and true once some bytes were appended. It blocks
// until then, and each wait is bounded by readTimeout_.
bool TcpConnection::ReceiveMore() {
  EnsureUsable();
  if (peerClosed_) return false;
  PrepareInputSpace();
  for (;;) {
    IoResult result{IoStatus::WantRead, 0};
    // After a transport error the stream position is unknown, so the connection is marked broken
    // before the error goes on.
    try {
      result = transport_->Read(input_.get() + inputEnd_, inputCapacity_ - inputEnd_);
    } catch (const NetError&) {
      MarkBroken();
      throw;
    }
    switch (result.status) {
      case IoStatus::Done:
        inputEnd_ += result.bytes;
        return true;
      case IoStatus::PeerClosed:
        peerClosed_ = true;
        return false;
      case IoStatus::WantRead:
      // A transport may need to write before it can read; the wait follows the status it reports.
      case IoStatus::WantWrite:
        // The peer may be waiting for what we deferred (an interim answer) before it sends.
        if (!deferred_.empty()) SendDeferredWaiting();
        WaitFor(result.status, readTimeout_, "Read");
        break;
    }
  }
}

// A single read attempt that never waits. Buffered data reports Done without touching the
// transport, and a would-block status is returned to the caller.
IoStatus TcpConnection::PollInput() {
  if (Buffered() > 0) return IoStatus::Done;
  if (peerClosed_) return IoStatus::PeerClosed;
  EnsureUsable();
  PrepareInputSpace();
  IoResult result{IoStatus::WantRead, 0};
  try {
    result = transport_->Read(input_.get() + inputEnd_, inputCapacity_ - inputEnd_);
  } catch (const NetError&) {
    MarkBroken();
    throw;
  }
  if (result.status == IoStatus::Done) inputEnd_ += result.bytes;
  if (result.status == IoStatus::PeerClosed) peerClosed_ = true;
  return result.status;
}

// Reads without waiting until maxBuffered bytes are held. It returns Done when anything was added,
// even if the next read would block or the peer closed, so data already read is handled before
// that status.
IoStatus TcpConnection::FillInput(size_t maxBuffered) {
  if (peerClosed_) return Buffered() > 0 ? IoStatus::Done : IoStatus::PeerClosed;
  EnsureUsable();
  bool added = false;
  while (Buffered() < maxBuffered) {
    PrepareInputSpace();
    // Never reads past maxBuffered: with 1000 of 4096 held, at most 3096 are asked for.
    const size_t room = std::min(inputCapacity_ - inputEnd_, maxBuffered - Buffered());
    IoResult result{IoStatus::WantRead, 0};
    try {
      result = transport_->Read(input_.get() + inputEnd_, room);
    } catch (const NetError&) {
      MarkBroken();
      throw;
    }
    if (result.status == IoStatus::PeerClosed) {
      peerClosed_ = true;
      return added ? IoStatus::Done : IoStatus::PeerClosed;
    }
    if (result.status != IoStatus::Done) return added ? IoStatus::Done : result.status;
    inputEnd_ += result.bytes;
    added = true;
    // A short read emptied the socket; the next event tells when more comes.
    if (result.bytes < room && transport_->Pending() == 0) break;
  }
  return IoStatus::Done;
}

// Shrinks the buffer to exactly the unread bytes, for a connection that waits with partial input;
// an empty one frees its buffers entirely.
void TcpConnection::CompactInput() {
  const size_t buffered = Buffered();
  if (buffered == 0) {
    ReleaseIdleBuffers();
    return;
  }
  if (inputCapacity_ == buffered) return;
  std::unique_ptr<char[]> fitted = std::make_unique_for_overwrite<char[]>(buffered);
  std::memcpy(fitted.get(), input_.get() + inputStart_, buffered);
  input_ = std::move(fitted);
  inputCapacity_ = buffered;
  inputStart_ = 0;
  inputEnd_ = buffered;
  if (!writeBuffering_ && output_.empty()) std::string().swap(output_);
}

// The view is empty only when nothing is buffered and the peer closed. It stays valid until a
// later receive moves or grows the buffer.
std::string_view TcpConnection::PeekInput() {
  if (Buffered() == 0 && !ReceiveMore()) return {};
  return BufferedView();
}

// Also counts bytes the transport itself still holds, which the socket's readiness would not show.
bool TcpConnection::HasBufferedInput() const { return Buffered() > 0 || transport_->Pending() > 0; }

std::string TcpConnection::ReadLn() {
  // scanned remembers where the last search stopped, so each received chunk is searched only once.
  size_t scanned = 0;
  for (;;) {
    const std::string_view data = BufferedView();
    const size_t lineFeed = data.find('\n', scanned);
    if (lineFeed != std::string_view::npos) {
      size_t length = lineFeed;
      // A CR before the LF is dropped; the length limit applies to the line without its CR LF.
      if (length > 0 && data[length - 1] == '\r') --length;
      if (length > kMaxLineLength) throw LineTooLong();
      std::string line(data.substr(0, length));
      Consume(lineFeed + 1);
      return line;
    }
    // Without an LF among kMaxLineLength + 2 bytes even "line CR LF" cannot fit any more.
    if (data.size() >= kMaxLineLength + 2) throw LineTooLong();
    scanned = data.size();
    // A stream that ends before an LF fails with PeerClosed, and the partial line stays buffered.
    if (!ReceiveMore()) throw NetError::PeerClosed();
  }
}

// Reads lines up to the first empty one, which is consumed but not returned; a non-empty line past
// maxLines raises Other.
std::vector<std::string> TcpConnection::ReadHeaderLines(size_t maxLines) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = ReadLn();
    if (line.empty()) return lines;
    if (lines.size() >= maxLines) throw NetError(NetErrorKind::Other, "Too many header lines.");
    lines.push_back(std::move(line));
  }
}

// Blocks until exactly count bytes are copied; if the peer closes first, PeerClosed is raised and
// the bytes taken so far are already consumed.
void TcpConnection::ReadBytes(void* buffer, size_t count) {
  char* target = static_cast<char*>(buffer);
  while (count > 0) {
    if (Buffered() == 0 && !ReceiveMore()) throw NetError::PeerClosed();
    const size_t take = std::min(count, Buffered());
    std::memcpy(target, input_.get() + inputStart_, take);
    Consume(take);
    target += take;
    count -= take;
  }
}

std::string TcpConnection::ReadBytes(size_t count) {
  std::string result;
  while (result.size() < count) {
    if (Buffered() == 0 && !ReceiveMore()) throw NetError::PeerClosed();
    const size_t take = std::min(count - result.size(), Buffered());
    result.append(input_.get() + inputStart_, take);
    Consume(take);
  }
  return result;
}

// Collects everything until the peer closes. The limit is checked before each append, so with a
// limit of 100, 90 held and 20 buffered, it fails.
std::string TcpConnection::ReadToClose(size_t limit) {
  std::string result;
  do {
    if (result.size() + Buffered() > limit)
      throw NetError(NetErrorKind::Other, "Maximum read size exceeded.");
    result.append(BufferedView());
    Consume(Buffered());
  } while (ReceiveMore());
  return result;
}

// Returns between 1 and maxCount bytes, and waits only when nothing is buffered.
size_t TcpConnection::ReadSome(void* buffer, size_t maxCount) {
  if (maxCount == 0) return 0;
  if (Buffered() == 0 && !ReceiveMore()) throw NetError::PeerClosed();
  const size_t take = std::min(maxCount, Buffered());
  std::memcpy(buffer, input_.get() + inputStart_, take);
  Consume(take);
  return take;
}

void TcpConnection::EnsureUsable() const {
  if (disconnected_ || broken_) throw NotConnected();
}

// moreFollows is passed to the transport. While queued output still waits, new bytes join the
// queue behind it to keep the order, up to kMaxDeferredBytes; beyond that, the queue is first
// drained with blocking waits.
void TcpConnection::SendAll(const char* data, size_t size, bool moreFollows) {
  if (size == 0) return;
  if (!deferred_.empty() && !DeferredSentNow()) {
    if (deferredBytes_ + size <= kMaxDeferredBytes) {
      DeferBytes(data, size);
      return;
    }
    SendDeferredWaiting();
  }
  while (size > 0) {
    IoResult result{IoStatus::WantWrite, 0};
    try {
      result = transport_->Write(data, size, moreFollows);
      // With deferWrites_ set, a write that would block queues the rest instead of waiting, as
      // long as the queue stays within kMaxDeferredBytes.
      if (result.status == IoStatus::WantWrite && deferWrites_ && deferredBytes_ + size <= kMaxDeferredBytes) {
        DeferBytes(data, size);
        return;
      }
      if (result.status != IoStatus::Done) WaitFor(result.status, writeTimeout_, "Write");
    } catch (const NetError&) {
      // Part of a message may be out: the stream cannot be trusted any more.
      MarkBroken();
      throw;
    }
    data += result.bytes;
    size -= result.bytes;
  }
}

void TcpConnection::Write(std::string_view data) {
  EnsureUsable();
  // While a write buffer is open, output collects until it reaches writeThreshold_ and then leaves
  // in one send.
  if (writeBuffering_) {
    output_.append(data);
    if (output_.size() >= writeThreshold_) FlushWriteBuffer();
    return;
  }
  SendAll(data.data(), data.size(), false);
}

// The line and its CR LF are built into one string, so both leave in the same write.
void TcpConnection::WriteLn(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 2);
  text.append(line).append("\r\n");
  Write(text);
}

// Collected output leaves on reaching threshold, on FlushWriteBuffer or on CloseWriteBuffer;
// CancelWriteBuffer drops it.
void TcpConnection::OpenWriteBuffer(size_t threshold) {
  EnsureUsable();
  writeBuffering_ = true;
  writeThreshold_ = threshold;
}

void TcpConnection::FlushWriteBuffer() {
  if (output_.empty()) return;
  SendCollected(false);
}

void TcpConnection::SendCollected(bool moreFollows) {
  // Emptied even when the send fails; the room stays for the next answer on this connection
  // unless it grew large (a parked connection gives it back anyway).
  struct TEmptyAfterwards {
    std::string& Output;
    ~TEmptyAfterwards() {
      if (Output.capacity() > kKeptOutputCapacity)
        std::string().swap(Output);
      else
        Output.clear();
    }
  } emptyAfterwards{output_};
  // WriteFile passes moreFollows true when a file range is sent right after the collected header.
  SendAll(output_.data(), output_.size(), moreFollows);
}

void TcpConnection::CloseWriteBuffer() {
  writeBuffering_ = false;
  FlushWriteBuffer();
}

void TcpConnection::CancelWriteBuffer() {
  writeBuffering_ = false;
  output_.clear();
}

// Takes one of three paths. A small file is read into the collected output; a transport without
// SendFile gets the bytes copied through Write; otherwise the collected output goes first and the
// range follows through SendFile.
void TcpConnection::WriteFile(int fileFd, off_t offset, uint64_t count) {
  EnsureUsable();
  if (count == 0) return;
  // A small file joins what is collected, so header and body leave together.
  if (writeBuffering_ && output_.size() + count <= writeThreshold_) {
    ReadFileIntoOutput(fileFd, offset, count);
    return;
  }
  if (!transport_->CanSendFile()) {
    CopyFileRange(fileFd, offset, count);
    return;
  }
  if (!output_.empty()) SendCollected(true);
  SendFileRange(fileFd, offset, count);
}

void TcpConnection::WriteFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), "Cannot open " + path);
  struct stat info {};
  if (::fstat(file.Get(), &info) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read " + path);
  // Sends the whole file at its size when opened; a file that shrinks in the meantime raises
  // FileEndedEarly.
  WriteFile(file.Get(), 0, static_cast<uint64_t>(info.st_size));
}

// Reads in 64 KiB chunks and writes each through Write; a short last chunk is written before the
// stream reports its end.
void TcpConnection::WriteStream(std::istream& stream) {
  std::vector<char> chunk(kFileCopyChunkSize);
  while (stream) {
    stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = stream.gcount();
    if (got <= 0) break;
    Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

// Queued output goes first; if it cannot leave now, the whole range joins the queue.
void TcpConnection::SendFileRange(int fileFd, off_t offset, uint64_t count) {
  if (!deferred_.empty() && !DeferredSentNow()) {
    DeferFileRange(fileFd, offset, count);
    return;
  }
  while (count > 0) {
    IoResult result{IoStatus::WantWrite, 0};
    try {
      result = transport_->SendFile(fileFd, offset, static_cast<size_t>(count));
      // Done with zero bytes means the file ended before count bytes were sent.
      if (result.status == IoStatus::Done && result.bytes == 0) throw FileEndedEarly();
      if (result.status == IoStatus::WantWrite && deferWrites_) {
        DeferFileRange(fileFd, offset, count);
        return;
      }
      if (result.status != IoStatus::Done) WaitFor(result.status, writeTimeout_, "Write");
    } catch (const NetError&) {
      MarkBroken();
      throw;
    }
    offset += static_cast<off_t>(result.bytes);
    count -= result.bytes;
  }
}

// On failure output_ is cut back to its earlier size, so the output collected before stays intact.
void TcpConnection::ReadFileIntoOutput(int fileFd, off_t offset, uint64_t count) {
  // Read straight behind what is collected: no chunk of its own, no second copy.
  const size_t start = output_.size();
  output_.resize(start + static_cast<size_t>(count));
  size_t have = 0;
  while (have < count) {
    const ssize_t got = ::pread(fileFd, output_.data() + start + have, static_cast<size_t>(count) - have,
                                offset + static_cast<off_t>(have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int error = errno;
      output_.resize(start);
      if (got < 0) throw std::system_error(error, std::generic_category(), "Cannot read the file being sent");
      // A file shorter than announced leaves the promised length unmet, so the stream is marked
      // broken.
      MarkBroken();
      throw FileEndedEarly();
    }
    have += static_cast<size_t>(got);
  }
}

void TcpConnection::CopyFileRange(int fileFd, off_t offset, uint64_t count) {
  // The chunk is never larger than the range: a 10 KiB range uses a 10 KiB buffer.
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(count, kFileCopyChunkSize)));
  while (count > 0) {
    // Once the peer stops taking bytes, the rest of the file waits as a range, not in memory.
    if (deferWrites_ && !deferred_.empty()) {
      DeferFileRange(fileFd, offset, count);
      return;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(count, chunk.size()));
    const ssize_t got = ::pread(fileFd, chunk.data(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read the file being sent");
    if (got == 0) {
      MarkBroken();
      throw FileEndedEarly();
    }
    // Each chunk goes through Write, so it may be collected, sent, or queued by SendAll.
    Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
    offset += got;
    count -= static_cast<uint64_t>(got);
  }
}

// Copies the bytes, because the caller's buffer need not outlive the call; deferredBytes_ counts
// the queued bytes held in memory.
void TcpConnection::DeferBytes(const char* data, size_t size) {
  DeferredPart part;
  part.bytes.assign(data, size);
  deferred_.push_back(std::move(part));
  deferredBytes_ += size;
}

// Queues a file range as an offset and a length; no bytes are read until SendDeferred.
void TcpConnection::DeferFileRange(int fileFd, off_t offset, uint64_t count) {
  if (count == 0) return;
  // A descriptor of its own: the caller (an open-file cache) may close its copy at any time.
  DeferredPart part;
  part.file.Reset(::fcntl(fileFd, F_DUPFD_CLOEXEC, 0));
  if (!part.file.Valid()) {
    // Out of descriptors: this write waits for the peer instead.
    const int error = errno;
    if (error != EMFILE && error != ENFILE) throw NetError::FromErrno(error, "fcntl");
    SendDeferredWaiting();
    // Deferring is turned off for this one send, so it waits for the peer instead of trying to
    // queue again; the old setting comes back afterward, also on error.
    const bool wasDeferring = std::exchange(deferWrites_, false);
    try {
      SendFileRange(fileFd, offset, count);
    } catch (...) {
      deferWrites_ = wasDeferring;
      throw;
    }
    deferWrites_ = wasDeferring;
    return;
  }
  part.offset = offset;
  part.left = count;
  deferred_.push_back(std::move(part));
}

// Sends queued parts in order without waiting. It returns the first would-block status with the
// bytes moved so far, or Done once the queue is empty. Byte parts keep their own sent offset, and
// file parts advance offset and left.
IoResult TcpConnection::SendDeferred() {
  size_t moved = 0;
  const auto keep = [&](IoStatus status) { return IoResult{status, moved}; };
  try {
    while (!deferred_.empty()) {
      DeferredPart& part = deferred_.front();
      // Tells the transport whether another part is queued behind this one.
      const bool moreFollows = deferred_.size() > 1;
      if (!part.file.Valid()) {
        const IoResult result =
            transport_->Write(part.bytes.data() + part.sent, part.bytes.size() - part.sent, moreFollows);
        if (result.status != IoStatus::Done) return keep(result.status);
        part.sent += result.bytes;
        moved += result.bytes;
        if (part.sent < part.bytes.size()) continue;
        // A byte part that is fully sent leaves the queue, and its size leaves deferredBytes_.
        deferredBytes_ -= part.bytes.size();
        deferred_.erase(deferred_.begin());
        continue;
      }
      if (part.left == 0) {
        deferred_.erase(deferred_.begin());
        continue;
      }
      if (!transport_->CanSendFile()) {
        // The transport changes the bytes (TLS): the next chunk becomes bytes in front of the rest.
        DeferredPart chunk;
        chunk.bytes.resize(static_cast<size_t>(std::min<uint64_t>(part.left, kFileCopyChunkSize)));
        ssize_t got = -1;
        do {
          got = ::pread(part.file.Get(), chunk.bytes.data(), chunk.bytes.size(), part.offset);
        } while (got < 0 && errno == EINTR);
        if (got < 0) throw NetError::FromErrno(errno, "pread");
        if (got == 0) throw FileEndedEarly();
        chunk.bytes.resize(static_cast<size_t>(got));
        part.offset += got;
        part.left -= static_cast<uint64_t>(got);
        deferredBytes_ += chunk.bytes.size();
        // The chunk goes in front of its file part, so it leaves before the rest of the range and
        // the order holds.
        deferred_.insert(deferred_.begin(), std::move(chunk));
        continue;
      }
      const IoResult result = transport_->SendFile(part.file.Get(), part.offset, static_cast<size_t>(part.left));
      if (result.status != IoStatus::Done) return keep(result.status);
      if (result.bytes == 0) throw FileEndedEarly();
      part.offset += static_cast<off_t>(result.bytes);
      part.left -= result.bytes;
      moved += result.bytes;
    }
  } catch (const NetError&) {
    MarkBroken();
    throw;
  }
  return keep(IoStatus::Done);
}

// True when the whole queue went out without blocking.
bool TcpConnection::DeferredSentNow() { return SendDeferred().status == IoStatus::Done; }

// Drains the queue completely, waiting up to writeTimeout_ each time the transport would block.
void TcpConnection::SendDeferredWaiting() {
  for (;;) {
    const IoResult result = SendDeferred();
    if (result.status == IoStatus::Done) return;
    try {
      WaitFor(result.status, writeTimeout_, "Write");
    } catch (const NetError&) {
      MarkBroken();
      throw;
    }
  }
}

void TcpConnection::DropDeferredOutput() {
  deferred_.clear();
  deferred_.shrink_to_fit();
  deferredBytes_ = 0;
}

// Tries to deliver collected and queued output before shutting the transport down. A network
// failure there is ignored, and afterwards all output state is dropped; repeated calls do nothing.
void TcpConnection::Disconnect() {
  if (disconnected_) return;
  try {
    if (!broken_) FlushWriteBuffer();
    if (!broken_ && !deferred_.empty()) SendDeferredWaiting();
  } catch (const NetError&) {
    // The peer is gone; nothing more to deliver.
  }
  writeBuffering_ = false;
  output_.clear();
  DropDeferredOutput();
  disconnected_ = true;
  transport_->Shutdown();
}

// Checks without waiting whether the socket reports hang-up or an error.
bool TcpConnection::Connected() const {
  if (disconnected_ || broken_) return false;
  pollfd watch{transport_->Handle(), 0, 0};
  if (::poll(&watch, 1, 0) > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return false;
  return true;
}

// Shuts the socket down to wake a thread blocked on it; the connection's own flags are left as
// they are.
void TcpConnection::Interrupt() { ::shutdown(transport_->Handle(), SHUT_RDWR); }

}  // namespace quorvel::platform
