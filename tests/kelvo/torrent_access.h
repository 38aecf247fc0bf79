// The tests' way into a torrent's loop: its state read and changed on its strand.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/torrent/torrent.h"

namespace kelvo {

// The loop's state, changed on its strand as the starting and stopping code will.
struct TorrentRecordTestAccess {
  template <class F>
  static void onLoop(const TorrentRecordPtr& t, F f) {
    asio::co_spawn(t->strand(), [&]() -> Awaitable<void> {
      f(*t);
      co_return;
    }, asio::use_future).get();
  }
  static void seeding(const TorrentRecordPtr& t, bool on) {
    onLoop(t, [on](TorrentRecord& r) {
      r.runEnd_ = on ? std::make_shared<Chan<Error>>(1) : nullptr;
      r.state.completed = on;
    });
  }
  // Each of the run's data files replaced by wrap(file), on the strand.
  template <class Wrap>
  static void wrapFiles(const TorrentRecordPtr& t, Wrap wrap) {
    onLoop(t, [&](TorrentRecord& r) {
      for (auto& f : r.pieces.files)
        if (f.storage && !f.padding) f.storage = wrap(f.storage);
    });
  }
  // Sets a piece's bit and stores the bitfield as the loop does at completion.
  static Error writeBitfieldWith(const TorrentRecordPtr& t, uint32_t piece) {
    return asio::co_spawn(t->strand(), [t, piece]() -> Awaitable<Error> {
      t->setBit(piece);
      co_return co_await t->writeBitfield();
    }, asio::use_future).get();
  }
  // Sets a piece's bit and saves the progress as the loop does after a piece's write.
  static void saveProgressWith(const TorrentRecordPtr& t, uint32_t piece) {
    onLoop(t, [piece](TorrentRecord& r) {
      r.setBit(piece);
      r.pieces.progressSaved.reset();
      r.saveProgress();
    });
  }
  static detail::AnnounceTorrent announcerFields(const TorrentRecordPtr& t) {
    detail::AnnounceTorrent out;
    onLoop(t, [&out](TorrentRecord& r) { out = r.announcerFields(); });
    return out;
  }
  static int webseedActiveDownloads(const TorrentRecordPtr& t) {
    int n = 0;
    onLoop(t, [&n](TorrentRecord& r) { n = r.webseedActiveDownloads(); });
    return n;
  }
  static void downloadSpeed(const TorrentRecordPtr& t, int64_t perSecond) {
    onLoop(t, [perSecond](TorrentRecord& r) {
      r.runEnd_ = std::make_shared<Chan<Error>>(1);
      r.downloadSpeed_ = std::make_shared<detail::Meter>();
      r.downloadSpeed_->mark(perSecond * 5);
      r.downloadSpeed_->tick();
    });
  }
};

}  // namespace kelvo
