#include "server/remote/routes.h"

#include "base/jsonvalue.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "server/remote/connect.h"
#include "server/remote/network.h"

namespace brindel::server {

namespace {

using base::Json;

constexpr const char* kNotFromHome = "Choose the local network only from a device at home: from here, you would lose access.";

// The remote-access status while remote access is not built into this server: off.
Json connectOff() { return Json{{"on", false}}; }

Json networkView(App& app, http::Request& r) {
  auto state = net::https(app);
  Json j = Json::object();
  j["settings"] = net::toJSON(net::load(app));
  j["https_running"] = state.serving;
  j["https_error"] = state.error;
  j["listen"] = app.cfg.listen;
  j["detected"] = publicBase(app, r);
  j["connect"] = connectOff();
  return j;
}

base::Result<Json> putNetwork(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  net::Settings s;
  if (auto read = net::fromJSON(*body, s); !read) return base::fail(read.error());
  if (auto checked = net::normalize(app, s); !checked) return base::fail(checked.error());
  if (s.localOnly && !http::isLocal(http::clientIP(r, app.origin->proxies)))
    return base::fail(http::errStatus(409, kNotFromHome));
  if (auto saved = net::save(app, s); !saved) return base::fail(http::errStatus(400, saved.error().message()));
  return net::toJSON(net::load(app));
}

}  // namespace

void apiNetwork(App& app, http::Mux& mux, AdminRoute adminRoute) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/network", [a](http::Request& r) -> base::Result<Json> { return networkView(*a, r); });
  adminRoute(mux, "PUT /api/admin/network", [a](http::Request& r) { return putNetwork(*a, r); });
  mux.route("GET /api/connect/probe", [a](http::ResponseWriter& w, http::Request& r) { ProbeHandler(*a, w, r); });
  mux.route("GET /api/connect/identity", [a](http::ResponseWriter& w, http::Request& r) { IdentityHandler(*a, w, r); });
}

}  // namespace brindel::server
