/*
 * Turns an audio track into a file of timed words with a speech model. A transcribe job that finds
 * no voice file queues the preparation, which extracts the voices as mono sound and queues
 * transcribe again; that run cuts the voice file at silences, hears the pieces in parallel, joins
 * the words in order and queues the writing job. Each heard piece is saved in a state file, so an
 * interrupted run asks only for the rest. Other functions choose the tracks worth hearing, build
 * the file names the jobs share and serve the admin request.
 */
#include "server/models/transcribe.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/atomicfile.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/text.h"
#include "console/console.h"
#include "base/unicode.h"
#include "db/read.h"
#include "ff/probe.h"
#include "ff/tools.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/images/chapters.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/models/cues.h"
#include "server/models/seams.h"
#include "server/models/settings.h"
#include "server/pipeline/media.h"
#include "server/playback/stems.h"
#include "server/subs/audionames.h"
#include "server/subs/external.h"
#include "server/web/http.h"

namespace brindel::server {

namespace transcribe_impl {

namespace fs = std::filesystem;

constexpr int kPriority = 46;
constexpr int kAtOnce = 4;
constexpr double kWhole = 360;   // a voice file up to this long is one piece
// The aim for each cut, counted from the one before.
constexpr double kPieceLen = 300;
// A cut is planned when at least this much sound would follow its target.
constexpr double kMinLeft = 100;
// A silence must lie further than this from the previous cut to be chosen.
constexpr double kMinPiece = 150;
// A silence counts when it is less than this far from the target; otherwise the cut falls on the
// target itself.
constexpr double kReach = 61;
constexpr size_t kMaxTerms = 100;
constexpr size_t kMaxTermLen = 50;
constexpr const char* kNotSetUp = "speech recognition is not set up";
constexpr const char* kNoTrack = "no audio track to listen to";
constexpr const char* kNoModel = "no speech model is set up";

// ---- Small readings --------------------------------------------------------------------------

std::string fpOf(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) return "";
  return fp;
}

std::string streamLang(const ff::Stream& s) { return lang::normalize(s.lang(), s.title()); }

std::string tmpDir(App& app) { return (fs::path(app.cfg.dataDir) / "tmp").string(); }

// The words and the listening state are both named after sttOut's path, so they stay next to each
// other for one media and stream.
std::string wordsPath(std::string_view out) { return std::string(out) + ".words.json"; }
std::string listeningPath(std::string_view out) { return std::string(out) + ".heard.partial.json"; }

// The words file as heard; none when missing or unreadable.
std::optional<Heard> readHeard(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::nullopt;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Heard h;
  // Members missing from the file keep what the record holds. Starting from 0 stops a file without
  // a version from passing with a new record's default.
  h.version = 0;
  from_json(*j, h);
  return h;
}

// A file removed when the scope ends, unless kept.
struct Removal {
  std::string path;
  bool keep = false;
  ~Removal() {
    if (!keep && !path.empty()) (void)::unlink(path.c_str());
  }
};

// ---- The listening state --------------------------------------------------------------------

base::Json heardJSON(const llm::Heard& h) {
  // The member names must match those heardOf reads: a name that differs would be dropped silently
  // on resume.
  base::Json words = base::Json::array();
  for (const llm::HeardWord& w : h.words)
    words.push_back(base::Json{{"Text", w.text}, {"Start", w.start}, {"End", w.end}, {"Confidence", w.confidence},
                               {"Speaker", w.speaker}});
  return base::Json{{"Lang", h.lang}, {"Duration", h.duration}, {"Words", std::move(words)}};
}

// A piece of the state as written by heardJSON; what does not read keeps its default.
llm::Heard heardOf(const base::Json& j) {
  llm::Heard h;
  base::readMember(j, "Lang", h.lang);
  base::readMember(j, "Duration", h.duration);
  if (const base::Json* words = base::findMember(j, "Words"); words && words->is_array())
    for (const base::Json& w : *words) {
      llm::HeardWord hw;
      base::readMember(w, "Text", hw.text);
      base::readMember(w, "Start", hw.start);
      base::readMember(w, "End", hw.end);
      base::readMember(w, "Confidence", hw.confidence);
      base::readMember(w, "Speaker", hw.speaker);
      h.words.push_back(std::move(hw));
    }
  return h;
}

// The heard pieces of one run, by pieceKey. Their times are already media times.
struct Listening {
  std::string model;
  std::map<std::string, llm::Heard> pieces;
};

base::Json listeningJSON(const Listening& s) {
  base::Json pieces = base::Json::object();
  for (const auto& [key, h] : s.pieces) pieces[key] = heardJSON(h);
  return base::Json{{"model", s.model}, {"pieces", std::move(pieces)}};
}

// The state of an earlier run for the same model; else an empty one.
Listening readListening(const std::string& path, const std::string& model) {
  Listening s;
  s.model = model;
  auto text = base::readFile(path);
  if (!text) return s;
  auto j = base::parseJSON(*text);
  std::string was;
  // Answers of another model are not mixed in. Any mismatch or unreadable file gives an empty
  // state that carries the current model.
  if (!j || !j->is_object() || !base::readMember(*j, "model", was) || was != model) return s;
  if (const base::Json* pieces = base::findMember(*j, "pieces"); pieces && pieces->is_object())
    for (const auto& [key, h] : pieces->items())
      if (h.is_object()) s.pieces[key] = heardOf(h);
  return s;
}

// ---- The voices -----------------------------------------------------------------------------

// The layouts of ffmpeg that hold a front centre.
bool layoutHasCentre(std::string_view layout) {
  static const std::set<std::string_view> named = {
      "mono", "3.0", "4.0", "3.1", "5.0", "5.0(side)", "4.1", "5.1", "5.1(side)", "6.0", "hexagonal", "6.1",
      "6.1(back)", "7.0", "7.0(front)", "7.1", "7.1(wide)", "7.1(wide-side)", "7.1(top)", "octagonal",
      "hexadecagonal", "22.2", "5.1.2", "5.1.4", "7.1.2", "7.1.4", "7.2.3", "9.1.4"};
  if (named.contains(layout)) return true;
  // A layout written out channel by channel ("FL+FR+FC+LFE").
  for (const std::string& c : base::split(layout, "+"))
    if (c == "FC") return true;
  return false;
}

// Where the voices come from: the input, its stream map and channel count, and its layout.
struct VoiceSource {
  std::string input;
  std::string map;
  int64_t channels = 0;
  std::string layout;
};

// Prefers the original file and falls back to a stored audio stem. The position counts audio
// streams alone, while s.index counts all streams: in a file with video 0 and audio 1 and 2,
// stream 2 has position 1.
base::Result<VoiceSource> sourceOfVoices(App& app, const MediaRow& m, const ff::Stream& s, int position) {
  // The file must also be readable now; a path that resolves but cannot be opened leads to the
  // stems.
  if (auto path = resolvePath(app, m.fp); path && ::access(path->c_str(), R_OK) == 0)
    return VoiceSource{*path, fmt::format("0:{}", s.index), s.channels, s.channelLayout};
  std::optional<StemRow> best;
  for (StemRow& r : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", m.id)) {
    // Leaves out stems of external files, of other tracks and night versions.
    if (r.kind != "audio" || r.extSub != 0 || r.info.track != position || r.info.night) continue;
    // The most channels win, since a separate centre channel makes cleaner voices; on a tie the
    // first stem stays.
    if (!best || r.channels > best->channels) best = std::move(r);
  }
  if (!best) return base::fail(jobs::final("source unavailable"));
  auto path = stemPath(app, best->storeID, best->path);
  if (!path || ::access(path->c_str(), R_OK) != 0) return base::fail(jobs::final("store unavailable"));
  // Our own renditions carry the standard layout of their channel count.
  const std::string layout = best->channels == 6 ? "5.1" : best->channels == 8 ? "7.1" : "";
  // A stem is mapped by its first audio stream, because the index within the original file means
  // nothing here. With a layout left empty, voiceFilter does not pick out a channel.
  return VoiceSource{*path, "0:a:0", best->channels, layout};
}

base::Result<void> extractVoices(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                                 const ff::Stream& s, int position, const std::string& voice, double duration) {
  auto src = sourceOfVoices(app, m, s, position);
  if (!src) return base::fail(src.error());
  jobs::progress(*app.jobs, job, "voices", 0.01);
  // Written under another name and renamed when complete: jobTranscribe takes the mere existence
  // of the voice file as proof that it is ready.
  const std::string part = voice + ".part.ogg";
  // Set up before ffmpeg runs, so a failed or cancelled extraction leaves no partial file.
  Removal partGoes{part};
  // The filter picks the voices first, then the sound is brought down to one channel at 16 kHz and
  // coded as Opus.
  auto ran = ff::run(ctx,
                     {"-y", "-i", src->input, "-map", src->map, "-vn", "-sn", "-dn", "-af",
                      voiceFilter(src->channels, src->layout), "-ac", "1", "-ar", "16000", "-c:a", "libopus", "-b:a",
                      "32k", "-application", "voip", part},
                     [&](double seconds, double) {
                       // The caller passes a duration of at least 1, so the division holds. The
                       // min keeps progress at 0.91 when the sound outlasts the stated length.
                       jobs::progress(*app.jobs, job, "voices", 0.01 + 0.9 * std::min(seconds / duration, 1.0));
                     });
  if (!ran) {
    // A cancelled run is reported as cancelled, not as a failure of ffmpeg.
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(base::Error::wrap("the voices could not be extracted", ran.error()));
  }
  std::error_code ec;
  fs::rename(part, voice, ec);
  if (ec) return base::fail(base::errnoError("rename " + part, ec.value()));
  partGoes.keep = true;
  return {};
}

// The voice file's own length; 0 when it cannot be read.
double voiceLength(const base::Context& ctx, const std::string& voice) {
  auto p = ff::probeFile(ctx, voice);
  if (!p) return 0;
  const double d = p->probe.duration();
  // NaN, infinite and negative lengths all become 0, which the caller raises to its own minimum.
  return std::isfinite(d) && d > 0 ? d : 0;
}

// ---- Listening ------------------------------------------------------------------------------

// The names the model is told to expect: of at most 50 code points, at most 100.
std::vector<std::string> termsOf(App& app, int64_t media) {
  std::vector<std::string> terms;
  for (std::string& n : sttNames(app, media)) {
    // A name that is too long is left out rather than cut, and does not count towards the limit.
    // Length is in code points, so accented letters count once.
    if (base::runeCount(n) > kMaxTermLen) continue;
    terms.push_back(std::move(n));
    if (terms.size() == kMaxTerms) break;
  }
  return terms;
}

// Covers Chinese characters, Japanese kana, Hangul syllables, and the full-width and half-width
// forms.
bool cjk(char32_t r) {
  return (r >= 0x2E80 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7AF) || (r >= 0x3000 && r <= 0x30FF) ||
         (r >= 0xFF00 && r <= 0xFFEF);
}

bool holdsCJK(std::string_view s) {
  // decodeRune moves i past the character it reads; one match is enough for the whole text.
  for (size_t i = 0; i < s.size();)
    if (cjk(base::decodeRune(s, i))) return true;
  return false;
}

// One piece cut and heard; its answer made safe and in media time.
base::Result<llm::Heard> hearPiece(App& app, const base::Context& ctx, Job& job, const std::string& voice, int i,
                                   const SttPiece& p, const std::string& hint, const std::vector<std::string>& terms,
                                   const ListenSetup& setup) {
  // The job's id and the piece's number keep parallel pieces from writing over each other's cuts.
  const std::string file = base::joinPath(tmpDir(app), fmt::format("listen-{}-{}.ogg", job.id, i));
  Removal goes{file};
  // With -ss and -t before -i, ffmpeg seeks in the input and reads just the piece. The sound is
  // coded anew, so the cut need not fall on a packet boundary.
  auto cut = ff::run(ctx, {"-ss", fmt::format("{:.3f}", p.start), "-t", fmt::format("{:.3f}", p.end - p.start), "-i",
                           voice, "-c:a", "libopus", "-b:a", "32k", "-application", "voip", file});
  if (!cut) {
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(base::Error::wrap("the voices could not be cut", cut.error()));
  }
  auto h = llm::transcribe(modelClient(app), ctx, setup.provider, llm::SpeechRequest{setup.model, file, hint, terms});
  if (!h) return base::fail(h.error());
  // The one place where times are shifted. The result is stored that way, so resumed pieces must
  // not be shifted again.
  toMediaTime(*h, i, p);
  return std::move(*h);
}

}  // namespace transcribe_impl

