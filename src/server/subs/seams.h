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

  // Subtitle translation: whether the media has a text subtitle to translate into target (a
  // base code; empty: any), the best one when stem is 0, else that stem. Unset: none.
  std::function<bool(App&, int64_t media, std::string_view target, int64_t stem)> hasTransSource;
  // Subtitle translation: queues the translation of the media into the language from the stem
  // (0: the best), with its refusals. Unset: 400 "no language model is set up".
  std::function<base::Result<int64_t>(App&, int64_t media, std::string_view language, int64_t stem)> enqueueSubTrans;

  // The checks of outside services: records an outcome under the key with the label and gives
  // the 400 refusal of a failure; forgets the key's outcome. Unset: nothing recorded, a failed
  // outcome refused by its own message.
  std::function<std::optional<base::Error>(App&, std::string_view key, std::string_view label,
                                           const std::optional<base::Error>& outcome)>
      recordCheck;
  std::function<void(App&, std::string_view key)> forgetCheck;
};

// The App's subtitle seams (installSubs makes them empty).
SubsSeams& subsSeams(App& app);

}  // namespace brindel::server
