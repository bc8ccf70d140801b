// The demo's catalogue page on the MariaDB server that the demo's [MySQL] section starts: records
// added, listed and searched through PDO, kept across a restart.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "../../app/ProjectFolderFixture.h"

namespace quorvel::testing {
namespace {

// The body of curl's answer, then its status code on the last line.
std::string Curl(const std::string& arguments) {
  std::string output;
  if (FILE* pipe = ::popen(("curl -s -m 20 -w '\\n%{http_code}' " + arguments).c_str(), "r")) {
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

int StatusOf(const std::string& answer) { return std::atoi(answer.c_str() + answer.rfind('\n') + 1); }

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class DemoCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the server refuses root; run through tests/run-as-test-user.sh";
    if (!fs::exists("/usr/sbin/mariadbd")) GTEST_SKIP() << "mariadbd is not installed (scripts/setup.sh test)";
    fs::create_directories(demo_);
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVEL_SOURCE_DIR) / "examples/demo")) {
      std::string name = entry.path().filename().string();
      if (name == "quorvel" || name == "logs" || name == "ssl") continue;
      fs::copy(entry.path(), demo_ / name, fs::copy_options::recursive);
    }
    fs::copy_file(QUORVEL_BINARY, demo_ / "quorvel");
  }
  void TearDown() override { EndCleanly(run_); }

  std::string Start() {
    fs::remove(home_.Temp() / "quorvel-demo.pid");
    run_.emplace(ProgramRun(demo_ / "quorvel", {}, home_.Environment()));
    int port = WaitForPublishedPort(home_.Temp() / "quorvel-demo.pid");
    return "http://127.0.0.1:" + std::to_string(port) + "/catalogue.php";
  }

  TestHome home_;
  fs::path demo_ = home_.Root() / "demo";
  std::optional<ProgramRun> run_;
};

TEST_F(DemoCatalogueTest, RecordsAreAddedListedSearchedAndKept) {
  std::string page = Start();
  ASSERT_TRUE(WaitFor([&] { return StatusOf(Curl(page)) == 200; }, std::chrono::seconds(60))) << Curl(page);

  // Text that would change a query built by hand goes in and comes out as typed.
  std::string add = Curl("--data-urlencode \"name=O'Brien 100% _x\" --data-urlencode \"note=x'); DROP TABLE record;--\" " + page);
  ASSERT_EQ(StatusOf(add), 200) << add;
  EXPECT_NE(add.find("Record 1 added"), std::string::npos) << add;
  ASSERT_EQ(StatusOf(Curl("--data-urlencode name=Zeta --data-urlencode note=plain " + page)), 200);

  std::string all = Curl(page);
  EXPECT_NE(all.find("Records (2 in all)"), std::string::npos) << all;
  EXPECT_NE(all.find("O&#039;Brien 100% _x"), std::string::npos);
  // LIKE's wildcards typed in the search box match only themselves.
  for (const char* words : {"100%25", "%25", "_x"}) {
    std::string found = Curl("'" + page + "?q=" + words + "'");
    EXPECT_EQ(Count(found, "class=\"record-name\""), 1u) << words << "\n" << found;
  }
  EXPECT_EQ(Count(Curl("'" + page + "?q=nothing-like-this'"), "class=\"record-name\""), 0u);

  // A form another site's page posts is refused.
  std::string foreign = Curl("-H 'Referer: http://elsewhere.example/form' --data-urlencode name=Forged " + page);
  EXPECT_EQ(StatusOf(foreign), 403);
  EXPECT_EQ(Curl(page).find("Forged"), std::string::npos);

  // Stopped and started again, the server runs on the same data.
  ASSERT_EQ(EndCleanly(run_), 0);
  page = Start();
  ASSERT_TRUE(WaitFor([&] { return StatusOf(Curl(page)) == 200; }, std::chrono::seconds(60)));
  EXPECT_NE(Curl(page).find("Records (2 in all)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::testing
