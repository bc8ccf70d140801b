/*
 * Tests the buffered log writer and its line helpers. A TLogFile is given FileName, then Open,
 * Write, Flush and Close are called. The tests check that it creates folders, appends across runs
 * and holds a write lock that other processes can read past but cannot take. They also check that
 * lines stay whole under concurrent writers and that buffered text reaches the file after a delay
 * or when the process crashes. FormatLogLine and EscapeLogText are compared against fixed local
 * times and against text carrying control characters and line breaks.
 */
#include "app/uLogFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/CrashHandler.h"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Binary mode, so "\r\n" reaches the comparisons unchanged.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class LogFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters through data(), so pattern afterwards holds the created
    // folder's name.
    std::string pattern = (fs::path(::testing::TempDir()) / "quorvel-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A writer on a file of the scratch folder, open.
  void Open(TLogFile& log, const fs::path& path) {
    log.FileName = path.string();
    log.Open();
    ASSERT_TRUE(log.IsOpen()) << path;
  }

  fs::path folder_;
};

TEST_F(LogFileWriterTest, CreatesMissingFoldersAndAppendsAcrossRuns) {
  // Three folder levels that Open must create.
  fs::path path = folder_ / "logs" / "nested" / "quorvel.log";
  {
    TLogFile log;
    log.FileName = path.string();
    log.Open();
    ASSERT_TRUE(log.IsOpen());
    // The log is destroyed at the end of this block. That must write out the buffered line,
    // because the second Open appends after it.
    log.Write("first run\r\n");
  }
  TLogFile log;
  log.FileName = path.string();
  log.Open();
  ASSERT_TRUE(log.IsOpen());
  // An empty write adds nothing, and two writes with no line end form one line. The write after
  // Close is dropped silently.
  log.Write("");
  log.Write("second");
  log.Write(" run\r\n");
  log.Close();
  EXPECT_FALSE(log.IsOpen());
  log.Write("after close\r\n");
  EXPECT_EQ(ReadAll(path), "first run\r\nsecond run\r\n");
}

TEST_F(LogFileWriterTest, StaysClosedWhenTheFileCannotBeOpened) {
  std::ofstream(folder_ / "plain-file") << "x";
  // Three names that cannot be opened: an empty name, a path through a regular file, and a folder.
  // Writing to the closed log afterwards must neither throw nor crash.
  for (std::string fileName : {std::string(), (folder_ / "plain-file" / "sub" / "log.txt").string(), folder_.string()}) {
    TLogFile log;
    log.FileName = fileName;
    log.Open();
    EXPECT_FALSE(log.IsOpen()) << fileName;
    log.Write("lost\r\n");
  }
}

TEST_F(LogFileWriterTest, OtherProgramsMayReadButNotLockForWriting) {
  fs::path path = folder_ / "quorvel.log";
  TLogFile log;
  Open(log, path);
  log.Write("line\r\n");
  log.Flush();

  // A second writer in the same process is refused while the first one holds the file.
  TLogFile secondCopy;
  secondCopy.FileName = path.string();
  secondCopy.Open();
  EXPECT_FALSE(secondCopy.IsOpen());

  // Another process: reading works, taking the writer lock does not.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int reader = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[16] = {};
    if (reader < 0 || ::read(reader, buffer, sizeof buffer) != 6) ::_exit(1);
    int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer < 0) ::_exit(2);
    if (::flock(writer, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Closing releases the lock, so the refused writer can now open the file.
  log.Close();
  secondCopy.Open();
  EXPECT_TRUE(secondCopy.IsOpen());
}

// Eight threads each write 400 long lines through one writer. Every line is parsed back, and each
// thread's line numbers must appear whole and counting up from 0.
TEST_F(LogFileWriterTest, ConcurrentWritersNeverInterleaveWithinALine) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 400;
  const std::string payload(700, 'x');
  fs::path path = folder_ / "quorvel.log";
  TLogFile log;
  log.FileName = path.string();
  log.Open();
  ASSERT_TRUE(log.IsOpen());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLinesPerThread; ++n) {
        log.Write("thread " + std::to_string(t) + " line " + std::to_string(n) + " " + payload + "\r\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.Close();

  std::string content = ReadAll(path);
  std::map<int, int> nextLine;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    std::istringstream line(content.substr(start, end - start));
    std::string word1, word2, rest;
    int thread = -1, number = -1;
    // Splits into "thread", the thread number, "line", the line number and the payload. A line cut
    // by another thread's text fails the checks that follow.
    line >> word1 >> thread >> word2 >> number >> rest;
    ASSERT_EQ(word1, "thread");
    ASSERT_EQ(rest, payload);
    // Each thread's lines appear whole and in its own order.
    ASSERT_EQ(number, nextLine[thread]++);
    start = end + 2;
  }
  // Every thread's 400 lines arrived, so none was lost.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextLine[t], kLinesPerThread);
}

