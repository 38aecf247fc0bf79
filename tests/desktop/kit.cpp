/*
 * Gives the shell's tests a Desktop that runs on fakes. Rig fills a Deps with fixed answers and
 * temporary folders, lets the test change it, and only then builds the shell and attaches the fake
 * window and tray. TempDir owns the folders, statusHandler plays a server behind a FakeHTTP, and
 * labels turns a menu into strings to compare.
 */
#include "kit.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "base/jsonvalue.h"

namespace brindel::desktop::testkit {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  dir_ = fs::temp_directory_path() / ("brindel-desktop-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(dir_);
}
TempDir::~TempDir() {
  // With an error code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

http::Handler statusHandler(std::string name, std::string version) {
  return [name, version](http::ResponseWriter& w, http::Request& r) {
    if (r.path != "/api/status") {
      http::writeText(w, 404, "404 page not found");
      return;
    }
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    (void)w.write(base::dumpJSON(base::Json{{"version", version}, {"name", name}}));
  };
}

Rig::Rig(std::function<void(Deps&)> tweak, std::string settingsJSON) {
  Deps d;
  d.configDir = configDir();
  d.dataDir = dataDir();
  d.version = "1.0.0";
  d.lang = "en-US";
  d.locateFFmpeg = [] { return base::Result<void>{}; };
  d.addresses = [] { return std::vector<std::string>{"192.0.2.7"}; };
  d.hostDeadline = std::chrono::seconds(3);
  if (tweak) tweak(d);
  // After the tweak, so that a changed configDir is followed, and before Desktop is built on it.
  if (!settingsJSON.empty()) {
    fs::create_directories(d.configDir);
    FILE* f = std::fopen((fs::path(d.configDir) / "desktop.json").c_str(), "w");
    std::fwrite(settingsJSON.data(), 1, settingsJSON.size(), f);
    std::fclose(f);
  }
  desk = std::make_unique<Desktop>(std::move(d));
  desk->attach(&app, win, tray);
  desk->playedNow();
}
// The shell goes first, while the fakes and folders it was given still exist.
Rig::~Rig() { desk.reset(); }

std::vector<std::string> labels(const std::vector<shell::MenuItem>& m) {
  std::vector<std::string> out;
  for (auto& i : m) {
    if (i.kind == shell::MenuItem::Kind::Separator) {
      out.push_back("---");
      continue;
    }
    std::string s;
    if (i.kind == shell::MenuItem::Kind::Checkbox) s = i.checked ? "[x] " : "[ ] ";
    s += i.label;
    if (i.disabled) s += " (disabled)";
    out.push_back(s);
  }
  return out;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads back which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

}  // namespace brindel::desktop::testkit
