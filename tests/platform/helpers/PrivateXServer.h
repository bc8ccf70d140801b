#pragma once
// An X server of the test's own: Xvfb picks a free display number and writes it to our pipe.
// With -terminate it ends by itself once our connection closes at exit (GDK ends the process when
// its server vanishes under it), and the reaper collects it then.
#include <unistd.h>

#include <string>

#include "platform/ChildProcess.h"
#include "platform/CommandLine.h"

namespace quorvel::testing {

// ":N", or "" when Xvfb is not installed or did not start.
inline std::string StartPrivateXServer(const std::string& screen) {
  std::string xvfb = platform::SearchProgramInPath("Xvfb");
  if (xvfb.empty()) return "";
  platform::ChildProcessOptions options;
  options.program = xvfb;
  options.arguments = {"-displayfd", "1", "-nolisten", "tcp", "-terminate", "-screen", "0", screen};
  options.output = platform::StreamMode::Pipe;
  options.error = platform::StreamMode::Null;
  platform::ChildProcess server;
  if (server.Start(options) != 0) return "";
  std::string number;
  char c;
  while (::read(server.Output().Get(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) return "";
  server.Detach();
  return ":" + number;
}

}  // namespace quorvel::testing
