/*
 * Reports fatal signals and uncaught exceptions, and samples other threads' stacks on request. On
 * a fatal signal, OnFatalSignal claims gReportingThread, records text and stack in gRecord and
 * runs the registered flushes. It then forks a reporter that calls the MayReport and WriteReport
 * callbacks as ordinary code and sends one-byte verdicts over a pipe, waited on with a time-out.
 * When permission was given but no written report followed, the handler writes a minimal fallback
 * report itself, then re-raises the signal with its default action. Settings are published through
 * atomic pointers that are never freed, with writers serialised by gSetupMutex. CaptureThreadStack
 * sends a real-time signal whose handler fills shared frames and posts a semaphore.
 */
#include "platform/CrashHandler.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/StackTrace.h"

namespace quorvel::platform {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Big enough for the forked reporter, which goes on running on the stack the handler ran on.
constexpr size_t kAlternateStackBytes = 512 * 1024;
constexpr int kStackRequestSignalOffset = 5;
// Frames above the faulting one: the handler itself and the kernel's signal trampoline.
constexpr int kHandlerFrames = 4;
// Append keeps at most one byte less than this, so the terminator always fits; longer text is cut.
constexpr size_t kSignalSafeTextBytes = 512;
// What the forked reporter tells the handler, one byte per step.
constexpr char kVerdictDeclined = 'N';
constexpr char kVerdictPermitted = 'P';
constexpr char kVerdictWritten = 'W';
constexpr char kVerdictFailed = 'F';

// Text built in a fixed buffer, without allocating, for use inside signal handlers.
class SignalSafeText {
 public:
  void Clear() {
    length_ = 0;
    buffer_[0] = '\0';
  }
  void Append(const char* text) {
    while (*text != '\0' && length_ + 1 < sizeof(buffer_)) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
  }
  void AppendDecimal(long long value) {
    char digits[24];
    int count = 0;
    // The magnitude is taken in unsigned arithmetic, so the most negative value cannot overflow;
    // -42 gives digits 2, 4, reversed with the sign to -42.
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) Append("-");
    AppendReversed(digits, count);
  }
  void AppendPadded(unsigned value, int width) {
    char digits[12];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      // The loop goes on until width digits exist: 7 with width 2 gives 07, and wider values are
      // never cut.
      value /= 10;
    } while (value != 0 || count < width);
    AppendReversed(digits, count);
  }
  void AppendHex(uintptr_t value) {
    char digits[2 * sizeof(uintptr_t)];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 0xF];
      value >>= 4;
    } while (value != 0);
    Append("0x");
    AppendReversed(digits, count);
  }
  const char* Data() const { return buffer_; }
  size_t Length() const { return length_; }

 private:
  void AppendReversed(const char* digits, int count) {
    // 24 bytes hold the longest runs here (20 decimal or 16 hex digits) plus the terminator.
    char text[24];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = '\0';
    Append(text);
  }

  char buffer_[kSignalSafeTextBytes] = {};
  size_t length_ = 0;
};

struct SignalName {
  int Number;
  const char* Name;
  const char* Description;
};
constexpr SignalName kSignalNames[] = {{SIGSEGV, "SIGSEGV", "Segmentation fault"},
                                       {SIGBUS, "SIGBUS", "Bus error"},
                                       {SIGFPE, "SIGFPE", "Arithmetic exception"},
                                       {SIGILL, "SIGILL", "Illegal instruction"},
                                       {SIGABRT, "SIGABRT", "Aborted"}};

