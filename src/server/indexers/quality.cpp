/*
 * Reads, normalises, stores and serves quality profiles, and the "tracking" setting that picks the
 * default ones. A profile arrives as JSON from a request or from a row's spec, passes through
 * from_json and normalizeProfile, and is written back by saveQualityProfile as one document; a
 * spec of the older form takes a detour through convertProfile. Readers share the list kept by
 * loadProfiles, so code that changes quality_profiles must call forgetKept afterwards, as the save
 * and the delete route do. profilePicker joins that list with the setting to answer which profile
 * a title uses, and belowProfile and workProfile build on it. The admin routes at the end drive
 * these functions and start the follow-up work in background tasks.
 */
#include "server/indexers/quality.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/crash.h"
#include "base/jsonfields.h"
#include "base/unicode.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "lang/lang.h"
#include "release/parse.h"
#include "server/accounts/langs.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/measure.h"
#include "server/indexers/releases.h"
#include "server/indexers/replace.h"
#include "server/indexers/routes.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

bool inList(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool hasAudio(const std::vector<LangPick>& audio, std::string_view lang) {
  return std::any_of(audio.begin(), audio.end(), [&](const LangPick& a) { return a.lang == lang; });
}

bool hasText(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Every name of the defaults, each on or each off.
std::vector<Pick> allPicks(std::span<const std::string_view> names, bool on) {
  std::vector<Pick> out;
  out.reserve(names.size());
  for (auto n : names) out.push_back({std::string(n), on});
  return out;
}

base::Json picksJSON(const std::vector<Pick>& picks) {
  base::Json a = base::Json::array();
  for (const Pick& p : picks) {
    base::Json o = base::Json::object();
    o["name"] = p.name;
    o["on"] = p.on;
    a.push_back(std::move(o));
  }
  return a;
}

// The entries of a list of objects that read: a name text (or a lang text) and a flag.
void readPicks(const base::Json& j, std::string_view key, std::vector<Pick>& out) {
  // A missing member, or one that is not an array, leaves out untouched, while an empty array
  // empties it. completePicks later switches on the names that are absent, so [] ends as
  // everything on, but [{"name":"dv"}] ends with dv off, because an entry without a flag keeps
  // Pick's default of false.
  const base::Json* v = base::findMember(j, key);
  if (!v || !v->is_array()) return;
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    Pick p;
    base::readMember(e, "name", p.name);
    base::readMember(e, "on", p.on);
    out.push_back(std::move(p));
  }
}

// Follows the same rule as readPicks: the list is replaced only when the member is an array. An
// object without a language still gives an entry with an empty lang, which normalizeProfile drops
// later.
void readAudio(const base::Json& j, std::vector<LangPick>& out) {
  const base::Json* v = base::findMember(j, "audio");
  if (!v || !v->is_array()) return;
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_object()) continue;
    LangPick a;
    base::readMember(e, "lang", a.lang);
    base::readMember(e, "required", a.required);
    out.push_back(std::move(a));
  }
}

// The first source that is on, or "" when none is.
std::string firstSourceOn(const std::vector<Pick>& sources) {
  for (const Pick& s : sources)
    if (s.on) return s.name;
  return "";
}

// Only the fields that differ from the normal form are set here. normalizeProfile supplies the
// rest: the criteria in default order, all HDR formats, sounds and codecs on, 6 channels and
// "required" as the language cut-off.
QualityProfile defaultProfile(std::string name, int maxRes, int enoughRes, std::string enoughSource) {
  QualityProfile p;
  p.name = std::move(name);
  p.audio = {{"original", true}};
  p.minRes = 720;
  p.maxRes = maxRes;
  p.enoughRes = enoughRes;
  p.enoughSource = std::move(enoughSource);
  for (auto s : kSourceNames)
    p.sources.push_back({std::string(s), s != "screener" && s != "telecine" && s != "telesync" && s != "cam"});
  normalizeProfile(p);
  return p;
}

