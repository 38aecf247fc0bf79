// The results of a torrent's handshakes: a finished one becomes a peer, a failed one frees
// its address (and an outgoing failure dials the next).
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::handleIncomingHandshakeDone(std::shared_ptr<detail::IncomingHandshaker> h) {
  // A result of an earlier run: its handshaker was closed by the stop.
  if (peers.incomingHandshakers.erase(h) == 0) {
    if (h->conn && !h->error) h->conn->close();
    co_return;
  }
  if (h->error) {
    peers.connectedIPs.erase(h->conn->remoteAddr().ip.string());
    co_return;
  }
  co_await startPeer(h->conn, detail::AddrSource::kIncoming, peers.incoming, h->peerID, h->extensions, h->cipher);
}

Awaitable<void> TorrentRecord::handleOutgoingHandshakeDone(std::shared_ptr<detail::OutgoingHandshaker> h) {
  if (peers.outgoingHandshakers.erase(h) == 0) {
    if (h->conn && !h->error) h->conn->close();
    co_return;
  }
  if (h->error) {
    peers.connectedIPs.erase(h->addr.ip.string());
    co_await dialAddresses();
    co_return;
  }
  co_await startPeer(h->conn, detail::AddrSource(h->source), peers.outgoing, h->peerID, h->extensions, h->cipher);
}

}  // namespace kelvo
