/*
 * Maps file names to media types and adds a charset parameter to text types. A TMimeTable starts
 * with the built-in rows. LoadFromText, which LoadFromFile calls, replaces the whole table with
 * "extension=type" lines rather than merging them. Lookup lowercases the extension of the last
 * path component and falls back to kDefaultType. IsTextType decides whether AddCharset appends ";
 * charset=".
 */
#include "web/uMimeTypes.h"

#include <stdexcept>
#include <utility>

#include "platform/Strings.h"
#include "platform/TextEncoding.h"
#include "web/uHTTPHeaderList.h"

namespace quorvel {
namespace {

// One built-in row: a lowercase extension with its leading dot, the form Lookup compares against.
struct TBuiltInType {
  const char* Extension;
  const char* Type;
};

// What a site shipped today needs without a mimetypes.ini.
constexpr TBuiltInType kBuiltInTypes[] = {
    {".htm", "text/html"}, {".html", "text/html"}, {".shtml", "text/html"}, {".shtm", "text/html"},
    {".stm", "text/html"}, {".xhtml", "application/xhtml+xml"}, {".css", "text/css"},
    {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".json", "application/json"},
    {".map", "application/json"}, {".webmanifest", "application/manifest+json"},
    {".xml", "application/xml"}, {".xsl", "application/xml"}, {".xslt", "application/xslt+xml"},
    {".dtd", "application/xml-dtd"}, {".rss", "application/rss+xml"}, {".atom", "application/atom+xml"},
    {".txt", "text/plain"}, {".text", "text/plain"}, {".log", "text/plain"}, {".ini", "text/plain"},
    {".md", "text/markdown"}, {".csv", "text/csv"}, {".tsv", "text/tab-separated-values"},
    {".ics", "text/calendar"}, {".vcf", "text/vcard"}, {".rtf", "application/rtf"},
    {".wasm", "application/wasm"},
    {".png", "image/png"}, {".apng", "image/apng"}, {".gif", "image/gif"}, {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"}, {".webp", "image/webp"}, {".avif", "image/avif"},
    {".svg", "image/svg+xml"}, {".svgz", "image/svg+xml"}, {".ico", "image/vnd.microsoft.icon"},
    {".bmp", "image/bmp"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
    {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".webm", "video/webm"}, {".ogv", "video/ogg"},
    {".mov", "video/quicktime"}, {".avi", "video/x-msvideo"}, {".mpeg", "video/mpeg"}, {".mpg", "video/mpeg"},
    {".wmv", "video/x-ms-wmv"}, {".flv", "video/x-flv"}, {".mkv", "video/x-matroska"},
    {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".aac", "audio/aac"}, {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"}, {".opus", "audio/opus"}, {".wav", "audio/wav"}, {".flac", "audio/flac"},
    {".weba", "audio/webm"}, {".mid", "audio/midi"}, {".midi", "audio/midi"}, {".wma", "audio/x-ms-wma"},
    {".pdf", "application/pdf"}, {".zip", "application/zip"}, {".gz", "application/gzip"},
    {".tgz", "application/gzip"}, {".bz2", "application/x-bzip2"}, {".xz", "application/x-xz"},
    {".7z", "application/x-7z-compressed"}, {".rar", "application/vnd.rar"}, {".tar", "application/x-tar"},
    {".jar", "application/java-archive"}, {".swf", "application/x-shockwave-flash"},
    {".doc", "application/msword"}, {".dot", "application/msword"}, {".xls", "application/vnd.ms-excel"},
    {".ppt", "application/vnd.ms-powerpoint"}, {".pps", "application/vnd.ms-powerpoint"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".epub", "application/epub+zip"}, {".chm", "application/vnd.ms-htmlhelp"},
    {".exe", "application/octet-stream"}, {".dll", "application/octet-stream"}, {".bin", "application/octet-stream"},
    {".iso", "application/x-iso9660-image"}, {".msi", "application/x-msi"}, {".apk", "application/vnd.android.package-archive"},
    {".sh", "application/x-sh"}, {".ps", "application/postscript"}, {".eps", "application/postscript"},
};

// Lowercases the extension and adds a missing dot, so "PNG" becomes ".png" and ".Svg" becomes
// ".svg". An empty extension stays empty so LoadFromText can skip it.
std::string NormaliseExtension(std::string_view extension) {
  std::string normalised = ToLowerAscii(extension);
  if (!normalised.empty() && normalised.front() != '.') normalised.insert(normalised.begin(), '.');
  return normalised;
}

// Media types that are text without being text/*; the "+json" and "+xml" kinds are found by their
// suffix.
constexpr std::string_view kTextApplicationTypes[] = {
    "application/javascript", "application/x-javascript", "application/ecmascript", "application/json",
    "application/xml", "application/xml-dtd",
};

// A plain byte-for-byte suffix compare. An empty end always matches.
bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Looks only after the last '/', so "a.b/readme" gives "". The result runs from the last dot and
// includes it: "x.tar.gz" gives ".gz", ".htaccess" gives ".htaccess", and "name." gives ".". The
// case is kept here; Lookup lowercases it.
std::string FileExtensionOf(std::string_view fileName) {
  const size_t slash = fileName.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

TMimeTable::TMimeTable() {
  // emplace keeps the first row, so an extension listed twice uses its earlier type.
  for (const TBuiltInType& entry : kBuiltInTypes) types_.emplace(entry.Extension, entry.Type);
}

// Builds a local map and moves it in at the end, so the built-in rows are gone afterwards and an
// extension not in text falls back to kDefaultType. Lines without '=' and keys that come out empty
// are skipped. A later line for the same extension is ignored. An empty type after '=' is stored
// as it is. For example, "HTML = text/html" becomes the key ".html".
void TMimeTable::LoadFromText(std::string_view text) {
  std::unordered_map<std::string, std::string> types;
  for (const std::string& rawLine : SplitString(text, '\n')) {
    const std::string line = Trim(rawLine);
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string extension = NormaliseExtension(Trim(line.substr(0, equals)));
    if (extension.empty()) continue;
    types.emplace(extension, Trim(line.substr(equals + 1)));
  }
  types_ = std::move(types);
}

void TMimeTable::LoadFromFile(const std::string& path) {
  const std::optional<std::string> text = platform::ReadTextFile(path);
  // A file that ReadTextFile cannot give throws before LoadFromText runs, so the table stays as it
  // was.
  if (!text) throw std::runtime_error("The file " + path + " does not exist.");
  LoadFromText(*text);
}

// For example, "photo.JPG" becomes ".jpg", which gives "image/jpeg". A name with no extension, or
// with one not in the table, gives kDefaultType.
std::string TMimeTable::Lookup(std::string_view fileName) const {
  const std::string extension = ToLowerAscii(FileExtensionOf(fileName));
  if (extension.empty()) return std::string(kDefaultType);
  const auto found = types_.find(extension);
  return found == types_.end() ? std::string(kDefaultType) : found->second;
}

// Any character that is not a token character rejects the charset and keeps the old one, so the
// value cannot break a header. A blank charset passes the check and is stored as empty, and
// AddCharset then leaves types unchanged.
bool TMimeTable::SetDefaultCharset(std::string_view charset) {
  const std::string trimmed = Trim(charset);
  for (const char c : trimmed)
    if (!IsTokenCharacter(static_cast<unsigned char>(c))) return false;
  defaultCharset_ = trimmed;
  return true;
}

// Only the part before ';' counts, trimmed and lowercased, so "Text/HTML; x=y" is text. "text/"
// alone is not. "application/ld+json" is text by its suffix, while a "+xml" string with no '/' is
// not.
bool TMimeTable::IsTextType(std::string_view contentType) {
  const std::string type = ToLowerAscii(Trim(contentType.substr(0, contentType.find(';'))));
  if (type.rfind("text/", 0) == 0) return type.size() > 5;
  for (const std::string_view known : kTextApplicationTypes)
    if (type == known) return true;
  return type.find('/') != std::string::npos && (EndsWith(type, "+json") || EndsWith(type, "+xml"));
}

// The type comes back unchanged when charset is empty, the type is not text, or it already has a
// charset parameter (the name is compared in any case). For example, ("text/css", "utf-8") gives
// "text/css; charset=utf-8", while "text/html; Charset=latin1" is left as it is.
std::string TMimeTable::AddCharset(std::string_view contentType, std::string_view charset) {
  if (charset.empty() || !IsTextType(contentType)) return std::string(contentType);
  const size_t semicolon = contentType.find(';');
  if (semicolon != std::string_view::npos)
    for (const std::string& parameter : SplitString(contentType.substr(semicolon + 1), ';'))
      if (ToLowerAscii(Trim(parameter.substr(0, parameter.find('=')))) == "charset") return std::string(contentType);
  return std::string(contentType) + "; charset=" + std::string(charset);
}

}  // namespace quorvel
