// A torrent of the session: the record that its event loop owns, the loop's queues, and the
// commands other tasks send it. docs/torrent-loop.md names every source of the loop, who
// sends on it and what an action may wait for.
//
// The record owns its parts by value: its identity (fixed when it is made), its published
// state, the run's pieces, its peers and its sources; the loop's queues, the wanted files
// and the piece downloads stand on the record itself.
//
// Threads: everything the record holds is read and changed only on its loop's strand, but
// for the fields marked "any task" below: the fixed ones (the identity, storage, session),
// port and accepting (atomic), info (published once, whole), wanted under mWanted,
// pieces.bitfield under mBitfield, the tracker and web-seed URL snapshots (atomic shared
// values the loop replaces) and the state's counters, status and completion signal. Commands are awaited from any strand but the
// loop's; each waits until the loop takes it or the torrent closes, and a closed torrent
// drops it at once.
#pragma once

#include <any>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/strand.hpp>

#include "kelvo/acceptor.h"
#include "kelvo/addrlist.h"
#include "kelvo/allocator.h"
#include "kelvo/announcer.h"
#include "kelvo/async.h"
#include "kelvo/bitfield.h"
#include "kelvo/boundedset.h"
#include "kelvo/bufferpool.h"
#include "kelvo/chan.h"
#include "kelvo/handshaker.h"
#include "kelvo/infodownloader.h"
#include "kelvo/logger.h"
#include "kelvo/meter.h"
#include "kelvo/metainfo.h"
#include "kelvo/peer.h"
#include "kelvo/piece.h"
#include "kelvo/piecedownloader.h"
#include "kelvo/piecepicker.h"
#include "kelvo/piecewriter.h"
#include "kelvo/resumer.h"
#include "kelvo/storage.h"
#include "kelvo/suspendchan.h"
#include "kelvo/tracker.h"
#include "kelvo/unchoker.h"
#include "kelvo/urldownloader.h"
#include "kelvo/verifier.h"
#include "kelvo/webseedsource.h"
#include "kelvo/torrent/ticker.h"
#include "kelvo/torrent/torrent_stats.h"

namespace kelvo {

class Session;

// What the adding and loading paths hand to a new torrent besides its id, time added and
// info hash.
struct NewTorrentOptions {
  detail::StoragePtr storage;
  std::string name;
  int port = 0;
  std::vector<detail::TrackerPtr> trackers;
  std::vector<std::string> fixedPeers;  // "host:port"
  std::shared_ptr<const detail::Info> info;  // none for a magnet link
  std::optional<detail::Bitfield> bitfield;
  int64_t bytesDownloaded = 0, bytesUploaded = 0, bytesWasted = 0;
  Duration seededFor{0};
  std::vector<std::string> webseedURLs;  // one source each
  bool stopAfterDownload = false, stopAfterMetadata = false, completeCmdRun = false;
  // The tracker tiers and web-seed URLs as the resume record holds them.
  std::vector<std::vector<std::string>> rawTrackers;
  std::vector<std::string> rawWebseeds;
  // The wanted files' paths from the resume record; none: every file.
  std::optional<std::vector<std::string>> wanted;
};

// A file of the torrent as the handle lists it.
struct TorrentFile {
  std::string path;
  int64_t length = 0;
  bool wanted = true;
};
struct FileStats {
  TorrentFile file;
  int64_t bytesCompleted = 0;
};

// The bytes of the pieces set in have: whole piece lengths, the last piece at its own length.
int64_t completedBytes(const detail::Info& info, const detail::Bitfield& have);
// Over the pieces set in wanted: their total length and the length of those also in have.
std::pair<int64_t, int64_t> wantedBytes(const detail::Info& info, const detail::Bitfield& wanted,
                                        const std::optional<detail::Bitfield>& have);
// The pieces that hold at least one byte of a file whose path is in paths (padding files never).
detail::Bitfield wantedPieces(const detail::Info& info, const std::vector<std::string>& paths);
// Bytes of each file (by path, padding files left out) inside the pieces set in have.
std::map<std::string, int64_t> completedByFile(const detail::Info& info, const detail::Bitfield& have);

class TorrentRecord : public std::enable_shared_from_this<TorrentRecord> {
  struct Private {};

