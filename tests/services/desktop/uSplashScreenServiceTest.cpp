// The splash windows on a private X server: shown and closed by their timing rules, centred,
// and with the pixels of the mask colour cut out (checked on a screenshot of the screen).
#include "services/desktop/uSplashScreenService.h"

#include <gtest/gtest.h>

#include <mutex>

#include "DesktopTestSupport.h"
#include "config/uQuorvelHTTPIni.h"

#ifdef QUORVEL_HAVE_GTK
#include <gtk/gtk.h>

namespace quorvel {
namespace {

using testing::PumpFor;
using testing::PumpUntil;
using namespace std::chrono_literals;

// The picture written in SetUp has these sizes, and the splash window must match them exactly and
// sit centred on the screen, so its left edge is (screen width − 200) / 2 and its top edge is
// (screen height − 100) / 2.
constexpr int kPictureWidth = 200;
constexpr int kPictureHeight = 100;
using testing::kGreen;
using testing::kMagenta;
using testing::kWhite;
using testing::ScreenPixel;

class SplashScreenServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private display the test is skipped before folder_ is set, so TearDown finds
    // folder_ empty and removes nothing.
    if (testing::PrivateDisplay().empty()) GTEST_SKIP() << "no X server";
    char pattern[] = "/tmp/quorvel-splash-XXXXXX";
    // mkdtemp fills in the XXXXXX of pattern and makes the folder, so each test gets its own
    // folder for the picture and http.ini.
    folder_ = ::mkdtemp(pattern);
    picturePath_ = folder_ + "/splash.png";
    testing::WriteMaskedPicture(picturePath_, kPictureWidth, kPictureHeight);
  }
  void TearDown() override {
    // The service is destroyed and the event loop pumped before the folder is removed, so its
    // window is closed while the picture file still exists.
    service.reset();
    PumpFor(50ms);
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
  }

