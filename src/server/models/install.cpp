#include "server/models/install.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "llm/models.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/models/detail/bulk.h"
#include "server/models/detail/state.h"
#include "server/models/guard.h"
#include "server/models/settings.h"
#include "server/models/detail/sttwrite.h"
#include "server/models/detail/sublang.h"
#include "server/models/detail/subocr.h"
#include "server/models/subtrans.h"
#include "server/models/transcribe.h"
#include "server/subs/seams.h"

namespace brindel::server {

namespace models_detail {

// A time of a slow answer: rounded to a tenth of a second, "—" when it was not seen.
std::string tenths(base::Duration d) {
  if (d <= base::Duration::zero()) return "\xE2\x80\x94";
  return base::goDuration(std::chrono::round<std::chrono::duration<int64_t, std::deci>>(d));
}

std::string slowAnswerLine(const std::string& model, base::Duration total, base::Duration firstByte,
                           base::Duration firstTxt, const llm::Response& resp) {
  return fmt::format("{} answered in {} (first byte after {}, text after {}; {} tokens read, {} written, {} of them reasoning)",
                     model, tenths(total), tenths(firstByte), tenths(firstTxt), resp.in, resp.out, resp.reasoning);
}

// What the media detail shows of the models: the transcriptions under way, the tracks to
// offer for one (those still lacking subtitles, then those under way), the ready uses'
// models and the stem a translation would start from.
MediaModelFacts modelFactsOf(App& app, int64_t media) {
  MediaModelFacts f;
  const auto runs = sttJobs(app, media);
  for (const auto& [arg, run] : runs) f.transcribing[arg] = run;
  if (sttReady(app)) {
    std::vector<SttTarget> stt = sttWanted(app, media);
    for (const SttTarget& t : sttTargets(app, media)) {
      if (!runs.contains(std::to_string(t.stream))) continue;
      if (std::any_of(stt.begin(), stt.end(), [&](const SttTarget& o) { return o.stream == t.stream; })) continue;
      stt.push_back(t);
    }
    for (const SttTarget& t : stt) f.stt.push_back(t);
  }
  auto model = [&](std::string_view use) {
    AIUse u = aiFor(app, use);
    return u.ready ? u.model : std::string();
  };
  f.subtitlesModel = model("subtitles");
  f.ocrModel = model("ocr");
  f.chaptersModel = model("chapters");
  if (auto from = transSource(app, media, "")) f.transSource = from->id;
  return f;
}

}  // namespace models_detail

ModelsSeams& modelsSeams(App& app) { return models_detail::stateOf(app).seams; }

void installModels(App& app) {
  app.models = std::make_shared<ModelsState>(*app.clock);
  App* a = &app;
  // The Maintenance page: the uses a model is ready for, and whether a file can be transcribed.
  AdminSeams& maint = adminSeams(app);
  maint.modelReady = [](App& x, std::string_view use) { return aiFor(x, use).ready; };
  maint.sttReady = [](App& x) { return sttReady(x); };
  maint.canTranscribe = [](App& x, int64_t media) { return canTranscribe(x, media); };
  maint.mediaModels = [](App& x, int64_t media) { return models_detail::modelFactsOf(x, media); };
  // Its model actions queue through the bulk actions; a stop of the spending guard is answered.
  maint.queueAI = [](App& x, std::string_view action, const std::vector<int64_t>& media) -> base::Result<int64_t> {
    AIQueued q = queueAI(x, action, media);
    if (q.error) return base::fail(*q.error);
    return q.media;
  };
  llm::Client& client = app.models->client;
  client.setGateHook([a] { return aiGate(*a); });
  client.setUsageHook([a](int64_t in, int64_t out, double audio) { spent(*a, in, out, audio); });
  client.setSlowAnswerHook([](const std::string& model, base::Duration total, base::Duration firstByte,
                               base::Duration firstTxt, const llm::Response& resp) {
    models_detail::aiLog().warnf("{}", models_detail::slowAnswerLine(model, total, firstByte, firstTxt, resp));
  });
  auto& seams = jobs::seams(app);
  seams.checkAIQueue = [](App& x, std::string_view kind, std::string_view arg) { return checkAIQueue(x, kind, arg); };
  seams.aiStopped = [](App& x) { return aiStop(x).has_value(); };
  seams.aiConcurrency = [](App& x) { return aiSettings(x).effectiveConcurrency(); };
  seams.billing = [](const base::Error& e) { return llm::billing(e); };
  seams.stopAI = [](App& x, std::string reason, std::string text) { stopAI(x, reason, text); };
  jobs::handle(app, "subtrans", jobSubTrans);
  jobs::handle(app, "sttprep", jobTranscribe);
  jobs::handle(app, "transcribe", jobTranscribe);
  jobs::handle(app, "sttwrite", jobSTTWrite);
  jobs::handle(app, "sublang", jobSubLang);
  jobs::handle(app, "subocr", jobSubOCR);
  jobAdminSeams(app).sourceTrack = modelJobSource;
}

void installSubTransSeams(App& app) {
  auto& subs = subsSeams(app);
  subs.hasTransSource = [](App& x, int64_t media, std::string_view target, int64_t stem) {
    return transSourceFor(x, media, target, stem).has_value();
  };
  subs.enqueueSubTrans = enqueueSubTrans;
}

}  // namespace brindel::server
