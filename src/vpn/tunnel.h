// A running WireGuard tunnel inside the process: the device, its TCP/IP stack, and the six
// network operations of the BitTorrent engine over them (fill a kelvo::Net with net()).
// Nothing of the machine's own networking changes: no interface, route or file.
//
// Threads: the tunnel runs one thread of its own for the device and the completions it
// hands out; its methods may be called from any number of threads at once. close() ends
// the tunnel's life first (every bound dial and look-up ends), then the device and the stack
// (every connection, listener and socket it handed out fails from then on).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/taskgroup.h"
#include "kelvo/netx.h"
#include "vpn/conf.h"

namespace brindel::vpn {

namespace wg {
class Device;
}
class Stack;

// What the device tells of its peer.
struct TunnelStatus {
  std::optional<base::SysTime> lastHandshake;  // none before the first handshake
  uint64_t rxBytes = 0, txBytes = 0;
};

class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  void close();
  // A context that ends with ctx, with the tunnel, or when stop() is called; stop() also
  // drops its link to the tunnel.
  std::pair<base::Context, std::function<void()>> bound(const base::Context& ctx);
  // Starts fn as a task of the tunnel's, counted until it returns: close() waits for it (but
  // not on the task itself), so fn ends with the tunnel's life.
  void go(std::string name, std::function<void()> fn);

  void dial(const base::Context& ctx, const std::string& network, const std::string& address, kelvo::DialHandler h);
  kelvo::Result<kelvo::ListenerPtr> listenTCP(const std::string& ip, uint16_t port);
  kelvo::Result<kelvo::PacketConnPtr> listenUDP();
  kelvo::Result<kelvo::PacketConnPtr> listenPacket(const std::string& network, const std::string& address);
  void lookupIPAddr(const base::Context& ctx, const std::string& host, kelvo::LookupHandler h);
  void resolveUDPAddr(const std::string& network, const std::string& address, kelvo::ResolveHandler h);
  TunnelStatus status();
  // A TCP connection through the tunnel to address ("10.66.0.1:19999") carried for a
  // descriptor: fd, a connected stream socket (one end of a socketpair, a client's
  // connection), is owned from the call on (closed also on failure), and two threads of its
  // own copy its bytes to the connection and back until either side ends. Blocks until the
  // connection is made or fails within ctx (a dial's error).
  base::Result<void> carry(const base::Context& ctx, const std::string& address, int fd);

  // The six operations, for the engine.
  kelvo::Net net();

  const std::string server;  // the name shown: the configuration's Name, else its Endpoint
  const base::SysTime since;
  const std::shared_ptr<const PiaPF> pia;
  const std::vector<IP> pmp;  // NAT-PMP gateways: the private IPv4 name servers, when PMP is set
  const IP& addr() const { return addr_; }
  // The device's drop counts, for tests and diagnostics.
  std::shared_ptr<wg::Device> device() const { return dev_; }

  struct Runner;

 private:
  friend base::Result<std::shared_ptr<Tunnel>> start(const base::Context&, const Conf&, base::Clock*);
  Tunnel(std::string server, std::shared_ptr<const PiaPF> pia, std::vector<IP> pmp);

  std::shared_ptr<Runner> runner_;
  std::shared_ptr<wg::Device> dev_;
  std::shared_ptr<Stack> net_;
  IP addr_;
  base::Context life_;
  base::CancelFunc end_;
  base::TaskGroup tasks_;  // the forwarded port's keeping, the carried connections' copies
};

// Starts a tunnel: the endpoint's host is looked up with the machine's resolver within ctx
// (which bounds nothing else); the tunnel lives until close(). The device's timers run on
// clock (none: the real one). Errors never carry a key.
base::Result<std::shared_ptr<Tunnel>> start(const base::Context& ctx, const Conf& c, base::Clock* clock = nullptr);

}  // namespace brindel::vpn
