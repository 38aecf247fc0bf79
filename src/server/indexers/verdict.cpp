#include "server/indexers/verdict.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/indexers/criteria.h"
#include "server/indexers/quality.h"
#include "server/library/copies.h"

namespace brindel::server {

namespace {
constexpr base::Fields kVerdict{
    base::field("is", &Verdict::is),
    base::omitEmpty("version", &Verdict::version),
    base::omitEmpty("on", &Verdict::on),
    base::ifSet("got", &Verdict::got),
    base::ifSet("had", &Verdict::had)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const Verdict& v) { kVerdict.write(j, v); }

void from_json(const nlohmann::ordered_json& j, Verdict& v) {
  base::readMember(j, "is", v.is);
  base::readMember(j, "version", v.version);
  base::readMember(j, "on", v.on);
  if (const auto* g = base::findMember(j, "got"); g && g->is_object()) v.got = g->get<Measured>();
  if (const auto* h = base::findMember(j, "had"); h && h->is_object()) v.had = h->get<Measured>();
}

Verdict judged(const Measured& got, const Measured& had, const CopyWants& w) {
  Verdict v;
  v.is = "same";
  const auto a = rankTraits(w.original, copyTraits(got), w.p);
  const auto b = rankTraits(w.original, copyTraits(had), w.p);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].v == b[i].v) continue;
    v.on = a[i].what == "picture" && a[i].res == b[i].res ? "video" : std::string(a[i].what);
    v.is = a[i].v > b[i].v ? "better" : "worse";
    break;
  }
  v.got = got;
  v.had = had;
  return v;
}

namespace {

// The name of a film's cut and version as a verdict shows it.
std::string versionName(const SlotFacts& f) {
  if (!f.cut.empty() && !f.version.empty()) return f.cut + " \u2014 " + f.version;
  return f.cut.empty() ? f.version : f.cut;
}

// A placed file with what its title wants read beside it.
struct PlacedFile {
  FileSlot at;
  std::optional<int64_t> profile;
  std::string titleKind;
  std::string original;
};

}  // namespace

std::map<int64_t, Verdict> copyVerdicts(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, Verdict> out;
  if (media.empty()) return out;
  std::vector<std::pair<int64_t, PlacedFile>> files;  // by media id, its first placement
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.media_id, p.slot_id, p.copy, COALESCE(s.copy, 0), s.episode_id, v.cut_id, "
                                "c.title_id, e.season, e.episode, e.kind, t.quality_profile, t.kind, t.original_lang "
                                "FROM placements p JOIN slots s ON s.id = p.slot_id "
                                "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
                                "JOIN works e ON e.id = s.episode_id JOIN works t ON t.id = c.title_id "
                                "WHERE p.media_id IN (SELECT value FROM json_each(?)) "
                                "ORDER BY p.media_id, COALESCE(p.from_s, 0), e.season, e.episode",
                                db::jsonString(media))) {
    int64_t id = 0;
    PlacedFile f;
    if (!r.scan(id, f.at.slot, f.at.copy, f.at.served, f.at.episode, f.at.cut, f.at.title, f.at.season,
                f.at.number, f.at.kind, f.profile, f.titleKind, f.original))
      continue;
    if (!files.empty() && files.back().first == id) continue;
    files.emplace_back(id, std::move(f));
  }
  if (files.empty()) return out;

  std::vector<int64_t> measure = media;
  std::vector<int64_t> factsOf;
  for (const auto& [id, f] : files) {
    if (f.at.served && f.at.served != f.at.copy) {
      measure.push_back(f.at.served);
    } else {
      factsOf.push_back(f.at.slot);
      measure.push_back(f.at.copy);
    }
  }
  std::unordered_map<int64_t, SlotFacts> facts;
  if (!factsOf.empty()) {
    const std::string slots = db::jsonString(eachOnce(factsOf));
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT s.id, c.name, v.name, c.main = 1 AND v.main = 1, t.kind = 'movie' "
                                  "FROM slots s JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
                                  "JOIN works t ON t.id = c.title_id WHERE s.id IN (SELECT value FROM json_each(?))",
                                  slots)) {
      int64_t id = 0;
      SlotFacts sf;
      if (r.scan(id, sf.cut, sf.version, sf.main, sf.film)) facts.insert_or_assign(id, std::move(sf));
    }
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT DISTINCT p.slot_id, p.copy FROM placements p JOIN media m ON m.id = p.copy "
                                  "WHERE p.slot_id IN (SELECT value FROM json_each(?)) "
                                  "AND (EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) "
                                  "OR (m.delivery <> 'direct' AND m.passes_done >= 1)) ORDER BY p.slot_id, p.copy",
                                  slots)) {
      int64_t slot = 0, copy = 0;
      if (!r.scan(slot, copy)) continue;
      auto it = facts.find(slot);
      if (it == facts.end()) continue;
      it->second.copies.push_back(copy);
      measure.push_back(copy);
    }
  }
  const auto measured = measureFiles(app, eachOnce(measure));
  static const Measured kNone;
  auto measureOf = [&](int64_t id) -> const Measured& {
    auto it = measured.find(id);
    return it == measured.end() ? kNone : it->second;
  };

  // The wants once per title; titles that pick the same profile and share their original
  // language share one copy of them (the picker's profiles live as long as pick).
  auto pick = profilePicker(app);
  std::map<std::pair<const QualityProfile*, std::string>, CopyWants> shared;
  std::unordered_map<int64_t, const CopyWants*> wants;
  auto wantsFor = [&](const PlacedFile& f) -> const CopyWants& {
    auto it = wants.find(f.at.title);
    if (it == wants.end()) {
      const QualityProfile& p = pick(f.profile, f.titleKind);
      auto s = shared.find({&p, f.original});
      if (s == shared.end()) s = shared.emplace(std::pair{&p, f.original}, CopyWants{p, f.original}).first;
      it = wants.emplace(f.at.title, &s->second).first;
    }
    return *it->second;
  };

  for (const auto& [id, f] : files) {
    const CopyWants& w = wantsFor(f);
    if (f.at.served && f.at.served != f.at.copy) {
      out.emplace(id, judged(measureOf(id), measureOf(f.at.served), w));
      continue;
    }
    auto sf = facts.find(f.at.slot);
    if (sf == facts.end()) continue;  // the slot could not be read
    int64_t best = 0;
    std::vector<int64_t> bestRank;
    for (int64_t c : sf->second.copies) {
      if (c == f.at.copy) continue;
      auto rank = copyRank(measureOf(c), w);
      if (best == 0 || rank > bestRank) {
        best = c;
        bestRank = std::move(rank);
      }
    }
    if (best) {
      out.emplace(id, judged(measureOf(f.at.copy), measureOf(best), w));
    } else if (sf->second.film && !sf->second.main) {
      Verdict v;
      v.is = "version";
      v.version = versionName(sf->second);
      out.emplace(id, std::move(v));
    } else {
      Verdict v;
      v.is = "first";
      out.emplace(id, std::move(v));
    }
  }
  return out;
}

