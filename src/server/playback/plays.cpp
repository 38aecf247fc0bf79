/*
 * Keeps the registry of playbacks and the running state of each session. newSession or addSession
 * enters a session, requests find it by id, endSession marks it ended and remembers the id for a
 * day, and the sweep later removes it. The registry is guarded by the mu of PlayState and a
 * session's playhead by its own headMu, while fields read on busy paths are atomics. Where both
 * locks are held, mu is taken first. keepEnded has to run before ids are handed out, so that new
 * ones start above the ended ones.
 */
#include "server/playback/plays.h"
#include "server/playback/token.h"

#include <algorithm>
#include <shared_mutex>

#include "base/jsonfields.h"
#include "base/threadcopy.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/playback/plan.h"
#include "server/playback/access.h"
#include "server/playback/seams.h"

namespace brindel::server {

namespace plays_detail {

int64_t nowUnix(App& app) { return base::unixSeconds(app.clock->now()); }

PlayState& state(App& app) { return *app.play; }

// The end hook of the App: the row that keeps the id refused after a restart.
void writeEnded(std::weak_ptr<db::DB> weak, int64_t id, int64_t until) {
  // The hook holds the database weakly, so a stored callback does not keep it open; once it is
  // gone the write is skipped.
  auto d = weak.lock();
  if (!d) return;
  // An id that already has a row keeps its first expiry. A failed write does not stop the playback
  // from ending.
  db::bestEffort(d->exec("INSERT OR IGNORE INTO ended_plays (id, until) VALUES (?, ?)", id, until));
}

void endPlayer(App& app, int64_t id) {
  if (app.play->endPlayer) app.play->endPlayer(app, id);
}

}  // namespace plays_detail

namespace {
constexpr base::Fields kAudioTrack{
    base::field("stem_id", &AudioTrack::stemID),
    base::field("lang", &AudioTrack::lang),
    base::field("name", &AudioTrack::name),
    base::field("channels", &AudioTrack::channels),
    base::field("codec", &AudioTrack::codec),
    base::field("track", &AudioTrack::track),
    base::omitEmpty("default", &AudioTrack::isDefault),
    base::field("label", &AudioTrack::label),
    base::omitEmpty("commentary", &AudioTrack::commentary),
    base::omitEmpty("format", &AudioTrack::format),
    base::omitEmpty("kept", &AudioTrack::kept)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const AudioTrack& t) { kAudioTrack.write(j, t); }

namespace {
constexpr base::Fields kServedQuality{
    base::field("h", &ServedQuality::height),
    base::field("share", &ServedQuality::share)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const ServedQuality& q) { kServedQuality.write(j, q); }

// ---- A session's own state ------------------------------------------------------------------

void PlaySession::touch() {
  // A late request must not make an ended session look recently used.
  if (state.load() != kLive) return;
  // Written only when the second changes: the session's requests on every thread read the
  // line, and a write each would move it between their CPUs every time.
  const int64_t now = base::unixSeconds(clock->now());
  if (lastSeen.load(std::memory_order_relaxed) != now) lastSeen.store(now);
}

void PlaySession::setHead(bool isPaused, bool waiting, double position, double buf) {
  auto now = clock->now();
  std::lock_guard lk(headMu);
  // playing still describes the previous report, so the time since then counts by what the player
  // was doing, not by what it says now. Two reports 10 seconds apart add 10 if the first said
  // playing, even when the second says paused. A gap of 60 seconds or more, or a clock that went
  // back, adds nothing.
  if (playing && headAt != base::SysTime{}) {
    double gap = std::chrono::duration<double>(now - headAt).count();
    if (gap >= 0 && gap < 60) watched += gap;
  }
  head = position;
  headAt = now;
  paused = isPaused;
  playing = !isPaused && !waiting;
  buffer = buf;
  // stuck holds the moment the waiting began: repeated waiting reports leave it alone, and a pause
  // or resumed play clears it.
  if (!waiting || isPaused)
    stuck = {};
  else if (stuck == base::SysTime{})
    stuck = now;
}

void PlaySession::setShown(int sh, int snd, int c, std::string dr, double cs) {
  std::lock_guard lk(headMu);
  shown = sh;
  sound = snd;
  cuts = c;
  drive = std::move(dr);
  cutS = cs;
}

PlayedView PlaySession::played() const {
  std::lock_guard lk(headMu);
  PlayedView v;
  v.shown = shown;
  // The sound index comes from a report and may be negative or beyond the list; the view then
  // keeps its default sound.
  if (sound >= 0 && static_cast<size_t>(sound) < sounds.size()) v.sound = sounds[static_cast<size_t>(sound)];
  v.cuts = cuts;
  v.drive = drive;
  v.cutS = cutS;
  v.watched = watched;
  return v;
}

void PlaySession::serve(int height, double seconds) {
  // Written as a negation so that a NaN is refused as well.
  if (height <= 0 || !(seconds > 0)) return;
  for (ServedSlot& slot : servedSlots) {
    int h = slot.height.load();
    // Claims a free slot for this height. If another thread takes it first, the failed exchange
    // loads that thread's height into h, and the slot is still usable when the heights are equal.
    // After a successful claim h remains 0, which lets the next test pass.
    if (h == 0 && !slot.height.compare_exchange_strong(h, height) && h != height) continue;
    if (h != 0 && h != height) continue;
    slot.seconds.fetch_add(seconds);
    return;
  }
  // Reached when every slot belongs to another height; such heights are added up in the map under
  // the lock.
  std::lock_guard lk(headMu);
  served[height] += seconds;
}

std::pair<std::vector<ServedQuality>, double> PlaySession::servedTop(size_t n) const {
  std::lock_guard lk(headMu);
  // Works on a copy, so the slots' seconds are merged for this answer only and not added to served
  // again at the next call.
  std::map<int, double> heights = served;
  for (const ServedSlot& slot : servedSlots)
    if (const int h = slot.height.load(); h != 0) heights[h] += slot.seconds.load();
  std::vector<std::pair<int, double>> all(heights.begin(), heights.end());
  double total = 0;
  for (auto& [h, s] : all) total += s;
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    // Equal times put the taller picture first.
    if (a.second != b.second) return a.second > b.second;
    return a.first > b.first;
  });
  std::vector<ServedQuality> out;
  // Shares are taken of all heights, not just the n returned: 90 seconds at 1080 and 30 at 720
  // give 0.75 and 0.25, and with n of 1 only the 0.75 is returned.
  for (size_t i = 0; i < all.size() && i < n; ++i) out.push_back({all[i].first, total > 0 ? all[i].second / total : 0});
  return {std::move(out), buffer};
}

double PlaySession::waitingFor() const {
  auto now = clock->now();
  std::lock_guard lk(headMu);
  if (stuck == base::SysTime{}) return 0;
  return std::chrono::duration<double>(now - stuck).count();
}

bool PlaySession::isPaused() const {
  std::lock_guard lk(headMu);
  return paused;
}

// Between reports the position is carried forward by the clock: a report of 100 while playing
// reads as 104 four seconds later. When paused or waiting it stands still. The flag is false until
// the first report.
std::pair<bool, double> PlaySession::playhead() const {
  auto now = clock->now();
  std::lock_guard lk(headMu);
  if (headAt == base::SysTime{}) return {false, 0};
  if (playing) return {true, head + std::chrono::duration<double>(now - headAt).count()};
  return {true, head};
}

bool PlaySession::toldSince(base::SysTime t) const {
  std::lock_guard lk(headMu);
  return headAt != base::SysTime{} && headAt > t;
}

void PlaySession::setSounds(std::vector<AudioTrack> s) {
  std::lock_guard lk(headMu);
  sounds = std::move(s);
}

// Only the first 16 characters are compared, so longer logins that share them count as the same.
// An empty login matches nothing, not even another empty one.
bool sameLogin(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return a.substr(0, 16) == b.substr(0, 16);
}

// ---- Options ---------------------------------------------------------------------------------

SessionOpt withAccount(int64_t account) {
  // Replaces the default that newSession sets, where the account is the user.
  return [account](PlaySession& s) { s.account = account; };
}
SessionOpt withAgent(std::string agent) {
  return [agent = std::move(agent)](PlaySession& s) { s.agent = agent; };
}
SessionOpt withDevice(std::string device) {
  return [device = std::move(device)](PlaySession& s) { s.device = device; };
}
SessionOpt withCapKbps(int kbps) {
  return [kbps](PlaySession& s) { s.capKbps = kbps; };
}
SessionOpt withLogin(std::string login) {
  return [login = std::move(login)](PlaySession& s) { s.login = login; };
}
SessionOpt withStartAt(double seconds) {
  return [seconds](PlaySession& s) { s.startAt = seconds; };
}
SessionOpt withAt(SlotPlay at) {
  return [at](PlaySession& s) { s.at = at; };
}
SessionOpt withLocal(bool local) {
  return [local](PlaySession& s) { s.local.store(local); };
}

// ---- The registry -----------------------------------------------------------------------------

std::shared_ptr<PlaySession> makeSession(App& app) { return std::make_shared<PlaySession>(*app.clock); }

std::shared_ptr<PlaySession> newSession(App& app, int64_t user, int64_t media, std::string kind,
                                        const std::vector<SessionOpt>& opts, std::shared_ptr<const ClientCaps> caps) {
  auto& st = plays_detail::state(app);
  auto s = makeSession(app);
  // The counter holds the last id given out, so the new id is one above it and no lock is needed
  // to keep it unique.
  s->id = st.ids.fetch_add(1) + 1;
  s->user = user;
  s->account = user;
  s->media = media;
  s->kind = std::move(kind);
  s->started = app.clock->now();
  s->caps = std::move(caps);
  s->lastSeen.store(base::unixSeconds(s->started));
  // Options run after the defaults, so they can replace them, and before the session enters the
  // map, so other threads do not find it half filled.
  for (const auto& o : opts) o(*s);
  std::lock_guard lk(st.mu);
  st.sessions[s->id] = s;
  return s;
}

bool addSession(App& app, std::shared_ptr<PlaySession> s) {
  auto& st = plays_detail::state(app);
  std::lock_guard lk(st.mu);
  // Checked under the same lock as the insertion, so the id cannot end or be registered twice in
  // between. A false result leaves the registry as it was.
  if (st.ended.contains(s->id) || st.sessions.contains(s->id)) return false;
  // std::move is only a cast, so s is still intact when its id is read; the assignment empties it
  // afterwards.
  st.sessions[s->id] = std::move(s);
  return true;
}

std::shared_ptr<PlaySession> getSession(App& app, int64_t id) {
  auto& st = plays_detail::state(app);
  std::shared_lock lk(st.mu);
  auto it = st.sessions.find(id);
  // The thread's own copy: every media request of the session looks it up, on every thread.
  return it == st.sessions.end() ? nullptr : base::threadCopy(it->second);
}

bool isEnded(App& app, int64_t id) {
  auto& st = plays_detail::state(app);
  std::shared_lock lk(st.mu);
  return st.ended.contains(id);
}

// Answers both questions under one lock. Calling isEnded and then getSession would let the session
// end between the two. A null result with ended false means the id is not registered.
std::shared_ptr<PlaySession> sessionUnlessEnded(App& app, int64_t id, bool& ended) {
  auto& st = plays_detail::state(app);
  std::shared_lock lk(st.mu);
  ended = st.ended.contains(id);
  if (ended) return nullptr;
  auto it = st.sessions.find(id);
  return it == st.sessions.end() ? nullptr : it->second;
}

bool endSession(App& app, int64_t id) {
  auto& st = plays_detail::state(app);
  int64_t until = 0;
  std::function<void(int64_t, int64_t)> hook;
  {
    std::lock_guard lk(st.mu);
    auto it = st.sessions.find(id);
    if (it == st.sessions.end()) return false;
    // The exchange lets one caller win, so the hook runs once per session. The session stays in
    // the map, marked ended, until the next sweep.
    if (it->second->state.exchange(kEnded) == kEnded) return false;
    until = plays_detail::nowUnix(app) + 86400;
    st.ended[id] = until;
    // Copied here and called after the lock is released, because it writes to the database and
    // would otherwise hold up every session lookup.
    hook = st.endHook;
  }
  if (hook) hook(id, until);
  return true;
}

void endPlayback(App& app, int64_t id) {
  if (endSession(app, id)) console::debugf("Playback {}: its player closed", id);
  // Called even when endSession returns false, so the player side is told to close for an id that
  // had already ended or is unknown here.
  plays_detail::endPlayer(app, id);
}

void endDevicePlaybacks(App& app, std::string_view login, int64_t keep) {
  if (login.empty()) return;
  auto& st = plays_detail::state(app);
  std::vector<int64_t> ids;
  {
    // The ids are collected first because endSession takes the same lock, which cannot be taken
    // twice by one thread.
    std::lock_guard lk(st.mu);
    for (auto& [id, s] : st.sessions)
      if (id != keep && s->kind == "stream" && sameLogin(s->login, login) && s->state.load() == kLive)
        ids.push_back(id);
  }
  for (int64_t id : ids)
    if (endSession(app, id)) {
      console::debugf("Playback {}: its device started playback {}", id, keep);
      plays_detail::endPlayer(app, id);
    }
}

void recheckPlaybacks(App& app, int64_t account) {
  auto& st = plays_detail::state(app);
  std::lock_guard lk(st.mu);
  for (auto& [id, s] : st.sessions)
    if (s->account == account) s->checked.store(0);
}

std::vector<std::shared_ptr<PlaySession>> sessionsWithin(App& app, bool report) {
  auto& st = plays_detail::state(app);
  auto now = app.clock->now();
  int64_t since = base::unixSeconds(now) - 30;
  auto told = now - std::chrono::seconds(30);
  std::vector<std::shared_ptr<PlaySession>> out;
  std::lock_guard lk(st.mu);
  for (auto& [id, s] : st.sessions) {  // the map is ordered by id
    if (s->state.load() != kLive) continue;
    // A session counts as current through a request in the last 30 seconds or, with report set,
    // through a playhead report in that time. toldSince takes headMu while mu is held, so code
    // holding headMu must not ask for mu.
    if (s->lastSeen.load() >= since || (report && s->toldSince(told))) out.push_back(s);
  }
  return out;
}

bool mediaPlayedSince(App& app, int64_t media, int64_t since) {
  // Lets callers ask on an App that has no playback state.
  if (!app.play) return false;
  auto& st = plays_detail::state(app);
  std::lock_guard lk(st.mu);
  for (const auto& [id, s] : st.sessions)
    if (s->media == media && s->state.load() == kLive && s->lastSeen.load() >= since) return true;
  return false;
}

void sweepSessions(App& app) {
  auto& st = plays_detail::state(app);
  int64_t now = plays_detail::nowUnix(app);
  std::lock_guard lk(st.mu);
  // Drops ended sessions and those unseen for a day. Removal only releases the map's reference: a
  // request that still holds the session can finish with it.
  std::erase_if(st.sessions,
                [&](const auto& kv) { return kv.second->state.load() == kEnded || kv.second->lastSeen.load() < now - 86400; });
  // An ended id outlives its session here, which is what keeps addSession from bringing it back.
  std::erase_if(st.ended, [&](const auto& kv) { return kv.second < now; });
}

void sweepPlays(App& app) {
  sweepSessions(app);
  if (app.db) db::bestEffort(app.db->exec("DELETE FROM ended_plays WHERE until < ?", plays_detail::nowUnix(app)));
}

void keepEnded(App& app) {
  auto& st = plays_detail::state(app);
  int64_t now = plays_detail::nowUnix(app);
  int64_t top = 0;
  {
    std::lock_guard lk(st.mu);
    // Without a database no hook is set, and ended ids are remembered only as long as the process
    // runs.
    if (app.db) {
      for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, until FROM ended_plays WHERE until >= ?", now)) {
        int64_t id = r.int64(0);
        st.ended[id] = r.int64(1);
        top = std::max(top, id);
      }
      std::weak_ptr<db::DB> weak = app.db;
      st.endHook = [weak](int64_t id, int64_t until) { plays_detail::writeEnded(weak, id, until); };
    }
  }
  // A clock set back since the last run must not give a new playback an ended id.
  int64_t seed = std::max(base::unixMillis(app.clock->now()), top + 1);
  int64_t cur = st.ids.load();
  // Only ever raises the counter; a failed exchange reloads cur, and the loop stops once another
  // thread has moved it past the seed.
  while (cur < seed && !st.ids.compare_exchange_weak(cur, seed)) {
  }
}

