// The framing of the picture subtitle targets: the fuzz input is a run of packets, each
// two bytes of length (big-endian), one byte of presentation time and one of duration
// (in tenths of a second), then its bytes. The seeds are framed the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "subs/bitmap.h"

namespace subsfuzz {

inline std::vector<brindel::subs::Packet> packets(std::string_view in) {
  std::vector<brindel::subs::Packet> out;
  while (in.size() >= 4) {
    size_t len = size_t(uint8_t(in[0])) << 8 | uint8_t(in[1]);
    double pts = uint8_t(in[2]) / 10.0, dur = uint8_t(in[3]) / 10.0;
    in.remove_prefix(4);
    len = std::min(len, in.size());
    out.push_back({pts, dur, std::string(in.substr(0, len))});
    in.remove_prefix(len);
  }
  return out;
}

inline std::string frame(double pts, double dur, const std::string& data) {
  std::string s;
  s += char(data.size() >> 8 & 0xFF);
  s += char(data.size() & 0xFF);
  s += char(uint8_t(pts * 10));
  s += char(uint8_t(dur * 10));
  return s + data;
}

// What every event of a decoder holds: a box of 1 to 8192 pixels each way on the canvas,
// and its picture.
inline bool sound(const brindel::subs::ImageEvent& e) {
  using brindel::subs::kMaxPicture;
  return e.W >= 1 && e.H >= 1 && e.W <= kMaxPicture && e.H <= kMaxPicture && e.X >= 0 && e.Y >= 0 &&
         e.X + e.W <= kMaxPicture && e.Y + e.H <= kMaxPicture && !e.png.empty();
}

}  // namespace subsfuzz