void setVerdict(App& app, const GrabRow& grab, const Verdict& v) {
  if (grab.kind == "series" && grab.episodes.size() != 1) return;
  db::bestEffort(app.db->exec("UPDATE grabs SET verdict = ? WHERE id = ?", base::dumpJSON(nlohmann::ordered_json(v)),
                              grab.id));
}

void grabVerdict(App& app, const GrabRow& grab, std::string_view path) {
  if (path.empty()) return;
  const std::string at(path);
  auto found = db::queryCol<int64_t>(
      *app.db,
      "SELECT m.id FROM media m JOIN placements p ON p.media_id = m.id AND p.copy = m.id "
      "JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
      "LEFT JOIN works par ON par.id = e.parent_id "
      "WHERE EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp "
      "AND (sp.path = ?1 OR substr(sp.path, 1, length(?1) + 1) = ?1 || '/')) "
      "AND COALESCE(par.kind, '') <> 'bonus' ORDER BY m.id LIMIT 1",
      at);
  if (found.empty()) return;
  auto verdicts = copyVerdicts(app, {found[0]});
  if (auto it = verdicts.find(found[0]); it != verdicts.end()) setVerdict(app, grab, it->second);
}

void pastVerdicts(App& app) {
  db::onceFor(*app.db, "past_verdicts", "1", [&app] {
    struct Due {
      GrabRow grab;
      std::string folder;
    };
    std::vector<Due> grabs;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT g.id, g.work_id, w.kind, g.episodes, g.state, g.root, "
                                  "CASE WHEN g.torrent_id IS NULL OR t.id IS NULL THEN g.root "
                                  "WHEN t.path <> '' AND t.name <> '' THEN t.path || '/' || t.name ELSE '' END "
                                  "FROM grabs g JOIN works w ON w.id = g.work_id "
                                  "LEFT JOIN torrents t ON t.id = g.torrent_id "
                                  "WHERE g.state IN ('done', 'rejected') AND g.verdict = '' "
                                  "AND (w.kind = 'movie' OR json_array_length(g.episodes) = 1) ORDER BY g.id")) {
      Due d;
      std::string episodes;
      if (!r.scan(d.grab.id, d.grab.work, d.grab.kind, episodes, d.grab.state, d.grab.root, d.folder)) continue;
      if (auto j = base::parseJSON(episodes); j && j->is_array())
        for (const auto& e : *j)
          if (e.is_number_integer()) d.grab.episodes.push_back(e.get<int64_t>());
      if (!d.folder.empty()) grabs.push_back(std::move(d));
    }
    for (const Due& d : grabs) {
      if (app.ctx.done()) return false;
      grabVerdict(app, d.grab, d.folder);
    }
    return !app.ctx.done();
  });
}

}  // namespace brindel::server
