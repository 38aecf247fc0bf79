// The Maintenance page: every issue kind's rows (the groups) computed in one pass and kept in
// the memo cache, the page's answer (counts, the rows of the kinds shown cut at 500 and given
// their titles, the attention notes, the catalogue's figures) and the ids of a whole selection;
// and the attention notes: what needs a look now, from the live state and a few counts.
//
// The groups handed out by the cache are shared: whoever answers from them copies the rows it
// changes. Threads: any request's task; the computation runs on the reader pool, behind the
// memo cache's one computation per key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonvalue.h"
#include "server/admin/status_log.h"
#include "server/library/titlelabels.h"
#include "server/library/duplicates.h"

namespace brindel::server {

class App;

// Issue kind → its rows; a kind without rows has no key.
using MaintGroups = std::map<std::string, std::vector<MaintItem>>;

// Every group, in the order of the kinds' steps, then rootCauses. Reads only.
MaintGroups maintenanceIssues(App& app);
// Removes the rows a deeper problem of the same media explains: a source gone or damaged
// hides norm_failed, incomplete, qa, unmeasured and obsolete; a failed encode hides incomplete,
// qa, unmeasured and obsolete. Kinds left empty are removed.
void rootCauses(App& app, MaintGroups& groups);

// The groups kept 30 s under "maintenance" (stale-while-refresh: a forgotten value waits up to
// 20 s for its refresh, then the stored one is served and "report" {"key": "maintenance"}
// follows when the refresh ends).
std::shared_ptr<const MaintGroups> maintenanceKept(App& app);
// The groups computed now; the episode rows only when older than 300 s or forgotten.
std::shared_ptr<const MaintGroups> maintenanceNow(App& app);

// The rows the page keeps of `rows` for the `show` text: the first 500, or for exactly
// "duplicates" whole groups of at most 500 keys (WorkID, else the negated MediaID).
std::vector<MaintItem> maintLines(std::string_view show, std::vector<MaintItem> rows);
// Each media's title reference: the work of its first placement, labelled with its root's poster.
std::map<int64_t, TitleRef> maintRefs(App& app, const std::vector<int64_t>& media);
// A copy of the rows with Work, Poster and WorkID set for every placed media.
std::vector<MaintItem> withRefs(App& app, std::vector<MaintItem> rows);

// The answer of GET /api/admin/maintenance.
base::Json maintenancePage(App& app, bool now, const std::string& show, int64_t user);
// The answer of GET /api/admin/maintenance/ids: never recomputed, no cut.
base::Json maintenanceIds(App& app, const std::string& show);

// One attention note: "warn" or "info", the English text with {placeholders}, their values,
// the page that deals with it, and its category.
struct AttentionNote {
  std::string level;
  std::string text;
  std::map<std::string, std::string> vars;
  std::string link;
  std::string cat;
  bool operator==(const AttentionNote&) const = default;
};
// {level, text, vars (left out when empty), link (left out when empty), cat}.
void to_json(base::Json& j, const AttentionNote& n);

// The notes from the samples given (the last 30 count) and the machine's total memory
// (0: unknown): warnings first, otherwise in the catalogue's order.
std::vector<AttentionNote> attention(App& app, const std::vector<StatusPoint>& samples, uint64_t memTotal);
// attention with the status log's newest 30 samples and total, copied under its lock.
std::vector<AttentionNote> attentionNow(App& app);
// The torrents waiting for the administrator's decision.
int64_t torrentsToCheck(App& app);

}  // namespace brindel::server
