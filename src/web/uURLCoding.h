#pragma once
// Percent-coding of URL parts and escaping of HTML text.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// "%" and two hexadecimal digits give that byte. An escape that is not hexadecimal, or that
// gives the byte 0, is dropped with the two characters after the "%"; "+" stays as it is.
std::string DecodeUrlPath(std::string_view text);
// A name or value of a form or query string: "+" is a blank, then as DecodeUrlPath.
std::string DecodeFormComponent(std::string_view text);
// "a=1&b=x+y" -> (a,1), (b,"x y"); a part without "=" is a name with an empty value; empty
// parts are skipped.
std::vector<std::pair<std::string, std::string>> DecodeFormParams(std::string_view text);

// A decoded URL path made safe for a Location header or a link: "/" and the characters RFC 3986
// allows in a path segment stay, every other byte (blank, "%", "?", "#", controls, non-ASCII)
// becomes %XX.
std::string PercentEncodePath(std::string_view path);
// A decoded path as this site's own (RFC 3986 5.2.4): "." and ".." segments resolved ("\" is a
// delimiter, as in the path mapping; ".." stops at the root), and the delimiters it begins with
// collapsed to one "/", so no client can read it as "//host" or "/\host". Always begins with "/";
// a final "/", "." or ".." leaves it ending with "/".
std::string NormalizeSitePath(std::string_view path);
// NormalizeSitePath, percent-encoded: a Location or link that stays on this site.
std::string SiteLocalPath(std::string_view path);
// One path segment (a file name in a link): only unreserved characters stay, so ":" in a name
// can never be taken for a scheme.
std::string PercentEncodeSegment(std::string_view segment);

// & < > " ' as entities, for text and attribute values alike.
std::string HtmlEscape(std::string_view text);

}  // namespace quorvel
