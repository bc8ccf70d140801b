// The main form: its menu built from the catalogue and what the items do, the about box on a
// private X server, and the tray icon registering with a StatusNotifier watcher on a private
// session bus, whose menu items act when the host clicks them.
#include "app/uTrayWindow.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "../services/desktop/DesktopTestSupport.h"
#include "ProjectFolderFixture.h"
#include "StatusNotifierWatcher.h"
#include "app/uAboutBox.h"
#include "app/uQuorvelServer.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"
#include "services/desktop/uBrowserService.h"

namespace quorvel {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using testing::StatusNotifierWatcher;
using testing::MenuEntries;
using testing::WriteFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A server with a catalogue and a configuration, never started (the form does not need it).
class TrayWindowTest : public ::testing::Test {
 protected:
  TrayWindowTest() {
    // Points the program path into the test home so that the project folder holds http.ini and,
    // when given, messages.ini.
    platform::SetProgramPathForTesting((home.Root() / "project/quorvel").string());
    fs::create_directories(home.Root() / "project");
  }
  ~TrayWindowTest() override { platform::SetProgramPathForTesting(""); }

  // Writes http.ini and uses the demo catalogue unless messagesText is given, in which case that
  // text becomes the project's messages.ini. The server gets an empty factory table, so nothing
  // can start. It replaces any server made earlier in the same test, and a form built on the old
  // one would then dangle.
  TQuorvelServer& Server(const std::string& iniText, const std::string& messagesText = "") {
    WriteFile(home.Root() / "project/http.ini", iniText);
    fs::path catalogue = fs::path(QUORVEL_SOURCE_DIR) / "examples/demo/messages.ini";
    if (!messagesText.empty()) {
      catalogue = home.Root() / "project/messages.ini";
      WriteFile(catalogue, messagesText);
    }
    server = std::make_unique<TQuorvelServer>(std::vector<std::string>{"quorvel"}, std::vector<TServiceFactory>{});
    server->Messages.LoadFromFile(catalogue.string());
    // Turns catalogue line-break markers into real line breaks in the texts the form reads.
    server->Messages.ReplaceEol = true;
    server->Ini.Load((home.Root() / "project/http.ini").string());
    return *server;
  }
  TfrmQuorvel& Form(TQuorvelServer& quorvel) {
    // CloseMainForm is replaced by a counter, so a close request is counted instead of ending the
    // form. FormCreate then builds the menu from the server's catalogue and ini.
    form = std::make_unique<TfrmQuorvel>(quorvel);
    form->CloseMainForm = [this] { ++closes; };
    form->FormCreate();
    return *form;
  }
  // Separators show as "-" so that menu layouts compare as plain string lists.
  std::vector<std::string> Captions(const std::vector<platform::TrayMenuItem>& items) {
    std::vector<std::string> captions;
    for (const auto& item : items) captions.push_back(item.separator ? "-" : item.caption);
    return captions;
  }

