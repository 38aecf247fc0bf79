// The preview of an import from Jellyfin (what would come over, one proposed choice per user)
// and the validation of the administrator's choices. Both only read.
#include <algorithm>
#include <charconv>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/read.h"
#include "http/api.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/import/detail/import.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace jf_preview {

using base::Json;

// Builds the preview of an import as JSON and checks the choices made from it. buildPreview lets
// matchAll pair the fetched items with local media, corrects those matches with what jfIdents
// reports, and only then derives the user plans, the collections and the item counts, so its steps
// can't be reordered freely. jfPreviewJSON turns the result into the answer. jfValidate works on
// the same JfRaw but asks the users table anew, since accounts may have changed in the meantime.
constexpr size_t kListed = 1000;
// What sign-in reads of a username: a longer one could never sign in.
constexpr size_t kMaxUsername = 128;

// Flags that are false and ids that are 0 are left out, while the counts are written even at 0: a
// plan without "target" has no local user yet.
Json planJSON(const JfPlan& p) {
  Json j{{"id", p.id}, {"name", p.name}, {"admin", p.admin}};
  if (p.disabled) j["disabled"] = true;
  if (p.restricted) j["restricted"] = true;
  if (p.image) j["image"] = true;
  j["action"] = p.action;
  base::putOmitEmpty(j, "parent", p.parent);
  if (p.target != 0) j["target"] = p.target;
  base::putOmitEmpty(j, "username", p.username);
  if (p.linked != 0) j["linked"] = p.linked;
  j["played"] = p.played;
  j["played_found"] = p.playedFound;
  j["resume"] = p.resume;
  j["resume_found"] = p.resumeFound;
  j["favs"] = p.favs;
  j["favs_found"] = p.favsFound;
  return j;
}

Json missingJSON(const JfMissing& m) {
  Json j{{"title", m.title}};
  base::putOmitEmpty(j, "path", m.path);
  j["reason"] = m.reason;
  j["users"] = m.users;
  return j;
}

// On success parent receives 0 for an account and the account's id for a profile. It stays
// untouched when the user does not exist.
bool userExists(App& app, int64_t id, int64_t* parent = nullptr) {
  int64_t p = 0;
  if (!app.db->queryRow("SELECT COALESCE(parent_id, 0) FROM users WHERE id = ?", id).scan(p)) return false;
  if (parent) *parent = p;
  return true;
}

// Sorting comes before cutting, so the entries kept are the first by title and not the first by
// item id. The waiting and notFound counts are taken earlier and still include what is cut here.
void sortAndCut(std::vector<JfMissing>& v) {
  std::sort(v.begin(), v.end(), [](const JfMissing& a, const JfMissing& b) { return a.title < b.title; });
  if (v.size() > kListed) v.resize(kListed);
}

}  // namespace jf_preview

using namespace jf_preview;

Json jfChoiceJSON(const JfChoice& c) {
  return Json{{"id", c.id}, {"action", c.action}, {"parent", c.parent}, {"target", c.target}, {"username", c.username}};
}

// Reads leniently: a value that is no object gives a default JfChoice instead of an error.
JfChoice jfChoiceOf(const Json& j) {
  JfChoice c;
  if (!j.is_object()) return c;
  base::readMember(j, "id", c.id);
  base::readMember(j, "action", c.action);
  base::readMember(j, "parent", c.parent);
  base::readMember(j, "target", c.target);
  base::readMember(j, "username", c.username);
  return c;
}

