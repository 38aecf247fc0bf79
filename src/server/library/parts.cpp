/*
 * Joins files that hold one film in pieces into a chain: placements on the same slot that share a
 * copy and are numbered by part. Chains are made by hand through partAfter, or by findParts, which
 * compares file names and durations; splitParts undoes them. These all write through setChain, and
 * the placements table is the only state they share. Hand actions also set files to manual, which
 * findParts reads as a sign to leave them alone. Change hooks run after the transaction has
 * succeeded.
 */
#include "server/library/detail/parts.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/library/copies.h"
#include "server/library/hooks.h"
#include "server/library/mediaident.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {
constexpr base::Fields kPartLost{
    base::field("title", &PartLost::title),
    base::field("part", &PartLost::part),
    base::field("of", &PartLost::of)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const PartLost& p) { kPartLost.write(j, p); }

namespace {

// A marker needs a separator or the name's edge on both sides; the separators belong to the
// match, so two markers one separator apart cannot both match.
const RE2& wordMarker() {
  // Group 1 is the whole marker and group 2 its number: "Film.CD1" gives "CD1" and 1. Callers rely
  // on this group order, which the ordinal expression shares ("2e partie" gives 2).
  static const RE2 re(R"((?i)(?:^|[\s._\-(\[])((?:cd|disc|disk|part|pt|partie)[\s._\-]*(\d{1,2}))(?:$|[\s._\-)\]]))");
  return re;
}
const RE2& ordinalMarker() {
  static const RE2 re(R"((?i)(?:^|[\s._\-(\[])((\d{1,2})\s*(?:ère|re|er|nde|nd|ème|eme|e)\s+partie)(?:$|[\s._\-)\]]))");
  return re;
}

struct Marker {
  size_t at = 0;  // where the marker (group 1) starts in the name
  size_t len = 0;
  int number = 0;
};

// The last match of the expression in the name.
std::optional<Marker> lastMatch(const RE2& re, std::string_view name) {
  std::optional<Marker> last;
  size_t from = 0;
  re2::StringPiece g[3];
  const re2::StringPiece text(name.data(), name.size());
  // Each search starts where the last match ended, so the marker kept is the rightmost one found:
  // "a.cd1.b.cd2" gives number 2.
  while (from <= name.size() && re.Match(text, from, name.size(), RE2::UNANCHORED, g, 3)) {
    Marker m;
    m.at = static_cast<size_t>(g[1].data() - name.data());
    m.len = g[1].size();
    // The expressions allow one or two digits, so the conversion can neither throw nor overflow.
    m.number = std::stoi(std::string(g[2].data(), g[2].size()));
    last = m;
    size_t end = static_cast<size_t>(g[0].data() - name.data()) + g[0].size();
    from = end > from ? end : from + 1;
  }
  return last;
}

std::string trimSpace(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool among(const std::vector<int64_t>& ids, int64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

// The film's runtime in minutes for a slot of a film (its episode row's, else the film's);
// 0 for any other slot or a failed read.
int64_t filmRuntime(App& app, int64_t slot) {
  std::optional<int64_t> minutes;
  if (!app.db->queryRow("SELECT COALESCE(e.runtime, t.runtime) FROM slots s JOIN works e ON e.id = s.episode_id "
                        "JOIN works t ON t.id = e.parent_id WHERE s.id = ? AND t.kind = 'movie'",
                        slot)
           .scan(minutes))
    return 0;
  return minutes.value_or(0);
}

// Film slots holding more than one placement; among those of the files when given.
constexpr const char* kFilmSlots =
    "SELECT s.id FROM slots s JOIN works e ON e.id = s.episode_id JOIN works t ON t.id = e.parent_id "
    "WHERE t.kind = 'movie' AND (SELECT COUNT(*) FROM placements q WHERE q.slot_id = s.id) > 1";

}  // namespace

// Files with equal keys are candidates for one chain. "Films/Big Film CD1.avi" loses its extension
// and its marker, which leaves the key "films/big film" and part 1; a CD2 beside it gets the same
// key, even with another extension. A marker numbered 0 counts as not found.
NamePart partOfName(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  auto m = lastMatch(wordMarker(), name);
  // When both kinds of marker occur, the one starting further right wins; at the same place the
  // word marker is kept.
  if (auto o = lastMatch(ordinalMarker(), name); o && (!m || o->at > m->at)) m = o;
  if (!m) return {};
  std::string rest = std::string(name.substr(0, m->at)) + std::string(name.substr(m->at + m->len));
  std::string key = std::string(folder) + "/" + trimSpace(rest);
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  NamePart out{std::move(key), m->number, m->number > 0};
  return out;
}

// A file may sit on several slots; the one chosen has the latest start within the file (NULL
// counts as 0), then the highest season and episode. A file with episode 1 from 0 s and episode 2
// from 1500 s gives the slot of episode 2. The result is 0 for an unplaced file or a failed read.
int64_t chainSlot(App& app, int64_t media) {
  std::optional<int64_t> slot;
  (void)app.db
      ->queryRow("SELECT p.slot_id FROM placements p JOIN slots s ON s.id = p.slot_id "
                 "JOIN works e ON e.id = s.episode_id WHERE p.media_id = ? "
                 "ORDER BY COALESCE(p.from_s, 0) DESC, e.season DESC, e.episode DESC LIMIT 1",
                 media)
      .scan(slot);
  return slot.value_or(0);
}

// Gives the files sharing this file's copy on the slot chainSlot chose, in part order. The result
// is never empty: without a slot or rows it is the file alone.
std::vector<int64_t> chainOf(App& app, int64_t media) {
  int64_t slot = chainSlot(app, media);
  std::vector<int64_t> chain;
  if (slot)
    chain = db::queryCol<int64_t>(*app.db,
                                  "SELECT media_id FROM placements WHERE slot_id = ?1 AND copy = (SELECT copy FROM "
                                  "placements WHERE media_id = ?2 AND slot_id = ?1 ORDER BY part LIMIT 1) ORDER BY part",
                                  slot, media);
  if (chain.empty()) chain.push_back(media);
  return chain;
}

// The first file's id becomes the copy of every row: {7, 9} gives file 7 as part 1 and file 9 as
// part 2, both with copy 7. Needs a transaction, since a failure midway leaves the earlier files
// already rewritten.
base::Result<void> setChain(db::Dbtx& tx, int64_t slot, const std::vector<int64_t>& media) {
  if (media.empty()) return {};
  for (size_t i = 0; i < media.size(); ++i) {
    // The time range is read before leaveCopies so that it can be carried into the new row. A file
    // not yet on the slot gets NULL for both ends.
    std::optional<double> from, to;
    (void)tx.queryRow("SELECT from_s, to_s FROM placements WHERE media_id = ? AND slot_id = ? ORDER BY part LIMIT 1",
                      media[i], slot)
        .scan(from, to);
    if (auto r = leaveCopies(tx, media[i], slot); !r) return r;
    auto r = tx.exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, ?, ?, ?)",
                     media[i], slot, media.front(), static_cast<int64_t>(i + 1), from, to);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

base::Result<void> splitParts(App& app, int64_t media, bool alone) {
  auto chain = chainOf(app, media);
  int64_t slot = chainSlot(app, media);
  std::vector<int64_t> split = alone ? std::vector<int64_t>{media} : chain;
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    // The state is set even when there is nothing to split. Being manual keeps findParts from
    // joining the files again.
    if (auto r = setIdent(tx, split, identState::manual, "", kFromAny); !r) return std::unexpected(r.error());
    if (chain.size() < 2 || !slot) return {};
    // A chain of one file makes it its own copy, as part 1.
    for (int64_t m : split)
      if (auto r = setChain(tx, slot, {m}); !r) return r;
    return {};
  });
  if (!done) return done;
  // The whole chain is reported, not just the files split off, since the remaining ones are
  // affected too.
  onMediaChanged(app, chain);
  return {};
}

