#include "server/collections/suggest_models.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <tuple>

#include "base/clock.h"
#include "base/jsonfields.h"
#include "base/logowner.h"
#include "db/ranges.h"
#include "db/read.h"
#include "db/tx.h"
#include "mediadb/sheet.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/collections/detail/rules.h"
#include "server/collections/install.h"
#include "server/collections/suggest_rows.h"
#include "server/core/app.h"
#include "server/core/memo.h"

namespace brindel::server {

namespace {

constexpr int64_t kBaseAfter = 604800;       // the first filling: up to a week after the median
constexpr int64_t kLeftAfter = 604800;       // a film left part-way: untouched for a week…
constexpr int64_t kLeftUntil = 15552000;     // …and at most 180 days
constexpr int64_t kRewatchAfter = 31536000;  // watched more than a year ago
constexpr double kWatchHalfLife = 5184000;  // 60 days
constexpr double kFreshHalfLife = 2592000;  // 30 days
constexpr double kUnshownHalfLife = 1209600;  // two weeks
constexpr double kAlikeFloor = 0.78;
constexpr double kCounts = 600;   // a watched weight below this gives no likes, people or collection
constexpr double kHour = 3600;
constexpr double kLangCap = 14400;
constexpr double kLangFloor = 1800;
constexpr auto kLibraryKept = std::chrono::minutes(5);
constexpr size_t kNamedAtMost = 2000;  // titles named since a pass that are read alone
constexpr auto kTasteKept = std::chrono::seconds(60);
constexpr auto kShownKept = std::chrono::minutes(5);

double halved(double age, double halfLife) { return std::pow(0.5, std::max(0.0, age) / halfLife); }

// The rows of the titles (step 1 of readLibrary) that the condition keeps, with its arguments:
// the library's titles and what the audience condition reads of each, in id order. A boost is
// read with its end and worked out at each pass (TitleRow::boostedAt), so that rows kept from
// an earlier pass serve a later time.
TitleRows readTitleRows(App& app, std::string_view cond, std::vector<db::Value> args) {
  // The end of a boost as SQLite compares it with a time: a number, or none (a text or a blob
  // sorts after every number: that boost never ends).
  const std::string sql =
      "SELECT id, kind, COALESCE(rating, 0), COALESCE(mediadb_sheet, X''), COALESCE(mediadb_embedding, X''), "
      "COALESCE(collection_id, 0), COALESCE(original_lang, ''), COALESCE(year, 0), boost = 1, audience, age_any, "
      "CASE WHEN typeof(boost_until) IN ('integer', 'real') THEN boost_until END FROM works "
      "WHERE kind IN ('movie', 'series') AND playable = 1 AND " +
      std::string(cond);
  TitleRows out;
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::Args(args))) {
    TitleRow& row = out.emplace_back();
    if (!r.get(0, row.id)) {
      out.pop_back();
      continue;
    }
    if (ShownTitle& s = row.shown.emplace(); !r.get(0, s.id) || !r.get(9, s.audience) || !r.get(10, s.ageAny))
      row.shown.reset();
    LibTitle& t = row.title.emplace();
    if (!r.get(0, t.id) || !r.get(1, t.kind) || !r.get(2, t.stars) || !r.get(5, t.collection) || !r.get(6, t.lang) ||
        !r.get(7, t.year) || !r.get(8, row.boost) || !r.get(11, row.boostUntil)) {
      row.title.reset();
      continue;
    }
    const std::string_view sheet = r.text(3);
    if (!sheet.empty())
      t.title = taste::titleOf(static_cast<uint8_t>(sheet[0]), mediadb::facts(sheet), r.text(4));
  }
  // The index gives the films, then the series, each in id order.
  std::sort(out.begin(), out.end(), [](const TitleRow& a, const TitleRow& b) { return a.id < b.id; });
  return out;
}

// Every title's row: the span of their ids read in four ranges at once, each on a reader of
// its own.
TitleRows readEveryTitleRow(App& app) {
  const db::IdRange span = playableTitleSpan(app);
  auto parts = db::inRanges(db::idRanges(span.from, span.to, 4), [&app](int64_t from, int64_t to) {
    return readTitleRows(app, "id BETWEEN ? AND ?", {db::Value(from), db::Value(to)});
  });
  if (parts.empty()) return {};
  TitleRows out = std::move(parts.front());
  for (size_t i = 1; i < parts.size(); ++i)
    out.insert(out.end(), std::make_move_iterator(parts[i].begin()), std::make_move_iterator(parts[i].end()));
  return out;
}

