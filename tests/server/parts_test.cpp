// Multi-part films: the part markers of names, chains found by names and runtimes, chains
// made and split by hand, and what a deletion takes from a chain.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/detail/parts.h"
#include "server/titles_fixture.h"

using namespace brindel;

namespace {

// A key is the path in lower case with the marker and what follows it cut off; a space left at its
// end goes too, while a dot or a dash stays. Two parts of one film thus meet under one key: "Film
// (1999) CD2" and "Film (1999) cd1" in the same folder both give "films/film (1999)".
TEST(PartOfName, ReadsTheLastMarkerAndTheFilmKey) {
  const struct {
    const char* path;
    // A name without a folder still gets the slash, so "Movie.2001.CD1.mkv" reads as
    // "/movie.2001.".
    const char* key;
    int part;
  } cases[] = {
      {"films/Film (1999) CD2.mkv", "films/film (1999)", 2},
      {"films/Film (1999) cd1.mkv", "films/film (1999)", 1},
      {"Movie.2001.CD1.mkv", "/movie.2001.", 1},
      {"a/Heat - Part 2.avi", "a/heat -", 2},
      {"a/Heat.pt-3.mp4", "a/heat.", 3},
      {"a/Heat [Disc 02].mkv", "a/heat []", 2},
      {"x/Le film - 1ère partie.mkv", "x/le film -", 1},
      {"x/Le film - 2e partie.mkv", "x/le film -", 2},
      {"x/Le Film 2nde partie.mkv", "x/le film", 2},
      {"x/Film (Disc 2) Part 1.mkv", "x/film (disc 2)", 1},  // the last match of the first expression
      {"x/Film 2e partie Part 1.mkv", "x/film 2e partie", 1},  // the later marker of the two
      {"x/Film Part 1 2e partie.mkv", "x/film part 1", 2},
      {"x/Film CD0.mkv", "", 0},      // a part 0 is no part
      {"x/Film CD123.mkv", "", 0},    // three digits are no marker
      {"x/FilmCD1.mkv", "", 0},       // no separator before
      {"x/Film CD1x.mkv", "", 0},     // none after
      {"x/Heat.1995.mkv", "", 0},
      {"x.d/Film CD2", "x.d/film", 2},  // a dot in the folder is no extension
  };
  for (auto& c : cases) {
    auto np = server::partOfName(c.path);
    EXPECT_EQ(np.found, c.part > 0) << c.path;
    // Rows with part 0 check the refusal alone; their empty key is not compared.
    if (!np.found) continue;
    EXPECT_EQ(np.key, c.key) << c.path;
    EXPECT_EQ(np.part, c.part) << c.path;
  }
}

// Fixture on a test library where a film gets a slot and each file starts as a copy of its own, so
// that a test sees chaining as placements merging under one copy.
class Parts : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installJobs(app);
    server::installTitleFiles(app);
    // The id is kept because file() lists its paths under this source.
    source = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/lib', 'watch', 0)");
  }
  // A film of the runtime with its slot.
  struct Film {
    libtest::Library::Made m;
    int64_t slot = 0;
  };
  // The runtime goes on the works row the slot is made for, in minutes, while file() stores
  // durations in seconds.
  Film film(int minutes) {
    Film f{title("movie"), 0};
    exec("UPDATE works SET runtime = ? WHERE id = ?", minutes, f.m.episode);
    f.slot = slot(f.m.version, f.m.episode);
    return f;
  }
  // A file of the name and minutes placed as a copy by itself in the slot.
  int64_t file(int64_t slot, const std::string& rel, double minutes, const std::string& state = "matched") {
    // A state of "manual" marks the file as identified by hand, which the search for parts must
    // respect.
    int64_t m = media(1, state);
    exec("UPDATE media SET rel_path = ?, duration = ? WHERE id = ?", rel, minutes * 60, m);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
         "/lib/" + std::to_string(files) + "/" + rel, "fp" + std::to_string(files));
    // The copy number is the file's own id, so no two files begin in the same copy. Slot 0 leaves
    // the file without a placement, for tests that need a loose file or place it themselves.
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  // The slot's copies as (copy, [files in part order]).
  std::map<int64_t, std::vector<int64_t>> copies(int64_t slot) {
    std::map<int64_t, std::vector<int64_t>> out;
    // Sorting by part within a copy makes each vector the playing order, so comparing the maps
    // checks the order as well as the membership.
    for (db::Rows& r :
         db::rowsOf(*app.db, "SELECT copy, media_id FROM placements WHERE slot_id = ? ORDER BY copy, part", slot)) {
      int64_t c = 0, m = 0;
      if (r.scan(c, m)) out[c].push_back(m);
    }
    return out;
  }
  int64_t source = 0;
};

