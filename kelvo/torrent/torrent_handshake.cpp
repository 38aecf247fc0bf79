// The results of a torrent's handshakes: a finished one becomes a peer, a failed one frees
// its address (and an outgoing failure dials the next).
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::handleIncomingHandshakeDone(std::shared_ptr<detail::IncomingHandshaker> h) {
  // A result of an earlier run: its handshaker was closed by the stop.
  if (incomingHandshakers_.erase(h) == 0) {
    if (h->conn && !h->error) h->conn->close();
    co_return;
  }
  if (h->error) {
    connectedPeerIPs_.erase(h->conn->remoteAddr().ip.string());
    co_return;
  }
  co_await startPeer(h->conn, detail::AddrSource::kIncoming, incomingPeers_, h->peerID, h->extensions, h->cipher);
}

Awaitable<void> TorrentRecord::handleOutgoingHandshakeDone(std::shared_ptr<detail::OutgoingHandshaker> h) {
  if (outgoingHandshakers_.erase(h) == 0) {
    if (h->conn && !h->error) h->conn->close();
    co_return;
  }
  if (h->error) {
    connectedPeerIPs_.erase(h->addr.ip.string());
    co_await dialAddresses();
    co_return;
  }
  co_await startPeer(h->conn, detail::AddrSource(h->source), outgoingPeers_, h->peerID, h->extensions, h->cipher);
}

}  // namespace kelvo
