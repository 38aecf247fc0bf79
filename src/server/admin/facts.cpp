// The install and machine facts of a usage batch: coarse bands and on/off words, never counts
// or names.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <thread>
#include <utility>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "platform/metrics.h"
#include "server/admin/detail/setting.h"
#include "server/admin/detail/usage.h"
#include "server/admin/usage.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

// The text of the first band whose threshold the value is below; the last text at or above
// the last threshold.
template <size_t N>
std::string band(double v, const std::array<double, N - 1>& below, const std::array<const char*, N>& texts) {
  // The thresholds have to rise, since the first one above the value ends the search: with {7, 30,
  // 365}, 5 takes the first text, while 7 is not below 7 and takes the second.
  for (size_t i = 0; i < below.size(); ++i)
    if (v < below[i]) return texts[i];
  return texts[N - 1];
}

// A query that fails gives 0, the same as an empty table, so the callers cannot tell the two
// apart.
int64_t countOf(App& app, const char* sql) {
  int64_t n = 0;
  if (!app.db->queryRow(sql).scan(n)) return 0;
  return n;
}

std::string installedBand(App& app) {
  int64_t first = 0;  // no users: 1 January 1970
  (void)app.db->queryRow("SELECT COALESCE(MIN(created_at), 0) FROM users").scan(first);
  // The division is in floating point, so part days count: 6.9 days are still below a threshold of
  // 7.
  const double days = static_cast<double>(base::unixSeconds(app.clock->now()) - first) / 3600.0 / 24.0;
  return "installed=" + band<4>(days, {7, 30, 365}, {"under a week", "under a month", "under a year", "a year or more"});
}

std::string libraryBand(App& app) {
  const auto n = static_cast<double>(
      countOf(app, "SELECT COUNT(*) FROM works WHERE playable = 1 AND kind IN ('movie', 'series')"));
  return "library=" + band<4>(n, {100, 1000, 5000}, {"under 100", "100\u2013999", "1000\u20134999", "5000+"});
}

std::string accountsBand(App& app) {
  const auto n = static_cast<double>(countOf(app, "SELECT COUNT(*) FROM users WHERE parent_id IS NULL"));
  return "accounts=" + band<4>(n, {2, 6, 16}, {"1", "2\u20135", "6\u201315", "16+"});
}

std::string deliveryWord(App& app) {
  const int64_t encoded = countOf(app,
                                  "SELECT COUNT(DISTINCT media_id) FROM stems WHERE kind = 'video' AND origin = 'source' "
                                  "AND obsolete = 0");
  const int64_t media = countOf(app, "SELECT COUNT(*) FROM media");
  // Tested before the ratio, so that 0 of 0 media reads as direct; the ratio alone, 0 < 0, would
  // call it encoded. Nine tenths are enough for encoded: 8 of 10 gives 80 < 90, mixed, and 9 of 10
  // gives 90 < 90, which is false.
  if (encoded == 0) return "delivery=direct";
  return 10 * encoded < 9 * media ? "delivery=mixed" : "delivery=encoded";
}

std::string onOff(bool on) { return on ? "on" : "off"; }

std::string acquisitionsWord(App& app) {
  return "acquisitions=" + onOff(settingMember(app, "acquisitions", "on", false));
}

// Tells only whether a token is set; the token itself stays out of the text.
std::string connectWord(App& app) {
  return "connect=" + onOff(!settingMember<std::string>(app, "connect", "token", "").empty());
}

// An import report is there: the member last holds a non-empty object.
std::string jellyfinWord(App& app) {
  base::Json j;
  const base::Json* last = db::getSetting(*app.db, "jellyfin", j) && j.is_object() ? base::findMember(j, "last") : nullptr;
  return std::string("jellyfin=") + (last && last->is_object() && !last->empty() ? "imported" : "no");
}

}  // namespace

// Null capabilities, or no hardware encoder marked as present, give "none". The set holds a family
// once however many of its encoders are there, and sorts them, so the text does not depend on the
// order of norm::encoders().
std::string encodersFact(const norm::Capabilities* caps) {
  std::set<std::string> families;
  if (caps)
    for (const norm::Encoder& e : norm::encoders())
      if (norm::isHardware(e.family))
        if (auto it = caps->encoders.find(e.name); it != caps->encoders.end() && it->second) families.insert(e.family);
  if (families.empty()) return "encoders=none";
  std::string out = "encoders=";
  // "encoders=" is 9 characters long, so the separator starts with the second family.
  for (const std::string& f : families) out += (out.size() > 9 ? ", " : "") + f;
  return out;
}

