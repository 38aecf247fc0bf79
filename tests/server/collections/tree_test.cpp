// What viewers see of collections, over a real App and database: the tiles, pinned rows and
// title-page collections of an adult, a Kids profile and a session inside an apart world over
// one library; the tree's depth bound (also over cyclic rows), listing, tiles' candidates and
// posters, the administrator's list, and the home page and title page built with them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/accounts/visibility.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/detail/title.h"
#include "server/catalog/home.h"
#include "server/collections/group.h"
#include "server/collections/detail/groups.h"
#include "server/collections/detail/rules.h"
#include "server/collections/install.h"
#include "server/collections/tree.h"
#include "server/ident/metasettings.h"
#include "server/images/fans.h"
#include "db/settings.h"
#include "db/tx.h"
#include "lang/lang.h"

namespace {

using namespace brindel;
using server::Group;

std::vector<int64_t> idsOf(const std::vector<server::GroupRef>& refs) {
  std::vector<int64_t> out;
  for (const auto& r : refs) out.push_back(r.id);
  return out;
}

class Tree : public cattest::CatalogTest {
 protected:
  int64_t film(const std::string& name, std::optional<std::string> audience = std::string("all"), int year = 2000) {
    cattest::Film f = seed.film(std::nullopt, audience, name);
    exec("UPDATE works SET year = ? WHERE id = ?", year, f.title);
    posterOf[f.title] = f.poster;
    return f.title;
  }
  std::vector<int64_t> films(const std::string& stem, int n) {
    std::vector<int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(film(stem + " " + std::to_string(i), "all", 1990 + i));
    return out;
  }
  int64_t saved(const std::string& name, std::vector<int64_t> added, std::optional<int64_t> parent = std::nullopt,
                std::string rules = "") {
    Group g;
    g.name = name;
    g.added = std::move(added);
    g.parentId = parent;
    g.sort = "manual";
    if (!rules.empty()) g.rules = server::rulesOf(rules);
    auto r = server::saveGroup(app, g);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? r->id : 0;
  }
  void pin(int64_t group, int pos) { exec("UPDATE groups SET pinned = 1, landing_pos = ? WHERE id = ?", pos, group); }
  std::map<int64_t, int64_t> posterOf;
};

TEST_F(Tree, EachViewerSeesOnlyCollectionsOfTitlesItSees) {
  const int64_t f1 = film("Meadow", "all", 1990), f2 = film("Brook", "all", 1991);
  const int64_t a1 = film("Night", "adults", 1980), a2 = film("Smoke", "adults", 1985);
  const int64_t s1 = film("Comet", "all", 1970), s2 = film("Orbit", "all", 1971);
  exec("UPDATE artwork SET color = '#aa0000' WHERE id = ?", posterOf[a1]);
  exec("UPDATE artwork SET color = '#00aa00' WHERE id = ?", posterOf[f1]);
  const int64_t family = saved("Family", {a1, f1, f2});
  const int64_t grown = saved("Grown-ups", {a1, a2});
  const int64_t mixed = saved("Mixed", {f1, s1, s2});
  pin(family, 0);
  pin(grown, 1);
  Group w;
  w.name = "Space";
  w.world = true;
  w.apart = true;
  w.added = {s1, s2};
  const int64_t space = server::saveGroup(app, w)->id;

  server::User adult = user("ada");
  server::User kid = user("kid", adult.id, true);
  server::User inside = user("sam");
  inside.world = server::WorldRef{.id = space, .name = "Space"};

  struct Case {
    const char* who;
    const server::User* u;
    std::map<int64_t, int64_t> tiles;  // collection → count
    std::string familyColor;
    std::set<int64_t> familyPosters;
    std::vector<std::string> rows;
    std::map<int64_t, std::vector<int64_t>> named;  // title → collections its page names
  };
  const std::vector<Case> cases = {
      {"adult",
       &adult,
       {{family, 3}, {grown, 2}},
       "#aa0000",
       {posterOf[a1], posterOf[f1], posterOf[f2]},
       {"group-" + std::to_string(family), "group-" + std::to_string(grown)},
       {{a2, {grown}}, {f1, {family}}, {s1, {}}}},
      {"kids profile",
       &kid,
       {{family, 2}},
       "#00aa00",
       {posterOf[f1], posterOf[f2]},
       {"group-" + std::to_string(family)},
       {{a2, {}}, {f1, {family}}, {s1, {}}}},
      {"inside the apart world", &inside, {{mixed, 2}}, "", {}, {}, {{a2, {}}, {s2, {mixed}}}},
  };
  for (const Case& c : cases) {
    std::map<int64_t, int64_t> tiles;
    for (const server::CollTile& t : server::collectionTiles(app, c.u)) {
      tiles[t.id] = t.count;
      if (t.id != family) continue;
      EXPECT_EQ(t.color, c.familyColor) << c.who;
      EXPECT_EQ(std::set<int64_t>(t.posters.begin(), t.posters.end()), c.familyPosters) << c.who;
      for (const auto& [picture, hash] : t.hashes) EXPECT_TRUE(c.familyPosters.count(picture)) << c.who;
    }
    EXPECT_EQ(tiles, c.tiles) << c.who;
    std::vector<std::string> rows;
    for (const server::Row& r : server::homeSeamsOf(app).pinnedGroupRows(app, *c.u)) {
      rows.push_back(r.id);
      EXPECT_EQ(r.kind, "group");
      EXPECT_EQ(r.link, "/collection/" + r.id.substr(6));
    }
    EXPECT_EQ(rows, c.rows) << c.who;
    for (const auto& [title, want] : c.named) EXPECT_EQ(idsOf(server::groupsOfWork(app, title, c.u)), want) << c.who;
    EXPECT_EQ(server::listsGroups(app, *c.u), !c.tiles.empty()) << c.who;
  }
}

TEST_F(Tree, SubCollectionsCountFiveLevelsDownAndNoFurther) {
  const std::vector<int64_t> two = films("Deep", 2);
  struct Case {
    int levels;  // the titles lie this many levels below the top
    bool shows;
  };
  for (const Case& c : std::vector<Case>{{5, true}, {6, false}, {1, true}}) {
    exec("DELETE FROM groups");
    const int64_t top = saved("Top", {});
    int64_t at = top;
    for (int level = 1; level <= c.levels; ++level)
      at = saved("Level " + std::to_string(level), level == c.levels ? two : std::vector<int64_t>{}, at);
    server::GroupTree tree = server::loadGroupTree(app, nullptr, "WHERE world = 0");
    EXPECT_EQ(tree.notEmpty(top, 0), c.shows) << c.levels;
    EXPECT_EQ(server::groupNotEmpty(app, *server::loadGroup(app, top), nullptr, 0), c.shows) << c.levels;
    EXPECT_EQ(tree.listed().size(), c.shows ? 1u : 0u) << c.levels;
  }

  // Rows made cyclic by older data end the walks too.
  exec("DELETE FROM groups");
  const int64_t a = saved("A", {}), b = saved("B", {}, a);
  exec("UPDATE groups SET parent_id = ? WHERE id = ?", b, a);
  server::GroupTree tree = server::loadGroupTree(app, nullptr, "WHERE world = 0");
  EXPECT_FALSE(tree.notEmpty(a, 0));
  EXPECT_FALSE(server::groupNotEmpty(app, *server::loadGroup(app, a), nullptr, 0));
  EXPECT_TRUE(server::childGroups(app, *server::loadGroup(app, a), nullptr).empty());
}

TEST_F(Tree, ListingNeedsTwoTitlesOrAShownSubCollection) {
  const std::vector<int64_t> t = films("Lone", 3);
  const int64_t alone = saved("Alone", {t[0]});
  const int64_t parent = saved("Parent", {});
  const int64_t child = saved("Child", {t[1]}, parent);
  const int64_t pair = saved("Pair", {t[1], t[2]});
  pin(pair, 5);
  server::User viewer = user("vic");
  std::vector<int64_t> listed;
  for (const Group& g : server::loadGroupTree(app, &viewer, "WHERE world = 0").listed()) listed.push_back(g.id);
  EXPECT_EQ(listed, (std::vector<int64_t>{pair, parent}));  // pinned first, then by name
  EXPECT_EQ(idsOf(server::childGroups(app, *server::loadGroup(app, parent), &viewer)), std::vector<int64_t>{child});
  // The lone collection's page still has its title.
  EXPECT_EQ(server::groupWorks(app, *server::loadGroup(app, alone), &viewer, 0, true), std::vector<int64_t>{t[0]});

  // With no other listed collection, the menu has no entry.
  exec("DELETE FROM groups WHERE id IN (?, ?, ?)", parent, child, pair);
  EXPECT_FALSE(server::listsGroups(app, viewer));
}

TEST_F(Tree, ATileTakesElevenCandidatesAndEightPosters) {
  const std::vector<int64_t> own = films("Own", 3), second = films("Second", 20);
  // The first sub-collection holds one of the collection's own titles too: its poster counts once.
  std::vector<int64_t> first = films("First", 19);
  first.insert(first.begin(), own[0]);
  const int64_t top = saved("Top", own);
  saved("A first", first, top);
  saved("B second", second, top);
  server::User viewer = user("vic");
  auto tiles = server::collectionTiles(app, &viewer);
  ASSERT_EQ(tiles.size(), 1u);
  const server::CollTile& t = tiles[0];
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.children, 2);
  // Candidates: the 3 own titles, then 8 of the first sub-collection (11 reached), none of
  // the second; their 10 distinct posters give the first 8.
  std::vector<int64_t> want = {posterOf[own[0]], posterOf[own[1]], posterOf[own[2]]};
  for (int i = 1; want.size() < 8; ++i) want.push_back(posterOf[first[i]]);
  EXPECT_EQ(t.posters, want);
  EXPECT_EQ(t.hashes.size(), 8u);
  EXPECT_TRUE(t.fanHash.empty()) << "no fan made yet";

