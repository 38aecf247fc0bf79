// Hosting the server in this process: its listen address, its start with the checks that
// come first, its stop, and the console file it writes to.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/fdio.h"
#include "base/url.h"
#include "console/console.h"
#include "desktop.h"

namespace brindel::desktop {

namespace fs = std::filesystem;

namespace host_detail {

std::string listenEnv() {
  const char* v = std::getenv("BRINDEL_LISTEN");
  return v ? v : "";
}

// Binds and listens on one family's addresses; none when no socket of the family can be made.
std::optional<bool> tryListen(const std::string& host, const std::string& port, int family) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return false;
  std::optional<bool> ok;
  for (auto* ai = res; ai && !ok.value_or(false); ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ok = ::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// Opens and closes a TCP listener on the address, as the server's own listener would:
// ":port" is every address, both families where the machine has IPv6.
bool canListen(const std::string& addr) {
  auto hp = base::splitHostPort(addr);
  if (!hp) return false;
  auto [host, port] = *hp;
  if (port.empty()) return false;
  if (!host.empty()) return tryListen(host, port, AF_UNSPEC).value_or(false);
  if (auto six = tryListen("", port, AF_INET6)) return *six;
  return tryListen("", port, AF_INET).value_or(false);  // a machine without IPv6
}

}  // namespace host_detail

std::string Desktop::listenOf(const Settings& s) {
  if (auto e = host_detail::listenEnv(); !e.empty()) return e;
  return ":" + std::to_string(s.port == 0 ? kDefaultPort : s.port);
}

std::string Desktop::portOf(const Settings& s) {
  auto hp = base::splitHostPort(listenOf(s));
  if (!hp || hp->port.empty()) return std::to_string(kDefaultPort);
  return hp->port;
}

std::string Desktop::hostOf(const Settings& s) {
  auto hp = base::splitHostPort(listenOf(s));
  if (!hp || hp->host == "0.0.0.0" || hp->host == "::") return "";
  return hp->host;
}

std::string Desktop::local() {
  std::lock_guard lk(stateMu_);
  return "http://127.0.0.1:" + portOf(live_);
}

void Desktop::setPort(int port) {
  bool host;
  {
    std::lock_guard lk(stateMu_);
    int stored = port == kDefaultPort ? 0 : port;
    if (stored == live_.port) return;
    live_.port = stored;
    host = live_.host;
  }
  saveSettings();
  if (host) {
    stopHost();
    startHost();
  }
}

void Desktop::setHost(std::string name, std::string server, std::string detail) {
  bool shownLocal;
  {
    std::lock_guard lk(stateMu_);
    hostView_ = View{std::move(name), std::move(server), std::move(detail)};
    shownLocal = live_.shown == "local";
  }
  fillTray();
  if (shownLocal) display();
}

void Desktop::startHost() {
  std::lock_guard host(hostMu_);
  {
    std::lock_guard lk(stateMu_);
    if (hostView_.name == "on") return;
  }
  setHost("starting", "", "");
  if (d_.locateFFmpeg) {
    if (auto r = d_.locateFFmpeg(); !r) {
      setHost("ffmpeg", "", "");
      return;
    }
  }
  std::string listen, port;
  {
    std::lock_guard lk(stateMu_);
    listen = listenOf(live_);
    port = portOf(live_);
  }
  // An address without a port is reported before anything else: the default port the
  // probe would fall back to is not where this server would listen.
  if (auto hp = base::splitHostPort(listen); !hp || hp->port.empty()) {
    setHost("port", "", "");
    return;
  }
  std::string probe = "http://127.0.0.1:" + port;
  if (status(probe)) {
    // A server of this system started by another process already answers here.
    setHost("on", "", "");
    return;
  }
  if (!host_detail::canListen(listen)) {
    setHost("port", "", "");
    return;
  }
  std::shared_ptr<void> held;
  if (d_.holdData) {
    auto h = d_.holdData(d_.dataDir);
    if (!h) {
      setHost("failed", "", h.error().message());
      return;
    }
    held = std::move(*h);
  }
  logTo();
  if (!d_.newServer) {
    setHost("failed", "", "this build cannot host a server");
    return;
  }
  auto made = d_.newServer(HostConfig{d_.dataDir, listen});
  if (!made) {
    setHost("failed", "", made.error().message());
    return;
  }
  std::shared_ptr<HostedServer> srv = std::move(*made);
  auto failed = std::make_shared<base::Chan<base::Error>>(1);
  std::thread serving([srv, failed] {
    auto r = srv->serve();
    if (!r) failed->trySend(r.error());
  });
  auto deadline = std::chrono::steady_clock::now() + d_.hostDeadline;
  for (;;) {
    bool answered = status(probe).has_value();
    if (answered || std::chrono::steady_clock::now() >= deadline) {
      {
        std::lock_guard lk(stateMu_);
        hosted_ = srv;
        dataHold_ = std::move(held);
        serving_ = std::move(serving);
      }
      setHost("on", "", "");
      return;
    }
    if (auto e = failed->tryRecv()) {
      srv->shutdown();
      serving.join();
      setHost("failed", "", e->message());
      return;
    }
    std::this_thread::sleep_for(d_.probeEvery);
  }
}

void Desktop::stopHost() {
  std::lock_guard host(hostMu_);
  std::shared_ptr<HostedServer> srv;
  std::shared_ptr<void> held;
  std::thread serving;
  {
    std::lock_guard lk(stateMu_);
    srv = std::move(hosted_);
    held = std::move(dataHold_);
    serving = std::move(serving_);
    hostView_ = View{};
  }
  if (srv) srv->shutdown();
  if (serving.joinable()) serving.join();
  srv.reset();
  held.reset();  // after the server has let go of the folder
}

void Desktop::setHosting(bool on) {
  bool wasShown;
  {
    std::lock_guard lk(stateMu_);
    live_.host = on;
    wasShown = live_.shown == "local";
    if (!on && wasShown) live_.shown.clear();
  }
  saveSettings();
  if (on) {
    startHost();
    return;
  }
  stopHost();
  fillTray();
  if (wasShown) manage();
}

void Desktop::logTo() {
  auto toStderr = [](std::string_view s) { (void)base::writeAll(2, s); };
  int old;
  {
    std::lock_guard lk(stateMu_);
    old = consoleFd_;
    consoleFd_ = -1;
  }
  if (old >= 0) {
    console::setOutput(toStderr);
    ::close(old);
  }
  auto path = logPath();
  std::error_code ec;
  // The console names users, addresses and requests: the folder (the server's data folder)
  // and both files are the owner's alone, also files an older build left readable.
  fs::path dir = fs::path(path).parent_path();
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
  fs::rename(path, path + ".1", ec);  // the previous run's file; a failure is ignored
  fs::permissions(path + ".1", fs::perms::owner_read | fs::perms::owner_write, ec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  {
    std::lock_guard lk(stateMu_);
    consoleFd_ = fd;
  }
  bool tee = d_.consoleToStdout;
  console::setOutput([fd, tee](std::string_view s) {
    (void)base::writeAll(fd, s);
    if (tee) (void)base::writeAll(1, s);
  });
}

}  // namespace brindel::desktop
