#pragma once
// Runs a request on a persistent FastCGI worker of a pool: the same script, environment, time-out,
// error pages and log lines as the CGI runner (whose settings it reads), the request body streamed
// to the worker as the client sends it and the answer streamed to the client as the worker writes
// it, on a connection the next request may use again.
//
// A worker that ends in the middle (crashed, killed) gets its request the 500 page, or, when it
// runs past the time-out, the 504 page, and it is stopped; the server starts another. Other
// requests go on on their own workers.
#include <cstdint>
#include <string>

#include "web/uFastCGIExchange.h"
#include "web/uFastCGIPool.h"

namespace quorvel {

class TidCGIRunner;
class TCGIResponseStream;
class TQuorvelHTTPResponseInfo;
struct TCGICommand;
struct TWebRequest;

class TFastCGIRunner {
 public:
  explicit TFastCGIRunner(const TidCGIRunner& cgi) : cgi_(cgi) {}

  enum class TResult {
    Answered,  // the response is written, or left in web.Response for the request loop
    RunAsCGI,  // the pool could not take the request; nothing was written or changed
  };

  // Throws platform::NetError when the client goes away while the answer is written, and
  // EHTTPRequestError when its streamed body fails, as the CGI runner does.
  TResult Execute(TFastCGIPool& pool, const TCGICommand& command, TWebRequest& web) const;

 private:
  enum class TAttempt { Done, TryAgain };
  TAttempt AnswerOutcome(TFastCGIExchange::TOutcome outcome, const TFastCGIExchange& exchange, TFastCGIPool& pool,
                         const TFastCGIPool::TLease& lease, TCGIResponseStream& stream, TWebRequest& web,
                         const std::string& scriptPath, bool mayTryAgain) const;

  const TidCGIRunner& cgi_;
};

// A worker that failed before it answered may be given the request once more on a new
// connection when it surely did not run it (the request could not even be written to a kept
// connection its worker had closed), or when running it twice does no harm (RFC 9110 9.2.2).
bool FastCGIRequestMayBeRepeated(std::string_view method, bool requestWriteFailed);

}  // namespace quorvel
