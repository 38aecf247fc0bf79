/*
 * Parses the capabilities a player declares, writes them back as JSON and answers whether a given
 * codec, range or size suits it. parseCaps starts from the default record and fills in what it can
 * read, so bad input leaves a cautious player rather than an error. The plan then asks takesVideo,
 * shows and fits together, as none of them covers the others.
 */
#include "server/playback/playercaps.h"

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
  // A player that gives one HEVC limit under "hvc1" has it applied to the other HEVC and Dolby
  // Vision spellings too.
  return key == "hvc1" && (codec.starts_with("hev1") || codec.starts_with("dvh"));
}

}  // namespace caps_detail

bool ClientCaps::takesVideo(std::string_view codec) const {
  for (const std::string& v : video) {
    if (codec.starts_with(v)) return true;
    // Unlike the size keys, this does not stretch to "dvh…": a Dolby Vision string needs an entry
    // of its own.
    if (v == "hvc1" && codec.starts_with("hev1")) return true;
  }
  return false;
}

bool ClientCaps::takesAudio(std::string_view codec) const {
  if (audio.empty()) return codec.starts_with("mp4a");
  for (const std::string& a : audio)
    if (codec.starts_with(a)) return true;
  return false;
}

bool ClientCaps::shows(std::string_view dynamic) const {
  if (dynamic.empty() || dynamic == "sdr") return true;
  if (!hdr) return false;
  if (dynamic == "hlg" && hdrTypes) return caps_detail::has(*hdrTypes, "HLG");
  return true;
}

bool ClientCaps::dolbyVision() const { return hdr && hdrTypes && caps_detail::has(*hdrTypes, "Dolby Vision"); }

bool ClientCaps::fits(std::string_view codec, int width, int height) const {
  if (maxHeight > 0 && height > maxHeight) return false;
  const std::pair<int, int>* size = nullptr;
  size_t keyLen = 0;
  for (const auto& [key, wh] : maxSizes) {
    if (!caps_detail::sizeKeyApplies(key, codec)) continue;
    // With "hvc1" at 1920x1080 and "hvc1.2" at 3840x2160, the codec "hvc1.2.4.L153" gets the
    // larger size. For "hev1…" the keys "hev1" and "hvc1" tie at four characters, and the strict
    // comparison keeps "hev1", which the map yields first.
    if (!size || key.size() > keyLen) {
      size = &wh;
      keyLen = key.size();
    }
  }
  if (!size) return true;
  // Width and height are not swapped for upright video: 1080x1920 does not fit in 1920x1080.
  return width <= size->first && height <= size->second;
}

void to_json(nlohmann::ordered_json& j, const ClientCaps& c) {
  j = nlohmann::ordered_json::object();
  j["video"] = c.video;
  j["audio"] = c.audio;
  j["hdr"] = c.hdr;
  // Written even when the list is empty, since parsing has to tell an empty list from an absent
  // one.
  if (c.hdrTypes) j["hdr_types"] = *c.hdrTypes;
  j["max_height"] = c.maxHeight;
  if (!c.maxSizes.empty()) {
    auto& m = j["max_sizes"] = nlohmann::ordered_json::object();
    for (const auto& [k, wh] : c.maxSizes) m[k] = {wh.first, wh.second};
  }
  j["surround"] = c.surround;
  j["pass"] = c.pass;
}

ClientCaps parseCaps(std::string_view text) {
  ClientCaps c;
  auto parsed = base::parseJSON(text);
  if (!parsed || !parsed->is_object()) return c;
  const base::Json& j = *parsed;
  constexpr auto any = base::Names::AnyCase;
  base::readEach(j, "video", c.video, any);
  base::readEach(j, "audio", c.audio, any);
  base::readMember(j, "hdr", c.hdr, any);
  // Only a real array sets the list. An empty array therefore refuses HLG, while a missing member
  // or one of another type leaves it absent and HLG allowed.
  if (const base::Json* t = base::findMember(j, "hdr_types", any); t && t->is_array()) {
    std::vector<std::string> types;
    base::readEach(j, "hdr_types", types, any);
    c.hdrTypes = std::move(types);
  }
  base::readMember(j, "max_height", c.maxHeight, any);
  if (const base::Json* m = base::findMember(j, "max_sizes", any); m && m->is_object()) {
    for (const auto& [key, v] : m->items()) {
      std::vector<int> wh;
      // An entry that is not exactly two numbers is skipped, which leaves that codec without a
      // limit of its own.
      if (base::readValue(v, wh) && wh.size() == 2) c.maxSizes[key] = {wh[0], wh[1]};
    }
  }
  base::readMember(j, "surround", c.surround, any);
  base::readMember(j, "pass", c.pass, any);
  return c;
}

}  // namespace brindel::server
