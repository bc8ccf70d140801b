// The data-folder steps an engine service runs before it starts, with the user's answers given by
// the scripted dialog provider and real folders under a temporary folder.
#include "services/core/uDataFolderPreparation.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "config/uQuorvelHTTPIni.h"
#include "platform/Dialogs.h"
#include "platform/RegistryStore.h"
#include "services/core/uQuorvelService.h"
#include "services/core/uQuorvelUtily.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders so that tests can write deep paths in one call.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Minimal concrete service for the preparation to act on. Starting and stopping do nothing.
class EngineLikeService : public TQuorvelService {
 public:
  using TQuorvelService::TQuorvelService;
  std::string ClassName() const override { return "TEngineLikeService"; }
  bool Start() override { return true; }
  void Stop() override {}
};

// Each test gets a fresh temporary tree: medium/data holds the shipped db.file, and disk is the
// copy target.
class DataFolderPreparationTest : public ::testing::Test {
 protected:
  // Stored choices go to a registry folder inside the temporary tree, so a later Prepare in the
  // same test can find them and nothing leaks between tests.
  DataFolderPreparationTest() {
    char pattern[] = "/tmp/quorvel-preptest-XXXXXX";
    root_ = ::mkdtemp(pattern);
    platform::SetRegistryFolderForTesting((root_ / "registry").string());
    list_.SetIni(&ini_);
    service_.Ini = &ini_;
    // Everything the service logs is gathered in log_, which the tests search for expected
    // messages.
    service_.OnLog = [this](const void*, uint8_t, const std::string& text) { log_ += text + "\n"; };
    Write(root_ / "medium/data/db.file", "shipped");
    keys_.DataDir = (root_ / "medium/data").string();
    keys_.DestinationDir = (root_ / "disk").string();
    // Defaults are to copy DataDir under DestinationDir without a progress window. The tests then
    // toggle single keys.
    keys_.CopyDataToHardDisk = true;
    keys_.ShowCopyProgressWindow = false;
  }
  ~DataFolderPreparationTest() override {
    // Resets the registry folder before deleting the tree that held it.
    platform::SetRegistryFolderForTesting("");
    fs::remove_all(root_);
  }

  fs::path root_;
  THTTPIni ini_;
  TQuorvelServiceList list_;
  // Declared after list_, so it is constructed with a list that already exists.
  EngineLikeService service_{list_};
  TDataFolderKeys keys_;
  std::string log_;
  std::shared_ptr<platform::ScriptedDialogProvider> dialogs_ = std::make_shared<platform::ScriptedDialogProvider>();
  // Installs the scripted provider for the fixture's whole life. Queued answers are consumed in
  // order, and each request is recorded.
  platform::ScopedDialogProvider scope_{dialogs_};
};

// Running from the medium uses DataDir as it is, marked read-only, and never creates the
// destination.
TEST_F(DataFolderPreparationTest, RunningInPlaceCopiesNothing) {
  keys_.RunLocally = true;
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_EQ(data.DataFolder, (root_ / "medium/data").string());
  EXPECT_FALSE(data.Writable);
  EXPECT_FALSE(fs::exists(root_ / "disk"));
}

// older is built while the version is 3 but prepared at version 2, so its copy lands in disk/2.
// The second run at version 3 must delete disk/2, keep disk/photos (which it did not make), and
// log that it kept it.
TEST_F(DataFolderPreparationTest, CopiesToTheVersionedFolderAndDeletesOnlyOldCopiesItMade) {
  keys_.DatabaseVersion = 3;
  TDataFolderPreparation older(service_, "mysql", "MySQL");
  keys_.DatabaseVersion = 2;
  ASSERT_TRUE(older.Prepare(keys_));
  Write(root_ / "disk/photos/holiday.jpg", "not ours");

  keys_.DatabaseVersion = 3;
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_EQ(data.DataFolder, (root_ / "disk/3").string());
  EXPECT_TRUE(data.Writable);
  EXPECT_TRUE(fs::exists(root_ / "disk/3/db.file"));
  EXPECT_FALSE(fs::exists(root_ / "disk/2")) << "an old copy this program made goes";
  EXPECT_TRUE(fs::exists(root_ / "disk/photos/holiday.jpg")) << "a folder it did not make stays";
  EXPECT_NE(log_.find("Copying MySQL files from"), std::string::npos);
  EXPECT_NE(log_.find("kept " + (root_ / "disk/photos").string()), std::string::npos);
}

// When the user declines, Prepare still succeeds but makes no copy. With no version set, the copy
// would have gone to disk/1. The dialog's caption key is prefixed with the service's first name,
// "mysql".
TEST_F(DataFolderPreparationTest, TheUserMayDeclineTheCopy) {
  keys_.AskUserForCopy = true;
  dialogs_->Answer(kModalResultNo);
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_FALSE(fs::exists(root_ / "disk/1"));
  EXPECT_EQ(dialogs_->Requests().size(), 1u);
  EXPECT_EQ(dialogs_->Requests()[0].caption, "mysql_askuserforcopy_caption");
}

// A missing source does not fail Prepare. The error shows up in CopyError, in the log and in one
// error dialog, and DataFolderUsable turns false.
TEST_F(DataFolderPreparationTest, AFailedCopyIsReportedAndLeavesNoFolderToRunOn) {
  keys_.DataDir = (root_ / "medium/missing").string();
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_FALSE(data.CopyError.empty());
  EXPECT_FALSE(data.DataFolderUsable());
  EXPECT_NE(log_.find("Error copying MySQL files"), std::string::npos);
  ASSERT_EQ(dialogs_->Requests().size(), 1u);
  EXPECT_EQ(dialogs_->Requests()[0].kind, platform::DialogKind::Error);
}