// ---- Records ------------------------------------------------------------------------------------

namespace {
constexpr base::Fields kSttTarget{
    base::field("stream", &SttTarget::stream),
    base::field("lang", &SttTarget::lang),
    base::omitEmpty("title", &SttTarget::title),
    base::field("main", &SttTarget::main)};
}  // namespace

void to_json(base::Json& j, const SttTarget& t) { kSttTarget.write(j, t); }

namespace {
constexpr base::Fields kSttRun{
    base::field("state", &SttRun::state),
    base::field("progress", &SttRun::progress),
    base::omitEmpty("stage", &SttRun::stage)};
}  // namespace

void to_json(base::Json& j, const SttRun& r) { kSttRun.write(j, r); }

namespace {
// from_json below reads the same names; a member renamed here must be renamed there.
constexpr base::Fields kHeard{
    base::field("version", &Heard::version),
    base::field("model", &Heard::model),
    base::field("stream", &Heard::stream),
    base::field("lang", &Heard::lang),
    base::field("words", &Heard::words)};
}  // namespace

void to_json(base::Json& j, const Heard& h) { kHeard.write(j, h); }

// Missing members keep the record's present values, apart from the words, which are always
// replaced.
void from_json(const base::Json& j, Heard& h) {
  base::readMember(j, "version", h.version);
  base::readMember(j, "model", h.model);
  base::readMember(j, "stream", h.stream);
  base::readMember(j, "lang", h.lang);
  h.words.clear();
  if (const base::Json* words = base::findMember(j, "words"); words && words->is_array())
    for (const base::Json& w : *words)
      if (w.is_object()) h.words.push_back(w.get<norm::Word>());
}

