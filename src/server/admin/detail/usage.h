// The usage state of an App (App::usage): the cached setting, the machine facts, and what is
// gathered for the next batch under one mutex.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "server/admin/usage.h"
#include "usage/usage.h"

namespace brindel::norm {
struct Capabilities;
}

namespace brindel::server {

// The limits of what one batch gathers.
inline constexpr size_t kUsageEvents = 50000;
inline constexpr size_t kUsageTexts = 4032;
inline constexpr size_t kUsageSessions = 5000;
inline constexpr size_t kUsagePlays = 5000;
inline constexpr size_t kUsageTextBytes = 256;
// A play quiet for longer is taken; a taken play's id is kept this long.
inline constexpr base::Duration kUsageQuiet = std::chrono::minutes(30);
inline constexpr base::Duration kUsageSentFor = std::chrono::hours(24);

// The body of POST /api/usage.
struct UsagePost {
  uint32_t t = 0;  // the tab's random number
  int64_t a = 0;   // milliseconds since the first event of this post
  uint8_t d = 0;   // device class
  uint8_t p = 0;   // app kind
  std::string l;   // the page's language
  std::vector<std::string> s;
  std::vector<uint32_t> e;  // six numbers per event
};
// Reads a post; none for a body that is no such object or whose e is not whole events.
std::optional<UsagePost> readUsagePost(std::string_view body);

// Who posts: the pseudonym, the role (1 administrator, 3 Kids profile or junior mode, 2
// anyone else) and where (1 the local network, 2 elsewhere).
struct UsagePoster {
  uint32_t user = 0;
  uint8_t role = 2;
  uint8_t where = 2;
};
uint8_t usageRole(const User& u);

struct UsageTab {
  uint32_t user = 0;
  uint32_t tab = 0;
  uint8_t where = 0;
  auto operator<=>(const UsageTab&) const = default;
};

struct UsagePlaying {
  usage::Play play;  // without its codec reference
  std::string codec;
  bool ended = false;
  base::SysTime last{};
};

// The texts of the batch being gathered, each once.
struct UsageTable {
  std::map<std::string, usage::Ref, std::less<>> idx;
  std::vector<std::string> list;
  // The reference of a text, cut to kUsageTextBytes at a character's start and entered when
  // new; 0 for an empty text.
  usage::Ref enter(std::string_view text);
};

// A text cut to at most n bytes, at the start of a UTF-8 character.
std::string_view cutText(std::string_view s, size_t n);

class UsageState {
 public:
  // The cached setting; none until first read.
  std::atomic<std::shared_ptr<const UsageConf>> conf;
  // The machine facts (machine), made once.
  std::once_flag machineOnce;
  std::vector<std::string> machineFacts;

  // Gathers a post made at now; false when a limit dropped it whole.
  bool add(const UsagePost& post, const UsagePoster& who, base::SysTime now);
  // Stores the play of a session unless its id was taken within kUsageSentFor.
  void putPlay(int64_t session, UsagePlaying rec);
  // Swaps out what was gathered as a batch without facts: the sessions and the plays that
  // ended, went quiet, or all of them when final. None when it would hold neither.
  std::optional<usage::Batch> take(bool final, base::SysTime now, const std::string& version);
  // Forgets everything gathered, the taken ids and the waiting batch.
  void drop();
  // The waiting batch, taken out.
  std::optional<std::string> takeWaiting();
  void setWaiting(std::string bytes);

  // For tests: the number of gathered sessions, events and plays.
  struct Counts {
    size_t sessions = 0, events = 0, plays = 0, sent = 0;
    bool waiting = false;
  };
  Counts count() const;

 private:
  mutable std::mutex mu;
  UsageTable strings;
  std::map<UsageTab, size_t> tabs;
  std::vector<usage::Session> list;
  size_t events = 0;
  std::map<int64_t, UsagePlaying> plays;
  std::map<int64_t, base::SysTime> sent;
  std::optional<std::string> waiting;
};

UsageState& usageOf(App& app);

// Machine facts from their values: the working hardware encoders' families (none when the
// capabilities are not known), the cores' band, the memory's band by whole GiB.
std::string encodersFact(const norm::Capabilities* caps);
std::string coresFact(double cores);
std::string memoryFact(uint64_t bytes);

// PUT /api/admin/usage's change: stores the switch (the id and salt made at the first write
// that finds no id), replaces the cached conf, and, switching off, drops what was gathered.
base::Result<UsageConf> switchUsage(App& app, bool on);

// The POST of one batch to the usage endpoint: an error for no answer, 429 or 5xx.
base::Result<void> sendUsage(const base::Context& ctx, base::Duration timeout, const std::string& id,
                             const std::string& bytes);

}  // namespace brindel::server