// The stored spec of a profile: its JSON with id 0.
std::string specOf(QualityProfile p) {
  // The parameter is a copy, so the caller's id survives. The row's own id column is the one that
  // counts, and profileOfRow puts it back after reading.
  p.id = 0;
  return db::jsonString<QualityProfile, nlohmann::ordered_json>(p);
}

// The profile a stored spec reads as under its row id; the household's languages complete a
// spec of the older form.
QualityProfile profileOfRow(App& app, int64_t id, std::string_view spec, const DefaultLangs* household) {
  QualityProfile p;
  // A spec that does not parse, or is not an object, leaves p empty and so takes the older-form
  // path below with an empty LegacyProfile. The result is a permissive but complete profile
  // instead of a failed read.
  auto j = base::parseJSON(spec);
  if (j && j->is_object()) from_json(*j, p);
  if (p.order.empty()) {
    LegacyProfile old;
    if (j && j->is_object()) from_json(*j, old);
    // household may be null, and then the languages are read here; readProfiles passes them in so
    // that several older rows share one read.
    DefaultLangs langs = household ? *household : defaultLangs(app);
    p = convertProfile(langs.audio, langs.subs, old, std::move(p));
  }
  normalizeProfile(p);
  // Set last, because the id decoded from the document is the 0 that specOf wrote.
  p.id = id;
  return p;
}

bool olderForm(std::string_view spec) {
  // The member "order" marks the current form. An unreadable spec counts as older too, so
  // ensureProfiles stores it again in a readable form.
  auto j = base::parseJSON(spec);
  return !j || !j->is_object() || !j->contains("order");
}

}  // namespace

// ---- records ----

void to_json(nlohmann::ordered_json& j, const QualityProfile& p) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // members in the document; from_json finds members by key and does not depend on it.
  j = nlohmann::ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["order"] = base::Json::array();
  for (auto& o : p.order) j["order"].push_back(o);
  base::Json audio = base::Json::array();
  for (const LangPick& a : p.audio) {
    base::Json o = base::Json::object();
    o["lang"] = a.lang;
    o["required"] = a.required;
    audio.push_back(std::move(o));
  }
  j["audio"] = std::move(audio);
  auto texts = [](const std::vector<std::string>& v) {
    base::Json a = base::Json::array();
    for (auto& s : v) a.push_back(s);
    return a;
  };
  j["subs"] = texts(p.subs);
  j["enough_langs"] = p.enoughLangs;
  j["min_res"] = p.minRes;
  j["max_res"] = p.maxRes;
  j["hdr_formats"] = picksJSON(p.hdrFormats);
  j["enough_res"] = p.enoughRes;
  j["enough_hdr"] = p.enoughHDR;
  j["sources"] = picksJSON(p.sources);
  j["enough_source"] = p.enoughSource;
  j["sounds"] = picksJSON(p.sounds);
  j["channels"] = p.channels;
  j["video_codecs"] = picksJSON(p.codecs);
  j["max_gb_hour"] = p.maxGBHour;
  j["lighter"] = p.lighter;
  j["preferred"] = texts(p.preferred);
  j["banned"] = texts(p.banned);
  j["words"] = texts(p.words);
  j["banned_words"] = texts(p.bannedWords);
}

void from_json(const nlohmann::ordered_json& j, QualityProfile& p) {
  // Fields are overwritten in place, so what p held before the call acts as the default for a
  // member that cannot be read. Nothing is checked here: callers run normalizeProfile, directly or
  // through a save, before relying on the values.
  base::readMember(j, "id", p.id);
  base::readMember(j, "name", p.name);
  base::readEach(j, "order", p.order);
  readAudio(j, p.audio);
  base::readEach(j, "subs", p.subs);
  base::readMember(j, "enough_langs", p.enoughLangs);
  base::readMember(j, "min_res", p.minRes);
  base::readMember(j, "max_res", p.maxRes);
  readPicks(j, "hdr_formats", p.hdrFormats);
  base::readMember(j, "enough_res", p.enoughRes);
  base::readMember(j, "enough_hdr", p.enoughHDR);
  readPicks(j, "sources", p.sources);
  base::readMember(j, "enough_source", p.enoughSource);
  readPicks(j, "sounds", p.sounds);
  base::readMember(j, "channels", p.channels);
  readPicks(j, "video_codecs", p.codecs);
  base::readMember(j, "max_gb_hour", p.maxGBHour);
  base::readMember(j, "lighter", p.lighter);
  base::readEach(j, "preferred", p.preferred);
  base::readEach(j, "banned", p.banned);
  base::readEach(j, "words", p.words);
  base::readEach(j, "banned_words", p.bannedWords);
}

