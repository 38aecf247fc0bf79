// Stored collections over a real database made by the migrations: saving with every check and
// what it writes, reading rows back (also rows no save would write), the titles a collection
// shows in each order, and the collection of a TMDB collection, also under two imports at once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/collections/group.h"
#include "server/collections/detail/groups.h"
#include "server/core/app.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::Group;

// Each test gets its own app with a small library in which the years, ratings and creation times
// rank the titles differently, so a wrong sort shows. The tests save groups through saved, which
// returns the collection as the save hands it back, and then look at that, at the rows or at the
// titles groupWorks lists.
class Groups : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.app);
    auto tx = t.app->db->begin();
    ASSERT_TRUE(tx);
    cattest::Seed s(*tx);
    // Year and rating may be missing and are then stored as NULL; the creation time is given so
    // that the order by date does not depend on how fast the rows were written.
    auto film = [&](const char* name, std::optional<int> year, std::optional<double> rating, int64_t created) {
      int64_t id = s.film(std::nullopt, std::string("all"), name).title;
      s.exec("UPDATE works SET year = ?, rating = ?, created_at = ? WHERE id = ?", year, rating, created, id);
      return id;
    };
    // By year the films run Alien, Aliens, Heat; by creation time, newest first, Aliens, Heat,
    // Alien. Heat has no rating, which the order by rating has to cope with.
    alien = film("Alien", 1979, 4.0, 100);
    aliens = film("Aliens", 1986, 5.0, 300);
    heat = film("Heat", 1995, std::nullopt, 200);
    cattest::Series d = s.series(1, 1, std::nullopt, std::string("all"), {}, "Dark");
    dark = d.title;
    episode = d.episodes.front();
    s.exec("UPDATE works SET created_at = 50 WHERE id = ?", dark);
    extra = s.title("bonus", std::nullopt, std::string("all"), "Making of", alien);
    unplayable = s.filmOf(s.media(), "Unplayable", false).title;
    // Heat's French title is an empty text and Dark has no French row. Both must fall back to the
    // original title when sorted for a French user.
    s.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Le huitième passager'), "
           "(?, 'fr', 'Aliens le retour'), (?, 'fr', '')",
           alien, aliens, heat);
    ASSERT_TRUE(tx->commit());
  }

  // Tests compare the returned group and not the one passed in, since a save may drop or change
  // fields. A refused save is reported and gives a blank Group.
  Group saved(Group g) {
    auto r = server::saveGroup(*t.app, std::move(g));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Group{};
  }
  static Group named(std::string name, std::string rules = "") {
    Group g;
    g.name = std::move(name);
    if (!rules.empty()) g.rules = server::rulesOf(rules);
    return g;
  }
  // Reads the first integer of any query, so it also serves for a single column. A query without a
  // row leaves -1 and fails.
  int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(t.app->db->queryRow(sql).scan(n)) << sql;
    return n;
  }

  brindel::testing::TempApp t{"groups"};
  int64_t alien = 0, aliens = 0, heat = 0, dark = 0, episode = 0, extra = 0, unplayable = 0;
};

