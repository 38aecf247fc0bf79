// Which piece a peer downloads next and which run of pieces a web seed fetches. Per piece
// the picker keeps who has it, who is downloading it and which of those downloads are
// stalled (the peer went quiet or choked us), and picks by: the peer's allowed-fast pieces
// while it may choke us, rarest first among pieces nobody is downloading, stalled pieces,
// and in the end game the same piece from several peers at once, up to
// maxDuplicateDownload. While a web seed is running, peers fill the gaps between web-seed
// runs instead, and peers and new web seeds take over the tails of runs far from done.
//
// Only the torrent's loop calls the picker; no lock. Pieces, peers and web seed sources are
// held by pointer and outlive the picker, or leave it through handleDisconnect first. The
// guards (std::logic_error) mark broken bookkeeping of the caller, never bad peer input:
// the torrent checks indexes before handing them in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelvo/bitfield.h"
#include "kelvo/piece.h"
#include "kelvo/random.h"
#include "kelvo/sliceset.h"
#include "kelvo/webseedsource.h"

namespace kelvo::detail {

inline constexpr int kEndgameMaxDuplicateDownloads = 20;

// What the picker reads and writes of a peer of the torrent.
struct PickerPeer {
  std::optional<Bitfield> bitfield;  // pieces the peer announced
  // The peer takes no further piece now: the torrent clears it when the peer's downloads
  // leave room for the requests of one more piece (a peer may download several pieces, never
  // one piece twice).
  bool downloading = false;
  bool snubbed = false;                        // cleared by a pick
  bool peerChoking = true;                     // the peer chokes us
  SliceSet<Piece> receivedAllowedFast;  // in the order received
};

struct PieceRange {
  uint32_t begin = 0, end = 0;  // end exclusive
  uint32_t len() const { return end - begin; }
  friend bool operator==(const PieceRange&, const PieceRange&) = default;
};

struct WebseedDownloadSpec {
  WebseedSource* source = nullptr;
  uint32_t begin = 0, end = 0;
};

// One piece as the picker keeps it.
struct MyPiece {
  Piece* piece = nullptr;
  SliceSet<PickerPeer> having;     // peers that announced it
  SliceSet<PickerPeer> requested;  // peers whose current download is this piece
  SliceSet<PickerPeer> snubbed;    // requesters gone quiet (within requested)
  SliceSet<PickerPeer> choked;     // requesters that choked us (within requested)
  WebseedSource* requestedWebseed = nullptr;  // the web seed whose run covers it

  uint32_t runningDownloads() const { return uint32_t(requested.len() - snubbed.len() - choked.len()); }
  uint32_t stalledDownloads() const { return uint32_t(snubbed.len() + choked.len()); }
  bool skipped() const { return piece->done || piece->writing || piece->unwanted; }
  bool availableForWebseed() const { return !skipped() && requestedWebseed == nullptr; }
};

// Piece indexes ordered by a key, smallest first; the pieces of one key in the order they
// took it (at first all have key 0, in index order). A piece whose key becomes kOut leaves
// the order until it gets another key. A move costs a few stores, and a walk meets only
// the pieces in the order, whatever the number of pieces left out.
class KeyOrder {
 public:
  static constexpr uint32_t kOut = UINT32_MAX;
  explicit KeyOrder(uint32_t n);
  uint32_t key(uint32_t i) const { return key_[i]; }
  void set(uint32_t i, uint32_t k);
  // Calls f with each piece in order until it returns true; f may move or leave out the
  // piece it is given, no other.
  template <class F>
  void walk(F&& f) {
    for (size_t k = 0; k < head_.size(); ++k) {
      for (uint32_t i = head_[k]; i != kNone;) {
        const uint32_t next = next_[i];
        if (f(i)) return;
        i = next;
      }
    }
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  void unlink(uint32_t i);
  std::vector<uint32_t> key_, prev_, next_;
  std::vector<uint32_t> head_, tail_;  // by key
};

class PiecePicker {
 public:
  struct Pick {
    Piece* piece = nullptr;  // none: nothing to download
    bool allowedFast = false;       // the piece is in the peer's received allowed-fast set
  };