// Reads the same document that was already decoded into a QualityProfile, and picks up just the
// members whose names or meaning differ in the older form.
void from_json(const nlohmann::ordered_json& j, LegacyProfile& p) {
  base::readEach(j, "languages", p.languages);
  base::readEach(j, "exclude", p.exclude);
  base::readEach(j, "codecs", p.codecs);
  base::readMember(j, "only_codecs", p.onlyCodecs);
  base::readMember(j, "hdr", p.hdr);
  base::readMember(j, "cutoff_res", p.cutoffRes);
  base::readMember(j, "cutoff_source", p.cutoffSource);
}

namespace {
// One table serves both writing and reading, so a new setting needs a single entry here and the
// two directions cannot drift apart.
constexpr base::Fields kTrackingSettings{
    base::field("movie_profile", &TrackingSettings::movieProfile),
    base::field("series_profile", &TrackingSettings::seriesProfile),
    base::field("search_days", &TrackingSettings::searchDays),
    base::field("upgrade_movies", &TrackingSettings::upgradeMovies),
    base::field("upgrade_series", &TrackingSettings::upgradeSeries),
    base::field("replace_upgraded", &TrackingSettings::replaceUpgraded)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackingSettings& t) { kTrackingSettings.write(j, t); }

void from_json(const nlohmann::ordered_json& j, TrackingSettings& t) { kTrackingSettings.read(j, t); }

// ---- the normal form ----

std::vector<QualityProfile> defaultProfiles() {
  // The order matters: the front entry is the fallback of profilePicker and the template for a new
  // profile, and ensureProfiles makes the first one stored the default for films and series.
  return {defaultProfile("4K", 0, 2160, "remux"), defaultProfile("HD", 1080, 1080, "bluray")};
}

std::vector<std::string> complete(const std::vector<std::string>& list, std::span<const std::string_view> defaults) {
  std::vector<std::string> out;
  out.reserve(defaults.size());
  // Testing against out while it grows removes repeats, and the caller's order survives. With
  // kCriteria, {"sound", "x", "sound"} keeps one "sound" and drops "x"; the second loop then
  // appends languages, picture, source, video, groups and words.
  for (const auto& s : list)
    if (inList(defaults, s) && !hasText(out, s)) out.push_back(s);
  for (auto d : defaults)
    if (!hasText(out, d)) out.emplace_back(d);
  return out;
}

std::vector<Pick> completePicks(const std::vector<Pick>& list, std::span<const std::string_view> defaults) {
  std::vector<Pick> out;
  out.reserve(defaults.size());
  auto has = [&](std::string_view n) {
    return std::any_of(out.begin(), out.end(), [&](const Pick& p) { return p.name == n; });
  };
  // The earlier of two entries with one name decides its flag. For the HDR names, {hdr10 off,
  // hdr10 on} gives hdr10 off, followed by dv, hdr10plus, hlg and sdr, all on. A name added to a
  // vocabulary therefore shows up switched on, and last, in profiles stored before it existed.
  for (const Pick& p : list)
    if (inList(defaults, p.name) && !has(p.name)) out.push_back(p);
  for (auto d : defaults)
    if (!has(d)) out.push_back({std::string(d), true});
  return out;
}

std::vector<std::string> uniqueWords(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& w : list) {
    std::string_view t = base::trimUnicodeSpace(w);
    if (t.empty()) continue;
    // The first spelling is the one kept: {" Foo", "foo", " "} becomes {"Foo"}. The scan is
    // quadratic in the length of the list.
    if (std::any_of(out.begin(), out.end(), [&](const std::string& o) { return base::equalFoldUnicode(o, t); }))
      continue;
    out.emplace_back(t);
  }
  return out;
}

