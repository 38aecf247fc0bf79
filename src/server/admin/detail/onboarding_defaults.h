// The settings the server chooses when the library step of the setup ends: the encoding mode
// of the "default" profile from the machine's encoders, the household's and the
// administrator's languages and the languages and country asked of TMDB from the
// administrator's interface language. The choice is made once and kept in the setup state.
// Also the proposal of the first store's folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <functional>
#include <vector>

#include "base/error.h"
#include "platform/disk.h"
#include "server/admin/onboarding.h"

namespace brindel::norm {
struct Capabilities;
}

namespace brindel::server {

class App;
struct User;

// The region of an interface language ("fr" → "FR", … "zh" → "CN"); empty for a language
// outside the table, "en" among them.
std::string_view langRegion(std::string_view lang);

// The first hardware HEVC encoder of the encoder table that the capabilities list as working
// in 10 bits; empty when none (or no capabilities).
std::string hevc10Encoder(const norm::Capabilities* caps);

// Chooses and stores the defaults for the acting administrator: the "default" profile
// rebuilt from the preset "balanced" with the mode found, then in one transaction the
// household languages, the administrator's languages and (unless a Jellyfin import is
// pending) the metadata settings.
base::Result<OnbChosen> chooseDefaults(App& app, const User& admin);
// Advances the setup to "network", choosing the defaults only when the state has none yet;
// answers the state's chosen defaults.
base::Result<OnbChosen> applyOnboardingDefaults(App& app, const User& admin);

// The folder name in the path's parent folder; empty when the cleaned path is a root.
std::string beside(std::string_view path, std::string_view name);

struct StoreProposal {
  std::string path;  // path: empty when no candidate could be measured
  int64_t free = 0;  // free: bytes available to the server
  int64_t total = 0; // total: the volume's bytes
};
// The first candidate beside a source (in the order given), then beside the data folder, that
// overlaps neither the data folder nor a source and whose nearest existing folder the reader
// can measure.
using SpaceReader = std::function<base::Result<platform::DiskSpace>(const std::string& path)>;
StoreProposal proposeStore(const std::vector<std::string>& sources, std::string_view dataDir,
                           const SpaceReader& measure);
// proposeStore of the sources by ascending id, the data folder and the stores' space reader.
StoreProposal storeProposal(App& app);

}  // namespace brindel::server