// Rereads the file every 5 ms until it matches expected exactly, or returns false once limit has
// passed.
bool WaitForContent(const fs::path& path, const std::string& expected, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ReadAll(path) != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(LogFileWriterTest, BufferedLinesReachTheFileSoonWithoutAFlush) {
  fs::path path = folder_ / "quorvel.log";
  TLogFile log;
  Open(log, path);
  // No Flush is called. Each round must reach the file within 20 flush delays, including after the
  // writer has gone idle between rounds.
  for (int round = 0; round < 3; ++round) {  // the writer sleeps in between and wakes again
    std::string expected = ReadAll(path) + "round " + std::to_string(round) + "\r\n";
    log.Write("round " + std::to_string(round) + "\r\n");
    EXPECT_TRUE(WaitForContent(path, expected, 20 * kLogFlushDelay)) << "round " << round << ": " << ReadAll(path);
  }
}

// The texts are chosen to force write-outs: one text longer than the buffer, and a filler 3 bytes
// short of a full buffer followed by smalls that no longer fit. Order must hold, and neither Flush
// nor Close may write anything twice.
TEST_F(LogFileWriterTest, TextsLongerThanTheBufferKeepTheirOrder) {
  fs::path path = folder_ / "quorvel.log";
  TLogFile log;
  Open(log, path);
  const std::string small = "small\r\n";
  const std::string huge(kLogBufferBytes + 10, 'h');
  const std::string filler(kLogBufferBytes - 3, 'f');
  std::string expected;
  for (const std::string* text : {&small, &huge, &small, &filler, &small, &small}) {
    log.Write(*text);
    expected += *text;
  }
  log.Flush();
  EXPECT_EQ(ReadAll(path), expected);
  log.Close();
  EXPECT_EQ(ReadAll(path), expected);
}

// Open on an open log switches files. The pending "one" line must land in the first file and not
// follow into the second.
TEST_F(LogFileWriterTest, ReopeningStartsAFreshBufferAndKeepsWhatWasWritten) {
  fs::path first = folder_ / "first.log";
  fs::path second = folder_ / "second.log";
  TLogFile log;
  Open(log, first);
  log.Write("one\r\n");
  Open(log, second);
  log.Write("two\r\n");
  log.Close();
  EXPECT_EQ(ReadAll(first), "one\r\n");
  EXPECT_EQ(ReadAll(second), "two\r\n");
}

// In the child, a reporter timeout of 0 and a permission query returning false mean the handler
// only writes out the buffer. The line must reach the file, and the child must still die by the
// same signal.
TEST_F(LogFileWriterTest, ACrashWritesOutTheWaitingLines) {
  fs::path path = folder_ / "quorvel.log";
  for (int signo : {SIGSEGV, SIGABRT}) {
    fs::remove(path);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::SetCrashReporterTimeout(std::chrono::milliseconds(0));
      platform::InstallCrashHandlers({[] { return false; }, {}});  // no report, only the flush
      TLogFile log;
      log.FileName = path.string();
      log.Open();
      log.Write("before the crash\r\n");
      ::raise(signo);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << status;
    EXPECT_EQ(ReadAll(path), "before the crash\r\n") << strsignal(signo);
  }
}

// mktime reads the fields as local time. tm_isdst = -1 lets it work out daylight saving for the
// date itself.
Clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second, int millis) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  // mktime works in whole seconds, so the milliseconds are added afterwards.
  return Clock::from_time_t(std::mktime(&parts)) + std::chrono::milliseconds(millis);
}

struct LineCase {
  const char* label;
  Clock::time_point moment;
  const char* text;
  const char* expected;
};

