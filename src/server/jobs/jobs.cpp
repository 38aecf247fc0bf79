// The job model, its kinds, queueing and moving jobs, and the labels of jobs and media.
#include "server/jobs/jobs.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/json.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "server/core/app.h"

namespace brindel::server {

namespace jobs_model {

const console::Logger& log() {
  static const console::Logger l{"jobs"};
  return l;
}

// Error has no room for a value: the wait of an errLater rides, in milliseconds, in the
// kind of an empty cause (an empty cause adds nothing to the message).
constexpr int kLaterBase = 1 << 20;
// About 12.4 days. Added to kLaterBase it gives 1,074,790,400, which still fits a 32-bit int, as
// the cast in errLater needs.
constexpr int64_t kLaterMaxMs = (int64_t(1) << 30);

}  // namespace jobs_model

// ---- Record ------------------------------------------------------------------------------

void JobUsage::add(int64_t in, int64_t cached, int64_t out, int64_t reasoning) {
  In += in;
  Cached += cached;
  Out += out;
  Reasoning += reasoning;
}

// The keys in and out are written even at 0, while the others appear only when nonzero, so a
// reader takes a missing key as 0.
void to_json(nlohmann::ordered_json& j, const JobUsage& u) {
  j = nlohmann::ordered_json::object();
  j["in"] = u.In;
  if (u.Cached != 0) j["cached"] = u.Cached;
  j["out"] = u.Out;
  if (u.Reasoning != 0) j["reasoning"] = u.Reasoning;
  if (u.Audio != 0) j["audio"] = u.Audio;
}

// Zero times, a zero speed and empty texts for error and worker are left out. Usage depends on
// being set, not on its amounts: a set usage of all zeros is still written.
void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = nlohmann::ordered_json::object();
  j["id"] = job.ID;
  j["kind"] = job.Kind;
  j["ref"] = job.Ref;
  j["arg"] = job.Arg;
  j["priority"] = job.Priority;
  j["state"] = job.State;
  j["attempts"] = job.Attempts;
  j["max_attempts"] = job.MaxAttempts;
  j["progress"] = job.Progress;
  j["stage"] = job.Stage;
  if (job.Speed != 0) j["speed"] = job.Speed;
  if (!job.Error.empty()) j["error"] = job.Error;
  if (!job.Worker.empty()) j["worker"] = job.Worker;
  j["created_at"] = job.CreatedAt;
  if (job.StartedAt != 0) j["started_at"] = job.StartedAt;
  if (job.FinishedAt != 0) j["finished_at"] = job.FinishedAt;
  if (job.Usage) j["usage"] = *job.Usage;
}

// Goes through to_json above, so a change of its keys also changes what is stored in jobs.usage.
std::string usageJSON(const JobUsage& u) { return base::dumpJSON(base::Json(u)); }

// ---- Errors --------------------------------------------------------------------------------

base::Error errFinal(const base::Error& err) { return base::Error::wrap("", err, base::ErrorKind::Final); }

base::Error errLater(std::string reason, base::Duration after) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(after).count();
  // A negative wait becomes 0 and a long one is cut to the maximum. Without this the sum below
  // could overflow the int, or fall under kLaterBase, where laterOf would no longer recognise it.
  // A wait of 90 s is 90,000 ms and gives the kind 1,138,576.
  ms = std::clamp<int64_t>(ms, 0, jobs_model::kLaterMaxMs);
  base::Error wait(static_cast<base::ErrorKind>(jobs_model::kLaterBase + static_cast<int>(ms)), "");
  return base::Error::wrap(std::move(reason), wait, base::ErrorKind::Later);
}

// Walks the chain of causes from the outside in and takes the first Later error whose direct cause
// has no text of its own and a kind of at least kLaterBase. The kind 1,138,576 gives back 90,000
// ms. The message is read from that Later error, so text added by errors wrapped around it is not
// part of the reason.
std::optional<std::pair<std::string, base::Duration>> laterOf(const base::Error& e) {
  for (const base::Error* c = &e; c; c = c->cause()) {
    const base::Error* w = c->cause();
    if (c->kind() != base::ErrorKind::Later || !w || !w->own().empty()) continue;
    int k = static_cast<int>(w->kind());
    if (k < jobs_model::kLaterBase) continue;
    return std::make_pair(c->message(), std::chrono::milliseconds(k - jobs_model::kLaterBase));
  }
  // An error of the kind Later without an encoded wait also ends here.
  return std::nullopt;
}

