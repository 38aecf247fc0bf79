/*
 * Imports films and series from TMDB into works and the tables around it. An import looks for the
 * title, fetches its details, takes a lock for that title, looks again, writes the work row
 * through upsertWork, then stores texts, age, credits and artwork. The search text comes after
 * these because it is read back from the stored titles. An error in the fetch or the work row ends
 * the import; later steps are best effort.
 */
#include "server/ident/tmdbimport.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/ident/metasettings.h"
#include "server/ident/detail/tmdbart.h"
#include "server/ident/detail/tmdbmatch.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace tmdbimport_detail {

const console::Logger& importLog() {
  static const console::Logger l{"identify"};
  return l;
}

// The title of that kind imported from the TMDB id; 0 when there is none (or the read fails).
int64_t findTitle(App& app, std::string_view kind, int64_t tmdbID) {
  int64_t id = 0;
  if (!app.db->queryRow("SELECT id FROM works WHERE kind = ? AND tmdb_id = ? ORDER BY id LIMIT 1", kind, tmdbID).scan(id))
    return 0;
  return id;
}

std::string mainLang(const MetaSettings& s) { return s.langs.empty() ? "en" : s.langs.front(); }

// For each country the last non-empty theatrical certification, else its first non-empty one.
std::vector<CertRow> movieCerts(const meta::Details& d) {
  std::vector<CertRow> out;
  for (const auto& c : d.release_dates.results) {
    std::string pick;
    bool theatrical = false;
    // Releases of type 4 "12", 3 "PG" and 3 "PG-13" give PG-13: the first fills pick, then each
    // theatrical one (type 3) replaces it.
    for (const auto& r : c.release_dates) {
      if (r.certification.empty()) continue;
      if (r.type == 3) {
        pick = r.certification;
        theatrical = true;
      } else if (pick.empty() && !theatrical) {
        pick = r.certification;
      }
    }
    if (!pick.empty()) out.push_back({c.iso_3166_1, pick});
  }
  return out;
}

}  // namespace tmdbimport_detail

// A film already there is returned without a request unless refresh is set. Once the work row is
// stored its id is returned, even if a later part could not be saved.
base::Result<int64_t> importMovie(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID, bool refresh) {
  using namespace tmdbimport_detail;
  int64_t existing = findTitle(app, "movie", tmdbID);
  if (existing && !refresh) return existing;

  const MetaSettings settings = metaSettings(app);
  auto d = tmdb.movie(ctx, tmdbID, mainLang(settings), settings.langs);
  if (!d) return base::fail(d.error());
  const std::string imdb = !d->imdb_id.empty() ? d->imdb_id : d->external_ids.imdb_id;

  // Taken after the request, so a slow answer holds up no other import, and kept until return so
  // that two imports of one film can't mix their writes.
  auto held = app.titleLocks->lock("movie:" + std::to_string(tmdbID));
  // Another thread may have added the film during the request; without this second look both would
  // insert it.
  existing = findTitle(app, "movie", tmdbID);
  if (existing && !refresh) return existing;
  auto id = upsertWork(app, existing, "movie", tmdbID, imdb, d->original_title,
                       {d->original_language, meta::yearOf(d->release_date), d->runtime, d->release_date}, *d);
  if (!id) return id;
  const int64_t work = *id;

  if (d->belongs_to_collection && d->belongs_to_collection->id > 0) {
    const auto& c = *d->belongs_to_collection;
    db::bestEffort(
        app.db->exec("UPDATE works SET collection_id = ?, collection_name = ? WHERE id = ?", c.id, c.name, work));
    if (auto& f = identifyOf(app).seams.ensureCollectionGroup) f(app, c.id, c.name, work);
  }
  storeLocalized(app, work, *d, d->title, d->overview, d->tagline, settings);
  storeAge(app, work, movieCerts(*d));

  // Up to twenty of the cast in TMDB's order, then the crew, since storeCredits makes a row's
  // index its position. Someone listed as both director and writer gets a row for each.
  std::vector<meta::Cast> credits;
  for (size_t i = 0; i < d->credits.cast.size() && i < 20; ++i) credits.push_back(d->credits.cast[i]);
  for (const auto& c : d->credits.crew)
    if (c.job == "Director" || c.job == "Screenplay" || c.job == "Writer") credits.push_back(c);
  storeCredits(app, tmdb, work, credits);

  storeArtwork(app, tmdb, work, *d, settings.langs);
  refreshSearch(app, work);
  return work;
}

