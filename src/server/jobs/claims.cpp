/*
 * Hands out encode chunks and keeps the rows of `chunks` in step with whoever is working on them.
 * A claim moves a row from queued to running under a worker's name. From there progress, failure
 * and recovery are updates conditional on the row still running, and those a holder makes also
 * require its own name. Code that puts chunks back in the queue raises the shared wake-up, so that
 * waiting claimers ask again. Remote workers also get a signed, expiring token for their chunk's
 * source, while this machine encodes straight into the chunk's folder.
 */
#include "server/jobs/claims.h"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/digest.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "worker/chunk.h"

namespace brindel::server {

namespace fs = std::filesystem;

// ---- The wake-up ------------------------------------------------------------------------------

std::shared_ptr<base::Signal> Wakeup::wait() {
  // Everyone who waits between two fires shares one signal, so a single fire reaches them all.
  std::lock_guard lk(mu_);
  if (!sig_) sig_ = std::make_shared<base::Signal>();
  return sig_;
}

void Wakeup::fire() {
  std::shared_ptr<base::Signal> s;
  {
    // The signal is taken out under the lock but raised after it is released, so a woken task that
    // calls wait again at once does not block on this mutex.
    std::lock_guard lk(mu_);
    s = std::move(sig_);
    sig_.reset();
  }
  if (s) s->fire();
}

Wakeup& chunkWake(App& a) { return a.chunks->wake; }

// ---- Claims ------------------------------------------------------------------------------------

namespace claims_impl {

// The chunks any machine may claim: queued, of a job that is still queued or running.
constexpr const char* kClaimable =
    "state = 'queued' AND job_id IN (SELECT id FROM jobs WHERE state IN ('queued', 'running'))";

}  // namespace claims_impl

// Works in two steps because compatibility is decided in C++, not SQL: first the distinct
// signatures of claimable chunks are read and filtered, then one UPDATE picks the first chunk
// carrying one of them. Null capabilities claim nothing.
base::Result<std::optional<wproto::Task>> claimChunk(App& a, std::string_view worker, const norm::Capabilities* caps,
                                                     std::optional<int64_t> jobId) {
  using namespace claims_impl;
  if (!caps) return std::nullopt;
  std::string where = kClaimable;
  if (jobId) where += " AND job_id = ?";
  const int64_t job = jobId.value_or(0);

  base::Json kept = base::Json::array();
  {
    auto sql = "SELECT DISTINCT signature FROM chunks WHERE " + where;
    auto rows = jobId ? a.db->query(sql, job) : a.db->query(sql);
    if (!rows) return std::unexpected(rows.error());
    while (rows->next()) {
      std::string text = rows->str(0);
      auto sig = wproto::unmarshal<wproto::Signature>(text);
      // The stored text is kept rather than a re-encoded signature, since the UPDATE compares it
      // with the column as a string. A signature that does not decode is passed over.
      if (sig && sig->compatible(caps)) kept.push_back(std::move(text));
    }
    if (auto e = rows->err()) return std::unexpected(*e);
  }
  if (kept.empty()) return std::nullopt;

  const int64_t now = jobNow(a);
  // The attempt is counted at the claim, not at the outcome, so a worker that dies silently has
  // still used one up. Progress returns to 0 because an earlier attempt may have left its own
  // value. The placeholders bind in the order worker, heartbeat, moved_at, the job if given, then
  // the signature list.
  const std::string claim = fmt::format(
      "UPDATE chunks SET state = 'running', worker = ?, heartbeat = ?, moved_at = ?, attempts = attempts + 1, "
      "progress = 0 WHERE id = (SELECT id FROM chunks WHERE {} AND signature IN (SELECT value FROM json_each(?)) "
      "ORDER BY job_id, idx LIMIT 1) AND state = 'queued' RETURNING id, spec, media_id",
      where);
  const std::string list = base::dumpJSON(kept);
  int64_t id = 0, media = 0;
  std::string spec;
  auto r = jobId ? a.db->queryRow(claim, worker, now, now, job, list).scan(id, spec, media)
                 : a.db->queryRow(claim, worker, now, now, list).scan(id, spec, media);
  if (!r) {
    // No row came back: the last fitting chunk was taken, or its job ended, after the signatures
    // were read. That is an ordinary "nothing to do", not an error.
    if (db::isNoRows(r.error())) return std::nullopt;
    return std::unexpected(r.error());
  }

  auto task = wproto::unmarshal<wproto::Task>(spec);
  if (!task) return std::unexpected(base::Error(fmt::format("chunk {}: its spec: {}", id, task.error().message())));
  task->chunkID = id;
  // Filling in the probe and analysis is best effort: a failed read or an undecodable text leaves
  // the task as the spec had it.
  if (task->probe.is_null()) {
    std::optional<std::string> probe, analysis;
    if (a.db->queryRow("SELECT sp.probe, m.analysis FROM media m LEFT JOIN source_probes sp ON sp.fp = m.fp "
                       "WHERE m.id = ?",
                       media)
            .scan(probe, analysis)) {
      if (probe)
        if (auto j = base::parseJSON(*probe)) task->probe = std::move(*j);
      if (analysis)
        if (auto an = norm::parseAnalysis(*analysis)) task->analysis = std::move(*an);
    }
  }
  // Set at the claim, so a change of the setting also reaches chunks that were planned before it.
  task->hwDecode = hwDecodeOn(a);
  return std::optional<wproto::Task>(std::move(*task));
}

base::Result<wproto::Claim> claimFor(App& a, int64_t workerId, const norm::Capabilities* caps, std::string_view state) {
  wproto::Claim c;
  if (state == "draining") {
    c.drain = true;
    return c;
  }
  c.slots = workerSlots(a, workerId);
  const std::string name = std::to_string(workerId);
  int64_t busy = 0;
  // Chunks at progress 1 no longer count as busy. With 2 slots, one chunk at 0.4 and one at 1 give
  // busy = 1, and the worker may claim another.
  auto r = a.db->queryRow("SELECT COUNT(*) FROM chunks WHERE state = 'running' AND worker = ? AND progress < 1", name)
               .scan(busy);
  if (!r) return std::unexpected(r.error());
  if (busy >= c.slots) return c;
  auto task = claimChunk(a, name, caps, std::nullopt);
  if (!task) return std::unexpected(task.error());
  if (*task) {
    (*task)->source = fmt::format("/api/worker/source/{}?t={}", (*task)->chunkID, sourceToken(a, workerId, (*task)->chunkID));
    c.task = std::move(**task);
  }
  return c;
}

// ---- Stale chunks, failures, taking back ---------------------------------------------------------

void requeueStale(App& a) {
  std::lock_guard lk(a.chunks->staleMu);
  const int64_t now = jobNow(a);
  // In seconds: at now = 10000, a chunk is stale when its heartbeat is before 9910 or its last
  // movement before 9400. A missing heartbeat counts as 0 and so as stale.
  const int64_t beat = now - 90, moved = now - 600;
  const std::string stale =
      "state = 'running' AND worker <> 'local' AND (COALESCE(heartbeat, 0) < ? OR COALESCE(moved_at, heartbeat, 0) < ?)";
  struct Silent {
    std::string worker;
    bool noBeat = false;
  };
  std::vector<Silent> found;
  // DISTINCT covers the pair of worker and flag, so a worker with both kinds of silent chunk gives
  // two entries and two warnings.
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT DISTINCT worker, COALESCE(heartbeat, 0) < ? FROM chunks WHERE " + stale +
                                    " ORDER BY worker",
                                beat, beat, moved)) {
    Silent s;
    if (r.scan(s.worker, s.noBeat)) found.push_back(std::move(s));
  }
  if (found.empty()) return;
  for (const auto& s : found) {
    std::string name;
    int64_t id = 0;
    // Remote workers are stored as their id in decimal text; the whole text must parse before the
    // id is looked up.
    auto [p, ec] = std::from_chars(s.worker.data(), s.worker.data() + s.worker.size(), id);
    if (ec == std::errc() && p == s.worker.data() + s.worker.size())
      (void)a.db->queryRow("SELECT name FROM workers WHERE id = ?", id).scan(name);
    if (s.noBeat)
      encodeLog().warnf("Worker {} stopped responding: its chunks go back to the queue", console::bold(name));
    else
      encodeLog().warnf("Worker {} made no progress for {}: its chunks go back to the queue", console::bold(name),
                        console::duration(std::chrono::minutes(10)));
  }
  // The error placeholder stands in the SET part, so its text is bound before the two time limits.
  // Both statements use the same limits, computed once above.
  auto r = a.db->exec(fmt::format("UPDATE chunks SET state = {0}, worker = NULL, error = CASE WHEN attempts >= {1} "
                                  "THEN ? ELSE error END WHERE {2}",
                                  a.chunks->failState, kChunkAttempts, stale),
                      fmt::format("worker unreachable ({} attempts)", kChunkAttempts), beat, moved);
  if (!r) {
    encodeLog().errorf("Chunks of silent workers not taken back: {}", r.error().message());
    return;
  }
  chunkWake(a).fire();
}

