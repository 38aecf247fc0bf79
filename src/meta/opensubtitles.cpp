/*
 * Talks to the OpenSubtitles service: tests an account, searches for subtitles and fetches a file.
 * API calls go through request, which takes the address from base(), adds the headers and turns a
 * status of 300 or more into an error; status 0 means that no answer came. login stores the token,
 * its time and the host named by the service under mu_, and later requests read them there.
 * download signs in first if needed and asks once more after a refused token, while search sends
 * no token.
 */
#include "meta/opensubtitles.h"

#include <algorithm>
#include <cstdlib>

#include "base/httpclient.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "base/url.h"
#include "lang/lang.h"
#include "meta/jsonread.h"

namespace brindel::meta {

using base::Json;
using base::Result;
using jsonread::member;

namespace os_detail {

// Bounds for a JSON answer, 8 MiB, and for a subtitle file, 20 MiB.
constexpr size_t kMaxOSAnswer = size_t(8) << 20;
constexpr size_t kMaxFile = size_t(20) << 20;
// Age at which login fetches a new token without being forced to.
constexpr auto kTokenLife = std::chrono::hours(20);
// Stands for "no time" in both directions: to_json writes it for an empty reset and timeOf reads
// it back as none.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// An RFC 3339 time; none when missing or unreadable.
std::optional<base::SysTime> timeOf(const Json& j, const char* key) {
  std::string s;
  member(j, key, s);
  if (s.empty() || s == kZeroTime) return std::nullopt;
  auto t = base::parseRFC3339(s);
  if (!t) return std::nullopt;
  return t->at;
}

// The scheme and host of an address ("https://api.example.com" of ".../api/v1").
std::string_view origin(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  // The search starts behind "://", whose own slashes would otherwise end the host at once.
  size_t slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? url : url.substr(0, slash);
}

// The text a status line gives after the code ("Not Found" of "404 Not Found").
std::string statusWords(const base::HttpResponse& r) {
  std::string_view t = r.statusText;
  size_t sp = t.find(' ');
  if (sp == std::string_view::npos) return fmt::format("HTTP {}", r.status);
  return std::string(base::trimSpace(t.substr(sp + 1)));
}

}  // namespace os_detail

using namespace os_detail;

std::string openSubtitlesBase() {
  const char* v = std::getenv("BRINDEL_OPENSUBTITLES_BASE");
  // A variable that is set but empty counts as not set, and the public address is used.
  if (v && *v) return v;
  return std::string(kOpenSubtitlesPublic);
}

// ---- records -------------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Quota& q) {
  j = Json::object();
  j["allowed"] = q.allowed;
  j["remaining"] = q.remaining;
  j["reset"] = q.reset ? base::formatRFC3339({*q.reset, 0}) : std::string(kZeroTime);
}

void from_json(const nlohmann::ordered_json& j, Quota& q) {
  base::readMember(j, "allowed", q.allowed);
  base::readMember(j, "remaining", q.remaining);
  q.reset = timeOf(j, "reset");
}

