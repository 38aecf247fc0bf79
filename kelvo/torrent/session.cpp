#include "kelvo/torrent/session.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/text.h"
#include "kelvo/torrent/rpc.h"

namespace kelvo {

namespace {

// The threads of the I/O context. Every hand-over between two tasks on different threads
// wakes one: in the engine's profile four threads spent a third of their time in thread
// switches, and two fetched 1 GiB faster and with less CPU than four (and than one, which an
// encrypted fast peer saturates). The context runs as if it had one thread (concurrency hint
// 1): what a task on an I/O thread posts runs on that thread, and a thread back from the
// reactor with work does not wake the other to take the reactor over (which cost two thread
// switches per batch of incoming data, about 45,000 per GiB from one fast peer). The second
// thread takes work posted from other threads (the disk pool's results, the clocks' timers,
// callers): with three encrypted seeders both threads stay busy. What a thread queues while
// it runs a task waits for that thread once the task is done, or for the other thread's next
// wake-up; so a step that holds one thread (a hung loop) would hold up what it queued before
// (other loops' next steps among them) until the other thread wakes: a waker thread posts a
// no-op every kIOWakePeriod, which wakes it (about 20 thread switches a second when idle).
// Nothing that may wait on the disk runs on these threads: an upload's block not in the read
// cache is read on the disk pool (PeerWriterOptions::disk).
constexpr int kIOThreads = 2;
constexpr auto kIOWakePeriod = std::chrono::milliseconds(100);

// Extension bits, numbered from the most significant bit of the first reserved byte.
constexpr int kExtensionProtocolBit = 43;  // BEP 10
constexpr int kFastExtensionBit = 61;      // BEP 6
constexpr int kDHTBit = 63;                // BEP 5

// The node's debug log as the session's lines under "dht", every level at debug.
class DHTLog final : public dht::DebugLogger {
 public:
  explicit DHTLog(std::shared_ptr<Logger> log) : log_(std::move(log)) {}
  void debug(std::string_view line) override { log_->debug(std::string(line)); }
  void info(std::string_view line) override { log_->debug(std::string(line)); }
  void error(std::string_view line) override { log_->debug(std::string(line)); }

 private:
  std::shared_ptr<Logger> log_;
};

// The session's log handler: the config's (at debug when asked), else the process's current
// one, or for debug a stream handler of the session's own so that the process's is left as
// it is.
std::shared_ptr<LogHandler> sessionLogHandler(const SessionConfig& c) {
  std::shared_ptr<LogHandler> h = c.customLogHandler;
  if (!h && c.debug) h = std::make_shared<StreamHandler>(stderr, LogLevel::Debug);
  if (!h) return currentLogHandler();
  h->setFormatter(std::make_shared<LineFormatter>());
  if (c.debug) h->setLevel(LogLevel::Debug);
  return h;
}

void setBit(detail::Extensions& e, int bit) { e[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8)); }

// A leading "~" as the user's home folder ("~user" forms are refused).
Result<std::string> expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return fail(Error("cannot expand user-specific home dir"));
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    std::vector<char> buf(16384);
    passwd pw{}, *found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty()) return fail(Error("cannot find the user's home folder"));
  return home + path.substr(1);
}

// Makes dir and its missing parents with mode (less the umask).
Result<void> mkdirAll(const std::filesystem::path& dir, uint32_t mode) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) {
      struct stat st {};
      if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return fail(errorf("mkdir {}: not a directory", at.string()));
    }
    return fail(errorf("mkdir {}: {}", at.string(), std::strerror(errno)));
  }
  return {};
}

// A torrent keeps every file it has open, beside the server's sockets and database: the soft
// limit of descriptors (often 1024) goes up to the hard one.
void raiseOpenFileLimit(Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) {
    log.debugf("open files limit raised from {} to {}", uint64_t(was), uint64_t(lim.rlim_max));
  }
}

}  // namespace


