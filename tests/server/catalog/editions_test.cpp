// Editions and the files that play a slot: the parts of a copy (several files, spans marked
// and estimated), positions in the slot and in its files, the editions a viewer sees of a
// film or a series, and the slot an episode resumes on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/progress.h"
#include "server/playback/seams.h"

namespace {

using namespace brindel;

// Replaces the placements the seed made with rows of its own, so that a test decides which files
// play a slot and with which spans. A slot names its copy in slots.copy, and the placements with
// that copy, numbered by part from 1, are its files; the helpers take the first file's media id as
// the copy's number and write both sides. The tests then read the result back through playParts,
// slotFileAt, slotMedia, versionsView and playedSlot.
class Editions : public cattest::CatalogTest {
 protected:
  // A film whose one slot is played by a copy of files of these lengths, each placed with the
  // span given (none: the file's start or end).
  struct PartSpec {
    // Seconds of the whole file, not of its span: {100, 10, nullopt} is a file of 100 s of which
    // 90 s play.
    double duration;
    // Seconds within this file, not within the slot. They are stored as given, even when reversed
    // as in {100, 50, 20}.
    std::optional<double> from, to;
  };
  // Needs at least one spec: with none, the slot loses its placement and its copy becomes 0.
  cattest::Film filmOfParts(const std::vector<PartSpec>& specs) {
    cattest::Film f = seed.film();
    // The seeded placement goes first, or the film's file would be placed twice on the slot.
    exec("DELETE FROM placements WHERE slot_id = ?", f.slot);
    int64_t head = 0;
    for (size_t i = 0; i < specs.size(); ++i) {
      // The first part reuses the film's own file, so f.media still names part one in the returned
      // film; only later parts get new files.
      int64_t m = i == 0 ? f.media : file(specs[i].duration);
      // The comma keeps both steps under the if. head has to be set before the insert below,
      // because every part stores it as its copy.
      if (i == 0) exec("UPDATE media SET duration = ? WHERE id = ?", specs[i].duration, m), head = m;
      exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, ?, ?, ?)", m, f.slot,
           head, static_cast<int>(i + 1), specs[i].from, specs[i].to);
    }
    // Done last, since the copy's number is known only once the first part has been handled.
    exec("UPDATE slots SET copy = ? WHERE id = ?", head, f.slot);
    return f;
  }
  // Two episodes of a series in one version, both played by one file of 3600 s without spans
  // (unless given), with the episodes' runtimes.
  cattest::Series sharedFile(std::optional<int> first, std::optional<int> second,
                             std::optional<double> from1 = std::nullopt, std::optional<double> to1 = std::nullopt) {
    cattest::Series s = seed.series(1, 2);
    exec("UPDATE works SET runtime = ? WHERE id = ?", first, s.episodes[0]);
    exec("UPDATE works SET runtime = ? WHERE id = ?", second, s.episodes[1]);
    const int64_t shared = file(3600);
    // Both episodes lose their own files, leaving the shared one as the only file of either slot.
    exec("DELETE FROM placements WHERE slot_id IN (?, ?)", s.slots[0], s.slots[1]);
    // Only the first episode can be given a span; the second is always placed without one, so its
    // place has to be estimated.
    exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, 1, ?, ?)", shared,
         s.slots[0], shared, from1, to1);
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", shared, s.slots[1], shared);
    exec("UPDATE slots SET copy = ? WHERE id IN (?, ?)", shared, s.slots[0], s.slots[1]);
    // The seeded media ids no longer play these slots, so tests that use s.media must get the
    // shared file for both episodes.
    s.media = {shared, shared};
    return s;
  }
};

