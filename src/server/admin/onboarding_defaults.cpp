/*
 * Works out what a new server starts with: the "default" encoding profile from the encoders that
 * work, the languages and country from the administrator's interface language, and a folder for
 * the first store. applyOnboardingDefaults runs chooseDefaults inside the advance to "network", so
 * the choice is made under the setup lock and stored together with the step. storeProposal is
 * separate from that path: it hands the sources and a disk reader to proposeStore, which looks at
 * the disk and creates nothing.
 */
#include "server/admin/detail/onboarding_defaults.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "norm/caps.h"
#include "norm/profile.h"
#include "platform/disk.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/encodercaps.h"
#include "server/ident/metasettings.h"
#include "server/jobs/queue.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/encodeprofiles.h"

namespace brindel::server {

namespace fs = std::filesystem;

std::string_view langRegion(std::string_view lang) {
  static const std::map<std::string_view, std::string_view> langRegions = {
      {"fr", "FR"}, {"de", "DE"}, {"es", "ES"}, {"it", "IT"}, {"pt", "PT"},
      {"nl", "NL"}, {"ru", "RU"}, {"ja", "JP"}, {"ko", "KR"}, {"zh", "CN"},
  };
  // The match is exact. A language outside the table, "en" among them, gives an empty region,
  // which chooseDefaults takes as English with the country US.
  auto it = langRegions.find(lang);
  return it == langRegions.end() ? std::string_view() : it->second;
}

std::string hevc10Encoder(const norm::Capabilities* caps) {
  if (!caps) return "";
  // The first match in the order of norm::encoders() wins. Hardware that encodes HEVC but not at
  // 10 bits does not count.
  for (const auto& e : norm::encoders())
    if (norm::isHardware(e.family) && e.codec == "hevc" && norm::can(caps, e.name, 10)) return e.name;
  return "";
}

namespace {

// A Jellyfin import waits for identification (the member `pending` of the setting "jellyfin").
bool jellyfinPending(App& app) {
  auto& pending = adminSeams(app).importPending;
  return app.db && pending && pending(app);
}

}  // namespace

base::Result<OnbChosen> chooseDefaults(App& app, const User& admin) {
  OnbChosen c;
  c.preset = "balanced";
  c.uiLang = admin.uiLang;

  // The encoding mode from the encoders that work.
  auto caps = server::caps(app);
  c.encoder = hevc10Encoder(caps.get());
  // Without a 10-bit hardware HEVC encoder the mode is "quality".
  c.mode = c.encoder.empty() ? "quality" : "speed";

  // The "default" profile rebuilt from the preset, keeping what the stored one chose.
  norm::Profile read;
  if (auto p = loadProfile(app, "default")) {
    read = std::move(*p);
  } else {
    read.effort = 0;
    read.codecs = {"h264", "hevc"};
    read.live = norm::defaultLive();
    read.liveCodecs = {"h264", "hevc"};
  }
  std::optional<norm::Profile> preset;
  for (auto& p : norm::presets())
    if (p.id == c.preset) preset = p.profile;
  // Checked before the first write, so a missing preset leaves the stored profile as it was.
  if (!preset) return base::fail(base::ErrorKind::Other, "the built-in preset balanced is missing");
  norm::Profile next = *preset;
  next.name = "default";
  next.mode = c.mode;
  next.effort = read.effort;
  next.codecs = read.codecs;
  next.live = read.live;
  next.liveCodecs = read.liveCodecs;
  // The profile is saved on its own, ahead of the transaction below. A retry rebuilds it from the
  // same preset and keeps the same stored members.
  if (auto s = saveProfile(app, next); !s) return base::fail(s.error());
  if (auto& refresh = profileSeams(app).refreshPassTotals) refresh(app);

  // The languages from the interface language.
  std::string region(langRegion(c.uiLang));
  std::vector<std::string> metaLangs;
  std::string country;
  if (!region.empty()) {
    // With "fr" the lists are fr, en and fr, the metadata languages fr, en and the country FR.
    c.langs = {{c.uiLang, "en"}, {c.uiLang}, "forced"};
    metaLangs = {c.uiLang, "en"};
    country = region;
  } else {
    c.langs = {{"en"}, {"en"}, "forced"};
    metaLangs = {"en"};
    country = "US";
  }
  // While an import waits, the setting "meta" is left alone and the state records meta = false.
  c.meta = !jellyfinPending(app);

  MetaSettings meta;
  if (c.meta) {
    meta = readMetaSettings(app);
    meta.langs = metaLangs;
    meta.country = country;
    // The address members follow the environment at every read: they are never stored.
    meta.tmdbBase.clear();
    meta.imgBase.clear();
  }
  // One transaction, so the household's languages, the administrator's own and the metadata
  // settings change together or not at all.
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (auto s = db::setSetting(tx, "default_langs", base::Json(c.langs)); !s) return s;
    if (auto u = tx.exec("UPDATE users SET audio_langs = ?, sub_langs = ?, sub_mode = ? WHERE id = ?",
                         base::dumpJSON(base::Json(c.langs.audio)), base::dumpJSON(base::Json(c.langs.subs)),
                         c.langs.subMode, admin.id);
        !u)
      return base::fail(u.error());
    if (c.meta)
      if (auto s = db::setSetting(tx, "meta", base::Json(meta)); !s) return s;
    return {};
  });
  if (!w) return base::fail(w.error());
  // Follows the commit, because the row in users has just changed beneath the cached users.
  invalidateUserCache(app);
  if (auto& langs = setupOf(app).seams.householdLangs) langs(app);
  return c;
}

