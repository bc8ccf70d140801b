// The pure rules of a browser launch: the Params format, the hand-off table, the hand-off exit,
// the choice of the default browser and what counts as another instance of a program.
#include "services/desktop/uBrowserHandOff.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "platform/RunningPrograms.h"

namespace quorvel {
namespace {

constexpr const char* kUrl = "http://127.0.0.1:8080/";

// expected is the filled string, or nullopt when the format is rejected.
struct ParamsCase {
  const char* params;
  std::optional<std::string> expected;
};

class FormatBrowserParamsTest : public ::testing::TestWithParam<ParamsCase> {};

TEST_P(FormatBrowserParamsTest, FillsTheUrlOrRejectsAFormatThatDoesNotFitOneString) {
  EXPECT_EQ(FormatBrowserParams(GetParam().params, kUrl), GetParam().expected) << GetParam().params;
}

// %s, %S and %0:s all take the URL, and %0:s may repeat. %% is a literal percent, and a format
// with no directive passes through unchanged. Rejected are other conversions, a bare or trailing
// %, a star width, index 1, and a second unindexed %s, since there is only one string to fill in.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatBrowserParamsTest,
    ::testing::Values(ParamsCase{"%s", std::string(kUrl)},
                      ParamsCase{"--kiosk %s", std::string("--kiosk ") + kUrl},
                      ParamsCase{"--app=%s --start-fullscreen", std::string("--app=") + kUrl + " --start-fullscreen"},
                      ParamsCase{"%S", std::string(kUrl)},
                      ParamsCase{"%0:s and %0:s", std::string(kUrl) + " and " + kUrl},
                      ParamsCase{"100%% %s", std::string("100% ") + kUrl},
                      ParamsCase{"%.11s", std::string("http://127.")},
                      ParamsCase{"[%25s]", std::string("[   ") + kUrl + "]"},
                      ParamsCase{"[%-25s]", std::string("[") + kUrl + "   ]"},
                      ParamsCase{"--new-tab", std::string("--new-tab")},
                      ParamsCase{"%d", std::nullopt},
                      ParamsCase{"%1", std::nullopt},
                      ParamsCase{"%s %s", std::nullopt},
                      ParamsCase{"%1:s", std::nullopt},
                      ParamsCase{"%*s", std::nullopt},
                      ParamsCase{"%x", std::nullopt},
                      ParamsCase{"trailing %", std::nullopt}));

// watch is whether the launch is watched; arguments is the expected argument list after the
// program.
struct PlanCase {
  const char* name;
  TBrowserLaunchInput input;
  bool watch;
  std::vector<std::string> arguments;
};

class PlanBrowserLaunchTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanBrowserLaunchTest, AppliesTheHandOffTable) {
  TBrowserLaunchPlan plan = PlanBrowserLaunch(GetParam().input);
  EXPECT_EQ(plan.Watch, GetParam().watch);
  EXPECT_EQ(plan.Arguments, GetParam().arguments);
  // A hand-off reason is expected exactly when ShutDownOnBrowser is set but the plan does not
  // watch the launch.
  EXPECT_EQ(plan.HandOffReason.empty(), GetParam().watch || !GetParam().input.ShutDownOnBrowser);
}

// Each input has ShutDownOnBrowser set and the shared URL. resolved stays empty unless a case
// gives the program's link target.
TBrowserLaunchInput Input(std::string configured, std::string program, std::string params, bool instance,
                          std::string resolved = "") {
  TBrowserLaunchInput input;
  input.ConfiguredPath = std::move(configured);
  input.Program = std::move(program);
  input.ResolvedProgram = std::move(resolved);
  input.Params = std::move(params);
  input.Url = kUrl;
  input.ShutDownOnBrowser = true;
  input.InstanceRunning = instance;
  return input;
}

