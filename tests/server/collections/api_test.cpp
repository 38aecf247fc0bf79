// The collections API's functions over a real App and database: what a collection's page shows
// an adult, a Kids profile and a session inside an apart world of one mixed library; its paging
// and backdrops; the title picker's marks, limits and hostile texts; pins and orders applied
// whole or not at all; deleting a world with a session inside it and a collection with
// sub-collections.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/visibility.h"
#include "server/catalog/catalog_fixture.h"
#include "server/collections/api.h"
#include "server/collections/group.h"
#include "server/collections/detail/groups.h"

namespace {

using namespace brindel;
using server::Group;

// The ids keep the order of the cards, so comparing the result with a list checks the order as
// well as the titles. An empty array gives an empty list.
std::vector<int64_t> idsOf(const base::Json& cards) {
  std::vector<int64_t> out;
  for (const auto& c : cards) out.push_back(c["id"].get<int64_t>());
  return out;
}

// The helpers build films and collections and read columns back, while the tests call the server's
// functions directly with a User made for the occasion. The app, the seed and the exec and user
// helpers come from the base class and are shared by all steps of a test.
class GroupsAPI : public cattest::CatalogTest {
 protected:
  // The id returned is that of the work, which is what a collection's added and removed lists
  // hold. The year is set by a second statement, since the seeding call takes none.
  int64_t film(const std::string& name, const std::string& audience = "all", int year = 2000) {
    cattest::Film f = seed.film(std::nullopt, audience, name);
    exec("UPDATE works SET year = ? WHERE id = ?", year, f.title);
    return f.title;
  }
  int64_t backdrop(int64_t title) { return seed.art("work", title, "backdrop"); }
  // The manual sort makes a page follow the order of the added list, so tests can predict it
  // without looking at years. A world made here is also apart, meaning its titles are hidden from
  // users outside it. A refused save is reported and gives 0 instead of an id.
  int64_t saved(const std::string& name, std::vector<int64_t> added, std::optional<int64_t> parent = std::nullopt,
                std::string rules = "", bool world = false) {
    Group g;
    g.name = name;
    g.added = std::move(added);
    g.parentId = parent;
    g.sort = "manual";
    g.world = world;
    g.apart = world;
    // Without text the group has no rules value at all, which differs from rules holding an empty
    // list of conditions.
    if (!rules.empty()) g.rules = server::rulesOf(rules);
    auto r = server::saveGroup(app, g);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? r->id : 0;
  }
  // Reads the stored column directly, past the functions under test. The column's name is pasted
  // into the SQL because a name cannot be bound; the callers pass literals. If no row matches, v
  // keeps its -1.
  int64_t column(const char* col, int64_t group) {
    int64_t v = -1;
    EXPECT_TRUE(app.db->queryRow(std::string("SELECT ") + col + " FROM groups WHERE id = ?", group).scan(v));
    return v;
  }
  // The group is filled in but never saved, as while somebody is still editing it. The limit of
  // 5000 is far above the handful of films a test makes, so nothing is cut off unless a case sets
  // a limit of its own.
  server::PickerAsk ask(const std::string& rules, std::vector<int64_t> added = {}, std::vector<int64_t> removed = {}) {
    server::PickerAsk a;
    a.group.rules = server::rulesOf(rules);
    a.group.added = std::move(added);
    a.group.removed = std::move(removed);
    a.limit = 5000;
    return a;
  }
};

TEST_F(GroupsAPI, APageShowsEachViewerOnlyWhatItSees) {
  const int64_t f1 = film("Meadow", "all", 1990), f2 = film("Brook", "all", 1991);
  const int64_t a1 = film("Night", "adults", 1980);
  const int64_t s1 = film("Comet", "all", 1970), s2 = film("Orbit", "all", 1971);
  // f2 and s2 get no backdrop, so a page's backdrops can be fewer than its items and the two lists
  // are checked apart.
  const int64_t bf1 = backdrop(f1), ba1 = backdrop(a1), bs1 = backdrop(s1);
  // The adults film stands first, so a Kids profile must lose both the first title and the first
  // backdrop. For the adult the backdrops are ba1, bf1; for the kid just bf1, which then becomes
  // the page's main one.
  const int64_t family = saved("Family", {a1, f1, f2});
  const int64_t grown = saved("Grown-ups", {a1});
  const int64_t mixed = saved("Mixed", {f1, s1, s2});
  // Because this world is apart, s1 and s2 vanish from "Mixed" for anyone outside it. The adult
  // therefore sees f1 alone there, while the user inside sees s1 and s2 and not f1.
  const int64_t space = saved("Space", {s1, s2}, std::nullopt, "", true);

  server::User adult = user("ada");
  server::User kid = user("kid", adult.id, true);
  server::User inside = user("sam");
  // The world is set on the User itself; no session row is needed, as the page is asked for with
  // this object.
  inside.world = server::WorldRef{.id = space, .name = "Space"};

  struct Case {
    const char* who;
    const server::User* u;
    int64_t group;
    std::vector<int64_t> items;  // empty: 404
    std::vector<int64_t> backdrops;
  };
  const std::vector<Case> cases = {
      {"adult", &adult, family, {a1, f1, f2}, {ba1, bf1}},
      {"kids profile", &kid, family, {f1, f2}, {bf1}},
      {"kids profile, nothing seen", &kid, grown, {}, {}},
      {"inside the apart world", &inside, mixed, {s1, s2}, {bs1}},
      {"adult, apart titles hidden outside", &adult, mixed, {f1}, {bf1}},
      {"a world is no page, even inside it", &inside, space, {}, {}},
      {"a world is no page", &adult, space, {}, {}},
      {"no such collection", &adult, 999999, {}, {}},
  };
  for (const Case& c : cases) {
    auto page = server::groupPage(app, c.group, *c.u, 0, 120);
    // A collection whose titles are all hidden from the viewer gives the same "not found" as an id
    // that names nothing, so the message does not tell the two apart. The page is not touched
    // after this, as there is none.
    if (c.items.empty()) {
      ASSERT_FALSE(page) << c.who;
      EXPECT_EQ(page.error().message(), "not found") << c.who;
      continue;
    }
    ASSERT_TRUE(page) << c.who << ": " << page.error().message();
    EXPECT_EQ(idsOf((*page)["items"]), c.items) << c.who;
    // The total counts what this viewer may see, not what is stored: "Family" holds 3 titles but
    // the kids profile gets 2.
    EXPECT_EQ((*page)["total"], c.items.size()) << c.who;
    EXPECT_EQ((*page)["backdrops"].get<std::vector<int64_t>>(), c.backdrops) << c.who;
    // front() needs a list that is not empty. A new case that expects items must therefore have at
    // least one title with a backdrop.
    EXPECT_EQ((*page)["backdrop"], c.backdrops.front()) << c.who;
    // The keys of hashes are the backdrops' ids as text. Comparing them as sets ignores their
    // order but catches a hash of a picture the viewer should not learn of.
    std::set<std::string> hashed;
    for (const auto& [k, v] : (*page)["hashes"].items()) hashed.insert(k);
    std::set<std::string> want;
    for (int64_t b : c.backdrops) want.insert(std::to_string(b));
    EXPECT_EQ(hashed, want) << c.who;
    EXPECT_FALSE(page->contains("rules") || page->contains("added") || page->contains("removed")) << c.who;
  }
}

TEST_F(GroupsAPI, PagesAndBackdrops) {
  // pictures runs parallel to the titles in display order: the 5 of own, then those of below
  // without the shared first title. That makes 5 + 39 = 44 pictures.
  std::vector<int64_t> own, below, pictures;
  for (int i = 0; i < 5; ++i) own.push_back(film("Own " + std::to_string(i), "all", 1900 + i));
  // The sub-collection starts with one of the collection's own titles: its backdrop counts once.
  below.push_back(own[0]);
  for (int i = 1; i < 40; ++i) below.push_back(film("Below " + std::to_string(i), "all", 1950 + i));
  for (int64_t t : own) pictures.push_back(backdrop(t));
  // Starts at 1 because below[0] is own[0], which has its picture already; a second one would
  // upset the expected order.
  for (size_t i = 1; i < below.size(); ++i) pictures.push_back(backdrop(below[i]));
  const int64_t top = saved("Top", own);
  saved("Below", below, top);
  server::User viewer = user("vic");

  auto first = server::groupPage(app, top, viewer, 0, 120);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(idsOf((*first)["items"]), own);
  ASSERT_EQ((*first)["children"].size(), 1u);
  // The 5 own titles, then the first 25 of the sub-collection (the first of them shared): 29
  // distinct pictures, in the titles' order.
  const auto backdrops = (*first)["backdrops"].get<std::vector<int64_t>>();
  // Of these 29, places 0 to 4 belong to own and places 5 to 28 to below[1] up to below[24].
  EXPECT_EQ(backdrops, std::vector<int64_t>(pictures.begin(), pictures.begin() + 29));

  // The sub-collection itself, paged.
  const int64_t sub = (*first)["children"][0]["id"].get<int64_t>();
  struct Case {
    int64_t offset, limit;
    size_t items;
    int64_t firstItem;  // index into below; -1: none
    bool later;         // only items and total
  };
  // From 40 titles, offset 30 leaves 10, and offset -5 counts as 0. A limit of 0 or -1 means no
  // paging: with offset 7 the answer still begins at title 0 and holds all 40. The offset above 0
  // does decide the form, so that answer has items and total alone.
  for (const Case& c : std::vector<Case>{{0, 30, 30, 0, false},
                                         {30, 30, 10, 30, true},
                                         {500, 10, 0, -1, true},
                                         {-5, 3, 3, 0, false},
                                         {7, 0, 40, 0, true},
                                         {0, -1, 40, 0, false}}) {
    auto page = server::groupPage(app, sub, viewer, c.offset, c.limit);
    ASSERT_TRUE(page) << c.offset << "/" << c.limit;
    EXPECT_EQ((*page)["items"].size(), c.items) << c.offset << "/" << c.limit;
    EXPECT_EQ((*page)["total"], 40) << c.offset << "/" << c.limit;
    // An empty page has no first item to look at, hence the guard on -1.
    if (c.firstItem >= 0) { EXPECT_EQ((*page)["items"][0]["id"], below[c.firstItem]) << c.offset << "/" << c.limit; }
    EXPECT_EQ(page->size(), c.later ? 2u : page->size()) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->contains("name"), !c.later) << c.offset << "/" << c.limit;
  }
}

