/*
 * Serves the settings that signed-in viewers change for themselves and the default languages that
 * an administrator sets. The handlers read the body, write with single SQL statements and then
 * drop whatever is cached of the old state: the user cache, one session's entry or a kept result.
 * That order matters, because a cache emptied before the write could be filled again with old
 * values by another request. Work that belongs to other parts of the server is reached through
 * AccountSeams, whose functions may be unset.
 */
#include "server/accounts/prefs.h"

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/langs.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

base::Error prefsRefusal(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }


// The account's browser sessions other than the request's (paired television sets are not
// counted): the condition and its two arguments.
constexpr const char* kOtherBrowsers = "user_id = ? AND device_id IS NULL AND token <> ?";

base::Result<base::Json> otherSessions(App& app, http::Request& r) {
  const auto account = currentAccount(r);
  int64_t n = 0;
  // Only sessions that haven't expired are counted. logoutOthers leaves this condition out and so
  // removes the expired ones as well.
  if (auto q = app.db
                   ->queryRow(std::string("SELECT COUNT(*) FROM sessions WHERE ") + kOtherBrowsers +
                                  " AND expires_at > ?",
                              account->id, tokenHash(sessionToken(r)), base::unixSeconds(app.clock->now()))
                   .scan(n);
      !q)
    return base::fail(q.error());
  return base::Json{{"others", n}};
}

base::Result<base::Json> logoutOthers(App& app, http::Request& r) {
  const auto account = currentAccount(r);
  auto d = app.db->exec(std::string("DELETE FROM sessions WHERE ") + kOtherBrowsers, account->id,
                        tokenHash(sessionToken(r)));
  // Runs even when the delete failed, at the cost of a few extra reads. Without it a deleted
  // session could go on being answered from the cache.
  invalidateUserCache(app);
  if (!d) return base::fail(d.error());
  return base::Json{{"ok", true}};
}

// The buffered positions go first: a flush after the delete would write them back, watched
// marks included.
base::Result<base::Json> clearHistory(App& app, http::Request& r) {
  // The current user and not the account: a profile clears its own history and leaves that of the
  // others alone.
  const int64_t id = currentUser(r)->id;
  if (AccountSeams* s = accountSeams(app); s && s->forgetProgress) s->forgetProgress(app, id);
  // The two deletes aren't one transaction. If this one fails, the watched marks stay untouched
  // and the request can simply be repeated.
  if (auto p = app.db->exec("DELETE FROM progress WHERE user_id = ?", id); !p) return base::fail(p.error());
  auto w = app.db->exec("DELETE FROM watched WHERE user_id = ?", id);
  // The kept taste result is dropped after the watched delete, and before that delete's error is
  // returned.
  forgetKept(app, {"taste:" + std::to_string(id)});
  if (!w) return base::fail(w.error());
  return base::Json{{"ok", true}};
}

base::Result<base::Json> setJunior(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto on = http::memberOf<bool>(*body, "on", "a boolean");
  if (!on) return base::fail(on.error());
  // A body without "on" counts as false and switches junior mode off.
  const bool junior = on->value_or(false);
  const std::string hash = tokenHash(sessionToken(r));
  auto w = app.db->exec("UPDATE sessions SET junior = ? WHERE token = ?", junior ? 1 : 0, hash);
  // Junior mode belongs to the session and not to the user, so just this one entry is dropped and
  // the viewer's other devices keep theirs.
  forgetSession(app, hash);
  if (!w) return base::fail(w.error());
  // A Kids profile is answered false even after sending true, although the column is written as
  // sent.
  return base::Json{{"junior", junior && !currentUser(r)->kids}};
}

base::Result<base::Json> putMe(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto req = readPrefs(*body);
  if (!req) return base::fail(req.error());
  const auto acting = currentUser(r);
  if (acting->kids && req->name) {
    // Clients may send the whole form back, so an unchanged name has to pass: for a profile named
    // "Mia", " Mia " is let through and then dropped, while "Mia2" gets the 403 and none of the
    // other members is written.
    if (base::trimSpace(*req->name) != acting->name)
      return base::fail(prefsRefusal(403, "a Kids profile is edited by its account"));
    // Its own name sent back is not written: stored with its blanks it would no longer match.
    req->name.reset();
  }
  auto fresh = updatePrefs(app, acting->id, *req);
  if (!fresh) return base::fail(fresh.error());
  // Limits, world, junior mode and screen time stay those of the request.
  User out = *acting;
  out.name = fresh->name;
  out.uiLang = fresh->uiLang;
  out.audioLangs = fresh->audioLangs;
  out.subLangs = fresh->subLangs;
  out.subMode = fresh->subMode;
  out.nextAuto = fresh->nextAuto;
  return base::Json(out);
}

