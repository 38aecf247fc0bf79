/*
 * Stores what searches found as rows of the releases table and turns those rows back into page
 * lists, candidates to grab, counts and verdicts. keepReleases upserts each judged candidate under
 * its target and guid, and the later reads start from the text columns it wrote, decoded by
 * decodeInto. The rejudge functions rewrite only the refusals, the unsure flag and the rank of
 * stored rows, so they need no new search. titleReleases and releasesVerdict look up the blocklist
 * at read time rather than rely on a stored "blocked" refusal. Apart from the database, the only
 * shared state is the mutex and flag in IndexersState, which rejudgeAll uses to fold overlapping
 * calls into one run.
 */
#include "server/indexers/releases.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <deque>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/seams.h"
#include "server/jobs/model.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// Applied in SQL to the rows seen last, before the sort by rank, so a title over the cap loses its
// longest unseen rows, however well they rank.
constexpr int kMostRows = 2000;
// In seconds, 2,592,000 in all, so seen_at and the now given to pruneReleases must be in seconds
// too.
constexpr int64_t kKeptUnseen = 30 * 24 * 3600;

// The release's language: a Prowlarr's indexer's by its via, else the indexer's own.
constexpr std::string_view kLangSQL =
    "COALESCE(CASE WHEN i.kind = 'prowlarr' THEN (SELECT json_extract(s.value, '$.lang') FROM json_each(i.subs) s "
    "WHERE json_extract(s.value, '$.name') = r.via LIMIT 1) ELSE i.lang END, '')";

// "you" or "brindel" of the blocklist entry that names the release's guid or info hash.
constexpr std::string_view kBlockWordSQL =
    "COALESCE((SELECT CASE WHEN instr(b.reason, 'by the administrator') > 0 THEN 'you' ELSE 'brindel' END "
    "FROM release_blocklist b WHERE b.key = r.guid OR (r.infohash <> '' AND b.key = r.infohash) LIMIT 1), '')";

// Joins SQL out of fixed fragments and the row cap; values that vary, such as ids, are bound
// through placeholders instead.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

template <class T>
void decodeInto(std::string_view text, T& out) {
  if constexpr (std::is_same_v<T, release::Release>) {
    if (release::scanRelease(text, out)) return;
  } else if constexpr (std::is_same_v<T, std::vector<Refusal>>) {
    if (scanRefusals(text, out)) return;
  } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
    if (scanRank(text, out)) return;
  }
  // The general parser is the fallback when the type's own scanner declines the text. Text that is
  // not JSON returns here without an assignment, while JSON of the wrong shape resets out to an
  // empty value below, so one bad column never fails the whole row.
  auto j = base::parseJSON(text);
  if (!j) return;
  try {
    out = j->template get<T>();
  } catch (...) {
    out = T{};
  }
}

// releasesFound compares the stored column with '[]' in SQL, so an empty list has to be encoded as
// exactly those two characters.
std::string refusedText(const std::vector<Refusal>& rs) { return refusalsText(rs); }

std::string releaseText(const release::Release& r) {
  std::string out;
  release::appendReleaseJSON(out, r);
  return out;
}

// The blocklist as judge reads it: every key with its reason.
BlockedMap blockedReasons(App& app) {
  return db::queryMap<std::string, std::string>(*app.db, "SELECT key, reason FROM release_blocklist");
}

}  // namespace

// Built on the first call and kept in a static, so the returned view stays valid for later
// callers. The order of the columns is a contract with scanRelease, which reads them by position:
// a column added here needs its variable at the same place there. COALESCE turns the NULL of a
// release without an indexer into 0.
std::string_view releaseColumns() {
  static const std::string columns =
      cat({"r.id, r.work_id, r.season, r.episode, r.reason, COALESCE(r.indexer_id, 0), r.via, ", kLangSQL,
           ", r.guid, r.infohash, r.title, r.link, r.magnet, r.size, r.seeders, r.published, r.quality, r.refused, "
           "r.unsure, r.rank, r.numbering"});
  return columns;
}