// Answers in queue order: a folder that does not exist, Ok to the notice that follows, the real
// folder, then Yes to confirm it. That makes two folder requests. ClearOnShutDown is set, yet the
// chosen folder's copy survives ClearAtShutdown.
TEST_F(DataFolderPreparationTest, TheChosenDestinationIsAskedForOnceAndNeverCleared) {
  keys_.UseInteractiveInstall = true;
  keys_.ClearOnShutDown = true;
  fs::create_directories(root_ / "chosen");
  dialogs_->AnswerFolder((root_ / "missing-folder").string());  // does not exist: asked again
  dialogs_->Answer(kModalResultOk);
  dialogs_->AnswerFolder((root_ / "chosen").string());
  dialogs_->Answer(kModalResultYes);  // confirm the folder
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_EQ(data.DataFolder, (root_ / "chosen/1").string());
  EXPECT_TRUE(fs::exists(root_ / "chosen/1/db.file"));
  EXPECT_EQ(dialogs_->FolderRequests().size(), 2u);
  data.ClearAtShutdown(keys_);
  EXPECT_TRUE(fs::exists(root_ / "chosen/1/db.file"));

  // The next start finds the stored choice and asks nothing.
  TDataFolderPreparation again(service_, "mysql", "MySQL");
  // The stored choice is found, so the folder request count stays at two.
  ASSERT_TRUE(again.Prepare(keys_));
  EXPECT_EQ(again.DataFolder, (root_ / "chosen/1").string());
  EXPECT_EQ(dialogs_->FolderRequests().size(), 2u);
}

TEST_F(DataFolderPreparationTest, GivingUpTheChoiceFailsTheStart) {
  keys_.UseInteractiveInstall = true;
  // Cancelling the folder picker and then refusing to choose now makes Prepare return false.
  dialogs_->AnswerFolder(std::nullopt);  // cancelled
  dialogs_->Answer(kModalResultNo);      // "choose a folder now?" No
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  EXPECT_FALSE(data.Prepare(keys_));
}

TEST_F(DataFolderPreparationTest, WithNobodyToAskTheChoiceEndsInsteadOfAskingForever) {
  keys_.UseInteractiveInstall = true;
  // Overrides the scripted provider for this test only. A provider that cannot ask must end the
  // choice loop with failure.
  platform::ScopedDialogProvider headless(std::make_shared<platform::HeadlessDialogProvider>());
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  EXPECT_FALSE(data.Prepare(keys_));
}

// A No answer keeps the copy and returns false. Yes deletes it. After that, nothing remains to
// clear, so the third call returns true without a dialog, leaving two requests in total.
TEST_F(DataFolderPreparationTest, TheCopyIsClearedAtShutdownWhenTheUserAgrees) {
  keys_.ClearOnShutDown = true;
  keys_.AskUserForClearOnShutDown = true;
  TDataFolderPreparation data(service_, "mysql", "MySQL");
  ASSERT_TRUE(data.Prepare(keys_));
  EXPECT_TRUE(data.HasCopyToClear(keys_));
  dialogs_->Answer(kModalResultNo);
  EXPECT_FALSE(data.ClearAtShutdown(keys_)) << "the user kept it";
  EXPECT_TRUE(fs::exists(root_ / "disk/1/db.file"));
  dialogs_->Answer(kModalResultYes);
  EXPECT_TRUE(data.ClearAtShutdown(keys_));
  EXPECT_FALSE(fs::exists(root_ / "disk/1"));
  EXPECT_FALSE(data.HasCopyToClear(keys_));
  EXPECT_TRUE(data.ClearAtShutdown(keys_)) << "nothing left to ask about";
  EXPECT_EQ(dialogs_->Requests().size(), 2u);
}

// An engine's own folder copied beside its data goes to DestinationDir itself, and whatever else
// lies under that folder is neither deleted as an old version nor cleared with the copy.
TEST_F(DataFolderPreparationTest, AnUnversionedCopyGoesToTheDestinationItselfAndTouchesNothingBeside) {
  Write(root_ / "disk/photos/holiday.jpg", "not ours");
  keys_.DatabaseVersion = 4;
  keys_.ClearOnShutDown = true;
  TDataFolderPreparation engine(service_, "firebird", "Firebird");
  // Unversioned copies go straight to DestinationDir, ignoring DatabaseVersion 4. Clearing removes
  // disk/engine alone, and the sibling disk/photos stays.
  engine.Versioned = false;
  keys_.DestinationDir = (root_ / "disk/engine").string();
  ASSERT_TRUE(engine.Prepare(keys_));
  EXPECT_EQ(engine.DataFolder, (root_ / "disk/engine").string());
  EXPECT_TRUE(fs::exists(root_ / "disk/engine/db.file"));
  EXPECT_FALSE(fs::exists(root_ / "disk/engine/4"));
  EXPECT_TRUE(engine.ClearAtShutdown(keys_));
  EXPECT_FALSE(fs::exists(root_ / "disk/engine"));
  EXPECT_TRUE(fs::exists(root_ / "disk/photos/holiday.jpg"));
}

}  // namespace
}  // namespace quorvel