// start and end are seconds in the file, length is how much of it plays, and offset is where the
// part begins in the slot, the sum of the lengths before it. An end of 0 stands for a part with no
// marked or estimated end.
struct WantPart {
  double start, end, length, offset;
};
void expectParts(const std::vector<server::SlotPart>& got, const std::vector<WantPart>& want, const std::string& what) {
  // The loop below indexes got by want's size, so a wrong count has to stop here. It leaves only
  // this function; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << what << " part " << i + 1;
    EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << what << " part " << i + 1;
    EXPECT_DOUBLE_EQ(got[i].length, want[i].length) << what << " part " << i + 1;
    EXPECT_DOUBLE_EQ(got[i].offset, want[i].offset) << what << " part " << i + 1;
  }
}

TEST_F(Editions, PartsOfOneSlotsCopy) {
  struct Row {
    const char* what;
    std::vector<PartSpec> specs;
    std::vector<WantPart> want;
  };
  // The second file starts at 3000 because the first fills 0 to 3000. A start of 10 in 100 s
  // leaves 90 s. The reversed span 50 to 20 counts as length 0, so the part after it still has
  // offset 0.
  const std::vector<Row> rows = {
      {"two files without spans", {{3000}, {2400}}, {{0, 0, 3000, 0}, {0, 0, 2400, 3000}}},
      {"a start without an end", {{100, 10, std::nullopt}}, {{10, 0, 90, 0}}},
      {"a span ending before it starts", {{100, 50, 20}, {60}}, {{50, 20, 0, 0}, {0, 0, 60, 0}}},
      {"a marked span", {{1000, 100, 400}}, {{100, 400, 300, 0}}},
  };
  for (const Row& r : rows) {
    cattest::Film f = filmOfParts(r.specs);
    expectParts(server::playParts(app, f.slot), r.want, r.what);
  }
  EXPECT_TRUE(server::playParts(app, 999999).empty());
}

TEST_F(Editions, OneFileHoldingTwoEpisodesIsSharedByTheirRuntimes) {
  struct Row {
    const char* what;
    std::optional<int> first, second;
    WantPart one, two;
  };
  // Runtimes 20 and 40 divide the 3600 s as 1 to 2, which puts the border at 1200. With one
  // runtime unknown the known one is not used either, and each episode gets half, 1800 s.
  const std::vector<Row> rows = {
      {"runtimes 20 and 40", 20, 40, {0, 1200, 1200, 0}, {1200, 3600, 2400, 0}},
      {"a runtime unknown", 20, std::nullopt, {0, 1800, 1800, 0}, {1800, 3600, 1800, 0}},
  };
  for (const Row& r : rows) {
    cattest::Series s = sharedFile(r.first, r.second);
    expectParts(server::playParts(app, s.slots[0]), {r.one}, r.what);
    expectParts(server::playParts(app, s.slots[1]), {r.two}, r.what);
    // Asked directly, the estimate must give the same span that playParts reported for the second
    // episode.
    auto [from, to] = server::estimatedSpan(app, s.media[0], s.slots[1], 3600);
    EXPECT_DOUBLE_EQ(from, r.two.start) << r.what;
    EXPECT_DOUBLE_EQ(to, r.two.end) << r.what;
  }
  // A marked start is used as stored even though the file holds another episode.
  cattest::Series s = sharedFile(20, 40, 300, 900);
  // The runtimes alone would give the first episode 0 to 1200; the stored 300 to 900 wins, with a
  // length of 600.
  expectParts(server::playParts(app, s.slots[0]), {{300, 900, 600, 0}}, "marked span");
}

