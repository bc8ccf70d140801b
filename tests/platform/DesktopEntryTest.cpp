// A desktop entry's Exec value as the desktop runs it: its quoting, and the URL put where its
// field codes say, for the kinds of entries browsers ship (plain, Flatpak, snap through env).
#include "platform/DesktopEntry.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

// The URL holds a space, a query and a percent sign. Any re-splitting or %-expansion of the
// substituted URL would show up as a changed argument.
constexpr const char* kUrl = "http://127.0.0.1:8080/a b?c=%41";

using Arguments = std::vector<std::string>;

// name labels the case in failure messages and, cleaned up, in the test name.
struct ExecCase {
  const char* name;
  const char* exec;
  Arguments expected;
};

class DesktopExecTest : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExecTest, PutsTheUrlWhereTheEntrySays) {
  // Icon, name and file location; per the table these feed %i, %c and %k.
  DesktopEntryFacts facts{"web-browser", "Web Browser", "/usr/share/applications/browser.desktop"};
  // Splitting and expansion are separate steps, so field codes are expanded inside arguments that
  // have already been split and unquoted.
  std::optional<Arguments> split = SplitDesktopExec(GetParam().exec);
  ASSERT_TRUE(split) << GetParam().name;
  EXPECT_EQ(ExpandDesktopExec(*split, kUrl, facts), GetParam().expected) << GetParam().name;
}

// Per the rows, %U, %u, %F and %f all take the URL, and with no code the URL goes last. %% becomes
// %, %i becomes the two arguments "--icon" and the icon, deprecated codes are dropped, and
// Flatpak's @@u and @@ stay as written.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopExecTest,
    ::testing::Values(
        ExecCase{"plain %U", "/usr/bin/chromium %U", {"/usr/bin/chromium", kUrl}},
        ExecCase{"%u", "firefox-esr %u", {"firefox-esr", kUrl}},
        ExecCase{"file codes take the URL too", "browser %F", {"browser", kUrl}},
        ExecCase{"%f", "browser --open %f", {"browser", "--open", kUrl}},
        ExecCase{"no code: the URL goes last", "browser --new-window", {"browser", "--new-window", kUrl}},
        ExecCase{"inside an argument", "browser --app=%u --x", {"browser", "--app=" + std::string(kUrl), "--x"}},
        ExecCase{"Flatpak", "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=firefox --file-forwarding "
                            "org.mozilla.firefox @@u %u @@",
                 {"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=firefox",
                  "--file-forwarding", "org.mozilla.firefox", "@@u", kUrl, "@@"}},
        ExecCase{"snap through env", "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop "
                                     "/snap/bin/firefox %u",
                 {"env", "BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/firefox_firefox.desktop",
                  "/snap/bin/firefox", kUrl}},
        ExecCase{"quoted program and argument", "\"/opt/My Browser/browser\" \"--title=A \\\"B\\\" \\$C\" %u",
                 {"/opt/My Browser/browser", "--title=A \"B\" $C", kUrl}},
        ExecCase{"icon, name, location, percent", "browser %i --class=%c --from=%k 100%%",
                 {"browser", "--icon", "web-browser", "--class=Web Browser",
                  "--from=/usr/share/applications/browser.desktop", "100%", kUrl}},
        ExecCase{"deprecated codes go", "browser %d %D %n %N %v %m %u", {"browser", kUrl}}),
    [](const auto& testInfo) {
      std::string name;
      // Every character that is not alphanumeric becomes '_': "plain %U" gives "plain__U".
      for (char c : std::string(testInfo.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(DesktopExecTest, WithoutAnIconTheIconCodeGoes) {
  // With empty facts, %i leaves no argument at all, not a "--icon" with an empty value.
  EXPECT_EQ(ExpandDesktopExec({"browser", "%i", "%u"}, kUrl, {}), (Arguments{"browser", kUrl}));
}

TEST(DesktopExecTest, BrokenQuotingIsRefused) {
  // An unterminated quote gives no result rather than a partial split.
  EXPECT_FALSE(SplitDesktopExec("browser \"--unterminated %u"));
}

}  // namespace
}  // namespace quorvel::platform
