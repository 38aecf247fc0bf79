// Runs one fuzz target over files (a crash input, a corpus folder), in builds without
// libFuzzer:  fuzz_replay <target> <file or folder>...   fuzz_replay --list
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_targets.h"  // generated: kTargets, the name and entry of every target

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 2 || std::strcmp(argv[1], "--list") == 0) {
    if (argc < 2) std::fprintf(stderr, "usage: fuzz_replay <target> <file or folder>...\n");
    for (auto& t : kTargets) std::printf("%s\n", t.name);
    return argc < 2 ? 2 : 0;
  }
  const FuzzTarget* target = nullptr;
  for (auto& t : kTargets)
    if (std::strcmp(t.name, argv[1]) == 0) target = &t;
  if (!target) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  int n = 0;
  auto run = [&](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), {});
    target->run(b.data(), b.size());
    n++;
  };
  for (int i = 2; i < argc; i++) {
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::directory_iterator(argv[i]))
        if (e.is_regular_file()) run(e.path());
    } else {
      run(argv[i]);
    }
  }
  std::printf("%d inputs ran\n", n);
  return 0;
}
