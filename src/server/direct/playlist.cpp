/*
 * Presents a file played as it is as stems and HLS playlists, though no rendition of it is stored.
 * The description is turned into rows with negative ids, and pseudoPlaylist maps such an id back
 * either to the direct segments or to the finer cut used for conversion. DirectPlan offers the
 * same facts to playback planning.
 */
#include "server/direct/detail/playlist.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "server/direct/prepare.h"
#include "server/direct/serve.h"
#include "server/direct/ladder.h"
#include "server/direct/sounds.h"
#include "server/playback/routes.h"

namespace brindel::server {

namespace {

StemRow audioStem(const DirectTrack& a, int64_t id, std::string codec, int channels, int64_t kbps) {
  StemRow s;
  s.id = id;
  s.kind = "audio";
  s.codec = std::move(codec);
  s.channels = channels;
  // The rate is known as one number, so peak and average are equal; both are in bits per second.
  s.peak = s.avg = kbps * 1000;
  s.lang = a.lang;
  s.info.title = a.title;
  s.info.isDefault = a.isDefault;
  s.info.track = a.track;
  return s;
}

}  // namespace

std::vector<StemRow> directStems(const DirectInfo& d, const norm::Sound& sound, StemRow* video) {
  if (video) {
    *video = StemRow{};
    video->id = -1;
    video->kind = "video";
    video->codec = d.video.codec;
    video->peak = video->avg = d.video.kbps * 1000;
    video->W = d.video.W;
    video->H = d.video.H;
    video->dynamic = d.video.dynamic;
  }
  std::vector<StemRow> out;
  for (const DirectTrack& a : d.audio) {
    // A track with an empty codec cannot be copied, so it gets no row of its own and appears only
    // through its converted sounds. Track 1 is -101 when copied and -3001, -5001 or -4001 when
    // converted.
    if (!a.codec.empty()) out.push_back(audioStem(a, -(100 + a.track), a.codec, a.channels, a.kbps));
    // Its converted sounds, by the stem ids conversion on the fly answers and its sound choice.
    for (int64_t base : {3000, 5000, 4000}) {
      auto t = soundTrackOf(d, -(base + a.track));
      if (!t) continue;
      // The bitrates are set before the choice below is made from the track, so that the row lists
      // the media's own rates.
      t->sound = sound;
      const SoundChoice c = codec(*t);
      StemRow r = audioStem(a, -(base + a.track), c.codec->hls, c.channels, c.kbps);
      if (t->light) {
        // The light sound never carries the default flag, which stays with the track's other rows.
        r.info.isDefault = false;
        r.info.audio = norm::AudioRung{.codec = "aac", .channels = c.channels, .kbps = c.kbps, .light = true};
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string directPlaylist(const DirectInfo& d, std::string_view base) {
  double longest = 0;
  std::vector<double> lengths;
  for (size_t n = 0; n < d.starts.size(); n++) {
    lengths.push_back(segmentStart(d, n + 1) - d.starts[n]);
    longest = std::max(longest, lengths.back());
  }
  // HLS wants a whole number here that no segment exceeds, hence the rounding up. Starts 0 and 6.2
  // with a duration of 10 give lengths 6.200 and 3.800 and a target of 7.
  std::string out = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"{}/init{}\"\n",
      static_cast<int64_t>(std::ceil(longest)), base, kInitExt);
  for (size_t n = 0; n < lengths.size(); n++)
    out += fmt::format("#EXTINF:{:.3f},\n{}/{}{}\n", lengths[n], base, n, kPieceExt);
  out += "#EXT-X-ENDLIST\n";
  return out;
}

bool directStreamOf(const DirectInfo& d, int64_t id) {
  if (id == -1) return true;
  // Empty bitrates will do: only the ids are compared, and soundTrackOf settles which rows exist
  // before the bitrates are set.
  const auto stems = directStems(d, {}, nullptr);
  return std::any_of(stems.begin(), stems.end(), [&](const StemRow& s) { return s.id == id; });
}

std::optional<std::string> pseudoPlaylist(App& app, int64_t media, int64_t id, std::string_view base) {
  auto p = readPieces(app, media);
  if (!p) return std::nullopt;
  // The qualities converted on the fly (-2999 to -1000) list the conversion cut.
  if (id >= -2999 && id <= -1000) {
    // Both id ranges index the same ladder: -1003 and -2003 each give 3. An index past the
    // ladder's end has no playlist.
    const int64_t index = id < -1999 ? -id - 2000 : -id - 1000;
    if (index >= static_cast<int64_t>((*p)->ladder.size())) return std::nullopt;
    return directPlaylist(*(*p)->live, base);
  }
  if (!directStreamOf(*(*p)->d, id)) return std::nullopt;
  return directPlaylist(*(*p)->d, base);
}

std::optional<DirectRecords> DirectPlan::describe(App& app, int64_t media, const norm::Sound& sound) {
  auto d = directOf(app, media);
  if (!d) return std::nullopt;
  DirectRecords r;
  r.info = d;
  r.audio = directStems(*d, sound, &r.video);
  r.dv = d->video.dvCodec;
  return r;
}

std::vector<StemRow> DirectPlan::liveStems(App& app, const std::vector<norm::Rung>& ladder, const DirectRecords& d,
                                           bool own, const ClientCaps& caps) {
  // The qualifier is needed: the plain name would find this member function instead of the free
  // one.
  return server::liveStems(app, ladder, *d.info, own, caps);
}

std::pair<bool, std::string> DirectPlan::liveConvertible(App& app, int64_t media, const DirectRecords& d) {
  return server::liveConvertible(app, media, *d.info);
}

bool DirectPlan::liveRoom(App& app, int64_t session) {
  const auto& room = directOfApp(app).live.room;
  // An unset hook means no room, while an unset hook in hdrRefuse below means no refusal.
  return room && room(app, session);
}

bool DirectPlan::hdrRefuse(App& app) {
  const auto& refuse = directOfApp(app).live.hdrRefuse;
  return refuse && refuse(app);
}

}  // namespace brindel::server
