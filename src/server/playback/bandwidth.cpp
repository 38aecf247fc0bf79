/*
 * Divides the server's upload among the sessions and reports on it. Every two seconds rebalance
 * reads what each session's token bucket lets through and sets new rates, which the throttled
 * writers made by wrap then obey; the status view reads the same buckets. The lock mu guards the
 * budget, the buckets and the history, and is not held during this code's settings and label
 * queries. A budget of 0 or less means no limit. The routes at the end save the budget and measure
 * the real upload speed.
 */
#include "server/playback/bandwidth.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <set>
#include <shared_mutex>

#include "base/digest.h"
#include "base/httpclient.h"
#include "base/jsonfields.h"
#include "base/threadcopy.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/playback/detail/bucket.h"
#include "server/playback/records.h"
#include "server/playback/detail/throttle.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {
constexpr base::Fields kBandwidthSettings{
    base::field("upload_kbps", &BandwidthSettings::upload_kbps),
    base::field("measured_kbps", &BandwidthSettings::measured_kbps),
    base::field("measured_at", &BandwidthSettings::measured_at)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const BandwidthSettings& s) { kBandwidthSettings.write(j, s); }

void from_json(const nlohmann::ordered_json& j, BandwidthSettings& s) { kBandwidthSettings.read(j, s); }

BandwidthSettings bandwidthSettings(App& app) {
  BandwidthSettings s;
  if (!app.db) return s;
  // Read into a second object so that a failed read, even one that filled some fields, still
  // returns plain defaults.
  BandwidthSettings read;
  if (db::getSetting(*app.db, "bandwidth", read)) s = read;
  return s;
}

// w_ is computed from tw_, so the class must declare tw_ first. Without a throttle the wrapper
// points at the caller's own writer, which must then outlive it.
WrappedWriter::WrappedWriter(http::ResponseWriter& w, std::unique_ptr<ThrottledWriter> tw)
    : tw_(std::move(tw)), w_(tw_ ? tw_.get() : &w) {}
// Copying the pointer is right here: the throttled writer lives on the heap and keeps its address
// when its owner moves.
WrappedWriter::WrappedWriter(WrappedWriter&& o) noexcept : tw_(std::move(o.tw_)), w_(o.w_) {}
WrappedWriter::~WrappedWriter() = default;

namespace bandwidth_detail {

// Bytes per second to kilobits per second: 125000 gives 1000.
double kbpsOf(double bytesPerSecond) { return 8 * bytesPerSecond / 1000; }

}  // namespace bandwidth_detail

// ---- The manager -------------------------------------------------------------------------------

void Bandwidth::start() {
  // Loads the budget before the loop starts, so the first round already works with the saved
  // value. The loop keeps this object's address, which must stay valid as long as it runs.
  reload();
  every(a, std::chrono::seconds(2), "bandwidth", [this] { rebalance(); });
  startSessionsLoop(a);
}

// Reads the database before locking, and closes the lock's scope before calling rebalance, which
// takes mu itself and would otherwise block on its own thread.
void Bandwidth::reload() {
  int64_t kbps = bandwidthSettings(a).upload_kbps;
  {
    std::lock_guard lk(mu);
    budget = kbps;
  }
  rebalance();
}

int64_t Bandwidth::budgetKbps() {
  std::lock_guard lk(mu);
  return budget;
}

// Gives the cap in kb/s, 0 for none. A remote stream gets the whole budget as its cap, at least
// 600, and is never refused. A download is queued unless 1000 kb/s remain after setting aside 1200
// for each remote stream: with a budget of 5000, three streams leave 1400 and it passes, four
// leave 200 and it waits.
base::Result<int> Bandwidth::admit(std::string_view kind, bool local) {
  std::lock_guard lk(mu);
  if (budget <= 0 || local) return 0;
  if (kind != "download") return int(std::max<int64_t>(budget, 600));
  int64_t streams = 0;
  for (auto& s : sessionsWithin(a, false))
    if (s->kind != "download" && !s->local.load()) ++streams;
  if (budget - 1200 * streams < 1000) return base::fail(http::errQueued(kQueuedRetry));
  return 0;
}

