/*
 * Limits how many playbacks have video converted on the fly, through a map of places guarded by
 * placesMu, and serves the admin settings behind the limit. A place has two times: liveTake renews
 * both at and seg, liveKeep only at. A place whose at is too old is erased when liveCount next
 * runs; one whose seg is too old stays, but may be given to another playback.
 */
#include "server/live/places.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/request.h"
#include "server/core/app.h"
#include "server/live/detail/sound.h"
#include "server/live/state.h"
#include "server/live/detail/video.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr auto kSilence = std::chrono::seconds(45);
// Longer than kSilence, yet reachable: liveKeep moves at and leaves seg, so a paused playback
// keeps its place until another one needs it.
constexpr auto kReclaim = std::chrono::seconds(60);
constexpr auto kPause = std::chrono::minutes(10);

int64_t maxOf(const LiveSettings& s) { return s.max < 1 ? 2 : s.max; }

constexpr base::Fields kLiveSettings{
    base::field("max", &LiveSettings::max),
    base::omitEmpty("hdr_refuse", &LiveSettings::hdrRefuse)};
}  // namespace

void to_json(base::Json& j, const LiveSettings& s) { kLiveSettings.write(j, s); }

void from_json(const base::Json& j, LiveSettings& s) { kLiveSettings.read(j, s); }

LiveSettings liveSettings(App& app) {
  return liveOf(app).settings.get(*app.db, [](db::DB& d) {
    LiveSettings s;
    if (!db::getSetting(d, "live", s)) s = LiveSettings{};
    if (s.max < 1) s.max = 2;
    return s;
  });
}

// The caller holds placesMu. Counting erases silent places, so iterators from before the call may
// no longer be valid. A place idle for exactly 45 s still counts.
int64_t liveCount(LiveState& st, base::MonoTime now) {
  for (auto it = st.places.begin(); it != st.places.end();) {
    const auto idle = now - it->second.at;
    if (idle > kSilence) {
      console::debugf("Playback {}: its place on the fly freed (nothing asked for {})", it->first,
                      console::duration(idle));
      it = st.places.erase(it);
    } else {
      ++it;
    }
  }
  return static_cast<int64_t>(st.places.size());
}

bool liveConverting(App& app) {
  auto& st = liveOf(app);
  const auto now = app.clock->mono();
  std::lock_guard lk(st.placesMu);
  for (const auto& [id, p] : st.places)
    if (now - p.seg < kReclaim) return true;
  return false;
}

// Reserves nothing: another playback may take the last place before this one calls liveTake.
bool liveRoom(App& app, int64_t playback) {
  const int64_t max = maxOf(liveSettings(app));
  auto& st = liveOf(app);
  const auto now = app.clock->mono();
  std::lock_guard lk(st.placesMu);
  if (playback != 0 && st.places.contains(playback)) return true;
  if (liveCount(st, now) < max) return true;
  for (const auto& [id, p] : st.places)
    if (now - p.seg > kReclaim) return true;
  return false;
}

// A playback already in the map keeps its place even at the limit. A new one then takes over the
// place with the oldest seg beyond 60 s: with max 2 and seg times 70 s and 200 s ago, the second
// is given up. If none is that old, the answer is false.
bool liveTake(App& app, int64_t playback, bool only) {
  const int64_t max = maxOf(liveSettings(app));
  auto& st = liveOf(app);
  const auto now = app.clock->mono();
  std::lock_guard lk(st.placesMu);
  auto held = st.places.find(playback);
  if (held == st.places.end() && liveCount(st, now) >= max) {
    auto pick = st.places.end();
    for (auto it = st.places.begin(); it != st.places.end(); ++it) {
      if (now - it->second.seg <= kReclaim) continue;
      if (pick == st.places.end() || it->second.seg < pick->second.seg) pick = it;
    }
    if (pick == st.places.end()) {
      console::debugf("Playback {}: no place on the fly ({} of {} taken)", playback, liveCount(st, now), max);
      return false;
    }
    console::debugf("Playback {}: the place on the fly of playback {} given to it (no segment asked for {})", playback,
                    pick->first, console::duration(now - pick->second.seg));
    st.places.erase(pick);
  }
  auto& p = st.places[playback];
  p.at = now;
  p.seg = now;
  // Once set, only stays set as long as the place exists; a later call with false does not clear
  // it.
  p.only = p.only || only;
  return true;
}

