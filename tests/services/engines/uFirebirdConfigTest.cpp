// The server's configuration as the program prepares it: the port set over what the project's
// firebird.conf holds, commented lines left alone, settings found only where they are active.
#include "services/engines/uFirebirdConfig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"

namespace quorvel {
namespace {

using testing::ReadFile;
using testing::WriteFile;

struct PortCase {
  const char* name;
  std::string conf;
  std::string expected;
};
void PrintTo(const PortCase& value, std::ostream* out) { *out << value.name; }

class SetRemoteServicePortTest : public ::testing::TestWithParam<PortCase> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorvel-fbconf-XXXXXX";
    folder_ = ::mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::filesystem::path folder_;
};

TEST_P(SetRemoteServicePortTest, TheActiveLineCarriesThePort) {
  const std::filesystem::path file = folder_ / "firebird.conf";
  WriteFile(file, GetParam().conf);
  SetRemoteServicePort(file.string(), 3051);
  EXPECT_EQ(ReadFile(file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SetRemoteServicePortTest,
    ::testing::Values(
        // The shipped file's only line for the port is a comment: it stays, and an active line is added.
        PortCase{"OnlyCommentedOut", "#RemoteServicePort = 3050\nDefaultDbCachePages = 2048\n",
                 "#RemoteServicePort = 3050\nDefaultDbCachePages= 2048\nRemoteServicePort=3051\n"},
        PortCase{"Active", "RemoteServicePort = 3050\n", "RemoteServicePort=3051\n"},
        // Names compare without regard to case; only the first active line is set.
        PortCase{"OtherCaseTwice", "remoteserviceport=1\nRemoteServicePort=2\n", "remoteserviceport=3051\nRemoteServicePort=2\n"},
        PortCase{"CommentAndActive", "# RemoteServicePort = 1\n  RemoteServicePort = 2\r\n",
                 "# RemoteServicePort = 1\nRemoteServicePort=3051\n"},
        // A name without a value is not a setting; a line without "=" is kept as it is.
        PortCase{"NameWithoutValue", "RemoteServicePort =\nplain text\n", "RemoteServicePort =\nplain text\nRemoteServicePort=3051\n"},
        PortCase{"NoLastLineEnd", "AuthServer = Srp", "AuthServer= Srp\nRemoteServicePort=3051\n"},
        PortCase{"Empty", "", "RemoteServicePort=3051\n"}),
    [](const ::testing::TestParamInfo<PortCase>& param) { return param.param.name; });

TEST(FirebirdConfTest, ASettingCountsOnlyOnAnActiveLine) {
  const std::string conf = "#RemoteBindAddress = 0.0.0.0\nSecurityDatabase = /data/security3.fdb\n  #  WireCrypt = Disabled\n";
  EXPECT_FALSE(FirebirdConfSets(conf, "RemoteBindAddress"));
  EXPECT_FALSE(FirebirdConfSets(conf, "WireCrypt"));
  EXPECT_TRUE(FirebirdConfSets(conf, "securitydatabase"));
  EXPECT_EQ(FirebirdConfValue(conf, "SecurityDatabase"), "/data/security3.fdb");
  EXPECT_EQ(FirebirdConfValue(conf, "RemoteBindAddress"), "");
}

TEST(FirebirdConfTest, AFileThatCannotBeWrittenIsLeftAsItIs) {
  // Failures are ignored: the missing folder's file is neither made nor reported.
  SetRemoteServicePort("/nonexistent-folder/firebird.conf", 3051);
  ExpandFileVariables("/nonexistent-folder/databases.conf", [](const std::string& text) { return text + "changed"; });
  EXPECT_FALSE(std::filesystem::exists("/nonexistent-folder"));
}

}  // namespace
}  // namespace quorvel
