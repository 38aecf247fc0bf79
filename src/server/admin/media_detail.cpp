// The administrator's media detail and the search of media files by path.
#include "server/admin/detail/media_detail.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "ff/probe.h"
#include "http/api.h"
#include "http/mux.h"
#include "norm/encoders.h"
#include "norm/live.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/images/chapters.h"
#include "server/jobs/rows.h"
#include "server/library/sidecars.h"
#include "server/pipeline/media.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/records.h"
#include "server/playback/stems.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/sublist.h"
#include "server/subs/tracklang.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The most jobs shown for one file, the newest first.
constexpr int64_t kJobsShown = 30;
// The most files a search returns.
constexpr int64_t kFound = 200;

// The stored JSON text as a value; null when empty or when it does not parse, so that a
// damaged column never reaches the answer as text.
base::Json storedJSON(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  auto j = base::parseJSON(*text);
  return j ? std::move(*j) : base::Json(nullptr);
}

// The source's first video stream that is not an attached picture.
const ff::Stream* firstVideo(const ff::Probe& p) {
  for (const ff::Stream& s : p.streams) {
    if (s.codecType != "video") continue;
    // FFmpeg reports an embedded cover as a video stream with attached_pic set to 1; without this
    // test a cover listed first would be taken for the film.
    if (auto a = s.disposition.find("attached_pic"); a != s.disposition.end() && a->second == 1) continue;
    return &s;
  }
  return nullptr;
}

// True when at least one encoder is both marked as working and known to be of a family other than
// software. A name encoderByName does not know is passed over, and without capabilities the answer
// is false.
bool hardwareAtHand(App& app) {
  CapsPtr c = caps(app);
  if (!c) return false;
  for (const auto& [name, works] : c->encoders) {
    if (!works) continue;
    const norm::Encoder* e = norm::encoderByName(name);
    if (e && e->family != "software") return true;
  }
  return false;
}

// ---- The stems ----------------------------------------------------------------------------

struct StemPlace {
  std::string store;
  // Empty when no score is stored, which keeps an unmeasured stem apart from one that scored 0.
  std::optional<double> vmaf;
};

// Reads the columns that stemsOf joins to its rows by stem id. The LEFT JOIN keeps stems whose
// store has no row, with an empty path.
std::map<int64_t, StemPlace> stemPlaces(App& app, int64_t media) {
  std::map<int64_t, StemPlace> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT s.id, COALESCE(st.path, ''), s.vmaf FROM stems s "
                                "LEFT JOIN stores st ON st.id = s.store_id WHERE s.media_id = ?",
                                media)) {
    int64_t id = 0;
    StemPlace p;
    // A row that does not scan is left out, and stemObject then gets no place for that stem.
    if (r.scan(id, p.store, p.vmaf)) out[id] = std::move(p);
  }
  return out;
}

base::Json stemObject(const StemRow& s, const StemPlace* place, const std::vector<ff::Stream>& audio) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["kind"] = s.kind;
  // Passes are stored from 0 and shown from 1.
  j["pass"] = s.pass + 1;
  j["codec"] = s.codec;
  j["lang"] = s.lang;
  j["w"] = s.W;
  j["h"] = s.H;
  j["channels"] = s.channels;
  j["dynamic"] = s.dynamic;
  j["size"] = s.size;
  // The stored peak divided down by 1000: 4,500,000 becomes 4500.
  j["kbps"] = s.peak / 1000;
  j["store"] = place ? place->store : "";
  j["encoder"] = s.info.encoder;
  j["signature"] = s.info.signature;
  j["title"] = s.info.title;
  j["sub_kind"] = s.info.subKind;
  j["night"] = s.info.night;
  j["forced"] = s.info.forced;
  j["light"] = s.info.audio ? s.info.audio->light : false;
  j["origin"] = s.origin;
  // track is the position among the audio streams, while the key uses the stream's index in the
  // whole source. With a video stream 0 and audio streams 1 and 2, track 1 gives "s2". The range
  // test also covers a missing probe, where the audio list is empty and no key is written.
  // mediaDirectView builds its keys in the same form.
  if (s.kind == "audio" && s.extSub == 0 && s.info.track >= 0 && size_t(s.info.track) < audio.size())
    j["track_key"] = "s" + std::to_string(audio[size_t(s.info.track)].index);
  // The encoding settings exist only for stems made from a rung, so the three members come
  // together or not at all.
  if (s.info.rung) {
    j["crf"] = s.info.rung->crf;
    j["max_kbps"] = s.info.rung->maxKbps;
    j["effort"] = s.info.rung->effort;
  }
  if (s.vmafDisplay > 0) j["vmaf_display"] = s.vmafDisplay;
  if (place && place->vmaf) j["vmaf"] = *place->vmaf;
  return j;
}

