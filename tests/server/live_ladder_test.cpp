// The converted qualities a player is offered and whether a file can be converted at all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "norm/caps.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/ladder.h"
#include "server/playback/playercaps.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

norm::Capabilities machine(bool hevc10) {
  norm::Capabilities c;
  c.encoders = {{"h264_nvenc", true}, {"hevc_nvenc", true}};
  // hevc10 decides only the 10-bit encoder; both 8-bit encoders are there in either case, so the
  // two HDR10 cases differ in this alone.
  if (hevc10) c.encoders10 = {{"hevc_nvenc", true}};
  return c;
}

DirectInfo source(int w, int h, int64_t kbps, std::string codec, std::string source, std::string dynamic) {
  DirectInfo d;
  d.video.W = w;
  d.video.H = h;
  d.video.kbps = kbps;
  d.video.codec = std::move(codec);
  d.video.source = std::move(source);
  d.video.dynamic = std::move(dynamic);
  return d;
}

ClientCaps player(std::vector<std::string> video, bool hdr = false,
                  std::optional<std::vector<std::string>> kinds = std::nullopt) {
  ClientCaps c;
  c.video = std::move(video);
  c.hdr = hdr;
  // nullopt means the player names no HDR kinds, which is not the same as naming some: the HDR10
  // case keeps PQ with none named, while a list holding only HDR10 turns HLG into SDR qualities.
  c.hdrTypes = std::move(kinds);
  return c;
}

