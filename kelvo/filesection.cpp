/*
 * Maps reads and writes of a piece onto the file spans it covers. Both walk the sections in order
 * and keep their position in locals, readAt() from any offset and write() from the piece's start.
 */
#include "kelvo/filesection.h"

#include <algorithm>
#include <cstring>

#include "kelvo/netx.h"

namespace kelvo::detail {

IoResult PieceSections::readAt(std::span<uint8_t> buf, int64_t off) const {
  size_t got = 0;
  int64_t start = 0;  // of the current section within the piece
  for (auto& s : sections) {
    if (got == buf.size()) break;
    int64_t end = start + s.length;
    int64_t pos = off + int64_t(got);
    // With sections of 10 and 20 bytes, off 15 skips the first (end 10) and reads the second from
    // inner 5.
    if (end > pos) {
      int64_t inner = pos - start;
      size_t n = size_t(std::min<int64_t>(end - pos, int64_t(buf.size() - got)));
      auto dst = buf.subspan(got, n);
      if (s.padding) {
        std::memset(dst.data(), 0, n);
        got += n;
      } else {
        auto r = s.file->readAt(dst, s.offset + inner);
        got += r.n;
        // Eof passes on to the short-count check, so the total read decides between Eof and
        // UnexpectedEof at the end.
        if (r.err && r.err.code() != Errc::Eof) return {got, r.err};
        if (r.n < n) break;  // the file is shorter than its span
      }
    }
    start = end;
  }
  if (got == buf.size()) return {got, {}};
  return {got, got == 0 ? Error(Errc::Eof) : Error(Errc::UnexpectedEof)};
}

IoResult PieceSections::write(std::span<const uint8_t> buf) const {
  size_t pos = 0, written = 0;
  for (auto& s : sections) {
    size_t n = size_t(std::min<int64_t>(s.length, int64_t(buf.size() - pos)));
    if (!s.padding && n > 0) {
      auto r = s.file->writeAt(buf.subspan(pos, n), s.offset);
      written += r.n;
      if (r.err) return {written, r.err};
    }
    // Padding uses up its bytes of buf too, so a full success can report fewer bytes written than
    // buf holds.
    pos += n;
  }
  return {written, {}};
}

bool PieceSections::mayHoldData() const {
  for (const auto& s : sections)
    if (!s.padding && s.file && s.file->mayHoldData(s.offset, s.length)) return true;
  return false;
}

}  // namespace kelvo::detail
