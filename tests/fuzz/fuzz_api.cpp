// libFuzzer target: the server's readers of request bodies and addresses, through the real
// handler chain of a real App on a temporary data folder (made once per run): every route of
// the route table that takes a body (POST, PUT, PATCH, DELETE), asked as nobody, a viewer or an
// administrator. The input is
//   byte 0  the route: the routes below first (the sign-in, the first administrator and the
//           bodies of signed-in users), then the route table's others in their order; 255: a
//           method and target of the fuzzer's own on the first line
//   byte 1  who asks: nobody, a viewer or an administrator (for the routes of the table)
//   rest    the body
// An administrator does not ask the routes that reach outside this machine or start long work
// (torrents, the naming service, imports, indexers, scans, measures, model providers), nor
// the ones that end the fuzzer's own sessions.
// The same bytes also go to the query readers (client capabilities, start positions,
// full-text search words) and the path cleaners. Every answer is a status the chain can
// give, and never a 500: a body is refused with a 4xx, not by a crash. The static files
// come from a small web client folder of the target's own, and no address serves the file
// beside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fspath.h"
#include "http/mux.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/auth.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"
#include "server/ident/tmdbimport.h"
#include "server/playback/playercaps.h"
#include "server/playback/routes.h"
#include "server/web/http.h"

using namespace brindel;

namespace {

constexpr const char* kRoutes[] = {
    "POST /api/auth/login",
    "POST /api/onboarding/admin",
    "PUT /api/works/1/favorite",
    "PUT /api/works/1/cut",
    "PUT /api/works/1/layout",
    "POST /api/progress",
    "POST /api/progress/offline",
    "POST /api/offline/1",
    "POST /api/offline/held",
    "POST /api/track-choice",
    "POST /api/play/1/incident",
    "PUT /api/me/world",
    "POST /api/download/1",
    "PUT /api/admin/offline",
    "PUT /api/admin/server-name",
    "PUT /api/admin/home/settings",
    "PUT /api/onboarding/state",
};
// Parts of a path that an administrator's request does not reach (see above), and the
// routes that would end the target's sessions whoever asks.
constexpr const char* kAdminAvoids[] = {
    "connect", "torrents", "jellyfin", "indexers", "/check", "/ai",  "bandwidth", "sync",    "backups",
    "tracking", "upgrades", "network", "caps/detect", "scan", "speed", "transcribe", "translate", "watch",
    "opensubtitles", "acquisitions", "similar", "releases", "/meta", "/live", "/users", "colorfix", "thumbs",
    "subtitles", "frames", "reidentify", "identify", "jobs", "maintenance", "workers", "delivery", "duplicates",
    "stores", "sources", "tasks", "still", "images/choose",
};
constexpr const char* kEndsSessions[] = {"/api/auth/logout", "/api/me/sessions/logout-others", "/api/profiles/leave",
                                         "/select", "/api/me/password", "/api/me/junior"};

struct Route {
  std::string method, target;
  bool admin = true;  // an administrator may ask it
};

// A target for a pattern: each wildcard segment "1", a rest wildcard "x".
std::string targetOf(std::string_view path) {
  std::string out;
  for (size_t at = 0; at < path.size();) {
    size_t open = path.find('{', at);
    if (open == std::string_view::npos) {
      out += path.substr(at);
      break;
    }
    size_t close = path.find('}', open);
    out += path.substr(at, open - at);
    out += path.substr(open, close - open).ends_with("...") ? "x" : "1";
    at = close + 1;
  }
  return out;
}

bool contains(std::string_view s, std::span<const char* const> words) {
  for (const char* w : words)
    if (s.find(w) != std::string_view::npos) return true;
  return false;
}
// The text of a file beside the web client's folder, which no answer may hold.
constexpr const char* kOutside = "a file outside the web folder";

struct World {
  std::filesystem::path dir;
  std::unique_ptr<server::App> app;
  http::Handler chain;
  std::string viewer, admin;  // session tokens
  std::vector<Route> routes;   // the fixed routes, then the table's others that take a body

