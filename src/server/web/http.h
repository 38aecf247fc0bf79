// The server's HTTP side: the handler chain, the guards of JSON routes, the route table,
// the HTTP server with its busy items, listening and the ordered shutdown.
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


// The server put together, declared here for its callers and defined in server/assembly/, the
// room above all others that may include every room's front door (this room includes none
// above it):

// Registers every route: the core ones, then each concern's registrar in the fixed order
// of the route table.
void routes(App& app, http::Mux& mux);

// The web client's handler (the DevWeb folder or the built-in files), and its build name.
http::Handler staticHandler(App& app);
std::string webBuild(App& app);

// The complete handler chain.
http::Handler handler(App& app);
// The busy item of each request and the forgetting of administration reports.
http::Handler holdRequests(App& app, http::Handler next);

// The plain HTTP server on Config.listen (not yet listening), served by the App's I/O threads
// (App::io, made by the first call): the App must outlive the server.
std::unique_ptr<http::Server> httpServer(App& app);
// Serves until Shutdown; logs the listening banner once the encoder detection is over.
base::Result<void> listenAndServe(App& app, http::Server& srv);
// Logs, stops the HTTP server within 3 s, then Close.
void shutdown(App& app, http::Server& srv);

// Logs the listening line.
void logListening(App& app, const std::string& addr);

}  // namespace brindel::server
