// Connections of a torrent: dialling the best listed addresses within the limits, and the
// connections peers open on the torrent's own port.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

// Fills the free dial slots from the address list. closePeer and a failed outgoing handshake call
// it again, so a freed slot is soon reused.
Awaitable<void> TorrentRecord::dialAddresses() {
  const SessionConfig& c = session.config();
  if (state.completed && !c.seedDial) co_return;
  bool ranEmpty = false;
  for (;;) {
    // Handshakes under way take slots too: with a limit of 80, 50 peers and 30 handshakes stop the
    // loop.
    if (int64_t(peers.outgoing.size() + peers.outgoingHandshakers.size()) >= c.maxPeerDial) break;
    // The session-wide limit applies only when maxPeers is above zero. dialBlocked records that
    // this limit, not a lack of addresses, ended the round.
    if (c.maxPeers > 0 && session.conns().load() >= c.maxPeers) {
      peers.dialBlocked = true;
      break;
    }
    auto next = sources.addrList->pop();
    if (!next) {
      ranEmpty = true;
      break;
    }
    auto& [addr, source] = *next;
    const std::string ip = addr.ip.string();
    // One connection per IP, whatever the port; the popped address is dropped and the loop tries
    // the next.
    if (peers.connectedIPs.contains(ip)) continue;
    auto h = std::make_shared<detail::OutgoingHandshaker>(addr, int(source), logHandler);
    peers.outgoingHandshakers.insert(h);
    // The IP is held from the start of the handshake. handleOutgoingHandshakeDone frees it on
    // failure, closePeer when the peer ends.
    peers.connectedIPs.insert(ip);
    // Runs on a strand of its own, so a slow dial does not hold up the torrent's loop; the result
    // comes back through outgoingHandshakesDone_.
    asio::co_spawn(
        asio::make_strand(session.executor()),
        [self = shared_from_this(), h]() -> Awaitable<void> {
          const SessionConfig& c = self->session.config();
          co_await h->run(c.net.dial, c.peerConnectTimeout, c.peerHandshakeTimeout, self->outgoingHandshakesDone_,
                          c.disableOutgoingEncryption, c.forceOutgoingEncryption, self->identity.peerID,
                          self->identity.infoHash.bytes, self->session.extensions());
        },
        asio::detached);
    // Counted at once, so that the next round's limit sees this handshake.
    accountConnections();
  }
  // More peers are asked for only when the list ran dry; a round ended by a limit has no use for
  // them.
  if (ranEmpty && !state.completed) setNeedMorePeers(true);
}

// Every refusal comes before anything is recorded, so closing the stream is all the cleanup it
// needs.
Awaitable<void> TorrentRecord::handleNewConnection(StreamPtr s) {
  const SessionConfig& c = session.config();
  const Addr remote = s->remoteAddr();
  const std::string ip = remote.ip.string();
  // Counted apart from dialled peers, so incoming connections cannot use up the dial slots or the
  // reverse.
  if (int64_t(peers.incomingHandshakers.size() + peers.incoming.size()) >= c.maxPeerAccept) {
    log->debug("peer limit reached, rejecting peer ", remote.string());
    s->close();
    co_return;
  }
  if (c.blocklistEnabledForIncomingConnections && session.blocklist().blocked(remote.ip.bytes())) {
    log->debug("peer is blocked: ", remote.string());
    s->close();
    co_return;
  }
  // The set also holds IPs still in a handshake, so a peer we are dialling at this moment is
  // refused as well.
  if (peers.connectedIPs.contains(ip)) {
    log->debug("received duplicate connection from same IP: ", ip);
    s->close();
    co_return;
  }
  if (peers.bannedIPs.contains(ip)) {
    log->debug("connection attempt from banned IP: ", ip);
    s->close();
    co_return;
  }
  auto h = std::make_shared<detail::IncomingHandshaker>(withDeadlines(s, session.executor()), logHandler);
  // Inserted before the handshake starts: handleIncomingHandshakeDone closes the connection of a
  // handshaker it does not find in the set.
  peers.incomingHandshakers.insert(h);
  peers.connectedIPs.insert(ip);
  asio::co_spawn(
      asio::make_strand(session.executor()),
      [self = shared_from_this(), h]() -> Awaitable<void> {
        const SessionConfig& c = self->session.config();
        const auto sKeyHash = self->identity.sKeyHash;
        const auto infoHash = self->identity.infoHash.bytes;
        // An encrypted handshake names its torrent by a key hash. This port serves one torrent, so
        // any other hash gets no key.
        auto getSKey = [sKeyHash, infoHash](const detail::SKeyHash& hash) -> std::optional<detail::InfoHash> {
          if (hash == sKeyHash) return infoHash;
          return std::nullopt;
        };
        auto checkInfoHash = [infoHash](const detail::InfoHash& ih) { return ih == infoHash; };
        co_await h->run(getSKey, checkInfoHash, self->incomingHandshakesDone_, c.peerHandshakeTimeout,
                        c.forceIncomingEncryption, self->identity.peerID, self->session.extensions());
      },
      asio::detached);
}

}  // namespace kelvo
