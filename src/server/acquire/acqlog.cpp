#include <fmt/format.h>

#include "base/json.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/install.h"
#include "server/acquire/switch.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/ident/labels.h"
#include "server/indexers/seams.h"
#include "server/jobs/model.h"

namespace brindel::server {

void installAcquire(App& app) {
  app.acquire = std::make_shared<acquireState>();
  indexerSeams(app).answered = indexerAnswered;
  installAcqSwitch(app);
  adminSeams(app).acquisitionsOn = [](App& x) { return acqOn(x); };
}

acquireState& acquireOf(App& app) { return *app.acquire; }
AcqSeams& acqSeams(App& app) { return app.acquire->seams; }

int64_t acqLog(App& app, std::string_view kind, int64_t workID, bool automatic, const base::Json& value) {
  std::optional<int64_t> work;
  if (workID != 0) work = workID;
  auto r = app.db->exec("INSERT INTO acq_log(at, kind, work_id, auto, data) VALUES (?, ?, ?, ?, ?)", jobNow(app),
                        kind, work, automatic ? 1 : 0, db::jsonString(value));
  if (!r) {
    db::bestEffort(r.error());
    return 0;
  }
  return r->lastInsertId;
}

int64_t acqBy(App& app, std::string_view by, std::string_view kind, int64_t workID, const base::Json& value) {
  base::Json data = value;
  if (data.is_object() && !by.empty()) data["by"] = std::string(by);
  return acqLog(app, kind, workID, false, data);
}

std::string seCode(int64_t season, int64_t episode) {
  if (season <= 0) return "";
  if (episode <= 0) return fmt::format("S{:02}", season);
  return fmt::format("S{:02}E{:02}", season, episode);
}

void to_json(base::Json& j, const AcqTitle& t) {
  j = base::Json::object();
  j["title"] = t.title;
  base::putOmitEmpty(j, "se", t.se);
}

AcqTitle acqTitleOf(App& app, int64_t workID, int64_t season, int64_t episode) {
  AcqTitle t;
  t.title = workTitles(app, {workID}, "")[workID];
  t.se = seCode(season, episode);
  return t;
}

void to_json(base::Json& j, const AcqGrabEnd& e) {
  to_json(j, e.title);
  j["release"] = e.release;
  j["state"] = e.state;
  base::putOmitEmpty(j, "detail", e.detail);
}

void indexerAnswered(App& app, Indexer& ix, const std::optional<base::Error>& failure) {
  const bool wasFailing = !ix.error.empty();
  ix.error = failure ? failure->message() : "";
  if (!wasFailing && failure) {
    acqLog(app, "indexer", 0, true, base::Json{{"indexer", ix.name}, {"error", ix.error}});
  } else if (wasFailing && !failure) {
    acqLog(app, "indexer", 0, true, base::Json{{"indexer", ix.name}});
  }
}

void block(App& app, std::string_view guid, std::string_view infohash, std::string_view name, std::string_view reason) {
  for (std::string_view key : {guid, infohash}) {
    if (key.empty()) continue;
    db::bestEffort(app.db->exec("INSERT OR REPLACE INTO release_blocklist(key, title, reason, at) VALUES (?, ?, ?, ?)",
                                key, name, reason, jobNow(app)));
  }
}

std::map<std::string, std::string> blocklist(App& app) {
  std::map<std::string, std::string> out;
  for (auto& [key, reason] : db::queryMap<std::string, std::string>(*app.db, "SELECT key, reason FROM release_blocklist"))
    out[key] = reason.find("by the administrator") != std::string::npos ? "you" : "brindel";
  return out;
}

}  // namespace brindel::server
