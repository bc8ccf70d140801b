// Prints the volume serial of the file system holding its argument, so that a test can ask as
// another (unprivileged) user.
#include <cstdio>

#include "platform/MachineInfo.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::printf("%u\n", quorvel::platform::VolumeSerialOf(argv[1]));
  return 0;
}