  const server::FanName fan = server::fanBaseOf(app, t.posters, t.hashes);
  ASSERT_TRUE(fan.storable);
  std::filesystem::create_directories(std::filesystem::path(fan.base).parent_path());
  std::ofstream(fan.base + ".hash") << "FANHASH";
  EXPECT_EQ(server::collectionTiles(app, &viewer).at(0).fanHash, "FANHASH");
  base::Json j = server::collectionTiles(app, &viewer).at(0);
  EXPECT_EQ(j["fan_hash"], "FANHASH");
  EXPECT_FALSE(j.contains("description"));
}

// The page is kept for each viewer until a write ends: the next call of every viewer sees a
// write that changes what a collection shows or how its tile looks, and a viewer never gets
// the page of another viewer, nor of the same user with another record.
TEST_F(Tree, AKeptPageFollowsEveryWriteAndEachViewer) {
  const int64_t f1 = film("Meadow"), f2 = film("Brook"), a1 = film("Night", "adults"), a2 = film("Smoke", "adults");
  const int64_t family = saved("Family", {f1, a1, a2});
  server::User adult = user("ada"), kid = user("kid", adult.id, true);
  server::User grown = kid;  // the same profile once it is no Kids profile any more
  grown.kids = false;
  auto counts = [&](const server::User* u) {
    std::map<int64_t, int64_t> out;
    for (const server::CollTile& t : server::collectionTiles(app, u)) out[t.id] = t.count;
    return out;
  };
  using Counts = std::map<int64_t, int64_t>;
  struct Step {
    const char* write;  // what happened before, "" for nothing
    Counts adult, kid, grown, nobody;
  };
  const std::vector<Step> steps = {
      {"", {{family, 3}}, {}, {{family, 3}}, {{family, 3}}},
      {"", {{family, 3}}, {}, {{family, 3}}, {{family, 3}}},
      {"a title added by hand", {{family, 4}}, {{family, 2}}, {{family, 4}}, {{family, 4}}},
      {"the added title no longer for children", {{family, 4}}, {}, {{family, 4}}, {{family, 4}}},
      {"the collection's titles unplayable", {}, {}, {}, {}},
  };
  for (const Step& step : steps) {
    if (std::string_view(step.write) == "a title added by hand")
      exec("INSERT INTO group_items(group_id, item_type, item_id, position) VALUES (?, 'work', ?, 9)", family, f2);
    else if (std::string_view(step.write) == "the added title no longer for children")
      exec("UPDATE works SET audience = 'adults' WHERE id = ?", f2);
    else if (std::string_view(step.write) == "the collection's titles unplayable")
      exec("UPDATE works SET playable = 0 WHERE id IN (?, ?, ?, ?)", f1, f2, a1, a2);
    // Each viewer twice, in turns: the second answers from what the first kept.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(counts(&adult), step.adult) << step.write;
      EXPECT_EQ(counts(&kid), step.kid) << step.write;
      EXPECT_EQ(counts(&grown), step.grown) << step.write;
      EXPECT_EQ(counts(nullptr), step.nobody) << step.write;
    }
  }

  // A change of a card's picture shows on the tile at once.
  exec("UPDATE works SET playable = 1 WHERE id IN (?, ?)", f1, a1);
  ASSERT_EQ(server::collectionTiles(app, &adult).at(0).color, "");
  exec("UPDATE artwork SET color = '#123456' WHERE id = ?", posterOf[f1]);
  EXPECT_EQ(server::collectionTiles(app, &adult).at(0).color, "#123456");
}