  // maxDuplicateDownload: "EndgameMaxDuplicateDownloads". sources: the torrent's web seeds
  // in its order. random picks among the longest gaps.
  PiecePicker(std::span<Piece> pieces, int maxDuplicateDownload,
              std::vector<WebseedSource*> sources, RandomBelow random = randomBelow);

  // The next piece for the peer; on a pick the peer is no longer snubbed and becomes one
  // of the piece's requesters.
  Pick pickFor(PickerPeer* pe);

  void handleHave(PickerPeer* pe, uint32_t index);
  void handleAllowedFast(PickerPeer* pe, uint32_t index);
  // Not valid for a requester that choked us ("peer snubbed while choked").
  void handleSnubbed(PickerPeer* pe, uint32_t index);
  void handleChoke(PickerPeer* pe, uint32_t index);
  void handleUnchoke(PickerPeer* pe, uint32_t index);
  // The peer's download of the piece ended, finished or not.
  void handleCancelDownload(PickerPeer* pe, uint32_t index);
  void handleDisconnect(PickerPeer* pe);

  // Pieces that at least one connected peer has.
  uint32_t available() const { return available_; }
  const SliceSet<PickerPeer>& requestedPeers(uint32_t index) const { return pieces_[index].requested; }
  WebseedSource* requestedWebseedSource(uint32_t index) const {
    return pieces_[index].requestedWebseed;
  }
  bool endgame() const { return endgame_; }
  uint32_t maxWebseedPieces() const { return maxWebseedPieces_; }

  // A run for the web seed, its pieces assigned to it; none when there is nothing to fetch.
  std::optional<WebseedDownloadSpec> pickWebseed(WebseedSource* src);
  // Ends the source's run before index; true when its downloader had already got there and
  // was therefore closed.
  bool webseedStopAt(WebseedSource* src, uint32_t index);
  // Ends the source's run (if any), frees its pieces and resets its speed meter.
  void closeWebseedDownloader(WebseedSource* src);

  // Runs of pieces no web seed covers, in index order, each at most maxWebseedPieces long.
  std::vector<PieceRange> findGaps() const;

 private:
  bool has(const PickerPeer* pe, uint32_t index) const { return pe->bitfield && pe->bitfield->test(index); }
  Pick take(PickerPeer* pe, MyPiece* mp, bool allowedFast);
  void cancel(PickerPeer* pe, MyPiece& mp);
  // Moves the piece in the three orders after a change to its sets.
  void refresh(const MyPiece& mp);
  // True for a piece never to pick (done, writing, unwanted). It then leaves the three
  // orders, so that the walks stop going over the finished part of the torrent on every
  // pick. The flags are the torrent's, so a piece that can be picked again (a failed write,
  // a file wanted again) comes back when its sets change, or at the latest at the recheck
  // every kRecheckSkippedEvery picks.
  bool skip(uint32_t i);
  void recheckSkipped();
  static constexpr uint32_t kRecheckSkippedEvery = 64;
  uint32_t picksSinceRecheck_ = 0;
  bool anyWebseedRunning() const;
  MyPiece* pickLastPieceOfSmallestGap(const PickerPeer* pe);
  MyPiece* pickFromWebseed(const PickerPeer* pe);
  MyPiece* pickAllowedFast(const PickerPeer* pe);
  MyPiece* pickRarest(const PickerPeer* pe);
  MyPiece* pickStalled(const PickerPeer* pe);
  MyPiece* pickEndgame(const PickerPeer* pe);
  void assign(PieceRange r, WebseedSource* src);

  std::vector<WebseedSource*> webseedSources_;
  std::vector<MyPiece> pieces_;
  // The pieces by the size of Having (rarest first), by running downloads (the end game)
  // and by stalled downloads; pieces not to pick are left out (see skip).
  KeyOrder byHaving_, byRunning_, byStalled_;
  uint32_t maxDuplicateDownload_;
  uint32_t maxWebseedPieces_;
  uint32_t available_ = 0;
  bool endgame_ = false;  // one way: no wanted piece was left unrequested
  RandomBelow random_;
};

}  // namespace kelvo::detail
