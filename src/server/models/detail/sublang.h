// Recognising the language of subtitle tracks (job "sublang", ref: the media, no argument):
// every text subtitle track of a media whose language is empty or "und" is shown to the
// "subtitles" model in one request, as a few figures and a sample of its lines; the language
// it names and whether the track is a forced one are recorded through the track corrections
// (subs/tracklang.h). Tracks are named by their keys ("s" + source stream, "x" + external
// row). Nothing is kept between runs: a rerun asks about the tracks still unknown.
//
// Threads: the job runs in the model lane; the other functions are pure.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/jobs/model.h"
#include "server/subs/tracklang.h"
#include "subs/vtt.h"

namespace brindel::server {

class App;

// What the model said of one track: the normalised tag and the forced flag.
struct SubLangGuess {
  std::string lang;
  bool forced = false;
  bool operator==(const SubLangGuess&) const = default;
};

// The tracks of kind "sub" with a WebVTT stem, in their order.
std::vector<LangTrack> textUnknown(const std::vector<LangTrack>& tracks);

// The block presenting one track: "Track <key>: <n> lines", with a runtime above 0 the
// figures (runtime, lines an hour, share of the runtime with text shown, longest stretch
// without any), ".", then sample lines "h:mm:ss text" (every n div 40-th, at least every one),
// each text on one line (" / " for its breaks) and shortened to 120 characters. Cues whose
// plain text is empty are left out.
std::string subLangInput(std::string_view key, const subs::VTT& vtt, double runtime);

// The guesses of an answer: the JSON array from its first "[" to its last "]", of which only
// elements naming an asked key with a language the table knows (not "und") count, a later
// element of a key replacing an earlier one. None when no array can be read (nesting deeper
// than 32 included); possibly empty.
std::optional<std::map<std::string, SubLangGuess>> readSubLang(std::string_view answer,
                                                               const std::set<std::string>& asked);

// The system prompt of the recognition.
std::string subLangPrompt();

// The handler of "sublang".
base::Result<void> jobSubLang(App& app, const base::Context& ctx, Job& job);

}  // namespace brindel::server
