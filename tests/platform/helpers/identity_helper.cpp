// Started as another account by the run-as tests: writes to the file named by its argument who it
// runs as, whatever was already waiting on its standard input, and its environment.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string text = "uid=" + std::to_string(::getuid()) + "\neuid=" + std::to_string(::geteuid()) + "\n";
  // Anything typed before this program ran (a password meant for the run-as tool) is here.
  ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  char buffer[256];
  ssize_t got = ::read(0, buffer, sizeof buffer);
  text += "stdin=" + (got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string()) + "\n";
  for (char** entry = environ; *entry; ++entry) text += std::string("env:") + *entry + "\n";
  for (int i = 2; i < argc; ++i) text += std::string("arg:") + argv[i] + "\n";
  std::string temporary = std::string(argv[1]) + ".part";
  FILE* file = std::fopen(temporary.c_str(), "w");
  if (!file) return 3;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return std::rename(temporary.c_str(), argv[1]) == 0 ? 0 : 4;
}