// The library's titles, mean and languages from the rows, and the visible titles' list, both
// in id order (so that the sums are the same doubles whichever way the rows were read).
void setTitles(Library& lib, const TitleRows& rows, std::vector<ShownTitle>& shown, int64_t now) {
  double sum = 0, total = 0;
  int64_t count = 0;
  shown.reserve(rows.size());
  lib.titles.reserve(rows.size());
  for (const TitleRow& row : rows) {
    if (row.shown) shown.push_back(*row.shown);
    if (!row.title) continue;
    const LibTitle& t = *row.title;
    if (t.stars > 0) sum += 2 * t.stars, ++count;
    if (!t.lang.empty()) lib.langs[t.lang] += 1, total += 1;
    lib.titles.emplace(row.id, t).first->second.boost = row.boostedAt(now);
  }
  if (total > 0)
    for (auto& [lang, share] : lib.langs) share /= total;
  lib.mean = count > 0 ? sum / static_cast<double>(count) : 6.5;
}

// The sums by title of a query's rows (title, the work's arrived_at, its season, the file's
// created_at) made here rather than by a grouping in SQL, which sorted every row.
template <class... A>
ArrivalMap arrivalsOf(App& app, const std::string& sql, const A&... args) {
  ArrivalMap out;
  // The slots of one title mostly come one after another: the entry of the latest row's title
  // is reused without a lookup.
  int64_t last = 0;
  Arrivals* at = nullptr;
  for (db::Rows& r : db::rowsOf(*app.db, sql, args...)) {
    int64_t id = 0, season = 0, made = 0;
    std::optional<int64_t> arrivedAt;
    if (!r.get(0, id) || !r.get(1, arrivedAt) || !r.get(2, season) || !r.get(3, made)) continue;
    if (!at || id != last) at = &out[id], last = id;
    at->add(arrivedAt.value_or(0), arrivedAt.has_value(), season, made);
  }
  return out;
}

// The playable works of the slots in [from, to], by title: one pass over the slots in row-id
// order, each slot's copy, work and cut looked up by their keys.
ArrivalMap readArrivalRange(App& app, int64_t from, int64_t to) {
  return arrivalsOf(app,
                    "SELECT c.title_id, w.arrived_at, COALESCE(w.season, 0), p.created_at FROM playable p "
                    "JOIN works w ON w.id = p.work_id JOIN cuts c ON c.id = w.cut_id "
                    "WHERE p.slot_id BETWEEN ? AND ?",
                    from, to);
}

// The playable works of the titles given, walked from the titles down by index (their cuts,
// the cuts' works, the works' slots and copies): a film costs a few lookups, where the pass
// by ranges reads every slot of the library.
ArrivalMap readTitleArrivals(App& app, const std::vector<int64_t>& titles) {
  return arrivalsOf(app,
                    "SELECT c.title_id, w.arrived_at, COALESCE(w.season, 0), p.created_at FROM cuts c "
                    "JOIN works w ON w.cut_id = c.id JOIN playable p ON p.work_id = w.id "
                    "WHERE c.title_id IN (SELECT value FROM json_each(?))",
                    db::jsonString(titles));
}

// The slots read in up to four ranges at once, each on a reader of its own: over 136,000
// episodes a single pass took most of a cold home page.
db::RangeReads<ArrivalMap> startArrivalRanges(App& app) {
  int64_t low = 0, high = -1;
  // Each bound one step down the key (MIN and MAX in one select would read every slot).
  (void)app.db->queryRow("SELECT COALESCE((SELECT MIN(id) FROM slots), 0), COALESCE((SELECT MAX(id) FROM slots), -1)")
      .scan(low, high);
  constexpr int64_t kRangeSlots = 20000;
  constexpr int64_t kMaxRanges = 4;
  const int64_t ranges = std::clamp<int64_t>((high - low + 1) / kRangeSlots, 1, kMaxRanges);
  return db::startRanges(db::idRanges(low, high, ranges),
                         [&app](int64_t from, int64_t to) { return readArrivalRange(app, from, to); });
}

// The arrivals of the ranges summed into one map.
ArrivalMap mergedArrivals(std::vector<ArrivalMap> parts) {
  if (parts.empty()) return {};
  auto largest = std::max_element(parts.begin(), parts.end(), [](const ArrivalMap& a, const ArrivalMap& b) {
    return a.size() < b.size();
  });
  ArrivalMap all = std::move(*largest);
  for (auto& part : parts)
    if (&part != &*largest)
      for (const auto& [id, a] : part) all[id].merge(a);
  return all;
}

// One reading of the titles and their arrivals (steps 1, 3 and 4): every title's, or the kept
// ones with the titles named since read again. The arrivals are begun on readers of their own
// before the titles are read and ended after.
struct LibraryPass {
  KeptLibrary* kept = nullptr;  // none without the suggestions' state: every title, nothing kept
  std::unique_lock<std::mutex> turn;
  bool whole = true;
  bool slotsKept = false;     // whole, with the kept arrivals standing for the slots' read
  uint64_t slotsGen = 0;      // arrivalsGeneration before the slots' read
  bool titlesKept = false;    // whole, with the kept rows standing for the titles' read
  bool titlesUpdated = false;  // whole, with the kept rows but those written since read again
  std::vector<int64_t> titlesWritten;  // …those, in id order
  uint64_t titlesGen = 0;     // titlesGeneration before the titles' read
  uint64_t titlesIdSets = 0;  // DB::setsOf("works.id") likewise
  uint64_t mark = 0;                     // the handle's write mark before the pass's reads
  std::optional<uint64_t> keptShownMark;  // KeptLibrary::shownMark as the pass began
  std::optional<uint64_t> shownMark;      // what it is once the pass stores its rows
  std::shared_ptr<const TitleRows> titles;     // when not whole or titlesKept: the kept rows…
  std::shared_ptr<const ArrivalMap> arrivals;  // when not whole or slotsKept: the kept arrivals
  int64_t agesRev = -1;                        // the revision the kept rows' audiences were read at
  std::vector<int64_t> redo;                   // …and the titles read again, in id order
  db::RangeReads<ArrivalMap> parts;
};

