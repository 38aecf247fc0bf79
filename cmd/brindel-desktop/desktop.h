// The desktop shell: the settings file, hosting the server in this process, saved servers
// and connecting to them, the chooser page's local API, the tray menu and the release check.
// The window shell and the outside services it needs come in through Deps, so that all of
// it runs without a display in tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/taskgroup.h"
#include "http/server.h"
#include "lan/lan.h"
#include "latest/latest.h"
#include "naming.h"
#include "shell/shell.h"

namespace brindel::desktop {

using base::Result;

// ---- the settings file ----

struct Saved {
  std::string name;  // the name the server gave in its status answer
  std::string url;   // the address the shell connects to
  std::string key;   // the identity key last proven for its name
  bool operator==(const Saved&) const = default;
};

struct Settings {
  bool host = false;
  int port = 0;  // 0 stands for 7575
  std::vector<Saved> servers;
  std::string shown;  // "local", a server's URL, or empty for the chooser
  std::optional<shell::Rect> window;
  std::string mode;    // older member, read once
  std::string server;  // older member, read once
  bool operator==(const Settings&) const = default;
};

// The file's text: members in order, empty ones left out, indented by two spaces.
std::string encodeSettings(const Settings& s);
// Reads the file's text (members matched without regard to case; what cannot be read keeps
// its default) and converts the older members.
Settings decodeSettings(std::string_view text);

struct View {
  std::string name, server, detail;
  bool operator==(const View&) const = default;
};

// ---- seams to the server and the outside ----

// The server hosted in this process, once built and started.
class HostedServer {
 public:
  virtual ~HostedServer() = default;
  // Serves until shutdown; returns ok after a shutdown, an error when serving failed.
  virtual Result<void> serve() = 0;
  // Shuts the server down and waits for it (the server's own time limits apply).
  virtual void shutdown() = 0;
};
struct HostConfig {
  std::string dataDir;
  std::string listen;
};
// Builds and starts a server (New, then Start and HTTPServer); New's failure is returned.
using ServerFactory = std::function<Result<std::unique_ptr<HostedServer>>(const HostConfig&)>;

// A published release of the program (the maker's manifest).
using Release = latest::Info;

struct Deps {
  std::string configDir;  // holds desktop.json and the web view's data
  std::string dataDir;    // the hosted server's data folder
  std::string version;    // the program's version text; "dev" for a development build
  std::string lang;       // the user's locale name ("fr-FR")
  ServerFactory newServer;
  // Holds the data folder for this process before the start writes anything there (the
  // console's file included); its refusal (another server holds the folder) is the start's
  // failure. Empty: nothing is held here.
  std::function<Result<std::shared_ptr<void>>(const std::string& dataDir)> holdData;
  std::function<Result<void>()> locateFFmpeg;
  Identity identity;
  std::function<Result<Release>(const base::Context&)> latest;
  std::function<std::vector<lan::Server>(const base::Context&, base::Duration)> find;
  std::function<std::vector<std::string>()> addresses;
  std::function<void(const std::string&)> openFile;
  // The GET of servers' status and of the naming service (base::httpGet when empty).
  std::function<Result<base::HttpResponse>(const std::string& url, base::Duration timeout, const base::Context&)> get;
  std::function<bool()> loginEnabled;
  std::function<void(bool)> setLogin;
  // Started with "--background": the start shows nothing by itself.
  bool background = false;
  // Also writes the hosted server's console to standard output (a machine without display).
  bool consoleToStdout = false;
  // Durations of the start's waiting, shortened in tests.
  base::Duration hostDeadline = std::chrono::seconds(15);
  base::Duration probeEvery = std::chrono::milliseconds(50);
  base::Duration releaseEvery = std::chrono::hours(24);
};

// The program's own texts.
inline constexpr const char* kAppName = "Brindel";
inline constexpr const char* kAppID = "app.brindel.desktop";
inline constexpr int kDefaultPort = 7575;

// What the user typed, as candidate addresses in the order to try; "no address" or
// "not an address: %s".
Result<std::vector<std::string>> serverURLs(std::string_view typed);
// The server name and port when the URL's host is a single label in the naming zone.
std::pair<std::string, std::string> connectName(std::string_view url);
// The server name of the URL's host in either form of the zone; empty otherwise.
std::string serverName(std::string_view url);
// "{server}" and the rest: the URL with its query parameter app set to "desktop".
std::string withAppDesktop(const std::string& url);
// The outcome of the chooser guard for a request (empty when it passes).
std::optional<std::pair<int, std::string>> pageRefusal(const http::Request& r);
// What a start that found the program already running for this user prints before it ends
// (status 0): that it runs, what was asked of it (to quit, or to show its window), and the
// variables of this start (of those named in `set`) that the running instance does not take.
std::string secondStartText(bool quit, const std::vector<std::string>& set);

class Desktop {
 public:
  explicit Desktop(Deps deps);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The window shell's handles (none without a display).
  void attach(shell::Application* app, std::shared_ptr<shell::Window> win, std::shared_ptr<shell::Tray> tray);

