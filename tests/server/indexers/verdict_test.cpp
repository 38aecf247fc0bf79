// The verdicts of copies on an App of its own: copyVerdicts over slots built row by row with
// stored probes written by hand (better, worse, same, first, version, the playing copy, the
// copies that can still play), its statements whatever the number of files, the grab's
// stored verdict and the one-time catch-up over settled grabs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/jsonvalue.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/settings.h"
#include "db/sqlite.h"
#include "db/zdoc.h"
#include "server/assembly/assembly.h"
#include "server/core/app.h"
#include "server/indexers/quality.h"
#include "server/indexers/verdict.h"
#include "server/library/copies.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

using namespace brindel;
using server::Verdict;

namespace {

// The JSON is glued together unescaped, so codec must be a plain word. Bit rate is given as text
// in bits per second: 8000 kbps becomes "8000000". The audio stream and the duration are the same
// for each file built here, so two files can differ only by what the picture and bit rate
// arguments say.
std::string probeOf(int64_t w, int64_t h, int64_t kbps, const std::string& codec = "h264") {
  return R"({"format":{"duration":"100","bit_rate":")" + std::to_string(kbps * 1000) +
         R"("},"streams":[{"codec_type":"video","codec_name":")" + codec + R"(","width":)" + std::to_string(w) +
         R"(,"height":)" + std::to_string(h) +
         R"(},{"codec_type":"audio","codec_name":"ac3","channels":6,"tags":{"language":"eng"}}]})";
}

// The fixture writes library rows straight into the database of its own App. A test usually calls
// film() for a slot, media() for files, place() to join the two and plays() to name the playing
// copy, then asks for verdicts. The ids passed between these helpers are plain row ids, so they
// stay usable when the App is closed and opened again.
struct Verdicts : ::testing::Test {
  std::shared_ptr<std::atomic<int64_t>> statements = std::make_shared<std::atomic<int64_t>>(0);
  // The callback holds its own share of the counter, so it does not depend on the fixture's
  // lifetime. It ignores the statement's text and duration and adds one per call.
  std::shared_ptr<db::StatementTiming> timing = std::make_shared<db::StatementTiming>(
      [n = statements](std::string_view, std::chrono::nanoseconds) { ++*n; });
  // This must stay declared below timing: members are built in order of declaration, and configure
  // reads timing while the App is being made.
  brindel::testing::TempApp t{"verdict", {.configure = [this](server::Config& c) { c.timing = timing; }}};
  server::App& app() { return *t.app; }
  int files = 0;
  // Zero until the first file on disk needs a source row; later files reuse that row.
  int64_t source = 0;

  // One test picks the profile named HD with a subquery, which would set NULL if the row were
  // missing, so the profiles are ensured before the test body.
  void SetUp() override { server::ensureProfiles(app()); }

