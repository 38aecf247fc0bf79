// The preview of an import (proposals, counters, lists, collections) over a seeded library
// and a read made in the test, and the validation of the administrator's choices.
#include <gtest/gtest.h>

#include "http/api.h"
#include "base/jsonvalue.h"
#include "server/import/detail/import.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::JfChoice;
using server::JfItem;

// Made anew in each test as a plain object, so no rows carry over from one test to the next.
struct Fixture {
  brindel::testing::TempApp t{"jfpreview"};
  cattest::Seed seed{*t.app->db};
  int64_t source = seed.source("/srv/lib");

  // Without a parent the user is an account; with one it is a profile of that account. The new
  // row's id is returned.
  int64_t user(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    return seed.exec("INSERT INTO users(username, name, role, created_at, parent_id) VALUES (?, ?, 'user', 0, ?)", name,
                     name, parent);
  }
  void at(int64_t media, const std::string& path) {
    std::string fp;
    ASSERT_TRUE(t.app->db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp));
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
              path, fp);
  }
  // SQLite counts the rows changed on a connection since it was opened, so two equal readings mean
  // that nothing was written through it in between.
  int64_t changes() {
    int64_t n = 0;
    EXPECT_TRUE(t.app->db->queryRow("SELECT total_changes()").scan(n));
    return n;
  }
};

// The size is 0 while the library's files have size 1, so a match by name and size cannot stand in
// for one by path.
JfItem movie(std::string id, std::string name, std::string path, std::string tmdb = "") {
  JfItem it{.id = std::move(id), .type = "Movie", .name = std::move(name), .paths = {std::move(path)}, .sizes = {0}};
  it.tmdb = std::move(tmdb);
  return it;
}