 public:
  // Refuses an info hash of another length than 20 ("invalid infoHash (must be 20 bytes)");
  // an error of the secure random source (the peer id) is passed up. The record returned
  // runs its loop, stopped.
  static Result<std::shared_ptr<TorrentRecord>> create(Session& session, std::string id, SysTime addedAt,
                                                           std::string_view infoHash, NewTorrentOptions o);
  // As create, but without its loop: startLoop must follow before the record is closed (a
  // close waits for the loop's end); until then what is sent to the torrent waits on its queue.
  static Result<std::shared_ptr<TorrentRecord>> make(Session& session, std::string id, SysTime addedAt,
                                                         std::string_view infoHash, NewTorrentOptions o);
  // Starts the loop on the record's strand; once only.
  void startLoop();
  // Who the torrent is: fixed when the record is made, read by any task.
  struct Identity {
    std::string id;
    SysTime addedAt;
    InfoHash infoHash;
    std::string name;  // as added; the metadata's name may differ
    detail::PeerID peerID{};  // ours toward this torrent's peers
    // The hash of the info hash that an encrypted handshake names the torrent by.
    std::array<uint8_t, 20> sKeyHash{};
  };

  TorrentRecord(Private, Session& session, Identity identity, NewTorrentOptions& o);
  ~TorrentRecord();
  TorrentRecord(const TorrentRecord&) = delete;
  TorrentRecord& operator=(const TorrentRecord&) = delete;

  // ---- any task ----
  // The session's I/O context, held first so that it goes last: a record may outlive its
  // session (a handle kept after the close), and its strand and timers belong to the context.
  const std::shared_ptr<asio::io_context> ioContext;
  Session& session;
  const Identity identity;
  const detail::StoragePtr storage;
  const std::shared_ptr<Logger> log;
  // The session's random source and log handler, kept for a record that outlives its session.
  const std::shared_ptr<Random> random;
  const std::shared_ptr<LogHandler> logHandler;

  int port() const { return port_.load(); }
  std::shared_ptr<const detail::Info> info() const { return info_.load(); }
  // The tracker URLs by tier (getTieredTrackers), and the web-seed URLs in order.
  std::shared_ptr<const std::vector<std::vector<std::string>>> trackerURLs() const { return trackerURLs_.load(); }
  std::shared_ptr<const std::vector<std::string>> webseedURLs() const { return webseedURLs_.load(); }
  const std::vector<std::string>& fixedPeers() const { return fixedPeers_; }
  // The loop's strand: the loop and everything it owns run here.
  const asio::strand<Executor>& strand() const { return strand_; }

  mutable std::shared_mutex mWanted, mBitfield;
  // Under mBitfield (read side from other tasks).
  const std::optional<detail::Bitfield>& bitfieldLocked() const { return pieces.bitfield; }
  // Under mWanted.
  const std::optional<std::vector<std::string>>& wantedLocked() const { return wanted_; }
  // The pieces exist (allocation finished in this run); FileStats needs them.
  bool hasPieces() const { return hasPieces_.load(); }

  // The handle's direct readers ("torrent metadata not ready", "torrent is private").
  Result<std::vector<TorrentFile>> files() const;
  Result<std::vector<FileStats>> fileStats() const;
  std::pair<std::vector<uint8_t>, uint32_t> pieceBits() const;
  Result<std::string> magnet() const;
  Result<std::string> torrentFile() const;

  // What the loop publishes of the torrent. The counters: any task reads them and adds to
  // them (the resume record's figures at the start). The status as last published, for
  // records written outside the loop: any task. The completion mark and the last run's
  // error: the loop's own. The completion signal: replaced by the loop under mComplete when
  // a wanted piece goes missing again, read through completion() by any task; the metadata's
  // fires once the info dictionary is known.
  struct State {
    std::atomic<int64_t> bytesDownloaded{0}, bytesUploaded{0}, bytesWasted{0};
    std::atomic<int64_t> seededForNanos{0};
    std::atomic<int> status{0};
    mutable std::mutex mComplete;
    std::shared_ptr<Signal> completion = std::make_shared<Signal>();
    Signal metadataCompletion;
    bool completed = false;
    Error error;
  };
  State state;

  // The resume record's raw lists (compacting writes them).
  std::vector<std::vector<std::string>> rawTrackers() const;
  std::vector<std::string> rawWebseeds() const;
  void appendRawTracker(std::string url);
  const bool stopAfterDownload, stopAfterMetadata;
  std::atomic<bool> completeCmdRun{false};
  std::atomic<bool> accepting{false};
  // The loop's status as last published (for records written outside the loop).
  TorrentStatus lastStatus() const { return TorrentStatus(state.status.load()); }

