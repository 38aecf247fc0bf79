/*
 * Judges a torrent's file list against the grab that asked for it and picks the paths that belong
 * to the wanted episodes. grabFiles leads: it loads the downloading grab, has checkFiles weigh the
 * list against packSize, then refuses the grab, marks a short pack for placing by hand, or passes
 * the list on to grabWanted. outsidePaths works apart from that, on the raw torrent bytes.
 * grabTorrentState carries a torrent's outcome over to its grabs. Both functions that look grabs
 * up by torrent id take only rows in state 'downloading', so a grab that has moved on is left
 * alone.
 */
#include "server/acquire/detail/files.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <set>

#include <fmt/format.h>

#include "base/text.h"
#include "db/read.h"
#include "kelvo/bencode.h"
#include "meta/parse.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/detail/state.h"
#include "server/acquire/grabs.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/ident/showfiles.h"
#include "server/indexers/wanted.h"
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

// Whether ext is one of the list's, compared byte by byte in place.
template <class List>
bool listed(std::string_view ext, const List& list) {
  for (const auto& item : list) {
    const std::string_view s(item);
    // The lengths must agree before any byte is compared, so a mere prefix such as ".js" never
    // matches ".json", and the loop below cannot run past ext.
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
  // A dot inside a folder name is no extension: in "a.b/file" the dot is at 1 and the name begins
  // at 4. A name that starts with its only dot, such as ".nfo", is all extension.
  if (dot == std::string_view::npos || dot < nameAt(path)) return "";
  return base::toLower(path.substr(dot));
}

namespace {

// Takes the extension ready-made, so that checkFiles, which needs it for the refusal test as well,
// computes it once per file. The size comparison comes first because it spares small files the
// list and text searches.
bool countedWith(const GrabFile& f, const std::string& ext) {
  if (f.size <= kVideoFloor) return false;
  if (!listed(ext, videoExtensions())) return false;
  return !base::containsFold(fileNameOf(f.path), "sample");
}

}  // namespace

bool countedVideo(const GrabFile& f) { return countedWith(f, fileExtension(f.path)); }

// One pass gathers the byte totals, the video count and the episode count; the verdicts on video
// share and pack size need the whole list and so wait until after the loop. An archive or program
// ends the pass at once, with videos and last holding only what was seen up to there.
FilesVerdict checkFiles(const std::vector<GrabFile>& files, int wanted) {
  FilesVerdict v;
  int64_t all = 0, video = 0;
  int episodes = 0;
  // Integer division rounds the need down: 12 wanted gives 108 / 10 = 10 episodes, 3 wanted gives
  // 2.
  const int enough = wanted * 9 / 10;
  std::string_view last;
  for (const GrabFile& f : files) {
    all += f.size;
    const std::string ext = fileExtension(f.path);
    // Split archive volumes are told by shape, "r" followed by a digit, as in ".r00"; ".rar" has
    // no digit there and is caught by the list instead.
    const bool split = ext.size() == 4 && ext[1] == 'r' && std::isdigit(static_cast<unsigned char>(ext[2]));
    if (split || listed(ext, kRefusedExtensions)) {
      const std::string name = shownFileName(f.path);
      v.why = "it brings " + name + ": an archive or a program, not a video";
      v.code = "grab_archive:" + name;
      v.last = std::string(last);
      return v;
    }
    if (!countedWith(f, ext)) continue;
    // The episodes matter only to a pack short of them: once the count reaches what is needed,
    // no further name is read.
    if (wanted >= 2 && episodes < enough) {
      const meta::Parsed p = meta::parseEpisodeName(fileNameOf(f.path));
      // A name covering a range counts for its whole span: episode 3 to episodeEnd 5 adds 3. Any
      // other counted video adds 1, even when its name yields no episode number.
      episodes += p.episode > 0 && p.episodeEnd > p.episode ? static_cast<int>(p.episodeEnd - p.episode + 1) : 1;
    }
    video += f.size;
    ++v.videos;
    last = fileNameOf(f.path);
  }
  v.last = std::string(last);
  // Bytes of uncounted files weigh against the video: of 1000 bytes in all, 500 of counted video
  // pass and 499 do not. The test for 0 also covers an empty list, where all / 2 is 0 too.
  if (video == 0 || video < all / 2) {
    v.why = "it brings no video";
    v.code = "no_video";
    return v;
  }
  // Below two wanted episodes there is no pack to measure. When the pack is short, the early stop
  // in the loop never took effect, so the number reported is the full count.
  if (wanted < 2 || episodes >= enough) return v;
  v.why = fmt::format("it holds {} episodes, {} wanted", episodes, wanted);
  v.code = fmt::format("pack_short:{}:{}", episodes, wanted);
  return v;
}

namespace {

// The path elements of one entry of an info dictionary's files ("path" or "path.utf-8").
std::optional<std::vector<std::string>> pathOf(const kelvo::BencodeValue* list) {
  // A missing key or one that is not a list gives nullopt, which the caller skips; elements that
  // are not strings are dropped from the path.
  if (!list || !list->isList()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& el : list->asList())
    if (el.isString()) out.push_back(el.asString());
  return out;
}

// The whole element must be ".." once trimmed, so a folder called "..old" does not count.
bool leadsOut(const std::vector<std::string>& elements) {
  return std::any_of(elements.begin(), elements.end(), [](const std::string& e) { return base::trimSpace(e) == ".."; });
}

}  // namespace

// Reads the info dictionary directly and returns an empty verdict when the bytes do not decode to
// a dictionary holding one. The first path found with a ".." element decides, and its shortened
// form goes into both the words and the code.
FilesVerdict outsidePaths(std::string_view torrentFile) {
  FilesVerdict v;
  size_t used = 0;
  auto top = kelvo::decodeBencodePrefix(torrentFile, used);
  if (!top || !top->isDict()) return v;
  const kelvo::BencodeValue* info = top->get("info");
  if (!info || !info->isDict()) return v;
  std::vector<std::vector<std::string>> paths;
  // The torrent's name is tested as a path of one element. Both spellings of each key are
  // collected, since a torrent may carry the two with different values.
  for (const char* key : {"name", "name.utf-8"})
    if (const auto* name = info->get(key); name && name->isString()) paths.push_back({name->asString()});
  if (const auto* files = info->get("files"); files && files->isList())
    for (const auto& f : files->asList())
      for (const char* key : {"path", "path.utf-8"})
        if (auto p = pathOf(f.get(key))) paths.push_back(std::move(*p));
  for (const auto& p : paths) {
    if (!leadsOut(p)) continue;
    const std::string shown = base::cutUTF8(logShown(base::join(p, "/")), 255);
    v.why = "its file list leads out of its folder: " + shown;
    v.code = "grab_path:" + shown;
    return v;
  }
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

// The result is what checkFiles takes as wanted, so 0 or 1 switches its pack test off; that is
// also the outcome when the count query fails. The air date is compared as text, which works
// because "YYYY-MM-DD" sorts in date order.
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

std::string_view fileNameOf(std::string_view path) { return path.substr(nameAt(path)); }

std::string shownFileName(std::string_view path) { return base::cutUTF8(logShown(fileNameOf(path)), 255); }

namespace {

// The path without its extension (as fileExtension reads it).
std::string_view stemOf(std::string_view path) {
  // Must split at the same dot as fileExtension; grabWanted relies on it to match a video with its
  // companion files.
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < nameAt(path)) return path;
  return path.substr(0, dot);
}

std::string_view folderOf(std::string_view path) {
  const size_t sep = path.rfind('/');
  return sep == std::string_view::npos ? std::string_view() : path.substr(0, sep);
}

// The episode a lone video brings, as an absolute number; 0 when its name does not tell.
int broughtEpisode(App& app, int64_t work, std::string_view name) {
  // A name with no season but an absolute number is taken at its word. Season 1 with an episode
  // past the last one known is read as absolute as well: with 25 episodes in season 1, S01E30
  // gives 30, while S01E12 gives 0. A name with neither number is left to afterShowName.
  meta::Parsed p = meta::parseEpisodeName(name);
  int64_t last1 = 0;
  (void)app.db
      ->queryRow("SELECT COALESCE(MAX(episode), 0) FROM works WHERE cut_id = ? AND kind = 'episode' AND season = 1",
                 tmdbCut(*app.db, work))
      .scan(last1);
  if (p.season == 0 && !p.special && p.absolute > 0) return static_cast<int>(p.absolute);
  if (p.season == 1 && last1 > 0 && p.episode > last1) return static_cast<int>(p.episode);
  if (p.episode == 0 && p.absolute == 0) return static_cast<int>(afterShowName(app, work, p));
  return 0;
}

}  // namespace

// An error means the grab was refused. An empty list means there is nothing to select: no
// downloading grab was read, the pack is short, or grabWanted found no reason to choose.
base::Result<std::vector<std::string>> grabFiles(App& app, std::string_view torrentID,
                                                 const std::vector<GrabFile>& files) {
  GrabRow g;
  std::string episodes;
  {
    int64_t season = 0;
    auto r = app.db->queryRow("SELECT id, work_id, COALESCE(season, 0), episodes, title, guid, infohash, numbering "
                              "FROM grabs WHERE torrent_id = ? AND state = 'downloading' LIMIT 1",
                              torrentID)
                 .scan(g.id, g.work, season, episodes, g.title, g.guid, g.infohash, g.numbering);
    if (!r) return std::vector<std::string>{};
    g.season = static_cast<int>(season);
    for (int e : episodeList(episodes)) g.episodes.push_back(e);
  }
  const std::vector<int> listed = episodeList(episodes);
  FilesVerdict v = checkFiles(files, packSize(app, g.work, g.season, listed));
  // A lone video for a single asked episode gets a further test, because checkFiles counts files
  // without comparing their numbers to the one asked.
  if (v.code.empty() && v.videos == 1 && listed.size() == 1 && g.season > 0) {
    const int brought = broughtEpisode(app, g.work, v.last);
    const SeriesNumberings n = seriesNames(app, g.work);
    const auto it = n.abs.find({g.season, listed[0]});
    const int asked = it == n.abs.end() ? 0 : it->second;
    // Both numbers must be known for a refusal. Say season 2 episode 3 is absolute 28: a file
    // bringing 15 is refused, one bringing 28 passes, and so does one bringing 3, which may simply
    // be the number within the season.
    if (brought > 0 && asked > 0 && brought != asked && brought != listed[0]) {
      v.why = fmt::format("it brings episode {}, not {}", brought, asked);
      v.code = fmt::format("grab_file_episode:{}:{}", brought, asked);
    }
  }
  if (v.code.empty()) return grabWanted(app, files, g);
  if (!v.code.starts_with("pack_short:")) {
    refuseGrab(app, g.id, g.work, g.guid, g.infohash, g.title, "rejected", v.code, v.why);
    trackingLog().warnf("{} refused: {}", logShown(g.title), v.why);
    return base::fail(base::Error(v.why));
  }
  // A short pack is not refused. Its code is kept in hand, where grabPlaced later finds it and
  // gives each placed file up with the two counts read back out of it.
  db::bestEffort(app.db->exec("UPDATE grabs SET hand = ? WHERE id = ?", v.code, g.id));
  trackingLog().infof("{}: {}, its files to be placed by hand", logShown(g.title), v.why);
  return std::vector<std::string>{};
}

// Works in two passes: the first finds the wanted videos by name, the second adds the files that
// go with them. It returns an empty list when a selection would be pointless or cannot be based on
// anything.
std::vector<std::string> grabWanted(App& app, const std::vector<GrabFile>& files, const GrabRow& grab) {
  if (grab.episodes.empty() || grab.season == 0) return {};
  auto base = wantedOf(app, grab.work, 0, 0);
  if (!base) return {};
  const SeriesNumberings n = seriesNames(app, grab.work);
  std::set<std::pair<int64_t, int64_t>> pairs;
  std::set<int64_t> absolutes;
  for (const int64_t e : grab.episodes) {
    const int ep = static_cast<int>(e);
    Wanted w = wantedAt(app, grab.season, ep, *base);
    n.name(w);
    // The names are matched in the numbering the grab was made under: aired numbers as they stand,
    // absolute numbers in a set of their own, and any other order through the alternative names
    // that carry it.
    if (grab.numbering.empty() || grab.numbering == "aired") pairs.insert({grab.season, ep});
    else if (grab.numbering == "absolute") absolutes.insert(w.abs.begin(), w.abs.end());
    else
      for (const AltName& a : w.alts)
        if (a.order == grab.numbering) pairs.insert({a.season, a.episode});
  }
  std::set<std::string, std::less<>> stems;
  std::map<std::string, bool, std::less<>> onlyWanted;  // folder → every counted video in it wanted
  int videos = 0;
  for (const GrabFile& f : files) {
    if (!countedVideo(f)) continue;
    ++videos;
    const meta::Parsed p = meta::parseEpisodeName(fileNameOf(f.path));
    // An absolute number may have been parsed as an episode without a season, so that reading is
    // tried too. The loop below then covers ranges: episodes 3 to 4 of season 2 are wanted if only
    // (2, 4) was asked. With no episodeEnd it runs once.
    bool wanted = absolutes.contains(p.absolute) || (p.season == 0 && absolutes.contains(p.episode));
    for (int64_t e = p.episode; !wanted && e > 0 && e <= std::max(p.episode, p.episodeEnd); ++e)
      wanted = pairs.contains({p.season, e});
    const std::string folder(folderOf(f.path));
    if (wanted) {
      stems.insert(std::string(stemOf(f.path)));
      // try_emplace leaves an existing false in place, and the other branch overwrites a true, so
      // one unwanted video spoils its folder whatever the order of the files.
      onlyWanted.try_emplace(folder, true);
    } else {
      onlyWanted[folder] = false;
    }
  }
  // A single video, no recognised video, or nothing but wanted ones leaves no choice to make.
  if (videos <= 1 || stems.empty() || static_cast<int>(stems.size()) == videos) return {};
  std::vector<std::string> out;
  for (const GrabFile& f : files) {
    const std::string_view stem = stemOf(f.path);
    const bool ownStem = stems.contains(stem);
    bool kept = ownStem;
    if (!kept) {
      auto it = onlyWanted.find(folderOf(f.path));
      kept = it != onlyWanted.end() && it->second;
    }
    if (!kept) {
      const std::string_view name = stemOf(fileNameOf(f.path));
      for (const std::string& s : stems) {
        const std::string_view b = fileNameOf(s);
        // Accepts companions kept in another folder: "Subs/Show.S01E02.en.srt" has the stem
        // "Show.S01E02.en", which continues "Show.S01E02" with a dot. Requiring the dot keeps
        // "Show.S01E020" from passing as a companion of it.
        if (name.size() > b.size() && name.starts_with(b) && name[b.size()] == '.') {
          kept = true;
          break;
        }
      }
    }
    // A counted video must be wanted itself; having a name that merely extends a wanted one is not
    // enough.
    if (kept && (!countedVideo(f) || ownStem)) out.push_back(f.path);
  }
  return out;
}

void grabTorrentState(App& app, std::string_view torrentID, std::string_view outcome, std::string_view detail) {
  if (outcome != "dead" && outcome != "moved" && outcome != "failed" && outcome != "removed") return;
  // The rows are read to the end before any grab is changed, since the changes below write to the
  // table being queried.
  std::vector<GrabRow> rows;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, work_id, guid, infohash, title FROM grabs "
                                "WHERE torrent_id = ? AND state = 'downloading' ORDER BY id",
                                torrentID)) {
    GrabRow g;
    g.id = r.int64(0);
    g.work = r.int64(1);
    g.guid = r.text(2);
    g.infohash = r.text(3);
    g.title = r.text(4);
    rows.push_back(std::move(g));
  }
  for (const GrabRow& g : rows) {
    if (outcome == "dead") {
      refuseGrab(app, g.id, g.work, g.guid, g.infohash, g.title, "failed", "torrent_dead", detail);
      trackingLog().warnf("{}: {}, another release looked for", logShown(g.title), logShown(detail));
    } else if (outcome == "moved") {
      grabTo(app, g.id, "checking", "");
    } else if (outcome == "failed") {
      grabTo(app, g.id, "failed", detail);
    } else {
      // Only a removal calls block here, before the grab is failed; the plain "failed" outcome
      // above just records the detail.
      block(app, g.guid, g.infohash, g.title, "removed by the administrator");
      grabTo(app, g.id, "failed", "removed by the administrator");
    }
  }
}

}  // namespace brindel::server
