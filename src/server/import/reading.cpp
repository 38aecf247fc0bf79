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
#include "db/migrate.h"
#include "http/api.h"
#include "server/admin/seams.h"
#include "server/acquire/episodelists.h"
#include "server/core/app.h"
#include "server/import/detail/state.h"
#include "server/import/install.h"

namespace brindel::server {

namespace import_detail {

ImportState& stateOf(App& app) { return *app.importer; }

}  // namespace import_detail

using import_detail::textOf;

void installImport(App& app) {
  app.importer = std::make_shared<ImportState>();
  import_detail::installImportIdentify(app);
  adminSeams(app).importPending = [](App& a) { return jfStored(a).Pending.has_value(); };
  jfSeamsOf(app).syncEpisodes = [](const base::Context& ctx, App& a, meta::TMDB& tmdb, int64_t series) {
    return syncSeries(ctx, a, tmdb, series, "");
  };
}

JfItem& JfRaw::keep(const JfItemDto& d) {
  JfItem& it = items[d.ID];
  it.ID = d.ID;
  it.Type = d.Type;
  it.Name = d.Name;
  it.SeriesName = d.SeriesName;
  it.SeriesID = d.SeriesID;
  it.Year = d.ProductionYear;
  it.Season = d.ParentIndexNumber;
  it.Episode = d.IndexNumber;
  it.EpisodeEnd = d.IndexNumberEnd;
  it.Tmdb = providerID(d.ProviderIds, "Tmdb");
  it.Imdb = providerID(d.ProviderIds, "Imdb");
  it.Tvdb = providerID(d.ProviderIds, "Tvdb");
  it.Paths.clear();
  it.Sizes.clear();
  auto add = [&](const std::string& p, int64_t size) {
    if (p.empty() || std::find(it.Paths.begin(), it.Paths.end(), p) != it.Paths.end()) return;
    it.Paths.push_back(p);
    it.Sizes.push_back(size);
  };
  for (const JfMediaSource& m : d.MediaSources) add(m.Path, m.Size);
  add(d.Path, 0);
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
  u.ID = textOf(j, "Id");
  u.Name = textOf(j, "Name");
  u.Image = !textOf(j, "PrimaryImageTag").empty();
  const base::Json* pol = base::findMember(j, "Policy");
  u.Admin = flag(pol, "IsAdministrator");
  u.Disabled = flag(pol, "IsDisabled");
  if (pol)
    if (const base::Json* m = base::findMember(*pol, "MaxParentalRating"); m && !m->is_null()) u.Restricted = true;
  if (const base::Json* c = base::findMember(j, "Configuration")) {
    u.Audio = textOf(*c, "AudioLanguagePreference");
    u.Subs = textOf(*c, "SubtitleLanguagePreference");
    u.SubMode = textOf(*c, "SubtitleMode");
  }
  return u;
}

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
  raw->at = app.clock->now();
  auto conn = jfConnect(ctx, address, key);
  if (!conn) return base::fail(conn.error());
  raw->client = conn->client;
  raw->info = conn->info;
  const JfClient& c = raw->client;

  auto folders = c.get(ctx, {}, "/Library/VirtualFolders");
  if (!folders) return base::fail(folders.error());
  if (folders->is_array())
    for (const base::Json& f : *folders) {
      JfLibrary l;
      l.Name = textOf(f, "Name");
      base::readMember(f, "Locations", l.Paths);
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
    auto& data = raw->data[u.ID];
    JfQuery q{{"Recursive", "true"}, {"IncludeItemTypes", "Movie,Episode,Series"}};
    std::string path = "/Items";
    if (c.newer(10, 9))
      q["userId"] = u.ID;
    else
      path = JfClient::userItemsPath(u.ID);
    for (const char* filter : {"IsPlayed", "IsResumable", "IsFavorite"}) {
      q["Filters"] = filter;
      const bool fav = std::string_view(filter) == "IsFavorite";
      auto r = c.items(ctx, q, path, [&](const JfItemDto& d) {
        if (!d.UserData) return;
        if (d.Type == "Series" && !fav) return;  // a series counts only as a favourite
        raw->keep(d);
        if (!d.SeriesID.empty()) needed.insert(d.SeriesID);
        JfData& st = data[d.ID];
        st.Played = d.UserData->Played;
        st.Pos = static_cast<double>(d.UserData->PlaybackPositionTicks) / 10'000'000.0;
        st.At = jfTime(d.UserData->LastPlayedDate);
        st.Fav = d.UserData->IsFavorite;
      });
      if (!r) return base::fail(r.error());
    }
  }

