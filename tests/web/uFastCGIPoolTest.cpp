// The pool's settings as a [CGI<n>] record makes them, and a real pool of php-cgi workers lending
// its connections.
#include "web/uFastCGIPool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "WebTestSupport.h"
#include "platform/MachineInfo.h"
#include "web/uFastCGIPools.h"
#include "web/uFastCGIRunner.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// The run tests start this binary and skip themselves when it cannot be executed.
constexpr const char* kPhpCgi = "/usr/bin/php-cgi";

// Tokens are split on spaces, with double quotes grouping them and then removed, so "/opt/my
// php/php.ini" stays one argument. Any token holding %s is dropped, whether quoted, bare or inside
// --file=. Empty params give no arguments.
TEST(FastCGIPoolTest, ServerArgumentsAreTheParamsWithoutTheScript) {
  struct Case {
    std::string params;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"\"%s\"", {}},
      {"%s", {}},
      {"", {}},
      {"-d display_errors=1 \"%s\"", {"-d", "display_errors=1"}},
      {"-c \"/opt/my php/php.ini\" %s -q", {"-c", "/opt/my php/php.ini", "-q"}},
      {"--file=%s", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FastCGIServerArguments(c.params), c.arguments) << c.params;
}

TEST(FastCGIPoolTest, SettingsComeFromTheRecord) {
  // Project id, working folder and runtime folder, as the expectations below read them back.
  TFastCGIPoolsContext context{"project-a", "/srv/www", "/run/user/1000/quorvel", nullptr};
  struct Case {
    int32_t workers, maxRequests;
    size_t expectedWorkers, expectedMaxRequests;
  };
  const size_t processors = platform::UsableProcessorCount();
  // Zero or negative workers mean one per usable processor. Zero max requests is kept as 0, while
  // a negative value becomes kDefaultFastCGIMaxRequests.
  const Case cases[] = {
      {0, 500, processors, 500},
      {-3, 0, processors, 0},
      {7, -1, 7, TCGI::kDefaultFastCGIMaxRequests},
  };
  for (const Case& c : cases) {
    TCGI record;
    record.Path = "\"/usr/bin/php-cgi\"";
    record.Params = "-d memory_limit=64M \"%s\"";
    record.FastCGIWorkers = c.workers;
    record.FastCGIMaxRequests = c.maxRequests;
    // Index 3 shows up as the -3.sock suffix of the socket path.
    const TFastCGIPoolSettings settings = FastCGIPoolSettingsFor(record, 3, context);
    EXPECT_EQ(settings.Program, "/usr/bin/php-cgi");
    EXPECT_EQ(settings.Arguments, (std::vector<std::string>{"-d", "memory_limit=64M"}));
    EXPECT_EQ(settings.Workers, c.expectedWorkers) << c.workers;
    EXPECT_EQ(settings.MaxRequests, c.expectedMaxRequests) << c.maxRequests;
    EXPECT_EQ(settings.WorkingFolder, "/srv/www");
    EXPECT_EQ(settings.Engine.projectId, "project-a");
    EXPECT_TRUE(settings.SocketPath.starts_with("/run/user/1000/quorvel/fastcgi-")) << settings.SocketPath;
    EXPECT_TRUE(settings.SocketPath.ends_with("-3.sock")) << settings.SocketPath;
    // PHPRC must be set to the folder of the program path, /usr/bin here.
    EXPECT_NE(std::find(settings.Environment.begin(), settings.Environment.end(), "PHPRC=/usr/bin"),
              settings.Environment.end());
  }
  // Another project, another socket: two projects may run side by side.
  TFastCGIPoolsContext other = context;
  other.ProjectId = "project-b";
  // Only the project id differs, so the project must be part of the socket name.
  EXPECT_NE(FastCGIPoolSettingsFor(TCGI{}, 0, context).SocketPath, FastCGIPoolSettingsFor(TCGI{}, 0, other).SocketPath);
}

