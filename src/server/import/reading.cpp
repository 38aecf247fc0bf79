// The one read of a Jellyfin server (jfFetch), its cache (jfRead), the setting "jellyfin" and
// the import state of the App.
#include <charconv>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/api.h"
#include "server/admin/seams.h"
#include "server/acquire/episodelists.h"
#include "server/core/app.h"
#include "server/import/detail/state.h"
#include "server/import/install.h"

namespace brindel::server {

namespace import_detail {

// Reads what an import needs from Jellyfin into one JfRaw and keeps the connection's settings.
// jfFetch asks in an order where later requests build on earlier ones: the users, each user's
// data, the library, the collections, and last the series that were only referred to. jfRead takes
// address and key from jfStored and shares one reading among callers under readMu. Changes to the
// setting go through jfUpdate, which holds settingsMu from reading to writing.
ImportState& stateOf(App& app) { return *app.importer; }

}  // namespace import_detail

using import_detail::textOf;

// The same item arrives several times, from different users, filters and lists. Each call
// overwrites the one entry, so the last answer counts and no path of an earlier one remains.
JfItem& JfRaw::keep(const JfItemDto& d) {
  JfItem& it = items[d.id];
  it.id = d.id;
  it.type = d.type;
  it.name = d.name;
  it.seriesName = d.seriesName;
  it.seriesID = d.seriesID;
  it.year = d.productionYear;
  it.season = d.parentIndexNumber;
  it.episode = d.indexNumber;
  it.episodeEnd = d.indexNumberEnd;
  it.tmdb = providerID(d.providerIds, "Tmdb");
  it.imdb = providerID(d.providerIds, "Imdb");
  it.tvdb = providerID(d.providerIds, "Tvdb");
  it.paths.clear();
  it.sizes.clear();
  // paths and sizes run in parallel, one size per path. A path already present is skipped, so its
  // first size stays.
  auto add = [&](const std::string& p, int64_t size) {
    if (p.empty() || std::find(it.paths.begin(), it.paths.end(), p) != it.paths.end()) return;
    it.paths.push_back(p);
    it.sizes.push_back(size);
  };
  for (const JfMediaSource& m : d.mediaSources) add(m.path, m.size);
  // Added last on purpose: if a media source gave the same path with size 700, that entry stays,
  // and 0 is stored only for a path no source named.
  add(d.path, 0);
  return it;
}

namespace jf_reading {

bool flag(const base::Json* obj, std::string_view k) {
  bool b = false;
  if (obj) base::readMember(*obj, k, b);
  return b;
}

JfUser userOf(const base::Json& j) {
  JfUser u;
  u.id = textOf(j, "Id");
  u.name = textOf(j, "Name");
  u.image = !textOf(j, "PrimaryImageTag").empty();
  const base::Json* pol = base::findMember(j, "Policy");
  u.admin = flag(pol, "IsAdministrator");
  u.disabled = flag(pol, "IsDisabled");
  // A rating limit of 0 is still a limit; only an absent or null one leaves the user unrestricted.
  if (pol)
    if (const base::Json* m = base::findMember(*pol, "MaxParentalRating"); m && !m->is_null()) u.restricted = true;
  if (const base::Json* c = base::findMember(j, "Configuration")) {
    u.audio = textOf(*c, "AudioLanguagePreference");
    u.subs = textOf(*c, "SubtitleLanguagePreference");
    u.subMode = textOf(*c, "SubtitleMode");
  }
  return u;
}

// The whole text must be a number that fits: "12" gives 12, while "12a", an empty text or an
// overflow gives 0, which buildPreview takes as no id.
int64_t number(const std::string& s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && p == s.data() + s.size() ? n : 0;
}

}  // namespace jf_reading

using namespace jf_reading;

base::Result<std::shared_ptr<const JfRaw>> jfFetch(const base::Context& ctx, App& app, std::string_view address,
                                                   std::string_view key) {
  auto raw = std::make_shared<JfRaw>();
  // Taken before the first request, so the age jfRead checks includes the time the reading took.
  raw->at = app.clock->now();
  auto conn = jfConnect(ctx, address, key);
  if (!conn) return base::fail(conn.error());
  raw->client = conn->client;
  raw->info = conn->info;
  const JfClient& c = raw->client;

  auto folders = c.get(ctx, {}, "/Library/VirtualFolders");
  if (!folders) return base::fail(folders.error());
  // An answer that is no list counts as no libraries, whereas a failed request ends the whole
  // reading: a JfRaw is never handed out half filled after an error.
  if (folders->is_array())
    for (const base::Json& f : *folders) {
      JfLibrary l;
      l.name = textOf(f, "Name");
      base::readMember(f, "Locations", l.paths);
      raw->libraries.push_back(std::move(l));
    }

  auto conf = c.get(ctx, {}, "/System/Configuration");
  if (!conf) return base::fail(conf.error());
  raw->lang = textOf(*conf, "PreferredMetadataLanguage");
  raw->country = textOf(*conf, "MetadataCountryCode");

  auto users = c.get(ctx, {}, "/Users");
  if (!users) return base::fail(users.error());
  if (users->is_array())
    for (const base::Json& u : *users) raw->users.push_back(userOf(u));

  std::set<std::string> needed;  // series that episodes or favourites point to
  for (const JfUser& u : raw->users) {
    auto& data = raw->data[u.id];
    JfQuery q{{"Recursive", "true"}, {"IncludeItemTypes", "Movie,Episode,Series"}};
    std::string path = "/Items";
    if (c.newer(10, 9))
      q["userId"] = u.id;
    else
      path = JfClient::userItemsPath(u.id);
    // An item met under two filters, say played and favourite, is written to the same entry twice,
    // so it still counts once for the user.
    for (const char* filter : {"IsPlayed", "IsResumable", "IsFavorite"}) {
      q["Filters"] = filter;
      const bool fav = std::string_view(filter) == "IsFavorite";
      auto r = c.items(ctx, q, path, [&](const JfItemDto& d) {
        if (!d.userData) return;
        if (d.type == "Series" && !fav) return;  // a series counts only as a favourite
        raw->keep(d);
        if (!d.seriesID.empty()) needed.insert(d.seriesID);
        JfData& st = data[d.id];
        st.played = d.userData->played;
        // A tick is 100 nanoseconds: 6,000,000,000 ticks become 600 seconds.
        st.pos = static_cast<double>(d.userData->playbackPositionTicks) / 10'000'000.0;
        st.at = jfTime(d.userData->lastPlayedDate);
        st.fav = d.userData->isFavorite;
      });
      if (!r) return base::fail(r.error());
    }
  }

  // The first administrator who is not disabled lends the view for the library and collection
  // requests. Without one they are sent with no userId.
  std::string viewer;
  for (const JfUser& u : raw->users)
    if (u.admin && !u.disabled) {
      viewer = u.id;
      break;
    }
  auto query = [&](JfQuery q) {
    if (!viewer.empty()) q["userId"] = viewer;
    return q;
  };

  {
    JfQuery q = query({{"Recursive", "true"}, {"IncludeItemTypes", "Movie,Episode"}});
    auto r = c.items(ctx, q, "/Items", [&](const JfItemDto& d) {
      raw->keep(d);
      if (!d.seriesID.empty()) needed.insert(d.seriesID);
    });
    if (!r) return base::fail(r.error());
  }

  std::vector<JfItemDto> sets;
  {
    JfQuery q = query({{"Recursive", "true"}, {"IncludeItemTypes", "BoxSet"}});
    auto r = c.items(ctx, q, "/Items", [&](const JfItemDto& d) { sets.push_back(d); });
    if (!r) return base::fail(r.error());
  }
  for (const JfItemDto& s : sets) {
    JfCollection col;
    col.id = s.id;
    col.name = s.name;
    col.tmdb = number(providerID(s.providerIds, "Tmdb"));
    JfQuery q = query({{"ParentId", s.id}});
    auto r = c.items(ctx, q, "/Items", [&](const JfItemDto& d) {
      // Other types are left out of the collection altogether, so they don't count among its items
      // either.
      if (d.type != "Movie" && d.type != "Series") return;
      raw->keep(d);
      col.items.push_back(d.id);
    });
    if (!r) return base::fail(r.error());
    raw->collections.push_back(std::move(col));
  }

  std::vector<std::string> missing;
  for (const std::string& id : needed)
    if (!raw->items.contains(id)) missing.push_back(id);
  // Asks in batches of 100 to keep each request short: 250 ids make three, of 100, 100 and 50. A
  // series the server doesn't return simply stays out of raw->items.
  for (size_t i = 0; i < missing.size(); i += 100) {
    std::string ids;
    for (size_t k = i; k < std::min(missing.size(), i + 100); ++k) ids += (ids.empty() ? "" : ",") + missing[k];
    JfQuery q = query({{"Ids", ids}});
    auto r = c.items(ctx, q, "/Items", [&](const JfItemDto& d) { raw->keep(d); });
    if (!r) return base::fail(r.error());
  }
  return std::shared_ptr<const JfRaw>(std::move(raw));
}

base::Result<std::shared_ptr<const JfRaw>> jfRead(const base::Context& ctx, App& app, bool force) {
  const JfSettings s = jfStored(app);
  if (s.url.empty() || s.key.empty()) return base::fail(http::errStatus(400, "connect Brindel to Jellyfin first"));
  ImportState& st = import_detail::stateOf(app);
  // Held during the fetch as well: a second caller waits and then finds the fresh reading instead
  // of starting its own.
  std::lock_guard lock(st.readMu);
  if (st.cached && !force && st.cachedURL == s.url && st.cachedKey == s.key &&
      app.clock->now() - st.cached->at < std::chrono::seconds(900))
    return st.cached;
  // A failure returns before the cache is touched, so an earlier reading survives it.
  auto r = jfFetch(ctx, app, s.url, s.key);
  if (!r) return base::fail(r.error());
  st.cached = *r;
  st.cachedURL = s.url;
  st.cachedKey = s.key;
  return *r;
}

// Waits for a fetch under way. Whoever already holds the reading keeps it, since only the cache's
// share is given up.
void jfDropRead(App& app) {
  ImportState& st = import_detail::stateOf(app);
  std::lock_guard lock(st.readMu);
  st.cached.reset();
  st.cachedURL.clear();
  st.cachedKey.clear();
}

// The form that is stored, with the key in it. What the administrator sees is built separately in
// jfStatusOf.
base::Json jfSettingsJSON(const JfSettings& s) {
  base::Json j{{"url", s.url}, {"key", s.key}, {"id", s.id}, {"server", s.server}, {"version", s.version}};
  if (s.last) j["last"] = *s.last;
  if (s.pending) j["pending"] = jfPendingJSON(*s.pending);
  return j;
}

JfSettings jfSettingsOf(const base::Json& j) {
  JfSettings s;
  base::readMember(j, "url", s.url);
  base::readMember(j, "key", s.key);
  base::readMember(j, "id", s.id);
  base::readMember(j, "server", s.server);
  base::readMember(j, "version", s.version);
  if (const base::Json* l = base::findMember(j, "last"); l && !l->is_null()) s.last = *l;
  // An empty object is no pending import.
  if (const base::Json* p = base::findMember(j, "pending"); p && !p->is_null() && !(p->is_object() && p->empty()))
    s.pending = jfPendingOf(*p);
  return s;
}

// A setting that is absent or no object gives empty fields, which jfRead answers with a 400.
JfSettings jfStored(App& app) {
  base::Json j;
  if (!db::getSetting(*app.db, "jellyfin", j) || !j.is_object()) return {};
  return jfSettingsOf(j);
}

// Without the lock, two updates could read the same state and the later write would undo the
// earlier. change runs while it is held and must not call jfUpdate itself.
base::Result<JfSettings> jfUpdate(App& app, const std::function<void(JfSettings&)>& change) {
  std::lock_guard lock(import_detail::stateOf(app).settingsMu);
  JfSettings s = jfStored(app);
  change(s);
  if (auto w = db::setSetting(*app.db, "jellyfin", jfSettingsJSON(s)); !w) return base::fail(w.error());
  return s;
}

}  // namespace brindel::server
