// What the language models need of rooms above them, filled by their install functions.
//
// Threads: the seams are set before Start and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "norm/scenes.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

struct ModelsSeams {
  // Frames: the media's scene marks measured now and stored, inside the job (whose stage it
  // reports); none when nothing can be measured. Unset: none are ever measured, so cues made
  // from speech do not snap to shot changes.
  std::function<std::optional<norm::SceneMarks>(App&, const base::Context&, Job&, int64_t media)> measureScenesNow;
  // Chapters: whether the media wants its chapters named (the bulk actions "make_chapters" and
  // "name_chapters"). Unset: none does.
  std::function<bool(App&, int64_t media)> chapNamesWanted;
};

// The App's model seams (installModels makes them empty).
ModelsSeams& modelsSeams(App& app);

}  // namespace brindel::server
