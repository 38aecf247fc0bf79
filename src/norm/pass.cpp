/*
 * Carries out one pass of a profile in up to three stages: original-quality copies, audio
 * renditions, then subtitles with chapters. Each stage first looks in a checkpoint file in the
 * output folder and does the work when nothing usable is there, saving its result once its files
 * are complete. The checkpoint counts as long as its key, a hash over the source and settings,
 * still matches. The stages share the checkpoint and the result they add to; an error in the first
 * or last stage ends the pass, while a failing audio track is noted and passed over.
 */
#include "norm/pass.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/digest.h"
#include "base/jsonfields.h"
#include "norm/verify.h"

namespace brindel::norm {

namespace {
constexpr base::Fields kAudioFailure{
    base::field("track", &AudioFailure::track),
    base::field("message", &AudioFailure::message),
    base::omitEmpty("code", &AudioFailure::code)};
}  // namespace

void to_json(base::Json& j, const AudioFailure& f) { kAudioFailure.write(j, f); }

void from_json(const base::Json& j, AudioFailure& f) {
  // Reset first, so that a key absent from the JSON does not leave an old value behind.
  f = AudioFailure{};
  kAudioFailure.read(j, f);
}

namespace {
constexpr base::Fields kPassResult{
    base::field("Video", &PassResult::video),
    base::field("Audio", &PassResult::audio),
    base::field("Subs", &PassResult::subs),
    base::ifSet("Trick", &PassResult::trick),
    base::field("TrickFile", &PassResult::trickFile),
    base::field("Chapters", &PassResult::chapters),
    base::field("Original", &PassResult::original),
    base::field("Warnings", &PassResult::warnings),
    base::field("AudioFailed", &PassResult::audioFailed)};
}  // namespace

void to_json(base::Json& j, const PassResult& r) { kPassResult.write(j, r); }

void from_json(const base::Json& j, PassResult& r) {
  r = {};
  // A key that is missing or holds null leaves its list empty, since get_to is reached for arrays
  // alone.
  auto list = [&j](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) it->get_to(out);
  };
  list("Video", r.video);
  list("Audio", r.audio);
  list("Subs", r.subs);
  if (auto it = j.find("Trick"); it != j.end() && it->is_object()) r.trick = it->get<TrickMeta>();
  base::readMember(j, "TrickFile", r.trickFile);
  list("Chapters", r.chapters);
  list("Original", r.original);
  list("Warnings", r.warnings);
  list("AudioFailed", r.audioFailed);
}

std::string passKey(const PassInput& in) {
  int64_t size = 0, mtime = 0;
  struct stat st {};
  // A source that cannot be read still gets a key, with size and time 0.
  if (::stat(in.source.c_str(), &st) == 0) {
    size = st.st_size;
    mtime = st.st_mtim.tv_sec;
  }
  const auto passes = norm::passes(in.profile);
  Pass pass;
  // An index out of range leaves a default Pass in the key; runPass is where it is refused.
  if (in.pass >= 0 && in.pass < int64_t(passes.size())) pass = passes[size_t(in.pass)];
  // The hash covers the entries in this order, so adding, removing or moving one makes existing
  // checkpoints count as foreign and their stages run again.
  base::Json key = base::Json::array();
  key.push_back(in.source);
  key.push_back(size);
  key.push_back(mtime);
  key.push_back(in.profile);
  key.push_back(pass);
  key.push_back(in.pass);
  key.push_back(in.analysis ? base::Json(*in.analysis) : base::Json(nullptr));
  key.push_back(true);
  // Ties the checkpoint to the ffmpeg recorded in the capabilities, so results of another one are
  // not reused.
  key.push_back(in.caps ? in.caps->ffmpeg : std::string());
  return base::sha256Hex(base::dumpJSON(key));
}

Checkpoint openCheckpoint(const PassInput& in) {
  Checkpoint c;
  c.path = (std::filesystem::path(in.dir) / "checkpoint.json").string();
  c.key = passKey(in);
  if (auto text = base::readFile(c.path)) {
    auto j = base::parseJSON(*text);
    std::string key;
    // With a different key nothing is taken over: the checkpoint starts empty under the new key,
    // and the next save replaces the file.
    if (j && j->is_object() && base::readMember(*j, "key", key) && key == c.key) {
      if (const base::Json* s = base::findMember(*j, "stages"); s && s->is_object()) c.stages = *s;
      if (const base::Json* f = base::findMember(*j, "files"); f && f->is_object()) {
        for (const auto& [stage, list] : f->items()) {
          std::vector<std::string> files;
          if (base::readValue(list, files)) c.files[stage] = std::move(files);
        }
      }
    }
  }
  std::error_code ec;
  // The error is not looked at here; runPass checks the folder right after this call and reports
  // it.
  std::filesystem::create_directories(in.dir, ec);
  return c;
}