base::Result<base::Json> putDefaultLangs(App& app, http::Request& r) {
  DefaultLangs d;
  if (auto e = http::readJSON(r, d); !e) return base::fail(e.error());
  // Stored unchecked, a mode would reach every new account and be refused by PUT /api/me.
  if (!d.subMode.empty() && !validSubMode(d.subMode)) return base::fail(prefsRefusal(400, "invalid subtitle mode"));
  if (auto w = db::setSetting(*app.db, "default_langs", base::Json(d)); !w) return base::fail(w.error());
  // Called only after the setting is stored, so that whoever reads it in the callback finds the
  // new value.
  if (AccountSeams* s = accountSeams(app); s && s->householdLangs) s->householdLangs(app);
  return base::Json(d);
}

}  // namespace

// Stops at the first member of a wrong type. As putMe writes only after this has succeeded, one
// bad member means that nothing is changed.
base::Result<PrefsReq> readPrefs(const base::Json& body) {
  PrefsReq p;
  if (auto e = http::memberInto(body, "audio_langs", "a list of texts", p.audioLangs); !e) return base::fail(e.error());
  if (auto e = http::memberInto(body, "sub_langs", "a list of texts", p.subLangs); !e) return base::fail(e.error());
  if (auto e = http::memberInto(body, "sub_mode", "a text", p.subMode); !e) return base::fail(e.error());
  if (auto e = http::memberInto(body, "ui_lang", "a text", p.uiLang); !e) return base::fail(e.error());
  if (auto e = http::memberInto(body, "name", "a text", p.name); !e) return base::fail(e.error());
  if (auto e = http::memberInto(body, "next_auto", "a boolean", p.nextAuto); !e) return base::fail(e.error());
  return p;
}

// An empty mode isn't valid here. putDefaultLangs lets it pass by a check of its own, whereas
// updatePrefs refuses it.
bool validSubMode(std::string_view mode) { return mode == "off" || mode == "forced" || mode == "always"; }

base::Result<User> updatePrefs(App& app, int64_t user, const PrefsReq& req) {
  // Has to precede the updates: they are separate statements, and nothing would take back those
  // already made.
  if (req.subMode && !validSubMode(*req.subMode)) return base::fail(prefsRefusal(400, "invalid subtitle mode"));
  db::DB& d = *app.db;
  if (req.audioLangs)
    db::bestEffort(d.exec("UPDATE users SET audio_langs = ? WHERE id = ?", base::dumpJSON(base::Json(*req.audioLangs)), user));
  if (req.subLangs)
    db::bestEffort(d.exec("UPDATE users SET sub_langs = ? WHERE id = ?", base::dumpJSON(base::Json(*req.subLangs)), user));
  if (req.subMode) db::bestEffort(d.exec("UPDATE users SET sub_mode = ? WHERE id = ?", *req.subMode, user));
  if (req.uiLang) db::bestEffort(d.exec("UPDATE users SET ui_lang = ? WHERE id = ?", *req.uiLang, user));
  if (req.name) db::bestEffort(d.exec("UPDATE users SET name = ? WHERE id = ?", *req.name, user));
  if (req.nextAuto) db::bestEffort(d.exec("UPDATE users SET next_auto = ? WHERE id = ?", *req.nextAuto ? 1 : 0, user));
  // Emptied after the last update and before the user is read for the answer. As the answer comes
  // from a fresh read, a column whose update failed shows its old value there.
  invalidateUserCache(app);
  return getUser(app, user);
}

void apiUsers(App& app, http::Mux& mux) {
  App* a = &app;
  auto json = [a](base::Result<base::Json> (*fn)(App&, http::Request&)) {
    return http::handler([a, fn](http::Request& r) { return fn(*a, r); });
  };
  mux.route("GET /api/me/sessions", requireUser(requireAccount(json(otherSessions))));
  mux.route("POST /api/me/sessions/logout-others", requireUser(requireAccount(json(logoutOthers))));
  // This route and the two PUT /api/me routes below leave out requireAccount because profiles use
  // them too; putMe has rules of its own for a Kids profile.
  mux.route("DELETE /api/me/history", requireUser(json(clearHistory)));
  mux.route("PUT /api/me/junior", requireUser(json(setJunior)));
  mux.route("PUT /api/me", requireUser(json(putMe)));
  adminRoute(mux, "GET /api/admin/default-langs",
             [a](http::Request&) -> base::Result<base::Json> { return base::Json(defaultLangs(*a)); });
  adminRoute(mux, "PUT /api/admin/default-langs", [a](http::Request& r) { return putDefaultLangs(*a, r); });
}

}  // namespace brindel::server