// The caller must hold mu exclusively, because an unknown id inserts a new entry.
std::shared_ptr<TokenBucket> Bandwidth::bucket(int64_t id) {
  auto& b = buckets[id];
  if (!b) b = newTokenBucket(*a.clock);
  return b;
}

// Splits the pool by demand. A session using under 70% of its rate asks for 1.5 times its use, but
// at least the floor; the others ask for the whole pool. With a pool of 1000000 bytes per second
// and two sessions, one using 100000 of its 500000 asks for 150000 and gets it, and the other gets
// the remaining 850000.
std::vector<double> Bandwidth::share(const std::vector<TokenBucket*>& bs, double pool) {
  size_t n = bs.size();
  std::vector<double> got(n, 0);
  if (n == 0) return got;
  // A quarter of an equal share, at least 75000 bytes per second (600 kb/s), so that a session
  // idle for a moment can pick up again. It raises the demand only; the grant below can still be
  // smaller.
  double floor = std::max(pool / double(n) / 4, 75000.0);
  std::vector<double> demand(n, pool);
  for (size_t i = 0; i < n; ++i) {
    double rate = bs[i]->rate(), used = bs[i]->usedRate();
    // A rate of 0 means no limit has been set yet, so nothing can be concluded from the use and
    // the session asks for the full pool.
    if (rate > 0 && used < 0.7 * rate) demand[i] = std::max(1.5 * used, floor);
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Smallest demand first: what a modest session leaves of its equal part is then spread over
  // those after it. In another order the leftover would be lost to sessions already served.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return demand[x] < demand[y]; });
  double left = pool;
  for (size_t k = 0; k < n; ++k) {
    size_t i = order[k];
    // Nobody gets more than an equal part of what is left, so the grants never add up to more than
    // the pool.
    got[i] = std::min(demand[i], left / double(n - k));
    left -= got[i];
  }
  return got;
}

void Bandwidth::rebalance() {
  std::lock_guard lk(mu);
  auto active = sessionsWithin(a, false);  // by id
  std::set<int64_t> ids;
  std::vector<TokenBucket*> local, downloads, streams;
  for (auto& s : active) {
    ids.insert(s->id);
    // The raw pointers gathered here stay valid through the round, since the map owns the buckets
    // and the clean-up below removes only ids that are not active.
    TokenBucket* b = bucket(s->id).get();
    if (s->local.load())
      local.push_back(b);
    else if (s->kind == "download")
      downloads.push_back(b);
    else
      streams.push_back(b);
  }
  // A writer still holding a removed bucket keeps it alive, but later rounds no longer set its
  // rate.
  std::erase_if(buckets, [&](const auto& kv) { return !ids.contains(kv.first); });
  std::erase_if(hist, [&](const auto& kv) { return !ids.contains(kv.first); });
  for (auto& s : active) {
    auto& h = hist[s->id];
    // One sample per round, the oldest dropped beyond kHistory. A reload also runs a round, so
    // samples are not strictly two seconds apart.
    h.push_back(int32_t(std::trunc(bandwidth_detail::kbpsOf(buckets[s->id]->usedRate()))));
    if (h.size() > kHistory) h.erase(h.begin(), h.end() - kHistory);
  }
  // Rate 0 lifts the limit: local sessions do not use the upload, so they stay out of the
  // division.
  for (TokenBucket* b : local) b->setRate(0);
  double pool = double(budget) * 1000 / 8;
  if (budget <= 0) {
    for (auto& [id, b] : buckets) b->setRate(0);
    return;
  }
  // Streams may share 95% of the pool, or 85% when a download is active. A budget of 20000 kb/s is
  // a pool of 2500000 bytes per second, so beside downloads the streams divide 2125000.
  double streamPool = (downloads.empty() ? 0.95 : 0.85) * pool;
  auto shares = share(streams, streamPool);
  for (size_t i = 0; i < streams.size(); ++i) streams[i]->setRate(shares[i]);
  if (downloads.empty()) return;
  double used = 0;
  for (TokenBucket* b : streams) used += b->usedRate();
  double rest = pool - std::accumulate(shares.begin(), shares.end(), 0.0);
  // Streams often use less than they were granted, so downloads may borrow 90% of what is really
  // unused. With a pool of 2500000, grants of 2125000 and a use of 1000000, the rest grows from
  // 375000 to 1350000. Without streams the rest is already the whole pool.
  if (pool - used > rest) rest = 0.9 * (pool - used);
  // Each download gets an equal part, but never less than kDownloadFloor, even if the floors
  // together exceed the rest.
  double each = std::max(rest / double(downloads.size()), kDownloadFloor);
  for (TokenBucket* b : downloads) b->setRate(each);
}

WrappedWriter Bandwidth::wrap(http::ResponseWriter& w, http::Request& r, std::shared_ptr<PlaySession> s) {
  if (!s) return WrappedWriter(w, nullptr);
  std::shared_ptr<TokenBucket> b;
  {
    // The usual case only reads the map, so a shared lock lets many requests pass at once.
    std::shared_lock lk(mu);
    // The thread's own copy: every media request of the session wraps its writer, on every thread.
    if (auto it = buckets.find(s->id); it != buckets.end()) b = base::threadCopy(it->second);
  }
  if (!b) {
    // Reached when the session has no bucket yet. bucket() looks again under the exclusive lock,
    // so two first requests racing here end up with the same one.
    std::lock_guard lk(mu);
    b = bucket(s->id);
  }
  // The writer shares ownership of bucket and session, so both last until the response is done
  // even if the session leaves the map meanwhile.
  return WrappedWriter(w, std::make_unique<ThrottledWriter>(w, r.ctx, std::move(b), std::move(s)));
}

// ---- The status view ----------------------------------------------------------------------------

namespace bandwidth_detail {

// A session as copied under the lock, so that status can query the database and build its JSON
// without holding up the writers.
struct Seen {
  std::shared_ptr<PlaySession> s;
  std::shared_ptr<TokenBucket> b;
  std::vector<int32_t> history;
};

// The ids go in as one JSON array expanded by json_each, so the statement has a single parameter
// for any number of users. Ids without a row are simply absent from the map.
std::map<int64_t, std::string> userLabels(App& app, const std::vector<int64_t>& users) {
  if (users.empty() || !app.db) return {};
  return db::queryMap<int64_t, std::string>(
      *app.db,
      fmt::format("SELECT u.id, {} FROM users u LEFT JOIN users o ON o.id = u.parent_id "
                  "WHERE u.id IN (SELECT value FROM json_each(?))",
                  kAccountProfileLabel),
      db::jsonString(users));
}

std::map<int64_t, double> durations(App& app, const std::vector<int64_t>& media) {
  if (media.empty() || !app.db) return {};
  return db::queryMap<int64_t, double>(
      *app.db, "SELECT id, COALESCE(duration, 0) FROM media WHERE id IN (SELECT value FROM json_each(?))",
      db::jsonString(media));
}

template <class M>
auto valueOr(const M& m, int64_t k, typename M::mapped_type def = {}) {
  auto it = m.find(k);
  return it == m.end() ? def : it->second;
}

}  // namespace bandwidth_detail

// Works in two stages: it copies sessions, buckets and histories under mu, then looks up labels
// and builds the records unlocked. Counters are read in the second stage, so they can be slightly
// newer than the list itself.
nlohmann::ordered_json Bandwidth::status() {
  using namespace bandwidth_detail;
  int64_t kbps = 0;
  std::vector<Seen> shown;
  {
    std::lock_guard lk(mu);
    kbps = budget;
    for (auto& s : sessionsWithin(a, true)) {
      auto it = buckets.find(s->id);
      // A session that sent nothing yet gets no bucket kept for it.
      auto b = it != buckets.end() ? it->second : newTokenBucket(*a.clock);
      auto h = hist.find(s->id);
      shown.push_back({s, std::move(b), h == hist.end() ? std::vector<int32_t>() : h->second});
    }
  }
  // Sets drop duplicates, as several sessions can belong to one user or play one media.
  std::set<int64_t> userSet, mediaSet;
  for (auto& v : shown) {
    userSet.insert(v.s->user);
    mediaSet.insert(v.s->media);
  }
  std::vector<int64_t> users(userSet.begin(), userSet.end()), media(mediaSet.begin(), mediaSet.end());
  auto labels = userLabels(a, users);
  auto lengths = durations(a, media);
  auto titles = mediaTitles(a, media);
  auto versions = mediaVersions(a, media);

  double used = 0;
  std::map<std::string, double> byUser;
  std::vector<std::pair<base::SysTime, nlohmann::ordered_json>> records;
  for (auto& v : shown) {
    const PlaySession& s = *v.s;
    double k = kbpsOf(v.b->usedRate());
    std::string user = valueOr(labels, s.user);
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["user"] = user;
    j["kind"] = s.kind;
    j["media"] = s.media;
    j["title"] = valueOr(titles, s.media);
    if (auto it = versions.find(s.media); it != versions.end()) j["version"] = it->second;
    j["kbps"] = k;
    j["limit_kbps"] = kbpsOf(v.b->rate());
    j["cap_kbps"] = s.capKbps;
    if (s.local.load()) j["local"] = true;
    j["started"] = base::unixSeconds(s.started);
    j["bytes"] = s.bytes.load();
    if (!s.agent.empty()) j["agent"] = s.agent;
    if (!s.device.empty()) j["device"] = s.device;
    j["history"] = v.history;
    if (auto [known, at] = s.playhead(); known) j["position"] = at;
    if (double d = valueOr(lengths, s.media, 0.0); d != 0) j["duration"] = d;
    if (s.isPaused()) j["paused"] = true;
    if (double w = s.waitingFor(); w != 0) j["waiting"] = w;
    auto [served, buffer] = s.servedTop(3);
    if (buffer != 0) j["buffer"] = buffer;
    if (!served.empty()) j["served"] = served;
    PlayedView p = s.played();
    if (p.shown != 0) j["shown"] = p.shown;
    if (p.sound) j["sound"] = *p.sound;
    j["cuts"] = p.cuts;
    j["cut_s"] = p.cutS;
    j["watched"] = p.watched;
    if (!p.drive.empty()) j["drive"] = p.drive;
    used += k;
    // Sessions whose user has no label are added up under "?", while their own record keeps the
    // empty name.
    byUser[user.empty() ? "?" : user] += k;
    records.emplace_back(s.started, std::move(j));
  }
  // Oldest session first; the start time is kept beside each record so that the sort need not read
  // the JSON.
  std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  nlohmann::ordered_json out;
  out["budget_kbps"] = kbps;
  out["used_kbps"] = used;
  out["sessions"] = nlohmann::ordered_json::array();
  for (auto& [at, j] : records) out["sessions"].push_back(std::move(j));
  out["by_user"] = nlohmann::ordered_json::object();
  for (auto& [u, k] : byUser) out["by_user"][u] = k;
  out["recent"] = nlohmann::ordered_json::array();
  for (const Play& p : recentPlays(a)) out["recent"].push_back(p);
  return out;
}

// ---- Measuring the upload -------------------------------------------------------------------

namespace bandwidth_detail {

constexpr size_t kMeasureBuffer = 262144;
constexpr int64_t kMeasureBytes = 25165824;  // 96 buffers

// The body of a measurement: one buffer of random bytes (so that nothing compresses it),
// handed out again and again until the whole length has gone.
class MeasureBody {
 public:
  MeasureBody() : buf_(base::secureRandom(kMeasureBuffer)) {}
  // Copies up to the end of the buffer at most, then starts again at its beginning: with 262000
  // bytes sent and room for 1000, it gives 144. A return of 0 ends the body, after the full length
  // or at once if the random buffer was not filled.
  size_t read(char* out, size_t max) {
    if (sent_ >= kMeasureBytes || buf_.size() != kMeasureBuffer) return 0;
    size_t at = size_t(sent_ % int64_t(kMeasureBuffer));
    size_t n = std::min({max, kMeasureBuffer - at, size_t(kMeasureBytes - sent_)});
    std::memcpy(out, buf_.data() + at, n);
    sent_ += int64_t(n);
    return n;
  }

 private:
  std::string buf_;
  int64_t sent_ = 0;
};

}  // namespace bandwidth_detail

// Times one POST of kMeasureBytes and gives kilobits per second: 10 seconds yield 20132. The time
// covers the whole request, connection and answer included, so the result is a little below the
// line's raw speed.
base::Result<int64_t> measureUpload(const base::Context& ctx, const std::string& url, base::Clock& clock,
                                    base::Duration limit) {
  using namespace bandwidth_detail;
  auto [within, cancel] = base::withTimeout(ctx, limit);
  // Shared because the callback may be copied: every copy must continue from the same position for
  // the body to match the declared length.
  auto body = std::make_shared<MeasureBody>();
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/octet-stream"};
  req.bodyLength = kMeasureBytes;
  req.bodySource = [body](char* out, size_t max) { return body->read(out, max); };
  req.timeout = limit;
  req.ctx = within;
  req.maxBody = 1 << 20;
  req.discardBody = true;
  auto began = clock.mono();
  auto resp = base::httpDo(req);
  auto elapsed = clock.mono() - began;
  cancel();
  if (!resp) return base::fail(base::Error::wrap("measurement failed", resp.error()));
  // An error answer may come before the whole body was taken, so its time says nothing about the
  // speed.
  if (resp->status >= 400) return base::failf(base::ErrorKind::IO, "measurement failed: HTTP {}", resp->status);
  double secs = std::chrono::duration<double>(elapsed).count();
  // A clock that did not advance would otherwise cause a division by zero.
  if (secs <= 0) secs = 1e-9;
  return int64_t(double(kMeasureBytes) * 8 / secs / 1000);
}

// A missing or empty variable selects the public service. Trailing slashes are removed so that the
// appended path does not begin with a double one.
std::string speedTestURL() {
  const char* base = std::getenv("BRINDEL_SPEEDTEST_BASE");
  std::string b = base && *base ? base : "https://speed.cloudflare.com";
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/__up";
}

// ---- Routes -----------------------------------------------------------------------------------

namespace bandwidth_detail {

// Any non-empty value counts, so "0" turns it on as well.
bool testing() {
  const char* v = std::getenv("BRINDEL_TEST");
  return v && *v;
}

base::Result<base::Json> saveSettings(App& app, const BandwidthSettings& s) {
  if (auto r = db::setSetting(*app.db, "bandwidth", s); !r) return base::fail(r.error());
  return base::Json(s);
}

}  // namespace bandwidth_detail

// The handlers keep a plain pointer to the App, which must outlive the mux.
void apiBandwidth(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/bandwidth", [a](http::Request&) -> base::Result<base::Json> {
    base::Json out = a->bw->status();
    out["settings"] = bandwidthSettings(*a);
    return out;
  });
  adminRoute(mux, "PUT /api/admin/bandwidth", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto kbps = http::memberOf<int64_t>(*body, "upload_kbps", "a whole number");
    if (!kbps) return base::fail(kbps.error());
    // Starts from the saved settings so that storing a new budget keeps the last measurement. An
    // absent or negative number becomes 0, which lifts the limit.
    BandwidthSettings s = bandwidthSettings(*a);
    s.upload_kbps = std::max<int64_t>(kbps->value_or(0), 0);
    auto saved = bandwidth_detail::saveSettings(*a, s);
    if (!saved) return saved;
    // Must follow the save, because reload takes the budget from the database; it also applies it
    // at once instead of at the next round.
    a->bw->reload();
    return saved;
  });
  adminRoute(mux, "POST /api/admin/bandwidth/measure", [a](http::Request& r) -> base::Result<base::Json> {
    // Only a test run may point the measurement elsewhere: otherwise any administrator's
    // session could make the server send 24 MiB to an address of its choosing.
    std::string target = speedTestURL();
    if (auto u = r.query("url"); u && !u->empty() && bandwidth_detail::testing()) target = *u;
    auto kbps = measureUpload(r.ctx, target, *a->clock);
    if (!kbps) return base::fail(http::errStatus(502, kbps.error().message()));
    // Read after the measurement, which can take a while, so a budget changed in the meantime is
    // not overwritten. The result is only recorded: the budget itself stays as set, and no reload
    // is needed.
    BandwidthSettings s = bandwidthSettings(*a);
    s.measured_kbps = *kbps;
    s.measured_at = base::unixSeconds(a->clock->now());
    auto saved = bandwidth_detail::saveSettings(*a, s);
    if (!saved) return saved;
    console::infof("Upload bandwidth measured: {:.1f} Mb/s", double(*kbps) / 1000);
    return saved;
  });
}

}  // namespace brindel::server
