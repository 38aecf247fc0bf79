#include "server/live/detail/run.h"

#include <mutex>
#include <set>

#include "base/jsonvalue.h"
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

bool waitSignal(const std::shared_ptr<base::Signal>& sig, const base::Context& ctx) {
  while (!sig->fired()) {
    if (ctx.done()) return false;
    sig->wait(ctx, std::chrono::seconds(1));
  }
  return true;
}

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

void to_json(base::Json& j, const LiveSide& s) {
  j = base::Json::object();
  j["codec"] = s.codec;
  base::putOmitEmpty(j, "height", s.height);
  base::putOmitEmpty(j, "dynamic", s.dynamic);
  base::putOmitEmpty(j, "kbps", s.kbps);
  base::putOmitEmpty(j, "channels", s.channels);
}

void to_json(base::Json& j, const LiveRun& r) {
  j = base::Json::object();
  j["kind"] = r.kind;
  j["title"] = r.title;
  base::putOmitEmpty(j, "height", r.height);
  base::putOmitEmpty(j, "hdr", r.hdr);
  base::putOmitEmpty(j, "lang", r.lang);
  j["from"] = r.from;
  j["at"] = r.at;
  base::putOmitEmpty(j, "players", r.players);
  j["src"] = r.src;
  j["dst"] = r.dst;
}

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

void leave(RunCore& c, int64_t p) {
  std::lock_guard lk(c.mu);
  c.users.erase(p);
  const auto now = c.now();
  if (c.anon && now - *c.anon < kLeaveKeep) return;
  for (const auto& [id, t] : c.users)
    if (now - t < kLeaveKeep) return;
  stop(c, fmt::format("its player left: playback {}", p));
}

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
