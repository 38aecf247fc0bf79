// The run core, the registries of video runs, the cut, the command and the reading of a
// run's output, with the App's fake clock and runs made but not started (no ffmpeg).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "console/console.h"
#include "http/api.h"
#include "logcapture.h"
#include "norm/caps.h"
#include "norm/encoders.h"
#include "server/core/app.h"
#include "server/direct/info.h"
#include "server/direct/ladder.h"
#include "server/direct/serve.h"
#include "server/live/detail/output.h"
#include "server/live/places.h"
#include "server/live/detail/run.h"
#include "server/live/state.h"
#include "server/live/detail/video.h"
#include "server/playback/plays.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;

norm::Rung rung720() { return norm::Rung{.height = 720, .codec = "h264", .bits = 8, .crf = 23, .maxKbps = 4500}; }

std::shared_ptr<const DirectInfo> cutOf(int segments, double len = 3) {
  auto d = std::make_shared<DirectInfo>();
  for (int i = 0; i < segments; ++i) d->starts.push_back(i * len);
  d->duration = segments * len;
  d->fps = 25;
  d->video.W = 1280;
  d->video.H = 720;
  d->video.codec = "avc1.64001f";
  return d;
}

class LiveRuns : public ::testing::Test {
 public:
  void SetUp() override {
    was = console::debug();
    console::setDebug(true);
    logs.emplace();
  }
  void TearDown() override {
    logs.reset();
    console::setDebug(was);
  }
  App& app() { return *t.app; }
  // A listed run over [from, until) of a 100-segment cut, never started.
  std::shared_ptr<VideoRun> listed(const std::string& label, int64_t from = 0, int64_t until = 100,
                                   const PieceKeyFn& keys = livePieceKeys(1, -1002, rung720())) {
    // newVideoRun only makes the run; the App finds it through videoRuns, a list per key, so it is
    // added there under runsMu. The start in seconds assumes the 3 s segments of cutOf: from = 10
    // gives 30 s.
    auto r = newVideoRun(app(), label, cutOf(100), false, keys, from, until, rung720(), 720, from * 3.0);
    auto& st = liveOf(app());
    std::lock_guard lk(st.runsMu);
    st.videoRuns[r->key].push_back(r);
    return r;
  }
  bool stopped(VideoRun& r) {
    std::lock_guard lk(r.mu);
    return r.stopped;
  }

  bool was = false;
  testing::TempApp t{"live-runs"};
  std::optional<libtest::LogCapture> logs;
};

