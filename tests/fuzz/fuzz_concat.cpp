// libFuzzer target: joining the chunks a remote worker uploaded into one track. The input
// is up to four chunk files separated by "\n--chunk--\n", each written to a file of its own;
// Concat joins them with and without HDR boxes. Joining never crashes, whatever the chunks
// hold, and a join that succeeds wrote a file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "mp4/concat.h"

namespace fs = std::filesystem;
using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("brindel-fuzz-concat-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  constexpr std::string_view kSep = "\n--chunk--\n";
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> chunks;
  while (chunks.size() < 4) {
    size_t at = chunks.size() == 3 ? std::string_view::npos : in.find(kSep);
    std::string name = (dir / ("chunk" + std::to_string(chunks.size()) + ".mp4")).string();
    std::ofstream(name, std::ios::binary | std::ios::trunc) << in.substr(0, at);
    chunks.push_back(name);
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + kSep.size());
  }
  const std::string dest = (dir / "joined.mp4").string();
  static const std::vector<uint8_t> hdr =
      mp4::hdrBoxes("G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "1000,400");
  for (bool withHdr : {false, true}) {
    std::error_code ec;
    fs::remove(dest, ec);
    auto r = mp4::concat(dest, chunks, withHdr ? std::span<const uint8_t>(hdr) : std::span<const uint8_t>());
    if (r && !fs::exists(dest)) std::abort();
  }
  return 0;
}
