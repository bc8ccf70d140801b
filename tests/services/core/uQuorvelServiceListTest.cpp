// The service list's contract: start in order until one fails, stop every service in list order,
// one service per class, and variables published by a service reach the next one's children.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/uQuorvelHTTPIni.h"
#include "platform/ProcessEnvironment.h"
#include "services/core/uCommonOptionsFile.h"
#include "services/core/uQuorvelService.h"

namespace quorvel {
namespace {

// Keeps two ordered records for a test: each service's events ("start X", "stop X", "sees V") and
// each log line the list emits as a (level, text) pair, so a test can compare whole sequences at
// once.
struct Journal {
  std::vector<std::string> events;
  std::vector<std::pair<int, std::string>> log;
};

// A service that does nothing but record. Start appends to the shared journal, can publish
// QUORVEL_<name>_PORT=4242 through the owner's Variables, and can record what the process
// environment holds under a chosen name. It returns the result given at construction, so a test
// can make any position in the list fail.
class RecordingService : public TQuorvelService {
 public:
  RecordingService(TQuorvelServiceList& owner, Journal& journal, std::string name, bool startResult = true)
      : TQuorvelService(owner), journal_(journal), name_(std::move(name)), startResult_(startResult) {}
  std::string ClassName() const override { return name_; }
  bool Start() override {
    journal_.events.push_back("start " + name_);
    // The variable name is built from the service's own name, so "TPUBLISHER" publishes
    // QUORVEL_TPUBLISHER_PORT, which is the key the reader service is told to look for.
    if (publish_) Owner.Variables.Set("QUORVEL_" + name_ + "_PORT", "4242");
    // The value is read from ProcessEnvironment rather than Owner.Variables, so "sees 4242" shows
    // that the list carried an earlier service's variable into the real environment; when nothing
    // arrived, "sees nothing" is recorded instead.
    if (!expectInEnvironment_.empty())
      journal_.events.push_back("sees " + platform::ProcessEnvironment::Instance().Get(expectInEnvironment_).value_or("nothing"));
    return startResult_;
  }
  void Stop() override { journal_.events.push_back("stop " + name_); }

  bool publish_ = false;
  std::string expectInEnvironment_;

 private:
  Journal& journal_;
  std::string name_;
  bool startResult_;
};

// Adds only a distinct class under an inherited constructor, so the lookups can tell a service
// derived from RecordingService apart from an exact instance.
class DerivedService : public RecordingService {
  using RecordingService::RecordingService;
};

class ServiceListTest : public ::testing::Test {
 protected:
  ServiceListTest() {
    // The ini is attached before any service is added; a test then checks that a service added
    // later (index 2) still gets this same pointer.
    list.SetIni(&ini);
    list.OnLog = [this](const void*, uint8_t level, const std::string& text) { journal.log.emplace_back(level, text); };
  }
  // Fails the test if the list rejects the service, then returns the raw pointer's target, which
  // stays valid for as long as the list owns the service.
  RecordingService& Add(const std::string& name, bool result = true) {
    auto service = std::make_unique<RecordingService>(list, journal, name, result);
    auto* raw = service.get();
    EXPECT_GE(list.Add(std::move(service)), 0);
    return *raw;
  }

  THTTPIni ini;
  Journal journal;
  TQuorvelServiceList list;
};

TEST_F(ServiceListTest, AFailingStartStopsTheStartUpButEveryServiceIsStoppedInListOrder) {
  Add("TOne");
  Add("TTwo", false);
  Add("TThree");
  EXPECT_FALSE(list.StartAll());
  EXPECT_TRUE(list.Started);
  list.StopAll();
  EXPECT_FALSE(list.Started);
  // TThree is never started because TTwo failed before it, yet it is still stopped, and stopping
  // follows list order rather than reverse order.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start TOne", "start TTwo", "stop TOne", "stop TTwo", "stop TThree"}));
  EXPECT_EQ(list.Items(2)->Ini, &ini) << "services after the failure still receive the shared objects";
}

TEST_F(ServiceListTest, StartAndStopLogTheirLinesAtTheirLevels) {
  Add("TMySQLService");
  list.StartAll();
  list.StopAll();
  std::vector<std::pair<int, std::string>> expected{{1, "0.0.0.0 Starting Quorvel services"},
                                                    {1, "0.0.0.0 Stopping Quorvel services"},
                                                    {2, "0.0.0.0 Stopping TMySQLService service."}};
  EXPECT_EQ(journal.log, expected);
}

TEST_F(ServiceListTest, OneServicePerClassAndLookupsByClass) {
  Add("TFirst");
  // A second service with an existing class name is rejected with -1, and the count stays at 1.
  EXPECT_EQ(list.Add(std::make_unique<RecordingService>(list, journal, "TFirst")), -1);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Add(std::make_unique<DerivedService>(list, journal, "TDerived")), 1);
  // DerivedService also derives from RecordingService, so the derivation lookup reports the first
  // match, index 0.
  EXPECT_EQ(list.IndexOfClass<RecordingService>(), 0) << "the derivation test finds the first instance";
  EXPECT_EQ(list.IndexOfClass<DerivedService>(), 1);
  EXPECT_EQ(list.IndexOfClassName("TDerived"), 1);
  EXPECT_EQ(list.IndexOfClassName("tderived"), -1) << "class names compare with letter case";
  EXPECT_EQ(list.FindService<DerivedService>(), list.Items(1));
}

TEST_F(ServiceListTest, AVariablePublishedByOneServiceIsInTheEnvironmentOfTheNext) {
  Add("TPUBLISHER").publish_ = true;
  Add("TReader").expectInEnvironment_ = "QUORVEL_TPUBLISHER_PORT";
  ASSERT_TRUE(list.StartAll());
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start TPUBLISHER", "start TReader", "sees 4242"}));
}

// An absent file reads as nullopt, while a present file with a missing key reads as "". Section
// and key names match regardless of letter case, so the third write replaces the first. A path
// that cannot be read or written throws std::runtime_error.
TEST(CommonOptionsFileTest, ReadsWritesAndReportsUnreadableFiles) {
  namespace fs = std::filesystem;
  // The process id in the folder name keeps concurrent test runs from sharing files.
  fs::path folder = fs::temp_directory_path() / ("quorvel-common-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::string file = (folder / "project.ini").string();

  EXPECT_EQ(ReadCommonOption(file, "Update", "Last"), std::nullopt) << "an absent file is not an error";
  WriteCommonOption(file, "Update", "Last", "2026-12-01");
  WriteCommonOption(file, "Other", "Key", "x");
  WriteCommonOption(file, "update", "LAST", "2026-12-13");
  EXPECT_EQ(ReadCommonOption(file, "UPDATE", "last"), "2026-12-13");
  EXPECT_EQ(ReadCommonOption(file, "Other", "Key"), "x");
  EXPECT_EQ(ReadCommonOption(file, "Other", "Missing"), "");

  // Creating a directory under the .ini name gives a path that exists but cannot be read as a
  // file.
  fs::create_directories(folder / "blocked.ini");
  EXPECT_THROW(ReadCommonOption((folder / "blocked.ini").string(), "a", "b"), std::runtime_error);
  EXPECT_THROW(WriteCommonOption((folder / "no/such/folder.ini").string(), "a", "b", "c"), std::runtime_error)
      << "the folder is not created";
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quorvel
