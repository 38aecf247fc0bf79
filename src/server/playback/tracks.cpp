// The second half of buildPlan: audio groups, the default audio track, track names and the
// subtitle tracks.
#include "server/playback/tracks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/playback/detail/choices.h"
#include "server/playback/medialabels.h"
#include "server/playback/plan.h"

namespace brindel::server {

namespace {
constexpr base::Fields kSubTrack{
    base::field("stem_id", &SubTrack::stemID),
    base::field("kind", &SubTrack::kind),
    base::field("lang", &SubTrack::lang),
    base::field("name", &SubTrack::name),
    base::field("label", &SubTrack::label),
    base::omitEmpty("commentary", &SubTrack::commentary),
    base::omitEmpty("forced", &SubTrack::forced),
    base::omitEmpty("sdh", &SubTrack::sdh),
    base::field("url", &SubTrack::url),
    base::omitEmpty("hls", &SubTrack::hls),
    base::omitEmpty("default", &SubTrack::isDefault),
    base::omitEmpty("vtt_of", &SubTrack::vttOf),
    base::omitEmpty("for_audio", &SubTrack::forAudio)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SubTrack& t) { kSubTrack.write(j, t); }

std::string audioGroup(std::string_view codec) {
  if (codec.starts_with("mp4a")) return "aac";
  if (codec == "ec-3" || codec == "ac-3" || codec == "mlpa" || codec.starts_with("dts")) return "ec3";
  if (codec == "opus") return "opus";
  return std::string(codec);
}

namespace tracks_detail {

// Groups hold pointers into the stems and direct records of one buildPlan call; the chosen
// ones are copied into the plan.
using GroupMap = std::map<std::string, std::vector<const StemRow*>>;

bool homeSound(std::string_view codec) { return codec == "mlpa" || codec.starts_with("dts"); }

std::set<std::string> langsOf(const std::vector<const StemRow*>& list) {
  std::set<std::string> out;
  for (const StemRow* s : list) out.insert(s->lang);
  return out;
}

std::vector<StemRow> copied(const std::vector<const StemRow*>& list) {
  std::vector<StemRow> out;
  out.reserve(list.size());
  for (const StemRow* s : list) out.push_back(*s);
  return out;
}

void byTrack(std::vector<const StemRow*>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const StemRow* a, const StemRow* b) { return a->info.track < b->info.track; });
}

// The second, third … occurrence of a name becomes "name (2)", "name (3)" ….
void distinctNames(std::vector<AudioTrack>& tracks) {
  std::map<std::string, int> seen;
  for (AudioTrack& t : tracks) {
    const int n = ++seen[t.name];
    if (n > 1) t.name = fmt::format("{} ({})", t.name, n);
  }
}

// Within one name, the source pairs (external file, track) are numbered in the order they
// first appear; the tracks of a pair numbered above 1 get "name (n)".
void distinctPerSource(std::vector<SubTrack>& subs, const std::vector<StemRow>& stems) {
  std::map<std::string, std::vector<std::string>> pairs;
  std::vector<std::string> names;
  for (const SubTrack& t : subs) names.push_back(t.name);
  for (size_t i = 0; i < subs.size(); i++) {
    const std::string pair = fmt::format("{}/{}", stems[i].extSub, stems[i].info.track);
    auto& list = pairs[names[i]];
    auto at = std::find(list.begin(), list.end(), pair);
    if (at == list.end()) at = list.insert(list.end(), pair);
    const auto n = at - list.begin() + 1;
    if (n > 1) subs[i].name = fmt::format("{} ({})", names[i], n);
  }
}

// Step 1 to 4: the audio renditions sorted into groups and light groups.
void sortAudio(PlayPlan& p, const std::vector<StemRow>& stems, const std::vector<StemRow>& directAudio,
               const ClientCaps& caps, GroupMap& groups, GroupMap& lights) {
  std::vector<const StemRow*> eac3;  // E-AC-3 conversions, offered only to fill the "ec3" group
  auto sort = [&](const StemRow& s) {
    if (s.id <= -5000) {
      eac3.push_back(&s);
      return;
    }
    if (s.info.night || s.kind != "audio" || s.origin == "offline") return;
    if (homeSound(s.codec) && !caps.takesAudio(s.codec)) return;
    std::string g = audioGroup(s.codec);
    if (s.info.audio && s.info.audio->light) {
      lights[g].push_back(&s);
    } else if (p.direct || g == "aac") {
      // Stored renditions in other codecs than AAC are never offered.
      groups[g].push_back(&s);
    }
  };
  for (const StemRow& s : stems) sort(s);
  for (const StemRow& s : directAudio) sort(s);

  if (caps.surround && caps.takesAudio("ec-3")) {
    auto& ec3 = groups["ec3"];
    for (const StemRow* e : eac3) {
      const bool have =
          std::any_of(ec3.begin(), ec3.end(), [&](const StemRow* r) { return r->info.track == e->info.track; });
      if (!have) ec3.push_back(e);
    }
    byTrack(ec3);
  }
  if (caps.stereoOnly) {
    for (auto& [g, list] : groups) {
      std::vector<const StemRow*> stereo;
      for (const StemRow* r : list)
        if (r->channels <= 2) stereo.push_back(r);
      if (!stereo.empty()) list = std::move(stereo);
    }
  }
  const bool passOn = caps.pass || std::any_of(caps.audio.begin(), caps.audio.end(), [](const std::string& a) {
                        return a == "mlpa" || a.starts_with("dts");
                      });
  if (auto ec3 = groups.find("ec3"); passOn && ec3 != groups.end() && !ec3->second.empty()) {
    const std::set<std::string> have = langsOf(ec3->second);
    for (const StemRow* r : groups["aac"])
      if (!have.contains(r->lang)) ec3->second.push_back(r);
    byTrack(ec3->second);
  }
}

// Step 5: the group of the player's entry with the best score.
void chooseGroup(PlayPlan& p, const ClientCaps& caps, const GroupMap& groups) {
  const std::vector<std::string> entries = caps.audio.empty() ? std::vector<std::string>{"mp4a"} : caps.audio;
  int64_t best = -1;
  const std::vector<const StemRow*>* chosen = nullptr;
  for (size_t l = 0; l < entries.size(); l++) {
    const std::string g = audioGroup(entries[l]);
    auto it = groups.find(g);
    if (it == groups.end() || it->second.empty()) continue;
    const auto onTheFly = std::count_if(it->second.begin(), it->second.end(),
                                        [](const StemRow* r) { return r->id >= -4999 && r->id <= -3000; });
    const int64_t score = 100 * static_cast<int64_t>(langsOf(it->second).size()) - static_cast<int64_t>(l) - 10 * onTheFly;
    if (score > best) {
      best = score;
      p.group = g;
      chosen = &it->second;
    }
  }
  if (chosen) p.audios = copied(*chosen);
}

// Step 8: the index of the default audio track (-1 for none) and the language the user's
// list matched.
std::pair<int, std::string> defaultAudio(const std::vector<StemRow>& audios, const std::vector<bool>& comm,
                                         const User* user, const TrackChoice& saved, const ClientCaps& caps) {
  int def = -1;
  std::string matched;
  auto first = [&](auto pred) {
    for (size_t i = 0; i < audios.size(); i++)
      if (!comm[i] && pred(audios[i])) return static_cast<int>(i);
    return -1;
  };
  if (user) {
    for (const std::string& l : user->audioLangs) {
      def = first([&](const StemRow& r) { return lang::match(r.lang, l) == 2 || r.lang == "zxx"; });
      if (def < 0) def = first([&](const StemRow& r) { return lang::match(r.lang, l) == 1; });
      if (def >= 0) {
        matched = l;
        break;
      }
    }
  }
  if (saved.audio && !saved.audio->empty()) {
    if (int i = first([&](const StemRow& r) { return r.lang == *saved.audio; }); i >= 0) def = i;
  }
  if (def < 0) def = first([](const StemRow& r) { return r.info.isDefault; });
  if (def < 0) def = first([](const StemRow&) { return true; });
  if (def < 0 && !audios.empty()) def = 0;
  if (def < 0) return {def, matched};

  const std::string lang = audios[def].lang;
  for (size_t i = 0; i < audios.size(); i++) {
    const StemRow& r = audios[i];
    if (r.kind != "audio" || r.lang != lang || comm[i]) continue;
    if (caps.surround) {
      if (r.channels > audios[def].channels) def = static_cast<int>(i);
    } else if (r.channels == 2) {
      def = static_cast<int>(i);
      break;
    }
  }
  return {def, matched};
}

// The light twin only when there is a chosen group and it covers every language of that
// group: a player that takes none of the groups is not sent light AAC either.
void chooseLight(PlayPlan& p, const GroupMap& lights) {
  const std::vector<const StemRow*>* light = nullptr;
  if (auto it = lights.find(p.group); !p.group.empty() && it != lights.end() && !it->second.empty())
    light = &it->second;
  else if (auto aac = lights.find("aac"); aac != lights.end())
    light = &aac->second;
  if (light && !p.audios.empty()) {
    const std::set<std::string> have = langsOf(*light);
    if (std::all_of(p.audios.begin(), p.audios.end(), [&](const StemRow& r) { return have.contains(r.lang); }))
      p.light = copied(*light);
  }
}

// Which of the plan's audio tracks are commentaries, and the flags they were read from.
std::vector<bool> commentaries(App& app, const PlanSeams* seams, int64_t media, const PlayPlan& p,
                               CommentaryFlags& flags) {
  if (seams && seams->commentariesOf) flags = seams->commentariesOf(app, media);
  std::vector<bool> comm;
  for (const StemRow& r : p.audios) {
    bool c = false;
    if (seams && seams->audioCommentary) {
      c = seams->audioCommentary(flags, r);
    } else if (auto f = flags.audio.find(r.info.track); f != flags.audio.end()) {
      c = f->second;
    }
    comm.push_back(c);
  }
  return comm;
}

// The audio tracks as the player lists them: names, commentary, default and the kept format.
void describeAudio(App& app, PlayPlan& p, int64_t media, const std::vector<bool>& comm, int def, const std::string& ui) {
  std::map<int, std::string> formats;
  if (!p.audios.empty()) formats = soundFormats(app, media);
  for (size_t i = 0; i < p.audios.size(); i++) {
    const StemRow& r = p.audios[i];
    AudioTrack t;
    t.stemID = r.id;
    t.lang = r.lang;
    t.channels = r.channels;
    t.codec = r.codec;
    t.commentary = comm[i];
    t.label = lang::name(r.lang, ui);
    t.name = t.label + (t.commentary ? " (commentary)" : "") + " " + channelLayout(r.channels);
    t.track = r.info.track;
    t.isDefault = static_cast<int>(i) == def;
    if (auto f = formats.find(t.track); f != formats.end()) t.format = f->second;
    t.kept = !t.format.empty() && !r.info.audio && !r.codec.starts_with("mp4a") && r.codec != "opus";
    p.audioInfo.push_back(std::move(t));
  }
  distinctNames(p.audioInfo);
}

// The light renditions, named and defaulted as the main rendition of the same track.
void describeLight(PlayPlan& p) {
  for (const StemRow& r : p.light) {
    AudioTrack t;
    t.stemID = r.id;
    t.lang = r.lang;
    t.channels = r.channels;
    t.codec = r.codec;
    t.track = r.info.track;
    t.name = lang::name(r.lang, "");
    // The name and default of the main rendition of the same track: the last stereo one,
    // else the first.
    int first = -1, lastStereo = -1;
    for (size_t i = 0; i < p.audios.size(); i++) {
      const StemRow& a = p.audios[i];
      if (a.kind != "audio" || a.lang != r.lang || a.info.track != r.info.track) continue;
      if (first < 0) first = static_cast<int>(i);
      if (a.channels == 2) lastStereo = static_cast<int>(i);
    }
    const int same = lastStereo >= 0 ? lastStereo : first;
    if (same >= 0) {
      t.name = p.audioInfo[same].name;
      t.isDefault = p.audioInfo[same].isDefault;
    }
    p.lightInfo.push_back(std::move(t));
  }
}

// The subtitle tracks as the player lists them.
void describeSubs(PlayPlan& p, const CommentaryFlags& flags, std::string_view token, const std::string& ui) {
  // The WebVTT stem of each source track. Keyed by the source pair, so that the track 0 of
  // one external file never names the WebVTT of another file's track 0.
  std::map<std::pair<int64_t, int>, int64_t> vttOf;
  for (const StemRow& s : p.subs)
    if (s.codec == "vtt") vttOf[{s.extSub, s.info.track}] = s.id;
  int vtt = 0;
  for (const StemRow& s : p.subs) {
    SubTrack t;
    t.stemID = s.id;
    t.kind = s.codec;
    t.lang = s.lang;
    t.forced = s.info.forced;
    t.sdh = s.info.sdh;
    t.url = fmt::format("/s/{}/{}", token, s.id);
    t.label = lang::name(s.lang, ui);
    t.name = t.label + (t.forced ? " (forced)" : "") + (t.sdh ? " (SDH)" : "");
    if (s.extSub > 0) {
      auto f = flags.external.find(s.extSub);
      t.commentary = f != flags.external.end() ? f->second : s.info.forAudio > 0;
    } else if (s.origin == "source") {
      auto f = flags.source.find(s.info.track);
      t.commentary = f != flags.source.end() && f->second;
    }
    if (t.commentary) t.name += " (commentary)";
    t.forAudio = s.info.forAudio > 0;
    if (t.kind == "ass") {
      if (auto v = vttOf.find({s.extSub, s.info.track}); v != vttOf.end()) t.vttOf = v->second;
    } else if (t.kind == "img") {
      t.name += " (image)";
    } else if (t.kind == "vtt") {
      t.hls = ++vtt;
    }
    p.subInfo.push_back(std::move(t));
  }
  distinctPerSource(p.subInfo, p.subs);
}

}  // namespace tracks_detail

