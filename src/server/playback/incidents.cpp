/*
 * Records failed playbacks as rows of playback_incidents and turns those rows into counts and a
 * grouped report for administrators. A player's report comes in through the POST route, passes
 * incidentMediaAllowed and reaches playIncident, which adds the device name and stores the row.
 * The admin route reads the rows back through playbackIncidents, which groups them in memory in
 * one pass. No state is kept between calls, and without a database each function returns early
 * with nothing stored or an empty result, except that an access check set on the App still
 * decides.
 */
#include "server/playback/incidents.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/playback/plays.h"
#include "server/web/http.h"

namespace brindel::server {

namespace incidents_detail {

// Seconds, like the at column: 7 * 86400 = 604800, and below it 90 * 86400 = 7776000.
constexpr int64_t kWeek = 604800;
constexpr int64_t kKept = 7776000;

int64_t nowUnix(App& app) { return base::unixSeconds(app.clock->now()); }

}  // namespace incidents_detail

namespace {
constexpr base::Fields kIncidentTitle{
    base::field("media_id", &IncidentTitle::media_id),
    base::field("title", &IncidentTitle::title),
    base::field("count", &IncidentTitle::count),
    base::field("last", &IncidentTitle::last),
    base::field("detail", &IncidentTitle::detail),
    base::field("devices", &IncidentTitle::devices),
    base::field("users", &IncidentTitle::users)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const IncidentTitle& t) { kIncidentTitle.write(j, t); }

namespace {
constexpr base::Fields kIncidentCause{
    base::field("cause", &IncidentCause::cause),
    base::field("week", &IncidentCause::week),
    base::field("total", &IncidentCause::total),
    base::field("last", &IncidentCause::last),
    base::field("titles", &IncidentCause::titles)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const IncidentCause& c) { kIncidentCause.write(j, c); }

bool adminPreview(const http::Request& r, const User& u) {
  auto p = r.query("preview");
  return p && *p == "1" && u.role == "admin" && !u.profile;
}

std::string pairedDevice(App& app, std::string_view login) {
  if (!app.db || login.empty()) return "";
  std::string name;
  // The inner join gives no row for a sign-in without a device, so that case and a failed read
  // both end as an empty name.
  auto r = app.db->queryRow("SELECT d.name FROM sessions x JOIN devices d ON d.id = x.device_id WHERE x.token = ?",
                            login)
               .scan(name);
  return r ? name : "";
}

void playIncident(App& app, const http::Request& r, const User& u, int64_t media, std::string_view cause,
                  std::string_view detail) {
  if (adminPreview(r, u) || !app.db) return;
  std::string device;
  // Sessions are looked up by the token's hash, so the raw token is hashed first. A request
  // without a token skips the lookup and falls through to the User-Agent, as does a sign-in with
  // no paired name.
  if (auto tok = sessionToken(r); !tok.empty()) device = pairedDevice(app, tokenHash(tok));
  if (device.empty()) device = std::string(r.header("User-Agent"));
  device = base::cutUTF8(device, kIncidentDevice);
  std::string text = base::cutUTF8(detail, kIncidentDetail);
  db::bestEffort(app.db->exec(
      "INSERT INTO playback_incidents (media_id, user_id, device, cause, detail, at) VALUES (?, ?, ?, ?, ?, ?)",
      media, u.id, device, cause, text, incidents_detail::nowUnix(app)));
}

int incidentsWeek(App& app) {
  if (!app.db) return 0;
  int64_t n = 0;
  // Only this count leaves out hdr_as_is; playbackIncidents includes it, so the weeks of its
  // groups can add up to more than this number.
  auto r = app.db->queryRow("SELECT count(*) FROM playback_incidents WHERE at >= ? AND cause <> 'hdr_as_is'",
                            incidents_detail::nowUnix(app) - incidents_detail::kWeek)
               .scan(n);
  return r ? static_cast<int>(n) : 0;
}

std::vector<IncidentCause> playbackIncidents(App& app) {
  std::vector<IncidentCause> out;
  if (!app.db) return out;
  int64_t weekFrom = incidents_detail::nowUnix(app) - incidents_detail::kWeek;
  struct EntryKeys {
    std::unordered_set<std::string> devices, users;
  };
  // The maps hold indices into out and titles rather than pointers, because those vectors grow
  // while rows are read. The transparent comparator lets a string_view be looked up without
  // building a string.
  std::map<std::string, size_t, std::less<>> causeAt;           // cause → its group
  std::vector<std::unordered_map<int64_t, size_t>> titleAt;     // per group: media → its entry
  std::vector<std::vector<EntryKeys>> seen;                     // per group, per entry
  // Newest first matters: the row that opens a group or an entry supplies its last time, and for
  // an entry its detail, and later rows never update them. The id settles rows of the same second.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.cause, COALESCE(p.media_id, 0), p.device, p.detail, p.at, "
                                "COALESCE(u.name, '') FROM playback_incidents p "
                                "LEFT JOIN users u ON u.id = p.user_id ORDER BY p.at DESC, p.id DESC")) {
    std::string_view cause = r.text(0);
    int64_t media = r.int64(1), at = r.int64(4);
    auto it = causeAt.find(cause);
    if (it == causeAt.end()) {
      it = causeAt.emplace(std::string(cause), out.size()).first;
      out.push_back({.cause = std::string(cause), .last = at});
      titleAt.emplace_back();
      seen.emplace_back();
    }
    size_t g = it->second;
    IncidentCause& c = out[g];
    ++c.total;
    if (at >= weekFrom) ++c.week;
    // The index offered is the one a new entry will get, so the push below must follow at once.
    // Rows without a media share entry 0 of their cause.
    auto [te, made] = titleAt[g].try_emplace(media, c.titles.size());
    if (made) {
      c.titles.push_back({.media_id = media, .last = at, .detail = r.str(3)});
      seen[g].emplace_back();
    }
    IncidentTitle& t = c.titles[te->second];
    EntryKeys& keys = seen[g][te->second];
    ++t.count;
    std::string device = r.str(2);
    if (keys.devices.insert(device).second) t.devices.push_back(std::move(device));
    std::string name = r.str(5);
    // The name is empty when the user's row is gone; the incident still counts, but no user is
    // listed.
    if (!name.empty() && keys.users.insert(name).second) t.users.push_back(std::move(name));
  }
  // Shared by all causes, so a file that failed in several ways has its label looked up once.
  std::unordered_map<int64_t, std::string> labels;
  for (auto& c : out) {
    for (auto& t : c.titles)
      if (t.media_id != 0) {
        auto [l, made] = labels.try_emplace(t.media_id);
        if (made) l->second = mediaLabel(app, t.media_id);
        t.title = l->second;
      }
    // Sorting waits until all rows are read, since it would invalidate the indices in titleAt and
    // seen. Entries with (count, last) of (5, 100), (2, 300) and (5, 200) end as (5, 200), (5,
    // 100), (2, 300).
    std::stable_sort(c.titles.begin(), c.titles.end(), [](const IncidentTitle& a, const IncidentTitle& b) {
      if (a.count != b.count) return a.count > b.count;
      return a.last > b.last;
    });
  }
  std::sort(out.begin(), out.end(), [](const IncidentCause& a, const IncidentCause& b) {
    if (a.week != b.week) return a.week > b.week;
    if (a.total != b.total) return a.total > b.total;
    return a.cause < b.cause;
  });
  return out;
}

void pruneIncidents(App& app) {
  if (!app.db) return;
  // The comparison is strict: a row exactly 7776000 seconds old stays, one a second older goes.
  db::bestEffort(app.db->exec("DELETE FROM playback_incidents WHERE at < ?",
                              incidents_detail::nowUnix(app) - incidents_detail::kKept));
}

bool incidentMediaAllowed(App& app, const User& u, int64_t media) {
  if (app.play && app.play->mediaAllowed) return app.play->mediaAllowed(app, u, media);
  if (!app.db || media <= 0) return false;
  int64_t one = 0;
  return app.db->queryRow("SELECT 1 FROM media WHERE id = ?", media).scan(one).has_value();
}

void apiIncidents(App& app, http::Mux& mux) {
  // The handlers keep this pointer, so the App must outlive the routes.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/incidents", [a](http::Request&) -> base::Result<base::Json> {
    base::Json out = base::Json::array();
    for (const IncidentCause& c : playbackIncidents(*a)) out.push_back(c);
    return out;
  });
  mux.route("POST /api/play/{id}/incident",
            requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              auto body = http::readJSON(r);
              if (!body) return base::fail(body.error());
              auto detail = http::memberOf<std::string>(*body, "detail", "a string");
              if (!detail) return base::fail(detail.error());
              auto u = currentUser(r);
              int64_t media = http::pathID(r, "id");
              // A media the user may not see gets the same answer as one that does not exist, so
              // the reply does not reveal which it is.
              if (!u || !incidentMediaAllowed(*a, *u, media)) return base::fail(http::errNotFound());
              // The cause is fixed here, so a client can choose only the detail text; a missing
              // detail is stored as empty. An administrator's preview gets the same empty answer
              // although nothing is recorded.
              playIncident(*a, r, *u, media, "player", detail->value_or(""));
              return base::Json();
            })));
}

}  // namespace brindel::server
