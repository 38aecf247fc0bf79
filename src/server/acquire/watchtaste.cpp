/*
 * Lets rules by taste pick titles near to what their profiles have watched. watchTaste drives a
 * run: seedsOfRun draws seed works per profile, refsOf turns them into one request for all rules,
 * askNear fetches the near titles, and tasteRule lets each profile of a rule take at most one. The
 * answer names a seed by its position in the request, so the positions from refsOf must go with
 * that same answer. Both the seeds and the options are picked by drawn, from the one random
 * generator the caller passes in.
 */
#include "server/acquire/detail/watchtaste.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/url.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/accounts/users.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/seams.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "server/ident/mediadbsync.h"
#include "server/ident/metasettings.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace {


// "documentary" stands in both lists, so a type alone does not tell the kind.
constexpr std::array<std::string_view, 3> kFilmTypes = {"film", "tv_film", "documentary"};
constexpr std::array<std::string_view, 3> kSeriesTypes = {"series", "miniseries", "documentary"};

// A draw's keys in blocks of this many consecutive keys, each with the sum of its weights left.
constexpr size_t kDrawBlock = 64;

// Watched this long (seconds, as watchedWeights weighs them) makes a title a seed's candidate;
// an hour counts fully.
constexpr double kSeedFloor = 600;
constexpr double kSeedHour = 3600;
// Upper bounds on the two draws: seeds per profile and run, then options tried per profile and
// rule.
constexpr size_t kSeedsPerProfile = 8;
constexpr size_t kOptionsDrawn = 5;
constexpr double kLikeFloor = 0.8;

bool contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// One title of the answer, or none when it is passed over.
std::optional<NearTitle> nearTitleOf(const base::Json& v, size_t seeds) {
  NearTitle t;
  if (!v.is_object() || !base::readMember(v, "kind", t.kind) || (t.kind != "movie" && t.kind != "series"))
    return std::nullopt;
  // Kind and TMDB id are required, as together they identify the title. Type and year may be
  // missing here; optionsOf judges them later.
  if (!base::readMember(v, "tmdb", t.tmdb) || t.tmdb <= 0) return std::nullopt;
  (void)base::readMember(v, "type", t.type);
  (void)base::readMember(v, "year", t.year);
  if (const auto it = v.find("alike"); it != v.end() && it->is_array()) {
    for (const auto& a : *it) {
      NearAlike one;
      if (!a.is_object() || !base::readMember(a, "seed", one.seed) || !base::readMember(a, "like", one.like)) continue;
      // A position must point into the request: with 3 seeds sent, 0 to 2 are kept. Other entries
      // are dropped while the title itself stays.
      if (one.seed < 0 || static_cast<size_t>(one.seed) >= seeds) continue;
      t.alike.push_back(one);
    }
  }
  return t;
}

// Fails only when the answer as a whole has the wrong shape. A null list counts as no titles, and
// a single unusable title is left out without failing the rest.
base::Result<std::vector<NearTitle>> readNear(std::string_view body, size_t seeds) {
  auto j = base::parseJSON(body);
  if (!j) return base::fail(base::ErrorKind::Invalid, "the media-database service's answer does not decode: " +
                                                          j.error().message());
  const auto titles = j->is_object() ? j->find("titles") : j->end();
  if (!j->is_object() || titles == j->end() || !(titles->is_array() || titles->is_null()))
    return base::fail(base::ErrorKind::Invalid, "the media-database service's answer holds no list of titles");
  std::vector<NearTitle> out;
  if (titles->is_array())
    for (const auto& v : *titles)
      if (auto t = nearTitleOf(v, seeds)) out.push_back(std::move(*t));
  return out;
}

// The run's seeds: per profile the titles drawn, and all of them in the order drawn.
struct RunSeeds {
  // A profile whose draw came out empty still has an entry, which keeps it from being drawn again
  // for the next rule.
  std::map<int64_t, std::vector<int64_t>> of;  // user → seed works
  // May hold the same work more than once when profiles share a taste; refsOf removes the repeats.
  std::vector<int64_t> all;
  std::set<std::string> types;
};

