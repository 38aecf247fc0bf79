/*
 * Recognises the language of a media's text subtitle tracks that have none, with one question to
 * the "subtitles" model for all of them. jobSubLang gathers the tracks, subLangInput sums each up
 * in a few figures and sampled lines, and readSubLang turns the answer into guesses, which are
 * then stored track by track. The track's key links the steps: it heads the track's part of the
 * question and must come back in the answer. A track without a usable guess stays as it was.
 */
#include "server/models/detail/sublang.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/jsonvalue.h"
#include "base/shorttext.h"
#include "base/text.h"
#include "console/console.h"
#include "http/api.h"
#include "http/events.h"
#include "lang/lang.h"
#include "llm/client.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/runner.h"
#include "server/models/settings.h"
#include "server/pipeline/media.h"
#include "server/subs/trackapi.h"

namespace brindel::server {

namespace sublang_impl {

// 4 × 1024 × 1024 bytes, the bound given to trackText for one track.
constexpr size_t kTrackBytes = 4194304;
// The answer asked for nests 2 deep, an array of objects, so this leaves ample room.
constexpr int kMaxDepth = 32;

// Made at the first call; the language makes that safe when several tasks call at once.
const console::Logger& serverLog() {
  static const console::Logger l{"server"};
  return l;
}

// Whether the brackets of a JSON text (outside its strings) nest deeper than the limit.
bool tooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and the brackets after it
      // are not counted.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Stops at the first bracket past the limit: with a limit of 2, "[[[" is too deep at its
      // third.
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The text with each line break written " / ".
std::string slashed(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // A "\r\n" pair is one break: "a\r\nb" gives "a / b", not two slashes.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += " / ";
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text of an error: a refusal's own words, else its message.
std::string errorText(const base::Error& e) {
  auto a = http::asApiError(e);
  return a ? a->msg : e.message();
}

// A cue made ready for the question: its start in seconds and its text on a single line.
struct Line {
  double at = 0;
  std::string text;
};

}  // namespace sublang_impl

// Keeps the tracks whose lines can be read as text, in the order given; the others have nothing to
// show the model.
std::vector<LangTrack> textUnknown(const std::vector<LangTrack>& tracks) {
  std::vector<LangTrack> out;
  for (const auto& t : tracks)
    if (t.kind == "sub" && t.text) out.push_back(t);
  return out;
}

// Describes one track to the model: a heading with its figures, then lines taken evenly from start
// to end. Cues with no text count in neither.
std::string subLangInput(std::string_view key, const subs::VTT& vtt, double runtime) {
  using sublang_impl::Line, sublang_impl::slashed;
  std::vector<Line> lines;
  double shown = 0;
  for (const auto& cue : vtt.cues) {
    std::string text = cueText(cue);
    if (text.empty()) continue;
    const auto [start, end] = cue.times();
    lines.push_back(Line{start, slashed(text)});
    // A cue that ends before it starts adds nothing. Overlapping cues are both counted, so the
    // share shown can pass 100%.
    shown += std::max(end - start, 0.0);
  }
  // The gaps and the samples below need the lines in time order; a stable sort keeps cues with the
  // same start as they stood.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.at < b.at; });
  const size_t n = lines.size();
  std::string out = fmt::format("Track {}: {} lines", key, n);
  // Without a runtime the figures are left out, as they divide by it.
  if (runtime > 0) {
    // With no lines at all, the longest empty stretch is the whole runtime.
    double longest = runtime;
    if (n > 0) {
      longest = 0;
      double prev = 0;
      // Gaps run from start to start, from 0 to the first line and from the last to the end. Lines
      // at 600, 900 and 3000 in 3600 seconds leave 600, 300, 2100 and 600, so the longest is 2100.
      for (const auto& l : lines) {
        longest = std::max(longest, l.at - prev);
        prev = l.at;
      }
      longest = std::max(longest, runtime - lines.back().at);
    }
    out += fmt::format(" over {} ({:.0f} lines an hour), text shown {:.0f}% of the runtime, longest stretch without any {}",
                       base::clockOf(runtime), double(n) / (runtime / 3600), 100 * shown / runtime,
                       base::clockOf(longest));
  }
  out += ".\n";
  // Samples about 40 lines of a long track: 1000 lines give a step of 25 and 40 samples, while 79
  // still give a step of 1 and all 79. The minimum of 1 keeps the loop moving below 40 lines.
  const size_t step = std::max<size_t>(n / 40, 1);
  for (size_t i = 0; i < n; i += step)
    out += fmt::format("{} {}\n", base::clockOf(lines[i].at), base::shorten(lines[i].text, 120));
  return out;
}

// Reads the model's answer into guesses by track key. Nothing comes back when no array can be
// parsed, an empty map when the array holds no usable entry.
std::optional<std::map<std::string, SubLangGuess>> readSubLang(std::string_view answer,
                                                               const std::set<std::string>& asked) {
  // From the first "[" to the last "]", so words or a code fence around the array do no harm.
  const size_t first = answer.find('['), last = answer.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  const std::string_view span = answer.substr(first, last - first + 1);
  // Measured before parsing, so that the parser is never given a deeply nested answer.
  if (sublang_impl::tooDeep(span, sublang_impl::kMaxDepth)) return std::nullopt;
  auto parsed = base::parseJSON(span);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::map<std::string, SubLangGuess> out;
  for (const auto& e : *parsed) {
    // An entry of the wrong shape is passed over, and the others still count.
    if (!e.is_object()) continue;
    const auto key = e.find("key"), lang = e.find("lang"), forced = e.find("forced");
    if (key == e.end() || !key->is_string() || lang == e.end() || !lang->is_string()) continue;
    const std::string k = key->get<std::string>();
    // A key that was not asked about is ignored, so the answer cannot change another track.
    if (!asked.count(k)) continue;
    const std::string tag = lang::normalize(lang->get<std::string>());
    const std::string b = lang::base(tag);
    // The base language must be a known one, but the whole tag is kept: "pt-BR" is checked as "pt"
    // and stored with its region. An "und" leaves the track unknown.
    if (tag == "und" || b == "und" || b.empty() || !lang::known(b)) continue;
    // When a key comes twice the last entry wins. A "forced" that is missing or not a boolean
    // counts as false.
    out[k] = SubLangGuess{tag, forced != e.end() && forced->is_boolean() && forced->get<bool>()};
  }
  return out;
}

// The names "key", "lang" and "forced" are the ones readSubLang looks for, and the figures
// described are those subLangInput writes; change them together.
std::string subLangPrompt() {
  return "You recognise the language of subtitle tracks whose language is unknown.\n"
         "For each track you get a few figures (lines an hour, the share of the runtime with text shown, the "
         "longest stretch without any) and lines from all along it, with their times.\n"
         "Answer with JSON only: an array with one object per track, "
         "{\"key\": \"<the track's key>\", \"lang\": \"<BCP 47 tag>\", \"forced\": true|false}.\n"
         "lang: the language the lines are written in (\"fr\", \"en\", \"de\", \"es\", \"ja\"…), whatever their "
         "case (capitals for signs and songs are common). A single line is enough to tell it, and you must name it. "
         "Add a region only when the text clearly shows it: \"fr-CA\" (Québec French), \"es-419\" (Latin American "
         "Spanish), \"pt-BR\" (Brazilian Portuguese), \"zh-HK\" (Cantonese). Say \"und\" only when the lines hold no "
         "words at all (music notes, numbers…).\n"
         "forced: true when the track only covers some passages (lines spoken in another language, signs, songs): "
         "few lines, far apart, a small share of the runtime; a track of one or a few lines is forced. Full "
         "subtitles have a line every few seconds all along the film, and subtitles for the deaf and hard of "
         "hearing are full ones.\n"
         "Give an answer for every track given.";
}

// Runs the job for one media. Nothing is stored until the whole answer has been read.
base::Result<void> jobSubLang(App& app, const base::Context& ctx, Job& job) {
  using namespace sublang_impl;
  const AIUse use = aiFor(app, "subtitles");
  if (!use.ready) return base::fail(jobs::final("no model is set up for subtitles"));
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());