  // ---- commands ----
  Awaitable<void> sendStart();
  Awaitable<void> sendStop();
  Awaitable<void> sendAnnounce();
  Awaitable<void> sendVerify();
  Awaitable<void> sendAddPeers(std::vector<TCPAddr> addrs);
  // A peer given by hand as "host:port" (IPv6 hosts in brackets): the split and the port's
  // errors are returned; a literal address is handed to the loop, a name resolved first
  // (within dnsResolveTimeout; a failure is dropped), both by a task of their own. Any task.
  Error addPeerString(const std::string& hostport);
  Awaitable<void> sendAddTrackers(std::vector<detail::TrackerPtr> trackers);
  // The loop's answer, or the error "torrent is closed" (the hang's error for a hung loop).
  Awaitable<Error> askSetWanted(std::optional<std::vector<std::string>> paths);
  // The zero record when closed (with the hang's error for a hung loop).
  Awaitable<TorrentStats> askStats();
  // The stats and, with trackers, the tracker list, both taken in one turn of the loop; a
  // closed torrent gives askStats' zero record and no trackers.
  Awaitable<TorrentReading> askReading(bool trackers);
  // The same reading for a caller that is not a coroutine; done gets it on the record's
  // strand or on an announcer's. Between two events of the loop (the loop parked in its wait)
  // the reading is taken at once on the loop's strand, as the loop would take the question as
  // its next event, without a turn of its wait over every source; while the loop is inside
  // an action the question goes through statsRequests_ and waits for the action's end.
  void readReading(bool trackers, std::move_only_function<void(TorrentReading)> done);
  Awaitable<std::vector<TrackerStats>> askTrackers();
  Awaitable<std::vector<PeerStats>> askPeers();
  Awaitable<std::vector<WebseedStats>> askWebseeds();
  // The current run's runEnd_ / runPort_ queue; none when closed or stopped.
  Awaitable<std::shared_ptr<Chan<Error>>> notifyError();
  Awaitable<std::shared_ptr<Chan<int>>> notifyListen();
  // The health check's probe: true when the loop took it within timeout, or the torrent
  // closed first (closed() then tells).
  Awaitable<bool> probe(Duration timeout);

  Signal& closing() { return closing_; }
  Signal& done() { return ended_; }
  std::shared_ptr<Signal> completion() const;
  Signal& metadataCompletion() { return state.metadataCompletion; }
  bool closed() const { return closing_.fired(); }

  // Fires the close signal and waits until the loop has ended; a hung loop is waited for at
  // most the health check's time-out. Blocks: not on the session's I/O threads.
  void close();
  // close() in two halves, for closing many loops side by side: startClose fires the close
  // signal and gives the loop's end; awaitClose waits for it, a hung loop only until the time
  // given (the health check's time-out from when the closes started).
  std::future<void> startClose();
  void awaitClose(std::future<void>& ended, std::chrono::steady_clock::time_point hungUntil);
  // The health check found the loop hung: commands are dropped from now on, answered as
  // closed with err.
  void markHung(Error err);
  Error hungError() const;

 private:
  friend class Session;
  // Tests reach the loop's state on its strand through this.
  friend struct TorrentRecordTestAccess;
  using Empty = std::monostate;
  template <class T>
  using ReplyC = std::shared_ptr<Chan<T>>;
  struct WantedRequest {
    std::optional<std::vector<std::string>> paths;
    ReplyC<Error> reply;
  };
  struct StatsRequest {
    bool trackers = false;
    ReplyC<TorrentReading> reply;
  };

  // The loop (torrent_run.cpp).
  Awaitable<void> run();
  void accountConnections();
  Awaitable<void> unchokeTick();
  // The close sequence: what runs is stopped, the web-seed runs are let go and awaited.
  Awaitable<void> closeRun();
  // A signal for a task that works on this run's pieces (a piece writer, a web-seed run),
  // fired by the task at its end; closeRun waits for every one.
  std::shared_ptr<Signal> addWorker();
  std::vector<std::shared_ptr<Signal>> workersDone_;
  TorrentStatus status() const;

  // An internal error of the loop's bookkeeping: the session's report (a dump and a critical
  // line), then the torrent stops with "internal error: " and what.
  Awaitable<void> internalError(std::string what);

