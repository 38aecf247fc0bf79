/*
 * Turns an announce request into an HTTP GET and the bencoded answer into an AnnounceResponse.
 * announceURL() builds the query, the client fetches the body up to the length limit, readAnswer()
 * pulls out the known members, and announce() then judges failures, collects the peers and fills
 * the response. The state announce() carries over to later calls is the tracker id: an answer that
 * brings one stores it, and the following addresses repeat it.
 */
#include "kelvo/httptracker.h"

#include "base/text.h"
#include "kelvo/bencode.h"

namespace kelvo::detail {

std::string HttpStatusError::headerValue(std::string_view name) const { return kelvo::detail::headerValue(header, name); }

// trackerID_ starts as a pointer to an empty string, not null, because trackerID() and
// announceURL() dereference what they load without a check.
HTTPTracker::HTTPTracker(std::string rawURL, const kelvo::URL& u, Duration timeout,
                         std::shared_ptr<HttpTransport> t, std::string userAgent, int64_t maxResponseLength,
                         std::shared_ptr<LogHandler> logs)
    : rawURL_(std::move(rawURL)), log_(makeLogger("tracker " + u.host, std::move(logs))), http_(std::move(t), timeout),
      trackerID_(std::make_shared<const std::string>()), userAgent_(std::move(userAgent)),
      maxResponseLength_(maxResponseLength) {}

std::string HTTPTracker::trackerID() const { return *trackerID_.load(); }

namespace httptrackerimpl {

// Escapes each byte, letters and digits too, since the input is raw binary: 0x1f becomes "%1f" and
// 'A' becomes "%41".
void escapeAll(std::string& out, std::span<const uint8_t> b) {
  static const char* hex = "0123456789abcdef";
  for (uint8_t c : b) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
}

// What an answer holds; absent members stay empty.
struct Answer {
  std::string failureReason, retryIn, warningMessage, trackerID, externalIP;
  int32_t interval = 0, minInterval = 0, complete = 0, incomplete = 0;
  // Points into the decoded value, so it may be used only while that value lives.
  const BencodeValue* peers = nullptr;
};

// An absent key succeeds and leaves out as it was; a value of another type or one outside 32 bits,
// such as 2147483648, fails.
bool readInt32(const BencodeValue& d, std::string_view key, int32_t& out) {
  auto v = d.get(key);
  if (!v) return true;
  if (!v->isInt()) return false;
  int64_t i = v->asInt();
  if (i < INT32_MIN || i > INT32_MAX) return false;
  out = static_cast<int32_t>(i);
  return true;
}

bool readText(const BencodeValue& d, std::string_view key, std::string& out) {
  auto v = d.get(key);
  if (!v) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

bool readAnswer(const BencodeValue& d, Answer& a) {
  if (!d.isDict()) return false;
  bool ok = readText(d, "failure reason", a.failureReason) && readText(d, "retry in", a.retryIn) &&
            readText(d, "warning message", a.warningMessage) && readText(d, "tracker id", a.trackerID) &&
            readText(d, "external ip", a.externalIP) && readInt32(d, "interval", a.interval) &&
            readInt32(d, "min interval", a.minInterval) && readInt32(d, "complete", a.complete) &&
            readInt32(d, "incomplete", a.incomplete);
  a.peers = d.get("peers");
  return ok;
}

}  // namespace httptrackerimpl

std::string HTTPTracker::announceURL(const AnnounceRequest& req) const {
  using httptrackerimpl::escapeAll;
  std::string u = rawURL_;
  u += rawURL_.find('?') == std::string::npos ? '?' : '&';
  u += "info_hash=";
  escapeAll(u, req.torrent.infoHash);
  u += "&peer_id=";
  escapeAll(u, req.torrent.peerID);
  u += "&port=" + std::to_string(req.torrent.port);
  u += "&uploaded=" + std::to_string(req.torrent.bytesUploaded);
  u += "&downloaded=" + std::to_string(req.torrent.bytesDownloaded);
  u += "&left=" + std::to_string(req.torrent.bytesLeft);
  u += "&compact=1&no_peer_id=1";
  u += "&numwant=" + std::to_string(req.numWant);
  if (req.event != AnnounceEvent::None) u += "&event=" + std::string(toString(req.event));
  if (auto id = trackerID_.load(); !id->empty()) u += "&trackerid=" + *id;
  auto& p = req.torrent.peerID;
  // The key is the peer id's last four bytes in hex, so it stays the same for as long as the id
  // does: 01 02 ab ff gives "0102abff".
  u += fmt::format("&key={:02x}{:02x}{:02x}{:02x}", p[16], p[17], p[18], p[19]);
  return u;
}

Awaitable<Result<AnnounceResponse>> HTTPTracker::announce(Context ctx, AnnounceRequest req) {
  using namespace httptrackerimpl;
  std::string u = announceURL(req);
  // The address is logged without its query: private trackers' keys travel there.
  log_->debugf("making request to: {}", brindel::base::quote(withoutQuery(u)));
  std::vector<std::pair<std::string, std::string>> headers;
  if (!userAgent_.empty()) headers.emplace_back("User-Agent", userAgent_);
  auto r = co_await http_.get(ctx, u, std::move(headers), maxResponseLength_);
  if (!r) {
    // When the caller's context has ended, its own error is returned in place of the client's.
    if (ctx.done()) co_return fail(contextError(ctx));
    co_return fail(r.error());
  }
  log_->debugf("tracker responded {} with {} bytes body", r->status, r->contentLength);
  if (!r->bodyRead) co_return fail(errorf("tracker respsonse too large: {}", r->contentLength));
  log_->debugf("read {} bytes from body", r->body.size());

  auto decoded = decodeBencode(r->body);
  Answer a;
  // The body is judged before the status, so a readable failure reason is reported even under a
  // status such as 400; the status decides only which error an unreadable body gives.
  if (!decoded || !readAnswer(*decoded, a)) {
    if (r->status == 200) co_return fail(Errc::TrackerDecode);
    co_return fail(Error(std::make_shared<HttpStatusError>(r->status, std::move(r->header), std::move(r->body))));
  }
  if (!a.failureReason.empty()) co_return fail(makeTrackerError(a.failureReason, parseRetryIn(a.retryIn)));
  if (!a.trackerID.empty()) trackerID_.store(std::make_shared<const std::string>(a.trackerID));

  std::vector<TCPAddr> peers;
  if (a.peers) {
    if (a.peers->isList()) {
      for (auto& p : a.peers->asList()) {
        if (!p.isDict()) co_return fail(Errc::TrackerDecode);
        std::string ipText;
        int32_t port = 0;
        // The range is checked before the port is narrowed to 16 bits; 65536 would otherwise
        // become 0.
        if (!readText(p, "ip", ipText) || !readInt32(p, "port", port) || port < 0 || port > 65535) {
          co_return fail(Errc::TrackerDecode);
        }
        TCPAddr addr;
        if (auto ip = IP::parse(ipText)) addr.ip = ip->to4() ? *ip->to4() : *ip;
        addr.port = static_cast<uint16_t>(port);
        peers.push_back(addr);
      }
    } else if (a.peers->isString()) {
      auto dp = decodePeersCompact(a.peers->asString());
      if (!dp) co_return fail(dp.error());
      peers = std::move(*dp);
    } else {
      co_return fail(Errc::TrackerDecode);
    }
  }
  log_->debugf("got {} peers", peers.size());
  if (!a.externalIP.empty()) {
    // The external address comes as raw bytes, not text. When it has an IPv4 form, peers at that
    // address are dropped whatever their port, which keeps this client's own entry out of the
    // list.
    auto ext = IP::fromBytes(std::span(reinterpret_cast<const uint8_t*>(a.externalIP.data()), a.externalIP.size()));
    auto ext4 = ext.to4();
    if (ext4) std::erase_if(peers, [&](const TCPAddr& p) { return p.ip == *ext4; });
  }
  AnnounceResponse resp;
  resp.interval = std::chrono::seconds(a.interval);
  resp.minInterval = std::chrono::seconds(a.minInterval);
  resp.leechers = a.incomplete;
  resp.seeders = a.complete;
  resp.warningMessage = a.warningMessage;
  resp.peers = std::move(peers);
  co_return std::move(resp);
}

}  // namespace kelvo::detail