// Firefox, recognised by its path or by the link's target, gets -new-window before the URL, never
// twice. A configured Firefox is never watched. The default one is watched only when no instance
// runs. Opera is watched only when alone, Chromium even with an instance, and a hand-off launcher
// never. Params split by command-line quoting. A rejected format or empty Params leave the URL
// alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanBrowserLaunchTest,
    ::testing::Values(
        PlanCase{"firefox configured: never watched, a new window", Input("/usr/bin/firefox", "/usr/bin/firefox", "%s", false),
                 false, {"-new-window", kUrl}},
        PlanCase{"firefox configured with -new-window already", Input("firefox", "/usr/bin/firefox", "-new-window %s", false),
                 false, {"-new-window", kUrl}},
        PlanCase{"default firefox without an instance: watched", Input("", "/usr/lib/firefox-esr/firefox-esr", "", false),
                 true, {kUrl}},
        PlanCase{"default firefox with an instance", Input("", "/usr/lib/firefox-esr/firefox-esr", "", true), false,
                 {"-new-window", kUrl}},
        PlanCase{"firefox behind a link", Input("", "/usr/bin/x-www-browser", "", true, "/usr/lib/firefox-esr/firefox-esr"),
                 false, {"-new-window", kUrl}},
        PlanCase{"opera with an instance", Input("/usr/bin/opera", "/usr/bin/opera", "%s", true), false, {kUrl}},
        PlanCase{"opera alone", Input("/usr/bin/opera", "/usr/bin/opera", "%s", false), true, {kUrl}},
        PlanCase{"chromium with an instance stays watched", Input("", "/usr/bin/chromium", "", true), true, {kUrl}},
        PlanCase{"a hand-off launcher is never watched", Input("/usr/bin/xdg-open", "/usr/bin/xdg-open", "%s", false),
                 false, {kUrl}},
        PlanCase{"params split by command-line rules",
                 Input("/opt/b/browser", "/opt/b/browser", "--kiosk \"--title=My site\" %s", false), true,
                 {"--kiosk", "--title=My site", kUrl}},
        PlanCase{"a bad format gives the URL alone", Input("/opt/b/browser", "/opt/b/browser", "--x %d", false), true,
                 {kUrl}},
        PlanCase{"empty params count as %s", Input("/opt/b/browser", "/opt/b/browser", "", false), true, {kUrl}}));

// Without a configured path the Params are ignored. A URL with a blank stays a single argument,
// and Parameters is that URL unsplit.
TEST(PlanBrowserLaunchTest, WithoutPathTheUrlIsOneArgumentEvenWithBlanks) {
  TBrowserLaunchInput input = Input("", "/usr/bin/chromium", "--ignored %s", false);
  input.Url = "file:///srv/my site/index.html";
  TBrowserLaunchPlan plan = PlanBrowserLaunch(input);
  EXPECT_EQ(plan.Arguments, std::vector<std::string>{"file:///srv/my site/index.html"});
  EXPECT_EQ(plan.Parameters, "file:///srv/my site/index.html");
}

// Desktop-entry arguments replace the formatted Params and are kept as they are. Parameters joins
// them with blanks. For Firefox with an instance, -new-window is inserted directly before the URL
// rather than at the end, and the launch is not watched.
TEST(PlanBrowserLaunchTest, TheDesktopEntrysArgumentsAreKeptAndANewWindowGoesJustBeforeThePage) {
  // As a Flatpak entry puts them: the wrapper's options first, the page between its markers.
  TBrowserLaunchInput flatpak = Input("", "/usr/bin/flatpak", "", false);
  flatpak.EntryArguments = {"run", "--branch=stable", "--file-forwarding", "org.chromium.Chromium", "@@u", kUrl, "@@"};
  TBrowserLaunchPlan plan = PlanBrowserLaunch(flatpak);
  EXPECT_EQ(plan.Arguments, flatpak.EntryArguments);
  EXPECT_TRUE(plan.Watch);
  EXPECT_EQ(plan.Parameters, std::string("run --branch=stable --file-forwarding org.chromium.Chromium @@u ") + kUrl + " @@");

  TBrowserLaunchInput firefox = Input("", "/usr/lib/firefox-esr/firefox-esr", "", true);
  firefox.EntryArguments = {"--name", "My Firefox", kUrl};
  plan = PlanBrowserLaunch(firefox);
  EXPECT_EQ(plan.Arguments, (std::vector<std::string>{"--name", "My Firefox", "-new-window", kUrl}));
  EXPECT_FALSE(plan.Watch);
}

// exited is false in the killed case. ran is compared against the window of 3000 that the test
// passes.
struct EndCase {
  const char* name;
  bool watched;
  bool instance;
  bool exited;
  int code;
  long long ran;
  TBrowserEnd end;
};

class JudgeBrowserEndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(JudgeBrowserEndTest, AQuickEndNeverEndsTheProgram) {
  const EndCase& c = GetParam();
  EXPECT_EQ(JudgeBrowserEnd(c.watched, c.instance, c.exited, c.code, c.ran, 3000), c.end) << c.name;
}

// A run of at most 3000 that ends with status 0 while an instance exists is HandedOver, watched or
// not. Other quick ends are EndedEarly, except a clean, unwatched end with no instance, which is
// Unwatched. Past the window, a watched end is Closed even with an error, and an unwatched one is
// Unwatched.
INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeBrowserEndTest,
    ::testing::Values(EndCase{"handed to the recognised instance", true, true, true, 0, 400, TBrowserEnd::HandedOver},
                      EndCase{"handed over while not watched", false, true, true, 0, 400, TBrowserEnd::HandedOver},
                      EndCase{"clean quick end, no instance seen", true, false, true, 0, 400, TBrowserEnd::EndedEarly},
                      EndCase{"failed at once", true, false, true, 1, 50, TBrowserEnd::EndedEarly},
                      EndCase{"failed at once, not watched", false, false, true, 1, 50, TBrowserEnd::EndedEarly},
                      EndCase{"killed at once", true, true, false, 0, 50, TBrowserEnd::EndedEarly},
                      EndCase{"clean quick end, not watched", false, false, true, 0, 400, TBrowserEnd::Unwatched},
                      EndCase{"closed by the user", true, false, true, 0, 3001, TBrowserEnd::Closed},
                      EndCase{"closed with an error after a while", true, true, true, 1, 60000, TBrowserEnd::Closed},
                      EndCase{"ended after a while, not watched", false, false, false, 0, 60000, TBrowserEnd::Unwatched}));

// Chromium alone is watched in the table above; with ShutDownOnBrowser off it is not.
TEST(PlanBrowserLaunchTest, WatchingFollowsShutDownOnBrowser) {
  TBrowserLaunchInput input = Input("", "/usr/bin/chromium", "", false);
  input.ShutDownOnBrowser = false;
  EXPECT_FALSE(PlanBrowserLaunch(input).Watch);
}

struct ExitCase {
  bool instance;
  bool exited;
  int code;
  long long ran;
  bool handOff;
};

class HandOffExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HandOffExitTest, IsAQuickCleanExitWhileAnotherInstanceRan) {
  const ExitCase& c = GetParam();
  EXPECT_EQ(IsHandOffExit(c.instance, c.exited, c.code, c.ran, 3000), c.handOff);
}

// The window is inclusive: ran 3000 still counts and 3001 does not. A hand-off also needs an
// instance, a normal exit and status 0.
INSTANTIATE_TEST_SUITE_P(Cases, HandOffExitTest,
                         ::testing::Values(ExitCase{true, true, 0, 400, true}, ExitCase{true, true, 0, 3000, true},
                                           ExitCase{true, true, 0, 3001, false}, ExitCase{false, true, 0, 400, false},
                                           ExitCase{true, true, 1, 400, false}, ExitCase{true, false, 0, 400, false}));

// The association wins only when it is usable; otherwise the fallback is taken, and "" results
// when neither is usable.
TEST(ChooseDefaultBrowserTest, TakesTheAssociationThenTheFallbackAndNeverAnUnusableProgram) {
  std::set<std::string> usable = {"/usr/bin/chromium", "/usr/bin/x-www-browser"};
  auto isUsable = [&](const std::string& path) { return usable.count(path) > 0; };
  EXPECT_EQ(ChooseDefaultBrowser("/usr/bin/chromium", "/usr/bin/x-www-browser", isUsable), "/usr/bin/chromium");
  EXPECT_EQ(ChooseDefaultBrowser("/usr/bin/xdg-open", "/usr/bin/x-www-browser", isUsable), "/usr/bin/x-www-browser");
  EXPECT_EQ(ChooseDefaultBrowser("", "/usr/bin/x-www-browser", isUsable), "/usr/bin/x-www-browser");
  EXPECT_EQ(ChooseDefaultBrowser("/gone", "/also/gone", isUsable), "");
  EXPECT_EQ(ChooseDefaultBrowser("", "", isUsable), "");
}

