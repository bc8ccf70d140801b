/*
 * Checks how TParamsParser turns an argument vector into its Params list and its Has, Value and
 * IndexOf answers. Each case gives the arguments, the options expected present or absent with
 * their values, and the whole rewritten Params list. Per the cases, the program path stays first
 * and "-name value" becomes one "name=value" entry. A dash word that is last or followed by
 * another dash word gets "name=", and plain words are kept as they are. Lookups ignore the case of
 * the name, and the first occurrence wins.
 */
#include "app/uParamsParser.h"

#include <gtest/gtest.h>

#include <optional>

namespace quorvel {
namespace {

// nullopt: the option must be absent; otherwise its value.
struct Lookup {
  const char* name;
  // Turned into the expected Value by value_or(""), so an absent option must read as the empty
  // string.
  std::optional<std::string> value;
};

struct ParseCase {
  const char* label;
  std::vector<std::string> argv;
  std::vector<Lookup> lookups;
  // The whole expected Params list, with the program path unchanged at index 0.
  std::vector<std::string> params;
};

TEST(ParamsParserTest, ArgumentVectorsGiveTheOptionsTheOrchestratorReads) {
  const std::string program = "/opt/site/quorvel";
  const ParseCase cases[] = {
      {"no arguments", {program}, {{"f", std::nullopt}, {"u", std::nullopt}, {"q", std::nullopt}}, {program}},
      {"configuration file", {program, "-f", "/media/cd/conf/site.ini"},
       {{"f", "/media/cd/conf/site.ini"}, {"u", std::nullopt}}, {program, "f=/media/cd/conf/site.ini"}},
      {"upper-case option name", {program, "-F", "site.ini"}, {{"f", "site.ini"}, {"F", "site.ini"}}, {program, "F=site.ini"}},
      {"quit alone", {program, "-q"}, {{"q", ""}, {"f", std::nullopt}}, {program, "q="}},
      {"option followed by an option gets no value", {program, "-q", "-u", "http://127.0.0.1/start.php"},
       {{"q", ""}, {"u", "http://127.0.0.1/start.php"}}, {program, "q=", "u=http://127.0.0.1/start.php"}},
      {"option as the last argument", {program, "-u"}, {{"u", ""}}, {program, "u="}},
      {"a value cannot begin with a dash", {program, "-f", "-site.ini"}, {{"f", ""}, {"site.ini", ""}},
       {program, "f=", "site.ini="}},
      {"an equals sign belongs to the option name", {program, "-f=site.ini"}, {{"f", std::nullopt}, {"f=site.ini", ""}},
       {program, "f=site.ini="}},
      {"equals sign in a word followed by a value", {program, "-f=x", "site.ini"}, {{"f", std::nullopt}},
       {program, "f=x=site.ini"}},
      {"plain arguments are kept and are no options", {program, "readme.txt", "-u", "http://x/", "k=v"},
       {{"readme.txt", std::nullopt}, {"k", std::nullopt}, {"u", "http://x/"}}, {program, "readme.txt", "u=http://x/", "k=v"}},
      {"values are taken as they are", {program, "-f", "C:\\my site\\http.ini", "-u", "a=b&c=\"d\""},
       {{"f", "C:\\my site\\http.ini"}, {"u", "a=b&c=\"d\""}}, {program, "f=C:\\my site\\http.ini", "u=a=b&c=\"d\""}},
      {"an empty argument is a value", {program, "-f", "", "-q"}, {{"f", ""}, {"q", ""}}, {program, "f=", "q="}},
      {"the first occurrence counts", {program, "-u", "first", "-U", "second"}, {{"u", "first"}}, {program, "u=first", "U=second"}},
  };
  for (const ParseCase& c : cases) {
    TParamsParser parser(c.argv);
    EXPECT_EQ(parser.Params, c.params) << c.label;
    for (const Lookup& lookup : c.lookups) {
      // Value gives "" both for an absent option and for one given without a value, so only Has
      // tells the two apart.
      EXPECT_EQ(parser.Has(lookup.name), lookup.value.has_value()) << c.label << ": " << lookup.name;
      EXPECT_EQ(parser.Value(lookup.name), lookup.value.value_or("")) << c.label << ": " << lookup.name;
    }
  }
}

TEST(ParamsParserTest, IndexOfPointsIntoParams) {
  const char* argv[] = {"quorvel", "doc.txt", "-q", "-u", "http://x/"};
  // The count-and-array constructor must give the same Params as the vector form used above.
  TParamsParser parser(5, argv);
  // IndexOf counts in Params, not in argv. "quorvel" is 0, "doc.txt" is 1 and "q=" is 2.
  EXPECT_EQ(parser.IndexOf("q"), 2);
  EXPECT_EQ(parser.IndexOf("U"), 3);
  EXPECT_EQ(parser.IndexOf("f"), -1);
  EXPECT_EQ(parser.Params[0], "quorvel");
}

}  // namespace
}  // namespace quorvel
