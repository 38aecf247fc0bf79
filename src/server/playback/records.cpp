/*
 * Stores playbacks as rows of the plays table and reads them back for the admin lists, with the
 * title and version of what was played. keepPlay puts a session into a queue held by the App, and
 * flushPlays empties that queue into the database in one transaction, putting the batch back when
 * the write fails. Reading flushes first, so a play still waiting in the queue is listed too.
 * Titles and versions are not stored with a play: they are looked up from the media at reading
 * time, so a list follows later changes of the library.
 */
#include "server/playback/records.h"

#include <algorithm>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/request.h"
#include "lang/lang.h"
#include "server/library/overrides.h"
#include "server/accounts/seams.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/ident/metasettings.h"
#include "server/jobs/queue.h"
#include "server/jobs/rows.h"
#include "server/playback/incidents.h"
#include "server/playback/plays.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kSessionVersion{
    base::omitEmpty("name", &SessionVersion::name),
    base::omitEmpty("main", &SessionVersion::main)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SessionVersion& v) { kSessionVersion.write(j, v); }

namespace {
constexpr base::Fields kPlay{
    base::field("id", &Play::id),
    base::field("user", &Play::user),
    base::field("media", &Play::media),
    base::field("title", &Play::title),
    base::ifSet("version", &Play::version),
    base::omitEmpty("agent", &Play::agent),
    base::omitEmpty("device", &Play::device),
    base::omitEmpty("local", &Play::local),
    base::field("started", &Play::started),
    base::field("last", &Play::last),
    base::field("watched", &Play::watched),
    base::field("cuts", &Play::cuts),
    base::field("cut_s", &Play::cut_s),
    base::field("bytes", &Play::bytes)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Play& p) { kPlay.write(j, p); }

namespace records_detail {

PlaysQueue& queue(App& app) { return *app.playRecords; }

using Taken = std::map<int64_t, PlaysQueue::Entry>;

// Swaps the queue for an empty one under its lock, so the database write that follows runs without
// it and reports can go on queueing.
Taken takeQueued(App& app) {
  auto& pq = queue(app);
  std::lock_guard lk(pq.mu);
  return std::exchange(pq.q, {});
}

// The user and the media must still exist: a play of a deleted one leaves no row.
constexpr const char* kUpsert =
    "INSERT INTO plays (session, user_id, media_id, agent, device, local, started, last, watched, cuts, cut_s, "
    "bytes) SELECT ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ? "
    "WHERE EXISTS (SELECT 1 FROM users WHERE id = ?) AND EXISTS (SELECT 1 FROM media WHERE id = ?) "
    "ON CONFLICT (session) DO UPDATE SET local = excluded.local, last = excluded.last, "
    "watched = excluded.watched, cuts = excluded.cuts, cut_s = excluded.cut_s, bytes = excluded.bytes";

// The counters are read from the live session here, not when it was queued; only `last` dates from
// the queueing. The first row that fails ends the batch with its error. Writing a session twice is
// harmless, since the upsert replaces its totals instead of adding to them.
base::Result<void> writePlays(App& app, const Taken& batch) {
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    for (const auto& [id, e] : batch) {
      const PlaySession& s = *e.s;
      PlayedView v = s.played();
      // The user and the media are bound twice: once as values of the row, once for the two EXISTS
      // checks at the end of the statement.
      auto r = tx.exec(kUpsert, s.id, s.user, s.media, s.agent, s.device, s.local.load(),
                       base::unixSeconds(s.started), e.last, v.watched, v.cuts, v.cutS, s.bytes.load(), s.user,
                       s.media);
      if (!r) return base::fail(r.error());
    }
    return {};
  });
}

// After a failed batch: every entry back, unless its session was queued again meanwhile (a
// newer report that the older one must not replace).
void requeue(App& app, Taken batch) {
  auto& pq = queue(app);
  std::lock_guard lk(pq.mu);
  // try_emplace leaves an entry that is already there alone, which is what lets the newer report
  // win.
  for (auto& [id, e] : batch) pq.q.try_emplace(id, std::move(e));
}

}  // namespace records_detail

// Queues the session under its id with the present time as its last. Several reports between two
// flushes collapse into one entry, so they cost one write. With now set, the queue is written
// before returning.
void keepPlay(App& app, std::shared_ptr<PlaySession> s, bool now) {
  if (!s) return;
  int64_t at = base::unixSeconds(app.clock->now());
  // Read before the pointer is moved into the entry below. The block there ends the lock before
  // flushPlays, which takes the same mutex again.
  int64_t id = s->id;
  {
    auto& pq = records_detail::queue(app);
    std::lock_guard lk(pq.mu);
    pq.q.insert_or_assign(id, PlaysQueue::Entry{std::move(s), at});
  }
  if (now) flushPlays(app);
}

