// The Maintenance page on a real database seeded row by row: one small fixture per issue kind
// and the rows it gives, the root causes that hide explained rows, the page's answer (counts,
// the kinds shown, the cut at 500, the ids), the shared groups under concurrent requests, a
// finder that blocks while the page answers from the stored groups, and the attention notes
// as a function of samples, stores, jobs and the seams of the rooms above.
#include "server/admin/detail/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/events.h"
#include "norm/caps.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/core/memo.h"
#include "server/library/stores.h"
#include "support/catalog_seed.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

// Fixed time for the app's clock, so nothing the page derives from the current time depends on
// when the test runs. Rows are seeded with time 0, long before it.
constexpr int64_t kMaintenanceNow = 1'800'000'000;

// googletest builds a new fixture for each test, so each has its own app, database, source folder
// and store. The helpers write rows with plain SQL; groups() or the page functions then read them
// back.
class Maintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.app);
    app().capsDetector = [this](App&, const std::string&, const norm::Capabilities*) {
      norm::Capabilities c;
      c.vmaf = vmaf_;
      return c;
    };
    root_ = seed().source("/lib");
    storePath_ = folder("store");
    store_ = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", storePath_);
  }
  App& app() { return *t_.app; }
  // A store's folder in the data folder, online (it holds "media").
  std::string folder(const std::string& name) {
    std::string path = app().cfg.dataDir + "/" + name;
    std::filesystem::create_directories(path + "/media");
    return path;
  }
  // Created on first use because it needs the open database, which exists only once SetUp has
  // checked t_.app.
  cattest::Seed& seed() {
    if (!seed_) seed_ = std::make_unique<cattest::Seed>(*app().db);
    return *seed_;
  }
  // For an INSERT the result is used as the id of the new row, as store_ and stem() do; for other
  // statements it is ignored.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    return seed().exec(sql, args...);
  }
  // The key that ties a media row to source_paths, external_subs and store_copies. The outcome of
  // the scan is discarded, so an unknown id is not reported here.
  std::string fp(int64_t m) {
    std::string f;
    (void)app().db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(f);
    return f;
  }
  // A file whose source lies in the source folder, every pass done.
  int64_t present(int64_t done = 1, int64_t total = 1) {
    // seed().media() alone gives a file without a source, which the page reports as missing; the
    // source_paths row below is what keeps this one out of those kinds. present(0, 1) gives a file
    // that has its source but no finished pass.
    int64_t m = seed().media();
    exec("UPDATE media SET passes_done = ?, passes_total = ? WHERE id = ?", done, total, m);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 10, 0, 0)", root_,
         "/lib/" + fp(m) + ".mkv", fp(m));
    return m;
  }
  // extra and values are pasted into the SQL as text, so both start with a comma and must name as
  // many columns as values. For example ", height, codec" goes with ", 720, 'avc1.640028'". Only
  // the media, the kind and the store are bound, and strings need their own quotes.
  int64_t stem(int64_t m, const std::string& kind, const std::string& extra = "", const std::string& values = "") {
    return exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at" + extra +
                    ") VALUES (?, ?, 0, ?, 'x', 1, 0" + values + ")",
                m, kind, store_);
  }
  // Worked out afresh at each call, so a test can write rows between two calls and see them in the
  // second.
  MaintGroups groups() { return maintenanceIssues(app()); }
  // Keeps the order of the group, so comparing with a list also checks the sorting. An absent kind
  // and an empty one both give an empty list; tests that care about the difference use count().
  static std::vector<int64_t> ids(const MaintGroups& g, const std::string& kind) {
    std::vector<int64_t> out;
    if (auto it = g.find(kind); it != g.end())
      for (const MaintItem& m : it->second) out.push_back(m.mediaID);
    return out;
  }
  // The pointer leads into g: it dangles once g is assigned again or destroyed. A missing row
  // gives nullptr, so check that the row is there before dereferencing.
  static const MaintItem* row(const MaintGroups& g, const std::string& kind, int64_t media) {
    if (auto it = g.find(kind); it != g.end())
      for (const MaintItem& m : it->second)
        if (m.mediaID == media) return &m;
    return nullptr;
  }
  // A failed ASSERT here returns from this helper only; the test is marked as failed but goes on.
  void setting(const std::string& key, const base::Json& v) { ASSERT_TRUE(db::setSetting(*app().db, key, v)); }

  bool vmaf_ = false;
  testing::TempApp t_{"maintenance", {.clockAt = base::fromUnixSeconds(kMaintenanceNow)}};  // NOLINT
  // Built from the app's database and declared after t_, so it is destroyed before the app.
  std::unique_ptr<cattest::Seed> seed_;
  int64_t root_ = 0, store_ = 0;
  std::string storePath_;
};

using V = std::vector<int64_t>;

