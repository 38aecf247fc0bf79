// Progress reports from players against the real server and its play-session registry: the
// position in the episode's time, reports that record nothing (previews, foreign tokens,
// another media), bodies refused, and offline reports that never go back in time.
#include <gtest/gtest.h>

#include <string>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/catalog/progress.h"
#include "server/play_fixture.h"
#include "server/playback/token.h"
#include "support/catalog_seed.h"

namespace {

using namespace playtest;

// Sends reports over HTTP and checks what progressesOf then holds for a film in two parts. The
// second part begins 3600 s into the episode and skips the first 5 s of its file, so second p of
// kFilm is 3600 + p - 5 in the episode. Most tests first start a playback to get a token and then
// post reports with it; the token ties a report to its viewer, media and session. Offline reports
// carry a time instead of a token.
class ProgressRoutes : public PlayServer {
 protected:
  void SetUp() override {
    PlayServer::SetUp();
    // A film in two parts: another file of 3600 s, then the film's file from 5 s into it.
    exec("UPDATE media SET ident_state = 'matched', duration = 100 WHERE id = ?", kFilm);
    exec("UPDATE media SET ident_state = 'matched', duration = 3600 WHERE id = ?", kOther);
    film = cattest::Seed(*app_->db).filmOf(kOther, "Film");
    exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s) VALUES (?, ?, ?, 2, 5)", kFilm, film.slot,
         kOther);
  }
  // The token of a playback of the slot's second part (user 2 unless an admin's preview).
  std::string playPart2(bool preview = false) {
    auto r = get("/api/play/" + std::to_string(film.slot) + "?part=2" + (preview ? "&preview=1" : ""),
                 preview ? std::vector<std::string>{"X-Test-User: 1"}
                         : std::vector<std::string>{"X-Test-User: 2", "Authorization: Bearer signin-bob"});
    // An ASSERT cannot be used in a function that returns a value, so a failure is noted here and
    // the caller gets an empty token.
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = base::parseJSON(r.body);
    return j && j->contains("token") ? (*j)["token"].get<std::string>() : "";
  }
  http::testkit::Reply post(const std::string& path, int64_t user, const std::string& body) {
    // The X-Brindel header belongs to every changing request; without it the answer is 403.
    return call(mk("POST", path, {"X-Test-User: " + std::to_string(user), "X-Brindel: 1"}, body));
  }
  std::optional<server::ProgressVal> position(int64_t user) {
    // Includes positions not yet flushed, so the tests need no flush before they look.
    auto kept = server::progressesOf(*app_, user, {film.episode});
    if (!kept.contains(film.episode)) return std::nullopt;
    return kept[film.episode];
  }
  cattest::Film film;
};

TEST_F(ProgressRoutes, AReportRecordsThePositionInTheEpisodesTime) {
  const std::string tok = playPart2();
  auto r = post("/api/progress", 2, fmt::format(R"({{"media_id":{},"position":30,"token":"{}","buffer":4}})", kFilm, tok));
  ASSERT_EQ(r.status, 200) << r.body;
  // A recorded report is answered with null here, whereas one that records nothing gets an object
  // with ok. Both have status 200, so only the body tells them apart.
  EXPECT_EQ(r.body, "null\n") << "no screen-time limit";
  auto p = position(2);
  ASSERT_TRUE(p);
  // 3600 + 30 - 5 = 3625. The duration follows the same rule: 3600 + 100 - 5 = 3695.
  EXPECT_DOUBLE_EQ(p->position, 3625);
  EXPECT_DOUBLE_EQ(p->duration, 3695);
  EXPECT_EQ(p->media, kFilm);
  // A position before the part's start records the part's offset.
  r = post("/api/progress", 2, fmt::format(R"({{"media_id":{},"position":1,"token":"{}"}})", kFilm, tok));
  ASSERT_EQ(r.status, 200);
  // Second 1 lies before the 5 s where the part begins. Plain arithmetic would give 3596, inside
  // the first part, so the position is held at 3600.
  EXPECT_DOUBLE_EQ(position(2)->position, 3600);
  // The session's head moved with the reports.
  auto s = server::getSession(*app_, server::parseToken(*app_, tok)->session);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->playhead().first);
}

