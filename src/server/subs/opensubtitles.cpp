/*
 * Finds out which subtitle languages a media lacks, searches OpenSubtitles for them and stores the
 * chosen files as external subtitle rows. The "subsearch" job drives the whole path: searchLangs
 * decides what to ask for, searchSubs sends the query, pick chooses a result per language, and
 * fetchSub downloads it, records it and queues the "subs" job that makes stems of it. The client
 * and the quota are shared through the App's subtitle state, each under its own mutex. Without an
 * API key there is no client, and searching and fetching fail with status 400.
 */
#include "server/subs/opensubtitles.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/accounts/langs.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/playback/stems.h"
#include "server/subs/audionames.h"
#include "server/subs/detail/state.h"
#include "server/subs/external.h"
#include "server/subs/tracklang.h"
#include "server/subs/tracks.h"

namespace brindel::server {

using base::Json;

// ---- the setting and the client ------------------------------------------------------------

namespace {
// An empty password is left out when the settings are written, while the key and user name are
// written even when empty.
constexpr base::Fields kOSSettings{
    base::field("api_key", &OSSettings::apiKey),
    base::field("username", &OSSettings::username),
    base::omitEmpty("password", &OSSettings::password)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const OSSettings& s) { kOSSettings.write(j, s); }

void from_json(const nlohmann::ordered_json& j, OSSettings& s) { kOSSettings.read(j, s); }

OSSettings osSettings(App& app) {
  OSSettings s;
  // A failed read returns fresh defaults instead of whatever the read may have left in s; their
  // empty key then means "not set up".
  if (!app.db || !db::getSetting(*app.db, "opensubtitles", s)) return OSSettings{};
  return s;
}

std::shared_ptr<meta::OpenSubtitles> newOSClient(App& app, const OSSettings& s) {
  auto c = std::make_shared<meta::OpenSubtitles>();
  c->key = s.apiKey;
  c->user = s.username;
  c->pass = s.password;
  c->agent = "Brindel v" + versionText();
  c->timeout = std::chrono::seconds(30);
  c->clock = app.clock;
  return c;
}

// Callers share one client for as long as the settings stay the same. After a change the next call
// builds a new one, and a caller still using the old client keeps it alive through its shared_ptr.
std::shared_ptr<meta::OpenSubtitles> osClient(App& app) {
  const OSSettings s = osSettings(app);
  if (s.apiKey.empty() || !app.subs) return nullptr;
  std::string key = s.apiKey;
  // The NUL separators keep the parts apart: user "ab" with password "c" must not give the same
  // key as user "a" with password "bc".
  key += '\0';
  key += s.username;
  key += '\0';
  key += s.password;
  OsState& os = app.subs->os;
  std::lock_guard lk(os.clientMu);
  if (os.client && os.clientKey == key) return os.client;
  os.client = newOSClient(app, s);
  os.clientKey = std::move(key);
  return os.client;
}

// ---- the quota -----------------------------------------------------------------------------

std::optional<meta::Quota> osQuota(App& app) {
  meta::Quota q;
  if (!app.db || !db::getSetting(*app.db, "opensubtitles_quota", q)) return std::nullopt;
  // Once the reset time has passed, the stored count is out of date and the full allowance is
  // assumed. The correction is only in the returned value; nothing is written here.
  if (q.reset && app.clock->now() > *q.reset) q.remaining = q.allowed;
  return q;
}

// Merges a reported quota into the stored one. Downloads may finish in a different order than the
// service counted them, so within one reset period the lower count wins: stored 3 and reported 5
// stays 3. A report with another reset time is taken as it is.
void osSetQuota(App& app, const std::optional<meta::Quota>& reported) {
  if (!reported || !app.subs || !app.db) return;
  meta::Quota q = *reported;
  // Held over both the read and the write, otherwise two reports could each merge with the same
  // old value and the later write would undo the earlier one.
  std::lock_guard lk(app.subs->os.quotaMu);
  const std::optional<meta::Quota> old = osQuota(app);
  // A negative count means the report did not say how many are left, so the known number is
  // carried over.
  if (q.remaining < 0) {
    if (old) q.remaining = old->remaining;
  } else if (old && old->reset == q.reset && old->remaining >= 0 && old->remaining < q.remaining) {
    q.remaining = old->remaining;
  }
  db::bestEffort(db::setSetting(*app.db, "opensubtitles_quota", q));
}

// ---- languages -----------------------------------------------------------------------------

namespace os_langs {

std::string mediaFP(App& app, int64_t media) {
  std::string fp;
  if (!app.db || !app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) fp.clear();
  return fp;
}

// Whether a subtitle stem is a commentary: by its external row's flag, or for a stem the
// encode made from the source by its stream's flag.
bool commentarySub(const CommentaryFlags& flags, const StemRow& s) {
  const std::map<int64_t, bool>* table = nullptr;
  int64_t at = 0;
  if (s.extSub != 0) {
    table = &flags.external;
    at = s.extSub;
  } else if (s.origin == "source") {
    table = &flags.source;
    at = s.info.track;
  }
  // Stems with neither an external row nor the origin "source" have no flag to look up and count
  // as ordinary subtitles.
  if (!table) return false;
  auto it = table->find(at);
  return it != table->end() && it->second;
}

}  // namespace os_langs

std::vector<std::string> subLangsWanted(App& app) {
  const DefaultLangs d = defaultLangs(app);
  if (d.subMode == "off") return {};
  return bases(d.subs);
}

std::vector<std::string> platformSubLangs(App& app) {
  // The default languages are included whatever the default mode is, unlike in subLangsWanted; the
  // mode is checked only for the users' own lists.
  std::vector<std::string> tags = defaultLangs(app).subs;
  if (app.db)
    for (const std::string& text :
         db::queryCol<std::string>(*app.db, "SELECT sub_langs FROM users WHERE sub_mode != 'off' ORDER BY id")) {
      auto j = base::parseJSON(text);
      // A user whose list is not a JSON array is passed over, and the other users still count.
      if (!j || !j->is_array()) continue;
      for (const Json& v : *j)
        if (v.is_string()) tags.push_back(v.get<std::string>());
    }
  return bases(tags);
}

// Returns those of langs the media has no usable track for, in the order given. langs must hold
// base languages, because the language of a stem or row is reduced to its base before it is
// compared. With {"en", "de"}, countAudio set and a plain English audio track, only "de" is left.
std::vector<std::string> lacking(App& app, int64_t media, const std::vector<std::string>& langs, bool countAudio) {
  using namespace os_langs;
  if (langs.empty()) return {};
  const std::string fp = mediaFP(app, media);
  // A media that cannot be read lacks nothing, so no search is started for it.
  if (fp.empty()) return {};
  // A stem or row counts only when its language is asked for and not present yet; the
  // commentary tables are read once, for the first such one.
  std::set<std::string> present;
  std::optional<CommentaryFlags> flags;
  auto open = [&](const std::string& base) {
    return std::find(langs.begin(), langs.end(), base) != langs.end() && !present.contains(base);
  };
  auto flagsOf = [&]() -> const CommentaryFlags& {
    if (!flags) flags = commentariesOf(app, media);
    return *flags;
  };
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    std::string b = lang::base(s.lang);
    if (!open(b)) continue;
    if (s.kind == "audio") {
      if (countAudio && !audioCommentary(flagsOf(), s)) present.insert(std::move(b));
    } else if (s.kind == "sub") {
      // Forced subtitles and those made for one particular audio track do not cover the whole
      // media, so they leave the language open.
      if (!s.info.forced && s.info.forAudio == 0 && !commentarySub(flagsOf(), s)) present.insert(std::move(b));
    }
  }
  // Rows count even before the "subs" job has made stems from them, so a file just fetched is not
  // looked for a second time.
  for (const ExtSub& row : externalSubsWhere(app, "fp = ? AND forced = 0 AND audio IS NULL", fp)) {
    std::string b = lang::base(row.lang);
    if (!open(b)) continue;
    auto it = flagsOf().external.find(row.id);
    if (it != flagsOf().external.end() && it->second) continue;
    present.insert(std::move(b));
  }
  std::vector<std::string> out;
  for (const std::string& l : langs)
    if (!present.contains(l)) out.push_back(l);
  return out;
}

std::vector<std::string> missingSubLangs(App& app, int64_t media) {
  return lacking(app, media, subLangsWanted(app), true);
}

// Gives one extra language to search for, or none when the hasTransSource seam is set and answers
// yes for this media. The title's original language comes first, then the first audio stem by id
// that names a language.
std::string bridgeLang(App& app, int64_t media) {
  const SubsSeams& seams = subsSeams(app);
  if (seams.hasTransSource && seams.hasTransSource(app, media, "", 0)) return "";
  std::string b = lang::base(originalLang(app, media));
  if (b.empty() || b == "und") {
    b.clear();
    for (const StemRow& s : queryStems(app, "WHERE media_id = ? AND stems.kind = 'audio' ORDER BY stems.id", media)) {
      if (s.lang.empty() || s.lang == "und") continue;
      b = lang::base(s.lang);
      break;
    }
  }
  return b == "und" ? "" : b;
}

std::vector<std::string> searchLangs(App& app, int64_t media) {
  std::vector<std::string> langs = missingSubLangs(app, media);
  if (langs.empty()) return langs;
  std::string bridge = bridgeLang(app, media);
  // The extra language goes last and is added only when something is missing; jobSubSearch depends
  // on that order. Missing {"de"} with bridge "en" gives {"de", "en"}.
  if (!bridge.empty() && std::find(langs.begin(), langs.end(), bridge) == langs.end()) langs.push_back(bridge);
  return langs;
}

// ---- search and download -------------------------------------------------------------------

meta::SubQuery mediaSubQuery(App& app, int64_t media) {
  meta::SubQuery q;
  if (!app.db) return q;
  std::string kind;
  int64_t tmdb = 0, season = 0, episode = 0;
  bool tmdbCut = false;
  // The LEFT JOINs keep a media without a placement in the result, so its movie hash can still be
  // searched. With several placements the earliest start, then the lowest part, then the lowest
  // slot id decides the title.
  auto r = app.db->queryRow(
      "SELECT COALESCE(sf.moviehash, ''), COALESCE(t.kind, ''), COALESCE(t.tmdb_id, 0), COALESCE(c.origin = 'tmdb', 0), "
      "COALESCE(e.season, 0), COALESCE(e.episode, 0) "
      "FROM media m JOIN source_files sf ON sf.fp = m.fp "
      "LEFT JOIN slots s ON s.id = (SELECT p.slot_id FROM placements p WHERE p.media_id = m.id "
      "  ORDER BY COALESCE(p.from_s, 0), p.part, p.slot_id LIMIT 1) "
      "LEFT JOIN works e ON e.id = s.episode_id "
      "LEFT JOIN versions v ON v.id = s.version_id "
      "LEFT JOIN cuts c ON c.id = v.cut_id "
      "LEFT JOIN works t ON t.id = c.title_id "
      "WHERE m.id = ?",
      media);
  if (!r.scan(q.movieHash, kind, tmdb, tmdbCut, season, episode)) return meta::SubQuery{};
  // A series is identified by TMDB id, season and episode only when its cut has the origin "tmdb";
  // in other cases the hash alone is left to search by.
  if (kind == "series" && tmdbCut) {
    q.tmdb = tmdb;
    q.season = season;
    q.episode = episode;
  } else if (kind == "movie") {
    q.tmdb = tmdb;
  }
  return q;
}

// Upper-cases what follows the first dash, so "pt-br" becomes "pt-BR"; a tag without a dash stays
// as it is.
std::string tagOfOS(std::string_view tag) {
  const size_t dash = tag.find('-');
  if (dash == std::string_view::npos) return std::string(tag);
  return std::string(tag.substr(0, dash + 1)) + base::toUpper(tag.substr(dash + 1));
}

// Takes the extension from the name the service reports, because it becomes part of a path on
// disk. The limit of five characters includes the dot: "Film.en.ASS" gives ".ass", while
// "film.subtitle" and a name without a dot give ".srt".
std::string osFileExt(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\') break;
    if (c != '.') continue;
    std::string ext = base::toLower(name.substr(i));
    const bool plain = std::all_of(ext.begin() + 1, ext.end(), [](char x) {
      return (x >= 'a' && x <= 'z') || (x >= '0' && x <= '9');
    });
    if (ext.size() <= 5 && plain) return ext;
    break;
  }
  return ".srt";
}

