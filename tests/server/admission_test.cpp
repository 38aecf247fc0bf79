// Admission of a playback over the real server: its refusals with their statuses and
// incidents (fakes for visibility, screen time and files played as they are), an admission
// that refuses after its session was made leaving that session ended, the answer's keys and
// lists, the start position, the sign-in's other playbacks, and the rungs under a cap.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/library/titles.h"
#include "server/play_fixture.h"
#include "server/playback/detail/admission.h"
#include "server/playback/routes.h"
#include "server/playback/seams.h"

namespace admission_test {
namespace {

using namespace playtest;

// Requests go through the real routes, while incidents and limits are read and written straight in
// the database, so a test sees what the server stored as well as what it answered.
class Admission : public PlayServer {
 protected:
  // A playback of the file as user `who` signed in with the sign-in token.
  http::testkit::Reply admit(int64_t media, const std::string& query = "", int who = 2,
                             const std::string& signin = "signin-bob") {
    // The account and the sign-in travel in separate headers, so a test can put one account on two
    // sign-ins. With the default bearer, the session's login equals login().
    return get("/api/play/file/" + std::to_string(media) + query,
               {"X-Test-User: " + std::to_string(who), "Authorization: Bearer " + signin});
  }
  // The newest row by id, joined as cause:detail, so one comparison checks both columns.
  std::string lastIncident() {
    std::string s;
    (void)app_->db->queryRow("SELECT cause || ':' || detail FROM playback_incidents ORDER BY id DESC LIMIT 1").scan(s);
    return s;
  }
  // Rows pile up over the cases of a test, so callers compare this count before and after a
  // request instead of expecting a fixed number.
  int64_t incidents() {
    int64_t n = 0;
    (void)app_->db->queryRow("SELECT count(*) FROM playback_incidents").scan(n);
    return n;
  }
};

TEST_F(Admission, RefusalsAnswerTheirStatusAndRecordTheirIncident) {
  // A second media of the film's stems at 1080 lines only, for the user limited to 720.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp13', 1, 0)");
  // Media 13 has a duration and a finished pass, so it gets past the "not found" checks and its
  // refusal can come from the height limit alone.
  exec("INSERT INTO media(id, fp, duration, passes_done, created_at, updated_at) VALUES (13, 'fp13', 2, 1, 0, 0)");
  stem(13, "video", "media/fp/video.mp4", "avc1.640028", 1920, 1080);
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp14', 1, 0), ('fp15', 1, 0)");
  // Each row misses one condition only: 14 has a duration but no pass done, 15 has a pass done but
  // a duration of 0.
  exec("INSERT INTO media(id, fp, duration, passes_done, created_at, updated_at) VALUES (14, 'fp14', 2, 0, 0, 0), "
       "(15, 'fp15', 0, 1, 0, 0)");
  auto& seams = server::admitting(*app_);
  // The fakes below hold these flags by reference, so a case's setup flips a flag and the next
  // request sees it without a new fake being installed.
  bool allowed = true, timeUp = false, direct = false;
  app_->play->mediaAllowed = [&](server::App&, const server::User&, int64_t) { return allowed; };
  // The error made here reaches the client as it is: its 423 becomes the status and its text the
  // "error" of the body.
  seams.screenStart = [&](server::App&, const server::User&, int64_t) -> base::Result<void> {
    if (timeUp) return base::fail(http::errStatus(423, "time is up for today"));
    return {};
  };
  seams.mediaDirect = [&](server::App&, int64_t) { return direct; };
  struct Case {
    const char* name;
    std::function<void()> setup;
    int64_t media;
    std::string query;
    int who;
    int status;
    std::string error;
    std::string incident;  // "" when none is recorded
  } cases[] = {
      {"no such media", [] {}, 999, "", 2, 404, "not found", ""},
      {"no duration", [] {}, 15, "", 2, 404, "not found", ""},
      {"no pass done", [] {}, 14, "", 2, 404, "not found", ""},
      {"no pass done, a preview", [] {}, 14, "?preview=1", 1, 409,
       "This file cannot be played yet: it is being prepared.", ""},
      {"not allowed", [&] { allowed = false; }, kFilm, "", 2, 404, "not found", ""},
      {"screen time over", [&] { timeUp = true; }, kFilm, "", 2, 423, "time is up for today", ""},
      {"source offline", [&] { direct = true; }, kFilm, "", 2, 503, "This title is unavailable for the moment.",
       "offline:source unavailable"},
      {"nothing the device plays", [] {}, kFilm, "?caps=%7B%22video%22%3A%5B%22hvc1%22%5D%7D", 2, 415,
       "This title cannot be played on this device.", "no_rendition:hvc1"},
      {"the user's limit hides every rendition",
       [&] {
         exec("UPDATE users SET limits = '{\"max_height\":720}' WHERE id = 2");
         // The limits were changed by SQL, past the server, and earlier cases already loaded user
         // 2. Without dropping the cached user, the old limits could still apply and the 1080-line
         // file would not be refused.
         server::invalidateUserCache(*app_);
       },
       13, "", 2, 415, "This title cannot be played on this device.", "not_allowed:avc1"},
  };
  for (const auto& c : cases) {
    // All cases share one server, so the flags and the limits go back to permissive before each
    // setup; otherwise an earlier refusal would hide the one under test.
    allowed = true;
    timeUp = false;
    direct = false;
    exec("UPDATE users SET limits = '{}'");
    c.setup();
    const int64_t before = incidents();
    // The session counter before the request. If it has moved afterwards, the refusal came after a
    // session was made, and the new value is that session's id.
    const int64_t lastId = app_->play->ids.load();
    auto r = admit(c.media, c.query, c.who);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = base::parseJSON(r.body);
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ((*j)["error"], c.error) << c.name;
    if (c.incident.empty()) {
      // The count is compared, not the last row, because an incident of an earlier case is still
      // in the table.
      EXPECT_EQ(incidents(), before) << c.name;
    } else {
      EXPECT_EQ(incidents(), before + 1) << c.name;
      // Both 415 cases answer the same text to the viewer; only the recorded cause, no_rendition
      // or not_allowed, tells them apart.
      EXPECT_EQ(lastIncident(), c.incident) << c.name;
    }
    // A refusal after the session was made leaves it ended.
    if (app_->play->ids.load() != lastId) {
      EXPECT_TRUE(server::isEnded(*app_, app_->play->ids.load())) << c.name;
    }
  }
}

TEST_F(Admission, TooManyStreamsOnOtherSignInsRefuse) {
  exec("UPDATE users SET limits = '{\"max_streams\":1}' WHERE id = 2");
  // A playback of the account on another sign-in, seen now.
  auto elsewhere = server::newSession(*app_, 2, kFilm, "stream", {server::withLogin(server::tokenHash("tv"))});
  auto r = admit(kFilm);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(base::parseJSON(r.body).value()["error"], "this account can watch on 1 devices at a time");
  EXPECT_EQ(lastIncident(), "streams:1");
  // A playback rebuilt from a token of this sign-in knows 16 characters of it: the same
  // sign-in, not another one.
  server::endSession(*app_, elsewhere->id);
  // This session is filled in by hand to look like one rebuilt from a token, and is added only
  // once its id, user, media and login are set.
  auto rebuilt = server::makeSession(*app_);
  rebuilt->id = 77;
  rebuilt->user = rebuilt->account = 2;
  rebuilt->media = kFilm;
  rebuilt->kind = "stream";
  rebuilt->login = login().substr(0, 16);
  // Seen now, so it is a current playback of the account. With an old time, the 200 below could
  // come from its age and not from the matching sign-in.
  rebuilt->lastSeen.store(kNow);
  ASSERT_TRUE(server::addSession(*app_, rebuilt));
  // The limit is still 1 and one playback is running, so a 200 shows that the 16-character login
  // was matched as a prefix of the full one.
  EXPECT_EQ(admit(kFilm).status, 200);
}

TEST_F(Admission, AnAdmittedPlaybackAnswersItsTokenAndLists) {
  // 12.5 lies past the film's 2 s on purpose: the position comes back as asked and is not cut to
  // the duration.
  auto r = admit(kFilm, "?t=12.5");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::parseJSON(r.body).value();
  const std::string tok = j["token"];
  EXPECT_EQ(j["master"], "/hls/" + tok + "/master.m3u8");
  EXPECT_EQ(j["media_id"], kFilm);
  EXPECT_EQ(j["position"], 12.5);
  EXPECT_EQ(j["duration"], 2.0);
  for (const char* list : {"audio", "subs", "chapters", "rungs", "sounds"}) {
    ASSERT_TRUE(j.contains(list)) << list;
    EXPECT_TRUE(j[list].is_array()) << list;
  }
  // Playing a file directly leaves these keys out altogether; a key present with a null value
  // would fail here too.
  for (const char* absent : {"slot", "start", "end", "offset", "part", "parts", "versions", "dv_plus", "profiling"})
    EXPECT_FALSE(j.contains(absent)) << absent;
  EXPECT_TRUE(j["local"].get<bool>());
  ASSERT_FALSE(j["rungs"].empty());
  EXPECT_EQ(j["rungs"][0]["id"], video);
  EXPECT_EQ(j["rungs"][0]["kbps"], 500);
  EXPECT_EQ(j["trick"]["url"], "/s/" + tok + "/" + std::to_string(trick) + "/pack");
  EXPECT_EQ(j["trick"]["meta"]["format"], "webp");
  auto t = server::parseToken(*app_, tok).value();
  EXPECT_EQ(t.kind, "p");
  // The token carries only the first 16 characters of the login, while the session in memory holds
  // all of it. After a restart the token's part is all that is left.
  EXPECT_EQ(t.login, login().substr(0, 16));
  auto s = server::getSession(*app_, t.session);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->login, login());
  EXPECT_EQ(s->startAt, 12.5);
  // Checked before the master is fetched, because that first fetch empties the plan.
  EXPECT_TRUE(s->plan.load());
  EXPECT_EQ(get(j["master"].get<std::string>()).status, 200);
  EXPECT_FALSE(s->plan.load());  // the first master took it
  // The same sign-in starting another playback ends this one; another sign-in does not.
  auto second = admit(kFilm);
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(s->state.load(), server::kEnded);
  // The table keeps a sign-in under the hash of its token, so the bearer "phone" matches this row
  // only through tokenHash. It expires a day (86400 s) after the test's now.
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES (?, 2, 0, ?, 0)",
       server::tokenHash("phone"), kNow + 86400);
  // Fetched before the next admission, so the last check reads the state of this very session
  // after the other sign-in has started its own.
  auto s2 = server::getSession(*app_, server::parseToken(*app_, base::parseJSON(second.body).value()["token"].get<std::string>())->session);
  ASSERT_EQ(admit(kFilm, "", 2, "phone").status, 200);
  EXPECT_EQ(s2->state.load(), server::kLive);
}