TEST_F(GroupsAPI, ThePickerMarksLimitsAndOrders) {
  const int64_t old1 = film("Zeta old", "all", 1980), old2 = film("alpha old", "all", 1985);
  const int64_t new1 = film("Beta new", "all", 1995), new2 = film("Éclair new", "adults", 1999);
  seed.title("movie", std::nullopt, std::nullopt, "Delta unplayable");  // counted: the picker looks at every film
  const std::string rules = R"({"all":[{"field":"year","op":"gte","value":1990}]})";

  // The rule matches new1 (1995) and new2 (1999). Adding old1 and removing new1 by hand gives each
  // film a different mix of the two marks, and leaves old1 and new2 as the titles that are in.
  auto all = server::pickTitles(app, ask(rules, {old1}, {new1}), nullptr);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ((*all)["total"], 5);
  std::vector<std::string> names;
  std::map<int64_t, std::pair<bool, bool>> marks;
  for (const auto& c : (*all)["items"]) {
    names.push_back(c["title"].get<std::string>());
    marks[c["id"].get<int64_t>()] = {c["rule"].get<bool>(), c["in"].get<bool>()};
  }
  // The order depends on the collation: by plain bytes "alpha old" would come after "Zeta old",
  // and "Éclair new" would be last.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha old", "Beta new", "Delta unplayable", "Éclair new", "Zeta old"}))
      << "every film, playable or not, by title in the collation's order";
  EXPECT_EQ(marks[old1], std::make_pair(false, true)) << "added by hand: in, not by rule";
  EXPECT_EQ(marks[new1], std::make_pair(true, false)) << "removed by hand: by rule, not in";
  EXPECT_EQ(marks[new2], std::make_pair(true, true));
  EXPECT_EQ(marks[old2], std::make_pair(false, false));

  struct Case {
    const char* what;
    std::string show;
    int64_t offset, limit;
    bool every;
    int64_t total;
    size_t items;
  };
  // In are old1 and new2, so 2; out are new1, old2 and the film without a year, so 3. The total is
  // taken before paging: limit 1 still reports 2, and an offset of 10 still reports 5 with no
  // items.
  for (const Case& c : std::vector<Case>{{"in, limit 1: the live count", "in", 0, 1, false, 2, 1},
                                         {"out", "out", 0, 5000, false, 3, 3},
                                         {"limit 0 is 1", "", 0, 0, false, 5, 1},
                                         {"limit 9000 is 5000", "", 0, 9000, false, 5, 5},
                                         {"offset beyond", "", 10, 2, false, 5, 0},
                                         {"all ignores offset", "", 3, 1, true, 5, 5}}) {
    server::PickerAsk a = ask(rules, {old1}, {new1});
    a.show = c.show;
    a.offset = c.offset;
    a.limit = c.limit;
    a.all = c.every;
    auto r = server::pickTitles(app, a, nullptr);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ((*r)["total"], c.total) << c.what;
    EXPECT_EQ((*r)["items"].size(), c.items) << c.what;
  }

  // Conditions are checked although the group is not saved; a value of the wrong type is an error
  // with a message, not an empty list.
  auto bad = server::pickTitles(app, ask(R"({"all":[{"field":"year","op":"gt","value":true}]})"), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "numeric value expected");
}