void normalizeProfile(QualityProfile& p) {
  // The lists are completed first because the source cut-off further down is checked against
  // p.sources, which must by then hold every source once with its final flag.
  p.order = complete(p.order, kCriteria);
  p.hdrFormats = completePicks(p.hdrFormats, kHDRNames);
  p.sources = completePicks(p.sources, kSourceNames);
  p.sounds = completePicks(p.sounds, kSoundNames);
  p.codecs = completePicks(p.codecs, kCodecNames);
  // Values other than 2, 6 and 8 become 6, including the 0 of a profile that never set it.
  if (p.channels != 2 && p.channels != 8) p.channels = 6;
  if (p.enoughLangs != "all" && p.enoughLangs != "original") p.enoughLangs = "required";
  // Renamed before the search below, since kSourceNames has "dvd" and no "dvdrip"; otherwise the
  // loop would not find it.
  if (p.enoughSource == "dvdrip") p.enoughSource = "dvd";
  for (const Pick& s : p.sources) {
    if (s.name != p.enoughSource) continue;
    // A cut-off on a source that is off moves to the most preferred source that is on, or becomes
    // empty when none is. With "cam" as an off cut-off and "remux" first and on, it becomes
    // "remux". A name not in the list, the empty one included, passes through unchanged.
    if (!s.on) p.enoughSource = firstSourceOn(p.sources);
    break;
  }
  std::vector<LangPick> audio;
  // The first entry of a language wins together with its required flag, so a later duplicate can
  // neither loosen nor tighten it.
  for (const LangPick& a : p.audio)
    if (!a.lang.empty() && !hasAudio(audio, a.lang)) audio.push_back(a);
  p.audio = std::move(audio);
  p.subs = uniqueWords(p.subs);
  p.preferred = uniqueWords(p.preferred);
  p.banned = uniqueWords(p.banned);
  p.words = uniqueWords(p.words);
  p.bannedWords = uniqueWords(p.bannedWords);
}

QualityProfile withLangs(const std::vector<std::string>& audio, const std::vector<std::string>& subs,
                         const QualityProfile& p) {
  QualityProfile out = p;  // copies every list: nothing of a shared profile is touched
  // Languages are compared by their base, so a regional code whose base is already listed adds
  // nothing. Existing entries keep their place and flag, and additions go to the end as the least
  // wanted.
  for (const auto& l : audio) {
    std::string b = lang::base(l);
    if (!b.empty() && !hasAudio(out.audio, b)) out.audio.push_back({b, false});
  }
  for (const auto& l : subs) {
    std::string b = lang::base(l);
    if (!b.empty() && !hasText(out.subs, b)) out.subs.push_back(b);
  }
  return out;
}