TEST_F(Admission, StartPositionsThatAreNoNumbersCountAsAbsent) {
  struct Case {
    const char* query;
    double position;
  } cases[] = {{"", 0}, {"?t=-5", 0}, {"?t=nan", 0}, {"?t=inf", 0}, {"?t=abc", 0}, {"?t=7", 7}};
  // A bad position is no reason to refuse: each of these is answered 200 and starts at 0.
  for (const auto& c : cases) {
    auto r = admit(kFilm, c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(base::parseJSON(r.body).value()["position"], c.position) << c.query;
  }
  // Common number parsers accept "nan" and "inf" in any case and with a sign, so these have to be
  // turned down on purpose. The result is an absent value and not 0.
  EXPECT_EQ(server::startSeconds(std::string("NaN")), std::nullopt);
  EXPECT_EQ(server::startSeconds(std::string("-INF")), std::nullopt);
  EXPECT_EQ(server::startSeconds(std::string("1e3")), 1000);
}

TEST_F(Admission, APreviewSkipsTheViewersChecksAndSignsKindL) {
  // This would answer 404 to a viewer, so the 415 below shows that a preview passes over it and
  // still has to be playable on the device.
  app_->play->mediaAllowed = [](server::App&, const server::User&, int64_t) { return false; };
  auto r = get("/api/play/file/" + std::to_string(kFilm) + "?preview=1&caps=%7B%22video%22%3A%5B%22hvc1%22%5D%7D",
               {"X-Test-User: 1"});
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(incidents(), 0);  // previews record none
  auto ok = get("/api/play/file/" + std::to_string(kFilm) + "?preview=1", {"X-Test-User: 1"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // An ordinary playback of the same file signs kind "p".
  EXPECT_EQ(server::parseToken(*app_, base::parseJSON(ok.body).value()["token"].get<std::string>())->kind, "l");
  // The same request of a viewer is not a preview.
  EXPECT_EQ(get("/api/play/file/" + std::to_string(kFilm) + "?preview=1", {"X-Test-User: 2"}).status, 404);
}

// A film whose slot plays the film's file in two parts (0..1 s and 1..2 s of it).
class SlotAdmission : public Admission {
 protected:
  // The base's hooks run first, so the fakes set here are the ones that stay.
  void hooks() override {
    Admission::hooks();
    // start and end are a window in the file, offset is the part's place on the slot's timeline.
    // Position 1.5 falls in the second part, which begins at 1.
    server::admitting(*app_).playParts = [](server::App&, int64_t) {
      return std::vector<server::SlotPart>{{.media = kFilm, .start = 0, .end = 1, .length = 1, .offset = 0},
                                           {.media = kFilm, .start = 1, .end = 2, .length = 1, .offset = 1}};
    };
    // Reads `saved` at each call, so a case can change it between requests. The progress goes to
    // the first id asked for; at(0) throws if the list is empty.
    server::admitting(*app_).progressesOf = [this](server::App&, int64_t, const std::vector<int64_t>& eps) {
      std::map<int64_t, server::SavedProgress> out;
      if (saved) out[eps.at(0)] = {.position = *saved, .duration = 2};
      return out;
    };
  }
  // The base comes first because the rows need its database. Then each step needs the one before:
  // the work, its cut, the work row carrying that cut, and the slot for that row.
  void SetUp() override {
    Admission::SetUp();
    int64_t t = exec("INSERT INTO works(kind, original_title, year, created_at, updated_at) VALUES ('movie', 'Film', "
                     "2001, 0, 0)");
    auto c = server::newCut(*app_->db, t, "tmdb", true, "");
    ASSERT_TRUE(c);
    ASSERT_TRUE(app_->db->queryRow("SELECT id FROM works WHERE cut_id = ?", c->cut).scan(episode));
    auto s = server::ensureSlot(*app_->db, c->version, episode);
    ASSERT_TRUE(s);
    slot = *s;
  }
  http::testkit::Reply play(const std::string& query) {
    return get("/api/play/" + std::to_string(slot) + query, {"X-Test-User: 2", "Authorization: Bearer signin-bob"});
  }
  // No value means the viewer has no saved progress.
  std::optional<double> saved;
  int64_t episode = 0, slot = 0;
};

TEST_F(SlotAdmission, ASlotPlaysThePartOfThePositionWithItsWindow) {
  struct Case {
    const char* query;
    std::optional<double> saved;
    int part;
    double position;
  } cases[] = {
      {"?t=1.5", std::nullopt, 2, 1.5},
      {"?t=0.5&part=2", std::nullopt, 2, 1},  // part 2 asked inside part 1: its start
      {"?t=0.5&part=x", std::nullopt, 1, 0.5},
      {"", 1.0, 2, 1},            // resumes at 50 %
      {"?t=abc", 1.9, 1, 0},      // 95 %: from the start
      {"?t=nan", 0.02, 1, 0},     // 1 %: from the start
  };
  for (const auto& c : cases) {
    saved = c.saved;
    auto r = play(c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto j = base::parseJSON(r.body).value();
    EXPECT_EQ(j["slot"], slot) << c.query;
    EXPECT_EQ(j["position"], c.position) << c.query;
    EXPECT_EQ(j["parts"], 2) << c.query;
    EXPECT_EQ(j["part"], c.part) << c.query;
    // A missing start or offset reads as 0 here, so part 1 passes whether the key is left out or
    // answered as 0; "end" has to be present.
    EXPECT_EQ(j.value("start", 0.0), c.part == 1 ? 0.0 : 1.0) << c.query;
    EXPECT_EQ(j.value("offset", 0.0), c.part == 1 ? 0.0 : 1.0) << c.query;
    EXPECT_EQ(j["end"], c.part == 1 ? 1.0 : 2.0) << c.query;
    EXPECT_EQ(j["title"], "Film");
    EXPECT_EQ(j["year"], 2001);
    // With two parts, the first has only a next and the second only a prev.
    EXPECT_EQ(j.contains("next"), c.part == 1) << c.query;
    EXPECT_EQ(j.contains("prev"), c.part == 2) << c.query;
    auto t = server::parseToken(*app_, j["token"].get<std::string>()).value();
    EXPECT_EQ(t.slot, slot);
    EXPECT_EQ(t.part, c.part);
  }
  EXPECT_EQ(get("/api/play/999999", {"X-Test-User: 2"}).status, 404);
}

TEST_F(SlotAdmission, ARestartRebuildsALivePlaybackAndRefusesAnEndedOne) {
  exec("UPDATE users SET limits = '{\"max_height\":720}' WHERE id = 2");
  auto live = base::parseJSON(play("?t=1.5&caps=%7B%22video%22%3A%5B%22hvc1%22%2C%22avc1%22%5D%7D").body).value();
  const std::string tok = live["token"];
  // Played under another sign-in, since a second playback on signin-bob would end the live one.
  const std::string ended = base::parseJSON(
                                get("/api/play/file/" + std::to_string(kFilm), {"X-Test-User: 2", "Authorization: Bearer other"})
                                    .body)
                                .value()["token"];
  ASSERT_FALSE(ended.empty());
  // Ended before the restart, so the 403 below shows that the end outlives the process that
  // recorded it.
  server::endPlayback(*app_, server::parseToken(*app_, ended)->session);
  restart();
  auto m = get("/hls/" + tok + "/master.m3u8");
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_NE(m.body.find("/hls/" + tok + "/v/" + std::to_string(video)), std::string::npos) << m.body;
  auto s = server::getSession(*app_, server::parseToken(*app_, tok)->session);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->caps);
  EXPECT_EQ(s->caps->video, (std::vector<std::string>{"avc1"}));  // not what the player declared
  EXPECT_EQ(s->caps->maxHeight, 720);                               // narrowed by the limits
  EXPECT_EQ(s->login, login().substr(0, 16));
  EXPECT_EQ(s->at.slot, slot);
  EXPECT_EQ(s->at.part, 2);
  EXPECT_EQ(s->at.parts, 2);
  EXPECT_EQ(s->at.offset, 1);
  // The length of the whole slot, 1 + 1 s, not the 1 s of the part being played.
  EXPECT_EQ(s->at.length, 2);
  EXPECT_EQ(get("/hls/" + ended + "/master.m3u8").status, 403);
  EXPECT_EQ(get("/s/" + ended + "/" + std::to_string(vtt)).body, "invalid token\n");
}

TEST_F(SlotAdmission, TrackChoicesAreKeptForTheRootTitle) {
  auto choose = [&](const std::string& body) {
    return call(mk("POST", "/api/track-choice", {"X-Test-User: 2", "X-Brindel: 1", "Content-Type: application/json"},
                   body));
  };
  // kOther is placed on no title.
  for (const char* bad : {R"({"media_id":12,"kind":"audio","lang":"fr"})",
                                 R"({"media_id":11,"kind":"audio","lang":""})",
                                 R"({"media_id":11,"kind":"video","lang":"fr"})"}) {
    auto r = choose(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(base::parseJSON(r.body).value()["error"], "invalid track choice") << bad;
  }
  // This placement ties the film's file to the slot and so to a title, which a track choice needs
  // in order to be stored.
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", kFilm, slot, kFilm);
  int64_t title = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT id FROM works WHERE kind = 'movie'").scan(title));
  // Reads as sound|subtitle|forced then sdh. "null" is a language never chosen, an empty one is
  // subtitles turned off, so "fr|null|00" is French sound with no subtitle choice yet.
  auto row = [&] {
    std::string s;
    (void)app_->db
        ->queryRow("SELECT COALESCE(audio_lang, 'null') || '|' || COALESCE(sub_lang, 'null') || '|' || sub_forced || "
                   "sub_sdh FROM track_choices WHERE user_id = 2 AND work_id = ?",
                   title)
        .scan(s);
    return s;
  };
  EXPECT_EQ(choose(R"({"media_id":11,"kind":"audio","lang":"fr"})").body, "{\"ok\":true}\n");
  EXPECT_EQ(row(), "fr|null|00");
  ASSERT_EQ(choose(R"({"media_id":11,"kind":"sub","lang":"en","forced":true})").status, 200);
  EXPECT_EQ(row(), "fr|en|10");
  // An empty subtitle language shows none; the sound stays.
  ASSERT_EQ(choose(R"({"media_id":11,"kind":"sub","lang":""})").status, 200);
  // The request names no forced flag, so the 1 left by the choice before goes back to 0.
  EXPECT_EQ(row(), "fr||00");
  ASSERT_EQ(choose(R"({"media_id":11,"kind":"audio","lang":"de"})").status, 200);
  // A new sound leaves the subtitle columns alone: they stay off, not unset.
  EXPECT_EQ(row(), "de||00");
}

TEST(Rungs, TheFirstAlwaysAndTheRestWithinTheCap) {
  server::PlayPlan p;
  for (int64_t peak : {1000000, 2500000, 4000000}) {
    server::StemRow v;
    // The id is the peak in kbit/s, so the lists expected below read as bitrates.
    v.id = peak / 1000;
    v.kind = "video";
    v.peak = peak;
    v.codec = "avc1.64001f";
    p.videos.push_back(v);
  }
  server::StemRow a;
  a.kind = "audio";
  // The sound's 200 kbit/s counts toward the cap on top of each video's peak.
  a.peak = 200000;
  p.audios = {a};
  auto ids = [&](int cap) {
    std::vector<int64_t> out;
    for (const auto& r : server::listRungs(p, cap)) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(3000), (std::vector<int64_t>{1000, 2500}));  // 1200 and 2700 fit; 4200 does not
  EXPECT_EQ(ids(1000), (std::vector<int64_t>{1000}));        // 1200 does not fit: the first anyway
  // A cap of 0 means no cap.
  EXPECT_EQ(ids(0), (std::vector<int64_t>{1000, 2500, 4000}));
  // 4000 + 200 is exactly the cap, and a sum equal to it still fits.
  EXPECT_EQ(ids(4200), (std::vector<int64_t>{1000, 2500, 4000}));
  auto r = server::listRungs(p, 0)[0];
  // The rung shows the video's own rate, without the 200 of sound that the cap counts.
  EXPECT_EQ(r.kbps, 1000);
  EXPECT_EQ(r.codec, "H.264");
  server::StemRow live;
  live.id = -1001;
  // 1999 / 1000 is 1.999, so rounding to nearest would give 2 where cutting gives 1.
  live.peak = 1999;
  p.videos = {live};
  auto l = server::listRungs(p, 0)[0];
  EXPECT_TRUE(l.live);
  EXPECT_EQ(l.kbps, 1);  // toward zero
}

}  // namespace
}  // namespace admission_test
