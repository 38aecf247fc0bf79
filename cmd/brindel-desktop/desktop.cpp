// The shell's state, its settings file and its window.
#include "desktop.h"

#include <unistd.h>

#include <filesystem>

#include "base/atomicfile.h"
#include "base/fdio.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"

namespace brindel::desktop {

namespace fs = std::filesystem;
using base::Json;

// ---- the settings file ----

std::string encodeSettings(const Settings& s) {
  // Empty and zero values are left out, so default settings give a file with only host in it. mode
  // and server are written only if still set; settings from decodeSettings never have them.
  Json j = Json::object();
  j["host"] = s.host;
  if (s.port != 0) j["port"] = s.port;
  if (!s.servers.empty()) {
    Json list = Json::array();
    for (auto& v : s.servers) {
      Json o = Json::object();
      if (!v.name.empty()) o["name"] = v.name;
      o["url"] = v.url;
      if (!v.key.empty()) o["key"] = v.key;
      list.push_back(std::move(o));
    }
    j["servers"] = std::move(list);
  }
  if (!s.shown.empty()) j["shown"] = s.shown;
  if (s.window) {
    j["window"] = Json{{"X", s.window->X}, {"Y", s.window->Y}, {"Width", s.window->width}, {"Height", s.window->height}};
  }
  if (!s.mode.empty()) j["mode"] = s.mode;
  if (!s.server.empty()) j["server"] = s.server;
  return base::dumpJSONIndent(j, "", "  ");
}

// Never fails: text that does not parse, or is not an object, gives the default settings. A wrong
// entry in servers is skipped and the rest are kept.
Settings decodeSettings(std::string_view text) {
  Settings s;
  auto parsed = base::parseJSON(text);
  if (parsed && parsed->is_object()) {
    const Json& j = *parsed;
    base::readMember(j, "host", s.host, base::Names::AnyCase);
    base::readMember(j, "port", s.port, base::Names::AnyCase);
    if (auto* list = base::findMember(j, "servers", base::Names::AnyCase); list && list->is_array()) {
      for (auto& e : *list) {
        if (!e.is_object()) continue;
        Saved v;
        base::readMember(e, "name", v.name, base::Names::AnyCase);
        base::readMember(e, "url", v.url, base::Names::AnyCase);
        base::readMember(e, "key", v.key, base::Names::AnyCase);
        s.servers.push_back(std::move(v));
      }
    }
    base::readMember(j, "shown", s.shown, base::Names::AnyCase);
    if (auto* w = base::findMember(j, "window", base::Names::AnyCase); w && w->is_object()) {
      shell::Rect r;
      base::readMember(*w, "X", r.X, base::Names::AnyCase);
      base::readMember(*w, "Y", r.Y, base::Names::AnyCase);
      base::readMember(*w, "Width", r.width, base::Names::AnyCase);
      base::readMember(*w, "Height", r.height, base::Names::AnyCase);
      s.window = r;
    }
    base::readMember(j, "mode", s.mode, base::Names::AnyCase);
    base::readMember(j, "server", s.server, base::Names::AnyCase);
  }
  if (s.mode == "host") {
    s.host = true;
    s.shown = "local";
  } else if (s.mode == "client") {
    s.servers = {Saved{"", s.server, ""}};
    s.shown = s.server;
  }
  // Cleared so that the next save leaves them out; otherwise each load would convert again and
  // overwrite the newer members.
  s.mode.clear();
  s.server.clear();
  return s;
}

// ---- the shell ----

Desktop::Desktop(Deps deps) : d_(std::move(deps)) {
  // "fr-FR" gives "fr"; "pt_BR" gives "pt".
  std::string l = base::toLower(d_.lang.empty() ? "en" : d_.lang);
  // Without a separator find gives npos and substr keeps the whole text, so "en" passes both cuts
  // unchanged.
  l = l.substr(0, l.find('-'));
  l = l.substr(0, l.find('_'));
  uiLang_ = l;
  auto [c, cancel] = base::withCancel(base::background());
  ctx_ = c;
  cancel_ = cancel;
  live_ = loadSettings();
  ui_ = uiHandler();
}

// Tasks are ended first, since one of them may be in startHost, and stopHost then takes down what
// it left running.
Desktop::~Desktop() {
  close();
  stopHost();
  if (consoleFd_ >= 0) {
    // The console's output function writes to this descriptor by number, so it is replaced before
    // the close; later text goes to standard error.
    console::setOutput([](std::string_view s) { (void)base::writeAll(2, s); });
    ::close(consoleFd_);
  }
}

void Desktop::attach(shell::Application* app, std::shared_ptr<shell::Window> win, std::shared_ptr<shell::Tray> tray) {
  app_ = app;
  win_ = std::move(win);
  tray_ = std::move(tray);
}

void Desktop::go(std::string name, std::function<void()> fn) { tasks_.go(std::move(name), std::move(fn)); }

std::vector<std::string> Desktop::tasks() { return tasks_.names(); }

size_t Desktop::gateWaiters() { return gate_.waiters(); }

void Desktop::close(base::Duration limit) {
  // Cancelling comes before the wait: tasks sleeping on the context would otherwise use up the
  // whole limit.
  cancel_();
  gate_.fire();  // a goTo still waiting lets go
  tasks_.waitFor(limit);
}

std::string Desktop::settingsPath() const { return (fs::path(d_.configDir) / "desktop.json").string(); }
std::string Desktop::logPath() const { return (fs::path(d_.dataDir) / "brindel.log").string(); }

Settings Desktop::loadSettings() {
  auto text = base::readFile(settingsPath());
  if (!text) return Settings{};
  return decodeSettings(*text);
}

void Desktop::saveSettings() {
  // Held over both the snapshot and the write, so that of two saves at once the later snapshot
  // also reaches the disk last. The state lock covers only the encoding. Callers must not hold the
  // state lock, which is not recursive.
  std::lock_guard save(saveMu_);
  std::string text;
  {
    std::lock_guard lk(stateMu_);
    text = encodeSettings(live_);
  }
  std::error_code ec;
  fs::create_directories(d_.configDir, ec);
  if (ec) return;
  // Written beside the file and moved over it only once whole; failures leave the old file.
  (void)base::writeFileAtomic(settingsPath(), text, 0644);
}

std::string Desktop::bridgeScript() {
  // Existing objects and functions are kept, so running the script twice changes nothing. The
  // posted text must match the one onMessage compares with.
  return std::string("(function(){var n=window.BrindelNative=window.BrindelNative||{};"
                     "if(!n.choose){n.choose=function(){try{") +
         shell::kPostFunction + "('brindel:choose');}catch(e){}};}})();";
}

shell::WindowOptions Desktop::windowOptions(bool background) {
  shell::WindowOptions o;
  o.name = "main";
  o.title = kAppName;
  o.width = 1280;
  o.height = 800;
  o.minWidth = 400;
  o.minHeight = 300;
  o.url = "/";
  o.bgRed = 10;
  o.bgGreen = 10;
  o.bgBlue = 13;
  o.bgAlpha = 255;
  o.startScript = bridgeScript();
  o.hidden = background;
  std::lock_guard lk(stateMu_);
  // Saved bounds count only when both sides reach the minimum size set above: 1280 by 200 is
  // dropped as a whole, and the window opens at 1280 by 800.
  if (live_.window && live_.window->width >= 400 && live_.window->height >= 300) {
    o.bounds = *live_.window;
    o.width = live_.window->width;
    o.height = live_.window->height;
  }
  return o;
}

std::string secondStartText(bool quit, const std::vector<std::string>& set) {
  std::string out = std::string(kAppName) + " already runs for this user: " +
                    (quit ? "it was asked to quit." : "it was asked to bring its window forward.");
  // With two names in set the text ends "A and B of this start are not used."; with one it says
  // "is".
  if (!set.empty())
    out += " It keeps its own data folder and address: " + base::join(set, " and ") + " of this start " +
           (set.size() == 1 ? "is" : "are") + " not used.";
  return out + "\n";
}

void Desktop::secondLaunch(const std::vector<std::string>& args) {
  // Starts at 1 to pass over the program's name. "--quit" counts at any place; other arguments are
  // ignored and the window comes forward.
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--quit") {
      if (app_) app_->quit();
      return;
    }
  }
  show();
}