  // A failed statement marks the test as failed with its SQL and message, but does not end it; the
  // caller goes on with id 0. The returned id means something only after an INSERT, and callers
  // that update or delete ignore it.
  int64_t exec(std::string_view sql, const auto&... args) {
    auto r = app().db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Reads a single column as text. A caller that wants a number casts it in the SQL and converts
  // it afterwards, as the parent_id lookup does.
  std::string text(std::string_view sql, const auto&... args) {
    std::string s;
    (void)app().db->queryRow(sql, args...).scan(s);
    return s;
  }

  // A film (or a series with one episode) and the slot of its first cut's main version; for a
  // film, an optional further cut and version by name.
  struct Title {
    // All are row ids, with 0 for not set. episode is a row of works for films too, because a slot
    // is found by the pair of version and episode.
    int64_t work = 0, cut = 0, version = 0, episode = 0, slot = 0;
  };
  Title film(const std::string& kind = "movie") {
    Title m;
    m.work = exec("INSERT INTO works(kind, original_lang, created_at, updated_at) VALUES (?, 'en', 0, 0)", kind);
    auto c = server::newCut(*app().db, m.work, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    m.cut = c->cut;
    m.version = c->version;
    // A film gets its episode row from its cut alone. A series needs a season row first, and the
    // episode's parent is that season, not the series itself; both rows carry the cut's id.
    if (kind == "movie") {
      m.episode = server::cutEpisode(*app().db, m.cut);
    } else {
      const int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                  "VALUES ('season', ?, ?, 1, 0, 0)",
                                  m.work, m.cut);
      m.episode = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                       "VALUES ('episode', ?, ?, 1, 1, 0, 0)",
                       season, m.cut);
    }
    // This comes last since it needs both the version and the episode to exist.
    m.slot = *server::ensureSlot(*app().db, m.version, m.episode);
    return m;
  }
  // Another cut of the film (named cutName, not main) with a version named versionName.
  int64_t otherSlot(const Title& f, const std::string& cutName, const std::string& versionName) {
    // The cut is written with main = 0 while its version gets main = 1, so a copy here is outside
    // the film's main cut even when the version has no name. The episode hangs directly under the
    // film, with no season between.
    const int64_t cut = exec("INSERT INTO cuts(title_id, origin, main, name, position, created_at) "
                             "VALUES (?, 'own', 0, ?, 1, 0)",
                             f.work, cutName);
    const int64_t version =
        exec("INSERT INTO versions(cut_id, main, name, created_at) VALUES (?, 1, ?, 0)", cut, versionName);
    const int64_t episode = exec("INSERT INTO works(kind, parent_id, cut_id, created_at, updated_at) "
                                 "VALUES ('episode', ?, ?, 0, 0)",
                                 f.work, cut);
    auto slot = server::ensureSlot(*app().db, version, episode);
    EXPECT_TRUE(slot.has_value()) << (slot ? "" : slot.error().message());
    return slot.value_or(0);
  }

  // The defaults describe a finished 1080p file that is present on disk, so a test names only the
  // fields that matter to it.
  struct File {
    int64_t w = 1920, h = 1080, kbps = 8000;
    std::string name = "Film.2020.1080p.BluRay.x264-GRP.mkv";
    bool onDisk = true;
    std::string delivery = "encoded";
    // Compared with the passes_total of 1 that media() writes, so the default means that all
    // passes are done.
    int passes = 1;
    std::string path;  // the source path; a made-up one under /films when empty
  };
  // Returns the media id. The fingerprint comes from a counter, which keeps files with identical
  // measures apart as separate rows.
  int64_t media(const File& f) {
    const std::string fp = "fp" + std::to_string(++files);
    // Bytes for the 100 seconds the probe claims: 8000 kbps gives 8000 * 1000 / 8 * 100 =
    // 100,000,000 bytes, and 2500 kbps gives 31,250,000.
    const int64_t size = f.kbps * 1000 / 8 * 100;
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, size);
    // The probe is keyed by the fingerprint, not the media id, so a test that removes a probe or
    // forgets a measure has to go through fp.
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probeOf(f.w, f.h, f.kbps))});
    // A file that is gone simply has no source_paths row. Its probe and media row stay, so it can
    // still be measured and only its presence differs.
    if (f.onDisk) {
      if (!source) source = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/films', 'watch', 0)");
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", source,
           f.path.empty() ? "/films/" + fp + "/" + f.name : f.path, fp, size);
    }
    return exec("INSERT INTO media(fp, rel_path, width, height, duration, ident_state, passes_done, passes_total, "
                "delivery, created_at, updated_at) VALUES (?, ?, ?, ?, 100, 'matched', ?, 1, ?, 0, 0)",
                fp, f.name, f.w, f.h, f.passes, f.delivery);
  }
  // The file placed on the slot as the first file of its own copy (or a later part of copy).
  void place(int64_t m, int64_t slot, int64_t copy = 0, int part = 1) {
    // A copy is identified by the media id of its first file. With copy left at 0 the file starts
    // a copy of its own; a second part passes the first file's id, as in place(second, slot,
    // first, 2).
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, ?)", m, slot, copy ? copy : m, part);
  }
  // Until this is called the test has named no playing copy for the slot, a state some cases leave
  // on purpose.
  void plays(int64_t slot, int64_t copy) { exec("UPDATE slots SET copy = ? WHERE id = ?", copy, slot); }
};

