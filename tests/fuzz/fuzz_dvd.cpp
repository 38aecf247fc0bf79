// libFuzzer target: DVD subpicture units (framed as subs_packets.h says) on a frame whose
// size the first byte picks. Every event is a box of that frame with its picture, and
// lasts under a minute past its start delay.
#include <cstdlib>
#include <string_view>

#include "subs/bitmap.h"
#include "subs_packets.h"

using namespace brindel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static constexpr int kSizes[][2] = {{720, 480}, {720, 576}, {1920, 1080}, {0, 480}, {1, 1}, {9000, 480}};
  const auto& fs = kSizes[data[0] % 6];
  auto ps = subsfuzz::packets(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  subs::DVDPalette pal{};
  for (int i = 0; i < 16; ++i) pal[i] = subs::RGBA{uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7), 255};
  auto ev = subs::decodeDVD(ps, fs[0], fs[1], pal);
  if ((fs[0] < 1 || fs[0] > subs::kMaxPicture) && !ev.empty()) std::abort();
  for (const auto& e : ev) {
    if (!subsfuzz::sound(e) || e.X + e.W > fs[0] || e.Y + e.H > fs[1]) std::abort();
    // Start delays reach 65535 ticks (about 745 s); an end is at most 60 s past the
    // packet, or 10 s past the start.
    if (e.end > e.start + 60 + 1e-9 && e.end > e.start + 10 + 1e-9) std::abort();
  }
  return 0;
}
