/*
 * Holds the metadata settings (TMDB key, languages, country) and what is built from them.
 * readMetaSettings joins the stored "meta" setting, defaults and an environment override;
 * metaSettings serves that through a cache, and TmdbClient::client makes the TMDB client from it.
 * putMeta tries a new key before storing it and queues identification again where the change may
 * help. Administrators see the key in masked form.
 */
#include "server/ident/metasettings.h"

#include <algorithm>
#include <cstdlib>

#include "base/jsonfields.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "meta/tmdb.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/jobs/activity.h"
#include "server/ident/lookups.h"
#include "server/ident/matching.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace metasettings_detail {
// Marks a masked key: maskedMeta appends it, and putMeta takes a key that ends with it as the
// masked one sent back unchanged.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
}  // namespace metasettings_detail
using metasettings_detail::kEllipsis;

namespace {
constexpr base::Fields kMetaSettings{
    base::field("tmdb_key", &MetaSettings::tmdbKey),
    base::field("langs", &MetaSettings::langs),
    base::field("country", &MetaSettings::country),
    base::omitEmpty("tmdb_base", &MetaSettings::tmdbBase),
    base::omitEmpty("img_base", &MetaSettings::imgBase)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const MetaSettings& m) { kMetaSettings.write(j, m); }

// A from_json has no return value to carry an error, so a value of the wrong shape is reported by
// throwing.
void from_json(const nlohmann::ordered_json& j, MetaSettings& m) {
  if (!j.is_object()) throw std::invalid_argument("metadata settings: not an object");
  base::readMember(j, "tmdb_key", m.tmdbKey);
  base::readEach(j, "langs", m.langs);
  base::readMember(j, "country", m.country);
  base::readMember(j, "tmdb_base", m.tmdbBase);
  base::readMember(j, "img_base", m.imgBase);
}

MetaSettings readMetaSettings(App& app) {
  MetaSettings m;
  if (app.db) (void)db::getSetting(*app.db, "meta", m);
  // Later code relies on this default: putMeta calls langs.front() without a check.
  if (m.langs.empty()) m.langs = {"en"};
  if (m.country.empty()) m.country = "US";
  if (const char* env = std::getenv("BRINDEL_TMDB_BASE"); env && *env) {
    m.tmdbBase = env;
    std::string img = env;
    // The image base is derived from the API base by dropping the version and a final slash:
    // "host/3" and "host/" both give "host/t/p/".
    if (img.size() > 1 && img.ends_with("/3")) img.resize(img.size() - 2);
    if (img.ends_with("/")) img.pop_back();
    m.imgBase = img + "/t/p/";
  }
  return m;
}

MetaState& metaOf(App& app) { return *app.meta; }
TmdbClient& tmdbOf(App& app) { return app.meta->tmdb; }

base::Error errNoTMDBKey() { return http::errStatus(409, "the TMDB key is missing"); }

MetaSettings metaSettings(App& app) {
  if (!app.db) return readMetaSettings(app);
  // The cache hands out a copy: a caller may change its Langs freely.
  return metaOf(app).cache.get(*app.db, [&app](db::DB&) { return readMetaSettings(app); });
}

std::string mainLang(App& app) {
  const MetaSettings m = metaSettings(app);
  return m.langs.empty() ? std::string("en") : m.langs.front();
}

// The user's language comes first, then the configured ones, leaving out those that share a base
// with the first entry: "de-AT" with the settings "de", "en" gives "de-AT", "en". Without a user
// language the first configured one takes that place.
std::vector<std::string> uiLangs(App& app, const User* user) {
  std::vector<std::string> out;
  if (user && !user->uiLang.empty()) out.push_back(user->uiLang);
  for (const std::string& l : metaSettings(app).langs)
    if (out.empty() || lang::base(l) != lang::base(out.front())) out.push_back(l);
  return out;
}

MetaSettings maskedMeta(App& app) {
  MetaSettings m = metaSettings(app);
  if (!m.tmdbKey.empty()) m.tmdbKey = m.tmdbKey.substr(0, 4) + std::string(kEllipsis);
  return m;
}

std::shared_ptr<meta::TMDB> newTMDB(const std::string& key) {
  auto t = std::make_shared<meta::TMDB>();
  t->base = kTMDBPublic;
  t->imageURL = kTMDBImages;
  t->key = key;
  t->timeout = std::chrono::seconds(20);
  return t;
}

namespace metasettings_detail {
// The API base a client record takes: without a final "/", as its paths begin with one.
std::string apiBase(std::string b) {
  if (b.ends_with("/")) b.pop_back();
  return b;
}
}  // namespace metasettings_detail

// Gives null while no key is set. The client is kept and shared until the key or API base changes,
// which k records; mu guards c and k. Callers still holding the former client keep it alive
// through their shared_ptr.
std::shared_ptr<meta::TMDB> TmdbClient::client() {
  MetaSettings s = metaSettings(*a);
  if (s.tmdbKey.empty()) return nullptr;
  std::lock_guard lk(mu);
  std::string want = s.tmdbKey + "|" + s.tmdbBase;
  if (c && k == want) return c;
  auto t = newTMDB(s.tmdbKey);
  if (!s.tmdbBase.empty()) {
    t->base = metasettings_detail::apiBase(s.tmdbBase);
    t->imageURL = s.imgBase;
  }
  c = std::move(t);
  k = std::move(want);
  return c;
}

namespace metasettings_detail {

// The PUT: the request's values merged into the current settings, a new credential tried
// first; identification runs again for files waiting or failed when the credential or the
// main language changed.
base::Result<base::Json> putMeta(App& app, http::Request& r) {
  MetaSettings req;
  if (auto d = http::readJSON(r, req); !d) return base::fail(d.error());
  MetaSettings now = metaSettings(app);
  const std::string oldKey = now.tmdbKey;
  const std::string oldLang = now.langs.empty() ? "" : now.langs.front();

  // An empty or masked key leaves the stored one in place, so the page can send its form back
  // without knowing the key.
  if (!req.tmdbKey.empty() && !req.tmdbKey.ends_with(kEllipsis)) {
    std::string key(base::trimSpace(req.tmdbKey));
    auto t = newTMDB(key);
    if (!now.tmdbBase.empty()) t->base = apiBase(now.tmdbBase);
    std::optional<base::Error> outcome;
    if (auto c = t->check(r.ctx); !c) outcome = c.error();
    // recordCheck, when set, is told of success (an empty outcome) as well as failure, and its
    // answer alone decides whether the key is refused. Without it a failed check answers 400.
    if (const auto& record = metaOf(app).recordCheck) {
      if (auto refused = record(app, "tmdb", "TMDB", outcome)) return base::fail(*refused);
    } else if (outcome) {
      return base::fail(http::errStatus(400, outcome->message()));
    }
    now.tmdbKey = std::move(key);
  }

  std::vector<std::string> langs;
  // Order matters, as the first language is the main one. Blanks and repeats are dropped, and a
  // list with nothing left keeps the current languages.
  for (const auto& l : req.langs) {
    std::string t(base::trimSpace(l));
    if (!t.empty() && std::find(langs.begin(), langs.end(), t) == langs.end()) langs.push_back(std::move(t));
  }
  if (!langs.empty()) now.langs = std::move(langs);
  if (!req.country.empty()) now.country = base::toUpper(req.country);
  // The bases in now may come from the environment; stored, they would stay in force after the
  // variable is gone.
  now.tmdbBase.clear();
  now.imgBase.clear();
  if (auto w = db::setSetting(*app.db, "meta", now); !w) return base::fail(w.error());

  // Reordering the languages behind the first does not start identification again.
  if (now.tmdbKey != oldKey || now.langs.front() != oldLang) {
    std::vector<int64_t> ids;
    auto rows = app.db->query("SELECT id FROM media WHERE ident_state IN ('pending', 'failed') ORDER BY id");
    if (!rows) return base::fail(rows.error());
    while (rows->next()) {
      int64_t id = 0;
      if (auto s = rows->scan(id); !s) return base::fail(s.error());
      ids.push_back(id);
    }
    if (auto e = rows->err()) return base::fail(*e);
    // Lifts the waiting time of all queued identify jobs, not just those for the files listed
    // here, so that jobs put off until later can run with the new settings.
    auto due = [](db::Tx& tx) -> base::Result<void> {
      auto u = tx.exec("UPDATE jobs SET not_before = 0 WHERE kind = 'identify' AND state = 'queued'");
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
  // requireUser is the outermost wrapper, so the user is settled before requireAdmin looks at the
  // role and before the handler runs.
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) {
    mux.route(pattern, requireUser(requireAdmin(http::handler(std::move(fn)))));
  };
  admin("GET /api/admin/meta", [a](http::Request&) -> base::Result<base::Json> { return base::Json(maskedMeta(*a)); });
  admin("PUT /api/admin/meta", [a](http::Request& r) { return metasettings_detail::putMeta(*a, r); });
  apiMatching(app, mux);
  apiMatchingBatch(app, mux);
}

}  // namespace brindel::server