// Takes the same steps as importMovie, under its own set of locks. A refresh queues the "episodes"
// job too, as the enqueue is reached whenever upsertWork succeeds.
base::Result<int64_t> importSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID, bool refresh) {
  using namespace tmdbimport_detail;
  int64_t existing = findTitle(app, "series", tmdbID);
  if (existing && !refresh) return existing;

  const MetaSettings settings = metaSettings(app);
  auto d = tmdb.tv(ctx, tmdbID, mainLang(settings), settings.langs);
  if (!d) return base::fail(d.error());

  auto held = app.seriesLocks->lock("tv:" + std::to_string(tmdbID));
  existing = findTitle(app, "series", tmdbID);
  if (existing && !refresh) return existing;
  const int64_t runtime = d->episode_run_time.empty() ? 0 : d->episode_run_time.front();
  auto id = upsertWork(app, existing, "series", tmdbID, d->external_ids.imdb_id, d->original_name,
                       {d->original_language, meta::yearOf(d->first_air_date), runtime, d->first_air_date}, *d);
  if (!id) return id;
  const int64_t work = *id;

  storeLocalized(app, work, *d, d->name, d->overview, d->tagline, settings);
  std::vector<CertRow> certs;
  for (const auto& r : d->content_ratings.results)
    if (!r.rating.empty()) certs.push_back({r.iso_3166_1, r.rating});
  storeAge(app, work, certs);

  std::vector<meta::Cast> credits;
  for (size_t i = 0; i < d->aggregate_credits.cast.size() && i < 20; ++i) {
    const auto& c = d->aggregate_credits.cast[i];
    // The aggregate list covers the whole series, where an actor may have several roles; the first
    // one's character is used. The empty job makes storeCredits file them as cast.
    credits.push_back(meta::Cast{c.id, c.name, c.roles.empty() ? "" : c.roles.front().character, c.order,
                                 c.profile_path, ""});
  }
  storeCredits(app, tmdb, work, credits);

  storeArtwork(app, tmdb, work, *d, settings.langs);
  refreshSearch(app, work);
  // Its seasons and episodes come from the acquisitions' "episodes" job.
  db::bestEffort(enqueue(app, "episodes", work, "", 30));
  return work;
}

// Returns the id given or the new one. An update leaves kind, TMDB id and episode order as they
// are, and overwrites the other facts even with blanks.
base::Result<int64_t> upsertWork(App& app, int64_t existing, std::string_view kind, int64_t tmdbID,
                                 std::string_view imdbID, std::string_view originalTitle, const WorkFacts& f,
                                 const meta::Details& d) {
  std::vector<std::string> studios;
  for (const auto& c : d.production_companies) studios.push_back(c.name);
  for (const auto& c : d.networks) studios.push_back(c.name);
  const std::string studiosJSON = db::jsonString(studios);
  const db::Value imdb = imdbID.empty() ? db::Value() : db::Value(imdbID);
  const int64_t now = db::now();
  if (existing) {
    auto u = app.db->exec(
        "UPDATE works SET imdb_id = ?, year = ?, original_title = ?, original_lang = ?, runtime = ?, air_date = ?, "
        "studios = ?, updated_at = ? WHERE id = ?",
        imdb, f.year, originalTitle, f.originalLang, f.runtime, f.airDate, studiosJSON, now, existing);
    if (!u) return base::fail(u.error());
    return existing;
  }
  int64_t id = 0;
  // Work and first cut are one transaction, so no work is left without a cut; id is used only
  // after it succeeded.
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto ins = tx.exec(
        "INSERT INTO works(kind, tmdb_id, imdb_id, year, original_title, original_lang, runtime, air_date, studios, "
        "ep_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '', ?, ?)",
        kind, tmdbID, imdb, f.year, originalTitle, f.originalLang, f.runtime, f.airDate, studiosJSON, now, now);
    if (!ins) return base::fail(ins.error());
    id = ins->lastInsertId;
    if (auto c = newCut(tx, id, "tmdb", true, ""); !c) return base::fail(c.error());
    return {};
  });
  if (!w) return base::fail(w.error());
  return id;
}

