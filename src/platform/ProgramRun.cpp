/*
 * Runs a child with both output streams on pipes and polls them until both reach end of file or
 * the deadline passes, keeping only the last keepBytes of their merged text. It then waits for the
 * child in whatever time is left and stops it if it has not ended.
 */
#include "platform/ProgramRun.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorvel::platform {
namespace {

// Appends, then drops the oldest bytes: with keepBytes 16384, 16000 kept and 1000 more read make
// 17000, so the first 616 are erased.
void Keep(std::string& output, const char* data, size_t length, size_t keepBytes) {
  output.append(data, length);
  if (output.size() > keepBytes) output.erase(0, output.size() - keepBytes);
}

}  // namespace

ProgramRunResult RunProgram(ChildProcessOptions options, std::chrono::milliseconds timeout, size_t keepBytes) {
  // Pipes are forced so the loop below has streams to read, whatever the caller asked.
  options.output = StreamMode::Pipe;
  options.error = StreamMode::Pipe;
  ProgramRunResult result;
  ChildProcess child;
  result.startError = child.Start(options);
  if (result.startError != 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<UniqueFd*, 2> streams{&child.Output(), &child.Error()};
  for (;;) {
    std::array<pollfd, 2> entries{};
    nfds_t count = 0;
    for (UniqueFd* stream : streams)
      if (stream->Valid()) entries[count++] = pollfd{stream->Get(), POLLIN, 0};
    // Both streams are closed: the child has closed its ends or exited.
    if (count == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int ready = ::poll(entries.data(), count, static_cast<int>(left.count()));
    // On EINTR the loop polls again with the time left; the revents stay zero because entries was
    // zeroed.
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < count; ++i) {
      // A hang-up also sets revents; the read then returns 0 and the stream is reset.
      if (entries[i].revents == 0) continue;
      for (UniqueFd* stream : streams) {
        // Matches the polled descriptor back to its UniqueFd, since only valid streams were packed
        // into entries.
        if (!stream->Valid() || stream->Get() != entries[i].fd) continue;
        char buffer[4096];
        ssize_t got = ::read(stream->Get(), buffer, sizeof buffer);
        if (got > 0) Keep(result.output, buffer, static_cast<size_t>(got), keepBytes);
        else if (got == 0 || errno != EINTR) stream->Reset();
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Time spent reading counts against the same timeout; a negative remainder is clamped to zero.
  result.status = child.Wait(std::max(left, std::chrono::milliseconds(0)));
  // No status means the child was still running at the deadline.
  if (!result.status) child.Stop();
  return result;
}

std::string DescribeProgramEnd(const ProgramRunResult& result) {
  // A start error is checked first because no status exists in that case.
  if (result.startError != 0) return ProcessErrorText(result.startError);
  if (!result.status) return "did not end within the time allowed";
  if (result.status->exited) return "exited with code " + std::to_string(result.status->code);
  return "ended by signal " + std::to_string(result.status->signal);
}

}  // namespace quorvel::platform
