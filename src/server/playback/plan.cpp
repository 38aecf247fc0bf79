/*
 * Decides which video renditions a player is offered for a media. buildPlan sorts the stored stems
 * by kind and keeps what the capabilities allow; when no ordinary rendition suits, it turns to the
 * file itself and conversion on the fly. It then adds the offline qualities, thins and sorts the
 * list, and leaves sound and subtitles to planTracks. The steps depend on this order, since each
 * looks at what the earlier ones put in the plan.
 */
#include "server/playback/plan.h"

#include <algorithm>

#include "db/read.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/encodings.h"
#include "server/playback/token.h"

namespace brindel::server {

int codecRank(std::string_view codec) {
  const std::string_view head = codec.substr(0, 4);
  if (head == "av01") return 3;
  if (head == "hvc1" || head == "hev1") return 2;
  return 1;
}

namespace plan_detail {

// The seams of the App; none before installPlayback.
const PlanSeams* seamsOf(App& app) { return app.play ? app.play->planning.get() : nullptr; }

// The average is the better measure of cost; the peak stands in when no average is known.
int64_t rate(const StemRow& s) { return s.avg > 0 ? s.avg : s.peak; }

std::string_view range(std::string_view dynamic) { return dynamic.empty() ? std::string_view("sdr") : dynamic; }

// b costs less than a and is at least as good.
bool outranks(const StemRow& b, const StemRow& a) {
  if (a.kind != "video" || b.kind != "video" || range(a.dynamic) != range(b.dynamic)) return false;
  // The strict comparison means two stems can never outrank each other, so equal twins both stay
  // and the cheapest video is never dropped.
  if (!(rate(b) < rate(a))) return false;
  // One point of loss is accepted for a lower rate: 94.2 may replace 95.0, but 93.9 may not. This
  // score is compared across heights, while the tests below need equal heights.
  if (a.vmafDisplay > 0 && b.vmafDisplay > 0) return b.vmafDisplay >= a.vmafDisplay - 1;
  if (a.H != b.H) return false;
  if (a.vmaf > 0 && b.vmaf > 0) return b.vmaf >= a.vmaf - 1;
  return codecRank(b.codec) > codecRank(a.codec);
}

constexpr std::string_view kProfile5 =
    "Only a Dolby Vision screen shows this Dolby Vision profile 5 file correctly.";

// The file itself and its conversion on the fly, for a media without a stored rendition
// that suits the player.
void directBranch(App& app, DirectPlanner& dp, PlayPlan& p, const DirectRecords& d, const norm::Profile& prof,
                  const User* user, std::string_view token, int64_t media, const ClientCaps& caps) {
  // Also tells buildPlan to skip efficientLadder for this plan.
  p.direct = true;
  StemRow s = d.video;
  const bool fits = caps.takesVideo(s.codec) && caps.fits(s.codec, s.W, s.H);
  bool playable = fits && caps.shows(s.dynamic);
  const bool profile5 = d.dv.starts_with("dvh1.05.");
  if (profile5) {
    // Profile 5 has no fall-back layer: only a Dolby Vision screen shows its colours right.
    playable = fits && caps.dolbyVision();
    // The stem is relabelled so that the playlist announces the Dolby Vision codec and a PQ range.
    s.codec = d.dv;
    s.dynamic = "pq";
  }
  p.dv = playable && !d.dv.empty() && caps.dolbyVision();
  if (playable) p.videos.push_back(s);
  if (!profile5) {
    std::vector<StemRow> live = dp.liveStems(app, norm::liveRungs(prof), d, playable, caps);
    if (!live.empty()) {
      // Asked only when there are rungs to offer, so noLive stays empty for a player that could
      // take none of them.
      auto [ok, why] = dp.liveConvertible(app, media, d);
      if (!ok) {
        p.noLive = why;
      } else {
        // A token that does not parse counts as session 0, meaning no session.
        const auto tok = parseToken(app, token);
        if (dp.liveRoom(app, tok ? tok->session : 0))
          p.videos.insert(p.videos.end(), live.begin(), live.end());
        else
          p.liveFull = true;
      }
    }
  } else if (fits && !playable) {
    // The player could decode the file but not show its colours, so the plan carries the reason
    // instead of a video.
    p.noLive = std::string(kProfile5);
  }
  // Last resort for a file whose codec and size fit but whose range the player did not declare: it
  // is sent unchanged when nothing else is in the list. A full conversion queue does not lead
  // here, because a place may become free, and neither the server setting nor the user's limits
  // may forbid it.
  if (fits && !playable && !profile5 && p.videos.empty() && !p.liveFull && !dp.hdrRefuse(app) &&
      !(user && user->limits.noHDR)) {
    p.videos.push_back(s);
    p.hdrAsIs = true;
  }
}

}  // namespace plan_detail

PlanSeams& planning(App& app) { return *app.play->planning; }

norm::Profile mediaProfile(App& app, int64_t media) {
  std::string kind;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT kind_guess FROM media WHERE id = ?", media)) (void)r.get(0, kind);
  auto p = profileFor(app, media, kind);
  return p ? std::move(*p) : defaultProfile();
}

std::vector<StemRow> efficientLadder(const std::vector<StemRow>& stems) {
  std::vector<StemRow> out;
  for (const StemRow& a : stems) {
    // Each stem is compared with the whole input, not with the survivors, so the order of the list
    // does not affect the outcome.
    const bool dropped = std::any_of(stems.begin(), stems.end(), [&](const StemRow& b) { return plan_detail::outranks(b, a); });
    if (!dropped) out.push_back(a);
  }
  return out;
}

bool originalSDROrHDR(App& app, int64_t media, const ClientCaps& caps) {
  std::string dynamic;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT dynamic FROM media WHERE id = ?", media)) (void)r.get(0, dynamic);
  // The source's range follows the same rule as a rendition's.
  return caps.shows(dynamic);
}

PlayPlan buildPlan(App& app, int64_t media, const User* user, std::string_view token, const ClientCaps& caps) {
  const PlanSeams* seams = plan_detail::seamsOf(app);
  PlayPlan p;
  const norm::Profile prof = mediaProfile(app, media);
  // A profile loudness of 0 counts as unset. The cast drops fractions, so -16.5 becomes -16.
  p.target = prof.loudness != 0 ? static_cast<int>(prof.loudness) : -23;

  const std::vector<StemRow> stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
  const std::set<int64_t> gone = superseded(stems);
  std::vector<StemRow> offline;
  std::optional<bool> sourceShown;  // read once, when an original track asks
  for (const StemRow& s : stems) {
    if (s.kind == "trick") {
      // The last thumbnail pack in pass-then-id order wins.
      p.trick = s;
    } else if (s.kind == "video") {
      if (gone.contains(s.id) || !caps.takesVideo(s.codec) || !caps.shows(s.dynamic) || !caps.fits(s.codec, s.W, s.H))
        continue;
      (s.origin == "offline" ? offline : p.videos).push_back(s);
    } else if (s.kind == "original") {
      // An original file is offered as a rendition only when it is an indexed MP4 holding video.
      if (s.info.container != "mp4" || !s.hasIdx || s.info.origKind != "video") continue;
      if (!caps.takesVideo(s.codec) || !caps.fits(s.codec, s.W, s.H)) continue;
      if (!sourceShown) sourceShown = originalSDROrHDR(app, media, caps);
      if (*sourceShown) p.videos.push_back(s);
    } else if (s.kind == "sub") {
      p.subs.push_back(s);
    }
  }

  std::vector<StemRow> directAudio;
  // Offline qualities are still held apart here, so having only those does not stop the file
  // itself from being offered.
  if (p.videos.empty() && seams && seams->direct) {
    if (auto d = seams->direct->describe(app, media, prof.sound)) {
      plan_detail::directBranch(app, *seams->direct, p, *d, prof, user, token, media, caps);
      // Moved out only after directBranch has finished reading the records.
      directAudio = std::move(d->audio);
    }
  }
  if (!offline.empty()) {
    p.videos.insert(p.videos.end(), offline.begin(), offline.end());
    if (seams && seams->touchOffline) seams->touchOffline(app, media);
  }
  if (!p.direct) p.videos = efficientLadder(p.videos);
  // master relies on the ascending peaks: it keeps the first video even above the bitrate cap.
  std::stable_sort(p.videos.begin(), p.videos.end(), [](const StemRow& a, const StemRow& b) { return a.peak < b.peak; });

  planTracks(app, p, media, stems, directAudio, user, token, caps);
  return p;
}

}  // namespace brindel::server
