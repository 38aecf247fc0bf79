#include "server/acquire/files.h"

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "base/text.h"
#include "db/read.h"
#include "meta/parse.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/sources.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// Where the file's name begins: just past the last '/' or '\\', 0 without either. A plain loop:
// find_last_of with a set of two calls memchr for every byte it passes, which a list of
// thousands of files feels.
size_t nameAt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i)
    if (path[i - 1] == '/' || path[i - 1] == '\\') return i;
  return 0;
}

std::string_view baseName(std::string_view path) { return path.substr(nameAt(path)); }

// ASCII letters lowered in place, as tolower does in the "C" locale, without its call per byte.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether ext is one of the list's, compared byte by byte in place.
template <class List>
bool listed(std::string_view ext, const List& list) {
  for (const auto& item : list) {
    const std::string_view s(item);
    if (s.size() != ext.size()) continue;
    size_t i = 0;
    while (i < s.size() && s[i] == ext[i]) ++i;
    if (i == s.size()) return true;
  }
  return false;
}

}  // namespace

std::string fileExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < nameAt(path)) return "";
  return lower(path.substr(dot));
}

namespace {

bool countedWith(const GrabFile& f, const std::string& ext) {
  if (f.size <= kVideoFloor) return false;
  if (!listed(ext, videoExtensions())) return false;
  return !base::containsFold(baseName(f.path), "sample");
}

}  // namespace

bool countedVideo(const GrabFile& f) { return countedWith(f, fileExtension(f.path)); }

FilesVerdict checkFiles(const std::vector<GrabFile>& files, int wanted) {
  FilesVerdict v;
  int64_t all = 0, video = 0;
  int episodes = 0;
  const int enough = wanted * 9 / 10;
  std::string_view last;
  for (const GrabFile& f : files) {
    all += f.size;
    const std::string ext = fileExtension(f.path);
    const bool split = ext.size() == 4 && ext[1] == 'r' && std::isdigit(static_cast<unsigned char>(ext[2]));
    if (split || listed(ext, kRefusedExtensions)) {
      const std::string name(baseName(f.path));
      v.why = "it brings " + name + ": an archive or a program, not a video";
      v.code = "grab_archive:" + name;
      v.last = std::string(last);
      return v;
    }
    if (!countedWith(f, ext)) continue;
    // The episodes matter only to a pack short of them: once the count reaches what is needed,
    // no further name is read.
    if (wanted >= 2 && episodes < enough) {
      const meta::Parsed p = meta::parseEpisodeName(baseName(f.path));
      episodes += p.episode > 0 && p.episodeEnd > p.episode ? static_cast<int>(p.episodeEnd - p.episode + 1) : 1;
    }
    video += f.size;
    ++v.videos;
    last = baseName(f.path);
  }
  v.last = std::string(last);
  if (video == 0 || video < all / 2) {
    v.why = "it brings no video";
    v.code = "no_video";
    return v;
  }
  if (wanted < 2 || episodes >= enough) return v;
  v.why = fmt::format("it holds {} episodes, {} wanted", episodes, wanted);
  v.code = fmt::format("pack_short:{}:{}", episodes, wanted);
  return v;
}

std::string localToday(App& app) {
  const std::time_t now = static_cast<std::time_t>(jobNow(app));
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int packSize(App& app, int64_t work, int season, const std::vector<int>& episodes) {
  if (!episodes.empty() || season == 0) return static_cast<int>(episodes.size());
  const int64_t cut = tmdbCut(*app.db, work);
  int64_t n = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND tmdb_id IS NOT "
                 "NULL AND air_date IS NOT NULL AND air_date <> '' AND air_date <= ?",
                 cut, season, localToday(app))
      .scan(n);
  return static_cast<int>(n);
}

}  // namespace brindel::server