TEST_F(Maintenance, SourcesGoneInTheirThreeFormsAndFilesLeftOnTheDisk) {
  int64_t direct = seed().media();  // no source path
  exec("UPDATE media SET delivery = 'direct' WHERE id = ?", direct);
  stem(direct, "video");  // played as it is even with stems
  // No pass out of two is done, so without its source this file can never be finished: that makes
  // it blocking, whereas the next one has its passes behind it.
  int64_t stuck = seed().media();
  exec("UPDATE media SET passes_done = 0, passes_total = 2 WHERE id = ?", stuck);
  int64_t done = seed().media();
  // Differs from the file above only by inbox_done, and that alone keeps it out of source_missing:
  // the expected list holds just the other one.
  int64_t inbox = seed().media();
  exec("UPDATE media SET inbox_done = 1 WHERE id = ?", inbox);
  present();

  // Three files known on the disk that no media row uses. The last one has three paths, since rows
  // are listed by path and not by file.
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('lone', 5, 0), ('out', 6, 0), ('tor', 7, 0)");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/lone.mkv', 'lone', 5, 0, "
       "0), (?, '/lib', 'out', 6, 0, 0), (?, '/dl/Show/e1.mkv', 'tor', 7, 0, 0), (?, '/dl/Show', 'tor', 7, 0, 0), "
       "(?, '/dl/Shower.mkv', 'tor', 7, 0, 0)",
       root_, root_, root_, root_, root_);
  // The torrent's folder is its path joined with its name, /dl/Show. The folder and e1.mkv below
  // it drop out, while /dl/Shower.mkv shares only the leading letters, so the match has to end at
  // a path separator.
  exec("INSERT INTO torrents(id, name, path, state, added_at) VALUES ('t1', 'Show', '/dl', 'seeding', 0)");

  auto g = groups();
  EXPECT_EQ(ids(g, "source_missing_blocking"), (V{direct, stuck}));
  EXPECT_EQ(row(g, "source_missing_blocking", direct)->detail, "played as it is: unplayable without its file");
  EXPECT_EQ(row(g, "source_missing_blocking", stuck)->detail, "stuck at pass 0/2");
  EXPECT_EQ(ids(g, "source_missing"), V{done});
  EXPECT_EQ(row(g, "source_missing", done)->detail, "normalized: still available");

  // In path order; the seeding torrent's folder and what lies below it are left out, a name
  // that only begins like it is not; a source folder itself may never be deleted.
  ASSERT_EQ(g["left_on_disk"].size(), 3u);
  const auto& left = g["left_on_disk"];
  EXPECT_EQ(left[0].relPath, "/dl/Shower.mkv");
  EXPECT_TRUE(left[0].locked);
  EXPECT_EQ(left[1].relPath, "/lib");
  EXPECT_TRUE(left[1].locked);
  EXPECT_EQ(left[2].relPath, "/lib/lone.mkv");
  EXPECT_FALSE(left[2].locked);
  EXPECT_EQ(left[2].size, 5);
  EXPECT_EQ(left[2].mediaID, 0);
}

TEST_F(Maintenance, RenditionsObsoleteWeakAndUnmeasured) {
  // Two obsolete renditions of one file make a single row. Its detail is expected to name anime@1,
  // the one inserted second. Their score of 90 keeps the file out of the weak renditions.
  int64_t old = present();
  stem(old, "video", ", obsolete, profile, vmaf", ", 1, 'film@2', 90");
  stem(old, "video", ", obsolete, profile, vmaf", ", 1, 'anime@1', 90");
  int64_t gone = seed().media();
  stem(gone, "video", ", obsolete, profile", ", 1, 'film@1'");

  // Scores 70.5 and 80 are weak and 95 is not, so the last rendition is missing from the row's
  // list. The row itself carries the lowest score, 70.5, and therefore sorts after the next file's
  // 60.
  int64_t weak = present();
  stem(weak, "video", ", height, codec, vmaf", ", 720, 'avc1.640028', 70.5");
  stem(weak, "video", ", height, codec, vmaf", ", 1080, 'hevc', 80");
  stem(weak, "video", ", height, codec, vmaf", ", 2160, 'hevc', 95");
  int64_t weaker = present();
  stem(weaker, "video", ", height, codec, vmaf", ", 1080, 'avc1.640028', 60");

  // Neither rendition has a score. One says 'sdr' and the other says nothing about its range, and
  // both end up in the unmeasured row.
  int64_t sdr = present();
  stem(sdr, "video", ", height, codec, dynamic", ", 1080, 'avc1.640028', 'sdr'");
  stem(sdr, "video", ", height, codec", ", 720, 'avc1.640028'");
  // Unscored as well, but its range is 'pq': it must not be listed as unmeasured even when VMAF is
  // there.
  int64_t hdr = present();
  stem(hdr, "video", ", height, codec, dynamic", ", 2160, 'hevc', 'pq'");
  // Unscored, but a qa job that refers to this file is already waiting, so listing it would ask
  // for work that is under way.
  int64_t queued = present();
  stem(queued, "video", ", height, codec", ", 1080, 'avc1.640028'");
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('qa', ?, 'queued', 0)", queued);

  // Without VMAF on this machine nothing is unmeasured.
  auto g = groups();
  EXPECT_FALSE(g.count("unmeasured"));
  EXPECT_EQ(ids(g, "obsolete"), (V{old}));  // the file whose source is gone is listed under its source
  EXPECT_EQ(row(g, "obsolete", old)->detail, "anime@1");

  ASSERT_EQ(ids(g, "qa"), (V{weaker, weak}));  // the lowest score first
  // A reference into g, to be used only before g is assigned again further down.
  const MaintItem& w = *row(g, "qa", weak);
  EXPECT_DOUBLE_EQ(w.vmaf, 70.5);
  EXPECT_EQ(w.weak, (std::vector<WeakStem>{{"1080p HEVC", 80}, {"720p H.264", 70.5}}));

  vmaf_ = true;
  (void)detectCaps(app(), true);
  g = groups();
  EXPECT_EQ(ids(g, "unmeasured"), (V{sdr}));
  EXPECT_EQ(row(g, "unmeasured", sdr)->detail, "1080p H.264 · 720p H.264");
}