base::Json stemsOf(App& app, int64_t media, const std::optional<ff::Probe>& probe) {
  const auto places = stemPlaces(app, media);
  // Without a probe the stems are still listed, only without their track keys.
  const std::vector<ff::Stream> audio = probe ? probe->of("audio") : std::vector<ff::Stream>{};
  base::Json out = base::Json::array();
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    auto p = places.find(s.id);
    out.push_back(stemObject(s, p == places.end() ? nullptr : &p->second, audio));
  }
  return out;
}

// ---- The jobs -------------------------------------------------------------------------------

base::Json jobsOf(App& app, int64_t media) {
  base::Json out = base::Json::array();
  // Only the listed kinds are taken. The kind direct is not among them; mediaDirectView reports
  // the failure of such a job itself.
  for (Job& job : jobsWhere(app,
                            "ref = ? AND kind IN ('probe', 'identify', 'normalize', 'qa', 'trash', 'subs', "
                            "'subsearch', 'subtrans', 'subocr', 'chapnames') ORDER BY id DESC",
                            kJobsShown, {db::Value(media)})) {
    JobRow row;
    // Has to run before the next line, which moves the job away.
    row.from = jobFrom(app, job);
    row.job = std::move(job);
    out.push_back(row);
  }
  return out;
}

// ---- The steps ------------------------------------------------------------------------------

void profilesOf(App& app, MediaDetail& d, const std::string& kind) {
  const ProfileChoice c = profileChoices(app, d.id, kind);
  d.profileChoice = c.media;
  // An empty choice for the type means that the default profile applies, so it is shown by that
  // name.
  d.typeProfile = c.type.empty() ? "default" : c.type;
  // If no profile can be resolved, the field keeps its initial value.
  if (auto now = resolveProfile(app, d.id, kind)) d.currentProfile = profileLabel(*now);
  // The comparison is 0 for "default" and 1 for the others, so that name comes first and the rest
  // follow by name.
  d.profiles = db::queryCol<std::string>(*app.db,
                                         "SELECT DISTINCT name FROM profiles ORDER BY name <> 'default', name");
}

// Needs both the id and the fingerprint field fp of the detail, so it can run only after the media
// row has been read.
void subtitlesOf(App& app, MediaDetail& d) {
  for (const SubView& v : subtitleViews(app, d.id, d.fp)) d.subtitles.push_back(v);
  for (const Translating& t : translationsUnderWay(app, d.id)) d.translating.push_back(t);
  // Only the keys of commentary tracks are entered; a key that is missing is not a commentary.
  for (const std::string& key : commentariesOf(app, d.id).subKeys) d.commentary[key] = true;
  d.missingSubs = missingSubLangs(app, d.id);
  d.openSubs = osClient(app) != nullptr;
}

void modelsOf(App& app, MediaDetail& d, const MediaModelFacts& f) {
  d.transcribing = f.transcribing;
  d.stt = f.stt;
  // The languages to translate into are worked out only when there is both a model and a source
  // text. With a model alone its name is still shown, but the list of languages stays as it was.
  if (!f.subtitlesModel.empty()) {
    d.aiModel = f.subtitlesModel;
    if (f.transSource) {
      d.transSource = f.transSource;
      d.transLangs = lacking(app, d.id, platformSubLangs(app), true);
    }
  }
  d.ocrModel = f.ocrModel;
}

