// Chapters made and named by a language model (job "chapnames"): a media with at most one
// chapter of its own gets chapters chosen by the model among the break points of its scene
// marks; a media whose chapters carry only generic titles gets names. Either way the model
// reads the dialogue of a text subtitle and answers a name per chapter in every language of
// the household; the answer is outside input, accepted only whole and in the exact shape
// asked for, and stored as the media's chapter_names record.
//
// Threads: the job runs in the model lane; the pure helpers may be called from anywhere.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/chapters.h"
#include "norm/scenes.h"
#include "server/playback/stems.h"

namespace brindel::server {

class App;
struct Job;

// What the job asks of the subtitle translation side: installChapters sets them to the
// translation's source choice and the work's context (models/subtrans.h, models/cues.h);
// tests may set fakes. Unset, a media has no text subtitle to read and its work no title or
// overview.
struct ChapterSources {
  // The best text subtitle stem of the media to read the dialogue from; none when it has none.
  std::function<std::optional<StemRow>(App&, int64_t media)> textSubtitle;
  // The English title and an overview of the media's work; both empty without a work.
  std::function<std::pair<std::string, std::string>(App&, int64_t media)> workContext;
};
ChapterSources& chapterSourcesOf(App& app);

// One dialogue line: its times and its text with white space collapsed (never empty).
struct DialogueLine {
  double start = 0;
  double end = 0;
  std::string text;
};
// The non-blank cues of a WebVTT text in file order.
std::vector<DialogueLine> dialogueOf(std::string_view vtt);
// Their [start, end] spans sorted by start.
norm::Spans speechSpans(const std::vector<DialogueLine>& lines);

// The household's languages: default audio and subtitle languages, then every account's
// audio, subtitle and interface languages, as distinct base codes without "und", at most 8;
// ["en"] when none is left.
std::vector<std::string> platformLangs(App& app);
// round(duration / 420), between 3 and 24.
int chapterTarget(double duration);
// White space collapsed and trimmed, quotes and periods trimmed from both ends, at most 80
// code points.
std::string cleanChapName(std::string_view name);

std::string chapNameRules(const std::vector<std::string>& langs);
std::string makePrompt(int target, const std::vector<std::string>& langs);
std::string namingPrompt(const std::vector<std::string>& langs);

// The input of a making request: title, overview, duration and the timeline of break points,
// long silences and (thinned to about 150,000 characters) dialogue lines.
std::string makeInput(std::string_view title, std::string_view overview, double duration,
                      const std::vector<norm::SceneBreak>& breaks, const std::vector<DialogueLine>& lines);
// The input of a naming request: title, overview, then each chapter with its times, its name
// ("?" for the generic ones) and its dialogue shortened to max(2000, 150,000 / chapters).
std::string chapInput(std::string_view title, std::string_view overview, const std::vector<norm::Chapter>& chapters,
                      const std::vector<size_t>& generic, const std::vector<DialogueLine>& lines);

using LangNames = std::map<std::string, std::vector<std::string>>;
// A making answer: the chosen break points (the first always 0) and the names per language.
struct MadeAnswer {
  std::vector<size_t> breaks;
  LangNames names;
};
// None when the answer is refused: not the JSON object asked for, fewer than 2 chapters,
// break numbers not increasing or beyond the break points, a language without a name.
std::optional<MadeAnswer> readMadeChapters(std::string_view answer, size_t breakCount,
                                           const std::vector<std::string>& langs);
// None when refused: not the object asked for, or a language without exactly one non-empty
// name per chapter.
std::optional<LangNames> readChapNames(std::string_view answer, size_t chapterCount,
                                       const std::vector<std::string>& langs);

// The progress while the answer streams: 0.05 + 0.9 × min(1, received / (expected + 64)).
double namingProgress(int64_t received, size_t langs, size_t chapters, int target);

// A model is ready for chapters, the media has a text subtitle, and it lacks chapters or names.
bool chapNamesWanted(App& app, int64_t media);
base::Result<void> jobChapNames(App& app, const base::Context& ctx, Job& job);

}  // namespace brindel::server
