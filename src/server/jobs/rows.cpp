// Job row descriptions: the facts of a page read in batches, then each row described.
#include "server/jobs/rows.h"

#include <algorithm>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/runner.h"

namespace brindel::server {

// The job's own fields come first, then the described ones are added flat to the same object. The
// title is written even when empty; the other added keys are left out when zero, empty or false,
// so a reader must take a missing key as "none".
void to_json(nlohmann::ordered_json& j, const JobRow& r) {
  to_json(j, r.job);
  j.erase("speed");
  j["title"] = r.title;
  if (!r.detail.empty()) j["detail"] = r.detail;
  if (r.mediaID != 0) j["media_id"] = r.mediaID;
  if (r.image != 0) j["image"] = r.image;
  if (!r.workerName.empty()) j["worker_name"] = r.workerName;
  if (r.starts != 0) j["starts"] = r.starts;
  if (r.eta != 0) j["eta"] = r.eta;
  if (r.workID != 0) j["work_id"] = r.workID;
  if (!r.from.empty()) j["from"] = r.from;
  if (r.damaged) j["damaged"] = true;
  if (!r.impact.empty()) j["impact"] = r.impact;
}

// The set is built once, and std::less<> lets a string_view be looked up without making a string.
// Membership decides two things together: readJobFacts batches the ref as a media id, and
// describeJob fills the row from that media and skips its per-kind branches.
bool mediaJobKind(std::string_view kind) {
  static const std::set<std::string, std::less<>> kinds = {
      "probe",  "identify", "normalize",    "qa",           "trash",      "hash",    "chunk",   "subs",
      "subsearch", "subtrans", "subocr",    "chapnames",    "sublang",    "direct",  "directextras",
      "directthumbs", "transcribe", "sttprep", "scenes",    "sttwrite",   "chapframes", "levels", "offline"};
  return kinds.contains(kind);
}

// Without a runner or a title reader the map is empty, and rows about works then keep an empty
// title.
std::map<int64_t, std::string> workTitlesOf(App& a, const std::vector<int64_t>& works) {
  if (!a.jobs || !jobs::seams(a).workTitles) return {};
  return jobs::seams(a).workTitles(a, works);
}

namespace jobs_rows {

// Gives null for a missing key instead of inserting one, as operator[] would; the pointer is good
// only while the map keeps that entry.
template <class K, class V>
const V* find(const std::map<K, V>& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : &it->second;
}

// Reads a single media when the page's batch did not cover it. An entry that is present but empty
// counts as already looked up, so it is not read again and the answer is null.
const MediaRef* refOf(App& a, MediaRefs& refs, int64_t id) {
  if (!refs.contains(id)) mediaRefsOf(a, {id}, refs);
  auto it = refs.find(id);
  return it != refs.end() && it->second ? &*it->second : nullptr;
}

// The table name goes into the SQL text because a name cannot be bound, so callers must pass a
// fixed one. The ids travel as one JSON array in a single parameter, whatever their number.
std::map<int64_t, std::string> names(App& a, const char* table, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  std::string sql = fmt::format("SELECT id, name FROM {} WHERE id IN (SELECT value FROM json_each(?))", table);
  return db::queryMap<int64_t, std::string>(*a.db, sql, db::jsonString(ids));
}

// One query per row, not batched; a missing row or a failed read leaves the path, and so the
// title, empty.
std::string pathOf(App& a, const char* table, int64_t id) {
  std::string path;
  (void)a.db->queryRow(fmt::format("SELECT path FROM {} WHERE id = ?", table), id).scan(path);
  return path;
}

}  // namespace jobs_rows

// The order of the reads matters, since early ones feed later ones: artwork rows add owners to the
// works, groups and people lists, and main copies add to the media list. A "frames" job on work 7
// puts 7 in works and mainOf; if its main copy is media 40, f.main[7] becomes 40 and 40 joins the
// media batch.
JobFacts readJobFacts(App& a, const std::vector<Job>& page, MediaRefs& refs) {
  JobFacts f;
  f.refs = &refs;
  std::vector<int64_t> media, art, works, mainOf, groups, people, damage;
  for (const Job& j : page) {
    const std::string& k = j.kind;
    if (mediaJobKind(k)) media.push_back(j.ref);
    else if (k == "images") art.push_back(j.ref);
    else if (k == "frames" || k == "autoframes") {
      works.push_back(j.ref);
      mainOf.push_back(j.ref);
    } else if (k == "autostill") mainOf.push_back(j.ref);
    else if (k == "episodes" || k == "retake" || k == "upsearch") works.push_back(j.ref);
    else if (k == "collparts") groups.push_back(j.ref);
    if (k == "normalize" && j.state == jobstate::kFailed) damage.push_back(j.ref);
  }
  std::vector<int64_t> owners, labelled;
  if (!art.empty()) {
    for (db::Rows& r : db::rowsOf(*a.db,
                                  "SELECT id, kind, owner, owner_id, state, pin_lang FROM artwork "
                                  "WHERE id IN (SELECT value FROM json_each(?))",
                                  db::jsonString(art))) {
      int64_t id = 0;
      JobArt x;
      if (!r.scan(id, x.kind, x.owner, x.oid, x.state, x.pin)) continue;
      owners.push_back(x.oid);
      if (x.owner == "work") works.push_back(x.oid);
      else if (x.owner == "group") groups.push_back(x.oid);
      else if (x.owner == "media") labelled.push_back(x.oid);
      else if (x.owner == "person") people.push_back(x.oid);
      f.arts[id] = std::move(x);
    }
  }
  // Counts the usable pictures per slot. The owner ids are matched without their owner type, so id
  // 5 may bring in rows of both work 5 and media 5; the full ArtSlot key keeps those counts apart.
  if (!f.arts.empty())
    for (db::Rows& r : db::rowsOf(*a.db,
                                  "SELECT owner, owner_id, kind, COUNT(*) FROM artwork WHERE state IN ('ready', 'stale') "
                                  "AND owner_id IN (SELECT DISTINCT value FROM json_each(?)) GROUP BY owner, owner_id, kind",
                                  db::jsonString(owners))) {
      std::string owner, kind;
      int64_t oid = 0, n = 0;
      if (r.scan(owner, oid, kind, n)) f.ready[{owner, oid, kind}] = n;
    }
  if (!works.empty()) f.titles = workTitlesOf(a, works);
  f.people = jobs_rows::names(a, "people", people);
  f.groups = jobs_rows::names(a, "groups", groups);
  if (!labelled.empty()) {
    mediaRefsOf(a, labelled, refs);
    for (int64_t id : labelled)
      if (auto it = refs.find(id); it != refs.end() && it->second) f.labels[id] = it->second->label;
  }
  // An id matches either an episode itself or a title that is not a series, through its main cut;
  // a series id therefore gets no main copy. Rows come with the main version first, then by
  // position and id, so the first row of a work is the copy to keep.
  if (!mainOf.empty()) {
    for (db::Rows& r : db::rowsOf(
             *a.db,
             "SELECT x.value, s.copy FROM json_each(?) x JOIN works e ON e.kind = 'episode' AND (e.id = x.value OR "
             "e.cut_id IN (SELECT c.id FROM cuts c JOIN works t ON t.id = c.title_id WHERE c.title_id = x.value "
             "AND c.main = 1 AND t.kind <> 'series')) JOIN slots s ON s.episode_id = e.id AND s.copy IS NOT NULL "
             "JOIN versions v ON v.id = s.version_id ORDER BY x.key, v.main DESC, v.position, v.id",
             db::jsonString(mainOf))) {
      int64_t work = 0, copy = 0;
      // Later versions of the same work, and a work named by several jobs of the page, are dropped
      // here, so the best-sorted copy stays.
      if (!r.scan(work, copy) || f.main.contains(work)) continue;
      f.main[work] = copy;
      media.push_back(copy);
    }
  }
  // Must come after the main copies are known, because their media ids were appended to this list
  // just above.
  mediaRefsOf(a, media, refs);
  if (!damage.empty())
    for (int64_t id : db::queryCol<int64_t>(*a.db,
                                            "SELECT id FROM media WHERE id IN (SELECT value FROM json_each(?)) "
                                            "AND source_damage IS NOT NULL",
                                            db::jsonString(damage)))
      f.damaged.insert(id);
  return f;
}

// Expects facts read for the page that holds this row, with f.refs still alive. A fact that is
// missing leaves the matching field at its default rather than failing.
void describeJob(App& a, JobRow& row, JobFacts& f) {
  const Job& j = row.job;
  const std::string& k = j.kind;
  MediaRefs& refs = *f.refs;
  if (mediaJobKind(k)) {
    if (const MediaRef* m = jobs_rows::refOf(a, refs, j.ref)) {
      row.title = m->label;
      row.detail = m->file;
      row.mediaID = m->id;
      row.image = m->poster;
    }
    row.from = jobFrom(a, j);
    return;
  }
  if (k == "images") {
    const JobArt* art = jobs_rows::find(f.arts, j.ref);
    if (!art) return;
    if (art->owner == "work") {
      if (auto t = jobs_rows::find(f.titles, art->oid)) row.title = *t;
      row.workID = art->oid;
    } else if (art->owner == "group") {
      if (auto t = jobs_rows::find(f.groups, art->oid)) row.title = *t;
    } else if (art->owner == "media") {
      auto t = jobs_rows::find(f.labels, art->oid);
      // A media without a usable label still gets a title, such as "media 12" for owner id 12.
      row.title = t && !t->empty() ? *t : fmt::format("media {}", art->oid);
    } else if (art->owner == "person") {
      if (auto t = jobs_rows::find(f.people, art->oid)) row.title = *t;
    }
    row.detail = art->kind;
    // The picture shown is the artwork itself, so the ref is an artwork id here, and it is given
    // only in the two states that readJobFacts counts as ready.
    if (art->state == "ready" || art->state == "stale") row.image = j.ref;
    return;
  }
  // Goes from work to media id to media description; null at either step means that the row gets
  // no picture.
  auto mainCopy = [&]() -> const MediaRef* {
    auto m = jobs_rows::find(f.main, j.ref);
    return m ? jobs_rows::refOf(a, refs, *m) : nullptr;
  };
  if (k == "frames" || k == "autoframes") {
    if (auto t = jobs_rows::find(f.titles, j.ref)) row.title = *t;
    if (const MediaRef* m = mainCopy()) row.image = m->poster;
    row.workID = j.ref;
  } else if (k == "autostill") {
    if (const MediaRef* m = mainCopy()) {
      row.title = m->label;
      row.mediaID = m->id;
      row.image = m->poster;
    }
  } else if (k == "episodes" || k == "retake" || k == "upsearch") {
    if (auto t = jobs_rows::find(f.titles, j.ref)) row.title = *t;
    row.workID = j.ref;
  } else if (k == "collparts") {
    if (auto t = jobs_rows::find(f.groups, j.ref)) row.title = *t;
  } else if (k == "want") {
    // The title of this kind is carried in the job's JSON argument; text that does not parse, or
    // is not an object, leaves it empty.
    if (auto arg = base::parseJSON(j.arg); arg && arg->is_object()) base::readMember(*arg, "title", row.title);
  } else if (k == "rescan") {
    row.title = jobs_rows::pathOf(a, "sources", j.ref);
  } else if (k == "evacuate" || k == "adopt") {
    row.title = jobs_rows::pathOf(a, "stores", j.ref);
  }
}

std::string jobFrom(App& a, const Job& job) {
  if (job.kind != "subocr" && job.kind != "subtrans" && job.kind != "sttprep" && job.kind != "sttwrite" &&
      job.kind != "transcribe")
    return "";
  auto& track = jobAdminSeams(a).sourceTrack;
  return track ? track(a, job) : "";
}

std::string failureImpact(App& a, const JobRow& row, const JobFacts& f) {
  (void)a;
  const Job& j = row.job;
  if (j.kind == "probe") return "unreadable";
  if (j.kind == "identify") return "unidentified";
  if (j.kind == "normalize") {
    // Only a media that is known and has no finished pass is "unplayable". One that has no entry
    // in the refs is reported as "playable", the same as one with passesDone above 0.
    auto it = f.refs->find(j.ref);
    if (it == f.refs->end() || !it->second || it->second->passesDone > 0) return "playable";
    return "unplayable";
  }
  if (j.kind == "images") {
    const JobArt* art = jobs_rows::find(f.arts, j.ref);
    if (!art) return "";
    if (art->pin) return "chosen";
    const int64_t* ready = jobs_rows::find(f.ready, ArtSlot{art->owner, art->oid, art->kind});
    int64_t n = ready ? *ready : 0;
    // The count includes this very picture when it is ready or stale, so it is taken off to see
    // what else fills the slot. A count of 1 that is this picture gives 0, "missing"; a count of 2
    // gives 1, "fallback".
    if (art->state == "ready" || art->state == "stale") --n;
    return n <= 0 ? "missing" : "fallback";
  }
  return "";
}

}  // namespace brindel::server
