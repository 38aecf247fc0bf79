// Playback traces: the upload of parts and their figures, the list, the trace file and the
// five routes.
#include "server/admin/detail/traces.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "http/origin.h"
#include "server/accounts/users.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/admin/routes.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/playback/plays.h"
#include "server/playback/records.h"
#include "server/playback/token.h"
#include "server/web/http.h"

namespace brindel::server {

// Looks the tag up in the shared size table. An unknown tag gives 0, which TraceSum::add takes as
// the end of what it can read, since without a size the next record cannot be found.
int traceRecordSize(char tag) {
  for (auto [t, n] : traceRecordSizes)
    if (t == tag) return n;
  return 0;
}

namespace {

// The little-endian unsigned number of `width` bytes at p.
int64_t le(const char* p, int width) {
  // Builds the number from the highest byte down. The cast to uint8_t keeps a char of 128 or more
  // from spreading its sign into the higher bits. Bytes 10 27 (hex) with width 2 give 0x27, then
  // 0x2710, which is 10000.
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | uint8_t(p[i]);
  return int64_t(v);
}

// Grows the list with zeros to hold index i.
int64_t& entry(std::vector<int64_t>& v, int64_t i) {
  // The index must not be negative. The callers pass a value read from one byte, so a list grows
  // to 256 entries at most. The reference holds until the list grows again.
  if (v.size() <= size_t(i)) v.resize(size_t(i) + 1, 0);
  return v[size_t(i)];
}

// A picture fragment (F with track 0): counts, played time and the link figures.
void addFragment(TraceSum& s, const char* r) {
  // These reads use fixed offsets up to byte 31 with no check of their own: TraceSum::add has
  // compared the record's size with the rest of the part before it calls this.
  const int64_t level = le(r + 6, 1), dur = le(r + 15, 4), bytes = le(r + 19, 4), wait = le(r + 23, 4),
                ms = le(r + 27, 4), flags = le(r + 31, 1);
  ++s.frags;
  entry(s.played, level) += dur;
  // Count and played time above take in each picture fragment, the link figures below only those
  // with bit 0 of the flags set and a time longer than the wait. The second test also keeps the
  // divisor below above zero.
  if (!(flags & 1) || ms <= wait) return;
  // Bytes and time are kept as two sums rather than as a speed, so that later parts can add to
  // them and to_json can still work out the mean.
  s.linkBytes += bytes;
  s.linkMs += ms - wait;
  if (bytes < 50000) return;
  // The lowest speed of the fragments that measure the link.
  const int64_t kbps = bytes * 8 / (ms - wait);
  if (s.lowKbps == 0 || s.lowKbps > kbps) s.lowKbps = kbps;
}

}  // namespace

// Walks the records of one part and adds them to the figures already in this object, so a trace's
// totals go on from its stored row. An H record sets start and B records measure from it, so for a
// part without its own H the caller must pass in the start of part 0. An unknown tag or a cut-off
// record ends the walk without an error, and what was counted before it stays.
void TraceSum::add(std::string_view part, int64_t& start) {
  size_t at = 0;
  while (part.size() - at >= 5) {
    const char* r = part.data() + at;
    const int size = traceRecordSize(r[0]);
    // This test comes before any field is read. The switch relies on the table's sizes covering
    // the offsets it uses, so a new field at the end of a record needs its size there raised too.
    if (size == 0 || part.size() - at < size_t(size)) return;
    switch (r[0]) {
      case 'H':
        start = le(r + 16, 4);
        break;
      case 'L':
        // A later L record for the same level replaces the value, whereas the played time of a
        // level adds up.
        entry(ladder, le(r + 5, 1)) = le(r + 6, 2);
        break;
      case 'F':
        if (le(r + 5, 1) == 0) addFragment(*this, r);
        break;
      case 'W': {
        const int64_t dur = le(r + 5, 4), cause = le(r + 9, 1), track = le(r + 10, 1);
        // 0 stands for "not known yet". As firstMs is loaded from the trace's row, a wait of cause
        // 0 in a later part does not replace one already found.
        if (cause == 0 && firstMs == 0) firstMs = dur;
        if (cause == 2) {
          ++stalls;
          stallMs += dur;
          // The track is a set of bits: 3 counts the stall for both picture and sound, so the two
          // counts together can exceed stalls.
          if (track & 1) ++stallsVideo;
          if (track & 2) ++stallsAudio;
        }
        break;
      }
      case 'Z':
        ++freezes;
        freezeMs += le(r + 5, 4);
        break;
      case 'B':
        // The largest distance from start wins, so the figure does not fall when a record carries
        // an earlier time. With start 1000, a time of 61000 gives 60000.
        watchedMs = std::max(watchedMs, le(r + 9, 4) - start);
        break;
      case 'E':
        ++errors;
        break;
      case 'D': {
        const int64_t d = le(r + 5, 1);
        // The last D record decides. A value other than 0 or 1 empties the text, and to_json then
        // leaves the member out.
        drive = d == 0 ? "cautious" : d == 1 ? "aggressive" : "";
        break;
      }
      default:
        break;
    }
    // A tag that has a size but no case above is stepped over here, so the records after it are
    // still counted.
    at += size_t(size);
  }
}

// Reads back what joinInts wrote. A piece that is not wholly a number is dropped and the later
// ones move up: "4500,x,2000" gives 4500 and 2000.
std::vector<int64_t> splitInts(std::string_view s) {
  std::vector<int64_t> out;
  if (s.empty()) return out;
  for (auto& piece : base::split(s, ",")) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) out.push_back(v);
  }
  return out;
}

