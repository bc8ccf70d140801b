#pragma once
// Call stacks of the running program with function names, for crash and freeze reports.
// Names come from the dynamic symbol table (the program is linked with -rdynamic) and, for
// functions it does not export, from the ELF symbol table of the module file when it has one.
#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::platform {

inline constexpr int kMaxStackFrames = 64;

struct StackFrame {
  uintptr_t Address = 0;
  std::string Function;  // demangled; "" when no symbol covers the address
  uintptr_t FunctionOffset = 0;
  std::string Module;  // file of the executable or shared object; "" when unmapped
  uintptr_t ModuleOffset = 0;
};

// Return addresses of the calling thread, innermost first, without this function's own frame
// and without the skipFrames frames above it.
std::vector<void*> CaptureStack(int skipFrames = 0);

// Calls: every address is a return address. Interrupted: the first one is where a signal
// stopped the thread (the faulting instruction), the others return addresses.
enum class StackOrigin { Calls, Interrupted };

// Not async-signal-safe (allocates, reads files): call it outside signal handlers.
std::vector<StackFrame> SymbolizeStack(const std::vector<void*>& addresses, StackOrigin origin = StackOrigin::Calls);

// "quorvel::TFoo::Bar() + 0x1c (/opt/quorvel/quorvel)", or "?? (/lib/x.so + 0x1234)".
std::string FormatStackFrame(const StackFrame& frame);

// A mangled C++ name in readable form; the name itself when it is not a mangled name.
std::string Demangle(const char* name);

}  // namespace quorvel::platform