TEST_F(Groups, SaveRefusesWithTheMessageOfTheFirstFailingCheck) {
  const Group world = [&] {
    Group w = named("Space");
    w.world = true;
    return saved(w);
  }();
  // B is put inside A, so that saving A inside B later would close a circle.
  Group a = saved(named("A"));
  Group b = named("B");
  b.parentId = a.id;
  b = saved(b);

  // make is a function, so each group is built inside the loop, just before its save, from the
  // stored collections prepared above.
  struct Case {
    const char* what;
    std::function<Group()> make;
    base::ErrorKind kind;
    std::string message;
  };
  // Each group is built to fail one check, and kind and message must both match. An id without a
  // row is NotFound and does not create the row. Being one's own parent is the shortest circle and
  // gets the same message as the longer one.
  const std::vector<Case> cases = {
      {"blank name", [] { return named("  \t"); }, base::ErrorKind::Invalid, "name required"},
      {"unknown style",
       [] {
         Group g = named("X");
         g.style = "sepia";
         return g;
       },
       base::ErrorKind::Invalid, "unknown style"},
      {"missing row",
       [] {
         Group g = named("X");
         g.id = 9999;
         return g;
       },
       base::ErrorKind::NotFound, "not found"},
      {"inside a world",
       [&] {
         Group g = named("X");
         g.parentId = world.id;
         return g;
       },
       base::ErrorKind::Invalid, "a collection cannot be inside a universe"},
      {"unknown audience",
       [] {
         Group g = named("W");
         g.world = true;
         g.audience = "teens";
         return g;
       },
       base::ErrorKind::Invalid, "unknown audience"},
      {"genre", [] { return named("X", R"({"all":[{"field":"genre","op":"eq","value":"Drama"}]})"); },
       base::ErrorKind::Invalid,
       "TMDB's genres are gone: a collection by genre holds titles added by hand, or similar ones"},
      {"year operator", [] { return named("X", R"({"all":[{"field":"year","op":"~","value":"1990"}]})"); },
       base::ErrorKind::Invalid, "invalid operator \"~\" for year"},
      {"similar without reference",
       [] { return named("X", R"({"all":[{"field":"similar","op":"in","value":{"in":[],"out":[3]}}]})"); },
       base::ErrorKind::Invalid, "a similar condition needs a title of reference"},
      {"cycle",
       [&] {
         Group g = a;
         g.parentId = b.id;
         return g;
       },
       base::ErrorKind::Invalid, "a collection cannot be inside one of its sub-collections"},
      {"its own parent",
       [&] {
         Group g = a;
         g.parentId = a.id;
         return g;
       },
       base::ErrorKind::Invalid, "a collection cannot be inside one of its sub-collections"},
  };
  // Counted after the preparations and compared after the loop, to show that no refused save left
  // a row behind.
  const int64_t before = count("SELECT COUNT(*) FROM groups");
  for (const Case& c : cases) {
    auto r = server::saveGroup(*t.app, c.make());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), before);
  EXPECT_FALSE(server::loadGroup(*t.app, a.id)->parentId);
}

TEST_F(Groups, AWorldStaysAWorldAndAPlainCollectionStaysPlain) {
  // Carries settings of both sorts: apart and audience belong to worlds and are dropped, while
  // pinned and the landing place belong to collections and are kept. The sort left empty comes
  // back as "year".
  Group plain = named("Plain");
  plain.apart = true;
  plain.audience = "kids";
  plain.pinned = true;
  plain.landingPos = 3;
  plain = saved(plain);
  EXPECT_FALSE(plain.world);
  EXPECT_FALSE(plain.apart);
  EXPECT_EQ(plain.audience, "");  // stored "all", read back empty for a plain collection
  EXPECT_EQ(plain.sort, "year");
  EXPECT_TRUE(plain.pinned);
  EXPECT_EQ(plain.landingPos, 3);

  // The world flag of a request never turns a stored collection into a world.
  plain.world = true;
  plain.worldPos = 7;
  plain = saved(plain);
  EXPECT_FALSE(plain.world);
  EXPECT_EQ(plain.worldPos, 0);

  // The reverse of the plain case: pin, landing place and parent are given to a world and silently
  // cleared, with no error, while apart is kept.
  auto world = [&](const char* name) {
    Group w = named(name);
    w.world = true;
    w.pinned = true;
    w.landingPos = 4;
    w.parentId = plain.id;
    w.apart = true;
    return saved(w);
  };
  Group first = world("Space"), second = world("Sea");
  for (const Group& w : {first, second}) {
    EXPECT_TRUE(w.world);
    EXPECT_FALSE(w.pinned);
    EXPECT_EQ(w.landingPos, 0);
    EXPECT_FALSE(w.parentId);
    EXPECT_TRUE(w.apart);
    EXPECT_EQ(w.audience, "all");
  }
  // A new world goes behind the existing ones, hence 0 and then 1, although neither request named
  // a place.
  EXPECT_EQ(first.worldPos, 0);
  EXPECT_EQ(second.worldPos, 1);

  // Saving a world without its flag keeps it a world at its place.
  Group again = second;
  again.world = false;
  again.worldPos = 0;
  again.audience = "kids";
  again = saved(again);
  EXPECT_TRUE(again.world);
  EXPECT_EQ(again.worldPos, 1);
  EXPECT_EQ(again.audience, "kids");
  EXPECT_EQ(again.sort, "year");
  Group sorted = again;
  sorted.sort = "shuffle";  // any text is kept as it is
  EXPECT_EQ(saved(sorted).sort, "shuffle");
}

