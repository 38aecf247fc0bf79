/*
 * Ties a file to the grabs that brought it and lets the grab fill in what the file's name leaves
 * out. The way leads from a fingerprint to its source paths, and from a path to the grabs whose
 * folder, computed in SQL, holds it. Both lookups share one column list and one row reader, so
 * they yield the same fields. The hint and the pack placement then work on a row already read, and
 * the placement also queries the pack's files and the season's episodes.
 */
#include "server/acquire/detail/hints.h"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "db/db.h"
#include "db/read.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// "ep", an optional "." and white space, and one to four digits, standing alone.
const RE2& epNumber() {
  // "Ep. 07" gives "07". "step 12" does not match, for a letter stands before "ep", and neither
  // does "ep12345", for a digit follows the fourth.
  static const RE2 re(R"((?i)(?:^|[^a-z0-9])ep\.?\s?(\d{1,4})(?:[^0-9]|$))");
  return re;
}

// The columns of a GrabRow, in its order, over grabs g, torrents t and works w.
std::string rowColumns() {
  // The order must stay that of the scan in readRow. The text already holds FROM and the joins, so
  // a caller appends its WHERE directly.
  return "g.id, g.work_id, COALESCE(g.season, 0), g.episodes, g.reason, g.title, g.guid, g.infohash, w.kind, "
         "COALESCE(w.tmdb_id, 0), g.numbering, g.state, " +
         grabFolderSQL() + ", g.hand FROM grabs g LEFT JOIN torrents t ON t.id = g.torrent_id JOIN works w ON w.id = g.work_id";
}

bool readRow(db::Rows& r, GrabRow& g) {
  int64_t season = 0;
  std::string episodes;
  if (!r.scan(g.id, g.work, season, episodes, g.reason, g.title, g.guid, g.infohash, g.kind, g.tmdb, g.numbering,
              g.state, g.root, g.hand))
    return false;
  g.season = static_cast<int>(season);
  for (int e : episodeList(episodes)) g.episodes.push_back(e);
  return true;
}

}  // namespace

void hint(const GrabRow& g, meta::Parsed& p) {
  if (p.kind == "extra" || g.tmdb == 0) return;
  p.tmdb = g.tmdb;
  if (g.kind == "movie") {
    p.kind = "movie";
    p.season = 0;
    p.episode = 0;
    return;
  }
  p.kind = "episode";
  // In another numbering the grab's season and episode need not be those of the name, so the
  // name's own numbers stay untouched.
  if (!g.numbering.empty() && g.numbering != "aired") return;
  if (p.season == 0 && !p.special && g.season > 0) p.season = g.season;
  // With season 2 and the single episode 5, a name without numbers becomes season 2, episode 5. A
  // grab listing 5 and 6 leaves the episode at 0, since either could be meant.
  if (p.episode == 0 && p.absolute == 0 && g.episodes.size() == 1) p.episode = g.episodes[0];
}

int fileNumber(std::string_view baseName) {
  const meta::Parsed p = meta::parse(baseName);
  const int64_t n = p.episode != 0 ? p.episode : p.absolute;
  if (n > 0) return static_cast<int>(n);
  std::string digits;
  // At most four digits are captured, so stoi cannot overflow.
  if (RE2::PartialMatch(baseName, epNumber(), &digits)) return std::stoi(digits);
  return 0;
}

// Only the order of the file numbers counts, not their values: files numbered 13, 14 and 15 in a
// season whose episodes are 1, 2 and 3 place file 14 at episode 2.
PackPlace inPack(App& app, const GrabRow& g, std::string_view fingerprint) {
  if (g.kind != "series" || g.season == 0 || !g.episodes.empty() || g.root.empty()) return {};
  struct Video {
    std::string path;
    int number = 0;
    bool own = false;
  };
  std::vector<Video> videos;
  bool ownSeen = false;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT path, fp, size FROM source_paths WHERE " + underPath("path", "?1") +
                                    " AND path <> ?1 AND size > ?2",
                                g.root, kVideoFloor)) {
    GrabFile f{std::string(r.text(0)), r.int64(2)};
    if (!countedVideo(f)) continue;
    const bool own = r.text(1) == fingerprint;
    ownSeen = ownSeen || own;
    videos.push_back({std::move(f.path), 0, own});
  }
  const std::vector<int64_t> numbers = db::queryCol<int64_t>(
      *app.db,
      "SELECT episode FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND tmdb_id IS NOT NULL "
      "AND episode IS NOT NULL ORDER BY episode",
      tmdbCut(*app.db, g.work), g.season);
  if (!ownSeen || videos.size() != numbers.size() || videos.empty()) return {};
  for (Video& v : videos)
    if ((v.number = fileNumber(fileNameOf(v.path))) == 0) return {};
  std::stable_sort(videos.begin(), videos.end(), [](const Video& a, const Video& b) { return a.number < b.number; });
  // A repeat (3, 3) or a gap (3, 5) voids the placement for the whole pack, as the places after it
  // could be shifted.
  for (size_t i = 1; i < videos.size(); ++i)
    if (videos[i].number != videos[i - 1].number + 1) return {};
  for (size_t i = 0; i < videos.size(); ++i)
    if (videos[i].own) return {g.season, static_cast<int>(numbers[i]), true};
  return {};
}

std::vector<GrabRow> grabsOf(App& app, std::string_view fingerprint) {
  const std::vector<std::string> paths =
      db::queryCol<std::string>(*app.db, "SELECT path FROM source_paths WHERE fp = ?", fingerprint);
  // Here the path is the parameter and the folder the column expression, the reverse of the query
  // in inPack.
  const std::string sql = "SELECT " + rowColumns() + " WHERE " + grabFolderSQL() + " <> '' AND " +
                          underPath("?1", grabFolderSQL()) + " ORDER BY g.id DESC";
  for (const std::string& path : paths) {
    std::vector<GrabRow> out;
    for (db::Rows& r : db::rowsOf(*app.db, sql, path)) {
      GrabRow g;
      if (readRow(r, g)) out.push_back(std::move(g));
    }
    if (!out.empty()) return out;
  }
  return {};
}

std::optional<GrabRow> grabRowOf(App& app, int64_t grabID) {
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT " + rowColumns() + " WHERE g.id = ?", grabID)) {
    GrabRow g;
    if (readRow(r, g)) return g;
  }
  return std::nullopt;
}

}  // namespace brindel::server
