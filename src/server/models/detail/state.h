// The language models' state in the App.
#pragma once

#include <mutex>

#include "base/clock.h"
#include "console/console.h"
#include "db/cache.h"
#include "llm/client.h"
#include "server/models/guard.h"
#include "server/models/seams.h"
#include "server/models/settings.h"

namespace brindel::server {

struct ModelsState {
  explicit ModelsState(base::Clock& clock) : client(clock) {}
  llm::Client client;
  // Held while a stop is decided and recorded (stopAI).
  std::mutex stopMu;
  db::SettingCache<AISettings> settings;  // "ai"
  db::SettingCache<AIStop> stop;          // "ai_stop"
  ModelsSeams seams;
};

namespace models_detail {
ModelsState& stateOf(App& app);
// The lines of the language models (system "ai").
const console::Logger& aiLog();
// The App's local day, on its clock.
std::string today(App& app);
// The warning of a slow answer: the model, its times (to a tenth of a second, "—" when not
// seen) and its token counts.
std::string slowAnswerLine(const std::string& model, base::Duration total, base::Duration firstByte,
                           base::Duration firstTxt, const llm::Response& resp);
}  // namespace models_detail

}  // namespace brindel::server
