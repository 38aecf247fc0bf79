// What the accounts need of the rooms above them: functions those rooms' install functions
// set, each called when set (AccountsState::seams, made by installAccounts).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace brindel::server {

class App;

struct AccountSeams {
  // Playback: the account's play sessions check their sign-in at their next request
  // (installPlays sets it).
  std::function<void(App&, int64_t account)> recheckPlaybacks;
  // Catalog: the viewer's pending positions, pending watch time and last reports dropped, as
  // its history is being deleted (installCatalog sets it).
  std::function<void(App&, int64_t user)> forgetProgress;
  // Catalog: the viewer's watch time on the day ("YYYY-MM-DD") that is not stored yet
  // (installCatalog sets it). Unset: none.
  std::function<double(App&, int64_t user, std::string_view day)> unwrittenWatch;
  // Indexers: the household's default languages changed (installIndexers sets it).
  std::function<void(App&)> householdLangs;
  // Identification: the first metadata language (installCatalog sets it, as the accounts are
  // made after identification). Unset: "en".
  std::function<std::string(App&)> mainLang;
};
// The seams when the accounts' state is made, else none.
AccountSeams* accountSeams(App& app);

}  // namespace brindel::server
