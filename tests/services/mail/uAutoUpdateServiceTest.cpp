// The update check against a real HTTP server on loopback, with the questions answered by a
// script and the per-project values in a private registry store.
#include "services/mail/uAutoUpdateService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "../../platform/HttpFixture.h"
#include "config/uLangMessages.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Dialogs.h"
#include "platform/EventLoop.h"
#include "platform/RegistryStore.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using platform::MessageBoxRequest;

// The url goes in as written. A caller who wants a plain "&" in the decoded address passes
// "&amp;amp;", because the XML reader and then the entity table each decode once.
std::string VersionFile(const std::string& version, const std::string& url, const std::string& language = "english") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<update version=\"" + version +
         "\"><descriptions><description language=\"" + language +
         "\"><title>Version " + version + "</title><text>Get it now</text><url>" + url +
         "</url></description></descriptions></update>";
}

// Each test gets a fresh temporary folder that holds both the registry store and http.ini, so
// values stored by one test never reach the next. The destructor unhooks the registry folder
// before it deletes the folder.
class AutoUpdateServiceTest : public ::testing::Test {
 protected:
  AutoUpdateServiceTest() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern has to be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/quorvel-autoupdate-XXXXXX";
    folder = ::mkdtemp(pattern);
    platform::SetRegistryFolderForTesting((folder / "registry").string());
    messages.LoadFromFile(std::string(QUORVEL_SOURCE_DIR) + "/examples/demo/messages.ini");
    messages.ReplaceEol = true;
  }
  ~AutoUpdateServiceTest() override {
    platform::SetRegistryFolderForTesting("");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // A service of project projectId over keys of [AutoUpdate], logging into log.
  std::unique_ptr<TAutoUpdateService> Service(const std::string& keys, const std::string& projectId = "autoupdate-test") {
    // Every call rewrites http.ini, so the latest keys win. The project id chooses where the
    // service keeps its per-project values. Looped cases therefore pass distinct ids to start from
    // nothing, while two services sharing an id see each other's stored choices.
    std::ofstream(folder / "http.ini") << "[Main]\nProjectID=" << projectId << "\n[AutoUpdate]\n" << keys;
    ini.Load((folder / "http.ini").string());
    // Ini and Messages point into the fixture, which outlives every service the tests create.
    auto service = std::make_unique<TAutoUpdateService>(list);
    service->Ini = &ini;
    service->Messages = &messages;
    // Log text can arrive from a background check while the test reads it, so both OnLog and Log()
    // take logMutex.
    service->OnLog = [this](const void*, uint8_t, const std::string& text) {
      std::lock_guard lock(logMutex);
      log += text + "\n";
    };
    return service;
  }
  std::string Log() {
    std::lock_guard lock(logMutex);
    return log;
  }

  fs::path folder;
  THTTPIni ini;
  TLangMessages messages;
  TQuorvelServiceList list;
  std::mutex logMutex;
  std::string log;
};

TEST_F(AutoUpdateServiceTest, ChecksFallDueByStartsOrByDaysSinceThePreviousStart) {
  struct Case {
    std::string name;
    std::string keys;
    std::vector<double> days;  // the time of each start, in days
    std::vector<bool> due;
  };
  const Case cases[] = {
      // The 7th and the 14th start.
      {"starts", "CheckEveryType=0\nCheckEvery=7\n", std::vector<double>(15, 100.0),
       {false, false, false, false, false, false, true, false, false, false, false, false, false, true, false}},
      // Each start moves "Time": started daily, no check after the first; then eight days later, one.
      {"days", "CheckEveryType=1\nCheckEvery=7\n", {100, 101, 102, 103, 104, 105, 106, 107, 108, 116, 117},
       {true, false, false, false, false, false, false, false, false, true, false}},
      {"days, same day", "CheckEveryType=1\nCheckEvery=0\n", {100, 100.5}, {true, true}},
      {"other type", "CheckEveryType=2\nCheckEvery=0\n", {100, 200}, {false, false}},
  };
  // A new project id per case keeps one case's start counter and stored times out of the next
  // case.
  int project = 0;
  for (const Case& c : cases) {
    auto service = Service(c.keys, "due-" + std::to_string(project++));
    for (size_t i = 0; i < c.days.size(); ++i) {
      // Now reports the start's time in days; i is captured by value so each start sees its own
      // entry.
      service->Now = [&c, i] { return c.days[i]; };
      // The key is opened before each check and closed after it, so each start reads what the
      // previous start stored.
      ASSERT_TRUE(service->OpenProjectKey("AutoUpdate", true));
      EXPECT_EQ(service->IsCheckDue(), c.due[i]) << c.name << ", start " << i + 1;
      service->Registry.CloseKey();
    }
  }
}

