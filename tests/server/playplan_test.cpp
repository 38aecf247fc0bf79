// The play plan: player capabilities, the video renditions offered (stored, original, the
// file itself and conversion on the fly), the audio group with its default and names, the
// subtitles with their default, saved track choices, the master playlist, sound levels and
// the labels. Fixtures are stems rows written straight into a test database.
#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "server/accounts/users.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/superseded.h"
#include "server/playback/playercaps.h"
#include "server/playback/detail/choices.h"
#include "server/playback/medialabels.h"
#include "server/playback/detail/master.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "titles_fixture.h"

using namespace brindel;
using server::ClientCaps;
using server::StemRow;

namespace playplan_test {

ClientCaps caps(std::string_view json) { return server::parseCaps(json); }

// ---- The ladder and superseded renditions (pure) -------------------------------------------

StemRow video(int64_t id, std::string codec, int h, int64_t peak, int64_t avg = 0, double vmaf = 0, double vd = 0,
              std::string dyn = "sdr") {
  // The base row for the pure tests and, through record(), for the fake planner. It carries just
  // the fields the ladder compares, so a case that needs another kind or origin overwrites them
  // afterwards.
  StemRow s;
  s.id = id;
  s.kind = "video";
  s.codec = std::move(codec);
  s.H = h;
  // Integer arithmetic gives the 16:9 width: 1080 becomes 1920, 720 becomes 1280, and 480 is cut
  // down to 853. The RESOLUTION attributes expected in the master playlist rest on this.
  s.W = h * 16 / 9;
  s.peak = peak;
  s.avg = avg;
  s.vmaf = vmaf;
  s.vmafDisplay = vd;
  s.dynamic = std::move(dyn);
  s.origin = "source";
  return s;
}

// Comparing ids keeps failures readable and also checks order, because the ids come out in the
// order of the list.
std::vector<int64_t> ids(const std::vector<StemRow>& list) {
  std::vector<int64_t> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// Each case feeds a ladder to efficientLadder and names the ids that survive. A rung goes only
// when another of the same range is cheaper and at least as good, judged by VMAF where both have
// it and otherwise by codec at equal height.
TEST(PlayLadder, EfficientLadder) {
  struct Case {
    const char* name;
    std::vector<StemRow> in;
    std::vector<int64_t> kept;
  };
  // Some numbers are chosen to sit near a limit. Display VMAF 94 against 94.9 differs by 0.9, so
  // the taller rung goes, while 90 against 95 keeps both. In the average-rate case the HEVC rung
  // loses by peak (8 against 5 Mb/s) but wins by average (3 against 4), so it is the one kept.
  const Case cases[] = {
      {"1080p HEVC 4 Mb/s drops 1080p H.264 6 Mb/s",
       {video(1, "avc1.640028", 1080, 6000000), video(2, "hvc1.2.4.L120", 1080, 4000000)},
       {2}},
      {"720p and 1080p without display VMAF both stay",
       {video(1, "avc1.64001f", 720, 2000000), video(2, "avc1.640028", 1080, 5000000)},
       {1, 2}},
      {"a cheaper rung within 1 point of display VMAF drops a taller one",
       {video(1, "avc1.64001f", 720, 2000000, 0, 0, 94), video(2, "avc1.640028", 1080, 5000000, 0, 0, 94.9)},
       {1}},
      {"more than 1 point of display VMAF keeps both",
       {video(1, "avc1.64001f", 720, 2000000, 0, 0, 90), video(2, "avc1.640028", 1080, 5000000, 0, 0, 95)},
       {1, 2}},
      {"same height: VMAF decides over the codec",
       {video(1, "hvc1.2.4.L120", 1080, 4000000, 0, 90), video(2, "avc1.640028", 1080, 6000000, 0, 95)},
       {1, 2}},
      {"same height: VMAF within 1",
       {video(1, "avc1.640028", 1080, 4000000, 0, 95), video(2, "avc1.640028", 1080, 6000000, 0, 95.5)},
       {1}},
      {"equal codec rank at one height keeps both",
       {video(1, "avc1.640028", 1080, 4000000), video(2, "avc1.4d4028", 1080, 6000000)},
       {1, 2}},
      {"another range is never compared",
       {video(1, "hvc1.2.4.L120", 1080, 4000000), video(2, "avc1.640028", 1080, 6000000, 0, 0, 0, "pq")},
       {1, 2}},
      {"an empty range is SDR",
       {video(1, "hvc1.2.4.L120", 1080, 4000000, 0, 0, 0, ""), video(2, "avc1.640028", 1080, 6000000)},
       {1}},
      {"a chain drops both",
       {video(1, "avc1.640028", 1080, 6000000), video(2, "hvc1.2.4.L120", 1080, 4000000),
        video(3, "av01.0.08M.08", 1080, 3000000)},
       {3}},
      {"the average rate counts when known",
       {video(1, "hvc1.2.4.L120", 1080, 8000000, 3000000), video(2, "avc1.640028", 1080, 5000000, 4000000)},
       {1}},
      {"equal rates never outrank",
       {video(1, "avc1.640028", 1080, 4000000), video(2, "hvc1.2.4.L120", 1080, 4000000)},
       {1, 2}},
  };
  // The case name is streamed into the failure, since all cases share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(ids(server::efficientLadder(c.in)), c.kept) << c.name;
}

// A rendition is superseded when a later pass made the same one: same codec family, height, range
// and profile, both from the source. The cases change one of these at a time, so each negative
// case shows that this difference alone keeps both rows.
TEST(PlayLadder, Superseded) {
  auto v = [](int64_t id, int pass, std::string codec, int h, std::string dyn = "sdr", std::string profile = "default@1",
              std::string origin = "source") {
    // The rate is the same for every row and VMAF stays 0, so nothing but the fields named in the
    // case can decide the result.
    StemRow s = video(id, std::move(codec), h, 1000000, 0, 0, 0, std::move(dyn));
    s.pass = pass;
    s.profile = std::move(profile);
    s.origin = std::move(origin);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<StemRow> in;
    std::set<int64_t> gone;
  };
  // These two rows differ only in id and pass, so as video the first would be superseded. The kind
  // is changed afterwards because video() writes "video" into every row it makes.
  StemRow audio = v(9, 0, "mp4a.40.2", 0);
  audio.kind = "audio";
  StemRow audio2 = v(10, 1, "mp4a.40.2", 0);
  audio2.kind = "audio";
  // The codec strings are compared by family: avc1.640028 and avc1.64002a count as one, as do hev1
  // and hvc1, but avc1 and hvc1 do not. The passes need not be adjacent: pass 2 supersedes pass 0
  // just as pass 1 does.
  const Case cases[] = {
      {"a later pass of the same rendition", {v(1, 0, "avc1.640028", 1080), v(2, 1, "avc1.64002a", 1080)}, {1}},
      {"H.264 and HEVC of one height", {v(1, 0, "avc1.640028", 1080), v(2, 1, "hvc1.2.4.L120", 1080)}, {}},
      {"hev1 and hvc1 are one family", {v(1, 0, "hev1.2.4.L120", 1080), v(2, 2, "hvc1.2.4.L120", 1080)}, {1}},
      {"two profiles", {v(1, 0, "avc1.640028", 1080, "sdr", "a@1"), v(2, 1, "avc1.640028", 1080, "sdr", "b@1")}, {}},
      {"another range", {v(1, 0, "avc1.640028", 1080, "sdr"), v(2, 1, "avc1.640028", 1080, "pq")}, {}},
      {"another height", {v(1, 0, "avc1.640028", 1080), v(2, 1, "avc1.640028", 720)}, {}},
      {"the same pass", {v(1, 1, "avc1.640028", 1080), v(2, 1, "avc1.640028", 1080)}, {}},
      {"offline never supersedes",
       {v(1, 0, "avc1.640028", 1080), v(2, 9, "avc1.640028", 1080, "sdr", "default@1", "offline")},
       {}},
      {"offline is never superseded",
       {v(1, 0, "avc1.640028", 1080, "sdr", "default@1", "offline"), v(2, 1, "avc1.640028", 1080)},
       {}},
      {"audio is never superseded", {audio, audio2}, {}},
  };
  // The result is a set of the ids to leave out, so the order of the input rows is not checked
  // here.
  for (const Case& c : cases) EXPECT_EQ(server::superseded(c.in), c.gone) << c.name;
}

// ---- The database fixture ----------------------------------------------------------------

// One stems row (and its stem_idx row when idx is set).
struct Stem {
  std::string kind = "video";
  int pass = 0;
  std::string codec;
  std::string lang;
  int w = 0, h = 0, ch = 0;
  std::string dyn;
  int64_t peak = 0, avg = 0;
  // JSON text as it is stored in the column. It must be a valid object even when a test has
  // nothing to say, hence the empty one as default.
  std::string info = "{}";
  std::string origin = "source";
  std::string profile = "default@1";
  // The id of an external_subs row. Zero stands for none, and add() then writes an empty db::Value
  // instead of the number.
  int64_t ext = 0;
  bool idx = false;
};

// A test database with one media and helpers that write its renditions, then plan() to build the
// plan from them. The members are public because the case tables hold lambdas that take a PlanDB&
// and call them from outside the class.
class PlanDB : public libtest::Library {
 public:
  using Library::app;
  using Library::exec;
  // The library comes first, since the rest writes to its app and database. Playback must be
  // installed before a test replaces one of its planning hooks, and the store row must exist under
  // id 1 because add() writes that store into every row.
  void SetUp() override {
    Library::SetUp();
    app.secret = std::string(32, 's');
    server::installPlayback(app);
    m = media();
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '/store', 0, 0)");
  }
  // Inserts the row and returns its id, which the tests compare with the ids in the plan. A
  // mediaId of 0 means the fixture's own media. Path and size are the same for every row, as these
  // tests look only at the descriptive columns.
  int64_t add(const Stem& s, int64_t mediaId = 0) {
    const int64_t id = exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, channels, dynamic, "
        "bw_peak, bw_avg, info, origin, profile, ext_sub, created_at) VALUES (?, ?, ?, 1, 'f', 1, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?, ?, ?, 0)",
        mediaId ? mediaId : m, s.kind, s.pass, s.codec, s.lang, s.w, s.h, s.ch, s.dyn, s.peak, s.avg, s.info, s.origin,
        s.profile, s.ext ? db::Value(s.ext) : db::Value());
    // The index is a tiny compressed JSON object. What matters to the tests is that the row
    // exists: an original without one is not offered, as the VideoRenditions cases show.
    if (s.idx) exec("INSERT INTO stem_idx(stem_id, zidx) VALUES (?, z('{\"init_size\":1}'))", id);
    return id;
  }
  // The width follows from the height at 16:9, which matters for max_sizes: a 1080 row is 1920
  // wide and so exceeds a limit of 1280 by 720. The row gets an index, as a finished rendition
  // would.
  int64_t vid(std::string codec, int h, int64_t peak, std::string dyn = "sdr", int pass = 0) {
    return add({.kind = "video", .pass = pass, .codec = std::move(codec), .w = h * 16 / 9, .h = h, .dyn = std::move(dyn),
                .peak = peak, .idx = true});
  }
  // An audio rendition: track, and the audio rung's flags in info.
  int64_t aud(std::string codec, std::string lang, int ch, int track, int64_t peak = 128000, bool light = false,
              std::string extra = "") {
    // The light flag goes inside the audio object, while extra is appended at the top level after
    // the track and so must start with a comma. A light stereo row of track 0 gives
    // {"audio":{"codec":"mp4a.40.2","channels":2,"light":true},"track":0}.
    std::string info = fmt::format(R"({{"audio":{{"codec":"{}","channels":{}{}}},"track":{}{}}})", codec, ch,
                                   light ? R"(,"light":true)" : "", track, extra);
    return add({.kind = "audio", .codec = std::move(codec), .lang = std::move(lang), .ch = ch, .peak = peak,
                .info = info, .idx = true});
  }
  // The kind of subtitle (vtt, ass or img) is stored in the codec column, since the row's own kind
  // is "sub" for all of them. As in aud(), flags are pasted after the track number and must start
  // with a comma.
  int64_t sub(std::string kind, std::string lang, int track, std::string flags = "", int64_t ext = 0,
              std::string origin = "source") {
    return add({.kind = "sub", .codec = std::move(kind), .lang = std::move(lang),
                .info = fmt::format(R"({{"track":{}{}}})", track, flags), .origin = std::move(origin), .ext = ext});
  }
  // The caps go in as parsed, without the user's limits applied, so a limit that takes effect here
  // was read from the user by buildPlan itself. The default token "TOK" is not a signed one, which
  // is enough where no session matters.
  server::PlayPlan plan(std::string_view capsJSON, const server::User* u = nullptr, std::string_view token = "TOK") {
    return server::buildPlan(app, m, u, token, caps(capsJSON));
  }
  // Set in SetUp. The media that add() and plan() work on unless add() is given another.
  int64_t m = 0;
};