// Fills localized for the configured languages and the original one, then replaces the alternative
// titles, all in one transaction, so that a failure leaves the old rows in place.
void storeLocalized(App& app, int64_t work, const meta::Details& d, std::string_view title, std::string_view overview,
                    std::string_view tagline, const MetaSettings& settings) {
  std::set<std::string> wanted;
  for (const auto& l : settings.langs) wanted.insert(lang::base(l));
  if (!d.original_language.empty()) wanted.insert(d.original_language);
  const std::string original = !d.original_title.empty() ? d.original_title : d.original_name;
  const std::string mainKey = lang::base(settings.langs.empty() ? "en" : settings.langs.front());

  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto write = [&](const std::string& key, std::string t, std::string_view ov, std::string_view tag)
        -> base::Result<void> {
      if (t.empty() && lang::base(key) == d.original_language) t = original;
      if (t.empty() && ov.empty()) return {};
      // On an existing row a blank never erases a text, and a field marked as set by hand is never
      // replaced; title, overview and tagline are each judged alone.
      auto r = tx.exec(
          "INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(work_id, lang) DO UPDATE SET "
          "title = CASE WHEN excluded.title <> '' AND title_by_hand = 0 THEN excluded.title ELSE title END, "
          "overview = CASE WHEN excluded.overview <> '' AND overview_by_hand = 0 THEN excluded.overview ELSE overview END, "
          "tagline = CASE WHEN excluded.tagline <> '' AND tagline_by_hand = 0 THEN excluded.tagline ELSE tagline END",
          work, key, t, ov, tag);
      if (!r) return base::fail(r.error());
      return {};
    };
    for (const auto& tr : d.translations.translations) {
      if (!wanted.contains(tr.iso_639_1)) continue;
      std::string key = tr.iso_639_1;
      // fr-FR, en-US, en-GB and entries without a region go under the plain code, fr-CA under
      // "fr-CA". Other languages drop the region, so pt-BR and pt-PT share "pt" and the later
      // non-empty text wins.
      if ((key == "fr" && tr.iso_3166_1 != "FR" && !tr.iso_3166_1.empty()) ||
          (key == "en" && tr.iso_3166_1 != "US" && tr.iso_3166_1 != "GB" && !tr.iso_3166_1.empty()))
        key += "-" + tr.iso_3166_1;
      const std::string& t = !tr.data.title.empty() ? tr.data.title : tr.data.name;
      if (auto r = write(key, t, tr.data.overview, tr.data.tagline); !r) return r;
    }
    // Comes after the translations so that the details asked for in the main language win under
    // the same key.
    if (auto r = write(mainKey, std::string(title), overview, tagline); !r) return r;

    // Cleared first so that titles TMDB has dropped go too; INSERT OR IGNORE then passes over
    // repeats.
    if (auto r = tx.exec("DELETE FROM alt_titles WHERE work_id = ?", work); !r) return base::fail(r.error());
    auto alt = [&](const std::vector<meta::Details::AltTitle>& list) -> base::Result<void> {
      for (const auto& a : list) {
        if (a.title.empty()) continue;
        if (auto r = tx.exec("INSERT OR IGNORE INTO alt_titles(work_id, title) VALUES (?, ?)", work, a.title); !r)
          return base::fail(r.error());
      }
      return {};
    };
    if (auto r = alt(d.alternative_titles.titles); !r) return r;
    return alt(d.alternative_titles.results);
  });
  db::bestEffort(w);
}

