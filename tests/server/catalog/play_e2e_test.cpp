// A viewer plays a film's slot through GET /api/play/{id} on the real server, with the
// catalog's parts, versions and saved positions behind it and the real test of what the
// viewer may see.
#include <gtest/gtest.h>

#include <string>

#include "base/jsonvalue.h"
#include "server/catalog/progress.h"
#include "server/play_fixture.h"
#include "server/playback/token.h"
#include "support/catalog_seed.h"

namespace {

using namespace playtest;

class EditionsPlay : public PlayServer {
 protected:
  void hooks() override {
    auto real = app_->play->mediaAllowed;
    PlayServer::hooks();
    app_->play->mediaAllowed = real;
  }
  void SetUp() override {
    PlayServer::SetUp();
    exec("UPDATE media SET ident_state = 'matched' WHERE id = ?", kFilm);
    film = cattest::Seed(*app_->db).filmOf(kFilm, "Film");
  }
  http::testkit::Reply play(int64_t user, const std::string& query = "") {
    return get("/api/play/" + std::to_string(film.slot) + query,
               {"X-Test-User: " + std::to_string(user), "Authorization: Bearer signin-bob"});
  }
  cattest::Film film;
};

TEST_F(EditionsPlay, AViewerPlaysAFilmsSlotFromItsSavedPosition) {
  auto r = play(2, "?t=0.5");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = base::parseJSON(r.body).value();
  EXPECT_EQ(j["slot"], film.slot);
  EXPECT_EQ(j["title"], "Film");
  EXPECT_EQ(j["position"], 0.5);
  auto tok = server::parseToken(*app_, j["token"].get<std::string>()).value();
  EXPECT_EQ(tok.media, kFilm);
  EXPECT_EQ(tok.slot, film.slot);

  // A position reported and not yet written is where the next playback resumes.
  ASSERT_TRUE(server::recordWatch(*app_, 2, film.episode, kFilm, "", 1.0, 2));
  r = play(2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::parseJSON(r.body).value()["position"], 1.0);

  EXPECT_EQ(get("/api/play/999999", {"X-Test-User: 2"}).status, 404);
}

}  // namespace