TEST_F(Editions, PositionsInTheSlotAndInItsFiles) {
  cattest::Film f = filmOfParts({{3000}, {2400}});
  const std::vector<server::SlotPart> parts = server::playParts(app, f.slot);
  ASSERT_EQ(parts.size(), 2u);
  struct Row {
    double position;
    int64_t media;
    double at;
  };
  // The border belongs to the later part: 2999 is still in the first file, 3000 is second 0 of the
  // next, and 3600 is its second 600. A negative position becomes 0, while one past the slot's
  // 5400 s stays in the last file uncapped, 6000 - 3000 = 3000.
  for (const Row& r : std::vector<Row>{{3600, parts[1].media, 600},
                                       {0, f.media, 0},
                                       {2999, f.media, 2999},
                                       {3000, parts[1].media, 0},
                                       {-20, f.media, 0},
                                       {6000, parts[1].media, 3000}}) {
    auto [m, at] = server::slotFileAt(app, f.slot, r.position);
    EXPECT_EQ(m, r.media) << r.position;
    EXPECT_DOUBLE_EQ(at, r.at) << r.position;
  }
  EXPECT_EQ(server::slotFileAt(app, 999999, 10), (std::pair<int64_t, double>{0, 0}));

  // The film's file with the viewer's position: the part holding it when it is not the first.
  server::User ann = user("ann");
  // The position and the duration are measured over the whole slot, 3000 + 2400 = 5400, although
  // the file reported is the second part.
  ASSERT_TRUE(server::recordWatch(app, ann.id, f.episode, parts[1].media, "", 3600, 5400));
  auto media = server::slotMedia(app, f.slot, &ann);
  ASSERT_EQ(media.size(), 1u);
  // Comparing the dump also fixes the member order. The entry keeps the first part's id with the
  // length of all parts, and part names the file that holds second 3600.
  EXPECT_EQ(base::dumpJSON(base::Json(media[0])),
            fmt::format(R"({{"id":{},"duration":5400,"height":0,"dynamic":"","passes":1,"total":1,"position":3600,)"
                        R"("part":{}}})",
                        f.media, parts[1].media));
  ASSERT_TRUE(server::recordWatch(app, ann.id, f.episode, f.media, "", 100, 5400));
  media = server::slotMedia(app, f.slot, &ann);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].part, 0) << "the first part is not named";
  // Without a user: no position.
  media = server::slotMedia(app, f.slot, nullptr);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].position, 0);
}

TEST_F(Editions, AFilmsEditionsAsTheViewerSeesThem) {
  cattest::Film f = seed.film(std::nullopt, "all", "Film", 12);
  // The cut's overrides reach its versions: the main one shows this title and poster, and the
  // remaster, which has its own title, takes only the poster.
  exec("UPDATE cuts SET overrides = ? WHERE id = ?", R"({"title":"Cut title","poster":70})", f.cut);
  const int64_t remaster = versionWith(f.cut, f.episode, file(5000), "Remastered",
                                       R"({"title":"Remaster title","langs":{"fr":{"name":"Remasterisé"}}})");
  const int64_t preparing = file(5000);
  versionWith(f.cut, f.episode, preparing, "Still preparing");
  // With no pass done the file is not playable yet, which leaves its version without anything to
  // show.
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", preparing);

  server::User fr = user("fr");
  fr.uiLang = "fr";
  const auto eds = server::versionsView(app, f.cut, &fr, true);
  ASSERT_EQ(eds.size(), 2u) << "the edition whose file is being prepared is left out";
  EXPECT_EQ(base::dumpJSON(base::Json(eds[0])),
            fmt::format(R"({{"id":{},"name":"","canonical":true,"min_age":12,"slot":{},"media":[{{"id":{},)"
                        R"("duration":600,"height":0,"dynamic":"","passes":1,"total":1}}],"title":"Cut title",)"
                        R"("poster":70}})",
                        f.version, f.slot, f.media));
  EXPECT_EQ(eds[1].id, remaster);
  EXPECT_EQ(eds[1].name, "Remastered");
  EXPECT_EQ(eds[1].label, "Remasterisé");
  EXPECT_EQ(eds[1].title, "Remaster title");
  EXPECT_EQ(eds[1].poster, 70) << "the cut's picture where the version has none";
  ASSERT_EQ(eds[1].media.size(), 1u);
  EXPECT_EQ(eds[1].media[0].duration, 5000);

  // In English the version is labelled by its stored name.
  server::User en = user("en");
  // The version's overrides hold a name for fr only, so another language falls back to the name
  // column.
  const auto inEnglish = server::versionsView(app, f.cut, &en, true);
  ASSERT_EQ(inEnglish.size(), 2u);
  EXPECT_EQ(inEnglish[1].label, "Remastered");
}