struct FaultReason {
  int Signal;
  int Code;
  const char* Text;
};
constexpr FaultReason kFaultReasons[] = {
    {SIGSEGV, SEGV_MAPERR, "address not mapped"},
    {SIGSEGV, SEGV_ACCERR, "access not permitted"},
    {SIGBUS, BUS_ADRALN, "misaligned address"},
    {SIGBUS, BUS_ADRERR, "address does not exist"},
    {SIGBUS, BUS_OBJERR, "hardware error"},
    {SIGFPE, FPE_INTDIV, "integer division by zero"},
    {SIGFPE, FPE_INTOVF, "integer overflow"},
    {SIGFPE, FPE_FLTDIV, "floating-point division by zero"},
    {SIGFPE, FPE_FLTOVF, "floating-point overflow"},
    {SIGFPE, FPE_FLTUND, "floating-point underflow"},
    {SIGFPE, FPE_FLTINV, "invalid floating-point operation"},
    {SIGILL, ILL_ILLOPC, "illegal opcode"},
    {SIGILL, ILL_ILLOPN, "illegal operand"},
    {SIGILL, ILL_PRVOPC, "privileged opcode"},
};

// The crash being reported; one at a time (gReportingThread).
struct CrashRecord {
  // Written only by the thread that won gReportingThread, before the fork, and read by the
  // reporter and by WriteFallbackReport.
  SignalSafeText Text;
  void* Frames[kMaxStackFrames] = {};
  int FrameCount = 0;
  pid_t ProcessId = 0;
  pid_t ThreadId = 0;
};
CrashRecord gRecord;

std::mutex gSetupMutex;
bool gInstalled = false;
std::terminate_handler gPreviousTerminate = nullptr;
std::atomic<const CrashCallbacks*> gCallbacks{nullptr};
std::atomic<const CrashFallback*> gFallback{nullptr};
std::atomic<long long> gReporterTimeoutMs{kDefaultReporterTimeout.count()};
// 0 until the first fatal signal, then the id of the thread that reports; it is never reset, since
// that report ends the process.
std::atomic<pid_t> gReportingThread{0};

struct CrashFlushSlot {
  std::atomic<CrashFlushFunction> Flush{nullptr};
  std::atomic<void*> Context{nullptr};
};
// Fixed slots, so a handler walks them without a lock; a slot whose Flush is null is free.
CrashFlushSlot gCrashFlushes[kMaxCrashFlushes];

// A handler on another thread may still read replaced settings, and a crash during exit the
// current ones, so none is ever freed.
template <typename T>
void Publish(std::atomic<const T*>& slot, T value) {
  slot.store(new T(std::move(value)));
}

void WriteAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    // Retries after EINTR and resumes after partial writes; any other error or a zero-byte write
    // ends it silently.
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    length -= static_cast<size_t>(written);
  }
}

