// Runs inputs through a libFuzzer target once, without libFuzzer, so every build (whatever its
// compiler) replays the seed corpus and the inputs that once failed.
//
// Usage: <target>_replay PATH...  A PATH is a file or a folder, whose files are read in name order
// (README.md files are notes, not inputs). Fails when a PATH is missing or nothing was replayed;
// a failing input ends the run the way it ends the fuzzer (abort or a sanitizer report), after
// its name has been printed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

bool IsInput(const fs::directory_entry& entry) { return entry.is_regular_file() && entry.path().filename() != "README.md"; }

std::vector<fs::path> InputsOf(const fs::path& path) {
  if (!fs::is_directory(path)) return {path};
  std::vector<fs::path> inputs;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path))
    if (IsInput(entry)) inputs.push_back(entry.path());
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

void Replay(const fs::path& input) {
  std::ifstream in(input, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A buffer of exactly the input's size, as libFuzzer passes it, so a sanitizer build sees a read
  // past the end.
  const std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size()]);
  std::memcpy(data.get(), bytes.data(), bytes.size());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " FILE_OR_FOLDER...\n";
    return 2;
  }
  size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    if (!fs::exists(path)) {
      std::cerr << "replay: " << path.string() << " does not exist\n";
      return 1;
    }
    for (const fs::path& input : InputsOf(path)) {
      std::cout << "replay: " << input.string() << std::endl;  // names the input that fails
      Replay(input);
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::cerr << "replay: no inputs\n";
    return 1;
  }
  std::cout << "replay: " << replayed << " inputs, no failure\n";
  return 0;
}
