// The engine's mainline DHT node (BEP 5). One actor: its loop runs on a strand of its own and
// alone owns the routing table, the peer store, the remote-node records and the token
// secrets; the socket reader, the slow pinger, the state feeder and every caller reach it
// only through its queues (docs/dht.md names them, their capacities and who waits on which).
// Every wait of the node's tasks gives way to the stop signal, so stop() always returns.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "kelvo/async.h"
#include "kelvo/chan.h"
#include "kelvo/error.h"
#include "kelvo/netx.h"
#include "dht/counters.h"
#include "dht/krpc.h"
#include "dht/logger.h"
#include "dht/peerstore.h"
#include "dht/routing.h"
#include "dht/store.h"
#include "dht/throttle.h"

namespace dht {

using ListenPacketFunc =
    std::function<kelvo::Result<kelvo::PacketConnPtr>(const std::string& network, const std::string& address)>;
using ResolveUDPAddrFunc = std::function<void(const std::string& network, const std::string& address,
                                              kelvo::ResolveHandler h)>;

struct Config {
  std::string address;  // "" listens on every address
  int port = 0;         // 0: any; once started, the port bound
  int numTargetPeers = 5;
  std::string dhtRouters;  // host:port items joined by ","; empty items skipped
  int maxNodes = 500;
  std::chrono::nanoseconds cleanupPeriod = std::chrono::minutes(15);  // 0 or less: no cleanup
  bool saveRoutingTable = true;
  std::chrono::nanoseconds savePeriod = std::chrono::minutes(5);
  int64_t rateLimit = 100;  // packets a second; 0 or less: no limit; 1 to 9 become 10
  int maxInfoHashes = 2048;
  int maxInfoHashPeers = 256;
  int64_t clientPerMinuteLimit = 50;
  int64_t throttlerTrackedClients = 1000;
  std::string udpProto = "udp4";
  // Unset hooks are the system's (kelvo::defaultNet of the node's executor).
  ListenPacketFunc listenPacket;
  ResolveUDPAddrFunc resolveUDPAddr;
  // The time remote-node records and the cleanup read; unset: the steady clock. Tests that
  // move time set their own.
  std::function<TimePoint()> clock;
};

// The defaults above, with the three public bootstrap routers.
Config defaultConfig();

// Told of every get_peers query the node receives.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void getPeers(const kelvo::UDPAddr& from, const std::string& id, const InfoHash& ih) = 0;
};

// Found peers: one info hash → its compact peers (6 bytes, 18 for IPv6).
using PeersResult = std::map<InfoHash, std::vector<std::string>>;

struct AnnounceOptions {
  bool announce = false;
  int port = 0;  // 0 with announce: the node's own port
};
struct IhReq {
  InfoHash ih;
  AnnounceOptions options;
};

// The state the loop owns. Only the loop (and onLoop) touch it.
struct LoopState {
  LoopState(const Config& cfg, std::shared_ptr<DebugLogger> log, Counters& counters);
  RoutingTable routingTable;
  PeerStore peerStore;
  std::vector<std::string> tokenSecrets;  // two, newest first
  DhtStore store;
  std::vector<std::string> routers;  // the routers' resolved address texts
  int64_t budget = 0;
  int64_t rateLimit = 0;
};

// SHA-1 of the address text followed by the secret, in hexadecimal.
std::string hostToken(const kelvo::UDPAddr& addr, const std::string& secret);
// 5 bytes from the secure random source; zeros (logged) when it fails.
std::string makeTokenSecret(DebugLogger& log);

class DHT {
 public:
  DHT(kelvo::Executor ex, Config cfg, std::shared_ptr<DebugLogger> log);
  ~DHT();
  DHT(const DHT&) = delete;
  DHT& operator=(const DHT&) = delete;

  // Opens the socket and starts the loop; the socket's error, with nothing started.
  kelvo::Result<void> start();
  // The older form: starts, then waits in the caller's thread until the node stops.
  kelvo::Result<void> run();
  // Raises the stop signal and waits until every task of the node has ended. After it, no
  // other operation may be called. Never call it from the node's own strand.
  void stop();

  // The configured port (the bound one once started), answered by the loop: waits until the
  // loop runs; 0 once the node stops.
  kelvo::Awaitable<int> port();
  kelvo::Awaitable<void> addNode(std::string hostPort);
  // The same without waiting: false (the address dropped) when the queue of new nodes is full
  // or the node has stopped. Any thread.
  bool tryAddNode(std::string hostPort);
  kelvo::Awaitable<void> peersRequest(InfoHash ih, bool announce);
  kelvo::Awaitable<void> peersRequestPort(InfoHash ih, bool announce, int port);
  kelvo::Awaitable<void> removeInfoHash(InfoHash ih);

  // Where found peers arrive. Its reader must keep reading: the loop waits on it.
  kelvo::Chan<PeersResult> peersRequestResults{1};
  // Set before start().
  std::shared_ptr<Logger> logger;

  const std::string& nodeId() const { return nodeId_; }
  const Counters& counters() const { return *counters_; }
  // Every counter and "reachableNodes" as one JSON object.
  std::string countersJson() const { return counters_->json(); }
  const Config& config() const { return cfg_; }

