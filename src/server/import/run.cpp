// The import run: backup first, then identification by Jellyfin's ids when asked, the users
// (accounts, profiles, merges, their links and pictures), each user's viewing state, the
// chosen collections, and the report. Also the progress state (jfSay) and the import lock.
#include <algorithm>
#include <charconv>
#include <set>
#include <filesystem>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/request.h"
#include "server/accounts/accounts.h"
#include "server/accounts/langs.h"
#include "server/accounts/passwords.h"
#include "server/accounts/userprofiles.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/admin/backups.h"
#include "server/collections/group.h"
#include "server/core/app.h"
#include "server/import/detail/state.h"
#include "server/jobs/queue.h"

namespace brindel::server {

namespace jf_run {

using base::Json;
using import_detail::kNearlyDone;
using import_detail::stateOf;

int64_t nowOf(App& app) { return base::unixSeconds(app.clock->now()); }

// Stored as a JSON array in the users table's text columns; langsOf reads the same form back.
std::string langsJSON(const std::vector<std::string>& tags) { return base::dumpJSON(Json(tags)); }

// "None" and "Always" have a counterpart; an empty or other mode falls through to "forced".
std::string subModeOf(std::string_view jellyfin) {
  if (jellyfin == "None") return "off";
  if (jellyfin == "Always") return "always";
  return "forced";
}

// Text that does not parse, or is not an array, gives an empty list, and entries that are not
// strings are skipped, so the caller gets no error to handle.
std::vector<std::string> langsOf(std::string_view text) {
  auto v = base::parseJSON(text);
  std::vector<std::string> out;
  if (v && v->is_array())
    for (const Json& t : *v)
      if (t.is_string()) out.push_back(t.get<std::string>());
  return out;
}

// Writes in the caller's transaction and returns the new row's id. The display name stays
// Jellyfin's, while the username is the one chosen for the import.
base::Result<int64_t> newAccount(db::Dbtx& tx, App& app, std::string_view uiLang, const JfUser& u,
                                 const JfChoice& c) {
  const std::string username(base::trimSpace(c.username));
  // Checked again here: another account may have taken the name since the choices were made.
  int64_t taken = 0;
  if (auto q = tx.queryRow("SELECT COUNT(*) FROM users WHERE username = ?", username).scan(taken); !q)
    return base::fail(q.error());
  if (taken > 0) return base::fail(base::ErrorKind::Invalid, "this username is taken already: " + username);
  std::vector<std::string> audio = jfLangs(u.audio), subs = jfLangs(u.subs);
  // Each list falls back on its own: a user with audio languages but no subtitle languages keeps
  // the former and takes the server's default for the latter.
  if (audio.empty() || subs.empty()) {
    const DefaultLangs d = defaultLangs(app);
    if (audio.empty()) audio = d.audio;
    if (subs.empty()) subs = d.subs;
  }
  auto ins = tx.exec(
      "INSERT INTO users(username, name, role, audio_langs, sub_langs, sub_mode, ui_lang, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      username, u.name, u.admin ? "admin" : "user", langsJSON(audio), langsJSON(subs), subModeOf(u.subMode),
      std::string(uiLang), nowOf(app));
  if (!ins) return base::fail(ins.error());
  return ins->lastInsertId;
}

// The account a profile choice names: by this run's ids for "jf:", else the local id.
int64_t profileAccount(const std::map<std::string, int64_t>& local, const JfChoice& c) {
  // "jf:abc" looks up the Jellyfin user abc in this run, while another prefix before the colon, as
  // in "x:12", gives the local id 12. Text without a colon gives 0, which newProfile refuses.
  const size_t colon = c.parent.find(':');
  if (colon == std::string::npos) return 0;
  const std::string rest = c.parent.substr(colon + 1);
  if (c.parent.starts_with("jf:")) {
    // The account must have been taken before its profiles, which is why takeUsers makes two
    // passes. An account that failed is not in the map and gives 0.
    auto it = local.find(rest);
    return it == local.end() ? 0 : it->second;
  }
  // Stays 0 when the text holds no leading number or one too large; characters after the digits
  // are ignored.
  int64_t id = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), id);
  return id;
}

