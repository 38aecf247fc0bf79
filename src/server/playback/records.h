// Play records: one row of `plays` per playback (who played what, on which device, from
// where, how long, how often it stalled, how many bytes it was sent), written in batches from
// the players' reports, and the readers that name a media file by its title and, when its
// title has several copies, by its cut and version.
//
// Threads: the plays lock (a plain mutex of the App's PlaysQueue) guards only the queue; no
// other lock is taken under it and the transaction runs without it. keepPlay, flushPlays and
// playsOf may run at once from any thread: each flush takes disjoint entries, and a batch
// that fails puts back only the entries nobody queued again meanwhile.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "db/sqlite.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct PlaySession;

// The cut and version a file belongs to when its title has several copies.
struct SessionVersion {
  std::string name;  // the cut's and the version's labels joined by " · "; "" none
  bool main = false; // both the cut and the version are the main ones
  bool operator==(const SessionVersion&) const = default;
};
void to_json(nlohmann::ordered_json& j, const SessionVersion& v);

// A play record as the administrator sees it.
struct Play {
  int64_t id = 0;  // the play session
  std::string user;
  int64_t media = 0;
  std::string title;
  std::optional<SessionVersion> version;
  std::string agent;
  std::string device;
  bool local = false;
  int64_t started = 0;
  int64_t last = 0;
  double watched = 0;
  int cuts = 0;
  double cut_s = 0;
  int64_t bytes = 0;
};
void to_json(nlohmann::ordered_json& j, const Play& p);

// The App's queue of plays to write: session id → the session and the time of its report.
struct PlaysQueue {
  struct Entry {
    std::shared_ptr<PlaySession> s;
    int64_t last = 0;
  };
  std::mutex mu;  // the plays lock
  std::map<int64_t, Entry> q;
};

// Queues the session for writing with now as its last report, replacing an earlier entry of
// the same id; with now true writes at once (a report marked as the end).
void keepPlay(App& app, std::shared_ptr<PlaySession> s, bool now);
// Writes this App's queued plays in one transaction: a row is made only while its user and
// its media exist; later writes change only local, last, watched, cuts, cut_s and bytes.
// A failed batch is logged as a failed write and re-queued, except entries queued again.
void flushPlays(App& app);

// The user-name expressions of the two readers (over u, the play's user, and o, its
// account when u is a profile) and their tails.
// The bandwidth page: "account/profile" for a profile, the username for an account.
extern const std::string_view kAccountProfileLabel;
// The five most recently started plays.
extern const std::string_view kRecentTail;
// An account's activity: the user's name when not empty, else the username.
extern const std::string_view kUserNameLabel;
// The plays of an account (?1) and its profiles (?2) below the page key (?3 and ?4, none when
// 0 or less), highest session first, one more than a page.
extern const std::string_view kActivityTail;
constexpr int kActivityPage = 100;

// The rows of plays (after flushPlays) with the user's name by the expression, followed by
// the tail with its arguments; titles and versions filled. A failed read gives none.
std::vector<Play> playsOfArgs(App& app, std::string_view expr, std::string_view tail, db::Args args);
template <class... A>
std::vector<Play> playsOf(App& app, std::string_view expr, std::string_view tail, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return playsOfArgs(app, expr, tail, db::Args(v, sizeof...(A)));
}
// The bandwidth page's recent plays.
std::vector<Play> recentPlays(App& app);
// A page of an account's plays below the key (0: the newest): at most 100, more when a 101st
// came.
struct PlaysPage {
  std::vector<Play> plays;
  bool more = false;
};
PlaysPage accountPlays(App& app, int64_t account, int64_t before);
// GET /api/admin/users/{id}/plays: a page of the account's plays before the id "before"
// (0: the newest), {"plays", "more"}.
void apiAccountPlays(App& app, http::Mux& mux);

// The title entry (episode, or a film's own entry) of each placed file's first placement:
// the smallest start within the file (none as 0), then the lowest season, episode and part.
std::map<int64_t, int64_t> mediaWorks(App& app, const std::vector<int64_t>& media);
// The display label of that entry for each placed file.
std::map<int64_t, std::string> mediaTitles(App& app, const std::vector<int64_t>& media);
// One file's label; "" when it is not placed.
std::string mediaTitle(App& app, int64_t media);
// The cut and version of each file whose title has more than one copy (a series: more than
// one slot of the file's episode with a copy; else more than one slot with a copy among all
// the title's cuts), in the server's display languages; the last placement read wins.
std::map<int64_t, SessionVersion> mediaVersions(App& app, const std::vector<int64_t>& media);
// The name an overrides document gives its cut or version in the language: the entry of
// its langs under the tag, then under its base, then the general name; "" when none or
// unreadable.
std::string overrideName(std::string_view doc, std::string_view lang);

// Makes the App's plays queue.
void installPlays(App& app);

}  // namespace brindel::server