Session::Session(SessionConfig cfg)
    : work_(asio::make_work_guard(io_)),
      disk_(std::max<size_t>(4, size_t(cfg.parallelReads + cfg.parallelWrites) + 2)),
      logHandler_(sessionLogHandler(cfg)),
      random_(cfg.random ? cfg.random : std::make_shared<Random>()),
      config_(std::move(cfg)),
      blocklist_([this](const std::string& complaint) {
        if (log_) log_->error(complaint);
      }) {
  for (int i = 0; i < kIOThreads; ++i) ioThreads_.emplace_back([this] { io_.run(); });
  ioWaker_ = std::thread([this] {
    std::unique_lock lk(ioWakerMu_);
    while (!ioWakerCv_.wait_for(lk, kIOWakePeriod, [this] { return ioWakerStop_; })) asio::post(io_, [] {});
  });
}

Session::~Session() {
  (void)close();
  {
    std::lock_guard lk(ioWakerMu_);
    ioWakerStop_ = true;
  }
  ioWakerCv_.notify_one();
  ioWaker_.join();
  // The I/O threads end once no work is left, so that a completion still on its way from
  // another thread (a signal's subscriber) finds the context alive; after a bound the context
  // is stopped.
  work_.reset();
  auto ended = std::make_shared<std::promise<void>>();
  std::thread joiner([this, ended] {
    for (auto& t : ioThreads_) t.join();
    ended->set_value();
  });
  if (ended->get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) io_.stop();
  joiner.join();
}

// ---- Session::create ----

Result<std::unique_ptr<Session>> Session::create(SessionConfig cfg) {
  if (cfg.portBegin >= cfg.portEnd) return fail(Error("invalid port range"));
  if (cfg.privatePeerIDPrefix.size() > 20) return fail(Error("peer id prefix longer than 20 bytes"));
  std::unique_ptr<Session> s(new Session(std::move(cfg)));
  SessionConfig& c = s->config_;
  c.net = orDefaultNet(c.net, s->executor());
  if (auto r = s->expandPaths(); !r) return fail(r.error());
  if (auto r = mkdirAll(std::filesystem::path(c.database).parent_path(), c.filePermissions); !r) {
    return fail(r.error());
  }
  s->log_ = s->logger("session");
  raiseOpenFileLimit(*s->log_);
  s->externalIPs_.scan(*s->log_);
  // From here on a failure closes the resume file with the session.
  std::vector<std::string> savedIDs;
  if (auto r = s->openResumeFile(savedIDs); !r) return fail(r.error());
  if (auto r = s->startDHT(); !r) return fail(r.error());
  for (uint32_t p = c.portBegin; p < c.portEnd; ++p) s->availablePorts_.insert(s->availablePorts_.end(), uint16_t(p));
  s->makeTrackersAndCaches();
  // The web-seed client's connections: resolved through the Net and the blocklist.
  s->webseedNet_ = std::make_shared<Net>(c.net);
  s->makeSpeedLimits();
  if (auto r = s->startBlocklistReloader(); !r) return fail(r.error());
  s->setExtensions();
  s->initMetrics();
  if (c.sharedPort) s->listen();
  s->loadExistingTorrents(savedIDs);
  if (c.rpcEnabled) {
    if (auto r = s->startRPCServer(); !r) return fail(r.error());
  }
  if (c.dhtEnabled) s->startDHTResults();
  s->startStatsLoop();
  return s;
}

Result<void> Session::expandPaths() {
  auto db = expandHome(config_.database);
  if (!db) return fail(db.error());
  config_.database = *db;
  auto data = expandHome(config_.dataDir);
  if (!data) return fail(data.error());
  config_.dataDir = *data;
  return {};
}

Result<void> Session::openResumeFile(std::vector<std::string>& savedIDs) {
  detail::KvOptions o;
  o.mode = config_.filePermissions & 0666;
  o.lockTimeout = std::chrono::seconds(1);
  auto db = detail::openKvDB(config_.database, o);
  if (!db) {
    if (db.error().is(Errc::Timeout)) return fail(Errc::DatabaseLocked);
    return fail(db.error());
  }
  db_ = *db;
  auto r = db_->update([&](detail::KvTx& tx) -> Result<void> {
    if (auto b = tx.createBucketIfNotExists(kSessionBucket); !b) return fail(b.error());
    auto torrents = tx.createBucketIfNotExists(kTorrentsBucket);
    if (!torrents) return fail(torrents.error());
    auto ids = torrents->bucketNames();
    if (!ids) return fail(ids.error());
    savedIDs = std::move(*ids);
    return {};
  });
  if (!r) return r;
  auto res = detail::Resumer::makeNew(db_, std::string(kTorrentsBucket));
  if (!res) return fail(res.error());
  resumer_.emplace(std::move(*res));
  return {};
}