KeptLibrary* keptLibrary(App& app) {
  return app.memo && app.collections && app.collections->suggest ? &app.collections->suggest->kept : nullptr;
}

LibraryPass startPass(App& app) {
  LibraryPass p;
  p.kept = keptLibrary(app);
  if (p.kept) {
    p.turn = std::unique_lock(p.kept->pass);
    KeptLibrary& k = *p.kept;
    std::lock_guard lk(k.mu);
    const uint64_t forgets = forgetsOf(app, kLibraryKey);
    if (app.db) p.mark = app.db->writeMark();
    p.keptShownMark = k.shownMark;
    // Only titles were named since the latest pass: read those. Anything else (the first
    // pass, another forget, or none: the model aged) reads every title.
    p.whole = !k.titles || !k.arrivals || k.whole || !k.named || forgets != k.forgets;
    k.forgets = forgets;
    k.whole = k.named = false;
    if (!p.whole) {
      p.titles = k.titles;
      p.arrivals = k.arrivals;
      p.agesRev = k.agesRev;
      p.redo.assign(k.stale.begin(), k.stale.end());
      std::sort(p.redo.begin(), p.redo.end());
    } else if (app.db) {
      // Nothing the slots' read reads was written since the kept arrivals were read whole (the
      // titles named since were read again into them, from what is stored now): they are what
      // that read would give.
      p.slotsGen = arrivalsGeneration(app);
      p.slotsKept = k.arrivals && k.slotsGen == p.slotsGen && k.slotsDb == app.db->id();
      if (p.slotsKept) p.arrivals = k.arrivals;
      // Likewise the titles' rows, with every column their read reads (a boost's end is worked
      // out at each pass, not read against the time).
      p.titlesGen = titlesGeneration(app);
      p.titlesIdSets = app.db->setsOf("works.id");
      const bool same = k.titles && k.titlesDb == app.db->id();
      p.titlesKept = same && k.titlesGen == p.titlesGen;
      // Otherwise, when the works rows written since the kept rows were last all up to date are
      // known and few, and none was renumbered, those rows alone are read again.
      if (!p.titlesKept && same && k.titlesMark && k.titlesIdSets == p.titlesIdSets)
        if (auto w = app.db->rowsWrittenSince("works", *k.titlesMark); w && w->ids.size() <= kNamedAtMost) {
          p.titlesWritten = std::move(w->ids);
          std::sort(p.titlesWritten.begin(), p.titlesWritten.end());
          p.titlesWritten.erase(std::unique(p.titlesWritten.begin(), p.titlesWritten.end()), p.titlesWritten.end());
          p.titlesUpdated = true;
        }
      if (p.titlesKept || p.titlesUpdated) p.titles = k.titles;
      if (p.titlesUpdated) ++k.titleUpdates;
      else if (!p.titlesKept) ++k.titleReads;
    }
    k.stale.clear();
  }
  if (p.whole && !p.slotsKept) {
    if (p.kept) {
      std::lock_guard lk(p.kept->mu);
      ++p.kept->slotReads;
    }
    p.parts = startArrivalRanges(app);
  } else if (!p.whole) {
    std::vector<std::future<ArrivalMap>> named;
    named.push_back(
        std::async(std::launch::async, base::carried([&app, redo = p.redo] { return readTitleArrivals(app, redo); })));
    p.parts = db::RangeReads<ArrivalMap>(std::move(named));
  }
  return p;
}

// The kept rows but those of the ids given (in id order), merged in id order with the rows of
// those ids read again (an id whose row is no longer a playable film or series is left out).
TitleRows rowsReadAgain(App& app, const TitleRows& kept, const std::vector<int64_t>& ids) {
  const TitleRows again =
      readTitleRows(app, "id IN (SELECT value FROM json_each(?))", {db::Value(db::jsonString(ids))});
  TitleRows rows;
  rows.reserve(kept.size() + again.size());
  auto id = ids.begin();
  auto read = again.begin();
  for (const TitleRow& row : kept) {
    for (; read != again.end() && read->id < row.id; ++read) rows.push_back(*read);
    while (id != ids.end() && *id < row.id) ++id;
    if (id == ids.end() || *id != row.id) rows.push_back(row);
  }
  rows.insert(rows.end(), read, again.end());
  return rows;
}

