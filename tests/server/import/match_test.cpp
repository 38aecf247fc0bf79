// Matching a Jellyfin read to a seeded library: files by path, case, rule, name and size;
// titles and episodes by their ids; guessed rules; labels.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/import/detail/import.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using server::JfItem;
using server::JfRule;

// A library of files under /srv/lib, seeded through the catalog's seed.
struct Lib {
  // The order of the fields matters: seed is built on the app's database and source is inserted
  // through seed, so each needs the one above it first.
  brindel::testing::TempApp t{"jfmatch"};
  cattest::Seed seed{*t.app->db};
  int64_t source = seed.source("/srv/lib");

  // The media's file at a path with a size.
  void at(int64_t media, const std::string& path, int64_t size = 1) {
    // The file row is tied to its media by the fingerprint, so that is read back first. A failed
    // assertion returns from this helper alone and the test goes on.
    std::string fp;
    ASSERT_TRUE(t.app->db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp));
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source,
              path, fp, size);
  }
  void ids(int64_t work, std::optional<int64_t> tmdb, std::optional<std::string> imdb) {
    seed.exec("UPDATE works SET tmdb_id = ?, imdb_id = ? WHERE id = ?", tmdb, imdb, work);
  }
};

JfItem movie(std::string id, std::vector<std::string> paths, std::vector<int64_t> sizes = {}, std::string tmdb = "",
             std::string imdb = "") {
  JfItem it{.id = std::move(id), .type = "Movie", .name = "M", .paths = std::move(paths)};
  // One size goes with each path, so an absent list becomes as many zeros as there are paths: one
  // path gives {0}. The count is taken from it.paths, because the parameter has been moved from by
  // now.
  it.sizes = sizes.empty() ? std::vector<int64_t>(it.paths.size(), 0) : sizes;
  it.tmdb = std::move(tmdb);
  it.imdb = std::move(imdb);
  return it;
}