TEST(ImportPreview, ProposalsCountersListsAndCollections) {
  Fixture f;
  const int64_t anna = f.user("anna");
  const int64_t annaKid = f.user("zevo", anna);  // a profile's name proposes nothing
  const int64_t linked = f.user("linked");
  const int64_t gone = f.user("gone");
  auto heat = f.seed.film(std::nullopt, std::nullopt, "Heat");
  f.at(heat.media, "/srv/lib/films/Heat (1995)/Heat.mkv");
  f.seed.exec("UPDATE works SET tmdb_id = 949 WHERE id = ?", heat.title);
  const int64_t loose = f.seed.media();
  f.at(loose, "/srv/lib/films/Loose/Loose.mkv");  // found, unidentified, no ids: waiting
  const int64_t known = f.seed.media();
  f.at(known, "/srv/lib/films/Known/Known.mkv");  // found, unidentified, Jellyfin has ids: identified
  f.seed.exec("INSERT INTO groups(name, created_at) VALUES ('Crime Classics', 0)");
  f.seed.exec("INSERT INTO groups(name, tmdb_collection, created_at) VALUES ('Other name', 10, 0)");
  // Three links to tell apart: j-off to a live user, j-gone to one deleted below, and j-new on
  // another server id than "srv", which must not count for this read.
  f.seed.exec("INSERT INTO jellyfin_links(server_id, jellyfin_user, user_id) VALUES ('srv', 'j-off', ?), "
              "('srv', 'j-gone', ?), ('elsewhere', 'j-new', ?)",
              linked, gone, linked);
  // Deleted after the link is made, so j-gone must not be offered this user; it falls back to its
  // name, Anna, and merges into anna with linked 0.
  f.seed.exec("DELETE FROM users WHERE id = ?", gone);

  server::JfRaw raw;
  raw.info = {"srv", "Home", "10.9.1"};
  raw.lang = "fr";
  auto add = [&](JfItem it) { raw.items[it.id] = it; };
  add(movie("heat", "Heat", "/media/films/Heat (1995)/Heat.mkv"));
  add(movie("loose", "Loose", "/media/films/Loose/Loose.mkv"));
  add(movie("known", "Known", "/media/films/Known/Known.mkv", "555"));
  add(movie("gone", "Gone", "/media/films/Gone/Gone.mkv"));
  add(movie("unseen", "Unseen", "/media/films/Unseen/Unseen.mkv"));  // in no data, no collection
  add({.id = "show", .type = "Series", .name = "Show"});
  raw.users = {{.id = "j-off", .name = "Off", .disabled = true},
               {.id = "j-gone", .name = "Anna"},
               {.id = "j-zevo", .name = "Zevo"},
               {.id = "j-new", .name = "Newcomer", .image = true},
               {.id = "j-skip", .name = "Sleeper", .disabled = true}};
  raw.data["j-new"] = {{"heat", {.played = true}},
                       {"gone", {.pos = 10}},
                       {"loose", {.pos = 5, .fav = true}},
                       {"show", {.played = true, .pos = 3, .fav = true}}};
  raw.data["j-gone"] = {{"gone", {.played = true}}};
  raw.collections = {{"c1", "crime classics", 0, {"heat", "gone"}},
                     {"c2", "Saga", 10, {"known"}},
                     {"c3", "New", 11, {}}};

  const int64_t before = f.changes();
  const server::JfPreview p = server::buildPreview(*f.t.app, raw, std::nullopt);
  EXPECT_EQ(f.changes(), before);  // the preview writes nothing

  EXPECT_TRUE(p.guessed);
  ASSERT_EQ(p.rules.size(), 1u);
  // Heat, Loose and Known vote for the pair; Gone and Unseen have no counterpart in the library
  // and give no vote.
  EXPECT_EQ(p.rules[0], (server::JfRule{"/media", "/srv/lib", 3}));
  ASSERT_EQ(p.users.size(), 5u);
  struct Want {
    const char* action;
    int64_t target, linked;
  };
  // In the order of raw.users. A link outweighs the disabled flag, so j-off is merged while
  // j-skip, disabled and without a link, is skipped. j-zevo is new because the one user of that
  // name is a profile.
  const Want want[] = {{"merge", linked, linked}, {"merge", anna, 0}, {"new", 0, 0}, {"new", 0, 0}, {"skip", 0, 0}};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(p.users[i].id);
    EXPECT_EQ(p.users[i].action, want[i].action);
    EXPECT_EQ(p.users[i].target, want[i].target);
    EXPECT_EQ(p.users[i].linked, want[i].linked);
    EXPECT_EQ(p.users[i].username, p.users[i].name);
  }
  const server::JfPlan& n = p.users[3];
  // Played is heat. Resume is gone and loose, and loose counts as found since its file is there.
  // Favourites are loose and show, with none found: for a favourite the file of loose is not
  // enough without a title.
  EXPECT_EQ(std::tuple(n.played, n.playedFound, n.resume, n.resumeFound, n.favs, n.favsFound),
            std::tuple(1, 1, 2, 1, 2, 0));  // the series counts among favourites only

  ASSERT_EQ(p.brindel.size(), 3u);  // each account followed by its profiles
  EXPECT_EQ(p.brindel[0].id, anna);
  EXPECT_EQ(p.brindel[1].id, annaKid);
  EXPECT_EQ(p.brindel[1].account, anna);
  EXPECT_EQ(p.brindel[2].id, linked);

  // The first meets a group whose name differs in case, the second a group with another name but
  // the same TMDB collection 10; New has neither.
  ASSERT_EQ(p.collections.size(), 3u);
  EXPECT_TRUE(p.collections[0].exists);  // by name
  EXPECT_EQ(p.collections[0].found, 1);
  EXPECT_TRUE(p.collections[1].exists);  // by TMDB collection
  EXPECT_FALSE(p.collections[2].exists);

  // heat, gone, loose, show (data) and known (a collection); unseen does not matter.
  EXPECT_EQ(p.items, 5);
  // Heat, Loose and Known, though the guessed rule had to move their paths. Loose is also the one
  // waiting, so the counters overlap: 3 found and 2 not found make the 5 items.
  EXPECT_EQ(p.byPath, 3);
  EXPECT_EQ(p.waiting, 1);
  EXPECT_EQ(p.notFound, 2);  // gone, show
  // Known is left out although it has no title yet: its TMDB id 555 lets it be identified, which
  // is counted below.
  ASSERT_EQ(p.missing.size(), 3u);
  EXPECT_EQ(p.missing[0].title, "Gone");
  EXPECT_EQ(p.missing[0].users, 2);
  EXPECT_EQ(p.missing[1].title, "Loose");
  EXPECT_EQ(p.missing[1].reason, "unidentified");
  EXPECT_EQ(p.missing[2].title, "Show");
  EXPECT_EQ(p.identify.movies, 1);  // known: the ids would place it
  EXPECT_TRUE(p.identify.disagree.empty());

  const base::Json j = server::jfPreviewJSON(p);
  // Empty lists must still be written as arrays, while a country that was not set is left out
  // altogether.
  EXPECT_TRUE(j.at("check").is_array());
  EXPECT_TRUE(j.at("identify").at("disagree").is_array());
  EXPECT_EQ(j.at("lang"), "fr");
  EXPECT_FALSE(j.contains("country"));
}

