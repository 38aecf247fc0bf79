// The attention notes of the Maintenance page: computed at each ask from the live state and
// a few counts; nothing stored.
#include <algorithm>

#include "db/read.h"

#include "base/jsonfields.h"

#include "server/admin/detail/dashboard.h"
#include "server/admin/detail/maintenance.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/stores.h"

namespace brindel::server {

namespace {

constexpr size_t kSamples = 30;     // one minute of samples 2 s apart
// Below this, about 20 seconds of samples, neither the processor note nor the memory note is
// given.
constexpr size_t kFewestSamples = 10;
constexpr auto kCountsKept = std::chrono::seconds(10);
constexpr const char* kStoresLink = "/admin/settings?tab=storage#stores";

AttentionNote warn(std::string text, std::map<std::string, std::string> vars, std::string link, std::string cat) {
  return {"warn", std::move(text), std::move(vars), std::move(link), std::move(cat)};
}

constexpr base::Fields kAttentionNote{
    base::field("level", &AttentionNote::level),
    base::field("text", &AttentionNote::text),
    base::omitEmpty("vars", &AttentionNote::vars),
    base::omitEmpty("link", &AttentionNote::link),
    base::field("cat", &AttentionNote::cat)};
}  // namespace

void to_json(base::Json& j, const AttentionNote& n) { kAttentionNote.write(j, n); }

int64_t torrentsToCheck(App& app) {
  auto& s = adminSeams(app);
  if (!s.torrentPhases) return 0;
  int64_t n = 0;
  // Only these four phases count as downloads to check.
  for (const std::string& p : s.torrentPhases(app))
    if (p == "review" || p == "unidentified" || p == "not_kept" || p == "spare") ++n;
  return n;
}

// Goes through the stores, the machine, the tasks, the downloads, the catalog and the live
// conversions in turn, adding a note where something needs a look. A seam that is not set leaves
// its notes out. If the stores cannot be read, their notes are missing but the rest still appear.
std::vector<AttentionNote> attention(App& app, const std::vector<StatusPoint>& samples, uint64_t memTotal) {
  auto& seams = adminSeams(app);
  std::vector<AttentionNote> out;
  if (auto stores = storeDisks(app))
    for (const Store& st : *stores) {
      // Under 5 % free: 40 GB of 1000 GB gives the note, 60 GB does not. The total is checked
      // because a size of 0 says nothing about fullness.
      if (st.online && st.total > 0 && double(st.free) < 0.05 * double(st.total))
        out.push_back(warn("The store {path} is almost full", {{"path", st.path}}, kStoresLink, "server"));
      // A store that is switched off may be offline without a note.
      if (st.enabled && !st.online)
        out.push_back(warn("The store {path} cannot be reached", {{"path", st.path}}, kStoresLink, "server"));
    }

  // Takes the newest samples only: with 45 of them, from is 15 and n is 30.
  const size_t from = samples.size() > kSamples ? samples.size() - kSamples : 0;
  const size_t n = samples.size() - from;
  if (n >= kFewestSamples) {
    double cpu = 0, mem = 0;
    for (size_t i = from; i < samples.size(); ++i) {
      cpu += samples[i].cpu;
      mem += double(samples[i].mem);
    }
    cpu /= double(n);
    mem /= double(n);
    // The average is compared, so a short peak gives no note. The number shown is cut to a whole
    // one: 93.7 appears as 93.
    if (cpu > 90)
      out.push_back(warn("The processors have been busy for a minute ({n} %)", {{"n", std::to_string(int64_t(cpu))}},
                         "/admin", "server"));
    // A total of 0 means the size is not known; the check also keeps the percentage from dividing
    // by it.
    if (memTotal > 0 && mem > 0.92 * double(memTotal))
      out.push_back(warn("The memory is almost full ({n} %)",
                         {{"n", std::to_string(int64_t(mem * 100 / double(memTotal)))}}, "/admin", "server"));
  }

  // The counts are kept as briefly as the dashboard's, under families an administrator's
  // change forgets.
  App* a = &app;
  // Failed jobs of the kinds identify and normalize are taken out of the total: 7 failed with 3 of
  // those leaves 4. The two numbers come from separate reads, so the difference can briefly fall
  // below zero, which the test for more than 0 absorbs.
  int64_t failed = failedJobs(app) - *keptFor<int64_t>(app, "jobs failed files", kCountsKept, [a] {
    int64_t n = 0;
    for (db::Rows& r : db::rowsOf(*a->db, "SELECT COUNT(*) FROM jobs WHERE state = 'failed' AND kind IN "
                                          "('identify', 'normalize')"))
      n = r.int64(0);
    return n;
  });
  if (failed > 0)
    out.push_back(warn("{n} failed tasks", {{"n", std::to_string(failed)}}, "/admin/jobs?state=failed", "server"));

  // With acquisitions off, the notes on downloads, indexers and the VPN are all skipped.
  if (seams.acquisitionsOn && seams.acquisitionsOn(app)) {
    if (int64_t t = torrentsToCheck(app); t > 0)
      out.push_back(
          warn("{n} downloads to check", {{"n", std::to_string(t)}}, "/admin/downloads?tab=check", "acquisitions"));
    if (seams.failingIndexers)
      for (const std::string& name : seams.failingIndexers(app))
        out.push_back(warn("The indexer {name} did not answer when it was last checked", {{"name", name}},
                           "/admin/indexers", "acquisitions"));
    if (seams.vpnState)
      if (auto vpn = seams.vpnState(app); vpn && *vpn == "failed")
        out.push_back(
            warn("The VPN of the downloads is down: nothing is downloaded", {}, "/admin/downloads", "acquisitions"));
  }

  if (seams.filedIn) {
    const int64_t unrated = *keptFor<int64_t>(app, "catalog unrated", kCountsKept, [a] {
      // Built inside the function given to keptFor, so it is made only when the count is taken
      // anew. Its values must be in args in the order its SQL expects, since the clause is added
      // to the end of the query.
      const db::Clause filed = adminSeams(*a).filedIn(*a);
      std::vector<db::Value> args;
      filed.appendTo(args);
      int64_t n = 0;
      auto rows = a->db->queryArgs("SELECT COUNT(*) FROM works w WHERE w.kind IN ('movie', 'series') AND w.age IS "
                                   "NULL" + (filed.empty() ? std::string() : " AND " + filed.sql),
                                   db::Args(args));
      if (!rows)
        db::readFailed(rows.error(), std::source_location::current());
      else if (rows->next())
        n = rows->int64(0);
      // After a failed read the count is still 0, so the page shows no note rather than failing.
      return n;
    });
    if (unrated > 0)
      out.push_back(warn("{n} titles are not rated: minors do not see them", {{"n", std::to_string(unrated)}},
                         "/admin/catalog?age=unrated", "library"));
  }

  // No places at all means no conversion on the fly, not every place taken.
  if (seams.livePlaces)
    if (auto [taken, max] = seams.livePlaces(app); max > 0 && taken >= max)
      out.push_back({"info", "Every place for conversions on the fly is taken ({n})", {{"n", std::to_string(max)}},
                     "/admin/settings?tab=encoding#workers", "server"});

  // Puts the warnings first. The sort is stable and looks at the level alone, so notes of the same
  // level keep the order in which they were added above.
  std::stable_sort(out.begin(), out.end(),
                   [](const AttentionNote& a, const AttentionNote& b) { return a.level == "warn" && b.level != "warn"; });
  return out;
}

// Copies the newest samples under the status log's lock and releases it before attention runs, so
// the store checks and database counts do not hold up whoever writes samples. Without a status log
// the samples stay empty, and only the processor and memory notes are lost.
std::vector<AttentionNote> attentionNow(App& app) {
  std::vector<StatusPoint> samples;
  uint64_t total = 0;
  if (auto log = app.status) {
    std::lock_guard lk(log->mu);
    const size_t from = log->raw.size() > kSamples ? log->raw.size() - kSamples : 0;
    samples.assign(log->raw.begin() + std::ptrdiff_t(from), log->raw.end());
    total = log->memTotal;
  }
  return attention(app, samples, total);
}

}  // namespace brindel::server