base::Result<void> partAfter(App& app, int64_t media, const std::vector<int64_t>& files) {
  if (among(files, media)) return std::unexpected(http::errStatus(400, "a file cannot come after itself"));
  int64_t slot = chainSlot(app, media);
  if (!slot) return std::unexpected(http::errStatus(400, "this file is no copy of a master"));
  auto chain = chainOf(app, media);
  // Files already in the chain are dropped from their old place before being inserted, so they
  // move instead of appearing twice: chain 1, 2, 3 with file 3 put after 1 becomes 1, 3, 2.
  std::vector<int64_t> next;
  for (int64_t m : chain) {
    if (among(files, m)) continue;
    next.push_back(m);
    if (m == media) next.insert(next.end(), files.begin(), files.end());
  }
  if (!among(next, media)) {
    next.insert(next.begin(), files.begin(), files.end());
    next.insert(next.begin(), media);
  }
  // The slots are noted before the transaction, because the files' placements change in it.
  auto noted = slotsOfMedia(app, files);
  auto done = db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    // Files already in the chain skip placeFile, so that setChain can still read their time range
    // on this slot.
    for (int64_t g : files)
      if (!among(chain, g))
        if (auto r = placeFile(tx, g, {}); !r) return r;
    if (auto r = setIdent(tx, files, identState::manual, "", kFromAny); !r) return std::unexpected(r.error());
    return setChain(tx, slot, next);
  });
  if (!done) return done;
  onMediaChanged(app, next);
  onSlotsChanged(app, noted);
  return {};
}

