/*
 * Reads one request from a THTTPInput into a TQuorvelHTTPRequestInfo in a fixed order: request
 * line, header block, standard fields, host, Basic credentials, body framing and body, then target
 * and parameters. Every refusal is an EHTTPRequestError whose kind picks the status, and a client
 * that closes early surfaces as platform::NetError. A small Content-Length body is read whole into
 * FormParams, while a larger one is left on the input as a streamed source. A chunked or
 * close-ended body goes through a TRequestBodySpool and may end as a spooled file source.
 */
#include "web/uHTTPRequestParser.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/NetTransport.h"
#include "platform/Strings.h"
#include "web/uHTTPHeaderList.h"
#include "web/uURLCoding.h"

namespace quorvel {
namespace {

constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded";
// The largest accepted value, eighteen nines, is about 1e18, so value * 10 + digit stays inside
// int64_t's 9.22e18.
constexpr size_t kMaxContentLengthDigits = 18;  // below 2^63, so the number never overflows
// Fifteen hex digits give at most 16^15 - 1 (under 2^60), so size * 16 never overflows uint64_t.
constexpr size_t kMaxChunkSizeDigits = 15;
constexpr size_t kBodyReadChunkBytes = 64 * 1024;
// Five digits keep the value at most 99999 before the range check, so the unsigned sum cannot
// overflow.
constexpr size_t kMaxPortDigits = 5;
constexpr unsigned kHighestPort = 65535;
// RFC 3986 2.3: the unreserved marks, which a host name holds besides letters and digits.
constexpr std::string_view kHostNameMarks = "-._~";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

EHTTPRequestError Fail(THTTPRequestError error, const std::string& reason) { return EHTTPRequestError(error, reason); }

// RFC 9112 5.1 and 5.2: a field name is a token followed directly by ":"; a line starting with
// a blank continues the previous field (obsolete folding, joined with one blank). CR and NUL
// inside a field are refused (RFC 9110 5.5).
void AddHeaderLine(std::string_view line, std::vector<std::pair<std::string, std::string>>& fields) {
  if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos)
    throw Fail(THTTPRequestError::MalformedHeaderLine, "control character in a header field");
  // Precondition: line is not empty, because ReadHeaderBlock stops at the empty line first. "X: a"
  // followed by "  b" gives "a b"; an empty value takes the continuation with no leading blank.
  if (IsBlank(line.front())) {
    if (fields.empty()) throw Fail(THTTPRequestError::MalformedHeaderLine, "header block starts with a continuation line");
    std::string& value = fields.back().second;
    const std::string_view more = TrimBlanks(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value.append(more);
    }
    return;
  }
  const size_t colon = line.find(':');
  // A colon at position 0 means an empty name, refused like a line without a colon.
  if (colon == std::string_view::npos || colon == 0)
    throw Fail(THTTPRequestError::MalformedHeaderLine, "header line without a field name");
  const std::string_view name = line.substr(0, colon);
  for (const char c : name)
    if (!IsTokenCharacter(static_cast<unsigned char>(c)))
      throw Fail(THTTPRequestError::MalformedHeaderLine, "invalid character in a header field name");
  // Blanks after the colon and at the end are trimmed; blanks inside the value are kept as sent.
  fields.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
}

void ReadHeaderBlock(THTTPInput& input, const THTTPLimits& limits, THTTPHeaderList& headers, std::string& line) {
  std::vector<THTTPHeaderList::TField> fields;
  // AddAll takes the vector over whole when the list is still empty.
  fields.reserve(16);
  size_t used = 0;
  size_t lines = 0;
  for (;;) {
    // Each line's budget keeps room for its CR LF within MaxHeaderBytes. With 65536 allowed and
    // 65500 used, the next line may hold 34 bytes. Once nothing is left the budget is 0, so only
    // the ending empty line still passes.
    const size_t budget = limits.MaxHeaderBytes > used + 2 ? limits.MaxHeaderBytes - used - 2 : 0;
    input.ReadLineInto(line, budget, THTTPRequestError::HeaderFieldsTooLarge);
    if (line.empty()) break;
    used += line.size() + 2;
    // The count is checked before the line is added, so MaxHeaderCount lines pass and the next one
    // fails.
    if (++lines > limits.MaxHeaderCount) throw Fail(THTTPRequestError::TooManyHeaderFields, "too many header fields");
    AddHeaderLine(line, fields);
  }
  headers.AddAll(std::move(fields));
}

int64_t ParseContentLength(std::string_view text) {
  const std::string_view digits = TrimBlanks(text);
  if (digits.empty() || digits.size() > kMaxContentLengthDigits)
    throw Fail(THTTPRequestError::InvalidContentLength, "invalid Content-Length");
  int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw Fail(THTTPRequestError::InvalidContentLength, "invalid Content-Length");
    value = value * 10 + (c - '0');
  }
  return value;
}

