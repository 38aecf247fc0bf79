// The second half of buildPlan: audio groups, the default audio track, track names and the
// subtitle tracks.
#include "server/playback/detail/tracks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "lang/lang.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/playback/detail/choices.h"
#include "server/playback/labels.h"
#include "server/playback/plan.h"

namespace brindel::server {

void to_json(nlohmann::ordered_json& j, const SubTrack& t) {
  j = nlohmann::ordered_json::object();
  j["stem_id"] = t.StemID;
  j["kind"] = t.Kind;
  j["lang"] = t.Lang;
  j["name"] = t.Name;
  j["label"] = t.Label;
  if (t.Commentary) j["commentary"] = true;
  if (t.Forced) j["forced"] = true;
  if (t.SDH) j["sdh"] = true;
  j["url"] = t.URL;
  if (t.HLS != 0) j["hls"] = t.HLS;
  if (t.Default) j["default"] = true;
  if (t.VTTOf != 0) j["vtt_of"] = t.VTTOf;
  if (t.ForAudio) j["for_audio"] = true;
}

std::string audioGroup(std::string_view codec) {
  if (codec.starts_with("mp4a")) return "aac";
  if (codec == "ec-3" || codec == "ac-3" || codec == "mlpa" || codec.starts_with("dts")) return "ec3";
  if (codec == "opus") return "opus";
  return std::string(codec);
}

namespace tracks_detail {

// Groups hold pointers into the stems and direct records of one buildPlan call; the chosen
// ones are copied into the plan.
using groupMap = std::map<std::string, std::vector<const stemRow*>>;

bool homeSound(std::string_view codec) { return codec == "mlpa" || codec.starts_with("dts"); }

std::set<std::string> langsOf(const std::vector<const stemRow*>& list) {
  std::set<std::string> out;
  for (const stemRow* s : list) out.insert(s->Lang);
  return out;
}

std::vector<stemRow> copied(const std::vector<const stemRow*>& list) {
  std::vector<stemRow> out;
  out.reserve(list.size());
  for (const stemRow* s : list) out.push_back(*s);
  return out;
}

void byTrack(std::vector<const stemRow*>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const stemRow* a, const stemRow* b) { return a->Info.Track < b->Info.Track; });
}

// The second, third … occurrence of a name becomes "name (2)", "name (3)" ….
void distinctNames(std::vector<AudioTrack>& tracks) {
  std::map<std::string, int> seen;
  for (AudioTrack& t : tracks) {
    const int n = ++seen[t.Name];
    if (n > 1) t.Name = fmt::format("{} ({})", t.Name, n);
  }
}

// Within one name, the source pairs (external file, track) are numbered in the order they
// first appear; the tracks of a pair numbered above 1 get "name (n)".
void distinctPerSource(std::vector<SubTrack>& subs, const std::vector<stemRow>& stems) {
  std::map<std::string, std::vector<std::string>> pairs;
  std::vector<std::string> names;
  for (const SubTrack& t : subs) names.push_back(t.Name);
  for (size_t i = 0; i < subs.size(); i++) {
    const std::string pair = fmt::format("{}/{}", stems[i].ExtSub, stems[i].Info.Track);
    auto& list = pairs[names[i]];
    auto at = std::find(list.begin(), list.end(), pair);
    if (at == list.end()) at = list.insert(list.end(), pair);
    const auto n = at - list.begin() + 1;
    if (n > 1) subs[i].Name = fmt::format("{} ({})", names[i], n);
  }
}

// Step 1 to 4: the audio renditions sorted into groups and light groups.
void sortAudio(playPlan& p, const std::vector<stemRow>& stems, const std::vector<stemRow>& directAudio,
               const clientCaps& caps, groupMap& groups, groupMap& lights) {
  std::vector<const stemRow*> eac3;  // E-AC-3 conversions, offered only to fill the "ec3" group
  auto sort = [&](const stemRow& s) {
    if (s.ID <= -5000) {
      eac3.push_back(&s);
      return;
    }
    if (s.Info.Night || s.Kind != "audio" || s.Origin == "offline") return;
    if (homeSound(s.Codec) && !caps.audio(s.Codec)) return;
    std::string g = audioGroup(s.Codec);
    if (s.Info.Audio && s.Info.Audio->Light) {
      lights[g].push_back(&s);
    } else if (p.direct || g == "aac") {
      // Stored renditions in other codecs than AAC are never offered.
      groups[g].push_back(&s);
    }
  };
  for (const stemRow& s : stems) sort(s);
  for (const stemRow& s : directAudio) sort(s);

  if (caps.Surround && caps.audio("ec-3")) {
    auto& ec3 = groups["ec3"];
    for (const stemRow* e : eac3) {
      const bool have =
          std::any_of(ec3.begin(), ec3.end(), [&](const stemRow* r) { return r->Info.Track == e->Info.Track; });
      if (!have) ec3.push_back(e);
    }
    byTrack(ec3);
  }
  if (caps.StereoOnly) {
    for (auto& [g, list] : groups) {
      std::vector<const stemRow*> stereo;
      for (const stemRow* r : list)
        if (r->Channels <= 2) stereo.push_back(r);
      if (!stereo.empty()) list = std::move(stereo);
    }
  }
  const bool passOn = caps.Pass || std::any_of(caps.Audio.begin(), caps.Audio.end(), [](const std::string& a) {
                        return a == "mlpa" || a.starts_with("dts");
                      });
  if (auto ec3 = groups.find("ec3"); passOn && ec3 != groups.end() && !ec3->second.empty()) {
    const std::set<std::string> have = langsOf(ec3->second);
    for (const stemRow* r : groups["aac"])
      if (!have.contains(r->Lang)) ec3->second.push_back(r);
    byTrack(ec3->second);
  }
}