TEST_F(GroupsAPI, ThePickersWordsAreBoundNeverSQL) {
  // The names hold "%" and "_", the wildcards of SQL's LIKE. If a query reached LIKE unescaped,
  // "%" or "_" alone would match all three films.
  const int64_t a = film("Percent 50% off"), b = film("Under_score"), c = film("Plain");
  const int64_t ann = seed.person("Ann O'Hara");
  // "Plain" has nothing of this name in its title, so the query "o'hara" can find it through its
  // credit alone. The apostrophe would also end a quoted string if the text were pasted into SQL.
  seed.credit(ann, c);
  exec("INSERT INTO search(rowid, work_id, text) SELECT id, id, original_title FROM works WHERE kind = 'movie'");
  struct Case {
    std::string q;
    std::vector<int64_t> found;
  };
  // Titles match by their words, people by a part of their name.
  for (const Case& k : std::vector<Case>{{"50%", {a}},
                                         {"score", {b}},
                                         {"_", {}},
                                         {"o'hara", {c}},
                                         {"percent", {a}},
                                         {"\") OR 1=1 --", {}},
                                         {"'; DROP TABLE works; --", {}},
                                         {"NEAR(a b)", {}},
                                         {"%", {}},
                                         {"   ", {a, b, c}}}) {
    server::PickerAsk q = ask(R"({"all":[]})");
    q.q = k.q;
    auto r = server::pickTitles(app, q, nullptr);
    ASSERT_TRUE(r) << k.q << ": " << r.error().message();
    std::vector<int64_t> got = idsOf((*r)["items"]);
    // The picker answers in title order, the expected lists are in the order the films were made,
    // so the ids are sorted before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.found) << k.q;
  }
  EXPECT_EQ(server::pickTitles(app, ask(R"({"all":[]})"), nullptr)->at("total"), 3) << "works still there";
}

