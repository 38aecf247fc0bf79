/*
 * Turns an action on a list of media into the model jobs it needs, then queues them or estimates
 * their cost. Both paths go through aiTasks, which first asks refusal whether the needed model is
 * set up and then lets one builder per action pick the media that still need work. queueAI hands
 * the tasks to the job queue, while aiEstimate multiplies their number by the average usage of
 * finished jobs and serves the admin route. The code keeps no state of its own between calls:
 * settings, tracks and history are read from the App each time.
 */
#include "server/models/detail/bulk.h"

#include <array>
#include <map>
#include <set>

#include "base/jsonfields.h"
#include "db/db.h"
#include "db/read.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/models/seams.h"
#include "server/models/detail/sublang.h"
#include "server/models/subtrans.h"
#include "server/models/transcribe.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/tracklang.h"
#include "server/subs/tracks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace bulk_impl {

// The model job kinds in the order of an estimate, with the use whose model each asks.
struct KindUse {
  std::string_view kind, use;
  int priority;
};
// Each kind the builders below emit needs a row here. A kind without one would still count among
// the jobs of an estimate, but add no tokens, unknown jobs or model to it, and would be queued
// with priority 0.
constexpr std::array<KindUse, 6> kKinds = {{
    {"subtrans", "subtitles", 40},
    {"subocr", "ocr", 45},
    {"chapnames", "chapters", 40},
    {"sublang", "subtitles", 40},
    {"transcribe", "speech", 46},
    {"sttwrite", "subtitles", 0},
}};

// The 400 of an action whose use is not ready, or of one that calls no model; none when the
// action may go on.
std::optional<base::Error> refusal(App& app, std::string_view action) {
  auto no = [](std::string_view text) { return std::optional<base::Error>(http::errStatus(400, std::string(text))); };
  if (action == "read_subs")
    return aiFor(app, "ocr").ready ? std::nullopt : no("no model is set up to read picture subtitles");
  if (action == "recognize") return aiFor(app, "subtitles").ready ? std::nullopt : no("no model is set up for subtitles");
  if (action == "translate") return aiFor(app, "subtitles").ready ? std::nullopt : no("no language model is set up");
  if (action == "transcribe") return sttReady(app) ? std::nullopt : no("speech recognition is not set up");
  if (action == "make_chapters" || action == "name_chapters")
    return aiFor(app, "chapters").ready ? std::nullopt : no("no model is set up to name chapters");
  return no("not an action calling a model");
}

// Makes one task per picture track that came with the source, with the track number as its
// argument, so one media may give several tasks.
void readSubs(App& app, const std::vector<int64_t>& media, std::vector<AiTask>& out) {
  for (int64_t m : media)
    for (const MediaSubTrack& t : subTracksOf(app, m))
      if (t.origin == "source" && t.format() == "image") out.push_back({"subocr", std::to_string(t.track), m, false});
}

void recognize(App& app, const std::vector<int64_t>& media, std::vector<AiTask>& out) {
  // The whole id list is bound as a single JSON parameter, so one query covers all media. Each
  // media then gets at most one task, however many of its tracks have an unknown language.
  const auto unknown = unknownStems(app, "s.media_id IN (SELECT value FROM json_each(?))", db::jsonString(media));
  for (int64_t m : media)
    if (auto it = unknown.find(m); it != unknown.end() && !textUnknown(langTracksOf(it->second, nullptr)).empty())
      out.push_back({"sublang", "", m, false});
}

void translate(App& app, const std::vector<int64_t>& media, std::vector<AiTask>& out) {
  const std::vector<std::string> wanted = subLangsWanted(app);
  // No wanted languages is not an error: the action simply has no tasks. Below, a media without a
  // source to translate from is passed over, and the others get one task per language they lack.
  if (wanted.empty()) return;
  for (int64_t m : media) {
    if (!transSource(app, m, "")) continue;
    for (const std::string& l : lacking(app, m, wanted, true)) out.push_back({"subtrans", lang::base(l), m, false});
  }
}