// Step 5: the group of the player's entry with the best score.
void chooseGroup(playPlan& p, const clientCaps& caps, const groupMap& groups) {
  const std::vector<std::string> entries = caps.Audio.empty() ? std::vector<std::string>{"mp4a"} : caps.Audio;
  int64_t best = -1;
  const std::vector<const stemRow*>* chosen = nullptr;
  for (size_t l = 0; l < entries.size(); l++) {
    const std::string g = audioGroup(entries[l]);
    auto it = groups.find(g);
    if (it == groups.end() || it->second.empty()) continue;
    const auto onTheFly = std::count_if(it->second.begin(), it->second.end(),
                                        [](const stemRow* r) { return r->ID >= -4999 && r->ID <= -3000; });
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
std::pair<int, std::string> defaultAudio(const std::vector<stemRow>& audios, const std::vector<bool>& comm,
                                         const User* user, const trackChoice& saved, const clientCaps& caps) {
  int def = -1;
  std::string matched;
  auto first = [&](auto pred) {
    for (size_t i = 0; i < audios.size(); i++)
      if (!comm[i] && pred(audios[i])) return static_cast<int>(i);
    return -1;
  };
  if (user) {
    for (const std::string& l : user->AudioLangs) {
      def = first([&](const stemRow& r) { return lang::Match(r.Lang, l) == 2 || r.Lang == "zxx"; });
      if (def < 0) def = first([&](const stemRow& r) { return lang::Match(r.Lang, l) == 1; });
      if (def >= 0) {
        matched = l;
        break;
      }
    }
  }
  if (saved.Audio && !saved.Audio->empty()) {
    if (int i = first([&](const stemRow& r) { return r.Lang == *saved.Audio; }); i >= 0) def = i;
  }
  if (def < 0) def = first([](const stemRow& r) { return r.Info.Default; });
  if (def < 0) def = first([](const stemRow&) { return true; });
  if (def < 0 && !audios.empty()) def = 0;
  if (def < 0) return {def, matched};

  const std::string lang = audios[def].Lang;
  for (size_t i = 0; i < audios.size(); i++) {
    const stemRow& r = audios[i];
    if (r.Kind != "audio" || r.Lang != lang || comm[i]) continue;
    if (caps.Surround) {
      if (r.Channels > audios[def].Channels) def = static_cast<int>(i);
    } else if (r.Channels == 2) {
      def = static_cast<int>(i);
      break;
    }
  }
  return {def, matched};
}

}  // namespace tracks_detail

void planTracks(App& app, playPlan& p, int64_t media, const std::vector<stemRow>& stems,
                const std::vector<stemRow>& directAudio, const User* user, std::string_view token,
                const clientCaps& caps) {
  using namespace tracks_detail;
  const planSeams* seams = app.play ? app.play->planning.get() : nullptr;

  groupMap groups, lights;
  sortAudio(p, stems, directAudio, caps, groups, lights);
  chooseGroup(p, caps, groups);

  // The light twin only when there is a chosen group and it covers every language of that
  // group: a player that takes none of the groups is not sent light AAC either.
  const std::vector<const stemRow*>* light = nullptr;
  if (auto it = lights.find(p.group); !p.group.empty() && it != lights.end() && !it->second.empty())
    light = &it->second;
  else if (auto aac = lights.find("aac"); aac != lights.end())
    light = &aac->second;
  if (light && !p.audios.empty()) {
    const std::set<std::string> have = langsOf(*light);
    if (std::all_of(p.audios.begin(), p.audios.end(), [&](const stemRow& r) { return have.contains(r.Lang); }))
      p.light = copied(*light);
  }

  commentaryFlags flags;
  if (seams && seams->commentariesOf) flags = seams->commentariesOf(app, media);
  std::vector<bool> comm;
  for (const stemRow& r : p.audios) {
    bool c = false;
    if (seams && seams->audioCommentary) {
      c = seams->audioCommentary(flags, r);
    } else if (auto f = flags.audio.find(r.Info.Track); f != flags.audio.end()) {
      c = f->second;
    }
    comm.push_back(c);
  }

  const trackChoice saved = trackChoiceOf(app, user, media);
  const auto [def, matched] = defaultAudio(p.audios, comm, user, saved, caps);

  const std::string ui = user ? lang::Base(user->UILang) : "en";
  std::map<int, std::string> formats;
  if (!p.audios.empty()) formats = soundFormats(app, media);
  for (size_t i = 0; i < p.audios.size(); i++) {
    const stemRow& r = p.audios[i];
    AudioTrack t;
    t.StemID = r.ID;
    t.Lang = r.Lang;
    t.Channels = r.Channels;
    t.Codec = r.Codec;
    t.Commentary = comm[i];
    t.Label = lang::Name(r.Lang, ui);
    t.Name = t.Label + (t.Commentary ? " (commentary)" : "") + " " + channelLayout(r.Channels);
    t.Track = r.Info.Track;
    t.Default = static_cast<int>(i) == def;
    if (auto f = formats.find(t.Track); f != formats.end()) t.Format = f->second;
    t.Kept = !t.Format.empty() && !r.Info.Audio && !r.Codec.starts_with("mp4a") && r.Codec != "opus";
    p.audioInfo.push_back(std::move(t));
  }
  distinctNames(p.audioInfo);

  for (const stemRow& r : p.light) {
    AudioTrack t;
    t.StemID = r.ID;
    t.Lang = r.Lang;
    t.Channels = r.Channels;
    t.Codec = r.Codec;
    t.Track = r.Info.Track;
    t.Name = lang::Name(r.Lang, "");
    // The name and default of the main rendition of the same track: the last stereo one,
    // else the first.
    int first = -1, lastStereo = -1;
    for (size_t i = 0; i < p.audios.size(); i++) {
      const stemRow& a = p.audios[i];
      if (a.Kind != "audio" || a.Lang != r.Lang || a.Info.Track != r.Info.Track) continue;
      if (first < 0) first = static_cast<int>(i);
      if (a.Channels == 2) lastStereo = static_cast<int>(i);
    }
    const int same = lastStereo >= 0 ? lastStereo : first;
    if (same >= 0) {
      t.Name = p.audioInfo[same].Name;
      t.Default = p.audioInfo[same].Default;
    }
    p.lightInfo.push_back(std::move(t));
  }

  // The WebVTT stem of each source track. Keyed by the source pair, so that the track 0 of
  // one external file never names the WebVTT of another file's track 0.
  std::map<std::pair<int64_t, int>, int64_t> vttOf;
  for (const stemRow& s : p.subs)
    if (s.Codec == "vtt") vttOf[{s.ExtSub, s.Info.Track}] = s.ID;
  int vtt = 0;
  for (const stemRow& s : p.subs) {
    SubTrack t;
    t.StemID = s.ID;
    t.Kind = s.Codec;
    t.Lang = s.Lang;
    t.Forced = s.Info.Forced;
    t.SDH = s.Info.SDH;
    t.URL = fmt::format("/s/{}/{}", token, s.ID);
    t.Label = lang::Name(s.Lang, ui);
    t.Name = t.Label + (t.Forced ? " (forced)" : "") + (t.SDH ? " (SDH)" : "");
    if (s.ExtSub > 0) {
      auto f = flags.external.find(s.ExtSub);
      t.Commentary = f != flags.external.end() ? f->second : s.Info.ForAudio > 0;
    } else if (s.Origin == "source") {
      auto f = flags.source.find(s.Info.Track);
      t.Commentary = f != flags.source.end() && f->second;
    }
    if (t.Commentary) t.Name += " (commentary)";
    t.ForAudio = s.Info.ForAudio > 0;
    if (t.Kind == "ass") {
      if (auto v = vttOf.find({s.ExtSub, s.Info.Track}); v != vttOf.end()) t.VTTOf = v->second;
    } else if (t.Kind == "img") {
      t.Name += " (image)";
    } else if (t.Kind == "vtt") {
      t.HLS = ++vtt;
    }
    p.subInfo.push_back(std::move(t));
  }
  distinctPerSource(p.subInfo, p.subs);

  std::string follow = def >= 0 ? p.audios[def].Lang : "";
  bool noSpeech = false;
  if (follow == "zxx") {
    follow = matched;
    noSpeech = true;
  }
  chooseDefaultSub(p.subInfo, user, follow, noSpeech);
  if (saved.Sub) keepSubChoice(p.subInfo, saved);
}

}  // namespace brindel::server
