// The personal suggestions: the library and viewer models and the score, visits and
// impressions, and the plan of the hero and rows, over real SQLite and a fake clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "base/pcg.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/home.h"
#include "server/catalog/routes.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/collections/visits.h"
#include "server/core/memo.h"
#include "server/ident/mediadbsync.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "support/eventually.h"

namespace {

using namespace brindel;
using server::Scored;

constexpr int64_t kNow = 1781500000;  // mid-June 2026
constexpr int64_t kDay = 86400;

std::vector<int64_t> ids(const std::vector<Scored>& l) {
  std::vector<int64_t> out;
  for (const Scored& s : l) out.push_back(s.id);
  return out;
}
Scored scored(int64_t id, double score) {
  Scored s;
  s.id = id;
  s.score = score;
  return s;
}
server::LibTitle titled(int64_t id, const std::string& kind) {
  server::LibTitle t;
  t.id = id;
  t.kind = kind;
  return t;
}

class Suggest : public cattest::CatalogTest {
 protected:
  Suggest() { t.clock.set(base::fromUnixSeconds(kNow)); }

  // A film with stars (0: unrated), arrived at `arrived` (0: unknown), with a backdrop.
  cattest::Film film(const std::string& name, double stars = 0, int64_t arrived = 0, bool backdrop = true,
                     std::optional<std::string> audience = "all") {
    cattest::Film f = seed.film(std::nullopt, audience, name);
    exec("UPDATE works SET rating = NULLIF(?, 0.0) WHERE id = ?", stars, f.title);
    if (arrived) seed.arrived(f.episode, arrived);
    if (backdrop) seed.art("work", f.title, "backdrop");
    return f;
  }
  void fresh() { server::forgetKept(app, {"library", "taste:"}); }
  // Makes the viewer's visit current with the seed.
  void visitWith(const server::User& u, int64_t seed, int64_t start = 0) {
    auto& book = server::suggestOf(app).visits;
    std::lock_guard lk(book.mu);
    book.visits[u.id] = server::Visit{.seed = seed, .start = start ? start : now(), .last = now()};
  }
  int64_t now() { return base::unixSeconds(app.clock->now()); }
  void advance(int64_t s) { t.clock.set(base::fromUnixSeconds(now() + s)); }
  std::optional<server::SuggestPlan> plan(const server::User& u, bool peek = false) {
    return server::planSuggestions(app, u, peek);
  }
  server::Impression stored(const server::User& u, int64_t title) {
    server::Impression i;
    (void)app.db->queryRow("SELECT unopened, shown_at, hero_at, heroes, opened FROM impressions "
                           "WHERE user_id = ? AND work_id = ?",
                           u.id, title)
        .scan(i.unopened, i.shownAt, i.heroAt, i.heroes, i.opened);
    return i;
  }
  int64_t rows(const std::string& sql) {
    int64_t n = 0;
    (void)app.db->queryRow(sql).scan(n);
    return n;
  }
  // Every title the plan shows: the hero and every row, each listed as often as shown.
  static std::vector<int64_t> shown(const server::SuggestPlan& p) {
    std::vector<int64_t> out;
    if (p.hero) out.push_back(p.hero);
    for (const auto* l : {&p.forYou, &p.best, &p.discover})
      for (const Scored& s : *l) out.push_back(s.id);
    for (const auto& r : p.news)
      for (const Scored& s : r.items) out.push_back(s.id);
    return out;
  }
};

// ---- the generator and the draw ----

TEST(SuggestDraw, TheGeneratorRepeatsItsSequenceAndTheDrawFollowsTheScores) {
  base::Pcg a(42, 7), b(42, 7), c(43, 7);
  std::vector<uint64_t> sa, sb, sc;
  for (int i = 0; i < 5; ++i) sa.push_back(a.next()), sb.push_back(b.next()), sc.push_back(c.next());
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, sc);
  for (int i = 0; i < 1000; ++i) {
    const double u = a.unit();
    ASSERT_TRUE(u >= 0 && u < 1);
  }

  std::vector<Scored> list;
  for (int64_t id = 1; id <= 8; ++id) list.push_back(scored(id, 1));
  auto first = server::pickDrawn(list, 8, 99, 2, 0.75);
  EXPECT_EQ(ids(server::pickDrawn(list, 8, 99, 2, 0.75)), ids(first)) << "the same seed and salt draw the same";
  EXPECT_NE(ids(server::pickDrawn(list, 8, 99, 3, 0.75)), ids(first)) << "another salt, another order";
  EXPECT_EQ(server::pickDrawn(list, 3, 99, 2, 0.75).size(), 3u);
  EXPECT_TRUE(server::pickDrawn({}, 3, 99, 2, 0.75).empty());

  // Over 10,000 seeds the first title drawn follows e^(score / T): within 0.02 (four
  // standard deviations) of its chance.
  for (double temperature : {1.0, 0.75}) {
    std::vector<Scored> three{scored(11, 0), scored(12, 1), scored(13, 2)};
    std::map<int64_t, int> firsts;
    for (int64_t seed = 1; seed <= 10000; ++seed) ++firsts[server::pickDrawn(three, 1, seed, 1, temperature)[0].id];
    double total = 0;
    for (const Scored& s : three) total += std::exp(s.score / temperature);
    for (const Scored& s : three)
      EXPECT_NEAR(firsts[s.id] / 10000.0, std::exp(s.score / temperature) / total, 0.02)
          << "title " << s.id << " at T " << temperature;
  }
}

// The year of a time in the process's zone, asked in turn as the zone changes under it and
// across a year's end that falls within an hour (Kathmandu, +5:45): each answer is the C
// library's for that zone and time, whatever was asked before on the thread.
TEST(SuggestViewer, TheLocalYearFollowsTheZoneAndTheQuarterHour) {
  const char* was = std::getenv("TZ");
  const std::string before = was ? was : "";
  const int64_t newYear = 1767225600;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* zone;
    int64_t t;
    int year;
  };
  const Case cases[] = {
      {"UTC", newYear - 1, 2025},
      {"Asia/Tokyo", newYear - 1, 2026},  // the same second, another zone
      {"UTC", newYear - 1, 2025},
      {"UTC", newYear, 2026},
      {"Asia/Kathmandu", newYear - 5 * 3600 - 45 * 60 - 1, 2025},  // 18:14:59Z
      {"Asia/Kathmandu", newYear - 5 * 3600 - 45 * 60, 2026},      // 18:15:00Z, the same hour
      {"Asia/Kathmandu", newYear - 5 * 3600 - 45 * 60 - 1, 2025},
  };
  for (const Case& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    EXPECT_EQ(server::localYear(c.t), c.year) << c.zone << " at " << c.t;
  }
  if (was) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// ---- the models ----

TEST_F(Suggest, TheLibraryReadsMeansArrivalsSeasonsBetterCopiesAndPeople) {
  auto plain = film("Plain");
  auto lib = server::readLibrary(app, now());
  EXPECT_EQ(lib.mean, 6.5) << "no title has stars";
  EXPECT_EQ(lib.base, 0) << "no title has an arrival";
  EXPECT_EQ(lib.titles.at(plain.title).news, 0);

  auto rated = film("Rated", 4, kNow - 100 * kDay);
  exec("UPDATE works SET rating = 3, original_lang = 'fr', year = 2020, collection_id = 5 WHERE id = ?", plain.title);
  seed.arrived(plain.episode, kNow - 300 * kDay);
  auto late = film("Late", 0, kNow - 10 * kDay);
  // A better copy of the rated film, made 50 days after it arrived.
  seed.made(rated.media, kNow - 50 * kDay);
  // A series whose second season came long after its first; the people of the rated film.
  cattest::Series s = seed.series(2, 1, std::nullopt, "all");
  seed.arrived(s.episodes[0], kNow - 200 * kDay);
  seed.arrived(s.episodes[1], kNow - 5 * kDay);
  std::vector<int64_t> cast;
  for (int i = 0; i < 4; ++i) {
    cast.push_back(seed.person("Actor " + std::to_string(i)));
    exec("INSERT INTO credits(person_id, work_id, role, position) VALUES (?, ?, 'cast', ?)", cast.back(), rated.title,
         4 - i);
  }
  int64_t director = seed.person("Director");
  exec("INSERT INTO credits(person_id, work_id, role) VALUES (?, ?, 'director')", director, rated.title);
  exec("UPDATE works SET boost = 1, boost_until = ? WHERE id = ?", kNow - 1, late.title);
  exec("UPDATE works SET boost = 1 WHERE id = ?", rated.title);

  lib = server::readLibrary(app, now());
  EXPECT_EQ(lib.mean, 7) << "(8 + 6) / 2";
  // First arrivals: -300, -200, -100, -10 days; the median (index 2) plus a week.
  EXPECT_EQ(lib.base, kNow - 100 * kDay + 7 * kDay);
  const auto& r = lib.titles.at(rated.title);
  EXPECT_EQ(r.improved, kNow - 50 * kDay);
  EXPECT_EQ(r.news, kNow - 100 * kDay);
  EXPECT_TRUE(r.boost);
  EXPECT_FALSE(lib.titles.at(late.title).boost) << "the boost expired";
  const auto& series = lib.titles.at(s.title);
  EXPECT_TRUE(series.season);
  EXPECT_EQ(series.news, kNow - 5 * kDay);
  EXPECT_EQ(series.arrived, kNow - 5 * kDay);
  EXPECT_EQ(lib.leads.at(rated.title), (std::vector<int64_t>{cast[3], cast[2], cast[1]})) << "the first three";
  EXPECT_EQ(lib.makers.at(rated.title), std::vector<int64_t>{director});
  EXPECT_EQ(lib.titles.at(plain.title).collection, 5);
  EXPECT_NEAR(lib.langs.at("fr"), 0.25, 1e-9) << "one of four titles";
}

