// Quality profiles: what the copies of a title should be. A profile says what a release must
// be to be taken at all (its lists' refusals), what is preferred among acceptable releases and
// copies (the order of its criteria and of the choices inside each, turned into rank vectors by
// criteria.h) and when a copy is good enough that nothing better is looked for (its cut-offs,
// tested by cutoffLacks of measure.h).
//
// Profiles are rows of quality_profiles, each the profile as one JSON document (its id member
// 0). Every title uses the profile it names, else its kind's default of the setting "tracking".
// The household's audio and subtitle languages are merged into every profile when they change.
// Rows in an older form are converted when read and stored again in the current form by
// ensureProfiles.
//
// Threads: any. loadProfiles hands one shared list to every caller: never change it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::server {

class App;

// One entry of an ordered choice list; the first entry is the most preferred. An entry that
// is off refuses a release and ranks 0.
struct Pick {
  std::string name;  // name: an HDR format, a source, a sound format or a video codec
  bool on = false;   // on
  bool operator==(const Pick&) const = default;
};

// One audio language of a profile.
struct LangPick {
  std::string lang;       // lang: a language code, or "original" for the title's original language
  bool required = false;  // required: a release lacking it is refused
  bool operator==(const LangPick&) const = default;
};

// The fixed vocabularies of a profile, in their default order.
inline constexpr std::array<std::string_view, 7> kCriteria = {"languages", "picture", "source", "sound",
                                                              "video",     "groups",  "words"};
inline constexpr std::array<std::string_view, 5> kHDRNames = {"dv", "hdr10plus", "hdr10", "hlg", "sdr"};
inline constexpr std::array<std::string_view, 10> kSourceNames = {
    "remux", "bluray", "webdl", "webrip", "hdtv", "dvd", "screener", "telecine", "telesync", "cam"};
inline constexpr std::array<std::string_view, 13> kSoundNames = {
    "atmos", "truehd", "dtsx", "dtshdma", "dtshd", "dts", "eac3", "ac3", "flac", "pcm", "aac", "opus", "mp3"};
inline constexpr std::array<std::string_view, 7> kCodecNames = {"h265", "h264", "av1", "vp9",
                                                                "vc1",  "mpeg2", "xvid"};

// A quality profile. Its JSON has every member, in this order, none left out when empty.
struct QualityProfile {
  int64_t id = 0;                       // id: the row id; 0 for a profile not yet stored
  std::string name;                     // name
  std::vector<std::string> order;       // order: the seven criteria by importance
  std::vector<LangPick> audio;          // audio: most wanted first, each language once
  std::vector<std::string> subs;        // subs
  std::string enoughLangs;              // enough_langs: "all", "original" or "required"
  int minRes = 0;                       // min_res: least picture height taken (0: none)
  int maxRes = 0;                       // max_res: largest picture height taken (0: none)
  std::vector<Pick> hdrFormats;         // hdr_formats: all of kHDRNames
  int enoughRes = 0;                    // enough_res: resolution cut-off (0: none)
  bool enoughHDR = false;               // enough_hdr: a copy without HDR is not enough
  std::vector<Pick> sources;            // sources: all of kSourceNames
  std::string enoughSource;             // enough_source: source cut-off; never an entry that is off
  std::vector<Pick> sounds;             // sounds: all of kSoundNames
  int channels = 0;                     // channels: 2, 6 or 8
  std::vector<Pick> codecs;             // video_codecs: all of kCodecNames
  double maxGBHour = 0;                 // max_gb_hour: 10^9 bytes per hour of running time (0: none)
  bool lighter = false;                 // lighter: the lighter of two releases is preferred
  std::vector<std::string> preferred;   // preferred: release groups by preference
  std::vector<std::string> banned;      // banned: release groups refused
  std::vector<std::string> words;       // words: preferred words, most preferred first
  std::vector<std::string> bannedWords; // banned_words: words that refuse a release
  bool operator==(const QualityProfile&) const = default;
};
void to_json(nlohmann::ordered_json& j, const QualityProfile& p);
// Reads what it can: a member of another type leaves the field as it was.
void from_json(const nlohmann::ordered_json& j, QualityProfile& p);