// Joins a group only when its parts run 1, 2, 3 without gap or duplicate and their lengths add up
// to about the film's. For a film of 120 minutes (7200 s) each part must be shorter than 6480 s
// and the sum must lie between 6120 and 8280 s. Without a known runtime nothing can be checked, so
// nothing is joined.
bool findParts(App& app, int64_t slot) {
  int64_t minutes = filmRuntime(app, slot);
  if (minutes < 1) return false;
  const double runtime = static_cast<double>(minutes) * 60;
  struct File {
    int64_t id = 0;
    int part = 0;
    double duration = 0;
    bool fixed = false;
  };
  std::map<std::string, std::vector<File>> groups;
  // The fourth column marks a file as fixed: not in state matched, already tied to another file by
  // a copy, limited to a time range, or chosen on a slot.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT p.media_id, m.rel_path, m.duration, "
           "(m.ident_state <> 'matched' OR p.copy <> p.media_id OR p.from_s IS NOT NULL OR p.to_s IS NOT NULL "
           "OR EXISTS (SELECT 1 FROM placements o WHERE o.copy = p.media_id AND o.media_id <> p.media_id) "
           "OR EXISTS (SELECT 1 FROM slots c WHERE c.copy = p.media_id AND c.chosen <> 0)) "
           "FROM placements p JOIN media m ON m.id = p.media_id WHERE p.slot_id = ? ORDER BY p.media_id",
           slot)) {
    File f;
    std::string rel;
    int64_t fixed = 0;
    if (!r.scan(f.id, rel, f.duration, fixed)) continue;
    f.fixed = fixed != 0;
    auto np = partOfName(rel);
    if (!np.found) continue;
    f.part = np.part;
    groups[np.key].push_back(f);
  }
  bool made = false;
  for (auto& [key, g] : groups) {
    if (g.size() < 2) continue;
    std::stable_sort(g.begin(), g.end(), [](const File& a, const File& b) { return a.part < b.part; });
    bool ok = true;
    double sum = 0;
    for (size_t i = 0; i < g.size() && ok; ++i) {
      // After sorting, part numbers must equal their positions: 1, 1, 2 fails at the second file
      // and 2, 3 at the first. One fixed file rules out its whole group. A file of nearly the
      // film's length is taken for a whole film, not a part.
      ok = !g[i].fixed && g[i].part == static_cast<int>(i + 1) && g[i].duration > 0 && g[i].duration < 0.9 * runtime;
      sum += g[i].duration;
    }
    if (!ok || sum < 0.85 * runtime || sum > 1.15 * runtime) continue;
    std::vector<int64_t> ids;
    for (auto& f : g) ids.push_back(f.id);
    // Each group has its own transaction, so a failure costs that group alone.
    auto done = db::inTx(*app.db, [&](db::Tx& tx) { return setChain(tx, slot, ids); });
    if (!done) {
      db::bestEffort(done.error());
      continue;
    }
    made = true;
    catalogLog().infof("{}: {} files found to be the parts of one film by their names ({}, …): played one after the other",
                       mediaTag(app, ids.front()), ids.size(), fileOf(app, ids.front()));
  }
  return made;
}

// Looks only at film slots that hold one of these files and more than one placement.
void partsFound(App& app, const std::vector<int64_t>& media) {
  if (media.empty()) return;
  auto slots = db::queryCol<int64_t>(*app.db,
                                     fmt::format("{} AND s.id IN (SELECT slot_id FROM placements WHERE media_id IN "
                                                 "(SELECT value FROM json_each(?)))",
                                                 kFilmSlots),
                                     db::jsonString(media));
  for (int64_t s : slots) findParts(app, s);
}

// False means the run was stopped by the context, not that no parts were found.
bool findAllParts(App& app) {
  std::vector<int64_t> chained;
  for (int64_t s : db::queryCol<int64_t>(*app.db, std::string(kFilmSlots) + " ORDER BY s.id")) {
    if (app.ctx.done()) return false;
    if (findParts(app, s)) chained.push_back(s);
  }
  onSlotsChanged(app, chained);
  return !app.ctx.done();
}

// Reports chains that the given files would break: for chain 4, 5, 6 the list {5} gives part 2 of
// 3, while a list with all three gives nothing, as no incomplete film remains.
std::vector<PartLost> partsLost(App& app, const std::vector<int64_t>& media) {
  std::vector<PartLost> out;
  std::unordered_set<int64_t> seenCopies;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT DISTINCT p.copy FROM placements p WHERE p.media_id IN "
                                "(SELECT value FROM json_each(?)) AND EXISTS (SELECT 1 FROM placements o WHERE "
                                "o.slot_id = p.slot_id AND o.copy = p.copy AND o.media_id <> p.media_id) ORDER BY p.copy",
                                db::jsonString(media))) {
    int64_t copy = 0;
    if (r.scan(copy)) seenCopies.insert(copy);
  }
  std::vector<int64_t> copies(seenCopies.begin(), seenCopies.end());
  // The set does not keep the query's order, so the copies are sorted again for a stable result.
  std::sort(copies.begin(), copies.end());
  for (int64_t copy : copies) {
    // A copy is the id of its chain's first file, as setChain writes it, so it can stand for a
    // file here.
    auto chain = chainOf(app, copy);
    bool whole = std::all_of(chain.begin(), chain.end(), [&](int64_t m) { return among(media, m); });
    if (whole) continue;
    std::string label = mediaLabel(app, copy);
    for (size_t i = 0; i < chain.size(); ++i)
      if (among(media, chain[i]))
        out.push_back({label, static_cast<int>(i + 1), static_cast<int>(chain.size())});
  }
  return out;
}

}  // namespace brindel::server
