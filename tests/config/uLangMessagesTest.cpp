/*
 * Tests for the message catalogue. Each test writes an INI-style catalogue into a private
 * temporary folder and loads it through a fresh TLangMessages, as start-up does. The tests check
 * lookup in the user's language with English as the fallback, the texts given for missing keys,
 * quote and length handling, end-of-line and product-name substitution, decoding, and reloading
 * while other threads read. The last group checks how a language section is picked from a locale
 * name, from a primary language id and from the locale variables of the process environment, which
 * are restored after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/uLangMessages.h"
#include "platform/ProcessEnvironment.h"

namespace quorvel {
namespace {

class LangMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test so tests never share files, and any leftover from
    // an earlier run is removed before the folder is recreated.
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("lang_messages_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string WriteCatalogue(const std::string& bytes, const std::string& name = "messages.ini") {
    std::string path = (folder_ / name).string();
    // Written in binary mode so CR LF pairs and single high bytes reach the file unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // A catalogue loaded the way the start-up does it, for a user of the given language. Each call
  // replaces the previous one.
  TLangMessages& Load(const std::string& bytes, const std::string& language = "german") {
    // A fresh object each time means nothing from an earlier catalogue, language or product name
    // survives. Language and ReplaceEol are set after loading, as start-up does.
    messages_ = std::make_unique<TLangMessages>();
    messages_->LoadFromFile(WriteCatalogue(bytes));
    messages_->Language = language;
    messages_->ReplaceEol = true;
    return *messages_;
  }

  std::filesystem::path folder_;
  // Owns the catalogue whose reference Load returns; that reference stays valid only until the
  // next Load.
  std::unique_ptr<TLangMessages> messages_;
};

// Section and key names appear in mixed case, the German section is repeated, one line is a
// comment, one key is padded with blanks and one key is given twice. The tests below check each of
// these rules against this single file.
constexpr const char* kCatalogue =
    "; shipped with the project\r\n"
    "[english]\r\n"
    "httpini_error_loading=Unable to load %s.\r\n"
    "only_english=English only\r\n"
    "empty_in_german=English text\r\n"
    "menu_exit=Exit\r\n"
    "[German]\r\n"
    "Menu_Exit=Beenden\r\n"
    "empty_in_german=\r\n"
    "two_lines=Erste Zeile.<EOL>Zweite Zeile.\r\n"
    "lower_marker=Eins<eol>Zwei\r\n"
    "branded=Willkommen bei ##productname##\r\n"
    "branded_twice=##PRODUCTNAME##/##ProductName##\r\n"
    ";commented=not a key\r\n"
    "  padded  =   text with blanks   \r\n"
    "duplicate=first\r\n"
    "duplicate=second\r\n"
    "[german]\r\n"
    "second_copy=ignored\r\n";

// Keys and section names match in any letter case, and a key missing in German falls back to
// English. Blanks around keys and values are dropped, and of two equal keys the first wins.
TEST_F(LangMessagesTest, LooksUpInTheUsersLanguageThenInEnglish) {
  TLangMessages& messages = Load(kCatalogue);
  EXPECT_EQ(messages.GetMessage("menu_exit"), "Beenden");
  EXPECT_EQ(messages.GetMessage("MENU_EXIT"), "Beenden");
  EXPECT_EQ(messages.GetMessage("only_english"), "English only");
  EXPECT_EQ(messages.Lookup("english", "menu_exit", true), "Exit");
  EXPECT_EQ(messages.Lookup("ENGLISH", "Menu_Exit", true), "Exit");
  EXPECT_EQ(messages.GetMessage("padded"), "text with blanks");
  EXPECT_EQ(messages.GetMessage("duplicate"), "first");
}

TEST_F(LangMessagesTest, EmptyValueCountsAsPresent) {
  TLangMessages& messages = Load(kCatalogue);
  // The German entry exists but is empty, so GetMessage returns "" instead of the English text.
  // GetMessageDef treats the empty text as absent and returns its default.
  EXPECT_EQ(messages.GetMessage("empty_in_german"), "");
  EXPECT_EQ(messages.GetMessageDef("empty_in_german", "&Built-in"), "&Built-in");
}

TEST_F(LangMessagesTest, MissingKeysAreNamedInTheText) {
  TLangMessages& messages = Load("[english]\r\nother=x\r\n");
  // The missing-key texts differ by call. GetMessage writes "german->key", GetMessageDef with an
  // empty default writes "[german] -> key", and Lookup with false returns plain "".
  EXPECT_EQ(messages.GetMessage("httpini_error_loading"), "Unable to find the german->httpini_error_loading message!");
  EXPECT_EQ(messages.Lookup("german", "missing", false), "");
  EXPECT_EQ(messages.GetMessageDef("menu_open", "&Open"), "&Open");
  EXPECT_EQ(messages.GetMessageDef("menu_open", ""), "Unable to find the [german] -> menu_open message!");
}

TEST_F(LangMessagesTest, CommentsAndRepeatedSectionsAddNoKeys) {
  TLangMessages& messages = Load(kCatalogue);
  // The second [german] header adds nothing, so second_copy is missing in both languages.
  EXPECT_EQ(messages.GetMessage("commented"), "Unable to find the german->commented message!");
  EXPECT_EQ(messages.GetMessage("second_copy"), "Unable to find the german->second_copy message!");
}

TEST_F(LangMessagesTest, DefaultTextIsReturnedUnchanged) {
  TLangMessages& messages = Load("[english]\r\n");
  messages.SetProductName("Other");
  // Neither the product-name marker nor the end-of-line marker is replaced in a caller's default
  // text.
  EXPECT_EQ(messages.GetMessageDef("menu_about", "About ##PRODUCTNAME##<EOL>"), "About ##PRODUCTNAME##<EOL>");
}

TEST_F(LangMessagesTest, ABuiltInTextStandsInForAMissingKeyLikeACatalogueText) {
  TLangMessages& messages = Load("[english]\r\nknown=From the file, ##PRODUCTNAME##\r\n");
  messages.SetProductName("Other");
  messages.ReplaceEol = true;
  // Unlike GetMessageDef's default, the built-in text goes through the same product-name and
  // end-of-line substitution as a catalogue text.
  EXPECT_EQ(messages.GetMessageOrBuiltIn("known", "Built in"), "From the file, Other");
  EXPECT_EQ(messages.GetMessageOrBuiltIn("missing", "##PRODUCTNAME## keeps running<EOL>%s"), "Other keeps running\r\n%s");
}

TEST_F(LangMessagesTest, WithoutACatalogueNothingIsFound) {
  TLangMessages messages;
  messages.ReplaceEol = true;
  // Before any LoadFromFile, GetMessage gives "" rather than the missing-key text. English is the
  // language named in the fallback message.
  EXPECT_FALSE(messages.IsLoaded());
  EXPECT_EQ(messages.GetMessage("menu_exit"), "");
  EXPECT_EQ(messages.GetMessageDef("menu_exit", "E&xit"), "E&xit");
  EXPECT_EQ(messages.GetMessageDef("menu_exit", ""), "Unable to find the [english] -> menu_exit message!");
}

TEST_F(LangMessagesTest, MissingFileGivesAnEmptyCatalogue) {
  TLangMessages messages;
  // A file that does not exist still counts as loaded, just with no keys, so lookups yield the
  // missing-key text.
  messages.LoadFromFile((folder_ / "absent.ini").string());
  EXPECT_TRUE(messages.IsLoaded());
  EXPECT_EQ(messages.GetMessage("menu_exit"), "Unable to find the english->menu_exit message!");
}

TEST_F(LangMessagesTest, UnreadableFileThrowsAndKeepsThePreviousCatalogue) {
  TLangMessages& messages = Load(kCatalogue);
  // A directory standing in for the file cannot be read. The throw must leave the catalogue loaded
  // earlier in use.
  std::filesystem::create_directory(folder_ / "folder.ini");
  EXPECT_THROW(messages.LoadFromFile((folder_ / "folder.ini").string()), std::runtime_error);
  EXPECT_EQ(messages.GetMessage("menu_exit"), "Beenden");
}

TEST_F(LangMessagesTest, EolMarkerOnlyInUpperCaseAndOnlyOnceSwitchedOn) {
  TLangMessages& messages = Load(kCatalogue);
  // Only the upper-case <EOL> marker becomes CR LF, and only while ReplaceEol is set.
  EXPECT_EQ(messages.GetMessage("two_lines"), "Erste Zeile.\r\nZweite Zeile.");
  EXPECT_EQ(messages.GetMessage("lower_marker"), "Eins<eol>Zwei");
  messages.ReplaceEol = false;
  EXPECT_EQ(messages.GetMessage("two_lines"), "Erste Zeile.<EOL>Zweite Zeile.");
}

TEST_F(LangMessagesTest, ProductNameInAnyLetterCase) {
  TLangMessages& messages = Load(kCatalogue);
  // Without SetProductName the marker is replaced by the built-in name Quorvel. Names are trimmed,
  // and a blank name, given either to SetProductName or to the constructor, restores the built-in
  // name.
  EXPECT_EQ(messages.GetMessage("branded"), "Willkommen bei Quorvel");
  messages.SetProductName("  Acme Portal  ");
  EXPECT_EQ(messages.ProductName, "Acme Portal");
  EXPECT_EQ(messages.GetMessage("branded"), "Willkommen bei Acme Portal");
  EXPECT_EQ(messages.GetMessage("branded_twice"), "Acme Portal/Acme Portal");
  messages.SetProductName("   ");
  EXPECT_EQ(messages.ProductName, "Quorvel");
  EXPECT_EQ(TLangMessages("").ProductName, "Quorvel");
  EXPECT_EQ(TLangMessages(" Brand ").ProductName, "Brand");
}

struct QuoteCase {
  const char* written;
  const char* read;
};

void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.written; }

// Reuses the fixture's temporary folder and Load, taking one quoting case as its parameter.
class LangMessagesQuoteTest : public LangMessagesTest, public ::testing::WithParamInterface<QuoteCase> {};

TEST_P(LangMessagesQuoteTest, OnePairOfEnclosingQuotesIsRemoved) {
  TLangMessages& messages = Load(std::string("[english]\r\nkey=") + GetParam().written + "\r\n", "english");
  EXPECT_EQ(messages.GetMessage("key"), GetParam().read) << GetParam().written;
}

// After trimming, one pair of matching enclosing quotes, single or double, is removed and inner
// quotes stay. Mismatched quotes, a lone quote and quotes not at both ends are left as written.
INSTANTIATE_TEST_SUITE_P(Values, LangMessagesQuoteTest,
                         ::testing::Values(QuoteCase{"\"  padded text  \"", "  padded text  "},
                                           QuoteCase{"'single'", "single"},
                                           QuoteCase{"\"\"quoted twice\"\"", "\"quoted twice\""},
                                           QuoteCase{"\"a\" and \"b\"", "a\" and \"b"},
                                           QuoteCase{"say \"hi\"", "say \"hi\""}, QuoteCase{"\"mixed'", "\"mixed'"},
                                           QuoteCase{"\"", "\""}, QuoteCase{"\"\"", ""},
                                           QuoteCase{"  \"trimmed first\"  ", "trimmed first"}));

TEST_F(LangMessagesTest, ValuesAreCutAt2047Characters) {
  std::string ascii(3000, 'x');
  std::string accented;
  for (int i = 0; i < 2100; ++i) accented += "\u00E9";
  TLangMessages& messages =
      Load("[english]\r\nlong=" + ascii + "\r\naccented=" + accented + "\r\nquoted=\"" + ascii + "\"\r\n", "english");
  EXPECT_EQ(messages.GetMessage("long"), ascii.substr(0, kMaxMessageChars));
  EXPECT_EQ(messages.GetMessage("accented"), accented.substr(0, 2 * kMaxMessageChars));
  EXPECT_EQ(messages.GetMessage("quoted"), ascii.substr(0, kMaxMessageChars));
  std::string exact(kMaxMessageChars, 'y');
  EXPECT_EQ(Load("[english]\r\nexact=" + exact + "\r\n", "english").GetMessage("exact"), exact);
}

TEST_F(LangMessagesTest, KeysBeyondTheKeyNameListCountAsMissingInTheirSection) {
  // Names of six characters take seven bytes each with their NUL: 2340 of them fill 16380 bytes of
  // the 16382 the list can hold, so the 2341st is cut to "k0" and later names are not listed.
  std::string german = "[german]\r\n";
  for (int i = 0; i < 2400; ++i) {
    char name[8];
    std::snprintf(name, sizeof(name), "k%05d", i);
    german += std::string(name) + "=de" + std::to_string(i) + "\r\n";
  }
  // k02340 was cut from the German list, so its German value is never found and the English one is
  // used. k02398 exists only in German, past the list, so it is missing in both sections.
  TLangMessages& messages = Load(german + "[english]\r\nk02339=en2339\r\nk02340=en2340\r\nk02399=en2399\r\n");
  EXPECT_EQ(messages.GetMessage("k00000"), "de0");
  EXPECT_EQ(messages.GetMessage("k02339"), "de2339");
  EXPECT_EQ(messages.GetMessage("k02340"), "en2340");
  EXPECT_EQ(messages.GetMessage("k02399"), "en2399");
  EXPECT_EQ(messages.GetMessage("k02398"), "Unable to find the german->k02398 message!");
  EXPECT_EQ(messages.GetMessage("k0"), "") << "the cut name is listed, but no key of that name has a value";
}

// The catalogue holds single non-ASCII bytes rather than UTF-8. Lookup must return them as the
// UTF-8 characters written in the expected string.
TEST_F(LangMessagesTest, Windows1252CatalogueIsDecoded) {
  TLangMessages& messages = Load(
      "[german]\r\nmenu_exit=Schlie\xDF"
      "en \x84gut\x93\r\n");
  EXPECT_EQ(messages.GetMessage("menu_exit"), "Schlie\u00DFen \u201Egut\u201C");
}

// Four readers look up menu_exit while the main thread reloads 50 times, switching between the
// shipped catalogue and one whose German text is Ende. A reader that sees anything else, such as
// the missing-key text of a half-built catalogue, sets the flag.
TEST_F(LangMessagesTest, ConcurrentLookupsSeeACompleteCatalogue) {
  TLangMessages& messages = Load(kCatalogue);
  std::string second = WriteCatalogue("[german]\r\nmenu_exit=Ende\r\n", "second.ini");
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::string text = messages.GetMessage("menu_exit");
        if (text != "Beenden" && text != "Ende") wrong = true;
      }
    });
  // Even iterations reload messages.ini and odd ones second.ini. Language stays german across
  // every reload.
  for (int i = 0; i < 50; ++i) messages.LoadFromFile(i % 2 ? second : (folder_ / "messages.ini").string());
  for (std::thread& reader : readers) reader.join();
  EXPECT_FALSE(wrong);
}

struct LocaleCase {
  const char* locale;
  const char* language;
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << '"' << c.locale << '"'; }

class LanguageFromLocaleTest : public ::testing::TestWithParam<LocaleCase> {};

// Only the language part before any underscore decides, in any letter case, and a codeset suffix
// is ignored. C, POSIX, an empty name and unlisted languages fall back to english.
TEST_P(LanguageFromLocaleTest, PicksTheSectionOfThePrimaryLanguage) {
  TLangMessages messages;
  messages.SelectLanguage(GetParam().locale);
  EXPECT_EQ(messages.Language, GetParam().language) << GetParam().locale;
}

INSTANTIATE_TEST_SUITE_P(Values, LanguageFromLocaleTest,
                         ::testing::Values(LocaleCase{"de_DE.UTF-8", "german"}, LocaleCase{"de_AT", "german"},
                                           LocaleCase{"fr_CA", "french"}, LocaleCase{"pt_BR.UTF-8", "portuguese"},
                                           LocaleCase{"sr_RS@latin", "croatian"}, LocaleCase{"hr_HR.UTF-8", "croatian"},
                                           LocaleCase{"nb_NO.UTF-8", "norwegian"}, LocaleCase{"nn_NO", "norwegian"},
                                           LocaleCase{"zh_TW.Big5", "chinese"}, LocaleCase{"he_IL.UTF-8", "hebrew"},
                                           LocaleCase{"fa_IR", "farsi"}, LocaleCase{"fo_FO", "faeroese"},
                                           LocaleCase{"sq_AL", "albanian"}, LocaleCase{"eu_ES", "basque"},
                                           LocaleCase{"af_ZA", "afrikaans"}, LocaleCase{"ja", "japanese"},
                                           LocaleCase{"ru_RU.KOI8-R", "russian"}, LocaleCase{"EN_us", "english"},
                                           LocaleCase{"en_GB.UTF-8", "english"}, LocaleCase{"C", "english"},
                                           LocaleCase{"C.UTF-8", "english"}, LocaleCase{"POSIX", "english"},
                                           LocaleCase{"", "english"}, LocaleCase{"ur_PK", "english"},
                                           LocaleCase{"eo", "english"}, LocaleCase{"fil_PH", "english"}));

TEST(PrimaryLanguageTest, TableAndFallBack) {
  EXPECT_EQ(LanguageOfPrimaryLanguageId(0x07), "german");
  EXPECT_EQ(LanguageOfPrimaryLanguageId(0x0C), "french");
  EXPECT_EQ(LanguageOfPrimaryLanguageId(0x16), "portuguese");
  EXPECT_EQ(LanguageOfPrimaryLanguageId(0x18), "romanian");
  EXPECT_EQ(LanguageOfPrimaryLanguageId(0x38), "faeroese");
  // Ids with no table entry, including ones between listed ids and one far past them, fall back to
  // english.
  for (uint16_t unlisted : {0x00, 0x17, 0x20, 0x28, 0x2B, 0x37, 0x3FF})
    EXPECT_EQ(LanguageOfPrimaryLanguageId(unlisted), "english") << unlisted;
  // A locale with no language gives id 0, which LanguageOfPrimaryLanguageId maps to english.
  EXPECT_EQ(PrimaryLanguageIdOfLocale("it_IT.UTF-8"), 0x10);
  EXPECT_EQ(PrimaryLanguageIdOfLocale("POSIX"), 0);
}

// Restores the locale variables of the program's environment table after a test changes them.
class LocaleEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves each variable in kNames order, or nullopt when it is unset, so TearDown can tell an
    // empty value from an absent one.
    for (const char* name : kNames) saved_.push_back(Environment().Get(name));
  }
  void TearDown() override {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      // A variable that was unset is removed again rather than left at the test's value, since
      // every later test shares this environment table.
      if (saved_[i])
        Environment().Set(kNames[i], *saved_[i]);
      else
        Environment().Remove(kNames[i]);
    }
  }
  // The process-wide table, which SelectLanguage reads when it is given no locale.
  static platform::ProcessEnvironment& Environment() { return platform::ProcessEnvironment::Instance(); }

  static constexpr const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::vector<std::optional<std::string>> saved_;
};

// LC_ALL wins over LC_MESSAGES, which wins over LANG. An empty LC_ALL counts as unset, and with
// none of the three set the language is english.
TEST_F(LocaleEnvironmentTest, LcAllThenLcMessagesThenLang) {
  Environment().Set("LC_ALL", "de_DE.UTF-8");
  Environment().Set("LC_MESSAGES", "fr_FR.UTF-8");
  Environment().Set("LANG", "it_IT.UTF-8");
  TLangMessages messages;
  messages.SelectLanguage();
  EXPECT_EQ(messages.Language, "german");

  Environment().Set("LC_ALL", "");
  messages.SelectLanguage();
  EXPECT_EQ(messages.Language, "french");

  Environment().Remove("LC_MESSAGES");
  messages.SelectLanguage();
  EXPECT_EQ(messages.Language, "italian");

  Environment().Remove("LANG");
  Environment().Remove("LC_ALL");
  messages.SelectLanguage();
  EXPECT_EQ(messages.Language, "english");
}

}  // namespace
}  // namespace quorvel
