/*
 * Builds one HTTP and one UDP transport up front, then hands them to each tracker object that get
 * makes, chosen by URL scheme. The trackers share ownership of the transport, so they may outlive
 * the manager, but UDP announces fail once close has run.
 */
#include "kelvo/trackermanager.h"

#include "kelvo/httptracker.h"
#include "kelvo/url.h"

namespace kelvo {

TrackerManager::TrackerManager(Executor ex, const detail::Blocklist* bl, Duration dnsTimeout,
                               bool insecureSkipVerify, Net nx, detail::UdpTransportOptions udpOptions,
                               std::shared_ptr<LogHandler> logs)
    : logs_(std::move(logs)) {
  if (!udpOptions.logHandler) udpOptions.logHandler = logs_;
  // The HTTP side copies nx before the UDP side moves it away, so these two steps can't be
  // swapped.
  http_ = std::make_shared<detail::HttpTransport>(
      detail::resolvingDialer(std::make_shared<Net>(nx), bl, dnsTimeout), insecureSkipVerify);
  udp_ = detail::UdpTransport::makeNew(ex, bl, dnsTimeout, std::move(nx), udpOptions);
  udp_->run();
}

TrackerManager::~TrackerManager() { close(); }

Result<detail::TrackerPtr> TrackerManager::get(const std::string& rawURL, Duration httpTimeout,
                                                const std::string& userAgent, int64_t maxResponseLength) {
  auto u = parseURL(rawURL);
  if (!u) return fail(u.error());
  if (u->scheme == "udp") return detail::TrackerPtr(std::make_shared<detail::UDPTracker>(rawURL, *u, udp_, logs_));
  if (u->scheme == "http" || u->scheme == "https") {
    return detail::TrackerPtr(
        std::make_shared<detail::HTTPTracker>(rawURL, *u, httpTimeout, http_, userAgent, maxResponseLength, logs_));
  }
  return fail(errorf("unsupported tracker scheme: {}", u->scheme));
}

void TrackerManager::close() {
  // The destructor calls close too, so a second call must do nothing.
  if (closed_) return;
  closed_ = true;
  http_->closeIdleConnections();
  udp_->closeWait();
}

}  // namespace kelvo