std::string coresFact(double cores) {
  return "cores=" + band<5>(cores, {3, 5, 9, 17}, {"1\u20132", "3\u20134", "5\u20138", "9\u201316", "17+"});
}

std::string memoryFact(uint64_t bytes) {
  // The shift rounds down to whole GiB: 7.8 GiB becomes 7 and reads "4–7 GB".
  const auto gib = static_cast<double>(bytes >> 30);
  return "memory=" + band<5>(gib, {4, 8, 16, 32}, {"under 4 GB", "4\u20137 GB", "8\u201315 GB", "16\u201331 GB", "32 GB +"});
}

namespace {

// The words of the system the program is built for.
std::string systemText() {
#if defined(__x86_64__)
  constexpr const char* arch = "amd64";
#elif defined(__aarch64__)
  constexpr const char* arch = "arm64";
#elif defined(__i386__)
  constexpr const char* arch = "386";
#elif defined(__arm__)
  constexpr const char* arch = "arm";
#else
  constexpr const char* arch = "other";
#endif
  return std::string("system=linux ") + arch;
}

}  // namespace

// Cuts the marks, then all from " @" on, then squeezes the blanks: "Acme(R) X(TM) 100 CPU @
// 3.20GHz" becomes "Acme X 100 @ 3.20GHz" and ends as "Acme X 100".
std::string cpuName(std::string_view model) {
  static constexpr std::array<std::string_view, 5> kDropped = {"(R)", "(TM)", "(tm)", " CPU", " Processor"};
  std::string out;
  for (size_t i = 0; i < model.size();) {
    bool dropped = false;
    for (std::string_view d : kDropped)
      if (model.substr(i).starts_with(d)) {
        i += d.size();
        dropped = true;
        break;
      }
    if (!dropped) out.push_back(model[i++]);
  }
  if (size_t at = out.find(" @"); at != std::string::npos) out.resize(at);
  std::string clean;
  bool blank = false;
  for (char c : out) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A run of blanks is only remembered here and written as one space before the next visible
      // character, so blanks at either end vanish.
      blank = !clean.empty();
      continue;
    }
    if (blank) clean.push_back(' ');
    blank = false;
    clean.push_back(c);
  }
  return clean;
}

const std::vector<std::string>& machine(App& app) {
  UsageState& st = usageOf(app);
  // Runs once for each UsageState, even with several callers at a time; what the first run reads,
  // the capabilities included, stays for later calls. The reference returned points into that
  // state, so installUsage has to come first.
  std::call_once(st.machineOnce, [&] {
    const std::shared_ptr<const norm::Capabilities> caps = app.caps.load();
    const platform::Metrics proc;
    const std::string model = proc.cpuModel().value_or("");
    const std::string cpu = model.empty() ? "" : cpuName(model);
    const auto mem = proc.memory();
    std::error_code ec;
    st.machineFacts = {
        encodersFact(caps.get()),
        "decoder=" + (caps && !caps->hwDecode.empty() ? caps->hwDecode : std::string("none")),
        "cpu=" + (cpu.empty() ? std::string("unknown") : cpu),
        coresFact(std::max(1u, std::thread::hardware_concurrency())),
        memoryFact(mem ? mem->total : 0),
        systemText(),
        std::string("docker=") + (std::filesystem::exists("/.dockerenv", ec) ? "yes" : "no"),
    };
  });
  return st.machineFacts;
}

// The database facts are read afresh on each call and come first; the machine's are the copy that
// machine() keeps.
std::vector<std::string> usageFacts(App& app) {
  std::vector<std::string> facts = {installedBand(app), libraryBand(app),      accountsBand(app), deliveryWord(app),
                                    acquisitionsWord(app), connectWord(app), jellyfinWord(app)};
  const std::vector<std::string>& m = machine(app);
  facts.insert(facts.end(), m.begin(), m.end());
  return facts;
}

}  // namespace brindel::server
