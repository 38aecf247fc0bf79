/*
 * Offers a media's lower qualities for offline keeping, encodes those asked for and deletes them
 * when unused. A request passes through offlineOptions, which lists the qualities;
 * keepOfflineAsked then issues a link to a ready one or to the source, or queues a job whose
 * argument is "codec:height". jobOffline encodes that as pass 9 and sets the stems' origin to
 * 'offline', the mark by which the totals, the sweep and the admin delete find them. The
 * offline_use table holds one time of last use per media, renewed by requests and finished jobs
 * and compared by sweepOffline with the days setting.
 */
#include "server/downloads/offline.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/jsonfields.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "ff/probe.h"
#include "http/api.h"
#include "http/body.h"
#include "http/events.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/downloads/options.h"
#include "server/jobs/chunks.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/superseded.h"
#include "server/playback/medialabels.h"
#include "server/playback/plan.h"
#include "server/web/http.h"

namespace brindel::server {

namespace offline_detail {

const console::Logger& serverLog() {
  static const console::Logger l{"server"};
  return l;
}

// The height a stem stands for: its rung's, else its pixel height.
int64_t stemHeight(const StemRow& s) { return s.info.rung && s.info.rung->height >= 1 ? s.info.rung->height : s.H; }
// Sound without audio info counts as not light, so jobOffline takes it as the sound of the taller
// qualities.
bool stemLight(const StemRow& s) { return s.info.audio && s.info.audio->light; }

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for a negative char, which a
  // non-ASCII byte can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The video rungs of every pass of the profile in the codec, one per height (the first met),
// tallest first.
std::vector<int64_t> rungHeights(const norm::Profile& p, std::string_view codec) {
  std::vector<int64_t> out;
  for (const norm::Pass& pass : norm::passes(p))
    for (const norm::Rung& r : pass.video)
      if (r.codec == codec && std::find(out.begin(), out.end(), r.height) == out.end()) out.push_back(r.height);
  // offlineHeights relies on this descending order: it takes the entry before a height as the next
  // taller one.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

}  // namespace offline_detail

// Gives 30 when the setting cannot be read or is not an object; 0 is a valid answer and turns the
// sweep off.
int offlineDays(App& app) {
  base::Json j;
  if (!db::getSetting(*app.db, "offline_keep", j) || !j.is_object()) return 30;
  int days = 30;
  base::readMember(j, "days", days);
  return days;
}

namespace {
constexpr base::Fields kOfflineEncodes{
    base::field("days", &OfflineEncodes::days),
    base::field("count", &OfflineEncodes::count),
    base::field("size", &OfflineEncodes::size)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OfflineEncodes& e) { kOfflineEncodes.write(j, e); }

// Counts only the video stems but sums the size of all offline stems: a 3 GB video with 200 MB of
// sound is one quality of 3.2 GB. COALESCE turns the null sum of an empty set into 0. A failed
// query is not reported to the caller.
OfflineEncodes offlineEncodes(App& app) {
  OfflineEncodes e;
  e.days = offlineDays(app);
  (void)app.db
      ->queryRow("SELECT COUNT(CASE WHEN kind = 'video' THEN 1 END), COALESCE(SUM(size), 0) FROM stems "
                 "WHERE origin = 'offline'")
      .scan(e.count, e.size);
  return e;
}

// Matches the codec and the exact height over the same passes as rungHeights, so a height listed
// there has a rung here for the same profile and codec.
std::optional<norm::Rung> offlineRung(const norm::Profile& p, std::string_view codec, int64_t height) {
  for (const norm::Pass& pass : norm::passes(p))
    for (const norm::Rung& r : pass.video)
      if (r.codec == codec && r.height == height) return r;
  return std::nullopt;
}

// Narrows a profile to one pass with a single video rung and, when sound is set, the sound rungs
// of the matching lightness. With sound.below at 480, 480p gets the light stereo at sound.low,
// while 720p gets the normal stereo and, if sound.multi is above 0, the six-channel rung too.
// Empty when the profile has no such rung.
std::optional<norm::Profile> offlineProfile(const norm::Profile& p, std::string_view codec, int64_t height,
                                            bool sound) {
  auto rung = offlineRung(p, codec, height);
  if (!rung) return std::nullopt;
  std::vector<norm::AudioRung> audio;
  if (sound) {
    const bool light = height <= p.sound.below;
    std::vector<norm::AudioRung> all = {{.codec = "aac", .channels = 2, .kbps = p.sound.stereo}};
    if (p.sound.multi > 0) all.push_back({.codec = "aac", .channels = 6, .kbps = p.sound.multi, .minSource = 6});
    all.push_back({.codec = "aac", .channels = 2, .kbps = p.sound.low, .light = true});
    for (const auto& a : all)
      if (a.light == light) audio.push_back(a);
  }
  // The changes go into a copy, so the media's own profile keeps its trick value and its passes.
  norm::Profile out = p;
  out.trick = 0;
  return norm::withPass(out, 0, {*rung}, audio, false, false);
}

// Splits "hevc:720" into "hevc" and 720. Without a colon the whole text is the codec and the
// height is 0.
std::pair<std::string, int64_t> offlineArg(std::string_view arg) {
  const size_t colon = arg.find(':');
  std::string codec(arg.substr(0, colon));
  int64_t height = 0;
  if (colon != std::string_view::npos) {
    std::string_view h = arg.substr(colon + 1);
    auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), height);
    // from_chars stops at the first character that is no digit and would leave 720 from "720p", so
    // the end is checked as well and such a height becomes 0.
    if (ec != std::errc() || end != h.data() + h.size()) height = 0;
  }
  return {codec, height};
}

// A media below 1 selects the offline stems of every media, which the admin delete uses by passing
// 0. A caller that means one media must therefore not pass an unset id, least of all before a
// delete.
std::vector<StemRow> offlineStems(App& app, int64_t media) {
  if (media < 1) return queryStems(app, "WHERE origin = 'offline' ORDER BY stems.id");
  return queryStems(app, "WHERE media_id = ? AND origin = 'offline' ORDER BY stems.id", media);
}

// Inserts the media's row or moves its time forward to now, so a media has a single time for all
// its qualities. The time is in seconds, as the sweep's cutoff expects. The caller learns nothing
// of a failure.
void touchOffline(App& app, int64_t media) {
  db::bestEffort(app.db->exec(
      "INSERT INTO offline_use(media_id, used) VALUES (?, ?) ON CONFLICT(media_id) DO UPDATE SET used = excluded.used",
      media, jobNow(app)));
}

// Encodes one quality. The old video is deleted only after the new stems are encoded and marked,
// so an error return before that point never reaches the deletion.
base::Result<void> jobOffline(App& app, const base::Context& ctx, Job& job) {
  using namespace offline_detail;
  const auto started = app.clock->mono();
  // The media, analysed.
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  if (!m->analysis) return base::fail(jobs::final("not probed"));
  // The quality, and its sound unless the media has offline sound of its lightness.
  const auto [codec, height] = offlineArg(job.arg);
  const norm::Profile profile = mediaProfile(app, m->id);
  const bool light = height <= profile.sound.below;
  // Offline qualities of one lightness share their sound. With sound.below at 480, a 720p made
  // after a 1080p is encoded without sound, because the 1080p already brought it; a 480p still
  // needs the light one.
  bool haveSound = false;
  for (const StemRow& s : offlineStems(app, m->id))
    if (s.kind == "audio" && stemLight(s) == light) haveSound = true;
  // The profile is read when the job runs, not when it was queued, so a rung that was offered then
  // can be gone by now.
  auto op = offlineProfile(profile, codec, height, !haveSound);
  if (!op) return base::fail(jobs::final("its profile has no {}p in {}", height, codec));
  // The source and its probe.
  auto source = resolvePath(app, m->fp);
  if (!source) return base::fail(sourceLater(app, m->fp, std::chrono::hours(1), "source unavailable"));
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return base::fail(probe.error());
  // The pass, committed as pass 9.
  const auto passes = norm::passes(*op);
  // Guards the passes[0] in the call below.
  if (passes.empty()) return base::fail(jobs::final("its profile has no {}p in {}", height, codec));
  // The 9 given here is the pass number by which the UPDATE below finds the new stems; the two
  // must stay the same.
  auto run = runInStore(app, ctx, job, *m, *op, 0, 9, 0, PassRecord{passes[0], *source, *probe, {}, ""});
  if (!run) return base::fail(run.error());
  // The offline video of that height it replaces.
  std::vector<StemRow> replaced;
  // This must run before the UPDATE: until then offlineStems does not return the new stems, which
  // still have the origin 'source'. Afterwards the new video would be in the list and be deleted
  // with the old one. The codec is not compared, so an HEVC 720p replaces an H.264 720p; sound is
  // left alone.
  for (const StemRow& s : offlineStems(app, m->id))
    if (s.kind == "video" && stemHeight(s) == height) replaced.push_back(s);
  // The new stems are offline ones.
  if (auto r = app.db->exec("UPDATE stems SET origin = 'offline' WHERE media_id = ? AND pass = 9 AND origin = 'source'",
                            m->id);
      !r)
    return base::fail(r.error());
  // 10-13.
  if (!replaced.empty()) db::bestEffort(deleteStems(app, replaced));
  // The sweep prefers the time in offline_use to the stems' creation time, so without this a row
  // left from long ago could get the fresh encode deleted at the next sweep.
  touchOffline(app, m->id);
  encodeLog().infof("{}: a {}p for offline {} in {}", mediaTag(app, m->id), height, console::green("done"),
                    console::duration(app.clock->mono() - started));
  if (app.events) app.events->publish("offline", base::Json{{"media", m->id}});
  return {};
}

// Use is kept per media, so one recent use spares all its offline qualities, and an expired media
// loses all of them together.
void sweepOffline(App& app) {
  using namespace offline_detail;
  const int days = offlineDays(app);
  if (days < 1) return;
  // Widened to 64 bits before the multiplication, since from 24,856 days on the seconds no longer
  // fit a 32-bit int. 30 days are 2,592,000 seconds.
  const int64_t cutoff = jobNow(app) - int64_t{days} * 86400;
  // A media without a row in offline_use falls back to the creation time of its newest offline
  // stem.
  const auto media = db::queryCol<int64_t>(
      *app.db,
      "SELECT s.media_id FROM stems s LEFT JOIN offline_use u ON u.media_id = s.media_id WHERE s.origin = 'offline' "
      "GROUP BY s.media_id HAVING COALESCE(MAX(u.used), MAX(s.created_at)) < ? ORDER BY s.media_id",
      cutoff);
  std::vector<StemRow> drop;
  int64_t videos = 0, bytes = 0;
  for (int64_t id : media) {
    // A media that is open now keeps its stems even when expired; a later sweep looks at it again.
    if (openNow(app, id)) continue;
    for (StemRow& s : offlineStems(app, id)) {
      if (s.kind == "video") ++videos;
      bytes += s.size;
      // The move comes last because kind and size are read from the stem above.
      drop.push_back(std::move(s));
    }
  }
  if (drop.empty()) return;
  if (auto r = deleteStems(app, drop); !r) {
    serverLog().warnf("Encoded qualities made for offline not deleted: {}", r.error().message());
    return;
  }
  serverLog().infof("Offline: {} made for offline deleted, unused for {} days ({} freed)",
                    console::plural(videos, "encoded quality", "encoded qualities"), days, console::bytes(bytes));
}

namespace {
// The lists sounds and codecs get one entry each per audio stream, in the same order, so they can
// be paired by index.
constexpr base::Fields kOfflineOriginal{
    base::field("height", &OfflineOriginal::height),
    base::omitEmpty("dynamic", &OfflineOriginal::dynamic),
    base::nullIfEmpty("sounds", &OfflineOriginal::sounds),
    base::nullIfEmpty("codecs", &OfflineOriginal::codecs),
    base::field("size", &OfflineOriginal::size)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OfflineOriginal& o) { kOfflineOriginal.write(j, o); }

namespace {
// The light member of OfflineQuality is not written to the JSON: it only carries the choice of
// sound from offlineOptions to keepOfflineAsked.
constexpr base::Fields kOfflineQuality{
    base::field("height", &OfflineQuality::height),
    base::field("shows", &OfflineQuality::shows),
    base::field("codec", &OfflineQuality::codec),
    base::field("channels", &OfflineQuality::channels),
    base::field("size", &OfflineQuality::size),
    base::field("ready", &OfflineQuality::ready),
    base::omitEmpty("making", &OfflineQuality::making),
    base::omitEmpty("failed", &OfflineQuality::failed),
    base::omitEmpty("progress", &OfflineQuality::progress)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OfflineQuality& q) { kOfflineQuality.write(j, q); }

namespace {
constexpr base::Fields kOfflineOptions{
    base::field("original", &OfflineOptions::original),
    base::field("qualities", &OfflineOptions::qualities)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OfflineOptions& o) { kOfflineOptions.write(j, o); }

// Expects the heights tallest first and keeps those that suit a source of the fitted height. From
// 2160, 1080, 720 and 480 a source of 1080 gets 1080, 720 and 480. The margin of 8 lets a source
// of 1072 still count as 1080.
std::vector<int64_t> offlineHeights(const std::vector<int64_t>& heights, int64_t fitted) {
  std::vector<int64_t> kept;
  for (size_t i = 0; i < heights.size(); ++i) {
    if (heights[i] > fitted + 8) continue;
    // When the first height that fits is clearly below the source, the next taller one is kept
    // too, so that no picture lines are lost. A source of 800 skips 1080 at first, then meets 720
    // and keeps both 1080 and 720.
    if (kept.empty() && i > 0 && heights[i] < fitted - 8) kept.push_back(heights[i - 1]);
    kept.push_back(heights[i]);
  }
  // A source smaller than all rungs, such as 300 against a lowest of 480, still gets the lowest
  // one. Without heights the result is empty.
  if (kept.empty() && !heights.empty()) kept.push_back(heights.back());
  return kept;
}

// Picks what goes into the file of one quality: a video, one AAC sound per language and the text
// subtitles. Stems of every origin count, so a height that the media already has from an ordinary
// encode is ready without an offline job. The video is empty when no stem has the height in an
// accepted codec.
std::pair<std::optional<StemRow>, std::vector<StemRow>> qualityStems(App& app, int64_t media,
                                                                      const std::vector<std::string>& codecs,
                                                                      int64_t height, bool light) {
  using namespace offline_detail;
  const std::vector<StemRow> stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
  const std::set<int64_t> gone = superseded(stems);
  std::optional<StemRow> video;
  for (const StemRow& s : stems) {
    if (s.kind != "video" || gone.contains(s.id) || stemHeight(s) != height) continue;
    if (std::find(codecs.begin(), codecs.end(), codecFamily(s.codec)) == codecs.end()) continue;
    video = s;
    break;
  }
  // The pointers lead into stems, which is const and outlives the map.
  std::map<std::string, const StemRow*> sound;
  for (const StemRow& s : stems) {
    if (s.kind != "audio" || gone.contains(s.id) || s.info.night || codecFamily(s.codec) != "aac") continue;
    auto [it, fresh] = sound.emplace(s.lang, &s);
    if (fresh) continue;
    // Matching lightness wins first, then more channels; a tie keeps the earlier stem. For a
    // quality that is not light, a normal stereo replaces a light one and a normal six-channel
    // sound replaces that stereo. A language that has only the other lightness still keeps a
    // sound.
    const bool keptMatches = stemLight(*it->second) == light, laterMatches = stemLight(s) == light;
    if ((laterMatches && !keptMatches) || (laterMatches == keptMatches && s.channels > it->second->channels))
      it->second = &s;
  }
  // Going through the stems again keeps their order by pass and id, where the map would give the
  // order of the languages. All subtitles in vtt or ass are taken, several of one language
  // included.
  std::vector<StemRow> others;
  for (const StemRow& s : stems) {
    auto it = sound.find(s.lang);
    const bool keptSound = s.kind == "audio" && it != sound.end() && it->second->id == s.id;
    const bool text = s.kind == "sub" && (s.codec == "vtt" || s.codec == "ass") && !gone.contains(s.id);
    if (keptSound || text) others.push_back(s);
  }
  return {video, others};
}

// Only reads: the time of use is left to the caller. A media the user may not see gets the same
// not-found error before anything else about it is checked.
base::Result<OfflineOptions> offlineOptions(App& app, int64_t media, const User& u,
                                            const std::vector<std::string>& codecs) {
  using namespace offline_detail;
  if (!mediaAllowed(app, media, &u)) return base::fail(http::errNotFound());
  if (u.limits.noDownload) return base::fail(http::errStatus(403, "downloads are not allowed for this account"));
  auto m = loadMedia(app, media);
  if (!m) return base::fail(m.error());
  auto probe = mediaProbe(app, m->fp);
  // Both are needed below: the probe lists the streams, the analysis gives the display size.
  if (!probe || !m->analysis) return base::fail(http::errStatus(409, "not probed yet"));

  OfflineOptions out;
  int most = 0;
  const auto formats = soundFormats(app, media);
  int audioIndex = 0;
  bool video = false;
  for (const ff::Stream& s : probe->streams) {
    if (s.codecType == "video" && !video) {
      // Cover art is stored as a video stream with attached_pic set. It is passed over without
      // setting video, so the first real picture stream gives the height and the dynamic range.
      auto pic = s.disposition.find("attached_pic");
      if (pic != s.disposition.end() && pic->second == 1) continue;
      video = true;
      out.original.height = static_cast<int>(s.height);
      // smpte2084 is the transfer name of PQ and arib-std-b67 that of HLG; a stream with neither
      // is SDR unless untaggedPQ says otherwise.
      if (s.colorTransfer == "smpte2084") out.original.dynamic = "pq";
      else if (s.colorTransfer == "arib-std-b67") out.original.dynamic = "hlg";
      else out.original.dynamic = s.untaggedPQ() ? "pq" : "sdr";
    } else if (s.codecType == "audio") {
      // The index moves on for each audio stream, with or without a label, to stay in step with
      // the keys of formats. Without a label the codec's name in capitals stands in, as "EAC3".
      auto f = formats.find(audioIndex++);
      std::string label = f != formats.end() && !f->second.empty() ? f->second : upper(s.codecName);
      out.original.sounds.push_back(label + " " + channelLayout(static_cast<int>(s.channels)));
      out.original.codecs.push_back(s.codecName);
      most = std::max(most, static_cast<int>(s.channels));
    }
  }
  // A source that cannot be found or measured does not fail the options; its size is just not
  // filled in.
  if (auto path = resolvePath(app, m->fp)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*path, ec);
    if (!ec) out.original.size = static_cast<int64_t>(size);
  }

