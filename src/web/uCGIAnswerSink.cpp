#include "web/uCGIAnswerSink.h"

#include <algorithm>

#include "web/uCGIResponseStream.h"

namespace quorvel {

std::optional<TCGIAnswerSink::TClock::time_point> EarliestMoment(std::optional<TCGIAnswerSink::TClock::time_point> a,
                                                                 std::optional<TCGIAnswerSink::TClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The time-out limits the program, not the client: while the response waits for a slow client
// (and the program, its output full, waits for us), the clock stops.
void TCGIAnswerSink::Deliver(std::string_view data) {
  const TClock::time_point start = TClock::now();
  stream_.Append(data, start);
  ExtendDeadline(TClock::now() - start);
}

void TCGIAnswerSink::Flush() {
  const TClock::time_point start = TClock::now();
  stream_.Flush(start);
  ExtendDeadline(TClock::now() - start);
}

void TCGIAnswerSink::ExtendDeadline(TClock::duration spent) {
  if (deadline_) *deadline_ += spent;
}

std::optional<TCGIAnswerSink::TClock::time_point> TCGIAnswerSink::WakeAt() const {
  return EarliestMoment(deadline_, stream_.FlushDue());
}

void TCGIAnswerSink::KeepErrorOutput(std::string_view data) {
  const size_t room = kMaxErrorOutputBytes - std::min(kMaxErrorOutputBytes, errorOutput_.size());
  if (data.size() > room) errorTruncated_ = true;
  errorOutput_.append(data.substr(0, room));
}

}  // namespace quorvel