  std::string viewer;
  for (const JfUser& u : raw->users)
    if (u.Admin && !u.Disabled) {
      viewer = u.ID;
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
      if (!d.SeriesID.empty()) needed.insert(d.SeriesID);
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
    col.ID = s.ID;
    col.Name = s.Name;
    col.Tmdb = number(providerID(s.ProviderIds, "Tmdb"));
    JfQuery q = query({{"ParentId", s.ID}});
    auto r = c.items(ctx, q, "/Items", [&](const JfItemDto& d) {
      if (d.Type != "Movie" && d.Type != "Series") return;
      raw->keep(d);
      col.Items.push_back(d.ID);
    });
    if (!r) return base::fail(r.error());
    raw->collections.push_back(std::move(col));
  }

  std::vector<std::string> missing;
  for (const std::string& id : needed)
    if (!raw->items.contains(id)) missing.push_back(id);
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
  if (s.URL.empty() || s.Key.empty()) return base::fail(http::errStatus(400, "connect Brindel to Jellyfin first"));
  ImportState& st = import_detail::stateOf(app);
  std::lock_guard lock(st.readMu);
  if (st.cached && !force && st.cachedURL == s.URL && st.cachedKey == s.Key &&
      app.clock->now() - st.cached->at < std::chrono::seconds(900))
    return st.cached;
  auto r = jfFetch(ctx, app, s.URL, s.Key);
  if (!r) return base::fail(r.error());
  st.cached = *r;
  st.cachedURL = s.URL;
  st.cachedKey = s.Key;
  return *r;
}

void jfDropRead(App& app) {
  ImportState& st = import_detail::stateOf(app);
  std::lock_guard lock(st.readMu);
  st.cached.reset();
  st.cachedURL.clear();
  st.cachedKey.clear();
}

base::Json jfSettingsJSON(const JfSettings& s) {
  base::Json j{{"url", s.URL}, {"key", s.Key}, {"id", s.ID}, {"server", s.Server}, {"version", s.Version}};
  if (s.Last) j["last"] = *s.Last;
  if (s.Pending) j["pending"] = jfPendingJSON(*s.Pending);
  return j;
}

JfSettings jfSettingsOf(const base::Json& j) {
  JfSettings s;
  base::readMember(j, "url", s.URL);
  base::readMember(j, "key", s.Key);
  base::readMember(j, "id", s.ID);
  base::readMember(j, "server", s.Server);
  base::readMember(j, "version", s.Version);
  if (const base::Json* l = base::findMember(j, "last"); l && !l->is_null()) s.Last = *l;
  // An empty object is no pending import.
  if (const base::Json* p = base::findMember(j, "pending"); p && !p->is_null() && !(p->is_object() && p->empty()))
    s.Pending = jfPendingOf(*p);
  return s;
}

JfSettings jfStored(App& app) {
  base::Json j;
  if (!db::getSetting(*app.db, "jellyfin", j) || !j.is_object()) return {};
  return jfSettingsOf(j);
}

base::Result<JfSettings> jfUpdate(App& app, const std::function<void(JfSettings&)>& change) {
  std::lock_guard lock(import_detail::stateOf(app).settingsMu);
  JfSettings s = jfStored(app);
  change(s);
  if (auto w = db::setSetting(*app.db, "jellyfin", jfSettingsJSON(s)); !w) return base::fail(w.error());
  return s;
}

}  // namespace brindel::server
