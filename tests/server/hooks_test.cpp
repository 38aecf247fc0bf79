// The change hooks (what they refresh and tell), the title readers and the two integrity
// helpers, on a real database.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "http/events.h"
#include "server/core/memo.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/titles_fixture.h"

using namespace brindel;

namespace {

// Runs the change hooks on the library fixture's database with the outside effects replaced by
// recorders. A test changes rows, calls a hook, then compares what the recorders, the event queue
// and the slots show.
class Hooks : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    server::installJobs(app);
    server::installTitleFiles(app);
    app.events = std::make_shared<http::Hub>();
    // Subscribed before the test body starts, so that the events its hooks publish reach this
    // queue.
    queue = app.events->subscribe();
    source = exec("INSERT INTO sources(path, mode, created_at) VALUES ('/lib', 'watch', 0)");
    auto& s = server::hooksOf(app).seams;
    s.originalTrackLangs = [this](server::App&, const std::vector<int64_t>& m) { trackLangs.push_back(m); };
    s.refreshSearch = [this](server::App&, int64_t t) { searched.push_back(t); };
    s.scheduleAges = [this](server::App&, const std::vector<int64_t>& t) { aged.push_back(t); };
    s.filmsArrived = [this](server::App&, const std::vector<int64_t>& t) { arrived.push_back(t); };
  }
  void TearDown() override {
    // A sink set by a test refers to that test's local variables, which do not outlive its body,
    // so it is removed before the library is torn down.
    console::setSink(nullptr);
    Library::TearDown();
  }
  // A file that can serve, placed as a copy of its own in the slot (none: placed nowhere).
  int64_t placed(int64_t slot, int passes = 1, bool present = true) {
    int64_t m = media(passes);
    if (present)
      exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source,
           "/lib/" + std::to_string(m), "fp" + std::to_string(files));
    // The media id doubles as the copy number, which makes every file a separate copy and lets a
    // test compare a slot's copy directly with a media id.
    if (slot) exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m, slot, m);
    return m;
  }
  // The "catalog" events published so far, as their media ids.
  std::vector<int64_t> told() {
    // Reading empties the queue, so a call returns only what was published since the one before.
    // Tests also call it just to discard earlier events.
    std::vector<int64_t> out;
    while (queue->size() > 0) {
      auto ev = queue->next(base::MonoTime{});
      if (!ev || !*ev) break;
      auto j = base::Json::parse(**ev);
      EXPECT_EQ(j["type"], "catalog");
      out.push_back(j["data"]["media"].get<int64_t>());
    }
    return out;
  }
  // The copy the slot has chosen, or nullopt while it has none. For files made by placed() this
  // number is the media id.
  std::optional<int64_t> playing(int64_t slot) {
    std::optional<int64_t> c;
    (void)app.db->queryRow("SELECT copy FROM slots WHERE id = ?", slot).scan(c);
    return c;
  }
  // The library views' memo entry: 1 while the stored one stands, 2 once it was forgotten.
  int libraryView() {
    // Works only after a test has stored 1 under "library". A read after the entry was forgotten
    // computes 2 and keeps it, so later reads give 2 as well until something else is stored.
    return *server::keptFor<int>(app, "library", std::chrono::hours(1), [] { return 2; });
  }

  int64_t source = 0;
  std::shared_ptr<http::EventQueue> queue;
  // One inner list is added per call of a seam. A value of {{}} therefore means one call with no
  // titles, while an empty outer list means the seam was never called.
  std::vector<std::vector<int64_t>> trackLangs, aged, arrived;
  std::vector<int64_t> searched;
};

TEST_F(Hooks, NotifyMediaTellsEachFileOnceAndRefreshesEachTitleOnce) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  // Both files go into the same slot and so belong to one title; the loose one below has no slot
  // and leads to no title.
  int64_t a = placed(s), b = placed(s);
  int64_t loose = placed(0);

  server::keptStore(app, "library", 1, std::chrono::hours(1));
  server::notifyMedia(app, {loose, loose, loose});
  EXPECT_EQ(told(), std::vector<int64_t>{loose}) << "three notices of one file, one event";
  EXPECT_EQ(trackLangs, (std::vector<std::vector<int64_t>>{{loose}}));
  EXPECT_TRUE(searched.empty());
  EXPECT_TRUE(aged.empty());
  EXPECT_EQ(arrived, (std::vector<std::vector<int64_t>>{{}})) << "arrivals run with no title too";
  EXPECT_EQ(libraryView(), 1) << "no title: the library views stay";

  // The repeated b is dropped and the order of first mention is kept: b, a, b, loose is told as b,
  // a, loose.
  server::notifyMedia(app, {b, a, b, loose});
  EXPECT_EQ(told(), (std::vector<int64_t>{b, a, loose}));
  EXPECT_EQ(searched, std::vector<int64_t>{film.title}) << "two files of one title, one refresh";
  EXPECT_EQ(aged, (std::vector<std::vector<int64_t>>{{film.title}}));
  EXPECT_EQ(libraryView(), 2);

  server::notifyMedia(app, {});
  EXPECT_TRUE(told().empty());
  // The two entries come from the two calls before; the call with an empty list added none.
  EXPECT_EQ(trackLangs.size(), 2u) << "nothing to tell runs nothing";
}

