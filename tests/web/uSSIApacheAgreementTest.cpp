// The pages of tests/web/ssi_compare/cases.txt rendered by this server's processor. compare.py
// serves the same table through Apache's mod_include: both sides must give each "expect" text,
// so on these directives the two servers agree byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "WebTestSupport.h"
#include "config/uVariableList.h"
#include "platform/Paths.h"
#include "web/uPathMapping.h"
#include "web/uSSIFileContext.h"

namespace quorvel {
namespace {

struct TAgreementCase {
  std::string Name;
  std::string Query;
  std::map<std::string, std::string> Files;
  std::map<std::string, std::time_t> Modified;
  std::map<std::string, std::string> Variables;
  std::string Expect;
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// The format is described at the head of cases.txt.
std::vector<TAgreementCase> ReadCases(const std::string& path) {
  const std::vector<std::string> lines = ReadLines(path);
  std::vector<TAgreementCase> cases;
  // Points at the text being collected: a Files entry or Expect of the last case. It is reset
  // whenever a case is added, because push_back can reallocate the vector and leave the pointer
  // dangling.
  std::string* section = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("=== ", 0) == 0) {
      const std::string title = line.substr(4);
      const size_t blank = title.find(' ');
      // A title line such as "=== echo a=1" gives Name "echo" and Query "a=1". Without a space the
      // whole title is the name and the query is empty.
      cases.push_back({title.substr(0, blank), blank == std::string::npos ? "" : title.substr(blank + 1), {}, {}, {}, ""});
      section = nullptr;
    } else if (line.rfind("--- ", 0) == 0 && !cases.empty()) {
      const std::string rest = line.substr(4);
      const size_t blank = rest.find(' ');
      const std::string kind = rest.substr(0, blank);
      const std::string argument = blank == std::string::npos ? "" : rest.substr(blank + 1);
      section = nullptr;
      // Only file and expect sections collect text. Any other kind leaves section null, so the
      // lines after it are dropped until the next header.
      if (kind == "file") section = &cases.back().Files[argument];
      if (kind == "expect") section = &cases.back().Expect;
      if (kind == "mtime") {
        // The split is at the last space, so "--- mtime old page.htm 1000" names the file "old
        // page.htm" with time 1000. A non-numeric time makes stoll throw.
        const size_t last = argument.rfind(' ');
        cases.back().Modified[argument.substr(0, last)] = std::stoll(argument.substr(last + 1));
      }
      if (kind == "var") {
        // Without '=' both substr calls return the whole argument, so the name and the value are
        // the same text.
        const size_t equals = argument.find('=');
        cases.back().Variables[argument.substr(0, equals)] = argument.substr(equals + 1);
      }
    } else if (section != nullptr) {
      // A blank line directly before the next "=== " header separates cases and is not added to
      // the section's text.
      if (line.empty() && i + 1 < lines.size() && lines[i + 1].rfind("=== ", 0) == 0) continue;
      *section += line + "\n";
    }
  }
  return cases;
}

class TUtcContext : public TSSIFileContext {
 public:
  using TSSIFileContext::TSSIFileContext;
  // Dates are broken down in UTC and names come from the "C" locale, so the expected texts do not
  // depend on the host's timezone or language.
  std::tm LocalTime(std::time_t moment) const override {
    std::tm utc{};
    ::gmtime_r(&moment, &utc);
    return utc;
  }
  const TSSILocale& Locale() const override {
    static const TSSILocale english = TSSILocale::FromName("C");
    return english;
  }
};

TEST(SSIApacheAgreement, EveryCaseRendersAsExpected) {
  const std::vector<TAgreementCase> cases = ReadCases(std::string(QUORVEL_SOURCE_DIR) + "/tests/web/ssi_compare/cases.txt");
  ASSERT_FALSE(cases.empty());
  webtest::ScratchFolder scratch;
  TPathMapper mapper;
  for (const TAgreementCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case writes into its own folder under www, so files from different cases cannot
    // collide.
    for (const auto& [name, content] : c.Files) scratch.Write("www/" + c.Name + "/" + name, content);
    for (const auto& [name, moment] : c.Modified) {
      // Access and modification times are both set to the same whole second.
      const timespec times[2] = {{moment, 0}, {moment, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, scratch.Path("www/" + c.Name + "/" + name).c_str(), times, 0), 0);
    }
    TVariableList variables;
    for (const auto& [name, value] : c.Variables) variables.Set(name, value);
    TSSIFileSettings settings;
    settings.DocumentRoot = scratch.Path("www");
    settings.Mapper = &mapper;
    settings.EnvVars = &variables;

    const std::string document = "/" + c.Name + "/page.htm";
    const TSSIDocumentPlace place = PlaceSSIDocument(settings, document);
    const TUtcContext context(settings, place.Root);
    const TSSIVariables pageVariables{"page.htm", document, c.Query, place.CurrentFolder};
    // The page is always the case's page.htm. at() throws if a case defines no such file.
    EXPECT_EQ(TSSIProcessor().Process(c.Files.at("page.htm"), pageVariables, context), c.Expect);
  }
}

}  // namespace
}  // namespace quorvel