TEST_F(Groups, SaveWritesTheTitlesHeldAndRemovedByHand) {
  struct Case {
    const char* what;
    std::string rules;
    std::vector<int64_t> added, removed;
    std::vector<int64_t> wantAdded, wantRemoved;
  };
  // The ids 5, 3 are kept in the order given and not sorted. 3 is in both lists and stays added.
  // Removals survive where there are conditions to remove from, so the second case comes back
  // empty.
  const std::vector<Case> cases = {
      {"added wins over removed", "", {5, 3}, {3}, {5, 3}, {}},
      {"no conditions keep no removal", "", {}, {heat, alien}, {}, {}},
      {"rules keep removals in order", R"({"all":[{"field":"year","op":"gte","value":"1980"}]})", {alien},
       {heat, aliens}, {alien}, {heat, aliens}},
  };
  for (const Case& c : cases) {
    Group g = named(c.what, c.rules);
    g.added = c.added;
    g.removed = c.removed;
    Group back = saved(g);
    EXPECT_EQ(back.added, c.wantAdded) << c.what;
    EXPECT_EQ(back.removed, c.wantRemoved) << c.what;
    // Positions count from 0 in each list.
    for (size_t i = 0; i < c.wantAdded.size(); ++i) {
      // -1 is no valid position, so a value left unread cannot match index 0.
      int64_t pos = -1;
      ASSERT_TRUE(t.app->db->queryRow("SELECT position FROM group_items WHERE group_id = ? AND item_id = ? AND removed = 0",
                                      back.id, c.wantAdded[i])
                      .scan(pos));
      EXPECT_EQ(pos, static_cast<int64_t>(i)) << c.what;
    }
    // Saving again replaces the rows rather than adding to them.
    back.added = {heat};
    back.removed = {};
    EXPECT_EQ(saved(back).added, std::vector<int64_t>{heat}) << c.what;
  }
}

TEST_F(Groups, AParentNamingNothingFailsOnTheReferenceAndWritesNothing) {
  Group g = named("Saga");
  g.added = {alien};
  g = saved(g);
  const int64_t groups = count("SELECT COUNT(*) FROM groups");

  // No check looks for the parent beforehand, so the failure comes from the database's foreign
  // key. The error kind therefore differs from that of a refused request.
  Group fresh = named("Orphan");
  fresh.parentId = 4242;
  fresh.added = {heat};
  auto r = server::saveGroup(*t.app, fresh);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), base::ErrorKind::Invalid);  // the API's 500, not a 400
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups"), groups);
  // The one row left is Alien in "Saga"; Heat of the failed collection was not kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_items"), 1);

  // The same failure on a stored collection. Name, parent and titles were all changed, and all
  // three must read as before, so the save is undone as a whole.
  Group moved = g;
  moved.name = "Renamed";
  moved.parentId = 4242;
  moved.added = {heat, aliens};
  ASSERT_FALSE(server::saveGroup(*t.app, moved));
  Group back = *server::loadGroup(*t.app, g.id);
  EXPECT_EQ(back.name, "Saga");
  EXPECT_FALSE(back.parentId);
  EXPECT_EQ(back.added, std::vector<int64_t>{alien});
}