// Checks length and characters before the tag is normalised, then requires a base the language
// table knows; "und" is refused.
bool osLanguageOK(std::string_view tag) {
  if (tag.empty() || tag.size() > 35) return false;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  const std::string b = lang::base(lang::normalize(tag));
  return !b.empty() && b != "und" && lang::known(b);
}

namespace os_fetch {

base::Error notSetUp() { return http::errStatus(400, "OpenSubtitles is not set up"); }

// Whether the media already has the service's file.
bool alreadyThere(App& app, const std::string& fp, int64_t fileID) {
  // A failed read leaves the answer at "not there", so the file is downloaded again rather than
  // skipped.
  int64_t n = 0;
  auto r = app.db->queryRow(
      "SELECT COUNT(*) FROM external_subs WHERE fp = ? AND origin = 'opensubtitles' AND ext_id = ?", fp,
      std::to_string(fileID));
  return r.scan(n) && n > 0;
}

base::Result<void> insertRow(App& app, const std::string& fp, const std::string& path, const meta::SubResult& r) {
  // If the same path was recorded meanwhile, the insert does nothing and still succeeds, leaving
  // the earlier row in place.
  auto ins = app.db->exec(
      "INSERT INTO external_subs(fp, origin, path, lang, forced, sdh, ext_id, release, matched, added_at) "
      "VALUES (?, 'opensubtitles', ?, ?, ?, ?, ?, NULLIF(?, ''), ?, ?) ON CONFLICT (fp, path) DO NOTHING",
      fp, path, tagOfOS(r.language), r.forced, r.sdh, std::to_string(r.fileID), r.release,
      r.hashMatch ? "hash" : "id", jobNow(app));
  if (!ins) return base::fail(ins.error());
  return {};
}

}  // namespace os_fetch

