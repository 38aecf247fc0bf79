// The administrator's OpenSubtitles routes (opensubtitles.h's apiOpenSubtitles).
#include <algorithm>
#include <charconv>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "http/events.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/library/storednames.h"
#include "server/subs/external.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/seams.h"
#include "server/subs/tracks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace os_routes {

using base::Json;

// The most languages one translate request may name: 50 pass, 51 are refused as an invalid
// language before any of them is looked at.
constexpr size_t kMaxTranslations = 50;

base::Error invalidRequest() { return http::errStatus(400, "invalid request"); }
base::Error invalidLanguage() { return http::errStatus(400, "invalid language"); }

// Gives JSON null when osQuota has nothing, so the views keep their quota member and a reader must
// allow for null in it.
Json quotaJSON(App& app) {
  auto q = osQuota(app);
  return q ? Json(*q) : Json();
}

// What the administrator is shown of the setting: the key cut to its first four bytes and
// "…", whether a password is stored, never the password.
Json settingsView(App& app) {
  const OSSettings s = osSettings(app);
  Json out = Json::object();
  // An unset key stays an empty string without the ellipsis, so that a reader of the view can tell
  // "not set up" from a shortened key.
  out["api_key"] = s.apiKey.empty() ? std::string() : base::cutUTF8(s.apiKey, 4) + "\xE2\x80\xA6";
  out["username"] = s.username;
  out["has_password"] = !s.password.empty();
  out["quota"] = quotaJSON(app);
  return out;
}

// An outcome of none means the check passed. The recordCheck seam, when installed, decides the
// answer; without it a failure becomes a 400 with its own message. A returned error makes
// putSettings stop before it stores anything.
std::optional<base::Error> recordOSCheck(App& app, const std::optional<base::Error>& outcome) {
  const SubsSeams& seams = subsSeams(app);
  if (seams.recordCheck) return seams.recordCheck(app, "opensubtitles", "OpenSubtitles", outcome);
  if (outcome) return http::errStatus(400, outcome->message());
  return std::nullopt;
}

// Lays the body over the stored setting, tries the result against the service and stores it only
// when the check is not refused, so a mistyped key leaves the working setting in place. The answer
// is read back from the store, in the same form as the GET.
base::Result<Json> putSettings(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto key = http::memberOf<std::string>(*body, "api_key", "a string");
  if (!key) return base::fail(key.error());
  auto user = http::memberOf<std::string>(*body, "username", "a string");
  if (!user) return base::fail(user.error());
  auto pass = http::memberOf<std::string>(*body, "password", "a string");
  if (!pass) return base::fail(pass.error());

  // Key and password keep their stored values when the body leaves them out, because the view does
  // not give them out whole and a client cannot send them back unchanged. The user name differs:
  // left out, it counts as empty.
  OSSettings next = osSettings(app);
  if (*key) next.apiKey = std::string(base::trimSpace(**key));
  if (*pass) next.password = **pass;
  next.username = std::string(base::trimSpace(user->value_or("")));
  // A password is kept only together with a user name, so emptying the name also drops the
  // password, even one sent in the same body.
  if (next.username.empty()) next.password.clear();

  // An empty key turns the service off. There is nothing to check, so the last recorded outcome is
  // forgotten instead and the setting is stored without a request.
  if (next.apiKey.empty()) {
    if (const auto& forget = subsSeams(app).forgetCheck) forget(app, "opensubtitles");
  } else {
    // The check needs a client built from the new values, since osClient would still use the
    // stored setting.
    auto checked = newOSClient(app, next)->check(r.ctx);
    std::optional<base::Error> outcome;
    if (!checked) outcome = checked.error();
    if (auto refused = recordOSCheck(app, outcome)) return base::fail(*refused);
    // Dereferencing is valid only after a passed check, so recordOSCheck has to return an error
    // for a failed one.
    osSetQuota(app, *checked);
  }
  if (auto w = db::setSetting(*app.db, "opensubtitles", next); !w) return base::fail(w.error());
  return settingsView(app);
}

// An empty result means that the media does not exist or the query failed; the handlers answer
// both with 404.
std::string mediaFPOf(App& app, int64_t media) {
  std::string fp;
  if (!app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) fp.clear();
  return fp;
}

