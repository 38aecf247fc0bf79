#include "norm/pass.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/digest.h"
#include "base/jsonvalue.h"
#include "norm/verify.h"

namespace brindel::norm {

void to_json(base::Json& j, const AudioFailure& f) {
  j = base::Json::object();
  j["track"] = f.Track;
  j["message"] = f.Message;
  if (!f.Code.empty()) j["code"] = f.Code;
}

void from_json(const base::Json& j, AudioFailure& f) {
  f = {};
  base::readMember(j, "track", f.Track);
  base::readMember(j, "message", f.Message);
  base::readMember(j, "code", f.Code);
}

void to_json(base::Json& j, const PassResult& r) {
  j = base::Json::object();
  j["Video"] = r.Video;
  j["Audio"] = r.Audio;
  j["Subs"] = r.Subs;
  if (r.Trick) j["Trick"] = *r.Trick;
  j["TrickFile"] = r.TrickFile;
  j["Chapters"] = r.Chapters;
  j["Original"] = r.Original;
  j["Warnings"] = r.Warnings;
  j["AudioFailed"] = r.AudioFailed;
}

void from_json(const base::Json& j, PassResult& r) {
  r = {};
  auto list = [&j](const char* key, auto& out) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) it->get_to(out);
  };
  list("Video", r.Video);
  list("Audio", r.Audio);
  list("Subs", r.Subs);
  if (auto it = j.find("Trick"); it != j.end() && it->is_object()) r.Trick = it->get<TrickMeta>();
  base::readMember(j, "TrickFile", r.TrickFile);
  list("Chapters", r.Chapters);
  list("Original", r.Original);
  list("Warnings", r.Warnings);
  list("AudioFailed", r.AudioFailed);
}

std::string passKey(const PassInput& in) {
  int64_t size = 0, mtime = 0;
  struct stat st {};
  if (::stat(in.Source.c_str(), &st) == 0) {
    size = st.st_size;
    mtime = st.st_mtim.tv_sec;
  }
  const auto passes = Passes(in.Profile);
  Pass pass;
  if (in.Pass >= 0 && in.Pass < int64_t(passes.size())) pass = passes[size_t(in.Pass)];
  base::Json key = base::Json::array();
  key.push_back(in.Source);
  key.push_back(size);
  key.push_back(mtime);
  key.push_back(in.Profile);
  key.push_back(pass);
  key.push_back(in.Pass);
  key.push_back(in.Analysis ? base::Json(*in.Analysis) : base::Json(nullptr));
  key.push_back(true);
  key.push_back(in.Caps ? in.Caps->FFmpeg : std::string());
  return base::sha256Hex(base::dumpJSON(key));
}