TEST_F(Maintenance, SubtitleKinds) {
  // The wanted languages are compared without their region and counted once: fr, de-AT and fr-CA
  // come down to fr and de, in that order, as the row of the first file shows.
  setting("default_langs", base::Json{{"audio", {"en"}}, {"subs", {"fr", "de-AT", "fr-CA"}}, {"sub_mode", "always"}});
  int64_t none = present();
  // French audio takes French off the wanted subtitles, so only German remains missing.
  int64_t frAudio = present();
  stem(frAudio, "audio", ", lang", ", 'fr'");
  // A forced track does not count as subtitles for its language, so fr stays missing despite
  // fr-CA. The plain de track does satisfy the wanted de-AT.
  int64_t forcedOnly = present();
  stem(forcedOnly, "sub", ", lang, codec, info", ", 'fr-CA', 'vtt', '{\"forced\":true}'");
  stem(forcedOnly, "sub", ", lang, codec", ", 'de', 'vtt'");
  // Has no subtitle stem at all: the external_subs rows of its fp are enough to cover both
  // languages.
  int64_t external = present();
  exec("INSERT INTO external_subs(fp, path, lang, added_at) VALUES (?, '/s/fr.srt', 'fr', 0), (?, '/s/de.srt', 'de', 0)",
       fp(external), fp(external));
  // Has no subtitles either, but it is placed in a bonus title attached to a film, and such files
  // are not asked for any. The placement needs the whole chain of title, cut, episode and slot.
  int64_t bonus = present();
  {
    int64_t film = seed().title("movie");
    int64_t b = seed().title("bonus", std::nullopt, std::nullopt, "", film);
    int64_t c = seed().cut(b);
    int64_t e = seed().episode(b, c, 1);
    seed().slot(seed().mainVersion(c), e, bonus);
  }
  int64_t unplayed = seed().media();
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", unplayed);

  auto g = groups();
  EXPECT_EQ(ids(g, "missing_subs"), (V{none, frAudio, forcedOnly}));
  EXPECT_EQ(row(g, "missing_subs", none)->langs, (std::vector<std::string>{"fr", "de"}));
  EXPECT_EQ(row(g, "missing_subs", frAudio)->langs, (std::vector<std::string>{"de"}));
  EXPECT_EQ(row(g, "missing_subs", forcedOnly)->langs, (std::vector<std::string>{"fr"}));
  EXPECT_TRUE(row(g, "missing_subs", forcedOnly)->canTranslate);  // its German text track
  EXPECT_FALSE(row(g, "missing_subs", none)->canTranslate);

  // French is still listed as wanted, yet with the mode "off" no file lacks anything and the kind
  // disappears from the groups.
  setting("default_langs", base::Json{{"audio", {"en"}}, {"subs", {"fr"}}, {"sub_mode", "off"}});
  EXPECT_FALSE(groups().count("missing_subs"));

  // Two tracks of one slot: a source track and an external one, both plain French.
  int64_t twice = present();
  stem(twice, "sub", ", lang, codec, info", ", 'fr', 'vtt', '{\"track\":2}'");
  // The id of the external row goes into the stem's ext_sub column, as text because stem() pastes
  // its values into the SQL.
  int64_t x = exec("INSERT INTO external_subs(fp, path, lang, added_at) VALUES (?, '/s/t.fr.srt', 'fr', 0)", fp(twice));
  stem(twice, "sub", ", lang, codec, origin, ext_sub", ", 'fr', 'vtt', 'external', " + std::to_string(x));
  // One forced and one full track share a language, not a slot.
  int64_t apart = present();
  stem(apart, "sub", ", lang, codec, info", ", 'fr', 'vtt', '{\"track\":2}'");
  stem(apart, "sub", ", lang, codec, info", ", 'fr', 'vtt', '{\"track\":3,\"forced\":true}'");
  EXPECT_EQ(ids(groups(), "extra_subs"), V{twice});

  // Picture subtitles only while a model reads them.
  int64_t pgs = present();
  stem(pgs, "sub", ", lang, codec", ", 'en', 'img'");
  stem(pgs, "sub", ", lang, codec", ", 'en', 'img'");
  stem(pgs, "sub", ", lang, codec", ", 'ja', 'img'");
  adminSeams(app()).modelReady = [](App&, std::string_view) { return false; };
  EXPECT_FALSE(groups().count("picture_subs"));
  adminSeams(app()).modelReady = [](App&, std::string_view use) { return use == "ocr"; };
  g = groups();
  ASSERT_TRUE(row(g, "picture_subs", pgs));
  EXPECT_EQ(row(g, "picture_subs", pgs)->langs, (std::vector<std::string>{"en", "ja"}));
}

TEST_F(Maintenance, UnknownLanguagesWithTheTitlesLanguageSuggested) {
  // film() gives a placed file without a source path, so one is added by hand; otherwise the file
  // would be reported for its missing source.
  auto f = seed().film();
  // A three-letter code: the suggestion must come out as the two-letter fr.
  exec("UPDATE works SET original_lang = 'fre' WHERE id = ?", f.title);
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/f.mkv', ?, 1, 0, 0)", root_,
       fp(f.media));
  stem(f.media, "sub", ", lang, codec", ", 'und', 'vtt'");
  // An empty language counts as unknown just like 'und' above. The file belongs to no title, so
  // there is no original language to suggest.
  int64_t lone = present();
  stem(lone, "sub", ", lang, codec", ", '', 'vtt'");
  // An audio stem needs the probe to be named: without one it is no track.
  int64_t audio = present();
  stem(audio, "audio", ", lang, codec", ", '', 'aac'");

  auto g = groups();
  EXPECT_EQ(ids(g, "unknown_lang"), (V{f.media, lone}));
  EXPECT_EQ(row(g, "unknown_lang", f.media)->suggest, std::vector<std::string>{"fr"});
  EXPECT_EQ(row(g, "unknown_lang", f.media)->tracks.size(), 1u);
  EXPECT_TRUE(row(g, "unknown_lang", lone)->suggest.empty());
}

