// Remote access's router ports, in network namespaces, each against what it stands on:
// - closeLeft giving back 8 ports left in "connect_router" (the router cached, the port in use
//   kept) against `upnpc -d` of the same 8 ports (upnpc told the router's description, so no
//   discovery either), both in the home namespace against miniupnpd;
// - holdRefresh against a background closeLeft blocked in an exchange that never answers (the
//   scripted router holds its DeletePortMapping): the time until the operation holds the
//   refresh lock, over 50 runs.
// Prints the medians, the ratio and the p99.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/fdio.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "network/upnp.h"
#include "server/core/app.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/router.h"
#include "server/remote/router.h"
#include "support/benchkit.h"
#include "support/homerouter.h"

using namespace brindel;
using testsupport::HomeLan;
using testsupport::ScriptedIgd;

namespace {

constexpr const char* kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr int kInUse = 7576;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void remoteOn(server::App& app) {
  server::ConnectSettings c;
  c.name = "homer";
  c.token = "t0k3n";
  c.port = kInUse;
  (void)db::setSetting(*app.db, "connect", server::toJSON(c));
}

void closeLeftFigures() {
  HomeLan home;
  if (!home.ready() || !home.startMiniupnpd()) {
    std::printf("closeLeft: no namespaces or no miniupnpd here: %s\n", home.why().c_str());
    return;
  }
  benchkit::NewApp made("router-bench");
  server::App& app = *made.app;
  remoteOn(app);
  base::Context bg = base::background();
  const std::vector<int> left = {27576, 27577, 27578, 27579, 47576, 47577, 47578, 47579};
  auto mapAll = [&] {
    return home.lan().in(HomeLan::kHome, [&] {
      auto gw = server::gatewaysOf(app).findGateway(bg);
      if (!gw) return false;
      for (int p : left)
        if (!gw->mapProto(bg, "TCP", p, "Brindel")) return false;
      return true;
    });
  };
  if (!home.lan().in(HomeLan::kHome, [&] {
        auto gw = server::gatewaysOf(app).findGateway(bg);
        return gw && gw->mapProto(bg, "TCP", kInUse, "Brindel");
      })) {
    std::printf("closeLeft: the router maps nothing\n");
    return;
  }
  constexpr int kRuns = 9;
  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    if (!mapAll()) {
      std::printf("closeLeft: the router maps nothing\n");
      return;
    }
    auto all = left;
    all.push_back(kInUse);
    server::setMapped(app, all);
    auto t0 = std::chrono::steady_clock::now();
    home.lan().in(HomeLan::kHome, [&] { server::closeLeft(app, bg); });
    ours.push_back(since(t0));
    if (server::mappedPorts(app) != std::vector<int>{kInUse}) std::printf("closeLeft: ports left behind\n");

    (void)mapAll();
    t0 = std::chrono::steady_clock::now();
    for (int p : left) home.upnpc(HomeLan::kHome, {"-d", std::to_string(p), "TCP"});
    theirs.push_back(since(t0));
  }
  double a = benchkit::median(ours), b = benchkit::median(theirs);
  std::printf("closeLeft of 8 ports: %.1f ms; 8 x upnpc -d: %.1f ms; ratio %.2f (aim <= 1.2)\n", a * 1e3, b * 1e3,
              a / b);
}

void holdRefreshFigures() {
  HomeLan home;
  if (!home.ready()) {
    std::printf("holdRefresh: no namespaces here: %s\n", home.why().c_str());
    return;
  }
  ScriptedIgd router(home.lan(), HomeLan::kRouter);
  router.route("/desc.xml", {200, ScriptedIgd::description(kIP1, "/ctl")});
  router.locations({router.base() + "/desc.xml"});
  router.action("DeletePortMapping", {{200, "", "", true}});
  benchkit::NewApp made("router-bench-hold");
  server::App& app = *made.app;
  remoteOn(app);
  base::Context bg = base::background();
  auto deletes = [&] {
    int n = 0;
    for (const auto& r : router.requests()) n += r.soapAction.find("#DeletePortMapping") != std::string::npos;
    return n;
  };
  constexpr int kRuns = 50;
  std::vector<double> took;
  // Each run's cancelled give-back warns; the figures are what this bench prints.
  console::setOutput([](std::string_view) {});
  for (int i = 0; i < kRuns; ++i) {
    server::setMapped(app, {47576, kInUse});
    const int before = deletes();
    std::thread work([&] { home.lan().in(HomeLan::kHome, [&] { server::closeLeft(app, bg); }); });
    while (deletes() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = std::chrono::steady_clock::now();
    auto hold = server::holdRefresh(app, bg);
    took.push_back(since(t0));
    work.join();
    if (!hold) std::printf("holdRefresh: %s\n", hold.error().message().c_str());
  }
  console::setOutput([](std::string_view text) { (void)base::writeAll(2, text); });
  std::sort(took.begin(), took.end());
  const double p99 = took[std::min<size_t>(took.size() - 1, static_cast<size_t>(took.size() * 0.99))];
  std::printf("holdRefresh over a work blocked in an exchange: median %.1f ms, p99 %.1f ms of %d runs (aim < 1000)\n",
              benchkit::median(took) * 1e3, p99 * 1e3, kRuns);
}

}  // namespace

int main() {
  closeLeftFigures();
  holdRefreshFigures();
  return 0;
}
