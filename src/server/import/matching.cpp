// Matching a Jellyfin read to the library: the library's four reads (loadLib), files by path,
// by rule, by name and size, titles by their ids, and the guessing of prefix rules.
#include <algorithm>
#include <cstdio>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/import/detail/paths.h"
#include "server/import/detail/import.h"

namespace brindel::server {

// Jellyfin on Windows sends backslashes; with one separator, paths from both sides can be compared
// and split the same way.
std::string jfSlashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// `D:\Films\` becomes "D:/Films". A bare "/" becomes empty, so a caller must cope with an empty
// folder.
std::string jfTrimmedDir(std::string_view p) {
  std::string s = jfSlashed(p);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

namespace jf_matching {

// The file when the stored paths hold it exactly, or hold exactly one path of its lower-case form.
const BrFile* lookUp(const BrLib& lib, const std::string& p) {
  if (auto it = lib.path.find(p); it != lib.path.end()) return &it->second;
  auto l = lib.lower.find(base::toLower(p));
  // When two stored paths differ only in case, neither is chosen: a wrong file would be worse than
  // falling through to the next way of matching.
  if (l == lib.lower.end() || l->second.size() != 1) return nullptr;
  auto it = lib.path.find(l->second.front());
  return it == lib.path.end() ? nullptr : &it->second;
}

std::string nameKey(std::string_view p, int64_t size) {
  std::string s = jfSlashed(p);
  const size_t slash = s.rfind('/');
  std::string key = base::toLower(slash == std::string::npos ? s : s.substr(slash + 1));
  // A file name cannot contain NUL, so name and size cannot run together into another file's key.
  key.push_back('\0');
  key += std::to_string(size);
  return key;
}

// A title by "tmdb:" then "imdb:" key; how tells which.
int64_t byIds(const std::unordered_map<std::string, int64_t>& m, std::string_view tmdb, std::string_view imdb,
              std::string& how) {
  // `how` is written only on a hit, so a caller may pass the field of its result directly and
  // still find it untouched after a 0.
  if (!tmdb.empty())
    if (auto it = m.find("tmdb:" + std::string(tmdb)); it != m.end()) {
      how = "tmdb";
      return it->second;
    }
  if (!imdb.empty())
    if (auto it = m.find("imdb:" + std::string(imdb)); it != m.end()) {
      how = "imdb";
      return it->second;
    }
  return 0;
}

int64_t valueOr0(const std::unordered_map<int64_t, int64_t>& m, int64_t k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

// The library's id maps have only "tmdb:" and "imdb:" keys, so such an item can be found by its
// files but not by ids.
bool onlyTvdb(const JfItem& it) { return !it.tvdb.empty() && it.tmdb.empty() && it.imdb.empty(); }

}  // namespace jf_matching

using namespace jf_matching;

base::Json jfRuleJSON(const JfRule& r) {
  base::Json j{{"from", r.from}, {"to", r.to}};
  if (r.count != 0) j["count"] = r.count;
  return j;
}

std::vector<JfRule> jfRulesOf(const base::Json& list) {
  std::vector<JfRule> out;
  if (!list.is_array()) return out;
  for (const base::Json& j : list) {
    if (!j.is_object()) continue;
    JfRule r;
    base::readMember(j, "from", r.from);
    base::readMember(j, "to", r.to);
    base::readMember(j, "count", r.count);
    out.push_back(std::move(r));
  }
  return out;
}

std::string tailKey(std::string_view path) {
  std::string s = base::toLower(jfSlashed(path));
  const size_t last = s.rfind('/');
  // Without a second slash the whole text is the key; the test for 0 also keeps `last - 1` from
  // wrapping. `D:\Films\Alien\Alien.mkv` gives "alien/alien.mkv".
  if (last == std::string::npos || last == 0) return s;
  const size_t before = s.rfind('/', last - 1);
  return before == std::string::npos ? s : s.substr(before + 1);
}

std::string jfTitle(const JfItem& item) {
  // Holds only the numeric suffix; the name is joined as a string, so a long title is not cut.
  // Season 1, episode 5 gives " S01E05".
  char buf[64];
  if (item.type == "Movie" && item.year > 0) {
    std::snprintf(buf, sizeof buf, " (%d)", item.year);
    return item.name + buf;
  }
  if (item.type == "Episode") {
    std::snprintf(buf, sizeof buf, " S%02dE%02d", item.season, item.episode);
    return item.seriesName + buf;
  }
  return item.name;
}

// Fills the maps that the matching looks up. Films and episodes are both rows of `works`, so one
// id space serves `brFile.work` and `main`. In the fourth read later rows overwrite earlier ones,
// which is why its ORDER BY decides which copy plays.
BrLib loadLib(App& app) {
  BrLib lib;
  db::DB& d = *app.db;
  // 1. Files, each with the work of its first placement.
  for (db::Rows& r : db::rowsOf(d, R"(
      SELECT sp.path, sp.size, m.id, COALESCE((
        SELECT CASE t.kind WHEN 'movie' THEN t.id WHEN 'series' THEN e.id ELSE 0 END
          FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id
          LEFT JOIN cuts c ON c.id = e.cut_id LEFT JOIN works t ON t.id = c.title_id
         WHERE p.media_id = m.id
         ORDER BY COALESCE(p.from_s, 0), e.season, e.episode, p.part LIMIT 1), 0)
        FROM source_paths sp JOIN media m ON m.fp = sp.fp)")) {
    std::string p = r.str(0);
    const BrFile f{r.int64(2), r.int64(3)};
    // Two files with the same name and size share one key; the row read last stays.
    lib.byName[nameKey(p, r.int64(1))] = f;
    lib.lower[base::toLower(p)].push_back(p);
    lib.tail[tailKey(p)].push_back(p);
    // Must come last, since it moves `p` away and the three lines above still read it.
    lib.path[std::move(p)] = f;
  }
  // 2. Films and series by their ids.
  for (db::Rows& r : db::rowsOf(d, "SELECT id, kind, COALESCE(tmdb_id, 0), COALESCE(imdb_id, ''), ep_order FROM works "
                                   "WHERE kind IN ('movie', 'series')")) {
    const int64_t id = r.int64(0);
    auto& m = r.text(1) == "movie" ? lib.movie : lib.series;
    if (r.int64(2) > 0) m["tmdb:" + std::to_string(r.int64(2))] = id;
    if (!r.text(3).empty()) m["imdb:" + r.str(3)] = id;
    if (r.text(1) == "series") lib.order[id] = r.text(4).empty() ? "aired" : r.str(4);
  }
  // 3. Episodes of series; numbers only of the TMDB cuts.
  for (db::Rows& r : db::rowsOf(d, R"(
      SELECT t.id, c.origin = 'tmdb', COALESCE(e.season, 0), COALESCE(e.episode, 0), e.id
        FROM works e JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id AND t.kind = 'series'
       WHERE e.kind = 'episode')")) {
    // Episodes of every cut get their series here, while `episode` takes numbers from TMDB cuts
    // alone, so that another cut's numbering cannot answer for the same season and number.
    lib.root[r.int64(4)] = r.int64(0);
    if (r.int64(1) != 0) lib.episode[{r.int64(0), int(r.int64(2)), int(r.int64(3))}] = r.int64(4);
  }
  // 4. What plays: the main version of the main cut comes last and has the final word.
  for (db::Rows& r : db::rowsOf(d, R"(
      SELECT t.kind, t.id, s.episode_id, s.copy
        FROM slots s JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id
        JOIN works t ON t.id = c.title_id
       WHERE s.copy IS NOT NULL AND t.kind IN ('movie', 'series')
       ORDER BY c.main, v.main)"))
    lib.main[r.text(0) == "movie" ? r.int64(1) : r.int64(2)] = r.int64(3);
  return lib;
}

BrLib::Found BrLib::byPath(std::string_view jfPath, const std::vector<JfRule>& rules) const {
  const std::string p = jfSlashed(jfPath);
  if (const BrFile* f = lookUp(*this, p)) return {*f, "path", true};
  const std::string low = base::toLower(p);
  for (const JfRule& rule : rules) {
    const std::string from = jfTrimmedDir(rule.from);
    if (from.empty()) continue;
    const std::string lowFrom = base::toLower(from);
    // The character after the prefix must be a slash: "/media" covers "/media/a.mkv" but not
    // "/mediathek/a.mkv". The length test comes first so that this character exists.
    if (low.size() <= lowFrom.size() || low.compare(0, lowFrom.size(), lowFrom) != 0 || low[lowFrom.size()] != '/')
      continue;
    const std::string candidate = jfTrimmedDir(rule.to) + p.substr(from.size());
    // A rule whose result is not a stored path does not end the search; the next rule is tried.
    if (const BrFile* f = lookUp(*this, candidate)) return {*f, "moved", true};
  }
  return {};
}

// Tries the strongest evidence first: a file by path, then by name and size, then the ids. A
// series has folders instead of files, so it starts with its ids.
JfMatch BrLib::match(const JfRaw& raw, const JfItem& item, const std::vector<JfRule>& rules) const {
  JfMatch m;
  auto fromFile = [&](const BrFile& f, std::string how) {
    m.media = f.media;
    m.work = f.work;
    m.how = std::move(how);
    // A file placed on nothing still ends the search: the media is known, and the ids are not
    // consulted.
    if (f.work == 0) m.reason = "unidentified";
    return m;
  };
  if (item.type != "Series") {
    for (const std::string& p : item.paths)
      if (Found f = byPath(p, rules); f.found) return fromFile(f.file, f.how);
    for (size_t i = 0; i < item.paths.size(); ++i) {
      const int64_t size = i < item.sizes.size() ? item.sizes[i] : 0;
      // Without a size the name alone would decide, and common names would match unrelated files.
      if (size <= 0) continue;
      if (auto it = byName.find(nameKey(item.paths[i], size)); it != byName.end()) return fromFile(it->second, "name");
    }
  }
  bool tvdbOnly = onlyTvdb(item);
  if (item.type == "Movie") {
    if (int64_t t = byIds(movie, item.tmdb, item.imdb, m.how)) {
      m.work = t;
      // Stays 0 when no slot of the title has a copy; the work is matched all the same.
      m.media = valueOr0(main, t);
      return m;
    }
  } else if (item.type == "Series") {
    if (int64_t t = byIds(series, item.tmdb, item.imdb, m.how)) {
      m.work = t;
      return m;
    }
    for (const std::string& p : item.paths) {
      // The closing slash keeps the folder "/tv/lost" from taking in "/tv/lost in space". All keys
      // with this prefix lie together in the ordered map, and the first file placed on a series'
      // episode decides. Rules are not applied here.
      const std::string prefix = base::toLower(jfTrimmedDir(p)) + "/";
      for (auto it = lower.lower_bound(prefix); it != lower.end() && it->first.starts_with(prefix); ++it)
        for (const std::string& stored : it->second) {
          auto f = path.find(stored);
          if (f == path.end()) continue;
          if (int64_t s = valueOr0(root, f->second.work); s > 0) {
            m.work = s;
            m.how = "path";
            return m;
          }
        }
    }
  } else if (item.type == "Episode") {
    if (auto s = raw.items.find(item.seriesID); s != raw.items.end()) {
      // An episode is sought through its series' ids plus season and number, so the series' ids,
      // not its own, decide the reason given on failure.
      tvdbOnly = onlyTvdb(s->second);
      std::string how;
      if (int64_t t = byIds(series, s->second.tmdb, s->second.imdb, how)) {
        if (auto e = episode.find({t, item.season, item.episode}); e != episode.end()) {
          m.work = e->second;
          m.media = valueOr0(main, e->second);
          m.how = how;
          auto o = order.find(t);
          // Jellyfin's numbers are looked up in the TMDB cut; when the series is numbered in
          // another order here, the hit may be a different episode.
          m.check = o != order.end() && o->second != "aired";
          return m;
        }
      }
    }
  }
  m = JfMatch{};
  m.reason = tvdbOnly ? "tvdb" : "missing";
  return m;
}

// Each Jellyfin path not stored as it stands is paired with the one stored path sharing its last
// folder and file name. Equal segments are stripped from the end, and what remains votes.
// "/data/media/Films/Alien/Alien.mkv" against "/mnt/nas/films/Alien/Alien.mkv" drops three
// segments and votes for "/data/media" to "/mnt/nas".
std::vector<JfRule> guessRules(const JfRaw& raw, const BrLib& lib) {
  std::map<std::pair<std::string, std::string>, int64_t> votes;
  for (const auto& [id, item] : raw.items)
    for (const std::string& jp : item.paths) {
      const std::string p = jfSlashed(jp);
      if (lib.path.contains(p)) continue;
      auto t = lib.tail.find(tailKey(p));
      // A tail shared by several stored files says nothing about which folder corresponds, so it
      // casts no vote.
      if (t == lib.tail.end() || t->second.size() != 1) continue;
      const std::vector<std::string> a = base::split(p, "/"), b = base::split(t->second.front(), "/");
      size_t equal = 0;
      while (equal < a.size() && equal < b.size() &&
             base::equalFold(a[a.size() - 1 - equal], b[b.size() - 1 - equal]))
        ++equal;
      const std::string from = base::join({a.begin(), a.end() - equal}, "/");
      const std::string to = base::join({b.begin(), b.end() - equal}, "/");
      // One side is empty when its whole path is the end of the other; no prefix is left to
      // replace then.
      if (!from.empty() && !to.empty() && from != to) ++votes[{from, to}];
    }
  std::vector<JfRule> rules;
  for (const auto& [pair, n] : votes)
    if (n >= 2 || votes.size() == 1) rules.push_back({pair.first, pair.second, n});
  // Order matters because `byPath` takes the first rule that leads to a file; ties keep the map's
  // order, so equal input gives equal rules.
  std::stable_sort(rules.begin(), rules.end(), [](const JfRule& x, const JfRule& y) { return x.count > y.count; });
  return rules;
}

JfMatched matchAll(App& app, const JfRaw& raw, const std::optional<std::vector<JfRule>>& rules) {
  JfMatched out;
  out.lib = loadLib(app);
  out.guessed = !rules.has_value();
  // Guessing reads the library's maps, so `loadLib` has to run before it.
  out.rules = rules ? *rules : guessRules(raw, out.lib);
  for (const auto& [id, item] : raw.items) out.matches.emplace(id, out.lib.match(raw, item, out.rules));
  return out;
}

}  // namespace brindel::server