TEST_F(Maintenance, ChaptersNamedMadeAndMissing) {
  const std::string generic = R"([{"start":0,"end":300,"title":"Chapter 1"},{"start":300,"end":900,"title":"Chapter 2"}])";
  // NULLIF turns an empty argument into NULL, so "" means that the file has no such column value
  // at all, not an empty text.
  auto chaptered = [&](double duration, const std::string& chapters, const std::string& names) {
    int64_t m = present();
    exec("UPDATE media SET duration = ?, chapters = NULLIF(?, ''), chapter_names = NULLIF(?, '') WHERE id = ?",
         duration, chapters, names, m);
    return m;
  };
  int64_t unnamed = chaptered(900, generic, "");
  // Names belong to the chapters only if their starts agree, with a small tolerance: 300.4 against
  // 300 is accepted here, 300.6 in the next file is not. The names then count as made for other
  // chapters and the file is unnamed again.
  int64_t named = chaptered(900, generic, R"({"model":"m","starts":[0,300.4],"names":{"en":["A","B"]}})");
  int64_t offBy = chaptered(900, generic, R"({"model":"m","starts":[0,300.6],"names":{"en":["A","B"]}})");
  // Names that cannot be parsed are treated as no names, so the file is listed instead of making
  // the finder fail.
  int64_t broken = chaptered(900, generic, "{not json");
  int64_t titled = chaptered(900, R"([{"start":0,"end":900,"title":"Arrival"},{"start":1,"title":"Dawn"}])", "");
  // A single chapter over the whole length is as good as none, so the file goes under no_chapters
  // and not under unnamed_chapters. Its 900 s are just long enough; the next file, at 899 s, is
  // left out.
  int64_t exact = chaptered(900, R"([{"start":0,"end":900,"title":"Chapter 1"}])", "");
  int64_t shorter = chaptered(899, "", "");
  // Chapters that cannot be parsed count as no chapters.
  int64_t unreadable = chaptered(1200, "[{oops", "");
  // No chapters of its own, but the names column holds chapters marked as made, which is enough to
  // keep it off the list.
  int64_t made = chaptered(1200, "", R"({"model":"m","made":true,"starts":[0],"names":{"en":["A"]}})");

  adminSeams(app()).modelReady = [](App&, std::string_view use) { return use == "chapters"; };
  // A text track is what sets this file apart from offBy: both are unnamed and the model is ready
  // for both, but only this one can be named.
  stem(unnamed, "sub", ", lang, codec", ", 'en', 'vtt'");

  auto g = groups();
  EXPECT_EQ(ids(g, "unnamed_chapters"), (V{unnamed, offBy, broken}));
  EXPECT_TRUE(row(g, "unnamed_chapters", unnamed)->canName);
  EXPECT_FALSE(row(g, "unnamed_chapters", offBy)->canName);
  EXPECT_EQ(ids(g, "no_chapters"), (V{exact, unreadable}));
  (void)named, (void)titled, (void)shorter, (void)made;
}

TEST_F(Maintenance, FailuresIdentificationStoresAndIncompleteEncodes) {
  int64_t failed = present(0, 1);
  exec("UPDATE media SET norm_error = 'ffmpeg: exit 1' WHERE id = ?", failed);
  int64_t looking = present();  // unplaced, its identification under way
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('identify', ?, 'running', 0)", looking);
  // A failed identification is listed even when a new job is queued; the job only sets pending.
  // The file above, whose job runs without an earlier failure, is not listed.
  int64_t lost = present();
  exec("UPDATE media SET ident_state = 'failed', ident_error = 'no_match' WHERE id = ?", lost);
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('identify', ?, 'queued', 0)", lost);
  // Not placed, but it carries a series hint, which keeps it off the list of unidentified files.
  int64_t hinted = present();
  exec("UPDATE media SET series_hint = ? WHERE id = ?", seed().title("series"), hinted);
  int64_t placed = present();
  seed().filmOf(placed);

  int64_t copied = present();
  // The size of 77 differs from the 1 that stem() writes, so the check below proves that the row
  // takes its size from the copy.
  exec("INSERT INTO store_copies(store_id, fp, size) VALUES (?, ?, 77)", store_, fp(copied));

  int64_t tracks = present();
  seed().filmOf(tracks);
  exec(R"(UPDATE media SET track_errors = '{"2":["audio 3: no decoder"],"10":["sub 1: bad"],"1":["audio 1: x","audio 2: y"]}' WHERE id = ?)",
       tracks);
  // Errors that cannot be parsed must not hide the file: it is still listed as incomplete.
  int64_t odd = present();
  seed().filmOf(odd);
  exec("UPDATE media SET track_errors = 'not json' WHERE id = ?", odd);

  auto g = groups();
  EXPECT_EQ(ids(g, "norm_failed"), V{failed});
  EXPECT_EQ(row(g, "norm_failed", failed)->detail, "ffmpeg: exit 1");
  // Counted one by one instead of comparing the whole list, because this test also seeds unplaced
  // files for other kinds, such as the copied one.
  auto unidentified = ids(g, "unidentified");
  EXPECT_EQ(std::count(unidentified.begin(), unidentified.end(), lost), 1);
  for (int64_t m : {looking, hinted, placed, failed})
    EXPECT_EQ(std::count(unidentified.begin(), unidentified.end(), m), 0) << m;
  EXPECT_EQ(row(g, "unidentified", lost)->detail, "no_match");
  EXPECT_TRUE(row(g, "unidentified", lost)->pending);

  ASSERT_TRUE(row(g, "store_copies", copied));
  EXPECT_EQ(row(g, "store_copies", copied)->detail, storePath_);
  EXPECT_EQ(row(g, "store_copies", copied)->size, 77);

  EXPECT_EQ(ids(g, "incomplete"), (V{tracks, odd}));
  // Passes in the text order of their keys: "1", "10", "2".
  EXPECT_EQ(row(g, "incomplete", tracks)->detail, "audio 1: x\naudio 2: y\nsub 1: bad\naudio 3: no decoder");
}

