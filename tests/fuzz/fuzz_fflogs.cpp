// libFuzzer target: what ffmpeg and ffprobe print about a file someone else made, read by
// the normalisation and subtitle steps: the loudness measurement, scene cuts, black and
// silent stretches, cropdetect's rectangles, idet's counts, the momentary loudness levels
// file, ffprobe's packet listings of a subtitle stream (cut from ffmpeg's copy of it) and
// a DVD stream's palette. Byte 0 picks the reader; the rest is its input. Each reading
// ends without undefined behaviour and gives values within their ranges.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "norm/analysis.h"
#include "norm/audio.h"
#include "norm/levels.h"
#include "norm/scenes.h"
#include "subs/read.h"

namespace fs = std::filesystem;
using namespace brindel;

namespace {

// The input split at its first NUL byte.
std::pair<std::string_view, std::string_view> halves(std::string_view in) {
  size_t z = in.find('\0');
  if (z == std::string_view::npos) return {in, {}};
  return {in.substr(0, z), in.substr(z + 1)};
}

void scenes(std::string_view in) {
  for (double d : {0.0, 12.5, 7200.0}) {
    auto m = norm::parseScenes(in, d);
    for (const auto& c : m.cuts)
      if (!std::isfinite(c[0]) || !std::isfinite(c[1])) std::abort();
  }
}

void idet(std::string_view in) {
  auto s = norm::idetTotals(in);
  if (!(s.share >= 0 && s.share <= 1) || !(s.agreement >= 0 && s.agreement <= 1)) std::abort();
}

void levels(std::string_view in) {
  static const fs::path p = fs::temp_directory_path() / ("brindel-fuzz-levels-" + std::to_string(::getpid()) + ".txt");
  std::ofstream(p, std::ios::binary | std::ios::trunc) << in;
  (void)norm::readLevels(p.string());
}

void listing(std::string_view in) {
  auto [a, b] = halves(in);
  (void)subs::packetsFromListing(a, b);
  if (auto ps = subs::cutPackets(a, b))
    for (const auto& p : *ps)
      if (p.data.size() > b.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: (void)norm::parseLoudness(in); break;
    case 1: scenes(in); break;
    case 2: (void)norm::lastCrop(in); break;
    case 3: idet(in); break;
    case 4: levels(in); break;
    case 5: listing(in); break;
    default: (void)subs::paletteFromProbe(in); break;
  }
  return 0;
}
