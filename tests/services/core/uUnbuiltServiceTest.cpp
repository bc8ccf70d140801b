// A service missing from this build: whether the user hears of it depends on what the project
// asks, on [Warnings] Main and on whether the service acts on every project unasked.
#include "services/core/uUnbuiltService.h"

#include <gtest/gtest.h>

#include "config/uIniDocument.h"
#include "config/uQuorvelHTTPIni.h"
#include "platform/Dialogs.h"

namespace quorvel {
namespace {

// A bare TUnbuiltService governed by the Start key of [MySQL]; it adds only ClassName, so each
// case exercises the base class's start-up behaviour.
class TMySQLLikeService : public TUnbuiltService {
 public:
  TMySQLLikeService(TQuorvelServiceList& owner, TUnbuiltNotice notice)
      : TUnbuiltService(owner, GovernedByFlag("MySQL", "Start"), notice) {}
  std::string ClassName() const override { return "TMySQLService"; }
};

TEST(UnbuiltServiceTest, TellsTheUserOnlyWhenTheProjectAsksAndBoxesAreOn) {
  struct Case {
    const char* ini;
    bool warningsMain;
    TUnbuiltNotice notice;
    size_t boxes;
    size_t logLines;
  };
  // Only Start=1 asks for the service. When it is asked, with boxes on and a User notice, there is
  // one warning box and one level-1 log line. With boxes off, or with LogOnly, the log line stays
  // but the box goes. Start=0, a section without Start, or no ini at all give neither.
  const Case cases[] = {
      {"[MySQL]\nStart=1\n", true, TUnbuiltNotice::User, 1, 1},
      {"[MySQL]\nStart=1\n", false, TUnbuiltNotice::User, 0, 1},
      {"[MySQL]\nStart=1\n", true, TUnbuiltNotice::LogOnly, 0, 1},
      {"[MySQL]\nStart=0\n", true, TUnbuiltNotice::User, 0, 0},
      {"[MySQL]\nPort=3306\n", true, TUnbuiltNotice::User, 0, 0},
      {"", true, TUnbuiltNotice::User, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + (c.warningsMain ? " boxes on" : " boxes off"));
    auto dialogs = std::make_shared<platform::ScriptedDialogProvider>();
    // While scope lives, dialogs go to the scripted provider, so Requests() holds only this case's
    // boxes.
    platform::ScopedDialogProvider scope(dialogs);
    THTTPIni ini;
    ini.Document = TIniDocument::Parse(c.ini);
    ini.Warnings.Main = c.warningsMain;
    TQuorvelServiceList list;
    TMySQLLikeService service(list, c.notice);
    service.Ini = &ini;
    std::vector<std::string> log;
    service.OnLog = [&log](const void*, uint8_t level, const std::string& text) {
      if (level == 1) log.push_back(text);
    };
    // Start must succeed in every case, including when the service is reported missing.
    EXPECT_TRUE(service.Start()) << "the start-up goes on without the service";
    const auto asked = dialogs->Requests();
    // A failed ASSERT returns from the whole test, so the remaining cases are skipped.
    ASSERT_EQ(asked.size(), c.boxes);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].kind, platform::DialogKind::Warning);
      EXPECT_NE(asked[0].text.find("MySQL is not part of this version"), std::string::npos) << asked[0].text;
    }
    EXPECT_EQ(log.size(), c.logLines);
  }
}

}  // namespace
}  // namespace quorvel