Json jfPreviewJSON(const JfPreview& p) {
  Json j{{"server", p.server}, {"version", p.version}};
  Json libs = Json::array();
  for (const JfLibrary& l : p.libraries) {
    Json paths = Json::array();
    for (const std::string& s : l.paths) paths.push_back(s);
    libs.push_back(Json{{"name", l.name}, {"paths", paths}});
  }
  j["libraries"] = libs;
  Json rules = Json::array();
  for (const JfRule& r : p.rules) rules.push_back(jfRuleJSON(r));
  j["rules"] = rules;
  j["guessed"] = p.guessed;
  Json users = Json::array();
  for (const JfPlan& u : p.users) users.push_back(planJSON(u));
  j["users"] = users;
  Json br = Json::array();
  for (const JfBrUser& u : p.brindel) {
    Json b{{"id", u.id}, {"username", u.username}, {"name", u.name}, {"account", u.account}};
    base::putOmitEmpty(b, "photo", u.photo);
    base::putOmitEmpty(b, "color", u.color);
    br.push_back(b);
  }
  j["brindel"] = br;
  Json cols = Json::array();
  for (const JfCollectionView& c : p.collections)
    cols.push_back(Json{{"id", c.id}, {"name", c.name}, {"items", c.items}, {"found", c.found}, {"exists", c.exists}});
  j["collections"] = cols;
  Json missing = Json::array(), check = Json::array();
  for (const JfMissing& m : p.missing) missing.push_back(missingJSON(m));
  for (const JfMissing& m : p.check) check.push_back(missingJSON(m));
  j["missing"] = missing;
  j["check"] = check;
  Json dis = Json::array();
  for (const JfIdent& i : p.identify.disagree) dis.push_back(jfIdentJSON(i));
  j["identify"] = Json{{"movies", p.identify.movies}, {"episodes", p.identify.episodes}, {"tvdb", p.identify.tvdb},
                       {"disagree", dis}};
  base::putOmitEmpty(j, "lang", p.lang);
  base::putOmitEmpty(j, "country", p.country);
  j["items"] = p.items;
  j["by_path"] = p.byPath;
  j["by_name"] = p.byName;
  j["by_ids"] = p.byIDs;
  j["not_found"] = p.notFound;
  j["waiting"] = p.waiting;
  return j;
}