// The titles' rows: every one read, or the kept ones with the named titles read again (and
// every title's audience and age when the ages were written since the kept ones were read).
std::shared_ptr<const TitleRows> titleRowsOf(App& app, LibraryPass& p, int64_t agesRev) {
  if (app.db) p.shownMark = p.mark;
  if (p.whole) {
    if (p.titlesKept || (p.titlesUpdated && p.titlesWritten.empty())) return p.titles;
    return std::make_shared<const TitleRows>(p.titlesUpdated ? rowsReadAgain(app, *p.titles, p.titlesWritten)
                                                             : readEveryTitleRow(app));
  }
  TitleRows rows = rowsReadAgain(app, *p.titles, p.redo);
  if (agesRev != p.agesRev || agesRev < 0) {
    // The audiences of the titles whose works row was written since the kept ones were all
    // read (the ages job writes those of the titles it recalculated), or every title's.
    std::optional<std::vector<int64_t>> written;
    if (app.db && p.keptShownMark)
      if (auto w = app.db->rowsWrittenSince("works", *p.keptShownMark)) written = std::move(w->ids);
    db::Clause only;
    if (written && written->size() <= kNamedAtMost) {
      std::sort(written->begin(), written->end());
      written->erase(std::unique(written->begin(), written->end()), written->end());
      only = db::Clause{.sql = "w.id IN (SELECT value FROM json_each(?))", .args = {db::jsonString(*written)}};
    } else if (p.kept) {
      std::lock_guard lk(p.kept->mu);
      ++p.kept->shownReads;
    }
    // Both in id order.
    auto row = rows.begin();
    if (!written || !written->empty())
      for (ShownTitle& s : readShownTitles(app, only)) {
        while (row != rows.end() && row->id < s.id) ++row;
        if (row == rows.end()) break;
        if (row->id == s.id) row->shown = std::move(s);
      }
  } else {
    p.shownMark = p.keptShownMark;  // the audiences as current as the kept ones
  }
  return std::make_shared<const TitleRows>(std::move(rows));
}

// The arrivals read, kept with the titles' rows for the next pass; the pass's turn ends.
std::shared_ptr<const ArrivalMap> endPass(App& app, LibraryPass& p, const std::shared_ptr<const TitleRows>& titles,
                                          int64_t agesRev, int64_t now) {
  std::shared_ptr<const ArrivalMap> made;
  if (p.slotsKept) {
    made = p.arrivals;
  } else if (p.whole) {
    made = std::make_shared<const ArrivalMap>(mergedArrivals(p.parts.get()));
  } else {
    ArrivalMap all = *p.arrivals;
    for (int64_t t : p.redo) all.erase(t);
    for (const auto& [id, a] : mergedArrivals(p.parts.get())) all[id].merge(a);
    made = std::make_shared<const ArrivalMap>(std::move(all));
  }
  if (p.kept) {
    std::lock_guard lk(p.kept->mu);
    p.kept->titles = titles;
    p.kept->arrivals = made;
    p.kept->agesRev = agesRev;
    p.kept->shownMark = p.shownMark;
    if (p.whole) p.kept->wholeAt = now;
    p.kept->wholeDue = titles ? p.kept->wholeAt + std::chrono::seconds(kLibraryKept).count()
                              : std::numeric_limits<int64_t>::max();
    if (p.whole && !p.slotsKept && app.db) {
      p.kept->slotsGen = p.slotsGen;
      p.kept->slotsDb = app.db->id();
    }
    if (p.whole && !p.titlesKept && app.db) {
      p.kept->titlesGen = p.titlesGen;
      p.kept->titlesDb = app.db->id();
      p.kept->titlesMark = p.mark;
      p.kept->titlesIdSets = p.titlesIdSets;
    }
  }
  if (p.turn.owns_lock()) p.turn.unlock();
  return made;
}

// The arrivals set on the library's titles with the library's base (step 6).
void setArrivals(Library& lib, const ArrivalMap& all) {
  std::vector<int64_t> firsts;
  for (const auto& [id, a] : all) {
    auto it = lib.titles.find(id);
    if (it == lib.titles.end()) continue;
    LibTitle& t = it->second;
    t.news = a.arrived ? a.first : 0;
    t.arrived = a.arrived ? a.last : 0;
    t.improved = a.improved;
    if (t.news > 0) firsts.push_back(t.news);
    const int64_t seasonFirst = a.seasonFirst == Arrivals::kNone ? 0 : a.seasonFirst;
    if (a.season > 0 && t.news + Arrivals::kSeasonGap < seasonFirst) {
      t.news = seasonFirst;
      t.season = true;
    }
  }
  if (!firsts.empty()) {
    std::sort(firsts.begin(), firsts.end());
    lib.base = firsts[firsts.size() / 2] + kBaseAfter;
  }
}