// ---- Tracks and targets -------------------------------------------------------------------------

bool sttReady(App& app) {
  const AIUse use = aiFor(app, "speech");
  return use.ready && llm::canListen(use.provider);
}

// The tracks that can be heard, with the main one first and the others in file order. sttTrack and
// a request without a stream rely on that first place.
std::vector<SourceAudioTrack> sttTracks(App& app, int64_t media) {
  using namespace transcribe_impl;
  const std::string fp = fpOf(app, media);
  if (fp.empty()) return {};
  auto probe = mediaProbe(app, fp);
  if (!probe) return {};
  std::vector<SourceAudioTrack> tracks;
  std::vector<bool> isDefault;
  for (const ff::Stream& s : probe->streams) {
    if (s.codecType != "audio") continue;
    std::string l = streamLang(s);
    // "zxx" is the ISO 639 code for no linguistic content, so there is no speech to write down.
    if (l == "zxx") continue;
    tracks.push_back(SourceAudioTrack{s.index, std::move(l), std::string(base::trimSpace(s.title()))});
    isDefault.push_back(s.disposition.contains("default") && s.disposition.at("default") == 1);
  }
  if (tracks.empty()) return tracks;
  const std::string original = lang::base(originalLang(app, media));
  // The size stands for "not found yet" and ends each search loop at its first hit. The order of
  // choice is original language, then the default flag, then the first track.
  size_t main = tracks.size();
  for (size_t i = 0; i < tracks.size() && main == tracks.size(); ++i) {
    const std::string b = lang::base(tracks[i].lang);
    if (!original.empty() && b == original && b != "und") main = i;
  }
  for (size_t i = 0; i < tracks.size() && main == tracks.size(); ++i)
    if (isDefault[i]) main = i;
  if (main == tracks.size()) main = 0;
  // Brings the main track to the front without disturbing the rest: with tracks a, b, c and main
  // 2, the result is c, a, b.
  std::rotate(tracks.begin(), tracks.begin() + static_cast<ptrdiff_t>(main),
              tracks.begin() + static_cast<ptrdiff_t>(main) + 1);
  return tracks;
}

