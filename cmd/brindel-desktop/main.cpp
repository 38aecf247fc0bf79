// Brindel's desktop program: a window on the chooser page or a server's web client, a tray
// icon, and the media server hosted in this process. Without a display it hosts the server
// alone, with its console on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/processglobals.h"
#include "desktop.h"
#include "ff/tools.h"
#include "hostserver.h"
#include "lan/lan.h"
#include "platform/desktop.h"
#include "platform/instance.h"
#include "platform/process.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/core/datahold.h"
#include "server/core/runtime.h"
#include "shell/shell.h"

using namespace brindel;

namespace {

// Used both to read and to set the login entry, so the tray's checkbox and its action must go on
// sharing this one id.
constexpr const char* kAutostartID = "brindel";

// Both ways of running start from this set of hooks. The hooks are plain functions, so the desktop
// code reaches the system through them and can be given others.
desktop::Deps makeDeps() {
  desktop::Deps d;
  d.configDir = platform::configDir(desktop::kAppName);
  d.dataDir = server::defaultDataDir();
  d.version = server::versionText();
  d.lang = platform::systemLang();
  // The one runtime of the process: every server it hosts runs on it.
  d.newServer = desktop::hostedServerFactory(std::make_shared<server::Runtime>());
  // The hold's own type is erased to shared_ptr<void>: whoever receives it needs only to keep it
  // alive, and the last copy to go releases it. An error is passed on unchanged.
  d.holdData = [](const std::string& dir) -> base::Result<std::shared_ptr<void>> {
    auto held = server::holdDataFolder(dir);
    if (!held) return base::fail(held.error());
    return std::shared_ptr<void>(std::move(*held));
  };
  d.locateFFmpeg = [] { return ff::Tools{}.locate(""); };
  d.identity = desktop::connectIdentity();
  d.latest = [](const base::Context& ctx) { return latest::latest(ctx); };
  d.find = [](const base::Context& ctx, base::Duration t) { return lan::find(ctx, t); };
  d.addresses = [] { return lan::addresses(); };
  d.openFile = [](const std::string& path) { platform::openFile(path); };
  d.loginEnabled = [] { return platform::loginEnabled(kAutostartID); };
  d.setLogin = [](bool on) {
    (void)platform::setLogin(on, kAutostartID, desktop::kAppName, platform::executablePath());
  };
  return d;
}

// Begins at 1 because args[0] is the program itself. The match is exact, so "--quit=1" does not
// count as "--quit".
bool hasArg(const std::vector<std::string>& args, std::string_view a) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == a) return true;
  return false;
}

// Tells a user who started the program again (from a terminal, perhaps with another data
// folder or address) why nothing new starts.
void tellSecondStart(const std::vector<std::string>& args) {
  // Collects the names of the variables that are set and not empty, never their values.
  std::vector<std::string> set;
  for (const char* v : {"BRINDEL_DATA", "BRINDEL_LISTEN"})
    if (const char* e = std::getenv(v); e && *e) set.emplace_back(v);
  std::fputs(desktop::secondStartText(hasArg(args, "--quit"), set).c_str(), stdout);
  std::fflush(stdout);
}