  // Starting and stopping a run (torrent_start.cpp, torrent_stop.cpp, torrent_close.cpp).
  Awaitable<void> start();
  Awaitable<void> startAllocator();
  // known: pieces taken as intact without reading them (a stored bitfield), or none.
  Awaitable<void> startVerifier(std::optional<detail::Bitfield> known = {});
  Awaitable<void> startAcceptor();
  void startAnnouncers();
  void startNewAnnouncer(detail::TrackerPtr trk);
  Awaitable<void> stop(Error err);
  Awaitable<void> stopAcceptor();
  Awaitable<void> stopAnnouncers();
  Awaitable<void> closeData();
  Awaitable<void> stopWorkers();
  Awaitable<void> stopHandshakers();
  Awaitable<void> startStopAnnouncer(const std::vector<std::shared_ptr<PeriodicalAnnouncer>>& kept,
                                     detail::AnnounceTorrent fields);
  Awaitable<void> handleStopped();
  Awaitable<void> stopAndSetStoppedOnComplete();
  Awaitable<void> stopAndSetStoppedOnMetadata();
  void setNeedMorePeers(bool v);
  void handleNewTrackers(std::vector<detail::TrackerPtr> trackers);
  // The announce fields (torrent_announce.cpp); any task. announceDHT: the DHT announcer's
  // operation.
  detail::AnnounceTorrent announcerFields() const;
  detail::AnnounceTorrent announcerFields(const std::optional<detail::Bitfield>& have) const;
  void announceDHT();

  // Starting downloads and closing peers (torrent_start.cpp, torrent_close.cpp).
  Awaitable<void> startInfoDownloaders();
  Awaitable<void> startPieceDownloaders();
  Awaitable<void> startPieceDownloaderFor(std::shared_ptr<detail::Peer> p);
  Awaitable<void> startSinglePieceDownloader(std::shared_ptr<detail::Peer> p);
  Awaitable<bool> startPieceDownloaderForWebseed(std::shared_ptr<detail::WebseedSource> src);
  void startWebseedDownloader(const detail::WebseedDownloadSpec& spec);
  Awaitable<void> closePeer(std::shared_ptr<detail::Peer> p);
  Awaitable<void> closePieceDownloader(std::shared_ptr<detail::PieceDownloader> pd);
  Awaitable<void> releaseMemory();
  int requestCount(const detail::Peer& p) const;
  // A peer's piece downloads (oldest first), the one of a piece, and whether every block of
  // them is asked for while a batch of requests fits under its request count: it then takes
  // one more piece, so that a peer never waits for the end of a piece to hear of the next.
  using PieceDownloaderPtr = std::shared_ptr<detail::PieceDownloader>;
  std::vector<PieceDownloaderPtr> downloadsOf(const std::shared_ptr<detail::Peer>& p) const;
  PieceDownloaderPtr downloadOf(const std::shared_ptr<detail::Peer>& p, uint32_t index) const;
  bool takesAnotherPiece(const std::shared_ptr<detail::Peer>& p) const;
  // The requests topped up at once for a request count (an eighth of it, 1 to 8): the
  // requests out stay within a batch of the count.
  static int requestBatch(int want);
  // Tops the peer's requests up to its request count once a batch of them has come in: the
  // blocks of its pieces in order, then another piece when it takes one.
  Awaitable<void> requestMore(std::shared_ptr<detail::Peer> p);
  // Metadata pieces asked of one peer at a time: the request queue length, at most
  // kMetadataRequestsOut (clients answer a long queue of metadata requests slowly).
  static constexpr int kMetadataRequestsOut = 2;
  int metadataRequestCount(const detail::Peer& p) const;
  int webseedActiveDownloads() const;