void DeriveStandardFields(TQuorvelHTTPRequestInfo& request) {
  const THTTPHeaderList& headers = request.RawHeaders;
  request.Accept = headers.Value("Accept");
  request.Referer = headers.Value("Referer");
  request.UserAgent = headers.Value("User-Agent");
  request.ContentType = headers.Value("Content-Type");
  request.Connection = headers.Value("Connection");
  // Every Cookie field counts, each split at ';' with empty pieces dropped: "a=1; b=2;" yields
  // "a=1" and "b=2".
  for (const std::string& value : headers.Values("Cookie"))
    for (const std::string& part : SplitString(value, ';')) {
      std::string cookie = Trim(part);
      if (!cookie.empty()) request.Cookies.push_back(std::move(cookie));
    }
}

// RFC 3986 3.2.2: a reg-name (an IPv4 address is one) of unreserved characters. Security: the
// %XX and sub-delims the grammar also allows are refused; no client sends them, and programs put
// the host into links, pages and mail.
bool IsHostName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name)
    if (!g_ascii_isalnum(c) && kHostNameMarks.find(c) == std::string_view::npos) return false;
  return true;
}

bool IsIPv6Address(std::string_view text) {
  in6_addr address{};
  // inet_pton needs a NUL-terminated string, hence the copy; the parsed address is not kept.
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

bool IsPort(std::string_view digits) {
  if (digits.empty() || digits.size() > kMaxPortDigits) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 and anything above 65535, such as "65536", are refused.
  return value >= 1 && value <= kHighestPort;
}

// An absolute-form target (RFC 9112 3.2.2): scheme "://" authority, then the path from its "/".
struct TAbsoluteTarget {
  std::string_view Authority;
  std::string_view Rest;  // "" or from the "/", "?" or "#" that ends the authority
};

std::optional<TAbsoluteTarget> SplitAbsoluteForm(std::string_view target) {
  const size_t marker = target.find("://");
  // The scheme must start with a letter and hold only letters, digits, '+', '-' and '.'; otherwise
  // the target counts as a plain path.
  if (marker == std::string_view::npos || marker == 0 || !g_ascii_isalpha(target.front())) return std::nullopt;
  for (const char c : target.substr(1, marker - 1))
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  const std::string_view rest = target.substr(marker + 3);
  const size_t end = rest.find_first_of("/?#");
  if (end == std::string_view::npos) return TAbsoluteTarget{rest, {}};
  return TAbsoluteTarget{rest.substr(0, end), rest.substr(end)};
}

enum class TBodyFraming { None, Length, Chunked, UntilClose };

// RFC 9112 6.1-6.3: a body is framed by exactly one of Transfer-Encoding: chunked and one
// Content-Length; anything else cannot be delimited safely.
TBodyFraming DecideFraming(TQuorvelHTTPRequestInfo& request, const THTTPLimits& limits) {
  const std::vector<std::string> lengths = request.RawHeaders.Values("Content-Length");
  const std::vector<std::string> codings = request.RawHeaders.Values("Transfer-Encoding");
  // The checks run in this order, so two lengths together with a coding are reported as a
  // duplicate length.
  if (lengths.size() > 1) throw Fail(THTTPRequestError::DuplicateContentLength, "duplicate Content-Length");
  if (!codings.empty()) {
    if (!lengths.empty())
      throw Fail(THTTPRequestError::ContentLengthWithTransferEncoding, "Content-Length with Transfer-Encoding");
    // Only a single field whose whole value is chunked is served: "gzip, chunked" or two
    // Transfer-Encoding fields answer 501.
    if (codings.size() != 1 || !SameText(Trim(codings.front()), "chunked"))
      throw Fail(THTTPRequestError::UnsupportedTransferEncoding, "unsupported Transfer-Encoding");
    return TBodyFraming::Chunked;
  }
  if (!lengths.empty()) {
    request.ContentLength = ParseContentLength(lengths.front());
    if (static_cast<uint64_t>(request.ContentLength) > limits.MaxBodyBytes)
      throw Fail(THTTPRequestError::BodyTooLarge, "request body too large");
    // A Content-Length of 0 means no body at all, even for POST.
    return request.ContentLength > 0 ? TBodyFraming::Length : TBodyFraming::None;
  }
  // Without either field only POST has a body, and it is read until the client closes.
  return request.Command == "POST" ? TBodyFraming::UntilClose : TBodyFraming::None;
}

void ReadExactly(THTTPInput& input, size_t count, std::string& body) {
  const size_t start = body.size();
  // The body is appended after what the string already holds, sized once up front. A zero read
  // means the client closed mid-body.
  body.resize(start + count);
  size_t have = 0;
  while (have < count) {
    const size_t got = input.ReadSome(body.data() + start + have, count - have);
    if (got == 0) throw platform::NetError::PeerClosed();
    have += got;
  }
}

uint64_t ParseChunkSize(std::string_view line) {
  // Chunk extensions after ';' are ignored: "1A;x=y" gives 26.
  const size_t extension = line.find(';');
  const std::string_view digits = TrimBlanks(line.substr(0, extension));
  if (digits.empty() || digits.size() > kMaxChunkSizeDigits)
    throw Fail(THTTPRequestError::InvalidChunkedBody, "invalid chunk size");
  uint64_t size = 0;
  for (const char c : digits) {
    const int value = g_ascii_xdigit_value(c);
    if (value < 0) throw Fail(THTTPRequestError::InvalidChunkedBody, "invalid chunk size");
    size = size * 16 + static_cast<uint64_t>(value);
  }
  return size;
}

// Chunk data and a body read until close arrive in blocks of this size, whatever the sender claims.
void CopyToSpool(THTTPInput& input, uint64_t count, TRequestBodySpool& spool) {
  char block[kBodyReadChunkBytes];
  while (count > 0) {
    // Each read asks for at most 64 KiB, so a huge claimed size costs no more memory than the
    // block.
    const size_t got = input.ReadSome(block, static_cast<size_t>(std::min<uint64_t>(count, sizeof block)));
    if (got == 0) throw platform::NetError::PeerClosed();
    spool.Append(std::string_view(block, got));
    count -= got;
  }
}

void ReadUntilClose(THTTPInput& input, size_t limit, TRequestBodySpool& spool) {
  char block[kBodyReadChunkBytes];
  for (;;) {
    const size_t got = input.ReadSome(block, sizeof(block));
    if (got == 0) return;
    // Checked before appending, so the spool never holds more than limit bytes.
    if (spool.Size() + got > limit) throw Fail(THTTPRequestError::BodyTooLarge, "request body too large");
    spool.Append(std::string_view(block, got));
  }
}

// RFC 9112 7.1: size line, data, CR LF, ..., a zero size, trailer fields, an empty line. The
// trailer fields are read and dropped. The size limit holds for the decoded body as it grows.
void ReadChunkedBody(THTTPInput& input, const THTTPLimits& limits, TRequestBodySpool& spool) {
  for (;;) {
    const uint64_t size = ParseChunkSize(input.ReadLine(limits.MaxChunkLineBytes, THTTPRequestError::InvalidChunkedBody));
    if (size == 0) break;
    // Written as a subtraction so a huge chunk size cannot overflow a sum. spool.Size() never
    // exceeds MaxBodyBytes here, so the difference does not wrap. With 100 MiB allowed and 99 MiB
    // decoded, a 2 MiB chunk is refused with 413.
    if (size > limits.MaxBodyBytes - spool.Size()) throw Fail(THTTPRequestError::BodyTooLarge, "request body too large");
    CopyToSpool(input, size, spool);
    // The line after the chunk data must be empty, only its line end.
    if (!input.ReadLine(limits.MaxChunkLineBytes, THTTPRequestError::InvalidChunkedBody).empty())
      throw Fail(THTTPRequestError::InvalidChunkedBody, "chunk data not followed by CR LF");
  }
  // trailers counts the lines read so far. With MaxHeaderCount 100, up to 100 trailer lines and
  // the ending empty line pass, and a 101st trailer line fails.
  for (size_t trailers = 0;; ++trailers) {
    if (trailers > limits.MaxHeaderCount) throw Fail(THTTPRequestError::TooManyHeaderFields, "too many trailer fields");
    if (input.ReadLine(limits.MaxChunkLineBytes, THTTPRequestError::InvalidChunkedBody).empty()) break;
  }
}

// A body of unknown length: in memory when small, else the spool file becomes the body source.
void KeepSpooledBody(TRequestBodySpool& spool, TQuorvelHTTPRequestInfo& request) {
  if (spool.InMemory()) {
    // A small body ends up in FormParams, the same place a Content-Length body read whole goes.
    request.FormParams = spool.TakeMemory();
  } else {
    request.BodySource = spool.TakeFile();
  }
}

bool ExpectsContinue(const TQuorvelHTTPRequestInfo& request) {
  // RFC 9110 10.1.1: an HTTP/1.0 client never gets the interim answer.
  if (SameText(request.Version, "HTTP/1.0")) return false;
  for (const std::string& value : request.RawHeaders.Values("Expect"))
    if (HeaderHasToken(value, "100-continue")) return true;
  return false;
}

// CGI programs read the body by Content-Length: after decoding, the header says what arrived.
void DescribeDecodedBody(TQuorvelHTTPRequestInfo& request, uint64_t size) {
  // For chunks of 5 and 3 bytes, the headers end up with Content-Length: 8 and no
  // Transfer-Encoding.
  request.ContentLength = static_cast<int64_t>(size);
  request.RawHeaders.Remove("Transfer-Encoding");
  request.RawHeaders.Set("Content-Length", std::to_string(request.ContentLength));
}

}  // namespace