bool qualityRefusal(std::string_view code) {
  return std::find(qualityRefusalCodes.begin(), qualityRefusalCodes.end(), code) != qualityRefusalCodes.end();
}

namespace {
// The flags are left out when false; rank and numbering are never sent.
constexpr base::Fields kReleaseRow{
    base::field("id", &ReleaseRow::id),
    base::omitEmpty("season", &ReleaseRow::season),
    base::omitEmpty("episode", &ReleaseRow::episode),
    base::field("reason", &ReleaseRow::reason),
    base::field("title", &ReleaseRow::title),
    base::field("release", &ReleaseRow::release),
    base::field("size", &ReleaseRow::size),
    base::field("seeders", &ReleaseRow::seeders),
    base::field("leechers", &ReleaseRow::leechers),
    base::field("files", &ReleaseRow::files),
    base::field("indexer", &ReleaseRow::indexer),
    base::omitEmpty("lang", &ReleaseRow::lang),
    base::omitEmpty("published", &ReleaseRow::published),
    base::field("refused", &ReleaseRow::refused),
    base::omitEmpty("unsure", &ReleaseRow::unsure),
    base::omitEmpty("better", &ReleaseRow::better),
    base::omitEmpty("excluded", &ReleaseRow::excluded),
    base::omitEmpty("in_library", &ReleaseRow::inLibrary),
    base::omitEmpty("grab", &ReleaseRow::grab),
    base::omitEmpty("detail", &ReleaseRow::detail),
    base::field("seen_at", &ReleaseRow::seenAt),
    base::omitEmpty("best", &ReleaseRow::best),
    base::omitEmpty("label", &ReleaseRow::label),
    base::omitEmpty("have", &ReleaseRow::have),
    base::omitEmpty("missing", &ReleaseRow::missing)};
}  // namespace

void to_json(base::Json& j, const ReleaseRow& r) { kReleaseRow.write(j, r); }

// Uses -1 rather than NULL because SQLite treats NULLs as distinct in a unique key, and a repeated
// sighting would then miss the ON CONFLICT in keepReleases. Season 0 is kept as a real season: its
// pack gives (0, -1), while season 2 episode 5 gives (2, 5). Readers turn -1 back into 0 with
// std::max.
std::pair<int, int> targetOf(const Wanted& w) {
  if (w.kind == "movie") return {-1, -1};
  return {w.season, w.episode == 0 ? -1 : w.episode};
}

std::string releaseTarget(const Wanted& w) {
  auto [s, e] = targetOf(w);
  return std::to_string(w.work) + "/" + std::to_string(s) + "/" + std::to_string(e);
}