  testing::TestHome home;
  std::unique_ptr<TQuorvelServer> server;
  std::unique_ptr<TfrmQuorvel> form;
  int closes = 0;
};

TEST_F(TrayWindowTest, TheMenuComesFromTheCatalogueWithBuiltInCaptionsForMissingKeys) {
  // Only two keys are in this catalogue, so "&About", "&Drive" and the drive sub-items come from
  // built-in captions. The ##PRODUCTNAME## marker in the close caption becomes "Quorvel".
  auto& quorvel = Server("[Main]\nProjectID=tray\n",
                         "[english]\ngui_menu_showhomepage=Open the &site\ngui_menu_close=&Quit ##PRODUCTNAME##\n");
  auto& frm = Form(quorvel);
  EXPECT_EQ(Captions(frm.PopupMenu()),
            (std::vector<std::string>{"Open the &site", "&About", "-", "&Drive", "-", "&Quit Quorvel"}));
  const auto* drive = frm.FindItem("mnuPopDrive");
  ASSERT_NE(drive, nullptr);
  EXPECT_TRUE(drive->visible);
  EXPECT_EQ(Captions(drive->children), (std::vector<std::string>{"&Locked", "&Unlocked"}));
  // Without a drive lock service the drive counts as unlocked.
  EXPECT_FALSE(frm.FindItem("mnuPopDriveLock")->checked);
  EXPECT_TRUE(frm.FindItem("mnuPopDriveUnlock")->checked);
}

TEST_F(TrayWindowTest, TheCataloguesLanguageIsUsed) {
  auto& quorvel = Server("[Main]\nProjectID=tray\n");
  // The language is selected before Form, since the captions are read when FormCreate runs.
  quorvel.Messages.SelectLanguage("de_DE.UTF-8");
  auto& frm = Form(quorvel);
  EXPECT_EQ(frm.FindItem("mnuPopShowHomePage")->caption, quorvel.Messages.GetMessage("gui_menu_showhomepage"));
  EXPECT_EQ(frm.FindItem("mnuPopShowHomePage")->caption, "&Startseite anzeigen");
}

TEST_F(TrayWindowTest, HideDriveMenuLeavesHomePageAboutAndCloseWithTheirSeparators) {
  // HideDriveMenu=1 hides the drive item, while both separators stay visible.
  auto& frm = Form(Server("[Main]\nProjectID=tray\n[CoBrand]\nHideDriveMenu=1\n"));
  std::vector<std::string> visible;
  for (const auto& item : frm.PopupMenu())
    if (item.visible) visible.push_back(item.separator ? "-" : item.name);
  EXPECT_EQ(visible, (std::vector<std::string>{"mnuPopShowHomePage", "mnuPopAbout", "-", "-", "mnuPopClose"}));
}

TEST_F(TrayWindowTest, TheItemsAct) {
  auto& frm = Form(Server("[Main]\nProjectID=tray\n[Browser]\nOpenUrl=1\n"));
  // Before the services have started, showing the home page does nothing.
  frm.FindItem("mnuPopShowHomePage")->onClick();
  frm.TrayIconClick();
  // Locking without a drive lock service changes nothing.
  frm.FindItem("mnuPopDriveLock")->onClick();
  EXPECT_TRUE(frm.FindItem("mnuPopDriveUnlock")->checked);
  EXPECT_EQ(closes, 0);
  frm.FindItem("mnuPopClose")->onClick();
  EXPECT_EQ(closes, 1);
  // A removed medium closes the form as the Close item does, which raises the count to 2.
  frm.MediaRemoved();
  EXPECT_EQ(closes, 2);
}

#ifdef QUORVEL_HAVE_GTK

struct AboutCase {
  const char* name;
  guint keyval;  // 0: a click on the picture
  bool closes;
};

class AboutBoxTest : public ::testing::TestWithParam<AboutCase> {};

// Builds a synthetic key press on the widget's window with the default seat's keyboard and
// delivers it straight to the widget. The window is referenced because gdk_event_free releases the
// event's reference to it.
void SendKey(GtkWidget* widget, guint keyval) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->key.keyval = keyval;
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

void SendClick(GtkWidget* widget) {
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  event->button.button = GDK_BUTTON_PRIMARY;
  // Point 40,40 lies inside the 240×120 picture.
  event->button.x = event->button.y = 40;
  gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_widget_event(widget, event);
  gdk_event_free(event);
}

TEST_P(AboutBoxTest, ShowsThePictureWithoutItsMaskColourAndClosesOnClickEscapeOrEnter) {
  if (testing::PrivateDisplay().empty()) GTEST_SKIP() << "no X server";
  // mkdtemp rewrites the trailing Xs in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/quorvel-about-XXXXXX";
  std::string folder = ::mkdtemp(pattern);
  std::string picture = folder + "/about.png";
  testing::WriteMaskedPicture(picture, 240, 120);

  TAboutBox about;
  // 0xFF00FF is passed as the colour to leave out, which the magenta-pixel check below tests.
  ASSERT_TRUE(about.Show(picture, 0xFF00FF, "Quorvel"));
  auto where = about.Image.Where();
  // The picture is expected centred on screen: left = (screen width − 240) / 2, and likewise top
  // with 120.
  EXPECT_EQ(where.left, (testing::kScreenWidth - 240) / 2);
  EXPECT_EQ(where.top, (testing::kScreenHeight - 120) / 2);
  // Waits up to 10 s for the picture's centre (120, 60 from its corner) to show green, meaning it
  // has been drawn.
  ASSERT_TRUE(PumpUntil([&] { return testing::ScreenPixel(where.left + 120, where.top + 60) == testing::kGreen; }, 10s));
  // Near the corner the mask colour must not be drawn, so the pixel must be white.
  EXPECT_EQ(testing::ScreenPixel(where.left + 5, where.top + 5), testing::kWhite) << "a magenta pixel is on screen";

  auto* widget = static_cast<GtkWidget*>(about.Image.Widget());
  if (GetParam().keyval)
    SendKey(widget, GetParam().keyval);
  else
    SendClick(widget);
  // Gives the event handler time to run and hide the box.
  PumpFor(50ms);
  // Escape, Return and a click close the box; any other key, such as "a", leaves it shown.
  EXPECT_EQ(about.Visible(), !GetParam().closes);
  about.Close();
  // The error_code overload keeps a failed cleanup from throwing.
  std::error_code ignored;
  fs::remove_all(folder, ignored);
}

// Each case is named after its name field, for example AboutBoxTest.ShowsThe…/Escape.
INSTANTIATE_TEST_SUITE_P(Cases, AboutBoxTest,
                         ::testing::Values(AboutCase{"Escape", GDK_KEY_Escape, true}, AboutCase{"Enter", GDK_KEY_Return, true},
                                           AboutCase{"Click", 0, true}, AboutCase{"OtherKey", GDK_KEY_a, false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The outer test passes the private bus address through this variable, and the inner test runs
// only when it is set.
constexpr const char* kTrayBusVariable = "QUORVEL_TEST_SESSION_BUS";
// The number of registrations the watcher is to refuse, passed from outer to inner test as text.
constexpr const char* kTrayRefusalsVariable = "QUORVEL_TEST_WATCHER_REFUSALS";

// Run by TrayIconOnSessionBusTest.RegistersWithTheWatcherAndItsMenuItemsAct in a process of its
// own whose session bus is private (the indicator finds the bus through the environment).
TEST_F(TrayWindowTest, TrayIconOnThePrivateBus) {
  const char* bus = std::getenv(kTrayBusVariable);
  if (!bus) GTEST_SKIP() << "run by TrayIconOnSessionBusTest";
  ASSERT_FALSE(testing::PrivateDisplay().empty());
  const char* refusals = std::getenv(kTrayRefusalsVariable);
  // An object released once too often (say, by the icon's teardown) ends this process. The
  // indicator library's own stumble on a late bus connection is a GIO critical and is let be.
  g_log_set_fatal_mask("GLib-GObject", static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL));
  StatusNotifierWatcher watcher(bus, refusals ? std::atoi(refusals) : 0);
  ASSERT_TRUE(watcher.Ok());

  // A running browser service behind the home page items.
  testing::FakeBrowser browser;
  // ShowIcon and the Hint give the icon and its Title. The browser program is the fake one, and
  // the URL uses port 9.
  auto& quorvel = Server("[Main]\nProjectID=tray-bus\nShowIcon=1\nShowHint=1\nHint=Demo site\n[Browser]\nPath=" +
                         browser.Program().string() + "\nUrl=http://127.0.0.1:9/tray\n");
  // The browser service is added and wired by hand, and the list is marked Started. This lets the
  // home page items act without a StartUp.
  quorvel.Services->Add(std::make_unique<TBrowserService>(*quorvel.Services));
  auto* browserService = quorvel.Services->FindService<TBrowserService>();
  browserService->Ini = &quorvel.Ini;
  browserService->Messages = &quorvel.Messages;
  quorvel.Services->Started = true;
  auto& frm = Form(quorvel);
  ASSERT_TRUE(frm.TrayIcon) << "no tray icon was made";
  // Up to 20 s for the icon to register with the watcher, after any refusals the watcher makes
  // first.
  ASSERT_TRUE(PumpUntil([&] { return !watcher.Item().first.empty(); }, 20s)) << "the icon never registered";
  // Each refusal forces the icon to be built anew and register again, so the watcher's count must
  // match the request.
  EXPECT_EQ(watcher.Refused(), refusals ? std::atoi(refusals) : 0);
  std::string itemPath = watcher.Item().second;

  GVariant* all = watcher.Call(itemPath, "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_TRUE(all);
  // GetAll answers with a one-element tuple, whose child 0 is the property dictionary.
  GVariant* properties = g_variant_get_child_value(all, 0);
  const gchar *title = nullptr, *status = nullptr, *icon = nullptr, *themePath = nullptr, *menu = nullptr;
  // "&s" borrows strings from properties without copying them. They are used, and the menu path
  // copied at 422, before the variant is released.
  g_variant_lookup(properties, "Title", "&s", &title);
  g_variant_lookup(properties, "Status", "&s", &status);
  g_variant_lookup(properties, "IconName", "&s", &icon);
  g_variant_lookup(properties, "IconThemePath", "&s", &themePath);
  g_variant_lookup(properties, "Menu", "&o", &menu);
  EXPECT_STREQ(title, "Demo site");
  EXPECT_STREQ(status, "Active");
  ASSERT_TRUE(icon && menu);
  // IconName is either an absolute file or a name inside IconThemePath, which is then looked for
  // as a .png file there.
  std::string iconFile = icon[0] == '/' ? std::string(icon) : std::string(themePath ? themePath : "") + "/" + icon + ".png";
  EXPECT_TRUE(fs::exists(iconFile)) << "icon " << icon;
  std::string menuPath = menu;
  g_variant_unref(properties);
  g_variant_unref(all);

  // GetLayout from the root item (0), at every depth (-1), with no property filter.
  GVariant* layout = watcher.Call(menuPath, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(layout);
  auto entries = MenuEntries(layout);
  g_variant_unref(layout);
  std::vector<std::string> labels;
  for (const auto& entry : entries) labels.push_back(entry.second);
  // Over dbusmenu the accelerator mark is "_" instead of "&".
  EXPECT_EQ(labels, (std::vector<std::string>{"Show _Home Page", "_About", "-", "_Drive", "-", "_Close"}));

  // Six entries are required before entries[5], the Close item, is used.
  ASSERT_EQ(entries.size(), 6u);
  // A click on the icon reaches the program as the secondary activation: the home page opens.
  GVariant* activated = watcher.Call(itemPath, "org.kde.StatusNotifierItem", "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  if (activated) g_variant_unref(activated);
  EXPECT_TRUE(PumpUntil([&] { return browser.LaunchedPids().size() == 1; }, 10s)) << "a click did not open the home page";
  GVariant* showHomePage = watcher.Call(menuPath, "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", entries[0].first, "clicked", g_variant_new_int32(0), 0u));
  if (showHomePage) g_variant_unref(showHomePage);
  EXPECT_TRUE(PumpUntil([&] { return browser.LaunchedPids().size() == 2; }, 10s)) << "Show Home Page did not act";
  // Index 1 is the second launch, the one started by the Show Home Page item.
  EXPECT_EQ(browser.ArgumentsOf(1), std::vector<std::string>{"http://127.0.0.1:9/tray"});

  GVariant* clicked = watcher.Call(menuPath, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", entries[5].first, "clicked", g_variant_new_int32(0), 0u));
  if (clicked) g_variant_unref(clicked);
  EXPECT_TRUE(PumpUntil([&] { return closes == 1; }, 10s)) << "the Close item did not act";

  // A check item set from code (as UpdateDriveMenu does) only shows its mark; a click from the
  // host still runs its handler once.
  int checkClicks = 0;
  platform::TrayMenuItem check;
  check.name = "check";
  check.caption = "&Locked";
  check.checkable = true;
  check.onClick = [&checkClicks] { ++checkClicks; };
  // Replaces the whole menu with one checkable item on the same menu path.
  frm.TrayIcon->SetMenu({check});
  // Three check changes made from code must reach the host without calling onClick.
  for (bool checked : {true, false, true}) frm.TrayIcon->SetChecked("check", checked);
  PumpFor(200ms);
  EXPECT_EQ(checkClicks, 0) << "setting the check mark ran the click handler";
  GVariant* checkLayout = watcher.Call(menuPath, "com.canonical.dbusmenu", "GetLayout",
                                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(checkLayout);
  auto checkEntries = MenuEntries(checkLayout);
  g_variant_unref(checkLayout);
  ASSERT_EQ(checkEntries.size(), 1u);
  GVariant* checkClicked = watcher.Call(menuPath, "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", checkEntries[0].first, "clicked", g_variant_new_int32(0), 0u));
  if (checkClicked) g_variant_unref(checkClicked);
  // A click from the host must run the handler once. The pause that follows catches any second,
  // late call.
  EXPECT_TRUE(PumpUntil([&] { return checkClicks == 1; }, 10s)) << "a click on the check item did not act";
  PumpFor(200ms);
  EXPECT_EQ(checkClicks, 1);
}

#endif


#ifdef QUORVEL_HAVE_GTK
// A watcher that refuses the first registrations, or an indicator whose bus connection comes
// only after it has seen the watcher: the icon is built anew and shows the same title, picture,
// menu and click item.
struct TrayBusCase {
  const char* name;
  int refusals;
  bool lateBusConnection;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const TrayBusCase& trayCase, std::ostream* out) { *out << trayCase.name; }

class TrayIconOnSessionBusTest : public ::testing::TestWithParam<TrayBusCase> {};

TEST_P(TrayIconOnSessionBusTest, RegistersWithTheWatcherAndItsMenuItemsAct) {
  if (platform::SearchProgramInPath("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  // Starts a dbus-daemon for this test; an empty address means none could be started.
  testing::PrivateSessionBus bus;
  if (bus.Address().empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string& address = bus.Address();

  // The indicator library takes the session bus from the environment, which only a new
  // process can be given: this test binary runs the inner test with it.
  platform::ChildProcessOptions inner;
  // Runs this same test binary, filtered to the inner test, in a child process.
  inner.program = fs::read_symlink("/proc/self/exe").string();
  inner.arguments = {"--gtest_filter=TrayWindowTest.TrayIconOnThePrivateBus"};
  // Earlier tests may have left us in a folder that is gone by now.
  inner.workingFolder = fs::path(inner.program).parent_path().string();
  std::vector<std::string> environment = platform::ProcessEnvironment::Instance().Snapshot();
  // Drops any inherited session bus address and DISPLAY, so the child reaches only the private bus
  // added below.
  std::erase_if(environment, [](const std::string& entry) {
    return entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0;
  });
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  environment.push_back(std::string(kTrayBusVariable) + "=" + address);
  environment.push_back(std::string(kTrayRefusalsVariable) + "=" + std::to_string(GetParam().refusals));
  // In the late-connection case the library at QUORVEL_LATE_INDICATOR_BUS is preloaded into the
  // child.
  if (GetParam().lateBusConnection) environment.push_back(std::string("LD_PRELOAD=") + QUORVEL_LATE_INDICATOR_BUS);
  inner.environment = environment;
  platform::ChildProcess test;
  ASSERT_EQ(test.Start(inner), 0);
  // Waits up to 120 s; an empty result means the child did not end in time.
  auto status = test.Wait(std::chrono::seconds(120));
  ASSERT_TRUE(status) << "the inner test did not end";
  // Passes only if the child exited normally with code 0. Its own gtest output explains any
  // failure.
  EXPECT_TRUE(status->exited && status->code == 0) << "the inner test failed (its output is above)";
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayIconOnSessionBusTest,
                         ::testing::Values(TrayBusCase{"Plain", 0, false}, TrayBusCase{"RefusedOnce", 1, false},
                                           TrayBusCase{"RefusedTwice", 2, false},
                                           TrayBusCase{"BusConnectionLate", 0, true}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });
#endif

}  // namespace
}  // namespace quorvel