// Candidates weigh their watched seconds over an hour, at most 1.
std::map<int64_t, double> candidates(const std::unordered_map<int64_t, double>& watched) {
  // 1800 seconds weigh 0.5, 7200 weigh 1 and 599 are left out. The ordered map matters: drawn
  // walks the keys in order, so the same generator state gives the same draw whatever the order of
  // the hash map.
  std::map<int64_t, double> out;
  for (const auto& [work, w] : watched)
    if (w >= kSeedFloor) out[work] = std::min(w / kSeedHour, 1.0);
  return out;
}

RunSeeds seedsOfRun(App& app, const std::vector<WatchRule>& rules, int64_t now, base::Pcg& random) {
  RunSeeds run;
  const auto& watched = acqSeams(app).tasteWatched;
  for (const auto& rule : rules) {
    for (const auto& kind : rule.kinds())
      for (std::string_view t : typesOfKind(kind)) run.types.emplace(t);
    for (int64_t user : whose(app, rule)) {
      // A profile named by several rules is drawn once, and all those rules work from the same
      // seeds.
      if (run.of.count(user)) continue;
      // A profile that cannot be read gets no entry, and tasteRule then finds no seeds for it.
      if (!getUser(app, user)) continue;
      std::vector<int64_t> drew;
      if (watched) drew = drawn(candidates(watched(app, user, now)), kSeedsPerProfile, random);
      run.all.insert(run.all.end(), drew.begin(), drew.end());
      run.of.emplace(user, std::move(drew));
    }
  }
  return run;
}

// The request's seeds (each seed work with a TMDB id once, in the order of first appearance)
// and each seed work's position among them.
std::pair<std::vector<NearRef>, std::map<int64_t, int64_t>> refsOf(App& app, const std::vector<int64_t>& seeds) {
  // The rows come in no promised order, so they are gathered by work first and the order is taken
  // from the seeds afterwards. Seeds {7, 3, 7, 9}, where 3 has no TMDB id, give the refs of 7 and
  // 9 with positions 7 → 0 and 9 → 1.
  std::map<int64_t, NearRef> found;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, kind, tmdb_id FROM works WHERE id IN (SELECT value FROM json_each(?)) "
                                "AND tmdb_id > 0 AND kind IN ('movie', 'series')",
                                db::jsonString(seeds))) {
    int64_t id = 0;
    NearRef ref;
    if (r.get(0, id) && r.get(1, ref.kind) && r.get(2, ref.tmdb)) found.emplace(id, std::move(ref));
  }
  std::vector<NearRef> refs;
  std::map<int64_t, int64_t> position;
  for (int64_t seed : seeds) {
    auto it = found.find(seed);
    if (it == found.end() || position.count(seed)) continue;
    // The position is the size before the push, so both lines must stay in this order.
    position.emplace(seed, static_cast<int64_t>(refs.size()));
    refs.push_back(it->second);
  }
  return {std::move(refs), std::move(position)};
}

using TitleKey = std::pair<std::string, int64_t>;

// The answer's titles the rule knows: in the library or asked for, or matched by the rule.
std::set<TitleKey> knownTo(App& app, const WatchRule& rule, const std::vector<NearTitle>& near) {
  std::vector<int64_t> ids;
  for (const auto& t : near) ids.push_back(t.tmdb);
  std::set<TitleKey> known;
  // The ids are matched without their kind, as a film and a series can have the same TMDB number.
  // The kind in the returned key tells them apart when optionsOf looks a title up.
  static const std::string sql =
      std::string("SELECT w.kind, w.tmdb_id FROM works w WHERE w.tmdb_id IN (SELECT value FROM json_each(?1)) AND ") +
      kInLibrary +
      " UNION SELECT kind, tmdb_id FROM watch_matches WHERE rule_id = ?2 "
      "AND tmdb_id IN (SELECT value FROM json_each(?1))";
  for (db::Rows& r : db::rowsOf(*app.db, sql, db::jsonString(ids), rule.id)) {
    TitleKey k;
    if (r.get(0, k.first) && r.get(1, k.second)) known.insert(std::move(k));
  }
  return known;
}

