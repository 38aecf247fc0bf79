// The route table's helpers: what the session lookup tells the guards, the guards of JSON
// routes, and the busy item of each request. The route table, the handler chain and the HTTP
// server that use them are assembly's (assembly/server.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/server.h"
#include "server/core/chain.h"

namespace brindel::server {

class App;

// What the session lookup tells the guards below about a request's user, attached with the
// user itself (accounts/users.h's setRequestUser); none for a request without a signed-in user.
struct RequestAccess {
  bool admin = false;            // an administrator account acting as itself
  bool profile = false;          // a profile acts
  bool choosingProfile = false;  // the account must still choose a profile
};
void setRequestAccess(http::Request& r, RequestAccess a);
const RequestAccess* requestAccess(const http::Request& r);

// Admits only a signed-in user who passes the cross-site rule.
http::Handler requireUser(http::Handler h);
// Admits only an administrator account (inside requireUser).
http::Handler requireAdmin(http::Handler h);
// Refuses a request made as a profile (inside requireUser).
http::Handler requireAccount(http::Handler h);
// Registers an administrator's JSON route: requireUser, requireAdmin and the JSON adapter.
void adminRoute(http::Mux& mux, std::string_view pattern, http::JsonFunc fn);
// The same for a route that writes its JSON text itself (http::textHandler).
void adminTextRoute(http::Mux& mux, std::string_view pattern, http::JsonTextFunc fn);

// The busy item of each request, its lines logged as the App (whichever thread runs it), and
// the forgetting of administration reports.
http::Handler holdRequests(App& app, http::Handler next);

}  // namespace brindel::server
