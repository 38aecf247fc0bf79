// The frames room's state in the App: what is measured or computed once per seek-thumbnail
// pack and kept for the life of the process.
//
// Threads: both maps are read and written by any task at once; an entry is stored whole and
// never changed afterwards (two tasks that compute the same key store equal values).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "norm/bars.h"
#include "norm/trick.h"
#include "server/core/memo.h"
#include "server/frames/detail/chapnames.h"
#include "server/frames/detail/previews.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;

struct FramesState {
  // "stem/size" → the black bars measured over every tile of that pack (frameCrop). A pack
  // made again under the same stem with another size gets a new key.
  Capped<std::string, std::shared_ptr<const norm::Edges>> trickEdges{1 << 16};
  // "stem/size/k" → the ThumbHash (standard base64) of tile k of that pack (stillHash); a
  // failed computation stores nothing.
  Capped<std::string, std::string> stillHashes{1 << 18};
  // Media → the pack its still route serves, with the generation of the App's stem places
  // when it was read: an entry is used only while no stem was forgotten since (whoever
  // replaces, moves or deletes stems forgets them), so a replaced pack is read again.
  struct StillPack {
    std::shared_ptr<const StemFile> file;  // its row and absolute path; none when the path failed
    std::string root;                      // its store's folder, whose use each answer notes
    norm::TrickMeta meta;
    std::string type;  // the Content-Type of its tiles
    uint64_t generation = 0;
    std::optional<base::Error> pathError;  // why the path failed (such a pack is never kept)
  };
  Capped<int64_t, std::shared_ptr<const StillPack>> stillPacks{4096};
  // What the chapter naming reads from subsystems built beside it (set before Start).
  ChapterSources sources;
  // The frame previews being made, by media.
  PreviewRuns previews;
};
FramesState& framesOf(App& app);

}  // namespace brindel::server
