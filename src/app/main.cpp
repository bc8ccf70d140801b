// Program entry: register the crash reporter's queries, create the main module (which runs the
// whole start-up), run the event loop while the program is running, then the exit sequence.
#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/uConfigCheck.h"
#include "app/uCrashReporter.h"
#include "app/uMainModule.h"
#include "app/uStartupDialogs.h"
#include "platform/DesktopSession.h"
#include "platform/Dialogs.h"
#include "platform/EventLoop.h"
#include "platform/MachineInfo.h"
#include "platform/Paths.h"

namespace {

// The freeze watchdog for one scope, stopped on every way out of it.
class TFreezeWatch {
 public:
  explicit TFreezeWatch(quorvel::TCrashReporter& reporter) : reporter_(reporter) { reporter_.StartFreezeWatchdog(); }
  ~TFreezeWatch() { reporter_.StopFreezeWatchdog(); }
  TFreezeWatch(const TFreezeWatch&) = delete;
  TFreezeWatch& operator=(const TFreezeWatch&) = delete;

 private:
  quorvel::TCrashReporter& reporter_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  // A peer closing its socket must never end the program.
  ::signal(SIGPIPE, SIG_IGN);
  platform::SetProcessTitle("Quorvel");

  std::vector<std::string> arguments(argv, argv + argc);
  // The packager's check of http.ini starts nothing and needs no display.
  if (AsksForConfigCheck(arguments)) return RunConfigCheck(arguments, std::cout, std::cerr);
  auto& reporter = TCrashReporter::Instance();
  TdmMainModule* module = nullptr;
  reporter.SetPermissionQuery([&module] { return module ? module->Server->Ini.ExceptionLog.Start : true; });
  reporter.SetAttachedFilesQuery([](std::vector<std::string>& files) {
    files.clear();
    files.push_back(platform::ProgramFolder() + "/http.ini");
  });
  reporter.SetProgramVersion(QUORVEL_VERSION);
  reporter.InstallHandlers();

  // Real dialogs when a display is there; otherwise questions get their default answer, and
  // each box goes to stderr and, once it is open, to the log with the answer taken.
  platform::SetDialogProvider(platform::CreateDesktopDialogProvider([&module](const std::string& line) {
    if (module != nullptr && module->Server) module->Server->LogEvent(nullptr, 1, line);
  }));

  // Losing the display runs the normal shutdown; the process then ends from there.
  platform::SetDisplayLostHandler([&module] {
    platform::SetDialogProvider(std::make_shared<platform::HeadlessDialogProvider>([&module](const std::string& line) {
      if (module != nullptr && module->Server) module->Server->LogEvent(nullptr, 1, line);
    }));
    int code = 1;
    if (module != nullptr) {
      module->DisplayLost();
      code = module->ExitCode();
    }
    std::_Exit(code);
  });

  int exitCode = 0;
  try {
    TdmMainModule mainModule(arguments);
    module = &mainModule;
    platform::EventLoop::Main().SetHeartbeat([&reporter] { reporter.Heartbeat(); });
    {
      // Watched from before the start-up, so a service whose Start hangs is reported too.
      TFreezeWatch watch(reporter);
      if (mainModule.Create()) platform::EventLoop::Main().Run();
    }
    exitCode = mainModule.ExitCode();
    module = nullptr;
  } catch (const std::exception& error) {
    // The start-up reports its own failures; this is for what escapes before or after it, so the
    // user still reads a reason instead of an abort.
    module = nullptr;
    ShowStartupError(nullptr, std::string("Quorvel cannot start:\r\n") + error.what());
    exitCode = 1;
  }
  return exitCode;
}
