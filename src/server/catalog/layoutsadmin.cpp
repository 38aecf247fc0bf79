/*
 * Shows and changes which layouts a series offers and which cut, version and numbering its
 * identification uses. An update runs through updateLayouts: it reads the present view, checks the
 * wishes against it, writes them in one transaction, forgets the kept layouts of the cut and reads
 * the view again for the answer. Members left out of the request stay empty optionals all the way
 * through, and their columns are not touched, with one exception in checkUpdate for the version.
 */
#include "server/catalog/detail/layoutsadmin.h"

#include <algorithm>
#include <set>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/episodes.h"
#include "server/ident/identify.h"
#include "server/jobs/queue.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

base::Error unknownChoice(const char* what) { return http::errStatus(400, std::string("unknown ") + what); }

// The checked values of an update, ready to be written.
struct LayoutWrites {
  std::optional<std::pair<std::string, std::string>> layouts;  // cuts.layout, cuts.layouts_offered
  // An empty optional leaves the column alone, while 0 is a value like any other and is written.
  std::optional<int64_t> identCut, identVersion;
  std::optional<std::string> reading;
};

// The result points into the view's layouts and is good only as long as they are.
const Layout* layoutOf(const LayoutsView& v, std::string_view id) {
  if (!v.layouts) return nullptr;
  for (const Layout& l : *v.layouts)
    if (l.id == id) return &l;
  return nullptr;
}

// The default and the offered ids kept from enabled: those naming a layout of the cut, each
// once, in their order. Written as no pin when the cut had none and the default stays the
// automatic choice.
base::Result<std::pair<std::string, std::string>> enabledLayouts(const LayoutsView& v,
                                                                 const std::vector<std::string>& enabled) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  // Unknown and repeated ids are dropped without an error; the request fails only when nothing is
  // left.
  for (const std::string& id : enabled)
    if (layoutOf(v, id) && seen.insert(id).second) kept.push_back(id);
  if (kept.empty()) return base::fail(http::errStatus(400, "a layout at least"));
  std::string pinned = kept.front();
  // With own "a", nothing chosen and enabled a, b, b, the pin is written empty and the offered
  // list is ["b"]. Had "a" been chosen before, it would stay pinned.
  if (v.chosen.empty() && pinned == v.own) pinned.clear();
  return std::pair{pinned, base::dumpJSON(base::Json(std::vector<std::string>(kept.begin() + 1, kept.end())))};
}

base::Result<LayoutWrites> checkUpdate(App& app, int64_t title, const LayoutsView& v, const LayoutsUpdate& u) {
  LayoutWrites w;
  if (u.enabled) {
    auto l = enabledLayouts(v, *u.enabled);
    if (!l) return base::fail(l.error());
    w.layouts = std::move(*l);
  }
  int64_t one = 0;
  // The cut must belong to this very title; 0 names no cut and skips the lookup.
  if (u.identCut && *u.identCut != 0 &&
      !app.db->queryRow("SELECT 1 FROM cuts WHERE id = ? AND title_id = ?", *u.identCut, title).scan(one))
    return base::fail(unknownChoice("cut"));
  w.identCut = u.identCut;
  w.identVersion = u.identVersion;
  // A version belongs to one cut, so naming a cut alone resets the version: ident_cut 4 by itself
  // also writes ident_version 0.
  if (u.identCut && !u.identVersion) w.identVersion = 0;
  if (w.identVersion && *w.identVersion != 0) {
    // A version sent together with a cut is looked up under that new cut, which is not stored yet;
    // sent alone, under the one the view shows.
    const int64_t cut = u.identCut && *u.identCut != 0 ? *u.identCut : v.identCut;
    if (!app.db->queryRow("SELECT 1 FROM versions WHERE id = ? AND cut_id = ?", *w.identVersion, cut).scan(one))
      return base::fail(unknownChoice("master"));
  }
  if (u.reading) {
    const Layout* l = layoutOf(v, *u.reading);
    // "absolute" is accepted without a layout of that name; any other numbering needs a layout of
    // the cut with at least one episode.
    if (*u.reading != "absolute" && (!l || l->episodes < 1)) return base::fail(unknownChoice("numbering"));
    w.reading = u.reading;
  }
  return w;
}