  // Pieces (torrent_allocation.cpp, torrent_verification.cpp, torrent_write.cpp,
  // torrent_completion.cpp, torrent_webseed.cpp).
  Awaitable<void> handleAllocationDone(std::shared_ptr<detail::Allocator> a);
  Awaitable<void> startRun();
  Awaitable<void> handleVerifyCommand();
  Awaitable<void> handleVerificationDone(std::shared_ptr<detail::Verifier> v);
  Awaitable<void> handlePieceWritesDone(detail::PieceWriteBatch batch);
  Awaitable<void> handlePieceWriteDone(std::shared_ptr<detail::PieceWriter> pw);
  Awaitable<void> writePiece(detail::Piece& pc, std::any source, detail::Buffer buf);
  // Hands the pieces held for writing to one writer on the disk pool.
  void flushWrites();
  // The bytes of whole pieces held before they go to a disk thread together: at 64 KiB a
  // piece arrives about every half millisecond and hashes and writes in a fifth of that, so
  // a thread woken per piece slept between pieces and its wakes cost more than the hashes.
  // Held pieces go at once in the end game, once no piece is being fetched, when the backlog
  // is full, at a stop, and at the next second's tick.
  static constexpr int64_t kWriteBatchBytes = 1 << 20;
  // The bytes of pieces this run's writers may hold before the block queues wait for them
  // (at least two pieces).
  static constexpr int64_t kWriteBacklogBytes = 64 << 20;
  bool writeBacklogFull() const;
  Awaitable<void> handlePieceWritten(detail::Piece& pc, const std::any& source);
  Awaitable<bool> checkCompletion();
  // Stores the bitfield after the files written since their last sync reached the disk (on
  // the disk pool; the loop awaits it): a stored bit never runs ahead of its piece's bytes
  // after a power loss. A failed sync stores nothing and is the error.
  Awaitable<Error> writeBitfield();
  // Stores the counters and the bitfield (the statistics write for this torrent alone) when
  // the last such store is a second old or more and none is under way: a crash then loses at
  // most about that second of counts, and the pieces written after it are found on disk by
  // the next start's check. The files are synced first, as for writeBitfield, by a worker on
  // the disk pool: the loop goes on meanwhile.
  void saveProgress();
  // The torrent's files of this run that hold data (no padding), for a sync.
  std::vector<detail::StorageFilePtr> dataFiles() const;
  void setBit(uint32_t index);
  void setBitfield(std::optional<detail::Bitfield> b);
  void markIncomplete();
  Awaitable<void> handleWebseedPieceResult(detail::WebseedPieceResult r);
  std::shared_ptr<detail::WebseedSource> sourceOf(const detail::WebseedDownloader* d) const;
  void disableSource(const std::string& url, Error err, bool retry);
  void notifyWebseedRetry(std::shared_ptr<detail::WebseedSource> src);
  Awaitable<void> handleWebseedRetry(std::shared_ptr<detail::WebseedSource> src);