// Writes zeros too, because the position in the list is the level: played time on level 2 alone is
// stored as "0,0,3000". An empty list becomes empty text, which splitInts turns back into an empty
// list.
std::string joinInts(const std::vector<int64_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(v[i]);
  }
  return out;
}

std::string fileSafe(std::string_view s) {
  std::string out(s);
  // The cast to uint8_t matters for names outside ASCII: their UTF-8 bytes could be negative as
  // plain char and would then count as control characters. With it they stay as they are.
  for (char& c : out)
    if (c == ' ' || c == '/' || c == '\\' || c == ':' || c == '"' || uint8_t(c) < 32) c = '-';
  return out.size() > 60 ? base::cutUTF8(out, 60) : out;
}

void to_json(base::Json& j, const TraceRow& t) {
  // An empty list goes out as null, not as an empty array.
  auto list = [](const std::vector<int64_t>& v) { return v.empty() ? base::Json(nullptr) : base::Json(v); };
  const TraceSum& s = t.sum;
  j = base::Json::object();
  j["id"] = t.id;
  j["user_id"] = t.userID;
  j["user"] = t.user;
  j["media_id"] = t.mediaID;
  j["title"] = t.title;
  j["device"] = t.device;
  j["remote"] = t.remote;
  j["started"] = t.started;
  j["updated"] = t.updated;
  j["bytes"] = t.bytes;
  j["ladder"] = list(s.ladder);
  j["played"] = list(s.played);
  j["frags"] = s.frags;
  // The mean speed is worked out here from the two stored sums: 3000000 bytes in 6000 ms give
  // 4000. Without a measured fragment it is 0, which also avoids a division by zero.
  j["link_kbps"] = s.linkMs > 0 ? s.linkBytes * 8 / s.linkMs : 0;
  j["low_kbps"] = s.lowKbps;
  j["first_ms"] = s.firstMs;
  j["stalls"] = s.stalls;
  j["stall_ms"] = s.stallMs;
  j["stalls_video"] = s.stallsVideo;
  j["stalls_audio"] = s.stallsAudio;
  j["freezes"] = s.freezes;
  j["freeze_ms"] = s.freezeMs;
  j["watched_ms"] = s.watchedMs;
  j["errors"] = s.errors;
  // Drive and version are the two members that can be missing from the object; listTraces fills in
  // the version.
  if (!s.drive.empty()) j["drive"] = s.drive;
  if (!t.version.is_null()) j["version"] = t.version;
}

// ---- Storing a part --------------------------------------------------------------------------