namespace tmdbimport_detail {

// Words that say there is no rating, so storeAge doesn't ask for them to be added. Case and outer
// spaces don't matter.
bool notRated(std::string_view rating) {
  static const std::set<std::string, std::less<>> words = {"NR", "UR", "UNRATED", "NOT RATED", "N/A", "-"};
  return words.contains(base::toUpper(base::trimSpace(rating)));
}

}  // namespace tmdbimport_detail

// The nearest country decides: the configured one, then the US, then others; within a rank the
// highest age wins. For FR, the ratings DE 16, US 13 and FR 12 give 16, then 13, then 12. Empty
// when no rating is known or the hook is unset.
std::optional<int> synthAge(App& app, const std::vector<CertRow>& certs, std::string_view country) {
  const auto& known = identifyOf(app).seams.ratingAge;
  if (!known) return std::nullopt;
  int bestRank = 3;
  std::optional<int> age;
  for (const auto& c : certs) {
    auto a = known(c.country, c.rating);
    if (!a) continue;
    int rank = c.country == country ? 0 : c.country == "US" ? 1 : 2;
    if (rank < bestRank || (rank == bestRank && *a > *age)) {
      bestRank = rank;
      age = *a;
    }
  }
  return age;
}

void storeAge(App& app, int64_t work, const std::vector<CertRow>& certs) {
  auto& st = identifyOf(app);
  const std::string country = metaSettings(app).country;
  const std::optional<int> age = synthAge(app, certs, country);
  // Written even when empty, so an age whose ratings are gone doesn't stay. The refresh hook runs
  // after it, with the new age in place.
  db::bestEffort(app.db->exec("UPDATE works SET age = ? WHERE id = ?", age, work));
  if (st.seams.refreshAgesOf) st.seams.refreshAgesOf(app, {work});

  // Ratings the age table lacks are worth adding when they would have counted.
  if (!st.seams.ratingAge) return;
  for (const auto& c : certs) {
    if (st.seams.ratingAge(c.country, c.rating) || tmdbimport_detail::notRated(c.rating)) continue;
    // With an age found, unknown ratings of other countries are passed over; with none, one from
    // anywhere is reported.
    if (age && c.country != country && c.country != "US") continue;
    {
      // The set is shared between threads. The lock ends before logging, and insert reports a pair
      // seen before, so each is logged once.
      std::lock_guard lk(st.warnedMu);
      if (!st.warned.insert({c.country, c.rating}).second) continue;
    }
    tmdbimport_detail::importLog().warnf("Unknown rating {} {} ({}): add it to ratingAges", c.country,
                                         base::quote(c.rating), workLabelOf(app, work));
  }
}