TEST(ImportMatch, FilmsByPathCaseRuleNameAndIds) {
  Lib l;
  auto a = l.seed.film(std::nullopt, std::nullopt, "A");
  l.at(a.media, "/srv/lib/films/A (2000)/A.mkv");
  auto named = l.seed.film(std::nullopt, std::nullopt, "Named");
  l.at(named.media, "/srv/lib/other/Named.mkv", 777);
  const int64_t loose = l.seed.media();  // found, placed on nothing
  l.at(loose, "/srv/lib/films/Loose.mkv");
  const int64_t up = l.seed.media(), low = l.seed.media();  // one path in two cases
  l.at(up, "/srv/lib/x/Dup.mkv");
  l.at(low, "/srv/lib/x/dup.mkv");
  auto byTmdb = l.seed.film(std::nullopt, std::nullopt, "ByTmdb");
  l.ids(byTmdb.title, 100, std::nullopt);
  auto byImdb = l.seed.film(std::nullopt, std::nullopt, "ByImdb");
  l.ids(byImdb.title, std::nullopt, "tt2");
  const int64_t silent = l.seed.title("movie");  // known by id, played by nothing
  l.ids(silent, 300, std::nullopt);

  const server::BrLib lib = server::loadLib(*l.t.app);
  const server::JfRaw raw;
  // The first rule fits none of the cases, so a match shows that the search goes on to the second.
  // That one mixes backslashes, case and a closing separator: C:\Media\films\A (2000)\A.mkv
  // becomes /srv/lib/films/A (2000)/A.mkv.
  const std::vector<JfRule> rules{{"/other/", "/srv/nowhere"}, {"C:\\media\\", "/srv/lib/"}};
  struct Case {
    const char* what;
    JfItem item;
    int64_t media, work;
    const char* how;
    const char* reason;
  };
  // A media without a title still counts as found: how is "path", work is 0 and the reason is
  // "unidentified". When the path fails the ids are tried, and an unknown TMDB id such as 999 does
  // not stop the IMDb one. A title that nothing plays gives a work with media 0.
  const Case cases[] = {
      {"the same path", movie("1", {"/srv/lib/films/A (2000)/A.mkv"}), a.media, a.title, "path", ""},
      {"backslashes", movie("2", {"\\srv\\lib\\films\\A (2000)\\A.mkv"}), a.media, a.title, "path", ""},
      {"another case, unique", movie("3", {"/SRV/lib/films/a (2000)/a.MKV"}), a.media, a.title, "path", ""},
      {"through the second rule", movie("4", {"C:\\Media\\films\\A (2000)\\A.mkv"}), a.media, a.title, "moved", ""},
      {"the stored exact form of two", movie("5", {"/srv/lib/x/dup.mkv"}), low, 0, "path", "unidentified"},
      {"a third case of two", movie("6", {"/srv/lib/x/DUP.mkv"}), 0, 0, "", "missing"},
      {"by name and size", movie("7", {"/mnt/old/named.mkv"}, {777}), named.media, named.title, "name", ""},
      {"name without size", movie("8", {"/mnt/old/Named.mkv"}), 0, 0, "", "missing"},
      {"placed on nothing", movie("9", {"/srv/lib/films/Loose.mkv"}), loose, 0, "path", "unidentified"},
      {"by TMDB id", movie("10", {"/gone.mkv"}, {}, "100"), byTmdb.media, byTmdb.title, "tmdb", ""},
      {"by IMDb id", movie("11", {}, {}, "999", "tt2"), byImdb.media, byImdb.title, "imdb", ""},
      {"by id, nothing plays it", movie("12", {}, {}, "300"), 0, silent, "tmdb", ""},
      {"TVDB only", [] { auto m = movie("13", {"/gone.mkv"}); m.tvdb = "5"; return m; }(), 0, 0, "", "tvdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const server::JfMatch m = lib.match(raw, c.item, rules);
    EXPECT_EQ(m.media, c.media);
    EXPECT_EQ(m.work, c.work);
    EXPECT_EQ(m.how, c.how);
    EXPECT_EQ(m.reason, c.reason);
    EXPECT_FALSE(m.check);
  }
}

TEST(ImportMatch, SeriesAndEpisodesByIdsFoldersAndNumbering) {
  Lib l;
  auto lost = l.seed.series(1, 2, std::nullopt, std::nullopt, {}, "Lost Roads");
  l.ids(lost.title, 900, std::nullopt);
  // With another episode order the same season and number may mean another episode. That is why
  // e-lost expects check to be true, and e-other, whose series keeps its order, false.
  l.seed.exec("UPDATE works SET ep_order = 'dvd' WHERE id = ?", lost.title);
  auto other = l.seed.series(1, 1, std::nullopt, std::nullopt, {}, "Other");
  l.ids(other.title, std::nullopt, "tt9");
  auto folder = l.seed.series(1, 1, std::nullopt, std::nullopt, {}, "Folder");
  // The file lies two levels below the series folder. The item s-folder gives that folder with
  // backslashes, in another case and with a closing separator, and must still lead to this series.
  l.at(folder.media[0], "/srv/lib/Shows/Folder/S01/e1.mkv");

  server::JfRaw raw;
  // Items are keyed by id, because an episode reaches its series through seriesID; a second item
  // with the same id would replace the first.
  auto add = [&](JfItem it) { raw.items[it.id] = it; };
  add({.id = "s-lost", .type = "Series", .name = "Lost Roads", .tmdb = "900"});
  add({.id = "s-other", .type = "Series", .name = "Other", .imdb = "tt9"});
  add({.id = "s-folder", .type = "Series", .name = "Folder", .paths = {"\\SRV\\lib\\shows\\folder\\"}});
  add({.id = "s-tvdb", .type = "Series", .name = "T", .tvdb = "77"});
  // No path and no ids are set, so an episode can be placed through its series and its numbers
  // alone.
  auto ep = [](std::string id, std::string series, int s, int e) {
    return JfItem{.id = std::move(id), .type = "Episode", .seriesID = std::move(series), .season = s, .episode = e};
  };
  add(ep("e-lost", "s-lost", 1, 2));
  add(ep("e-other", "s-other", 1, 1));
  add(ep("e-none", "s-other", 3, 9));
  add(ep("e-tvdb", "s-tvdb", 1, 1));
  const server::BrLib lib = server::loadLib(*l.t.app);
  struct Case {
    const char* id;
    int64_t media, work;
    const char* how;
    bool check;
    const char* reason;
  };
  // A series match has media 0. An episode takes over how its series was found, so e-other reports
  // "imdb". The failures differ: the series of e-none is known but has no episode 9 in season 3,
  // hence "missing", while e-tvdb takes over the reason of a series that could not be placed.
  const Case cases[] = {
      {"s-lost", 0, lost.title, "tmdb", false, ""},
      {"s-other", 0, other.title, "imdb", false, ""},
      {"s-folder", 0, folder.title, "path", false, ""},
      {"s-tvdb", 0, 0, "", false, "tvdb"},
      {"e-lost", lost.media[1], lost.episodes[1], "tmdb", true, ""},
      {"e-other", other.media[0], other.episodes[0], "imdb", false, ""},
      {"e-none", 0, 0, "", false, "missing"},
      {"e-tvdb", 0, 0, "", false, "tvdb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const server::JfMatch m = lib.match(raw, raw.items.at(c.id), {});
    EXPECT_EQ(m.media, c.media);
    EXPECT_EQ(m.work, c.work);
    EXPECT_EQ(m.how, c.how);
    EXPECT_EQ(m.check, c.check);
    EXPECT_EQ(m.reason, c.reason);
  }
}

TEST(ImportMatch, RulesAreGuessedFromFilesBothSidesHold) {
  Lib l;
  auto file = [&](const std::string& path) { l.at(l.seed.media(), path); };
  file("/srv/lib/films/A (2000)/A.mkv");
  file("/srv/lib/films/B (2001)/B.mkv");
  file("/srv/lib/shows/X/x1.mkv");
  file("/srv/lib/dup/same.mkv");
  file("/other/dup/same.mkv");
  const server::BrLib lib = server::loadLib(*l.t.app);
  // Each inner list holds the paths of one item; the items get the ids "1", "2" and so on, which
  // the lookups of "1" below rely on.
  auto raw = [](std::vector<std::vector<std::string>> paths) {
    server::JfRaw r;
    int n = 0;
    for (auto& p : paths) {
      JfItem it = movie(std::to_string(++n), p);
      r.items[it.id] = it;
    }
    return r;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> paths;
    std::vector<JfRule> rules;
  };
  // A pair is what remains of both paths once their common tail is cut, whatever its case:
  // /media/films/A (2000)/A.mkv against /srv/lib/films/A (2000)/A.mkv leaves /media and /srv/lib.
  // A path equal on both sides gives no rule. One vote is enough for a lone pair, but two pairs
  // with one vote each are both dropped. In the last case /media gets votes from items 1, 2 and 4,
  // and /a from items 3 and 4.
  const Case cases[] = {
      {"two files of one folder",
       {{"/media/films/A (2000)/A.mkv"}, {"/media/Films/b (2001)/B.mkv"}, {"/srv/lib/shows/X/x1.mkv"}},
       {{"/media", "/srv/lib", 2}}},
      {"the only pair, with one vote", {{"/media/films/A (2000)/A.mkv"}}, {{"/media", "/srv/lib", 1}}},
      {"two pairs of one vote", {{"/media/films/A (2000)/A.mkv"}, {"/mnt/shows/X/x1.mkv"}}, {}},
      {"a tail held twice votes nothing", {{"/mnt/dup/same.mkv"}}, {}},
      {"most votes first",
       {{"/media/films/A (2000)/A.mkv"}, {"/media/films/B (2001)/B.mkv"}, {"/a/shows/X/x1.mkv"},
        {"/a/shows/X/x1.mkv", "/media/films/B (2001)/B.mkv"}},
       {{"/media", "/srv/lib", 3}, {"/a", "/srv/lib", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server::guessRules(raw(c.paths), lib), c.rules);
  }
  // Absent rules are guessed; an empty list is none.
  const server::JfRaw one = raw({{"/media/films/A (2000)/A.mkv"}});
  auto guessed = server::matchAll(*l.t.app, one, std::nullopt);
  EXPECT_TRUE(guessed.guessed);
  EXPECT_EQ(guessed.rules.size(), 1u);
  EXPECT_EQ(guessed.matches.at("1").how, "moved");
  // With guessing off the path under /media reaches nothing and, having no ids to fall back on,
  // the item is missing.
  auto none = server::matchAll(*l.t.app, one, std::vector<JfRule>{});
  EXPECT_FALSE(none.guessed);
  EXPECT_TRUE(none.rules.empty());
  EXPECT_EQ(none.matches.at("1").reason, "missing");
}

TEST(ImportMatch, LabelsAndTailKeys) {
  EXPECT_EQ(server::jfTitle({.type = "Episode", .name = "Ep", .seriesName = "Lost Roads", .season = 1, .episode = 2}),
            "Lost Roads S01E02");
  // Season and episode are padded to two digits but not cut, so 123 keeps its three.
  EXPECT_EQ(server::jfTitle({.type = "Episode", .seriesName = "L", .season = 1, .episode = 123}), "L S01E123");
  EXPECT_EQ(server::jfTitle({.type = "Movie", .name = "Heat", .year = 1995}), "Heat (1995)");
  EXPECT_EQ(server::jfTitle({.type = "Movie", .name = "Heat"}), "Heat");
  EXPECT_EQ(server::jfTitle({.type = "Series", .name = "S", .year = 2000}), "S");
  // The key is the last folder and the file name in lower case, joined by a slash. A file at the
  // root keeps the slash after an empty folder, so /A.mkv and A.mkv get different keys.
  EXPECT_EQ(server::tailKey("C:\\Films\\A\\A.MKV"), "a/a.mkv");
  EXPECT_EQ(server::tailKey("/A.mkv"), "/a.mkv");
  EXPECT_EQ(server::tailKey("A.mkv"), "a.mkv");
  EXPECT_EQ(server::tailKey("/x/A.mkv"), "x/a.mkv");
}

}  // namespace