// One recorded file that is missing or empty makes the whole stage count as not done. A stage
// saved with no files, such as a source without subtitles, is accepted on its stored value. The
// output value is written only on success.
bool loadStage(const Checkpoint& c, const std::string& stage, base::Json& value) {
  auto it = c.stages.find(stage);
  if (it == c.stages.end()) return false;
  if (auto f = c.files.find(stage); f != c.files.end()) {
    for (const std::string& file : f->second) {
      std::error_code ec;
      auto size = std::filesystem::file_size(file, ec);
      if (ec || size == 0) return false;
    }
  }
  value = *it;
  return true;
}

// Call it once the stage's files are finished, since the entry vouches for them. The whole
// checkpoint is rewritten each time through an atomic write whose result is dropped: a failure
// there costs a later resume, not the pass.
void save(Checkpoint& c, const std::string& stage, const base::Json& value, const std::vector<std::string>& files) {
  c.stages[stage] = value;
  c.files[stage] = files;
  base::Json j = base::Json::object();
  j["key"] = c.key;
  j["stages"] = c.stages;
  base::Json fl = base::Json::object();
  for (const auto& [s, list] : c.files) fl[s] = list;
  j["files"] = std::move(fl);
  (void)base::writeFileAtomic(c.path, base::dumpJSON(j));
}

// Stops at the first rendition that fails the check, so one bad file fails its track.
base::Result<void> wholeAudio(const std::vector<AudioTarget>& targets, double seconds) {
  for (const AudioTarget& t : targets) {
    if (auto r = indexWhole(t.file, seconds); !r) return std::unexpected(r.error());
  }
  return {};
}

namespace pass_impl {

void report(const PassInput& in, const std::string& stage, double fraction, double speed) {
  if (in.progress) in.progress(stage, fraction, speed);
}

// A missing key gives an empty list, but an element of the wrong shape throws; the stages catch
// that and redo their work.
template <class T>
std::vector<T> listOf(const base::Json& obj, const char* key) {
  const base::Json* v = base::findMember(obj, key);
  if (!v || !v->is_array()) return {};
  return v->get<std::vector<T>>();
}

}  // namespace pass_impl

