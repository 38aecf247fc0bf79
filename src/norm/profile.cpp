/*
 * Reads, fills in, checks and writes encoding profiles, working on plain values with no shared
 * state. Stored text goes through parseProfile, which decodes the ladder form strictly, reads the
 * same JSON a second time for explicit passes of rungs, folds those into steps and codecs, and
 * then supplies defaults. Wrong types come back as errors that name the member. Range checks are a
 * separate step: parsing does not call validate, so a caller that needs them runs it afterwards.
 * forMedia is applied to the profile in use, since the flag it sets is not written to JSON.
 */
#include "norm/profile.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "base/text.h"

namespace brindel::norm {

using base::Json;

// ---- JSON ----------------------------------------------------------------------------------

namespace {
// Used here for writing only; readStep spells the same keys again for strict reading, so a renamed
// key has to change in both.
constexpr base::Fields kStep{base::field("height", &Step::height), base::field("kbps", &Step::kbps)};
}  // namespace

void to_json(Json& j, const Step& s) { kStep.write(j, s); }

namespace {
constexpr base::Fields kSound{
    base::field("low_kbps", &Sound::low),
    base::field("stereo_kbps", &Sound::stereo),
    base::field("multi_kbps", &Sound::multi),
    base::field("below", &Sound::below)};
}  // namespace

void to_json(Json& j, const Sound& s) { kSound.write(j, s); }

namespace profile_impl {

template <class T>
Json list(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

// Strict member reading: an absent or null member leaves the field as it is, any other
// value must be of the field's type.
std::string where(std::string_view at, std::string_view key) {
  return at.empty() ? std::string(key) : fmt::format("{}.{}", at, key);
}

base::Result<void> wrongType(const std::string& at, const char* what) {
  return base::fail(base::ErrorKind::Invalid, fmt::format("{}: {} expected", at, what));
}

template <class T>
const char* typeWord() {
  // bool has to be tested first because it is an integral type too and would otherwise be
  // described as a whole number.
  if constexpr (std::is_same_v<T, bool>) return "true or false";
  else if constexpr (std::is_integral_v<T>) return "a whole number";
  else if constexpr (std::is_same_v<T, std::string>) return "a text";
  else return "a list of texts";
}

template <class T>
base::Result<void> scalar(const Json& obj, std::string_view key, T& out, std::string_view at) {
  const Json* v = base::findMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!base::readValue(*v, out)) return wrongType(where(at, key), typeWord<T>());
  return {};
}

// A list of objects, each read by fn (a null element reads as a zero record).
template <class T, class Fn>
base::Result<void> objects(const Json& obj, std::string_view key, std::vector<T>& out, std::string_view at, Fn fn) {
  const Json* v = base::findMember(obj, key);
  if (!v || v->is_null()) return {};
  std::string here = where(at, key);
  if (!v->is_array()) return wrongType(here, "a list");
  // Elements gather in a local list, so an error halfway leaves out as it was; a present but empty
  // array does replace it with an empty list.
  std::vector<T> list;
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    std::string ei = fmt::format("{}[{}]", here, i);
    T x{};
    if (!e.is_null()) {
      if (!e.is_object()) return wrongType(ei, "an object");
      // The indexed path goes down to the reader, so a bad height in the third step is reported as
      // "ladder[2].height: a whole number expected".
      if (auto r = fn(e, x, ei); !r) return r;
    }
    list.push_back(std::move(x));
  }
  out = std::move(list);
  return {};
}

base::Result<void> readStep(const Json& e, Step& s, std::string_view at) {
  if (auto r = scalar(e, "height", s.height, at); !r) return r;
  return scalar(e, "kbps", s.kbps, at);
}

// Members left out of a present sound object stay at zero: parseProfile fills in defaults only
// when the whole object is absent or null.
base::Result<void> readSound(const Json& obj, Sound& s, std::string_view at) {
  const Json* v = base::findMember(obj, "sound");
  if (!v || v->is_null()) return {};
  std::string here = where(at, "sound");
  if (!v->is_object()) return wrongType(here, "an object");
  for (auto [key, field] : {std::pair{"low_kbps", &s.low}, std::pair{"stereo_kbps", &s.stereo},
                            std::pair{"multi_kbps", &s.multi}, std::pair{"below", &s.below}})
    if (auto r = scalar(*v, key, *field, here); !r) return r;
  return {};
}

// The rung records of the older form: their own readers, each element an object.
template <class T>
base::Result<void> readRung(const Json& e, T& x, std::string_view) {
  // A wrong shape can make get throw instead of returning an error, so readOlder has to run inside
  // a try block, as it does in parseProfile.
  x = e.get<T>();
  return {};
}

// The older explicit form: passes of rungs, a live list of rungs, audio rungs.
struct OlderPass {
  std::vector<Rung> video;
  std::vector<AudioRung> audio;
  bool original = false;
};
struct OlderForm {
  std::vector<OlderPass> passes;
  std::vector<Rung> live;
  std::vector<AudioRung> audio;
  bool hasSound = false;
};

base::Result<OlderForm> readOlder(const Json& j) {
  OlderForm f;
  if (!j.is_object()) return f;
  auto pass = [](const Json& e, OlderPass& p, std::string_view at) -> base::Result<void> {
    if (auto r = objects(e, "video", p.video, at, readRung<Rung>); !r) return r;
    if (auto r = objects(e, "audio", p.audio, at, readRung<AudioRung>); !r) return r;
    return scalar(e, "original", p.original, at);
  };
  if (auto r = objects(j, "passes", f.passes, "", pass); !r) return base::fail(r.error());
  if (auto r = objects(j, "live", f.live, "", readRung<Rung>); !r) return base::fail(r.error());
  if (auto r = objects(j, "audio", f.audio, "", readRung<AudioRung>); !r) return base::fail(r.error());
  const Json* s = base::findMember(j, "sound");
  // Tells a profile with no sound from one whose sound is all zeros, which Profile alone could not
  // show.
  f.hasSound = s && !s->is_null();
  return f;
}

// Older rungs folded into steps and codecs: per height the largest H.264 rate, else the
// largest HEVC rate brought back to its H.264 equivalent (÷ 0.75). HEVC rungs raise the effort.
void fold(const std::vector<Rung>& rs, std::vector<Step>& steps, std::vector<std::string>& codecs, int64_t& effort) {
  // Rates are collected per height and codec, so several rungs of one height, also from different
  // passes, become one step with the highest rate.
  std::map<int64_t, int64_t> h264, hevc;
  codecs.clear();
  auto note = [&codecs](const char* c) {
    if (std::find(codecs.begin(), codecs.end(), c) == codecs.end()) codecs.push_back(c);
  };
  for (const Rung& r : rs) {
    if (r.codec == "h264") {
      auto& k = h264[r.height];
      k = std::max(k, r.maxKbps);
      note("h264");
    } else {
      // Every codec other than "h264" lands here. A 6000 kb/s HEVC rung counts as 6000 / 0.75 =
      // 8000 kb/s of H.264, and 5000 rounds to 6667.
      auto& k = hevc[r.height];
      k = std::max<int64_t>(k, std::llround(double(r.maxKbps) / 0.75));
      note("hevc");
      effort = std::max(effort, r.effort);
    }
  }
  // The descending order puts the tallest step first. H.264 rates are written over the converted
  // ones, even when lower: 7000 in H.264 and 6000 in HEVC at 1080 lines give 7000, not 8000.
  std::map<int64_t, int64_t, std::greater<>> byHeight(hevc.begin(), hevc.end());
  for (auto [h, k] : h264) byHeight[h] = k;
  steps.clear();
  for (auto [h, k] : byHeight) steps.push_back(Step{h, k});
}

}  // namespace profile_impl

