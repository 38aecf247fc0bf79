/*
 * Holds the bookkeeping common to video and sound runs: who uses a run, how far it is wanted and
 * how it ends. Requests raise the wanted piece and wait on a signal; the reading task replaces
 * that signal with each step of progress. stop only asks a run to end, while end records that its
 * reading task is over. Both ask and stop expect the caller to hold the run's mu, whereas end,
 * claim and leave take it themselves.
 */
#include "server/live/detail/run.h"

#include <mutex>
#include <set>

#include "base/jsonfields.h"
#include "console/console.h"
#include "server/core/app.h"
#include "server/playback/plays.h"

namespace brindel::server {

namespace {

constexpr auto kPausedFor = std::chrono::seconds(2);
constexpr auto kLeaveKeep = std::chrono::seconds(20);

std::set<int64_t> userIds(const RunCore& c) {
  std::set<int64_t> ids;
  for (const auto& [p, t] : c.users) ids.insert(p);
  return ids;
}

}  // namespace

base::Error endedOf(const base::Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return base::Error(base::ErrorKind::Canceled, "context canceled");
}

// Waits in slices of at most a second, so the context is looked at again even without a wake-up. A
// signal that has fired wins over an ended context, because it is tested first.
bool waitSignal(const std::shared_ptr<base::Signal>& sig, const base::Context& ctx) {
  while (!sig->fired()) {
    if (ctx.done()) return false;
    sig->wait(ctx, std::chrono::seconds(1));
  }
  return true;
}

// The waiting count makes unread spare the run until its limit. The wait itself happens without
// mu, which the reading task needs to make progress.
bool waitOn(RunCore& c, const std::shared_ptr<base::Signal>& sig, const base::Context& ctx) {
  {
    std::lock_guard lk(c.mu);
    ++c.waiting;
  }
  const bool fired = waitSignal(sig, ctx);
  std::lock_guard lk(c.mu);
  --c.waiting;
  return fired;
}

namespace {
constexpr base::Fields kLiveSide{
    base::field("codec", &LiveSide::codec),
    base::omitEmpty("height", &LiveSide::height),
    base::omitEmpty("dynamic", &LiveSide::dynamic),
    base::omitEmpty("kbps", &LiveSide::kbps),
    base::omitEmpty("channels", &LiveSide::channels)};
}  // namespace

void to_json(base::Json& j, const LiveSide& s) { kLiveSide.write(j, s); }

namespace {
constexpr base::Fields kLiveRun{
    base::field("kind", &LiveRun::kind),
    base::field("title", &LiveRun::title),
    base::omitEmpty("height", &LiveRun::height),
    base::omitEmpty("hdr", &LiveRun::hdr),
    base::omitEmpty("lang", &LiveRun::lang),
    base::field("from", &LiveRun::from),
    base::field("at", &LiveRun::at),
    base::omitEmpty("players", &LiveRun::players),
    base::field("src", &LiveRun::src),
    base::field("dst", &LiveRun::dst)};
}  // namespace

void to_json(base::Json& j, const LiveRun& r) { kLiveRun.write(j, r); }

// Needs mu held: a waiter must copy `more` in the same hold in which it checked the run, or it
// could wait on a signal that missed the change.
void RunCore::progressed() {
  more->fire();
  more = std::make_shared<base::Signal>();
}

base::MonoTime RunCore::now() const { return app->clock->mono(); }

void startRun(RunCore& c, App& app, int64_t first, LiveSide src, LiveSide dst) {
  c.app = &app;
  auto [ctx, cancel] = base::withCancel(app.ctx);
  c.ctx = std::move(ctx);
  c.cancel = std::move(cancel);
  c.wanted = first;
  c.more = std::make_shared<base::Signal>();
  c.used = c.now();
  c.users.clear();
  c.src = std::move(src);
  c.dst = std::move(dst);
}

void ask(RunCore& c, int64_t n) {
  c.used = c.now();
  // The wanted piece only grows: asking for an earlier one renews `used` and nothing else.
  if (n > c.wanted) {
    c.wanted = n;
    c.wake.notify_all();
  }
}

void end(RunCore& c, std::optional<base::Error> err) {
  std::lock_guard lk(c.mu);
  if (!c.stopped) {
    std::string why = err ? err->message() : "";
    console::debugf("{} on the fly: over ({})", c.what, why.empty() ? "all made" : why);
  }
  // Set after a failure too, so a reader has to look at err to tell the two apart.
  c.done = true;
  c.err = std::move(err);
  c.progressed();
  c.wake.notify_all();
}

void stop(RunCore& c, const std::string& reason) {
  if (c.done || c.stopped) return;
  console::debugf("{} on the fly: stopped ({})", c.what, reason);
  c.stopped = true;
  c.cancel();
  c.wake.notify_all();
}

void claim(RunCore& c, int64_t p) {
  std::lock_guard lk(c.mu);
  if (p != 0) c.users[p] = c.now();
  else c.anon = c.now();
}

// With playbacks 5 and 7 listed, 7 last heard from 30 s ago, the leaving of 5 stops the run; had 7
// been heard from 12 s ago, it would go on.
void leave(RunCore& c, int64_t p) {
  std::lock_guard lk(c.mu);
  c.users.erase(p);
  const auto now = c.now();
  if (c.anon && now - *c.anon < kLeaveKeep) return;
  for (const auto& [id, t] : c.users)
    if (now - t < kLeaveKeep) return;
  stop(c, fmt::format("its player left: playback {}", p));
}

// The limit comes first and beats even a waiting request. With a limit of 15 s, 16 s of silence is
// unread; after 5 s the run is unread only if nobody waits and all its playbacks are paused.
bool unread(RunCore& c, base::Duration limit) {
  const auto now = c.now();
  if (now - c.used > limit) return true;
  if (now - c.used <= kPausedFor || c.waiting > 0) return false;
  if (c.anon && now - *c.anon <= kPausedFor) return false;
  return pausedAll(*c.app, userIds(c));
}

std::string unreadWhy(RunCore& c) {
  const std::string age = console::duration(c.now() - c.used);
  if (pausedAll(*c.app, userIds(c))) return "its players paused, nobody read it for " + age;
  return "nobody read it for " + age;
}

}  // namespace brindel::server