// ---- the arrivals kept between library models ----

class SuggestArrivals : public Suggest {
 protected:
  server::KeptLibrary& kept() { return server::suggestOf(app).kept; }
  // A prepared file made at `at`.
  int64_t fileMade(int64_t at) {
    int64_t m = seed.media();
    seed.made(m, at);
    return m;
  }
  std::shared_ptr<const server::ShownTitles> shownKept() {
    return server::kept<server::ShownTitles>(app, server::kShownKey, std::chrono::hours(1));
  }
  // The model the next requests get once a change forgot the one before (they get that one
  // while the new one is read), with the visible titles it stored and the time of the latest
  // whole pass when it was read (passed); it must equal a pass over every title read now.
  std::shared_ptr<const server::Library> model(const std::string& step,
                                               const std::shared_ptr<const server::Library>& before) {
    std::shared_ptr<const server::Library> lib;
    EXPECT_TRUE(testsupport::eventually([&] { return (lib = server::libraryOf(app)) != before; },
                                        std::chrono::seconds(10)))
        << step << ": the model was forgotten";
    passed = wholeAt();
    auto shown = shownKept();
    auto k = kept().arrivals;
    EXPECT_TRUE(k && *k == server::readAllArrivals(app)) << step;
    auto keptRows = kept().titles;
    EXPECT_TRUE(keptRows && rowsOf(*keptRows) == rowsOf(server::readAllTitleRows(app))) << step << ": the kept rows";
    // Nothing named since: every title read.
    const server::Library whole = server::readLibrary(app, now());
    EXPECT_EQ(lib->mean, whole.mean) << step;
    EXPECT_EQ(lib->base, whole.base) << step;
    EXPECT_EQ(lib->langs, whole.langs) << step;
    EXPECT_EQ(lib->titles.size(), whole.titles.size()) << step;
    for (const auto& [id, t] : lib->titles) {
      auto w = whole.titles.find(id);
      if (w == whole.titles.end()) {
        ADD_FAILURE() << step << ": title " << id << " is not in the library";
        continue;
      }
      const server::LibTitle& u = w->second;
      EXPECT_EQ(std::tie(t.kind, t.stars, t.collection, t.lang, t.year, t.arrived, t.news, t.season, t.improved, t.boost,
                         t.title.programme, t.title.emb, t.title.facts),
                std::tie(u.kind, u.stars, u.collection, u.lang, u.year, u.arrived, u.news, u.season, u.improved, u.boost,
                         u.title.programme, u.title.emb, u.title.facts))
          << step << ": title " << id;
    }
    auto shownWhole = shownKept();
    EXPECT_TRUE(shown && shownWhole && shown->rev == shownWhole->rev) << step;
    if (shown && shownWhole) {
      auto rowsOf = [](const server::ShownTitles& l) {
        std::vector<std::tuple<int64_t, std::optional<std::string>, std::optional<int64_t>>> out;
        for (const auto& t : l.titles) out.emplace_back(t.id, t.audience, t.ageAny);
        return out;
      };
      EXPECT_EQ(rowsOf(*shown), rowsOf(*shownWhole)) << step << ": the visible titles";
    }
    return lib;
  }
  // What a title's row holds, each part as read, for comparing kept rows with a fresh read.
  static std::vector<std::string> rowsOf(const server::TitleRows& rows) {
    std::vector<std::string> out;
    for (const server::TitleRow& r : rows) {
      std::string line = fmt::format("{} boost {} until {}", r.id, r.boost, r.boostUntil.value_or(-1));
      if (const auto& t = r.title)
        line += fmt::format(" {} {} {} {} {} {} {} {}", t->kind, t->stars, t->collection, t->lang, t->year,
                            t->title.programme, fmt::join(t->title.emb, ","), fmt::join(t->title.facts, ","));
      if (const auto& v = r.shown) line += fmt::format(" shown {} {}", v->audience.value_or("-"), v->ageAny.value_or(-1));
      out.push_back(std::move(line));
    }
    return out;
  }
  // Moves the clock the memo ages by, and the time.
  void age(int64_t s) { t.clock.advance(std::chrono::seconds(s)); }
  int64_t wholeAt() {
    std::lock_guard lk(kept().mu);
    return kept().wholeAt;
  }
  int64_t passed = 0;
};

// A change made through the hooks (files placed, a copy replaced, titles edited alone or in a
// batch, measures stored, a season's episode added, copies removed with nothing in their
// place) reads again only its titles' rows and arrivals
// (and every title's audience after the ages were written), and the model equals one from a
// pass over every title; a removed copy is never shown as new.
TEST_F(SuggestArrivals, TheTitlesAChangeNamesAreReadAgainAndEqualAWholePass) {
  auto a = film("A", 0, kNow - 30 * kDay);
  auto b = film("B", 0, kNow - 20 * kDay);
  cattest::Series s = seed.series(1, 2, std::nullopt, "all");
  for (int64_t e : s.episodes) seed.arrived(e, kNow - 40 * kDay);
  model("the first pass", nullptr);
  EXPECT_EQ(passed, now()) << "the first pass reads every title";

  int64_t season2 = 0;
  struct Step {
    std::string name;
    std::function<void()> change;
    std::function<void(const server::Library&)> check;  // of the model the change leads to
  };
  const std::vector<Step> steps = {
      {"a film's file placed",
       [&] { server::onMediaChanged(app, {seed.filmOf(fileMade(now() - kDay), "C").media}); },
       [&](const server::Library& lib) {
         bool found = false;
         for (const auto& [id, t] : lib.titles) found |= t.news == now() - kDay;
         EXPECT_TRUE(found) << "the new film arrived a day ago";
       }},
      {"a film's file placed and every age written again",
       [&] {
         server::onMediaChanged(app, {seed.filmOf(fileMade(now()), "D").media});
         exec("UPDATE works SET audience = 'kids' WHERE id = ?", b.title);
         server::refreshAges(app);
       },
       {}},
      {"a film's copy replaced by a better one",
       [&] {
         const int64_t m = fileMade(now());
         seed.place(m, a.slot);
         exec("UPDATE slots SET copy = ? WHERE id = ?", m, a.slot);
         server::onChanged(app, {m}, {a.slot});
       },
       {}},
      {"a film's rating and boost edited",
       [&] { ASSERT_TRUE(server::patchWork(app, a.title, {{"rating", 4.5}, {"boost", true}})); },
       [&](const server::Library& lib) {
         EXPECT_EQ(lib.titles.at(a.title).stars, 4.5);
         EXPECT_TRUE(lib.titles.at(a.title).boost);
       }},
      {"two films' ratings edited at once",
       [&] {
         auto done = server::applyWorkBatch(app, {.ids = {a.title, b.title}, .rating = 2.5});
         ASSERT_TRUE(done);
         EXPECT_EQ(done->done, 2);
       },
       [&](const server::Library& lib) {
         EXPECT_EQ(lib.titles.at(a.title).stars, 2.5);
         EXPECT_EQ(lib.titles.at(b.title).stars, 2.5);
       }},
      {"a film's measures stored",
       [&] {
         seed.measure(b.title, std::string("\x01\x01\x02", 3), {90, 30, 0});
         exec("UPDATE works SET rating = 3.5 WHERE id = ?", b.title);
         server::measuresStored(app, {b.title});
       },
       [&](const server::Library& lib) {
         EXPECT_TRUE(lib.titles.at(b.title).title.embedded());
         EXPECT_EQ(lib.titles.at(b.title).stars, 3.5);
       }},
      {"a second season's episode placed",
       [&] {
         const int64_t row = seed.season(s.title, s.cut, 2);
         const int64_t ep = seed.episode(row, s.cut, 1, std::nullopt, 2);
         season2 = fileMade(now() - 2 * kDay);
         seed.slot(s.version, ep, season2);
         server::onMediaChanged(app, {season2});
       },
       [&](const server::Library& lib) {
         EXPECT_TRUE(lib.titles.at(s.title).season);
         EXPECT_EQ(lib.titles.at(s.title).news, now() - 2 * kDay);
       }},
      {"that episode's only copy removed",
       [&] { ASSERT_TRUE(server::removeCopies(app, {season2}, false, true).done); },
       [&](const server::Library& lib) {
         EXPECT_FALSE(lib.titles.at(s.title).season) << "the removed season is not new";
         EXPECT_EQ(lib.titles.at(s.title).news, kNow - 40 * kDay);
       }},
      {"a film's only copy removed",
       [&] { ASSERT_TRUE(server::removeCopies(app, {b.media}, false, true).done); },
       [&](const server::Library& lib) { EXPECT_FALSE(lib.titles.contains(b.title)); }},
  };
  auto shownReads = [&] {
    std::lock_guard lk(kept().mu);
    return kept().shownReads;
  };
  for (const Step& st : steps) {
    advance(1);
    auto before = server::libraryOf(app);
    const int64_t whole = wholeAt();
    const uint64_t audiences = shownReads();
    st.change();
    auto lib = model(st.name, before);
    EXPECT_EQ(passed, whole) << st.name << ": only the named titles were read";
    // After the ages were written, only the audiences of the rows written since were read.
    EXPECT_EQ(shownReads(), audiences) << st.name << ": every title's audience read";
    if (st.check) st.check(*lib);
  }
}