// One check each, answered No where a question comes: what the user is shown and what is logged.
TEST_F(AutoUpdateServiceTest, WhatTheCheckTellsTheUser) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  server.WriteFile("newer.xml", VersionFile("2.0.0.0", "https://example.org/download?v=2&amp;amp;os=linux"));
  server.WriteFile("same.xml", VersionFile("1.5", "https://example.org/download"));
  server.WriteFile("older.xml", VersionFile("1.4.9", "https://example.org/download"));
  server.WriteFile("german-only.xml", VersionFile("2.0", "https://example.org/de", "german"));
  server.WriteFile("broken.xml", "<update version=\"2.0\"><descriptions>");
  server.WriteFile("file-url.xml", VersionFile("2.0", "file:///etc/passwd"));
  server.WriteFile("no-title.xml", "<u version=\"2\"><descriptions><d language=\"english\"><title/><text>t</text>"
                                   "<url>https://example.org/</url></d></descriptions></u>");
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> boxes;  // caption or text fragment of each box after the first question
    std::string logged;
    std::string notLogged;
  };
  const Case cases[] = {
      {"newer", "/newer.xml", {"Version 2.0.0.0", "Get it now", "https://example.org/download?v=2&os=linux"},
       "comparing versions: 2.0.0.0 1.5.0", ""},
      {"same", "/same.xml", {"No update available"}, "the installed version is the latest available", ""},
      {"older", "/older.xml", {}, "is newer than the version on the update server", ""},
      {"no description in the user's language nor English", "/german-only.xml", {"could not be read"},
       "unable to parse the version file", ""},
      {"unreadable XML", "/broken.xml", {"could not be read"}, "unable to parse the version file", ""},
      {"an address that is not http", "/file-url.xml", {"incomplete or not valid"},
       "file:///etc/passwd is not an http or https address", "asking user for downloading"},
      {"no title", "/no-title.xml", {"incomplete or not valid"}, "the data in the version file aren't valid", ""},
      // One failure, one box: nothing is parsed after a failed download.
      {"not found", "/status/404", {"404"}, "error while downloading version file: HTTP/1.1 404", "unable to parse"},
      {"redirect to a file", "/redirect?to=file:///etc/passwd", {"could not be downloaded"},
       "error while downloading version file", "unable to parse"},
  };
  int project = 0;
  for (const Case& c : cases) {
    auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
    platform::ScopedDialogProvider scoped(dialogs);
    {
      std::lock_guard lock(logMutex);
      log.clear();
    }
    // CheckEveryType=0 with CheckEvery=1 makes the first start due, so every case reaches the
    // question.
    auto service = Service("Start=1\nCheckEveryType=0\nCheckEvery=1\nCurrentVersion=1.5.0\nCheckURL=" + server.Url(c.path) + "\n",
                           "tells-" + std::to_string(project++));
    // The answers are queued in order: Yes to the first question, then No for whatever is asked
    // next.
    dialogs->Answer(platform::kModalResultYes);  // check now?
    dialogs->Answer(platform::kModalResultNo);   // download the new version?
    EXPECT_TRUE(service->Start()) << c.name;
    const std::vector<MessageBoxRequest> requests = dialogs->Requests();
    ASSERT_GE(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].caption, "Check for updates") << c.name;
    EXPECT_EQ(requests[0].checkBoxCaption, "Do not ask again") << c.name;
    std::string shown;
    // Every box after the first question is gathered into one text, so an expected fragment may
    // sit in either a caption or a text.
    for (size_t i = 1; i < requests.size(); ++i) shown += requests[i].caption + "\n" + requests[i].text + "\n";
    for (const std::string& fragment : c.boxes) EXPECT_NE(shown.find(fragment), std::string::npos) << c.name << ": " << shown;
    // Besides the question, at most one box may show. An older server version shows none at all.
    EXPECT_EQ(requests.size(), c.boxes.empty() ? 1u : 2u) << c.name << ": " << shown;
    EXPECT_NE(Log().find(c.logged), std::string::npos) << c.name << ": " << Log();
    // An empty notLogged means there is nothing to rule out. For "not found", it proves that no
    // parsing followed the failed download.
    if (!c.notLogged.empty()) {
      EXPECT_EQ(Log().find(c.notLogged), std::string::npos) << c.name << ": " << Log();
    }
  }
}

