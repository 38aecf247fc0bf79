// The administration of a title's cuts, of the seasons and episodes of an own cut of a series
// and of a cut's versions ("masters" in every message): the administrator's view of the cuts
// (adminCuts, part of AdminWork) and the changes behind the routes of apiCuts and
// apiVersions, each answered with the title's AdminWork read afterwards.
//
// Names: trimmed, unique under their owner by Unicode simple case folding (the title's cuts,
// the cut's versions), empty only for the main row. The uniqueness test runs inside the
// write transaction that stores the name, so two parallel creations cannot both pass it.
// After a name is given, its edition names per language are filled in (best effort).
//
// Orders take every row of the owner once, the first becoming main (orderMains); deleting a
// cut, a season or a version goes through byHand, so the files that lose their place are
// marked and no placement points at a removed row. Every change of an own cut's seasons or
// episodes, and every deletion of a cut, forgets the cut's layout keys (layoutPrefix).
//
// Threads: any task; every change is one write transaction (inTx or byHand's) plus the
// best-effort edition names after it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/db.h"
#include "server/catalog/admin_works.h"
#include "server/library/overrides.h"

namespace brindel::server {

class App;

// One version of a cut as the administrator sees it.
struct AdminVersion {
  int64_t id = 0;
  bool main = false;
  std::string name;
  std::map<std::string, std::string> names;  // language → name, from the overrides
  OwnOverrides overrides;
  int position = 0;
  int64_t files = 0;   // distinct files placed in any slot of the version
  int64_t copy = 0;    // films and bonuses: the head of the copy that plays; left out when 0
  bool chosen = false;  // films and bonuses: that copy was chosen by hand; left out when false
};
// {"id", "main", "name", "names", "overrides", "position", "files", "copy", "chosen"}
void to_json(nlohmann::ordered_json& j, const AdminVersion& v);

// One cut of a title as the administrator sees it.
struct AdminCut {
  int64_t id = 0;
  std::string origin;
  bool main = false;
  std::string name;
  std::map<std::string, std::string> names;
  OwnOverrides overrides;
  std::optional<int> minAge;  // null: the title's age applies
  int position = 0;
  std::string layout;
  int64_t episode = 0;  // films and bonuses: the single episode row; left out when 0
  int64_t files = 0;    // the sum of its versions' files
  std::vector<AdminVersion> versions;
  std::vector<AdminSeason> seasons;  // series only: an own cut's every season, a TMDB cut's with files
};
// {"id", "origin", "main", "name", "names", "overrides", "min_age", "position", "layout",
//  "episode", "files", "versions", "seasons"}
void to_json(nlohmann::ordered_json& j, const AdminCut& c);

// The title's cuts, main first, then by position and id, each with its versions (main first).
std::vector<AdminCut> adminCuts(App& app, int64_t title);

// ---- Names -------------------------------------------------------------------------------

// The refusals of a name another cut of the title, another version of the cut, has already.
base::Error cutNameTaken();
base::Error versionNameTaken();

// A name as it is tested and stored: without surrounding white space.
std::string cleanName(std::string_view name);

// Whether one of the names of the rows' first column equals name (both trimmed) under simple
// case folding. A failed read is the error.
base::Result<bool> sameNameIn(std::string_view name, base::Result<db::Rows> rows);
// sameNameIn over a one-column query and its arguments.
template <class... A>
base::Result<bool> sameName(db::Dbtx& db, std::string_view name, std::string_view query, const A&... args) {
  return sameNameIn(name, db.query(query, args...));
}
// The edition names of name (language → display name) for the languages that have no name
// yet (named says which have one) and whose display name differs from name byte for byte.
std::map<std::string, std::string> unnamedIn(std::string_view name,
                                             const std::function<bool(const std::string&)>& named);
// Fills in the edition names of a cut's or version's new name in its overrides; a failed
// save is logged, never answered.
void nameLangs(App& app, std::string_view table, int64_t id, std::string_view name);
// Sets the row's name in one language (its primary subtag, lower case): 404 "not found" for
// a missing row, 400 "unknown language" for a language without letters of its own.
base::Result<void> nameInLang(App& app, std::string_view table, int64_t id, std::string_view lang,
                              std::string_view name);

// The name step of a patch of a cut or version: with a language, the name in that language
// (nameInLang); without, a rename (renameCut, renameVersion).
base::Result<void> patchName(App& app, std::string_view table, int64_t id, std::string_view lang,
                             std::string_view name);
// The member "overrides" of a patch as a whole document: none when absent or null; 400
// "invalid request: …" when it is no object.
base::Result<std::optional<OwnOverrides>> overridesMember(const nlohmann::ordered_json& body);

// ---- Cuts --------------------------------------------------------------------------------

// A new own cut of a film, series or bonus, not main, after the others: its id. A series'
// cut starts with an empty season 1.
base::Result<int64_t> newOwnCut(App& app, int64_t title, std::string_view name);
base::Result<void> renameCut(App& app, int64_t cut, std::string_view name);
// Deletes an own cut (never the title's last): the cut's title.
base::Result<int64_t> deleteCut(App& app, int64_t cut);
// The title's cuts in the order of ids, the first main; 409 unless ids are its cuts, each once.
base::Result<void> orderCuts(App& app, int64_t title, const std::vector<int64_t>& ids);

// The body of PATCH /api/admin/cuts/{id}; an absent or null member leaves its value alone.
struct CutPatch {
  std::optional<std::string> name;
  std::string lang;
  std::optional<int64_t> minAge;
  bool clearAge = false;
  std::optional<OwnOverrides> overrides;
};
// Reads every member before anything is written: a member of the wrong type is a 400.
base::Result<CutPatch> readCutPatch(const nlohmann::ordered_json& body);
// The name, the overrides, then the age, each written as it passes (a refusal keeps the
// earlier steps): the cut's title.
base::Result<int64_t> patchCut(App& app, int64_t cut, const CutPatch& p);

// ---- Seasons and episodes of an own cut of a series ----------------------------------------

// Numbers the episodes of the season row 1, 2, …: first the ids given that are episodes of
// that season (each once, in their order), then the others in their current order.
base::Result<void> renumber(db::Dbtx& tx, int64_t season, const std::vector<int64_t>& ids);
// Moves the given episodes of the cut into its season numbered season and numbers again the
// seasons that can change (that one, and those the episodes left, whose gaps close): the
// cut's title. The checks run inside the transaction.
base::Result<int64_t> orderCutEpisodes(App& app, int64_t cut, int64_t season, const std::vector<int64_t>& ids);
// A season after the cut's last: the cut's title.
base::Result<int64_t> addCutSeason(App& app, int64_t cut);
// Deletes the season numbered n with its episodes; the later seasons move down by one: the
// cut's title.
base::Result<int64_t> deleteCutSeason(App& app, int64_t cut, int64_t n);

// ---- Versions ----------------------------------------------------------------------------

// A new version of the cut, not main, after the others: its id.
base::Result<int64_t> newVersion(App& app, int64_t cut, std::string_view name);
base::Result<void> renameVersion(App& app, int64_t version, std::string_view name);
// Deletes a version that is not its cut's main one: the version's title.
base::Result<int64_t> deleteVersion(App& app, int64_t version);
// The cut's versions in the order of ids, the first main; 409 unless ids are its versions,
// each once.
base::Result<void> orderVersions(App& app, int64_t cut, const std::vector<int64_t>& ids);

// The body of PATCH /api/admin/versions/{id}; an absent or null member leaves its value alone.
struct VersionPatch {
  std::optional<std::string> name;
  std::string lang;
  std::optional<OwnOverrides> overrides;
};
base::Result<VersionPatch> readVersionPatch(const nlohmann::ordered_json& body);
// The name, then the overrides, each written as it passes: the version's title.
base::Result<int64_t> patchVersion(App& app, int64_t version, const VersionPatch& p);

}  // namespace brindel::server