// Names that exist end the matter: the fields about missing names, missing chapters and the model
// keep their initial values. Otherwise the model is offered only when there is something for it to
// do and a source text to do it from.
void chaptersOf(App& app, MediaDetail& d, const MediaModelFacts& f) {
  const MediaChapterSet set = mediaChapters(app, d.id);
  if (set.names) {
    d.chapterNames = base::Json(chapterNamesView(*set.names));
    return;
  }
  d.unnamedChapters = unnamedChapters(set.chapters, set.names);
  // A single chapter counts as none, since it does not divide anything.
  d.noChapters = set.chapters.size() < 2 && wantsChapters(app, d.id);
  if (!f.chaptersModel.empty() && (d.unnamedChapters || d.noChapters) && f.transSource) d.chapterModel = f.chaptersModel;
}

// No value both when the file has no entry and when its entry is empty. mediaDetail turns that
// into 0.
std::optional<int64_t> posterOf(App& app, int64_t media) {
  MediaRefs refs;
  mediaRefsOf(app, {media}, refs);
  auto it = refs.find(media);
  if (it == refs.end() || !it->second) return std::nullopt;
  return it->second->poster;
}

constexpr base::Fields kDirectView{
    base::field("ready", &DirectView::ready),
    base::omitEmpty("failed", &DirectView::failed),
    base::omitEmpty("source", &DirectView::source),
    base::ifSet("video", &DirectView::video),
    base::field("audio", &DirectView::audio),
    base::field("live", &DirectView::live),
    base::field("hardware", &DirectView::hardware)};
}  // namespace

// Found by argument-dependent lookup when a DirectView is turned into JSON.
void to_json(base::Json& j, const DirectView& v) { kDirectView.write(j, v); }

// Builds the view in stages and can return after each one: the hardware flag and the source codec
// are set in any case, the error only when there is no description, the tracks when there is one,
// and the live heights only when hardware is at hand as well.
DirectView mediaDirectView(App& app, int64_t media, std::string_view fp) {
  DirectView v;
  v.hardware = hardwareAtHand(app);
  auto probe = mediaProbe(app, fp);
  const ff::Stream* video = probe ? firstVideo(*probe) : nullptr;
  if (video) v.source = video->codecName;
  const AdminSeams& seams = adminSeams(app);
  // A seam that is not set counts as a file without a description.
  auto desc = seams.directDescription ? seams.directDescription(app, media) : std::nullopt;
  if (!desc) {
    std::string state, error;
    // Looks at the newest direct job alone: an old failure is no longer reported once a later job
    // exists, whatever its state. With no job at all the scan fails and the error stays empty.
    if (app.db
            ->queryRow("SELECT state, COALESCE(error, '') FROM jobs WHERE kind = 'direct' AND ref = ? "
                       "ORDER BY id DESC LIMIT 1",
                       media)
            .scan(state, error) &&
        state == "failed")
      v.failed = error;
    return v;
  }
  v.ready = true;
  // The description is stored data, so each part is taken only when it has the expected shape;
  // otherwise the field keeps its initial value.
  if (const base::Json* vid = base::findMember(*desc, "video"); vid && vid->is_object()) v.video = *vid;
  if (const base::Json* audio = base::findMember(*desc, "audio"); audio && audio->is_array())
    for (base::Json track : *audio) {
      // Works on a copy of the track and adds the codec the stream has in the source, or an empty
      // text when the probe has no such stream, together with the key.
      int64_t stream = 0;
      base::readMember(track, "stream", stream);
      std::string source;
      if (probe)
        for (const ff::Stream& s : probe->streams)
          if (s.index == stream) source = s.codecName;
      track["source"] = source;
      track["key"] = "s" + std::to_string(stream);
      v.audio.push_back(std::move(track));
    }
  // Live sizes are worked out only with a hardware encoder; without one the list stays empty.
  if (!v.hardware || !seams.liveLadder) return v;
  std::string codec;
  int64_t kbps = 0;
  if (v.video) {
    base::readMember(*v.video, "codec", codec);
    base::readMember(*v.video, "kbps", kbps);
  }
  // Width and height are 0 when the source has no known video stream.
  const int w = video ? int(video->width) : 0, h = video ? int(video->height) : 0;
  // Rungs that come out at the same height are merged, and the set also puts the heights in rising
  // order.
  std::set<int64_t> heights;
  for (const norm::Rung& rung : seams.liveLadder(app, media)) {
    // Drops live rungs that save too little compared with the direct video: at 8000 kbps the limit
    // is 6000, so a rung of 6000 stays and one of 6500 goes. If the codec or the rate is not
    // known, no rung is dropped.
    if (!codec.empty() && kbps > 0 && double(rung.maxKbps) > 0.75 * double(kbps)) continue;
    heights.insert(norm::liveSize(rung, w, h).height);
  }
  v.live.assign(heights.begin(), heights.end());
  return v;
}

namespace {
constexpr base::Fields kMediaDetail{
    base::field("id", &MediaDetail::id),
    base::field("rel_path", &MediaDetail::relPath),
    base::field("fp", &MediaDetail::fp),
    base::field("paths", &MediaDetail::paths),
    base::field("parsed", &MediaDetail::parsed),
    base::field("analysis", &MediaDetail::analysis),
    base::field("duration", &MediaDetail::duration),
    base::field("passes_done", &MediaDetail::passes),
    base::field("passes_total", &MediaDetail::total),
    base::field("norm_state", &MediaDetail::state),
    base::field("ident_state", &MediaDetail::ident),
    base::field("work", &MediaDetail::work),
    base::field("profile", &MediaDetail::profile),
    base::field("stems", &MediaDetail::stems),
    base::field("jobs", &MediaDetail::jobs),
    base::omitEmpty("poster", &MediaDetail::poster),
    base::field("profile_choice", &MediaDetail::profileChoice),
    base::field("type_profile", &MediaDetail::typeProfile),
    base::field("current_profile", &MediaDetail::currentProfile),
    base::field("profiles", &MediaDetail::profiles),
    base::field("subtitles", &MediaDetail::subtitles),
    base::field("translating", &MediaDetail::translating),
    base::field("missing_subs", &MediaDetail::missingSubs),
    base::field("wanted_subs", &MediaDetail::wantedSubs),
    base::field("opensubtitles", &MediaDetail::openSubs),
    base::field("commentary", &MediaDetail::commentary),
    base::omitEmpty("stt", &MediaDetail::stt),
    base::omitEmpty("transcribing", &MediaDetail::transcribing),
    base::omitEmpty("ai_model", &MediaDetail::aiModel),
    base::field("trans_langs", &MediaDetail::transLangs),
    base::omitEmpty("trans_source", &MediaDetail::transSource),
    base::ifSet("chapter_names", &MediaDetail::chapterNames),
    base::omitEmpty("unnamed_chapters", &MediaDetail::unnamedChapters),
    base::omitEmpty("no_chapters", &MediaDetail::noChapters),
    base::omitEmpty("chapter_model", &MediaDetail::chapterModel),
    base::ifSet("direct", &MediaDetail::direct),
    base::omitEmpty("ocr_model", &MediaDetail::ocrModel)};
}  // namespace

// Used by apiMediaDetail when it builds the JSON of the whole detail.
void to_json(base::Json& j, const MediaDetail& d) { kMediaDetail.write(j, d); }