void Desktop::begin() {
  fillTray();
  go("release check", [this] { lookLatest(); });
  bool host;
  {
    std::lock_guard lk(stateMu_);
    host = live_.host;
  }
  // Runs as a task because startHost can wait for the server until hostDeadline; setHost reports
  // each step and calls display again when the local server is the one shown.
  if (host) go("hosting", [this] { startHost(); });
  // A start in the background (at login) stays in the tray until the user asks.
  display(d_.background);
}

void Desktop::display(bool quiet) {
  Settings s;
  View h;
  {
    // Works on copies with the lock released, because local() takes the same lock and would
    // deadlock under it.
    std::lock_guard lk(stateMu_);
    s = live_;
    h = hostView_;
  }
  if (s.shown == "local" && s.host) {
    if (h.name == "on") {
      // An empty name means startHost has not reported yet, so it counts as starting. Any other
      // name is a failed start, and its window comes forward even when quiet.
      goTo(local());
    } else if (h.name == "starting" || h.name.empty()) {
      setView("starting", "", "");
    } else {
      setView(h.name, "", h.detail);
      show();
    }
    return;
  }
  // "local" gets here only with hosting off, and then the chooser stands in for it.
  if (s.shown.empty() || s.shown == "local") {
    if (quiet) {
      setView("choose", "", "");
    } else {
      manage();
    }
    return;
  }
  connect(s.shown);
}