uintptr_t ProgramCounter(void* context) {
  const auto* machine = static_cast<const ucontext_t*>(context);
  // Without a context, 0 is returned, and TakeInterruptedStack keeps its default starting frame.
  if (machine == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(machine->uc_mcontext.pc);
#else
  return 0;
#endif
}

// The calling thread's stack from the interrupted instruction on, leaving out the handler.
int TakeInterruptedStack(void* context, void** frames) {
  // kHandlerFrames more than needed are taken, so up to kMaxStackFrames remain after the handler's
  // frames are dropped.
  void* raw[kMaxStackFrames + kHandlerFrames];
  const int count = ::backtrace(raw, kMaxStackFrames + kHandlerFrames);
  const uintptr_t pc = ProgramCounter(context);
  // Frame 0 is this function. The interrupted pc is looked for among the first kHandlerFrames
  // entries; traced, Take, OnFatalSignal, trampoline, faulting pc gives a start of 3.
  int start = count > 1 ? 1 : 0;
  for (int i = 0; pc != 0 && i < count && i < kHandlerFrames; ++i) {
    if (reinterpret_cast<uintptr_t>(raw[i]) == pc) {
      start = i;
      break;
    }
  }
  int taken = 0;
  for (int i = start; i < count && taken < kMaxStackFrames; ++i) frames[taken++] = raw[i];
  return taken;
}

void DescribeSignal(SignalSafeText& text, int signo, const siginfo_t* info) {
  const SignalName* name = nullptr;
  for (const auto& candidate : kSignalNames)
    if (candidate.Number == signo) name = &candidate;
  if (name == nullptr) {
    text.Append("signal ");
    text.AppendDecimal(signo);
    return;
  }
  text.Append(name->Name);
  text.Append(" (");
  text.Append(name->Description);
  // A positive code means the kernel raised the signal for a fault; the others were sent.
  if (info != nullptr && info->si_code > 0) {
    for (const auto& reason : kFaultReasons) {
      if (reason.Signal == signo && reason.Code == info->si_code) {
        text.Append(": ");
        text.Append(reason.Text);
      }
    }
  }
  text.Append(")");
  if (info == nullptr) return;
  // A code of zero or less marks a signal sent by a process (kill, sigqueue, tgkill), so the
  // sender is named; a kernel fault gives its address.
  if (info->si_code <= 0) {
    text.Append(" sent by process ");
    text.AppendDecimal(info->si_pid);
  } else if (signo != SIGABRT) {
    text.Append(" at address ");
    text.AppendHex(reinterpret_cast<uintptr_t>(info->si_addr));
  }
}

void AppendUtcTime(SignalSafeText& text) {
  using namespace std::chrono;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Plain calendar arithmetic, with no time-zone lookup; tv_sec 86400 gives 1970-01-02 00:00:00
  // UTC.
  const sys_seconds instant{seconds{now.tv_sec}};
  const sys_days day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{instant - day};
  text.AppendPadded(static_cast<unsigned>(static_cast<int>(date.year())), 4);
  text.Append("-");
  text.AppendPadded(static_cast<unsigned>(date.month()), 2);
  text.Append("-");
  text.AppendPadded(static_cast<unsigned>(date.day()), 2);
  text.Append(" ");
  text.AppendPadded(static_cast<unsigned>(time.hours().count()), 2);
  text.Append(":");
  text.AppendPadded(static_cast<unsigned>(time.minutes().count()), 2);
  text.Append(":");
  text.AppendPadded(static_cast<unsigned>(time.seconds().count()), 2);
  text.Append(" UTC");
}

void SetDefaultAction(int signo) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(signo, &action, nullptr);
}

