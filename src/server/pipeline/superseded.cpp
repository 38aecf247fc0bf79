#include "server/pipeline/superseded.h"

namespace brindel::server {

std::string codecFamily(std::string_view codec) {
  if (codec.starts_with("avc")) return "h264";
  if (codec.starts_with("hvc") || codec.starts_with("hev")) return "hevc";
  if (codec.starts_with("av01")) return "av1";
  if (codec.starts_with("mp4a")) return "aac";
  if (codec == "ec-3" || codec == "ac-3") return "eac3";
  return std::string(codec);
}

std::set<int64_t> superseded(const std::vector<stemRow>& stems) {
  std::set<int64_t> out;
  auto sourceVideo = [](const stemRow& s) { return s.Kind == "video" && s.Origin == "source"; };
  for (const stemRow& a : stems) {
    if (!sourceVideo(a)) continue;
    const std::string family = codecFamily(a.Codec);
    for (const stemRow& b : stems) {
      if (sourceVideo(b) && b.Pass > a.Pass && b.Profile == a.Profile && b.H == a.H && b.Dynamic == a.Dynamic &&
          codecFamily(b.Codec) == family) {
        out.insert(a.ID);
        break;
      }
    }
  }
  return out;
}

}  // namespace brindel::server
