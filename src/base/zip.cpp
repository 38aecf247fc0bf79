/*
 * Streams a zip archive to a sink without seeking back. Entries go one at a time through begin,
 * write and end as raw Deflate data. All output passes through put, which fills a fixed buffer and
 * counts bytes in offset_; that count gives the positions stored in the directory, so no output
 * may go around it. What is learned of each entry stays in entries_ until close writes the central
 * directory from it.
 */
#include "base/zip.h"

#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <tuple>

namespace brindel::base {

namespace {

constexpr uint32_t kLocal = 0x04034b50, kDescriptor = 0x08074b50, kCentral = 0x02014b50, kEnd = 0x06054b50,
                   kEnd64 = 0x06064b50, kLocator64 = 0x07064b50;
// Both limit and marker: a 32-bit field with this value sends the reader to the zip64 data, so a
// size equal to it already counts as too wide.
constexpr uint64_t kMax32 = 0xffffffffu;
constexpr uint16_t kFlags = 0x0808;  // sizes in the data descriptor; UTF-8 names

// Low byte first, whatever the host's order: kLocal in 4 bytes comes out as 50 4b 03 04. Bytes of
// v above the given width are dropped.
void le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// The MS-DOS date and time of a moment in the local zone (two-second steps, from 1980).
std::pair<uint16_t, uint16_t> dosTime(SysTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // tm_year counts from 1900. The format's year field starts at 1980, so an earlier moment is
  // written as midnight of 1 January 1980.
  if (tm.tm_year < 80) return {0, uint16_t((1 << 5) | 1)};
  // 13:45:30 packs to 13<<11 | 45<<5 | 15 = 28079, and 5 March 2024 to 44<<9 | 3<<5 | 5 = 22629.
  uint16_t time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  uint16_t date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

}  // namespace

struct ZipWriter::Entry {
  std::string name;
  uint16_t time = 0, date = 0;
  uint64_t offset = 0, csize = 0, usize = 0;
  uint32_t crc = 0;
};

struct ZipWriter::Deflate {
  z_stream z{};
  bool ok = false;
  // Negative window bits make zlib emit raw Deflate without its own header and trailer, which is
  // what a zip entry holds.
  explicit Deflate(int level) { ok = deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflate() {
    if (ok) deflateEnd(&z);
  }
};

ZipWriter::ZipWriter(Sink out, size_t buffer, int level) : out_(std::move(out)), cap_(buffer), level_(level) {
  buf_.reserve(cap_);
}

ZipWriter::~ZipWriter() = default;

Result<void> ZipWriter::flushOut() {
  if (buf_.empty()) return {};
  auto r = out_(buf_);
  buf_.clear();
  if (!r) failed_ = r.error();
  return r;
}

// Sends full buffers and keeps the rest: with cap_ 4096, 5000 bytes into an empty buffer send 4096
// and leave 904. cap_ must be at least 1, or the loop makes no progress.
Result<void> ZipWriter::put(std::string_view b) {
  while (!b.empty()) {
    size_t n = std::min(b.size(), cap_ - buf_.size());
    buf_.append(b.substr(0, n));
    offset_ += n;
    b.remove_prefix(n);
    if (buf_.size() == cap_)
      if (auto r = flushOut(); !r) return r;
  }
  return {};
}

Result<void> ZipWriter::begin(std::string_view name, SysTime modified) {
  if (failed_) return std::unexpected(*failed_);
  if (closed_) return fail(ErrorKind::Closed, "the archive is closed");
  if (auto r = end(); !r) return r;
  auto z = std::make_unique<Deflate>(level_);
  if (!z->ok) return fail(ErrorKind::Other, "deflate: cannot start");
  Entry e;
  e.name = std::string(name);
  std::tie(e.time, e.date) = dosTime(modified);
  // Taken after end() has written the previous entry's descriptor, so it is the position of this
  // entry's local header.
  e.offset = offset_;
  std::string h;
  le(h, kLocal, 4);
  le(h, 20, 2);
  le(h, kFlags, 2);
  le(h, 8, 2);
  le(h, e.time, 2);
  le(h, e.date, 2);
  for (int i = 0; i < 3; ++i) le(h, 0, 4);  // crc and sizes: in the descriptor
  le(h, e.name.size(), 2);
  le(h, 0, 2);
  h += e.name;
  entries_.push_back(std::move(e));
  z_ = std::move(z);
  return put(h);
}

Result<void> ZipWriter::deflateSome(std::string_view in, bool finish) {
  z_stream& z = z_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  char out[16384];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof out;
    int rc = ::deflate(&z, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return fail(ErrorKind::Other, "deflate failed");
    size_t n = sizeof out - z.avail_out;
    entries_.back().csize += n;
    if (auto r = put(std::string_view(out, n)); !r) return r;
    // A full output buffer may mean that zlib holds more, so without finish the loop goes on until
    // input is used up and room is left. A Z_BUF_ERROR on that extra round only says there was
    // nothing to do, so it is not treated as a failure.
    if (finish ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

Result<void> ZipWriter::write(std::string_view data) {
  if (failed_) return std::unexpected(*failed_);
  if (!z_) return fail(ErrorKind::Invalid, "no entry begun");
  Entry& e = entries_.back();
  e.usize += data.size();
  // crc32 takes at most 4 GiB at once.
  for (std::string_view rest = data; !rest.empty();) {
    // The piece must also fit avail_in in deflateSome, which is a 32-bit count; 2.5 GiB goes as 1,
    // 1 and 0.5 GiB.
    size_t n = std::min<size_t>(rest.size(), 1u << 30);
    e.crc = uint32_t(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), uInt(n)));
    if (auto r = deflateSome(rest.substr(0, n), false); !r) return r;
    rest.remove_prefix(n);
  }
  return {};
}

Result<void> ZipWriter::end() {
  if (failed_) return std::unexpected(*failed_);
  if (!z_) return {};
  auto done = deflateSome({}, true);
  z_.reset();
  if (!done) return done;
  const Entry& e = entries_.back();
  const bool wide = e.csize >= kMax32 || e.usize >= kMax32;
  std::string d;
  le(d, kDescriptor, 4);
  le(d, e.crc, 4);
  le(d, e.csize, wide ? 8 : 4);
  le(d, e.usize, wide ? 8 : 4);
  return put(d);
}

Result<void> ZipWriter::close() {
  if (closed_) return {};
  if (auto r = end(); !r) return r;
  closed_ = true;
  const uint64_t dirAt = offset_;
  for (const Entry& e : entries_) {
    // One value too wide moves all three into the extra field, which keeps that field at a fixed
    // 28 bytes: 4 of header and 3 times 8.
    const bool wide = e.csize >= kMax32 || e.usize >= kMax32 || e.offset >= kMax32;
    std::string c;
    le(c, kCentral, 4);
    le(c, (3 << 8) | (wide ? 45 : 20), 2);  // made on Unix
    le(c, wide ? 45 : 20, 2);
    le(c, kFlags, 2);
    le(c, 8, 2);
    le(c, e.time, 2);
    le(c, e.date, 2);
    le(c, e.crc, 4);
    le(c, wide ? kMax32 : e.csize, 4);
    le(c, wide ? kMax32 : e.usize, 4);
    le(c, e.name.size(), 2);
    le(c, wide ? 28 : 0, 2);
    le(c, 0, 2);  // comment
    le(c, 0, 2);  // disk
    le(c, 0, 2);  // internal attributes
    le(c, uint64_t(0100644) << 16, 4);
    le(c, wide ? kMax32 : e.offset, 4);
    c += e.name;
    if (wide) {
      le(c, 1, 2);
      le(c, 24, 2);
      // The uncompressed size comes first here, the reverse of the 32-bit fields above.
      le(c, e.usize, 8);
      le(c, e.csize, 8);
      le(c, e.offset, 8);
    }
    if (auto r = put(c); !r) return r;
  }
  const uint64_t dirSize = offset_ - dirAt, count = entries_.size();
  std::string t;
  if (count >= 0xffff || dirSize >= kMax32 || dirAt >= kMax32) {
    const uint64_t end64 = offset_;
    le(t, kEnd64, 4);
    // The record's length after this field: 2 + 2 + 8 + 4 times 8 = 44.
    le(t, 44, 8);
    le(t, (3 << 8) | 45, 2);
    le(t, 45, 2);
    le(t, 0, 8);  // this disk, the directory's disk
    le(t, count, 8);
    le(t, count, 8);
    le(t, dirSize, 8);
    le(t, dirAt, 8);
    le(t, kLocator64, 4);
    le(t, 0, 4);
    le(t, end64, 8);
    le(t, 1, 4);
  }
  le(t, kEnd, 4);
  le(t, 0, 4);
  le(t, std::min<uint64_t>(count, 0xffff), 2);
  le(t, std::min<uint64_t>(count, 0xffff), 2);
  le(t, std::min(dirSize, kMax32), 4);
  le(t, std::min(dirAt, kMax32), 4);
  le(t, 0, 2);
  if (auto r = put(t); !r) return r;
  return flushOut();
}

}  // namespace brindel::base
