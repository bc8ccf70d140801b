/*
 * Converts between URL text and plain text. It decodes percent escapes and form data,
 * percent-encodes whole paths and single segments, normalizes paths for links that stay on the
 * site, and escapes HTML. The form decoders build on DecodeUrlPath, and SiteLocalPath chains
 * NormalizeSitePath and PercentEncodePath. Both encoders work byte by byte with uppercase hex
 * through AppendEscape.
 */
#include "web/uURLCoding.h"

namespace quorvel {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// RFC 3986 3.3: pchar = unreserved / pct-encoded / sub-delims / ":" / "@".
bool IsPathCharacter(unsigned char c) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
}

bool IsPathDelimiter(char c) { return c == '/' || c == '\\'; }

void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // High nibble first: a blank, 0x20, becomes "%20".
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string DecodeUrlPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A missing character counts as a bad digit, so a "%" at the end of the text is dropped.
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    // Example: "%41" adds "A", while "%00" and "%zz" add nothing.
    if (high >= 0 && low >= 0 && (high != 0 || low != 0)) out += static_cast<char>(high * 16 + low);
    // For a trailing "%" this steps past the end, and the loop test then stops.
    i += 2;  // a bad escape goes together with its two characters
  }
  return out;
}

std::string DecodeFormComponent(std::string_view text) {
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return DecodeUrlPath(plus);
}

std::vector<std::pair<std::string, std::string>> DecodeFormParams(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t start = 0;
  // "<=" also visits the part after a final "&" (or all of empty text); it is empty and skipped.
  // Example: "a=1&&b" gives (a,1), (b,"").
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      const size_t equals = part.find('=');
      if (equals == std::string_view::npos)
        params.emplace_back(DecodeFormComponent(part), std::string());
      else
        params.emplace_back(DecodeFormComponent(part.substr(0, equals)), DecodeFormComponent(part.substr(equals + 1)));
    }
    start = end + 1;
  }
  return params;
}

std::string PercentEncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (IsPathCharacter(byte))
      out += c;
    else
      AppendEscape(out, byte);
  }
  return out;
}

std::string NormalizeSitePath(std::string_view path) {
  std::vector<std::string_view> segments;
  bool endsAsFolder = true;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !IsPathDelimiter(path[i])) continue;
    const std::string_view segment = path.substr(start, i - start);
    start = i + 1;
    // Each real segment clears the folder flag, and ".", ".." or a leading empty segment sets it,
    // so "/x/../y/." gives "/y/".
    endsAsFolder = false;
    if (segment == "." || segment == "..") {
      if (segment == ".." && !segments.empty()) segments.pop_back();
      endsAsFolder = true;
      continue;
    }
    // Security: an empty segment at the front would make "//host", a network-path reference.
    if (segment.empty() && segments.empty()) {
      endsAsFolder = true;
      continue;
    }
    // Only leading empty segments are dropped; inner and final ones stay, so "/a//b/" comes out as
    // "/a//b/".
    segments.push_back(segment);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (const std::string_view segment : segments) out.append("/").append(segment);
  // Empty input, or input that resolves to nothing, gives "/".
  if (endsAsFolder || out.empty()) out += '/';
  return out;
}

// Normalization runs on the decoded text before escaping, so ".." is resolved while still
// readable.
std::string SiteLocalPath(std::string_view path) { return PercentEncodePath(NormalizeSitePath(path)); }

std::string PercentEncodeSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    // Narrower than PercentEncodePath: "/" and the sub-delims are escaped too, so "a:b" becomes
    // "a%3Ab".
    if (IsUnreserved(byte))
      out += c;
    else
      AppendEscape(out, byte);
  }
  return out;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      // Each character is handled once, so an existing entity is escaped again: "&amp;" becomes
      // "&amp;amp;".
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvel
