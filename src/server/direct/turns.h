// The limits on making pieces: at most three pieces of one play session at once (its turn
// places) and at most sixteen cutting ffmpeg runs in the whole server (the copy places).
// A wait ends with a place or with the end of the waiter's context, whichever comes first,
// and a waiter that gives up holds nothing.
//
// Threads: any number of tasks at once. The turn map's mutex is held only to add or remove
// users and entries, never while waiting; the places are the channels' capacity.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

// Gives a place back; call it once.
using PlaceRelease = std::function<void()>;

class PiecePlaces {
 public:
  static constexpr size_t kPerSession = 3;
  static constexpr size_t kCopying = 16;

  // Waits for one of the key's three places.
  base::Result<PlaceRelease> pieceTake(const base::Context& ctx, int64_t key);
  // Waits for one of the server's sixteen copy places.
  base::Result<PlaceRelease> directCopying(const base::Context& ctx);

  // The keys with an entry (a user holding or waiting for a place).
  size_t turnEntries() const;
  size_t turnWaiting(int64_t key) const;  // asking for one of the key's places now
  size_t copying() const { return copy_->size(); }
  size_t copyWaiting() const { return copy_->sending(); }  // asking for a copy place now

 private:
  struct PieceSlots {
    std::shared_ptr<base::Chan<char>> c = std::make_shared<base::Chan<char>>(kPerSession);
    int users = 0;
  };
  void leave(int64_t key);

  mutable std::mutex mu_;
  std::map<int64_t, PieceSlots> turns_;
  std::shared_ptr<base::Chan<char>> copy_ = std::make_shared<base::Chan<char>>(kCopying);
};

// The right of one piece request to make pieces: take holds one place of the session at
// most once; done gives it back and may be called any number of times. The places must
// outlive the turn.
class PieceTurn {
 public:
  PieceTurn(PiecePlaces& places, base::Context ctx, int64_t key) : places_(places), ctx_(std::move(ctx)), key_(key) {}
  PieceTurn(const PieceTurn&) = delete;
  PieceTurn& operator=(const PieceTurn&) = delete;
  ~PieceTurn() { done(); }

  base::Result<void> take();
  void done();

 private:
  PiecePlaces& places_;
  base::Context ctx_;
  int64_t key_;
  PlaceRelease release_;
};

}  // namespace brindel::server
