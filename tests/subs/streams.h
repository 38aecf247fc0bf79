// Picture subtitle streams built byte by byte from their published layouts: PGS segments,
// display sets and ".sup" files, and DVD subpicture units with their run-length fields.
// For the tests, the seeds of the fuzz targets and the benchmarks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace substreams {

inline void put16(std::string& s, unsigned v) {
  s += char(v >> 8 & 0xFF);
  s += char(v & 0xFF);
}

// ---- PGS ----

// One segment as packets carry it: type, payload size, payload.
inline std::string segment(uint8_t type, const std::string& payload) {
  std::string s(1, char(type));
  put16(s, unsigned(payload.size()));
  return s + payload;
}

struct CompObject {
  unsigned id = 0;
  unsigned x = 0, y = 0;
  bool cropped = false;
  unsigned cx = 0, cy = 0, cw = 0, ch = 0;
};

// A presentation composition segment of a frame w × h.
inline std::string pcs(unsigned w, unsigned h, uint8_t state, const std::vector<CompObject>& objs,
                       unsigned number = 0) {
  std::string p;
  put16(p, w);
  put16(p, h);
  p += char(0x10);  // frame rate
  put16(p, number);
  p += char(state);
  p += char(0);  // palette update
  p += char(0);  // palette id
  p += char(objs.size());
  for (const auto& o : objs) {
    put16(p, o.id);
    p += char(0);  // window
    p += char(o.cropped ? 0x80 : 0);
    put16(p, o.x);
    put16(p, o.y);
    if (o.cropped) {
      put16(p, o.cx);
      put16(p, o.cy);
      put16(p, o.cw);
      put16(p, o.ch);
    }
  }
  return segment(0x16, p);
}

struct Entry {
  uint8_t id, y, cr, cb, a;
};
inline std::string pds(std::initializer_list<Entry> entries) {
  std::string p = {0, 0};
  for (const auto& e : entries) p += {char(e.id), char(e.y), char(e.cr), char(e.cb), char(e.a)};
  return segment(0x14, p);
}

// An object definition: a first fragment (flags 0x80, with 0x40 when it is also the last)
// carries the size; further fragments only data.
inline std::string ods(unsigned id, unsigned w, unsigned h, const std::string& rle, uint8_t flags = 0xC0) {
  std::string p;
  put16(p, id);
  p += char(0);  // version
  p += char(flags);
  if (flags & 0x80) {
    unsigned len = unsigned(rle.size()) + 4;
    p += {char(len >> 16 & 0xFF), char(len >> 8 & 0xFF), char(len & 0xFF)};
    put16(p, w);
    put16(p, h);
  }
  return segment(0x15, p + rle);
}

inline std::string wds(unsigned x, unsigned y, unsigned w, unsigned h) {
  std::string p = {1, 0};
  put16(p, x);
  put16(p, y);
  put16(p, w);
  put16(p, h);
  return segment(0x17, p);
}

inline std::string endSet() { return segment(0x80, ""); }

// One line of a run of n pixels of entry c (long forms as needed), then end of line.
inline std::string rleRun(unsigned n, uint8_t c) {
  std::string s;
  if (c == 0) {
    s += char(0);
    if (n < 64) s += char(n);
    else s += {char(0x40 | n >> 8), char(n & 0xFF)};
  } else {
    s += char(0);
    if (n < 64) s += {char(0x80 | n), char(c)};
    else s += {char(0xC0 | n >> 8), char(n & 0xFF), char(c)};
  }
  return s;
}
inline std::string rleEOL() { return std::string(2, '\0'); }
// w × h pixels of entry c.
inline std::string rleRect(unsigned w, unsigned h, uint8_t c) {
  std::string s;
  for (unsigned y = 0; y < h; ++y) s += rleRun(w, c) + rleEOL();
  return s;
}

// A display set showing one w × h rectangle of entry 1 (opaque white) at (x, y) of a
// fw × fh frame, as one packet's bytes.
inline std::string showRect(unsigned fw, unsigned fh, unsigned x, unsigned y, unsigned w, unsigned h,
                            unsigned number = 0) {
  return pcs(fw, fh, 0x80, {{0, x, y}}, number) + wds(x, y, w, h) + pds({{1, 235, 128, 128, 255}}) +
         ods(0, w, h, rleRect(w, h, 1)) + endSet();
}
// The display set that clears the screen.
inline std::string clearSet(unsigned fw, unsigned fh, unsigned number = 0) {
  return pcs(fw, fh, 0, {}, number) + wds(0, 0, fw, fh) + endSet();
}

