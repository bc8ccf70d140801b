// The crash handler catches real faults in forked child processes, hands them to the report writer with a resolvable stack, falls back to its own minimal report when
// the writer cannot finish, and samples other threads' stacks.
#include "platform/CrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/StackTrace.h"

namespace quorvel::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each crash helper is noinline so it keeps its own stack frame, which the report assertions look
// for by name.
__attribute__((noinline)) void CrashBySegfault() {
  // The volatile pointer keeps the store from being optimised away. A write to address 0 gives the
  // "address 0x0" text in the table.
  volatile int* volatile target = nullptr;
  *target = 42;
}

__attribute__((noinline)) void CrashByDivision() {
  // Volatile operands keep the division at run time, so the processor's divide fault raises SIGFPE
  // instead of the compiler folding the expression.
  volatile int dividend = 7;
  volatile int zero = 0;
  volatile int result = dividend / zero;
  (void)result;
}

__attribute__((noinline)) void CrashByTrap() { __builtin_trap(); }

// Touching a mapped page beyond the end of its file is a bus error.
__attribute__((noinline)) void CrashByBusError() {
  char name[] = "/tmp/quorvel-bus-XXXXXX";
  // Unlinking at once leaves only the descriptor. The file is never written, so it stays zero
  // bytes long.
  const int fd = ::mkstemp(name);
  ::unlink(name);
  // Mapping a zero-length file succeeds, but its first page lies past end of file, so the store at
  // page[0] raises SIGBUS.
  auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  page[0] = 1;
}

__attribute__((noinline)) void CrashByAbort() { std::abort(); }

