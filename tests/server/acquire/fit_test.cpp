// A grab's placed file held against its grab on a real database: the title, the season and
// the one episode asked, the length rule of episodes and films, a film's other cut, the
// season packs sent to hand placement, and a file that identification gave up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/acquire/detail/fit.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "grab_kit.h"
#include "release/parse.h"

namespace {

using namespace brindel;
using grabkit::GrabKit;

class Fit : public GrabKit {};

TEST_F(Fit, SlotOfFileIsTheFirstPlacement) {
  const int64_t m = media("/d/x.mkv", 60);
  EXPECT_FALSE(server::slotOfFile(app, m).has_value());
  const int64_t s2 = episodeSlot(2, 1), s1 = episodeSlot(1, 4);
  ASSERT_TRUE(server::placeFile(*app.db, m, {server::Placement{m, s2, 0}, server::Placement{m, s1, 0}}).has_value());
  auto at = server::slotOfFile(app, m);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->slot, s1);
  EXPECT_EQ(at->title, series);
  EXPECT_EQ(at->kind, "series");
  EXPECT_EQ(at->season.value_or(-1), 1);
  EXPECT_EQ(at->number.value_or(-1), 4);
  EXPECT_EQ(at->copy, m);
  EXPECT_EQ(at->served, 0);
  const int64_t f = media("/f/film.mkv", 150);
  place(f, filmSlot(film), true);
  at = server::slotOfFile(app, f);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->kind, "movie");
  EXPECT_EQ(at->number.value_or(-1), 0);
  EXPECT_EQ(at->served, f);
}