// Gives an empty text when getcwd fails, for example when the path and its closing null do not fit
// in 4096 bytes.
std::string cwdText() {
  char buf[4096] = {};
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Waits for SIGINT or SIGTERM (blocked in every thread) and runs fn once.
void onStopSignal(sigset_t set, std::function<void()> fn) {
  // Detached because it may wait until the process ends and nothing joins it. fn therefore runs on
  // this thread, not on the one that called onStopSignal.
  std::thread([set, fn = std::move(fn)] {
    int sig = 0;
    sigwait(&set, &sig);
    fn();
  }).detach();
}

// No display: host the server as a start in the background would, without window or tray.
int runHeadless(const std::vector<std::string>& args, sigset_t set) {
  // The instance is acquired before a Desktop exists, so a second start leaves without touching
  // the server of the first.
  auto d = makeDeps();
  d.consoleToStdout = true;
  auto inst = platform::SingleInstance::acquire(d.configDir, "instance", args, cwdText());
  if (!inst) {
    std::fprintf(stderr, "brindel: %s\n", inst.error().message().c_str());
    return 1;
  }
  if (inst->forwarded) tellSecondStart(args);
  // A "--quit" with no instance running also ends here: there is nothing to stop, and starting a
  // server for it would be wrong.
  if (inst->forwarded || hasArg(args, "--quit")) return 0;
  desktop::Desktop desk(std::move(d));
  // A later start's "--quit" becomes a SIGTERM to this process. The signal is blocked in the
  // threads, so one that arrives while startHost still runs stays pending until the sigwait below
  // takes it.
  inst->primary->listen([](std::vector<std::string> a, std::string) {
    if (hasArg(a, "--quit")) ::kill(::getpid(), SIGTERM);
  });
  desk.playedNow();
  desk.startHost();
  auto st = desk.hostState();
  // startHost returns nothing here; its outcome is read from the host state. Any name but "on"
  // ends the program with 1, and a name without its own text falls back to the state's detail.
  if (st.name != "on") {
    std::string why = st.name == "ffmpeg" ? "ffmpeg and ffprobe cannot be found"
                      : st.name == "port" ? "the address " + desktop::Desktop::listenOf(desk.liveSettings()) + " is in use"
                                          : st.detail;
    std::fprintf(stderr, "brindel: the server could not start: %s\n", why.c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&set, &sig);
  desk.stopHost();
  return 0;
}

int runWindow(const std::vector<std::string>& args, sigset_t set) {
  bool background = hasArg(args, "--background");
  auto d = makeDeps();
  d.background = background;
  // Passed without std::move because d.configDir is read again below. desk is declared before the
  // application, so it is destroyed after it and the references held by the callbacks stay valid.
  desktop::Desktop desk(d);
  shell::AppOptions opt;
  opt.name = desktop::kAppName;
  opt.description = "Brindel, your films and series";
  opt.id = desktop::kAppID;
  opt.configDir = d.configDir;
  opt.webviewDir = (std::filesystem::path(d.configDir) / "webview").string();
  opt.assets = [&desk](const shell::AssetRequest& r) { return desk.serveAsset(r); };
  opt.onSecondLaunch = [&desk](std::vector<std::string> a, std::string) { desk.secondLaunch(a); };
  opt.onShutdown = [&desk] { desk.stopHost(); };
  opt.onMessage = [&desk](const std::string& m) { desk.onMessage(m); };
  auto started = shell::newApplication(std::move(opt), args);
  if (!started) {
    std::fprintf(stderr, "brindel: fatal: %s\n", started.error().message().c_str());
    return 1;
  }
  if (started->forwarded) tellSecondStart(args);
  if (started->forwarded || hasArg(args, "--quit")) return 0;
  auto& app = *started->app;
  auto win = app.createWindow(desk.windowOptions(background));
  // The window stores this callback, so a shared pointer in it would make the window keep itself
  // alive.
  std::weak_ptr<shell::Window> weak = win;
  win->onNavigated([weak](const std::string&) {
    if (auto w = weak.lock()) w->runScript(desktop::Desktop::bridgeScript());
  });
  // Closing hides the window; quitting is asked for elsewhere, by the tray menu or a stop signal.
  win->onClosing([&desk] {
    desk.hide();
    return true;
  });
  auto tray = app.createTray();
  // attach comes before makeTray, which returns at once while no tray is set.
  desk.attach(&app, win, tray);
  desk.makeTray();
  if (background) desk.playedNow();
  desk.playedAfter(std::chrono::seconds(4));
  app.onStarted([&desk] { desk.go("start", [&desk] { desk.begin(); }); });
  onStopSignal(set, [&app] { app.quit(); });
  auto r = app.run();
  // Runs before the result is looked at, so a failed run closes the desktop too.
  desk.close();
  if (!r) {
    std::fprintf(stderr, "brindel: fatal: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  base::ignoreBrokenPipes();
  // Blocked signals wait for sigwait instead of ending the process: on the main thread in
  // runHeadless, on a thread of its own in runWindow.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts: every thread inherits it
  if (!shell::haveDisplay()) return runHeadless(args, set);
  return runWindow(args, set);
}
