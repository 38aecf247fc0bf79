// The routes of the cuts, their versions and the episode layouts: the administrator's
// changes, each answered with the title's AdminWork read afterwards, and the viewer's own
// choice of cut and layout of a title.
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "server/accounts/users.h"
#include "server/catalog/admin_works.h"
#include "server/library/cutedits.h"
#include "server/catalog/detail/cuts.h"
#include "server/catalog/detail/layoutsadmin.h"
#include "server/catalog/detail/viewercuts.h"
#include "server/catalog/routes.h"
#include "server/core/app.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using Out = base::Result<base::Json>;

// The title's AdminWork after a change that answered the title, or the change's error.
Out workAfter(App& app, const base::Result<int64_t>& title) {
  // The title is dereferenced only after this test, so a refused change answers its own error and
  // no AdminWork is read.
  if (!title) return base::fail(title.error());
  auto w = adminWork(app, *title);
  if (!w) return base::fail(w.error());
  return base::Json(*w);
}

// The body's member of that name, required of the body (null and absent read as empty).
template <class T>
base::Result<T> bodyMember(http::Request& r, const char* key, const char* what) {
  // The whole body is read for this one member, so a handler that needs several members calls
  // readJSON itself and picks them from the parsed body.
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto v = http::memberOf<T>(*body, key, what);
  if (!v) return base::fail(v.error());
  // An absent name becomes an empty text, an absent list an empty list and an absent number 0. A
  // body {} sent to create a cut therefore passes here and is refused by newOwnCut with "a cut
  // needs a name".
  return v->value_or(T{});
}

}  // namespace

// The handlers copy the pointer to the App, not the App, so the App must outlive the mux that
// holds them.
void apiCuts(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/works/{id}/cuts", [a](http::Request& r) -> Out {
    auto name = bodyMember<std::string>(r, "name", "a text");
    if (!name) return base::fail(name.error());
    const int64_t title = http::pathID(r, "id");
    auto cut = newOwnCut(*a, title, *name);
    if (!cut) return base::fail(cut.error());
    // newOwnCut answers the id of the cut, not of the title, so the title from the path is what
    // workAfter gets.
    return workAfter(*a, title);
  });
  adminRoute(mux, "PUT /api/admin/works/{id}/cuts/order", [a](http::Request& r) -> Out {
    auto ids = bodyMember<std::vector<int64_t>>(r, "ids", "a list of cut ids");
    if (!ids) return base::fail(ids.error());
    const int64_t title = http::pathID(r, "id");
    if (auto ok = orderCuts(*a, title, *ids); !ok) return base::fail(ok.error());
    return workAfter(*a, title);
  });
  adminRoute(mux, "PATCH /api/admin/cuts/{id}", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    // The patch is parsed completely before patchCut writes, so a member of the wrong type changes
    // nothing.
    auto p = readCutPatch(*body);
    if (!p) return base::fail(p.error());
    return workAfter(*a, patchCut(*a, http::pathID(r, "id"), *p));
  });
  // The cut's row is gone once the change succeeds, so the title has to come from deleteCut itself
  // and cannot be looked up here afterwards.
  adminRoute(mux, "DELETE /api/admin/cuts/{id}",
             [a](http::Request& r) -> Out { return workAfter(*a, deleteCut(*a, http::pathID(r, "id"))); });
  adminRoute(mux, "POST /api/admin/cuts/{id}/seasons",
             [a](http::Request& r) -> Out { return workAfter(*a, addCutSeason(*a, http::pathID(r, "id"))); });
  adminRoute(mux, "DELETE /api/admin/cuts/{id}/seasons/{n}", [a](http::Request& r) -> Out {
    return workAfter(*a, deleteCutSeason(*a, http::pathID(r, "id"), http::pathID(r, "n")));
  });
  adminRoute(mux, "PUT /api/admin/cuts/{id}/episodes/order", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    std::optional<int64_t> season;
    std::optional<std::vector<int64_t>> ids;
    // Both reads are done while the braced list is built, before the loop starts; when both
    // members are wrong, the error of "season" is the one answered.
    for (auto m : {http::memberInto(*body, "season", "an integer", season),
                   http::memberInto(*body, "ids", "a list of episode ids", ids)})
      if (!m) return base::fail(m.error());
    // An absent or null season is passed on as 0 and absent ids as an empty list.
    return workAfter(*a, orderCutEpisodes(*a, http::pathID(r, "id"), season.value_or(0), ids.value_or(std::vector<int64_t>{})));
  });
}

