// The administrator's Jellyfin routes: connecting, forgetting, and the import offer's switch.
#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/migrate.h"
#include "http/api.h"
#include "http/body.h"
#include "server/admin/checks.h"
#include "server/core/app.h"
#include "server/import/import.h"
#include "server/import/routes.h"
#include "server/web/http.h"

namespace brindel::server {

namespace jf_routes {

using base::Json;

constexpr const char* kOfferSetting = "jellyfin_offer_hidden";

// What the administrator is shown of the connection: never the key.
Json jfStatusOf(App& app, const jfSettings& s) {
  Json j{{"url", s.URL}, {"has_key", !s.Key.empty()}};
  base::putOmitEmpty(j, "server", s.Server);
  base::putOmitEmpty(j, "version", s.Version);
  if (s.Last) j["last"] = *s.Last;
  if (s.Pending) j["pending"] = true;
  bool hidden = false;
  (void)db::getSetting(*app.db, kOfferSetting, hidden);
  if (hidden) j["offer_hidden"] = true;
  return j;
}

base::Result<Json> connect(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto url = http::memberOf<std::string>(*body, "url", "a string");
  if (!url) return base::fail(url.error());
  auto given = http::memberOf<std::string>(*body, "key", "a string");
  if (!given) return base::fail(given.error());
  const jfSettings stored = jfStored(app);
  const std::string key = *given ? std::string(base::trimSpace(**given)) : stored.Key;
  if (key.empty())
    return base::fail(http::errStatus(400, "an API key is needed: create one in Jellyfin's Dashboard, under API Keys"));
  auto conn = jfConnect(r.ctx, url->value_or(""), key);
  if (!conn && conn.error().is(base::ErrorKind::Canceled)) return base::fail(conn.error());
  std::optional<base::Error> outcome;
  if (!conn) outcome = conn.error();
  if (auto refused = recordCheck(app, "jellyfin", "Jellyfin", outcome)) return base::fail(*refused);
  auto saved = jfUpdate(app, [&](jfSettings& s) {
    s.URL = conn->client.base;
    s.Key = conn->client.key;
    s.ID = conn->info.ID;
    s.Server = conn->info.ServerName;
    s.Version = conn->info.Version;
  });
  if (!saved) return base::fail(saved.error());
  return jfStatusOf(app, *saved);
}

base::Result<Json> forget(App& app) {
  forgetCheck(app, "jellyfin");
  jfDropRead(app);
  auto saved = jfUpdate(app, [](jfSettings& s) {
    auto last = std::move(s.Last);
    s = jfSettings{};
    s.Last = std::move(last);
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
  std::optional<std::vector<jfRule>> rules;
  if (const Json* given = base::findMember(*body, "rules"); given && !given->is_null()) {
    if (!given->is_array()) return base::fail(http::errStatus(400, "rules must be a list"));
    rules = jfRulesOf(*given);
  }
  auto raw = jfRead(r.ctx, app, fresh->value_or(false));
  if (!raw) return base::fail(raw.error());
  return jfPreviewJSON(buildPreview(app, **raw, rules));
}

}  // namespace jf_routes

using namespace jf_routes;

void apiJellyfin(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/jellyfin", [a](http::Request&) -> base::Result<Json> { return jfStatusOf(*a, jfStored(*a)); });
  adminRoute(mux, "PUT /api/admin/jellyfin", [a](http::Request& r) { return connect(*a, r); });
  adminRoute(mux, "DELETE /api/admin/jellyfin", [a](http::Request&) { return forget(*a); });
  adminRoute(mux, "PUT /api/admin/jellyfin/offer", [a](http::Request& r) { return offer(*a, r); });
  adminRoute(mux, "POST /api/admin/jellyfin/preview", [a](http::Request& r) { return preview(*a, r); });
}

}  // namespace brindel::server