TEST_F(Hooks, AChangeSettlesTheSlotsAndTellsTheOldCopyAndTheNew) {
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t a = placed(s);
  // The damage does not keep this copy from playing while it is the only one, but it lets the
  // undamaged copy b win the slot further down.
  exec("UPDATE media SET source_damage = 'frames' WHERE id = ?", a);

  server::onMediaChanged(app, {a});
  EXPECT_EQ(playing(s), a);
  EXPECT_EQ(told(), std::vector<int64_t>{a});
  EXPECT_EQ(playable(film.title), 1);

  // A better copy placed by hand into the slot: the old copy is told as well.
  int64_t b = placed(0);
  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", b, s, b);
  // Only b is named as changed. The event for a comes from the slot giving it up, and it follows
  // the one for b.
  server::onChanged(app, {b}, {s});
  EXPECT_EQ(playing(s), b);
  EXPECT_EQ(told(), (std::vector<int64_t>{b, a}));

  // The sources' hook runs the same chain: a file found gone stops playing.
  exec("DELETE FROM source_paths");
  // Both steps are needed to make the file unable to play: with its source gone, a file whose
  // passes are done can still serve.
  exec("UPDATE media SET passes_done = 0");
  // Here b is both the changed file and the copy the slot loses, and it is still told only once.
  server::onMediaChanged(app, {b});
  EXPECT_EQ(playing(s), std::nullopt);
  EXPECT_EQ(told(), std::vector<int64_t>{b});
  EXPECT_EQ(playable(film.title), 0);
  EXPECT_EQ(drifted(), 0);
}

TEST_F(Hooks, MediaLabelsNameTheTitleOnceAFileIsPlaced) {
  auto film = title("movie");
  exec("UPDATE works SET original_title = 'Heat' WHERE id = ?", film.title);
  auto show = title("series");
  exec("UPDATE works SET original_title = 'The Wire' WHERE id = ?", show.title);
  int64_t s1 = season(show.title, show.cut, 1);
  int64_t e3 = episode(s1, show.cut, 1, 3);

  int64_t m = media();
  exec("UPDATE media SET rel_path = 'in/heat.1995.mkv' WHERE id = ?", m);
  EXPECT_EQ(server::mediaLabel(app, m), "heat.1995.mkv") << "not placed: its file";
  int64_t bare = media();
  // Without a placement or a path, the label falls back to the word media and the id.
  EXPECT_EQ(server::mediaLabel(app, bare), "media " + std::to_string(bare));

  exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m,
       slot(film.version, film.episode), m);
  EXPECT_EQ(server::mediaLabel(app, m), "Heat");
  EXPECT_EQ(server::workLabelOf(app, film.episode), "Heat");
  EXPECT_EQ(server::workLabelOf(app, film.title), "Heat");
  EXPECT_EQ(server::workLabelOf(app, e3), "The Wire S01E03");

  // A file spanning two episodes is labelled by the one it plays first.
  int64_t e4 = episode(s1, show.cut, 1, 4);
  int64_t two = media();
  // The row for episode 3 is inserted first but starts at 1300 seconds, while the one for episode
  // 4 starts at 0. The label must be S01E04, so the start within the file decides, not the order
  // of the rows or the episode number.
  exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, 1, 1300, NULL)", two,
       slot(show.version, e3), two);
  exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, 1, 0, 1300)", two,
       slot(show.version, e4), two);
  EXPECT_EQ(server::mediaWork(app, two), e4);
  EXPECT_EQ(server::mediaLabel(app, two), "The Wire S01E04");
  EXPECT_EQ(server::rootWork(app, e4), show.title);
  // An id that no work has comes back unchanged instead of as an error.
  EXPECT_EQ(server::rootWork(app, 987654), 987654);
}

