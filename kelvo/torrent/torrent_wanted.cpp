// Which files of a torrent are fetched: the wanted list, the pieces it marks and whether
// every wanted piece is here.
#include <set>

#include "base/text.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

// The choice changes only while stopped, and one unknown or padding path refuses the whole list
// before anything is stored.
Error TorrentRecord::setWanted(std::optional<std::vector<std::string>> paths) {
  auto in = info();
  if (!in) return Error("torrent metadata not ready");
  if (status() != TorrentStatus::stopped) return Error("torrent must be stopped");
  if (paths) {
    std::set<std::string_view> real;
    for (const auto& f : in->files) {
      if (!f.padding) real.insert(f.path);
    }
    for (const auto& p : *paths) {
      if (!real.contains(p)) return errorf("no such file in torrent: {}", brindel::base::quote(p));
    }
  }
  // The resume store is written first, so a failed write returns with wanted_ and the piece marks
  // as they were.
  if (auto r = session.resumer().writeWanted(identity.id, paths); !r) return r.error();
  {
    std::unique_lock lk(mWanted);
    wanted_ = std::move(paths);
  }
  computeWanted();
  if (state.completed && pieces.bitfield && !haveWanted()) markIncomplete();
  return {};
}

void TorrentRecord::computeWanted() {
  auto in = info();
  // With no choice or no metadata there is no piece set, and haveWanted() then asks for every
  // piece.
  if (!wanted_ || !in) {
    wantedPieces_.reset();
    return;
  }
  wantedPieces_ = wantedPieces(*in, *wanted_);
  if (pieces.list) for (auto& p : *pieces.list) p.unwanted = !wantedPieces_->test(p.index);
}

bool TorrentRecord::haveWanted() const {
  if (!pieces.bitfield) return false;
  if (!wantedPieces_) return pieces.bitfield->all();
  // Pieces outside the choice do not count: wanting 2 and 3 while holding 0, 2 and 3 gives true,
  // though piece 1 is missing.
  return !pieces.bitfield->lacksAnyOf(*wantedPieces_);
}

}  // namespace kelvo