// One source file with a hash is enough when several share the fp. NULL and empty hashes count as
// none, and so does a failed query.
bool hasMovieHash(App& app, const std::string& fp) {
  int64_t n = 0;
  return app.db->queryRow("SELECT COUNT(*) FROM source_files WHERE fp = ? AND COALESCE(moviehash, '') != ''", fp)
             .scan(n) &&
         n > 0;
}

// Searches in the languages of the household and the accounts, then adds what the administrator
// needs to choose: which files are there already, which languages are lacking and what quota is
// left.
base::Result<Json> searchView(App& app, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  const std::vector<std::string> langs = platformSubLangs(app);
  auto results = searchSubs(app, r.ctx, media, langs);
  if (!results) return base::fail(results.error());
  const std::string fp = mediaFPOf(app, media);
  if (fp.empty()) return base::fail(http::errNotFound());

  // The rows keep the service's file id as text, so the number is turned into text before the
  // lookup: file 1234 matches extID "1234".
  std::set<std::string> taken;
  for (const ExtSub& row : externalSubsWhere(app, "fp = ? AND origin = 'opensubtitles'", fp)) taken.insert(row.extID);
  Json list = Json::array();
  for (meta::SubResult& s : *results) {
    s.taken = taken.contains(std::to_string(s.fileID));
    list.push_back(s);
  }
  // Follows the rule of searchLangs over the wider language list. Audio counts, so a spoken
  // language is not missing. The bridge goes last, once, and only when something is missing: "fr"
  // missing with bridge "ja" gives fr, ja.
  std::vector<std::string> missing = lacking(app, media, langs, true);
  if (!missing.empty()) {
    const std::string bridge = bridgeLang(app, media);
    if (!bridge.empty() && std::find(missing.begin(), missing.end(), bridge) == missing.end())
      missing.push_back(bridge);
  }
  Json out = Json::object();
  out["results"] = std::move(list);
  out["langs"] = Json(langs);
  out["missing"] = Json(missing);
  out["by_hash"] = hasMovieHash(app, fp);
  out["quota"] = quotaJSON(app);
  return out;
}

// The files of a download's body, every one checked before anything is fetched: a file id
// above 0, a language the table knows made only of letters, digits and hyphens.
base::Result<std::vector<meta::SubResult>> filesOf(const Json& body) {
  if (!body.is_object()) return base::fail(invalidRequest());
  const Json* files = base::findMember(body, "files");
  if (!files || !files->is_array()) return base::fail(invalidRequest());
  std::vector<meta::SubResult> out;
  // One bad entry refuses the whole list. An empty array passes, and download then answers with
  // taken 0.
  for (const Json& f : *files) {
    if (!f.is_object()) return base::fail(invalidRequest());
    meta::SubResult s;
    base::readMember(f, "file_id", s.fileID);
    base::readMember(f, "file_name", s.fileName);
    base::readMember(f, "language", s.language);
    base::readMember(f, "release", s.release);
    base::readMember(f, "hash_match", s.hashMatch);
    base::readMember(f, "sdh", s.sdh);
    base::readMember(f, "forced", s.forced);
    base::readMember(f, "translated", s.translated);
    if (s.fileID <= 0) return base::fail(invalidRequest());
    if (!osLanguageOK(s.language)) return base::fail(invalidLanguage());
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<Json> download(App& app, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  auto files = filesOf(*body);
  if (!files) return base::fail(files.error());
  const std::string fp = mediaFPOf(app, media);
  if (fp.empty()) return base::fail(http::errNotFound());
  int64_t taken = 0;
  for (const meta::SubResult& f : *files) {
    const std::string key = extKeyOf("opensubtitles", std::to_string(f.fileID), "");
    // Choosing a file by hand overrides an earlier drop of it, so the record of that drop goes
    // before the fetch.
    if (auto d = app.db->exec("DELETE FROM subs_dropped WHERE fp = ? AND key = ?", fp, key); !d)
      return base::fail(d.error());
    if (auto got = fetchSub(app, r.ctx, media, f); !got) {
      // A spent quota is an expected end and not an error: if the third of five files hits it, the
      // answer is taken 2 with quota_reached. Any other error ends the request as a failure, while
      // files fetched before it stay.
      if (!got.error().as<meta::ErrQuota>()) return base::fail(got.error());
      return Json{{"taken", taken}, {"quota", quotaJSON(app)}, {"quota_reached", true}};
    }
    ++taken;
  }
  return Json{{"taken", taken}, {"quota", quotaJSON(app)}};
}

base::Result<Json> translate(App& app, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  std::vector<std::string> langs;
  if (auto l = http::memberInto(*body, "langs", "a list of texts", langs); !l) return base::fail(l.error());
  int64_t source = 0;
  if (auto s = http::memberInto(*body, "source", "an integer", source); !s) return base::fail(s.error());
  if (langs.empty() || langs.size() > kMaxTranslations) return base::fail(invalidLanguage());
  if (mediaFPOf(app, media).empty()) return base::fail(http::errNotFound());
  const SubsSeams& seams = subsSeams(app);
  // Checks the whole list before the second loop queues anything, so a refusal of the third
  // language does not leave the first two queued. An error from the queueing itself can still stop
  // part way.
  for (const std::string& l : langs) {
    if (!osLanguageOK(l)) return base::fail(invalidLanguage());
    const std::string b = lang::base(l);
    // The comparison uses the base code, so "pt-BR" is refused when the media has full subtitles
    // in "pt". Audio is not counted: translating into the spoken language is allowed.
    if (lacking(app, media, {b}, false).empty())
      return base::fail(http::errStatus(400, "it already has subtitles in this language"));
    if (!seams.hasTransSource || !seams.hasTransSource(app, media, b, source))
      return base::fail(http::errStatus(400, "no text subtitles to translate from"));
  }
  for (const std::string& l : langs) {
    if (!seams.enqueueSubTrans) return base::fail(http::errStatus(400, "no language model is set up"));
    // Passes the tag as requested and not its base, so that the region is kept.
    if (auto q = seams.enqueueSubTrans(app, media, l, source); !q) return base::fail(q.error());
  }
  return Json();
}

// The external row a key "x<id>" names; none for any other key.
std::optional<int64_t> rowOfKey(std::string_view key) {
  // "x12" gives 12. "x" is too short, "x12a" leaves text unread, "x0" and "x-3" are not above 0,
  // and a number too large for int64_t sets ec; all of these give none.
  if (key.size() < 2 || key.front() != 'x') return std::nullopt;
  int64_t id = 0;
  auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), id);
  if (ec != std::errc() || end != key.data() + key.size() || id <= 0) return std::nullopt;
  return id;
}