QualityProfile convertProfile(const std::vector<std::string>& audio, const std::vector<std::string>& subs,
                              const LegacyProfile& old, QualityProfile p) {
  p.order.assign(kCriteria.begin(), kCriteria.end());
  // The order of these steps sets the preference: the old languages come first as required, then
  // the household's, then "original", both optional. With old languages {"de"} and household
  // {"de", "en"}, a profile without audio gets de required, then en and original not required.
  for (const auto& l : old.languages)
    if (!hasAudio(p.audio, l)) p.audio.push_back({l, true});
  for (const auto& l : audio) {
    std::string b = lang::base(l);
    if (!hasAudio(p.audio, b)) p.audio.push_back({b, false});
  }
  if (!hasAudio(p.audio, "original")) p.audio.push_back({"original", false});
  for (const auto& l : subs) {
    std::string b = lang::base(l);
    if (!hasText(p.subs, b)) p.subs.push_back(b);
  }
  // "avoid" also puts sdr first, since list position is preference. "require" keeps the default
  // order and turns only sdr off; other values leave every format on.
  if (old.hdr == "avoid") {
    p.hdrFormats = {{"sdr", true}, {"dv", false}, {"hdr10plus", false}, {"hdr10", false}, {"hlg", false}};
  } else {
    p.hdrFormats = allPicks(kHDRNames, true);
    if (old.hdr == "require")
      for (Pick& h : p.hdrFormats) h.on = h.name != "sdr";
  }
  // Emptied first because normalizeProfile lets the earliest entry of a name win, so entries read
  // from the document would otherwise override the old exclusions.
  p.sources.clear();
  for (auto s : kSourceNames) p.sources.push_back({std::string(s), !hasText(old.exclude, s)});
  // The old codecs lead the list and the remaining ones follow, on or off depending on onlyCodecs.
  // For {"h264"}, h264 comes first and on, and h265, av1 and the others follow: off if only those
  // codecs were allowed, on if not.
  for (const auto& c : old.codecs) p.codecs.push_back({c, true});
  for (auto c : kCodecNames)
    if (!hasText(old.codecs, c)) p.codecs.push_back({std::string(c), !old.onlyCodecs});
  p.sounds = allPicks(kSoundNames, true);
  // Set explicitly, as a 0 left here would be normalised to 6.
  p.channels = 8;
  p.enoughRes = old.cutoffRes;
  p.enoughSource = old.cutoffSource;
  p.enoughLangs = "required";
  // Also removes the empty language codes that the loops above may have added, and names outside
  // the vocabularies.
  normalizeProfile(p);
  return p;
}

// ---- stored profiles ----

base::Result<int64_t> saveQualityProfile(App& app, QualityProfile p) {
  // Trimmed before the test, so a name made only of spaces is refused as empty.
  p.name = std::string(base::trimUnicodeSpace(p.name));
  if (p.name.empty()) return base::fail(http::errStatus(400, "a profile has a name"));
  // A largest size of 0 means no limit and is not compared: 1080 with 720 is refused, 1080 with 0
  // is accepted.
  if (p.maxRes > 0 && p.maxRes < p.minRes)
    return base::fail(http::errStatus(400, "its least picture size is above its largest"));
  normalizeProfile(p);
  const int64_t id = p.id;
  const std::string spec = specOf(p);
  base::Result<int64_t> out;
  if (id != 0) {
    auto w = app.db->exec("UPDATE quality_profiles SET name = ?, spec = ? WHERE id = ?", p.name, spec, id);
    if (!w) out = base::fail(w.error());
    else if (w->rowsAffected == 0) out = base::fail(base::ErrorKind::NotFound, "no such profile");
    else out = id;
  } else {
    auto w = app.db->exec("INSERT INTO quality_profiles(name, spec, created_at) VALUES (?, ?, ?)", p.name, spec,
                          base::unixSeconds(app.clock->now()));
    if (!w) out = base::fail(w.error());
    else out = w->lastInsertId;
  }
  // Runs after a failed write as well; the only cost then is that the list is read again.
  forgetKept(app, {"profiles", "upgrades "});
  return out;
}

std::vector<QualityProfile> readProfiles(App& app) {
  std::vector<QualityProfile> out;
  std::optional<DefaultLangs> household;  // read once, only for a row of the older form
  // Ordering by id is relied on elsewhere: profilePicker takes the front of the list as the
  // profile with the least id. A row that fails to scan is left out.
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, spec FROM quality_profiles ORDER BY id")) {
    int64_t id = 0;
    std::string spec;
    if (!r.scan(id, spec)) continue;
    if (!household && olderForm(spec)) household = defaultLangs(app);
    out.push_back(profileOfRow(app, id, spec, household ? &*household : nullptr));
  }
  return out;
}