// A whole pass reads the titles in ranges of ids at once: every playable film and series is
// read once, the first and the last of the span included, whatever lies between them (series
// with their seasons and episodes, titles that cannot play), and the kept rows are in id order
// (the partial passes merge into them by id).
TEST_F(SuggestArrivals, AWholePassReadsEveryPlayableTitleOnceInIdOrder) {
  std::vector<int64_t> made;
  for (int i = 0; i < 9; ++i) {
    made.push_back(film("F" + std::to_string(i), i % 4, kNow - (10 + i) * kDay).title);
    if (i % 3 == 0) made.push_back(seed.series(2, 3, std::nullopt, "all").title);
    if (i % 4 == 1) seed.title("movie", std::nullopt, "all", "unplayable " + std::to_string(i));
  }
  exec("UPDATE works SET original_lang = 'fr' WHERE id IN (?, ?)", made[1], made[5]);
  const auto playable = db::queryCol<int64_t>(
      *app.db, "SELECT id FROM works WHERE kind IN ('movie', 'series') AND playable = 1 ORDER BY id");
  std::vector<int64_t> sorted = made;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(playable, sorted);

  const server::Library lib = server::readLibrary(app, now());
  ASSERT_TRUE(kept().titles);
  std::vector<int64_t> rows;
  for (const server::TitleRow& r : *kept().titles) rows.push_back(r.id);
  EXPECT_EQ(rows, playable) << "each title once, in id order";
  std::vector<int64_t> inLib;
  for (const auto& [id, t] : lib.titles) inLib.push_back(id);
  std::sort(inLib.begin(), inLib.end());
  EXPECT_EQ(inLib, playable);
  EXPECT_NEAR(lib.langs.at("fr"), 2.0 / 12, 1e-12);
  EXPECT_EQ(lib.mean, (2 + 4 + 6 + 2 + 4 + 6) / 6.0) << "the rated films' stars doubled";
  EXPECT_EQ(lib.titles.at(made.back()).news, kNow - 18 * kDay) << "the last title of the span";
  auto shown = shownKept();
  ASSERT_TRUE(shown);
  std::vector<int64_t> shownIds;
  for (const auto& t : shown->titles) shownIds.push_back(t.id);
  EXPECT_EQ(shownIds, playable);
}

// A pass over every title reads the slots again only after a write to what their read reads
// (a slot's copy or episode, a copy's state or time, an episode's arrival, season or cut, a
// cut's title, rows of those tables added or removed); otherwise it takes the kept arrivals,
// which then equal a read of every slot.
TEST_F(SuggestArrivals, AWholePassReadsTheSlotsAgainOnlyAfterAWriteToWhatTheyRead) {
  auto a = film("A", 0, kNow - 30 * kDay);
  auto b = film("B", 0, kNow - 20 * kDay);
  cattest::Series s = seed.series(2, 2, std::nullopt, "all");
  for (int64_t e : s.episodes) seed.arrived(e, kNow - 40 * kDay);
  auto lib = model("the first pass", nullptr);
  auto slotReads = [&] {
    std::lock_guard lk(kept().mu);
    return kept().slotReads;
  };
  struct Step {
    std::string name;
    std::function<void()> write;
    bool readsSlots;
    std::function<void(const server::Library&)> check;
  };
  const std::vector<Step> steps = {
      {"nothing written", [] {}, false, {}},
      {"a film's rating set", [&] { exec("UPDATE works SET rating = 4 WHERE id = ?", a.title); }, false,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).stars, 4); }},
      {"every age written again", [&] { server::refreshAges(app); }, false, {}},
      {"an episode's arrival", [&] { seed.arrived(a.episode, kNow - 10 * kDay); }, true,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).news, kNow - 10 * kDay); }},
      {"a copy made later", [&] { seed.made(b.media, kNow - 5 * kDay); }, true,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(b.title).improved, kNow - 5 * kDay); }},
      {"an episode moved to another season",
       [&] { exec("UPDATE works SET season = 3 WHERE id = ?", s.episodes.back()); }, true, {}},
      {"a title named, then its rating edited and the model forgotten",
       [&] {
         server::forgetTitles(app, {b.title});
         (void)server::libraryOf(app);
         exec("UPDATE works SET rating = 2 WHERE id = ?", b.title);
       },
       false, [&](const server::Library& l) { EXPECT_EQ(l.titles.at(b.title).stars, 2); }},
      {"a slot's copy replaced",
       [&] {
         const int64_t m = fileMade(now() - 2 * kDay);
         seed.place(m, a.slot);
         exec("UPDATE slots SET copy = ? WHERE id = ?", m, a.slot);
       },
       true, {}},
      {"a copy no longer ready", [&] { exec("UPDATE media SET passes_done = 0 WHERE id = ?", b.media); }, true,
       [&](const server::Library& l) { EXPECT_FALSE(l.titles.contains(b.title)); }},
      {"a film added", [&] { film("C", 0, kNow - kDay); }, true, {}},
  };
  for (const Step& st : steps) {
    advance(1);
    const uint64_t before = slotReads();
    st.write();
    server::forgetKept(app, {"library"});
    lib = model(st.name, lib);
    EXPECT_EQ(passed, now()) << st.name << ": every title read";
    EXPECT_EQ(slotReads() - before, st.readsSlots ? 1u : 0u) << st.name << ": the slots read again";
    if (st.check) st.check(*lib);
  }
}

