/*
 * Reads and edits the rows behind a title's cuts: season and episode works, their localized
 * titles, and the slots and placements that tie files to episodes. Adding an episode settles its
 * season first, then its number, then a title taken from the path; it runs in the caller's
 * transaction, so an error midway leaves the rollback to the caller. Pruning opens its own
 * transaction and afterwards has the cut's kept layouts forgotten. Listing a layout's parts only
 * reads, folding an already ordered run of episodes into groups.
 */
#include "server/library/cutedits.h"

#include <optional>
#include <utility>

#include "base/jsonfields.h"
#include "base/text.h"
#include "base/unicode.h"
#include "db/read.h"
#include "http/api.h"
#include "lang/lang.h"
#include "release/parse.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"

namespace brindel::server {

// A failed read gives 0 just as a missing row does, so a caller cannot tell the two apart.
int64_t versionCut(db::Dbtx& tx, int64_t version) {
  int64_t cut = 0;
  if (!tx.queryRow("SELECT cut_id FROM versions WHERE id = ?", version).scan(cut)) return 0;
  return cut;
}

base::Result<int64_t> ownSeriesCut(db::Dbtx& tx, int64_t cut) {
  std::string origin, kind;
  int64_t title = 0;
  // The kind comes from the title's works row through an inner join, so a cut without that row
  // also ends as not found.
  auto r = tx.queryRow("SELECT c.origin, c.title_id, w.kind FROM cuts c JOIN works w ON w.id = c.title_id WHERE c.id = ?",
                       cut)
               .scan(origin, title, kind);
  if (!r) {
    if (db::isNoRows(r.error())) return base::fail(http::errNotFound());
    return base::fail(r.error());
  }
  if (origin != "own" || kind != "series")
    return base::fail(
        http::errStatus(400, "seasons and episodes are arranged in an own cut of a series (TMDB's are TMDB's)"));
  return title;
}

namespace {

// Runs of white space as one space, trimmed.
std::string oneSpaced(std::string_view s) {
  std::string out;
  for (std::string_view w : base::unicodeFields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// With the show name "Show Name" and no release marks found, "x/Show.Name - The_Pilot.mkv" becomes
// "Show Name - The Pilot", loses its first 9 bytes and then the leading " - ", and gives "The
// Pilot".
std::string episodeNameOf(std::string_view relPath, const std::vector<std::string>& names) {
  std::string_view last = relPath;
  if (auto at = last.find_last_of("/\\"); at != std::string_view::npos) last.remove_prefix(at + 1);
  const std::string file(last);
  // A dot in first place starts no extension: ".pilot" stays whole here, and its dot becomes a
  // space that is trimmed away.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && dot > 0) last = last.substr(0, dot);
  std::string spaced(last);
  for (char& c : spaced)
    if (c == '.' || c == '_') c = ' ';
  std::string name = oneSpaced(spaced);
  // The parser gets the name with its dots and extension, not the spaced form. One mark of a
  // release is enough to give up on a title.
  const release::Release rel = release::parse(file);
  if (rel.resolution || !rel.source.empty() || !rel.codec.empty() || !rel.group.empty()) return "";
  const std::string lower = base::lowerText(name);
  for (const std::string& show : names) {
    std::string s = show;
    for (char& c : s)
      if (c == '.' || c == '_') c = ' ';
    const std::string key = base::lowerText(oneSpaced(s));
    // A file named just like the show keeps that name, since cutting it would leave nothing. The
    // first name that fits decides, so the order of names matters.
    if (key.empty() || lower.size() <= key.size() || !lower.starts_with(key)) continue;
    std::string_view rest = std::string_view(name).substr(key.size());
    // Spaces, "-" and "–" trimmed from both ends.
    auto trimmable = [](std::string_view v, bool front) {
      for (std::string_view t : {" ", "-", "\xE2\x80\x93"}) {
        if (front ? v.starts_with(t) : v.ends_with(t)) return t.size();
      }
      return size_t{0};
    };
    // The helper answers the byte length of the mark it found, as the en dash takes three bytes,
    // and 0 ends the loop. A rest made only of spaces and dashes ends empty, which means no title.
    for (size_t n; (n = trimmable(rest, true));) rest.remove_prefix(n);
    for (size_t n; (n = trimmable(rest, false));) rest.remove_suffix(n);
    return std::string(rest);
  }
  return name;
}

base::Result<int64_t> newCutEpisode(App& app, db::Dbtx& tx, int64_t cut, int64_t season, std::string_view relPath) {
  int64_t title = 0;
  if (auto r = tx.queryRow("SELECT title_id FROM cuts WHERE id = ?", cut).scan(title); !r) return base::fail(r.error());
  // The season's number is kept apart from the argument, because a season of 0 or below asks for
  // one to be picked and the number then comes from the row found or made.
  int64_t seasonRow = 0, number = season;
  if (season > 0) {
    auto r = tx.queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ? ORDER BY id LIMIT 1",
                         cut, season)
                 .scan(seasonRow);
    if (!r) {
      if (db::isNoRows(r.error())) return base::fail(http::errStatus(404, "this cut has no such season"));
      return base::fail(r.error());
    }
  } else {
    auto r = tx.queryRow("SELECT id, season FROM works WHERE cut_id = ? AND kind = 'season' AND season IS NOT NULL "
                         "ORDER BY season DESC, id LIMIT 1",
                         cut)
                 .scan(seasonRow, number);
    // No row is an expected answer here and leads to a new season 1; other errors stop the work.
    if (!r && !db::isNoRows(r.error())) return base::fail(r.error());
    if (!r) {
      number = 1;
      auto made = cutSeason(tx, title, cut, 1);
      if (!made) return base::fail(made.error());
      seasonRow = *made;
    }
  }
  int64_t last = 0;
  // MAX over no episodes is NULL, turned into 0 so that the first episode gets 1. Gaps are not
  // filled: after 1, 2 and 5 comes 6.
  if (auto r = tx.queryRow("SELECT COALESCE(MAX(episode), 0) FROM works WHERE cut_id = ? AND kind = 'episode' AND "
                           "season = ?",
                           cut, number)
                   .scan(last);
      !r)
    return base::fail(r.error());
  const int64_t now = db::now();
  auto ins = tx.exec(
      "INSERT INTO works(kind, parent_id, cut_id, season, episode, meta_source, created_at, updated_at) "
      "VALUES ('episode', ?, ?, ?, ?, 'manual', ?, ?)",
      seasonRow, cut, number, last + 1, now, now);
  if (!ins) return base::fail(ins.error());
  const int64_t id = ins->lastInsertId;
  // The names only help to trim the title, so a failed read of them does not stop the episode from
  // being made.
  std::vector<std::string> names;
  {
    std::string original;
    (void)tx.queryRow("SELECT original_title FROM works WHERE id = ?", title).scan(original);
    if (!original.empty()) names.push_back(original);
    for (db::Rows& r : db::rowsOf(tx, "SELECT title FROM localized WHERE work_id = ? AND title <> ''", title)) {
      std::string t;
      if (r.scan(t)) names.push_back(std::move(t));
    }
  }
  const std::string name = episodeNameOf(relPath, names);
  // Without a usable name the episode is still made, only with no localized row.
  if (!name.empty()) {
    const auto langs = metadataLangs(app);
    const std::string base = lang::base(langs.empty() ? "en" : langs.front());
    if (auto l = tx.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?)", id, base, name); !l)
      return base::fail(l.error());
  }
  return id;
}

base::Result<void> pruneOwnCut(App& app, int64_t cut) {
  int64_t title = 0;
  std::string origin;
  // A cut that cannot be read counts as nothing to prune and is answered as success.
  if (!app.db->queryRow("SELECT title_id, origin FROM cuts WHERE id = ?", cut).scan(title, origin)) return {};
  // Where the own cut is the title's only arrangement, its episodes without files must stay, so it
  // is left before anything is deleted.
  if (origin != "own" || tmdbCut(*app.db, title) == 0) return {};
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // A slot alone does not keep an episode: it needs a placement in at least one of its slots.
    auto gone = tx.exec(
        "DELETE FROM works WHERE cut_id = ? AND kind = 'episode' AND NOT EXISTS ("
        "SELECT 1 FROM slots s JOIN placements pl ON pl.slot_id = s.id WHERE s.episode_id = works.id)",
        cut);
    if (!gone) return base::fail(gone.error());
    // Numbered again from 1 within each season, in their former order.
    std::vector<std::pair<int64_t, int64_t>> renumbered;  // id, new number
    std::optional<int64_t> season;
    int64_t n = 0;
    bool first = true;
    for (db::Rows& r : db::rowsOf(tx,
                                  "SELECT id, season, episode FROM works WHERE cut_id = ? AND kind = 'episode' "
                                  "ORDER BY season, episode, id",
                                  cut)) {
      int64_t id = 0;
      std::optional<int64_t> s, e;
      if (!r.scan(id, s, e)) continue;
      // Episodes without a season form a group of their own, since two empty optionals compare
      // equal.
      if (first || s != season) n = 0;
      first = false;
      season = s;
      // Only rows whose number changes are written: 1, 3, 4 become 1, 2, 3 with two updates. A
      // missing number reads as 0, which the count never equals, so it is always replaced.
      if (e.value_or(0) != ++n) renumbered.emplace_back(id, n);
    }
    for (auto [id, number] : renumbered)
      if (auto u = tx.exec("UPDATE works SET episode = ?, updated_at = ? WHERE id = ?", number, db::now(), id); !u)
        return base::fail(u.error());
    return {};
  });
  // This comes after the transaction, so that a layout built again reads the new numbers. It runs
  // before the error is looked at, so after a failure too.
  forgetKept(app, {layoutPrefix(cut)});
  if (!w) return base::fail(w.error());
  return {};
}

namespace {
constexpr base::Fields kLayoutPart{
    base::field("number", &LayoutPart::number),
    base::omitEmpty("title", &LayoutPart::title),
    base::field("episodes", &LayoutPart::episodes)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const LayoutPart& p) { kLayoutPart.write(j, p); }

// A failed read of the layouts is answered as not found, like an unknown id. The layout found is
// pointed to inside the list, so the list must live until the parts are built.
base::Result<std::vector<LayoutPart>> layoutParts(App& app, int64_t cut, std::string_view layout) {
  auto all = cutLayouts(app, cut);
  const Layout* found = nullptr;
  if (all)
    for (const Layout& l : *all)
      if (l.id == layout) found = &l;
  if (!found) return base::fail(http::errNotFound());
  auto [order, places] = layoutOrder(app, found, cut);
  std::vector<LayoutPart> parts;
  for (int64_t e : order) {
    const int part = places[e].part == kAfterParts ? -1 : places[e].part;
    // A part starts whenever the number differs from the one before, so the order must bring each
    // part's episodes together. Parts 0, 1, 1 and then an episode after the parts give three
    // entries numbered 0, 1 and -1; a part without episodes does not appear.
    if (parts.empty() || parts.back().number != part)
      parts.push_back({part, {}, places[e].part == kAfterParts ? std::string() : partTitle(*found, part)});
    parts.back().episodes.push_back(e);
  }
  return parts;
}

}  // namespace brindel::server
