/*
 * Checks the command-line helpers against tables of expected results. SplitCommandLine splits a
 * whole command line and gives the first word program-name rules. SplitArguments gives every word
 * the argument rules, and QuoteArgument is checked by a round trip through it. ResolveProgram and
 * SearchProgram run against small shell scripts in a per-test temporary folder, with the
 * permission bits chosen per file. The fixture creates that folder in SetUp and removes it in
 * TearDown, so no test sees another's files.
 */
#include "platform/CommandLine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace quorvel::platform {
namespace {

// The current test's name, usable as one path component ("Case/1" -> "Case_1").
std::string SafeTestName() {
  std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // Parameterized test names contain '/', which would make a nested folder; with it replaced,
  // create_directories makes one folder and remove_all deletes exactly that one.
  for (char& c : name)
    if (c == '/') c = '_';
  return name;
}

// One row: the raw command line and the exact argument vector expected, order and empty strings
// included.
struct SplitCase {
  const char* text;
  std::vector<std::string> argv;
};

class SplitCommandLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, FollowsTheCRuntimeRules) {
  // The input text is appended to the failure message, so a failing row shows which string it was.
  EXPECT_EQ(SplitCommandLine(GetParam().text), GetParam().argv) << "command line: " << GetParam().text;
}

// The C++ literals double every backslash. "p a\\\\\"b c\"" is the line p a\\"b c": two
// backslashes before a quote become one, and the quote opens quoting, giving a\b c.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitCommandLineTest,
    ::testing::Values(
        SplitCase{"a b", {"a", "b"}},
        SplitCase{"\"a b\" c", {"a b", "c"}},
        SplitCase{"  a \t b  ", {"a", "b"}},
        SplitCase{"", {}},
        SplitCase{"   ", {}},
        SplitCase{"\"\"", {""}},
        // The program name: quotes toggle and vanish, backslashes are plain, even before a quote.
        SplitCase{"\"C:\\My Dir\\prog.exe\" -x", {"C:\\My Dir\\prog.exe", "-x"}},
        SplitCase{"C:\\a\\\"b c\"d e", {"C:\\a\\b cd", "e"}},
        SplitCase{"dir\\ x", {"dir\\", "x"}},
        // Arguments: quoting in the middle of a word, empty arguments.
        SplitCase{"p \"a b\" c", {"p", "a b", "c"}},
        SplitCase{"p a\"b c\"d", {"p", "ab cd"}},
        SplitCase{"p \"\" x", {"p", "", "x"}},
        // Backslashes: literal unless they precede a quote.
        SplitCase{"p a\\\\b", {"p", "a\\\\b"}},
        SplitCase{"p a\\\"b", {"p", "a\"b"}},
        SplitCase{"p a\\\\\"b c\"", {"p", "a\\b c"}},
        SplitCase{"p a\\\\\\\"b", {"p", "a\\\"b"}},
        SplitCase{"p \"C:\\Program Files\\\\\" x", {"p", "C:\\Program Files\\", "x"}},
        // Doubled quotes inside quotes are one literal quote, and quoting goes on.
        SplitCase{"p \"a\"\"b\"", {"p", "a\"b"}},
        SplitCase{"p \"a\"\"b c\" d", {"p", "a\"b c", "d"}},
        SplitCase{"p \"a\"\"\"", {"p", "a\""}},
        // Trailing backslash and unterminated quotes.
        SplitCase{"p a\\", {"p", "a\\"}},
        SplitCase{"p \"a\\\"", {"p", "a\""}},
        SplitCase{"p \"a b", {"p", "a b"}}));

// The same text through SplitCommandLine would keep the backslash as plain and treat the quote as
// a toggle.
TEST(SplitArgumentsTest, HasNoProgramNameRule) {
  // The first word obeys the argument rules: the backslash before the quote escapes it.
  EXPECT_EQ(SplitArguments("a\\\"b c"), (std::vector<std::string>{"a\"b", "c"}));
  // The whole option is quoted, so its value keeps its space and the quotes vanish.
  EXPECT_EQ(SplitArguments("--port=3306 \"--datadir=/a b\""),
            (std::vector<std::string>{"--port=3306", "--datadir=/a b"}));
}

// For each sample, quoting then splitting must give back exactly one argument equal to it. The
// samples include trailing backslashes, which would otherwise escape the closing quote, the empty
// string and a lone tab.
TEST(QuoteArgumentTest, SplitsBackToTheSameArgument) {
  for (std::string argument : {"plain", "", "a b", "a\"b", "trail\\", "C:\\Program Files\\", "\\\"", "x\\\\\"y z", "\t"}) {
    EXPECT_EQ(SplitArguments(QuoteArgument(argument)), std::vector<std::string>{argument}) << argument;
  }
}

class ProgramFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name in the folder name keep parallel test processes and
    // different tests apart.
    folder_ = std::filesystem::temp_directory_path() /
              ("quorvel-cmdline-" + std::to_string(::getpid()) + "-" +
               SafeTestName());
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes a one-line script and sets mode 0755 or 0644; only the executable bit differs, which is
  // what SearchProgram tells apart.
  std::string Make(const std::string& name, bool executable = true) {
    std::string path = (folder_ / name).string();
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  // Only builds the name and creates nothing, so it can name files that must not exist.
  std::string Path(const std::string& name) const { return (folder_ / name).string(); }

  std::filesystem::path folder_;
};

TEST_F(ProgramFolderTest, ResolveProgramTriesTheLinuxNamesOfAWindowsProgram) {
  Make("mysqld");
  Make("catalina.sh");
  Make("both");
  Make("both.sh");
  Make("real.exe");
  EXPECT_EQ(ResolveProgram(Path("mysqld.exe")), Path("mysqld"));
  EXPECT_EQ(ResolveProgram(Path("catalina.bat")), Path("catalina.sh"));
  EXPECT_EQ(ResolveProgram(Path("both.CMD")), Path("both"));
  EXPECT_EQ(ResolveProgram(Path("real.exe")), Path("real.exe"));
  EXPECT_EQ(ResolveProgram(Path("missing.exe")), Path("missing.exe"));
  EXPECT_EQ(ResolveProgram(Path("mysqld.dll")), Path("mysqld.dll"));
}

TEST_F(ProgramFolderTest, SearchProgramLooksAlongThePathForBareNamesOnly) {
  std::filesystem::create_directories(folder_ / "first");
  std::filesystem::create_directories(folder_ / "second");
  Make("first/tool", false);  // not executable: skipped
  Make("second/tool");
  Make("second/php-cgi");
  // The leading "::" gives empty entries and the last entry ends in '/'. The expected
  // "second/tool" shows empty entries are skipped and no slash is doubled.
  std::string searchPath = "::" + Path("first") + ":" + Path("second") + "/";
  // first/tool exists but is mode 0644, so the search passes over it to second.
  EXPECT_EQ(SearchProgram("tool", searchPath), Path("second") + "/tool");
  EXPECT_EQ(SearchProgram("php-cgi.exe", searchPath), Path("second") + "/php-cgi");
  EXPECT_EQ(SearchProgram("absent", searchPath), "");
  // A name with a directory part is returned as given without searching, even though that file is
  // not executable.
  EXPECT_EQ(SearchProgram(Path("first/tool"), searchPath), Path("first/tool"));
}

}  // namespace
}  // namespace quorvel::platform
