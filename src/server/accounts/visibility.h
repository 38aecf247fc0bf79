// What a viewer may see. A viewer is the acting User of a request (nullptr for a request
// without a session); three facts narrow what it sees: its effective age, its kind (a Kids
// profile, or a session in junior mode) and the world its session is in.
//
// Lists add one condition of this file to their own query: each builder takes a column
// expression yielding a work id ("w.id", "e.id", "c.title_id") and gives a db::Clause whose
// "?" parameters take its arguments in order. Values reach SQL only as arguments (lists as
// one JSON text expanded with json_each); the only text spliced in is the caller's column
// expression. The
// conditions on works look the work up by id (its primary key), so they cost one indexed
// lookup per row.
//
// Single things (a title by id, a cut, a slot, a media, a picture) have tests that never
// report an error: a failed or empty read refuses.
//
// Threads: any request task, all at once. The picture answers are kept per App in a
// four-way set-associative table read without a lock (20000 stores, then all forgotten;
// 120 s each); the world set in the
// memo cache under "worlds" for 30 s. See docs/visibility.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "db/read.h"
#include "server/accounts/groups.h"

namespace brindel::server {

class App;
struct User;

// The viewer's effective age: Limits.ageAllowed when 1 or more, else its Age; none (no
// limit) when that is absent or over 17, and for no user.
std::optional<int> effectiveAge(const User* u);

// The list condition, by audience and age; never empty ("1=1" for no user), so it and the
// conditions joined to it can follow " AND " as they are.
db::Clause audienceClause(App& app, const User* u, std::string_view col);
// audienceClause's condition worked out in memory for one work from its audience and age_any
// (NULL as none): true exactly where the condition holds, for a list that reads the columns
// rather than joining the condition to its query.
bool audienceAllows(const User* u, const std::optional<std::string>& audience, std::optional<int64_t> ageAny);
// audienceClause and worldScope: the condition of every list of titles.
db::Clause visibleClause(App& app, const User* u, std::string_view col);
// The condition for titles asked for rather than offered: a viewer with no limit that is not
// a Kids profile (nor in junior mode) sees every audience, one with an age every audience
// its age allows.
db::Clause explicitAudience(App& app, const User* u, std::string_view col);
// explicitAudience and worldScope (catalog search).
db::Clause explicitClause(App& app, const User* u, std::string_view col);
// The condition ready to follow " AND ": its text, "1" when empty.
inline std::string sqlOf(const db::Clause& c) { return c.empty() ? "1" : c.sql; }

// The world part of list conditions: in a world its titles only; outside worlds none of the
// titles of apart worlds; empty without a user or when nothing is kept apart.
db::Clause worldScope(App& app, const User* u, std::string_view col);
// worldScope worked out in memory: built once for the viewer, then asked for each title id
// (the world's or the apart worlds' lists read once), true exactly where the condition holds.
class WorldTest {
 public:
  bool passes(int64_t id) const { return every_ || ids_.contains(id) == inside_; }

 private:
  friend WorldTest worldTest(App& app, const User* u);
  bool every_ = true;   // no world part
  bool inside_ = false; // the titles of the list pass (in a world), else those outside it
  std::unordered_set<int64_t> ids_;
};
WorldTest worldTest(App& app, const User* u);
// The world part for a title asked for by id: in a world, its titles and every title no
// apart world holds; outside worlds as worldScope.
db::Clause namedScope(App& app, const User* u, std::string_view col);

// Whether a title, season or episode opened by id may be shown (junior mode ignored; the
// world test is on its film or series).
bool workVisible(App& app, int64_t work, const User* u);
// The answer after workVisible refused: 403 "This title is not shown to this profile." for a
// playable work of that id, else 404 "not found".
base::Error workHidden(App& app, int64_t work, const User* u);

// The test of one thing of a known minimum age (none: unrated) and audience ("" when missing).
bool allowedFor(const User* u, std::optional<int> minAge, std::string_view audience);
// The slot's episode, by its eff_age and audience; a missing slot is refused.
bool slotAllowed(App& app, int64_t slot, const User* u);
// The cut, by its min_age (else its title's eff_age) and its title's audience; a missing cut
// is refused.
bool cutAllowed(App& app, int64_t cut, const User* u);
// Whether a media may be played, downloaded or shown: one of its slots is allowed. A media
// placed in no slot is refused, even without a user.
bool mediaAllowed(App& app, int64_t media, const User* u);
// The cut of a version; 0 when there is no such version.
int64_t versionCut(App& app, int64_t version);

// Whether a picture may be served, kept 120 s per (database, effective age, Kids flag, world,
// picture). A viewer without limit that is not a Kids profile is allowed at once, with
// nothing read or kept (in junior mode or in a world too, so it is also served the pictures
// of apart worlds).
bool imageAllowed(App& app, int64_t artwork, const User* u);
// The same test, always computed, never kept: by the picture's owner ("work": workVisible of
// its title, "cut", "version": its cut, "media"; any other owner is allowed). A missing
// picture is refused.
bool imageAllowedNow(App& app, int64_t artwork, const User* u);

// What the world scope needs of the collections.
struct WorldSet {
  std::map<int64_t, std::string> titles;  // world id → JSON list of the title ids it holds
  std::string apart;                      // JSON list of the titles of apart worlds; "" when none
};
// The world set, kept 30 s under the memo key "worlds".
std::shared_ptr<const WorldSet> worldsOf(App& app);
// The ids of the films and series the collection holds; none when its rules do not compile.
std::vector<int64_t> groupHeld(App& app, const Group& g);
// After a world or its titles changed: forgets the memo keys beginning "worlds", the image
// answers and the session cache.
void forgetWorlds(App& app);

// Makes the visibility state and sets the playback's media test.
void installVisibility(App& app);

}  // namespace brindel::server
