#include "server/remote/routes.h"

#include "http/mux.h"
#include "server/core/app.h"
#include "server/remote/connect.h"

namespace brindel::server {

void apiNetwork(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /api/connect/probe", [a](http::ResponseWriter& w, http::Request& r) { ProbeHandler(*a->db, w, r); });
  mux.route("GET /api/connect/identity",
            [a](http::ResponseWriter& w, http::Request& r) { IdentityHandler(*a->db, w, r); });
}

}  // namespace brindel::server