// The lengths added up are held against the runtime: 85 of 100 minutes passes, 70 of 100 and 125
// of 105 do not. A fair sum is not enough, since 95 + 10 of 100 fails on its one long part.
TEST_F(Parts, FilesMarkedAsPartsWhoseLengthsMakeTheFilmBecomeOneChain) {
  const struct {
    const char* name;
    int runtime;
    std::vector<std::pair<const char*, double>> files;  // name, minutes, in the order placed
    bool chained;
  } cases[] = {
      {"50 + 48 of 100", 100, {{"Movie.2001.CD2.mkv", 48}, {"Movie.2001.CD1.mkv", 50}}, true},
      {"50 + 55 of 105", 105, {{"Film.CD1.mkv", 50}, {"Film.CD2.mkv", 55}}, true},
      {"40 + 30 of 100: too short", 100, {{"Movie.CD1.mkv", 40}, {"Movie.CD2.mkv", 30}}, false},
      {"85 in all: the lower bound holds", 100, {{"Movie.CD1.mkv", 45}, {"Movie.CD2.mkv", 40}}, true},
      {"125 of 105: too long", 105, {{"Movie.CD1.mkv", 60}, {"Movie.CD2.mkv", 65}}, false},
      {"95 + 10 of 100: one part nearly the film", 100, {{"Movie.CD1.mkv", 95}, {"Movie.CD2.mkv", 10}}, false},
      {"parts 1 and 3", 100, {{"Movie Part 1.mkv", 50}, {"Movie Part 3.mkv", 50}}, false},
      {"two parts 1", 100, {{"Movie CD1.mkv", 50}, {"Movie cd1.avi", 50}}, false},
      {"different films", 100, {{"Alpha CD1.mkv", 50}, {"Beta CD2.mkv", 50}}, false},
      {"a duration unknown", 100, {{"Movie.CD1.mkv", 0}, {"Movie.CD2.mkv", 95}}, false},
      {"three parts", 120, {{"F 3e partie.mkv", 40}, {"F 1ère partie.mkv", 40}, {"F 2e partie.mkv", 40}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a film and slot of its own, so files left by an earlier case cannot join the
    // next group.
    auto f = film(c.runtime);
    std::vector<std::pair<int, int64_t>> byPart;  // part read from the name → file
    for (auto& [name, minutes] : c.files) byPart.emplace_back(server::partOfName(name).part, file(f.slot, name, minutes));
    // Files may be placed out of order, as CD2 before CD1 in the first case; sorting by part puts
    // the id expected to lead the chain in front.
    std::sort(byPart.begin(), byPart.end());
    EXPECT_EQ(server::findParts(app, f.slot), c.chained);
    auto got = copies(f.slot);
    if (c.chained) {
      std::vector<int64_t> want;
      for (auto& p : byPart) want.push_back(p.second);
      // The chain takes the id of its first part as copy number, whichever file was placed first.
      EXPECT_EQ(got, (std::map<int64_t, std::vector<int64_t>>{{want.front(), want}}));
      EXPECT_FALSE(server::findParts(app, f.slot)) << "a chain is made once";
    } else {
      // Refused files stay apart, so there are as many copies as files.
      EXPECT_EQ(got.size(), c.files.size());
    }
  }
}

TEST_F(Parts, FilesSetByHandOrOutsideAFilmAreNeverChained) {
  auto f = film(100);
  // 50 + 48 of 100 minutes would chain by name and length, so the state of the first file is what
  // prevents it.
  int64_t a = file(f.slot, "M.CD1.mkv", 50, "manual"), b = file(f.slot, "M.CD2.mkv", 48);
  EXPECT_FALSE(server::findParts(app, f.slot)) << "one file identified by hand keeps the group apart";

  auto g = film(100);
  int64_t c = file(0, "N.CD1.mkv", 50), d = file(g.slot, "N.CD2.mkv", 48);
  // Placed here rather than by file(), because the placement needs a start 10 seconds into the
  // file.
  exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s) VALUES (?, ?, ?, 1, 10)", c, g.slot, c);
  EXPECT_FALSE(server::findParts(app, g.slot)) << "a span";

  auto show = title("series");
  int64_t s1 = season(show.title, show.cut, 1);
  int64_t e1 = episode(s1, show.cut, 1, 1);
  // With this runtime the two files would pass as parts of a film; being a series' slot is what
  // rules them out.
  exec("UPDATE works SET runtime = 100 WHERE id = ?", e1);
  int64_t slot = this->slot(show.version, e1);
  file(slot, "S.CD1.mkv", 50);
  file(slot, "S.CD2.mkv", 48);
  EXPECT_FALSE(server::findParts(app, slot)) << "a series' slot";
  (void)a, (void)b, (void)d;
}

TEST_F(Parts, TheChangeHookChainsAndSettlesAndTheStartUpSearchRunsOverEveryFilm) {
  auto f = film(100);
  int64_t b = file(f.slot, "M.CD2.mkv", 48), a = file(f.slot, "M.CD1.mkv", 50);
  // Naming one file is enough: the hook looks at the whole slot and finds the other part.
  server::onMediaChanged(app, {b});
  EXPECT_EQ(copies(f.slot), (std::map<int64_t, std::vector<int64_t>>{{a, {a, b}}}));
  EXPECT_EQ(integer("SELECT copy FROM slots WHERE id = ?", f.slot), a);
  EXPECT_EQ(drifted(), 0);

  auto g = film(100);
  int64_t c = file(g.slot, "N.CD1.mkv", 50), d = file(g.slot, "N.CD2.mkv", 48);
  // The first film is chained already and the hook was not called for the second, so this search
  // has to chain and settle the second by itself.
  EXPECT_TRUE(server::findAllParts(app));
  EXPECT_EQ(copies(g.slot), (std::map<int64_t, std::vector<int64_t>>{{c, {c, d}}}));
  EXPECT_EQ(integer("SELECT copy FROM slots WHERE id = ?", g.slot), c) << "the slots chained are settled";
}

// The names carry no markers, and the chain later grows to 180 minutes for a film of 100: neither
// names nor lengths bind a chain made by hand.
TEST_F(Parts, ChainsChangedByHand) {
  auto f = film(100);
  int64_t a = file(f.slot, "A.mkv", 30), b = file(f.slot, "B.mkv", 30), c = file(f.slot, "C.mkv", 30);
  // Gives "ok", the status and sentence of an API error, or the bare message of another error, so
  // one string comparison covers them.
  auto refusal = [](const base::Result<void>& r) {
    if (r) return std::string("ok");
    auto e = http::asApiError(r.error());
    return e ? std::to_string(e->status) + " " + e->msg : r.error().message();
  };
  EXPECT_EQ(refusal(server::partAfter(app, a, {b, a})), "400 a file cannot come after itself");
  int64_t loose = file(0, "L.mkv", 30);
  EXPECT_EQ(refusal(server::partAfter(app, loose, {a})), "400 this file is no copy of a master");

  // The files follow in the order of the list, c before b, not in the order of their ids.
  ASSERT_EQ(refusal(server::partAfter(app, a, {c, b})), "ok");
  EXPECT_EQ(copies(f.slot), (std::map<int64_t, std::vector<int64_t>>{{a, {a, c, b}}}));
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE ident_state = 'manual'"), 2);
  // Asking from a middle file gives the whole chain, from its first part.
  EXPECT_EQ(server::chainOf(app, c), (std::vector<int64_t>{a, c, b}));

  // A file of another film's slot leaves it and joins the chain.
  auto g = film(90);
  int64_t x = file(g.slot, "X.mkv", 90);
  server::onMediaChanged(app, {x});
  // The slot must have settled on x first, or finding it empty after the move would prove nothing.
  ASSERT_EQ(integer("SELECT copy FROM slots WHERE id = ?", g.slot), x);
  ASSERT_EQ(refusal(server::partAfter(app, b, {x})), "ok");
  EXPECT_EQ(server::chainOf(app, a), (std::vector<int64_t>{a, c, b, x}));
  EXPECT_TRUE(copies(g.slot).empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM slots WHERE id = ? AND copy IS NULL", g.slot), 1) << "the old slot settled";

  // What deleting files takes from the chain.
  auto lost = server::partsLost(app, {c});
  // The answer counts in the chain as it stands before the deletion: c is part 2 of 4. Nothing is
  // removed by asking, so c is still there to be split off below.
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].part, 2);
  EXPECT_EQ(lost[0].of, 4);
  EXPECT_EQ(nlohmann::ordered_json(lost[0]).dump(), R"({"title":")" + lost[0].title + R"(","part":2,"of":4})");
  EXPECT_TRUE(server::partsLost(app, {a, b, c, x}).empty()) << "a chain deleted whole";
  EXPECT_TRUE(server::partsLost(app, {loose}).empty());

  // The second file alone leaves; the others keep playing as one copy numbered from 1.
  ASSERT_EQ(refusal(server::splitParts(app, c, true)), "ok");
  // The file split off becomes a copy under its own id, and x moves up from part 4 to part 3 to
  // close the gap.
  EXPECT_EQ(copies(f.slot), (std::map<int64_t, std::vector<int64_t>>{{a, {a, b, x}}, {c, {c}}}));
  EXPECT_EQ(integer("SELECT part FROM placements WHERE media_id = ?", x), 3);

  // With false the whole chain comes apart, not just the file named.
  ASSERT_EQ(refusal(server::splitParts(app, b, false)), "ok");
  EXPECT_EQ(copies(f.slot), (std::map<int64_t, std::vector<int64_t>>{{a, {a}}, {b, {b}}, {c, {c}}, {x, {x}}}));
  // The four files of the former chain are now all set by hand, a included, which keeps the search
  // from chaining them again.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM media WHERE ident_state = 'manual'"), 4);
  EXPECT_EQ(drifted(), 0);
}

}  // namespace