void apiVersions(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/cuts/{id}/versions", [a](http::Request& r) -> Out {
    auto name = bodyMember<std::string>(r, "name", "a text");
    if (!name) return base::fail(name.error());
    const int64_t cut = http::pathID(r, "id");
    auto v = newVersion(*a, cut, *name);
    if (!v) return base::fail(v.error());
    // The path holds a cut and newVersion answers a version id, so the title is looked up from the
    // cut.
    return workAfter(*a, overridesTitle(*a, "cuts", cut));
  });
  adminRoute(mux, "PUT /api/admin/cuts/{id}/versions/order", [a](http::Request& r) -> Out {
    auto ids = bodyMember<std::vector<int64_t>>(r, "ids", "a list of master ids");
    if (!ids) return base::fail(ids.error());
    const int64_t cut = http::pathID(r, "id");
    if (auto ok = orderVersions(*a, cut, *ids); !ok) return base::fail(ok.error());
    return workAfter(*a, overridesTitle(*a, "cuts", cut));
  });
  adminRoute(mux, "PATCH /api/admin/versions/{id}", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto p = readVersionPatch(*body);
    if (!p) return base::fail(p.error());
    return workAfter(*a, patchVersion(*a, http::pathID(r, "id"), *p));
  });
  adminRoute(mux, "DELETE /api/admin/versions/{id}",
             [a](http::Request& r) -> Out { return workAfter(*a, deleteVersion(*a, http::pathID(r, "id"))); });
}

void apiLayouts(App& app, http::Mux& mux) {
  App* a = &app;
  // The handler dereferences currentUser without a test, so the route must stay wrapped in
  // requireUser.
  mux.route("PUT /api/works/{id}/layout", requireUser(http::handler([a](http::Request& r) -> Out {
              auto layout = bodyMember<std::string>(r, "layout", "a text");
              if (!layout) return base::fail(layout.error());
              if (auto ok = chooseLayout(*a, *currentUser(r), http::pathID(r, "id"), *layout); !ok)
                return base::fail(ok.error());
              return base::Json{{"ok", true}};
            })));
  mux.route("PUT /api/works/{id}/cut", requireUser(http::handler([a](http::Request& r) -> Out {
              // An absent or null "cut" arrives at chooseCut as 0.
              auto cut = bodyMember<int64_t>(r, "cut", "an integer");
              if (!cut) return base::fail(cut.error());
              if (auto ok = chooseCut(*a, *currentUser(r), http::pathID(r, "id"), *cut); !ok)
                return base::fail(ok.error());
              // A viewer gets a bare acknowledgement, since the AdminWork belongs to the
              // administrator's routes.
              return base::Json{{"ok", true}};
            })));
  adminRoute(mux, "GET /api/admin/cuts/{id}/layouts/{layout}", [a](http::Request& r) -> Out {
    const int64_t cut = http::pathID(r, "id");
    // A title of 0 means that no such cut exists; testing it first gives a 404 before the layout
    // name from the path is looked at.
    if (overridesTitle(*a, "cuts", cut) == 0) return base::fail(http::errNotFound());
    auto parts = layoutParts(*a, cut, r.pathValue("layout"));
    if (!parts) return base::fail(parts.error());
    return base::Json(*parts);
  });
  adminRoute(mux, "GET /api/admin/works/{id}/layouts", [a](http::Request& r) -> Out {
    auto v = layoutsView(*a, http::pathID(r, "id"));
    if (!v) return base::fail(v.error());
    return base::Json(*v);
  });
  adminRoute(mux, "PUT /api/admin/works/{id}/layouts", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto u = readLayoutsUpdate(*body);
    if (!u) return base::fail(u.error());
    // updateLayouts already returns the value to answer, so this change does not go through
    // workAfter as the changes of cuts and versions do.
    auto v = updateLayouts(*a, http::pathID(r, "id"), *u);
    if (!v) return base::fail(v.error());
    return base::Json(*v);
  });
}

}  // namespace brindel::server