bool pausedAll(App& app, const std::set<int64_t>& ids) {
  // No ids means nothing is paused, rather than trivially true; an id that is not registered also
  // gives false.
  if (ids.empty()) return false;
  std::vector<std::shared_ptr<PlaySession>> found;
  {
    auto& st = plays_detail::state(app);
    std::lock_guard lk(st.mu);
    for (int64_t id : ids) {
      auto it = st.sessions.find(id);
      if (it == st.sessions.end()) return false;
      found.push_back(it->second);
    }
  }
  // The shared pointers keep the sessions alive, so their own locks are taken after the registry's
  // is released.
  for (auto& s : found)
    if (!s->isPaused()) return false;
  return true;
}

base::Result<void> ByteCounter::write(std::string_view data) {
  auto r = w_.write(data);
  // Counts a write only when it succeeds, so a failed one adds nothing even if part of it was
  // sent.
  if (r) n += static_cast<int64_t>(data.size());
  return r;
}

base::Result<void> ByteCounter::sendFile(int fd, int64_t offset, int64_t len) {
  auto r = w_.sendFile(fd, offset, len);
  if (r) n += len;
  return r;
}

void startSessionsLoop(App& app) {
  // The one-minute pace limits how long ended sessions linger in the map; lookups for ended ids do
  // not wait for it.
  every(app, std::chrono::seconds(60), "sessions", [&app] { sweepPlays(app); });
}

}  // namespace brindel::server
