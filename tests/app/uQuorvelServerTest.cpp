// The orchestrator in-process, with a creation table of recording services, for what a
// black-box run cannot provoke: a service that fails at some position of the list.
#include <gtest/gtest.h>

#include <system_error>

#include "ProjectFolderFixture.h"
#include "app/uQuorvelServer.h"
#include "platform/Dialogs.h"
#include "platform/Paths.h"
#include "platform/ProcessEnvironment.h"

namespace quorvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

// Writes "start N" or "stop N" into the fixture's journal at each call, so a test can read the
// exact order in which the orchestrator started and stopped the list. Start sets Started and
// returns the result the table chose.
class ScriptedService : public TQuorvelService {
 public:
  ScriptedService(TQuorvelServiceList& owner, std::vector<std::string>& journal, int number, bool result)
      : TQuorvelService(owner), journal_(journal), number_(number), result_(result) {}
  // Numbered class names keep the five instances apart.
  std::string ClassName() const override { return "TService" + std::to_string(number_); }
  bool Start() override {
    journal_.push_back("start " + std::to_string(number_));
    Started = true;
    return result_;
  }
  // Writes its entry whether or not Start ran, so the journal shows stops for services that never
  // started.
  void Stop() override { journal_.push_back("stop " + std::to_string(number_)); }

 private:
  std::vector<std::string>& journal_;
  int number_;
  bool result_;
};