// ---- Video renditions ----------------------------------------------------------------------

TEST_F(PlanDB, VideoRenditions) {
  struct Case {
    const char* name;
    // The ids exist only once the rows are inserted, so the fixture both writes the rows and
    // returns what the plan must hold, in order.
    std::function<std::vector<int64_t>(PlanDB&)> fixture;  // the ids expected in the plan
    const char* caps;
  };
  const Case cases[] = {
      {"HLG offered to hdr without a list",
       [](PlanDB& t) { return std::vector<int64_t>{t.vid("hvc1.2.4.L150", 2160, 9000000, "hlg")}; },
       R"({"video":["hvc1"],"hdr":true})"},
      {"HLG not offered when only Dolby Vision is listed, PQ is",
       [](PlanDB& t) {
         // The HLG row is written but not returned: listing Dolby Vision as the only HDR type
         // keeps HLG out while the PQ row still passes.
         t.vid("hvc1.2.4.L150", 2160, 9000000, "hlg");
         return std::vector<int64_t>{t.vid("hvc1.2.4.L153", 2160, 9500000, "pq")};
       },
       R"({"video":["hvc1"],"hdr":true,"hdr_types":["Dolby Vision"]})"},
      {"HDR not offered to an SDR player",
       [](PlanDB& t) {
         t.vid("hvc1.2.4.L150", 2160, 9000000, "pq");
         return std::vector<int64_t>{t.vid("avc1.640028", 1080, 5000000)};
       },
       R"({"video":["avc1","hvc1"]})"},
      {"superseded never offered, even when it alone fits",
       [](PlanDB& t) {
         // The player takes only High profile strings (avc1.64), which the first row matches, but
         // pass 1 made the same rendition again as avc1.4d4028. Superseded rows are removed before
         // the player's codecs are considered, so nothing is left, rather than the old row coming
         // back.
         t.vid("avc1.640028", 1080, 5000000, "sdr", 0);
         t.vid("avc1.4d4028", 1080, 5000000, "sdr", 1);
         return std::vector<int64_t>{};
       },
       R"({"video":["avc1.64"]})"},
      {"the superseding rendition is offered",
       [](PlanDB& t) {
         t.vid("avc1.640028", 1080, 5000000, "sdr", 0);
         return std::vector<int64_t>{t.vid("avc1.640028", 1080, 4000000, "sdr", 1)};
       },
       R"({"video":["avc1"]})"},
      {"1080p HEVC 4 Mb/s beside 1080p H.264 6 Mb/s",
       [](PlanDB& t) {
         t.vid("avc1.640028", 1080, 6000000);
         return std::vector<int64_t>{t.vid("hvc1.2.4.L120", 1080, 4000000)};
       },
       R"({"video":["avc1","hvc1"]})"},
      {"the same ladder for an H.264-only player",
       [](PlanDB& t) {
         // Here the cheaper HEVC row must not push out the H.264 one. The ladder is thinned only
         // among renditions this player can decode; doing it before the codec filter would leave
         // this player with no video.
         const int64_t a = t.vid("avc1.640028", 1080, 6000000);
         t.vid("hvc1.2.4.L120", 1080, 4000000);
         return std::vector<int64_t>{a};
       },
       R"({"video":["avc1"]})"},
      {"ascending peak; equal peaks keep their order",
       [](PlanDB& t) {
         // The rows are inserted out of order to show the sort. The two 720p rows tie at 3 Mb/s
         // and keep their insertion order, and as one is SDR and the other HLG, neither can drop
         // the other from the ladder.
         const int64_t big = t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.vid("avc1.64001f", 720, 3000000);
         const int64_t b = t.vid("hvc1.2.4.L93", 720, 3000000, "hlg");
         const int64_t small = t.vid("avc1.64001e", 480, 1000000);
         return std::vector<int64_t>{small, a, b, big};
       },
       R"({"video":["avc1","hvc1"],"hdr":true})"},
      {"max_height and max_sizes",
       [](PlanDB& t) {
         // The 2160p row fails max_height, and the HEVC row, 1920 by 1080, fails the size limit
         // given for hvc1 alone. The H.264 row stays although the HEVC one is cheaper, because a
         // row the player cannot take does not compete.
         t.vid("avc1.640033", 2160, 20000000);
         t.vid("hvc1.2.4.L120", 1080, 4000000);
         return std::vector<int64_t>{t.vid("avc1.640028", 1080, 5000000)};
       },
       R"({"video":["avc1","hvc1"],"max_height":1080,"max_sizes":{"hvc1":[1280,720]}})"},
      {"an original in MP4 with an index",
       [](PlanDB& t) {
         // Only this row meets all the conditions: an MP4 container, a video stream and an index.
         // Of the rows after it, one is in MKV, one has no index and one holds audio.
         const int64_t o = t.add({.kind = "original", .codec = "avc1.640028", .w = 1920, .h = 1080, .peak = 8000000,
                                  .info = R"({"container":"mp4","orig_kind":"video","track":0})", .idx = true});
         t.add({.kind = "original", .codec = "avc1.640028", .w = 1920, .h = 1080,
                .info = R"({"container":"mkv","orig_kind":"video","track":0})", .idx = true});
         t.add({.kind = "original", .codec = "avc1.640028", .w = 1920, .h = 1080,
                .info = R"({"container":"mp4","orig_kind":"video","track":1})"});
         t.add({.kind = "original", .codec = "mp4a.40.2", .info = R"({"container":"mp4","orig_kind":"audio","track":2})",
                .idx = true});
         return std::vector<int64_t>{o};
       },
       R"({"video":["avc1"]})"},
      {"an original of an HDR source on an SDR player",
       [](PlanDB& t) {
         // The original's row has no range of its own, so the range has to come from the media.
         // With pq set there, the SDR player must not get the file even though it decodes hvc1.
         t.exec("UPDATE media SET dynamic = 'pq' WHERE id = ?", t.m);
         t.add({.kind = "original", .codec = "hvc1.2.4.L150", .w = 3840, .h = 2160,
                .info = R"({"container":"mp4","orig_kind":"video","track":0})", .idx = true});
         return std::vector<int64_t>{};
       },
       R"({"video":["hvc1"]})"},
  };
  for (const Case& c : cases) {
    // The cases share one database, so each starts without the previous one's rows and with the
    // media's range cleared, which the last case sets to pq.
    exec("DELETE FROM stems");
    exec("UPDATE media SET dynamic = '' WHERE id = ?", m);
    const std::vector<int64_t> want = c.fixture(*this);
    auto p = plan(c.caps);
    EXPECT_EQ(ids(p.videos), want) << c.name;
    // These cases test stored renditions, so the plan must never have taken the branch that plays
    // the file itself, not even where no video is left.
    EXPECT_FALSE(p.direct) << c.name;
  }
}