  // Runs fn on the loop's strand with the loop's state and waits for it (tests, benchmarks
  // and tools that inspect a node; never from the strand itself).
  void onLoop(std::function<void(LoopState&)> fn);
  // Handles one datagram as the loop does, bypassing the rate budget, and waits (the fuzz
  // target; the node must be started).
  void handlePacket(std::string bytes, kelvo::UDPAddr from);
  // The secret rotation of the 5-minute ticker.
  void rotateTokenSecrets(LoopState& s);
  bool checkToken(LoopState& s, const kelvo::UDPAddr& addr, const std::string& token);

 private:
  friend kelvo::Result<std::unique_ptr<DHT>> makeNew(kelvo::Executor, Config, std::shared_ptr<DebugLogger>);
  struct Packet {
    std::unique_ptr<std::array<uint8_t, kMaxPacket>> buf;
    size_t n = 0;
    kelvo::UDPAddr from;
  };
  using Buffer = std::unique_ptr<std::array<uint8_t, kMaxPacket>>;

  // Counted tasks.
  void spawn(kelvo::Executor ex, kelvo::Awaitable<void> task);
  void taskDone();

  kelvo::Awaitable<void> feedStore(std::vector<std::string> addrs);
  kelvo::Awaitable<void> loop();
  kelvo::Awaitable<void> readFromSocket();
  kelvo::Awaitable<void> ticker(kelvo::Chan<bool>& ch, std::chrono::nanoseconds every);
  kelvo::Awaitable<void> pingSlowly(std::vector<NodePtr> nodes, std::chrono::nanoseconds period);
  kelvo::Awaitable<bool> sleepOrStop(std::chrono::nanoseconds d);
  kelvo::Awaitable<std::optional<std::string>> resolveText(const std::string& hostPort);

  kelvo::Awaitable<void> bootstrap();
  void getPeers(const InfoHash& ih);
  void findNode(const std::string& target, bool followUp = false);
  std::vector<NodePtr> routersToAsk(const std::string& target, bool followUp);
  void getMorePeers(const NodePtr& node);
  kelvo::Awaitable<void> helloFromPeer(const std::string& hostPort);
  bool needMoreNodes() const;
  kelvo::Awaitable<void> handlePeersRequests(IhReq first);
  void handleNodesRequests(IhReq first);
  kelvo::Awaitable<void> onPacket(Packet p);

  kelvo::Awaitable<void> processPacketCopy(std::string bytes, kelvo::UDPAddr from);
  kelvo::Awaitable<void> processPacket(std::string_view data, const kelvo::UDPAddr& from);
  kelvo::Awaitable<void> processReply(const ResponseType& r, const kelvo::UDPAddr& from);
  kelvo::Awaitable<void> processQuery(const ResponseType& r, const kelvo::UDPAddr& from);
  kelvo::Awaitable<void> processGetPeerResults(const NodePtr& node, const ResponseType& r, const InfoHash& ih);
  void processFindNodeResults(const NodePtr& node, const ResponseType& r, const std::string& target);
  kelvo::Awaitable<void> deliver(PeersResult res);

  void ping(const std::string& hostPort);
  void pingNode(const NodePtr& node);
  void findNodeFrom(const NodePtr& node, const std::string& target);
  void getPeersFrom(const NodePtr& node, const InfoHash& ih);
  void announcePeer(const kelvo::UDPAddr& addr, const InfoHash& ih, int port, const std::string& token);
  void sendQuery(const NodePtr& node, const std::string& q, kelvo::BencodeDict a, const std::string& ih);
  void sendMsg(const kelvo::UDPAddr& to, std::string bytes);

  void replyPing(const ResponseType& r, const kelvo::UDPAddr& from);
  void replyFindNode(const ResponseType& r, const kelvo::UDPAddr& from);
  void replyGetPeers(const ResponseType& r, const kelvo::UDPAddr& from);
  kelvo::Awaitable<void> replyAnnouncePeer(const ResponseType& r, const kelvo::UDPAddr& from,
                                           const NodePtr& sender);

  kelvo::Executor ex_;
  boost::asio::strand<kelvo::Executor> strand_;
  Config cfg_;
  std::shared_ptr<DebugLogger> log_;
  std::shared_ptr<Counters> counters_;
  std::string nodeId_;
  std::unique_ptr<LoopState> state_;
  ClientThrottle clientThrottle_;
  kelvo::PacketConnPtr conn_;

  kelvo::Chan<std::string> remoteNodeAcquaintance_{100};
  kelvo::Chan<IhReq> peersRequest_{100};
  kelvo::Chan<IhReq> nodesRequest_{100};
  kelvo::Chan<NodePtr> pingRequest_{0};
  kelvo::Chan<int> portRequest_{0};
  kelvo::Chan<InfoHash> removeInfoHash_{0};
  kelvo::Chan<Packet> packets_{0};
  kelvo::Chan<Buffer> bufferPool_{3};
  kelvo::Chan<bool> cleanupTick_{1}, rotateTick_{1}, saveTick_{1}, rateTick_{1};
  kelvo::Signal stop_;
  kelvo::Signal loopEnded_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
  bool stopped_ = false;
  bool started_ = false;
};

// Makes a node (without its socket) and starts the task that greets the nodes of its state
// file. Fails when no node id can be drawn or the state folder is unusable.
kelvo::Result<std::unique_ptr<DHT>> makeNew(kelvo::Executor ex, Config cfg = defaultConfig(),
                                            std::shared_ptr<DebugLogger> log = nullptr);

}  // namespace dht