std::optional<SourceAudioTrack> sttTrack(App& app, int64_t media) {
  auto tracks = sttTracks(app, media);
  if (tracks.empty()) return std::nullopt;
  return tracks.front();
}

// For "pt" both "pt" and "pt-BR" match, but a longer code merely starting with "pt" does not,
// because the hyphen is part of the comparison. The tag "und" matches subtitles of any language.
// Forced subtitles and those bound to an audio track do not count.
bool hasSubsIn(App& app, int64_t media, std::string_view tag) {
  const std::string b = lang::base(tag);
  int64_t one = 0;
  auto r = app.db
               ->queryRow("SELECT 1 FROM stems WHERE media_id = ? AND kind = 'sub' "
                          "AND (? = 'und' OR lang = ? OR substr(lang, 1, length(?) + 1) = ? || '-') "
                          "AND NOT COALESCE(json_extract(info, '$.forced'), 0) "
                          "AND NOT COALESCE(json_extract(info, '$.for_audio'), 0) LIMIT 1",
                          media, std::string(tag), b, b, b)
               .scan(one);
  return r && one == 1;
}

std::vector<SttTarget> sttTargets(App& app, int64_t media) {
  std::vector<SttTarget> out;
  std::set<std::string> seen;
  bool first = true;
  for (SourceAudioTrack& t : sttTracks(app, media)) {
    const std::string b = lang::base(t.lang);
    // The first track of each language is main, but one of unknown language is main just when it
    // leads the list. Tracks en, en, fr, und give main, not, main, not.
    SttTarget target{t.stream, t.lang, "", !seen.contains(b) && (b != "und" || first)};
    // The title is kept for the tracks that are not main, where the language alone does not tell
    // them apart.
    if (!target.main) target.title = std::move(t.title);
    seen.insert(b);
    first = false;
    out.push_back(std::move(target));
  }
  return out;
}

