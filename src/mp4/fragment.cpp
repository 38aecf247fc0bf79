#include "mp4/fragment.h"

#include <limits>

#include "mp4/box.h"

namespace brindel::mp4 {

namespace {

// tfhd: default-base-is-moof, a default sample duration and default sample flags.
constexpr uint32_t kTfhdFlags = 0x020000 | 0x000008 | 0x000020;
// trun: a data offset and each sample's size.
constexpr uint32_t kTrunFlags = 0x000001 | 0x000200;
// A sync sample that depends on no other (sample_depends_on = 2).
constexpr uint32_t kSyncSample = 0x02000000;

class BoxWriter {
 public:
  explicit BoxWriter(std::string& out) : out_(out) {}
  void u32(uint32_t v) {
    uint8_t b[4];
    put32(b, v);
    out_.append(reinterpret_cast<const char*>(b), 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    put64(b, v);
    out_.append(reinterpret_cast<const char*>(b), 8);
  }
  // A box header of the given whole size.
  void head(uint32_t size, std::string_view type) {
    u32(size);
    out_.append(type);
  }

 private:
  std::string& out_;
};

}  // namespace

base::Result<std::string> fragment(const FragmentHead& h, std::span<const std::string_view> samples) {
  uint64_t payload = 0;
  for (std::string_view s : samples) payload += s.size();
  const uint64_t n = samples.size();
  const uint64_t trun = 8 + 4 + 4 + 4 + 4 * n;
  const uint64_t tfhd = 8 + 4 + 4 + 4 + 4;
  const uint64_t tfdt = 8 + 4 + 8;
  const uint64_t traf = 8 + tfhd + tfdt + trun;
  const uint64_t moof = 8 + 16 + traf;
  const uint64_t mdat = 8 + payload;
  if (moof + mdat > std::numeric_limits<uint32_t>::max()) return base::fail(base::ErrorKind::Invalid, "mp4: fragment too large");

  std::string out;
  out.reserve(static_cast<size_t>(moof + mdat));
  BoxWriter w(out);
  w.head(static_cast<uint32_t>(moof), "moof");
  w.head(16, "mfhd");
  w.u32(0);
  w.u32(h.sequence);
  w.head(static_cast<uint32_t>(traf), "traf");
  w.head(static_cast<uint32_t>(tfhd), "tfhd");
  w.u32(kTfhdFlags);
  w.u32(h.track);
  w.u32(h.duration);
  w.u32(kSyncSample);
  w.head(static_cast<uint32_t>(tfdt), "tfdt");
  w.u32(1u << 24);  // version 1: a 64-bit time
  w.u64(h.time);
  w.head(static_cast<uint32_t>(trun), "trun");
  w.u32(kTrunFlags);
  w.u32(static_cast<uint32_t>(n));
  w.u32(static_cast<uint32_t>(moof + 8));  // the first sample, just past the mdat's header
  for (std::string_view s : samples) w.u32(static_cast<uint32_t>(s.size()));
  w.head(static_cast<uint32_t>(mdat), "mdat");
  for (std::string_view s : samples) out.append(s);
  return out;
}

}  // namespace brindel::mp4
