// The shared readers of jobs: jobsWhere, workerLabel and the media references.
#include "server/jobs/feed.h"

#include <set>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "ff/probe.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/activity.h"
#include "server/jobs/rows.h"

namespace brindel::server {

namespace {
// The JSON names of a reference. kindGuess and profile, which mediaRefsOf also fills in, have no
// entry and so do not appear in the output.
constexpr base::Fields kMediaRef{
    base::field("id", &MediaRef::id),
    base::field("label", &MediaRef::label),
    base::field("file", &MediaRef::file),
    base::field("path", &MediaRef::path),
    base::omitEmpty("poster", &MediaRef::poster),
    base::omitEmpty("root_id", &MediaRef::rootID),
    base::field("duration", &MediaRef::duration),
    base::field("width", &MediaRef::width),
    base::field("height", &MediaRef::height),
    base::field("dynamic", &MediaRef::dynamic),
    base::field("channels", &MediaRef::channels),
    base::field("passes_done", &MediaRef::passesDone),
    base::field("passes_total", &MediaRef::passesTotal)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const MediaRef& m) { kMediaRef.write(j, m); }

// `cond` goes into the SQL as it stands and directly before LIMIT, so it may end in an ORDER BY,
// while its values belong in `args`, one for each "?". A failed read is reported and gives the
// jobs read so far, so an empty result does not prove that there are none.
std::vector<Job> jobsWhere(App& a, std::string_view cond, int64_t limit, const std::vector<db::Value>& args) {
  std::string sql = fmt::format(
      "SELECT id, kind, ref, arg, priority, state, attempts, max_attempts, progress, stage, COALESCE(error, ''), "
      "COALESCE(worker, ''), created_at, COALESCE(started_at, 0), COALESCE(finished_at, 0), COALESCE(usage, '') "
      "FROM jobs WHERE {} LIMIT ?",
      cond);
  // The limit is the last placeholder of the statement and so must be bound after the caller's
  // values.
  std::vector<db::Value> v = args;
  v.emplace_back(limit);
  std::vector<Job> out;
  auto rows = a.db->queryArgs(sql, db::Args(v));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    Job j;
    std::string usage;
    // The columns are scanned by position: the order here has to follow the SELECT list above. A
    // row that does not scan is left out and the rest are still returned.
    if (!rows->scan(j.id, j.kind, j.ref, j.arg, j.priority, j.state, j.attempts, j.maxAttempts, j.progress, j.stage,
                    j.error, j.worker, j.createdAt, j.startedAt, j.finishedAt, usage))
      continue;
    // Jobs without a usage text, or with one that is not a JSON object, keep `usage` unset, which
    // differs from a usage whose numbers are all 0.
    if (!usage.empty())
      if (auto u = base::parseJSON(usage); u && u->is_object()) {
        JobUsage ju;
        base::readMember(*u, "in", ju.in);
        base::readMember(*u, "cached", ju.cached);
        base::readMember(*u, "out", ju.out);
        base::readMember(*u, "reasoning", ju.reasoning);
        base::readMember(*u, "audio", ju.audio);
        j.usage = ju;
      }
    out.push_back(std::move(j));
  }
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

// Remote workers are recorded by their numeric id, so only a text made of digits is looked up:
// "12" becomes the name in row 12 of `workers`. Other texts are returned unchanged.
std::string workerLabel(App& a, std::string_view worker) {
  if (worker.empty() || worker == "local") return "built-in";
  bool digits = std::all_of(worker.begin(), worker.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::string(worker);
  std::string name;
  // No such worker (or no worker table) leaves the text as it is.
  if (a.db->queryRow("SELECT name FROM workers WHERE id = ?", std::string(worker)).scan(name) && !name.empty()) return name;
  return std::string(worker);
}

namespace jobs_feed {

// Two ages of caching: a whole reference is reused for 10 seconds, so pass counts stay fresh,
// while the label, poster, root and channels, which take extra reads, are reused for 5 minutes.
const base::Duration kCachedRef = std::chrono::seconds(10);
const base::Duration kSlowFacts = std::chrono::minutes(5);

// The slow parts of a reference, kept in the memo cache by media, fingerprint and work.
struct RefSlow {
  std::string label;
  int64_t poster = 0;
  int64_t root = 0;
  int64_t channels = 0;
};

// The most audio channels of any stream of each fingerprint's stored probe (one read); a
// probe that does not decode adds nothing.
std::map<std::string, int64_t> channelsOf(App& a, const std::vector<std::string>& fps) {
  std::map<std::string, int64_t> out;
  for (db::Rows& r : db::rowsOf(*a.db, "SELECT fp, probe FROM source_probes WHERE fp IN (SELECT value FROM json_each(?))",
                                db::jsonString(fps))) {
    std::string fp;
    std::optional<std::string> probe;
    if (!r.scan(fp, probe) || !probe) continue;
    auto p = ff::parseProbe(*probe);
    if (!p) continue;
    int64_t most = 0;
    for (const ff::Stream& s : p->streams)
      if (s.codecType == "audio") most = std::max(most, s.channels);
    out[fp] = most;
  }
  return out;
}

// The root of each work: its parent followed at most 3 times (one read per level).
std::map<int64_t, int64_t> rootsOf(App& a, const std::vector<int64_t>& works) {
  constexpr int kLevels = 3;
  std::map<int64_t, int64_t> parent;
  std::vector<int64_t> round(works.begin(), works.end());
  for (int level = 0; level < kLevels && !round.empty(); ++level) {
    std::set<int64_t> next;
    for (db::Rows& r : db::rowsOf(*a.db,
                                  "SELECT id, parent_id FROM works WHERE id IN (SELECT value FROM json_each(?)) "
                                  "AND parent_id IS NOT NULL",
                                  db::jsonString(round))) {
      int64_t id = 0, p = 0;
      if (!r.scan(id, p)) continue;
      parent[id] = p;
      // A work whose parent is already known is not read again, and the set merges shared parents,
      // so many episodes of one season cost a single lookup at the next level.
      if (!parent.contains(p)) next.insert(p);
    }
    round.assign(next.begin(), next.end());
  }
  std::map<int64_t, int64_t> out;
  for (int64_t w : works) {
    int64_t at = w;
    // The bound also ends the walk if the parents form a loop.
    for (int level = 0; level < kLevels; ++level) {
      auto it = parent.find(at);
      if (it == parent.end()) break;
      at = it->second;
    }
    out[w] = at;
  }
  return out;
}

}  // namespace jobs_feed

// Fills `refs` in stages, each only for what the one before left open: the cache of whole
// references, one query for the media rows, the memo of slow parts, and last a set of batched
// reads for the references still lacking those. Ids already in `refs` are left alone, so one map
// can serve several calls.
void mediaRefsOf(App& a, const std::vector<int64_t>& ids, MediaRefs& refs) {
  using namespace jobs_feed;
  const base::SysTime now = a.clock->now();
  std::vector<int64_t> want;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (refs.contains(id) || !seen.insert(id).second) continue;
    if (a.activity)
      if (auto c = a.activity->refs.load(id); c && now - c->made < kCachedRef) {
        refs[id] = c->ref;
        continue;
      }
    want.push_back(id);
    // Entered before the read, so an id without a media row stays in the map as an empty value and
    // a later call with the same map does not look it up again.
    refs[id] = std::nullopt;
  }
  if (want.empty()) return;
  struct Loaded {
    MediaRef ref;
    std::string fp;
    int64_t work = 0;
    std::string key;
    bool slow = false;  // its slow parts are still to compute
  };
  std::vector<Loaded> rows;
  // The sub-select picks one work per media: the episode for a series, otherwise the title itself.
  // When a file holds several episodes, the one starting earliest wins, then the lowest season and
  // episode. A media with no title gives NULL, which becomes work 0 below.
  for (db::Rows& r : db::rowsOf(
           *a.db,
           "SELECT m.id, m.fp, m.rel_path, m.duration, m.width, m.height, m.dynamic, m.passes_done, m.passes_total, "
           "m.kind_guess, (SELECT CASE WHEN t.kind = 'series' THEN e.id ELSE t.id END FROM file_titles f "
           "JOIN works e ON e.id = f.episode_id JOIN works t ON t.id = f.title_id WHERE f.media_id = m.id "
           "ORDER BY COALESCE(f.from_s, 0), e.season, e.episode LIMIT 1) "
           "FROM media m WHERE m.id IN (SELECT value FROM json_each(?))",
           db::jsonString(want))) {
    Loaded l;
    std::optional<int64_t> work;
    MediaRef& m = l.ref;
    if (!r.scan(m.id, l.fp, m.path, m.duration, m.width, m.height, m.dynamic, m.passesDone, m.passesTotal, m.kindGuess,
                work))
      continue;
    m.file = std::string(base::baseName(m.path));
    l.work = work.value_or(0);
    // Fingerprint and work are part of the key, so a replaced file or a new match misses the old
    // entry at once instead of showing it for up to 5 minutes.
    l.key = fmt::format("ref {} {} {}", m.id, l.fp, l.work);
    if (auto k = kept<RefSlow>(a, l.key, kSlowFacts)) {
      m.label = k->label;
      m.poster = k->poster;
      m.rootID = k->root;
      m.channels = k->channels;
    } else {
      l.slow = true;
    }
    rows.push_back(std::move(l));
  }

  // Collected over all rows first, so that channels, titles, roots and posters are each fetched in
  // one batch rather than once per media.
  std::vector<std::string> fps;
  std::vector<int64_t> works;
  for (const auto& l : rows)
    if (l.slow) {
      fps.push_back(l.fp);
      if (l.work) works.push_back(l.work);
    }
  if (!fps.empty()) {
    auto channels = channelsOf(a, fps);
    std::map<int64_t, std::string> labels;
    std::map<int64_t, int64_t> roots;
    std::map<int64_t, int64_t> posters;  // root → its poster
    if (!works.empty()) {
      labels = workTitlesOf(a, works);
      roots = rootsOf(a, works);
      std::set<int64_t> distinct;
      // Episodes of one series share a root, so its poster is asked for once.
      for (const auto& [w, root] : roots) distinct.insert(root);
      if (a.activity && a.activity->posters) {
        std::vector<std::string> langs;
        if (a.activity->metaLangs) langs = a.activity->metaLangs(a);
        posters = a.activity->posters(a, std::vector<int64_t>(distinct.begin(), distinct.end()), langs);
      }
    }
    for (auto& l : rows) {
      if (!l.slow) continue;
      RefSlow s;
      if (auto it = channels.find(l.fp); it != channels.end()) s.channels = it->second;
      if (auto it = labels.find(l.work); it != labels.end()) s.label = it->second;
      // A media with no work, or whose work has no title, is shown under its file name.
      if (s.label.empty()) s.label = l.ref.file;
      if (l.work) {
        s.root = roots.contains(l.work) ? roots[l.work] : l.work;
        if (auto p = posters.find(s.root); p != posters.end()) s.poster = p->second;
      }
      l.ref.label = s.label;
      l.ref.poster = s.poster;
      l.ref.rootID = s.root;
      l.ref.channels = s.channels;
      // The default values are kept too, so a media without a poster or a title is not looked up
      // again at every call.
      keptStore(a, l.key, std::move(s), kSlowFacts);
    }
  }
  for (auto& l : rows) {
    // Created before the reference is copied into the cache, so the cached copy and the one
    // returned point to the same slot.
    l.ref.profile = std::make_shared<RefProfileSlot>();
    // Has to come before the move into `refs`, which empties the reference. The time taken at the
    // start is stored, so the 10 seconds include the time spent loading.
    if (a.activity) a.activity->refs.store(l.ref.id, CachedRef{l.ref, now});
    refs[l.ref.id] = std::move(l.ref);
  }
}

}  // namespace brindel::server