// The older stored form, read only to convert it; its other members have the names of the
// current form.
struct LegacyProfile {
  std::vector<std::string> languages;  // languages: audio languages, all required
  std::vector<std::string> exclude;    // exclude: refused sources
  std::vector<std::string> codecs;     // codecs: preferred video codecs
  bool onlyCodecs = false;             // only_codecs: only those codecs
  std::string hdr;                     // hdr: "avoid", "require" or anything else
  int cutoffRes = 0;                   // cutoff_res
  std::string cutoffSource;            // cutoff_source
};
void from_json(const nlohmann::ordered_json& j, LegacyProfile& p);

// The setting "tracking".
struct TrackingSettings {
  int64_t movieProfile = 0;     // movie_profile
  int64_t seriesProfile = 0;    // series_profile
  int searchDays = 0;           // search_days: 1 to 7
  bool upgradeMovies = false;   // upgrade_movies
  bool upgradeSeries = false;   // upgrade_series
  bool replaceUpgraded = false; // replace_upgraded
  bool operator==(const TrackingSettings&) const = default;
};
void to_json(nlohmann::ordered_json& j, const TrackingSettings& t);
void from_json(const nlohmann::ordered_json& j, TrackingSettings& t);

// "4K" then "HD", normalised, with id 0.
std::vector<QualityProfile> defaultProfiles();

// Brings the profile to its normal form: the criteria complete and each once, every choice
// list holding its whole vocabulary, channels and the language cut-off within their values,
// the source cut-off on a source that is on, audio languages each once, the word lists
// trimmed and each once without regard to case.
void normalizeProfile(QualityProfile& p);
// The entries of list found in defaults, each once, in their order, then the missing defaults.
std::vector<std::string> complete(const std::vector<std::string>& list, std::span<const std::string_view> defaults);
// The same for picks: the first entry of a name wins with its on; missing defaults come on.
std::vector<Pick> completePicks(const std::vector<Pick>& list, std::span<const std::string_view> defaults);
// Trimmed, without empty entries, without entries equal to an earlier one under case folding.
std::vector<std::string> uniqueWords(const std::vector<std::string>& list);

// A copy of the profile with the household languages (cut to their base) that it lacks
// appended: audio ones as not required. Its audio and subs are new lists.
QualityProfile withLangs(const std::vector<std::string>& audio, const std::vector<std::string>& subs,
                         const QualityProfile& p);
// Applies the household languages to every stored profile; only ever adds. Failed writes are
// logged.
void householdLangs(App& app);
// The current form of a profile stored in the older form (p: what the same document decodes to).
QualityProfile convertProfile(const std::vector<std::string>& audio, const std::vector<std::string>& subs,
                              const LegacyProfile& old, QualityProfile p);

// Validates, normalises and stores the profile: an insert for id 0, else an update of that
// row; the row id. Refusals: 400 "a profile has a name", 400 "its least picture size is above
// its largest"; a not-found error (ErrorKind::NotFound, "no such profile") for an id that names
// no row. After any write the profile list and the upgrade rows are forgotten.
base::Result<int64_t> saveQualityProfile(App& app, QualityProfile p);
// Every profile by id, kept 60 s under "profiles". Shared: never change it.
std::shared_ptr<const std::vector<QualityProfile>> loadProfiles(App& app);
// The uncached read behind loadProfiles; a damaged spec still gives a usable profile.
std::vector<QualityProfile> readProfiles(App& app);
// At start: the two defaults and the setting "tracking" when no profile exists yet, else the
// rows of the older form stored again in the current form. Failures are logged.
void ensureProfiles(App& app);
// The setting "tracking" with its defaults: search_days 0 reads 7, a default profile 0 reads
// the least profile id (0 when there is none).
TrackingSettings trackingSettings(App& app);
// The profile of a title from its own profile id (none: its kind's default) and its kind;
// reads the settings and the profiles once for every title it is asked about. The profile
// answered lives as long as the picker.
using ProfilePick = std::function<const QualityProfile&(std::optional<int64_t> own, std::string_view kind)>;
ProfilePick profilePicker(App& app);
// The profile of one title (a title that does not exist reads as a film of no profile).
QualityProfile workProfile(App& app, int64_t work);

}  // namespace brindel::server