  World() {
    // The outside services at a closed port of this machine: nothing a route does leaves it.
    for (const char* k : {"BRINDEL_TMDB_BASE", "BRINDEL_OPENSUBTITLES_BASE", "BRINDEL_MEDIADB_URL", "BRINDEL_SPEEDTEST_BASE"})
      ::setenv(k, "http://127.0.0.1:9", 1);
    dir = std::filesystem::temp_directory_path() / ("brindel-fuzz-api-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    cfg.listen = "127.0.0.1:0";
    // A small web client of its own, so that the static files are served whatever was built.
    cfg.devWeb = (dir / "web").string();
    std::filesystem::create_directories(dir / "web" / "assets");
    std::ofstream(dir / "web" / "index.html") << "<!doctype html><title>Brindel</title>";
    std::ofstream(dir / "web" / "assets" / "app.js") << "console.log(1)";
    std::ofstream(dir / "outside.txt") << kOutside;
    auto a = server::makeNew(cfg);
    if (!a) std::abort();
    app = std::move(*a);
    chain = server::handler(*app);
    auto v = server::createUser(*app, "viewer", "Viewer", "user", "");
    auto ad = server::createUser(*app, "boss", "Boss", "admin", "");
    if (!v || !ad) std::abort();
    auto vt = server::createSession(*app, *v);
    auto at = server::createSession(*app, *ad);
    if (!vt || !at) std::abort();
    viewer = *vt;
    admin = *at;
    for (const char* r : kRoutes) {
      std::string_view route = r;
      routes.push_back({std::string(route.substr(0, route.find(' '))), std::string(route.substr(route.find(' ') + 1))});
    }
    http::Mux table;
    server::routes(*app, table);
    for (const std::string& p : table.patterns()) {
      std::string_view pat = p;
      size_t sp = pat.find(' ');
      if (sp == std::string_view::npos) continue;
      std::string method(pat.substr(0, sp));
      if (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE") continue;
      std::string_view path = pat.substr(sp + 1);
      if (contains(path, kEndsSessions)) continue;
      std::string target = targetOf(path);
      bool known = false;
      for (auto& r : routes) known = known || (r.method == method && r.target == target);
      if (known || routes.size() == 255) continue;
      routes.push_back({method, target, !contains(path, kAdminAvoids)});
    }
  }
};

void readers(std::string_view in) {
  (void)server::parseCaps(in);
  (void)server::ftsQuery(in);
  if (auto s = server::startSeconds(std::string(in)); s && !(*s == *s)) std::abort();  // never NaN
  std::string clean = http::cleanPath(in);
  if (!in.empty() && in[0] == '/' && http::cleanPath(clean) != clean) std::abort();
  (void)base::cleanPath(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World;  // lives for the whole run
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  readers(in);

  std::string method, target, body;
  const bool own = data[0] == 255;
  const Route* route = own ? nullptr : &world->routes[data[0] % world->routes.size()];
  if (route) {
    method = route->method;
    target = route->target;
    body = std::string(in);
  } else {
    // "METHOD target\nbody"
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    body = nl == std::string_view::npos ? "" : std::string(in.substr(nl + 1));
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return 0;
    method = std::string(line.substr(0, sp));
    target = std::string(line.substr(sp + 1));
    if (target.empty() || target[0] != '/') return 0;
  }

  http::Request r = http::Request::make(method, target, body);
  r.remoteAddr = "127.0.0.1:40000";
  r.headers.set("Content-Type", "application/json");
  r.headers.set("X-Brindel", "1");
  // An address of the fuzzer's own is asked by nobody or a viewer only: an administrator's
  // routes scan folders and start work that has no place in a fuzz run.
  switch (data[1] % (route && route->admin ? 3 : 2)) {
    case 1: r.headers.set("Authorization", "Bearer " + world->viewer); break;
    case 2: r.headers.set("Authorization", "Bearer " + world->admin); break;
    default: break;
  }
  r.contentLength = int64_t(body.size());
  http::Recorder w;
  world->chain(w, r);
  w.finish();
  // (An answer may quote the request, so an input holding the text proves nothing.)
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  if (w.body.find(kOutside) != std::string::npos && whole.find(kOutside) == std::string_view::npos) {
    std::fprintf(stderr, "%s %s served a file outside the web folder\n", method.c_str(), target.c_str());
    std::abort();
  }
  // A body or address the server could not read is a 4xx.
  if (w.status < 100 || w.status > 599 || w.status == 500) {
    std::fprintf(stderr, "%s %s answered %d: %s\n", method.c_str(), target.c_str(), w.status, w.body.c_str());
    std::abort();
  }
  return 0;
}
