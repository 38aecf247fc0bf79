#include "server/images/detail/serve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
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

namespace {

// What changes a folder's listing: a name made, removed or renamed in it, or the folder
// itself moved or removed.
constexpr uint32_t kChanges =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

// The listing of a folder read from one open descriptor of it, with its fstat.
std::shared_ptr<const FolderListing> listFolder(const std::string& folder, struct stat& st) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<const FolderListing>(img_serve::listOpen(fd));
}

}  // namespace

ImageListings::~ImageListings() {
  if (events_ >= 0) ::close(events_);
}

void ImageListings::dropAllLocked() {
  if (events_ >= 0) ::close(events_);  // every watch goes with it
  events_ = -1;
  watched_.clear();
}

void ImageListings::drainLocked() {
  if (events_ < 0) return;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(events_, buf, sizeof buf);
    if (n <= 0) return;  // EAGAIN: nothing queued
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += ssize_t(sizeof(inotify_event) + e->len);
      if (e->mask & IN_Q_OVERFLOW) return dropAllLocked();  // events were lost: know nothing
      if (e->mask & IN_IGNORED) continue;                   // a watch dropped before
      // Every name under which this folder was watched (one inode may be reached by several).
      ::inotify_rm_watch(events_, e->wd);
      std::erase_if(watched_, [&](const auto& kv) { return kv.second.wd == e->wd; });
    }
  }
}

int ImageListings::watchLocked(const std::string& folder) {
  if (unwatchable_) return -1;
  if (watched_.size() >= kMax) dropAllLocked();
  if (events_ < 0 && (events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) < 0) {
    unwatchable_ = true;
    return -1;
  }
  // A folder watched again (the same inode) keeps its descriptor.
  const int wd = ::inotify_add_watch(events_, folder.c_str(), kChanges);
  if (wd >= 0) watched_[folder] = Watched{wd, nullptr};
  return wd;
}

std::shared_ptr<const FolderListing> ImageListings::of(const std::string& folder) {
  int wd = -1;
  {
    std::lock_guard lk(mu_);
    drainLocked();
    if (auto it = watched_.find(folder); it != watched_.end() && it->second.listing) return it->second.listing;
    wd = watchLocked(folder);
  }
  if (wd < 0) return byIdentity(folder);
  // The watch is in place before the folder is opened: a change from here on queues an event
  // that drops what is read below before it is kept.
  struct stat st{};
  auto listing = listFolder(folder, st);
  if (!listing) return nullptr;
  std::lock_guard lk(mu_);
  drainLocked();
  if (auto it = watched_.find(folder); it != watched_.end() && it->second.wd == wd && !it->second.listing)
    it->second.listing = listing;
  return listing;
}

std::shared_ptr<const FolderListing> ImageListings::byIdentity(const std::string& folder) {
  using namespace img_serve;
  auto identityOf = [](const struct stat& st) {
    return Identity{st.st_dev, st.st_ino, nanos(st.st_mtim), nanos(st.st_ctim)};
  };
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  if (auto k = kept_.load(folder); k && k->id == identityOf(st)) return k->listing;
  // The names and the identity kept with them are read from one open folder, so that a
  // folder swapped in meanwhile is never kept under the identity of the one it replaced.
  auto listing = listFolder(folder, st);
  if (!listing) return nullptr;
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
  h.set("Content-Type", imageType(*chosen));
  std::string path;
  path.reserve(folder.size() + 24);
  path += folder;
  path += '/';
  path += std::to_string(at->w);
  path += *chosen;
  http::serveFile(w, r, path);
}

}  // namespace brindel::server