void planTracks(App& app, PlayPlan& p, int64_t media, const std::vector<StemRow>& stems,
                const std::vector<StemRow>& directAudio, const User* user, std::string_view token,
                const ClientCaps& caps) {
  using namespace tracks_detail;
  const PlanSeams* seams = app.play ? app.play->planning.get() : nullptr;

  GroupMap groups, lights;
  sortAudio(p, stems, directAudio, caps, groups, lights);
  chooseGroup(p, caps, groups);

  chooseLight(p, lights);

  CommentaryFlags flags;
  const std::vector<bool> comm = commentaries(app, seams, media, p, flags);

  const TrackChoice saved = trackChoiceOf(app, user, media);
  const auto [def, matched] = defaultAudio(p.audios, comm, user, saved, caps);

  const std::string ui = user ? lang::base(user->uiLang) : "en";
  describeAudio(app, p, media, comm, def, ui);

  describeLight(p);

  describeSubs(p, flags, token, ui);

  std::string follow = def >= 0 ? p.audios[def].lang : "";
  bool noSpeech = false;
  if (follow == "zxx") {
    follow = matched;
    noSpeech = true;
  }
  chooseDefaultSub(p.subInfo, user, follow, noSpeech);
  if (saved.sub) keepSubChoice(p.subInfo, saved);
}

}  // namespace brindel::server