const base::Error& errStalled() {
  static const base::Error e(fmt::format("no progress for {}: stopped, tried again", base::goDuration(std::chrono::hours(2))));
  return e;
}

// Compares kind and full text rather than the address, so a copy of the error still matches. One
// wrapped with further text does not.
bool isStalled(const base::Error& e) { return e.kind() == errStalled().kind() && e.message() == errStalled().message(); }

base::Error sourceLaterText(App& a, std::string_view fp, base::Duration after, std::string reason) {
  int64_t one = 0;
  auto r = a.DB->QueryRow("SELECT 1 FROM source_paths WHERE fp = ? LIMIT 1", fp).scan(one);
  if (r) return errLater(std::move(reason), after);
  // Only a definite "no rows" counts as gone. The caller's reason is then dropped and this text
  // becomes the job's error.
  if (db::isNoRows(r.error())) return final("the file is no longer in any folder of the library");
  // The library's state could not be read: that says nothing about the file, so try later.
  return errLater(std::move(reason), after);
}

// ---- Kinds -----------------------------------------------------------------------------------

std::map<std::string, JobHandler>& jobHandlers() {
  // Built at the first call, so a subsystem may register during static initialisation whatever the
  // order of the source files. The map has no lock: it must be complete before lanes read it.
  static std::map<std::string, JobHandler> m;
  return m;
}

std::map<std::string, JobStopHook>& jobStopHooks() {
  static std::map<std::string, JobStopHook> m;
  return m;
}

JobSeams& jobSeams() {
  static JobSeams s;
  return s;
}

namespace jobs_model {
bool among(std::string_view kind, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), kind) != list.end();
}
}  // namespace jobs_model

bool aiJobKind(std::string_view kind) {
  return jobs_model::among(kind, {"subtrans", "subocr", "chapnames", "sublang", "transcribe", "sttwrite"});
}

const std::string& aiKindsSQL() {
  // The same six kinds as in aiJobKind, written out for use after IN. A kind added to one list
  // must be added to the other, or SQL and code will disagree about it.
  static const std::string s = "('subtrans', 'subocr', 'chapnames', 'sublang', 'transcribe', 'sttwrite')";
  return s;
}

bool queuedOnlyKind(std::string_view kind) {
  return jobs_model::among(kind, {"subs", "images", "frames", "directthumbs", "chapnames", "subsearch", "identify", "reading"});
}

bool liveHeldKind(std::string_view kind) {
  return jobs_model::among(kind, {"normalize", "qa", "directthumbs", "scenes", "autoframes"});
}

bool awaitedKind(std::string_view kind) { return jobs_model::among(kind, {"probe", "subs", "direct"}); }

bool workDirKind(std::string_view kind) {
  return jobs_model::among(kind, {"normalize", "direct", "directextras", "directthumbs", "subs"});
}

std::string jobSystem(std::string_view kind) {
  static const std::map<std::string, std::string, std::less<>> systems = {
      {"probe", "sources"},        {"subs", "subtitles"},      {"direct", "playback"},     {"directextras", "playback"},
      {"directthumbs", "playback"}, {"sttprep", "subtitles"},  {"scenes", "ai"},           {"colorstats", "jobs"},
      {"levels", "playback"},      {"identify", "catalog"},    {"episodes", "catalog"},    {"collparts", "catalog"},
      {"subsearch", "subtitles"},  {"reading", "catalog"},     {"mediadb", "catalog"},     {"retake", "catalog"},
      {"want", "tracking"},        {"upsearch", "tracking"},   {"images", "images"},       {"frames", "images"},
      {"chapframes", "images"},    {"autoframes", "images"},   {"autostill", "images"},    {"trash", "sources"},
      {"backup", "storage"},       {"hash", "sources"},        {"rescan", "sources"},      {"qa", "encode"},
      {"evacuate", "storage"},     {"adopt", "storage"},       {"subtrans", "subtitles"},  {"subocr", "subtitles"},
      {"chapnames", "ai"},         {"sublang", "ai"},          {"transcribe", "subtitles"}, {"sttwrite", "subtitles"},
      {"normalize", "encode"},     {"offline", "jobs"},        {"chunk", "encode"},
  };
  // The map's std::less<> lets find take the string_view without building a string. A kind that is
  // not listed falls under "jobs".
  auto it = systems.find(kind);
  return it == systems.end() ? "jobs" : it->second;
}