// A profile is a users row with a parent_id. It takes the interface language of its account, and
// also the account's audio or subtitle languages where Jellyfin gave none.
base::Result<int64_t> newProfile(db::Dbtx& tx, App& app, const std::map<std::string, int64_t>& local,
                                 const JfUser& u, const JfChoice& c) {
  const int64_t account = profileAccount(local, c);
  if (account <= 0) return base::fail(base::ErrorKind::Invalid, "its account was not imported");
  std::string username, audioText, subsText, uiLang;
  std::optional<int64_t> max;
  // An account id with no row ends here with the query's error, before anything is written.
  if (auto q = tx.queryRow("SELECT username, audio_langs, sub_langs, ui_lang, max_profiles FROM users WHERE id = ?",
                           account)
                   .scan(username, audioText, subsText, uiLang, max);
      !q)
    return base::fail(q.error());
  int64_t profiles = 0;
  if (auto q = tx.queryRow("SELECT COUNT(*) FROM users WHERE parent_id = ?", account).scan(profiles); !q)
    return base::fail(q.error());
  // A null, zero or negative limit stands for the default one.
  const int64_t most = max.value_or(0) > 0 ? *max : kDefaultMaxProfiles;
  // The limit counts the account itself along with its profiles, so it is raised just enough to
  // hold the new one. With a limit of 5 and 4 profiles, 4 + 1 >= 5 writes 6: the account, the 4
  // and the new one.
  if (profiles + 1 >= most)
    if (auto w = tx.exec("UPDATE users SET max_profiles = ? WHERE id = ?", profiles + 2, account); !w)
      return base::fail(w.error());
  std::vector<std::string> audio = jfLangs(u.audio), subs = jfLangs(u.subs);
  if (audio.empty()) audio = langsOf(audioText);
  if (subs.empty()) subs = langsOf(subsText);
  // The account counts as the first colour's holder, so its first profile takes index 1; past the
  // end of the palette the colours start over.
  const char* color = profileColors[size_t(profiles + 1) % profileColors.size()];
  // The username column needs a value even for a profile, so one is derived from the account's
  // name and a random token. The role is fixed to user, even for a Jellyfin administrator.
  auto ins = tx.exec(
      "INSERT INTO users(username, name, role, audio_langs, sub_langs, sub_mode, ui_lang, created_at, parent_id, color) "
      "VALUES (?, ?, 'user', ?, ?, ?, ?, ?, ?, ?)",
      username + "~" + randToken(6), u.name, langsJSON(audio), langsJSON(subs), subModeOf(u.subMode), uiLang,
      nowOf(app), account, color);
  if (!ins) return base::fail(ins.error());
  return ins->lastInsertId;
}

// ---- one item's viewing state ----

base::Result<int64_t> markWatched(db::Dbtx& tx, int64_t user, int64_t work, int64_t at) {
  // A title already watched keeps its earlier row and date and gives 0 here, so the report counts
  // what the import added.
  auto w = tx.exec("INSERT OR IGNORE INTO watched(user_id, work_id, at) VALUES (?, ?, ?)", user, work, at);
  if (!w) return base::fail(w.error());
  return w->rowsAffected;
}