// The minimal report, written with async-signal-safe calls only; the stack stays unresolved.
void WriteFallbackReport() {
  const CrashFallback* fallback = gFallback.load();
  if (fallback == nullptr || fallback->Path.empty()) return;
  // Appends to the report file, creating it for the owner only, and refuses a symbolic link as its
  // last component.
  const int fd = ::open(fallback->Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  WriteAll(fd, fallback->Header.data(), fallback->Header.size());
  SignalSafeText line;
  line.Append("Time: ");
  AppendUtcTime(line);
  line.Append("\nProcess: ");
  line.AppendDecimal(gRecord.ProcessId);
  line.Append(" (thread ");
  line.AppendDecimal(gRecord.ThreadId);
  line.Append(")\nError: ");
  WriteAll(fd, line.Data(), line.Length());
  WriteAll(fd, gRecord.Text.Data(), gRecord.Text.Length());
  const char stackTitle[] = "\nStack (unresolved; the full report could not be written):\n";
  WriteAll(fd, stackTitle, sizeof(stackTitle) - 1);
  ::backtrace_symbols_fd(gRecord.Frames, gRecord.FrameCount, fd);
  WriteAll(fd, fallback->Trailer.data(), fallback->Trailer.size());
  ::close(fd);
}

void SendVerdict(int fd, char verdict) { WriteAll(fd, &verdict, 1); }

// Runs in the forked copy of the crashed process: ordinary code from here on.
[[noreturn]] void RunReporter(int verdictFd) {
  sigset_t fatal;
  ::sigemptyset(&fatal);
  for (int signo : kFatalSignals) {
    SetDefaultAction(signo);
    ::sigaddset(&fatal, signo);
  }
  ::sigprocmask(SIG_UNBLOCK, &fatal, nullptr);
  const CrashCallbacks* callbacks = gCallbacks.load();
  // With no MayReport the report is allowed; an exception from MayReport counts as a refusal.
  bool permitted = true;
  try {
    if (callbacks != nullptr && callbacks->MayReport) permitted = callbacks->MayReport();
  } catch (...) {
    permitted = false;
  }
  if (!permitted) {
    SendVerdict(verdictFd, kVerdictDeclined);
    ::_exit(0);
  }
  // Sent before writing, so that silence afterwards reads as a writer that failed or hung, not as
  // a refusal.
  SendVerdict(verdictFd, kVerdictPermitted);
  bool written = false;
  try {
    if (callbacks != nullptr && callbacks->WriteReport) {
      FatalError error;
      error.Kind = CrashKind::FatalSignal;
      error.Text = gRecord.Text.Data();
      error.Stack.assign(gRecord.Frames, gRecord.Frames + gRecord.FrameCount);
      error.ProcessId = gRecord.ProcessId;
      error.ThreadId = gRecord.ThreadId;
      written = callbacks->WriteReport(error);
    }
  } catch (...) {
    written = false;
  }
  SendVerdict(verdictFd, written ? kVerdictWritten : kVerdictFailed);
  ::_exit(0);
}

long long MillisecondsSince(const timespec& start) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Integer arithmetic borrows by itself: from 1.9 s to 2.1 s gives 1000 - 800 = 200 ms.
  return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

// The reporter's last verdict, or 0 when it said nothing; it is killed when it overstays.
char AwaitReporter(pid_t child, int verdictFd) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  const long long timeoutMs = gReporterTimeoutMs.load();
  char verdict = 0;
  bool ended = false;
  while (!ended) {
    // Remaining time is recomputed each pass, so EINTR restarts never stretch the total time-out.
    const long long remaining = timeoutMs - MillisecondsSince(start);
    if (remaining <= 0) break;
    pollfd readable{verdictFd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(remaining));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char received[8];
    const ssize_t count = ::read(verdictFd, received, sizeof(received));
    if (count > 0) {
      // Several verdicts can arrive in one read; the last byte is the latest step.
      verdict = received[count - 1];
    } else if (count == 0 || errno != EINTR) {
      ended = true;  // end of file: the reporter has exited
    }
  }
  // Only a reporter that overstayed is killed; either way it is reaped, blocking, before the
  // verdict is returned.
  if (!ended) ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return verdict;
}

void ReportFromForkedChild() {
  int verdictPipe[2];
  if (::pipe2(verdictPipe, O_CLOEXEC) != 0) return;
  // _Fork skips the fork handlers that fork would run, so it can be called inside the signal
  // handler.
  const pid_t child = ::_Fork();
  if (child == 0) {
    ::close(verdictPipe[0]);
    RunReporter(verdictPipe[1]);
  }
  ::close(verdictPipe[1]);
  if (child < 0) {
    ::close(verdictPipe[0]);
    return;
  }
  const char verdict = AwaitReporter(child, verdictPipe[0]);
  ::close(verdictPipe[0]);
  // Without a permission answer nothing is written: Start=0 must be able to silence reports.
  if (verdict == kVerdictPermitted || verdict == kVerdictFailed) WriteFallbackReport();
}

void RunCrashFlushes() {
  for (auto& slot : gCrashFlushes) {
    // The context is read before the function, the reverse of the stores in AddCrashFlush.
    void* context = slot.Context.load();
    if (CrashFlushFunction flush = slot.Flush.load()) flush(context);
  }
}