struct Offered {
  int64_t id;
  std::string codec;
  int h;
  std::string dynamic;
  // Lets EXPECT_EQ compare whole lists at once; the stream operator below makes gtest print a
  // mismatch in readable form.
  bool operator==(const Offered&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Offered& x) {
  return o << x.id << " " << x.codec << " " << x.h << " " << x.dynamic;
}

TEST(LiveLadder, QualitiesOffered) {
  testing::TempApp t{"live-ladder"};
  // Five heights in two codecs make ten rungs. The ids expected in the table count down from -1000
  // in this order, H.264 even and HEVC odd: -1002 is 720 in H.264, -1003 is 720 in HEVC. Rungs
  // that keep PQ count from -2000 instead.
  const auto ladder = norm::liveRungs(norm::Profile{.live = norm::defaultLive(), .liveCodecs = {"h264", "hevc"}});
  ASSERT_EQ(ladder.size(), 10u);
  struct Case {
    const char* name;
    DirectInfo d;
    bool own;
    ClientCaps caps;
    bool hevc10;
    std::vector<Offered> want;
  };
  // In the 1280×720 case the 1080 rung can only hold 720 lines, so -1000 stands for 720 and -1002,
  // which would repeat it, is missing. The HLG case lacks -1003 for the same reason.
  const std::vector<Case> cases = {
      {"1080p SDR H.264 at 10,000 kb/s: the 0.75 rule, HEVC replacing H.264 at each height",
       source(1920, 1080, 10000, "avc1.640028", "h264", "sdr"), true, player({"avc1", "hvc1"}), true,
       {{-1001, "hvc1.1.6.L120.B0", 1080, "sdr"},
        {-1003, "hvc1.1.6.L93.B0", 720, "sdr"},
        {-1005, "hvc1.1.6.L93.B0", 480, "sdr"},
        {-1007, "hvc1.1.6.L93.B0", 360, "sdr"},
        {-1009, "hvc1.1.6.L93.B0", 240, "sdr"}}},
      {"HEVC source, an avc1-only player: every H.264 rung, however large",
       source(1920, 1080, 10000, "hvc1.1.6.L120.B0", "hevc", "sdr"), false, player({"avc1"}), true,
       {{-1000, "avc1.640028", 1080, "sdr"},
        {-1002, "avc1.64001F", 720, "sdr"},
        {-1004, "avc1.64001F", 480, "sdr"},
        {-1006, "avc1.64001E", 360, "sdr"},
        {-1008, "avc1.64001E", 240, "sdr"}}},
      {"1280×720 source: the 1080-line rungs hold 720 lines",
       source(1280, 720, 0, "hvc1.1.6.L93.B0", "hevc", "sdr"), false, player({"avc1"}), true,
       {{-1000, "avc1.64001F", 720, "sdr"},
        {-1004, "avc1.64001F", 480, "sdr"},
        {-1006, "avc1.64001E", 360, "sdr"},
        {-1008, "avc1.64001E", 240, "sdr"}}},
      {"HDR10 with a 10-bit HEVC encoder: HEVC keeping PQ",
       source(3840, 2160, 40000, "hvc1.2.4.L153.B0", "hevc", "pq"), true, player({"hvc1"}, true), true,
       {{-2001, "hvc1.2.4.L120.B0", 1080, "pq"},
        {-2003, "hvc1.2.4.L93.B0", 720, "pq"},
        {-2005, "hvc1.2.4.L93.B0", 480, "pq"},
        {-2007, "hvc1.2.4.L93.B0", 360, "pq"},
        {-2009, "hvc1.2.4.L93.B0", 240, "pq"}}},
      {"HDR10 without a 10-bit encoder, own video suits: nothing",
       source(3840, 2160, 40000, "hvc1.2.4.L153.B0", "hevc", "pq"), true, player({"hvc1"}, true), false, {}},
      {"HLG on a player whose HDR kinds list only HDR10: SDR qualities",
       source(1280, 720, 0, "hvc1.2.4.L93.B0", "hevc", "hlg"), false,
       player({"hvc1"}, true, std::vector<std::string>{"HDR10"}), true,
       {{-1001, "hvc1.1.6.L93.B0", 720, "sdr"},
        {-1005, "hvc1.1.6.L93.B0", 480, "sdr"},
        {-1007, "hvc1.1.6.L93.B0", 360, "sdr"},
        {-1009, "hvc1.1.6.L93.B0", 240, "sdr"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // liveStems reads the machine's encoders from the App, so they are replaced before each case;
    // the null pointer stored after the loop takes them away altogether.
    t.app->caps.store(std::make_shared<const norm::Capabilities>(machine(c.hevc10)));
    std::vector<Offered> got;
    for (const auto& s : liveStems(*t.app, ladder, c.d, c.own, c.caps)) {
      got.push_back({s.id, s.codec, s.H, s.dynamic});
      EXPECT_EQ(s.kind, "video");
      // The average is 70% of the peak, compared in whole numbers to avoid rounding: a peak of
      // 4500 needs 3150, as both sides give 31500.
      EXPECT_EQ(s.avg * 10, s.peak * 7);
    }
    EXPECT_EQ(got, c.want);
  }
  t.app->caps.store(nullptr);
  EXPECT_TRUE(liveStems(*t.app, ladder, source(1920, 1080, 0, "avc1", "h264", "sdr"), false, player({"avc1"})).empty())
      << "no video chip: no rung can be converted";
}

TEST(LiveLadder, Decodable) {
  norm::Capabilities chip;
  chip.hwDecode = "cuda";
  // The keys are codec/bits. mpeg4 is absent and vc1/8 is false, and the table expects the same
  // refusal for both.
  chip.hwDecodes = std::map<std::string, bool>{{"h264/8", true}, {"hevc/10", false}, {"vc1/8", false}};
  struct Case {
    bool chipOn;
    std::string codec;
    int bits;
    std::string chroma;
    int height;
    bool ok;
    std::string why;
  };
  // With the chip off, small pictures still pass (704 lines of MPEG-4, 576 of VC-1), but the rows
  // at 720 and 1080 do not. The reason depends on what the chip could do: H.264 says decoding is
  // off, as h264/8 is true, while VC-1 says the chip does not decode it. 4:2:2 and 4:4:4 are
  // refused even with the chip on.
  const std::vector<Case> cases = {
      {false, "mpeg4", 8, "420", 704, true, ""},
      {false, "mpeg4", 8, "420", 1080, false, "MPEG-4 8-bit 1080p: the server's video chip does not decode it"},
      {false, "vc1", 8, "420", 720, false, "VC-1 8-bit 720p: the server's video chip does not decode it"},
      {false, "vc1", 8, "420", 576, true, ""},
      {true, "h264", 8, "422", 1080, false, "H.264 8-bit 1080p 4:2:2: the server cannot convert it on the fly"},
      {true, "h264", 8, "420", 1080, true, ""},
      {false, "h264", 8, "420", 1080, false, "H.264 8-bit 1080p: decoding on the server's video chip is off"},
      {true, "hevc", 10, "420", 2160, false, "HEVC 10-bit 2160p: the server's video chip does not decode it"},
      {true, "prores", 10, "444", 1080, false, "PRORES 10-bit 1080p 4:4:4: the server cannot convert it on the fly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec + " " + std::to_string(c.height));
    auto [ok, why] = liveDecodable(&chip, c.chipOn, c.codec, c.bits, c.chroma, c.height);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(why, c.why);
  }
  ff::Stream s;
  // Both fields agree on 10 bits and the pixel format gives 4:2:2; the result pairs depth and
  // chroma in the form liveDecodable takes them.
  s.pixFmt = "yuv422p10le";
  s.bitsPerRawSample = "10";
  EXPECT_EQ(videoFormat(s), (std::pair<int, std::string>{10, "422"}));
}

}  // namespace
}  // namespace brindel::server