base::Result<std::vector<meta::SubResult>> searchSubs(App& app, const base::Context& ctx, int64_t media,
                                                      const std::vector<std::string>& langs) {
  auto client = osClient(app);
  if (!client) return base::fail(os_fetch::notSetUp());
  meta::SubQuery q = mediaSubQuery(app, media);
  // With neither a hash nor a TMDB id there is nothing to identify the media by, so the answer is
  // empty and no request is sent.
  if (q.movieHash.empty() && q.tmdb == 0) return std::vector<meta::SubResult>{};
  for (const std::string& l : langs) q.languages.push_back(meta::osLang(l));
  return client->search(ctx, q);
}

base::Result<void> fetchSub(App& app, const base::Context& ctx, int64_t media, const meta::SubResult& r) {
  using namespace os_fetch;
  auto client = osClient(app);
  if (!client) return base::fail(notSetUp());
  const std::string fp = os_langs::mediaFP(app, media);
  if (fp.empty()) return base::fail(http::errNotFound());
  // These checks and the duplicate test come before the download, so a request that cannot be
  // stored does not use up quota.
  if (r.fileID <= 0) return base::fail(http::errStatus(400, "invalid request"));
  if (!osLanguageOK(r.language)) return base::fail(http::errStatus(400, "invalid language"));
  if (alreadyThere(app, fp, r.fileID)) return {};

  std::optional<meta::Quota> quota;
  auto bytes = client->download(ctx, r.fileID, &quota);
  // Recorded before the error is looked at, because a refused download can report the quota too.
  osSetQuota(app, quota);
  if (!bytes) return base::fail(bytes.error());

  auto dir = subsDir(app, fp);
  if (!dir) return base::fail(dir.error());
  // Fingerprint and file id make the name, so file 77 of one source always lands on the same path,
  // such as "<fp>-77.srt".
  const std::string path = base::joinPath(*dir, fmt::format("{}-{}{}", fp, r.fileID, osFileExt(r.fileName)));
  if (auto w = base::writeFileAtomic(path, *bytes); !w) return base::fail(w.error());
  // Without its row nothing would refer to the file, so it is removed again.
  if (auto ins = insertRow(app, fp, path, r); !ins) {
    (void)::unlink(path.c_str());
    return base::fail(ins.error());
  }
  // Queued only after the row is in place, since the job works from the rows it finds.
  enqueueSubs(app, media);
  return {};
}