// The media row is read first, since the later steps need its fp and its guessed kind. No row
// gives the not-found error, any other failure its own error. Later steps do not end the call:
// what they cannot find leaves its field empty or at its initial value.
base::Result<MediaDetail> mediaDetail(App& app, int64_t media) {
  MediaDetail d;
  d.id = media;
  // Read as optional because these columns can be NULL; the plain texts become empty strings
  // below.
  std::optional<std::string> parsed, analysis, state, ident, profile, kind;
  if (auto r = app.db
                   ->queryRow("SELECT m.rel_path, m.fp, m.parsed, m.analysis, m.duration, m.passes_done, m.passes_total, " +
                                  normStateSQL("m") + ", m.ident_state, m.profile, m.kind_guess FROM media m WHERE m.id = ?",
                              media)
                   .scan(d.relPath, d.fp, parsed, analysis, d.duration, d.passes, d.total, state, ident, profile, kind);
      !r)
    return base::fail(db::isNoRows(r.error()) ? http::errNotFound() : r.error());
  d.parsed = storedJSON(parsed);
  d.analysis = storedJSON(analysis);
  d.state = state.value_or("");
  d.ident = ident.value_or("");
  d.profile = profile.value_or("");

  // Replaces the field only when there are paths, so otherwise its initial value goes into the
  // answer.
  auto paths = db::queryCol<std::string>(*app.db, "SELECT path FROM source_paths WHERE fp = ? ORDER BY path", d.fp);
  if (!paths.empty()) d.paths = std::move(paths);
  d.work = mediaTitle(app, media);

  auto probe = mediaProbe(app, d.fp);
  // The probe is moved into the call and must not be used afterwards; mediaDirectView reads its
  // own by fp.
  d.stems = stemsOf(app, media, probe ? std::optional<ff::Probe>(std::move(*probe)) : std::nullopt);
  if (mediaDirect(app, media)) d.direct = mediaDirectView(app, media, d.fp);
  profilesOf(app, d, kind.value_or(""));
  d.poster = posterOf(app, media).value_or(0);
  subtitlesOf(app, d);

  const AdminSeams& seams = adminSeams(app);
  // Read once and handed to both modelsOf and chaptersOf, so the two agree. Without the seam the
  // facts are empty and no model is offered.
  const MediaModelFacts facts = seams.mediaModels ? seams.mediaModels(app, media) : MediaModelFacts{};
  modelsOf(app, d, facts);
  d.wantedSubs = subLangsWanted(app);
  chaptersOf(app, d, facts);
  d.jobs = jobsOf(app, media);
  return d;
}

// Finds files whose path contains the text, newest first. The text is escaped, so a "%" or "_" in
// it matches only itself. An empty text becomes "%%", which matches each path and so returns the
// 200 newest files.
base::Result<base::Json> mediaSearch(App& app, std::string_view q) {
  auto rows = app.db->query(
      "SELECT m.id, m.rel_path, m.passes_done, m.passes_total, " + normStateSQL("m") +
          ", m.ident_state FROM media m WHERE m.rel_path LIKE ? ESCAPE '\\' ORDER BY m.id DESC LIMIT ?",
      "%" + likeEscape(q) + "%", kFound);
  if (!rows) return base::fail(rows.error());
  base::Json out = base::Json::array();
  while (rows->next()) {
    int64_t id = 0, done = 0, total = 0;
    std::string rel, state, ident;
    // A row that does not scan is skipped, and the rest of the list is still answered.
    if (!rows->scan(id, rel, done, total, state, ident)) continue;
    out.push_back(base::Json{{"id", id},          {"rel_path", rel},     {"passes_done", done},
                             {"passes_total", total}, {"norm_state", state}, {"ident_state", ident}});
  }
  // next() also returns false when the reading breaks off, so this test keeps a partial list from
  // passing as the full result.
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

void apiMediaDetail(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/media/{id}", [a](http::Request& r) -> base::Result<base::Json> {
    auto d = mediaDetail(*a, http::pathID(r, "id"));
    if (!d) return base::fail(d.error());
    return base::Json(*d);
  });
  adminRoute(mux, "GET /api/admin/media", [a](http::Request& r) -> base::Result<base::Json> {
    // Without q the search runs with an empty text and lists the newest files.
    return mediaSearch(*a, r.query("q").value_or(""));
  });
}

}  // namespace brindel::server
