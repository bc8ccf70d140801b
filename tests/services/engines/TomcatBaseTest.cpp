// The private Tomcat instance made from a project's template, and the small texts the Java
// services derive from configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "services/engines/uRailoService.h"
#include "services/engines/uTomcatBase.h"
#include "services/engines/uTomcatService.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string, because
// streaming an unopened buffer copies nothing.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& text) {
  // Parent folders are made first, so one call can place a file deep in the template.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file below folder with its content, links listed as links.
std::string Snapshot(const fs::path& folder) {
  std::string all;
  // The iterator does not follow directory links, so a linked folder shows up once as " -> link"
  // and its contents stay unlisted. Before-and-after snapshots therefore compare only the
  // template's own entries.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    all += entry.path().string() + (entry.is_symlink() ? " -> link" : "") + "\n";
    if (entry.is_regular_file()) all += Read(entry.path()) + "\n";
  }
  return all;
}

TEST(TomcatConnectorsTest, OnlyConnectorsWithoutAnAddressAreBoundToThisMachine) {
  struct Case {
    const char* xml;
    int loopbackAddresses;
    const char* kept;
  } cases[] = {
      {"<Server><Service><Connector port=\"1\"/><Connector port=\"2\"/></Service></Server>", 2, ""},
      {"<Server><Service><Connector port=\"1\" address=\"0.0.0.0\"/></Service></Server>", 0, "address=\"0.0.0.0\""},
      {"<Server><Service><Connector port=\"1\" address=\"::1\"/><Connector port=\"2\"/></Service></Server>", 1,
       "address=\"::1\""},
      {"<Server><Service><Engine/></Service></Server>", 0, "<Engine"},
  };
  for (const Case& c : cases) {
    std::string result = ConnectorsOnLoopback(c.xml);
    int found = 0;
    // The search resumes one past each hit, so every occurrence is counted once.
    for (size_t at = result.find("address=\"127.0.0.1\""); at != std::string::npos;
         at = result.find("address=\"127.0.0.1\"", at + 1))
      ++found;
    EXPECT_EQ(found, c.loopbackAddresses) << c.xml << "\n" << result;
    // An empty kept text always matches, because find("") returns 0, so the first case checks only
    // the count.
    EXPECT_NE(result.find(c.kept), std::string::npos) << result;
  }
  // Broken text is left for the server to report.
  EXPECT_EQ(ConnectorsOnLoopback("<Server><Connector"), "<Server><Connector");
}

TEST(TomcatStartCommandTest, TheServerStaysTheWatchedProcess) {
  struct Case {
    const char* configured;
    const char* given;
  } cases[] = {{"", "run"}, {"start", "run"}, {"run", "run"}, {"start -security", "run -security"},
               {"run -config \"/a b/server.xml\"", "run -config \"/a b/server.xml\""}};
  // "start", or nothing at all, becomes "run" and any further arguments are kept. For example,
  // "start -security" gives "run -security", while a command already beginning with "run" passes
  // through unchanged.
  for (const Case& c : cases) EXPECT_EQ(TomcatStartCommand(c.configured), c.given) << c.configured;
}

TEST(RailoConfigTextTest, EveryPortVariableIsReplacedAndNothingElse) {
  // Both spellings are replaced, at every occurrence, with the given port.
  EXPECT_EQ(RailoConfigText("a=##QUORVEL_RAILO_PORT## b=##PRODUCT_RAILO_PORT## c=##QUORVEL_RAILO_PORT##", 8891),
            "a=8891 b=8891 c=8891");
  // Written otherwise, it is not the variable.
  EXPECT_EQ(RailoConfigText("##quorvel_railo_port## ##QUORVEL_PATH##", 1), "##quorvel_railo_port## ##QUORVEL_PATH##");
}

class TomcatBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/quorvel-tomcat-base-XXXXXX";
    root_ = ::mkdtemp(pattern);
    Write(Template() / "conf/server.xml",
          "<Server port=\"##SHUT##\"><Service><Connector port=\"##PORT##\"/></Service></Server>\n");
    Write(Template() / "conf/web.xml", "<web-app><!-- ##PORT## --></web-app>\n");
    Write(Template() / "conf/context.xml", "<Context>##PORT## stays</Context>\n");
    Write(Template() / "webapps/ROOT/index.jsp", "page\n");
    Write(Template() / "lib/driver.jar", "jar\n");
    fs::create_directories(Parent());
  }
  void TearDown() override {
    std::error_code ignored;
    // Write bits are restored first, because folders made read-only by a test would stop
    // remove_all from deleting their entries.
    MakeWritable(root_);
    fs::remove_all(root_, ignored);
  }
  static void MakeWritable(const fs::path& folder) {
    std::error_code ignored;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
    for (const auto& entry : fs::recursive_directory_iterator(folder, ignored))
      if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The template as it sits on a read-only medium.
  void MakeTemplateReadOnly() {
    // Write bits are removed from every entry and then from the template folder itself. The folder
    // goes last because, once it is unwritable, entries in it can no longer be made or removed.
    for (const auto& entry : fs::recursive_directory_iterator(Template()))
      fs::permissions(entry.path(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    fs::permissions(Template(), fs::perms::owner_write, fs::perm_options::remove);
  }
  TTomcatBaseRequest Request(bool link) const {
    // The expander swaps ##PORT## for 8123 and ##SHUT## for 8124. Each search restarts from the
    // beginning, which ends because the replacement values contain no "##".
    return {Template().string(), Parent().string(), link, [](const std::string& text) {
              std::string result = text;
              for (auto [name, value] : {std::pair{"##PORT##", "8123"}, std::pair{"##SHUT##", "8124"}})
                for (size_t at = result.find(name); at != std::string::npos; at = result.find(name))
                  result.replace(at, std::string(name).size(), value);
              return result;
            }};
  }
  fs::path Template() const { return root_ / "project/tomcat"; }
  fs::path Parent() const { return root_ / "tmp"; }

  fs::path root_;
};

TEST_F(TomcatBaseTest, TheExpandedCopyGoesIntoAPrivateFolderAndTheTemplateStaysAsItWas) {
  MakeTemplateReadOnly();
  const std::string before = Snapshot(Template());
  // The same checks run once with web applications copied and once with them linked; lib is
  // expected to be a link in both cases.
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "web applications linked" : "web applications copied");
    const fs::path base = MakePrivateTomcatBase(Request(link));
    EXPECT_EQ(base.parent_path(), Parent());
    struct stat info {};
    ASSERT_EQ(::stat(base.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "nobody else may read or change the instance";
    // No "##" may remain in server.xml: both variables were expanded and the connector gained a
    // loopback address.
    EXPECT_EQ(Read(base / "conf/server.xml").find("##"), std::string::npos) << Read(base / "conf/server.xml");
    EXPECT_NE(Read(base / "conf/server.xml").find("port=\"8123\""), std::string::npos);
    EXPECT_NE(Read(base / "conf/server.xml").find("address=\"127.0.0.1\""), std::string::npos);
    EXPECT_EQ(Read(base / "conf/web.xml"), "<web-app><!-- 8123 --></web-app>\n");
    EXPECT_EQ(Read(base / "conf/context.xml"), "<Context>##PORT## stays</Context>\n") << "only the two files are expanded";
    for (const char* folder : {"logs", "work", "temp"}) EXPECT_TRUE(fs::is_directory(base / folder)) << folder;
    EXPECT_EQ(Read(base / "webapps/ROOT/index.jsp"), "page\n");
    EXPECT_EQ(fs::is_symlink(base / "webapps"), link);
    EXPECT_TRUE(fs::is_symlink(base / "lib"));
    // The copy is the user's to write, though the template is read-only.
    if (!link) {
      EXPECT_EQ(::access((base / "webapps/ROOT/index.jsp").c_str(), W_OK), 0);
    }
    // context.xml is copied unexpanded, yet it must still be writable in the instance, unlike its
    // read-only source.
    EXPECT_EQ(::access((base / "conf/context.xml").c_str(), W_OK), 0);

    RemovePrivateTomcatBase(base.string());
    EXPECT_FALSE(fs::exists(base));
    // Comparing against the earlier snapshot proves that removing the instance deleted nothing
    // behind its webapps or lib links.
    EXPECT_EQ(Snapshot(Template()), before) << "removing the instance follows no link into the project";
  }
}

TEST_F(TomcatBaseTest, ATemplateWithoutServerXmlIsNamedAndNothingIsLeftBehind) {
  fs::remove(Template() / "conf/server.xml");
  try {
    // Without server.xml, MakePrivateTomcatBase must throw a runtime_error that names the missing
    // path.
    MakePrivateTomcatBase(Request(false));
    FAIL() << "no instance without server.xml";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find((Template() / "conf/server.xml").string() + " is missing"), std::string::npos)
        << error.what();
  }
  // An empty parent folder shows that a failed build removes any instance folder it had started.
  EXPECT_TRUE(fs::is_empty(Parent()));
}

}  // namespace
}  // namespace quorvel