// The titles' facts are kept across writes that cannot change them (the next tree reads
// nothing of them) and read again after any write to what they read: after every write the
// facts the tree used are those a read makes now.
TEST_F(Tree, TheKeptFactsFollowEveryWriteToWhatTheyRead) {
  const cattest::Film watched = seed.film(std::nullopt, std::string("all"), "Watched");
  const std::vector<int64_t> t = films("Film", 3);
  // More than eight collections with rules: the tree reads the facts of every title.
  for (int k = 0; k < 9; ++k)
    saved("Ruled " + std::to_string(k), {}, std::nullopt, R"({"all":[{"field":"year","op":"gte","value":1991}]})");
  const server::User adult = user("ada");
  const std::vector<std::string> langs = server::uiLangs(app, &adult);
  const std::string lang = langs.empty() ? std::string() : lang::base(langs.front());
  // The facts the last tree used (none when they were not kept).
  auto used = [&] {
    (void)server::loadGroupTree(app, &adult, "WHERE world = 0");
    auto m = app.collections->facts.find(*app.db, server::factsGeneration(*app.db), lang);
    return m ? *m : nullptr;
  };
  auto described = [](const std::vector<server::TitleFacts>& titles) {
    std::vector<std::string> out;
    auto fact = [](const server::Fact& f) { return fmt::format("{}:{}", static_cast<int>(f.is), f.v); };
    for (const server::TitleFacts& x : titles)
      out.push_back(fmt::format("{} {} {} {} {} {} {} {} {} {} {}", x.id, fact(x.year), fact(x.rating), x.created, x.kind,
                                x.lang, x.sheet, x.keyNull, x.sortKey, x.audience.value_or("-"),
                                x.ageAny ? std::to_string(*x.ageAny) : "-"));
    std::sort(out.begin(), out.end());
    return out;
  };
  struct Case {
    const char* write;
    std::function<void()> run;
    bool keeps;  // the facts kept stand (no read)
  };
  const Case cases[] = {
      {"a play position", [&] {
         exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES (?, ?, ?, 60, 100, 1)",
              adult.id, watched.episode, watched.media);
       }, true},
      {"a user's row", [&] { exec("UPDATE users SET name = name WHERE id = ?", adult.id); }, true},
      {"a setting", [&] { ASSERT_TRUE(db::setSetting(*app.db, "p2-probe", std::string("1"))); }, true},
      {"a collection renamed", [&] { exec("UPDATE groups SET name = 'Other' WHERE name = 'Ruled 0'"); }, true},
      {"a title followed", [&] { exec("UPDATE works SET followed = 1 WHERE id = ?", t[0]); }, true},
      {"a year", [&] { exec("UPDATE works SET year = 1985 WHERE id = ?", t[0]); }, false},
      {"a year as text", [&] { exec("UPDATE works SET year = 'soon' WHERE id = ?", t[0]); }, false},
      {"a rating", [&] { exec("UPDATE works SET rating = 3.5 WHERE id = ?", t[0]); }, false},
      {"the date added", [&] { exec("UPDATE works SET created_at = 7 WHERE id = ?", t[0]); }, false},
      {"the kind", [&] { exec("UPDATE works SET kind = 'series' WHERE id = ?", t[2]); }, false},
      {"the original language", [&] { exec("UPDATE works SET original_lang = 'fr' WHERE id = ?", t[0]); }, false},
      {"a sheet", [&] { exec("UPDATE works SET mediadb_sheet = CAST('{}' AS BLOB) WHERE id = ?", t[0]); }, false},
      {"the original title", [&] { exec("UPDATE works SET original_title = 'Zebra' WHERE id = ?", t[0]); }, false},
      {"the audience", [&] { exec("UPDATE works SET audience = 'kids' WHERE id = ?", t[0]); }, false},
      {"an age", [&] { exec("UPDATE works SET age_any = 12 WHERE id = ?", t[0]); }, false},
      {"no longer playable", [&] { exec("UPDATE works SET playable = 0 WHERE id = ?", t[1]); }, false},
      {"a localized title added", [&] {
         exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, 'Cc')", t[0], lang);
       }, false},
      {"a localized overview", [&] { exec("UPDATE localized SET overview = 'Told' WHERE work_id = ?", t[0]); }, true},
      {"a localized title", [&] { exec("UPDATE localized SET title = 'Bb' WHERE work_id = ?", t[0]); }, false},
      {"a localized title written as it is by hand", [&] {
         exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, 'Dd') ON CONFLICT(work_id, lang) DO UPDATE SET "
              "title = excluded.title", t[0], lang);
       }, false},
      {"a localized title replaced", [&] {
         exec("INSERT OR REPLACE INTO localized(work_id, lang, title) VALUES (?, ?, 'Ee')", t[0], lang);
       }, false},
      {"a localized title moved to another title", [&] { exec("UPDATE localized SET work_id = ? WHERE work_id = ?", t[2], t[0]); },
       false},
      {"a localized title removed", [&] { exec("DELETE FROM localized WHERE work_id = ?", t[2]); }, false},
      {"two titles rated in one transaction and one of them again", [&] {
         ASSERT_TRUE(db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
           if (auto w = tx.exec("UPDATE works SET rating = 2 WHERE id = ?", t[0]); !w) return std::unexpected(w.error());
           return db::asVoid(tx.exec("UPDATE works SET rating = 2.5 WHERE id = ?", t[1]));
         }));
         exec("UPDATE works SET rating = 4, followed = 0 WHERE id = ?", t[1]);
       }, false},
      {"a title added", [&] { (void)film("Added"); }, false},
      {"a title removed", [&] { exec("DELETE FROM works WHERE id = ?", t[2]); }, false},
  };
  for (const Case& k : cases) {
    const std::shared_ptr<const server::KeptFacts> before = used();
    ASSERT_TRUE(before) << k.write;
    k.run();
    const std::shared_ptr<const server::KeptFacts> after = used();
    ASSERT_TRUE(after) << k.write;
    EXPECT_EQ(after == before, k.keeps) << k.write;
    EXPECT_EQ(described(after->titles), described(server::readTitleFacts(app, lang))) << k.write;
  }
}

