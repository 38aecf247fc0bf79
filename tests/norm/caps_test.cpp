/*
 * Checks the record of what an ffmpeg build can do: its JSON form, the questions asked of it, and
 * the fixed encoder table. A filled record is written to text, parsed back and compared, so writer
 * and parser must agree on member names, member order and what is left out. Queries then run on
 * small hand-built records, including null ones, which answer false. Decoding on the chip has two
 * regimes: a record with tested formats answers from them, an older one without them falls back to
 * a rule by device kind.
 */
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "norm/caps.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace {

// The offset is in seconds east of UTC and changes how the instant is written, not the instant
// itself: 1772716029 is 13:07:09 UTC and reads 14:07:09 with 3600. The cast brings the sum to the
// tick that SysTime stores.
norm::ZonedTime at(int64_t unix, int64_t nanos, int offset) {
  return {base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::seconds(unix) +
                                                                            std::chrono::nanoseconds(nanos))),
          offset};
}

norm::Capabilities sample() {
  norm::Capabilities c;
  c.ffmpeg = "5.1.6-0+deb12u1";
  c.os = "linux";
  c.arch = "amd64";
  c.cpus = 8;
  // Entries are listed out of order on purpose; the maps sort by key, so the text below has
  // libx264 before libx265.
  c.encoders = {{"libx265", false}, {"libx264", true}};
  c.filters = {{"scale", true}};
  c.audio = {{"libopus", true}, {"eac3", true}, {"aac_at", false}, {"aac", true}};
  c.scaler = "swscale";
  c.rev = 5;
  c.tested = at(1772716029, 500000000, 3600);  // 2026-03-05 14:07:09.5 at +01:00
  return c;
}

TEST(CapabilitiesJSON, MembersInOrderAndLeftOutWhenEmpty) {
  auto c = sample();
  // Some members are written even when empty: encoders10 as {}, vmaf as false, hwdecode as an
  // empty string. The unset hwdecodes, tonemap, scale_hq and unsure are left out entirely, which a
  // reader has to take as their defaults.
  EXPECT_EQ(norm::capabilitiesJSON(c),
            R"({"ffmpeg":"5.1.6-0+deb12u1","os":"linux","arch":"amd64","cpus":8,)"
            R"("encoders":{"libx264":true,"libx265":false},"encoders10":{},"filters":{"scale":true},)"
            R"("audio":{"aac":true,"aac_at":false,"eac3":true,"libopus":true},"vmaf":false,"scaler":"swscale",)"
            R"("hwdecode":"","rev":5,"tested":"2026-03-05T14:07:09.5+01:00"})");

  c.hwDecode = "vaapi";
  c.hwDecodes = std::map<std::string, bool>{{"hevc/10", false}, {"h264/8", true}};
  c.tonemap = "opencl";
  c.scaleHQ = true;
  // This is a list, not a map, so it keeps the order given here instead of being sorted.
  c.unsure = {"libx265/10", "hwdecodes"};
  // A zero offset is written as Z and a whole second has no fraction, unlike the .5 and +01:00
  // above.
  c.tested = at(1772716029, 0, 0);
  auto text = norm::capabilitiesJSON(c);
  EXPECT_NE(text.find(R"("hwdecode":"vaapi","hwdecodes":{"h264/8":true,"hevc/10":false},"tonemap":"opencl",)"
                      R"("scale_hq":true,"rev":5,"tested":"2026-03-05T13:07:09Z","unsure":["libx265/10","hwdecodes"]})"),
            std::string::npos)
      << text;
  auto back = norm::parseCapabilities(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);

  // An empty format map is left out, so the record read back has none.
  c.hwDecodes = std::map<std::string, bool>{};
  auto again = norm::parseCapabilities(norm::capabilitiesJSON(c));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->hwDecodes);
  EXPECT_TRUE(again->decodesOnChip("vc1", 8));  // the VA-API rule for records without formats
}