TEST_F(Verdicts, EachFileAgainstTheCopyItCompetesWith) {
  struct Case {
    const char* name;
    std::function<int64_t(Verdicts&)> build;  // the file judged
    std::string is, on, version;
  } cases[] = {
      {"a higher resolution class beside the playing copy",
       [](Verdicts& v) {
         auto f = v.film();
         // Both files have 8000 kbps, so the step from 720 to 1080 lines is what decides, and the
         // reason is "picture".
         const int64_t old = v.media({.w = 1280, .h = 720, .kbps = 8000});
         const int64_t got = v.media({});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, old);
         return got;
       },
       "better", "picture", ""},
      {"the same resolution at a lower bitrate class",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t old = v.media({});
         // Both are 1080 lines high, so the picture ties and 2500 against 8000 kbps decides as
         // "video".
         const int64_t got = v.media({.kbps = 2500});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, old);
         return got;
       },
       "worse", "video", ""},
      {"identical measures",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t old = v.media({});
         const int64_t got = v.media({});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, old);
         return got;
       },
       "same", "", ""},
      {"the only copy of a series episode",
       [](Verdicts& v) {
         auto f = v.film("series");
         const int64_t got = v.media({});
         v.place(got, f.slot);
         // The judged file is itself the playing copy, and a copy does not compete with itself, so
         // nothing is left to compare with.
         v.plays(f.slot, got);
         return got;
       },
       "first", "", ""},
      {"the only copy of a film's main cut and version",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t got = v.media({});
         v.place(got, f.slot);
         return got;
       },
       "first", "", ""},
      {"the only copy of the Extended cut in its UHD version",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t got = v.media({});
         // The film's main slot stays empty, yet the answer is "version" and not "first", because
         // this slot belongs to another cut. The label joins the cut's and the version's names,
         // and is the cut's name alone when the version has none.
         v.place(got, v.otherSlot(f, "Extended", "UHD"));
         return got;
       },
       "version", "", "Extended \u2014 UHD"},
      {"the only copy of the Extended cut in an unnamed version",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t got = v.media({});
         v.place(got, v.otherSlot(f, "Extended", ""));
         return got;
       },
       "version", "", "Extended"},
      {"the playing copy itself, against the older copy still there",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t old = v.media({.w = 1280, .h = 720});
         const int64_t got = v.media({});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, got);
         return got;
       },
       "better", "picture", ""},
      {"an other copy played as it is whose file is gone does not count",
       [](Verdicts& v) {
         auto f = v.film();
         // Played directly, this copy needs its source file, which is missing. Were it counted,
         // its 2160 lines would beat 1080 and the verdict would be "worse" instead of "first".
         const int64_t old = v.media({.w = 3840, .h = 2160, .onDisk = false, .delivery = "direct"});
         const int64_t got = v.media({});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, got);
         return got;
       },
       "first", "", ""},
      {"an encoded other copy whose file is gone still counts",
       [](Verdicts& v) {
         auto f = v.film();
         // The same missing file as in the case before, but with the default encoded delivery, so
         // it remains a rival and wins by its picture.
         const int64_t old = v.media({.w = 3840, .h = 2160, .kbps = 20000, .onDisk = false});
         const int64_t got = v.media({});
         v.place(old, f.slot);
         v.place(got, f.slot);
         v.plays(f.slot, got);
         return got;
       },
       "worse", "picture", ""},
      {"a later part of the playing copy is judged as the copy's first file",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t old = v.media({.w = 1280, .h = 720});
         const int64_t first = v.media({});
         // Judged by its own 360 lines, this part would lose to the 720 copy. The expected
         // "better" shows that the 1080 first file speaks for it.
         const int64_t second = v.media({.w = 640, .h = 360});
         v.place(old, f.slot);
         v.place(first, f.slot);
         v.place(second, f.slot, first, 2);
         v.plays(f.slot, first);
         return second;
       },
       "better", "picture", ""},
      {"an other copy of two parts counts once, as its first file",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t first = v.media({.w = 3840, .h = 2160, .kbps = 20000});
         // Were this 360-line part to stand for its copy, the judged file would come out better;
         // the 2160 first file makes it "worse".
         const int64_t second = v.media({.w = 640, .h = 360});
         const int64_t got = v.media({});
         v.place(first, f.slot);
         v.place(second, f.slot, first, 2);
         v.place(got, f.slot);
         v.plays(f.slot, got);
         return got;
       },
       "worse", "picture", ""},
      {"the best of two other copies",
       [](Verdicts& v) {
         auto f = v.film();
         const int64_t low = v.media({.w = 1280, .h = 720});
         // Against the 720 copy alone the answer would be "better", so "worse" proves that the
         // strongest rival is the one used.
         const int64_t high = v.media({.w = 3840, .h = 2160, .kbps = 20000});
         const int64_t got = v.media({});
         for (int64_t m : {low, high, got}) v.place(m, f.slot);
         v.plays(f.slot, got);
         return got;
       },
       "worse", "picture", ""},
  };
  // The cases share one App but each builds its own film or series, so copies from one case never
  // compete with those of another.
  for (const auto& c : cases) {
    const int64_t id = c.build(*this);
    auto got = server::copyVerdicts(app(), {id});
    ASSERT_EQ(got.count(id), 1u) << c.name;
    const Verdict& v = got.at(id);
    EXPECT_EQ(v.is, c.is) << c.name;
    EXPECT_EQ(v.on, c.on) << c.name;
    EXPECT_EQ(v.version, c.version) << c.name;
    // Both measures are set exactly when two copies were compared; "first" and "version" carry
    // neither.
    const bool compared = c.is == "better" || c.is == "worse" || c.is == "same";
    EXPECT_EQ(v.got != nullptr, compared) << c.name;
    EXPECT_EQ(v.had != nullptr, compared) << c.name;
  }
}