TEST_F(Tree, TheAdministratorsListAndUnknownSorts) {
  const std::vector<int64_t> t = films("Film", 3);
  exec("UPDATE works SET audience = 'kids' WHERE id = ?", t[2]);
  server::ensureCollectionGroup(app, 77, "One film", t[0]);
  server::ensureCollectionGroup(app, 78, "Two films", t[0]);
  server::ensureCollectionGroup(app, 78, "Two films", t[1]);
  const int64_t empty = saved("Empty", {});
  const int64_t shuffled = saved("Shuffled", {t[2], t[0], t[1]});
  exec("UPDATE groups SET sort = 'shuffle' WHERE id = ?", shuffled);
  const int64_t ruled = saved("Ruled", {t[2]}, std::nullopt, R"({"all":[{"field":"year","op":"gte","value":"1991"}]})");
  exec("UPDATE groups SET sort = 'shuffle' WHERE id = ?", ruled);
  std::map<std::string, int64_t> counts;
  for (const Group& g : server::adminGroups(app)) counts[g.name] = g.count;
  EXPECT_EQ(counts, (std::map<std::string, int64_t>{{"Two films", 2}, {"Empty", 0}, {"Shuffled", 3}, {"Ruled", 2}}));
  (void)empty;

  server::GroupTree tree = server::loadGroupTree(app, nullptr, "");
  EXPECT_EQ(tree.works[shuffled], (std::vector<int64_t>{t[2], t[0], t[1]})) << "manual order in memory";
  EXPECT_EQ(tree.works[ruled], (std::vector<int64_t>{t[1], t[2]})) << "by year with rules";
}