void Desktop::showServer(const std::string& which) {
  {
    std::lock_guard lk(stateMu_);
    live_.shown = which;
    // Choosing the local server also turns hosting on, and the save below keeps that for the next
    // start.
    if (which == "local") live_.host = true;
  }
  saveSettings();
  fillTray();
  if (which == "local") go("hosting", [this] { startHost(); });
  display();
  show();
}

void Desktop::manage() {
  setView("choose", "", "");
  show();
}

void Desktop::show() {
  if (!win_) return;
  win_->restore();
  win_->show();
  win_->focus();
}

void Desktop::hide() {
  if (!win_ || !app_) return;
  app_->dispatch([this] {
    auto b = win_->bounds();
    {
      // This lock ends before saveSettings, which takes it again.
      std::lock_guard lk(stateMu_);
      live_.window = b;
    }
    saveSettings();
    win_->hide();
  });
}

void Desktop::navigate(const std::string& url) {
  if (win_) win_->setURL(url);
}

void Desktop::onMessage(const std::string& text) {
  if (text == "brindel:choose") {
    manage();
  } else if (text == "brindel:played") {
    playedNow();
  }
}

Settings Desktop::liveSettings() {
  std::lock_guard lk(stateMu_);
  return live_;
}
View Desktop::hostState() {
  std::lock_guard lk(stateMu_);
  return hostView_;
}
View Desktop::pageView() {
  std::lock_guard lk(stateMu_);
  return pageView_;
}
bool Desktop::onPage() {
  std::lock_guard lk(stateMu_);
  return onPage_;
}
bool Desktop::going() {
  std::lock_guard lk(stateMu_);
  return going_;
}
std::optional<Release> Desktop::newest() {
  std::lock_guard lk(stateMu_);
  return newest_;
}
bool Desktop::hosting() {
  std::lock_guard lk(stateMu_);
  // False also when the host view is "on" because another process's server answered: startHost
  // then keeps no server here.
  return hosted_ != nullptr;
}

}  // namespace brindel::desktop