// Likewise a pass over every title reads the titles' rows again only after a write to a column
// their read reads (rows added or removed included), and then only the works rows written since
// the kept rows were last all up to date, when those are known; otherwise it takes the kept
// rows. After each the kept rows equal a read of every title's row. A boost's end is worked out
// at each pass: one that ends while nothing is written ends in the next model.
TEST_F(SuggestArrivals, AWholePassReadsTheTitlesAgainOnlyAfterAWriteToWhatTheyRead) {
  auto a = film("A", 0, kNow - 30 * kDay);
  auto b = film("B", 0, kNow - 20 * kDay);
  cattest::Series s = seed.series(2, 2, std::nullopt, "all");
  for (int64_t e : s.episodes) seed.arrived(e, kNow - 40 * kDay);
  auto lib = model("the first pass", nullptr);
  // Reads of every title's row, and passes that read only the rows written.
  auto reads = [&] {
    std::lock_guard lk(kept().mu);
    return std::pair(kept().titleReads, kept().titleUpdates);
  };
  enum class Read { kept, written, every };
  struct Step {
    std::string name;
    std::function<void()> write;
    Read read;
    std::function<void(const server::Library&)> check;
  };
  const std::vector<Step> steps = {
      {"nothing written", [] {}, Read::kept, {}},
      {"a title followed", [&] { exec("UPDATE works SET followed = 1 WHERE id = ?", s.title); }, Read::kept, {}},
      {"an episode's arrival", [&] { seed.arrived(a.episode, kNow - 10 * kDay); }, Read::kept,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).news, kNow - 10 * kDay); }},
      {"a film's rating set", [&] { exec("UPDATE works SET rating = 4 WHERE id = ?", a.title); }, Read::written,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).stars, 4); }},
      {"its year", [&] { exec("UPDATE works SET year = 2001 WHERE id = ?", a.title); }, Read::written,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).year, 2001); }},
      {"its original language", [&] { exec("UPDATE works SET original_lang = 'fr' WHERE id = ?", a.title); },
       Read::written, [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).lang, "fr"); }},
      {"its collection", [&] { exec("UPDATE works SET collection_id = 9 WHERE id = ?", a.title); }, Read::written,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).collection, 9); }},
      {"its sheet and embedding", [&] { seed.measure(b.title, std::string("\x01\x01\x02", 3), {90, 30, 0}); },
       Read::written, [&](const server::Library& l) { EXPECT_TRUE(l.titles.at(b.title).title.embedded()); }},
      {"its audience and age", [&] { exec("UPDATE works SET audience = 'kids', age_any = 12 WHERE id = ?", b.title); },
       Read::written, {}},
      {"a series boosted until tomorrow",
       [&] { exec("UPDATE works SET boost = 1, boost_until = ? WHERE id = ?", now() + kDay, s.title); }, Read::written,
       [&](const server::Library& l) { EXPECT_TRUE(l.titles.at(s.title).boost); }},
      {"that boost over, nothing written", [&] { advance(kDay); }, Read::kept,
       [&](const server::Library& l) { EXPECT_FALSE(l.titles.at(s.title).boost) << "the boost ended"; }},
      {"a title named and read again, then another's rating set",
       [&] {
         exec("UPDATE works SET boost = 1 WHERE id = ?", b.title);
         server::forgetTitles(app, {b.title});
         (void)server::libraryOf(app);
         exec("UPDATE works SET rating = 2 WHERE id = ?", a.title);
       },
       Read::written,
       [&](const server::Library& l) {
         EXPECT_TRUE(l.titles.at(b.title).boost);
         EXPECT_EQ(l.titles.at(a.title).stars, 2);
       }},
      {"a copy no longer ready", [&] { exec("UPDATE media SET passes_done = 0 WHERE id = ?", b.media); }, Read::written,
       [&](const server::Library& l) { EXPECT_FALSE(l.titles.contains(b.title)); }},
      {"a film added", [&] { film("C", 3, kNow - kDay); }, Read::written,
       [&](const server::Library& l) { EXPECT_EQ(l.titles.size(), 3u); }},
      {"a rating set and the schema changed (the rows written not known)",
       [&] {
         exec("UPDATE works SET rating = 5 WHERE id = ?", a.title);
         exec("CREATE TABLE notes_kept(x)");
       },
       Read::every, [&](const server::Library& l) { EXPECT_EQ(l.titles.at(a.title).stars, 5); }},
  };
  for (const Step& st : steps) {
    advance(1);
    const auto [whole, updates] = reads();
    st.write();
    server::forgetKept(app, {"library"});
    lib = model(st.name, lib);
    EXPECT_EQ(passed, now()) << st.name << ": every title read";
    const auto [wholeAfter, updatesAfter] = reads();
    EXPECT_EQ(wholeAfter - whole, st.read == Read::every ? 1u : 0u) << st.name << ": every title's row read";
    EXPECT_EQ(updatesAfter - updates, st.read == Read::written ? 1u : 0u) << st.name << ": the rows written read";
    if (st.check) st.check(*lib);
  }
}

// Any other forget of the library model, a forget by anyone between a named one and its pass,
// more titles named than a pass costs, or none at all (the model aged) reads every title; so does a model made from kept arrivals
// whose latest whole pass is older than a model's life, in the background.
TEST_F(SuggestArrivals, EveryOtherWayToANewModelReadsEveryTitle) {
  auto a = film("A", 0, kNow - 30 * kDay);
  auto b = film("B", 0, kNow - 20 * kDay);
  auto lib = model("the first pass", nullptr);

  // Nothing named, nothing forgotten, the model aged: a change no hook tells of shows in the
  // model that replaces it.
  age(301);
  seed.arrived(a.episode, kNow - 10 * kDay);
  lib = model("aged", lib);
  EXPECT_EQ(lib->titles.at(a.title).news, kNow - 10 * kDay);
  EXPECT_EQ(passed, now());

  age(1);
  seed.arrived(a.episode, kNow - 9 * kDay);
  server::forgetKept(app, {"library"});
  lib = model("forgotten", lib);
  EXPECT_EQ(lib->titles.at(a.title).news, kNow - 9 * kDay);
  EXPECT_EQ(passed, now());

  // More titles named than their lookups pay for (a batch edit of the whole list): every
  // title read, the unnamed change too.
  age(1);
  seed.arrived(a.episode, kNow - 9 * kDay + 3600);
  std::vector<int64_t> many;
  for (int64_t i = 0; i < 2001; ++i) many.push_back(1000000 + i);
  server::forgetTitles(app, many);
  lib = model("many named", lib);
  EXPECT_EQ(lib->titles.at(a.title).news, kNow - 9 * kDay + 3600);
  EXPECT_EQ(passed, now());

  // A title named, and another forget after it: the unnamed change is read too.
  age(1);
  seed.arrived(a.episode, kNow - 8 * kDay);
  server::forgetTitles(app, {b.title});
  server::forgetKept(app, {"library", "taste:"});
  lib = model("named, then forgotten", lib);
  EXPECT_EQ(lib->titles.at(a.title).news, kNow - 8 * kDay);
  EXPECT_EQ(passed, now());

  // Named only: the other title's unnamed change waits for a whole pass …
  age(1);
  seed.arrived(a.episode, kNow - 7 * kDay);
  server::forgetTitles(app, {b.title});
  EXPECT_EQ(server::readLibrary(app, now()).titles.at(a.title).news, kNow - 8 * kDay) << "only B was read";
  // … which the kept model's reader starts in the background once the latest one is older
  // than five minutes, while B's changes keep the model young.
  advance(301);
  server::forgetTitles(app, {b.title});
  ASSERT_TRUE(testsupport::eventually([&] {
    return server::libraryOf(app)->titles.at(a.title).news == kNow - 7 * kDay && wholeAt() == now();
  }));
}

