// A caller of the run-as machinery in a process of its own, so that a test running as root can
// start it as an unprivileged user and watch every process while it types a password.
// Arguments: sudo|su, the account, the file holding the password, the program and its arguments.
// Prints the start result ("started" or "failed <code>: <reason>") and the program's exit code.
#include <cstdio>
#include <fstream>
#include <string>

#include "platform/PrivateFile.h"
#include "platform/ProcessEnvironment.h"
#include "platform/RunAs.h"

using namespace quorvel::platform;

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  RunAsOptions options;
  options.tool = std::string(argv[1]) == "su" ? RunAsTool::Su : RunAsTool::Sudo;
  options.user = argv[2];
  options.program = argv[4];
  for (int i = 5; i < argc; ++i) options.arguments.push_back(argv[i]);
  options.environment = CleanRunAsEnvironment(ProcessEnvironment::Instance().Snapshot(), {});
  std::string password;
  {
    std::ifstream file(argv[3]);
    std::getline(file, password);
  }
  RunAsProcess process;
  int error = process.Start(options, password);
  if (!password.empty()) {
    std::printf("password not wiped\n");
    return 5;
  }
  if (error != 0) {
    std::printf("failed %d: %s\n", error, process.FailureReason().c_str());
    return 1;
  }
  std::optional<ExitStatus> status = process.Wait();
  std::printf("started\nexit %d\n", status && status->exited ? status->code : -1);
  return 0;
}