  // The peers' side of the loop (torrent_peer.cpp, torrent_connection.cpp,
  // torrent_handshake.cpp, torrent_messagehandler.cpp; the shared port's hand-over in
  // session_listen.cpp).
  Awaitable<void> resolveAndAddPeer(std::string host, uint16_t port);
  Awaitable<void> handleNewPeers(std::vector<TCPAddr> addrs, detail::AddrSource source);
  std::vector<TCPAddr> filterBannedIPs(std::vector<TCPAddr> addrs) const;
  std::vector<TCPAddr> filterSeeds(std::vector<TCPAddr> addrs) const;
  Awaitable<void> startPeer(ConnPtr conn, detail::AddrSource source, std::set<std::shared_ptr<detail::Peer>>& set,
                            const detail::PeerID& peerID, const detail::Extensions& extensions, detail::CryptoMethod cipher);
  Awaitable<void> sendFirstMessage(std::shared_ptr<detail::Peer> p);
  // A protocol violation: the line at error level on the peer's logger, then closePeer.
  Awaitable<void> dropPeer(std::shared_ptr<detail::Peer> p, std::string line);
  // Keeps a message for the replay once the pieces are known; false when the peer went past
  // the bound of held-back messages (it is closed then).
  Awaitable<bool> holdBack(const std::shared_ptr<detail::Peer>& p, detail::PeerConnMessage m);
  Awaitable<void> handleHave(std::shared_ptr<detail::Peer> p, uint32_t index);
  Awaitable<void> handleBitfield(std::shared_ptr<detail::Peer> p, std::vector<uint8_t> data);
  Awaitable<void> handleHaveAll(std::shared_ptr<detail::Peer> p);
  // A peer whose pieces are now known lacks one we have: it may take a free merit place at
  // once (Unchoker::unchokeNew).
  Awaitable<void> offerPlace(std::shared_ptr<detail::Peer> p);
  Awaitable<void> handleRequest(std::shared_ptr<detail::Peer> p, detail::RequestMessage r);
  Awaitable<void> handleCancel(std::shared_ptr<detail::Peer> p, detail::CancelMessage r);
  Awaitable<void> handleReject(std::shared_ptr<detail::Peer> p, detail::RejectMessage r);
  Awaitable<void> handleChoke(std::shared_ptr<detail::Peer> p);
  Awaitable<void> handleUnchoke(std::shared_ptr<detail::Peer> p);
  Awaitable<void> handleAllowedFast(std::shared_ptr<detail::Peer> p, uint32_t index);
  void handlePort(const detail::Peer& p, uint16_t port);
  Awaitable<void> handleExtension(std::shared_ptr<detail::Peer> p, detail::ExtensionMessage m);
  Awaitable<void> handleExtensionHandshake(std::shared_ptr<detail::Peer> p, detail::ExtensionHandshakeMessage hs);
  // The metadata exchange (torrent_metadataextension.cpp): a request is answered with the
  // piece or a reject, a piece feeds the peer's fetch (the whole checked against the info
  // hash, then parsed, stored and the run goes on to allocation), a reject during a fetch
  // closes the peer.
  Awaitable<void> handleMetadataMessage(std::shared_ptr<detail::Peer> p, detail::ExtensionMetadataMessage m);
  Awaitable<void> answerMetadataRequest(std::shared_ptr<detail::Peer> p, uint32_t piece);
  Awaitable<void> handleMetadataPiece(std::shared_ptr<detail::Peer> p, detail::ExtensionMetadataMessage m);
  // The fetched bytes matched the info hash: every fetch dropped, then parsed, stored, and
  // allocation (or the stop a stopAfterMetadata torrent asked for).
  Awaitable<void> handleMetadataDone(std::vector<uint8_t> bytes);
  void stopInfoDownloaders();
  // Counts a block the torrent will not use in bytesWasted.
  void wasted(int64_t n) { state.bytesWasted += n; }
  // Sets the bit of a piece the peer announced, in its bitfield and the picker's view.
  void peerHas(const std::shared_ptr<detail::Peer>& p, uint32_t index);
  Awaitable<void> handleNewConnection(StreamPtr conn);
  Awaitable<void> handleAccepted(std::shared_ptr<detail::IncomingHandshaker> h);
  Awaitable<void> handlePeerSnubbed(std::shared_ptr<detail::Peer> p);
  Awaitable<void> handleIncomingHandshakeDone(std::shared_ptr<detail::IncomingHandshaker> h);
  Awaitable<void> handleOutgoingHandshakeDone(std::shared_ptr<detail::OutgoingHandshaker> h);
  Awaitable<void> handlePieceMessage(detail::PeerPieceMessage m);
  Awaitable<void> handlePeerMessage(detail::PeerMessage m);
  Awaitable<void> dialAddresses();
  Awaitable<void> processQueuedMessages();
  Awaitable<void> updateInterestedState(detail::Peer& p);
  Awaitable<void> addFixedPeers();
  // What the piece picker and a piece download see of a connected peer; made on first use,
  // dropped by closePeer.
  struct PeerViews {
    struct Downloader : detail::DownloaderPeer {
      explicit Downloader(detail::Peer& p) : p(p) {}
      Awaitable<void> cancelPiece(uint32_t i, uint32_t b, uint32_t n) override { return p.cancelPiece(i, b, n); }
      bool enabledFast() const override { return p.enabledFast(); }
      Awaitable<void> requestPiece(uint32_t i, uint32_t b, uint32_t n) override { return p.requestPiece(i, b, n); }
      detail::Peer& p;
    };
    struct Info : detail::MetadataPeer {
      explicit Info(detail::Peer& p) : p(p) {}
      uint32_t metadataSize() const override { return p.metadataSize(); }
      Awaitable<void> requestMetadataPiece(uint32_t i) override { return p.requestMetadataPiece(i); }
      detail::Peer& p;
    };
    explicit PeerViews(detail::Peer& p) : downloader(p), info(p) {}
    detail::PickerPeer picker;
    Downloader downloader;
    Info info;
  };
  PeerViews& viewsOf(const std::shared_ptr<detail::Peer>& p);
  // The next peer to fetch the metadata from, with its fetch (torrent_infodownload.cpp): the
  // first connected peer without one that offers ut_metadata with a size from 1 to
  // maxMetadataSize; none when no peer does.
  std::pair<std::shared_ptr<detail::Peer>, std::shared_ptr<detail::InfoDownloader>> nextInfoDownload();

  // Statistics (torrent_stats.cpp).
  TorrentStats stats();
  Awaitable<std::vector<TrackerStats>> getTrackers();
  // readReading's answer while the loop is parked: the stats now, the announcers asked all
  // at once (copied first, so that the loop may change its list meanwhile).
  void readParked(bool trackers, std::move_only_function<void(TorrentReading)> done);
  std::vector<PeerStats> getPeers() const;
  std::vector<WebseedStats> getWebseeds() const;
  void updateSeedDuration(SysTime now);
  int64_t bytesComplete() const;

  // Wanted files (torrent_wanted.cpp).
  Error setWanted(std::optional<std::vector<std::string>> paths);
  void computeWanted();
  bool haveWanted() const;

  std::vector<std::vector<std::string>> getTieredTrackers() const;
  void publishTrackers();

