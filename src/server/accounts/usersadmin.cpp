// An account's activity for the administrator, its plays, and the batch actions over accounts.
#include "server/accounts/usersadmin.h"

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/origin.h"
#include "server/accounts/userprofiles.h"
#include "server/accounts/sessions.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The household of an account (?1, ?2: its id twice): the account and its profiles.
constexpr const char* kHousehold = "user_id IN (SELECT id FROM users WHERE id = ? OR parent_id = ?)";

// Unix seconds of now minus 30 calendar days of the server's local time (?: now).
constexpr const char* kThirtyDaysBack =
    "CAST(strftime('%s', ?, 'unixepoch', 'localtime', '-30 days', 'utc') AS INTEGER)";

// The sign-ins and visits of an account: the latest one that is not a visit, the counts of
// the last 30 days and the latest of all time.
void readSignIns(App& app, int64_t id, int64_t now, AccountInfo& a) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT at, how, agent FROM logins WHERE user_id = ? AND how <> 'visit' "
                                "ORDER BY at DESC, id DESC LIMIT 1",
                                id))
    (void)r.scan(a.lastSignIn, a.signInHow, a.lastAgent);
  for (db::Rows& r :
       db::rowsOf(*app.db,
                  std::string("SELECT COUNT(*), COUNT(DISTINCT date(at, 'unixepoch', 'localtime')) FROM logins "
                              "WHERE user_id = ? AND at >= ") +
                      kThirtyDaysBack,
                  id, now))
    (void)r.scan(a.visits30, a.activeDays30);
}

// What the household watched: started and finished titles, the watch time of the local date
// 29 days back and after, of all time, and per file.
void readWatching(App& app, int64_t id, int64_t now, AccountInfo& a) {
  const std::string h = kHousehold;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT (SELECT COUNT(*) FROM progress WHERE " + h +
                                    "), (SELECT COUNT(*) FROM watched WHERE " + h + ")",
                                id, id, id, id))
    (void)r.scan(a.started, a.finished);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(SUM(seconds), 0) FROM watch_days WHERE " + h +
                                    " AND day >= date(?, 'unixepoch', 'localtime', '-29 days')",
                                id, id, now))
    (void)r.scan(a.watched30);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(SUM(seconds), 0), COALESCE(AVG(seconds), 0) FROM watch_media WHERE " + h,
                                id, id))
    (void)r.scan(a.watchedAll, a.perMedia);
}

// The client addresses of the account's sign-in records, the most recently used first.
std::vector<IPPlace> readPlaces(App& app, int64_t id) {
  std::vector<IPPlace> out;
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT ip, n, first, last, agent FROM (SELECT ip, agent, COUNT(*) OVER w AS n, MIN(at) OVER w AS first, "
           "MAX(at) OVER w AS last, ROW_NUMBER() OVER (PARTITION BY ip ORDER BY at DESC, id DESC) AS k "
           "FROM logins WHERE user_id = ? AND ip <> '' WINDOW w AS (PARTITION BY ip)) WHERE k = 1 "
           "ORDER BY last DESC, ip",
           id)) {
    IPPlace p;
    if (!r.scan(p.ip, p.count, p.first, p.last, p.agent)) continue;
    p.local = http::isLocal(p.ip, *app.origin->own);
    out.push_back(std::move(p));
  }
  return out;
}

// The batch's accounts: those named that are accounts and not the acting administrator.
std::vector<int64_t> batchAccounts(App& app, int64_t admin, const std::vector<int64_t>& ids) {
  return db::queryCol<int64_t>(
      *app.db, "SELECT id FROM users WHERE parent_id IS NULL AND id <> ? AND id IN (SELECT value FROM json_each(?))",
      admin, db::jsonString(ids));
}

// The account goes with its household: photo files first, the buffered positions of each of
// its users (a flush must not write them back for rows gone), then its row, which takes the
// rest through the cascades.
base::Result<void> deleteAccount(App& app, int64_t id) {
  removePhotos(app, id);
  for (int64_t u : db::queryCol<int64_t>(*app.db, "SELECT id FROM users WHERE id = ? OR parent_id = ?", id, id))
    if (AccountSeams* s = accountSeams(app); s && s->forgetProgress) s->forgetProgress(app, u);
  if (auto d = app.db->exec("DELETE FROM users WHERE id = ?", id); !d) return base::fail(d.error());
  forgetKept(app, {"taste:"});
  return {};
}

// Suspended: marked, every session ended (television sets included), unused sign-in links
// dropped, all at once.
base::Result<void> suspendAccount(App& app, int64_t id) {
  return db::inTx(*app.db, [&](db::Tx& t) -> base::Result<void> {
    if (auto u = t.exec("UPDATE users SET suspended = 1 WHERE id = ?", id); !u) return base::fail(u.error());
    if (auto s = t.exec("DELETE FROM sessions WHERE user_id = ?", id); !s) return base::fail(s.error());
    return db::asVoid(t.exec("DELETE FROM invitations WHERE user_id = ? AND used_by IS NULL", id));
  });
}

// One account of the batch; the known actions only (the caller checked the word).
base::Result<void> actOn(App& app, std::string_view action, int64_t id) {
  if (action == "delete") return deleteAccount(app, id);
  if (action == "suspend") return suspendAccount(app, id);
  if (action == "resume")
    return db::inTx(*app.db, [&](db::Tx& t) { return db::asVoid(t.exec("UPDATE users SET suspended = 0 WHERE id = ?", id)); });
  db::bestEffort(app.db->exec("DELETE FROM sessions WHERE user_id = ?", id));  // "logout"
  return {};
}

