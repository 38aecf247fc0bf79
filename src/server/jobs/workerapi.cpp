// The worker protocol's routes under "/api/worker/": hello, claim (at once or by long poll),
// the signed source download, progress, uploads into the chunk's folder, done and fail.
// Every route but the source download is behind workerHandler (the bearer token); every change
// to a chunk goes through chunkOwned, so a chunk that is no longer the worker's answers 409.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "base/fdio.h"
#include "base/filetime.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/files.h"
#include "http/mux.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/claims.h"
#include "server/jobs/feed.h"
#include "server/jobs/runner.h"
#include "server/jobs/workers.h"

namespace brindel::server {

namespace workerapi_impl {

namespace fs = std::filesystem;

// Built on the first call and shared afterwards. A missing bearer token, an unknown one and a
// source token that does not fit the chunk share this answer.
const base::Error& errUnknownWorker() {
  static const base::Error e = http::errStatus(401, "unknown worker");
  return e;
}
// Callers use it alike for a chunk that does not exist, is no longer running or is held by another
// worker, since their queries cannot tell these cases apart.
const base::Error& errWithdrawn() {
  static const base::Error e = http::errStatus(409, "chunk withdrawn");
  return e;
}
const base::Error& errTooLarge() {
  static const base::Error e = http::errStatus(413, "file too large for its chunk");
  return e;
}

using WorkerFunc = std::function<void(App&, http::ResponseWriter&, http::Request&, WorkerIdentity&)>;

// Runs the handler for a known worker only: 401 "unknown worker" for no token or an unknown one.
http::Handler workerHandler(App& a, WorkerFunc fn) {
  // The closure keeps its own copy of fn but only a reference to the App, so the App must outlive
  // the mux that holds the handler.
  return [&a, fn = std::move(fn)](http::ResponseWriter& w, http::Request& r) {
    auto who = workerAuth(a, r);
    if (!who) return http::writeErr(w, errUnknownWorker());
    fn(a, w, r, *who);
  };
}

// Null when the worker has no stored capabilities or they did not parse. The pointer leads into
// who, so it must be taken again after who is replaced, as longPoll does in each round.
const norm::Capabilities* capsOf(const WorkerIdentity& who) { return who.caps ? &*who.caps : nullptr; }

// A record from the request's JSON body; the record's zero value when the body does not decode.
template <class T>
T bodyOr(http::Request& r) {
  T v{};
  // A failed decode may already have filled some fields of v, so a fresh record is returned
  // instead of v.
  if (!http::readJSON(r, v)) return T{};
  return v;
}

// The route's chunk while it is running under this worker: its id and folder.
struct HeldChunk {
  int64_t id = 0;
  std::string dir;
  // The chunk's task as JSON; upload decodes it to work out how many bytes the chunk may take.
  std::string spec;
};
std::optional<HeldChunk> chunkOf(App& a, int64_t workerId, const http::Request& r) {
  HeldChunk c;
  c.id = http::pathID(r, "id");
  // The worker column holds text, so the id is compared in its decimal form. A row that cannot be
  // read ends like a missing one, and the callers answer 409.
  if (!a.db->queryRow("SELECT dir, spec FROM chunks WHERE id = ? AND state = 'running' AND worker = ?", c.id,
                      std::to_string(workerId))
           .scan(c.dir, c.spec))
    return std::nullopt;
  return c;
}

// ---- hello --------------------------------------------------------------------------------------------

void hello(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  wproto::Hello h;
  // Unlike the routes that use bodyOr, a greeting that does not decode is refused before the
  // worker's row is touched.
  if (auto e = http::readJSON(r, h); !e) return http::writeErr(w, e.error());
  const std::string caps = h.caps ? norm::capabilitiesJSON(*h.caps) : "null";
  // What the worker reports goes to reported_slots. The slots column belongs to the administration
  // and outranks it, so a greeting does not undo a limit set there.
  db::bestEffort(a.db->exec("UPDATE workers SET host = ?, reported_slots = ?, caps = ?, version = ?, last_seen = ? "
                            "WHERE id = ?",
                            h.name, h.slots, caps, h.version, jobNow(a), who.id));
  const std::string name = std::to_string(who.id);
  const std::string label = console::bold(workerLabel(a, name));
  // A refresh comes from a worker that is still running, so its chunks stay with it; only the
  // other kind of greeting takes them back.
  if (h.refresh) {
    encodeLog().infof("Worker {} tested again {}", label, console::dim(workerSummary(h)));
  } else {
    encodeLog().infof("Worker {} {} {}", label, console::green("connected"), console::dim(workerSummary(h)));
    // A worker that greets anew has lost whatever it was encoding.
    db::bestEffort(takeChunksBack(a, name));
  }
  http::writeJSON(w, 200, base::Json{{"id", who.id}, {"server", versionText()}, {"slots", workerSlots(a, who.id)}});
}

// ---- claim --------------------------------------------------------------------------------------------

// What ends a wait of the long poll early: the 5 s tick, the server's stop and the poll's end
// cancel the context of the current wait; the wake-up's signal ends it by itself.
struct PollWait {
  std::mutex mu;  // cancel
  base::CancelFunc cancel;
};

// The answer lies in status and headers: 204 with the drain header, 204 with the slot count when
// there is no work, or 200 with the bare task. Drain is checked first, so that answer carries no
// slot count.
void claimNow(App& a, http::ResponseWriter& w, WorkerIdentity& who) {
  auto c = claimFor(a, who.id, capsOf(who), who.state);
  if (!c) return http::writeErr(w, c.error());
  if (c->drain) {
    w.header().set("X-Brindel-Drain", "1");
    w.writeHeader(204);
    return;
  }
  w.header().set("X-Brindel-Slots", std::to_string(c->slots));
  if (!c->task) {
    w.writeHeader(204);
    return;
  }
  http::writeJSON(w, 200, base::Json(*c->task));
}

// Each round takes a wake-up signal, tries to claim, waits, and reads the worker's identity again.
// Unlike claimNow it answers with the whole claim record as JSON, also when there is no task.
void longPoll(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who, int64_t seconds) {
  const base::MonoTime until = a.clock->mono() + std::chrono::seconds(seconds);
  auto state = std::make_shared<PollWait>();
  // The poll's end wakes its wait; the timer holds only the poll's own state.
  auto end = a.clock->afterFunc(std::chrono::seconds(seconds), [state] {
    std::lock_guard lk(state->mu);
    state->cancel();
  });
  // Stops the end timer on every return, so a poll answered early does not leave it running for
  // the rest of its seconds.
  struct StopTimer {
    std::shared_ptr<base::Timer> t;
    ~StopTimer() { t->stop(); }
  } endGuard{end};
  for (;;) {
    // The signal must be taken before the attempt. A chunk that becomes free between a failed
    // claim and the wait then still ends this wait; taken afterwards, its wake-up would be missed
    // until the next tick.
    auto sig = chunkWake(a).wait();
    auto c = claimFor(a, who.id, capsOf(who), who.state);
    if (!c) return http::writeErr(w, c.error());
    if (c->task || c->drain) return http::writeJSON(w, 200, base::Json(*c));
    // An answer without work still carries the slot count of the latest attempt, so the worker
    // learns of a changed limit.
    const int64_t slots = c->slots;
    auto idle = [&] {
      wproto::Claim none;
      none.slots = slots;
      http::writeJSON(w, 200, base::Json(none));
    };
    // Checked after the attempt, so a poll of 0 seconds still gets one try at a chunk before it
    // ends here.
    if (a.ctx.done() || a.clock->mono() >= until) return idle();

    auto [waitCtx, cancel] = base::withCancel(r.ctx);
    {
      // The cancel function is published before the clock is read again. An end timer that fires
      // later cancels this wait; one that fired earlier could only reach the previous one, and the
      // clock check below catches that.
      std::lock_guard lk(state->mu);
      state->cancel = cancel;
    }
    if (a.clock->mono() >= until) cancel();  // the poll's end came since the attempt
    auto stopped = a.ctx.onDone([cancel] { cancel(); });
    auto tick = a.clock->afterFunc(std::chrono::seconds(5), [cancel] { cancel(); });
    // The wait is also bounded on the machine's clock, so that a try comes at least every 5 s.
    (void)sig->wait(waitCtx, std::chrono::seconds(5));
    // The wait's own result is ignored: the contexts and the clock tell below why it ended. The
    // tick belongs to this round alone, so it is stopped before the next round starts another.
    tick->stop();
    // The request's context ends with the root context too: the server's stop is answered,
    // only a worker that hung up gets nothing.
    if (a.ctx.done()) return idle();
    if (r.ctx.done()) return;
    if (a.clock->mono() >= until) return idle();
    // During the wait the worker may have been deleted, drained or given new capabilities, so the
    // next claim needs a fresh identity. The call also renews last_seen once it is more than 4 s
    // old, which keeps a worker that only waits online.
    auto again = workerAuth(a, r);
    if (!again) return http::writeErr(w, errUnknownWorker());
    who = std::move(*again);
  }
}

void claim(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  // The mere presence of wait picks the form of the answer: without it the status and header form,
  // with it the JSON form, even for wait=0.
  if (!r.query("wait")) return claimNow(a, w, who);
  // Out-of-range waits are pulled in, not refused: 90 becomes 30 and -5 becomes 0.
  const int64_t n = std::clamp<int64_t>(http::queryInt(r, "wait", 0), 0, 30);
  longPoll(a, w, r, who, n);
}

// ---- source ---------------------------------------------------------------------------------------------

void source(App& a, http::ResponseWriter& w, http::Request& r) {
  const int64_t chunk = http::pathID(r, "id");
  auto tok = parseSourceToken(a, r.query("t").value_or(""));
  // The token names a worker and one chunk, so a token for chunk 7 does not open chunk 8.
  if (!tok || tok->second != chunk) return http::writeErr(w, errUnknownWorker());
  // The worker named in the token must still hold the chunk. Once the chunk is taken back or
  // finished, the same link answers 409.
  const std::string holder = std::to_string(tok->first);
  std::string fp;
  if (!a.db->queryRow("SELECT m.fp FROM chunks c JOIN media m ON m.id = c.media_id "
                      "WHERE c.id = ? AND c.state = 'running' AND c.worker = ?",
                      chunk, holder)
           .scan(fp))
    return http::writeErr(w, errWithdrawn());
  // The source lookup is a replaceable function that may be unset; that counts as not found.
  // Whatever the lookup's error, the worker sees the same 404.
  const auto& sourcePath = jobs::seams(a).sourcePath;
  auto path = sourcePath ? sourcePath(a, fp) : base::Result<std::string>(base::fail(base::ErrorKind::NotFound, "no sources"));
  if (!path) return http::writeErr(w, http::errStatus(404, "source unavailable"));
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return http::writeErr(w, base::errnoError("open " + *path, errno));
  // Declared before content, so it is destroyed after it: the descriptor stays open while the file
  // is served and is closed on every return, a failed fstat included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closeGuard{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return http::writeErr(w, base::errnoError("stat " + *path, errno));
  // Starting a download counts as a sign of life for the chunk. It is noted once, before the
  // transfer, and the download goes on even if the note fails.
  db::bestEffort(chunkOwned(*a.db, chunk, holder, "heartbeat = ?", jobNow(a)));
  http::FileContent content(fd, int64_t(st.st_size));
  w.header().set("Content-Type", http::detectContentType(content.head(512)));
  const auto mod = base::fromTimespec(st.st_mtim);
  http::serveContent(w, r, fs::path(*path).filename().string(), mod, content);
}

// ---- progress, uploads, done and fail ----------------------------------------------------------------------

void progress(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  auto p = bodyOr<wproto::Progress>(r);
  const int64_t now = jobNow(a);
  // The CASE sees the row as it was before the update, so moved_at advances only on real progress.
  // With 0.40 stored, a report of 0.40 renews just the heartbeat, while 0.45 also sets moved_at to
  // now. A lower value is stored but does not count as movement.
  auto changed = chunkOwned(*a.db, http::pathID(r, "id"), std::to_string(who.id),
                            "moved_at = CASE WHEN ? > progress THEN ? ELSE moved_at END, progress = ?, speed = ?, "
                            "heartbeat = ?",
                            p.fraction, now, p.fraction, p.speed, now);
  if (!changed) return http::writeErr(w, changed.error());
  if (!*changed) return http::writeErr(w, errWithdrawn());
  http::writeJSON(w, 200, base::Json{{"ok", true}});
}

// A temporary file beside the target ("<name>.<random>.part"), removed on every way out unless
// it was renamed over the target.
class TempUpload {
 public:
  base::Result<void> create(const fs::path& target) {
    std::random_device rd;
    // O_EXCL makes a taken name fail with EEXIST, and only that error leads to another random
    // name; anything else, such as a missing folder, ends the attempt at once.
    for (int i = 0; i < 100; ++i) {
      fs::path p = target.parent_path() / fmt::format("{}.{}.part", target.filename().string(), rd());
      fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        // Set only once the file is ours, so the destructor cannot unlink a file that another
        // upload created under the same name.
        path_ = p;
        return {};
      }
      if (errno != EEXIST) return base::fail(base::errnoError("create " + p.string(), errno));
    }
    return base::fail("create a temporary file beside " + target.string() + ": every name taken");
  }
  base::Result<void> write(const char* p, size_t n) { return base::writeAll(fd_, {p, n}, "write " + path_.string()); }
  base::Result<void> close() {
    // The descriptor is given up before it is closed, so the destructor does not close the same
    // number again even when close reports an error.
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return base::fail(base::errnoError("close " + path_.string(), errno));
    return {};
  }
  base::Result<void> renameTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      return base::fail(base::errnoError("rename " + path_.string(), errno));
    // An empty path tells the destructor that there is nothing left to remove.
    path_.clear();
    return {};
  }
  ~TempUpload() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  int fd_ = -1;
  fs::path path_;
};

