/*
 * Gives the acquisition code its shared logger, the way from the App to its acquisition state and
 * seams, and the writing and reading of the release_blocklist table.
 */
#include <fmt/format.h>

#include "base/json.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/collparts.h"
#include "server/acquire/episodelists.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/hints.h"
#include "server/acquire/detail/settle.h"
#include "server/acquire/install.h"
#include "server/acquire/pass.h"
#include "server/acquire/switch.h"
#include "server/acquire/upgrades.h"
#include "server/acquire/detail/wantjob.h"
#include "server/acquire/detail/watchfeed.h"
#include "server/acquire/detail/watchtaste.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/indexers/seams.h"
#include "server/jobs/model.h"

namespace brindel::server {

const console::Logger& trackingLog() {
  static const console::Logger l{"tracking"};
  return l;
}

AcquireState& acquireOf(App& app) { return *app.acquire; }
AcqSeams& acqSeams(App& app) { return app.acquire->seams; }

// The guid and the info hash become two rows with the same name and reason, so a release seen
// again under either one is found. The writes are separate: a failure of the first does not keep
// the second from being tried.
void block(App& app, std::string_view guid, std::string_view infohash, std::string_view name, std::string_view reason) {
  for (std::string_view key : {guid, infohash}) {
    // An empty key would be one row shared by all releases that lack that identifier.
    if (key.empty()) continue;
    db::bestEffort(app.db->exec("INSERT OR REPLACE INTO release_blocklist(key, title, reason, at) VALUES (?, ?, ?, ?)",
                                key, name, reason, jobNow(app)));
  }
}

std::map<std::string, std::string> blocklist(App& app) {
  std::map<std::string, std::string> out;
  // The origin is read out of the reason's wording, so changing that phrase where reasons are
  // written turns "you" into "brindel" here.
  for (auto& [key, reason] : db::queryMap<std::string, std::string>(*app.db, "SELECT key, reason FROM release_blocklist"))
    out[key] = reason.find("by the administrator") != std::string::npos ? "you" : "brindel";
  return out;
}

}  // namespace brindel::server
