#include "server/core/banner.h"

#include "base/text.h"
#include "console/console.h"
#include "ff/tools.h"
#include "server/core/app.h"

namespace brindel::server {

std::string versionText() { return "0.1.0"; }

void logBanner(App& app) {
  console::Infof("{} · data {}\n{}", console::Bold("Brindel " + versionText()), app.Cfg.DataDir,
                 console::Dim("FFmpeg " + ff::Version() + " · " + ff::FFmpegPath()));
}

bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = std::string(addr.substr(1, end - 1));
    port = std::string(addr.substr(end + 2));
    return port.find_first_of("[]") == std::string::npos;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  return host.find_first_of(":[]") == std::string::npos;  // a bare IPv6 address has no brackets
}

std::string localURL(std::string_view listen) {
  std::string host, port;
  if (!splitHostPort(listen, host, port)) return "http://" + std::string(listen);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "localhost";
  if (host.find(':') != std::string::npos) return "http://[" + host + "]:" + port;
  return "http://" + host + ":" + port;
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