namespace {

// loadTrace and listTraces both put this list into their SELECT and scan the columns by position,
// so a change of order or a new column here must be made in both scans as well. The UPDATE in
// storePart names the columns itself.
constexpr const char* kFigures =
    "frags, link_bytes, link_ms, low_kbps, first_ms, stalls, errors, stall_ms, stalls_video, stalls_audio, freezes, "
    "freeze_ms, watched_ms";
// The stored traces may grow to twice what the hourly pruning keeps before an upload prunes.
constexpr int64_t kTraceBytesHigh = 2 * kTraceBytes;

// The name is copied into the trace's row when the row is made, and storePart's later updates
// leave it alone.
std::string displayName(const User& u) { return u.name.empty() ? u.username : u.name; }

// The row of a trace made by its first stored part.
struct TraceHead {
  // Media and session stay 0 when the first part came without a token of the uploading user.
  int64_t media = 0, session = 0, t0 = 0;
  std::string title, device;
};

TraceHead headOf(App& app, const http::Request& r, const User& u, int64_t now) {
  TraceHead h;
  // The token counts only when it belongs to the signed-in user. Otherwise nobody's session or
  // media is tied to the trace, and the request's own title and User-Agent describe it.
  if (auto tok = parseToken(app, r.query("token").value_or("")); tok && tok->user == u.id) {
    h.media = tok->media;
    h.session = tok->session;
    if (auto s = getSession(app, tok->session)) h.device = s->device.empty() ? s->agent : s->device;
  }
  // Last choice for the device, after the session's device and the session's agent.
  if (h.device.empty()) h.device = std::string(r.header("User-Agent"));
  h.title = std::string(base::trimSpace(r.query("title").value_or("")));
  // A title sent with the request goes before the label of the media.
  if (h.title.empty() && h.media != 0) h.title = mediaLabel(app, h.media);
  int64_t t0 = 0;
  std::string q = r.query("t0").value_or("");
  auto [p, ec] = std::from_chars(q.data(), q.data() + q.size(), t0);
  // The whole text must be a number from 1 to now. Missing, malformed and future values all become
  // now. traceFile later uses it as the start of the time span whose served records it adds.
  h.t0 = ec == std::errc() && p == q.data() + q.size() && t0 >= 1 && t0 <= now ? t0 : now;
  h.title = base::cutUTF8(h.title, 200);
  h.device = base::cutUTF8(h.device, 300);
  return h;
}

base::Result<void> createTrace(App& app, db::Tx& tx, const http::Request& r, const User& u, std::string_view id,
                               int64_t now) {
  TraceHead h = headOf(app, r, u, now);
  // Decided once, from the address that sent the first stored part; later parts do not change it.
  const bool remote = !http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own);
  return db::asVoid(tx.exec(
      "INSERT INTO traces (id, user_id, user, media_id, title, device, remote, started, updated, session, t0) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      id, u.id, displayName(u), h.media, h.title, h.device, int64_t(remote), now, now, h.session, h.t0));
}

// The trace's owner, size and figures; none when it does not exist.
base::Result<std::optional<std::pair<int64_t, int64_t>>> loadTrace(db::Tx& tx, std::string_view id, TraceSum& s) {
  // Fills s with the stored totals, so that storePart can add a part on top of them.
  int64_t user = 0, bytes = 0;
  std::string ladder, played;
  auto found = tx.queryRow(std::string("SELECT user_id, bytes, ladder, played, ") + kFigures +
                               ", drive FROM traces WHERE id = ?",
                           id)
                   .scan(user, bytes, ladder, played, s.frags, s.linkBytes, s.linkMs, s.lowKbps, s.firstMs, s.stalls,
                         s.errors, s.stallMs, s.stallsVideo, s.stallsAudio, s.freezes, s.freezeMs, s.watchedMs, s.drive);
  if (!found) {
    // A missing row is a successful result without a value, which tells storePart to make the
    // trace. Other database errors are passed on as failures.
    if (db::isNoRows(found.error())) return std::nullopt;
    return base::fail(found.error());
  }
  s.ladder = splitInts(ladder);
  s.played = splitInts(played);
  return std::make_pair(user, bytes);
}

// Where watched_ms counts from for a part after the first: the start of part 0's H record.
int64_t startOf(db::Tx& tx, std::string_view id, int64_t seq) {
  // Part 0 brings its own H record, which sets the start while TraceSum::add reads it.
  if (seq == 0) return 0;
  std::string first;
  if (!tx.queryRow("SELECT data FROM trace_parts WHERE trace = ? AND seq = 0", id).scan(first)) return 0;
  // Gives 0 as well when part 0 is too short or does not begin with an H record. The length is
  // tested before the fixed offset is read.
  return first.size() >= 21 && first[0] == 'H' ? le(first.data() + 16, 4) : 0;
}

base::Result<void> storePart(App& app, db::Tx& tx, const http::Request& r, const User& u, std::string_view id,
                             int64_t seq, std::string_view part) {
  // Runs inside the caller's transaction: the row, the part and the new totals are kept together
  // or not at all. Totals are read, changed and written back, so the steps must not be split over
  // two transactions.
  const int64_t now = base::unixMillis(app.clock->now());
  TraceSum s;
  auto loaded = loadTrace(tx, id, s);
  if (!loaded) return base::fail(loaded.error());
  int64_t bytes = 0;
  if (!*loaded) {
    if (auto made = createTrace(app, tx, r, u, id, now); !made) return made;
  } else if ((*loaded)->first != u.id) {
    // Another user's trace gets the same answer as a missing one, so the reply does not tell that
    // the id is taken.
    return base::fail(http::errNotFound());
  } else {
    bytes = (*loaded)->second;
  }
  // Checked after the row may have been made: when a first part is refused here, addTracePart's
  // rollback takes the new row away again.
  if (bytes + int64_t(part.size()) > kTraceMax) return base::fail(http::errStatus(413, "this playback's trace is full"));
  auto ins = tx.exec("INSERT OR IGNORE INTO trace_parts (trace, seq, data) VALUES (?, ?, ?)", id, seq, db::Blob{part});
  if (!ins) return base::fail(ins.error());
  // Leaves before the totals are touched, or the records of a repeated part would be counted
  // twice. The caller sees success and has no need to send it again.
  if (ins->rowsAffected == 0) return {};  // sent again
  int64_t start = startOf(tx, id, seq);
  s.add(part, start);
  return db::asVoid(tx.exec(std::string("UPDATE traces SET updated = ?, bytes = ?, ladder = ?, played = ?, ") +
                                "frags = ?, link_bytes = ?, link_ms = ?, low_kbps = ?, first_ms = ?, stalls = ?, "
                                "errors = ?, stall_ms = ?, stalls_video = ?, stalls_audio = ?, freezes = ?, "
                                "freeze_ms = ?, watched_ms = ?, drive = ? WHERE id = ?",
                            now, bytes + int64_t(part.size()), joinInts(s.ladder), joinInts(s.played), s.frags,
                            s.linkBytes, s.linkMs, s.lowKbps, s.firstMs, s.stalls, s.errors, s.stallMs, s.stallsVideo,
                            s.stallsAudio, s.freezes, s.freezeMs, s.watchedMs, s.drive, id));
}

// Any signed-in user may send parts of as many traces as it likes: once the stored traces
// and this part would pass twice what the pruning keeps, the pruning's size step runs first.
void boundTraces(db::DB& d, size_t part) {
  int64_t sum = 0;
  // When the sum cannot be read, nothing is pruned and the upload goes on. The mark at twice the
  // kept size leaves room for many uploads between two prunings.
  if (d.queryRow("SELECT COALESCE(SUM(bytes), 0) FROM traces").scan(sum) && sum + int64_t(part) > kTraceBytesHigh)
    pruneTraceBytes(d);
}

}  // namespace

base::Result<void> addTracePart(App& app, const http::Request& r, std::string_view id, int64_t seq,
                                std::string_view part) {
  auto u = currentUser(r);
  if (!u) return base::fail(http::errStatus(401, "sign in first"));
  auto d = traces(app);
  if (!d) return base::fail(d.error());
  // Done before the transaction begins, since the pruning works on the database itself and not on
  // this upload's transaction.
  boundTraces(**d, part.size());
  auto tx = (*d)->begin();
  if (!tx) return base::fail(tx.error());
  // Any failure undoes everything the part has changed, including a trace row made for it.
  if (auto stored = storePart(app, *tx, r, *u, id, seq, part); !stored) {
    (void)tx->rollback();
    return stored;
  }
  return tx->commit();
}

// ---- Reading ---------------------------------------------------------------------------------

base::Result<std::vector<TraceRow>> listTraces(App& app, int64_t user) {
  auto d = traces(app);
  if (!d) return base::fail(d.error());
  std::vector<TraceRow> out;
  {
    // The user is bound twice: 0 makes the first condition true for every row and so lists all
    // users, any other value keeps that user's traces. The newest 500 are returned. The block ends
    // the life of rows before mediaVersions is called.
    auto rows = (*d)->query(
        std::string("SELECT id, user_id, user, media_id, title, device, remote, started, updated, bytes, ladder, "
                    "played, ") +
            kFigures + ", drive FROM traces WHERE ? = 0 OR user_id = ? ORDER BY started DESC LIMIT 500",
        user, user);
    if (!rows) return base::fail(rows.error());
    while (rows->next()) {
      TraceRow t;
      TraceSum& s = t.sum;
      std::string ladder, played;
      int64_t remote = 0;
      auto sc = rows->scan(t.id, t.userID, t.user, t.mediaID, t.title, t.device, remote, t.started, t.updated, t.bytes,
                           ladder, played, s.frags, s.linkBytes, s.linkMs, s.lowKbps, s.firstMs, s.stalls, s.errors,
                           s.stallMs, s.stallsVideo, s.stallsAudio, s.freezes, s.freezeMs, s.watchedMs, s.drive);
      if (!sc) return base::fail(sc.error());
      t.remote = remote != 0;
      s.ladder = splitInts(ladder);
      s.played = splitInts(played);
      out.push_back(std::move(t));
    }
    if (auto e = rows->err()) return base::fail(*e);
  }
  std::vector<int64_t> media;
  for (auto& t : out)
    if (t.mediaID != 0) media.push_back(t.mediaID);
  // Asks for the versions of all listed media in one call. A trace whose media is not in the
  // answer keeps a null version.
  auto versions = mediaVersions(app, media);
  for (auto& t : out)
    if (auto v = versions.find(t.mediaID); v != versions.end()) t.version = v->second;
  return out;
}

namespace {

std::string localMinute(int64_t unixMs) {
  time_t t = time_t(unixMs / 1000);
  struct tm tm {};
  // Uses the server's local time zone. tm_year counts from 1900 and tm_mon from 0, hence the
  // additions below. The hour and minute stand without a colon, so five past seven on 9 March 2024
  // reads 2024-03-09-0705 in the file name.
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

// Builds the whole file in memory: five bytes of head, the parts joined in the order of seq
// whatever order they arrived in, then the server's own records of the session.
base::Result<TraceDownload> traceFile(App& app, std::string_view id) {
  auto d = traces(app);
  if (!d) return base::fail(http::errNotFound());
  std::string user, title;
  int64_t started = 0, updated = 0, session = 0, t0 = 0;
  if (!(*d)->queryRow("SELECT user, title, started, updated, session, t0 FROM traces WHERE id = ?", id)
           .scan(user, title, started, updated, session, t0))
    return base::fail(http::errNotFound());
  TraceDownload out;
  out.bytes = std::string("BRTR\x01", 5);
  {
    auto parts = (*d)->query("SELECT data FROM trace_parts WHERE trace = ? ORDER BY seq", id);
    if (!parts) return base::fail(parts.error());
    while (parts->next()) {
      std::string data;
      if (parts->scan(data)) out.bytes += data;
    }
    if (auto e = parts->err()) return base::fail(*e);
  }
  // A trace made without a valid token has session 0 and gets no served records.
  if (session != 0 && t0 > 0) out.bytes += servedRecords(**d, session, t0, updated);
  out.name = fmt::format("{}-{}-{}.brtr", localMinute(started), fileSafe(user), fileSafe(title));
  return out;
}

// ---- Routes ----------------------------------------------------------------------------------

namespace {

// Accepts 1 to 48 lower-case letters, digits and dashes; upper-case letters are refused, not
// converted.
bool traceID(std::string_view id) {
  if (id.empty() || id.size() > 48) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::optional<int64_t> seqOf(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "12" gives 12, while "", "12a" and "-1" give nothing, so a request without seq is refused and
  // not taken for part 0.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v < 0) return std::nullopt;
  return v;
}

// The body, at most one byte past a part's limit; none when unreadable or too long.
std::optional<std::string> partOf(http::Request& r) {
  std::string body;
  char buf[16384];
  while (body.size() <= kTracePartMax) {
    // Asking for one byte more than the limit tells a body of exactly kTracePartMax bytes, whose
    // next read returns 0, from a longer one, which ends the loop.
    auto n = r.read(buf, std::min(sizeof buf, kTracePartMax + 1 - body.size()));
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    body.append(buf, *n);
  }
  return std::nullopt;
}

base::Result<base::Json> uploadPart(App& app, http::Request& r) {
  // The setting, the id and seq are checked before the body is read, so a request that fails there
  // costs no upload.
  if (!profilingOn(app)) return base::fail(http::errStatus(409, "profiling is off"));
  std::string id = r.query("id").value_or("");
  auto seq = seqOf(r.query("seq").value_or(""));
  if (!traceID(id) || !seq) return base::fail(http::errStatus(400, "invalid trace"));
  auto part = partOf(r);
  if (!part) return base::fail(http::errStatus(413, "trace part too large"));
  if (auto stored = addTracePart(app, r, id, *seq, *part); !stored) {
    // Errors meant for the client, such as 401, 404 or 413, go out as they are. Anything else is
    // written to the console, and the client gets a general message without its details.
    if (http::asApiError(stored.error())) return base::fail(stored.error());
    console::warnf("Profiling: a playback's trace not kept: {}", stored.error());
    return base::fail(http::errStatus(500, "Something went wrong on the server. Its log says what happened."));
  }
  return base::Json{{"ok", true}};
}

void downloadTrace(App& app, http::ResponseWriter& w, http::Request& r) {
  auto f = traceFile(app, r.pathValue("id"));
  if (!f) return http::writeErr(w, f.error());
  w.header().set("Content-Type", "application/octet-stream");
  // A trace can still grow by later parts, so a kept copy could be out of date.
  w.header().set("Cache-Control", "no-store");
  if (!r.query("download").value_or("").empty())
    w.header().set("Content-Disposition", "attachment; filename=" + base::quote(f->name));
  w.writeHeader(200);
  (void)w.write(f->bytes);
}

void deleteAllTraces(App& app) {
  auto d = traces(app);
  if (!d) return db::bestEffort(d.error());
  // Parts go first: if the second delete fails, what remains is rows without data, not data that
  // no row leads to. VACUUM then gives the freed space back to the file system; SQLite does not
  // run it inside a transaction, so the three steps stand alone.
  db::bestEffort((*d)->exec("DELETE FROM trace_parts"));
  db::bestEffort((*d)->exec("DELETE FROM traces"));
  db::bestEffort((*d)->exec("VACUUM"));
}

}  // namespace

void apiTraces(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers copy this pointer, so the App must outlive the mux.
  App* a = &app;
  mux.route("POST /api/profile/trace",
            requireUser(http::handler([a](http::Request& r) -> Out { return uploadPart(*a, r); })));
  adminRoute(mux, "GET /api/admin/profile/traces", [a](http::Request& r) -> Out {
    // A negative user becomes 0, which listTraces takes as all users.
    auto list = listTraces(*a, std::max<int64_t>(0, http::queryInt(r, "user", 0)));
    if (!list) return base::fail(list.error());
    base::Json out = base::Json::array();
    for (auto& t : *list) out.push_back(t);
    return out;
  });
  // Registered with the response writer rather than through adminRoute, because it answers with
  // raw bytes and its own headers instead of JSON.
  mux.route("GET /api/admin/profile/traces/{id}", requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) {
              downloadTrace(*a, w, r);
            })));
  adminRoute(mux, "DELETE /api/admin/profile/traces/{id}", [a](http::Request& r) -> Out {
    if (auto d = traces(*a)) deleteTrace(**d, r.pathValue("id"));
    return base::Json{{"ok", true}};
  });
  adminRoute(mux, "DELETE /api/admin/profile/traces", [a](http::Request&) -> Out {
    deleteAllTraces(*a);
    return base::Json{{"ok", true}};
  });
}

}  // namespace brindel::server