// "transcribe" of the stream and, with the "subtitles" use ready, its "sttwrite" to follow.
void transcribeTask(bool write, int64_t m, const std::string& arg, std::vector<AiTask>& out) {
  out.push_back({"transcribe", arg, m, false});
  if (write) out.push_back({"sttwrite", arg, m, true});
}

void transcribe(App& app, const std::vector<int64_t>& media, std::vector<AiTask>& out) {
  const bool write = aiFor(app, "subtitles").ready;
  for (int64_t m : media) {
    auto track = sttTrack(app, m);
    // Skips media with no track to transcribe, and media that already have subtitles in that
    // track's language.
    if (!track || hasSubsIn(app, m, track->lang)) continue;
    transcribeTask(write, m, std::to_string(track->stream), out);
  }
}

void chapters(App& app, const std::vector<int64_t>& media, std::vector<AiTask>& out) {
  const auto& wants = modelsSeams(app).chapNamesWanted;
  // The hook may be unset, in which case no media wants chapter names and the list stays empty.
  if (!wants) return;
  for (int64_t m : media)
    if (wants(app, m)) out.push_back({"chapnames", "", m, false});
}

// The averages of the finished jobs of a kind with a recorded usage, and their number.
struct History {
  double in = 0, out = 0, audio = 0;
  int64_t n = 0;
};
History historyOf(App& app, std::string_view kind) {
  History h;
  // The inner COALESCE counts a job whose usage lacks a member as 0 instead of leaving it out: two
  // jobs, one with 100 for "in" and one without it, average 50. The outer one turns the NULL
  // average of no rows into 0.
  auto r = app.db->queryRow(
      "SELECT COALESCE(AVG(COALESCE(json_extract(usage, '$.in'), 0)), 0), "
      "COALESCE(AVG(COALESCE(json_extract(usage, '$.out'), 0)), 0), "
      "COALESCE(AVG(COALESCE(json_extract(usage, '$.audio'), 0)), 0), COUNT(*) "
      "FROM jobs WHERE kind = ? AND state = 'done' AND usage IS NOT NULL AND json_valid(usage)",
      kind);
  if (auto s = r.scan(h.in, h.out, h.audio, h.n); !s) {
    db::readFailed(s.error(), std::source_location::current());
    // A failed read is reported and then looks like a kind without history, so the estimate counts
    // its jobs as unknown instead of failing.
    return {};
  }
  return h;
}

}  // namespace bulk_impl

int aiTaskPriority(std::string_view kind) {
  for (const auto& k : bulk_impl::kKinds)
    if (k.kind == kind) return k.priority;
  return 0;
}

base::Result<std::vector<AiTask>> aiTasks(App& app, std::string_view action, const std::vector<int64_t>& media) {
  using namespace bulk_impl;
  if (auto no = refusal(app, action)) return base::fail(*no);
  std::vector<AiTask> out;
  // refusal has already turned away unknown actions, so the last branch sees only "make_chapters"
  // and "name_chapters", which give the same tasks.
  if (action == "read_subs") readSubs(app, media, out);
  else if (action == "recognize") recognize(app, media, out);
  else if (action == "translate") translate(app, media, out);
  else if (action == "transcribe") transcribe(app, media, out);
  else chapters(app, media, out);
  return out;
}

// With an argument, "translate" takes it as the target language and "transcribe" as the stream.
// The media are then not filtered: each listed id gets its task even if it already has such
// subtitles. Without an argument, or for other actions, the choice is left to aiTasks.
base::Result<std::vector<AiTask>> aiTaskAsked(App& app, std::string_view action, const std::vector<int64_t>& media,
                                              std::string_view arg) {
  using namespace bulk_impl;
  if (arg.empty() || (action != "translate" && action != "transcribe")) return aiTasks(app, action, media);
  if (auto no = refusal(app, action)) return base::fail(*no);
  std::vector<AiTask> out;
  if (action == "translate") {
    for (int64_t m : media) out.push_back({"subtrans", lang::base(arg), m, false});
    return out;
  }
  const bool write = aiFor(app, "subtitles").ready;
  for (int64_t m : media) transcribeTask(write, m, std::string(arg), out);
  return out;
}

