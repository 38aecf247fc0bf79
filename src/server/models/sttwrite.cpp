/*
 * Turns the words heard in an audio track, read from a JSON file, into a subtitle track of the
 * media. jobSTTWrite cuts the words into cues along the shot changes, gets a text for each, drops
 * the blank ones, times the rest and hands them over as WebVTT. The texts come from the
 * "subtitles" model in batches, through rewrite, rewriteCues and rewriteInput, or from cleaning by
 * rule when no model is ready. Cue indexes tie it all together: they are the ids sent to the model
 * and the keys of the texts that come back.
 */
#include "server/models/detail/sttwrite.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/models/settings.h"
#include "server/models/transcribe.h"
#include "server/pipeline/media.h"
#include "server/subs/external.h"
#include "subs/vtt.h"

namespace brindel::server {

namespace sttwrite_impl {

constexpr int kBatchSize = 80;
constexpr int kParallel = 4;
// Cues shown on each side of a batch as context: a batch of ids 80 to 159 gets 76 to 79 as
// "before" and 160 to 163 as "after".
constexpr int kAround = 4;

// A duration to one decimal, halves away from zero.
double tenths(double seconds) { return std::round(10 * seconds) / 10; }

// The shot changes of the marks: the time of each cut, ascending.
std::vector<double> shotsOf(const std::optional<norm::SceneMarks>& marks) {
  std::vector<double> shots;
  // Without marks the list is empty, and the cues are cut and timed with no shots to go by.
  if (!marks) return shots;
  for (const auto& cut : marks->cuts) shots.push_back(cut[0]);
  std::sort(shots.begin(), shots.end());
  return shots;
}

// The text of every cue, each followed by "\n": what the rewriting state is kept for.
std::string cuesText(const std::vector<norm::SpeechCue>& cues) {
  std::string s;
  // The line break marks where a cue ends, so the same words cut elsewhere give another hash:
  // "ab", "c" and "a", "bc" would otherwise read alike.
  for (const auto& c : cues) s += c.text + "\n";
  return s;
}

// The cues rewritten by the chat model of the "subtitles" use; their texts by index.
base::Result<CueTexts> rewrite(App& app, const base::Context& ctx, Job& job, const MediaRow& m, const Heard& h,
                               const std::vector<norm::SpeechCue>& cues, const norm::SubRules& rules,
                               const AIUse& use, const std::string& out) {
  const std::string partial = partialPath(out);
  const std::string hash = contentHash(cuesText(cues));
  CueState state;
  // The earlier record is asked for by the hash of the cue texts, since its texts are kept by
  // index and would land on the wrong cues if the cut had changed.
  readCueState(resumedRecord(partial, hash), state, cues.size());
  // Set after the read, so that the record written next carries this run's hash and model whatever
  // was read.
  state.hash = hash;
  state.model = use.model;

  // One mutex goes to both the usage hook and cueBatches, as the batches share one state.
  std::mutex mu;
  const OnAnswer onAnswer = usageTo(mu, state.usage, app, job);
  const auto [title, overview] = transContext(app, m.id);
  const std::string prompt = sttPrompt(lang::name(h.lang, "en"), title, overview, sttNames(app, m.id));
  std::vector<int> ids(cues.size());
  for (size_t i = 0; i < cues.size(); ++i) ids[i] = static_cast<int>(i);

  llm::Client& client = modelClient(app);
  // The setup holds a pointer to the cues, so the caller's vector must stay in place until
  // cueBatches returns.
  auto ask = [&](const base::Context& c, const std::vector<int>& pending, const CueTexts& context) {
    return rewriteCues(c, client, use.provider, context, RewriteSetup{use.model, prompt, &cues, rules, pending, onAnswer});
  };
  // What the model left out keeps its words, cleaned by rule.
  auto left = [&](const std::vector<int>& missing, int, int, const std::optional<base::Error>&) -> base::Result<void> {
    // The error passed along is not looked at and the answer is success: a cue that ends up here
    // loses the model's rewriting but does not fail the job.
    for (int i : missing) state.done[i] = norm::plain(cues[i].text, h.lang, rules);
    return {};
  };
  // Rewriting fills the bar from 0.05 to 0.95: 3 batches of 6 give 0.05 + 0.9 × 0.5 = 0.5.
  // Counting at least one batch avoids a division by zero.
  auto progress = [&](int finished, int batches) {
    jobs::progress(*app.jobs, job, fmt::format("rewriting:{}/{}", finished, batches),
                   0.05 + 0.9 * double(finished) / double(std::max(batches, 1)));
  };
  auto keep = [&] { return keepJSON(partial, cueStateJSON(state)); };
  if (auto r = cueBatches(ctx, ids, kBatchSize, kParallel, mu, state.done, ask, left, progress, keep); !r)
    return base::fail(r.error());
  subsLog().infof("{}: speech rewritten into subtitles by {} ({} tokens read, {} written)", mediaTag(app, m.id),
                  use.model, state.usage.in, state.usage.out);
  // A member is not moved by a plain return, so without the move the whole map would be copied.
  return std::move(state.done);
}

// The target of the stream when it is not the main track of its language.
std::optional<SttTarget> sideTarget(App& app, int64_t media, int64_t stream) {
  for (SttTarget& t : sttTargets(app, media))
    if (t.stream == stream) return t.main ? std::nullopt : std::optional<SttTarget>(std::move(t));
  // A stream that is not among the targets gets the same answer as a main track, so the caller
  // sets neither audio nor title for it.
  return std::nullopt;
}

}  // namespace sttwrite_impl

// Runs the job for the stream named by its argument. The words file must already be there; when a
// step after the version check fails, that file stays, so another run can start from the same
// words.
base::Result<void> jobSTTWrite(App& app, const base::Context& ctx, Job& job) {
  using namespace sttwrite_impl;
  const auto arg = sttStream(job.arg);
  if (!arg) return base::fail(jobs::final("invalid track"));
  const int64_t stream = *arg;
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  // A path without an ending: the words file, the partial record and the finished ".vtt" are all
  // named from it.
  const std::string out = sttOut(app, m->fp, stream);
  const std::string wordsFile = out + ".words.json";

  Heard h;
  // Cleared before the read, so that the check below goes by the version in the file and not by a
  // default of the type.
  h.version = 0;
  {
    auto text = base::readFile(wordsFile);
    // A missing file, broken JSON and JSON that is not an object all end in the same message.
    auto j = text ? base::parseJSON(*text) : base::Result<base::Json>(base::fail("missing"));
    if (!j || !j->is_object()) return base::fail(jobs::final("nothing heard yet: transcribe it again"));
    from_json(*j, h);
  }
  // Any other version is refused, and its file deleted, because nothing here converts it.
  if (h.version != kHeardVersion) {
    (void)::unlink(wordsFile.c_str());
    return base::fail(jobs::final("heard by an older version: transcribe it again"));
  }
  const norm::SubRules rules = norm::rulesFor(h.lang);

  jobs::progress(*app.jobs, job, "cutting", 0.02);
  // Kept for two uses: cutting the words into cues here and timing the kept cues at the end.
  const std::vector<double> shots = shotsOf(sttMarks(app, ctx, job, m->id));
  std::vector<norm::SpeechCue> cues = norm::speechCues(h.words, shots, rules);
  // Checked before the model is asked, so silence costs no tokens.
  if (cues.empty()) return base::fail(jobs::final("no speech heard"));

  std::string label = h.model;
  const AIUse use = aiFor(app, "subtitles");
  CueTexts texts;
  if (use.ready) {
    auto r = rewrite(app, ctx, job, *m, h, cues, rules, use, out);
    if (!r) return base::fail(r.error());
    texts = std::move(*r);
    // The label names the hearing model, then the writing one after a middle dot (its two UTF-8
    // bytes); without rewriting it stays the hearing model alone.
    label += " \xC2\xB7 " + use.model;
  } else {
    for (size_t i = 0; i < cues.size(); ++i) texts[static_cast<int>(i)] = norm::plain(cues[i].text, h.lang, rules);
  }

  std::vector<norm::SpeechCue> kept;
  for (size_t i = 0; i < cues.size(); ++i) {
    // Texts are looked up by the index from before any cue was dropped. A cue without a text
    // counts as blank and goes too.
    auto it = texts.find(static_cast<int>(i));
    const std::string text = subs::cueText(it == texts.end() ? std::string() : it->second);
    if (base::trimSpace(text).empty()) continue;  // noise
    cues[i].text = norm::breakLines(text, rules);
    kept.push_back(std::move(cues[i]));
  }
  // Timed after the blank cues are gone and the lines are broken, so that the times are worked out
  // for the cues and texts that will be shown.
  norm::timeCues(kept, shots, rules);

  MadeSubs made;
  made.vtt.head = {"WEBVTT"};
  for (const auto& c : kept) made.vtt.cues.push_back(subs::Cue{"", subs::timing(c.start, c.end), c.text});
  made.row.fp = m->fp;
  made.row.origin = "transcription";
  made.row.path = out + ".vtt";
  made.row.extID = job.arg;
  made.row.lang = h.lang;
  if (auto side = sideTarget(app, m->id, stream)) {
    // Stored counting from 1: stream 0 becomes 1.
    made.row.audio = stream + 1;
    made.row.title = side->title;
  }
  // The words and the partial record are deleted after this succeeds; a failure leaves both, and
  // the paid rewriting can be resumed.
  if (auto r = addMadeSubs(app, m->id, label, made); !r) return r;
  (void)::unlink(wordsFile.c_str());
  (void)::unlink(partialPath(out).c_str());
  subsLog().infof("{}: {} subtitles made from speech ({} cues)", mediaTag(app, m->id), lang::name(h.lang, "en"),
                  kept.size());
  return {};
}

// Builds the system prompt. The doubled braces are escapes that come out single, so the model sees
// plain JSON; that form and the "max_chars", "seconds", "before" and "after" it explains must stay
// in step with rewriteInput and with what askCues reads.
std::string sttPrompt(std::string_view language, std::string_view title, std::string_view overview,
                      const std::vector<std::string>& names) {
  std::string s = fmt::format(
      "You are a professional subtitler turning the speech of a film or an episode, in {0}, into its {0} subtitles.\n"
      "A speech recognition model heard it: it mishears some words, names above all, and punctuates as it can.\n"
      "For each cue, write what is said, in {0}, as subtitles would show it: correct misheard words from the context "
      "and the names given, the punctuation and the capitals; leave out hesitations, stammers, false starts and words "
      "said twice; otherwise keep the speaker's own words and tone.\n"
      "\"max_chars\" is what a cue can hold to be read in its \"seconds\": only a text longer than that is condensed, "
      "to fit, keeping the meaning.\n"
      "A cue whose lines start with \"- \" holds two people speaking: keep one line each, with its dash; add no dashes "
      "to other cues.\n"
      "At most two lines per cue, joined by \"\\n\", broken where it reads well.\n"
      "Give an empty text for a cue that holds only noise or words that make no sense in the scene (a sound misheard "
      "as speech).\n"
      "Never merge, split, move or add cues: one text for each id. \"before\" and \"after\" only tell what surrounds "
      "the cues.\n"
      "Answer with JSON only, in exactly this form: {{\"cues\": [{{\"id\": <id>, \"text\": \"<text>\"}}]}}\n"
      "Write in {0}.",
      language);
  // Passed as arguments and not as part of the format, so braces in a title or a name are copied
  // as they are.
  if (!title.empty()) s += fmt::format("\n\nTitle: {}", title);
  if (!overview.empty()) s += fmt::format("\nOverview: {}", overview);
  if (!names.empty()) s += fmt::format("\nCharacters: {}", base::join(names, ", "));
  return s;
}

std::string rewriteInput(const RewriteSetup& setup, const CueTexts& context) {
  using namespace sttwrite_impl;
  const auto& cues = *setup.cues;
  const int n = static_cast<int>(cues.size());
  base::Json before = base::Json::array(), asked = base::Json::array(), after = base::Json::array();
  if (!setup.ids.empty()) {
    // Taken from the two ends, so the ids must be ascending. They may have gaps: for 10 and 12,
    // "before" is 6 to 9, "after" is 13 to 16, and cue 11 is not sent.
    const int first = setup.ids.front(), last = setup.ids.back();
    for (int i = std::max(first - kAround, 0); i < first && i < n; ++i) {
      // The rewritten text is preferred to the heard one, so that names and wording carry on from
      // what is already done.
      auto it = context.find(i);
      before.push_back(it != context.end() ? it->second : cues[i].text);
    }
    for (int i : setup.ids) {
      if (i < 0 || i >= n) continue;
      const double seconds = cues[i].end - cues[i].start;
      // The budget is worked out from the exact duration; the model is shown it rounded to a
      // tenth.
      asked.push_back(base::Json{{"id", i},
                                 {"text", cues[i].text},
                                 {"seconds", tenths(seconds)},
                                 {"max_chars", setup.rules.cueBudget(seconds)}});
    }
    // What follows is shown as heard, even where a rewritten text exists.
    for (int i = last + 1; i < last + 1 + kAround && i < n; ++i) after.push_back(cues[i].text);
  }
  base::Json j = base::Json::object();
  j["before"] = std::move(before);
  j["cues"] = std::move(asked);
  j["after"] = std::move(after);
  return base::dumpJSON(j);
}

base::Result<CueTexts> rewriteCues(const base::Context& ctx, llm::Client& client, const llm::Provider& provider,
                                   const CueTexts& context, const RewriteSetup& setup) {
  llm::Request req;
  req.model = setup.model;
  req.system = setup.prompt;
  req.messages.push_back(llm::Message{"user", rewriteInput(setup, context), {}});
  req.maxTokens = 16000;
  req.effort = "low";
  // The test ignores the text and goes by the flag alone, so an empty text is accepted: the prompt
  // asks for one when a cue is noise, and jobSTTWrite then drops that cue.
  return askCues(ctx, client, provider, setup.onAnswer, req, setup.ids,
                 [](const std::string&, bool given) { return given; });
}

}  // namespace brindel::server
