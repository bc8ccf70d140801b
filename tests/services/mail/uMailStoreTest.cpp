/*
 * Tests the mail store. An envelope must survive its text form, and damaged forms must be refused.
 * A message counts as waiting only once it is committed with its envelope. At start-up, cut-off
 * arrivals are cleared and message files without an envelope are set aside. Each folder test works
 * in its own temporary folder, which is emptied before the test and removed after it.
 */
#include "services/mail/uMailStore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

TEST(MailStoreTest, EnvelopesSurviveTheirTextFormAndDamageIsSeen) {
  // The sender is empty, and the last error contains a CR LF pair.
  TEnvelope envelope{"", {"a@x.y", "b@x.y"}, 1700000000, 3, 1700000600, "451 try\r\nlater"};
  std::optional<TEnvelope> back = ParseEnvelope(FormatEnvelope(envelope));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Sender, "");
  EXPECT_EQ(back->Recipients, envelope.Recipients);
  EXPECT_EQ(back->Attempts, 3);
  EXPECT_EQ(back->NextAttemptAt, 1700000600);
  // Each of the two line-break characters becomes a blank, so an error text cannot add lines to
  // the envelope.
  EXPECT_EQ(back->LastError, "451 try  later");
  // The damaged forms are: nothing at all, a wrong first line, a missing sender line, and a count
  // that is not a number.
  for (const char* damaged : {"", "something else\nfrom a@b\n", "quorvel-envelope 1\nto a@b\n",
                              "quorvel-envelope 1\nfrom a@b\nattempts many\n"})
    EXPECT_FALSE(ParseEnvelope(damaged)) << damaged;
}

class MailStoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test name, so concurrent runs and tests never
    // share a folder. It is removed first in case an earlier run left it behind.
    folder_ = fs::temp_directory_path() / ("mail-store-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(MailStoreFolderTest, ACommittedMessageWaitsWithItsEnvelopeAndAnUnfinishedOneLeavesNothing) {
  TMailStore store(folder_.string());
  {
    // The message is dropped without Commit, which must leave the incoming folder empty.
    auto unfinished = store.BeginMessage();
    unfinished->Append("Subject: never finished\r\n");
  }
  EXPECT_TRUE(fs::is_empty(folder_ / "incoming"));
  auto message = store.BeginMessage();
  message->Append("Subject: x\r\n\r\nbody\r\n.\r\n");
  const std::string id = store.Commit(*message, TEnvelope{"a@b.c", {"t@x.y"}});
  EXPECT_EQ(store.WaitingIds(), std::vector<std::string>{id});
  // A committed message file keeps only owner read and write permissions.
  EXPECT_EQ(fs::status(store.MessagePath(id)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // A line break inside an address would forge envelope lines: refused.
  auto forged = store.BeginMessage();
  // The throw must leave the earlier message as the only waiting one.
  EXPECT_THROW(store.Commit(*forged, TEnvelope{"a@b.c", {"t@x.y\nto evil@x.y"}}), std::system_error);
  EXPECT_EQ(store.WaitingIds().size(), 1u);
  store.Remove(id);
  EXPECT_TRUE(store.WaitingIds().empty());
}

TEST_F(MailStoreFolderTest, StartUpClearsCutOffArrivalsAndSetsAsideMessagesWithoutEnvelope) {
  TMailStore store(folder_.string());
  auto message = store.BeginMessage();
  message->Append("x\r\n.\r\n");
  const std::string kept = store.Commit(*message, TEnvelope{"a@b.c", {"t@x.y"}});
  std::ofstream(folder_ / "incoming" / "smtp_cut.tmp") << "half";
  std::ofstream(folder_ / "smtp_lonely.env") << FormatEnvelope(TEnvelope{"a@b.c", {"t@x.y"}});
  std::ofstream(folder_ / "smtp_foreign.tmp") << "Subject: no envelope\r\n\r\n.\r\n";
  // Only the cut-off file in incoming is counted, yet the envelope with no message beside it must
  // also be gone.
  EXPECT_EQ(store.ClearIncoming(), 1);
  EXPECT_FALSE(fs::exists(folder_ / "smtp_lonely.env"));
  // The message with no envelope is moved to the returned path rather than deleted, and the
  // committed message stays waiting.
  std::vector<std::string> setAside = store.SetAsideMessagesWithoutEnvelope();
  ASSERT_EQ(setAside.size(), 1u);
  EXPECT_TRUE(fs::exists(setAside[0]));
  EXPECT_FALSE(fs::exists(folder_ / "smtp_foreign.tmp"));
  EXPECT_EQ(store.WaitingIds(), std::vector<std::string>{kept});
}

}  // namespace
}  // namespace quorvel
