// The core shared by every conversion run (one ffmpeg process turning a stretch of a file
// played as it is into pieces): its context and stop, the furthest position asked for, who
// reads it and when, the two ways a waiting party is woken, when it counts as unread, and
// the log lines of its end. Also the status records of a running conversion.
//
// Waking: requests wait on `more`, a one-shot signal that the producer fires and replaces
// at every step of progress and at the end (take it under mu, wait outside it); the
// producing task alone waits on `wake` (broadcast when `wanted` rises, at a stop and at the
// end).
//
// Threads: every field is guarded by mu. Functions marked "holds mu" need the caller to
// hold it; the others take it. A registry's lock may be held while mu is taken, never the
// reverse; the piece cache's lock is never taken under mu.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "base/lockorder.h"
#include "server/live/state.h"

namespace brindel::server {

class App;

// One side of a conversion: JSON {"codec", "height", "dynamic", "kbps", "channels"}, each
// but the codec left out when zero or empty.
struct LiveSide {
  std::string codec;
  int64_t height = 0;
  std::string dynamic;
  int64_t kbps = 0;
  int64_t channels = 0;
};
void to_json(base::Json& j, const LiveSide& s);

// The status record of one running conversion: JSON {"kind", "title", "height", "hdr",
// "lang", "from", "at", "players", "src", "dst"}, height, hdr, lang and players left out
// when zero, false or empty.
struct LiveRun {
  std::string kind;
  std::string title;
  int64_t height = 0;
  bool hdr = false;
  std::string lang;
  double from = 0;
  double at = 0;
  std::vector<int64_t> players;
  LiveSide src, dst;
};
void to_json(base::Json& j, const LiveRun& r);

struct RunCore {
  RunCore() = default;
  RunCore(const RunCore&) = delete;
  RunCore& operator=(const RunCore&) = delete;

  App* app = nullptr;  // its clock and its sessions (pausedAll)
  base::Context ctx;   // a child of the App's root context; ending it kills the process
  base::CancelFunc cancel;
  mutable base::RankedMutex mu{kRunRank, "run lock"};
  std::condition_variable_any wake;
  int64_t wanted = 0;  // never lowered
  bool done = false;
  std::optional<base::Error> err;
  std::shared_ptr<base::Signal> more = std::make_shared<base::Signal>();
  base::MonoTime used;
  LiveSide src, dst;
  std::map<int64_t, base::MonoTime> users;
  std::optional<base::MonoTime> anon;  // none when never claimed without a playback
  bool stopped = false;
  int waiting = 0;  // requests waiting for what it makes next (waitOn): the run is being read
  std::string what;

  // Fires `more` and puts a fresh one in its place (holds mu).
  void progressed();
  base::MonoTime now() const;
};

// Fills a freshly made run's core: context from the App's root, `wanted` = first, `used` =
// now, the sides. `what`, `done`, `stopped`, `err` and `anon` are left as they are.
void startRun(RunCore& c, App& app, int64_t first, LiveSide src, LiveSide dst);
// A reader wants position n (holds mu).
void ask(RunCore& c, int64_t n);
// The run is over (called exactly once, by whoever ran or failed to start the process).
void end(RunCore& c, std::optional<base::Error> err);
// Asks the run to stop (holds mu); nothing for a run done or already stopped.
void stop(RunCore& c, const std::string& reason);
// A reader takes the run: playback p's time, or the anonymous time for p = 0.
void claim(RunCore& c, int64_t p);
// Playback p no longer reads the run; the run stops unless another playback or an anonymous
// reader touched it within 20 s.
void leave(RunCore& c, int64_t p);
// Whether nobody reads the run (holds mu): `used` older than the limit, or every known
// reader paused for over 2 s while no request waits on the run.
bool unread(RunCore& c, base::Duration limit);
// The stop reason of an unread run (holds mu).
std::string unreadWhy(RunCore& c);

// The error of an ended context (its own, else "context canceled").
base::Error endedOf(const base::Context& ctx);
// Waits until the signal fires (true) or the context ends (false).
bool waitSignal(const std::shared_ptr<base::Signal>& sig, const base::Context& ctx);
// waitSignal for a request waiting on run c (called without mu): while it waits the run
// counts as read though its players paused, so a slow first piece is not stopped under it.
bool waitOn(RunCore& c, const std::shared_ptr<base::Signal>& sig, const base::Context& ctx);

// The runs of a registry (key → runs) whose users hold p; the caller holds the registry's lock.
template <class Run>
std::vector<std::shared_ptr<Run>> playersOn(const std::map<std::string, std::vector<std::shared_ptr<Run>>>& reg,
                                            int64_t p) {
  std::vector<std::shared_ptr<Run>> out;
  for (const auto& [key, runs] : reg)
    for (const auto& r : runs) {
      std::lock_guard lk(r->mu);
      if (r->users.contains(p)) out.push_back(r);
    }
  return out;
}

}  // namespace brindel::server