// Without a database the entries stay queued. A failed write is reported as best effort and its
// batch queued again, so the next flush retries it.
void flushPlays(App& app) {
  if (!app.playRecords || !app.db) return;
  auto batch = records_detail::takeQueued(app);
  if (batch.empty()) return;
  auto r = records_detail::writePlays(app, batch);
  if (r) return;
  db::bestEffort(r.error());
  records_detail::requeue(app, std::move(batch));
}

// u is the user who played and o its parent account, if it has one: profile "kids" of account
// "home" reads "home/kids", an account just its username.
const std::string_view kAccountProfileLabel =
    "CASE WHEN o.id IS NOT NULL THEN o.username || '/' || u.name ELSE u.username END";
const std::string_view kRecentTail = "ORDER BY p.started DESC LIMIT 5";
const std::string_view kUserNameLabel = "CASE WHEN u.name <> '' THEN u.name ELSE u.username END";
// Takes the account twice, then `before` twice. A `before` of 0 or less starts at the newest play;
// 500 lists sessions 499 and lower. The limit has to stay above kActivityPage, because
// accountPlays recognises a further page by the surplus row.
const std::string_view kActivityTail =
    "WHERE (u.id = ? OR u.parent_id = ?) AND (? <= 0 OR p.session < ?) ORDER BY p.session DESC LIMIT 101";

// expr (the user's label) and tail become part of the SQL text, so they must be fixed fragments;
// values go through args, in the order of the tail's placeholders. A query that fails gives an
// empty list.
std::vector<Play> playsOfArgs(App& app, std::string_view expr, std::string_view tail, db::Args args) {
  flushPlays(app);
  std::vector<Play> out;
  if (!app.db) return out;
  std::string sql = fmt::format(
      "SELECT p.session, {}, p.media_id, p.agent, p.device, p.local, p.started, p.last, p.watched, p.cuts, "
      "p.cut_s, p.bytes FROM plays p JOIN users u ON u.id = p.user_id LEFT JOIN users o ON o.id = u.parent_id {}",
      expr, tail);
  auto rows = app.db->queryArgs(sql, args);
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    // A column that does not read leaves its field as it was: the row is listed anyway.
    Play p;
    (void)rows->get(0, p.id);
    (void)rows->get(1, p.user);
    (void)rows->get(2, p.media);
    (void)rows->get(3, p.agent);
    (void)rows->get(4, p.device);
    (void)rows->get(5, p.local);
    (void)rows->get(6, p.started);
    (void)rows->get(7, p.last);
    (void)rows->get(8, p.watched);
    (void)rows->get(9, p.cuts);
    (void)rows->get(10, p.cut_s);
    (void)rows->get(11, p.bytes);
    out.push_back(std::move(p));
  }
  // An error in the middle of reading is reported, and the rows read before it are still returned.
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  // Each media is asked for once, however many plays name it, so titles and versions are fetched
  // for the whole list together.
  std::vector<int64_t> media;
  std::set<int64_t> seen;
  for (const Play& p : out)
    if (seen.insert(p.media).second) media.push_back(p.media);
  auto titles = mediaTitles(app, media);
  auto versions = mediaVersions(app, media);
  for (Play& p : out) {
    if (auto it = titles.find(p.media); it != titles.end()) p.title = it->second;
    if (auto it = versions.find(p.media); it != versions.end()) p.version = it->second;
  }
  return out;
}

std::vector<Play> recentPlays(App& app) { return playsOf(app, kAccountProfileLabel, kRecentTail); }

// One page of plays by the account and its profiles, newest first. Exactly kActivityPage rows
// leave `more` false; a surplus is cut off and sets it.
PlaysPage accountPlays(App& app, int64_t account, int64_t before) {
  PlaysPage page;
  page.plays = playsOf(app, kUserNameLabel, kActivityTail, account, account, before, before);
  if (page.plays.size() > size_t(kActivityPage)) {
    page.plays.resize(size_t(kActivityPage));
    page.more = true;
  }
  return page;
}