Result<void> Session::startDHT() {
  if (!config_.dhtEnabled) return {};
  dht::Config d = dht::defaultConfig();
  d.address = config_.dhtHost;
  d.port = config_.dhtPort;
  d.dhtRouters = brindel::base::join(config_.dhtBootstrapNodes, ",");
  d.numTargetPeers = 0;
  d.maxNodes = 500;
  d.cleanupPeriod = std::chrono::minutes(15);
  d.saveRoutingTable = false;
  d.savePeriod = std::chrono::minutes(5);
  d.rateLimit = 100;
  d.maxInfoHashes = 2048;
  d.maxInfoHashPeers = 256;
  d.clientPerMinuteLimit = 50;
  d.throttlerTrackedClients = 1000;
  d.udpProto = "udp4";
  d.listenPacket = config_.net.listenPacket;
  d.resolveUDPAddr = config_.net.resolveUDPAddr;
  // The node's lines are formatted only for a session that logs at debug level.
  auto node = dht::makeNew(executor(), std::move(d), config_.debug ? std::make_shared<DHTLog>(logger("dht")) : nullptr);
  if (!node) return fail(node.error());
  if (auto r = (*node)->start(); !r) return fail(r.error());
  dht_ = std::move(*node);
  return {};
}

void Session::makeTrackersAndCaches() {
  const SessionConfig& c = config_;
  trackerManager_ = std::make_unique<TrackerManager>(
      executor(), c.blocklistEnabledForTrackers ? &blocklist_ : nullptr, c.dnsResolveTimeout, !c.trackerHTTPVerifyTLS,
      c.net, detail::UdpTransportOptions{.random = random_}, logHandler_);
  pieceCache_ = detail::makePieceCache(c.readCacheSize, c.readCacheTTL,
                                     static_cast<int32_t>(std::clamp<uint64_t>(c.parallelReads, 1, INT32_MAX)), ticker_);
  ram_ = std::make_unique<detail::ResourceManager<std::shared_ptr<detail::Peer>>>(executor(), c.writeCacheSize,
                                                                                    drawsOf(random_));
  createdAt_ = clock().now();
  readerPool_ = std::make_shared<detail::BufferPool>(detail::kMaxBlockSize);
  semWrite_ = std::make_unique<detail::Semaphore>(static_cast<int32_t>(std::clamp<uint64_t>(c.parallelWrites, 1, INT32_MAX)));
}

detail::HttpClient& Session::webseedClient() {
  std::call_once(webseedOnce_, [this] { makeWebseedClient(); });
  return *webseedClient_;
}

void Session::makeWebseedClient() {
  const SessionConfig& c = config_;
  // Web seeds are refused by address whatever the blocklist settings say.
  detail::HttpTransportOptions o;
  o.insecureSkipVerify = !c.webseedVerifyTLS;
  o.tlsHandshakeTimeout = c.webseedTLSHandshakeTimeout;
  o.responseHeaderTimeout = c.webseedResponseHeaderTimeout;
  auto transport = std::make_shared<detail::HttpTransport>(
      detail::resolvingDialer(webseedNet_, &blocklist_, c.dnsResolveTimeout, c.webseedDialTimeout), o);
  webseedClient_ = std::make_unique<detail::HttpClient>(std::move(transport), Duration{});
}

void Session::makeSpeedLimits() {
  // Each bucket fills at the limit and holds one second of it.
  if (config_.speedLimitDownload > 0) {
    int64_t rate = config_.speedLimitDownload * 1024;
    bucketDownload_ = std::make_unique<detail::Bucket>(double(rate), rate);
  }
  if (config_.speedLimitUpload > 0) {
    int64_t rate = config_.speedLimitUpload * 1024;
    bucketUpload_ = std::make_unique<detail::Bucket>(double(rate), rate);
  }
}