std::map<std::string, int64_t> keepReleases(App& app, std::string_view reason, const std::vector<Candidate>& cs,
                                            const std::vector<Measured>& copies, const Wanted& target) {
  std::map<std::string, int64_t> ids;
  if (cs.empty()) return ids;
  const CopyWants wants = wantsOf(app, target.work);
  const int64_t now = jobNow(app);
  const auto [season, episode] = targetOf(target);
  // The judgements are encoded once, outside the attempts.
  struct Encoded {
    bool better;
    std::string quality, refused, rank;
  };
  std::vector<Encoded> enc;
  enc.reserve(cs.size());
  for (const Candidate& c : cs)
    enc.push_back({betterThanAll(copies, c, wants), releaseText(c.release), refusedText(c.refused),
                   db::jsonString(c.rank)});
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    // The body may run more than once, so ids gathered by an abandoned attempt are dropped first.
    ids.clear();
    for (size_t i = 0; i < cs.size(); ++i) {
      const Candidate& c = cs[i];
      const TorznabItem& it = c.item;
      // An indexer id of 0 or less is stored as NULL, which releaseColumns reads back as 0.
      const std::optional<int64_t> indexer = it.indexer > 0 ? std::optional<int64_t>(it.indexer) : std::nullopt;
      int64_t id = 0;
      // A guid already kept for this target is updated in place and RETURNING gives the id of the
      // existing row, so ids held elsewhere stay good. The title, info hash, published time and
      // found_at keep their first values, since the update does not set them; seen_at moves to
      // now, which also postpones pruning.
      auto r = tx.queryRow(
                     "INSERT INTO releases(work_id, season, episode, reason, indexer_id, via, guid, infohash, title, "
                     "link, magnet, size, seeders, leechers, files, published, quality, refused, unsure, better, rank, "
                     "numbering, found_at, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                     "?, ?, ?, ?) ON CONFLICT(work_id, season, episode, guid) DO UPDATE SET reason = excluded.reason, "
                     "indexer_id = excluded.indexer_id, via = excluded.via, link = excluded.link, "
                     "magnet = excluded.magnet, size = excluded.size, seeders = excluded.seeders, "
                     "leechers = excluded.leechers, files = excluded.files, quality = excluded.quality, "
                     "refused = excluded.refused, unsure = excluded.unsure, better = excluded.better, "
                     "rank = excluded.rank, numbering = excluded.numbering, seen_at = excluded.seen_at RETURNING id",
                     target.work, season, episode, reason, indexer, it.via, it.guid, it.infoHash, it.title, it.link,
                     it.magnet, it.size, it.seeders, it.leechers, it.files, it.published, enc[i].quality,
                     enc[i].refused, c.unsure, enc[i].better, enc[i].rank, c.order, now, now)
                   .scan(id);
      // The error is logged and the loop goes on instead of returning it, so one bad row does not
      // undo the others in the transaction.
      if (!r) {
        db::bestEffort(r.error());
        continue;
      }
      // Two candidates with the same guid hit the same row, so the later one overwrites the
      // earlier and the map holds a single id for both.
      ids[it.guid] = id;
    }
    return {};
  });
  db::bestEffort(done);
  return ids;
}

// Reads by position in the order of releaseColumns. The season and episode come back as stored,
// with -1 for none, so callers clamp them before they build a target.
base::Result<KeptRelease> scanRelease(const db::Rows& row) {
  KeptRelease k;
  TorznabItem& it = k.c.item;
  std::string quality, refused, rank;
  auto r = row.scan(k.c.id, k.title, k.season, k.episode, k.reason, it.indexer, it.via, it.lang, it.guid, it.infoHash,
                    it.title, it.link, it.magnet, it.size, it.seeders, it.published, quality, refused, k.c.unsure, rank,
                    k.c.order);
  if (!r) return std::unexpected(r.error());
  // These two are not among the selected columns; 0 here means not read, not a count of none.
  it.leechers = 0;
  it.files = 0;
  decodeInto(quality, k.c.release);
  decodeInto(refused, k.c.refused);
  decodeInto(rank, k.c.rank);
  return k;
}

base::Result<KeptRelease> releaseRow(App& app, int64_t id) {
  auto rows = app.db->query(cat({"SELECT ", releaseColumns(),
                                 " FROM releases r LEFT JOIN indexers i ON i.id = r.indexer_id WHERE r.id = ?"}),
                            id);
  if (!rows || !rows->next()) return base::fail(base::ErrorKind::NotFound, "no such release");
  auto k = scanRelease(*rows);
  if (!k) return base::fail(base::ErrorKind::NotFound, "no such release");
  return k;
}

base::Result<ReleaseCandidateOf> releaseCandidate(App& app, int64_t id) {
  auto k = releaseRow(app, id);
  if (!k) return std::unexpected(k.error());
  // Undoes the -1 of targetOf: a stored season pack (2, -1) asks for (2, 0), and a film (-1, -1)
  // for (0, 0).
  auto w = wantedOf(app, k->title, std::max(0, k->season), std::max(0, k->episode));
  if (!w) return std::unexpected(w.error());
  return ReleaseCandidateOf{std::move(k->c), std::move(*w), std::move(k->reason)};
}

// Only a single episode is looked up in the layout. If the layout maps (1, 13) to (2, 1), the
// label is S02E01; an episode it does not map keeps its own numbers. A whole season is labelled
// with the number given.
std::string episodeLabel(const Layout* layout, int season, int episode) {
  // Room for any pair of ints: two letters, two numbers of up to 11 characters and the terminator
  // make 25.
  char buf[32];
  if (episode != 0) {
    int s = season, e = episode;
    if (layout && !layout->at.empty())
      if (auto it = layout->at.find({season, episode}); it != layout->at.end()) s = it->second.first, e = it->second.second;
    std::snprintf(buf, sizeof buf, "S%02dE%02d", s, e);
    return buf;
  }
  if (season == 0) return {};
  std::snprintf(buf, sizeof buf, "S%02d", season);
  return buf;
}