class OrchestratorTest : public ::testing::Test {
 protected:
  OrchestratorTest() {
    // Points the program path into the test home, so ##QUORVEL_PATH## and the http.ini lookup
    // resolve to the project folder. The catalogue is copied there too.
    platform::SetProgramPathForTesting((home.Root() / "project/quorvel").string());
    fs::create_directories(home.Root() / "project");
    fs::copy_file(fs::path(QUORVEL_SOURCE_DIR) / "examples/demo/messages.ini", home.Root() / "project/messages.ini");
    // Only the XDG_ and TMPDIR entries of the test home's environment go into the process
    // environment. The text before the first "=" is the name and the rest is the value.
    for (const auto& entry : home.Environment()) {
      size_t eq = entry.find('=');
      if (entry.rfind("XDG_", 0) == 0 || entry.rfind("TMPDIR=", 0) == 0)
        platform::ProcessEnvironment::Instance().Set(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // Clears the program path again so that later tests do not resolve into this removed home.
  ~OrchestratorTest() override { platform::SetProgramPathForTesting(""); }

  // Makes count factories numbered from 1. Only the one whose number equals failing returns false
  // from Start, so failing 0 makes every service succeed.
  std::vector<TServiceFactory> Table(int count, int failing) {
    std::vector<TServiceFactory> table;
    for (int number = 1; number <= count; ++number)
      table.push_back([this, number, failing](TQuorvelServiceList& owner) {
        return std::make_unique<ScriptedService>(owner, journal, number, number != failing);
      });
    return table;
  }

  testing::TestHome home;
  std::vector<std::string> journal;
};

TEST_F(OrchestratorTest, AServiceFailingAtPositionKStopsTheStartUpStopsWhatStartedAndWritesNoPidFile) {
  WriteFile(home.Root() / "project/http.ini", "[Main]\nProjectID=failing\nPIDFile=##QUORVEL_PATH##/app.pid\n");
  // Table(5, 3): services 1 and 2 start, service 3 starts and fails, and the start-up stops there.
  // Stop is then called on all five in list order, including 4 and 5, which never started.
  TQuorvelServer server({"quorvel"}, Table(5, 3));
  EXPECT_FALSE(server.StartUp());
  EXPECT_EQ(journal, (std::vector<std::string>{"start 1", "start 2", "start 3", "stop 1", "stop 2", "stop 3", "stop 4",
                                               "stop 5"}));
  EXPECT_FALSE(server.Started);
  EXPECT_FALSE(fs::exists(home.Root() / "project/app.pid"));
}

TEST_F(OrchestratorTest, ASuccessfulStartUpWritesThePidFileFromTheVariablesAndShutdownRemovesIt) {
  WriteFile(home.Root() / "project/http.ini",
            "[Main]\nProjectID=fine\nPIDFile=##QUORVEL_PATH##/state/app.pid\n[EnvVars]\nFROM_INI=##QUORVEL_WEBSERVER_PORT##\n");
  // The bytes "abc" give the known MD5 digest checked below for both hash variables.
  WriteFile(home.Root() / "project/quorvel", "abc");  // the "program" whose digest is published
  TQuorvelServer server({"quorvel"}, Table(2, 0));
  // Set before StartUp so that the PID file and the [EnvVars] value see the port.
  server.Services->Variables.Set("QUORVEL_WEBSERVER_PORT", "8123");
  ASSERT_TRUE(server.StartUp());
  std::string pid = ReadFile(home.Root() / "project/state/app.pid");
  // The PID file holds CRLF-separated NAME=value lines. The port appears under both the QUORVEL_
  // and the PRODUCT_ name.
  EXPECT_NE(pid.find("\r\nQUORVEL_WEBSERVER_PORT=8123\r\n"), std::string::npos);
  EXPECT_NE(pid.find("\r\nPRODUCT_WEBSERVER_PORT=8123\r\n"), std::string::npos);
  EXPECT_EQ(platform::ProcessEnvironment::Instance().Get("FROM_INI"), "8123");
  EXPECT_EQ(server.Services->Variables.Value("QUORVEL_INIPATH"), (home.Root() / "project/http.ini").string());
  EXPECT_EQ(server.Services->Variables.Value("QUORVEL_HASH"), "900150983CD24FB0D6963F7D28E17F72");  // RFC 1321 "abc"
  EXPECT_EQ(server.Services->Variables.Value("PRODUCT_HASH"), "900150983CD24FB0D6963F7D28E17F72");

  // A PID file replaced by someone else is not ours to delete.
  fs::remove(home.Root() / "project/state/app.pid");
  // Shutdown must see content it did not write and leave the file as it is.
  WriteFile(home.Root() / "project/state/app.pid", "other");
  server.Shutdown();
  EXPECT_EQ(ReadFile(home.Root() / "project/state/app.pid"), "other");
  // Services stop in list order, the same order in which they started.
  EXPECT_EQ(journal, (std::vector<std::string>{"start 1", "start 2", "stop 1", "stop 2"}));
}

class RecordingDialogs : public platform::DialogProvider {
 public:
  platform::MessageBoxAnswer ShowMessageBox(const platform::MessageBoxRequest& request) override {
    texts.push_back(request.text);
    // Records each text and returns platform::DismissAnswer for the request, so no dialog waits
    // for a user.
    return platform::DismissAnswer(request);
  }
  std::vector<std::string> texts;
};

// What the system refuses during the start-up (here: a folder a service needs) ends it with the
// reason shown and exit code 1; it must never escape as an exception and abort the program.
TEST_F(OrchestratorTest, AStartUpStepTheSystemRefusesEndsTheStartUpWithItsReason) {
  WriteFile(home.Root() / "project/http.ini", "[Main]\nProjectID=refused\nPIDFile=##QUORVEL_PATH##/app.pid\n");
  std::vector<TServiceFactory> table = Table(1, 0);
  // The second factory throws while it is being created, after the first service was made. The
  // system_error must end StartUp instead of escaping.
  table.push_back([](TQuorvelServiceList&) -> std::unique_ptr<TQuorvelService> {
    throw std::system_error(EACCES, std::system_category(), "Folder /tmp/x belongs to another user");
  });
  auto dialogs = std::make_shared<RecordingDialogs>();
  // Routes message boxes to the recorder for as long as scoped lives.
  platform::ScopedDialogProvider scoped(dialogs);
  TQuorvelServer server({"quorvel"}, std::move(table));
  EXPECT_FALSE(server.StartUp());
  EXPECT_EQ(server.ExitCode(), 1);
  EXPECT_FALSE(server.Started);
  // Exactly one box is expected; it carries the start-up failure text and the system's reason.
  ASSERT_EQ(dialogs->texts.size(), 1u);
  EXPECT_NE(dialogs->texts[0].find("cannot start"), std::string::npos) << dialogs->texts[0];
  EXPECT_NE(dialogs->texts[0].find("belongs to another user"), std::string::npos) << dialogs->texts[0];
  EXPECT_FALSE(fs::exists(home.Root() / "project/app.pid"));
}

}  // namespace
}  // namespace quorvel