TEST_F(PlanDB, TrickPacksSubsAndOfflineQualities) {
  // Three trick packs, written so that neither rule alone gives the answer: the highest pass wins
  // over the newest row, which is the JPEG of pass 0, and within pass 1 the later row wins.
  add({.kind = "trick", .pass = 1, .codec = "webp"});
  const int64_t last = add({.kind = "trick", .pass = 1, .codec = "webp"});
  add({.kind = "trick", .pass = 0, .codec = "jpeg"});
  const int64_t s1 = sub("vtt", "en", 3);
  const int64_t v = vid("avc1.64001f", 720, 2000000);
  // At 1.5 Mb/s the offline quality is below the 720p row's 2 Mb/s, so it comes first in the
  // ascending order expected below.
  const int64_t off = add({.kind = "video", .pass = 9, .codec = "avc1.640028", .w = 1920, .h = 1080, .peak = 1500000,
                           .origin = "offline", .idx = true});
  int touched = 0;
  // The hook is replaced by a counter that adds 1 only for the fixture's media, so a call for
  // another media would leave the count at 0.
  server::planning(app).touchOffline = [&](server::App&, int64_t media) { touched += media == m; };
  auto p = plan(R"({"video":["avc1"]})");
  ASSERT_TRUE(p.trick);
  EXPECT_EQ(p.trick->id, last);
  EXPECT_EQ(ids(p.subs), std::vector<int64_t>{s1});
  // The offline quality joins the ladder (it is cheaper at another height: both stay).
  EXPECT_EQ(ids(p.videos), (std::vector<int64_t>{off, v}));
  EXPECT_EQ(touched, 1);

  // Without an offline quality offered, nothing is marked used.
  touched = 0;
  (void)plan(R"({"video":["hvc1"]})");
  // The HEVC-only player is offered neither H.264 row, so the offline quality was not part of the
  // plan and the counter must stay at 0.
  EXPECT_EQ(touched, 0);
}

// ---- The file itself and conversion on the fly ---------------------------------------------

// A direct planner whose answers each case sets, recording what it was asked.
struct FakeDirect : server::DirectPlanner {
  // Empty until a case sets it, and describe() then has no record to give. That lets the
  // stored-media cases run with this planner installed.
  std::optional<server::DirectRecords> rec;
  std::vector<StemRow> live;
  bool convertible = true;
  std::string why = "HEVC 10-bit: the server cannot convert it on the fly";
  bool room = true;
  bool refuse = false;
  // Asked:
  int liveAsked = 0;
  // An optional, so that never having been asked can be told from having been asked with false.
  std::optional<bool> keepRange;
  // Starts at -1 for never asked. That is kept apart from 0, which is what liveRoom receives when
  // the token names no session.
  int64_t session = -1;
  std::vector<norm::Rung> rungs;

  std::optional<server::DirectRecords> describe(server::App&, int64_t, const norm::Sound&) override { return rec; }
  std::vector<StemRow> liveStems(server::App&, const std::vector<norm::Rung>& r, const server::DirectRecords&,
                                 bool keep, const ClientCaps&) override {
    // Notes the question and returns the case's rows whatever rungs were asked for, so the ids
    // expected in the plan do not depend on the media's profile.
    liveAsked++;
    rungs = r;
    keepRange = keep;
    return live;
  }
  std::pair<bool, std::string> liveConvertible(server::App&, int64_t, const server::DirectRecords&) override {
    // The reason is returned only with a refusal, so a plan that shows it must have met one.
    return {convertible, convertible ? "" : why};
  }
  bool liveRoom(server::App&, int64_t s) override {
    session = s;
    return room;
  }
  bool hdrRefuse(server::App&) override { return refuse; }
};

// A row as a direct planner would describe it. Unlike video(), it takes the range before the peak,
// and it overwrites the kind and the origin that video() sets. The tests give these rows negative
// ids, which cannot be mistaken for rows of the database.
StemRow record(int64_t id, std::string kind, std::string codec, int h, std::string dyn = "sdr", int64_t peak = 0) {
  StemRow s = video(id, std::move(codec), h, peak, 0, 0, 0, std::move(dyn));
  s.kind = std::move(kind);
  s.origin = "";
  return s;
}