std::shared_ptr<const std::vector<QualityProfile>> loadProfiles(App& app) {
  // The key must match the one given to forgetKept after a save or delete; otherwise a change
  // could stay unseen for up to 60 seconds.
  return keptFor<std::vector<QualityProfile>>(app, "profiles", std::chrono::seconds(60),
                                              [&app] { return readProfiles(app); });
}

void householdLangs(App& app) {
  const DefaultLangs d = defaultLangs(app);
  for (const QualityProfile& p : *loadProfiles(app)) {
    QualityProfile q = withLangs(d.audio, d.subs, p);
    // withLangs only appends, so a longer list is a sure sign that something was added. Profiles
    // that already have the languages cause no write.
    if (q.audio.size() > p.audio.size() || q.subs.size() > p.subs.size()) db::bestEffort(saveQualityProfile(app, q));
  }
}

void ensureProfiles(App& app) {
  int64_t n = 0;
  // A failed count ends here; going on with n still 0 would look like an empty table and add the
  // defaults again.
  if (!app.db->queryRow("SELECT COUNT(*) FROM quality_profiles").scan(n)) return;
  if (n == 0) {
    int64_t first = 0;
    for (const QualityProfile& p : defaultProfiles()) {
      auto id = saveQualityProfile(app, p);
      if (!id) return db::bestEffort(id.error());
      if (!first) first = *id;
    }
    // searchDays stays 0 in the stored setting, and trackingSettings reads that as 7.
    TrackingSettings t;
    t.movieProfile = first;
    t.seriesProfile = first;
    // An insert that leaves a setting already there as it is.
    db::bestEffort(app.db->exec("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING",
                                "tracking", db::jsonString<TrackingSettings, nlohmann::ordered_json>(t)));
    householdLangs(app);
    return;
  }
  // The raw specs are read separately because readProfiles returns profiles already converted,
  // which no longer show which rows were of the older form. Only those rows are written again.
  auto specs = db::queryMap<int64_t, std::string>(*app.db, "SELECT id, spec FROM quality_profiles");
  bool any = false;
  for (auto& [id, spec] : specs) any = any || olderForm(spec);
  if (!any) return;
  for (const QualityProfile& p : readProfiles(app))
    if (auto it = specs.find(p.id); it != specs.end() && olderForm(it->second))
      db::bestEffort(saveQualityProfile(app, p));
}

TrackingSettings trackingSettings(App& app) {
  TrackingSettings t;
  base::Json j;
  // A setting that is missing or not an object leaves the struct's defaults, which the lines below
  // complete.
  if (db::getSetting(*app.db, "tracking", j) && j.is_object()) from_json(j, t);
  if (t.searchDays == 0) t.searchDays = 7;
  // The table is asked only when a default is unset. If that query fails, least stays 0, and
  // profilePicker then falls back to the front of its list.
  if (t.movieProfile == 0 || t.seriesProfile == 0) {
    int64_t least = 0;
    (void)app.db->queryRow("SELECT COALESCE(MIN(id), 0) FROM quality_profiles").scan(least);
    if (t.movieProfile == 0) t.movieProfile = least;
    if (t.seriesProfile == 0) t.seriesProfile = least;
  }
  return t;
}

ProfilePick profilePicker(App& app) {
  struct Held {
    TrackingSettings t;
    std::shared_ptr<const std::vector<QualityProfile>> list;
    QualityProfile fallback;
  };
  // The lambda holds this snapshot through a shared pointer, so copies of the picker share it and
  // the references it returns stay valid while one of them lives. Later changes to settings or
  // profiles are not seen; build a new picker for those.
  auto h = std::make_shared<Held>();
  h->t = trackingSettings(app);
  h->list = loadProfiles(app);
  if (h->list->empty()) h->fallback = defaultProfiles().front();
  // The explicit return type is needed: a deduced one would return a copy, and the std::function
  // would hand out a reference to a temporary.
  return [h](std::optional<int64_t> own, std::string_view kind) -> const QualityProfile& {
    if (h->list->empty()) return h->fallback;
    const int64_t id = own ? *own : (kind == "series" ? h->t.seriesProfile : h->t.movieProfile);
    for (const QualityProfile& p : *h->list)
      if (p.id == id) return p;
    // Reached when the id names no profile, for example one that was deleted. The title then gets
    // the profile with the least id, even if its kind has another default.
    return h->list->front();
  };
}

