#include "server/core/banner.h"

#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "ff/tools.h"
#include "server/core/app.h"
#include "server/core/version.h"

namespace brindel::server {

std::string versionText() { return kVersion; }

void logBanner(App& app) {
  console::Infof("{} · data {}\n{}", console::Bold("Brindel " + versionText()), app.Cfg.DataDir,
                 console::Dim("FFmpeg " + ff::Version(app.ctx) + " · " + ff::FFmpegPath()));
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
    if (r == 0xFFFD && !(i - start == 3 && cut.substr(start, 3) == "\xEF\xBF\xBD")) continue;
    out.append(cut.substr(start, i - start));
  }
  return out + "…";
}

}  // namespace brindel::server