base::Result<void> writeUpdate(App& app, int64_t title, int64_t cut, const LayoutWrites& w) {
  // The layouts go to the cut's row and the rest to the title's; one transaction keeps a failed
  // statement from leaving the two half changed.
  return inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (w.layouts)
      if (auto r = tx.exec("UPDATE cuts SET layout = ?, layouts_offered = ? WHERE id = ?", w.layouts->first,
                           w.layouts->second, cut);
          !r)
        return base::fail(r.error());
    if (w.identCut)
      if (auto r = tx.exec("UPDATE works SET ident_cut = ? WHERE id = ?", *w.identCut, title); !r)
        return base::fail(r.error());
    if (w.identVersion)
      if (auto r = tx.exec("UPDATE works SET ident_version = ? WHERE id = ?", *w.identVersion, title); !r)
        return base::fail(r.error());
    if (w.reading)
      if (auto r = tx.exec("UPDATE works SET ep_order = ? WHERE id = ?", *w.reading, title); !r)
        return base::fail(r.error());
    return {};
  });
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const LayoutsView& v) {
  j = nlohmann::ordered_json{{"cut", v.cut},          {"own", v.own},
                             {"chosen", v.chosen},    {"reading", v.reading},
                             {"ident_cut", v.identCut}, {"ident_version", v.identVersion},
                             {"offered", v.offered}};
  // Set even when there are no layouts, so the client finds a list in each answer.
  j["layouts"] = nlohmann::ordered_json::array();
  if (v.layouts)
    for (const Layout& l : *v.layouts) j["layouts"].push_back(l);
}

base::Result<LayoutsView> layoutsView(App& app, int64_t title) {
  LayoutsView v;
  v.cut = seriesCut(*app.db, title);
  std::string offered;
  // Doubles as the check of the title: one that is no series, or has no cut, yields no row and
  // ends as not found.
  if (!app.db
           ->queryRow("SELECT c.layout, c.layouts_offered FROM cuts c JOIN works w ON w.id = c.title_id "
                      "WHERE c.id = ? AND w.kind = 'series'",
                      v.cut)
           .scan(v.chosen, offered))
    return base::fail(http::errNotFound());
  v.offered = offeredIDs(offered);
  v.own = cutLayout(app, v.cut)->id;
  // The seam may be unset, in which case reading keeps its initial value.
  if (auto& reading = identifyOf(app).seams.adminReading) v.reading = reading(app, title);
  const IdentCutTarget target = identTarget(*app.db, title);
  v.identCut = target.cut;
  v.identVersion = target.master;
  v.layouts = cutLayouts(app, v.cut);
  return v;
}

base::Result<LayoutsUpdate> readLayoutsUpdate(const nlohmann::ordered_json& body) {
  LayoutsUpdate u;
  // All four members are read before the loop looks at the results, so with several wrong ones the
  // first in this order is reported.
  for (auto r : {http::memberInto(body, "enabled", "a list of layout ids", u.enabled),
                 http::memberInto(body, "reading", "a text", u.reading),
                 http::memberInto(body, "ident_cut", "an integer", u.identCut),
                 http::memberInto(body, "ident_version", "an integer", u.identVersion)})
    if (!r) return base::fail(r.error());
  return u;
}

base::Result<LayoutsView> updateLayouts(App& app, int64_t title, const LayoutsUpdate& u) {
  // The view comes first because it supplies both the layouts to check against and the cut to
  // write to.
  auto v = layoutsView(app, title);
  if (!v) return v;
  auto w = checkUpdate(app, title, *v, u);
  if (!w) return base::fail(w.error());
  if (auto ok = writeUpdate(app, title, v->cut, *w); !ok) return base::fail(ok.error());
  // Done after the write: forgotten earlier, the old layouts could be read and kept again before
  // the new ones were stored.
  forgetKept(app, {layoutPrefix(v->cut)});
  return layoutsView(app, title);
}

}  // namespace brindel::server