__attribute__((noinline)) void ThrowUncaught() { throw std::runtime_error("nobody catches this"); }
// The death test would catch the exception itself; a noexcept frame ends the search for a handler.
__attribute__((noinline)) void ThrowThroughNoexcept() noexcept { ThrowUncaught(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each report appended as "report: <text>" followed by one resolved frame per line.
bool AppendReport(const std::string& path, const FatalError& error) {
  // Append mode lets a second report show up as a second "report: " line, which the exception test
  // counts.
  std::ofstream out(path, std::ios::app);
  out << "report: " << error.Text << "\n";
  // Fatal signals are symbolized with StackOrigin::Interrupted and every other error kind with
  // StackOrigin::Calls.
  const auto origin = error.Kind == CrashKind::FatalSignal ? StackOrigin::Interrupted : StackOrigin::Calls;
  for (const auto& frame : SymbolizeStack(error.Stack, origin)) out << FormatStackFrame(frame) << "\n";
  // The stream's state after all writes becomes the writer's success flag.
  return static_cast<bool>(out);
}

// Runs body in a forked child; the signal that ended it, or 0 when it exited.
int SignalThatEnded(const std::function<void()>& body) {
  // Forking keeps each crash out of the test process; the parent only reads the child's exit
  // status.
  const pid_t child = ::fork();
  if (child == 0) {
    // Core dumps are turned off in the child, so deliberate crashes leave no core files.
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // If the body returns, _exit ends the child without running exit handlers or static
    // destructors inherited from the parent.
    body();
    ::_exit(0);
  }
  int status = 0;
  // waitpid is retried while a signal interrupts it; the loop body is empty on purpose.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that exited normally gives 0, so a handler that swallowed the signal shows up as a
  // mismatch.
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Runs in the child: installs the handlers, then crashes.
void CrashWith(CrashCallbacks callbacks, void (*crash)()) {
  // Handlers are installed only in the child, so the test process keeps its default signal
  // behaviour.
  InstallCrashHandlers(std::move(callbacks));
  crash();
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, so pattern names the real folder afterwards.
    char pattern[] = "/tmp/quorvel-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string ReportPath() const { return folder_ + "/report.txt"; }
  CrashCallbacks Writer() const {
    const std::string path = ReportPath();
    // The first callback is left empty and only the writer is set; the path is captured by value,
    // so the callback does not refer to the fixture.
    return {{}, [path](const FatalError& error) { return AppendReport(path, error); }};
  }

  std::string folder_;
};

// One fault: the test-name suffix, the signal that must end the child, the function to crash in,
// the frame to find, and the start of the expected report text.
struct FaultCase {
  const char* Name;
  int Signal;
  void (*Crash)();
  const char* Function;
  const char* Text;
};

class FatalSignalTest : public CrashHandlerTest, public ::testing::WithParamInterface<FaultCase> {};

// The child must die of the original signal rather than exit, and the report must hold both the
// signal text and the faulting frame.
TEST_P(FatalSignalTest, ReportsSignalAndFaultingFunctionThenDiesOfTheSignal) {
  const FaultCase& fault = GetParam();
  EXPECT_EQ(SignalThatEnded([&] { CrashWith(Writer(), fault.Crash); }), fault.Signal);
  const std::string report = ReadFile(ReportPath());
  EXPECT_THAT(report, HasSubstr(std::string("report: ") + fault.Text));
  EXPECT_THAT(report, HasSubstr(fault.Function));
}

// Texts are matched as substrings and stop before variable parts, so "at address 0x" matches any
// address.
INSTANTIATE_TEST_SUITE_P(
    Faults, FatalSignalTest,
    ::testing::Values(
        FaultCase{"Segfault", SIGSEGV, CrashBySegfault, "CrashBySegfault()",
                  "SIGSEGV (Segmentation fault: address not mapped) at address 0x0"},
        FaultCase{"DivisionByZero", SIGFPE, CrashByDivision, "CrashByDivision()",
                  "SIGFPE (Arithmetic exception: integer division by zero) at address 0x"},
        FaultCase{"Trap", SIGILL, CrashByTrap, "CrashByTrap()", "SIGILL (Illegal instruction"},
        FaultCase{"BusError", SIGBUS, CrashByBusError, "CrashByBusError()",
                  "SIGBUS (Bus error: address does not exist) at address 0x"},
        FaultCase{"Abort", SIGABRT, CrashByAbort, "CrashByAbort()", "SIGABRT (Aborted) sent by process"}),
    [](const ::testing::TestParamInfo<FaultCase>& param) { return std::string(param.param.Name); });

TEST_F(CrashHandlerTest, UncaughtExceptionIsReportedOnceWithTheThrowingFunction) {
  // The exception reaches a noexcept frame, so the program terminates and aborts, which is why
  // SIGABRT ends the child.
  EXPECT_EQ(SignalThatEnded([&] { CrashWith(Writer(), ThrowThroughNoexcept); }), SIGABRT);
  const std::string report = ReadFile(ReportPath());
  EXPECT_THAT(report, HasSubstr("report: std::runtime_error: nobody catches this\n"));
  EXPECT_THAT(report, HasSubstr("ThrowUncaught()"));
  // The abort that ends the program is the same error, not a second one.
  EXPECT_EQ(report.find("report: "), report.rfind("report: ")) << report;
}

TEST_F(CrashHandlerTest, DeclinedPermissionLeavesNoReportAtAll) {
  const std::string path = ReportPath();
  auto declineAll = [path] {
    SetCrashFallback({path, "fallback\n", ""});
    // The first callback returns false; the child still dies of SIGSEGV, but nothing may be
    // written.
    CrashCallbacks callbacks{[] { return false; }, [path](const FatalError& error) { return AppendReport(path, error); }};
    CrashWith(std::move(callbacks), CrashBySegfault);
  };
  EXPECT_EQ(SignalThatEnded(declineAll), SIGSEGV);
  // The fallback uses the same path, so the missing file shows that the fallback stayed silent
  // too.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A writer that cannot finish - stuck on a lock the crash left held, or crashing on a broken
// heap - must not cost the report: the handler writes its own.
struct BrokenWriterCase {
  const char* Name;
  bool (*Write)(const FatalError&);
};

bool HangForever(const FatalError&) {
  // Never returns; only the reporter timeout set in the test can get past it.
  for (;;) ::pause();
}
bool CrashWhileWriting(const FatalError&) {
  // Faults again inside the writer, while the first fault is still being handled.
  CrashBySegfault();
  return true;
}

class BrokenWriterTest : public CrashHandlerTest, public ::testing::WithParamInterface<BrokenWriterCase> {};

TEST_P(BrokenWriterTest, FallbackReportHasTheErrorAndTheRawStack) {
  const std::string path = ReportPath();
  auto crash = [this, path] {
    // Timeout and fallback are set in the child before CrashWith installs the handlers. The 300 ms
    // bound keeps the hanging case short.
    SetCrashReporterTimeout(std::chrono::milliseconds(300));
    SetCrashFallback({path, "HEADER\n", "TRAILER\n"});
    CrashWith({{}, GetParam().Write}, CrashBySegfault);
  };
  EXPECT_EQ(SignalThatEnded(crash), SIGSEGV);
  const std::string report = ReadFile(path);
  // The fallback layout, checked in order below: header, time, error line, a stack heading, raw
  // frames, trailer.
  EXPECT_THAT(report, HasSubstr("HEADER\nTime: "));
  EXPECT_THAT(report, HasSubstr("\nError: SIGSEGV (Segmentation fault: address not mapped) at address 0x0\n"));
  EXPECT_THAT(report, HasSubstr("\nStack (unresolved; the full report could not be written):\n"));
  EXPECT_THAT(report, HasSubstr(")[0x"));  // a raw frame line
  EXPECT_THAT(report, HasSubstr("TRAILER\n"));
}

INSTANTIATE_TEST_SUITE_P(Writers, BrokenWriterTest,
                         ::testing::Values(BrokenWriterCase{"Hangs", HangForever},
                                           BrokenWriterCase{"Crashes", CrashWhileWriting}),
                         [](const ::testing::TestParamInfo<BrokenWriterCase>& param) {
                           // Case names become test-name suffixes, so they must be valid
                           // identifiers.
                           return std::string(param.param.Name);
                         });

__attribute__((noinline)) std::vector<void*> CaptureHere() { return CaptureStack(); }

TEST(StackTraceTest, NamesFunctionsOfTheProgramItself) {
  std::string text;
  for (const auto& frame : SymbolizeStack(CaptureHere())) text += FormatStackFrame(frame) + "\n";
  EXPECT_THAT(text, HasSubstr("CaptureHere() + 0x"));
  EXPECT_THAT(text, HasSubstr("StackTraceTest_NamesFunctionsOfTheProgramItself_Test::TestBody() + 0x"));
  // The frame of CaptureStack itself must not appear, so the stack starts at its caller.
  EXPECT_THAT(text, Not(HasSubstr("CaptureStack(")));
}

TEST(StackTraceTest, FormatsWhatIsKnownOfAFrame) {
  struct Case {
    StackFrame Frame;
    const char* Text;
  };
  const Case cases[] = {
      {{0x1234, "quorvel::Run()", 0x1c, "/opt/quorvel/quorvel", 0x1234}, "quorvel::Run() + 0x1c (/opt/quorvel/quorvel)"},
      {{0x7f00, "", 0, "/lib/libx.so", 0x2f00}, "?? (/lib/libx.so + 0x2f00)"},
      {{0x10, "", 0, "", 0}, "??"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStackFrame(c.Frame), c.Text);
  EXPECT_EQ(Demangle("_ZN7quorvel3RunEv"), "quorvel::Run()");
  // A name that is not mangled passes through unchanged.
  EXPECT_EQ(Demangle("main"), "main");
}

__attribute__((noinline)) void WaitForRelease(std::promise<void>& entered, std::shared_future<void> release) {
  // Tells the main thread the waiter is inside this frame before it blocks, so a capture finds
  // WaitForRelease on the stack.
  entered.set_value();
  release.wait();
}

class ThreadStackTest : public ::testing::Test {
 protected:
  void StartWaiter(bool blockStackSignal) {
    auto started = entered_.get_future();
    waiter_ = std::thread([this, blockStackSignal] {
      // With StackRequestSignal blocked, the waiter cannot answer a stack request.
      if (blockStackSignal) {
        sigset_t blocked;
        ::sigemptyset(&blocked);
        ::sigaddset(&blocked, StackRequestSignal());
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
      }
      WaitForRelease(entered_, release_);
    });
    // Returns only once the waiter has reached WaitForRelease.
    started.wait();
  }
  void TearDown() override {
    // Releasing before join lets the waiter return even when a test stopped early at an ASSERT.
    releaser_.set_value();
    if (waiter_.joinable()) waiter_.join();
  }

  std::promise<void> entered_;
  std::promise<void> releaser_;
  // Members initialise in declaration order, and releaser_ is declared above, so it exists when
  // release_ is built from it.
  std::shared_future<void> release_ = releaser_.get_future().share();
  std::thread waiter_;
};

TEST_F(ThreadStackTest, AnotherThreadReportsWhereItWaits) {
  StartWaiter(false);
  std::vector<void*> frames;
  ASSERT_TRUE(CaptureThreadStack(waiter_.native_handle(), std::chrono::seconds(5), frames));
  std::string text;
  for (const auto& frame : SymbolizeStack(frames)) text += FormatStackFrame(frame) + "\n";
  EXPECT_THAT(text, HasSubstr("WaitForRelease("));
}

TEST_F(ThreadStackTest, ThreadThatCannotAnswerGivesNoStackAndLeavesNoStaleAnswer) {
  StartWaiter(true);
  std::vector<void*> frames;
  // The request stays blocked, so the capture gives up after 200 ms and returns false.
  EXPECT_FALSE(CaptureThreadStack(waiter_.native_handle(), std::chrono::milliseconds(200), frames));
  EXPECT_TRUE(frames.empty());
  // The withdrawn request stays pending in that thread; a later request elsewhere still works.
  std::vector<void*> own;
  ASSERT_TRUE(CaptureThreadStack(::pthread_self(), std::chrono::seconds(5), own));
  std::string text;
  for (const auto& frame : SymbolizeStack(own)) text += FormatStackFrame(frame) + "\n";
  // The result must be this thread's own frames, not a late answer to the withdrawn request.
  EXPECT_THAT(text, HasSubstr("ThreadThatCannotAnswerGivesNoStackAndLeavesNoStaleAnswer"));
}

}  // namespace
}  // namespace quorvel::platform