// The rule's profiles, the one it served longest ago first (by the latest wanted_at of its
// wanted matches for the profile, none counting as 0); ties keep their order.
std::vector<int64_t> servedLongestAgo(App& app, const WatchRule& rule) {
  // The order decides who is served when tasteRule stops at the cap before reaching every profile.
  // A profile with no wanted match yet counts as 0 and so comes ahead of those already served.
  std::vector<int64_t> users = whose(app, rule);
  const auto served = db::queryMap<int64_t, int64_t>(
      *app.db,
      "SELECT user_id, MAX(COALESCE(wanted_at, 0)) FROM watch_matches WHERE rule_id = ? AND state = 'wanted' "
      "AND user_id IS NOT NULL GROUP BY user_id",
      rule.id);
  const auto at = [&](int64_t u) {
    auto it = served.find(u);
    return it == served.end() ? int64_t{0} : it->second;
  };
  std::stable_sort(users.begin(), users.end(), [&](int64_t a, int64_t b) { return at(a) < at(b); });
  return users;
}

// The titles of the answer one profile may take for the rule.
std::vector<TasteOption> optionsOf(const WatchRule& rule, int64_t user, const std::vector<NearTitle>& near,
                                   const std::set<TitleKey>& known, const std::map<int64_t, int64_t>& seedAt) {
  const auto kinds = rule.kinds();
  std::vector<TasteOption> out;
  for (const auto& t : near) {
    if (known.count({t.kind, t.tmdb})) continue;
    if (std::find(kinds.begin(), kinds.end(), t.kind) == kinds.end()) continue;
    if (!contains(typesOfKind(t.kind), t.type)) continue;
    if (!rule.yearFits(t.year)) continue;
    // Only likeness to this profile's own seeds counts; the answer covers the seeds of all
    // profiles. On equal likes the first one listed stays.
    const NearAlike* best = nullptr;
    for (const auto& a : t.alike) {
      auto it = seedAt.find(a.seed);
      if (it == seedAt.end()) continue;
      if (!best || a.like > best->like) best = &a;
    }
    // Written as a negated comparison so that a like that is not a number is refused too.
    if (!best || !(best->like >= kLikeFloor)) continue;
    out.push_back({t.kind, t.tmdb, {user, seedAt.at(best->seed), best->like}});
  }
  return out;
}

// These states use up the profile's turn. After any other state tasteRule tries the next option
// drawn.
bool taken(std::string_view state) { return state == "proposed" || state == "wanted" || state == "waiting"; }

