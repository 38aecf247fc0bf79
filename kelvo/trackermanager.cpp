#include "kelvo/trackermanager.h"

#include "kelvo/httptracker.h"
#include "kelvo/resolver.h"
#include "kelvo/url.h"

namespace kelvo::trackermanager {

namespace tmimpl {

Awaitable<Result<netx::StreamPtr>> dialThrough(std::shared_ptr<netx::Net> nx, const blocklist::Blocklist* bl,
                                               Duration dnsTimeout, Context ctx, std::string network,
                                               std::string address) {
  auto r = co_await resolver::resolve(ctx, nx->lookupIPAddr, address, dnsTimeout, bl);
  if (!r) co_return fail(r.error());
  std::string resolved = r->ip.string() + ":" + std::to_string(r->port);
  co_return co_await netx::asyncDial(*nx, ctx, network, resolved, asio::use_awaitable);
}

}  // namespace tmimpl

TrackerManager::TrackerManager(Executor ex, const blocklist::Blocklist* bl, Duration dnsTimeout,
                               bool insecureSkipVerify, netx::Net nx, udptracker::TransportOptions udpOptions) {
  auto shared = std::make_shared<netx::Net>(nx);
  http_ = std::make_shared<httpclient::Transport>(
      [shared, bl, dnsTimeout](Context ctx, std::string network, std::string address) {
        return tmimpl::dialThrough(shared, bl, dnsTimeout, std::move(ctx), std::move(network), std::move(address));
      },
      insecureSkipVerify);
  udp_ = udptracker::Transport::makeNew(ex, bl, dnsTimeout, std::move(nx), udpOptions);
  udp_->run();
}

TrackerManager::~TrackerManager() { close(); }

Result<tracker::TrackerPtr> TrackerManager::get(const std::string& rawURL, Duration httpTimeout,
                                                const std::string& userAgent, int64_t maxResponseLength) {
  auto u = parseURL(rawURL);
  if (!u) return fail(u.error());
  if (u->scheme == "udp") return tracker::TrackerPtr(std::make_shared<udptracker::UDPTracker>(rawURL, *u, udp_));
  if (u->scheme == "http" || u->scheme == "https") {
    return tracker::TrackerPtr(
        std::make_shared<httptracker::HTTPTracker>(rawURL, *u, httpTimeout, http_, userAgent, maxResponseLength));
  }
  return fail(errorf("unsupported tracker scheme: {}", u->scheme));
}

void TrackerManager::close() {
  if (closed_) return;
  closed_ = true;
  http_->closeIdleConnections();
  udp_->closeWait();
}

}  // namespace kelvo::trackermanager
