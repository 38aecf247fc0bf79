// The administration's catalog: the list of filed titles (filtered, ordered and paged), a
// work's page with everything the administrator may edit about it, and the hover briefs of a
// title or a file.
//
// The list keeps the ordered ids of each filter combination and the filed set in the memo
// cache under "catalog " for 20 s; every administrator request that is not a GET forgets that
// prefix (adminKept), so an edit shows in the next list at once. Only the rows of the asked
// page are built, one read per kind of data for the whole page.
//
// Threads: any task. A read other than the work's own row that fails is logged and leaves its
// part of the answer empty.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/read.h"

namespace brindel::http {
class Mux;
class Request;
}

namespace brindel::server {

class App;
struct User;

struct AdminCredit {
  int64_t id = 0;
  int64_t personId = 0;
  std::string name;
  std::string character;
  std::string role;
  std::string audioLang;  // left out when empty
  int64_t image = 0;      // left out when 0
  int64_t photo = 0;      // left out when 0
};
void to_json(nlohmann::ordered_json& j, const AdminCredit& c);

struct AdminArt {
  int64_t id = 0;
  std::string kind;
  std::string lang;
  std::string state;  // 'stale' is sent as "ready"
};
void to_json(nlohmann::ordered_json& j, const AdminArt& a);

struct AdminBonus {
  int64_t id = 0;
  std::string kind;
  std::string title;
  int64_t cut = 0, episode = 0, season = 0;  // each left out when 0
  std::string lang;                          // left out when empty
  int64_t files = 0;
  int64_t copy = 0;  // left out when 0
};
void to_json(nlohmann::ordered_json& j, const AdminBonus& b);

// The episode in one other numbering of its cut.
struct EpNumbers {
  std::string layout;
  std::string label;  // "" when the layout does not hold the episode
  bool shown = false;
};

struct EpisodeCut {
  int64_t id = 0;
  std::string name;
  std::string origin;
  bool main = false;
};

// Where an episode stands in its series.
struct EpisodeAt {
  int64_t series = 0;
  std::string seriesTitle;
  EpisodeCut cut;
  int season = 0, number = 0;
  int absolute = 0;     // left out when 0
  std::string tmdbUrl;  // left out when empty
  std::vector<EpNumbers> numbers;
};
void to_json(nlohmann::ordered_json& j, const EpisodeAt& e);

struct SourceDamage {
  double readable = 0, duration = 0;
};

// A file placed in a slot; the list of a cut's files fills only the file facts.
struct AdminMedia {
  int64_t id = 0;
  std::string relPath;
  double duration = 0;
  int height = 0;
  int passesDone = 0, passesTotal = 0;
  std::string normState;
  bool gone = false;
  int64_t version = 0;
  bool serves = false, chosen = false;
  int part = 0;
  std::optional<double> from, to;
  std::optional<SourceDamage> sourceDamage;
};
void to_json(nlohmann::ordered_json& j, const AdminMedia& m);

struct AdminEpisode {
  int64_t id = 0;
  int number = 0;
  std::string title;
  std::string airDate;  // left out when empty
  std::vector<AdminMedia> files;
};
void to_json(nlohmann::ordered_json& j, const AdminEpisode& e);

struct AdminSeason {
  int64_t id = 0;
  int number = 0;
  std::string name;
  std::vector<AdminEpisode> episodes;
};
void to_json(nlohmann::ordered_json& j, const AdminSeason& s);

struct LocalizedText {
  std::string lang, title, overview, tagline;
};

// A work's page, and a row of the list (which fills only the list's fields).
struct AdminWork {
  int64_t id = 0;
  std::string kind;
  std::string title;
  std::string original;
  int year = 0;
  std::string originalLang;
  std::string airDate;
  int runtime = 0;
  std::vector<std::string> studios;
  std::optional<double> rating;
  int64_t tmdb = 0;
  std::string imdb;
  std::string source;
  std::optional<int> age;
  std::optional<int> effAge;
  std::string epOrder;
  std::string epPattern;
  int cutCount = 0;
  int versionCount = 0;
  std::string audience;
  bool boost = false;
  int64_t boostUntil = 0;
  std::string from;
  int fileCount = 0;
  int64_t playMedia = 0;
  bool playable = false;
  std::vector<std::string> voiceLang;
  std::vector<LocalizedText> localized;
  std::vector<AdminCredit> credits;
  std::vector<AdminArt> artwork;
  int children = 0;
  int64_t poster = 0;
  std::vector<nlohmann::ordered_json> cuts;  // filled by the cut administration
  std::vector<AdminBonus> bonuses;
  std::optional<EpisodeAt> episode;
  std::string retake;
  std::string retakeError;
};
// Keys in the order of the fields; the counts, boost_until, from, file_count, play_media,
// playable, poster, retake and retake_error left out when empty; lists never null.
void to_json(nlohmann::ordered_json& j, const AdminWork& w);

// The page of a work; 404 "not found" for an unknown id.
base::Result<AdminWork> adminWork(App& app, int64_t id);
std::vector<AdminBonus> adminBonuses(App& app, int64_t title);
std::optional<EpisodeAt> episodeAt(App& app, int64_t episode);
// The languages offered for voice credits: the work's audio tracks (most files first), its
// credits' dubbing languages, the metadata languages; those of the original language last.
std::vector<std::string> voiceLangs(App& app, int64_t work);
// A cut's seasons with their episodes and placed files; without all, seasons without any
// file are left out.
std::vector<AdminSeason> adminSeasons(App& app, int64_t cut, bool all);
// The file facts of the media the condition (on the alias m of media) keeps, by id.
std::vector<AdminMedia> adminMediaOf(App& app, const db::Clause& where);

// The title's card with its tagline and length, for the acting administrator; 404 "not found"
// when no card can be built.
base::Result<nlohmann::ordered_json> workBrief(App& app, int64_t title, const User* u);

// ---- The list ----

// The filters of the list and of a batch edit over what the list shows.
struct CatalogFilter {
  std::string q, kind, seen, age;
};

// The ordered ids of the matching titles and the counts by kind ("movie", "series") before
// the kind filter.
struct CatalogMatches {
  std::vector<int64_t> ids;
  std::map<std::string, int64_t> counts{{"movie", 0}, {"series", 0}};
};

// The condition "the work w is filed" (it holds files) with its argument, the filed set.
db::Clause filedIn(App& app);
// The matching and ordering of the whole library, uncached.
base::Result<CatalogMatches> catalogMatches(App& app, const CatalogFilter& f);
// The ids in list order: by folded name, lower-cased name, name, then id. The name is the
// localized title of the first metadata language (by exact base tag) that has one, else the
// original title.
std::vector<int64_t> catalogOrder(App& app, const std::vector<int64_t>& ids,
                                  const std::map<int64_t, std::string>& originals);

struct AdminPage {
  std::vector<AdminWork> items;
  int64_t total = 0;
  std::map<std::string, int64_t> counts;
};
// One page of the list through the memo cache; limit is held to 1–500.
base::Result<AdminPage> adminWorks(App& app, const CatalogFilter& f, int64_t offset, int64_t limit);
// The list rows of the ids, in their order; ids that no longer exist give no row.
std::vector<AdminWork> adminRows(App& app, const std::vector<int64_t>& ids);
// Where a title's files lie, from their relative paths sorted in byte order: their common
// folder, else the first file's name.
std::string sourceLabel(const std::vector<std::string>& paths);

// ---- Edits ----

// The facts of a title edit, each absent when not to be changed.
struct WorkInfo {
  std::optional<std::string> originalTitle, originalLang, airDate, imdbId;
  std::optional<int64_t> year, runtime;
  std::optional<std::vector<std::string>> studios;
  std::optional<double> rating;
  bool noRating = false;
};
// Checks every fact, then writes them in one update (marking the title by hand); a season
// or an episode takes only its date and length. 404 for an unknown work, 400 with the
// reason of the first fact refused.
base::Result<void> applyWorkInfo(App& app, int64_t id, const WorkInfo& in);
// PATCH /api/admin/works/{id}: the facts, age, audience, boost and texts in that order, each
// written as it passes (a refused step leaves the earlier ones written), then the ages of the
// work's tree; the page after the change.
base::Result<AdminWork> patchWork(App& app, int64_t id, const nlohmann::ordered_json& body);

// A batch edit: the titles of ids, or of the list's filter all; one change, the first asked
// in the order rating, clearing the rating, retake, age, audience, boost.
struct WorkBatch {
  std::vector<int64_t> ids;
  std::optional<CatalogFilter> all;
  std::optional<double> rating;
  bool noRating = false, retake = false, unrated = false;
  std::optional<int64_t> age;
  std::optional<std::string> audience;
  std::optional<bool> boost;
};
struct WorkBatchDone {
  int64_t done = 0;
  bool retake = false;  // the batch queued retakes inside a task
  int64_t task = 0;
};
base::Result<WorkBatch> readWorkBatch(const nlohmann::ordered_json& body);
base::Result<WorkBatchDone> applyWorkBatch(App& app, const WorkBatch& b);

struct Studio {
  std::string name;
  int64_t titles = 0;
};
// Every studio the works name, with the number of works naming it, by name ignoring ASCII case.
base::Result<std::vector<Studio>> knownStudios(App& app);
// Marks the credit's title by hand when the credit has no dubbing language; a failed write
// is only logged.
void castByHand(App& app, int64_t credit);

// ---- Uploaded pictures ----

// A picture read from an upload form: its bytes, the extension its content gives (".jpg" or
// ".png") and the form's other values.
struct Upload {
  std::string bytes;
  std::string ext;
  std::map<std::string, std::string> values;
};
// ".jpg" or ".png" by the content's signature, "" for anything else.
std::string sniffPicture(std::string_view bytes);
// Reads and checks the form of an upload: 413 "the image is larger than 32 MB" over 33 MiB of
// body or 32 MiB of picture, 400 "invalid upload: …", "missing file", "unsupported image
// format (JPEG or PNG)". Nothing is stored.
base::Result<Upload> readUpload(http::Request& r);
// Stores the picture under a new random name in the data folder's "uploads" (made when
// missing): the full path. A failed write leaves no file.
base::Result<std::string> saveUpload(App& app, const Upload& u);
// The upload routes (POST /api/admin/artwork, POST and DELETE /api/admin/credits/{id}/image),
// called by apiCatalogAdmin.
void apiUploads(App& app, http::Mux& mux);

// The registrar of the list, the page, the briefs, the title edits and the uploads.
void apiCatalogAdmin(App& app, http::Mux& mux);
// The title edits' routes (PATCH, batch, new title, studios, people), called by apiCatalogAdmin.
void apiTitleEdits(App& app, http::Mux& mux);
// The registrar of the credit edits.
void apiWorkEdit(App& app, http::Mux& mux);

}  // namespace brindel::server