TEST_F(PlanDB, DirectBranch) {
  // The same object stays installed throughout: each case assigns a fresh FakeDirect into it
  // rather than installing another, so this pointer keeps seeing what the plan asked.
  auto fake = std::make_shared<FakeDirect>();
  server::planning(app).direct = fake;
  // The rungs are listed with the higher peak first, while the plan must give them in ascending
  // order: -1001 at 3 Mb/s, -1000 at 6, then the file, -1, at 8.
  const std::vector<StemRow> ladder = {record(-1000, "video", "avc1.640028", 1080, "sdr", 6000000),
                                       record(-1001, "video", "avc1.64001f", 720, "sdr", 3000000)};
  struct Case {
    const char* name;
    StemRow file;
    std::string dv;
    const char* caps;
    std::function<void(FakeDirect&)> setup;
    bool noHDRUser;
    std::vector<int64_t> videos;
    bool liveFull, hdrAsIs, dv_;
    std::string noLive;
    int liveAsked;
  };
  const StemRow h264 = record(-1, "video", "avc1.640028", 1080, "sdr", 8000000);
  const StemRow hevc = record(-1, "video", "hvc1.2.4.L150", 2160, "sdr", 20000000);
  const StemRow hdr = record(-1, "video", "hvc1.2.4.L150", 2160, "pq", 20000000);
  const std::string p5 = "dvh1.05.06";
  const std::string p5msg = "Only a Dolby Vision screen shows this Dolby Vision profile 5 file correctly.";
  // A profile 5 file is settled before any rung is asked for, so liveAsked is 0 both where it
  // plays and where it is refused, even with a ladder ready. Profile 8 still asks. An HDR file
  // goes to an SDR player as it is only as a last resort: no usable rungs, no limit on the user,
  // no hdr_refuse setting and no mere lack of room.
  const Case cases[] = {
      {"the file plays and the live ladder joins", h264, "", R"({"video":["avc1"]})", [&](FakeDirect& f) { f.live = ladder; },
       false, {-1001, -1000, -1}, false, false, false, "", 1},
      {"a file the player cannot decode: live rungs only", hevc, "", R"({"video":["avc1"]})",
       [&](FakeDirect& f) { f.live = ladder; }, false, {-1001, -1000}, false, false, false, "", 1},
      {"not convertible: no video, the reason", hevc, "", R"({"video":["avc1"]})",
       [&](FakeDirect& f) {
         // The rungs exist but cannot be made, so they must be dropped from the plan and the
         // planner's reason passed on to the viewer.
         f.live = ladder;
         f.convertible = false;
       },
       false, {}, false, false, false, "HEVC 10-bit: the server cannot convert it on the fly", 1},
      {"no place free: liveFull", hevc, "", R"({"video":["avc1"]})",
       [&](FakeDirect& f) {
         // A lack of room is temporary and is reported by liveFull alone; noLive stays empty,
         // because the file could be converted.
         f.live = ladder;
         f.room = false;
       },
       false, {}, true, false, false, "", 1},
      {"profile 5 on a screen without Dolby Vision", hdr, p5, R"({"video":["hvc1","dvh1"],"hdr":true})",
       [&](FakeDirect& f) { f.live = ladder; }, false, {}, false, false, false, p5msg, 0},
      {"profile 5 on a Dolby Vision screen", hdr, p5, R"({"video":["hvc1"],"hdr":true,"hdr_types":["Dolby Vision"]})",
       [](FakeDirect&) {}, false, {-1}, false, false, true, "", 0},
      {"profile 8 keeps Dolby Vision for a Dolby Vision screen", hdr, "dvh1.08.06",
       R"({"video":["hvc1"],"hdr":true,"hdr_types":["Dolby Vision"]})", [](FakeDirect&) {}, false, {-1}, false, false,
       true, "", 1},
      {"HDR as it is on an SDR player without live rungs", hdr, "", R"({"video":["hvc1"]})", [](FakeDirect&) {}, false,
       {-1}, false, true, false, "", 1},
      {"HDR as it is when the rungs cannot be converted", hdr, "", R"({"video":["hvc1"]})",
       [&](FakeDirect& f) {
         // Both results hold at once: the HDR file is offered as it is because nothing else can
         // be, and noLive still says why there are no converted rungs.
         f.live = ladder;
         f.convertible = false;
       },
       false, {-1}, false, true, false, "HEVC 10-bit: the server cannot convert it on the fly", 1},
      {"a user with no_hdr gets no video", hdr, "", R"({"video":["hvc1"]})", [](FakeDirect&) {}, true, {}, false, false,
       false, "", 1},
      {"hdr_refuse keeps the HDR file back", hdr, "", R"({"video":["hvc1"]})", [](FakeDirect& f) { f.refuse = true; },
       false, {}, false, false, false, "", 1},
      {"no place free also keeps the HDR file back", hdr, "", R"({"video":["hvc1"]})",
       [&](FakeDirect& f) {
         // The difference from the case of rungs that cannot be converted: here a tone-mapped rung
         // is possible later, so the plan offers nothing now instead of HDR on an SDR screen.
         f.live = ladder;
         f.room = false;
       },
       false, {}, true, false, false, "", 1},
  };
  server::PlayToken tok;
  tok.user = 1;
  tok.media = m;
  tok.session = 4242;
  // The expiry is counted from the app's own clock, so the token is valid whatever time the test
  // clock shows.
  tok.exp = base::unixSeconds(app.clock->now()) + 3600;
  tok.kind = "p";
  const std::string token = server::signToken(app, tok);
  for (const Case& c : cases) {
    *fake = FakeDirect();
    // The record is set before the case's setup runs, so setup can still change any answer. The
    // audio list is empty, as only the video choice is tested.
    fake->rec = server::DirectRecords{nullptr, c.file, {}, c.dv};
    c.setup(*fake);
    server::User u;
    u.id = 1;
    // The limit is set on the user only and is not applied to the caps, so this checks that
    // buildPlan itself honours it.
    u.limits.noHDR = c.noHDRUser;
    auto p = plan(c.caps, &u, token);
    EXPECT_TRUE(p.direct) << c.name;
    EXPECT_EQ(ids(p.videos), c.videos) << c.name;
    EXPECT_EQ(p.liveFull, c.liveFull) << c.name;
    EXPECT_EQ(p.hdrAsIs, c.hdrAsIs) << c.name;
    EXPECT_EQ(p.dv, c.dv_) << c.name;
    EXPECT_EQ(p.noLive, c.noLive) << c.name;
    EXPECT_EQ(fake->liveAsked, c.liveAsked) << c.name;
    // Room is needed only for rungs that exist and can be converted, so the session is checked
    // only then. It must be the one in the token, so that a viewer's own running conversion can be
    // recognised.
    if (fake->liveAsked && !fake->live.empty() && fake->convertible) {
      EXPECT_EQ(fake->session, 4242) << c.name;
    }
  }
  // The rungs keep the source's range only when the file itself plays.
  *fake = FakeDirect();
  // The H.264 file is SDR and plays on this player, so rungs may share its range. The PQ file
  // further down does not play on an SDR player, and its rungs must be asked for without the
  // source's range.
  fake->rec = server::DirectRecords{nullptr, h264, {}, ""};
  (void)plan(R"({"video":["avc1"]})");
  EXPECT_EQ(fake->keepRange, true);
  EXPECT_FALSE(fake->rungs.empty());  // the profile's live ladder
  fake->rec = server::DirectRecords{nullptr, hdr, {}, ""};
  (void)plan(R"({"video":["hvc1"]})");
  EXPECT_EQ(fake->keepRange, false);
  // A token that does not parse offers no session.
  fake->live = ladder;
  (void)plan(R"({"video":["hvc1"]})", nullptr, "not-a-token");
  // The ladder was set just before so that the question of room arises at all; without rungs the
  // value would still be -1.
  EXPECT_EQ(fake->session, 0);
  // A profile 5 file keeps its Dolby Vision codec string.
  fake->rec = server::DirectRecords{nullptr, hdr, {}, p5};
  // The ladder is still set in the fake, yet exactly one video comes out: a profile 5 file on a
  // Dolby Vision screen is offered without converted rungs beside it.
  auto p = plan(R"({"video":["hvc1"],"hdr":true,"hdr_types":["Dolby Vision"]})");
  ASSERT_EQ(p.videos.size(), 1u);
  // The record's codec was hvc1.2.4.L150. The plan must replace it with the Dolby Vision string,
  // or the player would decode the file as plain HEVC, whose colours are wrong for profile 5.
  EXPECT_EQ(p.videos[0].codec, p5);
  EXPECT_EQ(p.videos[0].dynamic, "pq");
  // A stored rendition that suits the player leaves the file alone.
  vid("avc1.640028", 1080, 5000000);
  // The fake still describes a file, so only the stored row just added can have turned the plan
  // away from the direct branch.
  p = plan(R"({"video":["avc1"]})");
  EXPECT_FALSE(p.direct);
}

// ---- Audio and subtitle tracks -------------------------------------------------------------

StemRow directAudio(int64_t id, std::string codec, std::string lang, int ch, int track) {
  // A sound track as the direct planner lists it. In the cases the ids show its making: from -100
  // down it is copied from the file, from -3000 converted to AAC, and from -5000 converted to
  // E-AC-3.
  StemRow s;
  s.id = id;
  s.kind = "audio";
  s.codec = std::move(codec);
  s.lang = std::move(lang);
  s.channels = ch;
  s.info.track = track;
  // One rate for all of them, so the bit rate cannot decide between groups or defaults.
  s.peak = 192000;
  return s;
}

