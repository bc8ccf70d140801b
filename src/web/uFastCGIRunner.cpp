/*
 * Runs one request on a pooled FastCGI connection. The request head and deadline are built once,
 * then a loop leases a connection, runs a TFastCGIExchange, turns its outcome into a response or
 * error page through AnswerOutcome, logs the worker's standard error, and gives the connection
 * back. There are at most two attempts: the second happens only when the first used a kept
 * connection, no answer had started, no client-streamed body was consumed, and the request may be
 * repeated. An unreachable pool before any body was taken sends the request back to the caller to
 * run as plain CGI.
 */
#include "web/uFastCGIRunner.h"

#include <optional>

#include "platform/Format.h"
#include "platform/Strings.h"
#include "web/idCGIRunner.h"
#include "web/uCGIInputFeed.h"
#include "web/uCGIResponseStream.h"
#include "web/uQuorvelHTTPRequestInfo.h"
#include "web/uQuorvelHTTPResponseInfo.h"
#include "web/uWebRequest.h"

namespace quorvel {
namespace {

constexpr uint8_t kMainEvents = 1;
constexpr int kGatewayTimeout = 504;
// Methods whose repetition changes nothing (RFC 9110 9.2.2) and that a browser may send for a page.
constexpr std::string_view kIdempotentMethods[] = {"GET", "HEAD", "OPTIONS"};

// The connection goes back to the pool however the request ends: kept only when it was told so.
class TLeaseGuard {
 public:
  TLeaseGuard(TFastCGIPool& pool, TFastCGIPool::TLease lease) : pool_(pool), lease_(std::move(lease)) {}
  // Reached with a lease still held only when the attempt left early, for instance by an exception
  // from the exchange; the connection is then never reused.
  ~TLeaseGuard() {
    if (lease_) pool_.Release(std::move(*lease_), false);
  }
  TLeaseGuard(const TLeaseGuard&) = delete;
  TLeaseGuard& operator=(const TLeaseGuard&) = delete;

  const TFastCGIPool::TLease& Lease() const { return *lease_; }
  // Leaves lease_ empty so that the destructor does not release the connection a second time.
  void Release(bool reusable) {
    pool_.Release(std::move(*lease_), reusable);
    lease_.reset();
  }

