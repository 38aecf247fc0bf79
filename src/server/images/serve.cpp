#include "server/images/detail/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <vector>

#include "http/files.h"
#include "http/writer.h"
#include "server/images/detail/cache.h"

namespace brindel::server {

namespace img_serve {

void notFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

int64_t nanos(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The cache files of an open folder (closed here), grouped by width.
FolderListing listOpen(int fd) {
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(fd)) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    ::close(fd);
  }
  std::sort(names.begin(), names.end());
  FolderListing out;
  for (const auto& n : names) {
    auto e = cacheFileOf(n);
    if (!e) continue;
    auto at = std::find_if(out.widths.begin(), out.widths.end(), [&](const auto& x) { return x.w == e->width; });
    if (at == out.widths.end()) out.widths.push_back({e->width, {std::move(e->ext)}});
    else at->exts.push_back(std::move(e->ext));
  }
  std::stable_sort(out.widths.begin(), out.widths.end(), [](const auto& a, const auto& b) { return a.w < b.w; });
  return out;
}

}  // namespace img_serve

std::shared_ptr<const FolderListing> ImageListings::of(const std::string& folder) {
  using namespace img_serve;
  auto identityOf = [](const struct stat& st) {
    return Identity{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
  };
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (auto k = kept_.load(folder); k && k->id == identityOf(st)) return k->listing;
  // The names and the identity kept with them are read from one open folder, so that a
  // folder swapped in meanwhile is never kept under the identity of the one it replaced.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto listing = std::make_shared<const FolderListing>(listOpen(fd));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec - st.st_mtim.tv_sec >= kQuiet)
    kept_.store(folder, Kept{identityOf(st), listing});
  return listing;
}

int64_t pathNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

void serveImage(http::ResponseWriter& w, http::Request& r, ImageListings& listings, const std::string& folder,
                std::string_view width) {
  using namespace img_serve;
  const int64_t want = pathNumber(width);
  const auto listing = listings.of(folder);
  if (!listing || listing->widths.empty()) return notFound(w);
  const auto& widths = listing->widths;
  auto at = std::find_if(widths.begin(), widths.end(), [&](const auto& x) { return x.w >= want; });
  if (at == widths.end()) at = std::prev(widths.end());

  const std::string_view accept = r.header("Accept");
  const bool avif = accept.find("image/avif") != std::string_view::npos;
  const bool webp = accept.find("image/webp") != std::string_view::npos;
  const std::string* chosen = nullptr;
  for (const auto& ext : at->exts) {
    if (ext == ".avif" && avif) chosen = &ext;
    else if (ext == ".webp" && webp && !(chosen && *chosen == ".avif")) chosen = &ext;
    else if ((ext == ".jpg" || ext == ".png") && !chosen) chosen = &ext;
  }
  if (!chosen) chosen = &at->exts.front();

  auto& h = w.header();
  h.set("Vary", "Accept");
  h.set("Cache-Control", r.query("v").value_or("").empty() ? "private, no-cache" : "private, max-age=31536000, immutable");
  h.set("Content-Type", std::string(imageType(*chosen)));
  http::serveFile(w, r, folder + "/" + std::to_string(at->w) + *chosen);
}

}  // namespace brindel::server