TEST_F(PlanDB, AudioAndSubtitleTracks) {
  auto fake = std::make_shared<FakeDirect>();
  server::planning(app).direct = fake;
  // What a case expects; lists left empty and ids left 0 are not checked, except audios.
  struct Want {
    std::string group;
    // Compared when it is not empty, and also when group is empty, where it demands that there be
    // no sound at all. With a group named and this left empty, the audios are not checked.
    std::vector<int64_t> audios;
    int64_t def = 0;
    std::vector<std::string> names;
    // Compared in every case, so leaving it empty demands that no light group is offered.
    std::vector<int64_t> light;
    std::vector<std::string> lightNames;  // with " (default)" for the default one
    std::vector<std::string> subNames;
    int64_t subDefault = 0;
  };
  struct Case {
    const char* name;
    const char* caps;
    std::function<Want(PlanDB&, FakeDirect&, server::User&)> fixture;
    // When false, the plan is built with a null user and no limits are applied to the caps.
    bool user = true;
  };
  // Describes a file whose video every player in these cases can decode, so that the direct branch
  // is taken and only the sound differs.
  auto direct = [](FakeDirect& f, std::vector<StemRow> audio) {
    f.rec = server::DirectRecords{nullptr, record(-1, "video", "avc1.640028", 1080, "sdr", 5000000), std::move(audio), ""};
  };
  const Case cases[] = {
      {"an encoded media and a player of E-AC-3 only: no group", R"({"video":["avc1"],"audio":["ec-3"]})",
       [](PlanDB& t, FakeDirect&, server::User&) {
         // An E-AC-3 rendition is even stored, yet a stored media gives this player no group. The
         // empty Want checks the group, the audios and the light list.
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         t.aud("ec-3", "en", 6, 0);
         t.aud("mp4a.40.2", "en", 2, 0, 64000, true);  // no light AAC either
         return Want{};
       }},
      {"no audio list: aac", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User&) {
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.aud("mp4a.40.2", "en", 2, 0);
         return Want{.group = "aac", .audios = {a}, .def = a, .names = {"English 2.0"}};
       }},
      {"copied beats converted, listed second", R"({"video":["avc1"],"audio":["mp4a","ec-3"]})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         // Both groups cover both languages, so the order in the player's list and the need to
         // convert decide. Being listed second costs ec3 less than being converted costs aac.
         direct(f, {directAudio(-100, "ec-3", "en", 6, 0), directAudio(-101, "ec-3", "fr", 6, 1),
                    directAudio(-3000, "mp4a.40.2", "en", 2, 0), directAudio(-3001, "mp4a.40.2", "fr", 2, 1)});
         return Want{.group = "ec3", .audios = {-100, -101}, .def = -100};
       }},
      {"two languages beat one, listed second", R"({"video":["avc1"],"audio":["ec-3","mp4a"]})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         // The ec3 group would have English only, while aac has French copied and English
         // converted. The user names no languages and no track is flagged, so the first of the
         // group is the default.
         direct(f, {directAudio(-100, "ec-3", "en", 6, 0), directAudio(-101, "mp4a.40.2", "fr", 2, 1),
                    directAudio(-3000, "mp4a.40.2", "en", 2, 0)});
         return Want{.group = "aac", .audios = {-101, -3000}, .def = -101};
       }},
      {"a light group lacking a language is not offered", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User&) {
         // The light group would lack French, and a viewer switching to it would lose that
         // language, so it is left out whole.
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t en = t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t fr = t.aud("mp4a.40.2", "fr", 2, 1);
         t.aud("mp4a.40.2", "en", 2, 0, 64000, true);
         return Want{.group = "aac", .audios = {en, fr}, .def = en};
       }},
      {"the light group and its names", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         u.uiLang = "fr";
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t en = t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t en6 = t.aud("mp4a.40.2", "en", 6, 0);
         const int64_t fr = t.aud("mp4a.40.2", "fr", 2, 1);
         // The light rows are written in another order than the main ones. The light list keeps
         // its own order, but its default follows the main default's track, here track 0, and not
         // the first place.
         const int64_t lfr = t.aud("mp4a.40.2", "fr", 2, 1, 64000, true);
         const int64_t len = t.aud("mp4a.40.2", "en", 2, 0, 64000, true);
         // With no main rendition to borrow a name from, this one is expected as plain "English",
         // without channels and not in the user's French.
         const int64_t other = t.aud("mp4a.40.2", "en", 2, 3, 64000, true);  // no main rendition of track 3
         return Want{.group = "aac",
                     .audios = {en, en6, fr},
                     .def = en,
                     .names = {"Anglais 2.0", "Anglais 5.1", "Français 2.0"},
                     .light = {lfr, len, other},
                     .lightNames = {"Français 2.0", "Anglais 2.0 (default)", "English"}};
       }},
      {"fr-CA before en", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         // The first preferred language wins even when it matches only by its base: "fr" accepts
         // "fr-CA", so the exact match of "en", second in the list, is not reached.
         u.audioLangs = {"fr", "en"};
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t ca = t.aud("mp4a.40.2", "fr-CA", 2, 1);
         return Want{.group = "aac", .def = ca};
       }},
      {"the track flagged default, then the first", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         // No track is in German, so the preferences decide nothing and the file's own default
         // flag does, ahead of the first track.
         u.audioLangs = {"de"};
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t fr = t.aud("mp4a.40.2", "fr", 2, 1, 128000, false, R"(,"default":true)");
         return Want{.group = "aac", .def = fr};
       }},
      {"only commentaries: the first is the default", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         u.audioLangs = {"en"};
         // The commentary flags come from this hook, keyed by audio track, not from the stems
         // rows. Both tracks are marked, so passing over commentaries would leave nothing; the
         // first is taken even though the second carries the default flag.
         t.app.play->planning->commentariesOf = [](server::App&, int64_t) {
           server::CommentaryFlags f;
           f.audio = {{0, true}, {1, true}};
           return f;
         };
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.aud("mp4a.40.2", "en", 2, 0);
         t.aud("mp4a.40.2", "en", 2, 1, 128000, false, R"(,"default":true)");
         return Want{.group = "aac", .def = a, .names = {"English (commentary) 2.0", "English (commentary) 2.0 (2)"}};
       }},
      {"a commentary is passed over for the default", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         u.audioLangs = {"en"};
         t.app.play->planning->commentariesOf = [](server::App&, int64_t) {
           server::CommentaryFlags f;
           f.audio = {{0, true}};
           return f;
         };
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t b = t.aud("mp4a.40.2", "en", 2, 1);
         return Want{.group = "aac", .def = b, .names = {"English (commentary) 2.0", "English 2.0"}};
       }},
      {"English 2.0 and English 2.0 (2); subtitle pairs numbered per source", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User&) {
         // A WebVTT and an ASS rendition of one track share a name, so numbering both alike shows
         // they are the same subtitles: tracks 2 and 3 give "English" twice, then "English (2)"
         // twice.
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         t.aud("mp4a.40.2", "en", 2, 1);
         t.sub("vtt", "en", 2);
         t.sub("ass", "en", 2);
         t.sub("vtt", "en", 3);
         t.sub("ass", "en", 3);
         t.sub("img", "en", 4);
         t.sub("vtt", "en", 5, R"(,"forced":true,"sdh":true)");
         return Want{.group = "aac",
                     .names = {"English 2.0", "English 2.0 (2)"},
                     .subNames = {"English", "English", "English (2)", "English (2)", "English (image)",
                                  "English (forced) (SDH)"}};
       }},
      {"stereo only keeps a group of 5.1 alone", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         u.limits.stereo = true;
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.aud("mp4a.40.2", "en", 6, 0);
         return Want{.group = "aac", .audios = {a}, .def = a};
       }},
      {"stereo only drops 5.1 beside stereo", R"({"video":["avc1"],"surround":true})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         // The player asks for surround, but the user's stereo limit, applied to the caps in the
         // loop, overrides it.
         u.limits.stereo = true;
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 6, 0);
         const int64_t a = t.aud("mp4a.40.2", "en", 2, 0);
         return Want{.group = "aac", .audios = {a}, .def = a};
       }},
      {"surround: the most channels of the chosen language", R"({"video":["avc1"],"surround":true})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         // The language is settled before the channels, so the French track with 8 channels does
         // not beat the English one with 6.
         u.audioLangs = {"en"};
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 2, 0);
         const int64_t six = t.aud("mp4a.40.2", "en", 6, 0);
         t.aud("mp4a.40.2", "fr", 8, 1);
         return Want{.group = "aac", .def = six};
       }},
      {"stereo player: the stereo rendition of the language", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         u.audioLangs = {"en"};
         t.vid("avc1.640028", 1080, 5000000);
         t.aud("mp4a.40.2", "en", 6, 0);
         const int64_t two = t.aud("mp4a.40.2", "en", 2, 0);
         return Want{.group = "aac", .def = two};
       }},
      {"night, offline and home-sound renditions", R"({"video":["avc1"],"audio":["mp4a","ec-3"]})",
       [=](PlanDB& t, FakeDirect& f, server::User&) {
         // Stored night and offline renditions must not enter an ordinary plan. The player lists
         // neither DTS nor TrueHD, so those copies go too, and track 1, which has no conversion,
         // is missing from the group.
         t.aud("mp4a.40.2", "en", 2, 0, 64000, false, R"(,"night":true)");
         t.add({.kind = "audio", .codec = "mp4a.40.2", .lang = "en", .ch = 2, .info = R"({"track":0})",
                .origin = "offline"});
         direct(f, {directAudio(-100, "dtsl", "en", 6, 0), directAudio(-101, "mlpa", "en", 8, 1),
                    directAudio(-3000, "mp4a.40.2", "en", 2, 0)});
         return Want{.group = "aac", .audios = {-3000}, .def = -3000};
       }},
      {"home sound the player takes", R"({"video":["avc1"],"audio":["dts","mp4a"]})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         // The English AAC conversion is left out because track 0 is already there as DTS; only
         // the track that lacks a copy is filled.
         direct(f, {directAudio(-100, "dtsl", "en", 6, 0), directAudio(-3000, "mp4a.40.2", "en", 2, 0),
                    directAudio(-3001, "mp4a.40.2", "fr", 2, 1)});
         // A dts player passes sound on: the aac French fills the ec3 group.
         return Want{.group = "ec3", .audios = {-100, -3001}, .def = -100};
       }},
      {"surround: E-AC-3 conversions fill the tracks ec3 lacks", R"({"video":["avc1"],"audio":["ec-3","mp4a"],"surround":true})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         // Track 0 has no E-AC-3 copy and takes conversion -5000, while track 1 keeps its copy
         // -101 and leaves -5001 unused. The result is ordered by track, so -5000 comes first
         // although -101 was listed first.
         direct(f, {directAudio(-101, "ec-3", "fr", 6, 1), directAudio(-3000, "mp4a.40.2", "en", 2, 0),
                    directAudio(-3001, "mp4a.40.2", "fr", 2, 1), directAudio(-5000, "ec-3", "en", 6, 0),
                    directAudio(-5001, "ec-3", "fr", 6, 1)});
         return Want{.group = "ec3", .audios = {-5000, -101}, .def = -5000};
       }},
      {"without surround the E-AC-3 conversions stay out", R"({"video":["avc1"],"audio":["ec-3","mp4a"]})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         direct(f, {directAudio(-101, "ec-3", "fr", 6, 1), directAudio(-3000, "mp4a.40.2", "en", 2, 0),
                    directAudio(-3001, "mp4a.40.2", "fr", 2, 1), directAudio(-5000, "ec-3", "en", 6, 0)});
         // ec3 scores 100 with one language, aac 200 - 1 - 20.
         return Want{.group = "aac", .audios = {-3000, -3001}, .def = -3000};
       }},
      {"pass-through fills ec3 with the aac languages it lacks", R"({"video":["avc1"],"audio":["ec-3","mp4a"],"pass":true})",
       [=](PlanDB&, FakeDirect& f, server::User&) {
         direct(f, {directAudio(-100, "ec-3", "en", 6, 0), directAudio(-101, "mp4a.40.2", "fr", 2, 1)});
         return Want{.group = "ec3", .audios = {-100, -101}, .def = -100};
       }},
      {"a zxx track and German forced-mode subtitles", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User& u) {
         // The code zxx means no linguistic content, so the sound is not in the user's German.
         // Forced subtitles would then be too little, and the full German track must be the
         // default although the forced one comes first.
         u.audioLangs = {"de"};
         u.subMode = "forced";
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.aud("mp4a.40.2", "zxx", 2, 0);
         t.sub("vtt", "de", 2, R"(,"forced":true)");
         const int64_t de = t.sub("vtt", "de", 3);
         return Want{.group = "aac", .audios = {a}, .def = a, .subDefault = de};
       }},
      {"no user: English names, forced subtitles in the sound's language", R"({"video":["avc1"]})",
       [](PlanDB& t, FakeDirect&, server::User&) {
         // The sound sets the subtitle language when there is no user: the forced French track is
         // chosen over the full one written before it.
         t.vid("avc1.640028", 1080, 5000000);
         const int64_t a = t.aud("mp4a.40.2", "fr", 2, 0);
         t.sub("vtt", "fr", 2);
         const int64_t forced = t.sub("vtt", "fr", 3, R"(,"forced":true)");
         return Want{.group = "aac", .audios = {a}, .def = a, .names = {"French 2.0"}, .subDefault = forced};
       },
       false},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM stems");
    *fake = FakeDirect();
    // Two cases install this hook. Left in place, it would mark commentaries in the cases that
    // follow.
    app.play->planning->commentariesOf = nullptr;
    server::User u;
    u.id = 1;
    u.uiLang = "en";
    u.subMode = "forced";
    // The fixture runs before the limits are applied because it may set them on the user, and
    // before the plan because it writes the rows.
    const Want w = c.fixture(*this, *fake, u);
    ClientCaps cc = caps(c.caps);
    if (c.user) cc = server::apply(u.limits, cc);
    auto p = server::buildPlan(app, m, c.user ? &u : nullptr, "TOK", cc);
    EXPECT_EQ(p.group, w.group) << c.name;
    if (!w.audios.empty() || w.group.empty()) { EXPECT_EQ(ids(p.audios), w.audios) << c.name; }
    // Later checks and the master playlist pair a track's description with its row by index, so
    // both lists must have the same length.
    ASSERT_EQ(p.audioInfo.size(), p.audios.size()) << c.name;
    if (w.def) {
      // All the defaults are collected, so a second track wrongly marked as default fails too.
      std::vector<int64_t> defaults;
      for (const auto& t : p.audioInfo)
        if (t.isDefault) defaults.push_back(t.stemID);
      EXPECT_EQ(defaults, std::vector<int64_t>{w.def}) << c.name;
    }
    std::vector<std::string> names, subNames;
    for (const auto& t : p.audioInfo) names.push_back(t.name);
    for (const auto& t : p.subInfo) subNames.push_back(t.name);
    if (!w.names.empty()) { EXPECT_EQ(names, w.names) << c.name; }
    EXPECT_EQ(ids(p.light), w.light) << c.name;
    if (!w.lightNames.empty()) {
      std::vector<std::string> lightNames;
      for (const auto& t : p.lightInfo) lightNames.push_back(t.name + (t.isDefault ? " (default)" : ""));
      EXPECT_EQ(lightNames, w.lightNames) << c.name;
    }
    if (!w.subNames.empty()) { EXPECT_EQ(subNames, w.subNames) << c.name; }
    int64_t subDefault = 0;
    for (const auto& t : p.subInfo)
      if (t.isDefault) subDefault = t.stemID;
    if (w.subDefault) { EXPECT_EQ(subDefault, w.subDefault) << c.name; }
  }
}