std::vector<SttTarget> sttWanted(App& app, int64_t media) {
  using namespace transcribe_impl;
  const std::string fp = fpOf(app, media);
  std::vector<SttTarget> out;
  for (SttTarget& t : sttTargets(app, media)) {
    bool wanted = false;
    if (t.main) {
      // A main track is wanted while its language has no full subtitles, wherever these came from.
      wanted = !hasSubsIn(app, media, t.lang);
    } else if (lang::base(t.lang) != "und") {
      int64_t n = 0;
      // Another track is judged by subtitles made for that very stream, since subtitles in its
      // language may belong to the main one. If the query fails, the track is not wanted.
      wanted = app.db->queryRow("SELECT COUNT(*) FROM external_subs WHERE fp = ? AND audio = ?", fp, t.stream).scan(n) &&
               n == 0;
    }
    if (wanted) out.push_back(std::move(t));
  }
  return out;
}

// The main track's language, or "" both when there is no track and when its language already has
// subtitles.
std::string canTranscribe(App& app, int64_t media) {
  auto t = sttTrack(app, media);
  if (!t || hasSubsIn(app, media, t->lang)) return "";
  return t->lang;
}

base::Result<int64_t> enqueueTranscription(App& app, int64_t media, int64_t stream) {
  using namespace transcribe_impl;
  if (!sttReady(app)) return base::fail(http::errStatus(400, kNotSetUp));
  // A negative stream takes the first track listed, the main one. Otherwise the stream must be
  // among those that can be heard, so a silent or unknown one is refused.
  for (const SourceAudioTrack& t : sttTracks(app, media))
    if (stream < 0 || t.stream == stream) return enqueue(app, "transcribe", media, std::to_string(t.stream), kPriority);
  return base::fail(http::errStatus(400, kNoTrack));
}

// ---- Shared helpers ------------------------------------------------------------------------------

std::optional<int64_t> sttStream(std::string_view arg) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
  if (ec != std::errc() || end != arg.data() + arg.size()) return std::nullopt;
  return n;
}

std::string sttOut(App& app, std::string_view fp, int64_t stream) {
  using namespace transcribe_impl;
  // Files are spread over folders named by the first two characters of the fingerprint. The path
  // has no extension: the callers add their own endings.
  return (fs::path(app.cfg.dataDir) / "subtitles" / std::string(fp.substr(0, 2)) / fmt::format("{}-stt-{}", fp, stream))
      .string();
}

std::string sttVoice(App& app, int64_t media, int64_t stream) {
  using namespace transcribe_impl;
  // The preparation writes this path and the listening run looks for it, so it depends on nothing
  // but the media and the stream.
  return base::joinPath(tmpDir(app), fmt::format("stt-{}-{}.ogg", media, stream));
}

std::map<std::string, SttRun> sttJobs(App& app, int64_t media) {
  std::map<std::string, SttRun> out;
  // Keyed by the job's argument, the stream's number. If both kinds are under way for one stream,
  // the later in the list stays.
  for (const Job& j : jobsUnderWay(app, {"transcribe", "sttwrite"}, media, 20))
    out[j.arg] = SttRun{j.state, j.progress, j.stage};
  return out;
}

std::optional<norm::SceneMarks> sttMarks(App& app, const base::Context& ctx, Job& job, int64_t media) {
  // Stored marks come first; measuring is tried when there are none and a function for it is set.
  // No marks is a valid outcome.
  if (auto marks = storedSceneMarks(app, media)) return marks;
  if (auto& measure = modelsSeams(app).measureScenesNow) return measure(app, ctx, job, media);
  return std::nullopt;
}

std::vector<std::string> sttNames(App& app, int64_t media) {
  // Gathers characters from three works for each placement: the episode, its parent, and the title
  // its cut belongs to. The limit applies to rows before blanks and repeats are dropped, so fewer
  // than 80 names may come back.
  const auto rows = db::queryCol<std::string>(
      *app.db,
      "SELECT character FROM credits WHERE role IN ('cast', 'voice') AND character != '' AND work_id IN ("
      "SELECT s.episode_id FROM placements p JOIN slots s ON s.id = p.slot_id WHERE p.media_id = ? "
      "UNION SELECT w.parent_id FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works w ON w.id = s.episode_id "
      "WHERE p.media_id = ? AND w.parent_id IS NOT NULL "
      "UNION SELECT c.title_id FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works w ON w.id = s.episode_id "
      "JOIN cuts c ON c.id = w.cut_id WHERE p.media_id = ?) "
      "ORDER BY position, id LIMIT 80",
      media, media, media);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const std::string& r : rows) {
    std::string n(base::trimUnicodeSpace(r));
    // The first occurrence of a name keeps its place, so the order of the credits survives.
    if (n.empty() || !seen.insert(n).second) continue;
    names.push_back(std::move(n));
  }
  return names;
}

