/*
 * Keeps the on/off choice in a database setting and in the atomic acqOn, which lets the gate
 * acqRefused answer each request without a query. acqStart fills the atomic from the stored
 * record, and until then it reads as off. Later changes arrive through the PUT route and setAcq,
 * which saves the record before it touches the atomic. The hooks that start or pause work run
 * after the mutex is released, and only when the value has changed.
 */
#include "server/acquire/switch.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/request.h"
#include "server/accounts/users.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// Existing records are found by this key: with another one acqStart would see no setting and make
// a fresh record without the accepted terms.
constexpr std::string_view kKey = "acquisitions";

// The paths hidden while acquisitions are off, each with everything under it, in the order
// they are tried.
constexpr std::array<std::string_view, 8> kRefusedPrefixes = {
    "/api/admin/tracking", "/api/admin/torrents",
    "/api/admin/indexers", "/api/admin/watch",
    "/api/admin/acquisitions/activity", "/api/admin/upgrades",
    "/api/admin/releases", "/api/admin/quality",
};

// A prefix must end at a path segment: "/api/admin/watch" and "/api/admin/watch/5" match,
// "/api/admin/watchers" does not. The size test comes first, so the next character is read only
// when there is one.
bool underRefused(std::string_view path) {
  for (std::string_view p : kRefusedPrefixes)
    if (path.starts_with(p) && (path.size() == p.size() || path[p.size()] == '/')) return true;
  return false;
}

// The collections tab of the films list stays usable while acquisitions are off.
bool collectionsTab(const http::Request& r) {
  // Only this exact path with GET passes; without a tab parameter the request falls under the
  // tracking prefix like the rest.
  if (r.method != "GET" || r.path != "/api/admin/tracking/films") return false;
  auto tab = r.query("tab");
  return tab && *tab == "collections";
}

// A member of the request body read as a boolean, its name matched without regard to case;
// missing or null: false.
base::Result<bool> flag(const base::Json& body, const char* name) {
  const base::Json* v = base::findMember(body, name, base::Names::AnyCase);
  if (!v || v->is_null()) return false;
  // There is no conversion: 1 or "true" is answered with a 400.
  if (!v->is_boolean()) return base::fail(http::errStatus(400, fmt::format("invalid request: {} must be a boolean", name)));
  return v->get<bool>();
}

// The name the log lines give the user: the display name, else the user name.
const std::string& shownName(const User& u) { return u.name.empty() ? u.username : u.name; }

void switchedOn(App& app, const User& user) {
  trackingLog().infof("Acquisitions turned on by {}", shownName(user));
  // The hook may be unset, in which case turning on only changes the setting.
  if (auto& soon = acqSeams(app).trackingSoon) soon(app);
}

// Closes the torrent engine in a counted task; the request does not wait for it.
void switchedOff(App& app, const User& user) {
  trackingLog().infof("Acquisitions turned off by {}: the torrents paused", shownName(user));
  // The task holds a reference to the App, so the App must outlive it.
  app.wg.go("acquisitions off", [&app] {
    // The task runs apart from the request, so an exception is logged here and not passed on to
    // the request's handler.
    try {
      if (auto& pause = acqSeams(app).pauseTorrents) pause(app);
    } catch (...) {
      base::logCrash("acquisitions off");
    }
  });
}

// Used for writing only. from_json names the keys itself, so a new field has to be added in both
// places.
constexpr base::Fields kAcqSwitch{
    base::field("on", &AcqSwitch::on),
    base::omitEmpty("terms", &AcqSwitch::terms),
    base::omitEmpty("accepted_at", &AcqSwitch::acceptedAt),
    base::omitEmpty("accepted_by", &AcqSwitch::acceptedBy)};
}  // namespace

void to_json(base::Json& j, const AcqSwitch& s) { kAcqSwitch.write(j, s); }