TEST_F(GroupsAPI, LanguagesMostFrequentFirst) {
  EXPECT_TRUE(server::groupLangs(app).empty());
  // The episode is there to be left out of the count, which covers films.
  seed.title("episode", std::nullopt, std::nullopt, "Not a film");
  // French, German and Japanese have two films each, Italian one. Ties go by the code, so de, fr,
  // ja come first and it last; the film with an empty language adds no entry.
  for (const auto& [name, lang] : std::vector<std::pair<std::string, std::string>>{
           {"A", "fr"}, {"B", "de"}, {"C", "fr"}, {"D", "de"}, {"E", "it"}, {"F", ""}, {"G", "ja"}, {"H", "ja"}}) {
    const int64_t t = film(name);
    exec("UPDATE works SET original_lang = ? WHERE id = ?", lang, t);
  }
  EXPECT_EQ(server::groupLangs(app), (std::vector<std::string>{"de", "fr", "ja", "it"}));
}

TEST_F(GroupsAPI, PinsAndOrders) {
  const int64_t a = saved("A", {}), b = saved("B", {}), c = saved("C", {});
  const int64_t w1 = saved("W1", {}, std::nullopt, "", true), w2 = saved("W2", {}, std::nullopt, "", true);

  // Each new pin goes behind those already there, giving 0, 1 and 2 in the order of the calls.
  for (int64_t g : {a, b, c}) ASSERT_TRUE(server::pinGroup(app, g, true));
  EXPECT_EQ(column("landing_pos", a), 0);
  EXPECT_EQ(column("landing_pos", b), 1);
  EXPECT_EQ(column("landing_pos", c), 2);
  ASSERT_TRUE(server::pinGroup(app, b, false));
  EXPECT_EQ(column("pinned", b), 0);
  EXPECT_EQ(column("landing_pos", b), 0);
  EXPECT_EQ(column("landing_pos", c), 2) << "the others keep their places";
  // A world and an id without a row are refused alike. The braces around 999999 give both elements
  // of the list the same type, which the loop needs.
  for (int64_t g : {w1, int64_t{999999}}) {
    auto r = server::pinGroup(app, g, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not found");
  }
  EXPECT_EQ(column("pinned", w1), 0);

  // The landing order sets every listed collection, pinned or not; ids naming nothing are skipped.
  ASSERT_TRUE(server::orderGroups(app, {c, 999999, b, a}, false));
  EXPECT_EQ(column("landing_pos", c), 0);
  EXPECT_EQ(column("landing_pos", b), 2);
  EXPECT_EQ(column("landing_pos", a), 3);
  // The worlds' order touches worlds only.
  const int64_t before = column("world_pos", a);
  ASSERT_TRUE(server::orderGroups(app, {w2, a, w1}, true));
  EXPECT_EQ(column("world_pos", w2), 0);
  EXPECT_EQ(column("world_pos", w1), 2);
  EXPECT_EQ(column("world_pos", a), before);

  // A failing write rolls back every position of the list.
  exec("CREATE TRIGGER no_b BEFORE UPDATE OF landing_pos ON groups WHEN NEW.id = " + std::to_string(b) +
       " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(server::orderGroups(app, {a, c, b}, false));
  EXPECT_EQ(column("landing_pos", a), 3);
  EXPECT_EQ(column("landing_pos", c), 0);
}

TEST_F(GroupsAPI, DeletingFreesSubCollectionsAndSessions) {
  const int64_t inWorld = film("Inside"), outside = film("Outside");
  const int64_t space = saved("Space", {inWorld}, std::nullopt, "", true);
  const int64_t top = saved("Top", {outside});
  const int64_t child = saved("Child", {outside}, top);

  server::User sam = user("sam");
  auto token = server::createSession(app, sam.id);
  ASSERT_TRUE(token);
  // The session is put into the world by writing its row, which is found by the token's hash
  // because that is what the table stores. The user cache has to be dropped afterwards, or the
  // session could still be answered from a user read before the change.
  exec("UPDATE sessions SET world = ? WHERE token = ?", space, server::tokenHash(*token));
  server::invalidateUserCache(app);
  // Reads the session afresh on each call and lists the films its user may see, through an unsaved
  // group that matches every film. st owns the user, so it must live until groupWorks returns.
  auto seen = [&] {
    auto st = server::sessionState(app, *token, nullptr);
    EXPECT_TRUE(st);
    Group everything;
    everything.rules = server::rulesOf(R"({"all":[{"field":"kind","op":"eq","value":"movie"}]})");
    return server::groupWorks(app, everything, st->u.get(), 0, false);
  };
  EXPECT_EQ(seen(), std::vector<int64_t>{inWorld});
  // The test does not drop the cache itself after this call. The checks that follow therefore also
  // show that deleting a world makes its sessions read as outside it at once.
  ASSERT_TRUE(server::deleteGroup(app, space));
  auto st = server::sessionState(app, *token, nullptr);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->u->world) << "the session left the world";
  auto after = seen();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<int64_t>{inWorld, outside})) << "the whole library";

  ASSERT_TRUE(server::deleteGroup(app, top));
  EXPECT_FALSE(server::loadGroup(app, top));
  auto freed = server::loadGroup(app, child);
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->parentId);
  // Starts at -1 so that a count never read cannot pass for the expected 0.
  int64_t items = -1;
  ASSERT_TRUE(app.db->queryRow("SELECT COUNT(*) FROM group_items WHERE group_id = ?", top).scan(items));
  EXPECT_EQ(items, 0);
  EXPECT_TRUE(server::deleteGroup(app, 999999)) << "nothing to delete is no error";
}