EHTTPRequestError::EHTTPRequestError(THTTPRequestError error, const std::string& reason)
    : std::runtime_error(reason), error_(error) {}

int EHTTPRequestError::Status() const {
  // Kinds not listed, such as malformed lines, bad lengths, hosts and chunked bodies, answer 400.
  switch (error_) {
    case THTTPRequestError::HeaderFieldsTooLarge:
    case THTTPRequestError::TooManyHeaderFields:
      return 431;
    case THTTPRequestError::UnsupportedTransferEncoding:
      return 501;
    case THTTPRequestError::BodyTooLarge:
      return 413;
    case THTTPRequestError::RequestTimeout:
      return 408;
    default:
      return 400;
  }
}

EHTTPRequestError LineTooLongError(THTTPRequestError error) {
  // The message depends on which limit the line crossed.
  switch (error) {
    case THTTPRequestError::RequestLineTooLong:
      return Fail(error, "Max line length exceeded.");
    case THTTPRequestError::HeaderFieldsTooLarge:
      return Fail(error, "header fields too large");
    default:
      return Fail(error, "line too long");
  }
}

bool EHTTPRequestError::AnswersWithErrorLine() const {
  return error_ == THTTPRequestError::MalformedRequestLine || error_ == THTTPRequestError::RequestLineTooLong ||
         error_ == THTTPRequestError::UnsupportedAuthorization;
}