base::Result<OnbChosen> applyOnboardingDefaults(App& app, const User& admin) {
  auto st = advanceOnboarding(app, "network", [&](OnboardingState& s) -> base::Result<void> {
    // Passing through "network" again keeps the first choice and rewrites nothing.
    if (s.chosen) return {};
    auto c = chooseDefaults(app, admin);
    if (!c) return base::fail(c.error());
    s.chosen = std::move(*c);
    return {};
  });
  if (!st) return base::fail(st.error());
  return st->chosen.value_or(OnbChosen{});
}

std::string beside(std::string_view path, std::string_view name) {
  std::string clean = base::cleanPath(path);
  std::string parent = base::dirName(clean);
  // The root is its own parent and has nothing beside it. Otherwise "/mnt/films" with "Brindel"
  // gives "/mnt/Brindel".
  if (parent == clean) return "";
  return base::joinPath(parent, name);
}

StoreProposal proposeStore(const std::vector<std::string>& sources, std::string_view dataDir,
                           const SpaceReader& measure) {
  std::vector<std::string> candidates;
  for (auto& s : sources) candidates.push_back(beside(s, "Brindel"));
  candidates.push_back(beside(dataDir, "Brindel"));
  // Serves a data folder that is itself called "Brindel": for /srv/Brindel the candidate before
  // overlaps it, while "/srv/Brindel encodes" does not.
  candidates.push_back(beside(dataDir, "Brindel encodes"));

  std::string data = base::cleanPath(dataDir);
  for (auto& cand : candidates) {
    if (cand.empty() || base::overlaps(cand, data)) continue;
    if (std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return base::overlaps(cand, s); }))
      continue;
    // The nearest folder that exists, climbing from the candidate.
    std::string at = cand;
    // The candidate need not exist yet, but free space can only be measured on a folder that does.
    // The climb ends at the root, whose parent is itself.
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
    // The first candidate that passes is taken, not the one with the most free space.
    return {cand, int64_t(space->free), int64_t(space->total)};
  }
  return {};
}

StoreProposal storeProposal(App& app) {
  std::vector<Source> sources;
  // A list that cannot be read counts as no sources, which leaves the folders beside the data
  // directory.
  if (auto all = listSources(app)) sources = std::move(*all);
  // Ordered by id, so the same sources give the same proposal however they are listed.
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.id < b.id; });
  std::vector<std::string> paths;
  for (auto& s : sources) paths.push_back(s.path);
  auto& seam = storesOf(app).seams.diskFree;
  SpaceReader measure = seam ? seam : SpaceReader(platform::diskFree);
  return proposeStore(paths, app.cfg.dataDir, measure);
}

}  // namespace brindel::server