void OnFatalSignal(int signo, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const pid_t self = ::gettid();
  pid_t reporting = 0;
  // The claim succeeds only from 0. Another thread that crashes too waits in pause until the
  // reporting thread's raise ends the process; the reporting thread faulting again goes straight
  // to the default action.
  if (!gReportingThread.compare_exchange_strong(reporting, self)) {
    // Another thread is reporting and will end the process; a crash inside our own handler
    // ends it at once.
    if (reporting != self) {
      for (;;) ::pause();
    }
    SetDefaultAction(signo);
    ::raise(signo);
    errno = savedErrno;
    return;
  }
  gRecord.ProcessId = ::getpid();
  gRecord.ThreadId = self;
  gRecord.Text.Clear();
  DescribeSignal(gRecord.Text, signo, info);
  // Taken before the flushes run, so it shows the faulting code and not the flush functions.
  gRecord.FrameCount = TakeInterruptedStack(context, gRecord.Frames);
  // What the program still held in memory goes out before the report, which may take long.
  RunCrashFlushes();
  ReportFromForkedChild();
  // Pending until the handler returns, then the default action ends the process as usual.
  SetDefaultAction(signo);
  ::raise(signo);
  errno = savedErrno;
}

std::string DescribeCurrentException() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  const std::type_info* type = abi::__cxa_current_exception_type();
  // Demangle turns the mangled type name into a readable one.
  const std::string typeName = type != nullptr ? Demangle(type->name()) : std::string("unknown type");
  try {
    // Rethrowing is the way to reach what() for a std::exception; other types are named by type
    // alone.
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return typeName + ": " + error.what();
  } catch (...) {
    return typeName;
  }
}

__attribute__((noinline)) void ReportUncaughtException() {
  const CrashCallbacks* callbacks = gCallbacks.load();
  // Nothing is reported without callbacks, when MayReport refuses, or without WriteReport. Unlike
  // the signal path, this runs in-process, with no fork, time-out or fallback.
  if (callbacks == nullptr || (callbacks->MayReport && !callbacks->MayReport()) || !callbacks->WriteReport) return;
  FatalError error;
  error.Kind = CrashKind::UncaughtException;
  error.Text = DescribeCurrentException();
  // noinline keeps this function as its own frame, so the count of frames skipped stays fixed.
  error.Stack = CaptureStack(2);  // from std::terminate's own frames on
  error.ProcessId = ::getpid();
  error.ThreadId = ::gettid();
  callbacks->WriteReport(error);
}

[[noreturn]] void OnTerminate() {
  static std::atomic<bool> entered{false};
  // Only the first call flushes and reports; a later call, on any thread, goes straight to abort.
  if (!entered.exchange(true)) {
    RunCrashFlushes();
    try {
      ReportUncaughtException();
    } catch (...) {
    }
  }
  // The abort below is this same error: it must not be reported again as a signal.
  SetDefaultAction(SIGABRT);
  // The previous terminate handler still runs; should it return, std::abort ends the process.
  if (gPreviousTerminate != nullptr) gPreviousTerminate();
  std::abort();
}

void InstallAlternateStack() {
  stack_t current{};
  // An alternate stack the thread already has is kept.
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // Never freed: the handler may run during exit, after static objects are gone.
  stack_t alternate{};
  alternate.ss_sp = new char[kAlternateStackBytes];
  alternate.ss_size = kAlternateStackBytes;
  ::sigaltstack(&alternate, nullptr);
}

// Thread stack sampling: one request at a time; the handler claims a request before writing.
std::mutex gSampleMutex;
std::once_flag gSampleSetup;
sem_t gSampleDone;
// 1 while a request awaits the handler; whichever side exchanges it to 0 first owns the outcome.
std::atomic<int> gSampleRequested{0};
void* gSampleFrames[kMaxStackFrames];
int gSampleCount = 0;

void OnStackRequest(int, siginfo_t*, void* context) {
  const int savedErrno = errno;
  // Only a handler that claims the request writes, so a signal arriving after withdrawal does
  // nothing.
  if (gSampleRequested.exchange(0) != 0) {
    gSampleCount = TakeInterruptedStack(context, gSampleFrames);
    ::sem_post(&gSampleDone);
  }
  errno = savedErrno;
}