TEST_F(Groups, TwoSavesAtOnceNeverMakeACycle) {
  const int64_t a = saved(named("A")).id, b = saved(named("B")).id;
  for (int round = 0; round < 20; ++round) {
    // Frees both collections again, so that at the start of each round either save would be
    // allowed on its own.
    ASSERT_TRUE(t.app->db->exec("UPDATE groups SET parent_id = NULL"));
    std::barrier start(2);
    std::atomic<int> ok{0}, cycle{0};
    // Each thread loads its group before the barrier, so both start out seeing no parent. The
    // check for a circle must then look at the stored rows during the save; relying on what was
    // loaded would let both through.
    auto save = [&](int64_t id, int64_t parent) {
      Group g = *server::loadGroup(*t.app, id);
      g.parentId = parent;
      start.arrive_and_wait();
      auto r = server::saveGroup(*t.app, g);
      // Only the circle's own message is counted as a refusal. A save that failed for another
      // reason, such as a locked database, would raise neither counter and fail the round.
      if (r) ++ok;
      else if (r.error().message() == "a collection cannot be inside one of its sub-collections") ++cycle;
    };
    std::thread one(save, a, b), two(save, b, a);
    one.join();
    two.join();
    // One save must win and the other must see its result. Two successes would be a circle, and
    // two refusals would mean a legal save was turned down.
    ASSERT_EQ(ok.load(), 1) << round;
    ASSERT_EQ(cycle.load(), 1) << round;
    EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE parent_id IS NOT NULL"), 1) << round;
  }
}

TEST_F(Groups, ReadingTakesRowsNoSaveWouldWrite) {
  // The rows are inserted directly, past the checks of a save: conditions that are no JSON, an
  // object without the list "all", and a similar value with an upper-case name and a bias that is
  // text.
  ASSERT_TRUE(t.app->db->exec(
      "INSERT INTO groups(id, name, description, rules, sort, world, world_audience, created_at) VALUES "
      "(10, 'Broken', '', 'not json', 'manual', 0, 'kids', 0), "
      "(11, 'Listless', 'd', '{\"any\":3}', 'year', 1, 'adults', 0), "
      "(12, 'Similar', '', '{\"all\":[{\"field\":\"similar\",\"op\":\"in\",\"value\":{\"IN\":[1],\"bias\":\"x\"}}]}', "
      "'year', 0, 'all', 0)"));
  // 7 has position 2 and 5 has position 1, so the order read back must come from the positions and
  // not from the order of insertion. 9 has the removed flag and belongs in the other list.
  ASSERT_TRUE(t.app->db->exec(
      "INSERT INTO group_items(group_id, item_type, item_id, position, removed) VALUES "
      "(10, 'work', 7, 2, 0), (10, 'work', 5, 1, 0), (10, 'work', 9, 0, 1), (11, 'work', 3, 0, 0)"));
  std::vector<Group> all = server::readGroups(*t.app, "ORDER BY id");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].description, "d");
  // Unreadable conditions come back as rules with an empty list, not as missing rules, so a caller
  // can look at all without a further check.
  ASSERT_TRUE(all[0].rules);
  EXPECT_TRUE(all[0].rules->all.empty());
  EXPECT_EQ(all[0].audience, "");  // not a world
  EXPECT_EQ(all[0].added, (std::vector<int64_t>{5, 7}));
  EXPECT_EQ(all[0].removed, std::vector<int64_t>{9});
  EXPECT_TRUE(all[1].rules->all.empty());
  EXPECT_EQ(all[1].audience, "adults");
  EXPECT_EQ(all[1].added, std::vector<int64_t>{3});
  // A similar value reads as its rule: members by any letter case, a wrong type left empty.
  ASSERT_EQ(all[2].rules->all.size(), 1u);
  const base::Json& v = all[2].rules->all[0].value;
  EXPECT_EQ(v.at("in"), base::Json::parse("[1]"));
  EXPECT_EQ(v.at("bias"), 0);

  auto missing = server::loadGroup(*t.app, 77);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::NotFound);
}