// A file played as it is (/watch/M?file=1) records its place in the title as a slot's
// playback does, for the continue row.
TEST_F(ProgressRoutes, AFilePlayedAsItIsRecordsItsPlaceInTheTitle) {
  // Names only the media, with neither slot nor part, yet the report must land on the same episode
  // and at the same 3625 as in the slot's playback.
  auto r = get("/api/play/file/" + std::to_string(kFilm), {"X-Test-User: 2", "Authorization: Bearer signin-bob"});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::parseJSON(r.body);
  ASSERT_TRUE(j && j->contains("token"));
  const std::string tok = (*j)["token"];
  auto reply = post("/api/progress", 2, fmt::format(R"({{"media_id":{},"position":30,"token":"{}"}})", kFilm, tok));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto p = position(2);
  ASSERT_TRUE(p) << "a played file recorded no progress";
  EXPECT_DOUBLE_EQ(p->position, 3625);
  EXPECT_EQ(p->media, kFilm);
}

TEST_F(ProgressRoutes, ReportsThatAreNotAViewersPlaybackRecordNothing) {
  const std::string tok = playPart2();
  // Taken before the reports, so that the playhead can be checked afterwards to be untouched by
  // any of them.
  auto s = server::getSession(*app_, server::parseToken(*app_, tok)->session);
  ASSERT_TRUE(s);
  struct Row {
    const char* what;
    int64_t user;
    std::string body;
  };
  // Each row breaks one thing in a report that would otherwise count: the user, the media, the
  // token's text or its presence.
  const std::vector<Row> rows = {
      {"another viewer's token", 1, fmt::format(R"({{"media_id":{},"position":30,"token":"{}"}})", kFilm, tok)},
      {"another media", 2, fmt::format(R"({{"media_id":{},"position":30,"token":"{}"}})", kOther, tok)},
      {"a token that does not read", 2, fmt::format(R"({{"media_id":{},"position":30,"token":"x{}"}})", kFilm, tok)},
      {"no token", 2, fmt::format(R"({{"media_id":{},"position":30}})", kFilm)},
  };
  for (const Row& r : rows) {
    auto reply = post("/api/progress", r.user, r.body);
    ASSERT_EQ(reply.status, 200) << r.what;
    EXPECT_EQ(reply.body, "{\"ok\":true}\n") << r.what;
  }
  EXPECT_FALSE(s->playhead().first) << "no session was touched";
  EXPECT_FALSE(position(1));
  EXPECT_FALSE(position(2));

  // An administrator's preview moves its session's head and records no position.
  const std::string preview = playPart2(true);
  ASSERT_FALSE(preview.empty());
  ASSERT_EQ(server::parseToken(*app_, preview)->kind, "l");
  auto reply = post("/api/progress", 1, fmt::format(R"({{"media_id":{},"position":30,"token":"{}"}})", kFilm, preview));
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  EXPECT_TRUE(server::getSession(*app_, server::parseToken(*app_, preview)->session)->playhead().first);
  EXPECT_FALSE(position(1));

  // The last report of a playback still counts; the session then ends and later reports do not.
  reply = post("/api/progress", 2, fmt::format(R"({{"media_id":{},"position":40,"token":"{}","end":true}})", kFilm, tok));
  ASSERT_EQ(reply.status, 200);
  // 3600 + 40 - 5 = 3635. The report that carries the end flag is recorded before its session
  // closes.
  EXPECT_DOUBLE_EQ(position(2)->position, 3635);
  reply = post("/api/progress", 2, fmt::format(R"({{"media_id":{},"position":50,"token":"{}"}})", kFilm, tok));
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The token still reads, but its session has ended, so second 50 does not become 3645.
  EXPECT_DOUBLE_EQ(position(2)->position, 3635);
}

TEST_F(ProgressRoutes, BodiesThatAreRefused) {
  for (const std::string& body : {std::string("not json"), std::string(R"({"position":"x"})"),
                                  std::string(R"({"media_id":"eleven"})"), std::string(R"({"position":-3})"),
                                  std::string("[1,2]")}) {
    auto r = post("/api/progress", 2, body);
    EXPECT_EQ(r.status, 400) << body << " " << r.body;
    EXPECT_NE(r.body.find("invalid request"), std::string::npos) << r.body;
    // The offline route must refuse the same bodies as the live one.
    EXPECT_EQ(post("/api/progress/offline", 2, body).status, 400) << body;
  }
  // The spaces are followed by a valid object, so the length alone is the reason for the refusal.
  EXPECT_EQ(post("/api/progress", 2, std::string(http::kMaxJSONBody + 10, ' ') + "{}").status, 400);
  // The same empty object is sent in both requests, so the status comes from the missing header:
  // 403 without X-Brindel, 401 without a user.
  EXPECT_EQ(call(mk("POST", "/api/progress", {"X-Test-User: 2"}, "{}")).status, 403) << "without X-Brindel";
  EXPECT_EQ(call(mk("POST", "/api/progress", {"X-Brindel: 1"}, "{}")).status, 401);
}

