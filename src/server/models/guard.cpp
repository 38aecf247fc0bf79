/*
 * Holds back language model work by combining two records: the tokens counted per day and one
 * stored stop. spent adds each call's use to the day's row, and aiGate compares that row with the
 * limits before a call and hands a limit reached to stopAI. stopAI stores the stop, cancels queued
 * model work and announces it, one caller at a time. Whether a stop is in force is worked out anew
 * by aiStop at each question, so a daily stop lapses without being cleared, while a billing stop
 * stays until resumeAI overwrites it.
 */
#include "server/models/guard.h"

#include <mutex>

#include "base/jsonfields.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/events.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/jobs/tasks.h"
#include "server/models/detail/bulk.h"
#include "server/models/detail/state.h"
#include "server/web/http.h"

namespace brindel::server {

using models_detail::aiLog;
using models_detail::stateOf;
using models_detail::today;

namespace {
constexpr base::Fields kAIStop{
    base::field("reason", &AIStop::reason),
    base::field("detail", &AIStop::detail),
    base::field("at", &AIStop::at),
    base::omitEmpty("day", &AIStop::day)};
}  // namespace

void to_json(base::Json& j, const AIStop& s) { kAIStop.write(j, s); }

void from_json(const base::Json& j, AIStop& s) { kAIStop.read(j, s); }

std::string_view aiStopText(std::string_view reason) {
  return reason == "billing" ? "the provider refused the account" : "the day's limit of tokens is reached";
}

const base::Error& errModelsStopped() {
  static const base::Error e = base::Error::sentinel(base::ErrorKind::Denied, "language models stopped");
  return e;
}

namespace models_detail {

// The read's own result is dropped: a setting that is absent leaves the reason empty, which aiStop
// takes as no stop.
AIStop storedStop(App& app) {
  return stateOf(app).stop.get(*app.db, [](db::DB& d) {
    AIStop s;
    (void)db::getSetting(d, "ai_stop", s);
    return s;
  });
}

// Today's use is at or over one of the limits in force.
bool atLimit(const Tokens& limit, const Tokens& used) {
  // A limit of 0 is no limit, and each direction is tested alone. With limits 1000 in and 0 out,
  // use of 1000 in is at the limit, while 999 in with a million out is not.
  return (limit.in > 0 && used.in >= limit.in) || (limit.out > 0 && used.out >= limit.out);
}

base::Error refusal(std::string_view text) {
  return base::Error::behind(fmt::format("{}: {}", errModelsStopped().own(), text), errModelsStopped(),
                             errModelsStopped().kind());
}

// Cancels the queued model work; the number of jobs cancelled.
size_t cancelModelWork(App& app) {
  auto moved = cancelQueued(*app.db, modelWorkSQL());
  if (!moved) {
    aiLog().warnf("Language models' queued jobs not cancelled: {}", moved.error().message());
    return 0;
  }
  // Each cancelled job is reported first, then the tasks are settled once for the whole batch, and
  // not at all when nothing was queued.
  for (const auto& m : *moved) jobStopped(app, m.id);
  if (!moved->empty()) settleTasks(app);
  return moved->size();
}

}  // namespace models_detail

std::optional<AIStop> aiStop(App& app) {
  AIStop s = models_detail::storedStop(app);
  if (s.reason.empty()) return std::nullopt;
  if (s.reason != "daily") return s;
  // A daily stop is tested against the present day and limits, but the stored record is left
  // alone. Raising a limit of 1000 to 2000 at a use of 1000 lifts the stop; lowering it again the
  // same day brings it back.
  if (s.day != today(app)) return std::nullopt;
  if (!models_detail::atLimit(aiSettings(app).daily(), tokensToday(app))) return std::nullopt;
  return s;
}

void stopAI(App& app, std::string_view reason, std::string_view detail) {
  using namespace models_detail;
  std::lock_guard lk(stateOf(app).stopMu);
  // Tested under the lock, so a second caller finds the first one's stop. A billing stop may
  // replace a daily one, but a daily one never replaces billing, which would otherwise lapse at
  // midnight.
  if (auto now = aiStop(app); now && (now->reason == reason || now->reason == "billing")) return;
  // The detail is the client's text, which never carries the key (llm/client.h).
  AIStop s{std::string(reason), std::string(detail), jobNow(app), today(app)};
  // Stored before the queue is emptied, so that checkAIQueue already refuses work arriving during
  // the cancelling. A failed write does not keep the cancelling, the log line and the event from
  // happening.
  db::bestEffort(db::setSetting(*app.db, "ai_stop", s));
  size_t n = cancelModelWork(app);
  aiLog().errorf("Language models stopped: {} ({}); {} cancelled. Nothing is asked of them until resumed in Settings.",
                 aiStopText(reason), firstLine(s.detail), console::plural(int64_t(n), "queued job", "queued jobs"));
  if (app.events) app.events->publish("ai", base::Json(s));
}

base::Result<void> resumeAI(App& app) {
  AIStop none;
  // Only the stop is emptied, not the day's counts: if use is still at a limit, the next aiGate
  // records a daily stop again. A failed write returns before the event, so no listener hears of a
  // resume that was not stored.
  if (auto w = db::setSetting(*app.db, "ai_stop", none); !w) return w;
  if (app.events) app.events->publish("ai", base::Json(none));
  return {};
}

Tokens tokensToday(App& app) {
  Tokens t;
  if (auto r = app.db->queryRow("SELECT input, output FROM ai_usage WHERE day = ?", today(app)).scan(t.in, t.out); !r)
    return {};
  return t;
}

void spent(App& app, int64_t in, int64_t out, double audioSeconds) {
  // One statement inserts or adds, so calls ending together do not overwrite each other's counts.
  // A row of 100 in and 20 out becomes 130 and 25 after a call of 30 and 5.
  db::bestEffort(app.db->exec(
      "INSERT INTO ai_usage (day, input, output, audio) VALUES (?, ?, ?, ?) ON CONFLICT(day) DO UPDATE SET "
      "input = input + excluded.input, output = output + excluded.output, audio = audio + excluded.audio",
      today(app), in, out, audioSeconds));
  if (app.jobs) resetAILimit(app);
}

base::Result<void> aiGate(App& app) {
  using models_detail::refusal;
  if (auto s = aiStop(app)) return base::fail(refusal(aiStopText(s->reason)));
  Tokens limit = aiSettings(app).daily();
  Tokens used = tokensToday(app);
  const char* over = nullptr;
  int64_t usedOne = 0, limitOne = 0;
  // Input is tested first and is the only one named when both are over. Use of 1200 against a
  // limit of 1000 reads "1200 input tokens used today, the limit is 1000".
  if (limit.in > 0 && used.in >= limit.in) {
    over = "input";
    usedOne = used.in;
    limitOne = limit.in;
  } else if (limit.out > 0 && used.out >= limit.out) {
    over = "output";
    usedOne = used.out;
    limitOne = limit.out;
  }
  if (!over) return {};
  stopAI(app, "daily", fmt::format("{} {} tokens used today, the limit is {}", usedOne, over, limitOne));
  return base::fail(refusal(aiStopText("daily")));
}

base::Result<void> checkAIQueue(App& app, std::string_view kind, std::string_view arg) {
  if (!modelWork(kind, arg)) return {};
  auto s = aiStop(app);
  if (!s) return {};
  if (s->reason == "billing")
    return base::fail(http::errStatus(
        409, "language models are stopped: the provider refused the account (resume them in Settings once it is seen to)"));
  return base::fail(http::errStatus(409, "language models are stopped: the day's limit of tokens is reached"));
}

void apiAIGuard(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  App* a = &app;
  adminRoute(mux, "GET /api/admin/ai/state", [a](http::Request&) -> Out {
    auto s = aiStop(*a);
    base::Json v = base::Json::object();
    // JSON null when no stop is in force, so a lapsed daily stop is not shown although it is still
    // stored.
    v["stop"] = s ? base::Json(*s) : base::Json();
    v["today"] = tokensToday(*a);
    v["limit"] = aiSettings(*a).daily();
    return v;
  });
  adminRoute(mux, "POST /api/admin/ai/resume", [a](http::Request&) -> Out {
    if (auto r = resumeAI(*a); !r) return base::fail(r.error());
    return base::Json();
  });
  // The estimate of a bulk action (models/detail/bulk.h) beside the state it is read against.
  apiAIEstimate(app, mux);
}

}  // namespace brindel::server
