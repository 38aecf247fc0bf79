// Remote access's refresh pass, in network namespaces with miniupnpd and the fake naming service
// in "home", each against what it stands on:
// - one full pass with a valid certificate (no renewal; the router cached after a first pass)
//   against the same exchanges made by tools in the same run: `upnpc -e Brindel -a` of the
//   port, `curl -4` PUT of the address and `curl` POST of the probe (the namespace has no
//   global IPv6 address, so neither side sends the IPv6 PUT);
// - an operation (SetConnectPort to the port in use) arriving during a pass against the same
//   on an idle loop: the p99 over 50 runs of each, and the time of one during a pass split into
//   its wait for the cancelled pass to give the refresh lock back and its own work after that.
// Prints the medians, the ratio, both p99s and the split.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fdio.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "server/core/app.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/state.h"
#include "support/benchkit.h"
#include "support/fakeconnect.h"
#include "support/homerouter.h"
#include "support/netns.h"

using namespace brindel;
using testsupport::HomeLan;

namespace {

constexpr int kPort = 7576;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[std::min<size_t>(v.size() - 1, static_cast<size_t>(v.size() * 0.99))];
}

bool storeCertificate(server::App& app, const std::string& fqdn) {
  const auto d = std::filesystem::path(app.cfg.dataDir) / "mk";
  std::filesystem::create_directories(d);
  std::filesystem::create_directories(server::connectDir(app));
  const std::string cmd = "cd " + d.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 60"
                          " -subj /CN=" + fqdn + " -addext subjectAltName=DNS:" + fqdn + ",DNS:*." + fqdn +
                          " -keyout k.pem -out c.pem 2>/dev/null && cat c.pem k.pem > " +
                          server::certFile(app, fqdn);
  return std::system(cmd.c_str()) == 0 && server::loadCertificate(app, fqdn) != base::SysTime{};
}

}  // namespace

int main() {
  HomeLan home;
  if (!home.ready() || !home.startMiniupnpd()) {
    std::printf("pass: no namespaces or no miniupnpd here: %s\n", home.why().c_str());
    return 0;
  }
  auto fake = home.lan().in(HomeLan::kHome, [] { return std::make_unique<testsupport::FakeConnect>(); });
  benchkit::NewApp made("pass-bench");
  server::App& app = *made.app;
  base::Context bg = base::background();
  server::ConnectSettings c;
  c.name = "homer";
  c.token = fake->bind("homer", *server::identityKey(app));
  c.port = kPort;
  c.code = "written";  // no recovery code asked in the runs
  (void)db::setSetting(*app.db, "connect", server::toJSON(c));
  if (!storeCertificate(app, c.fqdn())) {
    std::printf("pass: no certificate made\n");
    return 0;
  }
  console::setOutput([](std::string_view) {});
  auto pass = [&] { home.lan().in(HomeLan::kHome, [&] { server::refresh(app, bg, true); }); };
  pass();  // the router found and cached
  {
    std::lock_guard lk(server::remote_detail::stateOf(app).statusMu);
    const auto& s = server::remote_detail::stateOf(app).status;
    if (s.router != "opened" || s.cert != "ok" || !s.probe) {
      console::setOutput([](std::string_view text) { (void)base::writeAll(2, text); });
      std::printf("pass: not a whole pass (router %s, cert %s, error %s)\n", s.router.c_str(), s.cert.c_str(),
                  s.error.c_str());
      return 0;
    }
  }

  const std::string base = fake->svc.localBase();
  const std::string p = std::to_string(kPort);
  const std::string auth = "Authorization: Bearer " + c.token;
  constexpr int kRuns = 15;
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    pass();
    ours.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    home.upnpc(HomeLan::kHome, {"-e", "Brindel", "-a", home.ip(HomeLan::kHome), p, p, "TCP"});
    testsupport::runIn(home.ns(HomeLan::kHome),
                       {"curl", "-4", "-s", "-o", "/dev/null", "-X", "PUT", "-H", auth, "-H",
                        "Content-Type: application/json", "--data", R"({"port":)" + p + "}", base + "/v1/mine/address"});
    testsupport::runIn(home.ns(HomeLan::kHome),
                       {"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", auth, "-H",
                        "Content-Type: application/json", "--data", R"({"port":)" + p + "}", base + "/v1/mine/probe"});
    theirs.push_back(since(t0));
  }
  const double a = benchkit::median(ours), b = benchkit::median(theirs);

  // SetConnectPort to the port in use, idle and during a pass.
  constexpr int kOps = 50;
  std::vector<double> idle, busy;
  std::string slowest;  // the step running when the slowest operation arrived
  double slowestTook = 0;
  for (int i = 0; i < kOps; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = server::setConnectPort(app, bg, kPort);
    idle.push_back(since(t0));
    if (!r) std::printf("SetConnectPort: %s\n", r.error().message().c_str());
  }
  auto& st = server::remote_detail::stateOf(app);
  // Each operation's time split in two: waiting for the cancelled pass to return, and its own
  // work after that.
  std::vector<double> waited, own;
  int missed = 0;  // passes that ended before an operation could arrive
  for (int i = 0; i < kOps; ++i) {
    {
      std::lock_guard lk(st.statusMu);
      st.status.busy.clear();
    }
    std::atomic<bool> ended{false};
    std::chrono::steady_clock::time_point returned;
    std::thread work([&] {
      home.lan().in(HomeLan::kHome, [&] {
        server::refresh(app, bg, true);
        returned = std::chrono::steady_clock::now();
      });
      ended = true;
    });
    std::string step;
    while (step.empty() && !ended) {
      {
        std::lock_guard lk(st.statusMu);
        step = st.status.busy;
      }
      if (step.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (step.empty()) {
      ++missed;
      work.join();
      continue;
    }
    auto t0 = std::chrono::steady_clock::now();
    (void)server::setConnectPort(app, bg, kPort);
    auto t1 = std::chrono::steady_clock::now();
    work.join();
    busy.push_back(std::chrono::duration<double>(t1 - t0).count());
    waited.push_back(std::max(0.0, std::chrono::duration<double>(returned - t0).count()));
    own.push_back(std::chrono::duration<double>(t1 - std::max(returned, t0)).count());
    if (busy.back() > slowestTook) slowestTook = busy.back(), slowest = step;
  }
  console::setOutput([](std::string_view text) { (void)base::writeAll(2, text); });
  std::printf("full pass (router, address, certificate kept, probe): %.1f ms; upnpc -a + curl PUT + curl POST: %.1f ms;"
              " ratio %.2f (aim <= 1.2)\n",
              a * 1e3, b * 1e3, a / b);
  std::printf("SetConnectPort during a pass: median %.2f ms, p99 %.2f ms; on an idle loop: median %.2f ms, p99 %.2f ms;"
              " p99 ratio %.2f of %d runs (aim <= 2)\n",
              benchkit::median(busy) * 1e3, p99(busy) * 1e3, benchkit::median(idle) * 1e3, p99(idle) * 1e3,
              p99(busy) / p99(idle), kOps);
  std::printf("the slowest (%.2f ms) arrived during the step %s\n", slowestTook * 1e3, slowest.c_str());
  std::printf("during a pass, waiting for the cancelled pass: median %.2f ms, p99 %.2f ms; the operation's own: median"
              " %.2f ms, p99 %.2f ms; %d passes ended before an operation arrived\n",
              benchkit::median(waited) * 1e3, p99(waited) * 1e3, benchkit::median(own) * 1e3, p99(own) * 1e3, missed);
  return 0;
}
