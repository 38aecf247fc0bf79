/*
 * Keeps encoding profiles as numbered versions in the database and gives administrators the routes
 * to edit, assign, delete and estimate them. A save runs through saveProfile, which rewrites or
 * adds a version in one transaction and then lets markStale flag the renditions of the others.
 * Assignments go through setOverride, which writes ladder_overrides. The routes then call the
 * functions held in ProfileSeams, so totals are refreshed after the write they depend on.
 * installProfiles must have run before any of these functions touches the seams.
 */
#include "server/pipeline/encodeprofiles.h"

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/pipeline/passtotals.h"
#include "server/web/http.h"

namespace brindel::server {

using base::Json;

// Dereferences app.profiles unchecked, so installProfiles has to come first.
ProfileSeams& profileSeams(App& app) { return app.profiles->seams; }

namespace profiles_impl {

base::Error bad(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }


// Sets the scope's row of the key to the profile, which must load; an empty name removes it.
base::Result<void> setOverride(App& app, std::string_view scope, const std::string& key, const std::string& name) {
  // Removing a row that does not exist succeeds too, so clearing an override twice gives no error.
  if (name.empty())
    return db::asVoid(app.db->exec("DELETE FROM ladder_overrides WHERE scope = ? AND key = ?", scope, key));
  // Checked before the write, so a name that does not load leaves the existing override as it was.
  if (auto p = loadProfile(app, name); !p) return base::fail(p.error());
  // There is one row per scope and key: a second choice replaces the profile of the first.
  return db::asVoid(app.db->exec(
      "INSERT INTO ladder_overrides (scope, key, profile) VALUES (?, ?, ?) "
      "ON CONFLICT (scope, key) DO UPDATE SET profile = excluded.profile",
      scope, key, name));
}

// The profile members of the media detail, for a server without the administration's record.
base::Result<Json> mediaProfiles(App& app, int64_t media) {
  std::string rel, label, kind;
  if (auto r = app.db->queryRow("SELECT rel_path, COALESCE(profile, ''), kind_guess FROM media WHERE id = ?", media)
                   .scan(rel, label, kind);
      !r)
    return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  // The media's own choice and its kind's choice are shown separately from the profile that
  // finally applies, which resolveProfile works out below.
  ProfileChoice c = profileChoices(app, media, kind);
  auto now = resolveProfile(app, media, kind);
  Json names = Json::array();
  // The expression name <> 'default' is 0 for the default profile and 1 for the others, so
  // "default" heads the list and the rest follow by name.
  for (auto& n : db::queryCol<std::string>(*app.db, "SELECT DISTINCT name FROM profiles ORDER BY name <> 'default', name"))
    names.push_back(n);
  Json d = Json::object();
  d["id"] = media;
  d["rel_path"] = rel;
  d["profile"] = label;
  d["profile_choice"] = c.media;
  d["type_profile"] = c.type.empty() ? "default" : c.type;
  // A profile that cannot be resolved gives an empty label; the rest of the record is still
  // answered.
  d["current_profile"] = now ? profileLabel(*now) : "";
  d["profiles"] = names;
  return d;
}

void refreshTotals(App& app) {
  // An unset std::function tests false, so without a refresher this does nothing.
  if (auto& f = profileSeams(app).refreshPassTotals) f(app);
}

}  // namespace profiles_impl

// ---- Stored profiles ---------------------------------------------------------------------

base::Result<void> ensureDefaults(App& app) {
  int64_t any = 0;
  if (auto r = app.db->queryRow("SELECT EXISTS(SELECT 1 FROM profiles)").scan(any); !r) return base::fail(r.error());
  if (any) return {};
  return db::asVoid(app.db->exec("INSERT INTO profiles (name, version, body, created_at) VALUES ('default', 1, ?, ?)",
                                 norm::json(defaultProfile()), db::now()));
}

bool sameEncodes(const norm::Profile& a, const norm::Profile& b) {
  // Takes its profile by value, so the caller's copies keep their version and live ladder. Version
  // 3 and an edited copy with version 0 that differs only in its live ladder come out equal.
  auto bare = [](norm::Profile p) {
    p.version = 0;
    p.live.clear();
    return norm::json(p);
  };
  return bare(a) == bare(b);
}

// The checks come before the transaction, so a refused profile never reaches the database. The
// copy p is completed along the way (name, loudness, version) and is what the caller gets back.
base::Result<norm::Profile> saveProfile(App& app, norm::Profile p) {
  using profiles_impl::bad;
  if (p.name.empty()) p.name = "default";
  // Renditions are told apart by "name@version": a name holding "@", or the built-in
  // "direct", would read as another profile's label and make its renditions obsolete.
  if (p.name == "direct")
    return base::fail(bad(400, "a profile cannot be named \"direct\": files played as they are follow that one"));
  if (p.name.find('@') != std::string::npos) return base::fail(bad(400, "a profile name cannot hold \"@\""));
  if (auto v = norm::validate(p); !v) return base::fail(bad(400, v.error().message()));
  // Filled in before the comparison with the stored version: a submitted 0 then equals a stored
  // -23 and does not by itself add a version.
  if (p.loudness == 0) p.loudness = -23;

  // Counting the versions and writing one are a single transaction: two saves of one name
  // follow each other instead of racing for the same version.
  bool added = false;
  auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    int64_t highest = 0;  // a failed read counts as no version; the insert then says why
    (void)tx.queryRow("SELECT COALESCE(MAX(version), 0) FROM profiles WHERE name = ?", p.name).scan(highest);
    auto newest = loadProfileIn(tx, p.name);
    // Both parts are needed: if the newest version cannot be loaded there is nothing to compare
    // with, and a new version is added. With highest at 4, a change to the live ladder alone
    // rewrites row 4; a change to a video rung inserts version 5.
    if (newest && highest > 0 && sameEncodes(*newest, p)) {
      p.version = highest;
      // Set in both branches, so the flag tells what the latest run of this body did.
      added = false;
      return db::asVoid(
          tx.exec("UPDATE profiles SET body = ? WHERE name = ? AND version = ?", norm::json(p), p.name, highest));
    }
    // A name not stored yet has highest 0 and starts at version 1.
    p.version = highest + 1;
    added = true;
    return db::asVoid(tx.exec("INSERT INTO profiles (name, version, body, created_at) VALUES (?, ?, ?, ?)", p.name,
                              p.version, norm::json(p), db::now()));
  });
  if (!done) return base::fail(done.error());
  // Done only once the transaction has succeeded, so a failed save marks nothing. An in-place
  // rewrite keeps its label, and its renditions stay current.
  if (added) markStale(app, p);
  return p;
}

