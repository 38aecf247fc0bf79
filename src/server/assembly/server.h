// The server's HTTP side put together from every room: the route table, the handler chain and
// the HTTP server with its listening and ordered shutdown (assembly/server.cpp). The guards and
// the busy item of each request that these use are the web room's (web/http.h).
//
// Lifetimes: the App must outlive every handler and server made here.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/mux.h"
#include "http/server.h"

namespace brindel::server {

class App;

// Registers every route: the core ones, then each concern's registrar in the fixed order
// of the route table.
void routes(App& app, http::Mux& mux);

// The web client's handler (the DevWeb folder or the built-in files), and its build name.
http::Handler staticHandler(App& app);
std::string webBuild(App& app);

// The complete handler chain.
http::Handler handler(App& app);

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