bool knownAction(std::string_view action) {
  return action == "delete" || action == "logout" || action == "suspend" || action == "resume";
}

base::Result<base::Json> getInfo(App& app, http::Request& r) {
  auto info = accountInfo(app, http::pathID(r, "id"));
  if (!info) return base::fail(info.error());
  return base::Json(*info);
}

base::Result<base::Json> postBatch(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::string action;
  std::vector<int64_t> ids;
  if (auto e = http::memberInto(*body, "action", "a text", action); !e) return base::fail(e.error());
  if (auto e = http::memberInto(*body, "ids", "a list of whole numbers", ids); !e) return base::fail(e.error());
  auto done = usersBatch(app, currentAccount(r)->id, base::trimSpace(action), ids);
  if (!done) return base::fail(done.error());
  return base::Json{{"done", *done}};
}

constexpr base::Fields kIPPlace{
    base::field("ip", &IPPlace::ip),
    base::omitEmpty("local", &IPPlace::local),
    base::field("count", &IPPlace::count),
    base::field("first", &IPPlace::first),
    base::field("last", &IPPlace::last),
    base::omitEmpty("agent", &IPPlace::agent)};
}  // namespace

void to_json(base::Json& j, const IPPlace& p) { kIPPlace.write(j, p); }

namespace {
constexpr base::Fields kAccountInfo{
    base::field("created", &AccountInfo::created),
    base::omitEmpty("last_seen", &AccountInfo::lastSeen),
    base::omitEmpty("last_sign_in", &AccountInfo::lastSignIn),
    base::omitEmpty("sign_in_how", &AccountInfo::signInHow),
    base::field("visits_30", &AccountInfo::visits30),
    base::field("active_days_30", &AccountInfo::activeDays30),
    base::field("sessions", &AccountInfo::sessions),
    base::field("devices", &AccountInfo::devices),
    base::field("profiles", &AccountInfo::profiles),
    base::field("started", &AccountInfo::started),
    base::field("finished", &AccountInfo::finished),
    base::field("watched_30", &AccountInfo::watched30),
    base::field("watched_all", &AccountInfo::watchedAll),
    base::field("per_media", &AccountInfo::perMedia),
    base::field("places", &AccountInfo::places),
    base::omitEmpty("last_agent", &AccountInfo::lastAgent)};
}  // namespace

void to_json(base::Json& j, const AccountInfo& a) { kAccountInfo.write(j, a); }

base::Result<AccountInfo> accountInfo(App& app, int64_t id) {
  AccountInfo a;
  auto own = app.db->queryRow("SELECT created_at FROM users WHERE id = ? AND parent_id IS NULL", id).scan(a.created);
  if (!own) {
    if (db::isNoRows(own.error())) return base::fail(http::errNotFound());
    return base::fail(own.error());
  }
  const int64_t now = base::unixSeconds(app.clock->now());
  int64_t sessionSeen = 0, signInSeen = 0;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(MAX(last_seen), 0), COUNT(CASE WHEN expires_at > ?2 THEN 1 END), "
                                "(SELECT COUNT(*) FROM devices WHERE user_id = ?1 AND state = 'paired'), "
                                "(SELECT COUNT(*) FROM users WHERE id = ?1 OR parent_id = ?1), "
                                "(SELECT COALESCE(MAX(at), 0) FROM logins WHERE user_id = ?1) "
                                "FROM sessions WHERE user_id = ?1",
                                id, now))
    (void)r.scan(sessionSeen, a.sessions, a.devices, a.profiles, signInSeen);
  a.lastSeen = std::max(sessionSeen, signInSeen);
  readSignIns(app, id, now, a);
  readWatching(app, id, now, a);
  a.places = readPlaces(app, id);
  return a;
}

std::map<int64_t, int64_t> lastSeenAll(App& app) {
  auto seen = db::queryMap<int64_t, int64_t>(*app.db, "SELECT user_id, MAX(last_seen) FROM sessions GROUP BY user_id");
  for (const auto& [id, at] :
       db::queryMap<int64_t, int64_t>(*app.db, "SELECT user_id, MAX(at) FROM logins GROUP BY user_id")) {
    int64_t& kept = seen[id];
    kept = std::max(kept, at);
  }
  return seen;
}

base::Result<int64_t> usersBatch(App& app, int64_t admin, std::string_view action, const std::vector<int64_t>& ids) {
  struct Emptied {
    App& app;
    ~Emptied() { invalidateUserCache(app); }
  } emptied{app};
  int64_t done = 0;
  for (int64_t id : batchAccounts(app, admin, ids)) {
    if (!knownAction(action)) return base::fail(http::errStatus(400, "unknown action"));
    auto acted = actOn(app, action, id);
    if (AccountSeams* s = accountSeams(app); s && s->recheckPlaybacks) s->recheckPlaybacks(app, id);
    if (!acted) return base::fail(acted.error());
    ++done;
  }
  return done;
}

void apiUsersAdmin(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/users/{id}/info", [a](http::Request& r) { return getInfo(*a, r); });
  adminRoute(mux, "POST /api/admin/users/batch", [a](http::Request& r) { return postBatch(*a, r); });
}

}  // namespace brindel::server
