// The administrator's edits of titles, their credits and people. Every change by hand sets
// its mark (works.tmdb_by_hand, works.rating_by_hand, the localized texts' marks) so that a
// later import leaves it until a forced retake clears the marks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/accounts/ages.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/progress.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/matching.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/library/hooks.h"
#include "server/library/sidecars.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using Out = base::Result<base::Json>;

base::Error bad(std::string msg) { return http::errStatus(400, std::move(msg)); }

// Taken from the app's clock, so the stored update times and the boost deadline check follow the
// same time.
int64_t nowUnix(App& app) {
  return std::chrono::duration_cast<std::chrono::seconds>(app.clock->now().time_since_epoch()).count();
}

bool isTitleKind(std::string_view kind) { return kind == "movie" || kind == "series"; }

// The marks that make an import leave the catalog's own values stand, and the kept values
// that show them: the library model reads again the rows of the titles edited only
// (forgetTitles), every viewer's taste half is made again.
void forgetShown(App& app, const std::vector<int64_t>& titles) {
  forgetTitles(app, titles);
  forgetKept(app, {"taste:"});
}

// An absent age passes, because it means either no change or no rating; 0 and 21 are both
// accepted.
base::Result<void> checkAge(const std::optional<int64_t>& age) {
  // A negative age would show the title to every limited viewer: ages are held to the range
  // the cuts' limits take.
  if (age && (*age < 0 || *age > 21)) return base::fail(bad("invalid age limit"));
  return {};
}

base::Result<void> checkAudience(const std::optional<std::string>& a) {
  if (a && *a != "kids" && *a != "all" && *a != "adults") return base::fail(bad("audience: kids, all or adults"));
  return {};
}

// Doubling turns allowed values into whole numbers: 3.5 gives 7 and passes, 3.7 gives 7.4 and is
// refused. Halves are exact in binary, so comparing without a tolerance works.
base::Result<void> checkRating(double r) {
  if (r < 0.5 || r > 5 || std::floor(r * 2) != r * 2)
    return base::fail(bad("a rating is from half a star to 5 stars, by halves"));
  return {};
}

// On failure the kind is empty and err holds the error, "not found" for a missing row. On success
// err is left as it was, so callers pass a fresh result and test it before using the kind.
std::string workKind(App& app, int64_t id, base::Result<void>& err) {
  std::string kind;
  auto r = app.db->queryRow("SELECT kind FROM works WHERE id = ?", id).scan(kind);
  if (!r) err = base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  return kind;
}

// Reads one member of the body as T. A value of the wrong type gives an error that uses the words
// in what, and out is then left unchanged.
template <class T>
base::Result<void> take(const base::Json& body, const char* key, const char* what, std::optional<T>& out) {
  auto v = http::memberOf<T>(body, key, what);
  if (!v) return base::fail(v.error());
  out = std::move(*v);
  return {};
}

}  // namespace

// ---- A title's facts -----------------------------------------------------------------------