// points over hand-made models: each case changes one thing of a plain title and viewer.
TEST(SuggestScore, PointsFollowTheirTenSteps) {
  struct Case {
    std::string name;
    std::function<void(server::LibTitle&, server::Library&, server::Viewer&)> set;
    bool ok;
    std::function<bool(const Scored&)> check;
  };
  const int64_t now = kNow;
  const std::vector<Case> cases = {
      {"unrated takes the mean", [](auto&, auto&, auto&) {}, true, [](const Scored& s) { return s.quality == 6.5; }},
      {"stars doubled", [](auto& t, auto&, auto&) { t.stars = 4; }, true,
       [](const Scored& s) { return s.quality == 8 && s.score == 8; }},
      {"watched 364 days ago is refused", [&](auto& t, auto&, auto& v) { v.watched[t.id] = now - 364 * kDay; }, false,
       nullptr},
      {"watched 366 days ago is a rewatch", [&](auto& t, auto&, auto& v) { v.watched[t.id] = now - 366 * kDay; }, true,
       [](const Scored& s) { return s.rewatch == -3; }},
      {"a series with an episode since counts as unwatched",
       [&](auto& t, auto&, auto& v) {
         t.kind = "series";
         t.arrived = now - 10 * kDay;
         v.watched[t.id] = now - 60 * kDay;
       },
       true, [](const Scored& s) { return s.rewatch == 0; }},
      {"a language the library holds at 0.5, watched at 0.75",
       [](auto& t, auto& lib, auto& v) {
         t.lang = "fr";
         lib.langs = {{"fr", 0.5}, {"en", 0.5}};
         v.langs = {{"fr", 0.75}};
       },
       true, [](const Scored& s) { return std::abs(s.language - 0.5) < 1e-12; }},
      {"the library's only language gives nothing",
       [](auto& t, auto& lib, auto& v) {
         t.lang = "fr";
         lib.langs = {{"fr", 1}};
         v.langs = {{"fr", 1}};
       },
       true, [](const Scored& s) { return s.language == 0; }},
      {"watched less than the library holds it gives nothing",
       [](auto& t, auto& lib, auto& v) {
         t.lang = "fr";
         lib.langs = {{"fr", 0.5}, {"en", 0.5}};
         v.langs = {{"fr", 0.25}};
       },
       true, [](const Scored& s) { return s.language == 0; }},
      {"a collection watched, at the mean", [](auto& t, auto&, auto& v) { t.collection = 9, v.collections[9] = true; },
       true, [](const Scored& s) { return s.collection == 1.5; }},
      {"a collection watched, below the mean",
       [](auto& t, auto&, auto& v) { t.collection = 9, t.stars = 2, v.collections[9] = true; }, true,
       [](const Scored& s) { return s.collection == 0; }},
      {"new a month ago, and this year", [&](auto& t, auto&, auto&) { t.news = now - 30 * kDay, t.year = 2026; }, true,
       [](const Scored& s) { return std::abs(s.fresh - 0.8) < 1e-3; }},
      {"last year's title", [](auto& t, auto&, auto&) { t.year = 2025; }, true,
       [](const Scored& s) { return std::abs(s.fresh - 0.3) < 1e-12; }},
      {"unknown year", [](auto& t, auto&, auto&) { t.year = 0; }, true, [](const Scored& s) { return s.fresh == 0; }},
      {"boosted", [](auto& t, auto&, auto&) { t.boost = true; }, true, [](const Scored& s) { return s.boost == 1.5; }},
      {"liked", [](auto& t, auto&, auto& v) { v.likes[t.id] = {2.4, 77, 0.8}; }, true,
       [](const Scored& s) { return s.taste == 2.4 && s.like == 77 && s.alike == 0.8; }},
      {"cast and director, less the title's own watching",
       [](auto& t, auto& lib, auto& v) {
         lib.leads[t.id] = {1, 2};
         lib.makers[t.id] = {3};
         v.leads = {{1, 1}, {2, 0.5}};
         v.makers = {{3, 1}};
         v.seeds[t.id] = 1800;  // own = 0.5
       },
       true, [](const Scored& s) { return std::abs(s.cast - (1.5 * 0.5 + 0.5)) < 1e-12; }},
  };
  for (const Case& c : cases) {
    server::Library lib;
    server::LibTitle t = titled(5, "movie");
    server::Viewer v;
    v.year = 2026;
    c.set(t, lib, v);
    Scored s;
    EXPECT_EQ(server::points(t, lib, v, now, s), c.ok) << c.name;
    if (c.ok && c.check) { EXPECT_TRUE(c.check(s)) << c.name << ": " << nlohmann::ordered_json(s).dump(); }
    if (c.ok) { EXPECT_DOUBLE_EQ(s.score, s.taste + s.cast + s.language + s.collection + s.quality + s.fresh + s.boost +
                                            s.rewatch) << c.name; }
  }
  // An episode at 50 %, however old its progress: never scored.
  server::Library lib;
  server::LibTitle t = titled(5, "series");
  server::Viewer v;
  v.going.insert(5);
  Scored s;
  EXPECT_FALSE(server::score(t, lib, v, now, s));
  EXPECT_TRUE(server::points(t, lib, v, now, s)) << "points alone keeps a title in progress";

  // pastUnopened: a showing in this visit does not count yet; two weeks halve the count.
  const int64_t start = now - 600;
  EXPECT_EQ(server::pastUnopened({.unopened = 1, .shownAt = now - 60}, start, now), 0);
  EXPECT_DOUBLE_EQ(server::pastUnopened({.unopened = 2, .shownAt = now - 1209600}, start, now), 1);
}

TEST_F(Suggest, TasteWeighsWatchingAndFavouritesAndKeepsLanguagesAboveHalfAnHour) {
  auto u = user("vic");
  const std::string sheet("\x01\x01\x02", 3);
  auto seen = film("Seen"), fav = film("Favourite"), near = film("Near"), brief = film("Brief");
  seed.measure(seen.title, sheet, {100, 0, 0});
  seed.measure(fav.title, sheet, {0, 100, 0});
  seed.measure(near.title, sheet, {90, 30, 0});
  seed.measure(brief.title, sheet, {0, 0, 100});
  exec("UPDATE works SET original_lang = ''");
  exec("UPDATE works SET original_lang = 'fr', collection_id = 4 WHERE id = ?", brief.title);
  // Two hours of Seen today; a favourite marked today, never watched; five minutes of Brief.
  seed.watchedFor(u.id, seen.media, 7200);
  seed.progress(u.id, seen.episode, seen.media, 590, 600, kNow);
  seed.favorite(u.id, fav.title, kNow);
  seed.watchedFor(u.id, brief.media, 300);
  seed.progress(u.id, brief.episode, brief.media, 300, 600, kNow);

  auto lib = server::readLibrary(app, kNow);
  auto w = server::watchedWeights(app, u.id, kNow);
  EXPECT_DOUBLE_EQ(w[seen.title], 7200);
  EXPECT_DOUBLE_EQ(w[fav.title], 3600) << "a favourite counts an hour";
  auto v = server::tasteOf(app, u.id, lib, kNow);
  ASSERT_TRUE(v.likes.contains(near.title));
  EXPECT_EQ(v.likes[near.title].seed, seen.title) << "the closer seed wins";
  EXPECT_NEAR(v.likes[near.title].points, 3 * v.likes[near.title].alike, 1e-12) << "full weight";
  EXPECT_FALSE(v.likes.contains(fav.title)) << "nothing watched resembles the favourite";
  EXPECT_DOUBLE_EQ(v.seeds[fav.title], 3600) << "a favourite never watched weighs an hour: full weight";
  EXPECT_FALSE(v.collections.contains(4)) << "five minutes give no collection";
  EXPECT_TRUE(v.langs.empty()) << "300 s of French is below half an hour";

  // Sixty days on, the watching counts half.
  EXPECT_NEAR(server::watchedWeights(app, u.id, kNow + 5184000)[seen.title], 3600, 1e-6);

  // Forty minutes of Brief: its collection counts, and its language is all the viewer's
  // watching of titles with a language.
  seed.watchedFor(u.id, brief.media, 2400);
  v = server::tasteOf(app, u.id, lib, kNow);
  EXPECT_EQ(v.langs, (std::map<std::string, double>{{"fr", 1}}));
  EXPECT_TRUE(v.collections.contains(4));
}

// ---- visits and impressions ----

TEST_F(Suggest, AVisitLastsWhilePlanningsFollowWithinHalfAnHour) {
  auto u = user("vic");
  const server::Visit first = server::visitOf(app, u.id, kNow, false);
  EXPECT_GE(first.seed, 0);
  EXPECT_EQ(first.start, kNow);
  EXPECT_EQ(server::visitStart(app, u.id, kNow + 60), kNow);
  const server::Visit later = server::visitOf(app, u.id, kNow + 20 * 60, false);
  EXPECT_EQ(later.seed, first.seed);
  EXPECT_EQ(later.start, kNow);
  EXPECT_EQ(later.last, kNow + 20 * 60);
  // A look with peek after the visit ended: a new visit, not stored.
  const int64_t gone = kNow + 20 * 60 + 31 * 60;
  const server::Visit peeked = server::visitOf(app, u.id, gone, true);
  EXPECT_EQ(peeked.start, gone);
  EXPECT_EQ(server::visitStart(app, u.id, gone), gone) << "no current visit";
  const server::Visit next = server::visitOf(app, u.id, gone, false);
  EXPECT_EQ(next.start, gone);
  EXPECT_NE(next.seed, first.seed);
  EXPECT_EQ(server::visitOf(app, u.id, gone + 10, true).last, gone) << "peek does not extend";
}

TEST_F(Suggest, ShowingsCountOncePerVisitAndDecay) {
  auto u = user("vic"), other = user("oth");
  auto f = film("Shown");
  cattest::Series s = seed.series(1, 1, std::nullopt, "all");
  const int64_t t0 = kNow;
  ASSERT_TRUE(server::markShown(app, u.id, {f.title, f.title, s.episodes[0], 999999}, t0, t0));
  EXPECT_EQ(stored(u, f.title).unopened, 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 1) << "episodes and unknown ids are ignored";
  ASSERT_TRUE(server::markShown(app, u.id, {f.title}, t0 + 60, t0));
  EXPECT_EQ(stored(u, f.title).unopened, 1) << "twice in one visit";
  EXPECT_EQ(stored(u, f.title).shownAt, t0);
  ASSERT_TRUE(server::markShown(app, u.id, {f.title}, t0 + kDay, t0 + kDay));
  EXPECT_NEAR(stored(u, f.title).unopened, 1.95, 0.005);
  ASSERT_TRUE(server::markShown(app, u.id, {f.title}, t0 + 2 * kDay, t0 + 2 * kDay));
  EXPECT_NEAR(stored(u, f.title).unopened, 2.86, 0.005);
  EXPECT_EQ(stored(other, f.title).unopened, 0) << "only the viewer's own rows";
}

