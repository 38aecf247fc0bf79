// The shared readers of jobs: jobsWhere, workerLabel and the media references.
#include "server/jobs/feed.h"

#include <set>

#include "base/fspath.h"
#include "base/json.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/jobs/rows.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"

namespace brindel::server {

void to_json(nlohmann::ordered_json& j, const MediaRef& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.ID;
  j["label"] = m.Label;
  j["file"] = m.File;
  j["path"] = m.Path;
  if (m.Poster != 0) j["poster"] = m.Poster;
  if (m.RootID != 0) j["root_id"] = m.RootID;
  j["duration"] = m.Duration;
  j["passes_done"] = m.PassesDone;
  j["passes_total"] = m.PassesTotal;
}

std::vector<Job> jobsWhere(App& a, std::string_view cond, int64_t limit, const std::vector<db::Value>& args) {
  std::string sql = fmt::format(
      "SELECT id, kind, ref, arg, priority, state, attempts, max_attempts, progress, stage, COALESCE(error, ''), "
      "COALESCE(worker, ''), created_at, COALESCE(started_at, 0), COALESCE(finished_at, 0), COALESCE(usage, '') "
      "FROM jobs WHERE {} LIMIT ?",
      cond);
  std::vector<db::Value> v = args;
  v.emplace_back(limit);
  std::vector<Job> out;
  auto rows = a.DB->queryArgs(sql, db::Args(v));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    Job j;
    std::string usage;
    if (!rows->scan(j.ID, j.Kind, j.Ref, j.Arg, j.Priority, j.State, j.Attempts, j.MaxAttempts, j.Progress, j.Stage,
                    j.Error, j.Worker, j.CreatedAt, j.StartedAt, j.FinishedAt, usage))
      continue;
    if (!usage.empty())
      if (auto u = base::parseJSON(usage); u && u->is_object()) {
        JobUsage ju;
        base::readMember(*u, "in", ju.In);
        base::readMember(*u, "cached", ju.Cached);
        base::readMember(*u, "out", ju.Out);
        base::readMember(*u, "reasoning", ju.Reasoning);
        base::readMember(*u, "audio", ju.Audio);
        j.Usage = ju;
      }
    out.push_back(std::move(j));
  }
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

std::string workerLabel(App& a, std::string_view worker) {
  if (worker.empty() || worker == "local") return "built-in";
  bool digits = std::all_of(worker.begin(), worker.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return std::string(worker);
  std::string name;
  // No such worker (or no worker table) leaves the text as it is.
  if (a.DB->QueryRow("SELECT name FROM workers WHERE id = ?", std::string(worker)).scan(name) && !name.empty()) return name;
  return std::string(worker);
}

void mediaRefsOf(App& a, const std::vector<int64_t>& ids, MediaRefs& refs) {
  std::vector<int64_t> want;
  std::set<int64_t> seen;
  for (int64_t id : ids)
    if (!refs.contains(id) && seen.insert(id).second) {
      want.push_back(id);
      refs[id] = std::nullopt;
    }
  if (want.empty()) return;
  struct loaded {
    MediaRef ref;
    int64_t work = 0;
  };
  std::vector<loaded> rows;
  for (db::Rows& r : db::rowsOf(
           *a.DB,
           "SELECT m.id, m.rel_path, m.duration, m.passes_done, m.passes_total, m.kind_guess, "
           "(SELECT CASE WHEN t.kind = 'series' THEN e.id ELSE t.id END FROM placements p JOIN slots s ON s.id = p.slot_id "
           "JOIN works e ON e.id = s.episode_id JOIN cuts c ON c.id = e.cut_id JOIN works t ON t.id = c.title_id "
           "WHERE p.media_id = m.id ORDER BY COALESCE(p.from_s, 0), e.season, e.episode LIMIT 1), "
           "(SELECT c.title_id FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON e.id = s.episode_id "
           "JOIN cuts c ON c.id = e.cut_id WHERE p.media_id = m.id ORDER BY COALESCE(p.from_s, 0), e.season, e.episode "
           "LIMIT 1) "
           "FROM media m WHERE m.id IN (SELECT value FROM json_each(?))",
           db::jsonString(want))) {
    loaded l;
    std::optional<int64_t> work, root;
    if (!r.scan(l.ref.ID, l.ref.Path, l.ref.Duration, l.ref.PassesDone, l.ref.PassesTotal, l.ref.KindGuess, work, root))
      continue;
    l.ref.File = std::string(base::baseName(l.ref.Path));
    l.work = work.value_or(0);
    l.ref.RootID = root.value_or(0);
    rows.push_back(std::move(l));
  }
  std::vector<int64_t> works, roots;
  for (const auto& l : rows) {
    if (l.work) works.push_back(l.work);
    if (l.ref.RootID) roots.push_back(l.ref.RootID);
  }
  auto labels = works.empty() ? std::map<int64_t, std::string>() : workTitlesOf(a, works);
  std::map<int64_t, std::vector<artRow>> arts;
  std::vector<std::string> langs;
  if (!roots.empty()) {
    arts = artsOf(a, roots);
    langs = metaSettings(a).Langs;
  }
  for (auto& l : rows) {
    auto it = labels.find(l.work);
    l.ref.Label = it != labels.end() && !it->second.empty() ? it->second : l.ref.File;
    if (auto at = arts.find(l.ref.RootID); at != arts.end()) l.ref.Poster = pickArt(at->second, "poster", langs).first;
    refs[l.ref.ID] = std::move(l.ref);
  }
}

}  // namespace brindel::server
