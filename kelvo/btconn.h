// Opening a peer connection up to the point where wire messages flow: dialHandshake() for one we
// open, acceptHandshake() for one a peer opened. Both exchange the 68-byte handshake (19,
// "BitTorrent protocol", 8 extension bytes, the info hash, the peer id), optionally inside
// message stream encryption.
//
// Both run in the caller's coroutine; dialHandshake() adds two short watchers of its stop signal that
// end with it. The connection given back still has the handshake's deadline set; the caller
// replaces it.
#pragma once

#include <array>
#include <functional>
#include <optional>

#include "kelvo/async.h"
#include "kelvo/ids.h"
#include "kelvo/logger.h"
#include "kelvo/mse.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

// The first 20 bytes of every handshake.
inline constexpr std::string_view kProtocolPrefix{"\x13" "BitTorrent protocol", 20};

// True for a broken handshake (Errc::InvalidProtocol, InvalidInfoHash, OwnConnection and
// NotEncrypted), or an error that wraps one.
bool brokenHandshake(const Error& e);

// Our 68 bytes.
std::array<uint8_t, 68> handshakeBytes(const Extensions& ext, const InfoHash& infoHash, const PeerID& peerID);

struct HandshakeDialResult {
  ConnPtr conn;
  CryptoMethod cipher;  // 0: no encrypted handshake took place
  Extensions extensions{};
  PeerID peerID{};
};

// Dials addr and runs the handshake. With encryption on, an encrypted handshake carries ours
// (offering RC4 alone when forced, else RC4 or plain text); when it fails unforced, the peer
// is dialled again and spoken to in plain. Firing stop cancels the dial, or closes the
// connection in the middle of its handshake. Every connection it opened is closed when it
// fails. Logs to logs (none: the process's handler).
Awaitable<Result<HandshakeDialResult>> dialHandshake(DialFunc dialFn, TCPAddr addr, Duration dialTimeout,
                                   Duration handshakeTimeout, bool enableEncryption, bool forceEncryption,
                                   Signal& stop, Extensions ourExtensions, InfoHash infoHash, PeerID ourID,
                                   std::shared_ptr<LogHandler> logs = {});

// Given the hash an encrypted initiator sent, the info hash of the torrent it names, or none.
using GetSKey = std::function<std::optional<InfoHash>(const SKeyHash& sKeyHash)>;
// Given the info hash a peer asked for, our peer id for it when the torrent is served here.
using InfoHashLookup = std::function<std::optional<PeerID>(const InfoHash& infoHash)>;

struct HandshakeAcceptResult {
  ConnPtr conn;
  CryptoMethod cipher;
  Extensions extensions{};
  PeerID peerID{};
  InfoHash infoHash{};
};

// Runs the handshake of a connection a peer opened. An opening that is not the plain
// handshake is taken for an encrypted one when getSKey is given (without it encrypted
// connections are refused with "invalid protocol"); RC4 is chosen whenever offered, plain
// text only when encryption is not forced. forceEncryption without getSKey is refused. The
// caller closes the connection when it fails. Logs to logs (none: the process's handler).
Awaitable<Result<HandshakeAcceptResult>> acceptHandshake(ConnPtr conn, Duration handshakeTimeout, GetSKey getSKey,
                                       bool forceEncryption, InfoHashLookup lookup, Extensions ourExtensions,
                                       std::shared_ptr<LogHandler> logs = {});

}  // namespace kelvo::detail
