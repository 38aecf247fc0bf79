/*
 * Builds codec strings and an AAC channel count from the raw bodies of decoder configuration
 * boxes. The HEVC and AV1 functions pick fixed bytes apart directly. The two esds functions share
 * decoderConfig, which walks nested descriptors down to the object type and the decoder-specific
 * bytes, handed out as views into the caller's buffer. Input too short to read gives an empty
 * string or 0 instead of an error.
 */
#include "mp4/codec.h"

#include <fmt/format.h>

#include "mp4/box.h"

namespace brindel::mp4 {

std::string hevcCodec(std::string_view entryType, std::span<const uint8_t> b) {
  if (b.size() < 13) return {};
  const uint8_t p = b[1];
  const unsigned space = p >> 6;
  const bool tier = p & 0x20;
  const unsigned profile = p & 0x1F;
  const uint32_t compat = be32(&b[2]);
  // The string carries the 32 compatibility flags in reverse bit order: 0x20000000 has only bit 29
  // set, which moves to bit 2 and prints as 4.
  uint32_t reversed = 0;
  for (int i = 0; i < 32; i++)
    if (compat & (uint32_t(1) << i)) reversed |= uint32_t(1) << (31 - i);
  std::string s(entryType);
  s += '.';
  if (space != 0) s += static_cast<char>('A' + space - 1);
  s += fmt::format("{}.{:X}.{}{}", profile, reversed, tier ? 'H' : 'L', b[12]);
  // Trailing zero constraint bytes are left out: B0 00 00 00 00 00 gives last = 0 and prints just
  // ".B0", while six zero bytes leave last at -1 and print nothing.
  int last = -1;
  for (int i = 0; i < 6; i++)
    if (b[6 + i] != 0) last = i;
  for (int i = 0; i <= last; i++) s += fmt::format(".{:X}", b[6 + i]);
  return s;
}

std::string av1Codec(std::span<const uint8_t> b) {
  if (b.size() < 4) return {};
  const unsigned profile = b[1] >> 5;
  const unsigned level = b[1] & 0x1F;
  const char tier = (b[2] & 0x80) ? 'H' : 'M';
  int depth = 8;
  // Twelve bits needs both flags; 0x20 without 0x40 still leaves the depth at 8.
  if ((b[2] & 0x40) && (b[2] & 0x20)) depth = 12;
  else if (b[2] & 0x40) depth = 10;
  return fmt::format("av01.{}.{:02}{}.{:02}", profile, level, tier, depth);
}

namespace {

struct Descriptor {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> rest;
};

// tag, length in up to four 7-bit groups, content cut to what is left.
Descriptor readDescriptor(std::span<const uint8_t> b) {
  Descriptor d;
  // The default tag 0 matches none of the tags the callers test for, so a cut descriptor is
  // refused there.
  if (b.size() < 2) return d;
  d.tag = b[0];
  size_t i = 1;
  uint64_t len = 0;
  for (int k = 0; k < 4 && i < b.size(); k++) {
    const uint8_t c = b[i++];
    // For example, the bytes 81 02 give 1 << 7 | 2 = 130.
    len = len << 7 | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  const size_t n = static_cast<size_t>(std::min<uint64_t>(len, b.size() - i));
  d.content = b.subspan(i, n);
  d.rest = b.subspan(i + n);
  return d;
}

}  // namespace

namespace {

// The decoder configuration of an esds body: its object type and the decoder-specific
// info (for AAC the AudioSpecificConfig; empty when absent). False when the body cannot
// be read that far.
bool decoderConfig(std::span<const uint8_t> b, uint8_t& objectType, std::span<const uint8_t>& specific) {
  if (b.size() < 4) return false;
  b = b.subspan(4);  // version and flags
  Descriptor es = readDescriptor(b);
  if (es.tag != 3 || es.content.size() < 3) return false;
  const uint8_t flags = es.content[2];
  // The optional fields come in this order, and each moves p past itself so that the next
  // descriptor starts at p.
  auto p = es.content.subspan(3);
  if (flags & 0x80) {  // depends on another stream
    if (p.size() < 2) return false;
    p = p.subspan(2);
  }
  if (flags & 0x40) {  // URL
    if (p.empty()) return false;
    const size_t n = p[0];
    if (1 + n > p.size()) return false;
    p = p.subspan(1 + n);
  }
  if (flags & 0x20) {  // OCR stream
    if (p.size() < 2) return false;
    p = p.subspan(2);
  }
  Descriptor dc = readDescriptor(p);
  // Thirteen fixed bytes precede the nested descriptor, so this also keeps subspan(13) in range.
  if (dc.tag != 4 || dc.content.size() <= 12) return false;
  objectType = dc.content[0];
  Descriptor ds = readDescriptor(dc.content.subspan(13));
  specific = ds.tag == 5 ? ds.content : std::span<const uint8_t>{};
  return true;
}

// Reads an AudioSpecificConfig bit by bit, most significant first.
struct Bits {
  std::span<const uint8_t> b;
  size_t at = 0;
  bool get(unsigned n, unsigned& v) {
    // On failure neither v nor the position changes.
    if (at + n > b.size() * 8) return false;
    v = 0;
    for (unsigned i = 0; i < n; i++, at++) v = v << 1 | ((b[at / 8] >> (7 - at % 8)) & 1);
    return true;
  }
};

}  // namespace

std::string esdsCodec(std::span<const uint8_t> b) {
  uint8_t objectType = 0;
  std::span<const uint8_t> specific;
  if (!decoderConfig(b, objectType, specific)) return {};
  if (objectType != 0x40) return fmt::format("mp4a.{:02X}", objectType);
  if (specific.empty()) return "mp4a.40.2";
  const auto& ds = specific;
  unsigned aot = ds[0] >> 3;
  // Type 31 is an escape: six more bits, split over two bytes, are added to 32. F9 40 gives 32 +
  // (1 * 8 + 2) = 42.
  if (aot == 31 && ds.size() >= 2) aot = 32 + ((ds[0] & 7) * 8 + (ds[1] >> 5));
  return fmt::format("mp4a.40.{}", aot);
}

int esdsChannels(std::span<const uint8_t> b) {
  uint8_t objectType = 0;
  std::span<const uint8_t> specific;
  if (!decoderConfig(b, objectType, specific) || objectType != 0x40) return 0;
  Bits r{specific};
  unsigned aot = 0, freq = 0, conf = 0, skip = 0;
  // The fields are packed without padding, so the escape bits must be consumed even though unused.
  // 12 10 reads as type 2, frequency index 4, configuration 2: two channels.
  if (!r.get(5, aot) || (aot == 31 && !r.get(6, skip))) return 0;
  if (!r.get(4, freq) || (freq == 15 && !r.get(24, skip))) return 0;
  if (!r.get(4, conf)) return 0;
  // 0: the layout is in a program config element; 8-10 are reserved.
  static constexpr int kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};
  return kChannels[conf];
}

}  // namespace brindel::mp4