AIQueued queueAI(App& app, std::string_view action, const std::vector<int64_t>& media) {
  AIQueued q;
  auto tasks = aiTasks(app, action, media);
  if (!tasks) {
    q.error = tasks.error();
    return q;
  }
  std::set<int64_t> got;
  for (const AiTask& t : *tasks) {
    // Tasks marked as following another are not queued here; they are in the list so that an
    // estimate can count them.
    if (t.after) continue;
    if (auto r = enqueue(app, t.kind, t.ref, t.arg, aiTaskPriority(t.kind)); !r) {
      // Stops at the first failure, but what was queued before it stays queued. The caller can get
      // both an error and a media count: with tasks for media 7, 7 and 9 and a failure on the
      // third, media is 1.
      q.error = r.error();
      break;
    }
    got.insert(t.ref);
  }
  q.media = int64_t(got.size());
  return q;
}

namespace {
constexpr base::Fields kAIEstimate{
    base::field("jobs", &AIEstimate::jobs),
    base::field("media", &AIEstimate::media),
    base::field("tokens", &AIEstimate::tokens),
    base::field("audio", &AIEstimate::audio),
    base::field("unknown", &AIEstimate::unknown),
    base::field("models", &AIEstimate::models),
    base::field("today", &AIEstimate::today),
    base::field("limit", &AIEstimate::limit),
    base::field("stop", &AIEstimate::stop)};
}  // namespace

void to_json(base::Json& j, const AIEstimate& e) { kAIEstimate.write(j, e); }

base::Result<AIEstimate> aiEstimate(App& app, std::string_view action, const std::vector<int64_t>& media,
                                    std::string_view arg) {
  using namespace bulk_impl;
  auto tasks = arg.empty() ? aiTasks(app, action, media) : aiTaskAsked(app, action, media, arg);
  if (!tasks) return base::fail(tasks.error());
  AIEstimate e;
  // Counts the following tasks too, unlike queueAI: a "transcribe" with its "sttwrite" is two jobs
  // on one media.
  e.jobs = int64_t(tasks->size());
  std::set<int64_t> distinct;
  std::map<std::string_view, int64_t> count;
  for (const AiTask& t : *tasks) {
    distinct.insert(t.ref);
    ++count[t.kind];
  }
  e.media = int64_t(distinct.size());
  e.today = tokensToday(app);
  e.limit = aiSettings(app).daily();
  e.stop = aiStop(app);
  for (const KindUse& k : kKinds) {
    auto it = count.find(k.kind);
    if (it == count.end()) continue;
    const int64_t n = it->second;
    const History h = historyOf(app, k.kind);
    // Tokens are cut to whole numbers per kind, after multiplying: 3 jobs averaging 10.5 tokens
    // add 31. A kind with no recorded usage adds its jobs to unknown, so the totals leave them
    // out.
    if (h.n > 0) {
      e.tokens.in += int64_t(double(n) * h.in);
      e.tokens.out += int64_t(double(n) * h.out);
      e.audio += double(n) * h.audio;
    } else {
      e.unknown += n;
    }
    const std::string model = aiFor(app, k.use).model;
    // Several kinds can share a model; each is listed once, in the order of kKinds.
    if (!model.empty() && std::find(e.models.begin(), e.models.end(), model) == e.models.end())
      e.models.push_back(model);
  }
  return e;
}

void apiAIEstimate(App& app, http::Mux& mux) {
  // The handler outlives this call and keeps a pointer to the App, which must therefore live as
  // long as the mux serves requests.
  App* a = &app;
  adminRoute(mux, "POST /api/admin/ai/estimate", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    std::string action, arg;
    std::vector<int64_t> ids;
    if (auto m = http::memberInto(*body, "action", "a string", action); !m) return base::fail(m.error());
    if (auto m = http::memberInto(*body, "ids", "a list of media ids", ids); !m) return base::fail(m.error());
    if (auto m = http::memberInto(*body, "arg", "a string", arg); !m) return base::fail(m.error());
    auto e = aiEstimate(*a, action, ids, arg);
    if (!e) return base::fail(e.error());
    return base::Json(*e);
  });
}

}  // namespace brindel::server