QualityProfile workProfile(App& app, int64_t work) {
  std::optional<int64_t> own;
  std::string kind = "movie";
  (void)app.db->queryRow("SELECT quality_profile, kind FROM works WHERE id = ?", work).scan(own, kind);
  // Returned by value because the picker, which owns the referenced profile, is gone once this
  // statement ends.
  return profilePicker(app)(own, kind);
}

// ---- the administration routes ----

int64_t belowProfile(App& app) {
  auto pick = profilePicker(app);
  // Counts titles, not copies: a title with several slots counts once, as soon as one of its
  // copies falls short.
  std::set<int64_t> counted;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT c.title_id, t.kind, t.quality_profile, m.rel_path, m.width, m.height "
                                "FROM slots s JOIN versions v ON v.id = s.version_id AND v.main = 1 "
                                "JOIN cuts c ON c.id = v.cut_id AND c.origin = 'tmdb' "
                                "JOIN works t ON t.id = c.title_id JOIN media m ON m.id = s.copy "
                                "WHERE m.height > 0 AND t.kind IN ('movie', 'series') AND t.playable = 1 "
                                "AND t.quality_locked = 0")) {
    int64_t title = 0;
    std::string kind, rel;
    std::optional<int64_t> own;
    Measured m;
    if (!r.scan(title, kind, own, rel, m.width, m.height)) continue;
    if (counted.count(title)) continue;
    // Stored paths may use either separator, and only the last component is parsed, so folder
    // names do not influence the result.
    const auto slash = rel.find_last_of("/\\");
    const release::Release name = release::parse(slash == std::string::npos ? rel : rel.substr(slash + 1));
    // Picture size comes from the media row, but HDR and source come from the file name. Any HDR
    // format in the name is reduced to the one value kHDRHLG, so this tells HDR from none and not
    // one format from another.
    m.hdr = name.hdr.empty() ? kHDRNone : kHDRHLG;
    m.source = name.source;
    if (!cutoffLacks(m, pick(own, kind), "").empty()) counted.insert(title);
  }
  return static_cast<int64_t>(counted.size());
}

namespace {

// Judges every title's kept releases again, in a counted task; the request does not wait.
void rejudgeSoon(App& app) {
  app.wg.go("judging the releases again", [&app] { base::logPanic("judging the releases again", [&app] { rejudgeAll(app); }); });
}

// The replacement over every slot, in a counted task holding the acquisition pass's lock.
void replaceSoon(App& app) {
  app.wg.go("replacing upgraded copies", [&app] {
    base::logPanic("replacing upgraded copies", [&app] {
      // When the underPass hook is set, it is handed the work to run; without it the replacement
      // runs directly.
      auto run = [&app] { replaceUpgraded(app, {}); };
      if (auto& under = indexerSeams(app).underPass) under(app, run);
      else run();
    });
  });
}

bool profileStored(App& app, int64_t id) {
  const auto list = loadProfiles(app);
  return std::any_of(list->begin(), list->end(), [&](const QualityProfile& p) { return p.id == id; });
}

// A save's not-found as the routes answer it.
base::Error answered(const base::Error& e) {
  // Other errors pass through unchanged, so the 400 refusals of saveQualityProfile keep their
  // status and text.
  if (e.is(base::ErrorKind::NotFound)) return http::errStatus(404, "no such profile");
  return e;
}

}  // namespace