void upload(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  auto c = chunkOf(a, who.id, r);
  if (!c) return http::writeErr(w, errWithdrawn());
  auto rel = safeRel(r.query("name").value_or(""));
  if (!rel) return http::writeErr(w, http::errStatus(400, "invalid file name"));
  int64_t budget = -1;
  if (auto task = wproto::unmarshal<wproto::Task>(c->spec)) budget = chunkUploadLimit(*task);
  else return http::writeErr(w, base::Error(fmt::format("chunk {}: its spec: {}", c->id, task.error().message())));
  // What already lies in the folder counts against the limit, an earlier copy of the same file
  // too. With a limit of 100 MB and 70 MB present, 30 MB remain.
  budget -= int64_t(platform::dirSize(c->dir));
  // Raised to 0, so that an empty file still passes in a full folder.
  budget = std::max<int64_t>(budget, 0);
  // Refuses by the declared length before anything is written. A body of unknown length has a
  // negative value here, passes, and is held to the budget in the loop.
  if (r.contentLength > budget) return http::writeErr(w, errTooLarge());

  const fs::path target = fs::path(c->dir) / *rel;
  if (auto e = platform::makeDirs(target.parent_path().string()); !e) return http::writeErr(w, e.error());
  TempUpload part;
  if (auto e = part.create(target); !e) return http::writeErr(w, e.error());
  std::vector<char> buf(256 << 10);
  int64_t total = 0;
  for (;;) {
    auto n = r.read(buf.data(), buf.size());
    // A read error before the declared length is reached is reported as a truncated upload; other
    // read errors go out as they are.
    if (!n && r.contentLength > total) return http::writeErr(w, base::Error("truncated upload"));
    if (!n) return http::writeErr(w, n.error());
    if (*n == 0) break;
    // Checked before the write, so the temporary file does not grow past the budget.
    if (total + int64_t(*n) > budget) return http::writeErr(w, errTooLarge());
    if (auto e = part.write(buf.data(), *n); !e) return http::writeErr(w, e.error());
    total += int64_t(*n);
  }
  if (r.contentLength >= 0 && total < r.contentLength) return http::writeErr(w, base::Error("truncated upload"));
  if (auto e = part.close(); !e) return http::writeErr(w, e.error());
  const int64_t now = jobNow(a);
  // The transfer may have taken long, so ownership is checked again before the rename. If the
  // chunk was withdrawn meanwhile, the return drops the temporary file and the target stays as it
  // was.
  auto changed = chunkOwned(*a.db, c->id, std::to_string(who.id), "heartbeat = ?, moved_at = ?", now, now);
  if (!changed) return http::writeErr(w, changed.error());
  if (!*changed) return http::writeErr(w, errWithdrawn());
  if (auto e = part.renameTo(target); !e) return http::writeErr(w, e.error());
  http::writeJSON(w, 200, base::Json{{"bytes", total}});
}

