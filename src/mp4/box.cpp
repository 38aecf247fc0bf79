/*
 * Turns the bytes behind a ReaderAt into checked Box records and loads their bodies. Lookups rest
 * on readBox, which refuses a box that overruns the given end, so a returned Box lies within the
 * range it was read from. No state is kept between calls.
 */
#include "mp4/box.h"

#include <algorithm>

#include "base/text.h"

namespace brindel::mp4 {

using base::ErrorKind;

namespace {

// typ has no terminating zero, hence the explicit length of 4.
base::Error invalidBox(const char* typ, int64_t at) {
  return base::Error(ErrorKind::Invalid,
                     fmt::format("mp4: invalid box {} at {}", base::quote(std::string_view(typ, 4)), at));
}

}  // namespace

base::Result<Box> readBox(const ReaderAt& r, int64_t at, int64_t end) {
  uint8_t h[8];
  if (auto ok = r.readAt(h, at); !ok) return std::unexpected(std::move(ok.error()));
  Box b;
  std::memcpy(b.typ, h + 4, 4);
  b.start = at;
  b.hdr = 8;
  uint64_t size = be32(h);
  if (size == 0) {
    // A size field of 0 means the box runs to `end`. If `at` is past `end` this wraps to a huge
    // value, which the `at > end` test below catches.
    size = static_cast<uint64_t>(end - at);
  } else if (size == 1) {
    if (auto ok = r.readAt(h, at + 8); !ok) return std::unexpected(std::move(ok.error()));
    size = be64(h);
    // Set before the size check, so a 64-bit size of 15 is refused as shorter than its own header.
    b.hdr = 16;
  }
  // Compared unsigned: a 64-bit size above the signed range can never fit.
  if (at > end || size < static_cast<uint64_t>(b.hdr) || size > static_cast<uint64_t>(end - at))
    return std::unexpected(invalidBox(b.typ, at));
  b.size = static_cast<int64_t>(size);
  return b;
}

std::optional<Box> firstChild(const ReaderAt& r, int64_t from, int64_t to, std::string_view type) {
  std::optional<Box> found;
  (void)children(r, from, to, [&](const Box& b) {
    if (!b.is(type)) return true;
    found = b;
    return false;
  });
  return found;
}

base::Result<void> readAllInto(const ReaderAt& r, const Box& b, std::vector<uint8_t>& out) {
  if (b.bodySize() > kMaxBoxRead)
    return base::failf(ErrorKind::Invalid, "mp4: box {} at {} is too large to read ({} bytes)",
                       base::quote(b.type()), b.start, b.bodySize());
  out.resize(static_cast<size_t>(b.bodySize()));
  if (out.empty()) return {};
  return r.readAt(out, b.body());
}

base::Result<std::vector<uint8_t>> readAll(const ReaderAt& r, const Box& b) {
  std::vector<uint8_t> out;
  if (auto ok = readAllInto(r, b, out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

base::Result<std::vector<uint8_t>> readPrefix(const ReaderAt& r, const Box& b, size_t n) {
  // There is no kMaxBoxRead test because n already bounds the allocation, however large the box
  // is.
  std::vector<uint8_t> out(std::min<size_t>(n, static_cast<size_t>(b.bodySize())));
  if (!out.empty())
    if (auto ok = r.readAt(out, b.body()); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace brindel::mp4