void apiQuality(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  // The handlers are called after this function has returned, so they capture a pointer by value
  // instead of a reference to a local.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/quality", [a](http::Request&) -> Out {
    base::Json out = base::Json::object();
    out["profiles"] = *loadProfiles(*a);
    out["settings"] = trackingSettings(*a);
    return out;
  });
  adminRoute(mux, "GET /api/admin/quality/replaceable", [a](http::Request&) -> Out {
    const ReplaceableOf r = replaceable(*a);
    return base::Json{{"copies", r.copies}, {"bytes", r.bytes}};
  });
  adminRoute(mux, "PUT /api/admin/quality/settings", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    if (!body->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
    const TrackingSettings was = trackingSettings(*a);
    // Starting from the current settings makes this a partial update: a body with only search_days
    // leaves the rest as it was.
    TrackingSettings t = was;
    from_json(*body, t);
    if (t.searchDays < 1 || t.searchDays > 7)
      return base::fail(http::errStatus(400, "the wait between two searches is 1 to 7 days"));
    // An id of 0 is accepted and means the least profile id, as trackingSettings reads it.
    for (int64_t id : {t.movieProfile, t.seriesProfile})
      if (id != 0 && !profileStored(*a, id)) return base::fail(http::errStatus(400, "no such profile"));
    if (auto w = db::setSetting(*a->db, "tracking", base::Json(t)); !w) return base::fail(w.error());
    // Only the change from off to on starts a replacement; saving again with it already on does
    // not.
    if (!was.replaceUpgraded && t.replaceUpgraded) replaceSoon(*a);
    // The judgements and the count below depend on the default profiles, so other changes end here
    // with an empty object.
    if (t.movieProfile == was.movieProfile && t.seriesProfile == was.seriesProfile) return base::Json::object();
    rejudgeSoon(*a);
    forgetKept(*a, {"upgrades "});
    return base::Json{{"below", belowProfile(*a)}};
  });
  adminRoute(mux, "GET /api/admin/quality/profiles/new", [a](http::Request&) -> Out {
    const DefaultLangs d = defaultLangs(*a);
    // Only a prefilled draft, with nothing stored. The name is cleared below, and
    // saveQualityProfile refuses the draft until it is given one.
    QualityProfile p = withLangs(d.audio, d.subs, defaultProfiles().front());
    p.id = 0;
    p.name.clear();
    return base::Json(p);
  });
  adminRoute(mux, "POST /api/admin/quality/profiles", [a](http::Request& r) -> Out {
    QualityProfile p;
    if (auto d = http::readJSON(r, p); !d) return base::fail(d.error());
    // An id in the body is ignored; otherwise a create request could overwrite an existing
    // profile.
    p.id = 0;
    auto id = saveQualityProfile(*a, std::move(p));
    if (!id) return base::fail(answered(id.error()));
    return base::Json{{"id", *id}};
  });
  adminRoute(mux, "PUT /api/admin/quality/profiles/{id}", [a](http::Request& r) -> Out {
    QualityProfile p;
    if (auto d = http::readJSON(r, p); !d) return base::fail(d.error());
    p.id = http::pathID(r, "id");
    if (auto id = saveQualityProfile(*a, std::move(p)); !id) return base::fail(answered(id.error()));
    rejudgeSoon(*a);
    return base::Json();
  });
  adminRoute(mux, "DELETE /api/admin/quality/profiles/{id}", [a](http::Request& r) -> Out {
    const int64_t id = http::pathID(r, "id");
    // Goes through trackingSettings so that a default left at 0 is resolved to the least id, and
    // that profile is protected from deletion too.
    const TrackingSettings t = trackingSettings(*a);
    if (id == t.movieProfile || id == t.seriesProfile)
      return base::fail(http::errStatus(409, "this profile is a default one: choose another default first"));
    if (auto w = a->db->exec("DELETE FROM quality_profiles WHERE id = ?", id); !w) return base::fail(w.error());
    forgetKept(*a, {"profiles", "upgrades "});
    return base::Json();
  });
}

}  // namespace brindel::server
