/*
 * Builds the fragment index in one forward walk over the top-level boxes, keeping one box of
 * lookahead to join a moof to the mdat behind it. The moov fills in the track's fields and yields
 * the default sample duration that later moofs fall back on, so it has to come before them. Each
 * moof is loaded whole into a shared buffer and reduced to its times. A missing moov, trak, mdia
 * or traf fails the index, while gaps deeper in the moov leave fields at their defaults.
 */
#include "mp4/index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/text.h"
#include "mp4/box.h"
#include "mp4/codec.h"

namespace brindel::mp4 {

using base::ErrorKind;

namespace {

bool isVideoEntry(std::string_view t) {
  return t == "avc1" || t == "avc3" || t == "hvc1" || t == "hev1" || t == "dvh1" || t == "dvhe" ||
         t == "av01" || t == "vp09";
}

// Picture size, decoder configuration and codec string of a visual sample entry.
void parseVideoEntry(const Box& entry, std::span<const uint8_t> body, Index& idx) {
  // The fixed fields of a visual sample entry take 78 bytes and its child boxes start right after
  // them. A shorter body leaves size, configuration and codec string unset.
  if (body.size() <= 77) return;
  idx.width = be16(&body[24]);
  idx.height = be16(&body[26]);
  BytesReader br(body);
  std::optional<Box> avcC, hvcC, av1C, vpcC;
  (void)children(br, 78, static_cast<int64_t>(body.size()), [&](const Box& b) {
    if (b.is("avcC") && !avcC) avcC = b;
    else if (b.is("hvcC") && !hvcC) hvcC = b;
    else if (b.is("av1C") && !av1C) av1C = b;
    else if (b.is("vpcC") && !vpcC) vpcC = b;
    return true;
  });
  // Should an entry hold several kinds of configuration box, the last one in this list wins, since
  // each round clears what the one before wrote.
  for (const auto* c : {&avcC, &hvcC, &av1C, &vpcC}) {
    if (!*c) continue;
    auto cfg = bodyOf(body, **c);
    idx.codecConfig.clear();
    // The order is part of the identity: both four-letter types, the stored width and height (body
    // bytes 24 to 27), then the box body. Changing it makes identities kept from before compare as
    // different.
    idx.codecConfig.insert(idx.codecConfig.end(), entry.typ, entry.typ + 4);
    idx.codecConfig.insert(idx.codecConfig.end(), (*c)->typ, (*c)->typ + 4);
    idx.codecConfig.insert(idx.codecConfig.end(), body.begin() + 24, body.begin() + 28);
    idx.codecConfig.insert(idx.codecConfig.end(), cfg.begin(), cfg.end());
  }
  const std::string_view t = entry.type();
  if (t == "avc1" || t == "avc3") {
    // Bytes 1 to 3 of avcC are profile, compatibility flags and level: 0x64, 0x00 and 0x28 in an
    // avc1 entry give "avc1.640028".
    if (avcC && avcC->bodySize() >= 4) {
      auto c = bodyOf(body, *avcC);
      idx.codec = fmt::format("{}.{:02X}{:02X}{:02X}", t, c[1], c[2], c[3]);
    }
  } else if (t == "hvc1" || t == "hev1") {
    if (hvcC && hvcC->bodySize() >= 13) idx.codec = hevcCodec(t, bodyOf(body, *hvcC));
  } else if (t == "av01") {
    if (av1C && av1C->bodySize() >= 4) idx.codec = av1Codec(bodyOf(body, *av1C));
  } else {
    idx.codec = std::string(t);  // dvh1, dvhe, vp09
  }
}

// Channel count and codec string of any other entry (audio, text, data).
void parseOtherEntry(const Box& entry, std::span<const uint8_t> body, Index& idx) {
  std::optional<Box> esds;
  if (body.size() >= 28) {
    idx.channels = be16(&body[16]);
    BytesReader br(body);
    esds = firstChild(br, 28, static_cast<int64_t>(body.size()), "esds");
  }
  const std::string_view t = entry.type();
  if (t == "Opus") {
    idx.codec = "opus";
  } else if (t == "mp4a") {
    // Stays when there is no esds or esdsCodec returns an empty string.
    idx.codec = "mp4a.40.2";
    if (esds) {
      if (auto s = esdsCodec(bodyOf(body, *esds)); !s.empty()) idx.codec = std::move(s);
      // Encoders write 2 in the sample entry whatever the layout; the decoder
      // configuration holds the real count. A smaller one there (1 for parametric
      // stereo, which plays as two) does not lower the entry's.
      idx.channels = std::max(idx.channels, esdsChannels(bodyOf(body, *esds)));
    }
  } else {
    idx.codec = std::string(base::trimSpace(t));
  }
}

base::Result<void> parseSampleEntry(const ReaderAt& r, const Box& entry, Index& idx) {
  auto body = readAll(r, entry);
  if (!body) return std::unexpected(std::move(body.error()));
  if (isVideoEntry(entry.type())) parseVideoEntry(entry, *body, idx);
  else parseOtherEntry(entry, *body, idx);
  return {};
}

// The track's fields; returns the default sample duration from trex.
base::Result<uint32_t> parseMoov(const ReaderAt& r, const Box& moov, Index& idx) {
  std::optional<Box> mvex, trak;
  auto listed = children(r, moov.body(), moov.end(), [&](const Box& b) {
    if (b.is("mvex") && !mvex) mvex = b;
    if (b.is("trak") && !trak) trak = b;
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));

  // Stays 0 unless a trex of at least 16 bytes can be read; its default sample duration lies at
  // offset 12. With 0, a fragment's durations must come from its own tfhd or trun.
  uint32_t defaultDuration = 0;
  if (mvex)
    if (auto trex = firstChild(r, mvex->body(), mvex->end(), "trex"); trex && trex->bodySize() >= 16)
      if (auto b = readPrefix(r, *trex, 16); b && b->size() >= 16) defaultDuration = be32(&(*b)[12]);

  if (!trak) return base::fail(ErrorKind::Invalid, "mp4: no trak");
  auto mdia = firstChild(r, trak->body(), trak->end(), "mdia");
  if (!mdia) return base::fail(ErrorKind::Invalid, "mp4: no mdia");

  std::optional<Box> mdhd, hdlr, minf;
  (void)children(r, mdia->body(), mdia->end(), [&](const Box& b) {
    if (b.is("mdhd") && !mdhd) mdhd = b;
    if (b.is("hdlr") && !hdlr) hdlr = b;
    if (b.is("minf") && !minf) minf = b;
    return true;
  });
  if (mdhd)
    if (auto b = readPrefix(r, *mdhd, 24)) {
      // The version byte decides the layout: version 1 has 64-bit creation and modification times,
      // which move the timescale from offset 12 to 20.
      if (!b->empty() && (*b)[0] == 1 && b->size() >= 24) idx.timescale = be32(&(*b)[20]);
      else if (b->size() >= 16) idx.timescale = be32(&(*b)[12]);
    }
  if (hdlr)
    if (auto b = readPrefix(r, *hdlr, 12); b && b->size() >= 12)
      idx.kind.assign(reinterpret_cast<const char*>(b->data() + 8), 4);
  // From here on a missing box is no error: the timescale and kind read so far stand and the codec
  // stays empty.
  if (!minf) return defaultDuration;
  auto stbl = firstChild(r, minf->body(), minf->end(), "stbl");
  if (!stbl) return defaultDuration;
  auto stsd = firstChild(r, stbl->body(), stbl->end(), "stsd");
  if (!stsd || stsd->bodySize() < 8) return defaultDuration;
  std::optional<Box> entry;
  (void)children(r, stsd->body() + 8, stsd->end(), [&](const Box& b) {
    entry = b;
    return false;
  });
  if (!entry) return defaultDuration;
  if (auto ok = parseSampleEntry(r, *entry, idx); !ok) return std::unexpected(std::move(ok.error()));
  return defaultDuration;
}

struct MoofTimes {
  uint64_t start = 0, duration = 0;
  int64_t lead = 0;
};

// Start, summed sample durations and lead of one fragment. `buf` is reused across
// fragments so that indexing allocates once.
base::Result<MoofTimes> parseMoof(const ReaderAt& r, const Box& moof, uint32_t defaultDuration,
                                  std::vector<uint8_t>& buf) {
  if (auto ok = readAllInto(r, moof, buf); !ok) return std::unexpected(std::move(ok.error()));
  // Box positions found through br are offsets into buf, not into the file, so buf must not change
  // while they are in use.
  std::span<const uint8_t> body(buf);
  BytesReader br(body);
  const int64_t n = static_cast<int64_t>(body.size());
  std::optional<Box> traf;
  auto listed = children(br, 0, n, [&](const Box& b) {
    if (b.is("traf") && !traf) traf = b;
    return true;
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!traf) return base::fail(ErrorKind::Invalid, "mp4: moof without traf");

  MoofTimes t;
  std::optional<Box> tfhd, tfdt;
  (void)children(br, traf->body(), traf->end(), [&](const Box& b) {
    if (b.is("tfhd") && !tfhd) tfhd = b;
    else if (b.is("tfdt") && !tfdt) tfdt = b;
    return true;
  });
  uint64_t def = defaultDuration;
  if (tfhd) {
    auto h = bodyOf(body, *tfhd);
    // The default duration comes after the track ID and two optional fields: 8 bytes of base data
    // offset (0x01) and 4 of sample description index (0x02). With flags 0x0B it sits at 8 + 8 + 4
    // = 20. It takes precedence over the value from trex.
    if (h.size() >= 8 && (h[3] & 0x08)) {
      size_t off = 8;
      if (h[3] & 0x01) off += 8;
      if (h[3] & 0x02) off += 4;
      if (off + 4 <= h.size()) def = be32(&h[off]);
    }
  }
  if (tfdt) {
    auto d = bodyOf(body, *tfdt);
    if (d.size() >= 12 && d[0] == 1) t.start = be64(&d[4]);
    else if (d.size() >= 8) t.start = be32(&d[4]);
  }
  // A second pass over the traf for its truns: the defaults above may follow them.
  bool first = true;
  (void)children(br, traf->body(), traf->end(), [&](const Box& tr) {
    if (!tr.is("trun")) return true;
    auto b = bodyOf(body, tr);
    if (b.size() < 8) return true;
    const uint32_t flags = uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    const uint64_t count = be32(&b[4]);
    // A sample record holds up to four 32-bit fields, in the order duration, size, flags,
    // composition offset, each present only if its flag is set. Flags 0xF01 give a 16-byte record,
    // and the data offset (0x01) moves the first record to 12.
    size_t rec = 0;
    for (uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u})
      if (flags & f) rec += 4;
    size_t pos = 8;
    if (flags & 0x01) pos += 4;
    if (flags & 0x04) pos += 4;
    if (first) {
      first = false;
      // The composition offset is the record's last field: with flags 0xF01 it is read at 12 + 16
      // - 4 = 24. Version 1 makes it signed. Later truns never set the lead, even if the first one
      // is empty.
      if (count != 0 && (flags & 0x800) && pos + rec <= b.size()) {
        const uint32_t v = be32(&b[pos + rec - 4]);
        t.lead = b[0] == 1 ? int64_t(static_cast<int32_t>(v)) : int64_t(v);
      }
    }
    if (flags & 0x100) {
      // Records that do not fit end the sum, so an absurd count costs nothing.
      for (uint64_t i = 0; i < count && pos + rec <= b.size(); i++, pos += rec) t.duration += be32(&b[pos]);
    } else {
      // Both factors come from 32-bit fields, so the product fits in 64 bits.
      t.duration += def * count;
    }
    return true;
  });
  return t;
}

// Top-level boxes one at a time, so that memory does not grow with the box count.
class TopLevel {
 public:
  TopLevel(const ReaderAt& r, int64_t size) : r_(r), size_(size) {}
  // The next box; nullopt at the end. An error is returned only when no box was read
  // before it: a damaged or cut-off tail ends the listing.
  base::Result<std::optional<Box>> next() {
    if (done_ || at_ > size_ - 8) return std::nullopt;
    auto b = readBox(r_, at_, size_);
    if (!b) {
      // Makes the end final: later calls return nullopt without reading the damaged place again.
      done_ = true;
      if (count_ == 0) return std::unexpected(std::move(b.error()));
      return std::nullopt;
    }
    count_++;
    at_ = b->end();
    return *b;
  }

