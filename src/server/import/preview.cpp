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
#include "server/import/import.h"
#include "server/jobs/model.h"

namespace brindel::server {

namespace jf_preview {

using base::Json;

constexpr size_t kListed = 1000;
// What sign-in reads of a username: a longer one could never sign in.
constexpr size_t kMaxUsername = 128;

Json planJSON(const JfPlan& p) {
  Json j{{"id", p.ID}, {"name", p.Name}, {"admin", p.Admin}};
  if (p.Disabled) j["disabled"] = true;
  if (p.Restricted) j["restricted"] = true;
  if (p.Image) j["image"] = true;
  j["action"] = p.Action;
  base::putOmitEmpty(j, "parent", p.Parent);
  if (p.Target != 0) j["target"] = p.Target;
  base::putOmitEmpty(j, "username", p.Username);
  if (p.Linked != 0) j["linked"] = p.Linked;
  j["played"] = p.Played;
  j["played_found"] = p.PlayedFound;
  j["resume"] = p.Resume;
  j["resume_found"] = p.ResumeFound;
  j["favs"] = p.Favs;
  j["favs_found"] = p.FavsFound;
  return j;
}

Json missingJSON(const JfMissing& m) {
  Json j{{"title", m.Title}};
  base::putOmitEmpty(j, "path", m.Path);
  j["reason"] = m.Reason;
  j["users"] = m.Users;
  return j;
}

bool userExists(App& app, int64_t id, int64_t* parent = nullptr) {
  int64_t p = 0;
  if (!app.db->queryRow("SELECT COALESCE(parent_id, 0) FROM users WHERE id = ?", id).scan(p)) return false;
  if (parent) *parent = p;
  return true;
}

void sortAndCut(std::vector<JfMissing>& v) {
  std::sort(v.begin(), v.end(), [](const JfMissing& a, const JfMissing& b) { return a.Title < b.Title; });
  if (v.size() > kListed) v.resize(kListed);
}

}  // namespace jf_preview

using namespace jf_preview;

Json jfChoiceJSON(const JfChoice& c) {
  return Json{{"id", c.ID}, {"action", c.Action}, {"parent", c.Parent}, {"target", c.Target}, {"username", c.Username}};
}

JfChoice jfChoiceOf(const Json& j) {
  JfChoice c;
  if (!j.is_object()) return c;
  base::readMember(j, "id", c.ID);
  base::readMember(j, "action", c.Action);
  base::readMember(j, "parent", c.Parent);
  base::readMember(j, "target", c.Target);
  base::readMember(j, "username", c.Username);
  return c;
}

Json jfPreviewJSON(const JfPreview& p) {
  Json j{{"server", p.Server}, {"version", p.Version}};
  Json libs = Json::array();
  for (const JfLibrary& l : p.Libraries) {
    Json paths = Json::array();
    for (const std::string& s : l.Paths) paths.push_back(s);
    libs.push_back(Json{{"name", l.Name}, {"paths", paths}});
  }
  j["libraries"] = libs;
  Json rules = Json::array();
  for (const JfRule& r : p.Rules) rules.push_back(jfRuleJSON(r));
  j["rules"] = rules;
  j["guessed"] = p.Guessed;
  Json users = Json::array();
  for (const JfPlan& u : p.Users) users.push_back(planJSON(u));
  j["users"] = users;
  Json br = Json::array();
  for (const JfBrUser& u : p.Brindel) {
    Json b{{"id", u.ID}, {"username", u.Username}, {"name", u.Name}, {"account", u.Account}};
    base::putOmitEmpty(b, "photo", u.Photo);
    base::putOmitEmpty(b, "color", u.Color);
    br.push_back(b);
  }
  j["brindel"] = br;
  Json cols = Json::array();
  for (const JfCollectionView& c : p.Collections)
    cols.push_back(Json{{"id", c.ID}, {"name", c.Name}, {"items", c.Items}, {"found", c.Found}, {"exists", c.Exists}});
  j["collections"] = cols;
  Json missing = Json::array(), check = Json::array();
  for (const JfMissing& m : p.Missing) missing.push_back(missingJSON(m));
  for (const JfMissing& m : p.Check) check.push_back(missingJSON(m));
  j["missing"] = missing;
  j["check"] = check;
  Json dis = Json::array();
  for (const JfIdent& i : p.Identify.Disagree) dis.push_back(jfIdentJSON(i));
  j["identify"] = Json{{"movies", p.Identify.Movies}, {"episodes", p.Identify.Episodes}, {"tvdb", p.Identify.TVDB},
                       {"disagree", dis}};
  base::putOmitEmpty(j, "lang", p.Lang);
  base::putOmitEmpty(j, "country", p.Country);
  j["items"] = p.Items;
  j["by_path"] = p.ByPath;
  j["by_name"] = p.ByName;
  j["by_ids"] = p.ByIDs;
  j["not_found"] = p.NotFound;
  j["waiting"] = p.Waiting;
  return j;
}

JfPreview buildPreview(App& app, const JfRaw& raw, const std::optional<std::vector<JfRule>>& rules) {
  db::DB& d = *app.db;
  // 1–3. The matches, and the files the ids would identify, which count neither as waiting nor found.
  JfMatched m = matchAll(app, raw, rules);
  JfPreview p;
  for (JfIdent& i : jfIdents(app, raw, m.lib, m.rules)) {
    if (i.State == "disagree") {
      i.Brindel = mediaLabel(app, i.Media);
      p.Identify.Disagree.push_back(std::move(i));
      continue;
    }
    if (i.State == "tvdb") {
      ++p.Identify.TVDB;
      continue;
    }
    if (auto it = m.matches.find(i.Item); it != m.matches.end() && it->second.reason == "unidentified") {
      it->second.reason.clear();
      it->second.work = -1;
    }
    ++(i.Kind == "movie" ? p.Identify.Movies : p.Identify.Episodes);
  }
  // 4.
  p.Server = raw.info.ServerName;
  p.Version = raw.info.Version;
  p.Libraries = raw.libraries;
  p.Rules = m.rules;
  p.Guessed = m.guessed;
  p.Lang = raw.lang;
  p.Country = raw.country;
  // 5. Local users, each account followed by its profiles.
  for (db::Rows& r : db::rowsOf(d, "SELECT id, username, name, COALESCE(parent_id, 0), COALESCE(photo, ''), "
                                   "COALESCE(color, '') FROM users "
                                   "ORDER BY COALESCE(parent_id, id), parent_id IS NOT NULL, id"))
    p.Brindel.push_back({r.int64(0), r.str(1), r.str(2), r.int64(3), r.str(4), r.str(5)});
  // 6. Links of this server whose user still exists.
  std::map<std::string, int64_t> links;
  for (db::Rows& r : db::rowsOf(d, "SELECT l.jellyfin_user, l.user_id FROM jellyfin_links l JOIN users u ON u.id = l.user_id "
                                   "WHERE l.server_id = ?", raw.info.ID))
    links[r.str(0)] = r.int64(1);
  // 7. Accounts by lower-cased username.
  std::map<std::string, int64_t> names;
  for (const JfBrUser& u : p.Brindel)
    if (u.Account == 0) names[base::toLower(u.Username)] = u.ID;
  // 8. One plan per Jellyfin user.
  std::map<std::string, int64_t> usersOf;
  for (const JfUser& u : raw.users) {
    JfPlan plan{.ID = u.ID, .Name = u.Name, .Admin = u.Admin, .Disabled = u.Disabled, .Restricted = u.Restricted,
                .Image = u.Image, .Username = u.Name};
    if (auto l = links.find(u.ID); l != links.end()) {
      plan.Action = "merge";
      plan.Target = plan.Linked = l->second;
    } else if (auto n = names.find(base::toLower(u.Name)); n != names.end()) {
      plan.Action = "merge";
      plan.Target = n->second;
    } else {
      plan.Action = u.Disabled ? "skip" : "new";
    }
    if (auto data = raw.data.find(u.ID); data != raw.data.end())
      for (const auto& [itemID, st] : data->second) {
        ++usersOf[itemID];
        auto it = raw.items.find(itemID);
        const bool series = it != raw.items.end() && it->second.Type == "Series";
        auto mt = m.matches.find(itemID);
        const JfMatch none;
        const JfMatch& mm = mt == m.matches.end() ? none : mt->second;
        if (st.Played && !series) {
          ++plan.Played;
          if (mm.work > 0) ++plan.PlayedFound;
        } else if (st.Pos > 0 && !series) {
          ++plan.Resume;
          if (mm.media > 0) ++plan.ResumeFound;
        }
        if (st.Fav) {
          ++plan.Favs;
          if (mm.work > 0) ++plan.FavsFound;
        }
      }
    p.Users.push_back(std::move(plan));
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
    JfCollectionView v{.ID = c.ID, .Name = c.Name, .Items = int64_t(c.Items.size())};
    v.Exists = (c.Tmdb > 0 && tmdbGroups.contains(c.Tmdb)) || groupNames.contains(base::toLower(c.Name));
    for (const std::string& id : c.Items) {
      if (auto mt = m.matches.find(id); mt != m.matches.end() && mt->second.work > 0) ++v.Found;
      inCollection.insert(id);
    }
    p.Collections.push_back(std::move(v));
  }
  // 10. The items that matter: in someone's viewing data or in a collection.
  for (const auto& [id, item] : raw.items) {
    auto u = usersOf.find(id);
    const int64_t users = u == usersOf.end() ? 0 : u->second;
    if (users == 0 && !inCollection.contains(id)) continue;
    const JfMatch& mm = m.matches.at(id);
    ++p.Items;
    if (mm.how == "path" || mm.how == "moved")
      ++p.ByPath;
    else if (mm.how == "name")
      ++p.ByName;
    else if (!mm.how.empty())
      ++p.ByIDs;
    const std::string first = item.Paths.empty() ? "" : item.Paths.front();
    if (!mm.reason.empty()) {
      ++(mm.reason == "unidentified" ? p.Waiting : p.NotFound);
      p.Missing.push_back({jfTitle(item), first, mm.reason, users});
    } else if (mm.check) {
      p.Check.push_back({jfTitle(item), first, "", users});
    }
  }
  // 11.
  sortAndCut(p.Missing);
  sortAndCut(p.Check);
  return p;
}

int64_t accountOf(App& app, int64_t user) {
  int64_t parent = 0;
  return userExists(app, user, &parent) && parent > 0 ? parent : user;
}

std::vector<std::string> jfLangs(std::string_view text) {
  if (text.empty()) return {};
  std::string tag = lang::normalize(text);
  if (tag.empty() || tag == "und") return {};
  return {tag};
}

base::Result<std::map<std::string, JfChoice>> jfValidate(App& app, const JfRaw& raw,
                                                         const std::vector<JfChoice>& choices) {
  auto refuse = [](int status, std::string msg) { return base::fail(http::errStatus(status, std::move(msg))); };
  std::map<std::string, JfChoice> index;
  for (const JfChoice& c : choices) index[c.ID] = c;
  std::set<std::string> taken;
  for (const JfUser& u : raw.users) {
    auto [it, added] = index.try_emplace(u.ID, JfChoice{.ID = u.ID, .Action = "skip"});
    const JfChoice& c = it->second;
    if (c.Action == "new") {
      const std::string name(base::trimSpace(c.Username));
      if (name.size() < 2) return refuse(400, "a username needs at least 2 characters: " + u.Name);
      if (name.size() > kMaxUsername) return refuse(400, "a username is at most 128 characters: " + u.Name);
      const std::string low = base::toLower(name);
      int64_t n = 0;
      (void)app.db->queryRow("SELECT COUNT(*) FROM users WHERE username = ? COLLATE NOCASE", name).scan(n);
      if (n > 0 || taken.contains(low)) return refuse(409, "this username is taken already: " + name);
      taken.insert(low);
    } else if (c.Action == "skip") {
    } else if (c.Action == "merge") {
      if (!userExists(app, c.Target)) return refuse(400, "the Brindel user to merge into is gone: " + u.Name);
    } else if (c.Action == "profile") {
      const size_t colon = c.Parent.find(':');
      const std::string prefix = colon == std::string::npos ? "" : c.Parent.substr(0, colon);
      if (prefix == "u") {
        const std::string rest = c.Parent.substr(colon + 1);
        int64_t id = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), id);
        int64_t parent = 0;
        if (!userExists(app, id, &parent) || parent != 0)
          return refuse(400, "a profile belongs to an Brindel account: " + u.Name);
      } else if (prefix != "jf") {
        return refuse(400, "choose the account it is a profile of: " + u.Name);
      }
    } else {
      return refuse(400, "invalid choice");
    }
  }
  for (const auto& [id, c] : index) {
    if (c.Action != "profile" || !c.Parent.starts_with("jf:")) continue;
    auto p = index.find(c.Parent.substr(3));
    const bool ok = p != index.end() && (p->second.Action == "new" ||
                                         (p->second.Action == "merge" && accountOf(app, p->second.Target) == p->second.Target));
    if (!ok) return refuse(400, "a profile belongs to an account: choose one that is imported as an account");
  }
  return index;
}

}  // namespace brindel::server