TEST_F(Verdicts, TheSeamAnswersTheJSONAndAMissingMeasureCountsAsZero) {
  auto f = film();
  const int64_t old = media({.w = 1280, .h = 720});
  const int64_t got = media({});
  const int64_t alone = media({});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, old);
  // One file competes, one has no placement and one id has no media row. The last two are left out
  // of the answer without an error.
  auto json = server::copiesOf(app()).seams.copyVerdicts(app(), {got, alone, 424242});
  EXPECT_EQ(json.size(), 1u) << "files without a placement are absent";
  ASSERT_EQ(json.count(got), 1u);
  EXPECT_EQ(json.at(got).at("is"), "better");
  EXPECT_EQ(json.at(got).at("on"), "picture");
  EXPECT_EQ(json.at(got).at("got").at("height"), 1080);
  EXPECT_EQ(json.at(got).at("had").at("height"), 720);
  EXPECT_FALSE(json.at(got).contains("version"));

  // The playing copy's probe gone (and its measure forgotten): judged against an all-zero one.
  exec("DELETE FROM source_probes WHERE fp = (SELECT fp FROM media WHERE id = ?)", old);
  // The call above has already measured this file, so deleting the stored probe alone could leave
  // a remembered measure in use.
  server::forgetMeasures(app(), text("SELECT fp FROM media WHERE id = ?", old));
  auto v = server::copyVerdicts(app(), {got}).at(got);
  EXPECT_EQ(v.is, "better");
  // The pointer is set although the measure is all zeros: a rival with nothing known about it
  // still counts as compared, and 1080 lines beat 0.
  ASSERT_TRUE(v.had);
  EXPECT_EQ(*v.had, server::Measured{});

  const Verdict first{.is = "first"};
  // Empty fields and absent measures are left out of the JSON, so a plain "first" has a single
  // key.
  EXPECT_EQ(base::dumpJSON(nlohmann::ordered_json(first)), R"({"is":"first"})");
  const Verdict version{.is = "version", .version = "Extended"};
  EXPECT_EQ(base::dumpJSON(nlohmann::ordered_json(version)), R"({"is":"version","version":"Extended"})");
  Verdict back;
  from_json(nlohmann::ordered_json(v), back);
  EXPECT_EQ(back, v);
}

