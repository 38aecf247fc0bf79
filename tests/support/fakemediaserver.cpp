/*
 * Serves the model's public fields as a media server's JSON. The constructor can fill them from
 * the fixture and registers the routes, each wrapped in a token check; handlers read the fields at
 * request time, so a test may change them after construction. Both item routes end in
 * itemsAnswer(), which picks the items, cuts the page and adds the user's viewing state.
 * generate() puts computed data in place of the loaded libraries, users, items and viewing state.
 */
#include "support/fakemediaserver.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "support/fakes.h"

namespace brindel::testsupport {

namespace {

// The text between the quotes after Token=. For Token="abc" the mark is 7 long and the closing
// quote is at 10, so 3 characters are cut out: abc. Without the mark or a closing quote the result
// is empty.
std::string tokenOf(const Seen& s) {
  const std::string h = s.header("Authorization");
  const std::string mark = "Token=\"";
  auto at = h.find(mark);
  if (at == std::string::npos) return "";
  auto end = h.find('"', at + mark.size());
  return end == std::string::npos ? "" : h.substr(at + mark.size(), end - at - mark.size());
}

// Compares as numbers, since as text 10.10 would sort before 10.9. 10.8.13 is false, 10.9.0 and
// 11.0 are true, and a version without a dot counts as new.
bool atLeast109(const std::string& v) {
  auto parts = base::split(v, ".");
  if (parts.size() < 2) return true;
  int a = 0, b = 0;
  std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), a);
  std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), b);
  return a > 10 || (a == 10 && b >= 9);
}

int64_t intParam(const Seen& s, const char* name, int64_t def) {
  auto v = s.param(name);
  if (!v) return def;
  // from_chars leaves n alone when no number can be read, so malformed text gives def too.
  int64_t n = def;
  std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

}  // namespace

FakeMediaServer::FakeMediaServer(bool fixture, base::Clock* clock) : svc(clock) {
  libraries = base::Json::array();
  configuration = base::Json::object();
  users = base::Json::array();
  if (fixture) {
    base::Json f = fixtureJSON("mediaserver/library.json");
    libraries = f["libraries"];
    configuration = f["configuration"];
    users = f["users"];
    for (const base::Json& it : f["items"]) items.push_back(it);
    for (auto& [user, byItem] : f["userData"].items())
      for (auto& [item, d] : byItem.items()) userData[user][item] = d;
    for (auto& [set, list] : f["members"].items()) members[set] = list.get<std::vector<std::string>>();
    for (auto& [user, bytes] : f["pictures"].items()) pictures[user] = bytes.get<std::string>();
  }
  auto guarded = [this](auto fn) {
    return [this, fn](const Seen& s) -> Answer {
      if (tokenOf(s) != key) return Answer::text(401, "");
      return fn(s);
    };
  };
  svc.on("GET /System/Info", guarded([this](const Seen&) {
           return Answer::json({{"Id", serverID}, {"ServerName", serverName}, {"Version", version}});
         }));
  svc.on("GET /Library/VirtualFolders", guarded([this](const Seen&) { return Answer::json(libraries); }));
  svc.on("GET /System/Configuration", guarded([this](const Seen&) { return Answer::json(configuration); }));
  svc.on("GET /Users", guarded([this](const Seen&) { return Answer::json(users); }));
  svc.on("GET /Items", guarded([this](const Seen& s) {
           const std::string user = s.param("userId").value_or("");
           // Before 10.9 the 404 needs both a userId and Filters; a query without Filters is still
           // answered here.
           if (!user.empty() && !atLeast109(version) && s.param("Filters")) return Answer::text(404, "");
           return itemsAnswer(s, user);
         }));
  svc.on("GET /Users/{id}/Items", guarded([this](const Seen& s) {
           if (atLeast109(version)) return Answer::text(404, "");
           return itemsAnswer(s, s.var("id"));
         }));
  auto picture = [this](const std::string& user) {
    auto it = pictures.find(user);
    if (it == pictures.end()) return Answer::text(404, "");
    Answer a = Answer::text(200, it->second);
    a.contentType = "image/jpeg";
    return a;
  };
  svc.on("GET /UserImage", guarded([picture](const Seen& s) { return picture(s.param("userId").value_or("")); }));
  svc.on("GET /Users/{id}/Images/Primary", guarded([picture](const Seen& s) { return picture(s.var("id")); }));
}