namespace {

// Returns a pointer into the list, so the list must outlive its use; null when no layout has that
// id.
const Layout* layoutNamed(const LayoutList& layouts, std::string_view id) {
  for (const Layout& l : layouts)
    if (l.id == id) return &l;
  return nullptr;
}

// The TMDB episodes above season 0 that part s of the layout holds, in order.
std::vector<EpNum> partEpisodes(const Layout& l, int part) {
  std::vector<EpNum> out;
  for (const auto& [place, aired] : l.from)
    if (place.first == part && aired.first > 0) out.push_back(aired);
  // packLabel takes the front and the back as the two ends of its range, so the order must be that
  // of the aired numbers, not of the places in the layout.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string packLabel(const LayoutList& cutLayouts, const Layout* search, std::string_view numbering,
                      const release::Release& r) {
  const Layout* l = layoutNamed(cutLayouts, numbering);
  // The empty answer tells markSeries to keep the plain label from episodeLabel. It is given when
  // numbering names no layout of the cut, when that layout maps nothing, or when the release names
  // no season or several, since a single part is needed to look up its episodes.
  if (!l || l->from.empty() || r.seasons.size() != 1) return {};
  const auto eps = partEpisodes(*l, static_cast<int>(r.seasons[0]));
  if (eps.empty()) return {};
  const std::string first = episodeLabel(search, eps.front().first, eps.front().second);
  std::string last = episodeLabel(search, eps.back().first, eps.back().second);
  // Shortens the end when both ends share everything up to and including the E. For S01E01 and
  // S01E08 the E is at index 3, the first four characters match and E08 is left, giving
  // S01E01–E08. For S01E10 and S02E03 they differ, so the end stays whole.
  const size_t b = last.find('E');
  if (b != std::string::npos && b > 0 && first.compare(0, b + 1, last, 0, b + 1) == 0) last = last.substr(b);
  return first + "\u2013" + last;
}

namespace {

// Holds what the sort needs beside the row itself, so that key and acceptable can still be read
// after the row has been moved out.
struct ListedRow {
  ReleaseRow row;
  std::string word;     // the blocklist word
  int64_t key = 0;      // season × 10000 + episode
  bool acceptable = false;
};
using ListedRows = std::deque<ListedRow>;

// What the library holds of a series' TMDB cut, for the marks of its rows.
struct SeriesHoldings {
  // Includes specials, unlike missing, so an episode of season 0 can be marked as held.
  std::set<EpNum> held;
  std::set<EpNum> missing;  // aired, without a copy, above season 0
  // A negative season asks about the whole series. Otherwise the first missing episode at or after
  // the start of the season decides: with (1, 9) and (3, 2) missing, a question about season 2
  // lands on (3, 2) and answers false.
  bool missingIn(int season) const {
    if (season < 0) return !missing.empty();
    auto it = missing.lower_bound({season, 0});
    return it != missing.end() && it->first == season;
  }
};

SeriesHoldings holdingsOf(App& app, int64_t cut) {
  SeriesHoldings h;
  const std::string today = base::localDay(app.clock->now());
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT w.season, w.episode, EXISTS(SELECT 1 FROM slots s WHERE s.episode_id = w.id "
                                "AND s.copy IS NOT NULL), COALESCE(w.air_date, '') FROM works w "
                                "WHERE w.cut_id = ? AND w.kind = 'episode'",
                                cut)) {
    int s = 0, e = 0;
    bool copy = false;
    std::string air;
    if (!r.scan(s, e, copy, air)) continue;
    if (copy) h.held.insert({s, e});
    // Dates are compared as text, so air_date and localDay must share a form that sorts by date.
    // An episode that airs today already counts as missing; one without a date never does.
    if (!copy && s > 0 && !air.empty() && air <= today) h.missing.insert({s, e});
  }
  return h;
}

// Sets the label, have and missing of each row. Two numberings are in play: labels are shown in
// the search layout, while a pack's coverage is worked out in the layout its release was read in,
// then checked against TMDB episodes.
void markSeries(App& app, int64_t title, ListedRows& rows) {
  const int64_t cut = tmdbCut(*app.db, title);
  const SeriesHoldings h = holdingsOf(app, cut);
  const SeriesNumberings numbering = seriesNames(app, title);
  const Layout* search = numbering.layout ? &*numbering.layout : nullptr;
  // This pointer must stay in scope for the whole loop, because all refers to the list it holds.
  // Without a cut, all is the empty list, so no layout is found and a pack not read as absolute
  // falls back to its season number.
  const auto layouts = cut ? cutLayouts(app, cut) : nullptr;
  const LayoutList none;
  const LayoutList& all = layouts ? *layouts : none;
  for (ListedRow& lr : rows) {
    ReleaseRow& r = lr.row;
    r.label = episodeLabel(search, r.season, r.episode);
    if (r.episode == 0)
      if (auto pack = packLabel(all, search, r.numbering, r.release); !pack.empty()) r.label = std::move(pack);
    r.have = r.episode > 0 && h.held.contains({r.season, r.episode});
    // A single episode is missing whenever no copy is held, even before it has aired; the air date
    // matters only for packs. Packs are never marked as held.
    if (r.episode > 0) {
      r.missing = !r.have;
      continue;
    }
    const Layout* l = layoutNamed(all, r.numbering);
    if (l && !l->from.empty() && r.release.seasons.size() == 1) {
      // The pack's season number is a part of this layout, which may span several TMDB seasons, so
      // its episodes are checked one by one; a single missing one is enough.
      const auto eps = partEpisodes(*l, static_cast<int>(r.release.seasons[0]));
      r.missing = std::any_of(eps.begin(), eps.end(), [&](const EpNum& e) { return h.missing.contains(e); });
    } else if ((l && !l->from.empty()) || r.numbering == "absolute") {
      // No single part is known here, so any missing episode of the series marks the pack.
      r.missing = h.missingIn(-1);
    } else {
      // The season is taken as a TMDB season. A pack of season 0 is never missing, as holdingsOf
      // collects no missing specials.
      r.missing = h.missingIn(r.season);
    }
  }
}

// Counts over all cuts of the title, so a copy of any cut marks every row as held.
void markFilm(App& app, int64_t title, ListedRows& rows) {
  int64_t copies = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*) FROM slots s JOIN works e ON e.id = s.episode_id JOIN cuts c ON c.id = e.cut_id "
                 "WHERE c.title_id = ? AND s.copy IS NOT NULL",
                 title)
      .scan(copies);
  for (ListedRow& lr : rows) lr.row.have = copies > 0, lr.row.missing = copies == 0;
}

}  // namespace

