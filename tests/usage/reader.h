// Reading a usage batch back: the gzip stream, then the body as a receiver reads it,
// failing the test on any byte out of place.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "usage/usage.h"

namespace usagetest {

inline std::string gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib expect a gzip wrapper, so a bare zlib or
  // deflate stream fails here.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0'), all;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Anything but Z_OK ends the loop: the end of the stream, damaged data, or input cut short,
  // where inflate can make no more progress. The check of `rc` below tells them apart.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // The buffer is reused for each round, so only the part that inflate filled this time is
    // appended.
    all.append(out.data(), out.size() - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the stream";
  inflateEnd(&z);
  return all;
}

// A cursor over the body: each call consumes its bytes, so calls must follow the order of the
// format. The string is held by reference and must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& b) : b_(b) {}
  // Seven bits per byte, lowest first, with the high bit set while more follow: AC 02 is 0x2C + (2
  // << 7) = 300. Ten bytes are enough for 64 bits, and an eleventh is refused.
  uint64_t uv() {
    uint64_t v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      uint8_t c = byte();
      v |= uint64_t(c & 0x7F) << shift;
      if (!(c & 0x80)) return v;
    }
    ADD_FAILURE() << "uvarint too long";
    return v;
  }
  uint8_t byte() {
    if (at_ >= b_.size()) {
      ADD_FAILURE() << "the body ends early";
      return 0;
    }
    return static_cast<uint8_t>(b_[at_++]);
  }
  // Fixed width, lowest byte first.
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  std::string text(size_t n) {
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  const std::string& b_;
  size_t at_ = 0;
};

// The batch of a body; the test fails on a wrong magic, a constant that is not 2 or bytes left.
inline brindel::usage::Batch read(const std::string& body) {
  using namespace brindel::usage;
  // Each list is preceded by its count and each text by its length, so one misread field shifts
  // everything after it.
  Batch b;
  Reader r(body);
  EXPECT_EQ(r.text(4), "BRD1");
  b.version = r.text(r.uv());
  for (uint64_t n = r.uv(); n > 0; --n) b.strings.push_back(r.text(r.uv()));
  for (uint64_t n = r.uv(); n > 0; --n) b.facts.push_back(static_cast<Ref>(r.uv()));
  for (uint64_t n = r.uv(); n > 0; --n) {
    Session s;
    s.user = r.u32();
    s.tab = r.u32();
    s.start = static_cast<int64_t>(r.uv());
    s.device = r.byte();
    s.app = r.byte();
    s.role = r.byte();
    EXPECT_EQ(r.byte(), 2);
    s.where = r.byte();
    s.lang = static_cast<Ref>(r.uv());
    for (uint64_t k = r.uv(); k > 0; --k) {
      Event e;
      e.dt = static_cast<uint32_t>(r.uv());
      e.kind = r.byte();
      e.page = static_cast<Ref>(r.uv());
      e.ctl = static_cast<Ref>(r.uv());
      e.ctx = static_cast<Ref>(r.uv());
      e.val = static_cast<Ref>(r.uv());
      s.events.push_back(e);
    }
    b.sessions.push_back(s);
  }
  for (uint64_t n = r.uv(); n > 0; --n) {
    Play p;
    p.user = r.u32();
    p.start = static_cast<int64_t>(r.uv());
    p.device = r.byte();
    p.app = r.byte();
    p.role = r.byte();
    EXPECT_EQ(r.byte(), 2);
    p.where = r.byte();
    p.drive = r.byte();
    p.direct = r.byte();
    // The order of this list is the order of the bytes; swapping two names would exchange their
    // values without any error.
    for (uint32_t* f : {&p.watched, &p.cuts, &p.cutTenths, &p.kbps, &p.link, &p.first, &p.rtt, &p.height, &p.share,
                        &p.best, &p.screen, &p.can})
      *f = static_cast<uint32_t>(r.uv());
    p.codec = static_cast<Ref>(r.uv());
    b.plays.push_back(p);
  }
  EXPECT_TRUE(r.done()) << "bytes after the last play";
  return b;
}

// The text of a reference ("" for 0).
inline std::string text(const brindel::usage::Batch& b, brindel::usage::Ref r) {
  if (r == 0) return "";
  // References count from 1, so one equal to the size of the table is the last valid one.
  if (r > b.strings.size()) {
    ADD_FAILURE() << "reference " << r << " past the table";
    return "";
  }
  return b.strings[r - 1];
}

inline std::vector<std::string> facts(const brindel::usage::Batch& b) {
  std::vector<std::string> out;
  for (auto f : b.facts) out.push_back(text(b, f));
  return out;
}

}  // namespace usagetest