// ---- Queueing -----------------------------------------------------------------------------------

namespace jobs_model {
// The states in which a twin absorbs a new request.
const char* pendingSet(std::string_view kind) {
  // A request for "probe" while its twin runs is absorbed by that twin. For "images" the running
  // twin does not count, so a second row is queued beside it, and a third request is absorbed by
  // that queued row.
  return queuedOnlyKind(kind) ? "('queued')" : "('queued', 'running')";
}

// Has three outcomes that callers must keep apart: an id, an empty optional when no twin is
// pending, and an error when the read failed.
base::Result<std::optional<int64_t>> pendingTwin(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg) {
  int64_t id = 0;
  // The state list is formatted in because a whole list cannot be bound to one placeholder; it
  // comes from the fixed texts of pendingSet.
  std::string sql = fmt::format("SELECT id FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state IN {} LIMIT 1",
                                pendingSet(kind));
  auto r = tx.QueryRow(sql, kind, ref, arg).scan(id);
  if (r) return std::optional<int64_t>(id);
  if (db::isNoRows(r.error())) return std::optional<int64_t>();
  return std::unexpected(r.error());
}
}  // namespace jobs_model

base::Result<int64_t> enqueueIn(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg, int priority) {
  auto twin = jobs_model::pendingTwin(tx, kind, ref, arg);
  if (!twin) return std::unexpected(twin.error());
  // The twin stays as it is: the priority asked for here is not applied to it.
  if (*twin) return **twin;
  // A new request replaces earlier failures of the same kind, ref and arg. Rows that are done or
  // cancelled stay.
  if (auto d = tx.Exec("DELETE FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state = 'failed'", kind, ref, arg); !d)
    return std::unexpected(d.error());
  // The guard decides: of two requests at once only one row is written.
  std::string ins = fmt::format(
      "INSERT INTO jobs (kind, ref, arg, priority, created_at) SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS "
      "(SELECT 1 FROM jobs WHERE kind = ? AND ref = ? AND arg = ? AND state IN {})",
      jobs_model::pendingSet(kind));
  // The first five arguments are the new row's values, the last three repeat kind, ref and arg for
  // the guard.
  auto r = tx.Exec(ins, kind, ref, arg, priority, db::Now(), kind, ref, arg);
  if (!r) return std::unexpected(r.error());
  if (r->rowsAffected > 0) return r->lastInsertId;
  // No row written means that a twin appeared after the first look, so its id is read now. If that
  // twin has already left the pending states, the caller gets a no-rows error.
  auto again = jobs_model::pendingTwin(tx, kind, ref, arg);
  if (!again) return std::unexpected(again.error());
  if (!*again) return std::unexpected(db::noRows());
  return **again;
}

base::Result<int64_t> enqueue(App& a, std::string_view kind, int64_t ref, std::string_view arg, int priority) {
  // Asked before anything is written, so a refusal leaves the table untouched, including old
  // failed rows.
  if (auto& guard = jobSeams().checkAIQueue; guard)
    if (auto g = guard(a, kind, arg); !g) return std::unexpected(g.error());
  auto id = enqueueIn(*a.DB, kind, ref, arg, priority);
  // Comes after the insert, so the woken lane can find the row. It also happens when a twin was
  // found, and is skipped while the application has no runner.
  if (id && a.jobs) a.jobs->pokeKind(kind);
  return id;
}

