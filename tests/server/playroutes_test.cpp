// The token routes of a playback over the real server, on fixture stems (rows and files
// written by the test): what refuses a token, the sign-in check within 30 s, which stored
// files a token opens, the bytes with their ranges and served seconds, the playlists, the
// pack header and items, and the master's plan taken once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/jsonvalue.h"
#include "loud/loud.h"
#include "server/library/copies.h"
#include "server/library/derived.h"
#include "server/library/removal.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/superseded.h"
#include "server/play_fixture.h"
#include "server/playback/plan.h"
#include "server/playback/routes.h"
#include "server/playback/seams.h"

namespace playroutes_test {
namespace {

using namespace playtest;

class PlayRoutes : public PlayServer {};

TEST_F(PlayRoutes, OnlyAValidTokenOfALivePlaybackOpensTheRoutes) {
  auto [s, tok] = play();
  const std::string path = "/s/%s/" + std::to_string(vtt);
  auto at = [&](const std::string& t) {
    std::string p = path;
    p.replace(p.find("%s"), 2, t);
    return get(p);
  };
  EXPECT_EQ(at(tok).status, 200);
  std::string changed = tok;
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  std::string forged = server::signToken("another secret of thirty-two byt", server::parseToken(*app_, tok).value());
  // A session with another user's or media's id than the token says: the clock-made id met
  // an old token.
  auto [o, otherTok] = play("p", kOther);
  std::string mismatch =
      server::signToken(*app_, {.user = 2, .media = kFilm, .session = o->id, .kind = "p", .login = login()});
  for (const std::string& bad : {changed, forged, mismatch, std::string("x.y")}) {
    auto r = at(bad);
    EXPECT_EQ(r.status, 403) << bad;
    EXPECT_EQ(r.body, "invalid token\n");
  }
  // A preview ("l") opens the same routes; a download link ("d") opens none of them.
  EXPECT_EQ(at(play("l").second).status, 200);
  EXPECT_EQ(at(play("d").second).status, 403);
  // Ended: refused, and so is its rebuild.
  ASSERT_TRUE(server::endSession(*app_, s->id));
  EXPECT_EQ(at(tok).status, 403);
  // Expired: refused a second after its expiry.
  auto [e, expiring] = play();
  advance(std::chrono::seconds(server::kTokenSeconds));
  EXPECT_EQ(at(expiring).status, 200);
  advance(1s);
  EXPECT_EQ(at(expiring).status, 403);
}

// A profile of user 2 whose daily time is used up (0 minutes every day), with the real
// screen-time seams: its new playback answers 423, the media requests of its playback and of
// its download are refused; a preview, and the same requests of its account, are not.
TEST_F(PlayRoutes, ScreenTimeUsedUpRefusesPlaybacksAndDownloadsButNotPreviews) {
  exec("INSERT INTO users(id, username, name, role, created_at, parent_id, screen_time) VALUES (3, 'bob~kid', 'Kid', "
       "'user', 0, 2, '{\"days\":[0,0,0,0,0,0,0]}')");
  auto start = get("/api/play/file/" + std::to_string(kFilm), {"X-Test-User: 3"});
  EXPECT_EQ(start.status, 423);
  EXPECT_EQ(start.body, "{\"error\":\"time is up for today\"}\n");
  EXPECT_EQ(get("/api/play/file/" + std::to_string(kFilm), {"X-Test-User: 2"}).status, 200);
  auto token = [&](int64_t user, const char* kind) {
    auto caps = std::make_shared<server::ClientCaps>();
    caps->video = {"avc1"};
    auto s = server::newSession(*app_, user, kFilm, "stream", {server::withLogin(login())}, caps);
    return server::signToken(*app_, {.user = user, .media = kFilm, .session = s->id, .kind = kind, .login = login()});
  };
  for (const char* kind : {"p", "l"}) {
    const bool preview = std::string(kind) == "l";
    auto piece = get("/s/" + token(3, kind) + "/" + std::to_string(vtt));
    EXPECT_EQ(piece.status, preview ? 200 : 403) << kind;
    if (!preview) {
      EXPECT_EQ(piece.body, "invalid token\n") << kind;
    }
  }
  // A download link of the profile is refused at its token; the account's gets as far as its
  // selection (none was made here).
  auto download = get("/dl/" + token(3, "d") + "/film.mkv");
  EXPECT_EQ(download.status, 403);
  EXPECT_EQ(download.body, "invalid download link\n");
  EXPECT_EQ(get("/dl/" + token(2, "d") + "/film.mkv").status, 410);
  // The account's own playback is not limited (a download token opens no /s/ route at all).
  EXPECT_EQ(get("/s/" + token(2, "p") + "/" + std::to_string(vtt)).status, 200);
}

TEST_F(PlayRoutes, AClosedSignInOrASuspendedAccountStopsThePlaybackWithinThirtySeconds) {
  auto [s, tok] = play();
  const std::string path = "/s/" + tok + "/" + std::to_string(vtt);
  EXPECT_EQ(get(path).status, 200);  // checked now
  exec("DELETE FROM sessions WHERE token = ?", login());
  advance(29s);
  EXPECT_EQ(get(path).status, 200);  // not yet checked again
  advance(1s);
  EXPECT_EQ(get(path).status, 403);
  EXPECT_EQ(s->state.load(), server::kRefused);
  // A new sign-in is another login: the playback stays refused.
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, 2, 0, ?, 0)",
       server::tokenHash("another"), kNow + 86400);
  advance(30s);
  EXPECT_EQ(get(path).status, 403);
  // The same sign-in back: live again at the next check.
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, 2, 0, ?, 0)", login(),
       kNow + 86400 * 30);
  advance(30s);
  EXPECT_EQ(get(path).status, 200);
  // A suspended account, checked at once after recheckPlaybacks.
  exec("UPDATE users SET suspended = 1 WHERE id = 2");
  server::invalidateUserCache(*app_);
  server::recheckPlaybacks(*app_, 2);
  EXPECT_EQ(get(path).status, 403);
  // An ended session is never revived by a check.
  exec("UPDATE users SET suspended = 0 WHERE id = 2");
  server::endSession(*app_, s->id);
  advance(30s);
  EXPECT_EQ(get(path).status, 403);
  EXPECT_EQ(s->state.load(), server::kEnded);
}

