/*
 * Builds the administration's picture of the encoding machines, identifies workers by their token
 * and changes their rows and the distribution settings. The views join the stored worker rows and
 * the server's own capabilities with the chunks now running under each holder, where the text
 * "local" stands for this server and a decimal id for a remote worker. Changes are written to the
 * database, and those that bear on waiting claims then fire the chunk wake-up, so long polls read
 * the new state at once. The token check here also renews last_seen, from which the views tell
 * whether a worker is online.
 */
#include "server/jobs/workers.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/request.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/feed.h"
#include "server/jobs/runner.h"
#include "server/remote/network.h"
#include "server/web/http.h"

namespace brindel::server {

// ---- Records ---------------------------------------------------------------------------------------

namespace {
constexpr base::Fields kEncoderInfo{
    base::field("codec", &EncoderInfo::codec),
    base::field("family", &EncoderInfo::family),
    base::field("shared", &EncoderInfo::shared)};
}  // namespace

void to_json(base::Json& j, const EncoderInfo& e) { kEncoderInfo.write(j, e); }

namespace {
// The JSON keys piece and pieces stand for the members chunk and chunks. Both are left out when 0,
// which is how work on an undivided title appears.
constexpr base::Fields kWorkItem{
    base::field("media_id", &WorkItem::mediaID),
    base::field("title", &WorkItem::title),
    base::field("what", &WorkItem::what),
    base::field("pass", &WorkItem::pass),
    base::omitEmpty("piece", &WorkItem::chunk),
    base::omitEmpty("pieces", &WorkItem::chunks),
    base::field("progress", &WorkItem::progress),
    base::omitEmpty("speed", &WorkItem::speed)};
}  // namespace

void to_json(base::Json& j, const WorkItem& w) { kWorkItem.write(j, w); }

namespace {
// The key signatures is fed from the member signature and becomes null, not an empty list, when
// there are none. Host, slots and last_seen are not filled in for the built-in worker.
constexpr base::Fields kWorkerView{
    base::field("id", &WorkerView::id),
    base::field("name", &WorkerView::name),
    base::field("kind", &WorkerView::kind),
    base::field("state", &WorkerView::state),
    base::nullIfEmpty("signatures", &WorkerView::signature),
    base::field("jobs", &WorkerView::jobs),
    base::omitEmpty("last_seen", &WorkerView::lastSeen),
    base::omitEmpty("cpus", &WorkerView::cpus),
    base::omitEmpty("os", &WorkerView::os),
    base::omitEmpty("ffmpeg", &WorkerView::ffmpeg),
    base::omitEmpty("version", &WorkerView::version),
    base::omitEmpty("encoders", &WorkerView::encoders),
    base::omitEmpty("hw_decode", &WorkerView::hwDecode),
    base::omitEmpty("work", &WorkerView::work),
    base::omitEmpty("host", &WorkerView::host),
    base::omitEmpty("slots", &WorkerView::slots)};
}  // namespace

void to_json(base::Json& j, const WorkerView& v) { kWorkerView.write(j, v); }

// ---- Views -------------------------------------------------------------------------------------------

namespace workers_impl {

// A worker is online while its last request is at most this old.
constexpr int64_t kOnline = 60;

// The encoder table with the hardware families first, each group in the table's order.
std::vector<const norm::Encoder*> viewOrder() {
  std::vector<const norm::Encoder*> out;
  // Two passes over the table, hardware first, keep the table's order inside each group. The
  // result points into the table and copies no entries.
  for (bool hw : {true, false})
    for (const auto& e : norm::encoders())
      if (norm::isHardware(e.family) == hw) out.push_back(&e);
  return out;
}

// An encoder listed with the value false counts the same as one not listed.
bool works8(const norm::Capabilities& c, const std::string& name) {
  auto it = c.encoders.find(name);
  return it != c.encoders.end() && it->second;
}

// Capabilities, encoders and signatures of a machine into its view; `shared` tells whether
// this server has an encoder working too.
void fillCaps(WorkerView& v, const norm::Capabilities& c, const norm::Capabilities* server) {
  v.cpus = c.cpus;
  v.os = c.os + "/" + c.arch;
  v.ffmpeg = c.ffmpeg;
  v.hwDecode = c.hwDecode;
  // Walks the known encoder table, not the machine's own list, so the order is the same for every
  // machine and a name the table does not know is left out.
  for (const norm::Encoder* e : viewOrder()) {
    if (!works8(c, e->name)) continue;
    v.encoders.push_back({e->codec, e->family, server && works8(*server, e->name)});
    // For encoder E of family F under ffmpeg text V this gives "E|F|V|"; the last separator is
    // part of the string.
    v.signature.push_back(fmt::format("{}|{}|{}|", e->name, e->family, c.ffmpeg));
  }
}

// The leading decimal digits of a job's argument ("1+" → 1); 0 for none.
int64_t leadingInt(std::string_view s) {
  int64_t n = 0;
  // Without leading digits, or with a number too large for the type, from_chars leaves n
  // untouched, so the result stays 0.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace workers_impl

// Fills two lists in step, one as jobs and one as work items, from the chunks running under one
// holder. The count in the query covers all chunks of the same job, whatever their state or
// holder.
ChunkWorkOf chunkWork(App& a, std::string_view worker) {
  ChunkWorkOf out;
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT c.id, c.media_id, c.pass, c.idx, c.progress, c.speed, "
                                "(SELECT COUNT(*) FROM chunks o WHERE o.job_id = c.job_id) FROM chunks c "
                                "WHERE c.state = 'running' AND c.worker = ? ORDER BY c.job_id, c.idx",
                                std::string(worker))) {
    int64_t id = 0, media = 0, pass = 0, idx = 0, count = 0;
    double progress = 0, speed = 0;
    if (!r.scan(id, media, pass, idx, progress, speed, count)) continue;
    Job j;
    // This record is made up for the view: its id is the chunk's, not that of the job the chunk
    // belongs to.
    j.id = id;
    j.kind = "chunk";
    j.ref = media;
    j.arg = std::to_string(pass);
    j.priority = 0;
    j.maxAttempts = 0;
    j.state = "running";
    // Chunks and passes are stored from 0 and shown from 1: pass 0 with idx 2 of 8 gives "chunk 3"
    // here and pass 1, piece 3 of 8 in the work item, while arg keeps the stored pass 0.
    j.stage = fmt::format("chunk {}", idx + 1);
    j.progress = progress;
    j.speed = speed;
    out.jobs.push_back(std::move(j));
    out.work.push_back({media, mediaLabel(a, media), "", pass + 1, idx + 1, count, progress, speed});
  }
  return out;
}

std::vector<WorkerView> remoteWorkerViews(App& a) {
  using namespace workers_impl;
  struct Row {
    WorkerView v;
    std::string stored, caps;
  };
  std::vector<Row> rows;
  // The administrator's slots come first, then what the worker reported, then 1, and nothing below
  // 1 is shown: slots 3 with 8 reported gives 3, and no slots with 0 reported gives 1.
  for (db::Rows& r : db::rowsOf(*a.db,
                                "SELECT id, name, state, COALESCE(caps, ''), COALESCE(last_seen, 0), "
                                "COALESCE(version, ''), COALESCE(host, ''), "
                                "CASE WHEN COALESCE(slots, reported_slots, 1) < 1 THEN 1 "
                                "ELSE COALESCE(slots, reported_slots, 1) END FROM workers ORDER BY name, id")) {
    Row w;
    if (!r.scan(w.v.id, w.v.name, w.stored, w.caps, w.v.lastSeen, w.v.version, w.v.host, w.v.slots)) continue;
    rows.push_back(std::move(w));
  }
  const int64_t now = jobNow(a);
  auto server = a.caps.load();
  std::vector<WorkerView> out;
  for (auto& w : rows) {
    WorkerView& v = w.v;
    v.kind = "remote";
    v.state = w.stored;
    // An age of 60 still counts as online, 61 does not. A worker that never made a request has
    // last_seen 0 and so shows as offline; a draining one that went quiet shows as paused.
    if (now - v.lastSeen > kOnline) v.state = w.stored == "draining" ? "paused" : "offline";
    // Capabilities that are absent or do not parse leave those fields empty, but the worker is
    // still listed.
    if (!w.caps.empty())
      if (auto c = norm::parseCapabilities(w.caps)) fillCaps(v, *c, server.get());
    auto work = chunkWork(a, std::to_string(v.id));
    // Only an idle worker turns busy. A draining or offline one keeps that state, although its
    // running chunks are still listed below.
    if (v.state == "idle" && !work.jobs.empty()) v.state = "busy";
    v.jobs = std::move(work.jobs);
    v.work = std::move(work.work);
    out.push_back(std::move(v));
  }
  return out;
}

WorkerView localWorkerView(App& a) {
  using namespace workers_impl;
  WorkerView v;
  v.name = "built-in";
  v.kind = "local";
  // A starting value only: a live normalize or qa job turns it into busy below, even from
  // disabled.
  v.state = a.cfg.noWorker ? "disabled" : "idle";
  v.version = versionText();
  // The server's capabilities are compared with themselves, so each working encoder is marked as
  // shared.
  if (auto c = a.caps.load()) fillCaps(v, *c, c.get());
  std::vector<Job> live = a.jobs ? liveJobs(*a.jobs) : std::vector<Job>{};
  // Sorted by id so that the list keeps its order from one request to the next.
  std::sort(live.begin(), live.end(), [](const Job& x, const Job& y) { return x.id < y.id; });
  for (auto& j : live) {
    if (j.kind != "normalize" && j.kind != "qa") continue;
    v.state = "busy";
    if (j.kind == "normalize") {
      int64_t chunks = 0;
      (void)a.db->queryRow("SELECT COUNT(*) FROM chunks WHERE job_id = ?", j.id).scan(chunks);
      // A job that was split is not listed as work of its own, since its chunks appear under
      // whoever holds them and it would show twice. An undivided one is listed without piece
      // numbers.
      if (chunks == 0) v.work.push_back({j.ref, mediaLabel(a, j.ref), "", leadingInt(j.arg) + 1, 0, 0, j.progress, j.speed});
    }
    v.jobs.push_back(std::move(j));
  }
  auto mine = chunkWork(a, "local");
  // Only the work items are taken over; the job records made for these chunks are not added to the
  // view's jobs.
  for (auto& w : mine.work) v.work.push_back(std::move(w));
  return v;
}

std::vector<WorkerView> workerViews(App& a) {
  std::vector<WorkerView> out{localWorkerView(a)};
  for (auto& v : remoteWorkerViews(a)) out.push_back(std::move(v));
  return out;
}

// ---- Authentication and budgets -------------------------------------------------------------------

std::optional<WorkerIdentity> workerAuth(App& a, const http::Request& r) {
  std::string_view token = r.header("Authorization");
  // The prefix is matched with its exact case, and a header without it is taken whole as the
  // token. "Bearer " with nothing after it leaves an empty token, which is refused below.
  if (token.size() > 6 && token.starts_with("Bearer ")) token.remove_prefix(7);
  if (token.empty()) return std::nullopt;
  WorkerIdentity w;
  std::string caps;
  int64_t seen = 0;
  // The table holds only the token's hash, so the presented token is hashed and looked up by that.
  if (!a.db->queryRow("SELECT id, COALESCE(caps, ''), state, COALESCE(last_seen, 0) FROM workers WHERE token = ?",
                      base::tokenHash(token))
           .scan(w.id, caps, w.state, seen))
    return std::nullopt;
  const int64_t now = jobNow(a);
  // Spares a write for each request: with last_seen at 100, a request at 103 writes nothing and
  // one at 105 does. The threshold must stay far below kOnline, or active workers would show as
  // offline.
  if (now - seen > 4) db::bestEffort(a.db->exec("UPDATE workers SET last_seen = ? WHERE id = ?", now, w.id));
  // Capabilities that do not parse leave caps unset; the worker is still let in.
  if (!caps.empty())
    if (auto c = norm::parseCapabilities(caps)) w.caps = std::move(*c);
  return w;
}

// The expected size of all rungs together, doubled, plus 64 MiB. For 10 s with rungs of 5000 and
// 3000 kbps that is 10 * 1000 * 8000 / 8 = 10,000,000 bytes, so the limit is 20,000,000 +
// 67,108,864 = 87,108,864. A range that ends before it starts counts as 0 and leaves the 64 MiB.
int64_t chunkUploadLimit(const wproto::Task& task) {
  double kbps = 0;
  for (const auto& r : task.rungs) kbps += double(r.maxKbps);
  const double span = task.range.end - task.range.start;
  const double bytes = std::max(0.0, span * 1000 * kbps * 0.125);
  return 2 * int64_t(bytes) + (int64_t(64) << 20);
}

// ---- Administration ----------------------------------------------------------------------------------

namespace workers_impl {

// Shared by the list and by the answer to a settings change, so both show the same shape.
base::Json distJSON(const DistSettings& d) {
  return base::Json{{"enabled", d.enabled}, {"chunk_seconds", d.chunkSeconds}};
}

base::Result<base::Json> listWorkers(App& a) {
  base::Json views = base::Json::array();
  for (auto& v : remoteWorkerViews(a)) views.push_back(v);
  return base::Json{{"server", localWorkerView(a)},
                    {"workers", std::move(views)},
                    {"settings", distJSON(distSettings(a))},
                    {"local_slots", encodeSlots(a)},
                    {"hw_decode", hwDecodeOn(a)}};
}

// 404 "not found" unless a worker row has the id.
base::Result<void> workerExists(App& a, int64_t id) {
  int64_t n = 0;
  if (auto c = a.db->queryRow("SELECT COUNT(*) FROM workers WHERE id = ?", id).scan(n); !c) return base::fail(c.error());
  if (n == 0) return base::fail(http::errNotFound());
  return {};
}

base::Result<base::Json> registerWorker(App& a, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto name = http::memberOf<std::string>(*body, "name", "a string");
  if (!name) return std::unexpected(name.error());
  // Stored as sent; a worker without a name (or a blank one) is refused.
  const std::string label = name->value_or("");
  if (base::trimSpace(label).empty()) return base::fail(http::errStatus(400, "the name cannot be empty"));
  // The clear token leaves the server only in this answer, by itself and inside the command. The
  // row keeps its hash, so it cannot be shown again later.
  const std::string token = base::randToken(24);
  auto ins = a.db->exec("INSERT INTO workers (name, token, created_at) VALUES (?, ?, ?)", label, base::tokenHash(token),
                        jobNow(a));
  if (!ins) return std::unexpected(ins.error());
  return base::Json{{"id", ins->lastInsertId},
                    {"token", token},
                    {"command", fmt::format("./brindel-worker -server {} -token {}", publicBase(a, r), token)}};
}

base::Result<base::Json> editWorker(App& a, http::Request& r) {
  const int64_t id = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto name = http::memberOf<std::string>(*body, "name", "a string");
  if (!name) return std::unexpected(name.error());
  auto slots = http::memberOf<int64_t>(*body, "slots", "a number");
  if (!slots) return std::unexpected(slots.error());
  // Asked separately because the updates below do not look at how many rows they changed; without
  // it an unknown id would be answered as a success.
  if (auto known = workerExists(a, id); !known) return std::unexpected(known.error());
  // A member missing from the body leaves its column as it is, so name and slots can be changed
  // one at a time.
  if (*name) {
    std::string trimmed(base::trimSpace(**name));
    if (trimmed.empty()) return base::fail(http::errStatus(400, "the name cannot be empty"));
    if (auto e = a.db->exec("UPDATE workers SET name = ? WHERE id = ?", trimmed, id); !e)
      return std::unexpected(e.error());
  }
  if (*slots) {
    if (**slots < 1 || **slots > 16) return base::fail(http::errStatus(400, "between 1 and 16 encodes at once"));
    if (auto e = a.db->exec("UPDATE workers SET slots = ? WHERE id = ?", **slots, id); !e)
      return std::unexpected(e.error());
    // Waiting polls try again at once, so a raised limit takes effect without waiting for their
    // next tick.
    chunkWake(a).fire();
  }
  return base::Json();
}

base::Result<base::Json> drainWorker(App& a, http::Request& r) {
  const int64_t id = http::pathID(r, "id");
  // Only the state changes here; chunks the worker is encoding stay with it.
  auto e = a.db->exec("UPDATE workers SET state = 'draining' WHERE id = ?", id);
  if (!e) return std::unexpected(e.error());
  if (e->rowsAffected == 0) return base::fail(http::errNotFound());
  encodeLog().infof("Worker {} asked to drain from the administration",
                    console::bold(workerLabel(a, r.pathValue("id"))));
  // Ends the waits of the long polls, which then read their worker's row again and find the new
  // state.
  chunkWake(a).fire();
  return base::Json();
}

base::Result<base::Json> resumeWorker(App& a, http::Request& r) {
  // No wake-up is fired: a poll that is still waiting reads the new state at its next round.
  auto e = a.db->exec("UPDATE workers SET state = 'idle' WHERE id = ?", http::pathID(r, "id"));
  if (!e) return std::unexpected(e.error());
  if (e->rowsAffected == 0) return base::fail(http::errNotFound());
  return base::Json();
}

base::Result<base::Json> deleteWorker(App& a, http::Request& r) {
  const int64_t id = http::pathID(r, "id");
  // One transaction: a long poll woken by the chunks coming back must not find the worker still
  // there and be given one of its own chunks again.
  auto e = db::inTx(*a.db, [&](db::Tx& tx) -> base::Result<void> {
    if (auto t = takeChunksBackIn(tx, std::to_string(id)); !t) return t;
    auto gone = tx.exec("DELETE FROM workers WHERE id = ?", id);
    if (!gone) return base::fail(gone.error());
    if (gone->rowsAffected == 0) return base::fail(http::errNotFound());
    return {};
  });
  // Fired after the transaction has ended, so the woken polls see its outcome. It also fires when
  // the deletion failed, which costs them one more attempt.
  chunkWake(a).fire();
  if (!e) return std::unexpected(e.error());
  return base::Json();
}

base::Result<base::Json> putDistribution(App& a, http::Request& r) {
  // All four members are checked for their type before the first setting is written, so a
  // malformed one changes nothing.
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto enabled = http::memberOf<bool>(*body, "enabled", "true or false");
  if (!enabled) return std::unexpected(enabled.error());
  auto secs = http::memberOf<int64_t>(*body, "chunk_seconds", "a number");
  if (!secs) return std::unexpected(secs.error());
  auto local = http::memberOf<int64_t>(*body, "local_slots", "a number");
  if (!local) return std::unexpected(local.error());
  auto hw = http::memberOf<bool>(*body, "hw_decode", "true or false");
  if (!hw) return std::unexpected(hw.error());
  // A missing, zero or negative local_slots leaves the stored number alone.
  if (local->value_or(0) > 0)
    if (auto e = db::setSetting(*a.db, "encode_slots", **local); !e) return std::unexpected(e.error());
  if (*hw)
    if (auto e = db::setSetting(*a.db, "hw_decode", **hw); !e) return std::unexpected(e.error());
  // This setting is replaced as a whole: a body without enabled stores false, and one without
  // chunk_seconds stores 0.
  if (auto e = db::setSetting(*a.db, "distribution",
                              base::Json{{"enabled", enabled->value_or(false)}, {"chunk_seconds", secs->value_or(0)}});
      !e)
    return std::unexpected(e.error());
  // Answers with the settings as distSettings reads them back, not with an echo of the request.
  return distJSON(distSettings(a));
}

}  // namespace workers_impl

void apiWorkers(App& a, http::Mux& mux) {
  using namespace workers_impl;
  // The handlers copy this pointer and run long after this function has returned, so the App must
  // outlive the mux.
  App* app = &a;
  adminRoute(mux, "GET /api/admin/workers", [app](http::Request&) { return listWorkers(*app); });
  adminRoute(mux, "POST /api/admin/workers", [app](http::Request& r) { return registerWorker(*app, r); });
  adminRoute(mux, "PUT /api/admin/workers/{id}", [app](http::Request& r) { return editWorker(*app, r); });
  adminRoute(mux, "POST /api/admin/workers/{id}/drain", [app](http::Request& r) { return drainWorker(*app, r); });
  adminRoute(mux, "POST /api/admin/workers/{id}/resume", [app](http::Request& r) { return resumeWorker(*app, r); });
  adminRoute(mux, "DELETE /api/admin/workers/{id}", [app](http::Request& r) { return deleteWorker(*app, r); });
  adminRoute(mux, "PUT /api/admin/distribution", [app](http::Request& r) { return putDistribution(*app, r); });
  workerProtocolRoutes(a, mux);
}

}  // namespace brindel::server
