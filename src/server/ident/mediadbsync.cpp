/*
 * Asks an outside media database about the library's films and series and stores what it answers.
 * mediadbDue looks for a newer service version, counts the due titles and queues a job; jobMediadb
 * reads those titles, asks in batches through askMediadb and has applyBatch write each answer in
 * one transaction. Two settings carry state between runs: mediadb_latest decides which measured
 * titles are due again, and similar_refit says that a fit is owed. Search entries, caches and the
 * refit follow once the batches are committed.
 */
#include "server/ident/mediadbsync.h"

#include <cstdlib>
#include <map>

#include "base/crash.h"
#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/accounts/passwords.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/identify.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace mediadbsync_detail {

constexpr size_t kBatch = 500;

const console::Logger& syncLog() {
  static const console::Logger l{"mediadb"};
  return l;
}

// The due titles, with ?1 the cut-off for titles not measured there and ?2 the newest
// version of the service seen.
constexpr const char* kDue =
    "kind IN ('movie', 'series') AND tmdb_id > 0 AND playable = 1 AND (mediadb_state IS NULL "
    "OR (mediadb_state IN ('requested', 'unknown') AND COALESCE(mediadb_at, 0) < ?1) "
    "OR (mediadb_state = 'measured' AND COALESCE(mediadb_version, 0) < ?2))";

// Without a stored setting this gives 0, and then a measured title without a version is not due,
// as 0 < 0 is false.
int64_t latest(App& app) {
  int64_t v = 0;
  (void)db::getSetting(*app.db, "mediadb_latest", v);
  return v;
}

// Standard Base64 with padding; an empty text gives no bytes.
base::Result<std::string> unbase64(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  if (text.size() % 4 != 0) return base::fail(base::ErrorKind::Invalid, "illegal base64 data: length not a multiple of 4");
  // At most two padding signs are removed, the most Base64 allows: "TQ==" becomes "TQ", while
  // "T===" leaves "T=" for the decoder to judge.
  std::string_view body = text;
  while (!body.empty() && body.back() == '=' && text.size() - body.size() < 2) body.remove_suffix(1);
  if (!unbase64Raw(body, false, out)) return base::fail(base::ErrorKind::Invalid, "illegal base64 data");
  return out;
}

// An answer without titles is no error here; it gives an empty list, which jobMediadb refuses
// because the count differs from the titles asked.
base::Result<void> readAnswer(const std::string& body, MediadbAnswer& out) {
  auto j = base::parseJSON(body);
  if (!j) return base::fail(base::Error::wrap("mediadb answer", j.error()));
  if (!j->is_object()) return base::fail(base::ErrorKind::Invalid, "mediadb answer: not an object");
  base::readMember(*j, "version", out.version);
  const base::Json* titles = base::findMember(*j, "titles");
  if (!titles) return {};
  if (!titles->is_array()) return base::fail(base::ErrorKind::Invalid, "mediadb answer: titles is not a list");
  for (const auto& t : *titles) {
    // An entry that is not an object still adds an empty record: answers are matched by index, so
    // dropping it would shift the later ones onto the wrong titles.
    MediadbRecord r;
    if (t.is_object()) {
      base::readMember(t, "status", r.status);
      base::readMember(t, "id", r.id);
      base::readMember(t, "sheet", r.sheet);
      base::readMember(t, "embedding", r.embedding);
      base::readMember(t, "rating", r.rating);
      if (const base::Json* texts = base::findMember(t, "texts"); texts && texts->is_object()) {
        for (const auto& [lang, fields] : texts->items()) {
          auto& f = r.texts[lang];
          // f[k] creates the field even when the service left it out; the upsert in applyBatch
          // does not put such an empty text over a stored one.
          for (const char* k : {"title", "short", "tagline"}) base::readMember(fields, k, f[k]);
        }
      }
    }
    out.titles.push_back(std::move(r));
  }
  return {};
}

// Ties a works row to the question sent for it. The row id is not sent; applyBatch finds it again
// by position in the batch.
struct DueTitle {
  int64_t id = 0;
  MediadbTitle t;
};

struct RunCounts {
  int64_t measured = 0, requested = 0, unknown = 0;
  std::vector<int64_t> stored;  // the titles whose sheet, embedding or rating was written
};