void apiSTT(App& app, http::Mux& mux) {
  // The handler outlives this call and holds the pointer, so the app must live as long as the
  // routes.
  App* a = &app;
  adminRoute(mux, "POST /api/admin/media/{id}/transcribe", [a](http::Request& r) -> base::Result<base::Json> {
    // A request without a body asks for the main track.
    int64_t stream = -1;
    if (r.contentLength != 0) {
      auto body = http::readJSON(r);
      if (!body) return base::fail(body.error());
      if (auto m = http::memberInto(*body, "stream", "an integer", stream); !m) return base::fail(m.error());
    }
    auto job = enqueueTranscription(*a, http::pathID(r, "id"), stream);
    if (!job) return base::fail(job.error());
    return base::Json{{"ok", true}};
  });
}

// ---- The voices and the pieces -------------------------------------------------------------------

std::string voiceFilter(int64_t channels, std::string_view layout) {
  using namespace transcribe_impl;
  // In a surround mix the dialogue sits mostly in the centre, so that channel is taken alone.
  // Stereo and mono pass unchanged, and extractVoices' "-ac 1" mixes them down.
  if (channels > 2 && layoutHasCentre(layout)) return "pan=mono|c0=FC";
  return "anull";
}

// The first piece of 300 seconds has the key "0:0.000-300.000". The bounds are part of it, so an
// answer for a piece cut differently is not reused.
std::string pieceKey(int i, const SttPiece& p) { return fmt::format("{}:{:.3f}-{:.3f}", i, p.start, p.end); }

// Pairs each silence_end with the start before it: start 10.5 and end 11.5 give 11. An end seen
// before any start is skipped.
std::vector<double> silenceMids(std::string_view log) {
  static const std::unique_ptr<RE2> re = base::mustCompile(R"(silence_(start|end): ([\d.]+))");
  std::vector<double> mids;
  re2::StringPiece in(log.data(), log.size());
  std::string kind, value;
  std::optional<double> start;
  while (RE2::FindAndConsume(&in, *re, &kind, &value)) {
    double t = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), t);
    if (ec != std::errc()) continue;
    if (kind == "start") start = t;
    else if (start) mids.push_back((t + *start) / 2);
  }
  return mids;
}

// Duration 700 with silences at 290 and 320: the first target is 300 and 290 is nearer, so the cut
// is 290. The next target 590 has no silence in reach and is used as it is. Then 700 - 890 is
// below 100 and the loop ends. The pieces are 0-290, 290-590 and 590-700, without gap or overlap.
std::vector<SttPiece> cutPieces(const std::vector<double>& mids, double duration) {
  using namespace transcribe_impl;
  if (duration <= kWhole) return {SttPiece{0, duration}};
  std::vector<double> cuts;
  double d = 0;
  // Ends because each cut lies more than 150 seconds after the last. What remains is under 400
  // seconds, so a file of 380 stays one piece despite passing the first test.
  while (duration - (d + kPieceLen) >= kMinLeft) {
    const double target = d + kPieceLen;
    double cut = target, best = kReach;
    for (double m : mids)
      if (m > d + kMinPiece && std::abs(m - target) < best) {
        best = std::abs(m - target);
        cut = m;
      }
    cuts.push_back(cut);
    d = cut;
  }
  std::vector<SttPiece> pieces;
  double from = 0;
  for (double c : cuts) {
    pieces.push_back({from, c});
    from = c;
  }
  pieces.push_back({from, duration});
  return pieces;
}

std::vector<SttPiece> sttPieces(const base::Context& ctx, const std::string& voice, double duration) {
  using namespace transcribe_impl;
  // A short file is one piece anyway, so the pass over the whole sound is spared.
  if (duration <= kWhole) return cutPieces({}, duration);
  ff::Analysis a = ff::output(ctx, {"-nostats", "-i", voice, "-af", "silencedetect=n=-35dB:d=0.4", "-f", "null", "-"});
  // If the silence search fails, the cuts fall at fixed lengths instead of failing the job; a word
  // may then be split between two pieces.
  return cutPieces(a.status ? silenceMids(a.text) : std::vector<double>{}, duration);
}

