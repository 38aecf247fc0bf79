/*
 * Runs the bitmap subtitle decoders on small hand-built streams and checks the timed pictures that
 * come out. The tests start with the shared drawing steps (colour conversion, canvas clearing,
 * cropping to PNG), then take PGS and DVD packets through run-length decoding up to whole event
 * lists. Tables of cases pair packets with expected start and end times, and for PGS also with
 * boxes. In both formats an event ends at its own stop or duration, or 10 s after its start when
 * it has neither, and a later composition or unit can cut it short.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "streams.h"
#include "subs/bitmap.h"

using namespace brindel::subs;
using namespace substreams;

namespace {

constexpr RGBA kWhite{255, 255, 255, 255};
// DVD control sequences count delays in units of 1024 ticks of the 90 kHz clock, so one unit is
// about 11.4 ms.
constexpr double kTick = 1024.0 / 90000;

// Position and size, as an event carries them. Rect instead holds left, top, right and bottom
// edges, with right and bottom exclusive.
struct Box {
  double x, y, w, h;
};
// Uses EXPECT so that a wrong box reports all four fields; `what` names the case in the message.
void expectBox(const ImageEvent& e, Box b, const char* what) {
  EXPECT_EQ(e.X, b.x) << what;
  EXPECT_EQ(e.Y, b.y) << what;
  EXPECT_EQ(e.W, b.w) << what;
  EXPECT_EQ(e.H, b.h) << what;
}

// The event's picture: its size matches the box, and its opaque pixels are counted.
int opaquePixels(const ImageEvent& e) {
  auto pic = decodePNG(e.png);
  // ASSERT cannot be used in a function that returns a value, so a picture that fails to decode is
  // recorded here and -1 is returned, which no real count can equal.
  EXPECT_TRUE(pic.has_value());
  if (!pic) return -1;
  EXPECT_EQ(pic->width(), int(e.W));
  EXPECT_EQ(pic->height(), int(e.H));
  int n = 0;
  for (int y = 0; y < pic->height(); ++y)
    for (int x = 0; x < pic->width(); ++x) n += pic->at(x, y).a == 255;
  return n;
}

// A duration of 0 stands for none: the expected ends then fall back to 10 s after the start.
Packet pk(double pts, std::string data, double dur = 0) { return Packet{pts, dur, std::move(data)}; }

}  // namespace

TEST(Drawing, ColoursAndCanvas) {
  // Luma has limited range: 235 gives full white and 16 gives black, while alpha passes through
  // unchanged.
  EXPECT_EQ(ycbcrToRGBA(235, 128, 128, 200), (RGBA{255, 255, 255, 200}));
  EXPECT_EQ(ycbcrToRGBA(16, 128, 128, 255), (RGBA{0, 0, 0, 255}));
  EXPECT_EQ(ycbcrToRGBA(63, 102, 240, 255), (RGBA{255, 1, 0, 255}));  // BT.709 red
  EXPECT_EQ(ycbcrToRGBA(255, 128, 128, 1), (RGBA{255, 255, 255, 1}));  // clamped

  std::optional<Picture> canvas;
  blank(canvas, 8, 4, {});
  ASSERT_TRUE(canvas);
  canvas->fill({0, 0, 8, 4}, kWhite);
  // The rectangle's right and bottom edges are exclusive: it clears x and y from 1 to 2, so (2, 2)
  // becomes transparent while (0, 0) stays white.
  blank(canvas, 8, 4, {1, 1, 3, 3});  // same size: only the painted rectangle is cleared
  EXPECT_EQ(canvas->at(0, 0), kWhite);
  EXPECT_EQ(canvas->at(2, 2), RGBA{});
  blank(canvas, 9, 4, {});  // another size: a new transparent canvas
  EXPECT_EQ(canvas->width(), 9);
  EXPECT_EQ(canvas->at(0, 0), RGBA{});

  // The box holds the pixels of alpha above 8 only, but keeps the faint ones inside it.
  canvas->set(2, 1, RGBA{1, 2, 3, 8});
  EXPECT_FALSE(cropEvent(*canvas, canvas->bounds()));
  canvas->set(3, 1, RGBA{1, 2, 3, 9});
  canvas->set(6, 2, kWhite);
  auto c = cropEvent(*canvas, canvas->bounds());
  ASSERT_TRUE(c);
  // The pixels that count are (3, 1) and (6, 2), so the exclusive edges are 7 and 3 and the
  // picture is 4 by 2. The pixel of alpha 8 at (2, 1) does not widen it.
  EXPECT_EQ(c->box, (Rect{3, 1, 7, 3}));
  EXPECT_FALSE(cropEvent(*canvas, {0, 0, 3, 4}));  // outside the painted rectangle: not seen
  auto pic = decodePNG(c->png);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->at(0, 0), (RGBA{1, 2, 3, 9}));
  // PNG coordinates start at the box's corner: canvas (6, 2) less (3, 1) is (3, 1).
  EXPECT_EQ(pic->at(3, 1), kWhite);
}

TEST(PGS, RunLengthForms) {
  PGSPalette pal{};
  pal[0] = RGBA{0, 0, 0, 0};
  pal[1] = RGBA{10, 10, 10, 255};
  pal[2] = RGBA{20, 20, 20, 255};
  struct Case {
    const char* name;
    int w, h;
    std::string rle;
    std::vector<std::string> rows;  // '.' transparent, '1', '2' entries, '?' never defined
  };
  pal[9] = {};  // an entry no palette segment defined stays transparent
  // Explicit lengths keep the embedded zero bytes in the strings. After a 0 byte, the top two bits
  // of the next byte choose the form: 0x02 is 2 transparent pixels, 0x83 0x02 is 3 pixels of entry
  // 2, 0x40 0x03 is a 14-bit transparent length of 3, and 0xC1 0x00 0x01 is 256 pixels of entry 1,
  // cut here to a width of 4. A pair of 0 bytes ends the line.
  const std::vector<Case> cases = {
      {"single pixels and end of line", 3, 2, std::string("\x01\x02\x00\x00\x02", 5), {"12.", "2.."}},
      {"short transparent run, short coloured run", 6, 1, std::string("\x00\x02\x00\x83\x02", 5), {"..222."}},
      {"long coloured run cut at the width", 4, 2, std::string("\x00\xC1\x00\x01\x00\x00\x01", 7), {"1111", "1..."}},
      {"long transparent run, then a pixel", 5, 1, std::string("\x00\x40\x03\x02", 4), {"...2."}},
      {"lines below the height are not drawn", 2, 1, std::string("\x01\x00\x00\x02\x02", 5), {"1."}},
      {"a last 0 ends the walk", 2, 1, std::string("\x02\x00", 2), {"2."}},
      {"an undefined entry", 2, 1, std::string("\x09\x01", 2), {".1"}},
      {"a run whose colour byte is missing uses entry 0", 3, 1, std::string("\x01\x00\x82", 3), {"1.."}},
  };
  for (const Case& c : cases) {
    Picture p = decodePGSRLE(PgsObject{c.w, c.h, c.rle}, pal);
    ASSERT_EQ(p.width(), c.w) << c.name;
    for (int y = 0; y < c.h; ++y) {
      std::string got;
      for (int x = 0; x < c.w; ++x) {
        RGBA px = p.at(x, y);
        // Any transparent pixel becomes '.', whatever its colour. No expected row contains '?', so
        // an unforeseen colour fails the comparison.
        got += px.a == 0 ? '.' : px == pal[1] ? '1' : px == pal[2] ? '2' : '?';
      }
      EXPECT_EQ(got, c.rows[y]) << c.name << " row " << y;
    }
  }
}

TEST(PGS, DisplaySetsMakeTimedPictures) {
  // Shown at 1 s, cleared at 3.5 s; the object is defined after the composition that
  // draws it, in the same packet.
  std::vector<Packet> ps = {pk(1, showRect(1920, 1080, 100, 900, 200, 30)), pk(3.5, clearSet(1920, 1080))};
  PGSDecoded d = decodePGS(ps);
  EXPECT_EQ(d.width, 1920);
  EXPECT_EQ(d.height, 1080);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].start, 1);
  EXPECT_EQ(d.events[0].end, 3.5);
  expectBox(d.events[0], {100, 900, 200, 30}, "shown");
  EXPECT_EQ(opaquePixels(d.events[0]), 200 * 30);

  // An object defined in an earlier packet, drawn by a later composition of the epoch.
  ps = {pk(0, pcs(720, 480, 0x80, {}) + pds({{1, 235, 128, 128, 255}}) + ods(7, 10, 4, rleRect(10, 4, 1))),
        pk(2, pcs(720, 480, 0, {{7, 50, 60}}))};
  // The first packet's composition draws nothing and so makes no event, but its palette and object
  // are kept for the second, whose state 0 does not start a new epoch.
  d = decodePGS(ps);
  ASSERT_EQ(d.events.size(), 1u);
  expectBox(d.events[0], {50, 60, 10, 4}, "earlier object");
  EXPECT_EQ(d.events[0].end, 12);  // no clearing composition: 10 s

  // A further fragment appends to the object's data.
  std::string rle = rleRect(8, 6, 1);
  // Flag 0x80 marks the first fragment and 0x40 the last. The second passes a size of 0 by 0, yet
  // the box must still be 8 by 6, the size given by the first.
  ps = {pk(0, pcs(720, 480, 0x80, {{3, 0, 0}}) + pds({{1, 235, 128, 128, 255}}) + ods(3, 8, 6, rle.substr(0, 10), 0x80) +
                  ods(3, 0, 0, rle.substr(10), 0x40))};
  d = decodePGS(ps);
  ASSERT_EQ(d.events.size(), 1u);
  expectBox(d.events[0], {0, 0, 8, 6}, "fragments");
}

TEST(PGS, EdgeCases) {
  const std::string white = pds({{1, 235, 128, 128, 255}});
  // Alpha 8 is just below what cropEvent counts, so a picture painted only with this entry gives
  // no event.
  const std::string faint = pds({{1, 235, 128, 128, 8}});
  struct Want {
    double start, end;
    Box box;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Want> events;
  };
  // Expected boxes follow from the object positions. Two opaque 10 by 10 objects at (10, 10) and
  // (15, 12) reach to x 25 and y 22, hence 15 by 12. When the second is transparent, it erases
  // only the overlap; the first's top two rows and left five columns survive, so its box is
  // unchanged. At (715, 470) on a 720 by 480 canvas, a 10 by 20 object keeps 5 by 10.
  const std::vector<Case> cases = {
      {"transparent objects make no event but end the open one",
       {pk(1, showRect(720, 480, 10, 10, 5, 5)),
        pk(2, pcs(720, 480, 0x80, {{0, 40, 40}}) + faint + ods(0, 6, 6, rleRect(6, 6, 1)))},
       {{1, 2, {10, 10, 5, 5}}}},
      {"overlapping objects: the later replaces, the box covers both",
       {pk(1, pcs(720, 480, 0x80, {{1, 10, 10}, {2, 15, 12}}) + white + ods(1, 10, 10, rleRect(10, 10, 1)) +
                  ods(2, 10, 10, rleRect(10, 10, 0)))},
       {{1, 11, {10, 10, 10, 10}}}},  // object 2 is transparent: it clears what it covers
      {"overlapping opaque objects: the box covers both",
       {pk(1, pcs(720, 480, 0x80, {{1, 10, 10}, {2, 15, 12}}) + pds({{1, 235, 128, 128, 255}, {2, 16, 128, 128, 255}}) +
                  ods(1, 10, 10, rleRect(10, 10, 1)) + ods(2, 10, 10, rleRect(10, 10, 2)))},
       {{1, 11, {10, 10, 15, 12}}}},
      {"an object 8193 wide is dropped, and an earlier one of its id goes too",
       {pk(1, pcs(720, 480, 0x80, {}) + white + ods(0, 10, 10, rleRect(10, 10, 1)) + ods(0, 8193, 10, rleRun(1, 1))),
        pk(2, pcs(720, 480, 0, {{0, 0, 0}}))},
       {}},
      {"a composition 8193 wide makes no event but ends the open one",
       {pk(1, showRect(720, 480, 10, 10, 5, 5)), pk(4, showRect(8193, 480, 10, 10, 5, 5))},
       {{1, 4, {10, 10, 5, 5}}}},
      {"a packet duration of 2 s",
       {pk(1, showRect(720, 480, 10, 10, 5, 5), 2)},
       {{1, 3, {10, 10, 5, 5}}}},
      {"a duration shortened by an earlier composition",
       {pk(1, showRect(720, 480, 10, 10, 5, 5), 2), pk(1.5, clearSet(720, 480))},
       {{1, 1.5, {10, 10, 5, 5}}}},
      {"a duration ending before the next composition stays",
       {pk(1, showRect(720, 480, 10, 10, 5, 5), 2), pk(7, clearSet(720, 480))},
       {{1, 3, {10, 10, 5, 5}}}},
      {"crop: only the asked part, placed at the composition's point",
       {pk(0, pcs(720, 480, 0x80, {{0, 100, 50, true, 2, 3, 4, 5}}) + white + ods(0, 10, 10, rleRect(10, 10, 1)))},
       {{0, 10, {100, 50, 4, 5}}}},
      {"clipped at the canvas edge",
       {pk(0, pcs(720, 480, 0x80, {{0, 715, 470}}) + white + ods(0, 10, 20, rleRect(10, 20, 1)))},
       {{0, 10, {715, 470, 5, 10}}}},
      {"only the previous painted rectangle is cleared",
       {pk(1, showRect(720, 480, 10, 10, 5, 5)), pk(2, showRect(720, 480, 100, 100, 3, 3))},
       {{1, 2, {10, 10, 5, 5}}, {2, 12, {100, 100, 3, 3}}}},
      {"a segment running past the packet ends its reading",
       {pk(1, pcs(720, 480, 0x80, {{0, 0, 0}}) + white + ods(0, 4, 4, rleRect(4, 4, 1)).substr(0, 20))},
       {}},
  };
  for (const Case& c : cases) {
    PGSDecoded d = decodePGS(c.packets);
    // The loop below indexes the decoded events by the expected count, so a mismatch must stop
    // here. ASSERT leaves the whole test, and the remaining cases do not run.
    ASSERT_EQ(d.events.size(), c.events.size()) << c.name;
    for (size_t i = 0; i < c.events.size(); ++i) {
      EXPECT_DOUBLE_EQ(d.events[i].start, c.events[i].start) << c.name;
      EXPECT_DOUBLE_EQ(d.events[i].end, c.events[i].end) << c.name;
      expectBox(d.events[i], c.events[i].box, c.name);
    }
  }
  // Many objects of the largest size stay within the canvas and the limits.
  std::string big = pcs(8192, 16, 0x80, std::vector<CompObject>(16, CompObject{0, 0, 0})) + white +
                    ods(0, 8192, 8192, rleRect(8192, 2, 1));
  // The object claims 8192 rows but its data holds two, and the canvas has only 16. Rows without
  // data stay transparent, so the box is 2 high even though the object is drawn 16 times.
  PGSDecoded d = decodePGS(std::vector<Packet>{pk(0, big)});
  ASSERT_EQ(d.events.size(), 1u);
  expectBox(d.events[0], {0, 0, 8192, 2}, "largest");
}

namespace {

// Each entry has its own opaque colour, so a pixel shows which entry it came from.
DVDPalette testPalette() {
  DVDPalette p{};
  p[0] = RGBA{0, 0, 0, 255};
  p[1] = kWhite;
  for (int i = 2; i < 16; ++i) p[i] = RGBA{uint8_t(i), uint8_t(i), uint8_t(i), 255};
  return p;
}

// An area of 200 × 30 at (100, 400): each row 20 transparent pixels, 100 of value 1.
DVDUnit textUnit() {
  DVDUnit u;
  u.x1 = 100;
  // The area's end coordinates are inclusive: 100 to 299 is 200 pixels, and 400 to 429 is 30 rows,
  // split into two fields of 15.
  u.x2 = 299;
  u.y1 = 400;
  u.y2 = 429;
  u.top = dvdField(15, 20, 100);
  u.bottom = dvdField(15, 20, 100);
  return u;
}

// A unit whose control sequences are `count` in a chain; the last one stops the display.
std::string chainedUnit(int count) {
  // `count` includes the unit's own first sequence and must be at least 2; with 1, the first
  // sequence would point past the end of the data.
  DVDUnit u = textUnit();
  std::string unit = dvdUnit(u);  // one sequence, chained to itself
  // Re-chain: the first sequence points to a run of fillers and the stop.
  const size_t ctl = size_t(uint8_t(unit[2])) << 8 | uint8_t(unit[3]);
  // Bytes 2 and 3 of the unit hold the control offset, high byte first. They go through uint8_t
  // because a signed char of 0x80 or more would otherwise spoil the offset.
  std::string seqs = unit.substr(ctl);
  std::string out = unit.substr(0, ctl);
  size_t at = ctl + seqs.size();
  // Bytes 2 and 3 of a sequence hold the offset of the next one, counted from the start of the
  // unit. `at` is where the next appended sequence will begin.
  seqs[2] = char(at >> 8);
  seqs[3] = char(at & 0xFF);
  for (int i = 2; i <= count; ++i) {
    const bool last = i == count;
    std::string s;
    put16(s, last ? 100 : 1);
    // A filler is 5 bytes: delay, next offset and the end command 0xFF. It therefore points to at
    // + 5, while the last sequence points to itself, which ends the chain.
    put16(s, unsigned(last ? at : at + 5));
    s += last ? std::string("\x02\xFF", 2) : std::string("\xFF");
    seqs += s;
    at += s.size();
  }
  out += seqs;
  // The unit has grown, so the size in its first two bytes must be rewritten to match.
  out[0] = char(out.size() >> 8);
  out[1] = char(out.size() & 0xFF);
  return out;
}

}  // namespace

TEST(DVD, SubpicturesMakeTimedPictures) {
  DVDUnit u = textUnit();
  u.stopDelay = 219;
  auto ev = decodeDVD(std::vector<Packet>{pk(1, dvdUnit(u))}, 720, 480, testPalette());
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_DOUBLE_EQ(ev[0].start, 1);
  // 219 units are about 2.49 s, counted from the packet's time.
  EXPECT_DOUBLE_EQ(ev[0].end, 1 + 219 * kTick);
  // The 20 transparent pixels on the left are cropped away, which moves x from 100 to 120 and
  // leaves the run of 100.
  expectBox(ev[0], {120, 400, 100, 30}, "dvd");
  EXPECT_EQ(opaquePixels(ev[0]), 100 * 30);
  auto pic = decodePNG(ev[0].png);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->at(0, 0), kWhite);  // value 1 takes palette entry 1 at contrast 15
}

TEST(DVD, EdgeCases) {
  // Encodes the standard unit after one change, so each case states only what differs from it.
  auto with = [](auto change) {
    DVDUnit u = textUnit();
    change(u);
    return dvdUnit(u);
  };
  const std::string plain = dvdUnit(textUnit());
  struct Want {
    double start, end;
  };
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    std::vector<Want> events;
    int width = 720, height = 480;
  };
  // A delay of 5361 units is about 61 s and is refused as a stop. In the chains the stop is the
  // last sequence: as number 64 it is still read and gives 100 units, but as number 70 it is not
  // reached and the 10 s default applies.
  const std::vector<Case> cases = {
      {"no stop and no duration: 10 s", {pk(1, plain)}, {{1, 11}}},
      {"a start delay moves the start", {pk(1, with([](DVDUnit& u) { u.startDelay = 88; }))}, {{1 + 88 * kTick, 11 + 88 * kTick}}},
      {"a stop of 61 s falls back to the packet's duration",
       {pk(1, with([](DVDUnit& u) { u.stopDelay = 5361; }), 2)}, {{1, 3}}},
      {"then to 10 s", {pk(1, with([](DVDUnit& u) { u.stopDelay = 5361; }))}, {{1, 11}}},
      {"a duration of 60 s or more is not taken", {pk(1, plain, 60)}, {{1, 11}}},
      {"no display area: no event, but the open one ends",
       {pk(1, plain), pk(4, with([](DVDUnit& u) { u.area = false; }))}, {{1, 4}}},
      {"a top field offset of 0 likewise",
       {pk(1, plain), pk(4, with([](DVDUnit& u) { u.zeroTop = true; }))}, {{1, 4}}},
      {"the next unit ends an event early", {pk(1, plain), pk(5, plain)}, {{1, 5}, {5, 15}}},
      {"a unit shorter than its size is skipped and ends nothing",
       {pk(1, plain), pk(2, plain.substr(0, plain.size() - 1))}, {{1, 11}}},
      {"a first control offset past the size is skipped", {pk(1, std::string("\x00\x08\x00\x09\x00\x00\x00\x00", 8))}, {}},
      {"64 control sequences are read", {pk(1, chainedUnit(64))}, {{1, 1 + 100 * kTick}}},
      {"of 70 control sequences the last 6 are not", {pk(1, chainedUnit(70))}, {{1, 11}}},
      {"a frame 0 wide gives nothing", {pk(1, plain)}, {}, 0, 480},
      {"a frame 9000 wide gives nothing", {pk(1, plain)}, {}, 9000, 480},
  };
  for (const Case& c : cases) {
    auto ev = decodeDVD(c.packets, c.width, c.height, testPalette());
    ASSERT_EQ(ev.size(), c.events.size()) << c.name;
    for (size_t i = 0; i < ev.size(); ++i) {
      // Times computed from delay units are rounded floating-point values, so they are compared
      // within a tolerance.
      EXPECT_NEAR(ev[i].start, c.events[i].start, 1e-9) << c.name;
      EXPECT_NEAR(ev[i].end, c.events[i].end, 1e-9) << c.name;
    }
  }
}

TEST(DVD, FieldsAndTheirEnds) {
  // Value 0 is opaque here, unlike in the text units, so rows filled with it can be told from rows
  // never drawn.
  std::array<RGBA, 4> colours = {RGBA{9, 9, 9, 255}, kWhite, RGBA{1, 1, 1, 255}, RGBA{2, 2, 2, 255}};
  // Data that ends early: the remaining rows take value 0.
  Nibbles nb;
  nb.run(3, 1);
  nb.rest(2);
  nb.align();
  Picture canvas(20, 10);
  // Draws the first field of an area 10 wide and 7 high at (2, 1), which covers rows 1, 3, 5 and
  // 7. Only row 1 has data: 3 pixels of value 1, then value 2 to the end of the line.
  decodeDVDField(nb.bytes, 0, canvas, 2, 1, 10, 7, 0, colours);
  auto row = [&](int y) {
    std::string s;
    for (int x = 0; x < 20; ++x) {
      RGBA p = canvas.at(x, y);
      s += p.a == 0 ? '.' : p == kWhite ? '1' : p == colours[2] ? '2' : p == colours[0] ? '0' : '?';
    }
    return s;
  };
  EXPECT_EQ(row(1), "..1112222222........");
  EXPECT_EQ(row(2), "....................");  // the other field's row
  EXPECT_EQ(row(3), "..0000000000........");
  EXPECT_EQ(row(7), "..0000000000........");
  EXPECT_EQ(row(8), "....................");

  // An area larger than the canvas draws only what falls on it.
  Picture small(4, 2);
  Nibbles wide;
  wide.run(255, 1);
  // The area starts at x = -2, so the run of 255 covers all 4 columns of the canvas. This is the
  // second field, whose first row is y = 1, and row 0 must stay untouched.
  decodeDVDField(wide.bytes, 0, small, -2, 0, 4000, 4000, 1, colours);
  EXPECT_EQ(small.at(0, 1), kWhite);
  EXPECT_EQ(small.at(0, 0), RGBA{});
}
