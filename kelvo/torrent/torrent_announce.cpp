// What a torrent tells its trackers, and its requests for peers from the DHT.
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

// Bytes left when nothing is known of our data.
constexpr int64_t kUnknownLeft = 4294967295;

}  // namespace

detail::AnnounceTorrent TorrentRecord::announcerFields() const {
  // Called from the announcers' tasks too: the bitfield under its lock, the piece lengths
  // from the metadata (never from the pieces the loop may be replacing).
  std::shared_lock lk(mBitfield);
  return announcerFields(pieces.bitfield);
}

detail::AnnounceTorrent TorrentRecord::announcerFields(const std::optional<detail::Bitfield>& have) const {
  detail::AnnounceTorrent t;
  t.bytesUploaded = state.bytesUploaded.load();
  t.bytesDownloaded = state.bytesDownloaded.load();
  auto in = info();
  t.bytesLeft = have && in ? in->length - completedBytes(*in, *have) : kUnknownLeft;
  t.infoHash = identity.infoHash.bytes;
  t.peerID = identity.peerID;
  t.port = port();
  return t;
}

void TorrentRecord::announceDHT() { session.requestDHTPeers(shared_from_this()); }

}  // namespace kelvo