// ---- the "subsearch" job -------------------------------------------------------------------

bool enqueueSubSearch(App& app, int64_t media) {
  if (!osClient(app) || searchLangs(app, media).empty()) return false;
  if (auto r = enqueue(app, "subsearch", media, "", 40); !r) {
    subsLog().warnf("{}: subtitle search not queued: {}", mediaTag(app, media), r.error().message());
    return false;
  }
  return true;
}

namespace os_job {

constexpr auto kMinWait = std::chrono::seconds(60);

// The wait until the reset and a minute more; never less than the minute.
base::Duration untilReset(App& app, base::SysTime reset) {
  // A reset two hours away gives two hours and a minute; one already past counts as zero and gives
  // the minute alone, so the job does not come back at once.
  return std::max<base::Duration>(reset - app.clock->now(), base::Duration::zero()) + kMinWait;
}

base::Error noneLeft(App& app, base::SysTime reset) {
  return errLater("no OpenSubtitles download left today", untilReset(app, reset));
}

// The first result the job may take for the language: a hash match, neither translated nor
// forced, not dropped, in a language that may name a row (another would fail the whole job).
const meta::SubResult* pick(const std::vector<meta::SubResult>& results, const std::string& lang,
                            const std::set<std::string>& dropped) {
  for (const meta::SubResult& r : results) {
    if (!r.hashMatch || r.translated || r.forced || !osLanguageOK(r.language)) continue;
    if (lang::base(tagOfOS(r.language)) != lang) continue;
    if (dropped.contains("os-" + std::to_string(r.fileID))) continue;
    return &r;
  }
  return nullptr;
}

}  // namespace os_job