namespace {
// Ties each JSON name to its member. to_json writes through this table alone, so a new member of
// SubResult stays out of the JSON until it gets a line here.
constexpr base::Fields kSubResult{
    base::field("file_id", &SubResult::fileID),
    base::field("file_name", &SubResult::fileName),
    base::field("language", &SubResult::language),
    base::field("release", &SubResult::release),
    base::field("downloads", &SubResult::downloads),
    base::field("hash_match", &SubResult::hashMatch),
    base::field("sdh", &SubResult::sdh),
    base::field("forced", &SubResult::forced),
    base::omitEmpty("fps", &SubResult::fps),
    base::omitEmpty("translated", &SubResult::translated),
    base::omitEmpty("trusted", &SubResult::trusted),
    base::omitEmpty("taken", &SubResult::taken)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const SubResult& r) { kSubResult.write(j, r); }

base::Error quotaReached(base::SysTime reset) {
  // The reset time travels as a typed detail of the error, so a caller can read it without parsing
  // the message.
  auto d = std::make_shared<ErrQuota>();
  d->reset = reset;
  return base::Error(base::ErrorKind::Busy, "OpenSubtitles download quota reached").with(std::move(d));
}

std::string osLang(std::string_view tag) {
  std::string t = base::toLower(tag);
  // The order of the tests matters: the exact Brazilian tag must be caught before the prefix "pt"
  // sends every other form to "pt-pt".
  if (t == "pt-br") return t;
  if (t.starts_with("pt")) return "pt-pt";
  // The traditional forms come first for the same reason: "zh-Hant-HK" gives "zh-tw", while "zh"
  // and "zh-SG" fall through to "zh-cn".
  if (t == "zh-tw" || t == "zh-hk" || t.starts_with("zh-hant")) return "zh-tw";
  if (t.starts_with("zh")) return "zh-cn";
  return lang::base(t);
}

std::string sortedQuery(const Params& values) {
  std::string out;
  for (const auto& [k, v] : values) {  // a std::map: keys in byte order
    if (!out.empty()) out += "&";
    // Names and values both go out in lower case. A search for season 2, episode 5 of show 1399
    // gives episode_number=5&parent_tmdb_id=1399&season_number=2.
    out += base::escapeQuery(base::toLower(k)) + "=" + base::escapeQuery(base::toLower(v));
  }
  return out;
}

// ---- the request routine -------------------------------------------------------------------------

std::string OpenSubtitles::base() const {
  // login may replace host_ from another thread, so it is read under the lock. While it is empty,
  // api is used as it stands.
  std::lock_guard lk(mu_);
  if (!host_.empty() && api.starts_with(origin(kOpenSubtitlesPublic))) return "https://" + host_ + "/api/v1";
  return api;
}

OpenSubtitles::Reply OpenSubtitles::request(const base::Context& ctx, const std::string& method,
                                            const std::string& path, const Params& query, bool withToken,
                                            const Json* body, Json* result) {
  base::HttpRequest req;
  req.method = method;
  const std::string shown = base() + path;
  req.url = query.empty() ? shown : shown + "?" + sortedQuery(query);
  req.shownURL = shown;
  req.headers.push_back("Api-Key: " + key);
  req.headers.push_back("User-Agent: " + agent);
  req.headers.push_back("Accept: application/json");
  if (body) {
    req.body = base::dumpJSON(*body);
    req.headers.push_back("Content-Type: application/json");
  }
  // The token is copied out under the lock and the lock is released before the network call, so a
  // slow answer does not hold up other threads. With no token stored the header is left out and
  // the service decides.
  if (withToken) {
    std::string token;
    {
      std::lock_guard lk(mu_);
      token = token_;
    }
    if (!token.empty()) req.headers.push_back("Authorization: Bearer " + token);
  }
  req.timeout = timeout;
  req.ctx = ctx;
  req.maxBody = kMaxOSAnswer;

  auto resp = base::httpDo(req);
  // Status 0 marks a failure of the transport, which download relies on to tell it from a refusal.
  if (!resp) return {0, resp.error()};
  Reply out{resp->status, std::nullopt};
  // An empty body is taken as JSON null, not as a parse error, so a success without content
  // passes.
  auto decoded = resp->body.empty() ? Result<Json>(Json()) : base::parseJSON(resp->body);
  if (resp->status < 300) {
    // A caller that passes no result only wants the status, so an unreadable body does not turn
    // its success into an error.
    if (result) {
      if (!decoded) {
        out.err = base::Error::wrap("OpenSubtitles " + path, decoded.error());
      } else {
        *result = std::move(*decoded);
      }
    }
    return out;
  }
  std::string msg;
  // The reason is looked for in "message", then in the first of "errors", and last in the status
  // line.
  if (decoded) {
    member(*decoded, "message", msg);
    if (msg.empty()) {
      std::vector<std::string> errors;
      member(*decoded, "errors", errors);
      if (!errors.empty()) msg = errors.front();
    }
    // The answer is handed over even with an error, because a refused download can still carry the
    // quota and its reset time.
    if (result) *result = *decoded;
  }
  if (msg.empty()) msg = statusWords(*resp);
  // A refused key or account stays recognisable to the checks whatever words the service chose.
  if (resp->status == 401 || resp->status == 403)
    out.err = base::Error::behind(fmt::format("OpenSubtitles {}: {}", path, msg), errKeyRejected(), base::ErrorKind::Denied);
  else
    out.err = base::Error(fmt::format("OpenSubtitles {}: {}", path, msg));
  return out;
}

// Gives an empty optional when no request was needed, either without an account or with a token
// still young enough, and a Quota after a real sign-in. With forced set, the age of the token is
// ignored.
Result<std::optional<Quota>> OpenSubtitles::login(const base::Context& ctx, bool forced) {
  if (user.empty()) return std::optional<Quota>();
  {
    // The lock covers only this test: request takes mu_ itself, so it must be free again before
    // the call below.
    std::lock_guard lk(mu_);
    bool fresh = !token_.empty() && clock->now() - at_ < kTokenLife;
    if (fresh && !forced) return std::optional<Quota>();
  }
  Json body = Json::object();
  body["username"] = user;
  body["password"] = pass;
  Json answer;
  auto r = request(ctx, "POST", "/login", {}, false, &body, &answer);
  if (r.err) return base::fail(*r.err);
  std::string token, host;
  member(answer, "token", token);
  member(answer, "base_url", host);
  // base() puts its own scheme and path around the host, so a scheme and one closing slash are cut
  // off here.
  if (host.starts_with("https://")) host.erase(0, 8);
  if (host.starts_with("http://")) host.erase(0, 7);
  if (host.ends_with("/")) host.pop_back();
  {
    // The three values change together, so a reader never sees a new token with an old host. If
    // the answer held no token, the empty one stored here makes the next login sign in again.
    std::lock_guard lk(mu_);
    token_ = std::move(token);
    at_ = clock->now();
    host_ = std::move(host);
  }
  Quota q;
  if (auto u = base::findMember(answer, "user")) {
    member(*u, "allowed_downloads", q.allowed);
    member(*u, "remaining_downloads", q.remaining);
  }
  return std::optional<Quota>(q);
}

// ---- operations ----------------------------------------------------------------------------------

Result<Quota> OpenSubtitles::check(const base::Context& ctx) {
  // Without an account only the API key can be tested, by a fixed search whose answer is not read.
  // The quota returned is therefore a constant one, not a figure from the service.
  if (user.empty()) {
    auto r = request(ctx, "GET", "/subtitles", {{"tmdb_id", "603"}}, false, nullptr, nullptr);
    if (r.err) return base::fail(*r.err);
    return Quota{5, -1, std::nullopt};
  }
  // Forced, so that the user name and password are really tried even while a stored token is
  // fresh.
  auto l = login(ctx, true);
  if (!l) return base::fail(l.error());
  Quota fromLogin = l->value_or(Quota{});
  Json answer;
  auto r = request(ctx, "GET", "/infos/user", {}, true, nullptr, &answer);
  // The sign-in has already proved the account, so a failure here falls back on the figures it
  // brought, which have no reset time.
  if (r.err) return fromLogin;
  Quota q;
  if (auto d = base::findMember(answer, "data")) {
    member(*d, "allowed_downloads", q.allowed);
    member(*d, "remaining_downloads", q.remaining);
    q.reset = timeOf(*d, "reset_time_utc");
  }
  return q;
}

Result<std::vector<SubResult>> OpenSubtitles::search(const base::Context& ctx, const SubQuery& sq) {
  Params q;
  if (!sq.movieHash.empty()) q["moviehash"] = sq.movieHash;
  if (sq.tmdb > 0) {
    // A film is asked for by its own id, an episode by the id of its show with season and episode
    // numbers. An episode of 0 or less means a film.
    if (sq.episode <= 0) {
      q["tmdb_id"] = std::to_string(sq.tmdb);
    } else {
      q["parent_tmdb_id"] = std::to_string(sq.tmdb);
      q["season_number"] = std::to_string(sq.season);
      q["episode_number"] = std::to_string(sq.episode);
    }
  }
  if (!sq.languages.empty()) {
    // Sorted in a copy, so the same languages in another order give the same request and the
    // caller's list stays as it was.
    auto langs = sq.languages;
    std::sort(langs.begin(), langs.end());
    q["languages"] = base::join(langs, ",");
  }
  Json answer;
  auto r = request(ctx, "GET", "/subtitles", q, false, nullptr, &answer);
  if (r.err) return base::fail(*r.err);

  std::vector<SubResult> out;
  const Json* data = base::findMember(answer, "data");
  if (data && data->is_array()) {
    for (const auto& entry : *data) {
      const Json* a = base::findMember(entry, "attributes");
      if (!a) continue;
      const Json* files = base::findMember(*a, "files");
      // A SubResult holds a single file id, so an entry with no file or with several is left out.
      if (!files || !files->is_array() || files->size() != 1) continue;
      SubResult s;
      member((*files)[0], "file_id", s.fileID);
      member((*files)[0], "file_name", s.fileName);
      member(*a, "language", s.language);
      member(*a, "release", s.release);
      member(*a, "fps", s.fps);
      member(*a, "download_count", s.downloads);
      member(*a, "moviehash_match", s.hashMatch);
      member(*a, "hearing_impaired", s.sdh);
      member(*a, "foreign_parts_only", s.forced);
      bool machine = false, ai = false;
      member(*a, "machine_translated", machine);
      member(*a, "ai_translated", ai);
      // One flag covers both kinds of machine work; the sort below places such results after the
      // others.
      s.translated = machine || ai;
      member(*a, "from_trusted", s.trusted);
      out.push_back(std::move(s));
    }
  }
  // A hash match outweighs everything, then a human translation, then the number of downloads: a
  // match with 10 downloads comes before a non-match with 50,000. Equal entries keep the order of
  // the service.
  std::stable_sort(out.begin(), out.end(), [](const SubResult& x, const SubResult& y) {
    if (x.hashMatch != y.hashMatch) return x.hashMatch;
    if (x.translated != y.translated) return !x.translated;
    return x.downloads > y.downloads;
  });
  return out;
}

Result<std::string> OpenSubtitles::download(const base::Context& ctx, int64_t fileID, std::optional<Quota>* quota) {
  // Cleared first, so a failed sign-in or a transport failure does not leave the caller with old
  // figures.
  if (quota) quota->reset();
  if (auto l = login(ctx, false); !l) return base::fail(l.error());

  Json body = Json::object();
  body["file_id"] = fileID;
  Json answer;
  auto ask = [&] {
    // Emptied before each try, since request leaves it alone when no readable answer comes; the
    // second try must not see the link or quota of the first.
    answer = Json();
    auto r = request(ctx, "POST", "/download", {}, true, &body, &answer);
    int64_t requests = 0, remaining = 0;
    member(answer, "requests", requests);
    member(answer, "remaining", remaining);
    // The total is worked out from what was used and what is left: 3 requests and 17 remaining
    // give 20 allowed.
    Quota q{requests + remaining, remaining, timeOf(answer, "reset_time_utc")};
    return std::make_pair(r, q);
  };
  auto [r, q] = ask();
  // The service can refuse a token before the 20 hours are over. One forced sign-in and one repeat
  // follow; a second 401 is returned as an error.
  if (r.status == 401 && !user.empty()) {
    if (auto l = login(ctx, true); !l) return base::fail(l.error());
    std::tie(r, q) = ask();
  }
  // A transport failure reported nothing about the quota.
  if (r.status != 0 && quota) *quota = q;

  std::string link;
  member(answer, "link", link);
  // Tested before r.err, because request has already made an ordinary error of the 406 and the
  // caller would lose the reset time. A success without a link also counts as a used-up quota when
  // nothing remains.
  if (r.status == 406 || (!r.err && link.empty() && q.remaining <= 0)) {
    // With no reset time in the answer, a full day from now is assumed, so the error always
    // carries a time.
    if (!q.reset) q.reset = clock->now() + std::chrono::hours(24);
    if (quota) *quota = q;
    return base::fail(quotaReached(*q.reset));
  }
  if (r.err) return base::fail(*r.err);
  if (link.empty()) return base::fail("OpenSubtitles file: the answer gave no address");

  // The file is fetched from the link itself, outside request, so neither the API key nor the
  // token is sent with it.
  base::HttpRequest get;
  get.url = link;
  get.shownURL = "OpenSubtitles file";
  get.headers.push_back("User-Agent: " + agent);
  get.timeout = timeout;
  get.ctx = ctx;
  get.maxBody = kMaxFile;
  auto resp = base::httpDo(get);
  if (!resp) return base::fail(resp.error());
  // Only 200 counts here: the body is returned as the subtitle, and any other status may come with
  // something else in it.
  if (resp->status != 200) return base::failf("OpenSubtitles file: HTTP {}", resp->status);
  return std::move(resp->body);
}

}  // namespace brindel::meta
