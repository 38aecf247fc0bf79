#include "server/images/serve.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "http/files.h"
#include "http/writer.h"
#include "server/images/cache.h"

namespace brindel::server {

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
  // One listing: the cache files by name (their bytes), so that the extensions of a width
  // come in the order of the names.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  struct width_ {
    int64_t w;
    std::vector<std::string> exts;
  };
  std::vector<width_> widths;
  for (const auto& n : names) {
    auto e = cacheFileOf(n);
    if (!e) continue;
    auto at = std::find_if(widths.begin(), widths.end(), [&](const width_& x) { return x.w == e->width; });
    if (at == widths.end()) widths.push_back({e->width, {std::move(e->ext)}});
    else at->exts.push_back(std::move(e->ext));
  }
  if (widths.empty()) return notFound(w);
  std::sort(widths.begin(), widths.end(), [](const width_& a, const width_& b) { return a.w < b.w; });
  auto at = std::find_if(widths.begin(), widths.end(), [&](const width_& x) { return x.w >= want; });
  if (at == widths.end()) at = std::prev(widths.end());

  const std::string accept(r.header("Accept"));
  const bool avif = accept.find("image/avif") != std::string::npos;
  const bool webp = accept.find("image/webp") != std::string::npos;
  std::string chosen;
  for (const auto& ext : at->exts) {
    if (ext == ".avif" && avif) chosen = ext;
    else if (ext == ".webp" && webp && chosen != ".avif") chosen = ext;
    else if ((ext == ".jpg" || ext == ".png") && chosen.empty()) chosen = ext;
  }
  if (chosen.empty()) chosen = at->exts.front();

  auto& h = w.header();
  h.set("Vary", "Accept");
  h.set("Cache-Control", r.query("v").value_or("").empty() ? "private, no-cache" : "private, max-age=31536000, immutable");
  h.set("Content-Type", std::string(imageType(chosen)));
  http::serveFile(w, r, folder + "/" + std::to_string(at->w) + chosen);
}

}  // namespace brindel::server