  // ---- settings and window (3.101) ----
  Settings loadSettings();
  void saveSettings();
  std::string settingsPath() const;
  std::string logPath() const;
  shell::WindowOptions windowOptions(bool background);
  void secondLaunch(const std::vector<std::string>& args);
  void begin();
  void display() { display(false); }
  // quiet: the chooser is set but the window is not brought forward.
  void display(bool quiet);
  void showServer(const std::string& which);
  void manage();
  void show();
  void hide();
  void navigate(const std::string& url);
  void onMessage(const std::string& text);
  static std::string bridgeScript();
  void makeTray();

  // ---- hosting (3.102) ----
  static std::string listenOf(const Settings& s);
  static std::string portOf(const Settings& s);
  // The host of listenOf: empty when the server listens on every address.
  static std::string hostOf(const Settings& s);
  std::string local();
  void setPort(int port);
  void startHost();
  void stopHost();
  void setHost(std::string name, std::string server, std::string detail);
  void setHosting(bool on);
  void logTo();

  // ---- servers (3.103) ----
  std::string reachable(const std::vector<std::string>& urls);
  Result<std::string> status(const std::string& url);
  Result<base::HttpResponse> fetch(const std::string& url, base::Duration timeout);
  std::string lookup(const std::string& url);
  Result<Server> connectServer(const std::string& name);
  Result<std::string> proven(const std::string& url);
  // The proven key and the outcome (none, errOther, errReinstalled, errUnlisted or a failure).
  std::pair<std::string, std::optional<base::Error>> provenAt(const std::string& url, const std::string& name);
  void connect(const std::string& url);
  void keep(const std::string& asked, const std::string& inUse, const std::string& name, const std::string& key);
  void forget(const std::string& url);
  // The address the hosted server answers on for others: on the home network when it listens
  // on every address, else the one address it listens on (the loop-back one included).
  std::string lanAddress();

  // ---- chooser page (3.104) ----
  http::Handler uiHandler();
  // The handler as the window shell's asset handler.
  shell::AssetResponse serveAsset(const shell::AssetRequest& req);
  base::Json stateJSON();
  void setView(std::string name, std::string server, std::string detail);
  void goTo(const std::string& url);
  void playedNow();
  // Opens the launch gate after the time, whatever happens meanwhile.
  void playedAfter(base::Duration d);
  void retry();
  void showChosen(std::vector<std::string> candidates);

  // ---- tray and release (3.105, 3.106) ----
  std::string tr(std::string_view english, std::string_view value = {}) const;
  std::vector<shell::MenuItem> trayMenu();
  void fillTray();
  void lookLatest();

  // A task of the shell's own (joined at the end).
  void go(std::string name, std::function<void()> fn);
  // Ends the shell's tasks' waits (the release check's sleep) and waits for them.
  void close(base::Duration limit = std::chrono::seconds(20));

  // For tests and the program.
  Settings liveSettings();
  View hostState();
  View pageView();
  bool onPage();
  bool going();
  std::optional<Release> newest();
  std::vector<std::string> tasks();  // the names of the shell's tasks still running
  size_t gateWaiters();              // the threads waiting at the launch gate
  bool hosting();  // a hosted server of this process exists
  const Deps& deps() const { return d_; }
  std::string uiLang() const { return uiLang_; }

 private:
  Deps d_;
  std::string uiLang_;

  std::mutex stateMu_;  // the state lock
  Settings live_;
  View hostView_;
  View pageView_;
  bool onPage_ = true;
  bool going_ = false;
  std::shared_ptr<HostedServer> hosted_;
  std::shared_ptr<void> dataHold_;  // while a server is hosted here
  std::thread serving_;
  std::optional<Release> newest_;
  int consoleFd_ = -1;

  std::mutex hostMu_;  // the host lock
  std::mutex saveMu_;  // the save lock
  std::mutex trayMu_;  // the tray lock

  base::Signal gate_;  // the launch gate
  shell::Application* app_ = nullptr;
  std::shared_ptr<shell::Window> win_;
  std::shared_ptr<shell::Tray> tray_;

  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  http::Handler ui_;
};

}  // namespace brindel::desktop
