// The language-model settings of the server: one provider, a model for each use, how many
// model jobs run at a time and the daily token limits, kept in the setting "ai" (read through
// a cache that any settings write empties, so a change applies to the next model call), and
// the App's one model client, whose gate and usage hooks the spending guard fills (guard.h).
//
// Threads: every function may be called from any task. The provider's key is stored as it
// must be sent; nothing here logs it, and the settings view shows its first 6 characters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "llm/client.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// A pair of token counts: limits or what was used. JSON "in", "out".
struct Tokens {
  int64_t in = 0;
  int64_t out = 0;
  bool operator==(const Tokens&) const = default;
};
void to_json(base::Json& j, const Tokens& t);

inline constexpr int kMaxAIConcurrency = 16;
inline constexpr int64_t kDefaultDailyIn = 2'000'000;
inline constexpr int64_t kDefaultDailyOut = 400'000;

// The setting "ai". JSON: "provider", "models", and "concurrency", "daily_in", "daily_out"
// left out when 0.
struct AISettings {
  llm::Provider provider;
  std::map<std::string, std::string> models;  // use → model; a use without one is off
  int concurrency = 0;                        // as stored; 0: the default
  int64_t dailyIn = 0;                        // 0: the default; negative: no limit
  int64_t dailyOut = 0;

  // Model jobs at a time: 2 for 0 or less, at most 16.
  int effectiveConcurrency() const;
  // The daily limits in force: 0 means none.
  Tokens daily() const;
};
void to_json(base::Json& j, const AISettings& s);
void from_json(const base::Json& j, AISettings& s);

// The uses, in their order: "subtitles", "speech", "ocr", "chapters".
const std::vector<std::string>& aiUses();
// The use whose model a model job kind asks; empty for other kinds.
std::string_view useOfKind(std::string_view kind);

// The stored settings: kind "openai" when none is stored.
AISettings aiSettings(App& app);

// Who serves a use: the provider as stored, the use's model, and whether it is ready (a
// model, and a key or an "openai" kind with an address of its own).
struct AIUse {
  llm::Provider provider;
  std::string model;
  bool ready = false;
};
AIUse aiFor(App& app, std::string_view use);

// The provider's name for messages: "Anthropic"; else the host of its address without the
// port, "OpenAI" for the OpenAI API's domain or an address without a host.
std::string aiName(const llm::Provider& p);

// The App's model client (made by installModels, its hooks set there).
llm::Client& modelClient(App& app);

// GET and PUT /api/admin/ai (the settings view; a change checks a new provider by listing
// its models) and POST /api/admin/ai/models (the models a provider offers).
void apiAI(App& app, http::Mux& mux);

}  // namespace brindel::server