  const norm::Profile profile = mediaProfile(app, media);
  // HEVC is chosen whenever the client lists it, and H.264 otherwise, even if the list does not
  // name it.
  const std::string codec = std::find(codecs.begin(), codecs.end(), "hevc") != codecs.end() ? "hevc" : "h264";
  // The rows come in id order and a later one overwrites an earlier one with the same argument, so
  // the newest job decides: a failed encode that was queued again shows as being made, not as
  // failed.
  std::map<std::string, std::tuple<std::string, double>> jobsByArg;
  if (auto rows = app.db->query("SELECT arg, state, progress FROM jobs WHERE kind = 'offline' AND ref = ? ORDER BY id",
                                media)) {
    while (rows->next()) {
      std::string arg, state;
      double progress = 0;
      if (rows->scan(arg, state, progress)) jobsByArg[arg] = {state, progress};
    }
  }
  // The height of the 16:9 frame that holds the picture: a wide 1920x800 film gives max(800, 1080)
  // = 1080 and so is offered 1080p, while 1440x1080 stays at 1080 by its own height.
  const int64_t fitted = std::max(m->analysis->dispH, m->analysis->dispW * 9 / 16);
  const std::vector<int64_t> kept = offlineHeights(rungHeights(profile, codec), fitted);
  // No sound or mono counts as 2 channels, and 8 channels count as 6.
  const int channels = std::clamp(most, 2, 6);
  for (int64_t h : kept) {
    OfflineQuality q;
    q.height = h;
    // A rung taller than the source is shown with the source's height: 1080 for a fitted height of
    // 800 shows 800.
    q.shows = std::min(fitted, h);
    q.codec = codec;
    q.light = h <= profile.sound.below;
    q.channels = q.light ? 2 : channels;
    auto [v, others] = qualityStems(app, media, codecs, h, q.light);
    if (v) {
      q.ready = true;
      // The video found may be in another accepted codec than the preferred one, so its real codec
      // replaces the one set above.
      q.codec = codecFamily(v->codec);
      q.size = v->size;
      for (const StemRow& s : others) q.size += s.size;
    } else {
      // Sound is included here even if the job will skip encoding it, since the downloaded file
      // holds it anyway. The estimate is scaled by 10/13, multiplied first so that the division
      // comes last: 1,300 becomes 1,000.
      if (auto op = offlineProfile(profile, codec, h, true)) q.size = estimatePass(*op, 0, *m, *probe) * 10 / 13;
      auto j = jobsByArg.find(fmt::format("{}:{}", codec, h));
      if (j != jobsByArg.end()) {
        const auto& [state, progress] = j->second;
        q.making = state == "queued" || state == "running";
        if (q.making) q.progress = progress;
        q.failed = state == "failed";
      }
    }
    out.qualities.push_back(std::move(q));
  }
  return out;
}

// Gives one of three answers: a link to the source, a link to a ready quality, or "making" with
// the estimated size once a job is queued. The last holds no link, so the client has to ask again
// when the quality is made.
base::Result<base::Json> keepOfflineAsked(App& app, http::Request& r, int64_t media) {
  std::string kind;
  int64_t height = 0;
  std::vector<std::string> codecs;
  auto j = http::readJSON(r);
  if (!j) return base::fail(j.error());
  if (auto x = http::memberInto(*j, "kind", "a text", kind); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*j, "height", "a whole number", height); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*j, "codecs", "a list of texts", codecs); !x) return base::fail(x.error());
  auto u = currentUser(r);
  if (!u) return base::fail(http::errStatus(401, "authentication required"));
  auto opts = offlineOptions(app, media, *u, codecs);
  if (!opts) return base::fail(opts.error());
  // Placed after offlineOptions so that a user who may not see or download the media cannot
  // prolong its keeping.
  touchOffline(app, media);