void TStringHTTPInput::ReadLineInto(std::string& line, size_t maxLength, THTTPRequestError tooLong) {
  // Input already used up counts as the client closing.
  if (AtEnd()) throw platform::NetError::PeerClosed();
  const std::string_view rest = Rest();
  const size_t lineFeed = rest.find('\n');
  size_t length = lineFeed == std::string_view::npos ? rest.size() : lineFeed;
  // Only a CR right before the LF is dropped, and a bare LF also ends a line.
  const bool hasCarriageReturn = lineFeed != std::string_view::npos && length > 0 && rest[length - 1] == '\r';
  if (hasCarriageReturn) --length;
  // The length is checked before the missing LF, so an over-long unterminated rest reports the
  // limit, not a close.
  if (length > maxLength) throw LineTooLongError(tooLong);
  if (lineFeed == std::string_view::npos) {
    // Moving to the end makes the next read see AtEnd.
    position_ = data_.size();
    throw platform::NetError::PeerClosed();
  }
  position_ += lineFeed + 1;
  line.assign(rest.substr(0, length));
}

size_t TStringHTTPInput::ReadSome(char* buffer, size_t maxCount) {
  // Returns 0 at the end of the data, which the body readers take as the client closing.
  const size_t take = std::min(maxCount, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, take);
  position_ += take;
  return take;
}

TBodyRead THTTPInput::TryReadSome(char* buffer, size_t maxCount, TBodyWait&) {
  // This version blocks through ReadSome and answers only Data or End, leaving the wait argument
  // untouched.
  const size_t got = ReadSome(buffer, maxCount);
  return got == 0 ? TBodyRead{TBodyReadStatus::End, 0} : TBodyRead{TBodyReadStatus::Data, got};
}

