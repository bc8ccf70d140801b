/*
 * Checks TQuorvelAliasHandler, which maps URL prefixes to folders. LoadAliases parses name=folder
 * lines. Resolve rewrites a matching path in place into a file path below the alias folder and
 * sets the root, or returns false and leaves the path untouched. The first loaded entry whose name
 * is a prefix of the path wins, and a mapper, when one is set, corrects letter case.
 */
#include "web/uQuorvelAliasHandler.h"

#include <gtest/gtest.h>

#include "WebTestSupport.h"
#include "web/uPathMapping.h"

namespace quorvel {
namespace {

using webtest::FixturePath;

TEST(QuorvelAliasHandlerTest, FirstMatchingEntryWins) {
  TQuorvelAliasHandler aliases;
  aliases.LoadAliases({"/tools=" + FixturePath("tools"), "/tools/x=" + FixturePath("www")});
  std::string path = "/tools/x/a.htm";
  std::string root;
  EXPECT_TRUE(aliases.Resolve(path, root));
  EXPECT_EQ(root, FixturePath("tools"));
  EXPECT_EQ(path, FixturePath("tools/x/a.htm"));

  std::string other = "/elsewhere/a.htm";
  EXPECT_FALSE(aliases.Resolve(other, root));
  EXPECT_EQ(other, "/elsewhere/a.htm");
}

TEST(QuorvelAliasHandlerTest, FoldersAreExpandedAndNormalised) {
  TQuorvelAliasHandler aliases;
  aliases.OnExpandPath = [](std::string_view text) {
    std::string expanded(text);
    const std::string name = "##FIXTURES##";
    if (expanded.rfind(name, 0) == 0) expanded.replace(0, name.size(), webtest::FixturesFolder());
    return expanded;
  };
  // Only two of the four lines survive: the one without '=' and the one with an empty folder are
  // dropped. OnExpandPath rewrites the folder text, and the trailing backslash is normalised away.
  aliases.LoadAliases({"/t/=##FIXTURES##\\tools\\", "no equals sign", "/empty=", "/=##FIXTURES##/www"});
  const auto entries = aliases.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"/t/", FixturePath("tools")}));

  // An alias named "/" matches every path.
  std::string path = "/docs/Guide.htm";
  std::string root;
  EXPECT_TRUE(aliases.Resolve(path, root));
  EXPECT_EQ(path, FixturePath("www/docs/Guide.htm"));
}

TEST(QuorvelAliasHandlerTest, PathsStayInsideTheAliasFolder) {
  TQuorvelAliasHandler aliases;
  aliases.LoadAliases({"/tools=" + FixturePath("tools")});
  // An escape attempt still counts as a match and returns true, but it leaves an empty path, so
  // there is nothing outside the folder to serve.
  for (const std::string escape : {"/tools/../tools-private/secret.txt", "/tools/..\\outside.txt", "/tools/x/../../www"}) {
    std::string path = escape;
    std::string root;
    EXPECT_TRUE(aliases.Resolve(path, root)) << escape;
    EXPECT_EQ(path, "") << escape;
  }
  // The name is a plain prefix; what follows it is still mapped below the folder.
  std::string path = "/toolsmith/a.htm";
  std::string root;
  EXPECT_TRUE(aliases.Resolve(path, root));
  EXPECT_EQ(path, FixturePath("tools/mith/a.htm"));
}

TEST(QuorvelAliasHandlerTest, LetterCaseThroughTheMapper) {
  TPathMapper mapper;
  TQuorvelAliasHandler aliases;
  aliases.SetPathMapper(&mapper);
  aliases.LoadAliases({"/Tools=" + FixturePath("tools")});
  std::string path = "/TOOLS/X/A.HTM";
  std::string root;
  EXPECT_TRUE(aliases.Resolve(path, root));
  EXPECT_EQ(path, FixturePath("tools/x/a.htm"));
}

}  // namespace
}  // namespace quorvel