// The check goes by the file name alone: a bare xdg-open counts, while /opt/xdg-open-helper and
// x-www-browser do not.
TEST(IsHandOffLauncherTest, KnowsTheLaunchersByFileName) {
  for (const char* launcher : {"/usr/bin/xdg-open", "xdg-open", "/usr/bin/gio", "/usr/bin/sensible-browser", "/usr/bin/kde-open5"})
    EXPECT_TRUE(IsHandOffLauncher(launcher)) << launcher;
  for (const char* browser : {"/usr/bin/chromium", "/usr/lib/firefox-esr/firefox-esr", "/usr/bin/x-www-browser", "/opt/xdg-open-helper"})
    EXPECT_FALSE(IsHandOffLauncher(browser)) << browser;
}

struct InstanceCase {
  const char* name;
  platform::ProcessFacts process;
  bool instance;
  char program = 'c';  // 'c' Chromium through its wrapper, 'f' a Flatpak browser, 's' a snap
};

class IsInstanceOfTest : public ::testing::TestWithParam<InstanceCase> {};

// A process matches when it runs the program finally executed. That holds even under a name set by
// exec -a, when the file is marked (deleted), or when it is the shell running the wrapper script.
// It does not match on the launcher's name, the same file name elsewhere, or a shell or editor
// that merely names it. Flatpak matches by app id, and the snap only under its own folder, not
// firefox-nightly's.
TEST_P(IsInstanceOfTest, MatchesTheProgramItFinallyRunsNotTheLaunchersName) {
  // x-www-browser -> /usr/bin/chromium, a script that execs /usr/lib/chromium/chromium.
  platform::ProgramIdentity chromium{"/usr/bin/x-www-browser", "/usr/bin/chromium", "/usr/lib/chromium/chromium", "", ""};
  platform::ProgramIdentity flatpak{"/usr/bin/flatpak", "/usr/bin/flatpak", "", "org.mozilla.firefox", ""};
  platform::ProgramIdentity snap{"/snap/bin/firefox", "/usr/bin/snap", "", "", "firefox"};
  const auto& program = GetParam().program == 'f' ? flatpak : GetParam().program == 's' ? snap : chromium;
  EXPECT_EQ(platform::IsInstanceOf(GetParam().process, program), GetParam().instance) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IsInstanceOfTest,
    ::testing::Values(
        InstanceCase{"the real browser after its wrapper script", {1, "/usr/lib/chromium/chromium", {"/usr/lib/chromium/chromium"}, ""}, true},
        InstanceCase{"the real browser renamed by exec -a", {1, "/usr/lib/chromium/chromium", {"/usr/bin/x-www-browser"}, ""}, true},
        InstanceCase{"the real browser after an upgrade replaced its file", {1, "/usr/lib/chromium/chromium (deleted)", {"chromium"}, ""}, true},
        InstanceCase{"the wrapper script run by its shell", {2, "/usr/bin/dash", {"/bin/sh", "/usr/bin/chromium", "--x"}, ""}, true},
        InstanceCase{"only the launcher's name", {3, "", {"x-www-browser"}, ""}, false},
        InstanceCase{"another program of the same file name", {3, "/opt/other/chromium", {"/opt/other/chromium"}, ""}, false},
        InstanceCase{"another browser", {4, "/usr/lib/firefox-esr/firefox-esr", {"firefox-esr"}, ""}, false},
        InstanceCase{"a shell whose argument only names it", {5, "/usr/bin/bash", {"bash", "chromium"}, ""}, false},
        InstanceCase{"an editor of a file of that name", {6, "/usr/bin/vim", {"vim", "/home/u/chromium"}, ""}, false},
        InstanceCase{"inside its Flatpak sandbox", {7, "/app/lib/firefox/firefox", {"/app/lib/firefox/firefox"}, "org.mozilla.firefox"}, true, 'f'},
        InstanceCase{"inside another Flatpak sandbox", {8, "/app/bin/chromium", {"chromium"}, "org.chromium.Chromium"}, false, 'f'},
        InstanceCase{"the snap's browser", {9, "/snap/firefox/4336/usr/lib/firefox/firefox", {"firefox"}, ""}, true, 's'},
        InstanceCase{"another snap", {10, "/snap/firefox-nightly/12/usr/lib/firefox/firefox", {"firefox"}, ""}, false, 's'}),
    [](const auto& testInfo) {
      // Parameter names may hold only letters, digits and '_', so every other character becomes
      // '_', for example "the snap's browser" becomes "the_snap_s_browser".
      std::string name;
      for (char c : std::string(testInfo.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
}  // namespace quorvel