TEST_F(Groups, TitlesComeInTheCollectionsOrder) {
  server::User french;
  french.id = 1;
  french.uiLang = "fr-FR";
  struct Case {
    std::string sort;
    const server::User* u;
    std::vector<int64_t> want;
  };
  // Hand-held Heat and Dark, then the rules' titles from 1980 on: Aliens, Heat.
  const std::vector<Case> cases = {
      {"manual", nullptr, {heat, dark, aliens}},
      {"year", nullptr, {dark, aliens, heat}},
      {"shuffle", nullptr, {dark, aliens, heat}},
      {"title", nullptr, {aliens, dark, heat}},
      {"title", &french, {aliens, dark, heat}},
      {"added", nullptr, {aliens, heat, dark}},
      {"rating", nullptr, {aliens, heat, dark}},  // no rating counts 0, ties by id
  };
  for (const Case& c : cases) {
    Group g = named("Order", R"({"all":[{"field":"year","op":"gte","value":"1980"}]})");
    g.added = {heat, dark};
    g.sort = c.sort;
    g = saved(g);
    EXPECT_EQ(server::groupWorks(*t.app, g, c.u, 0, true), c.want) << c.sort;
    // A limit of 0 above means all titles. With 2, the cut comes after sorting, so the result is
    // the start of the same list.
    EXPECT_EQ(server::groupWorks(*t.app, g, c.u, 2, true),
              std::vector<int64_t>(c.want.begin(), c.want.begin() + 2))
        << c.sort;
  }
  // French titles: Aliens le retour, Dark, Heat (empty localized text), Le huitième passager.
  Group all = named("All");
  all.added = {alien, heat, aliens, dark};
  all.sort = "title";
  all = saved(all);
  // For the French user Alien sorts under "Le huitième passager" and moves from first place to
  // last; the language comes from uiLang, where "fr-FR" finds the rows stored as "fr".
  EXPECT_EQ(server::groupWorks(*t.app, all, &french, 0, true), (std::vector<int64_t>{aliens, dark, heat, alien}));
  EXPECT_EQ(server::groupWorks(*t.app, all, nullptr, 0, true), (std::vector<int64_t>{alien, aliens, dark, heat}));
}

TEST_F(Groups, NeverAnEpisodeAnExtraOrAnUnplayableTitle) {
  // Adding by hand does not get around the filter: of the four ids just the playable film is
  // listed.
  Group byHand = named("By hand");
  byHand.added = {episode, extra, unplayable, alien};
  byHand = saved(byHand);
  EXPECT_EQ(server::groupWorks(*t.app, byHand, nullptr, 0, true), std::vector<int64_t>{alien});

  Group byRules = named("By rules", R"({"all":[{"field":"title","op":"contains","value":"a"}]})");
  byRules.added = {episode, extra, unplayable};
  byRules = saved(byRules);
  // Checks that nothing but the four listable titles comes out, whichever of them the rule
  // matches. The limit of 0 takes in the whole list.
  for (int64_t id : server::groupWorks(*t.app, byRules, nullptr, 0, false))
    EXPECT_TRUE(id == alien || id == aliens || id == heat || id == dark) << id;

  // Removal wins over the rules.
  Group removed = named("Removed", R"({"all":[{"field":"year","op":"gte","value":"1900"}]})");
  // From 1900 on the rule matches Alien, Aliens and Heat. Taking two out leaves Aliens; Dark has
  // no year and does not match.
  removed.removed = {alien, heat};
  EXPECT_EQ(server::groupWorks(*t.app, saved(removed), nullptr, 0, true), std::vector<int64_t>{aliens});
}

