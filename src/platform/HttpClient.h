#pragma once
// Fetching one http or https address with libcurl, for the scheduler's URL jobs and the update
// check. Only http and https are ever spoken, also after a redirect (a redirect to file:, ftp: or
// any other scheme is refused); certificates are always checked against the host name; every
// fetch has a connect and a total time-out and, where the body is kept, a size limit. No proxy
// from the environment is used and no shell or helper program is involved.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

// Most redirects one fetch follows.
inline constexpr long kHttpMaxRedirects = 10;

struct HttpRequestOptions {
  std::string userAgent;
  std::vector<std::string> headers;  // "Name: value"
  bool http10 = false;               // HTTP/1.0 instead of HTTP/1.1
  bool followRedirects = true;
  bool cookies = false;              // cookies set by one answer go with the redirects that follow it
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds totalTimeout{60'000};
  bool keepBody = true;    // false: the body is read and thrown away as it comes
  size_t maxBodyBytes = 0;  // kept body only; 0: no limit
  std::string caFile;       // certificates trusted besides none other; "": the system's authorities
  // Checked while the fetch waits (about once a second at least): true ends it.
  const std::atomic<bool>* cancel = nullptr;
};

enum class HttpFetchError {
  None,
  NotHttpUrl,   // the address is not an http or https address
  HttpStatus,   // the server answered with a status of 400 or more
  TooLarge,     // the body was larger than maxBodyBytes
  TimedOut,
  Cancelled,
  Transport,    // connection, name look-up, TLS (a refused certificate), a refused redirect
};

struct HttpResponse {
  HttpFetchError error = HttpFetchError::None;
  long status = 0;          // the last answer's status code; 0 when none came
  std::string statusLine;   // "HTTP/1.1 404 Not Found"
  std::string body;
  std::string errorText;    // what went wrong, for the log and the user
  bool Ok() const { return error == HttpFetchError::None; }
};

// A GET of url. Never throws.
HttpResponse HttpGet(const std::string& url, const HttpRequestOptions& options);

// True for a well-formed absolute http or https address with a host (letter case of the scheme
// ignored); what may be handed to a browser or fetched.
bool IsHttpUrl(std::string_view url);

}  // namespace quorvel::platform