// One batch's answers written in one transaction; the titles with texts are added to listed.
base::Result<void> applyBatch(App& app, const std::vector<DueTitle>& batch, const MediadbAnswer& answer,
                              RunCounts& counts, std::vector<int64_t>& listed) {
  const int64_t stored = latest(app);
  RunCounts c;
  std::vector<int64_t> withTexts, named;
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // Results are gathered in locals and cleared on entry, so a second run of the body would not
    // count a title twice; the caller's totals change after the commit.
    c = {};
    withTexts.clear();
    named.clear();
    bool changed = false;
    const int64_t now = db::now();
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& rec = answer.titles[i];
      const int64_t id = batch[i].id;
      // Any other status, an empty one too, becomes "requested", so the title is asked about again
      // after a day instead of resting in a state kDue does not know.
      const std::string state = rec.status == "measured" || rec.status == "unknown" ? rec.status : "requested";
      const bool measured = state == "measured";
      if (measured) ++c.measured;
      else if (state == "unknown") ++c.unknown;
      else ++c.requested;
      auto sheet = unbase64(rec.sheet);
      if (!sheet) return base::fail(sheet.error());
      auto embedding = unbase64(rec.embedding);
      if (!embedding) return base::fail(embedding.error());
      if (measured) named.push_back(id);
      // The stored bytes serve for comparison, so the read is skipped when a measured answer
      // brings neither sheet nor embedding: its update leaves both columns as they are.
      if (!(measured && sheet->empty() && embedding->empty())) {
        std::optional<std::string> oldSheet, oldEmbedding;
        if (auto r = tx.queryRow("SELECT mediadb_sheet, mediadb_embedding FROM works WHERE id = ?", id)
                         .scan(oldSheet, oldEmbedding);
            !r)
          return base::fail(r.error());
        // A refit is owed when new bytes differ from the stored ones or when a title no longer
        // measured loses what it had. The same sheet sent again costs no fit.
        if ((!sheet->empty() && *sheet != oldSheet.value_or("")) ||
            (!embedding->empty() && *embedding != oldEmbedding.value_or("")) ||
            (!measured && (oldSheet || oldEmbedding)))
          changed = true;
        if (!measured && (oldSheet || oldEmbedding)) named.push_back(id);
      }
      const db::Value mid = rec.id.empty() ? db::Value() : db::Value(rec.id);
      const db::Value rating = rec.rating > 0 ? db::Value(rec.rating) : db::Value();
      // The measured update keeps the old sheet or embedding where the answer's is empty, and a
      // rating set by hand; otherwise a rating of 0 or less becomes NULL. The other update clears
      // both blobs and leaves the rating alone. In SQLite a plain ? takes the number after the
      // highest so far, so the first four are ?1 to ?4 and the numbered ones must go on from ?5.
      auto u = measured
                   ? tx.exec("UPDATE works SET mediadb_id = ?, mediadb_state = ?, mediadb_at = ?, mediadb_version = ?, "
                             "mediadb_sheet = CASE WHEN ?5 THEN ?6 ELSE mediadb_sheet END, "
                             "mediadb_embedding = CASE WHEN ?7 THEN ?8 ELSE mediadb_embedding END, "
                             "rating = CASE WHEN rating_by_hand = 0 THEN ?9 ELSE rating END WHERE id = ?10",
                             mid, state, now, answer.version, !sheet->empty(), db::Blob{*sheet}, !embedding->empty(),
                             db::Blob{*embedding}, rating, id)
                   : tx.exec("UPDATE works SET mediadb_id = ?, mediadb_state = ?, mediadb_at = ?, mediadb_version = ?, "
                             "mediadb_sheet = NULL, mediadb_embedding = NULL WHERE id = ?",
                             mid, state, now, answer.version, id);
      if (!u) return base::fail(u.error());
      if (!measured) continue;
      for (const auto& [lang, f] : rec.texts) {
        auto get = [&f](const char* k) {
          auto it = f.find(k);
          return it == f.end() ? std::string() : it->second;
        };
        // Each text is decided by itself: a title set by hand stays while the overview beside it
        // may be replaced, and an empty text does not erase a stored one.
        auto l = tx.exec(
            "INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES (?, ?, ?, ?, ?) "
            "ON CONFLICT(work_id, lang) DO UPDATE SET "
            "title = CASE WHEN title_by_hand = 0 AND excluded.title <> '' THEN excluded.title ELSE title END, "
            "overview = CASE WHEN overview_by_hand = 0 AND excluded.overview <> '' THEN excluded.overview ELSE overview END, "
            "tagline = CASE WHEN tagline_by_hand = 0 AND excluded.tagline <> '' THEN excluded.tagline ELSE tagline END",
            id, lang, get("title"), get("short"), get("tagline"));
        if (!l) return base::fail(l.error());
      }
      if (!rec.texts.empty()) withTexts.push_back(id);
    }
    // Written in the same transaction as the sheets, so new sheets cannot be committed without the
    // flag that asks for their fit.
    if (changed)
      if (auto s = db::setSetting(tx, "similar_refit", true); !s) return s;
    // Titles measured at an older version become due at the next read of kDue, not in this run,
    // whose list is already made.
    if (stored < answer.version)
      if (auto s = db::setSetting(tx, "mediadb_latest", answer.version); !s) return s;
    return {};
  });
  if (!w) return w;
  counts.measured += c.measured;
  counts.requested += c.requested;
  counts.unknown += c.unknown;
  listed.insert(listed.end(), withTexts.begin(), withTexts.end());
  counts.stored.insert(counts.stored.end(), named.begin(), named.end());
  return {};
}

}  // namespace mediadbsync_detail

