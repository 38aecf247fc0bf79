/*
 * Checks the joining of fragmented MP4 chunks, from the single steps up to whole files. The lower
 * tests run on byte buffers: retime() renumbers and shifts a fragment in place, hdrBoxes() turns
 * text into boxes, and withHDR() and entryWithHDR() put those boxes into the sample entry. The
 * Concat tests write chunks to a temporary directory, join them and read the output back through
 * the index. Expected bytes come from the same builders as the input, so a comparison also covers
 * the size field of every enclosing box.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "builder.h"
#include "mp4/box.h"
#include "mp4/concat.h"
#include "mp4/index.h"

namespace brindel::mp4 {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A directory of its own for each test, removed with its contents at the end, so fixed file names
// do not collide between tests.
class TempDir {
 public:
  TempDir() {
    // mkdtemp() overwrites the X characters in place, so it needs a writable string, not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "mp4test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // Without bytes nothing is created and only the path is returned, which serves for output files
  // and for a chunk that must not exist.
  std::string file(const std::string& name, const Bytes& b = {}) const {
    std::string p = (fs::path(path_) / name).string();
    // The stream is a temporary that closes at the end of the statement, so the bytes are on file
    // before the path is handed out.
    if (!b.empty()) std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty, so the size or index checks of the caller fail.
Bytes readFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Sequence numbers of the fragments of a file, in order.
std::vector<uint32_t> sequences(const Bytes& file, const Index& idx) {
  std::vector<uint32_t> out;
  BytesReader r(file);
  // A segment starts at its moof, so the box read at its offset is the one that holds mfhd.
  for (const Segment& s : idx.segments) {
    auto moof = readBox(r, s.offset, s.offset + s.size);
    auto mfhd = firstChild(r, moof->body(), moof->end(), "mfhd");
    // Skips the 4 bytes of version and flags; the sequence number follows them.
    out.push_back(be32(&file[size_t(mfhd->body() + 4)]));
  }
  return out;
}

std::vector<uint64_t> starts(const Index& idx) {
  std::vector<uint64_t> out;
  for (const Segment& s : idx.segments) out.push_back(s.start);
  return out;
}

// Builds a chunk as an encoder would leave it: ftyp and moov, then the fragments. An empty list
// gives a chunk with a header and no media.
Bytes chunkFile(Track t, std::vector<Frag> frags) {
  Bytes out = cat({ftyp(), moov(t)});
  for (const Frag& f : frags) out = cat({out, fragment(f)});
  return out;
}

// One traf for each form: an 8-byte time, a 4-byte time and no tfdt at all. The first two get the
// same new time and the third stays as it was.
TEST(Retime, SetsSequenceAndEveryTraf) {
  Bytes traf1 = box("traf", {full("tfhd", 0, 0, W().u32(1)), full("tfdt", 1, 0, W().u64(5))});
  Bytes traf2 = box("traf", {full("tfhd", 0, 0, W().u32(2)), full("tfdt", 0, 0, W().u32(5))});
  Bytes noTfdt = box("traf", {full("tfhd", 0, 0, W().u32(3))});
  Bytes frag = cat({box("moof", {full("mfhd", 0, 0, W().u32(7)), traf1, traf2, noTfdt}), mdat(16)});
  Bytes before = frag;
  ASSERT_TRUE(retime(frag, 42, 123456));
  // The fields are overwritten where they stand, so box sizes and the offsets inside the fragment
  // stay valid.
  ASSERT_EQ(frag.size(), before.size());
  Bytes want = cat({box("moof", {full("mfhd", 0, 0, W().u32(42)),
                                 box("traf", {full("tfhd", 0, 0, W().u32(1)), full("tfdt", 1, 0, W().u64(123456))}),
                                 box("traf", {full("tfhd", 0, 0, W().u32(2)), full("tfdt", 0, 0, W().u32(123456))}),
                                 noTfdt}),
                    mdat(16)});
  EXPECT_EQ(frag, want);
}

TEST(Retime, Errors) {
  auto moofWith = [](Bytes tfdt) {
    return cat({box("moof", {full("mfhd", 0, 0, W().u32(1)), box("traf", {tfdt})}), mdat(4)});
  };
  // An empty want means success. The first two numbers lie on either side of the limit: a version
  // 0 time has 32 bits, so 4294967295 fits and 4294967296 does not, while version 1 takes both.
  struct Case {
    const char* name;
    Bytes frag;
    uint64_t time;
    std::string want;
  } cases[] = {
      {"v0 at 2^32", moofWith(full("tfdt", 0, 0, W().u32(0))), 4294967296ull, "mp4: tfdt v0 overflow"},
      {"v0 at 2^32-1", moofWith(full("tfdt", 0, 0, W().u32(0))), 4294967295ull, ""},
      {"v1 at 2^32", moofWith(full("tfdt", 1, 0, W().u64(0))), 4294967296ull, ""},
      {"short v1", moofWith(full("tfdt", 1, 0, W().u32(0))), 1, "mp4: short tfdt"},
      {"empty tfdt", moofWith(box("tfdt", Bytes{})), 1, "mp4: short tfdt"},
      {"short mfhd", cat({box("moof", {full("mfhd", 0, 0, Bytes{})}), mdat(4)}), 1, "mp4: short mfhd"},
      {"mdat first", cat({mdat(4), box("moof", {})}), 1, "mp4: fragment without moof"},
      {"moof past the end", Bytes(W().u32(100).str("moof").zeros(8)), 1, "mp4: fragment without moof"},
      {"too short for a box", Bytes{0, 0, 0, 8}, 1, "mp4: fragment without moof"},
  };
  // Taken by reference and not const, because retime() edits the fragment itself.
  for (Case& c : cases) {
    auto r = retime(c.frag, 9, c.time);
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
  }
  // A time beyond 32 bits must also leave a fragment that the index can still read.
  Bytes v1 = moofWith(full("tfdt", 1, 0, W().u64(0)));
  ASSERT_TRUE(retime(v1, 1, 4294967296ull));
  auto idx = indexReader(BytesReader(cat({ftyp(), moov(avcTrack()), v1})), 1 << 20);
  ASSERT_TRUE(idx);
  // The sequence number set before an error stays.
  Bytes v0 = moofWith(full("tfdt", 0, 0, W().u32(0)));
  ASSERT_FALSE(retime(v0, 77, 1ull << 33));
  // The offset adds the moof header (8), the mfhd header (8) and its version and flags (4).
  EXPECT_EQ(be32(&v0[8 + 8 + 4]), 77u);
}

TEST(HDRBoxes, Forms) {
  // Size 32 is the 8-byte header, eight 16-bit coordinates and two 32-bit luminances, in the order
  // G, B, R, WP, L of the text.
  Bytes mdcv = W().u32(32).str("mdcv").u16(13250).u16(34500).u16(7500).u16(3000).u16(34000).u16(16000)
                   .u16(15635).u16(16450).u32(10000000).u32(1);
  Bytes clli = W().u32(12).str("clli").u16(1000).u16(400);
  const char* md = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
  // The two texts are parsed separately, and one that does not fit gives no box instead of an
  // error. Text after a complete match is ignored, but a missing part, a minus sign or another
  // order drops the box.
  struct Case {
    const char* name;
    std::string mastering, light;
    Bytes want;
  } cases[] = {
      {"both", md, "1000,400", cat({mdcv, clli})},
      {"mastering only", md, "", mdcv},
      {"light only", "", "1000,400", clli},
      {"neither", "", "", {}},
      {"text after the pattern", std::string(md) + " extra", "1000,400 more", cat({mdcv, clli})},
      {"spaces before numbers", "G( 13250, 34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "1000, 400",
       cat({mdcv, clli})},
      {"negative", "G(-1,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)", "-1,400", {}},
      {"beyond 32 bits", "G(1,1)B(1,1)R(1,1)WP(1,1)L(4294967296,1)", "65536,1", {}},
      {"other layout", "R(34000,16000)G(13250,34500)B(7500,3000)WP(15635,16450)L(10000000,1)", "1000;400", {}},
      {"cut short", "G(13250,34500)B(7500,3000)", "1000,", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(hdrBoxes(c.mastering, c.light), c.want) << c.name;
  // Coordinates keep their low 16 bits; luminances use all 32.
  Bytes wide = hdrBoxes("G(65537,2)B(3,4)R(5,6)WP(7,8)L(4294967295,9)", "");
  ASSERT_EQ(wide.size(), 32u);
  // 65537 is 0x10001, so its low 16 bits are 1. The light values are stricter: 65536 in the case
  // above gives no box.
  EXPECT_EQ(be16(&wide[8]), 1);
  // The first luminance follows the 8-byte header and 16 bytes of coordinates, at offset 24.
  EXPECT_EQ(be32(&wide[24]), 4294967295u);
}

TEST(WithHDR, RebuildsThePathToTheFirstEntry) {
  Bytes hdr = hdrBoxes("G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)", "11,12");
  Bytes pasp = box("pasp", W().u32(1).u32(1));
  Bytes oldMdcv = box("mdcv", Bytes(24, 1));
  Bytes oldClli = box("clli", Bytes(4, 2));
  Track t;
  // The old boxes stand on both sides of pasp, so the test sees that only they go, the others keep
  // their order and the new ones are added at the end.
  t.entry = visualEntry("hvc1", 640, 360, cat({box("hvcC", Bytes(23, 3)), oldMdcv, pasp, oldClli}));
  Bytes init = cat({ftyp(), moov(t)});
  auto out = withHDR(init, hdr);
  ASSERT_TRUE(out) << out.error().message();
  Track want = t;
  want.entry = visualEntry("hvc1", 640, 360, cat({box("hvcC", Bytes(23, 3)), pasp, hdr}));
  // Old and new boxes are both 32 + 12 = 44 bytes, so no size changes here; the call below without
  // boxes makes the entry and each box around it 44 bytes shorter.
  EXPECT_EQ(*out, cat({ftyp(), moov(want)}));
  // No boxes given: the encoder's are still removed.
  auto bare = withHDR(init, {});
  ASSERT_TRUE(bare);
  want.entry = visualEntry("hvc1", 640, 360, cat({box("hvcC", Bytes(23, 3)), pasp}));
  EXPECT_EQ(*bare, cat({ftyp(), moov(want)}));
  // Audio entries are never changed.
  Track a;
  a.handler = "soun";
  // Holds an mdcv on purpose: the box would be removed from a video entry but must stay in this
  // one.
  a.entry = audioEntry("mp4a", 2, oldMdcv);
  Bytes audio = cat({ftyp(), moov(a)});
  EXPECT_EQ(withHDR(audio, hdr).value(), audio);
}

TEST(WithHDR, SixtyFourBitHeadersBecomeEightByte) {
  Track t = avcTrack();
  Bytes normal = moov(t);
  // The same moov with its trak (and the moov itself) under 64-bit sizes.
  BytesReader r(normal);
  // The search starts at 8, just past the header of the moov.
  auto trak = firstChild(r, 8, int64_t(normal.size()), "trak");
  ASSERT_TRUE(trak);
  Bytes trakBody(normal.begin() + trak->body(), normal.begin() + trak->end());
  Bytes mvhd = full("mvhd", 0, 0, W().zeros(96));
  // A 64-bit header is 16 bytes: 1 in the size field, the type, then the real size. The result
  // must equal the plain form, so each rebuilt header shrinks by 8 bytes.
  Bytes wide = box64("moov", cat({mvhd, box64("trak", trakBody)}));
  Bytes hdr = hdrBoxes("", "1,2");
  auto out = withHDR(cat({ftyp(), wide}), hdr);
  ASSERT_TRUE(out) << out.error().message();
  Track want = t;
  want.entry = visualEntry("avc1", 320, 180, cat({avcC(0x64, 0, 0x28), hdr}));
  EXPECT_EQ(*out, cat({ftyp(), moov(want)}));
}

TEST(WithHDR, Errors) {
  Bytes mvhd = full("mvhd", 0, 0, W().zeros(96));
  // Wraps inner from the last type outwards, so the list reads from the outermost box to the
  // innermost.
  auto path = [](std::vector<std::string> types, Bytes inner) {
    for (auto it = types.rbegin(); it != types.rend(); ++it) inner = box(*it, inner);
    return inner;
  };
  // An stsd of 4 bytes ends before its entry count; one of 8 bytes has the count but no entry
  // behind it. The offset 28 in the last case is the length of the ftyp, where the broken box
  // begins.
  struct Case {
    const char* name;
    Bytes init;
    std::string want;
  } cases[] = {
      {"no moov", ftyp(), "mp4: no moov"},
      {"no trak", cat({ftyp(), box("moov", mvhd)}), "mp4: no trak"},
      {"no stsd", path({"moov", "trak", "mdia", "minf", "stbl"}, full("stts", 0, 0, W().u32(0))), "mp4: no stsd"},
      {"short stsd", path({"moov", "trak", "mdia", "minf", "stbl", "stsd"}, Bytes(4)), "mp4: short stsd"},
      {"no entry", path({"moov", "trak", "mdia", "minf", "stbl", "stsd"}, Bytes(8)), "mp4: no "},
      {"bad box", cat({ftyp(), W().u32(100).str("moov")}), "mp4: invalid box \"moov\" at 28"},
  };
  for (const Case& c : cases) {
    auto r = withHDR(c.init, {});
    // Success is turned into a text that no case expects, so a missing error fails the comparison.
    EXPECT_EQ(r ? "no error" : r.error().message(), c.want) << c.name;
  }
}

TEST(EntryWithHDR, LeavesOthersAlone) {
  Bytes hdr = hdrBoxes("", "1,2");
  // One byte short of the 78 fixed bytes of a visual entry.
  Bytes shortBody(77, 5);
  EXPECT_EQ(entryWithHDR("avc1", shortBody, hdr), shortBody);
  Bytes broken(78, 0);
  // The child box claims 50 bytes but only 8 are there; a body that cannot be walked comes back
  // unchanged.
  broken.insert(broken.end(), {0, 0, 0, 50, 'a', 'v', 'c', 'C'});
  EXPECT_EQ(entryWithHDR("avc1", broken, hdr), broken);
  // Long enough for a visual entry, so it is the type that keeps the boxes out.
  Bytes text(100, 1);
  EXPECT_EQ(entryWithHDR("wvtt", text, hdr), text);
}

TEST(Concat, OneChunk) {
  TempDir dir;
  // Starts at 1000 and sequence 5, so the output shows that both are counted anew: 1000 and 1200
  // become 0 and 200, 5 and 6 become 1 and 2.
  Bytes chunk = chunkFile(avcTrack(), {{.sequence = 5, .start = 1000, .durations = {100, 100}},
                                       {.sequence = 6, .start = 1200, .durations = {100}}});
  std::string out = dir.file("out.mp4");
  ASSERT_TRUE(concat(out, {dir.file("c0.mp4", chunk)}, {}));
  Bytes got = readFile(out);
  // With no HDR boxes to insert, the fragments are only edited in place and the length stays the
  // same.
  EXPECT_EQ(got.size(), chunk.size());
  auto idx = indexReader(BytesReader(got), int64_t(got.size()));
  ASSERT_TRUE(idx);
  EXPECT_EQ(starts(*idx), (std::vector<uint64_t>{0, 200}));
  EXPECT_EQ(sequences(got, *idx), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(idx->duration, 300u);
}

TEST(Concat, ChunksFollowEachOther) {
  TempDir dir;
  Bytes a = chunkFile(avcTrack(), {{.start = 0, .durations = {512, 512}}, {.start = 1024, .durations = {512}}});
  // Has a header but no fragments, so it must neither move the time nor use up a sequence number.
  Bytes empty = chunkFile(avcTrack(), {});
  Bytes b = chunkFile(avcTrack(), {{.start = 0, .durations = {512}}, {.start = 512, .durations = {512, 256}}});
  // Times of the third chunk keep their spacing from its own first start.
  Bytes c = chunkFile(avcTrack(), {{.start = 7000, .tfdtV1 = false, .durations = {100}},
                                   {.start = 7300, .tfdtV1 = false, .durations = {100}}});
  std::string out = dir.file("out.mp4");
  auto r = concat(out, {dir.file("a.mp4", a), dir.file("e.mp4", empty), dir.file("b.mp4", b), dir.file("c.mp4", c)}, {});
  ASSERT_TRUE(r) << r.error().message();
  Bytes got = readFile(out);
  auto idx = indexReader(BytesReader(got), int64_t(got.size()));
  ASSERT_TRUE(idx);
  // The first chunk ends at 1024 + 512 = 1536, where the next one with media begins. That one
  // lasts 512 + 768 = 1280, so the last begins at 2816, and its second fragment keeps the distance
  // 7300 - 7000 = 300 and lands on 3116.
  EXPECT_EQ(starts(*idx), (std::vector<uint64_t>{0, 1024, 1536, 2048, 2816, 3116}));
  EXPECT_EQ(sequences(got, *idx), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
  // The last chunk counts 400, not 200: the gap between its two fragments is part of its length.
  EXPECT_EQ(idx->duration, 1536u + 1280 + 400);
  // Only the first chunk's header is written; the headers of the others are dropped.
  EXPECT_EQ(idx->initSize, int64_t(cat({ftyp(), moov(avcTrack())}).size()));
}

TEST(Concat, RefusesOtherEncoderBuilds) {
  TempDir dir;
  Bytes a = chunkFile(avcTrack(), {{.durations = {1}}});
  Track otherConfig = avcTrack();
  // Differs from the first chunk in a single byte of avcC.
  otherConfig.entry = visualEntry("avc1", 320, 180, avcC(0x64, 0x00, 0x29));
  Track otherSize = avcTrack();
  // Here avcC is the same and only the height differs, so comparing the decoder settings alone
  // would miss it.
  otherSize.entry = visualEntry("avc1", 320, 184, avcC(0x64, 0x00, 0x28));
  for (const Track& t : {otherConfig, otherSize}) {
    std::string second = dir.file("b.mp4", chunkFile(t, {{.durations = {1}}}));
    auto r = concat(dir.file("out.mp4"), {dir.file("a.mp4", a), second}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), second + ": codec settings differ from the first chunk (other encoder build)");
  }
}

TEST(Concat, ErrorsNameTheChunk) {
  TempDir dir;
  std::string bad = dir.file("bad.mp4", ftyp());
  auto r = concat(dir.file("out.mp4"), {bad}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), bad + ": mp4: no moov");
  // The error underneath stays reachable, so callers can look at it without parsing the path out
  // of the text.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "mp4: no moov");

  std::string missing = dir.file("missing.mp4");
  auto m = concat(dir.file("out.mp4"), {missing}, {});
  ASSERT_FALSE(m);
  // The kind of error has to survive when the chunk's name is added.
  EXPECT_TRUE(m.error().is(base::ErrorKind::NotFound)) << m.error().message();

  // The path down to stbl is complete, so it is the missing stsd that is reported and not an outer
  // box.
  Bytes noStsd = cat({ftyp(), box("moov", {box("trak", {box("mdia", {box("minf", {box("stbl", {})})})})})});
  std::string c = dir.file("nostsd.mp4", noStsd);
  auto s = concat(dir.file("out.mp4"), {c}, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), c + ": mp4: no stsd");

  auto d = concat(dir.file("no/such/dir/out.mp4"), {}, {});
  EXPECT_FALSE(d);

  // A chunk named as the destination is refused before anything is truncated.
  Bytes a = chunkFile(avcTrack(), {{.durations = {1}}});
  std::string same = dir.file("same.mp4", a);
  auto self = concat(same, {same}, {});
  ASSERT_FALSE(self);
  // Comparing the contents matters as much as the error: opening the destination for writing first
  // would already have emptied the chunk.
  EXPECT_EQ(readFile(same), a);
}

TEST(Concat, HDRBoxesGoIntoTheFirstChunksEntry) {
  TempDir dir;
  Bytes a = chunkFile(avcTrack(), {{.durations = {1}}});
  Bytes hdr = hdrBoxes("G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10)", "");
  std::string out = dir.file("out.mp4");
  // Both chunks are the same file without HDR boxes, so the second must still count as matching
  // although the header written to the output has the added box.
  ASSERT_TRUE(concat(out, {dir.file("a.mp4", a), dir.file("b.mp4", a)}, hdr));
  Bytes got = readFile(out);
  Track want = avcTrack();
  want.entry = visualEntry("avc1", 320, 180, cat({avcC(0x64, 0, 0x28), hdr}));
  Bytes init = cat({ftyp(), moov(want)});
  // Guards the slice below, which would run past the end of a shorter output.
  ASSERT_GE(got.size(), init.size());
  EXPECT_EQ(Bytes(got.begin(), got.begin() + ptrdiff_t(init.size())), init);
  auto idx = indexReader(BytesReader(got), int64_t(got.size()));
  ASSERT_TRUE(idx);
  // The longer header moves the fragments, and both must still be found behind it.
  EXPECT_EQ(idx->segments.size(), 2u);
}

}  // namespace
}  // namespace brindel::mp4
