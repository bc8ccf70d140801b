#include "config/uIniCronSection.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// The job keys Cron0 ... Cron<Count> in number order; missing and empty keys are skipped.
TEST(IniCronSectionTest, JobLinesComeFromTheNumberedKeysUpToCount) {
  struct Case {
    std::string text;
    std::string lines;
  };
  const Case cases[] = {
      {"", ""},
      // Count 2 with keys 1 and 2 only: key 0 reads as empty and both jobs load.
      {"[Cron]\nCount=2\nCron2=* * * * * b\nCron1=  * * * * * a  \n", "* * * * * a\n* * * * * b\n"},
      {"[Cron]\nCount=1\nCron0=* * * * * a\nCron1=\nCron2=* * * * * c\n", "* * * * * a\n"},
      {"[Cron]\nCount=-1\nCron0=* * * * * a\n", ""},
      {"[Cron]\nCron0=* * * * * a\nCron1=* * * * * b\n", "* * * * * a\n"},  // Count defaults to 0
      // Key names ignore letter case, but a number written with a leading zero names no job.
      {"[Cron]\nCount=9\ncron3=* * * * * a\nCron04=* * * * * b\nCronX=* * * * * c\n", "* * * * * a\n"},
      // The first of two keys of the same name counts.
      {"[Cron]\nCount=1\nCron1=* * * * * first\nCron1=* * * * * second\n", "* * * * * first\n"},
      // A Count near the 32-bit limit costs no more than the keys the section has.
      {"[Cron]\nCount=2147483647\nCron2147483647=* * * * * last\nCron10=* * * * * ten\n",
       "* * * * * ten\n* * * * * last\n"},
  };
  for (const Case& c : cases) {
    TCronSection section;
    section.Read(TIniDocument::Parse(c.text));
    EXPECT_EQ(section.Lines, c.lines) << c.text;
    EXPECT_FALSE(section.EnableCron);
  }
  TCronSection enabled;
  enabled.Read(TIniDocument::Parse("[Cron]\nEnableCron=1\nCAFile=##QUORVEL_PATH##/ca.pem\n"));
  EXPECT_TRUE(enabled.EnableCron);
  EXPECT_EQ(enabled.CAFile, "##QUORVEL_PATH##/ca.pem");
}

}  // namespace
}  // namespace quorvel
