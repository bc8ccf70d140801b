#pragma once
// File extension -> content type. The table starts with the built-in entries; a project's
// "mimetypes.ini" replaces them all. Read-only once the server runs, so threads share it freely.
// The server decides on the bare type (which processor handles it); what goes into the header
// may also carry the site's default charset (WithDefaultCharset).
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel {

class TMimeTable {
 public:
  static constexpr std::string_view kDefaultType = "application/octet-stream";

  // The built-in table.
  TMimeTable();

  // Lines "extension=type": the extension is lower-cased and gets a leading "." when it has
  // none; an empty extension, or one already present, is skipped (the first wins). Lines
  // without "=" are ignored. Replaces the whole table.
  void LoadFromText(std::string_view text);
  // The same from a file (UTF-8 or Windows-1252). Throws std::runtime_error naming the file and
  // the reason when it cannot be read; the table is then unchanged.
  void LoadFromFile(const std::string& path);

  // By the extension of the file name (from its last "."), ASCII case ignored;
  // kDefaultType when not listed.
  std::string Lookup(std::string_view fileName) const;
  size_t Size() const { return types_.size(); }

  // [WebServer] DefaultCharset: "" (the default) sends every type as the table has it. Only a
  // charset name made of token characters (RFC 9110 5.6.2) is taken; false leaves it as it was.
  bool SetDefaultCharset(std::string_view charset);
  const std::string& DefaultCharset() const { return defaultCharset_; }
  // The Content-Type header value for a type: AddCharset with the default charset.
  std::string WithDefaultCharset(std::string_view contentType) const { return AddCharset(contentType, defaultCharset_); }

  // Text a browser must decode: text/*, JavaScript, JSON, XML and the "+json"/"+xml" kinds (SVG,
  // RSS, XHTML). Parameters ignored, ASCII case ignored.
  static bool IsTextType(std::string_view contentType);
  // contentType with "; charset=<charset>" when it is a text type that names no charset yet;
  // otherwise (or with an empty charset) unchanged.
  static std::string AddCharset(std::string_view contentType, std::string_view charset);

 private:
  std::unordered_map<std::string, std::string> types_;
  std::string defaultCharset_;
};

// The extension of the last path component, from its last "." ("" when it has none).
std::string FileExtensionOf(std::string_view fileName);

}  // namespace quorvel