// Searches once for all languages and takes at most one file for each. The waiting cases return
// errLater with a delay; having nothing to search for, or no client, ends the job successfully.
base::Result<void> jobSubSearch(App& app, const base::Context& ctx, Job& job) {
  using namespace os_job;
  const int64_t media = job.ref;
  if (activeJobs(app, "subs", media) > 0) return base::fail(errLater("the subtitle files next to it are added first", kMinWait));
  const std::vector<std::string> langs = searchLangs(app, media);
  if (langs.empty() || !osClient(app)) return {};
  // Stops before searching when the stored quota is known to be used up and its reset is still
  // ahead.
  if (auto q = osQuota(app); q && q->remaining == 0 && q->reset && *q->reset > app.clock->now())
    return base::fail(noneLeft(app, *q->reset));

  auto results = searchSubs(app, ctx, media, langs);
  if (!results) return base::fail(results.error());
  const std::set<std::string> dropped = subsDropped(app, os_langs::mediaFP(app, media));
  // Holds only the languages really lacking, which tells them apart from the extra one at the end
  // of langs.
  const std::vector<std::string> missing = missingSubLangs(app, media);

  int64_t taken = 0;
  for (const std::string& l : langs) {
    const bool wanted = std::find(missing.begin(), missing.end(), l) != missing.end();
    // The extra language is skipped once a wanted one was taken: for {"de", "en"} with "en" as the
    // extra, English is fetched only if no German file was.
    if (!wanted && taken > 0) continue;
    const meta::SubResult* r = pick(*results, l, dropped);
    if (!r) continue;
    // An error ends the job, but files fetched before it stay recorded, and a later run finds
    // their languages present.
    if (auto f = fetchSub(app, ctx, media, *r); !f) {
      if (const auto* q = f.error().as<meta::ErrQuota>()) return base::fail(noneLeft(app, q->reset));
      return base::fail(f.error());
    }
    ++taken;
  }
  if (taken > 0)
    subsLog().infof("{}: {} from OpenSubtitles", mediaTag(app, media),
                    console::plural(taken, "subtitle file", "subtitle files"));
  return {};
}

}  // namespace brindel::server