std::vector<ReleaseRow> titleReleases(App& app, int64_t title) {
  ListedRows rows;  // a deque: the rows are not moved as it grows
  // The ORDER BY only decides which rows survive the LIMIT; the order of the page is made by the
  // sort further down.
  const std::string sql = cat(
      {"SELECT r.id, r.season, r.episode, r.reason, r.title, r.quality, r.size, r.seeders, r.leechers, r.files, "
       "COALESCE(i.name, ''), r.via, r.published, r.refused, r.unsure, r.better, ",
       kBlockWordSQL,
       ", EXISTS(SELECT 1 FROM grabs g WHERE g.work_id = r.work_id AND g.state = 'done' AND (g.guid = r.guid OR "
       "(r.infohash <> '' AND g.infohash = r.infohash))), COALESCE(gr.state, ''), COALESCE(gr.detail, ''), r.seen_at, "
       "r.rank, r.numbering, ",
       kLangSQL,
       " FROM releases r LEFT JOIN indexers i ON i.id = r.indexer_id LEFT JOIN grabs gr ON gr.id = r.grab_id "
       "WHERE r.work_id = ? ORDER BY r.seen_at DESC, r.id DESC LIMIT ",
       std::to_string(kMostRows)});
  // Each row is made in place; the stored records and the indexer's names are read from
  // the row's own text, which stays valid until the next row.
  auto get = [](const db::Rows& q, int from, auto&... out) {
    // Reads consecutive columns from the given index and stops at the first that fails, so the
    // arguments must follow the order of the SELECT.
    int i = from;
    bool ok = true;
    ((ok = ok && q.get(i++, out).has_value()), ...);
    return ok;
  };
  for (db::Rows& q : db::rowsOf(*app.db, sql, title)) {
    ListedRow& lr = rows.emplace_back();
    ReleaseRow& r = lr.row;
    // The bare numbers are positions in the SELECT above: 5 quality, 10 and 11 the indexer's name
    // and via, 13 refused, 21 rank. These are read as text below and so are only tested for NULL
    // here. Inserting a column shifts each index after it. A row that fails is taken off again so
    // that no half-filled entry is listed.
    if (!get(q, 0, r.id, r.season, r.episode, r.reason, r.title) || q.isNull(5) ||
        !get(q, 6, r.size, r.seeders, r.leechers, r.files) || q.isNull(10) || q.isNull(11) ||
        !get(q, 12, r.published) || q.isNull(13) || !get(q, 14, r.unsure, r.better, lr.word, r.inLibrary, r.grab,
                                                          r.detail, r.seenAt) ||
        q.isNull(21) || !get(q, 22, r.numbering, r.lang)) {
      rows.pop_back();
      continue;
    }
    const std::string_view name = q.text(10), via = q.text(11);
    decodeInto(q.text(5), r.release);
    decodeInto(q.text(13), r.refused);
    decodeInto(q.text(21), r.rank);
    // A release that a grab is taking or has taken is not shown as excluded, even if a blocklist
    // entry names it.
    const bool underWay = r.grab == "downloading" || r.grab == "checking" || r.grab == "review" || r.grab == "done";
    r.excluded = !lr.word.empty() && !r.inLibrary && !underWay;
    // The stored "blocked" refusal dates from the last judgement, so it is replaced by what the
    // blocklist says now. It goes to the front, ahead of the other reasons.
    std::erase_if(r.refused, [](const Refusal& f) { return f.code == "blocked"; });
    if (r.excluded) r.refused.insert(r.refused.begin(), Refusal{"blocked", lr.word});
    r.indexer = name;
    if (!via.empty()) (r.indexer += " \u00b7 ") += via;
    // Must come before the key is computed. The clamp also makes the JSON leave out the season and
    // episode of a film, and the episode of a pack.
    r.season = std::max(0, r.season);
    r.episode = std::max(0, r.episode);
    // A pack of season 2 gets 20000 and S02E05 gets 20005, so a season's pack sorts just ahead of
    // its episodes. This holds while episode numbers stay below 10000.
    lr.key = int64_t(r.season) * 10000 + r.episode;
    lr.acceptable = r.refused.empty() && !r.excluded && !r.inLibrary;
  }
  std::string kind;
  (void)app.db->queryRow("SELECT kind FROM works WHERE id = ?", title).scan(kind);
  if (kind == "series")
    markSeries(app, title, rows);
  else if (kind == "movie")
    markFilm(app, title, rows);
  // Among rows alike in target, acceptability and rank, the earlier id first. The rows are
  // large: their order is found on pointers, and each row is moved once.
  std::vector<ListedRow*> order;
  order.reserve(rows.size());
  for (ListedRow& lr : rows) order.push_back(&lr);
  std::sort(order.begin(), order.end(), [](const ListedRow* a, const ListedRow* b) {
    if (a->key != b->key) return a->key < b->key;
    if (a->acceptable != b->acceptable) return a->acceptable;
    // rankGreater, and the id where the ranks are equal.
    const auto& ra = a->row.rank;
    const auto& rb = b->row.rank;
    // The operands are swapped so that the greater rank comes first: with a = {2, 1} and b = {2,
    // 0}, b's vector is the smaller, the result is less, and a leads. If one rank is a prefix of
    // the other, the longer goes first.
    if (auto c = std::lexicographical_compare_three_way(rb.begin(), rb.end(), ra.begin(), ra.end()); c != 0)
      return c < 0;
    return a->row.id < b->row.id;
  });
  std::vector<ReleaseRow> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < order.size(); ++i) {
    ListedRow& lr = *order[i];
    // Acceptable rows come first within a key, so an acceptable row leads its target exactly when
    // the row before has another key or is not acceptable. That earlier row has already been moved
    // out, but key and acceptable lie outside the moved part.
    const bool leads = i == 0 || order[i - 1]->key != lr.key || !order[i - 1]->acceptable;
    // Only the leader can be best, and only if it fills a gap or improves on the copies; otherwise
    // the target has no best row, as the runners-up are not tried.
    if (lr.acceptable && leads) lr.row.best = lr.row.missing || lr.row.better;
    out.push_back(std::move(lr.row));
  }
  return out;
}