TEST_F(Maintenance, RootCausesHideWhatTheyExplain) {
  // Source gone and encode failed: the source kind only.
  int64_t gone = seed().media();
  exec("UPDATE media SET passes_done = 0, passes_total = 1, norm_error = 'boom' WHERE id = ?", gone);
  // A damaged source hides five kinds.
  int64_t damaged = present(0, 1);
  exec("UPDATE media SET norm_error = 'boom', source_damage = '{\"video\":1}', track_errors = '{\"1\":[\"a\"]}' "
       "WHERE id = ?",
       damaged);
  seed().filmOf(damaged);
  // One rendition that is both obsolete and, with a score of 50, weak, so it would give a row in
  // each kind if the damage did not hide them.
  stem(damaged, "video", ", obsolete, profile, vmaf, height, codec", ", 1, 'p@1', 50, 720, 'avc1.640028'");
  // A failed encode hides its weak and obsolete renditions but stays itself.
  int64_t failed = present(1, 2);
  exec("UPDATE media SET norm_error = 'boom' WHERE id = ?", failed);
  seed().filmOf(failed);
  stem(failed, "video", ", obsolete, profile, vmaf, height, codec", ", 1, 'p@1', 50, 720, 'avc1.640028'");

  auto g = groups();
  EXPECT_EQ(ids(g, "source_missing_blocking"), V{gone});
  EXPECT_EQ(ids(g, "norm_failed"), V{failed});
  // Checks that the kinds are absent from the map, not merely that these files are missing from
  // them.
  for (const char* k : {"incomplete", "qa", "obsolete", "unmeasured"}) EXPECT_FALSE(g.count(k)) << k;
}

TEST_F(Maintenance, TitlesWithoutPicturesOrArt) {
  // A film with seek thumbnails and no frame, whose picture job failed.
  auto f = seed().film();
  stem(f.media, "trick");
  // The job refers to the title, not to the file. Its error becomes the detail of the row, and
  // since it has failed it does not count as pending.
  exec("INSERT INTO jobs(kind, ref, state, error, created_at) VALUES ('autoframes', ?, 'failed', 'no frames', 0)",
       f.title);
  // A film without a poster nor backdrop, its pictures queued; a series without a copy.
  auto bare = seed().film();
  exec("DELETE FROM artwork WHERE id = ?", bare.poster);
  exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('autoframes', ?, 'queued', 0)", bare.title);
  // Marked as playable but without any file: it has no artwork either, and still must not appear
  // under no_art.
  int64_t empty = seed().title("series");
  exec("UPDATE works SET playable = 1 WHERE id = ?", empty);

  auto g = groups();
  ASSERT_EQ(ids(g, "no_frames"), V{f.media});
  EXPECT_EQ(g["no_frames"][0].detail, "no frames");
  EXPECT_FALSE(g["no_frames"][0].pending);

  ASSERT_EQ(g["no_art"].size(), 2u);
  EXPECT_EQ(g["no_art"][0].workID, f.title);
  EXPECT_EQ(g["no_art"][0].detail, "No backdrop");
  EXPECT_EQ(g["no_art"][1].workID, bare.title);
  EXPECT_EQ(g["no_art"][1].detail, "No poster nor backdrop");
  EXPECT_EQ(g["no_art"][1].mediaID, bare.media);
  EXPECT_TRUE(g["no_art"][1].pending);
}

TEST_F(Maintenance, AFinderThatFailsEmptiesItsOwnGroup) {
  present(0, 1);
  int64_t gone = seed().media();
  // Makes the query of one finder fail outright. The other groups must still be filled, so one
  // broken finder cannot blank the page.
  exec("DROP TABLE store_copies");
  auto g = groups();
  EXPECT_FALSE(g.count("store_copies"));
  EXPECT_EQ(ids(g, "source_missing"), V{gone});
}

// ---- The page ----------------------------------------------------------------------------

