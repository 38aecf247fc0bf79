/*
 * Chooses pieces by walking three KeyOrder lists over the same indexes, keyed by how many peers
 * have a piece, by its running downloads and by its stalled ones. A handler that changes a piece's
 * sets calls refresh, which moves the piece in the lists; pickFor reads them and records its
 * choice through take. Web seeds work on contiguous runs instead, marked by requestedWebseed on
 * each piece and cut or closed through webseedStopAt and closeWebseedDownloader. Each piece's
 * index must equal its position in the span given to the constructor.
 */
#include "kelvo/piecepicker.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace kelvo::detail {

// Starts with one doubly linked list, for key 0, that runs through all the indexes. With n 0 there
// is no list, and n - 1 would wrap.
KeyOrder::KeyOrder(uint32_t n) : key_(n, 0), prev_(n), next_(n) {
  if (n == 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    prev_[i] = i == 0 ? kNone : i - 1;
    next_[i] = i + 1 == n ? kNone : i + 1;
  }
  head_.assign(1, 0);
  tail_.assign(1, n - 1);
}

void KeyOrder::unlink(uint32_t i) {
  const uint32_t k = key_[i];
  (prev_[i] == kNone ? head_[k] : next_[prev_[i]]) = next_[i];
  (next_[i] == kNone ? tail_[k] : prev_[next_[i]]) = prev_[i];
}

void KeyOrder::set(uint32_t i, uint32_t k) {
  if (key_[i] == k) return;
  // Unlinked while key_[i] still holds the old key, since unlink uses it to find the head and tail
  // to mend.
  if (key_[i] != kOut) unlink(i);
  key_[i] = k;
  if (k == kOut) return;
  if (k >= head_.size()) {
    head_.resize(size_t(k) + 1, kNone);
    tail_.resize(size_t(k) + 1, kNone);
  }
  // Appended to the list of its new key: with pieces 0, 1 and 2 at key 0, set(1, 2) leaves 0 and 2
  // under key 0, nothing under key 1 and piece 1 under key 2.
  prev_[i] = tail_[k];
  next_[i] = kNone;
  (tail_[k] == kNone ? head_[k] : next_[tail_[k]]) = i;
  tail_[k] = i;
}

// A web seed run is at most a twentieth of the pieces, but at least one: 50 for 1000 pieces, 1 for
// 10.
PiecePicker::PiecePicker(std::span<Piece> pieces, int maxDuplicateDownload,
                         std::vector<WebseedSource*> sources, RandomBelow random)
    : webseedSources_(std::move(sources)),
      byHaving_(uint32_t(pieces.size())),
      byRunning_(uint32_t(pieces.size())),
      byStalled_(uint32_t(pieces.size())),
      maxDuplicateDownload_(uint32_t(std::max(maxDuplicateDownload, 0))),
      maxWebseedPieces_(std::max<uint32_t>(uint32_t(pieces.size() / 20), 1)),
      random_(std::move(random)) {
  pieces_.resize(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) pieces_[i].piece = &pieces[i];
}

bool PiecePicker::skip(uint32_t i) {
  MyPiece& mp = pieces_[i];
  if (mp.skipped()) {
    byHaving_.set(i, KeyOrder::kOut);
    byRunning_.set(i, KeyOrder::kOut);
    byStalled_.set(i, KeyOrder::kOut);
    return true;
  }
  // The three orders are left and entered together, so byHaving_ alone tells whether the piece is
  // out.
  if (byHaving_.key(i) == KeyOrder::kOut) refresh(mp);
  return false;
}

void PiecePicker::recheckSkipped() {
  for (uint32_t i = 0; i < pieces_.size(); ++i) {
    if (byHaving_.key(i) == KeyOrder::kOut && !pieces_[i].skipped()) refresh(pieces_[i]);
  }
}

