// The desktop window shell: one application with a single-instance lock, native windows
// whose whole content is a web view, a tray icon with a menu, the clipboard and the
// system's browser. The interface holds no toolkit types, so that another platform's
// implementation can sit beside the GTK one.
//
// Threads: the toolkit runs on the thread that calls run() (the main thread). Every
// operation of Window, Tray and Application may be called from any thread: the ones that
// touch the toolkit post their work to the main thread and return at once, except where a
// comment says they wait.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindel::shell {

struct Rect {
  int X = 0, Y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// A request of the web view's internal origin ("brindel://app/..."), handed to the asset
// handler on a thread of the shell's own (never the main thread).
struct AssetRequest {
  std::string method;   // "GET", "POST"
  std::string target;   // the path with its query: "/api/state?x=1"
  std::vector<std::pair<std::string, std::string>> headers;  // Host is the origin's host
  std::string body;
};
struct AssetResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// Added to every page before its own scripts: window.brindelShell.post(text) sends a text
// message to the host (the raw message handler).
inline constexpr const char* kPostFunction = "window.brindelShell.post";

struct WindowOptions {
  std::string name = "main";
  std::string title;
  int width = 1280, height = 800;
  int minWidth = 0, minHeight = 0;
  std::string url = "/";  // absolute, or a path of the internal origin
  uint8_t bgRed = 255, bgGreen = 255, bgBlue = 255, bgAlpha = 255;
  std::string startScript;  // run in every page at its start
  bool hidden = false;
  std::optional<Rect> bounds;  // position and size; none: the toolkit's placement
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  // Restores a minimised window (no-op when it is not).
  virtual void restore() = 0;
  // These wait for the main thread (do not call them from it while it waits on you).
  virtual bool minimised() = 0;
  virtual Rect bounds() = 0;
  virtual bool visible() = 0;
  // The URL being shown (waits for the main thread).
  virtual std::string url() = 0;

  virtual void setURL(const std::string& url) = 0;
  virtual void runScript(const std::string& js) = 0;

  // Runs on the main thread after every completed navigation.
  virtual void onNavigated(std::function<void(const std::string& url)> fn) = 0;
  // Runs on the main thread when the user closes the window; true cancels the close.
  virtual void onClosing(std::function<bool()> fn) = 0;
};

struct MenuItem {
  enum class Kind { Text, Checkbox, Separator };
  Kind kind = Kind::Text;
  std::string label;
  bool checked = false;   // checkbox: its mark
  bool disabled = false;  // shown, not choosable
  // The entry a click on the icon stands for, where the tray has no click of its own.
  bool primary = false;
  // Runs on the main thread; a checkbox's mark is already flipped and passed in.
  std::function<void(bool checked)> onClick;

  static MenuItem text(std::string label, std::function<void(bool)> fn = {}) {
    MenuItem m;
    m.label = std::move(label);
    m.onClick = std::move(fn);
    return m;
  }
  static MenuItem checkbox(std::string label, bool on, std::function<void(bool)> fn) {
    MenuItem m;
    m.kind = Kind::Checkbox;
    m.label = std::move(label);
    m.checked = on;
    m.onClick = std::move(fn);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::Separator;
    return m;
  }
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void setIcon(std::string png) = 0;
  virtual void setTooltip(std::string text) = 0;
  // A click on the icon. Trays without a click event of their own (AppIndicator) use the
  // menu's primary entry instead, on the middle click.
  virtual void onClick(std::function<void()> fn) = 0;
  // Replaces every item of the tray's menu.
  virtual void setMenu(std::vector<MenuItem> items) = 0;
};

struct AppOptions {
  std::string name;         // "Brindel"
  std::string description;
  std::string id;           // reverse-domain identifier: names the lock, the socket, the profile
  std::string configDir;    // holds the single-instance lock and socket
  std::string webviewDir;   // the web view's own data (cookies, storage)
  AssetHandler assets;
  // A second start of the program while this one runs: its arguments (program name first)
  // and working folder. Runs on a thread of the shell.
  std::function<void(std::vector<std::string> args, std::string cwd)> onSecondLaunch;
  // Runs once when the application quits, on the main thread, before run() returns.
  std::function<void()> onShutdown;
  // A text message posted by a page (kPostFunction). Runs on the main thread.
  std::function<void(const std::string&)> onMessage;
};

class Application {
 public:
  virtual ~Application() = default;
  virtual std::shared_ptr<Window> createWindow(const WindowOptions& opt) = 0;
  virtual std::shared_ptr<Tray> createTray() = 0;
  // Runs once on the main thread when run() has started the toolkit's loop.
  virtual void onStarted(std::function<void()> fn) = 0;
  // Runs the toolkit's loop until quit(); the shutdown step runs before it returns.
  virtual base::Result<void> run() = 0;
  virtual void quit() = 0;
  // Runs fn on the main thread without waiting.
  virtual void dispatch(std::function<void()> fn) = 0;
  virtual void setClipboard(std::string text) = 0;
  virtual void openBrowser(std::string url) = 0;
};

// What starting the application gave: the application, or the news that another
// instance runs and was handed this start (the process should end with status 0).
struct Started {
  std::unique_ptr<Application> app;
  bool forwarded = false;
};

// The GTK implementation. args are the process's arguments (program name first).
base::Result<Started> newApplication(AppOptions opt, const std::vector<std::string>& args);

// True when a display can be opened (DISPLAY or WAYLAND_DISPLAY is set).
bool haveDisplay();

}  // namespace brindel::shell