// Every director and the first three cast members (step 5).
void readPeople(App& app, Library& lib) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, person_id, role FROM (SELECT work_id, person_id, role, "
                                "ROW_NUMBER() OVER (PARTITION BY work_id, role ORDER BY position, id) AS n "
                                "FROM credits WHERE role IN ('cast', 'director') AND audio_lang IS NULL) "
                                "WHERE role = 'director' OR n <= 3 ORDER BY work_id, role, n")) {
    int64_t work = 0, person = 0;
    std::string role;
    if (!r.get(0, work) || !r.get(1, person) || !r.get(2, role) || !lib.titles.contains(work)) continue;
    (role == "cast" ? lib.leads : lib.makers)[work].push_back(person);
  }
}

}  // namespace

// ---- the library ----

void Arrivals::add(int64_t arrivedAt, bool known, int64_t season, int64_t made) {
  if (known) {
    first = std::min(first, arrivedAt), last = std::max(last, arrivedAt), arrived = true;
    if (made > arrivedAt + kSeasonGap) improved = std::max(improved, made);
  }
  if (season > 0 && season >= this->season) {
    if (season > this->season) this->season = season, seasonFirst = kNone;
    if (known) seasonFirst = std::min(seasonFirst, arrivedAt);
  }
}

void Arrivals::merge(const Arrivals& o) {
  if (o.arrived) first = std::min(first, o.first), last = std::max(last, o.last), arrived = true;
  improved = std::max(improved, o.improved);
  if (o.season > season) season = o.season, seasonFirst = o.seasonFirst;
  else if (o.season == season) seasonFirst = std::min(seasonFirst, o.seasonFirst);
}

ArrivalMap readAllArrivals(App& app) { return mergedArrivals(startArrivalRanges(app).get()); }

TitleRows readAllTitleRows(App& app) { return readEveryTitleRow(app); }

bool TitleRow::boostedAt(int64_t now) const {
  return boost && (!boostUntil || *boostUntil > static_cast<double>(now));
}

uint64_t titlesGeneration(const App& app) {
  if (!app.db) return 0;
  // Every column of works the titles' ranges and their span read, the rows added or removed.
  return app.db->changesOf({"works.id", "works.kind", "works.playable", "works.rating", "works.mediadb_sheet",
                            "works.mediadb_embedding", "works.collection_id", "works.original_lang", "works.year",
                            "works.boost", "works.boost_until", "works.audience", "works.age_any"});
}

uint64_t arrivalsGeneration(const App& app) {
  if (!app.db) return 0;
  // Every column the slots' ranges and their bounds read (the view playable: a slot's copy and
  // episode, the copy's state and time), the rows added or removed with them.
  return app.db->changesOf({"slots.id", "slots.copy", "slots.episode_id", "media.id", "media.passes_done",
                            "media.ident_state", "media.created_at", "works.id", "works.arrived_at", "works.season",
                            "works.cut_id", "cuts.id", "cuts.title_id"});
}

std::shared_ptr<const std::vector<AlikeTitle>> Library::alikeTo(int64_t t) const {
  {
    std::lock_guard lk(alike->mu);
    if (auto it = alike->lists.find(t); it != alike->lists.end()) return it->second;
  }
  auto out = std::make_shared<std::vector<AlikeTitle>>();
  if (auto self = titles.find(t); self != titles.end() && self->second.title.embedded()) {
    const taste::Title& a = self->second.title;
    for (const auto& [id, u] : titles) {
      if (id == t || u.title.programme != a.programme || u.title.emb.size() != a.emb.size()) continue;
      if (double c = taste::alike(a, u.title); c >= kAlikeFloor) out->push_back({id, c});
    }
  }
  std::shared_ptr<const std::vector<AlikeTitle>> kept = std::move(out);
  std::lock_guard lk(alike->mu);
  alike->lists[t] = kept;
  return kept;
}

Library readLibrary(App& app, int64_t now) {
  Library lib;
  // The visible titles' list comes from the same pass over the titles, stored under its own
  // key for the ages' revision read before it; a forget of the key during the read keeps it
  // from being stored as fresh.
  std::shared_ptr<std::atomic<bool>> forgot;
  std::function<void()> release;
  if (app.memo) std::tie(forgot, release) = memo::keptBusy(app, kShownKey);
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } released{release};
  ShownTitles shown{.rev = agesRevision(app), .titles = {}};
  auto pass = startPass(app);
  // The catalog's list of the titles with a backdrop (kept while nothing it reads was written),
  // read beside the pass when it must be, rather than after it by the planning.
  std::future<void> backdrops;
  if (app.collections && app.collections->suggest && suggestOf(app).seams.backdropTitles)
    backdrops = std::async(std::launch::async, base::carried([&app] { (void)suggestOf(app).seams.backdropTitles(app); }));
  auto rows = titleRowsOf(app, pass, shown.rev);
  setTitles(lib, *rows, shown.titles, now);
  if (app.memo && shown.rev >= 0)
    memo::keptMadeStore(app, kShownKey, std::make_shared<const ShownTitles>(std::move(shown)), kShownKept, forgot);
  auto arrivals = endPass(app, pass, rows, shown.rev, now);
  if (lib.titles.empty()) return lib;
  readPeople(app, lib);
  setArrivals(lib, *arrivals);
  if (backdrops.valid()) backdrops.get();
  return lib;
}

