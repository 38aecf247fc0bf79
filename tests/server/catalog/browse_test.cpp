// Browsing, search and person pages, worlds for viewers, and the viewer's choice of cut and
// numbering: orders, the browse cache per visibility, the route clamps, search text from
// outside, who finds what, world tiles and entering a world through a real session.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "db/read.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/ages.h"
#include "server/accounts/groups.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/worlds.h"
#include "server/catalog/detail/browse.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/routes.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/core/memo.h"
#include "server/ident/tmdbimport.h"
#include "server/library/layouts.h"

namespace {

using namespace brindel;

// Nothing listens on a port here: serve() hands a request straight to the mux and returns what was
// recorded, while list() skips the routes and calls browseList itself. Tests change rows by SQL
// between calls, so the kept lists and the test clock matter to the order of their steps.
class Browse : public cattest::CatalogTest {
 protected:
  void SetUp() override {
    server::apiCatalog(app, mux);
    server::apiLayouts(app, mux);  // the viewer's choices of cut and numbering
    server::apiWorlds(app, mux);
  }
  // A film with its search entry.
  int64_t film(const std::string& name, std::optional<std::string> audience = "all") {
    // Seeding alone does not fill the search index, so refreshSearch is called for the new title.
    // Returns the id of the title, not of its cut or version.
    int64_t id = seed.film(std::nullopt, audience, name).title;
    server::refreshSearch(app, id);
    return id;
  }
  // The request as the user would send it; with a session token, as its cookie.
  http::Recorder serve(const std::string& method, const std::string& target, const server::User& u,
                       const std::string& body = "", const std::string& session = "") {
    // The user is attached to the request directly, without a login. A session token is needed
    // only where the route works on the session's own row, as entering a world does.
    auto r = http::Request::make(method, target, body);
    r.headers.set("X-Brindel", "1");
    if (!session.empty()) r.headers.set("Cookie", "brindel_session=" + session);
    auto p = std::make_shared<server::User>(u);
    server::setRequestUser(r, {p, p, false});
    http::Recorder w;
    mux.serve(w, r);
    w.finish();
    return w;
  }
  // A body that does not parse fails the test here and comes back as a default Json, so the test
  // can go on to its next check.
  base::Json json(const http::Recorder& w) {
    auto j = base::parseJSON(w.body);
    EXPECT_TRUE(j) << w.body;
    return j ? *j : base::Json();
  }
  static std::vector<int64_t> ids(const base::Json& cards) {
    std::vector<int64_t> out;
    for (const auto& c : cards) out.push_back(c["id"].get<int64_t>());
    return out;
  }
  // Dereferences the result without a check, so it is meant for lists that are expected to load. A
  // null user is not used by these tests.
  std::vector<int64_t> list(const server::User* u, const std::string& sort, const std::string& kind = "movie") {
    return *server::browseList(app, u, kind, sort);
  }
  http::Mux mux;
};

// Titles are compared in the viewer's language and without regard to case. They also decide
// between films with equal ratings or years.
TEST_F(Browse, FourOrdersInTheViewersLanguage) {
  // The ids rise in the order b, a, c, d, which is none of the expected orders, so a result that
  // merely follows the ids would fail.
  const int64_t b = film("b film"), a = film("A film"), c = film("C film"), d = film("D film");
  exec("UPDATE works SET rating = 3, year = 2000, created_at = 1 WHERE id = ?", b);
  exec("UPDATE works SET rating = NULL, year = 2010, created_at = 2 WHERE id = ?", a);
  exec("UPDATE works SET rating = 0, year = 2010, created_at = 3 WHERE id = ?", c);
  exec("UPDATE works SET rating = 3, year = 1990, created_at = 4 WHERE id = ?", d);
  // "C film" is "Zed" in French; an empty French title does not count.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Zed'), (?, 'fr', '')", c, d);
  server::User fr = user("fr");
  fr.uiLang = "fr";
  struct Order {
    const char* sort;
    std::vector<int64_t> want;
  };
  // In French the titles read "A film", "b film", "D film", "Zed", so c comes last. For ratings, b
  // and d tie at 3 and a (none) ties with c (0), each pair settled by title. For years, a and c
  // share 2010, followed by 2000 and 1990. An unknown sort falls back to the title.
  for (const Order& o : std::vector<Order>{{"", {a, b, d, c}},
                                           {"title", {a, b, d, c}},
                                           {"nonsense", {a, b, d, c}},
                                           {"rating", {b, d, a, c}},  // unrated with 0, then by title
                                           {"year", {a, c, b, d}},
                                           {"added", {d, c, a, b}}})
    EXPECT_EQ(list(&fr, o.sort), o.want) << o.sort;
  server::User en = user("en");
  en.uiLang = "en";
  // The French list was read just before and time has not moved, so the language has to be part of
  // what a kept list is stored under.
  EXPECT_EQ(list(&en, ""), (std::vector<int64_t>{a, b, c, d})) << "another language reads its own list at once";
  EXPECT_TRUE(list(&en, "", "series").empty());
}

// The list is kept separately for viewers who may see different titles. If it were shared, the
// Kids profile would be handed the adult's list, which was read a moment earlier.
TEST_F(Browse, TheListIsKeptFifteenSecondsPerVisibility) {
  const int64_t all = film("All"), adults = film("Adults", "adults");
  ASSERT_TRUE(server::writeAges(app));
  server::User adult = user("acc");
  server::User kid = user("kid", adult.id, true);
  EXPECT_EQ(list(&adult, ""), (std::vector<int64_t>{adults, all}));
  EXPECT_EQ(list(&kid, ""), (std::vector<int64_t>{all})) << "a Kids profile right after an adult gets its own list";
  const int64_t later = film("Later");
  // The third film is in the database already, but the clock has not moved since the list was
  // read.
  EXPECT_EQ(list(&adult, "").size(), 2u) << "kept";
  // Exactly 15 seconds, which is already enough: the limit itself counts as too old.
  t.clock.advance(std::chrono::seconds(15));
  EXPECT_EQ(list(&adult, ""), (std::vector<int64_t>{adults, all, later})) << "read again once 15 s old";
}

TEST_F(Browse, TheRouteClampsItsPageAndKnowsTwoKinds) {
  // 205 is five more than the largest page of 200, so the cap and the short last page both show.
  // The zero-padded numbers make title order the same as number order.
  for (int i = 0; i < 205; ++i) seed.film(std::nullopt, "all", fmt::format("Film {:03}", i));
  server::User u = user("u");
  struct Ask {
    std::string query;
    size_t items;
  };
  // A limit below 1 becomes 1, one above 200 becomes 200, and a missing or unreadable one becomes
  // 60. An offset that is negative or at the end gives no items, and 200 leaves the last five. The
  // total is 205 in each case.
  for (const Ask& a : std::vector<Ask>{{"limit=0", 1}, {"limit=-3", 1}, {"limit=500", 200}, {"", 60},
                                       {"limit=abc", 60}, {"offset=-1", 0}, {"offset=205", 0}, {"offset=200", 5}}) {
    base::Json j = json(serve("GET", "/api/browse/movie?" + a.query, u));
    EXPECT_EQ(j["items"].size(), a.items) << a.query;
    EXPECT_EQ(j["total"], 205) << a.query;
  }
  // Numbering starts at "Film 000", so offset 200 begins with "Film 200".
  EXPECT_EQ(json(serve("GET", "/api/browse/movie?offset=200", u))["items"][0]["title"], "Film 200");
  for (const char* kind : {"bonus", "episode", "x"}) {
    auto w = serve("GET", std::string("/api/browse/") + kind, u);
    EXPECT_EQ(w.status, 404) << kind;
    EXPECT_EQ(json(w)["error"], "not found") << kind;
  }
}

// Search differs from browsing for an adult: a children's title can be found, though it is not in
// the browse list. Whatever is typed has to be turned into plain words before it reaches the
// full-text index.
TEST_F(Browse, SearchTakesAnyTextAndPutsChildrensTitlesLast) {
  const int64_t party = film("Boat Party"), little = film("Little Boat", "kids");
  ASSERT_TRUE(server::writeAges(app));
  server::User adult = user("adult");
  server::User kid = user("kid", adult.id, true);
  EXPECT_EQ(server::searchTitles(app, "boat", &adult), (std::vector<int64_t>{party, little}));
  EXPECT_EQ(list(&adult, ""), (std::vector<int64_t>{party})) << "browsing does not list the children's title";
  // Surrounding blanks and case do not matter, and "BOA" finds "Boat", so a word matches from its
  // beginning.
  EXPECT_EQ(server::searchTitles(app, "  BOA ", &kid), (std::vector<int64_t>{party, little}));
  // A blank or missing query is answered with a bare empty array. A query with any text gets an
  // object with "works" and "people", even if nothing is found.
  EXPECT_EQ(json(serve("GET", "/api/search?q=%20%20", adult)), base::Json::array());
  EXPECT_EQ(json(serve("GET", "/api/search", adult)), base::Json::array());
  // Text from outside: never an FTS or SQL error, whatever it holds.
  const std::string longText(5000, 'a');
  // Quotes, stars, brackets, column filters and the words NEAR, OR and AND all have a meaning in
  // FTS query syntax. The list also holds a 5000-letter word and bytes that are not valid UTF-8.
  for (const std::string& q : std::vector<std::string>{"\"", "boat\"", "boat*", "NEAR(boat party)", "boat OR party",
                                                      "-boat", "boat AND", "(boat", "boat)", "{x}", "^boat", "'",
                                                      "a:b", longText, "\xff\xfe", "bo\"at", "\\"}) {
    // The query is run directly as well as through the route, so that a syntax error shows up with
    // its own message and not just as a status.
    auto probe = app.db->query("SELECT rowid FROM search WHERE search MATCH ?", server::ftsQuery(q));
    EXPECT_TRUE(probe) << q.substr(0, 40) << ": " << (probe ? "" : probe.error().message());
    auto w = serve("GET", "/api/search?q=" + base::escapeQuery(q), adult);
    EXPECT_EQ(w.status, 200) << q.substr(0, 40);
  }
  EXPECT_EQ(ids(json(serve("GET", "/api/search?q=boat%22%20OR%20x", adult))["works"]), std::vector<int64_t>{})
      << "OR is a word to match, not an operator";
  // The quotes are dropped and the word between them is searched as usual.
  EXPECT_EQ(ids(json(serve("GET", "/api/search?q=%22party%22", adult))["works"]), std::vector<int64_t>{party});
}

// A person is found by part of the name, provided that the viewer may see at least one title the
// person is credited on. The same rule governs the person's page.
TEST_F(Browse, PeopleAreFoundByTheirNameTakenLiterally) {
  const int64_t shown = film("Shown"), hidden = film("Hidden", "adults");
  ASSERT_TRUE(server::writeAges(app));
  auto person = [&](const std::string& name, int64_t on) {
    int64_t p = exec("INSERT INTO people(name) VALUES (?)", name);
    exec("INSERT INTO credits(person_id, work_id, role) VALUES (?, ?, 'cast')", p, on);
    return p;
  };
  // "%" and "_" are wildcards in SQL LIKE and the backslash is a common escape character. Taken as
  // wildcards, "%" or "_" would bring up all five names; taken literally, each finds the one name
  // that contains it.
  const int64_t percent = person("100% Real", shown), under = person("Jean_Luc", shown), slash = person("A\\B", shown);
  const int64_t plain = person("Plain Name", shown), adultsOnly = person("Night Actor", hidden);
  server::User adult = user("adult");
  server::User kid = user("kid", adult.id, true);
  auto found = [&](const std::string& q, const server::User& u) {
    std::vector<int64_t> out;
    for (const auto& p : server::searchPeople(app, q, &u)) out.push_back(p.id);
    return out;
  };
  EXPECT_EQ(found("%", adult), std::vector<int64_t>{percent});
  EXPECT_EQ(found("_", adult), std::vector<int64_t>{under});
  EXPECT_EQ(found("\\", adult), std::vector<int64_t>{slash});
  EXPECT_EQ(found("plain", adult), std::vector<int64_t>{plain});
  EXPECT_EQ(found("night", adult), std::vector<int64_t>{adultsOnly});
  EXPECT_TRUE(found("night", kid).empty()) << "credited only on a title the profile may not see";
  // %25 is the escaped "%". It has no word to look for among the titles, but it is still part of a
  // person's name, so the people are searched all the same.
  base::Json q = json(serve("GET", "/api/search?q=%25", adult));
  EXPECT_EQ(q["works"], base::Json::array()) << "punctuation holds no word";
  EXPECT_EQ(q["people"].size(), 1u);
  // Compared as text, which also fixes the order of the members and shows that an empty role is
  // still written out.
  EXPECT_EQ(q["people"][0].dump(), fmt::format(R"({{"id":{},"name":"100% Real","role":""}})", percent));

  // The person's page.
  const int64_t older = film("Older");
  exec("UPDATE works SET year = 1990 WHERE id = ?", older);
  exec("UPDATE works SET year = 2020 WHERE id = ?", shown);
  // With the earlier cast credit, this person now has two credits on "Shown" and one on "Older".
  // The page must fold the two into a single title.
  exec("INSERT INTO credits(person_id, work_id, role) VALUES (?, ?, 'cast'), (?, ?, 'director')", plain, older, plain,
       shown);
  base::Json page = json(serve("GET", fmt::format("/api/people/{}", plain), adult));
  EXPECT_EQ(ids(page["works"]), (std::vector<int64_t>{shown, older})) << "each title once, newest first";
  EXPECT_EQ(page["hashes"], base::Json::object());
  // A person hidden from the profile, an unknown id and an id that is no number get the same
  // answer, so a Kids profile cannot tell that the first one exists.
  for (const auto& [path, who] : std::vector<std::pair<std::string, const server::User*>>{
           {fmt::format("/api/people/{}", adultsOnly), &kid},
           {"/api/people/999999", &adult},
           {"/api/people/abc", &adult}}) {
    auto w = serve("GET", path, *who);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(json(w)["error"], "not found") << path;
  }
  EXPECT_EQ(serve("GET", fmt::format("/api/people/{}", adultsOnly), adult).status, 200);
  // The file is reached from the film through its child work, that work's slot and the slot's
  // copy. With passes_done at 0 it no longer counts as playable, and the person's only title drops
  // out even for the adult.
  exec("UPDATE media SET passes_done = 0 WHERE id = (SELECT copy FROM slots s JOIN works e ON e.id = s.episode_id "
       "WHERE e.parent_id = ?)",
       hidden);
  EXPECT_EQ(serve("GET", fmt::format("/api/people/{}", adultsOnly), adult).status, 404) << "only unplayable titles";
}

// Adds worlds held in memory to the browsing fixture. Tests add groups to the shared FakeGroups
// object, and both the listing of worlds and the lookup of a single one read from it.
class Worlds : public Browse {
 protected:
  void SetUp() override {
    Browse::SetUp();
    groups = std::make_shared<cattest::FakeGroups>();
    server::setGroupSource(app, groups);
    // The lambda holds its own shared_ptr to the same object, so groups that a test adds after
    // SetUp are found too. An id that is not among the worlds gives nullopt, which the route
    // answers with 404.
    server::setWorldLoader(app, [g = groups](server::App& a, int64_t id) -> std::optional<server::WorldGroup> {
      for (const auto& w : g->loadGroups(a, "WHERE world = 1", {}))
        if (w.id == id) return server::WorldGroup{w.id, w.name, w.world, w.style, w.audience};
      return std::nullopt;
    });
  }
  // A film rated as given, with a backdrop.
  int64_t rated(const std::string& name, double rating, bool backdrop = true) {
    // The backdrop can be left out because a tile draws its pictures only from titles that have
    // one.
    int64_t id = film(name);
    exec("UPDATE works SET rating = ? WHERE id = ?", rating, id);
    if (backdrop) seed.art("work", id, "backdrop");
    return id;
  }
  std::shared_ptr<cattest::FakeGroups> groups;
};

TEST_F(Worlds, TilesAndWhoMayEnter) {
  std::vector<int64_t> sea;
  // The ratings run 0 to 5 twice, so "Sea 5" and "Sea 11" are the best. "Sea 11" has no backdrop,
  // which leaves "Sea 5" as the film whose picture must lead the tile.
  for (int i = 0; i < 12; ++i) sea.push_back(rated(fmt::format("Sea {}", i), i % 6, i != 11));
  const int64_t series = seed.series(1, 1, std::nullopt, "all", {}, "Sea Series").title;
  exec("UPDATE works SET rating = 5 WHERE id = ?", series);
  seed.art("work", series, "backdrop");
  std::vector<int64_t> seaAll = sea;
  seaAll.push_back(series);
  std::vector<int64_t> night = {rated("N1", 1), rated("N2", 1), rated("N3", 1), rated("N4", 1)};
  std::vector<int64_t> small = {rated("S1", 1), rated("S2", 1), rated("S3", 1)};
  // The positions are deliberately not in id order: Night (8) stands at 1, Sea (7) at 2 and Small
  // (9) at 3.
  groups->add({.id = 7, .name = "Sea", .style = "ocean", .audience = "all", .worldPos = 2}, seaAll);
  groups->add({.id = 8, .name = "Night", .audience = "adults", .worldPos = 1}, night);
  groups->add({.id = 9, .name = "Small", .audience = "all", .worldPos = 3}, small);
  // Their rows, which a session inside a world refers to.
  exec("INSERT INTO groups(id, name, world, created_at) VALUES (7, 'Sea', 1, 0), (8, 'Night', 1, 0), (9, 'Small', 1, 0)");
  ASSERT_TRUE(server::writeAges(app));
  server::User adult = user("adult");
  server::User kid = user("kid", adult.id, true);

  auto tiles = server::worldTiles(app, adult);
  // The adult gets Night with 4 titles and Sea with 13, so four titles are enough for a tile.
  ASSERT_EQ(tiles.size(), 2u) << "a world of 3 titles has no tile";
  EXPECT_EQ(tiles[0].id, 8) << "by world_pos";
  EXPECT_EQ(tiles[1].count, 13);
  // Twelve of the thirteen titles have a backdrop, eleven films and the series, but a tile takes
  // five at most.
  EXPECT_EQ(tiles[1].backdrops.size(), 5u);
  // Films first, best rated first (ties by id): the 5-star series comes after every film.
  int64_t first = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT id FROM artwork WHERE owner_id = ? AND kind = 'backdrop'", sea[5]).scan(first));
  EXPECT_EQ(tiles[1].backdrops.front(), first);
  base::Json j = base::Json(tiles[1]);
  EXPECT_EQ(j["style"], "ocean");
  // An empty style is left out of the JSON altogether, not written as an empty text.
  EXPECT_FALSE(base::Json(tiles[0]).contains("style"));
  auto kids = server::worldTiles(app, kid);
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].id, 7) << "no tile of an adults world for a Kids profile";

  // Entering and leaving through a real session.
  auto token = server::createSession(app, adult.id);
  ASSERT_TRUE(token);
  // The choice is kept on the session's row, so this request has to carry a real token. Small has
  // no tile, but its id is accepted.
  auto entered = serve("PUT", "/api/me/world", adult, R"({"id":9})", *token);
  ASSERT_EQ(entered.status, 200) << entered.body;
  base::Json in = json(entered);
  EXPECT_EQ(in["world"], 9) << "a world without a tile can be entered";
  // The list of tiles is sent only on leaving, when the viewer is back where worlds are chosen. On
  // entering, the new status comes along instead.
  EXPECT_FALSE(in.contains("worlds"));
  EXPECT_EQ(in["status"]["user"]["world"]["name"], "Small");
  int64_t stored = 0;
  // The table holds the hash of the token and not the token itself, so the row must be looked up
  // by tokenHash.
  ASSERT_TRUE(app.db->queryRow("SELECT world FROM sessions WHERE token = ?", server::tokenHash(*token)).scan(stored));
  EXPECT_EQ(stored, 9);
  // The id 0 means leaving. The answer then has a null world and the adult's two tiles.
  base::Json out = json(serve("PUT", "/api/me/world", adult, R"({"id":0})", *token));
  EXPECT_TRUE(out["world"].is_null());
  EXPECT_EQ(out["worlds"].size(), 2u);
  // A Kids profile asking for an adults world gets the same 404 as anyone asking for a world that
  // does not exist.
  for (const auto& [body, who] : std::vector<std::pair<std::string, const server::User*>>{
           {R"({"id":8})", &kid}, {R"({"id":12345})", &adult}}) {
    auto w = serve("PUT", "/api/me/world", *who, body, *token);
    EXPECT_EQ(w.status, 404) << body;
    EXPECT_EQ(json(w)["error"], "not found");
  }
  EXPECT_EQ(serve("PUT", "/api/me/world", adult, "{not json", *token).status, 400);
  int64_t still = -1;
  // A session outside any world may hold NULL, which is read as 0 here. The starting value of -1
  // keeps a row that was never read from looking like that.
  ASSERT_TRUE(app.db->queryRow("SELECT COALESCE(world, 0) FROM sessions WHERE token = ?", server::tokenHash(*token))
                  .scan(still));
  EXPECT_EQ(still, 0) << "a refused world leaves the session unchanged";
}