TEST_F(Maintenance, ThePageAnswer) {
  auto f = seed().film();
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/f.mkv', ?, 1, 0, 0)", root_,
       fp(f.media));
  std::vector<int64_t> weak;
  // With the placed film these make 502 weak files: enough to show that the counts and the ids
  // cover all of them while the items stop at 500.
  for (int i = 0; i < 501; ++i) {
    int64_t m = present();
    stem(m, "video", ", height, codec, vmaf", ", 1080, 'avc1.640028', 50");
    weak.push_back(m);
  }
  // A score of 40 against 50 for the others puts this film first. It is obsolete too, for the
  // checks on that kind further down.
  stem(f.media, "video", ", height, codec, vmaf, obsolete, profile", ", 1080, 'avc1.640028', 40, 1, 'p@1'");
  int64_t gone = seed().media();
  stem(gone, "video", ", obsolete, profile", ", 1, 'p@1'");
  // inbox_done takes the file out of source_missing, so nothing hides its obsolete row and it can
  // be listed with no_source.
  exec("UPDATE media SET passes_done = 1, passes_total = 1, inbox_done = 1 WHERE id = ?", gone);

  // The second argument chooses between the kept groups (false) and groups worked out now (true);
  // the third names the kinds to list. With no kind named the page has counts but no items.
  base::Json p = maintenancePage(app(), false, "", 1);
  EXPECT_EQ(p["items"], base::Json::array());
  EXPECT_EQ(p["counts"]["qa"], 502);
  // These two counts are there even when they are 0, whereas upgrades is left out entirely until
  // acquisitions are on.
  EXPECT_EQ(p["counts"]["unplaced"], 0);
  EXPECT_EQ(p["counts"]["collections_missing"], 0);
  EXPECT_FALSE(p["counts"].contains("upgrades"));
  EXPECT_EQ(p["show"], "");
  for (const char* k : {"notes", "visible", "total", "eta_done"}) EXPECT_TRUE(p.contains(k)) << k;

  EXPECT_EQ(maintenancePage(app(), false, "bogus", 1)["items"], base::Json::array());

  p = maintenancePage(app(), false, "qa", 1);
  ASSERT_EQ(p["items"].size(), 500u);
  const base::Json& first = p["items"][0];  // the lowest score: the placed film
  EXPECT_EQ(first["media_id"], f.media);
  EXPECT_EQ(first["kind"], "qa");
  EXPECT_EQ(first["work_id"], f.title);
  EXPECT_EQ(first["poster"], f.poster);
  EXPECT_TRUE(first.contains("work"));
  EXPECT_EQ(first["weak"][0], (base::Json{{"label", "1080p H.264"}, {"vmaf", 40.0}}));
  EXPECT_FALSE(p["items"][1].contains("work_id"));  // not placed
  EXPECT_EQ(maintenanceIds(app(), "qa").size(), 502u);

  // A kind named twice is listed twice; an unknown piece adds nothing.
  p = maintenancePage(app(), false, "obsolete,bogus,obsolete", 1);
  // Two obsolete files listed twice: items 0 and 1 are the first pass, 2 and 3 the second, so item
  // 3 is the file without a source.
  ASSERT_EQ(p["items"].size(), 4u);
  EXPECT_EQ(p["items"][2]["kind"], "obsolete");
  EXPECT_EQ(p["items"][3]["no_source"], true);
  // The ids: a row whose source is gone gives none.
  EXPECT_EQ(maintenanceIds(app(), "obsolete"), (base::Json{f.media}));

  // Only for exactly "missing_subs" and while speech recognition is ready: can_transcribe.
  setting("default_langs", base::Json{{"audio", {"en"}}, {"subs", {"de"}}, {"sub_mode", "always"}});
  auto& seams = adminSeams(app());
  seams.sttReady = [](App&) { return true; };
  // Any non-empty answer marks the file as transcribable; here only the first weak file gets one.
  seams.canTranscribe = [&](App&, int64_t media) { return media == weak[0] ? std::string("en") : std::string(); };
  auto transcribable = [&](const std::string& show) {
    std::vector<int64_t> out;
    // Asks for fresh groups because the settings and seams have just changed. The page is held in
    // a variable so that its items outlive the loop over them.
    const base::Json page = maintenancePage(app(), true, show, 1);
    for (const auto& i : page["items"])
      if (i.value("can_transcribe", false)) out.push_back(i["media_id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(transcribable("missing_subs"), V{weak[0]});
  EXPECT_TRUE(transcribable("missing_subs,qa").empty());
  seams.sttReady = [](App&) { return false; };
  EXPECT_TRUE(transcribable("missing_subs").empty());

  // Acquisitions on: the upgrades are counted (no film here falls short of its profile).
  adminSeams(app()).acquisitionsOn = [](App&) { return true; };
  EXPECT_EQ(maintenancePage(app(), false, "", 1)["counts"]["upgrades"], 0);
}

// The files' titles are kept between pages only while nothing was written: a title renamed,
// given another poster, or a file placed in another title shows at the next page.
TEST_F(Maintenance, TheFilesTitlesFollowAWriteBetweenPages) {
  auto f = seed().film();
  auto other = seed().film();
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/f.mkv', ?, 1, 0, 0)", root_,
       fp(f.media));
  stem(f.media, "video", ", height, codec, vmaf", ", 1080, 'avc1.640028', 40");
  // Reads with the kept groups, so the changes seen below can only come from looking up the titles
  // again, not from recomputing the issues.
  auto first = [&] { return maintenancePage(app(), false, "qa", 1)["items"][0]; };
  (void)maintenancePage(app(), true, "qa", 1);
  const base::Json before = first();
  ASSERT_EQ(before["work_id"], f.title);
  EXPECT_EQ(first(), before) << "nothing written: the same row";
  exec("UPDATE works SET original_title = 'Renamed' WHERE id = ?", f.title);
  EXPECT_EQ(first()["work"], "Renamed");
  exec("UPDATE artwork SET state = 'failed' WHERE owner_id = ?", f.title);
  EXPECT_NE(first()["poster"], before["poster"]);
  // Moves the file into the other film by pointing its placement at the slot of that film's
  // episode.
  exec("UPDATE placements SET slot_id = (SELECT id FROM slots WHERE episode_id = ?) WHERE media_id = ?", other.episode,
       f.media);
  EXPECT_EQ(first()["work_id"], other.title);
}

TEST_F(Maintenance, KeptGroupsNowAndKindsThatVanish) {
  int64_t gone = seed().media();
  EXPECT_EQ(maintenancePage(app(), false, "", 1)["counts"]["source_missing"], 1);
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, '/lib/g.mkv', ?, 1, 0, 0)",
       root_, fp(gone));
  // Kept: the stored groups still say so; recomputed now, the kind is absent, not 0.
  EXPECT_EQ(maintenancePage(app(), false, "", 1)["counts"]["source_missing"], 1);
  EXPECT_FALSE(maintenancePage(app(), true, "", 1)["counts"].contains("source_missing"));

  // "now" leaves the episode rows younger than 300 s as they are.
  int n = 0;
  // A made-up row for a title that does not exist. If maintenanceNow worked the episode rows out
  // again it would be lost, so finding it afterwards proves that the kept rows were used.
  keptStore<std::vector<MaintItem>>(app(), "maintenance episodes",
                                    {MaintItem{.workID = 7, .issues = {{"title", 2}}}}, std::chrono::seconds(300));
  (void)n;
  auto g = maintenanceNow(app());
  ASSERT_TRUE(g->count("episode_issues"));
  EXPECT_EQ(g->at("episode_issues")[0].workID, 7);
}

