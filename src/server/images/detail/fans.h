// The inside of the collection fans: the App's fans state (the per-user limiter of new fans,
// the key locks, the drawing turn, the loop's marks), and the steps of making and serving a
// fan that the tests reach.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "http/server.h"
#include "norm/colors.h"
#include "server/accounts/auth.h"
#include "server/images/fans.h"

namespace brindel::server {

struct FansState {
  explicit FansState(base::Clock* clock) : limit(clock) {}

  Limiter limit;  // fanLimiter: new fans per user, under "fan:" + the user's id
  FanSeams seams;
  // Whether ffmpeg has an encoder (the images state's seam, read at each fan).
  std::function<bool(std::string_view)> hasEncoder;

  // fanLocks: a lock per fan base path, kept while n callers hold or wait for it.
  struct KeyLock {
    std::mutex mu;
    int n = 0;  // under locksMu
  };
  std::mutex locksMu;
  std::map<std::string, std::shared_ptr<KeyLock>> locks;

  // fanTurn: one drawing at a time in the App. False when ctx ended first.
  bool takeTurn(const base::Context& ctx);
  void giveTurn();
  std::mutex turnMu;
  std::condition_variable turnCv;
  bool drawing = false;

  // The loop's marks, under loopMu: a wake (fanWake), the timer's and the ticker's calls.
  std::mutex loopMu;
  std::condition_variable loopCv;
  bool woken = false, timerDue = false, tickDue = false;
  void mark(bool& flag) {
    std::lock_guard lk(loopMu);
    flag = true;
    loopCv.notify_all();
  }
};

// The release of a fan's key lock; runs once, when destroyed.
class FanLockRelease {
 public:
  explicit FanLockRelease(std::function<void()> f) : f_(std::move(f)) {}
  FanLockRelease(const FanLockRelease&) = delete;
  FanLockRelease& operator=(const FanLockRelease&) = delete;
  ~FanLockRelease() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};
// lockFan: the key's lock, made under locksMu and counted, then taken.
FanLockRelease lockFan(FansState& st, const std::string& base);

// The App clock's now in Unix seconds (the ages of the fans' files are measured against it).
int64_t fanNow(App& app);
// <data folder>/images/fans-4.
std::string fanDir(App& app);
// A poster from the cache: the smallest cached width of at least 529 (else the largest), the
// JPEGs before the PNGs; none when nothing decodes.
std::optional<norm::Image> fanPoster(App& app, int64_t id);
// The placeholder of a straight fan picture: its ThumbHash at 100 px wide, standard base64.
std::string fanPlaceholder(const norm::Image& straight);
// The answer of GET /api/fan.
void serveFan(App& app, http::ResponseWriter& w, http::Request& r);
// The fans loop's body; returns when the root context ends.
void fansLoop(App& app);

}  // namespace brindel::server