// A world marked apart hides its titles from everyone outside it, and the people credited only
// there with them. Inside, the view is reversed and just the world's titles remain.
TEST_F(Worlds, AnApartWorldsTitlesStayInside) {
  const int64_t open = film("Open Harbour"), apart = film("Apart Harbour");
  int64_t p = exec("INSERT INTO people(name) VALUES ('Apart Person')");
  exec("INSERT INTO credits(person_id, work_id, role) VALUES (?, ?, 'cast')", p, apart);
  groups->add({.id = 3, .name = "Apart", .apart = true, .audience = "all"}, {apart});
  server::User adult = user("adult");
  EXPECT_EQ(list(&adult, ""), std::vector<int64_t>{open});
  EXPECT_EQ(server::searchTitles(app, "harbour", &adult), std::vector<int64_t>{open});
  EXPECT_TRUE(server::searchPeople(app, "apart", &adult).empty());
  EXPECT_EQ(serve("GET", fmt::format("/api/people/{}", p), adult).status, 404);
  server::User inside = adult;
  // Being inside is a property of the user object, so setting it on a copy is enough and no
  // session is involved. The lists change at once without the clock moving, so the world is part
  // of what a kept list is stored under.
  inside.world = server::WorldRef{3, "Apart", ""};
  EXPECT_EQ(list(&inside, ""), std::vector<int64_t>{apart}) << "inside, the world's titles only";
  EXPECT_EQ(server::searchTitles(app, "harbour", &inside), std::vector<int64_t>{apart});
}