  auto unknown = unknownStems(app, "s.media_id = ?", m->id);
  std::vector<LangTrack> tracks;
  if (auto it = unknown.find(m->id); it != unknown.end()) tracks = textUnknown(langTracksOf(it->second, nullptr));
  // Nothing left to recognise is a success, reached without asking the model.
  if (tracks.empty()) return {};

  std::string input;
  std::vector<std::string> askedOrder;
  std::set<std::string> asked;
  for (const auto& t : tracks) {
    auto vtt = trackText(app, m->id, t.key, kTrackBytes);
    // One track that cannot be read fails the job before any tokens are spent.
    if (!vtt) return base::fail(jobs::final("{}", errorText(vtt.error())));
    if (vtt->cues.empty()) continue;
    input += subLangInput(t.key, *vtt, m->duration);
    input += "\n";
    // The set answers whether a key was asked about; the list holds each key once, in the order
    // asked.
    if (asked.insert(t.key).second) askedOrder.push_back(t.key);
  }
  if (asked.empty()) return base::fail(jobs::final("no subtitles to read"));

  jobs::progress(*app.jobs, job, "recognizing", 0.1);
  llm::Request req;
  req.model = use.model;
  req.system = subLangPrompt();
  req.messages.push_back(llm::Message{"user", input, {}});
  req.maxTokens = 2000;
  req.effort = "low";
  auto answer = modelClient(app).complete(ctx, use.provider, req);
  if (!answer) return base::fail(answer.error());
  // Counted before the answer is judged, so the tokens of a useless answer are recorded too.
  jobs::usage(*app.jobs, job, answer->in, answer->cached, answer->out, answer->reasoning, 0);

  const auto guesses = readSubLang(answer->text, asked);
  if (!guesses || guesses->empty()) return base::fail(jobs::final("the model recognized no language"));

  std::vector<std::string> summary;
  for (const auto& [key, g] : *guesses) {
    // An error stops here at once; nothing in this job takes back the tracks already set.
    if (auto r = setTrackLang(app, m->id, key, g.lang); !r) return r;
    if (auto r = setTrackForced(app, m->id, key, g.forced); !r) return r;
    summary.push_back(key + " " + g.lang + (g.forced ? " forced" : ""));
  }
  // Tracks asked about but not recognised are named in the log as well, and the sort then puts
  // them among the others by key.
  for (const auto& key : askedOrder)
    if (!guesses->count(key)) summary.push_back(key + " left unknown");
  std::sort(summary.begin(), summary.end());

  // Done after the tracks are set, so that what is worked out anew and whoever hears the event
  // find the new languages.
  forgetKept(app, {"maintenance"});
  if (app.events) app.events->publish("media", base::Json{{"id", m->id}, {"state", "langs"}});
  serverLog().infof("{}: subtitles recognized by {}: {} ({} tokens read, {} written)", mediaTag(app, m->id), use.model,
                    base::join(summary, ", "), answer->in, answer->out);
  return {};
}

}  // namespace brindel::server
