// The remote control's HTTP side (one thread per connection, Beast's synchronous reads and
// writes) and its JSON-RPC methods.
#include "kelvo/torrent/rpc.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <set>
#include <sstream>
#include <variant>

#include "base/base64.h"
#include "base/clock.h"
#include "base/digest.h"
#include "base/jsonvalue.h"
#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/rpc_internal.h"
#include "kelvo/torrent/session.h"

namespace kelvo::detail {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using brindel::base::Json;

namespace {

// 64 << 20 is 67,108,864 bytes; base64 turns 3 bytes into 4, so that holds a torrent file of
// nearly 48 MiB. A /move-torrent body is not held to it.
constexpr size_t kMaxRPCBody = 64 << 20;  // a torrent file in base64 fits well within

// ---- JSON forms of the records ----

std::string timeText(SysTime t) {
  // An unset time goes out as year 1, so a client can tell it from a real date.
  if (t == SysTime{}) return "0001-01-01T00:00:00Z";
  return brindel::base::formatRFC3339({std::chrono::time_point_cast<std::chrono::seconds>(t), 0});
}

// Cuts toward zero: 1999 ms gives 1.
int64_t seconds(Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

std::string hexOf(const uint8_t* b, size_t n) { return brindel::base::hexLower(b, n); }

Json torrentJSON(const Torrent& t) {
  Json j = Json::object();
  // The name here is the one the torrent was added with; statsJSON may show the metadata's name
  // for the same torrent.
  j["ID"] = t.id();
  j["Name"] = t.name();
  j["InfoHash"] = t.infoHash().string();
  j["Port"] = t.port();
  j["AddedAt"] = timeText(t.addedAt());
  return j;
}

Json statsJSON(const TorrentStats& s) {
  Json j = Json::object();
  j["InfoHash"] = s.infoHash.string();
  j["Port"] = s.port;
  j["Status"] = std::string(toString(s.status));
  j["Error"] = s.error ? s.error.message() : std::string();
  j["Pieces"] = {{"Checked", s.pieces.checked}, {"Have", s.pieces.have}, {"Missing", s.pieces.missing},
                 {"Available", s.pieces.available}, {"Total", s.pieces.total}};
  j["Bytes"] = {{"Total", s.bytes.total},           {"Allocated", s.bytes.allocated},
                {"Completed", s.bytes.completed},   {"Incomplete", s.bytes.incomplete},
                {"Downloaded", s.bytes.downloaded}, {"Uploaded", s.bytes.uploaded},
                {"Wasted", s.bytes.wasted}};
  j["Peers"] = {{"Total", s.peers.total}, {"Incoming", s.peers.incoming}, {"Outgoing", s.peers.outgoing}};
  j["Handshakes"] = {
      {"Total", s.handshakes.total}, {"Incoming", s.handshakes.incoming}, {"Outgoing", s.handshakes.outgoing}};
  j["Addresses"] = {{"Total", s.addresses.total},
                    {"Tracker", s.addresses.tracker},
                    {"DHT", s.addresses.dht},
                    {"PEX", s.addresses.pex}};
  j["Downloads"] = {{"Total", s.downloads.total},
                    {"Running", s.downloads.running},
                    {"Snubbed", s.downloads.snubbed},
                    {"Choked", s.downloads.choked}};
  j["MetadataDownloads"] = {{"Total", s.metadataDownloads.total},
                            {"Snubbed", s.metadataDownloads.snubbed},
                            {"Running", s.metadataDownloads.running}};
  j["Name"] = s.name;
  j["Private"] = s.isPrivate;
  j["FileCount"] = s.fileCount;
  j["PieceLength"] = s.pieceLength;
  j["SeededFor"] = seconds(s.seededFor);
  j["Speed"] = {{"Download", s.speed.download}, {"Upload", s.speed.upload}};
  // -1 stands for no estimate, since 0 is a possible one; 90.7 s goes out as 90.
  j["ETA"] = s.eta ? seconds(*s.eta) : int64_t(-1);
  return j;
}

Json sessionStatsJSON(const SessionStats& s) {
  Json j = Json::object();
  // The raw tick count goes out here and for BlockListRecency, so changing either field's duration
  // type would change the unit clients see.
  j["Uptime"] = s.uptime.count();
  j["Torrents"] = s.torrents;
  j["Peers"] = s.peers;
  j["PortsAvailable"] = s.portsAvailable;
  j["BlockListRules"] = s.blockListRules;
  j["BlockListRecency"] = s.blockListRecency.count();
  j["ReadCacheObjects"] = s.readCacheObjects;
  j["ReadCacheSize"] = s.readCacheSize;
  j["ReadCacheUtilization"] = s.readCacheUtilization;
  j["ReadsPerSecond"] = s.readsPerSecond;
  j["ReadsActive"] = s.readsActive;
  j["ReadsPending"] = s.readsPending;
  j["WriteCacheObjects"] = s.writeCacheObjects;
  j["WriteCacheSize"] = s.writeCacheSize;
  j["WriteCachePendingKeys"] = s.writeCachePendingKeys;
  j["WritesPerSecond"] = s.writesPerSecond;
  j["WritesActive"] = s.writesActive;
  j["WritesPending"] = s.writesPending;
  j["SpeedDownload"] = s.speedDownload;
  j["SpeedUpload"] = s.speedUpload;
  j["SpeedRead"] = s.speedRead;
  j["SpeedWrite"] = s.speedWrite;
  j["BytesDownloaded"] = s.bytesDownloaded;
  j["BytesUploaded"] = s.bytesUploaded;
  j["BytesRead"] = s.bytesRead;
  j["BytesWritten"] = s.bytesWritten;
  return j;
}

std::string_view trackerStatus(AnnouncerStatus s) {
  // No default label, so a compiler that checks switches can point out an enumerator added later;
  // the empty text below is for values outside the list.
  switch (s) {
    case AnnouncerStatus::NotContacted: return "Not contacted yet";
    case AnnouncerStatus::Contacting: return "Contacting";
    case AnnouncerStatus::Working: return "Working";
    case AnnouncerStatus::NotWorking: return "Not working";
  }
  return "";
}

Json trackerJSON(const TrackerStats& t) {
  Json j = Json::object();
  j["URL"] = t.url;
  j["Status"] = std::string(trackerStatus(t.status));
  j["Leechers"] = t.leechers;
  j["Seeders"] = t.seeders;
  j["Warning"] = t.warning;
  // Null when the error is of another kind: its text still goes out as Error, but ErrorUnknown is
  // false and ErrorInternal empty.
  const auto* ae = t.error.as<AnnounceError>();
  j["Error"] = t.error ? t.error.message() : std::string();
  j["ErrorUnknown"] = ae && ae->unknown();
  std::string internal;
  // The pointer and the Error behind it are tested separately, because AnnounceError hands out the
  // address of its cause even when that cause is empty.
  if (ae && ae->unwrap() && *ae->unwrap()) {
    internal = std::string(ae->unwrap()->typeName()) + ": " + ae->unwrap()->message();
  }
  j["ErrorInternal"] = internal;
  j["LastAnnounce"] = timeText(t.lastAnnounce);
  j["NextAnnounce"] = timeText(t.nextAnnounce);
  return j;
}

std::string_view sourceText(PeerSource s) {
  switch (s) {
    case PeerSource::tracker: return "TRACKER";
    case PeerSource::dht: return "DHT";
    case PeerSource::pex: return "PEX";
    case PeerSource::incoming: return "INCOMING";
    case PeerSource::manual: return "MANUAL";
  }
  return "";
}

Json peerJSON(const PeerStats& p) {
  Json j = Json::object();
  // A peer id is raw bytes and need not be valid text, which a JSON string must be, so it goes out
  // as two hex digits per byte.
  j["ID"] = hexOf(p.id.data(), p.id.size());
  j["Client"] = p.client;
  j["Addr"] = p.addr.string();
  j["Source"] = std::string(sourceText(p.source));
  j["ConnectedAt"] = timeText(p.connectedAt);
  j["Downloading"] = p.downloading;
  j["ClientInterested"] = p.clientInterested;
  j["ClientChoking"] = p.clientChoking;
  j["PeerInterested"] = p.peerInterested;
  j["PeerChoking"] = p.peerChoking;
  j["OptimisticUnchoked"] = p.optimisticUnchoked;
  j["Snubbed"] = p.snubbed;
  j["EncryptedHandshake"] = p.encryptedHandshake;
  j["EncryptedStream"] = p.encryptedStream;
  j["DownloadSpeed"] = p.downloadSpeed;
  j["UploadSpeed"] = p.uploadSpeed;
  return j;
}

// ---- the methods ----

struct RPCError {
  // Positive codes are this program's own: 1 for an unknown torrent, 2 for bad input. The negative
  // ones lie in the range JSON-RPC reserves.
  int code = 0;
  std::string message;
};
const RPCError kNotFound{1, "torrent not found"};

using MethodResult = std::variant<Json, RPCError>;

RPCError fromError(const Error& e) {
  // The InputError type decides the code, not the text. A cause reading "bad port" arrives as code
  // 2 with "input error: bad port"; other failures get -32000.
  if (e.as<InputError>()) return {2, e.message()};
  return {-32000, e.message()};
}

std::string str(const Json& params, const char* key) {
  // A missing key and a value of another type both give the empty string, so {"ID": 5} reads like
  // no ID at all and the called operation has to reject it.
  if (const Json* v = brindel::base::findMember(params, key); v && v->is_string()) return v->get<std::string>();
  return {};
}
bool flag(const Json& params, const char* key) {
  // Only a JSON true counts; 1 or "true" reads as false.
  const Json* v = brindel::base::findMember(params, key);
  return v && v->is_boolean() && v->get<bool>();
}
AddTorrentOptions addOptions(const Json& params) {
  return {.id = str(params, "ID"),
          .stopped = flag(params, "Stopped"),
          .stopAfterDownload = flag(params, "StopAfterDownload"),
          .stopAfterMetadata = flag(params, "StopAfterMetadata")};
}
Json emptyObject() { return Json::object(); }
MethodResult done(const Result<void>& r) {
  // Success without data still needs a result member in the reply, hence the empty object.
  if (!r) return fromError(r.error());
  return emptyObject();
}
MethodResult added(const AddedTorrent& a) {
  // The presence of the torrent decides; the error is read only when there is none.
  if (!a.torrent) return fromError(a.error);
  return Json{{"Torrent", torrentJSON(*a.torrent)}};
}

MethodResult call(Session& s, const std::string& method, const Json& params) {
  // The one result that is a bare string; the other methods answer with an object.
  if (method == "Version") return Json(std::string(kVersion));
  if (method == "ListTorrents") {
    Json list = Json::array();
    for (const auto& t : s.listTorrents()) list.push_back(torrentJSON(t));
    return Json{{"Torrents", std::move(list)}};
  }
  if (method == "AddTorrent") {
    std::string text = str(params, "Torrent"), clean, bytes;
    // Line breaks are dropped so that wrapped base64 decodes: "QUJD\nREVG" becomes "QUJDREVG".
    // Other stray characters are left for the decoder to judge.
    for (char c : text) {
      if (c != '\n' && c != '\r') clean += c;
    }
    if (!brindel::base::unbase64Raw(clean, false, bytes)) {
      // Written by hand in the shape fromError gives an InputError, code and prefix included, so
      // clients see one form for bad input.
      return RPCError{2, "input error: illegal base64 data in the torrent"};
    }
    std::istringstream in(bytes);
    return added(s.addTorrent(in, addOptions(params)));
  }
  if (method == "AddURI") return added(s.addURI(str(params, "URI"), addOptions(params)));
  if (method == "CleanDatabase") return done(s.cleanDatabase());
  if (method == "GetSessionStats") return Json{{"Stats", sessionStatsJSON(s.stats())}};
  if (method == "StartAllTorrents") return done(s.startAll());
  if (method == "StopAllTorrents") return done(s.stopAll());

  // The methods of one torrent.
  static const std::set<std::string, std::less<>> kOfTorrent = {
      "RemoveTorrent",      "GetMagnet",           "GetTorrent",          "GetTorrentStats", "GetTorrentTrackers",
      "GetTorrentPeers",    "GetTorrentWebseeds",  "GetTorrentFiles",     "GetTorrentFileStats",
      "StartTorrent",       "StopTorrent",         "AnnounceTorrent",     "VerifyTorrent",   "AddPeer",
      "AddTracker",         "MoveTorrent"};
  // Checked before the torrent is looked up, so a misspelt method gives "method not found"
  // whatever the ID. A new method of one torrent needs both an entry in the set and a branch
  // below.
  if (!kOfTorrent.contains(method)) return RPCError{-32601, "method not found"};
  const std::string id = str(params, "ID");
  // Another connection may remove the torrent after this lookup. The handle keeps the record
  // usable, so the calls below still return, with zero stats or empty lists.
  auto t = s.getTorrent(id);
  if (!t) return kNotFound;
  if (method == "RemoveTorrent") return done(s.removeTorrent(id));
  if (method == "GetMagnet") {
    auto m = t->magnet();
    if (!m) return fromError(m.error());
    return Json{{"Magnet", *m}};
  }
  if (method == "GetTorrent") {
    auto f = t->torrent();
    if (!f) return fromError(f.error());
    // The file is binary, so it travels as base64, the same form AddTorrent takes.
    return Json{{"Torrent", brindel::base::base64Padded(*f)}};
  }
  // Blocks this connection's thread until the torrent's loop answers; other connections have
  // threads of their own.
  if (method == "GetTorrentStats") return Json{{"Stats", statsJSON(t->stats())}};
  if (method == "GetTorrentTrackers") {
    Json list = Json::array();
    for (const auto& tr : t->trackers()) list.push_back(trackerJSON(tr));
    return Json{{"Trackers", std::move(list)}};
  }
  if (method == "GetTorrentPeers") {
    Json list = Json::array();
    for (const auto& p : t->peers()) list.push_back(peerJSON(p));
    return Json{{"Peers", std::move(list)}};
  }
  if (method == "GetTorrentWebseeds") {
    Json list = Json::array();
    for (const auto& w : t->webseeds()) {
      list.push_back({{"URL", w.url}, {"Error", w.error ? w.error.message() : std::string()},
                      {"DownloadSpeed", w.downloadSpeed}});
    }
    return Json{{"Webseeds", std::move(list)}};
  }
  if (method == "GetTorrentFiles") {
    auto files = t->files();
    if (!files) return fromError(files.error());
    Json list = Json::array();
    for (const auto& f : *files) list.push_back({{"Path", f.path}, {"Length", f.length}});
    return Json{{"Files", std::move(list)}};
  }
  if (method == "GetTorrentFileStats") {
    auto files = t->fileStats();
    if (!files) return fromError(files.error());
    Json list = Json::array();
    for (const auto& f : *files) {
      list.push_back({{"File", {{"Path", f.file.path}, {"Length", f.file.length}}}, {"BytesCompleted", f.bytesCompleted}});
    }
    return Json{{"FileStats", std::move(list)}};
  }
  if (method == "StartTorrent") return done(t->start());
  if (method == "StopTorrent") return done(t->stop());
  if (method == "AnnounceTorrent") {
    // Returns once the loop has taken the command, so the empty reply says nothing of the
    // tracker's answer; that shows later in GetTorrentTrackers.
    t->announce();
    return emptyObject();
  }
  if (method == "VerifyTorrent") return done(t->verify());
  if (method == "AddPeer") return done(t->addPeer(str(params, "Addr")));
  if (method == "AddTracker") return done(t->addTracker(str(params, "URL")));
  // Reached by elimination: a name put in kOfTorrent without a branch above would fall through to
  // here and start a move.
  return done(t->move(str(params, "Target")));  // MoveTorrent
}

// One request object; none for a notification.
std::optional<Json> answer(Session& s, const Json& req) {
  // There is no id to echo, so the error carries a null one. In a batch such as [1] this makes one
  // error entry.
  if (!req.is_object()) {
    return Json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"error", {{"code", -32600}, {"message", "invalid request"}}}};
  }
  const Json* id = brindel::base::findMember(req, "id");
  const Json* m = brindel::base::findMember(req, "method");
  std::optional<Json> out;
  auto reply = [&](Json body, const char* member) {
    // A request without an id is a notification: its method still runs below, but out stays empty
    // and neither result nor error is sent.
    if (!id) return;
    out = Json{{"id", *id}, {"jsonrpc", "2.0"}, {member, std::move(body)}};
  };
  if (!m || !m->is_string()) {
    reply({{"code", -32600}, {"message", "invalid request"}}, "error");
    return out;
  }
  Json params = Json::object();
  if (const Json* p = brindel::base::findMember(req, "params")) {
    // A list of parameters gives its first element.
    if (p->is_array() && !p->empty()) {
      // For [{"ID": "a"}, {"ID": "b"}] only the first object is used.
      params = (*p)[0];
    } else if (p->is_object()) {
      // An empty list, a string or a number leaves params as the empty object, so the method sees
      // its parameters as missing.
      params = *p;
    }
  }
  const std::string name = m->get<std::string>();
  constexpr std::string_view kPrefix = "Session.";
  // "Session.AddPeer" calls AddPeer; a bare "AddPeer" is not found. The match is case sensitive.
  MethodResult r = name.starts_with(kPrefix) ? call(s, name.substr(kPrefix.size()), params)
                                             : MethodResult(RPCError{-32601, "method not found"});
  if (auto* e = std::get_if<RPCError>(&r)) {
    reply({{"code", e->code}, {"message", e->message}}, "error");
  } else {
    reply(std::move(std::get<Json>(r)), "result");
  }
  return out;
}

}  // namespace