// One file placed for one grab: whether it fits, and what became of the grab and the file.
TEST_F(Fit, APlacedFileAgainstItsGrab) {
  struct Case {
    std::string what;
    bool film;          // a grab of the film, else of S01E05
    std::string release;
    std::string file;   // its base name
    double minutes;
    int placedSeason, placedEpisode;  // for a series file; 0, 0 for the film's slot
    bool onOther;       // placed on the other film
    bool fits;
    std::string grabState, grabDetail, fileIdent;
  };
  const std::vector<Case> cases = {
      {"44 min on a 60 min episode fits", false, "Harbour.Lights.S01E05.1080p.WEB-DL-GRP", "hl.mkv", 44, 1, 5, false,
       true, "checking", "", "matched "},
      {"30 min on a 60 min episode, nameless", false, "Harbour.Lights.S01E05.1080p.WEB-DL-GRP", "hl.mkv", 30, 1, 5,
       false, false, "review", "grab_length:30:60", "failed grab_length:30:60"},
      {"30 min on a 60 min episode, its name believed", false, "Harbour.Lights.S01E05.1080p.WEB-DL-GRP",
       "Harbour.Lights.S01E05.mkv", 30, 1, 5, false, true, "checking", "", "matched "},
      {"a longer episode within 0.6", false, "Harbour.Lights.S01E05.1080p.WEB-DL-GRP", "hl.mkv", 95, 1, 5, false, true,
       "checking", "", "matched "},
      {"S01E05 asked, placed on S01E06", false, "Harbour.Lights.S01E05.1080p.WEB-DL-GRP", "hl.mkv", 60, 1, 6, false,
       false, "review", "grab_episode:S01E05:S01E06", "failed grab_episode:S01E05:S01E06"},
      {"a range released: no episode check", false, "Harbour.Lights.S01E05E06.1080p.WEB-DL-GRP", "hl.mkv", 60, 1, 6,
       false, true, "checking", "", "matched "},
      {"season 1 asked, placed in season 2", false, "Harbour.Lights.S01E05E06.1080p.WEB-DL-GRP", "hl.mkv", 60, 2, 5,
       false, false, "review", "grab_season:1:2", "failed grab_season:1:2"},
      {"100 min for 150 fits", true, "Tidewater.2001.1080p.BluRay-GRP", "tw.mkv", 100, 0, 0, false, true, "checking",
       "", "matched "},
      {"85 min for 150 does not", true, "Tidewater.2001.1080p.BluRay-GRP", "tw.mkv", 85, 0, 0, false, false, "review",
       "grab_length:85:150", "failed grab_length:85:150"},
      {"a film part is not measured", true, "Tidewater.2001.1080p.BluRay-GRP", "Tidewater.CD1.mkv", 70, 0, 0, false,
       true, "checking", "", "matched "},
      {"identified as another film", true, "Tidewater.2001.1080p.BluRay-GRP", "tw.mkv", 150, 0, 0, true, false,
       "review", "grab_other:Tidewater", "failed grab_other:Tidewater"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "/d/" + std::to_string(++n);
    const int64_t g = c.film ? grab(film, 0, "[]", folder, c.release) : grab(series, 1, "[5]", folder, c.release);
    const int64_t m = media(folder + "/" + c.file, c.minutes);
    if (c.onOther) place(m, filmSlot(other));
    else if (c.film) place(m, filmSlot(film));
    else place(m, episodeSlot(c.placedSeason, c.placedEpisode));
    EXPECT_EQ(server::grabPlaced(app, m, row(g)), c.fits);
    EXPECT_EQ(state(g), c.grabState);
    EXPECT_EQ(detail(g), c.grabDetail);
    EXPECT_EQ(identOf(m), c.fileIdent);
    EXPECT_EQ(blocked(g).empty(), c.fits);
    if (!c.fits) {
      EXPECT_EQ(number("SELECT COUNT(*) FROM placements WHERE media_id = ?", m), 0) << "taken off its slot";
    }
  }
}

TEST_F(Fit, ReasonTexts) {
  EXPECT_EQ(server::grabLengthReason(30.6 * 60, 60).message(), "it lasts 31 min, TMDB says 60 min");
  EXPECT_EQ(server::reasonCode(server::grabLengthReason(30.6 * 60, 60)), "grab_length:30:60");
  EXPECT_EQ(server::grabPackReason(2, 8, 10).message(),
            "downloaded for season 2, a pack of 8 episodes when TMDB lists 10: its names may follow another numbering");
  EXPECT_EQ(server::reasonCode(server::errPackHand()), "grab_pack_hand");
  EXPECT_TRUE(server::identForGood(server::grabSeasonReason(2, 3))) << "a final failure";
}

// A film release named with an edition always gets a cut of its own; a nameless one far
// longer than the copy there gets one named after its file; one of the same length stays.
TEST_F(Fit, AFilmOfAnotherCut) {
  const int64_t there = media("/lib/Tidewater.mkv", 120, "matched", 1);
  place(there, filmSlot(film), true);
  struct Case {
    std::string what, release, file;
    double minutes;
    std::string cut;  // the cut's name the file lands in; '' for the main cut
  };
  const std::vector<Case> cases = {
      {"an edition at the same length", "Tidewater.2001.Directors.Cut.1080p.BluRay-GRP", "tw.mkv", 120, ""},
      {"nameless, 20 min longer", "Tidewater.2001.1080p.BluRay-GRP", "Tidewater Fan Edit.mkv", 140,
       "Tidewater Fan Edit"},
      {"nameless, 4 min longer", "Tidewater.2001.1080p.BluRay-GRP", "tw.mkv", 124, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "/d/" + std::to_string(++n);
    const int64_t g = grab(film, 0, "[]", folder, c.release);
    const int64_t m = media(folder + "/" + c.file, c.minutes);
    place(m, filmSlot(film));
    EXPECT_TRUE(server::grabPlaced(app, m, row(g)));
    const std::string want = c.cut.empty() && c.release.find("Directors") != std::string::npos
                                 ? release::parse(c.release).edition
                                 : c.cut;
    EXPECT_EQ(text("SELECT c.name FROM placements p JOIN slots s ON s.id = p.slot_id JOIN versions v "
                   "ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id WHERE p.media_id = ?",
                   m),
              want);
    EXPECT_EQ(identOf(m), want.empty() ? "matched " : "manual ");
    EXPECT_EQ(state(g), "checking");
  }
  EXPECT_FALSE(release::parse("Tidewater.2001.Directors.Cut.1080p.BluRay-GRP").edition.empty());
  // A second file of the same edition joins the cut made for the first.
  const int64_t g = grab(film, 0, "[]", "/d/again", "Tidewater.2001.Directors.Cut.720p.WEB-GRP");
  const int64_t m = media("/d/again/tw.mkv", 120);
  place(m, filmSlot(film));
  EXPECT_TRUE(server::grabPlaced(app, m, row(g)));
  EXPECT_EQ(number("SELECT COUNT(*) FROM cuts WHERE title_id = ?", film), 3);
}

// A season pack whose file does not fit goes to hand placement, not to review: every matched
// file of its folder waits on the Identification page.
TEST_F(Fit, APackInAnotherNumberingIsPlacedByHand) {
  const int64_t g = grab(series, 2, "[]", "/d/HL.S02", "Harbour.Lights.S02.1080p.WEB-DL-GRP");
  const int64_t wrong = media("/d/HL.S02/a.mkv", 60), sibling = media("/d/HL.S02/b.mkv", 60);
  place(wrong, episodeSlot(3, 1));
  place(sibling, episodeSlot(2, 2));
  EXPECT_FALSE(server::grabPlaced(app, wrong, row(g)));
  EXPECT_EQ(state(g), "checking");
  EXPECT_EQ(hand(g), "pack_hand:grab_season:2:3");
  EXPECT_EQ(identOf(wrong), "failed grab_season:2:3");
  EXPECT_EQ(identOf(sibling), "failed grab_pack_hand");
  EXPECT_EQ(blocked(g), "its files placed by hand");

  // Placed again by identification while the pack waits for hand placement: given up again.
  exec("UPDATE media SET ident_state = 'matched', ident_error = NULL WHERE id = ?", sibling);
  place(sibling, episodeSlot(2, 2));
  EXPECT_FALSE(server::grabPlaced(app, sibling, row(g)));
  EXPECT_EQ(identOf(sibling), "failed grab_pack_hand");
  EXPECT_EQ(blocked(g), "a pack in another numbering: its files placed by hand");

  const int64_t shortPack = grab(series, 3, "[]", "/d/HL.S03", "Harbour.Lights.S03.1080p.WEB-DL-GRP");
  exec("UPDATE grabs SET hand = 'pack_short:8:10' WHERE id = ?", shortPack);
  const int64_t m = media("/d/HL.S03/c.mkv", 60);
  place(m, episodeSlot(3, 3));
  EXPECT_FALSE(server::grabPlaced(app, m, row(shortPack)));
  EXPECT_EQ(identOf(m), "failed grab_pack:3:8:10");
}

TEST_F(Fit, AFileGivenUpSendsItsGrabsToReview) {
  const int64_t outer = grab(series, 1, "[]", "/d/HL", "Harbour.Lights.S01.1080p.WEB-DL-GRP");
  const int64_t inner = grab(series, 1, "[4]", "/d/HL/E04", "Harbour.Lights.S01E04.1080p.WEB-DL-GRP");
  exec("UPDATE grabs SET hand = 'pack_short:8:10' WHERE id = ?", outer);
  const int64_t m = media("/d/HL/E04/x.mkv", 60);
  const base::Error why = server::noTitle();
  server::grabUnidentified(app, text("SELECT fp FROM media WHERE id = ?", m), why);
  EXPECT_EQ(state(inner), "review");
  EXPECT_EQ(detail(inner), "no_title");
  EXPECT_EQ(blocked(inner), why.message());
  EXPECT_EQ(state(outer), "checking") << "a pack placed by hand waits";
  EXPECT_EQ(blocked(outer), "");
  EXPECT_EQ(number("SELECT series_hint FROM media WHERE id = ?", m), series);

  // Already in review: not blocked again.
  exec("DELETE FROM release_blocklist");
  server::grabUnidentified(app, text("SELECT fp FROM media WHERE id = ?", m), why);
  EXPECT_EQ(blocked(inner), "");
}

TEST(EditionName, FromTheFile) {
  EXPECT_EQ(server::editionNameFromFile("Films/Tidewater Fan Edit.mkv"), "Tidewater Fan Edit");
  EXPECT_EQ(server::editionNameFromFile(std::string(70, 'a') + ".mkv"), std::string(60, 'a'));
}

}  // namespace