// Each case is built so that the rule in its name decides, with rows that would win by a weaker
// rule beside it. In the first, row 2 has no text and is 1280 wide; it wins over row 3, which is
// 3840 wide and in the viewer's own language.
TEST(PickArt, PinsThenLanguagesThenSizeThenPosition) {
  using server::ArtRow;
  // The color is made from the id, so the test can tell that the color returned belongs to the
  // chosen row. A pin of nullopt is no pin, "" is a pin for all languages, and "fr" is a pin for
  // that language.
  auto row = [](int64_t id, std::string kind, std::string lang, int w, int pos = 0,
                std::optional<std::string> pin = std::nullopt) {
    return ArtRow{.id = id, .kind = kind, .lang = lang, .color = "c" + std::to_string(id), .pos = pos, .pin = pin, .w = w};
  };
  const struct {
    const char* name;
    std::vector<ArtRow> rows;
    const char* kind;
    std::vector<std::string> langs;
    int64_t want;
  } cases[] = {
      {"a backdrop without text beats larger ones with text",
       {row(1, "backdrop", "en", 1920), row(2, "backdrop", "", 1280), row(3, "backdrop", "fr", 3840)}, "backdrop",
       {"fr"}, 2},
      {"English is the fallback before other languages", {row(1, "poster", "de", 0), row(2, "poster", "en", 0)},
       "poster", {"fr"}, 2},
      {"the viewer's languages in order", {row(1, "poster", "en", 0), row(2, "poster", "de", 0), row(3, "poster", "fr", 0)},
       "poster", {"fr-CA", "de"}, 3},
      {"a poster without language after the viewer's", {row(1, "poster", "", 0), row(2, "poster", "de", 0)}, "poster",
       {"fr", "de"}, 2},
      {"a poster without language before English", {row(1, "poster", "en", 0), row(2, "poster", "", 0)}, "poster",
       {"fr"}, 2},
      {"the larger backdrop on a tie", {row(1, "backdrop", "", 1920), row(2, "backdrop", "", 2560)}, "backdrop", {}, 2},
      {"then the lower position", {row(1, "poster", "fr", 0, 4), row(2, "poster", "fr", 0, 1)}, "poster", {"fr"}, 2},
      {"then the earlier row", {row(1, "poster", "fr", 0, 1), row(2, "poster", "fr", 0, 1)}, "poster", {"fr"}, 1},
      {"the first language's pin beats the pin for all",
       {row(1, "poster", "de", 0, 0, ""), row(2, "poster", "en", 0, 0, "fr"), row(3, "poster", "fr", 0)}, "poster",
       {"fr"}, 2},
      {"a pin for all beats any score", {row(1, "poster", "de", 0, 0, ""), row(2, "poster", "fr", 0)}, "poster", {"fr"},
       1},
      {"only the kind asked", {row(1, "logo", "fr", 0), row(2, "poster", "de", 0)}, "poster", {"fr"}, 2},
      {"none of the kind", {row(1, "logo", "fr", 0)}, "poster", {"fr"}, 0},
  };
  for (auto& c : cases) {
    auto [id, color] = server::pickArt(c.rows, c.kind, c.langs);
    EXPECT_EQ(id, c.want) << c.name;
    // When no row is of the wanted kind, the id is 0 and the color is empty.
    EXPECT_EQ(color, c.want ? "c" + std::to_string(c.want) : "") << c.name;
  }
}

TEST(LocalTitle, TheFirstLanguageWithATitleThenAnyTitle) {
  using server::LocRow;
  // Matching goes by the main language in both directions: a viewer's "fr-CA" finds the row "fr",
  // and "en" finds "en-US". For "ja" no row fits, so the first row that has a title answers; the
  // "de" row comes earlier but its title is empty.
  const std::vector<LocRow> rows{{"de", "", ""}, {"en-US", "Heat", ""}, {"fr", "Heat (fr)", ""}};
  EXPECT_EQ(server::localTitle(rows, {"fr-CA"}), "Heat (fr)");
  EXPECT_EQ(server::localTitle(rows, {"de", "en"}), "Heat") << "an empty title is passed over";
  EXPECT_EQ(server::localTitle(rows, {"ja"}), "Heat");
  EXPECT_EQ(server::localTitle({}, {"en"}), "");
}

TEST_F(Hooks, SyncPlayableSetsRightWhatDriftedAndIsSilentOtherwise) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from another thread, so the lines are written and read under the mutex.
  console::setSink([&](const console::Record& r) {
    std::lock_guard lk(mu);
    lines.push_back(r.msg);
  });
  {
    std::lock_guard lk(mu);
    lines.clear();  // the records logged before any sink was set
  }
  auto film = title("movie");
  int64_t s = slot(film.version, film.episode);
  int64_t m = placed(s);
  server::settleSlots(app, {s}, {});
  ASSERT_EQ(playable(film.title), 1);

  libtest::Statements st(*this);
  server::syncPlayable(app);
  // When nothing has drifted, the sync must not issue even an update that changes no rows.
  EXPECT_EQ(libtest::countWith(st.take(), "UPDATE"), 0u);
  EXPECT_TRUE(lines.empty());

  // A write past the triggers: the title and its episode row show what is gone.
  exec("DROP TRIGGER slots_playable_upd");
  exec("UPDATE slots SET copy = NULL WHERE id = ?", s);
  // Counted before the repair, because the log line must name the number of marks that were wrong
  // and afterwards it is 0.
  int64_t wrong = drifted();
  ASSERT_GT(wrong, 0);
  server::syncPlayable(app);
  EXPECT_EQ(drifted(), 0);
  EXPECT_EQ(playable(film.title), 0);
  std::lock_guard lk(mu);
  EXPECT_EQ(lines, std::vector<std::string>{"Titles wrongly shown or hidden, set right: " + std::to_string(wrong)});
  (void)m;
}

