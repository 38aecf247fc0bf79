/*
 * Flattens a batch into bytes and packs them with zlib. The small writers all append to one
 * string; raw puts each list behind its count and hands sessions and plays to their own writers,
 * and encode compresses what raw returns. Fields carry no tags, so reordering two writes changes
 * what a receiver reads.
 */
#include "usage/usage.h"

#include <zlib.h>

#include <cstdlib>

namespace brindel::usage {

void putUvarint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, and a set top bit says that more follow: 300
  // becomes AC 02, and 0 is a single zero byte.
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putText(std::string& out, const std::string& s) {
  putUvarint(out, s.size());
  out += s;
}

void putBytes(std::string& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(static_cast<char>(b));
}

void putSession(std::string& out, const Session& s) {
  putU32(out, s.user);
  putU32(out, s.tab);
  // The cast keeps the bits, so a negative start would be written as a huge number in 10 bytes.
  putUvarint(out, static_cast<uint64_t>(s.start));
  putBytes(out, {s.device, s.app, s.role, 2, s.where});
  putUvarint(out, s.lang);
  putUvarint(out, s.events.size());
  for (const Event& e : s.events) {
    putUvarint(out, e.dt);
    out.push_back(static_cast<char>(e.kind));
    for (Ref r : {e.page, e.ctl, e.ctx, e.val}) putUvarint(out, r);
  }
}

void putPlay(std::string& out, const Play& p) {
  putU32(out, p.user);
  putUvarint(out, static_cast<uint64_t>(p.start));
  putBytes(out, {p.device, p.app, p.role, 2, p.where, p.drive, p.direct});
  for (uint32_t v : {p.watched, p.cuts, p.cutTenths, p.kbps, p.link, p.first, p.rtt, p.height, p.share, p.best,
                     p.screen, p.can})
    putUvarint(out, v);
  putUvarint(out, p.codec);
}

}  // namespace

std::string raw(const Batch& b) {
  // The four leading letters stand without a length, unlike the texts after them.
  std::string out = "BRD1";
  putText(out, b.version);
  putUvarint(out, b.strings.size());
  for (const std::string& s : b.strings) putText(out, s);
  putUvarint(out, b.facts.size());
  for (Ref f : b.facts) putUvarint(out, f);
  putUvarint(out, b.sessions.size());
  for (const Session& s : b.sessions) putSession(out, s);
  putUvarint(out, b.plays.size());
  for (const Play& p : b.plays) putPlay(out, p);
  return out;
}

std::string encode(const Batch& b) {
  const std::string body = raw(b);
  z_stream z{};
  // 15 + 16: a gzip wrapper with zlib's default header.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  // The bound depends on the settings given to deflateInit2, so it is asked for only afterwards.
  std::string out(deflateBound(&z, body.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // The bound holds the whole stream, so one call finishes it.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  // The bound is an upper limit; the unused tail is cut off here.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace brindel::usage
