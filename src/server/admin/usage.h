// Usage reports: while the administrator has switched them on, the web client's interface
// events and one record per viewer's play session are gathered in memory under pseudonyms,
// and once an hour (and once more at shutdown) sent as one batch with the install and machine
// facts to the maker's usage endpoint. While they are off nothing is gathered and nothing is
// sent. The setting "usage" holds the switch, the installation's usage id and the key of the
// pseudonyms; both secrets only ever leave the machine as the id header of a send.
//
// Threads: every function may run on any task. The gathered state sits under the usage
// state's one mutex; the database reads, the play session's reads and the network sends run
// outside it. docs/usage-reports.md describes the paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_fwd.h"

namespace brindel::server {

class App;
struct User;
struct PlaySession;
struct ClientCaps;

// The setting "usage".
struct UsageConf {
  bool on = false;
  std::string id;    // 32 lower-case hexadecimal digits; empty until the first switch
  std::string salt;  // 43 characters of base64url: the key of the pseudonyms
};
void to_json(nlohmann::ordered_json& j, const UsageConf& c);
void from_json(const nlohmann::ordered_json& j, UsageConf& c);

// The cached setting: read at the first call (a missing or unreadable value: off and empty)
// and replaced by PUT /api/admin/usage. Lock-free.
UsageConf usageSettings(App& app);

// The pseudonym of a user (account or profile) under the conf's salt: the first 4 bytes of
// HMAC-SHA256(salt, the id as 8 bytes little-endian), read little-endian.
uint32_t usageUser(const UsageConf& c, int64_t user);

// The Can bits of what a player can play: 1 avc1, 2 hvc1, 4 av01, 8 HDR10, 16 HLG, 32 Dolby
// Vision, 64 ec-3, 128 surround, 256 pass.
uint32_t usageCan(const ClientCaps& caps);

// What a progress report tells of the player beside its session.
struct UsageReport {
  int device = 0, app = 0;
  int64_t link = 0, first = 0, rtt = 0;  // negative values count as 0
  bool ended = false;
};
// Records or replaces the play of a viewer's play session, while reporting is on; a session
// already taken into a batch within the last 24 h is left alone (a play is reported once).
void usagePlay(App& app, const PlaySession& s, const User& u, const UsageReport& r);

// Takes what was gathered into a batch (every play when final), adds the facts, encodes it
// and sends first the batch that failed last time, then the new one, both within the
// timeout. Returns at once while reporting is off. A batch that fails waits for the next run;
// one that fails twice is dropped.
void usageSendIn(App& app, const base::Context& ctx, base::Duration timeout, bool final);

// The fourteen facts of a batch: the seven install facts read afresh, then the seven machine
// facts computed once per process. Never fails: a read that fails counts as 0.
std::vector<std::string> usageFacts(App& app);
// The machine facts alone, computed at the first call of the App's usage state.
const std::vector<std::string>& machine(App& app);
// A processor's model name cleaned for reporting: "(R)", "(TM)", "(tm)", " CPU" and
// " Processor" removed, cut at " @", runs of white space made one blank.
std::string cpuName(std::string_view model);

}  // namespace brindel::server