void from_json(const base::Json& j, AcqSwitch& s) {
  if (!j.is_object()) throw std::invalid_argument("acquisitions: not an object");
  // A missing key leaves the field at its value, so {"on":true} gives terms 0; a value of the
  // wrong type throws with the key in the message.
  auto read = [&](const char* key, auto& field) {
    const base::Json* v = base::findMember(j, key);
    if (v && !base::readValue(*v, field)) throw std::invalid_argument(std::string("acquisitions: ") + key);
  };
  read("on", s.on);
  read("terms", s.terms);
  read("accepted_at", s.acceptedAt);
  read("accepted_by", s.acceptedBy);
}

bool acqOn(App& app) { return acquireOf(app).acqOn.load(); }

void acqStart(App& app) {
  auto& st = acquireOf(app);
  std::lock_guard lk(st.switchMu);
  AcqSwitch s;
  if (!db::getSetting(*app.db, kKey, s)) {
    // A failed read may have filled some fields already, so the record starts again from its
    // defaults.
    s = AcqSwitch{};
    int64_t rows = 0;
    // With 2 indexers and no torrent the sum is 2 and the switch starts on; a failed count starts
    // it off. Terms stay 0 in both cases, so a later request to turn it on must accept them.
    if (!app.db->queryRow("SELECT (SELECT COUNT(*) FROM indexers) + (SELECT COUNT(*) FROM torrents)").scan(rows))
      rows = 0;
    s.on = rows > 0;
    db::bestEffort(db::setSetting(*app.db, kKey, s));
  }
  // Set even when the save above failed, so this run follows the computed value.
  st.acqOn.exchange(s.on);
}

bool acqRefused(App& app, const http::Request& r) {
  if (acquireOf(app).acqOn.load()) return false;
  if (collectionsTab(r)) return false;
  // Cleaning is done only for a path that needs it, and the cleaned form is then tested against
  // the same prefixes.
  return underRefused(r.path) || (!http::isCleanPath(r.path) && underRefused(http::cleanPath(r.path)));
}

base::Result<AcqSwitch> setAcq(App& app, const User& user, bool on, bool accept) {
  auto& st = acquireOf(app);
  AcqSwitch s;
  bool was = false;
  {
    // Covers reading, changing and saving, so two requests cannot overwrite each other's record.
    std::lock_guard lk(st.switchMu);
    if (!db::getSetting(*app.db, kKey, s)) s = AcqSwitch{};
    // Acceptance is recorded once. Later switches find terms above 0, need no accept and leave the
    // date and name untouched.
    if (on && s.terms <= 0) {
      if (!accept) return base::fail(http::errStatus(400, "Accept the terms first."));
      s.terms = 1;
      s.acceptedAt = jobNow(app);
      s.acceptedBy = user.username;
    }
    was = s.on;
    s.on = on;
    // Saved before the atomic changes, so a failed save leaves the gate on the old value, in step
    // with the database.
    if (auto saved = db::setSetting(*app.db, kKey, s); !saved) return base::fail(saved.error());
    st.acqOn.exchange(on);
  }
  // A repeated request with the same value is saved but runs no hook and logs nothing.
  if (!was && on) switchedOn(app, user);
  if (was && !on) switchedOff(app, user);
  return s;
}

void apiAcqSwitch(App& app, http::Mux& mux) {
  // The handler outlives this call, so it captures a pointer to the App, which must live as long
  // as the routes do.
  App* a = &app;
  adminRoute(mux, "PUT /api/admin/acquisitions", [a](http::Request& r) -> base::Result<base::Json> {
    auto user = currentUser(r);
    if (!user) return base::fail(base::ErrorKind::Other, "no user");
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
    // A missing member reads as false, so {} asks for off; accept counts only when turning on
    // without accepted terms.
    auto on = flag(*body, "on");
    if (!on) return base::fail(on.error());
    auto accept = flag(*body, "accept");
    if (!accept) return base::fail(accept.error());
    auto saved = setAcq(*a, *user, *on, *accept);
    if (!saved) return base::fail(saved.error());
    return base::Json(*saved);
  });
}

}  // namespace brindel::server