TEST_F(PlayRoutes, ATokenOpensOnlyItsMediasRegularFilesInsideTheStore) {
  auto [s, tok] = play();
  fs::create_directories(store + "/media/fp/folder");
  ASSERT_EQ(::mkfifo((store + "/media/fp/fifo").c_str(), 0600), 0);
  fftest::writeFile(work.file("outside.vtt"), "WEBVTT\n");
  struct Case {
    const char* name;
    int64_t id;
    int status;
    const char* body;
  } cases[] = {
      {"another media's stem", otherMedia, 404, "404 page not found\n"},
      {"no such stem", 999999, 404, "404 page not found\n"},
      {"a negative id", -1, 404, "404 page not found\n"},
      {"a path with ..", stem(kFilm, "sub", "media/../../outside.vtt", "vtt"), 404, "stem unavailable\n"},
      {"an absolute path", stem(kFilm, "sub", work.file("outside.vtt"), "vtt"), 404, "stem unavailable\n"},
      {"a folder", stem(kFilm, "sub", "media/fp/folder", "vtt"), 404, "stem unavailable\n"},
      {"a FIFO", stem(kFilm, "sub", "media/fp/fifo", "vtt"), 404, "stem unavailable\n"},
      {"a missing file", stem(kFilm, "sub", "media/fp/gone.vtt", "vtt"), 404, "stem unavailable\n"},
  };
  for (const auto& c : cases) {
    auto r = get("/s/" + tok + "/" + std::to_string(c.id));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  // The playlists refuse another media's stem the same way.
  EXPECT_EQ(get("/hls/" + tok + "/t/" + std::to_string(otherMedia)).body, "404 page not found\n");
  EXPECT_EQ(get("/hls/" + tok + "/v/" + std::to_string(otherMedia)).body, "404 page not found\n");
}

TEST_F(PlayRoutes, StemBytesAnswerRangesAndCountServedSeconds) {
  auto [s, tok] = play();
  const std::string path = "/s/" + tok + "/" + std::to_string(video);
  const auto size = static_cast<double>(fs::file_size(store + "/media/fp/video.mp4"));
  auto r = get(path, {"Range: bytes=0-99"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), 100u);
  EXPECT_EQ(r.header("content-type"), "video/mp4");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  auto [top, buffer] = s->servedTop(1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].height, 180);
  (void)buffer;
  auto two = get(path, {"Range: bytes=0-9,20-29"});
  EXPECT_EQ(two.status, 206);
  EXPECT_TRUE(two.header("content-type").starts_with("multipart/byteranges")) << two.header("content-type");
  auto whole = get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(static_cast<double>(whole.body.size()), size);
  auto stale = get(path, {"Range: bytes=0-9", "If-Range: \"not-this\""});
  EXPECT_EQ(stale.status, 200);
  auto head = call(mk("HEAD", path));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(static_cast<int64_t>(size)));
  // Subtitles may be kept a day.
  auto sub = get("/s/" + tok + "/" + std::to_string(vtt));
  EXPECT_EQ(sub.header("content-type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(sub.header("cache-control"), "private, max-age=86400");
}

TEST_F(PlayRoutes, ServedSecondsGrowByTheShareOfTheBytesSent) {
  auto [s, tok] = play();
  const double size = static_cast<double>(fs::file_size(store + "/media/fp/video.mp4"));
  const double seconds = static_cast<double>(index.duration) / index.timescale;
  ASSERT_EQ(get("/s/" + tok + "/" + std::to_string(video), {"Range: bytes=0-99"}).status, 206);
  // Another height served for a known number of seconds gives the share of the first back.
  s->serve(1080, 1.0);
  auto [top, buffer] = s->servedTop(2);
  ASSERT_EQ(top.size(), 2u);
  const double served = 100 * seconds / size;
  const auto& at180 = top[0].height == 180 ? top[0] : top[1];
  EXPECT_NEAR(at180.share, served / (served + 1.0), 1e-9);
}

// A piece request reads its stem from what an earlier request kept; every change that moves
// or deletes a stem forgets it first, so a request after the change gets the stem where it
// is now or a 404, never the file the change left behind (each case keeps that file in
// place with other bytes, where a stale entry would find it).
TEST_F(PlayRoutes, AStemChangedUnderAPlaybackIsNeverServedFromWhatWasKept) {
  auto [s, tok] = play();
  auto [so, tokOther] = play("p", kOther);
  const std::string other = work.file("other-store");
  fs::create_directories(other + "/media/fp");
  const int64_t otherStore = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", other);
  auto bytes = [&](const std::string& t, int64_t id) {
    auto r = get("/s/" + t + "/" + std::to_string(id));
    return r.status == 200 ? r.body : std::to_string(r.status);
  };
  struct Case {
    const char* name;
    bool otherMedia;
    // The change, given the stem; what a request gets afterwards.
    std::function<void(int64_t)> change;
    std::string want;
  } cases[] = {
      {"superseded and deleted", false,
       [&](int64_t id) {
         auto rows = server::queryStems(*app_, "WHERE stems.id = ?", id);
         ASSERT_EQ(rows.size(), 1u);
         ASSERT_TRUE(server::deleteStems(*app_, rows));
         fftest::writeFile(store + "/media/fp/c0.vtt", "WEBVTT\n\nleft behind\n");
       },
       "404"},
      {"renamed inside its store", false,
       [&](int64_t id) {
         fftest::writeFile(store + "/media/fp/c1-new.vtt", "WEBVTT\n\nnew\n");
         exec("UPDATE stems SET path = 'media/fp/c1-new.vtt' WHERE id = ?", id);
         server::stemsMoved(*app_);
       },
       "WEBVTT\n\nnew\n"},
      {"moved to another store", false,
       [&](int64_t id) {
         fftest::writeFile(other + "/media/fp/c2.vtt", "WEBVTT\n\nmoved\n");
         exec("UPDATE stems SET store_id = ? WHERE id = ?", otherStore, id);
         server::stemsMoved(*app_);
       },
       "WEBVTT\n\nmoved\n"},
      // The other media's stem shares its file with the film's, so the removal leaves it.
      {"its media removed", true,
       [&](int64_t) {
         stem(kFilm, "sub", "media/fp/c3.vtt", "vtt");
         ASSERT_TRUE(server::dropCopy(*app_, kOther));
       },
       "404"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string rel = "media/fp/c" + std::to_string(n++) + ".vtt";
    fftest::writeFile(store + "/" + rel, "WEBVTT\n\nold\n");
    const std::string& t = c.otherMedia ? tokOther : tok;
    const int64_t id = stem(c.otherMedia ? kOther : kFilm, "sub", rel, "vtt");
    ASSERT_EQ(bytes(t, id), "WEBVTT\n\nold\n") << c.name;
    c.change(id);
    ASSERT_TRUE(fs::exists(store + "/" + rel)) << c.name << ": the old file is kept for the check";
    EXPECT_EQ(bytes(t, id), c.want) << c.name;
  }
}

// A media stem's open file is kept for the next requests of the playback (no open, no stat)
// and let go with the stem's places: a file unlinked under the playback is still served
// until a change forgets the stems, and after that the request opens the path again. A
// subtitle's file is opened at every request (it may be written again in place).
TEST_F(PlayRoutes, AMediaStemsOpenFileServesTheNextRequestsUntilTheStemsAreForgotten) {
  auto [s, tok] = play();
  struct Case {
    const char* name;
    const char* kind;
    const char* rel;
    const char* codec;
    int afterUnlink;
  } cases[] = {
      {"an audio stem", "audio", "media/fp/kept.mp4", "mp4a.40.2", 206},
      {"a subtitle", "sub", "media/fp/kept.vtt", "vtt", 404},
  };
  for (const Case& c : cases) {
    fftest::writeFile(store + "/" + c.rel, "0123456789abcdef");
    const std::string path = "/s/" + tok + "/" + std::to_string(stem(kFilm, c.kind, c.rel, c.codec));
    EXPECT_EQ(get(path).body, "0123456789abcdef") << c.name;
    ASSERT_TRUE(fs::remove(store + "/" + std::string(c.rel)));
    auto again = get(path, {"Range: bytes=8-11"});
    EXPECT_EQ(again.status, c.afterUnlink) << c.name;
    if (c.afterUnlink == 206) EXPECT_EQ(again.body, "89ab") << c.name;
    server::stemsMoved(*app_);
    auto gone = get(path);
    EXPECT_EQ(gone.status, 404) << c.name;
    EXPECT_EQ(gone.body, "stem unavailable\n") << c.name;
  }
}

// An entry read before a forget is not kept after it: the generation taken before the read
// no longer matches.
TEST(StemPlaces, ARowReadBeforeAForgetIsNotKept) {
  server::StemPlaces places;
  auto entry = [](int64_t id) {
    auto p = std::make_shared<server::PlacedStem>();
    p->file.row.id = id;
    return p;
  };
  const uint64_t before = places.generation();
  places.forget(7);
  places.keep(before, entry(7));
  EXPECT_EQ(places.find(7), nullptr);
  places.keep(places.generation(), entry(7));
  EXPECT_NE(places.find(7), nullptr);
  const uint64_t again = places.generation();
  places.forgetAll();
  EXPECT_EQ(places.find(7), nullptr);
  places.keep(again, entry(8));
  EXPECT_EQ(places.find(8), nullptr);
}

TEST_F(PlayRoutes, PlaylistsOfAStem) {
  auto [s, tok] = play();
  auto v = get("/hls/" + tok + "/v/" + std::to_string(video));
  ASSERT_EQ(v.status, 200) << v.body;
  EXPECT_EQ(v.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(v.header("cache-control"), "private, max-age=3600");
  EXPECT_NE(v.body.find("#EXT-X-BYTERANGE"), std::string::npos);
  // Every address of the stem carries the media extension that players checking extensions need.
  const std::string bytes = "/s/" + tok + "/" + std::to_string(video) + ".mp4";
  EXPECT_NE(v.body.find("#EXT-X-MAP:URI=\"" + bytes + "\""), std::string::npos) << v.body;
  EXPECT_NE(v.body.find("\n" + bytes + "\n"), std::string::npos) << v.body;
  EXPECT_EQ(v.body.find("/s/" + tok + "/" + std::to_string(video) + "\n"), std::string::npos) << v.body;
  EXPECT_EQ(get("/hls/" + tok + "/v/" + std::to_string(video) + ".m3u8").body, v.body);
  // Without an index: the generic 500.
  auto missing = get("/hls/" + tok + "/v/" + std::to_string(noIndex));
  EXPECT_EQ(missing.status, 500);
  EXPECT_NE(missing.body.find("\"error\""), std::string::npos);
  auto t = get("/hls/" + tok + "/t/" + std::to_string(vtt) + ".m3u8");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                    "#EXT-X-PLAYLIST-TYPE:VOD\n#EXTINF:2.000,\n/s/" +
                        tok + "/" + std::to_string(vtt) + ".vtt\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(t.has("cache-control"));
  // Negative ids belong to the server of files played as they are; without one, nothing.
  EXPECT_EQ(get("/hls/" + tok + "/v/-1").status, 404);
  EXPECT_EQ(get("/s/" + tok + "/-1/init").status, 404);
  EXPECT_EQ(get("/s/" + tok + "/3/init").body, "404 page not found\n");
}

// A stem is answered alike under its bare address and under the address with a media
// extension; an extension that is no media extension, or one alone, names no stem.
TEST_F(PlayRoutes, StemAddressesWithAndWithoutTheirMediaExtension) {
  auto [s, tok] = play();
  const std::string at = "/s/" + tok + "/";
  struct Case {
    int64_t stem;
    std::string ext;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {video, ".mp4", 206, "video/mp4"},
      {video, ".m4s", 206, "video/mp4"},
      {vtt, ".vtt", 206, "text/vtt; charset=utf-8"},
      {video, ".ts", 404, ""},
      {video, ".mp4.mp4", 404, ""},
  };
  for (const Case& c : cases) {
    const std::string bare = at + std::to_string(c.stem);
    auto plain = get(bare, {"Range: bytes=0-9"});
    auto r = get(bare + c.ext, {"Range: bytes=0-9"});
    EXPECT_EQ(r.status, c.status) << c.ext;
    if (c.status != 206) continue;
    EXPECT_EQ(r.header("content-type"), c.type) << c.ext;
    EXPECT_EQ(r.body, plain.body) << c.ext;
  }
  EXPECT_EQ(get(at + ".mp4").status, 404);
  EXPECT_EQ(server::mediaName("4.ass"), "4");
  EXPECT_EQ(server::mediaName("init.mp4"), "init");
  EXPECT_EQ(server::mediaName(".vtt"), ".vtt");
  EXPECT_EQ(server::mediaName("4.m3u8"), "4.m3u8");
}

TEST_F(PlayRoutes, PackHeaderAndItems) {
  auto [s, tok] = play();
  const std::string base = "/s/" + tok + "/" + std::to_string(trick) + "/pack";
  auto h = get(base);
  ASSERT_EQ(h.status, 200) << h.body;
  EXPECT_EQ(h.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.header("cache-control"), "no-store");
  auto j = base::parseJSON(h.body).value();
  EXPECT_EQ(j["meta"]["format"], "webp");
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][1]["o"], 5);
  EXPECT_EQ(j["items"][1]["s"], 7);
  auto item = get(base + "/1");
  EXPECT_EQ(item.status, 200);
  EXPECT_EQ(item.body, "second!");
  EXPECT_EQ(item.header("content-type"), "image/webp");
  EXPECT_EQ(item.header("cache-control"), "private, max-age=86400");
  for (const char* bad : {"2", "-1", "abc", "1x", "+1", "%201", "01x"})
    EXPECT_EQ(get(base + "/" + bad).status, 404) << bad;
  // The same name with another size: the header is read again.
  ASSERT_TRUE(pack::write(store + "/media/fp/trick.pack", base::Json{{"format", "jpeg"}},
                          std::vector<std::string>{"a", "b", "c"}));
  auto again = base::parseJSON(get(base).body).value();
  EXPECT_EQ(again["items"].size(), 3u);
  EXPECT_EQ(get(base + "/2").body, "c");
  // A header that points past the end of its file: 404, never a read past the end.
  {
    std::string bytes;
    {
      std::ifstream in(store + "/media/fp/trick.pack", std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    bytes.resize(bytes.size() - 1);
    std::ofstream(store + "/media/fp/trick.pack", std::ios::binary | std::ios::trunc) << bytes;
  }
  EXPECT_EQ(get(base + "/1").body, "b");
  EXPECT_EQ(get(base + "/2").status, 404);
}

TEST_F(PlayRoutes, TheMastersPlanIsTakenOnceThenBuiltAgain) {
  auto [s, tok] = play();
  // The admission's plan, told apart from a rebuilt one by a rung no stem has.
  server::PlayPlan marked;
  server::StemRow v;
  v.id = 424242;
  v.kind = "video";
  v.codec = "avc1.64001f";
  v.W = 1280;
  v.H = 720;
  v.peak = 1000000;
  marked.videos = {v};
  s->plan.store(std::make_shared<const server::PlayPlan>(marked));
  std::string bodies[2];
  long status[2] = {0, 0};
  {
    std::thread t[2];
    for (int i = 0; i < 2; ++i)
      t[i] = std::thread([&, i] {
        http::testkit::Client c;
        auto r = c.call(base_, mk("GET", "/hls/" + tok + "/master.m3u8"));
        status[i] = r.status;
        bodies[i] = r.body;
      });
    for (auto& x : t) x.join();
  }
  EXPECT_EQ(status[0], 200);
  EXPECT_EQ(status[1], 200);
  const int marks = (bodies[0].find("/v/424242") != std::string::npos) + (bodies[1].find("/v/424242") != std::string::npos);
  EXPECT_EQ(marks, 1) << bodies[0] << "\n----\n" << bodies[1];
  auto later = get("/hls/" + tok + "/master.m3u8");
  EXPECT_EQ(later.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(later.header("cache-control"), "no-store");
  EXPECT_TRUE(later.body.starts_with("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS")) << later.body;
  EXPECT_NE(later.body.find("/hls/" + tok + "/v/" + std::to_string(video)), std::string::npos) << later.body;
  // A token of a user that is gone.
  auto gone = server::newSession(*app_, 77, kFilm, "stream", {});
  gone->checked.store(kNow);  // its sign-in was checked a moment ago, when the user still was
  std::string ghost = server::signToken(*app_, {.user = 77, .media = kFilm, .session = gone->id, .kind = "p", .login = ""});
  auto u = get("/hls/" + ghost + "/master.m3u8");
  EXPECT_EQ(u.status, 403);
  EXPECT_EQ(u.body, "unknown user\n");
}

TEST_F(PlayRoutes, TheLevelsOfATrackUnderTheToken) {
  // Levels in steps of 2 come back exactly; 0 is silence.
  const std::vector<uint8_t> levels = {0, 100, 102, 98, 0, 120, 104};
  ASSERT_TRUE(server::putDerived(*app_, "levels", server::levelsKey("fp11", 0), loud::pack(levels)));
  ASSERT_TRUE(server::putDerived(*app_, "levels", server::levelsKey("fp11", 2), std::string("\x01\x01\x50not deflate")));
  // The other media's track 1 is measured, the film's is not.
  ASSERT_TRUE(server::putDerived(*app_, "levels", server::levelsKey("fp12", 1), loud::pack(levels)));
  auto [s, tok] = play();
  const std::string base = "/s/" + tok + "/";

  auto r = get(base + "0/levels");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("cache-control"), "private, max-age=86400");
  std::string want = {char(1), char(loud::usual(levels))};
  want.append(levels.begin(), levels.end());
  EXPECT_EQ(r.body, want) << "the step, the usual level, then one level per step";
  EXPECT_EQ(get(base + "zero/levels").body, want) << "a track that is no number reads as 0";

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string body;  // "" when only the status counts
  } cases[] = {
      {"a track never measured", base + "1/levels", 404, "404 page not found\n"},
      {"a damaged blob", base + "2/levels", 500, ""},
      {"a changed token", "/s/x" + tok.substr(1) + "/0/levels", 403, "invalid token\n"},
  };
  for (const auto& c : cases) {
    auto got = get(c.path);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.body.empty()) { EXPECT_EQ(got.body, c.body) << c.name; }
  }
  // The token names its media: the other media's measured track is not the film's.
  EXPECT_EQ(get("/s/" + play("p", kOther).second + "/1/levels").status, 200);
  EXPECT_EQ(get(base + "1/levels").status, 404);
  // An ended playback reads no curve.
  ASSERT_TRUE(server::endSession(*app_, s->id));
  EXPECT_EQ(get(base + "0/levels").status, 403);
}

}  // namespace
}  // namespace playroutes_test
