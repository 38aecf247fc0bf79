// A subtitle track's WebVTT text and the preview of its first lines, and the administrator's
// routes over the track corrections of tracklang.h.
//
// Threads: every function may be called from any task; no lock of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "http/mux.h"
#include "subs/vtt.h"

namespace brindel::server {

class App;

// The parsed WebVTT text of a track ("s" + source stream, "x" + external row): the first
// WebVTT stem of the key, by pass and id, of which at most limit bytes are read. 400
// "invalid track" for another key; nothing (no head, no cue) when no such stem exists; the
// stem's path error unchanged; 503 "store unavailable" when its file cannot be opened or its
// stored path leaves its store.
base::Result<subs::VTT> trackText(App& app, int64_t media, std::string_view key, size_t limit);

// One preview line: a cue's start in seconds and its plain text.
struct PreviewLine {
  double at = 0;
  std::string text;
  bool operator==(const PreviewLine&) const = default;
};
void to_json(base::Json& j, const PreviewLine& p);

// The bytes of a track read for its preview.
inline constexpr size_t kPreviewBytes = 262144;
// Up to max lines from the cues of the track's first 262,144 bytes; cues without text after
// cueText are passed over. trackText's errors.
base::Result<std::vector<PreviewLine>> trackPreview(App& app, int64_t media, std::string_view key, size_t max);

// A cue's plain text: markup tags removed, HTML character references read, white space
// trimmed. The result is data ("&lt;b&gt;" gives "<b>"): a page shows it as text.
std::string cueText(const subs::Cue& cue);

// The administrator's routes: GET /api/admin/media/{id}/trackpreview, PUT
// /api/admin/media/{id}/tracklang, trackforced and trackcommentary, POST /api/admin/tracklang.
void apiTrackLang(App& app, http::Mux& mux);

}  // namespace brindel::server