TEST_F(ProgressRoutes, OfflineReportsNeverGoBackInTime) {
  const int64_t now = base::unixSeconds(clock_.now());
  auto r = post("/api/progress/offline", 2, fmt::format(R"({{"media_id":{},"position":20,"at":{}}})", kFilm, now - 100));
  ASSERT_EQ(r.status, 200) << r.body;
  // 3600 + 20 - 5 = 3615, dated by the report's own time and not by its arrival.
  EXPECT_DOUBLE_EQ(position(2)->position, 3615);
  EXPECT_EQ(base::unixSeconds(position(2)->at), now - 100);
  int64_t stored = 0;
  // Reads the table without a flush before it, unlike a live report, which may wait in memory.
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM progress WHERE user_id = 2").scan(stored));
  EXPECT_EQ(stored, 1) << "written at once";
  // An earlier report keeps the first.
  ASSERT_EQ(post("/api/progress/offline", 2, fmt::format(R"({{"media_id":{},"position":50,"at":{}}})", kFilm, now - 200))
                .status,
            200);
  // The report dated 200 s back is answered with 200 but loses to the one dated 100 s back;
  // recorded, it would give 3645.
  EXPECT_DOUBLE_EQ(position(2)->position, 3615);
  // A device clock ahead of the server's dates the position now.
  ASSERT_EQ(post("/api/progress/offline", 2, fmt::format(R"({{"media_id":{},"position":60,"at":{}}})", kFilm, now + 9999))
                .status,
            200);
  EXPECT_DOUBLE_EQ(position(2)->position, 3655);
  // The time is capped at the server's now. Kept at now + 9999, it would make later reports look
  // old for hours.
  EXPECT_EQ(base::unixSeconds(position(2)->at), now);
  // A position no slot holds.
  EXPECT_EQ(post("/api/progress/offline", 2, fmt::format(R"({{"media_id":{},"position":2,"at":{}}})", kFilm, now)).status,
            404);
  // Second 2 of kFilm lies before the placement's 5 s. A live report there is moved to the part's
  // start, but an offline one is answered with 404, as is a media that no slot holds.
  EXPECT_EQ(post("/api/progress/offline", 2, R"({"media_id":999,"position":2,"at":1})").status, 404);
}

using FavoritesRoutes = ProgressRoutes;

TEST_F(FavoritesRoutes, TheRoutesOfAViewer) {
  // Adds the viewer's header to whatever the request needs, so leaving out X-Brindel is the only
  // difference between the first two calls.
  auto as2 = [](std::vector<std::string> h = {}) {
    h.push_back("X-Test-User: 2");
    return h;
  };
  EXPECT_EQ(call(mk("PUT", "/api/works/" + std::to_string(film.title) + "/favorite", as2({"X-Brindel: 1"}))).status, 200);
  EXPECT_EQ(call(mk("PUT", "/api/works/" + std::to_string(film.title) + "/favorite", as2())).status, 403)
      << "without X-Brindel";
  auto list = get("/api/favorites", as2());
  ASSERT_EQ(list.status, 200);
  auto j = base::parseJSON(list.body).value();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["id"], film.title);
  // Favorites belong to one viewer: user 1 still gets an empty array, not null, after user 2 has
  // added the film.
  EXPECT_EQ(base::parseJSON(get("/api/favorites", {"X-Test-User: 1"}).body).value(), base::Json::array());
  auto page = get("/api/works/" + std::to_string(film.title), as2());
  ASSERT_EQ(page.status, 200) << page.body;
  // The work's page must agree with the list for the same viewer.
  EXPECT_EQ(base::parseJSON(page.body).value()["favorite"], true);
  EXPECT_EQ(call(mk("DELETE", "/api/works/" + std::to_string(film.title) + "/favorite", as2({"X-Brindel: 1"}))).status,
            200);
  EXPECT_EQ(base::parseJSON(get("/api/favorites", as2()).body).value(), base::Json::array());
  EXPECT_EQ(get("/api/works/999999", as2()).status, 404);
  EXPECT_EQ(get("/api/favorites").status, 401);
}

}  // namespace