// Replaces the rows without an audio_lang; the others stay. Images set on a person's credits for
// this work are read before the delete and put on the new rows.
void storeCredits(App& app, meta::TMDB& tmdb, int64_t work, const std::vector<meta::Cast>& credits) {
  const auto kept = db::queryMap<int64_t, int64_t>(
      *app.db, "SELECT person_id, image FROM credits WHERE work_id = ? AND audio_lang IS NULL AND image IS NOT NULL",
      work);
  std::vector<std::pair<int64_t, std::string>> photos;  // new people and their photo sources
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    photos.clear();
    if (auto r = tx.exec("DELETE FROM credits WHERE work_id = ? AND audio_lang IS NULL", work); !r)
      return base::fail(r.error());
    for (size_t i = 0; i < credits.size(); ++i) {
      const auto& c = credits[i];
      int64_t person = 0;
      auto found = tx.queryRow("SELECT id FROM people WHERE tmdb_id = ?", c.id).scan(person);
      // Only a missing row means a new person; any other error must not lead to a second insert.
      if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
      if (found) {
        if (auto r = tx.exec("UPDATE people SET name = ? WHERE id = ?", c.name, person); !r) return base::fail(r.error());
      } else {
        auto ins = tx.exec("INSERT INTO people(tmdb_id, name) VALUES (?, ?)", c.id, c.name);
        if (!ins) return base::fail(ins.error());
        person = ins->lastInsertId;
        // A photo source is noted for new people only; someone already known keeps the photo they
        // have.
        if (!c.profile_path.empty()) photos.emplace_back(person, tmdb.imageSource("w500", c.profile_path));
      }
      std::string role = "cast";
      if (c.job == "Director") role = "director";
      else if (c.job == "Writer" || c.job == "Screenplay") role = "writer";
      auto k = kept.find(person);
      const db::Value image = k == kept.end() ? db::Value() : db::Value(k->second);
      if (auto r = tx.exec("INSERT INTO credits(person_id, work_id, role, character, position, image) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           person, work, role, c.character, static_cast<int64_t>(i), image);
          !r)
        return base::fail(r.error());
    }
    return {};
  });
  // The photo records wait for the commit, when the new people exist for them to point to; after a
  // failure their ids would belong to nobody.
  if (!w) {
    db::bestEffort(w);
    return;
  }
  for (const auto& [person, src] : photos) {
    int64_t id = addArtwork(app, "person", person, "photo", "", 0, src);
    if (id > 0) db::bestEffort(app.db->exec("UPDATE people SET photo = ? WHERE id = ?", id, person));
  }
}

// The original title, then the others sorted and joined by a middle dot: "Rot · Red · Rouge".
// Sorting gives the same text for the same titles, which refreshSearch relies on to see that
// nothing changed.
std::string searchText(App& app, int64_t work) {
  std::string original;
  if (!app.db->queryRow("SELECT original_title FROM works WHERE id = ?", work).scan(original)) return "";
  auto titles = db::queryCol<std::string>(*app.db,
                                          "SELECT title FROM localized WHERE work_id = ? AND title <> '' "
                                          "UNION SELECT title FROM alt_titles WHERE work_id = ? AND title <> ''",
                                          work, work);
  std::sort(titles.begin(), titles.end());
  titles.erase(std::unique(titles.begin(), titles.end()), titles.end());
  std::string text = original;
  for (const auto& t : titles) text += " \xC2\xB7 " + t;
  return text;
}

// The search row's rowid is the work id, so REPLACE swaps the work's own row. A vanished work gets
// no row, and equal text saves a write to the index.
void refreshSearch(App& app, int64_t work) {
  int64_t exists = 0;
  if (!app.db->queryRow("SELECT COUNT(*) FROM works WHERE id = ?", work).scan(exists) || !exists) return;
  const std::string text = searchText(app, work);
  std::string stored;
  if (app.db->queryRow("SELECT text FROM search WHERE rowid = ?", work).scan(stored) && stored == text) return;
  db::bestEffort(app.db->exec("INSERT OR REPLACE INTO search(rowid, work_id, text) VALUES (?, ?, ?)", work, work, text));
}

// Turns typed text into an SQLite full-text query: don't stop-it gives "dont"* "stop"* "it"*,
// words that must all occur, each matched as a prefix. The quotes make OR or NOT plain words.
std::string ftsQuery(std::string_view text) {
  std::vector<std::string> words(1);
  for (unsigned char c : text) {
    // Bytes from 0x80 on belong to UTF-8 characters beyond ASCII, which so stay whole inside their
    // word.
    bool inWord = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
    if (!inWord) {
      if (!words.back().empty()) words.emplace_back();
      continue;
    }
    if (c != '\'') words.back() += static_cast<char>(c);
  }
  std::string out;
  for (const auto& w : words) {
    if (w.empty()) continue;
    if (!out.empty()) out += ' ';
    out += "\"" + w + "\"*";
  }
  return out.empty() ? "\"\"" : out;
}

}  // namespace brindel::server
