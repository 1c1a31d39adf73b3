// Replays a fuzz target's corpus without libFuzzer: every file of the folders
// (or the files) named on the command line is handed to the target once, in
// name order. A crash or sanitizer report ends the run with the file named
// just before it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto &entry : fs::directory_iterator(arg))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());

  size_t replayed = 0;
  for (const auto &path : inputs) {
    const std::string name = path.parent_path().filename().string() + "/" + path.filename().string();
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    std::printf("replaying %s (%zu bytes)\n", name.c_str(), data.size());
    std::fflush(stdout);
    // An exact-size copy, so that a read past the input trips the sanitizer.
    std::vector<uint8_t> exact(data);
    (void)LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    ++replayed;
  }
  std::printf("%zu inputs replayed\n", replayed);
  if (replayed == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  return 0;
}