TEST_F(Maintenance, TitleRowsGiveTheirSeriesAsIds) {
  // Rows about titles carry a workID and no mediaID. For episode_pictures the ids returned are
  // those of the titles, 41 and 42.
  adminSeams(app()).episodesWithoutPicture = [](App&) {
    return std::vector<MaintItem>{MaintItem{.workID = 41, .issues = {{"no_picture", 3}}},
                                  MaintItem{.workID = 42, .issues = {{"no_picture", 1}}}};
  };
  keptStore<std::vector<MaintItem>>(app(), "maintenance episodes", {MaintItem{.workID = 9, .issues = {{"title", 1}}}},
                                    std::chrono::seconds(300));
  EXPECT_EQ(maintenanceIds(app(), "episode_pictures"), (base::Json{41, 42}));
  EXPECT_EQ(maintenanceIds(app(), "episode_issues"), base::Json::array());  // title rows of other kinds
}

TEST_F(Maintenance, ConcurrentPagesLeaveTheSharedGroupsAlone) {
  for (int i = 0; i < 40; ++i) seed().media();  // sources gone
  for (int i = 0; i < 40; ++i) stem(present(), "video", ", height, codec, vmaf", ", 720, 'avc1.640028', 10");
  // Held to the end so that the last check can compare pointers: the same object means that no
  // page replaced the shared groups.
  auto kept = maintenanceKept(app());
  std::vector<std::future<base::Json>> pages;
  // Odd pages ask for one kind and get 40 rows, even ones ask for two and get 80. The index i is
  // captured by value because the loop changes it while the threads run.
  for (int i = 0; i < 8; ++i)
    pages.push_back(std::async(std::launch::async, [&, i] {
      return maintenancePage(app(), false, i % 2 ? "qa" : "source_missing,qa", 1);
    }));
  for (int i = 0; i < 8; ++i) {
    base::Json p = pages[i].get();
    ASSERT_EQ(p["items"].size(), i % 2 ? 40u : 80u);
    EXPECT_EQ(p["items"][0]["kind"], i % 2 ? "qa" : "source_missing");
    // The last row of either page: 79 for the even ones, 79 - 40 = 39 for the odd ones.
    EXPECT_EQ(p["items"][79 - 40 * (i % 2)]["kind"], "qa");
  }
  // Pages fill kind and work in the rows they answer with. Both must still be empty in the shared
  // rows, or a page has written into them instead of into its own copy.
  for (const auto& [kind, rows] : *maintenanceKept(app()))
    for (const MaintItem& m : rows) EXPECT_TRUE(m.kind.empty() && m.work.empty()) << kind;
  EXPECT_EQ(kept.get(), maintenanceKept(app()).get());
}

TEST_F(Maintenance, ABlockedRefreshServesTheStoredGroupsThenReports) {
  seed().media();
  // Also fills the store: without this first computation there would be nothing to answer from
  // while the refresh is blocked.
  ASSERT_EQ(maintenanceKept(app())->count("source_missing"), 1u);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  // Runs during the refresh and holds it until the test releases it. The flag is atomic because
  // another thread may set it.
  adminSeams(app()).episodesWithoutPicture = [&](App&) {
    entered = true;
    released.wait();
    return std::vector<MaintItem>{};
  };
  // Subscribed before the finder is released, so the report cannot be sent before anyone listens.
  auto events = app().events->subscribe();
  forgetKept(app(), adminKept);
  // The page answers from the stored groups once the refresh has had its time.
  base::Json p = maintenancePage(app(), false, "source_missing", 1);
  EXPECT_TRUE(entered);
  EXPECT_EQ(p["items"].size(), 1u);
  release.set_value();
  bool reported = false;
  testsupport::eventually([&] {
    // Takes all waiting events, allowing 50 ms for the next one, since other events may come
    // before the report about maintenance.
    while (auto e = events->next(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))
      if ((*e)->find("\"report\"") != std::string::npos && (*e)->find("\"maintenance\"") != std::string::npos)
        reported = true;
    return reported;
  });
  EXPECT_TRUE(reported);
  app().events->unsubscribe(events);
}

// Needs no app: maintLines works on plain rows, so this test stands outside the fixture.
TEST(MaintenanceLines, TheCutAndWholeDuplicateGroups) {
  std::vector<MaintItem> rows;
  for (int i = 1; i <= 501; ++i) rows.push_back(MaintItem{.mediaID = i});
  EXPECT_EQ(maintLines("qa", rows).size(), 500u);
  EXPECT_EQ(maintLines("qa,duplicates", rows).size(), 500u);
  // Duplicates keep whole groups: rows of a key already kept always stay.
  std::vector<MaintItem> dups;
  // The key here is workID, and the cut counts keys rather than rows: 500 keys fill it, the row
  // with the known key 3 still gets in, and the one with the new key 0 does not. That leaves 501
  // rows.
  for (int i = 1; i <= 500; ++i) dups.push_back(MaintItem{.mediaID = i, .workID = i});
  dups.push_back(MaintItem{.mediaID = 1000, .workID = 3});  // a key already kept
  dups.push_back(MaintItem{.mediaID = 1001});               // a 501st key
  auto kept = maintLines("duplicates", dups);
  ASSERT_EQ(kept.size(), 501u);
  EXPECT_EQ(kept.back().mediaID, 1000);
}

// ---- Attention ---------------------------------------------------------------------------

class Attention : public Maintenance {
 protected:
  // The base must run first: it sets storePath_, which the map of free space uses.
  void SetUp() override {
    Maintenance::SetUp();
    freeOf = {{storePath_, 50}};
    // Answers from freeOf instead of the real disk. A path that is not in the map fails as
    // unreachable, and as the total is 100 a value in the map reads as the free percentage.
    storesOf(app()).seams.diskFree = [this](const std::string& path) -> base::Result<platform::DiskSpace> {
      auto it = freeOf.find(path);
      if (it == freeOf.end()) return base::fail(base::Error("unreachable"));
      return platform::DiskSpace{.free = it->second, .total = 100};
    };
  }
  std::map<std::string, uint64_t> freeOf;
  // The texts are templates such as "{n} failed tasks"; the values stand apart in vars, so they
  // are checked separately.
  std::vector<std::string> texts(const std::vector<AttentionNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.text);
    return out;
  }
  std::vector<StatusPoint> busy(size_t n, double cpu, uint64_t mem) {
    std::vector<StatusPoint> out(n);
    for (auto& p : out) {
      p.cpu = cpu;
      p.mem = mem;
    }
    return out;
  }
};