// The distinct episodes of the slots the media is placed on, by slot.
base::Result<std::vector<int64_t>> episodesOfMedia(db::Dbtx& tx, int64_t media) {
  // Grouping gives an episode that fills several slots once, at the place of its lowest slot.
  auto rows = tx.query(
      "SELECT s.episode_id FROM placements p JOIN slots s ON s.id = p.slot_id WHERE p.media_id = ? "
      "GROUP BY s.episode_id ORDER BY MIN(p.slot_id)",
      media);
  if (!rows) return base::fail(rows.error());
  std::vector<int64_t> out;
  while (rows->next()) out.push_back(rows->int64(0));
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

// A position of the media written as the progress of the episode whose placement covers it.
base::Result<int64_t> writePosition(db::Dbtx& tx, int64_t user, int64_t media, double pos, int64_t at) {
  int64_t slot = 0, copy = 0, part = 0;
  double start = 0;
  // A null from_s or to_s leaves that side open. The start is included and the end is not, so a
  // position exactly on the border of two placements belongs to the later one.
  auto q = tx.queryRow(
                 "SELECT slot_id, copy, part, COALESCE(from_s, 0) FROM placements WHERE media_id = ? "
                 "AND (from_s IS NULL OR from_s <= ?) AND (to_s IS NULL OR to_s > ?) "
                 "ORDER BY COALESCE(from_s, 0), slot_id LIMIT 1",
                 media, pos, pos)
               .scan(slot, copy, part, start);
  // A position that no placement covers is left out with a count of 0; it must not make the user's
  // whole transaction fail.
  if (!q) return db::isNoRows(q.error()) ? base::Result<int64_t>(0) : base::fail(q.error());
  int64_t episode = 0;
  if (auto e = tx.queryRow("SELECT episode_id FROM slots WHERE id = ?", slot).scan(episode); !e)
    return base::fail(e.error());
  // An episode may be cut into several parts of one copy, so the lengths of the parts with the
  // same slot and copy are summed. A part without an end runs to the end of its file.
  auto parts = tx.query(
      "SELECT p.part, COALESCE(p.to_s, m.duration, 0) - COALESCE(p.from_s, 0) FROM placements p "
      "JOIN media m ON m.id = p.media_id WHERE p.slot_id = ? AND p.copy = ?",
      slot, copy);
  if (!parts) return base::fail(parts.error());
  double before = 0, total = 0;
  while (parts->next()) {
    const double len = parts->real(1);
    total += len;
    // Parts numbered below the current one have been played through, and shift the position by
    // their length.
    if (parts->int64(0) < part) before += len;
  }
  if (auto e = parts->err()) return base::fail(*e);
  // Turns a place in the file into a place in the episode. At 1500 s of a file whose placement
  // starts at 1200 s, after a first part of 2400 s, the position is 1500 - 1200 + 2400 = 2700 s.
  // On conflict the later date wins; with an equal date the existing row stays, so importing the
  // same state again changes nothing.
  auto w = tx.exec(
      "INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(user_id, episode_id) DO UPDATE SET media_id = excluded.media_id, position = excluded.position, "
      "duration = excluded.duration, updated_at = excluded.updated_at WHERE excluded.updated_at > progress.updated_at",
      user, episode, media, pos - start + before, total, at);
  if (!w) return base::fail(w.error());
  return w->rowsAffected;
}

// A played film: the episode rows of its main cut, as the file plays them.
base::Result<void> markMainCut(db::Dbtx& tx, int64_t user, int64_t title, int64_t media, int64_t at) {
  // The main cut's episodes hang from the title through cuts, not directly, hence the join. A
  // title without such rows gets no further mark, which is not an error.
  auto rows = tx.query(
      "SELECT e.id FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.title_id = ? AND c.main = 1 "
      "AND e.kind = 'episode' ORDER BY e.id",
      title);
  if (!rows) return base::fail(rows.error());
  std::vector<int64_t> episodes;
  while (rows->next()) episodes.push_back(rows->int64(0));
  if (auto e = rows->err()) return base::fail(*e);
  std::vector<int64_t> placed;
  if (media > 0) {
    auto p = episodesOfMedia(tx, media);
    if (!p) return base::fail(p.error());
    placed = std::move(*p);
  }
  for (int64_t e : episodes)
    if (auto w = markWatched(tx, user, placed.empty() ? e : placed.front(), at); !w) return base::fail(w.error());
  return {};
}

// Played episodes: the further episodes of a multi-episode item matched by ids, or every
// episode its file is placed on.
base::Result<int64_t> markEpisodes(db::Dbtx& tx, int64_t user, const JfItem& item, const BrLib& lib,
                                   const JfMatch& m, int64_t at) {
  int64_t added = 0;
  // A match by TMDB or IMDb id, or one without a file, names a single work, so the rest of a
  // multi-episode item comes from its episode numbers rather than from placements.
  if (m.media <= 0 || m.how == "tmdb" || m.how == "imdb") {
    auto series = lib.root.find(m.work);
    // Nothing to add for a single episode, or for a work whose series is not known to the library.
    if (item.episode >= item.episodeEnd || series == lib.root.end()) return added;
    // Starts one past the item's own episode, which jfStateIn has marked already: an item covering
    // episodes 3 to 5 adds 4 and 5. A number the library lacks is skipped.
    for (int n = item.episode + 1; n <= item.episodeEnd; ++n) {
      auto e = lib.episode.find({series->second, item.season, n});
      if (e == lib.episode.end()) continue;
      auto w = markWatched(tx, user, e->second, at);
      if (!w) return base::fail(w.error());
      added += *w;
    }
    return added;
  }
  auto episodes = episodesOfMedia(tx, m.media);
  if (!episodes) return base::fail(episodes.error());
  // The matched work may be among these; having been marked already, it adds 0 and is not counted
  // twice.
  for (int64_t e : *episodes) {
    auto w = markWatched(tx, user, e, at);
    if (!w) return base::fail(w.error());
    added += *w;
  }
  return added;
}

}  // namespace jf_run