TEST_F(PlanDB, TrackRecordsAndTheirJSON) {
  // A direct media with a DTS-HD MA track passed on, a French AAC track filling its group,
  // and external subtitles.
  exec("INSERT INTO source_probes(fp, zprobe) VALUES ((SELECT fp FROM media WHERE id = ?), zprobe(?))", m,
       R"({"streams":[{"codec_type":"video","codec_name":"hevc"},
           {"codec_type":"audio","codec_name":"dts","profile":"DTS-HD MA","tags":{"title":"Main"}},
           {"codec_type":"subtitle","codec_name":"subrip"},
           {"codec_type":"audio","codec_name":"aac","profile":"LC"}]})");
  // The keys count audio streams alone: the DTS track is stream 1 of the file but sound track 0,
  // and the AAC track after the subtitles is 1. The plain LC profile gives an empty name.
  EXPECT_EQ(server::soundFormats(app, m), (std::map<int, std::string>{{0, "DTS-HD MA"}, {1, ""}}));
  auto fake = std::make_shared<FakeDirect>();
  server::planning(app).direct = fake;
  fake->rec = server::DirectRecords{nullptr, record(-1, "video", "avc1.640028", 1080, "sdr", 5000000),
                                    {directAudio(-100, "dtsl", "en", 6, 0), directAudio(-101, "mp4a.40.2", "fr", 2, 1)},
                                    ""};
  exec("INSERT INTO external_subs(id, fp, path, added_at) VALUES (7, 'x', '/a.srt', 0), (8, 'x', '/b.srt', 0)");
  // All three subtitle rows have track 0, so only the external file's id can tell which WebVTT
  // belongs with the ASS row.
  const int64_t vtt = sub("vtt", "en", 0, "", 7, "external");
  const int64_t ass = sub("ass", "en", 0, "", 7, "external");
  const int64_t other = sub("vtt", "en", 0, R"(,"for_audio":2)", 8, "external");
  auto p = plan(R"({"video":["avc1"],"audio":["dts","mp4a"],"surround":true})", nullptr, "TOK");
  ASSERT_EQ(p.audioInfo.size(), 2u);
  // The JSON leaves out what does not apply: format and kept appear for the DTS track that is
  // passed on, and default only where it is true, so the French track has none of them.
  EXPECT_EQ(base::dumpJSON(base::Json(p.audioInfo[0])),
            R"({"stem_id":-100,"lang":"en","name":"English 5.1","channels":6,"codec":"dtsl","track":0,"default":true,)"
            R"("label":"English","format":"DTS-HD MA","kept":true})");
  EXPECT_EQ(base::dumpJSON(base::Json(p.audioInfo[1])),
            R"({"stem_id":-101,"lang":"fr","name":"French 2.0","channels":2,"codec":"mp4a.40.2","track":1,)"
            R"("label":"French"})");
  ASSERT_EQ(p.subInfo.size(), 3u);
  // The hls number counts WebVTT tracks from 1. The ASS track that follows does not advance it, so
  // the third subtitle has number 2.
  EXPECT_EQ(base::dumpJSON(base::Json(p.subInfo[0])),
            fmt::format(R"({{"stem_id":{},"kind":"vtt","lang":"en","name":"English","label":"English","url":"/s/TOK/{}",)"
                        R"("hls":1}})",
                        vtt, vtt));
  // The WebVTT twin of the same file, not the later WebVTT of another file's track 0.
  EXPECT_EQ(p.subInfo[1].vttOf, vtt);
  EXPECT_EQ(p.subInfo[1].stemID, ass);
  // An external file without a commentary flag counts as one when made for an audio track.
  EXPECT_EQ(base::dumpJSON(base::Json(p.subInfo[2])),
            fmt::format(R"j({{"stem_id":{},"kind":"vtt","lang":"en","name":"English (commentary)","label":"English",)j"
                        R"j("commentary":true,"url":"/s/TOK/{}","hls":2,"for_audio":true}})j",
                        other, other));
}