TEST_F(Suggest, OpeningClearsTheCountOnceAndAPageFetchedAheadIsNoOpening) {
  auto u = user("vic");
  auto f = film("Opened"), ahead = film("Ahead");
  exec("CREATE TABLE writes(n INTEGER)");
  exec("INSERT INTO writes VALUES (0)");
  exec("CREATE TRIGGER counted AFTER UPDATE ON impressions BEGIN UPDATE writes SET n = n + 1; END");
  ASSERT_TRUE(server::markShown(app, u.id, {f.title, ahead.title}, kNow - 2 * kDay, kNow - 2 * kDay));
  ASSERT_TRUE(server::markShown(app, u.id, {f.title}, kNow - kDay, kNow - kDay));
  const int64_t before = rows("SELECT n FROM writes");

  http::Mux mux;
  server::apiCatalog(app, mux);
  auto page = [&](int64_t id, bool isAhead) {
    auto r = http::Request::make("GET", fmt::format("/api/works/{}", id), "");
    if (isAhead) r.headers.set("X-Brindel-Ahead", "1");
    auto p = std::make_shared<server::User>(u);
    server::setRequestUser(r, {p, p, false});
    http::Recorder w;
    mux.serve(w, r);
    w.finish();
    return w.status;
  };
  EXPECT_EQ(page(f.title, false), 200);
  auto i = stored(u, f.title);
  EXPECT_EQ(i.unopened, 0);
  EXPECT_TRUE(i.opened);
  EXPECT_EQ(i.shownAt, kNow - kDay) << "the showing stays";
  EXPECT_EQ(rows("SELECT n FROM writes"), before + 1);
  EXPECT_EQ(page(f.title, false), 200);
  EXPECT_EQ(rows("SELECT n FROM writes"), before + 1) << "opened again: nothing written";

  EXPECT_EQ(page(ahead.title, true), 200);
  EXPECT_EQ(stored(u, ahead.title).unopened, 1) << "fetched ahead";
  EXPECT_FALSE(stored(u, ahead.title).opened);
  // A page never shown is opened too.
  auto never = film("Never");
  server::markOpened(app, u.id, never.title);
  EXPECT_TRUE(stored(u, never.title).opened);
  EXPECT_EQ(stored(u, never.title).shownAt, kNow);
}

TEST_F(Suggest, HeroBannersRestartWhenTheTitleBecameACandidateAgain) {
  auto u = user("vic");
  auto f = film("Hero");
  server::markHero(app, u.id, f.title, kNow - 3 * kDay, kNow - 3 * kDay, kNow - 10 * kDay);
  server::markHero(app, u.id, f.title, kNow - 2 * kDay, kNow - 2 * kDay, kNow - 10 * kDay);
  EXPECT_EQ(stored(u, f.title).heroes, 2);
  EXPECT_EQ(stored(u, f.title).heroAt, kNow - 2 * kDay);
  EXPECT_GT(stored(u, f.title).unopened, 1.9) << "a hero is shown too";
  // A new season since the last banner.
  server::markHero(app, u.id, f.title, kNow, kNow, kNow - kDay);
  EXPECT_EQ(stored(u, f.title).heroes, 1);
}

TEST_F(Suggest, PruningForgetsWhatWasNeitherShownNorTheHeroFor120DaysOnceADay) {
  auto u = user("vic");
  auto old = film("Old"), kept = film("Kept"), hero = film("Hero");
  exec("INSERT INTO impressions(user_id, work_id, unopened, shown_at, hero_at) VALUES (?, ?, 1, ?, 0), "
       "(?, ?, 1, ?, 0), (?, ?, 0, 0, ?)",
       u.id, old.title, kNow - 121 * kDay, u.id, kept.title, kNow - 119 * kDay, u.id, hero.title, kNow - 119 * kDay);
  server::pruneImpressions(app);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 2);
  EXPECT_EQ(stored(u, old.title).unopened, 0);
  // Three days later the kept rows are 122 days old, but the next pruning comes only a day
  // after the last; then it runs.
  advance(3 * kDay);
  server::pruneImpressions(app);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 0) << "a day passed since the first pruning";
  exec("INSERT INTO impressions(user_id, work_id, unopened, shown_at) VALUES (?, ?, 1, ?)", u.id, old.title,
       now() - 200 * kDay);
  advance(3600);
  server::pruneImpressions(app);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 1) << "within the day: nothing";
}

TEST_F(Suggest, TheImpressionsRouteTakesTheViewersShownTitles) {
  auto u = user("vic");
  auto f = film("Shown");
  cattest::Series s = seed.series(1, 2, std::nullopt, "all");
  http::Mux mux;
  server::apiSuggest(app, mux);
  auto post = [&](const std::string& body) {
    auto r = http::Request::make("POST", "/api/impressions", body);
    r.headers.set("X-Brindel", "1");
    auto p = std::make_shared<server::User>(u);
    server::setRequestUser(r, {p, p, false});
    http::Recorder w;
    mux.serve(w, r);
    w.finish();
    return w;
  };
  auto ok = post(fmt::format(R"({{"ids":[{},{}]}})", s.episodes[0], s.episodes[1]));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(base::parseJSON(ok.body).value_or(base::Json()), base::Json({{"ok", true}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 0) << "episodes only";

  for (const char* bad : {R"({"ids":"x"})", R"({"ids":[1.5]})", "[1]", "{"}) {
    auto w = post(bad);
    EXPECT_EQ(w.status, 400) << bad;
    EXPECT_NE(w.body.find("invalid request: "), std::string::npos) << bad << ": " << w.body;
  }
  // 600 ids: only the first 500 are taken, and the title stands at 501.
  std::vector<int64_t> many(500, s.episodes[0]);
  for (int i = 0; i < 100; ++i) many.push_back(f.title);
  EXPECT_EQ(post(base::dumpJSON(base::Json{{"ids", many}})).status, 200);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 0);
  EXPECT_EQ(post(fmt::format(R"({{"ids":[{}]}})", f.title)).status, 200);
  EXPECT_EQ(stored(u, f.title).unopened, 1);
}

// ---- the plan ----

TEST_F(Suggest, AnEmptyLibraryOrNoBackdropGivesNoHero) {
  auto u = user("vic");
  EXPECT_FALSE(plan(u)) << "an empty library has no plan";
  auto home = server::homeRows(app, u, false);
  EXPECT_TRUE(home["hero"].is_null());
  EXPECT_TRUE(home["rows"].empty());

  film("Dark", 4, 0, false);
  film("Darker", 3, 0, false);
  fresh();
  auto p = plan(u);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hero, 0);
  EXPECT_EQ(p->heroFrom, "");
  EXPECT_EQ(p->best.size() + p->discover.size(), 2u) << "the rows stay";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 0);
}

// What the planning keeps of the titles' audiences follows a recomputation of ages at once,
// without the library being forgotten, and a profile sees a title again once it may.
TEST_F(Suggest, APlanningSeesTheAudiencesOfTheLatestAgesRecomputation) {
  auto parent = user("parent");
  auto kid = user("kid", parent.id, true);
  auto kids = film("Kids", 4, 0, true, "kids");
  auto other = film("Other", 3, 0, true, "all");
  ASSERT_TRUE(server::writeAges(app));
  fresh();
  auto planned = [&] {
    auto p = plan(kid, true);
    return p ? shown(*p) : std::vector<int64_t>{};
  };
  auto has = [](const std::vector<int64_t>& l, int64_t id) { return std::find(l.begin(), l.end(), id) != l.end(); };
  ASSERT_TRUE(has(planned(), other.title));
  exec("UPDATE works SET audience = 'adults' WHERE id = ?", other.title);
  ASSERT_TRUE(server::writeAges(app));
  auto after = planned();
  EXPECT_FALSE(has(after, other.title));
  EXPECT_TRUE(has(after, kids.title));
  exec("UPDATE works SET audience = 'all' WHERE id = ?", other.title);
  ASSERT_TRUE(server::writeAges(app));
  EXPECT_TRUE(has(planned(), other.title));
}

// The viewer's watched marks, progress and impressions are kept between plannings only while
// nothing was written: a title marked watched in between is gone from the next one.
TEST_F(Suggest, AWatchedMarkWrittenBetweenPlanningsIsSeenByTheNext) {
  auto u = user("vic");
  auto a = film("A", 4);
  auto b = film("B", 3);
  fresh();
  auto has = [&](int64_t id) {
    auto p = plan(u, true);
    if (!p) return false;
    auto l = shown(*p);
    return std::find(l.begin(), l.end(), id) != l.end();
  };
  ASSERT_TRUE(has(a.title));
  ASSERT_TRUE(has(a.title)) << "kept: the same";
  seed.watched(u.id, a.title, kNow - kDay);
  EXPECT_FALSE(has(a.title)) << "watched within the year";
  EXPECT_TRUE(has(b.title));
}