checkpoint openCheckpoint(const PassInput& in) {
  checkpoint c;
  c.path = (std::filesystem::path(in.Dir) / "checkpoint.json").string();
  c.Key = passKey(in);
  if (auto text = base::readFile(c.path)) {
    auto j = base::parseJSON(*text);
    std::string key;
    if (j && j->is_object() && base::readMember(*j, "key", key) && key == c.Key) {
      if (const base::Json* s = base::findMember(*j, "stages"); s && s->is_object()) c.Stages = *s;
      if (const base::Json* f = base::findMember(*j, "files"); f && f->is_object()) {
        for (const auto& [stage, list] : f->items()) {
          std::vector<std::string> files;
          if (base::readValue(list, files)) c.Files[stage] = std::move(files);
        }
      }
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(in.Dir, ec);
  return c;
}

bool loadStage(const checkpoint& c, const std::string& stage, base::Json& value) {
  auto it = c.Stages.find(stage);
  if (it == c.Stages.end()) return false;
  if (auto f = c.Files.find(stage); f != c.Files.end()) {
    for (const std::string& file : f->second) {
      std::error_code ec;
      auto size = std::filesystem::file_size(file, ec);
      if (ec || size == 0) return false;
    }
  }
  value = *it;
  return true;
}

void save(checkpoint& c, const std::string& stage, const base::Json& value, const std::vector<std::string>& files) {
  c.Stages[stage] = value;
  c.Files[stage] = files;
  base::Json j = base::Json::object();
  j["key"] = c.Key;
  j["stages"] = c.Stages;
  base::Json fl = base::Json::object();
  for (const auto& [s, list] : c.Files) fl[s] = list;
  j["files"] = std::move(fl);
  (void)base::writeFileAtomic(c.path, base::dumpJSON(j));
}

base::Result<void> wholeAudio(const std::vector<AudioTarget>& targets, double seconds) {
  for (const AudioTarget& t : targets) {
    if (auto r = IndexWhole(t.File, seconds); !r) return std::unexpected(r.error());
  }
  return {};
}

namespace pass_impl {

void report(const PassInput& in, const std::string& stage, double fraction, double speed) {
  if (in.Progress) in.Progress(stage, fraction, speed);
}

template <class T>
std::vector<T> listOf(const base::Json& obj, const char* key) {
  const base::Json* v = base::findMember(obj, key);
  if (!v || !v->is_array()) return {};
  return v->get<std::vector<T>>();
}

}  // namespace pass_impl

base::Result<PassResult> RunPass(const base::Context& ctx, const PassInput& in) {
  namespace fs = std::filesystem;
  const auto passes = Passes(in.Profile);
  if (in.Pass < 0 || in.Pass >= int64_t(passes.size())) return base::failf("pass {} does not exist", in.Pass + 1);
  const Pass& pass = passes[size_t(in.Pass)];

  checkpoint cp = openCheckpoint(in);
  {
    struct stat st {};
    if (::stat(in.Dir.c_str(), &st) != 0) return std::unexpected(base::errnoError("stat " + in.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return base::fail(base::ErrorKind::IO, "stat " + in.Dir + ": not a directory");
  }
  PassResult res;

  if (pass.Original) {
    base::Json v;
    bool loaded = false;
    if (loadStage(cp, "original", v)) {
      try {
        res.Original = pass_impl::listOf<OriginalTarget>(v, "Original");
        auto w = pass_impl::listOf<std::string>(v, "Warnings");
        res.Warnings.insert(res.Warnings.end(), w.begin(), w.end());
        loaded = true;
      } catch (const std::exception&) {
        res.Original.clear();
      }
    }
    if (!loaded) {
      pass_impl::report(in, "original", 0, 0);
      auto r = RunOriginal(ctx, in.Source, in.Probe, in.Dir);
      if (!r) return std::unexpected(r.error());
      std::vector<std::string> files;
      for (const auto& t : r->Targets) files.push_back(t.File);
      base::Json value = base::Json::object();
      value["Original"] = r->Targets;
      value["Warnings"] = r->Warnings;
      save(cp, "original", value, files);
      res.Original = r->Targets;
      res.Warnings.insert(res.Warnings.end(), r->Warnings.begin(), r->Warnings.end());
    }
    pass_impl::report(in, "original", 1, 0);
  }

  if (!pass.Audio.empty()) {
    AudioInput ai{in.Source, in.Probe, pass.Audio, in.Profile.Loudness, in.Caps, in.Dir};
    std::vector<int64_t> order;
    std::map<int64_t, std::vector<AudioTarget>> byTrack;
    for (AudioTarget& t : PlanAudio(ai)) {
      if (in.Skip && in.Skip(t)) continue;
      if (!byTrack.contains(t.Track)) order.push_back(t.Track);
      byTrack[t.Track].push_back(std::move(t));
    }
    const double n = double(order.size());
    bool started = false;
    for (size_t j = 0; j < order.size(); ++j) {
      const int64_t t = order[j];
      std::vector<AudioTarget>& outs = byTrack[t];
      const std::string stage = fmt::format("audio-{}", t);
      std::vector<AudioTarget> done;
      if (!load(cp, stage, done)) {
        if (!started) pass_impl::report(in, "audio", 0, 0);
        started = true;
        FractionFn fn;
        if (in.Progress) {
          fn = [&in, j, n](double f, double speed) { in.Progress("audio", (f + double(j)) / n, speed); };
        }
        auto r = RunAudio(ctx, outs, fn, ai);
        if (r) r = wholeAudio(outs, in.Probe.Duration());
        if (!r) {
          if (ctx.done()) return std::unexpected(*ctx.err());
          for (const AudioTarget& o : outs) {
            std::error_code ec;
            fs::remove(o.File, ec);
          }
          const AudioTarget& first = outs.front();
          std::string who = first.Lang;
          if (!first.Title.empty()) who += ", " + first.Title;
          res.AudioFailed.push_back({t, fmt::format("audio track {} ({}): {}", t + 1, who, r.error().message()),
                                     fmt::format("audio_track:{}:{}:{}", t + 1, first.Lang, r.error().message())});
          continue;
        }
        std::vector<std::string> files;
        for (const AudioTarget& o : outs) files.push_back(o.File);
        save(cp, stage, base::Json(outs), files);
        done = outs;
      }
      res.Audio.insert(res.Audio.end(), done.begin(), done.end());
    }
    pass_impl::report(in, "audio", 1, 0);
  }

  if (pass.Extras) {
    base::Json v;
    bool loaded = false;
    if (loadStage(cp, "subs", v)) {
      try {
        res.Subs = pass_impl::listOf<SubTarget>(v, "Subs");
        res.Chapters = pass_impl::listOf<Chapter>(v, "Chapters");
        auto w = pass_impl::listOf<std::string>(v, "Warnings");
        res.Warnings.insert(res.Warnings.end(), w.begin(), w.end());
        loaded = true;
      } catch (const std::exception&) {
        res.Subs.clear();
        res.Chapters.clear();
      }
    }
    if (!loaded) {
      pass_impl::report(in, "subs", 0, 0);
      auto r = RunSubtitles(ctx, in.Source, in.Probe, in.Analysis ? &*in.Analysis : nullptr, in.Dir, in.Choice);
      if (!r) return std::unexpected(r.error());
      res.Subs = r->Subs;
      res.Chapters = Chapters(in.Probe);
      std::vector<std::string> files;
      for (const auto& s : r->Subs) files.push_back(s.File);
      base::Json value = base::Json::object();
      value["Subs"] = res.Subs;
      value["Chapters"] = res.Chapters;
      value["Warnings"] = r->Warnings;
      save(cp, "subs", value, files);
      res.Warnings.insert(res.Warnings.end(), r->Warnings.begin(), r->Warnings.end());
    }
    pass_impl::report(in, "subs", 1, 0);
  }
  return res;
}

}  // namespace brindel::norm
