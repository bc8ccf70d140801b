#pragma once
// The header block a CGI program writes before its body (RFC 3875 section 6): where it ends, what
// it says, and how it becomes the response's status and fields. Pure; the runner feeds it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

class TQuorvelHTTPResponseInfo;

struct TCGIHeaderEnd {
  size_t HeaderLength = 0;  // the header lines, without the empty line
  size_t BodyStart = 0;     // the first byte after the empty line
};

// The first empty line: the first CR LF CR LF, or the first LF LF when that comes earlier (an
// output whose first line is empty has no header lines). searchFrom: where the search may start
// because the output before it was searched already (the pattern may begin up to 3 bytes earlier).
std::optional<TCGIHeaderEnd> FindCGIHeaderEnd(std::string_view output, size_t searchFrom = 0);

enum class TCGIHeaderError {
  None,
  InterimStatus,  // a 1xx Status: not a final answer (RFC 9110 15.2), so the client would get none
};

struct TCGIHeader {
  int ResponseNo = 200;
  // Not None when the header cannot become a response: the runner answers 502 instead.
  TCGIHeaderError Error = TCGIHeaderError::None;
  std::optional<std::string> ContentType;
  // The lines that become the response's own fields, in their order (Status and every Set-Cookie
  // included; Content-Type and the fields that frame the body removed).
  std::vector<std::pair<std::string, std::string>> Fields;
};

// Lines "name: value" (LF or CR LF ends a line; blanks around the value dropped; a line without a
// colon or with an empty name is ignored). A line that begins with a blank or tab continues the
// line before it, joined with one blank (RFC 9112 5.2); it is never a field of its own, and
// continuing nothing or an ignored line, it is dropped. ResponseNo: the Status field's first three characters as a
// number between 100 and 599, else 200; a Location field without such a Status gives 302. A
// Status between 100 and 199 sets Error (RFC 3875 6.3.3 wants a final status).
TCGIHeader ParseCGIHeader(std::string_view headerBlock);
// For the log.
std::string_view CGIHeaderErrorText(TCGIHeaderError error);

// Status, content type (when the response has none yet) and fields onto the response.
void ApplyCGIHeader(const TCGIHeader& header, TQuorvelHTTPResponseInfo& response);

}  // namespace quorvel
