// The cut and layout each viewer sees of a title and the cuts it may switch to.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/library/layouts.h"

namespace {

using namespace brindel;

// Every test here seeds a title, writes what viewers saved straight into user_titles, and compares
// what the server resolves for each viewer, a null user pointer standing for no user. Whether a
// cut plays is steered through media.passes_done alone, so the fallbacks can be tried without
// encoding anything.
class ViewerCut : public cattest::CatalogTest {
 protected:
  // A further cut of the film with its own episode, played by a file when playable.
  int64_t cutOf(int64_t title, const std::string& name, bool playable, const std::string& overrides = "") {
    const int64_t c = seed.cut(title, std::nullopt, false);
    // NULLIF stores NULL when no overrides are given, so an empty string never reaches the column.
    // The name is written as it comes, even when empty.
    exec("UPDATE cuts SET name = ?, overrides = NULLIF(?, '') WHERE id = ?", name, overrides, c);
    const int64_t ep = seed.episode(title, c, 1);
    const int64_t m = seed.media();
    seed.slot(seed.mainVersion(c), ep, m);
    // The version, episode and slot stay in place, so an unplayable cut differs from a playable
    // one only by its media's finished passes.
    if (!playable) exec("UPDATE media SET passes_done = 0 WHERE id = ?", m);
    return c;
  }
  void choose(const server::User& u, int64_t title, std::optional<int64_t> cut, const std::string& layout = "") {
    exec("INSERT OR REPLACE INTO user_titles(user_id, title_id, cut_id, layout) VALUES (?, ?, ?, ?)", u.id, title, cut,
         layout);
  }
};

TEST_F(ViewerCut, EachViewerSeesAPlayableCutTheirChoiceFirst) {
  cattest::Film f = seed.film();  // its main cut plays
  const int64_t own = cutOf(f.title, "Director's", true);
  const int64_t broken = cutOf(f.title, "Broken", false);
  const int64_t bare = seed.title("movie");  // no cut at all
  server::User ann = user("ann"), bob = user("bob"), cy = user("cy");
  // Ann's choice plays, Bob's does not, and Cy saves nothing: the three cases that the rows below
  // tell apart.
  choose(ann, f.title, own);
  choose(bob, f.title, broken);
  struct Row {
    const char* what;
    const server::User* u;
    int64_t cut;
  };
  for (const Row& r : std::vector<Row>{{"no user: the main cut", nullptr, f.cut},
                                       {"a chosen playable cut", &ann, own},
                                       {"a chosen cut that lost its playable episodes", &bob, f.cut},
                                       {"no choice", &cy, f.cut}}) {
    // The title without cuts is asked for in the same call. Comparing the whole map shows that it
    // gets no entry at all, rather than an entry of 0.
    auto cuts = server::viewerCuts(app, r.u, {f.title, bare});
    EXPECT_EQ(cuts, (std::map<int64_t, int64_t>{{f.title, r.cut}})) << r.what;
  }
  EXPECT_TRUE(server::viewerCuts(app, &ann, {}).empty());
  // Nothing plays: the main cut first, then by position.
  exec("UPDATE media SET passes_done = 0");
  // With nothing playable a cut is still given. A missing entry would read as 0 through operator[]
  // and fail here too.
  EXPECT_EQ(server::viewerCuts(app, &cy, {f.title})[f.title], f.cut);
}

TEST_F(ViewerCut, ASavedLayoutCountsWhileTheCutOffersIt) {
  cattest::Series s = seed.series(2, 2);
  const int64_t dvd =
      exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'DVD', 3, '{}')", s.cut);
  for (size_t i = 0; i < s.episodes.size(); ++i)
    exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", dvd,
         static_cast<int>(i + 1), s.episodes[i]);
  const int64_t unoffered =
      exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'Other', 5, '{}')", s.cut);
  // The offered layouts are a JSON array of row ids, such as [7] when the DVD layout has id 7. The
  // other layout belongs to the same cut but is left out of it.
  exec("UPDATE cuts SET layout = 'aired', layouts_offered = ? WHERE id = ?", "[" + std::to_string(dvd) + "]", s.cut);
  server::User ann = user("ann"), bob = user("bob"), cy = user("cy");
  // The cut is left null, so only a layout is saved, as the text of its row id.
  choose(ann, s.title, std::nullopt, std::to_string(dvd));
  choose(bob, s.title, std::nullopt, std::to_string(unoffered));
  struct Row {
    const char* what;
    const server::User* u;
    std::string layout;
  };
  for (const Row& r : std::vector<Row>{{"no user: the default", nullptr, "aired"},
                                       {"an offered layout saved", &ann, std::to_string(dvd)},
                                       {"a saved layout the cut does not offer", &bob, "aired"},
                                       {"nothing saved", &cy, "aired"}}) {
    auto layouts = server::viewerLayouts(app, r.u, {{s.title, s.cut}});
    // Stops the test before the next line dereferences an empty result.
    ASSERT_TRUE(layouts[s.title]) << r.what;
    EXPECT_EQ(layouts[s.title]->id, r.layout) << r.what;
    // The single lookup has to agree with the batch one for the same viewer and cut.
    EXPECT_EQ(server::viewerLayout(app, r.u, s.cut)->id, r.layout) << r.what;
  }
}

TEST_F(ViewerCut, ChoicesArePlayableCutsMainFirstLabelledInTheViewersLanguage) {
  cattest::Film f = seed.film();
  // The main cut is given position 5 and is still expected first, since being main goes before
  // position.
  exec("UPDATE cuts SET position = 5 WHERE id = ?", f.cut);
  const int64_t longCut = cutOf(f.title, "Extended", true, R"({"langs":{"fr":{"name":"Version longue"}}})");
  const int64_t unnamed = cutOf(f.title, "", true);
  cutOf(f.title, "Broken", false);
  // No override exists for fr-CA itself, so the label has to come from the plain "fr" entry.
  const auto fr = server::cutChoices(app, f.title, {"fr-CA"});
  // Four cuts exist and three come back, because the broken one is no choice. The check also
  // guards the indexing below.
  ASSERT_EQ(fr.size(), 3u);
  // The exact text also pins which keys are written: "tmdb" appears on the main cut and is left
  // out of the other, not sent as false.
  EXPECT_EQ(base::dumpJSON(base::Json(fr[0])), fmt::format(R"({{"id":{},"label":"","main":true,"tmdb":true}})", f.cut));
  EXPECT_EQ(base::dumpJSON(base::Json(fr[1])),
            fmt::format(R"({{"id":{},"label":"Version longue","main":false}})", longCut));
  // A playable cut without a name stays a choice, with an empty label.
  EXPECT_EQ(fr[2].id, unnamed);
  EXPECT_EQ(fr[2].label, "");
  const auto en = server::cutChoices(app, f.title, {"en"});
  ASSERT_EQ(en.size(), 3u);
  // The overrides hold French only, so English falls back to the cut's own name.
  EXPECT_EQ(en[1].label, "Extended");
}

}  // namespace
