/*
 * Turns codec strings, channel counts and probe fields into the short labels shown for a media's
 * tracks. soundFormats reads the stored probe, walks its streams and passes each audio stream's
 * codec name and lowercased description to soundFormat, which picks the label.
 */
#include "server/playback/labels.h"

#include "base/json.h"
#include "base/text.h"
#include "db/read.h"
#include "server/core/app.h"

namespace brindel::server {

std::string channelLayout(int channels) {
  switch (channels) {
    case 1: return "1.0";
    case 2: return "2.0";
    case 6: return "5.1";
    case 8: return "7.1";
    default: return std::to_string(channels) + "ch";
  }
}

// Families whose strings carry a profile suffix are matched by prefix, so "avc1.640028" gives
// "H.264"; the rest must match exactly. An unknown codec comes back unchanged.
std::string codecLabel(std::string_view codec) {
  if (codec.starts_with("mp4a")) return "AAC";
  if (codec == "opus") return "Opus";
  if (codec == "ec-3") return "E-AC-3";
  if (codec == "ac-3") return "AC-3";
  if (codec == "mlpa") return "TrueHD";
  if (codec == "dtsl" || codec == "dtsh") return "DTS-HD";
  if (codec == "dtsc") return "DTS";
  if (codec == "fLaC") return "FLAC";
  if (codec.starts_with("avc")) return "H.264";
  if (codec.starts_with("hvc") || codec.starts_with("hev")) return "HEVC";
  if (codec.starts_with("av01")) return "AV1";
  return std::string(codec);
}

// The searches are case-sensitive with lowercase needles, so text must already be lowercased by
// the caller.
std::string soundFormat(std::string_view codecName, std::string_view text) {
  const bool atmos = text.find("atmos") != std::string_view::npos;
  if ((codecName == "eac3" || codecName == "truehd") && atmos) return "Dolby Atmos";
  if (codecName == "truehd") return "Dolby TrueHD";
  if (codecName == "eac3") return "Dolby Digital Plus";
  if (codecName == "ac3") return "Dolby Digital";
  if (codecName == "dts") {
    if (text.find("dts:x") != std::string_view::npos) return "DTS:X";
    // "dts-hd ma" contains "dts-hd", so the longer needle has to be tried first or it would never
    // be reached.
    if (text.find("dts-hd ma") != std::string_view::npos) return "DTS-HD MA";
    if (text.find("dts-hd") != std::string_view::npos) return "DTS-HD";
    return "DTS";
  }
  // No marketing name applies, for instance for "aac"; the caller still stores the empty label
  // under the track's number.
  return "";
}

namespace labels_detail {
std::string textMember(const base::Json& obj, std::string_view key) {
  std::string s;
  base::readMember(obj, key, s);
  return s;
}
}  // namespace labels_detail

std::map<int, std::string> soundFormats(App& app, int64_t media) {
  std::map<int, std::string> out;
  std::string probe;
  for (db::Rows& r : db::rowsOf(*app.DB,
                                "SELECT p.probe FROM media m JOIN source_probes p ON p.fp = m.fp WHERE m.id = ?",
                                media)) {
    (void)r.get(0, probe);
  }
  // Without a stored probe the text stays empty, which is not valid JSON, so the result is an
  // empty map.
  auto j = base::parseJSON(probe);
  if (!j) return out;
  const base::Json* streams = base::findMember(*j, "streams");
  if (!streams || !streams->is_array()) return out;
  // Counts audio streams only: for video, audio, subtitle, audio the two sounds get 0 and 1, not
  // their stream positions 1 and 3.
  int track = 0;
  for (const base::Json& s : *streams) {
    if (!s.is_object() || labels_detail::textMember(s, "codec_type") != "audio") continue;
    std::string title;
    if (const base::Json* tags = base::findMember(s, "tags")) title = labels_detail::textMember(*tags, "title");
    const std::string text = labels_detail::textMember(s, "codec_name") + "|" + labels_detail::textMember(s, "profile") + " " + title;
    // The first bar ends the codec name, so a bar inside the title stays in the searched text.
    // "eac3|Dolby Digital Plus + Dolby Atmos " splits into "eac3" and a description with "atmos",
    // giving "Dolby Atmos".
    const size_t bar = text.find('|');
    out[track++] = soundFormat(std::string_view(text).substr(0, bar), base::toLower(std::string_view(text).substr(bar + 1)));
  }
  return out;
}

}  // namespace brindel::server
