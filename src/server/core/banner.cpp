/*
 * Builds short texts for the log and for other lines: the start banner, an address to open, a
 * clipped first line, and labels for signatures and workers. logBanner asks the ff tools for
 * ffmpeg's version and path and prints; the others return a new string and keep no state.
 */
#include "server/core/banner.h"

#include <set>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/core/version.h"
#include "wproto/messages.h"

namespace brindel::server {

std::string versionText() { return kVersion; }

void logBanner(App& app) {
  console::infof("{} · data {}\n{}", console::bold("Brindel " + versionText()), app.cfg.dataDir,
                 console::dim("FFmpeg " + ff::version(app.ctx) + " · " + ff::ffmpegPath(app.ctx)));
}

std::string localURL(std::string_view listen) {
  auto hp = base::splitHostPort(listen);
  if (!hp) return "http://" + std::string(listen);
  if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") hp->host = "localhost";
  return "http://" + base::joinHostPort(hp->host, hp->port);
}

std::string firstLine(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  size_t nl = t.find_first_of("\r\n");
  if (nl != std::string_view::npos) t = t.substr(0, nl);
  if (t.size() <= 240) return std::string(t);
  std::string_view cut = t.substr(0, 240);
  // Drop a character cut in two at the end.
  size_t end = cut.size();
  size_t i = 0;
  std::string out;
  while (i < end) {
    size_t start = i;
    char32_t r = base::decodeRune(cut, i);
    // U+FFFD marks bytes that do not decode, unless the text really holds that character as its
    // own three bytes. A three-byte character starting at offset 238 has two bytes inside the cut;
    // they are skipped, and 238 bytes stay before the ellipsis.
    if (r == 0xFFFD && !(i - start == 3 && cut.substr(start, 3) == "\xEF\xBF\xBD")) continue;
    out.append(cut.substr(start, i - start));
  }
  return out + "…";
}

std::string sigLabel(const wproto::Signature& sig) {
  std::set<std::string> names;
  for (const auto& [key, encoder] : sig.encoders) names.insert(encoder);
  std::string out = "(";
  for (const auto& n : names) {
    if (out.size() > 1) out += ", ";
    out += n;
  }
  return out + ")";
}

std::string workerSummary(const wproto::Hello& h) {
  std::vector<std::string> parts;
  if (!h.name.empty()) parts.push_back(h.name);
  if (h.caps) {
    parts.push_back(h.caps->os + "/" + h.caps->arch);
    parts.push_back("FFmpeg " + h.caps->ffmpeg);
    static constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
        {"videotoolbox", "VideoToolbox"}, {"nvenc", "NVENC"}, {"qsv", "Quick Sync"}, {"amf", "AMF"}, {"vaapi", "VAAPI"}};
    for (auto [word, shown] : kFamilies)
      for (const auto& [name, works] : h.caps->encoders)
        if (works && name.find(word) != std::string::npos) {
          // The break leaves only the encoder loop, so working h264_nvenc and hevc_nvenc together
          // show NVENC once.
          parts.emplace_back(shown);
          break;
        }
  }
  parts.push_back(console::plural(h.slots, "slot", "slots"));
  return "(" + base::join(parts, " · ") + ")";
}

}  // namespace brindel::server
