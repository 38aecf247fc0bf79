// The choice of the peer to fetch the metadata from.
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

// Walks the peers in the set's order and returns the first open one that has no metadata fetch yet
// and whose extension handshake offers an acceptable size, with a new downloader; with no match,
// both pointers are null.
std::pair<std::shared_ptr<detail::Peer>, std::shared_ptr<detail::InfoDownloader>>
TorrentRecord::nextInfoDownload() {
  const uint64_t limit = session.config().maxMetadataSize;
  for (const auto& p : peers.all) {
    if (p->closed || infoDownloaders_.contains(p) || !p->extensionHandshake) continue;
    const auto& hs = *p->extensionHandshake;
    if (hs.metadataSize <= 0 || !hs.m.contains("ut_metadata")) continue;
    // A size equal to the limit still passes.
    if (uint64_t(hs.metadataSize) > std::min<uint64_t>(limit, UINT32_MAX)) {
      p->logger()->debugf("metadata size larger than allowed: {}", hs.metadataSize);
      continue;
    }
    p->logger()->debugf("downloading info from {}", p->string());
    return {p, std::make_shared<detail::InfoDownloader>(&viewsOf(p).info)};
  }
  return {};
}

}  // namespace kelvo