// ---- the HTTP side ----

Result<std::unique_ptr<RpcServer>> RpcServer::start(Session& s, const std::string& host, int port) {
  // Owned from here on, so each failing return below destroys the server; stop() then finds no
  // accept thread to join and just closes the acceptor.
  std::unique_ptr<RpcServer> srv(new RpcServer(s));
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return fail(errorf("rpc: invalid host {}: {}", host, ec.message()));
  tcp::endpoint ep(addr, uint16_t(port));
  srv->acceptor_.open(ep.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The address
  // reuse must be set before bind to have an effect on it.
  if (!ec) srv->acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) srv->acceptor_.bind(ep, ec);
  if (!ec) srv->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen tcp {}: {}", host, ec.message()));
  // Read back from the socket because port 0 lets the system choose one. stop() connects to this
  // endpoint to wake the accept.
  srv->endpoint_ = srv->acceptor_.local_endpoint();
  const int bound = srv->endpoint_.port();
  // serve() compares this text with the Host header, so it must have the form a client sends: host
  // "::1" with port 7000 gives "[::1]:7000".
  srv->address_ = (addr.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound);
  srv->log_->infoln("RPC server is listening on", srv->address_);
  // Started last, since it and the connection threads read endpoint_ and address_ without a lock.
  // The raw pointer holds because the destructor goes through stop(), which joins this thread.
  srv->acceptThread_ = std::thread([p = srv.get()] { p->acceptLoop(); });
  return srv;
}

