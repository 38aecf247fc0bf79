/*
 * Collects how the interface is used, and short figures of each playback, and sends both in
 * batches to the maker's service while the setting is on. Posts from browsers and reports from
 * play sessions gather in UsageState under one lock, with texts kept once in a table and referred
 * to by number. usageSendIn takes what has gathered, adds facts about the server, encodes the
 * batch and posts it; a batch that fails waits for one more try. Users appear as numbers derived
 * with a salt from the settings. Switching off stores the setting first and then drops everything
 * gathered.
 */
#include "server/admin/usage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/httpclient.h"
#include "base/jsonfields.h"
#include "connect/naming.h"
#include "console/console.h"
#include "db/settings.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/origin.h"
#include "server/accounts/passwords.h"
#include "server/accounts/users.h"
#include "server/admin/detail/usage.h"
#include "server/admin/install.h"
#include "server/admin/routes.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/pipeline/superseded.h"
#include "server/playback/playercaps.h"
#include "server/playback/plan.h"
#include "server/playback/plays.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr std::string_view kKey = "usage";
// How the log lines name the maker's usage service.
constexpr std::string_view kServiceName = "Brindel's usage service";

// A count or measure as a u32: negative and not-a-number as 0, too large as the largest.
uint32_t u32(double v) {
  // Written as a negation because every comparison with not-a-number is false. The tests also
  // matter for the cast, which is undefined for a double outside the target's range. 2.9 becomes
  // 2.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// One table serves both directions, so a member added here is written and read alike.
constexpr base::Fields kUsageConf{
    base::field("on", &UsageConf::on),
    base::field("id", &UsageConf::id),
    base::field("salt", &UsageConf::salt)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const UsageConf& c) { kUsageConf.write(j, c); }

void from_json(const nlohmann::ordered_json& j, UsageConf& c) {
  // Resets first, so that members missing from the JSON get their defaults and not what c held
  // before.
  c = UsageConf{};
  kUsageConf.read(j, c);
}

UsageState& usageOf(App& app) { return *app.usage; }

UsageConf usageSettings(App& app) {
  UsageState& st = usageOf(app);
  if (auto c = st.conf.load()) return *c;
  // Two first readers may both read the setting, with the same result.
  UsageConf c;
  base::Json j;
  // Without a database, a stored setting or an object in it, the defaults are used, and they are
  // cached too. After this the database is not read again, so a change must go through
  // switchUsage, which replaces the cached copy.
  if (app.db && db::getSetting(*app.db, kKey, j) && j.is_object()) from_json(j, c);
  st.conf.store(std::make_shared<const UsageConf>(c));
  return c;
}

uint32_t usageUser(const UsageConf& c, int64_t user) {
  char le[8];
  // Lays the id out in a fixed byte order, so the result does not depend on the machine: 258
  // becomes 02 01 and six zeros. The first four bytes of the keyed hash are the user's number,
  // which stays the same as long as the salt does.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((static_cast<uint64_t>(user) >> (8 * i)) & 0xFF);
  const base::Sha256Sum mac = base::hmacSHA256(c.salt, std::string_view(le, sizeof le));
  return uint32_t(mac[0]) | uint32_t(mac[1]) << 8 | uint32_t(mac[2]) << 16 | uint32_t(mac[3]) << 24;
}

uint8_t usageRole(const User& u) {
  // The admin role is tested first, so an admin with the kids or junior mark still gives 1.
  if (u.role == "admin") return 1;
  if (u.kids || u.junior) return 3;
  return 2;
}

uint32_t usageCan(const ClientCaps& caps) {
  auto holds = [&](std::string_view kind) {
    return caps.hdrTypes && std::find(caps.hdrTypes->begin(), caps.hdrTypes->end(), kind) != caps.hdrTypes->end();
  };
  uint32_t can = 0;
  if (caps.takesVideo("avc1")) can |= 1;
  if (caps.takesVideo("hvc1")) can |= 2;
  if (caps.takesVideo("av01")) can |= 4;
  // A client that reports HDR without a list of types counts for HDR10 and HLG, but Dolby Vision
  // must be named. With avc1, hvc1 and such HDR the sum is 1 + 2 + 8 + 16 = 27.
  if (caps.hdr && (!caps.hdrTypes || holds("HDR10"))) can |= 8;
  if (caps.hdr && (!caps.hdrTypes || holds("HLG"))) can |= 16;
  if (caps.hdr && holds("Dolby Vision")) can |= 32;
  if (caps.takesAudio("ec-3")) can |= 64;
  if (caps.surround) can |= 128;
  if (caps.pass) can |= 256;
  return can;
}

// ---- Gathering ---------------------------------------------------------------------------------

std::string_view cutText(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  // Back to the start of the character that the cut would split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

usage::Ref UsageTable::enter(std::string_view text) {
  // Cut before the lookup, so texts that differ only past the limit share one entry. The table has
  // no lock of its own: UsageState calls this while holding mu.
  text = cutText(text, kUsageTextBytes);
  if (text.empty()) return 0;
  if (auto it = idx.find(text); it != idx.end()) return it->second;
  list.emplace_back(text);
  // Numbers start at 1, as the size is taken after the text was added; 0 is left to mean no text.
  const auto ref = static_cast<usage::Ref>(list.size());
  idx.emplace(std::string(text), ref);
  return ref;
}

std::optional<UsagePost> readUsagePost(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  UsagePost p;
  // A member of another type makes the body one that does not decode; null is absent.
  auto read = [&](const char* key, auto& field) {
    const base::Json* v = base::findMember(*j, key);
    return !v || v->is_null() || base::readValue(*v, field);
  };
  if (!read("t", p.t) || !read("a", p.a) || !read("d", p.d) || !read("p", p.p) || !read("l", p.l) ||
      !read("s", p.s) || !read("e", p.e))
    return std::nullopt;
  // e is a flat list with six numbers per event: 12 numbers are two events, while 13 make the
  // whole post invalid.
  if (p.e.size() % 6 != 0) return std::nullopt;
  return p;
}

bool UsageState::add(const UsagePost& post, const UsagePoster& who, base::SysTime now) {
  const size_t n = post.e.size() / 6;
  std::lock_guard lk(mu);
  // Tested before anything changes, so a post is taken whole or not at all. All its texts and the
  // language count as new here, though some may be in the table already.
  if (events + n > kUsageEvents || strings.list.size() + post.s.size() + 1 > kUsageTexts) return false;
  // The place is part of the key, so a tab that moves between the local network and outside starts
  // another session.
  const UsageTab key{who.user, post.t, who.where};
  auto it = tabs.find(key);
  if (it == tabs.end()) {
    if (list.size() >= kUsageSessions) return false;
    // a is the age in milliseconds: 90000 puts the start 90 seconds before now, and a negative age
    // counts as 0.
    const int64_t start = base::unixSeconds(now) - std::max<int64_t>(post.a, 0) / 1000;
    list.push_back(usage::Session{.user = who.user,
                                  .tab = post.t,
                                  .start = start,
                                  .device = post.d,
                                  .app = post.p,
                                  .role = who.role,
                                  .where = who.where,
                                  .lang = strings.enter(post.l)});
    // Keeps the position in list rather than a pointer, which would break when list grows.
    it = tabs.emplace(key, list.size() - 1).first;
  }
  std::vector<usage::Ref> refs;
  refs.reserve(post.s.size());
  // Translates the post's own positions into the shared table: if its second text already has
  // number 7, an event that names position 2 is stored with 7.
  for (const std::string& s : post.s) refs.push_back(strings.enter(s));
  // A position of 0 or past the end of s names no text.
  auto ref = [&](uint32_t pos) { return pos >= 1 && pos <= refs.size() ? refs[pos - 1] : 0; };
  usage::Session& session = list[it->second];
  for (size_t i = 0; i < n; ++i) {
    const uint32_t* e = post.e.data() + 6 * i;
    session.events.push_back(usage::Event{.dt = std::min<uint32_t>(e[0], 864000),
                                          .kind = static_cast<uint8_t>(e[1] & 0xFF),
                                          .page = ref(e[2]),
                                          .ctl = ref(e[3]),
                                          .ctx = ref(e[4]),
                                          .val = ref(e[5])});
  }
  events += n;
  return true;
}

void UsageState::putPlay(int64_t session, UsagePlaying rec) {
  std::lock_guard lk(mu);
  // A play that has gone out is not gathered again by a late report, as long as its mark in sent
  // is kept. Otherwise the new record replaces the session's earlier one.
  if (sent.contains(session)) return;
  plays[session] = std::move(rec);
}

std::optional<usage::Batch> UsageState::take(bool final, base::SysTime now, const std::string& version) {
  std::lock_guard lk(mu);
  usage::Batch b;
  b.version = version;
  b.sessions = std::move(list);
  for (auto it = plays.begin(); it != plays.end() && b.plays.size() < kUsagePlays;) {
    const UsagePlaying& p = it->second;
    // Unless this is the final batch, a play that has not ended stays until its last report is
    // older than kUsageQuiet. Plays beyond kUsagePlays also stay for the next call.
    if (!final && !p.ended && now - p.last <= kUsageQuiet) {
      ++it;
      continue;
    }
    usage::Play play = p.play;
    // The codec joins the same text table as the sessions, so this must happen before the table is
    // moved into the batch below.
    play.codec = strings.enter(p.codec);
    b.plays.push_back(play);
    sent[it->first] = now;
    it = plays.erase(it);
  }
  std::erase_if(sent, [&](const auto& e) { return now - e.second > kUsageSentFor; });
  b.strings = std::move(strings.list);
  strings = UsageTable{};
  // The tabs hold positions in the list that was just moved away, so they must go with it. The
  // next post of an open tab begins a new session entry.
  tabs.clear();
  list.clear();
  events = 0;
  if (b.sessions.empty() && b.plays.empty()) return std::nullopt;
  return b;
}

void UsageState::drop() {
  std::lock_guard lk(mu);
  strings = UsageTable{};
  tabs.clear();
  list.clear();
  events = 0;
  plays.clear();
  sent.clear();
  waiting.reset();
}

std::optional<std::string> UsageState::takeWaiting() {
  std::lock_guard lk(mu);
  auto w = std::move(waiting);
  // Moving out of an optional leaves it holding an emptied string, so it must be reset to count as
  // having no batch.
  waiting.reset();
  return w;
}

void UsageState::setWaiting(std::string bytes) {
  std::lock_guard lk(mu);
  waiting = std::move(bytes);
}

UsageState::Counts UsageState::count() const {
  std::lock_guard lk(mu);
  return {list.size(), events, plays.size(), sent.size(), waiting.has_value()};
}

// ---- Plays -------------------------------------------------------------------------------------

namespace {

// Direct, Best and the codec of the played height from the session's plan.
void fromPlan(const PlayPlan& plan, UsagePlaying& rec) {
  usage::Play& p = rec.play;
  p.direct = plan.direct ? 1 : 0;
  const StemRow* atHeight = nullptr;
  for (const StemRow& v : plan.videos) {
    p.best = std::max(p.best, u32(v.H));
    // Needs p.height to be set before the call. When no video matches it, the first one of the
    // plan gives the codec.
    if (p.height != 0 && u32(v.H) == p.height) atHeight = &v;
  }
  if (!atHeight && !plan.videos.empty()) atHeight = &plan.videos.front();
  if (atHeight) rec.codec = codecFamily(atHeight->codec);
}

}  // namespace

// Builds the whole record anew from the session at each report; putPlay then replaces the former
// one, so nothing is added up across reports.
void usagePlay(App& app, const PlaySession& s, const User& u, const UsageReport& r) {
  const UsageConf conf = usageSettings(app);
  if (!conf.on) return;
  const PlayedView seen = s.played();
  const auto [top, buffer] = s.servedTop(1);
  (void)buffer;
  UsagePlaying rec;
  usage::Play& p = rec.play;
  p.user = usageUser(conf, u.id);
  p.start = base::unixSeconds(s.started);
  // Clamped before the narrowing cast, so 300 becomes 255 and does not wrap to 44.
  p.device = static_cast<uint8_t>(std::clamp(r.device, 0, 255));
  p.app = static_cast<uint8_t>(std::clamp(r.app, 0, 255));
  p.role = usageRole(u);
  p.where = s.local.load() ? 1 : 2;
  p.drive = seen.drive == "cautious" ? 1 : seen.drive == "aggressive" ? 2 : 0;
  p.watched = u32(seen.watched);
  p.cuts = u32(seen.cuts);
  p.cutTenths = u32(10 * seen.cutS);
  p.link = u32(static_cast<double>(r.link));
  p.first = u32(static_cast<double>(r.first));
  p.rtt = u32(static_cast<double>(r.rtt));
  // Bytes to kilobits, divided by the seconds watched: 45000000 bytes over 60 seconds give 6000.
  // Nothing watched leaves 0.
  if (seen.watched > 0) p.kbps = u32(8.0 * static_cast<double>(s.bytes.load()) / 1000.0 / seen.watched);
  if (!top.empty()) {
    p.height = u32(top.front().height);
    p.share = u32(100 * top.front().share);
  }
  if (s.caps) {
    p.screen = u32(s.caps->maxHeight);
    p.can = usageCan(*s.caps);
  }
  // The offered plan goes before the other one. This must follow the height above, which fromPlan
  // uses to find the codec.
  std::shared_ptr<const PlayPlan> plan = s.offered.load();
  if (!plan) plan = s.plan.load();
  if (plan) fromPlan(*plan, rec);
  rec.ended = r.ended;
  rec.last = app.clock->now();
  usageOf(app).putPlay(s.id, std::move(rec));
}

// ---- Sending -----------------------------------------------------------------------------------

base::Result<void> sendUsage(const base::Context& ctx, base::Duration timeout, const std::string& id,
                             const std::string& bytes) {
  base::HttpRequest req;
  req.method = "POST";
  req.url = connect::apiBase() + "/v1/usage";
  req.headers = {"Content-Type: application/octet-stream", "Brindel-Usage-Server: " + id};
  req.body = bytes;
  req.timeout = timeout;
  req.ctx = ctx;
  req.discardBody = true;
  auto r = base::httpDo(req);
  if (!r) return base::fail(r.error());
  // Only these answers count as failures worth another try. Other refusals, such as 400, count as
  // sent, so the same bytes are not posted again.
  if (r->status == 429 || r->status >= 500)
    return base::fail(base::ErrorKind::Later, fmt::format("the service answered {}", r->statusText));
  return {};
}

namespace {

bool sendLogged(const base::Context& ctx, base::Duration timeout, const std::string& id, const std::string& bytes) {
  auto r = sendUsage(ctx, timeout, id, bytes);
  if (!r)
    console::debugf("The usage of the interface could not be sent to {} ({} bytes): {}", kServiceName, bytes.size(),
                    r.error().message());
  return r.has_value();
}

}  // namespace

void usageSendIn(App& app, const base::Context& ctx, base::Duration timeout, bool final) {
  const UsageConf conf = usageSettings(app);
  if (!conf.on) return;
  UsageState& st = usageOf(app);
  std::optional<std::string> fresh;
  if (auto b = st.take(final, app.clock->now(), versionText())) {
    // The facts are new entries of the table even when a text is there already.
    for (std::string& f : usageFacts(app)) {
      // Appended directly, without UsageTable::enter, so each fact has its own number: the size of
      // the list after it was added.
      b->strings.push_back(std::move(f));
      b->facts.push_back(static_cast<usage::Ref>(b->strings.size()));
    }
    fresh = usage::encode(*b);
  }
  const std::optional<std::string> waiting = st.takeWaiting();
  if (!fresh && !waiting) return;
  // Both sends share this one deadline, so together they stay within the timeout.
  auto [deadline, cancel] = base::withTimeout(ctx, timeout);
  // A waiting batch is tried for the second time: failing, it is dropped.
  if (waiting) (void)sendLogged(deadline, timeout, conf.id, *waiting);
  // The setting is read again because it may have been switched off during the send, and drop has
  // then already cleared the waiting batch.
  if (fresh && !sendLogged(deadline, timeout, conf.id, *fresh) && usageSettings(app).on) st.setWaiting(*fresh);
  cancel();
}

// ---- Routes ------------------------------------------------------------------------------------

base::Result<UsageConf> switchUsage(App& app, bool on) {
  UsageConf c = usageSettings(app);
  c.on = on;
  // Made at the first switch and kept through off and on, so the server's id and its users'
  // numbers stay the same.
  if (c.id.empty()) {
    c.id = base::randomHex(16);
    c.salt = randToken(32);
  }
  // Saved before the cached copy changes: if saving fails, the old setting remains in force and
  // nothing is dropped.
  if (auto w = db::setSetting(*app.db, kKey, c); !w) return base::fail(w.error());
  UsageState& st = usageOf(app);
  st.conf.store(std::make_shared<const UsageConf>(c));
  if (!on) st.drop();
  console::infof("Sending how the interface is used to {}: {}", kServiceName, on ? "on" : "off");
  return c;
}

namespace {

void postUsage(App& app, http::ResponseWriter& w, http::Request& r) {
  // The answer is 204 whether the post was taken, malformed, too much or sent while the setting is
  // off, so the page has nothing to handle.
  auto answer = [&w] { w.writeHeader(204); };
  const UsageConf conf = usageSettings(app);
  if (!conf.on) return answer();
  auto body = r.readAll(262144);
  if (!body) return answer();
  const std::optional<UsagePost> post = readUsagePost(*body);
  const auto u = currentUser(r);
  if (!post || !u) return answer();
  // User, role and place come from the sign-in and the connection, not from what the post claims.
  const UsagePoster who{.user = usageUser(conf, u->id),
                        .role = usageRole(*u),
                        .where = static_cast<uint8_t>(http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own) ? 1 : 2)};
  (void)usageOf(app).add(*post, who, app.clock->now());
  answer();
}

}  // namespace

void apiUsage(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "GET /api/admin/usage",
             [a](http::Request&) -> base::Result<base::Json> { return base::Json{{"on", usageSettings(*a).on}}; });
  adminRoute(mux, "PUT /api/admin/usage", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto on = http::memberOf<bool>(*body, "on", "true or false");
    if (!on) return base::fail(on.error());
    // A body without "on" switches the sending off.
    auto c = switchUsage(*a, on->value_or(false));
    if (!c) return base::fail(c.error());
    return base::Json{{"on", c->on}};
  });
  // Open to every signed-in user, unlike the two routes above, which are for admins.
  mux.route("POST /api/usage", requireUser([a](http::ResponseWriter& w, http::Request& r) { postUsage(*a, w, r); }));
}

}  // namespace brindel::server