base::Result<std::vector<movedJob>> moveJobsArgs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                                 std::string_view extra, std::string_view cond, db::Args args) {
  // The parentheses around the condition keep the state filter in force: without them a condition
  // such as "ref = ? OR ref = ?" would also move jobs in other states.
  std::string sql = fmt::format("UPDATE jobs SET state = '{}'{} WHERE state IN {} AND ({}) RETURNING id, kind", to, extra,
                                from, cond);
  auto rows = tx.queryArgs(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<movedJob> out;
  while (rows->next()) {
    movedJob m;
    if (auto s = rows->scan(m.id, m.kind); !s) return std::unexpected(s.error());
    out.push_back(std::move(m));
  }
  // A read that breaks off ends the loop just as the last row does. Without this check a partial
  // list would pass for the full one.
  if (auto e = rows->err()) return std::unexpected(*e);
  return out;
}

base::Result<std::vector<movedJob>> cancelQueuedArgs(db::Dbtx& tx, std::string_view cond, db::Args args) {
  std::vector<db::Value> all;
  int64_t now = db::Now();
  // The time goes first because the placeholder of finished_at stands before those of the
  // condition: arguments {7} are bound as {now, 7}.
  all.emplace_back(now);
  all.insert(all.end(), args.begin(), args.end());
  return moveJobsArgs(tx, "cancelled", "('queued')", ", finished_at = ?, lease_until = NULL", cond, db::Args(all));
}

// The test "priority > 1" leaves alone jobs already at 1 or below, which would otherwise be
// rewritten or moved back. Running jobs and those with an arg are not touched.
void hurry(App& a, std::string_view kind, int64_t ref) {
  db::bestEffort(a.DB->Exec(
      "UPDATE jobs SET priority = ? WHERE kind = ? AND ref = ? AND arg = '' AND state = 'queued' AND priority > ?", 1, kind,
      ref, 1));
}

int activeJobs(App& a, std::string_view kind, std::optional<int64_t> ref) {
  int64_t n = 0;
  base::Result<void> r;
  if (ref)
    r = a.DB->QueryRow("SELECT COUNT(*) FROM jobs WHERE kind = ? AND ref = ? AND state IN ('queued', 'running')", kind, *ref)
            .scan(n);
  else
    r = a.DB->QueryRow("SELECT COUNT(*) FROM jobs WHERE kind = ? AND state IN ('queued', 'running')", kind).scan(n);
  return r ? static_cast<int>(n) : 0;
}

// ---- The server's write transactions --------------------------------------------------------

namespace jobs_model {
db::TxHooks wakeOnCommit(App& a) {
  db::TxHooks h;
  // Held weakly so that a pending hook does not keep the runner alive. With no runner, or one
  // already gone, the commit wakes nobody. The dispatcher is poked rather than one lane, since a
  // transaction may queue jobs of several kinds.
  std::weak_ptr<jobRunner> weak = a.jobs;
  h.onCommit = [weak] {
    if (auto r = weak.lock()) r->poke();
  };
  return h;
}

}  // namespace jobs_model

base::Result<void> inTx(App& a, const db::TxWork& work) { return db::inTx(*a.DB, work, jobs_model::wakeOnCommit(a)); }

// Each batch of up to 500 ids is a transaction of its own, and the callbacks run in the last one,
// after its jobs. For 1,200 ids that is 500, 500 and 200 with the callbacks. A failure in the
// third leaves the first 1,000 queued; calling again is harmless for those still pending, as they
// absorb the repeat.
base::Result<void> enqueueMany(App& a, std::string_view kind, const std::vector<int64_t>& ids, std::string_view arg,
                               int priority, const std::vector<db::TxWork>& callbacks) {
  constexpr size_t kBatch = 500;
  size_t from = 0;
  // The body runs once even for an empty id list, so the callbacks still get their transaction.
  do {
    size_t to = std::min(ids.size(), from + kBatch);
    bool last = to == ids.size();
    auto r = inTx(a, [&](db::Tx& tx) -> base::Result<void> {
      for (size_t i = from; i < to; ++i)
        if (auto j = enqueueIn(tx, kind, ids[i], arg, priority); !j) return std::unexpected(j.error());
      if (last)
        for (const auto& cb : callbacks)
          if (auto c = cb(tx); !c) return c;
      return {};
    });
    if (!r) return r;
    from = to;
  } while (from < ids.size());
  return {};
}

// The work and its "images" job share one transaction, so a change is not committed without the
// job for its pictures. The work returns the id that becomes the job's ref, and the caller
// receives it only after the commit.
base::Result<int64_t> withPictureJob(App& a, int priority, const std::function<base::Result<int64_t>(db::Dbtx&)>& work) {
  int64_t id = 0;
  auto r = inTx(a, [&](db::Tx& tx) -> base::Result<void> {
    auto w = work(tx);
    if (!w) return std::unexpected(w.error());
    id = *w;
    if (auto j = enqueueIn(tx, "images", id, "", priority); !j) return std::unexpected(j.error());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

// ---- Labels --------------------------------------------------------------------------------------

std::string mediaLabel(App& a, int64_t mediaId) {
  // An unset hook, no answer and an empty name all lead to the fallback, such as "media 42".
  if (auto& name = jobSeams().mediaName; name)
    if (auto n = name(a, mediaId); n && !n->empty()) return *n;
  return fmt::format("media {}", mediaId);
}

std::string mediaTag(App& a, int64_t mediaId) {
  return console::Link(fmt::format("media:{}", mediaId), console::Bold(mediaLabel(a, mediaId)));
}

std::string jobLabel(App& a, const Job& job) {
  const std::string& k = job.Kind;
  if (k == "probe") return "Probe of " + mediaTag(a, job.Ref);
  if (k == "identify") return "Identification of " + mediaTag(a, job.Ref);
  if (k == "qa") return "Quality check of " + mediaTag(a, job.Ref);
  if (k == "trash") return "Inbox cleanup of " + mediaTag(a, job.Ref);
  if (k == "hash") return "Full fingerprint of " + mediaTag(a, job.Ref);
  if (k == "images") return "Image download";
  if (k == "normalize") {
    int64_t pass = 0;
    std::string_view arg = job.Arg;
    // Passes count from 0 in the arg and from 1 in the label, and a trailing "+" is ignored: "2+"
    // reads as 2 and shows "pass 3". An empty arg shows "pass 1".
    if (!arg.empty() && arg.back() == '+') arg.remove_suffix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    // from_chars stops at the first character that is not a digit, so the end is checked too: "2x"
    // is not taken as 2 but leaves pass at 0.
    if (ec == std::errc() && end == arg.data() + arg.size() && !arg.empty()) pass = v;
    return fmt::format("Normalization pass {} of {}", pass + 1, mediaTag(a, job.Ref));
  }
  if (k.empty()) return k;
  std::string out = k;
  // The cast to unsigned char is required, since toupper is undefined for negative char values. A
  // kind such as "backup" becomes "Backup".
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void logQueue(App& a) {
  static const std::map<std::string, std::string, std::less<>> names = {
      {"probe", "probe"},     {"identify", "identification"}, {"normalize", "normalization"},
      {"images", "image"},    {"qa", "quality check"},        {"trash", "inbox cleanup"},
      {"hash", "fingerprint"}, {"backup", "backup"},          {"mediadb", "mediadb"},
  };
  int64_t total = 0;
  std::vector<std::string> parts;
  // One row per kind, the largest group first and equal groups by name, so the summary's order is
  // stable.
  for (db::Rows& r : db::rowsOf(*a.DB,
                                "SELECT kind, COUNT(*) AS n FROM jobs WHERE state IN ('queued', 'running') "
                                "GROUP BY kind ORDER BY n DESC, kind")) {
    std::string kind;
    int64_t n = 0;
    // A row that cannot be read is left out of both the list and the total, so the two still
    // agree.
    if (!r.scan(kind, n)) continue;
    total += n;
    auto it = names.find(kind);
    parts.push_back(fmt::format("{} {}", n, it == names.end() ? kind : it->second));
  }
  if (total < 1) return;
  jobs_model::log().Infof("Resuming {} {}", console::Plural(total, "pending job", "pending jobs"),
                          console::Dim("(" + base::join(parts, ", ") + ")"));
}

// Reads the application's clock, whereas the queueing and cancelling above stamp rows with
// db::Now().
int64_t jobNow(App& a) { return base::unixSeconds(a.clock->now()); }

}  // namespace brindel::server