// ---- Master playlist and sound levels ------------------------------------------------------

StemRow aacRow(int64_t id, std::string lang, int ch, int track, int64_t peak, bool light = false) {
  StemRow s = directAudio(id, "mp4a.40.2", std::move(lang), ch, track);
  s.peak = peak;
  // What makes a row light is this flag in its info, not its low rate.
  if (light) s.info.audio = norm::AudioRung{.codec = "aac", .channels = 2, .kbps = 64, .light = true};
  return s;
}
// Language and channels are left unset here: master() must take them from the row at the same
// index, so audioInfo has to be in the same order as audios.
server::AudioTrack named(const StemRow& r, std::string name, bool def = false) {
  server::AudioTrack t;
  t.stemID = r.id;
  t.name = std::move(name);
  t.isDefault = def;
  t.track = r.info.track;
  return t;
}

// The peaks are chosen around a cap of 3000 kb/s: the 1080p rung's 2,800,000 plus the louder-rated
// audio's 200,000 make exactly 3,000,000.
server::PlayPlan ladderPlan() {
  server::PlayPlan p;
  p.videos = {video(11, "avc1.64001f", 720, 1500000, 1200000), video(12, "avc1.640028", 1080, 2800000, 2000000),
              video(13, "avc1.640032", 1440, 4000000, 3000000)};
  p.group = "aac";
  p.audios = {aacRow(21, "en", 2, 0, 200000), aacRow(22, "fr", 2, 1, 150000)};
  p.audioInfo = {named(p.audios[0], "English 2.0", true), named(p.audios[1], "French 2.0")};
  return p;
}

TEST(PlayMaster, CapAndGoldenText) {
  const server::PlayPlan p = ladderPlan();
  // The cap is inclusive, so the 1080p rung stays and the 1440p one, at 4,200,000, goes. Each
  // BANDWIDTH adds the group's largest audio peak: 1,500,000 + 200,000 = 1,700,000. The audio rows
  // have no average, so the averages add the peak too: 1,200,000 + 200,000 = 1,400,000.
  EXPECT_EQ(server::master(p, "TOK", 3000, false, 24),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"en\",NAME=\"English 2.0\",DEFAULT=YES,AUTOSELECT=YES,"
            "CHANNELS=\"2\",X-BRINDEL-BITRATE=200000,STABLE-RENDITION-ID=\"aac.0\",URI=\"/hls/TOK/v/21.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"fr\",NAME=\"French 2.0\",DEFAULT=NO,AUTOSELECT=YES,"
            "CHANNELS=\"2\",X-BRINDEL-BITRATE=150000,STABLE-RENDITION-ID=\"aac.1\",URI=\"/hls/TOK/v/22.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=1700000,AVERAGE-BANDWIDTH=1400000,CODECS=\"avc1.64001f,mp4a.40.2\","
            "RESOLUTION=1280x720,FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"aac\"\n/hls/TOK/v/11.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=3000000,AVERAGE-BANDWIDTH=2200000,CODECS=\"avc1.640028,mp4a.40.2\","
            "RESOLUTION=1920x1080,FRAME-RATE=24.000,VIDEO-RANGE=SDR,AUDIO=\"aac\"\n/hls/TOK/v/12.m3u8\n");

  // Audio playlists are named inside a tag, so the lines that begin with a path are the video
  // variants alone.
  auto variants = [](const std::string& text) {
    std::vector<std::string> uris;
    for (const auto& line : base::split(text, "\n"))
      if (line.starts_with("/hls/")) uris.push_back(line);
    return uris;
  };
  struct Case {
    int cap;
    std::vector<std::string> want;
  };
  // One kb/s under the exact sum drops the 1080p rung, and zero or a negative number means no cap.
  const Case cases[] = {
      {3000, {"/hls/TOK/v/11.m3u8", "/hls/TOK/v/12.m3u8"}},
      {2999, {"/hls/TOK/v/11.m3u8"}},
      {100, {"/hls/TOK/v/11.m3u8"}},  // below every rung: the lowest still
      {0, {"/hls/TOK/v/11.m3u8", "/hls/TOK/v/12.m3u8", "/hls/TOK/v/13.m3u8"}},
      {-5, {"/hls/TOK/v/11.m3u8", "/hls/TOK/v/12.m3u8", "/hls/TOK/v/13.m3u8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(variants(server::master(p, "TOK", c.cap, false, 24)), c.want) << c.cap;
}

TEST(PlayMaster, LightRangesAndSubtitles) {
  server::PlayPlan p = ladderPlan();
  // sound=light without light renditions: the main group under its own name.
  std::string text = server::master(p, "TOK", 0, true, 25);
  EXPECT_NE(text.find("GROUP-ID=\"aac\""), std::string::npos);
  EXPECT_EQ(text.find("aac-light"), std::string::npos);

  // With light renditions, the twin group; the cap still counts the main group's peak.
  p.light = {aacRow(31, "en", 2, 0, 64000, true), aacRow(32, "fr", 2, 1, 64000, true)};
  p.lightInfo = {named(p.light[0], "English 2.0", true), named(p.light[1], "French 2.0")};
  // With light sound the 1080p rung would come to 2,864,000 and fit under 2999 kb/s. It must still
  // go, since the main group's 200,000 is counted; the choice of sound therefore does not change
  // which rungs are offered.
  text = server::master(p, "TOK", 2999, true, 25);
  // The three header lines come first, so index 3 is the first audio entry.
  EXPECT_EQ(base::split(text, "\n")[3],
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac-light\",LANGUAGE=\"en\",NAME=\"English 2.0\",DEFAULT=YES,"
            "AUTOSELECT=YES,CHANNELS=\"2\",X-BRINDEL-BITRATE=64000,STABLE-RENDITION-ID=\"aac-light.0\","
            "URI=\"/hls/TOK/v/31.m3u8\"");
  EXPECT_EQ(text.find("GROUP-ID=\"aac\""), std::string::npos);
  // The cap counts the main group, but the rates written are those of the light one: 1,500,000 +
  // 64,000 and 1,200,000 + 64,000.
  EXPECT_NE(text.find("BANDWIDTH=1564000,AVERAGE-BANDWIDTH=1264000"), std::string::npos) << text;
  EXPECT_EQ(text.find("/v/12.m3u8"), std::string::npos);

  // Ranges, and the WebVTT tracks only, in group "subs"; hostile names stay inside quotes.
  p.videos = {video(11, "avc1.64001f", 720, 1500000), video(12, "hvc1.2.4.L150", 2160, 9000000, 0, 0, 0, "pq"),
              video(13, "hvc1.2.4.L153", 2160, 9500000, 0, 0, 0, "hlg"), video(14, "avc1.640028", 1080, 9600000, 0, 0, 0, ""),
              video(15, "hvc1.2.4.L153", 2160, 9700000, 0, 0, 0, "hdr10")};
  // A quote would end the attribute early and a line break would start a new playlist line. Quotes
  // must become apostrophes and the break a space.
  p.audioInfo[1].name = "Fr\"ench, \"Director\"\n#EXT-X-ENDLIST";
  p.audios[1].lang = "fr\r\nx";
  server::SubTrack vtt;
  vtt.stemID = 41;
  vtt.kind = "vtt";
  vtt.lang = "en";
  vtt.name = "English (forced)";
  vtt.forced = true;
  vtt.isDefault = true;
  // A copy that differs only in id and kind, so its absence from the playlist can be due to the
  // kind alone.
  server::SubTrack ass = vtt;
  ass.stemID = 42;
  ass.kind = "ass";
  p.subInfo = {vtt, ass};
  text = server::master(p, "TOK", 0, false, 23.976);
  const auto lines = base::split(text, "\n");
  // This catches the line break in the language, whose rest would begin with "x". A break in the
  // name would leave a line starting with #EXT and pass here, which is why the name is also
  // checked by its exact text.
  for (const auto& l : lines) EXPECT_TRUE(l.empty() || l.starts_with("#EXT") || l.starts_with("/hls/TOK/")) << l;
  EXPECT_NE(text.find("NAME=\"Fr'ench, 'Director' #EXT-X-ENDLIST\""), std::string::npos) << text;
  EXPECT_NE(text.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"en\",NAME=\"English (forced)\","
                      "DEFAULT=YES,AUTOSELECT=YES,FORCED=YES,URI=\"/hls/TOK/t/41.m3u8\""),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/t/42"), std::string::npos);
  std::vector<std::string> ranges;
  for (const auto& l : lines)
    if (auto at = l.find("VIDEO-RANGE="); at != std::string::npos) ranges.push_back(l.substr(at, l.find(',', at) - at));
  EXPECT_EQ(ranges, (std::vector<std::string>{"VIDEO-RANGE=SDR", "VIDEO-RANGE=PQ", "VIDEO-RANGE=HLG", "VIDEO-RANGE=SDR",
                                              "VIDEO-RANGE="}));
  EXPECT_NE(text.find("FRAME-RATE=23.976,VIDEO-RANGE=SDR,AUDIO=\"aac\",SUBTITLES=\"subs\""), std::string::npos);

  // A plan without video or audio still gives its header.
  EXPECT_EQ(server::master(server::PlayPlan{}, "TOK", 0, false, 24),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n");
}

TEST(PlayMaster, SoundLevels) {
  // Keyed by sound track. Track 1 is missing on purpose, so its entry must have no lufs value at
  // all instead of a made-up one.
  const std::map<int, double> loud = {{0, -16}, {2, -30.5}};

  server::PlayPlan p;
  p.group = "aac";
  // Three renditions of track 0 separate the rules: a stereo encode, a multichannel one and, by
  // its negative id, a track straight from the file. Only the stereo encode has been brought to
  // the target of -23.
  p.audios = {aacRow(21, "en", 2, 0, 1), aacRow(22, "en", 6, 0, 1), aacRow(-100, "en", 2, 0, 1),
              aacRow(23, "fr", 2, 1, 1), aacRow(24, "de", 2, 2, 1)};
  for (size_t i = 0; i < p.audios.size(); i++) p.audioInfo.push_back(named(p.audios[i], "n" + std::to_string(i)));
  p.light = {aacRow(31, "en", 2, 0, 1, true)};
  p.lightInfo = {named(p.light[0], "light")};
  std::vector<std::string> got;
  for (const auto& s : server::sounds(p, loud, -23)) got.push_back(base::dumpJSON(base::Json(s)));
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"group":"aac","name":"n0","track":0,"lufs":-23})",    // the stereo encode: the target
                     R"({"group":"aac","name":"n1","track":0,"lufs":-16})",    // multichannel: as measured
                     R"({"group":"aac","name":"n2","track":0,"lufs":-16})",    // a direct track: as measured
                     R"({"group":"aac","name":"n3","track":1})",               // silent: never measured
                     R"({"group":"aac","name":"n4","track":2,"lufs":-23})",
                     R"({"group":"aac-light","name":"light","track":0,"lufs":-23})"}));
}