using namespace jf_run;

// The form jfImport keeps as the settings' last report; "errors" is present just when there are
// some.
Json jfReportJSON(const JfReport& r) {
  Json j{{"at", r.at},
         {"accounts", r.accounts},
         {"profiles", r.profiles},
         {"merged", r.merged},
         {"watched", r.watched},
         {"progress", r.progress},
         {"favorites", r.favorites},
         {"collections", r.collections},
         {"identified", r.identified},
         {"waiting", r.waiting},
         {"backup", r.backup}};
  if (!r.errors.empty()) j["errors"] = r.errors;
  return j;
}

// Sets the step shown to the administrator. An error also sets the time of the next try, and an
// empty step without an error marks the end and clears the waiting time.
void jfSay(App& app, std::string_view step, const base::Error* error) {
  using namespace std::chrono_literals;
  ImportState& st = stateOf(app);
  std::lock_guard lock(st.progressMu);
  JfProgress& p = st.progress;
  p.step = std::string(step);
  p.error.clear();
  if (error) {
    p.error = error->message();
    // The wait doubles from one failure to the next: 60 s after the first, then 120 s, 240 s and
    // so on up to one hour. A named step without an error leaves it alone, so a new try that fails
    // again goes on doubling.
    p.backoff = std::clamp<base::Duration>(p.backoff * 2, 60s, 1h);
    p.next = app.clock->now() + p.backoff;
  } else if (step.empty()) {
    p.next = {};
    p.backoff = {};
  }
}

// Returns a copy made under the mutex, so the caller reads a consistent state while a run goes on.
JfProgress jfProgressOf(App& app) {
  ImportState& st = stateOf(app);
  std::lock_guard lock(st.progressMu);
  return st.progress;
}

// Does not wait: true means this caller now holds the lock and must call jfImportUnlock on each
// way out, false that another import holds it.
bool jfTryImportLock(App& app) {
  bool free = false;
  return stateOf(app).importLock.compare_exchange_strong(free, true);
}

// Frees the lock without checking who holds it, so it may be called just by the one whose
// jfTryImportLock gave true.
void jfImportUnlock(App& app) { stateOf(app).importLock.store(false); }

// Returns the local user id for a choice, writing in the caller's transaction. A merge hands back
// its target unchecked, so the choices must have been validated before; a profile needs its
// account in `local` already.
base::Result<int64_t> jfUserIn(db::Dbtx& tx, App& app, const std::map<std::string, int64_t>& local,
                               std::string_view uiLang, const JfUser& user, const JfChoice& choice) {
  if (choice.action == "new") return newAccount(tx, app, uiLang, user, choice);
  if (choice.action == "merge") return choice.target;
  if (choice.action == "profile") return newProfile(tx, app, local, user, choice);
  return base::fail(base::ErrorKind::Invalid, "invalid choice");
}