TEST_F(Groups, TheFilmsOfATmdbCollectionShareOneCollection) {
  server::ensureCollectionGroup(*t.app, 8091, "Alien Collection", alien);
  Group g = server::readGroups(*t.app, "WHERE tmdb_collection = 8091").at(0);
  EXPECT_EQ(g.name, "Alien Collection");
  EXPECT_EQ(g.sort, "year");
  EXPECT_EQ(g.added, std::vector<int64_t>{alien});
  // Positions given by an import start at 1, unlike the 0 of a save; the next film below gets 2.
  EXPECT_EQ(count("SELECT position FROM group_items WHERE item_id = " + std::to_string(alien)), 1);
  // Creating the collection also queues one job that refers to it. Later films of the same TMDB
  // collection must not queue another, which is counted again further down.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'collparts' AND ref = " + std::to_string(g.id) +
                  " AND priority = 30 AND arg = ''"),
            1);

  server::ensureCollectionGroup(*t.app, 8091, "Alien Collection", aliens);
  server::ensureCollectionGroup(*t.app, 8091, "Alien Collection", alien);  // already there: untouched
  EXPECT_EQ(count("SELECT position FROM group_items WHERE item_id = " + std::to_string(aliens)), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_items"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'collparts'"), 1);

  // A title removed by hand stays removed.
  g = *server::loadGroup(*t.app, g.id);
  // The conditions are needed for this step: a save drops the removals of a collection that has
  // none, and then there would be nothing to respect.
  g.rules = server::rulesOf(R"({"all":[{"field":"year","op":"gte","value":"1900"}]})");
  g.removed = {heat};
  saved(g);
  server::ensureCollectionGroup(*t.app, 8091, "Alien Collection", heat);
  EXPECT_EQ(server::loadGroup(*t.app, g.id)->removed, std::vector<int64_t>{heat});

  // Two imports at once of films of a new TMDB collection.
  for (int round = 0; round < 10; ++round) {
    // A new TMDB id for each round, so both threads find no collection and compete to create it.
    const int64_t tmdb = 9000 + round;
    std::barrier start(2);
    auto import = [&](int64_t title) {
      start.arrive_and_wait();
      server::ensureCollectionGroup(*t.app, tmdb, "Heat Collection", title);
    };
    std::thread one(import, heat), two(import, dark);
    one.join();
    two.join();
    // Both imports must end in one collection with both films and one job. The titles are compared
    // as a set because either thread may have been first.
    std::vector<Group> made = server::readGroups(*t.app, "WHERE tmdb_collection = ?", {db::Value(tmdb)});
    ASSERT_EQ(made.size(), 1u) << round;
    EXPECT_EQ(std::set<int64_t>(made[0].added.begin(), made[0].added.end()), (std::set<int64_t>{heat, dark}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM jobs WHERE kind = 'collparts' AND ref = " + std::to_string(made[0].id)), 1);
  }
}

TEST_F(Groups, WorldsAndSessionsReadTheStoredCollections) {
  Group w = named("Space");
  w.world = true;
  w.apart = true;
  w.added = {alien};
  w = saved(w);
  // The world set keeps ids as the text of a JSON list, for each world and for all apart worlds
  // together. With a single apart world both texts are the same.
  auto ws = server::worldsOf(*t.app);
  ASSERT_EQ(ws->titles.count(w.id), 1u);
  EXPECT_EQ(ws->titles.at(w.id), "[" + std::to_string(alien) + "]");
  EXPECT_EQ(ws->apart, "[" + std::to_string(alien) + "]");

  // A save forgets the kept world set at once.
  w.added = {alien, aliens};
  saved(w);
  EXPECT_EQ(server::worldsOf(*t.app)->apart, "[" + std::to_string(alien) + "," + std::to_string(aliens) + "]");

  // Outside the world its titles are kept apart; inside it only its titles show.
  Group all = named("All");
  all.added = {alien, aliens, heat};
  all = saved(all);
  // Neither user is stored; groupWorks goes by the fields of the object passed in. The two differ
  // in their world alone, so the different lists below come from that.
  server::User outside;
  outside.id = 1;
  server::User inside = outside;
  inside.world = server::WorldRef{.id = w.id, .name = "Space"};
  EXPECT_EQ(server::groupWorks(*t.app, all, &outside, 0, true), std::vector<int64_t>{heat});
  EXPECT_EQ(server::groupWorks(*t.app, all, &inside, 0, true), (std::vector<int64_t>{alien, aliens}));
}

}  // namespace