// Does not revive a place silent for over 45 s. As seg stays untouched, renewals end 10 minutes
// after it was last set, and the place lapses 45 s after the last renewal.
void liveKeep(App& app, int64_t playback) {
  auto& st = liveOf(app);
  const auto now = app.clock->mono();
  std::lock_guard lk(st.placesMu);
  auto it = st.places.find(playback);
  if (it == st.places.end() || !it->second.only || now - it->second.at > kSilence) return;
  if (now - it->second.seg < kPause) it->second.at = now;
}

void endPlayer(App& app, int64_t playback) {
  auto& st = liveOf(app);
  console::debugf("Playback {}: over, its place on the fly freed and its conversions left", playback);
  {
    std::lock_guard lk(st.placesMu);
    st.places.erase(playback);
  }
  leavePlayer(app, playback);
}

// Takes the playback off its video and sound runs but leaves its place alone; endPlayer gives that
// up beforehand, under a separate lock.
void leavePlayer(App& app, int64_t playback) {
  auto& st = liveOf(app);
  {
    std::lock_guard lk(st.playersMu);
    st.videoPlayers.erase(playback);
  }
  for (auto& run : runsOf(app, playback)) leave(*run, playback);
  for (auto& run : soundsOf(app, playback)) leave(*run, playback);
}

int64_t liveCountNow(App& app) {
  auto& st = liveOf(app);
  std::lock_guard lk(st.placesMu);
  return liveCount(st, app.clock->mono());
}

// The set covers the given playbacks, the number all places. Silence is tested here as well
// because the set is built before liveCount erases anything.
std::pair<std::set<int64_t>, int64_t> livePlayers(App& app, const std::vector<int64_t>& playbacks) {
  auto& st = liveOf(app);
  const auto now = app.clock->mono();
  std::set<int64_t> used;
  std::lock_guard lk(st.placesMu);
  for (int64_t p : playbacks)
    if (auto it = st.places.find(p); it != st.places.end() && now - it->second.at <= kSilence) used.insert(p);
  return {std::move(used), liveCount(st, now)};
}

// The handlers keep a plain pointer to app, which must outlive the routes.
void apiLive(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/live", [a](http::Request&) -> base::Result<base::Json> {
    const LiveSettings s = liveSettings(*a);
    int64_t running = liveCountNow(*a);
    base::Json out = base::Json::object();
    out["max"] = s.max;
    out["running"] = running;
    out["hdr_as_is"] = s.hdrAsIs();
    return out;
  });
  adminRoute(mux, "PUT /api/admin/live", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto max = http::memberOf<int64_t>(*body, "max", "a whole number");
    if (!max) return base::fail(max.error());
    auto asIs = http::memberOf<bool>(*body, "hdr_as_is", "true or false");
    if (!asIs) return base::fail(asIs.error());
    LiveSettings s;
    // Starting from the stored values lets a member absent from the body keep its setting: a body
    // with only max at 4 leaves the HDR choice as it was.
    if (!db::getSetting(*a->db, "live", s)) s = LiveSettings{};
    if (*max) {
      if (**max < 1 || **max > 32) return base::fail(http::errStatus(400, "between 1 and 32 conversions at a time"));
      s.max = **max;
    }
    if (*asIs) s.hdrRefuse = !**asIs;
    if (auto w = db::setSetting(*a->db, "live", s); !w) return base::fail(w.error());
    base::Json out = base::Json::object();
    out["max"] = maxOf(s);
    out["hdr_as_is"] = s.hdrAsIs();
    return out;
  });
}

}  // namespace brindel::server
