// The metadata exchange with one peer: its requests for our info dictionary answered piece by
// piece, and the pieces of the fetch from it, checked against the info hash when whole.
#include <algorithm>

#include "base/digest.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

using PeerPtr = std::shared_ptr<detail::Peer>;

Awaitable<void> TorrentRecord::handleMetadataMessage(PeerPtr p, detail::ExtensionMetadataMessage m) {
  switch (m.type) {
    case detail::kMetadataRequest: co_await answerMetadataRequest(std::move(p), m.piece); break;
    case detail::kMetadataData: co_await handleMetadataPiece(std::move(p), std::move(m)); break;
    case detail::kMetadataReject:
      // A peer that refuses a piece of its own fetch is of no use for it: another one takes over.
      if (infoDownloaders_.contains(p)) {
        co_await closePeer(p);
        co_await startInfoDownloaders();
      }
      break;
    default: break;
  }
}

Awaitable<void> TorrentRecord::answerMetadataRequest(PeerPtr p, uint32_t piece) {
  if (!p->extensionHandshake) co_return;
  auto id = p->extensionHandshake->m.find("ut_metadata");
  if (id == p->extensionHandshake->m.end()) co_return;
  detail::ExtensionMessage answer;
  answer.extendedMessageID = uint8_t(id->second);
  const uint64_t offset = uint64_t(piece) * detail::kMetadataBlockSize;
  auto in = info();
  if (in && offset < in->bytes.size()) {
    const size_t n = std::min<size_t>(detail::kMetadataBlockSize, in->bytes.size() - offset);
    answer.payload = detail::ExtensionMetadataMessage{detail::kMetadataData, piece, int64_t(in->bytes.size()),
                                                  in->bytes.substr(size_t(offset), n)};
  } else {
    answer.payload = detail::ExtensionMetadataMessage{detail::kMetadataReject, piece, 0, {}};
  }
  co_await p->sendMessage(std::move(answer));
}

Awaitable<void> TorrentRecord::handleMetadataPiece(PeerPtr p, detail::ExtensionMetadataMessage m) {
  auto it = infoDownloaders_.find(p);
  if (it == infoDownloaders_.end()) co_return;
  auto d = it->second;
  const auto* data = reinterpret_cast<const uint8_t*>(m.data.data());
  if (Error e = d->gotBlock(m.piece, std::span(data, m.data.size()))) {
    p->logger()->error(e);
    co_await closePeer(p);
    co_await startInfoDownloaders();
    co_return;
  }
  if (!d->done()) {
    co_await d->requestBlocks(metadataRequestCount(*p));
    p->resetSnubTimer();
    co_return;
  }
  p->stopSnubTimer();
  const std::string_view got(reinterpret_cast<const char*>(d->bytes.data()), d->bytes.size());
  if (brindel::base::sha1(got) != identity.infoHash.bytes) {
    p->logger()->error("received info does not match with hash");
    co_await closePeer(p);
    co_await startInfoDownloaders();
    co_return;
  }
  co_await handleMetadataDone(std::move(d->bytes));
}

void TorrentRecord::stopInfoDownloaders() {
  infoDownloaders_.clear();
  infoDownloadersSnubbed_.clear();
}

Awaitable<void> TorrentRecord::handleMetadataDone(std::vector<uint8_t> bytes) {
  // The fetches' peers stay connected: they serve pieces once allocation is done.
  stopInfoDownloaders();
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto in = parseInfo(raw, 3);
  if (!in) {
    co_await stop(errorf("cannot parse info bytes: {}", in.error().message()));
    co_return;
  }
  if (in->numPieces > session.config().maxPieces) {
    co_await stop(errorf("too many pieces: {}", in->numPieces));
    co_return;
  }
  if (in->isPrivate) {
    // The private flag forbids exactly what brought the metadata here (DHT, exchange with
    // peers not given by the tracker): such a torrent must come from its file.
    co_await stop(Error("private torrent from magnet"));
    co_return;
  }
  auto parsed = std::make_shared<const detail::Info>(std::move(*in));
  info_.store(parsed);
  pieces.pool = std::make_unique<detail::BufferPool>(parsed->pieceLength);
  if (auto r = session.resumer().writeInfo(identity.id, parsed->bytes); !r) {
    co_await stop(errorf("cannot write resume info: {}", r.error().message()));
    co_return;
  }
  if (!state.metadataCompletion.fired()) state.metadataCompletion.fire();
  if (stopAfterMetadata) {
    co_await stopAndSetStoppedOnMetadata();
    co_return;
  }
  co_await startAllocator();
}

}  // namespace kelvo
