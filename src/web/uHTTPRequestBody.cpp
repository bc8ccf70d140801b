/*
 * Keeps a request body out of memory. The streamed source reads a Content-Length body from the
 * connection between THTTPInput's BeginBody and EndBody. The spool gathers a body of unknown
 * length in memory and moves it to an unnamed file once it outgrows its limit, and the spooled
 * source reads that file back. Both sources advance the shared consumed_, which Finished and
 * Discard rely on.
 */
#include "web/uHTTPRequestBody.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/Folders.h"
#include "platform/NetTransport.h"
#include "platform/PollWait.h"
#include "web/uHTTPRequestParser.h"

namespace quorvel {
namespace {

constexpr size_t kDiscardBlockBytes = 64 * 1024;

// An unnamed file: it disappears with its descriptor, whatever way the request ends.
platform::UniqueFd OpenUnnamedFile(const std::string& folder) {
  // O_TMPFILE opens a file with no name in the folder, readable and writable only by its owner
  // (0600).
  platform::UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file.Valid()) return file;
  // File systems without O_TMPFILE: a named file removed at once.
  std::string pattern = folder + "/quorvel-body-XXXXXX";
  file.Reset(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file.Valid()) throw std::system_error(errno, std::generic_category(), "Cannot create a request body file");
  ::unlink(pattern.c_str());
  return file;
}

}  // namespace

// A WaitFor handle below zero, as the spooled body always returns, means there is nothing to wait
// on, so Discard goes straight back to reading.
void TRequestBodySource::AwaitMore() const {
  const TBodyWait wait = WaitFor();
  if (wait.Handle < 0) return;
  pollfd watch{wait.Handle, wait.Events, 0};
  if (::poll(&watch, 1, platform::PollTimeoutMs(wait.RetryAt)) < 0 && errno != EINTR)
    throw std::system_error(errno, std::generic_category(), "poll on a request body");
}

// Reads into a 64 KiB stack block and drops each block. It stops on End or once consumed_ reaches
// Size, so it never reads past this body into a following request.
void TRequestBodySource::Discard() {
  char block[kDiscardBlockBytes];
  while (!Finished()) {
    const TBodyRead read = ReadAvailable(block, sizeof block);
    if (read.Status == TBodyReadStatus::End) return;
    if (read.Status == TBodyReadStatus::Wait) AwaitMore();
  }
}

// BeginBody here and EndBody in the destructor bracket the whole life of the source, however the
// read ends.
TStreamedRequestBody::TStreamedRequestBody(THTTPInput& input, uint64_t size) : input_(input), size_(size) {
  input_.BeginBody();
}

TStreamedRequestBody::~TStreamedRequestBody() { input_.EndBody(); }

TBodyRead TStreamedRequestBody::ReadAvailable(char* buffer, size_t maxCount) {
  if (consumed_ >= size_) return {TBodyReadStatus::End, 0};
  // Capped to what is left of the body, so the next request's bytes stay on the connection: with
  // 10 bytes left and a 64 KiB buffer it asks for 10.
  const size_t want = static_cast<size_t>(std::min<uint64_t>(maxCount, size_ - consumed_));
  const TBodyRead read = input_.TryReadSome(buffer, want, wait_);
  // RFC 9112 8: a body shorter than its Content-Length is an incomplete message.
  if (read.Status == TBodyReadStatus::End) throw platform::NetError::PeerClosed();
  consumed_ += read.Count;
  return read;
}

TBodyWait TStreamedRequestBody::WaitFor() const { return wait_; }

TRequestBodySpool::TRequestBodySpool(size_t memoryLimit, std::string folder)
    : memoryLimit_(memoryLimit), folder_(std::move(folder)) {}

void TRequestBodySpool::Append(std::string_view data) {
  // size_ counts every byte, wherever it is kept. With a 1 MiB limit, appending 900 KiB and then
  // 200 KiB moves both to the file at the second call, and all later data goes straight there.
  size_ += data.size();
  if (!file_.Valid() && memory_.size() + data.size() <= memoryLimit_) {
    memory_.append(data);
    return;
  }
  if (!file_.Valid()) MoveToFile();
  WriteToFile(data);
}

void TRequestBodySpool::MoveToFile() {
  file_ = OpenUnnamedFile(folder_.empty() ? platform::TempFolder() : folder_);
  WriteToFile(memory_);
  std::string().swap(memory_);
}

void TRequestBodySpool::WriteToFile(std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(file_.Get(), data.data(), data.size());
    // A partial write writes the rest; a zero count is taken as a failure, so the loop cannot
    // spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "Cannot write a request body file");
    data.remove_prefix(static_cast<size_t>(written));
  }
}

std::unique_ptr<TRequestBodySource> TRequestBodySpool::TakeFile() {
  // Precondition: the body went to the file. The writes left the offset at its end, so it is
  // rewound before the source reads it back.
  if (::lseek(file_.Get(), 0, SEEK_SET) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot read a request body file");
  return std::make_unique<TSpooledRequestBody>(std::move(file_), size_);
}

TSpooledRequestBody::TSpooledRequestBody(platform::UniqueFd file, uint64_t size)
    : file_(std::move(file)), size_(size) {}

TBodyRead TSpooledRequestBody::ReadAvailable(char* buffer, size_t maxCount) {
  if (consumed_ >= size_) return {TBodyReadStatus::End, 0};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(maxCount, size_ - consumed_));
  for (;;) {
    const ssize_t got = ::read(file_.Get(), buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read a request body file");
    if (got == 0) throw std::runtime_error("request body file shorter than written");
    consumed_ += static_cast<uint64_t>(got);
    return {TBodyReadStatus::Data, static_cast<size_t>(got)};
  }
}

}  // namespace quorvel