// Judges from the stored item, then merges two lists: refusals outside qualityRefusalCodes are
// kept from the old one, and those inside are taken from the new one. If the old list holds X and
// "size", with X outside the codes, and the new one holds only "language", the result is X and
// "language". The better flag is not recomputed here.
std::pair<int, int> rejudgeReleases(App& app, int64_t title) {
  const QualityProfile p = workProfile(app, title);
  const BlockedMap blocked = blockedReasons(app);
  auto base = wantedOf(app, title, 0, 0);
  if (!base) return {0, 0};
  // Each season and episode is resolved once per run. References into a std::map stay valid as it
  // grows, so targetAt can return one.
  std::map<EpNum, Wanted> targets;
  auto targetAt = [&](int s, int e) -> const Wanted& {
    auto it = targets.find({s, e});
    if (it == targets.end())
      it = targets.emplace(EpNum{s, e}, base->kind == "series" ? wantedAt(app, s, e, *base) : *base).first;
    return it->second;
  };
  struct Judged {
    int64_t id;
    std::string refused, rank;
    bool unsure;
  };
  // Results are gathered first, so the write transaction holds nothing but the updates.
  std::vector<Judged> out;
  int acceptable = 0;
  const std::string sql =
      cat({"SELECT ", releaseColumns(), " FROM releases r LEFT JOIN indexers i ON i.id = r.indexer_id WHERE r.work_id = ?"});
  for (db::Rows& row : db::rowsOf(*app.db, sql, title)) {
    auto k = scanRelease(row);
    if (!k) continue;
    const Wanted& w = targetAt(std::max(0, k->season), std::max(0, k->episode));
    const Candidate now = judge(blocked, k->c.item, w, p);
    std::vector<Refusal> refused;
    for (const Refusal& f : k->c.refused)
      if (!qualityRefusal(f.code)) refused.push_back(f);
    for (const Refusal& f : now.refused)
      if (qualityRefusal(f.code)) refused.push_back(f);
    // Counted on the merged list, so a release with a good new judgement still fails if an older
    // refusal outside the quality codes remains.
    if (refused.empty()) ++acceptable;
    out.push_back({k->c.id, refusedText(refused), db::jsonString(now.rank), now.unsure});
  }
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    for (const Judged& j : out) {
      auto r = tx.exec("UPDATE releases SET refused = ?, unsure = ?, rank = ? WHERE id = ?", j.refused, j.unsure,
                       j.rank, j.id);
      // Unlike in keepReleases, one failed update gives up the whole transaction, so a title is
      // never left half rejudged.
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  db::bestEffort(done);
  return {static_cast<int>(out.size()), acceptable};
}

void rejudgeAll(App& app) {
  IndexersState& st = indexersOf(app);
  // Set before the lock is tried. Then either this call gets the lock and does the work, or the
  // holder finds the flag and makes another pass.
  st.rejudgeAgain.store(true);
  for (;;) {
    std::unique_lock lock(st.rejudgeMu, std::try_to_lock);
    if (!lock.owns_lock()) return;
    // The exchange clears the flag before the pass starts, so a request that arrives during the
    // pass sets it again and causes one more. Several requests in one pass fold into a single
    // repeat.
    for (bool again = true; st.rejudgeAgain.compare_exchange_strong(again, false); again = true) {
      for (int64_t title : db::queryCol<int64_t>(*app.db, "SELECT DISTINCT work_id FROM releases ORDER BY work_id")) {
        if (app.ctx.done()) break;
        rejudgeReleases(app, title);
      }
    }
    lock.unlock();
    // Closes a gap: a caller may set the flag after the last exchange but fail to lock before the
    // unlock above. It has returned trusting this run, so the flag is read once more and the loop
    // tries the lock again.
    if (!st.rejudgeAgain.load()) return;
  }
}

// The indexer only selects the titles; each title is then judged whole, with releases from other
// indexers included. This does not take the lock of rejudgeAll, so both may run together.
void rejudgeIndexer(App& app, int64_t indexer) {
  for (int64_t title : db::queryCol<int64_t>(
           *app.db, "SELECT DISTINCT work_id FROM releases WHERE indexer_id = ? ORDER BY work_id", indexer))
    rejudgeReleases(app, title);
}

ReleasesVerdictOf releasesVerdict(App& app, int64_t title) {
  ReleasesVerdictOf v;
  std::map<std::pair<std::string, std::string>, int> tally;
  const std::string sql = cat({"SELECT r.refused, ", kBlockWordSQL, " FROM releases r WHERE r.work_id = ?"});
  for (db::Rows& row : db::rowsOf(*app.db, sql, title)) {
    std::string text, word;
    if (!row.scan(text, word)) continue;
    std::vector<Refusal> rs;
    decodeInto(text, rs);
    // As in titleReleases, the stored "blocked" is replaced by the current state of the blocklist.
    // Here an entry counts even if a grab has taken the release.
    std::erase_if(rs, [](const Refusal& f) { return f.code == "blocked"; });
    if (!word.empty()) rs.push_back({"blocked", word});
    ++v.found;
    if (rs.empty()) ++v.fits;
    // A refusal repeated within one release counts once, so each tally is a number of releases,
    // not of refusals.
    std::set<std::pair<std::string, std::string>> once;
    for (const Refusal& f : rs)
      if (once.insert({f.code, f.arg}).second) ++tally[{f.code, f.arg}];
  }
  // With at least one fitting release there is nothing to explain, so why stays empty and whyN 0.
  if (v.fits > 0) return v;
  // The map walks (code, arg) in byte order, so the first of the greatest count wins ties.
  for (const auto& [pair, n] : tally)
    if (n > v.whyN) v.why = Refusal{pair.first, pair.second}, v.whyN = n;
  return v;
}

// Works on the stored text without decoding it: a release fits when its refusals read '[]' and no
// blocklist entry names its guid or info hash. The titles travel as one JSON parameter, so the
// statement is the same for any number of them.
std::map<int64_t, std::array<int, 2>> releasesFound(App& app, const std::vector<int64_t>& titles) {
  std::map<int64_t, std::array<int, 2>> out;
  if (titles.empty()) return out;
  for (db::Rows& row : db::rowsOf(
           *app.db,
           "SELECT r.work_id, COUNT(*), SUM(r.refused = '[]' AND NOT EXISTS(SELECT 1 FROM release_blocklist b "
           "WHERE b.key = r.guid OR (r.infohash <> '' AND b.key = r.infohash))) FROM releases r "
           "WHERE r.work_id IN (SELECT value FROM json_each(?)) GROUP BY r.work_id",
           db::jsonString(titles))) {
    int64_t id = 0;
    int kept = 0, fits = 0;
    if (row.scan(id, kept, fits)) out[id] = {kept, fits};
  }
  return out;
}

// The limit is strict: with now at 3,000,000 the cutoff is 408,000, so a row seen at 407,999 goes
// and one seen at 408,000 stays. Rows tied to a grab are kept whatever their age, as titleReleases
// reads the grab's state through them.
void pruneReleases(App& app, int64_t now) {
  db::bestEffort(
      app.db->exec("DELETE FROM releases WHERE grab_id IS NULL AND seen_at < ?", now - kKeptUnseen));
}

}  // namespace brindel::server
