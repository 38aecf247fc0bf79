// The handshake tasks of a torrent: an OutgoingHandshaker dials one address, an
// IncomingHandshaker answers one accepted connection. Each runs once in a task of its own
// (run), reports itself on the torrent's result queue with a send that gives way to its close
// request, so a stopping torrent never waits on it and never gets a connection it no longer
// wants, and then signals its end. close() requests the close and waits for the end.
#pragma once

#include <memory>

#include "kelvo/btconn.h"
#include "kelvo/chan.h"

namespace kelvo::detail {


class OutgoingHandshaker : public std::enable_shared_from_this<OutgoingHandshaker> {
 public:
  // Logs to logs (none: the process's handler).
  explicit OutgoingHandshaker(TCPAddr a, int src = 0, std::shared_ptr<LogHandler> logs = {})
      : addr(std::move(a)), source(src), logs_(std::move(logs)) {}

  TCPAddr addr;
  int source = 0;  // where the address came from, kept for the caller
  ConnPtr conn;
  PeerID peerID{};
  Extensions extensions{};
  CryptoMethod cipher;
  Error error;

  // Dials and shakes hands; a close request stops a dial in progress and closes a
  // connection in the middle of its handshake.
  Awaitable<void> run(DialFunc dialFn, Duration dialTimeout, Duration handshakeTimeout,
                      Chan<std::shared_ptr<OutgoingHandshaker>>& results, bool disableOutgoingEncryption,
                      bool forceOutgoingEncryption, PeerID ourID, InfoHash infoHash, Extensions ourExtensions);
  Awaitable<void> close();

 private:
  std::shared_ptr<LogHandler> logs_;
  Signal closing_, ended_;
};

class IncomingHandshaker : public std::enable_shared_from_this<IncomingHandshaker> {
 public:
  // Logs to logs (none: the process's handler).
  explicit IncomingHandshaker(ConnPtr c, std::shared_ptr<LogHandler> logs = {})
      : conn(std::move(c)), logs_(std::move(logs)) {}

  ConnPtr conn;  // the accepted connection; the resulting one after success
  PeerID peerID{};
  Extensions extensions{};
  CryptoMethod cipher;
  Error error;

  // Not interrupted by a close request: it ends when the handshake does, at the latest at
  // its deadline. checkInfoHash tells whether an info hash is the torrent's.
  Awaitable<void> run(GetSKey getSKey, std::function<bool(const InfoHash&)> checkInfoHash,
                      Chan<std::shared_ptr<IncomingHandshaker>>& results, Duration handshakeTimeout,
                      bool forceIncomingEncryption, PeerID ourID, Extensions ourExtensions);
  Awaitable<void> close();

 private:
  std::shared_ptr<LogHandler> logs_;
  Signal closing_, ended_;
};

}  // namespace kelvo::detail