  if (kind == "original") {
    auto m = loadMedia(app, media);
    if (!m) return base::fail(m.error());
    auto path = resolvePath(app, m->fp);
    if (!path) return base::fail(http::errStatus(409, "its file is unavailable"));
    const std::string file = std::filesystem::path(*path).filename().string();
    // "Film.MP4" gives mp4, while "film" and "film." have no extension and fall back to mkv.
    const size_t dot = file.rfind('.');
    // The text after the last dot, unless a path separator of either system follows it.
    std::string ext = dot == std::string::npos || dot + 1 == file.size() || file.find('\\', dot) != std::string::npos
                          ? "mkv"
                          : file.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    DlSelection sel;
    sel.media = media;
    sel.container = ext;
    sel.name = "original";
    sel.source = true;
    auto out = issueDownload(app, r, *u, std::move(sel));
    if (!out) return out;
    (*out)["size"] = opts->original.size;
    return out;
  }
  // Any kind other than "original" ends up here and is judged by its height alone, which is unique
  // among the qualities.
  auto q = std::find_if(opts->qualities.begin(), opts->qualities.end(),
                        [&](const OfflineQuality& x) { return x.height == height; });
  if (q == opts->qualities.end()) return base::fail(http::errStatus(409, "this quality cannot be made of this file"));
  if (q->ready) {
    auto [v, others] = qualityStems(app, media, codecs, q->height, q->light);
    // The video went between the options and now (a sweep, a replacement): nothing is issued.
    if (!v) return base::fail(http::errStatus(409, "this quality cannot be made of this file"));
    DlSelection sel;
    sel.media = media;
    sel.container = "mkv";
    sel.name = fmt::format("{}p", q->height);
    // The video goes first and the others follow in the order of qualityStems. The order matters
    // beyond the output, because the prepared file is shared only between downloads with the same
    // stems in the same order.
    sel.stems.push_back(v->id);
    for (const StemRow& s : others) sel.stems.push_back(s.id);
    auto out = issueDownload(app, r, *u, std::move(sel));
    if (!out) return out;
    (*out)["size"] = q->size;
    return out;
  }
  // The argument, for example "hevc:720", is split by offlineArg when the job runs and looked up
  // by offlineOptions for the progress, so a change of its form must be made in all three places.
  if (auto queued = enqueue(app, "offline", media, fmt::format("{}:{}", q->codec, q->height), 1); !queued)
    return base::fail(queued.error());
  base::Json out = base::Json::object();
  out["making"] = true;
  out["size"] = q->size;
  return out;
}

namespace offline_detail {

// Splits at each comma, so "hevc,h264" gives two codecs. A missing or empty parameter means h264,
// and empty parts between commas are kept.
std::vector<std::string> queryCodecs(const http::Request& r) {
  std::string v = r.query("codecs").value_or("");
  if (v.empty()) v = "h264";
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t comma = v.find(',', at);
    out.push_back(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

base::Json ok() { return base::Json{{"ok", true}}; }

}  // namespace offline_detail

void apiOffline(App& app, http::Mux& mux) {
  using namespace offline_detail;
  // The handlers keep this pointer, so the app must outlive the mux.
  App* a = &app;
  mux.route("GET /api/offline/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // The user is dereferenced without a check because requireUser wraps the handler.
              auto o = offlineOptions(*a, http::pathID(r, "id"), *currentUser(r), queryCodecs(r));
              if (!o) return base::fail(o.error());
              return base::Json(*o);
            })));
  mux.route("POST /api/offline/{id}", requireUser(http::handler([a](http::Request& r) {
              return keepOfflineAsked(*a, r, http::pathID(r, "id"));
            })));
  mux.route("DELETE /api/offline/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              const int64_t media = http::pathID(r, "id");
              if (!mediaAllowed(*a, media, currentUser(r).get())) return base::fail(http::errNotFound());
              const std::string height = r.query("height").value_or("");
              // Removes only queued jobs; a running encode goes on. The height is compared
              // together with its colon: ":720" matches the end of "hevc:720", and ":80" does not
              // match "hevc:1080", as a bare "80" would. Without a height all queued offline jobs
              // of the media go.
              auto del = height.empty()
                             ? a->db->exec("DELETE FROM jobs WHERE kind = 'offline' AND ref = ? AND state = 'queued'",
                                           media)
                             : a->db->exec("DELETE FROM jobs WHERE kind = 'offline' AND ref = ? AND state = 'queued' "
                                           "AND substr(arg, -length(?)) = ?",
                                           media, ":" + height, ":" + height);
              if (!del) return base::fail(del.error());
              return ok();
            })));
  mux.route("POST /api/offline/held", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              auto j = http::readJSON(r);
              if (!j) return base::fail(j.error());
              std::vector<int64_t> media;
              if (auto x = http::memberInto(*j, "media", "a list of whole numbers", media); !x)
                return base::fail(x.error());
              auto u = currentUser(r);
              // Renews the time of use of each listed media. Those the user may not see are passed
              // over and the answer is still ok, so one such id does not spoil the report for the
              // rest.
              for (int64_t m : media)
                if (mediaAllowed(*a, m, u.get())) touchOffline(*a, m);
              return ok();
            })));
  adminRoute(mux, "GET /api/admin/offline", [a](http::Request&) -> base::Result<base::Json> {
    return base::Json(offlineEncodes(*a));
  });
  adminRoute(mux, "PUT /api/admin/offline", [a](http::Request& r) -> base::Result<base::Json> {
    auto j = http::readJSON(r);
    if (!j) return base::fail(j.error());
    // Keeping for ever is asked only by days 0: a body without days (or with null) changes
    // nothing and is refused like a negative number, so a slip never stops the sweep.
    auto days = http::memberOf<int>(*j, "days", "a whole number");
    // The outer result fails for a value of the wrong type; the inner optional, tested next, is
    // empty when days is absent or null.
    if (!days) return base::fail(days.error());
    if (!*days || **days < 0) return base::fail(http::errStatus(400, "days: 0 (always) or more"));
    if (auto s = db::setSetting(*a->db, "offline_keep", base::Json{{"days", **days}}); !s) return base::fail(s.error());
    return base::Json(offlineEncodes(*a));
  });
  adminRoute(mux, "POST /api/admin/offline/delete", [a](http::Request&) -> base::Result<base::Json> {
    // Read before the deletion, after which the count and size for the log and the answer would be
    // gone.
    const OfflineEncodes before = offlineEncodes(*a);
    if (auto r = deleteStems(*a, offlineStems(*a, 0)); !r) return base::fail(r.error());
    // Reached only once the stems are deleted; if that fails, the times of use stay for the sweep.
    db::bestEffort(a->db->exec("DELETE FROM offline_use"));
    serverLog().infof("Offline: {} made for offline deleted by hand ({} freed)",
                      console::plural(before.count, "encoded quality", "encoded qualities"), console::bytes(before.size));
    return base::Json{{"count", before.count}, {"size", before.size}};
  });
}

}  // namespace brindel::server