// A collection with rules shows in the tree the first titles and the number of titles its own
// page shows, in each of its orders (ties by id, unknown years and unrated titles included),
// for an adult, a Kids profile and no viewer: the tree picks them in memory, the page in SQL.
TEST_F(Tree, RuleCollectionsShowTheirPagesFirstTitlesInEveryOrder) {
  std::vector<int64_t> undated;
  for (int i = 0; i < 46; ++i) {
    const int64_t id = film("Film " + std::to_string(i), i % 4 == 0 ? "kids" : i % 9 == 1 ? "adults" : "all", 1990 + i % 5);
    exec("UPDATE works SET rating = NULLIF(?, 0.0), created_at = ? WHERE id = ?", (i % 4) * 1.5, 1000 + i % 3, id);
    if (i % 7 == 0) {
      exec("UPDATE works SET year = NULL WHERE id = ?", id);
      undated.push_back(id);
    }
    if (i % 3 == 0) exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", id, "A " + std::to_string(46 - i));
  }
  // The undated films by hand (at positions of their own), the rest by a rule on the year.
  const int64_t g = saved("Ruled", undated, std::nullopt, R"({"all":[{"field":"year","op":"gte","value":"1991"}]})");
  server::User adult = user("adult"), parent = user("parent"), kid = user("kid", parent.id, true);
  // Alone, its statement reads its titles; among more than eight collections with rules, the
  // titles' facts are read once and its conditions worked out on them.
  for (const char* among : {"alone", "among nine"}) {
    if (std::string_view(among) == "among nine")
      for (int k = 0; k < 8; ++k) saved("Filler " + std::to_string(k), {}, std::nullopt, R"({"all":[{"field":"year","op":"lt","value":1900}]})");
    for (const char* sort : {"year", "title", "added", "rating", "manual"}) {
      exec("UPDATE groups SET sort = ? WHERE id = ?", sort, g);
      auto group = server::loadGroup(app, g);
      ASSERT_TRUE(group);
      for (const server::User* v : std::vector<const server::User*>{&adult, &kid, nullptr}) {
        server::GroupTree tree = server::loadGroupTree(app, v, "WHERE world = 0");
        const std::vector<int64_t> all = server::groupWorks(app, *group, v, 0, true);
        ASSERT_GT(all.size(), 20u);
        EXPECT_EQ(tree.counts[g], static_cast<int64_t>(all.size())) << sort << ", " << among;
        EXPECT_EQ(tree.works[g], std::vector<int64_t>(all.begin(), all.begin() + std::min<size_t>(all.size(), 40)))
            << sort << ", " << among << (v ? " for " + v->name : " for no viewer");
      }
    }
  }
}

