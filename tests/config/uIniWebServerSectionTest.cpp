#include "config/uIniWebServerSection.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// The body limit is a byte count that may pass 2 GB; anything but a whole non-negative number
// keeps the default rather than becoming 0 (which would refuse every upload).
TEST(IniWebServerSectionTest, MaxRequestBodySizeIsAByteCount) {
  struct Case {
    std::string text;
    int64_t expected;
  };
  constexpr int64_t kDefault = 100 * 1024 * 1024;
  const Case cases[] = {
      {"", kDefault},
      {"[WebServer]\nMaxRequestBodySize=52428800\n", 52428800},
      {"[WebServer]\nmaxrequestbodysize= 6000000000 \n", 6000000000},
      {"[WebServer]\nMaxRequestBodySize=0\n", 0},
      {"[WebServer]\nMaxRequestBodySize=-1\n", kDefault},
      {"[WebServer]\nMaxRequestBodySize=50MB\n", kDefault},
      {"[WebServer]\nMaxRequestBodySize=\n", kDefault},
  };
  for (const Case& c : cases) {
    TWebServerSection section;
    section.Read(TIniDocument::Parse(c.text));
    EXPECT_EQ(section.MaxRequestBodySize, c.expected) << c.text;
  }
}

// Files are found without regard to letter case, so the handler of a file must be too: an
// extension written in either case, in the configuration or in the stored name, selects the same
// module, interpreter or stand-alone program, and the lower section still wins a shared one.
TEST(IniWebServerSectionTest, HandlerExtensionsMatchInAnyLetterCase) {
  TWebServerSection section;
  section.Read(TIniDocument::Parse(
      "[WebServer]\nCGIDocuments=.EXE|.cmd\n"
      "[ISAPI0]\nPath=/opt/mods/app.so\nExtensions=.DLL|.isa\n"
      "[CGI0]\nPath=/usr/bin/php-cgi\nExtensions=.PHP|.Php3\nParams=\"%s\"\n"
      "[CGI1]\nPath=/usr/bin/perl\nExtensions=.pl|.php\n"));
  struct Case {
    std::string extension;
    std::string module, interpreter;
    bool cgiDocument;
  };
  const Case cases[] = {
      {".dll", "/opt/mods/app.so", "", false},   {".DLL", "/opt/mods/app.so", "", false},
      {".Dll", "/opt/mods/app.so", "", false},   {".ISA", "/opt/mods/app.so", "", false},
      {".php", "", "/usr/bin/php-cgi", false},   {".PHP", "", "/usr/bin/php-cgi", false},
      {".pHp3", "", "/usr/bin/php-cgi", false},  {".PL", "", "/usr/bin/perl", false},
      {".exe", "", "", true},                    {".Exe", "", "", true},
      {".CMD", "", "", true},                    {".htm", "", "", false},
      {".dl", "", "", false},                    {"", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(section.FindISAPI(c.extension), c.module) << c.extension;
    EXPECT_EQ(section.FindCGI(c.extension).Interpreter, c.interpreter) << c.extension;
    EXPECT_EQ(section.IsCGIDocument(c.extension), c.cgiDocument) << c.extension;
  }
}

// FastCGI is asked per interpreter; a section that does not ask runs its scripts as CGI, and the
// interpreter found for an extension names its section, whose pool serves it.
TEST(IniWebServerSectionTest, FastCGIKeysBelongToTheirInterpreter) {
  TWebServerSection section;
  section.Read(TIniDocument::Parse(
      "[CGI0]\nPath=/usr/bin/perl\nExtensions=.pl\n"
      "[CGI1]\nPath=/usr/bin/php-cgi\nExtensions=.php\nFastCGI=1\nFastCGI.Workers=6\nFastCGI.MaxRequests=0\n"
      "[CGI2]\nPath=/opt/php/php-cgi\nExtensions=.php5\nfastcgi=1\n"));
  struct Case {
    std::string extension;
    size_t record;
    bool fastCGI;
    int32_t workers, maxRequests;
  };
  const Case cases[] = {
      {".pl", 0, false, 0, TCGI::kDefaultFastCGIMaxRequests},
      {".PHP", 1, true, 6, 0},
      {".php5", 2, true, 0, TCGI::kDefaultFastCGIMaxRequests},
  };
  ASSERT_EQ(section.CGIList.size(), 3u);
  for (const Case& c : cases) {
    const auto interpreter = section.FindCGI(c.extension);
    ASSERT_EQ(interpreter.Record, c.record) << c.extension;
    const TCGI& record = section.CGIList[interpreter.Record];
    EXPECT_EQ(record.FastCGI, c.fastCGI) << c.extension;
    EXPECT_EQ(record.FastCGIWorkers, c.workers) << c.extension;
    EXPECT_EQ(record.FastCGIMaxRequests, c.maxRequests) << c.extension;
  }
}

}  // namespace
}  // namespace quorvel
