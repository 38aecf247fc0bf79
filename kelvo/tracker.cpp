/*
 * Turns tracker data such as retry delays and 6-byte peers into the engine's types, and makes a
 * tier of trackers answer as one. A tier is shuffled once when made, then each announce tries a
 * single tracker, so moving past a failed one takes another call. The atomic index is the only
 * state a tier changes while announcing, and url() reads it the same way.
 */
#include "kelvo/tracker.h"

#include <charconv>

#include "kelvo/random.h"

namespace kelvo::detail {

std::string_view toString(AnnounceEvent e) {
  switch (e) {
    case AnnounceEvent::None: return "empty";
    case AnnounceEvent::Completed: return "completed";
    case AnnounceEvent::Started: return "started";
    case AnnounceEvent::Stopped: return "stopped";
  }
  return "empty";
}

Error makeTrackerError(std::string reason, std::chrono::seconds retryIn) {
  return Error(std::make_shared<TrackerError>(std::move(reason), retryIn));
}

std::chrono::seconds parseRetryIn(std::string_view s) {
  int64_t m = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), m);
  // The whole text must be a number from 0 to 1000000: "5" gives 300 seconds, while "5x", "-1" and
  // the empty text give 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || m < 0 || m > 1000000) {
    return std::chrono::seconds(0);
  }
  return std::chrono::minutes(m);
}

CompactPeer CompactPeer::fromAddr(const TCPAddr& a) {
  CompactPeer c;
  if (auto v4 = a.ip.to4()) std::copy(v4->bytes().begin(), v4->bytes().end(), c.ip.begin());
  c.port = a.port;
  return c;
}

std::array<uint8_t, 6> CompactPeer::marshalBinary() const {
  // High byte first: port 6881 becomes 26, 225.
  return {ip[0], ip[1], ip[2], ip[3], uint8_t(port >> 8), uint8_t(port)};
}

Result<void> CompactPeer::unmarshalBinary(std::span<const uint8_t> b) {
  static const Error e = Error("invalid compact peer length");
  if (b.size() != 6) return fail(e);
  std::copy(b.begin(), b.begin() + 4, ip.begin());
  port = uint16_t((uint16_t(b[4]) << 8) | b[5]);
  return {};
}

TCPAddr CompactPeer::addr() const { return {IP::v4(ip[0], ip[1], ip[2], ip[3]), port}; }



Result<std::vector<TCPAddr>> decodePeersCompact(std::string_view b) {
  // An empty string passes and gives an empty list.
  if (b.size() % 6 != 0) return fail(Errc::InvalidPeerListLength);
  std::vector<TCPAddr> out;
  out.reserve(b.size() / 6);
  for (size_t i = 0; i < b.size(); i += 6) {
    auto u = reinterpret_cast<const uint8_t*>(b.data() + i);
    out.push_back({IP::v4(u[0], u[1], u[2], u[3]), uint16_t((uint16_t(u[4]) << 8) | u[5])});
  }
  return out;
}

std::shared_ptr<TrackerTier> makeTrackerTier(std::vector<TrackerPtr> trackers, Random& random) {
  random.shuffle(trackers);
  auto t = std::shared_ptr<TrackerTier>(new TrackerTier());
  t->trackers = std::move(trackers);
  return t;
}

Awaitable<Result<AnnounceResponse>> TrackerTier::announce(Context ctx, AnnounceRequest req) {
  if (trackers.empty()) co_return fail(Error("tier has no trackers"));
  int32_t p = index_.load();
  // The index may stand one past the end, which reads as the first tracker. With three trackers, a
  // failure at 2 stores 3, and the next announce uses 0. The exchange below compares against p as
  // it was loaded, so a failure that comes back after another announce has moved the index does
  // not move it again.
  int32_t q = p >= static_cast<int32_t>(trackers.size()) ? 0 : p;
  auto trk = trackers[static_cast<size_t>(q)];
  auto r = co_await trk->announce(ctx, req);
  // A cancelled announce says nothing about the tracker: the tier stays with it.
  if (!r && !ctx.done()) index_.compare_exchange_strong(p, q + 1);
  co_return std::move(r);
}

std::string TrackerTier::url() const {
  int32_t p = index_.load();
  if (trackers.empty()) return "";
  if (p >= static_cast<int32_t>(trackers.size())) p = 0;
  return trackers[static_cast<size_t>(p)]->url();
}

}  // namespace kelvo::detail
