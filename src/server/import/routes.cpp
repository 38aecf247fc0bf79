// The administrator's Jellyfin routes: connecting, forgetting, the import offer's switch, the
// preview, and starting an import in a task of its own.
#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "base/crash.h"
#include "console/console.h"
#include "server/accounts/users.h"
#include "server/admin/checks.h"
#include "server/core/app.h"
#include "server/import/detail/state.h"
#include "server/import/detail/import.h"
#include "server/import/routes.h"
#include "server/web/http.h"

namespace brindel::server {

namespace jf_routes {

using base::Json;

constexpr const char* kOfferSetting = "jellyfin_offer_hidden";
constexpr const char* kCrashed = "the import stopped on an unexpected error: see the server's log";

// What the administrator is shown of the connection: never the key. The setting is read under
// the route's lock, which a run's end takes only after its report is written: a status that
// shows no import under way carries the report of the last one that ended.
Json jfStatusOf(App& app) {
  ImportState& st = import_detail::stateOf(app);
  std::lock_guard lock(st.routeMu);
  const JfSettings s = jfStored(app);
  Json j{{"url", s.url}, {"has_key", !s.key.empty()}};
  base::putOmitEmpty(j, "server", s.server);
  base::putOmitEmpty(j, "version", s.version);
  if (s.last) j["last"] = *s.last;
  if (s.pending) j["pending"] = true;
  bool hidden = false;
  (void)db::getSetting(*app.db, kOfferSetting, hidden);
  if (hidden) j["offer_hidden"] = true;
  if (st.importing) base::putOmitEmpty(j, "importing", jfProgressOf(app).step);
  base::putOmitEmpty(j, "failed", st.failed);
  return j;
}

base::Result<Json> connect(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto url = http::memberOf<std::string>(*body, "url", "a string");
  if (!url) return base::fail(url.error());
  auto given = http::memberOf<std::string>(*body, "key", "a string");
  if (!given) return base::fail(given.error());
  const JfSettings stored = jfStored(app);
  const std::string key = *given ? std::string(base::trimSpace(**given)) : stored.key;
  if (key.empty())
    return base::fail(http::errStatus(400, "an API key is needed: create one in Jellyfin's Dashboard, under API Keys"));
  auto conn = jfConnect(r.ctx, url->value_or(""), key);
  if (!conn && conn.error().is(base::ErrorKind::Canceled)) return base::fail(conn.error());
  std::optional<base::Error> outcome;
  if (!conn) outcome = conn.error();
  if (auto refused = recordCheck(app, "jellyfin", "Jellyfin", outcome)) return base::fail(*refused);
  auto saved = jfUpdate(app, [&](JfSettings& s) {
    s.url = conn->client.base;
    s.key = conn->client.key;
    s.id = conn->info.id;
    s.server = conn->info.serverName;
    s.version = conn->info.version;
  });
  if (!saved) return base::fail(saved.error());
  return jfStatusOf(app);
}

base::Result<Json> forget(App& app) {
  forgetCheck(app, "jellyfin");
  jfDropRead(app);
  auto saved = jfUpdate(app, [](JfSettings& s) {
    auto last = std::move(s.last);
    s = JfSettings{};
    s.last = std::move(last);
  });
  if (!saved) return base::fail(saved.error());
  return Json();
}

base::Result<Json> offer(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto hidden = http::memberOf<bool>(*body, "hidden", "a boolean");
  if (!hidden) return base::fail(hidden.error());
  if (auto w = db::setSetting(*app.db, kOfferSetting, Json(hidden->value_or(false))); !w) return base::fail(w.error());
  return Json();
}

base::Result<Json> preview(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto fresh = http::memberOf<bool>(*body, "fresh", "a boolean");
  if (!fresh) return base::fail(fresh.error());
  std::optional<std::vector<JfRule>> rules;
  if (const Json* given = base::findMember(*body, "rules"); given && !given->is_null()) {
    if (!given->is_array()) return base::fail(http::errStatus(400, "rules must be a list"));
    rules = jfRulesOf(*given);
  }
  auto raw = jfRead(r.ctx, app, fresh->value_or(false));
  if (!raw) return base::fail(raw.error());
  return jfPreviewJSON(buildPreview(app, **raw, rules));
}

// What an import request names, read before the import lock is tried.
struct ImportAsk {
  std::vector<JfChoice> users;
  std::vector<JfRule> rules;
  std::vector<std::string> collections;
  std::optional<std::set<std::string>> take;
};

base::Result<ImportAsk> importAskOf(const Json& body) {
  ImportAsk a;
  auto list = [&](const char* name) -> base::Result<const Json*> {
    const Json* m = base::findMember(body, name);
    if (!m || m->is_null()) return nullptr;
    if (!m->is_array()) return base::fail(http::errStatus(400, std::string(name) + " must be a list"));
    return m;
  };
  auto users = list("users");
  if (!users) return base::fail(users.error());
  if (*users)
    for (const Json& c : **users) a.users.push_back(jfChoiceOf(c));
  // Absent rules are no rules: the import never guesses, the wizard sends what it showed.
  auto rules = list("rules");
  if (!rules) return base::fail(rules.error());
  if (*rules) a.rules = jfRulesOf(**rules);
  auto cols = list("collections");
  if (!cols) return base::fail(cols.error());
  if (*cols)
    for (const Json& c : **cols)
      if (c.is_string()) a.collections.push_back(c.get<std::string>());
  if (const Json* id = base::findMember(body, "identify"); id && !id->is_null()) {
    if (!id->is_object()) return base::fail(http::errStatus(400, "identify must be an object"));
    a.take.emplace();
    if (const Json* take = base::findMember(*id, "take"); take && take->is_array())
      for (const Json& t : *take)
        if (t.is_string()) a.take->insert(t.get<std::string>());
  }
  return a;
}

// The task of a started import: the run, then, whatever happened, the progress cleared, the
// route's state set and the import lock released, in that order.
void importTask(App& app, std::shared_ptr<const JfRaw> raw, ImportAsk ask, std::string uiLang) {
  std::optional<base::Error> failed;
  bool returned = false;
  base::logPanic("An import from Jellyfin", [&] {
    auto report = jfImport(app.ctx, app, *raw, ask.users, ask.take, ask.rules, ask.collections, uiLang);
    returned = true;
    if (!report) {
      failed = report.error();
      console::warnf("Jellyfin's import: {}", report.error().message());
    }
  });
  // A crash is no success: the administrator is told, the log has the rest.
  if (!returned) failed = base::Error(kCrashed);
  // The end as one change under the route's lock (the progress lock inside it, as in
  // jfStatusOf): a status read never sees the step gone while importing is still set, and one
  // that sees the run ended finds the import lock free.
  ImportState& st = import_detail::stateOf(app);
  std::lock_guard lock(st.routeMu);
  jfSay(app, "");
  st.importing = false;
  if (failed) st.failed = failed->message();
  jfImportUnlock(app);
}

base::Result<Json> startImport(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto ask = importAskOf(*body);
  if (!ask) return base::fail(ask.error());
  if (!jfTryImportLock(app))
    return base::fail(http::errStatus(409, "an import from Jellyfin is already under way: try again once it is done"));
  auto raw = jfRead(r.ctx, app, false);
  if (!raw) {
    jfImportUnlock(app);
    return base::fail(raw.error());
  }
  if (auto v = jfValidate(app, **raw, ask->users); !v) {
    jfImportUnlock(app);
    return base::fail(v.error());
  }
  {
    ImportState& st = import_detail::stateOf(app);
    std::lock_guard lock(st.routeMu);
    st.importing = true;
    st.failed.clear();
  }
  jfSay(app, "backup");
  auto user = currentUser(r);
  std::string uiLang = user && !user->uiLang.empty() ? user->uiLang : "en";
  App* a = &app;
  app.wg.go("jellyfin import", [a, raw = *raw, ask = std::move(*ask), uiLang = std::move(uiLang)]() mutable {
    importTask(*a, std::move(raw), std::move(ask), std::move(uiLang));
  });
  return jfStatusOf(app);
}

}  // namespace jf_routes

using namespace jf_routes;

void apiJellyfin(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/jellyfin", [a](http::Request&) -> base::Result<Json> { return jfStatusOf(*a); });
  adminRoute(mux, "PUT /api/admin/jellyfin", [a](http::Request& r) { return connect(*a, r); });
  adminRoute(mux, "DELETE /api/admin/jellyfin", [a](http::Request&) { return forget(*a); });
  adminRoute(mux, "PUT /api/admin/jellyfin/offer", [a](http::Request& r) { return offer(*a, r); });
  adminRoute(mux, "POST /api/admin/jellyfin/preview", [a](http::Request& r) { return preview(*a, r); });
  adminRoute(mux, "POST /api/admin/jellyfin/import", [a](http::Request& r) { return startImport(*a, r); });
}

}  // namespace brindel::server