// Zero patience: requests still running get no grace period, though their threads are still
// joined. After an earlier stop() this does nothing.
RpcServer::~RpcServer() { stop(std::chrono::seconds(0)); }

void RpcServer::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    // Looked at before ec, because the connection stop() makes to wake this thread is accepted
    // without error and must not be served.
    if (stopping_.load()) return;
    if (ec) {
      // A serving error ends the remote control, not the process.
      log_->errorln("rpc server stopped serving:", ec.message());
      return;
    }
    std::vector<std::thread> ended;
    bool full = false;
    {
      std::lock_guard lk(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        // The connection's thread holds the lasting reference to its socket, so an expired one
        // means serve() has returned. Ended connections are collected only here, when the next one
        // arrives, and in stop().
        if (!it->sock.expired()) {
          ++it;
          continue;
        }
        // Moved out under the lock but joined after it is released, so mu_ is not held while
        // waiting for a thread.
        ended.push_back(std::move(it->thread));
        it = conns_.erase(it);
      }
      // Counted after the sweep, so connections that have ended do not take up places.
      full = conns_.size() >= kRpcMaxConnections;
      if (!full) conns_.push_back(Conn{sock, std::thread([this, sock] { serve(sock); })});
    }
    for (auto& t : ended) t.join();
    // Outside the lock because refuse() takes mu_ itself; with the mutex still held this would
    // deadlock.
    if (full) refuse(std::move(sock));
  }
}