// Without rules it is left to matchAll which ones apply. The later steps and the answer therefore
// use m.rules, the rules in force, and not the argument.
JfPreview buildPreview(App& app, const JfRaw& raw, const std::optional<std::vector<JfRule>>& rules) {
  db::DB& d = *app.db;
  // 1–3. The matches, and the files the ids would identify, which count neither as waiting nor found.
  JfMatched m = matchAll(app, raw, rules);
  JfPreview p;
  for (JfIdent& i : jfIdents(app, raw, m.lib, m.rules)) {
    // A disagreement is only listed, with the local title beside it. It adds to no count and
    // leaves the item's match as it was.
    if (i.state == "disagree") {
      i.brindel = mediaLabel(app, i.media);
      p.identify.disagree.push_back(std::move(i));
      continue;
    }
    if (i.state == "tvdb") {
      ++p.identify.tvdb;
      continue;
    }
    // Clearing the reason keeps the item off the missing list in step 10, and a work of -1 fails
    // every "work > 0" test below, so it isn't counted as found either.
    if (auto it = m.matches.find(i.item); it != m.matches.end() && it->second.reason == "unidentified") {
      it->second.reason.clear();
      it->second.work = -1;
    }
    // Counted whether or not the match was changed above. Every kind other than "movie" goes to
    // the episodes.
    ++(i.kind == "movie" ? p.identify.movies : p.identify.episodes);
  }
  // 4.
  p.server = raw.info.serverName;
  p.version = raw.info.version;
  p.libraries = raw.libraries;
  p.rules = m.rules;
  p.guessed = m.guessed;
  p.lang = raw.lang;
  p.country = raw.country;
  // 5. Local users, each account followed by its profiles.
  for (db::Rows& r : db::rowsOf(d, "SELECT id, username, name, COALESCE(parent_id, 0), COALESCE(photo, ''), "
                                   "COALESCE(color, '') FROM users "
                                   "ORDER BY COALESCE(parent_id, id), parent_id IS NOT NULL, id"))
    p.brindel.push_back({r.int64(0), r.str(1), r.str(2), r.int64(3), r.str(4), r.str(5)});
  // 6. Links of this server whose user still exists.
  std::map<std::string, int64_t> links;
  for (db::Rows& r : db::rowsOf(d, "SELECT l.jellyfin_user, l.user_id FROM jellyfin_links l JOIN users u ON u.id = l.user_id "
                                   "WHERE l.server_id = ?", raw.info.id))
    links[r.str(0)] = r.int64(1);
  // 7. Accounts by lower-cased username.
  std::map<std::string, int64_t> names;
  // Profiles are left out, so an equal name can only propose a merge into an account.
  for (const JfBrUser& u : p.brindel)
    if (u.account == 0) names[base::toLower(u.username)] = u.id;
  // 8. One plan per Jellyfin user.
  std::map<std::string, int64_t> usersOf;
  for (const JfUser& u : raw.users) {
    JfPlan plan{.id = u.id, .name = u.name, .admin = u.admin, .disabled = u.disabled, .restricted = u.restricted,
                .image = u.image, .username = u.name};
    // A stored link wins over an equal username: if Anna is linked to user 7, she is merged into 7
    // even when user 3 is called "anna". Without the link she would go to 3, and linked would stay
    // 0.
    if (auto l = links.find(u.id); l != links.end()) {
      plan.action = "merge";
      plan.target = plan.linked = l->second;
    } else if (auto n = names.find(base::toLower(u.name)); n != names.end()) {
      plan.action = "merge";
      plan.target = n->second;
    } else {
      // Being disabled matters only here. A disabled user with a link or a known name is still
      // proposed for a merge.
      plan.action = u.disabled ? "skip" : "new";
    }
    if (auto data = raw.data.find(u.id); data != raw.data.end())
      for (const auto& [itemID, st] : data->second) {
        // An item occurs once in a user's data, so this ends up as the number of users who have
        // data on it.
        ++usersOf[itemID];
        auto it = raw.items.find(itemID);
        const bool series = it != raw.items.end() && it->second.type == "Series";
        auto mt = m.matches.find(itemID);
        const JfMatch none;
        const JfMatch& mm = mt == m.matches.end() ? none : mt->second;
        // Played wins over a position: an item that is played and also stands at 600 seconds adds
        // to played alone. Played needs a matched work, a resume position a matched media.
        // Favourites are counted separately below, so one item can add to both.
        if (st.played && !series) {
          ++plan.played;
          if (mm.work > 0) ++plan.playedFound;
        } else if (st.pos > 0 && !series) {
          ++plan.resume;
          if (mm.media > 0) ++plan.resumeFound;
        }
        if (st.fav) {
          ++plan.favs;
          if (mm.work > 0) ++plan.favsFound;
        }
      }
    p.users.push_back(std::move(plan));
  }
  // 9. Collections, and whether a local one already stands for each.
  std::set<int64_t> tmdbGroups;
  std::set<std::string> groupNames;
  for (db::Rows& r : db::rowsOf(d, "SELECT tmdb_collection, name FROM groups")) {
    if (!r.isNull(0)) tmdbGroups.insert(r.int64(0));
    groupNames.insert(base::toLower(r.text(1)));
  }
  std::set<std::string> inCollection;
  for (const JfCollection& c : raw.collections) {
    JfCollectionView v{.id = c.id, .name = c.name, .items = int64_t(c.items.size())};
    // A tmdb of 0 means the collection has no such id and is not compared. The name, ignoring
    // case, is then the only way to recognise it.
    v.exists = (c.tmdb > 0 && tmdbGroups.contains(c.tmdb)) || groupNames.contains(base::toLower(c.name));
    for (const std::string& id : c.items) {
      if (auto mt = m.matches.find(id); mt != m.matches.end() && mt->second.work > 0) ++v.found;
      inCollection.insert(id);
    }
    p.collections.push_back(std::move(v));
  }
  // 10. The items that matter: in someone's viewing data or in a collection.
  for (const auto& [id, item] : raw.items) {
    auto u = usersOf.find(id);
    const int64_t users = u == usersOf.end() ? 0 : u->second;
    // The rest of the library is passed over: an item nobody has data on and no collection holds
    // would only swell the counts.
    if (users == 0 && !inCollection.contains(id)) continue;
    // Relies on matchAll having made an entry for every item of raw.items, matched or not: at()
    // throws on a missing one.
    const JfMatch& mm = m.matches.at(id);
    ++p.items;
    // A match that names any other way than path, moved or name counts as found by ids. An empty
    // how adds to none of the three.
    if (mm.how == "path" || mm.how == "moved")
      ++p.byPath;
    else if (mm.how == "name")
      ++p.byName;
    else if (!mm.how.empty())
      ++p.byIDs;
    const std::string first = item.paths.empty() ? "" : item.paths.front();
    if (!mm.reason.empty()) {
      // Only "unidentified" counts as waiting, every other reason as not found. An item whose
      // reason was cleared in the first loop reaches neither.
      ++(mm.reason == "unidentified" ? p.waiting : p.notFound);
      p.missing.push_back({jfTitle(item), first, mm.reason, users});
    } else if (mm.check) {
      p.check.push_back({jfTitle(item), first, "", users});
    }
  }
  // 11.
  sortAndCut(p.missing);
  sortAndCut(p.check);
  return p;
}

