// The last step of a transcription, the job "sttwrite": the words file that "transcribe"
// stored (transcribe.h) made into cues by the rules of the heard language (norm/stt.h),
// rewritten by the chat model of the "subtitles" use when one is set up (80 cues a batch, four
// at once, through cueBatches, resuming from "<stem>.partial.json") or cleaned by rule
// without one, laid out, timed again and written as "<stem>.vtt", a made subtitle of origin
// "transcription" (cues.h's addMadeSubs) whose release names the models that made it.
//
// A model's text reaches the file only through cueText and breakLines (two lines at most, no
// blank line, no timing line); cue times always come from the words heard.
//
// Threads: the job runs in the ai lane; the rest may be called from any task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "llm/client.h"
#include "norm/stt.h"
#include "server/jobs/model.h"
#include "server/models/cues.h"

namespace brindel::server {

class App;

// The handler of "sttwrite" (ref: the media, argument: the audio stream).
base::Result<void> jobSTTWrite(App& app, const base::Context& ctx, Job& job);

// The system prompt of the rewriting: the heard language by its English name, then the
// title, the overview and the characters' names when there are some.
std::string sttPrompt(std::string_view language, std::string_view title, std::string_view overview,
                      const std::vector<std::string>& names);

// What one batch of the rewriting asks.
struct RewriteSetup {
  std::string model;
  std::string prompt;
  const std::vector<norm::SpeechCue>* cues = nullptr;  // as speechCues gave them
  norm::SubRules rules;
  std::vector<int> ids;  // the cue indices asked about, ascending
  OnAnswer onAnswer;
};
// The batch's user message: {"before", "cues", "after"}; before takes the rewritten texts of
// context where there are some, the rest is as heard.
std::string rewriteInput(const RewriteSetup& setup, const CueTexts& context);
// One request about one batch (the ask of cueBatches): every answered text counts, an empty
// one too (a cue of noise).
base::Result<CueTexts> rewriteCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                   const CueTexts& context, const RewriteSetup& setup);

}  // namespace brindel::server