TEST_F(LiveRuns, CoreTable) {
  struct Case {
    const char* name;
    std::function<void(LiveRuns&)> run;
  };
  // Locking differs between the functions under test: stop, unread, unreadWhy and ask are called
  // with the run's mu held, spareRoom and videoRunAt with runsMu held, and end, claim, leave,
  // takeRun and touchRun with neither.
  const std::vector<Case> cases = {
      {"stop after end changes nothing and logs nothing",
       [](LiveRuns& f) {
         auto r = f.listed("A");
         auto more = r->more;
         end(*r, std::nullopt);
         EXPECT_TRUE(more->fired());
         EXPECT_EQ(f.logs->with("A: 720p from 0:00:00 on the fly: over (all made)").size(), 1u);
         std::lock_guard lk(r->mu);
         stop(*r, "late");
         EXPECT_FALSE(r->stopped);
         EXPECT_TRUE(f.logs->with("stopped (late)").empty());
       }},
      {"end after stop logs nothing, yet sets done and err and wakes",
       [](LiveRuns& f) {
         auto r = f.listed("B");
         {
           std::lock_guard lk(r->mu);
           stop(*r, "its place given to another");
         }
         EXPECT_TRUE(r->ctx.done()) << "the stop ends the run's context";
         auto more = r->more;
         end(*r, base::Error("signal: killed"));
         EXPECT_TRUE(more->fired());
         EXPECT_TRUE(r->done);
         ASSERT_TRUE(r->err);
         EXPECT_EQ(f.logs->with("B: 720p from 0:00:00 on the fly: stopped (its place given to another)").size(), 1u);
         EXPECT_TRUE(f.logs->with("B: 720p from 0:00:00 on the fly: over").empty());
       }},
      {"leaving 10 s after an anonymous claim keeps the run; 25 s after stops it",
       [](LiveRuns& f) {
         auto r = f.listed("C");
         // The anonymous claim dates from 0 s. When playback 7 leaves it is 10 s old and still
         // holds the run; when 8 leaves it is 25 s old, past the 20 s that count, and the run
         // stops.
         claim(*r, 0);
         takeRun(f.app(), r, 7);
         f.t.clock.advance(10s);
         leave(*r, 7);
         EXPECT_FALSE(f.stopped(*r));
         takeRun(f.app(), r, 8);
         f.t.clock.advance(15s);
         leave(*r, 8);
         EXPECT_TRUE(f.stopped(*r)) << "the anonymous claim is 25 s old and nobody else is left";
       }},
      {"the last player leaving a run nobody else touched within 20 s stops it",
       [](LiveRuns& f) {
         auto r = f.listed("D");
         takeRun(f.app(), r, 7);
         takeRun(f.app(), r, 8);
         // Playback 8 never leaves, but it has not touched the run for 25 s, so it does not keep
         // the run when 7 goes.
         f.t.clock.advance(25s);
         leave(*r, 7);
         EXPECT_TRUE(f.stopped(*r));
         EXPECT_EQ(f.logs->with("D: 720p from 0:00:00 on the fly: stopped (its player left: playback 7)").size(), 1u);
       }},
      {"a playback switching rungs leaves its former run",
       [](LiveRuns& f) {
         auto a = f.listed("E", 0, 100, livePieceKeys(1, -1002, rung720()));
         auto b = f.listed("E", 0, 100, livePieceKeys(1, -1004, rung720()));
         // The keys differ in -1002 and -1004, so these are two renditions. Taking b removes
         // playback 7 from a, which then has nobody left. Playback 0, further down, is recorded as
         // an anonymous claim.
         takeRun(f.app(), a, 7);
         takeRun(f.app(), b, 7);
         EXPECT_TRUE(f.stopped(*a));
         EXPECT_FALSE(f.stopped(*b));
         auto reads = runsOf(f.app(), 7);
         ASSERT_EQ(reads.size(), 1u);
         EXPECT_EQ(reads[0], b);
         takeRun(f.app(), b, 0);
         EXPECT_TRUE(b->anon.has_value());
       }},
      {"spareRoom: fewer than n stops nothing; all read within 5 s refuses; else the oldest goes",
       [](LiveRuns& f) {
         auto a = f.listed("F");
         f.t.clock.advance(1s);
         auto b = f.listed("G");
         auto& st = liveOf(f.app());
         std::lock_guard lk(st.runsMu);
         // With two runs, n = 3 is met without stopping anything. For n = 2 one would have to go,
         // but both were used within 5 s. Six seconds later they are 7 s and 6 s old, and the
         // older, a, is stopped.
         EXPECT_TRUE(spareRoom(f.app(), 3));
         EXPECT_FALSE(spareRoom(f.app(), 2));
         EXPECT_FALSE(f.stopped(*a));
         f.t.clock.advance(6s);
         EXPECT_TRUE(spareRoom(f.app(), 2));
         EXPECT_TRUE(f.stopped(*a));
         EXPECT_FALSE(f.stopped(*b));
       }},
      {"touchRun outside the run's range or for another rendition changes nothing",
       [](LiveRuns& f) {
         // The range is half open: 20 lies just outside [10, 20) and 12 inside. The clock moves
         // before the touches, because otherwise a wrong one would write the same time and go
         // unseen.
         auto r = f.listed("H", 10, 20);
         takeRun(f.app(), r, 7);
         f.t.clock.advance(3s);
         const auto before = r->used;
         touchRun(f.app(), 7, r->key, 20);
         touchRun(f.app(), 7, "1/-1004/720.4500.h264/", 12);
         EXPECT_EQ(r->used, before);
         EXPECT_EQ(r->wanted, 10);
         touchRun(f.app(), 7, r->key, 12);
         EXPECT_EQ(r->wanted, 12);
         EXPECT_EQ(r->users.at(7), r->used);
       }},
      {"a run whose players paused is unread after 2 s, but not while a request waits on it",
       [](LiveRuns& f) {
         // The run is taken with the id of a real session, whose paused state shortens the wait: 3
         // s is enough although the limit is 15 s. A waiting request brings the limit back, and at
         // 16 s the run is unread all the same.
         auto s = newSession(f.app(), 1, 1, "stream", {});
         s->setHead(true, false, 10, 5);
         auto r = f.listed("P");
         takeRun(f.app(), r, s->id);
         f.t.clock.advance(3s);
         std::lock_guard lk(r->mu);
         EXPECT_TRUE(unread(*r, 15s));
         EXPECT_EQ(unreadWhy(*r), "its players paused, nobody read it for 3.0 s");
         r->waiting = 1;  // a segment asked after a seek while paused, not yet made
         EXPECT_FALSE(unread(*r, 15s));
         f.t.clock.advance(13s);
         EXPECT_TRUE(unread(*r, 15s)) << "a wait past the limit does not hold the run";
         r->waiting = 0;
       }},
      {"unread without playbacks depends on the limit only",
       [](LiveRuns& f) {
         auto r = f.listed("I");
         f.t.clock.advance(10s);
         std::lock_guard lk(r->mu);
         EXPECT_FALSE(unread(*r, 15s));
         EXPECT_TRUE(unread(*r, 5s));
         EXPECT_EQ(unreadWhy(*r), "nobody read it for 10.0 s");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one App and reuse playback 7, so runs and players left by the case before
    // are dropped; otherwise spareRoom would find more runs than its case lists. The clock is not
    // set back.
    auto& st = liveOf(app());
    {
      std::lock_guard lk(st.runsMu);
      st.videoRuns.clear();
    }
    {
      std::lock_guard lk(st.playersMu);
      st.videoPlayers.clear();
    }
    c.run(*this);
  }
}

TEST_F(LiveRuns, SweepDropsDoneAndUnread) {
  auto done = listed("A");
  auto idle = listed("B");
  auto read = listed("C", 0, 100, livePieceKeys(1, -1004, rung720()));
  takeRun(app(), idle, 7);
  end(*done, std::nullopt);
  t.clock.advance(16s);
  {
    std::lock_guard lk(read->mu);
    ask(*read, 1);
  }
  videoSweep(app());
  EXPECT_TRUE(stopped(*idle));
  EXPECT_FALSE(stopped(*read));
  auto& st = liveOf(app());
  {
    std::lock_guard lk(st.runsMu);
    // done and idle shared one key and read has its own. A size of 1 shows that an emptied list is
    // removed together with its key and not left behind.
    ASSERT_EQ(st.videoRuns.size(), 1u);
    EXPECT_EQ(st.videoRuns.begin()->second, std::vector<std::shared_ptr<VideoRun>>{read});
  }
  std::lock_guard lk(st.playersMu);
  EXPECT_TRUE(st.videoPlayers.empty());
}

TEST_F(LiveRuns, ChoosingARun) {
  auto keys = livePieceKeys(1, -1002, rung720());
  auto r = listed("A", 0, 100, keys);
  {
    std::lock_guard lk(r->mu);
    // Set by hand, as the run was never started: it stands as if segments 0 to 4 were made and 5
    // came next. Segment 8 is near enough to wait for, 9 is too far, and 3 counts only once its
    // piece is in the cache.
    r->next = 5;
  }
  auto& st = liveOf(app());
  auto at = [&](int64_t s) {
    std::lock_guard lk(st.runsMu);
    return videoRunAt(app(), r->key, keys, s);
  };
  EXPECT_EQ(at(8), r) << "next + 3";
  EXPECT_EQ(at(9), nullptr) << "next + 4";
  EXPECT_EQ(at(3), nullptr) << "a segment below next that the cache lost";
  directOfApp(app()).pieces->livePut(keys("3"), "piece");
  EXPECT_EQ(at(3), r);
}

TEST_F(LiveRuns, NoRoomAfterEightSeconds) {
  // max 2: three active runs read within the last 5 s leave no room for a fourth.
  std::vector<std::shared_ptr<VideoRun>> busy;
  for (int i = 0; i < 3; ++i) busy.push_back(listed("busy", 0, 100, livePieceKeys(1, -1000 - 2 * i, rung720())));
  norm::Capabilities c;
  c.encoders = {{"h264_nvenc", true}};
  app().caps.store(std::make_shared<const norm::Capabilities>(c));
  // The first number differs from that of the busy runs, so none of them can serve this request
  // and it needs a run of its own.
  auto keys = livePieceKeys(2, -1002, rung720());
  // videoRunFor waits by the App's fake clock, which only this test moves, so it has to run on
  // another thread; called directly it would never return.
  auto got = std::async(std::launch::async, [&] {
    return videoRunFor(base::background(), app(), "new", "/nonexistent.mkv", cutOf(10), false, rung720(), keys, 0,
                       kRunSpan);
  });
  int steps = 0;
  while (got.wait_for(5ms) != std::future_status::ready && steps < 1000) {
    // Marks each run as just read before every step, so none gets near the 5 s after which it
    // could be stopped to make room.
    for (auto& r : busy) {
      std::lock_guard lk(r->mu);
      ask(*r, 0);
    }
    t.clock.advance(200ms);
    ++steps;
  }
  auto r = got.get();
  ASSERT_FALSE(r);
  auto e = http::asApiError(r.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 503);
  EXPECT_EQ(e->msg, "the server is converting as many videos as it can");
  EXPECT_GE(steps, 40) << "8 s of the App's clock in 200 ms steps";
  for (auto& b : busy) EXPECT_FALSE(stopped(*b));
}

TEST(LiveCut, Grid) {
  struct Case {
    const char* name;
    std::vector<double> starts;
    double duration;
    double fps;
    std::vector<double> want;
  };
  // A segment over 3 s is split evenly into the fewest parts of at most 3 s, a few µs over being
  // ignored: 6 s gives two, 6.5 s three of about 2.17 s. The last segment runs to the duration,
  // from 9 to 15.5. At 24 frames per second 6.5 s is 156 frames, so the parts start at frames 0,
  // 52 and 104.
  const std::vector<Case> cases = {
      {"3 s stays whole, 6 s is two, 6.5 s three", {0, 3, 9}, 15.5, 0, {0, 3, 6, 9, 9 + 6.5 / 3, 9 + 13.0 / 3}},
      {"3 s plus 3 µs stays whole", {0, 3.000003}, 6.000003, 0, {0, 3.000003}},
      {"offsets rounded to whole frames", {0}, 6.5, 24, {0, 52.0 / 24, 104.0 / 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DirectInfo d;
    d.starts = c.starts;
    d.duration = c.duration;
    d.fps = c.fps;
    d.delay = 0.08;
    auto cut = liveCut(d);
    ASSERT_EQ(cut.starts.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(cut.starts[i], c.want[i], 1e-9) << i;
    EXPECT_EQ(cut.delay, 0.08);
  }
}

TEST(LiveCommand, Arguments) {
  testing::TempApp t{"live-command"};
  auto cut = *cutOf(10);
  const std::string src = "/media/film.mkv";
  struct Case {
    const char* name;
    std::map<std::string, bool> encoders;
    std::string hwdecode;
    std::vector<std::string> idr;  // the arguments after "-g 100000" up to "-force_key_frames" or "-f"
  };
  // Both spellings ask the encoder to make forced key frames IDR frames: NVENC takes a hyphen,
  // Quick Sync an underscore. VA-API gets no such option.
  const std::vector<Case> cases = {
      {"NVENC", {{"h264_nvenc", true}}, "", {"-forced-idr", "1"}},
      {"Quick Sync", {{"h264_qsv", true}}, "", {"-forced_idr", "1"}},
      {"VA-API", {{"h264_vaapi", true}}, "vaapi", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    norm::Capabilities caps;
    caps.encoders = c.encoders;
    caps.hwDecode = c.hwdecode;
    t.app->caps.store(std::make_shared<const norm::Capabilities>(caps));
    // Segments 2 to 4 of 3 s each: the run starts at 6 s and lasts 9 s. Its key frame times count
    // from its own start, so segments 3 and 4 begin at 3 and 6.
    auto p = planVideoRun(*t.app, src, cut, false, 2, 5, rung720());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->height, 720);
    EXPECT_EQ(p->start, 6);
    const auto& a = p->args;
    auto pos = [&](const std::string& s) { return std::find(a.begin(), a.end(), s) - a.begin(); };
    // The encoder's own "-g" and "-force_key_frames" come first; the run's, last, win.
    auto last = [&](const std::string& s) {
      // The index of the last match: among 10 arguments, a match 3 steps from the end has index 10
      // - 1 - 3 = 6. Without a match it is -1.
      return static_cast<std::ptrdiff_t>(a.size()) - 1 - (std::find(a.rbegin(), a.rend(), s) - a.rbegin());
    };
    ASSERT_EQ(std::vector<std::string>(a.begin(), a.begin() + 4),
              (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error"}));
    const auto ss = pos("-ss");
    EXPECT_EQ(std::vector<std::string>(a.begin() + ss, a.begin() + ss + 6 + 6),
              (std::vector<std::string>{"-ss", "6.000000", "-i", src, "-t", "9.000000", "-map", "0:0", "-an", "-sn",
                                        "-dn", "-vf"}));
    const auto mc = pos("-map_chapters");
    // The twelve arguments compared above end with -vf at ss + 11; its filter follows at ss + 12,
    // so the next option is at ss + 13.
    EXPECT_EQ(mc, ss + 13);
    EXPECT_EQ(a[pos("-c:v") - 1], "-1") << "the encoder follows -map_metadata -1";
    // A group of 100000 frames is far longer than this run, so its key frames come from
    // -force_key_frames, and frag_keyframe starts a new fragment at each of them.
    const auto g = last("-g");
    ASSERT_LT(g + 1, static_cast<std::ptrdiff_t>(a.size()));
    EXPECT_EQ(a[g + 1], "100000");
    const auto fk = last("-force_key_frames");
    EXPECT_EQ(std::vector<std::string>(a.begin() + g + 2, a.begin() + fk), c.idr);
    EXPECT_EQ(std::vector<std::string>(a.begin() + fk, a.end()),
              (std::vector<std::string>{"-force_key_frames", "3.000,6.000", "-f", "mp4", "-movflags",
                                        "frag_keyframe+empty_moov+default_base_moof", "-frag_duration", "1000000",
                                        "pipe:1"}));
  }
  // The last segment alone: "-t" runs to the duration and no key frame is forced.
  auto last = planVideoRun(*t.app, src, cut, false, 9, 10, rung720());
  ASSERT_TRUE(last);
  auto lg = std::find(last->args.rbegin(), last->args.rend(), "-g").base() - 1;
  EXPECT_EQ(*(lg + 2), "-f") << "VA-API: no IDR option, and no key frame forced";
  EXPECT_EQ(*(std::find(last->args.begin(), last->args.end(), "-t") + 1), "3.000000");
  // The software seam replaces the encoder arguments only: no IDR option for libx264.
  liveOf(*t.app).encoderArgs = [](const norm::Args&) {
    return norm::Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
  };
  auto sw = planVideoRun(*t.app, src, cut, false, 0, 3, rung720());
  ASSERT_TRUE(sw);
  auto g = std::find(sw->args.begin(), sw->args.end(), "-g");
  EXPECT_EQ(*(g - 1), "zerolatency");
  EXPECT_EQ(*(g + 2), "-force_key_frames");
  t.app->caps.store(nullptr);
  auto none = planVideoRun(*t.app, src, cut, false, 0, 3, rung720());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no hardware encoder for h264");
  DirectTrack hev;
  hev.codec = "hev1.1.6.L93.B0";
  EXPECT_EQ(decoderName(hev), "hevc");
  hev.codec = "mp4v.20.9";
  EXPECT_EQ(decoderName(hev), "");
}

// A reader over fixed bytes, handing them out a few at a time.
BoxReader over(std::string bytes) {
  // The bytes and the position are shared pointers, so a copy of the reading function goes on
  // where the other stopped. At most 5 bytes per call split even the 8-byte box header, as 5 and
  // 3; a result of 0 means the end.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return BoxReader([data, pos](char* b, size_t n) -> base::Result<size_t> {
    const size_t k = std::min({n, data->size() - *pos, size_t(5)});
    std::memcpy(b, data->data() + *pos, k);
    *pos += k;
    return k;
  });
}

std::string be(uint64_t v, int bytes) {
  std::string s;
  // Most significant byte first, as box sizes are stored: be(12, 4) gives 00 00 00 0c.
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

TEST(LiveBoxes, ReadTopBox) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string type;   // of a box read
    size_t size;        // of a box read
    std::string error;  // else
  };
  // A 32-bit size of 1 says that a 64-bit size follows the type: 4 + 4 + 8 + 4 bytes make 20. Less
  // than the 8-byte header is refused, 0 included. The size above 2^31 comes without a body, so
  // its error shows that the size is judged before the body is read.
  const std::vector<Case> cases = {
      {"a 64-bit size of 20", be(1, 4) + "mdat" + be(20, 8) + "abcd", "mdat", 20, ""},
      {"a plain box", be(12, 4) + "free" + "wxyz" + "rest", "free", 12, ""},
      {"7 bytes", be(7, 4) + "free" + "xxxx", "", 0, "an unreadable box (\"free\", 7 bytes)"},
      {"0 bytes", be(0, 4) + "mdat", "", 0, "an unreadable box (\"mdat\", 0 bytes)"},
      {"above 2^31", be(1, 4) + "mdat" + be((uint64_t(1) << 31) + 1, 8), "", 0,
       "an unreadable box (\"mdat\", 2147483649 bytes)"},
      {"a header cut short", be(12, 4) + "fr", "", 0, "a truncated box"},
      {"a body cut short", be(12, 4) + "free" + "w", "", 0, "a truncated box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = over(c.bytes);
    auto b = readTopBox(in);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(b->first, c.type);
      EXPECT_EQ(b->second.size(), c.size);
      EXPECT_EQ(b->second, c.bytes.substr(0, c.size));
    } else {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().message(), c.error);
    }
  }
  // An end before the first byte of a box is the normal end of the stream and has its own error,
  // unlike an end inside a header or body.
  auto empty = over("");
  auto e = readTopBox(empty);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(errEndOfStream()));
}

}  // namespace
}  // namespace brindel::server
