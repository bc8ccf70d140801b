/*
 * Turns a response object into the bytes sent to the client. BuildResponseHeaders gathers the
 * fields in a fixed order, cleaning each name and value and dropping a handler's own
 * Content-Length and Connection. AppendHeaderBlock puts the status line in front of those fields
 * and closes them with an empty line. WriteResponseHeader sends that block once, keeping the
 * fields in RawHeaders and setting HeaderHasBeenWritten. WriteResponseBody is meant to follow it:
 * it sends ContentText, or else the content stream in 64 KiB pieces, and sends nothing for a
 * HeadOnly response.
 */
#include "web/uHTTPResponseWriter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

#include "platform/Strings.h"
#include "platform/TcpConnection.h"

namespace quorvel {
namespace {

// Buffer size for WriteResponseBody, with one Write per filled piece: a 150000-byte stream goes
// out as 65536 + 65536 + 18928 bytes.
constexpr size_t kStreamChunkBytes = 64 * 1024;

// One row of kPhrases. ReasonPhrase scans the rows in order, so the first row with a matching
// number wins.
struct TPhrase {
  int ResponseNo;
  const char* Text;
};

// The phrases this server has always sent; 416 and 431 are answers of its own limits.
constexpr TPhrase kPhrases[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method not allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity To Long"},
    {414, "Request-URI Too Long. 256 Chars max"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
};

// Keeps only token characters, so "X Foo:\r" becomes "XFoo". A name with none left comes back
// empty, and BuildResponseHeaders skips it.
std::string SanitizeHeaderName(std::string_view name) {
  std::string clean;
  for (const char c : name)
    if (IsTokenCharacter(static_cast<unsigned char>(c))) clean += c;
  return clean;
}

bool IsDroppedFromHeaderValue(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Appends each run of bytes between dropped characters, so CR, LF and NUL vanish and nothing else
// changes. Tracing "a\r\nb": the first run appends "a", the empty run between CR and LF appends
// nothing, and the last run appends "b", giving "ab". It appends into out so AppendHeaderBlock can
// clean the status text without a temporary string.
void AppendSanitizedHeaderValue(std::string& out, std::string_view value) {
  for (size_t start = 0; start < value.size();) {
    size_t stop = start;
    while (stop < value.size() && !IsDroppedFromHeaderValue(value[stop])) ++stop;
    out.append(value, start, stop - start);
    start = stop + 1;
  }
}

// Only 1xx and 204 are kept from carrying the field; 304 and every other answer of 200 or above
// get one.
bool MayCarryContentLength(int responseNo) { return responseNo >= 200 && responseNo != 204; }

// The loop decides these itself; a handler's copy would contradict the real framing.
bool IsFieldTheLoopDecides(std::string_view name) { return SameText(name, "Content-Length") || SameText(name, "Connection"); }

}  // namespace

// A number not in kPhrases, for example 418, gives "Unknown Response Code".
std::string ReasonPhrase(int responseNo) {
  for (const TPhrase& phrase : kPhrases)
    if (phrase.ResponseNo == responseNo) return phrase.Text;
  return "Unknown Response Code";
}

std::string SanitizeHeaderValue(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  AppendSanitizedHeaderValue(clean, value);
  return clean;
}

// Seeks to the end and back to the saved position, so the read position is the same on return. A
// tellg of -1 (a failed stream or one that cannot seek) gives 0, and so does an end before the
// current position.
int64_t StreamRemaining(std::istream* stream) {
  if (stream == nullptr) return 0;
  const std::istream::pos_type here = stream->tellg();
  if (here == std::istream::pos_type(-1)) return 0;
  stream->seekg(0, std::ios::end);
  const std::istream::pos_type end = stream->tellg();
  stream->seekg(here);
  if (end == std::istream::pos_type(-1) || end < here) return 0;
  return static_cast<int64_t>(end - here);
}

std::string FormatHttpDate(std::time_t moment) {
  // Written out by hand: it goes into every static answer, and snprintf took longer than the
  // rest of the header block.
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Every field is in UTC. digits pads each number to its width, so day 6 becomes "06" and tm_year
  // 94 becomes "1994".
  std::tm utc{};
  gmtime_r(&moment, &utc);
  // Collects the decimal digits lowest first, pads with zeros up to width, then appends the digits
  // in reverse. A negative value is written as zeros, and a number wider than width is written in
  // full.
  auto digits = [](std::string& out, int value, int width) {
    char text[12];
    int count = 0;
    unsigned magnitude = value < 0 ? 0u : static_cast<unsigned>(value);
    do {
      text[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude > 0 && count < static_cast<int>(sizeof text));
    for (int pad = count; pad < width; ++pad) out += '0';
    while (count > 0) out += text[--count];
  };
  std::string text;
  text.reserve(32);
  text.append(kDays[static_cast<size_t>(utc.tm_wday)]).append(", ");
  digits(text, utc.tm_mday, 2);
  text.append(" ").append(kMonths[static_cast<size_t>(utc.tm_mon)]).append(" ");
  digits(text, utc.tm_year + 1900, 4);
  text += ' ';
  digits(text, utc.tm_hour, 2);
  text += ':';
  digits(text, utc.tm_min, 2);
  text += ':';
  digits(text, utc.tm_sec, 2);
  text.append(" GMT");
  return text;
}

THTTPHeaderList BuildResponseHeaders(const TQuorvelHTTPResponseInfo& response) {
  THTTPHeaderList fields;
  fields.Add("Connection", response.ConnectionHeaderValue());
  if (!response.ContentType.empty()) fields.Add("Content-Type", SanitizeHeaderValue(response.ContentType));
  if (MayCarryContentLength(response.ResponseNo())) {
    // A negative ContentLength means unset, and BodySize is used instead.
    const int64_t length = response.ContentLength >= 0 ? response.ContentLength : response.BodySize();
    fields.Add("Content-Length", std::to_string(length));
  }
  if (response.LastModified) fields.Add("Last-Modified", FormatHttpDate(*response.LastModified));
  // Custom fields go after Last-Modified and before Server. A name that cleans to nothing, or that
  // is Content-Length or Connection in any case, is dropped, because those were decided above from
  // the real framing.
  for (const auto& [name, value] : response.CustomHeaders.Fields()) {
    std::string cleanName = SanitizeHeaderName(name);
    if (cleanName.empty() || IsFieldTheLoopDecides(cleanName)) continue;
    fields.Add(std::move(cleanName), SanitizeHeaderValue(value));
  }
  if (!response.Server.empty()) fields.Add("Server", SanitizeHeaderValue(response.Server));
  if (!response.Location.empty()) fields.Add("Location", SanitizeHeaderValue(response.Location));
  for (const std::string& cookie : response.Cookies) fields.Add("Set-Cookie", SanitizeHeaderValue(cookie));
  return fields;
}

namespace {

void AppendHeaderBlock(std::string& text, const TQuorvelHTTPResponseInfo& response, const THTTPHeaderList& fields) {
  // Estimate for one reserve: 32 bytes for "HTTP/1.1 ", the number and the line ends, plus 4 per
  // field for ": " and CR LF.
  size_t size = 32 + response.ResponseText.size();
  for (const auto& [name, value] : fields.Fields()) size += name.size() + value.size() + 4;
  text.reserve(text.size() + size);
  text.append("HTTP/1.1 ").append(std::to_string(response.ResponseNo())).append(" ");
  // The status text is cleaned too, so a CR or LF in it cannot end the status line early.
  AppendSanitizedHeaderValue(text, response.ResponseText);
  text.append("\r\n");
  for (const auto& [name, value] : fields.Fields()) text.append(name).append(": ").append(value).append("\r\n");
  text += "\r\n";
}

std::string FormatHeaderBlock(const TQuorvelHTTPResponseInfo& response, const THTTPHeaderList& fields) {
  std::string text;
  AppendHeaderBlock(text, response, fields);
  return text;
}

}  // namespace

std::string FormatResponseHeader(const TQuorvelHTTPResponseInfo& response) {
  return FormatHeaderBlock(response, BuildResponseHeaders(response));
}

void WriteResponseHeader(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response) {
  // A second call writes nothing, so a handler that sent its header early is not answered twice.
  if (response.HeaderHasBeenWritten) return;
  response.RawHeaders = BuildResponseHeaders(response);
  // Each worker thread keeps the room for its header blocks.
  thread_local std::string block;
  // Cleared but not freed, so its capacity carries over to the next response on the same thread.
  block.clear();
  AppendHeaderBlock(block, response, response.RawHeaders);
  // The flag is set before Write, so a Write that throws still leaves the response marked as
  // written.
  response.HeaderHasBeenWritten = true;
  connection.Write(block);
}

void WriteResponseBody(platform::TcpConnection& connection, TQuorvelHTTPResponseInfo& response) {
  // A HEAD answer sends no body, but its header still carries the Content-Length that
  // BuildResponseHeaders worked out.
  if (response.HeadOnly) return;
  if (!response.ContentText.empty()) {
    connection.Write(response.ContentText);
    return;
  }
  if (!response.ContentStream) return;
  // One buffer serves the whole stream.
  std::string chunk(kStreamChunkBytes, '\0');
  // A last short read sets eof and gcount still reports its bytes, so they are sent before the
  // loop ends. A read that yields nothing breaks out at once.
  while (*response.ContentStream) {
    response.ContentStream->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::streamsize got = response.ContentStream->gcount();
    if (got <= 0) break;
    connection.Write(std::string_view(chunk.data(), static_cast<size_t>(got)));
  }
}

}  // namespace quorvel