// A profile gives its account, an account gives itself. An id without a row also comes back
// unchanged, so the result alone does not prove that the user exists.
int64_t accountOf(App& app, int64_t user) {
  int64_t parent = 0;
  return userExists(app, user, &parent) && parent > 0 ? parent : user;
}

// Gives one tag or none. "und", the code for an undetermined language, counts as no preference.
std::vector<std::string> jfLangs(std::string_view text) {
  if (text.empty()) return {};
  std::string tag = lang::normalize(text);
  if (tag.empty() || tag == "und") return {};
  return {tag};
}

// Works in two passes and stops at the first refusal. The first judges each Jellyfin user's choice
// by itself and fills in the absent ones; the second checks profiles of other Jellyfin users,
// whose own choice may come later in the list.
base::Result<std::map<std::string, JfChoice>> jfValidate(App& app, const JfRaw& raw,
                                                         const std::vector<JfChoice>& choices) {
  auto refuse = [](int status, std::string msg) { return base::fail(http::errStatus(status, std::move(msg))); };
  std::map<std::string, JfChoice> index;
  // When an id is given twice, the last choice counts.
  for (const JfChoice& c : choices) index[c.id] = c;
  std::set<std::string> taken;
  for (const JfUser& u : raw.users) {
    // try_emplace leaves a given choice alone and adds "skip" for a user without one, so nobody is
    // imported unasked.
    auto [it, added] = index.try_emplace(u.id, JfChoice{.id = u.id, .action = "skip"});
    const JfChoice& c = it->second;
    if (c.action == "new") {
      const std::string name(base::trimSpace(c.username));
      if (name.size() < 2) return refuse(400, "a username needs at least 2 characters: " + u.name);
      if (name.size() > kMaxUsername) return refuse(400, "a username is at most 128 characters: " + u.name);
      const std::string low = base::toLower(name);
      int64_t n = 0;
      (void)app.db->queryRow("SELECT COUNT(*) FROM users WHERE username = ? COLLATE NOCASE", name).scan(n);
      // The table knows nothing of the other new users in this request; taken does. With "Anna"
      // and "anna" both new, the first passes and the second is refused.
      if (n > 0 || taken.contains(low)) return refuse(409, "this username is taken already: " + name);
      taken.insert(low);
    } else if (c.action == "skip") {
    } else if (c.action == "merge") {
      if (!userExists(app, c.target)) return refuse(400, "the Brindel user to merge into is gone: " + u.name);
    } else if (c.action == "profile") {
      const size_t colon = c.parent.find(':');
      // The parent is written "u:12" for the local user 12 or "jf:" followed by a Jellyfin user's
      // id. The first kind is checked here, the second after the loop.
      const std::string prefix = colon == std::string::npos ? "" : c.parent.substr(0, colon);
      if (prefix == "u") {
        const std::string rest = c.parent.substr(colon + 1);
        int64_t id = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), id);
        int64_t parent = 0;
        // A parent other than 0 means the user is itself a profile, and profiles don't nest.
        if (!userExists(app, id, &parent) || parent != 0)
          return refuse(400, "a profile belongs to an Brindel account: " + u.name);
      } else if (prefix != "jf") {
        return refuse(400, "choose the account it is a profile of: " + u.name);
      }
    } else {
      return refuse(400, "invalid choice");
    }
  }
  for (const auto& [id, c] : index) {
    if (c.action != "profile" || !c.parent.starts_with("jf:")) continue;
    auto p = index.find(c.parent.substr(3));
    // Merging into a profile does not make an account: if target 9 belongs to account 4, accountOf
    // gives 4, not 9, and the choice is refused. A parent that is skipped or itself a profile
    // fails too, which also rules out a user naming itself.
    const bool ok = p != index.end() && (p->second.action == "new" ||
                                         (p->second.action == "merge" && accountOf(app, p->second.target) == p->second.target));
    if (!ok) return refuse(400, "a profile belongs to an account: choose one that is imported as an account");
  }
  return index;
}

}  // namespace brindel::server
