// The images panel of the administration's title sheet: what a title has stored and shows per
// language, the pictures TMDB offers for it, and a choice stored as a pin on the artwork row
// (images/artadmin.h) or as a picture of one cut's or version's overrides.
//
// Threads: any request task; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace brindel::server {

class App;

// A stored picture of a title as the panel lists it.
struct StoredArt {
  int64_t id = 0;
  std::string kind, lang, state;  // state 'stale' shown as 'ready'
  std::optional<std::string> pinLang;
  int64_t width = 0, height = 0;  // the source's size when known, else the stored one
  int64_t bytes = 0;
};
// The panel: the base language asked, the picture shown per kind for it, and every stored one.
struct WorkImages {
  std::string lang;
  int64_t poster = 0, backdrop = 0, logo = 0, still = 0;
  std::vector<StoredArt> stored;
};
// {"lang", "current": {"poster", "backdrop", "logo", "still"}, "stored": [{"id", "kind",
// "lang", "state", "pin_lang" (null when none), "width", "height", "bytes" (each left out
// when 0)}]}.
void to_json(nlohmann::ordered_json& j, const WorkImages& w);

// The panel of a title for a language ('' : the metadata languages).
base::Result<WorkImages> loadWorkImages(App& app, int64_t work, std::string_view lang);

struct TmdbCandidate {
  std::string path, lang;
  double vote = 0;
  int64_t width = 0, height = 0;
};
void to_json(nlohmann::ordered_json& j, const TmdbCandidate& c);
// Backdrops by size class of the width (3840, 2560, 1920, larger first), then every kind by
// vote, higher first; equal candidates keep their order.
void sortCandidates(std::vector<TmdbCandidate>& list, std::string_view kind);
// The title's pictures of the kind at TMDB, sorted, at most 40; "still" gives none.
base::Result<std::vector<TmdbCandidate>> tmdbCandidates(const base::Context& ctx, App& app, int64_t work,
                                                        std::string_view kind);

// Sets (artwork 0: removes) the kind's picture of a cut's or version's overrides, for the base
// language of forLang or for every language; the row must belong to the title.
base::Result<void> setOverrideImage(App& app, int64_t title, std::string_view table, int64_t row,
                                    std::string_view kind, std::string_view forLang, int64_t artwork);

// The TMDB source of a candidate's path: the image base, "original", the path; refused (400
// "invalid image type") when the address leaves the base's scheme or host.
base::Result<std::string> tmdbSource(std::string_view imageBase, std::string_view path);

}  // namespace brindel::server