std::shared_ptr<const Library> libraryOf(App& app) {
  auto make = [&app] { return readLibrary(app, base::unixSeconds(app.clock->now())); };
  auto lib = keptFresh<Library>(app, kLibraryKey, kLibraryKept, make);
  // A model made from the kept rows and arrivals while their latest whole pass is older than
  // a model's life is refreshed in the background (a whole pass, nothing being forgotten
  // since): what no hook names (a boost that expired, a cut's seasons edited elsewhere) shows
  // as late as it would without them.
  if (KeptLibrary* k = keptLibrary(app); k && base::unixSeconds(app.clock->now()) >= k->wholeDue.load())
    (void)keptFresh<Library>(app, kLibraryKey, base::Duration::zero(), make);
  return lib;
}

void forgetLibraryOf(App& app, const std::vector<int64_t>& titles) {
  KeptLibrary* k = keptLibrary(app);
  if (!k) {
    if (app.memo) forgetKept(app, {kLibraryKey});
    return;
  }
  // Under the state's lock, so that a pass begins either before the forget and its titles or
  // after both; a forget by anyone else between the two counts makes the next pass whole.
  std::lock_guard lk(k->mu);
  const uint64_t before = forgetsOf(app, kLibraryKey);
  forgetKept(app, {kLibraryKey});
  const uint64_t after = forgetsOf(app, kLibraryKey);
  if (before != k->forgets || after != before + 1) k->whole = true;
  k->forgets = after;
  k->named = true;
  k->stale.insert(titles.begin(), titles.end());
  // Past a few thousand titles (a batch edit of the whole list, the first measures) the
  // lookups by title cost more than one pass over every slot.
  if (k->stale.size() > kNamedAtMost) k->whole = true;
}

// ---- the viewer ----

const Impression& Viewer::impressionOf(int64_t title) const {
  static const Impression none;
  auto it = seen.find(title);
  return it == seen.end() ? none : it->second;
}

std::unordered_map<int64_t, double> watchedWeights(App& app, int64_t user, int64_t now) {
  std::unordered_map<int64_t, double> w;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.title_id, wm.seconds, COALESCE(MAX(pr.updated_at), 0) FROM watch_media wm "
                                "JOIN placements pl ON pl.media_id = wm.media_id JOIN slots s ON s.id = pl.slot_id "
                                "JOIN works e ON e.id = s.episode_id JOIN cuts c ON c.id = e.cut_id "
                                "LEFT JOIN progress pr ON pr.user_id = wm.user_id AND pr.episode_id = s.episode_id "
                                "WHERE wm.user_id = ? GROUP BY wm.media_id",
                                user)) {
    int64_t title = 0, updated = 0;
    double seconds = 0;
    if (!r.get(0, title)) continue;
    r.get(1, seconds);
    r.get(2, updated);
    w[title] += seconds * halved(static_cast<double>(now - updated), kWatchHalfLife);
  }
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT work_id, at FROM favorites WHERE user_id = ?", user)) {
    int64_t work = 0, at = 0;
    if (!r.get(0, work)) continue;
    r.get(1, at);
    w[work] += kHour * halved(static_cast<double>(now - at), kWatchHalfLife);
  }
  return w;
}

void likesOf(Viewer& v, const Library& lib, int64_t t, double x) {
  for (const AlikeTitle& a : *lib.alikeTo(t)) {
    const double p = 3 * x * a.c;
    auto it = v.likes.find(a.id);
    if (p > (it == v.likes.end() ? 0 : it->second.points)) v.likes[a.id] = Liked{p, t, a.c};
  }
}

Viewer tasteOf(App& app, int64_t user, const Library& lib, int64_t now) {
  Viewer v;
  v.seeds = watchedWeights(app, user, now);
  // In id order, so that a liked title's seed does not depend on the map's order.
  std::vector<std::pair<int64_t, double>> seeds(v.seeds.begin(), v.seeds.end());
  std::sort(seeds.begin(), seeds.end());
  double total = 0;
  for (const auto& [id, weight] : seeds) {
    auto it = lib.titles.find(id);
    if (it == lib.titles.end()) continue;
    const LibTitle& t = it->second;
    if (weight >= kCounts) {
      const double d = std::min(weight / kHour, 1.0);
      if (t.title.embedded()) likesOf(v, lib, id, d);
      if (t.collection != 0) v.collections[t.collection] = true;
      if (auto l = lib.leads.find(id); l != lib.leads.end())
        for (int64_t p : l->second) v.leads[p] += d;
      if (auto m = lib.makers.find(id); m != lib.makers.end())
        for (int64_t p : m->second) v.makers[p] += d;
    }
    if (!t.lang.empty()) {
      const double s = std::min(weight, kLangCap);
      v.langs[t.lang] += s;
      total += s;
    }
  }
  if (total < kLangFloor) v.langs.clear();
  else
    for (auto& [lang, share] : v.langs) share /= total;
  return v;
}