namespace pass_impl {

// The original-quality copies: from the checkpoint when it has them, else made.
base::Result<void> originalStage(const base::Context& ctx, const PassInput& in, Checkpoint& cp, PassResult& res) {
  base::Json v;
  // Kept apart from loadStage's answer, because a stored value can be found and still fail to
  // convert, and then the copies must be made after all.
  bool loaded = false;
  if (loadStage(cp, "original", v)) {
    try {
      res.original = listOf<OriginalTarget>(v, "Original");
      auto w = listOf<std::string>(v, "Warnings");
      res.warnings.insert(res.warnings.end(), w.begin(), w.end());
      loaded = true;
    } catch (const std::exception&) {
      // The warnings need no undoing: they are converted in full before the first one is added to
      // the result.
      res.original.clear();
    }
  }
  if (!loaded) {
    report(in, "original", 0, 0);
    auto r = runOriginal(ctx, in.source, in.probe, in.dir);
    if (!r) return std::unexpected(r.error());
    std::vector<std::string> files;
    for (const auto& t : r->targets) files.push_back(t.file);
    base::Json value = base::Json::object();
    value["Original"] = r->targets;
    value["Warnings"] = r->warnings;
    // The stored value holds this stage's own warnings, not those gathered in the result, so
    // loading it later does not repeat the ones from other stages.
    save(cp, "original", value, files);
    res.original = r->targets;
    res.warnings.insert(res.warnings.end(), r->warnings.begin(), r->warnings.end());
  }
  report(in, "original", 1, 0);
  return {};
}

// The audio renditions, track by track: each track from the checkpoint or made; a track that
// fails is reported in the result and the others go on.
base::Result<void> audioStage(const base::Context& ctx, const PassInput& in, const Pass& pass, Checkpoint& cp,
                              PassResult& res) {
  namespace fs = std::filesystem;
  AudioInput ai{in.source, in.probe, pass.audio, in.profile.loudness, in.caps, in.dir};
  // Tracks keep the order of the plan, which the map, sorted by number, would lose. Grouping by
  // track lets one run produce all renditions of a track.
  std::vector<int64_t> order;
  std::map<int64_t, std::vector<AudioTarget>> byTrack;
  for (AudioTarget& t : planAudio(ai)) {
    if (in.skip && in.skip(t)) continue;
    if (!byTrack.contains(t.track)) order.push_back(t.track);
    byTrack[t.track].push_back(std::move(t));
  }
  const double n = double(order.size());
  // The opening report waits for the first track that needs work, so a fully restored stage goes
  // straight to 1.
  bool started = false;
  for (size_t j = 0; j < order.size(); ++j) {
    const int64_t t = order[j];
    std::vector<AudioTarget>& outs = byTrack[t];
    // One entry per track, so an interrupted pass resumes after the last finished track.
    const std::string stage = fmt::format("audio-{}", t);
    std::vector<AudioTarget> done;
    if (!load(cp, stage, done)) {
      if (!started) report(in, "audio", 0, 0);
      started = true;
      FractionFn fn;
      if (in.progress) {
        // Spreads a track's own fraction over the whole stage: the second of four tracks, half
        // done, reports (0.5 + 1) / 4 = 0.375.
        fn = [&in, j, n](double f, double speed) { in.progress("audio", (f + double(j)) / n, speed); };
      }
      auto r = runAudio(ctx, outs, fn, ai);
      // A run that succeeded must also pass the length check; an error from either is handled
      // alike below.
      if (r) r = wholeAudio(outs, in.probe.duration());
      if (!r) {
        // A cancelled run says nothing about the track, so it ends the pass instead of being
        // listed as a failure.
        if (ctx.done()) return std::unexpected(*ctx.err());
        for (const AudioTarget& o : outs) {
          std::error_code ec;
          // Leaves no partial rendition of a failed track in the folder.
          fs::remove(o.file, ec);
        }
        const AudioTarget& first = outs.front();
        std::string who = first.lang;
        if (!first.title.empty()) who += ", " + first.title;
        // Tracks count from 0 inside and from 1 in messages: t = 2 gives "audio track 3" and a
        // code starting "audio_track:3:".
        res.audioFailed.push_back({t, fmt::format("audio track {} ({}): {}", t + 1, who, r.error().message()),
                                   fmt::format("audio_track:{}:{}:{}", t + 1, first.lang, r.error().message())});
        // Nothing is saved for the failed track, so the next run of the pass tries it again.
        continue;
      }
      std::vector<std::string> files;
      for (const AudioTarget& o : outs) files.push_back(o.file);
      save(cp, stage, base::Json(outs), files);
      done = outs;
    }
    res.audio.insert(res.audio.end(), done.begin(), done.end());
  }
  report(in, "audio", 1, 0);
  return {};
}

// The subtitles and chapters: from the checkpoint when it has them, else made.
base::Result<void> extrasStage(const base::Context& ctx, const PassInput& in, Checkpoint& cp, PassResult& res) {
  base::Json v;
  bool loaded = false;
  if (loadStage(cp, "subs", v)) {
    try {
      res.subs = listOf<SubTarget>(v, "Subs");
      res.chapters = listOf<Chapter>(v, "Chapters");
      auto w = listOf<std::string>(v, "Warnings");
      res.warnings.insert(res.warnings.end(), w.begin(), w.end());
      loaded = true;
    } catch (const std::exception&) {
      res.subs.clear();
      // Both lists go, as the exception may come after one or both were filled.
      res.chapters.clear();
    }
  }
  if (!loaded) {
    report(in, "subs", 0, 0);
    // The analysis is optional, and null stands for its absence.
    auto r = runSubtitles(ctx, in.source, in.probe, in.analysis ? &*in.analysis : nullptr, in.dir, in.choice);
    if (!r) return std::unexpected(r.error());
    res.subs = r->subs;
    res.chapters = chapters(in.probe);
    // Subtitle files alone are recorded; the chapters live in the stored value and have no file to
    // check.
    std::vector<std::string> files;
    for (const auto& s : r->subs) files.push_back(s.file);
    base::Json value = base::Json::object();
    value["Subs"] = res.subs;
    value["Chapters"] = res.chapters;
    value["Warnings"] = r->warnings;
    save(cp, "subs", value, files);
    res.warnings.insert(res.warnings.end(), r->warnings.begin(), r->warnings.end());
  }
  report(in, "subs", 1, 0);
  return {};
}

}  // namespace pass_impl

base::Result<PassResult> runPass(const base::Context& ctx, const PassInput& in) {
  const auto passes = norm::passes(in.profile);
  // The index counts from 0 and the message from 1, so index 2 of two passes reads "pass 3 does
  // not exist".
  if (in.pass < 0 || in.pass >= int64_t(passes.size())) return base::failf("pass {} does not exist", in.pass + 1);
  const Pass& pass = passes[size_t(in.pass)];

  // Has to come before the folder check, because it creates the folder.
  Checkpoint cp = openCheckpoint(in);
  {
    struct stat st {};
    if (::stat(in.dir.c_str(), &st) != 0) return std::unexpected(base::errnoError("stat " + in.dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(base::ErrorKind::IO, "stat " + in.dir + ": not a directory");
  }
  PassResult res;

  // An error returned from here on loses the result in memory but not the checkpoint, so stages
  // already saved are picked up by the next run.
  if (pass.original)
    if (auto r = pass_impl::originalStage(ctx, in, cp, res); !r) return std::unexpected(r.error());

  if (!pass.audio.empty())
    if (auto r = pass_impl::audioStage(ctx, in, pass, cp, res); !r) return std::unexpected(r.error());

  if (pass.extras)
    if (auto r = pass_impl::extrasStage(ctx, in, cp, res); !r) return std::unexpected(r.error());
  return res;
}

}  // namespace brindel::norm