void PiecePicker::refresh(const MyPiece& mp) {
  uint32_t i = mp.piece->index;
  byHaving_.set(i, uint32_t(mp.having.len()));
  byRunning_.set(i, mp.runningDownloads());
  byStalled_.set(i, mp.stalledDownloads());
}

PiecePicker::Pick PiecePicker::take(PickerPeer* pe, MyPiece* mp, bool allowedFast) {
  pe->snubbed = false;
  mp->requested.add(pe);
  refresh(*mp);
  return {mp->piece, allowedFast};
}

PiecePicker::Pick PiecePicker::pickFor(PickerPeer* pe) {
  if (pe->downloading) return {};
  if (++picksSinceRecheck_ >= kRecheckSkippedEvery) {
    picksSinceRecheck_ = 0;
    recheckSkipped();
  }
  // While a web seed runs, a choking peer gets nothing, not even an allowed-fast piece.
  if (anyWebseedRunning()) {
    if (pe->peerChoking) return {};
    MyPiece* mp = pickLastPieceOfSmallestGap(pe);
    if (!mp) mp = pickFromWebseed(pe);
    if (!mp) return {};
    return take(pe, mp, pe->receivedAllowedFast.has(mp->piece));
  }
  if (MyPiece* mp = pickAllowedFast(pe)) return take(pe, mp, true);
  if (pe->peerChoking) return {};
  if (!endgame_) {
    if (MyPiece* mp = pickRarest(pe)) return take(pe, mp, false);
    // pickRarest may just have turned the end game on, in which case this same call goes on to
    // pickEndgame.
    if (!endgame_) {
      if (MyPiece* mp = pickStalled(pe)) return take(pe, mp, false);
      return {};
    }
  }
  if (MyPiece* mp = pickEndgame(pe)) return take(pe, mp, false);
  return {};
}

MyPiece* PiecePicker::pickAllowedFast(const PickerPeer* pe) {
  for (Piece* p : pe->receivedAllowedFast.items) {
    MyPiece& mp = pieces_[p->index];
    if (!mp.skipped() && mp.requested.len() == 0 && has(pe, p->index)) return &mp;
  }
  return nullptr;
}

MyPiece* PiecePicker::pickRarest(const PickerPeer* pe) {
  for (int pass = 0; pass < 2; ++pass) {
    MyPiece* found = nullptr;
    bool metUnrequested = false;
    byHaving_.walk([&](uint32_t i) {
      MyPiece& mp = pieces_[i];
      if (skip(i) || mp.requested.len() != 0) return false;
      metUnrequested = true;
      if (!has(pe, i)) return false;
      found = &mp;
      return true;
    });
    // An unrequested piece that this peer lacks ends the search without starting the end game,
    // since another peer may still fetch it.
    if (found || metUnrequested) return found;
    // The end game is for good: a piece left out whose flags cleared comes back first.
    if (pass == 0) recheckSkipped();
  }
  endgame_ = true;
  return nullptr;
}

MyPiece* PiecePicker::pickStalled(const PickerPeer* pe) {
  MyPiece* found = nullptr;
  byStalled_.walk([&](uint32_t i) {
    MyPiece& mp = pieces_[i];
    // pickRarest has found nothing for this peer, so an unrequested piece met here is one it
    // lacks, and has() turns it down.
    if (mp.runningDownloads() != 0 || mp.requested.len() >= maxDuplicateDownload_ || mp.requested.has(pe) ||
        skip(i) || !has(pe, i))
      return false;
    found = &mp;
    return true;
  });
  return found;
}

MyPiece* PiecePicker::pickEndgame(const PickerPeer* pe) {
  MyPiece* found = nullptr;
  byRunning_.walk([&](uint32_t i) {
    MyPiece& mp = pieces_[i];
    if (mp.requested.len() >= maxDuplicateDownload_ || mp.requested.has(pe) || skip(i) || !has(pe, i)) return false;
    found = &mp;
    return true;
  });
  return found;
}