 private:
  TFastCGIPool& pool_;
  std::optional<TFastCGIPool::TLease> lease_;
};

}  // namespace

// A failed write means the worker surely never ran the request, so any method may be repeated.
// Otherwise the method must match one of kIdempotentMethods exactly and case-sensitively: ("POST",
// true) and ("HEAD", false) give true, while ("POST", false) and ("get", false) give false.
bool FastCGIRequestMayBeRepeated(std::string_view method, bool requestWriteFailed) {
  if (requestWriteFailed) return true;
  for (std::string_view idempotent : kIdempotentMethods)
    if (method == idempotent) return true;
  return false;
}

TFastCGIRunner::TResult TFastCGIRunner::Execute(TFastCGIPool& pool, const TCGICommand& command,
                                                TWebRequest& web) const {
  const std::string& ip = web.ClientAddress;
  // 1. The script, the environment and the time the worker has.
  const std::string scriptPath = cgi_.ScriptFileNameFor(web);
  // Built outside the loop so that a second attempt sends the same bytes; true asks the worker to
  // keep the connection open.
  const std::string head = FastCGIRequestHead(cgi_.EnvironmentFor(web, command, scriptPath), true);
  // One deadline covers both attempts, including the time spent waiting for a connection.
  const auto deadline = CGIDeadlineAfter(cgi_.TimeOut);
  // Shared by both attempts, which is safe because a second attempt is allowed only when this
  // stream has not started an answer.
  TCGIResponseStream stream(web.Connection, web.Response, web.Request);
  std::optional<TCGIRunObservers> observers;
  bool bodyTaken = false;

  // mayTryAgain is cleared after the first pass; the loop ends only through its returns.
  for (bool mayTryAgain = true;;) {
    // 2. A connection to a worker: kept, new, or the first one given back.
    TFastCGIPool::TAcquired acquired = pool.Acquire(deadline);
    if (!acquired.Lease) {
      // Plain CGI is used only while the body is still unread, because a consumed client body
      // could not be given to the CGI script. Otherwise a Busy pool gets the 504 page and any
      // other failure gets the error page.
      if (acquired.Error == TFastCGIPool::TAcquireError::Unreachable && !bodyTaken) {
        cgi_.Log(kMainEvents, Format("%s FastCGI request runs as CGI (%s): %s", {ip, acquired.Reason, scriptPath}));
        return TResult::RunAsCGI;
      }
      cgi_.Log(kMainEvents, Format("%s FastCGI request not served (%s): %s", {ip, acquired.Reason, scriptPath}));
      if (acquired.Error == TFastCGIPool::TAcquireError::Busy) {
        SetCGIErrorPage(web.Response, cgi_.TimeOutMsg, kGatewayTimeout);
      } else {
        SetCGIErrorPage(web.Response, cgi_.ErrorMsg);
      }
      return TResult::Answered;
    }
    // Created at the first connection obtained and kept for a second attempt.
    if (!observers) observers.emplace(cgi_);
    TLeaseGuard lease(pool, std::move(*acquired.Lease));

    // 3. The request out, the answer in, until the worker ends it or the time is up.
    TCGIInputFeed input(web.Request, TCGIInputFeed::TContent::BodyOnly);
    TFastCGIExchange exchange(lease.Lease().Connection(), head, input, stream, deadline);
    const TFastCGIExchange::TOutcome outcome = exchange.Run();
    // A body read from the client cannot be sent a second time; one held in memory can.
    bodyTaken = bodyTaken || (exchange.BodyTaken() && web.Request.BodySource != nullptr);

    // 4. The answer, 5. what the worker said on its standard error, 6. the connection back.
    const bool repeatable = mayTryAgain && lease.Lease().Reused() && !exchange.AnswerStarted() && !bodyTaken &&
                            FastCGIRequestMayBeRepeated(web.Request.Command, exchange.RequestWriteFailed());
    // Runs while the lease is still held, because a time-out stops the worker through this lease.
    const TAttempt attempt = AnswerOutcome(outcome, exchange, pool, lease.Lease(), stream, web, scriptPath, repeatable);
    cgi_.LogErrorOutput(exchange.ErrorOutput(), exchange.ErrorOutputTruncated(), ip, scriptPath);
    // A connection is reused only when the exchange itself says it is still in a usable state.
    lease.Release(exchange.ConnectionReusable());
    if (attempt == TAttempt::Done) return TResult::Answered;
    mayTryAgain = false;
  }
}

TFastCGIRunner::TAttempt TFastCGIRunner::AnswerOutcome(TFastCGIExchange::TOutcome outcome,
                                                       const TFastCGIExchange& exchange, TFastCGIPool& pool,
                                                       const TFastCGIPool::TLease& lease, TCGIResponseStream& stream,
                                                       TWebRequest& web, const std::string& scriptPath,
                                                       bool mayTryAgain) const {
  using TOutcome = TFastCGIExchange::TOutcome;
  const std::string& ip = web.ClientAddress;
  TQuorvelHTTPResponseInfo& response = web.Response;
  switch (outcome) {
    case TOutcome::Ended:
      // Finish reports false when the worker never sent a response header, and this becomes the
      // error page.
      if (!stream.Finish()) {
        cgi_.Log(kMainEvents, Format("%s FastCGI worker ended the request without a response header: %s", {ip, scriptPath}));
        SetCGIErrorPage(response, cgi_.ErrorMsg);
      }
      return TAttempt::Done;
    case TOutcome::HeaderTooLarge:
      cgi_.Log(kMainEvents, Format("%s CGI response header too large: %s", {ip, scriptPath}));
      SetCGIErrorPage(response, cgi_.ErrorMsg);
      return TAttempt::Done;
    case TOutcome::HeaderRefused:
      cgi_.Log(kMainEvents, Format("%s CGI response header refused (%s): %s",
                                   {ip, std::string(CGIHeaderErrorText(stream.HeaderError())), scriptPath}));
      SetCGIErrorPage(response, std::string(TidCGIRunner::kBadGatewayMsg), TidCGIRunner::kBadGateway);
      return TAttempt::Done;
    case TOutcome::TimedOut: {
      // A value of 0 means the worker was stopped; any other value is an error code, described by
      // std::generic_category.
      const int stopped = pool.StopWorkerOf(lease);
      cgi_.Log(kMainEvents, Format("%s FastCGI worker stopped after the time-out of %d ms%s: %s",
                                   {ip, std::to_string(cgi_.TimeOut),
                                    stopped == 0 ? "" : " (it could not be stopped: " + std::generic_category().message(stopped) + ")",
                                    scriptPath}));
      // Once the header has gone to the client its status can no longer change, so the stream is
      // abandoned rather than replaced with the 504 page.
      if (stream.HeaderWritten()) {
        stream.Abandon();
      } else {
        SetCGIErrorPage(response, cgi_.TimeOutMsg, kGatewayTimeout);
      }
      return TAttempt::Done;
    }
    case TOutcome::WorkerLost:
      // Leaves the response untouched so that the caller's next pass can answer on a fresh
      // connection.
      if (mayTryAgain) {
        cgi_.Log(kMainEvents, Format("%s FastCGI worker closed a kept connection (%s); the request goes to another: %s",
                                     {ip, exchange.WorkerError(), scriptPath}));
        return TAttempt::TryAgain;
      }
      cgi_.Log(kMainEvents, Format("%s FastCGI worker ended in the middle of the request (%s): %s",
                                   {ip, exchange.WorkerError(), scriptPath}));
      if (stream.HeaderWritten()) {
        stream.Abandon();
      } else {
        SetCGIErrorPage(response, cgi_.ErrorMsg);
      }
      return TAttempt::Done;
    case TOutcome::ProtocolError:
      cgi_.Log(kMainEvents, Format("%s FastCGI worker broke the protocol (%s): %s",
                                   {ip, std::string(FastCGIDecodeErrorText(exchange.Decoder().Error())), scriptPath}));
      if (stream.HeaderWritten()) {
        stream.Abandon();
      } else {
        SetCGIErrorPage(response, std::string(TidCGIRunner::kBadGatewayMsg), TidCGIRunner::kBadGateway);
      }
      return TAttempt::Done;
  }
  // Reached only for a value outside the enumerators.
  return TAttempt::Done;
}

}  // namespace quorvel
