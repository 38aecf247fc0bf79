// The box reader shared by the index, the join and the retiming code. It runs over
// any ReaderAt: a file, or a box body already read into memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mp4/reader.h"

namespace brindel::mp4 {

// Bodies read whole into memory (a moov part, a moof, a sample entry) never exceed
// this; a larger box is refused rather than allocated.
inline constexpr int64_t kMaxBoxRead = 64 << 20;

struct Box {
  char typ[4] = {};
  int64_t start = 0;  // offset of the box's first byte
  int64_t hdr = 0;    // 8, or 16 with a 64-bit size
  int64_t size = 0;   // whole length, header included

  int64_t end() const { return start + size; }
  int64_t body() const { return start + hdr; }
  int64_t bodySize() const { return size - hdr; }
  std::string_view type() const { return {typ, 4}; }
  bool is(std::string_view t) const { return t.size() == 4 && std::memcmp(typ, t.data(), 4) == 0; }
};

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}

// One box header at `at`, checked against `end` (the end of its parent or of the file).
base::Result<Box> readBox(const ReaderAt& r, int64_t at, int64_t end);

// Calls fn for each box from `from` to `to`, each starting at the previous one's end,
// while at least 8 bytes remain. fn returns false to stop early. A header that cannot be
// read or does not fit ends the listing with its error, after the boxes before it were
// visited. Every box is at least 8 bytes long, so the listing always moves forward.
template <class F>
base::Result<void> children(const ReaderAt& r, int64_t from, int64_t to, F&& fn) {
  int64_t at = from;
  while (at <= to - 8) {
    auto b = readBox(r, at, to);
    if (!b) return std::unexpected(std::move(b.error()));
    if (!fn(*b)) return {};
    at = b->end();
  }
  return {};
}

// The first child of the given type, if any; listing errors are ignored.
std::optional<Box> firstChild(const ReaderAt& r, int64_t from, int64_t to, std::string_view type);

// The box's body, read whole (at most kMaxBoxRead bytes).
base::Result<std::vector<uint8_t>> readAll(const ReaderAt& r, const Box& b);
// The same into a buffer the caller reuses.
base::Result<void> readAllInto(const ReaderAt& r, const Box& b, std::vector<uint8_t>& out);
// The first min(n, body size) bytes of the body.
base::Result<std::vector<uint8_t>> readPrefix(const ReaderAt& r, const Box& b, size_t n);

// The bytes of a box's body within a buffer the box was listed from.
inline std::span<const uint8_t> bodyOf(std::span<const uint8_t> data, const Box& b) {
  return data.subspan(static_cast<size_t>(b.body()), static_cast<size_t>(b.bodySize()));
}

}  // namespace brindel::mp4