// One rule's turn: each of its profiles takes at most one of its options.
void tasteRule(const base::Context& ctx, App& app, meta::TMDB& tmdb, const std::string& lang, const WatchRule& rule,
               const std::vector<NearTitle>& near, const RunSeeds& seeds, const std::map<int64_t, int64_t>& position,
               base::Pcg& random) {
  // A working copy for this rule: it grows with each title taken, so two profiles do not get the
  // same one.
  std::set<TitleKey> known = knownTo(app, rule, near);
  for (int64_t user : servedLongestAgo(app, rule)) {
    if (ctx.done()) return;
    // Asked again before each profile, since the title the previous one took may have reached the
    // cap.
    if (rule.mode == "auto" && !watchUnderCap(app, "movie", rule)) return;
    std::map<int64_t, int64_t> seedAt;  // position → seed work
    // Seeds that got no position, having no usable TMDB id, fall out here. A profile left without
    // any has no options and takes nothing.
    if (auto it = seeds.of.find(user); it != seeds.of.end())
      for (int64_t work : it->second)
        if (auto p = position.find(work); p != position.end()) seedAt.emplace(p->second, work);
    const auto options = optionsOf(rule, user, near, known, seedAt);
    std::map<int64_t, double> likes;
    // The keys are indexes into options, so what drawn returns leads straight back to the option.
    // A closer title has a better chance but is not certain to come first.
    for (size_t i = 0; i < options.size(); ++i) likes[static_cast<int64_t>(i)] = options[i].why.like;
    for (int64_t i : drawn(likes, kOptionsDrawn, random)) {
      const TasteOption& o = options[static_cast<size_t>(i)];
      auto f = facts(ctx, tmdb, o.kind, o.tmdb, lang);
      // A title whose facts cannot be fetched costs one of the drawn options, not the profile's
      // turn.
      if (!f) continue;
      const std::string state =
          watchTake(ctx, app, o.kind, *f, rule, WatchFind{"taste", "", o.why.user, o.why.seed, o.why.like});
      if (!taken(state)) continue;
      known.insert({o.kind, o.tmdb});
      break;
    }
  }
}

}  // namespace

// An unknown kind has no types, so nothing is asked for it and no title of it fits.
std::span<const std::string_view> typesOfKind(std::string_view kind) {
  if (kind == "movie") return kFilmTypes;
  if (kind == "series") return kSeriesTypes;
  return {};
}

// Draws up to n different keys, each with a chance in proportion to its weight among those left.
// The weights lie end to end and a random point picks the key: with weights 0.5, 1 and 0.25 and
// the number 0.6, the point is 1.05, past the first key's 0.5 and inside the second's. Block sums
// let the search step over 64 keys at a time.
std::vector<int64_t> drawn(const std::map<int64_t, double>& weights, size_t n, base::Pcg& random) {
  std::vector<int64_t> keys;
  std::vector<double> w;
  keys.reserve(weights.size());
  w.reserve(weights.size());
  for (const auto& [k, v] : weights) {
    keys.push_back(k);
    w.push_back(v);
  }
  const size_t count = keys.size();
  n = std::min(n, count);
  std::vector<int64_t> out;
  if (n == 0) return out;
  out.reserve(n);
  // Rounds up so that a partly filled block counts: 130 keys make 3 blocks, with 64, 64 and 2 keys
  // left.
  const size_t blocks = (count + kDrawBlock - 1) / kDrawBlock;
  std::vector<double> sums(blocks, 0);
  std::vector<size_t> left(blocks, 0);
  std::vector<char> gone(count, 0);
  const auto sumOf = [&](size_t b) {
    double s = 0;
    for (size_t i = b * kDrawBlock, end = std::min(count, i + kDrawBlock); i < end; ++i)
      if (!gone[i]) s += w[i];
    return s;
  };
  for (size_t b = 0; b < blocks; ++b) {
    sums[b] = sumOf(b);
    left[b] = std::min(count, (b + 1) * kDrawBlock) - b * kDrawBlock;
  }
  while (out.size() < n) {
    double total = 0;
    size_t lastBlock = 0;
    // Empty blocks are passed over by their count and not by their sum, since keys of weight 0 can
    // still be left in a block whose sum is 0.
    for (size_t b = 0; b < blocks; ++b)
      if (left[b]) {
        total += sums[b];
        lastBlock = b;
      }
    double x = random.unit() * total;
    size_t b = 0;
    for (;; ++b) {
      if (!left[b]) continue;
      // Rounding can leave x at or above the last sum. Stopping at the last block with keys left
      // keeps the index in range; there is one, because n is at most the number of keys.
      if (b == lastBlock || x < sums[b]) break;
      x -= sums[b];
    }
    // Within the block its last key left is never passed over: the block was chosen because
    // the number falls inside its sum.
    const size_t begin = b * kDrawBlock, end = std::min(count, begin + kDrawBlock);
    size_t lastKey = begin;
    for (size_t i = begin; i < end; ++i)
      if (!gone[i]) lastKey = i;
    size_t i = begin;
    for (;; ++i) {
      if (gone[i]) continue;
      if (i == lastKey || x < w[i]) break;
      x -= w[i];
    }
    out.push_back(keys[i]);
    gone[i] = 1;
    --left[b];
    // Summed afresh rather than reduced by the weight taken, so rounding errors do not build up
    // over the draws.
    sums[b] = sumOf(b);
  }
  return out;
}