// The media of the Done-when fixture: two H.264 rungs, AAC eng 2.0, eng 5.1, fra 2.0, light
// AAC for eng and fra, an English WebVTT track.
TEST_F(PlanDB, MasterOfAStoredMedia) {
  vid("avc1.64001f", 720, 2000000);
  vid("avc1.640028", 1080, 5000000);
  aud("mp4a.40.2", "en", 2, 0, 160000);
  // The 5.1 rendition has the largest peak of the group, so every variant counts it: 2,000,000 +
  // 384,000 = 2,384,000. With light sound the same rung comes to 2,064,000.
  aud("mp4a.40.2", "en", 6, 0, 384000);
  aud("mp4a.40.2", "fr", 2, 1, 160000);
  aud("mp4a.40.2", "en", 2, 0, 64000, true);
  aud("mp4a.40.2", "fr", 2, 1, 64000, true);
  sub("vtt", "en", 2);
  auto p = plan(R"({"video":["avc1"]})");
  ASSERT_EQ(p.videos.size(), 2u);
  std::string text = server::master(p, "TOK", 0, false, 24);
  EXPECT_TRUE(text.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS")) << text;
  EXPECT_NE(text.find("GROUP-ID=\"aac\""), std::string::npos);
  EXPECT_NE(text.find("GROUP-ID=\"subs\""), std::string::npos);
  // The variants add the largest audio peak of the group they name.
  EXPECT_NE(text.find("BANDWIDTH=2384000"), std::string::npos) << text;
  text = server::master(p, "TOK", 0, true, 24);
  EXPECT_NE(text.find("GROUP-ID=\"aac-light\""), std::string::npos);
  EXPECT_EQ(text.find("GROUP-ID=\"aac\""), std::string::npos);
  EXPECT_NE(text.find("BANDWIDTH=2064000"), std::string::npos) << text;

  EXPECT_TRUE(plan(R"({"video":["hvc1"]})").videos.empty());
}

TEST_F(PlanDB, SavedChoiceStartsThePlan) {
  // The choice is saved for the series, not for an episode, so the plan has to find its way from
  // the media through its placement, slot and episode up to the title.
  Made series = title("series");
  const int64_t s1 = season(series.title, series.cut, 1);
  const int64_t e1 = episode(s1, series.cut, 1, 1);
  const int64_t e2 = episode(s1, series.cut, 1, 2);
  const int64_t m1 = media();
  // Each file is placed in the slot of its episode. The fixture's own media plays episode 2, so it
  // is that episode the plan is built for.
  for (auto [f, e] : {std::pair{m1, e1}, std::pair{m, e2}})
    exec("INSERT INTO placements(media_id, slot_id, copy) VALUES (?, ?, ?)", f, slot(series.version, e, f), f);
  exec("INSERT INTO users(id, username, name, role, created_at) VALUES (5, 'ann', 'Ann', 'user', 0)");
  exec("INSERT INTO track_choices(user_id, work_id, audio_lang, sub_lang, sub_forced, sub_sdh) VALUES (5, ?, 'fr', "
       "'en', 0, 1)",
       series.title);
  server::User ann;
  ann.id = 5;
  // The preference is English on purpose: French can become the default only through the saved
  // choice.
  ann.audioLangs = {"en"};
  ann.subMode = "forced";
  // The plan of episode 2 starts with the saved French sound (over the user's English) and
  // the saved English SDH subtitles.
  vid("avc1.640028", 1080, 5000000);
  aud("mp4a.40.2", "en", 2, 0);
  const int64_t fr = aud("mp4a.40.2", "fr", 2, 1);
  sub("vtt", "en", 2);
  // The plain English track before it matches the saved language too; the saved SDH flag is what
  // decides for this one.
  const int64_t sdh = sub("vtt", "en", 3, R"(,"sdh":true)");
  auto p = plan(R"({"video":["avc1"]})", &ann);
  std::vector<int64_t> defaults;
  for (const auto& t : p.audioInfo)
    if (t.isDefault) defaults.push_back(t.stemID);
  for (const auto& t : p.subInfo)
    if (t.isDefault) defaults.push_back(t.stemID);
  // Sound defaults are collected first and subtitle defaults after them, so this also checks that
  // there is exactly one of each.
  EXPECT_EQ(defaults, (std::vector<int64_t>{fr, sdh}));
}

}  // namespace playplan_test
