// The chooser page: its files, its JSON API behind the page-only guard, the page view and
// the two moves of the web view (back to the chooser, on to a server).
#include <algorithm>

#include "base/embed.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"
#include "desktop.h"
#include "http/files.h"
#include "http/mux.h"
#include "http/recorder.h"

namespace brindel::embedded {
const base::EmbeddedFS& desktop_ui();
}

namespace brindel::desktop {

using base::Json;

namespace chooser_detail {

// The request's body as a JSON object; anything else reads as an empty object.
Json body(http::Request& r) {
  // Reading stops at 1 MiB. A body that cannot be read and one that is not an object end the same
  // way, so a handler never sees an error from here, only an object without the member it wants.
  auto text = r.readAll(1 << 20);
  if (!text) return Json::object();
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return Json::object();
  return *j;
}

void answer(http::ResponseWriter& w, int status, std::string_view text) {
  http::writeText(w, status, text);
}

void answerJSON(http::ResponseWriter& w, const Json& v) {
  // The header has to be set before writeHeader, which sends the headers along with the status.
  // Failures go through answer instead, as plain text.
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(base::dumpJSON(v) + "\n");
}

// The name is always present; server and detail are left out when empty, so a reader has to take a
// missing member as empty.
Json viewJSON(const View& v) {
  Json j = Json::object();
  j["name"] = v.name;
  if (!v.server.empty()) j["server"] = v.server;
  if (!v.detail.empty()) j["detail"] = v.detail;
  return j;
}

}  // namespace chooser_detail

// Returns the status and text of a refusal, or nullopt to let the request through. GET and HEAD
// pass unchecked, so a route that changes something must not be a GET. An HTML form cannot send
// application/json, so a plain form post ends at 415.
std::optional<std::pair<int, std::string>> pageRefusal(const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return std::nullopt;
  std::string_view ct = r.header("Content-Type");
  // Parameters are cut off first: "Application/JSON; charset=utf-8" becomes "application/json".
  // Without a semicolon, find gives npos and substr keeps the whole value.
  std::string media = base::toLower(base::trimSpace(ct.substr(0, ct.find(';'))));
  if (media != "application/json") return std::pair{415, std::string("JSON only")};
  // A request without Origin passes; one whose Origin does not parse is refused like one from
  // another host.
  if (r.headers.has("Origin")) {
    auto o = base::parseHostURL(r.header("Origin"));
    if (!o || o->host != r.header("Host")) return std::pair{403, std::string("another origin")};
  }
  return std::nullopt;
}

// The routes capture this, so the Desktop has to outlive the handler returned here.
http::Handler Desktop::uiHandler() {
  using namespace chooser_detail;
  // Shared, because the returned closure keeps the mux alive after this function ends.
  auto mux = std::make_shared<http::Mux>();
  mux->route("GET /{path...}", [](http::ResponseWriter& w, http::Request& r) {
    std::string name = r.path == "/" ? "index.html" : r.path.substr(1);
    auto data = embedded::desktop_ui().find(name);
    if (!data || name.find("..") != std::string::npos) {
      answer(w, 404, "404 page not found");
      return;
    }
    auto type = http::contentTypeByExtension(http::extensionOf(name));
    w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
    w.header().set("Content-Length", std::to_string(data->size()));
    w.writeHeader(200);
    if (r.method != "HEAD") (void)w.write(*data);
  });
  mux->route("GET /api/state", [this](http::ResponseWriter& w, http::Request&) { answerJSON(w, stateJSON()); });
  mux->route("GET /api/servers", [this](http::ResponseWriter& w, http::Request& r) {
    Json list = Json::array();
    // Without a find function the answer is an empty array, not an error.
    if (d_.find) {
      for (auto& s : d_.find(r.ctx, std::chrono::milliseconds(1500)))
        list.push_back(Json{{"name", s.name}, {"url", s.url}, {"version", s.version}});
    }
    answerJSON(w, list);
  });
  mux->route("POST /api/host", [this](http::ResponseWriter& w, http::Request& r) {
    bool on = false;
    base::readMember(body(r), "on", on, base::Names::AnyCase);
    // The 200 says only that the switch was handed to go; how hosting fares is read from "local"
    // in /api/state.
    go("hosting switch", [this, on] { setHosting(on); });
    w.writeHeader(200);
  });
  mux->route("POST /api/port", [this](http::ResponseWriter& w, http::Request& r) {
    int port = 0;
    base::readMember(body(r), "port", port, base::Names::AnyCase);
    // A port still at 0 is refused here too; 1024 is the lowest accepted.
    if (port < 1024 || port > 65535) {
      answer(w, 400, "a port from 1024 to 65535");
      return;
    }
    go("port change", [this, port] { setPort(port); });
    w.writeHeader(200);
  });
  mux->route("POST /api/show", [this](http::ResponseWriter& w, http::Request& r) {
    std::string url;
    base::readMember(body(r), "url", url, base::Names::AnyCase);
    // "local" is a keyword rather than an address, so it is handled before serverURLs parses the
    // text.
    if (url == "local") {
      go("show", [this] { showServer("local"); });
      w.writeHeader(200);
      return;
    }
    auto list = serverURLs(url);
    if (!list) {
      answer(w, 400, list.error().message());
      return;
    }
    // Set before the work is handed over, so the page shows the first candidate while the others
    // are tried. It must also stay ahead of the next line, which moves the list away.
    setView("connecting", list->front(), "");
    go("show", [this, l = std::move(*list)] { showChosen(l); });
    w.writeHeader(200);
  });
  mux->route("POST /api/forget", [this](http::ResponseWriter& w, http::Request& r) {
    std::string url;
    base::readMember(body(r), "url", url, base::Names::AnyCase);
    forget(url);
    w.writeHeader(200);
  });
  mux->route("POST /api/continue", [this](http::ResponseWriter& w, http::Request&) {
    auto v = pageView();
    // In any other view this does nothing and still answers 200. goTo runs in the handler itself,
    // so the answer waits for the launch gate.
    if (v.name == "reinstalled") goTo(v.server);
    w.writeHeader(200);
  });
  mux->route("POST /api/retry", [this](http::ResponseWriter& w, http::Request&) {
    go("retry", [this] { retry(); });
    w.writeHeader(200);
  });
  return [mux](http::ResponseWriter& w, http::Request& r) {
    // The guard stands ahead of the mux, so a new route is covered without a check of its own.
    if (auto refused = pageRefusal(r)) {
      chooser_detail::answer(w, refused->first, refused->second);
      return;
    }
    mux->serve(w, r);
  };
}

// Runs a request of the web view through the same ui_ handler, with a recorder in place of a
// connection, then copies the recorded status, headers and body out.
shell::AssetResponse Desktop::serveAsset(const shell::AssetRequest& req) {
  auto r = http::Request::make(req.method, req.target, req.body);
  for (auto& [k, v] : req.headers) r.headers.add(k, v);
  r.remoteAddr = "page";
  // Ties the handlers' work, such as the server search, to the Desktop's own context.
  r.ctx = ctx_;
  http::Recorder w;
  ui_(w, r);
  w.finish();
  shell::AssetResponse out;
  out.status = w.status;
  for (auto& [k, v] : w.sent.fields()) out.headers.emplace_back(k, v);
  out.body = std::move(w.body);
  return out;
}

Json Desktop::stateJSON() {
  using chooser_detail::viewJSON;
  const char* listen = std::getenv("BRINDEL_LISTEN");
  Json j = Json::object();
  bool on;
  {
    // One lock over all the reads, so the view, the hosting state and the saved servers belong to
    // the same moment. The lock is released before lanAddress is called.
    std::lock_guard lk(stateMu_);
    // An empty BRINDEL_LISTEN counts as unset.
    j["fixed"] = listen && *listen;
    j["going"] = going_;
    j["host"] = live_.host;
    j["local"] = viewJSON(hostView_);
    j["os"] = "linux";
    j["port"] = portOf(live_);
    on = hostView_.name == "on";
    Json servers = Json::array();
    for (auto& s : live_.servers) {
      // As the settings file writes a saved server: name and key left out when empty.
      Json o = Json::object();
      if (!s.name.empty()) o["name"] = s.name;
      o["url"] = s.url;
      if (!s.key.empty()) o["key"] = s.key;
      servers.push_back(std::move(o));
    }
    j["servers"] = std::move(servers);
    j["shown"] = live_.shown;
    j["version"] = d_.version;
    j["view"] = viewJSON(pageView_);
  }
  if (on) {
    // Put in its alphabetical place, between "port" and "servers".
    Json ordered = Json::object();
    // Rebuilds the object member by member and slips "self" in just before "servers"; if that key
    // were renamed, "self" would vanish without an error.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "servers") ordered["self"] = lanAddress();
      ordered[it.key()] = it.value();
    }
    j = std::move(ordered);
  }
  return j;
}