  // ---- the loop's own ----
  asio::strand<Executor> strand_;
  std::atomic<int> port_;
  std::atomic<std::shared_ptr<const detail::Info>> info_;
  std::atomic<std::shared_ptr<const std::vector<std::vector<std::string>>>> trackerURLs_;
  std::atomic<std::shared_ptr<const std::vector<std::string>>> webseedURLs_;
  std::atomic<bool> hasPieces_{false};
  mutable std::mutex mRaw_;
  std::vector<std::vector<std::string>> rawTrackers_;
  std::vector<std::string> rawWebseeds_;
  mutable std::mutex mHung_;
  Error hungError_;
  std::atomic<bool> hung_{false};

  // Where the run's peers and pieces come from: the trackers with their announcers (the
  // stop announcer of the last run's end), the DHT's announcer, the web seeds, and the
  // address list the dials draw from (it reads externalIP).
  struct Sources {
    std::vector<detail::TrackerPtr> trackers;
    std::vector<std::shared_ptr<PeriodicalAnnouncer>> announcers;
    std::shared_ptr<StopAnnouncer> stoppedEventAnnouncer;
    std::shared_ptr<DHTAnnouncer> dhtAnnouncer;
    std::vector<std::shared_ptr<detail::WebseedSource>> webseeds;
    IP externalIP;
    std::unique_ptr<detail::AddrList> addrList;
  };
  Sources sources;
  std::vector<std::string> fixedPeers_;
  std::optional<std::vector<std::string>> wanted_;    // written under mWanted
  std::optional<detail::Bitfield> wantedPieces_;
  // The run's pieces: the files allocated, the pieces and their picker, the bitfield, the
  // writers, the allocator and the verifier with their progress, the block buffers' pool
  // (made once the info is known) and the bitfield's saves.
  struct Pieces {
    std::optional<detail::Bitfield> bitfield;  // written under mBitfield
    std::vector<detail::AllocatedFile> files;
    // Shared with the tasks that read or write them (verifier, piece writers, web-seed
    // runs), so that a stop may drop them while a late writer still finishes.
    std::shared_ptr<std::vector<detail::Piece>> list;
    std::unique_ptr<detail::PiecePicker> picker;
    // The run's pieces each running writer holds (see writePiece).
    std::map<detail::PieceWriter*, std::shared_ptr<std::vector<detail::Piece>>> writers;
    // How many of writers hold each run's pieces, so that the backlog's test costs no walk
    // over hundreds of writers at small pieces.
    std::map<const std::vector<detail::Piece>*, int64_t> writersByRun;
    // The writers waiting for flushWrites (counted in writers already) and their bytes.
    detail::PieceWriteBatch heldWrites;
    int64_t heldWriteBytes = 0;
    std::shared_ptr<detail::Allocator> allocator;
    int64_t bytesAllocated = 0;
    std::shared_ptr<detail::Verifier> verifier;
    uint32_t checked = 0;
    // A verify command is pending: the run it stopped, or the check under way, ends in a
    // start that checks the data.
    bool doVerify = false;
    std::unique_ptr<detail::BufferPool> pool;
    // When saveProgress last stored.
    std::optional<brindel::base::MonoTime> progressSaved;
    // The resume record's bitfield saves, which end on the disk pool in any order.
    std::shared_ptr<detail::SaveOrder> saves = std::make_shared<detail::SaveOrder>();
  };
  Pieces pieces;

