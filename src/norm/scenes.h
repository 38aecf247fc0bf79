// Candidate chapter breaks of a film: shot cuts, black stretches and silences measured
// once per media, ranked and thinned into breaks, and the snapping of a proposed chapter
// start to the best break before the dialogue that follows it (so that no chapter begins
// in the middle of a line).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::norm {

using Pair = std::array<double, 2>;

// What was found in a rendition; stored as JSON per media
// {"version","cuts":[[time,score]…],"blacks":[[start,end]…],"silences":[[start,end]…]},
// every list written as an array (never null). Readers take version 2 only.
struct SceneMarks {
  int64_t version = 2;
  std::vector<Pair> cuts;      // [time, scene-change score], both rounded to 0.01
  std::vector<Pair> blacks;    // [start, end] in seconds, rounded to 0.01
  std::vector<Pair> silences;  // [start, end] in seconds, rounded to 0.01
  bool operator==(const SceneMarks&) const = default;
};
inline constexpr int64_t kSceneMarksVersion = 2;
void to_json(base::Json& j, const SceneMarks& m);
void from_json(const base::Json& j, SceneMarks& m);

// A break candidate: seconds, score, and "start", "cut", "fade" or "quiet".
struct SceneBreak {
  double at = 0;
  double score = 0;
  std::string kind;
  bool operator==(const SceneBreak&) const = default;
};

// Speech spans: [start, end] in seconds, one per dialogue line, sorted by start.
using Spans = std::vector<Pair>;

// One ffmpeg run over the video (and the audio, when a path is given) for cuts, black
// stretches and silences.
base::Result<SceneMarks> measureScenes(const base::Context& ctx, const std::string& video, const std::string& audio,
                                       double duration);
// The ffmpeg arguments of that run (after the options ff::Output adds).
std::vector<std::string> sceneArgs(const std::string& video, const std::string& audio);
// The marks in the information lines of that run; a silence still open at the end closes
// at the duration when the duration lies after its start.
SceneMarks parseScenes(std::string_view log, double duration);

// The ranked, thinned breaks of a film of that duration, by time, the start included.
std::vector<SceneBreak> sceneBreaks(const SceneMarks& marks, const Spans& speech, double duration);
// The time to use for a chapter proposed at `at`, never below `lower` (the previous
// chapter's time plus 20 s).
double snapChapter(const SceneMarks& marks, const Spans& speech, double at, double lower);

// The scored candidates by time.
std::vector<SceneBreak> sceneCands(const SceneMarks& marks, const Spans& speech);
struct QuietAround {
  bool inside = false;  // t lies in a line
  double before = 0;    // seconds since the last line ended (at most t)
  double after = 0;     // seconds until the next line starts; infinity when none follows
};
QuietAround quietAround(const Spans& speech, double t);

}  // namespace brindel::norm
