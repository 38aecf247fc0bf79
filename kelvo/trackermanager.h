// Makes the tracker object of an announce address and owns what all trackers of
// the process share: one HTTP transport whose connections resolve and dial through
// the Net and the blocklist, and one UDP tracker transport.
#pragma once

#include <memory>
#include <string>

#include "kelvo/blocklist.h"
#include "kelvo/httpclient.h"
#include "kelvo/netx.h"
#include "kelvo/tracker.h"
#include "kelvo/udptracker.h"

namespace kelvo {

class TrackerManager {
 public:
  // bl may be null (trackers then are never refused by address). The UDP transport is
  // started at once.
  TrackerManager(Executor ex, const detail::Blocklist* bl, Duration dnsTimeout, bool insecureSkipVerify,
                 Net nx, detail::UdpTransportOptions udpOptions = {}, std::shared_ptr<LogHandler> logs = {});
  ~TrackerManager();

  // A new tracker object for the address: "udp" on the shared UDP transport, "http" and
  // "https" on the shared HTTP transport; any other scheme fails with
  // "unsupported tracker scheme: <scheme>".
  Result<detail::TrackerPtr> get(const std::string& rawURL, Duration httpTimeout, const std::string& userAgent,
                                  int64_t maxResponseLength);
  // Closes the idle HTTP connections, then the UDP transport, and waits for it.
  void close();

  const std::shared_ptr<detail::HttpTransport>& httpTransport() const { return http_; }
  const std::shared_ptr<detail::UdpTransport>& udpTransport() const { return udp_; }

 private:
  std::shared_ptr<detail::HttpTransport> http_;
  std::shared_ptr<detail::UdpTransport> udp_;
  std::shared_ptr<LogHandler> logs_;
  bool closed_ = false;
};

}  // namespace kelvo
