#pragma once
// What the engine tests share: a command's output, the process table as command lines, and a
// port held by another program.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A listener on 127.0.0.1:port, as another program holding it; -1 when the port is taken already.
inline int HoldPort(int port) {
  int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(blocker, 1) != 0) {
    ::close(blocker);
    return -1;
  }
  return blocker;
}

}  // namespace quorvel::testing