TEST(FastCGIPoolTest, OnlyARequestThatSurelyDidNotRunOrMayRunTwiceIsRepeated) {
  struct Case {
    std::string method;
    bool requestWriteFailed;
    bool repeated;
  };
  // GET, HEAD and OPTIONS may always be repeated; POST only when writing the request failed.
  // Methods are matched case-sensitively, so lowercase get is not repeated.
  const Case cases[] = {
      {"GET", false, true},   {"HEAD", false, true}, {"OPTIONS", false, true},
      {"POST", false, false}, {"POST", true, true},  {"get", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FastCGIRequestMayBeRepeated(c.method, c.requestWriteFailed), c.repeated) << c.method;
}

class FastCGIPoolRunTest : public ::testing::Test {
 protected:
  // One worker with its socket in a scratch folder; the process id keeps the engine name apart
  // from other test processes.
  void SetUp() override {
    if (::access(kPhpCgi, X_OK) != 0) GTEST_SKIP() << "php-cgi is not installed";
    settings_.Name = kPhpCgi;
    settings_.Program = kPhpCgi;
    settings_.Environment = {"PATH=/usr/bin:/bin"};
    settings_.WorkingFolder = scratch_.Path();
    settings_.SocketPath = scratch_.Path("pool.sock");
    settings_.Workers = 1;
    settings_.Engine = platform::EngineRegistration{"fastcgi-pool-test-" + std::to_string(::getpid()), "",
                                                    scratch_.Path()};
  }

  webtest::ScratchFolder scratch_;
  TFastCGIPoolSettings settings_;
};

TEST_F(FastCGIPoolRunTest, LendsNoMoreConnectionsThanItHasWorkers) {
  TFastCGIPool pool(settings_, nullptr);
  ASSERT_TRUE(pool.Start());
  ASSERT_TRUE(pool.Available());

  TFastCGIPool::TAcquired first = pool.Acquire(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(first.Lease) << first.Reason;
  EXPECT_FALSE(first.Lease->Reused());
  const int firstHandle = first.Lease->Connection().Handle();

  // The only worker is lent: a second request waits, and gives up at its deadline.
  const auto waitStart = std::chrono::steady_clock::now();
  // With the single connection lent, this call must wait out the 200 ms and fail as Busy.
  TFastCGIPool::TAcquired busy = pool.Acquire(waitStart + 200ms);
  EXPECT_FALSE(busy.Lease);
  EXPECT_EQ(busy.Error, TFastCGIPool::TAcquireError::Busy);
  EXPECT_GE(std::chrono::steady_clock::now() - waitStart, 200ms);

  // One that waits without limit gets the connection once it comes back.
  auto waiting = std::async(std::launch::async, [&] { return pool.Acquire(std::nullopt); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // Released as keepable, so the waiting call gets the same handle, marked Reused.
  pool.Release(std::move(*first.Lease), true);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  TFastCGIPool::TAcquired second = waiting.get();
  ASSERT_TRUE(second.Lease) << second.Reason;
  EXPECT_TRUE(second.Lease->Reused());
  EXPECT_EQ(second.Lease->Connection().Handle(), firstHandle);

  // Closed instead of kept: the next request opens a new connection.
  pool.Release(std::move(*second.Lease), false);
  TFastCGIPool::TAcquired third = pool.Acquire(std::chrono::steady_clock::now() + 1s);
  ASSERT_TRUE(third.Lease) << third.Reason;
  EXPECT_FALSE(third.Lease->Reused());
  pool.Release(std::move(*third.Lease), true);

  // After Stop the pool refuses leases as Unreachable, and its socket file must be gone.
  pool.Stop();
  EXPECT_FALSE(pool.Available());
  EXPECT_EQ(pool.Acquire(std::chrono::steady_clock::now() + 1s).Error, TFastCGIPool::TAcquireError::Unreachable);
  EXPECT_FALSE(std::filesystem::exists(settings_.SocketPath));
}

TEST_F(FastCGIPoolRunTest, AServerThatCannotStartSaysWhy) {
  std::vector<std::string> logged;
  settings_.Arguments = {"-d", "this is no option"};
  // /bin/false exits at once with code 1. The log callback must run exactly once, and no socket
  // file may be left behind.
  settings_.Program = "/bin/false";
  TFastCGIPool pool(settings_, [&](uint8_t, const std::string& text) { logged.push_back(text); });
  EXPECT_FALSE(pool.Start());
  EXPECT_FALSE(pool.Available());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("could not be started: it ended at once (exit code 1)"), std::string::npos) << logged[0];
  EXPECT_FALSE(std::filesystem::exists(settings_.SocketPath));
}

}  // namespace
}  // namespace quorvel