void toMediaTime(llm::Heard& h, int i, const SttPiece& p) {
  const double len = std::max(p.end - p.start, 0.0);
  // Up to one second beyond the piece is accepted; anything else unusable becomes the piece's own
  // length.
  if (!std::isfinite(h.duration) || h.duration < 0 || h.duration > len + 1) h.duration = len;
  auto clamp = [len](double t) { return std::isfinite(t) ? std::clamp(t, 0.0, len) : 0.0; };
  // Speakers are numbered anew in each piece, so each piece gets its own hundred: speaker 3 of
  // piece 2 becomes 203. Speaker 3 of piece 0 stays 3.
  const int64_t base = int64_t(i) * 100;
  for (llm::HeardWord& w : h.words) {
    w.start = clamp(w.start);
    // The end is raised to the start before both are shifted, so no word ends before it begins. In
    // a piece starting at 300, a word from 2.5 to 2.0 becomes 302.5 to 302.5.
    w.end = std::max(clamp(w.end), w.start);
    w.start += p.start;
    w.end += p.start;
    // Zero and below become 0, which carries no offset. Very large numbers stop at the maximum
    // instead of overflowing.
    if (w.speaker > 0)
      w.speaker = w.speaker <= std::numeric_limits<int64_t>::max() - base ? base + w.speaker
                                                                           : std::numeric_limits<int64_t>::max();
    else
      w.speaker = 0;
  }
}

std::vector<norm::Word> heardWords(const std::vector<llm::HeardWord>& words) {
  using namespace transcribe_impl;
  std::vector<norm::Word> out;
  out.reserve(words.size());
  for (const llm::HeardWord& w : words) {
    const std::string_view t = base::trimUnicodeSpace(w.text);
    if (t.empty()) continue;
    norm::Word x;
    x.start = w.start;
    x.end = w.end;
    // Other words get a leading space so that their texts can simply be joined; CJK writing goes
    // without.
    x.text = holdsCJK(t) ? std::string(t) : " " + std::string(t);
    x.p = w.confidence;
    x.speaker = w.speaker;
    out.push_back(std::move(x));
  }
  return out;
}

// ---- The jobs ---------------------------------------------------------------------------------------

base::Result<void> listenTo(App& app, const base::Context& ctx, Job& job, const MediaRow& media,
                            const std::string& voice, int64_t stream, double duration, const ListenSetup& setup) {
  using namespace transcribe_impl;
  std::string hint = lang::base(setup.lang);
  // An unknown language is sent as no hint, leaving the model to detect it.
  if (hint == "und") hint.clear();
  const std::vector<SttPiece> pieces = sttPieces(ctx, voice, duration);
  const int n = static_cast<int>(pieces.size());
  const std::vector<std::string> terms = termsOf(app, media.id);
  const std::string statePath = listeningPath(setup.out);

  std::mutex mu;
  Listening state = readListening(statePath, setup.model);
  // One slot for each piece: pieces finish in any order, but the words are joined in the order of
  // the file.
  std::vector<llm::Heard> results(pieces.size());
  int done = 0;
  jobs::progress(*app.jobs, job, fmt::format("listening:0/{}", n), 0.1);

  auto r = eachAtOnce(ctx, n, kAtOnce, [&](const base::Context& c, int i) -> base::Result<void> {
    const std::string key = pieceKey(i, pieces[i]);
    std::optional<llm::Heard> h;
    {
      // The lock covers the lookup alone. Held during hearPiece, it would let the pieces run just
      // one at a time.
      std::lock_guard lk(mu);
      if (auto it = state.pieces.find(key); it != state.pieces.end()) h = it->second;
    }
    const bool fresh = !h;
    if (fresh) {
      auto heardNow = hearPiece(app, c, job, voice, i, pieces[i], hint, terms, setup);
      if (!heardNow) return base::fail(heardNow.error());
      h = std::move(*heardNow);
    }
    std::lock_guard lk(mu);
    // Copied here because the next step may move the value away into the state.
    results[i] = *h;
    // A new answer is saved at once and under the lock, so two snapshots never write at the same
    // time. A failed write is ignored: it costs a resume, not the result.
    if (fresh) {
      state.pieces[key] = std::move(*h);
      (void)keepJSON(statePath, listeningJSON(state))();
    }
    ++done;
    jobs::progress(*app.jobs, job, fmt::format("listening:{}/{}", done, n), 0.1 + 0.85 * double(done) / double(n));
    return {};
  });
  // When the job itself was cancelled, its own error is returned, not the one a piece happened to
  // fail with.
  if (!r) {
    if (ctx.done()) return base::fail(*ctx.err());
    return r;
  }

  llm::Heard all;
  for (llm::Heard& h : results) {
    all.duration += h.duration;
    // The first piece that names a language decides for all.
    if (all.lang.empty()) all.lang = h.lang;
    all.words.insert(all.words.end(), std::make_move_iterator(h.words.begin()), std::make_move_iterator(h.words.end()));
  }
  jobs::usage(*app.jobs, job, 0, 0, 0, 0, all.duration);

  Heard out;
  out.model = setup.model;
  out.stream = stream;
  out.lang = setup.lang;
  // The detected language replaces an unknown one; a language stated by the track stands.
  if (lang::base(setup.lang) == "und" && !all.lang.empty()) out.lang = lang::normalize(all.lang);
  out.words = norm::dropHallucinations(heardWords(all.words));
  // The words must be on disk before the state is removed and the writing job is queued. If this
  // fails, the state remains and no piece has to be heard again.
  if (auto w = keepJSON(wordsPath(setup.out), base::Json(out))(); !w) return w;
  (void)::unlink(statePath.c_str());
  subsLog().infof("{}: {} speech heard by {} ({} words, {} of sound)", mediaTag(app, media.id),
                  lang::name(out.lang, "en"), setup.model, out.words.size(),
                  base::goDuration(std::chrono::seconds(std::llround(all.duration))));

  // A lack of scene marks does not stop the job: the outcome is ignored.
  jobs::progress(*app.jobs, job, "scenes", 0.99);
  (void)sttMarks(app, ctx, job, media.id);
  auto q = enqueue(app, "sttwrite", media.id, job.arg, kPriority);
  if (!q) return base::fail(q.error());
  return {};
}