// A numbering can be chosen only if the cut offers it, and it is tied to the choice of cut:
// choosing a cut, even the same one again, goes back to "aired".
TEST_F(Browse, TheViewersChoiceOfCutAndNumbering) {
  cattest::Series s = seed.series(2, 2, std::nullopt, "all");
  const int64_t layout = exec("INSERT INTO layouts(cut_id, origin, ext_id, name, type) VALUES (?, 'tmdb', 'a', 'All', 2)",
                              s.cut);
  // All episodes go into a single part, numbered from 1 in the order they were seeded.
  for (size_t i = 0; i < s.episodes.size(); ++i)
    exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", layout, int64_t(i + 1),
         s.episodes[i]);
  server::User u = user("u");
  auto put = [&](const std::string& what, const std::string& body) {
    return serve("PUT", fmt::format("/api/works/{}/{}", s.title, what), u, body);
  };
  auto refused = put("layout", fmt::format(R"({{"layout":"{}"}})", layout));
  EXPECT_EQ(refused.status, 400) << "a layout the cut does not offer";
  EXPECT_EQ(json(refused)["error"], "this layout is not offered for this series");
  // layouts_offered is a JSON array of texts, so a layout with id 5 is stored as ["5"]. Without
  // the CAST it would hold the number 5.
  exec("UPDATE cuts SET layouts_offered = json_array(CAST(? AS TEXT)) WHERE id = ?", layout, s.cut);
  // The UPDATE goes past the server, which may still keep what it read for this cut. Dropping the
  // entries under the cut's prefix makes the next request see the new offer.
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::viewerLayout(app, &u, s.cut)->id, "aired");
  EXPECT_EQ(json(put("layout", fmt::format(R"({{"layout":"{}"}})", layout))), base::Json({{"ok", true}}));
  EXPECT_EQ(server::viewerLayout(app, &u, s.cut)->id, std::to_string(layout));
  // Neither 0 nor an unknown cut stands for a default here; both are refused.
  EXPECT_EQ(put("cut", R"({"cut":0})").status, 400);
  EXPECT_EQ(json(put("cut", R"({"cut":999})"))["error"], "this cut has nothing to play");
  EXPECT_EQ(put("cut", fmt::format(R"({{"cut":{}}})", s.cut)).status, 200);
  EXPECT_EQ(server::viewerLayout(app, &u, s.cut)->id, "aired") << "choosing a cut resets the numbering";
  // The layout's id must be sent as a text, even though it is made of digits.
  EXPECT_EQ(put("layout", R"({"layout":7})").status, 400) << "not a text";
}

}  // namespace
