#pragma once
// Catches the errors that end the program - the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT and exceptions that nothing catches (std::terminate) - and hands them to the crash
// reporter, then lets the program end as it would have without us.
//
// A signal handler may only do async-signal-safe work, and a crash can leave the heap or a lock
// broken. So the handler only records the signal and the raw stack, then forks: the child (a
// copy of the crashed process) asks the permission query and writes the full report with the
// usual code, while the handler waits for it with a time-out. When the child cannot finish (a
// lock held at the moment of the crash, a heap too damaged to allocate from), the handler
// appends a minimal report itself with write(2) and backtrace_symbols_fd(), built from text
// prepared in advance (SetCrashFallback). Then the signal is raised again with its default
// action, so the exit status and any core dump are those of the original error.
//
// An uncaught exception needs no such care: std::terminate runs as ordinary code, so the report
// is written directly before the previous terminate handler prints the exception and aborts.
#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::platform {

enum class CrashKind { FatalSignal, UncaughtException };

struct FatalError {
  CrashKind Kind = CrashKind::FatalSignal;
  // "SIGSEGV (Segmentation fault: address not mapped) at address 0x10", or the exception's
  // type and message.
  std::string Text;
  std::vector<void*> Stack;  // innermost first, from the faulting or throwing function on
  pid_t ProcessId = 0;       // the crashed process, not the forked reporter
  pid_t ThreadId = 0;
};

struct CrashCallbacks {
  // Asked first at every fatal error; false means no report at all. Unset means true.
  std::function<bool()> MayReport;
  // Writes the report; returns false when it could not. For a signal it runs in the forked
  // child, so it may allocate and lock but must not expect to change the crashed process.
  std::function<bool(const FatalError&)> WriteReport;
};

// What the signal handler writes on its own when the full report fails. Empty Path: nothing.
struct CrashFallback {
  std::string Path;
  std::string Header;   // everything before the "Time:" line
  std::string Trailer;  // everything after the stack
};

inline constexpr std::chrono::milliseconds kDefaultReporterTimeout{15000};

// Installs the signal and terminate handlers once (later calls only replace the callbacks) and
// gives the calling thread - the main thread - an alternate signal stack, so that even a stack
// overflow there is reported.
void InstallCrashHandlers(CrashCallbacks callbacks);
void SetCrashFallback(CrashFallback fallback);
// How long the signal handler waits for the forked reporter before writing the fallback.
void SetCrashReporterTimeout(std::chrono::milliseconds timeout);

// Output a component holds in memory and must not lose when the program dies: each registered
// function runs first at a fatal signal (inside the handler, so it may only write(2) memory it
// already holds, without locks or allocation) and at an uncaught exception. At most
// kMaxCrashFlushes at once; AddCrashFlush returns false when all are taken.
using CrashFlushFunction = void (*)(void* context) noexcept;
inline constexpr int kMaxCrashFlushes = 8;
bool AddCrashFlush(CrashFlushFunction flush, void* context);
void RemoveCrashFlush(CrashFlushFunction flush, void* context);

// The return addresses of another thread of this process, taken by that thread itself in a
// handler of StackRequestSignal(). False when it does not answer within the timeout (blocked
// signals, stopped in the kernel). A slow system call of that thread may see EINTR.
bool CaptureThreadStack(pthread_t thread, std::chrono::milliseconds timeout, std::vector<void*>& frames);
// The real-time signal reserved for CaptureThreadStack; nothing else may use it.
int StackRequestSignal();

}  // namespace quorvel::platform