// Picks one work per media: the placement that starts earliest, a missing start counting as 0,
// then the lowest season, episode and part. A file with episode 3 at 0 s and episode 4 at 1500 s
// maps to episode 3. Media without a placement are absent from the result. The ids travel as one
// JSON array, so the statement has a single parameter for any number of them.
std::map<int64_t, int64_t> mediaWorks(App& app, const std::vector<int64_t>& media) {
  if (media.empty() || !app.db) return {};
  return db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT media_id, episode_id FROM (SELECT p.media_id, s.episode_id, ROW_NUMBER() OVER ("
      "PARTITION BY p.media_id ORDER BY COALESCE(p.from_s, 0), e.season, e.episode, p.part) AS n "
      "FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
      "WHERE p.media_id IN (SELECT value FROM json_each(?))) WHERE n = 1",
      db::jsonString(media));
}

std::map<int64_t, std::string> mediaTitles(App& app, const std::vector<int64_t>& media) {
  auto works = mediaWorks(app, media);
  std::vector<int64_t> ids;
  for (auto& [m, w] : works) ids.push_back(w);
  // Several media can belong to one work, so duplicates are dropped before the labels are asked
  // for.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  auto labels = ids.empty() ? std::map<int64_t, std::string>() : workTitlesOf(app, ids);
  std::map<int64_t, std::string> out;
  // A placed media whose work has no label gets an empty title; an unplaced one gets no entry.
  for (auto& [m, w] : works) out[m] = labels.contains(w) ? labels[w] : std::string();
  return out;
}

std::string mediaTitle(App& app, int64_t media) {
  auto t = mediaTitles(app, {media});
  auto it = t.find(media);
  return it == t.end() ? std::string() : it->second;
}

// The overrides are applied to empty texts, so the name that comes out is the overriding one, or
// empty when they set none; the caller then falls back to the stored name.
std::string overrideName(std::string_view doc, std::string_view lang) {
  OwnTexts shown;
  applyOverrides(shown, doc, lang.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(lang)});
  return shown.name;
}

// Names the version only where there is a choice, that is more than one slot with a copy: counted
// per episode for a series, over all cuts of the title otherwise. A film with a single filled slot
// gets no entry.
std::map<int64_t, SessionVersion> mediaVersions(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, SessionVersion> out;
  if (media.empty() || !app.db) return out;
  auto langs = metaSettings(app).langs;
  std::string first = langs.empty() ? std::string() : langs.front();
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT p.media_id, c.main, c.name, COALESCE(c.overrides, ''), v.main, v.name, COALESCE(v.overrides, '') "
           "FROM placements p JOIN slots s ON s.id = p.slot_id JOIN versions v ON v.id = s.version_id "
           "JOIN cuts c ON c.id = v.cut_id JOIN works t ON t.id = c.title_id "
           "WHERE p.media_id IN (SELECT value FROM json_each(?)) AND CASE WHEN t.kind = 'series' "
           "THEN (SELECT COUNT(*) FROM slots s2 WHERE s2.episode_id = s.episode_id AND s2.copy IS NOT NULL) "
           "ELSE (SELECT COUNT(*) FROM slots s2 JOIN versions v2 ON v2.id = s2.version_id "
           "JOIN cuts c2 ON c2.id = v2.cut_id WHERE c2.title_id = c.title_id AND s2.copy IS NOT NULL) END > 1 "
           "ORDER BY p.media_id, p.slot_id, p.part",
           db::jsonString(media))) {
    int64_t id = 0;
    bool cutMain = false, versionMain = false;
    std::string cutName, cutDoc, versionName, versionDoc;
    if (!r.scan(id, cutMain, cutName, cutDoc, versionMain, versionName, versionDoc)) continue;
    std::vector<std::string> parts;
    if (!cutMain) {
      std::string label = overrideName(cutDoc, first);
      parts.push_back(label.empty() ? cutName : label);
    }
    if (!versionMain) {
      std::string label = overrideName(versionDoc, first);
      parts.push_back(label.empty() ? versionName : label);
    }
    // Empty names go before the join, or a separator would stand alone.
    std::erase(parts, std::string());
    // Cut "Extended" with version "4K" gives "Extended · 4K"; the main cut with "4K" gives "4K";
    // main cut and main version give an empty name with main set.
    SessionVersion sv{fmt::format("{}", fmt::join(parts, " · ")), cutMain && versionMain};
    // A media in several slots keeps the last row that passes, in the slot and part order of the
    // query.
    if (!sv.name.empty() || sv.main) out[id] = std::move(sv);
  }
  return out;
}

namespace {

// A request without `before` gets 0, the newest page.
base::Result<base::Json> getPlays(App& app, http::Request& r) {
  const PlaysPage page = accountPlays(app, http::pathID(r, "id"), http::queryInt(r, "before", 0));
  return base::Json{{"plays", page.plays}, {"more", page.more}};
}

}  // namespace

// The route keeps a pointer to the App, which must outlive the mux.
void apiAccountPlays(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/users/{id}/plays", [a](http::Request& r) { return getPlays(*a, r); });
}

}  // namespace brindel::server