// The placeholders are positional: the arguments of `set` come first, then the chunk id and the
// worker. A false result means the chunk is no longer this worker's, which callers must tell apart
// from a database error.
base::Result<bool> chunkOwnedArgs(db::Execer& ex, int64_t chunkId, std::string_view worker, std::string_view set,
                                  db::Args args) {
  std::vector<db::Value> all(args.begin(), args.end());
  all.emplace_back(chunkId);
  all.emplace_back(worker);
  auto r = ex.execArgs(fmt::format("UPDATE chunks SET {} WHERE id = ? AND state = 'running' AND worker = ?", set),
                       db::Args(all.data(), all.size()));
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected > 0;
}

// Reads the row only for the log line; the conditional update decides whether the failure counts.
// A chunk that does not exist passes the read and then ends in the same 409 as one that was
// withdrawn.
base::Result<void> failChunk(App& a, int64_t chunkId, std::string_view worker, const base::Error& err) {
  int64_t media = 0, idx = 0, attempts = 0;
  auto r = a.db->queryRow("SELECT media_id, idx, attempts FROM chunks WHERE id = ?", chunkId).scan(media, idx, attempts);
  if (!r && !db::isNoRows(r.error())) return std::unexpected(r.error());
  const std::string text = err.message();
  auto changed = chunkOwned(*a.db, chunkId, worker, "state = " + a.chunks->failState + ", worker = NULL, error = ?", text);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return base::fail(http::errStatus(409, "chunk withdrawn"));
  chunkWake(a).fire();
  // The claim already counted this run, so attempts of 1 or 2 promise a retry and 3 reads "after 3
  // attempts", matching the limit in failState.
  std::string when = attempts > 2 ? fmt::format("after {} attempts", attempts) : "it will be retried";
  encodeLog().warnf("Chunk {} of {} failed, {}: {}", idx + 1, mediaTag(a, media), when, firstLine(text));
  return {};
}

