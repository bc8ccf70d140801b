#include "web/uCGIOutputParser.h"

#include "platform/Strings.h"
#include "web/uQuorvelHTTPResponseInfo.h"

namespace quorvel {
namespace {

constexpr int kDefaultStatus = 200;
constexpr int kRedirectStatus = 302;
constexpr int kLowestStatus = 100;
constexpr int kLowestFinalStatus = 200;
constexpr int kHighestStatus = 599;

// The server frames the body itself: a program's own framing fields would contradict it.
bool IsProgramFramingField(std::string_view name) {
  return SameText(name, "Content-Length") || SameText(name, "Transfer-Encoding") || SameText(name, "Connection");
}

std::optional<int> StatusNumber(std::string_view value) {
  const std::string text = Trim(value);
  if (text.size() < 3) return std::nullopt;
  int number = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    number = number * 10 + (text[i] - '0');
  }
  if (number < kLowestStatus || number > kHighestStatus) return std::nullopt;
  return number;
}

bool StartsWithBlank(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// RFC 9112 5.2: obsolete line folding is replaced by one blank, so a folded line can never pass
// for a field of its own. The lines that hold no colon are left out, and what continues them (or
// nothing) goes with them: its colon must not make them a field.
std::vector<std::string> UnfoldFieldLines(std::string_view headerBlock) {
  std::vector<std::string> fields;
  bool afterField = false;
  for (std::string_view line : SplitString(headerBlock, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (StartsWithBlank(line)) {
      if (afterField) fields.back().append(" ").append(Trim(line));
      continue;
    }
    afterField = line.find(':') != std::string_view::npos;
    if (afterField) fields.emplace_back(line);
  }
  return fields;
}

}  // namespace

std::string_view CGIHeaderErrorText(TCGIHeaderError error) {
  switch (error) {
    case TCGIHeaderError::None:
      return "";
    case TCGIHeaderError::InterimStatus:
      return "an interim (1xx) status is no final answer";
  }
  return "";
}

std::optional<TCGIHeaderEnd> FindCGIHeaderEnd(std::string_view output, size_t searchFrom) {
  if (output.starts_with("\r\n")) return TCGIHeaderEnd{0, 2};
  if (output.starts_with("\n")) return TCGIHeaderEnd{0, 1};
  constexpr size_t kLongestPattern = 4;
  const size_t from = searchFrom >= kLongestPattern ? searchFrom - (kLongestPattern - 1) : 0;
  const size_t crlf = output.find("\r\n\r\n", from);
  const size_t lf = output.find("\n\n", from);
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::nullopt;
  if (lf != std::string_view::npos && (crlf == std::string_view::npos || lf < crlf))
    return TCGIHeaderEnd{lf + 1, lf + 2};
  return TCGIHeaderEnd{crlf + 2, crlf + 4};
}

TCGIHeader ParseCGIHeader(std::string_view headerBlock) {
  TCGIHeader header;
  std::optional<int> status;
  bool hasLocation = false;
  for (const std::string& line : UnfoldFieldLines(headerBlock)) {
    const size_t colon = line.find(':');
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (name.empty()) continue;
    if (SameText(name, "Status")) {
      if (!status) status = StatusNumber(value);
    } else if (SameText(name, "Location")) {
      hasLocation = true;
    } else if (SameText(name, "Content-Type")) {
      if (!header.ContentType) header.ContentType = value;
      continue;
    }
    if (IsProgramFramingField(name)) continue;
    header.Fields.emplace_back(std::move(name), std::move(value));
  }
  // A redirect keeps the status the program chose (301, 303, 201 ...); only a bare Location is
  // the 302 of RFC 3875 6.2.3.
  header.ResponseNo = status.value_or(hasLocation ? kRedirectStatus : kDefaultStatus);
  if (header.ResponseNo < kLowestFinalStatus) header.Error = TCGIHeaderError::InterimStatus;
  return header;
}

void ApplyCGIHeader(const TCGIHeader& header, TQuorvelHTTPResponseInfo& response) {
  response.SetResponseNo(header.ResponseNo);
  if (header.ContentType && response.ContentType.empty()) response.ContentType = *header.ContentType;
  for (const auto& [name, value] : header.Fields) response.CustomHeaders.Add(name, value);
}

}  // namespace quorvel
