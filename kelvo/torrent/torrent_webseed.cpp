// Pieces from web seeds: each delivered piece goes to a writer, a failed run disables its
// source for a minute, and a source is tried again once that minute has passed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

// The wait before a failed web seed is tried again (the retry interval setting is not read).
constexpr Duration kWebseedRetry = std::chrono::seconds(60);

}  // namespace

std::shared_ptr<detail::WebseedSource> TorrentRecord::sourceOf(const detail::WebseedDownloader* d) const {
  for (const auto& s : sources.webseeds) {
    if (s->downloader && s->downloader.get() == d) return s;
  }
  return nullptr;
}

Awaitable<void> TorrentRecord::handleWebseedPieceResult(detail::WebseedPieceResult r) {
  // A run closed since it handed this over (its pieces were released): nothing to take.
  auto src = sourceOf(r.downloader.get());
  if (!src || !pieces.list) co_return;
  if (r.error) {
    log->debug("webseed download error: ", r.error);
    disableSource(src->url, r.error, true);
    co_await startPieceDownloaders();
    co_return;
  }
  log->debugf("piece #{} downloaded from {}", r.index, src->url);
  auto n = int64_t(r.buffer.size());
  state.bytesDownloaded += n;
  downloadSpeed_->mark(n);
  src->downloadSpeed->mark(n);
  session.metrics().speedDownload->mark(n);
  detail::Piece& pc = (*pieces.list)[r.index];
  if (pc.writing) {
    // A peer's copy of the piece is being written: this one is spare.
    wasted(n);
  } else if (!pc.done) {
    co_await writePiece(pc, src, std::move(r.buffer));
  }
  if (r.done && pieces.picker) {
    pieces.picker->closeWebseedDownloader(src.get());
    co_await startPieceDownloaderForWebseed(src);
  }
}

Awaitable<void> TorrentRecord::handleWebseedRetry(std::shared_ptr<detail::WebseedSource> src) {
  // The wait is over whether or not a run can start now (the torrent may be stopped, or every
  // download slot taken): the source may be used again, and keeps its last error until then.
  src->disabled = false;
  co_await startPieceDownloaderForWebseed(src);
}

void TorrentRecord::disableSource(const std::string& url, Error err, bool retry) {
  for (const auto& src : sources.webseeds) {
    if (src->url != url) continue;
    src->disabled = true;
    src->disabledAt = session.clock().now();
    src->lastError = err;
    if (pieces.picker) {
      pieces.picker->closeWebseedDownloader(src.get());
    } else if (auto d = std::move(src->downloader)) {
      d->close();
    }
    if (retry) notifyWebseedRetry(src);
  }
}

void TorrentRecord::notifyWebseedRetry(std::shared_ptr<detail::WebseedSource> src) {
  std::weak_ptr<TorrentRecord> w = weak_from_this();
  session.clock().afterFunc(kWebseedRetry, [w, src] {
    auto t = w.lock();
    if (!t || t->closed()) return;
    asio::co_spawn(
        t->strand_, [t, src]() -> Awaitable<void> { co_await t->webseedRetries_.send(src, &t->closing_); },
        asio::detached);
  });
}

}  // namespace kelvo