TEST_F(Editions, ViewersWhoMayNotSeeTheCutGetNoEditions) {
  cattest::Film rated = seed.film(std::nullopt, "all", "Rated", 12);
  cattest::Film adults = seed.film(std::nullopt, "adults", "Adults", 0);
  server::User parent = user("parent");
  exec("UPDATE users SET limits = '{\"age_allowed\":7}' WHERE id = ?", parent.id);
  // The limits were written straight to the database, so the user is read again; the parent value
  // made earlier still has none and serves as the adult without limit.
  server::User limited = *server::getUser(app, parent.id);
  ASSERT_EQ(limited.limits.ageAllowed, 7);
  server::User kid = user("kid", user("acc").id, true);
  struct Row {
    const char* what;
    const server::User* u;
    int64_t cut;
    size_t editions;
  };
  // The age limit of 7 hides the cut rated 12, yet the Kids profile sees that same cut: for it the
  // audience "all" decides here, and "adults" hides a title even at minimum age 0.
  for (const Row& r : std::vector<Row>{{"no user", nullptr, rated.cut, 1},
                                       {"an adult without limit", &parent, adults.cut, 1},
                                       {"an age limit below the cut's", &limited, rated.cut, 0},
                                       {"a Kids profile on an adults' title", &kid, adults.cut, 0},
                                       {"a Kids profile on a title for all", &kid, rated.cut, 1}})
    EXPECT_EQ(server::versionsView(app, r.cut, r.u, true).size(), r.editions) << r.what;
  EXPECT_TRUE(server::versionsView(app, 999999, nullptr, true).empty());
}

TEST_F(Editions, ASeriesListsEveryVersionWithoutFiles) {
  cattest::Series s = seed.series(1, 2);
  const int64_t other = seed.version(s.cut);
  exec("UPDATE versions SET name = 'Uncut' WHERE id = ?", other);
  // The last argument is false here, and the versions come back with slot 0 and no files, although
  // the seeded series has them.
  const auto eds = server::versionsView(app, s.cut, nullptr, false);
  ASSERT_EQ(eds.size(), 2u);
  for (const auto& e : eds) {
    EXPECT_EQ(e.slot, 0);
    EXPECT_TRUE(e.media.empty());
    EXPECT_TRUE(base::Json(e).contains("media")) << "media is always present";
  }
  EXPECT_EQ(eds[0].name, "");
  EXPECT_EQ(eds[1].name, "Uncut");
}

TEST_F(Editions, TheSlotAnEpisodeResumesOn) {
  cattest::Film f = seed.film();
  const int64_t otherFile = file(600);
  const int64_t other = versionWith(f.cut, f.episode, otherFile, "Other");
  const int64_t otherSlot = slotOf(other, f.episode);
  EXPECT_EQ(server::playedSlot(app, f.episode, otherFile), otherSlot);
  EXPECT_EQ(server::playedSlot(app, f.episode, f.media), f.slot);
  EXPECT_EQ(server::playedSlot(app, f.episode, 0), f.slot) << "an unknown file: the main version";
  // The version played last is no longer playable: the main version's slot.
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", otherFile);
  // The file asked for still belongs to the other version, but that version can no longer play, so
  // the choice falls to the main one.
  EXPECT_EQ(server::playedSlot(app, f.episode, otherFile), f.slot);
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", f.media);
  // Now neither version has a playable file, and 0 means there is no slot to resume on.
  EXPECT_EQ(server::playedSlot(app, f.episode, otherFile), 0);
}

}  // namespace
