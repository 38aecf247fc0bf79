// The title context of a playback: where a slot's playback starts (the part and the position
// in its file), the versions a player offers, the episode before and after in the viewer's
// layout, and the title fields of an extra — on small title-model fixtures, with fakes for
// the catalog's views of cuts and versions.
#include <gtest/gtest.h>

#include <filesystem>

#include "ff/fixtures.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/titlerows.h"
#include "server/library/titles.h"
#include "server/playback/context.h"
#include "server/playback/seams.h"
#include "support/tempapp.h"

namespace playcontext_test {
namespace {

using namespace brindel;
using server::SlotPart;

TEST(SlotStart, PartAndPositionFollowTheWindowAndTheAskedPart) {
  // Two parts: 0..600 of file 1 (starting at 10 s in it), then 0..400 of file 2.
  const std::vector<SlotPart> two = {{.media = 1, .start = 10, .end = 610, .length = 600, .offset = 0},
                                     {.media = 2, .start = 0, .end = 0, .length = 400, .offset = 600}};
  struct Case {
    const char* name;
    double position;
    int64_t part;
    size_t index;
    double at;
  } cases[] = {
      {"start", 0, 0, 0, 10},
      {"inside part 1", 100, 0, 0, 110},
      {"exactly at the end of part 1", 600, 0, 1, 0},
      {"inside part 2", 700, 0, 1, 100},
      {"past the end: the last part", 5000, 0, 1, 4400},
      {"part 2 asked inside part 1: its start", 100, 2, 1, 0},
      {"part 1 asked inside part 1: the position", 100, 1, 0, 110},
      {"part 3 of 2 is ignored", 100, 3, 0, 110},
  };
  for (const auto& c : cases) {
    auto st = server::startIn(two, c.position, c.part);
    EXPECT_EQ(st.index, c.index) << c.name;
    EXPECT_DOUBLE_EQ(st.at, c.at) << c.name;
  }
}

TEST(SlotStart, ASavedPositionResumesOnlyBetweenTwoAndNinetyTwoPercent) {
  const std::vector<SlotPart> one = {{.media = 1, .length = 1000}};
  EXPECT_EQ(server::resumeAt(one, std::nullopt), 0);
  EXPECT_EQ(server::resumeAt(one, 10), 0);    // 1 %
  EXPECT_EQ(server::resumeAt(one, 950), 0);   // 95 %
  EXPECT_EQ(server::resumeAt(one, 500), 500); // 50 %
  EXPECT_EQ(server::resumeAt(one, 20), 0);    // exactly 2 % is not past it
  EXPECT_EQ(server::resumeAt({{.media = 1, .length = 0}}, 500), 0);
}

// An App made by New over a temporary folder, with helpers that write a title model.
class PlayTitles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(app);
    user.id = 1;
    user.uiLang = "en";
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A file with a pass done and identified, so that a slot playing it is playable.
  int64_t file(double duration = 100) {
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec(
        "INSERT INTO media(fp, rel_path, duration, passes_done, ident_state, created_at, updated_at) VALUES (?, ?, ?, "
        "1, 'matched', 0, 0)",
        fp, fp + ".mkv", duration);
  }
  int64_t title(const std::string& kind, const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    int64_t id = exec(
        "INSERT INTO works(kind, parent_id, original_title, year, created_at, updated_at) VALUES (?, ?, ?, 1999, 0, 0)",
        kind, parent ? db::Value(*parent) : db::Value(), name);
    return id;
  }
  server::NewCut cut(int64_t t, bool main, const std::string& name) {
    auto c = server::newCut(*app->db, t, main ? "tmdb" : "own", main, name);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : server::NewCut{};
  }
  int64_t version(int64_t c, const std::string& name) {
    return exec("INSERT INTO versions(cut_id, main, name, position, created_at) VALUES (?, 0, ?, 1, 0)", c, name);
  }
  // The slot of the version and episode, playing the file (none: not playable).
  int64_t slot(int64_t v, int64_t episode, std::optional<int64_t> copy) {
    auto s = server::ensureSlot(*app->db, v, episode);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (s && copy) exec("UPDATE slots SET copy = ? WHERE id = ?", *copy, *s);
    return s ? *s : 0;
  }
  int64_t filmEpisode(int64_t c) {
    int64_t e = 0;
    EXPECT_TRUE(app->db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", c).scan(e));
    return e;
  }
  // The catalog's views as plain reads of the fixture: every cut of the title (its name as
  // label), every version of a cut (its name, the film's slot of it, 100 s).
  void fakeCatalog() {
    auto& s = server::admitting(*app);
    s.cutChoices = [](server::App& a, int64_t t, const std::vector<std::string>&) {
      std::vector<server::CutChoice> out;
      for (const auto& c : server::cutsOf(a, t))
        out.push_back({.id = c.id, .label = c.name, .main = c.main, .tmdb = c.origin == "tmdb"});
      return out;
    };
    s.versionsView = [](server::App& a, int64_t c, const server::User&, bool film) {
      std::vector<server::VersionView> out;
      for (const auto& v : server::versionsOfCut(a, c)) {
        int64_t slot = 0;
        if (film) (void)a.db->queryRow("SELECT id FROM slots WHERE version_id = ?", v.id).scan(slot);
        out.push_back({.id = v.id, .main = v.main, .label = v.name, .slot = slot, .duration = 100});
      }
      return out;
    };
    s.viewerEpisodeLabel = [](server::App& a, int64_t e, const server::User&) {
      int64_t n = 0;
      (void)a.db->queryRow("SELECT episode FROM works WHERE id = ?", e).scan(n);
      return "E" + std::to_string(n);
    };
  }

  brindel::testing::TempApp temp{"playtitles", {.clock = &base::realClock()}};
  std::unique_ptr<server::App>& app = temp.app;
  server::User user;
  int files = 0;
};

std::vector<std::string> names(const std::vector<server::PlayVersion>& v) {
  std::vector<std::string> out;
  for (const auto& x : v) out.push_back(x.name + (x.main ? " [main]" : "") + (x.current ? " [current]" : ""));
  return out;
}

TEST_F(PlayTitles, AFilmWithOneCutListsItsVersionsByTheirLabels) {
  fakeCatalog();
  int64_t t = title("movie", "Film");
  auto c = cut(t, true, "");
  int64_t ep = filmEpisode(c.cut);
  int64_t main = slot(c.version, ep, file());
  int64_t other = slot(version(c.cut, "Restored"), ep, file());
  auto v = server::playVersions(*app, other, ep, user);
  EXPECT_EQ(names(v), (std::vector<std::string>{" [main]", "Restored [current]"}));
  EXPECT_EQ(v[0].slot, main);
  EXPECT_FALSE(v[0].tmdbCut);
  // A single version offers nothing.
  int64_t t2 = title("movie", "Alone");
  auto c2 = cut(t2, true, "");
  int64_t ep2 = filmEpisode(c2.cut);
  EXPECT_TRUE(server::playVersions(*app, slot(c2.version, ep2, file()), ep2, user).empty());
}

TEST_F(PlayTitles, WithTwoCutsTheNamesStartWithTheCutLabels) {
  fakeCatalog();
  int64_t t = title("movie", "Film");
  auto tmdb = cut(t, true, "");
  auto own = cut(t, false, "Director's cut");
  int64_t ep1 = filmEpisode(tmdb.cut), ep2 = filmEpisode(own.cut);
  slot(tmdb.version, ep1, file());
  int64_t dc = slot(own.version, ep2, file());
  slot(version(own.cut, "Restored"), ep2, file());
  auto v = server::playVersions(*app, dc, ep2, user);
  EXPECT_EQ(names(v), (std::vector<std::string>{" [main]", "Director's cut [current]", "Director's cut · Restored"}));
  EXPECT_TRUE(v[0].tmdbCut);  // TMDB's own cut without a label of its own
  EXPECT_FALSE(v[1].tmdbCut);
}

// A series of one season of n episodes in one cut, each episode's slot in the main version
// playable or not as asked.
struct Series {
  int64_t title = 0, cut = 0, version = 0;
  std::vector<int64_t> episodes, slots;
};

TEST_F(PlayTitles, TheNextEpisodeIsTheFirstPlayableWithinFive) {
  fakeCatalog();
  auto make = [&](const std::vector<bool>& playable) {
    Series s;
    s.title = title("series", "Show");
    auto c = cut(s.title, true, "");
    s.cut = c.cut;
    s.version = c.version;
    int64_t season = exec(
        "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, 1, 0, 0)",
        s.title, s.cut);
    for (size_t i = 0; i < playable.size(); ++i) {
      int64_t e = exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) VALUES ('episode', ?, ?, "
          "1, ?, 0, 0)",
          season, s.cut, static_cast<int64_t>(i + 1));
      s.episodes.push_back(e);
      s.slots.push_back(slot(s.version, e, playable[i] ? std::optional<int64_t>(file()) : std::nullopt));
    }
    return s;
  };
  // Episode 1 plays; 2, 3 and 4 have no playable slot; 5 has one: it is next.
  Series a = make({true, false, false, false, true});
  auto n = server::besideEpisode(*app, a.episodes[0], a.slots[0], user, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->slot, a.slots[4]);
  EXPECT_EQ(n->label, "E5");
  EXPECT_EQ(n->episode, a.episodes[4]);
  // Backward from 5: the first playable before it is 1.
  auto p = server::besideEpisode(*app, a.episodes[4], a.slots[4], user, false);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->slot, a.slots[0]);
  // The first five after episode 1 have none: the sixth is out of reach.
  Series b = make({true, false, false, false, false, false, true});
  EXPECT_FALSE(server::besideEpisode(*app, b.episodes[0], b.slots[0], user, true));
  // The last episode has no next.
  EXPECT_FALSE(server::besideEpisode(*app, a.episodes[4], a.slots[4], user, true));
}

