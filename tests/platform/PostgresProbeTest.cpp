// The decision on a PostgreSQL server's first answer to a session's opening packet.
#include "platform/PostgresProbe.h"

#include <gtest/gtest.h>

namespace quorvel::platform {
namespace {

using namespace std::string_literals;

struct AnswerCase {
  const char* name;
  char type;
  std::string body;
  PostgresAnswer expected;
};

class PostgresAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(PostgresAnswerTest, OnlyCannotConnectNowMeansNotYet) {
  EXPECT_EQ(ClassifyPostgresAnswer(GetParam().type, GetParam().body), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PostgresAnswerTest,
    ::testing::Values(
        AnswerCase{"LoginAccepted", 'R', "\0\0\0\0"s, PostgresAnswer::Ready},
        AnswerCase{"PasswordAsked", 'R', "\0\0\0\x0a"s, PostgresAnswer::Ready},
        AnswerCase{"StartingUp", 'E', "SFATAL\0VFATAL\0C57P03\0Mthe database system is starting up\0\0"s,
                   PostgresAnswer::NotYet},
        AnswerCase{"ShuttingDown", 'E', "SFATAL\0C57P03\0Mthe database system is shutting down\0\0"s,
                   PostgresAnswer::NotYet},
        // It takes sessions; the probe's role is just not one of them.
        AnswerCase{"UnknownRole", 'E', "SFATAL\0C28000\0Mrole \"postgres\" does not exist\0\0"s, PostgresAnswer::Ready},
        // A code that merely begins like the refusal is another error.
        AnswerCase{"OtherCodeSamePrefix", 'E', "SFATAL\0C57P0\0\0"s, PostgresAnswer::Ready},
        AnswerCase{"CutShort", 'E', "SFATAL\0C57P03"s, PostgresAnswer::NotYet}),
    [](const ::testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorvel::platform