TEST(ImportPreview, ListsKeepAThousandAndCountersAll) {
  Fixture f;
  server::JfRaw raw;
  raw.users = {{.id = "j", .name = "J"}};
  for (int i = 0; i < 1500; ++i) {
    // Starting at 1000 keeps the numbers at four digits, 1000 to 2499, so the order of the text is
    // the order of the numbers and the thousand kept end at Film 1999.
    const std::string id = "m" + std::to_string(1000 + i);
    raw.items[id] = movie(id, "Film " + std::to_string(1000 + i), "/nowhere/" + id + ".mkv");
    raw.data["j"][id] = {.played = true};
  }
  const server::JfPreview p = server::buildPreview(*f.t.app, raw, std::vector<server::JfRule>{});
  EXPECT_FALSE(p.guessed);
  EXPECT_TRUE(p.rules.empty());
  EXPECT_EQ(p.notFound + p.waiting, 1500);
  ASSERT_EQ(p.missing.size(), 1000u);
  EXPECT_EQ(p.missing.front().title, "Film 1000");
  EXPECT_EQ(p.missing.back().title, "Film 1999");
  EXPECT_EQ(p.users[0].played, 1500);
}

TEST(ImportPreview, ChoicesAreValidated) {
  Fixture f;
  const int64_t anna = f.user("anna");
  const int64_t kid = f.user("kid", anna);
  server::JfRaw raw;
  raw.users = {{.id = "a", .name = "Alpha"}, {.id = "b", .name = "Bravo"}};
  auto ch = [](std::string id, std::string action, std::string parent = "", int64_t target = 0,
               std::string username = "") { return JfChoice{std::move(id), std::move(action), std::move(parent), target, std::move(username)}; };
  struct Case {
    const char* what;
    std::vector<JfChoice> choices;
    int status;  // 0: accepted
    std::string message;
  };
  const std::string longName(129, 'n');
  // A username is trimmed and compared without regard to case, so "Tom" and "tom " clash with 409;
  // the other refusals are 400. In a parent, u: points to a Brindel user and jf: to another user
  // of this import, who must end up as an account: new, or merged into an account. A user without
  // a choice is skipped and cannot be a parent. The parent's own choice may come later in the
  // list.
  const Case cases[] = {
      {"two new", {ch("a", "new", "", 0, "Tom"), ch("b", "new", "", 0, "tom ")}, 409, "this username is taken already: tom"},
      {"an existing name", {ch("a", "new", "", 0, " ANNA")}, 409, "this username is taken already: ANNA"},
      {"too short: the Jellyfin name", {ch("a", "new", "", 0, "x")}, 400, "a username needs at least 2 characters: Alpha"},
      {"too long to sign in", {ch("a", "new", "", 0, longName)}, 400, "a username is at most 128 characters: Alpha"},
      {"merge into the gone", {ch("a", "merge", "", 999)}, 400, "the Brindel user to merge into is gone: Alpha"},
      {"a profile of a profile", {ch("a", "profile", "u:" + std::to_string(kid))}, 400,
       "a profile belongs to an Brindel account: Alpha"},
      {"a profile of nobody", {ch("a", "profile", "u:x")}, 400, "a profile belongs to an Brindel account: Alpha"},
      {"no prefix", {ch("a", "profile", "12")}, 400, "choose the account it is a profile of: Alpha"},
      {"jf: a merge into a profile", {ch("a", "profile", "jf:b"), ch("b", "merge", "", kid)}, 400,
       "a profile belongs to an account: choose one that is imported as an account"},
      {"jf: a skipped user", {ch("a", "profile", "jf:b")}, 400,
       "a profile belongs to an account: choose one that is imported as an account"},
      {"invalid", {ch("a", "adopt")}, 400, "invalid choice"},
      {"jf: a new one", {ch("a", "profile", "jf:b"), ch("b", "new", "", 0, "bravo")}, 0, ""},
      {"jf: a merge into an account", {ch("a", "profile", "jf:b"), ch("b", "merge", "", anna)}, 0, ""},
      {"a profile of an account, the later choice wins", {ch("a", "adopt"), ch("a", "profile", "u:" + std::to_string(anna))}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = server::jfValidate(*f.t.app, raw, c.choices);
    if (c.status == 0) {
      ASSERT_TRUE(r) << r.error().message();
      // A user without a choice comes back as "skip". When the second choice is for b its own
      // action is expected; in the last case both choices are for a, so b is skipped.
      EXPECT_EQ(r->at("b").action, c.choices.size() > 1 && c.choices[1].id == "b" ? c.choices[1].action : "skip");
      continue;
    }
    ASSERT_FALSE(r);
    auto api = http::asApiError(r.error());
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->msg, c.message);
  }
  // A profile leads to its account, an account to itself, and an unknown id comes back unchanged.
  EXPECT_EQ(server::accountOf(*f.t.app, kid), anna);
  EXPECT_EQ(server::accountOf(*f.t.app, anna), anna);
  EXPECT_EQ(server::accountOf(*f.t.app, 999), 999);
  // A three-letter code is turned into the two-letter one; an empty or undetermined language gives
  // no entry rather than an empty one.
  EXPECT_EQ(server::jfLangs("fre"), std::vector<std::string>{"fr"});
  EXPECT_TRUE(server::jfLangs("").empty());
  EXPECT_TRUE(server::jfLangs("und").empty());
}

}  // namespace