// A ".sup" file: every segment of each display set behind "PG" and its times (90 kHz).
struct TimedSet {
  double pts;
  std::string set;
};
inline std::string supFile(const std::vector<TimedSet>& sets) {
  std::string out;
  for (const auto& ts : sets) {
    const uint32_t t = uint32_t(ts.pts * 90000 + 0.5);
    for (size_t i = 0; i + 3 <= ts.set.size();) {
      size_t len = size_t(uint8_t(ts.set[i + 1])) << 8 | uint8_t(ts.set[i + 2]);
      out += "PG";
      out += {char(t >> 24), char(t >> 16 & 0xFF), char(t >> 8 & 0xFF), char(t & 0xFF), 0, 0, 0, 0};
      out += ts.set.substr(i, 3 + len);
      i += 3 + len;
    }
  }
  return out;
}

// Cues as a SubRip file would time them, each a white box on a 720 × 480 frame.
struct TimedBox {
  double start, end;
  unsigned x, y, w, h;
};
// A ".sup" file showing each cue's box from its start and clearing it at its end.
inline std::string supOf(const std::vector<TimedBox>& cues) {
  std::vector<TimedSet> sets;
  unsigned n = 0;
  for (const auto& c : cues) {
    sets.push_back({c.start, showRect(720, 480, c.x, c.y, c.w, c.h, n++)});
    sets.push_back({c.end, clearSet(720, 480, n++)});
  }
  return supFile(sets);
}

// ---- DVD ----

// Nibbles, high first, padded to whole bytes at the end of each row.
struct Nibbles {
  std::string bytes;
  bool half = false;
  void put(unsigned v) {
    if (!half) bytes += char((v & 0xF) << 4);
    else bytes.back() = char(uint8_t(bytes.back()) | (v & 0xF));
    half = !half;
  }
  void align() { half = false; }
  // A run of n (1 to 255) pixels of value c, in the shortest code.
  void run(unsigned n, unsigned c) {
    unsigned code = n << 2 | c;
    int count = n < 4 ? 1 : n < 16 ? 2 : n < 64 ? 3 : 4;
    for (int k = count - 1; k >= 0; --k) put(code >> (4 * k));
  }
  // The rest of the row in value c.
  void rest(unsigned c) {
    for (unsigned v : {0u, 0u, 0u, c}) put(v);
  }
};

// One field of an area of width w: on every row, `left` pixels of value 0, then `n` of
// value 1, then the rest of the row in value 0.
inline std::string dvdField(unsigned rows, unsigned left, unsigned n) {
  Nibbles nb;
  for (unsigned r = 0; r < rows; ++r) {
    if (left) nb.run(left, 0);
    if (n) nb.run(n, 1);
    nb.rest(0);
    nb.align();
  }
  return nb.bytes;
}

struct DVDUnit {
  unsigned x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  std::string top, bottom;            // field data
  uint8_t colours[2] = {0x32, 0x10};  // value 3, 2 | 1, 0: palette indices
  uint8_t contrast[2] = {0xFF, 0xF0};  // values 3, 2, 1 opaque, 0 transparent
  int startDelay = 0;                 // ticks of 1024/90000 s; -1: no start command
  int stopDelay = -1;                 // -1: no stop command
  bool area = true;
  bool offsets = true;
  bool zeroTop = false;               // writes a top field offset of 0
};

// A subpicture unit: size, control offset, the two fields, then a control sequence with
// colours, contrast, area, field offsets and start, and one with the stop when asked.
inline std::string dvdUnit(const DVDUnit& u) {
  std::string body;
  const unsigned topAt = 4, bottomAt = 4 + unsigned(u.top.size());
  body += u.top + u.bottom;
  const unsigned ctl = 4 + unsigned(body.size());
  std::string seq1;
  seq1 += {0x03, char(u.colours[0]), char(u.colours[1])};
  seq1 += {0x04, char(u.contrast[0]), char(u.contrast[1])};
  if (u.area)
    seq1 += {0x05, char(u.x1 >> 4), char((u.x1 & 0xF) << 4 | u.x2 >> 8), char(u.x2 & 0xFF), char(u.y1 >> 4),
             char((u.y1 & 0xF) << 4 | u.y2 >> 8), char(u.y2 & 0xFF)};
  if (u.offsets) {
    seq1 += char(0x06);
    put16(seq1, u.zeroTop ? 0 : topAt);
    put16(seq1, bottomAt);
  }
  if (u.startDelay >= 0) seq1 += char(0x01);
  seq1 += char(0xFF);
  const unsigned seq2At = ctl + 4 + unsigned(seq1.size());
  std::string ctlBytes;
  put16(ctlBytes, u.startDelay >= 0 ? unsigned(u.startDelay) : 0);
  put16(ctlBytes, u.stopDelay >= 0 ? seq2At : ctl);
  ctlBytes += seq1;
  if (u.stopDelay >= 0) {
    put16(ctlBytes, unsigned(u.stopDelay));
    put16(ctlBytes, seq2At);
    ctlBytes += {0x02, char(0xFF)};
  }
  std::string unit;
  put16(unit, unsigned(4 + body.size() + ctlBytes.size()));
  put16(unit, ctl);
  return unit + body + ctlBytes;
}

}  // namespace substreams