void Session::setExtensions() {
  setBit(extensions_, kFastExtensionBit);
  setBit(extensions_, kExtensionProtocolBit);
  if (config_.dhtEnabled) setBit(extensions_, kDHTBit);
}

// The remote control (kelvo/torrent/rpc.h). (The shared listener's steps are in
// session_listen.cpp, the blocklist's in session_blocklist.cpp, the DHT feed's in
// session_dht.cpp.)
Result<void> Session::startRPCServer() {
  auto srv = detail::RpcServer::start(*this, config_.rpcHost, config_.rpcPort);
  if (!srv) return fail(srv.error());
  rpc_ = std::move(*srv);
  return {};
}

void Session::stopRPCServer() {
  if (rpc_) rpc_->stop(config_.rpcShutdownTimeout);
}

std::string Session::rpcAddress() const { return rpc_ ? rpc_->address() : std::string(); }

// ---- close ----

Result<void> Session::close() {
  if (closed_) return {};
  closed_ = true;
  closing_.fire();
  closeListener();
  if (dht_) dht_->stop();
  if (statsRunning_) {
    statsStopping_.fire();
    auto ended = std::make_shared<std::promise<void>>();
    auto f = ended->get_future();
    statsEnded_.subscribe(asio::system_executor(), [ended] { ended->set_value(); });
    f.wait();
  }
  if (resumer_) updateStats();
  // Before the torrents: no request reaches a torrent that is closing.
  stopRPCServer();
  if (loadedStarted_.valid()) loadedStarted_.wait();
  closeTorrents();
  if (ram_) ram_->close();
  if (pieceCache_) pieceCache_->close();
  if (trackerManager_) trackerManager_->close();
  closeMetrics();
  // The health checks end with the close signal.
  tasks_.waitFor(std::chrono::seconds(10));
  if (!db_) return {};
  return db_->close();
}

void Session::closeTorrents() {
  std::unique_lock lk(mTorrents_);
  // Every loop is told to close before any is waited for: they close side by side on the
  // session's I/O threads, with no thread per torrent; a hung loop is waited for at most the
  // health check's time-out, counted from here for all of them.
  std::vector<std::pair<TorrentRecord*, std::future<void>>> ended;
  ended.reserve(torrents_.size());
  for (auto& [id, t] : torrents_) ended.emplace_back(t.get(), t->startClose());
  const auto until = std::chrono::steady_clock::now() + config_.healthCheckTimeout;
  for (auto& [t, f] : ended) t->awaitClose(f, until);
  torrents_.clear();
  torrentsByInfoHash_.clear();
}

// ---- the tables ----

std::vector<Torrent> Session::listTorrents() {
  std::shared_lock lk(mTorrents_);
  std::vector<Torrent> out;
  out.reserve(torrents_.size());
  for (const auto& [id, t] : torrents_) out.emplace_back(t);
  return out;
}

std::optional<Torrent> Session::getTorrent(const std::string& id) {
  std::shared_lock lk(mTorrents_);
  auto it = torrents_.find(id);
  if (it == torrents_.end()) return std::nullopt;
  return Torrent(it->second);
}

size_t Session::availablePortCount() const {
  std::shared_lock lk(mPorts_);
  return availablePorts_.size();
}

Result<void> Session::startAll() { return setAllStarted(true); }
Result<void> Session::stopAll() { return setAllStarted(false); }

Result<void> Session::setAllStarted(bool started) {
  {
    std::shared_lock lk(mTorrents_);
    auto r = db_->update([&](detail::KvTx& tx) -> Result<void> {
      auto top = tx.bucket(kTorrentsBucket);
      if (!top) return fail(top.error());
      if (!*top) return {};
      for (const auto& [id, t] : torrents_) {
        auto b = (*top)->bucket(id);
        if (!b) return fail(b.error());
        if (!*b) continue;
        if (auto p = (*b)->put("started", detail::formatBool(started)); !p) return p;
      }
      return {};
    });
    if (!r) return r;
  }
  for (auto& t : listTorrents()) {
    blockOn(executor(), started ? t.record()->sendStart() : t.record()->sendStop());
  }
  return {};
}

}  // namespace kelvo