// When no group of the first four can give a hero, the library's group draws among the
// titles with a backdrop without loading every title's card: only the hero's card is loaded
// beyond the groups' (at most 40 here, the best group's).
TEST_F(Suggest, TheLibrarysHeroLoadsOnlyTheHerosCard) {
  auto u = user("vic");
  for (int i = 0; i < 60; ++i) film("Plain " + std::to_string(i), 4, 0, false);
  const cattest::Film lone = film("Lone backdrop", 0.5);
  fresh();
  auto& held = server::suggestOf(app).seams.heldCards;
  auto inner = held;
  size_t asked = 0;
  held = [&](server::App& a, const std::vector<int64_t>& ids, const server::User& v) {
    asked += ids.size();
    return inner(a, ids, v);
  };
  auto p = plan(u);
  held = inner;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->hero, lone.title);
  EXPECT_EQ(p->heroFrom, "library");
  EXPECT_LE(asked, 41u);
  EXPECT_TRUE(p->cards.contains(lone.title)) << "the hero's card is loaded";
}

// The list of the titles with a backdrop outlives a forget of the library model, and is read
// again (the owners of the rows written, or every picture) after every write that may change
// it: after each, it holds exactly the titles whose card has a backdrop.
TEST_F(Suggest, TheBackdropListIsReadAgainOnlyAfterAWriteToWhatItReads) {
  auto u = user("vic");
  const cattest::Film a = film("A"), b = film("B", 0, 0, false), c = film("C", 0, 0, false);
  auto& seams = server::suggestOf(app).seams;
  auto list = seams.backdropTitles(app);
  struct Step {
    std::string name;
    std::function<void()> write;
    bool readsAgain;
  };
  int64_t backdrop = 0;
  const std::vector<Step> steps = {
      {"nothing written", [] {}, false},
      {"a rating and a poster's title",
       [&] {
         exec("UPDATE works SET rating = 4 WHERE id = ?", a.title);
         exec("UPDATE works SET followed = 1 WHERE id = ?", b.title);
       },
       false},
      {"a backdrop added", [&] { backdrop = seed.art("work", b.title, "backdrop"); }, true},
      {"that backdrop failed", [&] { exec("UPDATE artwork SET state = 'failed' WHERE id = ?", backdrop); }, true},
      {"a frame added", [&] { seed.art("work", c.title, "frame"); }, true},
      {"the title splashed with frames", [&] { exec("UPDATE works SET splash = 'frames' WHERE id = ?", c.title); }, true},
      {"and given a lead", [&] { exec("UPDATE works SET splash_lead = 1 WHERE id = ?", c.title); }, true},
      {"and the lead taken away", [&] { exec("UPDATE works SET splash_lead = 0 WHERE id = ?", c.title); }, true},
      {"a film added with a backdrop", [&] { film("D"); }, true},
      {"the failed backdrop ready again", [&] { exec("UPDATE artwork SET state = 'ready' WHERE id = ?", backdrop); },
       true},
      {"it moved to another title", [&] { exec("UPDATE artwork SET owner_id = ? WHERE id = ?", c.title, backdrop); },
       true},
      {"and removed", [&] { exec("DELETE FROM artwork WHERE id = ?", backdrop); }, true},
      {"the first film's backdrop removed", [&] { exec("DELETE FROM artwork WHERE owner_id = ? AND kind = 'backdrop'", a.title); },
       true},
  };
  for (const Step& st : steps) {
    st.write();
    server::forgetKept(app, {"library", "taste:"});
    auto again = seams.backdropTitles(app);
    EXPECT_EQ(again != list, st.readsAgain) << st.name << ": read again";
    std::set<int64_t> want;
    for (const auto& [id, held] : seams.heldCards(app, db::queryCol<int64_t>(*app.db, "SELECT id FROM works"), u))
      if (held.backdrop) want.insert(id);
    EXPECT_EQ(std::set<int64_t>(again->begin(), again->end()), want) << st.name;
    list = again;
  }
}

// A library of forty films, some new, some rated low, watched and favourite titles of the
// viewer: over a thousand seeds no title is planned twice.
class SuggestLibrary : public Suggest {
 protected:
  void SetUp() override {
    viewerU = user("vic");
    const std::string sheet("\x01\x01\x02", 3);
    for (int i = 0; i < 40; ++i) {
      const int64_t arrived = i < 20 ? kNow - (300 + i) * kDay : kNow - (i - 19) * kDay;
      auto f = film("Film " + std::to_string(i), 1 + i % 5, arrived, i % 7 != 3,
                    i % 6 == 5 ? std::optional<std::string>("adults") : std::optional<std::string>("all"));
      seed.measure(f.title, sheet, {static_cast<int8_t>(100 - i), static_cast<int8_t>(i * 2), 10});
      films.push_back(f);
    }
    seed.watchedFor(viewerU.id, films[0].media, 7200);
    seed.progress(viewerU.id, films[0].episode, films[0].media, 599, 600, kNow - kDay);
    seed.watched(viewerU.id, films[0].title, kNow - kDay);
    seed.favorite(viewerU.id, films[25].title, kNow - kDay);
    ASSERT_TRUE(server::writeAges(app));
  }
  server::User viewerU;
  std::vector<cattest::Film> films;
};

TEST_F(SuggestLibrary, NoTitleTwiceAndOneVisitOnePage) {
  std::set<int64_t> heroes;
  for (int64_t seed = 1; seed <= 1000; ++seed) {
    visitWith(viewerU, seed);
    auto p = plan(viewerU, true);
    ASSERT_TRUE(p);
    auto all = shown(*p);
    std::set<int64_t> once(all.begin(), all.end());
    ASSERT_EQ(once.size(), all.size()) << "seed " << seed;
    ASSERT_FALSE(once.contains(films[0].title)) << "watched yesterday";
    heroes.insert(p->hero);
  }
  EXPECT_GT(heroes.size(), 3u) << "the seeds draw different heroes";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM impressions"), 0) << "peek records nothing";

  // Two plannings in one visit: one hero, the same drawn rows, one banner.
  auto a = plan(viewerU);
  advance(600);
  auto b = plan(viewerU);
  ASSERT_TRUE(a && b && a->hero != 0);
  EXPECT_EQ(a->hero, b->hero);
  EXPECT_EQ(ids(a->forYou), ids(b->forYou));
  EXPECT_EQ(ids(a->discover), ids(b->discover));
  EXPECT_FALSE(a->forYou.empty());
  EXPECT_EQ(stored(viewerU, a->hero).heroes, 1);
  // The next visit: a new banner at most once more, and the former hero is "recent".
  advance(31 * 60);
  auto c = plan(viewerU);
  ASSERT_TRUE(c);
  EXPECT_NE(c->visit.start, a->visit.start);
  EXPECT_NE(c->hero, a->hero) << "the latest hero is excluded from its group and the best";
  for (const auto* group : {&c->heroNews, &c->heroBest})
    for (const auto& cand : *group)
      if (cand.s.id == a->hero) { EXPECT_TRUE(cand.why == "last" || cand.why == "recent") << cand.why; }
}

TEST_F(SuggestLibrary, AKidsProfileNeverGetsATitleItMayNotSee) {
  auto kid = user("kid", viewerU.id, true);
  std::set<int64_t> adult;
  for (size_t i = 0; i < films.size(); ++i)
    if (i % 6 == 5) adult.insert(films[i].title);
  size_t heroes = 0, tiles = 0;
  for (int64_t seed = 1; seed <= 300; ++seed) {
    visitWith(kid, seed);
    auto p = plan(kid, true);
    ASSERT_TRUE(p);
    heroes += p->hero != 0;
    tiles += shown(*p).size();
    for (int64_t id : shown(*p)) ASSERT_FALSE(adult.contains(id)) << "seed " << seed;
    for (const auto* g : {&p->heroSeasons, &p->heroNews, &p->heroLeft, &p->heroBest, &p->heroLibrary})
      for (const auto& c : *g) ASSERT_FALSE(adult.contains(c.s.id));
  }
  EXPECT_EQ(heroes, 300u) << "the profile gets a hero every time";
  EXPECT_GT(tiles, 300u * 10) << "and rows";
}

