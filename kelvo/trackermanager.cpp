#include "kelvo/trackermanager.h"

#include "kelvo/httptracker.h"
#include "kelvo/resolver.h"
#include "kelvo/url.h"

namespace kelvo::trackermanager {

namespace tmimpl {

Awaitable<Result<netx::StreamPtr>> dialThrough(std::shared_ptr<netx::Net> nx, const blocklist::Blocklist* bl,
                                               Duration dnsTimeout, Context ctx, std::string network,
                                               std::string address) {
  auto r = co_await resolver::Resolve(ctx, nx->LookupIPAddr, address, dnsTimeout, bl);
  if (!r) co_return fail(r.error());
  std::string resolved = r->ip.String() + ":" + std::to_string(r->port);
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
  udp_ = udptracker::Transport::New(ex, bl, dnsTimeout, std::move(nx), udpOptions);
  udp_->Run();
}

TrackerManager::~TrackerManager() { Close(); }

Result<tracker::TrackerPtr> TrackerManager::Get(const std::string& rawURL, Duration httpTimeout,
                                                const std::string& userAgent, int64_t maxResponseLength) {
  auto u = parseURL(rawURL);
  if (!u) return fail(u.error());
  if (u->Scheme == "udp") return tracker::TrackerPtr(std::make_shared<udptracker::UDPTracker>(rawURL, *u, udp_));
  if (u->Scheme == "http" || u->Scheme == "https") {
    return tracker::TrackerPtr(
        std::make_shared<httptracker::HTTPTracker>(rawURL, *u, httpTimeout, http_, userAgent, maxResponseLength));
  }
  return fail(errorf("unsupported tracker scheme: {}", u->Scheme));
}

void TrackerManager::Close() {
  if (closed_) return;
  closed_ = true;
  http_->CloseIdleConnections();
  udp_->CloseWait();
}

}  // namespace kelvo::trackermanager
