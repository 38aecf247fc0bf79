#include "server/admin/detail/onboarding_defaults.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/tx.h"
#include "norm/caps.h"
#include "norm/profile.h"
#include "platform/disk.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/core/caps.h"
#include "server/ident/metasettings.h"
#include "server/jobs/queue.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/profiles.h"

namespace brindel::server {

namespace fs = std::filesystem;

std::string_view langRegion(std::string_view lang) {
  static const std::map<std::string_view, std::string_view> langRegions = {
      {"fr", "FR"}, {"de", "DE"}, {"es", "ES"}, {"it", "IT"}, {"pt", "PT"},
      {"nl", "NL"}, {"ru", "RU"}, {"ja", "JP"}, {"ko", "KR"}, {"zh", "CN"},
  };
  auto it = langRegions.find(lang);
  return it == langRegions.end() ? std::string_view() : it->second;
}

std::string hevc10Encoder(const norm::Capabilities* caps) {
  if (!caps) return "";
  for (const auto& e : norm::Encoders())
    if (norm::isHardware(e.Family) && e.Codec == "hevc" && norm::Can(caps, e.Name, 10)) return e.Name;
  return "";
}

namespace {

// A Jellyfin import waits for identification (the member `pending` of the setting "jellyfin").
bool jellyfinPending(App& app) {
  base::Json j;
  if (!app.DB || !db::GetSetting(*app.DB, "jellyfin", j) || !j.is_object()) return false;
  const base::Json* p = base::findMember(j, "pending");
  return p && !p->is_null() && !(p->is_object() && p->empty());
}

}  // namespace

base::Result<onbChosen> chooseDefaults(App& app, const User& admin) {
  onbChosen c;
  c.Preset = "balanced";
  c.UILang = admin.UILang;

  // The encoding mode from the encoders that work.
  auto caps = Caps(app);
  c.Encoder = hevc10Encoder(caps.get());
  c.Mode = c.Encoder.empty() ? "quality" : "speed";

  // The "default" profile rebuilt from the preset, keeping what the stored one chose.
  norm::Profile read;
  if (auto p = loadProfile(app, "default")) {
    read = std::move(*p);
  } else {
    read.Effort = 0;
    read.Codecs = {"h264", "hevc"};
    read.Live = norm::defaultLive();
    read.LiveCodecs = {"h264", "hevc"};
  }
  std::optional<norm::Profile> preset;
  for (auto& p : norm::Presets())
    if (p.ID == c.Preset) preset = p.Profile;
  if (!preset) return base::fail(base::ErrorKind::Other, "the built-in preset balanced is missing");
  norm::Profile next = *preset;
  next.Name = "default";
  next.Mode = c.Mode;
  next.Effort = read.Effort;
  next.Codecs = read.Codecs;
  next.Live = read.Live;
  next.LiveCodecs = read.LiveCodecs;
  if (auto s = saveProfile(app, next); !s) return base::fail(s.error());
  if (auto& refresh = profileSeams(app).refreshPassTotals) refresh(app);

  // The languages from the interface language.
  std::string region(langRegion(c.UILang));
  std::vector<std::string> metaLangs;
  std::string country;
  if (!region.empty()) {
    c.Langs = {{c.UILang, "en"}, {c.UILang}, "forced"};
    metaLangs = {c.UILang, "en"};
    country = region;
  } else {
    c.Langs = {{"en"}, {"en"}, "forced"};
    metaLangs = {"en"};
    country = "US";
  }
  c.Meta = !jellyfinPending(app);

  MetaSettings meta;
  if (c.Meta) {
    meta = readMetaSettings(app);
    meta.Langs = metaLangs;
    meta.Country = country;
    // The address members follow the environment at every read: they are never stored.
    meta.TMDBBase.clear();
    meta.ImgBase.clear();
  }
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto s = db::SetSetting(tx, "default_langs", base::Json(c.Langs)); !s) return s;
    if (auto u = tx.Exec("UPDATE users SET audio_langs = ?, sub_langs = ?, sub_mode = ? WHERE id = ?",
                         base::dumpJSON(base::Json(c.Langs.Audio)), base::dumpJSON(base::Json(c.Langs.Subs)),
                         c.Langs.SubMode, admin.ID);
        !u)
      return base::fail(u.error());
    if (c.Meta)
      if (auto s = db::SetSetting(tx, "meta", base::Json(meta)); !s) return s;
    return {};
  });
  if (!w) return base::fail(w.error());
  invalidateUserCache(app);
  if (auto& langs = setupOf(app).seams.householdLangs) langs(app);
  return c;
}

base::Result<onbChosen> applyOnboardingDefaults(App& app, const User& admin) {
  auto st = advanceOnboarding(app, "network", [&](OnboardingState& s) -> base::Result<void> {
    if (s.Chosen) return {};
    auto c = chooseDefaults(app, admin);
    if (!c) return base::fail(c.error());
    s.Chosen = std::move(*c);
    return {};
  });
  if (!st) return base::fail(st.error());
  return st->Chosen.value_or(onbChosen{});
}

std::string beside(std::string_view path, std::string_view name) {
  std::string clean = base::cleanPath(path);
  std::string parent = base::dirName(clean);
  if (parent == clean) return "";
  return base::joinPath(parent, name);
}

StoreProposal proposeStore(const std::vector<std::string>& sources, std::string_view dataDir,
                           const SpaceReader& measure) {
  std::vector<std::string> candidates;
  for (auto& s : sources) candidates.push_back(beside(s, "Brindel"));
  candidates.push_back(beside(dataDir, "Brindel"));
  candidates.push_back(beside(dataDir, "Brindel encodes"));

  std::string data = base::cleanPath(dataDir);
  for (auto& cand : candidates) {
    if (cand.empty() || base::overlaps(cand, data)) continue;
    if (std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return base::overlaps(cand, s); }))
      continue;
    // The nearest folder that exists, climbing from the candidate.
    std::string at = cand;
    bool found = false;
    for (;;) {
      std::error_code ec;
      if (fs::is_directory(at, ec)) {
        found = true;
        break;
      }
      std::string up = base::dirName(at);
      if (up == at) break;
      at = up;
    }
    if (!found) continue;
    auto space = measure(at);
    if (!space) continue;
    return {cand, int64_t(space->free), int64_t(space->total)};
  }
  return {};
}

StoreProposal storeProposal(App& app) {
  std::vector<Source> sources;
  if (auto all = listSources(app)) sources = std::move(*all);
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.ID < b.ID; });
  std::vector<std::string> paths;
  for (auto& s : sources) paths.push_back(s.Path);
  auto& seam = storesOf(app).seams.diskFree;
  SpaceReader measure = seam ? seam : SpaceReader(platform::diskFree);
  return proposeStore(paths, app.Cfg.DataDir, measure);
}

}  // namespace brindel::server