base::Result<JfStateCounts> jfStateIn(db::Dbtx& tx, int64_t user, const JfItem& item, const JfData& data,
                                      const BrLib& lib, const JfMatch& m, int64_t now) {
  JfStateCounts n;
  // State without a date of its own is dated with the import.
  const int64_t at = data.at > 0 ? data.at : now;
  // Handled before the series test below, since a series can be a favorite though it has no
  // watched state or position here.
  if (data.fav && m.work > 0) {
    auto w = tx.exec("INSERT OR IGNORE INTO favorites(user_id, work_id, at) VALUES (?, ?, ?)", user, m.work, at);
    if (!w) return base::fail(w.error());
    n.favorites = w->rowsAffected;
  }
  if (item.type == "Series") return n;
  double duration = 0;
  // A failed read is ignored on purpose: the duration stays 0, nearlyDone is then false, and the
  // position is kept as a position.
  if (m.media > 0) (void)tx.queryRow("SELECT COALESCE(duration, 0) FROM media WHERE id = ?", m.media).scan(duration);
  // A position close enough to the end counts as played, even when Jellyfin did not mark it so.
  const bool nearlyDone = duration > 0 && data.pos >= kNearlyDone * duration;
  if (!data.played && !nearlyDone) {
    // A position can be written just for a known file, since the placements it goes through belong
    // to the file.
    if (data.pos <= 0 || m.media == 0) return n;
    if (m.work > 0) {
      int64_t seen = 0;
      if (auto q = tx.queryRow("SELECT COUNT(*) FROM watched WHERE user_id = ? AND work_id = ?", user, m.work).scan(seen);
          !q)
        return base::fail(q.error());
      // A title already watched here gets no position, which would show it as started again.
      if (seen > 0) return n;
    }
    auto w = writePosition(tx, user, m.media, data.pos, at);
    if (!w) return base::fail(w.error());
    n.progress = *w;
    return n;
  }
  if (m.work == 0) return n;
  auto w = markWatched(tx, user, m.work, at);
  if (!w) return base::fail(w.error());
  n.watched = *w;
  // The film's own mark is the one that counts: the rows markMainCut adds for its cut stay out of
  // the sum, so a film adds at most 1.
  if (item.type == "Movie") {
    if (auto c = markMainCut(tx, user, m.work, m.media, at); !c) return base::fail(c.error());
    return n;
  }
  auto more = markEpisodes(tx, user, item, lib, m, at);
  if (!more) return base::fail(more.error());
  n.watched += *more;
  return n;
}

namespace jf_run {

// The state of one run between its steps.
struct Run {
  // The context, the app and the raw data are held by reference and must outlive the run.
  const base::Context& ctx;
  App& app;
  const JfRaw& raw;
  // By Jellyfin user id; a user without an entry is not imported.
  std::map<std::string, JfChoice> choices;
  std::string uiLang;
  JfMatched matched;
  std::map<std::string, int64_t> local;  // Jellyfin user id → the local user of this run
  std::set<std::string> notOver;         // items of the users' viewing data left behind
  JfReport report;

