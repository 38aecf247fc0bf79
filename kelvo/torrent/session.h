// The BitTorrent engine as one object: the session owns every torrent, the resume file, the
// DHT node, the tracker objects, the IP blocklist, the read cache, the memory budget of
// downloads, the speed limits and the engine's threads (an I/O context served by a few
// threads, the disk-thread pool and the meter ticker). Session::create builds and starts it from a
// SessionConfig; close takes it down.
//
// Threads: every public operation may be called from any thread but the session's own I/O
// threads (close and the table operations block). Locks: mTorrents_ (read-write) guards the
// torrent tables, mPorts_ the free ports, mBlocklist_ the blocklist's load time,
// mPeerRequests_ the torrents waiting for a DHT request; conns_ is atomic. A torrent's loop
// never takes mTorrents_ (close holds it while the torrents close).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/taskgroup.h"
#include "dht/dht.h"
#include "kelvo/async.h"
#include "kelvo/blocklist.h"
#include "kelvo/btconn.h"
#include "kelvo/bucket.h"
#include "kelvo/bufferpool.h"
#include "kelvo/externalip.h"
#include "kelvo/httpclient.h"
#include "kelvo/kvdb.h"
#include "kelvo/logger.h"
#include "kelvo/meter.h"
#include "kelvo/peer.h"
#include "kelvo/piececache.h"
#include "kelvo/resourcemanager.h"
#include "kelvo/resumer.h"
#include "kelvo/semaphore.h"
#include "kelvo/torrent/config.h"
#include "kelvo/torrent/handle.h"
#include "kelvo/torrent/session_metrics.h"
#include "kelvo/torrent/torrent.h"
#include "kelvo/trackermanager.h"