TEST_F(Tree, APageNamesARuleCollectionOnceItShowsTwoTitles) {
  const int64_t one = film("Solo", "all", 1960);
  const int64_t ruled = saved("Sixties", {}, std::nullopt, R"({"all":[{"field":"year","op":"lt","value":"1970"}]})");
  EXPECT_TRUE(server::groupsOfWork(app, one, nullptr).empty());
  const int64_t two = film("Duo", "all", 1965);
  EXPECT_EQ(idsOf(server::groupsOfWork(app, one, nullptr)), std::vector<int64_t>{ruled});
  // A row whose rules are no JSON (older data) leaves the others named.
  exec("INSERT INTO groups(name, rules, created_at) VALUES ('Garbage', 'not json', 0)");
  EXPECT_EQ(idsOf(server::groupsOfWork(app, one, nullptr)), std::vector<int64_t>{ruled});
  EXPECT_TRUE(server::groupsOfWork(app, film("Late", "all", 1999), nullptr).empty()) << "not held";
  (void)two;
}

TEST_F(Tree, TheHomePageAndTheTitlePageShowTheCollections) {
  const int64_t solo = film("Solo");
  const int64_t pair0 = film("Pair one"), pair1 = film("Pair two");
  const int64_t one = saved("One card", {solo});
  const int64_t none = saved("No card", {});
  const int64_t pair = saved("Pair", {pair0, pair1});
  pin(one, 0);
  pin(none, 1);
  server::User viewer = user("vic");
  server::HomeSeams& seams = server::homeSeamsOf(app);
  seams.suggestRows = [&](server::App& a, const server::User& u, bool) {
    server::Suggestions s;
    s.best = server::loadCards(a, {pair0}, &u);
    s.discover = server::loadCards(a, {pair1}, &u);
    return s;
  };
  auto home = server::homeRows(app, viewer, false);
  std::vector<std::string> rows;
  for (const auto& r : home["rows"]) rows.push_back(r["id"]);
  EXPECT_EQ(rows, (std::vector<std::string>{"best", "group-" + std::to_string(one), "discover"})) << home.dump();

  auto d = server::titleDetail(app, pair0, 0, &viewer, "2026-01-01");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->groups, base::Json::parse(R"([{"id":)" + std::to_string(pair) + R"(,"name":"Pair"}])"));
  EXPECT_TRUE(server::userMenu(app, viewer)["collections"].get<bool>());
}

}  // namespace