TEST_F(PlayTitles, EpisodesSharingTheRankAreNeitherNextNorPrevious) {
  fakeCatalog();
  int64_t t = title("series", "Show");
  auto c = cut(t, true, "");
  int64_t season = exec(
      "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, 1, 0, 0)", t,
      c.cut);
  auto episode = [&](int n) {
    return exec(
        "INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) VALUES ('episode', ?, ?, 1, "
        "?, 0, 0)",
        season, c.cut, n);
  };
  int64_t e2 = episode(2), twin = episode(2), e3 = episode(3);
  int64_t s2 = slot(c.version, e2, file());
  slot(c.version, twin, file());
  int64_t s3 = slot(c.version, e3, file());
  auto n = server::besideEpisode(*app, e2, s2, user, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->slot, s3);
  EXPECT_FALSE(server::besideEpisode(*app, e2, s2, user, false));
}

TEST_F(PlayTitles, AnExtraOfAFilmShowsItsOwnTitleWithTheFilmsArtwork) {
  int64_t film = title("movie", "The Film");
  int64_t extra = title("bonus", "Making of", film);
  auto c = cut(extra, true, "");
  int64_t ep = filmEpisode(c.cut);
  int64_t m = file();
  int64_t s = slot(c.version, ep, m);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'The Making of')", extra);
  int64_t backdrop = exec(
      "INSERT INTO artwork(owner, owner_id, kind, lang, src, state, width, height, created_at) VALUES ('work', ?, "
      "'backdrop', 'en', 'x', 'ready', 1920, 1080, 0)",
      film);
  exec(
      "INSERT INTO artwork(owner, owner_id, kind, lang, src, state, width, height, created_at) VALUES ('work', ?, "
      "'backdrop', 'en', 'y', 'ready', 1920, 1080, 0)",
      extra);
  server::PlayTitles t;
  server::fillTitles(*app, t, m, s, ep, 1, 1, user);
  EXPECT_EQ(t.work_id, film);
  EXPECT_EQ(t.title, "The Making of");
  EXPECT_EQ(t.backdrop, backdrop);
  EXPECT_EQ(t.year, 0);  // a year only for a film
  EXPECT_EQ(t.part, 0);  // one part: no part numbers
  EXPECT_FALSE(t.next);
  EXPECT_FALSE(t.prev);
  // Without a localized title, the original title.
  exec("DELETE FROM localized WHERE work_id = ?", extra);
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, s, m);
  server::PlayTitles u;
  server::fillTitles(*app, u, m, 0, 0, 0, 0, user);  // no slot, no episode: the media's first placement
  EXPECT_EQ(u.title, "Making of");
}