// Unlike a failure, this always queues the chunk, whatever its attempts, and leaves the count as
// it is.
base::Result<void> takeChunksBackIn(db::Execer& ex, std::string_view worker) {
  auto r = ex.exec("UPDATE chunks SET state = 'queued', worker = NULL WHERE state = 'running' AND worker = ?", worker);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<void> takeChunksBack(App& a, std::string_view worker) {
  auto r = takeChunksBackIn(*a.db, worker);
  chunkWake(a).fire();
  return r;
}

// ---- This machine's chunks ---------------------------------------------------------------------------

norm::VideoProgress localProgress(App& a, int64_t chunkId) {
  // Shared, so that copies of the callback keep one common time of the last write. A write at
  // second 100 suppresses one at 102 and allows the next at 103.
  auto last = std::make_shared<std::optional<int64_t>>();
  // A weak reference, so a callback that outlives its encode does not keep the database open.
  std::weak_ptr<db::DB> weak = a.db;
  return [&a, weak, chunkId, last](double fraction, double speed) {
    const int64_t now = jobNow(a);
    if (*last && now - **last < 3) return;
    *last = now;
    if (auto db = weak.lock())
      db::bestEffort(chunkOwned(*db, chunkId, "local", "progress = ?, speed = ?, heartbeat = ?", fraction, speed, now));
  };
}

base::Result<void> runChunkLocal(App& a, const base::Context& ctx, const wproto::Task& task, const std::string& source) {
  std::string dir;
  auto r = a.db->queryRow("SELECT dir FROM chunks WHERE id = ?", task.chunkID).scan(dir);
  if (!r) return std::unexpected(r.error());
  std::error_code ec;
  // Leftovers of an earlier attempt must not mix with the new output. An error here is ignored.
  fs::remove_all(dir, ec);
  // Held in a local for the whole run, because runChunk receives only the bare pointer.
  auto caps = a.caps.load();
  const std::string luts = (fs::path(a.cfg.dataDir) / "luts").string();
  return worker::runChunk(ctx, task, source, {}, caps.get(), luts, dir, localProgress(a, task.chunkID));
}

// ---- Names and links ---------------------------------------------------------------------------------

base::Result<std::string> safeRel(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '/') c = fs::path::preferred_separator;
  fs::path p = fs::path(s).lexically_normal();
  std::string clean = p.string();
  while (clean.size() > 1 && clean.back() == fs::path::preferred_separator) clean.pop_back();
  if (clean.empty()) clean = ".";
  if (clean == "." || clean.starts_with("..") || p.is_absolute() || clean.find(':') != std::string::npos)
    return base::fail(base::ErrorKind::Invalid, "invalid file name");
  return clean;
}