  Chan<std::shared_ptr<detail::Peer>> disconnectedPeers_;
  // Blocks wait here for the loop (their buffers are the peers' pool's), so that a peer's
  // reader goes on while the loop works; the loop takes up to kPieceMessagesPerWake of them
  // each time it wakes for one, sparing a wait over every source per block.
  static constexpr size_t kPieceMessagesQueued = 64, kPieceMessagesPerWake = 32;
  detail::SuspendChan<detail::PeerPieceMessage> pieceMessages_{kPieceMessagesQueued};
  Chan<detail::PeerMessage> messages_;
  // At most kMaxRememberedIPs each of the banned and seeding addresses, the oldest leaving
  // first.
  static constexpr size_t kMaxRememberedIPs = 10000;
  // The torrent's peers: every connected one and its direction's set, their ids, the
  // handshakes under way, the unchoker with its view of each peer, what the picker and the
  // downloads see of them, the addresses connected (from the dial on), banned and seeding,
  // the peer exchange's recently seen addresses, and the connections this torrent counts in
  // the session's total.
  struct Peers {
    std::set<std::shared_ptr<detail::Peer>> all, incoming, outgoing;
    std::unique_ptr<detail::Unchoker> unchoker;
    std::set<detail::PeerID> ids;
    int64_t conns = 0;
    bool dialBlocked = false;
    std::set<std::shared_ptr<detail::IncomingHandshaker>> incomingHandshakers;
    std::set<std::shared_ptr<detail::OutgoingHandshaker>> outgoingHandshakers;
    std::set<std::string> connectedIPs;
    BoundedSet bannedIPs{kMaxRememberedIPs}, seedIPs{kMaxRememberedIPs};
    detail::RecentlySeen recentlySeen;
    std::map<detail::Peer*, std::unique_ptr<PeerViews>> views;
    std::map<detail::Peer*, std::unique_ptr<detail::UnchokerPeer>> unchokeViews;
  };
  Peers peers;
  // Piece downloads by peer, several per peer (in the order they started).
  using PieceDownloads = std::multimap<std::shared_ptr<detail::Peer>, PieceDownloaderPtr>;
  static void eraseDownload(PieceDownloads& m, const PieceDownloaderPtr& pd);
  PieceDownloads pieceDownloaders_, pieceDownloadersSnubbed_, pieceDownloadersChoked_;
  Chan<std::shared_ptr<detail::Peer>> snubbedPeers_;
  std::map<std::shared_ptr<detail::Peer>, std::shared_ptr<detail::InfoDownloader>> infoDownloaders_,
      infoDownloadersSnubbed_;
  // Queued, so that a writer's result is handed over without waiting for the loop: a writer
  // that waited had its disk thread woken once more only to end.
  Chan<detail::PieceWriteBatch> pieceWritesDone_{kPieceWriterResultsQueued};
  static constexpr size_t kPieceWriterResultsQueued = 64;
  std::shared_ptr<Chan<Error>> runEnd_;
  std::shared_ptr<Chan<int>> runPort_;
  Signal closing_, ended_;
  // The loop's wait for its next event while the loop is suspended in it, else none (on the
  // strand only).
  const Select* parked_ = nullptr;

  Chan<StatsRequest> statsRequests_;
  Chan<ReplyC<std::vector<TrackerStats>>> trackerRequests_;
  Chan<ReplyC<std::vector<PeerStats>>> peerRequests_;
  Chan<ReplyC<std::vector<WebseedStats>>> webseedRequests_;
  Chan<Empty> startCommands_, stopCommands_, announceCommands_, verifyCommands_;
  Chan<WantedRequest> wantedRequests_;
  Chan<ReplyC<std::shared_ptr<Chan<Error>>>> runEndRequests_;
  Chan<ReplyC<std::shared_ptr<Chan<int>>>> runPortRequests_;
  Chan<std::vector<TCPAddr>> addrsByHand_;
  Chan<std::vector<detail::TrackerPtr>> addedTrackers_;
  Chan<std::vector<TCPAddr>> addrsFromTrackers_;
  Chan<StreamPtr> incomingConns_;
  Chan<std::shared_ptr<detail::IncomingHandshaker>> sharedPortAccepted_;
  Chan<std::vector<TCPAddr>> addrsFromDHT_{1};
  Chan<std::shared_ptr<detail::IncomingHandshaker>> incomingHandshakesDone_;
  Chan<std::shared_ptr<detail::OutgoingHandshaker>> outgoingHandshakesDone_;
  Chan<detail::AllocationProgress> allocationProgress_;
  Chan<std::shared_ptr<detail::Allocator>> allocationDone_;
  Chan<detail::VerificationProgress> verificationProgress_;
  Chan<std::shared_ptr<detail::Verifier>> verificationDone_;
  detail::MeterPtr downloadSpeed_, uploadSpeed_;
  SysTime seedDurationUpdatedAt_{};
  Chan<Empty> stopAnnounced_;
  std::shared_ptr<Chan<std::shared_ptr<detail::Peer>>> memoryGrants_;
  detail::SuspendChan<detail::WebseedPieceResult> webseedPieces_;
  Chan<std::shared_ptr<detail::WebseedSource>> webseedRetries_;
  std::shared_ptr<detail::Acceptor> acceptor_;

  // The two periodic sources, on the session's clock.
  std::shared_ptr<SessionTicker> seedDurationTicker_, unchokeTicker_;

  // The unchoker's view of each connected peer, made at its first tick and dropped with the
  // peer (the unchoker keeps its pointers between ticks).
  struct UnchokeView;
  detail::UnchokerPeer* unchokeView(const std::shared_ptr<detail::Peer>& p);
};

using TorrentRecordPtr = std::shared_ptr<TorrentRecord>;

}  // namespace kelvo
