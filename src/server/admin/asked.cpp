// The requests in flight per play session: what each player is fetching now and how its
// last picture and sound fetches ended, in memory only, for the Status page.
#include "base/jsonfields.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

constexpr int64_t kIdleMs = 600000;  // 10 minutes

AskedReq askedOfRow(const ServedRow& row) {
  AskedReq a;
  a.stem = row.stem;
  a.piece = row.piece;
  a.at = row.at;
  // A negative stem marks a live request.
  a.live = row.stem < 0;
  a.range = (row.flags & 2) != 0;
  return a;
}

// Fields written with omitEmpty are left out when empty, so a missing "kept" or "gone" reads as
// false.
constexpr base::Fields kAskedReq{
    base::field("stem", &AskedReq::stem),
    base::field("piece", &AskedReq::piece),
    base::field("at", &AskedReq::at),
    base::field("ms", &AskedReq::ms),
    base::field("bytes", &AskedReq::bytes),
    base::omitEmpty("kept", &AskedReq::kept),
    base::omitEmpty("live", &AskedReq::live),
    base::omitEmpty("range", &AskedReq::range),
    base::omitEmpty("status", &AskedReq::status),
    base::omitEmpty("gone", &AskedReq::gone)};
}  // namespace

void to_json(base::Json& j, const AskedReq& a) { kAskedReq.write(j, a); }

// Records a request as going, keyed by the address of its writer. askEnd must be called with the
// same writer while it still exists, because askedOfSessions reads through that pointer.
void askStart(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start) {
  auto row = servedRowOf(app, r, w, start, base::Duration{0});
  if (!row) return;
  auto& s = profilingOf(app).asked;
  std::lock_guard lk(s.mu);
  auto it = s.sessions.find(row->session);
  if (it == s.sessions.end()) {
    // Swept only when a new session appears. A session with a request still going is kept however
    // old it is.
    std::erase_if(s.sessions,
                  [&](auto& e) { return e.second.going.empty() && e.second.seen < row->at - kIdleMs; });
    it = s.sessions.emplace(row->session, AskedOf{}).first;
  }
  it->second.going[&w] = askedOfRow(*row);
  it->second.seen = row->at;
}

void askEnd(App& app, const http::Request& r, const ProfWriter& w, base::SysTime start, base::Duration elapsed) {
  auto row = servedRowOf(app, r, w, start, elapsed);
  if (!row) return;
  auto& s = profilingOf(app).asked;
  std::lock_guard lk(s.mu);
  auto it = s.sessions.find(row->session);
  // The session may have been swept by askedOfSessions while this request ran; its ending is then
  // not recorded.
  if (it == s.sessions.end()) return;
  // Comes before the track check so that requests of other tracks also leave the list.
  it->second.going.erase(&w);
  if (row->track > 1) return;
  auto a = std::make_shared<AskedReq>(askedOfRow(*row));
  a->ms = row->ms;
  a->bytes = row->bytes;
  a->kept = (row->flags & 1) != 0;
  a->status = row->status;
  a->gone = row->end == 2;
  it->second.last[row->track] = std::move(a);
}

std::map<int64_t, base::Json> askedOfSessions(App& app, const std::vector<int64_t>& sessions) {
  std::map<int64_t, base::Json> out;
  int64_t now = base::unixMillis(app.clock->now());
  auto& s = profilingOf(app).asked;
  // Held while the writers are read, as askEnd removes them under the same lock.
  std::lock_guard lk(s.mu);
  std::set<int64_t> listed(sessions.begin(), sessions.end());
  for (int64_t id : listed) {
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) continue;
    base::Json tracks[2] = {base::Json::object(), base::Json::object()};
    for (int t = 0; t < 2; ++t)
      if (it->second.last[t]) tracks[t]["last"] = *it->second.last[t];
    for (auto& [w, a] : it->second.going) {
      int t = servedTrack(a.stem, w->contentType());
      if (t > 1) continue;
      // A copy, so the live byte count goes into the answer and not into the stored request. The
      // response is still being sent, hence the atomic read; relaxed order is enough for a lone
      // counter.
      AskedReq now = a;
      now.bytes = w->sent.load(std::memory_order_relaxed);
      tracks[t]["going"].push_back(now);
    }
    out[id] = base::Json::array({std::move(tracks[0]), std::move(tracks[1])});
  }
  // Sessions asked about are kept even when idle; the others go 10 minutes after their last
  // request began.
  std::erase_if(s.sessions, [&](auto& e) { return !listed.contains(e.first) && e.second.seen < now - kIdleMs; });
  return out;
}

}  // namespace brindel::server
