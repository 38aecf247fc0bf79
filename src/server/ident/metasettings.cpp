#include "server/ident/metasettings.h"

#include <algorithm>
#include <cstdlib>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/migrate.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "meta/tmdb.h"
#include "server/admin/checks.h"
#include "server/core/app.h"
#include "server/ident/detail/lookups.h"
#include "server/ident/matching.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/web/http.h"

namespace brindel::server {

namespace metasettings_detail {
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
}  // namespace metasettings_detail
using metasettings_detail::kEllipsis;

void to_json(nlohmann::ordered_json& j, const MetaSettings& m) {
  j = base::Json::object();
  j["tmdb_key"] = m.TMDBKey;
  j["langs"] = m.Langs;
  j["country"] = m.Country;
  base::putOmitEmpty(j, "tmdb_base", m.TMDBBase);
  base::putOmitEmpty(j, "img_base", m.ImgBase);
}

void from_json(const nlohmann::ordered_json& j, MetaSettings& m) {
  if (!j.is_object()) throw std::invalid_argument("metadata settings: not an object");
  base::readMember(j, "tmdb_key", m.TMDBKey);
  base::readEach(j, "langs", m.Langs);
  base::readMember(j, "country", m.Country);
  base::readMember(j, "tmdb_base", m.TMDBBase);
  base::readMember(j, "img_base", m.ImgBase);
}

MetaSettings readMetaSettings(App& app) {
  MetaSettings m;
  if (app.DB) (void)db::GetSetting(*app.DB, "meta", m);
  if (m.Langs.empty()) m.Langs = {"en"};
  if (m.Country.empty()) m.Country = "US";
  if (const char* env = std::getenv("BRINDEL_TMDB_BASE"); env && *env) {
    m.TMDBBase = env;
    std::string img = env;
    if (img.size() > 1 && img.ends_with("/3")) img.resize(img.size() - 2);
    if (img.ends_with("/")) img.pop_back();
    m.ImgBase = img + "/t/p/";
  }
  return m;
}

metaState& metaOf(App& app) { return *app.meta; }
tmdbClient& tmdbOf(App& app) { return app.meta->tmdb; }

MetaSettings metaSettings(App& app) {
  if (!app.DB) return readMetaSettings(app);
  // The cache hands out a copy: a caller may change its Langs freely.
  return metaOf(app).cache.get(*app.DB, [&app](db::DB&) { return readMetaSettings(app); });
}

MetaSettings maskedMeta(App& app) {
  MetaSettings m = metaSettings(app);
  if (!m.TMDBKey.empty()) m.TMDBKey = m.TMDBKey.substr(0, 4) + std::string(kEllipsis);
  return m;
}

std::shared_ptr<meta::TMDB> NewTMDB(const std::string& key) {
  auto t = std::make_shared<meta::TMDB>();
  t->Base = kTMDBPublic;
  t->ImageURL = kTMDBImages;
  t->Key = key;
  t->Timeout = std::chrono::seconds(20);
  return t;
}

namespace metasettings_detail {
// The API base a client record takes: without a final "/", as its paths begin with one.
std::string apiBase(std::string b) {
  if (b.ends_with("/")) b.pop_back();
  return b;
}
}  // namespace metasettings_detail

std::shared_ptr<meta::TMDB> tmdbClient::client() {
  MetaSettings s = metaSettings(*a);
  if (s.TMDBKey.empty()) return nullptr;
  std::lock_guard lk(mu);
  std::string want = s.TMDBKey + "|" + s.TMDBBase;
  if (c && k == want) return c;
  auto t = NewTMDB(s.TMDBKey);
  if (!s.TMDBBase.empty()) {
    t->Base = metasettings_detail::apiBase(s.TMDBBase);
    t->ImageURL = s.ImgBase;
  }
  c = std::move(t);
  k = std::move(want);
  return c;
}

void installMeta(App& app) {
  app.meta = std::make_shared<metaState>();
  app.meta->tmdb.a = &app;
}

namespace metasettings_detail {

// The PUT: the request's values merged into the current settings, a new credential tried
// first; identification runs again for files waiting or failed when the credential or the
// main language changed.
base::Result<base::Json> putMeta(App& app, http::Request& r) {
  MetaSettings req;
  if (auto d = http::readJSON(r, req); !d) return base::fail(d.error());
  MetaSettings now = metaSettings(app);
  const std::string oldKey = now.TMDBKey;
  const std::string oldLang = now.Langs.empty() ? "" : now.Langs.front();

  if (!req.TMDBKey.empty() && !req.TMDBKey.ends_with(kEllipsis)) {
    std::string key(base::trimSpace(req.TMDBKey));
    auto t = NewTMDB(key);
    if (!now.TMDBBase.empty()) t->Base = apiBase(now.TMDBBase);
    std::optional<base::Error> outcome;
    if (auto c = t->Check(r.ctx); !c) outcome = c.error();
    if (auto refused = recordCheck(app, "tmdb", "TMDB", outcome)) return base::fail(*refused);
    now.TMDBKey = std::move(key);
  }

  std::vector<std::string> langs;
  for (const auto& l : req.Langs) {
    std::string t(base::trimSpace(l));
    if (!t.empty() && std::find(langs.begin(), langs.end(), t) == langs.end()) langs.push_back(std::move(t));
  }
  if (!langs.empty()) now.Langs = std::move(langs);
  if (!req.Country.empty()) now.Country = base::toUpper(req.Country);
  now.TMDBBase.clear();
  now.ImgBase.clear();
  if (auto w = db::SetSetting(*app.DB, "meta", now); !w) return base::fail(w.error());

  if (now.TMDBKey != oldKey || now.Langs.front() != oldLang) {
    std::vector<int64_t> ids;
    auto rows = app.DB->Query("SELECT id FROM media WHERE ident_state IN ('pending', 'failed') ORDER BY id");
    if (!rows) return base::fail(rows.error());
    while (rows->next()) {
      int64_t id = 0;
      if (auto s = rows->scan(id); !s) return base::fail(s.error());
      ids.push_back(id);
    }
    if (auto e = rows->err()) return base::fail(*e);
    auto due = [](db::Tx& tx) -> base::Result<void> {
      auto u = tx.Exec("UPDATE jobs SET not_before = 0 WHERE kind = 'identify' AND state = 'queued'");
      if (!u) return base::fail(u.error());
      return {};
    };
    if (auto q = enqueueMany(app, "identify", ids, "", 20, {due}); !q) return base::fail(q.error());
    if (app.jobs) app.jobs->poke();
  }
  return base::Json(maskedMeta(app));
}

}  // namespace metasettings_detail

void apiMeta(App& app, http::Mux& mux) {
  App* a = &app;
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) {
    mux.route(pattern, requireUser(requireAdmin(http::handler(std::move(fn)))));
  };
  admin("GET /api/admin/meta", [a](http::Request&) -> base::Result<base::Json> { return base::Json(maskedMeta(*a)); });
  admin("PUT /api/admin/meta", [a](http::Request& r) { return metasettings_detail::putMeta(*a, r); });
  apiMatching(app, mux);
  apiMatchingBatch(app, mux);
}

}  // namespace brindel::server