// Handles two kinds. "transcribe" listens to an existing voice file or queues "sttprep"; the other
// path extracts the voices and queues "transcribe". Both share the checks and the shortcut for
// words already heard.
base::Result<void> jobTranscribe(App& app, const base::Context& ctx, Job& job) {
  using namespace transcribe_impl;
  const auto stream = sttStream(job.arg);
  if (!stream) return base::fail(jobs::final("invalid track"));
  const AIUse use = aiFor(app, "speech");
  if (!use.ready || !llm::canListen(use.provider)) return base::fail(jobs::final(kNoModel));
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  auto probe = mediaProbe(app, m->fp);
  if (!probe) return base::fail(probe.error());
  const ff::Stream* track = nullptr;
  // Counts the audio streams before the wanted one, the number by which sourceOfVoices finds a
  // stored stem.
  int position = 0;
  for (const ff::Stream& s : probe->streams) {
    if (s.codecType != "audio") continue;
    if (s.index == *stream) {
      track = &s;
      break;
    }
    ++position;
  }
  if (!track) return base::fail(jobs::final("no such audio track"));
  const std::string language = streamLang(*track);

  const std::string out = sttOut(app, m->fp, *stream);
  if (auto dir = subsDir(app, m->fp); !dir) return base::fail(dir.error());
  // Words heard earlier by the same model, in the current format and for this stream, go straight
  // to writing. Another model or version means hearing anew.
  if (auto h = readHeard(wordsPath(out)); h && h->version == kHeardVersion && h->model == use.model && h->stream == *stream) {
    auto q = enqueue(app, "sttwrite", m->id, job.arg, kPriority);
    if (!q) return base::fail(q.error());
    return {};
  }

  std::error_code ec;
  fs::create_directories(tmpDir(app), ec);
  const std::string voice = sttVoice(app, m->id, *stream);
  const double duration = std::max(m->duration, 1.0);

  if (job.kind == "transcribe") {
    // The job ends well here; the preparation queues it again once the voice file exists.
    if (::access(voice.c_str(), F_OK) != 0) {
      auto q = enqueue(app, "sttprep", m->id, job.arg, kPriority);
      if (!q) return base::fail(q.error());
      return {};
    }
    // A stored duration of 0 would have only the first second heard: the voice file knows.
    double length = m->duration > 0 ? duration : std::max(voiceLength(ctx, voice), 1.0);
    // Starts out keeping the file, so a failed run leaves the voices for the next try. They are
    // removed once listening has succeeded.
    Removal voiceGoes{voice, true};
    auto r = listenTo(app, ctx, job, *m, voice, *stream, length, ListenSetup{language, use.model, out, use.provider});
    if (!r) return r;
    voiceGoes.keep = false;
    return {};
  }

  // Reached by the preparation alone. The voice file must be complete before "transcribe" is
  // queued, or that job would send the work back here.
  if (auto r = extractVoices(app, ctx, job, *m, *track, position, voice, duration); !r) return r;
  jobs::progress(*app.jobs, job, "scenes", 0.95);
  (void)sttMarks(app, ctx, job, m->id);
  auto q = enqueue(app, "transcribe", m->id, job.arg, kPriority);
  if (!q) return base::fail(jobs::final("{}", q.error().message()));
  return {};
}

}  // namespace brindel::server