bool PiecePicker::anyWebseedRunning() const {
  return std::any_of(webseedSources_.begin(), webseedSources_.end(),
                     [](const WebseedSource* s) { return s->downloading(); });
}

std::vector<PieceRange> PiecePicker::findGaps() const {
  std::vector<PieceRange> gaps;
  bool open = false;
  uint32_t start = 0;
  const uint32_t n = uint32_t(pieces_.size());
  for (uint32_t i = 0; i < n; ++i) {
    if (pieces_[i].availableForWebseed()) {
      if (!open) {
        open = true;
        start = i;
      } else if (i - start == maxWebseedPieces_) {
        // With a limit of 3 and only pieces 0 to 6 free, this closes {0, 3} at i = 3 and {3, 6} at
        // i = 6; {6, 7} is closed by one of the pushes below.
        gaps.push_back({start, i});
        start = i;
      }
    } else if (open) {
      gaps.push_back({start, i});
      open = false;
    }
  }
  if (open) gaps.push_back({start, n});
  return gaps;
}

MyPiece* PiecePicker::pickLastPieceOfSmallestGap(const PickerPeer* pe) {
  auto gaps = findGaps();
  std::stable_sort(gaps.begin(), gaps.end(), [](const PieceRange& a, const PieceRange& b) { return a.len() < b.len(); });
  for (const PieceRange& g : gaps) {
    for (uint32_t i = g.end; i-- > g.begin;) {
      if (has(pe, i) && !pieces_[i].requested.has(pe)) return &pieces_[i];
    }
  }
  return nullptr;
}

MyPiece* PiecePicker::pickFromWebseed(const PickerPeer* pe) {
  for (WebseedSource* src : webseedSources_) {
    if (!src->downloading() || src->remaining() == 0) continue;
    uint32_t current = src->downloader->readCurrent();
    // Goes from the end of the run down to the piece after the one being read. With current 10,
    // end 20 and a peer that lacks only 19, piece 18 is taken; the run then ends at 18, and 19 is
    // free again too.
    for (uint32_t i = src->downloader->end(); i-- > current + 1;) {
      MyPiece& mp = pieces_[i];
      if (mp.skipped() || !has(pe, i) || mp.requested.len() != 0) continue;
      webseedStopAt(src, i);
      return &mp;
    }
  }
  return nullptr;
}

void PiecePicker::handleHave(PickerPeer* pe, uint32_t index) {
  if (!pe->bitfield) pe->bitfield = makeBitfield(uint32_t(pieces_.size()));
  pe->bitfield->set(index);
  MyPiece& mp = pieces_[index];
  // Counted only when the first peer joins having, so a repeated announcement leaves available_ as
  // it is; handleDisconnect takes it back when the last one leaves.
  if (mp.having.add(pe) && mp.having.len() == 1) ++available_;
  refresh(mp);
}

void PiecePicker::handleAllowedFast(PickerPeer* pe, uint32_t index) {
  pe->receivedAllowedFast.add(pieces_[index].piece);
}

void PiecePicker::handleSnubbed(PickerPeer* pe, uint32_t index) {
  MyPiece& mp = pieces_[index];
  // A peer in both snubbed and choked would be subtracted twice: with one requester,
  // runningDownloads would wrap from 1 - 2 to 4294967295, the value of kOut. handleChoke takes the
  // peer out of snubbed for the same reason.
  if (mp.choked.has(pe)) throw std::logic_error("peer snubbed while choked");
  mp.snubbed.add(pe);
  refresh(mp);
}

void PiecePicker::handleChoke(PickerPeer* pe, uint32_t index) {
  MyPiece& mp = pieces_[index];
  mp.snubbed.remove(pe);
  mp.choked.add(pe);
  refresh(mp);
}

void PiecePicker::handleUnchoke(PickerPeer* pe, uint32_t index) {
  MyPiece& mp = pieces_[index];
  mp.choked.remove(pe);
  refresh(mp);
}