base::Result<void> applyWorkInfo(App& app, int64_t id, const WorkInfo& in) {
  // Everything is checked while one UPDATE is put together, so an invalid field refuses the whole
  // edit before any column changes. An absent field leaves its column alone; the nullable ones are
  // cleared by 0 or an empty text.
  base::Result<void> found;
  const std::string kind = workKind(app, id, found);
  if (!found) return found;
  // Parts of a series accept only an air date and a length; any other field, even one that would
  // clear a value, refuses the edit.
  const bool part = kind == "season" || kind == "episode";
  if (part && (in.originalTitle || in.originalLang || in.year || in.studios || in.imdbId || in.rating || in.noRating))
    return base::fail(bad("a season or an episode has its date and length only"));
  // The two lists must grow in the same order: each "?" in sets takes the next entry of args.
  // Pieces with a fixed value, such as "rating_by_hand = 1", add nothing to args.
  std::vector<std::string> sets;
  std::vector<db::Value> args;
  auto setText = [&](const char* col, std::optional<std::string> v) {
    sets.push_back(fmt::format("{} = ?", col));
    args.push_back(v ? db::Value(std::move(*v)) : db::Value(nullptr));  // the value owns its text
  };
  auto setInt = [&](const char* col, std::optional<int64_t> v) {
    sets.push_back(fmt::format("{} = ?", col));
    args.emplace_back(v ? db::Value(*v) : db::Value(nullptr));
  };
  if (in.originalTitle) {
    std::string t(base::trimSpace(*in.originalTitle));
    // The limit counts characters, not bytes, so accented or non-Latin titles get the same 300.
    if (t.empty() || base::runeCount(t) > 300)
      return base::fail(bad("an original title is needed (300 characters at most)"));
    setText("original_title", t);
  }
  if (in.originalLang) {
    std::string l(base::trimSpace(*in.originalLang));
    if (!l.empty()) {
      // Reduced to the base language before the check, so that is also the form stored. An empty
      // text skips the check and clears the language.
      l = lang::base(lang::normalize(l));
      if (l == "und" || !lang::known(base::toLower(l))) return base::fail(bad("unknown language"));
    }
    // The column holds '' when unset.
    setText("original_lang", l);
  }
  if (in.year) {
    // The upper bound moves with the app's clock: when its year is 2030, years up to 2040 are
    // accepted.
    const int thisYear = std::stoi(localDay(app.clock->now(), "").substr(0, 4));
    if (*in.year != 0 && (*in.year < 1870 || *in.year > thisYear + 10)) return base::fail(bad("invalid year"));
    // 0 stands for an unknown year and is stored as NULL.
    setInt("year", *in.year == 0 ? std::nullopt : in.year);
  }
  if (in.airDate) {
    std::string d(base::trimSpace(*in.airDate));
    if (!d.empty()) {
      // Compiled once, at the first dated edit, and shared by later calls.
      static const RE2 date(R"((\d{4})-(\d{2})-(\d{2}))");
      int y = 0, m = 0, dd = 0;
      // The pattern fixes only the shape, so the ranges are tested too. The month is checked
      // before the last day of the month is computed from it. 2023-02-29 is refused because that
      // month ends on the 28th, while 2024-02-29 passes.
      if (!RE2::FullMatch(d, date, &y, &m, &dd) || y < 1870 || m < 1 || m > 12 || dd < 1 ||
          dd > static_cast<int>(static_cast<unsigned>(
                   std::chrono::year_month_day_last(std::chrono::year(y), std::chrono::month_day_last(
                                                                              std::chrono::month(m)))
                       .day())))
        return base::fail(bad("invalid date"));
    }
    setText("air_date", d.empty() ? std::nullopt : std::optional<std::string>(d));
  }
  if (in.runtime) {
    if (*in.runtime < 0 || *in.runtime > 2000) return base::fail(bad("invalid length"));
    // A length of 0 means unknown and becomes NULL; 2000 is the last value accepted.
    setInt("runtime", *in.runtime == 0 ? std::nullopt : in.runtime);
  }
  if (in.studios) {
    std::vector<std::string> kept;
    // Names are trimmed, and empty ones and exact repeats are dropped while the first order is
    // kept: " North ", "North" and "" leave one "North". Names that differ in case stay apart.
    for (const auto& s : *in.studios) {
      std::string t(base::trimSpace(s));
      if (!t.empty() && std::find(kept.begin(), kept.end(), t) == kept.end()) kept.push_back(std::move(t));
    }
    setText("studios", db::jsonString(kept));
  }
  if (in.imdbId) {
    std::string t(base::trimSpace(*in.imdbId));
    static const RE2 imdb(R"(tt\d{7,10})");
    // An empty text clears the id; otherwise the whole text must be tt and 7 to 10 digits, so a
    // pasted web address is refused.
    if (!t.empty() && !RE2::FullMatch(t, imdb)) return base::fail(bad("an IMDb id reads tt followed by digits"));
    setText("imdb_id", t.empty() ? std::nullopt : std::optional<std::string>(t));
  }
  // A rating wins when no_rating is sent with it. Both set the mark, because removing a rating by
  // hand must also survive an import.
  if (in.rating) {
    if (auto ok = checkRating(*in.rating); !ok) return ok;
    sets.push_back("rating = ?");
    args.emplace_back(*in.rating);
    sets.push_back("rating_by_hand = 1");
  } else if (in.noRating) {
    sets.push_back("rating = NULL");
    sets.push_back("rating_by_hand = 1");
  }
  // An edit without fields writes nothing and so leaves updated_at as it was. The work's existence
  // has been checked by then, so callers still learn of an unknown id.
  if (sets.empty()) return {};
  // The rating has a mark of its own and does not set this one; seasons and episodes never get it
  // here.
  if (!part && (in.originalTitle || in.originalLang || in.year || in.airDate || in.runtime || in.studios || in.imdbId))
    sets.push_back("tmdb_by_hand = 1");
  // Added last with their two arguments, the time and then the id, to match the closing WHERE.
  sets.push_back("updated_at = ?");
  args.emplace_back(nowUnix(app));
  args.emplace_back(id);
  if (auto w = app.db->execArgs("UPDATE works SET " + base::join(sets, ", ") + " WHERE id = ?", db::Args(args)); !w)
    return base::fail(w.error());
  // Only a changed rating or IMDb id drops the kept values here, and only the original title
  // renews the search entry.
  if (in.rating || in.noRating || in.imdbId) forgetShown(app, {id});
  if (in.originalTitle) refreshSearch(app, id);
  return {};
}

