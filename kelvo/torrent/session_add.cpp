// Adding torrents: from .torrent bytes, from an http(s) address of a .torrent file and from a
// magnet link; the port pool, the ids, the trackers of a new torrent and its listing.
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>

#include <cctype>
#include <istream>

#include "base/base64.h"
#include "kelvo/filestorage.h"
#include "kelvo/magnet.h"
#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/session.h"
#include "kelvo/url.h"

namespace kelvo {

namespace {

// Turns each source of a torrent into the same three pieces, a reserved id, port and storage, the
// options for the live torrent and the record for the resume file, and hands them to finishAdd.
// Input is parsed first, so a malformed torrent or link fails before add takes a port. From add
// onward the port belongs to the addition, and a failure must give it back through releasePort.
// finishAdd then builds the torrent, saves its record, lists it and starts it, in that order. An
// http(s) address is downloaded and continues as bytes.
AddedTorrent failed(Error e) { return AddedTorrent{std::nullopt, std::move(e)}; }

// The scheme of a URI in lower case (RFC 3986: a letter, then letters, digits, "+", "-", "."
// before the first ":"); empty when the text has none ("abc", "/path").
Result<std::string> schemeOf(std::string_view uri) {
  for (size_t i = 0; i < uri.size(); ++i) {
    char c = uri[i];
    if (std::isalpha(uint8_t(c))) continue;
    if (std::isdigit(uint8_t(c)) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      // A leading colon is an error rather than an empty scheme, so addURI reports it as bad
      // input.
      if (i == 0) return fail(Error("missing protocol scheme"));
      std::string s(uri.substr(0, i));
      for (auto& ch : s) ch = char(std::tolower(uint8_t(ch)));
      return s;
    }
    return std::string();
  }
  return std::string();
}

}  // namespace

// The id gets joined to a folder path: a slash, "." or ".." would lead to another folder, and a
// NUL would end the path early in system calls.
bool plainFolderName(std::string_view id) {
  return !id.empty() && id.size() <= 255 && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string makeTorrentID(Random& random) {
  // RFC 4122 version 1: the time in 100 ns steps since 1582-10-15, a random clock sequence and a
  // random node with the multicast bit set (no hardware address is read).
  constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t ts = uint64_t(since.count() / 100) + kGregorianOffset;
  uint8_t rnd[8] = {};
  // If OpenSSL's generator fails, the session's own random source fills all eight bytes, so making
  // an id has no failure to report.
  if (RAND_bytes(rnd, sizeof rnd) != 1) {
    for (auto& b : rnd) b = uint8_t(random.u64());
  }
  uint8_t u[16];
  uint32_t timeLow = uint32_t(ts);
  // The top 16 bits of the time lose their high four to the version number: 0x01F0 becomes 0x11F0.
  uint16_t timeMid = uint16_t(ts >> 32), timeHi = uint16_t((ts >> 48) & 0x0fff) | 0x1000;
  u[0] = uint8_t(timeLow >> 24), u[1] = uint8_t(timeLow >> 16), u[2] = uint8_t(timeLow >> 8), u[3] = uint8_t(timeLow);
  u[4] = uint8_t(timeMid >> 8), u[5] = uint8_t(timeMid);
  u[6] = uint8_t(timeHi >> 8), u[7] = uint8_t(timeHi);
  // The two top bits are forced to 10, the RFC 4122 variant, leaving 14 random bits of clock
  // sequence: 0xFF becomes 0xBF.
  u[8] = uint8_t((rnd[0] & 0x3f) | 0x80), u[9] = rnd[1];
  for (int i = 0; i < 6; ++i) u[10 + i] = rnd[2 + i];
  u[10] |= 0x01;
  // The URL-safe alphabet has no slash, so the result also passes plainFolderName.
  return brindel::base::base64Raw(std::string_view(reinterpret_cast<const char*>(u), 16), true);
}

// ---- the port pool ----

Result<int> Session::getPort() {
  // With a shared port all torrents get the same number and the pool is left alone; releasePort
  // skips it likewise.
  if (config_.sharedPort) return int(config_.portBegin);
  std::unique_lock lk(mPorts_);
  if (availablePorts_.empty()) return fail(Error("no free port"));
  // The set is ordered, so the lowest free port goes out first.
  auto it = availablePorts_.begin();
  int p = *it;
  availablePorts_.erase(it);
  return p;
}

// Call it once per port taken, after its user has let go: the port can be handed out again at
// once.
void Session::releasePort(int port) {
  if (config_.sharedPort) return;
  std::unique_lock lk(mPorts_);
  availablePorts_.insert(uint16_t(port));
}

// ---- the parts of an addition ----

std::string Session::dataRoot(const std::string& id) const {
  if (!config_.dataDirIncludesTorrentID) return config_.dataDir;
  // What std::filesystem::path's / gives, without building two paths for each torrent.
  if (!id.empty() && id.front() == '/') return id;
  const std::string& dir = config_.dataDir;
  // "/data" and "/data/" both give "/data/abc" for the id "abc"; an empty dataDir gives just
  // "abc".
  if (dir.empty() || dir.back() == '/') return dir + id;
  return dir + "/" + id;
}

Result<detail::StoragePtr> Session::makeStorage(const std::string& id) {
  auto s = detail::makeFileStorage(dataRoot(id), mode_t(config_.filePermissions));
  if (!s) return fail(s.error());
  return detail::StoragePtr(std::move(*s));
}

// On success the caller owns the port in the result; on failure nothing stays reserved.
Result<Session::Prepared> Session::add(const AddTorrentOptions& opt) {
  if (!opt.id.empty() && !plainFolderName(opt.id)) return fail(makeInputError(Error("invalid torrent id")));
  auto port = getPort();
  if (!port) return fail(port.error());
  Prepared p;
  p.port = *port;
  // Every failure after getPort has to return through this, or the port would be lost to the pool.
  auto undo = [&](Error e) {
    releasePort(p.port);
    return fail(std::move(e));
  };
  if (!opt.id.empty()) {
    // undo takes mPorts_ while this lock is held, so code holding mPorts_ must not go on to take
    // mTorrents_.
    std::shared_lock lk(mTorrents_);
    if (torrents_.contains(opt.id)) return undo(Error("duplicate torrent id"));
    p.id = opt.id;
    auto st = makeStorage(p.id);
    if (!st) return undo(st.error());
    p.storage = std::move(*st);
    return p;
  }
  p.id = makeTorrentID(*random_);
  auto st = makeStorage(p.id);
  if (!st) return undo(st.error());
  p.storage = std::move(*st);
  return p;
}

// A tracker that trackerManager_ refuses is dropped without failing the addition, and a tier left
// with no members is dropped too. The callers save the raw lists, so the resume record still holds
// the dropped addresses.
std::vector<detail::TrackerPtr> Session::parseTrackers(const std::vector<std::vector<std::string>>& tiers,
                                                        bool isPrivate) {
  const std::string agent = isPrivate ? config_.trackerHTTPPrivateUserAgent : std::string(kTrackerUserAgent);
  std::vector<detail::TrackerPtr> out;
  for (const auto& tier : tiers) {
    std::vector<detail::TrackerPtr> members;
    for (const auto& u : tier) {
      auto t = trackerManager_->get(u, config_.trackerHTTPTimeout, agent, int64_t(config_.trackerHTTPMaxResponseSize));
      if (t) members.push_back(std::move(*t));
    }
    if (!members.empty()) out.push_back(detail::makeTrackerTier(std::move(members), *random_));
  }
  return out;
}

Torrent Session::insertTorrent(const TorrentRecordPtr& t) {
  t->log->info("added torrent");
  // Both tables change under one lock, so a reader sees the torrent in both or in neither. Several
  // torrents may share an info hash; appending keeps them in the order added, which
  // acceptingTorrent relies on.
  std::unique_lock lk(mTorrents_);
  torrents_[t->identity.id] = t;
  torrentsByInfoHash_[t->identity.infoHash].push_back(t);
  return Torrent(t);
}

// Takes over the port held in p. Up to the resume write a failure undoes the addition; after it
// the torrent stays, and a failed start is reported beside it.
AddedTorrent Session::finishAdd(const Prepared& p, std::string_view infoHash, NewTorrentOptions o, detail::ResumeSpec spec,
                         const AddTorrentOptions& opt) {
  o.storage = p.storage;
  o.port = p.port;
  o.stopAfterDownload = opt.stopAfterDownload;
  o.stopAfterMetadata = opt.stopAfterMetadata;
  auto made = TorrentRecord::create(*this, p.id, clock().now(), infoHash, std::move(o));
  if (!made) {
    releasePort(p.port);
    return failed(made.error());
  }
  const TorrentRecordPtr& t = *made;
  startHealthCheck(t);
  spec.infoHash = std::string(infoHash);
  spec.port = p.port;
  spec.addedAt = t->identity.addedAt;
  spec.stopAfterDownload = opt.stopAfterDownload;
  spec.stopAfterMetadata = opt.stopAfterMetadata;
  // The record is written before the torrent is listed, so a failed write leaves nothing to
  // unlist. The torrent closes before its port goes back, so that another addition cannot get the
  // port while this one still uses it.
  if (auto w = resumer_->write(t->identity.id, spec); !w) {
    t->close();
    releasePort(p.port);
    return failed(w.error());
  }
  Torrent h = insertTorrent(t);
  Error startError;
  if (!opt.stopped) {
    if (auto r = h.start(); !r) startError = r.error();
  }
  return AddedTorrent{h, startError};
}

// ---- from bytes ----

AddedTorrent Session::addTorrent(std::istream& in, const AddTorrentOptions& opt) {
  // The buffer has the full allowed size from the start, which makes maxTorrentSize the memory
  // cost of each call, however small the file.
  std::string data(config_.maxTorrentSize, '\0');
  in.read(data.data(), std::streamsize(data.size()));
  // A file shorter than the buffer sets the fail and end flags, which is normal here; only the bad
  // flag means a real read error.
  if (in.bad()) return failed(makeInputError(Error("cannot read torrent file")));
  data.resize(size_t(in.gcount()));
  return addTorrentBytes(data, opt);
}

AddedTorrent Session::addTorrentBytes(std::string_view data, const AddTorrentOptions& opt) {
  if (data.size() > config_.maxTorrentSize) data = data.substr(0, config_.maxTorrentSize);
  auto mi = detail::parseMetaInfo(data);
  if (!mi) return failed(makeInputError(mi.error()));
  // Checked before add, so a refused torrent costs neither a port nor storage.
  if (mi->info.numPieces > config_.maxPieces) {
    return failed(makeInputError(errorf("too many pieces: {}", mi->info.numPieces)));
  }
  auto p = add(opt);
  if (!p) return failed(p.error());
  // Moves only the info out of mi; the announce and web seed lists read below are still intact.
  auto info = std::make_shared<const detail::Info>(std::move(mi->info));
  NewTorrentOptions o;
  o.name = info->name;
  o.trackers = parseTrackers(mi->announceList, info->isPrivate);
  o.info = info;
  o.webseedURLs = mi->urlList;
  o.rawTrackers = mi->announceList;
  o.rawWebseeds = mi->urlList;
  detail::ResumeSpec spec;
  spec.name = info->name;
  spec.trackers = mi->announceList;
  spec.urlList = mi->urlList;
  spec.info = info->bytes;
  // A view into info, which this function keeps alive through its own shared pointer even after o
  // is moved away.
  std::string_view ih(reinterpret_cast<const char*>(info->hash.data()), info->hash.size());
  return finishAdd(*p, ih, std::move(o), std::move(spec), opt);
}

// ---- from an address ----

AddedTorrent Session::addURI(std::string uri, const AddTorrentOptions& opt) {
  // Drops control characters, such as a line break pasted with the link, before the scheme is
  // read; spaces and non-ASCII bytes stay.
  std::erase_if(uri, [](char c) { return uint8_t(c) < 32 || uint8_t(c) == 127; });
  auto scheme = schemeOf(uri);
  if (!scheme) return failed(makeInputError(scheme.error()));
  if (*scheme == "http" || *scheme == "https") {
    // Parsed just to reject a malformed address early; the download gets the text itself.
    if (auto u = parseURL(uri); !u) return failed(makeInputError(u.error()));
    return addURL(uri, opt);
  }
  if (*scheme == "magnet") return addMagnet(uri, opt);
  return failed(Error("unsupported uri scheme: " + *scheme));
}

AddedTorrent Session::addURL(const std::string& address, const AddTorrentOptions& opt) {
  // Connections by the Net's dial, default certificate checks, one time limit for the exchange.
  auto nx = std::make_shared<Net>(config_.net);
  // The dialer holds nx by shared pointer, so the Net lives as long as the transport may still
  // open connections.
  detail::HttpDialFunc dial = [nx](Context ctx, std::string network, std::string address) {
    return asyncDial(*nx, ctx, network, address, asio::use_awaitable);
  };
  auto transport = std::make_shared<detail::HttpTransport>(std::move(dial), false);
  detail::HttpClient client(transport, config_.torrentAddHTTPTimeout);
  const int64_t limit = int64_t(config_.maxTorrentSize);
  // Blocks the calling thread while the I/O threads run the exchange; on one of those threads it
  // could end up waiting for itself.
  auto r = blockOn(executor(), client.get(brindel::base::background(), address, {}, limit));
  transport->closeIdleConnections();
  if (!r) return failed(makeInputError(r.error()));
  // A declared length over the limit gets its own error here instead of a confusing parse error
  // from a cut body.
  if (r->contentLength > limit) return failed(makeInputError(errorf("torrent too large: {}", r->contentLength)));
  return addTorrentBytes(r->body, opt);
}

AddedTorrent Session::addMagnet(const std::string& link, const AddTorrentOptions& opt) {
  auto m = parseMagnet(link);
  if (!m) return failed(makeInputError(m.error()));
  auto p = add(opt);
  if (!p) return failed(p.error());
  NewTorrentOptions o;
  o.name = m->name;
  // A magnet link carries no info dictionary, so whether the torrent is private is unknown yet and
  // the ordinary user agent is used.
  o.trackers = parseTrackers(m->trackers, false);
  o.fixedPeers = m->peers;
  o.rawTrackers = m->trackers;
  detail::ResumeSpec spec;
  spec.name = m->name;
  spec.trackers = m->trackers;
  spec.fixedPeers = m->peers;
  std::string_view ih(reinterpret_cast<const char*>(m->infoHash.data()), m->infoHash.size());
  return finishAdd(*p, ih, std::move(o), std::move(spec), opt);
}

}  // namespace kelvo