bool WaitForSample(std::chrono::milliseconds timeout) {
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Traced: now at 10 s 900 ms with a 250 ms time-out gives 1.15e9 ns, so the deadline is 11 s 150
  // ms.
  const auto total = std::chrono::nanoseconds(timeout).count() + deadline.tv_nsec;
  deadline.tv_sec += static_cast<time_t>(total / 1000000000LL);
  deadline.tv_nsec = static_cast<long>(total % 1000000000LL);
  while (true) {
    // EINTR retries with the same absolute deadline, so interruptions never extend the wait.
    if (::sem_clockwait(&gSampleDone, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void InstallCrashHandlers(CrashCallbacks callbacks) {
  std::lock_guard lock(gSetupMutex);
  Publish(gCallbacks, std::move(callbacks));
  // Callbacks are replaced on every call; handlers and the alternate stack are set only once.
  if (gInstalled) return;
  gInstalled = true;
  // The unwinder is loaded on first use, which allocates: never let that happen in a handler.
  void* probe[1];
  ::backtrace(probe, 1);
  InstallAlternateStack();
  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  // The handlers run on the alternate stack, so a stack overflow can still be reported. The empty
  // mask lets another fatal signal interrupt the handler, which the gReportingThread claim sorts
  // out.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&action.sa_mask);
  for (int signo : kFatalSignals) ::sigaction(signo, &action, nullptr);
  // The previous handler is kept so OnTerminate can chain to it.
  gPreviousTerminate = std::set_terminate(OnTerminate);
}

bool AddCrashFlush(CrashFlushFunction flush, void* context) {
  std::lock_guard lock(gSetupMutex);
  for (auto& slot : gCrashFlushes) {
    // Returns false when every slot is taken; the same pair added twice uses two slots.
    if (slot.Flush.load() != nullptr) continue;
    // The context first: a handler that sees the function must see its context too.
    slot.Context.store(context);
    slot.Flush.store(flush);
    return true;
  }
  return false;
}

void RemoveCrashFlush(CrashFlushFunction flush, void* context) {
  std::lock_guard lock(gSetupMutex);
  for (auto& slot : gCrashFlushes) {
    // Every slot holding this exact pair is cleared, not only the first.
    if (slot.Flush.load() != flush || slot.Context.load() != context) continue;
    slot.Flush.store(nullptr);
    slot.Context.store(nullptr);
  }
}

void SetCrashFallback(CrashFallback fallback) {
  std::lock_guard lock(gSetupMutex);
  Publish(gFallback, std::move(fallback));
}

// Read at each crash, so it applies to the next report.
void SetCrashReporterTimeout(std::chrono::milliseconds timeout) { gReporterTimeoutMs.store(timeout.count()); }

int StackRequestSignal() { return SIGRTMIN + kStackRequestSignalOffset; }

bool CaptureThreadStack(pthread_t thread, std::chrono::milliseconds timeout, std::vector<void*>& frames) {
  std::call_once(gSampleSetup, [] {
    void* probe[1];
    ::backtrace(probe, 1);
    ::sem_init(&gSampleDone, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = OnStackRequest;
    // SA_RESTART lets system calls interrupted in the sampled thread resume instead of failing
    // with EINTR.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(StackRequestSignal(), &action, nullptr);
  });
  std::lock_guard lock(gSampleMutex);
  // Drains posts from an earlier sample that finished after its caller had stopped waiting.
  while (::sem_trywait(&gSampleDone) == 0) {
  }
  gSampleRequested.store(1);
  if (::pthread_kill(thread, StackRequestSignal()) != 0) {
    gSampleRequested.store(0);
    return false;
  }
  // After a time-out, a request still unclaimed is withdrawn and fails; one already claimed means
  // the handler is writing, so its post is waited for once more.
  if (!WaitForSample(timeout)) {
    // Not claimed yet: withdraw the request, so the handler will not write later on.
    if (gSampleRequested.exchange(0) != 0) return false;
    if (!WaitForSample(timeout)) return false;
  }
  // gSampleMutex is still held, so the frames belong to this request alone.
  frames.assign(gSampleFrames, gSampleFrames + gSampleCount);
  return true;
}

}  // namespace quorvel::platform