namespace claims_impl {

// Keeps these signatures apart from the server's other signatures under the same secret.
constexpr std::string_view kSourcePrefix = "source.";
// Bytes kept of the 32-byte digest; 18 is a multiple of 3, so they encode to exactly 24 base64
// characters.
constexpr size_t kSourceMac = 18;

std::string sourceMac(App& a, std::string_view payload) {
  auto sum = base::hmacSHA256(a.secret, std::string(kSourcePrefix) + std::string(payload));
  return base::base64Raw(std::string_view(reinterpret_cast<const char*>(sum.data()), kSourceMac), true);
}

// The whole text must be a number within int64: "12a", an empty text and an overflowing value all
// give false.
bool decimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace claims_impl

std::string sourceToken(App& a, int64_t workerId, int64_t chunkId) {
  // Worker 7 and chunk 42 at second 1000000 give "7.42.1043200", and the MAC covers all three
  // numbers.
  std::string payload = fmt::format("{}.{}.{}", workerId, chunkId, jobNow(a) + 12 * 3600);
  return payload + "." + claims_impl::sourceMac(a, payload);
}

std::optional<std::pair<int64_t, int64_t>> parseSourceToken(App& a, std::string_view token) {
  using namespace claims_impl;
  // The MAC is whatever follows the last dot, as base64 text holds no dot itself.
  size_t dot = token.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(0, dot);
  std::string want = sourceMac(a, payload);
  std::string_view got = token.substr(dot + 1);
  // The lengths must match first, since CRYPTO_memcmp reads want.size() bytes from both sides. It
  // takes the same time wherever the texts differ.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) return std::nullopt;
  int64_t parts[3];
  size_t from = 0;
  // The first two numbers end at a dot and the third takes the rest, so a surplus field leaves a
  // dot in it and fails in decimal.
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? payload.find('.', from) : payload.size();
    if (end == std::string_view::npos || !decimal(payload.substr(from, end - from), parts[i])) return std::nullopt;
    from = end + 1;
  }
  // A token is still accepted in the very second it expires.
  if (parts[2] < jobNow(a)) return std::nullopt;
  return std::make_pair(parts[0], parts[1]);
}

}  // namespace brindel::server