base::Result<Json> dropTrack(App& app, http::Request& r) {
  const int64_t media = http::pathID(r, "id");
  const std::string key(r.pathValue("key"));
  const std::string fp = mediaFPOf(app, media);
  if (fp.empty()) return base::fail(http::errNotFound());
  // Tracks are tried first. A row that has no track yet is not found here and is looked up by its
  // id below.
  for (const MediaSubTrack& t : subTracksOf(app, media)) {
    if (t.key != key) continue;
    dropSubTrack(app, fp, true, t);
    if (app.events) app.events->publish("media", Json{{"id", media}, {"state", "subs"}});
    return Json();
  }
  if (auto id = rowOfKey(key)) {
    // The fp is part of the condition, so the id of another media's row finds nothing and ends in
    // 404.
    for (const ExtSub& row : externalSubsWhere(app, "id = ? AND fp = ?", *id, fp)) {
      MediaSubTrack t;
      t.key = key;
      t.ext = row.id;
      t.origin = row.origin;
      t.extKey = extKeyOf(row.origin, row.extID, row.path);
      dropSubTrack(app, fp, true, t);
      return Json();
    }
  }
  return base::fail(http::errNotFound());
}

}  // namespace os_routes

void apiOpenSubtitles(App& app, http::Mux& mux) {
  using namespace os_routes;
  // The handlers keep this pointer, so the App must outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/opensubtitles", [a](http::Request&) -> base::Result<Json> { return settingsView(*a); });
  adminRoute(mux, "PUT /api/admin/opensubtitles", [a](http::Request& r) { return putSettings(*a, r); });
  adminRoute(mux, "GET /api/admin/media/{id}/subtitles", [a](http::Request& r) { return searchView(*a, r); });
  adminRoute(mux, "POST /api/admin/media/{id}/subtitles", [a](http::Request& r) { return download(*a, r); });
  adminRoute(mux, "POST /api/admin/media/{id}/translate", [a](http::Request& r) { return translate(*a, r); });
  adminRoute(mux, "DELETE /api/admin/media/{id}/subtitle-tracks/{key}", [a](http::Request& r) { return dropTrack(*a, r); });
}

}  // namespace brindel::server