// A range is used instead of LIKE, so "%" or "_" in a name has no special meaning. For "film" at
// version 3 it catches film@1 and film@2; film2@1 falls outside, since "2" sorts before "@".
void markStale(App& app, const norm::Profile& p) {
  // Every label of the name lies from name + "@" up to name + "A" ("A" follows "@").
  db::bestEffort(app.db->exec(
      "UPDATE stems SET obsolete = 1 WHERE obsolete = 0 AND profile >= ? AND profile < ? AND profile <> ?",
      p.name + "@", p.name + "A", profileLabel(p)));
}

// The passes are worked out from the profile at each call, so they follow the profile given, saved
// or not.
Json encodingView(const norm::Profile& p) {
  Json v = p;
  Json passes = Json::array();
  for (const auto& pass : norm::passes(p)) passes.push_back(pass);
  v["passes"] = std::move(passes);
  return v;
}

// ---- Routes ------------------------------------------------------------------------------

void apiProfiles(App& app, http::Mux& mux) {
  using namespace profiles_impl;
  using Out = base::Result<Json>;
  // requireUser is the outer wrapper and requireAdmin the inner one, so the user is checked before
  // the administrator's right. The handlers keep a pointer to the App, which must outlive the mux.
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) {
    mux.route(pattern, requireUser(requireAdmin(http::handler(std::move(fn)))));
  };
  App* a = &app;
  // The body's "profile" as a name.
  auto nameOf = [](http::Request& r) -> base::Result<std::string> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto name = http::memberOf<std::string>(*body, "profile", "a text");
    if (!name) return base::fail(name.error());
    // No value becomes an empty name, which setOverride takes as a removal.
    return name->value_or("");
  };

  admin("GET /api/admin/profiles", [a](http::Request&) -> Out {
    // The inner query keeps the newest version of each name; older versions stay in the table but
    // are not listed.
    auto rows = a->db->query(
        "SELECT body FROM profiles p WHERE version = (SELECT MAX(version) FROM profiles WHERE name = p.name) "
        "ORDER BY name");
    if (!rows) return base::fail(rows.error());
    Json list = Json::array();
    while (rows->next())
      if (auto p = norm::parseProfile(rows->text(0))) list.push_back(encodingView(*p));
    // A read error also ends the loop above; without this test a cut-off list would be answered as
    // complete.
    if (auto err = rows->err()) return base::fail(*err);
    rows->close();
    Json types = Json::object(), media = Json::object();
    for (db::Rows& r : db::rowsOf(*a->db, "SELECT key, profile FROM ladder_overrides WHERE scope = 'type' ORDER BY key"))
      types[r.str(0)] = r.str(1);
    // Kinds are listed one by one, but media are only counted by profile: twelve media on "film"
    // give {"film": 12}.
    for (db::Rows& r : db::rowsOf(*a->db, "SELECT profile, COUNT(*) FROM ladder_overrides WHERE scope = 'media' "
                                          "GROUP BY profile ORDER BY profile"))
      media[r.str(0)] = r.int64(1);
    return Json{{"profiles", std::move(list)}, {"type_overrides", std::move(types)}, {"media_overrides", std::move(media)}};
  });

  admin("PUT /api/admin/profiles", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto p = norm::decodeProfile(*body);
    if (!p) return base::fail(bad(400, "invalid request: " + p.error().message()));
    auto saved = saveProfile(*a, std::move(*p));
    if (!saved) return base::fail(saved.error());
    refreshTotals(*a);
    return Json(*saved);
  });

  admin("GET /api/admin/profiles/presets", [](http::Request&) -> Out {
    Json list = Json::array();
    for (const auto& p : norm::presets()) list.push_back(Json{{"id", p.id}, {"profile", encodingView(p.profile)}});
    return list;
  });

  admin("PUT /api/admin/profiles/type/{kind}", [a, nameOf](http::Request& r) -> Out {
    std::string kind(r.pathValue("kind"));
    auto name = nameOf(r);
    if (!name) return base::fail(name.error());
    // "default" is what a kind follows without a row.
    auto w = setOverride(*a, "type", kind, *name == "default" ? std::string() : *name);
    refreshTotals(*a);
    if (!w) return base::fail(w.error());
    return Json(nullptr);
  });

  // The media is looked up first, so an unknown id is answered 404 and leaves no override behind.
  // Unlike the route for kinds, "default" is stored as a row here; only an empty name clears the
  // choice.
  admin("PUT /api/admin/media/{id}/profile", [a, nameOf](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    auto name = nameOf(r);
    if (!name) return base::fail(name.error());
    std::string kind;
    if (auto m = a->db->queryRow("SELECT kind_guess FROM media WHERE id = ?", id).scan(kind); !m)
      return base::fail(db::isNoRows(m.error()) ? http::errNotFound() : m.error());
    auto w = setOverride(*a, "media", std::to_string(id), *name);
    if (!w) return base::fail(w.error());
    // Refreshed before the detail is read, so the answer can show the totals after the change.
    if (auto& f = profileSeams(*a).refreshMediaPasses) f(*a, id);
    if (auto& detail = profileSeams(*a).mediaDetail) return detail(*a, id);
    return mediaProfiles(*a, id);
  });

  admin("DELETE /api/admin/profiles/{name}", [a](http::Request& r) -> Out {
    std::string name(r.pathValue("name"));
    if (name == "default") return base::fail(bad(400, "the default profile cannot be deleted"));
    int64_t used = 0;
    // Overrides of both scopes count as use. Without this refusal, their rows would name a profile
    // that no longer loads.
    if (auto u = a->db->queryRow("SELECT EXISTS(SELECT 1 FROM ladder_overrides WHERE profile = ?)", name).scan(used); !u)
      return base::fail(u.error());
    if (used) return base::fail(bad(409, "this profile is in use: choose another one where it is used first"));
    // Removes every version of the name at once; zero rows affected means the name was unknown.
    auto d = a->db->exec("DELETE FROM profiles WHERE name = ?", name);
    if (!d) return base::fail(d.error());
    if (d->rowsAffected == 0) return base::fail(http::errNotFound());
    return Json(nullptr);
  });

  admin("POST /api/admin/profiles/estimate", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    if (!body->is_object()) return base::fail(bad(400, "invalid request: the body must be a JSON object"));
    const Json* given = base::findMember(*body, "profile");
    base::Result<norm::Profile> p;
    // A missing or null profile means the stored default. A given one is only decoded and
    // estimated, never saved, so an edit can be sized before it is kept.
    if (given && !given->is_null()) {
      p = norm::decodeProfile(*given);
      if (!p) return base::fail(bad(400, "invalid request: profile: " + p.error().message()));
    } else {
      p = loadProfile(*a, "default");
      if (!p) return base::fail(p.error());
    }
    auto e = estimateLibrary(*a, *p);
    if (!e) return base::fail(e.error());
    return Json(*e);
  });
}

}  // namespace brindel::server