// Files asked for together get the verdicts each gets alone: a copy shown in several verdicts
// (each file of a slot against the other, one file on the slots of two films) keeps its whole
// measure in every one, and a copy ranked under two titles' profiles is ranked under each.
TEST_F(Verdicts, FilesAskedTogetherAreJudgedAsEachAlone) {
  auto a = film(), b = film(), c = film(), d = film("series");
  // Only b's film changes profile. The same pair of measures, 2160 against 1080 lines, is then
  // ranked under two different sets of rules in one call.
  exec("UPDATE works SET quality_profile = (SELECT id FROM quality_profiles WHERE name = 'HD') WHERE id = ?", b.work);
  const int64_t wide = media({.w = 3840, .h = 2160, .kbps = 20000});  // on the slots of a and b
  const int64_t onA = media({}), onB = media({});
  place(wide, a.slot);
  place(wide, b.slot);
  place(onA, a.slot);
  place(onB, b.slot);
  plays(a.slot, onA);
  plays(b.slot, onB);
  // The older file plays, so the newer is judged against it; the older is judged against the newer
  // as its best rival. Each measure thus appears as got in one verdict and as had in the other.
  const int64_t old = media({.w = 1280, .h = 720}), next = media({});  // each against the other
  place(old, c.slot);
  place(next, c.slot);
  plays(c.slot, old);
  const int64_t lone = media({});
  place(lone, d.slot);
  const std::vector<int64_t> ids{onA, onB, wide, old, next, lone};
  const auto together = server::copyVerdicts(app(), ids);
  ASSERT_EQ(together.size(), ids.size());
  for (int64_t id : ids) {
    const auto alone = server::copyVerdicts(app(), {id});
    ASSERT_EQ(alone.count(id), 1u) << id;
    EXPECT_EQ(together.at(id), alone.at(id)) << id;
  }
  EXPECT_EQ(together.at(onA).on, "picture") << "the 4K profile tells the copies apart by their picture";
  // Capped at 1080, the 2160-line rival ties with onB on picture, so some other measure has to
  // decide.
  EXPECT_NE(together.at(onB).on, "picture") << "the HD profile caps the picture at 1080";
  ASSERT_TRUE(together.at(old).had && together.at(next).had);
  EXPECT_EQ(together.at(old).had->height, 1080);
  EXPECT_EQ(together.at(next).had->height, 720);
}

// A file placed on two episodes is judged on its first placement: the one that starts first in
// the file, then the lower episode, whatever the order of the slots' rows.
TEST_F(Verdicts, AFileOnTwoEpisodesIsJudgedOnItsFirst) {
  auto show = film("series");
  // The episode's parent is its season, so the second episode is put under that same season.
  const int64_t parent = std::stoll(text("SELECT CAST(parent_id AS TEXT) FROM works WHERE id = ?", show.episode));
  const int64_t second = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                              "VALUES ('episode', ?, ?, 1, 2, 0, 0)",
                              parent, show.cut);
  // The second episode's slot is made first (a lower id), the first episode's after it.
  exec("DELETE FROM slots WHERE id = ?", show.slot);
  const int64_t slot2 = *server::ensureSlot(*app().db, show.version, second);
  const int64_t slot1 = *server::ensureSlot(*app().db, show.version, show.episode);
  // Guards the premise: if the first episode's slot had the lower id, code that just took the
  // lowest slot would pass too.
  ASSERT_LT(slot2, slot1);
  const int64_t old = media({.w = 1280, .h = 720});
  // Only the first episode's slot holds an older copy, so the verdict tells which slot was used:
  // "better" means the first episode, "first" means the second.
  place(old, slot1);
  plays(slot1, old);
  struct Case {
    const char* name;
    std::optional<double> from1, from2;  // where each placement starts in the file
    std::string is;
  } cases[] = {
      {"no start: the first episode", std::nullopt, std::nullopt, "better"},
      {"the second episode starts first", 1500.0, 0.0, "first"},
      {"the first episode starts first", 0.0, 1500.0, "better"},
  };
  for (const auto& c : cases) {
    const int64_t got = media({});
    // The second episode's row is also inserted first, so neither slot ids nor placement order
    // favour the expected answer.
    exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s) VALUES (?, ?, ?, 1, ?)", got, slot2, got,
         c.from2);
    exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s) VALUES (?, ?, ?, 1, ?)", got, slot1, got,
         c.from1);
    const auto v = server::copyVerdicts(app(), {got});
    ASSERT_EQ(v.count(got), 1u) << c.name;
    EXPECT_EQ(v.at(got).is, c.is) << c.name;
    // Left in place, this file would be a rival on both slots in the next case, and "first" could
    // no longer appear for the second episode.
    exec("DELETE FROM placements WHERE media_id = ?", got);
  }
}

