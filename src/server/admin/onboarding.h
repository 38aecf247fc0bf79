// The first-run setup and the public status. A new server has no account: the first
// administrator is created from a device on the local network, then walks through the setup
// (account → library → network → summary → done) whose progress is the setting "onboarding".
// The public status (GET /api/status) is what every client reads first. This file also keeps
// the server's display name, the administrator's next steps and the capabilities routes.
//
// Threads: every function may be called from any task. Every change of the setup state runs
// under SetupState::setupMu (advanceOnboarding), so two advances never interleave their read
// and write; the check that no user exists and the creation of the first administrator run
// under SetupState::adminMu. The status takes no lock.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "db/cache.h"
#include "server/accounts/langs.h"

namespace brindel::http {
class Mux;
class Request;
}  // namespace brindel::http

namespace brindel::server {

class App;
struct User;

// The defaults chosen when the library step ends, in the order of their JSON.
struct OnbChosen {
  std::string mode;     // mode: "speed" or "quality"
  std::string encoder;  // encoder, left out when empty: the hardware HEVC encoder found
  std::string preset;   // preset: always "balanced"
  std::string uiLang;   // ui_lang: the interface language the choice was made from
  DefaultLangs langs;   // langs
  bool meta = false;    // meta: the metadata settings were written
  bool operator==(const OnbChosen&) const = default;
};
void to_json(nlohmann::ordered_json& j, const OnbChosen& c);
void from_json(const nlohmann::ordered_json& j, OnbChosen& c);

// The setting "onboarding"; no stored value reads as step "account", not completed.
struct OnboardingState {
  std::string step;                 // step
  bool completed = false;           // completed
  std::optional<OnbChosen> chosen;  // chosen, left out while none
  bool operator==(const OnboardingState&) const = default;
};
void to_json(nlohmann::ordered_json& j, const OnboardingState& s);
void from_json(const nlohmann::ordered_json& j, OnboardingState& s);

// The setup steps in their order (the status's `steps`); "done" ends them.
inline constexpr std::array<std::string_view, 4> kSetupSteps = {"account", "library", "network", "summary"};

// What the setup reads of subsystems that keep their own state. Each is called when set.
struct OnboardingSeams {
  // The household languages re-applied to the download quality profiles.
  std::function<void(App&)> householdLangs;
  // The sections of the viewer's menu that have something to show ("movies", "series",
  // "collections", "favorites"); unset: the kinds with a playable title.
  std::function<nlohmann::ordered_json(App&, const User&)> userMenu;
  // Whether a media awaits identification; unset: a media placed nowhere whose
  // identification is not under way.
  std::function<bool(App&)> awaitsIdentification;
  // The web client's build name (the status's `web`); unset: "".
  std::function<std::string(App&)> webBuild;
};

// The setup's state held by the App.
struct AdminState;  // admin/detail/admin.h
struct AdminSeams;
struct KeptStatus;  // GET /api/status's answer as it was made (onboarding.cpp)

struct SetupState {
  std::mutex setupMu;  // every change of "onboarding"
  std::mutex adminMu;  // the check for users and the creation of the first administrator
  db::WriteKept<int, bool> users{1};  // hasUsers' answer while no write has ended since
  // GET /api/status's answers by user (-1: none), while no write has ended since (statusText).
  db::WriteKept<int64_t, std::shared_ptr<const KeptStatus>> statuses{256};
  OnboardingSeams seams;
  // What the rooms above give the administration room (adminSeams), made here so that the
  // rooms installed before installAdmin can fill it too.
  std::shared_ptr<AdminSeams> adminSeams;
  // The rest of the room's state: the release check's version and turn, the backups' turn
  // (made by installAdmin).
  std::shared_ptr<AdminState> admin;
};
SetupState& setupOf(App& app);

// Makes the setup's state and holds the scanner's due scans until the setup is complete
// (after installScanner).
void installOnboarding(App& app);

// The stored state as readers see it: a completed state is "done", an empty step
// "account"; retired step words are read as current ones ("admin" as "account"); without
// chosen defaults "network" and "summary" read as "library"; "account" reads as "library"
// once users exist. Words in no list stay as stored.
OnboardingState readOnboarding(OnboardingState stored, bool users);
// readOnboarding of the setting and hasUsers.
OnboardingState onboardingState(App& app);
// The setup is complete.
bool setupComplete(App& app);
// Whether the table users holds any row (accounts and profiles alike); false when it
// cannot be read.
bool hasUsers(App& app);

// Moves the setup to the step under the setup lock. The function, when given, is called with
// the state before it is stored and may set its chosen defaults; its error is returned and
// nothing is stored. Refusals: 409 "the setup is already complete", 400 "unknown step",
// 409 "set up the library first".
using OnboardingStep = std::function<base::Result<void>(OnboardingState&)>;
base::Result<OnboardingState> advanceOnboarding(App& app, std::string_view step, const OnboardingStep& fn = {});

// Ends the setup: 400 "add at least one store" without a store, then the advance to
// "done", the log lines, the storage summary and a full scan of every source.
base::Result<OnboardingState> completeOnboarding(App& app);

// The status object for the request and its acting user (none: anonymous).
nlohmann::ordered_json statusOf(App& app, const http::Request& r);
// statusOf as the route sends it. The text is kept by user while no write has ended since it
// was made, for the same user record, profile choice, client address, world set, switches
// and settings, and for a second at most (the web client's build, the system's zone).
std::string statusText(App& app, const http::Request& r);
// The administrator's next steps, in order.
std::vector<std::string> nextSteps(App& app);

// The server name of PUT /api/admin/server-name: runs of white space made single spaces,
// the ends trimmed; 400 "The name is too long: 40 characters at most." past 40 characters.
base::Result<std::string> cleanServerName(std::string_view name);

// The 13 routes of the setup, the status, the server name, the next steps and the
// capabilities: the first registrar of the route table.
void apiOnboarding(App& app, http::Mux& mux);

}  // namespace brindel::server
