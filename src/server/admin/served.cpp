// The served-request log: one row per finished playback request under a valid play token,
// gathered in memory and written to the table served in batches by a one-shot timer.
#include <algorithm>
#include <charconv>

#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/core/app.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace {

// A decimal integer, 0 when the whole text is not one.
int64_t decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty text, trailing characters and overflow all end as 0: "17" gives 17, "17a" gives 0.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The id a path piece names: its digits before any extension ("17.mp4", "3.m4s").
int64_t idOf(std::string_view s) { return decimal(s.substr(0, s.find('.'))); }

int64_t wholeMs(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// Splits at each slash after dropping a leading one: "/s/abc/17.mp4" gives "s", "abc", "17.mp4".
// Empty pieces are kept so positions stay fixed, and the views point into the path, which must
// outlive them.
std::vector<std::string_view> pieces(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = path.find('/', i);
    out.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// Where in the file a Range request of a whole file begins, in KiB.
int64_t rangePiece(std::string_view range) {
  // -1 tells the caller that there is no byte range; "bytes=1048576-" gives 1024.
  if (!range.starts_with("bytes=")) return -1;
  range.remove_prefix(6);
  return decimal(range.substr(0, range.find('-'))) / 1024;
}

}  // namespace

// The stem decides before the content type: -3000 and below is 1, -2999 to -1000 is 0, whatever
// the answer's type. Other stems go by the type, with 3 for what matches nothing.
int servedTrack(int64_t stem, std::string_view ct) {
  if (stem < -2999) return 1;
  if (stem < -999) return 0;
  if (ct.starts_with("video/")) return 0;
  if (ct.starts_with("audio/")) return 1;
  if (ct.find("mpegurl") != std::string_view::npos) return 2;
  return 3;
}

std::optional<ServedRow> servedRowOf(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start,
                                     base::Duration elapsed) {
  auto p = pieces(r.path);
  // The token is the second piece and the stem comes after it, so a shorter path cannot name a
  // playback request.
  if (p.size() < 3) return std::nullopt;
  auto tok = parseToken(app, p[1]);
  if (!tok) return std::nullopt;
  ServedRow row;
  row.session = tok->session;
  row.at = base::unixMillis(start);
  row.status = w.status;
  row.bytes = w.bytes;
  row.ms = wholeMs(elapsed);
  row.blocked = wholeMs(w.blocked);
  if (w.first) row.ttfb = std::max<int64_t>(0, wholeMs(*w.first - w.begun));
  if (p[0] == "hls" && p.size() >= 4 && p[2] == "v") {
    row.stem = idOf(p[3]);
  } else if (p[0] == "s") {
    row.stem = idOf(p[2]);
    if (p.size() == 3) {
      if (int64_t k = rangePiece(r.header("Range")); k >= 0) {
        // Flag 2 marks piece as an offset in KiB rather than the number of a segment.
        row.piece = k;
        row.flags |= 2;
      }
    } else {
      // An init segment gets -1, because idOf would give 0 for its name and confuse it with
      // segment 0.
      row.piece = p[3] == "init" || p[3].starts_with("init.") ? -1 : idOf(p[3]);
    }
  }
  row.track = servedTrack(row.stem, w.answerHeader("Content-Type"));
  if (row.stem < 0) row.flags |= 4;
  if (!w.answerHeader("X-Brindel-Kept").empty()) row.flags |= 1;
  // The client's departure is tested before the status: an answer cut after a 200 is 2, not 1.
  if (r.ctx.done()) row.end = 2;
  else row.end = row.status < 400 ? 1 : 3;
  return row;
}

namespace {

const char* endWord(int end) { return end == 1 ? "sent" : end == 2 ? "cut by its client" : "failed"; }

void scheduleFlush(App& app) {
  // The timer holds a weak reference, so it does not keep the app's life alive. The app pointer is
  // tested and used under the life's mutex.
  std::weak_ptr<AppLife> life = app.life;
  app.clock->afterFunc(std::chrono::seconds(2), [life] {
    auto l = life.lock();
    if (!l) return;
    std::lock_guard lk(l->mu);
    if (l->app) flushServed(*l->app);
  });
}

}  // namespace

void recordServed(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start, base::Duration elapsed) {
  auto row = servedRowOf(app, r, w, start, elapsed);
  if (!row) return;
  if (row->end == 2 || w.blocked > std::chrono::seconds(5)) {
    // The min covers a path without a slash: npos becomes the size and the name is empty.
    std::string_view last = r.path.substr(std::min(r.path.rfind('/'), r.path.size()));
    console::debugf("Playback {}: {} {} after {}, {} kB written (writes waited {} at most)", row->session, last,
                    endWord(row->end), console::duration(elapsed), row->bytes / 1024, console::duration(w.blocked));
  }
  auto& s = profilingOf(app).served;
  bool schedule = false;
  {
    std::lock_guard lk(s.mu);
    // Rows past kServedRows are dropped until a flush empties the list, which bounds the memory.
    if (s.rows.size() < kServedRows) s.rows.push_back(*row);
    // The flag flips under the lock, so of several requests at once just one starts the timer.
    if (!s.scheduled) schedule = s.scheduled = true;
  }
  if (schedule) scheduleFlush(app);
}

void flushServed(App& app) {
  auto& s = profilingOf(app).served;
  std::vector<ServedRow> rows;
  {
    std::lock_guard lk(s.mu);
    // The swap keeps the lock short, with the database work done after it. Clearing the flag in
    // the same section lets a row that arrives later schedule its own flush.
    rows.swap(s.rows);
    s.scheduled = false;
  }
  if (rows.empty()) return;
  auto h = traces(app);
  if (!h) return;
  auto tx = (*h)->begin();
  if (!tx) return;
  for (auto& w : rows) {
    auto ins = tx->exec(
        "INSERT INTO served (session, at, stem, piece, track, flags, status, ttfb, ms, bytes, blocked, end) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        w.session, w.at, w.stem, w.piece, int64_t(w.track), int64_t(w.flags), int64_t(w.status), w.ttfb, w.ms,
        w.bytes, w.blocked, int64_t(w.end));
    // One failed insert gives up the whole batch; its rows have already left memory and are not
    // put back.
    if (!ins) {
      (void)tx->rollback();
      return;
    }
  }
  db::bestEffort(tx->commit());
}

namespace {

void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// Saturates instead of wrapping: -5 becomes 0 and anything above 32 bits becomes 4294967295.
uint32_t clamp32(int64_t v) { return uint32_t(std::clamp<int64_t>(v, 0, 4294967295LL)); }

}  // namespace

// Packs the session's rows as fixed records of 34 bytes, each begun by 'G', numbers in
// little-endian order. The window runs from 5 s before t0 to 60 s after until; a row from before
// t0 gets the offset 0.
std::string servedRecords(db::DB& d, int64_t session, int64_t t0, int64_t until) {
  std::string out;
  auto rows = d.query(
      "SELECT at, stem, piece, track, flags, status, ttfb, ms, bytes, blocked, end FROM served "
      "WHERE session = ? AND at BETWEEN ? AND ? ORDER BY at",
      session, t0 - 5000, until + 60000);
  if (!rows) return out;
  while (rows->next()) {
    ServedRow r;
    // Skipping here, before a byte is written, keeps every record whole.
    if (!rows->scan(r.at, r.stem, r.piece, r.track, r.flags, r.status, r.ttfb, r.ms, r.bytes, r.blocked, r.end))
      continue;
    out.push_back('G');
    putLE(out, clamp32(r.at - t0), 4);
    putLE(out, uint64_t(r.track) & 0xff, 1);
    // The low 32 bits keep a negative stem or piece in two's complement: -1 is written as ff ff ff
    // ff and must be read back as signed.
    putLE(out, uint64_t(r.stem) & 0xffffffff, 4);
    putLE(out, uint64_t(r.piece) & 0xffffffff, 4);
    putLE(out, uint64_t(r.status) & 0xffff, 2);
    putLE(out, clamp32(r.ttfb), 4);
    putLE(out, clamp32(r.ms), 4);
    putLE(out, clamp32(r.bytes), 4);
    putLE(out, clamp32(r.blocked), 4);
    putLE(out, uint64_t(r.end) & 0xff, 1);
    putLE(out, uint64_t(r.flags) & 0xff, 1);
  }
  return out;
}

}  // namespace brindel::server
