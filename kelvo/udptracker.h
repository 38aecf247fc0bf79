// Announces over UDP (BEP 15), the announce address's path carried as URL data
// (BEP 41). One UdpTransport per process owns the socket, the connection ids per
// tracker address and the matching of answers to requests; a UDPTracker is one
// announce address on it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/strand.hpp>

#include "kelvo/blocklist.h"
#include "kelvo/logger.h"
#include "kelvo/netx.h"
#include "kelvo/random.h"
#include "kelvo/tracker.h"
#include "kelvo/url.h"

namespace kelvo::detail {

struct UdpTransportOptions {
  // The first wait between two sends of an unanswered packet; it doubles after each send.
  Duration resendBase = std::chrono::seconds(15);
  // Sends of one packet before it is given up as unanswered (BEP 15: 15 s × 2^n, n up to 8).
  int maxSends = 8;
  // How long a connection id is used, on this clock (tests move a fake one).
  Duration connectionTTL = std::chrono::seconds(60);
  brindel::base::Clock* clock = &brindel::base::realClock();
  // Where the transport logs (none: the process's handler) and what draws its transaction ids
  // (none: the process's source).
  std::shared_ptr<LogHandler> logHandler;
  std::shared_ptr<Random> random;
};

// The resend schedule: 15 s × 2^n with n at most 8.
class UdpBackOff {
 public:
  explicit UdpBackOff(Duration base = std::chrono::seconds(15)) : base_(base) {}
  Duration next();
  void reset() { n_ = 0; }

 private:
  Duration base_;
  int n_ = 0;
};

// An announce handed to the transport: its packet, filled in with the connection
// and transaction ids by the transport, and the slot of its answer.
struct UdpAnnounceRequest;

class UdpTransport : public std::enable_shared_from_this<UdpTransport> {
 public:
  static std::shared_ptr<UdpTransport> makeNew(Executor ex, const Blocklist* bl, Duration dnsTimeout,
                                        Net nx, UdpTransportOptions opt = {});
  ~UdpTransport();
  // Opens the socket and starts reading; returns at once.
  void run();
  // Sends an announce packet to "host:port" and gives the whole answer datagram.
  Awaitable<Result<std::string>> doIt(Context ctx, std::string dest, std::vector<uint8_t> packet);
  // Ends every request and closes the socket; done runs once everything has ended.
  void close(std::function<void()> done = {});
  // Close and wait; not for the transport's own threads.
  void closeWait();
  Executor executor() const { return strand_; }

  struct Txn;
  struct Connection;

 private:
  UdpTransport(Executor ex, const Blocklist* bl, Duration dnsTimeout, Net nx, UdpTransportOptions opt);
  void handleRequest(std::shared_ptr<UdpAnnounceRequest> req);
  void requestEnded(std::shared_ptr<UdpAnnounceRequest> req);
  void handleDatagram(std::string d, Addr from);
  Result<std::shared_ptr<Txn>> startTxn(Context parent, std::shared_ptr<Oneshot<Result<std::string>>> answer,
                                        std::vector<uint8_t>& packet);
  void startAnnounce(const std::shared_ptr<Connection>& c, const std::shared_ptr<UdpAnnounceRequest>& req);
  Awaitable<void> resend(std::shared_ptr<Txn> t, std::shared_ptr<std::vector<uint8_t>> packet);
  Awaitable<void> connectAttempt(std::shared_ptr<Connection> c, std::shared_ptr<Txn> t,
                                 std::shared_ptr<std::vector<uint8_t>> packet);
  void connectResult(std::shared_ptr<Connection> c, Result<int64_t> r);
  void failConnection(const std::shared_ptr<Connection>& c, const Error& e);
  Awaitable<void> readLoop();
  void doClose();

  asio::strand<Executor> strand_;
  const Blocklist* blocklist_;
  std::shared_ptr<Logger> log_;
  Duration dnsTimeout_;
  Net nx_;
  UdpTransportOptions opt_;

  // Everything below belongs to the strand.
  Context root_;
  brindel::base::CancelFunc cancelRoot_;
  PacketConnPtr sock_;
  Error sockErr_;
  bool started_ = false;
  bool closedOnStrand_ = false;
  std::unordered_map<int32_t, std::shared_ptr<Txn>> txns_;
  std::map<std::string, std::shared_ptr<Connection>> conns_;

  std::atomic<bool> closing_{false};
  Signal closed_;
  Signal done_;
};

class UDPTracker : public Tracker {
 public:
  // Logs to logs (none: the process's handler).
  UDPTracker(std::string rawURL, const kelvo::URL& u, std::shared_ptr<UdpTransport> t,
             std::shared_ptr<LogHandler> logs = {});
  Awaitable<Result<AnnounceResponse>> announce(Context ctx, AnnounceRequest req) override;
  std::string url() const override { return rawURL_; }

  // The announce packet with zero connection and transaction ids.
  std::vector<uint8_t> announcePacket(const AnnounceRequest& req) const;

 private:
  std::string rawURL_;
  std::string dest_;
  std::string urlData_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<UdpTransport> transport_;
};

}  // namespace kelvo::detail