void PiecePicker::cancel(PickerPeer* pe, MyPiece& mp) {
  mp.requested.remove(pe);
  mp.snubbed.remove(pe);
  mp.choked.remove(pe);
}

void PiecePicker::handleCancelDownload(PickerPeer* pe, uint32_t index) {
  MyPiece& mp = pieces_[index];
  cancel(pe, mp);
  refresh(mp);
}

void PiecePicker::handleDisconnect(PickerPeer* pe) {
  for (MyPiece& mp : pieces_) {
    cancel(pe, mp);
    if (mp.having.remove(pe) && mp.having.len() == 0) --available_;
    refresh(mp);
  }
}

void PiecePicker::assign(PieceRange r, WebseedSource* src) {
  for (uint32_t i = r.begin; i < r.end; ++i) {
    if (pieces_[i].requestedWebseed) throw std::logic_error("already downloading from webseed url");
    pieces_[i].requestedWebseed = src;
  }
}

std::optional<WebseedDownloadSpec> PiecePicker::pickWebseed(WebseedSource* src) {
  auto gaps = findGaps();
  if (!gaps.empty()) {
    uint32_t longest = 0;
    for (const PieceRange& g : gaps) longest = std::max(longest, g.len());
    std::vector<PieceRange> candidates;
    for (const PieceRange& g : gaps) {
      if (g.len() == longest) candidates.push_back(g);
    }
    PieceRange r = candidates[size_t(random_(candidates.size()))];
    assign(r, src);
    return WebseedDownloadSpec{src, r.begin, r.end};
  }
  // No gap: take the second half of the remaining run of the busiest source.
  WebseedSource* busiest = nullptr;
  for (WebseedSource* s : webseedSources_) {
    if (s == src || !s->downloading()) continue;
    if (!busiest || s->remaining() > busiest->remaining()) busiest = s;
  }
  if (!busiest) return std::nullopt;
  uint32_t current = busiest->downloader->readCurrent();
  uint32_t end = busiest->downloader->end();
  // With current 10 and end 20 the split is 15, so the busiest source keeps 10 to 14 and src gets
  // 15 to 19. With current 19 the split is 20 and there is nothing to hand over.
  uint32_t split = (current + end + 1) / 2;
  if (split >= end) return std::nullopt;
  // Comes before assign, which throws for a piece that still has a source.
  webseedStopAt(busiest, split);
  assign({split, end}, src);
  return WebseedDownloadSpec{src, split, end};
}

bool PiecePicker::webseedStopAt(WebseedSource* src, uint32_t index) {
  auto d = src->downloader;
  if (!d) return false;
  uint32_t end = d->end();
  if (index < end) {
    for (uint32_t i = index; i < end; ++i) {
      WebseedSource* found = pieces_[i].requestedWebseed;
      if (found != src) {
        throw std::logic_error(fmt::format("invalid source in piece #{}: {}", i, found ? found->url : "<none>"));
      }
      pieces_[i].requestedWebseed = nullptr;
    }
    // The end must move before the close below: closeWebseedDownloader goes from begin to end and
    // throws on a piece not marked with src, as those just freed are.
    d->updateEnd(index);
  }
  if (d->readCurrent() >= index) {
    closeWebseedDownloader(src);
    return true;
  }
  return false;
}

void PiecePicker::closeWebseedDownloader(WebseedSource* src) {
  src->downloadSpeed->stop();
  src->downloadSpeed = std::make_shared<Meter>();
  // Moved out of src, so that a second call stops at the null check below.
  auto d = std::move(src->downloader);
  if (!d) return;
  for (uint32_t i = d->begin(), end = d->end(); i < end; ++i) {
    if (pieces_[i].requestedWebseed != src) throw std::logic_error(fmt::format("invalid source in piece: {}", i));
    pieces_[i].requestedWebseed = nullptr;
  }
  d->close();
}

}  // namespace kelvo::detail