TEST_F(Verdicts, TheStatementsDoNotGrowWithTheFiles) {
  auto count = [&](int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      // Even numbers make series and odd ones films. With i % 3 below, numbers 0, 3, 6 and so on
      // leave the slot without a playing copy, so even a run of two mixes both kinds and both
      // states.
      auto f = film(i % 2 ? "movie" : "series");
      const int64_t old = media({.w = 1280, .h = 720});
      const int64_t got = media({});
      place(old, f.slot);
      place(got, f.slot);
      if (i % 3) plays(f.slot, old);
      ids.push_back(got);
    }
    (void)server::copyVerdicts(app(), ids);  // warm measures and profiles
    // Timing is switched on for the second call only, which keeps the inserts above and the
    // warming call out of the count.
    timing->on = true;
    const int64_t before = *statements;
    auto v = server::copyVerdicts(app(), ids);
    timing->on = false;
    EXPECT_EQ(v.size(), static_cast<size_t>(n));
    return *statements - before;
  };
  // The second run adds its 40 titles to the 2 already there, so a larger library is covered as
  // well as a longer list of ids.
  const int64_t few = count(2), many = count(40);
  EXPECT_EQ(few, many);
  EXPECT_LE(many, 2) << "two reads, the media rows measuring needs among them (the settings warm)";
}

TEST_F(Verdicts, AGrabKeepsTheVerdictOfTheFileItBrought) {
  const std::filesystem::path dl = t.dir / "dl";
  auto f = film();
  const int64_t old = media({.w = 1280, .h = 720});
  const int64_t got = media({.path = (dl / "Film.2020/Film.2020.1080p.mkv").string()});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, old);
  // An extra of the film in the same folder, and a longer name beside it.
  const int64_t bonus = exec("INSERT INTO works(kind, parent_id, created_at, updated_at) VALUES ('bonus', ?, 0, 0)",
                             f.work);
  // The extra has its own cut, version and slot under the bonus work, so its file is well placed
  // but belongs to a work other than the grab's.
  auto bc = server::newCut(*app().db, bonus, "own", true, "");
  const int64_t extra = media({.path = (dl / "Extra/Featurette.mkv").string()});
  place(extra, *server::ensureSlot(*app().db, bc->version, server::cutEpisode(*app().db, bc->cut)));

  const int64_t grab = exec("INSERT INTO grabs(work_id, reason, title, state, added_at) VALUES (?, 'upgrade', 'x', "
                            "'done', 0)",
                            f.work);
  auto verdictOf = [&] { return text("SELECT verdict FROM grabs WHERE id = ?", grab); };
  server::GrabRow row{.id = grab, .work = f.work, .kind = "movie"};
  // "Film.20" is a prefix of "Film.2020" as text but not as a folder, so matching has to respect
  // path separators. The calls that must store nothing come before the one that fills the column.
  server::grabVerdict(app(), row, (dl / "Film.20").string());
  EXPECT_EQ(verdictOf(), "") << "a longer name is not under the path";
  server::grabVerdict(app(), row, (dl / "Extra").string());
  EXPECT_EQ(verdictOf(), "") << "an extra's file gets no verdict";
  server::grabVerdict(app(), row, (dl / "Film.2020").string());
  auto j = base::parseJSON(verdictOf());
  ASSERT_TRUE(j) << verdictOf();
  EXPECT_EQ(j->at("is"), "better");

  struct Case {
    const char* name;
    std::string kind;
    std::vector<int64_t> episodes;
    bool stored;
  } cases[] = {
      {"a series grab of two episodes", "series", {1, 2}, false},
      {"a season pack", "series", {}, false},
      {"a series grab of one episode", "series", {3}, true},
      {"a film's grab whatever its episodes", "movie", {1, 2}, true},
  };
  for (const auto& c : cases) {
    // The cases share one grab row, so an earlier stored verdict has to be cleared first.
    exec("UPDATE grabs SET verdict = '' WHERE id = ?", grab);
    // The verdict is given ready made, so only the rule for storing is tried: a series grab needs
    // exactly one episode, with an empty list standing for a whole season, while a film's grab
    // ignores the list.
    server::setVerdict(app(), {.id = grab, .kind = c.kind, .episodes = c.episodes}, Verdict{.is = "first"});
    EXPECT_EQ(verdictOf(), c.stored ? R"({"is":"first"})" : "") << c.name;
  }
}

