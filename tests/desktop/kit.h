// Shared pieces of the shell's tests: temporary folders, fake window shell handles, a
// small HTTP server on 127.0.0.1 with canned answers, and a shell with fakes wired in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "http/server.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeservice.h"

namespace brindel::desktop::testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path() const { return dir_.string(); }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

using testsupport::EnvVar;

class FakeWindow : public shell::Window {
 public:
  void show() override { ++shows; }
  void hide() override { hidden = true; }
  void focus() override {}
  void restore() override {}
  bool minimised() override { return false; }
  shell::Rect bounds() override { return rect; }
  bool visible() override { return !hidden; }
  std::string url() override {
    std::lock_guard lk(mu);
    return urls.empty() ? "/" : urls.back();
  }
  void setURL(const std::string& u) override {
    std::lock_guard lk(mu);
    urls.push_back(u);
  }
  void runScript(const std::string&) override {}
  void onNavigated(std::function<void(const std::string&)>) override {}
  void onClosing(std::function<bool()>) override {}
  std::vector<std::string> navigated() {
    std::lock_guard lk(mu);
    return urls;
  }

  std::mutex mu;
  std::vector<std::string> urls;
  std::atomic<int> shows{0};
  std::atomic<bool> hidden{false};
  shell::Rect rect{10, 20, 1000, 700};
};

class FakeTray : public shell::Tray {
 public:
  void setIcon(std::string) override {}
  void setTooltip(std::string t) override { tooltip = t; }
  void onClick(std::function<void()>) override {}
  void setMenu(std::vector<shell::MenuItem> items) override {
    std::lock_guard lk(mu);
    menu = std::move(items);
  }
  std::vector<shell::MenuItem> items() {
    std::lock_guard lk(mu);
    return menu;
  }
  std::mutex mu;
  std::vector<shell::MenuItem> menu;
  std::string tooltip;
};

class FakeApp : public shell::Application {
 public:
  std::shared_ptr<shell::Window> createWindow(const shell::WindowOptions&) override { return nullptr; }
  std::shared_ptr<shell::Tray> createTray() override { return nullptr; }
  void onStarted(std::function<void()>) override {}
  base::Result<void> run() override { return {}; }
  void quit() override { quits++; }
  void dispatch(std::function<void()> fn) override { fn(); }
  void setClipboard(std::string t) override { clipboard = t; }
  void openBrowser(std::string u) override { opened.push_back(u); }
  std::atomic<int> quits{0};
  std::string clipboard;
  std::vector<std::string> opened;
};

// A fake service on 127.0.0.1 (port 0) whose every request goes to one function.
class FakeHTTP : public testsupport::FakeService {
 public:
  explicit FakeHTTP(http::Handler h) { fallback(std::move(h)); }
};

// A handler that answers GET /api/status with a server's status.
http::Handler statusHandler(std::string name, std::string version = "1.0.0");

// A shell on temporary folders with fake handles; nothing reaches the network but what a
// test points it at.
struct Rig {
  explicit Rig(std::function<void(Deps&)> tweak = {}, std::string settingsJSON = {});
  ~Rig();
  TempDir dir;
  std::shared_ptr<FakeWindow> win = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  FakeApp app;
  std::unique_ptr<Desktop> desk;
  std::string configDir() const { return dir / "config"; }
  std::string dataDir() const { return dir / "data"; }
};

// Labels of a menu, with "---" for separators, "[x] "/"[ ] " before checkboxes and
// " (disabled)" after disabled items.
std::vector<std::string> labels(const std::vector<shell::MenuItem>& m);

using brindel::testsupport::eventually;

// A port on 127.0.0.1 that nothing listens on now.
int freePort();

}  // namespace brindel::desktop::testkit
