// What the subtitle room needs of rooms above it, filled by their install functions.
//
// Threads: the seams are set before Start and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindel::server {

class App;

struct SubsSeams {
  // Direct play: the media's direct-play description as its JSON text; none when the media
  // has none or it cannot be read. Unset: no media has one.
  std::function<std::optional<std::string>(App&, int64_t media)> directText;
  // Direct play: the description written back as the media's own.
  std::function<base::Result<void>(App&, int64_t media, std::string_view json)> keepDirect;
};

// The App's subtitle seams (installSubs makes them empty).
SubsSeams& subsSeams(App& app);

}  // namespace brindel::server