TEST_F(Verdicts, TheCatchUpJudgesSettledGrabsOnceAndOnlyAFinishedRunCounts) {
  const std::filesystem::path dl = t.dir / "dl";
  auto f = film();
  const int64_t old = media({.w = 1280, .h = 720});
  const int64_t got = media({.path = (dl / "Film.2020/a.mkv").string()});
  place(old, f.slot);
  place(got, f.slot);
  plays(f.slot, old);
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('0123456789abcdef', 'Film.2020', ?, 'done', 0)",
       dl.string());
  // A null torrent is stored as NULL, and a work of 0 means the film above.
  auto grab = [&](const char* state, const char* torrent, const std::string& root, const char* episodes = "[]",
                  int64_t work = 0) {
    return exec("INSERT INTO grabs(torrent_id, work_id, episodes, reason, title, state, root, added_at) "
                "VALUES (?, ?, ?, 'upgrade', 'x', ?, ?, 0)",
                torrent ? std::optional<std::string>(torrent) : std::nullopt, work ? work : f.work, episodes, state,
                root);
  };
  // With no root of its own, this grab reaches the file through its torrent: the torrent's path dl
  // joined with its name gives dl/Film.2020.
  const int64_t byTorrent = grab("done", "0123456789abcdef", "");
  const int64_t byRoot = grab("rejected", nullptr, (dl / "Film.2020").string());
  // Same torrent and film as the first grab, so its state alone keeps it from being judged.
  const int64_t running = grab("downloading", "0123456789abcdef", "");
  auto s = film("series");
  const int64_t pack = grab("done", nullptr, (dl / "Film.2020").string(), "[1,2]", s.work);
  auto verdictOf = [&](int64_t g) { return text("SELECT verdict FROM grabs WHERE id = ?", g); };

  // The run on a stopped server must leave the marker unset, or the next start would take the work
  // for done and skip these grabs.
  server::stop(app());
  server::pastVerdicts(app());
  EXPECT_FALSE(db::settingJSON(*app().db, "past_verdicts")) << "a stopped server's run does not count";
  t.close();
  t.open();
  server::pastVerdicts(app());
  // The marker is stored as a JSON string, so the quotes are part of the expected text.
  EXPECT_EQ(db::settingJSON(*app().db, "past_verdicts"), "\"1\"");
  EXPECT_NE(verdictOf(byTorrent).find(R"("is":"better")"), std::string::npos) << "from the torrent's folder";
  EXPECT_NE(verdictOf(byRoot).find(R"("is":"better")"), std::string::npos) << "from the grab's root";
  EXPECT_EQ(verdictOf(running), "") << "not settled";
  EXPECT_EQ(verdictOf(pack), "") << "two episodes";

  // The grab is still settled and its file still in place, so a second pass would fill the blank
  // again; it stays blank because the marker ends the run early.
  exec("UPDATE grabs SET verdict = '' WHERE id = ?", byTorrent);
  server::pastVerdicts(app());
  EXPECT_EQ(verdictOf(byTorrent), "") << "once";
}

}  // namespace
