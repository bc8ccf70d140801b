/*
 * Checks TIniDocument, the parser behind the configuration sections. Parameterised cases feed text
 * to Parse and compare Get with an optional expectation, because Get returns nullopt for an absent
 * key but an empty string for a present, empty one. Plain tests cover whole-section listings,
 * dotted multi-values, numbered sections and section names. A fixture gives each test a fresh
 * folder so LoadFile and LoadExistingFile can be tried on a missing file, on a folder in a file's
 * place and on two text encodings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "config/uIniDocument.h"

namespace quorvel {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One row of the Get table: the text to parse, the section and key asked for, and nullopt where
// the key must be absent rather than empty.
struct GetCase {
  const char* description;
  const char* text;
  const char* section;
  const char* key;
  std::optional<std::string> expected;
};

// Lets gtest print a failing parameter by its description instead of as a raw byte dump of the
// struct.
void PrintTo(const GetCase& c, std::ostream* os) { *os << c.description; }

class IniDocumentGetTest : public ::testing::TestWithParam<GetCase> {};

TEST_P(IniDocumentGetTest, ReadsValueAsTheFileRulesSay) {
  const GetCase& c = GetParam();
  EXPECT_EQ(TIniDocument::Parse(c.text).Get(c.section, c.key), c.expected) << c.description;
}

// Each row checks one parsing rule. For example, a second [main] header after [Other] adds nothing
// to Main, so C stays absent and D does not fall into Other.
INSTANTIATE_TEST_SUITE_P(
    Syntax, IniDocumentGetTest,
    ::testing::Values(
        GetCase{"plain key", "[Main]\nShowIcon=1\n", "Main", "ShowIcon", "1"},
        GetCase{"names ignore letter case", "[MAIN]\nshowicon=1\n", "main", "SHOWICON", "1"},
        GetCase{"blanks around line, name and value", "  [ Main ]  \n\t ShowIcon  =  yes please \t\n", "Main",
                "ShowIcon", "yes please"},
        GetCase{"value split at the first equals sign", "[Main]\nHint=a=b=c\n", "Main", "Hint", "a=b=c"},
        GetCase{"empty value is present, not absent", "[Main]\nHostName=\n", "Main", "HostName", ""},
        GetCase{"quotes are kept", "[Main]\nHint=\"quoted\"\n", "Main", "Hint", "\"quoted\""},
        GetCase{"comment line skipped", "[Main]\n;ShowIcon=1\n", "Main", "ShowIcon", std::nullopt},
        GetCase{"comment line after blanks skipped", "[Main]\n   ;ShowIcon=1\n", "Main", "ShowIcon", std::nullopt},
        GetCase{"no end-of-line comments", "[Main]\nShowIcon=1 ; show it\n", "Main", "ShowIcon", "1 ; show it"},
        GetCase{"first occurrence of a key wins", "[Main]\nA=first\nA=second\n", "Main", "A", "first"},
        GetCase{"second header of a section ignored", "[Main]\nA=1\n[Other]\nB=2\n[main]\nA=3\nC=4\n", "Main", "C",
                std::nullopt},
        GetCase{"lines after a repeated header do not leak into the previous section",
                "[Main]\nA=1\n[Other]\nB=2\n[Main]\nD=4\n", "Other", "D", std::nullopt},
        GetCase{"lines before the first header ignored", "A=0\n[Main]\nB=1\n", "Main", "A", std::nullopt},
        GetCase{"line without equals sign is no key", "[Main]\nShowIcon\n", "Main", "ShowIcon", std::nullopt},
        GetCase{"CR LF line ends", "[Main]\r\nA=1\r\nB=2\r\n", "Main", "B", "2"},
        GetCase{"lone CR line ends", "[Main]\rA=1\rB=2", "Main", "B", "2"},
        GetCase{"last line without line end", "[Main]\nA=1", "Main", "A", "1"},
        GetCase{"dotted key names", "[ExceptionLog]\nFreeze.Timeout=5\n", "exceptionlog", "freeze.timeout", "5"},
        GetCase{"missing section", "[Main]\nA=1\n", "Other", "A", std::nullopt},
        GetCase{"unclosed bracket is an ordinary line", "[Main]\n[Broken\nA=1\n", "Main", "A", "1"},
        GetCase{"variables are not expanded", "[Main]\nPIDFile=##QUORVEL_TEMP##\\x.pid\n", "Main", "PIDFile",
                "##QUORVEL_TEMP##\\x.pid"}));

// SectionEntries keeps every line of the section in file order, duplicates included, and drops
// comments and blank lines. A line without an equals sign gets an empty name, with the whole line
// as its value. KeyNames lists only named entries, so JUSTALINE is missing there while both B
// entries remain.
TEST(IniDocumentTest, WholeSectionKeepsFileOrderAndLinesWithoutEquals) {
  TIniDocument document = TIniDocument::Parse(
      "[EnvVars]\nPATH_EXTRA = ##QUORVEL_PATH##\\bin\nJUSTALINE\n;comment\n\nB=2\nB=3\n[Other]\nX=1\n");
  EXPECT_THAT(document.SectionEntries("envvars"), ElementsAre(Pair("PATH_EXTRA", "##QUORVEL_PATH##\\bin"),
                                                              Pair("", "JUSTALINE"), Pair("B", "2"), Pair("B", "3")));
  EXPECT_THAT(document.KeyNames("EnvVars"), ElementsAre("PATH_EXTRA", "B", "B"));
  EXPECT_TRUE(document.SectionEntries("Missing").empty());
}

// MultiValues takes only keys spelled as the prefix, a dot and any suffix, even an empty one,
// ignoring case and in file order. The bare prefix, RestoreSQLX and Other.1 are left out.
TEST(IniDocumentTest, MultiValuesTakeEveryDottedKeyOfThePrefixInFileOrder) {
  TIniDocument document = TIniDocument::Parse(
      "[MSDE]\nRestoreSQL=base\nrestoresql.2=two\nRestoreSQLX=no\nRestoreSQL.1=one\nOther.1=no\nRESTORESQL.=empty "
      "suffix\n");
  EXPECT_THAT(document.MultiValues("msde", "RestoreSQL"), ElementsAre("two", "one", "empty suffix"));
  EXPECT_TRUE(document.MultiValues("MSDE", "Missing").empty());
}

// NumberedSections counts up from 0 and stops at the first missing number. CGI2 is absent, so CGI3
// and CGI10 are never reached. A file that starts at CGI1 yields nothing. Matching ignores case,
// but names come back as written.
TEST(IniDocumentTest, NumberedSectionsStopAtTheFirstGap) {
  TIniDocument document = TIniDocument::Parse("[CGI0]\nA=0\n[cgi1]\nA=1\n[CGI3]\nA=3\n[CGI10]\n");
  EXPECT_THAT(document.NumberedSections("CGI"), ElementsAre("CGI0", "cgi1"));
  EXPECT_TRUE(document.NumberedSections("ISAPI").empty());
  EXPECT_TRUE(TIniDocument::Parse("[CGI1]\n").NumberedSections("CGI").empty());
}

// A header repeated in another case adds no second name, and the first spelling is kept.
// HasSection needs the whole name, so Web does not match WebServer.
TEST(IniDocumentTest, SectionNamesOnceEachInFileOrder) {
  TIniDocument document = TIniDocument::Parse("[Main]\n[WebServer]\n[MAIN]\n[EnvVars]\n");
  EXPECT_THAT(document.SectionNames(), ElementsAre("Main", "WebServer", "EnvVars"));
  EXPECT_TRUE(document.HasSection("webserver"));
  EXPECT_FALSE(document.HasSection("Web"));
}

class IniDocumentFileTest : public ::testing::Test {
 protected:
  // Each test gets its own folder, named after the test and wiped first, so leftovers from an
  // earlier run cannot change the result.
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("ini_document_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the bytes unchanged in binary mode, so line ends and encodings reach the loader exactly
  // as given.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = (folder_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path folder_;
};

// LoadFile treats a missing file as an empty document, while LoadExistingFile tells the two cases
// apart by returning no value.
TEST_F(IniDocumentFileTest, MissingFileIsAnEmptyDocument) {
  std::string path = (folder_ / "http.ini").string();
  EXPECT_TRUE(TIniDocument::LoadFile(path).SectionNames().empty());
  EXPECT_FALSE(TIniDocument::LoadExistingFile(path).has_value());
}

// A folder in place of the file exists but cannot be read, so LoadFile must throw rather than
// return an empty document, and the message must contain the path.
TEST_F(IniDocumentFileTest, UnreadableFileThrowsNamingThePath) {
  std::filesystem::create_directory(folder_ / "http.ini");
  std::string path = (folder_ / "http.ini").string();
  try {
    TIniDocument::LoadFile(path);
    FAIL() << "no error for a folder in place of the file";
  } catch (const std::runtime_error& error) {
    EXPECT_THAT(error.what(), ::testing::HasSubstr(path));
  }
}

// The file holds one byte for each special sign, and Get must return the same text recoded as
// UTF-8.
TEST_F(IniDocumentFileTest, Windows1252FileIsReadAsUtf8) {
  // "Café ¤ €" in the Western Windows code page, with CR LF line ends.
  std::string path = WriteFile("http.ini", "[CoBrand]\r\nProductName=Caf\xE9 \xA4 \x80\r\n");
  EXPECT_EQ(TIniDocument::LoadFile(path).Get("CoBrand", "ProductName"), "Caf\u00E9 \u00A4 \u20AC");
}

// The byte order mark at the start must be dropped so that the first line still reads as the
// CoBrand header.
TEST_F(IniDocumentFileTest, Utf8FileWithByteOrderMarkKeepsItsFirstSection) {
  std::string path = WriteFile("http.ini", "\xEF\xBB\xBF[CoBrand]\nProductName=Caf\u00E9\n");
  EXPECT_EQ(TIniDocument::LoadFile(path).Get("CoBrand", "ProductName"), "Caf\u00E9");
}

}  // namespace
}  // namespace quorvel
