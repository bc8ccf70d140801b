/*
 * A TSMTPSession is fed one line at a time, and its replies are reduced to their final three-digit
 * codes. Each test gets a fresh folder and a real TMailStore. The session receives two callbacks:
 * one that begins a message in the store and one that commits it, and failCommit_ makes the commit
 * throw. The limits are tiny, 1000 bytes and 2 recipients, so a handful of lines is enough to
 * cross them.
 */
#include "services/mail/uSMTPSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// A session over a real store in a folder of its own.
class SMTPSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders of parallel runs and of separate tests apart.
    folder_ = fs::temp_directory_path() / ("smtp-session-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier crashed run left under the same name.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    store_ = std::make_unique<TMailStore>(folder_.string());
    // SIZE=1001 and 20 lines of 60 bytes both pass this 1000-byte limit; two recipients make the
    // third one fail.
    limits_.MaxMessageSize = 1000;
    limits_.MaxRecipients = 2;
  }
  void TearDown() override { fs::remove_all(folder_); }

  TSMTPSession MakeSession() {
    return TSMTPSession(
        "mail.test", limits_, [this] { return store_->BeginMessage(); },
        [this](TIncomingMessage& message, const TEnvelope& envelope) {
          // Stands in for a store that cannot write, which the session must answer with 451.
          if (failCommit_) throw std::runtime_error("disk full");
          return store_->Commit(message, envelope);
        });
  }
  // The reply codes to each line, in order.
  static std::vector<int> Codes(TSMTPSession& session, const std::vector<std::string>& lines) {
    std::vector<int> codes;
    for (const std::string& line : lines) {
      std::string out;
      session.Line(line, out);
      std::istringstream replies(out);
      for (std::string reply; std::getline(replies, reply);)
        if (reply.size() > 3 && reply[3] == ' ') codes.push_back(std::stoi(reply.substr(0, 3)));
    }
    return codes;
  }

  fs::path folder_;
  std::unique_ptr<TMailStore> store_;
  TSMTPLimits limits_;
  bool failCommit_ = false;
};

TEST_F(SMTPSessionTest, CommandsAnswerAsTheProtocolAsks) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<int> codes;
  };
  // Each case runs on a session of its own, so no state leaks from one case to the next.
  const std::vector<Case> cases = {
      {{"MAIL FROM:<a@b.c>"}, {503}},                                    // no greeting yet
      {{"EHLO x", "RCPT TO:<a@b.c>"}, {250, 503}},                       // no sender yet
      {{"EHLO x", "MAIL FROM:a@b.c"}, {250, 501}},                       // no angle brackets
      {{"EHLO x", "MAIL FROM:<>", "RCPT TO:<x@y.z>"}, {250, 250, 250}},  // the null sender of a bounce
      {{"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<nodomain>"}, {250, 250, 501}},
      {{"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<a b@c.d>"}, {250, 250, 501}},
      {{"EHLO x", "MAIL FROM:<a@b.c>", "DATA"}, {250, 250, 554}},        // no recipient
      {{"EHLO x", "MAIL FROM:<a@b.c>", "MAIL FROM:<d@e.f>"}, {250, 250, 503}},
      {{"EHLO x", "MAIL FROM:<a@b.c> SIZE=1001"}, {250, 552}},           // announced beyond the limit
      {{"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<1@x.y>", "RCPT TO:<2@x.y>", "RCPT TO:<3@x.y>"},
       {250, 250, 250, 250, 452}},                                        // recipients per message
      {{"HELO x", "NOOP", "RSET", "VRFY a", "BDAT 10", "QUIT"}, {250, 250, 250, 252, 502, 221}},
      {{"EHLO"}, {501}},
  };
  for (const Case& c : cases) {
    TSMTPSession session = MakeSession();
    // The last line names the case when it fails.
    EXPECT_EQ(Codes(session, c.lines), c.codes) << c.lines.back();
  }
}

TEST_F(SMTPSessionTest, TheEnvelopeNotTheHeadersNamesTheRecipients) {
  TSMTPSession session = MakeSession();
  // The body lines produce no codes until ".", so ten lines give six codes.
  EXPECT_EQ(Codes(session, {"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<to@x.y>", "RCPT TO:<bcc@x.y>", "DATA",
                            "To: other@x.y", "", "..dot", "body", "."}),
            (std::vector<int>{250, 250, 250, 250, 354, 250}));
  std::vector<std::string> ids = store_->WaitingIds();
  ASSERT_EQ(ids.size(), 1u);
  std::optional<TEnvelope> envelope = store_->ReadEnvelope(ids[0]);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->Sender, "a@b.c");
  // The To header is ignored: the recipients come from RCPT, Bcc included, in their order.
  EXPECT_EQ(envelope->Recipients, (std::vector<std::string>{"to@x.y", "bcc@x.y"}));
  std::ifstream file(store_->MessagePath(ids[0]), std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  // Kept as it travels: dot-stuffed, CR LF, with its final dot.
  EXPECT_EQ(text.str(), "To: other@x.y\r\n\r\n..dot\r\nbody\r\n.\r\n");
}

TEST_F(SMTPSessionTest, AMessageThatCannotBeStoredIsAnswered451AndNotKept) {
  // The commit lambda reads this flag through this at commit time.
  failCommit_ = true;
  TSMTPSession session = MakeSession();
  EXPECT_EQ(Codes(session, {"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<t@x.y>", "DATA", "text", "."}),
            (std::vector<int>{250, 250, 250, 354, 451}));
  EXPECT_TRUE(store_->WaitingIds().empty());
  // The partly written message file was removed as well, not only left unlisted.
  EXPECT_TRUE(fs::is_empty(folder_ / "incoming"));
}

TEST_F(SMTPSessionTest, OversizedMessagesAndLinesAreRefusedAfterTheirEnd) {
  TSMTPSession session = MakeSession();
  std::vector<std::string> lines = {"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<t@x.y>", "DATA"};
  for (int i = 0; i < 20; ++i) lines.push_back(std::string(60, 'x'));
  lines.push_back(".");
  lines.push_back("NOOP");
  // 20 × 60 bytes alone are 1200; the refusal comes only at ".", as 552, and the session still
  // answers NOOP afterwards.
  EXPECT_EQ(Codes(session, lines), (std::vector<int>{250, 250, 250, 354, 552, 250}));

  // A line longer than any mailer writes, in a message that is small enough otherwise.
  limits_.MaxMessageSize = 1024 * 1024;
  TSMTPSession roomy = MakeSession();
  std::string out;
  Codes(roomy, {"EHLO x", "MAIL FROM:<a@b.c>", "RCPT TO:<t@x.y>", "DATA"});
  // Reports a line one byte past kMaxTextLine, as a reader does when it has cut a line off.
  roomy.OverlongLine(TSMTPLimits::kMaxTextLine + 1, out);
  // The rest of the long line and the following lines get no reply; the one code, 500, comes at
  // the closing dot.
  EXPECT_EQ(Codes(roomy, {"rest of the long line", "short", "."}), std::vector<int>{500});
  EXPECT_TRUE(store_->WaitingIds().empty());
  EXPECT_TRUE(fs::is_empty(folder_ / "incoming"));
}

}  // namespace
}  // namespace quorvel
