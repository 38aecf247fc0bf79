/*
 * Packs a curve of loudness bytes into a small blob and restores it, each level coming back within
 * 1 of what it was. pack writes three header bytes, then deflateInto appends the compressed
 * differences; unpack checks the header, lets inflateAll expand the rest and adds the differences
 * up again. The zlib states live in two pools shared by all calls, and each one is reset before
 * use because it may still hold an earlier stream.
 */
#include "loud/loud.h"

#include "base/deflate.h"

#include <array>
#include <memory>
#include <mutex>

#include <zlib.h>

namespace brindel::loud {

namespace {

// unpack refuses any other number, so a change of the layout needs a new one.
constexpr uint8_t kVersion = 1;
// pack records this step; unpack hands the stored value on and does not repeat levels for a larger
// one.
constexpr uint8_t kStep = 1;

// Pools of raw DEFLATE streams at level 9, reset between uses rather than made anew.
using DeflateStream = base::RawDeflater;
using InflateStream = base::RawInflater;
template <class S>
using LoudPool = base::ObjectPool<S>;

LoudPool<DeflateStream>& deflaters() {
  static LoudPool<DeflateStream> p;
  return p;
}
LoudPool<InflateStream>& inflaters() {
  static LoudPool<InflateStream> p;
  return p;
}

// Appends the raw DEFLATE stream of in to out.
void deflateInto(std::string& out, std::span<const uint8_t> in) {
  auto s = deflaters().take();
  if (!s->ok) {
    // zlib could not allocate its state; compressing with a fresh one-shot stream below
    // would fail the same way, so this is out of memory.
    throw std::bad_alloc();
  }
  deflateReset(&s->z);
  // The cast only fits zlib's non-const pointer type; deflate reads the input and does not write
  // to it.
  s->z.next_in = const_cast<Bytef*>(in.data());
  s->z.avail_in = static_cast<uInt>(in.size());
  std::array<Bytef, 16384> buf;
  int rc;
  // All input is present, so each call asks to finish. Z_OK means the buffer filled first: 40,000
  // compressed bytes leave in rounds of 16,384, 16,384 and 7,232, the last ending with
  // Z_STREAM_END.
  do {
    s->z.next_out = buf.data();
    s->z.avail_out = buf.size();
    rc = deflate(&s->z, Z_FINISH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s->z.avail_out);
  } while (rc == Z_OK || (rc == Z_BUF_ERROR && s->z.avail_out == 0));
  deflaters().put(std::move(s));
}

base::Result<std::string> inflateAll(std::string_view in) {
  auto s = inflaters().take();
  if (!s->ok) return base::fail("loudness: cannot start the inflater");
  inflateReset(&s->z);
  s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s->z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<Bytef, 16384> buf;
  int rc;
  for (;;) {
    s->z.next_out = buf.data();
    s->z.avail_out = buf.size();
    rc = inflate(&s->z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s->z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // The input ran out before the stream's end mark, as with a truncated or empty stream.
    if (rc == Z_BUF_ERROR && s->z.avail_in == 0) {
      inflaters().put(std::move(s));
      return base::fail(base::ErrorKind::Invalid, "unexpected EOF");
    }
    // The text is copied before the stream goes back to the pool, since msg belongs to the
    // stream's state.
    std::string msg = s->z.msg ? s->z.msg : "error " + std::to_string(rc);
    inflaters().put(std::move(s));
    return base::fail(base::ErrorKind::Invalid, "flate: corrupt input: " + msg);
  }
  inflaters().put(std::move(s));
  return out;
}

}  // namespace

uint8_t usual(std::span<const uint8_t> levels) {
  // Counting per level finds the median without sorting or copying the curve.
  std::array<size_t, 256> count{};
  size_t n = 0;
  for (uint8_t l : levels)
    if (l != 0) {
      ++count[l];
      ++n;
    }
  if (n == 0) return 0;
  size_t sum = 0;
  for (int l = 1; l < 256; ++l) {
    sum += count[l];
    // For levels 10, 20, 30, 40, n is 4: at 10 the test is 2 >= 4, at 20 it is 4 >= 4, so 20 is
    // the answer.
    if (2 * sum >= n) return static_cast<uint8_t>(l);
  }
  return 255;  // not reached: the sum ends at n
}

std::string pack(std::span<const uint8_t> levels) {
  std::vector<uint8_t> deltas(levels.size());
  unsigned prev = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    // The cap matters for 255 alone, whose half would be 128; with 127 the doubled value still
    // fits a byte.
    unsigned half = std::min((levels[i] + 1u) / 2u, 127u);
    // Levels 0, 100, 97 halve to 0, 50, 49 and are stored as 0, 50, 255, the last being -1 modulo
    // 256.
    deltas[i] = static_cast<uint8_t>(half - prev);
    prev = half;
  }
  std::string blob;
  blob.reserve(3 + levels.size() / 16 + 16);
  blob.push_back(static_cast<char>(kVersion));
  blob.push_back(static_cast<char>(kStep));
  // Taken from the levels as given, not the halved ones, so it can be odd.
  blob.push_back(static_cast<char>(usual(levels)));
  deflateInto(blob, deltas);
  return blob;
}

base::Result<Unpacked> unpack(std::string_view blob) {
  // Three bytes pass this test, but with no stream behind them they fail in inflateAll.
  if (blob.size() <= 2 || static_cast<uint8_t>(blob[0]) != kVersion || blob[1] == 0)
    return base::fail(base::ErrorKind::Invalid, "loudness: not a blob of levels");
  auto raw = inflateAll(blob.substr(3));
  if (!raw) return std::unexpected(raw.error());
  Unpacked u;
  u.step = static_cast<uint8_t>(blob[1]);
  u.usual = static_cast<uint8_t>(blob[2]);
  u.levels.resize(raw->size());
  uint8_t run = 0;
  for (size_t i = 0; i < raw->size(); ++i) {
    // The byte sum wraps, which undoes negative differences: 50 + 255 is 305, kept as 49, and
    // gives level 98.
    run = static_cast<uint8_t>(run + static_cast<uint8_t>((*raw)[i]));
    u.levels[i] = static_cast<uint8_t>(run * 2);
  }
  return u;
}

}  // namespace brindel::loud