bool IsValidHostField(std::string_view value) {
  // Bracketed form: the inside must parse as IPv6, and only an optional :port may follow the ']'.
  if (!value.empty() && value.front() == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIPv6Address(value.substr(1, close - 1))) return false;
    const std::string_view rest = value.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
  }
  const size_t colon = value.find(':');
  // The first ':' splits off the port, so an unbracketed IPv6 address fails as a name or a port.
  if (colon != std::string_view::npos && !IsPort(value.substr(colon + 1))) return false;
  return IsHostName(value.substr(0, colon));
}

void DecideHost(TQuorvelHTTPRequestInfo& request) {
  const std::vector<std::string> fields = request.RawHeaders.Values("Host");
  if (fields.size() > 1) throw Fail(THTTPRequestError::InvalidHost, "duplicate Host header");
  // RFC 9110 4.2.1: an http URI with an empty host is invalid, so an empty field names no host.
  const std::string field = fields.empty() ? std::string() : fields.front();
  // HTTP/1.0 may omit the field or leave it empty, while HTTP/1.1 may not.
  if (field.empty() && request.Version == "HTTP/1.1")
    throw Fail(THTTPRequestError::InvalidHost, fields.empty() ? "missing Host header" : "empty Host header");
  if (!field.empty() && !IsValidHostField(field)) throw Fail(THTTPRequestError::InvalidHost, "invalid Host header");
  const std::optional<TAbsoluteTarget> absolute = SplitAbsoluteForm(request.Target);
  if (!absolute) {
    request.Host = field;
    return;
  }
  // RFC 9110 4.2.1 and 4.2.4: an http URI names a host, and user information in it is an error.
  if (!IsValidHostField(absolute->Authority))
    throw Fail(THTTPRequestError::InvalidHost, "invalid host in the request target");
  request.Host = std::string(absolute->Authority);
  // Programs and rewrite rules read the field: it must say the same.
  request.RawHeaders.Set("Host", request.Host);
}

bool IsServedCommand(std::string_view command) { return command == "GET" || command == "POST" || command == "HEAD"; }

void ParseRequestLine(std::string_view line, TQuorvelHTTPRequestInfo& request) {
  // The version is what follows the last blank and the command what precedes the first, so
  // everything between is the target: "GET /a b HTTP/1.1" gives target "/a b". A line with a
  // single blank leaves the target empty.
  const size_t lastBlank = line.rfind(' ');
  if (lastBlank == std::string_view::npos)
    throw Fail(THTTPRequestError::MalformedRequestLine, "Error in parsing command.");
  request.RawHTTPCommand = std::string(line);
  request.Version = std::string(line.substr(lastBlank + 1));
  const std::string_view head = line.substr(0, lastBlank);
  const size_t firstBlank = head.find(' ');
  // The command is upper-cased, so "get" is served like GET.
  request.Command = ToUpperAscii(head.substr(0, firstBlank));
  request.Target = firstBlank == std::string_view::npos ? std::string() : std::string(head.substr(firstBlank + 1));
}

void ParseTarget(TQuorvelHTTPRequestInfo& request) {
  std::string_view target = request.Target;
  const size_t question = target.find('?');
  // The query is everything after the first '?'; only the path part is then cut at '#'.
  request.QueryParams = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  std::string_view path = target.substr(0, question);
  const size_t fragment = path.find('#');
  path = path.substr(0, fragment);
  // The asterisk target is kept literally, without decoding.
  if (path == "*") {
    request.Document.assign(1, '*');
    return;
  }
  // "http://host:port/path": the host is DecideHost's.
  if (const std::optional<TAbsoluteTarget> absolute = SplitAbsoluteForm(path))
    path = absolute->Rest.empty() ? std::string_view("/") : absolute->Rest;
  request.Document = DecodeUrlPath(path);
}

void ParseAuthorization(TQuorvelHTTPRequestInfo& request) {
  const std::string* header = request.RawHeaders.Find("Authorization");
  if (header == nullptr) return;
  // AuthExists is set before the scheme is checked, so a refused scheme still leaves it true.
  request.AuthExists = true;
  const std::string_view value = TrimBlanks(*header);
  const size_t blank = value.find(' ');
  // The scheme is compared without regard to case, and any scheme but Basic is refused.
  if (!SameText(value.substr(0, blank), "Basic"))
    throw Fail(THTTPRequestError::UnsupportedAuthorization, "Unsupported authorization scheme.");
  const std::string encoded(blank == std::string_view::npos ? std::string_view() : TrimBlanks(value.substr(blank + 1)));
  gsize length = 0;
  std::unique_ptr<guchar, decltype(&g_free)> decoded(g_base64_decode(encoded.c_str(), &length), &g_free);
  // A null decode result yields empty credentials.
  const std::string credentials(reinterpret_cast<const char*>(decoded.get()), decoded ? length : 0);
  // Split at the first ':', so the password may hold colons: "user:pa:ss" gives user "user" and
  // password "pa:ss". Without a colon the whole string is the user name.
  const size_t colon = credentials.find(':');
  request.AuthUsername = credentials.substr(0, colon);
  request.AuthPassword = colon == std::string::npos ? std::string() : credentials.substr(colon + 1);
}