TEST(CapabilitiesJSON, ReadsStoredRecordsAndRefusesDamagedOnes) {
  // One entry of the wrong type does not spoil the record: the string under "odd" is dropped and
  // libx264 beside it is kept.
  auto c = norm::parseCapabilities(R"({"ffmpeg":"6.0","encoders":{"libx264":true,"odd":"yes"},"rev":4,)"
                                   R"("tested":"2026-03-05T14:07:09.123456789-05:30"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ffmpeg, "6.0");
  EXPECT_EQ(c->rev, 4);
  EXPECT_EQ(c->encoders, (std::map<std::string, bool>{{"libx264", true}}));
  EXPECT_EQ(c->tested, at(1772739429, 123456789, -19800));
  EXPECT_EQ(norm::formatRFC3339(c->tested), "2026-03-05T14:07:09.123456789-05:30");
  // The first two are not JSON objects. The rest have a bad time: a space for the T, no zone,
  // month 13, and a point with no digits after it. A time that cannot be read fails the whole
  // parse.
  for (const char* bad : {"[]", "not json", R"({"tested":"2026-03-05 14:07:09Z"})", R"({"tested":"2026-03-05T14:07:09"})",
                          R"({"tested":"2026-13-05T14:07:09Z"})", R"({"tested":"2026-03-05T14:07:09.Z"})"})
    EXPECT_FALSE(norm::parseCapabilities(bad)) << bad;
}

TEST(CapabilitiesQueries, CanIsUnsureAndDecodesOnChip) {
  norm::Capabilities c;
  c.encoders = {{"libx264", true}, {"libx265", true}, {"hevc_nvenc", false}};
  c.encoders10 = {{"libx265", true}};
  // A doubt about the 10-bit test is stored as the name plus "/10"; the plain name stands for the
  // 8-bit one. Lookups match the whole string, so libx265 itself is not unsure below.
  c.unsure = {"hevc_nvenc", "libx265/10"};
  EXPECT_TRUE(c.can("libx264", 8));
  EXPECT_FALSE(c.can("libx264", 10));  // never tested at 10 bits
  EXPECT_TRUE(c.can("libx265", 10));
  EXPECT_TRUE(c.can("libx264", 12));  // any other depth reads the 8-bit map
  EXPECT_FALSE(c.can("hevc_nvenc", 8));
  EXPECT_FALSE(c.can("h264_qsv", 8));
  EXPECT_FALSE(norm::can(nullptr, "libx264", 8));
  EXPECT_TRUE(c.isUnsure("libx265/10"));
  EXPECT_FALSE(c.isUnsure("libx265"));
  EXPECT_FALSE(norm::isUnsure(nullptr, "hevc_nvenc"));

  struct Dec {
    const char* codec;
    int bits;
    bool want;
  };
  norm::Capabilities oldVA;  // stored before formats were tested
  oldVA.hwDecode = "vaapi";
  for (auto d : std::initializer_list<Dec>{{"h264", 8, true}, {"hevc", 10, true}, {"vp9", 10, true}, {"vc1", 8, true},
                                           {"av1", 8, false}, {"mpeg2video", 8, false}})
    EXPECT_EQ(oldVA.decodesOnChip(d.codec, d.bits), d.want) << "vaapi " << d.codec << "/" << d.bits;
  // The fallback by codec belongs to vaapi alone; these kinds answer false until formats have been
  // tested.
  for (const char* kind : {"cuda", "d3d11va", "videotoolbox"}) {
    norm::Capabilities old;
    old.hwDecode = kind;
    EXPECT_FALSE(old.decodesOnChip("h264", 8)) << kind;
  }
  norm::Capabilities tested;
  tested.hwDecode = "cuda";
  // Keys are codec/bits. Depth 4 has no key of its own and is answered from h264/8, while hevc/12
  // and av1/10 have none and give false. mpeg2video stays false although its entry says true, so
  // the codec is checked besides the map.
  tested.hwDecodes = std::map<std::string, bool>{{"h264/8", true}, {"hevc/10", true}, {"hevc/8", false},
                                                 {"mpeg2video/8", true}};
  for (auto d : std::initializer_list<Dec>{{"h264", 8, true}, {"h264", 4, true}, {"hevc", 8, false}, {"hevc", 10, true},
                                           {"hevc", 12, false}, {"av1", 10, false}, {"mpeg2video", 8, false}})
    EXPECT_EQ(tested.decodesOnChip(d.codec, d.bits), d.want) << "formats " << d.codec << "/" << d.bits;
  // Without a device kind the tested formats count for nothing, even though h264/8 is still true
  // in the map.
  tested.hwDecode = "";
  EXPECT_FALSE(tested.decodesOnChip("h264", 8));
  EXPECT_FALSE(norm::decodesOnChip(nullptr, "h264", 8));
}

TEST(EncoderTable, SeventeenRowsInOrder) {
  auto t = norm::encoders();
  // Stops here on a wrong size, since the rows below are read by fixed index up to 16.
  ASSERT_EQ(t.size(), 17u);
  EXPECT_EQ(t[0], (norm::Encoder{"libx264", "h264", "software"}));
  EXPECT_EQ(t[3], (norm::Encoder{"h264_videotoolbox", "h264", "videotoolbox"}));
  EXPECT_EQ(t[10], (norm::Encoder{"av1_qsv", "av1", "qsv"}));
  EXPECT_EQ(t[16], (norm::Encoder{"av1_vaapi", "av1", "vaapi"}));
  base::Json j = t[7];
  EXPECT_EQ(base::dumpJSON(j), R"({"Name":"av1_nvenc","Codec":"av1","Family":"nvenc"})");
  EXPECT_EQ(norm::buildOS(), "linux");
}

}  // namespace