// Sends the seeds in the given order, which is what the positions in the answer refer to. The
// address is checked before anything is sent, and any status but 200 is passed on as a 502 error.
base::Result<std::vector<NearTitle>> askNearAt(const base::Context& ctx, const std::string& base,
                                               const std::vector<NearRef>& seeds,
                                               const std::vector<std::string>& types) {
  const std::string url = base + "/v1/near";
  auto parsed = base::parseURL(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->hostname().empty())
    return base::fail(base::ErrorKind::Invalid,
                      "the media-database address " + base::quote(base) + " does not form a request address");
  base::Json list = base::Json::array();
  for (const auto& s : seeds) list.push_back(base::Json{{"kind", s.kind}, {"tmdb", s.tmdb}});
  base::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {"Content-Type: application/json"};
  req.body = base::dumpJSON(base::Json{{"seeds", std::move(list)}, {"types", types}});
  req.timeout = kMediadbTimeLimit;
  req.maxBody = kNearBodyCap;
  req.ctx = ctx;
  auto resp = base::httpDo(req);
  if (!resp) return base::fail(resp.error());
  if (resp->status != 200) {
    const auto home = base::parseURL(kMediadbPublic);
    return base::fail(http::errStatus(502, (home ? home->hostname() : std::string(kMediadbPublic)) + " answered " +
                                               resp->statusText));
  }
  // The number of seeds sent bounds the positions readNear accepts.
  return readNear(resp->body, seeds.size());
}

base::Result<std::vector<NearTitle>> askNear(const base::Context& ctx, const std::vector<NearRef>& seeds,
                                             const std::vector<std::string>& types) {
  return askNearAt(ctx, mediadbBase(), seeds, types);
}

// For "all" the profiles are read at each call, without those marked as kids. The order by id
// settles ties in servedLongestAgo.
std::vector<int64_t> whose(App& app, const WatchRule& rule) {
  if (rule.taste == "all") return db::queryCol<int64_t>(*app.db, "SELECT id FROM users WHERE kids = 0 ORDER BY id");
  return rule.profiles;
}

void watchTaste(const base::Context& ctx, App& app, base::Pcg& random) {
  std::vector<WatchRule> rules;
  for (auto& r : watchRules(app, true))
    if (r.byTaste()) rules.push_back(std::move(r));
  if (rules.empty()) return;
  const auto tmdb = tmdbOf(app).client();
  if (!tmdb) return;
  const int64_t now = jobNow(app);
  // Drawn for all rules before the request, so that one answer serves the whole run.
  const RunSeeds seeds = seedsOfRun(app, rules, now, random);
  const auto [refs, position] = refsOf(app, seeds.all);
  // With no seed to send there is nothing to compare against, and no request is made.
  if (refs.empty()) return;
  const std::string lang = watchLang(app);
  auto near = askNear(ctx, refs, std::vector<std::string>(seeds.types.begin(), seeds.types.end()));
  // A failed request ends the run with a warning; no rule has taken anything at this point.
  if (!near) {
    trackingLog().warnf("Watch by taste: nothing taken today, the media-database service failed: {}", near.error().message());
    return;
  }
  for (const auto& rule : rules) {
    if (ctx.done()) return;
    tasteRule(ctx, app, *tmdb, lang, rule, *near, seeds, position, random);
  }
}

}  // namespace brindel::server
