#include "server/indexers/verdict.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/jsonfields.h"
#include "db/cache.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/indexers/criteria.h"
#include "server/indexers/detail/verdict_sql.h"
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

bool Verdict::operator==(const Verdict& o) const {
  auto same = [](const std::shared_ptr<const Measured>& a, const std::shared_ptr<const Measured>& b) {
    return a && b ? *a == *b : !a && !b;
  };
  return is == o.is && version == o.version && on == o.on && same(got, o.got) && same(had, o.had);
}

void to_json(nlohmann::ordered_json& j, const Verdict& v) { kVerdict.write(j, v); }

void from_json(const nlohmann::ordered_json& j, Verdict& v) {
  base::readMember(j, "is", v.is);
  base::readMember(j, "version", v.version);
  base::readMember(j, "on", v.on);
  if (const auto* g = base::findMember(j, "got"); g && g->is_object()) v.got = std::make_shared<const Measured>(g->get<Measured>());
  if (const auto* h = base::findMember(j, "had"); h && h->is_object()) v.had = std::make_shared<const Measured>(h->get<Measured>());
}

namespace {

// The verdict's word and part from the first part where the two copies' rank vectors differ
// under one profile.
Verdict verdictOn(const Ranker& r, const Measured& got, const Measured& had) {
  Verdict v;
  const auto d = r.firstDiff(got, had);
  if (!d) {
    v.is = "same";
    return v;
  }
  v.on = d->a.what == "picture" && d->a.res == d->b.res ? "video" : std::string(d->a.what);
  v.is = d->a.v > d->b.v ? "better" : "worse";
  return v;
}

}  // namespace

Verdict judged(const Measured& got, const Measured& had, const CopyWants& w) {
  Verdict v = verdictOn(Ranker(w.original, w.p), got, had);
  v.got = std::make_shared<const Measured>(got);
  v.had = std::make_shared<const Measured>(had);
  return v;
}

namespace {

// The name of a film's cut and version as a verdict shows it.
std::string versionName(const SlotFacts& f) {
  if (!f.cut.empty() && !f.version.empty()) return f.cut + " \u2014 " + f.version;
  return f.cut.empty() ? f.version : f.cut;
}

// A placed file with what its title wants and what its slot is read beside it.
struct PlacedFile {
  FileSlot at;
  std::optional<int64_t> profile;
  std::string titleKind;
  std::string original;
  std::string cut, version;  // the names of the slot's cut and version
  bool main = false;         // both are the main ones
  // When the slot's playing copy is another copy: the places of the file's measure and of the
  // playing copy's (the file's own copy is measured among its slot's copies otherwise).
  size_t got = kNone;
  size_t had = kNone;
  static constexpr size_t kNone = SIZE_MAX;
};

// A slot's facts with every copy placed on it (its first file): each one's id, the place of
// its measure and whether it can still play.
struct SlotCopies {
  struct Copy {
    int64_t id = 0;
    size_t at = PlacedFile::kNone;
    bool plays = false;
  };
  SlotFacts facts;
  std::vector<Copy> all;
};

// What a file is judged against: another copy's first file (had), or nothing ("first" or
// "version" from its slot).
struct Judging {
  int64_t id = 0;      // the media judged
  size_t got = 0;      // the places of the measures judged and judged against (kNone: none)
  size_t had = 0;
  bool against = false;  // false: none to judge against
  const Ranker* wants = nullptr;
  const SlotFacts* facts = nullptr;
};

// Gives the row's media facts, from column `from` on (fingerprint, relative path, width,
// height, duration), to the measures; none when the row has no media there.
size_t addMeasure(RowMeasures& measures, db::Rows& r, int from) {
  int64_t w = 0, h = 0;
  double dur = 0;
  if (r.isNull(from) || r.isNull(from + 1) || !r.get(from + 2, w) || !r.get(from + 3, h) || !r.get(from + 4, dur))
    return PlacedFile::kNone;
  return measures.add(r.text(from), r.text(from + 1), w, h, dur);
}

}  // namespace