namespace kelvo {

using brindel::base::SysTime;

// The resume file's buckets: the session's own records (the blocklist's stored copy among them)
// and one record per torrent.
inline constexpr std::string_view kSessionBucket = "session";
inline constexpr std::string_view kTorrentsBucket = "torrents";

// How a torrent is added; none of the fields set: a fresh id, started at once.
struct AddTorrentOptions {
  // The id to use: one plain folder name ("invalid torrent id" otherwise); empty: a new one.
  std::string id;
  bool stopped = false;
  bool stopAfterDownload = false;
  bool stopAfterMetadata = false;
};

// An addition: the torrent when it was added, and the error of the addition or of its start
// (a torrent whose start failed stays added).
struct AddedTorrent {
  std::optional<Torrent> torrent;
  Error error;
};

// An info dictionary as a resume record of that version stores it: 1 plain, 2 UTF-8 names,
// 3 UTF-8 names and padding files ("unknown resume data version: %d" otherwise). known: the
// record's info hash, taken as the dictionary's (parseInfoDict); owner: the string bytes views,
// moved into the Info (parseInfoDict).
Result<detail::Info> parseInfo(std::string_view bytes, int version, const detail::InfoHash* known = nullptr,
                               std::string* owner = nullptr);

// One plain folder name, usable as a torrent id: what may be joined under the data folder.
bool plainFolderName(std::string_view id);

// The engine's version, as the remote control gives it.
inline constexpr std::string_view kVersion = "0.0.0";

namespace detail {
class RpcServer;
}

// A new version 1 UUID (time-based) in URL-safe base64 without padding: 22 characters.
std::string makeTorrentID();

class Session {
 public:
  // Builds and starts a session. Errors: "invalid port range" (portBegin not below portEnd),
  // "peer id prefix longer than 20 bytes", Errc::DatabaseLocked, and those of expanding "~",
  // making the folder, opening the resume file, its first transaction, the DHT node, the
  // blocklist reloader and the remote control, unchanged. A failure closes what was opened.
  static Result<std::unique_ptr<Session>> create(SessionConfig cfg);

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Takes the session down: its close signal, the DHT node, every torrent (each closed on a
  // thread of its own, all at once), the memory manager, the read cache, the trackers' transports;
  // gives the result of closing the resume file. Called once; later calls give none.
  Result<void> close();

  // Every torrent, in no particular order.
  std::vector<Torrent> listTorrents();
  // The torrent with that id, or none.
  std::optional<Torrent> getTorrent(const std::string& id);

  // From the bytes of a .torrent file (at most maxTorrentSize of them are read).
  AddedTorrent addTorrent(std::istream& in, const AddTorrentOptions& opt = {});
  // A magnet link or the http(s) address of a .torrent file.
  AddedTorrent addURI(std::string uri, const AddTorrentOptions& opt = {});
  // Unlists, forgets, closes and deletes the torrent with its data; an unknown id is no error.
  Result<void> removeTorrent(const std::string& id);
  // Deletes the records of the saved torrents that failed to load.
  Result<void> cleanDatabase();
  // Writes a fresh resume file at path from the torrents with metadata.
  Result<void> compactDatabase(const std::string& path);
  // The ids of the saved torrents that failed to load, in the order met.
  std::vector<std::string> invalidTorrentIDs();
  // The session's figures, read one metric after the other.
  SessionStats stats();
  // Its torrents, peers and transfer speeds as stats() gives them, without stats()'s three
  // round trips to the memory manager.
  SessionActivity activity();
  // In one write transaction, every torrent's record "started" = true (false), then the start
  // (stop) command to each torrent; a failed transaction is returned and nothing is sent.
  Result<void> startAll();
  Result<void> stopAll();

  const SessionConfig& config() const { return config_; }
  // The reserved handshake bytes sent to every peer.
  const detail::Extensions& extensions() const { return extensions_; }
  Executor executor() { return io_.get_executor(); }
  const std::shared_ptr<asio::io_context>& ioContext() const { return ioContext_; }
  DiskPool& diskPool() { return disk_; }
  detail::MeterTicker& ticker() { return ticker_; }
  const detail::ExternalIPs& externalIPs() const { return externalIPs_; }
  detail::Resumer& resumer() { return *resumer_; }
  const detail::KvDBPtr& db() const { return db_; }
  Logger& log() { return *log_; }
  // Where the session's objects log: the config's handler, or the process's current when the
  // session was made (debug: a handler of the session's own on standard error).
  const std::shared_ptr<LogHandler>& logHandler() const { return logHandler_; }
  std::shared_ptr<Logger> logger(std::string name) const { return makeLogger(std::move(name), logHandler_); }
  // The session's random source, which its objects draw from.
  const std::shared_ptr<Random>& random() const { return random_; }
  dht::DHT* dhtNode() { return dht_.get(); }
  detail::Blocklist& blocklist() { return blocklist_; }
  TrackerManager& trackerManager() { return *trackerManager_; }
  detail::ResourceManager<std::shared_ptr<detail::Peer>>& ram() { return *ram_; }
  detail::PieceCache& pieceCache() { return *pieceCache_; }
  detail::Semaphore& semWrite() { return *semWrite_; }
  // Made at the first call (its certificate store is loaded then, not at every start).
  detail::HttpClient& webseedClient();
  // The speed limits' buckets; none without a limit.
  detail::Bucket* bucketDownload() { return bucketDownload_.get(); }
  detail::Bucket* bucketUpload() { return bucketUpload_.get(); }
  SysTime createdAt() const { return createdAt_; }
  Signal& closing() { return closing_; }
  // The free peer ports now.
  size_t availablePortCount() const;
  // The session's own tasks still running.
  size_t runningTasks() const { return tasks_.count(); }
  std::atomic<int64_t>& conns() { return conns_; }
  // The time of the torrents' loops, health checks and statistics.
  brindel::base::Clock& clock() { return config_.clock ? *config_.clock : brindel::base::realClock(); }
  SessionMetrics& metrics() { return *metrics_; }

  // What a torrent's loop asks of its session.
  // The folder of a torrent's parts: "parts" beside the resume file, then the id.
  std::string partsDir(const std::string& id) const;
  // Deletes that folder with everything in it; errors are ignored.
  void removeParts(const std::string& id);
  // A broken invariant of a torrent's loop: a dump of the process's threads in the temporary
  // folder and a critical line naming the torrent and what broke. The torrent goes on (it
  // stops itself).
  void reportInternalError(const TorrentRecord& t, std::string_view what);
  // Puts the torrent into the set of pending DHT peer requests (the DHT feed sends them).
  void requestDHTPeers(const TorrentRecordPtr& t);
  // The shared listener of sharedPort is open (fixed once Session::create has returned).
  bool sharedListenerOpen() const { return listener_ != nullptr; }
  // The readers' pool of every peer connection: 16 KiB blocks.
  const std::shared_ptr<detail::BufferPool>& readerPool() const { return readerPool_; }
  // The shared port's look-ups (session_listen.cpp), under the tables' read lock: the info
  // hash of the torrent whose key hash is given (for an encrypted peer), and the first
  // accepting torrent added of an info hash.
  std::optional<detail::InfoHash> sKey(const detail::SKeyHash& sKeyHash);
  TorrentRecordPtr acceptingTorrent(const detail::InfoHash& infoHash);
  // Starts onCompleteCmd for the torrent on a thread of its own; true when it was started (the
  // torrent then records that it ran). The program is looked up on the search path and run
  // without a shell, with the KELVO_TORRENT_ variables after the process's environment.
  bool runOnCompleteCmd(const TorrentRecordPtr& t);
  // The folder a torrent's files go in: dataDir, joined with the id when
  // dataDirIncludesTorrentID is on.
  std::string dataRoot(const std::string& id) const;
  // The remote control's "host:port" while it serves; empty when it does not.
  std::string rpcAddress() const;

 private:
  // The reception of a moved torrent takes a port and loads the torrent as a load at start.
  friend class detail::RpcServer;
  explicit Session(SessionConfig cfg);

  // The steps of create.
  Result<void> expandPaths();
  Result<void> openResumeFile(std::vector<std::string>& savedIDs);
  Result<void> startDHT();
  void makeTrackersAndCaches();
  void makeWebseedClient();
  void makeSpeedLimits();
  void setExtensions();
  // Steps whose workers are built elsewhere: each is the one place the session starts them.
  // The blocklist feed (session_blocklist.cpp): the saved time and copy read, then the
  // reloader on a thread of its own (downloads with retries, waits on the session's clock).
  Result<void> startBlocklistReloader();
  Result<void> loadBlocklistFromDB();
  // False when the session closed first.
  bool reloadBlocklistWithRetries(const brindel::base::Context& ctx);
  Result<void> reloadBlocklist(const brindel::base::Context& ctx);
  void initMetrics();
  void listen();
  // The shared port's accept loop and the handshake task of one accepted connection.
  Awaitable<void> accept(ListenerPtr l);
  Awaitable<void> handshake(StreamPtr s);
  // Waits the accept loop's back-off on the session's clock; false when the session closes
  // first.
  Awaitable<bool> acceptBackOff(Duration d);
  void loadExistingTorrents(const std::vector<std::string>& ids);
  Result<void> startRPCServer();
  // The DHT feed (session_dht.cpp): one task that hands each result of the node to the
  // torrents of its hash and, each second, one waiting torrent's request to the node.
  void startDHTResults();
  Awaitable<void> processDHTResults();
  void handleDHTResults(const dht::PeersResult& res);
  Awaitable<void> handleDHTtick();
  void startStatsLoop();
  // The steps of close whose workers are built elsewhere.
  void closeListener();
  void updateStats();
  void stopRPCServer();
  void closeMetrics();
  void closeTorrents();

  // Adding, loading and removing.
  struct Prepared {
    std::string id;
    int port = 0;
    detail::StoragePtr storage;
  };
  Result<Prepared> add(const AddTorrentOptions& opt);
  Result<int> getPort();
  void releasePort(int port);
  std::vector<detail::TrackerPtr> parseTrackers(const std::vector<std::vector<std::string>>& tiers, bool isPrivate);
  Result<detail::StoragePtr> makeStorage(const std::string& id);
  AddedTorrent addTorrentBytes(std::string_view data, const AddTorrentOptions& opt);
  AddedTorrent addURL(const std::string& url, const AddTorrentOptions& opt);
  AddedTorrent addMagnet(const std::string& link, const AddTorrentOptions& opt);
  // Builds the new torrent, starts its health check, writes its record, lists and starts it;
  // a failure gives the port back (and closes the torrent when it was built).
  AddedTorrent finishAdd(const Prepared& p, std::string_view infoHash, NewTorrentOptions o, detail::ResumeSpec spec,
                  const AddTorrentOptions& opt);
  Torrent insertTorrent(const TorrentRecordPtr& t);
  // The saved torrent id, listed, with its saved started flag; with run its loop and health
  // check are started too (loadExistingTorrents starts them once every record is read).
  Result<std::pair<Torrent, bool>> loadExistingTorrent(const std::string& id, bool run = true);
  // The same from a record already read.
  // The record's info bytes are taken (moved) into the torrent's metadata.
  Result<std::pair<Torrent, bool>> loadTorrent(const std::string& id, detail::ResumeSpec& spec, bool run);
  Result<void> removeData(const TorrentRecordPtr& t);
  // The health check of one torrent, and what it does with a loop found hung.
  void startHealthCheck(const TorrentRecordPtr& t);
  Awaitable<void> checkTorrent(TorrentRecordPtr t);
  void crash(const TorrentRecordPtr& t);
  Awaitable<void> updateStatsLoop();
  // Writes "started" of every torrent in the table, then sends each the command.
  Result<void> setAllStarted(bool started);

  // First, so that it goes last: everything below may still post to it while it closes. Each
  // torrent record holds it too, for a handle kept after the session is gone.
  // One thread at a time, mostly (concurrency hint 1; see kIOThreads).
  std::shared_ptr<asio::io_context> ioContext_ = std::make_shared<asio::io_context>(1);
  asio::io_context& io_ = *ioContext_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> ioThreads_;
  // Posts a no-op to the I/O context every kIOWakePeriod until the destructor stops it (see
  // kIOThreads in session.cpp).
  std::thread ioWaker_;
  std::mutex ioWakerMu_;
  std::condition_variable ioWakerCv_;
  bool ioWakerStop_ = false;
  DiskPool disk_;
  detail::MeterTicker ticker_;
  brindel::base::TaskGroup tasks_;

  // Before config_, which they are made from.
  std::shared_ptr<LogHandler> logHandler_;
  std::shared_ptr<Random> random_;
  SessionConfig config_;
  std::shared_ptr<Logger> log_;
  detail::KvDBPtr db_;
  std::optional<detail::Resumer> resumer_;
  detail::Extensions extensions_{};
  std::unique_ptr<dht::DHT> dht_;
  detail::ExternalIPs externalIPs_;

  mutable std::shared_mutex mBlocklist_;
  detail::Blocklist blocklist_;  // itself locked; mBlocklist_ guards the time below
  SysTime blocklistTimestamp_{};

  std::unique_ptr<TrackerManager> trackerManager_;
  std::shared_ptr<detail::PieceCache> pieceCache_;
  std::unique_ptr<detail::ResourceManager<std::shared_ptr<detail::Peer>>> ram_;
  std::unique_ptr<detail::Semaphore> semWrite_;
  std::shared_ptr<Net> webseedNet_;
  std::once_flag webseedOnce_;
  std::unique_ptr<detail::HttpClient> webseedClient_;
  std::unique_ptr<detail::Bucket> bucketDownload_, bucketUpload_;
  SysTime createdAt_{};
  Signal closing_;

  std::mutex mPeerRequests_;
  // The torrents waiting for a DHT request, in the order they asked: one asking again while it
  // waits keeps its place, one asked for goes behind the others when it asks again.
  std::deque<TorrentRecordPtr> dhtPeerRequests_;
  // The feed's one-second tick, armed when the session opens (stopped when its task ends).
  std::shared_ptr<SessionTicker> dhtTicker_;
  std::unique_ptr<SessionMetrics> metrics_;
  // The statistics task's stop.
  Signal statsStopping_;
  Signal statsEnded_;
  bool statsRunning_ = false;

  std::shared_mutex mTorrents_;
  std::map<std::string, TorrentRecordPtr> torrents_;
  std::map<InfoHash, std::vector<TorrentRecordPtr>> torrentsByInfoHash_;
  std::vector<std::string> invalidTorrentIDs_;
  // The loaded torrents' loops and health checks, started by one job on the I/O threads after
  // the open's reads; the close waits for the job before it closes the torrents.
  std::shared_future<void> loadedStarted_;

  mutable std::shared_mutex mPorts_;
  std::set<uint16_t> availablePorts_;

  std::atomic<int64_t> conns_{0};
  bool closed_ = false;

  // The shared port: the listener (set before the first torrent loads, then fixed), the
  // accept loop's end, and the handshakes under way (their connections, closed by
  // closeListener, which waits until every handshake task has ended).
  ListenerPtr listener_;
  std::atomic<bool> listenerClosing_{false};
  Signal listenDone_;
  std::mutex mHandshakes_;
  std::condition_variable handshakesEnded_;
  std::set<StreamPtr> handshaking_;
  size_t handshakeTasks_ = 0;
  std::shared_ptr<detail::BufferPool> readerPool_;
  std::unique_ptr<detail::RpcServer> rpc_;
};

}  // namespace kelvo