void RpcServer::refuse(std::shared_ptr<tcp::socket> sock) {
  boost::system::error_code ec;
  // Refusals in flight are few: past them a connection is closed without a word.
  if (refusing_.load() >= 8) {
    sock->close(ec);
    return;
  }
  log_->warningln("rpc server: a connection past", kRpcMaxConnections, "refused");
  // Raised here and not in the new thread, so the check above already counts refusals whose thread
  // has yet to run.
  ++refusing_;
  std::lock_guard lk(mu_);
  // Ended refusals are joined as the next one comes in. The done flag is the last thing such a
  // thread sets, so the join does not wait long while mu_ is held.
  std::erase_if(refusals_, [](Refusal& r) {
    if (!r.done->load()) return false;
    r.thread.join();
    return true;
  });
  // Shared by the thread and its list entry, so the flag stays valid whichever goes first.
  auto done = std::make_shared<std::atomic<bool>>(false);
  refusals_.push_back(Refusal{std::thread([this, sock, done] {
    boost::system::error_code e;
    writeReply(*sock, RpcReply{503, "text/plain", "too many connections: the remote control serves " +
                                                   std::to_string(kRpcMaxConnections) + " at once\n"},
               false, e);
    // What the client sent is read away (for a second at most) before the close, so that the
    // answer is not lost to a reset.
    sock->shutdown(tcp::socket::shutdown_send, e);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // A blocking read could wait past the deadline on a silent client. Setting the mode also
    // overwrites e, so a failed shutdown does not by itself skip the loop.
    sock->non_blocking(true, e);
    char junk[4096];
    while (!e && std::chrono::steady_clock::now() < until) {
      sock->read_some(asio::buffer(junk), e);
      // Nothing has arrived yet, so the error is cleared and the read tried again 10 ms later,
      // about 100 times at most. End of stream or another error stays in e and ends the loop.
      if (e == asio::error::would_block) {
        e.clear();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    sock->close(e);
    --refusing_;
    done->store(true);
  }), done});
}

void RpcServer::stop(Duration timeout) {
  // Only the first call does the work; later ones, the destructor's included, return at once. The
  // flag has to be set before the wake-up connection below, or acceptLoop would serve it.
  if (stopping_.exchange(true)) return;
  boost::system::error_code ec;
  // The blocking accept is woken by a connection of our own, then the listener closes.
  if (acceptThread_.joinable()) {
    tcp::socket poke(io_);
    poke.connect(endpoint_, ec);
    acceptThread_.join();
  }
  // Closed after the join, so the acceptor is no longer in use by the accept thread.
  acceptor_.close(ec);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Waits for requests being worked on, not for idle kept-alive connections, which could sit in a
  // read indefinitely.
  while (busy_.load() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) {
      if (auto s = c.sock.lock()) {
        // Wakes a thread blocked reading its socket; without this the join below could wait as
        // long as the client stays connected.
        s->shutdown(tcp::socket::shutdown_both, ec);
        s->close(ec);
      }
      threads.push_back(std::move(c.thread));
    }
    conns_.clear();
    // Refusal threads need no wake-up, as their reading stops by itself after about a second.
    for (auto& r : refusals_) threads.push_back(std::move(r.thread));
    refusals_.clear();
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

void RpcServer::serve(std::shared_ptr<tcp::socket> sock) {
  // Lives across requests: a read may take in the start of the next request, and those bytes must
  // still be there on the next round.
  beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    // Only the header is read at first, because the path decides how the body is handled. The
    // limit is lifted here since a large announced length would otherwise fail before the path is
    // known.
    http::request_parser<http::empty_body> head;
    head.body_limit(boost::none);
    http::read_header(*sock, buf, head, ec);
    // Also the normal end of a connection, when the client closes it or stop() shuts the socket
    // down.
    if (ec) return;
    busy_.fetch_add(1);
    RpcReply rep;
    const auto& req = head.get();
    // Target, path and keepAlive are copied out now, because the parser that req refers to is
    // moved from further down.
    const std::string target(req.target());
    // The query is cut off: "/debug/vars?x=1" is served as "/debug/vars". Without a '?' find gives
    // npos and the whole target stays.
    const std::string path = target.substr(0, target.find('?'));
    const bool keepAlive = req.keep_alive();
    // Only a caller on this machine that names the address it dials (no page of a site:
    // those send an Origin, or another Host through a name that points here).
    if (req[http::field::host] != address_ || req.find(http::field::origin) != req.end()) {
      rep = {403, "text/plain", "forbidden\n"};
      busy_.fetch_sub(1);
      writeReply(*sock, rep, false, ec);
      return;
    }
    if (path == "/move-torrent") {
      // receiveMove gets the buffer as well as the socket, since the first bytes of the body may
      // already have been read into it.
      rep = receiveMove(*sock, buf, std::move(head));
      busy_.fetch_sub(1);
      writeReply(*sock, rep, false, ec);
      return;
    }
    // Takes over the parsed header and goes on with the body, now held as a string and under the
    // limit.
    http::request_parser<http::string_body> body(std::move(head));
    body.body_limit(kMaxRPCBody);
    http::read(*sock, buf, body, ec);
    if (ec) {
      busy_.fetch_sub(1);
      return;
    }
    const auto& r = body.get();
    if (path == "/debug/vars") {
      Json vars = Json::object();
      if (auto* node = session_.dhtNode()) {
        auto parsed = brindel::base::parseJSON(node->countersJson());
        if (parsed && parsed->is_object()) {
          for (auto& [k, v] : parsed->items()) vars[k] = v;
        }
      }
      // Copied in after the DHT's counters, so a session value wins where names clash. The object
      // needs a name of its own: items() refers to it, and a temporary would be gone before the
      // loop ran.
      const Json stats = sessionStatsJSON(session_.stats());
      for (auto& [k, v] : stats.items()) vars[k] = v;
      rep = {200, "application/json", brindel::base::dumpJSON(vars) + "\n"};
    } else if (path == "/") {
      if (r.method() != http::verb::post) {
        rep = {405, "text/plain", "method not allowed\n"};
      } else if (r[http::field::content_type] != "application/json" || r[http::field::accept] != "application/json") {
        rep = {415, "text/plain", "unsupported media type\n"};
      } else {
        auto parsed = brindel::base::parseJSON(r.body());
        if (!parsed) {
          // JSON-RPC errors travel with HTTP status 200; the failure is in the body. The id is
          // null because none could be read.
          rep = {200, "application/json",
                 brindel::base::dumpJSON(Json{{"id", nullptr},
                                              {"jsonrpc", "2.0"},
                                              {"error", {{"code", -32700}, {"message", "parse error"}}}})};
        } else if (parsed->is_array()) {
          Json out = Json::array();
          // Run one after another in the order sent. Notifications add no entry, so two calls and
          // one notification give two replies, and a batch of notifications alone gives 204.
          for (const auto& one : *parsed) {
            if (auto a = answer(session_, one)) out.push_back(std::move(*a));
          }
          rep = out.empty() ? RpcReply{204, "", ""} : RpcReply{200, "application/json", brindel::base::dumpJSON(out)};
        } else if (auto a = answer(session_, *parsed)) {
          rep = {200, "application/json", brindel::base::dumpJSON(*a)};
        } else {
          rep = {204, "", ""};
        }
      }
    } else {
      rep = {404, "text/plain", "not found\n"};
    }
    busy_.fetch_sub(1);
    writeReply(*sock, rep, keepAlive, ec);
    // During a stop even a kept-alive connection ends after its current reply.
    if (ec || !keepAlive || stopping_.load()) return;
  }
}

void writeReply(tcp::socket& sock, const RpcReply& rep, bool keepAlive, boost::system::error_code& ec) {
  http::response<http::string_body> res{http::status(rep.status), 11};
  if (!rep.contentType.empty()) res.set(http::field::content_type, rep.contentType);
  res.keep_alive(keepAlive);
  res.body() = rep.body;
  // A 204 has no body and takes no Content-Length. For the rest prepare_payload sets the length,
  // which the client needs to find the end of the body on a connection that stays open.
  if (rep.status != 204) res.prepare_payload();
  http::write(sock, res, ec);
}

}  // namespace kelvo::detail
