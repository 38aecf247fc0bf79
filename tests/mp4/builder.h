// Hand-made fragmented MP4 bytes for tests and benchmarks: every box the index and
// the join read, with just the fields they look at.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace brindel::mp4::testing {

using Bytes = std::vector<uint8_t>;

struct W {
  Bytes b;
  W& u8(uint32_t v) {
    b.push_back(uint8_t(v));
    return *this;
  }
  W& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  W& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  W& u64(uint64_t v) { return u32(uint32_t(v >> 32)).u32(uint32_t(v)); }
  W& str(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  W& raw(const Bytes& r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  W& zeros(size_t n) {
    b.insert(b.end(), n, 0);
    return *this;
  }
  operator Bytes() const { return b; }
};

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes box(std::string_view type, const Bytes& body) {
  return W().u32(uint32_t(body.size() + 8)).str(type).raw(body);
}
inline Bytes box64(std::string_view type, const Bytes& body) {
  return W().u32(1).str(type).u64(body.size() + 16).raw(body);
}
inline Bytes box(std::string_view type, std::initializer_list<Bytes> kids) { return box(type, cat(kids)); }
// Version byte and 24 flag bits, then the rest of the body.
inline Bytes full(std::string_view type, uint8_t version, uint32_t flags, const Bytes& rest) {
  return box(type, W().u8(version).u8(flags >> 16).u8(flags >> 8).u8(flags).raw(rest));
}

inline Bytes ftyp() { return box("ftyp", W().str("isom").u32(512).str("isomiso6mp41")); }

// The fixed 78 bytes of a visual sample entry, then its boxes.
inline Bytes visualEntry(std::string_view type, int w, int h, const Bytes& kids) {
  W e;
  e.zeros(6).u16(1).zeros(16).u16(uint32_t(w)).u16(uint32_t(h)).u32(0x00480000).u32(0x00480000).u32(0).u16(1);
  e.zeros(32).u16(0x18).u16(0xFFFF);
  return box(type, e.raw(kids));
}
// The fixed 28 bytes of an audio sample entry, then its boxes.
inline Bytes audioEntry(std::string_view type, int channels, const Bytes& kids) {
  W e;
  e.zeros(6).u16(1).zeros(8).u16(uint32_t(channels)).u16(16).u32(0).u32(48000u << 16);
  return box(type, e.raw(kids));
}
inline Bytes avcC(uint8_t profile, uint8_t compat, uint8_t level, const Bytes& extra = {}) {
  return box("avcC", W().u8(1).u8(profile).u8(compat).u8(level).u8(0xFF).u8(0xE0).raw(extra));
}

struct Track {
  uint32_t timescale = 12800;
  std::string handler = "vide";
  Bytes entry;                 // the first sample entry
  uint32_t trexDuration = 0;   // 0: no mvex at all
  bool mdhdV1 = false;
};

inline Bytes moov(const Track& t) {
  Bytes mdhd = t.mdhdV1 ? full("mdhd", 1, 0, W().u64(0).u64(0).u32(t.timescale).u64(0).u32(0))
                        : full("mdhd", 0, 0, W().u32(0).u32(0).u32(t.timescale).u32(0).u32(0));
  Bytes hdlr = full("hdlr", 0, 0, W().u32(0).str(t.handler).zeros(12).u8(0));
  Bytes stsd = full("stsd", 0, 0, W().u32(1).raw(t.entry));
  Bytes stbl = box("stbl", {stsd, full("stts", 0, 0, W().u32(0)), full("stsc", 0, 0, W().u32(0)),
                            full("stsz", 0, 0, W().u32(0).u32(0)), full("stco", 0, 0, W().u32(0))});
  Bytes minf = box("minf", {full("vmhd", 0, 1, W().zeros(8)), stbl});
  Bytes trak = box("trak", {full("tkhd", 0, 3, W().zeros(80)), box("mdia", {mdhd, hdlr, minf})});
  Bytes mvhd = full("mvhd", 0, 0, W().zeros(96));
  if (t.trexDuration == 0) return box("moov", {mvhd, trak});
  Bytes trex = full("trex", 0, 0, W().u32(1).u32(1).u32(t.trexDuration).u32(0).u32(0));
  return box("moov", {mvhd, trak, box("mvex", {trex})});
}

struct Frag {
  uint32_t sequence = 1;
  uint64_t start = 0;
  bool tfdtV1 = true;
  std::vector<uint32_t> durations = {};  // per-sample durations (trun flag 0x100)
  std::vector<int32_t> offsets = {};    // composition offsets (0x800), one per sample when set
  bool signedOffsets = true;        // trun version 1
  uint32_t samples = 0;             // with no durations: this many samples of the default
  uint32_t tfhdDuration = 0;        // 0: no default in tfhd
  size_t mdat = 100;                // payload bytes; SIZE_MAX: no mdat
};

inline Bytes moof(const Frag& f) {
  W tf;
  uint32_t tfhdFlags = 0x020000;  // default-base-is-moof
  tf.u32(1);
  if (f.tfhdDuration) {
    tfhdFlags |= 0x08;
    tf.u32(f.tfhdDuration);
  }
  Bytes tfhd = full("tfhd", 0, tfhdFlags, tf);
  Bytes tfdt = f.tfdtV1 ? full("tfdt", 1, 0, W().u64(f.start)) : full("tfdt", 0, 0, W().u32(uint32_t(f.start)));
  uint32_t flags = 0x01 | 0x200;
  if (!f.durations.empty()) flags |= 0x100;
  if (!f.offsets.empty()) flags |= 0x800;
  const size_t n = f.durations.empty() ? f.samples : f.durations.size();
  W tr;
  tr.u32(uint32_t(n)).u32(0);
  for (size_t i = 0; i < n; i++) {
    if (!f.durations.empty()) tr.u32(f.durations[i]);
    tr.u32(10);
    if (!f.offsets.empty()) tr.u32(uint32_t(f.offsets[i]));
  }
  Bytes trun = full("trun", f.signedOffsets ? 1 : 0, flags, tr);
  return box("moof", {full("mfhd", 0, 0, W().u32(f.sequence)), box("traf", {tfhd, tfdt, trun})});
}

inline Bytes mdat(size_t n) { return box("mdat", Bytes(n, 0xAB)); }
inline Bytes fragment(const Frag& f) { return f.mdat == SIZE_MAX ? moof(f) : cat({moof(f), mdat(f.mdat)}); }

// An H.264 track of 320x180 at timescale 12800.
inline Track avcTrack(uint32_t trex = 0) {
  Track t;
  t.entry = visualEntry("avc1", 320, 180, avcC(0x64, 0x00, 0x28));
  t.trexDuration = trex;
  return t;
}

}  // namespace brindel::mp4::testing