TEST_F(PlayTitles, AFilmInTwoPartsOffersTheOtherPartAsNextAndPrevious) {
  int64_t t = title("movie", "Long Film");
  auto c = cut(t, true, "");
  int64_t ep = filmEpisode(c.cut);
  int64_t m = file();
  int64_t s = slot(c.version, ep, m);
  server::PlayTitles first;
  server::fillTitles(*app, first, m, s, ep, 1, 2, user);
  EXPECT_EQ(first.year, 1999);
  EXPECT_EQ(first.part, 1);
  EXPECT_EQ(first.parts, 2);
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.next->part, 2);
  EXPECT_EQ(first.next->slot, s);
  EXPECT_FALSE(first.prev);
  server::PlayTitles second;
  server::fillTitles(*app, second, m, s, ep, 2, 2, user);
  ASSERT_TRUE(second.prev);
  EXPECT_EQ(second.prev->part, 1);
  EXPECT_FALSE(second.next);
  // The slot's version that is not the main one names the edition.
  int64_t restored = version(c.cut, "Restored");
  int64_t rs = slot(restored, ep, file());
  server::PlayTitles ed;
  server::fillTitles(*app, ed, m, rs, ep, 1, 1, user);
  EXPECT_EQ(ed.edition, "Restored");
}

}  // namespace
}  // namespace playcontext_test
