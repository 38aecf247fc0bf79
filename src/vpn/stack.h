// The tunnel's TCP/IP stack in user space: Debian's lwIP with one network interface whose
// packets go to and come from the WireGuard device, never the system. It hands out the
// engine's stream, listener and datagram objects (kelvo/netx.h) over lwIP's TCP and UDP,
// and looks names up through the tunnel's name servers with a UDP socket of its own.
//
// lwIP is one instance per process: at most one Stack is open at a time (make() fails
// while another is), and a closed one leaves lwIP ready for the next.
//
// Threads: lwIP runs on its own thread; every call here takes lwIP's core lock, and no
// completion handler runs under it: a read or write that its own call completes at once runs
// its handler on the calling thread once the lock is let go, every other completion is posted
// to the executor given to make().
// close() ends every pending operation of every object the stack handed out with
// operation_aborted, fails later ones, and removes the interface.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/context.h"
#include "kelvo/netx.h"

namespace brindel::vpn {


// Whether an IP packet from the tunnel may be handed to lwIP, which two kinds of packet from
// anywhere behind the VPN's server would make end the process or read past the packet; those
// are dropped before the stack sees them:
// - UDP-Lite (IPv4's protocol or IPv6's last next header 136), which the tunnel never speaks:
//   lwIP checks its partial checksum with an assertion on the coverage the sender chooses;
// - an IPv6 packet whose extension headers (hop-by-hop, routing, fragment, destination
//   options) are not each whole within its payload length: lwIP reads a header's length
//   before it checks that the header is there.
// Everything else goes on, for lwIP to take or drop.
bool reachesTheStack(std::span<const uint8_t> packet);

class Stack {
 public:
  struct Options {
    std::vector<kelvo::IP> addresses;    // the interface's own, of either family
    std::vector<kelvo::IP> nameServers;  // asked in turn
    int mtu = 1420;
    // Each IP packet the stack sends; called on lwIP's thread, must not block for long.
    std::function<void(std::span<const uint8_t>)> output;
    boost::asio::any_io_executor executor;
    // Kept as long as anything the stack handed out lives: what runs the executor.
    std::shared_ptr<void> keepAlive;
  };
  static kelvo::Result<std::shared_ptr<Stack>> make(Options o);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // An IP packet from the peer (copied). With more set, another input or flush() follows at
  // once: the acknowledgements that lwIP sends meanwhile are held, and only the last of each
  // connection goes out at the end of the run (a duplicate one, which tells of a loss, goes
  // out as it is).
  void input(std::span<const uint8_t> packet, bool more = false);
  // Ends a run of inputs: sends the acknowledgements held.
  void flush();
  void close();

  // A TCP connection from the interface's address of the remote's family.
  void dial(const base::Context& ctx, kelvo::Addr remote, kelvo::DialHandler h);
  kelvo::Result<kelvo::ListenerPtr> listenTCP(kelvo::Addr local);
  kelvo::Result<kelvo::PacketConnPtr> listenUDP(kelvo::Addr local);
  // The A and AAAA answers for a name, from the first name server that answers it; a name
  // server that stays silent for kLookupWait is passed for the next.
  void lookup(const base::Context& ctx, const std::string& host, kelvo::LookupHandler h);
  static constexpr std::chrono::seconds kLookupWait{3};

  struct Core;

 private:
  explicit Stack(std::shared_ptr<Core> c) : core_(std::move(c)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace brindel::vpn