std::string mediadbBase() {
  if (const char* env = std::getenv("BRINDEL_MEDIADB_URL"); env && *env) return env;
  return std::string(kMediadbPublic);
}

base::Result<MediadbAnswer> askMediadb(const base::Context& ctx, const std::string& base,
                                       const std::vector<MediadbTitle>& titles, const std::vector<std::string>& langs) {
  base::Json list = base::Json::array();
  for (const auto& t : titles) {
    base::Json o = {{"name", t.name}, {"year", t.year}};
    // TMDB numbers films and series separately, so the member name must say which of the two the
    // number belongs to.
    o[t.series ? "tmdb_tv" : "tmdb_movie"] = t.tmdb;
    list.push_back(std::move(o));
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = base + "/v1/titles";
  req.headers = {"Content-Type: application/json"};
  req.body = base::dumpJSON(base::Json{{"titles", list}, {"langs", langs}});
  req.timeout = kMediadbTimeLimit;
  req.ctx = ctx;
  auto resp = base::httpDo(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200)
    return base::fail(errLater(fmt::format("mediadb answered {}", resp->statusText), std::chrono::seconds(3600)));
  MediadbAnswer out;
  if (auto r = mediadbsync_detail::readAnswer(resp->body, out); !r) return base::fail(r.error());
  return out;
}

void mediadbLook(App& app) {
  auto resp = base::httpGet(mediadbBase() + "/v1", kMediadbTimeLimit, app.ctx);
  if (!resp || resp->status != 200) return;
  auto j = base::parseJSON(resp->body);
  if (!j || !j->is_object()) return;
  int64_t version = 0;
  if (!base::readMember(*j, "version", version)) return;
  if (version > mediadbsync_detail::latest(app)) db::bestEffort(db::setSetting(*app.db, "mediadb_latest", version));
}

void measuresStored(App& app, const std::vector<int64_t>& titles) {
  if (titles.empty()) return;
  forgetTitles(app, titles);
  forgetKept(app, {"taste:"});
}

base::Result<void> jobMediadb(App& app, const base::Context& ctx, Job& job) {
  using namespace mediadbsync_detail;
  const int64_t now = db::now();
  // With now = 1000000 the cut-off is 913600, a day back. With "now" it is 1000001, so that even a
  // title asked about in this very second passes the "<" in kDue. Measured titles depend on their
  // version alone, whatever the argument.
  const int64_t cutoff = job.arg == "now" ? now + 1 : now - 86400;
  const int64_t newest = latest(app);

  std::vector<DueTitle> due;
  {
    auto rows = app.db->query(std::string("SELECT id, tmdb_id, COALESCE(year, 0), kind, COALESCE(original_title, '') "
                                          "FROM works WHERE ") +
                                  kDue + " ORDER BY id",
                              cutoff, newest);
    if (!rows) return base::fail(rows.error());
    while (rows->next()) {
      DueTitle d;
      std::string kind;
      if (auto s = rows->scan(d.id, d.t.tmdb, d.t.year, kind, d.t.name); !s) return base::fail(s.error());
      d.t.series = kind == "series";
      due.push_back(std::move(d));
    }
    if (auto e = rows->err()) return base::fail(*e);
  }

  std::vector<std::string> langs;
  // Languages that share a base are asked for once, in the order of the settings.
  for (const auto& l : metaSettings(app).langs) {
    std::string b = lang::base(l);
    if (std::find(langs.begin(), langs.end(), b) == langs.end()) langs.push_back(std::move(b));
  }

  const std::string base = mediadbBase();
  RunCounts counts;
  std::vector<int64_t> listed;
  for (size_t from = 0; from < due.size(); from += kBatch) {
    std::vector<DueTitle> batch(due.begin() + from, due.begin() + std::min(due.size(), from + kBatch));
    std::vector<MediadbTitle> asked;
    for (const auto& d : batch) asked.push_back(d.t);
    auto answer = askMediadb(ctx, base, asked, langs);
    if (!answer) return base::fail(answer.error());
    // applyBatch takes answer.titles[i] for batch[i]; a shorter list would be read past its end,
    // so the counts must agree before the batch is written.
    if (answer->titles.size() != asked.size())
      return base::failf("mediadb answered {} titles for {} asked", answer->titles.size(), asked.size());
    if (auto a = applyBatch(app, batch, *answer, counts, listed); !a) return a;
  }

  for (int64_t id : listed) refreshSearch(app, id);
  measuresStored(app, counts.stored);
  // Called once after all batches, however many of them raised the flag, and also when no title
  // was due, which picks up a fit still owed from before.
  refitDue(app);
  if (!due.empty())
    syncLog().infof("mediadb: {} titles asked: {} measured, {} waiting there, {} unknown", due.size(), counts.measured,
                    counts.requested, counts.unknown);
  return {};
}

void refitDue(App& app) {
  auto& st = identifyOf(app);
  // Without collections to fit, the flag stays until there are.
  if (!st.seams.refitSimilar) return;
  bool due = false;
  if (!db::getSetting(*app.db, "similar_refit", due) || !due) return;
  // A second caller leaves at once instead of waiting for the fit under way; a flag raised
  // meanwhile stays set for a later call.
  std::unique_lock lk(st.refitMu, std::try_to_lock);
  if (!lk.owns_lock()) return;
  // Cleared before the fit, not after: a batch that commits new sheets during the fit raises the
  // flag again, and clearing it afterwards would lose that change.
  db::bestEffort(db::setSetting(*app.db, "similar_refit", false));
  st.seams.refitSimilar(app);
}

void mediadbDue(App& app) {
  app.wg.go("media data", [&app] {
    base::logPanic("media data", [&app] {
      refitDue(app);
      // Comes before the count, so that titles measured at a version that has just become old are
      // counted too.
      mediadbLook(app);
      int64_t n = 0;
      // The same condition and one-day cut-off as jobMediadb uses without "now". The count just
      // decides whether to queue; the job reads the titles anew.
      auto r = app.db->queryRow(std::string("SELECT COUNT(*) FROM works WHERE ") + mediadbsync_detail::kDue,
                                db::now() - 86400, mediadbsync_detail::latest(app))
                   .scan(n);
      if (!r) return db::readFailed(r.error(), std::source_location::current());
      if (n > 0) db::bestEffort(enqueue(app, "mediadb", 0, "", 30));
    });
  });
}

base::Result<base::Json> syncStatus(App& app) {
  base::Json states = base::Json::object();
  int64_t titles = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(mediadb_state, ''), COUNT(*) FROM works "
                                "WHERE kind IN ('movie', 'series') AND tmdb_id > 0 AND playable = 1 GROUP BY 1 ORDER BY 1")) {
    // Titles not asked about yet appear under the empty name. Each title falls in one group, so
    // the groups add up to the number of titles.
    std::string state;
    int64_t n = 0;
    if (!r.scan(state, n)) continue;
    states[state] = n;
    titles += n;
  }
  int64_t unidentified = 0;
  if (auto r = app.db->queryRow("SELECT COUNT(*) FROM media WHERE ident_state IN ('pending', 'failed')").scan(unidentified);
      !r)
    return base::fail(r.error());
  const int retaking = activeJobs(app, "retake");
  const bool running = activeJobs(app, "mediadb", 0) > 0 || retaking > 0;
  return base::Json{{"mediadb", states},
                    {"tmdb", {{"titles", titles}, {"unidentified", unidentified}, {"retaking", retaking}}},
                    {"running", running}};
}

void apiSync(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/sync", [a](http::Request&) { return syncStatus(*a); });
  adminRoute(mux, "POST /api/admin/sync/mediadb", [a](http::Request&) -> base::Result<base::Json> {
    // The look runs inside the request, so the answer may wait for the whole exchange, up to its
    // time limit of 120 seconds. While a "mediadb" job is active no second one is queued, and that
    // job keeps its own argument.
    mediadbLook(*a);
    if (activeJobs(*a, "mediadb", 0) == 0)
      if (auto q = enqueue(*a, "mediadb", 0, "now", 1); !q) return base::fail(q.error());
    return syncStatus(*a);
  });
}

}  // namespace brindel::server
