// Starting a new server from Jellyfin: its folders made sources, a hint for every file it knows
// by ids, its metadata language adopted, and the pending import that the loop "Jellyfin import"
// runs once the library is scanned and identified.
#include <chrono>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/ident/metasettings.h"
#include "server/import/detail/paths.h"
#include "server/import/detail/state.h"
#include "server/import/detail/import.h"
#include "server/import/install.h"
#include "server/import/routes.h"
#include "server/library/sources.h"
#include "server/web/http.h"

namespace brindel::server {

namespace jf_boot {

using base::Json;
using namespace std::chrono_literals;

constexpr const char* kNoFolder = "choose at least one of Jellyfin's folders";

// newSource's refusal of a folder that is a source already.
bool isClash(const base::Error& e) {
  auto api = http::asApiError(e);
  return api && api->status == 409;
}

std::vector<std::string> textsOf(const Json& j, const char* key) {
  std::vector<std::string> out;
  if (const Json* l = base::findMember(j, key); l && l->is_array())
    for (const Json& t : *l)
      if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

// The metadata settings with Jellyfin's language first and its country.
base::Result<void> adoptMeta(App& app, const JfRaw& raw) {
  if (raw.lang.empty() && raw.country.empty()) return {};
  MetaSettings m = metaSettings(app);
  // The bases of an outside TMDB come from the environment, never from the stored setting.
  m.tmdbBase.clear();
  m.imgBase.clear();
  if (const std::string tag = lang::base(raw.lang); !tag.empty()) {
    std::vector<std::string> langs{tag};
    for (std::string& l : m.langs)
      if (l != tag) langs.push_back(std::move(l));
    m.langs = std::move(langs);
  }
  if (!raw.country.empty()) m.country = base::toUpper(raw.country);
  return db::setSetting(*app.db, "meta", m);
}

// Every item's hint on each of its paths seen from here, in one transaction.
base::Result<int64_t> writeHints(App& app, const JfRaw& raw, const std::vector<JfFolder>& folders) {
  int64_t hints = 0;
  auto w = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    hints = 0;  // a retried transaction counts afresh
    for (const auto& [id, item] : raw.items) {
      auto [hint, usable] = jfHintOf(raw, item);
      if (!usable) continue;
      const std::string text = base::dumpJSON(jfHintJSON(hint));
      for (const std::string& p : item.paths) {
        auto local = jfLocalPath(p, folders);
        if (!local) continue;
        if (auto ins = tx.exec("INSERT OR REPLACE INTO jellyfin_hints(path, hint) VALUES (?, ?)", *local, text); !ins)
          return base::fail(ins.error());
        ++hints;
      }
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  return hints;
}

// The library's media, those whose identification is pending (through their partial index,
// not a read of every row) and, when asked, the jobs that would still add or identify any: one
// statement. Zeros when the read fails.
struct LibraryCounts {
  int64_t total = 0, pending = 0, jobs = 0;
};
LibraryCounts countsOf(App& app, bool jobs) {
  LibraryCounts c;
  std::string sql =
      "SELECT (SELECT COUNT(*) FROM media), (SELECT COUNT(*) FROM media WHERE ident_state = 'pending'), ";
  sql += jobs ? "(SELECT COUNT(*) FROM jobs WHERE kind IN ('probe', 'identify', 'episodes') AND state IN ('queued', "
                "'running'))"
              : "0";
  if (!app.db->queryRow(sql).scan(c.total, c.pending, c.jobs)) return {};
  return c;
}

// Whether the library is scanned and identified: media, none pending, no job that would
// still add or identify any.
bool libraryReady(App& app) {
  const LibraryCounts c = countsOf(app, true);
  return c.total > 0 && c.pending == 0 && c.jobs == 0;
}

// The turn under the import lock.
void turn(App& app) {
  const JfSettings stored = jfStored(app);
  if (!stored.pending || !stored.pending->invalid.empty()) return;
  if (app.clock->now() < jfProgressOf(app).next) return;
  if (!libraryReady(app)) {
    jfSay(app, "");
    return;
  }
  const JfPending& p = *stored.pending;
  // The rest of the turn under one bound for its requests; the writes made stay.
  auto [ctx, cancel] = base::withTimeout(app.ctx, 1h);
  struct Cancel {
    const base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelled{cancel};
  auto raw = jfRead(ctx, app, true);
  if (!raw) {
    console::warnf("Jellyfin's import waits: {}", raw.error().message());
    jfSay(app, "unreachable", &raw.error());
    return;
  }
  if (auto v = jfValidate(app, **raw, p.users); !v) {
    console::warnf("Jellyfin's import stopped: {}", v.error().message());
    const std::string why = v.error().message();
    db::bestEffort(jfUpdate(app, [&](JfSettings& s) {
      if (s.pending) s.pending->invalid = why;
    }));
    return;
  }
  auto report = jfImport(ctx, app, **raw, p.users, std::set<std::string>{}, p.rules, p.collections, p.ui);
  if (!report) {
    console::warnf("Jellyfin's import: {}", report.error().message());
    jfSay(app, "failed", &report.error());
    return;
  }
  jfSay(app, "");
  db::bestEffort(jfUpdate(app, [](JfSettings& s) { s.pending.reset(); }));
}

base::Result<Json> bootstrapRoute(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "the body must be an object"));
  std::vector<JfFolder> folders;
  JfPending pending;
  if (const Json* l = base::findMember(*body, "folders"); l && l->is_array())
    for (const Json& f : *l) {
      if (!f.is_object()) continue;
      JfFolder one;
      base::readMember(f, "from", one.from);
      base::readMember(f, "to", one.to);
      base::readMember(f, "mode", one.mode);
      folders.push_back(std::move(one));
    }
  if (const Json* l = base::findMember(*body, "users"); l && l->is_array())
    for (const Json& c : *l) pending.users.push_back(jfChoiceOf(c));
  pending.collections = textsOf(*body, "collections");
  auto raw = jfRead(r.ctx, app, false);
  if (!raw) return base::fail(raw.error());
  if (auto v = jfValidate(app, **raw, pending.users); !v) return base::fail(v.error());
  auto user = currentUser(r);
  pending.ui = user && !user->uiLang.empty() ? user->uiLang : "en";
  JfBooted b = jfBootstrap(app, **raw, folders, std::move(pending));
  if (b.error) return base::fail(*b.error);
  return Json{{"sources", b.sources}, {"hints", b.hints}};
}

// Answered as it is: JSON null when nothing is pending (the JSON adapter would make that
// an acknowledgement).
void pendingRoute(App& app, http::ResponseWriter& w) {
  auto now = jfPendingNow(app);
  http::writeJSON(w, 200, now ? jfPendingJSON(*now) : Json());
}

base::Result<Json> forgetPending(App& app) {
  auto w = jfUpdate(app, [](JfSettings& s) { s.pending.reset(); });
  if (!w) return base::fail(w.error());
  return Json{{"ok", true}};
}

}  // namespace jf_boot

using namespace jf_boot;

Json jfPendingJSON(const JfPending& p) {
  Json users = Json::array(), rules = Json::array();
  for (const JfChoice& c : p.users) users.push_back(jfChoiceJSON(c));
  for (const JfRule& r : p.rules) rules.push_back(jfRuleJSON(r));
  Json j{{"users", users}, {"rules", rules}, {"collections", Json(p.collections)}, {"ui", p.ui}};
  base::putOmitEmpty(j, "invalid", p.invalid);
  return j;
}

JfPending jfPendingOf(const Json& j) {
  JfPending p;
  if (!j.is_object()) return p;
  if (const Json* l = base::findMember(j, "users"); l && l->is_array())
    for (const Json& c : *l) p.users.push_back(jfChoiceOf(c));
  if (const Json* l = base::findMember(j, "rules"); l && l->is_array()) p.rules = jfRulesOf(*l);
  p.collections = textsOf(j, "collections");
  base::readMember(j, "ui", p.ui);
  base::readMember(j, "invalid", p.invalid);
  return p;
}

Json jfPendingJSON(const JFPending& p) {
  Json j{{"step", p.step}};
  if (p.done) j["done"] = p.done;
  if (p.total) j["total"] = p.total;
  base::putOmitEmpty(j, "error", p.error);
  if (p.next) j["next"] = p.next;
  return j;
}

std::optional<std::string> jfLocalPath(std::string_view jfPath, const std::vector<JfFolder>& folders) {
  const std::string path = jfSlashed(jfPath);
  for (const JfFolder& f : folders) {
    const std::string prefix = jfTrimmedDir(f.from) + "/";
    if (!path.starts_with(prefix)) continue;
    // The folder as a source stores it, so that the hint's path is the one the scanner records.
    std::string to = base::cleanPath(base::trimSpace(f.to));
    if (!to.ends_with('/')) to += '/';
    return to + path.substr(prefix.size());
  }
  return std::nullopt;
}

JfBooted jfBootstrap(App& app, const JfRaw& raw, const std::vector<JfFolder>& folders, JfPending pending) {
  JfBooted b;
  if (folders.empty()) {
    b.error = http::errStatus(400, kNoFolder);
    return b;
  }
  for (const JfFolder& f : folders) {
    if (auto s = newSource(app, f.to, f.mode); !s && !isClash(s.error())) {
      b.error = s.error();
      return b;
    }
    ++b.sources;
    if (f.from != f.to) pending.rules.push_back(JfRule{f.from, base::cleanPath(base::trimSpace(f.to))});
  }
  auto hints = writeHints(app, raw, folders);
  if (!hints) {
    b.error = hints.error();
    return b;
  }
  b.hints = *hints;
  if (auto m = adoptMeta(app, raw); !m) {
    b.error = m.error();
    return b;
  }
  jfSay(app, "");
  if (auto w = jfUpdate(app, [&](JfSettings& s) { s.pending = std::move(pending); }); !w) b.error = w.error();
  return b;
}

std::pair<int64_t, int64_t> jfLibraryRead(App& app) {
  const LibraryCounts c = countsOf(app, false);
  return {c.total, c.pending};
}

std::optional<JFPending> jfPendingNow(App& app) {
  const JfSettings s = jfStored(app);
  if (!s.pending) return std::nullopt;
  JFPending p;
  if (!s.pending->invalid.empty()) {
    p.step = "invalid";
    p.error = s.pending->invalid;
    return p;
  }
  const JfProgress progress = jfProgressOf(app);
  if (!progress.step.empty()) {
    p.step = progress.step;
    p.error = progress.error;
    if (progress.step == "unreachable" || progress.step == "failed") p.next = base::unixSeconds(progress.next);
    return p;
  }
  const auto [total, waiting] = jfLibraryRead(app);
  if (total == 0) {
    p.step = "folders";
    return p;
  }
  p.step = "library";
  p.total = total;
  p.done = total - waiting;
  return p;
}

void jfPendingRun(App& app) {
  if (!jfTryImportLock(app)) return;
  try {
    turn(app);
  } catch (...) {
    jfImportUnlock(app);
    throw;
  }
  jfImportUnlock(app);
}

void jfPendingLoop(App& app) {
  every(app, 60s, "Jellyfin import", [&app] { jfPendingRun(app); });
}

void apiJellyfinBoot(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/jellyfin/bootstrap", [a](http::Request& r) { return bootstrapRoute(*a, r); });
  mux.route("GET /api/admin/jellyfin/pending",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request&) { pendingRoute(*a, w); })));
  adminRoute(mux, "DELETE /api/admin/jellyfin/pending", [a](http::Request&) { return forgetPending(*a); });
}

}  // namespace brindel::server
