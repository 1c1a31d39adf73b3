// Replays a fuzz target's corpus without libFuzzer: every file of the folders
// (or the files) named on the command line is handed to the target once, in
// name order. A crash or sanitizer report ends the run with the file named
// just before it. Files listed in fuzz/known_failing (or the file that
// ZIMG_FUZZ_KNOWN_FAILING names) are skipped.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

namespace fs = std::filesystem;

// First words of fuzz/known_failing: corpus files as <target>/<name>.
std::set<std::string> known_failing_files() {
  std::set<std::string> files;
  std::ifstream list(fuzz::known_failing_path());
  std::string line;
  while (std::getline(list, line)) {
    std::istringstream words(line);
    std::string path;
    if ((words >> path) && path[0] != '#') files.insert(path);
  }
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  const std::set<std::string> skipped = known_failing_files();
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

  size_t replayed = 0, known = 0;
  for (const auto &path : inputs) {
    const std::string name = path.parent_path().filename().string() + "/" + path.filename().string();
    if (skipped.count(name)) {
      std::printf("skipped (known failing): %s\n", name.c_str());
      ++known;
      continue;
    }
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
  std::printf("%zu inputs replayed, %zu known failing skipped\n", replayed, known);
  if (replayed == 0 && known == 0) {
    std::fprintf(stderr, "no inputs found\n");
    return 1;
  }
  return 0;
}
