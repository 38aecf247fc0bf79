/*
 * Runs one peer handshake per object, as the dialling or the answering side, and puts the object
 * itself on the result queue as the report. Either run fills the public fields before it sends, so
 * a receiver finds a finished result: error set, or the connection with its peer ID, extensions
 * and cipher. Two signals tie run to close: closing_ asks run to give way, and ended_ tells close
 * that run is over.
 */
#include "kelvo/handshaker.h"

#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "kelvo/logger.h"

namespace kelvo::detail {

namespace {

// The failure's line, by kind: the end of the stream, a network operation's error and a
// broken handshake at debug level; anything else at the level given.
void logFailure(Logger& log, const Error& e, LogLevel otherLevel, std::string_view otherPrefix) {
  if (e.code() == Errc::Eof) {
    log.debug("peer has closed the connection: EOF");
  } else if (e.code() == Errc::UnexpectedEof) {
    log.debug("peer has closed the connection: Unexpected EOF");
  } else if (e.as<OpError>()) {
    log.debugf("net operation error: {}", e);
  } else if (brokenHandshake(e)) {
    log.debugf("protocol error: {}", e);
  } else {
    log.log(otherLevel, fmt::format("{} {}", otherPrefix, e.message()));
  }
}

// "cipher=RC4 extensions=0000000000100005 client=\"-TR3000-\""
std::string described(CryptoMethod cipher, const Extensions& ext, const PeerID& id) {
  // Only the first 8 bytes of the peer ID are shown, and quoted, since they come from the peer and
  // need not be printable.
  return fmt::format("cipher={} extensions={} client={}", cipher.string(), brindel::base::hexLower(ext.data(), ext.size()),
                     brindel::base::quote(std::string_view(reinterpret_cast<const char*>(id.data()), 8)));
}

}  // namespace

Awaitable<void> OutgoingHandshaker::run(DialFunc dialFn, Duration dialTimeout, Duration handshakeTimeout,
                                        Chan<std::shared_ptr<OutgoingHandshaker>>& results,
                                        bool disableOutgoingEncryption, bool forceOutgoingEncryption, PeerID ourID,
                                        InfoHash infoHash, Extensions ourExtensions) {
  // Keeps the object alive while the task runs and is also what goes on the queue, so the object
  // must already be owned by a shared_ptr.
  auto self = shared_from_this();
  auto log = makeLogger("peer -> " + addr.string(), logs_);
  auto r = co_await dialHandshake(std::move(dialFn), addr, dialTimeout, handshakeTimeout, !disableOutgoingEncryption,
                                 forceOutgoingEncryption, closing_, ourExtensions, infoHash, ourID, logs_);
  if (!r) {
    logFailure(*log, r.error(), LogLevel::Error, "cannot complete outgoing handshake:");
    error = r.error();
  } else {
    log->debugf("Connected to peer. ({})", described(r->cipher, r->extensions, r->peerID));
    conn = r->conn;
    peerID = r->peerID;
    extensions = r->extensions;
    cipher = r->cipher;
  }
  // The send fails when closing_ cuts it short; nobody receives the connection then, so it is
  // closed here. After a failed handshake conn is still null.
  if (!co_await results.send(self, &closing_) && conn) conn->close();
  ended_.fire();
}

// run must have been started, since only its last statement fires ended_.
Awaitable<void> OutgoingHandshaker::close() {
  closing_.fire();
  co_await ended_.wait();
}

Awaitable<void> IncomingHandshaker::run(GetSKey getSKey, std::function<bool(const InfoHash&)> checkInfoHash,
                                        Chan<std::shared_ptr<IncomingHandshaker>>& results,
                                        Duration handshakeTimeout, bool forceIncomingEncryption, PeerID ourID,
                                        Extensions ourExtensions) {
  auto self = shared_from_this();
  auto log = makeLogger("conn <- " + conn->remoteAddr().string(), logs_);
  // Capturing by reference works because both parameters live in this coroutine's frame, which
  // outlasts the awaited handshake.
  InfoHashLookup lookup = [&](const InfoHash& ih) -> std::optional<PeerID> {
    if (!checkInfoHash(ih)) return std::nullopt;
    return ourID;
  };
  auto r = co_await acceptHandshake(conn, handshakeTimeout, std::move(getSKey), forceIncomingEncryption, lookup,
                                   ourExtensions, logs_);
  if (!r) {
    logFailure(*log, r.error(), LogLevel::Debug, "cannot complete incoming handshake:");
    error = r.error();
    conn->close();
  } else {
    log->debugf("Connection accepted. ({})", described(r->cipher, r->extensions, r->peerID));
    conn = r->conn;
    peerID = r->peerID;
    extensions = r->extensions;
    cipher = r->cipher;
  }
  // conn is set from the start here, so error tells the cases apart: a failed handshake has closed
  // it above, an undelivered success is closed now.
  if (!co_await results.send(self, &closing_) && !error) conn->close();
  ended_.fire();
}

Awaitable<void> IncomingHandshaker::close() {
  closing_.fire();
  co_await ended_.wait();
}

}  // namespace kelvo::detail
