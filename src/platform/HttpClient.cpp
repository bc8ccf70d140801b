/*
 * Runs one GET through a libcurl easy handle. The callbacks share a Transfer record that points to
 * the caller's options and to the response under construction. IsHttpUrl screens the address
 * before any handle is made. Each option limits protocols, redirects, TLS, time-outs and body
 * size. Once curl_easy_perform returns, the libcurl code, the flag the body callback sets and the
 * status become one HttpFetchError and its text. curl_global_init runs once per process through
 * InitialiseCurlOnce, before any handle is used.
 */
#include "platform/HttpClient.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace quorvel::platform {
namespace {

constexpr const char* kAllowedProtocols = "http,https";

void InitialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct Transfer {
  const HttpRequestOptions* options = nullptr;
  HttpResponse* response = nullptr;
  bool bodyTooLarge = false;
};

// Returning anything other than bytes ends the transfer with CURLE_WRITE_ERROR. With a limit of
// 1000, a body of 900 and a 200-byte chunk, 1100 exceeds it, so the flag is set and the chunk is
// refused. When keepBody is false, data is counted as taken and dropped.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!transfer->options->keepBody) return bytes;
  const size_t limit = transfer->options->maxBodyBytes;
  if (limit != 0 && transfer->response->body.size() + bytes > limit) {
    transfer->bodyTooLarge = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer->response->body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  // Every status line, redirects included, overwrites the previous one, so statusLine ends up as
  // the last answer's.
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    transfer->response->statusLine = std::string(line);
    // A redirect's body is not the answer's: start again with the next one.
    transfer->response->body.clear();
  }
  return bytes;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::atomic<bool>* cancel = transfer->options->cancel;
  // A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which ErrorOf reports as
  // Cancelled.
  return cancel && cancel->load() ? 1 : 0;
}

HttpFetchError ErrorOf(CURLcode code, bool bodyTooLarge) {
  switch (code) {
    case CURLE_OK:
      return HttpFetchError::None;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFetchError::TimedOut;
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpFetchError::Cancelled;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpFetchError::TooLarge;
    case CURLE_WRITE_ERROR:
      // A write error counts as TooLarge only when OnBody set the flag.
      return bodyTooLarge ? HttpFetchError::TooLarge : HttpFetchError::Transport;
    default:
      return HttpFetchError::Transport;
  }
}

template <class T>
void Set(CURL* handle, CURLoption option, T value) {
  curl_easy_setopt(handle, option, value);
}

}  // namespace

bool IsHttpUrl(std::string_view url) {
  InitialiseCurlOnce();
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) return false;
  // Without CURLU_NON_SUPPORT_SCHEME and CURLU_DEFAULT_SCHEME: an address must name its scheme.
  if (curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool http = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string_view name(scheme);
    // Besides the scheme, the address needs a non-empty host.
    http = (name == "http" || name == "https") && host[0] != '\0';
  }
  curl_free(scheme);
  curl_free(host);
  return http;
}

HttpResponse HttpGet(const std::string& url, const HttpRequestOptions& options) {
  HttpResponse response;
  if (!IsHttpUrl(url)) {
    response.error = HttpFetchError::NotHttpUrl;
    response.errorText = "not an http or https address: " + url;
    return response;
  }
  std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
  if (!handle) {
    response.error = HttpFetchError::Transport;
    response.errorText = "the HTTP client could not be created";
    return response;
  }
  CURL* h = handle.get();
  Transfer transfer{&options, &response};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Set(h, CURLOPT_URL, url.c_str());
  Set(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  Set(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  Set(h, CURLOPT_FOLLOWLOCATION, options.followRedirects ? 1L : 0L);
  Set(h, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  Set(h, CURLOPT_HTTP_VERSION, options.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
  if (!options.userAgent.empty()) Set(h, CURLOPT_USERAGENT, options.userAgent.c_str());
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const std::string& header : options.headers) {
    // curl_slist_append returns the list's head, the same pointer once the list is non-empty.
    // release comes first so reset does not free the list it is about to hold. A failed append
    // keeps the headers added so far.
    curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
    if (!grown) break;
    headers.release();
    headers.reset(grown);
  }
  if (headers) Set(h, CURLOPT_HTTPHEADER, headers.get());
  if (options.cookies) Set(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  // "" turns off the proxies that environment variables would name.
  Set(h, CURLOPT_PROXY, "");
  Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!options.caFile.empty()) Set(h, CURLOPT_CAINFO, options.caFile.c_str());
  Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
  if (options.keepBody && options.maxBodyBytes != 0)
    Set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  // Threads of our own call this; libcurl must not use signals for its time-outs.
  Set(h, CURLOPT_NOSIGNAL, 1L);
  Set(h, CURLOPT_ERRORBUFFER, errorBuffer);
  Set(h, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(h, CURLOPT_WRITEDATA, &transfer);
  Set(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(h, CURLOPT_HEADERDATA, &transfer);
  Set(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Set(h, CURLOPT_XFERINFODATA, &transfer);
  Set(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(h);
  // The status is read even after a failure, so a time-out after the headers still reports the
  // code that came.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  response.error = ErrorOf(code, transfer.bodyTooLarge);
  // A TooLarge answer has its partial body cleared. A status of 400 or more counts as an error
  // only when the transfer itself succeeded, and the status line, when there is one, is the text.
  if (response.error == HttpFetchError::TooLarge) {
    response.errorText = "the answer is larger than " + std::to_string(options.maxBodyBytes) + " bytes";
    response.body.clear();
  } else if (code != CURLE_OK) {
    response.errorText = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  } else if (status >= 400) {
    response.error = HttpFetchError::HttpStatus;
    response.errorText = response.statusLine.empty() ? "HTTP status " + std::to_string(status) : response.statusLine;
  }
  return response;
}

}  // namespace quorvel::platform