namespace {

// A member absent from the body stays unset in the result, which applyWorkInfo takes as "leave as
// is". no_rating is the exception: absent counts as false.
base::Result<WorkInfo> readWorkInfo(const base::Json& body) {
  WorkInfo in;
  if (auto r = take(body, "original_title", "a text", in.originalTitle); !r) return base::fail(r.error());
  if (auto r = take(body, "original_lang", "a text", in.originalLang); !r) return base::fail(r.error());
  if (auto r = take(body, "year", "an integer", in.year); !r) return base::fail(r.error());
  if (auto r = take(body, "air_date", "a text", in.airDate); !r) return base::fail(r.error());
  if (auto r = take(body, "runtime", "an integer", in.runtime); !r) return base::fail(r.error());
  if (auto r = take(body, "studios", "a list of texts", in.studios); !r) return base::fail(r.error());
  if (auto r = take(body, "imdb_id", "a text", in.imdbId); !r) return base::fail(r.error());
  if (auto r = take(body, "rating", "a number", in.rating); !r) return base::fail(r.error());
  std::optional<bool> no;
  if (auto r = take(body, "no_rating", "a boolean", no); !r) return base::fail(r.error());
  in.noRating = no.value_or(false);
  return in;
}

// One language's texts written by hand: a new row marks its non-empty texts, an existing one
// marks each text that changes (a mark is never cleared here).
base::Result<void> writeTexts(App& app, int64_t id, const LocalizedText& t) {
  // In the update, a bare column is the old value and excluded holds the new one, so the marks
  // compare old with new although the texts change in the same statement. Saving the same title
  // again sets no mark; changing it, even to an empty text, sets one. The numbered parameters let
  // each text serve as both value and mark.
  return db::asVoid(app.db->exec(
      "INSERT INTO localized(work_id, lang, title, overview, tagline, title_by_hand, overview_by_hand, "
      "tagline_by_hand) VALUES (?1, ?2, ?3, ?4, ?5, ?3 <> '', ?4 <> '', ?5 <> '') "
      "ON CONFLICT(work_id, lang) DO UPDATE SET "
      "title_by_hand = title_by_hand OR title <> excluded.title, "
      "overview_by_hand = overview_by_hand OR overview <> excluded.overview, "
      "tagline_by_hand = tagline_by_hand OR tagline <> excluded.tagline, "
      "title = excluded.title, overview = excluded.overview, tagline = excluded.tagline",
      id, t.lang, t.title, t.overview, t.tagline));
}

// An absent or null list means no change and gives an empty result. A text missing from an entry
// keeps its default, and writeTexts writes all three texts of each entry, so callers send the full
// set for a language.
base::Result<std::vector<LocalizedText>> readLocalizedTexts(const base::Json& body) {
  std::vector<LocalizedText> out;
  const base::Json* list = base::findMember(body, "localized");
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return base::fail(bad("invalid request: localized must be a list"));
  for (const auto& e : *list) {
    if (!e.is_object()) return base::fail(bad("invalid request: localized must be a list of objects"));
    LocalizedText t;
    for (auto [key, field] : {std::pair{"lang", &t.lang}, {"title", &t.title}, {"overview", &t.overview},
                              {"tagline", &t.tagline}}) {
      // Keys inside an entry match in any letter case.
      const base::Json* v = base::findMember(e, key, base::Names::AnyCase);
      if (v && !v->is_null() && !base::readValue(*v, *field))
        return base::fail(bad(fmt::format("invalid request: {} must be a text", key)));
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// The body is read completely before the first write, so a member of the wrong type changes
// nothing. The edits then run as separate statements in a fixed order, and the first failure ends
// the run.
base::Result<AdminWork> patchWork(App& app, int64_t id, const base::Json& body) {
  auto info = readWorkInfo(body);
  if (!info) return base::fail(info.error());
  std::optional<int64_t> age, boostUntil;
  std::optional<bool> unrated, boost;
  std::optional<std::string> audience;
  for (auto r : {take(body, "age", "an integer", age), take(body, "unrated", "a boolean", unrated),
                 take(body, "audience", "a text", audience), take(body, "boost", "a boolean", boost),
                 take(body, "boost_until", "an integer", boostUntil)})
    if (!r) return base::fail(r.error());
  auto texts = readLocalizedTexts(body);
  if (!texts) return base::fail(texts.error());

  // Runs first, and fails for an unknown id even when the body holds no facts.
  if (auto ok = applyWorkInfo(app, id, *info); !ok) return base::fail(ok.error());
  base::Result<void> found;
  const bool title = isTitleKind(workKind(app, id, found));
  if (!found) return base::fail(found.error());
  // An age wins over unrated: age 12 with unrated true stores 12, unrated true alone stores NULL,
  // and unrated false alone changes nothing.
  if (age || unrated.value_or(false)) {
    if (auto ok = checkAge(age); !ok) return base::fail(ok.error());
    if (auto w = app.db->exec("UPDATE works SET age = ?, tmdb_by_hand = 1 WHERE id = ?", age, id); !w)
      return base::fail(w.error());
  }
  if (audience) {
    // The value is checked for every kind of work, but saved only for movies and series.
    if (auto ok = checkAudience(audience); !ok) return base::fail(ok.error());
    if (title)
      if (auto w = app.db->exec("UPDATE works SET audience = ? WHERE id = ?", *audience, id); !w)
        return base::fail(w.error());
  }
  if (boostUntil) {
    // 0 or a negative number removes the deadline and is stored as NULL; a positive time must lie
    // after the current second.
    if (*boostUntil > 0 && *boostUntil <= nowUnix(app)) return base::fail(bad("this day has passed"));
    if (title)
      if (auto w = app.db->exec("UPDATE works SET boost_until = ? WHERE id = ?",
                                *boostUntil > 0 ? boostUntil : std::optional<int64_t>(), id);
          !w)
        return base::fail(w.error());
  }
  if (boost && title)
    if (auto w = app.db->exec("UPDATE works SET boost = ? WHERE id = ?", *boost ? 1 : 0, id); !w)
      return base::fail(w.error());
  // Changes to the rating or IMDb id have already dropped the kept values in applyWorkInfo, so
  // only the boost fields are tested here.
  if (boost || boostUntil) forgetShown(app, {id});
  for (const auto& t : *texts)
    if (auto w = writeTexts(app, id, t); !w) return base::fail(w.error());
  // The written texts are part of what search finds, so its entry is renewed once after all
  // languages are stored.
  if (!texts->empty()) refreshSearch(app, id);
  refreshAgesOf(app, {id});
  // Reads the work again, so the answer shows the stored values, not the ones sent.
  return adminWork(app, id);
}

// ---- Batches ---------------------------------------------------------------------------------

base::Result<WorkBatchDone> applyWorkBatch(App& app, const WorkBatch& b) {
  // One call makes one kind of change to many titles. With a filter in all, the titles it matches
  // replace the listed ids and do not add to them.
  std::vector<int64_t> titles = b.ids;
  if (b.all) {
    auto m = catalogMatches(app, *b.all);
    if (!m) return base::fail(m.error());
    titles = m->ids;
  }
  // The checks come before any title is touched.
  if (b.rating)
    if (auto ok = checkRating(*b.rating); !ok) return base::fail(ok.error());
  // Nothing runs a retake yet: refused instead of queueing jobs that would wait for ever.
  if (!b.rating && !b.noRating && b.retake) return base::fail(bad("taking titles again from TMDB is not available yet"));
  // Follows the same priority as apply below: rating, no rating, age or unrated, audience, boost.
  // A lower field sent along with a higher one is neither checked nor applied. The boost test asks
  // whether a value was sent, so false counts as a change.
  if (!b.rating && !b.noRating) {
    if (b.age || b.unrated) {
      if (auto ok = checkAge(b.age); !ok) return base::fail(ok.error());
    } else if (b.audience) {
      if (auto ok = checkAudience(b.audience); !ok) return base::fail(ok.error());
    } else if (!b.boost) {
      return base::fail(bad("nothing to change"));
    }
  }
  WorkBatchDone out;
  // Comes after the checks, so an invalid change is reported even when no title matches.
  if (titles.empty()) return out;
  const std::string list = db::jsonString(titles);
  // The id list is bound last because its "?" ends the statement. The kind condition passes over
  // seasons and episodes, and unknown ids match nothing, so the count returned can be lower than
  // the number of ids.
  auto update = [&](const std::string& set, const auto&... args) -> base::Result<int64_t> {
    auto r = app.db->exec("UPDATE works SET " + set +
                              " WHERE kind IN ('movie', 'series') AND id IN (SELECT value FROM json_each(?))",
                          args..., list);
    if (!r) return base::fail(r.error());
    return r->rowsAffected;
  };
  auto apply = [&]() -> base::Result<int64_t> {
    if (b.rating) return update("rating = ?, rating_by_hand = 1", *b.rating);
    if (b.noRating) return update("rating = NULL, rating_by_hand = 1");
    if (b.age || b.unrated) {
      // For unrated, b.age is empty and binds NULL. The ages that derive from the title's are
      // refreshed only once the update has succeeded.
      auto n = update("age = ?, tmdb_by_hand = 1", b.age);
      if (n) refreshAgesOf(app, titles);
      return n;
    }
    if (b.audience) return update("audience = ?", *b.audience);
    // Reading the boost value is sound here: the checks above returned an error unless one of the
    // five changes was present.
    return update("boost = ?", *b.boost ? 1 : 0);
  };
  auto n = apply();
  if (!n) return base::fail(n.error());
  // Done after every kind of change, and only when the update succeeded.
  forgetShown(app, titles);
  out.done = *n;
  return out;
}

base::Result<std::vector<Studio>> knownStudios(App& app) {
  // The CASE gives json_each an empty list where the column is not a valid JSON list, as invalid
  // text would fail the whole query. Counting distinct works keeps a name repeated within one
  // title from counting twice. The second sort key fixes the order of names that differ only in
  // case.
  auto rows = app.db->query(
      "SELECT j.value, COUNT(DISTINCT w.id) FROM works w, json_each(CASE WHEN json_valid(w.studios) AND "
      "json_type(w.studios) = 'array' THEN w.studios ELSE '[]' END) j WHERE j.type = 'text' "
      "GROUP BY j.value ORDER BY j.value COLLATE NOCASE, j.value");
  if (!rows) return base::fail(rows.error());
  std::vector<Studio> out;
  while (rows->next()) out.push_back({rows->str(0), rows->int64(1)});
  // next() returns false at the end and on a failure alike, so the error is asked for after the
  // loop.
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

// ---- Credits and people ----------------------------------------------------------------------

void castByHand(App& app, int64_t credit) {
  // Finds the title through the credit's row, so it must run while that row exists: after an
  // insert, before a delete. A dubbing credit has an audio language, matches nothing and leaves
  // the title unmarked. A failure here does not fail the edit.
  db::bestEffort(app.db->exec("UPDATE works SET tmdb_by_hand = 1 WHERE id = (SELECT work_id FROM credits WHERE id = ? "
                              "AND audio_lang IS NULL)",
                              credit));
}

namespace {

// The roles an administrator may give to a credit of the original version; "voice" is handled
// apart by the callers.
bool plainRole(std::string_view r) { return r == "cast" || r == "director" || r == "writer"; }

// Returns the person's id, adding the person if needed. A given id must exist and makes the name
// irrelevant; without one, the name decides.
base::Result<int64_t> personFor(App& app, int64_t personId, std::string_view name) {
  int64_t id = 0;
  if (personId != 0) {
    auto r = app.db->queryRow("SELECT id FROM people WHERE id = ?", personId).scan(id);
    if (!r) return base::fail(db::isNoRows(r.error()) ? http::errStatus(404, "not found") : r.error());
    return id;
  }
  const std::string n(base::trimSpace(name));
  if (n.empty()) return base::fail(bad("name required"));
  // Only people without a TMDB id are reused by name, since an imported person with the same name
  // may be someone else. The match is exact and the lowest id wins.
  if (app.db->queryRow("SELECT id FROM people WHERE name = ? AND tmdb_id IS NULL ORDER BY id LIMIT 1", n).scan(id))
    return id;
  auto ins = app.db->exec("INSERT INTO people(name) VALUES (?)", n);
  if (!ins) return base::fail(ins.error());
  return ins->lastInsertId;
}

Out newCredit(App& app, int64_t work, const base::Json& body) {
  std::optional<int64_t> personId;
  std::optional<std::string> name, character, role, audioLang;
  for (auto r : {take(body, "person_id", "an integer", personId), take(body, "name", "a text", name),
                 take(body, "character", "a text", character), take(body, "role", "a text", role),
                 take(body, "audio_lang", "a text", audioLang)})
    if (!r) return base::fail(r.error());
  // The work is checked before the person, so a credit for an unknown work does not add a person.
  base::Result<void> found;
  (void)workKind(app, work, found);
  if (!found) return base::fail(found.error());
  auto person = personFor(app, personId.value_or(0), name.value_or(""));
  if (!person) return base::fail(person.error());
  const bool dubbed = audioLang && !audioLang->empty();
  std::string r = role.value_or("");
  // Without a role, an audio language makes the credit a "voice" and its absence makes it "cast".
  if (r.empty()) r = dubbed ? "voice" : "cast";
  if (r != "voice" && !plainRole(r)) return base::fail(bad("invalid role"));
  std::optional<std::string> lang;
  if (dubbed) {
    lang = lang::normalize(*audioLang);
    // "und" is the code for an undetermined language and "zxx" the one for no language at all;
    // neither can be the language of a dub.
    if (*lang == "und" || *lang == "zxx" || lang->empty()) return base::fail(bad("unknown language"));
  }
  // Position 1000 puts the credit after those orderCredits numbered from 0, as long as there are
  // fewer than a thousand. An unset language is stored as NULL, which marks the credit as part of
  // the original version.
  auto ins = app.db->exec(
      "INSERT INTO credits(person_id, work_id, role, character, audio_lang, position) VALUES (?, ?, ?, ?, ?, 1000)",
      *person, work, r, character.value_or(""), lang);
  if (!ins) return base::fail(ins.error());
  castByHand(app, ins->lastInsertId);
  return base::Json{{"ok", true}};
}

Out editCredit(App& app, int64_t credit, const base::Json& body) {
  std::optional<std::string> character, role;
  for (auto r : {take(body, "character", "a text", character), take(body, "role", "a text", role)})
    if (!r) return base::fail(r.error());
  std::string present;
  // This read also proves that the credit exists, and the role it finds decides which change is
  // allowed next.
  if (auto r = app.db->queryRow("SELECT role FROM credits WHERE id = ?", credit).scan(present); !r)
    return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  // A voice credit keeps its role, and no other credit can become one, since plainRole does not
  // accept "voice".
  if (role && (present == "voice" || !plainRole(*role))) return base::fail(bad("invalid role"));
  if (character)
    if (auto w = app.db->exec("UPDATE credits SET character = ? WHERE id = ?", std::string(base::trimSpace(*character)),
                              credit);
        !w)
      return base::fail(w.error());
  if (role)
    if (auto w = app.db->exec("UPDATE credits SET role = ? WHERE id = ?", *role, credit); !w)
      return base::fail(w.error());
  castByHand(app, credit);
  return base::Json{{"ok", true}};
}

// The place in the list becomes the position: ids 30, 10, 20 get 0, 1 and 2. Credits not listed
// keep their old position.
Out orderCredits(App& app, int64_t work, const base::Json& body) {
  auto ids = http::memberOf<std::vector<int64_t>>(body, "ids", "a list of credit ids");
  if (!ids) return base::fail(ids.error());
  const auto order = ids->value_or(std::vector<int64_t>{});
  // All positions and the title's mark are saved together or not at all. The work_id condition
  // passes over ids that belong to another work, without an error.
  auto tx = db::tryTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    for (size_t i = 0; i < order.size(); ++i)
      if (auto w = t.exec("UPDATE credits SET position = ? WHERE id = ? AND work_id = ?", static_cast<int64_t>(i),
                          order[i], work);
          !w)
        return base::fail(w.error());
    return db::asVoid(t.exec("UPDATE works SET tmdb_by_hand = 1 WHERE id = ?", work));
  });
  if (!tx) return base::fail(tx.error());
  return base::Json{{"ok", true}};
}

// Answers in two ways: the people with the given ids, or, when no ids are sent, up to twelve whose
// name contains q.
Out people(App& app, const http::Request& r) {
  const std::string idsText = r.query("ids").value_or("");
  std::vector<db::Value> args;
  std::string where, order, limit;
  // These texts are declared out here because args holds only views of them; they must live until
  // the query has run.
  std::string pattern, prefix, list;
  if (!idsText.empty()) {
    // The brackets turn the comma-separated parameter into a JSON list: 3,8 is read as [3,8], and
    // anything that is not a list of integers is refused.
    auto parsed = base::parseJSON("[" + idsText + "]");
    std::vector<int64_t> idsOf;
    if (!parsed || !base::readValue(*parsed, idsOf)) return base::fail(bad("invalid request: ids must be numbers"));
    list = db::jsonString(idsOf);
    where = "p.id IN (SELECT value FROM json_each(?))";
    args.emplace_back(std::string_view(list));
  } else {
    const std::string q(base::trimSpace(r.query("q").value_or("")));
    // Fewer than two characters would match too many names, so the answer is an empty list, not an
    // error.
    if (base::runeCount(q) < 2) return base::Json::array();
    // The user's own % and _ are escaped so that they match as plain characters; the ESCAPE
    // clauses name the same sign.
    pattern = "%" + likeEscape(q) + "%";
    prefix = likeEscape(q) + "%";
    where = "p.name LIKE ? ESCAPE '\\'";
    args.emplace_back(std::string_view(pattern));
    // Names that begin with the text come first, then the people with the most credits. This "?"
    // stands after the one in WHERE, so the prefix is added to args after the pattern.
    order = " ORDER BY p.name LIKE ? ESCAPE '\\' DESC, credits DESC, p.id LIMIT 12";
    args.emplace_back(std::string_view(prefix));
  }
  auto rows = app.db->queryArgs(
      "SELECT p.id, p.name, COALESCE(p.photo, 0), "
      "(SELECT role FROM credits c WHERE c.person_id = p.id GROUP BY role ORDER BY COUNT(*) DESC, role LIMIT 1), "
      "(SELECT COUNT(DISTINCT work_id) FROM credits c WHERE c.person_id = p.id), "
      "(SELECT COUNT(*) FROM credits c WHERE c.person_id = p.id) AS credits FROM people p WHERE " +
          where + order,
      db::Args(args));
  if (!rows) return base::fail(rows.error());
  base::Json out = base::Json::array();
  while (rows->next()) {
    base::Json p{{"id", rows->int64(0)}, {"name", rows->str(1)}};
    base::putOmitEmpty(p, "photo", rows->int64(2));
    // The role is the person's most frequent one, with ties settled by alphabet. It is NULL for
    // someone without credits, and "known" is then left out.
    if (!rows->isNull(3)) {
      const std::string role = rows->str(3);
      // Every role other than director and writer, "voice" included, counts as acting.
      p["known"] = role == "director" ? "Directing" : role == "writer" ? "Writing" : "Acting";
    }
    p["titles"] = rows->int64(4);
    out.push_back(std::move(p));
  }
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

}  // namespace

// Reads the types only; the ranges and the choice of the one change to apply are left to
// applyWorkBatch. An absent ids member gives an empty list.
base::Result<WorkBatch> readWorkBatch(const base::Json& body) {
  WorkBatch b;
  if (auto ids = http::memberOf<std::vector<int64_t>>(body, "ids", "a list of title ids"); !ids) {
    return base::fail(ids.error());
  } else {
    b.ids = ids->value_or(std::vector<int64_t>{});
  }
  if (const base::Json* all = base::findMember(body, "all"); all && !all->is_null()) {
    if (!all->is_object()) return base::fail(bad("invalid request: all must be an object"));
    CatalogFilter f;
    // Filter fields that are absent keep the defaults of CatalogFilter, so an empty object is
    // still a filter, unlike a null or missing one.
    for (auto [key, field] : {std::pair{"q", &f.q}, {"kind", &f.kind}, {"seen", &f.seen}, {"age", &f.age}})
      if (auto r = http::memberInto(*all, key, "a text", *field); !r) return base::fail(r.error());
    b.all = f;
  }
  std::optional<bool> noRating, retake, unrated;
  for (auto r : {take(body, "rating", "a number", b.rating), take(body, "no_rating", "a boolean", noRating),
                 take(body, "retake", "a boolean", retake), take(body, "age", "an integer", b.age),
                 take(body, "unrated", "a boolean", unrated), take(body, "audience", "a text", b.audience),
                 take(body, "boost", "a boolean", b.boost)})
    if (!r) return base::fail(r.error());
  b.noRating = noRating.value_or(false);
  b.retake = retake.value_or(false);
  b.unrated = unrated.value_or(false);
  return b;
}

// The routes of the title edits, registered with the catalog's list (apiCatalogAdmin).
void apiTitleEdits(App& app, http::Mux& mux) {
  // The handlers keep a copy of this pointer and run long after this function has returned, so the
  // App must outlive the mux.
  App* a = &app;
  adminRoute(mux, "PATCH /api/admin/works/{id}", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto w = patchWork(*a, http::pathID(r, "id"), *body);
    if (!w) return base::fail(w.error());
    return base::Json(*w);
  });
  adminRoute(mux, "POST /api/admin/works/batch", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto b = readWorkBatch(*body);
    if (!b) return base::fail(b.error());
    auto done = applyWorkBatch(*a, *b);
    if (!done) return base::fail(done.error());
    base::Json out{{"done", done->done}};
    if (done->retake) out["task"] = done->task;
    return out;
  });
  adminRoute(mux, "POST /api/admin/works", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    std::optional<std::string> kind, title;
    std::optional<int64_t> year;
    for (auto t : {take(*body, "kind", "a text", kind), take(*body, "title", "a text", title),
                   take(*body, "year", "an integer", year)})
      if (!t) return base::fail(t.error());
    // Checked before newOwnWork, so a missing kind is refused here too and *kind below always
    // holds a value.
    if (!isTitleKind(kind.value_or(""))) return base::fail(bad("kind: movie or series"));
    auto id = newOwnWork(*a, *kind, title.value_or(""), year.value_or(0), "");
    if (!id) return base::fail(id.error());
    return base::Json{{"id", *id}};
  });
  adminRoute(mux, "GET /api/admin/studios", [a](http::Request&) -> Out {
    auto s = knownStudios(*a);
    if (!s) return base::fail(s.error());
    base::Json out = base::Json::array();
    for (const auto& x : *s) out.push_back({{"name", x.name}, {"titles", x.titles}});
    return out;
  });
  adminRoute(mux, "GET /api/admin/people", [a](http::Request& r) -> Out { return people(*a, r); });
}

void apiWorkEdit(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/works/{id}/credits", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    return newCredit(*a, http::pathID(r, "id"), *body);
  });
  adminRoute(mux, "PATCH /api/admin/credits/{id}", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    return editCredit(*a, http::pathID(r, "id"), *body);
  });
  adminRoute(mux, "DELETE /api/admin/credits/{id}", [a](http::Request& r) -> Out {
    const int64_t id = http::pathID(r, "id");
    // The mark comes before the delete, because castByHand reaches the title through the credit's
    // row. An unknown id changes nothing and is still answered with ok.
    castByHand(*a, id);
    if (auto d = a->db->exec("DELETE FROM credits WHERE id = ?", id); !d) return base::fail(d.error());
    return base::Json{{"ok", true}};
  });
  adminRoute(mux, "PUT /api/admin/works/{id}/credits/order", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    return orderCredits(*a, http::pathID(r, "id"), *body);
  });
}

}  // namespace brindel::server