void done(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  auto c = chunkOf(a, who.id, r);
  if (!c) return http::writeErr(w, errWithdrawn());
  const std::string holder = std::to_string(who.id);
  auto d = bodyOr<wproto::Done>(r);
  for (const auto& name : d.files) {
    auto rel = safeRel(name);
    if (!rel) return http::writeErr(w, http::errStatus(400, "invalid file name"));
    std::error_code ec;
    // An error while looking, not only a plain absence, makes exists return false and so counts as
    // a missing file.
    if (fs::exists(fs::path(c->dir) / *rel, ec)) continue;
    const std::string why = "missing file: " + name;
    // The chunk is failed before the 400 goes out, so it does not stay running under a worker that
    // believes it finished.
    if (auto e = failChunk(a, c->id, holder, base::Error(why)); !e) return http::writeErr(w, e.error());
    return http::writeErr(w, http::errStatus(400, why));
  }
  // The chunk may have been withdrawn since chunkOf read it, so the change itself checks the
  // holder again.
  auto changed = chunkOwned(*a.db, c->id, holder, "state = 'done', progress = 1");
  if (!changed) return http::writeErr(w, changed.error());
  if (!*changed) return http::writeErr(w, errWithdrawn());
  http::writeJSON(w, 200, base::Json{{"ok", true}});
}

