// The engine session's settings. Callers copy defaultSessionConfig() and change the fields they
// need; Session::create takes the record by value.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "kelvo/logger.h"
#include "kelvo/metainfo.h"
#include "kelvo/netx.h"
#include "kelvo/peer.h"
#include "kelvo/random.h"

namespace kelvo {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The client's identity, from the engine's version "0.0.0".
inline constexpr std::string_view kPeerIDPrefix = detail::kPeerIDPrefix;  // "-KV0.0.0-"
inline constexpr std::string_view kClientVersion = detail::kCreatedBy;  // "Kelvo 0.0.0"
inline constexpr std::string_view kTrackerUserAgent = "Kelvo/0.0.0";

struct SessionConfig {
  // The resume file; a leading "~" is the user's home folder. Its folder is made at start.
  std::string database = "~/kelvo/session.db";
  std::string dataDir = "~/kelvo/data";
  // Each torrent's storage is dataDir/<torrent id>; false: every torrent writes into dataDir.
  bool dataDirIncludesTorrentID = true;
  // Where peer listeners bind; text that is no IP address binds every address.
  std::string host = "0.0.0.0";
  // The network operations; a Net whose dial is unset is replaced whole by the system's.
  Net net;
  // Peer ports: [portBegin, portEnd); with sharedPort the one port portBegin.
  uint16_t portBegin = 20000;
  uint16_t portEnd = 30000;
  bool sharedPort = false;
  int64_t maxPeers = 0;  // peer connections of the whole session; 0: no limit
  bool seedDial = false;
  uint64_t maxOpenFiles = 10240;  // not consulted
  bool pexEnabled = true;
  Duration resumeWriteInterval = seconds(30);
  std::string privatePeerIDPrefix = std::string(kPeerIDPrefix);
  std::string privateExtensionHandshakeClientVersion = std::string(kClientVersion);
  std::string blocklistURL;  // empty: no blocklist
  Duration blocklistUpdateInterval = hours(24);
  Duration blocklistUpdateTimeout = minutes(10);
  bool blocklistEnabledForTrackers = true;
  bool blocklistEnabledForOutgoingConnections = true;
  bool blocklistEnabledForIncomingConnections = true;
  int64_t blocklistMaxResponseSize = 100 << 20;
  Duration torrentAddHTTPTimeout = seconds(30);
  uint64_t maxMetadataSize = 30 << 20;
  uint64_t maxTorrentSize = 10 << 20;
  uint32_t maxPieces = 65536;
  Duration dnsResolveTimeout = seconds(5);
  int64_t speedLimitDownload = 0;  // KiB/s; 0: no limit
  int64_t speedLimitUpload = 0;    // KiB/s; 0: no limit
  bool resumeOnStartup = true;
  Duration healthCheckInterval = seconds(10);
  Duration healthCheckTimeout = seconds(60);
  // Folders and files made; the resume file gets it without the execute bits.
  uint32_t filePermissions = 0750;
  bool rpcEnabled = true;
  std::string rpcHost = "127.0.0.1";
  int rpcPort = 7246;
  Duration rpcShutdownTimeout = seconds(5);
  bool dhtEnabled = true;
  std::string dhtHost = "0.0.0.0";
  uint16_t dhtPort = 7246;
  Duration dhtAnnounceInterval = minutes(30);
  Duration dhtMinAnnounceInterval = minutes(1);
  // Public routers: a session that must stay on this machine sets its own or turns the DHT off.
  std::vector<std::string> dhtBootstrapNodes = {
      "router.bittorrent.com:6881", "dht.transmissionbt.com:6881", "router.utorrent.com:6881",
      "dht.aelitis.com:6881",       "dht.libtorrent.org:25401",
  };
  int trackerNumWant = 200;
  Duration trackerStopTimeout = seconds(5);
  Duration trackerMinAnnounceInterval = minutes(1);
  Duration trackerHTTPTimeout = seconds(10);
  std::string trackerHTTPPrivateUserAgent = std::string(kTrackerUserAgent);
  uint64_t trackerHTTPMaxResponseSize = 2 << 20;
  bool trackerHTTPVerifyTLS = true;
  int unchokedPeers = 3;
  int optimisticUnchokedPeers = 1;
  // Requests a peer may have queued with us, advertised as our "reqq": a client that asks in
  // rounds (transmission, once a second) gets no more than this many blocks a round, so 250
  // held such a leecher at about 4 MiB/s.
  int maxRequestsIn = 2000;
  int maxRequestsOut = 250;
  int defaultRequestsOut = 50;
  Duration requestTimeout = seconds(20);
  int endgameMaxDuplicateDownloads = 20;
  int maxPeerDial = 80;
  int maxPeerAccept = 20;
  int parallelMetadataDownloads = 2;
  Duration peerConnectTimeout = seconds(5);
  Duration peerHandshakeTimeout = seconds(10);
  Duration pieceReadTimeout = seconds(30);
  int maxPeerAddresses = 2000;
  int allowedFastSet = 10;
  int64_t readCacheBlockSize = 128 << 10;
  int64_t readCacheSize = 256 << 20;
  Duration readCacheTTL = minutes(1);
  uint64_t parallelReads = 1;
  uint64_t parallelWrites = 1;
  // Memory for pieces being downloaded, one piece length per download.
  int64_t writeCacheSize = int64_t(1) << 30;
  bool disableOutgoingEncryption = false;
  bool forceOutgoingEncryption = false;
  bool forceIncomingEncryption = false;
  Duration webseedDialTimeout = seconds(10);
  Duration webseedTLSHandshakeTimeout = seconds(10);
  Duration webseedResponseHeaderTimeout = seconds(10);
  Duration webseedResponseBodyReadTimeout = seconds(10);
  Duration webseedRetryInterval = minutes(1);  // not consulted
  bool webseedVerifyTLS = true;
  int webseedMaxSources = 10;
  int webseedMaxDownloads = 4;
  std::vector<std::string> onCompleteCmd;
  // The handler of the session's log; none: the process's handler current when the session
  // is made.
  std::shared_ptr<LogHandler> customLogHandler;
  // The session's log at debug level too: customLogHandler switched to debug, or, with none,
  // a handler of the session's own on standard error (the process's handler is left alone).
  bool debug = false;
  // The session's random source; none: one of its own.
  std::shared_ptr<Random> random;
  // The time of the torrents' loops, health checks and statistics writes; none: the
  // machine's (tests give a fake one).
  std::shared_ptr<brindel::base::Clock> clock;
};

// The defaults above.
inline SessionConfig defaultSessionConfig() { return SessionConfig{}; }

}  // namespace kelvo