TEST_F(Attention, LoadNeedsTenSamples) {
  EXPECT_TRUE(attention(app(), busy(9, 99, 99), 100).empty());
  // Ten samples are just enough. The average of 95.7 is cut to "95" and not rounded, and 93 out of
  // a total of 100 gives the memory note.
  auto notes = attention(app(), busy(10, 95.7, 93), 100);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].text, "The processors have been busy for a minute ({n} %)");
  EXPECT_EQ(notes[0].vars.at("n"), "95");
  EXPECT_EQ(notes[1].vars.at("n"), "93");
  // Only the last 30 count; an unknown total gives no memory note.
  auto samples = busy(40, 10, 10);
  // Raises the last 30 of 40 samples to 91. Averaged over all 40 the load would be only 70.75, so
  // the note shows that the first ten are ignored.
  for (size_t i = 10; i < 40; ++i) samples[i].cpu = 91;
  EXPECT_EQ(texts(attention(app(), samples, 0)),
            std::vector<std::string>{"The processors have been busy for a minute ({n} %)"});
}

TEST_F(Attention, StoresAlmostFullOrOutOfReach) {
  const std::string five = folder("five");
  // 4 of 100 free is almost full, 5 of 100 is not yet.
  freeOf = {{storePath_, 4}, {five, 5}};
  exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", five);
  // Turned off and missing from freeOf: a disabled store gives no note even though it cannot be
  // reached.
  exec("INSERT INTO stores(path, position, enabled, created_at) VALUES ('/off', 2, 0, 0)");
  exec("INSERT INTO stores(path, position, created_at) VALUES ('/gone', 3, 0)");
  auto notes = attention(app(), {}, 0);
  ASSERT_EQ(texts(notes), (std::vector<std::string>{"The store {path} is almost full", "The store {path} cannot be reached"}));
  EXPECT_EQ(notes[0].vars.at("path"), storePath_);
  EXPECT_EQ(notes[0].link, "/admin/settings?tab=storage#stores");
  EXPECT_EQ(notes[1].vars.at("path"), "/gone");
}

TEST_F(Attention, FailedTasksAcquisitionsRatingsAndPlaces) {
  // Three failed jobs, but the note counts 1: the two failed normalize jobs are left out of it and
  // only the backup remains.
  for (const char* kind : {"normalize", "normalize", "backup"})
    exec("INSERT INTO jobs(kind, state, created_at) VALUES (?, 'failed', 0)", std::string(kind));
  auto& s = adminSeams(app());
  s.failingIndexers = [](App&) { return std::vector<std::string>{"Alpha"}; };
  s.vpnState = [](App&) { return std::optional<std::string>("failed"); };
  // Three phases come in and the note on downloads to check is expected to count two of them.
  s.torrentPhases = [](App&) { return std::vector<std::string>{"review", "seeding", "spare"}; };
  s.livePlaces = [](App&) { return std::pair<int64_t, int64_t>{2, 2}; };
  bool on = false;
  s.acquisitionsOn = [&](App&) { return on; };

  // With acquisitions off, the failing indexer, the VPN and the downloads are passed over although
  // their seams report trouble.
  auto notes = attention(app(), {}, 0);
  ASSERT_EQ(texts(notes), (std::vector<std::string>{"{n} failed tasks", "Every place for conversions on the fly is taken ({n})"}));
  EXPECT_EQ(notes[0].vars.at("n"), "1");
  EXPECT_EQ(notes[1].level, "info");
  EXPECT_EQ(notes[1].vars.at("n"), "2");

  on = true;
  auto f = seed().film();
  // Without an age the title counts as not rated.
  exec("UPDATE works SET age = NULL WHERE id = ?", f.title);
  // The film was written with plain SQL, so what is kept about the catalog is dropped by hand
  // before asking again.
  forgetKept(app(), {"catalog "});
  notes = attention(app(), {}, 0);
  EXPECT_EQ(texts(notes), (std::vector<std::string>{"{n} failed tasks", "{n} downloads to check",
                                                    "The indexer {name} did not answer when it was last checked",
                                                    "The VPN of the downloads is down: nothing is downloaded",
                                                    "{n} titles are not rated: minors do not see them",
                                                    "Every place for conversions on the fly is taken ({n})"}));
  EXPECT_EQ(notes[1].vars.at("n"), "2");
  EXPECT_EQ(notes[2].vars.at("name"), "Alpha");
  // Compares the whole object, which also shows that a note without values has no vars entry.
  EXPECT_EQ(base::Json(notes[3]), (base::Json{{"level", "warn"},
                                              {"text", "The VPN of the downloads is down: nothing is downloaded"},
                                              {"link", "/admin/downloads"},
                                              {"cat", "acquisitions"}}));

  // Two failed identifications alone are listed by the page itself.
  exec("DELETE FROM jobs");
  exec("INSERT INTO jobs(kind, state, created_at) VALUES ('identify', 'failed', 0), ('identify', 'failed', 0)");
  forgetKept(app(), {"jobs "});
  // Acquisitions go off again, yet the note on unrated titles stays: it does not depend on them.
  on = false;
  // No places at all is no conversion on the fly, not every place taken.
  s.livePlaces = [](App&) { return std::pair<int64_t, int64_t>{0, 0}; };
  EXPECT_EQ(texts(attention(app(), {}, 0)), std::vector<std::string>{"{n} titles are not rated: minors do not see them"});
}

}  // namespace
}  // namespace brindel::server