// Navigates only when the web view was away from the chooser; a page already there is not
// reloaded. onPage_ is tested and set under one lock, so of two callers at once only one
// navigates.
void Desktop::setView(std::string name, std::string server, std::string detail) {
  bool was;
  {
    std::lock_guard lk(stateMu_);
    pageView_ = View{std::move(name), std::move(server), std::move(detail)};
    was = onPage_;
    onPage_ = true;
  }
  if (!was) navigate("/");
}

// Blocks until the launch gate has fired or the context is done, and shows "going" in the state
// meanwhile. onPage_ stays as it was during the wait, so a setView in that time does not reload a
// chooser that is showing.
void Desktop::goTo(const std::string& url) {
  {
    std::lock_guard lk(stateMu_);
    going_ = true;
  }
  while (!gate_.fired() && !ctx_.done()) gate_.wait(ctx_, std::chrono::seconds(1));
  {
    std::lock_guard lk(stateMu_);
    onPage_ = false;
    going_ = false;
  }
  if (ctx_.done()) return;
  navigate(withAppDesktop(url));
}

void Desktop::playedNow() { gate_.fire(); }

void Desktop::playedAfter(base::Duration d) {
  go("launch gate", [this, d] {
    base::sleep(ctx_, d);
    playedNow();
  });
}

// With hosting wanted but not on, and the local server shown, only startHost runs, and display is
// not called. With another server shown, startHost is handed to go and display follows. Otherwise
// display alone runs.
void Desktop::retry() {
  bool needed, shownLocal;
  {
    std::lock_guard lk(stateMu_);
    needed = live_.host && hostView_.name != "on";
    shownLocal = live_.shown == "local";
  }
  if (needed && shownLocal) {
    startHost();
    return;
  }
  if (needed) go("hosting", [this] { startHost(); });
  display();
}

void Desktop::showChosen(std::vector<std::string> list) {
  // Only the first entry with a name and no port is looked up, and its result goes to the end, as
  // the last candidate: two entries become three. The break matters, since the loop's bound is the
  // list that push_back has just grown.
  for (size_t i = 0; i < list.size(); ++i) {
    auto [name, port] = connectName(list[i]);
    if (name.empty() || !port.empty()) continue;
    auto other = lookup(list[i]);
    if (!other.empty()) list.push_back(other);
    break;
  }
  showServer(reachable(list));
}

}  // namespace brindel::desktop
