// Checks the message catalogue shipped with the demo project: every text exists in every
// language, translations keep the arguments the program fills in, and the file stays inside the
// limits that the catalogue reader applies.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr const char* kCataloguePath = QUORVEL_SOURCE_DIR "/examples/demo/messages.ini";
constexpr size_t kMaxValueLength = 2047;
constexpr size_t kKeyNameBufferBytes = 16384;

using Section = std::vector<std::pair<std::string, std::string>>;

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Just enough of the INI rules for this file: sections, key=value, ";" comments, blanks around
// the value and one pair of enclosing quotes removed.
std::map<std::string, Section> ReadCatalogue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::map<std::string, Section> sections;
  Section* current = nullptr;
  std::string line;
  bool firstLine = true;
  while (std::getline(in, line)) {
    if (firstLine && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    firstLine = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == ';') continue;
    if (trimmed.front() == '[' && trimmed.back() == ']') {
      current = &sections[Lower(trimmed.substr(1, trimmed.size() - 2))];
      continue;
    }
    size_t equals = trimmed.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    std::string value = Trim(trimmed.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    current->emplace_back(Lower(Trim(trimmed.substr(0, equals))), value);
  }
  return sections;
}

// The "%s"/"%d"/"%u" placeholders in order; "%%" is a literal percent sign. Any other use of "%"
// is returned as "?" so that a typo never passes as text.
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '%') {
      ++i;
    } else if (next == 's' || next == 'd' || next == 'u') {
      found.push_back(text.substr(i, 2));
      ++i;
    } else {
      found.push_back("?");
    }
  }
  return found;
}

std::map<std::string, std::string> AsMap(const Section& section) {
  return std::map<std::string, std::string>(section.begin(), section.end());
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// How many arguments the program formats each text with; every other text gets none (a caller
// that appends a system error text adds it after a line break, not through a placeholder).
size_t ExpectedArguments(const std::string& key) {
  static const std::map<std::string, size_t> kFormattedKeys = {
      {"winsock_version_invalid", 1},           // path of http.ini
      {"httpini_error_loading", 1},             // path of http.ini
      {"product_invalid_windows_version", 1},   // list of allowed systems
      {"product_pid_error", 1},                 // error text
      {"product_startup_failed", 1},            // the reason the system gave
      {"runas_form_message", 1},                // current account
      {"runas_form_option_runascurrentuser", 1},// current account
      {"runas_invalid_privileges", 1},          // system error text
      {"webserver_error_mimetypes", 2},         // file, error text
      {"webserver_error_starting", 3},          // IP, port, error text
      {"sslwebserver_error_certificate", 1},    // the reason the certificate or key failed
      {"webserver_error_shuttingdown", 1},      // error text
      {"webserver_error_openbrowserurl", 2},    // program and parameters, URL
      {"webserver_browser_ended_early", 3},     // command line, how it ended, URL
      {"lockcd_error_locking", 1},              // drive
      {"lockcd_error_unlocking", 1},            // drive
      {"aspnetserver_missing_assembly", 1},     // file
      {"directories_error_creating", 1},        // folder
      {"externalsoftware_error_starting", 2},   // program, parameters
      {"smtpserver_error_starting", 2},         // IP, port
      {"smtpserver_error_sending", 3},          // sender, message id, error text
      {"autoupdate_error_downloading", 1},      // error text
      {"autoupdate_download_address", 1},       // the address the answer Yes opens
      {"unbuilt_service_not_available", 1},     // service name
  };
  static const std::pair<const char*, size_t> kFormattedSuffixes[] = {
      {"_error_copying", 2},                       // source, target
      {"_interactiveinstall_form_text", 1},        // space needed
      {"_interactiveinstall_space_needed", 2},     // free space, space needed
      {"_interactiveinstall_confirm_folder", 1},   // chosen folder
  };
  if (auto it = kFormattedKeys.find(key); it != kFormattedKeys.end()) return it->second;
  for (const auto& [suffix, count] : kFormattedSuffixes) {
    if (EndsWith(key, suffix)) return count;
  }
  return 0;
}

class MessagesCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sections_ = ReadCatalogue(kCataloguePath);
    ASSERT_TRUE(sections_.count("english")) << kCataloguePath;
    ASSERT_TRUE(sections_.count("german")) << kCataloguePath;
  }
  std::map<std::string, Section> sections_;
};

TEST_F(MessagesCatalogueTest, EveryLanguageHasEveryKeyOnce) {
  auto english = AsMap(sections_["english"]);
  for (const auto& [name, section] : sections_) {
    auto texts = AsMap(section);
    EXPECT_EQ(texts.size(), section.size()) << "[" << name << "] repeats a key; only its first text would count";
    for (const auto& [key, text] : english) EXPECT_TRUE(texts.count(key)) << "[" << name << "] lacks " << key;
    for (const auto& [key, text] : texts) EXPECT_TRUE(english.count(key)) << "[" << name << "] has unknown key " << key;
  }
}

TEST_F(MessagesCatalogueTest, TranslationsKeepThePlaceholdersInOrder) {
  auto english = AsMap(sections_["english"]);
  for (const auto& [name, section] : sections_) {
    for (const auto& [key, text] : section) {
      auto original = english.find(key);
      if (original == english.end()) continue;
      EXPECT_EQ(Placeholders(text), Placeholders(original->second)) << "[" << name << "] " << key << "=" << text;
    }
  }
}

TEST_F(MessagesCatalogueTest, EachTextTakesTheArgumentsTheProgramPasses) {
  for (const auto& [key, text] : sections_["english"]) {
    std::vector<std::string> placeholders = Placeholders(text);
    EXPECT_EQ(placeholders.size(), ExpectedArguments(key)) << key << "=" << text;
    EXPECT_EQ(std::count(placeholders.begin(), placeholders.end(), "%s"), static_cast<long>(placeholders.size()))
        << key << ": arguments are passed as text";
  }
}

TEST_F(MessagesCatalogueTest, TextsStayWithinTheReaderLimitsAndMarkers) {
  for (const auto& [name, section] : sections_) {
    // The reader sees a key only when its name fits the section's list of names (each name and a
    // NUL, plus the final NUL).
    size_t keyNameBytes = 1;
    for (const auto& [key, text] : section) {
      keyNameBytes += key.size() + 1;
      EXPECT_LE(text.size(), kMaxValueLength) << "[" << name << "] " << key;
      EXPECT_FALSE(text.empty()) << "[" << name << "] " << key;
      std::string lower = Lower(text);
      for (size_t at = lower.find("<eol>"); at != std::string::npos; at = lower.find("<eol>", at + 1)) {
        EXPECT_EQ(text.compare(at, 5, "<EOL>"), 0) << "[" << name << "] " << key << ": only <EOL> breaks a line";
      }
      for (size_t at = text.find("##"); at != std::string::npos; at = text.find("##", at + 15)) {
        EXPECT_EQ(text.compare(at, 15, "##PRODUCTNAME##"), 0) << "[" << name << "] " << key << ": unknown ## marker";
      }
    }
    EXPECT_LE(keyNameBytes, kKeyNameBufferBytes) << "[" << name << "]";
  }
}

}  // namespace
