#pragma once
// What the engine tests share: a command's output, and the process table as command lines.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "../../app/ProjectFolderFixture.h"

namespace quorvel::testing {

// What command (run through the shell) wrote to its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
    ::pclose(pipe);
  }
  return output;
}

// The command lines of every process of this machine, one per line.
inline std::string AllCommandLines() {
  std::string all;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = proc ? ::readdir(proc) : nullptr) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string text = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    all += text + "\n";
  }
  if (proc) ::closedir(proc);
  return all;
}

}  // namespace quorvel::testing