// The parts of the scores kept between plannings (for one library and one taste) give every
// title the score it gets when scored afresh, through a change of the library, of the taste, a
// watched mark and the clock; they are kept while neither model changed, made again after.
TEST_F(SuggestLibrary, KeptScorePartsMatchAFreshScoreThroughEveryChange) {
  auto scoredNow = [&](const char* step) {
    auto sc = server::scoredSuggestions(app, viewerU, now(), now());
    std::map<int64_t, Scored> got;
    for (const Scored& s : sc.list) got[s.id] = s;
    size_t n = 0;
    for (int64_t id : sc.visible) {
      auto t = sc.library->titles.find(id);
      Scored want;
      const bool kept = t != sc.library->titles.end() && server::score(t->second, *sc.library, sc.viewer, now(), want);
      EXPECT_EQ(got.contains(id), kept) << step << ": title " << id;
      if (!kept || !got.contains(id)) continue;
      const Scored& s = got[id];
      EXPECT_EQ(s.score, want.score) << step << ": title " << id;
      EXPECT_EQ(std::vector<double>({s.quality, s.taste, s.cast, s.language, s.collection, s.fresh, s.boost, s.rewatch}),
                std::vector<double>({want.quality, want.taste, want.cast, want.language, want.collection, want.fresh,
                                     want.boost, want.rewatch}))
          << step << ": title " << id;
      EXPECT_EQ(s.like, want.like) << step;
      ++n;
    }
    EXPECT_GT(n, 20u) << step;
    return sc;
  };
  auto first = scoredNow("first");
  auto again = scoredNow("again");
  EXPECT_EQ(first.fixed, again.fixed) << "nothing changed: the parts are kept";

  exec("UPDATE works SET rating = 5, boost = 1 WHERE id = ?", films[12].title);
  fresh();
  auto rated = scoredNow("a title rated and put forward");
  EXPECT_NE(rated.fixed, again.fixed);
  for (const Scored& s : rated.list)
    if (s.id == films[12].title) {
      EXPECT_EQ(s.quality + s.boost, 11.5);
    }

  // Two hours of another film: titles alike to it gain taste.
  seed.watchedFor(viewerU.id, films[30].media, 7200);
  seed.progress(viewerU.id, films[30].episode, films[30].media, 599, 600, now());
  fresh();
  auto liked = scoredNow("another film watched");
  EXPECT_NE(liked.fixed, rated.fixed);
  size_t moved = 0;
  for (const auto& [id, l] : liked.viewer.likes) moved += l.seed == films[30].title && rated.viewer.likes[id].seed != l.seed;
  EXPECT_GT(moved, 0u) << "titles now resemble the new film most";

  seed.watched(viewerU.id, films[14].title, now());
  auto marked = scoredNow("a watched mark");
  for (const Scored& s : marked.list) EXPECT_NE(s.id, films[14].title) << "watched today";
  EXPECT_EQ(marked.fixed, liked.fixed) << "a mark is no change of the library or taste";

  advance(45 * kDay);  // the freshness halves and more, the models age
  scoredNow("45 days on");
  advance(400 * kDay);
  scoredNow("a year on: the watched titles return");
}

TEST_F(Suggest, HeroGroupsExcludeWhatWasOpenedShownEnoughOrLast) {
  auto u = user("vic");
  for (int i = 0; i < 8; ++i) film("Old " + std::to_string(i), 3, kNow - (400 + i) * kDay);
  auto opened = film("Opened", 5, kNow - 3 * kDay);
  auto enough = film("Enough", 5, kNow - 4 * kDay);
  auto last = film("Last", 5, kNow - 5 * kDay);
  auto low = film("Low", 1, kNow - 2 * kDay);
  exec("INSERT INTO impressions(user_id, work_id, opened) VALUES (?, ?, 1)", u.id, opened.title);
  exec("INSERT INTO impressions(user_id, work_id, heroes, hero_at) VALUES (?, ?, 3, ?)", u.id, enough.title,
       kNow - 3 * kDay);
  exec("INSERT INTO impressions(user_id, work_id, heroes, hero_at) VALUES (?, ?, 1, ?)", u.id, last.title,
       kNow - 2 * kDay);
  visitWith(u, 5);
  auto p = plan(u, true);
  ASSERT_TRUE(p);
  std::map<int64_t, std::string> why;
  for (const auto& c : p->heroNews) why[c.s.id] = c.why;
  EXPECT_EQ(why, (std::map<int64_t, std::string>{{opened.title, "opened"}, {enough.title, "enough"},
                                                  {last.title, "last"}}))
      << "the low-rated new title is no candidate; the first filling never";
  EXPECT_EQ(p->heroFrom, "best") << "nothing of the news may be drawn";
  for (const auto& c : p->heroBest)
    if (c.s.id == last.title || c.s.id == enough.title) { EXPECT_EQ(c.why, "recent"); }
  // "Recently added" takes the low-rated new title too, never the first filling.
  ASSERT_FALSE(p->news.empty());
  std::set<int64_t> recent;
  for (const Scored& s : p->news[0].items) recent.insert(s.id);
  if (p->hero != low.title) { EXPECT_TRUE(recent.contains(low.title)); }
  for (const Scored& s : p->news[0].items) EXPECT_GT(s.news, p->library->base);

  // A title whose banners came before it became a candidate again (a newer arrival) may be drawn.
  exec("UPDATE impressions SET hero_at = ? WHERE work_id = ?", kNow - 30 * kDay, enough.title);
  p = plan(u, true);
  for (const auto& c : p->heroNews)
    if (c.s.id == enough.title) { EXPECT_EQ(c.why, ""); }
}

TEST_F(Suggest, ImprovedQualityOnlyWithTheSettingAndAfterRecentlyAdded) {
  auto u = user("vic");
  film("Base a", 3, kNow - 400 * kDay);
  film("Base b", 3, kNow - 390 * kDay);
  auto better = film("Better", 3, kNow - 380 * kDay);
  seed.made(better.media, kNow - 2 * kDay);
  film("New", 3, kNow - kDay);
  visitWith(u, 9);
  auto p = plan(u, true);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->news.size(), 1u);
  EXPECT_EQ(p->news[0].id, "new");
  ASSERT_TRUE(db::setSetting(*app.db, "home", base::Json{{"improved", true}}));
  p = plan(u, true);
  ASSERT_EQ(p->news.size(), 2u);
  EXPECT_EQ(p->news[1].id, "improved");
  EXPECT_EQ(p->news[1].title, "Improved quality");
  if (p->hero != better.title) { EXPECT_EQ(ids(p->news[1].items), std::vector<int64_t>{better.title}); }
}

TEST_F(Suggest, SomeVisitsTryTheFilmsLeftPartWayBeforeTheNewTitles) {
  auto u = user("vic");
  film("Base a", 3, kNow - 400 * kDay, false);
  film("Base b", 3, kNow - 390 * kDay, false);
  auto news = film("News", 5, kNow - kDay);
  auto left = film("Left", 3, kNow - 300 * kDay);
  seed.progress(u.id, left.episode, left.media, 300, 600, kNow - 20 * kDay);
  // Seeds whose draw with salt 7 falls below 0.2 and above it.
  int64_t turning = 0, straight = 0;
  for (int64_t s = 1; (!turning || !straight) && s < 1000; ++s)
    (base::Pcg(static_cast<uint64_t>(s), 7).unit() < 0.2 ? turning : straight) = s;
  visitWith(u, straight);
  auto p = plan(u);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->leftTurn);
  EXPECT_EQ(p->heroFrom, "news");
  EXPECT_EQ(p->hero, news.title);
  ASSERT_EQ(p->heroLeft.size(), 1u);
  EXPECT_EQ(p->heroLeft[0].since, kNow - 20 * kDay);
  advance(31 * 60);
  visitWith(u, turning);
  p = plan(u);
  EXPECT_TRUE(p->leftTurn);
  EXPECT_EQ(p->heroFrom, "left");
  EXPECT_EQ(p->hero, left.title);
}

TEST_F(Suggest, TheHomeAnswerShowsTheHeroAndRowsOfTheVisit) {
  auto u = user("vic");
  for (int i = 0; i < 6; ++i) film("Film " + std::to_string(i), 1 + i % 5, kNow - (400 - i) * kDay);
  auto first = server::homeRows(app, u, false);
  ASSERT_FALSE(first["hero"].is_null()) << first.dump();
  advance(50);
  auto again = server::homeRows(app, u, false);
  EXPECT_EQ(again["hero"]["id"], first["hero"]["id"]);
  std::set<std::string> kinds;
  for (const auto& r : again["rows"]) kinds.insert(r["id"].get<std::string>());
  EXPECT_TRUE(kinds.contains("best")) << again.dump();
  EXPECT_EQ(stored(u, first["hero"]["id"].get<int64_t>()).heroes, 1);
  // The administrator's preview records nothing and leaves the visit alone.
  auto other = user("oth");
  server::homeRows(app, other, true);
  EXPECT_EQ(rows(fmt::format("SELECT COUNT(*) FROM impressions WHERE user_id = {}", other.id)), 0);
  EXPECT_EQ(server::visitStart(app, other.id, now() + 1), now() + 1);
}

}  // namespace