TEST_F(GroupsAPI, TheDetailNamesTheHandAndReferenceTitles) {
  const int64_t a = film("A"), b = film("B"), c = film("C"), d = film("D");
  const int64_t g = saved("G", {a, b}, std::nullopt, R"({"all":[{"field":"kind","op":"eq","value":"movie"}]})");
  // Written directly to the table: c is a title removed by hand, which must be named in the detail
  // as well.
  exec("INSERT INTO group_items(group_id, item_type, item_id, position, removed) VALUES (?, 'work', ?, 0, 1)", g, c);
  // '$.all[#]' appends to the end of the stored conditions. The new one refers to d as similar and
  // to a as not similar, and it skips the checks of a save.
  exec(R"(UPDATE groups SET rules = json_insert(rules, '$.all[#]', json('{"field":"similar","op":"in","value":{"in":[)" +
           std::to_string(d) + R"(],"out":[)" + std::to_string(a) + R"(]}}')) WHERE id = ?)",
       g);
  auto detail = server::groupDetail(app, g);
  ASSERT_TRUE(detail) << detail.error().message();
  // a is both added by hand and a title of reference but is named once. The order is added,
  // removed, then the reference titles not named yet.
  EXPECT_EQ(idsOf((*detail)["hand"]), (std::vector<int64_t>{a, b, c, d}));
  EXPECT_TRUE(detail->contains("rules"));
  EXPECT_EQ((*detail)["added"].get<std::vector<int64_t>>(), (std::vector<int64_t>{a, b}));
  auto missing = server::groupDetail(app, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found");
}

}  // namespace