  // Notes a failure under a user's or collection's name and lets the run go on with the next one.
  void fail(std::string_view name, const base::Error& e) { report.errors.push_back(std::string(name) + ": " + e.message()); }
};

// The sign-in link of a new account (its secret is not kept: the administrator makes one
// again from the users page when needed).
void signInLinkOf(Run& r, const JfUser& u, int64_t id) {
  if (!getUser(r.app, id)) return;
  // signInLink asks for a request, and the import runs apart from the one that started it, so one
  // is made up here.
  const http::Request req = http::Request::make("POST", "/api/admin/jellyfin/import");
  // The account is committed by now, so a link that fails is reported and the account stays.
  if (auto l = signInLink(r.app, req, id, 0); !l) r.fail(u.name, l.error());
}

void takeUser(Run& r, const JfUser& u, const JfChoice& c) {
  int64_t id = 0;
  // The user and its link to Jellyfin are written together, so a failure of either leaves neither.
  // A later import of the same Jellyfin user moves the link to the user chosen then.
  auto tx = inTx(r.app, [&](db::Tx& t) -> base::Result<void> {
    auto in = jfUserIn(t, r.app, r.local, r.uiLang, u, c);
    if (!in) return base::fail(in.error());
    id = *in;
    return db::asVoid(t.exec(
        "INSERT INTO jellyfin_links(server_id, jellyfin_user, user_id) VALUES (?, ?, ?) "
        "ON CONFLICT(server_id, jellyfin_user) DO UPDATE SET user_id = excluded.user_id",
        r.raw.info.id, u.id, id));
  });
  if (!tx) {
    r.fail(u.name, tx.error());
    return;
  }
  // Recorded after the commit: takeViewingState and the profiles of this account must not meet an
  // id that was rolled back.
  r.local[u.id] = id;
  if (c.action == "new") {
    ++r.report.accounts;
    signInLinkOf(r, u, id);
  } else if (c.action == "merge") {
    ++r.report.merged;
  } else {
    ++r.report.profiles;
  }
  // Done outside the transaction, once the user exists.
  if (u.image) jfPhoto(r.ctx, r.app, r.raw.client, u.id, id);
}

void takeUsers(Run& r) {
  // A profile may come before its account in Jellyfin's list, so new and merged accounts are taken
  // first, and profiles find their parent in r.local during the second pass.
  for (const char* pass : {"accounts", "profiles"})
    for (const JfUser& u : r.raw.users) {
      auto c = r.choices.find(u.id);
      if (c == r.choices.end()) continue;
      const std::string& a = c->second.action;
      const bool first = a == "new" || a == "merge";
      if ((pass == std::string_view("accounts") && first) || (pass == std::string_view("profiles") && a == "profile"))
        takeUser(r, u, c->second);
    }
  // Called once after both passes, as rows were written behind the cache.
  invalidateUserCache(r.app);
}

void takeViewingState(Run& r) {
  // An empty map that lives on, so that `data` can be a reference for a user without data too.
  static const std::map<std::string, JfData> kNone;
  for (const JfUser& u : r.raw.users) {
    auto local = r.local.find(u.id);
    if (local == r.local.end()) continue;
    auto d = r.raw.data.find(u.id);
    const auto& data = d == r.raw.data.end() ? kNone : d->second;
    JfStateCounts sum;
    const int64_t now = nowOf(r.app);
    auto tx = inTx(r.app, [&](db::Tx& t) -> base::Result<void> {
      // Reset inside the body, so that the counts are those of one execution of it.
      sum = {};
      for (const auto& [itemID, st] : data) {
        auto m = r.matched.matches.find(itemID);
        auto it = r.raw.items.find(itemID);
        // Left behind when it has no match, is not among the items read, or its match carries a
        // reason. The set counts an item once even when several users have it.
        if (m == r.matched.matches.end() || it == r.raw.items.end() || !m->second.reason.empty()) {
          r.notOver.insert(itemID);
          continue;
        }
        auto n = jfStateIn(t, local->second, it->second, st, r.matched.lib, m->second, now);
        // One failing item rolls back the user's whole viewing state; the other users are not
        // affected.
        if (!n) return base::fail(n.error());
        sum.watched += n->watched;
        sum.progress += n->progress;
        sum.favorites += n->favorites;
      }
      return {};
    });
    if (!tx) {
      r.fail(u.name, tx.error());
      continue;
    }
    // Added after the commit, so the report holds no count of a state that was rolled back.
    r.report.watched += sum.watched;
    r.report.progress += sum.progress;
    r.report.favorites += sum.favorites;
  }
  r.report.waiting = int64_t(r.notOver.size());
}

base::Result<void> fillCollection(db::Tx& t, App& app, const JfCollection& c, const std::vector<int64_t>& works) {
  int64_t group = 0;
  // Looks for a group to fill before making one: first the group with the same TMDB collection,
  // then one of the same name in any letter case, with those tied to another collection ahead of
  // those tied to none. An id of 0 matches by name alone.
  auto found = t.queryRow(
                    "SELECT id FROM groups WHERE (? > 0 AND tmdb_collection = ?) OR name = ? COLLATE NOCASE "
                    "ORDER BY CASE WHEN tmdb_collection = ? THEN 0 WHEN tmdb_collection IS NOT NULL THEN 1 ELSE 2 END, id "
                    "LIMIT 1",
                    c.tmdb, c.tmdb, c.name, c.tmdb)
                   .scan(group);
  if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
  if (!found) {
    auto ins = t.exec("INSERT INTO groups(name, rules, sort, created_at) VALUES (?, ?, 'year', ?)", c.name,
                      db::jsonString(Rules{}), nowOf(app));
    if (!ins) return base::fail(ins.error());
    group = ins->lastInsertId;
  }
  // New works go after those present: with 7 as the highest position the next gets 8, and an empty
  // group starts at 1. A work already in the group keeps its place.
  for (int64_t w : works)
    if (auto a = t.exec("INSERT OR IGNORE INTO group_items(group_id, item_type, item_id, position) "
                        "SELECT ?, 'work', ?, COALESCE(MAX(position), 0) + 1 FROM group_items WHERE group_id = ?",
                        group, w, group);
        !a)
      return base::fail(a.error());
  return {};
}

void takeCollections(Run& r, const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const JfCollection& c : r.raw.collections) {
    if (!wanted.contains(c.id)) continue;
    // Two Jellyfin items can match the same work, which is kept once, in the collection's order.
    std::vector<int64_t> works;
    for (const std::string& item : c.items)
      if (auto m = r.matched.matches.find(item); m != r.matched.matches.end() && m->second.work > 0 &&
                                                 std::find(works.begin(), works.end(), m->second.work) == works.end())
        works.push_back(m->second.work);
    // A collection with nothing found here makes no empty group.
    if (works.empty()) continue;
    auto tx = inTx(r.app, [&](db::Tx& t) { return fillCollection(t, r.app, c, works); });
    if (!tx) {
      r.fail(c.name, tx.error());
      continue;
    }
    ++r.report.collections;
  }
}