// The "C" locale gives a year-month-day date and a 24-hour time. The time is left out only at
// exact midnight with zero milliseconds, and CR and LF inside the text become \r and \n, so no
// forged line can start.
TEST(FormatLogLineTest, DateBlankTimeBlankEscapedTextAndCrLf) {
  platform::TimeLocale isoLocale("C");
  const LineCase cases[] = {
      {"afternoon", LocalTime(2024, 1, 15, 14, 7, 9, 250), "0.0.0.0 Starting Quorvel services",
       "2024-01-15 14:07:09 0.0.0.0 Starting Quorvel services\r\n"},
      {"exactly midnight leaves the time out", LocalTime(2024, 1, 15, 0, 0, 0, 0), "0.0.0.0 x", "2024-01-15 0.0.0.0 x\r\n"},
      {"a millisecond after midnight keeps it", LocalTime(2024, 1, 15, 0, 0, 0, 1), "0.0.0.0 x",
       "2024-01-15 00:00:00 0.0.0.0 x\r\n"},
      {"a request cannot forge a line", LocalTime(2024, 1, 15, 9, 30, 0, 0),
       "10.0.0.7 GET /a\r\n2024-01-15 09:30:00 0.0.0.0 Shutting down",
       "2024-01-15 09:30:00 10.0.0.7 GET /a\\r\\n2024-01-15 09:30:00 0.0.0.0 Shutting down\r\n"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(FormatLogLine(c.moment, c.text, isoLocale), c.expected) << c.label;
}

// The moments come back to the same seconds and to midnight in different orders, including 300
// microseconds after midnight, so that the per-thread cached text can never be reused wrongly.
TEST(FormatLogLineTest, TheSessionFormAgreesWithTheExplicitLocaleAcrossSeconds) {
  // The session form keeps the last second's text per thread: moments in the same second, the
  // next one, an earlier one and exact midnight must all come out as formatted afresh.
  const platform::TimeLocale& session = platform::TimeLocale::Session();
  const Clock::time_point moments[] = {
      LocalTime(2024, 1, 15, 14, 7, 9, 250), LocalTime(2024, 1, 15, 14, 7, 9, 999), LocalTime(2024, 1, 15, 14, 7, 10, 0),
      LocalTime(2024, 1, 15, 14, 7, 8, 0),   LocalTime(2024, 1, 16, 0, 0, 0, 0),   LocalTime(2024, 1, 16, 0, 0, 0, 1),
      LocalTime(2024, 1, 16, 0, 0, 0, 0) + std::chrono::microseconds(300),      LocalTime(2024, 1, 16, 0, 0, 0, 0),
  };
  for (const Clock::time_point& moment : moments) {
    // A failure prints the session form's own rendering of that moment.
    EXPECT_EQ(FormatLogLine(moment, "1.2.3.4 a\nb"), FormatLogLine(moment, "1.2.3.4 a\nb", session))
        << FormatLogLine(moment, "x", session);
  }
}

TEST(FormatLogLineTest, FollowsTheSessionLocaleFormats) {
  struct LocaleCase {
    const char* locale;
    const char* expected;
  };
  const LocaleCase cases[] = {
      {"de_DE.UTF-8", "15.01.2024 14:07:09 0.0.0.0 x\r\n"},
      {"en_US.UTF-8", "01/15/2024 02:07:09 PM 0.0.0.0 x\r\n"},
  };
  int checked = 0;
  for (const LocaleCase& c : cases) {
    platform::TimeLocale locale(c.locale);
    // A locale that is not installed comes back under a different name, and that case is skipped.
    if (locale.Name() != c.locale) continue;  // not installed here
    EXPECT_EQ(FormatLogLine(LocalTime(2024, 1, 15, 14, 7, 9, 0), "0.0.0.0 x", locale), c.expected);
    ++checked;
  }
  // The test is skipped, not passed, when no locale could be checked.
  if (checked == 0) GTEST_SKIP() << "neither de_DE.UTF-8 nor en_US.UTF-8 is installed";
}

TEST(EscapeLogTextTest, ControlCharactersAndUnicodeLineBreaksAreEscaped) {
  struct EscapeCase {
    std::string text;
    std::string expected;
  };
  const EscapeCase cases[] = {
      {"plain text, C:\\path\\file 100% ok", "plain text, C:\\path\\file 100% ok"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
      {"\x0b\x0c\x1c\x1f", "\\x0B\\x0C\\x1C\\x1F"},
      {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},
      {"next\xc2\x85line", "next\\u0085line"},
      {"csi\xc2\x9b", "csi\\u009B"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", "ls\\u2028ps\\u2029"},
      {"truncated\xc2", "truncated\xc2"},
  };
  // A failure shows the raw input that was escaped.
  for (const EscapeCase& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace quorvel
