#include "server/catalog/reports.h"

#include <algorithm>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/state.h"
#include "server/core/app.h"
#include "server/playback/records.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace {

base::Error badPosition() { return http::errStatus(400, "invalid request: position must be 0 or more seconds"); }

base::Json ok() { return base::Json{{"ok", true}}; }

}  // namespace

ReportSeams& reporting(App& app) { return app.catalog->reports; }

std::optional<SlotPlay> offlineSlot(App& app, int64_t media, double position) {
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT DISTINCT p.slot_id, s.episode_id FROM placements p JOIN slots s "
                                "ON s.id = p.slot_id WHERE p.media_id = ? ORDER BY p.slot_id",
                                media)) {
    int64_t slot = 0, episode = 0;
    if (!r.scan(slot, episode)) continue;
    const std::vector<SlotPart> parts = playParts(app, slot);
    double length = 0;
    for (const SlotPart& p : parts) length += p.length;
    for (size_t i = 0; i < parts.size(); ++i) {
      const SlotPart& p = parts[i];
      if (p.media != media || p.start > position || (p.end != 0 && p.end <= position)) continue;
      return SlotPlay{.slot = slot,
                      .episode = episode,
                      .part = static_cast<int>(i + 1),
                      .parts = static_cast<int>(parts.size()),
                      .start = p.start,
                      .end = p.end,
                      .offset = p.offset,
                      .length = length};
    }
  }
  return std::nullopt;
}

base::Result<base::Json> progressReport(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  int64_t media = 0, shown = 0, cuts = 0;
  std::optional<int64_t> sound;
  double position = 0, buffer = 0, cutS = 0;
  std::string token, tz, drive;
  bool paused = false, waiting = false, end = false;
  // Every member is read; the first refused one answers.
  for (const auto& x : {http::memberInto(*body, "media_id", "a whole number", media),
                        http::memberInto(*body, "position", "a number of seconds", position),
                        http::memberInto(*body, "token", "a text", token),
                        http::memberInto(*body, "paused", "true or false", paused),
                        http::memberInto(*body, "waiting", "true or false", waiting),
                        http::memberInto(*body, "end", "true or false", end),
                        http::memberInto(*body, "buffer", "a number of seconds", buffer),
                        http::memberInto(*body, "tz", "a text", tz),
                        http::memberInto(*body, "shown", "a whole number", shown),
                        http::memberInto(*body, "cuts", "a whole number", cuts),
                        http::memberInto(*body, "cut_s", "a number of seconds", cutS),
                        http::memberInto(*body, "drive", "a text", drive),
                        http::memberInto(*body, "sound", "a whole number", sound)})
    if (!x) return base::fail(x.error());
  if (position < 0) return base::fail(badPosition());
  const auto u = currentUser(r);
  // Only a valid token of this viewer for this media makes the report a playback's.
  const std::optional<PlayToken> tok = parseToken(app, token);
  if (!tok || tok->user != u->id || tok->media != media) return ok();
  const bool playback = tok->kind == "p";
  // The session: its head, what it shows, its play record.
  std::shared_ptr<PlaySession> s = getSession(app, tok->session);
  bool active = false;
  SlotPlay window;
  ReportSeams& seams = reporting(app);
  if (s) {
    active = s->state.load() == kLive;
    window = s->at;
    s->setHead(paused || end, waiting, position, buffer);
    s->setShown(static_cast<int>(shown), static_cast<int>(sound.value_or(-1)), static_cast<int>(cuts), drive, cutS);
    if (playback) {
      keepPlay(app, s, end);
      if (seams.usageOn && seams.usagePlay && seams.usageOn(app)) {
        base::Json cond = base::Json::object();
        for (const char* k : {"dev", "app", "link", "first", "rtt"})
          if (const base::Json* v = base::findMember(*body, k)) cond[k] = *v;
        seams.usagePlay(app, *s, *u, cond, end);
      }
    }
  }
  // The end of the playback, or its conversion kept alive.
  if (end) endPlayback(app, tok->session);
  else if (seams.liveKeep) seams.liveKeep(app, tok->session);
  // A file played as it is (not a slot) has no window of its own: its place in the title is
  // found from its own time, as for a device's offline report.
  if (playback && s && active && window.episode == 0)
    if (auto w = offlineSlot(app, media, position); w && slotAllowed(app, w->slot, u.get())) window = *w;
  // Only a viewer's live playback of an episode records a position.
  if (!playback || !s || !active || window.episode == 0) return ok();
  // The position in the episode's time.
  const double at = window.offset + std::max(0.0, position - window.start);
  recordWatch(app, u->id, window.episode, media, seams.userZone ? seams.userZone(app, *u) : "", at, window.length);
  // Screen time.
  if (seams.screenSeen && !tz.empty()) seams.screenSeen(app, *u, tz);
  if (seams.screenReport) return seams.screenReport(app, *u, media, playback, end);
  return base::Json(nullptr);
}

base::Result<base::Json> offlineReport(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  int64_t media = 0, reached = 0;
  double position = 0;
  if (auto x = http::memberInto(*body, "media_id", "a whole number", media); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*body, "position", "a number of seconds", position); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*body, "at", "a whole number of seconds", reached); !x) return base::fail(x.error());
  if (position < 0) return base::fail(badPosition());
  if (!base::inUnixRange(reached)) return base::fail(http::errStatus(400, "invalid request: at is out of range"));
  const auto u = currentUser(r);
  const std::optional<SlotPlay> w = offlineSlot(app, media, position);
  // A media the profile may not play is answered as one that does not exist, and nothing is kept.
  if (!w || !slotAllowed(app, w->slot, u.get())) return base::fail(http::errNotFound());
  // A device clock ahead of the server's never dates a position in the future.
  const base::SysTime when = std::min(app.clock->now(), base::fromUnixSeconds(reached));
  const auto known = progressesOf(app, u->id, {w->episode});
  if (auto it = known.find(w->episode); it != known.end() && base::unixSeconds(it->second.at) >= base::unixSeconds(when))
    return ok();
  const ProgressVal v{.position = w->offset + std::max(0.0, position - w->start),
                      .duration = w->length,
                      .at = when,
                      .media = media};
  if (notePosition(app, u->id, w->episode, v)) flushProgressOf(app, u->id);
  return ok();
}

}  // namespace brindel::server