namespace {

}  // namespace

// What the viewer watched, is watching and left part-way (every film with its latest
// progress, before the window of time is applied), and what was shown to it.
struct Afresh {
  std::unordered_map<int64_t, int64_t> watched;
  std::vector<std::pair<int64_t, int64_t>> left;
  std::unordered_set<int64_t> going;
  std::unordered_map<int64_t, Impression> seen;
};

// The reads below as they were made for a user: they stand while no write has ended since
// (SuggestState::afresh's generation), for the same user and world set.
struct KeptAfresh {
  User user;
  std::shared_ptr<const WorldSet> worlds;
  Afresh afresh;
};

namespace {

Afresh readAfresh(App& app, const User& u) {
  Afresh v;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT t.id, MAX(wd.at) FROM watched wd JOIN works w ON w.id = wd.work_id "
                                "LEFT JOIN cuts c ON c.id = w.cut_id JOIN works t ON t.id = COALESCE(c.title_id, w.id) "
                                "WHERE wd.user_id = ? AND t.kind <> 'bonus' GROUP BY t.id",
                                u.id)) {
    int64_t id = 0, at = 0;
    if (r.get(0, id) && r.get(1, at)) v.watched[id] = at;
  }
  const db::Clause visible = visibleClause(app, &u, "t.id");
  std::vector<db::Value> args{db::Value(u.id)};
  visible.appendTo(args);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT t.id, MAX(p.updated_at) FROM progress p JOIN works e ON e.id = p.episode_id "
                                "JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id "
                                "WHERE p.user_id = ? AND t.kind = 'movie' AND t.playable = 1 "
                                "AND p.position > 0.1 * p.duration AND p.position < 0.9 * p.duration" +
                                    (visible.empty() ? std::string() : " AND " + visible.sql) + " GROUP BY t.id",
                                db::Args(args))) {
    int64_t id = 0, at = 0;
    if (r.get(0, id) && r.get(1, at)) v.left.emplace_back(id, at);
  }
  for (int64_t id : db::queryCol<int64_t>(*app.db,
                                          "SELECT DISTINCT c.title_id FROM progress p JOIN works e ON e.id = p.episode_id "
                                          "JOIN cuts c ON c.id = e.cut_id WHERE p.user_id = ? "
                                          "AND p.position > 0.02 * p.duration AND p.position < 0.92 * p.duration",
                                          u.id))
    v.going.insert(id);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT work_id, unopened, shown_at, hero_at, heroes, opened FROM impressions "
                                "WHERE user_id = ?",
                                u.id)) {
    int64_t id = 0;
    Impression imp;
    if (!r.get(0, id)) continue;
    r.get(1, imp.unopened);
    r.get(2, imp.shownAt);
    r.get(3, imp.heroAt);
    r.get(4, imp.heroes);
    r.get(5, imp.opened);
    v.seen[id] = imp;
  }
  return v;
}

std::shared_ptr<const KeptAfresh> afreshOf(App& app, const User& u) {
  auto worlds = worldsOf(app);
  if (!app.collections || !app.collections->suggest)
    return std::make_shared<const KeptAfresh>(KeptAfresh{u, worlds, readAfresh(app, u)});
  auto& kept = app.collections->suggest->afresh;
  const uint64_t gen = app.db->writeGeneration();  // before the reads: a write during them is not missed
  if (auto k = kept.find(*app.db, gen, u.id); k && (*k)->worlds == worlds && (*k)->user == u) return *k;
  auto made = std::make_shared<const KeptAfresh>(KeptAfresh{u, worlds, readAfresh(app, u)});
  kept.keep(*app.db, gen, u.id, made);
  return made;
}

}  // namespace

Viewer viewerOf(App& app, const User& u, const std::shared_ptr<const Library>& lib, int64_t now, int64_t visit) {
  const int64_t user = u.id;
  // A refresh in the background may outlive this call: it holds the library itself.
  auto taste = keptFresh<Viewer>(app, kTastePrefix + std::to_string(user), kTasteKept,
                                 [&app, lib, user, now] { return tasteOf(app, user, *lib, now); });
  Viewer v;
  v.likes = taste->likes;
  v.langs = taste->langs;
  v.collections = taste->collections;
  v.leads = taste->leads;
  v.makers = taste->makers;
  v.seeds = taste->seeds;
  v.tasteHalf = taste;
  v.visit = visit;
  v.year = localYear(now);
  auto kept = afreshOf(app, u);
  const Afresh& f = kept->afresh;
  v.watched = f.watched;
  v.going = f.going;
  v.seen = f.seen;
  for (const auto& [id, at] : f.left)
    if (now - at > kLeftAfter && now - at < kLeftUntil) v.left[id] = at;
  return v;
}

// ---- the score ----