void DecodeParams(TQuorvelHTTPRequestInfo& request) {
  // UnparsedParams is the body, then '&', then the query: body "a=1" and query "b=2" give
  // "a=1&b=2".
  request.UnparsedParams = request.FormParams;
  if (!request.QueryParams.empty()) {
    if (!request.UnparsedParams.empty()) request.UnparsedParams += '&';
    request.UnparsedParams += request.QueryParams;
  }
  // The whole lowercased Content-Type must equal the form type for the body to be decoded;
  // otherwise Params come from the query alone.
  const bool isForm = ToLowerAscii(request.ContentType) == kFormContentType;
  request.Params = DecodeFormParams(isForm ? request.UnparsedParams : request.QueryParams);
}

TRequestReadResult ReadRequest(THTTPInput& input, const TRequestReadOptions& options, TQuorvelHTTPRequestInfo& request) {
  const THTTPLimits& limits = options.Limits;
  // BeginHead and EndHead bracket the head reads, and BeginBody and EndBody the body reads done
  // here.
  input.BeginHead();
  std::string line;
  input.ReadLineInto(line, limits.MaxRequestLineBytes, THTTPRequestError::RequestLineTooLong);
  // RFC 9112 2.2: a few empty lines before a request (left over from a previous body) are skipped.
  for (size_t skipped = 0; line.empty() && skipped < limits.MaxLeadingEmptyLines; ++skipped)
    input.ReadLineInto(line, limits.MaxRequestLineBytes, THTTPRequestError::RequestLineTooLong);
  ParseRequestLine(line, request);
  // Another command returns before its header block is read, leaving the rest on the input.
  if (!IsServedCommand(request.Command)) return TRequestReadResult::OtherCommand;

  ReadHeaderBlock(input, limits, request.RawHeaders, line);
  input.EndHead();
  DeriveStandardFields(request);
  // Host and authorization are settled before framing, so their errors come before any body is
  // read.
  DecideHost(request);
  ParseAuthorization(request);
  const TBodyFraming framing = DecideFraming(request, limits);

  if (framing != TBodyFraming::None) {
    // 100 Continue is sent only when a body is expected, and before any of it is read.
    if (options.SendContinue && ExpectsContinue(request)) options.SendContinue();
    // Without streaming, the memory limit is the body limit, so every Length body is read whole.
    const size_t memoryLimit = options.StreamLargeBodies ? limits.MaxInMemoryBodyBytes : limits.MaxBodyBytes;
    // With the default limits and streaming on, a 2 MiB Content-Length body is left on the input,
    // while a 512 KiB one is read here.
    if (framing == TBodyFraming::Length && static_cast<uint64_t>(request.ContentLength) > memoryLimit) {
      // Left on the input: whoever serves the request reads it as it arrives.
      request.BodySource = std::make_shared<TStreamedRequestBody>(input, static_cast<uint64_t>(request.ContentLength));
    } else {
      input.BeginBody();
      TRequestBodySpool spool(memoryLimit, options.SpoolFolder);
      switch (framing) {
        case TBodyFraming::Length:
          // A Length body goes straight into FormParams, without the spool.
          ReadExactly(input, static_cast<size_t>(request.ContentLength), request.FormParams);
          break;
        case TBodyFraming::Chunked:
          ReadChunkedBody(input, limits, spool);
          DescribeDecodedBody(request, spool.Size());
          KeepSpooledBody(spool, request);
          break;
        case TBodyFraming::UntilClose:
          ReadUntilClose(input, limits.MaxBodyBytes, spool);
          request.BodyEndedByClose = true;
          KeepSpooledBody(spool, request);
          break;
        case TBodyFraming::None:
          break;
      }
      input.EndBody();
    }
  }
  // The target is parsed last. A streamed body leaves FormParams empty, so Params then come from
  // the query.
  ParseTarget(request);
  DecodeParams(request);
  return TRequestReadResult::Request;
}

}  // namespace quorvel