// Gives the counts alone; the errors of single users and collections are found in the report.
void logReport(const JfRaw& raw, const JfReport& p) {
  const std::string server = raw.info.serverName.empty() ? "" : console::bold(raw.info.serverName);
  console::infof(
      "Imported from Jellyfin {}: {} files identified as it did; {} accounts, {} profiles, {} merged; {} titles watched, "
      "{} positions, {} favorites, {} collections ({} titles not found)",
      server, p.identified, p.accounts, p.profiles, p.merged, p.watched, p.progress, p.favorites, p.collections,
      p.waiting);
}

}  // namespace jf_run

// Fails as a whole just for invalid choices or a missing backup. After that, each user and
// collection has its own transaction, and failures gather in the report. The import lock is the
// caller's, as is clearing the step, which stays at "collections" on return.
base::Result<JfReport> jfImport(const base::Context& ctx, App& app, const JfRaw& raw, const std::vector<JfChoice>& choices,
                                const std::optional<std::set<std::string>>& take, const std::vector<JfRule>& rules,
                                const std::vector<std::string>& collections, std::string_view uiLang) {
  // Checked before the backup, so that a wrong choice is refused without any work done.
  auto valid = jfValidate(app, raw, choices);
  if (!valid) return base::fail(valid.error());
  jfSay(app, "backup");
  auto backup = backupDB(app, "");
  if (!backup) return base::fail(base::Error::wrap("no backup could be taken, nothing was imported", backup.error()));
  Run r{.ctx = ctx, .app = app, .raw = raw, .choices = std::move(*valid), .uiLang = std::string(uiLang)};
  r.report.at = nowOf(app);
  r.report.backup = std::filesystem::path(*backup).filename().string();
  // Without a value the files keep their identification as it is.
  if (take) {
    jfSay(app, "identify");
    JfIdentified id = jfIdentify(ctx, app, raw, rules, *take);
    r.report.identified = id.placed;
    for (std::string& e : id.errors) r.report.errors.push_back(std::move(e));
  }
  // Must follow the identification, which can change what the files are, and come before the
  // viewing state and collections, which read r.matched.
  r.matched = matchAll(app, raw, rules);
  jfSay(app, "users");
  takeUsers(r);
  jfSay(app, "watched");
  takeViewingState(r);
  jfSay(app, "collections");
  takeCollections(r, collections);
  // Failing to save the report must not turn a finished import into an error.
  db::bestEffort(jfUpdate(app, [&](JfSettings& s) { s.last = jfReportJSON(r.report); }));
  logReport(raw, r.report);
  // A member is not moved by a plain return, hence the explicit move; it comes last, as logReport
  // still reads the report.
  return std::move(r.report);
}

}  // namespace brindel::server
