// The administrator's episode layouts of a series: which layout its cut's viewers get by
// default (pinned, or the server's automatic choice), which others they may switch to, the
// numbering the series' file names are read by (the reading) and the cut and version
// identification places its files in.
//
// The view concerns the series' cut (seriesCut: its TMDB cut, else its main cut). An update
// checks every member before it writes anything, writes all of it in one transaction and
// then forgets the cut's layout keys, so the view read afterwards shows the change.
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "server/library/layouts.h"

namespace brindel::server {

class App;

struct LayoutsView {
  int64_t cut = 0;
  std::string own;     // the layout the cut's viewers get by default now
  std::string chosen;  // cuts.layout: '' when not pinned
  std::string reading;
  int64_t identCut = 0;      // as resolved, never 0
  int64_t identVersion = 0;  // 0: the cut's main version
  std::vector<std::string> offered;
  std::shared_ptr<const LayoutList> layouts;  // "aired" first
};
// {"cut", "own", "chosen", "reading", "ident_cut", "ident_version", "offered", "layouts"}
void to_json(nlohmann::ordered_json& j, const LayoutsView& v);

// 404 "not found" for a title that is not a series or has no cut.
base::Result<LayoutsView> layoutsView(App& app, int64_t title);

// The body of PUT /api/admin/works/{id}/layouts; each member absent is left alone.
struct LayoutsUpdate {
  std::optional<std::vector<std::string>> enabled;  // the default first, then those offered besides it
  std::optional<std::string> reading;
  std::optional<int64_t> identCut;
  std::optional<int64_t> identVersion;
};
base::Result<LayoutsUpdate> readLayoutsUpdate(const nlohmann::ordered_json& body);
// Checks, writes and answers the view read again: 400 "a layout at least", "unknown cut",
// "unknown master", "unknown numbering" before any write.
base::Result<LayoutsView> updateLayouts(App& app, int64_t title, const LayoutsUpdate& u);

}  // namespace brindel::server
