#pragma once
// The update server's version file and what the update check decides from it:
//
//   <update version="2.1.0.0">
//     <descriptions>
//       <description language="english"><title>..</title><text>..</text><url>https://..</url></description>
//     </descriptions>
//   </update>
//
// The file is read with no document type: a DOCTYPE is skipped, its entities are never defined,
// and nothing outside the file is ever loaded.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Largest version file taken from the update server; a longer answer is refused.
inline constexpr size_t kMaxVersionFileBytes = 1024 * 1024;

struct TVersionFileDescription {
  std::string Version;  // the document element's "version"; "0.0.0.0" when absent
  std::string Title;    // trimmed, entities decoded
  std::string Text;
  std::string Url;
};

// The description for language, or nothing when the text is not a well-formed document or has no
// description for that language (when several have it, the last one counts).
std::optional<TVersionFileDescription> ParseVersionFile(std::string_view text, std::string_view language);

// Compares dotted versions part by part, at most four whole numbers each; parts that are missing
// or not numbers count as 0. Negative when a is older than b, 0 when equal, positive when newer.
int CompareVersions(std::string_view a, std::string_view b);

// Replaces the HTML character references of the Windows-1252 range ("&quot;", "&eacute;", "&euro;",
// "&#8364;" ...) by their characters (UTF-8), one table entry after the other, each everywhere in
// the text; "&nbsp;" and "&#160;" are removed. "&amp;" is decoded before "&lt;", so "&amp;lt;"
// becomes "<".
std::string DecodeHtmlEntities(std::string_view text);

}  // namespace quorvel