Answer FakeMediaServer::itemsAnswer(const Seen& s, const std::string& user) {
  std::set<std::string> types;
  if (auto t = s.param("IncludeItemTypes"))
    for (auto& x : base::split(*t, ",")) types.insert(x);
  const std::string filter = s.param("Filters").value_or("");
  const std::string parent = s.param("ParentId").value_or("");
  std::set<std::string> ids;
  if (auto t = s.param("Ids"))
    for (auto& x : base::split(*t, ",")) ids.insert(x);
  std::vector<std::string> order;
  if (!parent.empty()) {
    auto it = members.find(parent);
    if (it != members.end()) order = it->second;
  }
  // A user without viewing state reads this empty map; userData[user] would insert an entry while
  // requests are served.
  static const std::map<std::string, base::Json> none;
  auto byUser = userData.find(user);
  const auto& data = byUser != userData.end() ? byUser->second : none;
  std::vector<const base::Json*> picked;
  {
    std::lock_guard lock(mu_);
    // Built at the first item query. Only the counts are compared, so a new set of the same size
    // goes unseen unless index_ is cleared, as generate() does.
    if (index_.size() != items.size()) {
      index_.clear();
      for (size_t i = 0; i < items.size(); ++i) index_[items[i]["Id"].get<std::string>()] = i;
    }
  }
  auto consider = [&](const base::Json& it) {
    const std::string id = it["Id"].get<std::string>();
    if (!types.empty() && !types.contains(it["Type"].get<std::string>())) return;
    if (!ids.empty() && !ids.contains(id)) return;
    if (!filter.empty()) {
      // An item the user has no entry for passes no filter. Filters is compared whole, so a value
      // other than these three lets through whatever has an entry.
      auto d = data.find(id);
      if (d == data.end()) return;
      const base::Json& u = d->second;
      if (filter == "IsPlayed" && !u.value("Played", false)) return;
      if (filter == "IsResumable" && u.value("PlaybackPositionTicks", int64_t(0)) <= 0) return;
      if (filter == "IsFavorite" && !u.value("IsFavorite", false)) return;
    }
    picked.push_back(&it);
  };
  auto byIDs = [&](const auto& list) {
    for (const std::string& id : list)
      if (auto at = index_.find(id); at != index_.end()) consider(items[at->second]);
  };
  // The first list given sets where to look and in what order: a box set's own order, ids sorted
  // as text, the user's entries by id, or else the whole library. consider() still applies the
  // other conditions. A parent not in members gives no items.
  if (!parent.empty()) {
    byIDs(order);
  } else if (!ids.empty()) {
    byIDs(ids);
  } else if (!filter.empty()) {
    std::vector<std::string> watched;
    for (const auto& [id, d] : data) watched.push_back(id);
    byIDs(watched);
  } else {
    for (const base::Json& it : items) consider(it);
  }
  // A negative start becomes 0. With 5 items picked, StartIndex 3 and Limit 10 give items 3 and 4
  // and a TotalRecordCount of 5, the count before paging.
  const int64_t start = std::max<int64_t>(0, intParam(s, "StartIndex", 0));
  const int64_t limit = intParam(s, "Limit", 1 << 30);
  base::Json list = base::Json::array();
  for (int64_t i = start; i < static_cast<int64_t>(picked.size()) && i < start + limit; ++i) {
    // A copy, so that one user's UserData does not get into the model and the next user's answer.
    base::Json it = *picked[i];
    if (!user.empty()) {
      auto d = data.find(it["Id"].get<std::string>());
      it["UserData"] = d != data.end() ? d->second
                                       : base::Json{{"Played", false}, {"PlaybackPositionTicks", 0}, {"IsFavorite", false}};
    }
    list.push_back(std::move(it));
  }
  return Answer::json({{"Items", list}, {"TotalRecordCount", picked.size()}});
}

std::vector<Seen> FakeMediaServer::itemRequests() const {
  std::vector<Seen> out;
  // Matching the pattern, not the path, catches the requests for every user id.
  for (Seen& s : svc.log())
    if (s.pattern == "GET /Items" || s.pattern == "GET /Users/{id}/Items") out.push_back(std::move(s));
  return out;
}

void FakeMediaServer::generate(int nUsers, int films, int perUser) {
  libraries = base::Json::array({{{"Name", "Films"}, {"Locations", {"/media/films"}}}});
  configuration = {{"PreferredMetadataLanguage", "en"}, {"MetadataCountryCode", "US"}};
  users = base::Json::array();
  items.clear();
  userData.clear();
  index_.clear();
  for (int u = 0; u < nUsers; ++u)
    users.push_back({{"Id", "u" + std::to_string(u)},
                     {"Name", "User " + std::to_string(u)},
                     {"Policy", {{"IsAdministrator", u == 0}, {"IsDisabled", false}}},
                     {"Configuration", base::Json::object()}});
  for (int i = 0; i < films; ++i) {
    const std::string id = "m" + std::to_string(i);
    // Computed from i alone, so runs agree. The year wraps after 70 films: film 69 is from 2019,
    // film 70 from 1950 again.
    items.push_back({{"Id", id},
                     {"Name", "Film " + std::to_string(i)},
                     {"Type", "Movie"},
                     {"Path", "/media/films/Film " + std::to_string(i) + "/film.mkv"},
                     {"ProductionYear", 1950 + i % 70},
                     {"ProviderIds", {{"Tmdb", std::to_string(1000 + i)}, {"Imdb", "tt" + std::to_string(100000 + i)}}},
                     {"MediaSources", {{{"Path", "/media/films/Film " + std::to_string(i) + "/film.mkv"},
                                        {"Size", 1'000'000'000 + i}}}}});
  }
  for (int u = 0; u < nUsers; ++u)
    for (int k = 0; k < perUser && films > 0; ++k) {
      // Spreads the users over the films: u 1 and k 2 with 100 films give 7919 + 26 = 7945, so
      // m45. Where two k land on the same film the later entry replaces the earlier, so a user can
      // end with fewer than perUser. The films > 0 test keeps the modulo from dividing by zero.
      const int i = (u * 7919 + k * 13) % films;
      // Every third entry, from k 0, is unplayed with a position, so it answers IsResumable; the
      // others answer IsPlayed. Every tenth is a favorite as well.
      userData["u" + std::to_string(u)]["m" + std::to_string(i)] = {
          {"Played", k % 3 != 0},
          {"PlaybackPositionTicks", k % 3 == 0 ? 6'000'000'000 : 0},
          {"LastPlayedDate", "2025-01-02T03:04:05.1234567Z"},
          {"IsFavorite", k % 10 == 0}};
    }
}

}  // namespace brindel::testsupport