TEST_F(AutoUpdateServiceTest, TheEnglishDescriptionStandsInForTheUsersLanguage) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  server.WriteFile("v.xml", VersionFile("9", "https://example.org/en"));
  messages.Language = "german";
  auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
  platform::ScopedDialogProvider scoped(dialogs);
  // With AskUserForUpdate=0 the first question does not come, so the only box is the offer itself,
  // in the German messages but with the English description.
  auto service = Service("Start=1\nCheckEveryType=0\nCheckEvery=1\nAskUserForUpdate=0\nCheckURL=" + server.Url("/v.xml") + "\n");
  dialogs->Answer(platform::kModalResultNo);
  EXPECT_TRUE(service->Start());
  const std::vector<MessageBoxRequest> requests = dialogs->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].caption, "Version 9");
  EXPECT_NE(requests[0].text.find("Download-Adresse: https://example.org/en"), std::string::npos) << requests[0].text;
  EXPECT_EQ(requests[0].checkBoxCaption, "Nicht mehr fragen");
}

TEST_F(AutoUpdateServiceTest, TickingTheBoxEndsEveryLaterCheck) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  server.WriteFile("v.xml", VersionFile("9", "https://example.org/"));
  const std::string keys = "Start=1\nCheckEveryType=0\nCheckEvery=1\nCheckURL=" + server.Url("/v.xml") + "\n";
  {
    auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
    platform::ScopedDialogProvider scoped(dialogs);
    auto service = Service(keys);
    // The second argument ticks the box while answering No.
    dialogs->Answer(platform::kModalResultNo, true);
    EXPECT_TRUE(service->Start());
    EXPECT_EQ(dialogs->Requests().size(), 1u);
  }
  auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
  platform::ScopedDialogProvider scoped(dialogs);
  // The same default project id is used, so this service reads the ticked box stored by the first
  // service.
  auto service = Service(keys);
  EXPECT_TRUE(service->Start());
  EXPECT_TRUE(dialogs->Requests().empty());
  // An empty request record shows the server was never contacted.
  EXPECT_EQ(server.Requests(), "") << "nothing may be downloaded";
}

// A server that never answers holds the start only as long as the time-out, also in the
// foreground; in the background Start returns at once and the check ends later.
TEST_F(AutoUpdateServiceTest, ASilentServerHoldsTheStartOnlyUntilTheTimeOut) {
  testing::HttpFixtureServer server;
  ASSERT_GT(server.Port(), 0);
  // The same silent server is tried once in the foreground and once in the background.
  for (const char* background : {"0", "1"}) {
    auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
    platform::ScopedDialogProvider scoped(dialogs);
    auto service = Service(std::string("Start=1\nCheckEveryType=0\nCheckEvery=1\nAskUserForUpdate=0\nTimeout=1000\n") +
                           "Background=" + background + "\nCheckURL=" + server.Url("/silent") + "\n");
    EXPECT_TRUE(service->Start());
    if (std::string(background) == "1") {
      // In the background, Start returns before the download has ended.
      EXPECT_FALSE(service->CheckDone);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!service->CheckDone && std::chrono::steady_clock::now() < deadline) platform::ProcessMessagesAndSleep();
    }
    EXPECT_TRUE(service->CheckDone) << background;
    EXPECT_NE(Log().find("error while downloading version file"), std::string::npos) << Log();
    // Either way the user sees exactly one box: the download failure. No question comes because
    // AskUserForUpdate=0.
    ASSERT_EQ(dialogs->Requests().size(), 1u) << background;
    EXPECT_NE(dialogs->Requests()[0].text.find("could not be downloaded"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvel
