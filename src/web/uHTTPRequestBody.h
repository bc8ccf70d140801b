#pragma once
// A request body too large to hold in memory. Two kinds:
//  - streamed: a Content-Length body left on the connection; a CGI program reads it from there as
//    the client sends it, so a 50 MB upload costs a buffer, not 50 MB.
//  - spooled: a chunked body (or one ended by the client closing) beyond the in-memory size is
//    decoded into an unnamed temporary file, because a CGI program must be told the body's length
//    before it reads it (RFC 3875 4.1.2) and the length of such a body is known only at its end.
// Both are read without waiting, so the CGI exchange can watch the client and the program's pipes
// in one poll; Discard drops what nobody read, so the connection can close without a reset that
// would destroy the answer in flight.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace quorvel {

class THTTPInput;

enum class TBodyReadStatus {
  Data,  // Count bytes were read
  Wait,  // nothing yet: wait on the client (see TBodyWait) and try again
  End,   // the whole body has been read
};

struct TBodyRead {
  TBodyReadStatus Status = TBodyReadStatus::End;
  size_t Count = 0;
};

// Where to wait for more body: a descriptor and its poll events, and the latest moment to try
// again even when nothing arrives (the client's time-outs are checked then).
struct TBodyWait {
  int Handle = -1;
  short Events = 0;
  std::optional<std::chrono::steady_clock::time_point> RetryAt;
};

class TRequestBodySource {
 public:
  virtual ~TRequestBodySource() = default;
  // The body's length, as CONTENT_LENGTH tells it.
  virtual uint64_t Size() const = 0;
  // Up to maxCount bytes without waiting. Throws platform::NetError when the client closes before
  // the whole body arrived, EHTTPRequestError(RequestTimeout) when it stalls.
  virtual TBodyRead ReadAvailable(char* buffer, size_t maxCount) = 0;
  virtual TBodyWait WaitFor() const = 0;
  // The unread rest is still on the connection (the connection cannot carry another request
  // before it is read).
  virtual bool ReadsFromConnection() const = 0;
  // Reads and drops what is left, waiting as the connection's time-outs allow.
  void Discard();
  bool Finished() const { return consumed_ >= Size(); }
  uint64_t Consumed() const { return consumed_; }

 protected:
  uint64_t consumed_ = 0;

 private:
  // Blocks until more can be read (or the retry moment).
  void AwaitMore() const;
};

// The rest of a Content-Length body, read from the connection on demand.
class TStreamedRequestBody final : public TRequestBodySource {
 public:
  TStreamedRequestBody(THTTPInput& input, uint64_t size);
  ~TStreamedRequestBody() override;
  TStreamedRequestBody(const TStreamedRequestBody&) = delete;
  TStreamedRequestBody& operator=(const TStreamedRequestBody&) = delete;

  uint64_t Size() const override { return size_; }
  TBodyRead ReadAvailable(char* buffer, size_t maxCount) override;
  TBodyWait WaitFor() const override;
  bool ReadsFromConnection() const override { return true; }

 private:
  THTTPInput& input_;
  uint64_t size_;
  TBodyWait wait_;
};

// Collects a body of unknown length: in memory up to memoryLimit bytes, then in an unnamed
// temporary file in folder (the program's temporary folder when empty). Throws std::system_error
// when the file cannot be made or written.
class TRequestBodySpool {
 public:
  TRequestBodySpool(size_t memoryLimit, std::string folder);
  void Append(std::string_view data);
  uint64_t Size() const { return size_; }
  bool InMemory() const { return !file_.Valid(); }
  // The body when it stayed in memory.
  std::string TakeMemory() { return std::move(memory_); }
  // The body as a source, once it went to the file.
  std::unique_ptr<TRequestBodySource> TakeFile();

 private:
  void MoveToFile();
  void WriteToFile(std::string_view data);

  size_t memoryLimit_;
  std::string folder_;
  std::string memory_;
  platform::UniqueFd file_;
  uint64_t size_ = 0;
};

// A spooled body read back from its file.
class TSpooledRequestBody final : public TRequestBodySource {
 public:
  TSpooledRequestBody(platform::UniqueFd file, uint64_t size);
  uint64_t Size() const override { return size_; }
  TBodyRead ReadAvailable(char* buffer, size_t maxCount) override;
  TBodyWait WaitFor() const override { return {}; }
  bool ReadsFromConnection() const override { return false; }

 private:
  platform::UniqueFd file_;
  uint64_t size_;
};

}  // namespace quorvel