void to_json(Json& j, const Pass& p) {
  using profile_impl::list;
  j = Json::object();
  j["video"] = list(p.video);
  j["audio"] = list(p.audio);
  j["extras"] = p.extras;
  if (p.original) j["original"] = true;
}

// The older form is not written: a profile read from it goes out as a ladder. The original, extras
// and only members are lost on a round trip, so forMedia has to be applied again after reading.
void to_json(Json& j, const Profile& p) {
  using profile_impl::list;
  j = Json::object();
  j["name"] = p.name;
  j["version"] = p.version;
  j["ladder"] = list(p.ladder);
  j["codecs"] = list(p.codecs);
  j["live"] = list(p.live);
  j["live_codecs"] = list(p.liveCodecs);
  j["mode"] = p.mode;
  j["effort"] = p.effort;
  j["sound"] = p.sound;
  j["keep_original"] = p.keep;
  j["loudness"] = p.loudness;
  j["trickplay"] = p.trick;
}

base::Result<Profile> decodeProfile(const Json& j) {
  using namespace profile_impl;
  Profile p;
  if (j.is_null()) return p;
  if (!j.is_object()) return base::fail(base::ErrorKind::Invalid, "a profile is a JSON object");
  try {
    // The braced list runs the reads in order before the loop looks at the first result, so later
    // members are read even after a failure, yet the error returned is the earliest one.
    for (auto r : {scalar(j, "name", p.name, ""), scalar(j, "version", p.version, ""),
                   objects(j, "ladder", p.ladder, "", readStep), scalar(j, "codecs", p.codecs, ""),
                   objects(j, "live", p.live, "", readStep), scalar(j, "live_codecs", p.liveCodecs, ""),
                   scalar(j, "mode", p.mode, ""), scalar(j, "effort", p.effort, ""), readSound(j, p.sound, ""),
                   scalar(j, "keep_original", p.keep, ""), scalar(j, "loudness", p.loudness, ""),
                   scalar(j, "trickplay", p.trick, "")})
      if (!r) return base::fail(r.error());
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
  return p;
}

Sound defaultSound() { return Sound{96, 160, 384, 480}; }

std::vector<Step> defaultLive() { return {{1080, 8000}, {720, 4500}, {480, 1800}, {360, 900}, {240, 300}}; }

base::Result<Profile> parseProfile(std::string_view text) {
  using namespace profile_impl;
  auto j = base::parseJSON(text);
  if (!j) return base::fail(j.error());
  auto decoded = decodeProfile(*j);
  if (!decoded) return decoded;
  Profile p = std::move(*decoded);
  base::Result<OlderForm> older;
  try {
    older = readOlder(*j);
  } catch (const std::exception& e) {
    return base::fail(base::ErrorKind::Invalid, e.what());
  }
  if (!older) return base::fail(older.error());
  const OlderForm& o = *older;

  // These rungs only decide whether 5.1 stays on; their bitrates are not carried over. With rungs
  // of at most two channels multi becomes 0, with no rungs at all it keeps 384.
  std::vector<AudioRung> audio = o.audio;
  for (const auto& ps : o.passes) audio.insert(audio.end(), ps.audio.begin(), ps.audio.end());
  if (!o.hasSound) {
    p.sound = defaultSound();
    if (!audio.empty() && std::none_of(audio.begin(), audio.end(), [](const AudioRung& a) { return a.channels > 2; }))
      p.sound.multi = 0;
  }

  // decodeProfile has already read this list as steps. A codec on its first rung marks the older
  // form, which makes the fold below replace those steps.
  const bool olderLive = !o.live.empty() && !o.live.front().codec.empty();
  if (!o.passes.empty() || olderLive) {
    std::vector<Rung> video;
    bool original = false;
    for (const auto& ps : o.passes) {
      video.insert(video.end(), ps.video.begin(), ps.video.end());
      original = original || ps.original;
    }
    for (const Rung& r : video) p.effort = std::max(p.effort, r.effort);
    // fold clears the ladder and codecs first, so the passes win over a ladder in the same JSON.
    fold(video, p.ladder, p.codecs, p.effort);
    if (olderLive) fold(o.live, p.live, p.liveCodecs, p.effort);
    // This has to come before the general default below, which would otherwise set "never" and
    // lose the fact that a pass copied its original tracks.
    if (p.keep.empty()) p.keep = original ? "inbox" : "never";
  }

  if (p.live.empty()) p.live = defaultLive();
  if (p.liveCodecs.empty()) p.liveCodecs = {"h264", "hevc"};
  // Without a ladder the codecs stay empty; validate returns before looking at them in that case.
  if (p.codecs.empty() && !p.ladder.empty()) p.codecs = {"h264", "hevc"};
  if (p.keep.empty()) p.keep = "never";
  return p;
}

std::string json(const Profile& p) { return base::dumpJSON(Json(p)); }

// ---- Validation ----------------------------------------------------------------------------

namespace profile_impl {

base::Result<void> invalid(std::string msg) { return base::fail(base::ErrorKind::Invalid, std::move(msg)); }

// An empty list passes, and the steps may come in any order. Two steps of one height are refused
// even with different bitrates: 1080/8000 and 1080/4000 fail with "1080p twice".
base::Result<void> checkSteps(const std::vector<Step>& steps, const char* what) {
  std::set<int64_t> seen;
  for (const Step& s : steps) {
    if (s.height < 144 || s.height > 4320) return invalid(fmt::format("{}: invalid height {}", what, s.height));
    if (s.kbps <= 0) return invalid(fmt::format("{}: a quality needs a bitrate ({}p)", what, s.height));
    if (!seen.insert(s.height).second) return invalid(fmt::format("{}: {}p twice", what, s.height));
  }
  return {};
}

base::Result<void> checkCodecs(const std::vector<std::string>& codecs, const char* what) {
  if (codecs.empty()) return invalid(fmt::format("{}: choose H.264, HEVC or both", what));
  for (const auto& c : codecs)
    if (c != "h264" && c != "hevc") return invalid(fmt::format("{}: H.264 or HEVC only ({})", what, base::quote(c)));
  return {};
}

}  // namespace profile_impl

// Everything before the ladder test applies to every profile; the ladder's codecs and the sound
// are checked only when there is a ladder. parseProfile has no default for mode, so a text without
// one fails here.
base::Result<void> validate(const Profile& p) {
  using namespace profile_impl;
  if (auto r = checkSteps(p.live, "on the fly"); !r) return r;
  if (auto r = checkCodecs(p.liveCodecs, "on the fly"); !r) return r;
  if (p.keep != "inbox" && p.keep != "never" && p.keep != "always")
    return invalid(fmt::format("invalid original setting {}", base::quote(p.keep)));
  if (p.mode != "quality" && p.mode != "speed") return invalid(fmt::format("invalid encoders {}", base::quote(p.mode)));
  if (p.effort < 0 || p.effort > 2) return invalid(fmt::format("invalid effort {}", p.effort));
  // The audio stage's loudness filter takes −70 to −5 LUFS; 0 stands for the store's default.
  // Outside that range every sound encode of a pass would fail.
  if (p.loudness != 0 && (p.loudness < -70 || p.loudness > -5))
    return invalid(fmt::format("invalid loudness {}: -70 to -5 LUFS", p.loudness));
  // A negative spacing would make the thumbnail frame step negative.
  if (p.trick < 0 || p.trick > 600)
    return invalid(fmt::format("invalid seek-thumbnail spacing {}: 0 (none) to 600 seconds", p.trick));
  if (p.ladder.empty()) {
    if (p.keep != "always") return invalid("a profile without qualities must keep every original");
    return {};
  }
  if (auto r = checkSteps(p.ladder, "pre-encoded"); !r) return r;
  if (auto r = checkCodecs(p.codecs, "pre-encoded"); !r) return r;
  if (p.sound.low < 32 || p.sound.low > 320 || p.sound.stereo < 64 || p.sound.stereo > 320)
    return invalid("stereo sound: 32 to 320 kb/s (low), 64 to 320 kb/s");
  if (p.sound.multi != 0 && (p.sound.multi < 192 || p.sound.multi > 640))
    return invalid("multichannel sound: 192 to 640 kb/s");
  if (p.sound.below < 144 || p.sound.below > 2160)
    return invalid(fmt::format("invalid height for the low sound {}", p.sound.below));
  return {};
}

// ---- Presets and the keep-original rule ---------------------------------------------------

std::vector<Preset> presets() {
  // Each field that validate looks at is set here, since presets do not pass through parseProfile
  // and get no defaults from it. Both presets carry the name "default" and differ only in id and
  // ladder.
  auto make = [](const char* id, std::vector<Step> ladder) {
    Profile p;
    p.name = "default";
    p.version = 1;
    p.ladder = std::move(ladder);
    p.codecs = {"h264", "hevc"};
    p.live = defaultLive();
    p.liveCodecs = {"h264", "hevc"};
    p.mode = "quality";
    p.effort = 0;
    p.sound = defaultSound();
    p.keep = "inbox";
    p.loudness = -23;
    p.trick = 10;
    return Preset{id, std::move(p)};
  };
  return {make("balanced", {{2160, 32000}, {1080, 8000}, {480, 1600}, {240, 300}}),
          make("home", {{2160, 50000}, {1080, 10000}, {480, 1600}, {240, 300}})};
}

// Only the exact words count: an empty or unknown keep acts like "never".
bool keepsOriginal(const Profile& p, bool inInbox) {
  if (p.keep == "always") return true;
  if (p.keep == "inbox") return inInbox;
  return false;
}

// Overwrites the flag either way, so applying it again with another inInbox replaces the earlier
// answer; extras and only are copied unchanged.
Profile forMedia(const Profile& p, bool inInbox) {
  Profile c = p;
  c.original = keepsOriginal(p, inInbox);
  return c;
}

}  // namespace brindel::norm
