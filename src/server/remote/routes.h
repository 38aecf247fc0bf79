// The remote-access room's route registrar that the route table calls.
#pragma once

#include <string_view>

#include "http/api.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// Registers an administrator's JSON route (requireUser, requireAdmin and the JSON adapter):
// the route table's, which sits above this room.
using AdminRoute = void (*)(http::Mux& mux, std::string_view pattern, http::JsonFunc fn);

// The network routes, GET and PUT /api/admin/network, and the nine remote-access routes under
// /api/admin/connect, each answering the remote-access status right after its operation, for
// administrators; and the two public
// ones, GET /api/connect/probe and GET /api/connect/identity, answered to anyone without
// sign-in, role or body reader.
void apiNetwork(App& app, http::Mux& mux, AdminRoute adminRoute);

}  // namespace brindel::server