FixedParts fixedParts(const LibTitle& t, const Library& lib, const Viewer& v) {
  FixedParts f;
  f.quality = t.stars > 0 ? 2 * t.stars : lib.mean;
  if (auto l = v.likes.find(t.id); l != v.likes.end()) {
    f.taste = l->second.points;
    f.like = l->second.seed;
    f.alike = l->second.alike;
  }
  double own = 0;
  if (auto w = v.seeds.find(t.id); w != v.seeds.end() && w->second >= kCounts) own = std::min(w->second / kHour, 1.0);
  double leads = 0, makers = 0;
  if (auto l = lib.leads.find(t.id); l != lib.leads.end())
    for (int64_t p : l->second) {
      auto a = v.leads.find(p);
      leads += (a == v.leads.end() ? 0 : a->second) - own;
    }
  if (auto m = lib.makers.find(t.id); m != lib.makers.end())
    for (int64_t p : m->second) {
      auto a = v.makers.find(p);
      makers = std::max(makers, (a == v.makers.end() ? 0 : a->second) - own);
    }
  f.cast = 1.5 * std::min(leads, 1.0) + std::min(makers, 1.0);
  if (!t.lang.empty())
    if (auto share = lib.langs.find(t.lang); share != lib.langs.end() && share->second < 1) {
      auto mine = v.langs.find(t.lang);
      const double r = share->second;
      f.language = std::clamp(((mine == v.langs.end() ? 0 : mine->second) - r) / (1 - r), 0.0, 1.0);
    }
  if (t.collection != 0 && v.collections.contains(t.collection) && f.quality >= lib.mean) f.collection = 1.5;
  if (t.boost) f.boost = 1.5;
  f.sum = f.taste + f.cast + f.language + f.collection + f.quality;
  return f;
}

bool timedPoints(const LibTitle& t, const FixedParts& f, const Viewer& v, int64_t now, Scored& s) {
  s = Scored{.id = t.id, .kind = t.kind, .news = t.news, .season = t.season, .improved = t.improved};
  if (auto w = v.watched.find(t.id); w != v.watched.end() && !(t.kind == "series" && t.arrived > w->second)) {
    if (now - w->second < kRewatchAfter) return false;
    s.rewatch = -3;
  }
  s.quality = f.quality;
  s.taste = f.taste;
  s.like = f.like;
  s.alike = f.alike;
  s.cast = f.cast;
  s.language = f.language;
  s.collection = f.collection;
  s.boost = f.boost;
  if (t.news > 0) s.fresh = halved(static_cast<double>(now - t.news), kFreshHalfLife);
  if (t.year != 0 && t.year >= v.year - 1) s.fresh += 0.3;
  // The sum in the order of the parts' sum before it was split: the same doubles exactly.
  s.score = f.sum + s.fresh + s.boost + s.rewatch;
  return true;
}

bool points(const LibTitle& t, const Library& lib, const Viewer& v, int64_t now, Scored& s) {
  return timedPoints(t, fixedParts(t, lib, v), v, now, s);
}

bool score(const LibTitle& t, const Library& lib, const Viewer& v, int64_t now, Scored& s) {
  if (v.going.contains(t.id)) {
    s = Scored{};
    return false;
  }
  return points(t, lib, v, now, s);
}

double pastUnopened(const Impression& imp, int64_t start, int64_t now) {
  const double u = imp.shownAt < start ? imp.unopened : std::max(imp.unopened - 1, 0.0);
  return halved(static_cast<double>(now - imp.shownAt), kUnshownHalfLife) * u;
}

int localYear(int64_t t) {
  // localtime_r takes the C library's one zone lock, which every home page's planning would
  // wait on: each thread keeps the year of the quarter hour it last asked about (a year ends at
  // a local midnight, a quarter hour in every zone) under the zone it asked in (TZ).
  struct Kept {
    int64_t quarter = INT64_MIN;
    int year = 0;
    std::string zone;
    bool zoneSet = false;
  };
  thread_local Kept kept;
  const int64_t quarter = t >= 0 ? t / 900 : (t - 899) / 900;
  const char* zone = std::getenv("TZ");
  if (kept.quarter == quarter && kept.zoneSet == (zone != nullptr) && (!zone || kept.zone == zone)) return kept.year;
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  kept = Kept{.quarter = quarter, .year = tm.tm_year + 1900, .zone = zone ? zone : "", .zoneSet = zone != nullptr};
  return kept.year;
}

namespace {
constexpr base::Fields kScored{
    base::field("id", &Scored::id),
    base::field("score", &Scored::score),
    base::field("quality", &Scored::quality),
    base::field("taste", &Scored::taste),
    base::field("cast", &Scored::cast),
    base::field("language", &Scored::language),
    base::field("collection", &Scored::collection),
    base::field("fresh", &Scored::fresh),
    base::field("boost", &Scored::boost),
    base::field("rewatch", &Scored::rewatch),
    base::omitEmpty("like", &Scored::like),
    base::omitEmpty("alike", &Scored::alike)};
}  // namespace

void to_json(base::Json& j, const Scored& s) { kScored.write(j, s); }

}  // namespace brindel::server