void fail(App& a, http::ResponseWriter& w, http::Request& r, WorkerIdentity& who) {
  auto f = bodyOr<wproto::Fail>(r);
  // The chunk is not looked up first: failChunk gets the worker's id as holder, and its error
  // becomes the answer.
  if (auto e = failChunk(a, http::pathID(r, "id"), std::to_string(who.id), base::Error(f.error)); !e)
    return http::writeErr(w, e.error());
  http::writeJSON(w, 200, base::Json{{"ok", true}});
}

}  // namespace workerapi_impl

void workerProtocolRoutes(App& a, http::Mux& mux) {
  using namespace workerapi_impl;
  mux.route("POST /api/worker/hello", workerHandler(a, hello));
  mux.route("POST /api/worker/claim", workerHandler(a, claim));
  mux.route("POST /api/worker/chunk/{id}/progress", workerHandler(a, progress));
  mux.route("PUT /api/worker/chunk/{id}/file", workerHandler(a, upload));
  mux.route("POST /api/worker/chunk/{id}/done", workerHandler(a, done));
  mux.route("POST /api/worker/chunk/{id}/fail", workerHandler(a, fail));
  // Registered without workerHandler because the request proves itself by the signed token in its
  // query, not by a bearer header.
  mux.route("GET /api/worker/source/{id}", [&a](http::ResponseWriter& w, http::Request& r) { source(a, w, r); });
}

}  // namespace brindel::server
