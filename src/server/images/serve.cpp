#include "server/images/serve.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "http/files.h"
#include "http/writer.h"
#include "server/images/cache.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace img_serve {

void notFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

}  // namespace img_serve

int64_t pathNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

void serveImage(http::ResponseWriter& w, http::Request& r, const std::string& folder, std::string_view width) {
  using namespace img_serve;
  const int64_t want = pathNumber(width);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  // Width → its extensions in the order of the listing.
  std::map<int64_t, std::vector<std::string>> byWidth;
  for (const auto& n : names)
    if (auto e = cacheFileOf(n)) byWidth[e->width].push_back(e->ext);
  if (byWidth.empty()) return notFound(w);
  auto at = byWidth.lower_bound(want);
  if (at == byWidth.end()) at = std::prev(byWidth.end());

  const std::string accept(r.header("Accept"));
  const bool avif = accept.find("image/avif") != std::string::npos;
  const bool webp = accept.find("image/webp") != std::string::npos;
  std::string chosen;
  for (const auto& ext : at->second) {
    if (ext == ".avif" && avif) chosen = ext;
    else if (ext == ".webp" && webp && chosen != ".avif") chosen = ext;
    else if ((ext == ".jpg" || ext == ".png") && chosen.empty()) chosen = ext;
  }
  if (chosen.empty()) chosen = at->second.front();

  auto& h = w.header();
  h.set("Vary", "Accept");
  h.set("Cache-Control", r.query("v").value_or("").empty() ? "private, no-cache" : "private, max-age=31536000, immutable");
  h.set("Content-Type", std::string(imageType(chosen)));
  http::serveFile(w, r, (fs::path(folder) / (std::to_string(at->first) + chosen)).string());
}

}  // namespace brindel::server