// Every work's mark flipped behind the triggers' back: the repair must come to what the view
// work_playable says for each shape of tree (a film by its episode row, a series through a
// season's episode or an episode of its own, a bonus by its episode row but never lending it to
// the title above, a file not ready, a series with nothing).
TEST_F(Hooks, SyncPlayableSetsEveryShapeOfTreeAsTheViewSays) {
  auto film = title("movie");
  slot(film.version, film.episode, media());
  auto series = title("series");
  int64_t s1 = season(series.title, series.cut, 1);
  slot(series.version, episode(s1, series.cut, 1, 1), media());
  int64_t empty = season(series.title, series.cut, 2);
  episode(empty, series.cut, 2, 1);
  auto flat = title("series");
  slot(flat.version, episode(flat.title, flat.cut, std::nullopt, 1), media());
  auto lone = title("series");
  auto bonus = title("bonus", lone.title);
  slot(bonus.version, bonus.episode, media());
  auto waiting = title("movie");
  slot(waiting.version, waiting.episode, media(0));
  title("series");
  const int64_t works = integer("SELECT COUNT(*) FROM works");
  const int64_t due = integer("SELECT COUNT(*) FROM work_playable WHERE due");
  // The library must hold both works that are due and works that are not, or the flip below would
  // test the repair in one direction only.
  ASSERT_GT(due, 0);
  ASSERT_LT(due, works);
  ASSERT_EQ(drifted(), 0);

  // Turns 0 into 1 and 1 into 0, so that every work is wrong, which the next check confirms.
  exec("UPDATE works SET playable = 1 - playable");
  ASSERT_EQ(drifted(), works);
  server::syncPlayable(app);
  EXPECT_EQ(drifted(), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE playable = 1"), due);
  // The bonus below this series can play, but that must not mark the series itself.
  EXPECT_EQ(playable(lone.title), 0);
  EXPECT_EQ(playable(bonus.title), 1);
  EXPECT_EQ(playable(flat.title), 1);
  EXPECT_EQ(playable(empty), 0);
}

// Sets up three slots: one whose copy loses its source, one whose copy is delivered directly from
// a source still present, and one that has a playable file but was never settled. The repair must
// change the first and the third and leave the second.
TEST_F(Hooks, SettleBrokenFixesOnlySlotsWhoseCopyCannotServe) {
  auto gone = title("movie");
  int64_t s1 = slot(gone.version, gone.episode);
  int64_t lost = placed(s1, 0, true);
  auto fine = title("movie");
  int64_t s2 = slot(fine.version, fine.episode);
  int64_t direct = placed(s2, 0, true);
  exec("UPDATE media SET delivery = 'direct' WHERE id = ?", direct);
  auto idle = title("movie");
  int64_t s3 = slot(idle.version, idle.episode);
  int64_t waiting = placed(s3, 1, false);
  // The third slot is left out on purpose, so it stays without a copy although its file has its
  // passes done.
  server::settleSlots(app, {s1, s2}, {});
  ASSERT_EQ(playing(s1), lost);
  ASSERT_EQ(playing(s2), direct);
  // What the slots do not know yet: the first source vanished unencoded, the third could play.
  exec("DELETE FROM source_paths WHERE fp = (SELECT fp FROM media WHERE id = ?)", lost);
  ASSERT_EQ(playing(s3), std::nullopt);
  // Discards the events published so far; the list checked below must come from the repair alone.
  told();

  libtest::Statements st(*this);
  server::settleBroken(app);
  EXPECT_EQ(playing(s1), std::nullopt);
  EXPECT_EQ(playing(s2), direct) << "played as it is, its source present: left alone";
  EXPECT_EQ(playing(s3), waiting);
  auto t = told();
  // The order in which the slots are repaired is not part of the check, so the ids are sorted
  // before comparing.
  std::sort(t.begin(), t.end());
  EXPECT_EQ(t, (std::vector<int64_t>{lost, waiting}));
  EXPECT_EQ(drifted(), 0);

  // Throws away the statements of the first repair, so that the count below covers only the
  // second.
  st.take();
  server::settleBroken(app);
  EXPECT_EQ(libtest::countWith(st.take(), "UPDATE slots"), 0u) << "nothing broken: nothing written";
}

}  // namespace