  // Each call writes iniText to http.ini, loads it and replaces any earlier service. The service
  // holds a pointer to ini, and it is declared after ini and list, so it is destroyed before them.
  TSplashScreenService& Service(const std::string& iniText) {
    std::string file = folder_ + "/http.ini";
    std::ofstream(file) << iniText;
    ini.Load(file);
    service = std::make_unique<TSplashScreenService>(list);
    service->Ini = &ini;
    // log is only touched while holding logMutex, both here and in Logged, so the callback and the
    // test never read and write it at the same moment.
    service->OnLog = [this](const void*, uint8_t, const std::string& text) {
      std::lock_guard lock(logMutex);
      log.push_back(text);
    };
    return *service;
  }
  // Where the picture's pixel (x, y) lands on the screen.
  uint32_t PictureOnScreen(int x, int y) {
    // Where() gives the window's place on the screen, and adding x and y turns picture coordinates
    // into screen coordinates.
    auto where = service->SplashScreen.Where();
    return ScreenPixel(where.left + x, where.top + y);
  }
  bool Logged(const std::string& text) {
    std::lock_guard lock(logMutex);
    for (const auto& line : log)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string folder_;
  std::string picturePath_;
  THTTPIni ini;
  TQuorvelServiceList list;
  std::unique_ptr<TSplashScreenService> service;
  std::mutex logMutex;
  std::vector<std::string> log;
};

// maskKey is appended to the ini text. cornerOnScreen is the screen colour expected where the
// picture is magenta: the white desktop when magenta is the mask, and magenta itself when it is
// not.
struct MaskCase {
  const char* name;
  const char* maskKey;
  uint32_t cornerOnScreen;
};

class SplashMaskTest : public SplashScreenServiceTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(SplashMaskTest, PixelsOfTheMaskColourShowTheDesktop) {
  auto& splash = Service("[SplashScreens]\nStartup.Show=1\nStartup.Time=60000\nStartup.FileName=" + picturePath_ + "\n" +
                         GetParam().maskKey);
  ASSERT_TRUE(splash.Start());
  ASSERT_TRUE(splash.SplashVisible());
  auto where = splash.SplashScreen.Where();
  EXPECT_EQ(where.width, kPictureWidth);
  EXPECT_EQ(where.height, kPictureHeight);
  // Integer division: on a 1024-wide screen the left edge is (1024 − 200) / 2 = 412.
  EXPECT_EQ(where.left, (testing::kScreenWidth - kPictureWidth) / 2);
  EXPECT_EQ(where.top, (testing::kScreenHeight - kPictureHeight) / 2);
  // The window reaches the screen only once the event loop has run. The centre pixel (100, 50) is
  // green in both cases, so it serves as the sign that the splash is drawn.
  ASSERT_TRUE(PumpUntil([&] { return PictureOnScreen(100, 50) == kGreen; }, 10s)) << "the splash never appeared";
  EXPECT_EQ(PictureOnScreen(5, 5), GetParam().cornerOnScreen);
  // Pixels (49, 50) and (50, 50) sit on either side of the edge between the magenta part and the
  // green part, which checks that the cut is exact to the pixel.
  EXPECT_EQ(PictureOnScreen(49, 50), GetParam().cornerOnScreen);
  EXPECT_EQ(PictureOnScreen(50, 50), kGreen);
  EXPECT_FALSE(splash.SplashScreen.ShowsBuiltInPicture());
}

// The lambda returns the case's name as the test's suffix, so the tests are named …/Masked and
// …/Unmasked.
INSTANTIATE_TEST_SUITE_P(Cases, SplashMaskTest,
                         ::testing::Values(MaskCase{"Masked", "Startup.MaskColor=#FF00FF\n", kWhite},
                                           MaskCase{"Unmasked", "", kMagenta}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(SplashScreenServiceTest, StaysForItsTimeEvenWhenTheStartUpIsDoneSooner) {
  auto& splash = Service("[SplashScreens]\nStartup.Show=1\nStartup.Time=700\nStartup.WaitForInit=1\nStartup.FileName=" +
                         picturePath_ + "\n");
  // The clock starts before Start, so the measured time can only overstate how long the splash was
  // shown. Finishing the start-up at once must not shorten its 700 ms.
  auto shown = std::chrono::steady_clock::now();
  ASSERT_TRUE(splash.Start());
  splash.StartupFinished();
  EXPECT_TRUE(splash.SplashVisible());
  ASSERT_TRUE(PumpUntil([&] { return !splash.SplashVisible(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - shown, 700ms);
}

TEST_F(SplashScreenServiceTest, WaitsForTheStartUpWhenItTakesLongerThanItsTime) {
  auto& splash = Service("[SplashScreens]\nStartup.Show=1\nStartup.Time=0\nStartup.WaitForInit=1\nStartup.FileName=" +
                         picturePath_ + "\n");
  ASSERT_TRUE(splash.Start());
  PumpFor(300ms);
  // With Time=0 the time has passed, yet the splash stays until StartupFinished, which closes it
  // straight away with no pumping.
  EXPECT_TRUE(splash.TimeElapsed);
  EXPECT_TRUE(splash.SplashVisible());
  splash.StartupFinished();
  EXPECT_FALSE(splash.SplashVisible());
}

TEST_F(SplashScreenServiceTest, WithoutWaitingItClosesOnceItsTimeHasPassed) {
  auto& splash = Service("[SplashScreens]\nStartup.Show=1\nStartup.Time=0\nStartup.WaitForInit=0\nStartup.FileName=" +
                         picturePath_ + "\n");
  ASSERT_TRUE(splash.Start());
  EXPECT_TRUE(splash.SplashVisible());
  EXPECT_TRUE(PumpUntil([&] { return !splash.SplashVisible(); }, 5s));
  // The splash closed on its time alone, because StartupFinished was never called.
  EXPECT_FALSE(splash.StartupDone);
}

TEST_F(SplashScreenServiceTest, TheShutdownSplashWaitsForTheShutdownToFinish) {
  auto& splash = Service("[SplashScreens]\nShutdown.Show=1\nShutdown.Time=0\nShutdown.FileName=" + picturePath_ + "\n");
  ASSERT_TRUE(splash.Start());
  // Only Shutdown keys are set: the splash appears at Stop and outlasts its zero time until
  // ShutdownFinished.
  EXPECT_FALSE(splash.SplashVisible()) << "no start-up splash was asked for";
  splash.Stop();
  EXPECT_TRUE(splash.SplashVisible());
  PumpFor(200ms);
  EXPECT_TRUE(splash.SplashVisible());
  splash.ShutdownFinished();
  EXPECT_FALSE(splash.SplashVisible());
}

TEST_F(SplashScreenServiceTest, AMissingPictureShowsTheBuiltInOneAndAMovieCountsAsMissing) {
  std::string movie = folder_ + "/intro.swf";
  std::ofstream(movie) << "FWS";
  // Here the keys are unprefixed, in the [SplashScreen] section. The picture file does not exist,
  // and the "FWS" movie is not played, so its width of 640 must not be applied.
  auto& splash = Service("[SplashScreen]\nShow=1\nTime=60000\nFileName=" + folder_ + "/missing.bmp\n" +
                         "[SplashScreens]\nStartup.Flash.Movie=" + movie + "\nStartup.Flash.Width=640\n");
  ASSERT_TRUE(splash.Start());
  EXPECT_TRUE(splash.SplashVisible());
  EXPECT_TRUE(splash.SplashScreen.ShowsBuiltInPicture());
  EXPECT_NE(splash.SplashScreen.Where().width, 640);
  EXPECT_TRUE(Logged("No movie player is available; the splash shows its picture instead of " + movie));
}

TEST_F(SplashScreenServiceTest, NothingIsShownWhenNotAskedFor) {
  // FileName without Show=1: nothing appears at any of the four stages.
  auto& splash = Service("[SplashScreens]\nStartup.FileName=" + picturePath_ + "\n");
  ASSERT_TRUE(splash.Start());
  splash.StartupFinished();
  splash.Stop();
  splash.ShutdownFinished();
  EXPECT_FALSE(splash.SplashVisible());
}

}  // namespace
}  // namespace quorvel

#endif