 private:
  const ReaderAt& r_;
  int64_t size_;
  int64_t at_ = 0;
  int64_t count_ = 0;
  bool done_ = false;
};

}  // namespace

double Index::seconds(uint64_t ticks) const {
  if (timescale == 0) return 0;
  return static_cast<double>(ticks) / static_cast<double>(timescale);
}

namespace {
int64_t truncRate(double v) {
  // Written this way round so that NaN gives 0 as well.
  if (!(v > 0)) return 0;
  // Casting a double beyond the int64_t range is undefined, so the limit lies just below 2^63,
  // about 9.22e18.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}
}  // namespace

Index::Rates Index::bandwidth() const {
  Rates r;
  double total = 0;
  for (const Segment& s : segments) {
    // Fragments without a duration still add their bytes to the average.
    total += static_cast<double>(s.size) * 8;
    if (s.duration == 0) continue;
    const double secs = seconds(s.duration);
    // Without a timescale each length is 0 s and both rates stay 0. Otherwise 500,000 bytes over
    // 180,000 ticks at 90,000 ticks a second last 2 s and give 2,000,000 bits per second.
    if (secs < 1.0) continue;
    r.peak = std::max(r.peak, truncRate(static_cast<double>(s.size) * 8 / secs));
  }
  const double secs = seconds(duration);
  if (secs > 0) r.avg = truncRate(total / secs);
  return r;
}

base::Result<Index> indexReader(const ReaderAt& r, int64_t size) {
  Index idx;
  TopLevel top(r, size);
  uint32_t defaultDuration = 0;
  std::vector<uint8_t> buf;
  auto cur = top.next();
  if (!cur) return std::unexpected(std::move(cur.error()));
  while (*cur) {
    const Box b = **cur;
    cur = top.next();
    if (!cur) return std::unexpected(std::move(cur.error()));
    if (b.is("moov")) {
      idx.initSize = b.end();
      auto d = parseMoov(r, b, idx);
      if (!d) return std::unexpected(std::move(d.error()));
      defaultDuration = *d;
    } else if (b.is("moof")) {
      Segment s;
      s.offset = b.start;
      int64_t end = b.end();
      // The mdat is consumed here, so the loop goes on with the box behind it. A box of another
      // type stays in cur for the next round.
      if (*cur && (*cur)->is("mdat")) {
        end = (*cur)->end();
        cur = top.next();
        if (!cur) return std::unexpected(std::move(cur.error()));
      }
      s.size = end - s.offset;
      auto t = parseMoof(r, b, defaultDuration, buf);
      if (!t) return std::unexpected(std::move(t.error()));
      s.start = t->start;
      s.duration = t->duration;
      s.lead = t->lead;
      idx.segments.push_back(s);
      // Holds the end of the latest fragment until the loop is over, when the first start is taken
      // off. Fragments starting at 1000 and 5000, the last one 1000 long, give 6000 - 1000 = 5000.
      idx.duration = s.start + s.duration;
    }
  }
  if (idx.initSize == 0) return base::fail(ErrorKind::Invalid, "mp4: no moov");
  if (!idx.segments.empty()) idx.duration -= idx.segments.front().start;
  return idx;
}

base::Result<Index> indexFile(const std::string& path) {
  auto f = FileReader::open(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return indexReader(*f, f->size());
}

}  // namespace brindel::mp4
