/*
 * Turns HTTP requests into calls on the network settings and on remote access, and shapes their
 * JSON answers. apiNetwork registers the routes: those under /api/admin go through the adminRoute
 * it is given, the probe and identity routes straight onto the mux. A change of the network
 * setting is read, normalized, checked against the client's place and saved, in that order.
 * Operations that change remote access and can fail end in after, which answers the current status
 * or the error. The handlers keep a pointer to the App, which must outlive the mux.
 */
#include "server/remote/routes.h"

#include "base/jsonvalue.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/origin.h"
#include "server/core/app.h"
#include "connect/naming.h"
#include "server/remote/detail/connect.h"
#include "server/remote/network.h"

namespace brindel::server {

namespace {

using base::Json;

constexpr const char* kNotFromHome = "Choose the local network only from a device at home: from here, you would lose access.";

Json networkView(App& app, http::Request& r) {
  auto state = net::https(app);
  Json j = Json::object();
  j["settings"] = net::toJSON(net::load(app));
  j["https_running"] = state.serving;
  j["https_error"] = state.error;
  // The member is present only when a next try is planned, so clients must read its absence as
  // none.
  if (state.retry != 0) j["https_retry"] = state.retry;
  j["listen"] = app.cfg.listen;
  // Worked out from this very request: with no public URL set, it follows the Host header the
  // client sent.
  j["detected"] = publicBase(app, r);
  j["connect"] = toJSON(connect(app));
  return j;
}

base::Result<Json> putNetwork(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  // Starts empty, not from the stored record, so a PUT replaces the whole setting. A member left
  // out is stored as empty or false; if it has a default, load fills it in on reading.
  net::Settings s;
  if (auto read = net::fromJSON(*body, s); !read) return base::fail(read.error());
  if (auto checked = net::normalize(app, s); !checked) return base::fail(checked.error());
  // Stands before save, so a refused request leaves the stored setting untouched. The client's
  // address is worked out with the proxies now in force, not with those in s.
  if (s.localOnly && !http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own))
    return base::fail(http::errStatus(409, kNotFromHome));
  // An error here does not prove that nothing changed: save stores the record before it applies
  // it.
  if (auto saved = net::save(app, s); !saved) return base::fail(http::errStatus(400, saved.error().message()));
  // Loaded again so that the answer shows the values in effect, for example ":443" where
  // https_addr was sent empty.
  return net::toJSON(net::load(app));
}

// An operation's failure as the route answers it: status with the message, or the error as it
// is (the adapter's generic 500) when status is 0.
base::Result<Json> after(App& app, base::Result<void> done, int status) {
  if (!done) {
    if (status == 0) return base::fail(done.error());
    return base::fail(http::errStatus(status, done.error().message()));
  }
  return toJSON(connect(app));
}

base::Result<Json> checkName(App& app, http::Request& r) {
  // The three arguments select the remote-access operation of the same name, not this handler.
  auto got = checkName(app, r.ctx, r.pathValue("name"));
  if (!got) return base::fail(http::errStatus(502, got.error().message()));
  return connect::toJSON(connect::Availability{got->name, got->fqdn, got->available, got->reason});
}

base::Result<Json> enable(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  // The results of the two reads are not checked: a member left out reaches enableConnect as an
  // empty string.
  std::string name, code;
  base::readMember(*body, "name", name);
  base::readMember(*body, "code", code);
  return after(app, enableConnect(app, r.ctx, name, code), 400);
}

base::Result<Json> choosePort(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  int port = 0;
  if (auto it = body->find("port"); it != body->end()) {
    if (!it->is_number_integer()) return base::fail(http::errStatus(400, "invalid request: port must be a whole number"));
    const int64_t p = it->get<int64_t>();
    // Bounding the value keeps the cast to int from overflowing. 8443 passes as it is, -1 and
    // 2000000 become 0 just like a missing port, and 70000 still goes through, so judging the
    // range is left to setConnectPort.
    port = p < 0 || p > 1000000 ? 0 : static_cast<int>(p);
  }
  return after(app, setConnectPort(app, r.ctx, port), 400);
}

// The remote-access routes: each answers the status right after its operation.
void connectRoutes(App& app, http::Mux& mux, AdminRoute adminRoute) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/connect", [a](http::Request&) -> base::Result<Json> { return toJSON(connect(*a)); });
  adminRoute(mux, "GET /api/admin/connect/names/{name}", [a](http::Request& r) { return checkName(*a, r); });
  adminRoute(mux, "POST /api/admin/connect", [a](http::Request& r) { return enable(*a, r); });
  adminRoute(mux, "PUT /api/admin/connect/port", [a](http::Request& r) { return choosePort(*a, r); });
  adminRoute(mux, "DELETE /api/admin/connect/port",
             [a](http::Request& r) { return after(*a, freeConnectPort(*a, r.ctx), 400); });
  adminRoute(mux, "POST /api/admin/connect/code",
             [a](http::Request& r) { return after(*a, newConnectCode(*a, r.ctx), 502); });
  adminRoute(mux, "DELETE /api/admin/connect/code",
             [a](http::Request& r) { return after(*a, codeWrittenDown(*a, r.ctx), 0); });
  adminRoute(mux, "POST /api/admin/connect/check", [a](http::Request&) -> base::Result<Json> {
    recheckConnect(*a);
    return toJSON(connect(*a));
  });
  adminRoute(mux, "DELETE /api/admin/connect",
             [a](http::Request& r) { return after(*a, disableConnect(*a, r.ctx), 502); });
}

}  // namespace

void apiNetwork(App& app, http::Mux& mux, AdminRoute adminRoute) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/network", [a](http::Request& r) -> base::Result<Json> { return networkView(*a, r); });
  adminRoute(mux, "PUT /api/admin/network", [a](http::Request& r) { return putNetwork(*a, r); });
  connectRoutes(app, mux, adminRoute);
  // These two handlers get the ResponseWriter and write their own answer, instead of returning
  // JSON as the routes above do.
  mux.route("GET /api/connect/probe", [a](http::ResponseWriter& w, http::Request& r) { probeHandler(*a, w, r); });
  mux.route("GET /api/connect/identity", [a](http::ResponseWriter& w, http::Request& r) { identityHandler(*a, w, r); });
}

}  // namespace brindel::server
