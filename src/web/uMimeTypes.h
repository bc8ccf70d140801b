#pragma once
// File extension -> content type. The table starts with the built-in entries; a project's
// "mimetypes.ini" replaces them all. Read-only once the server runs, so threads share it freely.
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

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The extension of the last path component, from its last "." ("" when it has none).
std::string FileExtensionOf(std::string_view fileName);

}  // namespace quorvel
