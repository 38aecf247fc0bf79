/*
 * Turns a player's JSON description of itself into a clientCaps and answers whether it can take a
 * given codec, dynamic range or picture size. Parsing is lenient: unusable input leaves the
 * defaults in place. Codec checks compare prefixes, so a short name covers its longer profile
 * strings.
 */
#include "server/playback/caps.h"

#include <algorithm>

#include "base/jsonvalue.h"

namespace brindel::server {

namespace caps_detail {

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Whether a size key applies to the codec.
bool sizeKeyApplies(std::string_view key, std::string_view codec) {
  if (codec.starts_with(key)) return true;
  // A size given for hvc1 also limits hev1 and dvh codecs, a wider match than video() makes.
  return key == "hvc1" && (codec.starts_with("hev1") || codec.starts_with("dvh"));
}

}  // namespace caps_detail

bool clientCaps::video(std::string_view codec) const {
  for (const std::string& v : Video) {
    if (codec.starts_with(v)) return true;
    if (v == "hvc1" && codec.starts_with("hev1")) return true;
  }
  return false;
}

bool clientCaps::audio(std::string_view codec) const {
  // A client that lists no audio codecs is taken to play mp4a and nothing else.
  if (Audio.empty()) return codec.starts_with("mp4a");
  for (const std::string& a : Audio)
    if (codec.starts_with(a)) return true;
  return false;
}

bool clientCaps::shows(std::string_view dynamic) const {
  if (dynamic.empty() || dynamic == "sdr") return true;
  if (!HDR) return false;
  // HLG is refused only when the client sent a type list without it; with no list, the hdr flag is
  // enough.
  if (dynamic == "hlg" && HDRTypes) return caps_detail::has(*HDRTypes, "HLG");
  return true;
}

// Unlike HLG, this needs an explicit entry, so a missing list means no.
bool clientCaps::dolbyVision() const { return HDR && HDRTypes && caps_detail::has(*HDRTypes, "Dolby Vision"); }

bool clientCaps::fits(std::string_view codec, int width, int height) const {
  if (MaxHeight > 0 && height > MaxHeight) return false;
  const std::pair<int, int>* size = nullptr;
  size_t keyLen = 0;
  for (const auto& [key, wh] : MaxSizes) {
    if (!caps_detail::sizeKeyApplies(key, codec)) continue;
    // The longest matching key wins: for "hvc1.2.4", a size under "hvc1.2" overrides one under
    // "hvc1".
    if (!size || key.size() > keyLen) {
      size = &wh;
      keyLen = key.size();
    }
  }
  if (!size) return true;
  return width <= size->first && height <= size->second;
}

void to_json(nlohmann::ordered_json& j, const clientCaps& c) {
  j = nlohmann::ordered_json::object();
  j["video"] = c.Video;
  j["audio"] = c.Audio;
  j["hdr"] = c.HDR;
  if (c.HDRTypes) j["hdr_types"] = *c.HDRTypes;
  j["max_height"] = c.MaxHeight;
  if (!c.MaxSizes.empty()) {
    auto& m = j["max_sizes"] = nlohmann::ordered_json::object();
    for (const auto& [k, wh] : c.MaxSizes) m[k] = {wh.first, wh.second};
  }
  j["surround"] = c.Surround;
  j["pass"] = c.Pass;
}

clientCaps parseCaps(std::string_view text) {
  clientCaps c;
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->is_object()) return c;
  const base::Json& j = *parsed;
  constexpr auto any = base::Names::AnyCase;
  base::readEach(j, "video", c.Video, any);
  base::readEach(j, "audio", c.Audio, any);
  base::readMember(j, "hdr", c.HDR, any);
  if (const base::Json* t = base::findMember(j, "hdr_types", any); t && t->is_array()) {
    std::vector<std::string> types;
    base::readEach(j, "hdr_types", types, any);
    // An empty array still sets the list, which differs from an absent one in shows().
    c.HDRTypes = std::move(types);
  }
  base::readMember(j, "max_height", c.MaxHeight, any);
  if (const base::Json* m = base::findMember(j, "max_sizes", any); m && m->is_object()) {
    for (const auto& [key, v] : m->items()) {
      std::vector<int> wh;
      // Entries that are not exactly two integers are skipped; the others still count.
      if (base::readValue(v, wh) && wh.size() == 2) c.MaxSizes[key] = {wh[0], wh[1]};
    }
  }
  base::readMember(j, "surround", c.Surround, any);
  base::readMember(j, "pass", c.Pass, any);
  return c;
}

}  // namespace brindel::server
