/*
 * Builds small MP4 files in memory, indexes them and compares segments, codec strings and error
 * messages with values worked out by hand. A test file is normally an init part (ftyp and moov)
 * followed by fragments, since the index takes its timescale and default sample duration from the
 * moov. indexBytes and errOf cover files held in memory, while FailingReader and VirtualFile stand
 * in for the reader to produce read errors and sizes too big to build. The bandwidth and JSON
 * tests fill an Index directly, without parsing. No state is shared between tests, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "builder.h"
#include "mp4/box.h"
#include "mp4/codec.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"

namespace brindel::mp4 {
namespace {

using namespace testing;

base::Result<Index> indexBytes(const Bytes& b) { return indexReader(BytesReader(b), int64_t(b.size())); }

// Gives "no error" on success, so a file that should have failed shows up as a readable mismatch
// of strings.
std::string errOf(const Bytes& b) {
  auto r = indexBytes(b);
  return r ? "no error" : r.error().message();
}

TEST(Index, VideoTrackWithFragments) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  // Three samples of 512 last 1536, which is also where the next fragment starts. The first
  // sample's offset, 1024, becomes the segment's lead; the later 0 and 512 leave it alone.
  Bytes f1 = fragment({.sequence = 1, .start = 0, .durations = {512, 512, 512}, .offsets = {1024, 0, 512}, .mdat = 300});
  Bytes f2 = fragment({.sequence = 2, .start = 1536, .durations = {512, 256}, .mdat = 50});
  Bytes file = cat({init, f1, f2});
  auto idx = indexBytes(file);
  ASSERT_TRUE(idx) << idx.error().message();
  EXPECT_EQ(idx->initSize, int64_t(init.size()));
  EXPECT_EQ(idx->timescale, 12800u);
  EXPECT_EQ(idx->kind, "vide");
  EXPECT_EQ(idx->codec, "avc1.640028");
  EXPECT_EQ(idx->width, 320);
  EXPECT_EQ(idx->height, 180);
  EXPECT_EQ(idx->channels, 0);
  ASSERT_EQ(idx->segments.size(), 2u);
  EXPECT_EQ(idx->segments[0], (Segment{int64_t(init.size()), int64_t(f1.size()), 0, 1536, 1024}));
  EXPECT_EQ(idx->segments[1], (Segment{int64_t(init.size() + f1.size()), int64_t(f2.size()), 1536, 768, 0}));
  EXPECT_EQ(idx->duration, 2304u);
  // (1536 + 768) / 12800 = 0.18.
  EXPECT_DOUBLE_EQ(idx->seconds(idx->duration), 0.18);
  // Type, box type, stored size and the avcC body.
  Bytes cfg = W().str("avc1").str("avcC").u16(320).u16(180).u8(1).u8(0x64).u8(0).u8(0x28).u8(0xFF).u8(0xE0);
  EXPECT_EQ(idx->codecConfig, cfg);
}

TEST(Index, InitOnly) {
  auto idx = indexBytes(cat({ftyp(), moov(avcTrack())}));
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->segments.empty());
  EXPECT_EQ(idx->duration, 0u);
  // With no segments and a duration of 0 there is nothing to divide by, so both rates have to come
  // out as 0.
  EXPECT_EQ(idx->bandwidth().peak, 0);
  EXPECT_EQ(idx->bandwidth().avg, 0);
}

TEST(Index, FragmentBoundaries) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  Bytes bare = moof({.durations = {100}});
  // A moof without an mdat after it, a stray free box between moof and mdat, a sidx.
  Bytes file = cat({init, box("sidx", Bytes(20)), bare, box("free", Bytes(4)), mdat(10),
                    fragment({.start = 100, .durations = {100}, .mdat = 10})});
  auto idx = indexBytes(file);
  ASSERT_TRUE(idx) << idx.error().message();
  ASSERT_EQ(idx->segments.size(), 2u);
  // The sidx takes 8 + 20 = 28 bytes and belongs to no segment.
  EXPECT_EQ(idx->segments[0].offset, int64_t(init.size() + 28));
  // The free box ends the first segment at its moof, so the mdat(10) behind it is counted nowhere.
  EXPECT_EQ(idx->segments[0].size, int64_t(bare.size()));
  EXPECT_EQ(idx->segments[1].start, 100u);
}

TEST(Index, SizeZeroAnd64BitHeaders) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  Bytes m = moof({.durations = {100}});
  // An mdat with a 64-bit size, then a last mdat whose size field is 0 (to the end).
  Bytes big = box64("mdat", Bytes(40));
  // 41 bytes in all. A size of 0 is only unambiguous for the last box, so this one has to close
  // the file.
  Bytes open = W().u32(0).str("mdat").zeros(33);
  Bytes file = cat({init, m, big, m, open});
  auto idx = indexBytes(file);
  ASSERT_TRUE(idx) << idx.error().message();
  ASSERT_EQ(idx->segments.size(), 2u);
  // The 64-bit header takes 16 bytes (a size field of 1, the type, then the real size), so the
  // mdat is 16 + 40 = 56 bytes.
  EXPECT_EQ(idx->segments[0].size, int64_t(m.size() + 56));
  EXPECT_EQ(idx->segments[1].size, int64_t(m.size() + open.size()));
  EXPECT_EQ(idx->segments[1].offset + idx->segments[1].size, int64_t(file.size()));

  BytesReader r(big);
  auto b = readBox(r, 0, int64_t(big.size()));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hdr, 16);
  EXPECT_EQ(b->size, 56);
}

TEST(Index, DamagedOrGrowingTail) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  Bytes f = fragment({.durations = {100}, .mdat = 20});
  Bytes whole = cat({init, f, f});
  // Fewer than 8 bytes after the last box are ignored.
  auto tail = indexBytes(cat({whole, Bytes(7, 0)}));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->segments.size(), 2u);
  // Every cut of a file still being written indexes the complete fragments before it.
  for (size_t cut = init.size(); cut < whole.size(); cut++) {
    Bytes part(whole.begin(), whole.begin() + ptrdiff_t(cut));
    auto idx = indexBytes(part);
    ASSERT_TRUE(idx) << cut << ": " << idx.error().message();
    // Counts the fragments that fit whole before the cut; the two ifs below raise it when the cut
    // falls in an mdat.
    size_t want = cut >= init.size() + 2 * f.size() ? 2 : cut >= init.size() + f.size() ? 1 : 0;
    // A moof whose mdat is cut off is still a fragment (ending at the moof).
    size_t moofLen = moof({.durations = {100}}).size();
    // From the moof's last byte on, the fragment counts, although its mdat is missing or runs past
    // the end of the data. Such an mdat must not turn into an error, or a file still being written
    // could not be indexed.
    if (cut >= init.size() + moofLen && cut < init.size() + f.size()) want = 1;
    if (cut >= init.size() + f.size() + moofLen && cut < init.size() + 2 * f.size()) want = 2;
    EXPECT_EQ(idx->segments.size(), want) << cut;
  }
  // A cut inside the init part leaves no moov.
  Bytes early(init.begin(), init.end() - 1);
  // The moov now claims one byte more than there is and counts as absent. In the Errors test an
  // overlong box at offset 0 is reported as invalid instead.
  EXPECT_EQ(errOf(early), "mp4: no moov");
}

TEST(Index, StartNeedNotBeZero) {
  Bytes file = cat({ftyp(), moov(avcTrack()), fragment({.start = 90000, .durations = {1000}}),
                    fragment({.start = 91000, .durations = {1000, 500}})});
  auto idx = indexBytes(file);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->segments[0].start, 90000u);
  EXPECT_EQ(idx->segments[1].start, 91000u);
  // The duration is the time covered, 1000 + 1500, and not the end time 92500.
  EXPECT_EQ(idx->duration, 2500u);
}

TEST(Index, SampleDurationDefaults) {
  struct Case {
    const char* name;
    uint32_t trex, tfhd;
    uint64_t want;
  } cases[] = {
      {"from trex", 40, 0, 5 * 40},
      {"tfhd over trex", 40, 30, 5 * 30},
      {"tfhd alone", 0, 30, 5 * 30},
      {"neither", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The samples carry no durations of their own, so the five share one default: 40 from the trex
    // gives 200, and 30 from the tfhd gives 150 even when the trex says 40.
    Bytes file = cat({ftyp(), moov(avcTrack(c.trex)), fragment({.samples = 5, .tfhdDuration = c.tfhd})});
    auto idx = indexBytes(file);
    ASSERT_TRUE(idx) << c.name;
    EXPECT_EQ(idx->segments[0].duration, c.want) << c.name;
  }
}

TEST(Index, TfhdOptionalFieldsMoveTheDefault) {
  // Base data offset (0x01) and sample description index (0x02) come before the default.
  Bytes tfhd = full("tfhd", 0, 0x08 | 0x01 | 0x02, W().u32(1).u64(0).u32(1).u32(77));
  // Flag 0x200 gives sample sizes, not durations. Taking the three tens for durations would yield
  // 30.
  Bytes trun = full("trun", 0, 0x200, W().u32(3).u32(10).u32(10).u32(10));
  Bytes m = box("moof", {full("mfhd", 0, 0, W().u32(1)), box("traf", {tfhd, trun})});
  auto idx = indexBytes(cat({ftyp(), moov(avcTrack(5)), m}));
  ASSERT_TRUE(idx);
  // The 77 sits behind 12 bytes of optional fields. Reading the default right after the track id
  // would give 0, and falling back to the trex would give 15 instead of 231.
  EXPECT_EQ(idx->segments[0].duration, 3u * 77);
  EXPECT_EQ(idx->segments[0].start, 0u);  // no tfdt
}

TEST(Index, LeadSignedness) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  auto v1 = indexBytes(cat({init, fragment({.durations = {10}, .offsets = {-512}, .signedOffsets = true})}));
  auto v0 = indexBytes(cat({init, fragment({.durations = {10}, .offsets = {-512}, .signedOffsets = false})}));
  ASSERT_TRUE(v1 && v0);
  EXPECT_EQ(v1->segments[0].lead, -512);
  // The same four bytes are read by trun version: signed they are -512, unsigned 4294966784.
  EXPECT_EQ(v0->segments[0].lead, int64_t(uint32_t(-512)));
  // Only the first trun gives the lead.
  Bytes t1 = full("trun", 0, 0x100, W().u32(1).u32(10));
  // The second trun has an offset of 99 that must not become the lead, yet its duration still adds
  // to the first one's: 10 + 10 = 20.
  Bytes t2 = full("trun", 0, 0x100 | 0x800, W().u32(1).u32(10).u32(99));
  Bytes m = box("moof", {full("mfhd", 0, 0, W().u32(1)), box("traf", {full("tfhd", 0, 0, W().u32(1)), t1, t2})});
  auto two = indexBytes(cat({init, m}));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->segments[0].lead, 0);
  EXPECT_EQ(two->segments[0].duration, 20u);
}

TEST(Index, TfdtVersions) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  // 4000000000 fits 32 bits only when unsigned; a signed read of the version 0 field would turn
  // negative.
  auto v0 = indexBytes(cat({init, fragment({.start = 4000000000u, .tfdtV1 = false, .durations = {1}})}));
  auto v1 = indexBytes(cat({init, fragment({.start = 1ull << 40, .durations = {1}})}));
  ASSERT_TRUE(v0 && v1);
  EXPECT_EQ(v0->segments[0].start, 4000000000u);
  EXPECT_EQ(v1->segments[0].start, 1ull << 40);
}

TEST(Index, MdhdVersionOneTimescale) {
  Track t = avcTrack();
  t.mdhdV1 = true;
  // In a version 1 mdhd the two dates before the timescale are 64-bit, so the timescale lies 8
  // bytes further on than in version 0.
  t.timescale = 90000;
  auto idx = indexBytes(cat({ftyp(), moov(t)}));
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->timescale, 90000u);
}

TEST(Index, Errors) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  Bytes noTrak = box("moov", {full("mvhd", 0, 0, W().zeros(96))});
  Bytes noMdia = box("moov", {box("trak", {full("tkhd", 0, 0, W().zeros(80))})});
  Bytes noTraf = box("moof", {full("mfhd", 0, 0, W().u32(1))});
  Bytes badSize = W().u32(4).str("ftyp").zeros(8);                          // below its header
  Bytes tooLong = W().u32(1000).str("ftyp").zeros(8);                       // past the end
  Bytes bad64 = W().u32(1).str("moov").u64(0xFFFFFFFFFFFFFFF0ull).zeros(8); // beyond any file
  // Size 3 makes the box invalid, and the type bytes 0, 1, x and newline check that the message
  // escapes what cannot be printed.
  Bytes oddType = W().u32(3).u8(0).u8(1).str("x\n").zeros(8);
  struct Case {
    const char* name;
    Bytes file;
    std::string want;
  } cases[] = {
      {"empty", {}, "mp4: no moov"},
      {"no moov", cat({ftyp(), fragment({.durations = {1}})}), "mp4: no moov"},
      {"no trak", cat({ftyp(), noTrak}), "mp4: no trak"},
      {"no mdia", cat({ftyp(), noMdia}), "mp4: no mdia"},
      {"moof without traf", cat({init, noTraf, mdat(4)}), "mp4: moof without traf"},
      {"size below header", badSize, "mp4: invalid box \"ftyp\" at 0"},
      {"size past end", tooLong, "mp4: invalid box \"ftyp\" at 0"},
      {"64-bit size past end", bad64, "mp4: invalid box \"moov\" at 0"},
      {"non-printable type", oddType, "mp4: invalid box \"\\x00\\x01x\\n\" at 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(errOf(c.file), c.want) << c.name;
  // A bad box inside the moov's children is the moov's error.
  Bytes badChild = box("moov", {full("mvhd", 0, 0, W().zeros(96)), W().u32(200).str("trak")});
  // Positions in messages count from the start of the file, not of the moov: the ftyp, 8 bytes of
  // moov header, then the mvhd of 8 + 4 + 96 = 108 bytes.
  EXPECT_EQ(errOf(cat({ftyp(), badChild})), "mp4: invalid box \"trak\" at " + std::to_string(ftyp().size() + 8 + 108));
}

// A reader that fails after a given offset, as a disk error would.
class FailingReader : public ReaderAt {
 public:
  FailingReader(const Bytes& b, int64_t failAt) : b_(b), failAt_(failAt) {}
  base::Result<void> readAt(std::span<uint8_t> buf, int64_t off) const override {
    // A read that merely reaches past failAt_ fails as a whole; one that ends exactly there still
    // succeeds.
    if (off + int64_t(buf.size()) > failAt_) return base::fail(base::ErrorKind::IO, "read: input/output error");
    return BytesReader(b_).readAt(buf, off);
  }

 private:
  // Held by reference, so the bytes must outlive the reader. The tests below pass a named file,
  // not a temporary.
  const Bytes& b_;
  int64_t failAt_;
};

TEST(Index, ReadErrorsPassThrough) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  Bytes file = cat({init, fragment({.durations = {1}})});
  // The first box header spans offset 4, so the very first read of it fails.
  auto first = indexReader(FailingReader(file, 4), int64_t(file.size()));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "read: input/output error");
  EXPECT_TRUE(first.error().is(base::ErrorKind::IO));
  // Failing inside the moov's sample entry: parseSampleEntry's read error is the result.
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  // The limit lies between the avcC box's size field and its type: reads that end before the type
  // work, and the one that covers it fails.
  auto entry = indexReader(FailingReader(file, int64_t(text.find("avcC"))), int64_t(file.size()));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message(), "read: input/output error");
}

TEST(Index, Bandwidth) {
  Index idx;
  idx.timescale = 1000;
  // At timescale 1000 the rates are 4000 bit/s for the first segment, 80000 for the second and
  // 16000 for the third. The last has no duration and must not cause a division by zero.
  idx.segments = {{0, 1000, 0, 2000, 0}, {1000, 5000, 2000, 500, 0}, {6000, 3000, 2500, 1500, 0}, {9000, 10, 4000, 0, 0}};
  idx.duration = 4000;
  auto r = idx.bandwidth();
  EXPECT_EQ(r.peak, 16000);  // 3000*8/1.5; the 0.5 s fragment of 5000 bytes does not count
  // The average takes in every segment's bytes, including those left out of the peak, so here it
  // is the higher of the two: 18020 against 16000.
  EXPECT_EQ(r.avg, (1000 + 5000 + 3000 + 10) * 8 / 4);
  Index none;
  EXPECT_EQ(none.bandwidth().peak, 0);
  EXPECT_EQ(none.bandwidth().avg, 0);
  // A default Index has a timescale of 0, for which seconds gives 0 instead of dividing.
  EXPECT_EQ(none.seconds(1000), 0);
}

TEST(Codec, Strings) {
  // An empty want means that the configuration box is missing or too short to yield a string. In
  // av1C, byte 0x53 splits into profile 2 and level 19, and the top three bits of 0xE0 select tier
  // H and 12 bits, hence av01.2.19H.12.
  struct Case {
    const char* name;
    Bytes entry;
    std::string want;
    int channels;
  };
  // The byte b1 packs profile space (2 bits), tier (1) and profile (5), so 0xE1 reads as C, H and
  // 1. The compatibility flags are printed in reverse bit order: 0x20000000 becomes 4. Trailing
  // zero constraint bytes are dropped but inner ones stay, as in 90.0.C. The level is the 13th
  // byte, which is why a 12-byte body yields nothing.
  auto hvcC = [](uint8_t b1, uint32_t compat, Bytes constraints, uint8_t level) {
    return box("hvcC", W().u8(1).u8(b1).u32(compat).raw(constraints).u8(level).zeros(10));
  };
  auto esds = [](Bytes body) { return full("esds", 0, 0, body); };
  // ES descriptor (id 1, flags), decoder config (object type, stream type, buffer, rates), specific info.
  auto aac = [](uint8_t flags, Bytes extra, uint8_t objectType, Bytes asc) {
    Bytes dsi = W().u8(5).u8(uint8_t(asc.size())).raw(asc);
    // 13 is the fixed part: object type, stream type, 3 buffer bytes and two 4-byte rates.
    Bytes dcd = W().u8(4).u8(uint8_t(13 + dsi.size())).u8(objectType).u8(0x15).zeros(3).u32(128000).u32(128000).raw(dsi);
    // Flags 0x80, 0x40 and 0x20 announce a dependency id, a URL with a length byte and an OCR id
    // in that order; extra must hold exactly those fields for the decoder config to be found.
    Bytes es = W().u16(1).u8(flags).raw(extra).raw(dcd);
    // The length is written in four bytes: each 0x80 says that another follows and adds only zero
    // bits, so a parser that takes one length byte would lose its place.
    return W().u8(3).u8(0x80).u8(0x80).u8(0x80).u8(uint8_t(es.size())).raw(es);
  };
  // An AudioSpecificConfig starts with 5 bits of object type, 4 of rate index and 4 of channel
  // layout. 0x11 0xB0 is type 2, index 3, layout 6; layout 7 means 8 channels, and layout 0 leaves
  // the entry's count. Type 31 is an escape: 0xF8 0x20 adds the next 6 bits, 1, to 32 and gives
  // 33. Index 15 puts a 24-bit rate before the layout, here 48000. When the descriptors cannot be
  // followed, the result is mp4a.40.2 with the entry's channels.
  Case cases[] = {
      {"avc3", visualEntry("avc3", 1, 1, avcC(0x4D, 0x40, 0x1F)), "avc3.4D401F", 0},
      {"avc1 short avcC", visualEntry("avc1", 1, 1, box("avcC", Bytes{1, 2, 3})), "", 0},
      {"avc1 without avcC", visualEntry("avc1", 1, 1, {}), "", 0},
      {"hvc1 main 10", visualEntry("hvc1", 1, 1, hvcC(0x02, 0x20000000, {0xB0, 0, 0, 0, 0, 0}, 153)), "hvc1.2.4.L153.B0", 0},
      {"hev1 no constraints", visualEntry("hev1", 1, 1, hvcC(0x01, 0x60000000, {0, 0, 0, 0, 0, 0}, 120)), "hev1.1.6.L120", 0},
      {"hvc1 space, tier, inner zero", visualEntry("hvc1", 1, 1, hvcC(0xC0 | 0x20 | 0x01, 0x1, {0x90, 0, 0x0C, 0, 0, 0}, 186)),
       "hvc1.C1.80000000.H186.90.0.C", 0},
      {"hvc1 short hvcC", visualEntry("hvc1", 1, 1, box("hvcC", Bytes(12))), "", 0},
      {"av01", visualEntry("av01", 1, 1, box("av1C", Bytes{0x81, 0x08, 0x4C, 0})), "av01.0.08M.10", 0},
      {"av01 12-bit high", visualEntry("av01", 1, 1, box("av1C", Bytes{0x81, 0x53, 0xE0, 0})), "av01.2.19H.12", 0},
      {"vp09", visualEntry("vp09", 1, 1, full("vpcC", 1, 0, Bytes(8))), "vp09", 0},
      {"dvh1", visualEntry("dvh1", 1, 1, {}), "dvh1", 0},
      {"mp4a without esds", audioEntry("mp4a", 2, {}), "mp4a.40.2", 2},
      {"mp4a LC", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0x11, 0x90}))), "mp4a.40.2", 2},
      {"mp4a HE v2", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0xEB, 0x09}))), "mp4a.40.29", 2},
      {"mp4a escape", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0xF8, 0x20}))), "mp4a.40.33", 2},
      {"mp3", audioEntry("mp4a", 2, esds(aac(0, {}, 0x6B, {}))), "mp4a.6B", 2},
      // Encoders write 2 in the entry; the AudioSpecificConfig holds the layout.
      {"mp4a LC 5.1 in a stereo entry", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0x11, 0xB0}))), "mp4a.40.2", 6},
      {"mp4a LC 7.1", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0x11, 0xB8}))), "mp4a.40.2", 8},
      {"mp4a explicit rate, 5.1", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0x17, 0x80, 0x5D, 0xC0, 0x30}))),
       "mp4a.40.2", 6},
      {"mp4a layout in a program config", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {0x11, 0x80}))), "mp4a.40.2", 2},
      {"depends, url, ocr", audioEntry("mp4a", 6, esds(aac(0xE0, W().u16(9).u8(2).str("ab").u16(3), 0x40, {0x28}))),
       "mp4a.40.5", 6},
      {"url that does not fit", audioEntry("mp4a", 2, esds(aac(0x40, W().u8(200), 0x40, {0x28}))), "mp4a.40.2", 2},
      {"esds cut short", audioEntry("mp4a", 2, esds(Bytes{3, 0x19, 0, 1})), "mp4a.40.2", 2},
      {"esds without specific info", audioEntry("mp4a", 2, esds(aac(0, {}, 0x40, {}))), "mp4a.40.2", 2},
      {"opus", audioEntry("Opus", 2, {}), "opus", 2},
      {"ac-3", audioEntry("ac-3", 6, {}), "ac-3", 6},
      {"raw", audioEntry("raw ", 1, {}), "raw", 1},
      {"short audio entry", box("fLaC", Bytes(10)), "fLaC", 0},
  };
  for (const Case& c : cases) {
    Track t;
    // Video entries run under this handler too, so their codec and their 0 channels must follow
    // from the entry itself.
    t.handler = "soun";
    t.entry = c.entry;
    auto idx = indexBytes(cat({ftyp(), moov(t)}));
    ASSERT_TRUE(idx) << c.name << ": " << idx.error().message();
    EXPECT_EQ(idx->codec, c.want) << c.name;
    EXPECT_EQ(idx->channels, c.channels) << c.name;
  }
}

TEST(Codec, ConfigurationIdentity) {
  auto cfgOf = [](Bytes entry) {
    Track t;
    t.entry = entry;
    auto idx = indexBytes(cat({ftyp(), moov(t)}));
    // A failed index gives a non-empty marker, so it cannot pass for the empty configuration
    // expected at the end.
    return idx ? idx->codecConfig : Bytes{9, 9};
  };
  Bytes base = cfgOf(visualEntry("avc1", 320, 180, avcC(0x64, 0, 0x28)));
  EXPECT_EQ(base, cfgOf(visualEntry("avc1", 320, 180, avcC(0x64, 0, 0x28))));
  EXPECT_NE(base, cfgOf(visualEntry("avc1", 320, 176, avcC(0x64, 0, 0x28))));
  EXPECT_NE(base, cfgOf(visualEntry("avc1", 320, 180, avcC(0x64, 0, 0x28, {0x01}))));
  EXPECT_NE(base, cfgOf(visualEntry("avc3", 320, 180, avcC(0x64, 0, 0x28))));
  // With both, the vpcC listed after avcC wins; a short entry records nothing.
  Bytes both = cfgOf(visualEntry("avc1", 320, 180, cat({avcC(0x64, 0, 0x28), box("vpcC", Bytes{7})})));
  // Bytes 0 to 3 hold the entry type, and the configuration box's type follows in 4 to 7.
  EXPECT_EQ(Bytes(both.begin() + 4, both.begin() + 8), (Bytes{'v', 'p', 'c', 'C'}));
  // A visual sample entry has 78 bytes of fixed fields, so 77 is one too few.
  EXPECT_TRUE(cfgOf(box("avc1", Bytes(77))).empty());
}

TEST(Hostile, AbsurdCountsAndSizes) {
  Bytes init = cat({ftyp(), moov(avcTrack(1000))});
  // A trun that claims four billion samples in a body of two records.
  Bytes trun = full("trun", 0, 0x100, W().u32(0xFFFFFFFF).u32(10).u32(10));
  // Without per-sample durations the body cannot limit the count, so the full claimed count is
  // multiplied by the trex default.
  Bytes trunNoDur = full("trun", 0, 0x200, W().u32(0xFFFFFFFF));
  Bytes m = box("moof", {full("mfhd", 0, 0, W().u32(1)), box("traf", {full("tfhd", 0, 0, W().u32(1)), trun, trunNoDur})});
  auto idx = indexBytes(cat({init, m}));
  ASSERT_TRUE(idx);
  // The first trun adds only the two records present. The second adds 4294967295000, which would
  // wrap in 32 bits.
  EXPECT_EQ(idx->segments[0].duration, 20u + 1000ull * 0xFFFFFFFF);
  // Deep nesting costs nothing: only the fixed path is followed.
  Bytes deep = box("free", {});
  for (int i = 0; i < 2000; i++) deep = box("traf", deep);
  auto d = indexBytes(cat({init, box("moof", {deep})}));
  ASSERT_TRUE(d);
  // A zero-length box inside a parent is "to the parent's end", never a loop.
  Bytes zeroKid = box("moof", {W().u32(0).str("traf").zeros(8)});
  // The traf's own eight zero bytes look like one more header of size 0, so the rule has to hold
  // at the next level down as well.
  EXPECT_TRUE(indexBytes(cat({init, zeroKid})));
}

// A reader of a 100 GB file that holds only its first bytes, zeros after them.
class VirtualFile : public ReaderAt {
 public:
  // Owns its bytes, unlike FailingReader, so the tests can build it from a temporary.
  explicit VirtualFile(Bytes head) : head_(std::move(head)) {}
  base::Result<void> readAt(std::span<uint8_t> buf, int64_t off) const override {
    for (size_t i = 0; i < buf.size(); i++) {
      // Offsets here go beyond 4 GB, so the sum is done in 64 bits before it is compared with the
      // head's size.
      uint64_t at = uint64_t(off) + i;
      buf[i] = at < head_.size() ? head_[at] : 0;
    }
    return {};
  }
  static constexpr int64_t kSize = int64_t(100) << 30;

 private:
  Bytes head_;
};

TEST(Hostile, HugeBoxesAreNotReadIntoMemory) {
  Bytes init = cat({ftyp(), moov(avcTrack())});
  // A moof claiming 50 GB: refused rather than allocated.
  Bytes huge = W().u32(1).str("moof").u64(uint64_t(50) << 30);
  // 50 GB fits within the 100 GB file, so the check against the file's end passes and only a limit
  // on the box size can refuse it.
  auto idx = indexReader(VirtualFile(cat({init, huge})), VirtualFile::kSize);
  ASSERT_FALSE(idx);
  EXPECT_NE(idx.error().message().find("too large"), std::string::npos) << idx.error().message();
  // A sample entry claiming 1 GB inside a moov of 2 GB.
  Bytes entryHead = W().u32(1 << 30).str("avc1");
  // The 16 extra bytes are the stsd's header, its version and flags, and its entry count.
  Bytes stsdHead = W().u32((1 << 30) + 16).str("stsd").u32(0).u32(1);
  Bytes path;
  uint32_t size = (1u << 30) + 16;
  // Goes from the inside out: each parent adds its 8-byte header to the size and is put in front
  // of the path. All sizes therefore agree, and the parser gets as far as the sample entry.
  for (const char* t : {"stbl", "minf", "mdia", "trak"}) {
    size += 8;
    path = cat({W().u32(size).str(t), path});
  }
  Bytes moovHead = W().u32(size + 8).str("moov");
  auto e = indexReader(VirtualFile(cat({ftyp(), moovHead, path, stsdHead, entryHead})), VirtualFile::kSize);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("too large"), std::string::npos) << e.error().message();
}

TEST(IndexJSON, StoredForm) {
  Index idx;
  idx.initSize = 812;
  idx.timescale = 12800;
  idx.duration = 25600;
  idx.kind = "vide";
  idx.codec = "avc1.640028";
  idx.width = 320;
  idx.height = 180;
  idx.segments = {{812, 1000, 0, 12800, 1024}, {1812, 900, 12800, 12800, 0}};
  idx.codecConfig = {1, 2, 3};
  const std::string want =
      R"({"init":812,"timescale":12800,"duration":25600,"kind":"vide","codec":"avc1.640028","width":320,"height":180,)"
      R"("segments":[{"o":812,"s":1000,"t":0,"d":12800,"l":1024},{"o":1812,"s":900,"t":12800,"d":12800}]})";
  EXPECT_EQ(indexJSON(idx), want);
  auto back = parseIndexJSON(want);
  ASSERT_TRUE(back);
  // The second segment is stored without "l", so this also checks that a missing lead reads back
  // as 0.
  EXPECT_EQ(back->segments, idx.segments);
  EXPECT_EQ(back->width, 320);
  // The configuration bytes are not part of the stored form and are lost on the way through JSON.
  EXPECT_TRUE(back->codecConfig.empty());

  Index audio;
  audio.kind = "soun";
  audio.channels = 2;
  // Width and height are left out when 0, as channels are for the video above, while init,
  // timescale and duration are written even then.
  EXPECT_EQ(indexJSON(audio), R"({"init":0,"timescale":0,"duration":0,"kind":"soun","codec":"","channels":2,"segments":[]})");
  // A null list is accepted and missing fields keep their defaults, but a value of the wrong type
  // or a top-level array fails the whole parse.
  auto nullSegs = parseIndexJSON(R"({"init":5,"segments":null})");
  ASSERT_TRUE(nullSegs);
  EXPECT_EQ(nullSegs->initSize, 5);
  EXPECT_FALSE(parseIndexJSON(R"({"init":"x"})"));
  EXPECT_FALSE(parseIndexJSON(R"([1])"));
}

}  // namespace
}  // namespace brindel::mp4