std::map<int64_t, Verdict> copyVerdicts(App& app, const std::vector<int64_t>& media) {
  std::map<int64_t, Verdict> out;
  if (media.empty()) return out;
  // The media rows that measuring reads come with each query (the file and the slot's playing
  // copy when that is another copy, else every copy placed on the slot), so measuring reads
  // only the probes of those whose kept measure no longer stands.
  RowMeasures measured(app);
  // By media id, its first placement (and where that placement starts in the file).
  std::vector<std::pair<std::pair<int64_t, PlacedFile>, double>> files;
  std::unordered_map<int64_t, size_t> placed;  // media id -> its place in files
  for (db::Rows& r : db::rowsOf(*app.db, verdict_detail::kFilesSQL, db::jsonString(media))) {
    int64_t id = 0;
    PlacedFile f;
    if (!r.scan(id, f.at.slot, f.at.copy, f.at.served, f.at.episode, f.at.cut, f.at.title, f.at.season,
                f.at.number, f.at.kind, f.profile, f.titleKind, f.original))
      continue;
    // The first placement of a media is the one that starts first in the file, then the
    // first episode (a NULL season or episode before any number); the rows come in no order,
    // so the first is kept here (a sort of the rows in SQL cost more than the rest of the query).
    const double from = r.real(26);
    auto [seen, fresh] = placed.try_emplace(id, files.size());
    if (!fresh) {
      const auto& [was, wasFrom] = files[seen->second];
      if (!(std::tie(from, f.at.season, f.at.number) < std::tie(wasFrom, was.second.at.season, was.second.at.number)))
        continue;
    }
    f.cut = r.str(13);
    f.version = r.str(14);
    f.main = r.int64(15) != 0;
    if (f.at.served && f.at.served != f.at.copy) {
      f.got = addMeasure(measured, r, 16);
      f.had = addMeasure(measured, r, 21);
    }
    if (fresh) files.push_back({{id, std::move(f)}, from});
    else files[seen->second] = {{id, std::move(f)}, from};
  }
  if (files.empty()) return out;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.first < b.first.first; });

  // The slots of the files that play on them (or of slots that play none), with the copies
  // placed on them; their names come with the files' rows.
  std::unordered_map<int64_t, SlotCopies> facts;
  std::vector<int64_t> factsOf;
  for (const auto& [file, from] : files) {
    const PlacedFile& f = file.second;
    if (f.at.served && f.at.served != f.at.copy) continue;
    auto [it, fresh] = facts.try_emplace(f.at.slot);
    if (!fresh) continue;
    SlotFacts& sf = it->second.facts;
    sf.cut = f.cut;
    sf.version = f.version;
    sf.main = f.main;
    sf.film = f.titleKind == "movie";
    factsOf.push_back(f.at.slot);
  }
  if (!factsOf.empty()) {
    std::pair<const int64_t, SlotCopies>* at = nullptr;
    for (db::Rows& r : db::rowsOf(*app.db, verdict_detail::kSlotCopiesSQL, db::jsonString(factsOf))) {
      int64_t slot = 0, copy = 0;
      if (!r.scan(slot, copy)) continue;
      // The rows come by slot, and a copy's other parts on the slot next to its first row.
      if (!at || at->first != slot) {
        auto it = facts.find(slot);
        if (it == facts.end()) continue;
        at = &*it;
      }
      if (!at->second.all.empty() && at->second.all.back().id == copy) continue;
      const bool plays = r.int64(2) != 0;
      at->second.all.push_back({copy, addMeasure(measured, r, 3), plays});
    }
  }
  measured.finish();

  // The wants once per title, made ready to rank; titles that pick the same profile and share
  // their original language share one ranker (the picker's profiles live as long as pick).
  auto pick = profilePicker(app);
  std::map<std::pair<const QualityProfile*, std::string>, Ranker> shared;
  std::unordered_map<int64_t, const Ranker*> wants;
  auto wantsFor = [&](const PlacedFile& f) -> const Ranker& {
    auto it = wants.find(f.at.title);
    if (it == wants.end()) {
      const QualityProfile& p = pick(f.profile, f.titleKind);
      auto s = shared.find({&p, f.original});
      if (s == shared.end()) s = shared.try_emplace(std::pair{&p, f.original}, f.original, p).first;
      it = wants.emplace(f.at.title, &s->second).first;
    }
    return *it->second;
  };
  // A copy without a measure is judged, and shown, as all zero.
  const auto none = std::make_shared<const Measured>();
  auto measureOf = [&](size_t at) -> const std::shared_ptr<const Measured>& {
    if (at == PlacedFile::kNone || !measured[at]) return none;
    return measured[at];
  };
  // Whom each file is judged against (the best other copy: the largest rank vector, the one
  // met first among equals), then the verdicts; rank vectors are compared part by part, made
  // only up to the part where two copies differ.
  std::vector<Judging> judging;
  judging.reserve(files.size());
  for (const auto& [file, from] : files) {
    const auto& [id, f] = file;
    const Ranker& w = wantsFor(f);
    if (f.at.served && f.at.served != f.at.copy) {
      judging.push_back({id, f.got, f.had, true, &w, nullptr});
      continue;
    }
    auto sf = facts.find(f.at.slot);
    if (sf == facts.end()) continue;
    size_t got = PlacedFile::kNone, best = PlacedFile::kNone;
    bool any = false;
    for (const SlotCopies::Copy& copy : sf->second.all) {
      if (copy.id == f.at.copy) {
        got = copy.at;
        continue;
      }
      if (!copy.plays) continue;
      const size_t c = copy.at;
      if (!any) {
        best = c;
        any = true;
      } else if (auto d = w.firstDiff(*measureOf(best), *measureOf(c)); d && d->a.v < d->b.v) {
        best = c;
      }
    }
    judging.push_back({id, got, best, any, &w, &sf->second.facts});
  }
  for (const Judging& j : judging) {
    Verdict v;
    if (j.against) {
      v = verdictOn(*j.wants, *measureOf(j.got), *measureOf(j.had));
      v.got = measureOf(j.got);
      v.had = measureOf(j.had);
    } else if (j.facts->film && !j.facts->main) {
      v.is = "version";
      v.version = versionName(*j.facts);
    } else {
      v.is = "first";
    }
    out.emplace_hint(out.end(), j.id, std::move(v));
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
